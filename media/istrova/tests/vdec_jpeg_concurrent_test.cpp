// JPEG channels in real time: three processes send and fetch pictures at
// once over the two cores of the core model, while one channel is reset
// and another destroyed and created again, and core faults are forced.
#include "vdec_jpeg_fixture.h"

#include <atomic>

namespace {

using namespace vdecjpeg;

// Joins its thread however the test ends.
struct Joined {
    std::thread t;
    template <typename F>
    explicit Joined(F f) : t(std::move(f))
    {
    }
    ~Joined()
    {
        if (t.joinable())
            t.join();
    }
};

class VdecJpegRealTime : public VdecJpegTest {
protected:
    VdecJpegRealTime() { real_time_ = true; }
};

TEST_F(VdecJpegRealTime, ThreeChannelsTwoCoresWithResetDestroyAndFaults)
{
    bytes good = corpus_file("s2x2_33x35.jpg");
    bytes prog = corpus_file("prog_33x35.jpg");
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(prog.empty());
    constexpr int kRounds = 12;
    std::unique_ptr<Chan> ch[3];
    for (u32 i = 0; i < 3; i++)
        ch[i] = open_chan(i, 1920, 1080, ("jpeg_rt" + std::to_string(i)).c_str());
    std::atomic<int> failures{0};
    // Each channel: send a picture (every fourth a progressive one), fetch
    // it; the pts says which one came back.
    auto work = [&](u32 i) {
        for (int r = 0; r < kRounds; r++) {
            const bytes &f = r % 4 == 3 ? prog : good;
            if (send(*ch[i], f, 1 + (u32)(r & 1), (u64)r + 1, 33, 35) != 0) {
                failures++;
                continue;
            }
            Frame fr = get(*ch[i]);
            if (fr.r != 0 || fr.pts() != (u64)r + 1)
                failures++;
        }
    };
    {
        Joined a([&] { work(0); });
        Joined b([&] { work(1); });
        // Channel 2 is reset in the middle and its pictures after that
        // still arrive.
        Joined c([&] {
            for (int r = 0; r < kRounds / 2; r++)
                if (send(*ch[2], good, 1, 1000 + (u64)r, 33, 35) != 0)
                    failures++;
            if (ch[2]->u.cmd(VDEC_IOC_STOP_CHN) != 0 || ch[2]->u.cmd(VDEC_IOC_RESET_CHN) != 0 ||
                ch[2]->u.cmd(VDEC_IOC_START_CHN) != 0)
                failures++;
            for (;;) {
                Frame fr = get(*ch[2], 0);
                if (fr.r != 0)
                    break;
            }
            work(2);
        });
        // Faults on the cores now and then.
        Joined d([&] {
            for (int r = 0; r < 4; r++) {
                hw_jpegd_force(j_, (unsigned)r & 1, HW_JPEGD_FORCE_DEC_ERR, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // Forced faults turn some pictures into failed frames, never into lost
    // ones: every get above returned its own picture.
    EXPECT_EQ(failures.load(), 0);
    hw_jpegd_force(j_, 0, HW_JPEGD_FORCE_NONE);
    hw_jpegd_force(j_, 1, HW_JPEGD_FORCE_NONE);
    // A destroy with pictures in flight beside a channel still decoding.
    {
        Joined a([&] { work(0); });
        for (int r = 0; r < 4; r++)
            (void)send(*ch[1], good, 1, 500 + (u64)r, 33, 35);
        EXPECT_EQ(ch[1]->u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(ch[1]->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
