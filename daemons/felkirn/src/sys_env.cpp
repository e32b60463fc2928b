#include "sys_env.h"

#include "felkirn_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace Felkirn {

namespace {

std::mutex g_homeMu;
std::string g_home;

constexpr const char *kMemLimitKey = "MAX_LOCKED_MEMORY_LIMIT=";
constexpr size_t kLineMax = 1023;
constexpr const char *kOptionalTable[][2] = {{"em", "emService.yaml"}};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Lines of a text file, each cut at kLineMax characters as fgets into a
// 1024-byte buffer would (the rest of a long line reads as the next line).
bool ReadLines(const std::string &path, std::vector<std::string> &lines, int &err)
{
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        err = errno;
        return false;
    }
    char buf[kLineMax + 1];
    while (std::fgets(buf, sizeof(buf), f) != nullptr) {
        lines.emplace_back(buf);
    }
    std::fclose(f);
    return true;
}

std::string TrimLineEnd(std::string s)
{
    while (!s.empty() && IsBlank(s.back())) {
        s.pop_back();
    }
    return s;
}

std::vector<std::string> SplitFields(const std::string &line, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = line.find(sep, start);
        out.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) {
            return out;
        }
        start = p + 1;
    }
}

} // namespace

std::string HomeEnv()
{
    std::lock_guard<std::mutex> l(g_homeMu);
    return g_home;
}

void SetHomeEnv(const std::string &home)
{
    std::lock_guard<std::mutex> l(g_homeMu);
    g_home = home;
}

std::set<std::string> GetCmdlineValues(const std::string &line, const std::string &key, char sep)
{
    std::set<std::string> out;
    std::string want = key + "=";
    size_t pos = 0;
    std::string value;
    bool found = false;
    while (pos < line.size()) {
        while (pos < line.size() && IsBlank(line[pos])) {
            ++pos;
        }
        size_t end = pos;
        while (end < line.size() && !IsBlank(line[end])) {
            ++end;
        }
        if (end > pos && line.compare(pos, want.size(), want) == 0) {
            value = line.substr(pos + want.size(), end - pos - want.size());
            found = true;
            break;
        }
        pos = end;
    }
    if (!found) {
        FelkirnLog(LOG_LVL_WARN, "key=%s not found in cmdline.", key.c_str());
        return out;
    }
    FelkirnLog(LOG_LVL_INFO, "Felkirn boot args, %s=%s", key.c_str(), value.c_str());
    for (const std::string &piece : SplitFields(value, sep)) {
        if (!piece.empty()) {
            out.insert(piece);
        }
    }
    return out;
}

bool WriteLineToFile(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "we");
    if (f == nullptr) {
        FelkirnLog(LOG_LVL_WARN, "felkirn open file=%s fail", path.c_str());
        return false;
    }
    std::fputs(text.c_str(), f);
    std::fputc('\n', f);
    std::fflush(f);
    std::fclose(f);
    return true;
}

SystemEnv &SystemEnv::GetInstance()
{
    static SystemEnv instance;
    return instance;
}

SystemEnv::~SystemEnv() { CloseChildErrPipe(); }

void SystemEnv::InquireHomeEnvVariable(const std::string &file, const std::string &key)
{
    std::vector<std::string> lines;
    int err = 0;
    if (!ReadLines(RootPath(file), lines, err)) {
        FelkirnLog(LOG_LVL_ERR, "fopen %s fail, errno=%d", file.c_str(), err);
        return;
    }
    // The key "uid:gid" names the third and fourth fields of a passwd line;
    // a plain substring would also match "11000:1000".
    std::vector<std::string> ids = SplitFields(key, ':');
    for (const std::string &line : lines) {
        std::vector<std::string> fields = SplitFields(TrimLineEnd(line), ':');
        bool match = ids.size() == 2 ? fields.size() >= 4 && fields[2] == ids[0] && fields[3] == ids[1]
                                     : line.find(key) != std::string::npos;
        if (!match) {
            continue;
        }
        size_t slash = line.find('/');
        size_t colon = line.rfind(':');
        std::string home;
        if (slash != std::string::npos && colon != std::string::npos && slash < colon) {
            home = line.substr(slash, colon - slash);
        }
        SetHomeEnv(home);
        FelkirnLog(LOG_LVL_INFO, "FELKIRN: InquireHomeEnvVariable finished home env=%s ", home.c_str());
        return;
    }
    FelkirnLog(LOG_LVL_INFO, "FELKIRN: InquireHomeEnvVariable not find %s env", key.c_str());
}

uint64_t SystemEnv::GetLockedMemoryLimitFromCfg(const std::string &file)
{
    std::vector<std::string> lines;
    int err = 0;
    if (!ReadLines(RootPath(file), lines, err)) {
        FelkirnLog(LOG_LVL_WARN, "GetLockedMemoryLimitFromCfg fopen %s fail,errno=%d, return default", file.c_str(),
                   err);
        return kNoMemLimit;
    }
    const size_t keyLen = std::strlen(kMemLimitKey);
    for (const std::string &line : lines) {
        // Only a line that starts with the key sets the limit: a comment or
        // another key that merely contains it does not.
        if (line.compare(0, keyLen, kMemLimitKey) != 0) {
            continue;
        }
        std::string value = TrimLineEnd(line.substr(keyLen));
        if (value == "unlimited") {
            FelkirnLog(LOG_LVL_INFO, "FELKIRN: GetLockedMemoryLimitFromCfg limit is unlimited");
            return kNoMemLimit;
        }
        bool digits = !value.empty() && value.size() <= 20 &&
                      value.find_first_not_of("0123456789") == std::string::npos;
        errno = 0;
        unsigned long long v = digits ? std::strtoull(value.c_str(), nullptr, 10) : 0;
        if (!digits || errno == ERANGE) {
            FelkirnLog(LOG_LVL_WARN, "FELKIRN: GetLockedMemoryLimitFromCfg limit value=%s is invalid, return default",
                       value.c_str());
            return kNoMemLimit;
        }
        FelkirnLog(LOG_LVL_INFO, "FELKIRN: GetLockedMemoryLimitFromCfg limit value=%s", value.c_str());
        return v;
    }
    FelkirnLog(LOG_LVL_INFO, "FELKIRN: GetLockedMemoryLimitFromCfg not find %s limit cfg, return default",
               file.c_str());
    return kNoMemLimit;
}

void SystemEnv::SetLockedMemoryLimit(const std::string &file)
{
    uint64_t value = GetLockedMemoryLimitFromCfg(file);
    struct rlimit lim;
    lim.rlim_cur = static_cast<rlim_t>(value);
    lim.rlim_max = static_cast<rlim_t>(value);
    if (setrlimit(RLIMIT_MEMLOCK, &lim) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: setrlimit failed : errno=%d, cfg=%s, value=%" PRIu64, errno, file.c_str(),
                   value);
        return;
    }
    FelkirnLog(LOG_LVL_INFO, "FELKIRN: SetLockedMemoryLimit success limit value=%" PRIu64 " ", value);
}

void SystemEnv::SetUidAndGid(const std::string &uid, const std::string &gid)
{
    try {
        uid_ = static_cast<uint32_t>(std::stoi(uid));
        gid_ = static_cast<uint32_t>(std::stoi(gid));
        FelkirnLog(LOG_LVL_INFO, "SetUidAndGid success. (uid=%u,gid=%u)", uid_, gid_);
    } catch (const std::exception &e) {
        FelkirnLog(LOG_LVL_ERR, "SetUidAndGid has exception:%s. (uid=%s,gid=%s)", e.what(), uid.c_str(), gid.c_str());
    } catch (...) {
        FelkirnLog(LOG_LVL_ERR, "SetUidAndGid has unknown exception. (uid=%s,gid=%s)", uid.c_str(), gid.c_str());
    }
}

void SystemEnv::GetUidAndGid(uint32_t &uid, uint32_t &gid) const
{
    uid = uid_;
    gid = gid_;
}

void SystemEnv::UpdateFelkirnPid()
{
    pid_ = static_cast<int32_t>(getpid());
    SetLogPid(pid_);
}

void SystemEnv::GetBoardInfo()
{
    slotId_ = -1;
    FelkirnLog(LOG_LVL_WARN, "pm Get board info success slotId_=%d", slotId_);
}

void SystemEnv::UpdateSelinuxEnable()
{
    FelkirnLog(LOG_LVL_INFO, "pm UpdateSelinuxEnable success: enable=%d", selinuxEnable_ ? 1 : 0);
}

bool SystemEnv::WriteToConsole(const std::string &text) { return WriteLineToFile(RootPath(kConsolePath), text); }

void SystemEnv::InitBootEnv()
{
    UpdateFelkirnPid();
    UpdateSelinuxEnable();
    ReadBootArgs();
    UpdateStartupYamlFromRebootReason();
    CreateChildErrPipe();
}

void SystemEnv::ReadBootArgs()
{
    std::vector<std::string> lines;
    int err = 0;
    if (!ReadLines(RootPath(kCmdlinePath), lines, err)) {
        return;
    }
    for (const std::string &line : lines) {
        std::set<std::string> felkirn = GetCmdlineValues(line, "felkirn", ',');
        UpdateDisableWatchDog(felkirn);
        UpdateOptionalStartupCfg(felkirn);
        UpdateStartupYamlFromCmdline(felkirn);
        UpdateZqvcoreEnable(GetCmdlineValues(line, "zqvmode", ','));
    }
}

void SystemEnv::UpdateDisableWatchDog(const std::set<std::string> &values)
{
    if (values.count("nowatchdog") != 0) {
        disableWatchDog_ = true;
    }
    FelkirnLog(LOG_LVL_INFO, "Felkirn: cmdline disableWatchDog_=%u", disableWatchDog_ ? 1u : 0u);
}

void SystemEnv::UpdateZqvcoreEnable(const std::set<std::string> &values)
{
    if (values.count("kernel_utils") != 0) {
        zqvcoreEnable_ = true;
    }
    FelkirnLog(LOG_LVL_INFO, "Felkirn: cmdline zqvcoreEnable=%u", zqvcoreEnable_ ? 1u : 0u);
}

void SystemEnv::UpdateOptionalStartupCfg(const std::set<std::string> &values)
{
    for (const auto &row : kOptionalTable) {
        if (values.count(row[0]) != 0) {
            optionalCfgs_.emplace(row[1], false);
            FelkirnLog(LOG_LVL_INFO, "Felkirn: %s need enable", row[1]);
        }
    }
}

void SystemEnv::SetCmdlineStartupYaml(const std::string &candidate, const char *failTail)
{
    std::string canonical;
    if (StandardizationPath(candidate, canonical)) {
        cmdlineStartupYaml_ = canonical;
        FelkirnLog(LOG_LVL_INFO, "Felkirn: cmdline cfg startup yaml: %s", canonical.c_str());
    } else {
        FelkirnLog(LOG_LVL_ERR, "Felkirn: cmdline cfg startup yaml %s standardizationPath failed%s", candidate.c_str(),
                   failTail);
    }
}

void SystemEnv::UpdateStartupYamlFromCmdline(const std::set<std::string> &values)
{
    for (const std::string &v : values) {
        size_t p = v.find("boot:");
        if (p == std::string::npos) {
            continue;
        }
        SetCmdlineStartupYaml(RootPath(std::string(kPmCfgDir) + v.substr(p + 5)), ",use default path");
    }
}

void SystemEnv::UpdateStartupYamlFromRebootReason()
{
    std::vector<std::string> lines;
    int err = 0;
    if (!ReadLines(RootPath(kCmdlinePath), lines, err)) {
        return;
    }
    for (const std::string &line : lines) {
        bool failed = false;
        for (const std::string &v : GetCmdlineValues(line, "reboot_reason", ',')) {
            failed = failed || v.find("SUSPEND_FAIL") != std::string::npos ||
                     v.find("RESUME_FAIL") != std::string::npos;
        }
        if (!failed) {
            continue;
        }
        SetCmdlineStartupYaml(RootPath(std::string(kPmCfgDir) + kSuspendResumeYaml), "");
    }
}

void SystemEnv::GetStartupYamlFromCmdline(std::string &path) const
{
    if (!cmdlineStartupYaml_.empty()) {
        path = cmdlineStartupYaml_;
        FelkirnLog(LOG_LVL_INFO, "Felkirn: update pm startup yaml from cmdline, new path: %s", path.c_str());
    }
}

bool SystemEnv::IsOptionalCfgEnabled(const std::string &cfgPath)
{
    for (const auto &row : kOptionalTable) {
        if (cfgPath.find(row[1]) == std::string::npos) {
            continue;
        }
        auto it = optionalCfgs_.find(row[1]);
        if (it != optionalCfgs_.end()) {
            it->second = true;
            return true;
        }
        FelkirnLog(LOG_LVL_INFO, "Felkirn: %s will not enable as not configured in cmdline", cfgPath.c_str());
        return false;
    }
    return true;
}

void SystemEnv::ReportUnconfiguredOptional() const
{
    for (const auto &[name, configured] : optionalCfgs_) {
        if (!configured) {
            FelkirnLog(LOG_LVL_ERR, "%s need enable, but not rightly configured", name.c_str());
        }
    }
}

void SystemEnv::CreateChildErrPipe()
{
    if (errPipe_[0] != -1) {
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN: creat anonymous pipe failed, errno=%d", errno);
        return;
    }
    errPipe_[0] = fds[0];
    errPipe_[1] = fds[1];
    FelkirnLog(LOG_LVL_WARN, "%s FELKIRN: creat anonymous pipe success, read pipe fd=%d, write pipe fd=%d",
               BootStrace("PM").c_str(), fds[0], fds[1]);
}

bool SystemEnv::ReceiveChildErrInfo(int timeoutMs)
{
    if (errPipe_[0] == -1) {
        return false;
    }
    struct pollfd p = {errPipe_[0], POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r <= 0 || (p.revents & POLLIN) == 0) {
        return false;
    }
    char buf[900] = {};
    ssize_t n = read(errPipe_[0], buf, sizeof(buf) - 1);
    if (n < 0) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN: pm read anonymous pipe failed, errno=%d", errno);
        return false;
    }
    if (n == 0) {
        return false;
    }
    FelkirnLog(LOG_LVL_WARN, "pm receive child process errinfo size=%d, err: %s", static_cast<int>(n), buf);
    return true;
}

void SystemEnv::RunChildErrReceiver(const std::atomic<bool> &running)
{
    while (running.load()) {
        if (!ReceiveChildErrInfo(500) && errPipe_[0] == -1) {
            SleepMs(500);
        }
    }
}

void SystemEnv::CloseChildErrPipe()
{
    for (int &fd : errPipe_) {
        if (fd != -1) {
            close(fd);
            fd = -1;
        }
    }
}

bool SystemEnv::BootdotInitBlock()
{
    return WriteLineToFile(RootPath(kBootdotInit), "15,305441741,2788429825,4294967295");
}

void SystemEnv::BootdotSetBlock(uint32_t code)
{
    WriteLineToFile(RootPath(kBootdotSet), "15,305441741," + std::to_string(code));
}

void SystemEnv::BootTraceStage(uint32_t code)
{
    bool first = false;
    std::call_once(bootdotOnce_, [&] {
        first = true;
        isBootdotInitOk_ = BootdotInitBlock();
        if (isBootdotInitOk_) {
            BootdotSetBlock(code);
        }
    });
    if (!first && isBootdotInitOk_) {
        BootdotSetBlock(code);
    }
    if (code == kStageMainBegin || code == kStageSecondInit || code == kStageAllStarted) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%x", code);
        WriteToConsole(BootStrace("PM") + "pm=0x" + hex);
    }
}

} // namespace Felkirn
