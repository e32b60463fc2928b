// The device sharder: the outside sharder library, opened by path.
#include <dlfcn.h>

#include "aicpu/log.h"
#include "aicpu/sharder.h"

namespace aicpu {
namespace {

const char *DlErrorText()
{
    const char *e = dlerror();
    return e == nullptr ? "unknown" : e;
}

} // namespace

DeviceSharder::DeviceSharder(DeviceType deviceType) : Sharder(deviceType)
{
    const char *path = SharderLibraryPath();
    sharderHandle_ = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    if (sharderHandle_ == nullptr) {
        FWK_LOG_WARN("Device sharder dlopen so[%s] failed, error[%s]", path, DlErrorText());
        return;
    }
    parallelFor_ = reinterpret_cast<ParallelForFn>(dlsym(sharderHandle_, "ParallelFor"));
    if (parallelFor_ == nullptr) {
        FWK_LOG_WARN("Get function[%s] address failed, error[%s]", "ParallelFor", DlErrorText());
    }
    getCPUNum_ = reinterpret_cast<GetCPUNumFn>(dlsym(sharderHandle_, "GetCPUNum"));
    if (getCPUNum_ == nullptr) {
        FWK_LOG_WARN("Get function[%s] address failed, error[%s]", "GetCPUNum", DlErrorText());
    }
    FWK_LOG_INFO("Device sharder dlopen so[%s] success", path);
}

DeviceSharder::~DeviceSharder()
{
    if (sharderHandle_ != nullptr) {
        (void)dlclose(sharderHandle_);
        sharderHandle_ = nullptr;
    }
}

uint32_t DeviceSharder::ParallelFor(int64_t total, int64_t perUnitSize, const SharderWork &work) const
{
    if (parallelFor_ != nullptr) {
        parallelFor_(total, perUnitSize, work);
        return kSharderRan;
    }
    FWK_LOG_WARN("Function[%s] is null", "ParallelFor");
    // Fallback on the calling thread; a negative total is never handed on.
    if (total >= 0 && work) {
        work(0, total);
        return kSharderRan;
    }
    return total > 0 ? kSharderRefused : kSharderRan;
}

uint32_t DeviceSharder::GetCPUNum() const
{
    if (getCPUNum_ != nullptr) {
        return getCPUNum_();
    }
    FWK_LOG_WARN("Function[%s] is null", "GetCPUNum");
    return 1;
}

} // namespace aicpu
