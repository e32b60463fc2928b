// The blocking run of an asynchronous kernel.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "aicpu/cpu_kernel.h"

namespace aicpu {
namespace {

// Shared with the callback, so a late or repeated callback after Compute
// returned touches live memory and changes nothing.
struct Completion {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    uint32_t status = 0;
};

} // namespace

uint32_t AsyncCpuKernel::Compute(CpuKernelContext &ctx)
{
    auto state = std::make_shared<Completion>();
    uint32_t ret;
    {
        AsyncCallback cb = [state](uint32_t status) {
            std::lock_guard<std::mutex> lock(state->mu);
            if (!state->done.load(std::memory_order_relaxed)) {
                state->status = status;
                state->done.store(true, std::memory_order_release);
                state->cv.notify_all();
            }
        };
        ret = ComputeAsync(ctx, cb);
    }
    if (ret != 0) {
        // The work did not start: no callback is coming.
        return ret;
    }
    std::unique_lock<std::mutex> lock(state->mu);
    state->cv.wait(lock, [&] { return state->done.load(std::memory_order_acquire); });
    return state->status;
}

} // namespace aicpu
