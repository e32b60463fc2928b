// Runs a registered kernel on a context made directly (the area's objects
// linked into the test), so a test sees the kernel's own status and can give
// a tensor any data size, address or shape.
#ifndef IMAGE_DETECTION_TESTS_CONTEXT_RUN_H
#define IMAGE_DETECTION_TESTS_CONTEXT_RUN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/cpu_kernel_utils.h"
#include "aicpu/data_type.h"

namespace image_test {

inline uint64_t CodeSize(int code)
{
    switch (code) {
        case 2: case 4: case 12: return 1;
        case 1: case 6: case 7: return 2;
        case 0: case 3: case 8: return 4;
        default: return 8;
    }
}

class ContextRun {
public:
    explicit ContextRun(const std::string &op) : node_(aicpu::CpuKernelUtils::CreateNodeDef())
    {
        node_->SetOpType(op);
    }

    // A tensor over data; its data size is the shape's unless given.
    ContextRun &Input(int type, const std::vector<int64_t> &dims, const void *data,
                      std::optional<uint64_t> dataSize = std::nullopt)
    {
        Fill(node_->AddInputs(), type, dims, const_cast<void *>(data), dataSize);
        return *this;
    }
    ContextRun &Output(int type, const std::vector<int64_t> &dims, void *data,
                       std::optional<uint64_t> dataSize = std::nullopt)
    {
        Fill(node_->AddOutputs(), type, dims, data, dataSize);
        return *this;
    }
    ContextRun &Bool(const std::string &name, bool v)
    {
        auto a = aicpu::CpuKernelUtils::CreateAttrValue();
        a->SetBool(v);
        node_->AddAttrs(name, a.get());
        return *this;
    }
    ContextRun &Int(const std::string &name, int64_t v)
    {
        auto a = aicpu::CpuKernelUtils::CreateAttrValue();
        a->SetInt(v);
        node_->AddAttrs(name, a.get());
        return *this;
    }
    ContextRun &String(const std::string &name, const std::string &v)
    {
        auto a = aicpu::CpuKernelUtils::CreateAttrValue();
        a->SetString(v);
        node_->AddAttrs(name, a.get());
        return *this;
    }
    ContextRun &ListInt(const std::string &name, const std::vector<int64_t> &v)
    {
        auto a = aicpu::CpuKernelUtils::CreateAttrValue();
        a->SetListInt(v);
        node_->AddAttrs(name, a.get());
        return *this;
    }

    // The kernel's status, as the registry returns it.
    uint32_t Run()
    {
        ctx_ = std::make_unique<aicpu::CpuKernelContext>(aicpu::HOST);
        EXPECT_EQ(ctx_->Init(node_.get()), 0u);
        return aicpu::CpuKernelRegister::GetInstance().RunCpuKernel(*ctx_);
    }

    aicpu::Tensor *Out(uint32_t i) const { return ctx_->Output(i); }
    std::vector<int64_t> OutDims(uint32_t i) const { return ctx_->Output(i)->GetTensorShape()->GetDimSizes(); }

private:
    static void Fill(const std::shared_ptr<aicpu::Tensor> &t, int type, const std::vector<int64_t> &dims, void *data,
                     std::optional<uint64_t> dataSize)
    {
        t->SetDataType(static_cast<aicpu::DataType>(type));
        t->GetTensorShape()->SetDimSizes(dims);
        t->SetData(data);
        if (dataSize) {
            t->SetDataSize(*dataSize);
        } else {
            int64_t n = 1;
            for (int64_t d : dims) {
                n *= d;
            }
            t->SetDataSize(n < 0 ? 0 : static_cast<uint64_t>(n) * CodeSize(type));
        }
    }

    std::shared_ptr<aicpu::NodeDef> node_;
    std::unique_ptr<aicpu::CpuKernelContext> ctx_;
};

} // namespace image_test

#endif // IMAGE_DETECTION_TESTS_CONTEXT_RUN_H
