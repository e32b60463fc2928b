// The scheduler's functions, bound weakly: each is tested for presence
// before every call, since a scheduler may lack any of them.
#ifndef TOLVANE_SCHED_FUNCTIONS_H
#define TOLVANE_SCHED_FUNCTIONS_H

#include "aicpu_sched/aicpu_sched.h"

namespace aicpu {
int SetThreadLocalCtx(const std::string &key, const std::string &value) __attribute__((weak));
void SetOpname(const std::string &opname) __attribute__((weak));
int GetTaskAndStreamId(uint64_t &taskId, uint32_t &streamId) __attribute__((weak));
int aicpuGetContext(aicpuContext_t *ctx) __attribute__((weak));
} // namespace aicpu

#endif
