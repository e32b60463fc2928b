// Log sockets, the reception loop of the main thread and the datagram
// parser (binary or text head, control-character escaping).
#include "ovrapin.h"

#include "helvast.h"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct SocketRow {
    const char *suffix;
    const char *user;
    const char *group;
    mode_t mode;
};
const SocketRow kRows[2] = {{"/slog", "KtoLumUser", "KtoLumUser", 0660},
                            {"/slog_app", "KtoLumUser", "KtoLumUser", 0660}};

int g_fds[2] = {-1, -1};
char g_paths[2][97];
char *g_recvBuf = nullptr;
int g_lastRcvBuf = 0;

uint32_t Le32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reads an unsigned decimal at text[*pos] (bounded by len); all ones when
// there is no number. Sets *comma when a "," followed and was skipped.
uint32_t ReadHeadNumber(const char *text, uint32_t len, uint32_t *pos, bool *comma)
{
    uint64_t v = 0;
    uint32_t p = *pos;
    bool digits = false;
    while (p < len && text[p] >= '0' && text[p] <= '9') {
        v = v * 10 + static_cast<uint64_t>(text[p] - '0');
        if (v > 0xFFFFFFFFull) {
            v = 0x100000000ull;  // keeps "too large" without wrapping
        }
        digits = true;
        ++p;
    }
    *comma = p < len && text[p] == ',';
    if (*comma) {
        ++p;
    }
    *pos = p;
    return (digits && v <= 0xFFFFFFFFull) ? static_cast<uint32_t>(v) : 0xFFFFFFFFu;
}

int CreateOneSocket(int slot, const char *path, const SocketRow &row)
{
    SELF_LOG_INFO("Socket Path is: %s.\n", path);
    if (unlink(path) != 0 && errno != ENOENT) {
        SELF_LOG_WARN("can not unlink file=%s, strerr=%s.\n", path, strerror(errno));
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SELF_LOG_ERROR("create socket failed, strerr=%s.\n", strerror(errno));
        return -1;
    }
    int want = 0x1000000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) != 0) {
        SELF_LOG_ERROR("set socket option failed, strerr=%s.\n", strerror(errno));
    }
    // The kernel caps the size (net.core.rmem_max): log what it really gave.
    int got = 0;
    socklen_t gl = sizeof(got);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &gl) == 0) {
        g_lastRcvBuf = got;
        SELF_LOG_INFO("socket receive buffer is %d bytes, requested %d bytes.\n", got, want);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
        SELF_LOG_ERROR("bind socket failed, bind path is: %s, strerr=%s.\n", path, strerror(ENAMETOOLONG));
        close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        SELF_LOG_ERROR("bind socket failed, bind path is: %s, strerr=%s.\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    uid_t uid;
    gid_t gid;
    LogOsGetUserIds(&uid, &gid);
    struct group gr;
    struct group *res = nullptr;
    char gbuf[1024];
    if (getgrnam_r(row.group, &gr, gbuf, sizeof(gbuf), &res) == 0 && res != nullptr) {
        gid = res->gr_gid;
    } else {
        // Without the service group the socket keeps the daemon's group.
        SELF_LOG_WARN("%s is not exist, socket %s keeps the daemon's group.\n", row.group, path);
    }
    if (lchown(path, uid, gid) != 0) {
        SELF_LOG_ERROR("Change the socket file: %s group failed, strerr=%s.\n", path, strerror(errno));
        close(fd);
        unlink(path);
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || chmod(path, ApplyPermissionRule(row.mode)) != 0) {
        SELF_LOG_ERROR("chmod %s failed , strerr=%s.\n", path, strerror(errno));
        close(fd);
        unlink(path);
        return -1;
    }
    g_fds[slot] = fd;
    SELF_LOG_INFO("create socket succeed, socket path: %s.\n", path);
    return 0;
}

// A socket that select found readable is read on until it is empty (or a
// burst is over) before select runs again, and its datagrams are taken up
// to a batch at a time (one system call for the batch): a busy socket costs
// a fraction of a system call per datagram, and the other socket waits at
// most a burst. The datagrams of a batch are handed out one by one, in the
// order they came.
constexpr int kBurst = 64;     // batches read without a select between
constexpr int kBatch = 32;     // datagrams read in one call
int g_burstSocket = -1;
int g_burstLeft = 0;

struct Batch {
    char data[kBatch][kMaxDatagram];
    iovec iov[kBatch];
    mmsghdr hdr[kBatch];
    int count = 0;
    int next = 0;
};
Batch *g_batch = nullptr;

// Reads what fd holds, up to a batch, without waiting: the count, or -1.
int FillBatch(int fd)
{
    if (g_batch == nullptr) {
        g_batch = new Batch;
    }
    Batch &b = *g_batch;
    for (int k = 0; k < kBatch; ++k) {
        b.iov[k] = iovec{b.data[k], kMaxDatagram};
        b.hdr[k] = mmsghdr{};
        b.hdr[k].msg_hdr.msg_iov = &b.iov[k];
        b.hdr[k].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, b.hdr, kBatch, MSG_DONTWAIT, nullptr);
    b.count = n > 0 ? n : 0;
    b.next = 0;
    return n;
}

// The next datagram of the batch into buf (at most size bytes kept, as a
// receive into buf would keep): its length, or -1 when the batch is empty.
int TakeFromBatch(char *buf, size_t size)
{
    if (g_batch == nullptr || g_batch->next >= g_batch->count) {
        return -1;
    }
    int k = g_batch->next++;
    size_t n = std::min<size_t>({static_cast<size_t>(g_batch->hdr[k].msg_len), size, kMaxDatagram});
    std::memcpy(buf, g_batch->data[k], n);
    return static_cast<int>(n);
}

int WaitLogDatagram(int count, char *buf, size_t size)
{
    int taken = TakeFromBatch(buf, size);
    if (taken >= 0) {
        return taken;
    }
    if (g_burstSocket >= 0 && g_burstSocket < count && g_burstLeft > 0 && g_fds[g_burstSocket] >= 0) {
        --g_burstLeft;
        int n = FillBatch(g_fds[g_burstSocket]);
        if (n > 0) {
            return TakeFromBatch(buf, size);
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            g_burstSocket = -1;
            return -1;
        }
    }
    g_burstSocket = -1;
    fd_set set;
    FD_ZERO(&set);
    int maxFd = -1;
    for (int i = 0; i < count; ++i) {
        if (g_fds[i] >= 0) {
            FD_SET(g_fds[i], &set);
            maxFd = g_fds[i] > maxFd ? g_fds[i] : maxFd;
        }
    }
    if (maxFd < 0) {
        return -1;
    }
    int wake = SignalWakeFd();
    if (wake >= 0) {
        FD_SET(wake, &set);
        maxFd = wake > maxFd ? wake : maxFd;
    }
    int r = select(maxFd + 1, &set, nullptr, nullptr, nullptr);
    if (r < 0) {
        if (errno != EINTR) {
            SELF_LOG_ERROR("select error, strerr=%s.\n", strerror(errno));
        }
        return -1;
    }
    if (wake >= 0 && FD_ISSET(wake, &set)) {
        return -1;  // a stop signal: the loop reads the flag
    }
    for (int i = 0; i < count; ++i) {
        if (g_fds[i] >= 0 && FD_ISSET(g_fds[i], &set)) {
            int n = FillBatch(g_fds[i]);
            if (n < 0) {
                return errno == EAGAIN ? 0 : -1;
            }
            g_burstSocket = i;
            g_burstLeft = kBurst;
            return n > 0 ? TakeFromBatch(buf, size) : 0;
        }
    }
    return 0;
}

} // namespace

int LastSocketRcvBuf() { return g_lastRcvBuf; }

int TrimLogDatagram(const char *buf, int *size)
{
    if (buf == nullptr || size == nullptr || *size < 0) {
        SELF_LOG_ERROR("receive log failed by socket, size=%d, strerr=%s.\n", size != nullptr ? *size : -1,
                       strerror(errno));
        return -1;
    }
    int n = *size;
    // Trimming never cuts into a binary head: its last bytes are zeros.
    int floor = 0;
    if (n >= static_cast<int>(kLogHeadSize) &&
        Le32(reinterpret_cast<const unsigned char *>(buf)) == kLogHeadMagic) {
        floor = static_cast<int>(kLogHeadSize);
    }
    while (n > floor && (buf[n - 1] == '\0' || buf[n - 1] == '\n')) {
        --n;
    }
    if (n == 0) {
        return -1;
    }
    *size = n;
    return 0;
}

void ParseLogDatagramTo(const char *text, uint32_t len, int defaultType, char *out, size_t outSize,
                        RecordSink sink)
{
    if (text == nullptr || out == nullptr || sink == nullptr || outSize < 2) {
        return;
    }
    uint32_t pos = 0;
    while (pos < len) {
        LogRecordInfo info{};
        info.logType = defaultType;
        bool binary = false;
        if (len > 31 && len - pos >= kLogHeadSize) {
            unsigned char head[kLogHeadSize];
            std::memcpy(head, text + pos, kLogHeadSize);
            if (Le32(head) == kLogHeadMagic) {
                info.subKind = head[4];
                info.processKind = head[5];
                info.logType = head[6];
                info.marker = head[7];
                info.pid = Le32(head + 8);
                info.deviceId = GetCachedHostDeviceId(Le16(head + 16));
                info.reserved18 = Le16(head + 18);
                pos += kLogHeadSize;
                binary = true;
            }
        }
        if (!binary) {
            if (text[pos] == '[') {
                ++pos;
                bool comma = false;
                uint32_t kind = ReadHeadNumber(text, len, &pos, &comma);
                info.processKind = kind != 0 ? 1 : 0;
                if (comma) {
                    info.pid = ReadHeadNumber(text, len, &pos, &comma);
                }
                if (comma) {
                    info.deviceId = GetCachedHostDeviceId(ReadHeadNumber(text, len, &pos, &comma));
                }
                if (comma) {
                    uint32_t type = ReadHeadNumber(text, len, &pos, &comma);
                    info.logType = type >= 3 ? 0 : static_cast<int>(type);
                }
                if (comma) {
                    int32_t sub = static_cast<int32_t>(ReadHeadNumber(text, len, &pos, &comma));
                    info.subKind = sub < 0 ? 0 : static_cast<uint8_t>(sub);
                }
                if (pos < len && text[pos] == ']') {
                    ++pos;
                }
            }
            if (info.processKind == 0 && info.pid == 0) {
                info.processKind = 1;
            }
        }
        // Copy up to the record's terminating zero (or the datagram's end),
        // escaping control bytes; the output never passes outSize - 2.
        size_t o = 0;
        while (pos < len && text[pos] != '\0' && o + 2 < outSize - 1) {
            // A run of bytes that need no escape goes in one copy, as far as
            // the byte-by-byte rule would take them.
            uint32_t run = pos;
            const size_t room = outSize - 3 - o;
            while (run < len && run - pos < room) {
                unsigned char c = static_cast<unsigned char>(text[run]);
                if (c < 32 && c != '\t') {
                    break;
                }
                ++run;
            }
            std::memcpy(out + o, text + pos, run - pos);
            o += run - pos;
            pos = run;
            if (pos >= len || text[pos] == '\0' || o + 2 >= outSize - 1) {
                break;
            }
            unsigned char c = static_cast<unsigned char>(text[pos++]);
            if (c == '\n') {
                out[o++] = ' ';
            } else {
                out[o++] = '^';
                out[o++] = static_cast<char>(c + 64);
            }
        }
        // A zero ends this record; what follows it is parsed as a record of
        // its own (with its own head), so the parser always moves forward.
        while (pos < len && text[pos] == '\0') {
            ++pos;
        }
        if (o > 0) {
            out[o++] = '\n';
            out[o] = '\0';
            sink(out, static_cast<uint32_t>(o), &info);
        }
    }
}

void ParseLogDatagram(const char *text, uint32_t len, int defaultType)
{
    char *out = g_recvBuf != nullptr ? g_recvBuf + kRawArea : nullptr;
    ParseLogDatagramTo(text, len, defaultType, out, kOutArea, DistributeLogRecord);
}

int GetLogSocketPaths(int vfid, char paths[][97], int *count)
{
    const char *ws = GetWorkSpacePath();
    if (vfid >= 32 && vfid <= 63) {
        int n = std::snprintf(paths[0], 97, "%s%s_%d", ws, "/slog", vfid);
        if (n < 0 || n > 95) {
            SELF_LOG_ERROR("sprintf_s vfid failed, vfid=%d.\n", vfid);
            return -1;
        }
        *count = 1;
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        int n = std::snprintf(paths[i], 97, "%s%s", ws, kRows[i].suffix);
        if (n < 0 || n > 95) {
            SELF_LOG_ERROR("sprintf_s vfid failed, vfid=%d.\n", vfid);
            return -1;
        }
    }
    *count = 2;
    return 0;
}

int CreateLogSockets(int vfid, int *count)
{
    if (GetLogSocketPaths(vfid, g_paths, count) != 0) {
        return -1;
    }
    struct stat st;
    if (lstat(GetWorkSpacePath(), &st) != 0) {
        CreateLogDirRecursive(GetWorkSpacePath());
    }
    SELF_LOG_INFO("Total socket num is %u.\n", static_cast<unsigned>(*count));
    for (int i = 0; i < *count; ++i) {
        if (CreateOneSocket(i, g_paths[i], kRows[i]) != 0) {
            SELF_LOG_ERROR("create socket failed, strerr=%s.\n", strerror(errno));
            CloseLogSockets(vfid, i);
            return -1;
        }
    }
    return 0;
}

void CloseLogSockets(int, int count)
{
    for (int i = 0; i < count && i < 2; ++i) {
        if (g_fds[i] >= 0) {
            close(g_fds[i]);
            g_fds[i] = -1;
            unlink(g_paths[i]);
        }
    }
}

int CommunicationInit()
{
    g_recvBuf = static_cast<char *>(LogOsMalloc(kRawArea + kOutArea));
    return g_recvBuf != nullptr ? 0 : -1;
}

void CommunicationExit()
{
    LogOsFree(g_recvBuf);
    g_recvBuf = nullptr;
}

int RunLogReception(int vfid)
{
    int count = 0;
    if (g_recvBuf == nullptr || CreateLogSockets(vfid, &count) != 0) {
        SELF_LOG_ERROR("create communication server failed, quit ovrapin process...\n");
        return -1;
    }
    SELF_LOG_INFO("fileNum is : %u\n", static_cast<unsigned>(count));
    // Nothing reads past what a datagram brought (its end is marked here):
    // the buffer is not cleared for each one.
    auto handOn = [](int n) {
        if (n <= 0 || TrimLogDatagram(g_recvBuf, &n) != 0) {
            return;
        }
        g_recvBuf[n] = '\0';
        ParseLogDatagram(g_recvBuf, static_cast<uint32_t>(n), 0);
    };
    while (GetReceivedSignal() == 0) {
        int n = WaitLogDatagram(count, g_recvBuf, kMaxDatagram);
        if (n == -2) {
            LogOsSleep(10);
            continue;
        }
        handOn(n);
    }
    // Datagrams already taken from a socket in the last batch are handed on
    // before the daemon stops, as each datagram read is: once read, the
    // sender's queue no longer holds them, so nothing else would.
    for (int n; (n = TakeFromBatch(g_recvBuf, kMaxDatagram)) >= 0;) {
        handOn(n);
    }
    CloseLogSockets(vfid, count);
    return 0;
}
