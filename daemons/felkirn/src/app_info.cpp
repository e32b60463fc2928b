#include "app_info.h"

#include "felkirn_log.h"
#include "sys_env.h"

#include <algorithm>
#include <climits>

namespace Felkirn {
namespace App {

namespace {

bool AnyDynamic(const std::vector<std::string> &values)
{
    return std::any_of(values.begin(), values.end(), ParseAndDepend::IsDynamicPara);
}

bool AnyDynamic(const std::map<std::string, std::string> &values)
{
    return std::any_of(values.begin(), values.end(), [](const auto &kv) { return ParseAndDepend::IsDynamicPara(kv.second); });
}

} // namespace

AppInfo::AppInfo(const ApplicationManifest &m)
    : uid_(m.GetUid()),
      gid_(m.GetGid()),
      coreAffinity_(m.GetCoreAffinity()),
      resGroupName_(m.GetResGroupName()),
      execPath_(m.GetBinPath()),
      arguments_(m.GetArguments()),
      envs_(m.GetEnvArgv()),
      termTimeOut_(m.GetTermTimeOut()),
      homeEnv_(HomeEnv()),
      securityCon_(m.GetSecurityCon()),
      cpuset_(m.GetCpuset()),
      restart_(m.GetRestart()),
      nodeType_(m.GetNodeType()),
      startupPriority_(m.GetStartupPriority()),
      isDelayCoreAffinity_(m.GetIsDelayCoreAffinity()),
      vfId_(m.GetVfId()),
      isDynamicPara_(m.GetIsDynamicPara()),
      blkioGroupName_(m.GetBlkioGroupName()),
      cgroupPath_(m.GetCGroupPath()),
      numaType_(m.GetNumaType()),
      sharepoolGroups_(m.GetSharepoolGroups()),
      heartBeatSwitch_(m.GetHeartBeatSwitch())
{
}

void AppInfo::DeriveRealTime(const ApplicationManifest &m)
{
    isRtSet_ = false;
    schedPolicy_ = 5;
    rtPrio_ = -1;
    std::string prio = m.GetSetRtPrio();
    std::string type = m.GetSetRtType();
    if (prio == "true") {
        isRtSet_ = true;
    } else if (!prio.empty() && prio != "false") {
        int32_t value = 0;
        bool ok = true;
        for (char c : prio) {
            if (c < '0' || c > '9') {
                FelkirnLog(LOG_LVL_INFO, "FELKIRN : %s, set_rt_prio has invalid char=%s", appName_.c_str(),
                           prio.c_str());
                ok = false;
                break;
            }
            value = value * 10 + (c - '0');
            if (value > 99) {
                ok = false;
                break;
            }
        }
        if (ok && value > 0 && (type == "SCHED_FIFO" || type == "SCHED_RR")) {
            isRtSet_ = true;
            schedPolicy_ = type == "SCHED_FIFO" ? 3 : 4;
            rtPrio_ = value;
            FelkirnLog(LOG_LVL_INFO, "FELKIRN : %s, rtPrio=%d, rtPolicy=%s", appName_.c_str(), rtPrio_, type.c_str());
        }
    }
    if (!coreAffinity_.empty() && coreAffinity_.front() == kRtCoreMarker) {
        coreAffinity_.clear();
        schedPolicy_ = 3;
        rtPrio_ = 99;
        FelkirnLog(LOG_LVL_INFO, "FELKIRN : %s, update schedPolicy to SCHED_FIFO", appName_.c_str());
    }
    if (coreAffinity_.empty()) {
        isDelayCoreAffinity_ = false;
    }
}

GeneralAppInfo::GeneralAppInfo(const std::string &name, const ApplicationManifest &m, const std::string &owner)
    : AppInfo(m), nice_(m.GetNice()), forceTerm_(m.GetIsForceTerm())
{
    appName_ = name;
    ownerName_ = owner;
    if (isDynamicPara_) {
        dynamicExecPath_ = {ParseAndDepend::IsDynamicPara(execPath_), execPath_};
        dynamicArgs_ = {AnyDynamic(arguments_), arguments_};
        dynamicEnvs_ = {AnyDynamic(envs_), envs_};
        dynamicVfId_ = {ParseAndDepend::IsDynamicPara(m.GetVfIdPattern()), m.GetVfIdPattern()};
    }
    DeriveRealTime(m);
}

void GeneralAppInfo::Update(const ApplicationManifest &m)
{
    appName_ = m.GetAppName();
    coreAffinity_ = m.GetCoreAffinity();
    resGroupName_ = m.GetResGroupName();
    execPath_ = m.GetBinPath();
    arguments_ = m.GetArguments();
    uid_ = m.GetUid();
    gid_ = m.GetGid();
    nice_ = m.GetNice();
    envs_ = m.GetEnvArgv();
    forceTerm_ = m.GetIsForceTerm();
    termTimeOut_ = m.GetTermTimeOut();
    sharepoolGroups_ = m.GetSharepoolGroups();
    securityCon_ = m.GetSecurityCon();
    cpuset_ = m.GetCpuset();
    heartBeatSwitch_ = m.GetHeartBeatSwitch();
    vfId_ = m.GetVfId();
    blkioGroupName_ = m.GetBlkioGroupName();
    cgroupPath_ = m.GetCGroupPath();
    isDelayCoreAffinity_ = m.GetIsDelayCoreAffinity();
    DeriveRealTime(m);
}

BaseAppInfo::BaseAppInfo(const ApplicationManifest &m)
    : AppInfo(m),
      dependList_(m.GetDependList()),
      isForceTerm_(m.GetIsForceTerm()),
      startupEntryPath_(m.GetStartupEntryPath())
{
    appName_ = m.GetAppName();
    isReporting_ = m.GetIsReporting();
    DeriveRealTime(m);
}

std::vector<ApplicationManifest>::const_iterator FindManifest(const std::vector<ApplicationManifest> &manifests,
                                                              const std::string &name)
{
    return std::find_if(manifests.begin(), manifests.end(),
                        [&name](const ApplicationManifest &m) { return m.GetAppName() == name; });
}

bool StartOrderBefore(const std::vector<ApplicationManifest> &manifests, const std::string &a, const std::string &b)
{
    auto ma = FindManifest(manifests, a);
    auto mb = FindManifest(manifests, b);
    if (ma == manifests.end() || mb == manifests.end()) {
        return false;
    }
    return !ma->GetIsReporting() && mb->GetIsReporting();
}

int32_t VfIdValue(const std::string &text)
{
    if (text.empty()) {
        return 0;
    }
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) {
            return -1;
        }
    }
    return static_cast<int32_t>(v);
}

bool UpdateArguments(AppInfo &app, const std::vector<std::string> &args)
{
    if (app.dynamicArgs_.first) {
        app.arguments_ = args;
    }
    return true;
}

bool UpdateExecvPath(AppInfo &app, const std::vector<std::string> &values)
{
    if (!app.dynamicExecPath_.first) {
        return true;
    }
    if (values.size() != 1) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : dynamic execPath vector size invalid, %zu", values.size());
        return false;
    }
    if (values[0].empty()) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : dynamic execPath invalid, is empty");
        return false;
    }
    if (!ParseAndDepend::IsDynamicParaMatch(app.dynamicExecPath_.second, values[0])) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : dynamic execPath invalid, pattern=%s, execPath=%s",
                   app.dynamicExecPath_.second.c_str(), values[0].c_str());
        return false;
    }
    app.execPath_ = values[0];
    FelkirnLog(LOG_LVL_INFO, "FELKIRN : UpdateExecvPath dynamic appName=%s, execPath=%s", app.appName_.c_str(),
               app.execPath_.c_str());
    return true;
}

bool UpdateVfId(AppInfo &app, const std::vector<std::string> &values)
{
    if (!app.dynamicVfId_.first) {
        return true;
    }
    if (values.empty()) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN : dynamic vfid vector size invalid, use default value");
        app.vfId_ = -1;
        return true;
    }
    if (!ParseAndDepend::IsDynamicParaMatch(app.dynamicVfId_.second, values[0])) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : dynamic vfid invalid, pattern=%s, vfid=%s", app.dynamicVfId_.second.c_str(),
                   values[0].c_str());
        return false;
    }
    app.vfId_ = VfIdValue(values[0]);
    FelkirnLog(LOG_LVL_INFO, "FELKIRN : UpdateVfId dynamic appName=%s, vfId=%d", app.appName_.c_str(), app.vfId_);
    return true;
}

bool UpdateEnv(AppInfo &app, const std::vector<std::string> &values)
{
    if (!app.dynamicEnvs_.first) {
        return true;
    }
    const std::map<std::string, std::string> &manifest = app.dynamicEnvs_.second;
    std::map<std::string, std::string> envs;
    std::string shown;
    for (const auto &[key, value] : manifest) {
        if (!ParseAndDepend::IsDynamicPara(value)) {
            envs[key] = value;
            shown += key + "=" + value + " ";
        }
    }
    for (const std::string &entry : values) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : dynamic env invalid, %s", entry.c_str());
            return false;
        }
        std::string key = entry.substr(0, eq);
        std::string value = entry.substr(eq + 1);
        auto it = manifest.find(key);
        if (it == manifest.end()) {
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : dynamic env key not in yaml cfg, %s, ignore it", entry.c_str());
            continue;
        }
        if (!ParseAndDepend::IsDynamicParaMatch(it->second, value)) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : dynamic env value invalid, key=%s, pattern=%s, env=%s", key.c_str(),
                       it->second.c_str(), entry.c_str());
            return false;
        }
        envs[key] = value;
        shown += key + "=" + value + " ";
    }
    app.envs_ = std::move(envs);
    FelkirnLog(LOG_LVL_INFO, "FELKIRN : UpdateEnv dynamic appName=%s, env=%s", app.appName_.c_str(), shown.c_str());
    return true;
}

bool UpdateDynamicPara(AppInfo &app, const std::map<int32_t, std::vector<std::string>> &paras,
                       const std::vector<std::string> &args)
{
    if (!app.isDynamicPara_) {
        return true;
    }
    // The parts are applied to a copy so a refused request leaves the
    // record as it was.
    std::string execPath = app.execPath_;
    std::vector<std::string> arguments = app.arguments_;
    int32_t vfId = app.vfId_;
    std::map<std::string, std::string> envs = app.envs_;
    auto restore = [&] {
        app.execPath_ = std::move(execPath);
        app.arguments_ = std::move(arguments);
        app.vfId_ = vfId;
        app.envs_ = std::move(envs);
    };
    UpdateArguments(app, args);
    static const std::vector<std::string> kNone;
    using Handler = bool (*)(AppInfo &, const std::vector<std::string> &);
    static constexpr std::pair<int32_t, Handler> kHandlers[] = {
        {DYN_EXEC_PATH, UpdateExecvPath}, {DYN_VF_ID, UpdateVfId}, {DYN_ENV, UpdateEnv}};
    for (const auto &[kind, handler] : kHandlers) {
        auto it = paras.find(kind);
        if (!handler(app, it == paras.end() ? kNone : it->second)) {
            restore();
            return false;
        }
    }
    return true;
}

} // namespace App
} // namespace Felkirn
