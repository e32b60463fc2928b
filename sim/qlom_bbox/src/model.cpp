// The black-box module's nodes as the daemon sees them (see qlom_bbox.h).
#include "qlom_bbox/qlom_bbox.h"

#include "frames.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

using qlom::Frame;

// Serves the daemon's device-node calls over socket connections to the peer. An open waits for the
// peer's answer and enters the descriptor in g_nodes; from then on Drain turns received bytes into
// queued frames, Bits derives the module's events from the queue, and the ioctls consume it. A
// session starts with an attach and ends when its descriptor is deleted from the poll set, which
// leaves the node registered for the next request. The node and poll-set maps are shared by all
// calls and guarded by g_mu.
struct Node {
    unsigned dev = 0;
    unsigned ch = 0;
    // Received bytes that do not yet make a whole frame.
    std::string in;
    // Frames in order of arrival. Within a session only the front one counts, so a hang-up is not
    // seen before the data ahead of it is received.
    std::deque<Frame> q;
    bool eof = false;
    bool attached = false;
};

// events and data are what the daemon set last; the server pair keeps what it first added, so that
// the end of a session can bring the node back to waiting for requests.
struct Reg {
    uint32_t events = 0;
    uint64_t data = 0;
    bool hasServer = false;
    uint32_t serverEvents = 0;
    uint64_t serverData = 0;
};

struct Ep {
    int real = -1;
    std::map<int, Reg> regs;
};

// Guards both maps and everything in them; Drain, Bits, Find and TakeConnect expect it to be held.
// The waits in qlomOpen and qlomEpollWait run without it, so other threads can go on.
std::mutex g_mu;
std::map<int, Node> g_nodes;
std::map<int, Ep> g_eps;

uint32_t KindOf(unsigned ch) { return ch == 0 ? 0x7ACDu : 0x5C9Du; }

// Reads what the socket holds without blocking, then queues the complete frames. An incomplete one
// stays in n.in for the next call.
void Drain(int fd, Node &n)
{
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0) {
            n.in.append(buf, static_cast<size_t>(r));
            continue;
        }
        if (r == 0) {
            n.eof = true;
        }
        break;
    }
    qlom::TakeFrames(n.in, [&](Frame &f) {
        if (f.head.op != qlom::kCancel) {
            n.q.push_back(std::move(f));
            return;
        }
        // A cancel is never queued itself. It removes the oldest waiting request of its stream,
        // and does nothing if that request was already attached.
        for (auto it = n.q.begin(); it != n.q.end(); ++it) {
            if (it->head.op == qlom::kConnect && it->head.bits == f.head.bits) {
                n.q.erase(it);
                break;
            }
        }
    });
}

// The module's bits for a node under its registration, 0 when none.
uint32_t Bits(Node &n, const Reg &r)
{
    // A lost peer is reported whatever events were asked for, and ahead of frames still queued.
    if (n.eof) {
        return QLOM_BBOX_EV_HANGUP;
    }
    // Stops at the first connection request, since data behind it belongs to the session to come:
    // data, hang-up, request, data becomes request, data.
    while (!n.attached && !n.q.empty() && (n.q.front().head.op == qlom::kHangup || n.q.front().head.op == qlom::kData)) {
        n.q.pop_front();  // left over from a session that ended
    }
    if (n.attached && !n.q.empty()) {
        uint32_t op = n.q.front().head.op;
        // The frame stays queued, so the event is reported again on each wait until a receive
        // takes it.
        if (op == qlom::kData && (r.events & QLOM_BBOX_EV_DATA) != 0) {
            return QLOM_BBOX_EV_DATA;
        }
        if (op == qlom::kHangup && (r.events & QLOM_BBOX_EV_HANGUP) != 0) {
            return QLOM_BBOX_EV_HANGUP;
        }
    }
    // Connection requests belong to the device: either node may serve one.
    if ((r.events & QLOM_BBOX_EV_CONNECT) != 0 && !n.attached) {
        for (auto &other : g_nodes) {
            if (other.second.dev != n.dev) {
                continue;
            }
            for (const Frame &f : other.second.q) {
                if (f.head.op == qlom::kConnect) {
                    // The stream bit comes from the request, so a node can report the other node's
                    // stream.
                    return QLOM_BBOX_EV_CONNECT | f.head.bits;
                }
            }
        }
    }
    return 0;
}

// The pointer holds only while g_mu is held, as qlomClose may erase the node.
Node *Find(int fd)
{
    auto it = g_nodes.find(fd);
    return it == g_nodes.end() ? nullptr : &it->second;
}

int Fail(int e)
{
    errno = e;
    return -1;
}

// Takes the first connection request out of a node's queue.
bool TakeConnect(Node &n, Frame *out)
{
    for (auto it = n.q.begin(); it != n.q.end(); ++it) {
        if (it->head.op == qlom::kConnect) {
            *out = std::move(*it);
            n.q.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" {

int qlomOpen(const char *path, int)
{
    if (path == nullptr) {
        return Fail(EINVAL);
    }
    const char *num = strstr(path, "qlom_bbox");
    if (num == nullptr) {
        return Fail(ENOENT);
    }
    char *end = nullptr;
    unsigned long n = strtoul(num + strlen("qlom_bbox"), &end, 10);
    // Rejects a name with no digits, with text after them, or with a number of 8 or more. Number 5
    // is device 2, channel 1.
    if (end == num + strlen("qlom_bbox") || *end != '\0' || n >= 2 * QLOM_BBOX_DEVICES) {
        return Fail(ENOENT);
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(a.sun_path)) {
        return Fail(ENAMETOOLONG);
    }
    strcpy(a.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        // Kept because close may change errno.
        int e = errno;
        close(fd);
        return Fail(e == ECONNREFUSED ? ENODEV : e);
    }
    // The peer answers every open: accepted or refused (scripted failure).
    std::string in;
    bool opened = false;
    bool answered = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Short waits let the loop check its five-second deadline again.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[256];
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) {
            break;
        }
        in.append(buf, static_cast<size_t>(r));
        qlom::TakeFrames(in, [&](Frame &f) {
            answered = true;
            opened = f.head.op == qlom::kOpened;
        });
    }
    if (!opened) {
        close(fd);
        return Fail(ENODEV);
    }
    std::lock_guard<std::mutex> l(g_mu);
    Node &node = g_nodes[fd];
    node = Node{};
    node.dev = static_cast<unsigned>(n / 2);
    node.ch = static_cast<unsigned>(n % 2);
    // Bytes of a frame cut off after the answer must be carried over, or the next read would start
    // in the middle of it.
    node.in = in;
    return fd;
}

// Serves node and poll descriptors alike; erasing a number from a map that lacks it does nothing.
// The entries go before the close, because the number can be reused as soon as it is closed.
int qlomClose(int fd)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_nodes.erase(fd);
    for (auto &ep : g_eps) {
        ep.second.regs.erase(fd);
    }
    g_eps.erase(fd);
    return close(fd);
}

int qlomIoctl(int fd, unsigned long request, void *argp)
{
    std::lock_guard<std::mutex> l(g_mu);
    Node *n = Find(fd);
    if (n == nullptr) {
        return Fail(EBADF);
    }
    auto *arg = static_cast<QlomBboxArg *>(argp);
    // Checked before the request is looked at, so an unknown request with a bad block gives EINVAL
    // and not ENOTTY.
    if (arg == nullptr || arg->magic != QLOM_BBOX_MAGIC || arg->devId != n->dev || arg->streamKind != KindOf(n->ch)) {
        return Fail(EINVAL);
    }
    Drain(fd, *n);
    switch (request) {
    case QLOM_BBOX_ATTACH: {
        if (n->attached) {
            return Fail(EBUSY);
        }
        Frame req;
        bool got = TakeConnect(*n, &req);
        for (auto &other : g_nodes) {
            if (got) {
                break;
            }
            if (other.first != fd && other.second.dev == n->dev) {
                Drain(other.first, other.second);
                got = TakeConnect(other.second, &req);
            }
        }
        if (!got) {
            return Fail(EAGAIN);
        }
        // The request has already left the queue, so a second attach does not meet it again.
        if (req.head.arg == 1) {
            return Fail(EIO);
        }
        n->attached = true;
        // Sent on the descriptor that attached, which may not be the one the request came in on;
        // this is how the peer learns where the session runs.
        qlom::SendFrame(fd, qlom::kAttached, req.head.bits, 0, nullptr, 0);
        return 0;
    }
    case QLOM_BBOX_PENDING:
    case QLOM_BBOX_RECV: {
        if (!n->attached) {
            return Fail(ENOTCONN);
        }
        if (n->q.empty() || n->q.front().head.op != qlom::kData) {
            return Fail(EAGAIN);
        }
        Frame &f = n->q.front();
        if (request == QLOM_BBOX_PENDING) {
            // The scripted length is stored plus one so that 0 can mean none: arg 1 reports 0,
            // while arg 0 reports the real size.
            arg->len = f.head.arg != 0 ? f.head.arg - 1 : static_cast<uint32_t>(f.data.size());
            return 0;
        }
        // Copies no more than the caller's len. The whole frame is then removed, so with len 4 and
        // 10 bytes of data the other 6 are gone.
        size_t take = std::min<size_t>(arg->len, f.data.size());
        memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(arg->buf)), f.data.data(), take);
        arg->len = static_cast<uint32_t>(take);
        n->q.pop_front();
        return 0;
    }
    case QLOM_BBOX_SEND:
        if (!n->attached) {
            return Fail(ENOTCONN);
        }
        if (!qlom::SendFrame(fd, qlom::kSend, 0, 0, reinterpret_cast<const void *>(static_cast<uintptr_t>(arg->buf)),
                             arg->len)) {
            return Fail(EPIPE);
        }
        return 0;
    default:
        return Fail(ENOTTY);
    }
}

int qlomEpollCreate(int size)
{
    if (size <= 0) {
        return Fail(EINVAL);
    }
    int real = epoll_create1(EPOLL_CLOEXEC);
    if (real < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_eps[real].real = real;
    return real;
}

int qlomEpollCtl(int ep, int op, int fd, struct epoll_event *ev)
{
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_eps.find(ep);
    Node *n = Find(fd);
    if (it == g_eps.end() || n == nullptr) {
        return Fail(EBADF);
    }
    auto &regs = it->second.regs;
    auto r = regs.find(fd);
    switch (op) {
    case EPOLL_CTL_ADD: {
        if (r != regs.end() || ev == nullptr) {
            return Fail(EEXIST);
        }
        // The kernel only watches for input and hang-up; the daemon's own mask holds module bits
        // and is kept in Reg.
        epoll_event real{};
        real.events = EPOLLIN | EPOLLRDHUP;
        real.data.fd = fd;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &real) != 0) {
            return -1;
        }
        Reg &g = regs[fd];
        g.events = ev->events;
        g.data = ev->data.u64;
        g.hasServer = true;
        g.serverEvents = ev->events;
        g.serverData = ev->data.u64;
        return 0;
    }
    case EPOLL_CTL_MOD:
        if (r == regs.end() || ev == nullptr) {
            return Fail(ENOENT);
        }
        // The kernel's registration does not change, and the server pair stays as it was added.
        r->second.events = ev->events;
        r->second.data = ev->data.u64;
        return 0;
    case EPOLL_CTL_DEL:
        if (r == regs.end()) {
            return Fail(ENOENT);
        }
        // With a session running, a delete ends the session but keeps the registration; a delete
        // without one really removes the descriptor.
        if (n->attached) {
            // The session ends; the descriptor serves connection requests again.
            n->attached = false;
            // Reads first, so that data of this session still in the socket is dropped with it and
            // not left for the next one.
            Drain(fd, *n);
            std::deque<Frame> keep;
            // Requests are kept, as the peer may already have asked for its next session.
            for (Frame &f : n->q) {
                if (f.head.op == qlom::kConnect) {
                    keep.push_back(std::move(f));
                }
            }
            n->q.swap(keep);
            qlom::SendFrame(fd, qlom::kClosed, 0, 0, nullptr, 0);
            r->second.events = r->second.serverEvents;
            r->second.data = r->second.serverData;
            return 0;
        }
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        regs.erase(r);
        return 0;
    default:
        return Fail(EINVAL);
    }
}

int qlomEpollWait(int ep, struct epoll_event *events, int maxEvents, int timeoutMs)
{
    if (events == nullptr || maxEvents <= 0) {
        return Fail(EINVAL);
    }
    // A negative timeout counts as 0: one pass over the nodes and no wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> l(g_mu);
            auto it = g_eps.find(ep);
            if (it == g_eps.end()) {
                return Fail(EBADF);
            }
            int count = 0;
            for (auto &r : it->second.regs) {
                Node *n = Find(r.first);
                if (n == nullptr) {
                    continue;
                }
                Drain(r.first, *n);
                uint32_t bits = Bits(*n, r.second);
                // Nodes beyond maxEvents are still drained; their frames stay queued for a later
                // call.
                if (bits != 0 && count < maxEvents) {
                    events[count].events = bits;
                    events[count].data.u64 = r.second.data;
                    count++;
                }
            }
            if (count > 0) {
                return count;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        epoll_event real[16];
        // Serves only as a wake-up, its events being ignored. The wait is cut to 50 ms because
        // another call may have moved frames from a socket into a queue, where the kernel no
        // longer sees them.
        int r = epoll_wait(ep, real, 16, static_cast<int>(std::min<long long>(left.count(), 50)));
        if (r < 0 && errno != EINTR) {
            return -1;
        }
    }
}

} // extern "C"
