// Tests of media profiling: the per-core utilisation report of a device
// and VF, its start, stop and dump entry, and the per-channel records the
// engine test module fills, printed as text and checked against lines
// formatted in Python from the report formats.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kaspind_script.h"
#include "kaspind.h"
#include "kaspind_prof.h"
#include "kaspind_prof_tmod.h"
#include "media_fixture.h"
#include "ulvaris.h"

namespace {

#define K(sym) SIM_EXPORT(sym)

constexpr u32 kAllEngines = (1u << ENG_NUM) - 1;
constexpr u32 T_JPEGD = 4, T_JPEGE = 7, T_VPC = 5;

std::string run_check(const std::string &mode, const std::string &bytes, const std::string &args)
{
    KaspindTempBytes file(bytes);
    return kaspind_run_command(std::string("/usr/bin/python3 ") + KASPIND_PROF_CHECK + " " + mode + " " + file.path() +
                               " " + args);
}

class ProfTest : public mediatest::MediaTest {
protected:
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        gate_all(7);
        for (const char *m : {"kaspind_prof_tmod", "kaspind_prof_engines_tmod"}) {
            ASSERT_EQ(sim_module_load(m), 0) << m;
            loaded_.push_back(m);
        }
        K(kaspind_prof_tmod_reset)();
        K(prof_eng_reset)();
    }
    void TearDown() override
    {
        if (started_) {
            K(prof_eng_register)(kAllEngines, false);
            K(kaspind_prof_tmod_stop)();
        }
        mediatest::MediaTest::TearDown();
        EXPECT_EQ(simtest::g_bugs, 0);
    }
    void start()
    {
        ASSERT_EQ(K(kaspind_prof_tmod_start)(), 0);
        started_ = true;
    }
    struct Report {
        int ret;
        std::string text;
    };
    // A utilisation report through the module's export.
    Report util(u32 dev, u32 vf, bool first, u32 len = 8192)
    {
        std::vector<char> buf(len + 1, 'Z');
        dvpp_profile_req req{};
        req.device_id = dev;
        req.vf_id = vf;
        req.flags = first ? DVPP_PROF_FLAG_FIRST : 0;
        req.buf = buf.data();
        req.buf_len = len;
        int ret = K(dvpp_profile_func)(&req);
        EXPECT_EQ(buf[len], 'Z') << "nothing past the buffer";
        return {ret, ret > 0 ? std::string(buf.data(), (size_t)ret) : std::string()};
    }
    // Checks a report against its rows, formatted in Python.
    static void expect_rows(const Report &r, bool header, const std::vector<std::vector<u64>> &rows)
    {
        ASSERT_GT(r.ret, 0);
        EXPECT_EQ((size_t)r.ret, r.text.size());
        std::string spec = r.text + std::string(1, '\0');
        for (const auto &row : rows) {
            for (u64 v : row)
                spec += std::to_string(v) + " ";
            spec += "\n";
        }
        EXPECT_EQ(run_check("util", spec, header ? "1" : "0"), "ok\n") << r.text;
    }
    bool started_ = false;
};

// A row of zero statistics: engine type and core.
std::vector<u64> zero_row(u32 type, u32 core) { return {type, core, 0, 0, 0, 0, 0, 0, 0, 0}; }

TEST_F(ProfTest, RequestAndRowLayouts)
{
    std::string bytes(72 + 56, '\0');
    dvpp_profile_req req{};
    req.device_id = 3;
    req.vf_id = 5;
    req.flags = 1;
    req.buf = reinterpret_cast<char *>(0x1122334455667788ull);
    req.buf_len = 4096;
    memcpy(&bytes[0], &req, sizeof(req));
    dvpp_prof_util_row row{};
    row.dvpp_id = 1;
    row.engine_id = 2;
    row.all_time = 3;
    row.all_frame = 4;
    row.all_utilization = 5;
    row.proc_time = 6;
    row.proc_frame = 7;
    row.proc_utilization = 8;
    row.last_time = 9;
    row.last_frame = 10;
    memcpy(&bytes[72], &row, sizeof(row));
    EXPECT_EQ(run_check("layout", bytes, ""), "ok\n");
}

// VF compute sharing sets core bitmaps from its own load step on, before
// profiling starts.
TEST_F(ProfTest, FirstRequestWritesHeaderAndZeroRowsPerCore)
{
    K(update_prof_core_bitmap)(0, 0, 0, 0b101);
    K(update_prof_core_bitmap)(1, 0, 0, 0b1);
    K(update_prof_core_bitmap)(2, 0, 0, 0);  // a VF without VPC cores: no VPC row
    K(update_prof_core_bitmap)(5, 0, 0, 1);  // ids past the tables change nothing
    K(update_prof_core_bitmap)(0, 2, 0, 1);
    K(update_prof_core_bitmap)(0, 0, 9, 1);
    start();
    K(kaspind_prof_tmod_task_cnt)(T_JPEGD, 0, 77);
    Report r = util(0, 0, true);
    expect_rows(r, true, {zero_row(1, 0), zero_row(1, 2), zero_row(3, 0)});
}

TEST_F(ProfTest, StatisticsOfThePhysicalFunctionAndAVf)
{
    start();
    K(update_prof_core_bitmap)(0, 0, 0, 0b11);  // JPEGD: two cores of the PF
    K(update_prof_core_bitmap)(0, 0, 1, 0b1);   // VF 1: one core
    K(update_prof_core_bitmap)(0, 0, 2, 0b110); // VF 2: two cores
    K(kaspind_prof_tmod_task_cnt)(T_JPEGD, 0, 10);
    ASSERT_GT(util(0, 0, true).ret, 0);
    ASSERT_GT(util(0, 1, true).ret, 0);
    sim_time_advance_ms(1000);

    K(kaspind_prof_tmod_task_cnt)(T_JPEGD, 0, 110);
    K(kaspind_prof_tmod_vf)(T_JPEGD, 0, 0, 400000, 40);
    K(kaspind_prof_tmod_vf)(T_JPEGD, 0, 1, 8000, 30);
    K(kaspind_prof_tmod_vf)(T_JPEGD, 0, 2, 0, 10);
    K(kaspind_prof_tmod_ratio)(0, 1, 50);
    // PF: delta 100 over 2 cores; busy 400000 × 1000 / 4000 = 100000;
    // all_time 100000 × 100 / 2 / 100 / 1000 = 50, 50 × 100 / 1000 = 5 %.
    expect_rows(util(0, 0, false), false, {{1, 0, 50, 50, 5, 1000, 50, 40, 0, 0}, {1, 1, 50, 50, 5, 1000, 50, 40, 0, 0}});
    // VF 1: S = 30 × 1 + 10 × 2 = 50, proc_frame 30 × 100 / 50 = 60;
    // busy 8000 × 1000 / 4000 = 2000, all_time 2000 × 100 / 1 / 50 / 1000 =
    // 4, 4 × 100 / 1000 rounds to 0 and is shown as 1.
    expect_rows(util(0, 1, false), false, {{1, 0, 4, 100, 1, 1000, 60, 30, 0, 0}});
}

TEST_F(ProfTest, TaskCounterWrapGivesTheDifferenceModulo2To32)
{
    start();
    K(update_prof_core_bitmap)(2, 1, 0, 0b1);
    K(kaspind_prof_tmod_task_cnt)(T_VPC, 1, 0xFFFFFFF0u);
    ASSERT_GT(util(1, 0, true).ret, 0);
    K(kaspind_prof_tmod_task_cnt)(T_VPC, 1, 0x10u);
    sim_time_advance_ms(10);
    expect_rows(util(1, 0, false), false, {{4, 0, 0, 32, 0, 10, 32, 0, 0, 0}});
}

TEST_F(ProfTest, ZeroTokenRatioLeavesTheAccumulators)
{
    start();
    K(update_prof_core_bitmap)(1, 0, 3, 0b1);
    K(kaspind_prof_tmod_task_cnt)(T_JPEGE, 0, 5);
    ASSERT_GT(util(0, 3, true).ret, 0);
    K(kaspind_prof_tmod_task_cnt)(T_JPEGE, 0, 25);
    sim_printk_clear();
    expect_rows(util(0, 3, false), false, {zero_row(3, 0)});
    EXPECT_TRUE(sim_printk_contains("vf_ratio is 0!"));
    // The count read while the ratio was 0 was not taken: the next report
    // counts from the first request's reading.
    K(kaspind_prof_tmod_ratio)(0, 3, 100);
    K(kaspind_prof_tmod_task_cnt)(T_JPEGE, 0, 45);
    expect_rows(util(0, 3, false), false, {{3, 0, 0, 40, 0, 0, 0, 0, 0, 0}});
}

int two_rows(dvpp_prof_util_result *res, u32 dev, u32 vf, u32 first)
{
    res->row_num = 2;
    for (u32 i = 0; i < 2; i++) {
        res->rows[i].engine_id = i + dev * 10;
        res->rows[i].all_time = vf;
        res->rows[i].all_frame = first;
        res->rows[i].last_frame = 9;
    }
    return 0;
}
int failing_rows(dvpp_prof_util_result *, u32, u32, u32) { return -5; }
int too_many_rows(dvpp_prof_util_result *res, u32, u32, u32)
{
    res->row_num = 1000;
    return 0;
}

TEST_F(ProfTest, DecoderAndEncoderRowsComeFromTheirCallbacks)
{
    start();
    Report none = util(0, 0, true);
    EXPECT_EQ(none.text, "time_stamp(s):time_stamp(ns) dvpp_id engine_type engine_id all_time all_frame all_utilization "
                         "proc_time proc_frame proc_utilization last_time last_frame\n")
        << "no cores and no callbacks: the header alone";
    K(dvpp_comm_register_profiling)(3, two_rows);
    K(dvpp_comm_register_profiling)(4, failing_rows);
    sim_printk_clear();
    expect_rows(util(1, 4, false), false, {{0, 10, 4, 0, 0, 0, 0, 0, 0, 9}, {0, 11, 4, 0, 0, 0, 0, 0, 0, 9}});
    EXPECT_TRUE(sim_printk_contains("get profiling data from [VENC] failed."));

    K(dvpp_comm_register_profiling)(4, too_many_rows);
    Report many = util(0, 0, false, 1 << 16);
    size_t lines = 0;
    for (char c : many.text)
        lines += c == '\n';
    EXPECT_EQ(lines, 2u + 64u) << "a callback's count stops at its 64 rows";

    sim_printk_clear();
    K(dvpp_comm_register_profiling)(5, two_rows);
    EXPECT_TRUE(sim_printk_contains("dvpp_profiling_id = 5 is out of range, should be (0, 5)"));
    K(dvpp_comm_unregister_profiling)(3);
    K(dvpp_comm_unregister_profiling)(4);
    EXPECT_EQ(util(0, 0, false).ret, 0) << "no rows at all";
}

// Chip type 4 has no encoder profiling: its failing callback is expected.
class ProfChip4Test : public ProfTest {
protected:
    ProfChip4Test() { chip_info_ = SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_B, 0); }
};

TEST_F(ProfChip4Test, FailingEncoderCallbackIsExpected)
{
    start();
    K(dvpp_comm_register_profiling)(3, failing_rows);
    K(dvpp_comm_register_profiling)(4, failing_rows);
    sim_printk_clear();
    expect_rows(util(0, 0, true), true, {});
    EXPECT_TRUE(sim_printk_contains("venc not support profiling."));
    EXPECT_FALSE(sim_printk_contains("get profiling data from [VENC] failed."));
    EXPECT_TRUE(sim_printk_contains("get profiling data from [VDEC] failed."));
}

TEST_F(ProfTest, RefusedRequests)
{
    start();
    K(update_prof_core_bitmap)(0, 0, 0, 0b1);
    K(kaspind_prof_tmod_reject_vf)(7);
    struct Case {
        u32 dev, vf, len;
        bool null_buf;
        const char *line;
    } cases[] = {
        {0, 7, 4096, false, "invalid param!"},
        {2, 0, 4096, false, "device_id = 2 is out of range [0, 2)!"},
        {0, 9, 4096, false, "vf_id = 9 is out of range [0, 9)!"},
        {0, 0, 4096, true, "buffer_addr is NULL!"},
        {0, 0, 100, false, "ret = -1. Write to buffer failed!"},
        {0, 0, 160, false, "dvpp print [JPEGD] profiling data failed."},
    };
    for (const Case &c : cases) {
        sim_printk_clear();
        std::vector<char> buf(c.len + 1, 'Z');
        dvpp_profile_req req{};
        req.device_id = c.dev;
        req.vf_id = c.vf;
        req.flags = DVPP_PROF_FLAG_FIRST;
        req.buf = c.null_buf ? nullptr : buf.data();
        req.buf_len = c.len;
        EXPECT_EQ(K(dvpp_profile_func)(&req), -22) << c.line;
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        EXPECT_EQ(buf[c.len], 'Z');
    }
    EXPECT_EQ(K(dvpp_profile_func)(nullptr), -22);
}

TEST_F(ProfTest, StartTakesEachChipsCoresForItsPhysicalFunction)
{
    auto info = std::make_unique<dvpp_device_info>();
    memset(info.get(), 0, sizeof(*info));
    const u32 jpegd_chips[] = {0, 1, 0, 1, 0};
    for (u32 i = 0; i < 5; i++)
        info->jpegd_info.module_info[i].chip_id = jpegd_chips[i];
    info->jpegd_info.module_num = 5;
    info->vpc_info.module_info[0].chip_id = 1;
    info->vpc_info.module_num = 1;
    K(kaspind_prof_tmod_device_info)(info.get());
    start();
    expect_rows(util(0, 0, true), true, {zero_row(1, 0), zero_row(1, 1), zero_row(1, 2)});
    expect_rows(util(1, 0, true), true, {zero_row(1, 0), zero_row(1, 1), zero_row(4, 0)});
    expect_rows(util(1, 1, true), true, {});
}

// A start failing at any allocation undoes what it did: no lock, no
// profile handler with the base module, no dump entry.
TEST_F(ProfTest, FailedStartLeavesNothingBehind)
{
    long base = sim_live_allocations();
    int failures = 0;
    for (unsigned long n = 1; n < 50; n++) {
        sim_printk_clear();
        sim_fail_alloc_after(n);
        int ret = K(kaspind_prof_tmod_start)();
        sim_fail_alloc_clear();
        if (ret == 0) {
            EXPECT_GE(failures, 4) << "the lock and the four mutexes each allocate";
            started_ = true;
            return;
        }
        failures++;
        EXPECT_EQ(sim_live_allocations(), base) << "allocation " << n;
        dvpp_profile_record rec{};
        for (auto *entry : {K(dvpp_jpegd_profile_func), K(dvpp_jpege_profile_func), K(dvpp_vpc_profile_func),
                            K(dvpp_vdec_profile_func), K(dvpp_venc_profile_func)})
            EXPECT_EQ(entry(rec), -1) << "no handler left registered, allocation " << n;
    }
    FAIL() << "the start never succeeded";
}

TEST_F(ProfTest, DumpEntryRefusals)
{
    start();
    std::vector<char> buf(4096);
    sim_printk_clear();
    EXPECT_EQ(K(kaspind_prof_tmod_dump)(5, nullptr, 4096), 0xA0028006u);
    EXPECT_TRUE(sim_printk_contains("buffer_addr is NULL"));
    EXPECT_EQ(K(kaspind_prof_tmod_dump)(5, buf.data(), 0x40001), 0xA0028003u);
    EXPECT_TRUE(sim_printk_contains("buffer_len=262145 is invalid"));
    EXPECT_EQ(K(kaspind_prof_tmod_dump)(3, buf.data(), 4096), 0xA0028003u);
    EXPECT_TRUE(sim_printk_contains("mod_id:(3) invalid!"));
    for (u32 mod : {5u, 7u, 8u, 11u, 14u})
        EXPECT_EQ(K(kaspind_prof_tmod_dump)(mod, buf.data(), 4096), (u32)-95) << "no driver callback, module " << mod;
}

// ---------------------------------------------------------------- channel records
// Every field k (1-based position in its record's table, each array of a
// group counted) of channel c holds c * 100 + k; coded fields take the
// codes the checker lists by channel index.
u32 fv(u32 c, u32 k) { return c * 100 + k; }
const u32 kVdecTypes[] = {96, 265, 26, 1002, 5};
const u32 kPixelCodes[] = {0, 1, 2, 3, 4, 5, 6, 1000, 1001, 7};
u32 venc_type(u32 c) { return c % 2 ? 26 : (c % 4 == 0 ? 96 : 265); }

void fill_vdec(dvpp_vdec_profiling *r, u32 c, u32 state, u32 vf)
{
    r->pid[c] = fv(c, 1);
    r->type[c] = kVdecTypes[c % 5];
    r->width[c] = fv(c, 3);
    r->height[c] = fv(c, 4);
    r->bit_width[c] = fv(c, 5);
    r->b_stream[c] = c % 3;
    r->bit_rate[c] = fv(c, 7);
    r->ref_num[c] = fv(c, 8);
    r->out_pixel_format[c] = kPixelCodes[c % 10];
    r->memory_use[c] = fv(c, 10);
    r->send_frame_cnt[c] = fv(c, 11);
    r->send_fps[c] = fv(c, 12);
    r->decode_frame_cnt[c] = fv(c, 13);
    r->decode_fps[c] = fv(c, 14);
    r->error_frame[c] = fv(c, 15);
    r->render[c] = fv(c, 16);
    r->free_node[c] = fv(c, 17);
    r->vfmw_node[c] = fv(c, 18);
    r->vpc_node[c] = fv(c, 19);
    r->vpc_working_node[c] = fv(c, 20);
    r->busy_node[c] = fv(c, 21);
    r->interlaced[c] = c % 6;
    r->state[c] = state;
    r->max_event[c] = fv(c, 24);
    r->min_event[c] = fv(c, 25);
    r->ave_event[c] = fv(c, 26);
    r->vf_id[c] = vf;
    u32 *counts[] = {r->send_eos, r->submit_complete, r->submit_eos, r->submit_not_full, r->tandra_get_frame,
                     r->call_release, r->full_state, r->full_count, r->frame_adapte_success};
    for (u32 i = 0; i < 9; i++)
        counts[i][c] = fv(c, 28 + i);
    r->is_tandra_process[c] = c % 3;
    for (u32 g = 0; g < 7; g++)
        for (u32 j = 0; j < 3; j++)
            r->fw_time[g][j][c] = fv(c, 38 + g * 3 + j);
    for (u32 g = 0; g < 4; g++)
        for (u32 j = 0; j < 3; j++)
            r->drv_time[g][j][c] = fv(c, 59 + g * 3 + j);
    r->ave_ioctl[c] = fv(c, 71);
}

void fill_jpegd(dvpp_jpegd_profiling *r, u32 c, u32 state, u32 vf)
{
    r->pid[c] = fv(c, 1);
    r->width[c] = fv(c, 2);
    r->height[c] = fv(c, 3);
    r->in_pixel_format[c] = c % 6;
    r->out_pixel_format[c] = kPixelCodes[c % 10];
    r->memory_use[c] = fv(c, 6);
    r->send_frm_cnt[c] = fv(c, 7);
    r->send_fps[c] = fv(c, 8);
    r->dec_frm_cnt[c] = fv(c, 9);
    r->decode_fps[c] = fv(c, 10);
    r->err_frame[c] = fv(c, 11);
    r->dec_time[c] = fv(c, 12);
    r->free_node[c] = fv(c, 13);
    r->vfmw_node[c] = fv(c, 14);
    r->busy_node[c] = fv(c, 15);
    r->uv_swap[c] = fv(c, 16);
    r->state[c] = state;
    u64 *times[] = {r->max_event, r->min_event, r->ave_event, r->max_task, r->min_task, r->ave_task};
    for (u32 i = 0; i < 6; i++)
        times[i][c] = fv(c, 18 + i);
    r->vf_id[c] = vf;
    for (u32 g = 0; g < 8; g++)
        for (u32 j = 0; j < 3; j++)
            r->time[g][j][c] = fv(c, 25 + g * 3 + j);
    r->ave_ioctl[c] = fv(c, 49);
}

void fill_venc(dvpp_venc_profiling *r, u32 c, u32 state, u32 vf)
{
    r->memory_use[c] = fv(c, 1);
    r->hw_time[c] = fv(c, 2);
    r->frame_rate[c] = fv(c, 3);
    r->frame_num[c] = fv(c, 4);
    r->type[c] = venc_type(c);
    r->state[c] = state;
    r->event_max[c] = fv(c, 7);
    r->event_min[c] = fv(c, 8);
    r->event_ave[c] = fv(c, 9);
    r->vf_id[c] = vf;
    for (u32 st = 0; st < DVPP_PROF_VENC_STAGES; st++) {
        r->stage_max[c][st] = fv(c, 40 + st);
        r->stage_min[c][st] = fv(c, 60 + st);
        r->stage_ave[c][st] = fv(c, 80 + st);
    }
}

void fill_vpc(dvpp_vpc_profiling *r, u32 c, u32 state, u32 vf)
{
    r->in_fmt[c] = (u8)(c + 1);
    r->in_width[c] = fv(c, 2);
    r->in_height[c] = fv(c, 3);
    r->out_fmt[c] = (u8)(c + 4);
    r->out_width[c] = fv(c, 5);
    r->out_height[c] = fv(c, 6);
    r->func_type[c] = (u8)(c % 21);
    r->hw_cycle[c] = fv(c, 8);
    u64 *stamps[] = {r->add_task, r->get_task, r->recei_int, r->hw_busy, r->done_evt, r->get_res};
    for (u32 i = 0; i < 6; i++)
        stamps[i][c] = fv(c, 9 + i);
    r->frame_rate[c] = fv(c, 15);
    r->send_frame_rate[c] = fv(c, 16);
    r->state[c] = state;
    u64 *times[] = {r->max_event, r->min_event, r->ave_event, r->max_task, r->min_task, r->ave_task};
    for (u32 i = 0; i < 6; i++)
        times[i][c] = fv(c, 18 + i);
    for (u32 g = 0; g < 5; g++)
        for (u32 j = 0; j < 3; j++)
            r->time[g][j][c] = fv(c, 24 + g * 3 + j);
    r->vf_id[c] = vf;
    r->ioctl[c] = fv(c, 40);
}

struct Chan {
    u32 c, state, vf;
};

// One engine's case: its base-module profile entry, dump module id,
// checker name, the drivers that fill it, the channels put into its record
// and the ones a request for (dev, vf) and the dump of device 0 print.
struct EngineCase {
    const char *name;
    int (*entry)(dvpp_profile_record);
    u32 dump_mod;
    u32 drivers;
    void (*fill)(const std::vector<Chan> &);
    std::vector<Chan> chans;
    u32 dev, vf;
    std::vector<u32> printed, dumped;
};

void fill_vdec_chans(const std::vector<Chan> &v)
{
    for (const Chan &ch : v)
        fill_vdec(K(prof_eng_vdec)(), ch.c, ch.state, ch.vf);
}
void fill_jpegd_chans(const std::vector<Chan> &v)
{
    for (const Chan &ch : v)
        fill_jpegd(K(prof_eng_jpegd)(), ch.c, ch.state, ch.vf);
}
void fill_venc_chans(const std::vector<Chan> &v)
{
    for (const Chan &ch : v)
        fill_venc(K(prof_eng_venc)(), ch.c, ch.state, ch.vf);
}
void fill_vpc_chans(const std::vector<Chan> &v)
{
    for (const Chan &ch : v)
        fill_vpc(K(prof_eng_vpc)(), ch.c, ch.state, ch.vf);
}

class ProfRecordTest : public ProfTest {
protected:
    Report profile(int (*entry)(dvpp_profile_record), u32 dev, u32 vf, bool first, u32 len = 1 << 16)
    {
        std::vector<char> buf(len + 1, 'Z');
        dvpp_profile_req req{};
        req.device_id = dev;
        req.vf_id = vf;
        req.flags = first ? DVPP_PROF_FLAG_FIRST : 0;
        req.buf = len ? buf.data() : nullptr;
        req.buf_len = len;
        dvpp_profile_record rec;
        memcpy(rec.data, &req, sizeof(req));
        int ret = entry(rec);
        EXPECT_EQ(buf[len], 'Z') << "nothing past the buffer";
        return {ret, ret > 0 ? std::string(buf.data(), (size_t)ret) : std::string()};
    }
    static std::string chan_spec(const std::string &text, const std::vector<u32> &chans)
    {
        std::string spec = text + std::string(1, '\0');
        for (u32 c : chans)
            spec += std::to_string(c) + " ";
        return spec;
    }
};

TEST_F(ProfRecordTest, ChannelLinesOfEachEngineAgainstTheFormats)
{
    start();
    const u32 vdec_drv = (1u << ENG_VFMW) | (1u << ENG_VDEC);
    const std::vector<Chan> venc_chans = {{0, 1, 3}, {2, 1, 3}, {1, 1, 3}, {260, 1, 3}, {261, 1, 3}, {4, 1, 0},
                                          {8, 2, 3}, {9, 0, 3}};
    const std::vector<Chan> vpc_chans = {{0, 1, 0},   {18, 1, 0},  {19, 1, 0}, {20, 1, 0},  {512, 1, 0},
                                         {513, 1, 0}, {600, 2, 0}, {1025, 1, 0}, {30, 1, 4}};
    const EngineCase cases[] = {
        // Device 0, VF 0: device 1's channel 260, VF 1's channel 5 and the
        // channel in state 2 are left out; the dump takes every VF.
        {"vdec", K(dvpp_vdec_profile_func), QM_ID_VDEC, vdec_drv, fill_vdec_chans,
         {{0, 1, 0}, {3, 1, 0}, {5, 1, 1}, {7, 2, 0}, {260, 1, 0}, {255, 1, 0}}, 0, 0, {0, 3, 255}, {0, 3, 5, 255}},
        {"jpegd", K(dvpp_jpegd_profile_func), QM_ID_JPEGD, 1u << ENG_JPEGD, fill_jpegd_chans,
         {{1, 1, 2}, {2, 1, 2}, {9, 0, 2}, {300, 1, 2}, {11, 1, 0}}, 0, 2, {1, 2}, {1, 2, 11}},
        {"jpegd", K(dvpp_jpegd_profile_func), QM_ID_JPEGD, 1u << ENG_JPEGD, fill_jpegd_chans,
         {{1, 1, 2}, {300, 1, 2}, {511, 1, 2}}, 1, 2, {300, 511}, {1}},
        // The encoder lists the VF's channels of both devices; payload type
        // 26 separates the JPEG encoder's channels.
        {"venc", K(dvpp_venc_profile_func), QM_ID_VENC, 1u << ENG_VENC, fill_venc_chans, venc_chans, 0, 3,
         {0, 2, 260}, {0, 2, 4, 260}},
        {"jpege", K(dvpp_jpege_profile_func), QM_ID_JPEGE, 1u << ENG_VENC, fill_venc_chans, venc_chans, 0, 3,
         {1, 261}, {1, 261}},
        // Function types 19 and 20 have no name.
        {"vpc", K(dvpp_vpc_profile_func), QM_ID_VPC, 1u << ENG_VPC, fill_vpc_chans, vpc_chans, 0, 0,
         {0, 18, 19, 20, 512}, {0, 18, 19, 20, 30, 512}},
        {"vpc", K(dvpp_vpc_profile_func), QM_ID_VPC, 1u << ENG_VPC, fill_vpc_chans, vpc_chans, 1, 0, {513, 1025},
         {0, 18, 19, 20, 30, 512}},
    };
    for (const EngineCase &ec : cases) {
        SCOPED_TRACE(std::string(ec.name) + " device " + std::to_string(ec.dev));
        K(prof_eng_reset)();
        ec.fill(ec.chans);
        K(prof_eng_register)(ec.drivers, true);
        for (bool first : {true, false}) {
            Report r = profile(ec.entry, ec.dev, ec.vf, first);
            ASSERT_GT(r.ret, 0);
            EXPECT_EQ(run_check("chan", chan_spec(r.text, ec.printed),
                                std::string(ec.name) + " prof " + (first ? "1" : "0")),
                      "ok\n");
        }
        sim_printk_clear();
        std::vector<char> buf(4096);
        EXPECT_EQ(K(kaspind_prof_tmod_dump)(ec.dump_mod, buf.data(), buf.size()), 0u);
        std::string log;
        for (const sim_log_line &l : sim_printk_lines())
            log += l.text + "\n";
        EXPECT_EQ(run_check("chan", chan_spec(log, ec.dumped), std::string(ec.name) + " dump 1"), "ok\n");
        K(prof_eng_register)(ec.drivers, false);
    }
}

TEST_F(ProfRecordTest, RefusalsAndDriverFailures)
{
    start();
    const u32 vdec_drv = (1u << ENG_VFMW) | (1u << ENG_VDEC);
    K(prof_eng_reset)();
    fill_vdec_chans({{0, 1, 0}});
    fill_venc_chans({{0, 1, 0}});
    struct Case {
        const char *what;
        int (*entry)(dvpp_profile_record);
        u32 drivers;
        u32 failing;  // driver answering -1
        u32 dev, vf, len;
        bool first;
        int ret;
        const char *line;
    } cases[] = {
        {"firmware missing", K(dvpp_vdec_profile_func), 1u << ENG_VDEC, 0, 0, 0, 4096, false, -95,
         "g_vdec_profile_func.pfn_vfmw_profiling_data."},
        {"decoder missing", K(dvpp_vdec_profile_func), 1u << ENG_VFMW, 0, 0, 0, 4096, false, -95,
         "g_vdec_profile_func.get_vdec_profiling_data. "},
        {"jpegd missing", K(dvpp_jpegd_profile_func), 0, 0, 0, 0, 4096, false, -95,
         "g_vdec_profile_func.pfn_jpegd_profiling_data. "},
        {"venc missing", K(dvpp_venc_profile_func), 0, 0, 0, 0, 4096, false, -95,
         "g_venc_profile_func.pfn_venc_profiling_data is NULL"},
        {"vpc missing", K(dvpp_vpc_profile_func), 0, 0, 0, 0, 4096, false, -95, "vpc_profile_func error!"},
        {"firmware fails", K(dvpp_vdec_profile_func), vdec_drv, 1u << ENG_VFMW, 0, 0, 4096, false, -22,
         "vfmw_profiling_data return error! deviceId = 0"},
        {"decoder fails", K(dvpp_vdec_profile_func), vdec_drv, 1u << ENG_VDEC, 1, 0, 4096, false, -22,
         "vdec_profiling_data return error!"},
        {"jpegd fails", K(dvpp_jpegd_profile_func), 1u << ENG_JPEGD, 1u << ENG_JPEGD, 1, 0, 4096, false, -22,
         "jpegd_profiling_data return error! deviceId = 1"},
        {"jpege fails", K(dvpp_jpege_profile_func), 1u << ENG_VENC, 1u << ENG_VENC, 0, 0, 4096, false, -22,
         "venc_profiling_data return error! deviceId = 0"},
        {"vpc fails", K(dvpp_vpc_profile_func), 1u << ENG_VPC, 1u << ENG_VPC, 0, 0, 4096, false, -22,
         "vpc_profiling_data return error!"},
        {"null buffer", K(dvpp_vdec_profile_func), vdec_drv, 0, 0, 0, 0, false, -22, "buffer_addr is NULL!"},
        {"null venc buffer", K(dvpp_venc_profile_func), 1u << ENG_VENC, 0, 1, 0, 0, false, -22,
         "buffer_addr is NULL! deviceId = 1"},
        {"device 2", K(dvpp_jpegd_profile_func), 1u << ENG_JPEGD, 0, 2, 0, 4096, false, -22,
         "device_id = 2 is out of range [0, 2)!"},
        {"vpc device 2", K(dvpp_vpc_profile_func), 1u << ENG_VPC, 0, 2, 0, 4096, false, -22,
         "vpc profiling device_id = 2 is out of range [0, 2)!"},
        {"vf 9", K(dvpp_venc_profile_func), 1u << ENG_VENC, 0, 0, 9, 4096, false, -22,
         "vf_id = 9 is out of range [0, 9)!"},
        {"title too long", K(dvpp_vdec_profile_func), vdec_drv, 0, 0, 0, 100, true, -22,
         "buffer_len = 100, ret = -2 Write to buffer failed"},
        {"venc title too long", K(dvpp_venc_profile_func), 1u << ENG_VENC, 0, 0, 0, 100, true, -22,
         "copy venc header failed! Ret = -2"},
        {"venc columns too long", K(dvpp_venc_profile_func), 1u << ENG_VENC, 0, 0, 0, 300, true, -22,
         "copy venc colume failed! Ret = -2"},
        {"line too long", K(dvpp_vdec_profile_func), vdec_drv, 0, 0, 0, 60, false, -22,
         "ret = -2. Write to buffer failed!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        K(prof_eng_register)((1u << ENG_NUM) - 1, false);
        K(prof_eng_register)(c.drivers, true);
        for (u32 e = 0; e < ENG_NUM; e++)
            K(prof_eng_result)(e, (c.failing >> e) & 1 ? -1 : 0);
        sim_printk_clear();
        Report r = profile(c.entry, c.dev, c.vf, c.first, c.len);
        EXPECT_EQ(r.ret, c.ret);
        EXPECT_TRUE(sim_printk_contains(c.line));
    }
    K(prof_eng_register)(vdec_drv, true);
    K(prof_eng_result)(ENG_VFMW, 0);
    K(prof_eng_result)(ENG_VDEC, 0);
    std::vector<char> small(10);
    sim_printk_clear();
    EXPECT_EQ(K(kaspind_prof_tmod_dump)(QM_ID_VDEC, small.data(), small.size()), (u32)-1);
    EXPECT_TRUE(sim_printk_contains("dvpp_vdec_profile_header failed!"));
    std::vector<char> mid(200);
    EXPECT_EQ(K(kaspind_prof_tmod_dump)(QM_ID_VPC, mid.data(), mid.size()), (u32)-1);
    EXPECT_TRUE(sim_printk_contains("dvpp_vpc_profile_colume failed!"));
}

// The system device's dump request reaches the record dumps through the
// entry profiling registered with the system module.
TEST_F(ProfRecordTest, SystemDeviceDumpRequest)
{
    start();
    K(prof_eng_reset)();
    fill_jpegd_chans({{4, 1, 0}});
    K(prof_eng_register)(1u << ENG_JPEGD, true);
    sim_task_desc d;
    d.comm = "dumper";
    sim_set_current(sim_task_create(d));
    struct file *f = sim_open("/dev/sys", O_RDWR, nullptr);
    ASSERT_NE(f, nullptr);
    u32 mod = QM_ID_JPEGD;
    sim_user_map(&mod, sizeof(mod));
    sim_printk_clear();
    EXPECT_EQ((u32)sim_ioctl(f, SYS_IOC_DUMP, (unsigned long)&mod), 0u);
    sim_user_unmap(&mod);
    std::string log;
    for (const sim_log_line &l : sim_printk_lines())
        log += l.text + "\n";
    EXPECT_EQ(run_check("chan", chan_spec(log, {4}), "jpegd dump 1"), "ok\n");
    EXPECT_EQ(sim_close(f), 0);
    K(kaspind_prof_tmod_stop)();
    started_ = false;
    f = sim_open("/dev/sys", O_RDWR, nullptr);
    ASSERT_NE(f, nullptr);
    sim_user_map(&mod, sizeof(mod));
    sim_printk_clear();
    EXPECT_EQ((u32)sim_ioctl(f, SYS_IOC_DUMP, (unsigned long)&mod), 0u) << "stopped: no dump entry";
    sim_user_unmap(&mod);
    EXPECT_FALSE(sim_printk_contains("JPEGD PROFILING DATA"));
    EXPECT_EQ(sim_close(f), 0);
}

}  // namespace
