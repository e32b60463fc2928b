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
// SetThreadLocalCtx answers this result for key (0 by default).
void SetCtxResult(const std::string &key, int result);

} // namespace aicpu_sched

#endif // AICPU_SCHED_CONTROL_H
