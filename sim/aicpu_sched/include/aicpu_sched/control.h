/*
 * Test control of the scheduler stand-in: what the library handed over on
 * the calling thread, and the values and results it answers with.
 * Everything is per thread, as the scheduler keeps it per task.
 */
#ifndef AICPU_SCHED_CONTROL_H
#define AICPU_SCHED_CONTROL_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "aicpu_sched/aicpu_sched.h"

namespace aicpu_sched {

// Pairs given to SetThreadLocalCtx on this thread (last value per key).
std::map<std::string, std::string> ThreadLocalCtx();
// Last name given to SetOpname on this thread ("" when none).
std::string Opname();
// Clears this thread's recorded pairs and name and restores the defaults.
void ResetThread();

// What GetTaskAndStreamId and aicpuGetContext answer on this thread.
void SetTaskAndStreamId(uint64_t taskId, uint32_t streamId);
void SetContext(const aicpu::aicpuContext_t &ctx);
// The next aicpuGetContext calls on this thread answer these results in
// order (0: the context as set); later calls answer 0.
void SetContextResults(const std::vector<int> &results);
// SetThreadLocalCtx answers this result for key (0 by default).
void SetCtxResult(const std::string &key, int result);

// Process-wide services (timers, events, reports, profiling): restored to
// their defaults, every armed timer dropped, every registration removed and
// the records cleared. Waits for a callback in progress to end.
void ResetServices();

// Timers. StartTimer refuses (answers false) while refuse is set.
void RefuseTimers(bool refuse);
std::vector<uint64_t> StartedTimers();
std::vector<uint64_t> StoppedTimers();
// Runs the armed timer's action now on the timer thread and waits for it;
// false when no such timer is armed.
bool FireTimer(uint64_t timerId);
void SetDefaultTimeout(uint32_t timeout);

// Reports: the bytes of every record handed to AicpuReportNotifyInfo.
std::vector<std::string> NotifyReports();
bool WaitNotifyReports(size_t count, int timeoutMs);

// Events. RaiseEvent is AicpuSchedRaiseEvent; events raised with no
// callback registered are counted as dropped.
void RaiseEvent(uint32_t eventId, uint32_t subEventId);
bool HasEventCallback(uint32_t eventId, uint32_t subEventId);
// Blocks until the event thread has nothing queued or running, or timeoutMs
// passed; true when idle.
bool WaitEventsIdle(int timeoutMs);
size_t DroppedEvents();
// The next RegisterEventCallback answers result without registering.
void FailNextRegistration(int32_t result);

// Profiling.
void SetProfOpen(bool open);
// Records handed to SendToProfiling, as "tag|record".
std::vector<std::string> ProfilingRecords();

} // namespace aicpu_sched

#endif // AICPU_SCHED_CONTROL_H
