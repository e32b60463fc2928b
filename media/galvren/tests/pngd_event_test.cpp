// Event-mode channels: the stream-accepted event of every queued pair,
// the full queue that fails at once, the queue-no-longer-full event of the
// next get and the send time-out of the channel's timer, with the events
// read from the event scheduler; the proc entry against its formats.
#include <sstream>

#include "pngd_fixture.h"

namespace {

using pngdtest::Event;
using pngdtest::PngdTest;

constexpr u32 kPic = 4096;

class PngdEventTest : public PngdTest {
protected:
    struct Chan {
        User u;
        uint8_t *stream;
        uint8_t *pic;
        explicit Chan(u32 chn, s32 usr_chn)
        {
            stream = u.shared(4096);
            pic = u.shared(kPic);
            EXPECT_EQ(u.create(chn, usr_chn), 0);
        }
        long send(u64 tag, s32 ms) { return u.send(send_rec(stream, 64, pic, kPic, tag, ms)); }
        // Event mode with `flag`, the queue full and its 40 events taken.
        void fill(u32 flag, u64 user_data)
        {
            ASSERT_EQ(u.tandra(flag, user_data), 0);
            for (u64 i = 0; i < 40; i++)
                ASSERT_EQ(send(i, 0), 0);
            EXPECT_EQ(events(u.pid()).size(), 40u);
        }
        long get(s32 ms)
        {
            uint8_t *dst = u.p.alloc(128);
            return u.get(ms, dst, dst + 64);
        }
    };
    // Every event queued for the process.
    static std::vector<Event> events(u32 pid)
    {
        std::vector<Event> v;
        Event e;
        while (take_event(pid, &e))
            v.push_back(e);
        return v;
    }
    static std::string golden(const std::string &rows)
    {
        mediatest::ToolResult r = mediatest::run_tool({"/usr/bin/python3", PNGD_PROC_GOLDEN}, rows);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

// Each accepted send of an event-mode channel reports event 48 with the
// channel's user data and user channel id, id 21 with the event flag and 1
// without; a refused send reports nothing.
TEST_F(PngdEventTest, StreamAcceptedEvents)
{
    struct Case {
        u32 flag;
        u32 id;
    } cases[] = {{1, 21}, {7, 21}, {0, 1}};
    u32 chn = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.flag);
        Chan c(chn, (s32)(100 + chn));
        u64 ud = 0xABCDEF0012345678ull + chn;
        ASSERT_EQ(c.u.tandra(k.flag, ud), 0);
        for (u64 i = 0; i < 3; i++)
            ASSERT_EQ(c.send(i, 0), 0);
        EXPECT_EQ(c.u.send(send_rec(c.stream, 0, c.pic, kPic, 9, 0)), (long)(s32)PNGD_ERR_ILLEGAL_PARAM);
        std::vector<Event> ev = events(c.u.pid());
        ASSERT_EQ(ev.size(), 3u);
        for (const Event &e : ev) {
            EXPECT_EQ(e.pid, c.u.pid());
            EXPECT_EQ(e.id, k.id);
            EXPECT_EQ(e.sub, PNGD_EVENT_STREAM_ACCEPTED);
            EXPECT_EQ(e.msg_len, 40u);
            EXPECT_EQ(e.user_data, ud);
            EXPECT_EQ(e.usr_chn, (s32)(100 + chn));
            EXPECT_EQ(e.dev, 0u);
            EXPECT_TRUE(e.rest_zero);
        }
        chn++;
    }
    // A plain channel reports nothing.
    Chan p(10, 1);
    ASSERT_EQ(p.send(1, 0), 0);
    EXPECT_EQ(event_count(p.u.pid()), 0);
}

// A refused event goes nowhere but the send keeps its result.
TEST_F(PngdEventTest, RefusedEventKeepsTheSend)
{
    Chan c(0, 3);
    ASSERT_EQ(c.u.tandra(1, 5), 0);
    SIM_EXPORT(marlusk_test_fail)(-ENOSPC, 1);
    EXPECT_EQ(c.send(1, 0), 0);
    EXPECT_EQ(c.send(2, 0), 0);
    EXPECT_EQ(events(c.u.pid()).size(), 1u);
    EXPECT_EQ(c.get(0), 0);
}

// The 41st send of an event-mode channel fails at once whatever its wait;
// with a wait of 50 ms the channel's timer reports event 51 once the time
// is up, and not before.
TEST_F(PngdEventTest, FullQueueAndSendTimeout)
{
    Chan c(0, 11);
    c.fill(1, 77);
    u64 t0 = ktime_get_ns();
    EXPECT_EQ(c.send(40, -1), (long)(s32)PNGD_ERR_BUF_FULL) << "no wait in event mode";
    EXPECT_EQ(c.send(40, 50), (long)(s32)PNGD_ERR_BUF_FULL);
    EXPECT_EQ(ktime_get_ns(), t0) << "no time passed";
    EXPECT_EQ(proc(), golden("0 40 40 0 0 1 2 1 0 0 0 11 0 " + std::to_string(c.u.pid()) + "\n"))
        << "full state 1, two refusals, one timer armed";
    sim_time_advance_ms(40);
    EXPECT_EQ(event_count(c.u.pid()), 0) << "not yet";
    sim_time_advance_ms(20);
    std::vector<Event> ev = events(c.u.pid());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].sub, PNGD_EVENT_SEND_TIMEOUT);
    EXPECT_EQ(ev[0].id, 21u);
    EXPECT_EQ(ev[0].user_data, 77u);
    EXPECT_EQ(ev[0].usr_chn, 11);
    // The time-out cleared the full state: the next get reports nothing.
    EXPECT_EQ(c.get(0), 0);
    EXPECT_EQ(event_count(c.u.pid()), 0);
}

// Without the event flag a full queue waits as on a plain channel.
TEST_F(PngdEventTest, WithoutTheFlagAFullQueueWaits)
{
    Chan c(0, 13);
    c.fill(0, 79);
    u64 t0 = ktime_get_ns();
    EXPECT_EQ(c.send(40, 50), (long)(s32)PNGD_ERR_BUF_FULL);
    EXPECT_GE(ktime_get_ns() - t0, 50000000ull);
    EXPECT_EQ(c.get(0), 0);
    EXPECT_EQ(event_count(c.u.pid()), 0) << "no full state, no event 50";
}

// A get before the time-out reports event 50 and the timer then finds
// nothing to report.
TEST_F(PngdEventTest, GetBeforeTheTimeout)
{
    Chan c(0, 12);
    c.fill(1, 78);
    EXPECT_EQ(c.send(40, 50), (long)(s32)PNGD_ERR_BUF_FULL);
    sim_time_advance_ms(20);
    EXPECT_EQ(c.get(0), 0);
    std::vector<Event> ev = events(c.u.pid());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].sub, PNGD_EVENT_NOT_FULL);
    EXPECT_EQ(ev[0].id, 21u);
    EXPECT_EQ(ev[0].user_data, 78u);
    sim_time_advance_ms(200);
    EXPECT_EQ(event_count(c.u.pid()), 0) << "no event 51";
    // The next send stops the timer and is accepted.
    EXPECT_EQ(c.send(41, 0), 0);
    ev = events(c.u.pid());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].sub, PNGD_EVENT_STREAM_ACCEPTED);
}

// The proc entry against its formats: no channel; channels plain and in
// event mode with their counters, one of another process and user
// channel id; a destroyed one is gone.
TEST_F(PngdEventTest, ProcText)
{
    EXPECT_EQ(proc(), golden(""));
    Chan a(0, 5), b(3, -2);
    ASSERT_EQ(b.u.tandra(1, 9), 0);
    for (u64 i = 0; i < 40; i++)
        ASSERT_EQ(b.send(i, 0), 0);
    EXPECT_EQ(b.send(40, 30), (long)(s32)PNGD_ERR_BUF_FULL);   // timer armed
    sim_time_advance_ms(40);                                   // and run: time-out
    EXPECT_EQ(b.send(40, 30), (long)(s32)PNGD_ERR_BUF_FULL);   // armed again
    EXPECT_EQ(b.send(40, 0), (long)(s32)PNGD_ERR_BUF_FULL);    // killed, full again
    EXPECT_EQ(b.get(0), 0);                                    // not full any more
    EXPECT_EQ(b.get(0), 0);
    ASSERT_EQ(a.send(1, 0), 0);
    std::ostringstream rows;
    rows << "0 1 0 0 0 0 0 0 0 0 0 5 0 " << a.u.pid() << "\n";
    rows << "3 40 40 1 2 0 3 2 1 1 1 -2 0 " << b.u.pid() << "\n";
    EXPECT_EQ(proc(), golden(rows.str()));
    ASSERT_EQ(a.u.destroy(), 0);
    std::ostringstream rest;
    rest << "3 40 40 1 2 0 3 2 1 1 1 -2 0 " << b.u.pid() << "\n";
    EXPECT_EQ(proc(), golden(rest.str()));
}

}  // namespace

namespace {

// Events of a channel of the second device go to that device's event
// scheduler queue.
class PngdEventTwoDevicesTest : public PngdEventTest {
protected:
    PngdEventTwoDevicesTest() { chips_ = 2; }
};

TEST_F(PngdEventTwoDevicesTest, EventsOfTheSecondDevice)
{
    Chan c(130, 21);
    ASSERT_EQ(c.u.tandra(1, 3), 0);
    ASSERT_EQ(c.send(1, 0), 0);
    std::vector<Event> ev = events(c.u.pid());
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].dev, 1u);
    EXPECT_EQ(ev[0].usr_chn, 21);
}

}  // namespace
