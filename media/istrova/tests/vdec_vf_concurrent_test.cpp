// VF set-up, change and take-down racing, in real time, with channels of
// other VFs being created, fed with stream and destroyed. (Creates and
// destroys of the users take turns: the media memory layer's trace is not
// safe for two at once.)
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "vdec_vf_fixture.h"

namespace {

using vdecvf::E;
using vdecvf::VdecVfTest;
using vdecvf::VfRec;

class VdecVfConcurrentTest : public VdecVfTest {
protected:
    VdecVfConcurrentTest() { real_time_ = true; }
};

TEST_F(VdecVfConcurrentTest, VfChangesBesideRunningChannels)
{
    VfRec one{0, 1, 0, 2};  // quota 18
    ASSERT_EQ(setup(one), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, sent{0};
    std::mutex turns;

    // Channel users of VF 0 and VF 1, each on channels of its own.
    auto user = [&](u32 vf, u32 first) {
        VfUser u(vf, vf ? "vf1_user" : "vf0_user");
        uint8_t *buf = u.p.alloc_filled(2000, (uint8_t)first);
        for (int round = 0; !stop.load() && round < 200; round++) {
            u32 chn = first + (u32)(round % 4);
            long r;
            {
                std::lock_guard<std::mutex> g(turns);
                r = vf ? u.create_vf(chn) : u.create(chn, vdectest::h264_attr(128, 128));
            }
            if (r != 0) {
                bad++;
                continue;
            }
            if (u.cmd(VDEC_IOC_START_CHN) != 0)
                bad++;
            for (int i = 0; i < 3; i++) {
                long s = u.send(buf, 500 + 300 * (u32)i, (u64)i, 20);
                if (s == 0)
                    sent++;
                else if (s != E(VDEC_ERR_BUF_FULL))
                    bad++;
            }
            std::lock_guard<std::mutex> g(turns);
            if (u.cmd(VDEC_IOC_STOP_CHN) != 0 || u.cmd(VDEC_IOC_DESTROY_CHN) != 0)
                bad++;
        }
    };
    std::vector<std::thread> users;
    users.emplace_back(user, 0u, 0u);
    users.emplace_back(user, 1u, 10u);
    users.emplace_back(user, 1u, 20u);

    // VF 2 comes and goes; VF 1 is changed meanwhile.
    std::thread host([&] {
        VfRec two{0, 2, 0, 1};
        for (int i = 0; i < 40; i++) {
            if (setup(two) != 0)
                bad++;
            if (change(0, 1, i % 2 ? 0x3 : 0xC) != 0 || change(0, 2, 0x3) != 0)
                bad++;
            SIM_EXPORT(vdec_vf_thread_wake)(0, 2, VDEC_VF_THREAD_TANDRA);
            if (takedown(two) != 0)
                bad++;
        }
    });
    host.join();
    // The users stop once one of their sends went through, however far the
    // host's rounds got meanwhile.
    EXPECT_TRUE(simtest::wait_until([&] { return sent.load() > 0; }, "a send of a channel user"));
    stop = true;
    for (std::thread &t : users)
        t.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(sent.load(), 0);
    EXPECT_FALSE(threads(0, 2));
    EXPECT_EQ(quota(0, 2), 0u);
    EXPECT_EQ(created(0, 0), 0u);
    EXPECT_EQ(created(0, 1), 0u);
    EXPECT_EQ(quota(0, 1), 18u);
    ASSERT_EQ(takedown(one), 0);
}

}  // namespace
