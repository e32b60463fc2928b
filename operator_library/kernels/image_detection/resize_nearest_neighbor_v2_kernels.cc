// ResizeNearestNeighborV2: nearest-neighbour resizing of batch × height ×
// width × channels images to the size given by the second input. Each output
// pixel is one bounded copy of the channel run of its source pixel, so the
// output has the input's element type and bits.
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "helvast.h"

namespace aicpu {
namespace {

constexpr uint32_t kNearestOk = 0;
constexpr uint32_t kNearestFailed = 1;
constexpr uint32_t kNearestCopyFailed = 2;
constexpr int32_t kMaxInputExtent = 16777216; // 2^24
// Element offsets are 32-bit values.
constexpr int64_t kMaxElements = INT32_MAX;

// Source index of output index i along one axis.
inline int64_t SourceIndex(int64_t i, float scale, int32_t inSize, bool alignCorners, bool halfPixelCenters)
{
    const float fi = static_cast<float>(i);
    const float pos = halfPixelCenters ? (fi + 0.5f) * scale : fi * scale;
    int64_t src = static_cast<int64_t>(alignCorners ? std::round(pos) : std::floor(pos));
    if (src > inSize - 1) {
        src = inSize - 1;
    }
    if (halfPixelCenters && src < 0) {
        src = 0;
    }
    return src;
}

} // namespace

class ResizeNearestNeighborV2CpuKernel : public CpuKernel {
public:
    ~ResizeNearestNeighborV2CpuKernel() override = default;
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheckValid(CpuKernelContext &ctx);
    uint32_t CheckDataTypeAndGetTypeSize(int32_t dtype);
    uint32_t CheckRoom();
    uint32_t CalcNearestNeighborAndMove();
    template <typename T>
    uint32_t CalcNearestNeighbor();

    Tensor *input_tensor_ = nullptr;
    Tensor *size_tensor_ = nullptr;
    Tensor *output_tensor_ = nullptr;
    int32_t dtype_ = 0;
    uint32_t dtype_size_ = 0;
    int32_t in_height_ = 0;
    int32_t in_width_ = 0;
    int32_t out_height_ = 0;
    int32_t out_width_ = 0;
    float height_scale_ = 0.0f;
    float width_scale_ = 0.0f;
    bool align_corners_ = false;
    bool half_pixel_centers_ = false;
    int64_t batch_ = 0;
    int64_t channels_ = 0;
};

uint32_t ResizeNearestNeighborV2CpuKernel::CheckDataTypeAndGetTypeSize(int32_t dtype)
{
    switch (dtype) {
        case DT_FLOAT: case DT_INT32: dtype_size_ = 4; return kNearestOk;
        case DT_FLOAT16: case DT_INT16: case DT_UINT16: dtype_size_ = 2; return kNearestOk;
        case DT_INT8: case DT_UINT8: dtype_size_ = 1; return kNearestOk;
        case DT_INT64: case DT_DOUBLE: dtype_size_ = 8; return kNearestOk;
        default:
            AICPU_LOG_ERROR("ResizeNearestNeighborV2 dtype:%s is not supported!", std::to_string(dtype).c_str());
            return kNearestFailed;
    }
}

uint32_t ResizeNearestNeighborV2CpuKernel::GetInputAndCheckValid(CpuKernelContext &ctx)
{
    input_tensor_ = ctx.Input(0);
    if (input_tensor_ == nullptr) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: get input:0 failed!");
        return kNearestFailed;
    }
    dtype_ = input_tensor_->GetDataType();
    if (CheckDataTypeAndGetTypeSize(dtype_) != kNearestOk) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: CheckDataTypeAndGetTypeSize failed!");
        return kNearestFailed;
    }
    const std::shared_ptr<TensorShape> inShape = input_tensor_->GetTensorShape();
    const int32_t inDims = inShape == nullptr ? 0 : inShape->GetDims();
    if (inDims != 4) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: input:0 dims(%d) must be 4!", inDims);
        return kNearestFailed;
    }
    in_height_ = static_cast<int32_t>(inShape->GetDimSize(1));
    if (in_height_ < 1 || in_height_ > kMaxInputExtent) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: input height(%d )in range[1, 2^24])!", in_height_);
        return kNearestFailed;
    }
    in_width_ = static_cast<int32_t>(inShape->GetDimSize(2));
    if (in_width_ < 1 || in_width_ > kMaxInputExtent) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: input width(%d )in range[1, 2^24])!", in_width_);
        return kNearestFailed;
    }
    batch_ = inShape->GetDimSize(0);
    channels_ = inShape->GetDimSize(3);
    size_tensor_ = ctx.Input(1);
    if (size_tensor_ == nullptr) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: get input:1 failed!");
        return kNearestFailed;
    }
    const std::shared_ptr<TensorShape> sizeShape = size_tensor_->GetTensorShape();
    const int32_t sizeDims = sizeShape == nullptr ? 0 : sizeShape->GetDims();
    if (sizeDims != 1) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: input:1 dims(%d) must be 1!", sizeDims);
        return kNearestFailed;
    }
    const int64_t sizeCount = sizeShape->NumElements();
    if (sizeCount != 2) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: input:1 element num(%d) must be 2!", static_cast<int>(sizeCount));
        return kNearestFailed;
    }
    // The two 32-bit size values must be there to read.
    const int32_t *sizes = static_cast<const int32_t *>(size_tensor_->GetData());
    if (sizes == nullptr || size_tensor_->GetDataSize() < 2 * sizeof(int32_t)) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: input:1 holds no two 32-bit values!");
        return kNearestFailed;
    }
    out_height_ = sizes[0];
    out_width_ = sizes[1];
    if (out_height_ <= 0 || out_width_ <= 0) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: outputdimensions(out_h=%d, out_w=%d)must be positive!", out_height_,
                        out_width_);
        return kNearestFailed;
    }
    AttrValue *align = ctx.GetAttr("align_corners");
    if (align == nullptr) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: get align_corners failed!");
        return kNearestFailed;
    }
    align_corners_ = align->GetBool();
    AttrValue *halfPixel = ctx.GetAttr("half_pixel_centers");
    if (halfPixel == nullptr) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: get half_pixel_centers failed!");
        return kNearestFailed;
    }
    half_pixel_centers_ = halfPixel->GetBool();
    if (align_corners_ && half_pixel_centers_) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: half_pixel_centers and align_corners should not be True at the same "
                        "time.");
        return kNearestFailed;
    }
    output_tensor_ = ctx.Output(0);
    if (output_tensor_ == nullptr) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: get output failed!");
        return kNearestFailed;
    }
    height_scale_ = (align_corners_ && out_height_ > 1)
                        ? static_cast<float>(in_height_ - 1) / static_cast<float>(out_height_ - 1)
                        : static_cast<float>(in_height_) / static_cast<float>(out_height_);
    width_scale_ = (align_corners_ && out_width_ > 1)
                       ? static_cast<float>(in_width_ - 1) / static_cast<float>(out_width_ - 1)
                       : static_cast<float>(in_width_) / static_cast<float>(out_width_);
    return CheckRoom();
}

// Both tensors stay within 32-bit element offsets, and the output must have
// room for every resized pixel before the first is copied.
uint32_t ResizeNearestNeighborV2CpuKernel::CheckRoom()
{
    uint64_t inElements = 0;
    uint64_t outElements = 0;
    if (!support::CheckedElements({batch_, in_height_, in_width_, channels_}, inElements) ||
        !support::CheckedElements({batch_, out_height_, out_width_, channels_}, outElements) ||
        inElements > static_cast<uint64_t>(kMaxElements) || outElements > static_cast<uint64_t>(kMaxElements)) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: input and output must each hold fewer than 2^31 elements!");
        return kNearestFailed;
    }
    const uint64_t outBytes = outElements * dtype_size_;
    if (outBytes > 0 && (output_tensor_->GetData() == nullptr || output_tensor_->GetDataSize() < outBytes)) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: output has room for %llu bytes, but %llu are written!",
                        static_cast<unsigned long long>(output_tensor_->GetDataSize()),
                        static_cast<unsigned long long>(outBytes));
        return kNearestFailed;
    }
    if (outBytes > 0 && input_tensor_->GetData() == nullptr) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: input:0 has no data!");
        return kNearestFailed;
    }
    return kNearestOk;
}

template <typename T>
uint32_t ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor()
{
    const T *in = static_cast<const T *>(input_tensor_->GetData());
    T *out = static_cast<T *>(output_tensor_->GetData());
    const int64_t inRow = static_cast<int64_t>(in_width_) * channels_;
    const int64_t inImage = static_cast<int64_t>(in_height_) * inRow;
    const int64_t outRow = static_cast<int64_t>(out_width_) * channels_;
    const int64_t outImage = static_cast<int64_t>(out_height_) * outRow;
    if (batch_ == 0) {
        return kNearestOk;
    }
    const size_t pixelBytes = static_cast<size_t>(channels_) * dtype_size_;
    const uint64_t room = output_tensor_->GetDataSize();
    for (int64_t b = 0; b < batch_; ++b) {
        for (int64_t y = 0; y < out_height_; ++y) {
            const int64_t sy = SourceIndex(y, height_scale_, in_height_, align_corners_, half_pixel_centers_);
            for (int64_t x = 0; x < out_width_; ++x) {
                const int64_t sx = SourceIndex(x, width_scale_, in_width_, align_corners_, half_pixel_centers_);
                if (pixelBytes == 0) {
                    continue;
                }
                const int64_t dst = b * outImage + y * outRow + x * channels_;
                // The room is the output's, from this pixel to its end.
                const size_t left = static_cast<size_t>(room - static_cast<uint64_t>(dst) * sizeof(T));
                if (memcpy_s(out + dst, left, in + b * inImage + sy * inRow + sx * channels_, pixelBytes) != 0) {
                    AICPU_LOG_ERROR("ResizeNearestNeighborV2: copy of %zu bytes failed!", pixelBytes);
                    return kNearestCopyFailed;
                }
            }
        }
    }
    return kNearestOk;
}

uint32_t ResizeNearestNeighborV2CpuKernel::CalcNearestNeighborAndMove()
{
    const std::map<int32_t, std::function<uint32_t()>> calls = {
        {DT_FLOAT, [this] { return CalcNearestNeighbor<float>(); }},
        {DT_FLOAT16, [this] { return CalcNearestNeighbor<Eigen::half>(); }},
        {DT_INT8, [this] { return CalcNearestNeighbor<int8_t>(); }},
        {DT_INT32, [this] { return CalcNearestNeighbor<int32_t>(); }},
        {DT_UINT8, [this] { return CalcNearestNeighbor<uint8_t>(); }},
        {DT_INT16, [this] { return CalcNearestNeighbor<int16_t>(); }},
        {DT_UINT16, [this] { return CalcNearestNeighbor<uint16_t>(); }},
        {DT_INT64, [this] { return CalcNearestNeighbor<int64_t>(); }},
        {DT_DOUBLE, [this] { return CalcNearestNeighbor<double>(); }},
    };
    const auto it = calls.find(dtype_);
    return it == calls.end() ? kNearestFailed : it->second();
}

uint32_t ResizeNearestNeighborV2CpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("ResizeNearestNeighborV2: Compute start!!");
    uint32_t ret = GetInputAndCheckValid(ctx);
    if (ret != kNearestOk) {
        AICPU_LOG_INFO("ResizeNearestNeighborV2: GetInputAndCheckValid Failed!!");
        return ret;
    }
    try {
        ret = CalcNearestNeighborAndMove();
    } catch (const std::bad_alloc &) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: no memory for the dispatch table!");
        ret = kNearestFailed;
    }
    if (ret != kNearestOk) {
        AICPU_LOG_INFO("ResizeNearestNeighborV2: CalcNearestNeighborAndMove Failed!!");
        return ret;
    }
    AICPU_LOG_INFO("ResizeNearestNeighborV2: Compute end!!");
    return kNearestOk;
}

REGISTER_CPU_KERNEL("ResizeNearestNeighborV2", ResizeNearestNeighborV2CpuKernel);

} // namespace aicpu
