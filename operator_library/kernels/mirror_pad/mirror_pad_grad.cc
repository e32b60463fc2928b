// The gradient's folding: every padded border, mirrored, is added onto the
// elements it was copied from, in place in a scratch buffer with the
// gradient's extents, dimension 0 first and within a dimension the before
// border before the after border (float16 rounds after every addition, so
// the order shows); then the central block is written to the output.
#include "mirror_pad_compute.h"

namespace aicpu {
namespace mirror_pad {
namespace {

// dst = src, evaluated coefficient by coefficient (in packets where the
// types have them) on the calling thread. The windows of one step never
// overlap, so the order of evaluation does not change the result; the
// untiled evaluation keeps the many instances of this unit small.
template <typename Dst, typename Src>
void Assign(Dst dst, const Src &src)
{
    using AssignOp = Eigen::TensorAssignOp<Dst, const Src>;
    using Executor = Eigen::internal::TensorExecutor<
        const AssignOp, Eigen::DefaultDevice,
        Eigen::internal::IsVectorizable<Eigen::DefaultDevice, const AssignOp>::value,
        Eigen::internal::TiledEvaluation::Off>;
    const AssignOp assign(dst, src);
    Executor::run(assign, Eigen::DefaultDevice());
}

} // namespace

template <typename U, int N>
void FoldBorders(IntMap<U, N> output, IntMap<U, N> gradient, const PadPairs<N> &pads, int32_t offset,
                 IntMap<U, N> scratch)
{
    Assign(scratch, gradient);
    // Destination and source windows in the scratch buffer, and the one
    // dimension reversed while it is folded. Dimensions already folded keep
    // their central range, those still to come their whole extent.
    Eigen::array<int, N> dst;
    Eigen::array<int, N> src;
    Eigen::array<int, N> extent;
    Eigen::array<bool, N> reverse;
    for (int e = 0; e < N; ++e) {
        dst[e] = 0;
        src[e] = 0;
        extent[e] = scratch.dimension(e);
        reverse[e] = false;
    }
    for (int d = 0; d < N; ++d) {
        const int in = scratch.dimension(d);
        const int before = pads[d].first;
        const int after = pads[d].second;
        reverse[d] = true;
        if (before > 0) {
            extent[d] = before;
            src[d] = 0;
            dst[d] = before + offset;
            Assign(scratch.slice(dst, extent),
                   scratch.slice(dst, extent) + scratch.slice(src, extent).reverse(reverse));
        }
        if (after > 0) {
            src[d] = in - after;
            dst[d] = in - 2 * after - offset;
            extent[d] = after;
            Assign(scratch.slice(dst, extent),
                   scratch.slice(dst, extent) + scratch.slice(src, extent).reverse(reverse));
        }
        reverse[d] = false;
        dst[d] = before;
        src[d] = before;
        extent[d] = output.dimension(d);
    }
    Assign(output, scratch.slice(src, extent));
}

#define MIRROR_PAD_DEFINE_FOLD(U, N) \
    template void FoldBorders<U, N>(IntMap<U, N>, IntMap<U, N>, const PadPairs<N> &, int32_t, IntMap<U, N>);
MIRROR_PAD_FOLD_TYPES(MIRROR_PAD_DEFINE_FOLD, MIRROR_PAD_FOR_RANKS)

} // namespace mirror_pad
} // namespace aicpu
