// Tensors over aicpuops::Tensor, and the element-size table of the
// context-interface path.
#include "aicpu/tensor_impl.h"

#include <limits>
#include <map>
#include <new>

#include "aicpu/cpu_kernel_utils.h"
#include "aicpu/log.h"

namespace aicpu {

int32_t DataTypeElementSize(int32_t dataType)
{
    static const std::map<int32_t, int32_t> kSizes = {
        {0, 4},   {1, 2},   {2, 1},   {3, 4},  {4, 1},  {6, 2},   {7, 2},   {8, 4},   {9, 8},  {10, 8}, {11, 8},
        {12, 1},  {13, -1}, {14, 1},  {15, 1}, {16, 8}, {17, 16}, {18, 1},  {19, 2},  {20, 4}, {21, 1}, {22, 2},
        {23, -1}, {24, -1}, {25, 5},  {27, 2}, {29, 4}, {30, 1},  {31, 2},  {32, 2},  {33, 4},
    };
    auto it = kSizes.find(dataType);
    return it == kSizes.end() ? -1 : it->second;
}

TensorImpl::TensorImpl(aicpuops::Tensor *tensor, std::function<void(aicpuops::Tensor *)> deleter)
    : tensor_(tensor, std::move(deleter))
{
}

std::shared_ptr<TensorShape> TensorImpl::GetTensorShape() const
{
    aicpuops::TensorShape *proto = tensor_->mutable_tensor_shape();
    if (proto == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable tensor shape is null.");
        return nullptr;
    }
    auto *impl = new (std::nothrow) TensorShapeImpl(proto);
    if (impl == nullptr) {
        FWK_LOG_ERROR("Create TensorShapeImpl failed.");
        return nullptr;
    }
    auto shape = CpuKernelUtils::CreateTensorShape(impl);
    if (shape == nullptr) {
        delete impl;
    }
    return shape;
}

bool TensorImpl::SetTensorShape(const TensorShape *shape)
{
    if (shape == nullptr) {
        FWK_LOG_ERROR("Tensor shape is null");
        return false;
    }
    aicpuops::TensorShape *own = tensor_->mutable_tensor_shape();
    if (own == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable tensor shape is null");
        return false;
    }
    auto impl = CpuKernelUtils::GetImpl(shape);
    if (impl == nullptr) {
        FWK_LOG_ERROR("Get impl is null");
        return false;
    }
    aicpuops::TensorShape *proto = impl->GetProto();
    if (proto == nullptr) {
        FWK_LOG_ERROR("Get proto is null");
        return false;
    }
    if (proto != own) {
        own->CopyFrom(*proto);
    }
    return true;
}

DataType TensorImpl::GetDataType() const
{
    return static_cast<DataType>(tensor_->tensor_type());
}

void TensorImpl::SetDataType(DataType type)
{
    tensor_->set_tensor_type(static_cast<int32_t>(type));
}

void *TensorImpl::GetData() const
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(tensor_->data_ptr()));
}

void TensorImpl::SetData(void *addr)
{
    tensor_->set_data_ptr(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(addr)));
}

uint64_t TensorImpl::GetDataSize() const
{
    return tensor_->data_size();
}

void TensorImpl::SetDataSize(uint64_t size)
{
    tensor_->set_data_size(size);
}

int64_t TensorImpl::NumElements() const
{
    auto shape = GetTensorShape();
    if (shape == nullptr) {
        FWK_LOG_ERROR("Get tensor shape failed.");
        return -1;
    }
    return shape->NumElements();
}

int64_t TensorImpl::CalcDataSizeByShape() const
{
    const int64_t n = NumElements();
    const int32_t s = DataTypeElementSize(tensor_->tensor_type());
    if (s < 0 || n < 0) {
        FWK_LOG_WARN("Get tensor element number[%lld] or element type size[%d] less than 0.",
                     static_cast<long long>(n), s);
        return -1;
    }
    if (n != 0 && s != 0 && std::numeric_limits<int64_t>::max() / n <= s) {
        FWK_LOG_ERROR("Integer reversed multiA: %llu * multiB: %llu", static_cast<unsigned long long>(n),
                      static_cast<unsigned long long>(s));
        return -1;
    }
    return n * s;
}

std::string TensorImpl::GetName() const
{
    return tensor_->name();
}

void TensorImpl::SetName(const std::string &name)
{
    tensor_->set_name(name);
}

aicpuops::Tensor *TensorImpl::GetProto() const
{
    return tensor_.get();
}

} // namespace aicpu
