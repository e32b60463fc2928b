#include "embedding_lookup_kernels.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <type_traits>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"
#include "aicpu/stream_store.h"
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

template <typename T>
int64_t ReadOffset(const void *addr)
{
    return *static_cast<const T *>(addr);
}

// Lines of table rows asked for ahead of the copy, and the most rows.
constexpr size_t kLinesAhead = 32;
constexpr int64_t kMaxRowsAhead = 8;

// How many ids ahead the copy asks for a table row of rowLines cache lines:
// enough rows for about kLinesAhead lines, at least one, at most
// kMaxRowsAhead.
int64_t RowsAhead(size_t rowLines)
{
    if (rowLines == 0) {
        return 1;
    }
    return std::clamp<int64_t>(static_cast<int64_t>(kLinesAhead / rowLines), 1, kMaxRowsAhead);
}

uint32_t RefuseIdsType(int32_t code)
{
    KERNEL_LOG_ERROR("EmbeddingLookup only suport int index tensor types, got %d.", code);
    return kFailed;
}

} // namespace

EmbeddingLookupKernel::IdsType EmbeddingLookupKernel::FindIdsType(int32_t code)
{
    static const support::TypeTable<IdsType> table = {
        {DT_INT8, {ReadOffset<int8_t>, &EmbeddingLookupKernel::DoComputeForEachType<int8_t>}},
        {DT_INT16, {ReadOffset<int16_t>, &EmbeddingLookupKernel::DoComputeForEachType<int16_t>}},
        {DT_INT32, {ReadOffset<int32_t>, &EmbeddingLookupKernel::DoComputeForEachType<int32_t>}},
        {DT_INT64, {ReadOffset<int64_t>, &EmbeddingLookupKernel::DoComputeForEachType<int64_t>}},
    };
    return table.Find(code);
}

uint32_t EmbeddingLookupKernel::ParseKernelParam()
{
    if (nodeDef_.inputs_size() < 2 || ioAddrs_.size() < kInputs + 1) {
        KERNEL_LOG_ERROR("EmbeddingLookup needs 2 described inputs and 4 io addresses, got %d and %zu.",
                         nodeDef_.inputs_size(), ioAddrs_.size());
        return kFailed;
    }
    const aicpuops::Tensor &params = nodeDef_.inputs(0);
    const aicpuops::Tensor &ids = nodeDef_.inputs(1);
    params_type_ = params.tensor_type();
    ids_type_ = ids.tensor_type();
    if (!support::IoAddrNotNull(kernelName_, ioAddrs_, 2)) {
        return kFailed;
    }
    const IdsType idsType = FindIdsType(ids_type_);
    if (idsType.readOffset == nullptr) {
        return RefuseIdsType(ids_type_);
    }
    offset_ = idsType.readOffset(support::IoPtr<const void>(ioAddrs_, 2));
    const auto &paramsDims = params.tensor_shape().dim();
    if (paramsDims.empty()) {
        KERNEL_LOG_ERROR("EmbeddingLookup needs params of at least one dimension.");
        return kFailed;
    }
    const std::vector<int64_t> idsShape = support::TensorDims(ids);
    const std::vector<int64_t> paramsShape = support::TensorDims(params);
    if (!support::CheckedProduct(idsShape, 0, idsShape.size(), ids_size_) ||
        !support::CheckedProduct(paramsShape, 1, paramsShape.size(), row_size_) || paramsShape[0] < 0 ||
        (ids_size_ != 0 && row_size_ > UINT64_MAX / 8 / ids_size_)) {
        KERNEL_LOG_ERROR("EmbeddingLookup: the sizes of params and ids are out of range.");
        return kFailed;
    }
    output_size_ = row_size_ * ids_size_;
    row_count_ = static_cast<uint64_t>(paramsShape[0]);
    uint64_t paramsSize = 0;
    if (!support::CheckedMul(row_count_, row_size_, paramsSize)) {
        KERNEL_LOG_ERROR("EmbeddingLookup: the sizes of params and ids are out of range.");
        return kFailed;
    }
    if (!support::CheckIoAddrs(kernelName_, ioAddrs_, {output_size_ == 0 ? 0 : paramsSize, ids_size_, 1, output_size_})) {
        return kFailed;
    }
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
    auto *output = support::IoPtr<uint8_t>(ioAddrs_, 3);
    const auto *params = support::IoPtr<const uint8_t>(ioAddrs_, 0);
    const auto *ids = support::IoPtr<const T>(ioAddrs_, 1);
    // The ids are shifted as they are read, in their own width (wrapping),
    // so the caller's ids tensor is left as it was. Each worker writes its
    // own rows: a copy of the table row, or zeros for an id outside it.
    using U = std::make_unsigned_t<T>;
    const T offset = static_cast<T>(offset_);
    const size_t rowBytes = static_cast<size_t>(row_size_ * elemSize);
    const uint64_t rows = row_count_;
    const auto rowOf = [&](int64_t i) -> int64_t {
        return static_cast<T>(static_cast<U>(static_cast<U>(ids[i]) - static_cast<U>(offset)));
    };
    const int64_t total = static_cast<int64_t>(ids_size_);
    const uint64_t outputBytes = static_cast<uint64_t>(total) * rowBytes;
    // Units of at least 64 KiB of output, so small rows are not handed out
    // one at a time.
    const int64_t perUnit = rowBytes == 0 ? 1 : std::max<int64_t>(1, static_cast<int64_t>((64u << 10) / rowBytes));
    const int64_t units = (total + perUnit - 1) / perUnit;
    // Two ways to copy, by how many threads share the output:
    // - Shared by several threads, each share small enough for the shared
    //   cache (below kSpreadShare): ordinary stores and no look-ahead. Rows
    //   read again soon and an output written again stay cached, and the
    //   threads together keep the memory busy; streaming stores would send
    //   every byte to memory, whose write bandwidth several threads fill.
    // - Otherwise (one or two threads, or shares too large to stay cached):
    //   the copy waits on memory row by row. The table rows are read in the
    //   ids' order, which is no order the hardware can foresee, so the row
    //   rowsAhead ids on is asked for ahead and about kLinesAhead lines are
    //   on their way while one row is copied: narrow rows several at a
    //   time, a row of kLinesAhead lines or more (up to that many of its
    //   lines) one at a time. The hardware's own look-ahead starts only
    //   after several lines of a row missed, which is most of a short row.
    //   The look-ahead runs past the range's end (up to the last id): the
    //   sharder usually hands the same thread the range that follows. A
    //   large output is written with streaming stores (see aicpu/stream_store.h)
    //   when its rows are whole 16-byte blocks on 16-byte boundaries.
    constexpr uint64_t kSpreadShare = uint64_t{8} << 20;
    const int64_t threads = std::min<int64_t>(
        static_cast<int64_t>(SharderNonBlock::GetInstance().GetCPUNum()) + 1, std::max<int64_t>(units, 1));
    const bool spread = threads > 2 && outputBytes / static_cast<uint64_t>(threads) < kSpreadShare;
    const size_t rowLines = (rowBytes + 63) / 64;
    const int64_t rowsAhead = spread ? 0 : RowsAhead(rowLines);
    const size_t aheadLines = std::min(rowLines, kLinesAhead);
    const bool streaming = !spread && outputBytes >= stream::kMinBytes && stream::RowsStorable(output, rowBytes);
    auto copyRows = [&]<bool kStream>(int64_t begin, int64_t end) {
        uint8_t *out = output + static_cast<uint64_t>(begin) * rowBytes;
        for (int64_t i = begin; i < end; ++i, out += rowBytes) {
            if (rowsAhead > 0 && i + rowsAhead < total) {
                const int64_t next = rowOf(i + rowsAhead);
                if (next >= 0 && static_cast<uint64_t>(next) < rows) {
                    const uint8_t *row = params + static_cast<uint64_t>(next) * rowBytes;
                    for (size_t l = 0; l < aheadLines; ++l) {
                        __builtin_prefetch(row + 64 * l);
                    }
                }
            }
            const int64_t id = rowOf(i);
            const bool inside = id >= 0 && static_cast<uint64_t>(id) < rows;
            if constexpr (kStream) {
                if (inside) {
                    stream::CopyRow(out, params + static_cast<uint64_t>(id) * rowBytes, rowBytes);
                } else {
                    stream::ZeroRow(out, rowBytes);
                }
            } else if (inside) {
                std::memcpy(out, params + static_cast<uint64_t>(id) * rowBytes, rowBytes);
            } else {
                std::memset(out, 0, rowBytes);
            }
        }
    };
    auto work = [&](int64_t begin, int64_t end) {
        if (streaming) {
            copyRows.template operator()<true>(begin, end);
            stream::StreamFence();
        } else {
            copyRows.template operator()<false>(begin, end);
        }
    };
    if (total > 0 && rowBytes > 0) {
        SharderNonBlock::GetInstance().ParallelFor(total, perUnit, work);
    }
    const uint64_t end = NowNs();
    KERNEL_LOG_INFO("EmbeddingLookUp execute %fms.", static_cast<double>(end - start) / 1000000);
    return kOk;
}

uint32_t EmbeddingLookupKernel::DoCompute()
{
    const IdsType idsType = FindIdsType(ids_type_);
    return idsType.compute == nullptr ? RefuseIdsType(ids_type_) : (this->*idsType.compute)();
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(EmbeddingLookup, aicpu::EmbeddingLookupKernel)
