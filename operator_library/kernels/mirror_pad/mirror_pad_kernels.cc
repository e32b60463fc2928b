// MirrorPad and MirrorPadGrad: parameter parsing, dispatch by element type
// and paddings type, the forward padding through the mirror-pad expression
// and the gradient folded in a scratch buffer.
#include "mirror_pad_kernels.h"

#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "helvast.h"
#include "mirror_pad_compute.h"
#include "sequence_loss/tensor_view.h"

namespace aicpu {
namespace {

// The mode constants double as the offset passed to PadForward and FoldBorders, so their values
// matter: 0 repeats the edge element, 1 skips it. The row 1 2 3 with a before border of 2 becomes
// 2 1 1 2 3 under 0 and 3 2 1 2 3 under 1.
constexpr int32_t kModeSymmetric = 0;
constexpr int32_t kModeReflect = 1;
// The addresses are taken by position: x (or the gradient) at 0, paddings at 1, output at 2.
// RunRoutine refuses a shorter list, which is what keeps the fixed indices used in the routines
// within bounds.
constexpr size_t kMirrorPadIoAddrs = 3;
constexpr int kMirrorPadInputs = 2;
// This limits only launches that really pad. Both routines finish a plain copy before they test
// it, so an unpadded tensor of higher rank still goes through.
constexpr int kMaxEigenRank = mirror_pad::kMaxFoldRank;
// Extents, strides and element counts are 32-bit in the maps and the
// expression: every one must stay at or below this.
constexpr int64_t kMaxIndex = INT32_MAX;

using mirror_pad::FoldElement;

// The index is not checked here, and an address of 0 comes back as a null pointer. The routines
// therefore test the raw address before they read or write through the result.
void *AddrAt(const std::vector<uint64_t> &addrs, size_t i)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(addrs[i]));
}

// Number of elements of a shape whose extents are not negative (callers
// refuse negative extents first), saturated just above kMaxIndex so a
// too-large tensor is seen as such.
int64_t SaturatedCount(const std::vector<int64_t> &dims)
{
    // Starting at 1 gives an empty list of extents, a scalar, its one element.
    int64_t count = 1;
    // Zeros are looked for in a pass of their own. An extent list such as {2^31, 0} would
    // otherwise saturate although the tensor is empty, and the division below would meet a zero
    // divisor.
    for (int64_t d : dims) {
        if (d == 0) {
            return 0;
        }
    }
    for (int64_t d : dims) {
        // Dividing the limit tests the product before it is formed, so the multiplication cannot
        // overflow. For {65536, 32768} the second step compares 65536 with 2147483647 / 32768 =
        // 65535 and returns 2^31.
        if (d > kMaxIndex || count > kMaxIndex / d) {
            return kMaxIndex + 1;
        }
        count *= d;
    }
    return count;
}

// The checks both routines make once the output shape is known, before any
// tensor data is read: 32-bit counts, addresses of tensors with elements and
// the described output room. Returns the refusal's text, empty when the
// launch may go on.
std::string CheckLaunchTensors(const std::vector<uint64_t> &io, int64_t inCount, int64_t outCount,
                               size_t elementSize, int64_t room)
{
    // A saturated count is exactly one above the limit, so this test catches it. After it both
    // counts are exact, which the callers rely on when they compare counts or size a buffer.
    if (inCount > kMaxIndex || outCount > kMaxIndex) {
        return "element count of input or output is 2^31 or more, beyond the kernel's 32-bit indexing";
    }
    // Only a tensor with elements needs an address; an empty one may come with 0. The paddings
    // address is not tested here because the callers had to read the paddings already to get the
    // output shape.
    if (inCount > 0 && io[0] == 0) {
        return "input x has a null address";
    }
    if (outCount > 0 && io[2] == 0) {
        return "output has a null address";
    }
    // The count is below 2^31 at this point, so multiplying by an element width of a few bytes
    // stays well within 64 bits. The order of this line and the count test matters.
    const int64_t need = outCount * static_cast<int64_t>(elementSize);
    // An unknown room skips the test, and a room larger than needed is accepted.
    if (room != kOutputRoomUnknown && room < need) {
        char text[96];
        snprintf_s(text, sizeof(text), sizeof(text) - 1, "output room: %lld bytes, but %lld bytes needed",
                   static_cast<long long>(room), static_cast<long long>(need));
        return text;
    }
    return std::string();
}

// The checks of one axis that come before the mode's bound: both amounts
// non-negative, the extent within the 32-bit indexing. Returns the
// refusal's text, empty when the axis may go on.
template <typename P>
std::string CheckAxis(P before, P after, int64_t extent, int32_t axis)
{
    if (before < 0 || after < 0) {
        return "paddings must be non-negative";
    }
    // The lower bound only makes the callers' cast to int32_t exact. A negative extent passes here
    // and is refused by the padding bound that follows: the amounts are at least 0, so they always
    // exceed it. That is why SaturatedCount sees no negative extent from these shapes.
    if (extent > kMaxIndex || extent < INT32_MIN) {
        char text[96];
        snprintf_s(text, sizeof(text), sizeof(text) - 1,
                   "input dim_size[%d]: %lld is beyond the kernel's 32-bit indexing", axis,
                   static_cast<long long>(extent));
        return text;
    }
    return std::string();
}

// ---------------------------------------------------------------- forward

template <typename T, typename P>
uint32_t CalMirrorPad(int32_t mode, std::vector<uint64_t> &ioAddrs, std::vector<int64_t> &xShape,
                      std::vector<int64_t> &paddingsShape, int64_t outputRoom)
{
    TensorView input(AddrAt(ioAddrs, 0), xShape);
    TensorView paddingsView(AddrAt(ioAddrs, 1), paddingsShape);
    const int32_t rank = static_cast<int32_t>(xShape.size());
    // The mode has to be settled first: the bound below treats whatever is not symmetric as
    // reflect, and the value later goes to PadForward as an index offset.
    if (mode != kModeSymmetric && mode != kModeReflect) {
        KERNEL_LOG_ERROR("invalid mode: %d", mode);
        return kMirrorPadParamInvalid;
    }
    // With rank 0 the loop below reads no paddings, so their address may then be null.
    if (rank > 0 && ioAddrs[1] == 0) {
        KERNEL_LOG_ERROR("paddings has a null address");
        return kMirrorPadParamInvalid;
    }
    const P *paddings = static_cast<const P *>(paddingsView.data());
    // ParseKernelParam has required a two-dimensional paddings shape with 2 columns, so this index
    // exists and the pair of axis i lies at elements 2i and 2i + 1.
    const int64_t columns = paddingsShape[1];

    std::vector<int64_t> outShape;
    std::vector<std::array<int32_t, 2>> pairs;
    for (int32_t i = 0; i < rank; ++i) {
        const P before = paddings[i * columns];
        const P after = paddings[i * columns + 1];
        const int64_t extent64 = input.dim_size(i);
        const std::string axisRefusal = CheckAxis(before, after, extent64, i);
        if (!axisRefusal.empty()) {
            KERNEL_LOG_ERROR("%s", axisRefusal.c_str());
            return kMirrorPadParamInvalid;
        }
        const int32_t extent = static_cast<int32_t>(extent64);
        // A symmetric border can mirror the whole extent, a reflected one has to leave out the
        // edge element. With extent 3 the largest border is 3 in symmetric mode and 2 in reflect
        // mode; one more would make PadForward read beyond the input row. In reflect mode an
        // extent of 0 is refused even without padding.
        const bool tooLarge = mode == kModeSymmetric ? (before > extent || after > extent)
                                                     : (before >= extent || after >= extent);
        if (tooLarge) {
            KERNEL_LOG_ERROR("before: %d, after: %d, input dim_size[%d]: %d", static_cast<int32_t>(before),
                             static_cast<int32_t>(after), i, extent);
            return kMirrorPadParamInvalid;
        }
        // Both pairs are at most the extent here, so the sum is exact in 64
        // bits; the 32-bit sum could wrap.
        const int64_t outExtent = static_cast<int64_t>(before) + extent + static_cast<int64_t>(after);
        // Valid borders can still make an axis too long: an extent of 1500000000 with a symmetric
        // before border of 1000000000 would give 2500000000.
        if (outExtent > kMaxIndex) {
            KERNEL_LOG_ERROR("output dim_size[%d]: %lld is beyond the kernel's 32-bit indexing", i,
                             static_cast<long long>(outExtent));
            return kMirrorPadParamInvalid;
        }
        // The output shape is built from x and the paddings. The shape described for the output
        // only enters through outputRoom.
        outShape.push_back(outExtent);
        // Both amounts are at most the 32-bit extent by now, so these casts lose nothing.
        pairs.push_back({static_cast<int32_t>(before), static_cast<int32_t>(after)});
    }

    const int64_t inCount = SaturatedCount(xShape);
    const int64_t outCount = SaturatedCount(outShape);
    const std::string refusal = CheckLaunchTensors(ioAddrs, inCount, outCount, sizeof(T), outputRoom);
    if (!refusal.empty()) {
        KERNEL_LOG_ERROR("%s", refusal.c_str());
        return kMirrorPadParamInvalid;
    }
    TensorView output(AddrAt(ioAddrs, 2), outShape);

    // Comparing counts is enough. A border on a non-empty tensor always raises the count, and the
    // saturated counts that could look equal were refused above. An empty x keeps its 0, since an
    // axis of extent 0 admits no border, so {0, 3} ends here even when its second axis is padded.
    if (inCount == outCount) {
        // Nothing is added: the output is the input. An empty tensor has
        // nothing to copy.
        if (outCount == 0) {
            return kMirrorPadOk;
        }
        const uint64_t dstSize = static_cast<uint64_t>(outCount) * sizeof(T);
        const uint64_t srcSize = static_cast<uint64_t>(inCount) * sizeof(T);
        // A scalar also takes this path: both of its counts are 1, so one element is copied.
        if (!support::CopyChunked(output.data(), input.data(), srcSize)) {
            KERNEL_LOG_ERROR("memcpy error, dst_size: %llu, src_size: %llu", static_cast<unsigned long long>(dstSize),
                             static_cast<unsigned long long>(srcSize));
            return kMirrorPadInnerError;
        }
        return kMirrorPadOk;
    }

    if (rank > kMaxEigenRank) {
        KERNEL_LOG_ERROR("unsuppored rank: %d", rank);
        return kMirrorPadParamInvalid;
    }
    // Elements are moved as raw bytes of their width.
    mirror_pad::PadShape shape;
    shape.rank = rank;
    for (int32_t d = 0; d < rank; ++d) {
        shape.dims[d] = static_cast<int32_t>(xShape[d]);
        shape.before[d] = pairs[d][0];
        shape.after[d] = pairs[d][1];
    }
    // Only the width of T matters here because padding does no arithmetic. The mode is handed over
    // as the mirror offset, and the bounds checked per axis keep every mirrored coordinate inside
    // the input.
    mirror_pad::PadForward(output.data(), input.data(), sizeof(T), shape, mode);
    return kMirrorPadOk;
}

// --------------------------------------------------------------- gradient

template <typename T, typename P>
uint32_t CalMirrorPadGrad(int32_t mode, std::vector<uint64_t> &ioAddrs, std::vector<int64_t> &xShape,
                          std::vector<int64_t> &paddingsShape, int64_t outputRoom)
{
    TensorView gradient(AddrAt(ioAddrs, 0), xShape);
    TensorView paddingsView(AddrAt(ioAddrs, 1), paddingsShape);
    const int32_t rank = static_cast<int32_t>(xShape.size());
    if (rank > 0 && ioAddrs[1] == 0) {
        KERNEL_LOG_ERROR("paddings has a null address");
        return kMirrorPadParamInvalid;
    }
    const auto paddings = paddingsView.AsEigenTensor<P, 2>();

    std::vector<int64_t> outShape;
    for (int32_t i = 0; i < rank; ++i) {
        const P before = paddings(i, 0);
        const P after = paddings(i, 1);
        const int64_t size64 = gradient.dim_size(i);
        const std::string axisRefusal = CheckAxis(before, after, size64, i);
        if (!axisRefusal.empty()) {
            KERNEL_LOG_ERROR("%s", axisRefusal.c_str());
            return kMirrorPadParamInvalid;
        }
        const int32_t size = static_cast<int32_t>(size64);
        // Exact: before and after can each be near the top of int64.
        const __int128 outSize = static_cast<__int128>(size) - before - after;
        // The bound is on the central extent that remains, since each border is folded onto that
        // part. A size of 6 with borders of 2 and 2 leaves 2, which symmetric mode accepts and
        // reflect mode refuses; a size of 7 leaves 3 and suits both. Borders larger than the size
        // make outSize negative, which fails either test.
        bool tooLarge;
        if (mode == kModeSymmetric) {
            tooLarge = outSize < before || outSize < after;
        } else if (mode == kModeReflect) {
            tooLarge = outSize <= before || outSize <= after;
        } else {
            KERNEL_LOG_ERROR("invalid mode: %d", mode);
            return kMirrorPadParamInvalid;
        }
        if (tooLarge) {
            KERNEL_LOG_ERROR("invalid paddings, before: %d, after: %d, out_size: %d", static_cast<int32_t>(before),
                             static_cast<int32_t>(after), static_cast<int32_t>(outSize));
            return kMirrorPadGradPaddingsTooLarge;
        }
        // The tests above leave outSize no smaller than either border, so it is not negative and
        // fits the narrower type.
        outShape.push_back(static_cast<int64_t>(outSize));
    }

    const int64_t gradCount = SaturatedCount(xShape);
    const int64_t outCount = SaturatedCount(outShape);
    const std::string refusal = CheckLaunchTensors(ioAddrs, gradCount, outCount, sizeof(T), outputRoom);
    if (!refusal.empty()) {
        KERNEL_LOG_ERROR("%s", refusal.c_str());
        return kMirrorPadParamInvalid;
    }

    // Any border shrinks its axis, so equal shapes mean no padding at all. An empty gradient
    // padded on another axis, such as {0, 6} folding to {0, 4}, differs in shape and is handled
    // further down.
    if (outShape == xShape) {
        // Nothing was padded: the gradient passes through. An empty one has
        // nothing to copy.
        if (gradCount == 0) {
            return kMirrorPadOk;
        }
        const uint64_t bytes = static_cast<uint64_t>(gradCount) * sizeof(T);
        if (!support::CopyChunked(AddrAt(ioAddrs, 2), gradient.data(), bytes)) {
            KERNEL_LOG_ERROR("memcpy error, size: %llu", static_cast<unsigned long long>(bytes));
            return kMirrorPadInnerError;
        }
        return kMirrorPadOk;
    }

    if (rank > kMaxEigenRank) {
        KERNEL_LOG_ERROR("unsupported rank: %d", rank);
        return kMirrorPadParamInvalid;
    }
    if (gradCount == 0) {
        // An empty gradient (an unpadded extent 0): nothing to fold or write.
        return kMirrorPadOk;
    }
    // The scratch buffer has the gradient's extents, so the folding leaves the input gradient
    // unchanged. FoldBorders fills it before reading it, so it needs no initial values here. The
    // nothrow form reports a failed allocation as null, which becomes an error code, and the
    // buffer is released on return.
    std::unique_ptr<T[]> buffer(new (std::nothrow) T[static_cast<size_t>(gradCount)]);
    if (buffer == nullptr) {
        KERNEL_LOG_ERROR("malloc error");
        return kMirrorPadInnerError;
    }
    // The checks above keep every extent and padding within 32 bits.
    mirror_pad::FoldShape shape;
    shape.rank = rank;
    for (int32_t d = 0; d < rank; ++d) {
        shape.dims[d] = static_cast<int32_t>(xShape[d]);
        shape.before[d] = static_cast<int32_t>(paddings(d, 0));
        shape.after[d] = static_cast<int32_t>(paddings(d, 1));
    }
    using U = FoldElement<T>;
    // The mode again serves as the mirror offset. For the gradient 1 2 3 4 5 with borders 1 and 1,
    // symmetric mode adds 1 to the 2 and 5 to the 4, giving 3 3 9; reflect mode adds both to the
    // 3, giving 2 9 4.
    mirror_pad::FoldBorders<U>(static_cast<U *>(AddrAt(ioAddrs, 2)), static_cast<const U *>(gradient.data()),
                               reinterpret_cast<U *>(buffer.get()), shape, mode);
    return kMirrorPadOk;
}

// ---------------------------------------------------------------- dispatch

using RoutineTable = std::map<int32_t, std::map<int32_t, MirrorPadRoutine>>;

// The 23 (element type, paddings type) pairs. bool runs the int8 routines
// (its bytes are padded or summed as signed 8-bit values); uint64 has a
// routine for int32 paddings only.
template <template <typename, typename> class Routine>
RoutineTable BuildRoutineTable()
{
    // A pair without an entry is not an error here; RunRoutine finds it missing and refuses the
    // launch. The element type chosen decides the arithmetic of the gradient's sums, but for the
    // forward padding only the element width.
    return {
        {DT_FLOAT, {{DT_INT32, Routine<float, int32_t>::Run}, {DT_INT64, Routine<float, int64_t>::Run}}},
        {DT_FLOAT16,
         {{DT_INT32, Routine<Eigen::half, int32_t>::Run}, {DT_INT64, Routine<Eigen::half, int64_t>::Run}}},
        {DT_INT8, {{DT_INT32, Routine<int8_t, int32_t>::Run}, {DT_INT64, Routine<int8_t, int64_t>::Run}}},
        {DT_INT32, {{DT_INT32, Routine<int32_t, int32_t>::Run}, {DT_INT64, Routine<int32_t, int64_t>::Run}}},
        {DT_UINT8, {{DT_INT32, Routine<uint8_t, int32_t>::Run}, {DT_INT64, Routine<uint8_t, int64_t>::Run}}},
        {DT_INT16, {{DT_INT32, Routine<int16_t, int32_t>::Run}, {DT_INT64, Routine<int16_t, int64_t>::Run}}},
        {DT_UINT16, {{DT_INT32, Routine<uint16_t, int32_t>::Run}, {DT_INT64, Routine<uint16_t, int64_t>::Run}}},
        {DT_UINT32, {{DT_INT32, Routine<uint32_t, int32_t>::Run}, {DT_INT64, Routine<uint32_t, int64_t>::Run}}},
        {DT_INT64, {{DT_INT32, Routine<int64_t, int32_t>::Run}, {DT_INT64, Routine<int64_t, int64_t>::Run}}},
        {DT_UINT64, {{DT_INT32, Routine<uint64_t, int32_t>::Run}}},
        {DT_DOUBLE, {{DT_INT32, Routine<double, int32_t>::Run}, {DT_INT64, Routine<double, int64_t>::Run}}},
        {DT_BOOL, {{DT_INT32, Routine<int8_t, int32_t>::Run}, {DT_INT64, Routine<int8_t, int64_t>::Run}}},
    };
}

// A function template cannot be passed as a template template argument, so the routine is wrapped
// in a struct. That lets BuildRoutineTable serve both directions with one table.
template <typename T, typename P>
struct ForwardRoutine {
    static uint32_t Run(int32_t mode, std::vector<uint64_t> &io, std::vector<int64_t> &x, std::vector<int64_t> &p,
                        int64_t room)
    {
        return CalMirrorPad<T, P>(mode, io, x, p, room);
    }
};

template <typename T, typename P>
struct GradientRoutine {
    static uint32_t Run(int32_t mode, std::vector<uint64_t> &io, std::vector<int64_t> &x, std::vector<int64_t> &p,
                        int64_t room)
    {
        return CalMirrorPadGrad<T, P>(mode, io, x, p, room);
    }
};

// A tensor without a described shape yields the same empty list as a scalar. A caller that has to
// tell them apart must test has_tensor_shape itself, as RunRoutine does for the output.
std::vector<int64_t> DescribedDims(const aicpuops::Tensor &tensor)
{
    std::vector<int64_t> dims;
    if (tensor.has_tensor_shape()) {
        for (const auto &d : tensor.tensor_shape().dim()) {
            dims.push_back(d.size());
        }
    }
    return dims;
}

} // namespace

// This fills the mode, types and shapes that RunRoutine later passes on, so it has to succeed
// before DoCompute. The shapes are appended to the members without clearing them, so they must be
// empty on entry.
uint32_t MirrorPadKernelCommon::ParseKernelParam()
{
    // The lookup works on a copy, so a missing "mode" is not added to the
    // node description.
    auto attrs = nodeDef_.attrs();
    const aicpuops::AttrValue &modeValue = attrs["mode"];
    // An attribute that holds no string matches neither mode name and is refused below.
    const std::string mode = modeValue.value_case() == aicpuops::AttrValue::kS ? modeValue.s() : std::string();
    if (mode == "SYMMETRIC") {
        mode_ = kModeSymmetric;
    } else if (mode == "REFLECT") {
        mode_ = kModeReflect;
    } else {
        KERNEL_LOG_ERROR("invalid mode: %s", mode.c_str());
        return kMirrorPadParamInvalid;
    }
    if (nodeDef_.inputs_size() < kMirrorPadInputs) {
        KERNEL_LOG_ERROR("inputs num: %d, but x and paddings are needed", nodeDef_.inputs_size());
        return kMirrorPadParamInvalid;
    }
    x_dtype_ = nodeDef_.inputs(0).tensor_type();
    for (int64_t d : DescribedDims(nodeDef_.inputs(0))) {
        x_shape_.push_back(d);
    }
    paddings_dtype_ = nodeDef_.inputs(1).tensor_type();
    for (int64_t d : DescribedDims(nodeDef_.inputs(1))) {
        paddings_shape_.push_back(d);
    }
    if (paddings_dtype_ != DT_INT32 && paddings_dtype_ != DT_INT64) {
        KERNEL_LOG_ERROR("invalid type of paddings_dtype_: %d", paddings_dtype_);
        return kMirrorPadParamInvalid;
    }
    // This test has to stay ahead of the next two, which index the shape at 1 and 0.
    if (paddings_shape_.size() != 2) {
        KERNEL_LOG_ERROR("invalid paddings shape size: %d", static_cast<int32_t>(paddings_shape_.size()));
        return kMirrorPadParamInvalid;
    }
    if (paddings_shape_[1] != 2) {
        KERNEL_LOG_ERROR("invalid paddings shape dim_1 size: %d", static_cast<int32_t>(paddings_shape_[1]));
        return kMirrorPadParamInvalid;
    }
    // One row of paddings per axis is what lets the routines loop over the rank of x without
    // testing the paddings' size again. A scalar x thus needs paddings of shape {0, 2}.
    if (paddings_shape_[0] != static_cast<int64_t>(x_shape_.size())) {
        KERNEL_LOG_ERROR("x_shape dims: %d not equal to paddings shape dim_0: %d",
                         static_cast<int32_t>(x_shape_.size()), static_cast<int32_t>(paddings_shape_[0]));
        return kMirrorPadParamInvalid;
    }
    return kMirrorPadOk;
}

uint32_t MirrorPadKernelCommon::RunRoutine(const std::map<int32_t, std::map<int32_t, MirrorPadRoutine>> &table)
{
    if (ioAddrs_.size() < kMirrorPadIoAddrs) {
        KERNEL_LOG_ERROR("io address num: %zu, but x, paddings and output are needed", ioAddrs_.size());
        return kMirrorPadParamInvalid;
    }
    const MirrorPadRoutine *routine = nullptr;
    const auto outer = table.find(x_dtype_);
    if (outer != table.end()) {
        const auto inner = outer->second.find(paddings_dtype_);
        // The element type can be known while the paddings type is not: uint64 data with int64
        // paddings reaches this line and gets no routine. The pointer refers into the table, which
        // must outlive the call made through it.
        routine = inner == outer->second.end() ? nullptr : &inner->second;
    }
    if (routine == nullptr) {
        KERNEL_LOG_ERROR("no routine for x data type %d with paddings data type %d", x_dtype_, paddings_dtype_);
        return kMirrorPadParamInvalid;
    }

    // Room the launch describes for the output: its byte size, or the bytes
    // of a fully known shape; the smaller when both are given.
    int64_t room = kOutputRoomUnknown;
    if (nodeDef_.outputs_size() > 0) {
        const aicpuops::Tensor &out = nodeDef_.outputs(0);
        // A size of 0 counts as not given, so it does not limit the output by itself.
        if (out.data_size() > 0) {
            // Sizes beyond the signed range are clamped, because a plain cast could turn them
            // negative and make the room look too small.
            room = out.data_size() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                       : static_cast<int64_t>(out.data_size());
        }
        if (out.has_tensor_shape() && !out.tensor_shape().unknown_rank()) {
            const std::vector<int64_t> dims = DescribedDims(out);
            bool known = true;
            // A negative extent marks the shape as not fully known, and it is then left out of the
            // room.
            for (int64_t d : dims) {
                known = known && d >= 0;
            }
            if (known) {
                // Saturation does no harm here: a shape of 2^31 elements or more counts as 2^31,
                // still more than any output that CheckLaunchTensors lets through.
                const int64_t count = SaturatedCount(dims);
                const int64_t bytes = count * static_cast<int64_t>(GetDataTypeSize(static_cast<uint32_t>(x_dtype_)));
                // For a float output with a described size of 64 bytes and shape {3, 4}, the shape
                // gives 12 * 4 = 48 and the room becomes 48.
                room = room == kOutputRoomUnknown || bytes < room ? bytes : room;
            }
        }
    }
    return (*routine)(mode_, ioAddrs_, x_shape_, paddings_shape_, room);
}

uint32_t MirrorPadKernel::DoCompute()
{
    // The table is a temporary that lives until the end of this statement, so the routine pointer
    // that RunRoutine takes from it stays valid during the call.
    return RunRoutine(BuildRoutineTable<ForwardRoutine>());
}

uint32_t MirrorPadGradKernel::DoCompute()
{
    return RunRoutine(BuildRoutineTable<GradientRoutine>());
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(MirrorPad, aicpu::MirrorPadKernel)
TOLVANE_BASE_KERNEL_ENTRY(MirrorPadGrad, aicpu::MirrorPadGradKernel)
