// One launch of a registered kernel on a context built in the test, run
// through the framework's registry as the scheduler's entries run it, so the
// kernel's own status comes back unmapped.
#ifndef TOLVANE_REGISTERED_TESTS_CTX_LAUNCH_H
#define TOLVANE_REGISTERED_TESTS_CTX_LAUNCH_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/cpu_kernel_utils.h"

namespace registered_test {

constexpr uint64_t kFromShape = ~0ULL;

class CtxLaunch {
public:
    explicit CtxLaunch(const std::string &op) : node_(aicpu::CpuKernelUtils::CreateNodeDef()) { node_->SetOpType(op); }

    // A tensor of `type` and `dims` at `data`; its recorded data size is
    // `size`, or the shape's byte size by default.
    CtxLaunch &In(int32_t type, const std::vector<int64_t> &dims, const void *data, uint64_t size = kFromShape)
    {
        Fill(node_->AddInputs(), type, dims, const_cast<void *>(data), size);
        return *this;
    }
    CtxLaunch &Out(int32_t type, const std::vector<int64_t> &dims, void *data, uint64_t size = kFromShape)
    {
        Fill(node_->AddOutputs(), type, dims, data, size);
        return *this;
    }
    CtxLaunch &AttrInt(const std::string &name, int64_t v)
    {
        auto a = aicpu::CpuKernelUtils::CreateAttrValue();
        a->SetInt(v);
        node_->AddAttrs(name, a.get());
        return *this;
    }
    CtxLaunch &AttrFloat(const std::string &name, float v)
    {
        auto a = aicpu::CpuKernelUtils::CreateAttrValue();
        a->SetFloat(v);
        node_->AddAttrs(name, a.get());
        return *this;
    }
    CtxLaunch &AttrString(const std::string &name, const std::string &v)
    {
        auto a = aicpu::CpuKernelUtils::CreateAttrValue();
        a->SetString(v);
        node_->AddAttrs(name, a.get());
        return *this;
    }
    uint32_t Run()
    {
        aicpu::CpuKernelContext ctx(aicpu::HOST);
        if (ctx.Init(node_.get()) != 0) {
            return 0xDEADu;
        }
        return aicpu::CpuKernelRegister::GetInstance().RunCpuKernel(ctx);
    }
    aicpu::NodeDef &Node() { return *node_; }

private:
    static void Fill(const std::shared_ptr<aicpu::Tensor> &t, int32_t type, const std::vector<int64_t> &dims,
                     void *data, uint64_t size)
    {
        t->SetDataType(static_cast<aicpu::DataType>(type));
        t->GetTensorShape()->SetDimSizes(dims);
        t->SetData(data);
        if (size == kFromShape) {
            const int64_t bytes = t->CalcDataSizeByShape();
            size = bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
        }
        t->SetDataSize(size);
    }

    std::shared_ptr<aicpu::NodeDef> node_;
};

} // namespace registered_test

#endif
