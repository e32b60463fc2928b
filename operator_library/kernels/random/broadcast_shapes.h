// Shape broadcasting of the parameterised generators: operands padded with
// leading 1s to one rank, each output size the largest operand size, every
// operand size 1 or that largest size (0 only against 0).
#ifndef TOLVANE_RANDOM_BROADCAST_SHAPES_H
#define TOLVANE_RANDOM_BROADCAST_SHAPES_H

#include <cstdint>
#include <vector>

namespace aicpu {
namespace random {

inline void PadShapeToRank(std::vector<int64_t> &shape, uint64_t rank)
{
    if (shape.size() < rank) {
        shape.insert(shape.begin(), rank - shape.size(), 1);
    }
}

// Broadcasts the operands (padded in place) into outShape and multiplies
// count by each output size; false when they are incompatible.
inline bool BroadcastShapeList(std::vector<int64_t> &outShape, const std::vector<std::vector<int64_t> *> &operands,
                               uint64_t &count)
{
    uint64_t rank = 0;
    for (auto *op : operands) {
        rank = std::max<uint64_t>(rank, op->size());
    }
    for (auto *op : operands) {
        PadShapeToRank(*op, rank);
    }
    for (uint64_t d = 0; d < rank; ++d) {
        uint64_t m = 0;
        for (auto *op : operands) {
            m = std::max<uint64_t>(m, static_cast<uint64_t>((*op)[d]));
        }
        for (auto *op : operands) {
            const uint64_t s = static_cast<uint64_t>((*op)[d]);
            if (s != 1 && s != m) {
                return false;
            }
        }
        outShape.push_back(static_cast<int64_t>(m));
        count *= m;
    }
    return true;
}

// Index into a parameter of (padded) shape param for each output element of
// outShape, row-major.
inline std::vector<uint64_t> BroadcastIndices(const std::vector<int64_t> &outShape, const std::vector<int64_t> &param,
                                              uint64_t outCount)
{
    std::vector<uint64_t> index(outCount, 0);
    const size_t rank = outShape.size();
    std::vector<uint64_t> paramStride(rank, 1);
    for (size_t d = rank; d-- > 1;) {
        paramStride[d - 1] = paramStride[d] * static_cast<uint64_t>(param[d]);
    }
    for (uint64_t j = 0; j < outCount; ++j) {
        uint64_t rest = j;
        uint64_t idx = 0;
        for (size_t d = rank; d-- > 0;) {
            const uint64_t size = static_cast<uint64_t>(outShape[d]);
            const uint64_t coord = rest % size;
            rest /= size;
            if (param[d] != 1) {
                idx += coord * paramStride[d];
            }
        }
        index[j] = idx;
    }
    return index;
}

} // namespace random
} // namespace aicpu

#endif // TOLVANE_RANDOM_BROADCAST_SHAPES_H
