/*
 * Eigen::TensorMirrorPadOp: a tensor expression standing for a row-major
 * tensor of rank 1 to 5 whose every dimension is extended on both sides with
 * a mirror image of its own border. The offset selects the mirror:
 *   1  the border element is not repeated   ([a b c] padded by 2: c b a b c b a)
 *   0  the border element is repeated       ([a b c] padded by 2: b a a b c c b)
 * Nothing is materialised: the evaluator maps every output coordinate to the
 * input element it copies.
 *
 * Assigning the expression to a tensor map on the default device runs the
 * walk of MirrorPadAssign below for every element type: 16-byte packets (4
 * per unrolled step, then single packets, then a scalar tail), each packet
 * either one contiguous load from the input or gathered lane by lane.
 * Eigen::half has no packet and is assigned element by element.
 *
 * Packets are 16 bytes by design; the area is built without wider vector
 * extensions, and the static assertions below stop a build that has them.
 *
 * All index arithmetic is 32-bit (the operand's Index must be int); the
 * caller keeps every extent and element count below 2^31. The preconditions
 * abort the process with their text in every build type.
 */
#ifndef MIRROR_PAD_TENSOR_MIRROR_PAD_H
#define MIRROR_PAD_TENSOR_MIRROR_PAD_H

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <unsupported/Eigen/CXX11/Tensor>

namespace Eigen {
namespace internal {

// Reports a broken precondition of the mirror-pad expression and stops the
// process. Unlike eigen_assert it is never compiled out.
[[noreturn]] inline void MirrorPadAssertFailed(const char *condition, const char *file, int line,
                                               const char *function)
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace internal
}  // namespace Eigen

#define MIRROR_PAD_ASSERT(condition)                                                             \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            ::Eigen::internal::MirrorPadAssertFailed(#condition, __FILE__, __LINE__, __func__);  \
        }                                                                                        \
    } while (0)

// Eigen's SSE packet types carry vector attributes that GCC reports as
// ignored whenever such a type is a template argument; Eigen silences the
// same report inside its own headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace Eigen {

template <typename PaddingDimensions, typename XprType>
class TensorMirrorPadOp;

namespace internal {

// Sixteen bytes moved as one unit for the element types whose packets
// Eigen does not provide here (8- and 16-bit integers, 64-bit integers,
// unsigned types). Loads and stores go through memcpy, which accepts any
// element-aligned address and compiles to one unaligned vector move.
struct alignas(16) MirrorPadRawPacket {
    unsigned char bytes[16];
};

constexpr int kMirrorPadPacketBytes = 16;

static_assert(sizeof(typename packet_traits<float>::type) == kMirrorPadPacketBytes &&
                  sizeof(typename packet_traits<double>::type) == kMirrorPadPacketBytes &&
                  sizeof(typename packet_traits<int>::type) == kMirrorPadPacketBytes,
              "the mirror-pad expression uses 16-byte packets: build this area without AVX flags");

// The packet of element type T. float, double and int use Eigen's own
// packets, so the evaluator also composes with Eigen's vectorised
// assignment; the other types use the raw 16-byte unit. Eigen::half has no
// packet: kVectorizable is false and the size is 1.
template <typename T>
struct MirrorPadPacketTraits {
    static constexpr bool kVectorizable = !std::is_same<typename remove_const<T>::type, Eigen::half>::value;
    static constexpr bool kEigenPacket = packet_traits<T>::Vectorizable && kVectorizable;
    static constexpr int kSize = kVectorizable ? kMirrorPadPacketBytes / static_cast<int>(sizeof(T)) : 1;
    typedef typename conditional<kEigenPacket, typename packet_traits<T>::type,
                                 typename conditional<kVectorizable, MirrorPadRawPacket, T>::type>::type type;

    static_assert(!kVectorizable || sizeof(type) == kMirrorPadPacketBytes, "packets are 16 bytes");
    static_assert(!kEigenPacket || unpacket_traits<type>::size == kSize, "Eigen packet of another width");

    static EIGEN_STRONG_INLINE type LoadUnaligned(const T *from)
    {
        if constexpr (kEigenPacket) {
            return ploadu<type>(from);
        } else {
            type p;
            std::memcpy(&p, from, sizeof(type));
            return p;
        }
    }

    static EIGEN_STRONG_INLINE void StoreUnaligned(T *to, const type &p)
    {
        if constexpr (kEigenPacket) {
            pstoreu<T, type>(to, p);
        } else {
            std::memcpy(to, &p, sizeof(type));
        }
    }
};

template <typename PaddingDimensions, typename XprType>
struct traits<TensorMirrorPadOp<PaddingDimensions, XprType>> : public traits<XprType> {
    typedef typename XprType::Scalar Scalar;
    typedef traits<XprType> XprTraits;
    typedef typename XprTraits::StorageKind StorageKind;
    typedef typename XprTraits::Index Index;
    typedef typename XprType::Nested Nested;
    typedef typename remove_reference<Nested>::type _Nested;
    static const int NumDimensions = XprTraits::NumDimensions;
    static const int Layout = XprTraits::Layout;
    typedef typename XprTraits::PointerType PointerType;
};

template <typename PaddingDimensions, typename XprType>
struct eval<TensorMirrorPadOp<PaddingDimensions, XprType>, Eigen::Dense> {
    typedef const TensorMirrorPadOp<PaddingDimensions, XprType> &type;
};

template <typename PaddingDimensions, typename XprType>
struct nested<TensorMirrorPadOp<PaddingDimensions, XprType>, 1,
              typename eval<TensorMirrorPadOp<PaddingDimensions, XprType>>::type> {
    typedef TensorMirrorPadOp<PaddingDimensions, XprType> type;
};

// The order in which a whole-tensor assignment visits the output: with k
// elements per packet, four packets per step while a whole step fits, then
// single packets, then the remaining elements one by one. With k == 1 (no
// packets) every element is visited singly. packetAt(i) handles the packet
// starting at flat index i, scalarAt(i) the element i.
template <int k, typename Index, typename PacketFn, typename ScalarFn>
EIGEN_STRONG_INLINE void MirrorPadWalk(Index size, PacketFn &&packetAt, ScalarFn &&scalarAt)
{
    Index vectorized = 0;
    if constexpr (k > 1) {
        const Index unrolled = (size / (4 * k)) * 4 * k;
        for (Index i = 0; i < unrolled; i += 4 * k) {
            for (Index j = 0; j < 4; ++j) {
                packetAt(i + j * k);
            }
        }
        vectorized = (size / k) * k;
        for (Index i = unrolled; i < vectorized; i += k) {
            packetAt(i);
        }
    }
    for (Index i = vectorized; i < size; ++i) {
        scalarAt(i);
    }
}

}  // namespace internal

template <typename PaddingDimensions, typename XprType>
class TensorMirrorPadOp : public TensorBase<TensorMirrorPadOp<PaddingDimensions, XprType>, ReadOnlyAccessors> {
public:
    typedef typename Eigen::internal::traits<TensorMirrorPadOp>::Scalar Scalar;
    typedef typename Eigen::NumTraits<Scalar>::Real RealScalar;
    typedef typename XprType::CoeffReturnType CoeffReturnType;
    typedef typename Eigen::internal::nested<TensorMirrorPadOp>::type Nested;
    typedef typename Eigen::internal::traits<TensorMirrorPadOp>::StorageKind StorageKind;
    typedef typename Eigen::internal::traits<TensorMirrorPadOp>::Index Index;

    EIGEN_STRONG_INLINE TensorMirrorPadOp(const XprType &expr, const PaddingDimensions &padding_dims, int offset)
        : xpr_(expr), padding_dims_(padding_dims), offset_(offset)
    {
    }

    const PaddingDimensions &padding() const { return padding_dims_; }
    int offset() const { return offset_; }
    const typename internal::remove_all<typename XprType::Nested>::type &expression() const { return xpr_; }

protected:
    typename XprType::Nested xpr_;
    const PaddingDimensions padding_dims_;
    const int offset_;
};

template <typename PaddingDimensions, typename ArgType, typename Device>
struct TensorEvaluator<const TensorMirrorPadOp<PaddingDimensions, ArgType>, Device> {
    typedef TensorMirrorPadOp<PaddingDimensions, ArgType> XprType;
    typedef typename XprType::Index Index;
    static constexpr int NumDims = internal::array_size<PaddingDimensions>::value;
    typedef DSizes<Index, NumDims> Dimensions;
    typedef typename XprType::Scalar Scalar;
    typedef typename XprType::CoeffReturnType CoeffReturnType;
    typedef internal::MirrorPadPacketTraits<typename internal::remove_const<CoeffReturnType>::type> PacketTraits;
    typedef typename PacketTraits::type PacketReturnType;
    static constexpr int kPacketSize = PacketTraits::kSize;
    static constexpr int PacketSize = kPacketSize;
    typedef StorageMemory<CoeffReturnType, Device> Storage;
    typedef typename Storage::Type EvaluatorPointerType;

    static_assert(std::is_same<Index, int>::value, "the mirror-pad expression indexes in 32 bits");
    static_assert(NumDims >= 1 && NumDims <= 5, "the mirror-pad expression has rank 1 to 5");
    static_assert(static_cast<int>(TensorEvaluator<ArgType, Device>::Layout) == static_cast<int>(RowMajor),
                  "the mirror-pad expression is row-major");

    enum {
        IsAligned = false,
        PacketAccess = PacketTraits::kVectorizable,
        BlockAccess = false,
        PreferBlockAccess = false,
        Layout = TensorEvaluator<ArgType, Device>::Layout,
        CoordAccess = false,
        RawAccess = false
    };

    typedef internal::TensorBlockNotImplemented TensorBlock;

    EIGEN_STRONG_INLINE TensorEvaluator(const XprType &op, const Device &device)
        : impl_(op.expression(), device), padding_(op.padding())
    {
        MIRROR_PAD_ASSERT(op.offset() == 0 || op.offset() == 1);
        left_offset_ = op.offset() - 1;
        right_offset_ = -1 - op.offset();

        dimensions_ = impl_.dimensions();
        for (int dim = 0; dim < NumDims; ++dim) {
            MIRROR_PAD_ASSERT(padding_[dim].first + op.offset() <= dimensions_[dim]);
            MIRROR_PAD_ASSERT(padding_[dim].second + op.offset() <= dimensions_[dim]);
            dimensions_[dim] += padding_[dim].first + padding_[dim].second;
        }

        // The 32-bit strides and counts below must not wrap; the kernels
        // refuse larger tensors before they build the expression.
        long long total = 1;
        for (int dim = 0; dim < NumDims; ++dim) {
            total *= dimensions_[dim] > 0 ? dimensions_[dim] : 0;
            MIRROR_PAD_ASSERT(total <= 0x7fffffffLL);
        }

        const auto &input_dims = impl_.dimensions();
        input_strides_[NumDims - 1] = 1;
        output_strides_[NumDims - 1] = 1;
        for (int i = NumDims - 2; i >= 0; --i) {
            input_strides_[i] = input_strides_[i + 1] * input_dims[i + 1];
            output_strides_[i] = output_strides_[i + 1] * dimensions_[i + 1];
        }
    }

    EIGEN_STRONG_INLINE const Dimensions &dimensions() const { return dimensions_; }

    EIGEN_STRONG_INLINE bool evalSubExprsIfNeeded(EvaluatorPointerType)
    {
        impl_.evalSubExprsIfNeeded(nullptr);
        return true;
    }

    EIGEN_STRONG_INLINE void cleanup() { impl_.cleanup(); }

    // Input coordinate that output coordinate k reads along dimension d.
    EIGEN_STRONG_INLINE Index sourceCoord(Index k, int d) const
    {
        const Index m = impl_.dimensions()[d];
        const Index kk = k - padding_[d].first;
        if (kk < 0) {
            return left_offset_ - kk;
        }
        if (kk < m) {
            return kk;
        }
        return m - (kk - m) + right_offset_;
    }

    // Input flat index that output flat index i reads.
    EIGEN_STRONG_INLINE Index sourceIndex(Index i) const
    {
        Index input = 0;
        for (int d = 0; d < NumDims - 1; ++d) {
            const Index c = i / output_strides_[d];
            i -= c * output_strides_[d];
            input += sourceCoord(c, d) * input_strides_[d];
        }
        return input + sourceCoord(i, NumDims - 1);
    }

    EIGEN_STRONG_INLINE CoeffReturnType coeff(Index index) const
    {
        MIRROR_PAD_ASSERT(index < dimensions().TotalSize());
        return impl_.coeff(sourceIndex(index));
    }

    // Whether the packet starting at output flat index `index` is one
    // contiguous run of the input: it lies wholly inside the unpadded range
    // of the innermost padded dimension, compared on the flat index itself,
    // so beyond dimension 0 only packets whose outer coordinates are all 0
    // qualify. With no padded dimension every packet does.
    EIGEN_STRONG_INLINE bool contiguousPacket(Index index) const
    {
        int d = NumDims - 1;
        while (d >= 0 && padding_[d].first == 0 && padding_[d].second == 0) {
            --d;
        }
        if (d < 0) {
            return true;
        }
        const Index left = padding_[d].first * output_strides_[d];
        const Index right = (dimensions_[d] - padding_[d].second) * output_strides_[d];
        return left <= index && index + kPacketSize - 1 < right;
    }

    template <int LoadMode>
    EIGEN_STRONG_INLINE PacketReturnType packet(Index index) const
    {
        static_assert(PacketTraits::kVectorizable, "no packets for this element type");
        MIRROR_PAD_ASSERT(index + kPacketSize <= dimensions().TotalSize());
        const Index in = sourceIndex(index);
        if (contiguousPacket(index)) {
            return PacketTraits::LoadUnaligned(impl_.data() + in);
        }
        typedef typename internal::remove_const<CoeffReturnType>::type Element;
        alignas(16) Element values[kPacketSize];
        values[0] = impl_.coeff(in);
        for (int i = 1; i < kPacketSize; ++i) {
            values[i] = coeff(index + i);
        }
        return PacketTraits::LoadUnaligned(values);
    }

    EIGEN_STRONG_INLINE TensorOpCost costPerCoeff(bool vectorized) const
    {
        const double mapping = NumDims * (2 * TensorOpCost::AddCost<Index>() + TensorOpCost::DivCost<Index>());
        return impl_.costPerCoeff(vectorized) + TensorOpCost(0, 0, mapping, vectorized, kPacketSize);
    }

    EvaluatorPointerType data() const { return nullptr; }

protected:
    TensorEvaluator<ArgType, Device> impl_;
    PaddingDimensions padding_;
    Dimensions dimensions_;
    array<Index, NumDims> input_strides_;
    array<Index, NumDims> output_strides_;
    Index left_offset_;
    Index right_offset_;
};

namespace internal {

// Whole-tensor assignment of the mirror-pad expression to a tensor map on
// the default device: the destination's extents are checked, then the
// output is written once, in increasing index order, by the walk above.
template <typename LhsXprType, typename PaddingDimensions, typename ArgType>
void MirrorPadAssign(const TensorAssignOp<LhsXprType, const TensorMirrorPadOp<PaddingDimensions, ArgType>> &expr,
                     const DefaultDevice &device)
{
    typedef TensorEvaluator<LhsXprType, DefaultDevice> LeftEvaluator;
    typedef TensorEvaluator<const TensorMirrorPadOp<PaddingDimensions, ArgType>, DefaultDevice> RightEvaluator;
    typedef typename RightEvaluator::Index Index;
    static_assert(LeftEvaluator::RawAccess, "the mirror-pad expression is assigned to a tensor map");

    LeftEvaluator m_leftImpl(expr.lhsExpression(), device);
    RightEvaluator m_rightImpl(expr.rhsExpression(), device);
    MIRROR_PAD_ASSERT(dimensions_match(m_leftImpl.dimensions(), m_rightImpl.dimensions()));
    m_leftImpl.evalSubExprsIfNeeded(nullptr);
    m_rightImpl.evalSubExprsIfNeeded(nullptr);

    auto *out = m_leftImpl.data();
    const Index size = m_rightImpl.dimensions().TotalSize();
    constexpr int k = RightEvaluator::kPacketSize;
    MirrorPadWalk<k>(
        size,
        [&](Index i) {
            if constexpr (k > 1) {
                RightEvaluator::PacketTraits::StoreUnaligned(out + i, m_rightImpl.template packet<Unaligned>(i));
            }
        },
        [&](Index i) { out[i] = m_rightImpl.coeff(i); });

    m_rightImpl.cleanup();
    m_leftImpl.cleanup();
}

// Eigen's assignment (`map = expr`, `map.device(d) = expr`) of the mirror-pad
// expression runs MirrorPadAssign, whatever Eigen concludes about packets
// from the destination's element type.
template <typename LhsXprType, typename PaddingDimensions, typename ArgType>
class TensorExecutor<const TensorAssignOp<LhsXprType, const TensorMirrorPadOp<PaddingDimensions, ArgType>>,
                     DefaultDevice, true, TiledEvaluation::Off> {
public:
    typedef TensorAssignOp<LhsXprType, const TensorMirrorPadOp<PaddingDimensions, ArgType>> Expression;
    static void run(const Expression &expr, const DefaultDevice &device = DefaultDevice())
    {
        MirrorPadAssign(expr, device);
    }
};

template <typename LhsXprType, typename PaddingDimensions, typename ArgType>
class TensorExecutor<const TensorAssignOp<LhsXprType, const TensorMirrorPadOp<PaddingDimensions, ArgType>>,
                     DefaultDevice, false, TiledEvaluation::Off> {
public:
    typedef TensorAssignOp<LhsXprType, const TensorMirrorPadOp<PaddingDimensions, ArgType>> Expression;
    static void run(const Expression &expr, const DefaultDevice &device = DefaultDevice())
    {
        MirrorPadAssign(expr, device);
    }
};

}  // namespace internal
}  // namespace Eigen

#pragma GCC diagnostic pop

#endif  // MIRROR_PAD_TENSOR_MIRROR_PAD_H
