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

#include "kaspind.h"
#include "kaspind_prof.h"
#include "media_fixture.h"
#include "ulvaris.h"

void kaspind_prof_tmod_reject_vf(u32 vf);
void kaspind_prof_tmod_task_cnt(u32 node_type, u32 chip_id, u32 value);
void kaspind_prof_tmod_vf(u32 node_type, u32 chip_id, u32 vf_id, u32 busy, u32 util);
void kaspind_prof_tmod_ratio(u32 dev_id, u32 vf_id, u32 ratio);
void kaspind_prof_tmod_device_info(struct dvpp_device_info *info);
void kaspind_prof_tmod_reset(void);
int kaspind_prof_tmod_start(void);
void kaspind_prof_tmod_stop(void);
u32 kaspind_prof_tmod_dump(u32 mod_id, void *buf, u64 len);
struct dvpp_vdec_profiling *prof_eng_vdec(void);
struct dvpp_jpegd_profiling *prof_eng_jpegd(void);
struct dvpp_venc_profiling *prof_eng_venc(void);
struct dvpp_vpc_profiling *prof_eng_vpc(void);
void prof_eng_register(u32 mask, bool on);
void prof_eng_result(u32 engine, int result);
int prof_eng_calls(u32 engine);
void prof_eng_stamp(bool on);
void prof_eng_reset(void);

namespace {

#define K(sym) SIM_EXPORT(sym)

enum { ENG_VFMW, ENG_VDEC, ENG_JPEGD, ENG_VENC, ENG_VPC, ENG_NUM };
constexpr u32 kAllEngines = (1u << ENG_NUM) - 1;
constexpr u32 T_JPEGD = 4, T_JPEGE = 7, T_VPC = 5;

std::string run_check(const std::string &mode, const std::string &bytes, const std::string &args)
{
    char path[] = "/tmp/kaspind_prof_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    std::string cmd = std::string("/usr/bin/python3 ") + KASPIND_PROF_CHECK + " " + mode + " " + path + " " + args;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    if (p)
        pclose(p);
    unlink(path);
    return out;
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

TEST_F(ProfTest, FirstRequestWritesHeaderAndZeroRowsPerCore)
{
    start();
    K(update_prof_core_bitmap)(0, 0, 0, 0b101);
    K(update_prof_core_bitmap)(1, 0, 0, 0b1);
    K(update_prof_core_bitmap)(2, 0, 0, 0);  // a VF without VPC cores: no VPC row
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

}  // namespace
