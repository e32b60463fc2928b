// The gradient's folding: every padded border, mirrored, is added onto the
// elements it was copied from, in place in a scratch buffer with the
// gradient's extents, dimension 0 first and within a dimension the before
// border before the after border (float16 rounds after every addition, so
// the order shows); then the central block is written to the output.
//
// The folds are plain loops over rows of the row-major buffer, one routine
// per summing type for every rank: each element of a destination window
// gets exactly one addition per step, in the element type, so the result is
// the same whatever order a step visits its elements in.
#include <algorithm>
#include <cstddef>

#include "mirror_pad_compute.h"

namespace aicpu {
namespace mirror_pad {
namespace {

// A box of a row-major buffer: its first index and extent per dimension.
struct Box {
    std::array<int32_t, kMaxFoldRank> start{};
    std::array<int32_t, kMaxFoldRank> extent{};
};

using Strides = std::array<int64_t, kMaxFoldRank>;

using Index = std::array<int32_t, kMaxFoldRank>;

// Calls row(index) for every row (innermost dimension) of a block of the
// given extents, in row-major order; index holds the row's coordinates
// (its innermost one 0).
template <typename Row>
void ForEachRow(const Index &extent, int32_t rank, Row &&row)
{
    for (int32_t e = 0; e < rank; ++e) {
        if (extent[e] <= 0) {
            return;
        }
    }
    Index index{};
    for (;;) {
        row(index);
        int32_t e = rank - 2;
        for (; e >= 0; --e) {
            if (++index[e] < extent[e]) {
                break;
            }
            index[e] = 0;
        }
        if (e < 0) {
            return;
        }
    }
}

// Buffer offset of the row at `index` of the box; along `mirrored` (if it
// is not the innermost dimension) the box is taken back to front.
int64_t RowOffset(const Box &box, const Strides &strides, int32_t rank, const Index &index, int32_t mirrored)
{
    int64_t offset = box.start[rank - 1];
    for (int32_t e = 0; e < rank - 1; ++e) {
        const int32_t i = e == mirrored ? box.extent[e] - 1 - index[e] : index[e];
        offset += (box.start[e] + static_cast<int64_t>(i)) * strides[e];
    }
    return offset;
}

// buffer[dst] += buffer[src] mirrored along `axis`, for two boxes of the
// same extents that do not overlap.
template <typename U>
void AddMirrored(U *buffer, const Strides &strides, int32_t rank, const Box &dst, const Box &src, int32_t axis)
{
    const int32_t inner = rank - 1;
    const int32_t length = dst.extent[inner];
    ForEachRow(dst.extent, rank, [&](const Index &index) {
        U *out = buffer + RowOffset(dst, strides, rank, index, -1);
        const U *in = buffer + RowOffset(src, strides, rank, index, axis);
        if (axis == inner) {
            for (int32_t i = 0; i < length; ++i) {
                out[i] = static_cast<U>(out[i] + in[length - 1 - i]);
            }
        } else {
            for (int32_t i = 0; i < length; ++i) {
                out[i] = static_cast<U>(out[i] + in[i]);
            }
        }
    });
}

} // namespace

template <typename U>
void FoldBorders(U *output, const U *gradient, U *scratch, const FoldShape &shape, int32_t offset)
{
    const int32_t rank = shape.rank;
    Strides strides{};
    int64_t count = 1;
    for (int32_t e = rank - 1; e >= 0; --e) {
        strides[e] = count;
        count *= shape.dims[e];
    }
    std::copy(gradient, gradient + count, scratch);
    // The window still in play: dimensions already folded keep their
    // central range, those still to come their whole extent.
    Box window;
    for (int32_t e = 0; e < rank; ++e) {
        window.extent[e] = shape.dims[e];
    }
    for (int32_t d = 0; d < rank; ++d) {
        const int32_t in = shape.dims[d];
        const int32_t before = shape.before[d];
        const int32_t after = shape.after[d];
        Box dst = window;
        Box src = window;
        if (before > 0) {
            dst.start[d] = before + offset;
            src.start[d] = 0;
            dst.extent[d] = before;
            src.extent[d] = before;
            AddMirrored(scratch, strides, rank, dst, src, d);
        }
        if (after > 0) {
            dst.start[d] = in - 2 * after - offset;
            src.start[d] = in - after;
            dst.extent[d] = after;
            src.extent[d] = after;
            AddMirrored(scratch, strides, rank, dst, src, d);
        }
        window.start[d] = before;
        window.extent[d] = in - before - after;
    }
    const int32_t length = window.extent[rank - 1];
    U *out = output;
    ForEachRow(window.extent, rank, [&](const Index &index) {
        const U *row = scratch + RowOffset(window, strides, rank, index, -1);
        std::copy(row, row + length, out);
        out += length;
    });
}

#define MIRROR_PAD_DEFINE_FOLD(U) template void FoldBorders<U>(U *, const U *, U *, const FoldShape &, int32_t);
MIRROR_PAD_FOLD_TYPES(MIRROR_PAD_DEFINE_FOLD)

} // namespace mirror_pad
} // namespace aicpu
