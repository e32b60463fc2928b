// The event-scheduler stand-in: copies made during the submission, queues
// per process, refusals and injected failures.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_fixture.h"
#include <linux/errno.h>
#include <linux/kallsyms.h>

#include "marlusk.h"

namespace {

// Checks event submission through the module's exported functions: each test packs an event into a
// raw byte buffer, submits it, then counts or takes back what is queued under its process id. The
// fixture loads the module before each test, because the symbols are looked up in it.
#define MK(fn) SIM_EXPORT(fn)

// The event carries the message's address, not its bytes, so `msg` must stay valid until the
// submission returns. Bytes of the event that are not set here are zero.
void make_event(u8 *ev, u32 pid, u32 sub, const void *msg, u32 len)
{
    memset(ev, 0, DVPP_SCHED_EVENT_SIZE);
    u64 p = (u64)(uintptr_t)msg;
    memcpy(ev + DVPP_EVENT_PID_OFF, &pid, 4);
    memcpy(ev + DVPP_EVENT_SUBID_OFF, &sub, 4);
    memcpy(ev + DVPP_EVENT_MSG_LEN_OFF, &len, 4);
    memcpy(ev + DVPP_EVENT_MSG_OFF, &p, 8);
}

class MarluskTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(sim_module_load("marlusk"), 0);
    }
};

TEST_F(MarluskTest, EventsAndMessagesAreCopiedAndQueuedPerProcess)
{
    u8 ev[DVPP_SCHED_EVENT_SIZE];
    {
        char msg[8] = "abcdefg";
        make_event(ev, 42, 128, msg, 8);
        ASSERT_EQ(MK(sched_submit_event)(1, ev), 0);
        memset(msg, 0, sizeof(msg));  // the submitter's frame changes
        make_event(ev, 43, 129, "xy", 2);
        ASSERT_EQ(MK(sched_submit_event)(0, ev), 0);
    }
    EXPECT_EQ(MK(marlusk_test_count)(42), 1);
    u8 got[DVPP_SCHED_EVENT_SIZE];
    char msg[16] = {};
    // Starts at a value no submission here uses, so the 1 checked below can only come from the
    // take.
    u32 dev = 9;
    ASSERT_EQ(MK(marlusk_test_take)(42, got, &dev, msg, sizeof(msg)), 8);
    EXPECT_STREQ(msg, "abcdefg");
    EXPECT_EQ(dev, 1u);
    u32 sub;
    memcpy(&sub, got + DVPP_EVENT_SUBID_OFF, 4);
    EXPECT_EQ(sub, 128u);
    // The first take removed the only event of process 42, while the one of 43 is still there.
    EXPECT_EQ(MK(marlusk_test_take)(42, got, &dev, msg, sizeof(msg)), -ENOENT);
    EXPECT_EQ(MK(marlusk_test_take)(43, got, &dev, msg, sizeof(msg)), 2);
}

TEST_F(MarluskTest, RefusalsAndInjectedFailures)
{
    u8 ev[DVPP_SCHED_EVENT_SIZE];
    EXPECT_EQ(MK(sched_submit_event)(0, nullptr), -EINVAL);
    make_event(ev, 1, 0, nullptr, 4);
    EXPECT_EQ(MK(sched_submit_event)(0, ev), -EINVAL) << "a length without a message";
    // One byte above the limit, so this is the smallest message refused for its size.
    static char big[MARLUSK_MSG_MAX + 1];
    make_event(ev, 1, 0, big, sizeof(big));
    EXPECT_EQ(MK(sched_submit_event)(0, ev), -EINVAL);
    make_event(ev, 1, 0, nullptr, 0);
    MK(marlusk_test_fail)(-EAGAIN, 1);
    EXPECT_EQ(MK(sched_submit_event)(0, ev), -EAGAIN);
    EXPECT_EQ(MK(sched_submit_event)(0, ev), 0);
    // Only the last submission counts: neither the refusals nor the injected failure left an event
    // behind.
    EXPECT_EQ(MK(marlusk_test_count)(1), 1);
}

}  // namespace
