/*
 * Ranking and selection of the best k elements of one row.
 *
 * The order: larger values first, equal values by lower index. NaN ranks
 * above every number (and NaNs among themselves by index), so the order is a
 * strict weak order on every row and the heap and sort algorithms always run
 * on a valid comparator; rows without NaN rank exactly by value and index.
 */
#ifndef TOLVANE_ARRAY_SHAPE_TOP_K_SELECTOR_H
#define TOLVANE_ARRAY_SHAPE_TOP_K_SELECTOR_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace aicpu {
namespace topk {

// The value an element is compared by.
template <typename T>
inline auto RankKey(const T &v)
{
    if constexpr (std::is_same_v<T, Eigen::half>) {
        return static_cast<float>(v);
    } else {
        return v;
    }
}

template <typename T>
class RanksBefore {
public:
    explicit RanksBefore(const T *values) : values_(values) {}

    template <typename Index>
    bool operator()(Index a, Index b) const
    {
        const auto va = RankKey(values_[a]);
        const auto vb = RankKey(values_[b]);
        if constexpr (std::is_floating_point_v<decltype(va)>) {
            const bool na = std::isnan(va);
            const bool nb = std::isnan(vb);
            if (na || nb) {
                if (na && nb) {
                    return a < b;
                }
                return na;
            }
        }
        if (va == vb) {
            return a < b;
        }
        return va > vb;
    }

private:
    const T *values_;
};

// Keeps the best `limit` indices of a row while the indices stream past.
template <typename T>
class TopKSelector {
public:
    TopKSelector(int64_t limit, const T *values, int64_t rowLength) : limit_(limit), order_(values)
    {
        if (limit_ > 0) {
            storage_.reserve(static_cast<size_t>(std::min(limit_ + 1, std::max<int64_t>(rowLength, 0))));
        }
    }

    void Push(uint64_t index)
    {
        if (limit_ <= 0) {
            return;
        }
        if (!heapBuilt_) {
            storage_.push_back(index);
            if (static_cast<int64_t>(storage_.size()) == limit_ + 1) {
                std::make_heap(storage_.begin(), storage_.end(), order_);
                std::pop_heap(storage_.begin(), storage_.end(), order_);
                heapBuilt_ = true;
            }
            return;
        }
        if (order_(index, storage_.front())) {
            storage_.back() = index;
            std::pop_heap(storage_.begin(), storage_.end(), order_);
        }
    }

    // True once limit indices are kept; Worst() is then the kept index that
    // ranks last, which a new index must rank before to be kept.
    bool Full() const { return heapBuilt_; }
    uint64_t Worst() const { return storage_.front(); }

    // The kept indices, best first.
    std::vector<uint64_t> TakeSorted()
    {
        if (heapBuilt_) {
            storage_.pop_back();
            std::sort_heap(storage_.begin(), storage_.end(), order_);
        } else {
            std::sort(storage_.begin(), storage_.end(), order_);
        }
        return std::move(storage_);
    }

    // The kept indices as they lie in the storage (heap order, worst first).
    std::vector<uint64_t> TakeUnsorted()
    {
        if (static_cast<int64_t>(storage_.size()) > limit_) {
            storage_.resize(static_cast<size_t>(std::max<int64_t>(limit_, 0)));
        }
        return std::move(storage_);
    }

private:
    int64_t limit_;
    RanksBefore<T> order_;
    bool heapBuilt_ = false;
    std::vector<uint64_t> storage_;
};

// Sorts a range of row indices best first.
template <typename T>
inline void FullSort(int32_t *first, int32_t *last, const T *values)
{
    std::sort(first, last, RanksBefore<T>(values));
}

} // namespace topk
} // namespace aicpu

#endif // TOLVANE_ARRAY_SHAPE_TOP_K_SELECTOR_H
