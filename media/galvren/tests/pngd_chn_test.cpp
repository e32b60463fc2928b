// PNG channels from user processes: create and its refusals, the command
// gate, sends and gets with every wait mode, the order of the records,
// destroy and module stop under waiters, the channel-count setting.
#include <atomic>
#include <thread>

#include "pngd_fixture.h"

#include <sim/user_fixed.h>

namespace {

using pngdtest::PngdTest;

constexpr u32 kPic = 4096;

class PngdChnTest : public PngdTest {
protected:
    // A user with channel `chn` created and shared stream and picture
    // buffers.
    struct Chan {
        User u;
        uint8_t *stream;
        uint8_t *pic;
        explicit Chan(PngdChnTest *t, u32 chn = 0)
        {
            (void)t;
            stream = u.shared(8192);
            pic = u.shared(kPic);
            EXPECT_EQ(u.create(chn), 0);
        }
        long send(u64 tag, s32 ms = -1) { return u.send(send_rec(stream, 100, pic, kPic, tag, ms)); }
        // A get into fresh destinations; the record's tags on success.
        long get(s32 ms, u64 *tag = nullptr)
        {
            pngd_pic_desc pd{};
            pngd_stream_desc sd{};
            uint8_t *dst = u.p.alloc(128);
            long r = u.get(ms, dst, dst + 64);
            memcpy(&pd, dst, sizeof(pd));
            memcpy(&sd, dst + 64, sizeof(sd));
            if (r == 0 && tag)
                *tag = sd.word0;
            return r;
        }
    };
    static void notify()
    {
        struct cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_PNGD);
        ASSERT_NE(m, nullptr);
        m->pfn_notify(0);
    }
};

// The five commands keep the numbers the user library was built with.
TEST_F(PngdChnTest, CommandNumbers)
{
    EXPECT_EQ(PNGD_IOC_CREATE_CHN, 0x40406400u);
    EXPECT_EQ(PNGD_IOC_DESTROY_CHN, 0x6401u);
    EXPECT_EQ(PNGD_IOC_SEND_STREAM, 0x40506402u);
    EXPECT_EQ(PNGD_IOC_GET_IMAGE, 0xC0186403u);
    EXPECT_EQ(PNGD_IOC_SET_TANDRA, 0x40106404u);
}

// Both descriptors come back byte for byte, the picture descriptor first
// in the queued record; channel 0 (a private word of 0) is usable.
TEST_F(PngdChnTest, PairComesBackIntactOnChannelZero)
{
    Chan c(this, 0);
    pngd_send_rec s = send_rec(c.stream, 777, c.pic, kPic, 0x1122334455667788ull, 0);
    ASSERT_EQ(c.u.send(s), 0);
    uint8_t *dst = c.u.p.alloc(128);
    ASSERT_EQ(c.u.get(0, dst, dst + 64), 0);
    EXPECT_EQ(memcmp(dst, &s.pic, sizeof(s.pic)), 0);
    EXPECT_EQ(memcmp(dst + 64, &s.stream, sizeof(s.stream)), 0);
    EXPECT_EQ(c.u.destroy(), 0);
    EXPECT_EQ(c.u.destroy(), (long)(s32)PNGD_ERR_UNEXIST) << "the word is -1 again";
}

// Refusals of create.
TEST_F(PngdChnTest, CreateRefusals)
{
    User a, b;
    ASSERT_EQ(a.create(3), 0);
    EXPECT_EQ(a.create(4), (long)(s32)PNGD_ERR_EXIST) << "the file already has a channel";
    EXPECT_EQ(b.create(3), (long)(s32)PNGD_ERR_EXIST) << "another file holds index 3";
    EXPECT_EQ(b.create(128), (long)(s32)PNGD_ERR_INVALID_DEVID) << "one device";
    EXPECT_EQ(b.create(0x80000000u), (long)(s32)PNGD_ERR_UNEXIST) << "negative index";
    EXPECT_EQ(b.cmd(PNGD_IOC_CREATE_CHN, 0), (long)-EFAULT) << "no record to copy in";
    EXPECT_EQ(b.create(4), 0);
}

// VF 0 of a device holds a channel on every index of the device; a
// destroyed one makes room for the next create.
TEST_F(PngdChnTest, EveryIndexOfTheDevice)
{
    std::vector<std::unique_ptr<User>> users;
    for (u32 i = 0; i < 128; i++) {
        users.push_back(std::make_unique<User>());
        ASSERT_EQ(users.back()->create(i), 0) << i;
    }
    EXPECT_EQ(users[5]->destroy(), 0);
    EXPECT_EQ(users[5]->create(5), 0);
}

// The gate: a command number above 4, a valid number with another size or
// direction, and the stopped module.
TEST_F(PngdChnTest, CommandGate)
{
    Chan c(this, 1);
    EXPECT_EQ(c.u.cmd(_IO('d', 5)), (long)(s32)PNGD_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(c.u.cmd(_IO('d', 0xFF)), (long)(s32)PNGD_ERR_ILLEGAL_PARAM);
    u8 rec[128] = {};
    const unsigned bad[] = {
        _IOW('d', 0, u8[60]),  _IOR('d', 0, u8[64]), _IOW('d', 1, u32),        _IOW('d', 2, u8[72]),
        _IOR('d', 3, u8[24]),  _IOWR('d', 4, u8[16]), _IOW('e', 2, u8[80]), _IOW('d', 3, u8[24]),
    };
    for (unsigned cmd : bad) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(c.u.ioctl(cmd, &rec), (long)(s32)PNGD_ERR_SYS);
    }
    EXPECT_EQ(c.get(0), (long)(s32)PNGD_ERR_BUF_EMPTY) << "the channel still works";
}

// Parameter checks of a send, each with its code; nothing is queued.
TEST_F(PngdChnTest, SendChecks)
{
    Chan c(this, 2);
    uint8_t *plain = c.u.p.alloc(4096);  // readable, not device-shared
    struct Case {
        const char *what;
        pngd_send_rec rec;
        u32 code;
    } cases[] = {
        {"milli_sec -2", send_rec(c.stream, 100, c.pic, kPic, 1, -2), PNGD_ERR_ILLEGAL_PARAM},
        {"no stream", send_rec(nullptr, 100, c.pic, kPic, 1), PNGD_ERR_ILLEGAL_PARAM},
        {"empty stream", send_rec(c.stream, 0, c.pic, kPic, 1), PNGD_ERR_ILLEGAL_PARAM},
        {"stream past the mapping", send_rec(c.stream, 1u << 30, c.pic, kPic, 1), PNGD_ERR_ILLEGAL_PARAM},
        {"unmapped stream", send_rec((void *)0x1000, 100, c.pic, kPic, 1), PNGD_ERR_ILLEGAL_PARAM},
        {"no picture size", send_rec(c.stream, 100, c.pic, 0, 1), PNGD_ERR_ILLEGAL_PARAM},
        {"no picture", send_rec(c.stream, 100, nullptr, kPic, 1), PNGD_ERR_NULL_PTR},
        {"stream not shared", send_rec(plain, 100, c.pic, kPic, 1), PNGD_ERR_BADADDR},
        {"picture not shared", send_rec(c.stream, 100, plain, 100, 1), PNGD_ERR_BADADDR},
        {"picture beyond its region", send_rec(c.stream, 100, c.pic, kPic + 1, 1), PNGD_ERR_BADADDR},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(c.u.send(k.rec), (long)(s32)k.code);
    }
    EXPECT_EQ(c.get(0), (long)(s32)PNGD_ERR_BUF_EMPTY) << "nothing queued";
    EXPECT_EQ(c.get(-2), (long)(s32)PNGD_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(c.u.cmd(PNGD_IOC_SEND_STREAM, 0), (long)-EFAULT);
    User none;
    EXPECT_EQ(none.send(send_rec(c.stream, 100, c.pic, kPic, 1)), (long)(s32)PNGD_ERR_UNEXIST) << "no channel";
    EXPECT_EQ(none.get(0, c.pic, c.pic + 64), (long)(s32)PNGD_ERR_UNEXIST);
    EXPECT_EQ(none.tandra(1, 1), (long)(s32)PNGD_ERR_UNEXIST);
}

// 1000 records come back in send order through the 40-record queue.
TEST_F(PngdChnTest, ThousandRecordsInOrder)
{
    Chan c(this, 0);
    u64 next_get = 0;
    for (u64 i = 0; i < 1000; i++) {
        ASSERT_EQ(c.send(i, 0), 0) << i;
        if (i % 40 == 39 || i == 999) {
            EXPECT_EQ(c.send(5000, 0), (long)(s32)PNGD_ERR_BUF_FULL);
            while (next_get <= i) {
                u64 tag = ~0ull;
                ASSERT_EQ(c.get(0, &tag), 0);
                ASSERT_EQ(tag, next_get);
                next_get++;
            }
        }
    }
    EXPECT_EQ(c.get(0), (long)(s32)PNGD_ERR_BUF_EMPTY);
}

// The 41st send: at once with 0, after the time-out with 100, and, with
// -1, once a get frees a record.
TEST_F(PngdChnTest, FullQueueWaits)
{
    Chan c(this, 0);
    for (u64 i = 0; i < 40; i++)
        ASSERT_EQ(c.send(i, 0), 0);
    EXPECT_EQ(c.send(40, 0), (long)(s32)PNGD_ERR_BUF_FULL);
    u64 before = ktime_get_ns();
    EXPECT_EQ(c.send(40, 100), (long)(s32)PNGD_ERR_BUF_FULL);
    EXPECT_GE(ktime_get_ns() - before, 100000000ull) << "the virtual clock passed the time-out";
    std::atomic<long> blocked{1};
    simtest::held_thread t([&] { blocked = c.send(40, -1); });
    // The sender is parked: 200 ms of virtual time pass without it.
    sim_time_advance_ms(200);
    EXPECT_EQ(blocked.load(), 1);
    u64 tag = ~0ull;
    EXPECT_EQ(c.get(0, &tag), 0);
    EXPECT_EQ(tag, 0u);
    t.join();
    EXPECT_EQ(blocked.load(), 0);
    for (u64 i = 1; i <= 40; i++) {
        ASSERT_EQ(c.get(0, &tag), 0);
        EXPECT_EQ(tag, i);
    }
}

// A get with 100 waits out its time; one with -1 is served by a later
// send, and fails with "not created" when the channel is destroyed.
TEST_F(PngdChnTest, GetWaits)
{
    Chan c(this, 0);
    EXPECT_EQ(c.get(100), (long)(s32)PNGD_ERR_BUF_EMPTY);
    std::atomic<long> got{1};
    std::atomic<u64> tag{0};
    simtest::held_thread t([&] {
        u64 v = 0;
        got = c.get(-1, &v);
        tag = v;
    });
    sim_time_advance_ms(300);
    EXPECT_EQ(got.load(), 1);
    ASSERT_EQ(c.send(42, 0), 0);
    t.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(tag.load(), 42u);

    got = 1;
    simtest::held_thread t2([&] { got = c.get(-1); });
    sim_time_advance_ms(300);
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(c.u.destroy(), 0);
    t2.join();
    EXPECT_EQ(got.load(), (long)(s32)PNGD_ERR_UNEXIST);
}

// A destination the caller cannot write loses nothing: the oldest pair is
// still there for the next get.
TEST_F(PngdChnTest, BadDestinationKeepsTheRecord)
{
    Chan c(this, 0);
    ASSERT_EQ(c.send(1, 0), 0);
    ASSERT_EQ(c.send(2, 0), 0);
    uint8_t *dst = c.u.p.alloc(4096);
    EXPECT_EQ(c.u.get(0, (void *)0x10, dst), (long)(s32)PNGD_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(c.u.get(0, dst, dst + 4096 - 8), (long)(s32)PNGD_ERR_ILLEGAL_PARAM) << "stream copy runs off the page";
    u64 tag = 0;
    ASSERT_EQ(c.get(0, &tag), 0);
    EXPECT_EQ(tag, 1u);
    ASSERT_EQ(c.get(0, &tag), 0);
    EXPECT_EQ(tag, 2u);
}

// After the module's stop every command is refused and blocked waiters
// return.
TEST_F(PngdChnTest, NotifyStopsEverything)
{
    Chan a(this, 0), b(this, 1);
    for (u64 i = 0; i < 40; i++)
        ASSERT_EQ(a.send(i, 0), 0);
    std::atomic<long> snd{1}, rcv{1};
    simtest::held_thread ts([&] { snd = a.send(99, -1); });
    simtest::held_thread tr([&] { rcv = b.get(-1); });
    sim_time_advance_ms(300);
    EXPECT_EQ(snd.load(), 1);
    EXPECT_EQ(rcv.load(), 1);
    notify();
    ts.join();
    tr.join();
    EXPECT_EQ(snd.load(), (long)(s32)PNGD_ERR_UNEXIST);
    EXPECT_EQ(rcv.load(), (long)(s32)PNGD_ERR_UNEXIST);
    EXPECT_EQ(a.get(0), (long)(s32)PNGD_ERR_NOT_READY);
    EXPECT_EQ(a.send(1, 0), (long)(s32)PNGD_ERR_NOT_READY);
    EXPECT_EQ(a.u.destroy(), (long)(s32)PNGD_ERR_NOT_READY);
    EXPECT_EQ(a.u.tandra(1, 2), (long)(s32)PNGD_ERR_NOT_READY);
    User n;
    EXPECT_EQ(n.create(5), (long)(s32)PNGD_ERR_NOT_READY);
    EXPECT_EQ(n.cmd(_IO('d', 9)), (long)(s32)PNGD_ERR_NOT_READY);
}

// The registry's state query: busy only while a command runs.
TEST_F(PngdChnTest, QueryState)
{
    struct cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_PNGD);
    ASSERT_NE(m, nullptr);
    int s = 0;
    m->pfn_query_state(&s);
    EXPECT_EQ(s, QM_MOD_STATE_IDLE);
    Chan c(this, 0);
    std::atomic<long> got{1};
    simtest::held_thread t([&] { got = c.get(-1); });
    sim_time_advance_ms(200);
    m->pfn_query_state(&s);
    EXPECT_EQ(s, QM_MOD_STATE_BUSY);
    ASSERT_EQ(c.send(1, 0), 0);
    t.join();
    m->pfn_query_state(&s);
    EXPECT_EQ(s, QM_MOD_STATE_IDLE);
    EXPECT_EQ(m->pfn_get_ver_magic(), 20190131);
    EXPECT_EQ(m->pfn_init(nullptr), 0) << "init while running only logs";
    m->pfn_notify(0);
    EXPECT_EQ(m->pfn_init(nullptr), (int)PNGD_ERR_BUSY) << "init while stopping";
}

// The first channel holds the module, the last destroy lets it go.
TEST_F(PngdChnTest, ChannelsHoldTheModule)
{
    int base = sim_module_refcount("galvren");
    auto a = std::make_unique<Chan>(this, 0);
    EXPECT_EQ(sim_module_refcount("galvren"), base + 1);
    auto b = std::make_unique<Chan>(this, 1);
    EXPECT_EQ(sim_module_refcount("galvren"), base + 1) << "one reference for all channels";
    EXPECT_EQ(b->u.destroy(), 0);
    EXPECT_EQ(sim_module_refcount("galvren"), base + 1);
    EXPECT_EQ(a->u.destroy(), 0);
    EXPECT_EQ(sim_module_refcount("galvren"), base);
}

// A signal ends a blocked get and send with the restart code; a release
// with the signal still pending destroys the channel all the same.
TEST_F(PngdChnTest, SignalsEndWaits)
{
    auto c = std::make_unique<Chan>(this, 4);
    std::atomic<long> got{1};
    simtest::held_thread t([&] { got = c->get(-1); });
    sim_time_advance_ms(200);
    EXPECT_EQ(got.load(), 1);
    sim_signal_task(c->u.p.task(), SIGINT);
    t.join();
    EXPECT_EQ(got.load(), (long)PNGD_ERR_RESTART);
    EXPECT_EQ(c->get(-1), (long)PNGD_ERR_RESTART) << "a pending signal ends the next wait at once";
    c.reset();  // released with the signal pending
    User b;
    EXPECT_EQ(b.create(4), 0) << "the release destroyed the channel";
}

// A create whose nth allocation fails gives back all it took: the channel
// stays free and VF 0 keeps its slot (more failures than VF 0 has slots
// are made, so a slot lost by each would show).
TEST_F(PngdChnTest, FailedCreateGivesEverythingBack)
{
    User u;
    int failures = 0;
    for (int round = 0; round < 4; round++)
        for (unsigned long nth = 1;; nth++) {
            SCOPED_TRACE(nth);
            sim_fail_alloc_after(nth);
            long r = u.create(0);
            sim_fail_alloc_clear();
            if (r == 0) {
                ASSERT_EQ(u.destroy(), 0);
                break;
            }
            ASSERT_TRUE(r == (long)(s32)PNGD_ERR_NOMEM || r == -ENOMEM) << std::hex << r;
            failures++;
            ASSERT_LT(nth, 200u);
        }
    EXPECT_GT(failures, 128);
    std::vector<std::unique_ptr<User>> users;
    for (u32 i = 0; i < 128; i++) {
        users.push_back(std::make_unique<User>());
        ASSERT_EQ(users.back()->create(i), 0) << i;
    }
}

// Closing the file destroys its channel, which another file may then
// create.
TEST_F(PngdChnTest, ReleaseDestroys)
{
    auto a = std::make_unique<Chan>(this, 9);
    ASSERT_EQ(a->send(1, 0), 0);
    a.reset();
    User b;
    EXPECT_EQ(b.create(9), 0);
}

// The channel-count setting: out-of-range values become 256; a smaller
// one leaves indices of a present device that name no record.
class PngdMaxChnTest : public PngdTest, public ::testing::WithParamInterface<const char *> {
protected:
    PngdMaxChnTest()
    {
        chips_ = 2;
        log_level_ = 7;
        pngd_params_ = std::string("PngdMaxChnNum=") + GetParam();
    }
};

TEST_P(PngdMaxChnTest, ChannelRecords)
{
    int v = atoi(GetParam());
    bool legal = v >= 1 && v <= 256;
    EXPECT_EQ(sim_printk_contains((std::string("Module_param: PngdMaxChnNum(") + GetParam() + ") is illegal").c_str()),
              !legal);
    int records = legal ? v : 256;
    for (u32 idx : {0u, 99u, 110u, 127u, 128u, 255u}) {
        SCOPED_TRACE(idx);
        User u;
        EXPECT_EQ(u.create(idx), (long)(idx < (u32)records ? 0 : (s32)PNGD_ERR_INVALID_DEVID));
    }
    User u;
    EXPECT_EQ(u.create(256), (long)(s32)PNGD_ERR_INVALID_DEVID) << "beyond the two devices";
}

INSTANTIATE_TEST_SUITE_P(Values, PngdMaxChnTest, ::testing::Values("0", "300", "100", "256", "-4"));

}  // namespace

namespace {

// A 32-bit process: the compat entry keeps only the low halves of the
// send's stream address and of the get's two destinations.
class PngdCompatTest : public pngdtest::PngdTest {};

TEST_F(PngdCompatTest, AddressesOfA32BitCaller)
{
    constexpr unsigned long kBase = 0x10000000;
    constexpr size_t kLen = 4 * 4096;
    void *mem = aligned_alloc(4096, kLen);
    memset(mem, 0, kLen);
    sim_task_desc d;
    d.comm = "pngd32";
    d.compat32 = true;
    struct task_struct *t = sim_task_create(d);
    ASSERT_NE(t, nullptr);
    sim_set_current(t);
    ASSERT_EQ(sim_user_map_fixed(kBase, mem, kLen), 0);
    ASSERT_EQ(SIM_EXPORT(svmattr_add_region)((u32)t->tgid, kBase, kLen, 1), 0);
    int err = 0;
    struct file *f = sim_open("/dev/pngd", O_RDWR, &err);
    ASSERT_NE(f, nullptr) << err;
    uint8_t *m = (uint8_t *)mem;
    auto call = [&](unsigned cmd, const void *rec, size_t len) {
        memcpy(m, rec, len);
        sim_set_current(t);
        return f->f_op->compat_ioctl(f, cmd, kBase);
    };
    pngd_create_rec c{};
    c.chn = 6;
    EXPECT_EQ(call(PNGD_IOC_CREATE_CHN, &c, sizeof(c)), 0);
    pngd_send_rec s = pngdtest::PngdTest::send_rec((void *)(kBase + 4096), 100, (void *)(kBase + 8192), 4096, 5, 0);
    s.stream.addr |= 0xABCD000000000000ull;
    EXPECT_EQ(call(PNGD_IOC_SEND_STREAM, &s, sizeof(s)), 0);
    pngd_get_rec g{};
    g.pic_addr = 0x1234000000000000ull | (kBase + 12288);
    g.stream_addr = 0x5678000000000000ull | (kBase + 12288 + 64);
    EXPECT_EQ(call(PNGD_IOC_GET_IMAGE, &g, sizeof(g)), 0);
    pngd_stream_desc sd;
    memcpy(&sd, m + 12288 + 64, sizeof(sd));
    EXPECT_EQ(sd.addr, kBase + 4096) << "queued with the low half";
    EXPECT_EQ(sd.word0, 5u);
    pngd_pic_desc pd;
    memcpy(&pd, m + 12288, sizeof(pd));
    EXPECT_EQ(pd.addr, kBase + 8192);
    sim_set_current(t);
    sim_close(f);
    SIM_EXPORT(svmattr_clear_process)((u32)t->tgid);
    sim_user_unmap_fixed(kBase);
    sim_set_current(nullptr);
    sim_task_destroy(t);
    free(mem);
}

}  // namespace
