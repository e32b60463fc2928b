// Packet framing over real HDC sessions of the stand-in: both ends in this
// process, raw packets written and read with the HAL calls where a test
// needs a sequence the framing would never produce.
#include "isolate.h"
#include "proxy_hdc.h"
#include "varnok/hdc_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

static isolate::Setup g_isolation;

namespace {

constexpr uint32_t kRecvWaitMs = 20000;

std::vector<uint8_t> Pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>((i * 131 + seed + i / 251) & 0xFF);
    }
    return v;
}

std::vector<uint8_t> Packet(uint32_t total, uint32_t first, uint32_t count, uint32_t offset, uint32_t payload)
{
    std::vector<uint8_t> p(DT_HEADER_SIZE + payload, 0x5A);
    HdcPacketHeader h{total, first, count, offset};
    std::memcpy(p.data(), &h, sizeof(h));
    return p;
}

int SendRaw(HDC_SESSION s, std::vector<uint8_t> &buf)
{
    drvHdcMsg *m = nullptr;
    int r = drvHdcAllocMsg(s, &m, 1);
    if (r != 0) {
        return r;
    }
    r = drvHdcAddMsgBuffer(m, reinterpret_cast<char *>(buf.data()), static_cast<int>(buf.size()));
    if (r == 0) {
        r = halHdcSend(s, m, HDC_SEND_WAIT, 0);
    }
    drvHdcFreeMsg(m);
    return r;
}

// One packet as it arrived, or an empty vector with the receive's result.
int RecvRaw(HDC_SESSION s, std::vector<uint8_t> &out, uint64_t mode, uint32_t timeout)
{
    drvHdcMsg *m = nullptr;
    int r = drvHdcAllocMsg(s, &m, 1);
    if (r != 0) {
        return r;
    }
    int count = 0;
    r = halHdcRecv(s, m, DT_RECV_BUF_COUNT, mode, &count, timeout);
    out.clear();
    if (r == 0) {
        char *b = nullptr;
        int len = 0;
        r = drvHdcGetMsgBuffer(m, 0, &b, &len);
        if (r == 0) {
            out.assign(b, b + len);
        }
    }
    drvHdcFreeMsg(m);
    return r;
}

class Framing : public ::testing::Test {
protected:
    void SetUp() override
    {
        hdcSimReset();
        mkdir((isolate::Root() + "/etc").c_str(), 0755);
        mkdir((isolate::Root() + "/etc/varnok").c_str(), 0755);
        std::ofstream(isolate::Root() + "/etc/varnok/devices", std::ios::trunc) << "0 0\n";
        ASSERT_EQ(drvHdcServerCreate(0, DT_HDC_SERVICE_TYPE, &server_), 0);
        ASSERT_EQ(drvHdcClientCreate(&client_, 96, DT_HDC_SERVICE_TYPE, 0), 0);
        Pair();
    }
    void TearDown() override
    {
        Unpair();
        drvHdcServerDestroy(server_);
        drvHdcClientDestroy(client_);
        hdcSimReset();
    }
    void Pair()
    {
        ASSERT_EQ(drvHdcSessionConnect(0, 0, client_, &host_.session), 0);
        ASSERT_EQ(drvHdcSessionAccept(server_, &dev_.session), 0);
        host_.blockFlag = dev_.blockFlag = HDC_RECV_TIMEOUT;
        host_.timeout = dev_.timeout = kRecvWaitMs;
    }
    void Unpair()
    {
        for (DtSessionCtx *c : {&host_, &dev_}) {
            if (c->session != nullptr) {
                drvHdcSessionClose(c->session);
                c->session = nullptr;
            }
        }
    }
    HDC_SERVER server_ = nullptr;
    HDC_CLIENT client_ = nullptr;
    DtSessionCtx host_{};
    DtSessionCtx dev_{};
};

TEST_F(Framing, SegmentSizesCutAtMaxSegmentMinusHeader)
{
    for (uint32_t seg : {17u, 64u, 1024u, 4096u, 65536u}) {
        SCOPED_TRACE(seg);
        ASSERT_EQ(hdcSimSetSegment(0, seg), 0);
        for (uint32_t extra : {0u, 1u}) {
            uint32_t len = seg - DT_HEADER_SIZE + extra;
            std::vector<uint8_t> msg = Pattern(len, seg + extra);
            ASSERT_EQ(DtSendData(&host_, msg.data(), len), 0);
            // The packets as they travel.
            std::vector<uint8_t> p;
            ASSERT_EQ(RecvRaw(dev_.session, p, HDC_RECV_TIMEOUT, kRecvWaitMs), 0);
            HdcPacketHeader h;
            std::memcpy(&h, p.data(), sizeof(h));
            EXPECT_EQ(p.size(), seg);
            EXPECT_EQ(h.totalDataSize, len);
            EXPECT_EQ(h.firstFrame, 1u);
            EXPECT_EQ(h.totalPacketsNum, 1u + extra);
            EXPECT_EQ(h.dataPacketOffset, 0u);
            std::vector<uint8_t> got(p.begin() + DT_HEADER_SIZE, p.end());
            if (extra == 1) {
                ASSERT_EQ(RecvRaw(dev_.session, p, HDC_RECV_TIMEOUT, kRecvWaitMs), 0);
                ASSERT_EQ(p.size(), DT_HEADER_SIZE + 1);
                std::memcpy(&h, p.data(), sizeof(h));
                EXPECT_EQ(h.firstFrame, 0u);
                EXPECT_EQ(h.totalPacketsNum, 2u);
                EXPECT_EQ(h.dataPacketOffset, seg - DT_HEADER_SIZE);
                got.push_back(p[DT_HEADER_SIZE]);
            }
            EXPECT_EQ(got, msg);
            // And reassembled by the other end.
            ASSERT_EQ(DtSendData(&host_, msg.data(), len), 0);
            uint8_t *data = nullptr;
            uint32_t n = 0;
            ASSERT_EQ(DtReceiveData(&dev_, &data, &n), 0);
            ASSERT_EQ(n, len);
            EXPECT_EQ(std::memcmp(data, msg.data(), len), 0);
            free(data);
        }
    }
}

TEST_F(Framing, MessageLengthLimits)
{
    std::vector<uint8_t> big = Pattern(DT_MAX_DATA_SIZE + 1, 7);
    EXPECT_EQ(DtSendData(&host_, big.data(), 0), 1);
    EXPECT_EQ(DtSendData(&host_, big.data(), DT_MAX_DATA_SIZE + 1), 1);
    std::vector<uint8_t> p;
    EXPECT_EQ(RecvRaw(dev_.session, p, HDC_RECV_NOWAIT, 0), HDC_ERR_NO_DATA) << "a refused message sent a packet";

    int sent = -1;
    std::thread sender([&] { sent = DtSendData(&host_, big.data(), DT_MAX_DATA_SIZE); });
    uint8_t *data = nullptr;
    uint32_t n = 0;
    int got = DtReceiveData(&dev_, &data, &n);
    sender.join();
    EXPECT_EQ(sent, 0);
    ASSERT_EQ(got, 0);
    ASSERT_EQ(n, DT_MAX_DATA_SIZE);
    EXPECT_EQ(std::memcmp(data, big.data(), n), 0);
    free(data);
}

struct BadSequence {
    const char *name;
    std::vector<std::vector<uint8_t>> packets;
};

// Segment 64: 48 payload bytes per full packet.
TEST_F(Framing, MalformedSequencesFailWithNoBuffer)
{
    ASSERT_EQ(hdcSimSetSegment(0, 64), 0);
    const std::vector<BadSequence> cases = {
        {"first packet without first frame", {Packet(10, 0, 1, 0, 10)}},
        {"second packet with first frame", {Packet(60, 1, 2, 0, 48), Packet(60, 1, 2, 48, 12)}},
        {"total size changes", {Packet(60, 1, 2, 0, 48), Packet(61, 0, 2, 48, 12)}},
        {"packet count changes", {Packet(60, 1, 2, 0, 48), Packet(60, 0, 3, 48, 12)}},
        {"gap in offsets", {Packet(60, 1, 2, 0, 48), Packet(60, 0, 2, 49, 11)}},
        {"overlap in offsets", {Packet(60, 1, 2, 0, 48), Packet(60, 0, 2, 47, 12)}},
        {"16-byte packet", {Packet(10, 1, 1, 0, 0)}},
        {"16-byte later packet", {Packet(60, 1, 2, 0, 48), Packet(60, 0, 2, 48, 0)}},
        {"wrong packet count in first frame", {Packet(60, 1, 1, 0, 48)}},
        {"nonzero offset in first frame", {Packet(10, 1, 1, 4, 10)}},
        {"total size 0", {Packet(0, 1, 0, 0, 10)}},
        {"total size above the limit", {Packet(DT_MAX_DATA_SIZE + 1, 1, 0x10001, 0, 48)}},
        {"payload past the end", {Packet(10, 1, 1, 0, 20)}},
        {"last packet past the end", {Packet(60, 1, 2, 0, 48), Packet(60, 0, 2, 48, 13)}},
        {"fewer bytes than announced", {Packet(60, 1, 2, 0, 48), Packet(60, 0, 2, 48, 5)}},
    };
    for (const BadSequence &c : cases) {
        SCOPED_TRACE(c.name);
        for (std::vector<uint8_t> p : c.packets) {
            ASSERT_EQ(SendRaw(host_.session, p), 0);
        }
        uint8_t *data = reinterpret_cast<uint8_t *>(&data);
        uint32_t n = 12345;
        EXPECT_EQ(DtReceiveData(&dev_, &data, &n), 1);
        EXPECT_EQ(data, nullptr);
        Unpair();
        Pair();
    }
}

TEST_F(Framing, ShortAndMissingPacketsEndTheReceive)
{
    // A peer that stops after its first packet: the bounded wait ends it.
    ASSERT_EQ(hdcSimSetSegment(0, 64), 0);
    std::vector<uint8_t> p = Packet(60, 1, 2, 0, 48);
    ASSERT_EQ(SendRaw(host_.session, p), 0);
    dev_.timeout = 200;
    uint8_t *data = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(DtReceiveData(&dev_, &data, &n), 1);
    EXPECT_EQ(data, nullptr);
}

TEST_F(Framing, PeerClosingDuringSendGives501)
{
    ASSERT_EQ(hdcSimSetSegment(0, 1024), 0);
    std::vector<uint8_t> big = Pattern(DT_MAX_DATA_SIZE, 3);
    host_.blockFlag = HDC_SEND_WAIT;
    int sent = -1;
    std::thread sender([&] { sent = DtSendData(&host_, big.data(), DT_MAX_DATA_SIZE); });
    std::vector<uint8_t> p;
    ASSERT_EQ(RecvRaw(dev_.session, p, HDC_RECV_TIMEOUT, kRecvWaitMs), 0);
    drvHdcSessionClose(dev_.session);
    dev_.session = nullptr;
    sender.join();
    EXPECT_EQ(sent, DT_ERR_SESSION_CLOSED);
}

TEST_F(Framing, ForwardRefusesAReplyLargerThanTheBuffer)
{
    std::vector<uint8_t> req = Pattern(100, 1);
    std::vector<uint8_t> reply = Pattern(50, 2);
    std::thread device([&] {
        uint8_t *data = nullptr;
        uint32_t n = 0;
        if (DtReceiveData(&dev_, &data, &n) == 0) {
            free(data);
            DtSendData(&dev_, reply.data(), static_cast<uint32_t>(reply.size()));
            if (DtReceiveData(&dev_, &data, &n) == 0) {
                free(data);
                DtSendData(&dev_, reply.data(), static_cast<uint32_t>(reply.size()));
            }
        }
    });
    std::vector<uint8_t> out(49, 0);
    DtRequest r{req.data(), 10, 60};
    DtResponse small{out.data(), 49, 0};
    EXPECT_EQ(ForwardMsgToDev(&host_, &r, &small), DT_ERR_NO_ROOM);
    EXPECT_EQ(small.length, 0u);
    out.resize(50);
    DtResponse fits{out.data(), 50, 0};
    EXPECT_EQ(ForwardMsgToDev(&host_, &r, &fits), 0);
    device.join();
    EXPECT_EQ(fits.length, 50u);
    EXPECT_EQ(out, reply);
}

TEST_F(Framing, ClientSessionConnectSharesOneClient)
{
    HDC_CLIENT shared = nullptr;
    HDC_SESSION a = nullptr;
    HDC_SESSION b = nullptr;
    ASSERT_EQ(HdcClientSessionConnect(0, &a, &shared), 0);
    HDC_CLIENT first = shared;
    ASSERT_EQ(HdcClientSessionConnect(0, &b, &shared), 0);
    EXPECT_EQ(shared, first);
    HDC_SESSION da = nullptr;
    HDC_SESSION db = nullptr;
    ASSERT_EQ(drvHdcSessionAccept(server_, &da), 0);
    ASSERT_EQ(drvHdcSessionAccept(server_, &db), 0);
    for (HDC_SESSION s : {a, b, da, db}) {
        CloseHdcSession(s);
    }
    CloseHdcClient(&shared);
    EXPECT_EQ(shared, nullptr);
    // Nothing listens on device 7: the connect fails and the client goes.
    HDC_SESSION none = nullptr;
    EXPECT_EQ(HdcClientSessionConnect(7, &none, &shared), 1);
    EXPECT_EQ(shared, nullptr);
}

} // namespace
