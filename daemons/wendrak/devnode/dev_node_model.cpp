// Driver nodes served by a device model that the test runs (see dev_node.h).
#include "dev_node.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace devnode {

namespace {

// Calls in flight on one descriptor: one caller at a time receives, and a
// reply for another caller is left for it.
struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    bool receiving = false;
    int failed = 0;  // errno once the connection is gone
    uint32_t nextTag = 0;
    // Tags of the calls waiting for their reply: a tag is never given to a
    // second call while the first one with it waits (a long event read
    // outlives 65535 quick calls).
    std::set<uint32_t> pending;
    std::map<uint32_t, std::string> replies;
};

// A tag no waiting call holds, or 0 when every tag is taken.
uint32_t NextFreeTag(Channel &ch)
{
    for (uint32_t tries = 0; tries < 0xFFFF; ++tries) {
        uint32_t tag = ch.nextTag % 0xFFFF + 1;
        ch.nextTag = tag;
        if (ch.pending.count(tag) == 0) {
            return tag;
        }
    }
    return 0;
}

// Forgets the call's tag on every way out of the call.
struct PendingTag {
    Channel &ch;
    uint32_t tag;
    ~PendingTag() { ch.pending.erase(tag); }
};

// The descriptors' channels. Never destroyed: detached threads may still
// call while the process exits.
struct Channels {
    std::mutex mu;
    std::map<int, std::shared_ptr<Channel>> byFd;
};
Channels &All()
{
    static Channels *all = new Channels;
    return *all;
}

std::shared_ptr<Channel> ChannelOf(int fd)
{
    std::lock_guard<std::mutex> l(All().mu);
    std::shared_ptr<Channel> &c = All().byFd[fd];
    if (!c) {
        c = std::make_shared<Channel>();
    }
    return c;
}

long Call(int fd, uint32_t kind, unsigned long cmd, void *data, size_t len, size_t back)
{
    if (len > kMaxPayload || back > kMaxPayload) {
        errno = EINVAL;
        return -1;
    }
    std::shared_ptr<Channel> ch = ChannelOf(fd);
    std::unique_lock<std::mutex> l(ch->mu);
    uint32_t tag = NextFreeTag(*ch);
    if (tag == 0) {
        errno = EAGAIN;
        return -1;
    }
    ch->pending.insert(tag);
    // Declared after the lock: destroyed first, so the tag is released
    // while the lock is held.
    PendingTag release{*ch, tag};
    unsigned char req[12 + kMaxPayload];
    uint32_t head[3] = {kind | tag << 16, static_cast<uint32_t>(cmd), static_cast<uint32_t>(len)};
    std::memcpy(req, head, sizeof(head));
    if (len > 0) {
        std::memcpy(req + 12, data, len);
    }
    if (send(fd, req, 12 + len, MSG_NOSIGNAL) < 0) {
        return -1;
    }
    std::string rsp;
    for (;;) {
        auto it = ch->replies.find(tag);
        if (it != ch->replies.end()) {
            rsp = std::move(it->second);
            ch->replies.erase(it);
            break;
        }
        if (ch->failed != 0) {
            errno = ch->failed;
            return -1;
        }
        if (ch->receiving) {
            ch->cv.wait(l);
            continue;
        }
        ch->receiving = true;
        l.unlock();
        unsigned char buf[kReplyHead + kMaxPayload];
        ssize_t n;
        do {
            n = recv(fd, buf, sizeof(buf), 0);
        } while (n < 0 && errno == EINTR);
        int err = errno;
        l.lock();
        ch->receiving = false;
        if (n < static_cast<ssize_t>(kReplyHead)) {
            ch->failed = n == 0 ? ENODEV : (n < 0 ? err : EIO);
        } else {
            uint32_t got = 0;
            std::memcpy(&got, buf + 8, 4);
            ch->replies[got] = std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
        ch->cv.notify_all();
    }
    int32_t result = 0;
    int32_t err = 0;
    std::memcpy(&result, rsp.data(), 4);
    std::memcpy(&err, rsp.data() + 4, 4);
    size_t got = rsp.size() - kReplyHead;
    if (got > back) {
        got = back;
    }
    if (got > 0) {
        std::memcpy(data, rsp.data() + kReplyHead, got);
    }
    if (result < 0) {
        errno = err;
    }
    return result;
}

} // namespace

int Open(const char *fixedPath, int flags) { return OpenPath(NodePath(fixedPath).c_str(), flags); }

int OpenPath(const char *resolvedPath, int)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = resolvedPath;
    if (p.size() >= sizeof(a.sun_path)) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        int e = errno;
        close(fd);
        errno = (e == ECONNREFUSED) ? ENXIO : e;
        return -1;
    }
    std::lock_guard<std::mutex> l(All().mu);
    All().byFd.erase(fd);
    return fd;
}

int Ioctl(int fd, unsigned long cmd, void *arg, size_t len)
{
    return static_cast<int>(Call(fd, kIoctl, cmd, arg, len, len));
}

long Read(int fd, void *buf, size_t len) { return Call(fd, kRead, 0, buf, 0, len); }

int Close(int fd)
{
    {
        std::lock_guard<std::mutex> l(All().mu);
        All().byFd.erase(fd);
    }
    return close(fd);
}

} // namespace devnode
