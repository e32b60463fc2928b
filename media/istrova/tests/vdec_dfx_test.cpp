// The decoder's diagnostics: latency windows of fetched pictures as the
// profiling records show them (read back with Python's struct at the
// records' offsets), the usage queries, and the black-box table with
// buffers of every size.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "vdec_vf_fixture.h"

#include "kaspind_prof.h"
#include "vdec_dfx.h"

namespace {

using vdecvf::VdecVfTest;
using vdecvf::VfRec;

class VdecDfxTest : public VdecVfTest {
protected:
    // An out-buffer record with the stamps at their offsets.
    static std::vector<u8> out_rec(const std::vector<std::pair<u32, u64>> &stamps)
    {
        std::vector<u8> r(VDEC_OUT_REC_LEN, 0);
        for (auto &s : stamps)
            memcpy(r.data() + s.first, &s.second, 8);
        return r;
    }
    // A video picture whose push, pop, post-processing and get-image
    // stages took a, b, c and d microseconds.
    static std::vector<u8> video_pic(u64 a, u64 b, u64 c, u64 d)
    {
        u64 t = 1000000;
        return out_rec({{VDEC_STAMP_SEND, t}, {VDEC_STAMP_INDEX, t + a}, {VDEC_STAMP_READ, t + a + b},
                        {VDEC_STAMP_VPC_SUBMIT, t + 10}, {VDEC_STAMP_VPC_DONE, t + 10 + c},
                        {VDEC_STAMP_BUSY, t + 50}, {VDEC_STAMP_FETCH, t + 50 + d}});
    }
    static void sample(const std::vector<u8> &r, s32 idx) { SIM_EXPORT(vdec_performance_dfx_process)(r.data(), idx); }

    // Entries of the video profiling record read with Python's struct at
    // the record's offsets: "fmt@offset" items, channel `idx`.
    std::vector<long long> py_fields(const dvpp_vdec_profiling &p, u32 idx, const std::vector<std::string> &items)
    {
        char dir[] = "/tmp/vdec_prof_XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        std::string path = std::string(dir) + "/rec.bin";
        {
            std::ofstream f(path, std::ios::binary);
            f.write(reinterpret_cast<const char *>(&p), sizeof(p));
        }
        std::ostringstream py;
        py << "import struct,sys\nb=open('" << path << "','rb').read()\ni=" << idx << "\n";
        py << "for it in sys.argv[1:]:\n    f,o=it.split('@')\n    o=int(o)\n"
              "    print(struct.unpack_from('<'+f,b,o+struct.calcsize(f)*i)[0])\n";
        std::string script = std::string(dir) + "/read.py";
        {
            std::ofstream f(script);
            f << py.str();
        }
        std::string cmd = "/usr/bin/python3 " + script;
        for (const std::string &it : items)
            cmd += " " + it;
        FILE *pp = popen(cmd.c_str(), "r");
        std::vector<long long> out;
        long long v;
        while (pp && fscanf(pp, "%lld", &v) == 1)
            out.push_back(v);
        if (pp) {
            EXPECT_EQ(pclose(pp), 0);
        }
        unlink(path.c_str());
        unlink(script.c_str());
        rmdir(dir);
        return out;
    }
    std::unique_ptr<dvpp_vdec_profiling> video_profile()
    {
        auto p = std::make_unique<dvpp_vdec_profiling>();
        memset(p.get(), 0, sizeof(*p));
        EXPECT_EQ(SIM_EXPORT(vdec_get_profiling_data)(p.get()), 0);
        return p;
    }
    // Push-queue, pop-queue, post-processing and get-image maximum,
    // minimum and average of channel `idx`, from the record's bytes.
    std::vector<long long> groups(u32 idx)
    {
        auto p = video_profile();
        std::vector<std::string> items;
        for (u32 g = 0; g < 4; g++)
            for (u32 k = 0; k < 3; k++)
                items.push_back("Q@" + std::to_string(139264 + g * 12288 + k * 4096));
        return py_fields(*p, idx, items);
    }
};

// Windows of 1000 samples: the first and the 1001st take the sample as
// maximum, minimum and average; a stamp out of order gives no sample; the
// profiling record holds the groups at their offsets with the channel's
// other columns.
TEST_F(VdecDfxTest, LatencyWindowsAndTheVideoRecord)
{
    User u("dfx_video");
    ASSERT_EQ(u.create(5, vdectest::h264_attr(128, 128), 21), 0);
    sample(video_pic(10, 20, 30, 40), 5);
    EXPECT_EQ(groups(5), (std::vector<long long>{10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40}));
    sample(video_pic(30, 10, 50, 20), 5);
    EXPECT_EQ(groups(5), (std::vector<long long>{30, 10, 20, 20, 10, 15, 50, 30, 40, 40, 20, 30}));

    // The send stamp after the index stamp: the difference wraps.
    auto bad = video_pic(1, 1, 1, 1);
    u64 late = 2000000;
    memcpy(bad.data() + VDEC_STAMP_SEND, &late, 8);
    sample(bad, 5);
    // Post-processing above 100 s: no sample either.
    sample(video_pic(1, 1, 100000001, 1), 5);
    EXPECT_EQ(groups(5), (std::vector<long long>{30, 10, 20, 20, 10, 15, 50, 30, 40, 40, 20, 30}));

    for (int i = 2; i < 1000; i++)
        sample(video_pic(20, 15, 40, 30), 5);
    sample(video_pic(7, 8, 9, 6), 5);  // the 1001st
    EXPECT_EQ(groups(5), (std::vector<long long>{7, 7, 7, 8, 8, 8, 9, 9, 9, 6, 6, 6}));

    auto p = video_profile();
    std::vector<long long> cols = py_fields(
        *p, 5, {"I@0", "I@2048", "I@18432", "I@47104", "I@59392", "I@73728", "Q@188416"});
    EXPECT_EQ(cols, (std::vector<long long>{(long long)u.p.task()->tgid, PT_H264, 4, 40, 1, 0, 0}))
        << "Pid, Type, RefNum, FreeNode, valid, VF, AveIoctl";
    EXPECT_EQ(py_fields(*p, 4, {"I@59392"}), (std::vector<long long>{0})) << "no channel 4";
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    p = video_profile();
    EXPECT_EQ(py_fields(*p, 5, {"I@59392"}), (std::vector<long long>{0})) << "a destroyed channel is absent";
}

// The event-time window of a channel (MaxEvent, MinEvent, AveEvent of the
// profiling record): the first sample sets all three; a clock that went
// back or a submission above 3000 s is no sample; 3000 samples make one
// window and the 3001st starts the next.
TEST_F(VdecDfxTest, EventTimeWindow)
{
    User u("dfx_events");
    ASSERT_EQ(u.create(6, vdectest::h264_attr(128, 128), 22), 0);
    auto times = SIM_EXPORT(istrova_test_event_times);
    auto window = [&] {
        auto p = video_profile();
        return std::vector<u64>{p->max_event[6], p->min_event[6], p->ave_event[6]};
    };
    EXPECT_EQ(window(), (std::vector<u64>{0, 0, 0})) << "no event yet";
    struct Step {
        const char *what;
        u64 t0, t1;
        std::vector<u64> want;  // max, min, average after the step
    } steps[] = {
        {"the first sample", 100, 150, {50, 50, 50}},
        {"a shorter one", 200, 210, {50, 10, 30}},
        {"the clock went back", 500, 400, {50, 10, 30}},
        {"one microsecond above 3000 s", 0, 3000000001ull, {50, 10, 30}},
        {"exactly 3000 s", 7, 3000000007ull, {3000000000ull, 10, 1000000020ull}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(times(6, s.t0, s.t1), 0);
        EXPECT_EQ(window(), s.want);
    }
    // Up to 3000 samples in the window: (50 + 10 + 3e9 + 2997 x 20) / 3000.
    for (int i = 0; i < 2997; i++)
        ASSERT_EQ(times(6, 1000, 1020), 0);
    EXPECT_EQ(window(), (std::vector<u64>{3000000000ull, 10, 1000020}));
    ASSERT_EQ(times(6, 1000, 1007), 0);
    EXPECT_EQ(window(), (std::vector<u64>{7, 7, 7})) << "the 3001st starts a new window";
    ASSERT_EQ(times(6, 1000, 1009), 0);
    EXPECT_EQ(window(), (std::vector<u64>{9, 7, 8}));
    EXPECT_EQ(times(VDEC_MAX_CHN_NUM, 0, 1), -1) << "no such channel";
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// A JPEG channel is absent from the video record and present in the JPEG
// record; the usage queries answer from the core tables.
TEST_F(VdecDfxTest, JpegRecordAndQueries)
{
    User j("dfx_jpeg");
    vdec_chn_attr a = vdectest::h264_attr(640, 480);
    a.type = PT_JPEG;
    ASSERT_EQ(j.create(2, a, 9), 0);
    auto v = video_profile();
    EXPECT_EQ(v->state[2], 0u);
    auto jp = std::make_unique<dvpp_jpegd_profiling>();
    memset(jp.get(), 0, sizeof(*jp));
    ASSERT_EQ(SIM_EXPORT(jpegd_get_profiling_data)(jp.get()), 0);
    EXPECT_EQ(jp->state[2], 1u);
    EXPECT_EQ(jp->out_pixel_format[2], 2u);
    EXPECT_EQ(jp->uv_swap[2], 1u) << "YVU420";
    EXPECT_EQ(jp->pid[2], (u32)j.p.task()->tgid);
    EXPECT_EQ(j.cmd(VDEC_IOC_DESTROY_CHN), 0);

    // VF 1 with two video cores: the firmware model reports no usage.
    VfRec r{0, 1, 0, 2};
    ASSERT_EQ(setup(r), 0);
    SIM_EXPORT(vdec_update_core_rate)(0, 1);
    SIM_EXPORT(jpegd_get_core_rate)(0, 1);
    EXPECT_EQ(SIM_EXPORT(query_vdec_core_rate)(0, 1), 0u);
    EXPECT_EQ(SIM_EXPORT(query_vdec_core_rate)(0, 7), 0u) << "a VF without cores";
    EXPECT_EQ(SIM_EXPORT(query_jpegd_core_rate)(0, 1), 0u);
    ASSERT_EQ(takedown(r), 0);
}

// The black-box table: a buffer too small for the heading gives -1 and
// leaves the used length; one that fills up in the JPEG table gives 0 and
// ends after the last whole line.
TEST_F(VdecDfxTest, BlackBoxBuffers)
{
    User u("bbox_user");
    ASSERT_EQ(u.create(0, vdectest::h264_attr(128, 128), 31), 0);
    User w("bbox_user2");
    vdec_chn_attr h265 = vdectest::h265_attr(128, 128);
    ASSERT_EQ(w.create(1, h265, 32), 0);
    User j1("bbox_jpeg1"), j2("bbox_jpeg2");
    vdec_chn_attr a = vdectest::h264_attr(640, 480);
    a.type = PT_JPEG;
    ASSERT_EQ(j1.create(2, a, 33), 0);
    ASSERT_EQ(j2.create(3, a, 34), 0);

    std::vector<char> big(16384, 'x');
    u32 used = 0;
    ASSERT_EQ(SIM_EXPORT(vdec_bbox_dump_dfx)(big.data(), (u32)big.size(), &used), 0);
    std::string full(big.data(), used);
    EXPECT_EQ(full.size(), strlen(big.data()));
    std::istringstream in(full);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0].find("vdec chnl info"), 41u);
    std::istringstream v0(lines[2]), v1(lines[3]);
    std::string id, dev, usr, vf, pid, type;
    v0 >> id >> dev >> usr >> vf >> pid >> type;
    EXPECT_EQ(id + " " + dev + " " + usr + " " + vf + " " + type, "0 0 31 0 H264");
    EXPECT_EQ(pid, std::to_string(u.p.task()->tgid));
    v1 >> id >> dev >> usr >> vf >> pid >> type;
    EXPECT_EQ(id + " " + usr + " " + type, "1 32 H265") << "a payload other than 96 shows H265";
    EXPECT_EQ(lines[4], "----------jpegd chnl info---------");
    EXPECT_NE(lines[6].find("Jpegd"), std::string::npos);
    EXPECT_EQ(lines[6].substr(0, 3), "  2");
    EXPECT_EQ(lines[7].substr(0, 3), "  3");

    // Room for everything up to the first JPEG line and a little more.
    size_t upto = full.find(lines[7]);
    std::vector<char> small(upto + 20, 'x');
    used = 0;
    EXPECT_EQ(SIM_EXPORT(vdec_bbox_dump_dfx)(small.data(), (u32)small.size(), &used), 0);
    EXPECT_EQ(used, (u32)upto);
    EXPECT_EQ(std::string(small.data(), used), full.substr(0, upto));
    EXPECT_EQ(small[used], '\0');

    // Too small for the heading, with text already in the buffer.
    std::vector<char> tiny(60, 'x');
    used = 7;
    EXPECT_EQ(SIM_EXPORT(vdec_bbox_dump_dfx)(tiny.data(), (u32)tiny.size(), &used), -1);
    EXPECT_EQ(used, 7u);
    used = 60;
    EXPECT_EQ(SIM_EXPORT(vdec_bbox_dump_dfx)(tiny.data(), (u32)tiny.size(), &used), -1) << "a full buffer";
    EXPECT_EQ(used, 60u);

    for (User *x : {&u, &w, &j1, &j2})
        EXPECT_EQ(x->cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// Usage rates of a VF: the average of its cores' usage, 1 when there is
// some usage below one per core; single-core ratios as the cores report
// them; every query 0 while the module stops.
class VdecDfxRateTest : public VdecDfxTest {
protected:
    VdecDfxRateTest() { tarnwyn_params_ = "vdh_num=3"; }  // three usable video cores
};

TEST_F(VdecDfxRateTest, CoreUsageOfAVf)
{
    VfRec r{0, 1, 0, 3};
    ASSERT_EQ(setup(r), 0);
    std::vector<u32> mine;
    for (u32 i = 0; i < 12; i++)
        if (SIM_EXPORT(query_vdec_vf_id)(0, i) == 1)
            mine.push_back(i);
    ASSERT_EQ(mine.size(), 3u);
    const struct {
        u32 use[3];
        u32 rate;
    } cases[] = {{{0, 0, 1}, 1}, {{0, 0, 0}, 0}, {{10, 20, 33}, 21}, {{0, 2, 4}, 2}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.rate);
        for (size_t c = 0; c < 3; c++)
            SIM_EXPORT(tarnwyn_set_core_rate)(mine[c], k.use[c]);
        SIM_EXPORT(vdec_update_core_rate)(0, 1);
        EXPECT_EQ(SIM_EXPORT(query_vdec_core_rate)(0, 1), k.rate);
        for (size_t c = 0; c < 3; c++)
            EXPECT_EQ(SIM_EXPORT(query_vdec_single_core_ratio)(0, mine[c]), k.use[c]);
    }
    SIM_EXPORT(vdec_update_core_rate)(0, 2);
    EXPECT_EQ(SIM_EXPORT(query_vdec_core_rate)(0, 2), 0u) << "a VF without cores";

    // The last user of the system device leaves: the module stops and
    // every query answers 0 until the next first open.
    {
        mediatest::UserProcess sysp("sys_user");
        struct file *f = sysp.open("/dev/sys");
        ASSERT_NE(f, nullptr);
        sysp.close(f);
    }
    EXPECT_EQ(SIM_EXPORT(query_vdec_core_rate)(0, 1), 0u);
    EXPECT_EQ(SIM_EXPORT(query_vdec_single_core_ratio)(0, mine[2]), 0u);
    mediatest::UserProcess sysp("sys_user2");
    struct file *f = sysp.open("/dev/sys");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(SIM_EXPORT(query_vdec_core_rate)(0, 1), 2u) << "ready again";
    for (u32 c : mine)
        SIM_EXPORT(tarnwyn_set_core_rate)(c, 0);
    ASSERT_EQ(takedown(r), 0);
    sysp.close(f);
}

}  // namespace
