// A peer of the debug-service framework written from its wire format, for
// tests: it cuts messages into channel packets {u32 data length, u32 0xB0,
// u8 last flag, payload from byte 9; 12 header bytes counted} and joins them,
// and builds and reads the 24-byte message header. It plays a host tool
// (connecting) or a device service (accepting) over the HDC calls.
#ifndef VRX_WIRE_PEER_H
#define VRX_WIRE_PEER_H

#include "varnok/hdc.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wirepeer {

struct Msg {
    uint32_t magic = 0x10C396;
    uint16_t type = 0;
    uint16_t devId = 0;
    uint32_t total = 0;
    uint32_t slice = 0;
    uint32_t offset = 0;
    uint16_t kind = 0;
    uint16_t status = 0;
    std::string payload;
};

// A data message carrying payload whole (total = slice = its size).
Msg Data(uint16_t type, uint16_t status, const std::string &payload);
// A bare control message.
Msg Ctrl(uint16_t type, uint16_t status);
std::string Encode(const Msg &m);
// Reads a header and the bytes behind it; false for fewer than 24 bytes.
bool Decode(const std::string &bytes, Msg &m);

struct Packet {
    uint32_t bufferLen;  // the channel buffer's length
    uint32_t dataLen;
    uint32_t magic;
    uint8_t last;
    std::string data;
};

class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Host side: connects to a device's service (with hostPid >= 0 as given pid).
    bool Connect(int devId, int serviceType, int hostPid = -1);
    // Device side: accepts one session of a server.
    bool Accept(HDC_SERVER server);
    void Close();
    HDC_SESSION Session() const { return session_; }

    // Sends raw bytes as one framework message cut into packets for the
    // segment size (0: the channel's capacity), each packet its own HAL message.
    int SendBytes(const std::string &bytes, uint32_t segment = 0);
    int SendMsg(const Msg &m, uint32_t segment = 0) { return SendBytes(Encode(m), segment); }
    // Sends one prepared channel buffer as one HAL message.
    int SendBuffer(const std::string &buffer);
    static std::string MakePacket(const std::string &data, bool last, uint32_t magic = 0xB0);

    // Receives one channel buffer (waits at most timeoutMs); HDC code.
    int RecvPacket(Packet &p, int timeoutMs);
    // Receives packets until one with the last flag; the joined payload.
    int RecvBytes(std::string &out, int timeoutMs, std::vector<Packet> *packets = nullptr);
    int RecvMsg(Msg &m, int timeoutMs);
    // RecvMsg without joining: the header goes to m (its payload left
    // empty), each packet's payload bytes to `piece` as the packet arrives,
    // valid during the call only. For receivers that only count or stream.
    int RecvMsgPieces(Msg &m, int timeoutMs, const std::function<void(const char *, size_t)> &piece);

private:
    // One received channel buffer, valid while its holder lives.
    struct Received {
        drvHdcMsg *msg = nullptr;
        const char *buf = nullptr;
        int len = 0;
        Received() = default;
        Received(const Received &) = delete;
        Received &operator=(const Received &) = delete;
        ~Received();
    };
    int RecvBuffer(Received &out, int timeoutMs);
    HDC_CLIENT client_ = nullptr;
    HDC_SESSION session_ = nullptr;
};

} // namespace wirepeer

#endif
