// Several processes at once in real time: four processes of two threads
// submit tasks on eight channels, one thread of each fetching results with
// get-result and the other taking completion events, while a ninth channel
// is destroyed and created again with tasks in flight. Every task id comes
// back exactly once and every channel's task records are all free at the end.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <sim/user_fixed.h>

#include "marlusk.h"
#include "sim_wait.h"
#include "vpc_fixture.h"

namespace {

using mediatest::UserProcess;
using vpctest::Rec;
using vpctest::VpcTest;

// kTasks must stay even, because a fetching thread submits two tasks per round, and within the
// queue length of 16, because a listening thread submits all 12 before it takes its first event.
constexpr int kProcs = 4, kTasks = 12;
constexpr u32 kW = 64, kH = 32, kPic = kW * kH;
// 2^47 - 2^44 + 2^32 is 0x700100000000. Every process maps its pictures from this same base, with
// its own offset kept in next_.
constexpr uint64_t kPool = (1ull << 47) - (1ull << 44) + (1ull << 32);

// What one thread needs in its process, set up before the threads start:
// its pictures in the share-pool window, descriptors, an ioctl scratch.
struct Lane {
    UserProcess *p;
    struct file *f;
    uint64_t src, dst;  // descriptor addresses
    uint64_t batch_dst[3];
    uint8_t *roi;       // a batch's region record
    uint8_t *scratch;
    u32 *id;
};

class VpcConcurrent : public VpcTest {
protected:
    VpcConcurrent() { real_time_ = true; }
    void TearDown() override
    {
        // A mapping is removed with its own process entered, and before mem_ frees the pages
        // behind it; the processes themselves go in between.
        for (size_t i = 0; i < procs_.size(); i++) {
            procs_[i]->enter();
            for (uint64_t uva : maps_[i])
                sim_user_unmap_fixed(uva);
        }
        procs_.clear();
        mem_.clear();
        VpcTest::TearDown();
    }
    // Maps zeroed memory into one process and returns its user address. A picture of 2048 bytes
    // rounds up to 4096, since aligned_alloc wants a multiple of the alignment, and next_ then
    // moves on by 8192, which leaves an unmapped page after each buffer.
    uint64_t map(size_t proc, size_t len)
    {
        size_t size = (len + 4095) & ~(size_t)4095;
        mem_.emplace_back((uint8_t *)aligned_alloc(4096, size), &free);
        memset(mem_.back().get(), 0, size);
        uint64_t uva = kPool + next_[proc];
        next_[proc] += size + 4096;
        procs_[proc]->enter();
        EXPECT_EQ(sim_user_map_fixed(uva, mem_.back().get(), size), 0);
        maps_[proc].push_back(uva);
        return uva;
    }
    uint64_t desc(UserProcess &p, uint64_t addr)
    {
        Rec r(32);
        r.put<u64>(0, addr);
        r.put<u32>(8, kPic);
        r.put<u32>(12, kW);
        r.put<u32>(16, kH);
        r.put<u32>(20, kW);
        r.put<u32>(24, kH);
        uint8_t *d = p.alloc(32);
        memcpy(d, r.bytes.data(), 32);
        return (uint64_t)(uintptr_t)d;
    }
    // Call it only before the threads start, since map() grows the fixture's containers without a
    // lock. Afterwards a lane is used by one thread, so its scratch and id memory need no lock
    // either.
    Lane lane(size_t proc, struct file *f)
    {
        UserProcess &p = *procs_[proc];
        Lane l{&p, f, 0, 0, {}, nullptr, nullptr, nullptr};
        l.src = desc(p, map(proc, kPic));
        l.dst = desc(p, map(proc, kPic));
        for (uint64_t &d : l.batch_dst)
            d = desc(p, map(proc, kPic));
        Rec roi(VPC_ROI_RECORD_SIZE);
        // Each region takes the whole picture at its own size. The first two words of a crop entry
        // stay zero; for g = 2 the sizes land at crop offsets 40 and 44 and at resize offsets 12
        // and 14.
        for (u32 g = 0; g < 3; g++) {
            roi.put<u32>(VPC_ROI_CROP + 16 * g + 8, kW);
            roi.put<u32>(VPC_ROI_CROP + 16 * g + 12, kH);
            roi.put<u16>(VPC_ROI_RESIZE + 6 * g, kW);
            roi.put<u16>(VPC_ROI_RESIZE + 6 * g + 2, kH);
        }
        l.roi = p.alloc(VPC_ROI_RECORD_SIZE);
        memcpy(l.roi, roi.bytes.data(), roi.bytes.size());
        l.scratch = p.alloc(VPC_TASK_RECORD_SIZE);
        l.id = (u32 *)p.alloc(4096);
        return l;
    }
    // The threads use this in place of the fixture's io(), which looks up, and may insert into,
    // one map for all processes. With a null record the scratch keeps what the last call left
    // there.
    static long ioc(Lane &l, unsigned cmd, const void *rec, size_t n)
    {
        l.p->enter();
        if (rec)
            memcpy(l.scratch, rec, n);
        return sim_ioctl(l.f, cmd, (unsigned long)l.scratch);
    }
    static Rec crop(Lane &l)
    {
        Rec r(VPC_TASK_RECORD_SIZE);
        r.put<u32>(0x0, 1);
        r.put<u64>(0x8, (uint64_t)(uintptr_t)l.id);
        r.put<s32>(0x10, -1);
        r.put<u32>(0x14, 1);
        r.put<u64>(0x18, l.src);
        r.put<u64>(0x20, l.dst);
        r.put<u32>(0x828, kW);
        r.put<u32>(0x82C, kH);
        r.put<u16>(0x1820, kW);
        r.put<u16>(0x1822, kH);
        return r;
    }
    static long submit(Lane &l, u32 *id)
    {
        Rec r = crop(l);
        long rc = ioc(l, VPC_IOC_CROP, r.bytes.data(), r.bytes.size());
        l.p->enter();
        *id = *l.id;
        return rc;
    }
    // A batch of three outputs of the lane's source (three sub-tasks).
    static long submit_batch(Lane &l, u32 *id)
    {
        Rec r(VPC_BATCH_RECORD_SIZE);
        r.put<u32>(0x0, 13);
        r.put<u64>(0x8, (uint64_t)(uintptr_t)l.id);
        r.put<s32>(0x10, -1);
        r.put<u32>(0x14, 3);
        // The source and destination arrays start 0x800 bytes apart, room for 256 addresses. For g
        // = 2 the source goes to 0x28 and the destination to 0x828, an offset that holds the crop
        // width in a crop record.
        for (u32 g = 0; g < 3; g++) {
            r.put<u64>(0x18 + 8 * g, l.src);
            r.put<u64>(0x818 + 8 * g, l.batch_dst[g]);
        }
        r.put<u64>(0x1020, (uint64_t)(uintptr_t)l.roi);
        long rc = ioc(l, VPC_IOC_BATCH_PASTE, r.bytes.data(), r.bytes.size());
        l.p->enter();
        *id = *l.id;
        return rc;
    }
    static long result(Lane &l, u32 id)
    {
        vpc_get_result_attr a = {-1, id};
        return ioc(l, VPC_IOC_GET_RESULT, &a, sizeof(a));
    }

    // procs_, maps_ and next_ share the process index and must grow together; mem_ is one list for
    // all processes.
    std::vector<std::unique_ptr<UserProcess>> procs_;
    std::vector<std::unique_ptr<uint8_t, decltype(&free)>> mem_;
    std::vector<std::vector<uint64_t>> maps_;
    std::vector<uint64_t> next_;
};

TEST_F(VpcConcurrent, EveryTaskIsDeliveredOnceWhileAChannelComesAndGoes)
{
    std::vector<Lane> fetchers, listeners;
    for (int p = 0; p < kProcs; p++) {
        procs_.push_back(std::make_unique<UserProcess>("vpc_user"));
        maps_.emplace_back();
        next_.push_back(0);
        struct file *a = procs_[p]->open("/dev/vpc");
        struct file *b = procs_[p]->open("/dev/vpc");
        ASSERT_TRUE(a && b);
        ASSERT_EQ(create(*procs_[p], a, 2 * p, 0, 16), 0u);
        vpc_chn_attr_ex ex = {};
        ex.queue_len = 16;
        ex.chn_id = 2 * p + 1;
        ex.user_chn_id = 2 * p + 1;
        // This value comes back in each completion event, so a listener can tell the events of its
        // own channel: process 3 expects 0x103.
        ex.user_data = 0x100 + p;
        ASSERT_EQ(io(*procs_[p], b, VPC_IOC_CREATE_CHN_EX, &ex, sizeof(ex)), 0u);
        fetchers.push_back(lane(p, a));
        listeners.push_back(lane(p, b));
    }
    struct file *churn_f = procs_[0]->open("/dev/vpc");
    ASSERT_NE(churn_f, nullptr);
    Lane churn = lane(0, churn_f);

    std::atomic<bool> stop{false};
    std::mutex take_lock;  // a take's record stays valid until the next take, of any process
    std::atomic<int> failures{0};
    // The vectors have their full size before the threads start and each set is written by one
    // thread, so they need no lock; the test reads them after the joins.
    std::vector<std::set<u32>> fetched(kProcs), events(kProcs), submitted(kProcs);
    sim_time_hold(false);
    std::vector<std::thread> ts;
    for (int p = 0; p < kProcs; p++) {
        ts.emplace_back([&, p] {
            Lane &l = fetchers[p];
            for (int i = 0; i < kTasks; i += 2) {
                // The batch is fetched before the task that was submitted ahead of it, so a result
                // has to be found by its id and not by its place in the queue.
                u32 a = 0, b = 0;
                // An ordinary task and a batch in flight at once.
                if (submit(l, &a) != 0 || submit_batch(l, &b) != 0 || result(l, b) != 0 || result(l, a) != 0) {
                    failures++;
                    return;
                }
                if (!fetched[p].insert(a).second || !fetched[p].insert(b).second)
                    failures++;
                if (result(l, a) != (long)(s32)VPC_ERR_PARAM)
                    failures++;  // fetched once only
            }
        });
        ts.emplace_back([&, p] {
            Lane &l = listeners[p];
            int pid = l.p->task()->tgid;
            for (int i = 0; i < kTasks; i++) {
                u32 id = 0;
                if (submit(l, &id) != 0) {
                    failures++;
                    return;
                }
                submitted[p].insert(id);
            }
            auto until = std::chrono::steady_clock::now() + simtest::kWaitLimit;
            while ((int)events[p].size() < kTasks && std::chrono::steady_clock::now() < until) {
                uint8_t ev[DVPP_SCHED_EVENT_SIZE], msg[64];
                u32 dev = 0;
                int got;
                {
                    std::lock_guard<std::mutex> g(take_lock);
                    got = SIM_EXPORT(marlusk_test_take)(pid, ev, &dev, msg, sizeof(msg));
                }
                // A return other than 40 is treated as no event yet. The lock is already released
                // here, so the sleep does not hold up the other listeners.
                if (got != 40) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                u32 id, sub;
                u64 ud;
                memcpy(&id, msg + 20, 4);
                memcpy(&sub, ev + 24, 4);
                memcpy(&ud, msg, 8);
                if (sub != 0 || ud != (u64)(0x100 + p) || !events[p].insert(id).second)
                    failures++;
            }
        });
    }
    // The ninth channel: created, given a task, destroyed, again and again.
    ts.emplace_back([&] {
        for (int round = 0; round < 6 && !stop; round++) {
            // Mode 0 like the other eight channels, because user channels that exist together must
            // agree on the mode.
            vpc_chn_attr a = attr(100, 0, 10);
            if (ioc(churn, VPC_IOC_CREATE_CHN, &a, sizeof(a)) != 0) {
                failures++;
                return;
            }
            u32 id;
            if (submit(churn, &id) != 0)
                failures++;
            // The task is not fetched first, so destroy has to deal with it. The next round's
            // create succeeds only if both the channel number and the file are free again.
            if (ioc(churn, VPC_IOC_DESTROY_CHN, nullptr, 0) != 0)
                failures++;
        }
    });
    for (auto &t : ts)
        t.join();
    sim_time_hold(true);
    EXPECT_EQ(failures.load(), 0) << log_text();
    for (int p = 0; p < kProcs; p++) {
        EXPECT_EQ(fetched[p].size(), (size_t)kTasks) << p;
        EXPECT_EQ(events[p], submitted[p]) << p;
        // For process 0 this covers the ninth channel too: its destroyed tasks must leave no event
        // waiting.
        EXPECT_EQ(SIM_EXPORT(marlusk_test_count)(procs_[p]->task()->tgid), 0);
    }
    // Every record is free again: a full queue's worth goes in at once.
    for (int p = 0; p < kProcs; p++) {
        // All 16 go in before the first is fetched, so a single record still held from the
        // threaded part would leave this queue one short.
        Lane &l = fetchers[p];
        std::vector<u32> ids(16);
        for (u32 &id : ids) {
            Rec r = crop(l);
            r.put<s32>(0x10, 0);
            ASSERT_EQ(ioc(l, VPC_IOC_CROP, r.bytes.data(), r.bytes.size()), 0) << p;
            l.p->enter();
            id = *l.id;
        }
        for (u32 id : ids)
            ASSERT_EQ(result(l, id), 0) << p;
        Lane &e = listeners[p];
        for (int k = 0; k < 16; k++) {
            Rec r = crop(e);
            r.put<s32>(0x10, 0);
            ASSERT_EQ(ioc(e, VPC_IOC_CROP, r.bytes.data(), r.bytes.size()), 0) << p;
        }
        int pid = e.p->task()->tgid;
        // The clock was held again after the joins; it runs until the end of this pass so that the
        // tasks can complete. The count was 0 before, so exactly 16 events are due.
        simtest::clock_released free_clock;
        EXPECT_TRUE(simtest::wait_until([&] { return SIM_EXPORT(marlusk_test_count)(pid) == 16; }, "16 events"));
    }
}

}  // namespace
