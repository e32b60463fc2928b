// The process launcher: hands the group owner its startup record, turns
// application state changes into sensor-node events, restarts applications
// whose heart beat was lost and reports system-memory shortage.
#ifndef CARVOTH_CARVOTH_H
#define CARVOTH_CARVOTH_H

#include "hurnwell/grp_owner.h"
#include "sensor_reporter.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace Felkirn {

// The monotonic clock of the memory check in milliseconds. Programs and
// tests may put in their own (nullptr restores CLOCK_MONOTONIC).
using MonotonicMsFn = uint64_t (*)();
void SetMonotonicClock(MonotonicMsFn fn);
uint64_t MonotonicMs();

// Text of a state in log lines, "unknown" outside the table.
const char *AppReportStateText(AppReportState state);

class Carvoth {
public:
    static constexpr uint64_t kCheckIntervalMs = 60000;
    static constexpr uint64_t kShortageMaxKb = 307199;
    static constexpr uint64_t kRecoveryMinKb = 512001;
    static constexpr uint64_t kFreeSumLimitKb = 0x1900000000ull;

    int Init();
    // Runs until SIGINT or SIGTERM.
    void Run();
    void Exit();
    bool OnAppStateChange(const std::string &appName, int pid, AppReportState state);
    bool RegAppSensorNode(const std::string &appName);
    bool RegOsMemorySensorNode();
    void CheckSysMemory();

    // The stop flag the signal handler sets.
    static void RequestStop();
    static bool StopRequested();

private:
    void RunShortageScript();

    std::mutex mutex_;
    SensorNodeEventReporter reporter_;
    bool scriptArmed_ = true;
    // The memory check's state, used by the main thread only.
    bool clockStarted_ = false;
    uint64_t lastCheckMs_ = 0;
    std::set<int> watchedNodes_;
    bool watchDisabled_ = false;
    bool emptyWatchLogged_ = false;
};

} // namespace Felkirn

#endif
