/*
 * Handles over the tensor and shape messages of an operator description.
 * A handle shares one implementation object; the implementation either owns
 * its message (made by CpuKernelUtils::CreateTensor/CreateTensorShape) or
 * borrows one inside a node description, which must then outlive it.
 */
#ifndef AICPU_TENSOR_H
#define AICPU_TENSOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "aicpu/data_type.h"

namespace aicpu {

class TensorImpl;
class TensorShapeImpl;

class TensorShape {
public:
    explicit TensorShape(TensorShapeImpl *impl);

    std::vector<int64_t> GetDimSizes() const;
    void SetDimSizes(const std::vector<int64_t> &dims);
    Format GetFormat() const;
    void SetFormat(Format format);
    bool GetUnknownRank() const;
    void SetUnknownRank(bool unknownRank);
    int32_t GetDims() const;
    int64_t GetDimSize(int32_t index) const;
    int64_t NumElements() const;

private:
    friend class CpuKernelUtils;
    std::shared_ptr<TensorShapeImpl> impl_;
};

class Tensor {
public:
    explicit Tensor(TensorImpl *impl);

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

private:
    friend class CpuKernelUtils;
    std::shared_ptr<TensorImpl> impl_;
};

} // namespace aicpu

#endif // AICPU_TENSOR_H
