// The replication shared by the Meshgrid kernels: output i of n coordinate
// grids repeats the values of input i along its axis (axis i, or the other of
// the first two for the Cartesian convention with at least two inputs) and
// copies them across every other axis.
#ifndef TOLVANE_BASE_INTERFACE_MESHGRID_REPLICATE_H
#define TOLVANE_BASE_INTERFACE_MESHGRID_REPLICATE_H

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace aicpu {
namespace meshgrid {

// Where output i's values vary: its element count, the axis and the number
// of elements after that axis.
struct OutputLayout {
    int64_t total = 0;
    int64_t axis = 0;
    int64_t inner = 1;
};

inline OutputLayout LayoutOf(const std::vector<int32_t> &lengths, int64_t i, bool xy)
{
    const auto n = static_cast<int64_t>(lengths.size());
    std::vector<int64_t> shape(lengths.begin(), lengths.end());
    OutputLayout l;
    l.axis = i;
    // The exchange needs two lengths; with one input "xy" keeps the default.
    if (xy && i <= 1 && n >= 2) {
        l.axis = 1 - i;
        std::swap(shape[0], shape[1]);
    }
    for (int64_t k = l.axis + 1; k < n; ++k) {
        l.inner *= shape[k];
    }
    l.total = l.inner;
    for (int64_t k = 0; k <= l.axis; ++k) {
        l.total *= shape[k];
    }
    return l;
}

// Writes output i (dst) from input i (src, lengths[i] elements). The input is
// copied first, so an output that shares the input's memory is still right.
// False when the working copy cannot be allocated; nothing is written then.
template <typename T>
bool Replicate(const T *src, T *dst, const std::vector<int32_t> &lengths, int64_t i, bool xy)
{
    const OutputLayout l = LayoutOf(lengths, i, xy);
    if (l.total == 0) {
        return true;
    }
    const int64_t len = lengths[static_cast<size_t>(i)];
    T *input = new (std::nothrow) T[static_cast<size_t>(len)];
    if (input == nullptr) {
        return false;
    }
    std::memcpy(input, src, static_cast<size_t>(len) * sizeof(T));
    int64_t f = 0;
    for (int64_t o = 0; o < l.total / (len * l.inner); ++o) {
        for (int64_t j = 0; j < len; ++j) {
            for (int64_t k = 0; k < l.inner; ++k) {
                dst[f++] = input[j];
            }
        }
    }
    delete[] input;
    return true;
}

} // namespace meshgrid
} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_MESHGRID_REPLICATE_H
