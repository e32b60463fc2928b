// The tandra queue of a JPEG channel: each finished picture's result waits
// there for the JPEG thread, which sends it as the channel's done event. A
// burst of results faster than the thread's passes fills the queue: the
// result that finds it full is dropped and the queue marked full, the
// waiting ones still go out in order, and the channel goes on.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vdec_jpeg_fixture.h"

#include "marlusk.h"

int istrova_test_tandra_burst(u32 idx, const u64 *results, u32 count, u32 *full);

namespace {

using vdecjpeg::proc_cell;
using vdecjpeg::VdecJpegTest;

class VdecTandraQueue : public VdecJpegTest {
protected:
    // The done events the process got so far, oldest first.
    static std::vector<u32> take_events(int pid)
    {
        std::vector<u32> subs;
        while (SIM_EXPORT(marlusk_test_count)(pid) > 0) {
            uint8_t ev[DVPP_SCHED_EVENT_SIZE], msg[64];
            u32 dev = 0;
            if (SIM_EXPORT(marlusk_test_take)(pid, ev, &dev, msg, sizeof(msg)) != 40)
                break;
            u32 sub;
            memcpy(&sub, ev + DVPP_EVENT_SUBID_OFF, 4);
            subs.push_back(sub);
        }
        return subs;
    }
    static long cell(const char *label) { return proc_cell("Detail JPEGD TANDRA EVENT STATE", 0, label); }
};

// 200 results fill the queue: the 201st is dropped and the queue marked
// full; the thread then sends the 200 in order, the mark is gone after its
// next read, and a picture decoded afterwards gets its event as before.
TEST_F(VdecTandraQueue, AFullQueueDropsTheResultAndMarksIt)
{
    const u32 cap = 200;
    auto ch = open_chan(0);
    vdec_tandra_param t{0, 0, 0x6262};
    ASSERT_EQ(ch->u.ioctl(VDEC_IOC_SET_TANDRA_PARAM, &t), 0);
    int pid = ch->u.p.task()->tgid;
    // Decoded pictures, then failed ones, then one more that finds no room.
    std::vector<u64> burst(cap / 2, 16);
    burst.insert(burst.end(), cap / 2, 17);
    burst.push_back(16);
    u32 full = 0;
    ASSERT_EQ(SIM_EXPORT(istrova_test_tandra_burst)(0, burst.data(), (u32)burst.size(), &full), (int)cap);
    EXPECT_EQ(full, 1u) << "the dropped result marks the queue";
    std::vector<u32> want(burst.begin(), burst.begin() + cap);
    std::vector<u32> got;
    {
        // FramesInQue is the count the thread saw at its last look, before
        // it took the result: it reads 0 only after a look that found the
        // queue empty, a pass after the one that sent the last result.
        simtest::clock_released r;
        EXPECT_TRUE(simtest::wait_until(
            [&] {
                std::vector<u32> more = take_events(pid);
                got.insert(got.end(), more.begin(), more.end());
                return got.size() >= cap && cell("SuccResults") + cell("FalseResults") == (long)cap &&
                       cell("FramesInQue") == 0;
            },
            "the waiting results sent and the queue seen empty"));
    }
    std::vector<u32> rest = take_events(pid);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, want) << "the waiting results in order, the dropped one not among them";
    EXPECT_EQ(cell("SendFrame"), (long)cap);
    EXPECT_EQ(cell("FramesInQue"), 0);
    EXPECT_EQ(cell("QueIsFull"), 0) << "cleared by the next read";
    // The channel goes on: a picture, its result, its event.
    vdecjpeg::bytes good = vdecjpeg::corpus_file("s2x2_33x35.jpg");
    ASSERT_EQ(send(*ch, good, 1, 1, 33, 35), 0);
    EXPECT_EQ(get(*ch).result(), 0u);
    got.clear();
    {
        simtest::clock_released r;
        EXPECT_TRUE(simtest::wait_until(
            [&] {
                std::vector<u32> more = take_events(pid);
                got.insert(got.end(), more.begin(), more.end());
                return !got.empty() && cell("SuccResults") == (long)cap / 2 + 1;
            },
            "the new picture's event"));
    }
    rest = take_events(pid);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, std::vector<u32>{16});
    EXPECT_EQ(cell("SendFrame"), (long)cap + 1);
    EXPECT_EQ(cell("QueIsFull"), 0);
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

}  // namespace
