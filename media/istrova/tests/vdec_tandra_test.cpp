// Tandra mode in virtual time: the events a video channel's process gets
// through the event scheduler (read back from sim/marlusk) from the tandra
// thread's checks, the send time-out timer and the error-buffer drain.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vdec_fixture.h"

#include "marlusk.h"

namespace {

using vdectest::h264_attr;
using vdectest::VdecTest;
using mediatest::UserProcess;

constexpr long E(u32 code) { return (long)(s32)code; }

class VdecTandraTest : public VdecTest {
protected:
    struct Event {
        u32 id, sub;
        u64 user_data;
        u32 usr_chn;
    };
    // Every event the process got since the last call, oldest first.
    std::vector<Event> events(User &u)
    {
        std::vector<Event> out;
        int pid = u.p.task()->tgid;
        while (SIM_EXPORT(marlusk_test_count)(pid) > 0) {
            uint8_t ev[DVPP_SCHED_EVENT_SIZE], msg[64];
            u32 dev = 0;
            if (SIM_EXPORT(marlusk_test_take)(pid, ev, &dev, msg, sizeof(msg)) != 40)
                break;
            Event e{};
            memcpy(&e.id, ev + DVPP_EVENT_ID_OFF, 4);
            memcpy(&e.sub, ev + DVPP_EVENT_SUBID_OFF, 4);
            memcpy(&e.user_data, msg, 8);
            memcpy(&e.usr_chn, msg + 36, 4);
            out.push_back(e);
        }
        return out;
    }
    static std::vector<u32> subs(const std::vector<Event> &ev)
    {
        std::vector<u32> s;
        for (const Event &e : ev)
            s.push_back(e.sub);
        return s;
    }
    void tandra(User &u, u32 mpi_mode, u64 user_data = 0x1234)
    {
        vdec_tandra_param t{0, mpi_mode, user_data};
        ASSERT_EQ(u.ioctl(VDEC_IOC_SET_TANDRA_PARAM, &t), 0);
    }
    // An out buffer the firmware gave up (event 128): an error picture.
    static void error_picture(s32 id, u64 addr)
    {
        vdec_out_buf ob{};
        ob.buffer_addr = addr;
        vfmw_evt_err_buf e{};
        e.out_buf = (u64)(uintptr_t)&ob;
        e.err_code = 4;
        ASSERT_EQ(SIM_EXPORT(tarnwyn_raise_event)(id, 128, &e, sizeof(e)), 0);
    }
    long get(User &u, u64 *out_addr = nullptr)
    {
        if (!bufs_)
            bufs_ = u.alloc(4096);
        vdec_get_image_rec g{};
        g.milli_sec = 0;
        g.pic_info_addr = (u64)(uintptr_t)bufs_;
        g.frame_info_addr = (u64)(uintptr_t)(bufs_ + 352);
        g.ext_info_addr = (u64)(uintptr_t)(bufs_ + 392);
        long r = u.ioctl(VDEC_IOC_GET_IMAGE, &g);
        if (r == 0 && out_addr)
            memcpy(out_addr, bufs_ + 144, 8);
        return r;
    }
    long release(User &u)
    {
        uint8_t rec[352];
        memcpy(rec, bufs_, sizeof(rec));
        return u.ioctl(VDEC_IOC_RELEASE_IMAGE, &rec);
    }
    // Sends `n` bytes of a made-up unit without waiting: its answer.
    long send_bytes(User &u, u32 n, s32 ms, u64 pts = 1)
    {
        if (!stream_ || stream_len_ < n) {
            stream_ = u.alloc(n);
            stream_len_ = n;
            for (u32 i = 0; i < n; i++)
                stream_[i] = (uint8_t)(i * 13 + 1);
        }
        return u.send(stream_, n, pts, ms);
    }
    // Word `w` of the channel's status record.
    static u32 state_word(User &u, int w)
    {
        u32 rec[18] = {};
        EXPECT_EQ(u.ioctl(VDEC_IOC_GET_CHN_STATE, &rec), 0);
        return rec[w];
    }
    // The channel timer's ticks seen by channel `chn` (the TimerCnt column
    // of the decoder's proc listing), -1 when the row is absent.
    static long timer_ticks(u32 chn)
    {
        std::string s;
        if (sim_read_file("/proc/umap/vdec", &s) != 0)
            return -1;
        size_t pos = s.find("TimerCnt");
        if (pos == std::string::npos || (pos = s.find('\n', pos)) == std::string::npos)
            return -1;
        for (pos++; pos < s.size() && s[pos] != '\n';) {
            unsigned id;
            int fps, send_fps, ticks;
            if (sscanf(s.c_str() + pos, "%u %d %d %d", &id, &fps, &send_fps, &ticks) == 4 && id == chn)
                return ticks;
            size_t end = s.find('\n', pos);
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        return -1;
    }
    uint8_t *bufs_ = nullptr;
    uint8_t *stream_ = nullptr;
    u32 stream_len_ = 0;
};

// A channel that found its ring full is told the ring has room again (64)
// by the tandra thread once the writer has 7/8 of the ring free (the ring's
// reserve not counted), once; with one byte fewer free, not at all. The
// firmware reads nothing meanwhile, so only the thread's check can tell.
TEST_F(VdecTandraTest, NotFullAtSevenEighthsFreeAndNotOneByteBelow)
{
    struct Row {
        const char *what;
        u32 short_by;  // bytes fewer free than 7/8 of the ring
        std::vector<u32> want;
    } rows[] = {
        {"exactly 7/8 free", 0, {64}},
        {"one byte below", 1, {}},
    };
    // A 128 x 128 channel's stream ring and the bytes it keeps free.
    const u32 ring = 16384, reserve = 32;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        stream_ = nullptr;  // the memory of the row's own process
        stream_len_ = 0;
        User u;
        ASSERT_EQ(u.create(0, h264_attr(128, 128)), 0);
        s32 id = fw_chan(0);
        SIM_EXPORT(tarnwyn_pause)(id, true);
        tandra(u, 0);
        ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
        // What a unit takes of the ring beside its own bytes (end codes).
        ASSERT_EQ(send_bytes(u, 100, 0, 1), 0);
        const u32 extra = state_word(u, 1) - 100;
        ASSERT_LT(extra, 100u);
        // Held bytes that leave exactly 7/8 free (or one byte less).
        const u32 held = ring - ring * 7 / 8 - reserve + r.short_by;
        ASSERT_EQ(send_bytes(u, held - (100 + extra) - extra, 0, 2), 0);
        ASSERT_EQ(state_word(u, 1), held);
        // A check of the tandra thread that is already due runs now, while
        // the ring is not yet marked full: the next one is due only when
        // the clock moves.
        sim_run_pending();
        // A unit that fits the ring but not its free room: full.
        EXPECT_EQ(send_bytes(u, ring - held, 0, 3), E(VDEC_ERR_BUF_FULL));
        EXPECT_TRUE(events(u).empty());
        sim_time_advance_ms(300);
        EXPECT_EQ(subs(events(u)), r.want);
        sim_time_advance_ms(300);
        EXPECT_TRUE(events(u).empty()) << "told once";
        EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    }
}

// The 4 ms channel timer re-arms itself only while the module is ready:
// once the module stops (the last file of the system device closed), no
// channel sees another tick however long it waits (the listing, refused
// while the module is stopped, shows the count once it is ready again);
// started again, the timer runs again.
TEST_F(VdecTandraTest, ChannelTimerStopsOutsideTheReadyState)
{
    User u;
    ASSERT_EQ(u.create(2, h264_attr(128, 128)), 0);
    long t0 = timer_ticks(2);
    ASSERT_GE(t0, 0);
    sim_time_advance_ms(100);
    long t1 = timer_ticks(2);
    EXPECT_GT(t1, t0) << "ticks while the module is ready";
    {
        UserProcess sysp("sys_user");
        struct file *s = sysp.open("/dev/sys");
        ASSERT_NE(s, nullptr);
        sysp.close(s);
    }
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), E(VDEC_ERR_NOT_READY)) << "the module stopped";
    sim_time_advance_ms(1000);
    UserProcess sysp("sys_user2");
    struct file *s = sysp.open("/dev/sys");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(timer_ticks(2), t1) << "no tick while stopped";
    sim_time_advance_ms(100);
    EXPECT_GT(timer_ticks(2), t1) << "ticks again once ready";
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// A finished frame waiting on busy is told once (65), again after each
// release while frames still wait, and not once busy is empty; the tandra
// thread's check finds a frame that arrived before the channel was in
// tandra mode.
TEST_F(VdecTandraTest, CompleteOncePerPendingFrameUntilARelease)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    s32 id = fw_chan(0);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    error_picture(id, 0x400000);
    sim_time_advance_ms(200);
    EXPECT_TRUE(events(u).empty()) << "not in tandra mode yet";
    tandra(u, 0, 0xFEED);
    sim_time_advance_ms(200);
    std::vector<Event> ev = events(u);
    ASSERT_EQ(subs(ev), std::vector<u32>{65}) << "the tandra thread's check found the waiting frame";
    EXPECT_EQ(ev[0].id, 1u);
    EXPECT_EQ(ev[0].user_data, 0xFEEDu);
    EXPECT_EQ(ev[0].usr_chn, 7u);
    error_picture(id, 0x500000);
    sim_time_advance_ms(300);
    EXPECT_TRUE(events(u).empty()) << "65 is pending: not again";
    u64 a = 0;
    ASSERT_EQ(get(u, &a), 0);
    EXPECT_EQ(a, 0x400000u);
    EXPECT_EQ(release(u), 0);
    EXPECT_EQ(subs(events(u)), std::vector<u32>{65}) << "a frame still waits after the release";
    ASSERT_EQ(get(u, &a), 0);
    EXPECT_EQ(a, 0x500000u);
    EXPECT_EQ(release(u), 0);
    sim_time_advance_ms(300);
    EXPECT_TRUE(events(u).empty()) << "nothing waits";
    EXPECT_EQ(get(u), E(VDEC_ERR_BUF_EMPTY));
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// A channel destroyed and created again before the tandra thread's next
// pass stays on its work list (the re-add cancels the pending delete), and
// the thread checks it again.
TEST_F(VdecTandraTest, RecreatedChannelStaysOnTheWorkList)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    sim_time_advance_ms(100);
    ASSERT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    s32 id = fw_chan(0);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    error_picture(id, 0x400000);
    tandra(u, 0);
    sim_time_advance_ms(200);
    EXPECT_EQ(subs(events(u)), std::vector<u32>{65});
    // Destroyed for good: the next pass merges the delete and finds no
    // channel to check.
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    ASSERT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    sim_time_advance_ms(200);
    EXPECT_TRUE(events(u).empty());
}

// Send time-out mode: a send that finds the ring full is answered at once
// and arms the timer with its time-out; when the ring is still full then,
// event 68 (id 21); the next send stops the timer.
TEST_F(VdecTandraTest, SendTimeoutGivesEvent68)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    s32 id = fw_chan(0);
    SIM_EXPORT(tarnwyn_pause)(id, true);
    tandra(u, 1, 0xABC);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    int sent = 0;
    long r = 0;
    while ((r = send_bytes(u, 8000, 0)) == 0)
        sent++;
    ASSERT_EQ(r, E(VDEC_ERR_BUF_FULL));
    ASSERT_GT(sent, 0);
    sim_time_advance_ms(1000);
    EXPECT_TRUE(events(u).empty()) << "a send without a time-out arms nothing";
    EXPECT_EQ(send_bytes(u, 8000, 200), E(VDEC_ERR_BUF_FULL)) << "answered at once";
    sim_time_advance_ms(150);
    EXPECT_TRUE(events(u).empty()) << "not yet";
    sim_time_advance_ms(100);
    std::vector<Event> ev = events(u);
    ASSERT_EQ(subs(ev), std::vector<u32>{68});
    EXPECT_EQ(ev[0].id, 21u) << "a send time-out channel's events";
    EXPECT_EQ(ev[0].user_data, 0xABCu);
    // Armed again, then stopped by the next send before it expires.
    EXPECT_EQ(send_bytes(u, 8000, 200), E(VDEC_ERR_BUF_FULL));
    sim_time_advance_ms(100);
    EXPECT_EQ(send_bytes(u, 8000, 0), E(VDEC_ERR_BUF_FULL));
    sim_time_advance_ms(500);
    EXPECT_TRUE(events(u).empty()) << "the timer was stopped";
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// A channel whose firmware stopped taking its stream: after two abnormal
// checks five seconds apart with the same left bytes and counts, event 69
// once, and 70 for its pending end of stream; never again while it stays
// stuck.
TEST_F(VdecTandraTest, StalledChannelGetsAbnormalEventsOnce)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    s32 id = fw_chan(0);
    SIM_EXPORT(tarnwyn_pause)(id, true);
    tandra(u, 0);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send_bytes(u, 100, 0, 10 + i), 0);
    // One picture announced before the firmware stalled.
    (void)SIM_EXPORT(tarnwyn_raise_event)(id, 5, nullptr, 0);
    ASSERT_EQ(u.send(nullptr, 0, 99, 0, 1), 0) << "the end of stream, left pending";
    EXPECT_TRUE(events(u).empty());
    // The abnormal check runs every 5 s: the first takes the snapshot, the
    // next finds nothing moved.
    for (int i = 0; i < 3; i++)
        sim_time_advance_ms(6000);
    EXPECT_EQ(subs(events(u)), (std::vector<u32>{69, 70}));
    for (int i = 0; i < 3; i++)
        sim_time_advance_ms(6000);
    EXPECT_TRUE(events(u).empty()) << "stuck, but told once";
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// The stall test counts the stream bytes the firmware read and has not
// released as left: a channel whose firmware took every unit but keeps 3
// bytes unreleased, its counters standing still, is never stuck; with 4
// bytes kept it is, once (69, and 70 for its pending end of stream).
TEST_F(VdecTandraTest, StallNeedsFourBytesLeft)
{
    struct Row {
        u32 kept;
        std::vector<u32> want;
    } rows[] = {
        {3, {}},
        {4, {69, 70}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.kept) + " bytes kept");
        stream_ = nullptr;  // the memory of the row's own process
        stream_len_ = 0;
        User u;
        ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
        s32 id = fw_chan(0);
        SIM_EXPORT(tarnwyn_pause)(id, true);
        SIM_EXPORT(tarnwyn_hold_back)(id, r.kept);
        tandra(u, 0);
        ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(send_bytes(u, 100, 0, 10 + i), 0);
        (void)SIM_EXPORT(tarnwyn_raise_event)(id, 5, nullptr, 0);
        ASSERT_EQ(u.send(nullptr, 0, 99, 0, 1), 0) << "the end of stream, left pending";
        SIM_EXPORT(tarnwyn_pause)(id, false);
        ASSERT_TRUE(simtest::wait_until(
            [&] {
                struct tarnwyn_counts c = fw_counts(id);
                return c.units == 4 && c.parked == 1;
            },
            "the firmware takes the three units and the end of stream"));
        EXPECT_EQ(take_units(id).size(), 4u);
        EXPECT_EQ(state_word(u, 1), r.kept) << "left: the ring's bytes not yet given back";
        for (int i = 0; i < 3; i++)
            sim_time_advance_ms(6000);
        EXPECT_EQ(subs(events(u)), r.want);
        for (int i = 0; i < 3; i++)
            sim_time_advance_ms(6000);
        EXPECT_TRUE(events(u).empty()) << "told once at most";
        // The kept bytes go back: the ring is empty again.
        SIM_EXPORT(tarnwyn_hold_back)(id, 0);
        EXPECT_TRUE(simtest::wait_until([&] { return state_word(u, 1) == 0; }, "the kept bytes released"));
        EXPECT_EQ(fw_counts(id).release_errors, 0u);
        EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    }
}

// An end of stream sent while the firmware still holds stream bytes waits;
// once the firmware has taken everything and holds nothing, the tandra
// thread tells it (66), once.
TEST_F(VdecTandraTest, EndOfStreamAfterTheDrain)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    s32 id = fw_chan(0);
    SIM_EXPORT(tarnwyn_pause)(id, true);
    tandra(u, 0);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    ASSERT_EQ(send_bytes(u, 3000, 0, 10), 0);
    ASSERT_EQ(send_bytes(u, 2000, 0, 11), 0);
    ASSERT_EQ(u.send(nullptr, 0, 99, 0, 1), 0);
    sim_time_advance_ms(300);
    EXPECT_TRUE(events(u).empty()) << "the stream is still in the ring";
    SIM_EXPORT(tarnwyn_pause)(id, false);
    ASSERT_TRUE(fw_settled(id));
    sim_time_advance_ms(300);
    EXPECT_TRUE(events(u).empty()) << "the firmware still holds the units";
    std::vector<Unit> units = take_units(id);
    EXPECT_GE(units.size(), 2u);
    sim_time_advance_ms(300);
    EXPECT_EQ(subs(events(u)), std::vector<u32>{66});
    sim_time_advance_ms(300);
    EXPECT_TRUE(events(u).empty()) << "told once";
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// Poll: readable while a picture waits on busy, not once it was fetched;
// a file without a created channel is never readable.
TEST_F(VdecTandraTest, PollIsReadableWhileAPictureWaits)
{
    User u;
    EXPECT_EQ(sim_poll(u.f), 0u) << "no channel";
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    s32 id = fw_chan(0);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    EXPECT_EQ(sim_poll(u.f), 0u);
    error_picture(id, 0x400000);
    EXPECT_EQ(sim_poll(u.f), 65u) << "input and normal data";
    ASSERT_EQ(get(u), 0);
    EXPECT_EQ(sim_poll(u.f), 0u);
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(sim_poll(u.f), 0u) << "destroyed";
}

// A channel that goes on taking its stream is never stuck, nor one that
// announced no picture yet.
TEST_F(VdecTandraTest, ChannelWithoutPicturesIsNotStuck)
{
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    s32 id = fw_chan(0);
    SIM_EXPORT(tarnwyn_pause)(id, true);
    tandra(u, 0);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    ASSERT_EQ(send_bytes(u, 100, 0), 0);
    for (int i = 0; i < 3; i++)
        sim_time_advance_ms(6000);
    EXPECT_TRUE(events(u).empty());
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

}  // namespace
