/*
 * libhurnwell: the process-group owner that runs a launcher's applications.
 *
 * The owner reads the launcher's startup YAML, starts each application as
 * a process, supervises its heart beat through libbrimsey, tells the
 * launcher every state change through one callback (called on the owner's
 * own thread, one call at a time), restarts and stops applications, and
 * serves the launcher's endpoint.
 *
 * Startup YAML (the file of StartupCfg::yamlPath under the file-system
 * root TORVEL_ROOT):
 *   apps:
 *     - name: <name>                 # unique, at most 64 bytes
 *       path: <absolute executable>  # run directly, no shell
 *       args: [<arg>, ...]           # optional
 *       heartbeat: true              # optional: supervise its beats
 *       sensor_node:                 # optional
 *         node_type: 0x1234
 *         report_scope: -1
 * An application beats with BrimseyHeartBeat(<name>).
 *
 * State changes: SWITCH_ON when an application was started by Start,
 * HEART_BEAT_LOST and HEART_BEAT_RECOVERY from its checks (a restarted
 * application recovers with its first beat), ACTIVELY_EXIT when it exits
 * with status 0, ABNORMAL_EXIT for another status or a signal. Changes
 * wait in order until a callback is registered.
 *
 * Endpoint: a stream socket at StartupCfg::endpoint under the root, mode
 * 0600; each connection gets one line "<name> <pid> <running|exited>" per
 * application and is closed.
 *
 * Test control under the root:
 *   /var/lib/hurnwell/journal  one line per call and state change
 *   /var/lib/hurnwell/fail     lines "<operation> <code>": that operation
 *                              (LoadStartupCfg, Start, RestartApp,
 *                              GetAppSensorNodeCfg) returns the code
 */
#ifndef HURNWELL_GRP_OWNER_H
#define HURNWELL_GRP_OWNER_H

#include <cstdint>
#include <functional>
#include <string>

namespace Felkirn {

enum AppReportState : int32_t {
    SWITCH_ON = 0,
    SWITCH_OFF = 1,
    HEART_BEAT_LOST = 2,
    HEART_BEAT_RECOVERY = 3,
    ABNORMAL_EXIT = 4,
    ACTIVELY_EXIT = 5,
};

using AppStateCallback = std::function<bool(const std::string &appName, int pid, AppReportState state)>;

struct StartupCfg {
    std::string yamlPath;      // the applications' YAML
    std::string extraYamlPath; // a second YAML of further applications; empty for none
    std::string endpoint;      // the owner's request endpoint
    bool shareGroup = false;   // applications share the owner's process group
    bool superviseHeartBeat = true;
    uint64_t ownerId = 0;      // journalled only
};

class FelkirnGrpOwner {
public:
    static FelkirnGrpOwner &GetInstance();

    // 0 success; -1 when the YAML cannot be read or describes no valid
    // application list.
    virtual int LoadStartupCfg(const StartupCfg &cfg);
    // Starts every application and the owner's threads; 0 success, -1
    // without a loaded configuration or when an application cannot be run
    // (those already started are stopped again).
    virtual int Start();
    // Stops the applications (SIGTERM, SIGKILL after 3 s) and the threads;
    // no callback runs after it returns.
    virtual void Stop();
    virtual void PrepareRun();
    // Journalled; the owner's run state.
    virtual void SetRunState(int state);
    // 0 and the two values when the application's YAML configures a sensor
    // node; 1 when it does not; 2 for an unknown application.
    virtual int GetAppSensorNodeCfg(const std::string &appName, uint32_t &nodeType, int32_t &reportScope);
    virtual void RegisterStateCallback(AppStateCallback callback);
    // Stops the application's process and starts it again; 0 success, -1
    // for an unknown application, -errno when it cannot be run.
    virtual int RestartApp(const std::string &appName);

    virtual ~FelkirnGrpOwner();

protected:
    FelkirnGrpOwner();

private:
    struct Impl;
    Impl *impl_;
};

} // namespace Felkirn

#endif
