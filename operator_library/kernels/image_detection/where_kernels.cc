// Where: the coordinates of the true (nonzero) elements of a tensor, one row
// of 64-bit coordinates per true element in row-major order, written in one
// pass; the output's shape [count, rank] and byte size are set afterwards.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"

namespace aicpu {
namespace {

constexpr uint32_t kWhereOk = 0;
constexpr uint32_t kWhereFailed = 1;

// A NaN compares unequal to zero and so counts as true, while -0 equals zero and does not.
template <typename T>
inline bool IsTrue(T v)
{
    return v != T(0);
}

// Widening a half to float is exact, so even its smallest subnormal stays nonzero and counts as
// true.
template <>
inline bool IsTrue<Eigen::half>(Eigen::half v)
{
    return static_cast<float>(v) != 0.0f;
}

} // namespace

// Compute checks the output and records the types through GetInputAndCheck, then picks the
// DoCompute instance for the input type. The type fields are rewritten on each call that finds
// both tensors, so they carry nothing from one launch to the next.
class WhereCpuKernel : public CpuKernel {
public:
    ~WhereCpuKernel() override = default;
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx);
    template <typename T>
    uint32_t DoCompute(CpuKernelContext &ctx);

    int32_t input_type_ = 0;
    int32_t output_type_ = 0;
};

uint32_t WhereCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    Tensor *input = ctx.Input(0);
    Tensor *output = ctx.Output(0);
    if (input == nullptr || output == nullptr) {
        AICPU_LOG_ERROR("Get input/output tensor failed.");
        return kWhereFailed;
    }
    input_type_ = input->GetDataType();
    output_type_ = output->GetDataType();
    AICPU_LOG_DEBUG("Input data type:%d", input_type_);
    AICPU_LOG_DEBUG("Output data type:%d", output_type_);
    if (output_type_ != DT_INT64) {
        AICPU_LOG_ERROR("Output data type must be int64, while %d.", output_type_);
        return kWhereFailed;
    }
    // A missing shape counts as 0 dims and is refused by the same test. Only the number of dims is
    // checked here, since the sizes may still be unknown.
    const std::shared_ptr<TensorShape> outShape = output->GetTensorShape();
    const int32_t outDims = outShape == nullptr ? 0 : outShape->GetDims();
    if (outDims != 2) {
        AICPU_LOG_ERROR("Output shape must be 2 dims, while %d.", outDims);
        return kWhereFailed;
    }
    return kWhereOk;
}

// Scans the input once, in order, and writes each true element's coordinates as the next row.
// Shape and size are set only after the whole scan succeeds, so a failed launch leaves both as
// they were.
template <typename T>
uint32_t WhereCpuKernel::DoCompute(CpuKernelContext &ctx)
{
    Tensor *input = ctx.Input(0);
    Tensor *output = ctx.Output(0);
    if (input == nullptr || output == nullptr) {
        AICPU_LOG_ERROR("Get input/output tensor failed.");
        return kWhereFailed;
    }
    const std::shared_ptr<TensorShape> inShape = input->GetTensorShape();
    const std::shared_ptr<TensorShape> outShape = output->GetTensorShape();
    if (inShape == nullptr || outShape == nullptr) {
        AICPU_LOG_ERROR("Get input/output tensor failed.");
        return kWhereFailed;
    }
    const std::vector<int64_t> dims = inShape->GetDimSizes();
    // The elements the byte size holds, but never more than the shape
    // lists: every coordinate derived lies inside the shape.
    uint64_t count = input->GetDataSize() / sizeof(T);
    const int64_t shapeCount = inShape->NumElements();
    // A negative shape count must not reach the unsigned cast, where it would become huge, so it
    // means no elements. For float data of 20 bytes and shape [2, 3], min(5, 6) scans 5 elements.
    count = shapeCount < 0 ? 0 : std::min<uint64_t>(count, static_cast<uint64_t>(shapeCount));
    const int32_t rank = inShape->GetDims();
    AICPU_LOG_DEBUG("Input nums:%llu", static_cast<unsigned long long>(count));
    AICPU_LOG_DEBUG("Input shape dims:%d", rank);
    // Element positions are 32-bit values while their coordinates are found.
    if (count > static_cast<uint64_t>(INT32_MAX)) {
        AICPU_LOG_ERROR("Input holds %llu elements, more than %d.", static_cast<unsigned long long>(count), INT32_MAX);
        return kWhereFailed;
    }
    const T *in = static_cast<const T *>(input->GetData());
    int64_t *out = static_cast<int64_t *>(output->GetData());
    // An empty input may have no data pointer, but the output pointer is required even then.
    if ((in == nullptr && count > 0) || out == nullptr) {
        AICPU_LOG_ERROR("Get input/output data failed.");
        return kWhereFailed;
    }
    // For a scalar this is 0, so the room check never fires and no coordinate is written, yet a
    // true scalar is still counted and gives shape [1, 0].
    const uint64_t rowBytes = static_cast<uint64_t>(rank) * sizeof(int64_t);
    // An output whose shape is unknown on entry (a negative dimension, as a
    // dynamic-shape output is described) records no size of its own: the
    // caller allocates it for the largest result the input can give, one
    // row per element scanned. A known-shape output holds what its size says.
    const uint64_t room = support::AnyNegative(outShape->GetDimSizes()) ? count * rowBytes : output->GetDataSize();
    uint64_t written = 0;
    int64_t trueCount = 0;
    for (uint64_t e = 0; e < count; ++e) {
        if (!IsTrue(in[e])) {
            continue;
        }
        // Tested before the row is written, so nothing lands past the room. With rank 2 and room
        // for 16 bytes, the first row fits and a second true element fails the launch; the first
        // row stays in the buffer.
        if (written + rowBytes > room) {
            AICPU_LOG_ERROR("Output has room for %llu bytes, but true element %lld needs more.",
                            static_cast<unsigned long long>(room), static_cast<long long>(trueCount));
            return kWhereFailed;
        }
        int32_t q = static_cast<int32_t>(e);
        int64_t *row = out + trueCount * rank;
        // Peels coordinates off from the last dimension, passing each quotient on to the next one
        // outward. For dims [2, 3] and element 5, 5 / 3 gives quotient 1 and remainder 2, then 1 /
        // 2 gives remainder 1, so the row is (1, 2).
        for (int32_t d = rank - 1; d >= 0; --d) {
            const int64_t size = dims[static_cast<size_t>(d)];
            // The zero case keeps the division defined.
            const int32_t quotient = size == 0 ? 0 : static_cast<int32_t>(q / size);
            row[d] = q - static_cast<int64_t>(quotient) * size;
            q = quotient;
        }
        written += rowBytes;
        ++trueCount;
    }
    // With no true elements this gives shape [0, rank] and a size of 0 bytes.
    outShape->SetDimSizes({trueCount, rank});
    output->SetDataSize(written);
    return kWhereOk;
}

uint32_t WhereCpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("WhereCpuKernel::Compute start.");
    uint32_t ret = GetInputAndCheck(ctx);
    if (ret != kWhereOk) {
        AICPU_LOG_ERROR("GetInputAndCheck failed.");
        return ret;
    }
    using Fn = uint32_t (WhereCpuKernel::*)(CpuKernelContext &);
    // Built once and shared by all instances, which is fine because it holds only member function
    // pointers and no launch state. Bool input is read as uint8_t, so any nonzero byte counts as
    // true. Supporting another type takes a new entry here.
    static const support::TypeTable<Fn> table = {
        {DT_FLOAT, &WhereCpuKernel::DoCompute<float>},       {DT_FLOAT16, &WhereCpuKernel::DoCompute<Eigen::half>},
        {DT_INT8, &WhereCpuKernel::DoCompute<int8_t>},       {DT_INT32, &WhereCpuKernel::DoCompute<int32_t>},
        {DT_UINT8, &WhereCpuKernel::DoCompute<uint8_t>},     {DT_INT16, &WhereCpuKernel::DoCompute<int16_t>},
        {DT_UINT16, &WhereCpuKernel::DoCompute<uint16_t>},   {DT_UINT32, &WhereCpuKernel::DoCompute<uint32_t>},
        {DT_INT64, &WhereCpuKernel::DoCompute<int64_t>},     {DT_UINT64, &WhereCpuKernel::DoCompute<uint64_t>},
        {DT_DOUBLE, &WhereCpuKernel::DoCompute<double>},     {DT_BOOL, &WhereCpuKernel::DoCompute<uint8_t>},
    };
    const Fn fn = table.Find(input_type_);
    if (fn == nullptr) {
        AICPU_LOG_ERROR("Where op don't support input tensor types: %d", input_type_);
        return kWhereFailed;
    }
    ret = (this->*fn)(ctx);
    if (ret != kWhereOk) {
        AICPU_LOG_ERROR("WhereCpuKernel::Compute failed.");
        return ret;
    }
    AICPU_LOG_INFO("WhereCpuKernel::Compute end.");
    return kWhereOk;
}

REGISTER_CPU_KERNEL("Where", WhereCpuKernel);

} // namespace aicpu
