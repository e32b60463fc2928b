// CacheSwapHashmap: brings a batch of missed keys into the cache hash map.
// Each key takes the first empty row of its probe walk and the cache index
// of a victim, the first occupied row after it whose step is older than the
// previous step; the victim is removed by backward-shift deletion, which
// keeps every probe walk free of gaps.
//
// A batch is all or nothing: every row the batch changes is journalled
// before it changes, and a key that finds no empty row or no victim rolls
// the whole batch back, so a refused launch leaves the map as it was (the
// caller, seeing the failure, swaps no table row).
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "cache_hashmap.h"
#include "cache_kernel_util.h"
#include "registered_util.h"

namespace aicpu {

class CacheSwapHashmapKorvCpuKernel : public CpuKernel {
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

using SwapFn = uint32_t (*)(std::vector<Tensor *> &, std::vector<Tensor *> &, int64_t &, int64_t &);

// The rows one batch changed, each with its content before the change,
// in the order of the changes.
template <typename T>
class RowJournal {
public:
    explicit RowJournal(cache::HashmapRow<T> *rows) : rows_(rows) {}

    // Records row r before it changes; false when the record cannot be
    // kept (the change must then not be made).
    bool Keep(int64_t r)
    {
        try {
            saved_.emplace_back(r, rows_[r]);
        } catch (...) {
            return false;
        }
        return true;
    }

    // Puts every changed row back, latest change first.
    void RollBack()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            rows_[it->first] = it->second;
        }
        saved_.clear();
    }

private:
    cache::HashmapRow<T> *rows_;
    std::vector<std::pair<int64_t, cache::HashmapRow<T>>> saved_;
};

// True when a row last used at rowStep is older than the step before step.
template <typename T>
bool Stale(T rowStep, T step)
{
    return step != std::numeric_limits<T>::min() && rowStep < static_cast<T>(step - 1);
}

template <typename T>
uint32_t CacheSwapHashmapTask(std::vector<Tensor *> &inputs, std::vector<Tensor *> &outputs, int64_t &batch,
                              int64_t &n)
{
    const int64_t startTime = registered::SystemClockNanos();
    if (inputs.size() < 3 || outputs.size() < 2) {
        AICPU_LOG_ERROR("CacheSwapHashmapKorvCpuKernel::CacheSwapHashmapTask: input or output is empty.");
        return kParamInvalid;
    }
    if (!cache::CheckHashmapTensors<T>(inputs, 1, outputs, batch, n)) {
        return kParamInvalid;
    }
    auto *rows = static_cast<cache::HashmapRow<T> *>(inputs[0]->GetData());
    const auto *keys = static_cast<const T *>(inputs[1]->GetData());
    const T step = *static_cast<const T *>(inputs[2]->GetData());
    auto *swapIndex = static_cast<T *>(outputs[0]->GetData());
    auto *oldKey = static_cast<T *>(outputs[1]->GetData());

    int64_t count = 1;
    int64_t inserts = 0;
    int64_t deletes = 0;
    RowJournal<T> journal(rows);
    auto refuse = [&journal]() {
        journal.RollBack();
        return kParamInvalid;
    };
    for (int64_t i = 0; i < batch; ++i) {
        const T k = keys[i];
        if (k < 0) {
            swapIndex[i] = -1;
            oldKey[i] = -1;
            continue;
        }
        // The empty row of the key's walk and its victim are both found
        // before the map changes for this key.
        const int64_t home = cache::HomeRow(k, n);
        int64_t row = home;
        int64_t p = 1;
        while (rows[row].probeLength != 0) {
            row = cache::NextRow(row, n);
            ++p;
            if (row == home) {
                AICPU_LOG_WARN("CacheSwapHashmapTask can not find entry.");
                AICPU_LOG_ERROR("CacheSwapHashmap: no empty row for key %lld in a map of %lld rows.",
                                static_cast<long long>(k), static_cast<long long>(n));
                return refuse();
            }
        }
        int64_t victim = cache::NextRow(row, n);
        int64_t c1 = 1;
        while (victim == row || rows[victim].probeLength == 0 || !Stale(rows[victim].step, step)) {
            if (c1 == n) {
                AICPU_LOG_WARN("CacheSwapHashmapTask can not find entry.");
                AICPU_LOG_ERROR("CacheSwapHashmap: no row older than step %lld to give up for key %lld.",
                                static_cast<long long>(step) - 1, static_cast<long long>(k));
                return refuse();
            }
            victim = cache::NextRow(victim, n);
            ++c1;
        }
        if (!journal.Keep(row) || !journal.Keep(victim)) {
            AICPU_LOG_ERROR("CacheSwapHashmap: no memory to journal the rows a batch of %lld keys changes.",
                            static_cast<long long>(batch));
            return refuse();
        }
        rows[row].step = step;
        rows[row].probeLength = static_cast<T>(p);
        rows[row].key = k;
        swapIndex[i] = rows[victim].cacheIndex;
        oldKey[i] = rows[victim].key;
        rows[row].cacheIndex = swapIndex[i];
        rows[victim].probeLength = 0;

        int64_t hole = victim;
        int64_t d = 1;
        int64_t c2 = 1;
        for (int64_t j = cache::NextRow(hole, n); rows[j].probeLength != 0; j = cache::NextRow(j, n)) {
            if (rows[j].probeLength <= d) {
                ++d;
            } else {
                if (!journal.Keep(j)) {
                    AICPU_LOG_ERROR("CacheSwapHashmap: no memory to journal the rows a batch of %lld keys changes.",
                                    static_cast<long long>(batch));
                    return refuse();
                }
                rows[hole] = rows[j];
                rows[hole].probeLength = static_cast<T>(rows[j].probeLength - d);
                rows[j].probeLength = 0;
                hole = j;
                d = 1;
            }
            ++c2;
        }
        deletes += c1 + c2;
        ++count;
        inserts += p;
    }
    AICPU_LOG_INFO("CacheSwapHashmap insert count %f.", static_cast<double>(inserts) / static_cast<double>(count));
    AICPU_LOG_INFO("CacheSwapHashmap delete count %f.", static_cast<double>(deletes) / static_cast<double>(count));
    AICPU_LOG_INFO("CacheSwapHashmap execute %fms.", cache::ElapsedMs(startTime));
    return kOk;
}

} // namespace

uint32_t CacheSwapHashmapKorvCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("CacheSwapHashmapKorvCpuKernel::GetInputAndCheck start!");
    if (!cache::FetchTensors(ctx, "CacheSwapHashmapKorvCpuKernel", 3, 2, inputs_, outputs_)) {
        return kParamInvalid;
    }
    param_type_ = static_cast<int32_t>(inputs_[0]->GetDataType());
    AICPU_LOG_INFO("CacheSwapHashmapKorvCpuKernel::GetInputAndCheck success!");
    if (!cache::CheckHashmap("CacheSwapHashmapKorvCpuKernel", inputs_, hashmap_length_, batch_size_)) {
        return kParamInvalid;
    }
    return kOk;
}

uint32_t CacheSwapHashmapKorvCpuKernel::DoCompute()
{
    static const support::TypeTable<SwapFn> table = {{DT_INT32, CacheSwapHashmapTask<int32_t>},
                                                     {DT_INT64, CacheSwapHashmapTask<int64_t>}};
    const SwapFn task = table.Find(param_type_);
    if (task == nullptr) {
        AICPU_LOG_ERROR("CacheSwapHashmapKorvCpuKernel op don't support input tensor types: %s",
                        registered::DataTypeText(param_type_).c_str());
        return kParamInvalid;
    }
    return task(inputs_, outputs_, batch_size_, hashmap_length_);
}

uint32_t CacheSwapHashmapKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_REGISTERED_COMPUTE("CacheSwapHashmapKorvCpuKernel", GetInputAndCheck(ctx), DoCompute());
}

REGISTER_CPU_KERNEL("CacheSwapHashmap", CacheSwapHashmapKorvCpuKernel);

} // namespace aicpu
