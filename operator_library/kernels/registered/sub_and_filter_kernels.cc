// SubAndFilter: the values of input_x inside [offset, offset + m), rebased
// to the window's start, and their positions, compacted in input order;
// dimension 0 of both outputs' shapes becomes the count kept.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "cache_kernel_util.h"
#include "registered_util.h"

namespace aicpu {

class SubAndFilterKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx);
    uint32_t DoCompute();

    int64_t input_x_size_ = 1;
    std::vector<Tensor *> inputs_;
    std::vector<Tensor *> outputs_;
    int32_t param_type_ = DT_INT32;
};

namespace {

using registered::kOk;
using registered::kParamInvalid;

using SubAndFilterFn = uint32_t (*)(std::vector<Tensor *> &, std::vector<Tensor *> &, int64_t);

template <typename T>
uint32_t SubAndFilterTask(std::vector<Tensor *> &inputs, std::vector<Tensor *> &outputs, int64_t inputXSize)
{
    const int64_t startTime = registered::SystemClockNanos();
    if (inputs.size() < 3 || outputs.size() < 2) {
        AICPU_LOG_ERROR("SubAndFilterKorvCpuKernel::SubAndFilterTask: input or output is empty.");
        return kParamInvalid;
    }
    if (!cache::Holds(inputs[0], inputXSize, sizeof(T), "input_x") || !cache::Holds(inputs[1], 1, sizeof(T), "m") ||
        !cache::Holds(inputs[2], 1, sizeof(T), "offset") ||
        !cache::HoldsOutput(outputs[0], inputXSize, sizeof(T), "output 0") ||
        !cache::HoldsOutput(outputs[1], inputXSize, sizeof(T), "output 1")) {
        return kParamInvalid;
    }
    using U = std::make_unsigned_t<T>;
    const auto *x = static_cast<const T *>(inputs[0]->GetData());
    const T m = *static_cast<const T *>(inputs[1]->GetData());
    const T offset = *static_cast<const T *>(inputs[2]->GetData());
    auto *values = static_cast<T *>(outputs[0]->GetData());
    auto *positions = static_cast<T *>(outputs[1]->GetData());
    int64_t count = 0;
    for (int64_t i = 0; i < inputXSize; ++i) {
        // The subtraction wraps in T.
        const auto t = static_cast<T>(static_cast<U>(x[i]) - static_cast<U>(offset));
        if (t >= 0 && t < m) {
            values[count] = t;
            positions[count] = static_cast<T>(i);
            ++count;
        }
    }
    std::vector<int64_t> dims;
    if (!outputs[0]->GetTensorShape() || !outputs[1]->GetTensorShape() || !cache::SetDimZero(outputs[0], count, &dims)) {
        return kParamInvalid;
    }
    outputs[1]->GetTensorShape()->SetDimSizes(dims);
    AICPU_LOG_INFO("SubAndFilter execute %fms.", cache::ElapsedMs(startTime));
    return kOk;
}

} // namespace

uint32_t SubAndFilterKorvCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("SubAndFilterKorvCpuKernel::GetInputAndCheck start!");
    if (!cache::FetchTensors(ctx, "SubAndFilterKorvCpuKernel", 3, 2, inputs_, outputs_)) {
        return kParamInvalid;
    }
    param_type_ = static_cast<int32_t>(inputs_[0]->GetDataType());
    AICPU_LOG_INFO("SubAndFilterKorvCpuKernel::GetInputAndCheck success!");
    if (cache::Rank(inputs_[0]) != 1) {
        AICPU_LOG_ERROR("SubAndFilterKorvCpuKernel::GetInputAndCheck:input_x_shape must be 1!");
    }
    input_x_size_ = cache::DimZero(inputs_[0]);
    return kOk;
}

uint32_t SubAndFilterKorvCpuKernel::DoCompute()
{
    static const support::TypeTable<SubAndFilterFn> table = {{DT_INT32, SubAndFilterTask<int32_t>},
                                                             {DT_INT64, SubAndFilterTask<int64_t>}};
    const SubAndFilterFn task = table.Find(param_type_);
    if (task == nullptr) {
        AICPU_LOG_ERROR("SubAndFilterKorvCpuKernel op don't support input tensor types: %s",
                        registered::DataTypeText(param_type_).c_str());
        return kParamInvalid;
    }
    return task(inputs_, outputs_, input_x_size_);
}

uint32_t SubAndFilterKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_REGISTERED_COMPUTE("SubAndFilterKorvCpuKernel", GetInputAndCheck(ctx), DoCompute());
}

REGISTER_CPU_KERNEL("SubAndFilter", SubAndFilterKorvCpuKernel);

} // namespace aicpu
