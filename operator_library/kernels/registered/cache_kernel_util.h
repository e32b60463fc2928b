// Shared steps of the embedding-cache kernels: fetching the launch's tensors
// with the family's messages, the element reads of scalar inputs, and
// writing dimension 0 of an output's shape.
#ifndef TOLVANE_REGISTERED_CACHE_KERNEL_UTIL_H
#define TOLVANE_REGISTERED_CACHE_KERNEL_UTIL_H

#include <cstdint>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "registered_util.h"

namespace aicpu {
namespace cache {

// Appends inputs 0 .. inputs-1 and outputs 0 .. outputs-1 of the launch;
// logs "<kernel>::GetInputAndCheck: get input tensor[i] failed" (or output)
// and returns false at the first one missing.
inline bool FetchTensors(CpuKernelContext &ctx, const char *kernel, uint32_t inputs, uint32_t outputs,
                         std::vector<Tensor *> &in, std::vector<Tensor *> &out)
{
    for (uint32_t i = 0; i < inputs; ++i) {
        Tensor *t = ctx.Input(i);
        if (t == nullptr) {
            AICPU_LOG_ERROR("%s::GetInputAndCheck: get input tensor[%d] failed", kernel, static_cast<int>(i));
            return false;
        }
        in.push_back(t);
    }
    for (uint32_t i = 0; i < outputs; ++i) {
        Tensor *t = ctx.Output(i);
        if (t == nullptr) {
            AICPU_LOG_ERROR("%s::GetInputAndCheck: get output tensor[%d] failed", kernel, static_cast<int>(i));
            return false;
        }
        out.push_back(t);
    }
    return true;
}

// Size of dimension 0 (0 for a tensor without one, after the shape's log).
inline int64_t DimZero(const Tensor *t)
{
    auto shape = t->GetTensorShape();
    return shape ? shape->GetDimSize(0) : 0;
}

inline int32_t Rank(const Tensor *t)
{
    auto shape = t->GetTensorShape();
    return shape ? shape->GetDims() : 0;
}

// True when the tensor holds `count` elements of `elemSize` bytes (count
// must not be negative); logs "<what> holds <n> bytes, <m> are needed."
// otherwise.
inline bool Holds(const Tensor *t, int64_t count, uint64_t elemSize, const char *what)
{
    uint64_t bytes = 0;
    if (count < 0 || __builtin_mul_overflow(static_cast<uint64_t>(count), elemSize, &bytes) ||
        !registered::HasRoom(t, bytes)) {
        AICPU_LOG_ERROR("%s holds %llu bytes at %p, %lld elements of %llu bytes are needed.", what,
                        static_cast<unsigned long long>(t->GetDataSize()), t->GetData(),
                        static_cast<long long>(count), static_cast<unsigned long long>(elemSize));
        return false;
    }
    return true;
}

// The same for an output the kernel gives its shape to. An output whose
// shape is unknown on entry (a negative dimension) records no size of its
// own: the caller allocates it for the most the kernel can write, so only
// its address is checked. A known-shape output holds what its size says.
inline bool HoldsOutput(const Tensor *t, int64_t count, uint64_t elemSize, const char *what)
{
    auto shape = t->GetTensorShape();
    if (shape && support::AnyNegative(shape->GetDimSizes())) {
        if (count > 0 && t->GetData() == nullptr) {
            AICPU_LOG_ERROR("%s of unknown shape has no data address, %lld elements of %llu bytes are needed.", what,
                            static_cast<long long>(count), static_cast<unsigned long long>(elemSize));
            return false;
        }
        return true;
    }
    return Holds(t, count, elemSize, what);
}

// Sets dimension 0 of the output's shape to n (a rank-0 shape becomes
// (n)); false when the output has no shape.
inline bool SetDimZero(Tensor *t, int64_t n, std::vector<int64_t> *dimsOut = nullptr)
{
    auto shape = t->GetTensorShape();
    if (!shape) {
        return false;
    }
    std::vector<int64_t> dims = shape->GetDimSizes();
    if (dims.empty()) {
        dims.push_back(n);
    } else {
        dims[0] = n;
    }
    shape->SetDimSizes(dims);
    if (dimsOut != nullptr) {
        *dimsOut = dims;
    }
    return true;
}

inline double ElapsedMs(int64_t startNanos)
{
    return static_cast<double>(registered::SystemClockNanos() - startNanos) / 1e6;
}

} // namespace cache
} // namespace aicpu

#endif // TOLVANE_REGISTERED_CACHE_KERNEL_UTIL_H
