// Named request/response pipes over SEQPACKET sockets, with one reader
// thread per pipe descriptor.
#include "trelmo/trelmo.h"
#include "trelmo/trelmo_test.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum : uint32_t { kHello = 1, kRequest = 2, kResponse = 3 };

struct FrameHead {
    uint32_t kind;
    uint32_t id;
    uint32_t len;
};
constexpr size_t kFrameMax = sizeof(FrameHead) + TRELMO_MAX_DATA;

std::string Root()
{
    // Never destroyed: pipe and log threads may still use it while the
    // process exits.
    static const std::string &root = *new std::string([] {
        const char *r = std::getenv("TORVEL_ROOT");
        std::string s = (r != nullptr && r[0] != '\0') ? r : "/";
        while (!s.empty() && s.back() == '/') {
            s.pop_back();
        }
        return s;
    }());
    return root;
}

std::string EndpointDir() { return Root() + "/run/trelmo"; }

bool ValidName(const char *name)
{
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > TRELMO_MAX_NAME) {
        return false;
    }
    // An endpoint name is one path component.
    return std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

void MakeDirs(const std::string &path)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

bool FillAddr(const char *name, sockaddr_un *addr)
{
    std::string path = EndpointDir() + "/" + name;
    if (path.size() >= sizeof(addr->sun_path)) {
        return false;
    }
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int SendFrame(int fd, uint32_t kind, uint32_t id, const uint8_t *data, uint32_t len)
{
    FrameHead head{kind, id, len};
    iovec iov[2] = {{&head, sizeof(head)}, {const_cast<uint8_t *>(data), len}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = (len > 0 && data != nullptr) ? 2 : 1;
    for (;;) {
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n >= 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

struct Conn {
    int fd = -1;
    int serverFd = -1;
    std::function<void(int, TrelmoRequest *)> handler;
    std::thread reader;
    std::thread::id readerId;
    std::mutex mu;
    std::condition_variable cv;
    bool inCallback = false;
    bool closing = false;
    bool selfClose = false;
    bool peerGone = false;
    uint32_t nextId = 1;
    std::set<uint32_t> waiting;
    std::map<uint32_t, std::vector<uint8_t>> responses;
};

// Process-lifetime tables, never destroyed: reader and accept threads may
// still run while the process exits.
std::mutex &g_mu = *new std::mutex;
std::map<int, std::shared_ptr<Conn>> &g_conns = *new std::map<int, std::shared_ptr<Conn>>;

struct Server {
    int fd = -1;
    std::string path;
    TrelmoServerAttr attr{};
    std::thread acceptor;
};
std::map<int, std::unique_ptr<Server>> &g_servers = *new std::map<int, std::unique_ptr<Server>>;

// Test control: scripted results and the journal. Never destroyed, like the
// server table: reader threads may still journal while the process exits.
std::mutex g_testMu;
std::map<std::string, std::deque<int>> &g_scripts = *new std::map<std::string, std::deque<int>>;
std::vector<std::string> &g_journal = *new std::vector<std::string>;

bool Scripted(const char *call, int *result)
{
    std::lock_guard<std::mutex> lock(g_testMu);
    auto it = g_scripts.find(call);
    if (it == g_scripts.end() || it->second.empty()) {
        return false;
    }
    int v = it->second.front();
    it->second.pop_front();
    if (v == trelmo_test::kPassThrough) {
        return false;
    }
    *result = v;
    return true;
}

int Journal(const std::string &line, int ret)
{
    std::lock_guard<std::mutex> lock(g_testMu);
    g_journal.push_back(line + " ret=" + std::to_string(ret));
    return ret;
}

int JournalFd(const char *call, int fd, uint32_t len, int ret)
{
    return Journal(std::string(call) + " fd=" + std::to_string(fd) + " len=" + std::to_string(len), ret);
}

std::shared_ptr<Conn> Find(int fd)
{
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_conns.find(fd);
    return it == g_conns.end() ? nullptr : it->second;
}

void ReaderLoop(std::shared_ptr<Conn> c)
{
    std::vector<uint8_t> buf(kFrameMax);
    for (;;) {
        ssize_t n = recv(c->fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        FrameHead head;
        if (static_cast<size_t>(n) < sizeof(head)) {
            continue;  // not a frame of ours
        }
        std::memcpy(&head, buf.data(), sizeof(head));
        if (head.len != static_cast<size_t>(n) - sizeof(head)) {
            continue;
        }
        uint8_t *payload = buf.data() + sizeof(head);
        if (head.kind == kResponse) {
            std::lock_guard<std::mutex> lock(c->mu);
            if (c->waiting.count(head.id) != 0) {
                c->responses[head.id].assign(payload, payload + head.len);
                c->cv.notify_all();
            }
            continue;
        }
        if (head.kind != kRequest) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(c->mu);
            if (c->closing) {
                break;
            }
            c->inCallback = true;
        }
        TrelmoRequest req{head.id, payload, head.len};
        if (c->handler) {
            c->handler(c->fd, &req);
        }
        std::lock_guard<std::mutex> lock(c->mu);
        c->inCallback = false;
        c->cv.notify_all();
        if (c->closing) {
            break;
        }
    }
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(c->mu);
        c->peerGone = true;
        c->cv.notify_all();
        if (!c->closing) {
            c->inCallback = true;
            notify = true;
        }
    }
    if (notify) {
        if (c->handler) {
            c->handler(c->fd, nullptr);
        }
        std::lock_guard<std::mutex> lock(c->mu);
        c->inCallback = false;
        c->cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(c->mu);
    if (c->selfClose) {
        // Closed from its own handler: the descriptor goes with this thread.
        close(c->fd);
    }
}

void Register(const std::shared_ptr<Conn> &c)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_conns[c->fd] = c;
}

void StartReader(const std::shared_ptr<Conn> &c)
{
    std::lock_guard<std::mutex> clock(c->mu);
    if (c->closing) {
        return;  // closed from the connect handler
    }
    c->reader = std::thread(ReaderLoop, c);
    c->readerId = c->reader.get_id();
}

size_t ServerConnections(int serverFd)
{
    std::lock_guard<std::mutex> lock(g_mu);
    size_t n = 0;
    for (auto &kv : g_conns) {
        n += kv.second->serverFd == serverFd ? 1 : 0;
    }
    return n;
}

void AcceptLoop(Server *s)
{
    for (;;) {
        int fd = accept4(s->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // the server was shut down
        }
        // The client's first frame names it; a client that says nothing in
        // time is dropped, so one silent peer cannot hold the server.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buf[sizeof(FrameHead) + TRELMO_MAX_NAME + 1];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        FrameHead head{};
        if (n >= static_cast<ssize_t>(sizeof(head))) {
            std::memcpy(&head, buf, sizeof(head));
        }
        if (n < static_cast<ssize_t>(sizeof(head)) || head.kind != kHello ||
            head.len != static_cast<size_t>(n) - sizeof(head) ||
            (s->attr.maxConnections != 0 && ServerConnections(s->fd) >= s->attr.maxConnections)) {
            close(fd);
            continue;
        }
        tv = {0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string name(buf + sizeof(head), head.len);
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        c->serverFd = s->fd;
        TrelmoRequestHandler h = s->attr.onRequest;
        c->handler = [h](int f, TrelmoRequest *r) {
            if (h != nullptr) {
                h(f, r);
            }
        };
        // The pipe can be used from the connect handler on; its requests
        // reach the request handler only after it returned.
        Register(c);
        if (s->attr.onConnect != nullptr) {
            s->attr.onConnect(fd, name.c_str(), static_cast<int>(name.size()));
        }
        StartReader(c);
    }
}

int Rpc(const char *call, int fd, const TrelmoRequest *req, TrelmoResponse *resp, int timeoutMs)
{
    int scripted = 0;
    if (Scripted(call, &scripted)) {
        return JournalFd(call, fd, req != nullptr ? req->len : 0, scripted);
    }
    if (req == nullptr || resp == nullptr || req->len > TRELMO_MAX_DATA) {
        return JournalFd(call, fd, 0, -EINVAL);
    }
    std::shared_ptr<Conn> c = Find(fd);
    if (c == nullptr) {
        return JournalFd(call, fd, req->len, -EBADF);
    }
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(c->mu);
        if (std::this_thread::get_id() == c->readerId) {
            return JournalFd(call, fd, req->len, -EDEADLK);  // its answer would come to this thread
        }
        id = c->nextId++;
        c->waiting.insert(id);
    }
    int ret = SendFrame(fd, kRequest, id, req->data, req->len);
    std::unique_lock<std::mutex> lock(c->mu);
    if (ret == 0) {
        auto done = [&] { return c->responses.count(id) != 0 || c->peerGone || c->closing; };
        if (timeoutMs < 0) {
            c->cv.wait(lock, done);
        } else if (!c->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
            ret = -ETIMEDOUT;
        }
        if (ret == 0) {
            auto it = c->responses.find(id);
            if (it == c->responses.end()) {
                ret = -EPIPE;
            } else {
                resp->id = id;
                resp->len = static_cast<uint32_t>(it->second.size());
                resp->data = static_cast<uint8_t *>(std::malloc(it->second.size() + 1));
                if (resp->data == nullptr) {
                    ret = -ENOMEM;
                } else if (!it->second.empty()) {
                    std::memcpy(resp->data, it->second.data(), it->second.size());
                }
                c->responses.erase(it);
            }
        }
    }
    c->waiting.erase(id);
    c->responses.erase(id);
    lock.unlock();
    return JournalFd(call, fd, req->len, ret);
}

} // namespace

int TrelmoCreateServer(const char *name, const TrelmoServerAttr *attr)
{
    if (!ValidName(name) || attr == nullptr) {
        return Journal("TrelmoCreateServer", -EINVAL);
    }
    sockaddr_un addr;
    if (!FillAddr(name, &addr)) {
        return Journal("TrelmoCreateServer", -ENAMETOOLONG);
    }
    MakeDirs(EndpointDir());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Journal("TrelmoCreateServer", -errno);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        // A socket file left by a server that is gone is replaced; a live
        // server keeps its name.
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        bool live = err == EADDRINUSE && probe >= 0 &&
                    connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) {
            close(probe);
        }
        struct stat st;
        if (err != EADDRINUSE || live || lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) ||
            unlink(addr.sun_path) != 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            close(fd);
            return Journal("TrelmoCreateServer", live ? -EADDRINUSE : -err);
        }
    }
    if (listen(fd, 64) != 0) {
        int err = errno;
        close(fd);
        return Journal("TrelmoCreateServer", -err);
    }
    auto s = std::make_unique<Server>();
    s->fd = fd;
    s->path = addr.sun_path;
    s->attr = *attr;
    Server *raw = s.get();
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_servers[fd] = std::move(s);
    }
    raw->acceptor = std::thread(AcceptLoop, raw);
    return Journal(std::string("TrelmoCreateServer name=") + name, fd);
}

int TrelmoDestroyServer(int serverFd)
{
    std::unique_ptr<Server> s;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_servers.find(serverFd);
        if (it == g_servers.end()) {
            return -EBADF;
        }
        s = std::move(it->second);
        g_servers.erase(it);
    }
    shutdown(s->fd, SHUT_RDWR);
    s->acceptor.join();
    unlink(s->path.c_str());
    close(s->fd);
    return 0;
}

int TrelmoCfgFinishServer(void)
{
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (const auto &entry : g_servers) {
            fds.push_back(entry.first);
        }
    }
    for (int fd : fds) {
        TrelmoDestroyServer(fd);
    }
    return Journal("TrelmoCfgFinishServer servers=" + std::to_string(fds.size()), 0);
}

int TrelmoOpen(const TrelmoOpenAttr *attr)
{
    std::string line = std::string("TrelmoOpen target=") + (attr != nullptr && attr->target ? attr->target : "") +
                       " gid=" + std::to_string(attr != nullptr ? attr->gid : 0);
    int scripted = 0;
    if (Scripted("TrelmoOpen", &scripted)) {
        return Journal(line, scripted);
    }
    sockaddr_un addr;
    if (attr == nullptr || !ValidName(attr->target) || !FillAddr(attr->target, &addr)) {
        return Journal(line, -EINVAL);
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Journal(line, -errno);
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        close(fd);
        // Nobody listens under the name (yet): the caller may try again.
        bool again = err == ENOENT || err == ECONNREFUSED || err == EAGAIN;
        return Journal(line, again ? -EAGAIN : -err);
    }
    const char *me = std::getenv("PROC_NAME");
    std::string name = (me != nullptr && me[0] != '\0') ? me : "pid" + std::to_string(getpid());
    if (name.size() > TRELMO_MAX_NAME) {
        name.resize(TRELMO_MAX_NAME);
    }
    int ret = SendFrame(fd, kHello, 0, reinterpret_cast<const uint8_t *>(name.data()),
                        static_cast<uint32_t>(name.size()));
    if (ret != 0) {
        close(fd);
        return Journal(line, ret);
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->handler = attr->onRequest;
    Register(c);
    StartReader(c);
    return Journal(line, fd);
}

int TrelmoSendRequest(int fd, const TrelmoRequest *req)
{
    int scripted = 0;
    if (Scripted("TrelmoSendRequest", &scripted)) {
        return JournalFd("TrelmoSendRequest", fd, req != nullptr ? req->len : 0, scripted);
    }
    if (req == nullptr || req->len > TRELMO_MAX_DATA || (req->len > 0 && req->data == nullptr)) {
        return JournalFd("TrelmoSendRequest", fd, 0, -EINVAL);
    }
    std::shared_ptr<Conn> c = Find(fd);
    if (c == nullptr) {
        return JournalFd("TrelmoSendRequest", fd, req->len, -EBADF);
    }
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(c->mu);
        id = c->nextId++;
    }
    return JournalFd("TrelmoSendRequest", fd, req->len, SendFrame(fd, kRequest, id, req->data, req->len));
}

int TrelmoSendResponse(int fd, const TrelmoResponse *resp)
{
    int scripted = 0;
    if (Scripted("TrelmoSendResponse", &scripted)) {
        return JournalFd("TrelmoSendResponse", fd, resp != nullptr ? resp->len : 0, scripted);
    }
    if (resp == nullptr || resp->len > TRELMO_MAX_DATA || (resp->len > 0 && resp->data == nullptr)) {
        return JournalFd("TrelmoSendResponse", fd, 0, -EINVAL);
    }
    if (Find(fd) == nullptr) {
        return JournalFd("TrelmoSendResponse", fd, resp->len, -EBADF);
    }
    return JournalFd("TrelmoSendResponse", fd, resp->len, SendFrame(fd, kResponse, resp->id, resp->data, resp->len));
}

int TrelmoRPCSync(int fd, const TrelmoRequest *req, TrelmoResponse *resp)
{
    return Rpc("TrelmoRPCSync", fd, req, resp, -1);
}

int TrelmoTimedRPCSync(int fd, const TrelmoRequest *req, TrelmoResponse *resp, int timeoutMs)
{
    return Rpc("TrelmoTimedRPCSync", fd, req, resp, timeoutMs < 0 ? 0 : timeoutMs);
}

int TrelmoClosePipe(int fd)
{
    int scripted = 0;
    if (Scripted("TrelmoClosePipe", &scripted)) {
        return JournalFd("TrelmoClosePipe", fd, 0, scripted);
    }
    std::shared_ptr<Conn> c;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_conns.find(fd);
        if (it == g_conns.end()) {
            return JournalFd("TrelmoClosePipe", fd, 0, -EBADF);
        }
        c = it->second;
        std::lock_guard<std::mutex> clock(c->mu);
        bool self = std::this_thread::get_id() == c->readerId;
        if (c->inCallback && !self) {
            return JournalFd("TrelmoClosePipe", fd, 0, -EBUSY);
        }
        c->closing = true;
        c->cv.notify_all();
        g_conns.erase(it);
        if (self) {
            c->selfClose = true;
            c->reader.detach();
            shutdown(fd, SHUT_RDWR);
            return JournalFd("TrelmoClosePipe", fd, 0, 0);
        }
        shutdown(fd, SHUT_RDWR);
    }
    {
        std::unique_lock<std::mutex> clock(c->mu);
        if (c->reader.joinable()) {
            std::thread t = std::move(c->reader);
            clock.unlock();
            t.join();
        }
    }
    close(fd);
    return JournalFd("TrelmoClosePipe", fd, 0, 0);
}

int TrelmoGetPeerCred(int fd, pid_t *pid, uid_t *uid, gid_t *gid)
{
    if (Find(fd) == nullptr) {
        return -EBADF;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return -errno;
    }
    if (pid != nullptr) {
        *pid = cred.pid;
    }
    if (uid != nullptr) {
        *uid = cred.uid;
    }
    if (gid != nullptr) {
        *gid = cred.gid;
    }
    return 0;
}

namespace trelmo_test {

void Script(const std::string &call, int result, int times)
{
    std::lock_guard<std::mutex> lock(g_testMu);
    for (int i = 0; i < times; ++i) {
        g_scripts[call].push_back(result);
    }
}

void Reset()
{
    std::lock_guard<std::mutex> lock(g_testMu);
    g_scripts.clear();
    g_journal.clear();
}

std::vector<std::string> Journal()
{
    std::lock_guard<std::mutex> lock(g_testMu);
    return g_journal;
}

size_t Count(const std::string &call)
{
    std::lock_guard<std::mutex> lock(g_testMu);
    size_t n = 0;
    for (const std::string &l : g_journal) {
        n += l.compare(0, call.size() + 1, call + " ") == 0 ? 1 : 0;
    }
    return n;
}

} // namespace trelmo_test
