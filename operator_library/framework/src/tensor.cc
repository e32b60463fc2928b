// Forwarding operations of the tensor and shape handles.
#include "aicpu/tensor.h"

#include "aicpu/tensor_impl.h"

namespace aicpu {

TensorShape::TensorShape(TensorShapeImpl *impl) : impl_(impl) {}

std::vector<int64_t> TensorShape::GetDimSizes() const { return impl_->GetDimSizes(); }
void TensorShape::SetDimSizes(const std::vector<int64_t> &dims) { impl_->SetDimSizes(dims); }
Format TensorShape::GetFormat() const { return impl_->GetFormat(); }
void TensorShape::SetFormat(Format format) { impl_->SetFormat(format); }
bool TensorShape::GetUnknownRank() const { return impl_->GetUnknownRank(); }
void TensorShape::SetUnknownRank(bool unknownRank) { impl_->SetUnknownRank(unknownRank); }
int32_t TensorShape::GetDims() const { return impl_->GetDims(); }
int64_t TensorShape::GetDimSize(int32_t index) const { return impl_->GetDimSize(index); }
int64_t TensorShape::NumElements() const { return impl_->NumElements(); }

Tensor::Tensor(TensorImpl *impl) : impl_(impl) {}

std::shared_ptr<TensorShape> Tensor::GetTensorShape() const { return impl_->GetTensorShape(); }
bool Tensor::SetTensorShape(const TensorShape *shape) { return impl_->SetTensorShape(shape); }
DataType Tensor::GetDataType() const { return impl_->GetDataType(); }
void Tensor::SetDataType(DataType type) { impl_->SetDataType(type); }
void *Tensor::GetData() const { return impl_->GetData(); }
void Tensor::SetData(void *addr) { impl_->SetData(addr); }
uint64_t Tensor::GetDataSize() const { return impl_->GetDataSize(); }
void Tensor::SetDataSize(uint64_t size) { impl_->SetDataSize(size); }
int64_t Tensor::CalcDataSizeByShape() const { return impl_->CalcDataSizeByShape(); }
int64_t Tensor::NumElements() const { return impl_->NumElements(); }

} // namespace aicpu
