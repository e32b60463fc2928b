/*
 * A sparse tensor given as an index matrix [rows, dims], a value list
 * [rows] and a dense shape, walked group by group: a group is a maximal run
 * of adjacent rows that agree in a chosen set of index columns. Nothing is
 * sorted; rows with equal keys that other rows separate form separate
 * groups.
 */
#ifndef SEQUENCE_LOSS_SPARSE_TENSOR_H
#define SEQUENCE_LOSS_SPARSE_TENSOR_H

#include <cstdint>
#include <utility>
#include <vector>

#include "sequence_loss/kernel_log.h"
#include "sequence_loss/tensor_view.h"

namespace aicpu {

constexpr uint32_t kSparseTensorInvalid = 4;

class SparseGroupIterable;

class SparseGroup {
public:
    SparseGroup(const SparseGroupIterable *iterable, int64_t loc, int64_t nextLoc)
        : iter_(iterable), loc_(loc), next_loc_(nextLoc) {}

    std::vector<int64_t> GroupIndices() const;

    template <typename V>
    TensorViewMap<V, 1> values() const;

    int64_t loc() const { return loc_; }
    int64_t size() const { return next_loc_ - loc_; }

private:
    const SparseGroupIterable *iter_;
    int64_t loc_;
    int64_t next_loc_;
};

class SparseGroupIterator {
public:
    SparseGroupIterator(const SparseGroupIterable *iterable, int64_t loc, int64_t nextLoc)
        : iter_(iterable), loc_(loc), next_loc_(nextLoc) {}

    bool NotEqual(const SparseGroupIterator &other) const { return loc_ != other.loc_; }
    void Next()
    {
        loc_ = next_loc_;
        AdvanceToGroupEnd();
    }
    void AdvanceToGroupEnd();
    SparseGroup Group() const { return SparseGroup(iter_, loc_, next_loc_); }

private:
    const SparseGroupIterable *iter_;
    int64_t loc_;
    int64_t next_loc_;
};

class SparseGroupIterable {
public:
    SparseGroupIterable(const TensorView &ix, const TensorView &vals, int32_t dims, std::vector<int64_t> groupDims)
        : ix_(ix), vals_(vals), dims_(dims), group_dims_(std::move(groupDims)),
          rows_(ix_.rank() >= 1 ? ix_.dim_size(0) : 0)
    {
    }

    SparseGroupIterator begin() const
    {
        SparseGroupIterator it(this, 0, 0);
        it.AdvanceToGroupEnd();
        return it;
    }
    SparseGroupIterator end() const
    {
        SparseGroupIterator it(this, rows_, rows_);
        it.AdvanceToGroupEnd();
        return it;
    }

    int64_t rows() const { return rows_; }
    // Element (row, column) of the index matrix.
    int64_t ix(int64_t row, int64_t column) const
    {
        return static_cast<const int64_t *>(ix_.data())[row * dims_ + column];
    }
    const std::vector<int64_t> &group_dims() const { return group_dims_; }
    const TensorView &vals() const { return vals_; }

private:
    TensorView ix_;
    TensorView vals_;
    int32_t dims_;
    std::vector<int64_t> group_dims_;
    int64_t rows_;
};

inline void SparseGroupIterator::AdvanceToGroupEnd()
{
    ++next_loc_;
    const int64_t rows = iter_->rows();
    const auto &g = iter_->group_dims();
    while (next_loc_ < rows) {
        bool differs = false;
        for (int64_t d : g) {
            if (iter_->ix(loc_, d) != iter_->ix(next_loc_, d)) {
                differs = true;
                break;
            }
        }
        if (differs) {
            break;
        }
        ++next_loc_;
    }
}

inline std::vector<int64_t> SparseGroup::GroupIndices() const
{
    std::vector<int64_t> key;
    key.reserve(iter_->group_dims().size());
    for (int64_t d : iter_->group_dims()) {
        key.push_back(iter_->ix(loc_, d));
    }
    return key;
}

template <typename V>
TensorViewMap<V, 1> SparseGroup::values() const
{
    V *base = static_cast<V *>(iter_->vals().data());
    return TensorViewMap<V, 1>(base + loc_, next_loc_ - loc_);
}

class SparseTensor {
public:
    SparseTensor() : ix_(nullptr, {}), vals_(nullptr, {}), dims_(0) {}

    // Ties an index view [rows, dims] and a value view [rows] to a dense
    // shape and a declared row order. 0, or 4 after an error line (out left
    // unchanged).
    static uint32_t Create(TensorView ix, TensorView vals, const std::vector<int64_t> &shape,
                           const std::vector<int64_t> &order, SparseTensor &out)
    {
        if (ix.rank() != 2) {
            SEQLOSS_HEADER_LOG_ERROR("ix rank: %d != 2", ix.rank());
            return kSparseTensorInvalid;
        }
        if (vals.rank() < 1 || ix.dim_size(0) != vals.dim_size(0)) {
            SEQLOSS_HEADER_LOG_ERROR("ix dim_size_0: %lld != vals dim_size_0: %lld",
                                     static_cast<long long>(ix.dim_size(0)),
                                     static_cast<long long>(vals.rank() < 1 ? 0 : vals.dim_size(0)));
            return kSparseTensorInvalid;
        }
        if (ix.dim_size(0) < 0 || ix.dim_size(1) < 0 || ix.dim_size(1) > INT32_MAX) {
            SEQLOSS_HEADER_LOG_ERROR("ix dims out of range: [%lld, %lld]", static_cast<long long>(ix.dim_size(0)),
                                     static_cast<long long>(ix.dim_size(1)));
            return kSparseTensorInvalid;
        }
        const int64_t dims = ix.dim_size(1);
        if (static_cast<int64_t>(order.size()) != dims) {
            SEQLOSS_HEADER_LOG_ERROR("order.size() :%d != dims: %d", static_cast<int>(order.size()),
                                     static_cast<int>(dims));
            return kSparseTensorInvalid;
        }
        if (static_cast<int64_t>(shape.size()) != dims) {
            SEQLOSS_HEADER_LOG_ERROR("shape.size() :%d != dims: %d", static_cast<int>(shape.size()),
                                     static_cast<int>(dims));
            return kSparseTensorInvalid;
        }
        out.ix_ = std::move(ix);
        out.vals_ = std::move(vals);
        out.shape_ = shape;
        out.order_ = order;
        out.dims_ = static_cast<int32_t>(dims);
        return 0;
    }

    // Groups by the given index columns. Extra entries are warned about;
    // columns outside the index matrix are dropped, so a key never reads
    // past its row.
    SparseGroupIterable group(const std::vector<int64_t> &groupIx) const
    {
        if (groupIx.size() > static_cast<size_t>(dims_)) {
            SEQLOSS_HEADER_LOG_WARN("grop_ix.size:%d > dims_:%d", static_cast<int>(groupIx.size()), dims_);
        }
        std::vector<int64_t> columns;
        columns.reserve(groupIx.size());
        for (int64_t d : groupIx) {
            if (d < 0 || d >= dims_) {
                SEQLOSS_HEADER_LOG_ERROR("group column %lld outside [0, %d)", static_cast<long long>(d), dims_);
                continue;
            }
            columns.push_back(d);
        }
        return SparseGroupIterable(ix_, vals_, dims_, std::move(columns));
    }

    const std::vector<int64_t> &shape() const { return shape_; }
    const std::vector<int64_t> &order() const { return order_; }
    int32_t dims() const { return dims_; }

private:
    TensorView ix_;
    TensorView vals_;
    std::vector<int64_t> shape_;
    std::vector<int64_t> order_;
    int32_t dims_;
};

} // namespace aicpu

#endif // SEQUENCE_LOSS_SPARSE_TENSOR_H
