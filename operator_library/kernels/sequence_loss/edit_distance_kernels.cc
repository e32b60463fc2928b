// EditDistance: Levenshtein distances between sparse hypothesis and truth
// sequences grouped by key, written into a dense float tensor.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"
#include "sequence_loss/levenshtein.h"
#include "sequence_loss/sparse_tensor.h"
#include "sequence_loss/tensor_view.h"

namespace aicpu {

constexpr uint32_t kEditDistanceParseFailed = 1;
constexpr uint32_t kEditDistanceInvalid = 4;
// The seven tensors are the six inputs followed by the output, and shapes and addresses share that
// numbering: 0 to 2 hypothesis indices, values and dense shape, 3 to 5 the same for the truth, 6
// the output.
constexpr size_t kEditDistanceInputs = 6;
constexpr size_t kEditDistanceTensors = 7;

namespace {

// Does no range check; the callers rely on ParseKernelParam having seen at least seven addresses.
void *AddrAt(const std::vector<uint64_t> &addrs, size_t i)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(addrs[i]));
}

// Element of the output for a key; false when the key does not fit the
// output (wrong length or an index outside its dimension).
bool KeyLocation(const std::vector<int64_t> &key, const std::vector<int64_t> &outDims,
                 const std::vector<int64_t> &strides, int64_t &loc)
{
    // The lengths must match first, since the loop reads outDims and strides at each position of
    // the key.
    if (key.size() != outDims.size()) {
        return false;
    }
    loc = 0;
    for (size_t d = 0; d < key.size(); ++d) {
        // With each index below its dimension, the sum of index times stride stays inside the
        // output. For outDims {2, 3} and strides {3, 1}, key {1, 2} gives 5, the last element. An
        // empty key gives element 0.
        if (key[d] < 0 || key[d] >= outDims[d]) {
            return false;
        }
        loc += key[d] * strides[d];
    }
    return true;
}

} // namespace

// Groups both sparse tensors by all dimensions but the last, then walks the two group lists side
// by side like a merge join. Matching keys get a Levenshtein distance, keys present on one side
// are scored against an empty sequence, and the remaining elements stay 0. The shapes must be the
// seven that ParseKernelParam collects.
template <typename T>
uint32_t EditDistanceTask(const std::vector<uint64_t> &ioAddrs, const std::vector<std::vector<int64_t>> &shapes,
                          const bool &normalize)
{
    KERNEL_LOG_INFO("EditDistanceKernel Task Begin.");
    const auto &hypShapeDims = shapes[2];
    const auto &truthShapeDims = shapes[5];
    const auto &outDims = shapes[6];
    // The dense shape tensors are read as data below, and their single dimension is the number of
    // elements to read. A truth rank of at least 1 also keeps order non-empty for the order.end()
    // - 1 further down.
    if (hypShapeDims.size() != 1 || truthShapeDims.size() != 1 || truthShapeDims[0] < 1 ||
        hypShapeDims[0] < 0 || truthShapeDims[0] > INT32_MAX) {
        KERNEL_LOG_ERROR("dense shapes must have rank 1 and the truth's must not be empty");
        return kEditDistanceInvalid;
    }
    TensorView hypIx(AddrAt(ioAddrs, 0), shapes[0]);
    TensorView hypVals(AddrAt(ioAddrs, 1), shapes[1]);
    TensorView truthIx(AddrAt(ioAddrs, 3), shapes[3]);
    TensorView truthVals(AddrAt(ioAddrs, 4), shapes[4]);
    const int64_t *hypShapeData = static_cast<const int64_t *>(AddrAt(ioAddrs, 2));
    const int64_t *truthShapeData = static_cast<const int64_t *>(AddrAt(ioAddrs, 5));
    std::vector<int64_t> hypShape(hypShapeData, hypShapeData + hypShapeDims[0]);
    std::vector<int64_t> truthShape(truthShapeData, truthShapeData + truthShapeDims[0]);
    const int64_t rank = truthShapeDims[0];
    // The identity order 0, 1, ..., rank - 1, with the sequence position as the last dimension.
    std::vector<int64_t> order(static_cast<size_t>(rank));
    for (int64_t i = 0; i < rank; ++i) {
        order[i] = i;
    }
    SparseTensor hyp;
    SparseTensor truth;
    uint32_t status = SparseTensor::Create(hypIx, hypVals, hypShape, order, hyp);
    if (status != 0) {
        return status;
    }
    status = SparseTensor::Create(truthIx, truthVals, truthShape, order, truth);
    if (status != 0) {
        return status;
    }
    // Drops the last dimension, which runs along a sequence. For rank 3 the groups are keyed by
    // dimensions {0, 1}, and the output then needs rank 2.
    std::vector<int64_t> groupDims(order.begin(), order.end() - 1);
    int64_t outElements = 0;
    if (static_cast<int64_t>(outDims.size()) != rank - 1 || !support::CheckedElements(outDims, outElements)) {
        KERNEL_LOG_ERROR("output rank %zu does not match the sparse rank %lld minus 1, or its size is invalid",
                         outDims.size(), static_cast<long long>(rank));
        return kEditDistanceInvalid;
    }
    float *output = static_cast<float *>(AddrAt(ioAddrs, 6));
    // Row-major strides: outDims {2, 3, 4} give {12, 4, 1}. The loop index is signed so that an
    // output of rank 0 or 1 starts it below zero and skips it.
    std::vector<int64_t> strides(outDims.size(), 1);
    for (int64_t d = static_cast<int64_t>(outDims.size()) - 2; d >= 0; --d) {
        strides[d] = strides[d + 1] * outDims[d + 1];
    }
    // Every key is checked against the output before anything is written, so
    // a refused launch leaves the output as it was.
    auto hypGroups = hyp.group(groupDims);
    auto truthGroups = truth.group(groupDims);
    for (const auto *groups : {&hypGroups, &truthGroups}) {
        for (auto it = groups->begin(); it.NotEqual(groups->end()); it.Next()) {
            int64_t loc = 0;
            if (!KeyLocation(it.Group().GroupIndices(), outDims, strides, loc)) {
                KERNEL_LOG_ERROR("a sequence key lies outside the output of %lld elements",
                                 static_cast<long long>(outElements));
                return kEditDistanceInvalid;
            }
        }
    }
    // Keys found in neither tensor are not visited later, so this is where they get their distance
    // of 0.
    for (int64_t i = 0; i < outElements; ++i) {
        output[i] = 0.0f;
    }
    auto hypIt = hypGroups.begin();
    auto truthIt = truthGroups.begin();
    // Turning an empty truth into the hypothesis takes one insertion per element, so the distance
    // is its length. Normalising would divide by a truth length of 0, hence infinity.
    // KeyLocation's result can be ignored because the keys were checked above.
    auto hypOnly = [&](const SparseGroup &g) {
        int64_t loc = 0;
        KeyLocation(g.GroupIndices(), outDims, strides, loc);
        const float len = static_cast<float>(g.size());
        output[loc] = (normalize && len != 0.0f) ? std::numeric_limits<float>::infinity() : len;
    };
    // Against an empty hypothesis the distance equals the truth's length, so the normalised value
    // is n / n = 1.
    auto truthOnly = [&](const SparseGroup &g) {
        int64_t loc = 0;
        KeyLocation(g.GroupIndices(), outDims, strides, loc);
        output[loc] = normalize ? 1.0f : static_cast<float>(g.size());
    };
    // Correct just when both group lists come in ascending lexicographic key order, the order that
    // < on vectors uses. With hypothesis keys {0}, {2} and truth keys {0}, {1}, the first pair is
    // compared, {1} goes to truthOnly, and {2} is left for the loop after this one.
    while (hypIt.NotEqual(hypGroups.end()) && truthIt.NotEqual(truthGroups.end())) {
        const SparseGroup hg = hypIt.Group();
        const SparseGroup tg = truthIt.Group();
        const std::vector<int64_t> keyH = hg.GroupIndices();
        const std::vector<int64_t> keyT = tg.GroupIndices();
        if (keyH == keyT) {
            int64_t loc = 0;
            KeyLocation(keyT, outDims, strides, loc);
            const auto tv = tg.values<T>();
            const auto hv = hg.values<T>();
            std::vector<T> truthSeq(tv.data(), tv.data() + tv.dimension(0));
            std::vector<T> hypSeq(hv.data(), hv.data() + hv.dimension(0));
            output[loc] = static_cast<float>(LevenshteinDistance(truthSeq, hypSeq, LevenshteinEqual<T>()));
            // Divides by the truth's length, not the longer of the two: distance 1 against 4 truth
            // elements gives 0.25, and a much longer hypothesis can give more than 1.
            if (normalize) {
                output[loc] = output[loc] / static_cast<float>(truthSeq.size());
            }
            hypIt.Next();
            truthIt.Next();
        } else if (keyH < keyT) {
            hypOnly(hg);
            hypIt.Next();
        } else {
            truthOnly(tg);
            truthIt.Next();
        }
    }
    // The merge ends once one list is exhausted, so at most one of these two tail loops has
    // anything left to do.
    for (; hypIt.NotEqual(hypGroups.end()); hypIt.Next()) {
        hypOnly(hypIt.Group());
    }
    for (; truthIt.NotEqual(truthGroups.end()); truthIt.Next()) {
        truthOnly(truthIt.Group());
    }
    KERNEL_LOG_INFO("EditDistanceKernel Task Done.");
    return 0;
}

// ParseKernelParam gathers shapes, type and the normalize flag; DoCompute picks the
// EditDistanceTask instance for the type and passes them on.
class EditDistanceKernel : public KernelBase {
public:
    explicit EditDistanceKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        KERNEL_LOG_INFO("EditDistanceKernel Parse Param Begin.");
        normalize_ = support::AttrBool(nodeDef_, "normalize", false);
        if (nodeDef_.inputs_size() < static_cast<int>(kEditDistanceInputs) || nodeDef_.outputs_size() < 1 ||
            ioAddrs_.size() < kEditDistanceTensors) {
            KERNEL_LOG_ERROR("expected 6 inputs, 1 output and 7 io addresses, got %d, %d and %zu",
                             nodeDef_.inputs_size(), nodeDef_.outputs_size(), ioAddrs_.size());
            return kEditDistanceParseFailed;
        }
        // Cleared so that parsing again does not append to old shapes and shift the fixed
        // positions 0 to 6 that EditDistanceTask uses.
        shapes_.clear();
        for (int i = 0; i < static_cast<int>(kEditDistanceInputs); ++i) {
            shapes_.push_back(support::TensorDims(nodeDef_.inputs(i)));
        }
        shapes_.push_back(support::TensorDims(nodeDef_.outputs(0)));
        for (const auto &dims : shapes_) {
            if (support::AnyNegative(dims)) {
                KERNEL_LOG_ERROR("negative dimension size");
                return kEditDistanceParseFailed;
            }
        }
        // The type of the hypothesis values selects the instance, which reads the truth values as
        // the same T.
        dataType_ = static_cast<uint32_t>(nodeDef_.inputs(1).tensor_type());
        KERNEL_LOG_INFO("EditDistanceKernel Parse Param Done.");
        return 0;
    }

    uint32_t DoCompute() override
    {
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, kEditDistanceTensors)) {
            return kEditDistanceParseFailed;
        }
        using Task = std::function<uint32_t(const std::vector<uint64_t> &, const std::vector<std::vector<int64_t>> &,
                                            const bool &)>;
        // Maps type codes to instances of one template. A code without an entry, such as 5, is
        // refused below before any tensor is read.
        const std::map<uint32_t, Task> tasks = {
            {0, EditDistanceTask<float>},     {1, EditDistanceTask<Eigen::half>}, {2, EditDistanceTask<int8_t>},
            {3, EditDistanceTask<int32_t>},   {4, EditDistanceTask<uint8_t>},     {6, EditDistanceTask<int16_t>},
            {7, EditDistanceTask<uint16_t>},  {8, EditDistanceTask<uint32_t>},    {9, EditDistanceTask<int64_t>},
            {10, EditDistanceTask<uint64_t>}, {11, EditDistanceTask<double>},
        };
        auto it = tasks.find(dataType_);
        if (it == tasks.end()) {
            KERNEL_LOG_ERROR("unexpected data type: %u", dataType_);
            return kEditDistanceParseFailed;
        }
        return it->second(ioAddrs_, shapes_, normalize_);
    }

private:
    // The initial values here last until ParseKernelParam runs; it falls back to false when the
    // normalize attribute is not given.
    bool normalize_ = true;
    std::vector<std::vector<int64_t>> shapes_;
    uint32_t dataType_ = 3;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(EditDistance, aicpu::EditDistanceKernel)
