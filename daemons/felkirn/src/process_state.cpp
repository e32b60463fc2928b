/*
 * Decides the next state of application records and whether and when they may be restarted. The
 * exit status is delivered through SetExitStatus; CheckState never waits for a process but reads
 * that stored status, the time since termination began and the record's flags. It returns the next
 * state without storing it in processState_, and leaves the kind of change in reportStateType_.
 * General records can be killed on timeout and restarted inside CheckState, whereas base records
 * depend on the restart limit and delay functions. Signals and the /proc lookups serve the forced
 * kill.
 */
#include "process_state.h"

#include "felkirn_log.h"
#include "process_start.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/wait.h>

namespace Felkirn {

namespace {

// Must equal the code with which the child in process_start.cpp exits after an exec that failed
// with EIO.
constexpr int kExitEio = 125;

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return std::string();
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Whole milliseconds, rounded down: 2,500,000 ns gives 2. beginNs has to be an earlier value of
// SteadyNowNs, as the unsigned subtraction would wrap for a later one.
int64_t ElapsedMs(uint64_t beginNs)
{
    return static_cast<int64_t>((SteadyNowNs() - beginNs) / 1000000ULL);
}

// A directory name as a pid: 0 unless it is all digits.
int32_t NameNumber(const char *name)
{
    int64_t v = 0;
    if (*name == '\0') {
        return 0;
    }
    for (const char *p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
        // Checked after each digit, so v never exceeds INT32_MAX before the next step and cannot
        // overflow 64 bits. "2147483648" gives 0, which callers treat as no pid.
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX) {
            return 0;
        }
    }
    return static_cast<int32_t>(v);
}

// Empty when the process is gone or its status cannot be read.
std::string StatusName(int32_t pid)
{
    std::map<std::string, std::string> f{{"Name", ""}};
    ReadProcStatusFields(pid, f);
    return f["Name"];
}

// The moves shared by general and base records for STARTING and RUNNING.
uint32_t CheckStartingOrRunning(App::AppInfo &app)
{
    const char *name = app.appName_.c_str();
    if (app.processState_ == STARTING) {
        // The exit is tested before isReporting_, so a process that dies during its start is not
        // held in STARTING.
        if (app.hasExitStatus_) {
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : STARTING to TERMINATED appName=%s, pid=%d", name, app.pid_);
            ClassifyExit(app);
            return TERMINATED;
        }
        if (app.isReporting_) {
            return STARTING;
        }
        FelkirnLog(LOG_LVL_INFO, "FELKIRN : STARTING to RUNNING appName=%s, pid=%d", name, app.pid_);
        // Only real moves set a report type. A record that stays in STARTING or RUNNING keeps the
        // INVALID_INTERMEDIATE_STATE that CheckState put there.
        app.reportStateType_ = RUNNING_NORMAL_START;
        return RUNNING;
    }
    if (app.hasExitStatus_) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN : RUNNING to TERMINATED appName=%s, pid=%d", name, app.pid_);
        ClassifyExit(app);
        return TERMINATED;
    }
    return RUNNING;
}

void ForceKill(App::AppInfo &app)
{
    // The sub-processes go first, because they are found through the main process: its name is
    // verified in /proc and its children are recognised by their parent pid.
    TermTsdSubProc(app.appName_, app.pid_);
    SendSignal(SIGKILL, app.appName_, app.pid_);
    // Set even if the signal could not be sent, so a termination gets one forced kill. The record
    // then waits for the exit status.
    app.isKillSent_ = true;
}

} // namespace

uint64_t SteadyNowNs()
{
    // The steady clock is not moved by changes of the system time, so timeouts and restart windows
    // keep their length. The values mean nothing outside differences.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Has to be called when a record enters TERMINATING or RESTARTING, since both timeouts in
// CheckState count from this time. With an old value the timeout could have passed at the first
// check.
void MarkTermBegin(App::GeneralAppInfo &app) { app.termBeginTime_ = SteadyNowNs(); }

uint64_t GetTermBeginTime(const App::GeneralAppInfo &app) { return app.termBeginTime_; }

bool IsRestartOnFailureOrForever(const App::AppInfo &app)
{
    return app.restart_ == "on-failure" || app.restart_ == "on-forever";
}

// status is a raw wait status, not an exit code; exit code 3 arrives as 768. The next CheckState
// acts on it, and a new start clears the flag.
void SetExitStatus(App::AppInfo &app, int32_t status)
{
    app.exitStatus_ = status;
    app.hasExitStatus_ = true;
    FelkirnLog(LOG_LVL_INFO, "FELKIRN : SetExitStatus %s, pid=%d", app.appName_.c_str(), app.pid_);
}

bool SendSignal(int sig, const std::string &name, int32_t pid)
{
    // Needed because kill gives other meanings to such values: 0 signals felkirn's own process
    // group, -1 every process it may signal, and other negatives a whole group.
    if (pid < 1) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : SendSignal failed: appName %s's pid=%d is invalid", name.c_str(), pid);
        return false;
    }
    FelkirnLog(LOG_LVL_INFO, "FELKIRN : SendSignal: %d to app=%s, pid=%d", sig, name.c_str(), pid);
    if (kill(pid, sig) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : SendSignal failed: kill failed appName=%s, pid=%d, errno=%d", name.c_str(),
                   pid, errno);
        return false;
    }
    switch (sig) {
        case SIGTERM:
            FelkirnLog(LOG_LVL_INFO, "FELKIRN : SendSignal: Successfully term appName=%s, pid=%d", name.c_str(), pid);
            break;
        case SIGKILL:
            FelkirnLog(LOG_LVL_INFO, "FELKIRN : SendSignal: Successfully kill appName=%s, pid=%d", name.c_str(), pid);
            break;
        case SIGINT:
            FelkirnLog(LOG_LVL_INFO, "FELKIRN : SendSignal: Successfully interrupt appName=%s, pid=%d", name.c_str(),
                       pid);
            break;
        default:
            FelkirnLog(LOG_LVL_INFO, "FELKIRN : SendSignal: Successfully send %d to appName=%s, pid=%d", sig,
                       name.c_str(), pid);
            break;
    }
    return true;
}

bool TermProcess(const App::AppInfo &app)
{
    if (app.pid_ < 1) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : TermProcess failed: the pid=%d is invalid", app.pid_);
        return false;
    }
    // The result is not passed on: true means only that the pid was valid. A process that has just
    // ended makes kill fail, and its exit is then seen through hasExitStatus_.
    SendSignal(SIGTERM, app.appName_, app.pid_);
    return true;
}

// The caller's keys choose what is read: with "PPid" in the map, the line "PPid:\t1" stores "1".
// Names that do not occur keep their initial value. Reading stops once as many matches as keys
// were found, so the rest of the file is not parsed.
void ParseStatusFields(std::istream &in, std::map<std::string, std::string> &fields)
{
    std::string line;
    size_t found = 0;
    while (found < fields.size() && std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        auto it = fields.find(line.substr(0, colon));
        if (it != fields.end()) {
            it->second = Trim(line.substr(colon + 1));
            ++found;
        }
    }
}

void ReadProcStatusFields(int32_t pid, std::map<std::string, std::string> &fields)
{
    // If the process has ended, the stream does not open and the fields stay as the caller set
    // them.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    ParseStatusFields(in, fields);
}

void TermTsdSubProc(const std::string &name, int32_t pid)
{
    if (name != "NoStrel") {
        return;
    }
    FelkirnLog(LOG_LVL_INFO, "%s, FELKIRN: TermTsdSubProc begin, tsdPid=%d", BootStrace("PM").c_str(), pid);
    // The pid may have passed to another program since it was recorded, so its current name is
    // checked before anything is killed.
    if (pid < 2 || StatusName(pid) != "nostrel") {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : TermTsdSubProc failed: appName %s's pid=%d is invalid", name.c_str(), pid);
        return;
    }
    DIR *dir = opendir("/proc/");
    if (dir == nullptr) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: TermTsdSubProc open %s fail", "/proc/");
        return;
    }
    const std::string self = std::to_string(pid);
    while (struct dirent *e = readdir(dir)) {
        if (e->d_type != DT_DIR) {
            continue;
        }
        // Most names in /proc that are not numbers belong to no process; they give 0 and are
        // skipped.
        int32_t n = NameNumber(e->d_name);
        if (n == 0) {
            continue;
        }
        std::map<std::string, std::string> f{{"Name", ""}, {"PPid", ""}};
        ReadProcStatusFields(n, f);
        // Parent 1 covers sub-processes whose parent has ended and which init took over. For pid
        // 500, a nostrel process with parent 500 or 1 is killed, and one with parent 600 is left
        // alone.
        if (f["Name"] == "nostrel" && (f["PPid"] == self || f["PPid"] == "1")) {
            FelkirnLog(LOG_LVL_INFO, "FELKIRN : TermTsdSubProc kill process %s(ppid=%s, pid=%d)", f["Name"].c_str(),
                       f["PPid"].c_str(), n);
            SendSignal(SIGKILL, "nostrel", n);
        }
    }
    if (closedir(dir) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: TermTsdSubProc close %s fail", "/proc/");
    }
    FelkirnLog(LOG_LVL_INFO, "%s, FELKIRN: TermTsdSubProc end, tsdPid=%d", BootStrace("PM").c_str(), pid);
}

void LogExitStatus(int32_t status, const std::string &name, int32_t pid)
{
    const char *n = name.c_str();
    // The low seven bits of a wait status hold the signal, and 0 there means a normal exit with
    // the code in the next byte: 0x0300 is exit code 3.
    int s = status & 0x7f;
    if (s == 0) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN : Process=%s, pid=%d was self terminated, the exit status is %d.", n, pid,
                   (status >> 8) & 0xff);
        return;
    }
    // Takes the values that are neither an exit nor a death by signal, such as 0x7f in the low
    // byte for a stopped process.
    if (!WIFSIGNALED(status)) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN : Process=%s, pid=%d was unexpectedly terminated", n, pid);
        return;
    }
    // Bit 0x80 marks a core dump and is tested before the signal is named. An abort with a core,
    // 0x86, is therefore logged as a core dump and not as abort().
    if ((status & 0x80) != 0) {
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: Process=%s, pid=%d was coredump", n, pid);
        return;
    }
    switch (s) {
        case SIGABRT:
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : Process=%s, pid=%d terminated by calling abort(), signal=%d", n, pid, s);
            break;
        case SIGILL:
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : Process=%s, pid=%d terminated by illegal instruction by signal=%d", n,
                       pid, s);
            break;
        case SIGTRAP:
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : Process=%s, pid=%d terminated by trap signal=%d", n, pid, s);
            break;
        case SIGINT:
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : Process=%s, pid=%d terminated by interrupt signal=%d", n, pid, s);
            break;
        case SIGTERM:
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : Process=%s, pid=%d terminated by calling Term(), signal=%d", n, pid, s);
            break;
        case SIGSTOP:
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : Process=%s, pid=%d stopped by signal=%d", n, pid, s);
            break;
        case SIGKILL:
            FelkirnLog(LOG_LVL_WARN, "FELKIRN : Process=%s, pid=%d terminated by calling Kill(), signal=%d", n, pid, s);
            break;
        default:
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Process=%s, pid=%d got unexpected signal=%d", n, pid, s);
            break;
    }
}

// Sets the report type for an exit nobody asked for; requested terminations are handled in
// CheckState.
void ClassifyExit(App::AppInfo &app)
{
    LogExitStatus(app.exitStatus_, app.appName_, app.pid_);
    // Exit code 125 gives the status 32000, for which this is true. A program that itself returns
    // 125 looks the same.
    app.isStartFailedByEio_ = WIFEXITED(app.exitStatus_) && WEXITSTATUS(app.exitStatus_) == kExitEio;
    // All three conditions are needed. The whole status is compared with 0, so a death by signal
    // does not count as success, and for other records even exit code 0 is abnormal.
    if (app.restart_ == "on-until-succeed" && app.ownerName_ == "pessolm" && app.exitStatus_ == 0) {
        FelkirnLog(LOG_LVL_INFO, "FELKIRN : non resident app=%s normal exit", app.appName_.c_str());
        app.reportStateType_ = TERMINATED_NORMAL_EXIT;
    } else {
        app.reportStateType_ = TERMINATED_ABNORMAL_EXIT;
    }
}

// Meant to be called again and again; each call makes at most one move. With no valid pid it
// returns before touching the report type, unlike the base version.
uint32_t CheckState(App::GeneralAppInfo &app)
{
    const char *name = app.appName_.c_str();
    if (app.pid_ < 1) {
        FelkirnLog(LOG_LVL_ERR, "CheckState : pid <= 0, don't call waitpid(), currentState=%d",
                   static_cast<int>(app.processState_));
        return app.processState_;
    }
    if (app.processState_ == TERMINATED) {
        app.isStartFailedByEio_ = false;
        FelkirnLog(LOG_LVL_ERR, "FELKIRN : Process %s got unexpected TERMINATED state", name);
        return TERMINATED;
    }
    // Reset on each check, so that both values describe this check and not an earlier one.
    app.isStartFailedByEio_ = false;
    app.reportStateType_ = INVALID_INTERMEDIATE_STATE;
    switch (app.processState_) {
        case STARTING:
        case RUNNING:
            return CheckStartingOrRunning(app);
        case TERMINATING: {
            int64_t elapsed = ElapsedMs(app.termBeginTime_);
            // The exit is looked at before the timeout, so a process that ended in time is not
            // reported as timed out merely because the check came late.
            if (app.hasExitStatus_) {
                FelkirnLog(LOG_LVL_INFO, "FELKIRN : TERMINATING to TERMINATED. (appName=%s,pid=%d,cost=%ld ms)", name,
                           app.pid_, static_cast<long>(elapsed));
                LogExitStatus(app.exitStatus_, app.appName_, app.pid_);
                app.isKillSent_ = false;
                app.reportStateType_ = TERMINATED_NORMAL_EXIT;
                return TERMINATED;
            }
            // With a timeout of 5000 ms, 4999 elapsed still waits and 5000 goes on. After a kill
            // only the exit status ends this state, so no second kill is sent.
            if (app.isKillSent_ || static_cast<int64_t>(app.termTimeOut_) > elapsed) {
                return TERMINATING;
            }
            if (app.forceTerm_) {
                FelkirnLog(LOG_LVL_WARN,
                           "FELKIRN : term timeout and forceTerm is true, so kill appName=%s, pid=%d,TERMINATING to "
                           "TERMINATED",
                           name, app.pid_);
                ForceKill(app);
                // Still TERMINATING, since the kill is only sent here; TERMINATED follows when the
                // exit status has arrived.
                return TERMINATING;
            }
            FelkirnLog(LOG_LVL_WARN,
                       "FELKIRN : term timeout and forceTerm is false, so not kill appName=%s, pid=%dTERMINATING to "
                       "RUNNING",
                       name, app.pid_);
            // Without forceTerm_ the termination is given up and the process, which is still
            // alive, counts as running again.
            app.reportStateType_ = RUNNING_ABNORMAL_TERM_TIMEOUT;
            return RUNNING;
        }
        case RESTARTING:
            // A restart has two phases: first wait for the old process to end, then judge the new
            // one. This flag tells them apart and is not cleared in this function. If it were
            // still set at the next restart, the wait for the old process would be skipped.
            if (app.isRestartStarted_) {
                if (app.hasExitStatus_) {
                    FelkirnLog(LOG_LVL_WARN, "FELKIRN : RESTARTING to TERMINATED appName=%s, pid=%d", name, app.pid_);
                    ClassifyExit(app);
                    return TERMINATED;
                }
                app.reportStateType_ = RUNNING_NORMAL_RESTART;
                return RUNNING;
            }
            if (app.hasExitStatus_) {
                app.isKillSent_ = false;
                // StartProcess clears hasExitStatus_, so from the next check on that flag speaks
                // of the new process. The change to RUNNING or TERMINATED is left to that check.
                if (StartProcess(app)) {
                    app.forceTerm_ = app.savedForceTerm_;
                    app.isRestartStarted_ = true;
                    return RESTARTING;
                }
                app.reportStateType_ = TERMINATED_ABNORMAL_EXIT;
                FelkirnLog(LOG_LVL_WARN, "FELKIRN : RESTARTING to TERMINATED appName=%s, pid=%d", name, app.pid_);
                return TERMINATED;
            }
            // In a restart the old process is killed on timeout whatever forceTerm_ says, because
            // the new one is not started until it has ended.
            if (!app.isKillSent_ && ElapsedMs(app.termBeginTime_) >= static_cast<int64_t>(app.termTimeOut_)) {
                ForceKill(app);
            }
            return RESTARTING;
        default:
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Process %s got unexpected state=%d", name,
                       static_cast<int>(app.processState_));
            return app.processState_;
    }
}

// Base records have no timeout and no RESTARTING state here: TERMINATING simply lasts until the
// exit status arrives.
uint32_t CheckState(App::BaseAppInfo &app)
{
    const char *name = app.appName_.c_str();
    app.isStartFailedByEio_ = false;
    app.reportStateType_ = INVALID_INTERMEDIATE_STATE;
    if (app.pid_ < 1) {
        FelkirnLog(LOG_LVL_ERR, "CheckState : pid <= 0, don't call waitpid(), currentState=%d",
                   static_cast<int>(app.processState_));
        return app.processState_;
    }
    switch (app.processState_) {
        case STARTING:
        case RUNNING:
            return CheckStartingOrRunning(app);
        case TERMINATING:
            if (app.hasExitStatus_) {
                FelkirnLog(LOG_LVL_INFO, "FELKIRN : TERMINATING to TERMINATED appName=%s, pid=%d", name, app.pid_);
                LogExitStatus(app.exitStatus_, app.appName_, app.pid_);
                app.reportStateType_ = TERMINATED_NORMAL_EXIT;
                return TERMINATED;
            }
            return TERMINATING;
        case TERMINATED:
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Process %s got unexpected TERMINATED state", name);
            app.reportStateType_ = TERMINATED_ABNORMAL_EXIT;
            return TERMINATED;
        default:
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Process %s got unexpected state=%d", name,
                       static_cast<int>(app.processState_));
            return app.processState_;
    }
}

// A sliding window over the times of past restarts, oldest first. Calling it counts as a restart
// when it returns true for on-failure, so it must be asked once per restart. on-forever is neither
// limited nor recorded.
bool CheckRestartLimit(App::BaseAppInfo &app, uint64_t nowNs)
{
    if (app.restart_ == "on-forever") {
        return true;
    }
    if (app.restart_ != "on-failure") {
        return false;
    }
    if (app.restartTimes_.size() >= kRestartLimitTimes) {
        // Only the oldest time matters: if it lies inside the window, so do all the others. An age
        // of exactly kRestartWindowNs is already outside.
        if (nowNs - app.restartTimes_.front() < kRestartWindowNs) {
            FelkirnLog(LOG_LVL_ERR, "FELKIRN : Process=%s has restart %u times in recent %ld ms.", app.appName_.c_str(),
                       static_cast<unsigned>(kRestartLimitTimes), 60000L);
            // Makes the refusal permanent, as later calls fail the on-failure test above and
            // IsRestartOnFailureOrForever turns false too.
            app.restart_ = "no";
            return false;
        }
        // Dropping one before adding one keeps the list from growing beyond the limit.
        app.restartTimes_.pop_front();
    }
    app.restartTimes_.push_back(nowNs);
    return true;
}

bool CheckRestartLimit(App::BaseAppInfo &app) { return CheckRestartLimit(app, SteadyNowNs()); }

// Doubles the delay with each quick failure. With baseMs 100 and capMs 1000, successive failures
// wait 100, 200, 400, 800, 1000 and then 1000 ms. A baseMs of 0 turns the delay off.
uint32_t RestartDelayMs(App::BaseAppInfo &app, uint64_t endNs, uint32_t baseMs, uint32_t capMs)
{
    constexpr uint64_t kQuickFailureNs = 10ULL * 1000 * 1000 * 1000;
    constexpr uint64_t kHealthyRunNs = 60ULL * 1000 * 1000 * 1000;
    // An end that is not after the start counts as a run of 0 and so as a quick failure, instead
    // of wrapping to a very long one.
    uint64_t ran = endNs > app.startTime_ ? endNs - app.startTime_ : 0;
    if (baseMs == 0 || ran >= kHealthyRunNs) {
        app.restartBackoffMs_ = 0;
        return 0;
    }
    // A run of 10 to 60 seconds restarts without delay but keeps the stored value, so the next
    // quick failure goes on doubling from there. Only a run of 60 seconds or more resets it.
    if (ran >= kQuickFailureNs) {
        return 0;
    }
    // Doubled in 64 bits so that a large stored value cannot wrap before the cap is applied. A cap
    // below baseMs is raised to baseMs.
    uint64_t next = app.restartBackoffMs_ == 0 ? baseMs : static_cast<uint64_t>(app.restartBackoffMs_) * 2;
    app.restartBackoffMs_ = static_cast<uint32_t>(std::min<uint64_t>(next, std::max(capMs, baseMs)));
    return app.restartBackoffMs_;
}

// Returns 2 for a stopped process, 1 when waitid fails, for example because the pid is not a
// child, and 0 otherwise.
int CheckProcessStopped(const App::AppInfo &app)
{
    siginfo_t info = {};
    // WNOWAIT leaves an exit (or stop) to be collected by the reaper.
    if (waitid(P_PID, static_cast<id_t>(app.pid_), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0) {
        return 1;
    }
    // With WNOHANG waitid also succeeds when there is nothing to report. info was zeroed, so
    // si_pid is then 0 and does not match.
    if (info.si_pid == app.pid_ && info.si_code == CLD_STOPPED) {
        FelkirnLog(LOG_LVL_WARN, "FELKIRN : app=%s, pid=%d, stopped", app.appName_.c_str(), app.pid_);
        return 2;
    }
    return 0;
}

} // namespace Felkirn
