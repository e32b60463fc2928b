// The virtual-device manager: client registration, VF records handed to
// the callbacks at their offsets, PF/VF ids, injected failures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_fixture.h"
#include <linux/errno.h>

#include "vdevmgr.h"

namespace {

#define VM(fn) SIM_EXPORT(fn)

u32 at(const void *rec, unsigned off)
{
    u32 v;
    memcpy(&v, (const u8 *)rec + off, 4);
    return v;
}
u32 g_seen[4];
int on_init(void *inst)
{
    g_seen[0] = at(inst, ESKARN_INST_DEVID);
    g_seen[1] = at(inst, ESKARN_INST_VFID);
    g_seen[2] = at(inst, ESKARN_INST_AICPU_BITMAP);
    g_seen[3] = at(inst, ESKARN_INST_CORE_BITMAP + 8);
    return g_seen[1] == 9 ? -1 : 0;
}
int on_uninit(void *inst) { return (int)at(inst, ESKARN_INST_VFID) - 1; }
int on_update(void *info) { return at(info, ESKARN_VFI_VFG_BITMAP) == 0xF0 ? 0 : -1; }

using VdevmgrTest = simtest::KernelTest;

TEST_F(VdevmgrTest, ClientsGetVfRecordsAndIdsTranslate)
{
    ASSERT_EQ(sim_module_load("vdevmgr"), 0);
    struct eskarn_client c = {4, on_init, on_uninit, on_update}, dup = c, bad = {4, nullptr, on_uninit, nullptr};
    EXPECT_EQ(VM(eskarn_register_client)(&bad), -EINVAL);
    VM(vdevmgr_fail_next)(-EAGAIN, 1);
    EXPECT_EQ(VM(eskarn_register_client)(&c), -EAGAIN);
    ASSERT_EQ(VM(eskarn_register_client)(&c), 0);
    EXPECT_EQ(VM(eskarn_register_client)(&dup), -EEXIST);
    const u32 bitmaps[3] = {1, 2, 0xC};
    EXPECT_EQ(VM(vdevmgr_create_vf)(4, 33, 2, 1, 4, 0x30, bitmaps), 0);
    EXPECT_EQ(g_seen[0], 33u);
    EXPECT_EQ(g_seen[1], 2u);
    EXPECT_EQ(g_seen[2], 0x30u);
    EXPECT_EQ(g_seen[3], 0xCu);
    EXPECT_EQ(VM(vdevmgr_create_vf)(4, 33, 9, 1, 4, 0x30, bitmaps), -1) << "the client's refusal";
    EXPECT_EQ(VM(vdevmgr_destroy_vf)(4, 33, 1), 0);
    EXPECT_EQ(VM(vdevmgr_update_vf)(4, 33, 1, 0x30, 0xF0), 0);
    EXPECT_EQ(VM(vdevmgr_create_vf)(5, 33, 1, 1, 4, 0, nullptr), -ENOENT) << "no client of type 5";

    u32 pf = 99, vf = 99;
    EXPECT_EQ(VM(eskarn_get_pfvf_id_by_devid)(3, &pf, &vf), 0);
    EXPECT_EQ(pf, 3u);
    EXPECT_EQ(vf, 0u);
    EXPECT_EQ(VM(eskarn_get_pfvf_id_by_devid)(40, &pf, &vf), -ENODEV);
    VM(vdevmgr_set_pfvf)(40, 0, 9);
    EXPECT_EQ(VM(eskarn_get_pfvf_id_by_devid)(40, &pf, &vf), 0);
    EXPECT_EQ(vf, 9u);
    EXPECT_EQ(VM(eskarn_unregister_client)(&dup), -ENOENT);
    EXPECT_EQ(VM(eskarn_unregister_client)(&c), 0);
}

// Records a test lays out itself: short ones padded with zeros, long ones
// cut to the manager's size, the manager's record copied back.
u32 g_last_len_word;
int on_init_rewrites(void *inst)
{
    g_last_len_word = at(inst, ESKARN_INSTANCE_SIZE - 4);
    u32 v = 77;
    memcpy((u8 *)inst + ESKARN_INST_DEVID, &v, 4);
    return (int)at(inst, ESKARN_INST_VFID);
}
int on_update_reads(void *info) { return (int)at(info, ESKARN_VFI_VFG_BITMAP); }

TEST_F(VdevmgrTest, RawRecordsReachTheClient)
{
    ASSERT_EQ(sim_module_load("vdevmgr"), 0);
    struct eskarn_client c = {4, on_init_rewrites, on_uninit, on_update_reads};
    ASSERT_EQ(VM(eskarn_register_client)(&c), 0);

    u8 small[ESKARN_INST_VFID + 4] = {};
    small[ESKARN_INST_VFID] = 5;
    EXPECT_EQ(VM(vdevmgr_send_record)(4, VDEVMGR_INSTANCE_INIT, small, sizeof(small)), 5);
    EXPECT_EQ(at(small, ESKARN_INST_DEVID), 77u) << "the client's change is copied back";

    std::vector<u8> big(ESKARN_INSTANCE_SIZE + 16, 0xFF);
    EXPECT_EQ(VM(vdevmgr_send_record)(4, VDEVMGR_INSTANCE_INIT, big.data(), big.size()), -1);
    EXPECT_EQ(g_last_len_word, 0xFFFFFFFFu);
    EXPECT_EQ(big[ESKARN_INSTANCE_SIZE], 0xFF) << "nothing past the manager's record is written";

    u8 info[ESKARN_VFI_VFG_BITMAP + 4] = {};
    info[ESKARN_VFI_VFG_BITMAP] = 3;
    EXPECT_EQ(VM(vdevmgr_send_record)(4, VDEVMGR_VF_UPDATE, info, sizeof(info)), 3);
    EXPECT_EQ(VM(vdevmgr_send_record)(4, VDEVMGR_VF_UPDATE, info, 0), 0) << "an empty record is all zeros";

    EXPECT_EQ(VM(vdevmgr_send_record)(4, 3, info, sizeof(info)), -EINVAL);
    EXPECT_EQ(VM(vdevmgr_send_record)(4, VDEVMGR_VF_UPDATE, nullptr, 4), -EINVAL);
    EXPECT_EQ(VM(vdevmgr_send_record)(5, VDEVMGR_VF_UPDATE, info, sizeof(info)), -ENOENT);
    EXPECT_EQ(VM(eskarn_unregister_client)(&c), 0);
}

}  // namespace
