/*
 * The shape-only copy kernels (ExpandDims, Flatten, Reshape, Squeeze): the
 * new shape lives in the output's description, the bytes are the input's.
 */
#ifndef TOLVANE_ARRAY_SHAPE_SHAPE_COPY_H
#define TOLVANE_ARRAY_SHAPE_SHAPE_COPY_H

#include <string>

#include "aicpu/kernel_base.h"

namespace aicpu {
namespace dataset {

constexpr uint32_t kShapeCopyFailed = 2;

class ShapeCopyKernel : public KernelBase {
public:
    ShapeCopyKernel(const std::string &name, const char *parseLine) : KernelBase(name), parseLine_(parseLine) {}

protected:
    uint32_t ParseKernelParam() override;
    // Checks the launch and gives the byte count to copy; false after
    // logging a refusal.
    bool CopyBytes(uint64_t &bytes);
    // One bounds-checked copy of the whole byte count.
    uint32_t CopyWhole();

    int32_t data_type_ = 28;
    uint64_t element_num_ = 0;
    bool shape_ok_ = true;

private:
    const char *parseLine_;
};

} // namespace dataset
} // namespace aicpu

#endif
