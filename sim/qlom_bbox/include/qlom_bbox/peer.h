// The maintenance side of one device, as tests drive it: it owns the
// device's two nodes, answers the daemon's opens, asks for sessions and
// speaks the black-box packet protocol over them (hello first, reports
// segmented to the announced MTU, a resend after a refusal or a reconnect).
#ifndef QLOM_BBOX_PEER_H
#define QLOM_BBOX_PEER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qlom {

constexpr uint16_t kUpStream = 0x7ACD;
constexpr uint16_t kDownStream = 0x5C9D;
constexpr uint32_t kAck = 0x50;
constexpr uint32_t kRefusal = 0x51;

struct Hello {
    uint32_t type = 0;
    uint32_t len = 0;
    uint32_t mtu = 0;
    uint32_t magic = 0;
    uint32_t timeSeq = 0;
    uint16_t kind = 0;  // stream kind in the packet head
};

// One packet: the 16-byte stream head and the payload.
std::string Packet(uint16_t kind, uint16_t dev, const std::string &payload, uint32_t msgLen, uint16_t seq,
                   uint8_t segment, uint32_t packetLen = 0);

class Peer {
public:
    Peer(const std::string &root, unsigned dev);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    unsigned Dev() const { return dev_; }
    // The next n opens of a node are refused.
    void RefuseOpens(int n);
    // Both nodes are opened by a daemon that still holds them: the
    // connections of one killed a moment ago do not count, even before this
    // peer has read their hang-up.
    bool WaitOpened(int timeoutMs);
    // Opens accepted so far.
    int Opens();
    // Asks for a session of the stream; the channel it was attached on, or
    // -1 (a scripted attach failure, or no attach within the time). The
    // request waits for both nodes held open, as WaitOpened does.
    int Connect(bool up, bool failAttach = false, int timeoutMs = 60000);
    // Sends one packet on a session; pendingLie >= 0 makes the node report
    // that pending length instead of the real one.
    bool Send(int ch, const std::string &packet, long long pendingLie = -1);
    // The next packet the daemon sent on the channel.
    bool Recv(int ch, std::string *packet, int timeoutMs = 60000);
    bool RecvHello(int ch, Hello *hello, int timeoutMs = 60000);
    // The answer type (0x50 or 0x51) of the next reply, 0 when none came.
    uint32_t RecvAnswer(int ch, int timeoutMs = 60000, uint16_t *seq = nullptr);
    // Sends one message (16-byte packet heads included per packet) cut to
    // the mtu, waiting for each packet's answer; the whole message is sent
    // again after a refusal, at most tries times. True when acknowledged.
    bool SendMessage(int ch, uint16_t kind, const std::string &message, uint32_t mtu, uint16_t seq, int tries = 3);
    void Hangup(int ch);
    // The daemon ended the session on the channel.
    bool WaitClosed(int ch, int timeoutMs = 60000);
    // Closes both node connections (the daemon sees its server hang up).
    void DropNodes();

private:
    struct Chan {
        int listenFd = -1;
        int conn = -1;
        std::string in;
        bool session = false;
        bool closed = false;
        uint32_t bits = 0;
        bool connecting = false;
        std::deque<std::string> inbox;
    };
    void Serve();
    unsigned dev_;
    std::string root_;
    Chan ch_[2];
    int wake_[2] = {-1, -1};
    int refuse_ = 0;
    int opens_ = 0;
    bool stop_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
};

} // namespace qlom

#endif
