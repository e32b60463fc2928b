// JPEG channels in real time: three processes send and fetch pictures at
// once over the two cores of the core model, while one channel is reset
// and another destroyed and created again, core faults are forced and the
// cores recovered;
// channels created and destroyed with pictures in flight while others
// decode (the JPEG decoding thread's lists change under it), and in tandra
// mode while others learn their pictures' ends by events;
// a turned picture dropped because its channel's destroy began while the
// JPEG thread completed it.
#include "vdec_jpeg_fixture.h"

#include <atomic>
#include <map>
#include <mutex>

#include "marlusk.h"

#include <linux/share_pool.h>

s32 jpegd_ras_fault_recovery(u32 core);
int istrova_test_jpeg_hold(u32 idx);
int istrova_test_jpeg_hold_at(u32 idx, u32 where);
int istrova_test_jpeg_held(void);
void istrova_test_jpeg_release(void);
int istrova_test_chn_state(u32 idx);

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
    // A hash of the bytes of a channel's output buffers [from, to).
    static u64 outs_hash(const Chan &c, size_t from, size_t to)
    {
        u64 h = 1469598103934665603ull;
        for (size_t i = from; i < to && i < c.outs.size(); i++)
            for (size_t k = 0; k < c.outs[i].len; k++)
                h = (h ^ c.outs[i].host[k]) * 1099511628211ull;
        return h;
    }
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
    // What went wrong, one line per failure, so a failure says where.
    std::mutex failed_lock;
    std::vector<std::string> failed;
    auto fail = [&](std::string what) {
        std::lock_guard<std::mutex> g(failed_lock);
        failed.push_back(std::move(what));
    };
    auto failures = [&] {
        std::lock_guard<std::mutex> g(failed_lock);
        std::string all;
        for (const std::string &f : failed)
            all += f + "\n";
        return all;
    };
    // Each channel: send a picture (every fourth a progressive one), fetch
    // it; the pts says which one came back.
    auto work = [&](u32 i) {
        for (int r = 0; r < kRounds; r++) {
            const bytes &f = r % 4 == 3 ? prog : good;
            if (long e = send(*ch[i], f, 1 + (u32)(r & 1), (u64)r + 1, 33, 35); e != 0) {
                fail("channel " + std::to_string(i) + " round " + std::to_string(r) + ": send " + std::to_string(e));
                continue;
            }
            Frame fr = get(*ch[i]);
            if (fr.r != 0 || fr.pts() != (u64)r + 1)
                fail("channel " + std::to_string(i) + " round " + std::to_string(r) + ": get " +
                     std::to_string(fr.r) + " pts " + std::to_string(fr.pts()));
        }
    };
    {
        Joined a([&] { work(0); });
        Joined b([&] { work(1); });
        // Channel 2 is reset in the middle and its pictures after that
        // still arrive.
        Joined c([&] {
            for (int r = 0; r < kRounds / 2; r++)
                if (long e = send(*ch[2], good, 1, 1000 + (u64)r, 33, 35); e != 0)
                    fail("channel 2 before its reset, send " + std::to_string(r) + ": " + std::to_string(e));
            long stop = ch[2]->u.cmd(VDEC_IOC_STOP_CHN), reset = ch[2]->u.cmd(VDEC_IOC_RESET_CHN),
                 start = ch[2]->u.cmd(VDEC_IOC_START_CHN);
            if (stop != 0 || reset != 0 || start != 0)
                fail("channel 2 stop/reset/start " + std::to_string(stop) + "/" + std::to_string(reset) + "/" +
                     std::to_string(start));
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
                s32 taken = ctx ? disable(ctx, core) : -1;
                // Taking the core from the scheduler starts nothing new on
                // it, but a picture already running there keeps the bus
                // from draining: the power cycle is tried again until that
                // picture has ended, as the fault manager's recovery does.
                s32 e = -1;
                if (!simtest::wait_until([&] { return (e = SIM_EXPORT(jpegd_ras_fault_recovery)(core)) == 0; },
                                         "the core's power cycle"))
                    fail("core " + std::to_string(core) + " recovery " + std::to_string(e));
                s32 given = taken == 0 ? enable(ctx, core) : -1;
                if (taken != 0 || given != 0)
                    fail("core " + std::to_string(core) + " taken " + std::to_string(taken) + " given back " +
                         std::to_string(given));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // Forced faults turn some pictures into failed frames, never into lost
    // ones: every get above returned its own picture.
    EXPECT_EQ(failures(), "");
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
    EXPECT_EQ(failures(), "");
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

// Two channels decode picture after picture while two more, each in a
// process of its own, are created, decode one picture, are given more and
// destroyed with those in flight, again and again: the JPEG decoding
// thread's lists gain and lose channels under it. The steady channels get
// every picture once, in order, each decoded once; every new generation
// of a coming and going channel decodes (its channel joined the thread's
// list again); nothing of a destroyed channel is decoded after its destroy
// returned (its output buffers stay as they were).
TEST_F(VdecJpegRealTime, ChannelsComeAndGoWhilePicturesAreInFlight)
{
    bytes good = corpus_file("s2x2_33x35.jpg");
    ASSERT_FALSE(good.empty());
    constexpr int kPictures = 8, kGenerations = 4, kInFlight = 3;
    constexpr u32 kChurners = 2;
    std::unique_ptr<Chan> ch[2];
    for (u32 i = 0; i < 2; i++)
        ch[i] = open_chan(i, 1920, 1080, ("jpeg_steady" + std::to_string(i)).c_str());
    std::unique_ptr<Chan> churn[kChurners];
    for (u32 k = 0; k < kChurners; k++) {
        churn[k] = std::make_unique<Chan>(2 + k, ("jpeg_churn" + std::to_string(k)).c_str());
        churn[k]->get_bufs = churn[k]->u.alloc(4096);
    }
    std::atomic<int> failures{0};
    std::mutex mu;
    std::vector<std::string> faults;
    auto fault = [&](const std::string &what) {
        std::lock_guard<std::mutex> g(mu);
        faults.push_back(what);
    };
    // The output buffers of each destroyed generation's pictures in flight
    // and their bytes when its destroy returned.
    struct Closed {
        u32 k;
        size_t from, to;
        u64 hash;
    };
    std::vector<Closed> closed;
    auto steady = [&](u32 i) {
        for (int r = 0; r < kPictures; r++) {
            if (send(*ch[i], good, 1, (u64)r + 1, 33, 35) != 0) {
                failures++;
                continue;
            }
            Frame fr = get(*ch[i]);
            if (fr.r != 0 || fr.result() != 0 || fr.pts() != (u64)r + 1)
                fault("steady " + std::to_string(i) + " picture " + std::to_string(r) + ": r " +
                      std::to_string(fr.r) + " pts " + std::to_string(fr.pts()));
        }
    };
    auto come_and_go = [&](u32 k) {
        Chan &c = *churn[k];
        for (int g = 0; g < kGenerations; g++) {
            std::string gen = "churn " + std::to_string(k) + " generation " + std::to_string(g);
            vdec_chn_attr at = vdectest::h264_attr(1920, 1080);
            at.type = PT_JPEG;
            if (c.u.create(c.chn, at) != 0 || c.u.cmd(VDEC_IOC_START_CHN) != 0) {
                fault(gen + " not created");
                return;
            }
            if (send(c, good, 1, 100 + (u64)g, 33, 35) != 0) {
                fault(gen + ": send refused");
            } else {
                Frame fr = get(c);
                if (fr.r != 0 || fr.result() != 0 || fr.pts() != 100 + (u64)g)
                    fault(gen + ": its first picture not decoded");
            }
            size_t from = c.outs.size();
            for (int r = 0; r < kInFlight; r++)
                if (send(c, good, 1, 200 + (u64)r, 33, 35) != 0)
                    failures++;
            size_t to = c.outs.size();
            if (c.u.cmd(VDEC_IOC_STOP_CHN) != 0 || c.u.cmd(VDEC_IOC_DESTROY_CHN) != 0)
                fault(gen + " not destroyed");
            u64 h = outs_hash(c, from, to);
            std::lock_guard<std::mutex> lk(mu);
            closed.push_back({k, from, to, h});
        }
    };
    {
        Joined a([&] { steady(0); });
        Joined b([&] { steady(1); });
        Joined c0([&] { come_and_go(0); });
        Joined c1([&] { come_and_go(1); });
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(faults.empty()) << faults.front();
    // One more picture on each steady channel: the thread has made passes
    // over its lists since the last destroy merged out.
    for (u32 i = 0; i < 2; i++) {
        ASSERT_EQ(send(*ch[i], good, 1, 1000, 33, 35), 0);
        Frame fr = get(*ch[i]);
        EXPECT_EQ(fr.r, 0);
        EXPECT_EQ(fr.pts(), 1000u);
    }
    for (const Closed &cl : closed)
        EXPECT_EQ(outs_hash(*churn[cl.k], cl.from, cl.to), cl.hash)
            << "churn " << cl.k << ": a picture decoded after its channel's destroy";
    for (u32 i = 0; i < 2; i++) {
        SCOPED_TRACE("steady " + std::to_string(i));
        EXPECT_EQ(get(*ch[i], 0).r, (long)(s32)VDEC_ERR_BUF_EMPTY) << "a picture came back twice";
        EXPECT_EQ(proc_cell("Detail JPEGD Task Count", i, "RecvNorIntCnt"), kPictures + 1)
            << "a picture decoded more than once";
    }
}

// A turned picture that fails before the engine is completed by the JPEG
// decoding thread itself; here that thread is held at the frame-receive
// step while the channel's destroy begins, then let go: it finds the
// channel being destroyed and drops the frame. The picture's before-rotate
// buffer is mapped into the process, so it must be freed from the
// process's own call (the destroy), not from the thread, whose unshare
// the share pool refuses: nothing may stay mapped.
TEST_F(VdecJpegRealTime, ATurnedPictureDroppedAsItsDestroyBeginsLeavesNothingMapped)
{
    bytes prog = corpus_file("prog_33x35.jpg");
    ASSERT_FALSE(prog.empty());
    u32 chn = 0;
    for (u32 o : {2u, 6u, 8u}) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        auto ch = std::make_unique<Chan>(chn, "jpeg_drop");
        int pid = ch->u.p.task()->tgid;
        int k2u_base = sim_sp_k2u_count(pid);
        vdec_chn_attr a = vdectest::h264_attr(1920, 1080);
        a.type = PT_JPEG;
        ASSERT_EQ(ch->u.create(chn, a), 0);
        ASSERT_EQ(ch->u.cmd(VDEC_IOC_START_CHN), 0);
        ch->get_bufs = ch->u.alloc(4096);
        int k2u_chn = sim_sp_k2u_count(pid);
        ASSERT_EQ(SIM_EXPORT(istrova_test_jpeg_hold)(chn), 0);
        // The parser refuses a progressive picture: the thread completes it.
        ASSERT_EQ(send(*ch, prog, 1, 1, 33, 35, o), 0);
        EXPECT_EQ(sim_sp_k2u_count(pid), k2u_chn + 1) << "the picture's before-rotate buffer";
        long destroyed = -1;
        {
            // Let go however this scope ends, before the destroy is joined.
            struct Release {
                ~Release() { SIM_EXPORT(istrova_test_jpeg_release)(); }
            };
            std::unique_ptr<Joined> destroyer;
            Release release;
            ASSERT_TRUE(simtest::wait_until([&] { return SIM_EXPORT(istrova_test_jpeg_held)() == (int)chn; },
                                            "the JPEG thread at the frame of the picture"));
            sim_printk_clear();
            ASSERT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0);
            destroyer = std::make_unique<Joined>([&] { destroyed = ch->u.cmd(VDEC_IOC_DESTROY_CHN); });
            ASSERT_TRUE(simtest::wait_until(
                [&] { return SIM_EXPORT(istrova_test_chn_state)(chn) == VDEC_CHN_STATE_DESTROYING; },
                "the destroy begun"));
            SIM_EXPORT(istrova_test_jpeg_release)();
            destroyer.reset();
        }
        EXPECT_EQ(destroyed, 0);
        EXPECT_TRUE(sim_printk_contains("been reset or destroyed")) << "the frame was not dropped";
        EXPECT_FALSE(sim_printk_contains("qm_kernel_mem_make_unshare fail")) << "freed outside the process";
        EXPECT_EQ(sim_sp_k2u_count(pid), k2u_base) << "before-rotate buffer left mapped";
        EXPECT_EQ(sim_sp_u2k_count(pid), 0) << "picture left mapped";
        chn++;
    }
}

}  // namespace

namespace {

using namespace vdecjpeg;

// The decoder's hold point after a picture's checks, before the parse that
// programs it.
constexpr u32 kHoldBeforeProgram = 1;

// `file` grown to `total` bytes by comment segments right behind its
// start-of-image marker (empty when it cannot be).
bytes padded_to(const bytes &file, size_t total)
{
    if (file.size() < 2 || total < file.size() + 4)
        return {};
    bytes pad;
    size_t left = total - file.size();
    while (left) {
        size_t take = std::min<size_t>(left, 4 + 65533);
        if (left - take > 0 && left - take < 4)
            take = left - 4;
        size_t l = take - 2;
        pad.insert(pad.end(), {0xFF, 0xFE, (uint8_t)(l >> 8), (uint8_t)l});
        pad.insert(pad.end(), take - 4, ' ');
        left -= take;
    }
    bytes out(file.begin(), file.begin() + 2);
    out.insert(out.end(), pad.begin(), pad.end());
    out.insert(out.end(), file.begin() + 2, file.end());
    return out;
}

// Write-bus errors of both cores since their creation.
u32 write_bus_errors(hw_jpegd *j)
{
    return hw_jpegd_get_stats(j, 0).bus_errors + hw_jpegd_get_stats(j, 1).bus_errors;
}

// A channel and its picture, which the process rewrites between a 512 x
// 512 file and a 64 x 64 one padded to the same length.
class VdecJpegRewrite : public VdecJpegRealTime {
protected:
    void SetUp() override
    {
        VdecJpegRealTime::SetUp();
        if (HasFatalFailure())
            return;
        big_ = made_picture(512, 512);
        small_ = padded_to(made_picture(64, 64), big_.size());
        ASSERT_FALSE(big_.empty());
        ASSERT_EQ(small_.size(), big_.size());
        len_ = (u32)big_.size();
        ch_ = open_chan(0);
        s_ = ch_->pool.map(ch_->u.p, len_ + 8);
        ASSERT_NE(s_.uva, 0u);
    }
    void TearDown() override
    {
        ch_.reset();
        VdecJpegRealTime::TearDown();
    }
    bytes big_, small_;
    u32 len_ = 0;
    std::unique_ptr<Chan> ch_;
    mediatest::SharePool::Buf s_;
};

// A picture rewritten after its checks: checked as the 64 x 64 file, it is
// held before the parse that programs it and becomes the 512 x 512 file of
// the same length. For every orientation it comes back failed with the
// size that was checked, no core runs it, nothing is written beyond its
// output; the same picture left alone decodes.
TEST_F(VdecJpegRewrite, APictureRewrittenAfterItsChecksIsNotProgrammed)
{
    Chan *ch = ch_.get();
    u32 bus = write_bus_errors(j_);
    u64 pts = 0;
    for (u32 o = 1; o <= 8; o++) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        memcpy(s_.host, small_.data(), len_);
        Chan::Out out = output(*ch, need(64, 64, 1));
        ASSERT_NE(out.uva, 0u);
        uint32_t starts = engine_starts();
        ASSERT_EQ(SIM_EXPORT(istrova_test_jpeg_hold_at)(0, kHoldBeforeProgram), 0);
        {
            struct Release {
                ~Release() { SIM_EXPORT(istrova_test_jpeg_release)(); }
            } release;
            ASSERT_EQ(send_at(*ch, s_.uva, len_, out, 1, ++pts, 64, 64, o), 0);
            ASSERT_TRUE(simtest::wait_until([&] { return SIM_EXPORT(istrova_test_jpeg_held)() == 0; },
                                            "the checked picture held before its programming"));
            memcpy(s_.host, big_.data(), len_);
        }
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0);
        EXPECT_EQ(f.pts(), pts);
        EXPECT_EQ(f.result(), 1u);
        EXPECT_EQ(f.width(), 64u);
        EXPECT_EQ(f.height(), 64u);
        EXPECT_EQ(engine_starts(), starts) << "a core ran the rewritten picture";
        if (f.inner()) {
            EXPECT_EQ(free_inner(*ch, f), 0);
        }
        // Left alone, the same bytes decode.
        memcpy(s_.host, small_.data(), len_);
        out = output(*ch, need(64, 64, 1));
        ASSERT_EQ(send_at(*ch, s_.uva, len_, out, 1, ++pts, 64, 64, o), 0);
        f = get(*ch);
        ASSERT_EQ(f.r, 0);
        EXPECT_EQ(f.result(), 0u);
        EXPECT_EQ(f.width(), 64u);
        EXPECT_EQ(f.height(), 64u);
        if (f.inner()) {
            EXPECT_EQ(free_inner(*ch, f), 0);
        }
    }
    EXPECT_EQ(write_bus_errors(j_), bus);
    EXPECT_TRUE(guards_hold(*ch)) << "written beyond an output";
}

// Rewrites the pictures between their two forms until told to stop. The
// stores are volatile so that no copy routine is called for them: the race
// with the decoder's reads is the test's point, and the thread checker is
// kept out of it.
__attribute__((no_sanitize("thread"))) void rewrite_until(const std::vector<uint8_t *> &dsts, const bytes *forms[2],
                                                         const std::atomic<bool> *stop)
{
    for (unsigned k = 0; !stop->load(std::memory_order_relaxed); k ^= 1) {
        const bytes &b = *forms[k];
        for (uint8_t *d : dsts) {
            volatile uint8_t *dst = d;
            for (size_t i = 0; i < b.size(); i++)
                dst[i] = b[i];
        }
    }
}

// The same with a process thread rewriting the pictures all the time while
// they are sent, 600 times per orientation, four at a time (each of the
// four from a picture buffer of its own): every picture decodes as the 64
// x 64 one or fails; no decoded frame has another size, no write leaves an
// output.
TEST_F(VdecJpegRewrite, APictureRewrittenWhileItIsSentStaysAsChecked)
{
    Chan *ch = ch_.get();
    std::vector<Chan::Out> outs;
    std::vector<mediatest::SharePool::Buf> pics = {s_};
    for (int i = 0; i < 4; i++) {
        outs.push_back(output(*ch, need(64, 64, 1)));
        ASSERT_NE(outs.back().uva, 0u);
        if (i)
            pics.push_back(ch->pool.map(ch->u.p, len_ + 8));
        ASSERT_NE(pics.back().uva, 0u);
    }
    std::vector<uint8_t *> hosts;
    for (const auto &b : pics)
        hosts.push_back(b.host);
    u32 bus = write_bus_errors(j_);
    std::atomic<bool> stop{false};
    const bytes *forms[2] = {&small_, &big_};
    Joined writer([&] { rewrite_until(hosts, forms, &stop); });
    struct Stop {
        std::atomic<bool> &s;
        ~Stop() { s = true; }
    } stopper{stop};
    std::map<u32, u32> results;
    u64 pts = 0;
    for (u32 o = 1; o <= 8; o++) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        for (int round = 0; round < 600 / 4; round++) {
            for (size_t i = 0; i < outs.size(); i++)
                ASSERT_EQ(send_at(*ch, pics[i].uva, len_, outs[i], 1, ++pts, 64, 64, o), 0);
            for (size_t i = 0; i < outs.size(); i++) {
                Frame f = get(*ch);
                ASSERT_EQ(f.r, 0);
                results[f.result()]++;
                if (f.result() == 0) {
                    ASSERT_EQ(f.width(), 64u) << "a decoded picture of another size";
                    ASSERT_EQ(f.height(), 64u) << "a decoded picture of another size";
                }
                if (f.inner()) {
                    ASSERT_EQ(free_inner(*ch, f), 0);
                }
            }
        }
    }
    stop = true;
    EXPECT_EQ(write_bus_errors(j_), bus);
    EXPECT_TRUE(guards_hold(*ch)) << "written beyond an output";
    std::ostringstream seen;
    for (const auto &r : results)
        seen << " result " << r.first << ": " << r.second;
    RecordProperty("results", seen.str());
}

}  // namespace
