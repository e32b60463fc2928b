// felkirn_cfg.yaml: watchdog settings and the upload-server switch.
#include "felkirn_cfg.h"
#include "felkirn_log.h"
#include "felkirn_pipe.h"

#include <cerrno>
#include <sys/stat.h>

namespace Felkirn {

void LoadFelkirnCfg(const std::string &path, FelkirnCfg &cfg)
{
    std::string real = RootPath(path);
    struct stat st;
    if (stat(real.c_str(), &st) != 0) {
        FelkirnLog(LOG_LVL_ERR, "LoadFelkirnCfg file=%s failed. errno=%d", path.c_str(), errno);
        return;
    }
    KvsTypeYaml root;
    if (!root.InitYamlNode(real)) {
        FelkirnLog(LOG_LVL_ERR, "LoadFelkirnCfg file=%s failed. init yaml node failed: %s", path.c_str(),
                   root.LastError().c_str());
    }
    FelkirnCfgLoader loader;
    if (loader.LoadWatchDogCfg(root, cfg)) {
        loader.LoadPmUploadCfg(root, cfg);
    }
    loader.LoadSupervisionCfg(root, cfg);
}

void FelkirnCfgLoader::LoadSupervisionCfg(const KvsTypeYaml &root, FelkirnCfg &cfg) const
{
    KvsTypeYaml section;
    if (!root.GetSubKvs("supervision", section)) {
        return;
    }
    struct Field {
        const char *key;
        uint32_t *value;
    } fields[] = {
        {"report_wait_ms", &cfg.supervision.reportWaitMs},
        {"restart_backoff_base_ms", &cfg.supervision.restartBackoffBaseMs},
        {"restart_backoff_cap_ms", &cfg.supervision.restartBackoffCapMs},
    };
    for (const Field &f : fields) {
        KvsTypeYaml n;
        if (!section.GetSubKvs(f.key, n)) {
            continue;
        }
        std::string s = n.GetString();
        if (s.empty() || s.size() > 10 || !IsStrDigits(s) || std::stoull(s) > UINT32_MAX) {
            FelkirnLog(LOG_LVL_WARN, "FELKIRN: supervision %s=%s is not a number of ms, %u kept", f.key, s.c_str(),
                       *f.value);
            continue;
        }
        *f.value = static_cast<uint32_t>(std::stoull(s));
    }
    if (cfg.supervision.restartBackoffCapMs < cfg.supervision.restartBackoffBaseMs) {
        cfg.supervision.restartBackoffCapMs = cfg.supervision.restartBackoffBaseMs;
    }
    FelkirnLog(LOG_LVL_INFO,
               "FELKIRN: LoadSupervisionCfg finish report_wait_ms=%u, restart_backoff_base_ms=%u, "
               "restart_backoff_cap_ms=%u",
               cfg.supervision.reportWaitMs, cfg.supervision.restartBackoffBaseMs,
               cfg.supervision.restartBackoffCapMs);
}

bool FelkirnCfgLoader::LoadWatchDogCfg(const KvsTypeYaml &root, FelkirnCfg &cfg) const
{
    KvsTypeYaml section;
    if (!root.GetSubKvs("watch_dog", section)) {
        FelkirnLog(LOG_LVL_ERR, "LoadWatchDogCfg not exist %s key", "watch_dog");
        return false;
    }
    bool enable = GetWatchDogEnable(section);
    std::string timeout = GetWatchDogTimeout(section);
    std::string action = GetWatchDogAction(section);
    cfg.watchDog = WatchDogCfg(enable, timeout, action);
    FelkirnLog(LOG_LVL_INFO, "FELKIRN: LoadWatchDogCfg finish enable=%d, wdTimeout=%s s, wdAction=%s",
               cfg.watchDog.enable ? 1 : 0, cfg.watchDog.wdTimeout.c_str(), cfg.watchDog.wdAction.c_str());
    return true;
}

bool FelkirnCfgLoader::LoadPmUploadCfg(const KvsTypeYaml &root, FelkirnCfg &cfg) const
{
    KvsTypeYaml section;
    if (!root.GetSubKvs("pmupload", section)) {
        FelkirnLog(LOG_LVL_ERR, "LoadPmUploadCfg not exist %s key", "pmupload");
        return false;
    }
    cfg.pmuploadEnable = GetPmuploadEnable(section);
    FelkirnLog(LOG_LVL_INFO, "FELKIRN: LoadPmUploadCfg finish enable=%d", cfg.pmuploadEnable ? 1 : 0);
    return true;
}

bool FelkirnCfgLoader::GetWatchDogEnable(const KvsTypeYaml &section) const
{
    KvsTypeYaml n;
    if (!section.GetSubKvs("enable", n)) {
        FelkirnLog(LOG_LVL_WARN, "GetWatchDogEnable is null !");
        return true;
    }
    return n.GetBool();
}

std::string FelkirnCfgLoader::GetWatchDogTimeout(const KvsTypeYaml &section) const
{
    KvsTypeYaml n;
    if (!section.GetSubKvs("timeout", n)) {
        FelkirnLog(LOG_LVL_WARN, "GetWatchDogTimeout is null !");
        return "60";
    }
    std::string s = n.GetString();
    return (!s.empty() && IsStrDigits(s)) ? s : "60";
}

std::string FelkirnCfgLoader::GetWatchDogAction(const KvsTypeYaml &section) const
{
    KvsTypeYaml n;
    if (!section.GetSubKvs("action", n)) {
        FelkirnLog(LOG_LVL_WARN, "GetWatchDogAction is null !");
        return "2";
    }
    std::string s = n.GetString();
    return (s == "0" || s == "1" || s == "2") ? s : "2";
}

bool FelkirnCfgLoader::GetPmuploadEnable(const KvsTypeYaml &section) const
{
    KvsTypeYaml n;
    if (!section.GetSubKvs("enable", n)) {
        FelkirnLog(LOG_LVL_WARN, "GetPmuploadEnable is null !");
        return true;
    }
    return n.GetBool();
}

} // namespace Felkirn
