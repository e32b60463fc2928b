// One channel driven from every side at once in real time: two sending
// and two receiving threads of the owning process, a thread that destroys
// and re-creates the channel, a proc reader, and the module's stop at the
// end, which every waiter must return from.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "pngd_fixture.h"

namespace {

using pngdtest::PngdTest;

class PngdConcurrentTest : public PngdTest {
protected:
    PngdConcurrentTest() { real_time_ = true; }
};

TEST_F(PngdConcurrentTest, SendersReceiversDestroyAndStop)
{
    User u;
    uint8_t *stream = u.shared(4096);
    uint8_t *pic = u.shared(4096);
    ASSERT_EQ(u.create(0), 0);
    std::atomic<bool> stop{false};
    std::atomic<u64> next_tag{1};
    std::atomic<int> unexpected{0};
    std::atomic<long> first_unexpected{0};
    auto note = [&](long r) {
        long none = 0;
        first_unexpected.compare_exchange_strong(none, r);
        unexpected++;
    };
    std::mutex seen_lock;
    std::set<u64> sent, got;
    bool duplicate = false;
    auto allowed = [](long r, std::initializer_list<u32> codes) {
        if (r == 0)
            return true;
        for (u32 c : codes)
            if (r == (long)(s32)c)
                return true;
        return false;
    };
    // Every buffer exists before the threads start: the process's buffer
    // list is the test's, not the layer's.
    uint8_t *send_recs[2], *get_recs[2], *dsts[2];
    for (int k = 0; k < 2; k++) {
        send_recs[k] = u.p.alloc(sizeof(pngd_send_rec));
        get_recs[k] = u.p.alloc(sizeof(pngd_get_rec));
        dsts[k] = u.p.alloc(128);
    }
    uint8_t *create_rec = u.p.alloc(sizeof(pngd_create_rec));
    uint8_t *tandra_rec = u.p.alloc(sizeof(pngd_tandra_rec));
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; k++) {
        threads.emplace_back([&, k] {
            uint8_t *rec = send_recs[k];
            while (!stop) {
                u64 tag = next_tag++;
                pngd_send_rec s = send_rec(stream, 64, pic, 4096, tag, k == 0 ? 5 : 0);
                u.p.enter();
                memcpy(rec, &s, sizeof(s));
                long r = sim_ioctl(u.f, PNGD_IOC_SEND_STREAM, (unsigned long)rec);
                if (r == 0) {
                    std::lock_guard<std::mutex> g(seen_lock);
                    sent.insert(tag);
                } else if (!allowed(r, {PNGD_ERR_BUF_FULL, PNGD_ERR_UNEXIST, PNGD_ERR_NOT_READY})) {
                    note(r);
                }
            }
        });
        threads.emplace_back([&, k] {
            uint8_t *rec = get_recs[k];
            uint8_t *dst = dsts[k];
            while (!stop) {
                pngd_get_rec g{};
                g.milli_sec = k == 0 ? -1 : 3;
                g.pic_addr = (u64)(uintptr_t)dst;
                g.stream_addr = (u64)(uintptr_t)(dst + 64);
                u.p.enter();
                memcpy(rec, &g, sizeof(g));
                long r = sim_ioctl(u.f, PNGD_IOC_GET_IMAGE, (unsigned long)rec);
                if (r == 0) {
                    pngd_stream_desc sd;
                    memcpy(&sd, dst + 64, sizeof(sd));
                    std::lock_guard<std::mutex> g2(seen_lock);
                    if (!got.insert(sd.word0).second)
                        duplicate = true;
                } else if (!allowed(r, {PNGD_ERR_BUF_EMPTY, PNGD_ERR_UNEXIST, PNGD_ERR_NOT_READY})) {
                    note(r);
                }
            }
        });
    }
    // Rounds of destroy, create and mode change: each counted when done.
    constexpr int kRounds = 20;
    std::atomic<int> rounds{0};
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds && !stop; i++, rounds++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            u.p.enter();
            long d = sim_ioctl(u.f, PNGD_IOC_DESTROY_CHN, 0);
            // The stop at the end may come while this thread still runs.
            if (!allowed(d, {PNGD_ERR_UNEXIST, PNGD_ERR_NOT_READY}))
                note(d);
            uint8_t *rec = create_rec;
            pngd_create_rec c{};
            c.chn = 0;
            c.usr_chn_id = i;
            memcpy(rec, &c, sizeof(c));
            u.p.enter();
            long r = sim_ioctl(u.f, PNGD_IOC_CREATE_CHN, (unsigned long)rec);
            if (!allowed(r, {PNGD_ERR_EXIST, PNGD_ERR_NOT_READY}))
                note(r);
            pngd_tandra_rec t{};
            t.event_flag = (u32)(i & 1);
            t.user_data = (u64)i;
            uint8_t *trec = tandra_rec;
            memcpy(trec, &t, sizeof(t));
            u.p.enter();
            r = sim_ioctl(u.f, PNGD_IOC_SET_TANDRA, (unsigned long)trec);
            if (!allowed(r, {PNGD_ERR_UNEXIST, PNGD_ERR_NOT_READY}))
                note(r);
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            std::string s;
            if (sim_read_file("/proc/umap/pngd", &s) != 0 || s.find("[PNGD] Version") == std::string::npos)
                note(-1);
        }
    });
    // The module's stop comes once every round of the churn thread is done
    // and a pair has come through, with the senders and receivers still
    // at it.
    EXPECT_TRUE(simtest::wait_until(
        [&] {
            std::lock_guard<std::mutex> g(seen_lock);
            return rounds.load() == kRounds && !got.empty();
        },
        "the destroy and create rounds to end and a pair to be received"));
    struct cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_PNGD);
    EXPECT_NE(m, nullptr);
    if (m)
        m->pfn_notify(0);
    stop = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(unexpected.load(), 0) << "first: " << std::hex << first_unexpected.load();
    EXPECT_FALSE(duplicate) << "a pair handed out twice";
    for (u64 t : got)
        EXPECT_TRUE(sent.count(t)) << "received " << t << " that was never accepted";
    EXPECT_FALSE(got.empty());
    // Drain the events the event-mode phases queued.
    pngdtest::Event e;
    while (take_event(u.pid(), &e))
        EXPECT_TRUE(e.sub == PNGD_EVENT_STREAM_ACCEPTED || e.sub == PNGD_EVENT_NOT_FULL ||
                    e.sub == PNGD_EVENT_SEND_TIMEOUT);
}

}  // namespace
