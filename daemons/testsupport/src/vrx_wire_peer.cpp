// The wire-format peer of the debug-service framework.
#include "vrx_wire_peer.h"

#include <algorithm>
#include <cstring>

namespace wirepeer {

namespace {

// Turns a framework message into bytes, the bytes into channel packets and each packet into one
// HDC message, and does the reverse on receipt. Sending passes through Encode, SendBytes,
// MakePacket and SendBuffer. Receiving starts in RecvBuffer; from there RecvPacket and RecvBytes
// join raw bytes, while RecvMsgPieces splits off the header and RecvMsg collects the rest. A Peer
// needs a successful Connect or Accept before it sends or receives, and both drop an earlier
// session first. Numbers are copied in the host's byte order.
template <typename T>
void Put(std::string &s, size_t at, T v)
{
    std::memcpy(&s[at], &v, sizeof(T));
}

template <typename T>
T Get(const std::string &s, size_t at)
{
    T v;
    std::memcpy(&v, s.data() + at, sizeof(T));
    return v;
}

} // namespace

Msg Data(uint16_t type, uint16_t status, const std::string &payload)
{
    Msg m;
    m.type = type;
    m.status = status;
    m.total = m.slice = static_cast<uint32_t>(payload.size());
    m.payload = payload;
    return m;
}

Msg Ctrl(uint16_t type, uint16_t status)
{
    Msg m;
    m.type = type;
    // Kind 1 sets a control message apart from the default 0 of Data; total, slice and offset stay
    // 0 because nothing follows the header.
    m.kind = 1;
    m.status = status;
    return m;
}

std::string Encode(const Msg &m)
{
    std::string s(24, '\0');
    Put<uint32_t>(s, 0, m.magic);
    Put<uint16_t>(s, 4, m.type);
    Put<uint16_t>(s, 6, m.devId);
    Put<uint32_t>(s, 8, m.total);
    Put<uint32_t>(s, 12, m.slice);
    Put<uint32_t>(s, 16, m.offset);
    Put<uint16_t>(s, 20, m.kind);
    Put<uint16_t>(s, 22, m.status);
    return s + m.payload;
}

bool Decode(const std::string &bytes, Msg &m)
{
    if (bytes.size() < 24) {
        return false;
    }
    m.magic = Get<uint32_t>(bytes, 0);
    m.type = Get<uint16_t>(bytes, 4);
    m.devId = Get<uint16_t>(bytes, 6);
    m.total = Get<uint32_t>(bytes, 8);
    m.slice = Get<uint32_t>(bytes, 12);
    m.offset = Get<uint32_t>(bytes, 16);
    m.kind = Get<uint16_t>(bytes, 20);
    m.status = Get<uint16_t>(bytes, 22);
    // All bytes behind the header count as payload. They are not compared with total or slice, so
    // a mismatch reaches the caller.
    m.payload = bytes.substr(24);
    return true;
}

Peer::~Peer()
{
    Close();
}

bool Peer::Connect(int devId, int serviceType, int hostPid)
{
    Close();
    if (drvHdcClientCreate(&client_, 96, serviceType, 0) != 0) {
        return false;
    }
    int r = hostPid < 0 ? drvHdcSessionConnect(0, devId, client_, &session_)
                        : halHdcSessionConnectEx(0, devId, hostPid, client_, &session_);
    if (r != 0) {
        // Whatever the failed call left here must not reach drvHdcSessionClose; Close then only
        // destroys the client made above.
        session_ = nullptr;
        Close();
        return false;
    }
    return true;
}

bool Peer::Accept(HDC_SERVER server)
{
    Close();
    return drvHdcSessionAccept(server, &session_) == 0;
}

void Peer::Close()
{
    // The session goes before the client it was opened from. Both pointers are reset, so a second
    // Close does nothing.
    if (session_ != nullptr) {
        drvHdcSessionClose(session_);
        session_ = nullptr;
    }
    if (client_ != nullptr) {
        drvHdcClientDestroy(client_);
        client_ = nullptr;
    }
}

std::string Peer::MakePacket(const std::string &data, bool last, uint32_t magic)
{
    std::string p(12, '\0');
    Put<uint32_t>(p, 0, static_cast<uint32_t>(data.size()));
    Put<uint32_t>(p, 4, magic);
    p[8] = last ? 1 : 0;
    // The payload starts at byte 9; the three bytes beyond it go along.
    p.replace(9, 3, data.substr(0, 3));
    if (data.size() > 3) {
        p += data.substr(3);
    }
    // For "hello", bytes 9 to 11 hold "hel", "lo" starts at byte 12, and three zero bytes fill the
    // packet to 5 + 12 = 17.
    p.resize(data.size() + 12, '\0');
    return p;
}

int Peer::SendBuffer(const std::string &buffer)
{
    drvHdcMsg *m = nullptr;
    int r = drvHdcAllocMsg(session_, &m, 1);
    if (r != 0) {
        return r;
    }
    // The buffer call gets a writable pointer, so it is given a copy that lives until the message
    // is sent and freed.
    std::string copy = buffer;
    r = drvHdcAddMsgBuffer(m, copy.data(), static_cast<int>(copy.size()));
    if (r == 0) {
        r = halHdcSend(session_, m, 0, 0);
    }
    drvHdcFreeMsg(m);
    return r;
}

int Peer::SendBytes(const std::string &bytes, uint32_t segment)
{
    if (segment == 0) {
        drvHdcCapacity cap{2, 0};
        if (drvHdcGetCapacity(&cap) != 0) {
            return -1;
        }
        segment = cap.maxSegment;
    }
    const size_t room = segment - 12;
    size_t pos = 0;
    // The body runs once even for empty input, which goes out as one empty packet with the last
    // flag. With segment 20, room is 8, and 20 bytes go as 8, 8 and 4, the last flag on the third.
    do {
        size_t n = std::min(room, bytes.size() - pos);
        int r = SendBuffer(MakePacket(bytes.substr(pos, n), pos + n == bytes.size()));
        if (r != 0) {
            return r;
        }
        pos += n;
    } while (pos < bytes.size());
    return 0;
}

Peer::Received::~Received()
{
    if (msg != nullptr) {
        drvHdcFreeMsg(msg);
    }
}

int Peer::RecvBuffer(Received &out, int timeoutMs)
{
    // A message of its own per receive: a receive blocked on this peer while
    // another thread closes it uses nothing that the close frees.
    int r = drvHdcAllocMsg(session_, &out.msg, 1);
    if (r != 0) {
        out.msg = nullptr;
        return r;
    }
    int count = 0;
    r = halHdcRecv(session_, out.msg, 0, timeoutMs < 0 ? 0 : 2, &count, static_cast<uint32_t>(timeoutMs < 0 ? 0 : timeoutMs));
    // On this and later failures the message stays in out, whose destructor frees it.
    if (r != 0) {
        return r;
    }
    char *b = nullptr;
    r = drvHdcGetMsgBuffer(out.msg, 0, &b, &out.len);
    out.buf = b;
    return r;
}

int Peer::RecvPacket(Packet &p, int timeoutMs)
{
    Received got;
    int r = RecvBuffer(got, timeoutMs);
    if (r != 0) {
        return r;
    }
    const char *b = got.buf;
    int len = got.len;
    p.bufferLen = static_cast<uint32_t>(len);
    if (len < 9) {
        return -1;
    }
    std::memcpy(&p.dataLen, b, 4);
    std::memcpy(&p.magic, b + 4, 4);
    p.last = static_cast<uint8_t>(b[8]);
    // The stated length cuts off the padding, and the buffer's real length caps it: a 17-byte
    // buffer stating 5 gives min(5, 8) = 5.
    p.data.assign(b + 9, std::min<size_t>(p.dataLen, static_cast<size_t>(len) - 9));
    return 0;
}

int Peer::RecvBytes(std::string &out, int timeoutMs, std::vector<Packet> *packets)
{
    out.clear();
    for (;;) {
        Packet p;
        // The timeout applies to each packet, not to the whole message. After an error, out keeps
        // what was joined so far.
        int r = RecvPacket(p, timeoutMs);
        if (r != 0) {
            return r;
        }
        if (packets != nullptr) {
            // The copy is taken before the swap below empties p.data.
            packets->push_back(p);
        }
        if (out.empty()) {
            out.swap(p.data);
        } else {
            out += p.data;
        }
        if (p.last == 1) {
            return 0;
        }
    }
}

int Peer::RecvMsg(Msg &m, int timeoutMs)
{
    std::string payload;
    int r = RecvMsgPieces(m, timeoutMs, [&payload](const char *p, size_t n) { payload.append(p, n); });
    if (r == 0) {
        // This must come after the receive, since Decode sets m.payload from the header bytes
        // alone and so leaves it empty.
        m.payload.swap(payload);
    }
    return r;
}

int Peer::RecvMsgPieces(Msg &m, int timeoutMs, const std::function<void(const char *, size_t)> &piece)
{
    // The first 24 bytes of the packets' data are the header; the rest goes
    // to the caller straight from each received channel buffer.
    std::string head;
    m.payload.clear();
    for (;;) {
        Received got;
        int r = RecvBuffer(got, timeoutMs);
        if (r != 0) {
            return r;
        }
        const char *b = got.buf;
        int len = got.len;
        if (len < 9) {
            return -1;
        }
        uint32_t dataLen = 0;
        std::memcpy(&dataLen, b, 4);
        size_t n = std::min<size_t>(dataLen, static_cast<size_t>(len) - 9);
        // The header may be spread over packets: with data of 10 and then 20 bytes, h is 10 and
        // then 14, and the last 6 bytes go to piece.
        size_t h = std::min(n, 24 - head.size());
        head.append(b + 9, h);
        if (n > h) {
            piece(b + 9 + h, n - h);
        }
        if (b[8] == 1) {
            break;
        }
    }
    return Decode(head, m) ? 0 : -1;
}

} // namespace wirepeer
