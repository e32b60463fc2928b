// Tandra mode in virtual time: the events a video channel's process gets
// through the event scheduler (read back from sim/marlusk) from the tandra
// thread's checks, the send time-out timer and the error-buffer drain.
#include <cstring>
#include <vector>

#include "vdec_fixture.h"

#include "marlusk.h"

namespace {

using vdectest::h264_attr;
using vdectest::VdecTest;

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
    uint8_t *bufs_ = nullptr;
    uint8_t *stream_ = nullptr;
    u32 stream_len_ = 0;
};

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
