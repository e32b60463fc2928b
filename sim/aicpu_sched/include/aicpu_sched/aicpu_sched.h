/*
 * Functions the AI CPU scheduler offers to the operator library it loads.
 * The library binds every one of them weakly: a scheduler may lack any.
 */
#ifndef AICPU_SCHED_AICPU_SCHED_H
#define AICPU_SCHED_AICPU_SCHED_H

#include <cstdint>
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

} // namespace aicpu

#endif // AICPU_SCHED_AICPU_SCHED_H
