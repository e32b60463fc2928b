// The remote channel to the devices' maintenance side: one server per up
// device, two pending sessions, bound as up- and down-stream by their first
// packet, packet checks, reassembly of segmented messages, acknowledgements
// and refusals, and the hello, exception report and reboot notice. Exception
// reports go to the device manager's queue. Everything runs on one thread.
#include "bbox_remote.h"

#include "bbox.h"
#include "bbox_transport.h"
#include "halvrin.h"

#include <atomic>
#include <cstdlib>

namespace {

constexpr uint16_t kUp = 0x7ACD;
constexpr uint16_t kDown = 0x5C9D;
constexpr uint32_t kPacketHead = 16;
// The message limit is 64 MiB and the packet limit below it is 2 MiB, so a large message has to
// come in segments.
constexpr uint32_t kMsgMax = 0x4000000;
constexpr uint32_t kMtuMax = 0x200000;
constexpr uint32_t kAck = 0x50;
constexpr uint32_t kRefuse = 0x51;
constexpr uint32_t kEvData = 0x1;
constexpr uint32_t kEvConnect = 0x2;
constexpr uint32_t kEvHangup = 0x4;
// Mask over two stream bits of an event. Only kEvUp alone means the up-stream; Connect treats the
// other combinations as down-stream.
constexpr uint32_t kEvStreams = 0x3000000;
constexpr uint32_t kEvUp = 0x1000000;

// Copied to and from packets byte for byte, so field order and sizes are the wire format, in host
// byte order. packetLen includes this head. msgLen doesn't, and gives the whole message even when
// the packet carries one segment.
struct StreamHead {
    uint16_t kind;
    uint16_t devId;
    uint32_t packetLen;
    uint32_t msgLen;
    uint16_t seq;
    uint8_t segment;
    uint8_t reserved;
};
static_assert(sizeof(StreamHead) == kPacketHead, "packet head is 16 bytes");

// The address of a Reg is the data of its epoll event, so a registered one must not move.
// kBboxNoHandle marks it as free.
struct Reg {
    uint32_t devId;
    uint32_t kind;  // 0 server, 1 session
    BboxHandle handle;
};

// In state 2 the buffer holds total bytes and received stays below total, so total - received
// can't wrap. The struct owns the buffer, and ResetReasm releases it.
struct Reasm {
    uint32_t state;  // 0 idle, 2 receiving
    uint32_t seq;
    uint32_t total;
    uint32_t received;
    uint32_t packets;
    // Counts refused segments. A good segment doesn't clear it; a reset does.
    uint32_t tries;
    uint8_t *buffer;
};

struct RemoteDev {
    uint32_t devId;
    std::atomic<uint32_t> state{0};  // 0 not up, 2 up, 3 the transport cannot serve it
    Reg server;
    // Both stream handles are copies of handles held in pending, which owns the sessions. Closing
    // goes through pending, and these two are just cleared.
    BboxHandle upStream;
    BboxHandle downStream;
    // A slot stays taken after its session is bound to a stream, so a device has at most two
    // sessions.
    Reg pending[2];
    Reasm reasm[2];
    uint32_t mtu;  // kept per device: one device's hello does not lower another's
    uint8_t serverFails;
};

// Static storage keeps the Reg addresses given to epoll valid for the life of the process.
RemoteDev g_dev[kBboxDevMax];
bool g_initialised = false;
std::atomic<bool> g_stopRequested{false};
bool g_threadRunning = false;
mmThread g_thread;
// Created by BboxRemoteThreadStart and closed by BboxRemoteDeinit. It outlives the thread because
// closing handles still needs it.
int g_ep = -1;
uint32_t g_mtu = 0;

const char *Name(uint32_t d)
{
    const char *n = BboxDevGetName(d);
    return n != nullptr && n[0] != '\0' ? n : "device-unknown";
}

// Freeing a null buffer is harmless, so this also works on an idle entry. It clears the sequence
// and the count of failed tries too.
void ResetReasm(Reasm &r)
{
    free(r.buffer);
    r = Reasm{};
}

// Call before the handle is closed or cleared, since it is read from reg. A failure is logged and
// the caller goes on closing.
void EpollRemove(uint32_t d, Reg &reg)
{
    if (g_ep < 0) {
        BBOX_ERR("Invalid handle parameter [ep](invalid).");
        return;
    }
    BboxEpollEvent ev{0, 0, reinterpret_cast<uint64_t>(&reg), 0};
    if (BboxProtolEpollDel(g_ep, reg.handle, &ev) != 0) {
        BBOX_ERR("%s remote epoll delete handle failed.", Name(d));
    }
}

int SendChecked(BboxHandle h, const void *buf, uint32_t len)
{
    BBOX_DBG("server send msg(%u)...", len);
    int r = BboxProtolSend(h, buf, len);
    if (r != 0) {
        BBOX_ERR("send failed(%d).", r);
        return -1;
    }
    BBOX_DBG("server send msg success");
    return 0;
}

void ProcessPacket(uint32_t d, BboxHandle h, const uint8_t *buf, uint32_t n);

} // namespace

// The loop opens the server on its next pass. This also puts a device in state 3 back to 2, so it
// is tried again. BboxRemoteInit sets the state to 0, so call this after it.
void BboxRemoteSetDeviceUp(uint32_t devId)
{
    if (devId < kBboxDevMax) {
        g_dev[devId].state = 2;
    }
}

// Comes before BboxRemoteThreadStart. Handles are overwritten without being closed, so it must not
// run while sessions or servers are open. The MTU is left to BboxRemoteThreadStart.
int BboxRemoteInit()
{
    for (uint32_t d = 0; d < kBboxDevMax; d++) {
        RemoteDev &r = g_dev[d];
        r.devId = d;
        r.state = 0;
        r.server = Reg{d, 0, kBboxNoHandle};
        r.upStream = kBboxNoHandle;
        r.downStream = kBboxNoHandle;
        r.pending[0] = Reg{d, 1, kBboxNoHandle};
        r.pending[1] = Reg{d, 1, kBboxNoHandle};
        ResetReasm(r.reasm[0]);
        ResetReasm(r.reasm[1]);
        r.serverFails = 0;
    }
    g_stopRequested = false;
    if (BboxProtolInit() != 0) {
        BBOX_ERR("remote ops init failed.");
        return -1;
    }
    g_initialised = true;
    BBOX_INFO("remote manager init success.");
    return 0;
}

// kEvConnect selects the server slot; other events take the first free pending slot. On -1 nothing
// stays recorded and the handle still belongs to the caller, who has to close it.
int BboxRemoteRecordHandle(uint32_t devId, uint32_t eventBits, BboxHandle handle)
{
    if (g_ep < 0) {
        BBOX_ERR("%s epoll not init yet.", Name(devId));
        return -1;
    }
    Reg *reg = nullptr;
    if (devId >= kBboxDevMax) {
        BBOX_ERR("Invalid parameter [devId](%u).", devId);
    } else if ((eventBits & kEvConnect) != 0) {
        if (handle == kBboxNoHandle) {
            BBOX_ERR("Invalid handle parameter [server](invalid).");
        } else if (g_dev[devId].server.handle != kBboxNoHandle) {
            BBOX_ERR("%s server already recorded.", Name(devId));
        } else {
            reg = &g_dev[devId].server;
        }
    } else if (handle == kBboxNoHandle) {
        BBOX_ERR("Invalid handle parameter [handle](invalid).");
    } else {
        // Two held sessions leave no slot, so a third is refused until BboxRemoteCloseStreams
        // frees them.
        for (Reg &p : g_dev[devId].pending) {
            if (p.handle == kBboxNoHandle) {
                reg = &p;
                break;
            }
        }
        if (reg == nullptr) {
            BBOX_ERR("%s get too many unconfirmed handles.", Name(devId));
        }
    }
    if (reg == nullptr) {
        BBOX_ERR("%s record handle failed.", Name(devId));
        return -1;
    }
    reg->handle = handle;
    // The event carries the address of the slot, from which the loop learns device, kind and
    // handle. If the add fails, the slot is emptied again so that it can be reused.
    BboxEpollEvent ev{0, eventBits, reinterpret_cast<uint64_t>(reg), 0};
    if (BboxProtolEpollAdd(g_ep, handle, &ev) != 0) {
        reg->handle = kBboxNoHandle;
        BBOX_ERR("%s epoll add handle failed.", Name(devId));
        return -1;
    }
    return 0;
}

// Does nothing without a server. devId is not checked here. While the device is in state 2,
// clearing the handle makes the loop open a new server on its next pass.
void BboxRemoteCloseServer(uint32_t devId)
{
    RemoteDev &r = g_dev[devId];
    if (r.server.handle == kBboxNoHandle) {
        return;
    }
    BBOX_INFO("%s close server.", Name(devId));
    EpollRemove(devId, r.server);
    BboxProtolCloseServer(r.server.handle);
    r.server.handle = kBboxNoHandle;
}

// Closes both sessions of the device, even if only one failed. Half-received messages stay in
// reasm until a new stream is bound or the thread is stopped.
void BboxRemoteCloseStreams(uint32_t devId)
{
    RemoteDev &r = g_dev[devId];
    r.upStream = kBboxNoHandle;
    r.downStream = kBboxNoHandle;
    for (int i = 0; i < 2; i++) {
        if (r.pending[i].handle == kBboxNoHandle) {
            continue;
        }
        BBOX_INFO("%s close stream[%d].", Name(devId), i);
        EpollRemove(devId, r.pending[i]);
        BboxProtolCloseSession(r.pending[i].handle);
        r.pending[i].handle = kBboxNoHandle;
    }
}

// Repeats the kind and sequence of the packet it answers. A failed send closes both sessions of
// the device, so the caller must not use the handle afterwards.
void BboxRemoteSendReply(uint32_t devId, BboxHandle handle, uint16_t kind, uint16_t seq, uint32_t type)
{
    uint8_t pkt[32] = {0};
    StreamHead head{kind, static_cast<uint16_t>(devId), 32, 16, seq, 0, 0};
    memcpy(pkt, &head, sizeof(head));
    // The body length of 16 covers these 8 bytes and 8 zero bytes from the initialiser. With the
    // 16-byte head that makes the 32-byte packet.
    uint32_t body[2] = {type, 16};
    memcpy(pkt + 16, body, sizeof(body));
    if (SendChecked(handle, pkt, sizeof(pkt)) != 0) {
        BboxRemoteCloseStreams(devId);
        BBOX_ERR("%s send reply failed.", Name(devId));
    }
}

// The answer starts as a refusal and becomes kAck at the very end, so the early returns below
// refuse without further code. Two cases differ: a null message leaves the answer untouched, and a
// hello for a device out of range sets 0.
int BboxRemoteProcessMsg(uint32_t d, const uint8_t *msg, uint32_t length, uint32_t *answer)
{
    if (msg == nullptr) {
        BBOX_ERR("Invalid ptr parameter [hdr](NULL).");
        return -1;
    }
    *answer = kRefuse;
    // Type and length take the first 8 bytes and must be present before they are read.
    if (length < 8) {
        BBOX_ERR("%s too short msg %u.", Name(d), length);
        return -1;
    }
    uint32_t type = 0;
    uint32_t len = 0;
    memcpy(&type, msg, 4);
    memcpy(&len, msg + 4, 4);
    if (len != length) {
        BBOX_ERR("%s bad msg len %u(!=%u)", Name(d), len, length);
        return -1;
    }
    if (type == 1) {
        if (d >= kBboxDevMax) {
            BBOX_ERR("Invalid parameter [devId](%u).", d);
            *answer = 0;
            return -1;
        }
        BBOX_INFO("%s hello message received.", Name(d));
        if (length != 24) {
            BBOX_ERR("%s bad helloMsg len %u.", Name(d), length);
            return -1;
        }
        uint32_t mtu = 0;
        memcpy(&mtu, msg + 8, 4);
        BBOX_INFO("%s get remote channel MTU %u.", Name(d), mtu);
        if (mtu < 512) {
            BBOX_ERR("%s get too small MTU %u.", Name(d), mtu);
            return -1;
        }
        // The MTU can only go down here. From 0x200000, a hello with 65536 sets 65536, and a later
        // one with 131072 changes nothing. BboxRemoteThreadStart sets it afresh.
        g_dev[d].mtu = std::min(g_dev[d].mtu, mtu);
    } else if (type >= 16 && type <= 63) {
        // Must come before the dataLen check, whose subtraction would wrap on a shorter message.
        if (length < kBboxExcptHead) {
            BBOX_ERR("%s bad excptMsg len %u.", Name(d), length);
            return -1;
        }
        uint32_t dataLen = 0;
        memcpy(&dataLen, msg + 32, 4);
        if (dataLen != length - kBboxExcptHead) {
            BBOX_ERR("%s bad dataLen %u(!=%u).", Name(d), dataLen, length - static_cast<uint32_t>(kBboxExcptHead));
            return -1;
        }
        BBOX_INFO("%s exception report message received.", Name(d));
        // The caller frees its buffer after this returns, so the queue gets a copy. Once queued,
        // the copy is no longer freed here; if queueing fails, it is.
        auto *copy = static_cast<uint8_t *>(malloc(length));
        if (copy == nullptr) {
            BBOX_ERR("malloc failed.");
            return -1;
        }
        memcpy(copy, msg, length);
        int r = BboxDevAddException(d, copy);
        if (r != 0) {
            free(copy);
            BBOX_ERR("%s add list failed(%d).", Name(d), r);
            return -1;
        }
    } else if (type >= 64 && type <= 79) {
        BBOX_INFO("%s reboot notify message received.", Name(d));
        if (length != 24) {
            BBOX_ERR("%s bad notifMsg len %u.", Name(d), length);
            return -1;
        }
        uint32_t reboot = 0;
        memcpy(&reboot, msg + 8, 4);
        BBOX_INFO("%s reboot type 0x%x.", Name(d), reboot);
    } else {
        BBOX_ERR("%s bad msg type %u.", Name(d), type);
        return -1;
    }
    *answer = kAck;
    return 0;
}

namespace {

// Logs the first rule a packet breaks. n must be at least 16, which both callers of ProcessPacket
// ensure, or n - kPacketHead would wrap.
bool IllegalPacket(uint32_t d, const StreamHead &h, uint32_t n)
{
    uint32_t mtu = g_dev[d].mtu;
    if (h.kind != kUp && h.kind != kDown) {
        BBOX_ERR("bad stream type %u.", h.kind);
    } else if (h.devId != d) {
        BBOX_ERR("bad stream devId %u(!=%u).", h.devId, d);
    } else if (h.packetLen != n) {
        BBOX_ERR("bad stream len %u(!=%u).", h.packetLen, n);
    } else if (n > mtu) {
        BBOX_ERR("stream len(%u) extra MTU %u.", n, mtu);
    } else if (h.msgLen < n - kPacketHead) {
        BBOX_ERR("bad message len %u(<%u).", h.msgLen, n - kPacketHead);
    } else if (h.msgLen > kMsgMax) {
        BBOX_ERR("message len extra %u limit 64M.", h.msgLen);
    } else {
        return false;
    }
    return true;
}

// One segment into the reassembly; 0 and the answer, or -1 (a failed try).
int Segment(uint32_t d, Reasm &r, const StreamHead &h, const uint8_t *payload, uint32_t plen, uint32_t *answer)
{
    *answer = kAck;
    // While a message is being received, each segment must carry the sequence of the first. A
    // stray one is a failed try, but what was received so far is kept.
    if (r.state == 2 && r.seq != h.seq) {
        BBOX_ERR("bad multi-message sequence(%u).", h.seq);
        return -1;
    }
    switch (h.segment) {
    case 1:
        BBOX_INFO("exception report multi-message receiving start.");
        r.packets++;
        // A second first segment doesn't restart the message. The sender gets through once the
        // failed tries have caused a reset.
        if (r.state == 2) {
            BBOX_WARN("former multi-message transport not finished.");
            return -1;
        }
        r.total = h.msgLen;
        r.received = 0;
        free(r.buffer);
        r.buffer = nullptr;
        if (r.total == 0) {
            BBOX_ERR("size is 0.");
        } else {
            r.buffer = static_cast<uint8_t *>(calloc(1, r.total));
        }
        if (r.buffer == nullptr) {
            BBOX_WARN("malloc multi-message buffer failed.");
            return -1;
        }
        // Fits, because ProcessPacket sends a packet here only when its payload is shorter than
        // msgLen, which is the buffer size.
        memcpy(r.buffer, payload, plen);
        r.received += plen;
        // Set after the buffer is filled, so a failed allocation leaves the entry idle.
        r.state = 2;
        r.seq = h.seq;
        return 0;
    case 2:
        if (r.state != 2) {
            BBOX_ERR("multi-message transport not start yet.");
            return -1;
        }
        r.packets++;
        // A middle segment must leave at least one byte for the last. With total 1000 and 600
        // received, 399 bytes are taken and 400 are refused.
        if (r.total - r.received <= plen) {
            BBOX_WARN("bad multi-message middle data length.");
            return -1;
        }
        memcpy(r.buffer + r.received, payload, plen);
        r.received += plen;
        return 0;
    case 3: {
        if (r.state != 2) {
            BBOX_INFO("multi-message transport not in process.");
            return -1;
        }
        r.packets++;
        // The last segment must fill the buffer exactly: 400 bytes in the case of 600 out of 1000.
        if (r.total - r.received != plen) {
            BBOX_WARN("bad multi-message last data length.");
            return -1;
        }
        memcpy(r.buffer + r.received, payload, plen);
        BBOX_INFO("multi-message process finished, total received %u packets.", r.packets);
        // The buffer is taken out of the entry before the reset, which would otherwise free it.
        // The entry is then idle and ready for a new message, whatever becomes of this one.
        uint8_t *msg = r.buffer;
        uint32_t total = r.total;
        r.buffer = nullptr;
        ResetReasm(r);
        *answer = 0;
        int ret = BboxRemoteProcessMsg(d, msg, total, answer);
        free(msg);
        return ret == 0 ? 0 : 1;  // a refused message is not a failed try of the reassembly
    }
    default:
        BBOX_ERR("bad multi-message segment(%u).", h.segment);
        return -1;
    }
}

void ProcessPacket(uint32_t d, BboxHandle h, const uint8_t *buf, uint32_t n)
{
    RemoteDev &dev = g_dev[d];
    StreamHead head;
    memcpy(&head, buf, sizeof(head));
    // Comes before the binding below, so an illegal packet can't claim a stream. The session stays
    // open unless sending the refusal fails.
    if (IllegalPacket(d, head, n)) {
        BboxRemoteSendReply(d, h, head.kind, head.seq, kRefuse);
        BBOX_ERR("%s received illegal packet.", Name(d));
        return;
    }
    if (h != dev.upStream && h != dev.downStream) {
        if (h != dev.pending[0].handle && h != dev.pending[1].handle) {
            BBOX_ERR("%s drop unrecorded handle.", Name(d));
            BboxRemoteSendReply(d, h, head.kind, head.seq, kRefuse);
            BBOX_ERR("%s refresh stream failed.", Name(d));
            return;
        }
        // The first legal packet decides which stream a session becomes. Its reassembly is reset
        // then, dropping anything left from an earlier session.
        if (head.kind == kUp) {
            if (dev.upStream == kBboxNoHandle) {
                dev.upStream = h;
                BBOX_INFO("%s up-stream receive new handle, channel established.", Name(d));
                ResetReasm(dev.reasm[0]);
            } else {
                BBOX_WARN("%s up-stream mismatch.", Name(d));
            }
        } else if (dev.downStream == kBboxNoHandle) {
            dev.downStream = h;
            BBOX_INFO("%s down-stream receive new handle, channel established.", Name(d));
            ResetReasm(dev.reasm[1]);
        } else {
            BBOX_WARN("%s down-stream mismatch.", Name(d));
        }
    }
    const uint8_t *payload = buf + kPacketHead;
    uint32_t plen = n - kPacketHead;
    uint32_t answer = 0;
    // IllegalPacket has refused payloads longer than msgLen, so this means equal: the message is
    // complete in one packet. A 40-byte packet with msgLen 24 comes here, one with msgLen 100 goes
    // to Segment.
    if (plen >= head.msgLen) {
        if (BboxRemoteProcessMsg(d, payload, head.msgLen, &answer) != 0) {
            BBOX_ERR("%s process stream failed.", Name(d));
        }
        BboxRemoteSendReply(d, h, head.kind, head.seq, answer);
        return;
    }
    // Chosen by the kind in the packet, so each direction can have one segmented message in
    // progress.
    Reasm &r = dev.reasm[head.kind == kUp ? 0 : 1];
    int s = Segment(d, r, head, payload, plen, &answer);
    if (s < 0) {
        r.tries++;
        // Two failed tries are tolerated and the third drops the message. After that, middle and
        // last segments are refused until a new first segment arrives.
        if (r.tries > 2) {
            BBOX_ERR("bad multi-message(seq %u, total length %u, received length %u) received reached to the max "
                     "retry times.",
                     r.seq, r.total, r.received);
            BBOX_ERR("drop multi-message.");
            ResetReasm(r);
        }
        BBOX_ERR("%s multi-message process failed.", Name(d));
        BBOX_ERR("%s process stream failed.", Name(d));
        // Segment sets kAck on entry, so a failed try has to replace it.
        answer = kRefuse;
    } else if (s > 0) {
        BBOX_ERR("%s process stream failed.", Name(d));
    }
    BboxRemoteSendReply(d, h, head.kind, head.seq, answer);
}

// Accepts a session, records it, then sends the hello. Any failure sets failed, which makes the
// loop pause once after the current batch.
void Connect(uint32_t d, const Reg &server, uint32_t bits, bool *failed)
{
    BBOX_INFO("%s catch a new connect event.", Name(d));
    BboxHandle s = BboxProtolAccept(server.handle);
    if (s == kBboxNoHandle) {
        BBOX_WARN("%s new handle accept failed.", Name(d));
        *failed = true;
        return;
    }
    // The stream bits of the connect event are kept in the registration. If recording fails no
    // slot owns the session, so it is closed here.
    if (BboxRemoteRecordHandle(d, (bits & kEvStreams) | kEvData | kEvHangup, s) != 0) {
        BboxProtolCloseSession(s);
        BBOX_ERR("%s remote handle register failed.", Name(d));
        *failed = true;
        return;
    }
    BBOX_INFO("%s send hello message.", Name(d));
    uint8_t pkt[40] = {0};
    uint16_t kind = (bits & kEvStreams) == kEvUp ? kUp : kDown;
    StreamHead head{kind, static_cast<uint16_t>(d), 40, 24, 0, 0, 0};
    memcpy(pkt, &head, sizeof(head));
    // Type 1 and length 24 come first and the MTU follows at byte 8, the place where
    // BboxRemoteProcessMsg reads it from the peer's hello.
    uint32_t body[6] = {1, 24, g_dev[d].mtu, kUp, BboxLogListLatestSeq(d), 0};
    memcpy(pkt + 16, body, sizeof(body));
    // The session is already in a pending slot, so closing the streams closes it too.
    if (SendChecked(s, pkt, sizeof(pkt)) != 0) {
        BboxRemoteCloseStreams(d);
        BBOX_ERR("%s send hello message failed.", Name(d));
        *failed = true;
    }
}

// Owns the received buffer and frees it on each path; an exception report that has to outlive it
// is copied. A failed, empty or too short receive closes both sessions of the device.
void Receive(uint32_t d, BboxHandle h)
{
    BBOX_INFO("%s catch new receive event.", Name(d));
    uint8_t *buf = nullptr;
    uint32_t n = 0;
    int r = BboxProtolRecv(h, &buf, &n);
    if (r != 0) {
        BBOX_ERR("recv failed(%d).", r);
        BboxRemoteCloseStreams(d);
        BBOX_WARN("%s remote receive failed.", Name(d));
        return;
    }
    if (buf == nullptr || n == 0) {
        BBOX_ERR("recv null buf or zero len.");
        free(buf);
        BboxRemoteCloseStreams(d);
        return;
    }
    // A packet without a full head gets no reply, since the reply repeats the kind and sequence
    // from the head.
    if (n < kPacketHead) {
        BboxRemoteCloseStreams(d);
        BBOX_ERR("%s get too short buffer len %u.", Name(d), n);
        free(buf);
        return;
    }
    ProcessPacket(d, h, buf, n);
    free(buf);
}

// Each pass opens missing servers, waits for events and handles the batch. The stop flag is read
// between passes, so stopping can take one poll timeout plus any retry sleep.
void *MsgHandle(void *)
{
    mmSetCurrentThreadName("bbox_remote");
    BBOX_INFO("start remote message process thread.");
    if (g_ep < 0) {
        BBOX_ERR("remote epoll not init.");
        return nullptr;
    }
    BboxEpollEvent events[128];
    while (!g_stopRequested) {
        for (uint32_t d = 0; d < kBboxDevMax; d++) {
            RemoteDev &r = g_dev[d];
            // Runs on each pass, so a server closed after a hangup is opened again without further
            // action.
            if (r.state != 2 || r.server.handle != kBboxNoHandle) {
                continue;
            }
            BboxHandle s = BboxProtolOpenServer(d);
            if (s == kBboxNoHandle) {
                // Failure 1 is logged, then the counter runs to 99 and back to 0, so the next one
                // logged is failure 101. Success doesn't clear it.
                if (r.serverFails == 0) {
                    BBOX_ERR("%s create remote server failed, try again.", Name(d));
                    r.serverFails = 1;
                } else {
                    r.serverFails = static_cast<uint8_t>((r.serverFails + 1) % 100);
                }
            } else if (s == -2) {
                r.state = 3;
            } else if (BboxRemoteRecordHandle(d, kEvConnect, s) != 0) {
                BboxProtolCloseServer(s);
                BBOX_ERR("%s register remote server failed.", Name(d));
            } else {
                BBOX_INFO("%s create remote server success.", Name(d));
            }
        }
        int n = BboxProtolEpollWait(g_ep, events, 128, static_cast<int>(Delays().bboxPollMs));
        if (n < 0) {
            BBOX_WARN("remote epoll wait failed, sleep %dms before retrying.", 1000);
            BboxSleep(Delays().bboxRetryMs);
            continue;
        }
        // Collected over the batch, so several bad events cost one message of each sort and one
        // sleep.
        bool invalid = false;
        bool unknown = false;
        bool connectFailed = false;
        for (int i = 0; i < n; i++) {
            auto *reg = reinterpret_cast<Reg *>(events[i].data);
            if (reg == nullptr) {
                invalid = true;
                continue;
            }
            uint32_t d = reg->devId;
            if (d >= kBboxDevMax) {
                BBOX_ERR("Invalid parameter [devId](%u).", d);
                continue;
            }
            uint32_t bits = events[i].events;
            // Tested first, so data reported together with a hangup is not read. A session's
            // hangup closes both sessions but keeps the server.
            if ((bits & kEvHangup) != 0) {
                BBOX_INFO("%s catch hangup event, type %d.", Name(d), static_cast<int>(reg->kind));
                // A server that hangs up takes its sessions with it: their
                // channels are the server's descriptors.
                BboxRemoteCloseStreams(d);
                if (reg->kind != 1) {
                    BboxRemoteCloseServer(d);
                }
            } else if ((bits & kEvConnect) != 0) {
                Connect(d, *reg, bits, &connectFailed);
            } else if ((bits & kEvData) != 0) {
                // An earlier event of the same batch may have closed this session. Its Reg is
                // still valid memory, but the handle is then kBboxNoHandle and the event is
                // dropped.
                if (reg->kind == 1 && reg->handle != kBboxNoHandle) {
                    Receive(d, reg->handle);
                }
            } else {
                unknown = true;
            }
        }
        if (invalid) {
            BBOX_ERR("remote epoll event get invalid record.");
        }
        if (unknown) {
            BBOX_ERR("remote epoll event get unknow type.");
        }
        if (connectFailed) {
            BBOX_ERR("remote connect failed.");
        }
        if (invalid || unknown || connectFailed) {
            BBOX_ERR("remote process error, sleep %dms before retrying.", 1000);
            BboxSleep(Delays().bboxRetryMs);
        }
    }
    BBOX_INFO("remote message process thread stopped.");
    return nullptr;
}

} // namespace

// Needs BboxRemoteInit first. The epoll handle and the MTUs are set before the thread exists,
// because its loop uses them from the start. On a later failure the epoll handle stays open for
// BboxRemoteDeinit to close.
int BboxRemoteThreadStart()
{
    if (!g_initialised) {
        BBOX_ERR("main process thread need init first.");
        return -1;
    }
    g_ep = BboxProtolEpollCreate(256);
    if (g_ep < 0) {
        BBOX_ERR("create remote epoll handle failed.");
        return -1;
    }
    g_mtu = BboxProtolGetMtu();
    if (g_mtu == 0) {
        BBOX_ERR("get remote MTU failed.");
        return -1;
    }
    g_mtu = std::min(g_mtu, kMtuMax);
    // Puts each device back to the capped transport MTU, undoing what earlier hellos lowered.
    for (RemoteDev &r : g_dev) {
        r.mtu = g_mtu;
    }
    BBOX_INFO("creating bbox remote handle thread...");
    // Cleared before the task is created; a flag left from an earlier stop would end the loop at
    // once.
    g_stopRequested = false;
    mmUserBlock_t block{MsgHandle, nullptr};
    int r = mmCreateTask(&g_thread, &block);
    if (r != EN_OK) {
        BBOX_ERR("[%s]%s:(%d)function execute failed.", "thread_create", "BboxRemoteMsgHandle", r);
        return -1;
    }
    // Set only after the task was created, so BboxRemoteThreadStop doesn't join a thread that
    // isn't there.
    g_threadRunning = true;
    return 0;
}

void BboxRemoteThreadStop()
{
    if (!g_initialised) {
        return;
    }
    BBOX_INFO("bbox remote handle thread stopping...");
    g_stopRequested = true;
    // The thread must be gone before the handles are released, as both sides work on g_dev without
    // a lock. Handles are released even if no thread was running.
    if (g_threadRunning) {
        mmJoinTask(&g_thread);
        g_threadRunning = false;
    }
    BBOX_INFO("bbox remote handle thread stopped.");
    BBOX_INFO("bbox remote release handles...");
    for (uint32_t d = 0; d < kBboxDevMax; d++) {
        BboxRemoteCloseStreams(d);
        BboxRemoteCloseServer(d);
        ResetReasm(g_dev[d].reasm[0]);
        ResetReasm(g_dev[d].reasm[1]);
    }
    BBOX_INFO("bbox remote all handles released.");
}

// Stops the thread first, then closes epoll, then releases the transport the handles came from.
// Devices go back to state 0, so after a new BboxRemoteInit each must be reported up again. A
// second call does nothing.
void BboxRemoteDeinit()
{
    if (!g_initialised) {
        return;
    }
    if (g_threadRunning) {
        BboxRemoteThreadStop();
    }
    if (g_ep >= 0) {
        BboxProtolEpollClose(g_ep);
        g_ep = -1;
    }
    BboxProtolRelease();
    for (RemoteDev &r : g_dev) {
        r.state = 0;
    }
    g_initialised = false;
}

uint32_t BboxRemoteDeviceMtu(uint32_t devId) { return devId < kBboxDevMax ? g_dev[devId].mtu : 0; }

// Runs a packet through the same checks, binding and reassembly as Receive, without reading from
// the transport. It works on g_dev without a lock, so it must not overlap with the loop thread.
// The caller keeps buf.
int BboxRemoteFeedPacket(uint32_t devId, int session, const uint8_t *buf, uint32_t n)
{
    if (devId >= kBboxDevMax || session < 0 || session > 1 || buf == nullptr || n < kPacketHead) {
        return -1;
    }
    RemoteDev &dev = g_dev[devId];
    // An MTU of 0 would make IllegalPacket refuse every packet, so the upper limit stands in until
    // one is set.
    if (dev.mtu == 0) {
        dev.mtu = kMtuMax;
    }
    Reg &reg = dev.pending[session];
    // An empty slot gets a handle built from device and session, so device 2, session 1 has 0x1000
    // + 0x20 + 1 = 0x1021. The step of 0x10 keeps the handles of different devices apart.
    if (reg.handle == kBboxNoHandle) {
        // A reconnect: the stream's session is recorded again.
        reg = Reg{devId, 1, static_cast<BboxHandle>(0x1000 + 0x10 * devId + session)};
    }
    ProcessPacket(devId, reg.handle, buf, n);
    return 0;
}
