// CacheSwapTable: for each batch entry with a non-negative row index, the
// addressed cache-table row is copied out into the output and overwritten
// with the entry's new row; entries are handled in order, so a repeated
// index reads the row its earlier entry wrote. Rows move as raw bytes.
#include <cstdint>
#include <limits>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "cache_kernel_util.h"
#include "registered_util.h"

namespace aicpu {

// Exchanges rows between a cache table and a batch of new rows, writing the table input in place.
// GetInputAndCheck fetches the tensors and derives the row width, batch size and output size;
// DoCompute then picks the task by index type and turns the element type into a byte size. The
// task does its bounds checks before it writes, then clears the output and swaps row by row. The
// sizes are multiplied up from 1 and the tensor lists are appended to, so the results hold only
// when a launch starts from the members' initial values.
class CacheSwapTableKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx);
    uint32_t DoCompute();

    int64_t batch_size_ = 1;
    int64_t one_line_col_ = 1;
    int64_t output_size_ = 1;
    std::vector<Tensor *> inputs_;
    std::vector<Tensor *> outputs_;
    int32_t param_type_ = DT_FLOAT;
    int32_t indices_type_ = DT_INT32;
};

namespace {

using registered::kInnerError;
using registered::kOk;
using registered::kParamInvalid;

using SwapTableFn = uint32_t (*)(std::vector<Tensor *> &, std::vector<Tensor *> &, int64_t, int64_t,
                                 int64_t, int32_t);

// a * b into a, refused (with the guard's message) when INT64_MAX / a <= b.
bool GuardedMul(int64_t &a, int64_t b)
{
    // The zero tests keep the division defined and let an empty dimension through as a product of
    // 0. The bound is slightly strict: with a = 1, b = INT64_MAX is refused although the product
    // would fit. A negative b can pass, as 4 * -1 = -4 does, so the caller tests the sign
    // afterwards.
    if (a != 0 && b != 0 && std::numeric_limits<int64_t>::max() / a <= b) {
        AICPU_LOG_ERROR("Integer reversed multiA: %llu * multiB: %llu", static_cast<unsigned long long>(a),
                        static_cast<unsigned long long>(b));
        return false;
    }
    a *= b;
    return true;
}

// Only the index type is a template parameter; table elements are moved by their byte size, so one
// instance serves every element type. Expects a positive elemSize and an outputSize equal to batch
// * lineCol whose byte count DoCompute has already bounded.
template <typename I>
uint32_t CacheSwapTableTask(std::vector<Tensor *> &inputs, std::vector<Tensor *> &outputs, int64_t batch,
                            int64_t outputSize, int64_t lineCol, int32_t elemSize)
{
    const int64_t startTime = registered::SystemClockNanos();
    if (inputs.size() < 3 || outputs.empty()) {
        AICPU_LOG_ERROR("CacheSwapTableKorvCpuKernel::CacheSwapTableTask: input or output is empty.");
        return kParamInvalid;
    }
    const auto s = static_cast<uint64_t>(elemSize);
    // Bytes in one row: a table of shape (1000, 64) with 4-byte elements has rows of 256 bytes, so
    // row 10 starts at byte 2560.
    const auto lineBytes = static_cast<uint64_t>(lineCol) * s;
    const int64_t tableRows = cache::DimZero(inputs[0]);
    // Every bound is checked before the first write: the indices, the rows
    // they address, the new rows and the output.
    if (!registered::HasRoom(inputs[1], static_cast<uint64_t>(batch) * sizeof(I))) {
        AICPU_LOG_ERROR("swap_cache_idx size %llu holds fewer than batch_size_ %lld indices.",
                        static_cast<unsigned long long>(inputs[1]->GetDataSize()), static_cast<long long>(batch));
        return kInnerError;
    }
    int64_t tableElements = 0;
    // The table must really hold the rows its shape claims, because the index check below compares
    // with the shape's row count and not with the data size.
    if (tableRows < 0 || __builtin_mul_overflow(tableRows, lineCol, &tableElements) ||
        !cache::Holds(inputs[0], tableElements, s, "cache table") ||
        !cache::Holds(inputs[2], outputSize, s, "new rows") || !cache::Holds(outputs[0], outputSize, s, "output 0")) {
        return kInnerError;
    }
    const auto *indices = static_cast<const I *>(inputs[1]->GetData());
    for (int64_t i = 0; i < batch; ++i) {
        // Only the upper bound is refused here. Negative indices are valid input meaning that the
        // entry swaps nothing, and the copy loop skips them. Checking the whole batch first means
        // a bad index in the last entry still leaves the table unchanged.
        if (indices[i] >= tableRows) {
            AICPU_LOG_ERROR("CacheSwapTable index[%lld] %lld is not below the row count %lld.",
                            static_cast<long long>(i), static_cast<long long>(indices[i]),
                            static_cast<long long>(tableRows));
            return kInnerError;
        }
    }
    auto *table = static_cast<uint8_t *>(inputs[0]->GetData());
    const auto *fresh = static_cast<const uint8_t *>(inputs[2]->GetData());
    auto *out = static_cast<uint8_t *>(outputs[0]->GetData());
    // Entries with a negative index are never copied, so their output rows keep these zeros. The
    // fill has to come before the loop, or it would erase the rows copied out.
    if (!support::FillChunked(out, static_cast<uint64_t>(outputSize) * s, 0)) {
        AICPU_LOG_ERROR("memset_s failed, result[%d]", -1);
        return kInnerError;
    }
    for (int64_t i = 0; i < batch; ++i) {
        const int64_t j = indices[i];
        // Must precede the offset computation, where the cast to unsigned would turn -1 into a
        // huge row number.
        if (j < 0) {
            continue;
        }
        uint8_t *row = table + static_cast<uint64_t>(j) * lineBytes;
        // The old row is saved before it is overwritten; the other order would lose it. With
        // indices {5, -1, 5}, output row 0 gets the old table row 5, row 1 stays zero, row 2 gets
        // new row 0, and table row 5 ends up as new row 2.
        if (!support::CopyChunked(out + static_cast<uint64_t>(i) * lineBytes, row, lineBytes) ||
            !support::CopyChunked(row, fresh + static_cast<uint64_t>(i) * lineBytes, lineBytes)) {
            AICPU_LOG_ERROR("CacheSwapTable memcpy failed, result %d.", -1);
            return kInnerError;
        }
    }
    AICPU_LOG_INFO("CacheSwapTable execute %fms.", cache::ElapsedMs(startTime));
    return kOk;
}

} // namespace

uint32_t CacheSwapTableKorvCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("CacheSwapTableKorvCpuKernel::GetInputAndCheck start!");
    if (!cache::FetchTensors(ctx, "CacheSwapTableKorvCpuKernel", 3, 1, inputs_, outputs_)) {
        return kParamInvalid;
    }
    param_type_ = static_cast<int32_t>(inputs_[0]->GetDataType());
    indices_type_ = static_cast<int32_t>(inputs_[1]->GetDataType());
    AICPU_LOG_INFO("CacheSwapTableKorvCpuKernel::GetInputAndCheck success!");
    auto tableShape = inputs_[0]->GetTensorShape();
    auto indexShape = inputs_[1]->GetTensorShape();
    // A tensor without a shape gives an empty list, which leaves the matching product at 1.
    const std::vector<int64_t> tableDims = tableShape ? tableShape->GetDimSizes() : std::vector<int64_t>{};
    const std::vector<int64_t> indexDims = indexShape ? indexShape->GetDimSizes() : std::vector<int64_t>{};
    // Dimension 0 counts the rows, so the width is the product of the others: (1000, 8, 8) gives
    // 64, and a rank-1 table keeps width 1.
    for (size_t i = 1; i < tableDims.size(); ++i) {
        if (!GuardedMul(one_line_col_, tableDims[i])) {
            return kParamInvalid;
        }
    }
    // Indices of any rank are taken as one flat batch: shape (2, 3) gives 6 entries, and a rank-0
    // index gives 1.
    for (int64_t d : indexDims) {
        if (!GuardedMul(batch_size_, d)) {
            return kParamInvalid;
        }
    }
    // Negative sizes and an output size beyond 64 bits are refused too.
    output_size_ = batch_size_;
    // The signs are tested before the product, so two negative factors cannot yield a plausible
    // positive size. Zero is accepted and gives an empty output.
    if (one_line_col_ < 0 || batch_size_ < 0 || !GuardedMul(output_size_, one_line_col_)) {
        AICPU_LOG_ERROR("CacheSwapTable row width %lld and batch size %lld give no valid output size.",
                        static_cast<long long>(one_line_col_), static_cast<long long>(batch_size_));
        return kParamInvalid;
    }
    return kOk;
}

uint32_t CacheSwapTableKorvCpuKernel::DoCompute()
{
    static const support::TypeTable<SwapTableFn> table = {{DT_INT32, CacheSwapTableTask<int32_t>},
                                                          {DT_INT64, CacheSwapTableTask<int64_t>}};
    // The lookup goes by the index type, not the table's type, which matters only through its
    // element size.
    const SwapTableFn task = table.Find(indices_type_);
    if (task == nullptr) {
        AICPU_LOG_ERROR("CacheSwapTableKorvCpuKernel op don't support indices tensor types: %s",
                        registered::DataTypeText(indices_type_).c_str());
        return kParamInvalid;
    }
    const int32_t s = DataTypeElementSize(param_type_);
    // Tested while still signed, since the casts to uint64_t below would make a negative size look
    // enormous.
    if (s <= 0) {
        AICPU_LOG_ERROR("CacheSwapTableKorvCpuKernel: the table type %s has no element size.",
                        registered::DataTypeText(param_type_).c_str());
        return kParamInvalid;
    }
    uint64_t bytes = 0;
    // GetInputAndCheck bounded the element count, but bytes can still overflow: 2^61 elements of 8
    // bytes need 2^64. Passing this check keeps the task's product of outputSize and element size
    // exact.
    if (!support::CheckedMul(static_cast<uint64_t>(output_size_), static_cast<uint64_t>(s), bytes) ||
        bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        AICPU_LOG_ERROR("CacheSwapTableKorvCpuKernel: the output of %lld elements is beyond the byte range.",
                        static_cast<long long>(output_size_));
        return kParamInvalid;
    }
    return task(inputs_, outputs_, batch_size_, output_size_, one_line_col_, s);
}

uint32_t CacheSwapTableKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    // DoCompute relies on the sizes, types and tensor lists that GetInputAndCheck fills in, so the
    // check has to succeed first.
    AICPU_REGISTERED_COMPUTE("CacheSwapTableKorvCpuKernel", GetInputAndCheck(ctx), DoCompute());
}

REGISTER_CPU_KERNEL("CacheSwapTable", CacheSwapTableKorvCpuKernel);

} // namespace aicpu
