// PadAndShift: the leading valid_size elements of input_x placed at the
// start of segment s of an output of cum_arr[last] elements, every other
// element -1; dimension 0 of the output's shape becomes that length.
#include <cstdint>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "cache_kernel_util.h"
#include "registered_util.h"

namespace aicpu {

class PadAndShiftKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx);
    uint32_t DoCompute();

    int64_t input_x_size_ = 1;
    int64_t cum_arr_size_ = 1;
    std::vector<Tensor *> inputs_;
    std::vector<Tensor *> outputs_;
    int32_t param_type_ = DT_INT32;
};

namespace {

using registered::kInnerError;
using registered::kOk;
using registered::kParamInvalid;

using PadAndShiftFn = uint32_t (*)(std::vector<Tensor *> &, std::vector<Tensor *> &, int64_t, int64_t,
                                   int64_t);

template <typename T>
uint32_t PadAndShiftTask(std::vector<Tensor *> &inputs, std::vector<Tensor *> &outputs, int64_t inputXSize,
                         int64_t cumArrSize, int64_t elemSize)
{
    const int64_t startTime = registered::SystemClockNanos();
    if (inputs.size() < 3 || outputs.empty()) {
        AICPU_LOG_ERROR("PadAndShiftKorvCpuKernel::PadAndShiftTask: input or output is empty.");
        return kParamInvalid;
    }
    const auto size = static_cast<uint64_t>(elemSize);
    // cum_arr needs two entries and s a segment among them.
    if (cumArrSize < 2 || !cache::Holds(inputs[1], cumArrSize, size, "cum_arr") ||
        !cache::Holds(inputs[2], 1, size, "input 2")) {
        AICPU_LOG_ERROR("PadAndShift needs a cum_arr of at least 2 entries and a segment index, got %lld entries.",
                        static_cast<long long>(cumArrSize));
        return kInnerError;
    }
    const auto *cum = static_cast<const T *>(inputs[1]->GetData());
    const auto s = static_cast<int64_t>(*static_cast<const T *>(inputs[2]->GetData()));
    if (s < 0 || s > cumArrSize - 2) {
        AICPU_LOG_ERROR("segment index %lld must lie in [0, %lld].", static_cast<long long>(s),
                        static_cast<long long>(cumArrSize - 2));
        return kInnerError;
    }
    const auto total = static_cast<int64_t>(cum[cumArrSize - 1]);
    const auto start = static_cast<int64_t>(cum[s]);
    const int64_t validSize = static_cast<int64_t>(cum[s + 1]) - start;
    if (validSize > inputXSize) {
        AICPU_LOG_ERROR("valid_size:%lld must be less than input_x_size_%lld", static_cast<long long>(validSize),
                        static_cast<long long>(inputXSize));
        return kInnerError;
    }
    if (validSize < 0 || start < 0 || total < 0 || start > total - validSize) {
        AICPU_LOG_ERROR("segment [%lld, %lld) must lie inside the output length %lld.", static_cast<long long>(start),
                        static_cast<long long>(start + validSize), static_cast<long long>(total));
        return kInnerError;
    }
    if (!cache::Holds(inputs[0], validSize, size, "input_x") || !cache::Holds(outputs[0], total, size, "output 0")) {
        return kInnerError;
    }
    auto *out = static_cast<T *>(outputs[0]->GetData());
    if (!support::FillChunked(out, static_cast<uint64_t>(total) * size, 0xFF)) {
        AICPU_LOG_ERROR("memset_s failed, result[%d]", -1);
        return kInnerError;
    }
    if (!support::CopyChunked(out + start, inputs[0]->GetData(), static_cast<uint64_t>(validSize) * size)) {
        AICPU_LOG_ERROR("memcpy_s of %lld elements to the output failed, result[%d]",
                        static_cast<long long>(validSize), -1);
        return kInnerError;
    }
    if (!cache::SetDimZero(outputs[0], total)) {
        return kParamInvalid;
    }
    AICPU_LOG_INFO("PadAndShift execute %fms.", cache::ElapsedMs(startTime));
    return kOk;
}

} // namespace

uint32_t PadAndShiftKorvCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("PadAndShiftKorvCpuKernel::GetInputAndCheck start!");
    if (!cache::FetchTensors(ctx, "PadAndShiftKorvCpuKernel", 3, 1, inputs_, outputs_)) {
        return kParamInvalid;
    }
    param_type_ = static_cast<int32_t>(inputs_[0]->GetDataType());
    AICPU_LOG_INFO("PadAndShiftKorvCpuKernel::GetInputAndCheck success!");
    if (cache::Rank(inputs_[0]) != 1) {
        AICPU_LOG_ERROR("PadAndShiftKorvCpuKernel::GetInputAndCheck:input_x_shape must be 1!");
    }
    if (cache::Rank(inputs_[1]) != 1) {
        AICPU_LOG_ERROR("PadAndShiftKorvCpuKernel::GetInputAndCheck:cum_arr_shape must be 1!");
    }
    input_x_size_ = cache::DimZero(inputs_[0]);
    cum_arr_size_ = cache::DimZero(inputs_[1]);
    return kOk;
}

uint32_t PadAndShiftKorvCpuKernel::DoCompute()
{
    static const support::TypeTable<PadAndShiftFn> table = {{DT_INT32, PadAndShiftTask<int32_t>},
                                                            {DT_INT64, PadAndShiftTask<int64_t>}};
    const PadAndShiftFn task = table.Find(param_type_);
    if (task == nullptr) {
        AICPU_LOG_ERROR("PadAndShiftKorvCpuKernel op don't support input tensor types: %s",
                        registered::DataTypeText(param_type_).c_str());
        return kParamInvalid;
    }
    return task(inputs_, outputs_, input_x_size_, cum_arr_size_, DataTypeElementSize(param_type_));
}

uint32_t PadAndShiftKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_REGISTERED_COMPUTE("PadAndShiftKorvCpuKernel", GetInputAndCheck(ctx), DoCompute());
}

REGISTER_CPU_KERNEL("PadAndShift", PadAndShiftKorvCpuKernel);

} // namespace aicpu
