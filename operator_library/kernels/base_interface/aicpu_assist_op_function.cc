// The "topkv2" assist function, registered when the library is loaded.
#include <cstdint>
#include <limits>

#include "aicpu/log.h"
#include "aicpu_assist_op_factory.h"
#include "fp16.h"

namespace aicpu {
namespace {

// Writes two runs of n float16 values into one output: each index i rounded to float16, then the
// correction i minus that rounded value, so the pair adds up to the exact index. The arguments are
// checked before anything is written. A constant initialised at load time puts the function into
// the registry.
constexpr uint32_t kAssistFailed = 1;
// Keeps the largest index, 65499, below 65504, the largest finite float16, so no entry becomes
// infinity.
constexpr int64_t kMaxLastDim = 65500;

} // namespace

uint32_t TopkV2AssistFunc(const std::vector<aicpuops::Tensor> &inputs, const std::vector<void *> &inputAddrs,
                          const std::vector<aicpuops::Tensor> &outputs, const std::vector<void *> &outputAddrs)
{
    if (inputs.size() != 1 || inputAddrs.size() != 1) {
        KERNEL_LOG_ERROR("TopkV2AssistFunc need input num=%u, but got inputTensor num=%zu, inputData num=%zu.", 1u,
                         inputs.size(), inputAddrs.size());
        return kAssistFailed;
    }
    if (inputAddrs[0] == nullptr) {
        KERNEL_LOG_ERROR("TopkV2AssistFunc inputData is nullptr, please check.");
        return kAssistFailed;
    }
    if (outputs.size() != 1 || outputAddrs.size() != 1) {
        KERNEL_LOG_ERROR("TopkV2AssistFunc need output num=%u, but got outputTensor num=%zu, outputData num=%zu.",
                         1u, outputs.size(), outputAddrs.size());
        return kAssistFailed;
    }
    if (outputAddrs[0] == nullptr) {
        KERNEL_LOG_ERROR("TopkV2AssistFunc outputData is nullptr, please check.");
        return kAssistFailed;
    }
    const auto &shape = inputs[0].tensor_shape();
    if (shape.dim_size() == 0) {
        KERNEL_LOG_ERROR("TopkV2AssistFunc input shape size invalid:%d.", shape.dim_size());
        return kAssistFailed;
    }
    const int64_t d = shape.dim(shape.dim_size() - 1).size();
    if (d > kMaxLastDim) {
        KERNEL_LOG_ERROR("TopkV2AssistFunc input shape last dim is:%lld, larger than 65500.",
                         static_cast<long long>(d));
        return kAssistFailed;
    }
    // An empty last dimension succeeds without writing, but only after the count and null checks
    // above have passed.
    if (d <= 0) {
        return 0;
    }
    const int32_t n = static_cast<int32_t>(d);
    // An output described with dims must have room for both halves.
    const auto &outShape = outputs[0].tensor_shape();
    // An output described without dims skips this check, so its caller must provide room for 2n
    // values.
    if (outShape.dim_size() != 0) {
        int64_t room = 1;
        for (const auto &dim : outShape.dim()) {
            if (dim.size() <= 0) {
                room = 0;
                break;
            }
            // The product saturates instead of overflowing, so a huge shape still counts as enough
            // room.
            room = room > std::numeric_limits<int64_t>::max() / dim.size() ? std::numeric_limits<int64_t>::max()
                                                                            : room * dim.size();
        }
        if (room < 2 * static_cast<int64_t>(n)) {
            KERNEL_LOG_ERROR("TopkV2AssistFunc output holds %lld values, need %d.", static_cast<long long>(room),
                             2 * n);
            return kAssistFailed;
        }
    }
    auto *out = static_cast<uint16_t *>(outputAddrs[0]);
    for (int32_t i = 0; i < n; ++i) {
        out[i] = fp16::FloatToHalf(static_cast<float>(i));
    }
    // Reads back what the first loop stored, so that loop must finish first. Float16 steps by 4
    // between 4096 and 8192: with rounding to nearest, 4097 is stored as 4096 with correction 1,
    // and 4099 as 4100 with correction -1.
    for (int32_t i = 0; i < n; ++i) {
        const int32_t h = static_cast<int32_t>(fp16::HalfToFloat(out[i]));
        out[n + i] = fp16::FloatToHalf(static_cast<float>(i - h));
    }
    return 0;
}

namespace {

// The bool only gives the lambda an initialiser to run in.
const bool g_topkv2Registered = [] {
    GetAssistOpFunctionMap().RegisterOpFunction("topkv2", TopkV2AssistFunc);
    return true;
}();

} // namespace
} // namespace aicpu
