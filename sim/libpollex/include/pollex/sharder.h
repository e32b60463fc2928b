/*
 * The outside sharder library: a process-wide pool of worker threads that
 * runs a work function over [0, total) in half-open ranges, and the event
 * functions through which asynchronous kernels wake the scheduler.
 *
 * ParallelFor guarantees: every index in [0, total) is covered by exactly one
 * range; a range never exceeds perUnitSize when that is positive; the call
 * returns after every range has finished; a work function may itself call
 * ParallelFor (the calling thread always works on its own ranges, so nested
 * calls cannot deadlock). An exception thrown by the work function on any
 * thread is rethrown to the caller once every range has ended.
 *
 * The ranges are dealt out in contiguous blocks, one per thread (the caller
 * first, then each worker in turn); a thread that has finished its block
 * takes ranges left in the others. Calls over the same data thus give each
 * thread the same part of it while the pool stays awake.
 *
 * An idle worker keeps looking for a new call for about 150 µs before it
 * sleeps, so calls that come back to back start without a wake-up while an
 * idle pool costs no CPU. When every worker is held on the one CPU the
 * caller is held on, a call runs on the caller alone, range by range.
 */
#ifndef POLLEX_SHARDER_H
#define POLLEX_SHARDER_H

#include <cstdint>
#include <functional>

namespace aicpu {

using SharderWork = std::function<void(int64_t, int64_t)>;
using EventCallback = std::function<void(void *)>;

class SharderNonBlock {
public:
    static SharderNonBlock &GetInstance();

    void ParallelFor(int64_t total, int64_t perUnitSize, const SharderWork &work);
    uint32_t GetCPUNum();

private:
    SharderNonBlock() = default;
};

} // namespace aicpu

// Plain-named entries, looked up with dlsym by the operator library.
extern "C" {
void ParallelFor(int64_t total, int64_t perUnitSize, const aicpu::SharderWork &work);
uint32_t GetCPUNum();
// Wakes the scheduler task waiting on the notification record.
void AicpuNotifyWait(void *notifyParam, const uint32_t paramLen);
// Registers an event callback; nonzero when one is already registered for
// the pair. The WithTimes form drops the callback after it fired times times.
int32_t AicpuRegEventCb(const uint32_t eventId, const uint32_t subEventId, const aicpu::EventCallback &cb);
int32_t AicpuRegEventCbWithTimes(const uint32_t eventId, const uint32_t subEventId,
                                 const aicpu::EventCallback &cb, const uint32_t times);
void AicpuUnregEventCb(const uint32_t eventId, const uint32_t subEventId);
}

#endif // POLLEX_SHARDER_H
