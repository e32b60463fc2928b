// Decoder channels through the device: capability checks and parameters
// as tables, create failing at each of its later steps with everything
// given back, start, stop, reset, attributes, the user channel mode and
// who may destroy.
#include "vdec_fixture.h"

#include "ulvaris.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ISTROVA_LSAN 1
#endif

namespace {

using mediatest::UserProcess;
using vdectest::h264_attr;
using vdectest::h265_attr;
using vdectest::VdecTest;

constexpr long E(u32 code) { return (long)(s32)code; }

class VdecChnTest : public VdecTest {
protected:
    // The decoder's proc row of a channel: its unique id (-1 when absent),
    // from the first table of the CHN STATE section.
    static long proc_uid(u32 chn)
    {
        std::string s;
        if (sim_read_file("/proc/umap/vdec", &s) != 0)
            return -1;
        size_t pos = s.find("----- CHN STATE ");
        if (pos == std::string::npos || (pos = s.find('\n', pos)) == std::string::npos ||
            (pos = s.find('\n', pos + 1)) == std::string::npos)
            return -1;
        for (pos++; pos < s.size() && s[pos] != '\n';) {
            unsigned id, uid, state;
            int n[9];
            if (sscanf(s.c_str() + pos, "%u %d %d %d %d %d %d %d %d %d %u %u", &id, &n[0], &n[1], &n[2], &n[3], &n[4],
                       &n[5], &n[6], &n[7], &n[8], &uid, &state) == 12 &&
                id == chn)
                return uid;
            size_t end = s.find('\n', pos);
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        return -1;
    }
    static bool log_has_prefix(const std::string &p)
    {
        for (const std::string &l : vdectest::fw_log())
            if (l.rfind(p, 0) == 0)
                return true;
        return false;
    }
};

// ---------------------------------------------------------------- capability checks
TEST_F(VdecChnTest, CreateChecksTheAttribute)
{
    struct Row {
        const char *what;
        vdec_chn_attr a;
        long want;
    };
    auto with = [](vdec_chn_attr a, auto f) {
        f(a);
        return a;
    };
    const Row rows[] = {
        {"128x128", h264_attr(128, 128), 0},
        {"127x128", h264_attr(127, 128), E(VDEC_ERR_ILLEGAL_PARAM)},
        {"128x127", h264_attr(128, 127), E(VDEC_ERR_ILLEGAL_PARAM)},
        {"4096x2160", h264_attr(4096, 2160), 0},
        {"4097x2160 on chip type 0", h264_attr(4097, 2160), E(VDEC_ERR_ILLEGAL_PARAM)},
        {"h265 4096x4096", h265_attr(4096, 4096), 0},
        {"1920x1080 with 1555200 bytes", h264_attr(1920, 1080), 0},
        {"1920x1080 with 1555199 bytes", with(h264_attr(1920, 1080), [](auto &a) { a.stream_buf_size--; }),
         E(VDEC_ERR_ILLEGAL_PARAM)},
        {"stream buffer above 1 GiB", with(h264_attr(), [](auto &a) { a.stream_buf_size = 0x40000001; }),
         E(VDEC_ERR_ILLEGAL_PARAM)},
        {"stream mode", with(h264_attr(), [](auto &a) { a.stream_input_mode = 0; }), E(VDEC_ERR_ILLEGAL_PARAM)},
        {"17 references", with(h264_attr(), [](auto &a) { a.ref_frame_num = 17; }), E(VDEC_ERR_ILLEGAL_PARAM)},
        {"16 references", with(h264_attr(), [](auto &a) { a.ref_frame_num = 16; }), 0},
        {"temporal mvp 2", with(h264_attr(), [](auto &a) { a.temporal_mvp_enable = 2; }), E(VDEC_ERR_ILLEGAL_PARAM)},
        {"no tmv buffer", with(h264_attr(), [](auto &a) { a.tmv_buf_size = 0; }), E(VDEC_ERR_ILLEGAL_PARAM)},
        {"payload 33", with(h264_attr(), [](auto &a) { a.type = 33; }), E(VDEC_ERR_NOT_SUPPORT)},
        {"JPEG without its decoder", with(h264_attr(), [](auto &a) { a.type = PT_JPEG; }), E(VDEC_ERR_NOT_SUPPORT)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        User u;
        EXPECT_EQ(u.create(5, r.a), r.want);
        if (r.want == 0) {
            EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
        }
    }
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0);
}

class VdecChip5Test : public VdecChnTest {
protected:
    VdecChip5Test() { load_vdec_ = false; }
    void SetUp() override
    {
        VdecChnTest::SetUp();
        if (HasFatalFailure())
            return;
        SIM_EXPORT(ulvaris_test_set_chip_type)(5);
        load("istrova");
    }
};

TEST_F(VdecChip5Test, LargerPicturesOnChipType5)
{
    User u;
    EXPECT_EQ(u.create(2, h264_attr(4097, 2160)), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(u.create(2, h265_attr(8192, 8192)), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(u.create(2, h264_attr(8193, 128)), E(VDEC_ERR_ILLEGAL_PARAM));
}

// JPEG sizes are checked before the attribute's family: a picture size
// out of range is refused as illegal, one in range reaches the refusal of
// a family change.
TEST_F(VdecChnTest, SetAttributeChecksJpegSizesFirst)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr()), 0);
    struct Row {
        u32 w, h;
        long want;
    } rows[] = {{32, 32, E(VDEC_ERR_NOT_PERM)}, {8192, 8192, E(VDEC_ERR_NOT_PERM)},
                {8193, 100, E(VDEC_ERR_ILLEGAL_PARAM)}, {31, 32, E(VDEC_ERR_ILLEGAL_PARAM)}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        vdec_chn_attr a = h264_attr();
        a.type = PT_JPEG;
        a.pic_width = r.w;
        a.pic_height = r.h;
        a.stream_buf_size = 0;
        EXPECT_EQ(u.ioctl(VDEC_IOC_SET_CHN_ATTR, &a), r.want);
    }
    vdec_chn_attr got{};
    ASSERT_EQ(u.ioctl(VDEC_IOC_GET_CHN_ATTR, &got), 0);
    EXPECT_EQ(got.type, PT_H264);
}

// ---------------------------------------------------------------- parameters
TEST_F(VdecChnTest, ChannelParameters)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr()), 0);
    vdec_chn_param def{};
    ASSERT_EQ(u.ioctl(VDEC_IOC_GET_CHN_PARAM, &def), 0);
    EXPECT_EQ(def.type, PT_H264);
    EXPECT_EQ(def.display_frame_num, 2u);
    EXPECT_EQ(def.word2, 30u);
    EXPECT_EQ(def.compress_mode, 3u) << "post-processing available";
    EXPECT_EQ(def.video_format, 1u);
    struct Row {
        const char *what;
        void (*f)(vdec_chn_param &);
        long want;
    };
    const Row rows[] = {
        {"chan_err_thr 100", [](vdec_chn_param &p) { p.word2 = 100; }, 0},
        {"chan_err_thr 101", [](vdec_chn_param &p) { p.word2 = 101; }, E(VDEC_ERR_ILLEGAL_PARAM)},
        {"display 16", [](vdec_chn_param &p) { p.display_frame_num = 16; }, 0},
        {"display 17", [](vdec_chn_param &p) { p.display_frame_num = 17; }, E(VDEC_ERR_ILLEGAL_PARAM)},
        {"type", [](vdec_chn_param &p) { p.type = PT_H265; }, E(VDEC_ERR_ILLEGAL_PARAM)},
        {"decode order", [](vdec_chn_param &p) { p.dec_order_output = 1; }, 0},
        {"order 2", [](vdec_chn_param &p) { p.dec_order_output = 2; }, E(VDEC_ERR_ILLEGAL_PARAM)},
        {"compress 1", [](vdec_chn_param &p) { p.compress_mode = 1; }, E(VDEC_ERR_ILLEGAL_PARAM)},
        {"compress 0", [](vdec_chn_param &p) { p.compress_mode = 0; }, 0},
        {"format 2", [](vdec_chn_param &p) { p.video_format = 2; }, E(VDEC_ERR_ILLEGAL_PARAM)},
        {"dec mode IP", [](vdec_chn_param &p) { p.word3 = 1; }, E(VDEC_ERR_ILLEGAL_PARAM)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        vdec_chn_param p = def;
        r.f(p);
        SIM_EXPORT(tarnwyn_log_clear)();
        EXPECT_EQ(u.ioctl(VDEC_IOC_SET_CHN_PARAM, &p), r.want);
        vdec_chn_param got{};
        ASSERT_EQ(u.ioctl(VDEC_IOC_GET_CHN_PARAM, &got), 0);
        if (r.want == 0) {
            EXPECT_EQ(got.word2, p.word2);
            EXPECT_EQ(got.display_frame_num, p.display_frame_num);
            EXPECT_EQ(got.compress_mode, 3u) << "the channel's own layout";
            EXPECT_TRUE(vdectest::fw_logged("ctl 7 0 0")) << "reconfigured at once";
        } else {
            EXPECT_FALSE(log_has_prefix("ctl 7")) << "nothing sent";
        }
        def = got;
    }
}

// An H.264 channel without temporal MVP takes no parameter record and
// keeps the defaults its create installed.
TEST_F(VdecChnTest, H264WithoutTemporalMvpKeepsDefaults)
{
    User u;
    vdec_chn_attr a = h264_attr();
    a.temporal_mvp_enable = 0;
    ASSERT_EQ(u.create(0, a), 0);
    vdec_chn_param p{};
    ASSERT_EQ(u.ioctl(VDEC_IOC_GET_CHN_PARAM, &p), 0);
    EXPECT_EQ(p.word2, 30u);
    EXPECT_EQ(u.ioctl(VDEC_IOC_SET_CHN_PARAM, &p), E(VDEC_ERR_ILLEGAL_PARAM));
}

TEST_F(VdecChnTest, ProtocolParameters)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr()), 0);
    vdec_prtcl_param p{};
    ASSERT_EQ(u.ioctl(VDEC_IOC_GET_PRTCL_PARAM, &p), 0);
    EXPECT_EQ(p.max_slice_num, 16u);
    struct Row {
        const char *what;
        vdec_prtcl_param p;
        long want;
    };
    const Row rows[] = {
        {"pps 256", {PT_H264, 16, 2, 256, 0}, 0},
        {"pps 257", {PT_H264, 16, 2, 257, 0}, E(VDEC_ERR_ILLEGAL_PARAM)},
        {"sps 33", {PT_H264, 16, 33, 2, 0}, E(VDEC_ERR_ILLEGAL_PARAM)},
        {"slices 400", {PT_H264, 400, 2, 2, 0}, E(VDEC_ERR_ILLEGAL_PARAM)},
        {"slices 0", {PT_H264, 0, 2, 2, 0}, E(VDEC_ERR_ILLEGAL_PARAM)},
        {"type", {PT_H265, 16, 2, 2, 2}, E(VDEC_ERR_ILLEGAL_PARAM)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        vdec_prtcl_param q = r.p;
        EXPECT_EQ(u.ioctl(VDEC_IOC_SET_PRTCL_PARAM, &q), r.want);
    }
    // Unchanged on a receiving channel: 0; changed: not while receiving.
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    vdec_prtcl_param same = {PT_H264, 16, 2, 256, 0};
    EXPECT_EQ(u.ioctl(VDEC_IOC_SET_PRTCL_PARAM, &same), 0);
    vdec_prtcl_param changed = {PT_H264, 32, 2, 256, 0};
    EXPECT_EQ(u.ioctl(VDEC_IOC_SET_PRTCL_PARAM, &changed), E(VDEC_ERR_NOT_PERM));
    ASSERT_EQ(u.ioctl(VDEC_IOC_GET_PRTCL_PARAM, &p), 0);
    EXPECT_EQ(p.max_slice_num, 16u) << "the old values kept";
    ASSERT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    SIM_EXPORT(tarnwyn_log_clear)();
    EXPECT_EQ(u.ioctl(VDEC_IOC_SET_PRTCL_PARAM, &changed), 0);
    EXPECT_TRUE(vdectest::fw_logged("ctl 10 0 0"));
    EXPECT_TRUE(vdectest::fw_logged("ctl 11 0 0"));
    EXPECT_TRUE(vdectest::fw_logged("ctl 7 0 0"));
    // H.265 limits.
    User v;
    ASSERT_EQ(v.create(1, h265_attr()), 0);
    vdec_prtcl_param h{PT_H265, 600, 16, 16, 65};
    EXPECT_EQ(v.ioctl(VDEC_IOC_SET_PRTCL_PARAM, &h), E(VDEC_ERR_ILLEGAL_PARAM));
    h.word4 = 64;
    EXPECT_EQ(v.ioctl(VDEC_IOC_SET_PRTCL_PARAM, &h), 0) << "600 slices within the module's limit";
}

TEST_F(VdecChnTest, TandraAndPrecisionParameters)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr()), 0);
    vdec_tandra_param t{0, 1, 0x1234};
    EXPECT_EQ(u.ioctl(VDEC_IOC_SET_TANDRA_PARAM, &t), 0);
    u32 mode = 1;
    EXPECT_EQ(u.ioctl(VDEC_IOC_SET_JPEGD_PREC_MODE, &mode), E(VDEC_ERR_NOT_SUPPORT)) << "a video channel";
    // A second channel in the other mode is refused.
    User v;
    ASSERT_EQ(v.create(1, h264_attr()), 0);
    vdec_tandra_param t0{0, 0, 1};
    EXPECT_EQ(v.ioctl(VDEC_IOC_SET_TANDRA_PARAM, &t0), E(VDEC_ERR_NOT_SUPPORT));
}

// Each channel counts once in the module-wide mode; a refused check
// leaves it uncounted; after every counted channel went the next check
// sets the mode anew.
TEST_F(VdecChnTest, UserChannelModeCountsEachChannelOnce)
{
    User a, b;
    ASSERT_EQ(a.create(0, h264_attr()), 0);
    ASSERT_EQ(b.create(1, h264_attr()), 0);
    u32 m0 = 0, m1 = 1;
    EXPECT_EQ(a.ioctl(VDEC_IOC_CHECK_MODE, &m0), 0);
    EXPECT_EQ(a.ioctl(VDEC_IOC_CHECK_MODE, &m0), 0);
    EXPECT_EQ(b.ioctl(VDEC_IOC_CHECK_MODE, &m1), E(VDEC_ERR_NOT_SUPPORT));
    EXPECT_EQ(a.ioctl(VDEC_IOC_CHECK_MODE, &m1), E(VDEC_ERR_NOT_SUPPORT));
    ASSERT_EQ(a.cmd(VDEC_IOC_DESTROY_CHN), 0);
    // a counted once and is gone; b was never counted: the mode is free.
    EXPECT_EQ(b.ioctl(VDEC_IOC_CHECK_MODE, &m1), 0);
    User c;
    ASSERT_EQ(c.create(2, h264_attr()), 0);
    EXPECT_EQ(c.ioctl(VDEC_IOC_CHECK_MODE, &m0), E(VDEC_ERR_NOT_SUPPORT));
    EXPECT_EQ(c.ioctl(VDEC_IOC_CHECK_MODE, &m1), 0);
}

// ---------------------------------------------------------------- lifecycle
TEST_F(VdecChnTest, CreateOnAFileOrIndexInUse)
{
    User a, b;
    ASSERT_EQ(a.create(4, h264_attr()), 0);
    EXPECT_EQ(a.create(5, h264_attr()), E(VDEC_ERR_EXIST)) << "one channel per file";
    EXPECT_EQ(b.create(4, h264_attr()), E(VDEC_ERR_EXIST)) << "the index is taken";
    vdec_chn_attr got{};
    EXPECT_EQ(a.ioctl(VDEC_IOC_GET_CHN_ATTR, &got), 0);
    EXPECT_EQ(b.ioctl(VDEC_IOC_GET_CHN_ATTR, &got), E(VDEC_ERR_UNEXIST));
    EXPECT_EQ(b.cmd(VDEC_IOC_DESTROY_CHN), E(VDEC_ERR_UNEXIST));
    EXPECT_EQ(a.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(a.create(5, h264_attr()), 0) << "destroy then create on the same file";
}

TEST_F(VdecChnTest, StartStopAndReset)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr()), 0);
    s32 id = fw_chan(0);
    ASSERT_GE(id, 0);
    std::string start = "ctl 9 " + std::to_string(id) + " 0";
    SIM_EXPORT(tarnwyn_log_clear)();
    EXPECT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    int starts = 0;
    for (const std::string &l : vdectest::fw_log())
        starts += l == start;
    EXPECT_EQ(starts, 1) << "the firmware is started once";
    EXPECT_EQ(u.cmd(VDEC_IOC_RESET_CHN), E(VDEC_ERR_NOT_PERM)) << "refused while receiving";
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), E(VDEC_ERR_NOT_PERM)) << "destroy while receiving";
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    long uid = proc_uid(0);
    ASSERT_GE(uid, 1);
    SIM_EXPORT(tarnwyn_log_clear)();
    EXPECT_EQ(u.cmd(VDEC_IOC_RESET_CHN), 0);
    EXPECT_EQ(vdectest::fw_log(),
              (std::vector<std::string>{"ctl 10 " + std::to_string(id) + " 0", "ctl 11 " + std::to_string(id) + " 0"}));
    EXPECT_EQ(proc_uid(0), uid + 1) << "created again with a new identity";
    // The firmware is started again by the next start.
    SIM_EXPORT(tarnwyn_log_clear)();
    EXPECT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    EXPECT_TRUE(vdectest::fw_logged(start));
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    // A firmware reset that fails still leaves the channel created, with
    // a new identity, and the failure is the answer.
    SIM_EXPORT(tarnwyn_fail)(VFMW_CID_RESET_CHAN, -5, 1);
    EXPECT_EQ(u.cmd(VDEC_IOC_RESET_CHN), E(VDEC_ERR_BUSY));
    EXPECT_EQ(proc_uid(0), uid + 2);
    vdec_chn_attr got{};
    EXPECT_EQ(u.ioctl(VDEC_IOC_GET_CHN_ATTR, &got), 0);
}

TEST_F(VdecChnTest, SetAttribute)
{
    User u;
    vdec_chn_attr a = h264_attr();
    ASSERT_EQ(u.create(0, a), 0);
    s32 id = fw_chan(0);
    std::string sid = std::to_string(id);
    SIM_EXPORT(tarnwyn_log_clear)();
    EXPECT_EQ(u.ioctl(VDEC_IOC_SET_CHN_ATTR, &a), 0);
    EXPECT_TRUE(vdectest::fw_log().empty()) << "unchanged: no reset";
    vdec_chn_attr refs = a;
    refs.ref_frame_num = 8;
    EXPECT_EQ(u.ioctl(VDEC_IOC_SET_CHN_ATTR, &refs), 0);
    EXPECT_EQ(vdectest::fw_log(), (std::vector<std::string>{"ctl 10 " + sid + " 0", "ctl 11 " + sid + " 0",
                                                           "ctl 7 " + sid + " 0"}));
    struct Row {
        const char *what;
        void (*f)(vdec_chn_attr &);
    };
    const Row rows[] = {
        {"width", [](vdec_chn_attr &x) { x.pic_width = 600; }},
        {"stream buffer", [](vdec_chn_attr &x) { x.stream_buf_size += 4096; }},
        {"temporal mvp", [](vdec_chn_attr &x) { x.temporal_mvp_enable = 0; }},
        {"tmv size", [](vdec_chn_attr &x) { x.tmv_buf_size = 8192; }},
        {"frame count", [](vdec_chn_attr &x) { x.frame_buf_cnt = 3; }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        vdec_chn_attr x = refs;
        r.f(x);
        SIM_EXPORT(tarnwyn_log_clear)();
        EXPECT_EQ(u.ioctl(VDEC_IOC_SET_CHN_ATTR, &x), E(VDEC_ERR_NOT_PERM));
        EXPECT_TRUE(vdectest::fw_log().empty());
    }
    vdec_chn_attr got{};
    ASSERT_EQ(u.ioctl(VDEC_IOC_GET_CHN_ATTR, &got), 0);
    EXPECT_EQ(got.ref_frame_num, 8u);
    EXPECT_EQ(got.pic_width, 640u);
    // Within the family the type may change; its parameters start anew.
    vdec_chn_attr hevc = refs;
    hevc.type = PT_H265;
    EXPECT_EQ(u.ioctl(VDEC_IOC_SET_CHN_ATTR, &hevc), 0);
    vdec_prtcl_param p{};
    ASSERT_EQ(u.ioctl(VDEC_IOC_GET_PRTCL_PARAM, &p), 0);
    EXPECT_EQ(p.type, PT_H265);
    EXPECT_EQ(p.word4, 2u);
}

// Only the creator destroys by command; the release of the file destroys
// its channel whichever process releases it.
TEST_F(VdecChnTest, DestroyByAnotherProcess)
{
    UserProcess owner("owner"), other("other");
    owner.enter();
    int err = 0;
    struct file *f = sim_open("/dev/vdec", O_RDWR, &err);
    ASSERT_NE(f, nullptr);
    vdec_create_rec r = vdectest::create_rec(6, h264_attr());
    uint8_t *rec = owner.alloc(4096);
    memcpy(rec, &r, sizeof(r));
    {
#ifdef ISTROVA_LSAN
        // The stream memory is shared into the owner's address space, and
        // only the owner can take it back: released from another process,
        // the media memory layer keeps those pages rather than free what
        // the owner still maps. That is the memory layer's rule, not a
        // leak of the decoder's.
        __lsan::ScopedDisabler keep;
#endif
        ASSERT_EQ(sim_ioctl(f, VDEC_IOC_CREATE_CHN, (unsigned long)rec), 0);
    }
    other.enter();
    EXPECT_EQ(sim_ioctl(f, VDEC_IOC_DESTROY_CHN, 0), E(VDEC_ERR_NOT_PERM));
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 1) << "the channel is intact";
    sim_close(f);
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0) << "released there, destroyed";
    EXPECT_EQ(vpc_channels(), 0);
    User u;
    EXPECT_EQ(u.create(6, h264_attr()), 0) << "the record is free again";
}

// The firmware channel already gone: the firmware refuses its stop, the
// destroy goes on and gives back everything.
TEST_F(VdecChnTest, DestroyAfterTheFirmwareChannelIsGone)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr()), 0);
    long live = sim_live_allocations();
    s32 id = fw_chan(0);
    auto ctl = media_slot(QM_ID_VFMW, VFMW_SLOT_CONTROL, static_cast<int (*)(s32, u32, void *)>(nullptr));
    ASSERT_EQ(ctl(id, VFMW_CID_DESTROY_CHAN, nullptr), 0);
    SIM_EXPORT(tarnwyn_log_clear)();
    gate_all(3);
    sim_printk_clear();
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_TRUE(vdectest::fw_logged("ctl 10 " + std::to_string(id) + " -1"));
    EXPECT_TRUE(sim_printk_contains("destroy vfmw err!"));
    EXPECT_LT(sim_live_allocations(), live);
    EXPECT_EQ(u.create(0, h264_attr()), 0);
}

// Create failing at its later steps: the record stays free and the VF
// slot, binding, memory, firmware channel and VPC channel are given back.
TEST_F(VdecChnTest, CreateFailingAtEachStepGivesEverythingBack)
{
    User u;
    vdec_chn_attr probe{};
    (void)u.ioctl(VDEC_IOC_GET_CHN_ATTR, &probe);  // the process's scratch page
    long live = sim_live_allocations();
    struct Row {
        const char *what;
        void (*inject)();
        long want;
        const char *fw_line;  // a line the firmware must have logged
        void (*undo)() = nullptr;
    };
    // The decoder channel's post-processing channel made beforehand: the
    // VPC channel layer refuses to make it again.
    static auto vpc_slot = [](int s) { return ((void **)SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_VPC))[s]; };
    const Row rows[] = {
        {"firmware init", [] { SIM_EXPORT(tarnwyn_fail)(0, -1, 1); }, E(VDEC_ERR_NOT_READY), "init -1"},
        {"firmware memory size", [] { SIM_EXPORT(tarnwyn_fail)(-1, -1, 1); }, E(VDEC_ERR_NOMEM), "exit 0"},
        {"firmware create", [] { SIM_EXPORT(tarnwyn_fail)(VFMW_CID_CREATE_CHAN, -1, 1); },
         E(VDEC_ERR_NOT_SUPPORT), "exit 0"},
        {"configuration", [] { SIM_EXPORT(tarnwyn_fail)(VFMW_CID_CFG_CHAN, -1, 1); }, E(VDEC_ERR_NOT_SUPPORT),
         "ctl 5 0 0"},
        {"stream interface", [] { SIM_EXPORT(tarnwyn_fail)(VFMW_CID_SET_STREAM_INTF, -1, 1); },
         E(VDEC_ERR_NOT_SUPPORT), "ctl 5 0 0"},
        {"frame interface", [] { SIM_EXPORT(tarnwyn_fail)(VFMW_CID_SET_FRAME_INTF, -1, 1); },
         E(VDEC_ERR_NOT_SUPPORT), "ctl 5 0 0"},
        {"VPC channel",
         [] { ASSERT_EQ(((s32(*)(u32, u32, u32))vpc_slot(VPC_EXP_CREATE_QFBC_CHNL))(3, 0, 0), 0); },
         E(VPC_ERR_EXIST), "ctl 5 0 0", [] { ASSERT_EQ(((s32(*)(u32))vpc_slot(VPC_EXP_DESTROY_QFBC_CHNL))(3), 0); }},
        {"out buffers", [] { ASSERT_EQ(SIM_EXPORT(init_vdec_out_buffer)(3), 0); }, E(VDEC_ERR_NOMEM), "ctl 5 0 0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SIM_EXPORT(tarnwyn_log_clear)();
        r.inject();
        EXPECT_EQ(u.create(3, h264_attr()), r.want);
        EXPECT_TRUE(vdectest::fw_logged(r.fw_line)) << r.fw_line;
        EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0);
        if (r.undo)
            r.undo();
        EXPECT_EQ(vpc_channels(), 0);
        SIM_EXPORT(deinit_vdec_out_buffer)(3);
        EXPECT_EQ(sim_live_allocations(), live);
    }
    // Every allocation of a create failing in turn.
    unsigned long n = 1;
    for (; n < 400; n++) {
        SCOPED_TRACE(n);
        sim_fail_alloc_after(n);
        long r = u.create(3, h264_attr());
        sim_fail_alloc_clear();
        if (r == 0) {
            ASSERT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
            break;
        }
        EXPECT_NE(r, -ENOMEM) << "the decoder answers, not the ioctl copy";
        EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0);
        EXPECT_EQ(vpc_channels(), 0);
        EXPECT_EQ(sim_live_allocations(), live);
    }
    EXPECT_GT(n, 10u) << "the create's allocations were reached";
    EXPECT_EQ(u.create(3, h264_attr()), 0) << "the record stays free";
}

// The colour conversion of a channel's post-processing through the system
// device's CSC commands: the decoder's checks, the VPC module's answer
// passed on, the default again after a reset (a refused default is the
// reset's answer).
TEST_F(VdecChnTest, ColourConversionThroughTheSystemDevice)
{
    UserProcess app("csc_user");
    struct file *sys = app.open("/dev/sys");
    ASSERT_NE(sys, nullptr);
    auto csc = [&](unsigned cmd, s32 chn, u32 mode, u32 *got = nullptr) {
        qm_csc_conf r{};
        r.mod_id = QM_ID_VDEC;
        r.chn = (u32)chn;
        r.mode = mode;
        long v = app.ioctl(sys, cmd, &r);
        if (got)
            *got = r.mode;
        return v;
    };
    User u;
    ASSERT_EQ(u.create(0, h264_attr()), 0);
    struct Row {
        const char *what;
        unsigned cmd;
        s32 chn;
        u32 mode;
        long want;
    } rows[] = {
        {"set mode 3", SYS_IOC_SET_CSC, 0, 3, 0},
        {"user coefficients", SYS_IOC_SET_CSC, 0, 100, 0},
        {"a mode VPC refuses", SYS_IOC_SET_CSC, 0, 7, E(0xA0078003u)},
        {"channel not created", SYS_IOC_SET_CSC, 5, 3, E(VDEC_ERR_UNEXIST)},
        {"get, channel not created", SYS_IOC_GET_CSC, 5, 0, E(VDEC_ERR_UNEXIST)},
        {"negative channel", SYS_IOC_SET_CSC, -1, 3, E(VDEC_ERR_UNEXIST)},
        {"beyond one device", SYS_IOC_GET_CSC, 300, 0, E(VDEC_ERR_INVALID_DEVID)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(csc(r.cmd, r.chn, r.mode), r.want);
    }
    u32 mode = 0;
    EXPECT_EQ(csc(SYS_IOC_GET_CSC, 0, 0, &mode), 0);
    EXPECT_EQ(mode, 7u) << "VPC keeps the mode it refused (its sets stay those of mode 100)";
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    ASSERT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    ASSERT_EQ(u.cmd(VDEC_IOC_RESET_CHN), 0);
    EXPECT_EQ(csc(SYS_IOC_GET_CSC, 0, 0, &mode), 0);
    EXPECT_EQ(mode, 0u) << "the default after the reset";
    // The post-processing channel gone behind the decoder's back: the VPC
    // channel layer refuses the default, which is the reset's answer; made
    // again, the channel is destroyed as usual.
    auto vpc_slot = [](int s) { return ((void **)SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_VPC))[s]; };
    ASSERT_EQ(((s32(*)(u32))vpc_slot(VPC_EXP_DESTROY_QFBC_CHNL))(0), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_RESET_CHN), E(VPC_ERR_UNEXIST)) << "the refused default is the reset's answer";
    ASSERT_EQ(((s32(*)(u32, u32, u32))vpc_slot(VPC_EXP_CREATE_QFBC_CHNL))(0, 0, 0), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(vpc_channels(), 0);
}

// Video channels need the VPC modules while the decoder post-processes.
class VdecNoVpcTest : public VdecChnTest {
protected:
    VdecNoVpcTest() { with_vpc_ = false; }
};

TEST_F(VdecNoVpcTest, CreateNeedsTheVpcModules)
{
    User u;
    EXPECT_EQ(u.create(0, h264_attr()), E(VDEC_ERR_NOT_READY));
}

}  // namespace

namespace {

// VPC in the other processor complex: the decoder hands out raw pictures,
// needs no VPC modules and writes linear, uncompressed output.
class VdecRawTest : public VdecChnTest {
protected:
    VdecRawTest()
    {
        media_props_ = {"vpc-in-zqvcore = <1>"};
        with_vpc_ = false;
    }
};

TEST_F(VdecRawTest, RawPictureMode)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr()), 0) << "no VPC modules needed";
    vdec_chn_param p{};
    ASSERT_EQ(u.ioctl(VDEC_IOC_GET_CHN_PARAM, &p), 0);
    EXPECT_EQ(p.compress_mode, 0u);
    EXPECT_EQ(p.video_format, 0u);
    p.compress_mode = 3;
    p.video_format = 1;
    ASSERT_EQ(u.ioctl(VDEC_IOC_SET_CHN_PARAM, &p), 0);
    ASSERT_EQ(u.ioctl(VDEC_IOC_GET_CHN_PARAM, &p), 0);
    EXPECT_EQ(p.compress_mode, 0u) << "the channel's own layout";
    EXPECT_EQ(p.video_format, 0u);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    uint8_t *b = u.p.alloc(64);
    struct Row {
        u32 w, h, f, eos;
    } rows[] = {{1920, 1080, 12, 0}, {1920, 1080, 12, 1}, {100, 1080, 1, 0}, {1920, 100, 1, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " format " + std::to_string(r.f));
        vdec_send_rec s{};
        s.stream.len = 10;
        s.stream.display = 1;
        s.stream.end_of_stream = r.eos;
        s.stream.addr = (u64)(uintptr_t)b;
        s.out.width = r.w;
        s.out.height = r.h;
        s.out.pixel_format = r.f;
        s.out.buffer_size = 1u << 30;
        s.out.buffer_addr = (u64)(uintptr_t)b;
        EXPECT_EQ(u.ioctl(VDEC_IOC_SEND_STREAM, &s), E(VDEC_ERR_ILLEGAL_PARAM));
    }
    EXPECT_EQ(media_table(QM_ID_VPC), nullptr);
    qm_csc_conf csc{};
    csc.mod_id = QM_ID_VDEC;
    csc.mode = 1;
    UserProcess app("csc_user");
    struct file *sys = app.open("/dev/sys");
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(app.ioctl(sys, SYS_IOC_SET_CSC, &csc), E(VDEC_ERR_NOT_SUPPORT)) << "no post-processing here";
    EXPECT_EQ(app.ioctl(sys, SYS_IOC_GET_CSC, &csc), E(VDEC_ERR_NOT_SUPPORT));
}

}  // namespace
