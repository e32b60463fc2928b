#include "shape_copy.h"

#include <limits>

#include "aicpu/log.h"
#include "helvast.h"
#include "aicpu/kernel_support.h"

namespace aicpu {
namespace dataset {

uint32_t ShapeCopyKernel::ParseKernelParam()
{
    KERNEL_LOG_INFO("%s", parseLine_);
    if (nodeDef_.inputs_size() < 1) {
        KERNEL_LOG_ERROR("Kernel:%s needs an input description.", kernelName_.c_str());
        return kShapeCopyFailed;
    }
    const aicpuops::Tensor &x = nodeDef_.inputs(0);
    data_type_ = x.tensor_type();
    int64_t n = 0;
    shape_ok_ = support::CheckedElements(support::TensorDims(x), n);
    element_num_ = static_cast<uint64_t>(n);
    return 0;
}

bool ShapeCopyKernel::CopyBytes(uint64_t &bytes)
{
    const uint64_t size = GetDataTypeSize(static_cast<uint32_t>(data_type_));
    if (size == 0) {
        KERNEL_LOG_ERROR("don't support input tensor types");
        return false;
    }
    if (!shape_ok_ || element_num_ > std::numeric_limits<uint64_t>::max() / size) {
        KERNEL_LOG_ERROR("Kernel:%s input shape has a negative size or too many elements.", kernelName_.c_str());
        return false;
    }
    if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 2)) {
        KERNEL_LOG_ERROR("Kernel:%s needs an input and an output address, got %zu.", kernelName_.c_str(),
                         ioAddrs_.size());
        return false;
    }
    bytes = size * element_num_;
    return true;
}

uint32_t ShapeCopyKernel::CopyWhole()
{
    uint64_t n = 0;
    if (!CopyBytes(n)) {
        return kShapeCopyFailed;
    }
    if (n == 0) {
        return 0;  // nothing to move
    }
    const int rc = memcpy_s(support::IoPtr<void>(ioAddrs_, 1), n, support::IoPtr<const void>(ioAddrs_, 0), n);
    return rc == 0 ? 0 : kShapeCopyFailed;
}

} // namespace dataset
} // namespace aicpu
