// Loading the media base module with an allocation failing at each step of
// its bring-up, and loading and unloading it with pools and contexts left.
#include <gtest/gtest.h>

#include "media_fixture.h"
#include "vb.h"

namespace {

class TenmireLoadTest : public mediatest::MediaTest {
protected:
    TenmireLoadTest() { load_on_setup_ = false; }
    void load_below_tenmire()
    {
        for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick"}) {
            ASSERT_EQ(sim_module_load(m), 0) << m;
            loaded_.push_back(m);
        }
        // One load and unload first: the abstraction sets up its device
        // class and the like at the first use and keeps them.
        ASSERT_EQ(sim_module_load("tenmire"), 0);
        ASSERT_EQ(sim_module_unload("tenmire"), 0);
    }
};

TEST_F(TenmireLoadTest, AFailedAllocationAtAnyStepLeavesNothingBehind)
{
    load_below_tenmire();
    long base = sim_live_allocations();
    int failures = 0;
    for (unsigned long n = 1; n < 200; n++) {
        sim_fail_alloc_after(n);
        int ret = sim_module_load("tenmire");
        sim_fail_alloc_clear();
        if (ret == 0) {
            EXPECT_GT(failures, 3) << "every bring-up step allocates";
            EXPECT_EQ(sim_module_unload("tenmire"), 0);
            EXPECT_EQ(sim_live_allocations(), base);
            return;
        }
        failures++;
        EXPECT_EQ(sim_live_allocations(), base) << "allocation " << n;
        EXPECT_FALSE(sim_path_exists("/dev/vb")) << n;
        EXPECT_FALSE(sim_path_exists("/proc/umap/logmpp")) << n;
    }
    FAIL() << "the load never succeeded";
}

TEST_F(TenmireLoadTest, UnloadFreesWhatIsLeft)
{
    load_below_tenmire();
    long base = sim_live_allocations();
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(sim_module_load("tenmire"), 0);
        void **tbl = media_table(QM_ID_VB);
        ASSERT_NE(tbl, nullptr);
        auto create = reinterpret_cast<decltype(&vb_create_pool)>(tbl[VB_CREATE_POOL]);
        auto get = reinterpret_cast<decltype(&vb_get_blk_by_pool_id)>(tbl[VB_GET_BLK_BY_POOL_ID]);
        u32 id;
        ASSERT_EQ(create(&id, 4, 4096, "z", "b", 1, nullptr, 0), 0);
        ASSERT_NE(get(id, 3), VB_INVALID_HANDLE);
        vb_pool_request req{};
        req.blk_cnt = 2;
        req.blk_size = 1024;
        auto create_empty = reinterpret_cast<decltype(&vb_create_empty_pool)>(tbl[VB_CREATE_EMPTY_POOL]);
        ASSERT_EQ(create_empty(&req), 0);
        ASSERT_EQ(sim_module_unload("tenmire"), 0);
        EXPECT_EQ(sim_live_allocations(), base) << round;
    }
}

}  // namespace
