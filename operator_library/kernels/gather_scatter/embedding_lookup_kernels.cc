#include "embedding_lookup_kernels.h"

#include <atomic>
#include <chrono>
#include <type_traits>

#include "aicpu/entry.h"
#include "aicpu/log.h"
#include "bounded_memory.h"
#include "pollex/sharder.h"

namespace aicpu {
namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kFailed = 2;
constexpr size_t kInputs = 3;

uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

uint32_t EmbeddingLookupKernel::ParseKernelParam()
{
    if (nodeDef_.inputs_size() < 2 || ioAddrs_.size() < kInputs + 1) {
        KERNEL_LOG_ERROR("EmbeddingLookup needs 2 described inputs and 4 io addresses, got %d and %zu.",
                         nodeDef_.inputs_size(), ioAddrs_.size());
        return kFailed;
    }
    const aicpuops::Tensor params = nodeDef_.inputs(0);
    const aicpuops::Tensor ids = nodeDef_.inputs(1);
    params_type_ = params.tensor_type();
    ids_type_ = ids.tensor_type();
    const void *offsetAddr = reinterpret_cast<const void *>(ioAddrs_[2]);
    switch (ids_type_) {
        case 2:
            offset_ = *static_cast<const int8_t *>(offsetAddr);
            break;
        case 6:
            offset_ = *static_cast<const int16_t *>(offsetAddr);
            break;
        case 3:
            offset_ = *static_cast<const int32_t *>(offsetAddr);
            break;
        case 9:
            offset_ = *static_cast<const int64_t *>(offsetAddr);
            break;
        default:
            KERNEL_LOG_ERROR("EmbeddingLookup only suport int index tensor types, got %d.", ids_type_);
            return kFailed;
    }
    const auto &paramsDims = params.tensor_shape().dim();
    if (paramsDims.empty()) {
        KERNEL_LOG_ERROR("EmbeddingLookup needs params of at least one dimension.");
        return kFailed;
    }
    std::vector<int64_t> idsShape;
    for (const auto &d : ids.tensor_shape().dim()) {
        idsShape.push_back(d.size());
    }
    std::vector<int64_t> paramsShape;
    for (const auto &d : paramsDims) {
        paramsShape.push_back(d.size());
    }
    if (!gather_scatter::CheckedProduct(idsShape, 0, idsShape.size(), ids_size_) ||
        !gather_scatter::CheckedProduct(paramsShape, 1, paramsShape.size(), row_size_) || paramsShape[0] < 0 ||
        (ids_size_ != 0 && row_size_ > UINT64_MAX / 8 / ids_size_)) {
        KERNEL_LOG_ERROR("EmbeddingLookup: the sizes of params and ids are out of range.");
        return kFailed;
    }
    output_size_ = row_size_ * ids_size_;
    row_count_ = static_cast<uint64_t>(paramsShape[0]);
    return kOk;
}

template <typename T>
uint32_t EmbeddingLookupKernel::DoComputeForEachType()
{
    const uint64_t start = NowNs();
    const uint64_t elemSize = GetDataTypeSize(static_cast<uint32_t>(params_type_));
    if (elemSize == 0) {
        KERNEL_LOG_ERROR("EmbeddingLookup does not support params type %d.", params_type_);
        return kFailed;
    }
    auto *output = reinterpret_cast<uint8_t *>(ioAddrs_[3]);
    const auto *params = reinterpret_cast<const uint8_t *>(ioAddrs_[0]);
    const auto *ids = reinterpret_cast<const T *>(ioAddrs_[1]);
    const errno_t zeroed = gather_scatter::ZeroBytes(output, elemSize * output_size_);
    if (zeroed != EOK) {
        KERNEL_LOG_ERROR("EmbeddingLookup memset failed, result %d.", static_cast<int>(zeroed));
        return kFailed;
    }
    // The ids are shifted as they are read, in their own width (wrapping),
    // so the caller's ids tensor is left as it was.
    using U = std::make_unsigned_t<T>;
    const T offset = static_cast<T>(offset_);
    const uint64_t rowBytes = row_size_ * elemSize;
    std::atomic<bool> failed(false);
    const int64_t total = static_cast<int64_t>(ids_size_);
    auto work = [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const int64_t id = static_cast<T>(static_cast<U>(static_cast<U>(ids[i]) - static_cast<U>(offset)));
            if (id < 0 || static_cast<uint64_t>(id) >= row_count_) {
                continue;
            }
            const errno_t ret = gather_scatter::CopyBytes(output + static_cast<uint64_t>(i) * rowBytes,
                                                          params + static_cast<uint64_t>(id) * rowBytes, rowBytes);
            if (ret != EOK) {
                KERNEL_LOG_ERROR("EmbeddingLookup memcpy failed, result %d.", static_cast<int>(ret));
                failed.store(true);
            }
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(total, total / 12, work);
    const uint64_t end = NowNs();
    KERNEL_LOG_INFO("EmbeddingLookUp execute %fms.", static_cast<double>(end - start) / 1000000);
    return failed.load() ? kFailed : kOk;
}

uint32_t EmbeddingLookupKernel::DoCompute()
{
    switch (ids_type_) {
        case 2:
            return DoComputeForEachType<int8_t>();
        case 6:
            return DoComputeForEachType<int16_t>();
        case 3:
            return DoComputeForEachType<int32_t>();
        case 9:
            return DoComputeForEachType<int64_t>();
        default:
            KERNEL_LOG_ERROR("EmbeddingLookup only suport int index tensor types, got %d.", ids_type_);
            return kFailed;
    }
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(EmbeddingLookup, aicpu::EmbeddingLookupKernel)
