/*
 * Pack: stacks N inputs of one shape along a new axis; input i fills index i
 * of the new dimension.
 */
#include <limits>

#include <unsupported/Eigen/CXX11/Tensor>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"

namespace aicpu {

namespace {
// Stacks equally shaped inputs by treating the data as outer blocks of inner runs, split where the
// new axis goes. Parsing checks the axis and addresses and computes the two sizes; computing then
// chooses a copy routine by element width and places input i's run at position i of every outer
// block. The last io address is the output, and those before it are inputs.
constexpr uint32_t kPackFailed = 2;

// Elements are moved as raw bytes, so one instance serves all types of a width and bit patterns
// such as NaN payloads are kept.
template <size_t Width>
struct Elem {
    uint8_t b[Width];
};
} // namespace

class PackKernel : public KernelBase {
public:
    explicit PackKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        if (nodeDef_.inputs_size() < 1) {
            KERNEL_LOG_ERROR("Pack needs an input description.");
            return kPackFailed;
        }
        const aicpuops::Tensor &x = nodeDef_.inputs(0);
        data_type_ = static_cast<uint32_t>(x.tensor_type());
        const std::vector<int64_t> dims = support::TensorDims(x);
        const int64_t r = static_cast<int64_t>(dims.size());
        int64_t axis = static_cast<int32_t>(support::AttrInt(nodeDef_, "axis", 0));
        // The output has one dimension more than the input, so there are r + 1 places for the new
        // axis. Rank 2 accepts -3 to 2, and -2 becomes 1.
        if (axis < -(r + 1) || axis > r) {
            KERNEL_LOG_ERROR("Pack axis %ld is outside [%ld, %ld].", static_cast<long>(axis), static_cast<long>(-(r + 1)),
                             static_cast<long>(r));
            return kPackFailed;
        }
        if (axis < 0) {
            axis += r + 1;
        }
        if (ioAddrs_.empty()) {
            KERNEL_LOG_ERROR("the number of input tensor is at least 1.");
            return kPackFailed;
        }
        for (uint64_t a : ioAddrs_) {
            if (a == 0) {
                KERNEL_LOG_ERROR("Pack io address is null.");
                return kPackFailed;
            }
        }
        // The count comes from the addresses, not from the descriptions. Only the first
        // description is read, so the other inputs must share its shape and type.
        input_num_ = static_cast<int64_t>(ioAddrs_.size()) - 1;
        // For dims {2, 3} and axis 1, the outer size is 2 and the inner size is 3.
        std::vector<int64_t> before(dims.begin(), dims.begin() + axis);
        std::vector<int64_t> after(dims.begin() + axis, dims.end());
        int64_t total = 0;
        // Dividing by 8, the widest element, keeps the output's byte count within int64. The test
        // for zero inputs guards the division.
        if (!support::CheckedElements(before, outer_size_) || !support::CheckedElements(after, inner_size_) ||
            !support::CheckedElements(dims, total) ||
            (input_num_ != 0 && total > std::numeric_limits<int64_t>::max() / 8 / input_num_)) {
            KERNEL_LOG_ERROR("Pack input shape has a negative size or too many elements.");
            return kPackFailed;
        }
        return 0;
    }

    uint32_t DoCompute() override
    {
        switch (data_type_) {
            case DT_INT8: case DT_UINT8: case DT_BOOL: return PackCompute<1>();
            case DT_FLOAT16: case DT_INT16: case DT_UINT16: return PackCompute<2>();
            case DT_FLOAT: case DT_INT32: case DT_UINT32: return PackCompute<4>();
            case DT_INT64: case DT_UINT64: case DT_DOUBLE: return PackCompute<8>();
            default:
                KERNEL_LOG_ERROR("Pack op don't support this input tensor types");
                return kPackFailed;
        }
    }

private:
    template <size_t Width>
    uint32_t PackCompute()
    {
        using T = Elem<Width>;
        if (input_num_ == 0) {
            return 0;
        }
        if (inner_size_ == 0 || outer_size_ == 0) {
            return 0;
        }
        const int64_t n = input_num_;
        using Map2 = Eigen::TensorMap<Eigen::Tensor<T, 2, Eigen::ColMajor, int64_t>>;
        using CMap2 = Eigen::TensorMap<Eigen::Tensor<const T, 2, Eigen::ColMajor, int64_t>>;
        // Column-major order makes the first index contiguous, so a column is one outer block
        // holding the n runs in a row.
        Map2 out(support::IoPtr<T>(ioAddrs_, static_cast<size_t>(n)), n * inner_size_, outer_size_);
        for (int64_t i = 0; i < n; ++i) {
            CMap2 in(support::IoPtr<const T>(ioAddrs_, static_cast<size_t>(i)), inner_size_, outer_size_);
            // Input i is copied whole before its slice is written, so an overlap with its own
            // destination cannot disturb the read. This takes temporary memory for one input at a
            // time.
            Eigen::Tensor<T, 2, Eigen::ColMajor, int64_t> owned = in;
            // With three inputs and an inner size of 3, input 1 fills rows 3 to 5 of every
            // 9-element column.
            Eigen::array<int64_t, 2> offsets = {i * inner_size_, 0};
            Eigen::array<int64_t, 2> extents = {inner_size_, outer_size_};
            out.slice(offsets, extents) = owned;
        }
        return 0;
    }

    int64_t inner_size_ = 1;
    int64_t outer_size_ = 1;
    int64_t input_num_ = 0;
    uint32_t data_type_ = 28;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(Pack, aicpu::PackKernel)
