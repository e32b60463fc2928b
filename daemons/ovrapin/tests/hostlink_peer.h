// Host tools of the log link, written from the wire tables: an application
// that announces and ends its log session and reads raw log pieces, and the
// export tools that read named files ("sys_get") or chunks ("sys_report"),
// acknowledging every message as a host does.
#ifndef OVRAPIN_HOSTLINK_PEER_H
#define OVRAPIN_HOSTLINK_PEER_H

#include "vrx_wire_peer.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace hostlink {

constexpr uint16_t kLogSessionMsgType = 4;
constexpr uint16_t kSysGetMsgType = 19;
constexpr uint16_t kSysReportMsgType = 20;
inline const std::string &EndMarker()
{
    static const std::string m("###[HDC_MSG]hdc_end_msg_used_by_framework###", 45);
    return m;
}

// The announce or end request: the closing time, then the marker text.
inline std::string LogRequest(const char *marker, int32_t closingMs)
{
    std::string payload(4, '\0');
    std::memcpy(payload.data(), &closingMs, 4);
    payload += marker;
    payload.push_back('\0');
    return wirepeer::Encode(wirepeer::Data(kLogSessionMsgType, 6, payload));
}

struct AppPiece {
    uint32_t len = 0;
    uint32_t magic = 0;
    uint8_t last = 0;
    std::string data;
};

// One raw application-log piece {u32 length, u32 0xB0, u8 flag, 3 zeros,
// data from byte 12}: an HDC code.
inline int RecvAppPiece(wirepeer::Peer &peer, AppPiece &p, int timeoutMs)
{
    drvHdcMsg *m = nullptr;
    int r = drvHdcAllocMsg(peer.Session(), &m, 1);
    if (r != 0) {
        return r;
    }
    int count = 0;
    r = halHdcRecv(peer.Session(), m, 0, HDC_RECV_TIMEOUT, &count, static_cast<uint32_t>(timeoutMs));
    if (r == 0) {
        char *b = nullptr;
        int len = 0;
        r = drvHdcGetMsgBuffer(m, 0, &b, &len);
        if (r == 0 && len >= 12) {
            std::memcpy(&p.len, b, 4);
            std::memcpy(&p.magic, b + 4, 4);
            p.last = static_cast<uint8_t>(b[8]);
            p.data.assign(b + 12, std::min<size_t>(p.len, static_cast<size_t>(len) - 12));
        } else if (r == 0) {
            r = -1;
        }
    }
    drvHdcFreeMsg(m);
    return r;
}

// Reads pieces until the last one of a message: the joined data.
inline int RecvAppMessage(wirepeer::Peer &peer, std::string &out, int timeoutMs)
{
    out.clear();
    for (;;) {
        AppPiece p;
        int r = RecvAppPiece(peer, p, timeoutMs);
        if (r != 0) {
            return r;
        }
        out += p.data;
        if (p.last == 1) {
            return 0;
        }
    }
}

inline int Ack(wirepeer::Peer &peer, uint16_t type)
{
    return peer.SendMsg(wirepeer::Data(type, 6, "ack"));
}

// A "sys_get" exchange seen from the host: every payload up to and with the
// framework's end marker; each other one is acknowledged.
inline std::vector<std::string> CollectExport(wirepeer::Peer &peer, uint16_t type, int timeoutMs = 60000)
{
    std::vector<std::string> out;
    for (;;) {
        wirepeer::Msg m;
        if (peer.RecvMsg(m, timeoutMs) != 0) {
            return out;
        }
        out.push_back(m.payload);
        if (m.payload == EndMarker()) {
            return out;
        }
        Ack(peer, type);
    }
}

struct Chunk {
    uint16_t magic = 0;
    uint16_t source = 0;
    uint8_t hostDev = 0;
    std::string text;
};

inline bool DecodeChunk(const std::string &payload, Chunk &c)
{
    if (payload.size() < 40) {
        return false;
    }
    uint32_t len = 0;
    std::memcpy(&c.magic, payload.data(), 2);
    std::memcpy(&c.source, payload.data() + 2, 2);
    std::memcpy(&len, payload.data() + 4, 4);
    c.hostDev = static_cast<uint8_t>(payload[8]);
    c.text = payload.substr(40);
    return c.magic == 0xB87A && len == c.text.size();
}

// A "sys_report" stream seen from the host, until stop is set (checked
// between messages) or the session ends; every chunk goes to onChunk and
// is then acknowledged.
inline void ReadChunks(wirepeer::Peer &peer, uint16_t type, std::atomic<bool> &stop,
                       const std::function<void(const Chunk &)> &onChunk)
{
    while (!stop.load()) {
        wirepeer::Msg m;
        int r = peer.RecvMsg(m, 100);
        if (r == HDC_ERR_NO_DATA) {
            continue;
        }
        if (r != 0) {
            break;
        }
        Chunk c;
        if (DecodeChunk(m.payload, c)) {
            onChunk(c);
        }
        Ack(peer, type);
    }
}

inline std::vector<Chunk> CollectChunks(wirepeer::Peer &peer, uint16_t type, std::atomic<bool> &stop)
{
    std::vector<Chunk> out;
    ReadChunks(peer, type, stop, [&](const Chunk &c) { out.push_back(c); });
    return out;
}

} // namespace hostlink

#endif
