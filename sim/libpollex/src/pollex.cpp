// The sharder stand-in: a fixed pool of worker threads shared by every
// ParallelFor call of the process, and the recorded event functions.
#include "pollex/control.h"
#include "pollex/sharder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One ParallelFor call: ranges are claimed by index from `next`; the caller
// waits until `done` reaches the range count.
struct Job {
    const aicpu::SharderWork *work = nullptr;
    int64_t total = 0;
    int64_t unit = 1;
    int64_t ranges = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
    std::mutex mu;
    std::condition_variable cv;
    std::exception_ptr error;  // first exception of any range, for the caller
};

void KeepError(Job &job)
{
    std::lock_guard<std::mutex> lock(job.mu);
    if (!job.error) {
        job.error = std::current_exception();
    }
}

void RunRanges(Job &job)
{
    while (true) {
        int64_t k = job.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= job.ranges) {
            return;
        }
        int64_t begin = k * job.unit;
        int64_t end = std::min(job.total, begin + job.unit);
        try {
            (*job.work)(begin, end);
        } catch (...) {
            KeepError(job);  // rethrown on the calling thread
        }
        if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.ranges) {
            std::lock_guard<std::mutex> lock(job.mu);
            job.cv.notify_all();
        }
    }
}

class Pool {
public:
    static Pool &Instance()
    {
        // Never destroyed: workers may still wait on the queue at exit.
        static Pool *pool = new Pool;
        return *pool;
    }

    uint32_t Workers() const { return static_cast<uint32_t>(threads_.size()); }

    void Post(const std::shared_ptr<Job> &job, size_t tickets)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (size_t i = 0; i < tickets; ++i) {
                queue_.push_back(job);
            }
        }
        if (tickets == 1) {
            cv_.notify_one();
        } else {
            cv_.notify_all();
        }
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
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] { Loop(); });
            threads_.back().detach();
        }
    }

    void Loop()
    {
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            RunRanges(*job);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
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
    auto job = std::make_shared<Job>();
    job->work = &work;
    job->total = total;
    job->unit = unit;
    job->ranges = ranges;
    pool.Post(job, static_cast<size_t>(std::min<int64_t>(ranges - 1, workers)));

    // The caller works on its own ranges too, so a nested call always makes
    // progress even when every worker is busy.
    while (true) {
        int64_t k = job->next.fetch_add(1, std::memory_order_relaxed);
        if (k >= ranges) {
            break;
        }
        int64_t begin = k * unit;
        int64_t end = std::min(total, begin + unit);
        try {
            work(begin, end);
        } catch (...) {
            KeepError(*job);
        }
        job->done.fetch_add(1, std::memory_order_acq_rel);
    }
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(job->mu);
        job->cv.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == ranges; });
        error = job->error;
    }
    if (error) {
        std::rethrow_exception(error);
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

} // namespace pollex
