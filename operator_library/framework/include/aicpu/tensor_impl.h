// Implementations behind the tensor and shape handles.
#ifndef AICPU_TENSOR_IMPL_H
#define AICPU_TENSOR_IMPL_H

#include <functional>
#include <memory>
#include <string>

#include "aicpu/tensor.h"
#include "cpu_tensor.pb.h"
#include "cpu_tensor_shape.pb.h"

namespace aicpu {

// Each of the two classes wraps one protobuf message held through a shared pointer, and the public
// handles reach that message through them. The deleter passed at construction settles ownership:
// the default leaves the message alone, while a real one frees it with its last holder. Code that
// copies whole messages, such as the attribute setters, goes through GetProto.
class TensorShapeImpl {
public:
    // The default deleter does nothing: the message is borrowed.
    explicit TensorShapeImpl(
        aicpuops::TensorShape *shape,
        std::function<void(aicpuops::TensorShape *)> deleter = [](aicpuops::TensorShape *) {});

    std::vector<int64_t> GetDimSizes() const;
    void SetDimSizes(const std::vector<int64_t> &dims);
    Format GetFormat() const;
    void SetFormat(Format format);
    bool GetUnknownRank() const;
    void SetUnknownRank(bool unknownRank);
    int32_t GetDims() const;
    int64_t GetDimSize(int32_t index) const;
    int64_t NumElements() const;
    // Hands out the raw message without giving up the hold on it, so callers copy from it or edit
    // it but must not delete it.
    aicpuops::TensorShape *GetProto() const;

private:
    // Copies of this object share the message, so an edit made through one is seen through the
    // others.
    std::shared_ptr<aicpuops::TensorShape> tensor_shape_;
};

class TensorImpl {
public:
    explicit TensorImpl(aicpuops::Tensor *tensor,
                        std::function<void(aicpuops::Tensor *)> deleter = [](aicpuops::Tensor *) {});

    std::shared_ptr<TensorShape> GetTensorShape() const;
    bool SetTensorShape(const TensorShape *shape);
    DataType GetDataType() const;
    void SetDataType(DataType type);
    void *GetData() const;
    void SetData(void *addr);
    uint64_t GetDataSize() const;
    void SetDataSize(uint64_t size);
    int64_t CalcDataSizeByShape() const;
    int64_t NumElements() const;
    std::string GetName() const;
    void SetName(const std::string &name);
    aicpuops::Tensor *GetProto() const;

private:
    std::shared_ptr<aicpuops::Tensor> tensor_;
};

} // namespace aicpu

#endif // AICPU_TENSOR_IMPL_H
