// Forwarding operations of the attribute handle.
#include "aicpu/attr_value.h"

#include "aicpu/attr_value_impl.h"

namespace aicpu {

// Public face of an attribute value: each method passes its arguments to the implementation object
// and returns its answer unchanged. The handle adds no checks, defaults or logging, so those rules
// live in AttrValueImpl. It must be built over a non-null implementation, because every method
// dereferences it.
AttrValue::AttrValue(AttrValueImpl *impl) : impl_(impl) {}

std::string AttrValue::GetString() const
{
    return impl_->GetString();
}

// Gives 0 both for an empty list and for an attribute that holds no list.
int32_t AttrValue::ListStringSize() const
{
    return impl_->ListStringSize();
}

std::vector<std::string> AttrValue::GetListString() const
{
    return impl_->GetListString();
}

// Adds to the strings already in the list; it does not replace them.
void AttrValue::SetListString(const std::vector<std::string> &values)
{
    impl_->SetListString(values);
}

void AttrValue::SetString(const std::string &value)
{
    impl_->SetString(value);
}

void AttrValue::AddListString(const std::string &value)
{
    impl_->AddListString(value);
}

// Reads 0 when the attribute holds something other than an integer, so a result of 0 does not
// prove that one was stored.
int64_t AttrValue::GetInt() const
{
    return impl_->GetInt();
}

std::vector<int64_t> AttrValue::GetListInt() const
{
    return impl_->GetListInt();
}

std::vector<std::vector<int64_t>> AttrValue::GetListListInt() const
{
    return impl_->GetListListInt();
}

void AttrValue::AddListInt(int64_t value)
{
    impl_->AddListInt(value);
}

int32_t AttrValue::ListIntSize() const
{
    return impl_->ListIntSize();
}

void AttrValue::SetInt(int64_t value)
{
    impl_->SetInt(value);
}

void AttrValue::SetListInt(const std::vector<int64_t> &values)
{
    impl_->SetListInt(values);
}

// Replaces the whole nested list, whereas SetListInt adds to the flat one.
void AttrValue::SetListListInt(const std::vector<std::vector<int64_t>> &values)
{
    impl_->SetListListInt(values);
}

float AttrValue::GetFloat() const
{
    return impl_->GetFloat();
}

std::vector<float> AttrValue::GetListFloat() const
{
    return impl_->GetListFloat();
}

void AttrValue::AddListFloat(float value)
{
    impl_->AddListFloat(value);
}

void AttrValue::SetFloat(float value)
{
    impl_->SetFloat(value);
}

int32_t AttrValue::ListFloatSize() const
{
    return impl_->ListFloatSize();
}

void AttrValue::SetListFloat(const std::vector<float> &values)
{
    impl_->SetListFloat(values);
}

bool AttrValue::GetBool() const
{
    return impl_->GetBool();
}

std::vector<bool> AttrValue::GetListBool() const
{
    return impl_->GetListBool();
}

void AttrValue::AddListBool(bool value)
{
    impl_->AddListBool(value);
}

int32_t AttrValue::ListBoolSize() const
{
    return impl_->ListBoolSize();
}

void AttrValue::SetBool(bool value)
{
    impl_->SetBool(value);
}

void AttrValue::SetListBool(const std::vector<bool> &values)
{
    impl_->SetListBool(values);
}

DataType AttrValue::GetDataType() const
{
    return impl_->GetDataType();
}

std::vector<DataType> AttrValue::GetListDataType() const
{
    return impl_->GetListDataType();
}

void AttrValue::AddListDataType(DataType value)
{
    impl_->AddListDataType(value);
}

int32_t AttrValue::ListDataTypeSize() const
{
    return impl_->ListDataTypeSize();
}

void AttrValue::SetDataType(DataType value)
{
    impl_->SetDataType(value);
}

void AttrValue::SetListDataType(const std::vector<DataType> &values)
{
    impl_->SetListDataType(values);
}

// Copies the contents of the shape, so the caller keeps its own handle and may change it later
// without effect here.
bool AttrValue::SetTensorShape(const TensorShape *shape)
{
    return impl_->SetTensorShape(shape);
}

// Returns how many shapes were copied; a result below shapes.size() means some entries were
// skipped.
uint32_t AttrValue::SetListTensorShape(const std::vector<TensorShape *> &shapes)
{
    return impl_->SetListTensorShape(shapes);
}

std::shared_ptr<TensorShape> AttrValue::AddListTensorShape()
{
    return impl_->AddListTensorShape();
}

// Not const, since it makes the shape the attribute's current member in order to return a handle
// that can edit it.
std::shared_ptr<TensorShape> AttrValue::GetTensorShape()
{
    return impl_->GetTensorShape();
}

std::vector<TensorShape> AttrValue::GetListTensorShape()
{
    return impl_->GetListTensorShape();
}

int32_t AttrValue::ListTensorShapeSize() const
{
    return impl_->ListTensorShapeSize();
}

bool AttrValue::SetTensor(const Tensor *tensor)
{
    return impl_->SetTensor(tensor);
}

uint32_t AttrValue::SetListTensor(const std::vector<Tensor *> &tensors)
{
    return impl_->SetListTensor(tensors);
}

// Appends an empty tensor and returns a handle for filling it in place; null means that a step
// failed.
std::shared_ptr<Tensor> AttrValue::AddListTensor()
{
    return impl_->AddListTensor();
}

std::shared_ptr<Tensor> AttrValue::GetTensor()
{
    return impl_->GetTensor();
}

// The returned handles edit the tensors inside the attribute, so they must not be used after it is
// gone.
std::vector<Tensor> AttrValue::GetListTensor()
{
    return impl_->GetListTensor();
}

int32_t AttrValue::ListTensorSize() const
{
    return impl_->ListTensorSize();
}

} // namespace aicpu
