// ResizeNearestNeighborV2: nearest-neighbour resizing of batch × height ×
// width × channels images to the size given by the second input. Each output
// pixel is a copy of the channel run of its source pixel, element by element
// as unsigned words of the element's width, so the output has the input's
// element type and bits.
//
// The source row of every output row and the source column of every output
// column are found once per launch, in tables; the output's room is checked
// once, before the first row. An output row whose source row is the one of
// the row before it is a copy of that row; with the width unchanged a row is
// one copy of its source row. Large outputs are split by whole rows over the
// outside sharder.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "resize_rows.h"

namespace aicpu {
namespace {

// A launch first checks its inputs and stores tensors, extents, flags and scales in the kernel
// object, ending with a test of the output's room. Only then does a table choose a copy routine by
// element width, which builds the row and column offset tables and hands a row function to the
// sharder. That function only reads the shared tables and writes only the output rows it was
// given, so separate row ranges do not depend on each other. The copy routine relies on the stored
// state and does not check tensors again, so the order of the two stages matters.
constexpr uint32_t kNearestOk = 0;
constexpr uint32_t kNearestFailed = 1;
// Kept apart from the general failure code: here the copying had been handed out, so part of the
// output may already be written.
constexpr uint32_t kNearestShardFailed = 2;
// Whole numbers up to this limit have exact float values, so the input extents enter the scale
// computation unrounded.
constexpr int32_t kMaxInputExtent = 16777216; // 2^24
// Element offsets are 32-bit values.
constexpr int64_t kMaxElements = INT32_MAX;

// Source index of output index i along one axis.
inline int64_t SourceIndex(int64_t i, float scale, int32_t inSize, bool alignCorners, bool halfPixelCenters)
{
    const float fi = static_cast<float>(i);
    // With 3 inputs and 2 outputs the scale is 1.5: the plain rule gives positions 0 and 1.5, so
    // sources 0 and 1, while the half-pixel rule gives 0.75 and 2.25, so sources 0 and 2.
    const float pos = halfPixelCenters ? (fi + 0.5f) * scale : fi * scale;
    // Corner alignment takes the nearest source, with halves rounded away from zero: 4 inputs and
    // 7 outputs give scale 0.5, and output 1 at position 0.5 takes source 1. The other rules take
    // the cell the position falls in.
    int64_t src = static_cast<int64_t>(alignCorners ? std::round(pos) : std::floor(pos));
    // Float rounding can push a late position up to inSize. With 1 input and 2147483647 outputs,
    // the last index becomes 2147483648 as a float, its position comes out as 1.0, and this brings
    // it back to source 0.
    if (src > inSize - 1) {
        src = inSize - 1;
    }
    if (halfPixelCenters && src < 0) {
        src = 0;
    }
    return src;
}

} // namespace

// Holds the whole state of one launch in its fields, and the methods pass data to each other
// through them. A successful GetInputAndCheckValid has set every field, so no value of an earlier
// launch is used.
class ResizeNearestNeighborV2CpuKernel : public CpuKernel {
public:
    ~ResizeNearestNeighborV2CpuKernel() override = default;
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputAndCheckValid(CpuKernelContext &ctx);
    uint32_t CheckRoom();
    uint32_t CalcNearestNeighborAndMove();
    template <typename T>
    uint32_t CalcNearestNeighbor();

    // Borrowed from the context of the current launch; the kernel never frees them.
    Tensor *input_tensor_ = nullptr;
    Tensor *size_tensor_ = nullptr;
    Tensor *output_tensor_ = nullptr;
    int32_t dtype_ = 0;
    // Used for the byte count in CheckRoom, so it must equal the size of the word type that the
    // copy table picks for the same element type.
    uint32_t dtype_size_ = 0;
    int32_t in_height_ = 0;
    int32_t in_width_ = 0;
    int32_t out_height_ = 0;
    int32_t out_width_ = 0;
    // Source steps per output step on each axis, the factor that SourceIndex applies to an output
    // index.
    float height_scale_ = 0.0f;
    float width_scale_ = 0.0f;
    bool align_corners_ = false;
    bool half_pixel_centers_ = false;
    int64_t batch_ = 0;
    int64_t channels_ = 0;
};

// The element types the kernel copies; each is copied as the unsigned word
// of its width.
static bool Admitted(int32_t dtype)
{
    // This list and the table in CalcNearestNeighborAndMove must name the same types. One listed
    // only here would pass validation and then find no copy routine; one listed only there would
    // be refused before the table is consulted.
    switch (dtype) {
        case DT_FLOAT: case DT_INT32: case DT_FLOAT16: case DT_INT16: case DT_UINT16:
        case DT_INT8: case DT_UINT8: case DT_INT64: case DT_DOUBLE:
            return true;
        default:
            return false;
    }
}

// Fills the fields in an order that later steps need: the element type before its size, the
// extents before the scales, and everything before CheckRoom. It returns at the first failure,
// when some fields may still hold older values.
uint32_t ResizeNearestNeighborV2CpuKernel::GetInputAndCheckValid(CpuKernelContext &ctx)
{
    input_tensor_ = ctx.Input(0);
    if (input_tensor_ == nullptr) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: get input:0 failed!");
        return kNearestFailed;
    }
    dtype_ = input_tensor_->GetDataType();
    if (!Admitted(dtype_)) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2 dtype:%s is not supported!", std::to_string(dtype_).c_str());
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: CheckDataTypeAndGetTypeSize failed!");
        return kNearestFailed;
    }
    dtype_size_ = static_cast<uint32_t>(support::ElementSize(dtype_));
    const std::shared_ptr<TensorShape> inShape = input_tensor_->GetTensorShape();
    // A missing shape counts as 0 dimensions, so it ends in the same error as a wrong rank and is
    // never dereferenced.
    const int32_t inDims = inShape == nullptr ? 0 : inShape->GetDims();
    if (inDims != 4) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: input:0 dims(%d) must be 4!", inDims);
        return kNearestFailed;
    }
    in_height_ = static_cast<int32_t>(inShape->GetDimSize(1));
    // An extent of 0 has no pixel to copy and would make the cap in SourceIndex -1.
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
    // The element count comes from the shape alone, so the buffer is tested separately for 8
    // bytes.
    if (sizes == nullptr || size_tensor_->GetDataSize() < 2 * sizeof(int32_t)) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: input:1 holds no two 32-bit values!");
        return kNearestFailed;
    }
    // Height comes first, then width.
    out_height_ = sizes[0];
    out_width_ = sizes[1];
    // Both values serve as divisors in the scales below, and the copy routine divides row numbers
    // by the height.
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
    // SourceIndex reads the flags independently: with both set it would add the half-pixel shift
    // and also round to nearest, mixing two sampling rules.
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
    // With 5 input and 3 output rows, corner alignment gives 4 / 2 = 2 and source rows 0, 2, 4;
    // the plain ratio of about 1.67 gives 0, 1, 3. A single output row would make the aligned
    // divisor 0, so it uses the plain ratio.
    height_scale_ = (align_corners_ && out_height_ > 1)
                        ? static_cast<float>(in_height_ - 1) / static_cast<float>(out_height_ - 1)
                        : static_cast<float>(in_height_) / static_cast<float>(out_height_);
    width_scale_ = (align_corners_ && out_width_ > 1)
                       ? static_cast<float>(in_width_ - 1) / static_cast<float>(out_width_ - 1)
                       : static_cast<float>(in_width_) / static_cast<float>(out_width_);
    // Comes last because it needs the output tensor, the element size and all extents to be set.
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
    // Cannot overflow: at most 2147483647 elements of at most 8 bytes stay far below the 64-bit
    // limit.
    const uint64_t outBytes = outElements * dtype_size_;
    // An empty result writes nothing, so missing output or input data is an error only when there
    // are bytes to copy.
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

// T must have the width of the stored element type. Its values are only moved, never computed
// with, so a float NaN, for instance, arrives with the same bits.
template <typename T>
uint32_t ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor()
{
    if (batch_ == 0) {
        return kNearestOk;
    }
    const T *in = static_cast<const T *>(input_tensor_->GetData());
    T *out = static_cast<T *>(output_tensor_->GetData());
    const int64_t channels = channels_;
    const int64_t inRow = static_cast<int64_t>(in_width_) * channels;
    const int64_t inImage = static_cast<int64_t>(in_height_) * inRow;
    const int64_t outRow = static_cast<int64_t>(out_width_) * channels;
    const int64_t outHeight = out_height_;
    const int64_t outWidth = out_width_;
    // Source row of each output row, source element offset of each output
    // column within a row.
    std::unique_ptr<int64_t[]> rows(new (std::nothrow) int64_t[static_cast<size_t>(outHeight)]);
    // Neither table is initialised on allocation; the two loops below fill every entry before the
    // row function reads one.
    std::unique_ptr<int64_t[]> cols(new (std::nothrow) int64_t[static_cast<size_t>(outWidth)]);
    if (rows == nullptr || cols == nullptr) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: no memory for the index tables of %d rows and %d columns!",
                        out_height_, out_width_);
        return kNearestFailed;
    }
    for (int64_t y = 0; y < outHeight; ++y) {
        // Stored as an element offset from the start of an image: source row 2 of a 4 pixel wide
        // image with 3 channels is 2 * 12 = 24.
        rows[y] = SourceIndex(y, height_scale_, in_height_, align_corners_, half_pixel_centers_) * inRow;
    }
    // Equal widths alone do not prove that columns map to themselves, so the loop tests each one.
    // With half-pixel centers, column 8388609 plus 0.5 can round to 8388610 in float, which turns
    // the whole-row copy off.
    bool sameColumns = outWidth == in_width_;
    for (int64_t x = 0; x < outWidth; ++x) {
        const int64_t sx = SourceIndex(x, width_scale_, in_width_, align_corners_, half_pixel_centers_);
        cols[x] = sx * channels;
        sameColumns = sameColumns && sx == x;
    }
    // The output width is positive here, so this means 0 channels. Past this point inRow is not 0,
    // and equal row offsets therefore mean equal source rows.
    if (outRow == 0) {
        return kNearestOk;
    }
    const size_t rowBytes = static_cast<size_t>(outRow) * sizeof(T);
    const auto work = [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            // Splits the batch-wide row number: with 4 output rows per image, r = 5 is row 1 of
            // image 1.
            const int64_t b = r / outHeight;
            const int64_t y = r - b * outHeight;
            T *o = out + r * outRow;
            const T *src = in + b * inImage + rows[y];
            // The row above may be reused only if this same call has written it. Without r > begin
            // it could belong to a range another thread has not finished; without y > 0 it would
            // lie in the previous image, and rows[-1] would be read. Going from 2 to 4 rows the
            // sources are 0, 0, 1, 1, so rows 1 and 3 can be copies.
            if (r > begin && y > 0 && rows[y] == rows[y - 1]) {
                std::memcpy(o, o - outRow, rowBytes);
            } else if (sameColumns) {
                std::memcpy(o, src, rowBytes);
            } else if (channels == 1) {
                // With one channel the column offset is the column itself and each pixel is a
                // single element. This loop and the three-channel one give the same result as the
                // general loop.
                for (int64_t x = 0; x < outWidth; ++x) {
                    o[x] = src[cols[x]];
                }
            } else if (channels == 3) {
                for (int64_t x = 0; x < outWidth; ++x) {
                    const T *p = src + cols[x];
                    o[3 * x] = p[0];
                    o[3 * x + 1] = p[1];
                    o[3 * x + 2] = p[2];
                }
            } else {
                for (int64_t x = 0; x < outWidth; ++x) {
                    const T *p = src + cols[x];
                    T *q = o + x * channels;
                    for (int64_t c = 0; c < channels; ++c) {
                        q[c] = p[c];
                    }
                }
            }
        }
    };
    // The row function refers to locals and to both tables, so it must have finished before this
    // method returns and frees them.
    if (!resize::ForEachOutputRow(batch_ * outHeight, rowBytes, work)) {
        AICPU_LOG_ERROR("ResizeNearestNeighborV2: the sharder did not run every output row!");
        return kNearestShardFailed;
    }
    return kNearestOk;
}

uint32_t ResizeNearestNeighborV2CpuKernel::CalcNearestNeighborAndMove()
{
    // Elements are copied as bits: one routine per element width.
    using Fn = uint32_t (ResizeNearestNeighborV2CpuKernel::*)();
    static const support::TypeTable<Fn> table = {
        {DT_FLOAT, &ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor<uint32_t>},
        {DT_FLOAT16, &ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor<uint16_t>},
        {DT_INT8, &ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor<uint8_t>},
        {DT_INT32, &ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor<uint32_t>},
        {DT_UINT8, &ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor<uint8_t>},
        {DT_INT16, &ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor<uint16_t>},
        {DT_UINT16, &ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor<uint16_t>},
        {DT_INT64, &ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor<uint64_t>},
        {DT_DOUBLE, &ResizeNearestNeighborV2CpuKernel::CalcNearestNeighbor<uint64_t>},
    };
    const Fn fn = table.Find(dtype_);
    // The null case needs a type that Admitted accepts but the table lacks; it returns the failure
    // code without an error message of its own.
    return fn == nullptr ? kNearestFailed : (this->*fn)();
}

// Nothing is copied unless validation succeeds. The code of the failing step is returned
// unchanged, so a caller can tell a sharder failure (2) from the others (1).
uint32_t ResizeNearestNeighborV2CpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("ResizeNearestNeighborV2: Compute start!!");
    uint32_t ret = GetInputAndCheckValid(ctx);
    if (ret != kNearestOk) {
        AICPU_LOG_INFO("ResizeNearestNeighborV2: GetInputAndCheckValid Failed!!");
        return ret;
    }
    ret = CalcNearestNeighborAndMove();
    if (ret != kNearestOk) {
        AICPU_LOG_INFO("ResizeNearestNeighborV2: CalcNearestNeighborAndMove Failed!!");
        return ret;
    }
    AICPU_LOG_INFO("ResizeNearestNeighborV2: Compute end!!");
    return kNearestOk;
}

REGISTER_CPU_KERNEL("ResizeNearestNeighborV2", ResizeNearestNeighborV2CpuKernel);

} // namespace aicpu
