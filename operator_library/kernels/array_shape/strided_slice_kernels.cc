/*
 * StridedSlice: gathers the elements of a strided slice of input 0, in
 * row-major order of the slice, into output 0.
 */
#include <cstring>
#include <limits>
#include <new>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "helvast.h"
#include "aicpu/kernel_support.h"
#include "slice_params.h"

namespace aicpu {

namespace {
constexpr uint32_t kStridedSliceFailed = 2;

bool SliceElementType(int32_t code)
{
    return code == DT_FLOAT || code == DT_FLOAT16 || code == DT_INT8 || code == DT_INT32 ||
           code == DT_UINT8 || code == DT_BOOL;
}

// Low 32 bits of each size; false for a size that is negative or wider.
bool ShapeToInt32(const std::vector<int64_t> &dims, std::vector<int32_t> &out)
{
    out.clear();
    for (int64_t d : dims) {
        if (d < 0 || d > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        out.push_back(static_cast<int32_t>(d));
    }
    return true;
}
} // namespace

class StridedSliceKernel : public KernelBase, public SliceSpec {
public:
    explicit StridedSliceKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        if (nodeDef_.inputs_size() < 1 || nodeDef_.outputs_size() < 1) {
            KERNEL_LOG_ERROR("Kernel:%s needs one input and one output description, got %d and %d.",
                             kernelName_.c_str(), nodeDef_.inputs_size(), nodeDef_.outputs_size());
            return kStridedSliceFailed;
        }
        begin_ = support::AttrListInt32(nodeDef_, "begin");
        end_ = support::AttrListInt32(nodeDef_, "end");
        strides_ = support::AttrListInt32(nodeDef_, "strides");
        begin_mask_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "begin_mask", 0));
        end_mask_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "end_mask", 0));
        ellipsis_mask_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "ellipsis_mask", 0));
        new_axis_mask_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "new_axis_mask", 0));
        shrink_axis_mask_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "shrink_axis_mask", 0));
        const aicpuops::Tensor &x = nodeDef_.inputs(0);
        data_type_ = x.tensor_type();
        int64_t xNum = 0;
        int64_t outNum = 0;
        if (!ShapeToInt32(support::TensorDims(x), x_shape_) ||
            !support::CheckedElements(support::TensorDims(x), xNum) ||
            !support::CheckedElements(support::TensorDims(nodeDef_.outputs(0)), outNum)) {
            KERNEL_LOG_ERROR("Kernel:%s input or output shape out of range.", kernelName_.c_str());
            return kStridedSliceFailed;
        }
        input_num_ = static_cast<uint64_t>(xNum);
        output_num_ = static_cast<uint64_t>(outNum);
        return NormalizeSliceSpec();
    }

    uint32_t DoCompute() override
    {
        if (!SliceElementType(data_type_)) {
            KERNEL_LOG_ERROR("Kernel:%s don't support input tensor type %d.", kernelName_.c_str(), data_type_);
            return kStridedSliceFailed;
        }
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 2)) {
            KERNEL_LOG_ERROR("Kernel:%s needs an input and an output address, got %zu.", kernelName_.c_str(),
                             ioAddrs_.size());
            return kStridedSliceFailed;
        }
        const uint64_t size = GetDataTypeSize(static_cast<uint32_t>(data_type_));
        return StridedSliceCompute(size);
    }

private:
    uint32_t StridedSliceCompute(uint64_t elemSize)
    {
        if (output_num_ == 0) {
            return kStridedSliceFailed;
        }
        SliceTraversal walk(x_shape_, begin_, end_, strides_);
        if (walk.Count() == 0) {
            // Nothing to gather: an output that expects elements cannot be filled.
            KERNEL_LOG_ERROR("Kernel:%s slice is empty but the output holds %lu elements.", kernelName_.c_str(),
                             static_cast<unsigned long>(output_num_));
            return kStridedSliceFailed;
        }
        if (output_num_ > std::numeric_limits<uint64_t>::max() / elemSize) {
            return kStridedSliceFailed;
        }
        const uint64_t bytes = output_num_ * elemSize;
        auto *buf = new (std::nothrow) uint8_t[bytes];
        if (buf == nullptr) {
            return kStridedSliceFailed;
        }
        const auto *in = support::IoPtr<const uint8_t>(ioAddrs_, 0);
        for (uint64_t t = 0; t < output_num_; ++t) {
            const int64_t pos = walk.Next();
            std::memcpy(buf + t * elemSize, in + static_cast<uint64_t>(pos) * elemSize, elemSize);
        }
        const int rc = memcpy_s(support::IoPtr<void>(ioAddrs_, 1), bytes, buf, bytes);
        delete[] buf;
        return rc == 0 ? 0 : kStridedSliceFailed;
    }

    int32_t data_type_ = 28;
    uint64_t output_num_ = 1;
    uint64_t input_num_ = 1;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(StridedSlice, aicpu::StridedSliceKernel)
