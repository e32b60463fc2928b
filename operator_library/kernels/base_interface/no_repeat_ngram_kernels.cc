// NoRepeatNGram kernel: copies the scores, then in every row overwrites the
// score of each token that followed an earlier occurrence of the row's last
// n - 1 tokens. Index arithmetic is 64-bit.
#include "no_repeat_ngram_kernels.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "aicpu/entry.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "fp16.h"
#include "helvast.h"

namespace aicpu {
namespace {

constexpr uint32_t kShapeMismatch = 1;
constexpr uint32_t kRefused = 2;
constexpr float kLowestFloat = -3.4028235e38f;

template <typename T>
T FillValue()
{
    return static_cast<T>(kLowestFloat);
}

template <>
uint16_t FillValue<uint16_t>()
{
    return fp16::FloatToHalf(kLowestFloat);  // overflows to -inf (0xFC00)
}

// Tokens that followed, anywhere in the row, the row's last n - 1 tokens.
std::vector<int32_t> GetBannedTokens(const int32_t *row, int64_t len, int32_t n)
{
    std::map<std::vector<int32_t>, std::vector<int32_t>> followers;
    for (int64_t i = 0; i + n <= len; ++i) {
        followers[std::vector<int32_t>(row + i, row + i + n - 1)].push_back(row[i + n - 1]);
    }
    const auto it = followers.find(std::vector<int32_t>(row + len - n + 1, row + len));
    return it == followers.end() ? std::vector<int32_t>() : it->second;
}

template <typename T>
uint32_t NoRepeatNGramTask(std::vector<uint64_t> &io_addrs, int32_t &n, int32_t &dim0, int32_t &dim1,
                           int32_t &vocab, int32_t &len)
{
    const int64_t rows = static_cast<int64_t>(dim0) * dim1;
    const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(vocab) * sizeof(T);
    auto *out = reinterpret_cast<T *>(io_addrs[2]);
    if (bytes != 0) {
        // Larger copies go in pieces the bounded copy accepts.
        const auto *src = reinterpret_cast<const uint8_t *>(io_addrs[1]);
        auto *dst = reinterpret_cast<uint8_t *>(out);
        for (uint64_t done = 0; done < bytes;) {
            const uint64_t piece = std::min<uint64_t>(bytes - done, HELVAST_MEM_MAX_LEN);
            if (memcpy_s(dst + done, piece, src + done, piece) != EOK) {
                KERNEL_LOG_ERROR("NoRepeatNGram failed to copy log_probs.");
                return kRefused;
            }
            done += piece;
        }
    }
    if (rows == 0 || len < n) {
        return 0;
    }
    const auto *seq = reinterpret_cast<const int32_t *>(io_addrs[0]);
    const T fill = FillValue<T>();
    for (int64_t r = 0; r < rows; ++r) {
        for (int32_t t : GetBannedTokens(seq + r * len, len, n)) {
            // A token id outside the vocabulary has no score in this row.
            if (t >= 0 && t < vocab) {
                out[r * static_cast<int64_t>(vocab) + t] = fill;
            }
        }
    }
    return 0;
}

using NgramFn = std::function<uint32_t(std::vector<uint64_t> &, int32_t &, int32_t &, int32_t &, int32_t &,
                                       int32_t &)>;

} // namespace

uint32_t NoRepeatNGramKernel::ParseKernelParam()
{
    if (nodeDef_.inputs_size() < 2) {
        KERNEL_LOG_ERROR("NoRepeatNGram needs 2 inputs, got %d.", nodeDef_.inputs_size());
        return kRefused;
    }
    const aicpuops::Tensor stateSeq = nodeDef_.inputs(0);
    const aicpuops::Tensor logProbs = nodeDef_.inputs(1);
    state_seq_type_ = stateSeq.tensor_type();
    log_probs_type_ = logProbs.tensor_type();
    if (state_seq_type_ != 3) {
        KERNEL_LOG_ERROR("NoRepeatNGramK op don't support 'state_seq' tensor types: %s",
                         std::to_string(state_seq_type_).c_str());
        return kRefused;
    }
    const auto &s = stateSeq.tensor_shape();
    const auto &l = logProbs.tensor_shape();
    if (s.dim_size() != l.dim_size()) {
        KERNEL_LOG_ERROR("The dimensions of state_seq and log_probs must be the same!");
        return kShapeMismatch;
    }
    for (int i = 0; i + 1 < s.dim_size(); ++i) {
        if (s.dim(i).size() != l.dim(i).size()) {
            KERNEL_LOG_ERROR("The shape of the first 2 dimensions of state_seq and log_probs must be the same!");
            return kShapeMismatch;
        }
    }
    if (s.dim_size() < 3) {
        KERNEL_LOG_ERROR("NoRepeatNGram needs state_seq and log_probs of at least 3 dims, got %d.", s.dim_size());
        return kShapeMismatch;
    }
    for (const auto *dim : {&s.dim(0), &s.dim(1), &s.dim(2), &l.dim(2)}) {
        if (dim->size() < 0 || dim->size() > std::numeric_limits<int32_t>::max()) {
            KERNEL_LOG_ERROR("NoRepeatNGram dim size %ld is out of range.", static_cast<long>(dim->size()));
            return kShapeMismatch;
        }
    }
    dim0_ = static_cast<int32_t>(s.dim(0).size());
    dim1_ = static_cast<int32_t>(s.dim(1).size());
    seq_len_ = static_cast<int32_t>(s.dim(2).size());
    vocab_size_ = static_cast<int32_t>(l.dim(2).size());
    const auto &attrs = nodeDef_.attrs();
    const auto it = attrs.find("ngram_size");
    ngram_size_ = (it != attrs.end() && it->second.value_case() == aicpuops::AttrValue::kI)
                      ? static_cast<int32_t>(static_cast<uint32_t>(it->second.i()))
                      : 0;
    if (ngram_size_ <= 0) {
        KERNEL_LOG_ERROR("NoRepeatNGram ngram_size must be positive, got %d.", ngram_size_);
        return kRefused;
    }
    return 0;
}

uint32_t NoRepeatNGramKernel::DoCompute()
{
    if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 3)) {
        return kRefused;
    }
    const std::map<int32_t, NgramFn> table = {
        {0, NoRepeatNGramTask<float>},
        {1, NoRepeatNGramTask<uint16_t>},
        {11, NoRepeatNGramTask<double>},
    };
    const auto it = table.find(log_probs_type_);
    if (it == table.end()) {
        KERNEL_LOG_ERROR("NoRepeatNGram does not support 'log_probs' tensor type %d.", log_probs_type_);
        return kRefused;
    }
    if (ioAddrs_.size() < 3) {
        KERNEL_LOG_ERROR("NoRepeatNGram needs 3 io addresses, got %zu.", ioAddrs_.size());
        return kRefused;
    }
    if (ioAddrs_[0] == 0 || ioAddrs_[1] == 0 || ioAddrs_[2] == 0) {
        KERNEL_LOG_ERROR("NoRepeatNGram io address is null.");
        return kRefused;
    }
    return it->second(ioAddrs_, ngram_size_, dim0_, dim1_, vocab_size_, seq_len_);
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(NoRepeatNGram, aicpu::NoRepeatNGramKernel)
