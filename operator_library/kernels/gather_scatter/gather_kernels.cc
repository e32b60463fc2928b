#include "gather_kernels.h"

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <type_traits>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"
#include "pollex/sharder.h"
#include "aicpu/stream_store.h"

namespace aicpu {
namespace {

using support::CheckedProduct;

constexpr uint32_t kOk = 0;
constexpr uint32_t kParseFailed = 1;
constexpr uint32_t kFailed = 2;
constexpr uint64_t kLimit32 = INT32_MAX;  // sizes that the index arithmetic keeps in 32 bits

using ShapeVec = std::vector<int64_t>;


// Unit size of the gather passes: about one unit per hardware thread.
int64_t UnitPerThread(uint64_t total)
{
    const uint64_t c = std::thread::hardware_concurrency();
    return c == 0 ? 0 : static_cast<int64_t>(total / c);
}

// Data-type codes that GatherD and Scatter move as raw elements of their
// width (bfloat16 only in GatherD).
constexpr int32_t kCopyCodes[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 27};

// Per-index-type tables of one kernel: the task for int32 and for int64
// indexes, each keyed by the data-type code.
template <typename Fn>
struct IndexTables {
    support::TypeTable<Fn> index32;
    support::TypeTable<Fn> index64;

    const support::TypeTable<Fn> *For(int32_t indexType) const
    {
        return indexType == DT_INT32 ? &index32 : indexType == DT_INT64 ? &index64 : nullptr;
    }
};

// The table that moves every code of kCopyCodes as raw elements of its
// width: Task<I, U>::Run for index type I and unsigned element type U.
template <typename Fn, template <typename, typename> class Task>
IndexTables<Fn> WidthTables(bool withBFloat16)
{
    IndexTables<Fn> t;
    auto set = [&t]<typename U>(int32_t code, U) {
        t.index32.Set(code, &Task<int32_t, U>::Run);
        t.index64.Set(code, &Task<int64_t, U>::Run);
    };
    for (int32_t code : kCopyCodes) {
        if (code == DT_BFLOAT16 && !withBFloat16) {
            continue;
        }
        switch (support::ElementSize(code)) {
            case 1:
                set(code, uint8_t{});
                break;
            case 2:
                set(code, uint16_t{});
                break;
            case 4:
                set(code, uint32_t{});
                break;
            default:
                set(code, uint64_t{});
                break;
        }
    }
    return t;
}

// The layout of a gather along one axis. `indexed` is the tensor addressed
// through the index values (its size on the axis bounds them), `walked` the
// one whose positions the index tensor follows element by element. Both have
// one rank and agree off the axis; the slices must fit the 32-bit index
// arithmetic and both tensors must be addressable in bytes.
struct AxisLayout {
    int32_t axis = 0;
    uint64_t before = 0;     // elements before the axis
    uint64_t after = 0;      // elements after the axis
    uint64_t atIndexed = 0;  // axis size of the indexed tensor
    uint64_t atWalked = 0;   // axis size of the walked tensor
};

// Names used in the refusal lines of one kernel.
struct AxisNames {
    const char *kernel;   // "GatherKernel"
    const char *tensors;  // "input, index and output"
};

bool CheckAxisLayout(const AxisNames &names, int32_t dim, const ShapeVec &indexed, const ShapeVec &walked,
                     bool othersAgree, uint64_t elementSize, AxisLayout &out)
{
    const int32_t r = static_cast<int32_t>(indexed.size());
    if (dim >= r || dim < -r) {
        KERNEL_LOG_ERROR("The value of 'dim' should be in [%d, %d), but got %d", -r, r, dim);
        return false;
    }
    out.axis = dim < 0 ? dim + r : dim;
    bool agree = othersAgree && walked.size() == indexed.size();
    for (size_t k = 0; agree && k < indexed.size(); ++k) {
        agree = indexed[k] >= 0 && (static_cast<int32_t>(k) == out.axis || indexed[k] == walked[k]);
    }
    uint64_t walkedElems = 0;
    uint64_t indexedElems = 0;
    if (!agree || !CheckedProduct(walked, 0, out.axis, out.before) ||
        !CheckedProduct(walked, out.axis + 1, walked.size(), out.after) ||
        !CheckedProduct(walked, 0, walked.size(), walkedElems) ||
        !CheckedProduct(indexed, 0, indexed.size(), indexedElems) || walkedElems > UINT64_MAX / elementSize ||
        indexedElems > UINT64_MAX / elementSize) {
        KERNEL_LOG_ERROR("%s: the shapes of %s must agree on every axis but %d.", names.kernel, names.tensors,
                         out.axis);
        return false;
    }
    out.atIndexed = static_cast<uint64_t>(indexed[out.axis]);
    out.atWalked = static_cast<uint64_t>(walked[out.axis]);
    const uint64_t after = out.after;
    if (out.atIndexed > kLimit32 || (after != 0 && (out.atIndexed > kLimit32 / after || out.atWalked > kLimit32 / after))) {
        KERNEL_LOG_ERROR("%s: slices of %lu x %lu or %lu x %lu elements are not supported.", names.kernel,
                         static_cast<unsigned long>(after), static_cast<unsigned long>(out.atIndexed),
                         static_cast<unsigned long>(after), static_cast<unsigned long>(out.atWalked));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- GatherD

// Gathers output positions [begin, end): output[p] is input at p's
// coordinates with the axis coordinate replaced by index[p]. An index out of
// range stops the range; its remaining positions are zeroed, so every output
// element is written once by the worker that owns it.
template <typename I, typename T>
bool GatherRange(const T *input, const I *index, T *output, int64_t begin, int64_t end, uint64_t atAxisIn,
                 uint64_t atAxisOut, uint64_t after)
{
    const int64_t L = static_cast<int64_t>(atAxisIn);
    const uint64_t outSlice = after * atAxisOut;
    const uint64_t inSlice = after * atAxisIn;
    // The position is split into (offset after the axis, slice) once per
    // range and then stepped, so the loop divides nothing.
    const uint64_t first = static_cast<uint64_t>(begin);
    uint64_t inner = first % after;
    uint64_t inSliceAt = first % outSlice;
    uint64_t base = first / outSlice * inSlice;
    for (int64_t p = begin; p < end; ++p) {
        int64_t j = static_cast<int64_t>(index[p]);
        if (j >= L || j < -L) {
            KERNEL_LOG_ERROR("The value of 'index' tensor must be in [%d, %d), but got %d", static_cast<int32_t>(-L),
                             static_cast<int32_t>(L), static_cast<int32_t>(j));
            std::memset(output + p, 0, static_cast<size_t>(end - p) * sizeof(T));
            return false;
        }
        if (j < 0) {
            j += L;
        }
        output[p] = input[inner + base + static_cast<uint64_t>(j) * after];
        if (++inner == after) {
            inner = 0;
        }
        if (++inSliceAt == outSlice) {
            inSliceAt = 0;
            base += inSlice;
        }
    }
    return true;
}

// Elements of output below which a gather stays on the calling thread, and
// the least elements of one range of the sharder.
constexpr uint64_t kGatherInlineElements = 32768;
constexpr uint64_t kGatherRangeElements = 16384;

// Index bytes asked for ahead of the one being read along the last axis:
// the index is the widest stream of the gather and the hardware's own look
// ahead stops at each page's end, so the next page's lines are asked for
// before the reads reach it.
constexpr uint64_t kIndexAhead = 4096;

// Rows [beginRow, endRow) of a gather along the last axis: output row r is
// input row r read at the row's indexes. Each index is read once: an index
// in [0, L) is used as it stands behind one compare whose branch is almost
// never taken, a negative one in [-L, 0) is counted from the row's end on
// that rare branch. The first index out of range sends the rest of the
// range through GatherRange, which logs it and zeroes the range from it to
// the range's end; the result is then GatherRange's.
// A row is read at positions no prefetcher can foresee, but the rows come in
// order: while one row is gathered, the next row is asked for, one cache
// line per line's worth of output, so its first reads hit.
// With kStream the output is written with streaming stores (4-byte elements
// two at a time, from an 8-byte boundary on); the caller fences them.
template <typename I, typename T, bool kStream>
bool GatherRows(const T *input, const I *index, T *output, uint64_t rows, uint64_t atAxisIn, uint64_t atAxisOut,
                int64_t beginRow, int64_t endRow)
{
    const uint64_t L = atAxisIn;
    constexpr uint64_t kLine = 64;
    constexpr uint64_t kPerLine = kLine / sizeof(T);
    constexpr uint64_t kIndexBytesPerLine = kPerLine * sizeof(I);
    constexpr bool kPairs = kStream && sizeof(T) == 4;
    const auto end = static_cast<int64_t>(static_cast<uint64_t>(endRow) * atAxisOut);
    const char *indexEnd = reinterpret_cast<const char *>(index + rows * atAxisOut);
    for (int64_t r = beginRow; r < endRow; ++r) {
        const T *in = input + static_cast<uint64_t>(r) * atAxisIn;
        const uint64_t rowStart = static_cast<uint64_t>(r) * atAxisOut;
        const I *idx = index + rowStart;
        T *out = output + rowStart;
        // The next row's lines, up to its end (none after the input's
        // last row). A range may end on this row: the sharder usually
        // hands the same thread the range that follows.
        const char *ahead = reinterpret_cast<const char *>(in + atAxisIn);
        const char *aheadEnd = static_cast<uint64_t>(r) + 1 < rows ? ahead + atAxisIn * sizeof(T) : ahead;
        const char *indexAhead = reinterpret_cast<const char *>(idx) + kIndexAhead;
        // The input position of idx[c], or L when the index is out of range.
        auto at = [&](uint64_t c) {
            // Widened with its sign, so a negative index compares above L.
            auto j = static_cast<uint64_t>(static_cast<int64_t>(idx[c]));
            if (j >= L) [[unlikely]] {
                // Negative: inside exactly when j + L (mod 2^64) < L.
                const uint64_t wrapped = j + L;
                j = idx[c] < 0 && wrapped < L ? wrapped : L;
            }
            return j;
        };
        auto put = [&](uint64_t c, T value) {
            if constexpr (kStream) {
                stream::Store(out + c, value);
            } else {
                out[c] = value;
            }
        };
        auto rest = [&](uint64_t c) {
            return GatherRange(input, index, output, static_cast<int64_t>(rowStart + c), end, atAxisIn, atAxisOut, 1);
        };
        uint64_t c = 0;
        if constexpr (kPairs) {
            if (reinterpret_cast<uintptr_t>(out) % 8 != 0 && atAxisOut != 0) {
                const uint64_t j = at(0);
                if (j >= L) [[unlikely]] {
                    return rest(0);
                }
                put(0, in[j]);
                c = 1;
            }
        }
        for (; c + kPerLine <= atAxisOut; c += kPerLine) {
            if (ahead < aheadEnd) {
                __builtin_prefetch(ahead);
                ahead += kLine;
            }
            if (indexAhead < indexEnd) {
                for (uint64_t b = 0; b < kIndexBytesPerLine; b += kLine) {
                    __builtin_prefetch(indexAhead + b);
                }
            }
            indexAhead += kIndexBytesPerLine;
            if constexpr (kPairs) {
                for (uint64_t k = c; k < c + kPerLine; k += 2) {
                    const uint64_t j0 = at(k);
                    const uint64_t j1 = at(k + 1);
                    if ((j0 >= L) | (j1 >= L)) [[unlikely]] {
                        return rest(k);
                    }
                    stream::StorePair(out + k, in[j0], in[j1]);
                }
            } else {
                for (uint64_t k = c; k < c + kPerLine; ++k) {
                    const uint64_t j = at(k);
                    if (j >= L) [[unlikely]] {
                        return rest(k);
                    }
                    put(k, in[j]);
                }
            }
        }
        for (; c < atAxisOut; ++c) {
            const uint64_t j = at(c);
            if (j >= L) [[unlikely]] {
                return rest(c);
            }
            put(c, in[j]);
        }
    }
    return true;
}

// A gather along the last axis (see GatherRows). The sharder takes whole
// rows. An output of stream::kMinBytes or more is written with streaming
// stores: it is not read back before it leaves the caches, and those stores
// do not read its lines in first.
template <typename I, typename T>
uint32_t GatherLastAxis(const T *input, const I *index, T *output, uint64_t rows, uint64_t atAxisIn,
                        uint64_t atAxisOut)
{
    const uint64_t total = rows * atAxisOut;
    const bool streaming = stream::kStorable<T> && total * sizeof(T) >= stream::kMinBytes;
    std::atomic<bool> failed(false);
    auto shard = [&](int64_t beginRow, int64_t endRow) {
        bool ok = true;
        if constexpr (stream::kStorable<T>) {
            if (streaming) {
                ok = GatherRows<I, T, true>(input, index, output, rows, atAxisIn, atAxisOut, beginRow, endRow);
                stream::StreamFence();
            }
        }
        if (!streaming) {
            ok = GatherRows<I, T, false>(input, index, output, rows, atAxisIn, atAxisOut, beginRow, endRow);
        }
        if (!ok) {
            failed.store(true, std::memory_order_relaxed);
        }
    };
    if (total < kGatherInlineElements) {
        shard(0, static_cast<int64_t>(rows));
    } else {
        const uint64_t unitRows = std::max<uint64_t>(1, kGatherRangeElements / atAxisOut);
        SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(rows), static_cast<int64_t>(unitRows), shard);
    }
    return failed.load() ? kFailed : kOk;
}

template <typename I, typename T>
uint32_t Gather(const T *input, const I *index, T *output, uint64_t dimBeforeAxis, uint64_t dimAtAxisInput,
                uint64_t dimAtAxisOutput, uint64_t dimAfterAxis)
{
    if (dimAfterAxis == 0) {
        KERNEL_LOG_ERROR("dim_after_axis cannot be 0.");
        return kFailed;
    }
    const uint64_t total = dimBeforeAxis * dimAtAxisOutput * dimAfterAxis;
    if (total == 0) {
        return kOk;
    }
    if (dimAfterAxis == 1) {
        return GatherLastAxis(input, index, output, dimBeforeAxis, dimAtAxisInput, dimAtAxisOutput);
    }
    std::atomic<bool> failed(false);
    auto shard = [&](int64_t begin, int64_t end) {
        if (!GatherRange(input, index, output, begin, end, dimAtAxisInput, dimAtAxisOutput, dimAfterAxis)) {
            failed.store(true, std::memory_order_relaxed);
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(total), UnitPerThread(total), shard);
    return failed.load() ? kFailed : kOk;
}

template <typename I, typename T>
struct GatherTask {
    static uint32_t Run(const std::vector<uint64_t> &ioAddrs, const ShapeVec &inputShape, const ShapeVec &outputShape,
                        const ShapeVec &indexShape)
    {
        auto *dimAddr = support::IoPtr<int32_t>(ioAddrs, 1);
        const int32_t dim = *dimAddr;
        AxisLayout l;
        if (!CheckAxisLayout({"GatherKernel", "input, index and output"}, dim, inputShape, outputShape,
                             indexShape == outputShape, sizeof(T), l)) {
            return kFailed;
        }
        if (dim < 0) {
            // Callers read the normalised axis back from their dim tensor.
            *dimAddr = l.axis;
        }
        return Gather<I, T>(support::IoPtr<const T>(ioAddrs, 0), support::IoPtr<const I>(ioAddrs, 2),
                            support::IoPtr<T>(ioAddrs, 3), l.before, l.atIndexed, l.atWalked, l.after);
    }
};

// ---------------------------------------------------------------- GatherDGrad

// Adds one gradient element into a shared output element by compare-and-swap.
template <typename T>
void AtomicAdd(T *target, T value)
{
    std::atomic_ref<T> ref(*target);
    T seen = ref.load();
    T next;
    do {
        if constexpr (std::is_integral_v<T>) {
            using U = std::make_unsigned_t<T>;
            next = static_cast<T>(static_cast<U>(static_cast<U>(seen) + static_cast<U>(value)));
        } else {
            next = seen + value;
        }
    } while (!ref.compare_exchange_weak(seen, next, std::memory_order_seq_cst));
}

// Logical or of two bool bytes: 1 when their sum as integers is not 0.
void AtomicAddBool(uint8_t *target, uint8_t value)
{
    std::atomic_ref<uint8_t> ref(*target);
    uint8_t seen = ref.load();
    uint8_t next;
    do {
        next = (static_cast<unsigned>(seen) + static_cast<unsigned>(value)) != 0 ? 1 : 0;
    } while (!ref.compare_exchange_weak(seen, next, std::memory_order_seq_cst));
}

} // namespace

// Half-precision sum in single precision, rounded back to nearest-even.
void AtomicAddHalf(Eigen::half *target, Eigen::half value)
{
    std::atomic_ref<uint16_t> ref(*reinterpret_cast<uint16_t *>(target));
    uint16_t seen = ref.load();
    uint16_t next;
    do {
        const float sum = static_cast<float>(Eigen::numext::bit_cast<Eigen::half>(seen)) + static_cast<float>(value);
        next = Eigen::numext::bit_cast<uint16_t>(Eigen::half(sum));
    } while (!ref.compare_exchange_weak(seen, next, std::memory_order_seq_cst));
}

namespace {

template <typename T>
void AddInto(T *target, T value)
{
    if constexpr (std::is_same_v<T, Eigen::half>) {
        AtomicAddHalf(target, value);
    } else {
        AtomicAdd(target, value);
    }
}

template <typename I, typename T>
uint32_t GatherGrad(const I *index, const T *grad, T *output, uint64_t dimBeforeAxis, uint64_t dimAtAxisGrad,
                    uint64_t dimAtAxisOutput, uint64_t dimAfterAxis, bool logicalOr)
{
    const uint64_t outputSize = dimBeforeAxis * dimAtAxisOutput * dimAfterAxis;
    if (!support::FillChunked(output, outputSize * sizeof(T), 0)) {
        KERNEL_LOG_ERROR("Zeroing the output failed.");
        return kFailed;
    }
    if (dimAfterAxis == 0) {
        KERNEL_LOG_ERROR("dim_after_axis cannot be 0.");
        return kFailed;
    }
    const uint64_t total = dimAtAxisGrad * dimBeforeAxis * dimAfterAxis;
    std::atomic<uint8_t> failed(0);
    const int32_t L = static_cast<int32_t>(dimAtAxisOutput);
    const uint64_t A = dimAfterAxis;
    const uint64_t gradSlice = A * dimAtAxisGrad;
    const uint64_t outSlice = A * static_cast<uint64_t>(L);
    auto shard = [&](int64_t begin, int64_t end) {
        const uint64_t first = static_cast<uint64_t>(begin);
        uint64_t inner = first % A;
        uint64_t inSliceAt = first % gradSlice;
        uint64_t base = first / gradSlice * outSlice;
        for (int64_t p = begin; p < end; ++p) {
            int64_t j = static_cast<int64_t>(index[p]);
            if (j >= L || j < -static_cast<int64_t>(L)) {
                KERNEL_LOG_ERROR("The value of 'index' tensor must be in [%d, %d), but got %d", -L, L,
                                 static_cast<int32_t>(j));
                failed.store(1);
                return;
            }
            if (j < 0) {
                j += L;
            }
            const uint64_t target = inner + base + static_cast<uint64_t>(j) * A;
            if (++inner == A) {
                inner = 0;
            }
            if (++inSliceAt == gradSlice) {
                inSliceAt = 0;
                base += outSlice;
            }
            if constexpr (std::is_same_v<T, uint8_t>) {
                if (logicalOr) {
                    AtomicAddBool(&output[target], grad[p]);
                    continue;
                }
            }
            AddInto(&output[target], grad[p]);
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(total), UnitPerThread(total), shard);
    return failed.load() != 0 ? kFailed : kOk;
}

template <typename I, typename T, bool kLogicalOr = false>
uint32_t GatherDGradTask(const std::vector<uint64_t> &ioAddrs, const ShapeVec &gradShape, const ShapeVec &outputShape,
                         int32_t &dim)
{
    AxisLayout l;
    if (!CheckAxisLayout({"GatherDGradKernel", "grad and output"}, dim, outputShape, gradShape, true, sizeof(T), l)) {
        return kFailed;
    }
    dim = l.axis;
    return GatherGrad<I, T>(support::IoPtr<const I>(ioAddrs, 0), support::IoPtr<const T>(ioAddrs, 1),
                            support::IoPtr<T>(ioAddrs, 2), l.before, l.atWalked, l.atIndexed, l.after, kLogicalOr);
}

// ---------------------------------------------------------------- Scatter

template <typename T, typename I>
uint32_t ScatterTask(const std::vector<uint64_t> &ioAddrs, const ShapeVec &updatesShape, const ShapeVec &outputShape,
                     const ShapeVec &dataShape, const ShapeVec &indexShape)
{
    const auto *input = support::IoPtr<const T>(ioAddrs, 0);
    const int32_t dimValue = *support::IoPtr<const int32_t>(ioAddrs, 1);
    auto *index = support::IoPtr<I>(ioAddrs, 2);
    const auto *updates = support::IoPtr<const T>(ioAddrs, 3);
    auto *output = support::IoPtr<T>(ioAddrs, 4);
    const ShapeVec shape = updatesShape;
    const int32_t r = static_cast<int32_t>(shape.size());
    if (r == 0) {
        KERNEL_LOG_ERROR("Scatter needs updates of at least one dimension.");
        return kFailed;
    }
    if (dimValue >= r || dimValue < -r) {
        KERNEL_LOG_ERROR("The value of 'dim' should be in [%d, %d), but got %d", -r, r, dimValue);
        return kFailed;
    }
    const int32_t dim = dimValue < 0 ? dimValue + r : dimValue;
    // Every updates position, shifted along the axis, must lie in the
    // output; the index tensor is read at the updates' positions and input 0
    // fills the whole output.
    bool agree = outputShape.size() == shape.size() && indexShape == shape && dataShape == outputShape;
    for (size_t k = 0; agree && k < shape.size(); ++k) {
        agree = shape[k] >= 0 && outputShape[k] >= 0 && (static_cast<int32_t>(k) == dim || shape[k] <= outputShape[k]);
    }
    uint64_t count = 0;
    uint64_t P = 0;
    if (!agree || !CheckedProduct(shape, 0, shape.size(), count) ||
        !CheckedProduct(outputShape, 0, outputShape.size(), P) || P > UINT64_MAX / sizeof(T)) {
        KERNEL_LOG_ERROR("Scatter: the shapes of data, index, updates and output disagree on axes other than %d.",
                         dim);
        return kFailed;
    }
    if (count > kLimit32 || static_cast<uint64_t>(outputShape[dim]) > kLimit32) {
        KERNEL_LOG_ERROR("Scatter: %lu updates along an axis of %ld are not supported.",
                         static_cast<unsigned long>(count), static_cast<long>(outputShape[dim]));
        return kFailed;
    }
    const int32_t L = static_cast<int32_t>(outputShape[dim]);
    for (uint64_t j = 0; j < count; ++j) {
        const I v = index[j];
        if (static_cast<int64_t>(v) >= L || static_cast<int64_t>(v) < -static_cast<int64_t>(L)) {
            KERNEL_LOG_ERROR("The value of 'index' tensor must be in [%d, %d), but got %d", -L, L,
                             static_cast<int32_t>(v));
            return kFailed;
        }
        if (v < 0) {
            // Callers read the normalised indices back from the index tensor.
            index[j] = static_cast<I>(v + static_cast<I>(L));
        }
    }
    if (!support::CopyChunked(output, input, P * sizeof(T))) {
        KERNEL_LOG_ERROR("Scatter: copying the data tensor failed.");
        return kFailed;
    }
    if (count == 0) {
        return kOk;
    }
    ShapeVec outStrides(r, 1);
    ShapeVec updStrides(r, 1);
    for (int32_t k = r - 2; k >= 0; --k) {
        outStrides[k] = outStrides[k + 1] * outputShape[k + 1];
        updStrides[k] = updStrides[k + 1] * shape[k + 1];
    }
    // Row-major walk over the updates positions, last axis fastest.
    ShapeVec position(r, 0);
    for (uint64_t n = 0; n < count; ++n) {
        int64_t u = 0;
        int64_t o = 0;
        for (int32_t k = 0; k < r; ++k) {
            u += position[k] * updStrides[k];
        }
        for (int32_t k = 0; k < r; ++k) {
            const int64_t c = k == dim ? static_cast<int64_t>(index[u]) : position[k];
            o += c * outStrides[k];
        }
        output[o] = updates[u];
        for (int32_t k = r - 1; k >= 0; --k) {
            if (++position[k] < shape[k]) {
                break;
            }
            position[k] = 0;
        }
    }
    return kOk;
}

template <typename I, typename U>
struct ScatterWidthTask {
    static uint32_t Run(const std::vector<uint64_t> &ioAddrs, const ShapeVec &updatesShape,
                        const ShapeVec &outputShape, const ShapeVec &dataShape, const ShapeVec &indexShape)
    {
        return ScatterTask<U, I>(ioAddrs, updatesShape, outputShape, dataShape, indexShape);
    }
};

using GatherFn = uint32_t (*)(const std::vector<uint64_t> &, const ShapeVec &, const ShapeVec &, const ShapeVec &);
using GradFn = uint32_t (*)(const std::vector<uint64_t> &, const ShapeVec &, const ShapeVec &, int32_t &);
using ScatterFn = uint32_t (*)(const std::vector<uint64_t> &, const ShapeVec &, const ShapeVec &, const ShapeVec &,
                               const ShapeVec &);

const IndexTables<GatherFn> &GatherTables()
{
    static const IndexTables<GatherFn> tables = WidthTables<GatherFn, GatherTask>(true);
    return tables;
}

const IndexTables<ScatterFn> &ScatterTables()
{
    static const IndexTables<ScatterFn> tables = WidthTables<ScatterFn, ScatterWidthTask>(false);
    return tables;
}

// The gradient adds elements, so it dispatches on the real element types.
const IndexTables<GradFn> &GradTables()
{
    static const IndexTables<GradFn> tables = [] {
        IndexTables<GradFn> t;
        auto fill = []<typename I>(support::TypeTable<GradFn> &m, I) {
            m.Set(DT_FLOAT, GatherDGradTask<I, float>);
            m.Set(DT_FLOAT16, GatherDGradTask<I, Eigen::half>);
            m.Set(DT_INT8, GatherDGradTask<I, int8_t>);
            m.Set(DT_INT32, GatherDGradTask<I, int32_t>);
            m.Set(DT_UINT8, GatherDGradTask<I, uint8_t>);
            m.Set(DT_INT16, GatherDGradTask<I, int16_t>);
            m.Set(DT_UINT16, GatherDGradTask<I, uint16_t>);
            m.Set(DT_UINT32, GatherDGradTask<I, uint32_t>);
            m.Set(DT_INT64, GatherDGradTask<I, int64_t>);
            m.Set(DT_UINT64, GatherDGradTask<I, uint64_t>);
            m.Set(DT_DOUBLE, GatherDGradTask<I, double>);
            m.Set(DT_BOOL, GatherDGradTask<I, uint8_t, true>);
        };
        fill(t.index32, int32_t{});
        fill(t.index64, int64_t{});
        return t;
    }();
    return tables;
}

// Element count of a described shape; a shape that does not give one (a
// negative size, an overflow) counts as non-empty, so its address must not
// be null either. The shape itself is refused later.
uint64_t ElementsForIoCheck(const ShapeVec &dims)
{
    uint64_t n = 0;
    return support::CheckedElements(dims, n) ? n : 1;
}

bool HasCounts(const aicpuops::NodeDef &nodeDef, const std::vector<uint64_t> &ioAddrs, int inputs,
               const char *kernel)
{
    if (nodeDef.inputs_size() >= inputs && nodeDef.outputs_size() >= 1 &&
        ioAddrs.size() >= static_cast<size_t>(inputs + 1)) {
        return true;
    }
    KERNEL_LOG_ERROR("%s needs %d inputs, 1 output and %d io addresses, got %d, %d and %zu.", kernel, inputs,
                     inputs + 1, nodeDef.inputs_size(), nodeDef.outputs_size(), ioAddrs.size());
    return false;
}

uint32_t RefuseIndexType(int32_t code)
{
    KERNEL_LOG_ERROR("GatherKernel op don't support index tensor types: %s", std::to_string(code).c_str());
    return kFailed;
}

uint32_t RefuseDataType(int32_t code)
{
    KERNEL_LOG_ERROR("GatherKernel op don't support data tensor types: %s", std::to_string(code).c_str());
    return kFailed;
}

template <typename Fn>
Fn FindTask(const IndexTables<Fn> &tables, int32_t indexType, int32_t dataType, uint32_t &refusal)
{
    const support::TypeTable<Fn> *byData = tables.For(indexType);
    if (byData == nullptr) {
        refusal = RefuseIndexType(indexType);
        return nullptr;
    }
    Fn fn = byData->Find(dataType);
    if (fn == nullptr) {
        refusal = RefuseDataType(dataType);
    }
    return fn;
}

} // namespace

uint32_t GatherKernel::ParseKernelParam()
{
    if (!HasCounts(nodeDef_, ioAddrs_, 3, "GatherD")) {
        return kParseFailed;
    }
    const aicpuops::Tensor &input = nodeDef_.inputs(0);
    data_type_ = input.tensor_type();
    input_shape_ = support::TensorDims(input);
    const aicpuops::Tensor &index = nodeDef_.inputs(2);
    index_type_ = index.tensor_type();
    index_shape_ = support::TensorDims(index);
    output_shape_ = support::TensorDims(nodeDef_.outputs(0));
    const uint64_t outElems = ElementsForIoCheck(output_shape_);
    if (!support::CheckIoAddrs(kernelName_, ioAddrs_,
                               {outElems == 0 ? 0 : ElementsForIoCheck(input_shape_), 1,
                                ElementsForIoCheck(index_shape_), outElems})) {
        return kParseFailed;
    }
    return kOk;
}

uint32_t GatherKernel::DoCompute()
{
    uint32_t refusal = kFailed;
    const GatherFn task = FindTask(GatherTables(), index_type_, data_type_, refusal);
    return task == nullptr ? refusal : task(ioAddrs_, input_shape_, output_shape_, index_shape_);
}

uint32_t GatherDGradKernel::ParseKernelParam()
{
    if (!HasCounts(nodeDef_, ioAddrs_, 2, "GatherDGrad")) {
        return kParseFailed;
    }
    const aicpuops::Tensor &index = nodeDef_.inputs(0);
    index_type_ = index.tensor_type();
    index_shape_ = support::TensorDims(index);
    const aicpuops::Tensor &grad = nodeDef_.inputs(1);
    data_type_ = grad.tensor_type();
    grad_shape_ = support::TensorDims(grad);
    output_shape_ = support::TensorDims(nodeDef_.outputs(0));
    if (index_shape_ != grad_shape_) {
        KERNEL_LOG_ERROR("the shape of input and index should be same!");
        return kParseFailed;
    }
    if (!support::CheckIoAddrs(kernelName_, ioAddrs_,
                               {ElementsForIoCheck(index_shape_), ElementsForIoCheck(grad_shape_),
                                ElementsForIoCheck(output_shape_)})) {
        return kParseFailed;
    }
    dim_ = static_cast<int32_t>(static_cast<uint32_t>(support::AttrInt(nodeDef_, "dim", dim_)));
    return kOk;
}

uint32_t GatherDGradKernel::DoCompute()
{
    uint32_t refusal = kFailed;
    const GradFn task = FindTask(GradTables(), index_type_, data_type_, refusal);
    return task == nullptr ? refusal : task(ioAddrs_, grad_shape_, output_shape_, dim_);
}

uint32_t ScatterKernel::ParseKernelParam()
{
    if (!HasCounts(nodeDef_, ioAddrs_, 4, "Scatter")) {
        return kParseFailed;
    }
    data_shape_ = support::TensorDims(nodeDef_.inputs(0));
    const aicpuops::Tensor &index = nodeDef_.inputs(2);
    index_type_ = index.tensor_type();
    index_shape_ = support::TensorDims(index);
    const aicpuops::Tensor &updates = nodeDef_.inputs(3);
    data_type_ = updates.tensor_type();
    updates_shape_ = support::TensorDims(updates);
    output_shape_ = support::TensorDims(nodeDef_.outputs(0));
    if (!support::CheckIoAddrs(kernelName_, ioAddrs_,
                               {ElementsForIoCheck(data_shape_), 1, ElementsForIoCheck(index_shape_),
                                ElementsForIoCheck(updates_shape_), ElementsForIoCheck(output_shape_)})) {
        return kParseFailed;
    }
    return kOk;
}

uint32_t ScatterKernel::DoCompute()
{
    uint32_t refusal = kFailed;
    const ScatterFn task = FindTask(ScatterTables(), index_type_, data_type_, refusal);
    return task == nullptr ? refusal : task(ioAddrs_, updates_shape_, output_shape_, data_shape_, index_shape_);
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(GatherD, aicpu::GatherKernel)
TOLVANE_BASE_KERNEL_ENTRY(GatherDGrad, aicpu::GatherDGradKernel)
TOLVANE_BASE_KERNEL_ENTRY(Scatter, aicpu::ScatterKernel)
