// ResizeBilinearV2: bilinear resizing of batch × height × width × channels
// images to the output's height and width, always into 32-bit floats. The
// source rows and columns with their weights are computed once per axis;
// the width entries are premultiplied by the channel count. Large outputs
// are split by whole output rows over the outside sharder.
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include <Eigen/Core>

#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "resize_rows.h"

namespace aicpu {
namespace {

// Each launch runs in two stages. The check stage stores the element type, the output extents and
// the two sampling flags in the kernel object; then a table picks the interpolation routine
// instantiated for that element type. The routine turns each axis into a table of neighbour pairs
// and weights, and a row function that only reads those tables blends four source samples into
// each output value. The checks must come first, because the routine uses the tensors and the
// input shape without testing them again. Equal input and output extents skip the tables and
// become a plain conversion to float.
constexpr uint32_t kResizeOk = 0;
constexpr uint32_t kResizeFailed = 1;

// One output position on one axis: the two source positions to blend and the weight of upper, with
// 1 - fraction left for lower. Where both positions are the same, as at a clamped edge, the
// fraction has no effect.
struct AxisWeight {
    int64_t lower;
    int64_t upper;
    float fraction;
};

// The blending runs in float after this cast, so wide element types lose low bits: an int32 of
// 16777217 becomes 16777216.
template <typename T>
inline float Sample(const T *p)
{
    return static_cast<float>(*p);
}

// outSize must be above 1, or the divisor is 0; both calls in DoCompute test that first. With 3
// inputs and 5 outputs the scale is 2 / 4 = 0.5, so output 4 lands on input 2, the last one.
float CornerAlignedScale(int64_t inSize, int64_t outSize)
{
    return static_cast<float>(inSize - 1) / static_cast<float>(outSize - 1);
}

// The table needs room for outSize entries; an outSize of 0 writes nothing. With 2 inputs, 4
// outputs, scale 0.5 and half-pixel centers, output 1 maps to 1.5 * 0.5 - 0.5 = 0.25, which gives
// lower 0, upper 1 and fraction 0.25.
void ComputeAxisWeights(bool halfPixelCenters, int64_t outSize, int64_t inSize, float scale, AxisWeight *table)
{
    for (int64_t i = 0; i < outSize; ++i) {
        const float fi = static_cast<float>(i);
        const float source = halfPixelCenters ? (fi + 0.5f) * scale - 0.5f : fi * scale;
        const float low = std::floor(source);
        const int64_t lower = static_cast<int64_t>(low);
        // Rounding up instead of adding 1 to lower makes both neighbours equal when the source
        // position is a whole number; the fraction is then 0.
        const int64_t upper = static_cast<int64_t>(std::ceil(source));
        // Half-pixel positions can fall outside the input. In the 2 to 4 case output 0 maps to
        // -0.25, so lower goes from -1 to 0 and meets upper at 0; output 3 maps to 1.25, so upper
        // goes from 2 to 1 and meets lower at 1.
        table[i].lower = lower > 0 ? lower : 0;
        table[i].upper = upper < inSize - 1 ? upper : inSize - 1;
        // Taken from the position before clamping, so output 0 of that case keeps 0.75. This does
        // no harm, as both of its neighbours are the same sample.
        table[i].fraction = source - low;
    }
}

// For finite samples a fraction of 0 returns a unchanged, and equal samples return their own value
// whatever the fraction. Lerp(10, 20, 0.25) is 12.5.
inline float Lerp(float a, float b, float f)
{
    return a + (b - a) * f;
}

} // namespace

class ResizeBilinearCpuKernel : public CpuKernel {
public:
    ~ResizeBilinearCpuKernel() override = default;
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx);
    template <typename T>
    uint32_t DoCompute(CpuKernelContext &ctx);

    // These fields carry what GetInputAndCheck found over to DoCompute. A successful check has
    // rewritten all of them, so nothing from an earlier launch reaches the interpolation.
    int32_t dtype_ = 0;
    // The target size is read from the output tensor's own shape, not from an input tensor.
    int64_t out_height_ = 0;
    int64_t out_width_ = 0;
    bool align_corners_ = false;
    bool half_pixel_centers_ = false;
};

// Reads the launch's tensors and attributes and refuses what the interpolation cannot handle. It
// writes no output element, so a failure here leaves the output data as it was.
uint32_t ResizeBilinearCpuKernel::GetInputAndCheck(CpuKernelContext &ctx)
{
    Tensor *input = ctx.Input(0);
    Tensor *output = ctx.Output(0);
    if (input == nullptr || output == nullptr) {
        AICPU_LOG_ERROR("Get input/output tensor failed.");
        return kResizeFailed;
    }
    const std::shared_ptr<TensorShape> inShape = input->GetTensorShape();
    const std::shared_ptr<TensorShape> outShape = output->GetTensorShape();
    if (inShape == nullptr || outShape == nullptr) {
        AICPU_LOG_ERROR("Get input/output tensor failed.");
        return kResizeFailed;
    }
    out_height_ = outShape->GetDimSize(1);
    out_width_ = outShape->GetDimSize(2);
    AttrValue *align = ctx.GetAttr("align_corners");
    if (align == nullptr) {
        AICPU_LOG_ERROR("Get attr align_corners failed.");
        return kResizeFailed;
    }
    align_corners_ = align->GetBool();
    AICPU_LOG_INFO("The align_corners %s", align_corners_ ? "true" : "false");
    AttrValue *halfPixel = ctx.GetAttr("half_pixel_centers");
    if (halfPixel == nullptr) {
        AICPU_LOG_ERROR("Get attr half_pixel_centers failed.");
        return kResizeFailed;
    }
    half_pixel_centers_ = halfPixel->GetBool();
    AICPU_LOG_INFO("The half_pixel_centers %s", half_pixel_centers_ ? "true" : "false");
    // The two rules do not combine: with 3 inputs and 5 outputs the corner-aligned scale 0.5 put
    // through the half-pixel formula would place output 4 at 4.5 * 0.5 - 0.5 = 1.75 instead of on
    // the last input, 2.
    if (half_pixel_centers_ && align_corners_) {
        AICPU_LOG_ERROR("If half_pixel_centers is true, align_corners must be false.");
        return kResizeFailed;
    }
    if (inShape->GetDims() != 4) {
        AICPU_LOG_ERROR("Inputshape must be 4 dims, while %d.", inShape->GetDims());
        return kResizeFailed;
    }
    if (outShape->GetDims() != 4) {
        AICPU_LOG_ERROR("Outputshape must be 4 dims, while %d.", outShape->GetDims());
        return kResizeFailed;
    }
    dtype_ = input->GetDataType();
    AICPU_LOG_DEBUG("Input data type:%d", dtype_);
    AICPU_LOG_DEBUG("Output data type:%d", static_cast<int>(output->GetDataType()));

    // The interpolation reads inside the input and writes inside the output
    // only for these extents.
    const std::vector<int64_t> inDims = inShape->GetDimSizes();
    // An input height or width of 0 would leave no sample to read and make the upper clamp -1. A
    // batch or channel count of 0 passes and leads to an empty output.
    if (inDims[1] < 1 || inDims[2] < 1 || inDims[0] < 0 || inDims[3] < 0) {
        AICPU_LOG_ERROR("Input height and width must be at least 1, batch and channels not negative, while [%lld %lld "
                        "%lld %lld].",
                        static_cast<long long>(inDims[0]), static_cast<long long>(inDims[1]),
                        static_cast<long long>(inDims[2]), static_cast<long long>(inDims[3]));
        return kResizeFailed;
    }
    if (out_height_ < 0 || out_width_ < 0) {
        AICPU_LOG_ERROR("Output height and width must not be negative, while %lld, %lld.",
                        static_cast<long long>(out_height_), static_cast<long long>(out_width_));
        return kResizeFailed;
    }
    uint64_t inBytes = 0;
    uint64_t outBytes = 0;
    if (!support::CheckedBytes(inDims, support::ElementSize(dtype_), inBytes) ||
        !support::CheckedBytes({inDims[0], out_height_, out_width_, inDims[3]}, sizeof(float), outBytes)) {
        AICPU_LOG_ERROR("Input or output is too large.");
        return kResizeFailed;
    }
    // The room is measured in floats whatever the input type: a 1 × 4 × 4 × 3 result needs 48 * 4
    // = 192 bytes. An empty result needs no buffer, so null data is accepted then, here and for
    // the input below.
    if (outBytes > 0 && (output->GetData() == nullptr || output->GetDataSize() < outBytes)) {
        AICPU_LOG_ERROR("Output has room for %llu bytes, but the resized images need %llu.",
                        static_cast<unsigned long long>(output->GetDataSize()),
                        static_cast<unsigned long long>(outBytes));
        return kResizeFailed;
    }
    if (outBytes > 0 && input->GetData() == nullptr) {
        AICPU_LOG_ERROR("Get input data failed.");
        return kResizeFailed;
    }
    return kResizeOk;
}

template <typename T>
uint32_t ResizeBilinearCpuKernel::DoCompute(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("ResizeBilinearCpuKernel::DoCompute start.");
    Tensor *input = ctx.Input(0);
    Tensor *output = ctx.Output(0);
    const std::shared_ptr<TensorShape> inShape = input->GetTensorShape();
    const int64_t batch = inShape->GetDimSize(0);
    const int64_t inHeight = inShape->GetDimSize(1);
    const int64_t inWidth = inShape->GetDimSize(2);
    const int64_t channels = inShape->GetDimSize(3);
    const T *in = static_cast<const T *>(input->GetData());
    float *out = static_cast<float *>(output->GetData());

    // With equal extents the scale is 1 under each sampling rule and positions map to themselves,
    // so converting the elements in order replaces the interpolation.
    if (out_height_ == inHeight && out_width_ == inWidth) {
        AICPU_LOG_INFO("Input hw are same with output hw.");
        const int64_t total = batch * inHeight * inWidth * channels;
        for (int64_t i = 0; i < total; ++i) {
            out[i] = Sample(in + i);
        }
        return kResizeOk;
    }
    // An output extent of 1 cannot use the corner-aligned formula and falls back to the plain
    // ratio; without half-pixel centers its single position is still source 0.
    const float heightScale = (align_corners_ && out_height_ > 1)
                                  ? CornerAlignedScale(inHeight, out_height_)
                                  : static_cast<float>(inHeight) / static_cast<float>(out_height_);
    const float widthScale = (align_corners_ && out_width_ > 1)
                                 ? CornerAlignedScale(inWidth, out_width_)
                                 : static_cast<float>(inWidth) / static_cast<float>(out_width_);
    // The non-throwing form turns a failed allocation into a null pointer, which is reported below
    // as an error code instead of an exception.
    std::unique_ptr<AxisWeight[]> ys(new (std::nothrow) AxisWeight[static_cast<size_t>(out_height_)]());
    std::unique_ptr<AxisWeight[]> xs(new (std::nothrow) AxisWeight[static_cast<size_t>(out_width_)]());
    if ((out_height_ > 0 && ys == nullptr) || (out_width_ > 0 && xs == nullptr)) {
        AICPU_LOG_ERROR("No memory for the interpolation tables of %lld rows and %lld columns.",
                        static_cast<long long>(out_height_), static_cast<long long>(out_width_));
        return kResizeFailed;
    }
    ComputeAxisWeights(half_pixel_centers_, out_height_, inHeight, heightScale, ys.get());
    ComputeAxisWeights(half_pixel_centers_, out_width_, inWidth, widthScale, xs.get());
    // Column entries become element offsets within a row: with 3 channels, column 2 becomes offset
    // 6. Row entries stay plain row numbers and are multiplied by inRow in the row function.
    for (int64_t x = 0; x < out_width_; ++x) {
        xs[x].lower *= channels;
        xs[x].upper *= channels;
    }
    const int64_t inRow = inWidth * channels;
    const int64_t inImage = inHeight * inRow;
    const int64_t outRow = out_width_ * channels;
    const int64_t outHeight = out_height_;
    const int64_t outWidth = out_width_;
    // Output rows (batch × height of them) are independent: large outputs
    // are split by whole rows over the sharder.
    const auto work = [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            // r counts rows across the whole batch. With 4 output rows per image, r = 6 is row 2
            // of image 1.
            const int64_t b = r / outHeight;
            const int64_t y = r - b * outHeight;
            const T *image = in + b * inImage;
            const T *top = image + ys[y].lower * inRow;
            const T *bottom = image + ys[y].upper * inRow;
            const float fy = ys[y].fraction;
            float *o = out + r * outRow;
            if (channels == 3) {
                // Three channels of a pixel together; the same operations as
                // the general loop, so the same results.
                for (int64_t x = 0; x < outWidth; ++x) {
                    const AxisWeight &w = xs[x];
                    for (int c = 0; c < 3; ++c) {
                        // Blends along the width in both source rows first, then along the height.
                        // Samples 10, 20 over 30, 40 with a width fraction of 0.5 and a height
                        // fraction of 0.25 give 15 and 35, then 20.
                        const float t = Lerp(Sample(top + w.lower + c), Sample(top + w.upper + c), w.fraction);
                        const float bo = Lerp(Sample(bottom + w.lower + c), Sample(bottom + w.upper + c), w.fraction);
                        o[3 * x + c] = Lerp(t, bo, fy);
                    }
                }
                continue;
            }
            for (int64_t x = 0; x < outWidth; ++x) {
                const AxisWeight &w = xs[x];
                for (int64_t c = 0; c < channels; ++c) {
                    const float t = Lerp(Sample(top + w.lower + c), Sample(top + w.upper + c), w.fraction);
                    const float bo = Lerp(Sample(bottom + w.lower + c), Sample(bottom + w.upper + c), w.fraction);
                    o[x * channels + c] = Lerp(t, bo, fy);
                }
            }
        }
    };
    // With no channels or no output columns there is nothing to write and the call is skipped. The
    // row function holds references to locals of DoCompute, so it must not be used after this
    // method returns.
    if (outRow > 0 && !resize::ForEachOutputRow(batch * outHeight, static_cast<uint64_t>(outRow) * sizeof(float), work)) {
        AICPU_LOG_ERROR("The sharder did not run every output row.");
        return kResizeFailed;
    }
    return kResizeOk;
}

// Validation, then dispatch on the stored element type. The table is built once and shared by all
// kernel objects, which works because it holds member function pointers rather than bound objects.
uint32_t ResizeBilinearCpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("ResizeBilinearCpuKernel::Compute start.");
    uint32_t ret = GetInputAndCheck(ctx);
    if (ret != kResizeOk) {
        return ret;
    }
    using Fn = uint32_t (ResizeBilinearCpuKernel::*)(CpuKernelContext &);
    static const support::TypeTable<Fn> table = {
        {DT_FLOAT, &ResizeBilinearCpuKernel::DoCompute<float>},
        {DT_FLOAT16, &ResizeBilinearCpuKernel::DoCompute<Eigen::half>},
        {DT_INT8, &ResizeBilinearCpuKernel::DoCompute<int8_t>},
        {DT_INT32, &ResizeBilinearCpuKernel::DoCompute<int32_t>},
        {DT_UINT8, &ResizeBilinearCpuKernel::DoCompute<uint8_t>},
        {DT_INT16, &ResizeBilinearCpuKernel::DoCompute<int16_t>},
        {DT_UINT16, &ResizeBilinearCpuKernel::DoCompute<uint16_t>},
        {DT_UINT32, &ResizeBilinearCpuKernel::DoCompute<uint32_t>},
        {DT_INT64, &ResizeBilinearCpuKernel::DoCompute<int64_t>},
        {DT_UINT64, &ResizeBilinearCpuKernel::DoCompute<uint64_t>},
        {DT_DOUBLE, &ResizeBilinearCpuKernel::DoCompute<double>},
    };
    const Fn fn = table.Find(dtype_);
    // Reached for element types without a table entry; supporting one more takes a new entry whose
    // template type matches the tensor's elements and converts to float.
    if (fn == nullptr) {
        AICPU_LOG_ERROR("ResizeBilinear op don't support input tensor types: %d", dtype_);
        return kResizeFailed;
    }
    ret = (this->*fn)(ctx);
    if (ret != kResizeOk) {
        return ret;
    }
    AICPU_LOG_INFO("ResizeBilinearCpuKernel::Compute end.");
    return kResizeOk;
}

// The registered name carries a V2 that the class name and the log texts lack, so search for both
// when tracing a launch.
REGISTER_CPU_KERNEL("ResizeBilinearV2", ResizeBilinearCpuKernel);

} // namespace aicpu
