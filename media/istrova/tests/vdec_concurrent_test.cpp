// The decoder's channel operations racing in real time: a sender, the
// firmware's reader, stop, reset and destroy on one channel while a second
// file keeps trying to create the same index; and the release of a file
// whose send is blocked.
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "vdec_fixture.h"
#include <sim/file_ref.h>

// The layer's file references, as the kernel holds one across a system
// call on a file.
namespace simk {
void file_get(struct file *f);
void file_put(struct file *f);
}  // namespace simk

// The decoder's test hook: takes or gives back a channel's semaphore.
int istrova_test_hold_chn(u32 idx, bool hold);

namespace {

using mediatest::UserProcess;
using vdectest::h264_attr;
using vdectest::VdecTest;

constexpr long E(u32 code) { return (long)(s32)code; }

class VdecConcurrentTest : public VdecTest {
protected:
    VdecConcurrentTest() { real_time_ = true; }
};

TEST_F(VdecConcurrentTest, OperationsRaceOnOneChannel)
{
    const std::set<long> send_ok = {0,
                                    E(VDEC_ERR_UNEXIST),
                                    E(VDEC_ERR_NOT_PERM),
                                    E(VDEC_ERR_BUF_FULL),
                                    E(VDEC_ERR_NOMEM),
                                    E(VDEC_ERR_RESTART)};
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        User a("owner");
        ASSERT_EQ(a.create(0, h264_attr(128, 128)), 0);
        ASSERT_EQ(a.cmd(VDEC_IOC_START_CHN), 0);
        uint8_t *buf = a.p.alloc_filled(3000, (uint8_t)round);
        std::atomic<bool> stop{false};
        std::atomic<int> bad{0};
        std::thread sender([&] {
            for (int i = 0; !stop.load(); i++) {
                long r = a.send(buf, 1000 + (u32)(i % 7) * 250, (u64)i, i % 3 == 0 ? -1 : 20);
                if (!send_ok.count(r))
                    bad++;
                if (r == E(VDEC_ERR_UNEXIST))
                    break;
            }
        });
        std::atomic<int> created{0};
        std::thread rival([&] {
            User b("rival");
            for (simtest::deadline d; !created.load() && d.running();) {
                long r = b.create(0, h264_attr(128, 128), 99);
                if (r == 0)
                    created = 1;
                else if (r != E(VDEC_ERR_EXIST))
                    bad++;
            }
            if (created.load()) {
                EXPECT_EQ(b.cmd(VDEC_IOC_DESTROY_CHN), 0);
            }
        });
        // Stop, reset, start again, then stop and destroy for good.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(a.cmd(VDEC_IOC_STOP_CHN), 0);
            EXPECT_EQ(a.cmd(VDEC_IOC_RESET_CHN), 0);
            EXPECT_EQ(a.cmd(VDEC_IOC_START_CHN), 0);
        }
        EXPECT_EQ(a.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(a.cmd(VDEC_IOC_DESTROY_CHN), 0);
        stop = true;
        sender.join();
        rival.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(created.load(), 1) << "the index is free once destroyed";
        EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0);
        EXPECT_EQ(vpc_channels(), 0);
    }
}

// The file of a blocked sender is closed; its release runs when the send
// returns (the kernel holds the file across the call), and destroys the
// channel.
TEST_F(VdecConcurrentTest, ReleaseDuringABlockedSend)
{
    User a("owner");
    ASSERT_EQ(a.create(0, h264_attr(128, 128)), 0);
    s32 id = fw_chan(0);
    SIM_EXPORT(tarnwyn_pause)(id, true);
    ASSERT_EQ(a.cmd(VDEC_IOC_START_CHN), 0);
    uint8_t *buf = a.p.alloc_filled(4000, 1);
    while (a.send(buf, 4000, 1, 0) == 0) {
    }
    struct file *f = a.f;
    std::atomic<long> r{1};
    std::atomic<bool> held{false};
    std::thread sender([&] {
        sim_file_get(f);
        held = true;
        r = a.send(buf, 4000, 2, -1);
        sim_file_put(f);
    });
    // Not an assertion: the sender must be ended (and joined) whatever the
    // wait gave.
    EXPECT_TRUE(simtest::wait_until([&] { return held.load(); }, "the sender holds the file"));
    a.p.close(f);  // the last reference stays with the call
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 1);
    sim_signal_task(a.p.task(), SIGKILL);
    sender.join();
    sim_signal_clear(a.p.task());
    EXPECT_TRUE(r.load() == VDEC_ERR_RESTART || r.load() == E(VDEC_ERR_NOT_PERM)) << r.load();
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0) << "the release destroyed the channel";
    User b;
    EXPECT_EQ(b.create(0, h264_attr(128, 128)), 0);
}

// A killed process's files are released with its SIGKILL still pending.
// When another thread holds the channel's semaphore at that moment (the
// JPEG scheduler's thread and the proc readers take it), the release waits
// for it and destroys the channel, instead of giving up on the signal and
// leaving the channel behind with nobody to destroy it. Virtual time: the
// clock moves only once the releasing thread is parked in its wait (or has
// returned), so the check does not depend on timing.
class VdecReleaseTest : public VdecTest {};

TEST_F(VdecReleaseTest, AKilledProcessesReleaseWaitsForItsHeldChannel)
{
    User a("owner");
    ASSERT_EQ(a.create(0, h264_attr(128, 128)), 0);
    ASSERT_EQ(a.cmd(VDEC_IOC_START_CHN), 0);
    ASSERT_EQ(SIM_EXPORT(istrova_test_hold_chn)(0, true), 0);
    bool held = true;
    auto give_back = [&] {
        if (held)
            SIM_EXPORT(istrova_test_hold_chn)(0, false);
        held = false;
    };
    struct Guard {
        std::function<void()> fn;
        ~Guard() { fn(); }
    } guard{give_back};
    sim_signal_task(a.p.task(), SIGKILL);
    std::atomic<bool> closed{false};
    struct file *f = a.f;
    simtest::held_thread closer([&] {
        a.p.close(f);
        closed = true;
    });
    sim_time_advance_ms(1);
    EXPECT_FALSE(closed.load()) << "the release gave up on the held channel";
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 1);
    give_back();
    closer.join();
    sim_signal_clear(a.p.task());
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0) << "the release destroyed the channel";
    User b;
    EXPECT_EQ(b.create(0, h264_attr(128, 128)), 0);
}

}  // namespace
