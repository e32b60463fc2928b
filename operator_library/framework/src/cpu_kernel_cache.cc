// The kernel cache: finding the cached context of a launch, or building one
// from its node description and, for a whole-kernel launch of a session,
// storing it for the next launch of the same kernel id.
#include "aicpu/cpu_kernel_cache.h"

#include <new>
#include <string>

#include "aicpu/cpu_kernel_utils.h"
#include "aicpu/log.h"

namespace aicpu {
namespace {

// Turns a launch into a ready context in one of two ways, both driven by FindOrBuild. That method
// first works out this block's workspace, then either takes over the cached record of the kernel
// id or parses the node description into a new context. The inUse flag of a record decides who may
// run on its context: a launch must switch it from false to true before touching anything in it. A
// launch that holds a record gets a Lease pointing to it; one on a private context leaves the
// lease argument as it was.
constexpr uint32_t kCacheCapacity = 256;

// Adds one integer attribute to the node description. False means that either the attribute could
// not be created or AddAttrs refused it; BuildContext uses this to learn whether the wait
// attributes are really present.
bool AddIntAttr(NodeDef &nodeDef, const char *name, int64_t value)
{
    auto attr = CpuKernelUtils::CreateAttrValue();
    if (attr == nullptr) {
        return false;
    }
    attr->SetInt(value);
    return nodeDef.AddAttrs(name, attr.get());
}

} // namespace

// Sets the capacity only while sessionMark_ is false; otherwise capacity_ keeps its value. The
// result is 0 in both cases.
uint32_t CpuKernelCache::InitLimits()
{
    if (!sessionMark_) {
        capacity_ = kCacheCapacity;
    }
    return 0;
}

// Entry for a launch without block information. The null block passed on makes FindOrBuild treat
// it as the whole kernel, add the wait attributes and hand over the full workspace. extInfoMsg
// must not be null, as it is read at once for the log.
std::shared_ptr<CpuKernelContext> CpuKernelCache::GetCpuKernelContext(const std::shared_ptr<ExtInfoMsg> &extInfoMsg,
                                                                      const char *nodeDef, uint32_t nodeDefLen,
                                                                      std::shared_ptr<NodeDef> &nodeDefOut,
                                                                      std::shared_ptr<Lease> &lease)
{
    FWK_LOG_INFO("Get cpu kernel context begin, kernel id[%lu]", static_cast<unsigned long>(extInfoMsg->kernel_id));
    return FindOrBuild(extInfoMsg, nodeDef, nodeDefLen, nodeDefOut, nullptr, lease);
}

// Entry for a launch that may be one block of several. A blkDimInfo with blockNum 1 still counts
// as a whole kernel for the cache, but it gets no wait attributes, since those depend on the
// pointer being null.
std::shared_ptr<CpuKernelContext> CpuKernelCache::GetCpuKernelContextWithBlock(
    const std::shared_ptr<ExtInfoMsg> &extInfoMsg, const char *nodeDef, uint32_t nodeDefLen,
    std::shared_ptr<NodeDef> &nodeDefOut, const BlkDimInfo *blkDimInfo, std::shared_ptr<Lease> &lease)
{
    FWK_LOG_INFO("Get cpu kernel context with block info begin. kernel id[%lu]",
                 static_cast<unsigned long>(extInfoMsg->kernel_id));
    return FindOrBuild(extInfoMsg, nodeDef, nodeDefLen, nodeDefOut, blkDimInfo, lease);
}

namespace {

// The workspace part of this block: the whole workspace without block
// information, else an equal share per block, the last block taking the
// remainder. False for block information that cannot address a share.
bool SliceWorkspace(const ExtInfoMsg &msg, const BlkDimInfo *blk, uint64_t &wsSize, uint64_t &wsAddr)
{
    wsSize = msg.workspace_size;
    wsAddr = msg.workspace_addr;
    // With no workspace there is nothing to divide, so the block numbers are not checked here.
    if (blk == nullptr || wsSize == 0) {
        return true;
    }
    const uint32_t blockNum = blk->blockNum;
    const uint32_t blockId = blk->blockId;
    // A slice outside the workspace (or a division by zero) is never made.
    if (blockNum == 0 || blockId >= blockNum) {
        FWK_LOG_ERROR("Invalid block info with workspace, blockNum[%u] blockId[%u].", blockNum, blockId);
        return false;
    }
    // Integer division leaves a remainder that must not get lost. For 100 bytes and 3 blocks, per
    // is 33: blocks 0 and 1 get 33 bytes at offsets 0 and 33, and block 2 gets 100 - 2 * 33 = 34
    // bytes at offset 66.
    const uint64_t per = wsSize / blockNum;
    wsSize = (blockId == blockNum - 1) ? wsSize - static_cast<uint64_t>(blockNum - 1) * per : per;
    wsAddr += static_cast<uint64_t>(blockId) * per;
    return true;
}

} // namespace

// Requires that the caller has already won the inUse flag, because the shared context is changed
// here. The node description bytes of this launch are not parsed; nodeDefOut receives the one
// stored with the record. On failure nodeDefOut and lease stay untouched.
std::shared_ptr<CpuKernelContext> CpuKernelCache::ReuseCached(const std::shared_ptr<CpuCacheData> &data,
                                                              const ExtInfoMsg &msg, uint64_t wsSize, uint64_t wsAddr,
                                                              std::shared_ptr<NodeDef> &nodeDefOut,
                                                              std::shared_ptr<Lease> &lease)
{
    auto held = std::make_shared<Lease>();
    held->data = data;
    FWK_LOG_INFO("Get kernel from cache success.");
    // This launch's wait information and workspace, not the first one's.
    if (data->waitAttrsAdded) {
        if (auto *wt = data->context->GetAttr("wait_type")) {
            wt->SetInt(static_cast<int64_t>(msg.wait_type));
        }
        if (auto *wi = data->context->GetAttr("wait_id")) {
            wi->SetInt(static_cast<int64_t>(msg.wait_id));
        }
    }
    // The workspace is set on each reuse, whatever its size, because the context was last set up
    // with the share of another launch.
    if (CpuKernelUtils::UpdateCustWorkSpaceInfo(*data->context, wsSize, wsAddr) != 0) {
        return nullptr;
    }
    nodeDefOut = data->nodeDef;
    lease = held;
    return data->context;
}

// Parses the node description, adds the launch attributes, then creates and initializes the
// context. The attributes must go in before Init, which is given the finished description. A null
// return can still leave nodeDefOut pointing to a description, so callers must judge by the
// returned context.
std::shared_ptr<CpuKernelContext> CpuKernelCache::BuildContext(const ExtInfoMsg &msg, const char *nodeDefBytes,
                                                               uint32_t nodeDefLen, const BlkDimInfo *blk,
                                                               uint64_t wsSize, uint64_t wsAddr,
                                                               std::shared_ptr<NodeDef> &nodeDefOut,
                                                               bool &waitAttrsAdded)
{
    const bool withBlock = blk != nullptr;
    const uint32_t blockNum = withBlock ? blk->blockNum : 1;
    const uint32_t blockId = withBlock ? blk->blockId : 0;
    // Built with an explicit length, since serialized bytes may contain zeros and need not end
    // with one.
    std::string bytes(nodeDefBytes, nodeDefLen);
    nodeDefOut = CpuKernelUtils::CreateNodeDef();
    if (nodeDefOut == nullptr) {
        if (withBlock) {
            FWK_LOG_ERROR("Create node def with block info failed.");
        } else {
            FWK_LOG_ERROR("Create node def failed.");
        }
        return nullptr;
    }
    if (!nodeDefOut->ParseFromString(bytes)) {
        return nullptr;
    }
    waitAttrsAdded = false;
    if (!withBlock) {
        bool t = AddIntAttr(*nodeDefOut, "wait_type", static_cast<int64_t>(msg.wait_type));
        bool i = AddIntAttr(*nodeDefOut, "wait_id", static_cast<int64_t>(msg.wait_id));
        // True only if both attributes were added. ReuseCached refreshes them under this flag
        // alone, so it must travel with the context into the record.
        waitAttrsAdded = t && i;
        FWK_LOG_INFO("AddAttrs wait info , waitType[%u] waitId[%u].", static_cast<uint32_t>(msg.wait_type),
                     msg.wait_id);
    } else if (blockNum != 1) {
        AddIntAttr(*nodeDefOut, "block_num", static_cast<int64_t>(blockNum));
        AddIntAttr(*nodeDefOut, "block_id", static_cast<int64_t>(blockId));
        FWK_LOG_INFO("AddAttrs block info , blockNum[%u] blockId[%u].", blockNum, blockId);
    }
    // The host flag counts only without block information; a launch with a block runs as DEVICE
    // even if the flag is set.
    const DeviceType type = (!withBlock && msg.devicetype_host_flag) ? HOST : DEVICE;
    CpuKernelContext *raw = new (std::nothrow) CpuKernelContext(type);
    if (raw == nullptr) {
        if (withBlock) {
            FWK_LOG_ERROR("Create context with block info failed.");
        } else {
            FWK_LOG_ERROR("Create context failed.");
        }
        return nullptr;
    }
    std::shared_ptr<CpuKernelContext> ctx(raw);
    if (ctx->Init(nodeDefOut.get()) != 0) {
        return nullptr;
    }
    if (CpuKernelUtils::UpdateCustWorkSpaceInfo(*ctx, wsSize, wsAddr) != 0) {
        return nullptr;
    }
    if (wsSize != 0) {
        FWK_LOG_DEBUG("UpdateCustWorkSpaceInfo success, workspace size is [%lu].", static_cast<unsigned long>(wsSize));
    }
    return ctx;
}

// Wraps the context and its description in one record, so they live equally long, and hands the
// caller a lease on it. A false return makes FindOrBuild fail the launch, although the context
// itself was built.
bool CpuKernelCache::StoreContext(uint64_t kernelId, const std::shared_ptr<CpuKernelContext> &ctx,
                                  const std::shared_ptr<NodeDef> &nodeDef, bool waitAttrsAdded,
                                  std::shared_ptr<Lease> &lease)
{
    auto *data = new (std::nothrow) CpuCacheData();
    if (data == nullptr) {
        FWK_LOG_ERROR("Create cpu cache data failed.");
        return false;
    }
    std::shared_ptr<CpuCacheData> record(data);
    record->nodeDef = nodeDef;
    record->context = ctx;
    record->waitAttrsAdded = waitAttrsAdded;
    // Marked busy before SetCache publishes the record. Otherwise another launch of the same
    // kernel id could win the flag while this one is still about to run on the context.
    record->inUse.store(true, std::memory_order_release);
    auto held = std::make_shared<Lease>();
    held->data = record;
    lease = held;
    SetCache(kernelId, record);
    FWK_LOG_INFO("Cache cpu kernel data success, kernel id[%lu].", static_cast<unsigned long>(kernelId));
    return true;
}

// Common path of both entries. The workspace share is computed first, so bad block information
// fails before the cache is touched. The lease is filled only by ReuseCached and StoreContext.
std::shared_ptr<CpuKernelContext> CpuKernelCache::FindOrBuild(const std::shared_ptr<ExtInfoMsg> &msg,
                                                              const char *nodeDefBytes, uint32_t nodeDefLen,
                                                              std::shared_ptr<NodeDef> &nodeDefOut,
                                                              const BlkDimInfo *blk, std::shared_ptr<Lease> &lease)
{
    uint64_t wsSize = 0;
    uint64_t wsAddr = 0;
    if (!SliceWorkspace(*msg, blk, wsSize, wsAddr)) {
        return nullptr;
    }
    // Only a launch of the whole kernel (one block) of a session uses the
    // cache. A launch that finds the cached context busy runs on a private
    // context that is not stored: the cached entry stays for the next one.
    bool cacheable = msg->has_sess_info && (blk == nullptr || blk->blockNum == 1);
    if (cacheable) {
        auto data = GetCache(msg->kernel_id);
        if (data != nullptr) {
            bool expected = false;
            // Check and claim are one atomic step: of two launches that find the record idle, one
            // gets true and the other falls through to a private build.
            if (data->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
                return ReuseCached(data, *msg, wsSize, wsAddr, nodeDefOut, lease);
            }
            FWK_LOG_INFO("Cached context of kernel id[%lu] is in use, build a private one.",
                         static_cast<unsigned long>(msg->kernel_id));
            // Also keeps the private context from replacing the busy record in the cache below.
            cacheable = false;
        }
    }
    bool waitAttrsAdded = false;
    auto ctx = BuildContext(*msg, nodeDefBytes, nodeDefLen, blk, wsSize, wsAddr, nodeDefOut, waitAttrsAdded);
    if (ctx == nullptr) {
        return nullptr;
    }
    if (cacheable && !StoreContext(msg->kernel_id, ctx, nodeDefOut, waitAttrsAdded, lease)) {
        return nullptr;
    }
    FWK_LOG_INFO("Get cpu kernel context success, kernel id[%lu]", static_cast<unsigned long>(msg->kernel_id));
    return ctx;
}

} // namespace aicpu
