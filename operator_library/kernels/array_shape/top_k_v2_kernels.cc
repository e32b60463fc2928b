/*
 * TopKV2: the k largest elements of every row (the last dimension) with their
 * positions in the row, best first when "sorted" is set or k is the row
 * length. Rows are split over the sharder's threads.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"
#include "pollex/sharder.h"
#include "top_k_selector.h"

namespace aicpu {
namespace dataset {

namespace {
constexpr uint32_t kTopKFailed = 2;

// Declared without a general definition, so each type passed to DoComputeForEachType needs its own
// specialisation.
template <typename T>
const char *TypeName();
template <>
const char *TypeName<float>() { return "float"; }
template <>
const char *TypeName<Eigen::half>() { return "float16"; }
template <>
const char *TypeName<int32_t>() { return "int32"; }
} // namespace

// ParseKernelParam validates the node and fills the members. The compute methods rely on what it
// established, above all 0 <= k_ <= col_, and do not check it again.
class TopKV2Kernel : public KernelBase {
public:
    explicit TopKV2Kernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        sorted_ = support::AttrBool(nodeDef_, "sorted", false);
        // This comes first because inputs(0) and io addresses 0 to 3 are used below without
        // further checks.
        if (nodeDef_.inputs_size() < 1 || !support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 4)) {
            KERNEL_LOG_ERROR("TopKV2 needs an input description and four io addresses, got %d and %zu",
                             nodeDef_.inputs_size(), ioAddrs_.size());
            return kTopKFailed;
        }
        const aicpuops::Tensor &x = nodeDef_.inputs(0);
        data_type_ = x.tensor_type();
        const std::vector<int64_t> dims = support::TensorDims(x);
        // k arrives as the second input's data, not as an attribute; memcpy reads it without
        // assuming alignment.
        std::memcpy(&k_, support::IoPtr<const void>(ioAddrs_, 1), sizeof(k_));
        if (k_ < 0) {
            KERNEL_LOG_ERROR("k must be greater than 0, but got %d", k_);
            return kTopKFailed;
        }
        if (dims.empty()) {
            KERNEL_LOG_ERROR("input must be >= 1-D");
            return kTopKFailed;
        }
        const int64_t d = dims.back();
        // TopKRow needs k_ <= col_ to fill every output slot: for shape {2, 3}, k 4 is refused and
        // k 3 leads to the full sort.
        if (d < k_ || d < 0) {
            KERNEL_LOG_ERROR("input must have at least %d(k) columns, but got %ld", k_, static_cast<long>(d));
            return kTopKFailed;
        }
        // p / d is the row count, and the d != 0 tests guard the division. Both factors of the
        // last product already fit 32 bits, so it cannot overflow 64.
        int64_t p = 0;
        // Rows, columns and row * k are counted in 32 bits.
        if (!support::CheckedElements(dims, p) || d > std::numeric_limits<int32_t>::max() ||
            (d != 0 && p / d > std::numeric_limits<int32_t>::max()) ||
            (d != 0 && (p / d) * static_cast<int64_t>(k_) > std::numeric_limits<int32_t>::max())) {
            KERNEL_LOG_ERROR("input shape of TopKV2 is out of range");
            return kTopKFailed;
        }
        col_ = static_cast<int32_t>(d);
        row_ = d == 0 ? 0 : static_cast<int32_t>(p / d);
        return 0;
    }

    uint32_t DoCompute() override
    {
        switch (data_type_) {
            case DT_FLOAT:
                return DoComputeForEachType<float>();
            case DT_FLOAT16:
                return DoComputeForEachType<Eigen::half>();
            case DT_INT32:
                return DoComputeForEachType<int32_t>();
            default:
                KERNEL_LOG_ERROR("TopKV2 op don't support input tensor types");
                return kTopKFailed;
        }
    }

private:
    template <typename T>
    uint32_t DoComputeForEachType()
    {
        KERNEL_LOG_INFO("TopKV2 input data type: %s", TypeName<T>());
        // Returning here leaves both outputs untouched.
        if (k_ == 0) {
            KERNEL_LOG_WARN("k got %d", k_);
            return 0;
        }
        // Rows times k is bounded to 32 bits but rows times columns is not, hence size_t.
        const size_t count = static_cast<size_t>(row_) * static_cast<size_t>(col_);
        const size_t outCount = static_cast<size_t>(row_) * static_cast<size_t>(k_);
        const auto *input = support::IoPtr<const T>(ioAddrs_, 0);
        T *values = support::IoPtr<T>(ioAddrs_, 2);
        int32_t *indices = support::IoPtr<int32_t>(ioAddrs_, 3);
        // Rows are read in place unless an output overlaps the input; then
        // each worker reads its rows through one reused row buffer.
        auto overlaps = [input, count](const void *p, size_t bytes) {
            const auto *a = reinterpret_cast<const unsigned char *>(input);
            const auto *b = static_cast<const unsigned char *>(p);
            // Two half-open byte ranges overlap when each begins before the other ends; an output
            // starting exactly where the input stops does not count.
            return a < b + bytes && b < a + count * sizeof(T);
        };
        const bool viaBuffer = overlaps(values, outCount * sizeof(T)) || overlaps(indices, outCount * sizeof(int32_t));
        unsigned threads = std::thread::hardware_concurrency();
        if (threads == 0) {
            threads = 1;  // an unknown processor count is one processor
        }
        // Rounding up keeps the units from outnumbering the threads: 10 rows on 4 threads give
        // units of 3. An integer division would truncate before ceil.
        const int32_t perUnit = static_cast<int32_t>(std::ceil(static_cast<double>(row_) / threads));
        SharderNonBlock::GetInstance().ParallelFor(row_, perUnit, [&](int64_t begin, int64_t end) {
            // The buffer is local to each call of the lambda, so workers do not share it.
            std::vector<T> buffer(viaBuffer ? static_cast<size_t>(col_) : 0);
            for (int64_t r = begin; r < end; ++r) {
                const T *row = input + r * col_;
                if (viaBuffer) {
                    std::memcpy(buffer.data(), row, static_cast<size_t>(col_) * sizeof(T));
                    row = buffer.data();
                }
                // Row r has the k_ slots from r * k_ to itself in both outputs, so rows need no
                // lock between them.
                TopKRow(row, values + r * k_, indices + r * k_);
            }
        });
        return 0;
    }

    // The best k_ of one row into val and idx.
    template <typename T>
    void TopKRow(const T *row, T *val, int32_t *idx) const
    {
        // Every index is kept, so only the order is left to find; idx itself is the space being
        // sorted, and sorted_ plays no part.
        if (k_ == col_) {
            for (int32_t j = 0; j < k_; ++j) {
                idx[j] = j;
            }
            topk::FullSort(idx, idx + k_, row);
        } else {
            topk::TopKSelector<T> selector(k_, row, col_);
            int32_t j = 0;
            // Here k_ < col_, so the row holds at least k_ + 1 elements and the loop ends with the
            // selector full after exactly that many pushes. Worst() is meaningful only from then
            // on.
            for (; j < col_ && !selector.Full(); ++j) {
                selector.Push(static_cast<uint64_t>(j));
            }
            // Once k_ are kept, most values rank after the worst kept one: a
            // value not above it (and not NaN) is passed over with one
            // comparison, since a later index loses a tie.
            auto worst = topk::RankKey(row[selector.Worst()]);
            for (; j < col_; ++j) {
                const auto v = topk::RankKey(row[j]);
                // A NaN on either side makes this false, so the element goes to Push, whose full
                // order may still reject it. For {3, 1, 3, 2} and k_ 2, both 3s are kept and the
                // final 2 is skipped here.
                if (v <= worst) {
                    continue;
                }
                selector.Push(static_cast<uint64_t>(j));
                // Push may have dropped the old worst index, so the threshold is read again.
                worst = topk::RankKey(row[selector.Worst()]);
            }
            // Either call moves the storage out, so the selector is spent afterwards.
            const std::vector<uint64_t> kept = sorted_ ? selector.TakeSorted() : selector.TakeUnsorted();
            for (size_t i = 0; i < kept.size() && i < static_cast<size_t>(k_); ++i) {
                idx[i] = static_cast<int32_t>(kept[i]);
            }
        }
        // Values are fetched through the final indices, not from the comparison keys, so a half is
        // stored as a half and not as the float it was ranked by.
        for (int32_t i = 0; i < k_; ++i) {
            val[i] = row[idx[i]];
        }
    }

    int32_t k_ = 0;
    bool sorted_ = false;
    int32_t data_type_ = 28;
    // Leading dimensions are folded into rows: {2, 3, 4} is 6 rows of 4 columns.
    int32_t col_ = 0;
    int32_t row_ = 0;
};

} // namespace dataset
} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(TopKV2, aicpu::dataset::TopKV2Kernel)
