// The maintenance-side peer of the node model (see peer.h).
#include "qlom_bbox/peer.h"

#include "frames.h"
#include "qlom_bbox/qlom_bbox.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace qlom {
namespace {

// A node connection the daemon still holds: a daemon that was killed has
// hung up on it, which the kernel reports at once, before the serving
// thread gets round to reading the end of it.
bool Live(int fd)
{
    if (fd < 0) {
        return false;
    }
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) < 0) {
        return false;
    }
    return (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) == 0;
}

} // namespace

std::string Packet(uint16_t kind, uint16_t dev, const std::string &payload, uint32_t msgLen, uint16_t seq,
                   uint8_t segment, uint32_t packetLen)
{
    std::string p(16, '\0');
    uint32_t plen = packetLen != 0 ? packetLen : static_cast<uint32_t>(16 + payload.size());
    memcpy(&p[0], &kind, 2);
    memcpy(&p[2], &dev, 2);
    memcpy(&p[4], &plen, 4);
    memcpy(&p[8], &msgLen, 4);
    memcpy(&p[12], &seq, 2);
    p[14] = static_cast<char>(segment);
    return p + payload;
}

Peer::Peer(const std::string &root, unsigned dev) : dev_(dev), root_(root)
{
    std::string dir = root + "/dev";
    mkdir(dir.c_str(), 0755);
    for (unsigned c = 0; c < 2; c++) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir + "/qlom_bbox" + std::to_string(2 * dev + c);
        unlink(path.c_str());
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        ch_[c].listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(ch_[c].listenFd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(ch_[c].listenFd, 8);
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        wake_[0] = wake_[1] = -1;
    }
    thread_ = std::thread([this] { Serve(); });
}

Peer::~Peer()
{
    {
        std::lock_guard<std::mutex> l(mu_);
        stop_ = true;
    }
    if (write(wake_[1], "x", 1) < 0) {
    }
    thread_.join();
    for (unsigned c = 0; c < 2; c++) {
        close(ch_[c].listenFd);
        if (ch_[c].conn >= 0) {
            close(ch_[c].conn);
        }
        unlink((root_ + "/dev/qlom_bbox" + std::to_string(2 * dev_ + c)).c_str());
    }
    close(wake_[0]);
    close(wake_[1]);
}

void Peer::Serve()
{
    for (;;) {
        pollfd p[5];
        int n = 0;
        p[n++] = {wake_[0], POLLIN, 0};
        {
            std::lock_guard<std::mutex> l(mu_);
            if (stop_) {
                return;
            }
            for (unsigned c = 0; c < 2; c++) {
                p[n++] = {ch_[c].listenFd, POLLIN, 0};
                p[n++] = {ch_[c].conn, POLLIN, 0};
            }
        }
        poll(p, static_cast<nfds_t>(n), 100);
        if (p[0].revents != 0) {
            char b[16];
            if (read(wake_[0], b, sizeof(b)) < 0) {
            }
        }
        std::lock_guard<std::mutex> l(mu_);
        for (unsigned c = 0; c < 2; c++) {
            Chan &ch = ch_[c];
            if ((p[1 + 2 * c].revents & POLLIN) != 0) {
                int fd = accept4(ch.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    if (refuse_ > 0) {
                        refuse_--;
                        SendFrame(fd, kRefused, 0, 0, nullptr, 0);
                        close(fd);
                    } else {
                        if (ch.conn >= 0) {
                            close(ch.conn);
                        }
                        ch.conn = fd;
                        ch.in.clear();
                        ch.session = false;
                        ch.connecting = false;
                        ch.inbox.clear();
                        opens_++;
                        SendFrame(fd, kOpened, 0, 0, nullptr, 0);
                    }
                }
            }
            if (ch.conn >= 0 && p[2 + 2 * c].fd == ch.conn && (p[2 + 2 * c].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[65536];
                ssize_t r = recv(ch.conn, buf, sizeof(buf), MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN)) {
                    close(ch.conn);
                    ch.conn = -1;
                    ch.session = false;
                    ch.closed = true;
                    continue;
                }
                if (r > 0) {
                    ch.in.append(buf, static_cast<size_t>(r));
                }
                TakeFrames(ch.in, [&](Frame &f) {
                    if (f.head.op == kAttached) {
                        ch.session = true;
                        ch.closed = false;
                        ch.bits = f.head.bits;
                        ch.inbox.clear();
                        for (Chan &o : ch_) {
                            o.connecting = false;
                        }
                    } else if (f.head.op == kSend) {
                        ch.inbox.push_back(f.data);
                    } else if (f.head.op == kClosed) {
                        ch.session = false;
                        ch.closed = true;
                    }
                });
            }
        }
        cv_.notify_all();
    }
}

void Peer::RefuseOpens(int n)
{
    std::lock_guard<std::mutex> l(mu_);
    refuse_ = n;
}

int Peer::Opens()
{
    std::lock_guard<std::mutex> l(mu_);
    return opens_;
}

bool Peer::WaitOpened(int timeoutMs)
{
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return Live(ch_[0].conn) && Live(ch_[1].conn); });
}

int Peer::Connect(bool up, bool failAttach, int timeoutMs)
{
    uint32_t bits = up ? QLOM_BBOX_EV_UP : QLOM_BBOX_EV_DOWN;
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return Live(ch_[0].conn) && Live(ch_[1].conn); })) {
        return -1;
    }
    int c = up ? 0 : 1;
    if (ch_[c].session) {
        c = 1 - c;
    }
    bool had[2] = {ch_[0].session, ch_[1].session};
    ch_[c].connecting = true;
    SendFrame(ch_[c].conn, kConnect, bits, failAttach ? 1 : 0, nullptr, 0);
    int got = -1;
    cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
        for (int i = 0; i < 2; i++) {
            if (ch_[i].session && !had[i] && ch_[i].bits == bits) {
                got = i;
                return true;
            }
        }
        return false;
    });
    if (got < 0 && ch_[c].conn >= 0) {
        SendFrame(ch_[c].conn, kCancel, bits, 0, nullptr, 0);
    }
    return got;
}

bool Peer::Send(int ch, const std::string &packet, long long pendingLie)
{
    std::lock_guard<std::mutex> l(mu_);
    if (ch < 0 || ch > 1 || ch_[ch].conn < 0) {
        return false;
    }
    uint32_t arg = pendingLie < 0 ? 0 : static_cast<uint32_t>(pendingLie + 1);
    return SendFrame(ch_[ch].conn, kData, 0, arg, packet.data(), static_cast<uint32_t>(packet.size()));
}

bool Peer::Recv(int ch, std::string *packet, int timeoutMs)
{
    if (ch < 0 || ch > 1) {
        return false;
    }
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !ch_[ch].inbox.empty(); })) {
        return false;
    }
    *packet = ch_[ch].inbox.front();
    ch_[ch].inbox.pop_front();
    return true;
}

bool Peer::RecvHello(int ch, Hello *hello, int timeoutMs)
{
    std::string p;
    if (!Recv(ch, &p, timeoutMs) || p.size() < 40) {
        return false;
    }
    memcpy(&hello->kind, p.data(), 2);
    memcpy(&hello->type, p.data() + 16, 4);
    memcpy(&hello->len, p.data() + 20, 4);
    memcpy(&hello->mtu, p.data() + 24, 4);
    memcpy(&hello->magic, p.data() + 28, 4);
    memcpy(&hello->timeSeq, p.data() + 32, 4);
    return true;
}

uint32_t Peer::RecvAnswer(int ch, int timeoutMs, uint16_t *seq)
{
    std::string p;
    if (!Recv(ch, &p, timeoutMs) || p.size() < 32) {
        return 0;
    }
    if (seq != nullptr) {
        memcpy(seq, p.data() + 12, 2);
    }
    uint32_t type = 0;
    memcpy(&type, p.data() + 16, 4);
    return type;
}

bool Peer::SendMessage(int ch, uint16_t kind, const std::string &message, uint32_t mtu, uint16_t seq, int tries)
{
    const size_t room = mtu > 16 ? mtu - 16 : 1;
    for (int t = 0; t < tries; t++) {
        bool refused = false;
        if (message.size() <= room) {
            if (!Send(ch, Packet(kind, static_cast<uint16_t>(dev_), message, static_cast<uint32_t>(message.size()), seq,
                                 0))) {
                return false;
            }
            uint32_t a = RecvAnswer(ch);
            if (a == kAck) {
                return true;
            }
            if (a == 0) {
                return false;
            }
            continue;
        }
        for (size_t off = 0; off < message.size() && !refused; off += room) {
            size_t n = std::min(room, message.size() - off);
            uint8_t seg = off == 0 ? 1 : (off + n == message.size() ? 3 : 2);
            if (!Send(ch, Packet(kind, static_cast<uint16_t>(dev_), message.substr(off, n),
                                 static_cast<uint32_t>(message.size()), seq, seg))) {
                return false;
            }
            uint32_t a = RecvAnswer(ch);
            if (a == 0) {
                return false;
            }
            if (a != kAck) {
                refused = true;
            } else if (seg == 3) {
                return true;
            }
        }
    }
    return false;
}

void Peer::Hangup(int ch)
{
    std::lock_guard<std::mutex> l(mu_);
    if (ch >= 0 && ch <= 1 && ch_[ch].conn >= 0) {
        SendFrame(ch_[ch].conn, kHangup, 0, 0, nullptr, 0);
    }
}

bool Peer::WaitClosed(int ch, int timeoutMs)
{
    if (ch < 0 || ch > 1) {
        return false;
    }
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !ch_[ch].session; });
}

void Peer::DropNodes()
{
    std::lock_guard<std::mutex> l(mu_);
    for (Chan &c : ch_) {
        if (c.conn >= 0) {
            close(c.conn);
            c.conn = -1;
        }
        c.session = false;
    }
}

} // namespace qlom
