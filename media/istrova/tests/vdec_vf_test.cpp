// The decoder's VF resources driven as the host drives them: VFs set up,
// changed and taken down through the virtual-device manager stand-in and
// the media common module's compute sharing; quotas by chip type and core
// words, refusals and what a refused set-up gives back, admission of the
// channels of processes bound to a VF, the VF's threads.
#include <memory>
#include <vector>

#include "vdec_vf_fixture.h"

namespace {

using vdecvf::E;
using vdecvf::VdecVfTest;
using vdecvf::VfRec;

// Quota (c × 256) / T: on chip type 0 c is the video and JPEG core counts
// and T the device's 12 + 16 cores; on chip types 4 to 6 c is the set bits
// of the video-core word and T the device's 12 video cores.
TEST_F(VdecVfTest, QuotaTable)
{
    struct Case {
        const char *what;
        u32 chip;
        VfRec rec;
        u32 quota, video, jpeg;
    } cases[] = {
        {"3 video and 2 JPEG cores", 0, {0, 1, 2, 3}, 45, 3, 2},
        {"one video core", 0, {0, 2, 0, 1}, 9, 1, 0},
        {"all video and JPEG cores", 0, {0, 3, 2, 12}, 128, 12, 2},
        {"chip 5, 2 bits", 5, {0, 4, 0, 0x3}, 42, 2, 0},
        {"chip 5, 6 bits, JPEG word ignored", 5, {0, 5, 7, 0x3F0}, 128, 6, 0},
        {"chip 4, 1 bit", 4, {0, 6, 0, 0x800}, 21, 1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SIM_EXPORT(ulvaris_test_set_chip_type)(k.chip);
        sim_printk_clear();
        ASSERT_EQ(setup(k.rec), 0);
        EXPECT_TRUE(sim_printk_contains(granted(k.rec.dev, k.rec.vf, k.quota, k.quota).c_str()));
        EXPECT_EQ(quota(k.rec.dev, k.rec.vf), k.quota);
        EXPECT_EQ(video_cores_of(k.rec.dev, k.rec.vf), k.video);
        EXPECT_EQ(jpeg_cores_of(k.rec.dev, k.rec.vf), k.jpeg);
        EXPECT_TRUE(threads(k.rec.dev, k.rec.vf));
        ASSERT_EQ(takedown(k.rec), 0);
        EXPECT_EQ(quota(k.rec.dev, k.rec.vf), 0u);
        EXPECT_EQ(video_cores_of(k.rec.dev, k.rec.vf), 0u);
        EXPECT_EQ(jpeg_cores_of(k.rec.dev, k.rec.vf), 0u);
        EXPECT_FALSE(threads(k.rec.dev, k.rec.vf));
    }
    EXPECT_EQ(quota(0, 0), 256u) << "VF 0 keeps its fixed quota";
}

// The quota formula itself, for core counts no modelled device offers: 12
// video and 56 JPEG cores per device (3 + 14 of them give 17 × 256 / 68 =
// 64, one video core 256 / 68 = 3), and chip type 5 with 4 video cores
// (2 bits give 128); the JPEG word counts only outside chip types 4 to 6,
// where only set bits of the video word count.
TEST_F(VdecVfTest, QuotaFormula)
{
    auto quota_of = SIM_EXPORT(vdec_vf_chn_quota);
    ASSERT_NE(quota_of, nullptr);
    struct Case {
        const char *what;
        u32 chip, video, jpeg, tv, tj;
        u64 quota;
    } cases[] = {
        {"3 video and 14 JPEG of 12 and 56", 0, 3, 14, 12, 56, 64},
        {"one video core of 12 and 56", 0, 1, 0, 12, 56, 3},
        {"one JPEG core of 12 and 56", 2, 0, 1, 12, 56, 3},
        {"every core of 12 and 56", 3, 12, 56, 12, 56, 256},
        {"chip 5, 2 bits of 4", 5, 0x5, 0, 4, 16, 128},
        {"chip 5, 2 bits of 4, JPEG cores not counted", 5, 0x3, 9, 4, 16, 128},
        {"chip 4, 1 bit of 4", 4, 0x8, 0, 4, 0, 64},
        {"chip 6, all 4 bits", 6, 0xF, 3, 4, 16, 256},
        {"chip 0, the video word is a count", 0, 0x5, 0, 12, 56, 18},
        {"no cores", 0, 0, 0, 12, 56, 0},
        {"no cores on the device", 0, 1, 1, 0, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(quota_of(k.chip, k.video, k.jpeg, k.tv, k.tj), k.quota);
    }
}

// Refusals and what they give back: a quota above what the device has
// left, a video reservation the firmware cannot grant, a JPEG reservation
// the scheduler refuses (the video cores go back, then the quota), a
// second set-up of a VF; a VF without cores takes nothing.
TEST_F(VdecVfTest, SetUpRefusals)
{
    SIM_EXPORT(ulvaris_test_set_chip_type)(5);
    VfRec a{0, 1, 0, 0x03F}, b{0, 2, 0, 0xFC0}, c{0, 3, 0, 0x1};  // 128, 128, 21
    ASSERT_EQ(setup(a), 0);
    ASSERT_EQ(setup(b), 0);
    sim_printk_clear();
    EXPECT_NE(setup(c), 0);
    EXPECT_TRUE(sim_printk_contains(
        "chn resource is not enough, dev_id = 0, vfid = 3, need chn_num = 21, left chn_num = 0"));
    EXPECT_EQ(quota(0, 3), 0u);
    EXPECT_FALSE(threads(0, 3));
    ASSERT_EQ(takedown(b), 0);
    ASSERT_EQ(setup(c), 0) << "a taken-down quota is given back";
    ASSERT_EQ(takedown(c), 0);

    // Six video cores are left; seven asked of the firmware (a quota of
    // 64 on chip type 0).
    SIM_EXPORT(ulvaris_test_set_chip_type)(0);
    VfRec big{0, 4, 0, 7};
    sim_printk_clear();
    EXPECT_NE(setup(big), 0);
    EXPECT_TRUE(sim_printk_contains("vfmw_hardware_calc_init failed"));
    EXPECT_EQ(quota(0, 4), 0u);
    EXPECT_EQ(video_cores_of(0, 4), 0u);
    ASSERT_EQ(takedown(a), 0);

    // Three JPEG cores of the scheduler's two.
    VfRec jpeg{0, 5, 3, 2};
    sim_printk_clear();
    EXPECT_NE(setup(jpeg), 0);
    EXPECT_TRUE(sim_printk_contains(granted(0, 5, 45, 45).c_str()));
    EXPECT_TRUE(sim_printk_contains("jpegd_hardware_calc_init failed"));
    EXPECT_TRUE(sim_printk_contains("dev_id = 0, vfid = 5, max_chn_num = 0, calculated_chn_num = 0"));
    EXPECT_EQ(video_cores_of(0, 5), 0u) << "the video cores went back";
    EXPECT_EQ(quota(0, 5), 0u);
    EXPECT_FALSE(threads(0, 5));
    VfRec all{0, 6, 2, 12};
    EXPECT_EQ(setup(all), 0) << "every core and the whole quota are free again";

    int refs = sim_module_refcount("istrova");
    sim_printk_clear();
    EXPECT_NE(setup(all), 0) << "a VF set up twice";
    EXPECT_TRUE(sim_printk_contains("dev_id = 0, vfid = 6 is already set up"));
    EXPECT_EQ(quota(0, 6), 128u);
    EXPECT_EQ(sim_module_refcount("istrova"), refs) << "the refused set-up kept no reference";
    ASSERT_EQ(takedown(all), 0);
    EXPECT_EQ(sim_module_refcount("istrova"), refs - 1);

    refs = sim_module_refcount("istrova");
    VfRec none{0, 7, 0, 0};
    sim_printk_clear();
    ASSERT_EQ(setup(none), 0);
    EXPECT_TRUE(sim_printk_contains("vdec_calc_init success, dev_id = 0, vfid = 7 has no dvpp"));
    EXPECT_FALSE(threads(0, 7));
    EXPECT_EQ(quota(0, 7), 0u);
    EXPECT_EQ(sim_module_refcount("istrova"), refs);
    ASSERT_EQ(takedown(none), 0);
    EXPECT_EQ(sim_module_refcount("istrova"), refs) << "no reference dropped that was not taken";
}

// Creates of processes bound to a VF: up to its quota, the next refused
// until one is destroyed; a VF without quota and a VF id of 9 refused;
// a destroy gives the slot back. Each video channel of a VF has its
// post-processing channel in the picture processor's share of that VF.
TEST_F(VdecVfTest, AdmissionByVf)
{
    VfRec r{0, 1, 0, 1};  // quota 9
    ASSERT_EQ(setup(r), 0);
    EXPECT_EQ(vpc_quota(0, 1).max_vdec_chn, 9u) << "the picture processor's share follows the decoder cores";
    std::vector<std::unique_ptr<VfUser>> users;
    for (u32 i = 0; i < 9; i++) {
        users.push_back(std::make_unique<VfUser>(1));
        ASSERT_EQ(users.back()->create_vf(i), 0) << i;
    }
    EXPECT_EQ(created(0, 1), 9u);
    EXPECT_EQ(vpc_quota(0, 1).used_vdec_chn, 9u);
    EXPECT_EQ(vpc_quota(0, 0).used_vdec_chn, 0u);
    VfUser extra(1);
    sim_printk_clear();
    EXPECT_EQ(extra.create_vf(9), E(VDEC_ERR_NOT_PERM)) << "the 10th";
    EXPECT_TRUE(sim_printk_contains("vf_id 1 has created chn num(9) is full, max chn num = 9"));
    EXPECT_EQ(extra.create(9, vdectest::h264_attr(128, 128)), 0) << "interface mode 0: VF 0";
    EXPECT_EQ(created(0, 0), 1u);
    EXPECT_EQ(extra.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(created(0, 0), 0u);
    EXPECT_EQ(vpc_quota(0, 0).used_vdec_chn, 0u) << "and its post-processing channel with it";
    EXPECT_EQ(users[0]->cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(created(0, 1), 8u);
    EXPECT_EQ(vpc_quota(0, 1).used_vdec_chn, 8u);
    EXPECT_EQ(extra.create_vf(9), 0) << "a destroy gives the slot back";
    EXPECT_EQ(extra.cmd(VDEC_IOC_DESTROY_CHN), 0);

    VfUser two(2);
    EXPECT_EQ(two.create_vf(20), E(VDEC_ERR_NOT_PERM)) << "VF 2 has no quota";
    VfUser nine(9);
    sim_printk_clear();
    EXPECT_EQ(nine.create_vf(21), E(VDEC_ERR_VF_LOOKUP));
    EXPECT_TRUE(sim_printk_contains("vf_id 9 >= 9 is error"));
    for (size_t i = 1; i < users.size(); i++)
        EXPECT_EQ(users[i]->cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(created(0, 1), 0u);
    EXPECT_EQ(vpc_quota(0, 1).used_vdec_chn, 0u);
    users.clear();
    ASSERT_EQ(takedown(r), 0);
}

// A VF with video cores but no picture-processor core has no room for the
// post-processing channel of a video channel: the create is refused with
// the picture processor's answer and leaves nothing behind in either
// share; JPEG channels need none and are admitted.
TEST_F(VdecVfTest, AVfWithoutPictureProcessorCoresGetsNoVideoChannel)
{
    VfRec r{0, 3, 1, 1, 0};  // decoder quota 18, no picture-processor core
    sim_printk_clear();
    ASSERT_EQ(setup(r), 0);
    EXPECT_TRUE(sim_printk_contains("vpc_calc_init success, dev_id = 0, vfid = 3 has no dvpp"));
    EXPECT_EQ(quota(0, 3), 18u);
    EXPECT_EQ(vpc_quota(0, 3).max_vdec_chn, 0u);
    VfUser u(3);
    sim_printk_clear();
    EXPECT_EQ(u.create_vf(0), E(VPC_ERR_VF_FULL));
    EXPECT_TRUE(sim_printk_contains("vf_id 3 has reached max vdec_vpc chn num 0!"));
    EXPECT_EQ(created(0, 3), 0u) << "the refused create gave its admission back";
    EXPECT_EQ(vpc_quota(0, 3).used_vdec_chn, 0u);
    vdec_chn_attr ja = vdectest::h264_attr(64, 64);
    ja.type = PT_JPEG;
    vdec_create_rec j = vdectest::create_rec(0, ja);
    j.interface_mode = 1;
    EXPECT_EQ(u.ioctl(VDEC_IOC_CREATE_CHN, &j), 0) << "a JPEG channel";
    EXPECT_EQ(created(0, 3), 1u);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(created(0, 3), 0u);
    ASSERT_EQ(takedown(r), 0);
}

// VF 0 of a device admits 256 channels and refuses the 257th with its
// line until one goes. A device has only 256 channel numbers, so the
// admissions are made without channels behind them.
TEST_F(VdecVfTest, VfZeroAdmitsItsWholeQuota)
{
    auto admit = SIM_EXPORT(istrova_test_admit);
    auto give_back = SIM_EXPORT(vdec_vf_reset);
    ASSERT_NE(admit, nullptr);
    mediatest::HeldAdmissions held(admit, give_back, 0);
    mediatest::UserProcess p("vf0_admit");
    p.enter();
    ASSERT_TRUE(held.admit_all(256, 0));
    EXPECT_EQ(created(0, 0), 256u);
    sim_printk_clear();
    EXPECT_EQ(held.admit(), (int)VDEC_ERR_NOT_PERM) << "the 257th";
    EXPECT_TRUE(sim_printk_contains("vf_id 0 has created chn num(256) is full, max chn num = 256"));
    EXPECT_EQ(created(0, 0), 256u);
    EXPECT_EQ(created(1, 0), 0u) << "the other device's VF 0 has its own";
    held.give_back();
    EXPECT_EQ(held.admit(), 0) << "one gone, the next admitted";
    EXPECT_EQ(created(0, 0), 256u);
}

// The VF's three threads exist exactly between set-up and take-down, run
// a pass when woken, move to the VF's CPUs on a VF change and at the VF's
// first channel on chip types 4 to 6.
TEST_F(VdecVfTest, ThreadsFollowTheVf)
{
    // On chip type 5 a process's VF is the manager's answer for the
    // physical device its container names.
    SIM_EXPORT(ulvaris_test_set_chip_type)(5);
    ASSERT_EQ(SIM_EXPORT(yorbane_dev_add)(0), 0);
    SIM_EXPORT(vdevmgr_set_pfvf)(0, 0, 2);
    VfRec r{0, 2, 0, 0x3};
    EXPECT_FALSE(threads(0, 2));
    ASSERT_EQ(setup(r), 0);
    EXPECT_TRUE(threads(0, 2));
    for (u32 k = 0; k < VDEC_VF_THREAD_KINDS; k++) {
        u32 before = SIM_EXPORT(vdec_vf_thread_passes)(0, 2, k);
        SIM_EXPORT(vdec_vf_thread_wake)(0, 2, k);
        EXPECT_TRUE(simtest::wait_until([&] { return SIM_EXPORT(vdec_vf_thread_passes)(0, 2, k) > before; },
                                        "the woken thread runs a pass"));
    }

    sim_printk_clear();
    ASSERT_EQ(change(0, 2, 0xC), 0);
    EXPECT_TRUE(sim_printk_contains("device 0, vf 2, vdec bind thread success"));
    EXPECT_EQ(sim_printk_count("vdec_thread_bind!"), 3);

    sim_printk_clear();
    VfUser u(2);
    ASSERT_EQ(u.create_vf(0), 0);
    EXPECT_EQ(sim_printk_count("vdec_thread_bind!"), 3) << "the VF's first channel binds its threads";
    VfUser u2(2);
    ASSERT_EQ(u2.create_vf(1), 0);
    EXPECT_EQ(sim_printk_count("vdec_thread_bind!"), 3) << "the second does not";
    EXPECT_EQ(u2.cmd(VDEC_IOC_DESTROY_CHN), 0);

    // A take-down leaves admitted channels alone: they count until destroyed.
    ASSERT_EQ(takedown(r), 0);
    EXPECT_FALSE(threads(0, 2));
    EXPECT_EQ(created(0, 2), 1u);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(created(0, 2), 0u);
    SIM_EXPORT(vdevmgr_set_pfvf)(0, 0, 0);
}

}  // namespace
