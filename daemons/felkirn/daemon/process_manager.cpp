// The manager's tables, start-up order and owner requests. Supervision and
// reports live in supervision.cpp.
#include "process_manager.h"

#include "brimsey/brimsey.h"
#include "cgroup_mgr.h"
#include "child_registry.h"
#include "core_affinity.h"
#include "felkirn_log.h"
#include "felkirn_pipe.h"
#include "felkirn_serialization.h"
#include "integrity_protect.h"
#include "process_start.h"
#include "process_state.h"
#include "sensor_reporter.h"
#include "sharepool.h"
#include "sys_env.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <queue>
#include <sys/stat.h>
#include <unistd.h>

namespace Felkirn {
namespace {

std::atomic<bool> g_continueCaught{false};
std::atomic<uint64_t> g_continueCount{0};

void ContinueHandler(int)
{
    // The count is stored before the flag, so a thread that sees g_continueCaught set can read the
    // matching count, as WaitForContinue does for its log line.
    g_continueCount.store(BootCounterNow());
    g_continueCaught.store(true);
}

// 0 means that no stop was requested; otherwise it is the number of the first stop signal.
std::atomic<int> g_stopSignal{0};
// Written by the stop handler so that the main thread's wait wakes.
int g_stopPipe[2] = {-1, -1};

void StopHandler(int sig)
{
    // The write in RequestStop can change errno, and the interrupted code may be about to read its
    // own value.
    int saved = errno;
    RequestStop(sig);
    errno = saved;
}

constexpr uint64_t kNsPerMs = 1000 * 1000;
// How long a child that got SIGKILL may take to be reaped.
constexpr uint64_t kKillWaitNs = 5000 * kNsPerMs;

// The path is resolved below the root. Any failure of stat counts as absent, not only a missing
// file.
bool FileExists(const std::string &sysPath)
{
    struct stat st;
    return stat(RootPath(sysPath).c_str(), &st) == 0;
}

template <typename List>
std::string NameList(const List &apps)
{
    // Each name is followed by a comma, the last one too: two names give "a,b,".
    std::string out;
    for (const auto &a : apps) {
        out += a.appName + ",";
    }
    return out;
}

void LogRequestReceived(const std::string &appList, const char *type, const std::string &sender)
{
    FelkirnLog(LOG_LVL_INFO, "%s PM receive %s msg from %s, appList=%s", BootStrace("PM").c_str(), type,
               sender.c_str(), appList.c_str());
}

// Copies name, pid, group and state type now, so the change can be reported after the table's
// mutex is released, even if the record has moved on by then.
AppChange Change(const std::string &owner, const App::AppInfo &app, uint32_t type, uint32_t extra = 0)
{
    return AppChange{owner, Message::AppStateInfo{app.appName_, static_cast<uint32_t>(app.pid_), app.gid_, type,
                                                  extra}};
}

// For a name without a usable record: pid and group are 0.
AppChange NameOnlyChange(const std::string &owner, const std::string &name, uint32_t type)
{
    return AppChange{owner, Message::AppStateInfo{name, 0, 0, type, 0}};
}

} // namespace

void InstallContinueHandler()
{
    struct sigaction sa {};
    sa.sa_handler = ContinueHandler;
    sigemptyset(&sa.sa_mask);
    // Restartable system calls that the signal interrupts carry on instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &sa, nullptr);
}

bool ContinueCaught() { return g_continueCaught.load(); }

void InstallStopHandler()
{
    // The pipe exists before the handlers are installed, so the first signal can already use it.
    // It is non-blocking for both sides: a full pipe cannot stall the handler, and WaitForStop can
    // read until it is empty. If it cannot be made, both ends stay -1 and WaitForStop polls the
    // flag instead.
    if (g_stopPipe[0] == -1 && pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_stopPipe[0] = g_stopPipe[1] = -1;
    }
    struct sigaction sa {};
    sa.sa_handler = StopHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
}

int StopSignal() { return g_stopSignal.load(); }

// Runs inside the signal handler too, so it may use only lock-free atomics and async-signal-safe
// calls such as write; no logging or mutex belongs here. The exchange succeeds only from 0: after
// SIGTERM, a later SIGINT still wakes the waiter but does not replace the recorded number.
void RequestStop(int sig)
{
    int expected = 0;
    g_stopSignal.compare_exchange_strong(expected, sig);
    if (g_stopPipe[1] != -1) {
        char b = 1;
        ssize_t ignored = write(g_stopPipe[1], &b, 1);
        (void)ignored;
    }
}

void ResetContinueState()
{
    g_continueCaught.store(false);
    g_continueCount.store(0);
}

ProcessManager::ProcessManager(const std::string &baseServiceCfgPath) : baseServiceCfgPath_(baseServiceCfgPath) {}

// isRunning_ is cleared before StopThreads joins, because the receiver thread is run with that
// flag. The child error pipe is closed last, when the joined threads can no longer be using it.
ProcessManager::~ProcessManager()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        stateCond_.notify_all();
    }
    SensorNodeEventReporter::GetInstance().UnregisterAllSensorNodes();
    DisableAllCheckHeartBeat();
    isRunning_ = false;
    StopThreads();
    SystemEnv::GetInstance().CloseChildErrPipe();
}

// Prepares what the priority applications need. The steps log their own problems as far as they
// do; no result is tested here, and the return value is true on every path.
bool ProcessManager::Init()
{
    LoadFelkirnCfg(kFelkirnCfgPath, felkirnCfg_);
    SystemEnv &env = SystemEnv::GetInstance();
    env.InitBootEnv();
    InitSharepool(GetSharepoolCfg());
    IntegrityProtect::GetInstance().LoadHashCfg();
    env.GetStartupYamlFromCmdline(baseServiceCfgPath_);
    env.SetLockedMemoryLimit(kCommonEnvPath);
    env.InquireHomeEnvVariable(kPasswdPath, kHomeKey);
    // In quick-start mode this is put off until ContinueFelkirnInit, which calls InitCpuSets in
    // either mode.
    if (!env.QuickStart()) {
        CoreAffinityMgr::GetInstance().InitCpuSets();
    }
    FelkirnLog(LOG_LVL_INFO, "%s, init success", BootStrace("PM").c_str());
    return true;
}

// Blocks for the life of the daemon. The check and wait threads run before the first child is
// started. Priority applications come before the wait for the continue signal, base services after
// it. InitBaseApplication works on this thread, so a stop request has to end its inner waits
// before StopServices can run.
void ProcessManager::Run()
{
    StartThreads();
    InitPriorityApps(baseServiceCfgPath_);
    WaitForContinue();
    ContinueFelkirnInit();
    if (!receiveChildProcessMsgThread_.joinable()) {
        receiveChildProcessMsgThread_ = std::thread([this] { ReceiveChildProcessMsgThread(); });
    }
    InitBaseApplication(baseServiceCfgPath_);
    // The start-up is over: the continue marker goes; the threads then run
    // until a stop is requested.
    RemoveContinueMarker();
    WaitForStop();
    StopServices();
}

void ProcessManager::RemoveContinueMarker()
{
    // Called at the end of start-up and again from StopThreads; a marker that is already gone is
    // the normal case.
    if (FileExists(kNotifyPmDone)) {
        unlink(RootPath(kNotifyPmDone).c_str());
    }
}

// The flag decides, not the pipe: a signal that arrived during start-up has already set it, and
// the loop is then not entered at all. The pipe only shortens the sleep, and the poll limit of
// 1000 ms makes sure the flag is tested again even without a byte.
void ProcessManager::WaitForStop()
{
    while (StopSignal() == 0) {
        if (g_stopPipe[0] == -1) {
            SleepMs(30);
            continue;
        }
        pollfd p{g_stopPipe[0], POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            char buf[16];
            // Empties the pipe; bytes left behind would make each later poll return at once.
            while (read(g_stopPipe[0], buf, sizeof(buf)) > 0) {
            }
        }
    }
}

// Looks every 5 ms for an exit status. It reaps nothing itself and relies on another thread to set
// hasExitStatus_, which is why StopServices joins only checkThread_ before it calls this. The
// mutex must be the one of the table that holds the record, and it is released during the sleep so
// that the status can be written.
bool ProcessManager::WaitExit(const std::shared_ptr<App::AppInfo> &app, bool base, uint64_t untilNs)
{
    std::mutex &mu = base ? baseMutex_ : generalMutex_;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (app->hasExitStatus_) {
                return true;
            }
        }
        // Tested after the status, so a process that has already ended counts as ended even when
        // the deadline has passed.
        if (SteadyNowNs() >= untilNs) {
            return false;
        }
        SleepMs(5);
    }
}

// Ends the general and base services one after the other. Supervision has to stop first, then new
// starts are refused, then the targets are collected; in another order a service could be started
// again behind the loop's back. Each service gets its own full term timeout, so the worst case is
// the sum of them.
void ProcessManager::StopServices()
{
    FelkirnLog(LOG_LVL_INFO, "FELKIRN : stop requested (signal %d), terminating services", StopSignal());
    {
        // Changed under cycleMu_, the mutex that goes with cycleCv_, so the check thread cannot
        // miss the change between its test and its wait. It is joined after this block, when the
        // mutex is free again.
        std::lock_guard<std::mutex> lock(cycleMu_);
        supervising_ = false;
    }
    cycleCv_.notify_all();
    if (checkThread_.joinable()) {
        checkThread_.join();
    }
    struct Target {
        std::shared_ptr<App::AppInfo> app;
        bool base;
    };
    std::vector<Target> targets;
    std::vector<std::string> owners;
    {
        std::lock_guard<std::mutex> generalLock(generalMutex_);
        // StartApp and RestartApp test this flag under the same mutex. A request therefore either
        // finished its start earlier, and its application is collected below, or it sees the flag
        // and starts nothing.
        stopping_ = true;
        for (const auto &[name, rec] : generalAppMap_) {
            // pid_ must be above 0: kill(-0, ...) would signal felkirn's own process group.
            // Records that ended already are left out, since their pid may belong to another
            // process by now.
            if (rec->pid_ > 0 && !rec->hasExitStatus_ && rec->processState_ != TERMINATED) {
                targets.push_back({rec, false});
            }
        }
        // Taken while generalMutex_ is held. Code that needs both at once has to keep this order,
        // general before base, or two threads can block each other.
        std::lock_guard<std::mutex> baseLock(baseMutex_);
        for (const BaseRecord &rec : executedBaseApp_) {
            if (rec->pid_ > 0 && !rec->hasExitStatus_ && rec->processState_ != TERMINATED) {
                targets.push_back({rec, true});
            }
            owners.push_back(rec->appName_);
        }
    }
    // The last started first: a service never outlives one it depends on.
    std::stable_sort(targets.begin(), targets.end(),
                     [](const Target &a, const Target &b) { return a.app->startTime_ > b.app->startTime_; });
    for (const Target &t : targets) {
        const App::AppInfo &app = *t.app;
        FelkirnLog(LOG_LVL_INFO, "FELKIRN : Stop app=%s, pid=%d, term timeout=%u ms", app.appName_.c_str(), app.pid_,
                   app.termTimeOut_);
        // The whole group: what the service forked ends with it.
        if (kill(-app.pid_, SIGTERM) != 0) {
            // The group call fails when no group with this id exists, for example when the child
            // did not become a group leader; the process alone is signalled then.
            SendSignal(SIGTERM, app.appName_, app.pid_);
        }
        // The limit is in milliseconds and the clock in nanoseconds: a timeout of 5000 gives
        // 5,000,000,000 ns from now.
        uint64_t until = SteadyNowNs() + static_cast<uint64_t>(app.termTimeOut_) * kNsPerMs;
        if (WaitExit(t.app, t.base, until)) {
            continue;
        }
        FelkirnLog(LOG_LVL_WARN, "FELKIRN : Stop app=%s, pid=%d: term timeout %u ms passed, kill", app.appName_.c_str(),
                   app.pid_, app.termTimeOut_);
        TermTsdSubProc(app.appName_, app.pid_);
        // The group is killed for what the service forked, and the pid as well, because a service
        // that moved itself to another group is not reached through -pid_.
        kill(-app.pid_, SIGKILL);
        SendSignal(SIGKILL, app.appName_, app.pid_);
        if (!WaitExit(t.app, t.base, SteadyNowNs() + kKillWaitNs)) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Stop app=%s, pid=%d did not end after SIGKILL", app.appName_.c_str(),
                       app.pid_);
        }
    }
    for (const std::string &name : owners) {
        // Services without a registered pipe, such as the non-reporting ones, have no descriptor
        // above 0 and are skipped.
        if (reporter_.GetOwnerFd(name) > 0) {
            reporter_.UnRegServiceCallBack(name);
        }
    }
    // The handler set in ContinueFelkirnInit captures this manager, so it is taken out before the
    // manager is destroyed.
    SetPmuploadHandler(nullptr);
    FelkirnLog(LOG_LVL_INFO, "FELKIRN : all services stopped");
}

// The joinable tests keep a second call from assigning to a running std::thread, which would
// terminate the program.
void ProcessManager::StartThreads()
{
    if (!checkThread_.joinable()) {
        checkThread_ = std::thread([this] { CheckThread(); });
    }
    if (!waitThread_.joinable()) {
        waitThread_ = std::thread([this] { WaitThread(); });
    }
}

void ProcessManager::StopThreads()
{
    RemoveContinueMarker();
    // checkThread_ was already joined by StopServices after an orderly stop; the joinable test
    // skips it then, and skips threads that were never started.
    for (std::thread *t : {&waitThread_, &checkThread_, &receiveChildProcessMsgThread_}) {
        if (t->joinable()) {
            t->join();
        }
    }
}

// Ends by signal, by marker file, by stop request or after about 2000 x 5 ms = 10 s. Run goes on
// in each case, so the result says only whether a continue was seen. Outside quick-start mode it
// returns false without waiting.
bool ProcessManager::WaitForContinue()
{
    SystemEnv &env = SystemEnv::GetInstance();
    if (!env.QuickStart()) {
        FelkirnLog(LOG_LVL_INFO, "is not quickstart, so not wait for continue signal");
        return false;
    }
    bool continued = false;
    bool bySignal = false;
    for (int sleeps = 0; sleeps < 2000 && StopSignal() == 0; ++sleeps) {
        if (ContinueCaught()) {
            continued = bySignal = true;
            break;
        }
        SleepMs(5);
        // The file system is asked only on every 20th pass, about every 100 ms, while the signal
        // flag is tested every 5 ms.
        if ((sleeps + 1) % 20 == 0 && FileExists(kNotifyPmDone)) {
            continued = true;
            break;
        }
    }
    // Catches a signal that arrived during the last sleep, after the flag had been tested for the
    // last time.
    if (!continued && ContinueCaught()) {
        continued = bySignal = true;
    }
    if (continued) {
        // Only the signal handler records a time; when the marker file ended the wait, the logged
        // time is empty.
        std::string at = bySignal ? BootStraceAt(g_continueCount.load(), "PM") : std::string();
        FelkirnLog(LOG_LVL_INFO, "%s wait success for continue startup, catch continue signal time=%s",
                   BootStrace("PM").c_str(), at.c_str());
    } else {
        FelkirnLog(LOG_LVL_INFO, "%s wait for continue startup timeout!!", BootStrace("PM").c_str());
    }
    // The quick phase ends here whether the wait succeeded or not, and with it the kernel log
    // output that main switched on for it.
    env.SetQuickStart(false);
    SetKernelLogSwitch(false);
    return continued;
}

// The part of the initialization that quick start puts off. CPU sets and control groups are read
// before anything is placed in them.
void ProcessManager::ContinueFelkirnInit()
{
    SystemEnv &env = SystemEnv::GetInstance();
    env.BootTraceStage(kStageSecondInit);
    env.GetBoardInfo();
    CoreAffinityMgr::GetInstance().InitCpuSets();
    CgroupMgr::GetInstance().ReadCfg();
    PlaceFelkirnThreads();
    // The priority applications were started in InitPriorityApps, before the control group
    // configuration was read, so they are placed afterwards.
    PlacePriorityApps();
    if (felkirnCfg_.pmuploadEnable) {
        // Set before the server is created, so a first message already finds its handler.
        SetPmuploadHandler([this](const PmUpload::LoadAppInfo &info, int fd) { return PmuploadCallBack(info, fd); });
        if (!CreatePmuploadServer()) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN: pmuplaod RegXCallBack failed");
            return;
        }
    }
    SensorNodeEventReporter::GetInstance().Init();
    FelkirnLog(LOG_LVL_INFO, "%s, ContinueFelkirnInit success", BootStrace("PM").c_str());
}

void ProcessManager::ReceiveChildProcessMsgThread()
{
    SystemEnv::GetInstance().RunChildErrReceiver(isRunning_);
    FelkirnLog(LOG_LVL_WARN, "FELKIRN: ReceiveChildProcessMsgThread exit now.");
}

// ---- tables ----

ProcessManager::BaseRecord ProcessManager::FindBaseApp(const std::string &name)
{
    // The caller must hold baseMutex_. The result shares ownership with the table, so it stays
    // valid after the mutex is released; reading its changing fields still needs the mutex.
    for (const BaseRecord &r : executedBaseApp_) {
        if (r->appName_ == name) {
            return r;
        }
    }
    return nullptr;
}

void ProcessManager::UpdateBaseServerReadyInfo(const std::string &name)
{
    // FindBaseApp does not lock, so the mutex is taken here and held until the flag is written.
    std::lock_guard<std::mutex> lock(baseMutex_);
    BaseRecord r = FindBaseApp(name);
    if (r == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "PUpdateBaseServerReadyInfo failed, not find base app=%s", name.c_str());
        return;
    }
    r->isServerReady_ = true;
}

bool ProcessManager::GetBaseServerReadyInfo(const std::string &name)
{
    std::lock_guard<std::mutex> lock(baseMutex_);
    BaseRecord r = FindBaseApp(name);
    return r != nullptr && r->isServerReady_;
}

// After this call a StartApp request for one of the owner's applications takes the normal path
// instead of HandlePriorityApps. The two tables are locked one after the other:
// UpdateBaseServerReadyInfo has released baseMutex_ before generalMutex_ is taken, so the mutexes
// are not nested.
void ProcessManager::MarkOwnerReady(const std::string &name)
{
    UpdateBaseServerReadyInfo(name);
    std::lock_guard<std::mutex> lock(generalMutex_);
    for (auto &[n, rec] : allGeneralAppMap_) {
        if (rec->ownerName_ == name) {
            rec->isPriorityApp_ = false;
        }
    }
}

// Asks only about started applications and executed base services; a name known from a manifest
// alone is not in use. The first lock is released before the second is taken.
bool ProcessManager::IsNameUsed(const std::string &name)
{
    {
        std::lock_guard<std::mutex> lock(generalMutex_);
        if (generalAppMap_.count(name) != 0) {
            return true;
        }
    }
    std::lock_guard<std::mutex> lock(baseMutex_);
    return FindBaseApp(name) != nullptr;
}

std::string ProcessManager::GetStartupEntryPath(const std::string &owner)
{
    std::lock_guard<std::mutex> lock(baseMutex_);
    BaseRecord r = FindBaseApp(owner);
    if (r == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : GetStartupEntryPath not find procName=%s", owner.c_str());
        return std::string();
    }
    return r->startupEntryPath_;
}

std::vector<std::string> ProcessManager::BaseAppNames()
{
    // Returns a copy, so callers can go through the names without the mutex, as
    // InitBaseApplication does while it locks baseMutex_ for each name.
    std::lock_guard<std::mutex> lock(baseMutex_);
    return baseAppNames_;
}

// A manifest replaces an earlier one with the same name, so the last one read counts. Dynamic
// manifests go to their own map, where the key is a pattern that GetGeneralApp matches against
// names, not a full name.
void ProcessManager::StoreManifests(const std::vector<ApplicationManifest> &list)
{
    std::lock_guard<std::mutex> lock(manifestMutex_);
    for (const ApplicationManifest &m : list) {
        auto &map = m.GetIsDynamicPara() ? dynamicManifestMap_ : generalManifestMap_;
        map.insert_or_assign(m.GetAppName(), m);
    }
}

// Makes the record of a general application on its first use. The caller must hold generalMutex_;
// manifestMutex_ is taken inside it. An existing record stays as it is, with the owner of the
// first request; newer manifests reach it through ReLoadStartCfgInfo.
void ProcessManager::UpdateAllGeneralAppMap(const std::string &name, const std::string &owner)
{
    if (allGeneralAppMap_.count(name) != 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(manifestMutex_);
    auto it = generalManifestMap_.find(name);
    if (it == generalManifestMap_.end()) {
        return;
    }
    auto rec = std::make_shared<App::GeneralAppInfo>(name, it->second, owner);
    allGeneralAppMap_[rec->appName_] = rec;
}

// The caller must hold generalMutex_. The search goes from the lasting record to the started one
// and last to a dynamic pattern. Null means that no manifest covers the name.
ProcessManager::GeneralRecord ProcessManager::GetGeneralApp(const std::string &name, const std::string &owner)
{
    UpdateAllGeneralAppMap(name, owner);
    auto all = allGeneralAppMap_.find(name);
    if (all != allGeneralAppMap_.end()) {
        return all->second;
    }
    // Dynamic applications have no entry in allGeneralAppMap_; while one is started, this lookup
    // finds it and prevents a second record for the same process.
    auto started = generalAppMap_.find(name);
    if (started != generalAppMap_.end()) {
        return started->second;
    }
    {
        std::lock_guard<std::mutex> lock(manifestMutex_);
        // The first pattern that matches, in the map's order, is used. The new record is in no
        // table yet: StartApp or RestartApp puts it into generalAppMap_ once its process is
        // started, otherwise it ends with the caller's pointer.
        for (const auto &[pattern, m] : dynamicManifestMap_) {
            if (ParseAndDepend::IsDynamicParaMatch(pattern, name)) {
                return std::make_shared<App::GeneralAppInfo>(name, m, owner);
            }
        }
    }
    FelkirnLog(LOG_LVL_ERR, "FELKIRN : GetGeneralApp failed: app=%s", name.c_str());
    return nullptr;
}

// Requests and start-up share one parser, so the mutex covers the parse and the reading of
// LastError, which then belongs to this file. A result other than 0 means that the file was
// refused.
int ProcessManager::ParseManifestFile(const std::string &path, std::vector<ApplicationManifest> &list,
                                      const std::map<std::string, std::string> &match)
{
    std::lock_guard<std::mutex> lock(parserMutex_);
    int ret = parser_.ParseYaml(0, path, list, match);
    if (ret != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : manifest %s refused: %s", path.c_str(), parser_.LastError().c_str());
    }
    return ret;
}

// ---- owner requests ----

void ProcessManager::RequestMsgHandler(int fd, TrelmoRequest *req, const std::string &owner)
{
    if (fd < 1) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : RequestMsgHandler failed: invalid fd=%d", fd);
        return;
    }
    // A null request is not an error: it is how the end of an owner's connection shows up here.
    if (req == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : fd=%d, owner=%s exit", fd, owner.c_str());
        return;
    }
    // The length must match exactly, because the copy below reads sizeof(RequestMsg) bytes from
    // the buffer whatever the request claims.
    if (req->len != sizeof(Message::RequestMsg)) {
        FelkirnLog(LOG_LVL_ERR,
                   "FELKIRN : RequestMsgHandler size=%u bytes is not illegal ,struct of message size=%lu bytes",
                   req->len, static_cast<unsigned long>(sizeof(Message::RequestMsg)));
        return;
    }
    if (req->data == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : RequestMsgHandler failed: request is null point");
        return;
    }
    // The library's buffer carries no alignment promise: work on a copy.
    auto msg = std::make_unique<Message::RequestMsg>();
    std::memcpy(msg.get(), req->data, sizeof(Message::RequestMsg));
    Dispatch(*msg, owner, req, fd);
}

// Runs the whole request on the calling thread. Only the two configuration requests need req and
// fd, since they answer with a direct response to this request; the others report through the
// reporter. An unknown type is ignored without an answer.
void ProcessManager::Dispatch(const Message::RequestMsg &msg, const std::string &owner, TrelmoRequest *req, int fd)
{
    switch (msg.requestType) {
        case Message::START_APP: {
            std::vector<Message::StartAppInfo> apps;
            Serialization::FelkirnUnpackStartRequest(&msg, apps, owner);
            StartApp(apps, owner);
            break;
        }
        case Message::RESTART_APP: {
            std::vector<Message::RestartAppInfo> apps;
            Serialization::FelkirnUnpackRestartRequest(&msg, apps, owner);
            RestartApp(apps, owner);
            break;
        }
        case Message::TERM_APP: {
            std::vector<Message::TermAppInfo> apps;
            Serialization::FelkirnUnpackTermRequest(&msg, apps);
            TermApp(apps, owner);
            break;
        }
        case Message::BASESERVICE_STATE_REPORT: {
            Message::BaseServiceStateInfo info;
            Serialization::FelkirnUnpackedBaseServiceStateRequest(&msg, info);
            BaseServiceStateReport(owner, info.state);
            break;
        }
        case Message::APP_EXECUTION_REPORT: {
            Message::AppExecInfo info;
            Serialization::FelkirnUnpackedAppExecInfoRequest(&msg, info);
            AppExecutionReport(info);
            break;
        }
        case Message::LOAD_STARTUP_CFG:
        case Message::RELOAD_STARTUP_CFG: {
            Message::StartupCfgInfo info;
            Serialization::FelkirnUnpackMatchDataAndPathRequest(&msg, info);
            LoadOrReloadStartupCfg(msg.requestType == Message::RELOAD_STARTUP_CFG, owner, info, req, fd);
            break;
        }
        case Message::QUERY_APP_STATE:
            QueryAppState(msg, owner);
            break;
        default:
            break;
    }
}

// The request's dynamic start parameters into the record; a refused set
// becomes change TERMINATED_ABNORMAL_EXIT.
static bool ApplyDynamicPara(App::GeneralAppInfo &app, const Message::StartAppInfo &info, const std::string &owner,
                             const char *request, std::vector<AppChange> &changes)
{
    if (App::UpdateDynamicPara(app, info.dynamicPara, info.argv)) {
        return true;
    }
    // The refusal is only added to the list; the caller still holds the table's mutex and sends
    // the list after releasing it.
    changes.push_back(Change(owner, app, TERMINATED_ABNORMAL_EXIT));
    FelkirnLog(LOG_LVL_ERR, "FELKIRN : %s failed : appName=%s, dynamic para invalid", request, info.appName.c_str());
    return false;
}

// Decides for each application on its own and gathers the refusals and the already running ones in
// changes. A successful start adds nothing to that list. An unknown name ends the request, while
// other failures go on to the next application.
void ProcessManager::StartApp(const std::vector<Message::StartAppInfo> &apps, const std::string &owner)
{
    LogRequestReceived(NameList(apps), "START_APP", owner);
    if (apps.empty()) {
        return;
    }
    std::vector<AppChange> changes;
    for (const Message::StartAppInfo &info : apps) {
        // Locked for one application at a time, so other threads get at the table between two
        // starts of a long list.
        std::unique_lock<std::mutex> lock(generalMutex_);
        if (stopping_) {
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : StartApp: appName=%s not started, felkirn is stopping",
                       info.appName.c_str());
            break;
        }
        GeneralRecord app = GetGeneralApp(info.appName, owner);
        if (app == nullptr) {
            // The request ends here; what was decided for the applications
            // before it is still reported, the unknown name as a failure.
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : StartApp: appName=%s is null", info.appName.c_str());
            changes.push_back(NameOnlyChange(owner, info.appName, TERMINATED_ABNORMAL_EXIT));
            break;
        }
        if (!ApplyDynamicPara(*app, info, owner, "StartApp", changes)) {
            continue;
        }
        // felkirn started this application itself before its owner was up. The owner's first
        // request is answered with the present state instead of starting the program a second
        // time.
        if (app->isPriorityApp_) {
            HandlePriorityApps(*app);
            continue;
        }
        auto started = generalAppMap_.find(app->appName_);
        if (started != generalAppMap_.end()) {
            App::GeneralAppInfo &cur = *started->second;
            if (cur.processState_ == RUNNING) {
                changes.push_back(Change(owner, cur, RUNNING_NORMAL_START));
                FelkirnLog(LOG_LVL_WARN, "FELKIRN : StartApp : appName=%s, pid=%d is already running",
                           cur.appName_.c_str(), cur.pid_);
                continue;
            }
            // Left are states in transition: an application that is STARTING, TERMINATING or
            // RESTARTING is neither started again nor waited for, and the owner gets
            // INVALID_INTERMEDIATE_STATE.
            if (cur.processState_ != TERMINATED) {
                changes.push_back(Change(owner, cur, INVALID_INTERMEDIATE_STATE));
                FelkirnLog(LOG_LVL_ERR, "FELKIRN : StartApp : appName=%s, pid=%d, state=%s is in invalid state",
                           cur.appName_.c_str(), cur.pid_, GetProcessStateStr(cur.processState_).c_str());
                continue;
            }
            FelkirnLog(LOG_LVL_WARN,
                       "FELKIRN : appName=%s, pid=%d, state=%s is in terminated state, but not remove from "
                       "generalAppMap yet, so go on",
                       cur.appName_.c_str(), cur.pid_, GetProcessStateStr(cur.processState_).c_str());
        }
        // The mutex stays held from the start of the process until the record is in
        // generalAppMap_, so a child that ends at once is not looked up before it is listed.
        if (!StartProcess(*app)) {
            changes.push_back(Change(owner, *app, TERMINATED_ABNORMAL_EXIT));
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : StartApp : StartProcess failed : appName=%s, pid=%d, state=%s, %s",
                       app->appName_.c_str(), app->pid_, GetProcessStateStr(app->processState_).c_str(),
                       BootStrace("PM").c_str());
            SensorEvent(*app, kEventProcessFault, true);
            continue;
        }
        app->processState_ = STARTING;
        // emplace leaves an existing entry alone, which is the case for a TERMINATED application
        // that has not been removed yet.
        generalAppMap_.emplace(app->appName_, app);
    }
    // Sent after the loop, when generalMutex_ is free, so a slow pipe does not hold up the tables.
    if (!changes.empty()) {
        ReportGeneralAppChanges(changes);
    }
}

// Takes one of two ways. An application without a running process is started at once; a running
// one is only terminated here and keeps the state RESTARTING for its second half. Unlike in
// StartApp, an unknown name does not end the request.
void ProcessManager::RestartApp(const std::vector<Message::RestartAppInfo> &apps, const std::string &owner)
{
    LogRequestReceived(NameList(apps), "RESTART_APP", owner);
    if (apps.empty()) {
        return;
    }
    std::vector<AppChange> changes;
    for (const Message::RestartAppInfo &info : apps) {
        std::lock_guard<std::mutex> lock(generalMutex_);
        if (stopping_) {
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : RestartApp: appName=%s not restarted, felkirn is stopping",
                       info.appName.c_str());
            break;
        }
        GeneralRecord app = GetGeneralApp(info.appName, owner);
        if (app == nullptr) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : RestartApp failed: not find app=%s", info.appName.c_str());
            changes.push_back(NameOnlyChange(owner, info.appName, TERMINATED_ABNORMAL_EXIT));
            continue;
        }
        if (!ApplyDynamicPara(*app, info, owner, "RestartApp", changes)) {
            continue;
        }
        MarkTermBegin(*app);
        bool removed = generalAppMap_.count(app->appName_) == 0;
        bool terminated = app->processState_ == TERMINATED;
        // An application can have ended and still be listed, or be gone from generalAppMap_
        // altogether. Both mean there is no process to terminate, but only the removed one has to
        // be listed again.
        if (removed || terminated) {
            if (StartProcess(*app)) {
                app->processState_ = RESTARTING;
                // Tells the two meanings of RESTARTING apart: true when the new process is already
                // started, false further down when the old one still has to end.
                app->isRestartStarted_ = true;
                if (removed) {
                    generalAppMap_.emplace(app->appName_, app);
                }
                FelkirnLog(LOG_LVL_INFO, "FELKIRN : RestartApp=%s, pid=%d success, isRemoved=%d, isTermminated=%d",
                           app->appName_.c_str(), app->pid_, removed ? 1 : 0, terminated ? 1 : 0);
            } else {
                changes.push_back(Change(owner, *app, TERMINATED_ABNORMAL_EXIT));
                FelkirnLog(LOG_LVL_ERR, "FELKIRN : RestartApp failed: StartProcess failed appName=%s, pid=%d",
                           app->appName_.c_str(), app->pid_);
                SensorEvent(*app, kEventProcessFault, true);
            }
            continue;
        }
        // Only a RUNNING process can be terminated for a restart. STARTING, for example, is
        // refused with INVALID_INTERMEDIATE_STATE.
        if (app->processState_ != RUNNING) {
            changes.push_back(Change(owner, *app, INVALID_INTERMEDIATE_STATE));
            FelkirnLog(LOG_LVL_ERR,
                       "FELKIRN : RestartApp failed: StartProcess : appName=%s, pid=%d, state=%s is invalid "
                       "intermediate state",
                       app->appName_.c_str(), app->pid_, GetProcessStateStr(app->processState_).c_str());
            continue;
        }
        // The termination for a restart is a forced one; the application's own setting is kept in
        // savedForceTerm_ because forceTerm_ is overwritten next.
        app->savedForceTerm_ = app->forceTerm_;
        app->forceTerm_ = true;
        if (TermProcess(*app)) {
            app->processState_ = RESTARTING;
            app->isRestartStarted_ = false;
            FelkirnLog(LOG_LVL_INFO,
                       "FELKIRN : RestartApp set RESTARTING state finished(when app was running before):appName=%s, "
                       "pid=%d, state=%s",
                       app->appName_.c_str(), app->pid_, GetProcessStateStr(app->processState_).c_str());
        } else {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : RestartApp failed: TermProcess failed : appName=%s pid=%d, state=%s",
                       app->appName_.c_str(), app->pid_, GetProcessStateStr(app->processState_).c_str());
        }
    }
    if (!changes.empty()) {
        ReportGeneralAppChanges(changes);
    }
}

// An application that is not running is answered at once as TERMINATED_NORMAL_EXIT, since what the
// owner asked for already holds. For a running one only the termination is begun, and nothing is
// added to changes. An application between two states is refused.
void ProcessManager::TermApp(const std::vector<Message::TermAppInfo> &apps, const std::string &owner)
{
    LogRequestReceived(NameList(apps), "TERM_APP", owner);
    if (apps.empty()) {
        return;
    }
    std::vector<AppChange> changes;
    for (const Message::TermAppInfo &info : apps) {
        std::lock_guard<std::mutex> lock(generalMutex_);
        GeneralRecord app = GetGeneralApp(info.appName, owner);
        // INITSTATE is a record whose process was not started, for instance one that GetGeneralApp
        // has just made from a dynamic pattern. It has no pid to report, so only the name is sent.
        if (app == nullptr || app->processState_ == INITSTATE) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : termApp failed: not find app=%s", info.appName.c_str());
            changes.push_back(NameOnlyChange(owner, info.appName, TERMINATED_NORMAL_EXIT));
            continue;
        }
        auto started = generalAppMap_.find(app->appName_);
        // The lasting record outlives its entry in generalAppMap_, so an application can be known
        // here and still be gone from the started ones.
        if (started == generalAppMap_.end()) {
            FelkirnLog(LOG_LVL_INFO, "FELKIRN : TermGeneralApp:app=%s is already terminated and removed",
                       app->appName_.c_str());
            changes.push_back(Change(owner, *app, TERMINATED_NORMAL_EXIT));
            continue;
        }
        if (app->processState_ == TERMINATED) {
            FelkirnLog(LOG_LVL_INFO, "FELKIRN : TermGeneralApp:app=%s is already terminated but not removed",
                       app->appName_.c_str());
            changes.push_back(Change(owner, *app, TERMINATED_NORMAL_EXIT));
            continue;
        }
        if (app->processState_ == RUNNING) {
            MarkTermBegin(*app);
            if (TermProcess(*app)) {
                app->processState_ = TERMINATING;
            } else {
                FelkirnLog(LOG_LVL_ERR,
                           "FELKIRN : TermGeneralApp failed: TermProcess failed: appName=%s, pid=%d, state=%s)",
                           app->appName_.c_str(), app->pid_, GetProcessStateStr(app->processState_).c_str());
            }
            continue;
        }
        // Reached in STARTING, TERMINATING and RESTARTING; a second termination request during the
        // first one ends up here too.
        changes.push_back(Change(owner, *app, INVALID_INTERMEDIATE_STATE));
        FelkirnLog(LOG_LVL_ERR,
                   "FELKIRN : TermGeneralApp failed: appName=%s, pid=%d, state=%s is invalid intermediate state",
                   app->appName_.c_str(), app->pid_, GetProcessStateStr(app->processState_).c_str());
    }
    if (!changes.empty()) {
        ReportGeneralAppChanges(changes);
    }
}

// Called from StartApp with generalMutex_ held. Clearing isPriorityApp_ makes this a single
// answer: the next start request for the application takes the normal path. The report goes to the
// owner stored in the record.
void ProcessManager::HandlePriorityApps(App::GeneralAppInfo &app)
{
    FelkirnLog(LOG_LVL_INFO, "FELKIRN : HandlePriorityApps app=%s, pid=%d, state=%s to owner=%s",
               app.appName_.c_str(), app.pid_, GetProcessStateStr(app.processState_).c_str(),
               app.ownerName_.c_str());
    app.isPriorityApp_ = false;
    if (app.startupPriority_ != -1) {
        app.processState_ = CheckState(app);
    }
    // When the application is not running, the stored report type is sent. StartPriorityApps sets
    // it to TERMINATED_ABNORMAL_EXIT when a start fails, so the owner learns of a failure from
    // before it was up.
    uint32_t type = app.processState_ == RUNNING ? static_cast<uint32_t>(RUNNING_NORMAL_START) : app.reportStateType_;
    reporter_.ReportAppState({Message::AppStateInfo{app.appName_, static_cast<uint32_t>(app.pid_), app.gid_, type, 0}},
                             app.ownerName_);
}

// The owner reports about itself, so its name selects the record. INIT and RESTARTING matter only
// from pessolm, which then gets the present state of what felkirn manages; RUNNING and TERMINATING
// change the record and wake the start-up thread in WaitBaseAppReportedState.
void ProcessManager::BaseServiceStateReport(const std::string &owner, uint32_t state)
{
    FelkirnLog(LOG_LVL_INFO, "%s PM receive BASESERVICE_STATE_REPORT msg from %s report state=%s",
               BootStrace("PM").c_str(), owner.c_str(), GetBaseServiceStateTypeStr(state).c_str());
    switch (state) {
        case 0:  // INIT
            if (owner == kPessolm) {
                ReportFelkirnToPessolm();
                ReportPriorityAppsToPessolm();
                // Comes after the priority report because it clears isPriorityApp_ on pessolm's
                // applications.
                MarkOwnerReady(kPessolm);
            }
            break;
        case 1:  // RESTARTING
            if (owner == kPessolm) {
                ReportAllGeneralAppsToPessolm();
                ReportAllBaseAppsToPessolm();
            }
            break;
        case 2: {  // RUNNING
            // Must come before the lock below: it takes baseMutex_ itself, and std::mutex cannot
            // be locked twice by one thread.
            MarkOwnerReady(owner);
            std::lock_guard<std::mutex> lock(baseMutex_);
            BaseRecord r = FindBaseApp(owner);
            if (r == nullptr) {
                FelkirnLog(LOG_LVL_ERR, "FELKIRN : UpdateBaseAppState failed, not find app=%s from executedBaseApp",
                           owner.c_str());
                break;
            }
            SensorEvent(*r, kEventProcessFault, false);
            // The state is written under both mutexes. CheckDepends reads it under baseMutex_ and
            // WaitBaseAppReportedState under stateMutex_, so each is protected by the one it
            // holds. The order is baseMutex_, then stateMutex_.
            std::lock_guard<std::mutex> stateLock(stateMutex_);
            r->processState_ = RUNNING;
            // Every waiter tests its own record, so all are woken.
            stateCond_.notify_all();
            break;
        }
        case 3: {  // TERMINATING
            std::lock_guard<std::mutex> lock(baseMutex_);
            BaseRecord r = FindBaseApp(owner);
            if (r == nullptr) {
                FelkirnLog(LOG_LVL_ERR, "FELKIRN : UpdateBaseAppState failed, not find app=%s from executedBaseApp",
                           owner.c_str());
                break;
            }
            std::lock_guard<std::mutex> stateLock(stateMutex_);
            // A report that arrives after the service was found ended must not turn TERMINATED
            // back into TERMINATING.
            if (r->processState_ != TERMINATED) {
                r->processState_ = TERMINATING;
            }
            stateCond_.notify_all();
            break;
        }
        default:
            break;
    }
}

// Passes the start or end of an application that felkirn did not start itself on to pessolm. No
// record is looked up or changed; pid and group are taken from the message.
void ProcessManager::AppExecutionReport(const Message::AppExecInfo &info)
{
    FelkirnLog(LOG_LVL_INFO,
               "%s PM receive APP_EXECUTION_REPORT msg from orlimant report appName=%s, pid=%u, gid=%u, state=%s",
               BootStrace("PM").c_str(), info.appName.c_str(), info.pid, info.gid,
               GetAppExecStateStr(info.state).c_str());
    uint32_t type = RUNNING_NORMAL_START;
    // State 0 is RUNNING, any other value counts as ended. Only then are the cores kept for this
    // pid given back.
    if (info.state != 0) {
        type = TERMINATED_NORMAL_EXIT;
        CoreAffinityMgr::GetInstance().RecycleThreadCoreInfo(static_cast<int32_t>(info.pid), info.appName);
    }
    ReportToPessolm({Message::AppStateInfo{info.appName, info.pid, info.gid, type, 0}});
}

void ProcessManager::LoadOrReloadStartupCfg(bool reload, const std::string &owner,
                                            const Message::StartupCfgInfo &info, TrelmoRequest *req, int fd)
{
    const char *what = reload ? "RELOAD_STARTUP_CFG" : "LOAD_STARTUP_CFG";
    FelkirnLog(LOG_LVL_INFO, "%s PM receive %s msg load file=%s", BootStrace("PM").c_str(), what, info.path.c_str());
    // The file is the owner's own startup entry: a path in the request
    // could name any file.
    std::string path = GetStartupEntryPath(owner);
    uint32_t ret = reload ? ReLoadStartCfgInfo(info.matchData, path) : LoadStartCfgInfo(info.matchData, path);
    FelkirnLog(LOG_LVL_INFO, "%s %s finish ret=0x%X, fd=%d", BootStrace("PM").c_str(),
               reload ? "ReLoadStartCfgInfo" : "LoadStartCfgInfo", ret, fd);
    // The answer is the result as decimal text, without a terminating zero. resp only points into
    // this string, so it has to live until the send has returned.
    std::string text = std::to_string(ret);
    TrelmoResponse resp{req->id, reinterpret_cast<uint8_t *>(text.data()), static_cast<uint32_t>(text.size())};
    int sent = TrelmoSendResponse(fd, &resp);
    if (sent < 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : %s response failed, ret=%d, fd=%d", what, sent, fd);
    }
}

void ProcessManager::QueryAppState(const Message::RequestMsg &msg, const std::string &owner)
{
    std::vector<std::string> names;
    // A message that cannot be decoded is handled like a query without names and still gets an
    // answer.
    if (!Serialization::DecodeQueryAppState(msg, names)) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: DeserializeMessage QUERY_APP_STATE fail.");
        names.clear();
    }
    std::string list;
    for (const std::string &n : names) {
        list += n + ",";
    }
    FelkirnLog(LOG_LVL_DEBUG, "%s PM receive QUERY_APP_STATE msg from %s, appList=%s", BootStrace("PM").c_str(),
               owner.c_str(), list.c_str());
    std::map<std::string, uint32_t> statuses;
    {
        std::lock_guard<std::mutex> lock(generalMutex_);
        for (const std::string &n : names) {
            auto it = generalAppMap_.find(n);
            // A name that is not among the started applications is answered with 1, the others
            // with the result of CheckProcessStopped. The map is keyed by name, so a name asked
            // for twice is answered once.
            statuses[n] = it == generalAppMap_.end() ? 1u : static_cast<uint32_t>(CheckProcessStopped(*it->second));
        }
    }
    // A query is always answered, an empty map too: the owner waits for it.
    bool sent;
    if (statuses.empty()) {
        std::list<Message::RequestMsg> msgs(1);
        sent = Serialization::EncodeAppDetailStatus(statuses, msgs.front());
        // The empty answer is encoded here by hand. Without a registered descriptor nothing is
        // sent and the query counts as failed.
        int ownerFd = reporter_.GetOwnerFd(owner);
        sent = sent && ownerFd > 0 && reporter_.SendRequestMsg(ownerFd, msgs);
    } else {
        sent = reporter_.ReportAppDetailStatus(statuses, owner);
    }
    if (!sent) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : QUERY_APP_STATE answer to %s failed", owner.c_str());
    }
    FelkirnLog(LOG_LVL_DEBUG, "%s PM finish QUERY_APP_STATE request from %s", BootStrace("PM").c_str(), owner.c_str());
}

// ---- startup configurations and priority applications ----

void ProcessManager::InitPriorityApps(const std::string &path)
{
    // Loading and starting are two steps, so the order of start covers the applications of all
    // owners together and not one owner's file after the other. If the base manifest is refused,
    // no priority application is started, and Run carries on with the base services.
    std::vector<PriorityEntry> queue;
    if (LoadPriorityCfg(path, queue) != 0) {
        FelkirnLog(LOG_LVL_ERR, "process-manager InitPriorityApps failed LoadStartCfgInfo failed");
        return;
    }
    FelkirnLog(LOG_LVL_INFO, "%s InitPriorityApps load priority apps cfg finish", BootStrace("PM").c_str());
    StartPriorityApps(queue);
    FelkirnLog(LOG_LVL_INFO, "%s InitPriorityApps start priority apps finish", BootStrace("PM").c_str());
    SystemEnv::GetInstance().BootTraceStage(kStagePriorityStarted);
}

// Reads two levels: the base manifest names the owners, and each owner's startup entry file lists
// its applications. Those with a priority go into queue, which is kept as a heap, and their
// manifests are stored for the start.
uint32_t ProcessManager::LoadPriorityCfg(const std::string &path, std::vector<PriorityEntry> &queue)
{
    std::vector<ApplicationManifest> owners;
    if (ParseManifestFile(path, owners, {}) != 0) {
        FelkirnLog(LOG_LVL_ERR, "process-manager LoadStartCfgInfo=%s failed", path.c_str());
        return kLoadPriorityCfgErr;
    }
    std::vector<ApplicationManifest> priority;
    for (const ApplicationManifest &owner : owners) {
        std::string entryPath = owner.GetStartupEntryPath();
        if (entryPath.empty()) {
            continue;
        }
        FelkirnLog(LOG_LVL_INFO, "process-manager Load startupEntryPath=%s cfg", entryPath.c_str());
        // The result of this parse is not used: one owner's refused file is logged and does not
        // keep the applications of the other owners from being loaded.
        std::vector<ApplicationManifest> entries;
        (void)ParseManifestFile(entryPath, entries, {});
        for (const ApplicationManifest &m : entries) {
            // -1 means that the application has no startup priority; it is left for its owner to
            // load and start later.
            if (m.GetStartupPriority() == -1) {
                continue;
            }
            FelkirnLog(LOG_LVL_INFO, "process-manager load startup priority app name=%s, startup priority=%d, owner=%s",
                       m.GetAppName().c_str(), m.GetStartupPriority(), owner.GetAppName().c_str());
            queue.push_back(PriorityEntry{m.GetStartupPriority(), m.GetAppName(), owner.GetAppName()});
            // std::greater turns the usual max-heap into one whose front is the smallest entry.
            // StartPriorityApps must pop with the same comparison, or the order is lost.
            std::push_heap(queue.begin(), queue.end(), std::greater<PriorityEntry>());
            priority.push_back(m);
        }
    }
    // Has to be done before StartPriorityApps, where GetGeneralApp makes the records from the
    // stored manifests.
    StoreManifests(priority);
    return 0;
}

void ProcessManager::StartPriorityApps(std::vector<PriorityEntry> &queue)
{
    while (!queue.empty()) {
        // pop_heap only moves the smallest entry to the back; it is then copied and removed from
        // there. Entries 3, 1, 2 would leave the queue as 1, 2, 3 if compared by priority alone.
        std::pop_heap(queue.begin(), queue.end(), std::greater<PriorityEntry>());
        PriorityEntry e = queue.back();
        queue.pop_back();
        std::lock_guard<std::mutex> lock(generalMutex_);
        GeneralRecord app = GetGeneralApp(e.name, e.owner);
        if (app == nullptr) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN :StartPriorityApps : appName=%s is nullptr", e.name.c_str());
            continue;
        }
        // Marks the record so that the owner's later START_APP is answered by HandlePriorityApps.
        app->isPriorityApp_ = true;
        if (!StartProcess(*app)) {
            // A failed application is not put into generalAppMap_, but its record stays in the
            // lasting table if its manifest is not a dynamic one. State and report type are set
            // there for the answer to the owner.
            app->processState_ = TERMINATED;
            app->reportStateType_ = TERMINATED_ABNORMAL_EXIT;
            FelkirnLog(LOG_LVL_INFO, "%s Start priority generalApp failed appName=%s, child_pid=%d",
                       BootStrace("PM").c_str(), app->appName_.c_str(), app->pid_);
            continue;
        }
        app->processState_ = STARTING;
        FelkirnLog(LOG_LVL_INFO, "%s Start priority generalApp success appName=%s, child_pid=%d",
                   BootStrace("PM").c_str(), app->appName_.c_str(), app->pid_);
        generalAppMap_.emplace(app->appName_, app);
    }
}

uint32_t ProcessManager::LoadStartCfgInfo(const std::map<std::string, std::string> &match, const std::string &path)
{
    std::vector<ApplicationManifest> list;
    if (ParseManifestFile(path, list, match) != 0) {
        FelkirnLog(LOG_LVL_ERR, "LoadStartCfgInfo failed, path=%s", path.c_str());
    }
    // Manifests already stored under other names stay; only names found in this file are replaced
    // or added.
    StoreManifests(list);
    return 0;
}

// Loads the file like a first load and then hands the new manifests to the records that exist. No
// process is started or stopped here.
uint32_t ProcessManager::ReLoadStartCfgInfo(const std::map<std::string, std::string> &match, const std::string &path)
{
    uint32_t ret = LoadStartCfgInfo(match, path);
    if (ret != 0) {
        FelkirnLog(LOG_LVL_ERR, "ReLoadStartCfgInfo failed, path=%s", path.c_str());
    }
    std::unordered_map<std::string, ApplicationManifest> copy;
    {
        // The map is copied so that manifestMutex_ is free again before generalMutex_ is taken.
        // UpdateAllGeneralAppMap nests them the other way round, general first, and holding both
        // here could deadlock with it.
        std::lock_guard<std::mutex> lock(manifestMutex_);
        copy = generalManifestMap_;
    }
    std::lock_guard<std::mutex> lock(generalMutex_);
    for (auto &[name, rec] : allGeneralAppMap_) {
        auto it = copy.find(name);
        if (it != copy.end()) {
            rec->Update(it->second);
        }
    }
    return ret;
}

// ---- base services ----

bool ProcessManager::ParseYamlFile(const std::string &path, std::vector<ApplicationManifest> &list)
{
    // Collects the names that take part in start-up in baseAppNames_. The manifests themselves all
    // stay in list, also those whose optional configuration is not enabled.
    if (ParseManifestFile(path, list, {}) != 0) {
        return false;
    }
    SystemEnv &env = SystemEnv::GetInstance();
    for (const ApplicationManifest &m : list) {
        // A single manifest without a name refuses the whole file, and InitBaseApplication then
        // starts no base service.
        if (m.GetAppName().empty()) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : ParseYamlFile : appName is NULL");
            return false;
        }
        if (!env.IsOptionalCfgEnabled(m.GetStartupEntryPath())) {
            continue;
        }
        std::lock_guard<std::mutex> lock(baseMutex_);
        baseAppNames_.push_back(m.GetAppName());
    }
    env.ReportUnconfiguredOptional();
    return true;
}

// Starts the base services in rounds: each round takes the services without open dependencies,
// starts them one by one and removes them from the graph, which frees the next round. With B
// depending on A, the first round is {A} and the second {B}.
void ProcessManager::InitBaseApplication(const std::string &path)
{
    FelkirnLog(LOG_LVL_INFO, "%s InitBaseApplication begin, yaml path=%s", BootStrace("PM").c_str(), path.c_str());
    if (!ParseYamlFile(path, baseManifests_)) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : ParseYamlFile failed, Felkirn return");
        return;
    }
    DependGraph graph;
    {
        // The graph is built from what the parser holds, so the same mutex is needed as for
        // parsing; a request could be parsing a file at this moment.
        std::lock_guard<std::mutex> parserLock(parserMutex_);
        graph = parser_.GetStartGraph(BaseAppNames());
    }
    bool allStarted = true;
    while (!graph.IsEmpty()) {
        if (StopSignal() != 0) {
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : InitBaseApplication: stop requested, the remaining services are not "
                                     "started");
            allStarted = false;
            break;
        }
        std::set<std::string> ready = graph.GetNoDependVertices();
        // The graph is not empty, yet each service left in it waits for another one. Going on
        // would loop forever.
        if (ready.empty()) {
            // A dependency cycle: nothing can be ordered any more.
            std::string left;
            for (const std::string &n : BaseAppNames()) {
                std::lock_guard<std::mutex> lock(baseMutex_);
                if (FindBaseApp(n) == nullptr) {
                    left += n + ",";
                }
            }
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : InitBaseApplication: dependency cycle, not started=%s", left.c_str());
            allStarted = false;
            break;
        }
        // Non-reporting services first, then reporting ones; each group in
        // decreasing name order.
        std::vector<std::string> batch(ready.rbegin(), ready.rend());
        // The sort is stable, so the decreasing name order survives inside each group. With a, b
        // and c ready and only b reporting, the batch is first c, b, a and then c, a, b.
        std::stable_sort(batch.begin(), batch.end(), [this](const std::string &a, const std::string &b) {
            return App::StartOrderBefore(baseManifests_, a, b);
        });
        for (const std::string &name : batch) {
            if (StopSignal() != 0) {
                break;
            }
            auto m = App::FindManifest(baseManifests_, name);
            if (m == baseManifests_.end()) {
                FelkirnLog(LOG_LVL_ERR, "FELKIRN : can't find %s", name.c_str());
                return;
            }
            App::BaseAppInfo record(*m);
            // A failed start does not end the round. Services that do not depend on this one are
            // still started, but the final stage is not marked.
            if (!InitOneBaseApplication(record)) {
                FelkirnLog(LOG_LVL_ERR, "process-manager cur time:%s, start baseApp=%s failed",
                           BootStrace("PM").c_str(), name.c_str());
                allStarted = false;
            }
        }
        // The whole round is removed, started or not. Dependents of a failed service thus still
        // get their turn and are refused in CheckDepends, which logs the reason, instead of
        // looking like a dependency cycle.
        for (const std::string &name : ready) {
            graph.Pop(name);
        }
    }
    // The manifests are needed up to here, by the sort and by FindManifest in each round; the
    // records carry their own data from now on.
    baseManifests_.clear();
    FelkirnLog(LOG_LVL_INFO, "%s InitBaseApplication end", BootStrace("PM").c_str());
    SleepMs(30);
    FelkirnLog(LOG_LVL_DEBUG, "FELKIRN : EnableWatchDog flag=%d", allStarted ? 1 : 0);
    // Marked only if no service failed, timed out or was left out.
    if (allStarted) {
        SystemEnv::GetInstance().BootTraceStage(kStageAllStarted);
    }
}

bool ProcessManager::WaitNonReportingDepends(const std::set<std::string> &deps)
{
    // A non-reporting dependency becomes RUNNING at the next check cycle;
    // wait for that (bounded) so dependents do not start by timing.
    for (int i = 0; i < 100; ++i) {
        // Up to 100 passes with 10 ms between them, so about 1 s. The mutex is taken anew in each
        // pass; held during the sleep, it would block the state change being waited for.
        bool pending = false;
        {
            std::lock_guard<std::mutex> lock(baseMutex_);
            for (const std::string &d : deps) {
                BaseRecord r = FindBaseApp(d);
                // Reporting dependencies need no wait here, because InitOneBaseApplication has
                // already waited for their report. A dependency without a record is not pending
                // either; CheckDepends deals with it.
                if (r != nullptr && !r->isReporting_ && r->processState_ == STARTING) {
                    pending = true;
                }
            }
        }
        if (!pending) {
            return true;
        }
        SleepMs(10);
    }
    return false;
}

// The first dependency that is missing or not running decides, and the service is not started.
// Having been started once is not enough: a dependency that has ended or is terminating by now
// counts as not running.
bool ProcessManager::CheckDepends(const std::set<std::string> &deps, const std::string &name)
{
    if (deps.empty()) {
        return true;
    }
    // The result is left unused on purpose of the tests below, which look at each record again and
    // also name the dependency that failed.
    WaitNonReportingDepends(deps);
    std::lock_guard<std::mutex> lock(baseMutex_);
    for (const std::string &d : deps) {
        FelkirnLog(LOG_LVL_INFO, "FELKIRN : %s depends on %s [%s => %s]", name.c_str(), d.c_str(), name.c_str(),
                   d.c_str());
        if (executedBaseApp_.empty()) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : %s 's dependcy %s hasn't been started", name.c_str(), d.c_str());
            return false;
        }
        BaseRecord r = FindBaseApp(d);
        if (r == nullptr) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : %s 's dependcy %s not find,", name.c_str(), d.c_str());
            return false;
        }
        if (!r->IsRunning()) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : %s's dependcy %s hasn't been started", name.c_str(), d.c_str());
            return false;
        }
        FelkirnLog(LOG_LVL_INFO, "FELKIRN : %s's dependcy %s has been started", name.c_str(), d.c_str());
    }
    return true;
}

// Returns true once the service is started and, if it reports, has answered. For a non-reporting
// service the start of the process is enough; dependents wait for its RUNNING state in
// CheckDepends.
bool ProcessManager::InitOneBaseApplication(App::BaseAppInfo &record)
{
    if (record.IsRunning()) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN=%s is already running", record.appName_.c_str());
        return true;
    }
    if (!CheckDepends(record.dependList_, record.appName_)) {
        return false;
    }
    BaseRecord app;
    {
        // The start and the append are one step for the reaper: a child
        // that ends at once is found in the table.
        std::lock_guard<std::mutex> lock(baseMutex_);
        if (!StartProcess(record) || record.processState_ != STARTING) {
            FelkirnLog(LOG_LVL_ERR, "Start %s failed, state:%s", record.appName_.c_str(),
                       GetProcessStateStr(record.processState_).c_str());
            SensorEvent(record, kEventProcessFault, true);
            return false;
        }
        executedBaseApp_.push_back(std::make_shared<App::BaseAppInfo>(record));
        // The table holds a copy of record, and later state changes reach only that copy. From
        // here on app must be used.
        app = FindBaseApp(record.appName_);
        if (app == nullptr) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : InitOneBaseApplication, not find ownerName=%s",
                       record.appName_.c_str());
            return false;
        }
    }
    // Done after baseMutex_ is released, so a slow pipe does not block the threads that need the
    // table.
    ReportBaseAppToPessolm(*app, RUNNING_NORMAL_START, 0);
    if (app->isReporting_) {
        // The service's state report arrives over this pipe, so it must be registered before the
        // wait below. The heartbeat check is added only once the pipe stands.
        if (!RegisterOwnerPipe(app->appName_, app->gid_, app->pid_, true)) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : procname=%s RegisterService failed", app->appName_.c_str());
            return false;
        }
        FelkirnLog(LOG_LVL_INFO, "Register heart beat checker for %s.", app->appName_.c_str());
        RegisterHeartBeat(*app);
        if (!WaitBaseAppReportedState(app)) {
            return false;
        }
    }
    return true;
}

bool ProcessManager::RegisterOwnerPipe(const std::string &name, uint32_t gid, int32_t pid, bool waitListening)
{
    // A freshly started reporting service needs a moment before it
    // listens: keep trying while it lives, up to a bound.
    int attempts = waitListening ? 250 : 1;
    // 250 attempts with 20 ms between them make about 5 s, plus the time of the attempts. Without
    // waitListening there is one attempt and no sleep. The loop also ends when the manager shuts
    // down or a stop is requested.
    for (int attempt = 0; attempt < attempts && isRunning_ && StopSignal() == 0; ++attempt) {
        if (attempt > 0) {
            SleepMs(20);
        }
        // The callback keeps a pointer to this manager and receives both the requests and the null
        // request at the end of the connection.
        if (reporter_.RegServiceCallBack(
                name, gid, [this](int fd, TrelmoRequest *req, const std::string &owner) {
                    RequestMsgHandler(fd, req, owner);
                },
                pid)) {
            return true;
        }
        if (ProcessStartTime(pid) == 0) {
            return false;  // ended (or a zombie): it will never listen
        }
    }
    return false;
}

// Only a timeout gives false. A service that reports TERMINATING or has ended gives true, as does
// a stop request; services that depend on it are then refused by CheckDepends because it is not
// running.
bool ProcessManager::WaitBaseAppReportedState(const BaseRecord &record)
{
    auto ended = [&] {
        return record->processState_ == RUNNING || record->processState_ == TERMINATING ||
               record->processState_ == TERMINATED;
    };
    uint32_t limitMs = felkirnCfg_.supervision.reportWaitMs;
    // A steady clock is used, so setting the system time during start-up neither shortens nor
    // extends the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::unique_lock<std::mutex> lock(stateMutex_);
    bool logged = false;
    bool timedOut = false;
    // The condition is tested under stateMutex_ before the first wait, so a report that came in
    // before this call is not missed.
    while (isRunning_ && StopSignal() == 0 && !ended()) {
        if (!logged) {
            FelkirnLog(LOG_LVL_INFO, "FELKIRN: waiting for baseApp=%s reported state, RUNNING OR TERMINATING.",
                       record->appName_.c_str());
            logged = true;
        }
        auto now = std::chrono::steady_clock::now();
        // With a limit of 250 ms and no wake-up the waits end at about 100, 200 and 250 ms; the
        // next pass then finds the deadline reached. A report that arrives just before it still
        // counts, because ended() is tested first.
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        // Woken by the report or a supervision change; the slice lets a
        // stop request end the wait.
        stateCond_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    // Copied before the unlock, so that the branches below all judge the same state while other
    // threads may already change the record.
    uint32_t state = record->processState_;
    lock.unlock();
    std::string trace = BootStrace("PM");
    if (timedOut) {
        // The service stays supervised; it only does not count as started,
        // so services that depend on it are not started.
        FelkirnLog(LOG_LVL_WARN, "%s InitBaseApp:%s did not report its state within %u ms, its start counts as failed",
                   trace.c_str(), record->appName_.c_str(), limitMs);
        return false;
    }
    if (state == RUNNING) {
        if (record->appName_ == kPessolm) {
            SystemEnv::GetInstance().BootTraceStage(kStagePessolmRunning);
        } else if (record->appName_ == kOrlimant) {
            SystemEnv::GetInstance().BootTraceStage(kStageOrlimantRunning);
        }
        FelkirnLog(LOG_LVL_INFO, "%s InitBaseApp:%s success, report RUNNING!", trace.c_str(),
                   record->appName_.c_str());
    } else if (state == TERMINATING) {
        FelkirnLog(LOG_LVL_WARN, "%s InitBaseApp:%s report TERMINATING!", trace.c_str(), record->appName_.c_str());
    } else if (state == TERMINATED) {
        FelkirnLog(LOG_LVL_WARN, "%s InitBaseApp:%s has been %u!", trace.c_str(), record->appName_.c_str(),
                   static_cast<unsigned>(TERMINATED));
    }
    return true;
}

} // namespace Felkirn
