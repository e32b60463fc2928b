/*
 * aicpu::TensorView: the non-owning view of one tensor of a base-interface
 * kernel (data address from the launch's io addresses, shape from the
 * operator description). It answers dimension sizes with a range check and
 * hands out row-major Eigen maps of a fixed rank over the data.
 *
 * Maps are declared unaligned: device buffers are only guaranteed to be
 * aligned to their element size, and a map that promised 16-byte alignment
 * would let Eigen emit aligned vector loads that fault on such a buffer.
 * Extents are 64-bit: a dimension of 2^31 or more is seen as it is.
 *
 * Include it and link the CMake target tolvane_sequence_loss_headers.
 */
#ifndef SEQUENCE_LOSS_TENSOR_VIEW_H
#define SEQUENCE_LOSS_TENSOR_VIEW_H

#include <cstdint>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "sequence_loss/kernel_log.h"

namespace aicpu {

template <typename T, int N>
using TensorViewMap = Eigen::TensorMap<Eigen::Tensor<T, N, Eigen::RowMajor, Eigen::DenseIndex>, Eigen::Unaligned>;

// Dimension look-ups from which the maps take their extents.
class TensorViewShape {
public:
    explicit TensorViewShape(std::vector<int64_t> shape) : shape_(std::move(shape)) {}

    int64_t dim_size(int index) const
    {
        if (index < 0 || static_cast<size_t>(index) >= shape_.size()) {
            SEQLOSS_HEADER_LOG_ERROR("shape_ size: %d, but index: %d", static_cast<int>(shape_.size()), index);
            return 0;
        }
        return shape_[static_cast<size_t>(index)];
    }

    int rank() const { return static_cast<int>(shape_.size()); }

    // Extent of a rank-1 map: dimension 0 for a rank-1 shape, else 1.
    Eigen::DenseIndex VectorLength() const
    {
        return shape_.size() == 1 ? static_cast<Eigen::DenseIndex>(shape_[0]) : 1;
    }

    // Extents of a rank-N map; a shape of lower rank is padded with 1s. The
    // caller checks that the rank does not exceed N.
    template <int N>
    Eigen::DSizes<Eigen::DenseIndex, N> AsEigenDSizes() const
    {
        Eigen::DSizes<Eigen::DenseIndex, N> sizes;
        for (int i = 0; i < N; ++i) {
            sizes[i] = (static_cast<size_t>(i) < shape_.size()) ? static_cast<Eigen::DenseIndex>(shape_[i]) : 1;
        }
        return sizes;
    }

private:
    std::vector<int64_t> shape_;
};

class TensorView {
public:
    TensorView(void *data, const std::vector<int64_t> &shape) : data_(data), shape_(shape), view_shape_(shape) {}
    TensorView(const TensorView &) = default;
    TensorView(TensorView &&) = default;
    TensorView &operator=(const TensorView &) = default;
    TensorView &operator=(TensorView &&) = default;
    ~TensorView() = default;

    int64_t dim_size(int index) const
    {
        if (index < 0 || static_cast<size_t>(index) >= shape_.size()) {
            SEQLOSS_HEADER_LOG_ERROR("shape_.size(): %d, but index: %d", static_cast<int>(shape_.size()), index);
            return 0;
        }
        return shape_[static_cast<size_t>(index)];
    }

    int rank() const { return static_cast<int>(shape_.size()); }
    void *data() const { return data_; }
    const std::vector<int64_t> &shape() const { return shape_; }
    const TensorViewShape &view_shape() const { return view_shape_; }

    template <typename T>
    TensorViewMap<T, 1> AsVector() const
    {
        return TensorViewMap<T, 1>(static_cast<T *>(data_), view_shape_.VectorLength());
    }

    template <typename T, int N>
    TensorViewMap<T, N> AsEigenTensor() const
    {
        static_assert(N >= 1 && N <= 8, "rank out of range");
        if constexpr (N == 1) {
            return AsVector<T>();
        } else {
            return TensorViewMap<T, N>(static_cast<T *>(data_), view_shape_.AsEigenDSizes<N>());
        }
    }

private:
    void *data_;
    std::vector<int64_t> shape_;
    TensorViewShape view_shape_;
};

} // namespace aicpu

#endif // SEQUENCE_LOSS_TENSOR_VIEW_H
