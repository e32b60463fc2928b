// Log sink of the process manager: system-log datagrams or kernel-log lines.
#include "felkirn_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace Felkirn {
namespace {

// Formats a message and sends it to the kernel log or the system log, chosen by an atomic switch
// at each FelkirnLog call. One root, resolved on first use, decides where both sinks write and is
// put in front of the absolute paths given to RootPath. The rest turns counter readings into
// boot-trace text, with g_timerMu guarding the timer pair when it is replaced or copied for
// formatting. A sink that cannot be opened drops the line without telling the caller.
std::atomic<bool> g_kernelLog{false};
std::atomic<int> g_pid{0};

const std::string &Root()
{
    // Never destroyed: pipe and log threads may still use it while the
    // process exits.
    static const std::string &root = *new std::string([] {
        const char *r = std::getenv("TORVEL_ROOT");
        std::string s = (r != nullptr && r[0] != '\0') ? r : "/";
        // Strips trailing slashes so that an absolute path can be appended as it is: "/" becomes
        // the empty string, "/tmp/r/" becomes "/tmp/r".
        while (!s.empty() && s.back() == '/') {
            s.pop_back();
        }
        return s;
    }());
    return root;
}

constexpr size_t kMaxLine = 4096;

std::string Format(const char *fmt, va_list ap)
{
    char buf[kMaxLine];
    int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0) {
        return std::string();
    }
    // vsnprintf returns the length the full text would need, so a longer line is cut: for n = 5000
    // the first 4095 characters are kept.
    return std::string(buf, static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1);
}

// With the root "/" this is syslog(3) itself; under another root the same
// datagram that syslog(3) would send goes to "<root>/dev/log".
void ToSyslog(int level, const std::string &msg)
{
    if (Root().empty()) {
        static std::once_flag once;
        // openlog may keep the pointer it is given, so the identity has to outlive all logging, as
        // a literal does.
        std::call_once(once, [] { openlog("FELKIRN", LOG_PID, LOG_USER); });
        // Passed through "%s" so that percent signs in the message are not read as conversions.
        syslog(LOG_USER | level, "%s", msg.c_str());
        return;
    }
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(stamp, sizeof(stamp), "%h %e %T", &tmv);
    char head[96];
    // The number combines facility and level: LOG_USER is 8, so an error (3) starts with "<11>".
    std::snprintf(head, sizeof(head), "<%d>%s FELKIRN[%d]: ", LOG_USER | level, stamp, static_cast<int>(getpid()));
    std::string line = head + msg;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = Root() + "/dev/log";
    // Strictly less, to leave room for the terminating zero byte; with a longer path the line is
    // dropped.
    if (path.size() < sizeof(addr.sun_path)) {
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // No log daemon listening: the line is lost, as with syslog(3).
        (void)sendto(fd, line.data(), line.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    }
    close(fd);
}

void ToKmsg(int level, const std::string &msg)
{
    std::FILE *f = std::fopen(RootPath("/dev/kmsg").c_str(), "a+e");
    if (f == nullptr) {
        return;
    }
    // One record per line; a message without its own newline gets one.
    const char *nl = (!msg.empty() && msg.back() == '\n') ? "" : "\n";
    // The pid is the one last given to SetLogPid, 0 until then, whereas the system-log path asks
    // getpid().
    std::fprintf(f, "<%d> FELKIRN[%d] %s%s", level, g_pid.load(), msg.c_str(), nl);
    std::fclose(f);
}

uint64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
uint64_t GigaHertz() { return 1000000000ull; }

std::mutex g_timerMu;
BootTimer g_timer{MonotonicNs, GigaHertz};

} // namespace

void FelkirnLog(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = Format(fmt, ap);
    va_end(ap);
    if (g_kernelLog.load()) {
        ToKmsg(level, msg);
    } else {
        ToSyslog(level, msg);
    }
}

void FelkirnSyslog(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = Format(fmt, ap);
    va_end(ap);
    ToSyslog(level, msg);
}

void SetKernelLogSwitch(bool on) { g_kernelLog.store(on); }
bool KernelLogSwitch() { return g_kernelLog.load(); }
void SetLogPid(int pid) { g_pid.store(pid); }
int LogPid() { return g_pid.load(); }

std::string RootPath(const std::string &absPath) { return Root() + absPath; }

bool StandardizationPath(const std::string &path, std::string &out)
{
    if (path.size() >= 4097) {
        return false;
    }
    // With a null buffer realpath allocates the result, which must be freed here once copied.
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return false;
    }
    out = real;
    std::free(real);
    return true;
}

namespace {

std::string TraceText(uint64_t count, uint64_t freq, const std::string &tag)
{
    if (freq == 0) {
        return std::string();
    }
    char secs[64];
    // A count of 1500000000 at 1 GHz gives "1.500000".
    std::snprintf(secs, sizeof(secs), "%f", static_cast<double>(count) / static_cast<double>(freq));
    return std::string("[") + secs + "s][BOOT_TRACE][" + tag + "]";
}

BootTimer CurrentTimer()
{
    // The copy is made under the lock so that counter and frequency belong to the same timer.
    std::lock_guard<std::mutex> lock(g_timerMu);
    return g_timer;
}

} // namespace

std::string BootStrace(const std::string &tag)
{
    BootTimer t = CurrentTimer();
    uint64_t freq = t.frequency();
    return TraceText(t.count(), freq, tag);
}

uint64_t BootCounterNow()
{
    // No lock: a signal handler calls this; the pointer is read once.
    BootTimer t = g_timer;
    return t.count();
}

std::string BootStraceAt(uint64_t count, const std::string &tag)
{
    // The count is divided by the current frequency, so it must come from the timer that is still
    // in place.
    return TraceText(count, CurrentTimer().frequency(), tag);
}

void SetBootTimer(const BootTimer &timer)
{
    std::lock_guard<std::mutex> lock(g_timerMu);
    // Each function falls back separately, so a caller may replace just one of them.
    g_timer.count = timer.count != nullptr ? timer.count : MonotonicNs;
    g_timer.frequency = timer.frequency != nullptr ? timer.frequency : GigaHertz;
}

namespace {
const int g_cpuNum = static_cast<int>(std::thread::hardware_concurrency());
} // namespace

int CpuNum() { return g_cpuNum; }

void SleepMs(unsigned ms)
{
    // For 2500 ms this is 2 s and 500000000 ns; nanosleep refuses a nanosecond part of 1000000000
    // or more.
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}

} // namespace Felkirn
