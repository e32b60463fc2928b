/*
 * Functions the AI CPU scheduler offers to the operator library it loads.
 * The library binds every one of them weakly: a scheduler may lack any.
 */
#ifndef AICPU_SCHED_AICPU_SCHED_H
#define AICPU_SCHED_AICPU_SCHED_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace aicpu {

// Scheduler context of the calling thread; only deviceId is read by the
// library, the rest is the scheduler's.
struct aicpuContext_t {
    uint32_t deviceId;
    uint32_t tsId;
    uint64_t reserved;
};
static_assert(sizeof(aicpuContext_t) == 16, "aicpuContext_t is 16 bytes");

// Hands one key/value pair of the running operator to the scheduler; 0 when
// accepted.
int SetThreadLocalCtx(const std::string &key, const std::string &value);
// Tells the scheduler the type of the running operator.
void SetOpname(const std::string &opname);
// Task and stream of the calling thread's launch; 0 on success.
int GetTaskAndStreamId(uint64_t &taskId, uint32_t &streamId);
// Fills the calling thread's scheduler context; 0 on success.
int aicpuGetContext(aicpuContext_t *ctx);

// The notification record of an asynchronous operator (defined by the
// operator library; kAsyncNotifyInfoSize bytes).
struct AsyncNotifyInfo;
constexpr size_t kAsyncNotifyInfoSize = 40;

// Arms a timer: action runs once on the scheduler's timer thread when
// timeout milliseconds pass before StopTimer. True when armed, with timerId
// set.
bool StartTimer(uint64_t &timerId, const std::function<void()> &action, uint32_t timeout);
void StopTimer(uint64_t timerId);

// Registers cb for an event and sub-event; 0 when registered, nonzero while
// a callback is already registered for the pair. A one-shot registration
// ends when its callback has run. Callbacks run on the event thread.
int32_t RegisterEventCallback(uint32_t eventId, uint32_t subEventId, const std::function<void(void *)> &cb,
                              bool oneShot);

} // namespace aicpu

// Timeout handed to StartTimer by the operators that wait on a queue.
uint32_t AicpuGetTaskDefaultTimeout();
// Reports a timed-out operator's notification record.
void AicpuReportNotifyInfo(aicpu::AsyncNotifyInfo *info);
bool IsProfOpen();
uint64_t NowMicros();
int32_t SendToProfiling(const std::string &record, const std::string &tag);

// The device side's way in: an event (for example an enqueue on a
// subscribed queue) is delivered to its callback on the event thread.
extern "C" void AicpuSchedRaiseEvent(uint32_t eventId, uint32_t subEventId);

#endif // AICPU_SCHED_AICPU_SCHED_H
