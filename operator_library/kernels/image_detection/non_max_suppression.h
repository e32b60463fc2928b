// What NonMaxSuppressionV2 and NonMaxSuppressionV3 share: the candidate
// record, the candidate heap, the overlap of two boxes and the greedy
// selection.
//
// The heap is coded out as its push and pop: among candidates of equal score
// the order in which they come out is part of the result, and only these
// exact moves give it (std::priority_queue promises no order for ties).
#ifndef IMAGE_DETECTION_NON_MAX_SUPPRESSION_H
#define IMAGE_DETECTION_NON_MAX_SUPPRESSION_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/data_type.h"
#include "aicpu/log.h"

// Registered-kernel log lines of the code below carry the source name of the
// kernel that runs it (kind.file).
#define NMS_LOG_(kind, level, fmt, ...)                                                        \
    AICPU_LOG_GATED_(level, "[%s][%s:%d][tid:%lu]:" fmt, "AICPU", (kind).file, __LINE__,       \
                     static_cast<unsigned long>(GetTid()), ##__VA_ARGS__)
#define NMS_LOG_DEBUG(kind, fmt, ...) NMS_LOG_(kind, ::aicpu::kLogLevelDebug, fmt, ##__VA_ARGS__)
#define NMS_LOG_INFO(kind, fmt, ...) NMS_LOG_(kind, ::aicpu::kLogLevelInfo, fmt, ##__VA_ARGS__)
#define NMS_LOG_ERROR(kind, fmt, ...) NMS_LOG_(kind, ::aicpu::kLogLevelError, fmt, ##__VA_ARGS__)

namespace aicpu {
namespace nms {

template <typename T>
struct Candidate {
    int32_t box_index;
    T score;
};

// Binary max-heap of candidates ordered by score alone.
template <typename T>
class CandidateHeap {
public:
    void Reserve(size_t n) { seq_.reserve(n); }
    bool Empty() const { return seq_.empty(); }

    void Push(const Candidate<T> &c)
    {
        seq_.push_back(c);
        SiftUp(seq_.size() - 1, c);
    }

    Candidate<T> Pop()
    {
        const Candidate<T> top = seq_.front();
        const size_t n = seq_.size();
        if (n == 1) {
            seq_.pop_back();
            return top;
        }
        const Candidate<T> last = seq_[n - 1];
        seq_[n - 1] = top;
        const size_t len = n - 1;
        size_t hole = 0;
        while (len >= 1 && hole < (len - 1) / 2) {
            size_t child = 2 * hole + 2;
            if (Below(seq_[child], seq_[child - 1])) {
                --child;
            }
            seq_[hole] = seq_[child];
            hole = child;
        }
        if (len % 2 == 0 && hole == (len - 2) / 2) {
            seq_[hole] = seq_[2 * hole + 1];
            hole = 2 * hole + 1;
        }
        SiftUp(hole, last);
        seq_.pop_back();
        return top;
    }

private:
    static bool Below(const Candidate<T> &a, const Candidate<T> &b) { return a.score < b.score; }

    void SiftUp(size_t hole, const Candidate<T> &c)
    {
        while (hole > 0) {
            const size_t parent = (hole - 1) / 2;
            if (!Below(seq_[parent], c)) {
                break;
            }
            seq_[hole] = seq_[parent];
            hole = parent;
        }
        seq_[hole] = c;
    }

    std::vector<Candidate<T>> seq_;
};

template <typename T>
inline T MinOf(T p, T q)
{
    return q < p ? q : p;
}

template <typename T>
inline T MaxOf(T p, T q)
{
    return p < q ? q : p;
}

// A box as the overlap test reads it, computed once per launch: the corners
// of each axis in order (a box may give them in either order) and the area.
// Every operation is in T; for half precision each one is rounded to half.
template <typename T>
struct OrderedBoxes {
    std::vector<T> lo0, lo1, hi0, hi1, area;

    void Resize(size_t n)
    {
        lo0.resize(n);
        lo1.resize(n);
        hi0.resize(n);
        hi1.resize(n);
        area.resize(n);
    }

    void Set(size_t i, const T *box)
    {
        lo0[i] = MinOf(box[0], box[2]);
        lo1[i] = MinOf(box[1], box[3]);
        hi0[i] = MaxOf(box[0], box[2]);
        hi1[i] = MaxOf(box[1], box[3]);
        area[i] = (hi0[i] - lo0[i]) * (hi1[i] - lo1[i]);
    }
};

// True when the intersection over union of candidate c and selected box j
// is thr or more. A box of area 0 (or below) overlaps nothing: overlap 0.
template <typename T>
inline bool Drops(const OrderedBoxes<T> &all, size_t c, const OrderedBoxes<T> &sel, size_t j, T thr)
{
    const T zero(0.0f);
    const T areaA = all.area[c];
    const T areaB = sel.area[j];
    T overlap = zero;
    if (!(areaA <= zero || areaB <= zero)) {
        const T d0 = MinOf(all.hi0[c], sel.hi0[j]) - MaxOf(all.lo0[c], sel.lo0[j]);
        const T d1 = MinOf(all.hi1[c], sel.hi1[j]) - MaxOf(all.lo1[c], sel.lo1[j]);
        const T inter = (d0 < zero ? zero : d0) * (d1 < zero ? zero : d1);
        overlap = inter / ((areaA + areaB) - inter);
    }
    return overlap >= thr;
}

// Whether some selected box in [0, count) drops candidate c. The answer does
// not depend on the order the selected boxes are tried in; for 32-bit boxes
// they are tried in blocks without a branch per box, four lanes at a time.
template <typename T>
inline bool AnyDrops(const OrderedBoxes<T> &all, size_t c, const OrderedBoxes<T> &sel, size_t count, T thr)
{
    for (size_t j = count; j-- > 0;) {
        if (Drops(all, c, sel, j, thr)) {
            return true;
        }
    }
    return false;
}

template <>
inline bool AnyDrops<float>(const OrderedBoxes<float> &all, size_t c, const OrderedBoxes<float> &sel, size_t count,
                            float thr)
{
    using V = float __attribute__((vector_size(16)));
    using M = int32_t __attribute__((vector_size(16)));
    constexpr size_t kLanes = 4;
    constexpr size_t kBlock = 64;
    const V zero = {0.0f, 0.0f, 0.0f, 0.0f};
    const V t = zero + thr;
    const V aLo0 = zero + all.lo0[c], aLo1 = zero + all.lo1[c];
    const V aHi0 = zero + all.hi0[c], aHi1 = zero + all.hi1[c];
    const V areaA = zero + all.area[c];
    const auto load = [](const std::vector<float> &v, size_t j) {
        V x;
        std::memcpy(&x, v.data() + j, sizeof(x));
        return x;
    };
    size_t j = 0;
    for (; j + kBlock <= count; j += kBlock) {
        M hit = {0, 0, 0, 0};
        for (size_t k = j; k < j + kBlock; k += kLanes) {
            const V bLo0 = load(sel.lo0, k), bLo1 = load(sel.lo1, k);
            const V bHi0 = load(sel.hi0, k), bHi1 = load(sel.hi1, k);
            const V areaB = load(sel.area, k);
            const V iLo0 = aLo0 < bLo0 ? bLo0 : aLo0, iLo1 = aLo1 < bLo1 ? bLo1 : aLo1;
            const V iHi0 = bHi0 < aHi0 ? bHi0 : aHi0, iHi1 = bHi1 < aHi1 ? bHi1 : aHi1;
            const V d0 = iHi0 - iLo0;
            const V d1 = iHi1 - iLo1;
            const V inter = (d0 < zero ? zero : d0) * (d1 < zero ? zero : d1);
            const V ratio = inter / ((areaA + areaB) - inter);
            const V overlap = (areaA <= zero) | (areaB <= zero) ? zero : ratio;
            hit |= overlap >= t;
        }
        if ((hit[0] | hit[1] | hit[2] | hit[3]) != 0) {
            return true;
        }
    }
    for (; j < count; ++j) {
        if (Drops(all, c, sel, j, thr)) {
            return true;
        }
    }
    return false;
}

// Greedy selection over the candidates already pushed: the best candidate
// is kept unless a box selected before it overlaps it by thr or more, and a
// kept candidate goes back into the heap with its score (which decides the
// order among equal scores). A candidate that comes out again after being
// selected is dropped: each box is selected at most once. Writes the indices
// to out and returns how many.
template <typename T>
int32_t SelectBoxes(CandidateHeap<T> &heap, const T *boxes, int32_t numBoxes, int32_t maxOutput, T thr,
                    int32_t *out)
{
    const size_t n = static_cast<size_t>(numBoxes);
    OrderedBoxes<T> all;
    all.Resize(n);
    for (size_t i = 0; i < n; ++i) {
        all.Set(i, boxes + 4 * i);
    }
    // The selected boxes' corners and areas, in selection order.
    const size_t most = static_cast<size_t>(maxOutput < numBoxes ? (maxOutput > 0 ? maxOutput : 0) : numBoxes);
    OrderedBoxes<T> sel;
    sel.Resize(most);
    std::vector<uint8_t> selected(n, 0);
    int32_t numSelected = 0;
    while (numSelected < maxOutput && !heap.Empty()) {
        const Candidate<T> c = heap.Pop();
        const auto ci = static_cast<size_t>(c.box_index);
        if (selected[ci] != 0) {
            continue;
        }
        const auto k = static_cast<size_t>(numSelected);
        if (!AnyDrops(all, ci, sel, k, thr)) {
            out[numSelected++] = c.box_index;
            selected[ci] = 1;
            sel.lo0[k] = all.lo0[ci];
            sel.lo1[k] = all.lo1[ci];
            sel.hi0[k] = all.hi0[ci];
            sel.hi1[k] = all.hi1[ci];
            sel.area[k] = all.area[ci];
            heap.Push(c);
        }
    }
    return numSelected;
}

// A threshold value of one element type in the boxes' type T.
template <typename T, typename From>
inline T ConvertThreshold(From v)
{
    return static_cast<T>(static_cast<float>(v));
}

constexpr uint32_t kNmsOk = 0;
constexpr uint32_t kNmsFailed = 1;

// One run's tensors and values, as the check step fills them.
struct NmsLaunch {
    Tensor *boxes = nullptr;
    Tensor *scores = nullptr;
    Tensor *maxOutputSize = nullptr;
    Tensor *iouThreshold = nullptr;
    Tensor *scoreThreshold = nullptr; // the score-threshold variant only
    Tensor *outputIndices = nullptr;
    int32_t numBoxes = 0;
    int32_t maxOutput = 0;
    int32_t boxesDtype = 0;
    int32_t iouThresholdDtype = 0;
};

// The texts of one kernel: its class name, whether it takes a score
// threshold (that kernel also logs some steps at debug level) and the source
// name its log lines carry.
struct NmsKind {
    const char *cls;
    bool withScoreThreshold;
    const char *file;
};

inline bool IsNmsFloatType(int32_t code)
{
    return code == DT_FLOAT || code == DT_FLOAT16;
}

inline uint64_t NmsElementSize(int32_t code)
{
    return code == DT_FLOAT16 ? 2 : 4;
}

// A tensor read for its first element must hold one.
inline bool HoldsOne(const Tensor *t, uint64_t bytes)
{
    return t->GetData() != nullptr && t->GetDataSize() >= bytes;
}

// Fetches and checks the tensors of one run; 0 or 1. Beyond the shape and
// type checks, every tensor read is checked to hold what is read of it and
// the output to have room for the most indices the run can select.
inline uint32_t GetNmsInputs(CpuKernelContext &ctx, const NmsKind &kind, NmsLaunch &l)
{
    const char *cls = kind.cls;
    NMS_LOG_INFO(kind, "%s::GetInputAndCheck start!! ", cls);
    l.boxes = ctx.Input(0);
    if (l.boxes == nullptr) {
        NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: get input:0 boxes failed.", cls);
        return kNmsFailed;
    }
    {
        const std::shared_ptr<TensorShape> boxesShape = l.boxes->GetTensorShape();
        if (boxesShape == nullptr) {
            NMS_LOG_ERROR(kind, "The boxes_shape couldn't be null.");
            return kNmsFailed;
        }
        const int32_t rank = boxesShape->GetDims();
        if (kind.withScoreThreshold) {
            NMS_LOG_DEBUG(kind, "Input dim size of boxes is %d(boxes_rank) ", rank);
        } else {
            NMS_LOG_INFO(kind, "Input dim size of boxes is %d(boxes_rank) ", rank);
        }
        if (rank != 2 || boxesShape->GetDimSize(1) != 4) {
            NMS_LOG_ERROR(kind, "The input dim size of boxes must be 2-D and must have 4 columns, while %d, %d", rank,
                          static_cast<int>(rank >= 2 ? boxesShape->GetDimSize(1) : 0));
            return kNmsFailed;
        }
        const int64_t count = boxesShape->GetDimSize(0);
        // Box positions are 32-bit values.
        if (count < 0 || count > INT32_MAX) {
            NMS_LOG_ERROR(kind, "The number of boxes must lie in [0, 2^31), while %lld.", static_cast<long long>(count));
            return kNmsFailed;
        }
        l.numBoxes = static_cast<int32_t>(count);
    }
    l.scores = ctx.Input(1);
    if (l.scores == nullptr) {
        NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: get input:1 scores failed.", cls);
        return kNmsFailed;
    }
    {
        const std::shared_ptr<TensorShape> scoresShape = l.scores->GetTensorShape();
        if (scoresShape == nullptr) {
            NMS_LOG_ERROR(kind, "The scores_shape couldn't be null.");
            return kNmsFailed;
        }
        const int32_t rank = scoresShape->GetDims();
        if (kind.withScoreThreshold) {
            NMS_LOG_DEBUG(kind, "Input dim size of scores is %d(scores_rank) ", rank);
        } else {
            NMS_LOG_INFO(kind, "Input dim size of scores is %d(scores_rank) ", rank);
        }
        if (rank != 1) {
            NMS_LOG_ERROR(kind, "%s input dim size of scores must be 1-D, while %d.", kind.withScoreThreshold ? "The" : "the",
                          rank);
            return kNmsFailed;
        }
        if (scoresShape->GetDimSize(0) != static_cast<int64_t>(l.numBoxes)) {
            NMS_LOG_ERROR(kind, "The len of scores must be equal to the number of boxes, while %d, %d.",
                          static_cast<int>(scoresShape->GetDimSize(0)), l.numBoxes);
            return kNmsFailed;
        }
    }
    l.maxOutputSize = ctx.Input(2);
    if (l.maxOutputSize == nullptr) {
        NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: get input:2 max_output_size failed.", cls);
        return kNmsFailed;
    }
    if (!HoldsOne(l.maxOutputSize, sizeof(int32_t))) {
        NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: input:2 max_output_size holds no 32-bit value.", cls);
        return kNmsFailed;
    }
    l.maxOutput = *static_cast<const int32_t *>(l.maxOutputSize->GetData());
    if (kind.withScoreThreshold) {
        NMS_LOG_DEBUG(kind, "The max_output_size_data_ptr address %p", l.maxOutputSize->GetData());
    }
    l.iouThreshold = ctx.Input(3);
    if (l.iouThreshold == nullptr) {
        NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: get input:3 iou_threshold failed.", cls);
        return kNmsFailed;
    }
    if (kind.withScoreThreshold) {
        l.scoreThreshold = ctx.Input(4);
        if (l.scoreThreshold == nullptr) {
            NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: get input:4 score_threshold failed.", cls);
            return kNmsFailed;
        }
    }
    l.outputIndices = ctx.Output(0);
    if (l.outputIndices == nullptr) {
        NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: get output:0 output_indices failed.", cls);
        return kNmsFailed;
    }
    l.boxesDtype = l.boxes->GetDataType();
    const int32_t scoresDtype = l.scores->GetDataType();
    if (!IsNmsFloatType(l.boxesDtype) || !IsNmsFloatType(scoresDtype)) {
        NMS_LOG_ERROR(kind, "The dtype of boxes and scores must be float16 or float32.");
        return kNmsFailed;
    }
    l.iouThresholdDtype = l.iouThreshold->GetDataType();
    if (!IsNmsFloatType(l.iouThresholdDtype)) {
        NMS_LOG_ERROR(kind, "The dtype of iou_threshold must be float16 or float32.");
        return kNmsFailed;
    }
    // Scores are read as elements of the boxes' type, and the score
    // threshold as one of the overlap threshold's: another type would be
    // misread (and, half for float, read past its data).
    if (scoresDtype != l.boxesDtype) {
        NMS_LOG_ERROR(kind, "The dtype of scores must be that of boxes, while %s and %s.",
                      std::to_string(scoresDtype).c_str(), std::to_string(l.boxesDtype).c_str());
        return kNmsFailed;
    }
    const uint64_t thrSize = NmsElementSize(l.iouThresholdDtype);
    if (!HoldsOne(l.iouThreshold, thrSize)) {
        NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: input:3 iou_threshold holds no value.", cls);
        return kNmsFailed;
    }
    if (kind.withScoreThreshold) {
        if (l.scoreThreshold->GetDataType() != l.iouThresholdDtype) {
            NMS_LOG_ERROR(kind, "The dtype of score_threshold must be that of iou_threshold, while %s and %s.",
                          std::to_string(static_cast<int32_t>(l.scoreThreshold->GetDataType())).c_str(),
                          std::to_string(l.iouThresholdDtype).c_str());
            return kNmsFailed;
        }
        if (!HoldsOne(l.scoreThreshold, thrSize)) {
            NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: input:4 score_threshold holds no value.", cls);
            return kNmsFailed;
        }
    }
    if (l.numBoxes > 0 && (l.boxes->GetData() == nullptr || l.scores->GetData() == nullptr)) {
        NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: boxes or scores have no data.", cls);
        return kNmsFailed;
    }
    // Each box is selected at most once.
    const int64_t most = l.maxOutput < l.numBoxes ? (l.maxOutput > 0 ? l.maxOutput : 0) : l.numBoxes;
    const uint64_t need = static_cast<uint64_t>(most) * sizeof(int32_t);
    if (need > 0 && (l.outputIndices->GetData() == nullptr || l.outputIndices->GetDataSize() < need)) {
        NMS_LOG_ERROR(kind, "%s::GetInputAndCheck: output_indices has room for %llu bytes, but up to %llu are written.",
                      cls, static_cast<unsigned long long>(l.outputIndices->GetDataSize()),
                      static_cast<unsigned long long>(need));
        return kNmsFailed;
    }
    if (kind.withScoreThreshold) {
        NMS_LOG_DEBUG(kind, "The boxes address %p: ", l.boxes->GetData());
        NMS_LOG_DEBUG(kind, "The scores address %p: ", l.scores->GetData());
        NMS_LOG_DEBUG(kind, "The max_output_size_tensor address %p: ", l.maxOutputSize->GetData());
        NMS_LOG_DEBUG(kind, "The iou_threshold_tensor_ address %p: ", l.iouThreshold->GetData());
        NMS_LOG_DEBUG(kind, "The score_threshold_tensor_ address %p: ", l.scoreThreshold->GetData());
        NMS_LOG_DEBUG(kind, "The output_indices_ address %p: ", l.outputIndices->GetData());
    }
    NMS_LOG_INFO(kind, "%s::GetInputAndCheck end!!", cls);
    return kNmsOk;
}

// The selection for boxes of type T and thresholds of type TThr.
template <typename T, typename TThr>
uint32_t DoNms(const NmsKind &kind, const NmsLaunch &l)
{
    const char *cls = kind.cls;
    NMS_LOG_INFO(kind, "%s::DoCompute start!!", cls);
    const T *boxes = static_cast<const T *>(l.boxes->GetData());
    const T *scores = static_cast<const T *>(l.scores->GetData());
    const T thr = ConvertThreshold<T>(*static_cast<const TThr *>(l.iouThreshold->GetData()));
    if (thr < T(0.0f) || thr > T(1.0f)) {
        NMS_LOG_ERROR(kind, "%s::DoCompute: iou_threshold must be in the range [0, 1].", cls);
        return kNmsFailed;
    }
    int32_t numSelected = 0;
    try {
        const T *workingScores = scores;
        CandidateHeap<T> heap;
        heap.Reserve(static_cast<size_t>(l.numBoxes));
        if (kind.withScoreThreshold) {
            const T scoreThr = ConvertThreshold<T>(*static_cast<const TThr *>(l.scoreThreshold->GetData()));
            for (int32_t i = 0; i < l.numBoxes; ++i) {
                if (workingScores[i] > scoreThr) {
                    heap.Push({i, workingScores[i]});
                }
            }
        } else {
            for (int32_t i = 0; i < l.numBoxes; ++i) {
                heap.Push({i, workingScores[i]});
            }
        }
        numSelected = SelectBoxes(heap, boxes, l.numBoxes, l.maxOutput, thr,
                                  static_cast<int32_t *>(l.outputIndices->GetData()));
    } catch (const std::bad_alloc &) {
        NMS_LOG_ERROR(kind, "%s::DoCompute: no memory for %d candidates.", cls, l.numBoxes);
        return kNmsFailed;
    }
    const std::shared_ptr<TensorShape> outShape = l.outputIndices->GetTensorShape();
    if (outShape != nullptr) {
        outShape->SetDimSizes({numSelected});
    }
    l.outputIndices->SetDataSize(static_cast<uint64_t>(numSelected) * sizeof(int32_t));
    NMS_LOG_DEBUG(kind, "The num of selected indices is %d", numSelected);
    NMS_LOG_INFO(kind, "%s::DoCompute end!!", cls);
    return kNmsOk;
}

// Compute of either kernel: check, then the variant of (boxes type,
// threshold type).
inline uint32_t ComputeNms(CpuKernelContext &ctx, const NmsKind &kind, NmsLaunch &l)
{
    NMS_LOG_INFO(kind, "%s kernel in.", kind.withScoreThreshold ? "NonMaxSuppressionV3" : "NonMaxSuppressionV2");
    uint32_t ret = GetNmsInputs(ctx, kind, l);
    if (ret != kNmsOk) {
        return ret;
    }
    if (l.boxesDtype == DT_FLOAT) {
        ret = l.iouThresholdDtype == DT_FLOAT ? DoNms<float, float>(kind, l) : DoNms<float, Eigen::half>(kind, l);
    } else {
        ret = l.iouThresholdDtype == DT_FLOAT ? DoNms<Eigen::half, float>(kind, l)
                                              : DoNms<Eigen::half, Eigen::half>(kind, l);
    }
    if (ret != kNmsOk) {
        NMS_LOG_ERROR(kind, "%s::Compute failed.", kind.cls);
        return ret;
    }
    NMS_LOG_INFO(kind, "%s::Compute end!!", kind.cls);
    return kNmsOk;
}

} // namespace nms
} // namespace aicpu

#endif // IMAGE_DETECTION_NON_MAX_SUPPRESSION_H
