// EditDistance (context interface): the Levenshtein distance, per batch
// position, between the hypothesis and truth sequences of two sparse
// tensors, written into a dense float output over the batch coordinates and
// optionally normalized by the truth length.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "registered_util.h"
#include "sequence_loss/levenshtein.h"
#include "sequence_loss/sparse_tensor.h"

namespace aicpu {

// Computes one float per batch position from two sparse tensors. Compute hands over
// GetInputAndCheck and DoCompute; the first fills the members that the second reads, so it has to
// run first. DoCompute picks an EditDistanceTask instance by the type of the hypothesis values.
// The task validates everything before it touches the output, then groups both tensors by all
// index columns but the last and merges the two group lists by key. A position with no group on
// either side keeps the zero written beforehand.
class EditDistanceKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx);
    uint32_t DoCompute();

    bool normalize_ = true;
    // Filled in index order: 0 to 2 are the hypothesis indices, values and dense shape, 3 to 5 the
    // same for the truth. The task addresses them by these fixed positions.
    std::vector<Tensor *> inputs_;
    std::vector<Tensor *> outputs_;
    // Taken from input 1 alone; the task itself refuses an input 4 of another type.
    int32_t data_type_ = DT_INT32;
};

namespace {

using registered::kOk;
using registered::kParamInvalid;

constexpr int kInputs = 6;

using EditDistanceFn = uint32_t (*)(std::vector<Tensor *> &, std::vector<Tensor *> &, bool &);

// The first d entries of a dense-shape input, d being its dimension 0.
bool ReadDenseShape(Tensor *t, int index, std::vector<int64_t> &out)
{
    auto shape = t->GetTensorShape();
    // A missing shape or a scalar counts as 0 entries, which leaves the resulting vector empty.
    const int64_t d = shape && shape->GetDims() >= 1 ? shape->GetDimSize(0) : 0;
    uint64_t bytes = 0;
    // The sign test must come before the cast, which would turn a negative d into a huge unsigned
    // count.
    if (t->GetDataType() != DT_INT64 || d < 0 ||
        !support::CheckedMul(static_cast<uint64_t>(d), sizeof(int64_t), bytes) || !registered::HasRoom(t, bytes) ||
        t->GetData() == nullptr) {
        AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::EditDistanceTask: dense shape input[%d] must hold %lld int64 "
                        "values.",
                        index, static_cast<long long>(d));
        return false;
    }
    const auto *data = static_cast<const int64_t *>(t->GetData());
    out.assign(data, data + d);
    return true;
}

// Position of a key in the output; false when the key lies outside it.
bool KeyPosition(const std::vector<int64_t> &key, const std::vector<int64_t> &dims,
                 const std::vector<int64_t> &strides, int64_t count, int64_t &pos)
{
    // A key may be shorter than the output's rank; the remaining coordinates are then 0. With dims
    // 2, 3, 4 and strides 12, 4, 1, key (1, 2) lands at 12 + 8 = 20.
    if (key.size() > dims.size()) {
        return false;
    }
    pos = 0;
    for (size_t j = 0; j < key.size(); ++j) {
        // Each coordinate is tested by itself because the final sum can hide an overrun: with dims
        // 2, 3, key (0, 5) would sum to 5, which is the place of (1, 2).
        if (key[j] < 0 || key[j] >= dims[j]) {
            return false;
        }
        pos += key[j] * strides[j];
    }
    return pos < count;
}

// Copies one group's values into a vector of their own, the form in which the distance routine is
// given both sequences.
template <typename T>
std::vector<T> GroupValues(const SparseGroupSlice &g)
{
    const T *v = g.Values<T>();
    return std::vector<T>(v, v + g.Length());
}

template <typename T>
uint32_t EditDistanceTask(std::vector<Tensor *> &inputs, std::vector<Tensor *> &outputs, bool &normalize)
{
    if (inputs.size() < kInputs || outputs.empty()) {
        AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::EditDistanceTask: input or output is empty.");
        return kParamInvalid;
    }
    // Indices and dense shapes are int64, both value inputs T, the output
    // float.
    if (inputs[0]->GetDataType() != DT_INT64 || inputs[3]->GetDataType() != DT_INT64 ||
        inputs[4]->GetDataType() != inputs[1]->GetDataType() || outputs[0]->GetDataType() != DT_FLOAT) {
        AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::EditDistanceTask: indices must be int64, both values of one "
                        "type and the output float.");
        return kParamInvalid;
    }
    std::vector<int64_t> hypShape;
    std::vector<int64_t> truthShape;
    if (!ReadDenseShape(inputs[2], 2, hypShape) || !ReadDenseShape(inputs[5], 5, truthShape)) {
        return kParamInvalid;
    }
    // The truth's rank governs both tensors: the hypothesis gets the same identity column order
    // and the same grouping columns. The merge below relies on both group lists ascending by key
    // in that order.
    const auto rank = static_cast<int64_t>(truthShape.size());
    std::vector<int64_t> order(truthShape.size());
    for (int64_t i = 0; i < rank; ++i) {
        order[static_cast<size_t>(i)] = i;
    }
    SparseTensor hyp;
    SparseTensor truth;
    if (hyp.CreateSparseTensor(inputs[0], inputs[1], hypShape, order) != 0 ||
        truth.CreateSparseTensor(inputs[3], inputs[4], truthShape, order) != 0) {
        AICPU_LOG_ERROR("create sparse tensor failed.");
        return kParamInvalid;
    }
    // Each values input holds one T per index row.
    for (int i : {1, 4}) {
        const int64_t n = inputs[i]->GetTensorShape()->GetDimSize(0);
        if (!registered::HasRoom(inputs[i], static_cast<uint64_t>(n) * sizeof(T))) {
            AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::EditDistanceTask: values input[%d] holds fewer than %lld "
                            "values.",
                            i, static_cast<long long>(n));
            return kParamInvalid;
        }
    }
    // The last column is the position inside a sequence, so it stays out of the key. Rank 3 groups
    // by columns 0 and 1; rank 1 leaves the list empty.
    std::vector<int64_t> groupColumns;
    for (int64_t i = 0; i + 1 < rank; ++i) {
        groupColumns.push_back(i);
    }
    Tensor *out = outputs[0];
    if (out->GetData() == nullptr) {
        AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::EditDistanceTask: output[0]->GetData is null.");
        return kParamInvalid;
    }
    const std::vector<int64_t> outDims = out->GetTensorShape()->GetDimSizes();
    const int64_t count = out->NumElements();
    // The output may have more dimensions than the key has coordinates, but not fewer.
    if (static_cast<int64_t>(outDims.size()) < rank - 1 ||
        !registered::HasRoom(out, static_cast<uint64_t>(count) * sizeof(float))) {
        AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::EditDistanceTask: output of rank %zu cannot hold keys of %lld "
                        "batch coordinates.",
                        outDims.size(), static_cast<long long>(rank - 1));
        return kParamInvalid;
    }
    // Row-major strides, built from the last axis backwards: dims 2, 3, 4 give 12, 4, 1. The loop
    // body does not run for rank 0 or 1.
    std::vector<int64_t> strides(outDims.size(), 1);
    for (size_t j = outDims.size(); j-- > 1;) {
        strides[j - 1] = strides[j] * outDims[j];
    }
    const SparseGroupSet hypGroups = hyp.GroupBy(groupColumns);
    const SparseGroupSet truthGroups = truth.GroupBy(groupColumns);
    if (!hypGroups.ColumnsInRange() || !truthGroups.ColumnsInRange()) {
        AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::EditDistanceTask: grouped columns lie outside the index rows.");
        return kParamInvalid;
    }
    // Every key must address an element of the output before it is cleared.
    for (const SparseGroupSet *set : {&hypGroups, &truthGroups}) {
        // Walking all keys up front costs a second pass, but a bad key is refused while the output
        // is still untouched, and the writes below need no error path.
        const SparseGroupCursor end = set->End();
        for (SparseGroupCursor it = set->Begin(); it != end; it.Next()) {
            int64_t pos = 0;
            if (!KeyPosition((*it).Key(), outDims, strides, count, pos)) {
                AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::EditDistanceTask: a key lies outside output 0.");
                return kParamInvalid;
            }
        }
    }

    auto *result = static_cast<float *>(out->GetData());
    // Zero is the distance between two empty sequences, so positions absent from both tensors need
    // no further write.
    Eigen::Map<Eigen::ArrayXf>(result, count).setZero();
    // The return value can be dropped because the loop above has already refused every key for
    // which it would be false.
    auto position = [&](const SparseGroupSlice &g) {
        int64_t pos = 0;
        (void)KeyPosition(g.Key(), outDims, strides, count, pos);
        return pos;
    };
    // With no truth sequence the distance is the hypothesis length. Normalizing would divide by a
    // truth length of 0, so 3 values give 3, or infinity when normalized; a length of 0 stays 0
    // either way.
    auto hypOnly = [&](const SparseGroupSlice &h) {
        const auto lh = static_cast<float>(h.Length());
        result[position(h)] = normalize && lh != 0.0f ? std::numeric_limits<float>::infinity() : lh;
    };
    // With no hypothesis the distance is the truth length, and dividing it by itself gives 1: 4
    // values give 4, or 1 when normalized.
    auto truthOnly = [&](const SparseGroupSlice &t) {
        result[position(t)] = normalize ? 1.0f : static_cast<float>(t.Length());
    };
    SparseGroupCursor h = hypGroups.Begin();
    SparseGroupCursor t = truthGroups.Begin();
    const SparseGroupCursor hEnd = hypGroups.End();
    const SparseGroupCursor tEnd = truthGroups.End();
    // Merge of two ascending key lists: the smaller key cannot occur later on the other side, so
    // it is settled alone. With hypothesis keys 0, 2 and truth keys 0, 1, key 0 is compared, key 1
    // is truth only, and key 2 is left to the loop after this one.
    while (h != hEnd && t != tEnd) {
        const SparseGroupSlice tg = *t;
        const SparseGroupSlice hg = *h;
        const std::vector<int64_t> kt = tg.Key();
        const std::vector<int64_t> kh = hg.Key();
        if (kt == kh) {
            const std::vector<T> truthSeq = GroupValues<T>(tg);
            const std::vector<T> hypSeq = GroupValues<T>(hg);
            float d = static_cast<float>(LevenshteinDistance(truthSeq, hypSeq));
            // The divisor is the truth length, not the longer of the two, so the result can exceed
            // 1: distance 3 against a truth of 2 values gives 1.5.
            if (normalize) {
                d /= static_cast<float>(tg.Length());
            }
            result[position(tg)] = d;
            h.Next();
            t.Next();
        } else if (kh < kt) {
            hypOnly(hg);
            h.Next();
        } else {
            truthOnly(tg);
            t.Next();
        }
    }
    // At most one of the two lists still has groups here, so only one of these loops does any
    // work.
    for (; h != hEnd; h.Next()) {
        hypOnly(*h);
    }
    for (; t != tEnd; t.Next()) {
        truthOnly(*t);
    }
    return kOk;
}

} // namespace

uint32_t EditDistanceKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_REGISTERED_COMPUTE("EditDistanceKorvCpuKernel", GetInputAndCheck(ctx), DoCompute());
}

// Stores the attribute, the tensors and the value type for DoCompute, and stops at the first one
// that is absent or empty.
uint32_t EditDistanceKorvCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("EditDistanceKorvCpuKernel::GetInputAndCheck start!");
    AttrValue *normalize = ctx.GetAttr("normalize");
    if (normalize == nullptr) {
        AICPU_LOG_ERROR("get attr:normalize failed.");
        return kParamInvalid;
    }
    normalize_ = normalize->GetBool();
    for (int i = 0; i < kInputs; ++i) {
        Tensor *in = ctx.Input(static_cast<uint32_t>(i));
        if (in == nullptr) {
            AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::GetInputAndCheck: get input tensor[%d] failed", i);
            return kParamInvalid;
        }
        // Each of the six inputs needs at least one element, so a hypothesis or truth without a
        // single index row is refused here.
        if (in->NumElements() < 1) {
            AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::GetInputAndCheck: illegal input tensor[%d]", i);
            return kParamInvalid;
        }
        inputs_.push_back(in);
    }
    Tensor *out = ctx.Output(0);
    if (out == nullptr) {
        AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::GetInputAndCheck: get output tensor[%d] failed", 0);
        return kParamInvalid;
    }
    // Guarantees the task an element count of at least 1 for the output.
    if (out->NumElements() < 1) {
        AICPU_LOG_ERROR("EditDistanceKorvCpuKernel::GetInputAndCheck: illegal output tensor[%d]", 0);
        return kParamInvalid;
    }
    outputs_.push_back(out);
    data_type_ = static_cast<int32_t>(inputs_[1]->GetDataType());
    AICPU_LOG_INFO("EditDistanceKorvCpuKernel::GetInputAndCheck success!");
    return kOk;
}

uint32_t EditDistanceKorvCpuKernel::DoCompute()
{
    // Built once, on the first call, and shared by all instances of the kernel. A type without an
    // entry, such as DT_BOOL, ends in the error below.
    static const support::TypeTable<EditDistanceFn> table = {
        {DT_FLOAT, EditDistanceTask<float>},      {DT_FLOAT16, EditDistanceTask<Eigen::half>},
        {DT_INT8, EditDistanceTask<int8_t>},      {DT_INT32, EditDistanceTask<int32_t>},
        {DT_UINT8, EditDistanceTask<uint8_t>},    {DT_INT16, EditDistanceTask<int16_t>},
        {DT_UINT16, EditDistanceTask<uint16_t>},  {DT_UINT32, EditDistanceTask<uint32_t>},
        {DT_INT64, EditDistanceTask<int64_t>},    {DT_UINT64, EditDistanceTask<uint64_t>},
        {DT_DOUBLE, EditDistanceTask<double>},
    };
    const EditDistanceFn task = table.Find(data_type_);
    if (task == nullptr) {
        AICPU_LOG_ERROR("EditDistanceKorvCpuKernel op don't support input tensor types: %s",
                        registered::DataTypeText(data_type_).c_str());
        return kParamInvalid;
    }
    return task(inputs_, outputs_, normalize_);
}

REGISTER_CPU_KERNEL("EditDistance", EditDistanceKorvCpuKernel);

} // namespace aicpu
