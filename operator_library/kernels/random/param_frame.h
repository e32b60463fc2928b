// Frame of the parameterised generators (Gamma, Poisson): the requested shape
// broadcast with the parameter shapes, one fresh distribution per element.
#ifndef TOLVANE_RANDOM_PARAM_FRAME_H
#define TOLVANE_RANDOM_PARAM_FRAME_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "aicpu/kernel_base.h"
#include "broadcast_shapes.h"
#include "helvast.h"
#include "utils.h"

namespace aicpu {
namespace random {

// Turns a requested shape and n parameter tensors into one draw per broadcast element. A derived
// kernel first checks its addresses, sets the seed pointers and calls ParseShapes, which fills
// outShape_ and outCount_; its compute step then calls Generate with a draw functor. Generate
// depends on that order, since it reads the shapes, the count and the seeds left by the parse
// step. Results collect in a private buffer and are copied out after the last draw.
class ParamGeneratorKernel : public KernelBase {
public:
    explicit ParamGeneratorKernel(const std::string &name) : KernelBase(name) {}

protected:
    static constexpr uint32_t kOk = 0;
    static constexpr uint32_t kFailed = 2;

    // Reads the requested shape and the parameter shapes (descriptions 1..n)
    // and broadcasts them. Refuses launches without enough descriptions.
    uint32_t ParseShapes(size_t params)
    {
        if (nodeDef_.inputs_size() < static_cast<int>(1 + params)) {
            return kFailed;
        }
        const aicpuops::Tensor desc = nodeDef_.inputs(0);
        // The empty product is 1, so a rank-0 description reads one value; a zero dimension reads
        // none and leaves shape_ empty.
        uint64_t n = 1;
        for (const auto &dim : desc.tensor_shape().dim()) {
            if (dim.size() < 0) {
                return kFailed;
            }
            n *= static_cast<uint64_t>(dim.size());
        }
        for (uint64_t i = 0; i < n; ++i) {
            // Type 3 is read as int32 and other types as int64. Values are appended, so shape_ has
            // to be empty on entry.
            shape_.push_back(desc.tensor_type() == 3 ? reinterpret_cast<const int32_t *>(ioAddrs_[0])[i]
                                                     : reinterpret_cast<const int64_t *>(ioAddrs_[0])[i]);
        }
        // Sized before the loop because operands keeps pointers to these elements, which a later
        // reallocation would leave dangling.
        paramShapes_.resize(params);
        std::vector<std::vector<int64_t> *> operands = {&shape_};
        for (size_t p = 0; p < params; ++p) {
            for (const auto &dim : nodeDef_.inputs(static_cast<int>(1 + p)).tensor_shape().dim()) {
                paramShapes_[p].push_back(dim.size());
            }
            operands.push_back(&paramShapes_[p]);
        }
        for (auto *op : operands) {
            for (int64_t s : *op) {
                // Covers both the requested sizes and the parameter dimensions, so the broadcast
                // never receives a negative size.
                if (s < 0) {
                    return kFailed;
                }
            }
        }
        return BroadcastShapeList(outShape_, operands, outCount_) ? kOk : kFailed;
    }

    // Draws each element with draw(engine, paramIndexes, j) into the output.
    template <typename T, typename Draw>
    uint32_t Generate(uint64_t outAddr, Draw draw)
    {
        // An empty output is a failure here. The upper limit keeps outCount_ * sizeof(T) from
        // wrapping below; for 4-byte elements it is 2^61 - 1.
        if (outCount_ == 0 || outCount_ > std::numeric_limits<size_t>::max() / sizeof(T) / 2) {
            return kFailed;
        }
        std::unique_ptr<T[]> buffer(new (std::nothrow) T[outCount_]);
        if (buffer == nullptr) {
            return kFailed;
        }
        std::vector<std::vector<uint64_t>> indexes;
        // One index table per parameter, in input order: indexes[p][j] is the element of parameter
        // p that output element j uses.
        for (const auto &shape : paramShapes_) {
            indexes.push_back(BroadcastIndices(outShape_, shape, outCount_));
        }
        // A single engine serves the whole launch, so the elements must be drawn in order for a
        // given seed to repeat its output.
        std::mt19937 engine(static_cast<std::mt19937::result_type>(GetRNG(seed_, seed2_)));
        for (uint64_t j = 0; j < outCount_; ++j) {
            buffer[j] = draw(engine, indexes, j);
        }
        const uint64_t bytes = outCount_ * sizeof(T);
        uint64_t done = 0;
        while (done < bytes) {
            // Copies at most HELVAST_MEM_MAX_LEN bytes per call. A failure part-way leaves the
            // earlier pieces in the output.
            const uint64_t piece = std::min<uint64_t>(bytes - done, HELVAST_MEM_MAX_LEN);
            if (memcpy_s(reinterpret_cast<uint8_t *>(outAddr) + done, piece,
                         reinterpret_cast<const uint8_t *>(buffer.get()) + done, piece) != 0) {
                return kFailed;
            }
            done += piece;
        }
        return kOk;
    }

    // Both seed pointers are set by the derived kernel's parse step before Generate passes them
    // on.
    int64_t *seed_ = nullptr;
    int64_t *seed2_ = nullptr;
    std::vector<int64_t> shape_;
    std::vector<std::vector<int64_t>> paramShapes_;
    std::vector<int64_t> outShape_;
    uint64_t outCount_ = 1;
};

} // namespace random
} // namespace aicpu

#endif // TOLVANE_RANDOM_PARAM_FRAME_H
