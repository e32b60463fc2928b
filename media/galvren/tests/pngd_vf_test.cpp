// Channel quotas of virtual functions: VFs set up and taken down through
// the media common module's compute sharing over the virtual-device
// manager stand-in, as the host does; the quota of each VF by chip type,
// device template and core words, and creates of processes bound to a VF.
#include <sstream>

#include "kaspind_vf.h"
#include "pngd_fixture.h"
#include "ulvaris.h"
#include "vf_fixture.h"

namespace {

using pngdtest::PngdTest;

struct VfRec {
    u32 dev = 0, vf = 1, core_num = 1, total = 4, dtype = 0;
    u32 cores[ESKARN_ENGINES] = {1, 0, 0, 1, 0};  // JPEG decoder, JPEG encoder, VPC, video decoder, ...
};

class PngdVfTest : public PngdTest {
protected:
    PngdVfTest() { log_level_ = 7; }
    void SetUp() override
    {
        PngdTest::SetUp();
        if (HasFatalFailure())
            return;
        load("kaspind_vf_engines_tmod");
        SIM_EXPORT(vfe_reset)();
        // Video decoder, VPC and video encoder.
        SIM_EXPORT(vfe_register)((1u << DVPP_CALC_VPC) | (1u << DVPP_CALC_VDEC) | (1u << DVPP_CALC_VENC));
    }
    static int send(int which, const VfRec &r)
    {
        struct eskarn_instance rec = mediatest::vf_instance(r.dev, r.vf, r.core_num, r.total, r.dtype);
        for (u32 e = 0; e < ESKARN_ENGINES; e++)
            rec.engine_cores[e] = r.cores[e];
        return mediatest::vf_send(which, rec);
    }
    static int setup(const VfRec &r) { return send(VDEVMGR_INSTANCE_INIT, r); }
    static int takedown(const VfRec &r) { return send(VDEVMGR_INSTANCE_UNINIT, r); }
    static std::string granted_line(u32 dev, u32 vf, u32 n)
    {
        std::ostringstream s;
        s << "pngd_chn_calc_init success, dev_id = " << dev << ", vfid = " << vf << ", max_chn_num = 128"
          << ", calculated_chn_num = " << n;
        return s.str();
    }
    // A user whose process the device manager binds to VF `vf`.
    struct VfUser : User {
        explicit VfUser(u32 vf) { mediatest::bind_to_vf((int)pid(), vf); }
        long create_vf(u32 chn) { return create(chn, 1, 1); }
    };
};

// The quota of a VF by chip type and record: (c × 128) / T, 128 when the
// VF has all video decoder cores of the device; on chip type 5 the device
// template gives c and T; bits count on chip types 4 and 5.
TEST_F(PngdVfTest, QuotaFormula)
{
    u32 per_dev = SIM_EXPORT(vdec_get_ip_num_per_device)();
    ASSERT_GT(per_dev, 1u);
    struct Case {
        const char *what;
        u32 chip;
        VfRec rec;
        u32 quota;
    } cases[] = {
        {"1 of 4", 0, {0, 1, 1, 4, 0, {1, 0, 0, 1, 0}}, 32},
        {"2 of 4", 0, {0, 2, 2, 4, 0, {1, 0, 0, 1, 0}}, 64},
        {"3 of 8", 0, {0, 3, 3, 8, 0, {0, 0, 0, 1, 0}}, 48},
        {"all video cores", 0, {0, 4, 1, 8, 0, {0, 0, 0, per_dev, 0}}, 128},
        {"chip 4 bits", 4, {0, 5, 1, 2, 0, {0, 0, 0, 0x3, 0}}, per_dev == 2 ? 128u : 64u},
        {"chip 5 dtype 10", 5, {0, 6, 3, 4, 10, {0, 0, 0, 0x1, 0}}, 32},
        {"chip 5 dtype 11", 5, {0, 7, 1, 4, 11, {0, 0, 0, 0x1, 0}}, 64},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        SIM_EXPORT(ulvaris_test_set_chip_type)(k.chip);
        sim_printk_clear();
        ASSERT_EQ(setup(k.rec), 0);
        EXPECT_TRUE(sim_printk_contains(granted_line(k.rec.dev, k.rec.vf, k.quota).c_str()));
        ASSERT_EQ(takedown(k.rec), 0);
    }
}

// Refusals: a device template chip type 5 does not know, more channels
// than the device has left; a VF without media cores takes no quota and no
// reference, so its take-down leaves the module's references alone.
TEST_F(PngdVfTest, QuotaRefusals)
{
    SIM_EXPORT(ulvaris_test_set_chip_type)(5);
    VfRec bad{0, 1, 1, 4, 12, {0, 0, 0, 1, 0}};
    EXPECT_NE(setup(bad), 0);
    EXPECT_TRUE(sim_printk_contains("dtype = 12 is not supported"));
    SIM_EXPORT(ulvaris_test_set_chip_type)(0);
    VfRec a{0, 1, 3, 4, 0, {0, 0, 0, 1, 0}};  // 96
    VfRec b{0, 2, 2, 4, 0, {0, 0, 0, 1, 0}};  // 64: more than the 32 left
    VfRec c{0, 3, 1, 4, 0, {0, 0, 0, 1, 0}};  // 32: fits
    ASSERT_EQ(setup(a), 0);
    EXPECT_NE(setup(b), 0);
    EXPECT_TRUE(sim_printk_contains(
        "chn resource is not enough, dev_id = 0, vfid = 2, need chn_num = 64, left chn_num = 32"));
    ASSERT_EQ(setup(c), 0);
    ASSERT_EQ(takedown(c), 0);
    ASSERT_EQ(takedown(a), 0);
    EXPECT_EQ(setup(b), 0) << "taken-down quotas are given back";
    ASSERT_EQ(takedown(b), 0);

    int refs = sim_module_refcount("galvren");
    VfRec none{0, 4, 1, 4, 0, {0, 0, 0, 0, 0}};
    ASSERT_EQ(setup(none), 0);
    EXPECT_EQ(sim_module_refcount("galvren"), refs);
    ASSERT_EQ(takedown(none), 0);
    EXPECT_EQ(sim_module_refcount("galvren"), refs) << "no reference dropped that was not taken";
    ASSERT_EQ(setup(a), 0);
    EXPECT_EQ(sim_module_refcount("galvren"), refs + 1) << "a VF with a quota holds the module";
    ASSERT_EQ(takedown(a), 0);
    EXPECT_EQ(sim_module_refcount("galvren"), refs);
}

// Processes of a VF create channels up to its quota; a VF without quota
// and a VF id of 9 are refused.
TEST_F(PngdVfTest, CreatesOfAVf)
{
    VfRec r{0, 1, 1, 4, 0, {0, 0, 0, 1, 0}};  // 32 channels
    ASSERT_EQ(setup(r), 0);
    std::vector<std::unique_ptr<VfUser>> users;
    for (u32 i = 0; i < 32; i++) {
        users.push_back(std::make_unique<VfUser>(1));
        ASSERT_EQ(users.back()->create_vf(i), 0) << i;
    }
    VfUser extra(1);
    EXPECT_EQ(extra.create_vf(32), (long)(s32)PNGD_ERR_NOT_PERM) << "the 33rd";
    EXPECT_EQ(extra.create(32), 0) << "the same process as VF 0 (interface mode 0)";
    EXPECT_EQ(extra.destroy(), 0);
    VfUser other(2);
    EXPECT_EQ(other.create_vf(40), (long)(s32)PNGD_ERR_NOT_PERM) << "VF 2 has no quota";
    VfUser nine(9);
    EXPECT_EQ(nine.create_vf(41), (long)(s32)PNGD_ERR_SYS);
    EXPECT_NE(proc().find("   0              1              1"), std::string::npos) << "VFID column";
    EXPECT_EQ(users[0]->destroy(), 0);
    EXPECT_EQ(extra.create_vf(32), 0) << "a destroy gives the slot back";
    EXPECT_EQ(extra.destroy(), 0);
    users.clear();
    ASSERT_EQ(takedown(r), 0);
}

// VF 0 of a device admits 128 channels and refuses the 129th with its
// line until one goes. A device has only 128 channel indices, so the
// admissions are made without channels behind them.
TEST_F(PngdVfTest, VfZeroFullAt128)
{
    auto admit = SIM_EXPORT(galvren_test_admit);
    auto give_back = SIM_EXPORT(pngd_vf_give_back);
    ASSERT_NE(admit, nullptr);
    mediatest::HeldAdmissions held(admit, give_back, 0);
    User u;
    u.p.enter();
    ASSERT_TRUE(held.admit_all(128, 0));
    sim_printk_clear();
    EXPECT_EQ(held.admit(), (int)PNGD_ERR_NOT_PERM) << "the 129th";
    EXPECT_TRUE(sim_printk_contains("vf_id 0 has created chn num(128) is full"));
    EXPECT_EQ(u.create(5), (long)(s32)PNGD_ERR_NOT_PERM) << "a create meets the same limit";
    held.give_back();
    EXPECT_EQ(u.create(5), 0) << "one gone, the next admitted";
    EXPECT_EQ(u.destroy(), 0);
}

}  // namespace
