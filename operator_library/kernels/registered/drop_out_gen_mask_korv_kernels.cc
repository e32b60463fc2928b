// DropOutGenMask (context interface): a keep-mask of one bit per element of
// the shape given by input 0, packed eight to a byte, first element in the
// most significant bit. Each bit takes a fresh 53-bit real from two draws of
// a MINSTD generator seeded with the calendar second.
#include <cmath>
#include <cstdint>
#include <limits>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "registered_util.h"

namespace aicpu {

class DropOutGenMaskKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;
};

namespace {

using registered::kOk;
using registered::kParamInvalid;

constexpr uint64_t kMinstdModulus = 2147483647;
constexpr uint64_t kMinstdMultiplier = 16807;
// The generator's values span 2147483646 steps; two of them make one real
// over 2147483646^2 rounded to double.
constexpr double kMinstdRange = 2147483646.0;
constexpr double kMinstdRangeSquared = 4611686009837453312.0;

class Minstd {
public:
    explicit Minstd(uint64_t seed) : state_(seed) {}
    uint64_t Next()
    {
        state_ = (kMinstdMultiplier * state_) % kMinstdModulus;
        return state_;
    }
    // Uniform in [0, 1): the canonical 53-bit real of two draws.
    double Canonical()
    {
        const double a = static_cast<double>(Next() - 1);
        const double b = static_cast<double>(Next() - 1);
        const double u = std::fma(b, kMinstdRange, a) / kMinstdRangeSquared;
        return u >= 1.0 ? std::nextafter(1.0, 0.0) : u;
    }

private:
    uint64_t state_;
};

// Seed from the calendar second: s mod (2^31 - 1), 0 replaced by 1.
uint64_t SeedFromClock()
{
    int64_t seconds = registered::SystemClockNanos() / 1000000000LL;
    int64_t s = seconds % static_cast<int64_t>(kMinstdModulus);
    if (s < 0) {
        s += static_cast<int64_t>(kMinstdModulus);
    }
    return s == 0 ? 1 : static_cast<uint64_t>(s);
}

} // namespace

uint32_t DropOutGenMaskKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    Tensor *shapeTensor = ctx.Input(0);
    if (shapeTensor == nullptr) {
        AICPU_LOG_ERROR("get input:0 failed.");
        return kParamInvalid;
    }
    auto shape = shapeTensor->GetTensorShape();
    if (!shape) {
        AICPU_LOG_ERROR("get input_shape failed.");
        return kParamInvalid;
    }
    int64_t n = 0;
    if (!support::CheckedElements(shape->GetDimSizes(), n)) {
        AICPU_LOG_ERROR("input:0 shape is invalid.");
        return kParamInvalid;
    }
    const bool wide = shapeTensor->GetDataType() != DT_INT32;
    const uint64_t width = wide ? sizeof(int64_t) : sizeof(int32_t);
    uint64_t need = 0;
    if (!support::CheckedMul(static_cast<uint64_t>(n), width, need) || !registered::HasRoom(shapeTensor, need)) {
        AICPU_LOG_ERROR("input:0 does not hold %ld shape values.", static_cast<long>(n));
        return kParamInvalid;
    }
    // The mask count is the product of the shape values, in checked 64-bit
    // arithmetic: a negative value, or a product beyond int64, is refused
    // rather than wrapped into a small count. A zero value makes it 0
    // whatever the others are.
    const auto valueAt = [&](int64_t i) -> int64_t {
        return wide ? static_cast<const int64_t *>(shapeTensor->GetData())[i]
                    : static_cast<const int32_t *>(shapeTensor->GetData())[i];
    };
    bool anyZero = false;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t v = valueAt(i);
        if (v < 0) {
            AICPU_LOG_ERROR("shape value %ld at %ld is negative.", static_cast<long>(v), static_cast<long>(i));
            return kParamInvalid;
        }
        anyZero = anyZero || v == 0;
    }
    uint64_t product = anyZero ? 0 : 1;
    for (int64_t i = 0; i < n && !anyZero; ++i) {
        if (!support::CheckedMul(product, static_cast<uint64_t>(valueAt(i)), product) ||
            product > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            AICPU_LOG_ERROR("mask count of the shape values overflows at value %ld.", static_cast<long>(i));
            return kParamInvalid;
        }
    }
    const auto count = static_cast<int64_t>(product);

    Tensor *probTensor = ctx.Input(1);
    if (probTensor == nullptr) {
        AICPU_LOG_ERROR("get input:1 failed.");
        return kParamInvalid;
    }
    if (!registered::HasRoom(probTensor, sizeof(float))) {
        AICPU_LOG_ERROR("input:1 does not hold the keep probability.");
        return kParamInvalid;
    }
    const float prob = *static_cast<const float *>(probTensor->GetData());
    AICPU_LOG_INFO("DropOutGenMask mask count and pro: %d %f", static_cast<int>(count), static_cast<double>(prob));

    Tensor *mask = ctx.Output(0);
    if (mask == nullptr) {
        AICPU_LOG_ERROR("get output:0 failed.");
        return kParamInvalid;
    }
    const uint64_t bytes = static_cast<uint64_t>(count) / 8;
    if (!registered::HasRoom(mask, bytes)) {
        AICPU_LOG_ERROR("output:0 holds %lu bytes, the mask needs %lu.", static_cast<unsigned long>(mask->GetDataSize()),
                        static_cast<unsigned long>(bytes));
        return kParamInvalid;
    }

    Minstd engine(SeedFromClock());
    const double p = static_cast<double>(prob);
    auto *out = static_cast<uint8_t *>(mask->GetData());
    for (uint64_t k = 0; k < bytes; ++k) {
        uint8_t byte = 0;
        for (int j = 0; j < 8; ++j) {
            if (p > engine.Canonical()) {
                byte |= static_cast<uint8_t>(0x80u >> j);
            }
        }
        out[k] = byte;
    }
    return kOk;
}

REGISTER_CPU_KERNEL("DropOutGenMask", DropOutGenMaskKorvCpuKernel);

} // namespace aicpu
