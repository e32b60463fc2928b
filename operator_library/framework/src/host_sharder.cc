// The host sharder: the library's own worker pool.
#include "aicpu/eigen_threadpool.h"
#include "aicpu/log.h"
#include "aicpu/sharder.h"

namespace aicpu {

uint32_t HostSharder::ParallelFor(int64_t total, int64_t perUnitSize, const SharderWork &work) const
{
    EigenThreadPool *pool = EigenThreadPool::GetInstance();
    if (pool == nullptr) {
        FWK_LOG_ERROR("Get eigen thread pool failed");
        return kSharderRefused;
    }
    return pool->ParallelFor(total, perUnitSize, work) ? kSharderRan : kSharderRefused;
}

uint32_t HostSharder::GetCPUNum() const
{
    EigenThreadPool *pool = EigenThreadPool::GetInstance();
    if (pool == nullptr) {
        FWK_LOG_ERROR("Get eigen thread pool failed");
        return 0;
    }
    return static_cast<uint32_t>(pool->GetCPUNum());
}

} // namespace aicpu
