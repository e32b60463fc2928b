/*
 * The work of the mirror-padding kernels, compiled in units of their own:
 * the forward padding and the folding of a padded gradient, both plain row
 * loops over row-major buffers whose extents the caller has checked to be
 * below 2^31.
 *
 * The forward padding moves elements bit for bit, whatever their type; the
 * gradient sums in the element type, signed integers in the unsigned type of
 * their width, whose addition wraps by definition, with one routine per
 * summing type for every rank.
 */
#ifndef MIRROR_PAD_MIRROR_PAD_COMPUTE_H
#define MIRROR_PAD_MIRROR_PAD_COMPUTE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <unsupported/Eigen/CXX11/Tensor>

namespace aicpu {
namespace mirror_pad {

template <typename T, int N>
using IntMap = Eigen::TensorMap<Eigen::Tensor<T, N, Eigen::RowMajor, int>, Eigen::Unaligned>;
template <typename T, int N>
using ConstIntMap = Eigen::TensorMap<const Eigen::Tensor<T, N, Eigen::RowMajor, int>, Eigen::Unaligned>;
template <int N>
using PadPairs = std::array<Eigen::IndexPair<int>, N>;

// The type an element of T is moved as by the forward padding: the
// unsigned integer of its width (float16 values too, whose bits are moved
// unchanged).
template <typename T>
using MoveElement = typename std::conditional<
    sizeof(T) == 1, uint8_t,
    typename std::conditional<sizeof(T) == 2, uint16_t,
                              typename std::conditional<sizeof(T) == 4, uint32_t, uint64_t>::type>::type>::type;

// The type two elements of T are added in by the gradient.
template <typename T>
using FoldElement =
    typename std::conditional<std::is_integral<T>::value && std::is_signed<T>::value, std::make_unsigned<T>,
                              std::enable_if<true, T>>::type::type;

// The highest rank the padding and the folding take.
constexpr int32_t kMaxFoldRank = 5;

// A gradient to fold: its rank (1 to kMaxFoldRank), row-major extents and
// the before/after paddings of each dimension (each extent at least the sum
// of its paddings, every count below 2^31).
struct FoldShape {
    int32_t rank = 0;
    std::array<int32_t, kMaxFoldRank> dims{};
    std::array<int32_t, kMaxFoldRank> before{};
    std::array<int32_t, kMaxFoldRank> after{};
};

// output = the gradient folded by the shape's paddings with the mode offset
// (0 or 1), worked in scratch (the gradient's element count). The output
// holds the central block, row-major.
template <typename U>
void FoldBorders(U *output, const U *gradient, U *scratch, const FoldShape &shape, int32_t offset);

// The forward padding of an input of the shape's rank (1 to kMaxFoldRank)
// and extents (`dims` are the input's here), padded by the shape's
// before/after paddings of each dimension (each at most its extent, less one
// with offset 1) with the mode offset (0 or 1). Elements of `elementBytes`
// bytes are moved bit for bit; the output holds the padded tensor,
// row-major.
using PadShape = FoldShape;
void PadForward(void *output, const void *input, size_t elementBytes, const PadShape &shape, int32_t offset);

#define MIRROR_PAD_FOR_RANKS(MACRO, T) MACRO(T, 1) MACRO(T, 2) MACRO(T, 3) MACRO(T, 4) MACRO(T, 5)
#define MIRROR_PAD_DECLARE_FOLD(U) \
    extern template void FoldBorders<U>(U *, const U *, U *, const FoldShape &, int32_t);
#define MIRROR_PAD_FOLD_TYPES(MACRO) MACRO(float) MACRO(double) MACRO(Eigen::half) \
    MACRO(uint8_t) MACRO(uint16_t) MACRO(uint32_t) MACRO(uint64_t)

MIRROR_PAD_FOLD_TYPES(MIRROR_PAD_DECLARE_FOLD)

} // namespace mirror_pad
} // namespace aicpu

#endif // MIRROR_PAD_MIRROR_PAD_COMPUTE_H
