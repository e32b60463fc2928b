// Blocks taken and returned from hard-interrupt handlers on several threads
// while other pools are created and destroyed and try-destroy races the
// holders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <linux/interrupt.h>

#include "media_fixture.h"
#include "vb.h"

namespace {

void **g_tbl;
std::atomic<u32> g_shared_pool{0xFFFFFFFFu};
std::atomic<long> g_taken{0};
constexpr u64 kBufBase = 0x1000000;
constexpr u32 kBufs = 4;

template <typename F>
F *slot(int s, F *)
{
    return reinterpret_cast<F *>(g_tbl[s]);
}
#define VB(s, fn) (slot(s, static_cast<decltype(&fn)>(nullptr)))

irqreturn_t take_and_return(int irq, void *dev)
{
    (void)dev;
    u32 uid = (u32)irq % VB_UID_MAX;
    vb_blk_handle h = VB(VB_GET_BLK_BY_POOL_ID, vb_get_blk_by_pool_id)(g_shared_pool.load(), uid);
    if (h == VB_INVALID_HANDLE)
        return IRQ_HANDLED;
    // The id read above may have been given to another pool (a kernel pool
    // of the other thread, or the next shared pool) before the block was
    // taken: the handle names the pool the block belongs to. No pool goes
    // while one of its blocks is held, so the id stays that pool's until
    // the put.
    u32 pool = VB(VB_HANDLE_TO_POOL_ID, vb_handle_to_pool_id)(h);
    u64 phys = VB(VB_HANDLE_TO_PHYS, vb_handle_to_phys)(h);
    EXPECT_NE(pool, 0xFFFFFFFFu);
    EXPECT_EQ(VB(VB_USER_ADD, vb_user_add)(pool, phys, 3), 0);
    EXPECT_EQ(VB(VB_INQUIRE_ONE_USER_CNT, vb_inquire_one_user_cnt)(h, 3), 1);
    EXPECT_EQ(VB(VB_USER_SUB, vb_user_sub)(pool, phys, 3), 0);
    EXPECT_EQ(VB(VB_PUT_BLK, vb_put_blk)(pool, phys), 0);
    if (phys >= kBufBase && phys < kBufBase + kBufs * 0x1000)
        g_taken++;
    return IRQ_HANDLED;
}

class VbConcurrentTest : public mediatest::MediaTest {};

u32 make_shared_pool()
{
    vb_pool_request req{};
    req.blk_cnt = kBufs;
    req.blk_size = 4096;
    EXPECT_EQ(VB(VB_CREATE_EMPTY_POOL, vb_create_empty_pool)(&req), 0);
    for (u32 i = 0; i < kBufs; i++) {
        vb_pool_buf buf{};
        buf.pool_id = req.pool_id;
        buf.phys = kBufBase + i * 0x1000;
        EXPECT_EQ(VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf), 0);
    }
    return req.pool_id;
}

TEST_F(VbConcurrentTest, InterruptHoldersRacePoolLifecycles)
{
    g_tbl = media_table(QM_ID_VB);
    ASSERT_NE(g_tbl, nullptr);
    g_taken = 0;
    g_shared_pool = make_shared_pool();
    constexpr int kLines = 4;
    constexpr int kRaises = 1500;
    for (int i = 0; i < kLines; i++)
        ASSERT_EQ(request_irq(200 + i, take_and_return, 0, "vbtest", &g_tbl), 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    sim_time_hold(false);
    for (int i = 0; i < kLines; i++) {
        threads.emplace_back([i] {
            for (int n = 0; n < kRaises; n++)
                sim_irq_raise(200 + i);
        });
    }
    // Kernel pools created and destroyed beside them.
    threads.emplace_back([&] {
        while (!stop.load()) {
            u32 id;
            if (VB(VB_CREATE_POOL, vb_create_pool)(&id, 2, 256, "k", "b", 1, nullptr, 0) != 0)
                continue;
            // Handlers that read a reused id may hold both blocks.
            vb_blk_handle h = VB(VB_GET_BLK_BY_POOL_ID, vb_get_blk_by_pool_id)(id, 1);
            if (h != VB_INVALID_HANDLE) {
                EXPECT_EQ(VB(VB_PUT_BLK, vb_put_blk)(id, VB(VB_HANDLE_TO_PHYS, vb_handle_to_phys)(h)), 0);
            }
            // A handler that read a reused id may hold a block for a moment:
            // the destroy is refused until it is back.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int r;
            while ((r = VB(VB_DESTROY_POOL, vb_destroy_pool)(id)) == (int)VB_ERR_NOT_PERM &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_EQ(r, 0);
        }
    });
    // Try-destroy races the holders; a pool it takes is made again.
    int destroyed = 0;
    threads.emplace_back([&] {
        while (!stop.load()) {
            u32 id = g_shared_pool.load();
            int r = VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&id);
            if (r == 0) {
                destroyed++;
                g_shared_pool = make_shared_pool();
            } else {
                EXPECT_EQ((u32)r, VB_ERR_NOT_PERM);
            }
        }
    });
    for (int i = 0; i < kLines; i++)
        threads[i].join();
    stop = true;
    for (size_t i = kLines; i < threads.size(); i++)
        threads[i].join();
    sim_time_hold(true);
    // How often the race let a handler reach the shared pool depends on
    // the machine; once the pool stays, a raise takes and returns one of
    // its blocks.
    long before = g_taken.load();
    EXPECT_EQ(sim_irq_raise(200), 1);
    EXPECT_EQ(g_taken.load(), before + 1);
    for (int i = 0; i < kLines; i++)
        free_irq(200 + i, &g_tbl);
    // Whatever the race did, the shared pool ends whole.
    vb_pool_status st{};
    ASSERT_EQ(VB(VB_INQUIRE_POOL, vb_inquire_pool)(g_shared_pool.load(), &st), 0);
    EXPECT_EQ(st.free_cnt, kBufs);
    u32 id = g_shared_pool.load();
    EXPECT_EQ(VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&id), 0);
    EXPECT_EQ(simtest::g_bugs.load(), 0) << "nothing slept in interrupt context";
    RecordProperty("destroyed", destroyed);
}

}  // namespace
