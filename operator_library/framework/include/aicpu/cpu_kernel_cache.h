/*
 * The context-interface path's reading of a launch: io addresses and node
 * description, the extended information into an ExtInfoMsg, the per-launch
 * update of a context's tensors, and the write-back of output shapes into
 * the caller's records.
 */
#ifndef AICPU_CPU_KERNEL_CACHE_H
#define AICPU_CPU_KERNEL_CACHE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/fwk_adapter.h"
#include "aicpu/log.h"

namespace aicpu {

struct ExtInfoMsg {
    bool has_sess_info = false;
    uint64_t kernel_id = 0;
    bool unknown_shape = false;
    bool async_flag = false;
    bool devicetype_host_flag = false;
    uint8_t wait_type = 0;
    uint32_t wait_id = 0;
    std::vector<FWKAdapter::ShapeAndType *> input_shape_and_type;
    std::vector<FWKAdapter::ShapeAndType *> output_shape_and_type;
    std::map<uint32_t, uint64_t> unknown_shape_input_index_addr;
    std::map<uint32_t, uint64_t> unknown_shape_output_index_addr;
    uint64_t workspace_size = 0;
    uint64_t workspace_addr = 0;
};

// One cached kernel: the node description and the context built from it.
// The context borrows the description's messages, so it is declared last
// and released first. inUse marks a context that a launch is running on;
// a second launch of the same kernel then gets a private context.
struct CpuCacheData {
    std::shared_ptr<NodeDef> nodeDef;
    std::shared_ptr<CpuKernelContext> context;
    bool waitAttrsAdded = false;
    std::atomic<bool> inUse{false};
};

// A keyed store of shared values under one lock: least recently used with a
// capacity, or (session mark) keeping every entry in creation order.
template <typename T>
class KernelCache {
public:
    KernelCache() = default;
    virtual ~KernelCache() = default;
    KernelCache(const KernelCache &) = delete;
    KernelCache &operator=(const KernelCache &) = delete;

    virtual uint32_t RunKernel(void *param) = 0;
    virtual uint32_t RunCpuKernelWithBlock(void *param, BlkDimInfo *blkDimInfo) = 0;
    virtual uint32_t InitLimits() = 0;

    uint32_t Setup(bool sessionMark)
    {
        sessionMark_ = sessionMark;
        return InitLimits();
    }

    std::shared_ptr<T> GetCache(uint64_t key);
    void SetCache(uint64_t key, std::shared_ptr<T> value);
    size_t Size() const
    {
        std::lock_guard<std::mutex> lock(cacheLock_);
        return lruList_.size();
    }

protected:
    bool sessionMark_ = false;
    uint32_t capacity_ = 1;

private:
    mutable std::mutex cacheLock_;
    std::list<std::pair<uint64_t, std::shared_ptr<T>>> lruList_;
    std::unordered_map<uint64_t, typename std::list<std::pair<uint64_t, std::shared_ptr<T>>>::iterator> lruIndex_;
};

class CpuKernelCache : public KernelCache<CpuCacheData> {
public:
    uint32_t RunKernel(void *param) override;
    uint32_t RunCpuKernelWithBlock(void *param, BlkDimInfo *blkDimInfo) override;
    uint32_t InitLimits() override;

    // Marks a cached context as used by one launch until released.
    struct Lease {
        std::shared_ptr<CpuCacheData> data;
        ~Lease()
        {
            if (data != nullptr) {
                data->inUse.store(false, std::memory_order_release);
            }
        }
    };

    // Finds (by kernel id) or builds the context of a launch; lease holds the
    // cache entry while this launch runs on it.
    std::shared_ptr<CpuKernelContext> GetCpuKernelContext(const std::shared_ptr<ExtInfoMsg> &extInfoMsg,
                                                          const char *nodeDef, uint32_t nodeDefLen,
                                                          std::shared_ptr<NodeDef> &nodeDefOut,
                                                          std::shared_ptr<Lease> &lease);
    std::shared_ptr<CpuKernelContext> GetCpuKernelContextWithBlock(const std::shared_ptr<ExtInfoMsg> &extInfoMsg,
                                                                   const char *nodeDef, uint32_t nodeDefLen,
                                                                   std::shared_ptr<NodeDef> &nodeDefOut,
                                                                   const BlkDimInfo *blkDimInfo,
                                                                   std::shared_ptr<Lease> &lease);

private:
    uint32_t Run(void *param, BlkDimInfo *blkDimInfo);
    std::shared_ptr<CpuKernelContext> FindOrBuild(const std::shared_ptr<ExtInfoMsg> &msg, const char *nodeDef,
                                                  uint32_t nodeDefLen, std::shared_ptr<NodeDef> &nodeDefOut,
                                                  const BlkDimInfo *blk, std::shared_ptr<Lease> &lease);
    // The steps of FindOrBuild: run on the cached context, build a context
    // from the node description, store a built one under its kernel id.
    static std::shared_ptr<CpuKernelContext> ReuseCached(const std::shared_ptr<CpuCacheData> &data,
                                                         const ExtInfoMsg &msg, uint64_t wsSize, uint64_t wsAddr,
                                                         std::shared_ptr<NodeDef> &nodeDefOut,
                                                         std::shared_ptr<Lease> &lease);
    static std::shared_ptr<CpuKernelContext> BuildContext(const ExtInfoMsg &msg, const char *nodeDef,
                                                          uint32_t nodeDefLen, const BlkDimInfo *blk, uint64_t wsSize,
                                                          uint64_t wsAddr, std::shared_ptr<NodeDef> &nodeDefOut,
                                                          bool &waitAttrsAdded);
    bool StoreContext(uint64_t kernelId, const std::shared_ptr<CpuKernelContext> &ctx,
                      const std::shared_ptr<NodeDef> &nodeDef, bool waitAttrsAdded, std::shared_ptr<Lease> &lease);

public:
    // Walks the extended information of a block, handing each entry whose
    // record lies wholly inside extInfoLength to visit (which returns a
    // status; nonzero ends the walk). 0 when the walk ended normally; 1 for a
    // null address or an entry running past the end.
    static uint32_t WalkExtInfo(const AicpuParamHead *head,
                                const std::function<uint32_t(FWKAdapter::ExtInfo *)> &visit);

    static uint32_t ParseIoAddr(AicpuParamHead *paramHead, std::vector<uint64_t> &ioAddrs, char *&nodeDef,
                                uint32_t &nodeDefLen);
    static uint32_t ParseExtMsg(AicpuParamHead *paramHead, ExtInfoMsg &extInfoMsg);
    static uint32_t ParseExtShapeType(const FWKAdapter::ExtInfo *extInfo, bool &unknownShape);
    static uint32_t ParseExtShapeAndType(FWKAdapter::ExtInfo *extInfo,
                                         std::vector<FWKAdapter::ShapeAndType *> &shapeAndType);
    static uint32_t ParseExtSessionInfo(const FWKAdapter::ExtInfo *extInfo, uint64_t &kernelId);
    static uint32_t ParseExtBitMap(const FWKAdapter::ExtInfo *extInfo, bool &unknownShape);
    static uint32_t ParseExtTopicTypeDeviceType(const FWKAdapter::ExtInfo *extInfo, bool &devicetypeHostFlag);
    static uint32_t ParseAsyncWait(const FWKAdapter::ExtInfo *extInfo, uint8_t &waitType, uint32_t &waitId);
    static uint32_t ParseExtUnknownShapeIndex(const FWKAdapter::ExtInfo *extInfo,
                                              std::map<uint32_t, uint64_t> &unknownShapeIndexAddr);
    static uint32_t ParseExtWorkSpaceInfo(const FWKAdapter::ExtInfo *extInfo, uint64_t &workspaceSize,
                                          uint64_t &workspaceAddr);
    static void GetDimsFromShapeAndType(const FWKAdapter::ShapeAndType *shapeAndType, std::vector<int64_t> &dims);
    static void GetDimsFromArrays(const int64_t *shape, size_t len, std::vector<int64_t> &dims);
    static uint32_t UpdateTensor(const std::vector<uint64_t> &ioAddrs, ExtInfoMsg &extInfoMsg,
                                 CpuKernelContext &ctx);
    static uint32_t UpdateFWKOutputShape(ExtInfoMsg &extInfoMsg, CpuKernelContext &ctx);
};

template <typename T>
std::shared_ptr<T> KernelCache<T>::GetCache(uint64_t key)
{
    FWK_LOG_DEBUG("GetCache begin, key[%llu].", static_cast<unsigned long long>(key));
    std::lock_guard<std::mutex> lock(cacheLock_);
    auto it = lruIndex_.find(key);
    if (it == lruIndex_.end()) {
        return nullptr;
    }
    FWK_LOG_DEBUG("GetCache success, key[%llu].", static_cast<unsigned long long>(key));
    std::shared_ptr<T> value = it->second->second;
    if (!sessionMark_) {
        lruList_.splice(lruList_.begin(), lruList_, it->second);
        it->second = lruList_.begin();
    }
    return value;
}

template <typename T>
void KernelCache<T>::SetCache(uint64_t key, std::shared_ptr<T> value)
{
    FWK_LOG_DEBUG("SetCache begin, key[%llu].", static_cast<unsigned long long>(key));
    std::shared_ptr<T> dropped;  // released after the lock
    std::lock_guard<std::mutex> lock(cacheLock_);
    auto it = lruIndex_.find(key);
    if (it != lruIndex_.end()) {
        FWK_LOG_DEBUG("SetCache update cache, key[%llu].", static_cast<unsigned long long>(key));
        dropped = std::move(it->second->second);
        it->second->second = std::move(value);
        if (!sessionMark_) {
            lruList_.splice(lruList_.begin(), lruList_, it->second);
            it->second = lruList_.begin();
        }
        return;
    }
    if (!sessionMark_ && lruList_.size() > capacity_) {
        auto &last = lruList_.back();
        FWK_LOG_DEBUG("SetCache is full, pop last element, capacity[%u], delete key[%llu].", capacity_,
                      static_cast<unsigned long long>(last.first));
        lruIndex_.erase(last.first);
        dropped = std::move(last.second);
        lruList_.pop_back();
    }
    FWK_LOG_DEBUG("SetCache success, key[%llu].", static_cast<unsigned long long>(key));
    lruList_.emplace_front(key, std::move(value));
    lruIndex_[key] = lruList_.begin();
}

} // namespace aicpu

#endif // AICPU_CPU_KERNEL_CACHE_H
