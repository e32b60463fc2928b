// The worker thread base and the framework's thread-start helpers.
#include "vrx/server.h"
#include "vrx_log.h"

#define VRX_SRC "vrx_runnable"

namespace Vrx {

int StartThread(mmThread *thread, mmUserBlockFunc func, void *arg, int detach)
{
    mmUserBlock_t block{func, arg};
    mmThreadAttr attr{};
    attr.detachFlag = detach;
    attr.stackFlag = 1;
    attr.stackSize = 131072;
    return mmCreateTaskWithThreadAttr(thread, &block, &attr);
}

Runnable::~Runnable()
{
    stop_ = true;
    if (running_.exchange(false) && hasThread_) {
        Join();
    }
}

void *Runnable::ThreadMain(void *arg)
{
    auto *self = static_cast<Runnable *>(arg);
    mmSetCurrentThreadName(self->name_.c_str());
    self->Run();
    return nullptr;
}

int Runnable::Start()
{
    if (running_) {
        return -1;
    }
    stop_ = false;
    if (StartThread(&thread_, &Runnable::ThreadMain, this, 0) != 0) {
        thread_ = mmThread{};
        return -1;
    }
    hasThread_ = true;
    running_ = true;
    return 0;
}

int Runnable::Stop()
{
    stop_ = true;
    unsigned waited = 0;
    while (hasThread_ && waited < kStopJoinBoundMs) {
        mmSleep(kStopPauseMs);
        waited += kStopPauseMs;
    }
    // Nobody joined within the bound: join here, unless this is the thread itself.
    if (hasThread_ && !pthread_equal(pthread_self(), thread_)) {
        VRX_WARN("thread %s not joined by its starter, joining it", name_.c_str());
        Join();
    }
    running_ = false;
    return 0;
}

int Runnable::Join()
{
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (!hasThread_) {
        return 0;
    }
    if (mmJoinTask(&thread_) != 0) {
        return -1;
    }
    running_ = false;
    hasThread_ = false;
    return 0;
}

} // namespace Vrx
