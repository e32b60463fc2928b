// Channel dropout shared by Dropout2D and Dropout3D: every (dim 0, dim 1)
// channel of the input is kept, its values divided by the keep probability,
// or zeroed, one MT19937 draw per channel; a byte mask records the choice of
// every element. The twins differ only in the rank they accept and their
// message texts (the Traits).
#ifndef TOLVANE_REGISTERED_DROPOUT_ND_H
#define TOLVANE_REGISTERED_DROPOUT_ND_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_context.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "registered_util.h"

namespace aicpu {
namespace dropout {

// One 53-bit real in [0, 1) from two 32-bit engine outputs, the first the
// low word: rounded to double, scaled by 2^-64, and a result that rounds to
// 1 replaced by the largest double below 1.
inline double Canonical53(std::mt19937 &engine)
{
    const uint64_t lo = engine();
    const uint64_t hi = engine();
    const double u = static_cast<double>(lo + (hi << 32)) / 18446744073709551616.0;
    return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
}

// The integer nearest to q toward zero, held in the element type's range.
template <typename T>
T SaturatingTruncate(float q)
{
    if (std::isnan(q)) {
        return 0;
    }
    if (q >= static_cast<float>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    if (q <= static_cast<float>(std::numeric_limits<T>::lowest())) {
        return std::numeric_limits<T>::lowest();
    }
    return static_cast<T>(q);
}

// The value of a kept element x with keep probability q (= 1 - p in single
// precision).
template <typename T>
T Scale(T x, float q)
{
    if constexpr (std::is_same_v<T, float>) {
        return x / q;
    } else if constexpr (std::is_same_v<T, double>) {
        return x / static_cast<double>(q);
    } else if constexpr (std::is_same_v<T, Eigen::half>) {
        const float divisor = static_cast<float>(Eigen::half(q));
        return Eigen::half(static_cast<float>(x) / divisor);
    } else {
        return SaturatingTruncate<T>(static_cast<float>(x) / q);
    }
}

// Booleans are read as their bytes (any byte may come in) and written as 0
// or 1; every other type is stored as itself.
template <typename T>
using Storage = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;

template <typename T>
Storage<T> Kept(Storage<T> x, float q)
{
    if constexpr (std::is_same_v<T, bool>) {
        return x != 0 ? 1 : 0;
    } else {
        return Scale<T>(x, q);
    }
}

template <typename Traits, typename T>
uint32_t DropoutTask(float p, std::vector<void *> &io, std::vector<int64_t> &shape, const std::vector<uint64_t> &room)
{
    uint64_t cn = static_cast<uint64_t>(shape[0]) * static_cast<uint64_t>(shape[1]);
    uint64_t cs = 1;
    for (size_t d = 2; d < shape.size(); ++d) {
        cs *= static_cast<uint64_t>(shape[d]);
    }
    const uint64_t limit = cn == 0 ? 0 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / cn;
    if (cs > limit) {
        AICPU_LOG_ERROR("channel_num is out of range!");
        return registered::kParamInvalid;
    }
    // NaN compares false both ways, so it is refused by the negated test.
    if (!(p >= 0.0f && p <= 1.0f)) {
        AICPU_LOG_ERROR("dropout probability must be between 0 and 1, but got %f", static_cast<double>(p));
        return registered::kParamInvalid;
    }
    const uint64_t total = cn * cs;
    uint64_t bytes = 0;
    const bool fits = support::CheckedMul(total, sizeof(T), bytes) && room[0] >= bytes && room[1] >= bytes &&
                      room[2] >= total && (total == 0 || (io[0] != nullptr && io[1] != nullptr && io[2] != nullptr));
    if (!fits) {
        AICPU_LOG_ERROR("%s input, output or mask does not hold %lu elements.", Traits::kName,
                        static_cast<unsigned long>(total));
        return registered::kParamInvalid;
    }
    const auto *in = static_cast<const Storage<T> *>(io[0]);
    auto *out = static_cast<Storage<T> *>(io[1]);
    auto *mask = static_cast<uint8_t *>(io[2]);
    if (p == 0.0f) {
        if constexpr (std::is_same_v<T, bool>) {
            for (uint64_t e = 0; e < total; ++e) {
                out[e] = Kept<T>(in[e], 1.0f);
            }
        } else if (!support::CopyChunked(out, in, bytes)) {
            AICPU_LOG_ERROR("%s memcpy_s failed.", Traits::kName);
            return registered::kParamInvalid;
        }
        (void)support::FillChunked(mask, total, 1);
        return registered::kOk;
    }
    if (p == 1.0f) {
        if (!support::FillChunked(out, bytes, 0)) {
            AICPU_LOG_ERROR("%s memset_s failed.", Traits::kName);
            return registered::kParamInvalid;
        }
        (void)support::FillChunked(mask, total, 0);
        return registered::kOk;
    }
    std::mt19937 engine(static_cast<uint32_t>(static_cast<uint64_t>(registered::SystemClockNanos())));
    const float q = 1.0f - p;
    const double pd = static_cast<double>(p);
    for (uint64_t k = 0; k < cn; ++k) {
        const uint64_t base = k * cs;
        if (Canonical53(engine) < pd) {
            if (!support::FillChunked(out + base, cs * sizeof(T), 0)) {
                AICPU_LOG_ERROR("%s memset_s failed.", Traits::kName);
                return registered::kParamInvalid;
            }
            (void)support::FillChunked(mask + base, cs, 0);
            continue;
        }
        for (uint64_t e = base; e < base + cs; ++e) {
            out[e] = Kept<T>(in[e], q);
            mask[e] = 1;
        }
    }
    return registered::kOk;
}

// Entries take p, the three data addresses, the input's dims and the three
// recorded data sizes (input, output, mask).
using DropoutFn = uint32_t (*)(float, std::vector<void *> &, std::vector<int64_t> &, const std::vector<uint64_t> &);

template <typename Traits>
class DropoutNdKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override
    {
        uint32_t status = GetInputAndCheck(ctx);
        if (status != registered::kOk) {
            return status;
        }
        static const support::TypeTable<DropoutFn> table = {
            {DT_FLOAT, DropoutTask<Traits, float>},     {DT_FLOAT16, DropoutTask<Traits, Eigen::half>},
            {DT_INT8, DropoutTask<Traits, int8_t>},     {DT_INT32, DropoutTask<Traits, int32_t>},
            {DT_UINT8, DropoutTask<Traits, uint8_t>},   {DT_INT16, DropoutTask<Traits, int16_t>},
            {DT_UINT16, DropoutTask<Traits, uint16_t>}, {DT_UINT32, DropoutTask<Traits, uint32_t>},
            {DT_INT64, DropoutTask<Traits, int64_t>},   {DT_UINT64, DropoutTask<Traits, uint64_t>},
            {DT_DOUBLE, DropoutTask<Traits, double>},   {DT_BOOL, DropoutTask<Traits, bool>},
        };
        const DropoutFn task = table.Find(dataType_);
        if (task == nullptr) {
            AICPU_LOG_ERROR("%s op don't support index tensor types: %s", Traits::kName,
                            registered::DataTypeText(dataType_).c_str());
            return registered::kParamInvalid;
        }
        const std::vector<uint64_t> room = {ctx.Input(0)->GetDataSize(), ctx.Output(0)->GetDataSize(),
                                            ctx.Output(1)->GetDataSize()};
        return task(dropProb_, ioAddrs_, inputShape_, room);
    }

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx)
    {
        AttrValue *keepProb = ctx.GetAttr("keep_prob");
        if (keepProb == nullptr) {
            AICPU_LOG_ERROR("get attr:keep_prob failed.");
            return registered::kParamInvalid;
        }
        dropProb_ = 1.0f - keepProb->GetFloat();
        Tensor *input = ctx.Input(0);
        if (input == nullptr) {
            AICPU_LOG_ERROR("%sKorvCpuKernel::get input:0 failed", Traits::kName);
            return registered::kParamInvalid;
        }
        dataType_ = static_cast<int32_t>(input->GetDataType());
        auto shape = input->GetTensorShape();
        if (!shape || shape->GetDims() != Traits::kRank) {
            AICPU_LOG_ERROR("%s input tensor must be %d-D.", Traits::kName, Traits::kRank);
            return registered::kParamInvalid;
        }
        inputShape_ = shape->GetDimSizes();
        ioAddrs_.push_back(input->GetData());
        // Both outputs must be present for the address list to be complete.
        for (uint32_t i = 0; i < 2; ++i) {
            Tensor *out = ctx.Output(i);
            if (out != nullptr) {
                ioAddrs_.push_back(out->GetData());
            }
        }
        if (ioAddrs_.size() != 3) {
            AICPU_LOG_ERROR("The size of ioAddrs_ must be 3.");
            return registered::kParamInvalid;
        }
        return registered::kOk;
    }

    std::vector<void *> ioAddrs_;
    float dropProb_ = 0;
    std::vector<int64_t> inputShape_;
    int32_t dataType_ = DT_INT32;
};

} // namespace dropout
} // namespace aicpu

#endif // TOLVANE_REGISTERED_DROPOUT_ND_H
