// The video buffer pools and blocks, reached as the engines reach them:
// through the export table of module id 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "vb.h"

namespace {

class VbTest : public mediatest::MediaTest {
protected:
#define VB(s, fn) (media_slot(QM_ID_VB, s, static_cast<decltype(&fn)>(nullptr)))

    // Returns the module's code unchecked, so that tests can also expect a refusal.
    int create(u32 *id, u32 cnt, u64 size, const char *mmz = "zone", u32 remap = 1)
    {
        return VB(VB_CREATE_POOL, vb_create_pool)(id, cnt, size, mmz, "buf", remap, nullptr, 0);
    }
    // The id is copied out whatever the result, so callers must look at the return value before
    // they use it.
    int create_empty(u32 *id, u32 cnt, u64 size, u32 is_comm = 0)
    {
        vb_pool_request req{};
        req.blk_cnt = cnt;
        req.blk_size = size;
        req.is_comm = is_comm;
        strcpy(req.mmz_name, "uzone");
        int r = VB(VB_CREATE_EMPTY_POOL, vb_create_empty_pool)(&req);
        *id = req.pool_id;
        return r;
    }
    // EXPECT is used because gtest's ASSERT macros work only in functions returning void. After a
    // failure the caller goes on with whatever the record holds.
    vb_pool_info info(u32 id)
    {
        vb_pool_info i{};
        i.pool_id = id;
        EXPECT_EQ(VB(VB_GET_POOL_INFO, vb_get_pool_info)(&i), 0);
        return i;
    }
    vb_blk_handle get(u32 id, u32 uid) { return VB(VB_GET_BLK_BY_POOL_ID, vb_get_blk_by_pool_id)(id, uid); }
    u64 phys(vb_blk_handle h) { return VB(VB_HANDLE_TO_PHYS, vb_handle_to_phys)(h); }
    vb_pool_status status(u32 id)
    {
        vb_pool_status st{};
        EXPECT_EQ(VB(VB_INQUIRE_POOL, vb_inquire_pool)(id, &st), 0);
        return st;
    }
};

// One refused creation: the arguments, the error code, and a piece of the kernel log line that
// must come with it.
struct CreateCase {
    u32 cnt;
    u64 size;
    u32 remap;
    u32 expect;
    const char *line;
};

TEST_F(VbTest, CreationChecksCountsSizesAndModes)
{
    // The 4 GiB limit is itself out of range: 16 blocks of 0x10000000 make exactly 2^32 bytes. In
    // the last case 16 × 0x0FFFFFF1 is 0xFFFFFF10, which passes the first check. Each block then
    // rounds up to 0x10000000, the total reaches 2^32, and the code is VB_ERR_NOMEM instead of
    // VB_ERR_ILLEGAL_PARAM.
    const CreateCase cases[] = {
        {10241, 256, 0, VB_ERR_ILLEGAL_PARAM, "illegal blk_cnt(10241), out of range [1, 10240]!"},
        {0, 256, 0, VB_ERR_ILLEGAL_PARAM, "illegal blk_cnt(0), out of range [1, 10240]!"},
        {16, 0x10000000, 0, VB_ERR_ILLEGAL_PARAM,
         "[size = 268435456, cnt = 16]vb mmz alloc total size is larger than 4GB!"},
        {1, 0x100000000ull, 0, VB_ERR_ILLEGAL_PARAM, "larger than 4GB"},
        {1, 256, 3, VB_ERR_ILLEGAL_PARAM, "vb remap mode:3 is illegal!"},
        // Below 4 GiB, but not once each block is rounded up to 256.
        {16, 0x0FFFFFF1, 0, VB_ERR_NOMEM, "total size is larger than 4GB!"},
    };
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.line);
        // Cleared for each case, since several cases expect nearly the same text and an older line
        // would satisfy the search.
        sim_printk_clear();
        u32 id = 99;
        EXPECT_EQ((u32)create(&id, c.cnt, c.size, "zone", c.remap), c.expect);
        EXPECT_TRUE(sim_printk_contains(c.line));
    }
    EXPECT_EQ((u32)VB(VB_CREATE_POOL, vb_create_pool)(nullptr, 1, 256, "z", "b", 0, nullptr, 0), VB_ERR_ILLEGAL_PARAM);
    u32 id;
    EXPECT_EQ((u32)VB(VB_CREATE_POOL, vb_create_pool)(&id, 1, 256, "z", nullptr, 0, nullptr, 0),
              VB_ERR_ILLEGAL_PARAM);
    EXPECT_EQ((u32)VB(VB_CREATE_EMPTY_POOL, vb_create_empty_pool)(nullptr), VB_ERR_NULL_PTR);

    // The largest allowed count, one below the first refused case.
    ASSERT_EQ(create(&id, 10240, 256), 0);
    EXPECT_EQ(status(id).free_cnt, 10240u);
    u32 id2;
    ASSERT_EQ(create(&id2, 3, 1000), 0);
    // 1000 bytes round up to 1024, and three such blocks make 3072.
    EXPECT_EQ(info(id2).blk_size, 1024u);
    EXPECT_EQ(info(id2).pool_size, 3072u);
    EXPECT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(id), 0);
    EXPECT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(id2), 0);
    // Two kinds of wrong id: id2 is in range but its pool is gone, while 4096 lies past the last
    // id, 4095, and gives -1.
    EXPECT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(id2), (int)VB_ERR_UNEXIST);
    EXPECT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(4096), -1);
}

TEST_F(VbTest, BlocksAreTheProcessesMemoryAndTheKernels)
{
    u32 id;
    ASSERT_EQ(create(&id, 4, 4096), 0);
    vb_pool_info pi = info(id);
    EXPECT_EQ(pi.blk_cnt, 4u);
    vb_blk_handle h = get(id, 4);
    ASSERT_NE(h, VB_INVALID_HANDLE);
    // The first pool of an id starts at value 0, so the handle is just the id and block index 0.
    EXPECT_EQ(h, (id << 16) | 0u);
    u64 uva = phys(h);
    u64 kva = VB(VB_HANDLE_TO_KERN, vb_handle_to_kern)(h);
    // The address a handle resolves to is the process's address, which is why the test can write
    // through it as a user below and look for the bytes at the kernel address.
    EXPECT_EQ(uva, pi.base);
    ASSERT_NE(kva, 0u);
    const char msg[] = "picture bytes";
    ASSERT_EQ(sim_user_write((void *)uva, msg, sizeof(msg)), sizeof(msg));
    EXPECT_EQ(memcmp((void *)kva, msg, sizeof(msg)), 0) << "the process's bytes seen by the kernel";
    EXPECT_EQ(VB(VB_HANDLE_TO_BLK_SIZE, vb_handle_to_blk_size)(h), 4096u);
    // An address inside a block finds that block: offset 100 is still block 0, and offset 4096 is
    // the start of block 1, whose handle is one higher.
    EXPECT_EQ(VB(VB_PHY_TO_HANDLE, vb_phy_to_handle)(uva + 100), h);
    EXPECT_EQ(VB(VB_PHY_TO_HANDLE_WITH_ID, vb_phy_to_handle_with_id)(id, uva + 4096), h + 1);
    EXPECT_EQ(VB(VB_PUT_BLK, vb_put_blk)(id, uva), 0);
    EXPECT_EQ(status(id).free_cnt, 4u);

    // Remap mode 0: no kernel address.
    u32 id0;
    ASSERT_EQ(create(&id0, 1, 256, "zone", 0), 0);
    EXPECT_EQ(VB(VB_HANDLE_TO_KERN, vb_handle_to_kern)(get(id0, 1)), 0u);
}

TEST_F(VbTest, HandlesOfPoolFiveBlockTen)
{
    u32 ids[6];
    // Five pools take ids 0 to 4, so that the next one gets id 5.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(create(&ids[i], 1, 256), 0);
    ASSERT_EQ(create(&ids[5], 10, 256), 0);
    ASSERT_EQ(ids[5], 5u);
    // Index 10 is one past the last of the ten blocks, 0 to 9. It is also the value left unused
    // between this pool and the next one on id 5.
    vb_blk_handle h = (5u << 16) | 10;
    EXPECT_EQ(VB(VB_HANDLE_TO_POOL_ID, vb_handle_to_pool_id)(h), 0xFFFFFFFFu) << "only 10 blocks";
    EXPECT_EQ(VB(VB_HANDLE_TO_BLK_ID, vb_handle_to_blk_id)(h), 0xFFFFFFFFu);
    vb_blk_handle first = get(5, 1);
    ASSERT_EQ(first, (5u << 16) | 0) << "the first pool of an id has generation 0";
    EXPECT_EQ((u32)VB(VB_DESTROY_POOL, vb_destroy_pool)(5), VB_ERR_NOT_PERM) << "a block is in use";
    EXPECT_EQ(VB(VB_IS_POOL_ID_VALID, vb_is_pool_id_valid)(5), 1);
    EXPECT_EQ(VB(VB_PUT_BLK, vb_put_blk)(5, phys(first)), 0);
    EXPECT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(5), 0);
    u32 again;
    // Eleven blocks, so that index 10 does exist in the new pool. The first pool used up values 0
    // to 10, so this one has 11 to 21, and the kept handles with values 0 and 10 still match
    // nothing.
    ASSERT_EQ(create(&again, 11, 256), 0);
    EXPECT_EQ(again, 5u) << "the lowest free id";
    // Handles of the destroyed pool reach nothing of the one that reuses
    // its id.
    for (vb_blk_handle stale : {first, h}) {
        EXPECT_EQ(VB(VB_HANDLE_TO_POOL_ID, vb_handle_to_pool_id)(stale), 0xFFFFFFFFu);
        EXPECT_EQ(VB(VB_HANDLE_TO_PHYS, vb_handle_to_phys)(stale), 0u);
        EXPECT_EQ(VB(VB_HANDLE_TO_SUPPLEMENT, vb_handle_to_supplement)(stale), nullptr);
        EXPECT_EQ(VB(VB_INQUIRE_ONE_USER_CNT, vb_inquire_one_user_cnt)(stale, 1), 0);
    }
    vb_blk_handle fresh = get(5, 1);
    ASSERT_NE(fresh, VB_INVALID_HANDLE);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(VB(VB_HANDLE_TO_POOL_ID, vb_handle_to_pool_id)(fresh), 5u);
    EXPECT_EQ(VB(VB_HANDLE_TO_BLK_ID, vb_handle_to_blk_id)(fresh), 0u);
    // Ten blocks of 256 bytes further on is the last block. Its block id is the index 10 within
    // the pool, although its handle value is 21.
    vb_blk_handle last = VB(VB_PHY_TO_HANDLE_WITH_ID, vb_phy_to_handle_with_id)(5, phys(fresh) + 10 * 256);
    EXPECT_EQ(VB(VB_HANDLE_TO_BLK_ID, vb_handle_to_blk_id)(last), 10u);
    EXPECT_EQ(VB(VB_INQUIRE_ONE_USER_CNT, vb_inquire_one_user_cnt)(fresh, 1), 1) << "the new pool's count";
    // 4096 does not fit the 12 id bits. The shift gives 0x10000000, which reads as pool 0 with
    // value 0x10000, and pool 0 has only the block with value 0.
    EXPECT_EQ(VB(VB_HANDLE_TO_PHYS, vb_handle_to_phys)((4096u << 16) | 0), 0u);
}

// Handles kept while their pool id goes through many more destroy and
// create cycles than a few bits of generation could count are refused by
// every pool that reuses the id, whatever its block count, and read or
// change nothing of it: the new pool's block keeps its own count. The
// largest pools reuse the id as often as it can serve them (102 pools of
// 10240 blocks in all).
struct StaleCase {
    const char *what;
    u32 first_cnt;  // blocks of the pool whose handles are kept
    u32 cnt, other_cnt;  // blocks of the pools reusing the id, every 50th other_cnt
    u32 cycles;
};

// gtest calls this to print the parameter in its messages; without it the struct would appear as
// raw bytes.
void PrintTo(const StaleCase &c, std::ostream *os) { *os << c.what; }

// Adds the parameter to VbTest, so the parameterized test keeps the same helpers.
class VbStaleTest : public VbTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(VbStaleTest, StaleHandlesStayRefusedAcrossManyReuses)
{
    const StaleCase &k = GetParam();
    u32 id;
    ASSERT_EQ(create(&id, k.first_cnt, 256), 0);
    // The first block and the last one.
    vb_blk_handle first = get(id, 1);
    ASSERT_NE(first, VB_INVALID_HANDLE);
    u64 base = phys(first);
    // The last block is only looked up, not taken. It gets no count, so the single put below is
    // enough for the destroy to succeed.
    vb_blk_handle last = VB(VB_PHY_TO_HANDLE_WITH_ID, vb_phy_to_handle_with_id)(id, base + (k.first_cnt - 1) * 256ull);
    ASSERT_NE(last, VB_INVALID_HANDLE);
    ASSERT_EQ(VB(VB_HANDLE_TO_BLK_ID, vb_handle_to_blk_id)(last), k.first_cnt - 1);
    ASSERT_EQ(VB(VB_PUT_BLK, vb_put_blk)(id, base), 0);
    ASSERT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(id), 0);
    for (u32 cycle = 0; cycle < k.cycles; cycle++) {
        SCOPED_TRACE(cycle);
        // Cycles 49, 99, 149 and so on use other_cnt, so the start values do not advance by the
        // same step each time.
        u32 cnt = cycle % 50 == 49 ? k.other_cnt : k.cnt, again = 0;
        ASSERT_EQ(create(&again, cnt, 256), 0);
        ASSERT_EQ(again, id) << "the id is reused";
        // Taken with uid 2, while the kept handle was taken with uid 1. A stale handle that
        // reached this block would read 1 for uid 2 below instead of 0.
        vb_blk_handle fresh = get(id, 2);
        ASSERT_NE(fresh, VB_INVALID_HANDLE);
        for (vb_blk_handle stale : {first, last}) {
            EXPECT_NE(fresh, stale);
            EXPECT_EQ(VB(VB_HANDLE_TO_POOL_ID, vb_handle_to_pool_id)(stale), 0xFFFFFFFFu);
            EXPECT_EQ(VB(VB_HANDLE_TO_BLK_ID, vb_handle_to_blk_id)(stale), 0xFFFFFFFFu);
            EXPECT_EQ(VB(VB_HANDLE_TO_PHYS, vb_handle_to_phys)(stale), 0u);
            EXPECT_EQ(VB(VB_HANDLE_TO_KERN, vb_handle_to_kern)(stale), 0u);
            EXPECT_EQ(VB(VB_HANDLE_TO_BLK_SIZE, vb_handle_to_blk_size)(stale), 0u);
            EXPECT_EQ(VB(VB_HANDLE_TO_SUPPLEMENT, vb_handle_to_supplement)(stale), nullptr);
            EXPECT_EQ(VB(VB_INQUIRE_USER_CNT, vb_inquire_user_cnt)(stale), 0);
            EXPECT_EQ(VB(VB_INQUIRE_ONE_USER_CNT, vb_inquire_one_user_cnt)(stale, 2), 0);
            EXPECT_EQ(VB(VB_INQUIRE_TOTAL_USER_CNT, vb_inquire_total_user_cnt)(stale), 0);
        }
        // The new pool's block as it was taken.
        EXPECT_EQ(VB(VB_HANDLE_TO_BLK_ID, vb_handle_to_blk_id)(fresh), 0u);
        EXPECT_EQ(VB(VB_INQUIRE_ONE_USER_CNT, vb_inquire_one_user_cnt)(fresh, 2), 1);
        EXPECT_EQ(VB(VB_INQUIRE_TOTAL_USER_CNT, vb_inquire_total_user_cnt)(fresh), 1);
        // Exactly one block is out, so the queries with stale handles neither took nor returned
        // one.
        EXPECT_EQ(status(id).free_cnt, cnt - 1);
        ASSERT_EQ(VB(VB_PUT_BLK, vb_put_blk)(id, phys(fresh)), 0);
        ASSERT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(id), 0);
        // The EXPECT checks do not stop the test, so the loop ends itself at the first bad cycle
        // instead of repeating the same failures.
        if (HasFailure())
            break;
    }
}

// A pool of 10240 blocks uses 10241 handle values. The first pool and 101 more use 102 × 10241 =
// 1044582 of the id's 1048575; a 103rd would not fit. The suffix is the index because gtest test
// names cannot contain the spaces in what.
INSTANTIATE_TEST_SUITE_P(
    Pools, VbStaleTest,
    ::testing::Values(StaleCase{"small pools and now and then a larger one", 4, 4, 40, 200},
                      StaleCase{"pools of 8192 blocks", 8192, 8192, 8192, 100},
                      StaleCase{"pools of 10240 blocks as many as the id serves", 10240, 10240, 10240, 101},
                      StaleCase{"the handles of a large pool then small pools", 10240, 1, 8192, 300},
                      StaleCase{"the handles of a small pool then large pools", 1, 10240, 10240, 101}),
    [](const ::testing::TestParamInfo<StaleCase> &i) { return std::to_string(i.index); });

// An id that has given out nearly all its handle values takes only pools
// that fit what is left; a larger pool goes to another free id, and is
// refused when no free id has room left. Pool id 4095 is the one whose
// last value would make the invalid handle: it is never given out.
TEST_F(VbTest, AnIdOutOfHandleValuesTakesNoPoolTooLarge)
{
    // One-block empty pools fill ids 0 to 4094, so 4095 is the only id left for the pools below.
    for (u32 i = 0; i < 4095; i++) {
        u32 id;
        ASSERT_EQ(create_empty(&id, 1, 256), 0) << i;
        ASSERT_EQ(id, i);
    }
    u32 id;
    ASSERT_EQ(create(&id, 10240, 256), 0);
    ASSERT_EQ(id, 4095u);
    vb_blk_handle stale = get(id, 1);
    ASSERT_EQ(stale, 4095u << 16) << "the first pool of an id: pool id << 16 | block index";
    ASSERT_EQ(VB(VB_PUT_BLK, vb_put_blk)(id, phys(stale)), 0);
    ASSERT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(id), 0);
    // 101 more pools of 10240 blocks: 102 × 10241 of the id's 2^20 - 1
    // values, 3993 left.
    for (u32 cycle = 0; cycle < 101; cycle++) {
        ASSERT_EQ(create(&id, 10240, 256), 0) << cycle;
        ASSERT_EQ(id, 4095u);
        ASSERT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(id), 0);
    }
    sim_printk_clear();
    // The refusal is off by a single value: 3993 blocks need 3994 values and 3993 are left.
    EXPECT_EQ((u32)create(&id, 3993, 256), VB_ERR_NOMEM) << "3993 blocks and the unused value after them";
    EXPECT_TRUE(sim_printk_contains("no free pool id has 3994 handles left, a pool id hands out 1048575 in all!"));
    // The refused creation must not leave the id marked as used.
    EXPECT_FALSE(VB(VB_IS_POOL_ID_VALID, vb_is_pool_id_valid)(4095));
    // 3992 blocks and their unused value take exactly the 3993 that are left.
    ASSERT_EQ(create(&id, 3992, 256), 0) << "what is left still serves";
    ASSERT_EQ(id, 4095u);
    vb_blk_handle h = get(id, 2);
    ASSERT_NE(h, VB_INVALID_HANDLE);
    u64 base = phys(h);
    // This pool starts at value 1044582, so block 3991 has value 1048573, or 0xFFFFD. With id
    // 0xFFF in the middle bits the handle is 0xFFFFFFFD. The next value, 0xFFFFFFFE, is the unused
    // one.
    vb_blk_handle top = VB(VB_PHY_TO_HANDLE_WITH_ID, vb_phy_to_handle_with_id)(id, base + 3991ull * 256);
    EXPECT_EQ(top, 0xFFFFFFFDu) << "the id's last block value but its unused one, below the invalid handle";
    EXPECT_EQ(VB(VB_HANDLE_TO_BLK_ID, vb_handle_to_blk_id)(top), 3991u);
    EXPECT_EQ(VB(VB_HANDLE_TO_PHYS, vb_handle_to_phys)(top), base + 3991ull * 256);
    EXPECT_EQ(VB(VB_HANDLE_TO_POOL_ID, vb_handle_to_pool_id)(stale), 0xFFFFFFFFu);
    EXPECT_EQ(VB(VB_HANDLE_TO_POOL_ID, vb_handle_to_pool_id)(0xFFFFFFFEu), 0xFFFFFFFFu) << "the unused value";
    EXPECT_EQ(VB(VB_HANDLE_TO_PHYS, vb_handle_to_phys)(VB_INVALID_HANDLE), 0u);
    ASSERT_EQ(VB(VB_PUT_BLK, vb_put_blk)(id, base), 0);
    ASSERT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(id), 0);

    // With another id free, the large pool goes there.
    u32 five = 5;
    // Id 5 has served only one pool of one block, so it has spent two values and has plenty of
    // room. Id 4095 is free as well but has none left.
    ASSERT_EQ(VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&five), 0);
    ASSERT_EQ(create(&id, 10240, 256), 0);
    EXPECT_EQ(id, 5u) << "the lowest free id that has room";
    ASSERT_EQ(VB(VB_DESTROY_POOL, vb_destroy_pool)(id), 0);
    ASSERT_EQ(create(&id, 1, 256), 0);
    EXPECT_EQ(id, 5u) << "a pool that fits both still takes the lowest";
}

TEST_F(VbTest, UseCountsPerUserModule)
{
    u32 id;
    ASSERT_EQ(create(&id, 4, 256), 0);
    vb_blk_handle h = get(id, 4);
    u64 a = phys(h);
    ASSERT_EQ(VB(VB_USER_ADD, vb_user_add)(id, a, 4), 0);
    ASSERT_EQ(VB(VB_USER_ADD, vb_user_add)(id, a, 3), 0);
    // The take itself counts once for uid 4 and the add makes it 2. With one count for uid 3 the
    // total is 3, from two distinct users.
    EXPECT_EQ(VB(VB_INQUIRE_ONE_USER_CNT, vb_inquire_one_user_cnt)(h, 4), 2);
    EXPECT_EQ(VB(VB_INQUIRE_TOTAL_USER_CNT, vb_inquire_total_user_cnt)(h), 3);
    EXPECT_EQ(VB(VB_INQUIRE_USER_CNT, vb_inquire_user_cnt)(h), 2);
    u32 cnt = 0;
    // The pool query sums counts rather than blocks: one block that uid 4 counts twice gives 2.
    EXPECT_EQ(VB(VB_INQUIRE_POOL_USER_CNT, vb_inquire_pool_user_cnt)(id, 4, &cnt), 0);
    EXPECT_EQ(cnt, 2u);

    EXPECT_EQ(VB(VB_USER_SUB, vb_user_sub)(id, a, 3), 0);
    sim_printk_clear();
    // Refused because uid 3 has no count left, even though uid 4 still holds the block. The log
    // text is the same as for a free block.
    EXPECT_EQ((u32)VB(VB_USER_SUB, vb_user_sub)(id, a, 3), VB_ERR_ILLEGAL_PARAM);
    EXPECT_TRUE(sim_printk_contains("try to sub user for a free buffer!"));
    EXPECT_EQ(VB(VB_USER_SUB, vb_user_sub)(id, a, 4), 0);
    // One count of uid 4 remains, so the block is still out; only the next sub, which drops the
    // last count, returns it.
    EXPECT_EQ(status(id).free_cnt, 3u);
    EXPECT_EQ(VB(VB_USER_SUB, vb_user_sub)(id, a, 4), 0);
    EXPECT_EQ(status(id).free_cnt, 4u) << "back on the free list";
    sim_printk_clear();
    // A block on the free list must be taken before it can be counted. Otherwise it would be in
    // use and still up for the next take.
    EXPECT_EQ((u32)VB(VB_USER_ADD, vb_user_add)(id, a, 4), VB_ERR_ILLEGAL_PARAM);
    EXPECT_TRUE(sim_printk_contains("try to increase counter for a free buffer!"));
    EXPECT_EQ(VB(VB_IS_BLK_VALID, vb_is_blk_valid)(id, a), 0);
    EXPECT_EQ((u32)VB(VB_USER_ADD, vb_user_add)(id, a, 23), VB_ERR_ILLEGAL_PARAM);

    // One byte past the last block.
    vb_pool_info pi = info(id);
    sim_printk_clear();
    EXPECT_EQ((u32)VB(VB_PUT_BLK, vb_put_blk)(id, pi.base + pi.pool_size), VB_ERR_ILLEGAL_PARAM);
    EXPECT_TRUE(sim_printk_contains("phy_addr error!"));
}

TEST_F(VbTest, BlockCountsAcrossPoolsAndEmptyFreeLists)
{
    u32 p1, p2;
    ASSERT_EQ(create(&p1, 1, 256), 0);
    ASSERT_EQ(create(&p2, 2, 256), 0);
    ASSERT_NE(get(p1, 2), VB_INVALID_HANDLE);
    ASSERT_NE(get(p2, 5), VB_INVALID_HANDLE);
    ASSERT_NE(get(p2, 5), VB_INVALID_HANDLE);
    EXPECT_EQ(VB(VB_INQUIRE_BLK_CNT, vb_inquire_blk_cnt)(5, 0), 2) << "blocks of the second pool count";
    EXPECT_EQ(VB(VB_INQUIRE_BLK_CNT, vb_inquire_blk_cnt)(5, 1), 0) << "no common pool";
    // Cleared so that the check for an empty log covers only the two failed takes.
    sim_printk_clear();
    EXPECT_EQ(get(p1, 2), VB_INVALID_HANDLE);
    EXPECT_EQ(get(p2, 2), VB_INVALID_HANDLE);
    EXPECT_TRUE(sim_printk_lines().empty()) << "an empty free list is silent";
    EXPECT_EQ(status(p1).free_cnt, 0u);
    // The size is checked even though p1 has nothing free: unlike an empty free list, a request
    // above the block size is logged.
    EXPECT_EQ(VB(VB_GET_BLK_BY_SIZE_AND_POOL_ID, vb_get_blk_by_size_and_pool_id)(p1, 512, 2), VB_INVALID_HANDLE);
    EXPECT_TRUE(sim_printk_contains("input blksize512 is larger than pool blk size:256 !"));
    // Common-pool searches: pools created here are owned by the module itself.
    u32 pid = 0;
    // pid starts at 0, a possible pool id, so the check below shows that a failed search
    // overwrites it with the invalid id.
    EXPECT_EQ((u32)VB(VB_GET_POOL_ID, vb_get_pool_id)(256, &pid, "zone", 2), VB_ERR_SIZE_NOT_ENOUGH);
    EXPECT_EQ(pid, 0xFFFFFFFFu);
    EXPECT_EQ(VB(VB_GET_BLK_BY_SIZE, vb_get_blk_by_size)(256, 2, "zone"), VB_INVALID_HANDLE);
}

TEST_F(VbTest, TooManyPools)
{
    // Empty pools hold no memory, so the 4096 of them stay cheap.
    std::vector<u32> ids(4096);
    for (u32 i = 0; i < 4096; i++) {
        vb_pool_request req{};
        req.blk_cnt = 1;
        req.blk_size = 256;
        ASSERT_EQ(VB(VB_CREATE_EMPTY_POOL, vb_create_empty_pool)(&req), 0) << i;
        ASSERT_EQ(req.pool_id, i);
    }
    u32 id;
    sim_printk_clear();
    // Ids 0 to 4095 are all in use now, so even the smallest empty pool is refused.
    EXPECT_EQ((u32)create_empty(&id, 1, 256), VB_ERR_NOMEM);
    EXPECT_TRUE(sim_printk_contains("too many pools!"));
    u32 five = 5;
    EXPECT_EQ(VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&five), 0);
    ASSERT_EQ(create_empty(&id, 1, 256), 0);
    // Only the id released just before is free, so the new pool must get it.
    EXPECT_EQ(id, 5u);
}

TEST_F(VbTest, TryDestroyRefusesHeldBlocksAndKernelPools)
{
    u32 kid;
    ASSERT_EQ(create(&kid, 1, 256), 0);
    // This entry is for pools made by vb_create_empty_pool. A kernel pool is refused even with no
    // block in use and has to go through vb_destroy_pool.
    EXPECT_EQ((u32)VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&kid), VB_ERR_NOT_PERM);
    EXPECT_TRUE(sim_printk_contains("try to destroy a kernel pool!"));

    u32 id;
    ASSERT_EQ(create_empty(&id, 2, 4096), 0);
    // Only one of the two blocks gets a buffer. The other stays user-held, and it does not stand
    // in the way of the destroy that succeeds below.
    vb_pool_buf buf{};
    buf.pool_id = id;
    buf.phys = 0x1000;
    buf.buf_handle = 77;
    ASSERT_EQ(VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf), 0);
    vb_blk_handle h = get(id, 3);
    ASSERT_NE(h, VB_INVALID_HANDLE);
    EXPECT_EQ(VB(VB_HANDLE_TO_BUF_HANDLE, vb_handle_to_buf_handle)(h), 77u);
    EXPECT_EQ((u32)VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&id), VB_ERR_NOT_PERM);
    EXPECT_TRUE(sim_printk_contains("someone is using vb now, please make sure to release vb block first!"));
    EXPECT_EQ(VB(VB_PUT_BLK, vb_put_blk)(id, 0x1000), 0);
    EXPECT_EQ(VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&id), 0);
    // 4096 is outside the id range and 3000 is a valid id without a pool, so the two give
    // different codes.
    u32 bad = 4096, gone = 3000;
    EXPECT_EQ((u32)VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&bad), VB_ERR_ILLEGAL_PARAM);
    EXPECT_EQ((u32)VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&gone), VB_ERR_UNEXIST);
    EXPECT_EQ((u32)VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(nullptr), VB_ERR_NULL_PTR);
}

class VbForceExitTest : public VbTest {
protected:
    // Set in the constructor, which gtest runs before SetUp.
    VbForceExitTest() { params_["tenmire"] = "vb_force_exit=1"; }
};

TEST_F(VbForceExitTest, TryDestroyTakesAPoolWithBlocksInUse)
{
    // Confirms that the parameter took effect. With it unset, the destroy below would be refused,
    // as in the test above.
    EXPECT_EQ(sim_module_param("tenmire", "vb_force_exit").substr(0, 1), "1");
    u32 id;
    ASSERT_EQ(create_empty(&id, 1, 4096), 0);
    vb_pool_buf buf{};
    buf.pool_id = id;
    buf.phys = 0x2000;
    ASSERT_EQ(VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf), 0);
    // The count is deliberately not given back: the destroy has to succeed while the block is in
    // use.
    ASSERT_NE(get(id, 3), VB_INVALID_HANDLE);
    EXPECT_EQ(VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&id), 0);
    EXPECT_EQ(VB(VB_IS_POOL_ID_VALID, vb_is_pool_id_valid)(id), 0);
}

TEST_F(VbTest, EmptyPoolsTakeAndGiveUserBuffers)
{
    u32 id;
    ASSERT_EQ(create_empty(&id, 2, 4096), 0);
    // A new empty pool has no buffers, so nothing is free and each block counts as held by the
    // user until a buffer is attached.
    vb_pool_status st = status(id);
    EXPECT_EQ(st.free_cnt, 0u);
    EXPECT_EQ(st.user_held_cnt, 2u);
    vb_pool_buf buf{};
    buf.pool_id = id;
    buf.phys = 0x10000;
    buf.kva = 0x20000;
    buf.buf_handle = 5;
    ASSERT_EQ(VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf), 0);
    buf.phys = 0x30000;
    buf.buf_handle = 6;
    ASSERT_EQ(VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf), 0);
    EXPECT_EQ((u32)VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf), VB_ERR_UNEXIST) << "no user-held block left";
    st = status(id);
    EXPECT_EQ(st.free_cnt, 2u);
    EXPECT_EQ(st.user_held_cnt, 0u);

    // The user module (12) dropping its last count keeps the block user-held.
    vb_blk_handle u = get(id, VB_UID_USER);
    ASSERT_NE(u, VB_INVALID_HANDLE);
    // Buffers come out in the order they were attached, so the first take gets 0x10000.
    EXPECT_EQ(phys(u), 0x10000u);
    // The result 1 instead of 0 tells the caller that the buffer went back to the user and not to
    // the free list.
    EXPECT_EQ(VB(VB_USER_SUB, vb_user_sub)(id, 0x10000, VB_UID_USER), 1);
    st = status(id);
    EXPECT_EQ(st.user_held_cnt, 1u);
    EXPECT_EQ(st.free_cnt, 1u);

    // A free buffer is not counted, as in other pools.
    EXPECT_EQ((u32)VB(VB_USER_ADD, vb_user_add)(id, 0x30000, 4), VB_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(status(id).free_cnt, 1u);
    // Counts on the taken buffer: two adds for uid 4, one for uid 3.
    vb_blk_handle taken = get(id, 4);
    ASSERT_EQ(phys(taken), 0x30000u);
    ASSERT_EQ(VB(VB_USER_ADD, vb_user_add)(id, 0x30000, 4), 0);
    ASSERT_EQ(VB(VB_USER_ADD, vb_user_add)(id, 0x30000, 3), 0);
    // Looking a handle up by address adds no count, so the total below is still the take plus the
    // two adds.
    vb_blk_handle h = VB(VB_PHY_TO_HANDLE_WITH_ID, vb_phy_to_handle_with_id)(id, 0x30000);
    EXPECT_EQ(VB(VB_INQUIRE_ONE_USER_CNT, vb_inquire_one_user_cnt)(h, 4), 2);
    EXPECT_EQ(VB(VB_INQUIRE_TOTAL_USER_CNT, vb_inquire_total_user_cnt)(h), 3);
    EXPECT_EQ(VB(VB_INQUIRE_USER_CNT, vb_inquire_user_cnt)(h), 2);
    u64 bh = 0;
    EXPECT_EQ(VB(VB_GET_BUF_HANDLE, vb_get_buf_handle)(id, 0x30000, &bh), 0);
    EXPECT_EQ(bh, 6u);

    // Dropping those counts leaves the block free once, not twice.
    EXPECT_EQ(VB(VB_USER_SUB, vb_user_sub)(id, 0x30000, 3), 0);
    // uid 4 still has two counts here. The put drops both at once, and free_cnt must rise by one,
    // not by two.
    EXPECT_EQ(VB(VB_PUT_BLK, vb_put_blk)(id, 0x30000), 0);
    EXPECT_EQ(status(id).free_cnt, 1u);

    vb_pool_buf out{};
    out.pool_id = id;
    // Detaching takes the buffer off the free list and returns its address and buf_handle. 0x30000
    // is the only free one, and afterwards both blocks are with the user.
    ASSERT_EQ(VB(VB_GET_POOL_BUF, vb_get_pool_buf)(&out), 0);
    EXPECT_EQ(out.phys, 0x30000u);
    EXPECT_EQ(out.buf_handle, 6u);
    EXPECT_EQ(status(id).user_held_cnt, 2u);
    EXPECT_EQ((u32)VB(VB_GET_POOL_BUF, vb_get_pool_buf)(&out), VB_ERR_ILLEGAL_PARAM) << "free_cnt is 0";

    u32 kid;
    ASSERT_EQ(create(&kid, 1, 256), 0);
    // Kernel pools own their memory, so attaching a buffer and asking for a buffer handle are both
    // refused with VB_ERR_NOT_PERM.
    buf.pool_id = kid;
    EXPECT_EQ((u32)VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf), VB_ERR_NOT_PERM);
    EXPECT_EQ((u32)VB(VB_GET_BUF_HANDLE, vb_get_buf_handle)(kid, 0, &bh), VB_ERR_NOT_PERM);
}

// A buffer the user holds and a module counts is in use: the empty pool
// is kept by both destroys, and the module letting go leaves it with the
// user, not on the free list.
TEST_F(VbTest, ModuleCountOnAUserHeldBufferKeepsTheEmptyPool)
{
    u32 id;
    ASSERT_EQ(create_empty(&id, 1, 4096), 0);
    vb_pool_buf buf{};
    buf.pool_id = id;
    buf.phys = 0x50000;
    // Attaching and then detaching leaves the block user-held with its address still known, which
    // is what lets vb_user_add find it. A block that never had a buffer has no address to count.
    ASSERT_EQ(VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf), 0);
    vb_pool_buf out{};
    out.pool_id = id;
    ASSERT_EQ(VB(VB_GET_POOL_BUF, vb_get_pool_buf)(&out), 0);
    ASSERT_EQ(VB(VB_USER_ADD, vb_user_add)(id, 0x50000, 4), 0);
    // The try-destroy takes a pointer, so it gets a copy and id stays as it is for the other
    // calls.
    u32 tid = id;
    EXPECT_EQ((u32)VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&tid), VB_ERR_NOT_PERM);
    EXPECT_EQ((u32)VB(VB_DESTROY_POOL, vb_destroy_pool)(id), VB_ERR_NOT_PERM);
    EXPECT_EQ(VB(VB_IS_POOL_ID_VALID, vb_is_pool_id_valid)(id), 1);
    // The result is 0, not 1, because uid 4 is not the user's uid. The block nevertheless stays
    // with the user, who held it before the count was added.
    EXPECT_EQ(VB(VB_USER_SUB, vb_user_sub)(id, 0x50000, 4), 0);
    vb_pool_status st = status(id);
    EXPECT_EQ(st.user_held_cnt, 1u);
    EXPECT_EQ(st.free_cnt, 0u) << "still with the user";
    EXPECT_EQ(VB(VB_GET_BLK_BY_POOL_ID, vb_get_blk_by_pool_id)(id, 4), VB_INVALID_HANDLE);
    // The same through a put.
    ASSERT_EQ(VB(VB_USER_ADD, vb_user_add)(id, 0x50000, 4), 0);
    EXPECT_EQ(VB(VB_PUT_BLK, vb_put_blk)(id, 0x50000), 0);
    EXPECT_EQ(status(id).free_cnt, 0u);
    // With the count gone, the user's hold alone does not keep the pool.
    EXPECT_EQ(VB(VB_TRY_DESTROY_POOL, vb_try_destroy_pool)(&tid), 0);
}

TEST_F(VbTest, SupplementAreasOfUserPools)
{
    u32 id;
    ASSERT_EQ(create_empty(&id, 2, 4096), 0);
    vb_pool_buf buf{};
    buf.pool_id = id;
    buf.phys = 0x40000;
    ASSERT_EQ(VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf), 0);
    vb_blk_handle h = get(id, 1);
    // kva holds one address per supplement part, and 0 means that the pool does not carry that
    // part.
    vb_supplement *s = VB(VB_HANDLE_TO_SUPPLEMENT, vb_handle_to_supplement)(h);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->kva[2], 0u) << "low-delay area";
    EXPECT_NE(s->kva[1], 0u) << "empty pools always carry part 1";
    EXPECT_EQ(s->kva[0], 0u);
    // No pool has id 4095 here, so the handle resolves to nothing.
    EXPECT_EQ(VB(VB_HANDLE_TO_SUPPLEMENT, vb_handle_to_supplement)((4095u << 16)), nullptr);

    u32 kid;
    ASSERT_EQ(create(&kid, 1, 256), 0);
    // A kernel pool's block still gives a supplement record, so callers must check the part's
    // address and not just the pointer.
    s = VB(VB_HANDLE_TO_SUPPLEMENT, vb_handle_to_supplement)(get(kid, 1));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kva[2], 0u) << "kernel pools have no supplements";
}

TEST_F(VbTest, SupplementCopyTakesTheSecondPicturesPartsIntoTheFirsts)
{
    u32 id;
    ASSERT_EQ(create_empty(&id, 2, 4096), 0);
    for (u64 phys : {0x50000ull, 0x60000ull}) {
        vb_pool_buf buf{};
        buf.pool_id = id;
        buf.phys = phys;
        ASSERT_EQ(VB(VB_SET_POOL_BUF, vb_set_pool_buf)(&buf), 0);
    }
    vb_blk_handle first = get(id, 1), second = get(id, 1);
    vb_supplement *s1 = VB(VB_HANDLE_TO_SUPPLEMENT, vb_handle_to_supplement)(first);
    vb_supplement *s2 = VB(VB_HANDLE_TO_SUPPLEMENT, vb_handle_to_supplement)(second);
    ASSERT_TRUE(s1 && s2 && s1->kva[1] && s2->kva[1]);
    // Different fill bytes show the direction of the copy: 0x11 in the first must become 0x22, and
    // the second must keep its own. The first and last bytes are both checked, so a copy that
    // stops early is noticed.
    memset((void *)s1->kva[1], 0x11, VB_SUPP_PART1_SIZE);
    memset((void *)s2->kva[1], 0x22, VB_SUPP_PART1_SIZE);
    // Picture records carry their buffer's address at byte 120.
    u8 pic1[128] = {}, pic2[128] = {};
    u64 a1 = phys(first), a2 = phys(second);
    memcpy(pic1 + 120, &a1, 8);
    memcpy(pic2 + 120, &a2, 8);
    VB(VB_COPY_SUPPLEMENT, vb_copy_supplement)(pic1, pic2);
    EXPECT_EQ(((u8 *)s1->kva[1])[0], 0x22);
    EXPECT_EQ(((u8 *)s1->kva[1])[VB_SUPP_PART1_SIZE - 1], 0x22);
    EXPECT_EQ(((u8 *)s2->kva[1])[0], 0x22);
    EXPECT_EQ(VB(VB_IS_SUPPLEMENT_SUPPORT, vb_is_supplement_support)(0), 1);
    EXPECT_EQ(VB(VB_IS_SUPPLEMENT_SUPPORT, vb_is_supplement_support)(1), 0) << "nothing configured";

    gate_all(6);
    // An address that lies in no pool's buffer. Each of the two calls below has to report the
    // picture without a block, whichever argument it is.
    u64 nowhere = 0x990000;
    memcpy(pic2 + 120, &nowhere, 8);
    VB(VB_COPY_SUPPLEMENT_WITH_ID, vb_copy_supplement_with_id)(id, pic1, 0xFFFFFFFFu, pic2);
    EXPECT_TRUE(sim_printk_contains("dst VB handle is invalid"));
    VB(VB_COPY_SUPPLEMENT, vb_copy_supplement)(pic2, pic1);
    EXPECT_TRUE(sim_printk_contains("src VB handle is invalid"));
}

TEST_F(VbTest, DestroyByZoneNameTakesTheCallersMatchingPools)
{
    u32 a, b, c;
    ASSERT_EQ(create(&a, 1, 256, "camA"), 0);
    ASSERT_EQ(create(&b, 1, 256, "camB"), 0);
    ASSERT_EQ(create(&c, 1, 256, "disp"), 0);
    EXPECT_EQ((u32)VB(VB_DESTROY_POOL_BY_MMZNAME, vb_destroy_pool_by_mmzname)(nullptr, 3), VB_ERR_ILLEGAL_PARAM);
    // The name is compared over the given length, and a name shorter than that length is refused.
    // With "cam" and 3 the pools in camA and camB match, while disp does not.
    EXPECT_EQ((u32)VB(VB_DESTROY_POOL_BY_MMZNAME, vb_destroy_pool_by_mmzname)("ca", 3), VB_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(VB(VB_DESTROY_POOL_BY_MMZNAME, vb_destroy_pool_by_mmzname)("cam", 3), 0);
    EXPECT_EQ(VB(VB_IS_POOL_ID_VALID, vb_is_pool_id_valid)(a), 0);
    EXPECT_EQ(VB(VB_IS_POOL_ID_VALID, vb_is_pool_id_valid)(b), 0);
    EXPECT_EQ(VB(VB_IS_POOL_ID_VALID, vb_is_pool_id_valid)(c), 1);
}

TEST_F(VbTest, ProcListingMatchesTheGolden)
{
    u32 a, b;
    ASSERT_EQ(create(&a, 3, 1000, "video"), 0);
    ASSERT_EQ(create(&b, 2, 256, ""), 0);
    vb_blk_handle h = get(a, 4);
    ASSERT_EQ(VB(VB_USER_ADD, vb_user_add)(a, phys(h), 22), 0);
    vb_blk_handle h2 = get(a, 0);

    // The expected listing is not written out here. The test describes the pools in a small text
    // format, a script turns that into the listing, and the result must equal the proc file byte
    // for byte.
    std::string state = "conf 0 0 5\n";
    auto pool_line = [&](u32 id, const char *name, u32 free, u32 min_free) {
        // Base and block size come from the module, because the base is not known beforehand and
        // the size is rounded: 1000 was asked for and 1024 is listed.
        vb_pool_info pi = info(id);
        char line[256];
        snprintf(line, sizeof(line), "pool %s %u %llu 0 -2 %llu %u %u %u\n", name, id, (unsigned long long)pi.base,
                 (unsigned long long)pi.blk_size, pi.blk_cnt, free, min_free);
        state += line;
    };
    // Two of the three blocks are taken, which leaves 1 free, and that is also the lowest the free
    // count has been.
    pool_line(a, "video", 1, 1);
    // This is the first pool of its id, so the low 16 bits of the handle are the block index. The
    // 23 columns are the counts of uids 0 to 22: uid 4 from the take and uid 22 from the add.
    state += "blk " + std::to_string(h & 0xFFFF);
    for (int u = 0; u < 23; u++)
        state += u == 4 || u == 22 ? " 1" : " 0";
    state += "\nblk " + std::to_string(h2 & 0xFFFF);
    for (int u = 0; u < 23; u++)
        state += u == 0 ? " 1" : " 0";
    state += "\n";
    pool_line(b, "-", 2, 2);

    // mkstemp replaces the six X characters in place, so the path must be a writable array and not
    // a string literal.
    char in_path[] = "/tmp/vb_proc_stateXXXXXX";
    int fd = mkstemp(in_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, state.data(), state.size()), (ssize_t)state.size());
    close(fd);
    // popen opens a pipe in one direction only. The script's output is read through it, so its
    // input has to come from the file.
    std::string cmd = std::string("/usr/bin/python3 ") + VB_GOLDEN_SCRIPT + " < " + in_path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string golden;
    char chunk[4096];
    size_t n;
    // fread does not terminate the chunk, so the byte count is passed to append.
    while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0)
        golden.append(chunk, n);
    // pclose waits for the script and returns its exit status, so a script that failed is reported
    // as such and not just as a mismatch. The input file can be removed only after that.
    EXPECT_EQ(pclose(p), 0);
    unlink(in_path);
    EXPECT_EQ(read_file("/proc/umap/vb"), golden);
}

}  // namespace
