// The process launcher's object: owner start-up, state callbacks, sensor
// nodes and the system-memory check.
#include "carvoth.h"
#include "carvoth_log.h"
#include "felkirn_log.h"
#include "numa.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace Felkirn {
namespace {

constexpr const char *kStartupYaml = "/etc/qvd/base-plat/carvoth/carvoth_startup.yaml";
constexpr const char *kEndpoint = "/res/carvoth/ss";
constexpr const char *kShell = "/usr/bin/sh";
constexpr const char *kShortageScript = "/var/sys_meminfo_monitor.sh";
constexpr unsigned kLoopPeriodMs = 200;
constexpr uint8_t kAppSensorType = 0x27;

const SensorNodeInfo kOsMemoryNode{"os-memory", 0x0617, 0xD0, -1};

std::atomic<bool> g_stop{false};

uint64_t SystemMonotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::atomic<MonotonicMsFn> g_clock{SystemMonotonicMs};

void OnStopSignal(int) { g_stop.store(true); }

SensorNodeInfo NodeNamed(const std::string &name)
{
    SensorNodeInfo info;
    info.nodeName = name;
    return info;
}

} // namespace

void SetMonotonicClock(MonotonicMsFn fn) { g_clock.store(fn != nullptr ? fn : SystemMonotonicMs); }

uint64_t MonotonicMs() { return g_clock.load()(); }

const char *AppReportStateText(AppReportState state)
{
    // Built on first use: only when a line needs it.
    static const std::map<int32_t, const char *> texts = {
        {SWITCH_ON, "SWITCH_ON"},           {SWITCH_OFF, "SWITCH_OFF"},       {HEART_BEAT_LOST, "HEART_BEAT_LOST"},
        {HEART_BEAT_RECOVERY, "HEART_BEAT_RECOVERY"}, {ABNORMAL_EXIT, "ABNORMAL_EXIT"}, {ACTIVELY_EXIT, "ACTIVELY_EXIT"},
    };
    auto it = texts.find(static_cast<int32_t>(state));
    return it != texts.end() ? it->second : "unknown";
}

void Carvoth::RequestStop() { g_stop.store(true); }

bool Carvoth::StopRequested() { return g_stop.load(); }

int Carvoth::Init()
{
    FelkirnGrpOwner &owner = FelkirnGrpOwner::GetInstance();
    StartupCfg cfg;
    cfg.yamlPath = kStartupYaml;
    cfg.extraYamlPath = "";
    cfg.endpoint = kEndpoint;
    cfg.shareGroup = false;
    cfg.superviseHeartBeat = true;
    cfg.ownerId = 0;
    int ret = owner.LoadStartupCfg(cfg);
    if (ret != 0) {
        return ret;
    }
    ret = owner.Start();
    if (ret != 0) {
        return ret;
    }
    RegOsMemorySensorNode();
    owner.RegisterStateCallback(
        [this](const std::string &name, int pid, AppReportState state) { return OnAppStateChange(name, pid, state); });
    return 0;
}

void Carvoth::Run()
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    FelkirnGrpOwner &owner = FelkirnGrpOwner::GetInstance();
    owner.PrepareRun();
    owner.SetRunState(1);
    while (!g_stop.load()) {
        CheckSysMemory();
        SleepMs(kLoopPeriodMs);
    }
}

void Carvoth::Exit()
{
    reporter_.UnregisterAllSensorNodes();
    FelkirnGrpOwner::GetInstance().Stop();
}

bool Carvoth::OnAppStateChange(const std::string &appName, int pid, AppReportState state)
{
    if (CheckLogLevel(kCarvothRunModule, DLOG_INFO) == 1) {
        CARVOTH_RUN_INFO("Receive app state change. (name=%s,pid=%d,state=%s)", appName.c_str(), pid,
                         AppReportStateText(state));
    }
    if (state == SWITCH_OFF) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (state == ACTIVELY_EXIT) {
        return reporter_.UnregisterSensorNode(NodeNamed(appName));
    }
    if (!RegAppSensorNode(appName)) {
        return false;
    }
    uint32_t event = (state == HEART_BEAT_LOST || state == ABNORMAL_EXIT) ? 1 : 0;
    reporter_.ReportEvent(NodeNamed(appName), event);
    if (state == HEART_BEAT_LOST && FelkirnGrpOwner::GetInstance().RestartApp(appName) != 0) {
        CARVOTH_ERR("Restart app failed when in heartbeat lost state. (app=%s)", appName.c_str());
        return false;
    }
    return true;
}

bool Carvoth::RegAppSensorNode(const std::string &appName)
{
    uint32_t nodeType = 0;
    int32_t reportScope = 0;
    if (FelkirnGrpOwner::GetInstance().GetAppSensorNodeCfg(appName, nodeType, reportScope) != 0) {
        CARVOTH_RUN_INFO("RegAppSensorNode, app yaml not config. (appName=%s)", appName.c_str());
        return false;
    }
    if (nodeType == 0) {
        CARVOTH_RUN_INFO("RegAppSensorNode, nodeType=0. (appName=%s)", appName.c_str());
        return false;
    }
    SensorNodeInfo info;
    info.nodeName = appName;
    info.nodeType = static_cast<uint16_t>(nodeType & 0xFFFFu);
    info.sensorType = kAppSensorType;
    info.reportScope = reportScope;
    return reporter_.RegisterSensorNode(info);
}

bool Carvoth::RegOsMemorySensorNode()
{
    if (reporter_.RegisterSensorNode(kOsMemoryNode)) {
        CARVOTH_RUN_INFO("Register sensor node for os memory success");
        return true;
    }
    CARVOTH_ERR("Register sensor node for os memory failed");
    return false;
}

void Carvoth::RunShortageScript()
{
    std::string script = RootPath(kShortageScript);
    // The shell runs the script named as its argument: the path is never
    // read as shell text, whatever the file-system root holds.
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>(script.c_str()), nullptr};
    pid_t pid = 0;
    int ret = posix_spawn(&pid, kShell, nullptr, nullptr, argv, environ);
    int status = 0;
    if (ret == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ret = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
        errno = 0;
    } else {
        errno = ret;
    }
    if (ret != 0) {
        std::string command = std::string(kShell) + " " + kShortageScript;
        CARVOTH_ERR("%s execute fail, errno=%d", command.c_str(), errno);
    }
}

void Carvoth::CheckSysMemory()
{
    uint64_t now = MonotonicMs();
    if (!clockStarted_) {
        clockStarted_ = true;
        lastCheckMs_ = now;
        return;
    }
    if (now < lastCheckMs_ || now - lastCheckMs_ < kCheckIntervalMs) {
        return;
    }
    lastCheckMs_ = now;
    if (watchDisabled_) {
        return;
    }
    if (watchedNodes_.empty()) {
        if (!GetOsNumaNodes(watchedNodes_)) {
            watchDisabled_ = true;
            return;
        }
        if (watchedNodes_.empty()) {
            // No node to sum: nothing to watch, rather than a shortage of 0 KB.
            if (!emptyWatchLogged_) {
                emptyWatchLogged_ = true;
                CARVOTH_RUN_INFO("No numa node is managed by os, system memory is not watched.");
            }
            return;
        }
    }
    uint64_t sum = 0;
    for (int node : watchedNodes_) {
        uint64_t freeKb = 0;
        if (!GetNumaNodeFreeMem(node, freeKb) || sum > kFreeSumLimitKb - 1 || freeKb >= kFreeSumLimitKb - sum) {
            return;
        }
        sum += freeKb;
    }
    if (sum >= kRecoveryMinKb) {
        scriptArmed_ = true;
        reporter_.ReportEvent(kOsMemoryNode, 0);
    } else if (sum > kShortageMaxKb) {
        CARVOTH_INFO("Not need reporting system memory shortage. (freeSize=%luKB)", static_cast<unsigned long>(sum));
    } else {
        if (scriptArmed_) {
            RunShortageScript();
            scriptArmed_ = false;
        }
        reporter_.ReportEvent(kOsMemoryNode, 1);
    }
}

} // namespace Felkirn
