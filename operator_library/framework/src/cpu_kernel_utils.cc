// Factories and services of the context interface.
#include "aicpu/cpu_kernel_utils.h"

#include <exception>

#include <new>

#include "aicpu/attr_value_impl.h"
#include "aicpu/log.h"
#include "aicpu/node_def_impl.h"
#include "aicpu/tensor_impl.h"
#include "helvast.h"

namespace aicpu {
namespace {

// Largest count one memset_s call accepts; larger workspaces are zeroed in
// pieces of this size.
constexpr uint64_t kMemsetChunk = HELVAST_MEM_MAX_LEN;

// Builds message, implementation and wrapper as one ownership chain; every
// allocation failure is logged and gives an empty pointer.
template <typename Wrapper, typename Impl, typename Proto>
std::shared_ptr<Wrapper> CreateOwned(const char *protoFailed, const char *implFailed, const char *wrapperFailed)
{
    Proto *proto = new (std::nothrow) Proto();
    if (proto == nullptr) {
        FWK_LOG_ERROR("%s", protoFailed);
        return nullptr;
    }
    Impl *impl = nullptr;
    try {
        std::function<void(Proto *)> deleter = [](Proto *p) {
            if (p != nullptr) {
                delete p;
            }
        };
        impl = new (std::nothrow) Impl(proto, deleter);
    } catch (const std::bad_alloc &) {
        // The shared pointer of the implementation released the message.
        FWK_LOG_ERROR("%s", implFailed);
        return nullptr;
    }
    if (impl == nullptr) {
        FWK_LOG_ERROR("%s", implFailed);
        delete proto;
        return nullptr;
    }
    Wrapper *wrapper = nullptr;
    try {
        wrapper = new (std::nothrow) Wrapper(impl);
    } catch (const std::bad_alloc &) {
        FWK_LOG_ERROR("%s", wrapperFailed);
        return nullptr;  // the wrapper's shared pointer destroyed impl
    }
    if (wrapper == nullptr) {
        FWK_LOG_ERROR("%s", wrapperFailed);
        delete impl;
        return nullptr;
    }
    try {
        return std::shared_ptr<Wrapper>(wrapper);
    } catch (const std::bad_alloc &) {
        FWK_LOG_ERROR("%s", wrapperFailed);
        return nullptr;  // the shared pointer deleted the wrapper
    }
}

// Wraps a caller's implementation; on failure the caller keeps it.
template <typename Wrapper, typename Impl>
std::shared_ptr<Wrapper> Wrap(Impl *impl, const char *nullText, const char *wrapperFailed)
{
    if (impl == nullptr) {
        FWK_LOG_ERROR("%s", nullText);
        return nullptr;
    }
    Wrapper *wrapper = nullptr;
    try {
        wrapper = new (std::nothrow) Wrapper(impl);
    } catch (const std::bad_alloc &) {
        // The wrapper's shared pointer could not be set up and destroyed impl.
        FWK_LOG_ERROR("%s", wrapperFailed);
        return nullptr;
    }
    if (wrapper == nullptr) {
        FWK_LOG_ERROR("%s", wrapperFailed);
        return nullptr;
    }
    try {
        return std::shared_ptr<Wrapper>(wrapper);
    } catch (const std::bad_alloc &) {
        FWK_LOG_ERROR("%s", wrapperFailed);
        return nullptr;
    }
}

} // namespace

std::shared_ptr<Tensor> CpuKernelUtils::CreateTensor()
{
    return CreateOwned<Tensor, TensorImpl, aicpuops::Tensor>("New Tensor proto failed.", "New TensorProto failed",
                                                             "New Tensor failed");
}

std::shared_ptr<Tensor> CpuKernelUtils::CreateTensor(TensorImpl *tensor)
{
    return Wrap<Tensor>(tensor, "Tensor is null.", "New Tensor failed.");
}

std::shared_ptr<TensorImpl> CpuKernelUtils::GetImpl(const Tensor *tensor)
{
    return tensor == nullptr ? nullptr : tensor->impl_;
}

std::string CpuKernelUtils::GetTensorName(const Tensor *tensor)
{
    auto impl = GetImpl(tensor);
    if (impl == nullptr) {
        FWK_LOG_ERROR("Get Tensor impl failed.");
        return std::string();
    }
    return impl->GetName();
}

void CpuKernelUtils::SetTensorName(const std::string &name, std::shared_ptr<Tensor> &tensor)
{
    FWK_LOG_INFO("Set tensor name[%s]", name.c_str());
    auto impl = GetImpl(tensor.get());
    if (impl == nullptr) {
        FWK_LOG_ERROR("Get Tensor impl failed.");
        return;
    }
    impl->SetName(name);
}

std::shared_ptr<TensorShape> CpuKernelUtils::CreateTensorShape()
{
    return CreateOwned<TensorShape, TensorShapeImpl, aicpuops::TensorShape>(
        "New TensorShape proto failed.", "new TensorShapeImpl failed", "new TensorShape failed");
}

std::shared_ptr<TensorShape> CpuKernelUtils::CreateTensorShape(TensorShapeImpl *tensorShape)
{
    return Wrap<TensorShape>(tensorShape, "Tensor shape proto is null.", "New TensorShape failed.");
}

std::shared_ptr<TensorShapeImpl> CpuKernelUtils::GetImpl(const TensorShape *tensorShape)
{
    return tensorShape == nullptr ? nullptr : tensorShape->impl_;
}

std::shared_ptr<AttrValue> CpuKernelUtils::CreateAttrValue()
{
    return CreateOwned<AttrValue, AttrValueImpl, aicpuops::AttrValue>(
        "New AttrValue proto failed.", "new AttrValueImpl failed", "new AttrValue failed");
}

std::shared_ptr<AttrValue> CpuKernelUtils::CreateAttrValue(AttrValueImpl *impl)
{
    return Wrap<AttrValue>(impl, "Impl is null.", "New AttrValue failed.");
}

std::shared_ptr<AttrValueImpl> CpuKernelUtils::GetImpl(const AttrValue *attr)
{
    return attr == nullptr ? nullptr : attr->impl_;
}

std::shared_ptr<NodeDef> CpuKernelUtils::CreateNodeDef()
{
    return CreateOwned<NodeDef, NodeDefImpl, aicpuops::NodeDef>("New NodeDef proto failed.", "new NodeDefImpl failed",
                                                                "new NodeDef failed");
}

uint32_t CpuKernelUtils::ParallelFor(const CpuKernelContext &ctx, int64_t total, int64_t perUnitSize,
                                     const std::function<void(int64_t, int64_t)> &work)
{
    if (ctx.device_ == nullptr) {
        FWK_LOG_ERROR("Device is null.");
        return kUtilsInnerError;
    }
    Sharder *sharder = ctx.device_->GetSharder();
    if (sharder == nullptr) {
        FWK_LOG_ERROR("Get sharder is null.");
        return kUtilsInnerError;
    }
    uint32_t ret = kSharderRan;
    try {
        ret = sharder->ParallelFor(total, perUnitSize, work);
    } catch (const std::exception &e) {
        FWK_LOG_ERROR("Parallel for of total[%ld] failed with exception: %s.", static_cast<long>(total), e.what());
        return kUtilsInnerError;
    } catch (...) {
        FWK_LOG_ERROR("Parallel for of total[%ld] failed with unknown exception.", static_cast<long>(total));
        return kUtilsInnerError;
    }
    if (total <= 0) {
        return kUtilsSuccess;  // nothing to do is not a failure
    }
    if (ret != kSharderRan) {
        FWK_LOG_ERROR("Parallel for of total[%ld] per_unit_size[%ld] did not run.", static_cast<long>(total),
                      static_cast<long>(perUnitSize));
        return kUtilsInnerError;
    }
    return kUtilsSuccess;
}

uint32_t CpuKernelUtils::GetCPUNum(const CpuKernelContext &ctx)
{
    if (ctx.device_ == nullptr) {
        FWK_LOG_ERROR("Device is null.");
        return 0;
    }
    Sharder *sharder = ctx.device_->GetSharder();
    if (sharder == nullptr) {
        FWK_LOG_ERROR("Get sharder is null.");
        return 0;
    }
    return sharder->GetCPUNum();
}

uint32_t CpuKernelUtils::UpdateCustWorkSpaceInfo(CpuKernelContext &ctx, uint64_t workspaceSize,
                                                 uint64_t workspaceAddr)
{
    ctx.workspace_size_ = workspaceSize;
    ctx.workspace_addr_ = workspaceAddr;
    if (workspaceSize == 0) {
        return kUtilsSuccess;
    }
    if (workspaceAddr == 0) {
        FWK_LOG_ERROR("UpdateCustWorkSpaceInfo workspace addr is null, size[%lu].",
                      static_cast<unsigned long>(workspaceSize));
        return kUtilsInnerError;
    }
    auto *base = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(workspaceAddr));
    for (uint64_t done = 0; done < workspaceSize;) {
        const uint64_t n = workspaceSize - done < kMemsetChunk ? workspaceSize - done : kMemsetChunk;
        if (memset_s(base + done, static_cast<size_t>(n), 0, static_cast<size_t>(n)) != EOK) {
            FWK_LOG_ERROR("UpdateCustWorkSpaceInfo memeset_s failed.");
            return kUtilsInnerError;
        }
        done += n;
    }
    return kUtilsSuccess;
}

} // namespace aicpu
