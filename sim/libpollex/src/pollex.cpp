// The sharder stand-in: a fixed pool of worker threads shared by every
// ParallelFor call of the process, and the recorded event functions.
#include "pollex/control.h"
#include "pollex/sharder.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long an idle worker keeps looking for a new call before it sleeps, and
// how long a caller whose ranges are all taken spins before it sleeps until
// the workers are done. Kernels launch back to back: a worker still looking
// when the next call comes starts at once instead of paying a wake-up.
constexpr auto kSpinTime = std::chrono::microseconds(150);

inline void CpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Spins until done() or until kSpinTime has passed; true when done() held.
template <typename Done>
bool SpinUntil(Done done)
{
    const Clock::time_point until = Clock::now() + kSpinTime;
    while (true) {
        for (int k = 0; k < 64; ++k) {
            if (done()) {
                return true;
            }
            CpuPause();
        }
        if (Clock::now() >= until) {
            return done();
        }
        // On a busy machine another thread may be waiting for this CPU
        // (often one that holds the last range of the call being waited
        // for): let it run. On an idle one this returns at once.
        std::this_thread::yield();
    }
}

// The ranges of one call are dealt out in lanes: lane s holds a contiguous
// run of range indexes, the caller starts on lane 0 and worker i on lane
// i + 1 (modulo the lane count). A thread works through its own lane first
// and then takes what is left in the others, so a call of as many ranges as
// threads still balances when a thread is late. Back-to-back calls over the
// same data thus hand each thread the same block of it every time while the
// pool is awake, and that block stays in the caches near the thread's CPU
// (on a machine whose CPUs sit on several last-level caches, a range that
// moved to another thread each call would be fetched from memory again).
constexpr int64_t kMaxLanes = 64;

// Each lane's cursor on a line of its own, so threads working their own
// lanes do not share a cache line. Plain integers (read and written through
// std::atomic_ref) so that a job on the stack does not zero every lane.
struct alignas(64) Lane {
    int64_t next;  // the next range index to claim
    int64_t end;   // one past the lane's last range index
};

// One ParallelFor call, on the caller's stack. Ranges are claimed by index
// from the lanes. `helpers` counts the workers that took the job and have
// not let go of it (kAsleep marks a caller asleep until they have); a
// worker is counted only together with a range it claimed, under the pool's
// list lock, and once the caller has taken the job off the list the count
// only goes down. A worker's last touch of the job is its decrement, so the
// caller may return as soon as it reads zero.
struct Job {
    static constexpr int64_t kAsleep = int64_t{1} << 62;

    const aicpu::SharderWork *work = nullptr;
    int64_t total = 0;
    int64_t unit = 1;
    int64_t ranges = 0;
    int64_t laneCount = 0;
    std::atomic<int64_t> helpers{0};
    Job *link = nullptr;        // the pool's list of open jobs, under its lock
    std::mutex errorMu;
    std::exception_ptr error;   // first exception of any range, for the caller
    Lane lanes[kMaxLanes];      // the first laneCount are in use

    // Splits the ranges into lanes, one per thread that may take part (the
    // caller and every worker), at most one range each at the least.
    void Deal(int64_t threads)
    {
        laneCount = std::max<int64_t>(1, std::min({threads, ranges, kMaxLanes}));
        const int64_t base = ranges / laneCount;
        const int64_t extra = ranges % laneCount;  // the first `extra` lanes hold one more
        int64_t at = 0;
        for (int64_t s = 0; s < laneCount; ++s) {
            lanes[s].next = at;
            at += base + (s < extra ? 1 : 0);
            lanes[s].end = at;
        }
    }

    // Claims the next range of lane `home`, or else of the lanes after it in
    // turn; false when every range is taken.
    bool ClaimRange(int64_t home, int64_t &k)
    {
        for (int64_t t = 0; t < laneCount; ++t) {
            Lane &lane = lanes[(home + t) % laneCount];
            std::atomic_ref<int64_t> next(lane.next);
            if (next.load(std::memory_order_relaxed) >= lane.end) {
                continue;
            }
            const int64_t claimed = next.fetch_add(1, std::memory_order_relaxed);
            if (claimed < lane.end) {
                k = claimed;
                return true;
            }
        }
        return false;
    }
};

void KeepError(Job &job)
{
    std::lock_guard<std::mutex> lock(job.errorMu);
    if (!job.error) {
        job.error = std::current_exception();
    }
}

void RunRange(Job &job, int64_t k)
{
    const int64_t begin = k * job.unit;
    const int64_t end = std::min(job.total, begin + job.unit);
    try {
        (*job.work)(begin, end);
    } catch (...) {
        KeepError(job);  // rethrown on the calling thread
    }
}

// Runs ranges from lane `home` on, then from the others, until none is left.
void RunRanges(Job &job, int64_t home)
{
    int64_t k = 0;
    while (job.ClaimRange(home, k)) {
        RunRange(job, k);
    }
}

// A lock held for a few instructions at a time (the list of open jobs): a
// thread that finds it taken waits by spinning, not by a wake-up.
class SpinLock {
public:
    void lock()
    {
        int spins = 0;
        while (taken_.exchange(true, std::memory_order_acquire)) {
            while (taken_.load(std::memory_order_relaxed)) {
                if (++spins < 1024) {
                    CpuPause();
                } else {
                    std::this_thread::yield();  // the holder was preempted
                }
            }
        }
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// The CPUs the calling thread may run on; false when they cannot be read.
bool OwnCpus(cpu_set_t &set)
{
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0;
}

// The one CPU of the set, or -1 when it holds none or several.
int SoleCpu(const cpu_set_t &set)
{
    if (CPU_COUNT(&set) != 1) {
        return -1;
    }
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            return c;
        }
    }
    return -1;
}

class Pool {
public:
    static Pool &Instance()
    {
        // Never destroyed: workers may still wait for work at exit.
        static Pool *pool = new Pool;
        return *pool;
    }

    uint32_t Workers() const { return static_cast<uint32_t>(cpus_.size()); }

    // The CPU every worker is held on, or -1 when the workers may run on
    // more than one CPU (or on different ones).
    int WorkersSoleCpu() const { return workersCpu_.load(std::memory_order_relaxed); }

    // The lane worker i starts on (the caller's is lane 0); taken modulo the
    // lane count of each job.
    static int64_t HomeLane(unsigned i) { return static_cast<int64_t>(i) + 1; }

    uint32_t Sleepers() const { return static_cast<uint32_t>(sleepers_.load(std::memory_order_relaxed)); }

    // Opens the job to the workers; at most ranges - 1 of them take it (the
    // caller works too). Workers still looking for work see it without a
    // wake-up; sleeping ones are woken, as many as it can use.
    void Open(Job &job)
    {
        {
            std::lock_guard<SpinLock> lock(listLock_);
            job.link = open_;
            open_ = &job;
        }
        // Paired with the sleeper count in Loop: either this call sees a
        // worker counted as sleeping, or that worker sees the new generation.
        generation_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) == 0) {
            return;
        }
        size_t wake = 0;
        bool all = false;
        {
            std::lock_guard<std::mutex> lock(sleepMu_);
            const size_t asleep = sleepers_.load(std::memory_order_relaxed);
            wake = std::min<size_t>(asleep, static_cast<size_t>(job.ranges - 1));
            all = wake == asleep;
        }
        if (all) {
            sleepCv_.notify_all();
        } else {
            for (size_t i = 0; i < wake; ++i) {
                sleepCv_.notify_one();
            }
        }
    }

    // Takes the job off the list once every range is claimed, then waits
    // until every worker that took it has let go.
    void Close(Job &job)
    {
        {
            std::lock_guard<SpinLock> lock(listLock_);
            for (Job **p = &open_; *p != nullptr; p = &(*p)->link) {
                if (*p == &job) {
                    *p = job.link;
                    break;
                }
            }
        }
        auto released = [&] { return (job.helpers.load(std::memory_order_acquire) & ~Job::kAsleep) == 0; };
        if (SpinUntil(released)) {
            return;
        }
        std::unique_lock<std::mutex> lock(doneMu_);
        job.helpers.fetch_or(Job::kAsleep, std::memory_order_relaxed);
        doneCv_.wait(lock, released);
    }

private:
    Pool()
    {
        unsigned n = std::thread::hardware_concurrency();
        if (const char *env = std::getenv("POLLEX_THREADS")) {
            long v = std::strtol(env, nullptr, 10);
            if (v > 0 && v <= 256) {
                n = static_cast<unsigned>(v);
            }
        }
        if (n == 0) {
            n = 1;
        }
        cpus_.assign(n, -2);
        for (unsigned i = 0; i < n; ++i) {
            std::thread([this, i] { Loop(i); }).detach();
        }
    }

    // Records the CPU worker i is held on (-1: several) and recomputes the
    // CPU shared by every worker; under sleepMu_. Workers read their own set
    // when they start and each time they go to sleep, so a change of their
    // affinity is seen by the calls after they next slept.
    void NoteCpus(unsigned i)
    {
        cpu_set_t set;
        cpus_[i] = OwnCpus(set) ? SoleCpu(set) : -1;
        int shared = cpus_[0];
        for (int c : cpus_) {
            if (c != shared) {
                shared = -1;
            }
        }
        workersCpu_.store(shared < 0 ? -1 : shared, std::memory_order_relaxed);
    }

    // Claims a range of an open job that wants another helper, from the
    // lane of worker i first, and counts this worker as its helper; false
    // when there is none.
    bool Claim(unsigned i, Job *&job, int64_t &k)
    {
        std::lock_guard<SpinLock> lock(listLock_);
        for (Job *j = open_; j != nullptr; j = j->link) {
            if (j->helpers.load(std::memory_order_relaxed) >= j->ranges - 1) {
                continue;
            }
            if (j->ClaimRange(HomeLane(i), k)) {
                j->helpers.fetch_add(1, std::memory_order_relaxed);
                job = j;
                return true;
            }
        }
        return false;
    }

    void Release(Job &job)
    {
        // The job may end with this decrement: nothing reads it after.
        const int64_t before = job.helpers.fetch_sub(1, std::memory_order_acq_rel);
        if (before == (Job::kAsleep | 1)) {
            // The caller sleeps (or is about to, holding doneMu_): taking
            // the lock once orders this wake-up after its wait began.
            { std::lock_guard<std::mutex> lock(doneMu_); }
            doneCv_.notify_all();
        }
    }

    void Loop(unsigned i)
    {
        {
            std::lock_guard<std::mutex> lock(sleepMu_);
            NoteCpus(i);
        }
        while (true) {
            const uint64_t seen = generation_.load(std::memory_order_seq_cst);
            Job *job = nullptr;
            int64_t k = 0;
            if (Claim(i, job, k)) {
                RunRange(*job, k);
                RunRanges(*job, HomeLane(i));
                Release(*job);
                continue;
            }
            // Nothing to take: look for a new call for a while, then sleep.
            auto posted = [&] { return generation_.load(std::memory_order_seq_cst) != seen; };
            if (SpinUntil(posted)) {
                continue;
            }
            std::unique_lock<std::mutex> lock(sleepMu_);
            NoteCpus(i);
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            sleepCv_.wait(lock, posted);
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    SpinLock listLock_;
    Job *open_ = nullptr;                  // jobs open to the workers, under listLock_
    std::atomic<uint64_t> generation_{0};  // bumped by each Open
    std::mutex sleepMu_;
    std::condition_variable sleepCv_;      // idle workers sleep here
    std::atomic<size_t> sleepers_{0};      // changed under sleepMu_
    std::mutex doneMu_;
    std::condition_variable doneCv_;       // callers waiting for their helpers
    std::vector<int> cpus_;                // per worker: its sole CPU, -1 several; under sleepMu_
    std::atomic<int> workersCpu_{-1};
};

struct Events {
    struct Entry {
        aicpu::EventCallback cb;
        uint32_t timesLeft;  // 0: until unregistered
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> notifies;
    std::map<std::pair<uint32_t, uint32_t>, Entry> callbacks;
};

Events &Ev()
{
    static Events *e = new Events;
    return *e;
}

int32_t Register(uint32_t eventId, uint32_t subEventId, const aicpu::EventCallback &cb, uint32_t times)
{
    if (!cb) {
        return -1;
    }
    Events &e = Ev();
    std::lock_guard<std::mutex> lock(e.mu);
    auto key = std::make_pair(eventId, subEventId);
    if (e.callbacks.count(key) != 0) {
        return 1;
    }
    e.callbacks.emplace(key, Events::Entry{cb, times});
    return 0;
}

} // namespace

namespace aicpu {

SharderNonBlock &SharderNonBlock::GetInstance()
{
    static SharderNonBlock instance;
    return instance;
}

void SharderNonBlock::ParallelFor(int64_t total, int64_t perUnitSize, const SharderWork &work)
{
    ::ParallelFor(total, perUnitSize, work);
}

uint32_t SharderNonBlock::GetCPUNum()
{
    return ::GetCPUNum();
}

} // namespace aicpu

extern "C" void ParallelFor(int64_t total, int64_t perUnitSize, const aicpu::SharderWork &work)
{
    if (total <= 0 || !work) {
        return;
    }
    Pool &pool = Pool::Instance();
    const int64_t workers = pool.Workers();
    int64_t unit = perUnitSize;
    if (unit <= 0) {
        unit = (total + workers) / (workers + 1);  // about one range per thread
    }
    unit = std::max<int64_t>(1, std::min(unit, total));
    const int64_t ranges = total / unit + (total % unit != 0 ? 1 : 0);
    if (ranges == 1) {
        work(0, total);
        return;
    }
    // Workers held on the caller's only CPU could run only in turn with it:
    // the caller does the work itself, range by range as the pool would.
    const int workersCpu = pool.WorkersSoleCpu();
    if (workersCpu >= 0) {
        cpu_set_t own;
        if (OwnCpus(own) && SoleCpu(own) == workersCpu) {
            std::exception_ptr error;
            for (int64_t begin = 0; begin < total; begin += unit) {
                try {
                    work(begin, std::min(total, begin + unit));
                } catch (...) {
                    if (!error) {
                        error = std::current_exception();
                    }
                }
            }
            if (error) {
                std::rethrow_exception(error);
            }
            return;
        }
    }
    Job job;
    job.work = &work;
    job.total = total;
    job.unit = unit;
    job.ranges = ranges;
    job.Deal(workers + 1);
    pool.Open(job);
    // The caller works on the ranges too, so a nested call always makes
    // progress even when every worker is busy.
    RunRanges(job, 0);
    pool.Close(job);
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

extern "C" uint32_t GetCPUNum()
{
    return Pool::Instance().Workers();
}

extern "C" void AicpuNotifyWait(void *notifyParam, const uint32_t paramLen)
{
    Events &e = Ev();
    std::lock_guard<std::mutex> lock(e.mu);
    if (notifyParam == nullptr) {
        e.notifies.emplace_back();
    } else {
        e.notifies.emplace_back(static_cast<const char *>(notifyParam), paramLen);
    }
    e.cv.notify_all();
}

extern "C" int32_t AicpuRegEventCb(const uint32_t eventId, const uint32_t subEventId,
                                   const aicpu::EventCallback &cb)
{
    return Register(eventId, subEventId, cb, 0);
}

extern "C" int32_t AicpuRegEventCbWithTimes(const uint32_t eventId, const uint32_t subEventId,
                                            const aicpu::EventCallback &cb, const uint32_t times)
{
    return Register(eventId, subEventId, cb, times);
}

extern "C" void AicpuUnregEventCb(const uint32_t eventId, const uint32_t subEventId)
{
    Events &e = Ev();
    std::lock_guard<std::mutex> lock(e.mu);
    e.callbacks.erase(std::make_pair(eventId, subEventId));
}

namespace pollex {

std::vector<std::string> NotifyRecords()
{
    Events &e = Ev();
    std::lock_guard<std::mutex> lock(e.mu);
    return e.notifies;
}

bool WaitNotifyCount(size_t count, int timeoutMs)
{
    Events &e = Ev();
    std::unique_lock<std::mutex> lock(e.mu);
    return e.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return e.notifies.size() >= count; });
}

void ClearNotifyRecords()
{
    Events &e = Ev();
    std::lock_guard<std::mutex> lock(e.mu);
    e.notifies.clear();
}

bool FireEvent(uint32_t eventId, uint32_t subEventId, void *arg)
{
    Events &e = Ev();
    aicpu::EventCallback cb;
    {
        std::lock_guard<std::mutex> lock(e.mu);
        auto it = e.callbacks.find(std::make_pair(eventId, subEventId));
        if (it == e.callbacks.end()) {
            return false;
        }
        cb = it->second.cb;
        if (it->second.timesLeft != 0 && --it->second.timesLeft == 0) {
            e.callbacks.erase(it);
        }
    }
    cb(arg);  // outside the lock: the callback may register again
    return true;
}

bool HasEventCallback(uint32_t eventId, uint32_t subEventId)
{
    Events &e = Ev();
    std::lock_guard<std::mutex> lock(e.mu);
    return e.callbacks.count(std::make_pair(eventId, subEventId)) != 0;
}

void ClearEventCallbacks()
{
    Events &e = Ev();
    std::lock_guard<std::mutex> lock(e.mu);
    e.callbacks.clear();
}

uint32_t WorkerCount()
{
    return Pool::Instance().Workers();
}

uint32_t SleepingWorkers()
{
    return Pool::Instance().Sleepers();
}

} // namespace pollex
