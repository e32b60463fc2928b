// The scheduler's functions for the operator library, kept per thread.
#include "aicpu_sched/aicpu_sched.h"
#include "aicpu_sched/control.h"

namespace {

struct ThreadState {
    std::map<std::string, std::string> ctx;
    std::map<std::string, int> results;
    std::string opname;
    uint64_t taskId = 0;
    uint32_t streamId = 0;
    aicpu::aicpuContext_t context{};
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
    *ctx = State().context;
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

void SetCtxResult(const std::string &key, int result)
{
    State().results[key] = result;
}

} // namespace aicpu_sched
