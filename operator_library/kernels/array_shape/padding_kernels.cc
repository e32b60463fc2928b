/*
 * Padding: widens a last dimension of size 1 to "pad_dim_size"; element 0 of
 * every output row is the input value, the rest is zero.
 */
#include <chrono>
#include <cstring>
#include <limits>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "helvast.h"
#include "aicpu/kernel_support.h"
#include "pollex/sharder.h"

namespace aicpu {

namespace {
// Spreads the input values out so that each one starts an output row of pad_dim_size elements,
// with zeros behind it. Parsing validates the shape and derives both element counts, and computing
// selects a task by element width. The task clears the whole output first and then copies the
// values in parallel, an order that must be kept because clearing later would erase them.
constexpr uint32_t kPaddingFailed = 2;

template <size_t Width>
uint32_t PaddingTask(const std::vector<uint64_t> &io, int64_t pad, int64_t inputCount, int64_t outputCount)
{
    const auto start = std::chrono::system_clock::now();
    const size_t bytes = static_cast<size_t>(outputCount) * Width;
    auto *out = support::IoPtr<uint8_t>(io, 1);
    const auto *in = support::IoPtr<const uint8_t>(io, 0);
    // An empty output skips the clear, and a failed clear ends the task before any value is
    // copied.
    if (bytes != 0 && memset_s(out, bytes, 0, bytes) != 0) {
        KERNEL_LOG_ERROR("Padding failed to clear %zu output bytes", bytes);
        return kPaddingFailed;
    }
    // Every i writes to its own output row, so ranges can run on different threads without a lock.
    SharderNonBlock::GetInstance().ParallelFor(inputCount, inputCount / 12, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            // With pad 4 and 4-byte elements, value 2 is read from byte 8 and written at byte 32.
            std::memcpy(out + static_cast<size_t>(i * pad) * Width, in + static_cast<size_t>(i) * Width, Width);
        }
    });
    const auto stop = std::chrono::system_clock::now();
    // Dividing nanoseconds by 1000000 keeps the fraction of a millisecond in the log.
    const double ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()) / 1000000;
    KERNEL_LOG_INFO("Padding execute %fms.", ms);
    return 0;
}
} // namespace

class PaddingKernel : public KernelBase {
public:
    explicit PaddingKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        pad_dim_size_ = support::AttrInt(nodeDef_, "pad_dim_size", 0);
        // The description count is tested first, since inputs(0) is read just below.
        if (nodeDef_.inputs_size() < 1 || !support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 2)) {
            KERNEL_LOG_ERROR("Padding needs an input description and two io addresses, got %d and %zu",
                             nodeDef_.inputs_size(), ioAddrs_.size());
            return kPaddingFailed;
        }
        const aicpuops::Tensor &x = nodeDef_.inputs(0);
        data_type_ = static_cast<uint32_t>(x.tensor_type());
        // A width of 1 is allowed and makes the output equal to the input.
        if (pad_dim_size_ < 1) {
            KERNEL_LOG_ERROR("attr pad_dim_size must be positive, got value %ld", static_cast<long>(pad_dim_size_));
            return kPaddingFailed;
        }
        const std::vector<int64_t> dims = support::TensorDims(x);
        if (dims.size() < 2) {
            KERNEL_LOG_ERROR("The rank of the x tensor should be at least 2, got value %d", static_cast<int>(dims.size()));
            return kPaddingFailed;
        }
        // Because the last dimension is 1, the element count is also the number of output rows,
        // which is what PaddingTask relies on when it uses i as a row number.
        if (dims.back() != 1) {
            KERNEL_LOG_ERROR("The last dim of x tensor must be 1, got value %ld.", static_cast<long>(dims.back()));
            return kPaddingFailed;
        }
        // The limit leaves room for 8 bytes per output element, so neither output_size_ nor its
        // byte count can overflow. The zero test guards the division.
        if (!support::CheckedElements(dims, input_size_) ||
            (input_size_ != 0 && pad_dim_size_ > std::numeric_limits<int64_t>::max() / 8 / input_size_)) {
            KERNEL_LOG_ERROR("Padding shape has a negative size or too many elements.");
            return kPaddingFailed;
        }
        // Dims {3, 1} with pad 4 give 3 input and 12 output elements.
        output_size_ = input_size_ * pad_dim_size_;
        return 0;
    }

    uint32_t DoCompute() override
    {
        // Only the width matters for copying and zero filling, so types of equal size share an
        // instance.
        switch (data_type_) {
            case DT_INT8: case DT_UINT8: case DT_BOOL:
                return PaddingTask<1>(ioAddrs_, pad_dim_size_, input_size_, output_size_);
            case DT_FLOAT16: case DT_INT16: case DT_UINT16:
                return PaddingTask<2>(ioAddrs_, pad_dim_size_, input_size_, output_size_);
            case DT_FLOAT: case DT_INT32: case DT_UINT32:
                return PaddingTask<4>(ioAddrs_, pad_dim_size_, input_size_, output_size_);
            case DT_INT64: case DT_UINT64: case DT_DOUBLE:
                return PaddingTask<8>(ioAddrs_, pad_dim_size_, input_size_, output_size_);
            default:
                KERNEL_LOG_ERROR("Padding don't support input tensor type %u", data_type_);
                return kPaddingFailed;
        }
    }

private:
    int64_t pad_dim_size_ = 1;
    int64_t input_size_ = 1;
    int64_t output_size_ = 1;
    uint32_t data_type_ = 3;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(Padding, aicpu::PaddingKernel)
