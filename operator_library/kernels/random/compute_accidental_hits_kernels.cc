// ComputeAccidentalHits: the true classes of each row that were also drawn
// among the sampled candidates. Every such (row, column) gives one hit: the
// row, the last position of the id among the candidates, and the weight
// -FLT_MAX converted to the weight type. Hits come row by row, columns in
// order. Their number is known only at the end, so on an unknown-shape launch
// the three outputs' shapes are reported back as [n].
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "sequence_loss/tensor_view.h"

namespace aicpu {
namespace {

// Validates a launch, picks a typed task and joins two id tensors through a hash table.
// ParseKernelParam copies shapes, type codes and output room into members; DoCompute then selects
// an instantiation by id and weight type and hands it a HitsLaunch of borrowed pointers. The task
// gathers its hits in temporary vectors, checks room and address of the three outputs, and only
// then writes them, so a refused launch leaves the output data untouched. Parsing has to succeed
// before computing, because the task indexes shapes and shape records without checking them again.
constexpr uint32_t kHitsOk = 0;
constexpr uint32_t kHitsParseFailed = 1;
constexpr uint32_t kHitsComputeFailed = 2;

constexpr int32_t kInt32Code = 3;
constexpr int32_t kInt64Code = 9;
constexpr int32_t kFloatCode = 0;
constexpr int32_t kHalfCode = 1;
constexpr int32_t kDoubleCode = 11;

// The io addresses follow this layout: 0 and 1 are the inputs, 2 to 4 the outputs, so output k
// sits at kInputNum + k.
constexpr int kInputNum = 2;
constexpr int kOutputNum = 3;

// What an output description says about the room behind its address.
struct OutputRoom {
    uint64_t dataSize = 0;     // bytes; 0 when not given
    std::vector<int64_t> dims; // the described shape
};

// Everything a typed task reads of the launch.
struct HitsLaunch {
    int64_t numTrue = 0;
    // The pointers borrow members of the kernel object, so a launch must not outlive the DoCompute
    // call that filled it.
    const std::vector<uint64_t> *ioAddrs = nullptr;
    const std::vector<int64_t> *xShape = nullptr;
    const std::vector<int64_t> *sampledShape = nullptr;
    bool unknownShape = false;
    // Dereferenced on an unknown-shape launch, for which parsing has checked that the first three
    // records exist.
    const std::vector<FWKAdapter::ShapeAndType *> *outputRecords = nullptr;
    const OutputRoom *rooms = nullptr; // kOutputNum entries
};

// Elements an output can hold: its byte size when the description gives one,
// else the element count of a fully known shape of rank 1 or more; nothing
// when the description says neither (the caller then vouches for the room).
std::optional<uint64_t> Capacity(const OutputRoom &room, uint64_t elemSize)
{
    // The byte size wins over the dims when both are given, and the division rounds down: 10 bytes
    // hold two 4-byte elements.
    if (room.dataSize != 0) {
        return room.dataSize / elemSize;
    }
    if (room.dims.empty()) {
        return std::nullopt;
    }
    uint64_t count = 1;
    for (int64_t d : room.dims) {
        if (d < 0) {
            return std::nullopt;
        }
        const uint64_t u = static_cast<uint64_t>(d);
        // The product saturates instead of wrapping, because a wrapped count could look too small
        // and refuse a valid launch. Dims {2^62, 8} would give 2^65 and stay at the 64-bit
        // maximum, while a later 0 still brings the count to 0. Testing u first keeps the division
        // away from zero.
        count = (u != 0 && count > std::numeric_limits<uint64_t>::max() / u) ? std::numeric_limits<uint64_t>::max()
                                                                            : count * u;
    }
    return count;
}

// T types the ids as well as the row and position outputs, S the weights. The work runs in three
// steps: map the candidates, scan the true classes against the map, then check and write the
// outputs.
template <typename T, typename S>
uint32_t ComputeAccidentalHitsTask(const HitsLaunch &launch)
{
    const std::vector<uint64_t> &io = *launch.ioAddrs;
    TensorView x(reinterpret_cast<void *>(io[0]), *launch.xShape);
    TensorView c(reinterpret_cast<void *>(io[1]), *launch.sampledShape);
    const int64_t batchSize = (*launch.xShape)[0];
    const int64_t numTrue = launch.numTrue;
    const int64_t numSampled = c.dim_size(0);
    // A null address is accepted for an input without elements, since nothing is read from it
    // then.
    if ((numSampled > 0 && c.data() == nullptr) || (batchSize > 0 && numTrue > 0 && x.data() == nullptr)) {
        KERNEL_LOG_ERROR("Input data address is null.");
        return kHitsComputeFailed;
    }
    // -FLT_MAX as S: kept exactly by double, negative infinity as a half.
    const S weight = static_cast<S>(-std::numeric_limits<float>::max());

    // Hits are buffered because their number has to be known before the output room can be judged.
    std::vector<T> rows;
    std::vector<T> positions;
    std::vector<S> weights;
    // The map and the three vectors grow inside this block, so running out of memory turns into an
    // error code before any output has been written.
    try {
        // Each id maps to its last position among the candidates.
        std::unordered_map<T, int32_t> lastPosition;
        const auto candidates = c.AsVector<T>();
        for (int64_t k = 0; k < numSampled; ++k) {
            // Later duplicates overwrite earlier ones: candidates {5, 7, 5} leave 5 at position 2
            // and 7 at position 1. The narrowing cast fits because parsing caps the candidate
            // count at the int32 maximum.
            lastPosition[candidates(k)] = static_cast<int32_t>(k);
        }
        // With no candidates or no true classes there can be no hit, and the view of x is not
        // built, as its address may be null in that case.
        if (!lastPosition.empty() && batchSize > 0 && numTrue > 0) {
            const auto classes = x.AsEigenTensor<T, 2>();
            for (int64_t i = 0; i < batchSize; ++i) {
                for (int64_t j = 0; j < numTrue; ++j) {
                    const auto it = lastPosition.find(classes(i, j));
                    // Repeated classes in a row each count: with the map {5: 2, 7: 1}, a row {5,
                    // 5} yields two hits, both at position 2.
                    if (it != lastPosition.end()) {
                        rows.push_back(static_cast<T>(i));
                        positions.push_back(static_cast<T>(it->second));
                        weights.push_back(weight);
                    }
                }
            }
        }
    } catch (const std::bad_alloc &) {
        KERNEL_LOG_ERROR("Failed to allocate memory for the accidental hits.");
        return kHitsComputeFailed;
    }

    const uint64_t n = rows.size();
    const uint64_t elemSizes[kOutputNum] = {sizeof(T), sizeof(T), sizeof(S)};
    // This loop finishes for the three outputs before the first write below, so a failure on the
    // last one cannot leave the others half filled.
    for (int k = 0; k < kOutputNum; ++k) {
        const std::optional<uint64_t> room = Capacity(launch.rooms[k], elemSizes[k]);
        // Six halves fit in 12 bytes, so a seventh hit would be refused here. An output without a
        // usable description skips this test.
        if (room.has_value() && *room < n) {
            KERNEL_LOG_ERROR("Output %d has room for %llu elements, but %llu hits were found.", k,
                             static_cast<unsigned long long>(*room), static_cast<unsigned long long>(n));
            return kHitsComputeFailed;
        }
        // Without hits nothing is stored, so a null output address is tolerated.
        if (n > 0 && io[static_cast<size_t>(kInputNum + k)] == 0) {
            KERNEL_LOG_ERROR("Output %d data address is null.", k);
            return kHitsComputeFailed;
        }
    }
    if (n > 0) {
        const std::vector<int64_t> outShape = {static_cast<int64_t>(n)};
        auto outRows = TensorView(reinterpret_cast<void *>(io[2]), outShape).AsVector<T>();
        auto outPositions = TensorView(reinterpret_cast<void *>(io[3]), outShape).AsVector<T>();
        auto outWeights = TensorView(reinterpret_cast<void *>(io[4]), outShape).AsVector<S>();
        for (uint64_t k = 0; k < n; ++k) {
            const auto e = static_cast<Eigen::DenseIndex>(k);
            outRows(e) = rows[k];
            outPositions(e) = positions[k];
            outWeights(e) = weights[k];
        }
    }
    if (launch.unknownShape) {
        // Each output is the rank-1 shape [n]; the type fields stay as given.
        for (int k = 0; k < kOutputNum; ++k) {
            // The record is updated even when n is 0, which reports the shape [0] rather than
            // leaving the old dims in place.
            FWKAdapter::ShapeAndType *record = (*launch.outputRecords)[static_cast<size_t>(k)];
            record->dims[0] = static_cast<int64_t>(n);
            // The end flag closes the dims list after one entry, so whatever followed in the
            // record no longer belongs to the shape.
            record->dims[1] = FWKAdapter::kDimEndFlag;
        }
    }
    return kHitsOk;
}

} // namespace

// Holds the parsed launch between ParseKernelParam and DoCompute. Parsing appends to the shape
// vectors without clearing them, so one object serves one parse.
class ComputeAccidentalHitsKernel : public KernelBase {
public:
    explicit ComputeAccidentalHitsKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        // The tensors are taken by position: two inputs, then three outputs.
        if (nodeDef_.inputs_size() != kInputNum || nodeDef_.outputs_size() != kOutputNum ||
            ioAddrs_.size() != static_cast<size_t>(kInputNum + kOutputNum)) {
            KERNEL_LOG_ERROR("Kernel:%s needs 2 inputs, 3 outputs and 5 io addresses, but got %d, %d and %zu.",
                             kernelName_.c_str(), nodeDef_.inputs_size(), nodeDef_.outputs_size(), ioAddrs_.size());
            return kHitsParseFailed;
        }
        const auto &attrs = nodeDef_.attrs();
        const auto numTrueIt = attrs.find("num_true");
        // A missing num_true, or one that is not an integer, counts as 0; the shape check below
        // then accepts just an x whose second dimension is 0.
        num_true_ = (numTrueIt != attrs.end() && numTrueIt->second.value_case() == aicpuops::AttrValue::kI)
                        ? numTrueIt->second.i()
                        : 0;
        const aicpuops::Tensor x = nodeDef_.inputs(0);
        x_dtype_ = x.tensor_type();
        for (const auto &dim : x.tensor_shape().dim()) {
            x_shape_.push_back(dim.size());
        }
        const aicpuops::Tensor sampled = nodeDef_.inputs(1);
        for (const auto &dim : sampled.tensor_shape().dim()) {
            sampled_candidates_shape_.push_back(dim.size());
        }
        // The rank checks come before the size checks because those index the shape vectors, as
        // the task does later.
        if (sampled_candidates_shape_.size() != 1) {
            KERNEL_LOG_ERROR("sampled_candidates must be a vector, which is typically an output from CandidateSampler");
            return kHitsParseFailed;
        }
        if (x_shape_.size() != 2 || x_shape_[1] != num_true_) {
            KERNEL_LOG_ERROR("x_shape_ must be a batch_size * num_true matrix");
            return kHitsParseFailed;
        }
        // Positions among the candidates are kept as 32-bit values.
        if (sampled_candidates_shape_[0] > std::numeric_limits<int32_t>::max()) {
            KERNEL_LOG_ERROR("Kernel:%s sampled_candidates has %lld elements, more than %d.", kernelName_.c_str(),
                             static_cast<long long>(sampled_candidates_shape_[0]),
                             std::numeric_limits<int32_t>::max());
            return kHitsParseFailed;
        }
        // The true classes must be addressable in bytes.
        if (x_shape_[0] > 0 && num_true_ > 0 &&
            x_shape_[0] > std::numeric_limits<int64_t>::max() / static_cast<int64_t>(sizeof(int64_t)) / num_true_) {
            // The limit is found by dividing, since multiplying the sizes could itself overflow.
            // It assumes 8-byte ids for both id types: with num_true 4 the batch may reach (2^60 -
            // 1) / 4 = 2^58 - 1 rows.
            KERNEL_LOG_ERROR("Kernel:%s true classes of %lld x %lld elements are too large.", kernelName_.c_str(),
                             static_cast<long long>(x_shape_[0]), static_cast<long long>(num_true_));
            return kHitsParseFailed;
        }
        if (unknownShape_) {
            // The loop stops at the first null record, and the size test keeps it from indexing
            // past a short list.
            bool recorded = outputShapeAndType_.size() >= static_cast<size_t>(kOutputNum);
            for (size_t k = 0; recorded && k < static_cast<size_t>(kOutputNum); ++k) {
                recorded = outputShapeAndType_[k] != nullptr;
            }
            if (!recorded) {
                KERNEL_LOG_ERROR("Kernel:%s has unknown output shapes but no output shape records to report them.",
                                 kernelName_.c_str());
                return kHitsParseFailed;
            }
        }
        weights_dtype_ = nodeDef_.outputs(2).tensor_type();
        for (int k = 0; k < kOutputNum; ++k) {
            const aicpuops::Tensor out = nodeDef_.outputs(k);
            // Room is noted here but judged in the task, once the number of hits is known.
            rooms_[k].dataSize = out.data_size();
            for (const auto &dim : out.tensor_shape().dim()) {
                rooms_[k].dims.push_back(dim.size());
            }
        }
        return kHitsOk;
    }

    uint32_t DoCompute() override
    {
        using Task = std::function<uint32_t(const HitsLaunch &)>;
        // The outer key is the id type and the inner key the weight type. Supporting another type
        // means adding its instantiation here.
        const std::map<int32_t, std::map<int32_t, Task>> tasks = {
            {kInt32Code,
             {{kHalfCode, ComputeAccidentalHitsTask<int32_t, Eigen::half>},
              {kFloatCode, ComputeAccidentalHitsTask<int32_t, float>},
              {kDoubleCode, ComputeAccidentalHitsTask<int32_t, double>}}},
            {kInt64Code,
             {{kHalfCode, ComputeAccidentalHitsTask<int64_t, Eigen::half>},
              {kFloatCode, ComputeAccidentalHitsTask<int64_t, float>},
              {kDoubleCode, ComputeAccidentalHitsTask<int64_t, double>}}},
        };
        const Task *task = nullptr;
        const auto byId = tasks.find(x_dtype_);
        if (byId != tasks.end()) {
            const auto byWeight = byId->second.find(weights_dtype_);
            if (byWeight != byId->second.end()) {
                task = &byWeight->second;
            }
        }
        // Either lookup can miss, and both cases end here, so an unsupported type pair is reported
        // as a compute failure and not as a parse failure.
        if (task == nullptr) {
            KERNEL_LOG_ERROR("Kernel:%s does not support ids of type %d with weights of type %d.",
                             kernelName_.c_str(), x_dtype_, weights_dtype_);
            return kHitsComputeFailed;
        }
        HitsLaunch launch;
        launch.numTrue = num_true_;
        launch.ioAddrs = &ioAddrs_;
        launch.xShape = &x_shape_;
        launch.sampledShape = &sampled_candidates_shape_;
        launch.unknownShape = unknownShape_;
        launch.outputRecords = &outputShapeAndType_;
        launch.rooms = rooms_;
        return (*task)(launch);
    }

private:
    int64_t num_true_ = 0;
    std::vector<int64_t> x_shape_;
    std::vector<int64_t> sampled_candidates_shape_;
    // The starting value 28 is no key of the task table, so a kernel whose types were not parsed
    // finds no task.
    int32_t x_dtype_ = 28;
    int32_t weights_dtype_ = 28;
    OutputRoom rooms_[kOutputNum];
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(ComputeAccidentalHits, aicpu::ComputeAccidentalHitsKernel)
