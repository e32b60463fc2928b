// The process manager object of the felkirn daemon: its application tables,
// the start-up order, supervision, owner requests and reports.
#ifndef FELKIRN_PROCESS_MANAGER_H
#define FELKIRN_PROCESS_MANAGER_H

#include "app_info.h"
#include "felkirn_cfg.h"
#include "felkirn_master.h"
#include "felkirn_message.h"
#include "goldrin/manifest.h"
#include "pmupload.h"
#include "trelmo/trelmo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Felkirn {

constexpr const char *kProcName = "FELKIRN";
constexpr const char *kPessolm = "pessolm";
constexpr const char *kOrlimant = "orlimant";
constexpr const char *kNotifyPmDone = "/sys/fs/cgroup/notify_pm_done";
constexpr const char *kDefaultResGroup = "OTHER";
constexpr const char *kDefaultCpuset = "CtrlCPU";
constexpr uint32_t kLoadPriorityCfgErr = 0xF10405;
constexpr uint32_t kEventProcessFault = 208;
constexpr uint32_t kEventHeartBeat = 39;

// The continue signal: the handler stores the moment and sets the flag.
void InstallContinueHandler();
bool ContinueCaught();
// Forgets an earlier signal (tests run several managers in one process).
void ResetContinueState();

// The stop signals (SIGTERM, SIGINT, SIGHUP): the handler only records the
// signal; the main thread runs the orderly stop (ProcessManager::Run).
void InstallStopHandler();
// The end of a child wakes the reaping thread at once (SIGCHLD through a
// pipe). Called before any thread starts: it blocks SIGCHLD in the calling
// thread, so every thread made after it blocks it too and only the reaping
// thread, which unblocks it, is ever interrupted by it.
void InstallChildEndWake();
// The stop signal caught, 0 while none was.
int StopSignal();
// What the handler does, for callers that stop the manager without a signal.
void RequestStop(int sig);

// One outcome of a request or a supervision pass for one application.
struct AppChange {
    std::string owner;
    Message::AppStateInfo state;
};

class ProcessManager {
public:
    explicit ProcessManager(const std::string &baseServiceCfgPath);
    ~ProcessManager();
    ProcessManager(const ProcessManager &) = delete;
    ProcessManager &operator=(const ProcessManager &) = delete;

    bool Init();
    void Run();

    // Callbacks of the outside libraries.
    void RequestMsgHandler(int fd, TrelmoRequest *req, const std::string &owner);
    bool PmuploadCallBack(const PmUpload::LoadAppInfo &info, int fd);
    bool HeartBeatNotify(const char *name, size_t nameLen, int32_t pid, uint32_t status);

    // Start-up steps, callable on their own.
    void InitPriorityApps(const std::string &path);
    bool WaitForContinue();
    void ContinueFelkirnInit();
    void InitBaseApplication(const std::string &path);
    void StartThreads();
    void StopThreads();
    void RemoveContinueMarker();
    // Blocks until a stop was requested.
    void WaitForStop();
    // Ends supervision, then every child in reverse start order: SIGTERM to
    // its group, SIGKILL after its term time-out; owner pipes are closed.
    void StopServices();

    // One supervision cycle and the pmupload pass.
    void CheckCycle();
    void CheckPmuploadApps();

    // Stored manifests (requests and tests).
    void StoreManifests(const std::vector<ApplicationManifest> &list);
    bool IsNameUsed(const std::string &name);
    const std::string &BaseServiceCfgPath() const { return baseServiceCfgPath_; }

private:
    using BaseRecord = std::shared_ptr<App::BaseAppInfo>;
    using GeneralRecord = std::shared_ptr<App::GeneralAppInfo>;

    struct PmuploadEntry {
        std::string name;
        int fd = -1;
        uint32_t gid = 0;
    };

    // Tables.
    BaseRecord FindBaseApp(const std::string &name);  // baseMutex_ held
    void UpdateBaseServerReadyInfo(const std::string &name);
    bool GetBaseServerReadyInfo(const std::string &name);
    void MarkOwnerReady(const std::string &name);
    std::string GetStartupEntryPath(const std::string &owner);
    void UpdateAllGeneralAppMap(const std::string &name, const std::string &owner);  // generalMutex_ held
    GeneralRecord GetGeneralApp(const std::string &name, const std::string &owner);  // generalMutex_ held
    bool StoreExit(pid_t pid, int status);
    std::vector<std::string> BaseAppNames();

    // Requests.
    void Dispatch(const Message::RequestMsg &msg, const std::string &owner, TrelmoRequest *req, int fd);
    void StartApp(const std::vector<Message::StartAppInfo> &apps, const std::string &owner);
    void RestartApp(const std::vector<Message::RestartAppInfo> &apps, const std::string &owner);
    void TermApp(const std::vector<Message::TermAppInfo> &apps, const std::string &owner);
    void HandlePriorityApps(App::GeneralAppInfo &app);
    void BaseServiceStateReport(const std::string &owner, uint32_t state);
    void AppExecutionReport(const Message::AppExecInfo &info);
    void LoadOrReloadStartupCfg(bool reload, const std::string &owner, const Message::StartupCfgInfo &info,
                                TrelmoRequest *req, int fd);
    void QueryAppState(const Message::RequestMsg &msg, const std::string &owner);

    // Startup configurations and priority applications.
    struct PriorityEntry {
        int32_t priority;
        std::string name;
        std::string owner;
        bool operator>(const PriorityEntry &o) const
        {
            return priority != o.priority ? priority > o.priority : name > o.name;
        }
    };
    uint32_t LoadPriorityCfg(const std::string &path, std::vector<PriorityEntry> &queue);
    void StartPriorityApps(std::vector<PriorityEntry> &queue);
    uint32_t LoadStartCfgInfo(const std::map<std::string, std::string> &match, const std::string &path);
    uint32_t ReLoadStartCfgInfo(const std::map<std::string, std::string> &match, const std::string &path);
    int ParseManifestFile(const std::string &path, std::vector<ApplicationManifest> &list,
                          const std::map<std::string, std::string> &match);

    // Base services.
    bool ParseYamlFile(const std::string &path, std::vector<ApplicationManifest> &list);
    bool InitOneBaseApplication(App::BaseAppInfo &record);
    bool CheckDepends(const std::set<std::string> &deps, const std::string &name);
    // False when the service did not report within the report-wait setting.
    bool WaitBaseAppReportedState(const BaseRecord &record);
    bool WaitExit(const std::shared_ptr<App::AppInfo> &app, bool base, uint64_t untilNs);
    bool WaitNonReportingDepends(const std::set<std::string> &deps);
    bool RegisterOwnerPipe(const std::string &name, uint32_t gid, int32_t pid, bool waitListening);

    // Supervision.
    void CheckThread();
    // Waits until tick or until an exit was reaped; true when tick came.
    bool WaitForCycle(std::chrono::steady_clock::time_point tick);
    void WakeCheckThread();
    void WaitThread();
    void ReceiveChildProcessMsgThread();
    void CheckBaseApps();
    void CheckGeneralApps();
    void RemoveTerminatedApps();
    bool RestartBaseApp(const BaseRecord &app);  // baseMutex_ held
    void RegisterHeartBeat(const App::BaseAppInfo &app);

    // Placement.
    void PlaceFelkirnThreads();
    void PlacePriorityApps();
    void BindPriorityThread(const App::GeneralAppInfo &app, uint32_t tid);

    // Reports.
    void ReportFelkirnToPessolm();
    void ReportBaseAppToPessolm(const App::BaseAppInfo &app, uint32_t type, uint32_t extra);
    void ReportAllBaseAppsToPessolm();
    void ReportAllGeneralAppsToPessolm();
    void ReportPriorityAppsToPessolm();
    void ReportGeneralAppChanges(const std::vector<AppChange> &changes);
    bool ReportToPessolm(const std::vector<Message::AppStateInfo> &states);
    static void SensorEvent(const App::AppInfo &app, uint32_t value, bool raised);
    static bool IsEioTermination(const App::AppInfo &app);

    std::mutex stateMutex_;
    std::condition_variable stateCond_;
    std::string baseServiceCfgPath_;
    FelkirnMaster reporter_;
    std::unordered_map<std::string, GeneralRecord> allGeneralAppMap_;
    std::thread checkThread_;
    std::thread receiveChildProcessMsgThread_;
    std::thread waitThread_;
    std::vector<std::string> baseAppNames_;  // baseMutex_
    std::unordered_map<std::string, ApplicationManifest> generalManifestMap_;
    std::unordered_map<std::string, ApplicationManifest> dynamicManifestMap_;
    std::mutex manifestMutex_;
    FelkirnCfg felkirnCfg_;
    std::atomic<bool> isRunning_{true};
    // Cleared to end the check cycle before the orderly stop.
    std::atomic<bool> supervising_{true};
    // Set (under generalMutex_) when the orderly stop begins: no request
    // starts anything any more.
    std::atomic<bool> stopping_{false};
    // The reaper wakes the check cycle when it stored an exit.
    std::mutex cycleMu_;
    std::condition_variable cycleCv_;
    bool exitPending_ = false;  // cycleMu_

    std::mutex baseMutex_;
    // Shared records: a start waiting for a state report keeps its record
    // while supervision removes it from the table.
    std::vector<BaseRecord> executedBaseApp_;
    std::mutex generalMutex_;
    std::unordered_map<std::string, GeneralRecord> generalAppMap_;
    std::mutex pmuploadMutex_;
    std::map<int32_t, PmuploadEntry> pmuploadApps_;
    std::vector<ApplicationManifest> baseManifests_;  // main thread only
    std::mutex parserMutex_;
    ParseAndDepend parser_;
    uint32_t pmuploadCounter_ = 1;
    uint32_t bindingCounter_ = 1;
};

} // namespace Felkirn

#endif
