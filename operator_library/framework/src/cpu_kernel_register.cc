// The kernel registry and its run operations.
#include "aicpu/cpu_kernel_register.h"

#include <chrono>
#include <string>

#include "aicpu/async_event_util.h"
#include "aicpu/log.h"
#include "sched_functions.h"

namespace aicpu {
namespace {

const char *const kContextKeyOpName = "opname";
const char *const kContextKeyWaitType = "waitType";
const char *const kContextKeyWaitId = "waitId";

double MicrosSince(std::chrono::steady_clock::time_point start)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(ns.count()) / 1000.0;
}

} // namespace

CpuKernelRegister &CpuKernelRegister::GetInstance()
{
    static CpuKernelRegister instance;
    return instance;
}

void CpuKernelRegister::Register(const std::string &type, const KernelCreator &fun)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (creator_map_.count(type) != 0) {
        FWK_LOG_WARN("Register[%s] creator already exist.", type.c_str());
        return;
    }
    creator_map_.emplace(type, fun);
    FWK_LOG_DEBUG("Kernel[%s] register successfully.", type.c_str());
}

std::shared_ptr<CpuKernel> CpuKernelRegister::GetCpuKernel(const std::string &opType)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = creator_map_.find(opType);
    if (it == creator_map_.end()) {
        FWK_LOG_WARN("The kernel[%s] is not registered", opType.c_str());
        return nullptr;
    }
    try {
        return it->second();
    } catch (...) {
        return nullptr;  // a creator that throws yields no kernel
    }
}

std::vector<std::string> CpuKernelRegister::GetAllRegisteredOpTypes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> types;
    types.reserve(creator_map_.size());
    for (const auto &entry : creator_map_) {
        types.push_back(entry.first);
    }
    return types;
}

uint32_t CpuKernelRegister::RunCpuKernel(CpuKernelContext &ctx)
{
    const std::string type = ctx.GetOpType();
    FWK_LOG_INFO("RunCpuKernel[%s] begin", type.c_str());
    auto kernel = GetCpuKernel(type);
    if (kernel == nullptr) {
        return 2;
    }
    if (&SetThreadLocalCtx != nullptr && SetThreadLocalCtx(kContextKeyOpName, type) != 0) {
        FWK_LOG_ERROR("Set kernel name[%s] to context failed.", type.c_str());
        return 2;
    }
    if (&SetOpname != nullptr) {
        SetOpname(type);
    }
    const auto start = std::chrono::steady_clock::now();
    const uint32_t ret = kernel->Compute(ctx);
    FWK_LOG_INFO("RunCpuKernel[%s], run time is [%lf] us.", type.c_str(), MicrosSince(start));
    if (ret != 0) {
        return ret;
    }
    FWK_LOG_INFO("RunCpuKernel[%s] success", type.c_str());
    return 0;
}

uint32_t CpuKernelRegister::RunCpuKernelAsync(CpuKernelContext &ctx, uint8_t waitType, uint32_t waitId,
                                              std::function<uint32_t()> followUp)
{
    const std::string type = ctx.GetOpType();
    FWK_LOG_INFO("RunCpuKernelAsync[%s] begin", type.c_str());
    auto kernel = GetCpuKernel(type);
    if (kernel == nullptr) {
        return 2;
    }
    auto asyncKernel = std::dynamic_pointer_cast<AsyncCpuKernel>(kernel);
    if (asyncKernel == nullptr) {
        FWK_LOG_ERROR("kernel name[%s] does not hava async impl", type.c_str());
        return 2;
    }
    if (&SetThreadLocalCtx != nullptr) {
        if (SetThreadLocalCtx(kContextKeyOpName, type) != 0) {
            FWK_LOG_ERROR("Set kernel name[%s] to context failed.", type.c_str());
            return 2;
        }
        if (SetThreadLocalCtx(kContextKeyWaitType, std::to_string(static_cast<int32_t>(waitType))) != 0) {
            FWK_LOG_ERROR("Set wait type to context failed.");
            return 2;
        }
        if (SetThreadLocalCtx(kContextKeyWaitId, std::to_string(waitId)) != 0) {
            FWK_LOG_ERROR("Set wait id to context failed.");
            return 2;
        }
    }
    if (&SetOpname != nullptr) {
        SetOpname(type);
    }
    std::shared_ptr<AsyncNotifyInfo> notifyInfo;
    try {
        notifyInfo = std::make_shared<AsyncNotifyInfo>();
    } catch (const std::exception &e) {
        FWK_LOG_ERROR("Create notify_info failed, reason is %s", e.what());
        return 2;
    }
    *notifyInfo = AsyncNotifyInfo{};
    if (&GetTaskAndStreamId != nullptr) {
        (void)GetTaskAndStreamId(notifyInfo->taskId, notifyInfo->streamId);
    }
    if (&aicpuGetContext != nullptr) {
        (void)aicpuGetContext(&notifyInfo->ctx);
    }
    notifyInfo->waitType = waitType;
    notifyInfo->waitId = waitId;

    const auto start = std::chrono::steady_clock::now();
    AsyncCallback done = [notifyInfo, kernel, type, followUp, start](uint32_t status) {
        FWK_LOG_INFO("RunCpuKernel[%s], run time is [%lf] us", type.c_str(), MicrosSince(start));
        if (status == 0) {
            FWK_LOG_INFO("RunCpuKernel[%s] success", type.c_str());
            status = followUp ? followUp() : 0;
        }
        notifyInfo->retCode = status;
        FWK_LOG_INFO("RunCpuKernelAsync notify event wait, wait_type[%u], wait_id[%u], task_id[%lu], "
                     "stream_id[%u], status[%u]",
                     static_cast<uint32_t>(notifyInfo->waitType), notifyInfo->waitId,
                     static_cast<unsigned long>(notifyInfo->taskId), notifyInfo->streamId, notifyInfo->retCode);
        AsyncEventUtil::GetInstance().NotifyWait(notifyInfo.get(), sizeof(AsyncNotifyInfo));
    };
    return asyncKernel->ComputeAsync(ctx, done);
}

bool RegisterKernelCreator(const std::string &type, const KernelCreator &fun)
{
    CpuKernelRegister::GetInstance().Register(type, fun);
    return true;
}

} // namespace aicpu
