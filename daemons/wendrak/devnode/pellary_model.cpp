// The device manager's node served to the program under test; see
// pellary_model.h. One thread polls the listening socket and every
// connection; all state is guarded by one mutex, so the test's calls and the
// replies they cause (a queued event handed to a waiting reader) are ordered.
#include "pellary_model.h"

#include "dev_node.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pellary {

// Plays the driver's side of the request and reply packets, and records what the program did for
// the test to inspect. Loop accepts connections and passes each readable one to Serve, which
// replies at once or parks the call: an event read waits for Deliver, a held answer for
// HoldAnswers. Deliver runs whenever a reader, an event or a read failure is added, so whichever
// comes last completes the match. Serve, Deliver and Reply take no lock themselves and rely on the
// caller holding mu_.
struct Model::Conn {
    int fd = -1;
    int id = 0;
    bool registered = false;
    bool waiting = false;
    long waitSeq = 0;
    uint32_t readTag = 0;  // tag of the waiting event read
};

namespace {

// For "/tmp/r/dev/x" this makes /tmp, /tmp/r and /tmp/r/dev, but not the last component, which
// bind creates. Errors are ignored, so directories that exist already do no harm.
void MakeParents(const std::string &path)
{
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
        mkdir(path.substr(0, p).c_str(), 0755);
    }
}

// Grows with each accepted event read, so a reader that was served and asks again queues behind
// those still waiting.
long g_waitSeq = 0;

} // namespace

Model::Model(const std::string &root, const std::string &fixedPath) : path_(root + fixedPath)
{
    MakeParents(path_);
    // A socket file left at this path would make bind fail with EADDRINUSE.
    unlink(path_.c_str());
    listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
    // The wake pipe is non-blocking so that Loop can drain it until read fails, without getting
    // stuck on an empty pipe.
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listen_, 16) != 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pellary model");
        std::abort();
    }
    chmod(path_.c_str(), 0600);
    // Started last, because Loop uses listen_ and wake_ from its first round.
    thread_ = std::thread([this] { Loop(); });
}

Model::~Model()
{
    {
        std::lock_guard<std::mutex> l(mu_);
        stop_ = true;
    }
    // Loop polls without a timeout, so stop_ alone would not be noticed; the byte ends the poll
    // and the next round sees the flag.
    char b = 1;
    ssize_t ignored = write(wake_[1], &b, 1);
    (void)ignored;
    thread_.join();
    // With the thread joined, nothing else serves the connections, and they can be freed without
    // the lock.
    for (auto &kv : conns_) {
        close(kv.second->fd);
        delete kv.second;
    }
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
    unlink(path_.c_str());
}

void Model::Reply(int fd, uint32_t tag, int32_t result, int32_t err, const void *data, size_t len)
{
    unsigned char buf[devnode::kReplyHead + devnode::kMaxPayload];
    std::memcpy(buf, &result, 4);
    std::memcpy(buf + 4, &err, 4);
    std::memcpy(buf + 8, &tag, 4);
    len = std::min(len, devnode::kMaxPayload);
    if (len > 0) {
        std::memcpy(buf + devnode::kReplyHead, data, len);
    }
    // One send is one packet on this socket type, so head and data must share a buffer.
    // MSG_NOSIGNAL keeps a program that has already gone from ending the test with SIGPIPE.
    send(fd, buf, devnode::kReplyHead + len, MSG_NOSIGNAL);
}

// Hands queued events to waiting readers, longest waiting first; a read
// that is to fail fails here too.
void Model::Deliver()
{
    std::vector<Conn *> order;
    for (auto &kv : conns_) {
        if (kv.second->waiting) {
            order.push_back(kv.second);
        }
    }
    std::sort(order.begin(), order.end(), [](const Conn *a, const Conn *b) { return a->waitSeq < b->waitSeq; });
    for (Conn *c : order) {
        // A positive count runs down by one per failed read, a negative one never runs out, and
        // connection 0 matches every reader. With a count of 2 and three readers waiting, the two
        // longest waiting fail and the third can still get an event.
        if (failReadCount_ != 0 && (failReadConn_ == 0 || failReadConn_ == c->id)) {
            if (failReadCount_ > 0) {
                --failReadCount_;
            }
            ++failedReads_;
            c->waiting = false;
            Reply(c->fd, c->readTag, -1, failReadErrno_, nullptr, 0);
            continue;
        }
        std::deque<Event> &own = connQueue_[c->id];
        // Events meant for this connection go before those for any connection.
        std::deque<Event> *from = !own.empty() ? &own : (!anyQueue_.empty() ? &anyQueue_ : nullptr);
        if (from == nullptr) {
            // A later reader may have an event of its own, so the search goes on instead of
            // stopping here.
            continue;
        }
        Event e = from->front();
        from->pop_front();
        c->waiting = false;
        deliveries_.push_back({c->id, e});
        Reply(c->fd, c->readTag, 0, 0, &e, sizeof(e));
    }
}

void Model::Serve(Conn &c)
{
    unsigned char buf[12 + devnode::kMaxPayload];
    ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
    // Covers the program's close (0), a receive error (negative) and a packet too short for the
    // request head. The fd of -1 tells Loop to remove the connection.
    if (n < 12) {
        close(c.fd);
        c.fd = -1;
        return;
    }
    uint32_t head[3];
    std::memcpy(head, buf, sizeof(head));
    const unsigned char *payload = buf + 12;
    // The stated length is capped by what arrived: a 16-byte packet claiming 100 bytes gives 4.
    size_t len = std::min(static_cast<size_t>(n) - 12, static_cast<size_t>(head[2]));
    uint32_t cmd = head[1];
    // The kind sits in the low 16 bits and the tag above it: 0x00050001 is kind 1 with tag 5.
    uint32_t tag = head[0] >> 16;
    auto Reply = [&](Conn &to, int32_t result, int32_t err, const void *data, size_t n) {
        this->Reply(to.fd, tag, result, err, data, n);
    };
    if ((head[0] & 0xFFFF) != devnode::kIoctl) {
        Reply(c, -1, EINVAL, nullptr, 0);
        return;
    }
    switch (cmd) {
    case kRegister:
    case kUnregister: {
        // Recorded before the checks below, so refused attempts show up in Registrations too.
        Registration r;
        r.conn = c.id;
        r.cmd = cmd;
        r.size = len;
        size_t nameLen = strnlen(reinterpret_cast<const char *>(payload), len);
        r.name.assign(reinterpret_cast<const char *>(payload), nameLen);
        // Looks at everything from the name's end onward; a name that fills the whole payload
        // leaves nothing to check and counts as zero-filled.
        r.zeroFilled = std::all_of(payload + nameLen, payload + len, [](unsigned char b) { return b == 0; });
        registrations_.push_back(r);
        if (len != kRegisterSize) {
            Reply(c, -1, EINVAL, nullptr, 0);
        } else if (cmd == kRegister && failRegCount_ > 0) {
            --failRegCount_;
            Reply(c, -1, failRegErrno_, nullptr, 0);
        } else if (cmd == kRegister && c.registered) {
            Reply(c, -1, EBUSY, nullptr, 0);
        } else if (cmd == kUnregister && !c.registered) {
            Reply(c, -1, ENOENT, nullptr, 0);
        } else {
            c.registered = cmd == kRegister;
            Reply(c, 0, 0, payload, len);
        }
        return;
    }
    case kGetEvent:
        if (len != kEventSize) {
            Reply(c, -1, EINVAL, nullptr, 0);
        } else if (!c.registered) {
            Reply(c, -1, EPERM, nullptr, 0);
        } else {
            c.waiting = true;
            c.waitSeq = ++g_waitSeq;
            // The reply may leave much later, after other calls on this connection were answered,
            // so its tag is kept with the connection.
            c.readTag = tag;
            Deliver();
        }
        return;
    case kAnswer: {
        Answer a;
        a.conn = c.id;
        a.registered = c.registered;
        std::memcpy(&a.event, payload, std::min(len, sizeof(a.event)));
        answers_.push_back(a);
        if (len != kEventSize) {
            Reply(c, -1, EINVAL, nullptr, 0);
        } else if (hold_) {
            // Keeps the id and not the Conn, which may be deleted before the answers are released.
            heldReplies_.push_back({c.id, tag});
        } else {
            Reply(c, 0, 0, payload, len);
        }
        return;
    }
    default:
        Reply(c, -1, ENOTTY, nullptr, 0);
    }
}

void Model::Loop()
{
    for (;;) {
        // Rebuilt each round: entry 0 is the listener, entry 1 the wake pipe, and entry i from 2
        // on belongs to connection ids[i - 2].
        std::vector<pollfd> p{{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (stop_) {
                return;
            }
            for (auto &kv : conns_) {
                if (kv.second->fd >= 0) {
                    p.push_back({kv.second->fd, POLLIN, 0});
                    ids.push_back(kv.first);
                }
            }
        }
        // Waits without the lock, so the test's calls can go on meanwhile; an interrupted poll
        // just starts a new round.
        if (poll(p.data(), p.size(), -1) <= 0) {
            continue;
        }
        std::lock_guard<std::mutex> l(mu_);
        if (p[1].revents & POLLIN) {
            char drain[64];
            while (read(wake_[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (p[0].revents & POLLIN) {
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Conn *c = new Conn;
                c->fd = fd;
                c->id = ++nextId_;
                conns_[c->id] = c;
            }
        }
        for (size_t i = 2; i < p.size(); ++i) {
            auto it = conns_.find(ids[i - 2]);
            // Drop may have removed the connection while poll ran unlocked, so it is looked up
            // again by id.
            if (it == conns_.end() || it->second->fd != p[i].fd || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            Serve(*it->second);
            if (it->second->fd < 0) {
                // Counts only connections that end in Serve; those the test ends through Drop are
                // not included.
                ++closed_;
                delete it->second;
                conns_.erase(it);
            }
        }
    }
}

void Model::Queue(const Event &e, int conn)
{
    std::lock_guard<std::mutex> l(mu_);
    (conn == 0 ? anyQueue_ : connQueue_[conn]).push_back(e);
    // A reader may already be blocked, and no further request from it would trigger the delivery.
    Deliver();
}

std::vector<Model::Registration> Model::Registrations()
{
    std::lock_guard<std::mutex> l(mu_);
    return registrations_;
}

std::vector<int> Model::Registered()
{
    std::lock_guard<std::mutex> l(mu_);
    std::vector<int> ids;
    for (auto &kv : conns_) {
        if (kv.second->registered && kv.second->fd >= 0) {
            ids.push_back(kv.first);
        }
    }
    return ids;
}

std::vector<int> Model::Waiting()
{
    std::lock_guard<std::mutex> l(mu_);
    std::vector<int> ids;
    for (auto &kv : conns_) {
        if (kv.second->waiting) {
            ids.push_back(kv.first);
        }
    }
    return ids;
}

std::vector<Answer> Model::Answers()
{
    std::lock_guard<std::mutex> l(mu_);
    return answers_;
}

std::vector<Delivery> Model::Deliveries()
{
    std::lock_guard<std::mutex> l(mu_);
    return deliveries_;
}

int Model::Open()
{
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(conns_.size());
}

int Model::Closed()
{
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
}

void Model::FailRegistrations(int count, int err)
{
    std::lock_guard<std::mutex> l(mu_);
    failRegCount_ = count;
    failRegErrno_ = err;
}

void Model::FailReads(int count, int err, int conn)
{
    std::lock_guard<std::mutex> l(mu_);
    failReadCount_ = count;
    failReadErrno_ = err;
    failReadConn_ = conn;
    // Lets reads that are already waiting fail now, not just those that come later.
    Deliver();
}

int Model::FailedReads()
{
    std::lock_guard<std::mutex> l(mu_);
    return failedReads_;
}

void Model::HoldAnswers(bool hold)
{
    std::lock_guard<std::mutex> l(mu_);
    hold_ = hold;
    if (!hold) {
        for (const auto &held : heldReplies_) {
            // Connections that went away while their answers were held are skipped.
            auto it = conns_.find(held.first);
            if (it != conns_.end() && it->second->fd >= 0) {
                Reply(it->second->fd, held.second, 0, 0, nullptr, 0);
            }
        }
        heldReplies_.clear();
    }
}

void Model::Drop(int conn)
{
    std::lock_guard<std::mutex> l(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) {
        return;
    }
    close(it->second->fd);
    delete it->second;
    conns_.erase(it);
    // Wakes Loop so that it polls a fresh set without the closed descriptor.
    char b = 1;
    ssize_t ignored = write(wake_[1], &b, 1);
    (void)ignored;
}

// Takes no lock itself, so pred may call the locking accessors. The check after the deadline means
// pred runs at least once, even with ms 0.
bool Model::WaitFor(const std::function<bool()> &pred, int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

} // namespace pellary
