// The proc text "vdec" read over and over, in real time, while a channel
// decodes (every picture still equal to ffmpeg's) and another channel is
// created, fed, reset and destroyed again and again beside it.
#include "vdec_image_fixture.h"

namespace {

using namespace vdecimage;
using vdectest::h264_attr;

// A thread of the test that loops until told to stop; stopped and joined
// however the test ends.
class Loop {
public:
    template <typename F>
    explicit Loop(F &&body)
        : t_([this, body = std::forward<F>(body)]() mutable {
              while (!stop_.load())
                  body();
          })
    {
    }
    ~Loop() { stop(); }
    void stop()
    {
        stop_ = true;
        if (t_.joinable())
            t_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread t_;
};

TEST_F(VdecImageTest, ProcReadsDuringDecoding)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg";
    std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h264", 20);
    ASSERT_EQ(units.size(), 20u);
    std::vector<RefFrame> want = framemd5(units, "h264", "nv21");
    ASSERT_EQ(want.size(), 20u);

    User a("proc_dec"), churn("proc_churn");
    ASSERT_EQ(a.create(0, h264_attr(320, 240)), 0);
    ASSERT_EQ(a.cmd(VDEC_IOC_START_CHN), 0);
    uint8_t *cbuf = churn.alloc(units[0].size());
    memcpy(cbuf, units[0].data(), units[0].size());

    std::atomic<int> reads{0}, bad_reads{0}, rows_seen{0}, cycles{0}, bad_cycles{0};
    Loop reader([&] {
        std::string s;
        if (sim_read_file("/proc/umap/vdec", &s) != 0 || s.find("----- Detail Vdec Chn Id Info") == std::string::npos)
            bad_reads++;
        // Channel 0's row in the last section: it lives through every read.
        if (s.find("\n   0") != std::string::npos)
            rows_seen++;
        reads++;
    });
    // Channel 5 comes and goes: created, started, fed one unit, stopped,
    // reset and destroyed.
    Loop churner([&] {
        int r = 0;
        r |= (int)churn.create(5, h264_attr(320, 240), 55);
        r |= (int)churn.cmd(VDEC_IOC_START_CHN);
        r |= (int)churn.send(cbuf, (u32)units[0].size(), 7, 0);
        r |= (int)churn.cmd(VDEC_IOC_STOP_CHN);
        r |= (int)churn.cmd(VDEC_IOC_RESET_CHN);
        r |= (int)churn.cmd(VDEC_IOC_DESTROY_CHN);
        if (r != 0)
            bad_cycles++;
        cycles++;
    });

    std::atomic<int> bad{0};
    ChannelThread s = sender(a, units, bad);
    size_t got = 0;
    while (got < want.size()) {
        Pic p;
        ASSERT_EQ(get(a, p, 20000), 0) << got;
        if (p.u32at(256) != 6u)
            continue;  // the end of stream's out buffer
        EXPECT_EQ(md5(pixels(p)), want[got].md5) << got;
        EXPECT_EQ(release_inner(a, p), 0);
        got++;
    }
    s.join();
    // A read takes every channel's semaphore once per section: under
    // ThreadSanitizer on a loaded machine one read takes seconds, so the
    // test asks for a few reads and cycles, not for a rate.
    EXPECT_TRUE(simtest::wait_until([&] { return reads.load() >= 5 && cycles.load() >= 3; },
                                    "the reader and the churning channel ran beside the decode"))
        << reads.load() << " reads, " << cycles.load() << " cycles";
    churner.stop();
    reader.stop();
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(rows_seen.load(), reads.load());
    EXPECT_EQ(bad_cycles.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(a.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(a.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0);
}

}  // namespace
