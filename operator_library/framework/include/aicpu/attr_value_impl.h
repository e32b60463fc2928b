// Implementation behind the attribute handle.
#ifndef AICPU_ATTR_VALUE_IMPL_H
#define AICPU_ATTR_VALUE_IMPL_H

#include <functional>
#include <memory>

#include "aicpu/attr_value.h"
#include "cpu_attr.pb.h"

namespace aicpu {

// Typed access to one protobuf attribute message. Copies of this object share that message, so a
// value set through one is seen through the others. With the default deleter the message must
// outlive every copy.
class AttrValueImpl {
public:
    // The default deleter does nothing: the message is borrowed.
    explicit AttrValueImpl(
        aicpuops::AttrValue *attr,
        std::function<void(aicpuops::AttrValue *)> deleter = [](aicpuops::AttrValue *) {});

    std::string GetString() const;
    int32_t ListStringSize() const;
    std::vector<std::string> GetListString() const;
    void SetListString(const std::vector<std::string> &values);
    void SetString(const std::string &value);
    void AddListString(const std::string &value);
    int64_t GetInt() const;
    std::vector<int64_t> GetListInt() const;
    std::vector<std::vector<int64_t>> GetListListInt() const;
    void AddListInt(int64_t value);
    int32_t ListIntSize() const;
    void SetInt(int64_t value);
    void SetListInt(const std::vector<int64_t> &values);
    void SetListListInt(const std::vector<std::vector<int64_t>> &values);
    float GetFloat() const;
    std::vector<float> GetListFloat() const;
    void AddListFloat(float value);
    void SetFloat(float value);
    int32_t ListFloatSize() const;
    void SetListFloat(const std::vector<float> &values);
    bool GetBool() const;
    // std::vector<bool> packs its elements, so the result cannot be passed on as a bool array.
    std::vector<bool> GetListBool() const;
    void AddListBool(bool value);
    int32_t ListBoolSize() const;
    void SetBool(bool value);
    void SetListBool(const std::vector<bool> &values);
    DataType GetDataType() const;
    std::vector<DataType> GetListDataType() const;
    void AddListDataType(DataType value);
    int32_t ListDataTypeSize() const;
    void SetDataType(DataType value);
    void SetListDataType(const std::vector<DataType> &values);
    bool SetTensorShape(const TensorShape *shape);
    // Returns a uint32_t where the single-shape setter returns bool, so the two results should not
    // be tested alike; SetListTensor and SetTensor differ in the same way.
    uint32_t SetListTensorShape(const std::vector<TensorShape *> &shapes);
    std::shared_ptr<TensorShape> AddListTensorShape();
    // Not const, like the other shape and tensor getters, so these cannot be called through a
    // const AttrValueImpl, while the scalar getters can.
    std::shared_ptr<TensorShape> GetTensorShape();
    std::vector<TensorShape> GetListTensorShape();
    int32_t ListTensorShapeSize() const;
    bool SetTensor(const Tensor *tensor);
    uint32_t SetListTensor(const std::vector<Tensor *> &tensors);
    std::shared_ptr<Tensor> AddListTensor();
    std::shared_ptr<Tensor> GetTensor();
    std::vector<Tensor> GetListTensor();
    int32_t ListTensorSize() const;

    // Const covers only the wrapper: the message behind the returned pointer can still be changed.
    // The pointer is raw and does not extend the message's life.
    aicpuops::AttrValue *GetProto() const;

private:
    aicpuops::AttrValue_ArrayValue *MutableArray() const;
    // Carries the deleter given at construction, which runs once the last copy is gone; passing a
    // deleter that frees the message is how ownership is handed over.
    std::shared_ptr<aicpuops::AttrValue> attr_value_;
};

} // namespace aicpu

#endif // AICPU_ATTR_VALUE_IMPL_H
