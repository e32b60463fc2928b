// The encoder's diagnostics as an administrator sees them: the proc entry
// "venc" after frames went through a channel, against a golden formatted by
// Python from what the test did and the records hold; its writes and who may
// use it; the key-point figures after 100 frames; the profiling record and
// the black-box dump.
#include <unistd.h>

#include "venc_road_fixture.h"
#include "venc_proc_json.h"
// After the test framework's headers.
#include "kaspind_prof.h"
#include "venc_internal.h"
#include "venc_vf.h"
#include "zelbrin.h"

namespace {

using venctest::VencRoad;
using namespace venctest;

class VencProc : public VencRoad {
protected:
    static std::string proc_text() { return read_file("/proc/umap/venc"); }
    static ssize_t proc_write(const std::string &s, loff_t pos = 0) { return sim_write_file("/proc/umap/venc", s, pos); }
    static std::string golden(const std::string &json) { return proc_golden(json); }
    static std::string list(const std::vector<unsigned long long> &v) { return proc_list(v); }
    using Did = ProcDid;
    static std::string chn_json(const Did &d) { return proc_chn_json(d); }
    static std::string state_json(const std::vector<std::string> &chns) { return proc_state_json(chns); }
    static u64 now_us()
    {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return (u64)ts.tv_sec * 1000000ull + (u64)ts.tv_nsec / 1000u;
    }
    // Sends, fetches and gives back `n` NV21 pictures of `p` from `k0` on.
    void run_frames(struct file *f, const Pictures &p, unsigned k0, unsigned n, Did &d)
    {
        for (unsigned k = k0; k < k0 + n; k++) {
            venc_send_frame_info s = frame(p, k % p.n, 5000, 2);
            s.frame.time_ref = 2 * k + 2;
            s.frame.pts = 1000ull * k;
            s.user_time = now_us();  // the sender's clock at the frame's receipt
            ASSERT_EQ(send(f, s), 0) << k;
            std::vector<venc_stream_pack> packs;
            std::string stream;
            ASSERT_EQ(fetch_frame(f, stream, &packs), 0) << k;
            d.frames++;
            d.packs += (u32)packs.size();
            d.last_addr = p.buf.uva + (k % p.n) * p.fsz;
            d.last_pts = 1000ull * k;
        }
    }
};

TEST_F(VencProc, ShowsEveryCreatedChannelAsTheGoldenDoes)
{
    EXPECT_EQ(proc_text(), golden(state_json({}))) << "no channel yet";
    SIM_EXPORT(venc_reset_abnormal_task_record)();
    SIM_EXPORT(venc_set_abnormal_task_threshold)(1);  // every frame is slow
    Pictures src = pictures("testsrc2", 176, 144, 4, "nv21");
    struct file *f = open_chn(*proc_, 7, attr(176, 144, 30));
    ASSERT_NE(f, nullptr);
    Did d = {7, 7, 176, 144, 0, 0, 0, 0, 0, (u32)proc_->task()->tgid};
    run_frames(f, src, 0, 4, d);
    d.first_pts = 0;
    hold(7, true);  // the scheduler's queries stop: the counters stand still
    std::string text = proc_text();
    EXPECT_EQ(text, golden(state_json({chn_json(d)})));
    hold(7, false);
    // The sections a reader looks for first, in plain words.
    EXPECT_NE(text.find("       7     176     144    96        Y"), std::string::npos) << text;
    EXPECT_NE(text.find("  YVU420"), std::string::npos);
    EXPECT_NE(text.find("\n       7       6       0       0       0\n"), std::string::npos) << "all six pictures back";
    close_chn(*proc_, f);
    SIM_EXPORT(venc_set_abnormal_task_threshold)(50000);
    SIM_EXPORT(venc_reset_abnormal_task_record)();
    EXPECT_EQ(proc_text(), golden(state_json({}))) << "a destroyed channel is not listed";
}

TEST_F(VencProc, KeyPointFiguresAppearAfterTheHundredthFrame)
{
    Pictures src = pictures("mandelbrot", 128, 128, 10, "nv21");
    struct file *f = open_chn(*proc_, 2, attr(128, 128, 34));
    ASSERT_NE(f, nullptr);
    Did d = {2, 2, 128, 128, 0, 0, 0, 0, 0, (u32)proc_->task()->tgid};
    run_frames(f, src, 0, 99, d);
    const venc_key_point_rec *kp = SIM_EXPORT(venc_key_point_record)(2);
    ASSERT_NE(kp, nullptr);
    for (u32 k = 0; k < VENC_KEY_POINTS; k++)
        EXPECT_EQ(kp->avg[k], 0u) << "before the hundredth frame, point " << k;
    EXPECT_NE(proc_text().find("       2       avg           0           0           0           0           0"
                               "           0           0           0           0\n"),
              std::string::npos);
    run_frames(f, src, 99, 1, d);
    // The frame's way takes time on the cores: the hardware stage is never 0
    // on average, and a row's figures are ordered.
    EXPECT_GT(kp->avg[6], 0u);
    for (u32 k = 1; k < VENC_KEY_POINTS; k++) {
        EXPECT_LE(kp->min[k], kp->avg[k]) << k;
        EXPECT_LE(kp->avg[k], kp->max[k]) << k;
    }
    d.first_pts = 0;
    hold(2, true);
    EXPECT_EQ(proc_text(), golden(state_json({chn_json(d)})));
    hold(2, false);
    close_chn(*proc_, f);
}

// A point stamped earlier than the point before it (a thread that read the
// clock first and recorded later) counts as no time: its stage shows 0, not
// 2^32 less a few microseconds, and the stages make up the task's total.
TEST_F(VencProc, APointStampedBeforeThePreviousOneCountsAsNoTime)
{
    struct file *f = open_chn(*proc_, 3, attr(128, 128, 34));
    ASSERT_NE(f, nullptr);
    SIM_EXPORT(venc_set_abnormal_task_threshold)(1);
    SIM_EXPORT(venc_reset_abnormal_task_record)();
    const u64 at[8] = {1000, 1010, 1020, 1030, 1040, 1035, 1050, 1060};
    for (u32 k = 0; k < 8; k++)
        SIM_EXPORT(venc_record_key_point_time)(3, k, at[k]);
    const venc_abnormal_task *ab = SIM_EXPORT(venc_get_abnormal_task)();
    EXPECT_EQ(ab[0].w[0], 3u);
    EXPECT_EQ(ab[0].w[7], 60u);
    const u32 want[7] = {10, 10, 10, 10, 0, 10, 10};
    for (u32 k = 0; k < 7; k++)
        EXPECT_EQ(ab[0].w[8 + k], want[k]) << "stage " << k + 1;
    SIM_EXPORT(venc_set_abnormal_task_threshold)(50000);
    SIM_EXPORT(venc_reset_abnormal_task_record)();
    close_chn(*proc_, f);
}

// A stage's least time over the frames of a record is its least even when
// that is no time at all (frames that pass the stage within the clock's
// microsecond), so it stays at most the average.
TEST_F(VencProc, AStageOfNoTimeIsItsLeastTime)
{
    struct file *f = open_chn(*proc_, 4, attr(128, 128, 34));
    ASSERT_NE(f, nullptr);
    const venc_key_point_rec *kp = SIM_EXPORT(venc_key_point_record)(4);
    ASSERT_NE(kp, nullptr);
    // Stage 1 takes no time in the first half of the frames and 10 us in the
    // second; every later stage 10 us.
    for (u32 row = 0; row < VENC_KEY_POINT_ROWS; row++) {
        u64 t = 100000 + 1000ull * row;
        for (u32 k = 0; k < VENC_KEY_POINTS; k++) {
            if (k == 1)
                t += row < VENC_KEY_POINT_ROWS / 2 ? 0 : 10;
            else if (k > 1)
                t += 10;
            SIM_EXPORT(venc_record_key_point_time)(4, k, t);
        }
    }
    EXPECT_EQ(kp->min[1], 0u);
    EXPECT_EQ(kp->avg[1], 5u);
    EXPECT_EQ(kp->max[1], 10u);
    for (u32 k = 2; k < VENC_KEY_POINTS; k++) {
        EXPECT_EQ(kp->min[k], 10u) << k;
        EXPECT_EQ(kp->avg[k], 10u) << k;
        EXPECT_EQ(kp->max[k], 10u) << k;
    }
    close_chn(*proc_, f);
}

TEST_F(VencProc, WritesSetTheThresholdOrSayWhy)
{
    SIM_EXPORT(venc_set_abnormal_task_threshold)(50000);
    struct {
        const char *text;
        ssize_t ret;     // -EINVAL when refused, the length when taken
        u64 threshold;   // afterwards
        const char *line;  // logged (null: nothing checked)
    } cases[] = {
        {"time=0\n", -EINVAL, 50000, "time threshold 0 (us) should be in [1, 10000000]"},
        {"time=10000001\n", -EINVAL, 50000, "time threshold 10000001 (us) should be in [1, 10000000]"},
        {"time=123456789\n", -EINVAL, 50000, "the lenght of time threshold 9 cannot be larger than 8"},
        {"time=12a\n", -EINVAL, 50000, "time value is unknown. Please input num 0 - 9"},
        {"time=10000\n", 11, 10000, nullptr},
        {"time=100", 8, 100, nullptr},  // no newline: the last digit stays
        {"  time = 2 5\n", 13, 25, nullptr},
        {"colour=1\n", -EINVAL, 25, "cmd error, please 'echo 'time=10000' > /proc/umap/venc'"},
        {"time\n", -EINVAL, 25, "cmd error, please"},
        {"=5\n", -EINVAL, 25, "cmd error, please"},
        {"VENC_SWITCH=123456789\n", -EINVAL, 25, "the lenght of core switch bitmap 9  cannot be larger than 8"},
        {"VENC_SWITCH=0x40\n", -EINVAL, 25, "core switch bitmap 0x40 should not be bigger than limit num 3"},
        {"VENC_SWITCH=0x8\n", -EINVAL, 25, "core switch bitmap 0x8 should not be bigger than limit num 3"},
        {"VENC_SWITCH=0\n", -EINVAL, 25, "core switch bitmap should not be 0"},
        {"VENC_SWITCH=zz\n", -EINVAL, 25, "core switch bitmap is unknown. Please input num"},
        {"VENC_SWITCH=0x3z\n", -EINVAL, 25, "core switch bitmap is unknown. Please input num"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        sim_printk_clear();
        EXPECT_EQ(proc_write(k.text), k.ret);
        EXPECT_EQ(SIM_EXPORT(venc_get_abnormal_task_threshold)(), k.threshold);
        if (k.line) {
            EXPECT_TRUE(sim_printk_contains(k.line)) << k.line;
        }
        EXPECT_EQ(SIM_EXPORT(venc_proc_core_map)(), ~0ull) << "no switch taken";
    }
    // Sizes and positions outside the entry's limits.
    EXPECT_EQ(proc_write(std::string(129, 'a')), -EINVAL);
    EXPECT_EQ(proc_write("time=5\n", 128), -EINVAL);
    EXPECT_EQ(proc_write("time=5\n", 127), 7);
    EXPECT_EQ(SIM_EXPORT(venc_get_abnormal_task_threshold)(), 5u);
    SIM_EXPORT(venc_set_abnormal_task_threshold)(50000);
}

// Two devices of three cores each: six cores in all.
class VencProcTwoDevices : public VencProc {
protected:
    VencProcTwoDevices() { cores_ = {3, 3}; }
};

TEST_F(VencProcTwoDevices, TheSwitchTurnsEachCoreOnItsOwnDevice)
{
    ASSERT_EQ(SIM_EXPORT(venc_get_limted_core_num)(), 6u);
    auto ctx_of = media_slot(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, static_cast<chnl_ctx *(*)(u32, u32)>(nullptr));
    chnl_ctx *c[2] = {ctx_of(2, 0), ctx_of(2, 1)};
    ASSERT_NE(c[0], nullptr);
    ASSERT_NE(c[1], nullptr);
    ASSERT_EQ(c[0]->vpu_num, 3);
    ASSERT_EQ(c[1]->vpu_num, 3);
    auto expect_cores = [&](u32 map) {
        for (u32 u = 0; u < 6; u++)
            EXPECT_EQ(c[u / 3]->vpus[u % 3].sw, (map >> u) & 1u) << "core " << u;
    };
    sim_printk_clear();
    EXPECT_EQ(proc_write("VENC_SWITCH=0x40\n"), -EINVAL);
    EXPECT_TRUE(sim_printk_contains("core switch bitmap 0x40 should not be bigger than limit num 6"));
    expect_cores(0x3F);
    EXPECT_EQ(proc_write("VENC_SWITCH=0x3\n"), 16);
    EXPECT_EQ(SIM_EXPORT(venc_proc_core_map)(), 3u);
    expect_cores(0x3);
    EXPECT_NE(proc_text().find("\n-----venc set core enable map 0x3 ------------------------------------------\n"),
              std::string::npos);
    // Frames still go through on the first device's two cores left.
    Pictures src = pictures("smptebars", 176, 144, 3, "nv21");
    struct file *f = open_chn(*proc_, 0, attr(176, 144, 30));
    ASSERT_NE(f, nullptr);
    Did d = {0, 0, 176, 144, 0, 0, 0, 0, 0, 0};
    run_frames(f, src, 0, 3, d);
    close_chn(*proc_, f);
    EXPECT_EQ(proc_write("VENC_SWITCH=0x15\n"), 17);
    expect_cores(0x15);
    EXPECT_EQ(proc_write("VENC_SWITCH=077\n"), 16) << "octal";
    expect_cores(0x3F);
    EXPECT_EQ(SIM_EXPORT(venc_proc_core_map)(), 0x3Fu);
}

TEST_F(VencProc, OnlyTheAdministratorReadsOrWritesTheEntry)
{
    sim_task_desc d;
    d.comm = "venc_other";
    d.uid = 1000;
    d.gid = 1000;
    d.cap_effective[0] = d.cap_effective[1] = 0;
    struct task_struct *t = sim_task_create(d);
    ASSERT_NE(t, nullptr);
    sim_set_current(t);
    std::string s;
    int rd = sim_read_file("/proc/umap/venc", &s);
    ssize_t wr = sim_write_file("/proc/umap/venc", "VENC_SWITCH=0x1\n");
    sim_set_current(nullptr);
    sim_task_destroy(t);
    EXPECT_EQ(rd, -EACCES);
    EXPECT_EQ(wr, -EACCES);
    EXPECT_EQ(SIM_EXPORT(venc_proc_core_map)(), ~0ull);
}

TEST_F(VencProc, ProfilingRecordAndBlackBoxDump)
{
    Pictures src = pictures("testsrc2", 176, 144, 3, "nv21");
    struct file *f = open_chn(*proc_, 4, attr(176, 144, 30));
    ASSERT_NE(f, nullptr);
    Did d = {4, 4, 176, 144, 0, 0, 0, 0, 0, 0};
    run_frames(f, src, 0, 3, d);
    auto rec = std::make_unique<dvpp_venc_profiling>();
    memset(rec.get(), 0xEE, sizeof(*rec));
    ASSERT_EQ(SIM_EXPORT(venc_profiling_data)(rec.get()), 0);
    EXPECT_EQ(rec->state[4], 1u);
    EXPECT_EQ(rec->state[3], 0u);
    EXPECT_EQ(rec->type[4], 96u);
    EXPECT_EQ(rec->frame_num[4], 3u);
    EXPECT_EQ(rec->vf_id[4], 0u);
    EXPECT_GE(rec->memory_use[4], (u64)attr(176, 144).buf_size / 1024) << "the stream ring at least";
    const venc_key_point_rec *kp = SIM_EXPORT(venc_key_point_record)(4);
    for (u32 k = 1; k < VENC_KEY_POINTS; k++)
        EXPECT_EQ(rec->stage_max[4][k], kp->max[k]) << k;
    EXPECT_EQ(rec->type[3], 0xEEEEEEEEu) << "an absent channel's other entries stay";
    EXPECT_EQ(SIM_EXPORT(venc_profiling_data)(nullptr), (int)VENC_ERR_NULL_PTR);

    // The dump from an offset, against the golden; then a buffer too small.
    std::vector<char> buf(4096, 0);
    u32 off = 16;
    ASSERT_EQ(SIM_EXPORT(venc_bbox_dump_dfx_ret)(buf.data(), (u32)buf.size(), &off), 0);
    const venc_dfx_record &r = (*SIM_EXPORT(g_venc_dfx_info))[4];
    char j[512];
    snprintf(j, sizeof(j),
             "{\"what\": \"dfx\", \"used\": [[4, 96, 0, %u, %llu, 176, 144, 2, %u, %llu, %llu]], \"jpege\": []}",
             (u32)proc_->task()->tgid, (unsigned long long)r.total_mem, r.vpu_id,
             (unsigned long long)d.last_addr, (unsigned long long)r.output_addr);
    std::string want = golden(j);
    EXPECT_EQ(std::string(buf.data() + 16), want);
    EXPECT_EQ(off, 16u + want.size());
    off = 0;
    EXPECT_EQ(SIM_EXPORT(venc_bbox_dump_dfx_ret)(buf.data(), 40, &off), -1);
    close_chn(*proc_, f);
}

}  // namespace
