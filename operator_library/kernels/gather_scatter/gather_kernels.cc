#include "gather_kernels.h"

#include <Eigen/Core>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <type_traits>

#include "aicpu/entry.h"
#include "aicpu/log.h"
#include "bounded_memory.h"
#include "pollex/sharder.h"

namespace aicpu {
namespace {

using gather_scatter::CheckedProduct;
using gather_scatter::CopyBytes;
using gather_scatter::ZeroBytes;

constexpr uint32_t kOk = 0;
constexpr uint32_t kParseFailed = 1;
constexpr uint32_t kFailed = 2;
constexpr uint64_t kLimit32 = INT32_MAX;  // sizes that the index arithmetic keeps in 32 bits

using ShapeVec = std::vector<int64_t>;

void AppendDims(const aicpuops::Tensor &tensor, ShapeVec &dims)
{
    for (const auto &dim : tensor.tensor_shape().dim()) {
        dims.push_back(dim.size());
    }
}

// Unit size of the gather passes: about one unit per hardware thread.
int64_t UnitPerThread(uint64_t total)
{
    const uint64_t c = std::thread::hardware_concurrency();
    return c == 0 ? 0 : static_cast<int64_t>(total / c);
}

// Copy tables: data-type code to element width for GatherD (bfloat16
// included) and Scatter (no bfloat16).
const std::map<int32_t, size_t> &GatherWidths()
{
    static const std::map<int32_t, size_t> widths = {{0, 4}, {1, 2}, {2, 1},  {3, 4}, {4, 1},  {6, 2},  {7, 2},
                                                     {8, 4}, {9, 8}, {10, 8}, {11, 8}, {12, 1}, {27, 2}};
    return widths;
}

// ---------------------------------------------------------------- GatherD

template <typename I, typename T>
uint32_t Gather(const T *input, const I *index, T *output, uint64_t dimBeforeAxis, uint64_t dimAtAxisInput,
                uint64_t dimAtAxisOutput, uint64_t dimAfterAxis)
{
    const uint64_t total = dimBeforeAxis * dimAtAxisOutput * dimAfterAxis;
    const errno_t zeroed = ZeroBytes(output, total * sizeof(T));
    if (zeroed != EOK) {
        KERNEL_LOG_ERROR("Zeroing the output failed, result %d.", static_cast<int>(zeroed));
        return kFailed;
    }
    if (dimAfterAxis == 0) {
        KERNEL_LOG_ERROR("dim_after_axis cannot be 0.");
        return kFailed;
    }
    std::atomic<bool> failed(false);
    const int32_t L = static_cast<int32_t>(dimAtAxisInput);
    const uint64_t A = dimAfterAxis;
    const uint64_t outSlice = A * dimAtAxisOutput;
    const uint64_t inSlice = A * static_cast<uint64_t>(L);
    auto shard = [&](int64_t begin, int64_t end) {
        // The position is split into (slice, offset in slice, offset after
        // the axis) once per range and then stepped, so the loop divides
        // nothing.
        const uint64_t first = static_cast<uint64_t>(begin);
        uint64_t inner = first % A;
        uint64_t inSliceAt = first % outSlice;
        uint64_t base = first / outSlice * inSlice;
        for (int64_t p = begin; p < end; ++p) {
            int64_t j = static_cast<int64_t>(index[p]);
            if (j >= L || j < -static_cast<int64_t>(L)) {
                KERNEL_LOG_ERROR("The value of 'index' tensor must be in [%d, %d), but got %d", -L, L,
                                 static_cast<int32_t>(j));
                failed.store(true);
                return;
            }
            if (j < 0) {
                j += L;
            }
            output[p] = input[inner + base + static_cast<uint64_t>(j) * A];
            if (++inner == A) {
                inner = 0;
            }
            if (++inSliceAt == outSlice) {
                inSliceAt = 0;
                base += inSlice;
            }
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(total), UnitPerThread(total), shard);
    return failed.load() ? kFailed : kOk;
}

template <typename I, typename T>
uint32_t GatherTask(std::vector<uint64_t> &ioAddrs, ShapeVec &inputShape, ShapeVec &outputShape,
                    const ShapeVec &indexShape)
{
    if (ioAddrs.empty()) {
        KERNEL_LOG_ERROR("GatherKernel::GatherTask: input or output is empty.");
        return kFailed;
    }
    auto *dimAddr = reinterpret_cast<int32_t *>(ioAddrs[1]);
    int32_t dim = *dimAddr;
    const int32_t r = static_cast<int32_t>(inputShape.size());
    if (dim >= r || dim < -r) {
        KERNEL_LOG_ERROR("The value of 'dim' should be in [%d, %d), but got %d", -r, r, dim);
        return kFailed;
    }
    const int32_t axis = dim < 0 ? dim + r : dim;
    // The input is addressed through the output's outer sizes and the index
    // tensor element by element: all three must agree off the axis.
    bool agree = outputShape.size() == inputShape.size() && indexShape == outputShape;
    for (size_t k = 0; agree && k < inputShape.size(); ++k) {
        agree = inputShape[k] >= 0 && (static_cast<int32_t>(k) == axis || inputShape[k] == outputShape[k]);
    }
    uint64_t before = 0;
    uint64_t after = 0;
    uint64_t total = 0;
    uint64_t inElems = 0;
    if (!agree || !CheckedProduct(outputShape, 0, axis, before) ||
        !CheckedProduct(outputShape, axis + 1, outputShape.size(), after) ||
        !CheckedProduct(outputShape, 0, outputShape.size(), total) ||
        !CheckedProduct(inputShape, 0, inputShape.size(), inElems) || total > UINT64_MAX / sizeof(T)) {
        KERNEL_LOG_ERROR("GatherKernel: the shapes of input, index and output must agree on every axis but %d.",
                         axis);
        return kFailed;
    }
    const uint64_t atIn = static_cast<uint64_t>(inputShape[axis]);
    const uint64_t atOut = static_cast<uint64_t>(outputShape[axis]);
    if (atIn > kLimit32 || (after != 0 && (atIn > kLimit32 / after || atOut > kLimit32 / after))) {
        KERNEL_LOG_ERROR("GatherKernel: slices of %lu x %lu or %lu x %lu elements are not supported.",
                         static_cast<unsigned long>(after), static_cast<unsigned long>(atIn),
                         static_cast<unsigned long>(after), static_cast<unsigned long>(atOut));
        return kFailed;
    }
    if (dim < 0) {
        // Callers read the normalised axis back from their dim tensor.
        *dimAddr = axis;
    }
    return Gather<I, T>(reinterpret_cast<const T *>(ioAddrs[0]), reinterpret_cast<const I *>(ioAddrs[2]),
                        reinterpret_cast<T *>(ioAddrs[3]), before, atIn, atOut, after);
}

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
    const errno_t zeroed = ZeroBytes(output, outputSize * sizeof(T));
    if (zeroed != EOK) {
        KERNEL_LOG_ERROR("Zeroing the output failed, result %d.", static_cast<int>(zeroed));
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
uint32_t GatherDGradTask(std::vector<uint64_t> &ioAddrs, ShapeVec &gradShape, ShapeVec &outputShape, int32_t &dim)
{
    if (ioAddrs.empty()) {
        KERNEL_LOG_ERROR("GatherKernel::GatherTask: input or output is empty.");
        return kFailed;
    }
    const int32_t r = static_cast<int32_t>(outputShape.size());
    if (dim >= r || dim < -r) {
        KERNEL_LOG_ERROR("The value of 'dim' should be in [%d, %d), but got %d", -r, r, dim);
        return kFailed;
    }
    if (dim < 0) {
        dim += r;
    }
    const int32_t axis = dim;
    bool agree = gradShape.size() == outputShape.size();
    for (size_t k = 0; agree && k < outputShape.size(); ++k) {
        agree = outputShape[k] >= 0 && (static_cast<int32_t>(k) == axis || gradShape[k] == outputShape[k]);
    }
    uint64_t before = 0;
    uint64_t after = 0;
    uint64_t outElems = 0;
    uint64_t gradElems = 0;
    if (!agree || !CheckedProduct(outputShape, 0, axis, before) ||
        !CheckedProduct(outputShape, axis + 1, outputShape.size(), after) ||
        !CheckedProduct(outputShape, 0, outputShape.size(), outElems) ||
        !CheckedProduct(gradShape, 0, gradShape.size(), gradElems) || outElems > UINT64_MAX / sizeof(T)) {
        KERNEL_LOG_ERROR("GatherDGradKernel: the shapes of grad and output must agree on every axis but %d.", axis);
        return kFailed;
    }
    const uint64_t atGrad = static_cast<uint64_t>(gradShape[axis]);
    const uint64_t atOut = static_cast<uint64_t>(outputShape[axis]);
    if (atOut > kLimit32 ||
        (after != 0 && (atOut > kLimit32 / after || atGrad > kLimit32 / after))) {
        KERNEL_LOG_ERROR("GatherDGradKernel: slices of %lu x %lu or %lu x %lu elements are not supported.",
                         static_cast<unsigned long>(after), static_cast<unsigned long>(atOut),
                         static_cast<unsigned long>(after), static_cast<unsigned long>(atGrad));
        return kFailed;
    }
    return GatherGrad<I, T>(reinterpret_cast<const I *>(ioAddrs[0]), reinterpret_cast<const T *>(ioAddrs[1]),
                            reinterpret_cast<T *>(ioAddrs[2]), before, atGrad, atOut, after, kLogicalOr);
}

// ---------------------------------------------------------------- Scatter

template <typename T, typename I>
uint32_t ScatterTask(std::vector<uint64_t> &ioAddrs, ShapeVec &updatesShape, ShapeVec &outputShape,
                     const ShapeVec &dataShape, const ShapeVec &indexShape)
{
    if (ioAddrs.empty()) {
        KERNEL_LOG_ERROR("GatherKernel::GatherTask: input or output is empty.");
        return kFailed;
    }
    const auto *input = reinterpret_cast<const T *>(ioAddrs[0]);
    const int32_t dimValue = *reinterpret_cast<const int32_t *>(ioAddrs[1]);
    auto *index = reinterpret_cast<I *>(ioAddrs[2]);
    const auto *updates = reinterpret_cast<const T *>(ioAddrs[3]);
    auto *output = reinterpret_cast<T *>(ioAddrs[4]);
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
    const errno_t copied = CopyBytes(output, input, P * sizeof(T));
    if (copied != EOK) {
        KERNEL_LOG_ERROR("Scatter: copying the data tensor failed, result %d.", static_cast<int>(copied));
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

} // namespace

uint32_t GatherKernel::ParseKernelParam()
{
    if (!HasCounts(nodeDef_, ioAddrs_, 3, "GatherD")) {
        return kParseFailed;
    }
    const aicpuops::Tensor input = nodeDef_.inputs(0);
    data_type_ = input.tensor_type();
    AppendDims(input, input_shape_);
    const aicpuops::Tensor index = nodeDef_.inputs(2);
    index_type_ = index.tensor_type();
    AppendDims(index, index_shape_);
    AppendDims(nodeDef_.outputs(0), output_shape_);
    return kOk;
}

uint32_t GatherKernel::DoCompute()
{
    using GatherFn = std::function<uint32_t(std::vector<uint64_t> &, ShapeVec &, ShapeVec &, const ShapeVec &)>;
    std::map<int32_t, std::map<int32_t, GatherFn>> table;
    for (const auto &[code, width] : GatherWidths()) {
        switch (width) {
            case 1:
                table[3][code] = GatherTask<int32_t, uint8_t>;
                table[9][code] = GatherTask<int64_t, uint8_t>;
                break;
            case 2:
                table[3][code] = GatherTask<int32_t, uint16_t>;
                table[9][code] = GatherTask<int64_t, uint16_t>;
                break;
            case 4:
                table[3][code] = GatherTask<int32_t, uint32_t>;
                table[9][code] = GatherTask<int64_t, uint32_t>;
                break;
            default:
                table[3][code] = GatherTask<int32_t, uint64_t>;
                table[9][code] = GatherTask<int64_t, uint64_t>;
                break;
        }
    }
    const auto byIndex = table.find(index_type_);
    if (byIndex == table.end()) {
        return RefuseIndexType(index_type_);
    }
    const auto task = byIndex->second.find(data_type_);
    if (task == byIndex->second.end()) {
        return RefuseDataType(data_type_);
    }
    return task->second(ioAddrs_, input_shape_, output_shape_, index_shape_);
}

uint32_t GatherDGradKernel::ParseKernelParam()
{
    if (!HasCounts(nodeDef_, ioAddrs_, 2, "GatherDGrad")) {
        return kParseFailed;
    }
    const aicpuops::Tensor index = nodeDef_.inputs(0);
    index_type_ = index.tensor_type();
    AppendDims(index, index_shape_);
    const aicpuops::Tensor grad = nodeDef_.inputs(1);
    data_type_ = grad.tensor_type();
    AppendDims(grad, grad_shape_);
    AppendDims(nodeDef_.outputs(0), output_shape_);
    if (index_shape_ != grad_shape_) {
        KERNEL_LOG_ERROR("the shape of input and index should be same!");
        return kParseFailed;
    }
    const auto attr = nodeDef_.attrs().find("dim");
    if (attr != nodeDef_.attrs().end() && attr->second.value_case() == aicpuops::AttrValue::kI) {
        dim_ = static_cast<int32_t>(static_cast<uint32_t>(attr->second.i()));
    }
    return kOk;
}

uint32_t GatherDGradKernel::DoCompute()
{
    using GradFn = std::function<uint32_t(std::vector<uint64_t> &, ShapeVec &, ShapeVec &, int32_t &)>;
    std::map<int32_t, std::map<int32_t, GradFn>> table;
    auto fill = [&table]<typename I>(I) {
        auto &m = table[sizeof(I) == 4 ? 3 : 9];
        m[0] = GatherDGradTask<I, float>;
        m[1] = GatherDGradTask<I, Eigen::half>;
        m[2] = GatherDGradTask<I, int8_t>;
        m[3] = GatherDGradTask<I, int32_t>;
        m[4] = GatherDGradTask<I, uint8_t>;
        m[6] = GatherDGradTask<I, int16_t>;
        m[7] = GatherDGradTask<I, uint16_t>;
        m[8] = GatherDGradTask<I, uint32_t>;
        m[9] = GatherDGradTask<I, int64_t>;
        m[10] = GatherDGradTask<I, uint64_t>;
        m[11] = GatherDGradTask<I, double>;
        m[12] = GatherDGradTask<I, uint8_t, true>;
    };
    fill(int32_t{});
    fill(int64_t{});
    const auto byIndex = table.find(index_type_);
    if (byIndex == table.end()) {
        return RefuseIndexType(index_type_);
    }
    const auto task = byIndex->second.find(data_type_);
    if (task == byIndex->second.end()) {
        return RefuseDataType(data_type_);
    }
    return task->second(ioAddrs_, grad_shape_, output_shape_, dim_);
}

uint32_t ScatterKernel::ParseKernelParam()
{
    if (!HasCounts(nodeDef_, ioAddrs_, 4, "Scatter")) {
        return kParseFailed;
    }
    AppendDims(nodeDef_.inputs(0), data_shape_);
    const aicpuops::Tensor index = nodeDef_.inputs(2);
    index_type_ = index.tensor_type();
    AppendDims(index, index_shape_);
    const aicpuops::Tensor updates = nodeDef_.inputs(3);
    data_type_ = updates.tensor_type();
    AppendDims(updates, updates_shape_);
    AppendDims(nodeDef_.outputs(0), output_shape_);
    return kOk;
}

uint32_t ScatterKernel::DoCompute()
{
    using ScatterFn =
        std::function<uint32_t(std::vector<uint64_t> &, ShapeVec &, ShapeVec &, const ShapeVec &, const ShapeVec &)>;
    std::map<int32_t, std::map<int32_t, ScatterFn>> table;
    for (const auto &[code, width] : GatherWidths()) {
        if (code == 27) {
            continue;  // no bfloat16 scatter
        }
        switch (width) {
            case 1:
                table[3][code] = ScatterTask<uint8_t, int32_t>;
                table[9][code] = ScatterTask<uint8_t, int64_t>;
                break;
            case 2:
                table[3][code] = ScatterTask<uint16_t, int32_t>;
                table[9][code] = ScatterTask<uint16_t, int64_t>;
                break;
            case 4:
                table[3][code] = ScatterTask<uint32_t, int32_t>;
                table[9][code] = ScatterTask<uint32_t, int64_t>;
                break;
            default:
                table[3][code] = ScatterTask<uint64_t, int32_t>;
                table[9][code] = ScatterTask<uint64_t, int64_t>;
                break;
        }
    }
    const auto byIndex = table.find(index_type_);
    if (byIndex == table.end()) {
        return RefuseIndexType(index_type_);
    }
    const auto task = byIndex->second.find(data_type_);
    if (task == byIndex->second.end()) {
        return RefuseDataType(data_type_);
    }
    return task->second(ioAddrs_, updates_shape_, output_shape_, data_shape_, index_shape_);
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(GatherD, aicpu::GatherKernel)
TOLVANE_BASE_KERNEL_ENTRY(GatherDGrad, aicpu::GatherDGradKernel)
TOLVANE_BASE_KERNEL_ENTRY(Scatter, aicpu::ScatterKernel)
