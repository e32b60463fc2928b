/*
 * Row gather from an embedding table by offset-shifted integer ids.
 */
#ifndef GATHER_SCATTER_EMBEDDING_LOOKUP_KERNELS_H
#define GATHER_SCATTER_EMBEDDING_LOOKUP_KERNELS_H

#include <cstdint>
#include <string>

#include "aicpu/kernel_base.h"

namespace aicpu {

class EmbeddingLookupKernel : public KernelBase {
public:
    explicit EmbeddingLookupKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    template <typename T>
    uint32_t DoComputeForEachType();

    // What depends on the ids type: reading the offset scalar (of the ids'
    // type) and the compute routine. Both null for an unsupported type.
    struct IdsType {
        int64_t (*readOffset)(const void *) = nullptr;
        uint32_t (EmbeddingLookupKernel::*compute)() = nullptr;
    };
    static IdsType FindIdsType(int32_t code);

    int64_t offset_ = 0;
    uint64_t output_size_ = 1;
    uint64_t ids_size_ = 1;
    uint64_t row_size_ = 1;
    uint64_t row_count_ = 1;
    int32_t params_type_ = 3;
    int32_t ids_type_ = 3;
};

} // namespace aicpu

#endif // GATHER_SCATTER_EMBEDDING_LOOKUP_KERNELS_H
