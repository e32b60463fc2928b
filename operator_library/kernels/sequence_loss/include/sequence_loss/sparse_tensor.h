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
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "aicpu/log.h"
#include "aicpu/tensor.h"
#include "sequence_loss/kernel_log.h"
#include "sequence_loss/tensor_view.h"

namespace aicpu {

constexpr uint32_t kSparseTensorInvalid = 4;
constexpr uint32_t kSparseTensorFailed = 2;

class SparseGroupIterable;
class SparseGroupSet;

// A view of one launch tensor: the tensor (borrowed) and its data address
// as it was when the view was made.
class EigenTensor {
public:
    EigenTensor(Tensor *tensor, void *data) : tensor_(tensor), data_(data) {}
    Tensor *GetTensor() const { return tensor_; }
    void *GetData() const { return data_; }

private:
    Tensor *tensor_;
    void *data_;
};

// One group of a SparseGroupSet: rows start to end - 1.
class SparseGroupSlice {
public:
    SparseGroupSlice(const SparseGroupSet *set, int64_t start, int64_t end) : set_(set), start_(start), end_(end) {}

    // The grouped columns' entries of the group's first row.
    std::vector<int64_t> Key() const;
    // The group's values, read as T from the values tensor's data.
    template <typename T>
    const T *Values() const;
    int64_t Length() const { return end_ - start_; }

private:
    const SparseGroupSet *set_;
    int64_t start_;
    int64_t end_;
};

// Iterator over the groups of a SparseGroupSet.
class SparseGroupCursor {
public:
    SparseGroupCursor(const SparseGroupSet *set, int64_t start, int64_t end) : set_(set), start_(start), end_(end) {}

    bool operator!=(const SparseGroupCursor &other) const { return start_ != other.start_; }
    void Next()
    {
        start_ = end_;
        AdvanceEnd();
    }
    SparseGroupSlice operator*() const { return SparseGroupSlice(set_, start_, end_); }
    // Moves the end past every following row that agrees with the start row
    // in the grouped columns.
    void AdvanceEnd();

private:
    const SparseGroupSet *set_;
    int64_t start_;
    int64_t end_;
};

// The groups of a sparse tensor on a list of index columns. It refers to the
// launch's tensors directly. Grouped columns outside an index row take no
// part in the comparison and the key (ColumnsInRange tells the caller).
class SparseGroupSet {
public:
    SparseGroupSet(Tensor *ix, int64_t rows, int64_t columns, Tensor *vals, int32_t /* dims */,
                   std::vector<int64_t> groupColumns)
        : ix_(ix), ixData_(ix == nullptr ? nullptr : static_cast<const int64_t *>(ix->GetData())), rows_(rows),
          columns_(columns), vals_(vals), groupColumns_(std::move(groupColumns))
    {
    }

    SparseGroupCursor Begin() const
    {
        SparseGroupCursor c(this, 0, 0);
        c.AdvanceEnd();
        return c;
    }
    SparseGroupCursor End() const
    {
        const int64_t n = DimZero();
        SparseGroupCursor c(this, n, n);
        c.AdvanceEnd();
        return c;
    }

    bool ColumnsInRange() const
    {
        for (int64_t c : groupColumns_) {
            if (c < 0 || c >= columns_) {
                return false;
            }
        }
        return true;
    }
    bool InRow(int64_t column) const { return column >= 0 && column < columns_; }
    int64_t Entry(int64_t row, int64_t column) const { return ixData_[row * columns_ + column]; }
    int64_t Rows() const { return rows_; }
    const std::vector<int64_t> &GroupColumns() const { return groupColumns_; }
    Tensor *ValuesTensor() const { return vals_; }

private:
    // Size of dimension 0 of the index tensor (0 for a rank-0 tensor, after
    // the shape's own error line).
    int64_t DimZero() const
    {
        auto shape = ix_ == nullptr ? nullptr : ix_->GetTensorShape();
        return shape ? shape->GetDimSize(0) : 0;
    }

    Tensor *ix_;
    const int64_t *ixData_;
    int64_t rows_;
    int64_t columns_;
    Tensor *vals_;
    std::vector<int64_t> groupColumns_;
};

inline void SparseGroupCursor::AdvanceEnd()
{
    ++end_;
    const auto &columns = set_->GroupColumns();
    while (end_ < set_->Rows()) {
        bool same = true;
        for (int64_t c : columns) {
            const auto column = static_cast<int64_t>(static_cast<int32_t>(c));
            if (set_->InRow(column) && set_->Entry(start_, column) != set_->Entry(end_, column)) {
                same = false;
                break;
            }
        }
        if (!same) {
            break;
        }
        ++end_;
    }
}

inline std::vector<int64_t> SparseGroupSlice::Key() const
{
    std::vector<int64_t> key;
    for (int64_t c : set_->GroupColumns()) {
        if (set_->InRow(c)) {
            key.push_back(set_->Entry(start_, c));
        }
    }
    return key;
}

template <typename T>
const T *SparseGroupSlice::Values() const
{
    return static_cast<const T *>(set_->ValuesTensor()->GetData()) + start_;
}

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

    // The launch-tensor form of the registered kernels: ties the index and
    // values tensors of a launch to a dense shape and a dimension order. 0,
    // or 2 after an error line (shape, order and dims left unchanged).
    uint32_t CreateSparseTensor(Tensor *ix, Tensor *vals, std::vector<int64_t> shape, std::vector<int64_t> order)
    {
        AICPU_LOG_INFO("start to execute CreateSparseTensor.");
        if (ix == nullptr || ix->GetData() == nullptr) {
            AICPU_LOG_ERROR("ix is nullptr.");
            return kSparseTensorFailed;
        }
        if (vals == nullptr || vals->GetData() == nullptr) {
            AICPU_LOG_ERROR("vals is nullptr.");
            return kSparseTensorFailed;
        }
        auto ixShape = ix->GetTensorShape();
        auto valsShape = vals->GetTensorShape();
        if (!ixShape || !valsShape) {
            AICPU_LOG_ERROR("indices or values have no shape.");
            return kSparseTensorFailed;
        }
        const int32_t rank = ixShape->GetDims();
        if (rank > 2) {
            AICPU_LOG_ERROR("index tensor dim size less than 2 or equal to 2, got size=%d.", rank);
            return kSparseTensorFailed;
        }
        const int64_t rows = rank == 0 ? 1 : ixShape->GetDimSize(0);
        const int64_t count = valsShape->GetDimSize(0);
        if (rows != count) {
            AICPU_LOG_ERROR("ix dim_size_0: %lld != vals dim_size_0: %lld", static_cast<long long>(rows),
                            static_cast<long long>(count));
            return kSparseTensorFailed;
        }
        const int64_t dims = rank == 2 ? ixShape->GetDimSize(1) : 1;
        if (static_cast<int64_t>(order.size()) != dims) {
            AICPU_LOG_ERROR("orderSize :%lld != dims: %lld", static_cast<long long>(order.size()),
                            static_cast<long long>(dims));
            return kSparseTensorFailed;
        }
        if (static_cast<int64_t>(shape.size()) != dims) {
            AICPU_LOG_ERROR("shapeSize :%lld != dims: %lld", static_cast<long long>(shape.size()),
                            static_cast<long long>(dims));
            return kSparseTensorFailed;
        }
        // The index matrix is read as rows x dims signed 64-bit entries.
        uint64_t entries = 0;
        if (rows < 0 || __builtin_mul_overflow(static_cast<uint64_t>(rows), static_cast<uint64_t>(dims), &entries) ||
            entries > ix->GetDataSize() / sizeof(int64_t)) {
            AICPU_LOG_ERROR("ix holds %llu bytes, fewer than its %lld x %lld entries.",
                            static_cast<unsigned long long>(ix->GetDataSize()), static_cast<long long>(rows),
                            static_cast<long long>(dims));
            return kSparseTensorFailed;
        }
        ixTensor_ = std::shared_ptr<EigenTensor>(new (std::nothrow) EigenTensor(ix, ix->GetData()));
        valsTensor_ = std::shared_ptr<EigenTensor>(new (std::nothrow) EigenTensor(vals, vals->GetData()));
        if (ixTensor_ == nullptr || valsTensor_ == nullptr) {
            AICPU_LOG_ERROR("indices or values creat eigen tensor failed.");
            return kSparseTensorFailed;
        }
        shape_ = std::move(shape);
        order_ = std::move(order);
        dims_ = static_cast<int32_t>(dims);
        AICPU_LOG_INFO("execute CreateSparseTensor end.");
        return 0;
    }

    // The groups of a tensor made by CreateSparseTensor on the given index
    // columns; rows and columns follow the index tensor's first two dims.
    SparseGroupSet GroupBy(const std::vector<int64_t> &groupIx) const
    {
        if (groupIx.size() > static_cast<size_t>(dims_)) {
            AICPU_LOG_WARN("grop_ix.size:%d > dims_:%d", static_cast<int>(groupIx.size()), dims_);
        }
        Tensor *ix = ixTensor_ ? ixTensor_->GetTensor() : nullptr;
        auto shape = ix == nullptr ? nullptr : ix->GetTensorShape();
        const int32_t rank = shape ? shape->GetDims() : 0;
        const int64_t rows = rank >= 1 ? shape->GetDimSize(0) : 1;
        const int64_t columns = rank >= 2 ? shape->GetDimSize(1) : 1;
        return SparseGroupSet(ix, rows, columns, valsTensor_ ? valsTensor_->GetTensor() : nullptr, dims_, groupIx);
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
    // Views of the launch tensors (CreateSparseTensor only).
    std::shared_ptr<EigenTensor> ixTensor_;
    std::shared_ptr<EigenTensor> valsTensor_;
};

} // namespace aicpu

#endif // SEQUENCE_LOSS_SPARSE_TENSOR_H
