// The scheduler's functions for the operator library, kept per thread.
#include "aicpu_sched/aicpu_sched.h"
#include "aicpu_sched/control.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct ThreadState {
    std::map<std::string, std::string> ctx;
    std::map<std::string, int> results;
    std::string opname;
    uint64_t taskId = 0;
    uint32_t streamId = 0;
    aicpu::aicpuContext_t context{};
    std::vector<int> contextResults;  // answers of the next aicpuGetContext calls
};

ThreadState &State()
{
    thread_local ThreadState state;
    return state;
}

} // namespace

namespace aicpu {

int SetThreadLocalCtx(const std::string &key, const std::string &value)
{
    ThreadState &s = State();
    auto it = s.results.find(key);
    if (it != s.results.end() && it->second != 0) {
        return it->second;
    }
    s.ctx[key] = value;
    return 0;
}

void SetOpname(const std::string &opname)
{
    State().opname = opname;
}

int GetTaskAndStreamId(uint64_t &taskId, uint32_t &streamId)
{
    taskId = State().taskId;
    streamId = State().streamId;
    return 0;
}

int aicpuGetContext(aicpuContext_t *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    ThreadState &s = State();
    if (!s.contextResults.empty()) {
        const int result = s.contextResults.front();
        s.contextResults.erase(s.contextResults.begin());
        if (result != 0) {
            return result;
        }
    }
    *ctx = s.context;
    return 0;
}

} // namespace aicpu

namespace aicpu_sched {

std::map<std::string, std::string> ThreadLocalCtx()
{
    return State().ctx;
}

std::string Opname()
{
    return State().opname;
}

void ResetThread()
{
    State() = ThreadState{};
}

void SetTaskAndStreamId(uint64_t taskId, uint32_t streamId)
{
    State().taskId = taskId;
    State().streamId = streamId;
}

void SetContext(const aicpu::aicpuContext_t &ctx)
{
    State().context = ctx;
}

void SetContextResults(const std::vector<int> &results)
{
    State().contextResults = results;
}

void SetCtxResult(const std::string &key, int result)
{
    State().results[key] = result;
}

} // namespace aicpu_sched

// Process-wide services: a timer thread and an event thread, each started at
// first use and kept for the life of the process.
namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
    std::function<void()> action;
    Clock::time_point deadline;
};

struct Registration {
    std::function<void(void *)> cb;
    bool oneShot = true;
};

struct Services {
    std::mutex mu;
    std::condition_variable timerCv;
    std::condition_variable eventCv;
    std::condition_variable doneCv;  // a timer action or an event callback ended, a report came

    std::map<uint64_t, Timer> timers;
    uint64_t nextTimer = 1;
    uint64_t firingTimer = 0;  // id whose action runs now (0: none)
    bool refuseTimers = false;
    std::vector<uint64_t> started;
    std::vector<uint64_t> stopped;
    uint32_t defaultTimeout = 28000;

    std::map<std::pair<uint32_t, uint32_t>, Registration> registrations;
    std::deque<std::pair<uint32_t, uint32_t>> events;
    bool eventRunning = false;
    size_t dropped = 0;
    bool failNextReg = false;
    int32_t failRegResult = 0;

    std::vector<std::string> reports;
    bool profOpen = false;
    std::vector<std::string> profiling;

    std::thread timerThread;
    std::thread eventThread;

    void TimerLoop()
    {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            if (timers.empty()) {
                timerCv.wait(lock);
                continue;
            }
            auto next = timers.begin();
            for (auto it = timers.begin(); it != timers.end(); ++it) {
                if (it->second.deadline < next->second.deadline) {
                    next = it;
                }
            }
            if (Clock::now() < next->second.deadline) {
                // A copy: StopTimer may erase the entry while this waits.
                const Clock::time_point deadline = next->second.deadline;
                timerCv.wait_until(lock, deadline);
                continue;
            }
            const uint64_t id = next->first;
            std::function<void()> action = std::move(next->second.action);
            timers.erase(next);
            firingTimer = id;
            lock.unlock();
            if (action) {
                action();
            }
            action = nullptr;
            lock.lock();
            firingTimer = 0;
            doneCv.notify_all();
        }
    }

    void EventLoop()
    {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            if (events.empty()) {
                eventCv.wait(lock);
                continue;
            }
            const auto key = events.front();
            events.pop_front();
            auto it = registrations.find(key);
            if (it == registrations.end()) {
                ++dropped;
                doneCv.notify_all();
                continue;
            }
            std::function<void(void *)> cb = it->second.cb;
            if (it->second.oneShot) {
                registrations.erase(it);
            }
            eventRunning = true;
            lock.unlock();
            uint32_t sub = key.second;
            cb(&sub);
            cb = nullptr;
            lock.lock();
            eventRunning = false;
            doneCv.notify_all();
        }
    }

    // Called with the lock held.
    void EnsureThreads()
    {
        if (!timerThread.joinable()) {
            timerThread = std::thread([this] { TimerLoop(); });
        }
        if (!eventThread.joinable()) {
            eventThread = std::thread([this] { EventLoop(); });
        }
    }
};

Services &Svc()
{
    // Never destroyed: its threads run until the process ends.
    static Services *svc = new Services;
    return *svc;
}

} // namespace

namespace aicpu {

bool StartTimer(uint64_t &timerId, const std::function<void()> &action, uint32_t timeout)
{
    Services &s = Svc();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.refuseTimers) {
        return false;
    }
    s.EnsureThreads();
    const uint64_t id = s.nextTimer++;
    s.timers[id] = Timer{action, Clock::now() + std::chrono::milliseconds(timeout)};
    s.started.push_back(id);
    timerId = id;
    s.timerCv.notify_all();
    return true;
}

void StopTimer(uint64_t timerId)
{
    Services &s = Svc();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopped.push_back(timerId);
    s.timers.erase(timerId);
}

int32_t RegisterEventCallback(uint32_t eventId, uint32_t subEventId, const std::function<void(void *)> &cb,
                              bool oneShot)
{
    Services &s = Svc();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.failNextReg) {
        s.failNextReg = false;
        return s.failRegResult;
    }
    if (!cb) {
        return 1;
    }
    const auto key = std::make_pair(eventId, subEventId);
    if (s.registrations.count(key) != 0) {
        return 1;
    }
    s.EnsureThreads();
    s.registrations[key] = Registration{cb, oneShot};
    return 0;
}

} // namespace aicpu

uint32_t AicpuGetTaskDefaultTimeout()
{
    Services &s = Svc();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.defaultTimeout;
}

void AicpuReportNotifyInfo(aicpu::AsyncNotifyInfo *info)
{
    Services &s = Svc();
    std::lock_guard<std::mutex> lock(s.mu);
    s.reports.emplace_back(info == nullptr ? std::string()
                                           : std::string(reinterpret_cast<const char *>(info),
                                                         aicpu::kAsyncNotifyInfoSize));
    s.doneCv.notify_all();
}

bool IsProfOpen()
{
    Services &s = Svc();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.profOpen;
}

uint64_t NowMicros()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

int32_t SendToProfiling(const std::string &record, const std::string &tag)
{
    Services &s = Svc();
    std::lock_guard<std::mutex> lock(s.mu);
    s.profiling.push_back(tag + "|" + record);
    return 0;
}

extern "C" void AicpuSchedRaiseEvent(uint32_t eventId, uint32_t subEventId)
{
    Services &s = Svc();
    std::lock_guard<std::mutex> lock(s.mu);
    s.EnsureThreads();
    s.events.emplace_back(eventId, subEventId);
    s.eventCv.notify_all();
}

namespace aicpu_sched {

namespace {
bool WaitFor(std::unique_lock<std::mutex> &lock, int timeoutMs, const std::function<bool()> &pred)
{
    return Svc().doneCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}
} // namespace

void ResetServices()
{
    Services &s = Svc();
    std::unique_lock<std::mutex> lock(s.mu);
    s.events.clear();
    (void)WaitFor(lock, 10000, [&] { return !s.eventRunning && s.firingTimer == 0; });
    s.timers.clear();
    s.refuseTimers = false;
    s.started.clear();
    s.stopped.clear();
    s.defaultTimeout = 28000;
    s.registrations.clear();
    s.dropped = 0;
    s.failNextReg = false;
    s.reports.clear();
    s.profOpen = false;
    s.profiling.clear();
}

void RefuseTimers(bool refuse)
{
    std::lock_guard<std::mutex> lock(Svc().mu);
    Svc().refuseTimers = refuse;
}

std::vector<uint64_t> StartedTimers()
{
    std::lock_guard<std::mutex> lock(Svc().mu);
    return Svc().started;
}

std::vector<uint64_t> StoppedTimers()
{
    std::lock_guard<std::mutex> lock(Svc().mu);
    return Svc().stopped;
}

bool FireTimer(uint64_t timerId)
{
    Services &s = Svc();
    std::unique_lock<std::mutex> lock(s.mu);
    auto it = s.timers.find(timerId);
    if (it == s.timers.end()) {
        return false;
    }
    it->second.deadline = Clock::now() - std::chrono::hours(1);
    s.timerCv.notify_all();
    return WaitFor(lock, 30000, [&] { return s.timers.count(timerId) == 0 && s.firingTimer != timerId; });
}

void SetDefaultTimeout(uint32_t timeout)
{
    std::lock_guard<std::mutex> lock(Svc().mu);
    Svc().defaultTimeout = timeout;
}

std::vector<std::string> NotifyReports()
{
    std::lock_guard<std::mutex> lock(Svc().mu);
    return Svc().reports;
}

bool WaitNotifyReports(size_t count, int timeoutMs)
{
    Services &s = Svc();
    std::unique_lock<std::mutex> lock(s.mu);
    return WaitFor(lock, timeoutMs, [&] { return s.reports.size() >= count; });
}

void RaiseEvent(uint32_t eventId, uint32_t subEventId)
{
    AicpuSchedRaiseEvent(eventId, subEventId);
}

bool HasEventCallback(uint32_t eventId, uint32_t subEventId)
{
    std::lock_guard<std::mutex> lock(Svc().mu);
    return Svc().registrations.count(std::make_pair(eventId, subEventId)) != 0;
}

bool WaitEventsIdle(int timeoutMs)
{
    Services &s = Svc();
    std::unique_lock<std::mutex> lock(s.mu);
    return WaitFor(lock, timeoutMs, [&] { return s.events.empty() && !s.eventRunning; });
}

size_t DroppedEvents()
{
    std::lock_guard<std::mutex> lock(Svc().mu);
    return Svc().dropped;
}

void FailNextRegistration(int32_t result)
{
    std::lock_guard<std::mutex> lock(Svc().mu);
    Svc().failNextReg = true;
    Svc().failRegResult = result;
}

void SetProfOpen(bool open)
{
    std::lock_guard<std::mutex> lock(Svc().mu);
    Svc().profOpen = open;
}

std::vector<std::string> ProfilingRecords()
{
    std::lock_guard<std::mutex> lock(Svc().mu);
    return Svc().profiling;
}

} // namespace aicpu_sched
