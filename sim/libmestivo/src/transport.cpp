// Line transport: each line goes as one datagram, a 32-byte binary head and
// the text, to the log daemon's socket under "/usr/slog"; when no daemon
// listens there the line is written to standard error instead, in one
// write so lines of different threads do not mix.
#include "internal.h"
#include "mestivo/dlog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace mestivo {
namespace {

constexpr uint32_t kHeadMagic = 0x1A1C0;
constexpr size_t kHeadSize = 32;
constexpr size_t kMaxDatagram = 1056;
constexpr int kRunLogFlag = 0x1000000;
constexpr uint8_t kEventMarker = 16;

const char *LevelName(int level)
{
    switch (level) {
        case DLOG_DEBUG: return "DEBUG";
        case DLOG_INFO: return "INFO";
        case DLOG_WARN: return "WARNING";
        case DLOG_ERROR: return "ERROR";
        case DLOG_EVENT: return "EVENT";
        default: return "UNKNOWN";
    }
}

struct Channel {
    std::mutex mu;
    int fd = -1;
    pid_t owner = 0;  // a child after fork makes its own socket
};

Channel &Chan()
{
    static Channel *c = new Channel;
    return *c;
}

std::atomic<unsigned long> g_dropped{0};

int Socket()
{
    Channel &c = Chan();
    std::lock_guard<std::mutex> lock(c.mu);
    pid_t me = getpid();
    if (c.fd >= 0 && c.owner == me) {
        return c.fd;
    }
    if (c.fd >= 0) {
        close(c.fd);  // inherited over fork
    }
    c.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    c.owner = me;
    if (c.fd >= 0) {
        // A daemon that is behind makes the sender wait a little, never hang.
        timeval tv{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    return c.fd;
}

void Put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void ToStderr(int moduleId, int level, const char *text, size_t len)
{
    char out[DLOG_MAX_LINE + 64];
    int n = std::snprintf(out, sizeof(out), "[%s] %d: %.*s\n", LevelName(level), moduleId, static_cast<int>(len),
                          text);
    if (n > 0) {
        size_t total = static_cast<size_t>(n) < sizeof(out) ? static_cast<size_t>(n) : sizeof(out) - 1;
        ssize_t w = write(STDERR_FILENO, out, total);
        (void)w;
    }
}

} // namespace

unsigned long DroppedLines() { return g_dropped.load(); }

void Deliver(int moduleId, int level, const char *text, size_t len)
{
    Attr attr = CurrentAttr();
    unsigned char dgram[kMaxDatagram];
    std::memset(dgram, 0, kHeadSize);
    Put32(dgram, kHeadMagic);
    dgram[4] = 0;                                       // device application
    dgram[5] = attr.type == 1 ? 1 : 0;                  // process kind
    dgram[6] = (moduleId & kRunLogFlag) != 0 ? 2 : 0;   // run or debug log
    dgram[7] = level == DLOG_EVENT ? kEventMarker : 0;
    Put32(dgram + 8, static_cast<uint32_t>(attr.pid));
    uint16_t dev = static_cast<uint16_t>(attr.deviceId);
    dgram[16] = static_cast<unsigned char>(dev);
    dgram[17] = static_cast<unsigned char>(dev >> 8);

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    time_t t = tv.tv_sec;
    localtime_r(&t, &tmv);
    char *body = reinterpret_cast<char *>(dgram) + kHeadSize;
    size_t room = kMaxDatagram - kHeadSize;
    int n = std::snprintf(body, room, "[%s] %d(%d):%04d-%02d-%02d-%02d:%02d:%02d.%03ld.%03ld %.*s", LevelName(level),
                          moduleId & 0xFFFF, attr.pid, tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
                          tmv.tm_min, tmv.tm_sec, static_cast<long>(tv.tv_usec / 1000),
                          static_cast<long>(tv.tv_usec % 1000), static_cast<int>(len), text);
    if (n < 0) {
        return;
    }
    size_t bodyLen = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    n = std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/usr/slog/%s", FsRoot(),
                      attr.type == 1 ? "slog" : "slog_app");
    int fd = Socket();
    if (fd >= 0 && n > 0 && static_cast<size_t>(n) < sizeof(addr.sun_path)) {
        ssize_t s = sendto(fd, dgram, kHeadSize + bodyLen, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr),
                           sizeof(addr));
        if (s >= 0) {
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            g_dropped.fetch_add(1);  // the daemon is there but behind
            return;
        }
    }
    ToStderr(moduleId, level, text, len);
}

void FlushTransport() {}

} // namespace mestivo
