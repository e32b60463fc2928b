// Tests of the engine status and utilisation registries and of the two
// device-management commands that answer from them, called through the
// device manager stand-in as the host tool reaches them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "cadwenor_ctl.h"
#include "kaspind_dms.h"
#include "kaspind_perf.h"
#include "media_fixture.h"
#include "ulvaris.h"

void kaspind_dms_tmod_translate(u32 reject_vf, u32 dev_add, u32 vf_add);
int kaspind_dms_tmod_start(void);
void kaspind_dms_tmod_stop(void);

namespace {

#define K(sym) SIM_EXPORT(sym)

constexpr u32 kParamErr = 0xA0028003u;

// Engine callbacks: each answer names the engine, device and VF or core it
// was asked for, so a misplaced or misrouted answer shows.
template <u32 E> void status_of(u8 *s)
{
    for (u32 k = 0; k < 3; k++)
        s[k] = (u8)(E * 10 + k + 1);
}
template <u32 E> u32 rate_of(u32 dev, u32 vf) { return E * 100 + dev * 10 + vf; }
u32 zero_of(u32, u32) { return 0; }

class DmsTest : public mediatest::MediaTest {
protected:
    DmsTest() { pre_modules_ = {"cadwenor"}; }
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        gate_all(7);
        ASSERT_EQ(sim_module_load("kaspind_dms_tmod"), 0);
        loaded_.push_back("kaspind_dms_tmod");
        set_devices(1);
        K(kaspind_dms_tmod_translate)(0xFFFFFFFFu, 0, 0);
    }
    void TearDown() override
    {
        if (started_)
            K(kaspind_dms_tmod_stop)();
        mediatest::MediaTest::TearDown();
        EXPECT_EQ(simtest::g_bugs, 0);
    }
    void set_devices(u32 n)
    {
        auto *set = media_slot(QM_ID_SYS, SYS_SET_DEVICE_NUM, (int (*)(u32)) nullptr);
        ASSERT_NE(set, nullptr);
        set(n);
    }
    void start()
    {
        ASSERT_EQ(K(kaspind_dms_tmod_start)(), 0);
        started_ = true;
    }
    void stop()
    {
        K(kaspind_dms_tmod_stop)();
        started_ = false;
    }
    void register_engines()
    {
        K(dvpp_comm_regist_get_status_func)(DVPP_ENGINE_VDEC, status_of<DVPP_ENGINE_VDEC>);
        K(dvpp_comm_regist_get_status_func)(DVPP_ENGINE_VPC, status_of<DVPP_ENGINE_VPC>);
        K(dvpp_comm_regist_get_status_func)(DVPP_ENGINE_VENC, status_of<DVPP_ENGINE_VENC>);
        K(dvpp_comm_regist_get_status_func)(DVPP_ENGINE_JPEGD, status_of<DVPP_ENGINE_JPEGD>);
        static const dvpp_performance_ops ops[DVPP_ENGINE_NUM] = {
            {rate_of<0>, nullptr, nullptr}, {rate_of<1>, nullptr, nullptr}, {rate_of<2>, nullptr, nullptr},
            {rate_of<3>, nullptr, nullptr}, {rate_of<4>, nullptr, nullptr}};
        for (u32 e = 0; e < DVPP_ENGINE_NUM; e++)
            K(dvpp_comm_regist_performance_func)(e, &ops[e]);
    }
    static int status(u32 dev, std::array<u8, 15> *out, u32 out_len = 15)
    {
        return cadwenor_test::feature_call_sub(DMS_DVPP_MAIN_CMD, DMS_DVPP_SUB_CMD_STATUS, &dev, 4, out->data(),
                                               out_len);
    }
    static int utilisation(u32 ids[2], std::array<u32, 5> *out)
    {
        return cadwenor_test::feature_call_sub(DMS_DVPP_MAIN_CMD, DMS_DVPP_SUB_CMD_UTILIZATION, ids, 8,
                                               out->data(), 20);
    }
    bool started_ = false;
};

TEST_F(DmsTest, StatusRecordHasOneColumnPerEngine)
{
    start();
    register_engines();
    std::array<u8, 15> out;
    out.fill(0xEE);
    ASSERT_EQ(status(0, &out), 0);
    // Rows of five: video decoder, VPC, video encoder, then two unused
    // columns; the JPEG decoder's status is not part of the record.
    const std::array<u8, 15> want = {31, 21, 41, 0, 0, 32, 22, 42, 0, 0, 33, 23, 43, 0, 0};
    EXPECT_EQ(out, want);

    // An engine that leaves is reported as zeros; the others keep their
    // columns.
    K(dvpp_comm_unregist_get_status_func)(DVPP_ENGINE_VPC);
    sim_printk_clear();
    ASSERT_EQ(status(0, &out), 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[0], 31);
    EXPECT_TRUE(sim_printk_contains("mod_id:2 get_status is null"));
}

TEST_F(DmsTest, UtilisationOrderTranslationAndChipRules)
{
    start();
    register_engines();
    // The host's device 0, VF 2 is the translator's device 0, VF 3; the
    // translated ids are written back into the request.
    K(kaspind_dms_tmod_translate)(0xFFFFFFFFu, 0, 1);
    u32 ids[2] = {0, 2};
    std::array<u32, 5> out;
    out.fill(0xEEEEEEEEu);
    ASSERT_EQ(utilisation(ids, &out), 0);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 3u);
    // Video decoder, VPC, video encoder, JPEG encoder, JPEG decoder.
    EXPECT_EQ(out, (std::array<u32, 5>{303, 203, 403, 103, 3}));

    // An engine without a rate callback answers 0 (the record starts clear).
    K(dvpp_comm_unregist_performance_func)(DVPP_ENGINE_VENC);
    sim_printk_clear();
    u32 again[2] = {0, 0};
    K(kaspind_dms_tmod_translate)(0xFFFFFFFFu, 0, 0);
    ASSERT_EQ(utilisation(again, &out), 0);
    EXPECT_EQ(out, (std::array<u32, 5>{300, 200, 0, 100, 0}));
    EXPECT_TRUE(sim_printk_contains("mod_id:4 get_usage_rate is null"));
}

struct ChipCase {
    const char *name;
    u32 chip_info;
    std::array<u32, 5> want;
};

class DmsChipTest : public DmsTest, public ::testing::WithParamInterface<ChipCase> {
protected:
    DmsChipTest() { chip_info_ = GetParam().chip_info; }
};

TEST_P(DmsChipTest, ChipRulesOfTheRates)
{
    start();
    register_engines();
    u32 ids[2] = {0, 1};
    std::array<u32, 5> out{};
    ASSERT_EQ(utilisation(ids, &out), 0);
    EXPECT_EQ(out, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, DmsChipTest,
    ::testing::Values(
        // Chip type 4: the video encoder reports no rate.
        ChipCase{"type4", SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_B, 1), {301, 201, 0xFFFFFFFFu, 101, 1}},
        // Chip type 2 has no JPEG engines.
        ChipCase{"type2", SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 2), {301, 201, 401, 0, 0}},
        ChipCase{"type5", SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_C, 1), {301, 201, 401, 101, 1}}),
    [](const ::testing::TestParamInfo<ChipCase> &i) { return std::string(i.param.name); });

// Every refused request leaves the caller's output as it was.
TEST_F(DmsTest, BadArgumentsAreRefusedWithoutTouchingTheOutput)
{
    start();
    register_engines();
    struct Case {
        u32 sub;
        bool null_in;
        u32 in_len;
        bool null_out;
        u32 out_len;
        const char *line;
    };
    const Case cases[] = {
        {0, false, 4, false, 16, "Output char is NULL or out_len is wrong. (out_len=16; correct_out_len=15)"},
        {0, false, 4, false, 14, "Output char is NULL or out_len is wrong. (out_len=14; correct_out_len=15)"},
        {0, false, 8, false, 15, "Input char is NULL or in_len is wrong. (in_len=8; correct_in_len=4)"},
        {0, true, 4, false, 15, "Input char is NULL or in_len is wrong. (in_len=4; correct_in_len=4)"},
        {0, false, 4, true, 15, "Output char is NULL or out_len is wrong. (out_len=15; correct_out_len=15)"},
        {1, false, 4, false, 20, "Input char is NULL or in_len is wrong. (in_len=4; correct_in_len=8)"},
        {1, false, 8, false, 15, "Output char is NULL or out_len is wrong. (out_len=15; correct_out_len=20)"},
        {1, true, 8, true, 20, "Input char is NULL or in_len is wrong. (in_len=8; correct_in_len=8)"},
    };
    for (const Case &c : cases) {
        u32 in[4] = {0, 0, 0, 0};
        u8 out[32];
        memset(out, 0xEE, sizeof(out));
        sim_printk_clear();
        int ret = cadwenor_test::feature_call_sub(DMS_DVPP_MAIN_CMD, c.sub, c.null_in ? nullptr : in, c.in_len,
                                                  c.null_out ? nullptr : out, c.out_len);
        EXPECT_EQ((u32)ret, kParamErr) << c.line;
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        EXPECT_TRUE(sim_printk_contains(c.sub == 0 ? "get dvpp status para check failed."
                                                   : "get dvpp utilization ratio para check failed."));
        for (u8 b : out)
            EXPECT_EQ(b, 0xEE) << c.line;
    }
}

TEST_F(DmsTest, RegistryErrorsArePassedThrough)
{
    start();
    register_engines();
    // Device 1 on a one-device system.
    std::array<u8, 15> st;
    st.fill(0xEE);
    sim_printk_clear();
    EXPECT_EQ((u32)status(1, &st), kParamErr);
    EXPECT_TRUE(sim_printk_contains("device_id: 1 is out of range [0, 1)"));
    EXPECT_TRUE(sim_printk_contains(
        ("sys get dvpp status failed. (dev_id=1; ret=" + std::to_string((int)kParamErr) + ")").c_str()));
    EXPECT_EQ(st[0], 0xEE);

    struct Case {
        u32 dev, vf;
        const char *line;
    };
    const Case cases[] = {
        {1, 0, "device_id: 1 is out of range [0, 1)"},
        {0, 9, "vf_id: 9 is out of range [0, 9)"},
    };
    for (const Case &c : cases) {
        u32 ids[2] = {c.dev, c.vf};
        std::array<u32, 5> out;
        out.fill(0xEEEEEEEEu);
        sim_printk_clear();
        EXPECT_EQ((u32)utilisation(ids, &out), kParamErr) << c.line;
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        EXPECT_TRUE(sim_printk_contains("sys get dvpp utilization ratio failed.")) << c.line;
        EXPECT_EQ(out[0], 0xEEEEEEEEu) << c.line;
    }

    // A VF id the translation rejects.
    K(kaspind_dms_tmod_translate)(5, 0, 0);
    u32 ids[2] = {0, 5};
    std::array<u32, 5> out;
    out.fill(0xEEEEEEEEu);
    sim_printk_clear();
    EXPECT_EQ((u32)utilisation(ids, &out), kParamErr);
    EXPECT_TRUE(sim_printk_contains("invalid param!"));
    EXPECT_EQ(out[0], 0xEEEEEEEEu);

    // With two devices, device 1 answers.
    set_devices(2);
    EXPECT_EQ(status(1, &st), 0);
}

TEST_F(DmsTest, QueriesRefuseNullRecords)
{
    start();
    EXPECT_EQ(K(dvpp_get_dvpp_status)(0, nullptr), 0xA0028006u);
    EXPECT_EQ(K(dvpp_get_dvpp_utilization)(0, 0, nullptr), 0xA0028006u);
}

TEST_F(DmsTest, RegistrationsIgnoreNullsAndBadEngines)
{
    start();
    static const dvpp_performance_ops ops = {rate_of<7>, nullptr, nullptr};
    K(dvpp_comm_regist_performance_func)(DVPP_ENGINE_NUM, &ops);
    K(dvpp_comm_regist_performance_func)(DVPP_ENGINE_VPC, nullptr);
    K(dvpp_comm_regist_get_status_func)(DVPP_ENGINE_NUM, status_of<7>);
    K(dvpp_comm_unregist_performance_func)(DVPP_ENGINE_NUM);
    K(dvpp_comm_regist_get_limited_core_num_func)(DVPP_ENGINE_NUM, nullptr);
    u32 ids[2] = {0, 0};
    std::array<u32, 5> out{};
    ASSERT_EQ(utilisation(ids, &out), 0);
    EXPECT_EQ(out, (std::array<u32, 5>{}));
    // A later registration replaces the earlier one.
    static const dvpp_performance_ops zero = {zero_of, nullptr, nullptr};
    K(dvpp_comm_regist_performance_func)(DVPP_ENGINE_VPC, &ops);
    K(dvpp_comm_regist_performance_func)(DVPP_ENGINE_VPC, &zero);
    ASSERT_EQ(utilisation(ids, &out), 0);
    EXPECT_EQ(out[1], 0u);
}

TEST_F(DmsTest, FeaturesComeAndGoWithTheModule)
{
    std::array<u8, 15> st{};
    EXPECT_EQ(status(0, &st), -EOPNOTSUPP);
    start();
    EXPECT_EQ(cadwenor_test::registered().features, 2u);
    EXPECT_EQ(status(0, &st), 0);
    stop();
    EXPECT_EQ(cadwenor_test::registered().features, 0u);
    EXPECT_EQ(status(0, &st), -EOPNOTSUPP);
}

TEST_F(DmsTest, FailedRegistrationKeepsTheFeaturesBeforeIt)
{
    // The second registration fails: the status command stays served, the
    // utilisation command is not, and the load carries on.
    cadwenor_test::inject(CADWENOR_FEATURE_REGISTER, 1, 1, -ENOMEM);
    start();
    EXPECT_EQ(cadwenor_test::registered().features, 1u);
    std::array<u8, 15> st{};
    EXPECT_EQ(status(0, &st), 0);
    u32 ids[2] = {0, 0};
    std::array<u32, 5> out{};
    EXPECT_EQ(utilisation(ids, &out), -EOPNOTSUPP);
    // Unregistration stops at the first failure (the absent second record).
    sim_printk_clear();
    stop();
    EXPECT_EQ(cadwenor_test::registered().features, 0u);
    EXPECT_TRUE(sim_printk_contains("dms feature unregister failed. (sub_cmd=1;"));
}

class DmsNoManagerTest : public DmsTest {
protected:
    DmsNoManagerTest() { pre_modules_.clear(); }
};

TEST_F(DmsNoManagerTest, WithoutTheManagerNothingIsRegistered)
{
    sim_printk_clear();
    start();
    EXPECT_TRUE(sim_printk_contains("device manager is absent, dvpp commands are not registered."));
    std::array<u8, 15> st{};
    EXPECT_EQ(K(dvpp_get_dvpp_status)(0, st.data()), 0u);
}

}  // namespace
