// Cast kernel: one conversion routine per ordered pair of the twelve element
// types, selected at run time by the two data-type codes.
#include "cast_kernels.h"

#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "fp16.h"
#include "half_convert.h"
#include "pollex/sharder.h"

namespace aicpu {
namespace {

constexpr uint32_t kCastFailed = 1;

// Element types that need their own identity: a binary16 value and a bool
// byte, both handled as their bits.
struct Half {
    uint16_t bits;
};
struct Bool8 {
    uint8_t byte;
};

template <typename T>
constexpr bool kIsFloating = std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, Half>;

// A floating value to an integer: truncation toward zero, NaN to 0. 64-bit
// destinations saturate at their limits; narrower ones saturate to the
// 32-bit range of their signedness and keep the low bits.
template <typename DstT, typename FloatT>
DstT FloatToInt(FloatT v)
{
    const double d = static_cast<double>(v);
    if (std::isnan(d)) {
        return 0;
    }
    const double t = std::trunc(d);
    if constexpr (sizeof(DstT) == 8) {
        if constexpr (std::is_signed_v<DstT>) {
            if (t >= 0x1p63) {
                return std::numeric_limits<DstT>::max();
            }
            if (t < -0x1p63) {
                return std::numeric_limits<DstT>::min();
            }
            return static_cast<DstT>(t);
        } else {
            if (t <= 0.0) {
                return 0;
            }
            if (t >= 0x1p64) {
                return std::numeric_limits<DstT>::max();
            }
            return static_cast<DstT>(t);
        }
    } else if constexpr (std::is_signed_v<DstT>) {
        int64_t wide;
        if (t >= 2147483647.0) {
            wide = 2147483647;
        } else if (t <= -2147483648.0) {
            wide = -2147483648LL;
        } else {
            wide = static_cast<int64_t>(t);
        }
        return static_cast<DstT>(wide);
    } else {
        uint64_t wide;
        if (t >= 4294967295.0) {
            wide = 4294967295u;
        } else if (t <= 0.0) {
            wide = 0;
        } else {
            wide = static_cast<uint64_t>(t);
        }
        return static_cast<DstT>(wide);
    }
}

template <typename SrcT, typename DstT>
DstT ConvertOne(SrcT s)
{
    if constexpr (std::is_same_v<DstT, Bool8>) {
        if constexpr (std::is_same_v<SrcT, Half>) {
            return Bool8{static_cast<uint8_t>((s.bits & 0x7FFFu) != 0)};
        } else if constexpr (std::is_same_v<SrcT, Bool8>) {
            return Bool8{static_cast<uint8_t>(s.byte != 0)};
        } else {
            return Bool8{static_cast<uint8_t>(s != 0)};
        }
    } else if constexpr (std::is_same_v<SrcT, Bool8>) {
        if constexpr (std::is_same_v<DstT, Half>) {
            return Half{static_cast<uint16_t>(s.byte != 0 ? 0x3C00u : 0u)};
        } else {
            return static_cast<DstT>(s.byte != 0 ? 1 : 0);
        }
    } else if constexpr (std::is_same_v<SrcT, Half>) {
        const float f = fp16::HalfToFloat(s.bits);
        if constexpr (std::is_same_v<DstT, double>) {
            return fp16::HalfToDouble(s.bits);  // exact, NaN payloads as they stand
        } else if constexpr (kIsFloating<DstT>) {
            return static_cast<DstT>(f);  // exact
        } else {
            return FloatToInt<DstT>(f);
        }
    } else if constexpr (std::is_same_v<DstT, Half>) {
        // Integers and doubles are first rounded to float, then to half.
        return Half{fp16::FloatToHalf(static_cast<float>(s))};
    } else if constexpr (kIsFloating<SrcT> && !kIsFloating<DstT>) {
        return FloatToInt<DstT>(s);
    } else {
        // Integer to integer (modular), integer to floating (nearest),
        // floating to floating (exact widening or nearest narrowing).
        return static_cast<DstT>(s);
    }
}

using CastRoutine = uint32_t (*)(const std::vector<uint64_t> &, uint64_t);

// Converts n elements from in to out, which do not overlap. The loads and
// stores go through memcpy (the tensors may be unaligned); the compiler
// turns the loop into vector code. float32 and float16 take the vector
// conversions of half_convert.h.
template <typename SrcT, typename DstT>
void ConvertRange(const unsigned char *in, unsigned char *out, uint64_t n)
{
    if constexpr (std::is_same_v<SrcT, DstT>) {
        std::memcpy(out, in, n * sizeof(SrcT));
    } else if constexpr (std::is_same_v<SrcT, float> && std::is_same_v<DstT, Half>) {
        fp16::FloatToHalfArray(reinterpret_cast<const float *>(in), reinterpret_cast<uint16_t *>(out), n);
    } else if constexpr (std::is_same_v<SrcT, Half> && std::is_same_v<DstT, float>) {
        fp16::HalfToFloatArray(reinterpret_cast<const uint16_t *>(in), reinterpret_cast<float *>(out), n);
    } else {
        for (uint64_t i = 0; i < n; ++i) {
            SrcT s;
            std::memcpy(&s, in + i * sizeof(SrcT), sizeof(SrcT));
            const DstT d = ConvertOne<SrcT, DstT>(s);
            std::memcpy(out + i * sizeof(DstT), &d, sizeof(DstT));
        }
    }
}

// Elements converted per step of an overlapping cast, through a buffer on
// the stack.
constexpr uint64_t kOverlapChunk = 2048;
// Elements per unit handed to the pool: large enough that a unit costs
// far more than handing it out.
constexpr uint64_t kParallelUnit = 1 << 18;

// In and out overlap. A chunk is read into a buffer before its results are
// written, so going forward is safe when the output starts no later than
// the input and its elements are not wider (each chunk's writes end before
// the next chunk's reads begin), and going backward in the mirrored case.
// Any other overlap converts through one copy of the input.
template <typename SrcT, typename DstT>
void ConvertOverlapping(const unsigned char *in, unsigned char *out, uint64_t n)
{
    SrcT buffer[kOverlapChunk];
    const bool forward = out <= in && sizeof(DstT) <= sizeof(SrcT);
    const bool backward = out >= in && sizeof(DstT) >= sizeof(SrcT);
    if (forward) {
        for (uint64_t done = 0; done < n; done += kOverlapChunk) {
            const uint64_t c = std::min(kOverlapChunk, n - done);
            std::memcpy(buffer, in + done * sizeof(SrcT), c * sizeof(SrcT));
            ConvertRange<SrcT, DstT>(reinterpret_cast<const unsigned char *>(buffer), out + done * sizeof(DstT), c);
        }
    } else if (backward) {
        for (uint64_t end = n; end > 0;) {
            const uint64_t c = std::min(kOverlapChunk, end);
            const uint64_t begin = end - c;
            std::memcpy(buffer, in + begin * sizeof(SrcT), c * sizeof(SrcT));
            ConvertRange<SrcT, DstT>(reinterpret_cast<const unsigned char *>(buffer), out + begin * sizeof(DstT), c);
            end = begin;
        }
    } else {
        std::unique_ptr<SrcT[]> copy(new SrcT[n]);
        std::memcpy(copy.get(), in, n * sizeof(SrcT));
        ConvertRange<SrcT, DstT>(reinterpret_cast<const unsigned char *>(copy.get()), out, n);
    }
}

// Converts io address 0 (n values of SrcT) into io address 1. The input is
// read in place; only overlapping tensors go through a buffer.
template <typename SrcT, typename DstT>
uint32_t ConvertElements(const std::vector<uint64_t> &ioAddrs, uint64_t n)
{
    if (n == 0) {
        return 0;
    }
    const auto *in = support::IoPtr<const unsigned char>(ioAddrs, 0);
    auto *out = support::IoPtr<unsigned char>(ioAddrs, 1);
    const bool overlap = in < out + n * sizeof(DstT) && out < in + n * sizeof(SrcT);
    if (overlap) {
        ConvertOverlapping<SrcT, DstT>(in, out, n);
        return 0;
    }
    // With one sharder thread the work stays on the calling thread.
    if (n < 2 * kParallelUnit || SharderNonBlock::GetInstance().GetCPUNum() <= 1) {
        ConvertRange<SrcT, DstT>(in, out, n);
        return 0;
    }
    SharderNonBlock::GetInstance().ParallelFor(
        static_cast<int64_t>(n), static_cast<int64_t>(kParallelUnit), [in, out](int64_t begin, int64_t end) {
            const auto b = static_cast<uint64_t>(begin);
            ConvertRange<SrcT, DstT>(in + b * sizeof(SrcT), out + b * sizeof(DstT), static_cast<uint64_t>(end) - b);
        });
    return 0;
}

template <typename T, int32_t Code>
struct TypeCode {
    using type = T;
    static constexpr int32_t code = Code;
};

template <typename... Codes>
struct TypeList {};

using CastTypes = TypeList<TypeCode<float, DT_FLOAT>, TypeCode<Half, DT_FLOAT16>, TypeCode<int8_t, DT_INT8>,
                           TypeCode<int32_t, DT_INT32>, TypeCode<uint8_t, DT_UINT8>, TypeCode<int16_t, DT_INT16>,
                           TypeCode<uint16_t, DT_UINT16>, TypeCode<uint32_t, DT_UINT32>,
                           TypeCode<int64_t, DT_INT64>, TypeCode<uint64_t, DT_UINT64>,
                           TypeCode<double, DT_DOUBLE>, TypeCode<Bool8, DT_BOOL>>;

// Per source code, the routine of each destination code; built once.
using CastTable = support::TypeTable<support::TypeTable<CastRoutine>>;

template <typename Src, typename... Dsts>
void AddRow(CastTable &table, TypeList<Dsts...>)
{
    support::TypeTable<CastRoutine> row;
    (row.Set(Dsts::code, &ConvertElements<typename Src::type, typename Dsts::type>), ...);
    table.Set(Src::code, row);
}

template <typename... Srcs>
CastTable BuildCastTable(TypeList<Srcs...>)
{
    CastTable table;
    (AddRow<Srcs>(table, CastTypes{}), ...);
    return table;
}

CastRoutine FindCast(int32_t src, int32_t dst)
{
    static const CastTable table = BuildCastTable(CastTypes{});
    return table.Find(src).Find(dst);
}

} // namespace

uint32_t CastKernel::ParseKernelParam()
{
    if (nodeDef_.outputs_size() < 1 || nodeDef_.inputs_size() < 1) {
        KERNEL_LOG_ERROR("Cast needs one input and one output, got %d inputs and %d outputs.",
                         nodeDef_.inputs_size(), nodeDef_.outputs_size());
        return kCastFailed;
    }
    dst_type_ = nodeDef_.outputs(0).tensor_type();
    src_type_ = nodeDef_.inputs(0).tensor_type();
    uint64_t count = 1;
    for (const auto &dim : nodeDef_.inputs(0).tensor_shape().dim()) {
        if (dim.size() < 0) {
            KERNEL_LOG_ERROR("Cast input dim size %ld is negative.", static_cast<long>(dim.size()));
            return kCastFailed;
        }
        const uint64_t size = static_cast<uint64_t>(dim.size());
        if (size != 0 && count > std::numeric_limits<uint64_t>::max() / size) {
            KERNEL_LOG_ERROR("Cast input element count overflows.");
            return kCastFailed;
        }
        count *= size;
    }
    element_num_ = count;
    return 0;
}

uint32_t CastKernel::DoCompute()
{
    const CastRoutine routine = FindCast(src_type_, dst_type_);
    if (routine == nullptr) {
        KERNEL_LOG_ERROR("Cast from data type %d to %d is not supported.", src_type_, dst_type_);
        return kCastFailed;
    }
    if (element_num_ != 0) {
        if (ioAddrs_.size() < 2) {
            KERNEL_LOG_ERROR("Cast needs 2 io addresses, got %zu.", ioAddrs_.size());
            return kCastFailed;
        }
        if (ioAddrs_[0] == 0 || ioAddrs_[1] == 0) {
            KERNEL_LOG_ERROR("Cast input or output address is null.");
            return kCastFailed;
        }
        const uint64_t srcSize = GetDataTypeSize(static_cast<uint32_t>(src_type_));
        const uint64_t dstSize = GetDataTypeSize(static_cast<uint32_t>(dst_type_));
        const uint64_t limit = std::numeric_limits<uint64_t>::max() / 2;
        if (element_num_ > limit / srcSize || element_num_ > limit / dstSize) {
            KERNEL_LOG_ERROR("Cast element count %lu is too large.", static_cast<unsigned long>(element_num_));
            return kCastFailed;
        }
    }
    return routine(ioAddrs_, element_num_);
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(Cast, aicpu::CastKernel)
