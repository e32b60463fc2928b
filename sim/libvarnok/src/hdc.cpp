// Host-device channels over AF_UNIX stream sockets. Every HAL buffer travels
// as one frame {u32 length, u16 index, u16 count} + bytes, so a buffer of any
// segment size arrives whole; a connecting client first sends a hello frame
// with the identity the device reads as session attributes.
// The frames and the hello are in the byte order of the machine, with no
// padding. The dravolt road tests' host agent (agent.py) speaks this host end
// on the sockets itself, so a change here is made there as well.
#include "varnok/devid.h"
#include "varnok/hdc.h"
#include "varnok/hdc_sim.h"
#include "varnok_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <csignal>
#include <pthread.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kHelloMagic = 0x48444348;  // "HCDH"
constexpr uint32_t kMaxFrame = 16u << 20;     // far above any segment size
constexpr int kHelloWaitMs = 5000;
// The longest a message that has begun to arrive may take to arrive whole
// in the reads with a time limit.
constexpr int kInFlightMs = 5000;

enum HelloState { kHelloPending, kHelloRead, kHelloFailed };

enum class Kind : uint32_t { Client = 0x484c4331, Server = 0x48535631, Session = 0x48534531 };

struct Hello {
    uint32_t magic;
    int32_t pid;
    int32_t runEnv;
    int32_t vfId;
    int32_t devId;
};

struct FrameHead {
    uint32_t len;
    uint16_t index;
    uint16_t count;
};

struct Client {
    Kind kind = Kind::Client;
    int serviceType = 0;
};

struct Server {
    Kind kind = Kind::Server;
    int fd = -1;
    int devId = 0;
    int serviceType = 0;
    std::string path;
};

struct Session {
    Kind kind = Kind::Session;
    int fd = -1;
    int devId = 0;
    int pid = 0;
    int runEnv = HDC_RUN_ENV_PHYSICAL;
    int vfId = 0;
    bool accepted = false;  // the device end of the session (from accept)
    std::mutex sendMutex;
    std::mutex recvMutex;
    int users = 0;  // threads inside a send or receive (under g_sessionsMutex)
    // The device end reads the host's hello on first use, not in accept, so
    // a connection that stays silent holds up no other. pid, runEnv and vfId
    // are written under helloMutex before the state becomes read.
    std::mutex helloMutex;
    std::atomic<int> hello{kHelloRead};
};

// The open sessions. A handle is looked up here rather than read, so a
// closed one is refused without touching freed memory. A thread sending or
// receiving holds a use of its session; closing wakes such threads (the
// socket is shut down) and frees the session once they have left, as
// closing a session on the device ends the calls blocked on it.
std::mutex g_sessionsMutex;
std::condition_variable g_sessionsCv;
std::set<const void *> g_sessions;

void AddSession(Session *s)
{
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    g_sessions.insert(s);
}

class SessionUse {
public:
    explicit SessionUse(void *p)
    {
        std::lock_guard<std::mutex> lock(g_sessionsMutex);
        if (g_sessions.count(p) != 0) {
            s_ = static_cast<Session *>(p);
            s_->users++;
        }
    }
    ~SessionUse()
    {
        if (s_ != nullptr) {
            std::lock_guard<std::mutex> lock(g_sessionsMutex);
            if (--s_->users == 0) {
                g_sessionsCv.notify_all();
            }
        }
    }
    SessionUse(const SessionUse &) = delete;
    SessionUse &operator=(const SessionUse &) = delete;
    Session *get() const { return s_; }

private:
    Session *s_ = nullptr;
};

std::atomic<int> g_runEnv{HDC_RUN_ENV_PHYSICAL};
std::atomic<int> g_vfId{0};

std::string HdcPath(const std::string &rel)
{
    return varnok::StatePath("hdc/" + rel);
}

// ---- settings, injections and journal (files shared between processes) ----

bool FileExists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

std::string ReadAll(int fd)
{
    std::string s;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// The settings, the presence of injections and the journal switch change
// only through the test controls below, in any process. Each change bumps a
// counter in the shared, mapped file "generation"; a process keeps what it
// read of the three files and reads them again only once the counter has
// moved, so a call costs no file-system access while nothing changes. Without
// the mapping every call reads the files, as it would without the cache.
struct Snapshot {
    uint64_t generation = 0;
    bool valid = false;
    bool injections = false;
    bool journal = false;
    std::map<int, uint32_t> segments;
};

std::map<int, uint32_t> ReadSegments();

// The mapped counter and the file it maps. A test may remove the whole state
// directory and a later process make the file anew: the mapping is checked
// against the file at the path whenever the counter is bumped or seen to
// move (rare events), so no process keeps watching a file nobody bumps. A
// mapping given up is left in place, as another thread may still read it.
struct GenerationMap {
    std::mutex mutex;
    std::atomic<uint64_t *> word{nullptr};
    dev_t dev = 0;
    ino_t ino = 0;
    bool tried = false;
};

GenerationMap &Generation()
{
    static GenerationMap g;
    return g;
}

// Maps the file now at the path if it is not the one mapped; the mapping
// before when it changed (else null).
uint64_t *RefreshGeneration()
{
    GenerationMap &g = Generation();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.tried = true;
    if (!varnok::MakeDirs(HdcPath(""))) {
        return nullptr;
    }
    int fd = open(HdcPath("generation").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    uint64_t *before = g.word.load(std::memory_order_acquire);
    uint64_t *replaced = nullptr;
    if (fstat(fd, &st) == 0 && (before == nullptr || st.st_dev != g.dev || st.st_ino != g.ino) &&
        (st.st_size >= 8 || ftruncate(fd, 8) == 0)) {
        void *p = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            g.dev = st.st_dev;
            g.ino = st.st_ino;
            g.word.store(static_cast<uint64_t *>(p), std::memory_order_release);
            replaced = before;
        }
    }
    close(fd);
    return replaced;
}

uint64_t *GenerationWord()
{
    GenerationMap &g = Generation();
    uint64_t *w = g.word.load(std::memory_order_acquire);
    if (w == nullptr && !g.tried) {
        RefreshGeneration();
        w = g.word.load(std::memory_order_acquire);
    }
    return w;
}

// Called after every change of the files: other processes and threads read
// them again on their next call. A process still watching a file that has
// been replaced sees the bump of that one and moves to the new file.
void BumpGeneration()
{
    uint64_t *old = RefreshGeneration();
    if (old != nullptr) {
        __atomic_fetch_add(old, 1, __ATOMIC_ACQ_REL);
    }
    if (uint64_t *w = GenerationWord()) {
        __atomic_fetch_add(w, 1, __ATOMIC_ACQ_REL);
    }
}

std::mutex g_snapshotMutex;
Snapshot g_snapshot;

// The snapshot of the files as of now; call with g_snapshotMutex held.
const Snapshot &CurrentLocked()
{
    uint64_t *w = GenerationWord();
    uint64_t gen = w == nullptr ? 0 : __atomic_load_n(w, __ATOMIC_ACQUIRE);
    if (w != nullptr && g_snapshot.valid && g_snapshot.generation == gen) {
        return g_snapshot;
    }
    if (w != nullptr && g_snapshot.valid) {
        // The counter moved: the file it lives in may have been replaced.
        RefreshGeneration();
        w = GenerationWord();
        gen = w == nullptr ? 0 : __atomic_load_n(w, __ATOMIC_ACQUIRE);
    }
    Snapshot s;
    s.generation = gen;
    struct stat st;
    s.injections = stat(HdcPath("inject").c_str(), &st) == 0 && st.st_size > 0;
    s.journal = FileExists(HdcPath("journal.on"));
    s.segments = ReadSegments();
    s.valid = w != nullptr;
    g_snapshot = std::move(s);
    return g_snapshot;
}

Snapshot Current()
{
    std::lock_guard<std::mutex> lock(g_snapshotMutex);
    return CurrentLocked();
}

bool JournalOn()
{
    uint64_t *w = GenerationWord();
    uint64_t gen = w == nullptr ? 0 : __atomic_load_n(w, __ATOMIC_ACQUIRE);
    {
        std::lock_guard<std::mutex> lock(g_snapshotMutex);
        if (w != nullptr && g_snapshot.valid && g_snapshot.generation == gen) {
            return g_snapshot.journal;
        }
    }
    return Current().journal;
}

void Journal(const char *call, int result)
{
    if (!JournalOn()) {
        return;
    }
    int fd = open(HdcPath("journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    char line[160];
    int n = std::snprintf(line, sizeof(line), "%d %s %d\n", static_cast<int>(getpid()), call, result);
    if (n > 0) {
        ssize_t w = write(fd, line, static_cast<size_t>(n));
        (void)w;
    }
    close(fd);
}

bool InjectionsSet()
{
    uint64_t *w = GenerationWord();
    uint64_t gen = w == nullptr ? 0 : __atomic_load_n(w, __ATOMIC_ACQUIRE);
    {
        std::lock_guard<std::mutex> lock(g_snapshotMutex);
        if (w != nullptr && g_snapshot.valid && g_snapshot.generation == gen) {
            return g_snapshot.injections;
        }
    }
    return Current().injections;
}

// The code an injection makes `call` fail with (0: none). pid is the
// session's peer pid, -1 for calls without a session; side ("device" or
// "host", null without a session) lets an injection named "<call>@<side>"
// hit one end of the sessions only.
int Injected(const char *call, int pid, const char *side = nullptr)
{
    if (!InjectionsSet()) {
        return 0;
    }
    const std::string path = HdcPath("inject");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return 0;
    }
    int code = 0;
    if (flock(fd, LOCK_EX) == 0) {
        std::string text = ReadAll(fd);
        std::string out;
        size_t pos = 0;
        bool taken = false;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            char name[64];
            int c = 0, count = 0, p = -1;
            if (std::sscanf(line.c_str(), "%63s %d %d %d", name, &c, &count, &p) != 4) {
                continue;
            }
            bool named = std::strcmp(name, call) == 0 ||
                         (side != nullptr && std::string(name) == std::string(call) + "@" + side);
            if (!taken && named && (p == -1 || p == pid) && count != 0) {
                taken = true;
                code = c;
                if (count > 0) {
                    --count;
                }
                if (count == 0) {
                    continue;
                }
            }
            out += std::string(name) + " " + std::to_string(c) + " " + std::to_string(count) + " " +
                   std::to_string(p) + "\n";
        }
        if (taken) {
            if (ftruncate(fd, 0) == 0) {
                ssize_t w = pwrite(fd, out.data(), out.size(), 0);
                (void)w;
            }
            // The last count of the file may have run out.
            BumpGeneration();
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
    return code;
}

int Result(const char *call, int r)
{
    Journal(call, r);
    return r;
}

#define HDC_INJECT(call, pid)                      \
    do {                                           \
        if (int injected_ = Injected(call, pid)) { \
            return Result(call, injected_);        \
        }                                          \
    } while (0)

#define HDC_INJECT_SESSION(call, session)                                                    \
    do {                                                                                     \
        if (InjectionsSet()) {                                                               \
            if (int injected_ = Injected(call, SessionPid(session), SessionSide(session))) { \
                return Result(call, injected_);                                              \
            }                                                                                \
        }                                                                                    \
    } while (0)

std::map<int, uint32_t> Segments()
{
    return Current().segments;
}

std::map<int, uint32_t> ReadSegments()
{
    std::map<int, uint32_t> m;
    std::FILE *f = std::fopen(HdcPath("settings").c_str(), "re");
    if (f == nullptr) {
        return m;
    }
    char line[128];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        int dev = 0;
        unsigned long bytes = 0;
        if (std::sscanf(line, "segment %d %lu", &dev, &bytes) == 2 && bytes > 0 && bytes <= UINT32_MAX) {
            m[dev] = static_cast<uint32_t>(bytes);
        }
    }
    std::fclose(f);
    return m;
}

// Looked up in place: a send copies nothing of the settings.
uint32_t SegmentOf(int devId)
{
    std::lock_guard<std::mutex> lock(g_snapshotMutex);
    const std::map<int, uint32_t> &m = CurrentLocked().segments;
    auto it = m.find(devId);
    return it == m.end() ? HDC_SEGMENT_DEFAULT : it->second;
}

bool DeviceListed(int devId)
{
    uint32_t ids[VARNOK_MAX_DEVICES];
    uint32_t got = 0;
    if (devId < 0 || drvGetDeviceLocalIDs(ids, VARNOK_MAX_DEVICES, &got) != 0) {
        return false;
    }
    for (uint32_t i = 0; i < got; ++i) {
        if (ids[i] == static_cast<uint32_t>(devId)) {
            return true;
        }
    }
    return false;
}

// ---- sockets ----

// A socket address for path; a path too long for sun_path is reached through
// the directory's descriptor (dirFd, closed by the caller).
bool Address(const std::string &path, sockaddr_un &addr, int &dirFd)
{
    dirFd = -1;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::string p = path;
    if (p.size() >= sizeof(addr.sun_path)) {
        size_t slash = p.rfind('/');
        dirFd = open(p.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) {
            return false;
        }
        p = "/proc/self/fd/" + std::to_string(dirFd) + p.substr(slash);
        if (p.size() >= sizeof(addr.sun_path)) {
            close(dirFd);
            dirFd = -1;
            return false;
        }
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

std::string ServerPath(int devId, int serviceType)
{
    return HdcPath("dev" + std::to_string(devId) + "/svc" + std::to_string(serviceType));
}

int ConnectTo(const std::string &path)
{
    sockaddr_un addr;
    int dirFd = -1;
    if (!Address(path, addr, dirFd)) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        fd = -1;
    }
    if (dirFd >= 0) {
        close(dirFd);
    }
    return fd;
}

// Waits until fd is readable: 1 readable, 0 timed out, -1 error.
int WaitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r < 0 ? -1 : (r == 0 ? 0 : 1);
    }
}

using Clock = std::chrono::steady_clock;

// Reads exactly len bytes: 0 done, HDC_ERR_CLOSED at end of stream. With a
// deadline, the receives do not block: what has arrived is taken at once,
// and only when nothing is there is there a wait for data up to the
// deadline; HDC_ERR_NO_DATA is the result once it has passed.
int ReadFull(int fd, void *buf, size_t len, const Clock::time_point *deadline = nullptr)
{
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, deadline != nullptr ? MSG_DONTWAIT : 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && deadline != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0 || WaitReadable(fd, static_cast<int>(std::min<long long>(left, INT_MAX))) == 0) {
                return HDC_ERR_NO_DATA;
            }
            continue;
        }
        if (n <= 0) {
            return (n == 0 || errno == ECONNRESET || errno == EPIPE) ? HDC_ERR_CLOSED : HDC_ERR_INNER;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return HDC_OK;
}

// Waits until fd has room to write: 1 room, 0 timed out, -1 error.
int WaitWritable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r > 0 && (p.revents & POLLOUT) == 0) {
            return -1;  // hung up or failed: the send reports which
        }
        return r < 0 ? -1 : (r == 0 ? 0 : 1);
    }
}

// Sends every byte of iov: HDC_OK, HDC_ERR_CLOSED when the peer is gone.
// With a deadline the sends do not block: what fits goes at once, and only
// a full channel waits for room, up to the deadline; HDC_ERR_NO_DATA is the
// result once it has passed (*sent tells whether any byte went out).
int SendFull(int fd, iovec *iov, int iovcnt, const Clock::time_point *deadline = nullptr, bool *sent = nullptr)
{
    while (iovcnt > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(iovcnt);
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | (deadline != nullptr ? MSG_DONTWAIT : 0));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && deadline != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0 || WaitWritable(fd, static_cast<int>(std::min<long long>(left, INT_MAX))) == 0) {
                return HDC_ERR_NO_DATA;
            }
            continue;
        }
        if (n < 0) {
            return (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) ? HDC_ERR_CLOSED : HDC_ERR_INNER;
        }
        if (sent != nullptr && n > 0) {
            *sent = true;
        }
        size_t left = static_cast<size_t>(n);
        while (iovcnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --iovcnt;
        }
        if (iovcnt > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return HDC_OK;
}

// A session's socket holds up to this much in flight each way (where the
// system allows it; the rest of the default otherwise), as a channel's
// buffers hold several segments: a sender of whole segments seldom waits
// in the middle of one, and each buffer goes out in one send.
constexpr int kChannelBytes = 4 << 20;

void SizeChannel(int fd)
{
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kChannelBytes, sizeof(kChannelBytes));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kChannelBytes, sizeof(kChannelBytes));
}

bool PeerClosed(const Session *s)
{
    pollfd p{s->fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Reads the hello of an accepted session if it has not been read yet, by
// the deadline (null: without limit). A hello that does not arrive whole, or is not one, closes the
// session (HDC_ERR_CLOSED): what follows on the stream cannot be trusted.
int EnsureHello(Session *s, const Clock::time_point *deadline)
{
    if (s->hello.load(std::memory_order_acquire) == kHelloRead) {
        return HDC_OK;
    }
    std::lock_guard<std::mutex> lock(s->helloMutex);
    int state = s->hello.load(std::memory_order_acquire);
    if (state != kHelloPending) {
        return state == kHelloRead ? HDC_OK : HDC_ERR_CLOSED;
    }
    Hello h{};
    if (ReadFull(s->fd, &h, sizeof(h), deadline) != HDC_OK || h.magic != kHelloMagic) {
        s->hello.store(kHelloFailed, std::memory_order_release);
        shutdown(s->fd, SHUT_RDWR);
        return HDC_ERR_CLOSED;
    }
    s->pid = h.pid;
    s->runEnv = h.runEnv;
    s->vfId = h.vfId;
    s->hello.store(kHelloRead, std::memory_order_release);
    return HDC_OK;
}

template <typename T>
T *As(void *p, Kind k)
{
    T *t = static_cast<T *>(p);
    return (t != nullptr && t->kind == k) ? t : nullptr;
}

Session *AsSession(void *p)
{
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    return g_sessions.count(p) != 0 ? static_cast<Session *>(p) : nullptr;
}

// The peer pid that injections match: known from the hello, which is read
// here when it has not been yet.
int SessionPid(void *p)
{
    SessionUse use(p);
    Session *s = use.get();
    if (s == nullptr) {
        return -1;
    }
    const Clock::time_point helloBy = Clock::now() + std::chrono::milliseconds(kHelloWaitMs);
    return EnsureHello(s, &helloBy) == HDC_OK ? s->pid : -1;
}

const char *SessionSide(void *p)
{
    Session *s = AsSession(p);
    return s == nullptr ? nullptr : (s->accepted ? "device" : "host");
}

int Connect(int peerDevId, int hostPid, HDC_CLIENT client, HDC_SESSION *session)
{
    Client *c = As<Client>(client, Kind::Client);
    if (c == nullptr || session == nullptr || peerDevId < 0) {
        return HDC_ERR_PARAM;
    }
    int fd = ConnectTo(ServerPath(peerDevId, c->serviceType));
    if (fd < 0) {
        return HDC_ERR_NO_SERVER;
    }
    SizeChannel(fd);
    auto s = std::make_unique<Session>();
    s->fd = fd;
    s->devId = peerDevId;
    s->pid = hostPid;
    s->runEnv = g_runEnv.load();
    s->vfId = g_vfId.load();
    Hello h{kHelloMagic, hostPid, s->runEnv, s->vfId, peerDevId};
    iovec iov{&h, sizeof(h)};
    if (SendFull(fd, &iov, 1) != HDC_OK) {
        close(fd);
        return HDC_ERR_NO_SERVER;
    }
    AddSession(s.get());
    *session = s.release();
    return HDC_OK;
}

} // namespace

// ---- messages ----

// A buffer to send (nothing owned): head, then fileLen bytes of fd from
// offset when fd is a descriptor, then tail.
struct OutBuf {
    const char *head = nullptr;
    size_t headLen = 0;
    int fd = -1;
    int64_t offset = 0;
    size_t fileLen = 0;
    const char *tail = nullptr;
    size_t tailLen = 0;
    size_t Total() const { return headLen + fileLen + tailLen; }
};

struct drvHdcMsg {
    Session *session;
    int capacity;
    std::vector<OutBuf> out;   // buffers to send
    // Buffers received (owned); their storage is kept for the next receive
    // on the same message, so a stream of large buffers allocates once.
    struct InBuf {
        std::unique_ptr<char[]> data;
        size_t cap = 0;
        size_t len = 0;
    };
    std::vector<InBuf> in;
    size_t inCount = 0;
};

namespace {

// A pipe of this thread through which a file's bytes go from its pages onto
// a channel: loaded whole first, so a file that ends early is found before
// anything of its buffer goes out, then spliced into the socket. The pages
// are referenced, never copied, on their way to the peer.
class FilePipe {
public:
    enum Load { kLoaded, kShort, kUnable };
    FilePipe() = default;
    FilePipe(const FilePipe &) = delete;
    FilePipe &operator=(const FilePipe &) = delete;
    ~FilePipe() { Reset(); }
    // Drops the pipe and whatever it still holds; the next use makes a new one.
    void Reset()
    {
        for (int &fd : fds_) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    Load Fill(int fd, int64_t offset, size_t len)
    {
        const long page = sysconf(_SC_PAGESIZE);
        const size_t slots = (static_cast<size_t>(offset % page) + len + static_cast<size_t>(page) - 1) /
                             static_cast<size_t>(page);
        if (!Ready() || slots > capacity_ / static_cast<size_t>(page)) {
            return kUnable;
        }
        loff_t at = offset;
        size_t got = 0;
        while (got < len) {
            ssize_t n = splice(fd, &at, fds_[1], nullptr, len - got, SPLICE_F_NONBLOCK);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                Reset();
                return n == 0 ? kShort : kUnable;
            }
            got += static_cast<size_t>(n);
        }
        return kLoaded;
    }
    // Moves the len bytes loaded onto the socket, within the deadline when
    // there is one (the socket's send time-out, which only the sends under
    // the session's send lock use, says how long the kernel may wait).
    int SendTo(int sock, size_t len, const Clock::time_point *deadline, bool *sent, bool *timeoutSet)
    {
        while (len > 0) {
            if (deadline != nullptr) {
                auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()).count();
                if (left <= 0) {
                    Reset();
                    return HDC_ERR_NO_DATA;
                }
                timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
                setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                *timeoutSet = true;
            }
            ssize_t n = splice(fds_[0], nullptr, sock, nullptr, len, SPLICE_F_MOVE);
            if (n < 0 && (errno == EINTR || (deadline != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)))) {
                continue;
            }
            if (n <= 0) {
                int e = errno;
                Reset();
                return n < 0 && (e == EPIPE || e == ECONNRESET || e == ENOTCONN) ? HDC_ERR_CLOSED : HDC_ERR_INNER;
            }
            *sent = true;
            len -= static_cast<size_t>(n);
        }
        return HDC_OK;
    }

private:
    bool Ready()
    {
        if (fds_[0] >= 0) {
            return true;
        }
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            fds_[0] = fds_[1] = -1;
            return false;
        }
        // Room for the largest buffer a channel takes, at any page offset.
        int size = fcntl(fds_[1], F_SETPIPE_SZ, kPipeBytes);
        if (size < 0) {
            size = fcntl(fds_[1], F_GETPIPE_SZ);
        }
        capacity_ = size > 0 ? static_cast<size_t>(size) : 0;
        return true;
    }
    static constexpr int kPipeBytes = 1 << 20;
    int fds_[2] = {-1, -1};
    size_t capacity_ = 0;
};

FilePipe &ThreadFilePipe()
{
    thread_local FilePipe pipe;
    return pipe;
}

// The frames of one message, gathered into as few sends as they allow: the
// memory parts go in vectored sends, a file's bytes through the thread's
// pipe (or, where a pipe cannot take them, read into memory first).
class FrameSender {
public:
    FrameSender(int fd, const Clock::time_point *limit) : fd_(fd), limit_(limit) {}
    FrameSender(const FrameSender &) = delete;
    FrameSender &operator=(const FrameSender &) = delete;
    ~FrameSender() { EndFileSends(); }

    bool sent = false;  // some byte of the message went out

    int Frame(const OutBuf &b, uint16_t index, uint16_t count)
    {
        if (heads_ == kFrames || iovs_ + kIovsPerFrame > kIovs) {
            if (int r = Flush()) {
                return r;
            }
        }
        FrameHead &h = head_[heads_++];
        h = FrameHead{static_cast<uint32_t>(b.Total()), index, count};
        Add(&h, sizeof(h));
        Add(b.head, b.headLen);
        if (b.fd >= 0) {
            if (int r = FileBytes(b)) {
                return r;
            }
        }
        Add(b.tail, b.tailLen);
        return HDC_OK;
    }

    int Flush()
    {
        if (iovs_ == 0) {
            return HDC_OK;
        }
        int r = SendFull(fd_, iov_, iovs_, limit_, &sent);
        iovs_ = 0;
        heads_ = 0;
        return r;
    }

    // Puts back the socket's send time-out and this thread's signal mask.
    void EndFileSends()
    {
        if (timeoutSet_) {
            timeval zero{0, 0};
            setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof(zero));
            timeoutSet_ = false;
        }
        if (masked_) {
            // A splice to a socket whose peer has gone raises SIGPIPE (it
            // has no flag to keep it back, as MSG_NOSIGNAL does for the
            // vectored sends): one raised here is taken before the mask goes.
            if (!pipePending_) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGPIPE);
                timespec none{0, 0};
                while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
                }
            }
            pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
            masked_ = false;
        }
    }

private:
    void Add(const void *p, size_t len)
    {
        if (len > 0) {
            iov_[iovs_++] = iovec{const_cast<void *>(p), len};
        }
    }

    int FileBytes(const OutBuf &b)
    {
        FilePipe &pipe = ThreadFilePipe();
        FilePipe::Load loaded = pipe.Fill(b.fd, b.offset, b.fileLen);
        if (loaded == FilePipe::kShort) {
            return HDC_ERR_FILE_SHORT;
        }
        if (loaded == FilePipe::kLoaded) {
            MaskPipeSignal();
            int r = Flush();
            if (r != HDC_OK) {
                pipe.Reset();
                return r;
            }
            return pipe.SendTo(fd_, b.fileLen, limit_, &sent, &timeoutSet_);
        }
        // No pipe for it (or a file that cannot be spliced): read into memory.
        std::unique_ptr<char[]> copy(new char[b.fileLen]);
        size_t got = 0;
        while (got < b.fileLen) {
            ssize_t n = pread(b.fd, copy.get() + got, b.fileLen - got, static_cast<off_t>(b.offset + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return n == 0 ? HDC_ERR_FILE_SHORT : HDC_ERR_INNER;
            }
            got += static_cast<size_t>(n);
        }
        Add(copy.get(), b.fileLen);
        held_.push_back(std::move(copy));
        return HDC_OK;
    }

    void MaskPipeSignal()
    {
        if (masked_) {
            return;
        }
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
        sigset_t pending;
        pipePending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        masked_ = true;
    }

    static constexpr int kFrames = 32;
    static constexpr int kIovsPerFrame = 4;  // frame head, head, file bytes read into memory, tail
    static constexpr int kIovs = kFrames * kIovsPerFrame;
    int fd_;
    const Clock::time_point *limit_;
    FrameHead head_[kFrames];
    iovec iov_[kIovs];
    int heads_ = 0;
    int iovs_ = 0;
    std::vector<std::unique_ptr<char[]>> held_;
    bool timeoutSet_ = false;
    bool masked_ = false;
    bool pipePending_ = false;
    sigset_t oldMask_;
};

} // namespace

extern "C" {

int drvHdcClientCreate(HDC_CLIENT *client, int maxSessionNum, int serviceType, int flag)
{
    (void)flag;
    HDC_INJECT("drvHdcClientCreate", -1);
    if (client == nullptr || maxSessionNum <= 0 || serviceType < 0) {
        return Result("drvHdcClientCreate", HDC_ERR_PARAM);
    }
    auto *c = new Client;
    c->serviceType = serviceType;
    *client = c;
    return Result("drvHdcClientCreate", HDC_OK);
}

int drvHdcClientDestroy(HDC_CLIENT client)
{
    HDC_INJECT("drvHdcClientDestroy", -1);
    Client *c = As<Client>(client, Kind::Client);
    if (c == nullptr) {
        return Result("drvHdcClientDestroy", HDC_ERR_PARAM);
    }
    c->kind = Kind{};
    delete c;
    return Result("drvHdcClientDestroy", HDC_OK);
}

int drvHdcSessionConnect(int peerNode, int peerDevId, HDC_CLIENT client, HDC_SESSION *session)
{
    (void)peerNode;
    HDC_INJECT("drvHdcSessionConnect", static_cast<int>(getpid()));
    return Result("drvHdcSessionConnect", Connect(peerDevId, static_cast<int>(getpid()), client, session));
}

int halHdcSessionConnectEx(int peerNode, int peerDevId, int hostPid, HDC_CLIENT client, HDC_SESSION *session)
{
    (void)peerNode;
    HDC_INJECT("halHdcSessionConnectEx", hostPid);
    if (hostPid < 0) {
        return Result("halHdcSessionConnectEx", HDC_ERR_PARAM);
    }
    return Result("halHdcSessionConnectEx", Connect(peerDevId, hostPid, client, session));
}

int drvHdcServerCreate(int devId, int serviceType, HDC_SERVER *server)
{
    HDC_INJECT("drvHdcServerCreate", -1);
    if (server == nullptr || serviceType < 0 || !DeviceListed(devId)) {
        return Result("drvHdcServerCreate", HDC_ERR_PARAM);
    }
    std::string path = ServerPath(devId, serviceType);
    if (!varnok::MakeDirs(path.substr(0, path.rfind('/')))) {
        return Result("drvHdcServerCreate", HDC_ERR_INNER);
    }
    // A socket file left by a server that is gone is taken over; a live one
    // keeps its service.
    int probe = ConnectTo(path);
    if (probe >= 0) {
        close(probe);
        return Result("drvHdcServerCreate", HDC_ERR_BUSY);
    }
    // The socket is bound under a name of its own and put in place once it
    // listens: a host that finds the path can connect at once.
    const std::string bound = path + ".new" + std::to_string(static_cast<int>(getpid()));
    unlink(bound.c_str());
    sockaddr_un addr;
    int dirFd = -1;
    if (!Address(bound, addr, dirFd)) {
        return Result("drvHdcServerCreate", HDC_ERR_INNER);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 && listen(fd, 512) == 0 &&
              rename(bound.c_str(), path.c_str()) == 0;
    if (dirFd >= 0) {
        close(dirFd);
    }
    if (!ok) {
        unlink(bound.c_str());
        if (fd >= 0) {
            close(fd);
        }
        return Result("drvHdcServerCreate", HDC_ERR_INNER);
    }
    auto *s = new Server;
    s->fd = fd;
    s->devId = devId;
    s->serviceType = serviceType;
    s->path = path;
    *server = s;
    return Result("drvHdcServerCreate", HDC_OK);
}

int drvHdcServerDestroy(HDC_SERVER server)
{
    HDC_INJECT("drvHdcServerDestroy", -1);
    Server *s = As<Server>(server, Kind::Server);
    if (s == nullptr) {
        return Result("drvHdcServerDestroy", HDC_ERR_PARAM);
    }
    unlink(s->path.c_str());
    close(s->fd);
    s->kind = Kind{};
    delete s;
    return Result("drvHdcServerDestroy", HDC_OK);
}

int drvHdcSessionAccept(HDC_SERVER server, HDC_SESSION *session)
{
    HDC_INJECT("drvHdcSessionAccept", -1);
    Server *srv = As<Server>(server, Kind::Server);
    if (srv == nullptr || session == nullptr) {
        return Result("drvHdcSessionAccept", HDC_ERR_PARAM);
    }
    int fd;
    do {
        fd = accept4(srv->fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return Result("drvHdcSessionAccept", HDC_ERR_INNER);
    }
    SizeChannel(fd);
    // The hello is read on the session's first use (EnsureHello).
    auto *s = new Session;
    s->fd = fd;
    s->devId = srv->devId;
    s->hello.store(kHelloPending);
    s->accepted = true;
    AddSession(s);
    *session = s;
    return Result("drvHdcSessionAccept", HDC_OK);
}

int drvHdcSetSessionReference(HDC_SESSION session)
{
    HDC_INJECT_SESSION("drvHdcSetSessionReference", session);
    return Result("drvHdcSetSessionReference", AsSession(session) != nullptr ? HDC_OK : HDC_ERR_PARAM);
}

int drvHdcSessionClose(HDC_SESSION session)
{
    HDC_INJECT_SESSION("drvHdcSessionClose", session);
    Session *s = nullptr;
    {
        std::unique_lock<std::mutex> lock(g_sessionsMutex);
        if (g_sessions.erase(session) == 0) {
            return Result("drvHdcSessionClose", HDC_ERR_PARAM);
        }
        s = static_cast<Session *>(session);
        shutdown(s->fd, SHUT_RDWR);
        g_sessionsCv.wait(lock, [s] { return s->users == 0; });
    }
    close(s->fd);
    s->kind = Kind{};
    delete s;
    return Result("drvHdcSessionClose", HDC_OK);
}

int halHdcGetSessionAttr(HDC_SESSION session, int attr, int *value)
{
    HDC_INJECT_SESSION("halHdcGetSessionAttr", session);
    SessionUse use(session);
    Session *s = use.get();
    if (s == nullptr || value == nullptr) {
        return Result("halHdcGetSessionAttr", HDC_ERR_PARAM);
    }
    // The host's identity is known once its hello is in.
    const Clock::time_point helloBy = Clock::now() + std::chrono::milliseconds(kHelloWaitMs);
    if (attr != HDC_ATTR_STATUS && attr != HDC_ATTR_DEV_ID && EnsureHello(s, &helloBy) != HDC_OK) {
        return Result("halHdcGetSessionAttr", HDC_ERR_CLOSED);
    }
    bool closed = PeerClosed(s);
    if (attr == HDC_ATTR_STATUS) {
        *value = closed ? HDC_SESSION_PEER_CLOSED : HDC_SESSION_CONNECTED;
        return Result("halHdcGetSessionAttr", HDC_OK);
    }
    if (closed) {
        return Result("halHdcGetSessionAttr", HDC_ERR_CLOSED);
    }
    switch (attr) {
    case HDC_ATTR_DEV_ID: *value = s->devId; break;
    case HDC_ATTR_RUN_ENV: *value = s->runEnv; break;
    case HDC_ATTR_VFID: *value = s->vfId; break;
    case HDC_ATTR_PEER_PID: *value = s->pid; break;
    case HDC_ATTR_UNREAD: {
        int queued = 0;
        if (ioctl(s->fd, SIOCOUTQ, &queued) != 0) {
            return Result("halHdcGetSessionAttr", HDC_ERR_INNER);
        }
        *value = queued;
        break;
    }
    default: return Result("halHdcGetSessionAttr", HDC_ERR_PARAM);
    }
    return Result("halHdcGetSessionAttr", HDC_OK);
}

int drvHdcGetCapacity(struct drvHdcCapacity *capacity)
{
    HDC_INJECT("drvHdcGetCapacity", -1);
    if (capacity == nullptr) {
        return Result("drvHdcGetCapacity", HDC_ERR_PARAM);
    }
    std::map<int, uint32_t> m;
    bool allDefault;
    {
        // With no device set apart from the default the answer is the
        // default whichever devices are listed: the device model is not read
        // and nothing is copied.
        std::lock_guard<std::mutex> lock(g_snapshotMutex);
        const std::map<int, uint32_t> &now = CurrentLocked().segments;
        allDefault =
            std::all_of(now.begin(), now.end(), [](const auto &kv) { return kv.second == HDC_SEGMENT_DEFAULT; });
        if (!allDefault) {
            m = now;
        }
    }
    if (allDefault) {
        capacity->maxSegment = HDC_SEGMENT_DEFAULT;
        return Result("drvHdcGetCapacity", HDC_OK);
    }
    uint32_t ids[VARNOK_MAX_DEVICES];
    uint32_t got = 0;
    if (drvGetDeviceLocalIDs(ids, VARNOK_MAX_DEVICES, &got) != 0) {
        return Result("drvHdcGetCapacity", HDC_ERR_INNER);
    }
    uint32_t seg = UINT32_MAX;
    for (uint32_t i = 0; i < got; ++i) {
        auto it = m.find(static_cast<int>(ids[i]));
        seg = std::min(seg, it == m.end() ? HDC_SEGMENT_DEFAULT : it->second);
    }
    capacity->maxSegment = seg == UINT32_MAX ? HDC_SEGMENT_DEFAULT : seg;
    return Result("drvHdcGetCapacity", HDC_OK);
}

int drvHdcAllocMsg(HDC_SESSION session, struct drvHdcMsg **msg, int count)
{
    HDC_INJECT_SESSION("drvHdcAllocMsg", session);
    Session *s = AsSession(session);
    if (s == nullptr || msg == nullptr || count < 1) {
        return Result("drvHdcAllocMsg", HDC_ERR_PARAM);
    }
    *msg = new drvHdcMsg{s, count, {}, {}, 0};
    return Result("drvHdcAllocMsg", HDC_OK);
}

int drvHdcFreeMsg(struct drvHdcMsg *msg)
{
    HDC_INJECT("drvHdcFreeMsg", -1);
    if (msg == nullptr) {
        return Result("drvHdcFreeMsg", HDC_ERR_PARAM);
    }
    delete msg;
    return Result("drvHdcFreeMsg", HDC_OK);
}

int drvHdcReuseMsg(struct drvHdcMsg *msg)
{
    HDC_INJECT("drvHdcReuseMsg", -1);
    if (msg == nullptr) {
        return Result("drvHdcReuseMsg", HDC_ERR_PARAM);
    }
    msg->out.clear();
    msg->inCount = 0;
    return Result("drvHdcReuseMsg", HDC_OK);
}

int drvHdcAddMsgBuffer(struct drvHdcMsg *msg, char *buf, int len)
{
    HDC_INJECT("drvHdcAddMsgBuffer", -1);
    if (msg == nullptr || buf == nullptr || len <= 0 || static_cast<int>(msg->out.size()) >= msg->capacity) {
        return Result("drvHdcAddMsgBuffer", HDC_ERR_PARAM);
    }
    OutBuf b;
    b.head = buf;
    b.headLen = static_cast<size_t>(len);
    msg->out.push_back(b);
    return Result("drvHdcAddMsgBuffer", HDC_OK);
}

int drvHdcAddMsgFileBuffer(struct drvHdcMsg *msg, const char *head, int headLen, int fd, int64_t offset,
                           int fileLen, const char *tail, int tailLen)
{
    HDC_INJECT("drvHdcAddMsgFileBuffer", -1);
    if (msg == nullptr || fd < 0 || offset < 0 || fileLen <= 0 || headLen < 0 || tailLen < 0 ||
        (headLen > 0 && head == nullptr) || (tailLen > 0 && tail == nullptr) ||
        static_cast<int64_t>(headLen) + fileLen + tailLen > INT_MAX ||
        static_cast<int>(msg->out.size()) >= msg->capacity) {
        return Result("drvHdcAddMsgFileBuffer", HDC_ERR_PARAM);
    }
    OutBuf b;
    b.head = head;
    b.headLen = static_cast<size_t>(headLen);
    b.fd = fd;
    b.offset = offset;
    b.fileLen = static_cast<size_t>(fileLen);
    b.tail = tail;
    b.tailLen = static_cast<size_t>(tailLen);
    msg->out.push_back(b);
    return Result("drvHdcAddMsgFileBuffer", HDC_OK);
}

int drvHdcGetMsgBuffer(struct drvHdcMsg *msg, int index, char **buf, int *len)
{
    HDC_INJECT("drvHdcGetMsgBuffer", -1);
    if (msg == nullptr || buf == nullptr || len == nullptr || index < 0 ||
        static_cast<size_t>(index) >= msg->inCount) {
        return Result("drvHdcGetMsgBuffer", HDC_ERR_PARAM);
    }
    *buf = msg->in[static_cast<size_t>(index)].data.get();
    *len = static_cast<int>(msg->in[static_cast<size_t>(index)].len);
    return Result("drvHdcGetMsgBuffer", HDC_OK);
}

int halHdcSend(HDC_SESSION session, struct drvHdcMsg *msg, uint64_t flag, uint32_t timeout)
{
    HDC_INJECT_SESSION("halHdcSend", session);
    SessionUse use(session);
    Session *s = use.get();
    if (s == nullptr || msg == nullptr || msg->out.empty() || msg->out.size() > UINT16_MAX) {
        return Result("halHdcSend", HDC_ERR_PARAM);
    }
    uint32_t seg = SegmentOf(s->devId);
    for (const OutBuf &b : msg->out) {
        if (b.Total() > seg) {
            return Result("halHdcSend", HDC_ERR_PARAM);
        }
    }
    std::lock_guard<std::mutex> lock(s->sendMutex);
    if (flag == HDC_SEND_NOWAIT) {
        pollfd p{s->fd, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) {
            return Result("halHdcSend", (p.revents & (POLLHUP | POLLERR)) != 0 ? HDC_ERR_CLOSED : HDC_ERR_NO_ROOM);
        }
    }
    // A waiting send with a time-out has one deadline for the whole message.
    // When it passes before anything went out the channel stays usable
    // (no room); a message cut short leaves the stream without a boundary to
    // resume at, so the session is closed, as a read cut short closes it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    const Clock::time_point *limit = flag == HDC_SEND_WAIT && timeout > 0 ? &deadline : nullptr;
    FrameSender out(s->fd, limit);
    int r = HDC_OK;
    const uint16_t count = static_cast<uint16_t>(msg->out.size());
    for (uint16_t k = 0; k < count && r == HDC_OK; ++k) {
        r = out.Frame(msg->out[k], k, count);
    }
    if (r == HDC_OK) {
        r = out.Flush();
    }
    out.EndFileSends();
    if (r == HDC_ERR_NO_DATA && !out.sent) {
        r = HDC_ERR_NO_ROOM;
    } else if (r != HDC_OK && out.sent) {
        // Cut short (out of time, a buffer that could not be read to its
        // end, a file that ended early): nothing can follow on the stream.
        shutdown(s->fd, SHUT_RDWR);
        r = HDC_ERR_CLOSED;
    }
    return Result("halHdcSend", r);
}

int halHdcRecv(HDC_SESSION session, struct drvHdcMsg *msg, int bufLen, uint64_t flag, int *recvBufCount,
               uint32_t timeout)
{
    (void)bufLen;
    HDC_INJECT_SESSION("halHdcRecv", session);
    SessionUse use(session);
    Session *s = use.get();
    if (s == nullptr || msg == nullptr || recvBufCount == nullptr || flag > HDC_RECV_TIMEOUT) {
        return Result("halHdcRecv", HDC_ERR_PARAM);
    }
    std::lock_guard<std::mutex> lock(s->recvMutex);
    int wait = flag == HDC_RECV_WAIT ? -1 : (flag == HDC_RECV_NOWAIT ? 0 : static_cast<int>(std::min<uint32_t>(
                                                                              timeout, INT_MAX)));
    const Clock::time_point start = Clock::now();
    // A read that may not wait without limit has one deadline for the whole
    // message: its time-out, or the time a message under way needs at most
    // to arrive, whichever is longer. A peer that stops in the middle of a
    // message cannot hold the reader beyond it; the stream then has no
    // message boundary left to resume at, so the session is closed.
    Clock::time_point deadline = start + std::chrono::milliseconds(std::max(wait, kInFlightMs));
    const Clock::time_point *limit = flag == HDC_RECV_WAIT ? nullptr : &deadline;
    // What has arrived is taken at once: only an empty channel is waited on.
    FrameHead first{};
    size_t firstGot = 0;
    int ready = 0;
    if (s->hello.load(std::memory_order_acquire) == kHelloRead) {
        ssize_t n;
        do {
            n = recv(s->fd, &first, sizeof(first), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
            return Result("halHdcRecv", HDC_ERR_CLOSED);
        }
        if (n > 0) {
            firstGot = static_cast<size_t>(n);
            ready = 1;
        }
    }
    if (firstGot == 0) {
        ready = WaitReadable(s->fd, wait);
    }
    if (firstGot == 0 && ready == 1 && s->hello.load(std::memory_order_acquire) != kHelloRead) {
        // The host's hello comes first on the stream; the wait for a message
        // goes on behind it.
        if (EnsureHello(s, limit) != HDC_OK) {
            return Result("halHdcRecv", HDC_ERR_CLOSED);
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(start + std::chrono::milliseconds(wait) -
                                                                 Clock::now())
                        .count();
        ready = WaitReadable(s->fd, wait < 0 ? -1 : static_cast<int>(std::max<long long>(left, 0)));
    }
    if (ready == 0) {
        return Result("halHdcRecv", HDC_ERR_NO_DATA);
    }
    if (ready < 0) {
        return Result("halHdcRecv", HDC_ERR_INNER);
    }
    msg->inCount = 0;
    for (;;) {
        FrameHead h{};
        int r = HDC_OK;
        if (firstGot > 0) {
            h = first;
            if (firstGot < sizeof(h)) {
                r = ReadFull(s->fd, reinterpret_cast<char *>(&h) + firstGot, sizeof(h) - firstGot, limit);
            }
            firstGot = 0;
        } else {
            r = ReadFull(s->fd, &h, sizeof(h), limit);
        }
        if (r == HDC_OK && (h.len > kMaxFrame || h.count == 0 || h.index != msg->inCount)) {
            r = HDC_ERR_INNER;
        }
        if (r == HDC_ERR_NO_DATA) {
            shutdown(s->fd, SHUT_RDWR);
            r = HDC_ERR_CLOSED;
        }
        if (r != HDC_OK) {
            msg->inCount = 0;
            return Result("halHdcRecv", r);
        }
        if (msg->in.size() <= msg->inCount) {
            msg->in.emplace_back();
        }
        drvHdcMsg::InBuf &b = msg->in[msg->inCount];
        if (b.cap < h.len || !b.data) {
            b.data.reset(new char[h.len == 0 ? 1 : h.len]);
            b.cap = h.len;
        }
        b.len = h.len;
        if (h.len > 0 && (r = ReadFull(s->fd, b.data.get(), h.len, limit)) != HDC_OK) {
            if (r == HDC_ERR_NO_DATA) {
                shutdown(s->fd, SHUT_RDWR);
                r = HDC_ERR_CLOSED;
            }
            msg->inCount = 0;
            return Result("halHdcRecv", r);
        }
        ++msg->inCount;
        if (h.index + 1u == h.count) {
            break;
        }
    }
    *recvBufCount = static_cast<int>(msg->inCount);
    return Result("halHdcRecv", HDC_OK);
}

// ---- test controls read by the calls: platform answer, queued event ----

namespace {

bool ReadSmallFile(const std::string &path, std::string &text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    char buf[64];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    text.assign(buf, static_cast<size_t>(n));
    return true;
}

bool WriteSmallFile(const std::string &path, const std::string &text)
{
    if (!varnok::MakeDirs(HdcPath(""))) {
        return false;
    }
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

void ReadPlatformSetting(uint32_t *info)
{
    std::string text;
    if (ReadSmallFile(HdcPath("platform"), text)) {
        *info = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    }
}

// The queued event is claimed by renaming its file, so one wait of one
// process takes it.
bool TakeQueuedEvent(uint32_t *events)
{
    std::string path = HdcPath("epoll_event");
    std::string claimed = path + ".taken." + std::to_string(getpid());
    if (rename(path.c_str(), claimed.c_str()) != 0) {
        return false;
    }
    std::string text;
    bool ok = ReadSmallFile(claimed, text);
    unlink(claimed.c_str());
    if (ok) {
        *events = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    }
    return ok;
}

} // namespace

int hdcSimSetPlatformInfo(int64_t info)
{
    std::string path = HdcPath("platform");
    if (info < 0) {
        unlink(path.c_str());
        return HDC_OK;
    }
    return WriteSmallFile(path, std::to_string(info)) ? HDC_OK : HDC_ERR_INNER;
}

int hdcSimQueueEpollEvent(uint32_t events)
{
    return WriteSmallFile(HdcPath("epoll_event"), std::to_string(events)) ? HDC_OK : HDC_ERR_INNER;
}

// ---- epoll ----

struct HdcEpoll {
    int fd = -1;
    std::mutex mutex;
    std::map<int, std::unique_ptr<std::pair<Kind, uint64_t>>> entries;  // by socket
};

int drvHdcEpollCreate(int size, HDC_EPOLL *epoll)
{
    HDC_INJECT("drvHdcEpollCreate", -1);
    if (size < 1 || epoll == nullptr) {
        return Result("drvHdcEpollCreate", HDC_ERR_PARAM);
    }
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        return Result("drvHdcEpollCreate", HDC_ERR_INNER);
    }
    auto *e = new HdcEpoll;
    e->fd = fd;
    *epoll = e;
    return Result("drvHdcEpollCreate", HDC_OK);
}

int drvHdcEpollClose(HDC_EPOLL epoll)
{
    HDC_INJECT("drvHdcEpollClose", -1);
    auto *e = static_cast<HdcEpoll *>(epoll);
    if (e == nullptr) {
        return Result("drvHdcEpollClose", HDC_ERR_PARAM);
    }
    close(e->fd);
    delete e;
    return Result("drvHdcEpollClose", HDC_OK);
}

int drvHdcEpollCtl(HDC_EPOLL epoll, int op, void *target, struct drvHdcEvent *event)
{
    HDC_INJECT("drvHdcEpollCtl", -1);
    auto *e = static_cast<HdcEpoll *>(epoll);
    if (e == nullptr || target == nullptr || event == nullptr || (op != HDC_EPOLL_CTL_ADD && op != HDC_EPOLL_CTL_DEL)) {
        return Result("drvHdcEpollCtl", HDC_ERR_PARAM);
    }
    Kind k = *static_cast<Kind *>(target);
    int fd = -1;
    uint32_t ev = 0;
    if (k == Kind::Server) {
        fd = static_cast<Server *>(target)->fd;
        ev = (event->events & HDC_EPOLL_CONN_IN) != 0 ? uint32_t{EPOLLIN} : 0u;
    } else if (k == Kind::Session) {
        fd = static_cast<Session *>(target)->fd;
        ev = ((event->events & HDC_EPOLL_DATA_IN) != 0 ? uint32_t{EPOLLIN} : 0u) |
             ((event->events & HDC_EPOLL_SESSION_CLOSE) != 0 ? uint32_t{EPOLLRDHUP} : 0u);
    } else {
        return Result("drvHdcEpollCtl", HDC_ERR_PARAM);
    }
    std::lock_guard<std::mutex> lock(e->mutex);
    if (op == HDC_EPOLL_CTL_DEL) {
        if (epoll_ctl(e->fd, EPOLL_CTL_DEL, fd, nullptr) != 0) {
            return Result("drvHdcEpollCtl", HDC_ERR_PARAM);
        }
        e->entries.erase(fd);
        return Result("drvHdcEpollCtl", HDC_OK);
    }
    auto entry = std::make_unique<std::pair<Kind, uint64_t>>(k, event->data);
    epoll_event ee{};
    ee.events = ev;
    ee.data.ptr = entry.get();
    if (epoll_ctl(e->fd, EPOLL_CTL_ADD, fd, &ee) != 0) {
        return Result("drvHdcEpollCtl", HDC_ERR_PARAM);
    }
    e->entries[fd] = std::move(entry);
    return Result("drvHdcEpollCtl", HDC_OK);
}

int drvHdcEpollWait(HDC_EPOLL epoll, struct drvHdcEvent *events, int maxEvents, int timeout, int *eventNum)
{
    HDC_INJECT("drvHdcEpollWait", -1);
    auto *e = static_cast<HdcEpoll *>(epoll);
    if (e == nullptr || events == nullptr || maxEvents < 1 || eventNum == nullptr) {
        return Result("drvHdcEpollWait", HDC_ERR_PARAM);
    }
    uint32_t queued = 0;
    if (TakeQueuedEvent(&queued)) {
        events[0].events = queued;
        events[0].data = 0;
        *eventNum = 1;
        return Result("drvHdcEpollWait", HDC_OK);
    }
    std::vector<epoll_event> evs(static_cast<size_t>(std::min(maxEvents, 1024)));
    int n;
    do {
        n = epoll_wait(e->fd, evs.data(), static_cast<int>(evs.size()), timeout < 0 ? -1 : timeout);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return Result("drvHdcEpollWait", HDC_ERR_INNER);
    }
    std::lock_guard<std::mutex> lock(e->mutex);
    int out = 0;
    for (int i = 0; i < n; ++i) {
        auto *entry = static_cast<std::pair<Kind, uint64_t> *>(evs[static_cast<size_t>(i)].data.ptr);
        uint32_t got = evs[static_cast<size_t>(i)].events;
        uint32_t hdc = 0;
        if (entry->first == Kind::Server) {
            hdc = (got & EPOLLIN) != 0 ? HDC_EPOLL_CONN_IN : 0;
        } else if ((got & (EPOLLRDHUP | EPOLLHUP)) != 0) {
            hdc = HDC_EPOLL_SESSION_CLOSE;
        } else if ((got & EPOLLIN) != 0) {
            hdc = HDC_EPOLL_DATA_IN;
        }
        events[out].events = hdc;
        events[out].data = entry->second;
        ++out;
    }
    *eventNum = out;
    return Result("drvHdcEpollWait", HDC_OK);
}

// ---- platform and physical ids ----

int drvGetPlatformInfo(uint32_t *info)
{
    HDC_INJECT("drvGetPlatformInfo", -1);
    if (info == nullptr) {
        return Result("drvGetPlatformInfo", HDC_ERR_PARAM);
    }
    *info = PLATFORM_INFO_DEVICE;
    ReadPlatformSetting(info);
    return Result("drvGetPlatformInfo", HDC_OK);
}

int drvDeviceGetIndexByPhyId(uint32_t phyId, uint32_t *index)
{
    HDC_INJECT("drvDeviceGetIndexByPhyId", -1);
    uint32_t ids[VARNOK_MAX_DEVICES];
    uint32_t got = 0;
    if (index == nullptr || drvGetDeviceLocalIDs(ids, VARNOK_MAX_DEVICES, &got) != 0) {
        return Result("drvDeviceGetIndexByPhyId", HDC_ERR_PARAM);
    }
    for (uint32_t i = 0; i < got; ++i) {
        uint32_t phy = 0;
        if (drvGetDevIDByLocalDevID(ids[i], &phy) == 0 && phy == phyId) {
            *index = ids[i];
            return Result("drvDeviceGetIndexByPhyId", HDC_OK);
        }
    }
    return Result("drvDeviceGetIndexByPhyId", HDC_ERR_PARAM);
}

int drvDeviceGetPhyIdByIndex(uint32_t index, uint32_t *phyId)
{
    HDC_INJECT("drvDeviceGetPhyIdByIndex", -1);
    if (phyId == nullptr || drvGetDevIDByLocalDevID(index, phyId) != 0) {
        return Result("drvDeviceGetPhyIdByIndex", HDC_ERR_PARAM);
    }
    return Result("drvDeviceGetPhyIdByIndex", HDC_OK);
}

// ---- test controls ----

void hdcSimSetClientIdentity(int runEnv, int vfId)
{
    g_runEnv = runEnv;
    g_vfId = vfId;
}

namespace {
bool AppendLine(const std::string &file, const std::string &line)
{
    if (!varnok::MakeDirs(HdcPath(""))) {
        return false;
    }
    int fd = open(HdcPath(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = flock(fd, LOCK_EX) == 0;
    if (ok) {
        ok = lseek(fd, 0, SEEK_END) >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        flock(fd, LOCK_UN);
    }
    close(fd);
    return ok;
}
} // namespace

int hdcSimSetSegment(int devId, uint32_t bytes)
{
    std::map<int, uint32_t> m = Segments();
    if (bytes == 0) {
        m.erase(devId);
    } else {
        m[devId] = bytes;
    }
    std::string text;
    for (const auto &kv : m) {
        text += "segment " + std::to_string(kv.first) + " " + std::to_string(kv.second) + "\n";
    }
    std::string tmp = HdcPath("settings.tmp");
    if (!varnok::MakeDirs(HdcPath(""))) {
        return HDC_ERR_INNER;
    }
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return HDC_ERR_INNER;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    ok = ok && rename(tmp.c_str(), HdcPath("settings").c_str()) == 0;
    BumpGeneration();
    return ok ? HDC_OK : HDC_ERR_INNER;
}

int hdcSimInject(const char *call, int code, int count, int pid)
{
    if (call == nullptr || call[0] == '\0' || std::strlen(call) > 63 || std::strchr(call, ' ') != nullptr) {
        return HDC_ERR_PARAM;
    }
    bool ok = AppendLine("inject", std::string(call) + " " + std::to_string(code) + " " + std::to_string(count) +
                                       " " + std::to_string(pid) + "\n");
    BumpGeneration();
    return ok ? HDC_OK : HDC_ERR_INNER;
}

void hdcSimClearInjections(void)
{
    unlink(HdcPath("inject").c_str());
    BumpGeneration();
}

int hdcSimCutSession(HDC_SESSION session)
{
    Session *s = AsSession(session);
    if (s == nullptr) {
        return HDC_ERR_PARAM;
    }
    return shutdown(s->fd, SHUT_RDWR) == 0 ? HDC_OK : HDC_ERR_INNER;
}

int hdcSimSendPartial(HDC_SESSION session, const char *buf, int len, int bytes)
{
    SessionUse use(session);
    Session *s = use.get();
    if (s == nullptr || buf == nullptr || len <= 0 || bytes < 0) {
        return HDC_ERR_PARAM;
    }
    FrameHead h{static_cast<uint32_t>(len), 0, 1};
    std::string frame(reinterpret_cast<const char *>(&h), sizeof(h));
    frame.append(buf, static_cast<size_t>(len));
    frame.resize(std::min(frame.size(), static_cast<size_t>(bytes)));
    if (frame.empty()) {
        return HDC_OK;
    }
    std::lock_guard<std::mutex> lock(s->sendMutex);
    iovec iov{frame.data(), frame.size()};
    return SendFull(s->fd, &iov, 1);
}

int hdcSimConnectBare(int devId, int serviceType)
{
    return ConnectTo(ServerPath(devId, serviceType));
}

void hdcSimJournal(int on)
{
    if (on != 0) {
        AppendLine("journal.on", "");
    } else {
        unlink(HdcPath("journal.on").c_str());
    }
    BumpGeneration();
}

void hdcSimReset(void)
{
    for (const char *f : {"inject", "settings", "journal", "journal.on", "platform", "epoll_event"}) {
        unlink(HdcPath(f).c_str());
    }
    BumpGeneration();
}

} // extern "C"
