// Frames between the node model (daemon side) and the peer, over one
// AF_UNIX stream connection per node: a 16-byte head and the payload.
#ifndef QLOM_BBOX_FRAMES_H
#define QLOM_BBOX_FRAMES_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qlom {

enum Op : uint32_t {
    kOpened = 1,      // peer: the open is accepted
    kRefused = 2,     // peer: the open is refused
    kConnect = 3,     // peer: connection request (bits: stream, arg: 1 = fail the attach)
    kData = 4,        // peer: data (arg: 0 or the pending length to report + 1)
    kHangup = 5,      // peer: the session hangs up
    kAttached = 6,    // model: a request was attached on this node (bits: its stream)
    kSend = 7,        // model: bytes the daemon sent
    kClosed = 8,      // model: the daemon ended the session on this node
    kCancel = 9,      // peer: withdraws its oldest unserved request (bits: stream)
};

struct FrameHead {
    uint32_t op;
    uint32_t bits;
    uint32_t arg;
    uint32_t len;
};

struct Frame {
    FrameHead head;
    std::string data;
};

inline bool WriteFull(int fd, const void *p, size_t n)
{
    auto *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool SendFrame(int fd, uint32_t op, uint32_t bits, uint32_t arg, const void *data, uint32_t len)
{
    FrameHead h{op, bits, arg, len};
    std::string all(reinterpret_cast<const char *>(&h), sizeof(h));
    if (len > 0) {
        all.append(static_cast<const char *>(data), len);
    }
    return WriteFull(fd, all.data(), all.size());
}

// Takes every complete frame off the front of buf.
template <typename F>
void TakeFrames(std::string &buf, F &&each)
{
    while (buf.size() >= sizeof(FrameHead)) {
        FrameHead h;
        memcpy(&h, buf.data(), sizeof(h));
        if (buf.size() < sizeof(h) + h.len) {
            return;
        }
        Frame f{h, buf.substr(sizeof(h), h.len)};
        buf.erase(0, sizeof(h) + h.len);
        each(f);
    }
}

} // namespace qlom

#endif
