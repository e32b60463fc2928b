// The layer's data structures: IDR and IDA, kfifo and bitmaps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

#include <linux/bitmap.h>
#include <linux/idr.h>
#include <linux/kfifo.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

namespace {

using simtest::g_bugs;

// Adds nothing to the fixture but a suite name. The tests compare g_bugs with absolute counts, so
// they rely on the count being zero when each one starts.
class StructTest : public simtest::KernelTest {};

// ---- IDR -------------------------------------------------------------------
int A, B, C;

TEST_F(StructTest, IdrAllocHonoursStartAndEnd)
{
    struct alloc_case {
        const char *name;
        int start, end;
        int expect;  // id or negative errno
    };
    DEFINE_IDR(idr);
    // Ids 0..2 and 5 are taken before each case.
    const alloc_case cases[] = {
        {"lowest free from 0", 0, 0, 3},
        {"start inside a taken run", 1, 10, 3},
        {"start on a free id", 4, 10, 4},
        {"end is exclusive", 5, 6, -ENOSPC},
        {"range entirely taken", 0, 3, -ENOSPC},
        {"start past the taken ids", 6, 0, 6},
        {"start equal to end", 7, 7, -ENOSPC},
        {"no upper limit", 1000, 0, 1000},
        {"INT_MAX reachable", INT_MAX, 0, INT_MAX},
    };
    // Each case gets a freshly initialised map, so an id handed out by one case cannot shift the
    // result of the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        idr_init(&idr);
        for (int i = 0; i < 3; i++) {
            // A range of one id, [i, i + 1), leaves no choice: the call returns i or fails.
            ASSERT_EQ(i, idr_alloc(&idr, &A, i, i + 1, GFP_KERNEL));
        }
        ASSERT_EQ(5, idr_alloc(&idr, &B, 5, 6, GFP_KERNEL));
        // An end of 0 means no upper limit. For start 1 and end 10, ids 1 and 2 are taken, so 3
        // comes back; for 5 and 6 the only candidate is taken, hence -ENOSPC.
        EXPECT_EQ(c.expect, idr_alloc(&idr, &C, c.start, c.end, GFP_KERNEL));
        if (c.expect >= 0) {
            // Looked up only on success, as a negative errno cast to unsigned long would be no id
            // of this map.
            EXPECT_EQ(&C, idr_find(&idr, (unsigned long)c.expect));
        }
        idr_destroy(&idr);
        EXPECT_TRUE(idr_is_empty(&idr));
    }
    // Running out of ids is an ordinary error, so none of the -ENOSPC cases may count as a bug.
    EXPECT_EQ(0, g_bugs.load());
    EXPECT_EQ(-EINVAL, idr_alloc(&idr, &A, -1, 0, GFP_KERNEL));
    EXPECT_EQ(1, g_bugs.load());  // a negative start is a caller bug, warned about
}

TEST_F(StructTest, IdrFindRemoveReplaceAndNullEntries)
{
    DEFINE_IDR(idr);
    EXPECT_TRUE(idr_is_empty(&idr));
    // Find and remove answer a missing id with null, while replace answers with an error pointer,
    // because null is a valid old value for it.
    EXPECT_EQ(nullptr, idr_find(&idr, 0));
    EXPECT_EQ(nullptr, idr_remove(&idr, 0));
    EXPECT_EQ(ERR_PTR(-ENOENT), idr_replace(&idr, &A, 0));

    ASSERT_EQ(0, idr_alloc(&idr, &A, 0, 0, GFP_KERNEL));
    // A null pointer still uses up an id, as the next allocation getting 2 shows. Callers can
    // reserve an id this way before their object is ready.
    ASSERT_EQ(1, idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL));  // reserves id 1
    ASSERT_EQ(2, idr_alloc(&idr, &B, 0, 0, GFP_KERNEL));
    EXPECT_FALSE(idr_is_empty(&idr));
    // Null from a find does not tell a reserved id from a free one.
    EXPECT_EQ(nullptr, idr_find(&idr, 1));
    EXPECT_EQ(nullptr, idr_replace(&idr, &C, 1));  // the reserved id takes a pointer
    EXPECT_EQ(&C, idr_find(&idr, 1));
    // Replace returns the previous pointer. Storing null puts id 1 back into its reserved state
    // for the iteration checks that follow.
    EXPECT_EQ(&C, idr_replace(&idr, nullptr, 1));

    // Iteration skips the null entry.
    std::vector<int> seen;
    int id;
    void *p;
    idr_for_each_entry(&idr, p, id) seen.push_back(id);
    EXPECT_EQ((std::vector<int>{0, 2}), seen);
    // The search starts at id itself and writes back where it stopped: from 1, the null entry is
    // passed over and id becomes 2.
    id = 1;
    EXPECT_EQ(&B, idr_get_next(&idr, &id));
    EXPECT_EQ(2, id);
    id = 3;
    EXPECT_EQ(nullptr, idr_get_next(&idr, &id));
    // With nothing found, id keeps the value it was given.
    EXPECT_EQ(3, id);

    // idr_for_each stops at a non-zero return and gives it back.
    struct ctx { std::vector<int> ids; int stop_at; };
    ctx c{{}, 2};
    // The callback is a plain function pointer, so the lambda captures nothing and reaches its
    // state through the data argument.
    auto fn = [](int i, void *, void *data) -> int {
        auto *x = (ctx *)data;
        x->ids.push_back(i);
        return i == x->stop_at ? 7 : 0;
    };
    // The callback returns 0 for id 0 and 7 for id 2. Id 1 is reserved with null and is not
    // visited.
    EXPECT_EQ(7, idr_for_each(&idr, fn, &c));
    EXPECT_EQ((std::vector<int>{0, 2}), c.ids);

    EXPECT_EQ(&A, idr_remove(&idr, 0));
    // Id 0 is the lowest free one again, while 1 (reserved) and 2 are still taken.
    EXPECT_EQ(0, idr_alloc(&idr, &C, 0, 0, GFP_KERNEL));  // freed ids come back
    idr_destroy(&idr);
}

TEST_F(StructTest, IdrCyclicWrapsToStart)
{
    DEFINE_IDR(idr);
    // The range [1, 4) holds ids 1, 2 and 3. Each cyclic call searches from just after the last id
    // given, unlike idr_alloc, which takes the lowest free one.
    EXPECT_EQ(1, idr_alloc_cyclic(&idr, &A, 1, 4, GFP_KERNEL));
    EXPECT_EQ(2, idr_alloc_cyclic(&idr, &A, 1, 4, GFP_KERNEL));
    idr_remove(&idr, 1);
    EXPECT_EQ(3, idr_alloc_cyclic(&idr, &A, 1, 4, GFP_KERNEL));  // does not reuse 1 yet
    EXPECT_EQ(1, idr_alloc_cyclic(&idr, &A, 1, 4, GFP_KERNEL));  // wraps
    // All three ids are in use again, so the search fails after wrapping instead of going on.
    EXPECT_EQ(-ENOSPC, idr_alloc_cyclic(&idr, &A, 1, 4, GFP_KERNEL));
    idr_destroy(&idr);

    struct idr based;
    // With a base of 1, a start of 0 still gives 1 as the first id.
    idr_init_base(&based, 1);
    EXPECT_EQ(1, idr_alloc(&based, &A, 0, 0, GFP_KERNEL));  // ids start at the base
    idr_destroy(&based);
}

TEST_F(StructTest, IdrAllocationFailureAndAtomicContext)
{
    DEFINE_IDR(idr);
    // Makes the very next allocation fail, and only that one: the same idr_alloc succeeds two
    // lines later.
    sim_fail_alloc_after(1);
    EXPECT_EQ(-ENOMEM, idr_alloc(&idr, &A, 0, 0, GFP_KERNEL));
    // A failed allocation must leave no half-made entry behind.
    EXPECT_TRUE(idr_is_empty(&idr));
    EXPECT_EQ(0, idr_alloc(&idr, &A, 0, 0, GFP_KERNEL));

    // GFP_KERNEL under a spin lock is a sleeping call; the preload form is not.
    DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    // The call is reported as one bug but still takes id 1, which is why the preloaded allocation
    // below expects 2.
    idr_alloc(&idr, &B, 0, 0, GFP_KERNEL);
    spin_unlock(&lock);
    EXPECT_EQ(1, g_bugs.load());
    // Preloading does the allocation that may sleep before the lock is taken, so that GFP_NOWAIT
    // is enough inside it. Every idr_preload needs its idr_preload_end, here after the unlock.
    idr_preload(GFP_KERNEL);
    spin_lock(&lock);
    EXPECT_EQ(2, idr_alloc(&idr, &C, 0, 0, GFP_NOWAIT));
    spin_unlock(&lock);
    idr_preload_end();
    EXPECT_EQ(1, g_bugs.load());

    // The map counts as a live allocation until idr_destroy.
    long live = sim_live_allocations();
    idr_destroy(&idr);
    // The map counts as one allocation in all, however many ids it holds; here it holds three.
    EXPECT_EQ(live - 1, sim_live_allocations());
}

TEST_F(StructTest, IdaRangesAndFree)
{
    DEFINE_IDA(ida);
    EXPECT_EQ(0, ida_alloc(&ida, GFP_KERNEL));
    // Both bounds of ida_alloc_range are inclusive, so 5 to 6 offers two ids and the third request
    // fails.
    EXPECT_EQ(5, ida_alloc_range(&ida, 5, 6, GFP_KERNEL));
    EXPECT_EQ(6, ida_alloc_range(&ida, 5, 6, GFP_KERNEL));
    EXPECT_EQ(-ENOSPC, ida_alloc_range(&ida, 5, 6, GFP_KERNEL));  // max is inclusive
    // Ids are returned as int, so a range that begins above INT_MAX has none to give.
    EXPECT_EQ(-ENOSPC, ida_alloc_range(&ida, 0x80000000U, ~0U, GFP_KERNEL));
    // 5 and 6 are taken, which leaves 7 as the only id of [5, 8). The older call's exclusive end
    // is easy to confuse with the inclusive one above.
    EXPECT_EQ(7, ida_simple_get(&ida, 5, 8, GFP_KERNEL));           // end is exclusive
    EXPECT_EQ(-ENOSPC, ida_simple_get(&ida, 5, 8, GFP_KERNEL));
    EXPECT_EQ(8, ida_simple_get(&ida, 5, 0, GFP_KERNEL));           // 0: no limit
    ida_free(&ida, 6);
    // 5 is still taken, so the lowest free id from 5 up is the 6 just freed.
    EXPECT_EQ(6, ida_alloc_min(&ida, 5, GFP_KERNEL));
    EXPECT_EQ(0, g_bugs.load());
    ida_free(&ida, 100);  // never allocated
    EXPECT_EQ(1, g_bugs.load());
    EXPECT_TRUE(sim_printk_contains("ida_free called for id=100 which is not allocated."));
    // Ids 0 and 5 to 8 are still allocated; destroying the IDA drops them all without a separate
    // free for each.
    ida_destroy(&ida);
    EXPECT_TRUE(ida_is_empty(&ida));
}

// ---- kfifo -----------------------------------------------------------------
TEST_F(StructTest, KfifoAllocRoundsToPowersOfTwo)
{
    // size is what kfifo_size reports afterwards, also for a refused request: the size is the mask
    // plus one, so a mask of 0 reads as 1.
    struct size_case { unsigned int asked; int rc; unsigned int size; };
    const size_case cases[] = {
        {0, -EINVAL, 1}, {1, -EINVAL, 1}, {2, 0, 2}, {3, 0, 4}, {256, 0, 256}, {257, 0, 512}, {2000, 0, 2048},
    };
    // Requests round up, 257 to 512 for example, and fewer than two elements are refused.
    // kfifo_free also runs on the fifos whose allocation was refused.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        struct kfifo f;
        EXPECT_EQ(c.rc, kfifo_alloc(&f, c.asked, GFP_KERNEL));
        EXPECT_EQ(c.size, kfifo_size(&f));
        kfifo_free(&f);
    }
    // A typed fifo sizes its buffer in elements: 64 records of 52 bytes.
    struct rec { unsigned char b[52]; };
    DECLARE_KFIFO_PTR(typed, struct rec);
    ASSERT_EQ(0, kfifo_alloc(&typed, 64, GFP_KERNEL));
    // The mask is the element count less one, 63 for 64 records, and does not depend on the record
    // size.
    EXPECT_EQ(63U, typed.core.mask);
    EXPECT_EQ(52U, kfifo_esize(&typed));
    // ksize may report more than was asked for, so the check is for at least 64 * 52 = 3328 bytes;
    // a smaller block turns the right side into 0 and fails.
    EXPECT_EQ(64U * 52, ksize(typed.core.data) >= 64U * 52 ? 64U * 52 : 0U);
    kfifo_free(&typed);

    struct kfifo f;
    sim_fail_alloc_after(1);
    EXPECT_EQ(-ENOMEM, kfifo_alloc(&f, 16, GFP_KERNEL));
    // After a failed allocation the fifo must read as uninitialised, since code may use this to
    // decide whether there is a buffer.
    EXPECT_FALSE(kfifo_initialized(&f));

    // kfifo_init rounds a caller's buffer down.
    unsigned char buf[100];
    // Only 64 of the 100 bytes are used, as rounding up would run past the array. The buffer
    // belongs to the caller, so no kfifo_free follows.
    EXPECT_EQ(0, kfifo_init(&f, buf, sizeof(buf)));
    EXPECT_EQ(64U, kfifo_size(&f));
    EXPECT_EQ(-EINVAL, kfifo_init(&f, buf, 1));
}

TEST_F(StructTest, KfifoByteInOutPeekWraps)
{
    // String literals are char, while this fifo's elements are unsigned char, so the pointers are
    // cast to the element type.
    auto U = [](const char *s) { return (const unsigned char *)s; };
    DECLARE_KFIFO(f, unsigned char, 8);
    // A fifo made with DECLARE_KFIFO has no valid indices until INIT_KFIFO has run.
    INIT_KFIFO(f);
    EXPECT_TRUE(kfifo_is_empty(&f));
    EXPECT_EQ(8U, kfifo_avail(&f));
    EXPECT_EQ(6U, kfifo_in(&f, U("abcdef"), 6));
    unsigned char out[16] = {};
    // Leaves "ef" in slots 4 and 5, so the next write begins at slot 6 and has to wrap.
    EXPECT_EQ(4U, kfifo_out(&f, out, 4));
    EXPECT_EQ(0, memcmp(out, "abcd", 4));
    // Wraps around the end of the ring; a full ring takes only what fits.
    EXPECT_EQ(6U, kfifo_in(&f, U("ghijklmn"), 8));
    // "gh" went to slots 6 and 7 and "ijkl" to slots 0 to 3. With "ef" that makes 8; "mn" did not
    // fit and was dropped, which only the returned count of 6 tells.
    EXPECT_TRUE(kfifo_is_full(&f));
    EXPECT_EQ(0U, kfifo_avail(&f));
    EXPECT_EQ(0U, kfifo_in(&f, U("x"), 1));
    unsigned char c = 0;
    EXPECT_EQ(1U, kfifo_peek(&f, &c));
    EXPECT_EQ('e', c);
    EXPECT_EQ(3U, kfifo_out_peek(&f, out, 3));
    EXPECT_EQ(0, memcmp(out, "efg", 3));
    // Neither kind of peek moved the read position.
    EXPECT_EQ(8U, kfifo_len(&f));
    // Asking for 16 returns the 8 there are, in the order written although they lie across the
    // ring's end.
    EXPECT_EQ(8U, kfifo_out(&f, out, 16));
    EXPECT_EQ(0, memcmp(out, "efghijkl", 8));
    EXPECT_EQ(0U, kfifo_get(&f, &c));
    EXPECT_EQ(1U, kfifo_put(&f, (unsigned char)'z'));
    // In a fifo without records, skip drops one element, here the 'z'.
    kfifo_skip(&f);
    EXPECT_TRUE(kfifo_is_empty(&f));
    kfifo_in(&f, U("abc"), 3);
    // kfifo_reset_out empties the fifo by moving the read index up to the write index, while
    // kfifo_reset sets both back to 0.
    kfifo_reset_out(&f);
    EXPECT_TRUE(kfifo_is_empty(&f));
    kfifo_in(&f, U("abc"), 3);
    kfifo_reset(&f);
    EXPECT_EQ(0U, kfifo_len(&f));
}

TEST_F(StructTest, KfifoTypedElementsAndStaticDefinition)
{
    struct ev { u32 id; u64 value; };
    DECLARE_KFIFO_PTR(f, struct ev);
    ASSERT_EQ(0, kfifo_alloc(&f, 4, GFP_KERNEL));
    // The fifo holds four elements, so the fifth put returns 0 and stores nothing; the elements
    // already queued are not overwritten.
    for (u32 i = 0; i < 5; i++)
        EXPECT_EQ(i < 4 ? 1U : 0U, kfifo_put(&f, ((struct ev){i, i * 10ULL})));
    EXPECT_EQ(4U, kfifo_len(&f));
    struct ev e[3];
    // Counts are in elements, not bytes: 3 fills the whole array e.
    EXPECT_EQ(3U, kfifo_out(&f, e, 3));
    EXPECT_EQ(2U, e[2].id);
    EXPECT_EQ(20ULL, e[2].value);
    struct ev one;
    EXPECT_EQ(1U, kfifo_get(&f, &one));
    EXPECT_EQ(3U, one.id);
    kfifo_free(&f);

    // The buffer is part of the static object, so there is nothing to allocate or free. The one
    // put is matched by one get, which leaves it empty should the test run again in the same
    // process.
    static DEFINE_KFIFO(ints, int, 4);
    EXPECT_EQ(4U, kfifo_size(&ints));
    EXPECT_EQ(1U, kfifo_put(&ints, 42));
    int v = 0;
    EXPECT_EQ(1U, kfifo_get(&ints, &v));
    EXPECT_EQ(42, v);
}

TEST_F(StructTest, KfifoRecords)
{
    // Each record is stored behind a length field of one byte, which takes room in the ring too.
    struct kfifo_rec_ptr_1 f;
    ASSERT_EQ(0, kfifo_alloc(&f, 16, GFP_KERNEL));
    EXPECT_EQ(1U, kfifo_recsize(&f));
    // 16 bytes less the one for the length: the largest record that still fits.
    EXPECT_EQ(15U, kfifo_avail(&f));
    EXPECT_EQ(5U, kfifo_in(&f, "hello", 5));
    // "hello" takes 6 bytes and "abc" 4, each with its length byte, so 6 of the 16 are left.
    EXPECT_EQ(3U, kfifo_in(&f, "abc", 3));
    EXPECT_EQ(0U, kfifo_in(&f, "toolong", 7));  // 7 + 1 > 6 bytes left: nothing stored
    EXPECT_EQ(5U, kfifo_peek_len(&f));
    char out[16] = {};
    EXPECT_EQ(2U, kfifo_out(&f, out, 2));  // a short read drops the rest of the record
    EXPECT_EQ(0, memcmp(out, "he", 2));
    // Asking for 16 gives only the 3 bytes of the next record; a read does not run on into another
    // one.
    EXPECT_EQ(3U, kfifo_out_peek(&f, out, 16));
    EXPECT_EQ(0, memcmp(out, "abc", 3));
    // In record mode skip drops a whole record, not a byte.
    kfifo_skip(&f);
    EXPECT_TRUE(kfifo_is_empty(&f));
    kfifo_free(&f);

    // A record longer than its length field is refused rather than stored
    // with a truncated length.
    struct kfifo_rec_ptr_1 big;
    ASSERT_EQ(0, kfifo_alloc(&big, 1024, GFP_KERNEL));
    std::vector<char> rec(300, 'r');
    // 300 exceeds the 255 that one length byte can express, although the ring of 1024 has room.
    // 255 itself is accepted.
    EXPECT_EQ(0U, kfifo_in(&big, rec.data(), 300));
    EXPECT_EQ(255U, kfifo_in(&big, rec.data(), 255));
    kfifo_free(&big);

    struct kfifo_rec_ptr_2 wide;
    ASSERT_EQ(0, kfifo_alloc(&wide, 1024, GFP_KERNEL));
    // Two length bytes hold values up to 65535, so the same 300 bytes are stored whole.
    EXPECT_EQ(300U, kfifo_in(&wide, rec.data(), 300));
    EXPECT_EQ(300U, kfifo_peek_len(&wide));
    kfifo_free(&wide);
}

TEST_F(StructTest, KfifoUserCopiesFollowTheAddressModel)
{
    struct kfifo f;
    ASSERT_EQ(0, kfifo_alloc(&f, 16, GFP_KERNEL));
    char user[32];
    memcpy(user, "0123456789abcdefghij", 20);
    // A start value no call here produces, so the 0 checked below must have been written by the
    // failed call.
    unsigned int copied = 99;
    // Unmapped: nothing moves.
    EXPECT_EQ(-EFAULT, kfifo_from_user(&f, user, 8, &copied));
    EXPECT_EQ(0U, copied);
    EXPECT_TRUE(kfifo_is_empty(&f));
    // Partly mapped: what lies before the gap moves.
    sim_user_map(user, 5);
    // An error does not mean that nothing happened: the 5 mapped bytes stay in the fifo, and
    // copied is the only sign of it. A caller that sent all 8 again would store them twice.
    EXPECT_EQ(-EFAULT, kfifo_from_user(&f, user, 8, &copied));
    EXPECT_EQ(5U, copied);
    // The short mapping is removed before the whole buffer is mapped at the same address.
    sim_user_unmap(user);
    sim_user_map(user, sizeof(user));
    // 5 of 16 bytes are in use, so 11 of the 20 go in. A full fifo is no error: the result is 0
    // and copied tells how far it got.
    EXPECT_EQ(0, kfifo_from_user(&f, user + 5, 20, &copied));  // only 11 fit
    EXPECT_EQ(11U, copied);
    EXPECT_TRUE(kfifo_is_full(&f));
    char back[32] = {};
    sim_user_map(back, sizeof(back));
    EXPECT_EQ(0, kfifo_to_user(&f, back, 6, &copied));
    EXPECT_EQ(6U, copied);
    // The first five bytes come from the copy that faulted and '5' from the one after it, so the
    // two join without a gap.
    EXPECT_EQ(0, memcmp(back, "012345", 6));
    sim_user_unmap(back);
    sim_user_map(back, 3);
    // 10 bytes are left and 3 can be delivered. Only those are taken out, so the other 7 can still
    // be read after the fault.
    EXPECT_EQ(-EFAULT, kfifo_to_user(&f, back, 10, &copied));
    EXPECT_EQ(3U, copied);
    EXPECT_EQ(7U, kfifo_len(&f));
    kfifo_free(&f);
}

TEST_F(StructTest, KfifoSpinlockedProducersAndOneConsumer)
{
    // Two writers share the lock; the one reader needs none.
    DECLARE_KFIFO_PTR(f, u32);
    ASSERT_EQ(0, kfifo_alloc(&f, 16, GFP_KERNEL));
    DEFINE_SPINLOCK(in_lock);
    // Far more values than the 16 slots, so the ring wraps many times and both its full and empty
    // states can be met.
    constexpr u32 kPerThread = 2000;
    std::atomic<long> sum{0};
    std::thread consumer([&] {
        // Ends after exactly 4000 values, not on the first empty read, since an empty ring may
        // only mean that the producers are behind.
        for (u32 got = 0; got < 2 * kPerThread;) {
            u32 v;
            if (kfifo_get(&f, &v)) {
                sum += v;
                got++;
            } else {
                sched_yield();
            }
        }
    });
    auto producer = [&](u32 base) {
        // i advances only when the value was stored, so one refused by a full ring is offered
        // again after the yield.
        for (u32 i = 0; i < kPerThread;) {
            u32 v = base + i;
            if (kfifo_in_spinlocked(&f, &v, 1, &in_lock) == 1)
                i++;
            else
                sched_yield();
        }
    };
    // The bases keep the values apart: 0 to 1999 from one producer and 100000 to 101999 from the
    // other.
    std::thread p1(producer, 0), p2(producer, 100000);
    p1.join();
    p2.join();
    // The consumer is joined before sum is compared and the buffer freed, as it uses both.
    consumer.join();
    long expect = 0;
    for (long i = 0; i < (long)kPerThread; i++)
        expect += i + (100000 + i);
    // The sum is 203998000 (2000 * 100000 plus twice 1999000), whatever the order in which the
    // producers' values arrive. A lost, repeated or torn value would most likely change it.
    EXPECT_EQ(expect, sum.load());
    EXPECT_TRUE(kfifo_is_empty(&f));
    kfifo_free(&f);
}

// ---- bitmaps and bit operations --------------------------------------------
TEST_F(StructTest, BitCountsAndPositions)
{
    // ffs and fls count bits from 1 and keep 0 for "no bit set", while __ffs and __fls count from
    // 0. For 0x90, bits 4 and 7 are set: 5 and 8 in the first pair, 4 and 7 in the second.
    struct word_case { unsigned long w; int ffs_; int fls_; unsigned long ffs0; unsigned long fls0; unsigned weight; };
    const word_case cases[] = {
        {0x1UL, 1, 1, 0, 0, 1},
        {0x80000000UL, 32, 32, 31, 31, 1},
        {0x90UL, 5, 8, 4, 7, 2},
        {0xFFFFFFFFUL, 1, 32, 0, 31, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.w);
        EXPECT_EQ(c.ffs_, ffs((int)c.w));
        EXPECT_EQ(c.fls_, fls((unsigned)c.w));
        EXPECT_EQ(c.ffs0, __ffs(c.w));
        EXPECT_EQ(c.fls0, __fls(c.w));
        EXPECT_EQ(c.weight, hweight32((unsigned)c.w));
    }
    // Zero is tried only with ffs and fls, which define it; __ffs and __fls have no defined result
    // for a word without a set bit.
    EXPECT_EQ(0, ffs(0));
    EXPECT_EQ(0, fls(0));
    EXPECT_EQ(63UL, __fls(1UL << 63));
    EXPECT_EQ(64, fls64(1ULL << 63));
    EXPECT_EQ(64UL, hweight64(~0ULL));
    EXPECT_EQ(3UL, ffz(0x7UL));
    EXPECT_EQ(4U, hweight8(0xF0F));  // only the low byte counts
    // 1000 lies between 512 and 1024, and ilog2 rounds down: 2^9 = 512.
    EXPECT_EQ(1024UL, roundup_pow_of_two(1000));
    EXPECT_EQ(512UL, rounddown_pow_of_two(1000));
    EXPECT_EQ(9, ilog2(1000));
}

TEST_F(StructTest, BitOpsReturnTheOldValue)
{
    // 130 bits take three 64-bit words. Bit 129 is bit 1 of the third, as 129 = 2 * 64 + 1, which
    // is what the check of map[2] relies on.
    DECLARE_BITMAP(map, 130) = {};
    EXPECT_EQ(0, test_and_set_bit(129, map));
    EXPECT_EQ(1, test_and_set_bit(129, map));
    EXPECT_EQ(1UL << 1, map[2]);
    EXPECT_TRUE(test_bit(129, map));
    EXPECT_EQ(1, test_and_clear_bit(129, map));
    EXPECT_EQ(0, test_and_clear_bit(129, map));
    set_bit(64, map);
    change_bit(65, map);
    // Bits 64 and 65 are the two lowest of the second word, hence 3.
    EXPECT_EQ(3UL, map[1]);
    clear_bit(64, map);
    EXPECT_EQ(1, test_and_change_bit(65, map));
    // The forms with two underscores give the same results but are not atomic, so they suit only a
    // map that no other thread changes meanwhile.
    __set_bit(3, map);
    EXPECT_EQ(1, __test_and_clear_bit(3, map));
    EXPECT_EQ(0, __test_and_set_bit(3, map));
    __clear_bit(3, map);
    // Every bit touched above has been cleared again, so a stray bit left by one of the operations
    // shows here.
    EXPECT_TRUE(bitmap_empty(map, 130));

    // Atomic forms from several threads lose no update.
    DECLARE_BITMAP(shared, 256) = {};
    std::vector<std::thread> ts;
    // Thread t sets bits t, t + 4, t + 8 and so on, so all four write to the same words. A plain
    // read and write back could undo a neighbour's bit.
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            for (int b = t; b < 256; b += 4)
                set_bit((unsigned)b, shared);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_TRUE(bitmap_full(shared, 256));
}

TEST_F(StructTest, BitmapSearchesAndRanges)
{
    DECLARE_BITMAP(map, 200);
    bitmap_zero(map, 200);
    // A search that finds nothing returns the size, so callers compare with the size and not with
    // a negative value.
    EXPECT_EQ(200UL, find_first_bit(map, 200));
    EXPECT_EQ(0UL, find_first_zero_bit(map, 200));
    // Sets bits 60 to 69: four in the first word and six in the second.
    bitmap_set(map, 60, 10);  // crosses a word boundary
    bitmap_set(map, 199, 1);
    EXPECT_EQ(11, bitmap_weight(map, 200));
    // Bit 199 lies outside a size of 199 and is not counted.
    EXPECT_EQ(10, bitmap_weight(map, 199));
    EXPECT_EQ(60UL, find_first_bit(map, 200));
    // The start position itself is included in the search.
    EXPECT_EQ(65UL, find_next_bit(map, 200, 65));
    EXPECT_EQ(199UL, find_next_bit(map, 200, 70));
    EXPECT_EQ(150UL, find_next_bit(map, 150, 70));  // the size bounds the search
    EXPECT_EQ(70UL, find_next_zero_bit(map, 200, 60));
    EXPECT_EQ(199UL, find_last_bit(map, 200));
    std::vector<unsigned long> bits;
    unsigned long bit;
    for_each_set_bit(bit, map, 200) bits.push_back(bit);
    EXPECT_EQ(11U, bits.size());
    EXPECT_EQ(60UL, bits.front());
    EXPECT_EQ(199UL, bits.back());
    // Clears 62, 63 and 64, again on both sides of the word boundary, and leaves 8 of the 11 bits.
    bitmap_clear(map, 62, 3);
    EXPECT_EQ(8, bitmap_weight(map, 200));
    EXPECT_EQ(62UL, find_next_zero_bit(map, 200, 60));

    // Fill sets the whole last word; queries ignore the tail.
    DECLARE_BITMAP(full, 70);
    bitmap_fill(full, 70);
    EXPECT_TRUE(bitmap_full(full, 70));
    EXPECT_EQ(70, bitmap_weight(full, 70));
    // The size of 70 is the answer for "no zero bit", even though the last word has room for 58
    // more bits.
    EXPECT_EQ(70UL, find_first_zero_bit(full, 70));
    bitmap_clear(full, 69, 1);
    EXPECT_FALSE(bitmap_full(full, 70));
    EXPECT_FALSE(bitmap_empty(full, 70));

    DECLARE_BITMAP(a, 70);
    DECLARE_BITMAP(b, 70);
    DECLARE_BITMAP(d, 70);
    bitmap_zero(a, 70);
    bitmap_zero(b, 70);
    // a holds bits 0 to 7 and b bits 4 to 11. They share 4 to 7, which gives weights of 4 for and,
    // 12 for or, 8 for xor and 4 for a without b.
    bitmap_set(a, 0, 8);
    bitmap_set(b, 4, 8);
    EXPECT_TRUE(bitmap_and(d, a, b, 70));
    EXPECT_EQ(4, bitmap_weight(d, 70));
    EXPECT_TRUE(bitmap_intersects(a, b, 70));
    EXPECT_TRUE(bitmap_subset(d, a, 70));
    EXPECT_FALSE(bitmap_subset(a, b, 70));
    bitmap_or(d, a, b, 70);
    EXPECT_EQ(12, bitmap_weight(d, 70));
    bitmap_xor(d, a, b, 70);
    EXPECT_EQ(8, bitmap_weight(d, 70));
    EXPECT_TRUE(bitmap_andnot(d, a, b, 70));
    EXPECT_EQ(4, bitmap_weight(d, 70));
    // The result of bitmap_and and bitmap_andnot tells whether any bit is left; a without itself
    // is empty.
    EXPECT_FALSE(bitmap_andnot(d, a, a, 70));
    bitmap_complement(d, a, 70);
    // 70 - 8 = 62: bits past the size are not counted, whatever the complement does to them.
    EXPECT_EQ(62, bitmap_weight(d, 70));
    bitmap_copy(d, a, 70);
    EXPECT_TRUE(bitmap_equal(d, a, 70));

    // A free run of 4 aligned to 4 after bits 0..7 and 12..
    bitmap_zero(a, 70);
    bitmap_set(a, 0, 9);
    // Bits 0 to 8 are set, so the first free one is 9. The mask 3 rounds it up to 12, the next
    // multiple of 4, and 12 to 15 are free.
    EXPECT_EQ(12UL, bitmap_find_next_zero_area(a, 70, 0, 4, 3));
    // 80 bits cannot fit into 70. Failure is reported as a position past the size, so callers must
    // test for greater than the size.
    EXPECT_GT(bitmap_find_next_zero_area(a, 70, 0, 80, 0), 70UL);

    u32 words[3] = {0x80000001u, 0xFFFFFFFFu, 0xFFFFFFFFu};
    DECLARE_BITMAP(c, 70);
    bitmap_from_arr32(c, words, 70);
    // 70 bits use two of the 32-bit words and 6 bits of the third: 2 + 32 + 6 = 40.
    EXPECT_EQ(2 + 32 + 6, bitmap_weight(c, 70));
    u32 back[3] = {};
    bitmap_to_arr32(back, c, 70);
    EXPECT_EQ(0x80000001u, back[0]);
    // On the way back the bits past the 70th come out as 0, so the last word is 0x3F and not the
    // 0xFFFFFFFF it was filled from.
    EXPECT_EQ(0x3Fu, back[2]);

    unsigned long *heap = bitmap_zalloc(1000, GFP_KERNEL);
    ASSERT_NE(nullptr, heap);
    // bitmap_zalloc returns cleared memory, so no bitmap_zero is needed; bitmap_free releases it.
    EXPECT_TRUE(bitmap_empty(heap, 1000));
    bitmap_free(heap);
}

}  // namespace
