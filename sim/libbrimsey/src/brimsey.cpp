// Heartbeat checker: one datagram socket, one thread that receives beats
// and judges silence, callbacks outside the table lock.
#include "brimsey/brimsey.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string RootPath(const std::string &abs)
{
    const char *root = std::getenv("TORVEL_ROOT");
    std::string r = (root != nullptr && root[0] != '\0') ? root : "";
    while (!r.empty() && r.back() == '/') {
        r.pop_back();
    }
    return r + abs;
}

std::string SocketPath() { return RootPath("/run/brimsey/heartbeat"); }

void MakeParents(const std::string &path)
{
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

bool FillAddr(const std::string &path, sockaddr_un &addr)
{
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

struct Check {
    int32_t pid = 0;
    Clock::time_point last;
    bool lost = false;
    BrimseyNotify notify;
};

struct Event {
    std::string name;
    int32_t pid;
    uint32_t status;
    BrimseyNotify notify;
};

class Checker {
public:
    int Register(const std::string &name, int32_t pid, BrimseyNotify notify, bool lost)
    {
        std::lock_guard<std::mutex> lock(mu_);
        int ret = StartLocked();
        if (ret != 0) {
            return ret;
        }
        Check &c = checks_[name];
        c.pid = pid;
        c.last = Clock::now();
        c.lost = lost;
        c.notify = std::move(notify);
        return 0;
    }

    int Unregister(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(mu_);
        return checks_.erase(name) != 0 ? 0 : -ENOENT;
    }

    void DisableAll()
    {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mu_);
            checks_.clear();
            stop_ = true;
            t = std::move(thread_);
        }
        if (t.joinable()) {
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else {
                t.join();
            }
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        stop_ = false;
    }

private:
    int StartLocked()
    {
        if (thread_.joinable()) {
            return 0;
        }
        timeoutMs_ = ReadTimeout();
        std::string path = SocketPath();
        sockaddr_un addr;
        if (!FillAddr(path, addr)) {
            return -ENAMETOOLONG;
        }
        MakeParents(path);
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -errno;
        }
        unlink(path.c_str());
        int one = 1;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) != 0) {
            int err = errno;
            close(fd);
            return -err;
        }
        fd_ = fd;
        stop_ = false;
        thread_ = std::thread([this, fd] { Loop(fd); });
        return 0;
    }

    static unsigned ReadTimeout()
    {
        std::ifstream in(RootPath("/etc/brimsey/timeout_ms"));
        std::string line;
        if (std::getline(in, line) && !line.empty() && line.size() < 9 &&
            line.find_first_not_of("0123456789") == std::string::npos) {
            unsigned v = static_cast<unsigned>(std::stoul(line));
            if (v > 0) {
                return v;
            }
        }
        return BRIMSEY_DEFAULT_TIMEOUT_MS;
    }

    void Loop(int fd)
    {
        for (;;) {
            unsigned tick;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (stop_) {
                    return;
                }
                tick = timeoutMs_ / 4 == 0 ? 1 : (timeoutMs_ / 4 > 50 ? 50 : timeoutMs_ / 4);
            }
            pollfd p{fd, POLLIN, 0};
            std::vector<Event> events;
            if (poll(&p, 1, static_cast<int>(tick)) > 0 && (p.revents & POLLIN) != 0) {
                Receive(fd, events);
            }
            Judge(events);
            for (Event &e : events) {
                e.notify(e.name.c_str(), e.name.size(), e.pid, e.status);
            }
        }
    }

    // Reads every queued beat; a beat of a lost check becomes a recovery.
    void Receive(int fd, std::vector<Event> &events)
    {
        for (;;) {
            char buf[BRIMSEY_MAX_NAME + 1];
            char ctrl[CMSG_SPACE(sizeof(ucred))];
            iovec iov{buf, sizeof(buf)};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = ctrl;
            msg.msg_controllen = sizeof(ctrl);
            ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
            if (n < 0) {
                return;
            }
            pid_t sender = -1;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred;
                    std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                    sender = cred.pid;
                }
            }
            if (n == 0 || static_cast<size_t>(n) > BRIMSEY_MAX_NAME) {
                continue;
            }
            std::string name(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mu_);
            auto it = checks_.find(name);
            if (it == checks_.end() || it->second.pid != sender) {
                continue;
            }
            it->second.last = Clock::now();
            if (it->second.lost) {
                it->second.lost = false;
                events.push_back({name, it->second.pid, BRIMSEY_STATUS_RECOVERY, it->second.notify});
            }
        }
    }

    void Judge(std::vector<Event> &events)
    {
        std::lock_guard<std::mutex> lock(mu_);
        Clock::time_point now = Clock::now();
        for (auto &[name, c] : checks_) {
            if (!c.lost && now - c.last > std::chrono::milliseconds(timeoutMs_)) {
                c.lost = true;
                events.push_back({name, c.pid, BRIMSEY_STATUS_LOST, c.notify});
            }
        }
    }

    std::mutex mu_;
    std::map<std::string, Check> checks_;
    std::thread thread_;
    int fd_ = -1;
    bool stop_ = false;
    unsigned timeoutMs_ = BRIMSEY_DEFAULT_TIMEOUT_MS;
};

Checker &GetChecker()
{
    static Checker *checker = new Checker;  // never destroyed: callbacks may outlive static teardown
    return *checker;
}

bool ValidName(const char *name, size_t len)
{
    return name != nullptr && len > 0 && len <= BRIMSEY_MAX_NAME;
}

} // namespace

int RegisterCheckHeartBeat(const char *name, size_t nameLen, int32_t pid, BrimseyNotify notify)
{
    if (!ValidName(name, nameLen) || pid < 1 || !notify) {
        return -EINVAL;
    }
    return GetChecker().Register(std::string(name, nameLen), pid, std::move(notify), false);
}

int RegisterCheckHeartBeatLost(const char *name, size_t nameLen, int32_t pid, BrimseyNotify notify)
{
    if (!ValidName(name, nameLen) || pid < 1 || !notify) {
        return -EINVAL;
    }
    return GetChecker().Register(std::string(name, nameLen), pid, std::move(notify), true);
}

int UnregisterCheckHeartBeat(const char *name, size_t nameLen)
{
    if (!ValidName(name, nameLen)) {
        return -EINVAL;
    }
    return GetChecker().Unregister(std::string(name, nameLen));
}

void DisableAllCheckHeartBeat(void) { GetChecker().DisableAll(); }

int BrimseyHeartBeat(const char *name)
{
    size_t len = name != nullptr ? std::strlen(name) : 0;
    if (!ValidName(name, len)) {
        return -EINVAL;
    }
    sockaddr_un addr;
    if (!FillAddr(SocketPath(), addr)) {
        return -ENAMETOOLONG;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -errno;
    }
    ssize_t n = sendto(fd, name, len, 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    int err = errno;
    close(fd);
    return n == static_cast<ssize_t>(len) ? 0 : -err;
}
