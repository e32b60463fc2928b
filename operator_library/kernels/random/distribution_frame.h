// Common frame of the generators that fill an output of a requested shape:
// the shape arrives as the values of the first input, the seeds as two int64
// cells advanced in place, and the values are generated sequentially into a
// temporary buffer copied to the output in one piece.
#ifndef TOLVANE_RANDOM_DISTRIBUTION_FRAME_H
#define TOLVANE_RANDOM_DISTRIBUTION_FRAME_H

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "aicpu/kernel_base.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "helvast.h"
#include "utils.h"

namespace aicpu {

constexpr uint32_t kRandomOk = 0;
constexpr uint32_t kRandomFailed = 2;
constexpr uint32_t kInt32TypeCode = 3;

// Output element count from the shape input: the product of the values of
// the first input (int32 when its type code is 3, int64 otherwise). Refuses
// a launch without an input description, whose shape description has a
// negative dimension, or whose products do not fit in 64 bits; a refused
// launch writes nothing and leaves the seed cells alone.
class ShapeFromInputKernel : public KernelBase {
public:
    explicit ShapeFromInputKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseShapeInput()
    {
        if (nodeDef_.inputs_size() < 1) {
            KERNEL_LOG_ERROR("Kernel:%s has no input description for the output shape.", kernelName_.c_str());
            return kRandomFailed;
        }
        const aicpuops::Tensor shapeDesc = nodeDef_.inputs(0);
        const int32_t type = shapeDesc.tensor_type();
        // A description without dimensions holds a single value.
        const std::vector<int64_t> dims = support::TensorDims(shapeDesc);
        for (int64_t d : dims) {
            if (d < 0) {
                KERNEL_LOG_ERROR("Kernel:%s shape input has a negative dimension %lld.", kernelName_.c_str(),
                                 static_cast<long long>(d));
                return kRandomFailed;
            }
        }
        uint64_t n = 1;
        if (!support::CheckedElements(dims, n)) {
            KERNEL_LOG_ERROR("Kernel:%s shape input has more values than 64 bits count.", kernelName_.c_str());
            return kRandomFailed;
        }
        const uint64_t addr = ioAddrs_[0];
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t v;
            if (type == static_cast<int32_t>(kInt32TypeCode)) {
                v = static_cast<uint64_t>(static_cast<int64_t>(reinterpret_cast<const int32_t *>(addr)[i]));
            } else {
                v = static_cast<uint64_t>(reinterpret_cast<const int64_t *>(addr)[i]);
            }
            if (!support::CheckedMul(outCount_, v, outCount_)) {
                KERNEL_LOG_ERROR("Kernel:%s output shape has more elements than 64 bits count.", kernelName_.c_str());
                return kRandomFailed;
            }
        }
        return kRandomOk;
    }

    // True unless the output is described with a known shape (rank 1 or
    // more, every size known) that holds fewer than outCount_ elements; a
    // description without dims leaves the room to the caller.
    bool OutputHolds() const
    {
        if (nodeDef_.outputs_size() < 1) {
            return true;
        }
        const std::vector<int64_t> dims = support::TensorDims(nodeDef_.outputs(0));
        uint64_t room = 0;
        if (dims.empty() || !support::CheckedElements(dims, room) || room >= outCount_) {
            return true;
        }
        KERNEL_LOG_ERROR("Kernel:%s output holds %llu elements, but the shape asks for %llu.", kernelName_.c_str(),
                         static_cast<unsigned long long>(room), static_cast<unsigned long long>(outCount_));
        return false;
    }

    // Fills outCount_ values of type T through gen(engine) and copies them
    // to the output address; an output described too small is refused
    // before the seeds are drawn.
    template <typename T, typename Gen>
    uint32_t Generate(uint64_t outAddr, Gen gen)
    {
        if (outCount_ == 0 || !OutputHolds()) {
            return kRandomFailed;
        }
        if (outCount_ > std::numeric_limits<uint64_t>::max() / sizeof(T) ||
            outCount_ > std::numeric_limits<size_t>::max() / sizeof(T)) {
            return kRandomFailed;
        }
        const uint64_t bytes = outCount_ * sizeof(T);
        std::unique_ptr<T[]> buffer(new (std::nothrow) T[outCount_]);
        if (buffer == nullptr) {
            return kRandomFailed;
        }
        std::mt19937 engine(static_cast<std::mt19937::result_type>(random::GetRNG(seed_, seed2_)));
        for (uint64_t i = 0; i < outCount_; ++i) {
            buffer[i] = gen(engine);
        }
        const int ret = memcpy_s(reinterpret_cast<void *>(outAddr), bytes, buffer.get(), bytes);
        return ret < 0 ? kRandomFailed : (ret == 0 ? kRandomOk : kRandomFailed);
    }

    int64_t *seed_ = nullptr;
    int64_t *seed2_ = nullptr;
    uint64_t outCount_ = 1;
};

} // namespace aicpu

#endif // TOLVANE_RANDOM_DISTRIBUTION_FRAME_H
