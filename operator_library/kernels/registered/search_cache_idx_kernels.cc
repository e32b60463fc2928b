// SearchCacheIdx: looks a batch of keys up in the cache hash map. A hit
// gives the row's cache index and stamps the row with the current step; a
// miss gives the key and its batch position; a key not below the limit gets
// the caller's out-of-range index.
#include <cstdint>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "cache_hashmap.h"
#include "cache_kernel_util.h"
#include "registered_util.h"

namespace aicpu {

class SearchCacheIdxKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx);
    uint32_t DoCompute();

    int64_t batch_size_ = 1;
    int64_t hashmap_length_ = 1;
    std::vector<Tensor *> inputs_;
    std::vector<Tensor *> outputs_;
    int32_t param_type_ = DT_INT32;
};

namespace {

using registered::kOk;
using registered::kParamInvalid;

using SearchFn = uint32_t (*)(std::vector<Tensor *> &, std::vector<Tensor *> &, int64_t &, int64_t &);

template <typename T>
uint32_t SearchCacheIdxTask(std::vector<Tensor *> &inputs, std::vector<Tensor *> &outputs, int64_t &batch,
                            int64_t &n)
{
    const int64_t startTime = registered::SystemClockNanos();
    if (inputs.size() < 5 || outputs.size() < 3) {
        AICPU_LOG_ERROR("SearchCacheIdxKorvCpuKernel::SearchCacheIdxTask: input or output is empty.");
        return kParamInvalid;
    }
    if (!cache::CheckHashmapTensors<T>(inputs, 3, outputs, batch, n)) {
        return kParamInvalid;
    }
    auto *rows = static_cast<cache::HashmapRow<T> *>(inputs[0]->GetData());
    const auto *keys = static_cast<const T *>(inputs[1]->GetData());
    const T step = *static_cast<const T *>(inputs[2]->GetData());
    const T limit = *static_cast<const T *>(inputs[3]->GetData());
    const T outOfRange = *static_cast<const T *>(inputs[4]->GetData());
    auto *index = static_cast<T *>(outputs[0]->GetData());
    auto *missPos = static_cast<T *>(outputs[1]->GetData());
    auto *missKey = static_cast<T *>(outputs[2]->GetData());

    int64_t count = 1;
    float hits = 0;
    float probes = 0;
    for (int64_t i = 0; i < batch; ++i) {
        const T k = keys[i];
        if (k >= limit) {
            index[i] = outOfRange;
            missPos[i] = -1;
            missKey[i] = -1;
            continue;
        }
        ++count;
        int64_t r = cache::HomeRow(k, n);
        int64_t p = 1;
        bool hit = false;
        // The probe ends at an empty row or the key; in a map without an
        // empty row a key that is absent is a miss after n rows.
        while (rows[r].probeLength != 0) {
            if (rows[r].key == k) {
                hit = true;
                break;
            }
            if (p == n) {
                break;
            }
            r = cache::NextRow(r, n);
            ++p;
        }
        probes += static_cast<float>(p);
        if (hit) {
            index[i] = rows[r].cacheIndex;
            rows[r].step = step;
            missPos[i] = -1;
            missKey[i] = -1;
            hits += 1;
        } else {
            index[i] = -1;
            missPos[i] = static_cast<T>(i);
            missKey[i] = k;
        }
    }
    const float total = static_cast<float>(count);
    AICPU_LOG_INFO("SearchCacheIdx avg count %f.", static_cast<double>(probes / total));
    AICPU_LOG_INFO("SearchCacheIdx hit rate %f.", static_cast<double>(hits / total));
    AICPU_LOG_INFO("SearchCacheIdx execute %fms.", cache::ElapsedMs(startTime));
    return kOk;
}

} // namespace

uint32_t SearchCacheIdxKorvCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("SearchCacheIdxKorvCpuKernel::GetInputAndCheck start!");
    if (!cache::FetchTensors(ctx, "SearchCacheIdxKorvCpuKernel", 5, 3, inputs_, outputs_)) {
        return kParamInvalid;
    }
    param_type_ = static_cast<int32_t>(inputs_[0]->GetDataType());
    AICPU_LOG_INFO("SearchCacheIdxKorvCpuKernel::GetInputAndCheck success!");
    if (!cache::CheckHashmap("SearchCacheIdxKorvCpuKernel", inputs_, hashmap_length_, batch_size_)) {
        return kParamInvalid;
    }
    return kOk;
}

uint32_t SearchCacheIdxKorvCpuKernel::DoCompute()
{
    static const support::TypeTable<SearchFn> table = {{DT_INT32, SearchCacheIdxTask<int32_t>},
                                               {DT_INT64, SearchCacheIdxTask<int64_t>}};
    const SearchFn task = table.Find(param_type_);
    if (task == nullptr) {
        AICPU_LOG_ERROR("SearchCacheIdxKorvCpuKernel op don't support input tensor types: %s",
                        registered::DataTypeText(param_type_).c_str());
        return kParamInvalid;
    }
    return task(inputs_, outputs_, batch_size_, hashmap_length_);
}

uint32_t SearchCacheIdxKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_REGISTERED_COMPUTE("SearchCacheIdxKorvCpuKernel", GetInputAndCheck(ctx), DoCompute());
}

REGISTER_CPU_KERNEL("SearchCacheIdx", SearchCacheIdxKorvCpuKernel);

} // namespace aicpu
