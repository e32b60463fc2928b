// The application record: what the start of one program needs, built from
// its manifest, and the run-time state of its process.
#ifndef FELKIRN_APP_INFO_H
#define FELKIRN_APP_INFO_H

#include "felkirn_pipe.h"
#include "goldrin/manifest.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Felkirn {

enum ProcessState : uint32_t {
    INITSTATE = 0,
    STARTING = 1,
    RUNNING = 2,
    TERMINATING = 3,
    TERMINATED = 4,
    RESTARTING = 5,
};

// The core list whose first element is this is a marker: no binding, but
// SCHED_FIFO at priority 99.
constexpr uint32_t kRtCoreMarker = 255;

namespace App {

class AppInfo {
public:
    virtual ~AppInfo() = default;

    bool IsRunning() const { return pid_ != 0 && processState_ == RUNNING; }

    std::string appName_;
    int32_t pid_ = 0;
    uint32_t uid_ = 0;
    uint32_t gid_ = 0;
    std::vector<uint32_t> coreAffinity_;
    std::string resGroupName_;
    uint32_t processState_ = INITSTATE;
    uint32_t reportStateType_ = INVALID_INTERMEDIATE_STATE;
    std::string execPath_;
    std::vector<std::string> arguments_;
    std::map<std::string, std::string> envs_;
    uint32_t termTimeOut_ = 0;
    bool isStartFailedByEio_ = false;
    std::string homeEnv_;
    std::string securityCon_;
    std::string cpuset_;
    bool isReporting_ = false;
    std::string restart_;
    std::string ownerName_;
    uint32_t nodeType_ = 0;
    int32_t startupPriority_ = -1;
    bool isPriorityApp_ = false;
    bool isDelayCoreAffinity_ = false;
    bool hasExitStatus_ = false;
    int32_t exitStatus_ = 0;
    uint64_t startTime_ = 0;
    int32_t vfId_ = -1;
    bool isDynamicPara_ = false;
    std::string blkioGroupName_;
    std::map<std::string, std::string> cgroupPath_;
    uint32_t numaType_ = 0;
    std::pair<bool, std::string> dynamicExecPath_{false, ""};
    std::pair<bool, std::vector<std::string>> dynamicArgs_{false, {}};
    std::pair<bool, std::map<std::string, std::string>> dynamicEnvs_{false, {}};
    std::pair<bool, std::string> dynamicVfId_{false, ""};
    uint32_t schedPolicy_ = 5;
    bool isRtSet_ = false;
    int32_t rtPrio_ = -1;
    bool isKillSent_ = false;
    std::vector<SharepoolGroupsInfo> sharepoolGroups_;
    bool heartBeatSwitch_ = false;
    bool isRestartStarted_ = false;

protected:
    AppInfo() = default;
    explicit AppInfo(const ApplicationManifest &m);
    // Real-time priority, policy and the core marker from the manifest.
    void DeriveRealTime(const ApplicationManifest &m);
};

class GeneralAppInfo : public AppInfo {
public:
    GeneralAppInfo(const std::string &name, const ApplicationManifest &m, const std::string &owner);
    // Reload of the startup configuration: the manifest's start settings
    // again; state, pid, restart policy, owner, priorities and dynamic
    // patterns keep their values.
    void Update(const ApplicationManifest &m);

    uint64_t termBeginTime_ = 0;
    int32_t nice_ = 0;
    bool forceTerm_ = false;
    bool savedForceTerm_ = false;
};

class BaseAppInfo : public AppInfo {
public:
    explicit BaseAppInfo(const ApplicationManifest &m);

    std::set<std::string> dependList_;
    bool isForceTerm_ = false;
    std::string startupEntryPath_;
    std::deque<uint64_t> restartTimes_;
    bool isServerReady_ = false;
    // On-forever back-off: the delay of the last delayed restart, and when
    // a delayed restart is due (0: none pending).
    uint32_t restartBackoffMs_ = 0;
    uint64_t restartDueNs_ = 0;
};

// Start order of two ready base services: a service that does not report
// its own state before one that does; a name without a manifest compares
// as neither before nor after.
bool StartOrderBefore(const std::vector<ApplicationManifest> &manifests, const std::string &a, const std::string &b);
std::vector<ApplicationManifest>::const_iterator FindManifest(const std::vector<ApplicationManifest> &manifests,
                                                              const std::string &name);

// Dynamic start parameters of a request: kinds 0 program path, 1
// virtual-function id, 2 environment entries "key=value".
enum DynamicParaKind : int32_t { DYN_EXEC_PATH = 0, DYN_VF_ID = 1, DYN_ENV = 2 };

// Writes the request's values into the record where its manifest left them
// open; false (record unchanged) when a value is refused.
bool UpdateDynamicPara(AppInfo &app, const std::map<int32_t, std::vector<std::string>> &paras,
                       const std::vector<std::string> &args);
bool UpdateArguments(AppInfo &app, const std::vector<std::string> &args);
bool UpdateExecvPath(AppInfo &app, const std::vector<std::string> &values);
bool UpdateVfId(AppInfo &app, const std::vector<std::string> &values);
bool UpdateEnv(AppInfo &app, const std::vector<std::string> &values);
// Decimal value of a vfid text: 0 for empty, -1 for anything not a
// non-negative i32.
int32_t VfIdValue(const std::string &text);

} // namespace App
} // namespace Felkirn

#endif
