// CTCGreedyDecoder: best-path decoding of CTC scores into one sparse tensor
// (indices, values, dense shape) and a log probability per batch entry.
#include <cmath>
#include <cstdint>
#include <vector>

#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"
#include "sequence_loss/outside_sharder.h"
#include "sequence_loss/tensor_view.h"

namespace aicpu {

constexpr uint32_t kDecoderParseFailed = 1;
constexpr uint32_t kDecoderInvalid = 4;
constexpr size_t kDecoderIoAddrs = 6;
constexpr size_t kDecoderOutputs = 4;
constexpr int64_t kShapeEndMarker = INT64_MIN;

template <typename T>
using StepMatrix = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// Best class of one row: the first strictly greatest score, so ties keep the
// lower class and a NaN never replaces the current best.
template <typename T>
T RowMax(const StepMatrix<T> &m, int64_t r, int32_t &c)
{
    c = 0;
    T best = m(r, 0);
    for (int64_t j = 1; j < m.cols(); ++j) {
        if (m(r, j) > best) {
            best = m(r, j);
            c = static_cast<int32_t>(j);
        }
    }
    return best;
}

class CTCGreedyDecoderKernel : public KernelBase {
public:
    explicit CTCGreedyDecoderKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        if (nodeDef_.inputs_size() < 2 || ioAddrs_.size() < kDecoderIoAddrs) {
            KERNEL_LOG_ERROR("expected 2 inputs and %zu io addresses, got %d and %zu", kDecoderIoAddrs,
                             nodeDef_.inputs_size(), ioAddrs_.size());
            return kDecoderParseFailed;
        }
        dtype_ = static_cast<uint32_t>(nodeDef_.inputs(0).tensor_type());
        const auto inputs = support::TensorDims(nodeDef_.inputs(0));
        if (inputs.size() != 3) {
            KERNEL_LOG_ERROR("shape size invalid: %d", static_cast<int>(inputs.size()));
            return kDecoderParseFailed;
        }
        max_time_ = inputs[0];
        batch_size_ = inputs[1];
        num_classes_ = inputs[2];
        if (max_time_ == 0) {
            KERNEL_LOG_ERROR("max_time is 0");
            return kDecoderParseFailed;
        }
        if (num_classes_ > INT32_MAX) {
            KERNEL_LOG_ERROR("num_classes_raw out of range: %lld", static_cast<long long>(num_classes_));
            return kDecoderParseFailed;
        }
        int64_t elements = 0;
        if (support::AnyNegative(inputs) || num_classes_ < 1 || !support::CheckedElements(inputs, elements)) {
            KERNEL_LOG_ERROR("inputs shape invalid: [%lld, %lld, %lld]", static_cast<long long>(inputs[0]),
                             static_cast<long long>(inputs[1]), static_cast<long long>(inputs[2]));
            return kDecoderParseFailed;
        }
        const auto seqLen = support::TensorDims(nodeDef_.inputs(1));
        if (seqLen.empty()) {
            KERNEL_LOG_ERROR("seq_len has no dims");
            return kDecoderParseFailed;
        }
        seq_len_dim0_ = seqLen[0];
        if (batch_size_ != seq_len_dim0_) {
            KERNEL_LOG_ERROR("inconsistent batch size, inputs.dim1: %d, seq_len.dim0: %d",
                             static_cast<int>(batch_size_), static_cast<int>(seq_len_dim0_));
            return kDecoderParseFailed;
        }
        if (batch_size_ == 0) {
            KERNEL_LOG_ERROR("batch_size is 0!");
            return kDecoderParseFailed;
        }
        KERNEL_LOG_INFO("parse done, max_time: %d, batch_size: %d, num_classes: %d", static_cast<int>(max_time_),
                        static_cast<int>(batch_size_), static_cast<int>(num_classes_));
        return 0;
    }

    uint32_t DoCompute() override
    {
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, kDecoderIoAddrs)) {
            return kDecoderParseFailed;
        }
        switch (dtype_) {
            case 0:
                return CalCTCGreedyDecoder<float>();
            case 11:
                return CalCTCGreedyDecoder<double>();
            default:
                KERNEL_LOG_ERROR("unexpected data type: %d", static_cast<int>(dtype_));
                return kDecoderParseFailed;
        }
    }

private:
    void *Addr(size_t i) const { return reinterpret_cast<void *>(static_cast<uintptr_t>(ioAddrs_[i])); }

    template <typename T>
    uint32_t CalCTCGreedyDecoder()
    {
        TensorView seqLenView(Addr(1), {seq_len_dim0_});
        TensorView logProbView(Addr(5), {batch_size_, 1});
        auto seqLen = seqLenView.AsVector<int32_t>();
        auto logProb = logProbView.AsEigenTensor<T, 2>();
        for (int64_t b = 0; b < batch_size_; ++b) {
            if (static_cast<int64_t>(seqLen(b)) > max_time_) {
                KERNEL_LOG_ERROR("sequence_length(%zu) <= %zu", static_cast<size_t>(b), static_cast<size_t>(max_time_));
                return kDecoderInvalid;
            }
        }
        const T *scores = static_cast<const T *>(Addr(0));
        std::vector<StepMatrix<T>> steps;
        steps.reserve(static_cast<size_t>(max_time_));
        for (int64_t t = 0; t < max_time_; ++t) {
            steps.emplace_back(scores + t * batch_size_ * num_classes_, batch_size_, num_classes_);
        }
        logProb.setZero();
        const int32_t blank = static_cast<int32_t>(num_classes_) - 1;
        std::vector<std::vector<std::vector<int32_t>>> sequences(static_cast<size_t>(batch_size_));
        auto work = [&](int64_t begin, int64_t end) {
            for (int64_t b = begin; b < end; ++b) {
                auto &paths = sequences[b];
                paths.resize(1);
                auto &path = paths[0];
                int32_t prev = -1;
                for (int32_t t = 0; t < seqLen(b); ++t) {
                    int32_t c = 0;
                    const T m = RowMax<T>(steps[t], b, c);
                    logProb(b, 0) -= m;
                    if (c != blank && c != prev) {
                        path.push_back(c);
                    }
                    prev = c;
                }
            }
        };
        if (!seqloss::ParallelForItems(batch_size_, work)) {
            KERNEL_LOG_ERROR("the sharder did not run every batch entry, batch_size: %d", static_cast<int>(batch_size_));
            return kDecoderInvalid;
        }
        int64_t numEntries = 0;
        for (const auto &paths : sequences) {
            if (paths.size() != 1) {
                return kDecoderInvalid;
            }
            numEntries += static_cast<int64_t>(paths[0].size());
        }
        TensorView indicesView(Addr(2), {numEntries, 2});
        TensorView valuesView(Addr(3), {numEntries});
        TensorView shapeView(Addr(4), {2});
        auto indices = indicesView.AsEigenTensor<int64_t, 2>();
        auto values = valuesView.AsVector<int64_t>();
        auto denseShape = shapeView.AsVector<int64_t>();
        int64_t k = 0;
        int64_t maxLen = 0;
        for (int64_t b = 0; b < batch_size_; ++b) {
            const auto &path = sequences[b][0];
            const int64_t len = static_cast<int64_t>(path.size());
            for (int64_t i = 0; i < len; ++i) {
                values(k + i) = path[static_cast<size_t>(i)];
                indices(k + i, 0) = b;
                indices(k + i, 1) = i;
            }
            maxLen = std::max(maxLen, len);
            k += len;
        }
        if (unknownShape_) {
            if (outputShapeAndType_.size() < kDecoderOutputs) {
                KERNEL_LOG_ERROR("output shape records: %zu < %zu", outputShapeAndType_.size(), kDecoderOutputs);
                return kDecoderInvalid;
            }
            WriteDims(outputShapeAndType_[0], {numEntries, 2, kShapeEndMarker});
            WriteDims(outputShapeAndType_[1], {numEntries, kShapeEndMarker});
            WriteDims(outputShapeAndType_[2], {2});
            WriteDims(outputShapeAndType_[3], {batch_size_, 1});
        }
        denseShape(0) = batch_size_;
        denseShape(1) = maxLen;
        return 0;
    }

    static void WriteDims(FWKAdapter::ShapeAndType *record, std::initializer_list<int64_t> dims)
    {
        if (record == nullptr) {
            return;
        }
        size_t i = 0;
        for (int64_t d : dims) {
            record->dims[i++] = d;
        }
    }

    int64_t max_time_ = 0;
    int64_t batch_size_ = 0;
    int64_t num_classes_ = 0;
    int64_t seq_len_dim0_ = 0;
    uint32_t dtype_ = 0;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(CTCGreedyDecoder, aicpu::CTCGreedyDecoderKernel)
