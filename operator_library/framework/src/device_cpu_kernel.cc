// The exported launch entries of context-interface kernels and the
// process-wide caches of sessions and streams.
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "aicpu/cpu_kernel_cache.h"
#include "aicpu/entry.h"
#include "aicpu/log.h"
#include "sched_functions.h"

namespace aicpu {
namespace {

constexpr uint32_t kFail = 1;
constexpr uint32_t kStatusFailed = 0xFFFFFFFFu;
constexpr size_t kMaxSessionIds = 256;
constexpr uint32_t kWalkFound = 0x7FFFFFFFu;  // session record found: stop the walk

using Cache = KernelCache<CpuCacheData>;

class SessionCache {
public:
    static SessionCache &Instance()
    {
        static SessionCache instance;
        return instance;
    }

    uint32_t RunKernel(void *param, uint64_t sessionId, uint8_t sessFlag, uint32_t streamId, BlkDimInfo *blk)
    {
        std::shared_ptr<Cache> cache;
        if (sessFlag != 0) {
            FWK_LOG_DEBUG("SessionCache KernelCache from session, id[%llu].",
                          static_cast<unsigned long long>(sessionId));
            std::lock_guard<std::mutex> lock(sessionMutex_);
            uint32_t ret = GetOrCreateKernelCache(sessionMap_, sessionId, true, cache);
            if (ret != 0) {
                return ret;
            }
        } else {
            FWK_LOG_DEBUG("SessionCache KernelCache from stream, id[%llu].",
                          static_cast<unsigned long long>(streamId));
            std::lock_guard<std::mutex> lock(streamMutex_);
            uint32_t ret = GetOrCreateKernelCache(streamMap_, streamId, false, cache);
            if (ret != 0) {
                return ret;
            }
        }
        return blk == nullptr ? cache->RunKernel(param) : cache->RunCpuKernelWithBlock(param, blk);
    }

    size_t SessionCount()
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        return sessionMap_.size();
    }

private:
    uint32_t GetOrCreateKernelCache(std::map<uint64_t, std::shared_ptr<Cache>> &map, uint64_t id, bool session,
                                    std::shared_ptr<Cache> &out)
    {
        auto it = map.find(id);
        if (it != map.end()) {
            FWK_LOG_DEBUG("Get kernel from cache success, id[%llu].", static_cast<unsigned long long>(id));
            out = it->second;
            return 0;
        }
        auto *raw = new (std::nothrow) CpuKernelCache();
        if (raw == nullptr) {
            FWK_LOG_ERROR("Create kernel cache failed, id[%llu].", static_cast<unsigned long long>(id));
            return kStatusFailed;
        }
        out.reset(raw);
        uint32_t ret = out->Setup(session);
        if (ret != 0) {
            return ret;
        }
        // The id is recorded only once its cache exists, so the list never
        // holds ids without a cache that would make eviction drop live ones.
        if (session) {
            if (sessionIds_.size() > kMaxSessionIds) {
                const uint64_t oldest = sessionIds_.back();
                FWK_LOG_DEBUG("Session cache full, del id:%lu.", static_cast<unsigned long>(oldest));
                sessionIds_.pop_back();
                map.erase(oldest);
            }
            sessionIds_.push_front(id);
        }
        map.emplace(id, out);
        FWK_LOG_DEBUG("Create kernel cache, id[%llu].", static_cast<unsigned long long>(id));
        return 0;
    }

    std::mutex streamMutex_;
    std::map<uint64_t, std::shared_ptr<Cache>> streamMap_;
    std::mutex sessionMutex_;
    std::map<uint64_t, std::shared_ptr<Cache>> sessionMap_;
    std::list<uint64_t> sessionIds_;
};

// Finds the first session record with the same bounds-checked walk as every
// other reader of the extended information.
uint32_t ParseExtSessionInfo(AicpuParamHead *head, FWKAdapter::SessionInfo *&session)
{
    FWK_LOG_INFO("Parse extend session info begin");
    session = nullptr;
    if (head->extInfoLength < FWKAdapter::kExtInfoHeadLen) {
        FWK_LOG_INFO("Parse extend session info end");
        return 0;
    }
    if (head->extInfoAddr == 0) {
        FWK_LOG_ERROR("Extend info is nullptr, extend info length[%u], extend info offset[%u].",
                      static_cast<uint32_t>(head->extInfoLength), 0u);
        return kFail;
    }
    uint32_t ret = CpuKernelCache::WalkExtInfo(head, [&session](FWKAdapter::ExtInfo *entry) -> uint32_t {
        if (entry->infoType != FWKAdapter::kSessionInfo) {
            return 0;
        }
        if (entry->infoLen != sizeof(FWKAdapter::SessionInfo)) {
            FWK_LOG_ERROR("Parse extend session info failed, as info length must be [%zu], but %u.",
                          sizeof(FWKAdapter::SessionInfo), static_cast<uint32_t>(entry->infoLen));
            return kFail;
        }
        session = reinterpret_cast<FWKAdapter::SessionInfo *>(reinterpret_cast<uint8_t *>(entry) +
                                                              FWKAdapter::kExtInfoHeadLen);
        return kWalkFound;
    });
    if (ret == kWalkFound) {
        FWK_LOG_INFO("Parse extend session info success.");
        return 0;
    }
    if (ret != 0) {
        return ret;
    }
    FWK_LOG_INFO("Parse extend session info end");
    return 0;
}

uint32_t Launch(void *param, BlkDimInfo *blk)
{
    auto *head = static_cast<AicpuParamHead *>(param);
    if (head->length < kParamHeadSize) {
        FWK_LOG_ERROR("Param length[%u] can't be less than AicpuParamHead length[%zu]",
                      static_cast<uint32_t>(head->length), static_cast<size_t>(kParamHeadSize));
        return kFail;
    }
    FWKAdapter::SessionInfo *session = nullptr;
    uint32_t ret = ParseExtSessionInfo(head, session);
    if (ret != 0) {
        return ret;
    }
    if (session == nullptr) {
        if (blk == nullptr) {
            FWK_LOG_INFO("RunCpuKernel directly.");
        } else {
            FWK_LOG_INFO("RunCpuKernelWithBlock directly.");
        }
        CpuKernelCache cache;
        (void)cache.Setup(false);
        return blk == nullptr ? cache.RunKernel(param) : cache.RunCpuKernelWithBlock(param, blk);
    }
    uint64_t taskId = 0;
    uint32_t streamId = 0;
    if (&GetTaskAndStreamId != nullptr) {
        (void)GetTaskAndStreamId(taskId, streamId);
    }
    return SessionCache::Instance().RunKernel(param, session->sessionId, session->sessFlag, streamId, blk);
}

uint32_t Guarded(void *param, BlkDimInfo *blk) noexcept
{
    try {
        return Launch(param, blk);
    } catch (const std::exception &e) {
        FWK_LOG_ERROR("Launch failed with exception: %s.", e.what());
    } catch (...) {
        FWK_LOG_ERROR("Launch failed with unknown exception.");
    }
    return kFail;
}

} // namespace
} // namespace aicpu

extern "C" TOLVANE_EXPORT uint32_t RunCpuKernel(void *param)
{
    FWK_LOG_INFO("RunCpuKernel C begin");
    if (param == nullptr) {
        FWK_LOG_ERROR("Param is null.");
        return 1;
    }
    return aicpu::Guarded(param, nullptr);
}

extern "C" TOLVANE_EXPORT uint32_t RunCpuKernelWithBlock(void *param, aicpu::BlkDimInfo *blkdimInfo)
{
    if (param == nullptr || blkdimInfo == nullptr) {
        FWK_LOG_ERROR("Param is null.");
        return 1;
    }
    FWK_LOG_INFO("RunCpuKernelWithBlock C begin. blockid[%u], blockdim[%u].", blkdimInfo->blockId,
                 blkdimInfo->blockNum);
    return aicpu::Guarded(param, blkdimInfo);
}
