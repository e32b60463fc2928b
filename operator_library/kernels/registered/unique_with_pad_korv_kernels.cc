// UniqueWithPad (context interface): the distinct values of a flattened
// int32 or int64 tensor in first-occurrence order, padded to the input's
// length, and each element's position among them.
#include <cstdint>
#include <ctime>
#include <limits>
#include <new>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "registered_util.h"
#include "unique_common.h"

namespace aicpu {

class UniqueWithPadKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx);
    uint32_t DoCompute();
    template <typename T>
    uint32_t UniqueWithPadTask();

    Tensor *input_ = nullptr;
    int64_t elementNum_ = 1;
    int32_t dataType_ = 0;
    Tensor *pad_ = nullptr;
    Tensor *unique_ = nullptr;
    Tensor *index_ = nullptr;
};

namespace {
using registered::kOk;
using registered::kParamInvalid;
} // namespace

uint32_t UniqueWithPadKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_REGISTERED_COMPUTE("UniqueWithPadKorvCpuKernel", GetInputAndCheck(ctx), DoCompute());
}

uint32_t UniqueWithPadKorvCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("UniqueWithPadKorvCpuKernel::GetInputAndCheck start!! ");
    auto fail = [](const char *what) {
        AICPU_LOG_ERROR("%s", what);
        AICPU_LOG_INFO("UniqueWithPadKorvCpuKernel::GetInputAndCheck failed!! ");
        return kParamInvalid;
    };
    input_ = ctx.Input(0);
    if (input_ == nullptr) {
        return fail("get input:0 failed");
    }
    auto shape = input_->GetTensorShape();
    const std::vector<int64_t> dims = shape ? shape->GetDimSizes() : std::vector<int64_t>{};
    // Positions are kept in 32 bits.
    if (!support::CheckedElements(dims, elementNum_) || elementNum_ > std::numeric_limits<int32_t>::max()) {
        return fail("input:0 must have at most 2147483647 elements and no negative size");
    }
    dataType_ = static_cast<int32_t>(input_->GetDataType());
    pad_ = ctx.Input(1);
    if (pad_ == nullptr) {
        return fail("get input:1 failed");
    }
    unique_ = ctx.Output(0);
    if (unique_ == nullptr) {
        return fail("get output:0 failed");
    }
    index_ = ctx.Output(1);
    if (index_ == nullptr) {
        return fail("get output:1 failed");
    }
    AICPU_LOG_INFO("UniqueWithPadKorvCpuKernel::GetInputAndCheck success!! ");
    return kOk;
}

uint32_t UniqueWithPadKorvCpuKernel::DoCompute()
{
    switch (dataType_) {
        case DT_INT32:
            return UniqueWithPadTask<int32_t>();
        case DT_INT64:
            return UniqueWithPadTask<int64_t>();
        default:
            AICPU_LOG_ERROR("UniqueWithPad op don't support input tensor types: %s",
                            registered::DataTypeText(dataType_).c_str());
            return kParamInvalid;
    }
}

template <typename T>
uint32_t UniqueWithPadKorvCpuKernel::UniqueWithPadTask()
{
    const clock_t start = clock();
    const uint64_t bytes = static_cast<uint64_t>(elementNum_) * sizeof(T);
    // The pad is read as T whatever its own type, so it must hold one T.
    if (!registered::HasRoom(pad_, sizeof(T))) {
        AICPU_LOG_ERROR("input:1 holds %lu bytes, the pad needs %zu.", static_cast<unsigned long>(pad_->GetDataSize()),
                        sizeof(T));
        return kParamInvalid;
    }
    const Tensor *const tensors[] = {input_, unique_, index_};
    const char *const names[] = {"input:0", "output:0", "output:1"};
    for (size_t i = 0; i < 3; ++i) {
        if (!registered::HasRoom(tensors[i], bytes)) {
            AICPU_LOG_ERROR("%s holds %lu bytes, %lu are needed.", names[i],
                            static_cast<unsigned long>(tensors[i]->GetDataSize()), static_cast<unsigned long>(bytes));
            return kParamInvalid;
        }
    }
    const T pad = *static_cast<const T *>(pad_->GetData());
    const auto *x = static_cast<const T *>(input_->GetData());
    auto *y = static_cast<T *>(unique_->GetData());
    auto *idx = static_cast<T *>(index_->GetData());
    for (int64_t i = 0; i < elementNum_; ++i) {
        y[i] = pad;
    }
    try {
        (void)unique::FirstAppearance(x, elementNum_, y, idx);
    } catch (const std::bad_alloc &) {
        AICPU_LOG_ERROR("UniqueWithPad could not allocate its map for %ld elements.", static_cast<long>(elementNum_));
        return kParamInvalid;
    }
    const clock_t end = clock();
    AICPU_LOG_INFO("UniqueWithPad execute %f ms.",
                   static_cast<double>(static_cast<float>(end - start) * 1000.0f / 1000000.0f));
    return kOk;
}

REGISTER_CPU_KERNEL("UniqueWithPad", UniqueWithPadKorvCpuKernel);

} // namespace aicpu
