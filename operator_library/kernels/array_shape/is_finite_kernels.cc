// IsFinite: one boolean byte per input element, 1 for a finite number.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include <Eigen/Core>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"

namespace aicpu {
namespace dataset {

namespace {
// Writes one byte per input element, telling whether the value is finite. Parsing takes the
// element type and count from the first input's description, and computing then picks a typed task
// by that type, so parsing has to come first. The task snapshots the input and tests the snapshot
// element by element. Failures found here are logged and return the same status.
constexpr uint32_t kIsFiniteFailed = 2;

template <typename T>
uint8_t Finite(const T &v)
{
    // Both comparisons are false for NaN, and an infinity fails one of them, so a single range
    // test rejects both. The bounds are the largest finite values of the type and are included.
    if constexpr (std::is_same_v<T, float>) {
        return (v >= -3.4028235e38f && v <= 3.4028235e38f) ? 1 : 0;
    } else if constexpr (std::is_same_v<T, double>) {
        return (v >= -1.7976931348623157e308 && v <= 1.7976931348623157e308) ? 1 : 0;
    } else if constexpr (std::is_same_v<T, Eigen::half>) {
        // Widening a half to float is exact, so 65504, the largest finite half, still passes.
        const float f = static_cast<float>(v);
        return (f >= -65504.0f && f <= 65504.0f) ? 1 : 0;
    } else {
        return 1;  // integers and booleans are always finite
    }
}

template <typename T>
uint32_t IsFiniteTask(const std::vector<uint64_t> &io, int64_t count)
{
    // Returning here keeps an empty input from touching its addresses, which DoCompute has not
    // checked in that case.
    if (count < 1) {
        return 0;
    }
    // The result is computed from a copy, so an output overlapping the input
    // still sees the input as it was.
    std::unique_ptr<T[]> copy(new (std::nothrow) T[static_cast<size_t>(count)]);
    if (!copy) {
        KERNEL_LOG_ERROR("IsFinite could not allocate %lld elements", static_cast<long long>(count));
        return kIsFiniteFailed;
    }
    // With float data and an output starting 4 bytes into the input, writing result 0 would change
    // element 1 before it was tested. The snapshot prevents this at the cost of a second buffer as
    // large as the input.
    std::memcpy(copy.get(), support::IoPtr<const void>(io, 0), static_cast<size_t>(count) * sizeof(T));
    uint8_t *out = support::IoPtr<uint8_t>(io, 1);
    for (int64_t i = 0; i < count; ++i) {
        out[i] = Finite(copy[static_cast<size_t>(i)]);
    }
    return 0;
}
} // namespace

class IsFiniteKernel : public KernelBase {
public:
    explicit IsFiniteKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        if (nodeDef_.inputs_size() < 1) {
            KERNEL_LOG_ERROR("Kernel:%s needs an input description.", kernelName_.c_str());
            return kIsFiniteFailed;
        }
        const aicpuops::Tensor &x = nodeDef_.inputs(0);
        data_type_ = x.tensor_type();
        int64_t n = 0;
        if (!support::CheckedElements(support::TensorDims(x), n)) {
            KERNEL_LOG_ERROR("Kernel:%s input shape has a negative size or too many elements.", kernelName_.c_str());
            return kIsFiniteFailed;
        }
        element_num_ = static_cast<uint64_t>(n);
        return 0;
    }

    uint32_t DoCompute() override
    {
        // An input without elements is accepted without looking at the addresses, because the task
        // returns before using them.
        if (element_num_ > 0 && !support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 2)) {
            KERNEL_LOG_ERROR("Kernel:%s needs an input and an output address, got %zu.", kernelName_.c_str(),
                             ioAddrs_.size());
            return kIsFiniteFailed;
        }
        const int64_t c = static_cast<int64_t>(element_num_);
        // The type is judged here and not while parsing, so an unsupported type fails even when
        // the input is empty.
        switch (data_type_) {
            case DT_FLOAT: return IsFiniteTask<float>(ioAddrs_, c);
            case DT_FLOAT16: return IsFiniteTask<Eigen::half>(ioAddrs_, c);
            case DT_INT8: return IsFiniteTask<int8_t>(ioAddrs_, c);
            case DT_INT32: return IsFiniteTask<int32_t>(ioAddrs_, c);
            case DT_UINT8: return IsFiniteTask<uint8_t>(ioAddrs_, c);
            case DT_INT16: return IsFiniteTask<int16_t>(ioAddrs_, c);
            case DT_UINT16: return IsFiniteTask<uint16_t>(ioAddrs_, c);
            case DT_UINT32: return IsFiniteTask<uint32_t>(ioAddrs_, c);
            case DT_INT64: return IsFiniteTask<int64_t>(ioAddrs_, c);
            case DT_UINT64: return IsFiniteTask<uint64_t>(ioAddrs_, c);
            case DT_DOUBLE: return IsFiniteTask<double>(ioAddrs_, c);
            // Booleans are handled as bytes, so a stored value other than 0 or 1 is never read as
            // a bool.
            case DT_BOOL: return IsFiniteTask<uint8_t>(ioAddrs_, c);
            default:
                KERNEL_LOG_ERROR("IsFinite don't support input tensor type %d", data_type_);
                return kIsFiniteFailed;
        }
    }

private:
    int32_t data_type_ = 28;
    uint64_t element_num_ = 0;
};

} // namespace dataset
} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(IsFinite, aicpu::dataset::IsFiniteKernel)
