/*
 * MirrorPad and MirrorPadGrad: the base-interface kernels of mirror padding.
 * Both take three io addresses (x, a [rank, 2] int32 or int64 paddings
 * matrix, the output) and the string attribute "mode" ("SYMMETRIC" or
 * "REFLECT"), and run on the calling thread.
 */
#ifndef MIRROR_PAD_MIRROR_PAD_KERNELS_H
#define MIRROR_PAD_MIRROR_PAD_KERNELS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "aicpu/kernel_base.h"

namespace aicpu {

constexpr uint32_t kMirrorPadOk = 0;
constexpr uint32_t kMirrorPadParamInvalid = 1;
constexpr uint32_t kMirrorPadGradPaddingsTooLarge = 2;
constexpr uint32_t kMirrorPadInnerError = 4;

// Room for the output as the launch describes it: a byte count, or
// kOutputRoomUnknown when the output description says nothing about it.
constexpr int64_t kOutputRoomUnknown = -1;

// A typed routine: mode offset (0 "SYMMETRIC", 1 "REFLECT"), the io
// addresses (x, paddings, output), the x shape, the paddings shape and the
// described output room. Returns the kernel status.
using MirrorPadRoutine = std::function<uint32_t(int32_t, std::vector<uint64_t> &, std::vector<int64_t> &,
                                                std::vector<int64_t> &, int64_t)>;

// Members and parsing shared by both kernels.
class MirrorPadKernelCommon : public KernelBase {
public:
    explicit MirrorPadKernelCommon(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    // Runs the routine registered for (x_dtype_, paddings_dtype_) in the
    // table the derived kernel builds.
    uint32_t RunRoutine(const std::map<int32_t, std::map<int32_t, MirrorPadRoutine>> &table);

    int32_t mode_ = 0;
    std::vector<int64_t> x_shape_;
    std::vector<int64_t> paddings_shape_;
    int32_t x_dtype_ = 28;
    int32_t paddings_dtype_ = 28;
};

class MirrorPadKernel : public MirrorPadKernelCommon {
public:
    explicit MirrorPadKernel(const std::string &kernelName = "MirrorPad") : MirrorPadKernelCommon(kernelName) {}

protected:
    uint32_t DoCompute() override;
};

class MirrorPadGradKernel : public MirrorPadKernelCommon {
public:
    explicit MirrorPadGradKernel(const std::string &kernelName = "MirrorPadGrad")
        : MirrorPadKernelCommon(kernelName)
    {
    }

protected:
    uint32_t DoCompute() override;
};

} // namespace aicpu

#endif // MIRROR_PAD_MIRROR_PAD_KERNELS_H
