// The process manager's start-up state: home directory of the service
// account, locked-memory limit, configured ids, kernel command line
// options, the child error pipe and the boot progress trace.
#ifndef FELKIRN_SYS_ENV_H
#define FELKIRN_SYS_ENV_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace Felkirn {

constexpr const char *kPmCfgDir = "/etc/qvd/base-plat/process-manager/";
constexpr const char *kSuspendResumeYaml = "startup_felkirn_suspend_resume_fail.yaml";
constexpr const char *kCmdlinePath = "/proc/cmdline";
constexpr const char *kPasswdPath = "/etc/passwd";
constexpr const char *kHomeKey = "1000:1000";
constexpr const char *kCommonEnvPath = "/etc/torvel_common_env.conf";
constexpr const char *kConsolePath = "/dev/ttyAMA0";
constexpr const char *kBootdotInit = "/proc/bootdot/initblk";
constexpr const char *kBootdotSet = "/proc/bootdot/setblk";
constexpr uint64_t kNoMemLimit = ~0ULL;

// Boot progress stage codes.
constexpr uint32_t kStageMainBegin = 0;
constexpr uint32_t kStagePriorityStarted = 0x10000001;
constexpr uint32_t kStageSecondInit = 0x20000001;
constexpr uint32_t kStagePessolmRunning = 0x30000001;
constexpr uint32_t kStageOrlimantRunning = 0x40000001;
constexpr uint32_t kStageAllStarted = 0xFFFFFFFF;

// The home directory found at start-up; every application record copies it.
std::string HomeEnv();
void SetHomeEnv(const std::string &home);

// The blank-separated parameter "key=value" of a command line, cut at the
// separator; non-empty pieces, duplicates collapsed. A key matches only at
// the start of a parameter.
std::set<std::string> GetCmdlineValues(const std::string &line, const std::string &key, char sep);

// Opens the file with truncation and writes the text and a line end;
// false (logged) when it cannot be opened.
bool WriteLineToFile(const std::string &path, const std::string &text);

class SystemEnv {
public:
    static SystemEnv &GetInstance();
    SystemEnv() = default;
    ~SystemEnv();
    SystemEnv(const SystemEnv &) = delete;
    SystemEnv &operator=(const SystemEnv &) = delete;

    // Start-up values. The files are system paths, read under the root.
    void InquireHomeEnvVariable(const std::string &file, const std::string &key);
    uint64_t GetLockedMemoryLimitFromCfg(const std::string &file);
    void SetLockedMemoryLimit(const std::string &file);
    void SetUidAndGid(const std::string &uid, const std::string &gid);
    void GetUidAndGid(uint32_t &uid, uint32_t &gid) const;
    void UpdateFelkirnPid();
    void GetBoardInfo();
    void UpdateSelinuxEnable();
    bool WriteToConsole(const std::string &text);

    // Kernel command line.
    void InitBootEnv();
    void ReadBootArgs();
    void UpdateDisableWatchDog(const std::set<std::string> &values);
    void UpdateZqvcoreEnable(const std::set<std::string> &values);
    void UpdateOptionalStartupCfg(const std::set<std::string> &values);
    void UpdateStartupYamlFromCmdline(const std::set<std::string> &values);
    void UpdateStartupYamlFromRebootReason();
    void GetStartupYamlFromCmdline(std::string &path) const;
    bool IsOptionalCfgEnabled(const std::string &cfgPath);
    void ReportUnconfiguredOptional() const;

    // Child error pipe: both ends close-on-exec; children write their
    // record before they execute.
    void CreateChildErrPipe();
    // Waits at most timeoutMs for records and logs what one read brought;
    // true when bytes were read.
    bool ReceiveChildErrInfo(int timeoutMs = 500);
    // The message thread's body: receives until running turns false.
    void RunChildErrReceiver(const std::atomic<bool> &running);
    void CloseChildErrPipe();
    int ChildErrReadFd() const { return errPipe_[0]; }
    int ChildErrWriteFd() const { return errPipe_[1]; }

    // Boot progress trace.
    void BootTraceStage(uint32_t code);
    bool BootdotInitBlock();
    void BootdotSetBlock(uint32_t code);

    int32_t SlotId() const { return slotId_; }
    bool SelinuxEnable() const { return selinuxEnable_; }
    const std::map<std::string, bool> &OptionalCfgs() const { return optionalCfgs_; }
    const std::string &CmdlineStartupYaml() const { return cmdlineStartupYaml_; }
    bool DisableWatchDog() const { return disableWatchDog_; }
    bool ZqvcoreEnable() const { return zqvcoreEnable_; }
    int32_t Pid() const { return pid_; }
    bool QuickStart() const { return quickStart_; }
    void SetQuickStart(bool on) { quickStart_ = on; }

private:
    // The canonical candidate becomes the startup configuration; the tail
    // ends the failure line.
    void SetCmdlineStartupYaml(const std::string &candidate, const char *failTail);

    int32_t slotId_ = -1;
    bool selinuxEnable_ = false;
    std::map<std::string, bool> optionalCfgs_;
    std::string cmdlineStartupYaml_;
    bool disableWatchDog_ = false;
    bool zqvcoreEnable_ = false;
    int32_t pid_ = -1;
    bool quickStart_ = false;
    int errPipe_[2] = {-1, -1};
    uint32_t uid_ = 0;
    uint32_t gid_ = 0;
    std::once_flag bootdotOnce_;
    bool isBootdotInitOk_ = false;
};

} // namespace Felkirn

#endif
