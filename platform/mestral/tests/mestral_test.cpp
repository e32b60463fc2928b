// Inter-core packets over the mailbox driver and the IPC block model.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fornish_fixture.h"
#include "mestral.h"
#include "sim_wait.h"

#include <linux/completion.h>
#include <linux/jiffies.h>
#include <linux/kallsyms.h>
#include <linux/kthread.h>

namespace {
std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct icm_api {
    decltype(&icm_msg_chan_alloc) alloc;
    decltype(&icm_msg_chan_free) free;
    decltype(&icm_msg_send_async) send;
    decltype(&icm_msg_fast_send_async) fast_send;
    decltype(&icm_msg_send_sync) sync;
    decltype(&icm_rx_register) rx_register;
    decltype(&icm_rx_unregister) rx_unregister;
    decltype(&icm_crc16) crc16;
    decltype(&icm_get_msg_version) version;
};

// Block 0 of device 0: LP transmit mailboxes 4, 5, 6 (channels 12, 13,
// 14), LP receive mailboxes 0, 1, 2 (channels 8, 9, 10).
constexpr unsigned kTx12 = 4, kRx8 = 0;

class Mestral : public ::testing::Test {
protected:
    hw_ipc_model *blk[2] = {};
    icm_api api{};

    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(0, sim_module_load("sarnvik"));
        ASSERT_EQ(0, sim_module_load("fornish"));
    }
    void TearDown() override
    {
        sim_module_unload_all();
        fornish_models_destroy(blk);
        sim_reset();
    }
    void models() { ASSERT_TRUE(fornish_models_create(0, blk)); }
    // The low-power core answers every message on mailbox 4 from mailbox 0
    // (channel 12 -> 8) by echoing it; mailbox 5 (channel 13) gets no answer.
    void answering_peer()
    {
        hw_ipc_peer p;
        p.reply_mbox = kRx8;
        hw_ipc_set_peer(blk[0], kTx12, p);
    }
    void probe() { ASSERT_EQ(0, sim_of_load_string(fornish_fixture_text("ipc_dt_dev0.txt").c_str())); }
    void load(const char *params = "")
    {
        models();
        answering_peer();
        probe();
        ASSERT_EQ(0, sim_module_load("mestral", params));
        bind();
    }
    void bind()
    {
        api.alloc = (decltype(api.alloc))__symbol_get("icm_msg_chan_alloc");
        api.free = (decltype(api.free))__symbol_get("icm_msg_chan_free");
        api.send = (decltype(api.send))__symbol_get("icm_msg_send_async");
        api.fast_send = (decltype(api.fast_send))__symbol_get("icm_msg_fast_send_async");
        api.sync = (decltype(api.sync))__symbol_get("icm_msg_send_sync");
        api.rx_register = (decltype(api.rx_register))__symbol_get("icm_rx_register");
        api.rx_unregister = (decltype(api.rx_unregister))__symbol_get("icm_rx_unregister");
        api.crc16 = (decltype(api.crc16))__symbol_get("icm_crc16");
        api.version = (decltype(api.version))__symbol_get("icm_get_msg_version");
        ASSERT_NE(nullptr, api.version);
    }
    std::vector<u8> peer_packet(unsigned mbox, unsigned i)
    {
        u32 w[8] = {};
        hw_ipc_peer_message(blk[0], mbox, i, w);
        const u8 *b = (const u8 *)w;
        return std::vector<u8>(b, b + 32);
    }
    bool peer_got(unsigned mbox, unsigned n)
    {
        return fn_wait([&] { return hw_ipc_peer_received(blk[0], mbox) >= n; });
    }
};

TEST_F(Mestral, AllocationOrderAndQueries)
{
    load();
    // Three send rows of peer 0 with equal counts: the first wins ties.
    int seq[] = {12, 13, 14, -1};
    for (int want : seq)
        EXPECT_EQ(want, api.alloc(0, 0));
    EXPECT_TRUE(sim_printk_contains("No free chan, (dev_id=0, peer=0)."));
    api.free(12);
    EXPECT_EQ(12, api.alloc(0, 0));
    api.free(12);
    api.free(13);
    api.free(14);
    EXPECT_EQ(13, api.alloc(0, 0));  // 12 was allocated twice
    EXPECT_EQ((1 << 16) | 4, api.alloc(1, 4));
    EXPECT_EQ(-1, api.alloc(4, 0));
    EXPECT_EQ(-1, api.alloc(0, 7));

    EXPECT_EQ(0u, api.version(0, 84));
    EXPECT_EQ(255u, api.version(4, 0));
    EXPECT_EQ(255u, api.version(0, 85));
    struct notifier_block nb = {};
    nb.notifier_call = fn_rx_record;
    EXPECT_EQ(-EINVAL, api.rx_register(0, 10, 1, &nb));
    EXPECT_TRUE(sim_printk_contains("Peer check failed. (peer=1; chan->peer=0)"));
    EXPECT_EQ(-EINVAL, api.rx_register(0, 85, 0, &nb));
    EXPECT_EQ(-EINVAL, api.rx_register(0, 8, 0, nullptr));
    u32 msg[9] = {};
    EXPECT_EQ(-EINVAL, api.send(12, msg, 9));
    EXPECT_TRUE(sim_printk_contains("send_len=9"));
}

TEST_F(Mestral, CrcMatchesTheReferenceVectors)
{
    load();
    std::istringstream in(read_file(std::string(MESTRAL_FIXTURES) + "/crc16_golden.txt"));
    std::string hex, crc;
    int n = 0;
    while (in >> hex >> crc) {
        std::vector<u8> bytes;
        for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
            bytes.push_back((u8)std::stoul(hex.substr(i, 2), nullptr, 16));
        EXPECT_EQ(std::stoul(crc, nullptr, 16), api.crc16(bytes.data(), (u16)bytes.size())) << hex;
        n++;
    }
    EXPECT_GE(n, 1);
    const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0x29B1, api.crc16(check, 9));
}

TEST_F(Mestral, RawVersionOneAndVersionTwoPackets)
{
    load("chan_versions=13:1,14:2");
    // Raw: the caller's words, zeros after.
    u32 raw[3] = {0x04030201, 0x08070605, 0x0C0B0A09};
    ASSERT_EQ(0, api.send(12, raw, 3));
    ASSERT_TRUE(peer_got(4, 1));
    std::vector<u8> want(32, 0);
    for (int i = 0; i < 12; i++)
        want[i] = (u8)(i + 1);
    EXPECT_EQ(want, peer_packet(4, 0));

    // Version 1: header bytes, sequence, flag and version, length, payload, CRC.
    EXPECT_EQ(1u, api.version(0, 13));
    u8 d1[12] = {0x43, 0x21, 0x77, 0x05, 0xFF, 5, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x99};
    ASSERT_EQ(0, api.send(13, (const u32 *)d1, 3));
    ASSERT_TRUE(peer_got(5, 1));
    std::vector<u8> p = peer_packet(5, 0);
    std::vector<u8> w1 = {0x43, 0x21, 0x77, 0x05, 0x01, 0x00, 0x11, 5, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    w1.resize(32, 0);
    u16 crc = api.crc16(w1.data(), 13);
    w1[30] = (u8)crc;
    w1[31] = (u8)(crc >> 8);
    EXPECT_EQ(w1, p);
    ASSERT_EQ(0, api.send(13, (const u32 *)d1, 3));
    ASSERT_TRUE(peer_got(5, 2));
    EXPECT_EQ(2, peer_packet(5, 1)[4]);  // the sequence number counts

    // Version 2: the CRC over the header word and L payload bytes.
    u32 d2[8] = {(6u << 10) | (3u << 1), 0x44332211, 0x6655, 0, 0, 0, 0, 0xDEADBEEF};
    ASSERT_EQ(0, api.send(14, d2, 8));
    ASSERT_TRUE(peer_got(6, 1));
    p = peer_packet(6, 0);
    std::vector<u8> w2((const u8 *)d2, (const u8 *)d2 + 32);
    crc = api.crc16(w2.data(), 10);
    w2[30] = (u8)crc;
    w2[31] = (u8)(crc >> 8);
    EXPECT_EQ(w2, p);

    // Payloads that do not fit are refused and nothing goes out.
    struct {
        u32 chan;
        std::vector<u32> words;
        const char *line;
    } bad[] = {
        {13, {0x05002143, 0x0000170F, 0, 0, 0, 0, 0, 0}, "Input data len is error, (cmd_src=5, cmd=33, len=23)."},
        {14, {(29u << 10) | 2u, 0, 0, 0, 0, 0, 0, 0}, "Input data len is error, (cmd_type=1, len=29)."},
    };
    for (auto &b : bad) {
        sim_printk_clear();
        unsigned before = hw_ipc_peer_received(blk[0], b.chan - 8);
        EXPECT_EQ(-EINVAL, api.send(b.chan, b.words.data(), 8)) << b.line;
        EXPECT_TRUE(sim_printk_contains(b.line)) << b.line;
        sim_run_pending();
        EXPECT_EQ(before, hw_ipc_peer_received(blk[0], b.chan - 8)) << b.line;
    }
    // A 16-word request on a version-1 channel is refused.
    u32 big[16] = {};
    u32 ack[8];
    EXPECT_EQ(-EINVAL, api.sync(13, big, 16, ack, 8));
    EXPECT_TRUE(sim_printk_contains("Send sync failed, (dev_id=0, chan_id=13, send_len=16)."));
}

TEST_F(Mestral, AnsweredExchangesAndTheTwoPacketForm)
{
    load();
    u32 req[2] = {0x00002A01, 0x12345678};
    u32 ack[8] = {};
    ASSERT_EQ(0, api.sync(12, req, 2, ack, 8));
    EXPECT_EQ(req[0], ack[0]);
    EXPECT_EQ(req[1], ack[1]);

    // 16 words: two packets with the length bytes set, no CRC.
    u32 big[16];
    for (u32 i = 0; i < 16; i++)
        big[i] = 0x01010101u * (i + 1);
    big[0] = 0x00002B01;
    ASSERT_EQ(0, api.sync(12, big, 16, ack, 4));
    ASSERT_TRUE(peer_got(kTx12, 3));
    std::vector<u8> p1 = peer_packet(kTx12, 1), p2 = peer_packet(kTx12, 2);
    EXPECT_EQ(0x01, p1[0]);
    EXPECT_EQ(0, p1[4]);
    EXPECT_EQ(0, p1[5]);
    EXPECT_EQ(24, p1[6]);
    EXPECT_EQ(0x18, p2[4]);
    EXPECT_EQ(0x01, p2[5]);
    EXPECT_EQ(8, p2[6]);  // 4 * 16 - 56
    EXPECT_EQ(0x09, p2[0]);
    EXPECT_EQ(0x10, p2[31]);
}

TEST_F(Mestral, TimeoutsShortenTheWaitAndLaterPacketsReachTheReceivers)
{
    load();
    fn_rx_rec rec;
    rec.nb.notifier_call = fn_rx_record;
    ASSERT_EQ(0, api.rx_register(0, 9, 0, &rec.nb));
    u32 req[1] = {0x00003301};
    u32 ack[8] = {};
    // No answer on channel 13: three waits of 3000 ms, then 100 ms.
    unsigned long waits[] = {3000, 3000, 3000, 100};
    for (unsigned long w : waits) {
        unsigned long t0 = jiffies;
        EXPECT_EQ(-ETIMEDOUT, api.sync(13, req, 1, ack, 8));
        unsigned long took = jiffies_to_msecs(jiffies - t0);
        EXPECT_GE(took, w);
        EXPECT_LT(took, w + 100);
    }
    EXPECT_TRUE(sim_printk_contains("Wait event timeout, (ret=0, count=3, wait_time=100, chan_id=13)."));
    // The exchange is over: a packet of its command, late answer or not,
    // is the peer's own message and reaches the receivers.
    u32 ans[8] = {0x00003301, 0xABCD};
    hw_ipc_peer_send(blk[0], 1, 8, 1, ans, 8);
    ASSERT_TRUE(fn_wait([&] { return rec.calls.load() == 1; }));
    EXPECT_EQ(0x00003301u, rec.last[0]);
    EXPECT_EQ(0xABCDu, rec.last[1]);
    u32 other[8] = {0x00009901};
    hw_ipc_peer_send(blk[0], 1, 8, 1, other, 8);
    EXPECT_TRUE(fn_wait([&] { return rec.calls.load() == 2; }));
    EXPECT_EQ(0x00009901u, rec.last[0]);
    EXPECT_EQ(0, api.rx_unregister(0, 9, 0, &rec.nb));
}

// A version-1 answer carries the request's sequence number: the late
// answer of an exchange that timed out is dropped while the next exchange
// of the same command waits, which then gets its own answer.
struct v1_exchange {
    decltype(&icm_msg_send_sync) sync;
    u8 req[12];
    u32 ack[8];
    int ret;
    struct completion done;
};
int v1_exchange_fn(void *data)
{
    auto *x = static_cast<v1_exchange *>(data);
    x->ret = x->sync(13, (const u32 *)x->req, 3, x->ack, 8);
    complete(&x->done);
    return 0;
}

TEST_F(Mestral, VersionOneAnswersMustCarryTheRequestsSequence)
{
    load("chan_versions=13:1");
    ASSERT_EQ(1u, api.version(0, 13));
    fn_rx_rec rec;
    rec.nb.notifier_call = fn_rx_record;
    ASSERT_EQ(0, api.rx_register(0, 9, 0, &rec.nb));
    const u8 hdr[4] = {0x43, 0x21, 0x77, 0x05};
    // The answer the peer gives a request of sequence number `seq`.
    auto answer = [&](u16 seq, u8 tag) {
        u8 p[32] = {};
        memcpy(p, hdr, 4);
        p[4] = (u8)seq;
        p[5] = (u8)(seq >> 8);
        p[6] = 0x10;
        p[7] = 1;
        p[8] = tag;
        u16 crc = api.crc16(p, 9);
        p[30] = (u8)crc;
        p[31] = (u8)(crc >> 8);
        u32 w[8];
        memcpy(w, p, 32);
        hw_ipc_peer_send(blk[0], 1, 8, 1, w, 8);
    };
    v1_exchange first{};
    first.sync = api.sync;
    u8 d1[12] = {0x43, 0x21, 0x77, 0x05, 0x00, 1, 0xA1};
    memcpy(first.req, d1, sizeof(d1));
    EXPECT_EQ(-ETIMEDOUT, first.sync(13, (const u32 *)first.req, 3, first.ack, 8));  // sequence 1

    auto *next = new v1_exchange();
    next->sync = api.sync;
    memcpy(next->req, d1, sizeof(d1));
    init_completion(&next->done);
    struct task_struct *k = kthread_run(v1_exchange_fn, next, "icm_next");
    ASSERT_FALSE(IS_ERR(k));
    ASSERT_TRUE(peer_got(5, 2));  // sequence 2 is out and waited for
    sim_printk_clear();
    answer(1, 0x11);  // the late answer of sequence 1
    EXPECT_TRUE(fn_wait([] { return sim_printk_contains("Msg seq mismatch, (local seq=2, remote msg seq=1)."); }));
    EXPECT_TRUE(sim_printk_contains("Seq check failed, drop this packet, (dev_id=0, chan_id=9)."));
    EXPECT_FALSE(completion_done(&next->done));
    answer(2, 0x22);
    wait_for_completion(&next->done);
    kthread_stop(k);
    EXPECT_EQ(0, next->ret);
    const u8 *got = (const u8 *)next->ack;
    EXPECT_EQ(2, got[4]);
    EXPECT_EQ(0x22, got[8]);
    EXPECT_EQ(0, rec.calls.load()) << "neither answer is a message for the receivers";
    delete next;
    EXPECT_EQ(0, api.rx_unregister(0, 9, 0, &rec.nb));
}

TEST_F(Mestral, BusyChannelGivesUpAfterPollingForThreeSeconds)
{
    load();
    u32 req[1] = {0x00004401};
    u32 ack[8];
    int first = 1;
    simtest::held_thread holder([&] { first = api.sync(13, req, 1, ack, 8); });
    // Waited for in real time with the clock held, so that the holder's
    // 3 s wait for its answer starts when this thread's 3 s of polling does.
    ASSERT_TRUE(simtest::wait_until([&] { return hw_ipc_peer_received(blk[0], 5) == 1; }, "the held request"));
    EXPECT_EQ(-ETIMEDOUT, api.sync(13, req, 1, ack, 8));
    EXPECT_TRUE(sim_printk_contains("msg send sync timout, (dev_id=0, chan_id=13, send_len=1)."));
    holder.join();
    EXPECT_EQ(-ETIMEDOUT, first);
}

TEST_F(Mestral, BlockProbedAfterLoadHasNoReceiveChannels)
{
    models();
    answering_peer();
    ASSERT_EQ(0, sim_module_load("mestral"));
    probe();
    bind();
    fn_rx_rec rec;
    rec.nb.notifier_call = fn_rx_record;
    ASSERT_EQ(0, api.rx_register(0, 8, 0, &rec.nb));
    u32 msg[8] = {0x00005501};
    hw_ipc_peer_send(blk[0], 0, 8, 0, msg, 8);
    ASSERT_TRUE(fn_wait([&] { return hw_ipc_peer_acks(blk[0], 0) == 1; }));
    sim_run_pending();
    EXPECT_EQ(0, rec.calls.load());
    // Sending works; an exchange finds no answer path.
    u32 ack[8];
    EXPECT_EQ(0, api.send(12, msg, 1));
    EXPECT_EQ(-ETIMEDOUT, api.sync(12, msg, 1, ack, 8));
    EXPECT_EQ(0, api.rx_unregister(0, 8, 0, &rec.nb));
}
}  // namespace

namespace {
// Any packet on raw, version-1 and version-2 receive paths: matched and
// checked, or handed to the receivers, without a fault.
TEST_F(Mestral, RandomPacketsOnEveryReceivePath)
{
    load("chan_versions=13:1,14:2");
    fn_rx_rec rec[3];
    for (unsigned k = 0; k < 3; k++) {
        rec[k].nb.notifier_call = fn_rx_record;
        ASSERT_EQ(0, api.rx_register(0, 8 + k, 0, &rec[k].nb));
    }
    // Leave version-1 and version-2 channels waiting for an answer that
    // never came, so packets are matched against them.
    u8 d1[8] = {0x43, 0x21, 0, 0, 0, 2, 1, 2};
    u32 ack[8];
    EXPECT_EQ(-ETIMEDOUT, api.sync(13, (const u32 *)d1, 2, ack, 8));
    u32 d2[2] = {(4u << 10) | 0x45, 7};
    EXPECT_EQ(-ETIMEDOUT, api.sync(14, d2, 2, ack, 8));
    uint64_t seed = 0x2545F4914F6CDD1DULL;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    constexpr int kPackets = 300;
    for (int i = 0; i < kPackets; i++) {
        u32 pkt[8];
        for (auto &w : pkt)
            w = (u32)next();
        u8 *b = (u8 *)pkt;
        switch (next() % 4) {
        case 0: b[0] = 0x43; b[1] = 0x21; break;        // the version-1 request
        case 1: b[0] = 0x45; b[1] = 0x10; break;        // the version-2 request
        case 2: b[7] = (u8)(next() % 40); break;        // payload lengths around the limit
        default: break;
        }
        unsigned mbx = (unsigned)(next() % 3);  // LP receive mailbox k goes to ACPU k
        hw_ipc_peer_send(blk[0], mbx, 8, mbx, pkt, 8);
    }
    EXPECT_TRUE(fn_wait([&] {
        return hw_ipc_peer_acks(blk[0], 0) + hw_ipc_peer_acks(blk[0], 1) + hw_ipc_peer_acks(blk[0], 2) == kPackets;
    }, 60000)) << hw_ipc_peer_acks(blk[0], 0) << " " << hw_ipc_peer_acks(blk[0], 1) << " " << hw_ipc_peer_acks(blk[0], 2)
                 << " states " << hw_ipc_mbox_state(blk[0], 0) << " " << hw_ipc_mbox_state(blk[0], 1) << " "
                 << hw_ipc_mbox_state(blk[0], 2) << " depth " << sim_irq_disable_depth(100) << sim_irq_disable_depth(101)
                 << sim_irq_disable_depth(102);
    sim_run_pending();
    EXPECT_GT(rec[0].calls.load() + rec[1].calls.load() + rec[2].calls.load(), 0);
    for (unsigned k = 0; k < 3; k++)
        EXPECT_EQ(0, api.rx_unregister(0, 8 + k, 0, &rec[k].nb));
    sim_run_pending();
}
}  // namespace

namespace {
std::atomic<int> g_peer_wide_calls{0};
int peer_wide_rx(struct notifier_block *, unsigned long action, void *data)
{
    if (action == 8 && data)
        g_peer_wide_calls++;
    wake_up_all(&fornish_model_wq());
    return 0;
}

// A peer-wide receiver hears every receive channel of the peer.
TEST_F(Mestral, PeerWideReceiverHearsEveryChannelOfThePeer)
{
    load();
    g_peer_wide_calls = 0;
    struct notifier_block nb = {};
    nb.notifier_call = peer_wide_rx;
    ASSERT_EQ(0, api.rx_register(0, 84, 0, &nb));
    EXPECT_TRUE(sim_printk_contains("Peer rx register. (dev_id=0; peer=0; num=3)"));
    u32 msg[8] = {0x00006601};
    for (unsigned k = 0; k < 3; k++)
        hw_ipc_peer_send(blk[0], k, 8, k, msg, 8);
    EXPECT_TRUE(fn_wait([] { return g_peer_wide_calls.load() == 3; }));
    EXPECT_EQ(0, api.rx_unregister(0, 84, 0, &nb));
    EXPECT_TRUE(sim_printk_contains("Peer rx unregister. (dev_id=0; peer=0; num=3)"));
}
}  // namespace

namespace {
// A packet the peer sends after a delay reaches the receiver even when
// nothing else is going on (the model must not sleep past it).
TEST_F(Mestral, DelayedPeerPacketOnAnIdleLinkArrives)
{
    load();
    fn_rx_rec rec;
    rec.nb.notifier_call = fn_rx_record;
    ASSERT_EQ(0, api.rx_register(0, 8, 0, &rec.nb));
    u32 msg[8] = {0x00007701, 0x55};
    hw_ipc_peer_send(blk[0], 0, 8, 0, msg, 8, 5000000);
    EXPECT_TRUE(fn_wait([&] { return rec.calls.load() == 1; }));
    EXPECT_EQ(0x55u, rec.last[1]);
    EXPECT_EQ(0, api.rx_unregister(0, 8, 0, &rec.nb));
}
}  // namespace
