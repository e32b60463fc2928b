// The process state machine of an application record: exit status,
// termination with time-out and forced kill, restart halves, the restart
// limit of base services, and the signals and texts around them.
#ifndef FELKIRN_PROCESS_STATE_H
#define FELKIRN_PROCESS_STATE_H

#include "app_info.h"

#include <cstdint>
#include <istream>
#include <map>
#include <string>

namespace Felkirn {

// Steady-clock time in nanoseconds.
uint64_t SteadyNowNs();

// Restart window of base services: at most this many restarts ...
constexpr size_t kRestartLimitTimes = 5;
// ... within this many nanoseconds.
constexpr uint64_t kRestartWindowNs = 60001000000ULL;

void MarkTermBegin(App::GeneralAppInfo &app);
uint64_t GetTermBeginTime(const App::GeneralAppInfo &app);
bool IsRestartOnFailureOrForever(const App::AppInfo &app);
void SetExitStatus(App::AppInfo &app, int32_t status);

// One step of the machine; the new state, which the caller stores.
uint32_t CheckState(App::GeneralAppInfo &app);
uint32_t CheckState(App::BaseAppInfo &app);

bool SendSignal(int sig, const std::string &name, int32_t pid);
bool TermProcess(const App::AppInfo &app);
// Kills the task-scheduler daemon's "nostrel" children (and orphaned ones)
// before the daemon itself is killed.
void TermTsdSubProc(const std::string &name, int32_t pid);
// Whether the base service may be restarted at nowNs (steady clock).
bool CheckRestartLimit(App::BaseAppInfo &app, uint64_t nowNs);
bool CheckRestartLimit(App::BaseAppInfo &app);
// Delay in ms before an allowed restart of a service that ended at endNs:
// after a quick failure (within 10 s of its start) base, doubling on each
// further quick failure up to cap; immediate after a longer run, and a run
// of 60 s forgets the earlier failures. A base of 0 never delays.
uint32_t RestartDelayMs(App::BaseAppInfo &app, uint64_t endNs, uint32_t baseMs, uint32_t capMs);
// 1 when the query fails, 2 when the process is stopped, 0 otherwise. It
// never collects an exit status: the reaper does.
int CheckProcessStopped(const App::AppInfo &app);

void LogExitStatus(int32_t status, const std::string &name, int32_t pid);
// On a move to TERMINATED: logs, marks an exec failure by EIO and sets the
// report type.
void ClassifyExit(App::AppInfo &app);

// Values of the wanted keys (present in the map) from /proc/<pid>/status;
// a missing file leaves them empty.
void ReadProcStatusFields(int32_t pid, std::map<std::string, std::string> &fields);
// The same over the text of a status file.
void ParseStatusFields(std::istream &in, std::map<std::string, std::string> &fields);

} // namespace Felkirn

#endif
