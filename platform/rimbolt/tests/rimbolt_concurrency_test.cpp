// Crash-box writers on several threads, each with interrupts off as failing
// kernel code would be, contending for the write lock while tools query the
// reset records through the device.
#include "kbox_fixture.h"
#include "sim_wait.h"

#include <atomic>
#include <thread>

#include <linux/preempt.h>

namespace {

using kbox_test::KboxTest;

TEST_F(KboxTest, WritersContendWithInterruptsOffBesideIoctls)
{
    board();
    int slot = open(0x77);
    ASSERT_EQ(0, slot);
    ASSERT_EQ(0, reset(2, 0x77));
    auto *write_fn = SIM_EXPORT(kbox_log_write);
    constexpr int kWriters = 4;
    constexpr int kRounds = 150;
    constexpr u32 kLen = 64;
    std::atomic<u64> written{0};
    std::atomic<int> refused{0};
    auto writer = [&](char c) {
        std::string rec(kLen, c);
        for (int i = 0; i < kRounds; i++) {
            unsigned long flags;
            local_irq_save(flags);
            int n = write_fn(slot, rec.data(), kLen);
            local_irq_restore(flags);
            if (n == (int)kLen)
                written += kLen;
            else if (n != 0)
                refused++;  // 0 is a lock not taken in time; anything else is a fault
        }
    };
    std::atomic<int> queries{0};
    auto querier = [&](std::stop_token stop) {
        auto *q = new kbox_query_req();
        while (!stop.stop_requested()) {
            if (query(q, 32) == 0 && q->records[0].id == 0x77)
                queries++;
        }
        delete q;
    };
    // The querier answers once before the writers start, so its queries run
    // beside their writes however the threads are scheduled; the threads are
    // stopped and joined at the end of the scope, also after a failure.
    std::jthread tq(querier);
    ASSERT_TRUE(simtest::wait_until([&] { return queries.load() > 0; }, "the querier's first answer"));
    {
        std::vector<std::jthread> ws;
        for (int w = 0; w < kWriters; w++)
            ws.emplace_back(writer, (char)('A' + w));
    }
    tq.request_stop();
    tq.join();
    EXPECT_EQ(0, refused.load());
    const kbox_log_slot &s = manage()->slots[slot];
    EXPECT_EQ(written.load(), s.used_len);
    EXPECT_EQ(data_size() - written.load(), s.free_len);
    // Every record landed whole: no two writers interleaved inside one.
    const uint8_t *d = area() + KBOX_DATA_OFFSET;
    for (u64 off = 0; off < written.load(); off += kLen)
        for (u32 i = 1; i < kLen; i++)
            ASSERT_EQ(d[off], d[off + i]) << off;
    EXPECT_EQ(0, close(slot));
}

}  // namespace
