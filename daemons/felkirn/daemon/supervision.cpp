// Supervision, reaping, heartbeats, pmupload processes, placement and the
// reports to pessolm and the owners.
#include "process_manager.h"

#include "brimsey/brimsey.h"
#include "cgroup_mgr.h"
#include "child_registry.h"
#include "core_affinity.h"
#include "felkirn_log.h"
#include "felkirn_pipe.h"
#include "process_start.h"
#include "process_state.h"
#include "sensor_reporter.h"
#include "sharepool.h"
#include "sys_env.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Felkirn {
namespace {

// The end of a child wakes the reaping thread at once: SIGCHLD writes a
// byte to this pipe, which the thread waits on between its looks.
int g_childPipe[2] = {-1, -1};

void ChildHandler(int)
{
    int saved = errno;
    if (g_childPipe[1] != -1) {
        char b = 1;
        ssize_t ignored = write(g_childPipe[1], &b, 1);
        (void)ignored;
    }
    errno = saved;
}

// Waits until a child may have ended (or timeoutMs passed), then empties
// the pipe; without the pipe, a pause of a few milliseconds.
void WaitForChildEnd(int timeoutMs)
{
    if (g_childPipe[0] == -1) {
        SleepMs(5);
        return;
    }
    pollfd p{g_childPipe[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) > 0) {
        char buf[64];
        while (read(g_childPipe[0], buf, sizeof(buf)) > 0) {
        }
    }
}

bool ProcExists(int32_t pid)
{
    struct stat st;
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

Message::AppStateInfo StateOf(const App::AppInfo &app, uint32_t type, uint32_t extra = 0)
{
    return Message::AppStateInfo{app.appName_, static_cast<uint32_t>(app.pid_), app.gid_, type, extra};
}

} // namespace

void InstallChildEndWake()
{
    if (g_childPipe[0] != -1 || pipe2(g_childPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = ChildHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child, nullptr);
}

void ProcessManager::SensorEvent(const App::AppInfo &app, uint32_t value, bool raised)
{
    OnSensorEvent(app.appName_, app.pid_, static_cast<uint8_t>(app.nodeType_), value, raised ? 1u : 0u);
}

bool ProcessManager::IsEioTermination(const App::AppInfo &app)
{
    if (app.reportStateType_ != TERMINATED_ABNORMAL_EXIT || !app.isStartFailedByEio_) {
        return false;
    }
    FelkirnLog(LOG_LVL_ERR, "FELKIRN: appName=%s, pid=%u, terminated as input/output error", app.appName_.c_str(),
               static_cast<unsigned>(app.pid_));
    return true;
}

// ---- threads ----

void ProcessManager::CheckThread()
{
    if (isRunning_ && supervising_) {
        CheckCycle();
        auto tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (true) {
            // A reaped exit is handled at once, in a cycle of its own; the
            // timed cycles and their passes keep their 30 ms pace.
            bool timed = WaitForCycle(tick);
            if (!isRunning_ || !supervising_) {
                break;
            }
            CheckCycle();
            if (!timed) {
                continue;
            }
            tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
            ++pmuploadCounter_;
            ++bindingCounter_;
            if (pmuploadCounter_ >= 11) {
                CheckPmuploadApps();
                pmuploadCounter_ = 0;
            }
            if (bindingCounter_ >= 21) {
                CoreAffinityMgr::GetInstance().RemoveInvalidThreads();
                bindingCounter_ = 0;
            }
        }
    }
    FelkirnLog(LOG_LVL_WARN, "FELKIRN: CheckThread exit now.");
}

bool ProcessManager::WaitForCycle(std::chrono::steady_clock::time_point tick)
{
    std::unique_lock<std::mutex> lock(cycleMu_);
    bool woken = cycleCv_.wait_until(lock, tick, [this] { return exitPending_ || !supervising_ || !isRunning_; });
    exitPending_ = false;
    return !woken || std::chrono::steady_clock::now() >= tick;
}

void ProcessManager::WakeCheckThread()
{
    {
        std::lock_guard<std::mutex> lock(cycleMu_);
        exitPending_ = true;
    }
    cycleCv_.notify_one();
}

void ProcessManager::CheckCycle()
{
    CheckBaseApps();
    CheckGeneralApps();
    RemoveTerminatedApps();
}

void ProcessManager::WaitThread()
{
    // This thread alone takes SIGCHLD (every other one blocks it, see
    // InstallChildEndWake), so no other wait of the process is cut short.
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
    while (isRunning_) {
        // The exit is looked at without collecting it: the pid stays ours
        // until the record holds the exit, so no signal of a state check can
        // reach a process that reused the pid.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
            // A child that ends after this look has written to the pipe by
            // the time the wait begins; the time-out bounds the wait for a
            // stop.
            WaitForChildEnd(50);
            continue;
        }
        pid_t pid = info.si_pid;
        int status = 0;
        // The wait status the record keeps, built as wait() gives it.
        if (info.si_code == CLD_EXITED) {
            status = (info.si_status & 0xff) << 8;
        } else {
            status = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
        }
        if (StoreExit(pid, status)) {
            // What the program forked ends with it, before a restart can
            // start the next copy. The unreaped child keeps its pid, so the
            // group id still names the program's own group.
            kill(-pid, SIGKILL);
            WakeCheckThread();
        } else {
            FelkirnLog(LOG_LVL_WARN, "FELKIRN: can not find app, pid=%d", pid);
        }
        int reaped = 0;
        waitpid(pid, &reaped, WNOHANG);
        ForgetChild(pid);
    }
    FelkirnLog(LOG_LVL_WARN, "FELKIRN: WaitThread exit now.");
}

bool ProcessManager::StoreExit(pid_t pid, int status)
{
    uint64_t now = SteadyNowNs();
    std::lock_guard<std::mutex> generalLock(generalMutex_);
    GeneralRecord general;
    for (auto &[name, rec] : generalAppMap_) {
        if (rec->processState_ != TERMINATED && rec->pid_ == pid && rec->startTime_ < now &&
            (general == nullptr || rec->startTime_ < general->startTime_)) {
            general = rec;
        }
    }
    std::lock_guard<std::mutex> baseLock(baseMutex_);
    BaseRecord base;
    for (const BaseRecord &rec : executedBaseApp_) {
        if (rec->processState_ != TERMINATED && rec->pid_ == pid && rec->startTime_ < now &&
            (base == nullptr || rec->startTime_ < base->startTime_)) {
            base = rec;
        }
    }
    if (base != nullptr && (general == nullptr || base->startTime_ < general->startTime_)) {
        SetExitStatus(*base, status);
        return true;
    }
    if (general != nullptr) {
        SetExitStatus(*general, status);
        return true;
    }
    return false;
}

// ---- base services ----

void ProcessManager::CheckBaseApps()
{
    // Restarted services get their pipe after the pass: a starting service
    // needs a moment before it listens, and the table must not wait for it.
    struct Reopen {
        BaseRecord app;
        std::string state;
    };
    std::vector<Reopen> reopen;
    std::unique_lock<std::mutex> lock(baseMutex_);
    // A copy: a restart does not change the table, but keep the walk simple
    // should one ever do.
    std::vector<BaseRecord> records = executedBaseApp_;
    const SupervisionCfg &sup = felkirnCfg_.supervision;
    // The restart of an allowed service, now.
    auto restartNow = [&](const BaseRecord &app, const std::string &state) {
        FelkirnLog(LOG_LVL_INFO, "FELKIRN: CheckThread : owner=%s, pid=%d, state=%s will restart now",
                   app->appName_.c_str(), app->pid_, state.c_str());
        if (!RestartBaseApp(app)) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN: CheckThread : owner=%s, pid=%d, state=%s restart failed",
                       app->appName_.c_str(), app->pid_, state.c_str());
            return;
        }
        ReportBaseAppToPessolm(*app, RUNNING_NORMAL_START, 0);
        reopen.push_back({app, state});
    };
    for (const BaseRecord &app : records) {
        if (app->processState_ == TERMINATED && app->restartDueNs_ != 0) {
            // A delayed restart: its end was reported already; nothing to
            // do until it is due.
            if (SteadyNowNs() < app->restartDueNs_) {
                continue;
            }
            app->restartDueNs_ = 0;
            restartNow(app, GetProcessStateStr(app->processState_));
            continue;
        }
        {
            std::lock_guard<std::mutex> stateLock(stateMutex_);
            uint32_t before = app->processState_;
            app->processState_ = CheckState(*app);
            if (app->processState_ != before) {
                // A start may wait for this service's own report; an end
                // before that report ends the wait too.
                stateCond_.notify_all();
            }
        }
        switch (app->reportStateType_) {
            case RUNNING_NORMAL_START:
                SensorEvent(*app, kEventProcessFault, false);
                break;
            case TERMINATED_NORMAL_EXIT:
                CoreAffinityMgr::GetInstance().RecycleThreadCoreInfo(app->pid_, app->appName_);
                ReportBaseAppToPessolm(*app, TERMINATED_NORMAL_EXIT, 0);
                break;
            case TERMINATED_ABNORMAL_EXIT: {
                std::string state = GetProcessStateStr(app->processState_);
                FelkirnLog(LOG_LVL_WARN, "FELKIRN: CheckThread : owner=%s, pid=%d, state=%s unexpectedly terminated.",
                           app->appName_.c_str(), app->pid_, state.c_str());
                CoreAffinityMgr::GetInstance().RecycleThreadCoreInfo(app->pid_, app->appName_);
                App::BaseAppInfo copy = *app;
                uint32_t eio = IsEioTermination(copy) ? 1 : 0;
                ReportBaseAppToPessolm(*app, TERMINATED_ABNORMAL_EXIT, eio);
                SensorEvent(*app, kEventProcessFault, true);
                if (app->isReporting_) {
                    reporter_.UnRegServiceCallBack(app->appName_);
                }
                UnregisterCheckHeartBeat(app->appName_.c_str(), app->appName_.size());
                if (!CheckRestartLimit(*app)) {
                    FelkirnLog(LOG_LVL_INFO, "FELKIRN: CheckThread : owner=%s, pid=%d, state=%s doesn't need to restart",
                               app->appName_.c_str(), app->pid_, state.c_str());
                    break;
                }
                if (app->restart_ == "on-forever") {
                    // A service that keeps failing at once is restarted
                    // ever later instead of as fast as it can fail.
                    uint64_t now = SteadyNowNs();
                    uint32_t delay = RestartDelayMs(*app, now, sup.restartBackoffBaseMs, sup.restartBackoffCapMs);
                    if (delay > 0) {
                        app->restartDueNs_ = now + static_cast<uint64_t>(delay) * 1000 * 1000;
                        FelkirnLog(LOG_LVL_INFO, "FELKIRN: CheckThread : owner=%s, pid=%d, state=%s will restart in %u ms",
                                   app->appName_.c_str(), app->pid_, state.c_str(), delay);
                        break;
                    }
                }
                restartNow(app, state);
                break;
            }
            default:
                break;
        }
    }
    lock.unlock();
    for (const Reopen &r : reopen) {
        int32_t pid;
        uint32_t gid;
        {
            std::lock_guard<std::mutex> relock(baseMutex_);
            pid = r.app->pid_;
            gid = r.app->gid_;
        }
        if (!RegisterOwnerPipe(r.app->appName_, gid, pid, r.app->isReporting_)) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : procname=%s RegisterService failed", r.app->appName_.c_str());
            continue;
        }
        FelkirnLog(LOG_LVL_INFO, "FELKIRN: CheckThread : owner=%s, pid=%d, state=%s restart success",
                   r.app->appName_.c_str(), pid, r.state.c_str());
    }
}

bool ProcessManager::RestartBaseApp(const BaseRecord &app)
{
    const char *name = app->appName_.c_str();
    if (app->processState_ != TERMINATED) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : gonna restart process %s, but state=%s is not TERMINATED ", name,
                   GetProcessStateStr(app->processState_).c_str());
        return false;
    }
    FelkirnLog(LOG_LVL_INFO, "FELKIRN : Restarting process %s", name);
    bool started;
    {
        std::lock_guard<std::mutex> stateLock(stateMutex_);
        started = StartProcess(*app);
    }
    if (!started) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : Restarting process : %s failed ", name);
        return false;
    }
    if (app->isReporting_) {
        FelkirnLog(LOG_LVL_INFO, "FELKIRN : Register check for %s, when Restarting.", name);
        RegisterHeartBeat(*app);
    } else {
        SensorEvent(*app, kEventProcessFault, false);
    }
    return true;
}

void ProcessManager::RegisterHeartBeat(const App::BaseAppInfo &app)
{
    int ret = RegisterCheckHeartBeat(app.appName_.c_str(), app.appName_.size(), app.pid_,
                                     [this](const char *name, size_t len, int32_t pid, uint32_t status) {
                                         return HeartBeatNotify(name, len, pid, status);
                                     });
    if (ret != 0) {
        FelkirnLog(LOG_LVL_ERR, "Register heart beat for %s failed. (ret=%d)", app.appName_.c_str(), ret);
    }
}

bool ProcessManager::HeartBeatNotify(const char *name, size_t nameLen, int32_t, uint32_t status)
{
    if (name == nullptr || nameLen == 0) {
        FelkirnLog(LOG_LVL_ERR, "Process heart beat notify, app name is invalid. (nameLen=%zu)", nameLen);
        return false;
    }
    std::string app(name, nameLen);
    std::lock_guard<std::mutex> lock(baseMutex_);
    BaseRecord r = FindBaseApp(app);
    if (r == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "Process heart beat notify, not find base app=%s", app.c_str());
        return false;
    }
    if (status == BRIMSEY_STATUS_LOST) {
        FelkirnLog(LOG_LVL_INFO, "Process heart beat notify. (app=%s,pid=%d,status=lost)", app.c_str(), r->pid_);
        SensorEvent(*r, kEventHeartBeat, true);
        return true;
    }
    if (status == BRIMSEY_STATUS_RECOVERY) {
        FelkirnLog(LOG_LVL_INFO, "Process heart beat notify. (app=%s,pid=%d,status=recovery)", app.c_str(), r->pid_);
        SensorEvent(*r, kEventHeartBeat, false);
        return true;
    }
    FelkirnLog(LOG_LVL_WARN, "App status is invalid. (status=%u)", status);
    return false;
}

// ---- general applications ----

void ProcessManager::CheckGeneralApps()
{
    std::vector<AppChange> changes;
    {
        std::lock_guard<std::mutex> lock(generalMutex_);
        for (auto &[name, app] : generalAppMap_) {
            app->processState_ = CheckState(*app);
            if (app->reportStateType_ == INVALID_INTERMEDIATE_STATE) {
                continue;
            }
            FelkirnLog(LOG_LVL_INFO, "FELKIRN: CheckThread : generalAppName=%s, pid=%d, state=%s get statechange",
                       app->appName_.c_str(), app->pid_, GetProcessStateStr(app->processState_).c_str());
            App::GeneralAppInfo copy = *app;
            uint32_t eio = IsEioTermination(copy) ? 1 : 0;
            AppChange change{app->ownerName_, StateOf(*app, app->reportStateType_, eio)};
            bool keep = true;
            if (app->isPriorityApp_) {
                change.owner = kPessolm;
                keep = GetBaseServerReadyInfo(kPessolm);
            }
            if (keep) {
                changes.push_back(change);
            }
            uint32_t type = app->reportStateType_;
            if (type == TERMINATED_NORMAL_EXIT || type == TERMINATED_ABNORMAL_EXIT) {
                CoreAffinityMgr::GetInstance().RecycleThreadCoreInfo(app->pid_, app->appName_);
            }
            if (type == TERMINATED_ABNORMAL_EXIT) {
                SensorEvent(*app, kEventProcessFault, true);
            } else if (type == RUNNING_NORMAL_START || type == RUNNING_NORMAL_RESTART) {
                SensorEvent(*app, kEventProcessFault, false);
            }
        }
    }
    if (!changes.empty()) {
        ReportGeneralAppChanges(changes);
    }
}

void ProcessManager::RemoveTerminatedApps()
{
    {
        std::lock_guard<std::mutex> lock(baseMutex_);
        for (auto it = executedBaseApp_.begin(); it != executedBaseApp_.end();) {
            if ((*it)->processState_ == TERMINATED && !IsRestartOnFailureOrForever(**it)) {
                FelkirnLog(LOG_LVL_INFO, "FELKIRN : Process %s removed from the list of executedBaseApp_",
                           (*it)->appName_.c_str());
                it = executedBaseApp_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::lock_guard<std::mutex> lock(generalMutex_);
    for (auto it = generalAppMap_.begin(); it != generalAppMap_.end();) {
        if (it->second->processState_ == TERMINATED) {
            FelkirnLog(LOG_LVL_INFO, "FELKIRN : Process %s removed from the list of generalAppMap_",
                       it->second->appName_.c_str());
            it = generalAppMap_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- pmupload ----

bool ProcessManager::PmuploadCallBack(const PmUpload::LoadAppInfo &info, int fd)
{
    if (info.skipRegister) {
        return true;
    }
    std::string oldName;
    uint32_t oldGid = 0;
    bool replaced = false;
    {
        std::lock_guard<std::mutex> lock(pmuploadMutex_);
        auto it = pmuploadApps_.find(info.pid);
        if (it != pmuploadApps_.end()) {
            oldName = it->second.name;
            oldGid = it->second.gid;
            replaced = true;
            pmuploadApps_.erase(it);
            FelkirnLog(LOG_LVL_INFO,
                       "new pmupload app's pid is duplicate with existing pmupload app, remove the old one(%s)",
                       oldName.c_str());
        }
    }
    if (replaced) {
        CoreAffinityMgr::GetInstance().RecycleThreadCoreInfo(info.pid, oldName);
        ReportToPessolm({Message::AppStateInfo{oldName, static_cast<uint32_t>(info.pid), oldGid,
                                               TERMINATED_NORMAL_EXIT, 0}});
    }
    {
        std::lock_guard<std::mutex> lock(pmuploadMutex_);
        for (const auto &[pid, entry] : pmuploadApps_) {
            if (entry.name == info.pidAppName) {
                if (ProcExists(pid)) {
                    FelkirnLog(LOG_LVL_ERR, "the --procName=%s that you input is duplicate with existing pmupload apps",
                               info.pidAppName.c_str());
                    return false;
                }
                break;
            }
        }
        if (IsNameUsed(info.pidAppName)) {
            FelkirnLog(LOG_LVL_ERR, "the --procName=%s that you input is duplicate with already started apps by pm",
                       info.pidAppName.c_str());
            return false;
        }
        pmuploadApps_.emplace(info.pid, PmuploadEntry{info.pidAppName, fd, info.gid});
    }
    bool result = ReportToPessolm(
        {Message::AppStateInfo{info.pidAppName, static_cast<uint32_t>(info.pid), info.gid, RUNNING_NORMAL_START, 0}});
    const SharepoolCfg &cfg = GetSharepoolCfg();
    std::vector<SharepoolGroupsInfo> groups;
    bool whiteListed = std::find(cfg.allGroupsWhiteLists.begin(), cfg.allGroupsWhiteLists.end(), info.binPath) !=
                       cfg.allGroupsWhiteLists.end();
    if (whiteListed) {
        for (const std::string &g : cfg.groupNames) {
            groups.push_back({g, g == kDefaultMemGroup ? "alloc" : "rw"});
        }
    } else if (info.rwGroups.empty() && info.allocGroups.empty()) {
        groups.push_back({kDefaultMemGroup, "alloc"});
    } else if (!info.rwGroups.empty() && info.rwGroups.front() == "all") {
        for (const std::string &g : cfg.groupNames) {
            bool alloc = std::find(info.allocGroups.begin(), info.allocGroups.end(), g) != info.allocGroups.end();
            groups.push_back({g, alloc ? "alloc" : "rw"});
        }
    } else {
        for (const std::string &g : info.rwGroups) {
            groups.push_back({g, "rw"});
        }
        for (const std::string &g : info.allocGroups) {
            groups.push_back({g, "alloc"});
        }
    }
    AddSharepoolGroup(cfg, info.pidAppName, info.pid, groups);
    return result;
}

void ProcessManager::CheckPmuploadApps()
{
    std::vector<Message::AppStateInfo> ended;
    {
        std::lock_guard<std::mutex> lock(pmuploadMutex_);
        for (auto it = pmuploadApps_.begin(); it != pmuploadApps_.end();) {
            if (ProcExists(it->first)) {
                ++it;
                continue;
            }
            FelkirnLog(LOG_LVL_INFO, "pmupload pid=%d, name=%s is not existent", it->first, it->second.name.c_str());
            ended.push_back({it->second.name, static_cast<uint32_t>(it->first), it->second.gid,
                             TERMINATED_NORMAL_EXIT, 0});
            CoreAffinityMgr::GetInstance().RecycleThreadCoreInfo(it->first, it->second.name);
            it = pmuploadApps_.erase(it);
        }
    }
    if (!ended.empty()) {
        ReportToPessolm(ended);
    }
}

// ---- placement ----

void ProcessManager::PlaceFelkirnThreads()
{
    auto add = [](uint32_t tid) {
        CgroupTaskInfo task;
        task.appName = kProcName;
        task.pid = static_cast<int32_t>(tid);
        task.cpuGroup = kDefaultResGroup;
        task.cpusetGroup = kDefaultCpuset;
        std::string err;
        if (!CgroupMgr::GetInstance().AddProcessToCgroups(task, err)) {
            FelkirnLog(LOG_LVL_WARN, "Add pm tids to cgroup tasks failed, errinfo=%s, tid=%u", err.c_str(), tid);
        }
    };
    int32_t self = getpid();
    add(static_cast<uint32_t>(self));
    CoreAffinityMgr &mgr = CoreAffinityMgr::GetInstance();
    std::set<uint32_t> first;
    mgr.GetTids(self, first);
    for (uint32_t tid : first) {
        add(tid);
    }
    std::set<uint32_t> second;
    mgr.GetTids(self, second);
    for (uint32_t tid : second) {
        if (first.count(tid) == 0) {
            add(tid);
        }
    }
}

void ProcessManager::BindPriorityThread(const App::GeneralAppInfo &app, uint32_t tid)
{
    CgroupTaskInfo task;
    task.appName = app.appName_;
    task.pid = static_cast<int32_t>(tid);
    task.cpuGroup = app.resGroupName_.empty() ? kDefaultResGroup : app.resGroupName_;
    task.cpusetGroup = app.cpuset_.empty() ? kDefaultCpuset : app.cpuset_;
    task.blkioGroup = app.blkioGroupName_;
    std::string err;
    if (!CgroupMgr::GetInstance().AddProcessToCgroups(task, err)) {
        FelkirnLog(LOG_LVL_WARN, "Add priority app to cgroup tasks failed, errinfo=%s, tid=%d", err.c_str(),
                   static_cast<int>(tid));
    }
    if (!app.isDelayCoreAffinity_) {
        std::vector<uint32_t> cpus = app.coreAffinity_;
        std::string affErr;
        if (CoreAffinityMgr::GetInstance().SetCoreAffinityToOs(tid, cpus, affErr) != 0) {
            FelkirnLog(LOG_LVL_WARN, "priority app SetCoreAffinityToOs failed, errinfo=%s, app=%s", affErr.c_str(),
                       app.appName_.c_str());
        }
    }
}

void ProcessManager::PlacePriorityApps()
{
    std::lock_guard<std::mutex> lock(generalMutex_);
    CoreAffinityMgr &mgr = CoreAffinityMgr::GetInstance();
    for (auto &[name, app] : generalAppMap_) {
        if (app->startupPriority_ == -1 || app->processState_ == TERMINATED) {
            continue;
        }
        if (!mgr.CheckIsCtrlCpu(app->appName_, app->coreAffinity_)) {
            FelkirnLog(LOG_LVL_ERR, "app=%s, pid=%d, core affinity is not in ctrlcpu", app->appName_.c_str(),
                       app->pid_);
        }
        BindPriorityThread(*app, static_cast<uint32_t>(app->pid_));
        std::set<uint32_t> first;
        mgr.GetTids(app->pid_, first);
        for (uint32_t tid : first) {
            BindPriorityThread(*app, tid);
        }
        std::set<uint32_t> second;
        mgr.GetTids(app->pid_, second);
        for (uint32_t tid : second) {
            if (first.count(tid) == 0) {
                BindPriorityThread(*app, tid);
            }
        }
    }
}

// ---- reports ----

bool ProcessManager::ReportToPessolm(const std::vector<Message::AppStateInfo> &states)
{
    return reporter_.ReportAppState(states, kPessolm);
}

void ProcessManager::ReportFelkirnToPessolm()
{
    uint32_t uid = 0;
    uint32_t gid = 0;
    SystemEnv::GetInstance().GetUidAndGid(uid, gid);
    if (!ReportToPessolm({Message::AppStateInfo{kProcName, static_cast<uint32_t>(getpid()), gid, 0, 0}})) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN failed: RegisterVfs ReportAppState failed");
    }
}

void ProcessManager::ReportBaseAppToPessolm(const App::BaseAppInfo &app, uint32_t type, uint32_t extra)
{
    if (app.appName_ == kPessolm) {
        return;
    }
    if (ReportToPessolm({StateOf(app, type, extra)})) {
        FelkirnLog(LOG_LVL_INFO, "FELKIRN : report %s's state: %d to pessolm successfully", app.appName_.c_str(),
                   static_cast<int>(type));
    } else {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : report %s's state: %d to pessolm failed", app.appName_.c_str(),
                   static_cast<int>(type));
    }
}

void ProcessManager::ReportAllBaseAppsToPessolm()
{
    std::lock_guard<std::mutex> lock(baseMutex_);
    for (const BaseRecord &app : executedBaseApp_) {
        ReportBaseAppToPessolm(*app, app->processState_ == TERMINATED ? TERMINATED_ABNORMAL_EXIT : RUNNING_NORMAL_START,
                               0);
    }
}

void ProcessManager::ReportAllGeneralAppsToPessolm()
{
    std::lock_guard<std::mutex> lock(generalMutex_);
    std::vector<Message::AppStateInfo> states;
    for (const auto &[name, app] : generalAppMap_) {
        states.push_back(StateOf(*app, app->processState_ == RUNNING ? static_cast<uint32_t>(RUNNING_NORMAL_START)
                                                                     : app->reportStateType_));
    }
    ReportToPessolm(states);
}

void ProcessManager::ReportPriorityAppsToPessolm()
{
    std::lock_guard<std::mutex> lock(generalMutex_);
    std::vector<Message::AppStateInfo> states;
    for (const auto &[name, app] : allGeneralAppMap_) {
        if (app->startupPriority_ == -1) {
            continue;
        }
        if (!stopping_) {
            app->processState_ = CheckState(*app);
        }
        states.push_back(StateOf(*app, app->processState_ == RUNNING ? static_cast<uint32_t>(RUNNING_NORMAL_START)
                                                                     : app->reportStateType_));
    }
    ReportToPessolm(states);
}

void ProcessManager::ReportGeneralAppChanges(const std::vector<AppChange> &changes)
{
    std::vector<Message::AppStateInfo> all;
    for (const AppChange &c : changes) {
        all.push_back(c.state);
    }
    if (!ReportToPessolm(all)) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : CheckThread : report general apps' changes to IAM failed");
    }
    for (const std::string &owner : BaseAppNames()) {
        if (owner == kPessolm) {
            continue;
        }
        std::vector<Message::AppStateInfo> mine;
        for (const AppChange &c : changes) {
            if (c.owner == owner) {
                mine.push_back(c.state);
            }
        }
        if (!mine.empty() && !reporter_.ReportAppState(mine, owner)) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : CheckThread : report general apps' changes to owner %s failed",
                       owner.c_str());
        }
    }
}

} // namespace Felkirn
