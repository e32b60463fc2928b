// The process manager's log sink, its file-system root and its boot trace.
#ifndef FELKIRN_LOG_H
#define FELKIRN_LOG_H

#include <cstdint>
#include <string>

namespace Felkirn {

// Syslog levels used by the process manager.
enum LogLevel : int { LOG_LVL_ERR = 3, LOG_LVL_WARN = 4, LOG_LVL_INFO = 6, LOG_LVL_DEBUG = 7 };

// Every message of the process manager. With the kernel-log switch on the
// line is appended to "/dev/kmsg" behind "<level> FELKIRN[pid] " (the file
// opened for each line; a failed open drops the line); otherwise it goes to
// the system log with identity "FELKIRN", the pid and the user facility.
void FelkirnLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Straight to the system log, whatever the kernel-log switch says.
void FelkirnSyslog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The kernel-log switch and the pid written in kernel-log lines; the boot
// context sets them at start-up.
void SetKernelLogSwitch(bool on);
bool KernelLogSwitch();
void SetLogPid(int pid);
int LogPid();

// An absolute path of the system resolved under the file-system root
// (TORVEL_ROOT, default "/"), read once per process.
std::string RootPath(const std::string &absPath);

// The canonical absolute form of a path (realpath); false, out untouched,
// for a path of 4097 bytes or more or one realpath refuses.
bool StandardizationPath(const std::string &path, std::string &out);

// "[<seconds since boot>s][BOOT_TRACE][<tag>]", the seconds in "%f" form;
// empty when the timer frequency reads 0.
std::string BootStrace(const std::string &tag);

// The timer's counter now, for a signal handler to record a moment (no
// lock, no allocation with the default timer); BootStraceAt formats such a
// moment as BootStrace would have.
uint64_t BootCounterNow();
std::string BootStraceAt(uint64_t count, const std::string &tag);

// The timer BootStrace reads: a counter and its frequency in Hz. The
// default is the monotonic clock in nanoseconds at 1 GHz; tests may put in
// their own (nullptr functions restore the default).
struct BootTimer {
    uint64_t (*count)();
    uint64_t (*frequency)();
};
void SetBootTimer(const BootTimer &timer);

// The number of CPUs (the hardware concurrency), read once at start.
int CpuNum();

// Sleeps on the calling thread; a sleep cut short by a signal goes on for
// the time that remains.
void SleepMs(unsigned ms);

} // namespace Felkirn

#endif
