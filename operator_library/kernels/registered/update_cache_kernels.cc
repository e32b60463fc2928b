// UpdateCache: row i of the update tensor is written to table row
// indices[i] when that index lies in [0, limit); later entries win. Every
// write is checked against the byte sizes of the table and the update.
#include <cstdint>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "cache_kernel_util.h"
#include "registered_util.h"

namespace aicpu {

class UpdateCacheKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx);
    uint32_t DoCompute();

    int64_t batch_size_ = 1;
    int64_t update_size_ = 1;
    int64_t update_length_ = 1;
    std::vector<Tensor *> inputs_;
    std::vector<Tensor *> outputs_;
    int32_t param_type_ = DT_FLOAT;
    int32_t indices_type_ = DT_INT32;
};

namespace {

using registered::kInnerError;
using registered::kOk;
using registered::kParamInvalid;

using UpdateFn = uint32_t (*)(std::vector<Tensor *> &, std::vector<Tensor *> &, int64_t, int64_t, int32_t);

// (row + 1) * length as a byte end; false when it does not fit in 64 bits or
// the length is negative.
bool RowEnd(int64_t row, int64_t length, uint64_t &end)
{
    return length >= 0 && row >= 0 && !__builtin_mul_overflow(static_cast<uint64_t>(row) + 1,
                                                               static_cast<uint64_t>(length), &end);
}

template <typename I>
uint32_t UpdateCacheTask(std::vector<Tensor *> &inputs, std::vector<Tensor *> &outputs, int64_t batch,
                         int64_t updateLength, int32_t elemSize)
{
    const int64_t startTime = registered::SystemClockNanos();
    if (inputs.size() < 4 || outputs.empty()) {
        AICPU_LOG_ERROR("UpdateCacheKorvCpuKernel::UpdateCacheTask: input or output is empty.");
        return kParamInvalid;
    }
    auto *table = static_cast<uint8_t *>(inputs[0]->GetData());
    if (table == nullptr) {
        AICPU_LOG_ERROR("Get input_x data failed");
        return kParamInvalid;
    }
    const uint64_t tableBytes = inputs[0]->GetDataSize();
    const auto *indices = static_cast<const I *>(inputs[1]->GetData());
    if (indices == nullptr) {
        AICPU_LOG_ERROR("Get indices data failed");
        return kParamInvalid;
    }
    const auto *update = static_cast<const uint8_t *>(inputs[2]->GetData());
    if (update == nullptr) {
        AICPU_LOG_ERROR("Get update data failed");
        return kParamInvalid;
    }
    const uint64_t updateBytes = inputs[2]->GetDataSize();
    if (!registered::HasRoom(inputs[1], static_cast<uint64_t>(batch) * sizeof(I)) ||
        !registered::HasRoom(inputs[3], sizeof(I))) {
        AICPU_LOG_ERROR("UpdateCache indices hold fewer than %lld entries or the limit holds no index.",
                        static_cast<long long>(batch));
        return kParamInvalid;
    }
    const I limit = *static_cast<const I *>(inputs[3]->GetData());
    int64_t lineBytes = 0;
    const bool lineValid = !__builtin_mul_overflow(static_cast<int64_t>(elemSize), updateLength, &lineBytes);
    AICPU_LOG_INFO("UpdateCache one_length_size %d.", static_cast<int>(lineBytes));
    for (int64_t i = 0; i < batch; ++i) {
        const auto j = static_cast<int64_t>(indices[i]);
        if (j < 0 || j >= static_cast<int64_t>(limit)) {
            continue;
        }
        uint64_t rowEnd = 0;
        if (!lineValid || !RowEnd(j, lineBytes, rowEnd) || rowEnd > tableBytes) {
            AICPU_LOG_ERROR("input error, indices[%lld]:%lld, one_length_size:%lld, input_x_size:%llu.",
                            static_cast<long long>(i), static_cast<long long>(j), static_cast<long long>(lineBytes),
                            static_cast<unsigned long long>(tableBytes));
            return kInnerError;
        }
        uint64_t updateEnd = 0;
        if (!RowEnd(i, lineBytes, updateEnd) || updateEnd > updateBytes) {
            AICPU_LOG_ERROR("input error, i:%lld, one_length_size:%lld, update_size:%llu.", static_cast<long long>(i),
                            static_cast<long long>(lineBytes), static_cast<unsigned long long>(updateBytes));
            return kInnerError;
        }
        const auto len = static_cast<uint64_t>(lineBytes);
        if (!support::CopyChunked(table + static_cast<uint64_t>(j) * len, update + static_cast<uint64_t>(i) * len,
                                  len)) {
            AICPU_LOG_ERROR("UpdateCache memcpy failed, result %d.", -1);
            return kInnerError;
        }
    }
    AICPU_LOG_INFO("UpdateCache execute %fms.", cache::ElapsedMs(startTime));
    return kOk;
}

} // namespace

uint32_t UpdateCacheKorvCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("UpdateCacheKorvCpuKernel::GetInputAndCheck start!");
    if (!cache::FetchTensors(ctx, "UpdateCacheKorvCpuKernel", 4, 1, inputs_, outputs_)) {
        return kParamInvalid;
    }
    param_type_ = static_cast<int32_t>(inputs_[0]->GetDataType());
    indices_type_ = static_cast<int32_t>(inputs_[1]->GetDataType());
    AICPU_LOG_INFO("UpdateCacheKorvCpuKernel::GetInputAndCheck success!");
    batch_size_ = inputs_[1]->NumElements();
    if (batch_size_ <= 0) {
        AICPU_LOG_ERROR("Get input tensor[1] element number:%lld failed", static_cast<long long>(batch_size_));
        return kParamInvalid;
    }
    update_size_ = inputs_[2]->NumElements();
    if (update_size_ < 0) {
        AICPU_LOG_ERROR("Get input tensor[2] element number:%lld failed", static_cast<long long>(update_size_));
        return kParamInvalid;
    }
    update_length_ = update_size_ / batch_size_;
    return kOk;
}

uint32_t UpdateCacheKorvCpuKernel::DoCompute()
{
    static const support::TypeTable<UpdateFn> table = {{DT_INT32, UpdateCacheTask<int32_t>},
                                                       {DT_INT64, UpdateCacheTask<int64_t>}};
    const UpdateFn task = table.Find(indices_type_);
    if (task == nullptr) {
        AICPU_LOG_ERROR("UpdateCacheKorvCpuKernel op don't support indices tensor types: %s",
                        registered::DataTypeText(indices_type_).c_str());
        return kParamInvalid;
    }
    return task(inputs_, outputs_, batch_size_, update_length_, DataTypeElementSize(param_type_));
}

uint32_t UpdateCacheKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_REGISTERED_COMPUTE("UpdateCacheKorvCpuKernel", GetInputAndCheck(ctx), DoCompute());
}

REGISTER_CPU_KERNEL("UpdateCache", UpdateCacheKorvCpuKernel);

} // namespace aicpu
