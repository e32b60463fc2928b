// Exchanges on one channel from several threads. The clock is the layer's
// virtual one: the driver's answer and lock time limits run out only while
// every thread is parked, never because a loaded machine was slow.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fornish_fixture.h"
#include "mestral.h"
#include "sim_wait.h"

#include <linux/kallsyms.h>

namespace {
TEST(MestralConcurrency, SyncExchangesOnOneChannel)
{
    sim_reset();
    hw_ipc_model *blk[2] = {};
    ASSERT_TRUE(fornish_models_create(0, blk));
    hw_ipc_peer p;
    p.reply_mbox = 0;
    hw_ipc_set_peer(blk[0], 4, p);
    ASSERT_EQ(0, sim_module_load("sarnvik"));
    ASSERT_EQ(0, sim_module_load("fornish"));
    ASSERT_EQ(0, sim_of_load_string(fornish_fixture_text("ipc_dt_dev0.txt").c_str()));
    ASSERT_EQ(0, sim_module_load("mestral"));
    auto sync = (decltype(&icm_msg_send_sync))__symbol_get("icm_msg_send_sync");
    ASSERT_NE(nullptr, sync);
    constexpr int kThreads = 4, kEach = 25;
    std::atomic<int> ok{0}, mismatched{0};
    simtest::held_thread th[kThreads];
    for (int t = 0; t < kThreads; t++)
        th[t].start([&, t] {
            for (int i = 0; i < kEach; i++) {
                u32 req[2] = {0x00000001u | ((u32)(t + 1) << 8), (u32)i};
                u32 ack[2] = {};
                if (sync(12, req, 2, ack, 2) == 0) {
                    ok++;
                    if (ack[0] != req[0] || ack[1] != req[1])
                        mismatched++;
                }
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(kThreads * kEach, ok.load());
    EXPECT_EQ(0, mismatched.load());
    __symbol_put("icm_msg_send_sync");
    sim_module_unload_all();
    fornish_models_destroy(blk);
    sim_reset();
}

// Command bytes of the three kinds of sender; the peer answers only sync
// requests, by echoing them (header, sequence number, payload and CRC).
constexpr u8 kSyncCmd = 0x51, kAsyncCmd = 0x61, kFastCmd = 0x71;
unsigned echo_sync_only(void *, unsigned, const uint32_t *req, unsigned nreq, unsigned, uint32_t *ans)
{
    if (((const u8 *)req)[0] != kSyncCmd)
        return 0;
    memcpy(ans, req, 4 * nreq);
    return nreq;
}

// Async, fast and sync senders share a version-1 channel: every packet
// the peer took carries its own sequence number, and every sync send gets
// the answer of its own request.
TEST(MestralConcurrency, VersionOneSendersTakeDistinctSequenceNumbers)
{
    sim_reset();
    hw_ipc_model *blk[2] = {};
    ASSERT_TRUE(fornish_models_create(0, blk));
    hw_ipc_peer p;
    p.reply_mbox = 0;
    p.reply = echo_sync_only;
    hw_ipc_set_peer(blk[0], 4, p);
    ASSERT_EQ(0, sim_module_load("sarnvik"));
    ASSERT_EQ(0, sim_module_load("fornish"));
    ASSERT_EQ(0, sim_of_load_string(fornish_fixture_text("ipc_dt_dev0.txt").c_str()));
    ASSERT_EQ(0, sim_module_load("mestral", "chan_versions=12:1"));
    auto sync = (decltype(&icm_msg_send_sync))__symbol_get("icm_msg_send_sync");
    auto async = (decltype(&icm_msg_send_async))__symbol_get("icm_msg_send_async");
    auto fast = (decltype(&icm_msg_fast_send_async))__symbol_get("icm_msg_fast_send_async");
    ASSERT_TRUE(sync && async && fast);

    constexpr int kPerKind = 2, kSyncEach = 20, kAsyncEach = 100;
    std::atomic<int> sent{0}, answered{0}, mismatched{0};
    simtest::held_thread th[3 * kPerKind];
    for (int t = 0; t < 3 * kPerKind; t++)
        th[t].start([&, t] {
            const int kind = t % 3;
            const u8 cmd = kind == 0 ? kSyncCmd : kind == 1 ? kAsyncCmd : kFastCmd;
            for (int i = 0; i < (kind == 0 ? kSyncEach : kAsyncEach); i++) {
                // Header, flag, payload length 4, payload: sender and count.
                u8 req[12] = {cmd, 0x02, 0x00, 0x05, 0x00, 4, (u8)t, (u8)i, (u8)(i >> 8), 0xEE};
                if (kind == 0) {
                    u32 ack[8] = {};
                    if (sync(12, (const u32 *)req, 3, ack, 8) == 0) {
                        sent++;
                        answered++;
                        const u8 *a = (const u8 *)ack;
                        if (a[0] != cmd || memcmp(a + 8, req + 6, 4) != 0)
                            mismatched++;
                    }
                } else if ((kind == 1 ? async : fast)(12, (const u32 *)req, 3) == 0) {
                    sent++;
                }
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(kPerKind * kSyncEach, answered.load());
    EXPECT_EQ(0, mismatched.load());
    // Queued sends may still be on their way to the peer.
    EXPECT_TRUE(fn_wait([&] { return hw_ipc_peer_received(blk[0], 4) >= (unsigned)sent.load(); }, 30000));
    EXPECT_EQ((unsigned)sent.load(), hw_ipc_peer_received(blk[0], 4));
    std::set<u16> seqs;
    for (unsigned i = 0; i < hw_ipc_peer_received(blk[0], 4); i++) {
        u32 w[8] = {};
        hw_ipc_peer_message(blk[0], 4, i, w);
        const u8 *b = (const u8 *)w;
        EXPECT_TRUE(seqs.insert((u16)(b[4] | (b[5] << 8))).second) << "sequence " << (b[4] | (b[5] << 8)) << " twice";
    }
    __symbol_put("icm_msg_send_sync");
    __symbol_put("icm_msg_send_async");
    __symbol_put("icm_msg_fast_send_async");
    sim_module_unload_all();
    fornish_models_destroy(blk);
    sim_reset();
}
}  // namespace
