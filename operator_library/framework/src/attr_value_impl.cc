// Attribute values over the one-of of aicpuops::AttrValue.
#include "aicpu/attr_value_impl.h"

#include <new>

#include "aicpu/cpu_kernel_utils.h"
#include "aicpu/log.h"
#include "aicpu/tensor_impl.h"

namespace aicpu {

// Reads and writes an attribute that holds one kind of value at a time: a scalar, a shape, a
// tensor, a nested integer list, or an array with a separate list per element type. Scalar and
// flat-list getters test which member is set and fall back to zero or empty, leaving the message
// as it was. Setters select their member, which drops whatever other member was there. The shape
// and tensor getters also go through mutable accessors, so they select too, and they return
// handles that borrow the inner message instead of copying it.
AttrValueImpl::AttrValueImpl(aicpuops::AttrValue *attr, std::function<void(aicpuops::AttrValue *)> deleter)
    : attr_value_(attr, std::move(deleter))
{
}

// The message stays with the shared pointer, so the caller must not delete the result.
aicpuops::AttrValue *AttrValueImpl::GetProto() const
{
    return attr_value_.get();
}

// The array member for writing: selecting it discards any other member.
aicpuops::AttrValue_ArrayValue *AttrValueImpl::MutableArray() const
{
    return attr_value_->mutable_array();
}

std::string AttrValueImpl::GetString() const
{
    // The has_s test separates a stored string from another kind of value; both a stored empty
    // string and a missing one come back as empty.
    return attr_value_->has_s() ? attr_value_->s() : std::string();
}

int32_t AttrValueImpl::ListStringSize() const
{
    // Counts just the strings. After AddListInt(5) on an empty attribute the array is set, yet
    // this gives 0 while ListIntSize gives 1.
    return attr_value_->has_array() ? attr_value_->array().s_size() : 0;
}

std::vector<std::string> AttrValueImpl::GetListString() const
{
    std::vector<std::string> out;
    if (attr_value_->has_array()) {
        for (const auto &s : attr_value_->array().s()) {
            out.push_back(s);
        }
    }
    return out;
}

// Appends to the strings already in the array: with {a} stored, passing {b, c} leaves {a, b, c}.
// An empty input still selects the array and so drops a scalar.
void AttrValueImpl::SetListString(const std::vector<std::string> &values)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return;
    }
    for (const auto &v : values) {
        array->add_s(v);
    }
}

void AttrValueImpl::SetString(const std::string &value)
{
    // Selecting the string member discards a stored array along with all its lists.
    attr_value_->set_s(value);
}

void AttrValueImpl::AddListString(const std::string &value)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return;
    }
    array->add_s(value);
}

int64_t AttrValueImpl::GetInt() const
{
    return attr_value_->has_i() ? attr_value_->i() : 0;
}

std::vector<int64_t> AttrValueImpl::GetListInt() const
{
    std::vector<int64_t> out;
    if (attr_value_->has_array()) {
        // The numbers are copied out, so later changes to the attribute do not reach the returned
        // vector.
        out.assign(attr_value_->array().i().begin(), attr_value_->array().i().end());
    }
    return out;
}

// Nested lists live in a member of their own, not in the array, so an attribute filled by
// SetListInt gives an empty result here. Row lengths may differ and empty rows are kept.
std::vector<std::vector<int64_t>> AttrValueImpl::GetListListInt() const
{
    std::vector<std::vector<int64_t>> out;
    if (attr_value_->has_list_list_int()) {
        for (const auto &inner : attr_value_->list_list_int().list_list_i()) {
            out.emplace_back(inner.list_i().begin(), inner.list_i().end());
        }
    }
    return out;
}

void AttrValueImpl::AddListInt(int64_t value)
{
    // The first append to a scalar attribute turns it into a list: SetInt(7) followed by
    // AddListInt(8) leaves the list {8}, and GetInt then gives 0.
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return;
    }
    array->add_i(value);
}

int32_t AttrValueImpl::ListIntSize() const
{
    return attr_value_->has_array() ? attr_value_->array().i_size() : 0;
}

void AttrValueImpl::SetInt(int64_t value)
{
    attr_value_->set_i(value);
}

void AttrValueImpl::SetListInt(const std::vector<int64_t> &values)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return;
    }
    for (int64_t v : values) {
        array->add_i(v);
    }
}

void AttrValueImpl::SetListListInt(const std::vector<std::vector<int64_t>> &values)
{
    auto *list = attr_value_->mutable_list_list_int();
    // Clearing first makes this a replacement, so calling it twice with {{1, 2}, {3}} leaves two
    // rows, not four.
    list->clear_list_list_i();
    for (const auto &inner : values) {
        // The row is added before its numbers, so an empty inner vector still produces a row and
        // later rows keep their positions.
        auto *li = list->add_list_list_i();
        for (int64_t v : inner) {
            li->add_list_i(v);
        }
    }
}

float AttrValueImpl::GetFloat() const
{
    // A missing float reads as 0.0, the same as a stored zero.
    return attr_value_->has_f() ? attr_value_->f() : 0.0f;
}

std::vector<float> AttrValueImpl::GetListFloat() const
{
    std::vector<float> out;
    if (attr_value_->has_array()) {
        out.assign(attr_value_->array().f().begin(), attr_value_->array().f().end());
    }
    return out;
}

void AttrValueImpl::AddListFloat(float value)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return;
    }
    array->add_f(value);
}

void AttrValueImpl::SetFloat(float value)
{
    attr_value_->set_f(value);
}

int32_t AttrValueImpl::ListFloatSize() const
{
    return attr_value_->has_array() ? attr_value_->array().f_size() : 0;
}

// Adds after the floats already present, as the other flat-list setters do; lists of other element
// types in the same array are untouched.
void AttrValueImpl::SetListFloat(const std::vector<float> &values)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return;
    }
    for (float v : values) {
        array->add_f(v);
    }
}

bool AttrValueImpl::GetBool() const
{
    // False covers both a stored false and an attribute of another kind.
    return attr_value_->has_b() ? attr_value_->b() : false;
}

std::vector<bool> AttrValueImpl::GetListBool() const
{
    std::vector<bool> out;
    if (attr_value_->has_array()) {
        out.assign(attr_value_->array().b().begin(), attr_value_->array().b().end());
    }
    return out;
}

void AttrValueImpl::AddListBool(bool value)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return;
    }
    array->add_b(value);
}

int32_t AttrValueImpl::ListBoolSize() const
{
    return attr_value_->has_array() ? attr_value_->array().b_size() : 0;
}

void AttrValueImpl::SetBool(bool value)
{
    attr_value_->set_b(value);
}

void AttrValueImpl::SetListBool(const std::vector<bool> &values)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return;
    }
    // Taken by value because std::vector<bool> yields proxy objects rather than real references to
    // bool.
    for (bool v : values) {
        array->add_b(v);
    }
}

DataType AttrValueImpl::GetDataType() const
{
    // The message keeps the type as a plain integer, so it is cast on the way out; a missing type
    // becomes the enumerator with value 0.
    return static_cast<DataType>(attr_value_->has_type() ? attr_value_->type() : 0);
}

std::vector<DataType> AttrValueImpl::GetListDataType() const
{
    std::vector<DataType> out;
    if (attr_value_->has_array()) {
        for (int32_t t : attr_value_->array().type()) {
            out.push_back(static_cast<DataType>(t));
        }
    }
    return out;
}

void AttrValueImpl::AddListDataType(DataType value)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return;
    }
    // Stored as an integer to match the field; GetListDataType casts it back.
    array->add_type(static_cast<int32_t>(value));
}

int32_t AttrValueImpl::ListDataTypeSize() const
{
    return attr_value_->has_array() ? attr_value_->array().type_size() : 0;
}

void AttrValueImpl::SetDataType(DataType value)
{
    attr_value_->set_type(static_cast<int32_t>(value));
}

void AttrValueImpl::SetListDataType(const std::vector<DataType> &values)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return;
    }
    for (DataType v : values) {
        array->add_type(static_cast<int32_t>(v));
    }
}

// Copies the contents of the given shape into the attribute. Returns false, with a log entry, when
// the argument, its implementation or its message is null.
bool AttrValueImpl::SetTensorShape(const TensorShape *shape)
{
    if (shape == nullptr) {
        FWK_LOG_ERROR("Shape is null");
        return false;
    }
    // This selects the shape member, so if a later check fails the attribute already holds a shape
    // and its former value is gone. The null test on the argument comes earlier, so a null shape
    // changes nothing.
    auto *member = attr_value_->mutable_shape();
    if (member == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable tensor shape is null");
        return false;
    }
    auto impl = CpuKernelUtils::GetImpl(shape);
    if (impl == nullptr) {
        FWK_LOG_ERROR("Get impl is null");
        return false;
    }
    auto *proto = impl->GetProto();
    if (proto == nullptr) {
        FWK_LOG_ERROR("Get proto is null");
        return false;
    }
    // A handle obtained from GetTensorShape on this same attribute points at this very member, and
    // then there is nothing to copy.
    if (proto != member) {
        member->CopyFrom(*proto);
    }
    return true;
}

// Appends copies of the shapes and returns the number copied, going on past entries that cannot be
// read.
uint32_t AttrValueImpl::SetListTensorShape(const std::vector<TensorShape *> &shapes)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return 0;
    }
    uint32_t count = 0;
    for (size_t i = 0; i < shapes.size(); ++i) {
        // The element is added before the input is checked, so a null entry leaves an empty shape
        // in its slot and later ones keep their order. Passing {a, null, b} to an empty list
        // stores three elements and returns 2.
        auto *element = array->add_shape();
        if (element == nullptr || shapes[i] == nullptr) {
            FWK_LOG_ERROR("Shape[%zu] is null or protobuf add shape ret null.", i);
            continue;
        }
        auto impl = CpuKernelUtils::GetImpl(shapes[i]);
        if (impl == nullptr || impl->GetProto() == nullptr) {
            FWK_LOG_ERROR("Get list[%zu] impl or proto is null.", i);
            continue;
        }
        element->CopyFrom(*impl->GetProto());
        ++count;
    }
    return count;
}

namespace {

// Wraps a message that stays inside the attribute. The one-argument constructor takes the
// do-nothing deleter, so dropping the handle frees the wrapper but not the message. The second
// argument is the text logged when the wrapper cannot be allocated.
std::shared_ptr<TensorShape> BorrowShape(aicpuops::TensorShape *proto, const char *allocFailure)
{
    auto *impl = new (std::nothrow) TensorShapeImpl(proto);
    if (impl == nullptr) {
        FWK_LOG_ERROR("%s", allocFailure);
        return nullptr;
    }
    auto shape = CpuKernelUtils::CreateTensorShape(impl);
    if (shape == nullptr) {
        // Without a handle nobody else holds the wrapper, so it is freed here; the borrowed
        // message is unaffected.
        delete impl;
    }
    return shape;
}

// Tensor counterpart of BorrowShape, with the same split: the handle takes the wrapper and the
// attribute keeps the message.
std::shared_ptr<Tensor> BorrowTensor(aicpuops::Tensor *proto, const char *allocFailure)
{
    auto *impl = new (std::nothrow) TensorImpl(proto);
    if (impl == nullptr) {
        FWK_LOG_ERROR("%s", allocFailure);
        return nullptr;
    }
    auto tensor = CpuKernelUtils::CreateTensor(impl);
    if (tensor == nullptr) {
        delete impl;
    }
    return tensor;
}

} // namespace

// Grows the list by one empty shape and returns a handle to it, so what the caller sets through
// the handle lands directly in the attribute.
std::shared_ptr<TensorShape> AttrValueImpl::AddListTensorShape()
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr.");
        return nullptr;
    }
    auto *element = array->add_shape();
    if (element == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array add shape is nullptr.");
        return nullptr;
    }
    // If wrapping fails the result is null, but the element added above stays in the list and
    // counts in ListTensorShapeSize.
    return BorrowShape(element, "Create TensorShapeImpl failed.");
}

std::shared_ptr<TensorShape> AttrValueImpl::GetTensorShape()
{
    // Reading this way has an effect: on an attribute holding an integer, the integer is dropped
    // and an empty shape takes its place. Callers who need the old value must know its kind first.
    auto *member = attr_value_->mutable_shape();
    if (member == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable shape is nullptr.");
        return nullptr;
    }
    return BorrowShape(member, "Create TensorShapeImpl failed.");
}

// Returns one editable handle per stored shape, in order, or an empty vector if any of them cannot
// be wrapped. An empty result can therefore mean no shapes or a failure, which the log tells apart
// for most causes.
std::vector<TensorShape> AttrValueImpl::GetListTensorShape()
{
    std::vector<TensorShape> out;
    // Selects the array even though this is a read, because the handles need mutable elements; a
    // scalar held before is lost.
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return out;
    }
    for (int i = 0; i < array->shape_size(); ++i) {
        auto *element = array->mutable_shape(i);
        if (element == nullptr) {
            FWK_LOG_ERROR("Protobuf mutable shape[%d] is nullptr.", i);
            // The handles gathered so far are dropped as well, so a caller never sees a partial
            // list whose indexes stop short.
            return {};
        }
        auto *impl = new (std::nothrow) TensorShapeImpl(element);
        if (impl == nullptr) {
            FWK_LOG_ERROR("Create TensorShapeImpl[%d] failed.", i);
            return {};
        }
        auto shape = CpuKernelUtils::CreateTensorShape(impl);
        if (shape == nullptr) {
            delete impl;
            return {};
        }
        // Copies the handle, not the shape: the copy shares the wrapper, which stays alive after
        // the local pointer goes.
        out.push_back(*shape);
    }
    return out;
}

int32_t AttrValueImpl::ListTensorShapeSize() const
{
    return attr_value_->has_array() ? attr_value_->array().shape_size() : 0;
}

bool AttrValueImpl::SetTensor(const Tensor *tensor)
{
    if (tensor == nullptr) {
        FWK_LOG_ERROR("Tensor is null");
        return false;
    }
    // From here on the attribute is a tensor, even if a check below returns false.
    auto *member = attr_value_->mutable_tensor();
    if (member == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable tensor is nullptr");
        return false;
    }
    auto impl = CpuKernelUtils::GetImpl(tensor);
    if (impl == nullptr) {
        FWK_LOG_ERROR("Get impl is nullptr");
        return false;
    }
    auto *proto = impl->GetProto();
    if (proto == nullptr) {
        FWK_LOG_ERROR("Get proto is nullptr");
        return false;
    }
    if (proto != member) {
        // Copies the fields of the tensor message into the attribute, which then no longer depends
        // on the source message.
        member->CopyFrom(*proto);
    }
    return true;
}

// Works like SetListTensorShape, except that skipped entries are logged as warnings: with {null,
// t} on an empty list it stores two elements and returns 1.
uint32_t AttrValueImpl::SetListTensor(const std::vector<Tensor *> &tensors)
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return 0;
    }
    uint32_t count = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
        auto *element = array->add_tensor();
        if (element == nullptr || tensors[i] == nullptr) {
            FWK_LOG_WARN("Tensor[%zu] is null or protobuf add tensor ret null.", i);
            continue;
        }
        auto impl = CpuKernelUtils::GetImpl(tensors[i]);
        if (impl == nullptr || impl->GetProto() == nullptr) {
            FWK_LOG_WARN("Get list[%zu] impl or proto is null.", i);
            continue;
        }
        element->CopyFrom(*impl->GetProto());
        ++count;
    }
    return count;
}

std::shared_ptr<Tensor> AttrValueImpl::AddListTensor()
{
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr.");
        return nullptr;
    }
    auto *element = array->add_tensor();
    if (element == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array add tensor is nullptr.");
        return nullptr;
    }
    // The handle borrows the new element, so it is valid only while the attribute keeps its array;
    // setting a scalar afterwards discards that element.
    return BorrowTensor(element, "Create TensorImpl failed.");
}

std::shared_ptr<Tensor> AttrValueImpl::GetTensor()
{
    // Creates an empty tensor if none is set, so a non-null result does not show that the
    // attribute held one. ListTensorSize and the other size methods leave the attribute as it is.
    auto *member = attr_value_->mutable_tensor();
    if (member == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable tensor is nullptr.");
        return nullptr;
    }
    return BorrowTensor(member, "Create TensorImpl failed.");
}

std::vector<Tensor> AttrValueImpl::GetListTensor()
{
    std::vector<Tensor> out;
    auto *array = MutableArray();
    if (array == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable array is nullptr");
        return out;
    }
    for (int i = 0; i < array->tensor_size(); ++i) {
        auto *element = array->mutable_tensor(i);
        if (element == nullptr) {
            FWK_LOG_ERROR("Protobuf mutable tensor is nullptr.");
            // One failure empties the whole result, as in GetListTensorShape.
            return {};
        }
        auto *impl = new (std::nothrow) TensorImpl(element);
        if (impl == nullptr) {
            FWK_LOG_ERROR("Create TensorImpl[%d] failed.", i);
            return {};
        }
        auto tensor = CpuKernelUtils::CreateTensor(impl);
        if (tensor == nullptr) {
            delete impl;
            return {};
        }
        // The stored copy shares the implementation object, so edits through it reach the tensor
        // in the attribute.
        out.push_back(*tensor);
    }
    return out;
}

int32_t AttrValueImpl::ListTensorSize() const
{
    return attr_value_->has_array() ? attr_value_->array().tensor_size() : 0;
}

} // namespace aicpu
