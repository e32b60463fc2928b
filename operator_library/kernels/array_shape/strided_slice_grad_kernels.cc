/*
 * StridedSliceGrad: scatters the incoming gradient into a zero tensor of the
 * sliced input's shape, at the positions the slice selected. The slice comes
 * from list attributes (one input) or from four int32 tensors (five inputs).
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
constexpr uint32_t kGradParseFailed = 1;
constexpr uint32_t kGradFailed = 2;

bool GradElementType(int32_t code)
{
    return code == DT_FLOAT || code == DT_FLOAT16 || code == DT_INT8 || code == DT_INT32 ||
           code == DT_UINT8 || code == DT_BOOL;
}
} // namespace

class StridedSliceGradKernel : public KernelBase, public SliceSpec {
public:
    explicit StridedSliceGradKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        input_num_ = static_cast<uint64_t>(nodeDef_.inputs_size());
        const uint64_t ioNum = input_num_ + static_cast<uint64_t>(nodeDef_.outputs_size());
        if (ioNum != ioAddrs_.size()) {
            KERNEL_LOG_ERROR("ioNum=[%zu], but param ioAddrNum=[%zu].", static_cast<size_t>(ioNum),
                             ioAddrs_.size());
            return kGradParseFailed;
        }
        if (input_num_ == 1) {
            x_shape_ = support::AttrListInt32(nodeDef_, "shapex");
            begin_ = support::AttrListInt32(nodeDef_, "begin");
            end_ = support::AttrListInt32(nodeDef_, "end");
            strides_ = support::AttrListInt32(nodeDef_, "strides");
        } else if (input_num_ == 5) {
            std::vector<int32_t> *lists[4] = {&x_shape_, &begin_, &end_, &strides_};
            bool allInt32 = true;
            for (int i = 1; i <= 4; ++i) {
                const aicpuops::Tensor &t = nodeDef_.inputs(i);
                if (t.tensor_type() != DT_INT32) {
                    allInt32 = false;
                    continue;
                }
                if (t.tensor_shape().dim_size() < 1 || t.tensor_shape().dim(0).size() < 0 ||
                    t.tensor_shape().dim(0).size() > 1024) {
                    KERNEL_LOG_ERROR("Input [%d] must be a list of at most 1024 int32 values.", i);
                    return kGradFailed;
                }
                const int64_t m = t.tensor_shape().dim(0).size();
                if (m > 0 && ioAddrs_[static_cast<size_t>(i)] == 0) {
                    KERNEL_LOG_ERROR("Input [%d] has a null address.", i);
                    return kGradFailed;
                }
                const auto *v = support::IoPtr<const int32_t>(ioAddrs_, static_cast<size_t>(i));
                lists[i - 1]->assign(v, v + m);
            }
            if (!allInt32) {
                KERNEL_LOG_ERROR("Input [1~4] only support data type int32!");
                return kGradFailed;
            }
        } else {
            KERNEL_LOG_ERROR("The number of inputs should be 1 or 5, but got [%zu]!", static_cast<size_t>(input_num_));
            return kGradParseFailed;
        }
        if (nodeDef_.outputs_size() < 1) {
            KERNEL_LOG_ERROR("Kernel:%s needs one output description.", kernelName_.c_str());
            return kGradParseFailed;
        }
        std::vector<int64_t> shape(x_shape_.begin(), x_shape_.end());
        int64_t outNum = 0;
        if (!support::CheckedElements(shape, outNum)) {
            KERNEL_LOG_ERROR("Kernel:%s output shape out of range.", kernelName_.c_str());
            return kGradFailed;
        }
        output_num_ = static_cast<uint64_t>(outNum);
        begin_mask_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "begin_mask", 0));
        end_mask_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "end_mask", 0));
        ellipsis_mask_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "ellipsis_mask", 0));
        new_axis_mask_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "new_axis_mask", 0));
        shrink_axis_mask_ = static_cast<int32_t>(support::AttrInt(nodeDef_, "shrink_axis_mask", 0));
        const aicpuops::Tensor &dy = nodeDef_.inputs(0);
        data_type_ = dy.tensor_type();
        int64_t dyNum = 0;
        if (!support::CheckedElements(support::TensorDims(dy), dyNum)) {
            KERNEL_LOG_ERROR("Kernel:%s gradient shape out of range.", kernelName_.c_str());
            return kGradFailed;
        }
        dy_num_ = static_cast<uint64_t>(dyNum);
        return NormalizeSliceSpec();
    }

    uint32_t DoCompute() override
    {
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, ioAddrs_.size())) {
            return kGradParseFailed;
        }
        if (!GradElementType(data_type_)) {
            KERNEL_LOG_ERROR("Kernel:%s don't support input tensor type %d.", kernelName_.c_str(), data_type_);
            return kGradFailed;
        }
        const uint64_t size = GetDataTypeSize(static_cast<uint32_t>(data_type_));
        return StridedSliceGradCompute(ioAddrs_[0], ioAddrs_[input_num_], size);
    }

private:
    uint32_t StridedSliceGradCompute(uint64_t dyAddr, uint64_t outAddr, uint64_t elemSize)
    {
        if (output_num_ == 0) {
            return kGradFailed;
        }
        if (outAddr == 0 || (dy_num_ > 0 && dyAddr == 0) ||
            output_num_ > std::numeric_limits<uint64_t>::max() / elemSize) {
            KERNEL_LOG_ERROR("Kernel:%s null or oversized tensor.", kernelName_.c_str());
            return kGradFailed;
        }
        const uint64_t bytes = output_num_ * elemSize;
        auto *buf = new (std::nothrow) uint8_t[bytes];
        if (buf == nullptr) {
            return kGradFailed;
        }
        if (memset_s(buf, bytes, 0, bytes) != 0) {
            delete[] buf;
            return kGradFailed;
        }
        SliceTraversal walk(x_shape_, begin_, end_, strides_);
        // An empty slice selects no position: the gradient lands nowhere.
        if (walk.Count() > 0) {
            const auto *dy = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(dyAddr));
            for (uint64_t t = 0; t < dy_num_; ++t) {
                const int64_t pos = walk.Next();
                std::memcpy(buf + static_cast<uint64_t>(pos) * elemSize, dy + t * elemSize, elemSize);
            }
        }
        const int rc = memcpy_s(reinterpret_cast<void *>(static_cast<uintptr_t>(outAddr)), bytes, buf, bytes);
        delete[] buf;
        return rc == 0 ? 0 : kGradFailed;
    }

    int32_t data_type_ = 28;
    uint64_t dy_num_ = 1;
    uint64_t output_num_ = 1;
    uint64_t input_num_ = 1;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(StridedSliceGrad, aicpu::StridedSliceGradKernel)
