/*
 * ReverseSequence: along the sequence dimension, the first len elements of
 * every line are written in reverse order, len being the length of the
 * line's batch position; the rest is copied. Outer blocks are split over the
 * sharder's threads.
 */
#include <cstring>
#include <limits>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"
#include "pollex/sharder.h"

namespace aicpu {

namespace {
// Reverses the leading part of each line along the sequence dimension, with a separate length per
// batch index. Parsing settles everything that can be judged from attributes and descriptions:
// types, ranks, dimension numbers and the element limit. Computing dispatches first on the type of
// the lengths, then on the width of the data, and checks the length values before it writes any
// output. The copy loops index memory without further tests, so they depend on both rounds of
// checks.
constexpr uint32_t kReverseFailed = 1;

// The lengths are tensor data, so they are checked at compute time. Each must lie in 0 to the size
// of the sequence dimension.
template <typename L>
bool CheckSequence(int32_t seqDim, const L *lengths, const std::vector<int64_t> &xShape,
                   const std::vector<int64_t> &lenShape)
{
    const int64_t n = lenShape[0];
    const int64_t s = xShape[static_cast<size_t>(seqDim)];
    for (int64_t m = 0; m < n; ++m) {
        const int64_t v = static_cast<int64_t>(lengths[m]);
        if (v < 0) {
            KERNEL_LOG_ERROR("invalid seq_lengths value[%d]: %lu", static_cast<int>(m), static_cast<unsigned long>(v));
            return false;
        }
        // A length equal to the dimension is valid and reverses the whole line. A greater one
        // would make the copy loop read beyond the line.
        if (v > s) {
            KERNEL_LOG_ERROR("seq[%d]: %lu, shape[%d]:%lu", static_cast<int>(m), static_cast<unsigned long>(v),
                             seqDim, static_cast<unsigned long>(s));
            return false;
        }
    }
    return true;
}

// Moves elements of `width` bytes; every element type is a plain copy.
template <size_t Width, typename L>
uint32_t CalReverseSequence(int32_t seqDim, int32_t batchDim, const std::vector<uint64_t> &io,
                            const std::vector<int64_t> &xShape, const std::vector<int64_t> &lenShape)
{
    struct Elem {
        uint8_t b[Width];
    };
    const auto *x = support::IoPtr<const Elem>(io, 0);
    const auto *lengths = support::IoPtr<const L>(io, 1);
    auto *y = support::IoPtr<Elem>(io, 2);
    // This must precede the parallel loop, which uses the lengths as they are.
    if (!CheckSequence<L>(seqDim, lengths, xShape, lenShape)) {
        return kReverseFailed;
    }
    int64_t total = 1;
    for (int64_t d : xShape) {
        total *= d;
    }
    const int64_t s = xShape[static_cast<size_t>(seqDim)];
    // The product of the sizes after the sequence dimension is the distance between neighbours on
    // a line.
    int64_t inner = 1;
    for (size_t i = static_cast<size_t>(seqDim) + 1; i < xShape.size(); ++i) {
        inner *= xShape[i];
    }
    // The same product for the batch dimension turns a flat offset into a batch index.
    int64_t innerB = 1;
    for (size_t i = static_cast<size_t>(batchDim) + 1; i < xShape.size(); ++i) {
        innerB *= xShape[i];
    }
    const int64_t sb = xShape[static_cast<size_t>(batchDim)];
    // An empty x gives no outer blocks, which avoids dividing by zero here and keeps the loop from
    // taking a remainder by a zero batch size.
    const int64_t outer = total == 0 ? 0 : total / (s * inner);
    // Outer block i covers its own s * inner output elements, so threads never write to the same
    // place.
    SharderNonBlock::GetInstance().ParallelFor(outer, 12, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            for (int64_t j = 0; j < inner; ++j) {
                // This is the offset of the line's first element. For shape {2, 3, 4} with
                // sequence dimension 1 and batch dimension 0, i = 1 and j = 2 give 14.
                const int64_t base = i * s * inner + j;
                // In that example innerB is 12, so 14 / 12 % 2 selects batch 1. One lookup serves
                // the whole line because the two dimensions differ, and the formula works
                // whichever of them comes first.
                const int64_t b = (base / innerB) % sb;
                const int64_t len = static_cast<int64_t>(lengths[b]);
                for (int64_t k = 0; k < s; ++k) {
                    // With len 2 and s 3, positions 0, 1, 2 read from 1, 0, 2. A length of 0 or 1
                    // leaves the line as it was.
                    const int64_t from = k < len ? len - 1 - k : k;
                    // Elements are read after others on the line have been written, so x and y
                    // must not share memory.
                    y[base + k * inner] = x[base + from * inner];
                }
            }
        }
    });
    return 0;
}

// The known flag separates an unsupported data type from rejected lengths, as both return the same
// status. DoCompute uses it to log the type only in the first case.
template <typename L>
uint32_t DispatchWidth(int32_t xType, int32_t seqDim, int32_t batchDim, const std::vector<uint64_t> &io,
                       const std::vector<int64_t> &xShape, const std::vector<int64_t> &lenShape, bool &known)
{
    known = true;
    switch (xType) {
        case DT_INT8: case DT_UINT8: case DT_BOOL:
            return CalReverseSequence<1, L>(seqDim, batchDim, io, xShape, lenShape);
        case DT_FLOAT16: case DT_INT16: case DT_UINT16:
            return CalReverseSequence<2, L>(seqDim, batchDim, io, xShape, lenShape);
        case DT_FLOAT: case DT_INT32: case DT_UINT32:
            return CalReverseSequence<4, L>(seqDim, batchDim, io, xShape, lenShape);
        case DT_INT64: case DT_UINT64: case DT_DOUBLE:
            return CalReverseSequence<8, L>(seqDim, batchDim, io, xShape, lenShape);
        default:
            known = false;
            return kReverseFailed;
    }
}
} // namespace

class ReverseSequenceKernel : public KernelBase {
public:
    explicit ReverseSequenceKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        // Both attributes default to 0, so a node that sets neither is refused below for naming
        // the same dimension twice.
        seq_dim_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "seq_dim", 0));
        batch_dim_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "batch_dim", 0));
        if (nodeDef_.inputs_size() < 2 || !support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 3)) {
            KERNEL_LOG_ERROR("ReverseSequence needs two input descriptions and three io addresses, got %d and %zu",
                             nodeDef_.inputs_size(), ioAddrs_.size());
            return kReverseFailed;
        }
        const aicpuops::Tensor &x = nodeDef_.inputs(0);
        x_dtype_ = x.tensor_type();
        x_shape_ = support::TensorDims(x);
        const aicpuops::Tensor &lens = nodeDef_.inputs(1);
        seq_lengths_dtype_ = lens.tensor_type();
        seq_lengths_shape_ = support::TensorDims(lens);
        // After this check DoCompute can take any type other than DT_INT32 to be 64-bit.
        if (seq_lengths_dtype_ != DT_INT32 && seq_lengths_dtype_ != DT_INT64) {
            KERNEL_LOG_ERROR("invalid type of seq_lengths: %d", seq_lengths_dtype_);
            return kReverseFailed;
        }
        // The rank has to be known to be 1 before element 0 of this shape is read below.
        if (seq_lengths_shape_.size() != 1) {
            KERNEL_LOG_ERROR("invalid seq_lengths shape size: %d", static_cast<int>(seq_lengths_shape_.size()));
            return kReverseFailed;
        }
        const int32_t r = static_cast<int32_t>(x_shape_.size());
        // Negative dimension numbers are refused, not counted from the end. This test must stay
        // ahead of the indexing of x_shape_ that follows.
        if (batch_dim_ == seq_dim_ || seq_dim_ < 0 || seq_dim_ >= r || batch_dim_ < 0 || batch_dim_ >= r) {
            KERNEL_LOG_ERROR("invalid batch_dim_: %d, seq_dim_: %d, x dims: %d", batch_dim_, seq_dim_, r);
            return kReverseFailed;
        }
        const int64_t batchSize = x_shape_[static_cast<size_t>(batch_dim_)];
        // One length per batch index keeps the lookup in the copy loop within the lengths tensor.
        if (seq_lengths_shape_[0] != batchSize) {
            KERNEL_LOG_ERROR("seq_lengths_shape_[0] != x_shape.dim(%d) size: %ld", batch_dim_,
                             static_cast<long>(batchSize));
            return kReverseFailed;
        }
        // Sizes and offsets are counted in 32 bits.
        int64_t count = 0;
        // A count of exactly 2147483647 still passes.
        if (!support::CheckedElements(x_shape_, count) || count > std::numeric_limits<int32_t>::max()) {
            KERNEL_LOG_ERROR("x of ReverseSequence must have fewer than 2^31 elements and no negative size");
            return kReverseFailed;
        }
        KERNEL_LOG_INFO("parse done, seq_dim: %d, batch_dim: %d, x_dtype: %d", seq_dim_, batch_dim_, x_dtype_);
        return 0;
    }

    uint32_t DoCompute() override
    {
        bool known = false;
        uint32_t st = seq_lengths_dtype_ == DT_INT32
                          ? DispatchWidth<int32_t>(x_dtype_, seq_dim_, batch_dim_, ioAddrs_, x_shape_,
                                                   seq_lengths_shape_, known)
                          : DispatchWidth<int64_t>(x_dtype_, seq_dim_, batch_dim_, ioAddrs_, x_shape_,
                                                   seq_lengths_shape_, known);
        // Rejected lengths have already been logged by CheckSequence, so nothing is added for them
        // here.
        if (!known) {
            KERNEL_LOG_ERROR("ReverseSequence don't support x data type %d", x_dtype_);
        }
        return st;
    }

private:
    int32_t seq_dim_ = 0;
    int32_t batch_dim_ = 0;
    std::vector<int64_t> x_shape_;
    std::vector<int64_t> seq_lengths_shape_;
    int32_t x_dtype_ = 28;
    int32_t seq_lengths_dtype_ = 28;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(ReverseSequence, aicpu::ReverseSequenceKernel)
