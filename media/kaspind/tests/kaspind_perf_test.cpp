// Engine reports of the media common module, loaded whole over a
// description with STARS windows: the record lock against the load steps,
// the text appended to the system module's /proc file against a golden,
// the STARS core utilisation sampler and the VF token shares.
#include "kaspind_fixture.h"

#include <array>
#include <atomic>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include <hw/regbank.h>

#include "cadwenor_ctl.h"
#include "kaspind_dms.h"
#include "kaspind_perf.h"
#include "kaspind_script.h"
#include "kaspind_vf.h"

namespace kaspindtest {
namespace {

using desc = hw_media_desc;

// Engine callbacks; the golden script computes the same answers.
u32 g_limited[DVPP_ENGINE_NUM];
template <u32 E> void status_of(u8 *s)
{
    for (u32 k = 0; k < 3; k++)
        s[k] = (u8)(E * 10 + k + 1);
}
template <u32 E> u32 rate_of(u32 dev, u32 vf) { return E * 100 + dev * 10 + vf; }
template <u32 E> u32 single_of(u32 dev, u32 core) { return 50 + E * 7 + dev * 3 + core; }
template <u32 E> u32 vf_of(u32 dev, u32 core) { return (core + dev + E) % 3; }
template <u32 E> u32 limited_of() { return g_limited[E]; }

template <u32 E> void register_engine(bool with_ops)
{
    static const dvpp_performance_ops ops = {rate_of<E>, single_of<E>, vf_of<E>};
    if (with_ops)
        TM(dvpp_comm_regist_performance_func)(E, &ops);
    TM(dvpp_comm_regist_get_status_func)(E, status_of<E>);
    TM(dvpp_comm_regist_get_limited_core_num_func)(E, limited_of<E>);
}

class PerfTest : public KaspindTest {
protected:
    PerfTest()
    {
        load_kaspind_ = false;
        description_.clear();
        pre_modules_.push_back("cadwenor");
    }
    // `chips` chips, each with the five STARS windows.
    int start_with_stars(u32 chips, const std::string &params = "")
    {
        desc &d = new_desc();
        // Chip types 2, 3 and 6 take the engines' CPUs from the hints.
        d.thread_hints("<1>", "<2>", "<3>");
        d.timer_hints("<1>", "<2>", "<3>");
        d.media(chips);
        for (u32 c = 0; c < chips; c++) {
            d.chip(c);
            for (u32 k = 0; k < DVPP_STARS_KINDS; k++)
                stars_[k][c] = d.stars(c, k);
        }
        if (chip_type_ >= 2 && chip_type_ <= 6) {
            d.subsys(0, 0);
            d.subctl(0, 0);
            safety_blocks(d, true);
        }
        int ret = start(d.text(), params);
        if (ret != 0)
            for (const auto &l : sim_printk_lines())
                if (l.level <= 4)
                    ADD_FAILURE() << l.text;
        return ret;
    }
    void poke(u32 chip, u32 kind, u32 off, u32 v)
    {
        struct hw_regbank *b = hw_regbank_find(stars_[kind][chip], 0x1000);
        ASSERT_NE(b, nullptr);
        hw_regbank_poke32(b, off, v);
    }
    // The engine report part of the system module's /proc text: what
    // follows the core-map line, without the system module's closing
    // newline.
    std::string report_text()
    {
        std::string text = read_file("/proc/umap/sys");
        size_t at = text.find("-----PG core map");
        if (at == std::string::npos)
            return "";
        at = text.find('\n', at);
        std::string rest = text.substr(at + 1);
        size_t end = rest.find("\n-----MODULE STATUS");
        rest = rest.substr(0, end == std::string::npos ? rest.size() : end);
        return rest.empty() ? rest : rest.substr(0, rest.size() - 1);
    }
    std::array<std::array<uint64_t, 2>, DVPP_STARS_KINDS> stars_{};
};

std::string golden(const std::string &args) { return kaspind_run_script(KASPIND_PERF_GOLDEN, args); }

// ---------------------------------------------------------------- record lock
// The device-management commands are registered at load step 20, the
// report registry's set-up is step 23: with that step failed (or not yet
// run) a command and an engine's registration still find their lock.
TEST_F(PerfTest, CommandsWorkWhateverTheReportSetUpDid)
{
    ASSERT_EQ(start_with_stars(1, "fail_step=23"), 0);
    register_engine<DVPP_ENGINE_VPC>(true);
    std::array<u8, DVPP_STATUS_LEN> out{};
    u32 dev = 0;
    ASSERT_EQ(cadwenor_test::feature_call_sub(DMS_DVPP_MAIN_CMD, DMS_DVPP_SUB_CMD_STATUS, &dev, 4, out.data(),
                                              DVPP_STATUS_LEN),
              0);
    EXPECT_EQ(out[1], 21);
    // The /proc text is that step's, so it is absent.
    EXPECT_EQ(report_text(), "");
    EXPECT_EQ(simtest::g_bugs, 0);
}

// An engine leaving while its figures are read: once its unregistration
// has returned, none of its callbacks runs.
std::atomic<bool> g_vpc_alive{false};
std::atomic<int> g_late_calls{0};
u32 vpc_rate(u32, u32)
{
    if (!g_vpc_alive.load())
        g_late_calls++;
    return 7;
}
u32 vpc_limited()
{
    if (!g_vpc_alive.load())
        g_late_calls++;
    return 4;
}

TEST_F(PerfTest, CallbacksAreNotCalledAfterTheirEngineLeft)
{
    ASSERT_EQ(start_with_stars(1), 0);
    static const dvpp_performance_ops ops = {vpc_rate, nullptr, nullptr};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            (void)read_file("/proc/umap/sys");
            u32 ids[2] = {0, 0};
            std::array<u32, 5> out{};
            (void)cadwenor_test::feature_call_sub(DMS_DVPP_MAIN_CMD, DMS_DVPP_SUB_CMD_UTILIZATION, ids, 8,
                                                  out.data(), 20);
            (void)TM(dvpp_get_stars_core_utilization)(DVPP_STARS_NODE_VPC, 0, 0);
        }
    });
    for (int i = 0; i < 200; i++) {
        g_vpc_alive = true;
        TM(dvpp_comm_regist_performance_func)(DVPP_ENGINE_VPC, &ops);
        TM(dvpp_comm_regist_get_limited_core_num_func)(DVPP_ENGINE_VPC, vpc_limited);
        TM(dvpp_comm_unregist_get_limited_core_num_func)(DVPP_ENGINE_VPC);
        TM(dvpp_comm_unregist_performance_func)(DVPP_ENGINE_VPC);
        g_vpc_alive = false;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(g_late_calls.load(), 0);
}

// ---------------------------------------------------------------- /proc text
struct ProcCase {
    const char *name;
    u32 chip_type;
    u32 chips;
    std::array<u32, DVPP_ENGINE_NUM> limited;  // JPEG decoder, JPEG encoder, VPC, video decoder, video encoder
    u32 noops;                                 // engines without performance operations
};

class PerfProcTest : public PerfTest, public ::testing::WithParamInterface<ProcCase> {};

TEST_P(PerfProcTest, TextMatchesItsGolden)
{
    const ProcCase &c = GetParam();
    chip_type_ = c.chip_type;
    ASSERT_EQ(start_with_stars(c.chips), 0);
    for (u32 e = 0; e < DVPP_ENGINE_NUM; e++)
        g_limited[e] = c.limited[e];
    register_engine<DVPP_ENGINE_JPEGD>(!(c.noops & 1));
    register_engine<DVPP_ENGINE_JPEGE>(!(c.noops & 2));
    register_engine<DVPP_ENGINE_VPC>(!(c.noops & 4));
    register_engine<DVPP_ENGINE_VDEC>(!(c.noops & 8));
    register_engine<DVPP_ENGINE_VENC>(!(c.noops & 16));
    char args[128];
    snprintf(args, sizeof(args), "%u %u %u %u %u %u %u %u", c.chip_type, c.chips, c.limited[0], c.limited[1],
             c.limited[2], c.limited[3], c.limited[4], c.noops);
    EXPECT_EQ(report_text(), golden(args));
    // Unloading removes the text.
    ASSERT_EQ(unload_module("kaspind"), 0);
    EXPECT_EQ(report_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PerfProcTest,
    ::testing::Values(
        // Eight VPC cores on two devices: cores 0 to 3 per device, those of
        // the block's VF only.
        ProcCase{"two_devices", 0, 2, {2, 2, 8, 4, 4}, 0},
        // Per-core ratios not supported: VF 0 only, no JPEG engines.
        ProcCase{"chip1", 1, 1, {1, 1, 2, 2, 2}, 0},
        // The video encoder's rate is all ones; the VPC and JPEG engines
        // show their average for each core.
        ProcCase{"chip4", 4, 2, {2, 2, 4, 2, 2}, 0},
        // An engine limited to no cores is left out of both blocks; one
        // without operations shows zeros.
        ProcCase{"limited_none_and_no_ops", 0, 1, {1, 0, 3, 0, 2}, 16},
        ProcCase{"chip6_vpc_shared", 6, 1, {0, 0, 3, 1, 1}, 0}),
    [](const ::testing::TestParamInfo<ProcCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- STARS sampler
constexpr u32 kVpc = DVPP_STARS_NODE_VPC;
constexpr u32 kJpegd = DVPP_STARS_NODE_JPEGD;
constexpr u32 kJpege = DVPP_STARS_NODE_JPEGE;

TEST_F(PerfTest, CountersAreReadAtTheirEnginesOffsets)
{
    ASSERT_EQ(start_with_stars(2), 0);
    struct {
        u32 node, kind, busy;
    } engines[] = {{kVpc, 4, 0x50}, {kJpege, 3, 0x54}, {kJpegd, 2, 0x58}};
    for (auto &e : engines) {
        for (u32 chip = 0; chip < 2; chip++) {
            poke(chip, e.kind, 0x834, 1000 + e.node * 10 + chip);
            for (u32 vf = 1; vf <= DVPP_VF_ID_MAX; vf++)
                poke(chip, 0, e.busy + 16 * (vf - 1), e.node * 1000 + chip * 100 + vf);
        }
    }
    for (auto &e : engines) {
        for (u32 chip = 0; chip < 2; chip++) {
            EXPECT_EQ(TM(dvpp_get_task_cnt)(e.node, chip), 1000 + e.node * 10 + chip);
            // VF 0 reads VF 1's busy count.
            EXPECT_EQ(TM(dvpp_get_busy_cnt)(e.node, chip, 0), e.node * 1000 + chip * 100 + 1);
            for (u32 vf = 1; vf <= DVPP_VF_ID_MAX; vf++)
                EXPECT_EQ(TM(dvpp_get_busy_cnt)(e.node, chip, vf), e.node * 1000 + chip * 100 + vf);
        }
    }
    // Other node types, and VF ids past the windows' entries, read nothing.
    EXPECT_EQ(TM(dvpp_get_task_cnt)(6, 0), 0u);
    EXPECT_EQ(TM(dvpp_get_busy_cnt)(6, 0, 1), 0u);
    EXPECT_EQ(TM(dvpp_get_busy_cnt)(kVpc, 0, 9), 0u);
    EXPECT_EQ(TM(dvpp_get_busy_cnt)(kVpc, 0, 0xFFFFFFFFu), 0u);
}

// One physical-function sample: counters set, then the sample.
struct PfSample {
    u32 busy;
    u32 bitmap;
    u32 task;
    u32 want;
};

TEST_F(PerfTest, PhysicalFunctionSamples)
{
    ASSERT_EQ(start_with_stars(1), 0);
    // Each row runs after the previous one on the VPC of chip 0: the task
    // difference is against the last sample that found cores.
    const PfSample rows[] = {
        {4000000, 0xF, 5, 25},  // first sample compares with 0: 100 * 100 / 4 / 100
        {1000, 0xF, 9, 0},      // busy below one percent
        {40000, 0xF, 12, 1},    // one percent over four cores rounds up to 1
        {4000000, 0xF, 12, 0},  // no task since the last sample
        {4000000, 0x1, 20, 100},
        {8000000, 0x1, 30, 100},  // capped at 100
        {4000000, 0x0, 40, 0},    // no cores: the last count is kept ...
        {4000000, 0x3, 40, 50},   // ... so this difference is 40 - 30
    };
    for (size_t i = 0; i < std::size(rows); i++) {
        poke(0, 0, 0x50, rows[i].busy);
        poke(0, 4, 0x8C0, rows[i].bitmap);
        poke(0, 4, 0x834, rows[i].task);
        EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(kVpc, 0, 0), rows[i].want) << "row " << i;
    }
    // Engines keep their own last counts: the JPEG decoder's first sample
    // compares with 0 although the VPC's counter moved.
    poke(0, 0, 0x58, 4000000);
    poke(0, 2, 0x8C0, 0x3);
    poke(0, 2, 0x834, 40);
    EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(kJpegd, 0, 0), 50u);
}

TEST_F(PerfTest, RefusalsAndSuspendAnswerZero)
{
    ASSERT_EQ(start_with_stars(2), 0);
    poke(1, 0, 0x54, 4000000);
    poke(1, 3, 0x8C0, 0xF);
    poke(1, 3, 0x834, 7);
    sim_printk_clear();
    EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(kJpege, 2, 0), 0u);
    EXPECT_TRUE(sim_printk_contains("device id 2 is out of range [0,2)"));
    EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(6, 1, 0), 0u);
    EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(kJpege, 1, 9), 0u);

    TM(core_utiliz_set_suspend_flag)(1);
    EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(kJpege, 1, 0), 0u);
    EXPECT_TRUE(sim_printk_contains("suspend and core utilization is 0"));
    TM(core_utiliz_set_suspend_flag)(0);
    // The suspended sample moved nothing: this one still compares with 0.
    EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(kJpege, 1, 0), 25u);
}

// VF samples: the VF group's core bitmap, the VF's token share and the
// task difference the latest VF-0 sample left.
TEST_F(PerfTest, VirtualFunctionSamples)
{
    ASSERT_EQ(start_with_stars(1), 0);
    // VFs 1 and 2 in group 3 with tokens 1 and 3; VF 3 alone in group 1.
    const u32 group[] = {3, 3, 1};
    const u32 token[] = {1, 3, 5};
    for (u32 v = 1; v <= 3; v++) {
        poke(0, 1, 0x0C + 4 * (v - 1), group[v - 1]);
        poke(0, 1, 0x3F0 + 4 * (v - 1), token[v - 1]);
    }
    poke(0, 4, 0x8C0 + 4 * 3, 0x3);  // group 3: two cores
    poke(0, 4, 0x8C0 + 4 * 1, 0x0);  // group 1: none
    poke(0, 0, 0x50 + 16 * 1, 400000);  // VF 2 busy 10 percent
    poke(0, 0, 0x50 + 16 * 2, 400000);

    // Before any VF-0 sample the difference is 0.
    EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(kVpc, 0, 2), 0u);
    poke(0, 4, 0x8C0, 0xF);
    poke(0, 4, 0x834, 3);
    (void)TM(dvpp_get_stars_core_utilization)(kVpc, 0, 0);
    // 10 * 100 / 2 cores / 75 percent share.
    EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(kVpc, 0, 2), 6u);
    // A group without cores answers 0.
    EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(kVpc, 0, 3), 0u);
    // A VF without tokens answers 0.
    poke(0, 1, 0x3F0 + 4, 0);
    poke(0, 1, 0x3F0, 0);
    EXPECT_EQ(TM(dvpp_get_stars_core_utilization)(kVpc, 0, 2), 0u);
}

// ---------------------------------------------------------------- VF tokens
struct TokenCase {
    const char *name;
    u32 chip_type;
    std::array<u32, 8> group;  // VFs 1..8
    std::array<u64, 8> token;
    u32 vf;
    u32 want;
};

class PerfTokenTest : public PerfTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(PerfTokenTest, ShareOfTheGroup)
{
    const TokenCase &c = GetParam();
    chip_type_ = c.chip_type;
    ASSERT_EQ(start_with_stars(1), 0);
    for (u32 v = 1; v <= 8; v++) {
        poke(0, 1, 0x0C + 4 * (v - 1), c.group[v - 1] | 0xAB00u);  // only the low byte names the group
        poke(0, 1, 0x3B0 + 4 * (v - 1), (u32)(c.token[v - 1] >> 32) | 0xCD00u);
        poke(0, 1, 0x3F0 + 4 * (v - 1), (u32)c.token[v - 1]);
    }
    EXPECT_EQ(TM(dvpp_get_vf_tocken)(0, c.vf), c.vf == 0 ? c.token[0] : c.vf <= 8 ? c.token[c.vf - 1] : 0);
    EXPECT_EQ(TM(dvpp_get_vf_tocken_ratio)(0, c.vf), c.want);
}

constexpr std::array<u32, 8> kOwnGroups = {1, 2, 3, 4, 5, 6, 7, 8};
INSTANTIATE_TEST_SUITE_P(
    Cases, PerfTokenTest,
    ::testing::Values(
        TokenCase{"pf", 0, kOwnGroups, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 100},
        TokenCase{"alone", 0, kOwnGroups, {7, 1, 1, 1, 1, 1, 1, 1}, 1, 100},
        TokenCase{"alone_no_tokens", 0, kOwnGroups, {0, 1, 1, 1, 1, 1, 1, 1}, 1, 0},
        TokenCase{"shared_group", 0, {1, 1, 1, 2, 2, 2, 2, 2}, {1, 1, 2, 9, 9, 9, 9, 9}, 3, 50},
        // 40-bit tokens: the high byte counts, the rest of its register not.
        TokenCase{"wide_tokens", 4, {1, 1, 2, 2, 2, 2, 2, 2}, {0x100000000ull, 0x300000000ull, 1, 1, 1, 1, 1, 1}, 2,
                  75},
        // Chip type 4 counts VFs 1 to 8.
        TokenCase{"chip4_vf8", 4, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, 8, 12},
        // Elsewhere VFs 4 to 8 are not counted for the others, but a VF
        // always counts its own token: alone it holds all of its group.
        TokenCase{"vf5_alone", 0, kOwnGroups, {1, 1, 1, 1, 6, 1, 1, 1}, 5, 100},
        TokenCase{"vf5_with_vf2", 0, {1, 3, 1, 1, 3, 1, 1, 1}, {1, 1, 1, 1, 3, 1, 1, 1}, 5, 75},
        TokenCase{"vf5_no_tokens", 0, kOwnGroups, {1, 1, 1, 1, 0, 1, 1, 1}, 5, 0},
        TokenCase{"vf_past_eight", 0, kOwnGroups, {1, 1, 1, 1, 1, 1, 1, 1}, 9, 0}),
    [](const ::testing::TestParamInfo<TokenCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kaspindtest
