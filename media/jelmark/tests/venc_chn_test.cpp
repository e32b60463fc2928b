// H.264 channels through the "venc" device over the encoder unit, rate
// control and the H.264 module: creation and destruction, the refusals and
// their codes, a failure at each creation step leaving nothing behind,
// reception start and stop, and the owner rule for destroy and close.
#include <memory>
#include <string>

#include "vpu_fixture.h"

#include "h264e.h"
#include "kaspind.h"
#include "pessarn.h"
#include "venc_chn.h"
#include "venc_vf.h"

namespace {

using mediatest::UserProcess;
using vputest::logged;

constexpr long E(u32 code) { return (long)(s32)code; }
constexpr u32 kCreate = 0x40744500, kDestroy = 0x00004501, kStart = 0x40044504, kStop = 0x00004505;

struct AttrCase {
    const char *name;
    u32 w, h, by_frame, rc_mode;
};

class VencChn : public vputest::VpuTest {
protected:
    VencChn() { cores_ = {2, 2}; }  // two devices of two cores
    void SetUp() override
    {
        vputest::VpuTest::SetUp();
        if (HasFatalFailure())
            return;
        load("h264e");
        a_ = std::make_unique<UserProcess>("venc_a");
        b_ = std::make_unique<UserProcess>("venc_b");
    }
    void TearDown() override
    {
        b_.reset();
        a_.reset();
        vputest::VpuTest::TearDown();
    }

    // A FIXQP (or CBR) H.264 attribute of w x h.
    static venc_chn_attr attr(u32 w, u32 h, u32 rc_mode = 6, u32 by_frame = 1)
    {
        venc_chn_attr a = {};
        a.type = VENC_PT_H264;
        a.max_pic_width = w;
        a.max_pic_height = h;
        a.buf_size = w * h * 2;
        a.by_frame = by_frame;
        a.pic_width = w;
        a.pic_height = h;
        a.rc[0] = rc_mode;
        a.rc[1] = 30;  // GOP
        if (rc_mode == 6) {
            a.rc[2] = 30;
            a.rc[3] = 30;
            a.rc[4] = 30;  // I QP
            a.rc[5] = 32;  // P QP
        } else {
            a.rc[2] = 1;  // statistics time
            a.rc[3] = 30;
            a.rc[4] = 30;
            a.rc[5] = 400;  // kbit/s
        }
        return a;
    }
    // The create record with the attribute in `p`'s memory.
    static venc_create_rec rec(UserProcess &p, s32 chn, const venc_chn_attr &a, u64 ex = 0, u32 event_pid = 0)
    {
        u8 *ua = p.alloc(sizeof(a));
        memcpy(ua, &a, sizeof(a));
        venc_create_rec r = {};
        r.attr_addr = (u64)(uintptr_t)ua;
        r.attr_ex_addr = ex;
        r.event_pid = event_pid;
        r.chn_id = chn;
        r.user_chn = chn + 1000;
        return r;
    }
    u32 h264_destroy(s32 chn)
    {
        return media_slot(QM_ID_H264E, H264E_DESTROY_CHN, static_cast<u32 (*)(s32)>(nullptr))(chn);
    }
    u32 rc_destroy(s32 chn)
    {
        return media_slot(QM_ID_RC, RC_SLOT_DESTROY_CHN, static_cast<u32 (*)(u32)>(nullptr))((u32)chn);
    }
    // Nothing of channel `chn` is left in the layer, rate control, the
    // codec or the scheduler.
    void expect_chn_gone(s32 chn)
    {
        EXPECT_EQ(dfx(chn).used, 0u);
        EXPECT_EQ(h264_destroy(chn), H264E_ERR_UNEXIST);
        EXPECT_NE(rc_destroy(chn), 0u);
    }
    static const venc_dfx_record &dfx(s32 chn) { return (*SIM_EXPORT(g_venc_dfx_info))[chn]; }
    static void set_fail(unsigned step)
    {
        sim_set_current(nullptr);
        ASSERT_GT(sim_write_file("/sys/module/jelmark/parameters/create_fail_step", std::to_string(step)), 0);
    }

    std::unique_ptr<UserProcess> a_, b_;
};

// Channels of several sizes and rate-control modes are created, hold a
// codec channel, refuse a second create, and go without a trace.
TEST_F(VencChn, CreateAndDestroy)
{
    const AttrCase cases[] = {
        {"qcif fixqp by frame", 176, 144, 1, 6},
        {"cif cbr by pack", 352, 288, 0, 1},
        {"720p fixqp", 1280, 720, 1, 6},
        {"1080p cbr", 1920, 1080, 1, 1},
    };
    s32 chn = 3;
    for (const AttrCase &c : cases) {
        SCOPED_TRACE(c.name);
        struct file *f = a_->open("/dev/venc");
        ASSERT_NE(f, nullptr);
        venc_create_rec r = rec(*a_, chn, attr(c.w, c.h, c.rc_mode, c.by_frame));
        ASSERT_EQ(a_->ioctl(f, kCreate, &r), 0);
        const venc_dfx_record &d = dfx(chn);
        EXPECT_EQ(d.used, 1u);
        EXPECT_EQ(d.type, VENC_PT_H264);
        EXPECT_EQ(d.pid, (u32)a_->task()->tgid);
        // The file is bound; another file cannot take the id.
        EXPECT_EQ(a_->ioctl(f, kCreate, &r), E(VENC_ERR_EXIST));
        struct file *g = a_->open("/dev/venc");
        EXPECT_EQ(a_->ioctl(g, kCreate, &r), E(VENC_ERR_EXIST));
        a_->close(g);
        int none = 0;
        EXPECT_EQ(a_->ioctl(f, kDestroy, &none), 0);
        expect_chn_gone(chn);
        EXPECT_EQ(a_->ioctl(f, kDestroy, &none), E(VENC_ERR_UNEXIST));
        a_->close(f);
        chn += 256;  // alternate devices' id ranges on the second case on
        if (chn >= 512)
            chn -= 511;
    }
}

// Refusals with their codes; none leaves a channel behind.
TEST_F(VencChn, CreateRefusals)
{
    struct Case {
        const char *name;
        s32 chn;
        venc_chn_attr a;
        bool null_attr;
        u32 code;
    };
    venc_chn_attr bad_rc = attr(176, 144, 16);
    venc_chn_attr bad_gop = attr(176, 144);
    bad_gop.gop[0] = 1;
    venc_chn_attr bad_frame = attr(176, 144, 6, 2);
    venc_chn_attr h265 = attr(176, 144);
    h265.type = 265;
    venc_chn_attr tiny = attr(100, 100);
    tiny.pic_width = tiny.max_pic_width = 16;
    const Case cases[] = {
        {"id 512", 512, attr(176, 144), false, VENC_ERR_UNEXIST},
        {"id -1", -1, attr(176, 144), false, VENC_ERR_UNEXIST},
        {"attribute not readable", 4, attr(176, 144), true, VENC_ERR_ILLEGAL_PARAM},
        {"H.265 rate control on H.264", 4, bad_rc, false, VENC_ERR_ILLEGAL_PARAM},
        {"GOP mode 1", 4, bad_gop, false, VENC_ERR_NOT_SUPPORT},
        {"by_frame 2", 4, bad_frame, false, VENC_ERR_ILLEGAL_PARAM},
        {"H.265 without its encoder", 4, h265, false, VENC_ERR_NOT_READY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct file *f = a_->open("/dev/venc");
        venc_create_rec r = rec(*a_, c.chn, c.a);
        if (c.null_attr)
            r.attr_addr = 0;
        EXPECT_EQ(a_->ioctl(f, kCreate, &r), E(c.code));
        a_->close(f);
        if (c.chn >= 0 && c.chn < 512)
            expect_chn_gone(c.chn);
    }
    // A picture below the minimum is refused by the resolution check.
    struct file *f = a_->open("/dev/venc");
    venc_create_rec r = rec(*a_, 4, tiny);
    EXPECT_NE(a_->ioctl(f, kCreate, &r), 0);
    expect_chn_gone(4);
    // Without the H.264 module.
    EXPECT_EQ(sim_module_unload("h264e"), 0);
    loaded_.pop_back();
    sim_printk_clear();
    r = rec(*a_, 4, attr(176, 144));
    EXPECT_EQ(a_->ioctl(f, kCreate, &r), E(VENC_ERR_NOT_READY));
    EXPECT_TRUE(logged("h264e module not loaded"));
    EXPECT_NE(rc_destroy(4), 0u);
}

// A failure at each creation step gives back what the steps before it
// took: the rate-control channel, the codec channel, the scheduler
// registration, the placement and the memory context. The same id is then
// created cleanly.
TEST_F(VencChn, FailureAtEachCreateStepLeavesNothing)
{
    const struct {
        unsigned step;
        const char *name;
    } steps[] = {{1, "rate-control channel"}, {2, "maximum QP and GOP"}, {3, "codec channel"},
                 {4, "picture queues"},       {5, "scheduler registration"}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        set_fail(s.step);
        struct file *f = a_->open("/dev/venc");
        venc_create_rec r = rec(*a_, 7, attr(176, 144));
        EXPECT_NE(a_->ioctl(f, kCreate, &r), 0);
        expect_chn_gone(7);
        set_fail(0);
        // Nothing stayed registered: the full creation succeeds and the
        // file was not bound by the failure.
        EXPECT_EQ(a_->ioctl(f, kCreate, &r), 0);
        int none = 0;
        EXPECT_EQ(a_->ioctl(f, kDestroy, &none), 0);
        expect_chn_gone(7);
        a_->close(f);
    }
}

// Reception: a receiving channel refuses destroy; counted and endless
// starts; stop lets destroy go on.
TEST_F(VencChn, StartStopAndDestroyWhileReceiving)
{
    struct file *f = a_->open("/dev/venc");
    venc_create_rec r = rec(*a_, 9, attr(176, 144));
    ASSERT_EQ(a_->ioctl(f, kCreate, &r), 0);
    int none = 0;
    const struct {
        s32 count;
        long want;
    } starts[] = {{0, E(VENC_ERR_ILLEGAL_PARAM)}, {-2, E(VENC_ERR_ILLEGAL_PARAM)}, {5, 0}, {5, E(VENC_ERR_NOT_PERM)},
                  {-1, 0}};
    for (const auto &s : starts) {
        SCOPED_TRACE(s.count);
        s32 n = s.count;
        EXPECT_EQ(a_->ioctl(f, kStart, &n), s.want);
    }
    EXPECT_EQ(a_->ioctl(f, kDestroy, &none), E(VENC_ERR_NOT_PERM));
    EXPECT_EQ(dfx(9).used, 1u);
    EXPECT_EQ(a_->ioctl(f, kStop, &none), 0);
    s32 n = 3;
    EXPECT_EQ(a_->ioctl(f, kStart, &n), 0);
    EXPECT_EQ(a_->ioctl(f, kStop, &none), 0);
    EXPECT_EQ(a_->ioctl(f, kDestroy, &none), 0);
    expect_chn_gone(9);
    // Start and stop on a file without a channel.
    EXPECT_EQ(a_->ioctl(f, kStart, &n), E(VENC_ERR_UNEXIST));
    EXPECT_EQ(a_->ioctl(f, kStop, &none), E(VENC_ERR_UNEXIST));
}

// Destroy belongs to the creating thread group: another process using the
// same file is refused and the channel stays; the creator's close stops
// and destroys it.
TEST_F(VencChn, OnlyTheCreatorDestroysAndCloses)
{
    struct file *f = a_->open("/dev/venc");
    venc_create_rec r = rec(*a_, 11, attr(352, 288));
    ASSERT_EQ(a_->ioctl(f, kCreate, &r), 0);
    s32 n = -1;
    ASSERT_EQ(a_->ioctl(f, kStart, &n), 0);
    int none = 0;
    sim_printk_clear();
    EXPECT_EQ(b_->ioctl(f, kDestroy, &none), E(VENC_ERR_UNEXIST));
    EXPECT_TRUE(logged("is inconsistent with current pid"));
    EXPECT_EQ(dfx(11).used, 1u);
    a_->close(f);
    expect_chn_gone(11);
}

}  // namespace

namespace {

// Tandra mode: the user's stream buffer must be device memory. A plain
// user buffer is refused with 0xA0088011 and leaves nothing: no channel in
// rate control or the codec, the file unbound, and the user-mode count
// given back, so that a default-mode channel is created afterwards.
TEST_F(VencChn, TandraModeBufferNotDeviceMemory)
{
    const u32 len = 256 * 1024;
    u8 *buf = a_->alloc(len);
    venc_chn_attr_ex ex = {};
    memcpy(ex.mode, "TANDRA", 6);
    ex.buf_addr = (u64)(uintptr_t)buf;
    ex.buf_len = len;
    u8 *uex = a_->alloc(sizeof(ex));
    memcpy(uex, &ex, sizeof(ex));
    struct file *f = a_->open("/dev/venc");
    venc_create_rec r = rec(*a_, 20, attr(176, 144), (u64)(uintptr_t)uex, (u32)b_->task()->tgid);
    sim_printk_clear();
    EXPECT_EQ(a_->ioctl(f, kCreate, &r), E(VENC_ERR(0x11)));
    EXPECT_TRUE(logged("dvpp_check_mem fail"));
    expect_chn_gone(20);
    // An extended attribute that cannot be read.
    r.attr_ex_addr = 8;
    EXPECT_EQ(a_->ioctl(f, kCreate, &r), E(VENC_ERR_ILLEGAL_PARAM));
    expect_chn_gone(20);
    venc_create_rec d = rec(*a_, 20, attr(176, 144));
    EXPECT_EQ(a_->ioctl(f, kCreate, &d), 0);
    int none = 0;
    EXPECT_EQ(a_->ioctl(f, kDestroy, &none), 0);
}

// The modes do not mix: while a default-mode channel exists, a tandra-mode
// creation is refused with 0xA0088008 and leaves no trace of its channel;
// the default-mode channel is untouched and, once it is gone, the same
// tandra creation gets as far as its buffer check.
TEST_F(VencChn, TandraModeWhileADefaultChannelExists)
{
    struct file *f = a_->open("/dev/venc");
    venc_create_rec d = rec(*a_, 21, attr(176, 144));
    ASSERT_EQ(a_->ioctl(f, kCreate, &d), 0);
    const u32 len = 256 * 1024;
    venc_chn_attr_ex ex = {};
    memcpy(ex.mode, "TANDRA", 6);
    ex.buf_addr = (u64)(uintptr_t)a_->alloc(len);
    ex.buf_len = len;
    u8 *uex = a_->alloc(sizeof(ex));
    memcpy(uex, &ex, sizeof(ex));
    struct file *g = a_->open("/dev/venc");
    venc_create_rec t = rec(*a_, 22, attr(176, 144), (u64)(uintptr_t)uex, (u32)b_->task()->tgid);
    EXPECT_EQ(a_->ioctl(g, kCreate, &t), E(VENC_ERR_NOT_SUPPORT));
    expect_chn_gone(22);
    EXPECT_EQ(dfx(21).used, 1u);
    int none = 0;
    EXPECT_EQ(a_->ioctl(f, kDestroy, &none), 0);
    expect_chn_gone(21);
    EXPECT_EQ(a_->ioctl(g, kCreate, &t), E(VENC_ERR(0x11)));  // a plain buffer, not device memory
    expect_chn_gone(22);
    a_->close(g);
    a_->close(f);
}

// The event threads of the physical function exist from load on, on
// every device, except on the chip types whose events need none.
class VencEventThreads : public vputest::VpuTest, public ::testing::WithParamInterface<unsigned> {
protected:
    VencEventThreads()
    {
        chip_type_ = GetParam();
        cores_ = {2, 2};
    }
};

TEST_P(VencEventThreads, ExistOnlyWhereNeeded)
{
    const unsigned t = GetParam();
    const bool needed = t != 1 && t != 2 && t != 3 && t != 6;
    for (u32 d = 0; d < 2; d++) {
        EXPECT_EQ(SIM_EXPORT(venc_event_thread_running)(d, 0), needed) << "device " << d;
        EXPECT_FALSE(SIM_EXPORT(venc_event_thread_running)(d, 1)) << "device " << d;
    }
    // Chip type 0 binds each device's VF-0 thread to the device's encoder
    // thread CPUs.
    for (u32 d = 0; d < 2 && t == 0; d++) {
        struct dvpp_device_info *info = media_slot(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO,
                                                   static_cast<dvpp_device_info *(*)(void)>(nullptr))();
        ASSERT_NE(info, nullptr);
        struct task_struct *k = SIM_EXPORT(venc_event_thread_task)(d, 0);
        ASSERT_NE(k, nullptr);
        ASSERT_NE(info->venc_thread_cpumask[d], nullptr);
        int first = -1;
        for (int c = 0; c < 64 && first < 0; c++)
            if (info->venc_thread_cpumask[d][0] & (1ul << c))
                first = c;
        ASSERT_GE(first, 0) << "device " << d << " has encoder thread CPUs";
        EXPECT_EQ(sim_task_bound_cpu(k), first) << "device " << d;
    }
    // Out of range: nothing happens.
    SIM_EXPORT(wake_up_venc_submit_thread)(2, 0);
    SIM_EXPORT(wake_up_venc_submit_thread)(0, 9);
    EXPECT_FALSE(SIM_EXPORT(venc_event_thread_running)(2, 0));
}

// The fixture's chip descriptions give types 0, 2, 3 and 4 on two devices.
INSTANTIATE_TEST_SUITE_P(ChipTypes, VencEventThreads, ::testing::Values(0u, 2u, 3u, 4u),
                         [](const ::testing::TestParamInfo<unsigned> &i) { return "chip" + std::to_string(i.param); });

}  // namespace
