// Shapes over aicpuops::TensorShape.
#include <limits>

#include "aicpu/log.h"
#include "aicpu/tensor_impl.h"

namespace aicpu {

// Reads and writes the dimensions, format and unknown-rank flag of a protobuf shape message held
// by a smart pointer with a caller-chosen deleter. Nothing is cached, so getters and setters work
// straight on that message.
TensorShapeImpl::TensorShapeImpl(aicpuops::TensorShape *shape, std::function<void(aicpuops::TensorShape *)> deleter)
    : tensor_shape_(shape, std::move(deleter))
{
}

std::vector<int64_t> TensorShapeImpl::GetDimSizes() const
{
    std::vector<int64_t> dims;
    dims.reserve(static_cast<size_t>(tensor_shape_->dim_size()));
    for (const auto &d : tensor_shape_->dim()) {
        dims.push_back(d.size());
    }
    return dims;
}

void TensorShapeImpl::SetDimSizes(const std::vector<int64_t> &dims)
{
    // Without the clear, the new sizes would be appended to the old dimensions, since add_dim only
    // grows the list.
    tensor_shape_->clear_dim();
    for (int64_t size : dims) {
        auto *dim = tensor_shape_->add_dim();
        if (dim == nullptr) {
            FWK_LOG_ERROR("Protobuf add dim is null");
            return;
        }
        dim->set_size(size);
    }
}

Format TensorShapeImpl::GetFormat() const
{
    return static_cast<Format>(tensor_shape_->data_format());
}

void TensorShapeImpl::SetFormat(Format format)
{
    tensor_shape_->set_data_format(static_cast<int32_t>(format));
}

bool TensorShapeImpl::GetUnknownRank() const
{
    return tensor_shape_->unknown_rank();
}

void TensorShapeImpl::SetUnknownRank(bool unknownRank)
{
    tensor_shape_->set_unknown_rank(unknownRank);
}

int32_t TensorShapeImpl::GetDims() const
{
    return tensor_shape_->dim_size();
}

int64_t TensorShapeImpl::GetDimSize(int32_t index) const
{
    if (index < 0 || index >= tensor_shape_->dim_size()) {
        FWK_LOG_ERROR("Dim index[%d] must be not less than 0 and not greater than dims size[%d]", index,
                      tensor_shape_->dim_size());
        // An index out of range gives 0, which a caller cannot tell from a real dimension of size
        // 0.
        return 0;
    }
    return tensor_shape_->dim(index).size();
}

int64_t TensorShapeImpl::NumElements() const
{
    int64_t product = 1;
    for (const auto &d : tensor_shape_->dim()) {
        const int64_t size = d.size();
        if (size < 0) {
            return -1;
        }
        // Division tests for overflow before multiplying, and the zero tests keep the divisor
        // valid. For {2^31, 2^32} the quotient is 2^32 - 1, not above 2^32, so -1 is returned. A
        // zero size makes the product 0, yet a later negative size still gives -1.
        if (product != 0 && size != 0 && std::numeric_limits<int64_t>::max() / product <= size) {
            FWK_LOG_ERROR("Integer reversed multiA: %llu * multiB: %llu", static_cast<unsigned long long>(product),
                          static_cast<unsigned long long>(size));
            return -1;
        }
        product *= size;
    }
    return product;
}

aicpuops::TensorShape *TensorShapeImpl::GetProto() const
{
    // Ownership stays with tensor_shape_; the caller must not delete the pointer.
    return tensor_shape_.get();
}

} // namespace aicpu
