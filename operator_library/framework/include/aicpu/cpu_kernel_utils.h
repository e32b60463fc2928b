// Factories, implementation access and services around the handles.
#ifndef AICPU_CPU_KERNEL_UTILS_H
#define AICPU_CPU_KERNEL_UTILS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "aicpu/attr_value.h"
#include "aicpu/cpu_kernel_context.h"
#include "aicpu/node_def.h"
#include "aicpu/tensor.h"

namespace aicpu {

class TensorImpl;
class TensorShapeImpl;
class AttrValueImpl;

constexpr uint32_t kUtilsSuccess = 0;
constexpr uint32_t kUtilsInnerError = 2;

class CpuKernelUtils {
public:
    static std::shared_ptr<Tensor> CreateTensor();
    static std::shared_ptr<Tensor> CreateTensor(TensorImpl *tensor);
    static std::shared_ptr<TensorImpl> GetImpl(const Tensor *tensor);
    static std::string GetTensorName(const Tensor *tensor);
    static void SetTensorName(const std::string &name, std::shared_ptr<Tensor> &tensor);

    static std::shared_ptr<TensorShape> CreateTensorShape();
    static std::shared_ptr<TensorShape> CreateTensorShape(TensorShapeImpl *tensorShape);
    static std::shared_ptr<TensorShapeImpl> GetImpl(const TensorShape *tensorShape);

    static std::shared_ptr<AttrValue> CreateAttrValue();
    static std::shared_ptr<AttrValue> CreateAttrValue(AttrValueImpl *impl);
    static std::shared_ptr<AttrValueImpl> GetImpl(const AttrValue *attr);

    static std::shared_ptr<NodeDef> CreateNodeDef();

    // Runs work over [0, total) on the sharder of the context's device.
    // 0 when it ran or total <= 0 (nothing to do); 2 when work was to be
    // done and no device, sharder or usable split ran it.
    static uint32_t ParallelFor(const CpuKernelContext &ctx, int64_t total, int64_t perUnitSize,
                                const std::function<void(int64_t, int64_t)> &work);
    // CPUs of the context's sharder; 0 on failure.
    static uint32_t GetCPUNum(const CpuKernelContext &ctx);

    // Hands the context its workspace and zeroes it. 0 on success; 2 for a
    // null address with a nonzero size or a fill that fails.
    static uint32_t UpdateCustWorkSpaceInfo(CpuKernelContext &ctx, uint64_t workspaceSize, uint64_t workspaceAddr);
};

} // namespace aicpu

#endif // AICPU_CPU_KERNEL_UTILS_H
