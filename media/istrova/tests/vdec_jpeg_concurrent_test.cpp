// JPEG channels in real time: three processes send and fetch pictures at
// once over the two cores of the core model, while one channel is reset
// and another destroyed and created again, core faults are forced and the
// cores recovered;
// channels in tandra mode created and destroyed with pictures in flight
// while others learn their pictures' ends by events.
#include "vdec_jpeg_fixture.h"

#include <atomic>
#include <map>
#include <mutex>

#include "marlusk.h"

s32 jpegd_ras_fault_recovery(u32 core);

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

// The channel scheduler's slots: a type's context of a device, and a core
// of it taken out of and given back to scheduling.
constexpr int kEnableCore = 5, kDisableCore = 6, kCtxByType = 13;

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
        // Faults on the cores now and then, and each core recovered as the
        // fault manager does it: taken from the scheduler, power-cycled,
        // given back.
        Joined d([&] {
            for (int r = 0; r < 4; r++) {
                hw_jpegd_force(j_, (unsigned)r & 1, HW_JPEGD_FORCE_DEC_ERR, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            auto table = (void **)SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_CHNL);
            auto ctx_of = (void *(*)(u32, u32))table[kCtxByType];
            auto disable = (s32(*)(void *, u32))table[kDisableCore];
            auto enable = (s32(*)(void *, u32))table[kEnableCore];
            void *ctx = ctx_of(5, 0);
            for (u32 core = 0; core < 2; core++) {
                bool taken = ctx && disable(ctx, core) == 0;
                if (SIM_EXPORT(jpegd_ras_fault_recovery)(core) != 0)
                    failures++;
                if (!taken || enable(ctx, core) != 0)
                    failures++;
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

// The done events of a process: (user data, sub-event) in arrival order.
std::vector<std::pair<u64, u32>> take_events(int pid)
{
    std::vector<std::pair<u64, u32>> out;
    while (SIM_EXPORT(marlusk_test_count)(pid) > 0) {
        uint8_t ev[DVPP_SCHED_EVENT_SIZE], msg[64];
        u32 dev = 0;
        if (SIM_EXPORT(marlusk_test_take)(pid, ev, &dev, msg, sizeof(msg)) != 40)
            break;
        u32 sub;
        u64 user;
        memcpy(&sub, ev + DVPP_EVENT_SUBID_OFF, 4);
        memcpy(&user, msg, 8);
        out.emplace_back(user, sub);
    }
    return out;
}

// Two channels in tandra mode decode pictures while a third, in another
// process, is created, given pictures and destroyed with them in flight,
// again and again: the submit thread's lists change under it. Each picture
// of the two gets exactly one event, in order; a destroyed channel's
// pictures give at most one event each, none after its destroy returned.
TEST_F(VdecJpegRealTime, TandraChannelsComeAndGoWhilePicturesAreInFlight)
{
    bytes good = corpus_file("s2x2_33x35.jpg");
    bytes bad = corpus_file("arith_33x35.jpg");
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(bad.empty());
    constexpr int kPictures = 10, kGenerations = 5, kInFlight = 3;
    std::unique_ptr<Chan> ch[2];
    for (u32 i = 0; i < 2; i++) {
        ch[i] = open_chan(i, 1920, 1080, ("jpeg_ev" + std::to_string(i)).c_str());
        vdec_tandra_param t{0, 0, 0xA0 + i};
        ASSERT_EQ(ch[i]->u.ioctl(VDEC_IOC_SET_TANDRA_PARAM, &t), 0);
    }
    // The coming and going channel's process; its channel is created below.
    Chan churn(2, "jpeg_churn");
    churn.get_bufs = churn.u.alloc(4096);
    int churn_pid = churn.u.p.task()->tgid;
    std::atomic<int> failures{0};
    std::mutex seen_mu;
    std::map<u64, int> seen;  // the churning channel's events per generation
    std::vector<std::string> faults;
    auto fault = [&](const std::string &what) {
        std::lock_guard<std::mutex> g(seen_mu);
        faults.push_back(what);
    };
    // Every fourth picture fails in the parser: event 17.
    auto work = [&](u32 i) {
        for (int r = 0; r < kPictures; r++) {
            if (send(*ch[i], r % 4 == 3 ? bad : good, 1, (u64)r + 1, 33, 35) != 0) {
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
        Joined c([&] {
            for (int g = 0; g < kGenerations; g++) {
                vdec_chn_attr at = vdectest::h264_attr(1920, 1080);
                at.type = PT_JPEG;
                vdec_tandra_param t{0, 0, 0x200u + (u32)g};
                if (churn.u.create(2, at) != 0 || churn.u.cmd(VDEC_IOC_START_CHN) != 0 ||
                    churn.u.ioctl(VDEC_IOC_SET_TANDRA_PARAM, &t) != 0) {
                    fault("generation " + std::to_string(g) + " not created");
                    return;
                }
                for (int r = 0; r < kInFlight; r++)
                    if (send(churn, good, 1, (u64)r + 1, 33, 35) != 0)
                        failures++;
                if (churn.u.cmd(VDEC_IOC_STOP_CHN) != 0 || churn.u.cmd(VDEC_IOC_DESTROY_CHN) != 0)
                    failures++;
                // Generations up to this one are closed: none of theirs may
                // come after this point.
                for (auto &e : take_events(churn_pid)) {
                    std::lock_guard<std::mutex> lk(seen_mu);
                    if (e.first < 0x200u || e.first > 0x200u + (u64)g || e.second != 16)
                        faults.push_back("churn event " + std::to_string(e.first) + "/" + std::to_string(e.second));
                    else if (e.first < 0x200u + (u64)g)
                        faults.push_back("event of generation " + std::to_string(e.first - 0x200u) +
                                         " after its destroy");
                    seen[e.first]++;
                }
            }
        });
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(faults.empty()) << faults.front();
    for (auto &g : seen)
        EXPECT_LE(g.second, kInFlight) << "generation " << g.first - 0x200u << ": a result sent twice";
    // Nothing of a destroyed channel is sent later.
    EXPECT_TRUE(take_events(churn_pid).empty());
    // The two steady channels: one event per picture, in the order sent.
    std::vector<u32> want;
    for (int r = 0; r < kPictures; r++)
        want.push_back(r % 4 == 3 ? 17 : 16);
    for (u32 i = 0; i < 2; i++) {
        SCOPED_TRACE("channel " + std::to_string(i));
        int pid = ch[i]->u.p.task()->tgid;
        ASSERT_TRUE(simtest::wait_until([&] { return SIM_EXPORT(marlusk_test_count)(pid) >= kPictures; },
                                        "an event per picture"));
        std::vector<u32> subs;
        for (auto &e : take_events(pid)) {
            EXPECT_EQ(e.first, 0xA0u + i);
            subs.push_back(e.second);
        }
        EXPECT_EQ(subs, want);
    }
}

}  // namespace
