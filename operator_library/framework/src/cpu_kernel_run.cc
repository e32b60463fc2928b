// The launch runs of the kernel cache: parse the block, find or build the
// context, bind the tensors, run the kernel and write the output shapes back.
#include "aicpu/cpu_kernel_cache.h"

#include <new>

#include "aicpu/cpu_kernel_register.h"
#include "aicpu/log.h"

namespace aicpu {
namespace {

constexpr uint32_t kStatusNoContext = 2;
constexpr uint32_t kStatusFailed = 0xFFFFFFFFu;
constexpr uint32_t kStatusEndOfSequence = 201;

} // namespace

uint32_t CpuKernelCache::RunKernel(void *param)
{
    return Run(param, nullptr);
}

uint32_t CpuKernelCache::RunCpuKernelWithBlock(void *param, BlkDimInfo *blkDimInfo)
{
    return Run(param, blkDimInfo);
}

uint32_t CpuKernelCache::Run(void *param, BlkDimInfo *blk)
{
    auto *head = static_cast<AicpuParamHead *>(param);
    const bool withBlock = blk != nullptr;
    std::vector<uint64_t> ioAddrs;
    char *nodeDef = nullptr;
    uint32_t nodeDefLen = 0;
    if (ParseIoAddr(head, ioAddrs, nodeDef, nodeDefLen) != 0) {
        return kStatusFailed;
    }
    std::shared_ptr<ExtInfoMsg> msg;
    try {
        msg = std::make_shared<ExtInfoMsg>();
    } catch (const std::bad_alloc &) {
        FWK_LOG_ERROR("Create ExtInfoMsg failed");
        return kStatusFailed;
    }
    if (ParseExtMsg(head, *msg) != 0) {
        return kStatusFailed;
    }
    std::shared_ptr<NodeDef> nodeDefHolder;
    std::shared_ptr<Lease> lease;
    auto ctx = withBlock ? GetCpuKernelContextWithBlock(msg, nodeDef, nodeDefLen, nodeDefHolder, blk, lease)
                         : GetCpuKernelContext(msg, nodeDef, nodeDefLen, nodeDefHolder, lease);
    if (ctx == nullptr) {
        FWK_LOG_ERROR("Get cpu kernel context from buff failed.");
        return kStatusNoContext;
    }
    if (UpdateTensor(ioAddrs, *msg, *ctx) != 0) {
        return kStatusFailed;
    }
    uint32_t w;
    if (!msg->async_flag) {
        const uint32_t r = CpuKernelRegister::GetInstance().RunCpuKernel(*ctx);
        if (r != 0) {
            if (!withBlock && r >= 501 && r <= 503) {
                return r;
            }
            return kStatusFailed;
        }
        w = UpdateFWKOutputShape(*msg, *ctx);
    } else {
        // The completion keeps the context, its description, the message and
        // the lease until it has run.
        w = CpuKernelRegister::GetInstance().RunCpuKernelAsync(
            *ctx, msg->wait_type, msg->wait_id,
            [ctx, nodeDefHolder, msg, lease]() -> uint32_t { return UpdateFWKOutputShape(*msg, *ctx); });
    }
    if (w == 0) {
        return 0;
    }
    if (!withBlock && w == kStatusEndOfSequence) {
        return kStatusEndOfSequence;
    }
    return kStatusFailed;
}

} // namespace aicpu
