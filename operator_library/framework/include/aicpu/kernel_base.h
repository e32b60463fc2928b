/*
 * Base class of the base-interface kernels.
 *
 * An exported entry (see entry.h) builds the derived kernel on its stack,
 * calls Compute with the launch block and returns the status. Compute parses
 * the block into the members below, rewrites the input and output shapes of
 * an unknown-shape launch from the extended information, then calls the
 * derived ParseKernelParam and DoCompute. Parse failures return 1; the
 * derived operations' statuses pass unchanged.
 *
 * The destructor is deliberately not virtual: kernels are always destroyed as
 * their own type, as automatic objects of their entry.
 */
#ifndef AICPU_KERNEL_BASE_H
#define AICPU_KERNEL_BASE_H

#include <cstdint>
#include <string>
#include <vector>

#include "aicpu/fwk_adapter.h"
#include "cpu_node_def.pb.h"

namespace aicpu {

constexpr uint32_t kKernelBaseSuccess = 0;
constexpr uint32_t kKernelBaseParseFailed = 1;

class KernelBase {
public:
    explicit KernelBase(const std::string &kernelName);
    ~KernelBase() = default;

    KernelBase(const KernelBase &) = delete;
    KernelBase &operator=(const KernelBase &) = delete;

    // Parses the launch block and runs the kernel.
    uint32_t Compute(void *param);

    // Element size of a data-type code of this path's 12-code table; 0 (and
    // an error line) for any other code.
    uint64_t GetDataTypeSize(uint32_t dataType);

protected:
    virtual uint32_t ParseKernelParam() = 0;
    virtual uint32_t DoCompute() = 0;

    uint32_t ParseParam(void *param);
    uint32_t ParseExtendParam(uint32_t &value, const std::string &what);
    uint32_t ParseNodeDef();
    uint32_t ParseExtInfo();
    uint32_t ParseExtShapeType(const FWKAdapter::ExtInfo *extInfo);
    uint32_t ParseExtInputShape(const FWKAdapter::ExtInfo *extInfo);
    uint32_t ParseExtOutputShape(const FWKAdapter::ExtInfo *extInfo);
    uint32_t UpdateInputShape();
    uint32_t UpdateOutputShape();

    std::string kernelName_;
    std::vector<uint64_t> ioAddrs_;
    uint32_t extendParamLen_;
    uint8_t *extendParamBase_;
    AicpuParamHead *paramHead_;
    bool unknownShape_;
    aicpuops::NodeDef nodeDef_;
    std::vector<FWKAdapter::ShapeAndType *> inputShapeAndType_;
    std::vector<FWKAdapter::ShapeAndType *> outputShapeAndType_;
};

} // namespace aicpu

#endif // AICPU_KERNEL_BASE_H
