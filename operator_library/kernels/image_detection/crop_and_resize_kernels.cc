// CropAndResize: cuts boxes out of a batch of images and resamples each box to
// one crop size ("bilinear", "nearest" over pixel centres with an
// extrapolation value outside the image, or "bilinear_v2" over a half-pixel
// region), one box per unit of the outside sharder. Crops are 32-bit floats
// whatever the image type.
//
// The unit is built without floating-point contraction: every multiply and
// add is rounded where the method says, so results do not depend on the
// compiler's choice of fused instructions.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "aicpu/data_type.h"
#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "sequence_loss/outside_sharder.h"
#include "sequence_loss/tensor_view.h"

namespace aicpu {
namespace {

// Checks a crop request in two stages and then resamples the boxes in parallel. ParseKernelParam
// validates what the node description tells (ranks, extents, addresses) and stores it in members;
// DoCompute lends those members to a calculator chosen by image type. CalCropAndResize checks what
// is known only from tensor memory, the crop size and the box indexes, before it starts the
// sharder. That order matters because the per-box functor indexes the image and the crops without
// bounds checks. The functor is shared read-only, and each box writes only its own crop, so the
// loop needs no locking.
constexpr uint32_t kCropOk = 0;
constexpr uint32_t kCropFailed = 1;
constexpr int kCropInputs = 4;
constexpr size_t kCropIoAddrs = 5;
// Held as 64 bits so that 64-bit dimensions compare against it without narrowing.
constexpr int64_t kMaxExtent = std::numeric_limits<int32_t>::max();
// The image type before parsing: a code that no calculator handles.
constexpr int32_t kNoCalculatorType = 28;

// The method names, made while the library is loaded.
const std::string kMethodBilinear = "bilinear";
const std::string kMethodBilinearV2 = "bilinear_v2";
const std::string kMethodNearest = "nearest";

// Everything the per-box work reads; the calculator owns it for the loop.
struct CropParams {
    // The pointers borrow the kernel's members and are valid only while the calculator call lasts;
    // nothing here is freed.
    const std::vector<uint64_t> *ioAddrs = nullptr;
    const std::vector<int64_t> *xShape = nullptr;
    const std::vector<int64_t> *boxesShape = nullptr;
    const std::vector<int64_t> *boxIndexShape = nullptr;
    const std::vector<int64_t> *cropSizeShape = nullptr;
    const std::string *method = nullptr;
    float extrapolationValue = 0.0f;
    std::optional<uint64_t> outputRoom; // floats the output can hold, when described
};

// Integers beyond 2^24 and most doubles are rounded to the nearest float here, before
// interpolation: 16777217 becomes 16777216.
template <typename T>
inline float ToFloat(T v)
{
    return static_cast<float>(v);
}

template <>
inline float ToFloat<Eigen::half>(Eigen::half v)
{
    return static_cast<float>(v);
}

// float to int32 with saturation; NaN gives 0.
inline int64_t SaturatedInt(float v)
{
    // NaN has to be caught first: it fails both range comparisons below, and casting it to an
    // integer is undefined.
    if (std::isnan(v)) {
        return 0;
    }
    // 2^31 is exactly representable as a float while the largest int32 is not, so comparing with
    // >= 2^31 leaves only values that the cast can hold.
    if (v >= 2147483648.0f) {
        return kMaxExtent;
    }
    if (v <= -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    // Truncates toward zero, so 5.9 gives 5 and -0.7 gives 0.
    return static_cast<int32_t>(v);
}

// Needs lo <= hi. Callers pass an extent minus one as hi, which holds because extents and regions
// are at least 1.
inline int64_t Clamp(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// Position of a row (or column) of a box for "bilinear" and "nearest":
// evenly spread from one edge to the other, the centre of both for one sample.
inline float EdgeSpreadPosition(int64_t i, float lo, float hi, int64_t extent, int64_t samples, float step)
{
    // Normalised 1.0 maps to the centre of the last pixel, hence extent - 1. With extent 128, 14
    // samples and edges 0.2 and 0.5, the step is 127 * 0.3 / 13, about 2.93, and positions run
    // from 25.4 to 63.5.
    const float last = static_cast<float>(extent - 1);
    if (samples > 1) {
        return lo * last + static_cast<float>(i) * step;
    }
    // The edges are added in float, then the products are taken in double and rounded once. Edges
    // 0.2 and 0.5 over extent 128 give 0.5 * 0.7 * 127 = 44.45.
    return static_cast<float>(0.5 * static_cast<double>(lo + hi) * static_cast<double>(last));
}

// One sample has no spacing, and returning 0 avoids dividing by samples - 1. When hi is below lo
// the step is negative and the crop comes out mirrored along that axis.
inline float EdgeSpreadStep(float lo, float hi, int64_t extent, int64_t samples)
{
    return samples > 1 ? static_cast<float>(extent - 1) * (hi - lo) / static_cast<float>(samples - 1) : 0.0f;
}

// One axis of a "bilinear_v2" sample: the two region indexes and the
// fraction between them.
struct HalfPixelSample {
    int64_t low;
    int64_t high;
    float fraction;
};

// Maps the centre of output sample i to region coordinates. Region 4 with 2 samples has scale 2:
// sample 0 lands at 0.5 (low 0, high 1, fraction 0.5) and sample 1 at 2.5 (low 2, high 3, fraction
// 0.5).
inline HalfPixelSample HalfPixelAt(int64_t i, int64_t region, int64_t samples)
{
    const float scale = static_cast<float>(region) / static_cast<float>(samples);
    const float p = static_cast<float>((static_cast<double>(i) + 0.5) * static_cast<double>(scale) - 0.5);
    const float lowF = std::floor(p);
    HalfPixelSample s;
    // p lies in [-0.5, region - 0.5], so both fit comfortably before clamping.
    s.low = Clamp(static_cast<int64_t>(lowF), 0, region - 1);
    s.high = Clamp(static_cast<int64_t>(std::ceil(p)), 0, region - 1);
    // Measured from the clamped low index, so it can be negative at the first edge. Region 4 with
    // 8 samples puts sample 0 at -0.25, where low and high are both 0; the two weights 1.25 and
    // -0.25 then fall on the same pixel and still sum to 1.
    s.fraction = p - static_cast<float>(s.low);
    return s;
}

// Inclusive pixel region of a box edge pair for "bilinear_v2": its first
// index and its extent (at least 1).
inline void HalfPixelRegion(float lo, float hi, int64_t extent, int64_t &start, int64_t &length)
{
    // Scales by the full extent, not extent - 1. Edges 0.25 and 0.5 over 128 give start 32 and
    // length 64 - 32 + 1 = 33. An edge of 1.0 gives index 128, one past the image, which
    // HalfPixelBox clamps when reading. Reversed or equal edges leave the single index at start.
    const float e = static_cast<float>(extent);
    start = SaturatedInt(e * lo);
    const int64_t d = SaturatedInt(e * hi) - start;
    length = d > 0 ? d + 1 : 1;
}

// Resamples whole boxes for one image type. It owns none of the buffers it points to, so they must
// outlive the sharded loop.
template <typename T>
class CropAndResizeFunctor {
public:
    // The method name is compared once here rather than per box. A name matching neither
    // comparison runs as "nearest", so unknown names have to be rejected beforehand, as
    // ParseKernelParam does.
    CropAndResizeFunctor(const T *image, int64_t h, int64_t w, const float *boxes, const int32_t *boxIndex,
                         float *crops, int64_t ch, int64_t cw, int64_t depth, const std::string &method,
                         float extrapolation)
        : image_(image), h_(h), w_(w), boxes_(boxes), boxIndex_(boxIndex), crops_(crops), ch_(ch), cw_(cw),
          depth_(depth), halfPixel_(method == kMethodBilinearV2), bilinear_(method == kMethodBilinear),
          extrapolation_(extrapolation)
    {
    }

    // Handles boxes of the half-open range [begin, end), so an empty range does nothing. It is
    // const because several shards may call the same object at once.
    void operator()(int64_t begin, int64_t end) const
    {
        for (int64_t b = begin; b < end; ++b) {
            if (halfPixel_) {
                HalfPixelBox(b);
            } else {
                EdgeSpreadBox(b);
            }
        }
    }

private:
    // Images are laid out as batch, row, column, channel with the channel varying fastest. For 128
    // x 128 x 16, image 0, row 1, column 2, channel 3 is element (128 + 2) * 16 + 3 = 2083. The
    // caller must have brought the indexes into range.
    float Pixel(int64_t n, int64_t r, int64_t c, int64_t d) const
    {
        return ToFloat(image_[((n * h_ + r) * w_ + c) * depth_ + d]);
    }

    // Uses the same ordering for the crops, with the box in place of the image, so one output row
    // is a contiguous run of cw_ * depth_ floats.
    float *CropPixel(int64_t b, int64_t y, int64_t x) const { return crops_ + ((b * ch_ + y) * cw_ + x) * depth_; }

    void Fill(float *out, int64_t count) const
    {
        for (int64_t i = 0; i < count; ++i) {
            out[i] = extrapolation_;
        }
    }

    // Never uses the extrapolation value: samples beyond the image repeat its border pixels
    // because every row and column index is clamped.
    void HalfPixelBox(int64_t b) const
    {
        const float *box = boxes_ + 4 * b;
        const int64_t n = boxIndex_[b];
        int64_t y0 = 0;
        int64_t rh = 1;
        int64_t x0 = 0;
        int64_t rw = 1;
        // A box is stored as y1, x1, y2, x2, so elements 0 and 2 bound the rows and 1 and 3 bound
        // the columns.
        HalfPixelRegion(box[0], box[2], h_, y0, rh);
        HalfPixelRegion(box[1], box[3], w_, x0, rw);
        for (int64_t y = 0; y < ch_; ++y) {
            const HalfPixelSample sy = HalfPixelAt(y, rh, ch_);
            // Region rows outside the image are read at the nearest image row.
            const int64_t top = Clamp(y0 + sy.low, 0, h_ - 1);
            const int64_t bottom = Clamp(y0 + sy.high, 0, h_ - 1);
            const float fy = sy.fraction;
            for (int64_t x = 0; x < cw_; ++x) {
                const HalfPixelSample sx = HalfPixelAt(x, rw, cw_);
                const int64_t left = Clamp(x0 + sx.low, 0, w_ - 1);
                const int64_t right = Clamp(x0 + sx.high, 0, w_ - 1);
                const float fx = sx.fraction;
                float *out = CropPixel(b, y, x);
                for (int64_t d = 0; d < depth_; ++d) {
                    const float tl = Pixel(n, top, left, d);
                    const float tr = Pixel(n, top, right, d);
                    const float bl = Pixel(n, bottom, left, d);
                    const float br = Pixel(n, bottom, right, d);
                    // Blends four neighbours with weights that sum to 1. With fy 0.5 and fx 0.25,
                    // br and tr weigh 0.125 each, tl and bl 0.375 each. Reordering the terms can
                    // change the last bits of the result, since each step is rounded.
                    out[d] = br * fy * fx + tl * (1.0f - fy) * (1.0f - fx) + tr * (1.0f - fy) * fx +
                             bl * fy * (1.0f - fx);
                }
            }
        }
    }

    // Samples the box on pixel centres for "bilinear" and "nearest". Rows are tested before
    // columns, so a row outside the image is filled without looking at its columns.
    void EdgeSpreadBox(int64_t b) const
    {
        const float *box = boxes_ + 4 * b;
        const float y1 = box[0];
        const float x1 = box[1];
        const float y2 = box[2];
        const float x2 = box[3];
        const int64_t n = boxIndex_[b];
        const float hs = EdgeSpreadStep(y1, y2, h_, ch_);
        const float ws = EdgeSpreadStep(x1, x2, w_, cw_);
        const float lastRow = static_cast<float>(h_ - 1);
        const float lastCol = static_cast<float>(w_ - 1);
        for (int64_t y = 0; y < ch_; ++y) {
            const float py = EdgeSpreadPosition(y, y1, y2, h_, ch_, hs);
            // A non-finite position is outside the image like any other.
            if (!std::isfinite(py) || py < 0.0f || py > lastRow) {
                // The row's pixels are contiguous, so one fill starting at column 0 covers it all.
                Fill(CropPixel(b, y, 0), cw_ * depth_);
                continue;
            }
            const float topF = std::floor(py);
            // The range test above must come first: it makes the float to integer casts defined
            // and keeps the index from going negative.
            const int64_t top = static_cast<int64_t>(topF);
            // py is at most the whole number lastRow, so rounding up does not pass it. At a whole
            // position bottom equals top and fy is 0, so the last row needs no neighbour below.
            const int64_t bottom = static_cast<int64_t>(std::ceil(py));
            const float fy = py - topF;
            // Halves round away from zero, so 2.5 picks row 3. Only the "nearest" branch uses this
            // value.
            const int64_t nearestRow = static_cast<int64_t>(std::round(py));
            for (int64_t x = 0; x < cw_; ++x) {
                const float px = EdgeSpreadPosition(x, x1, x2, w_, cw_, ws);
                float *out = CropPixel(b, y, x);
                if (!std::isfinite(px) || px < 0.0f || px > lastCol) {
                    // Only this pixel is outside; later columns of the row may still be inside, as
                    // when a box starts left of the image.
                    Fill(out, depth_);
                    continue;
                }
                if (bilinear_) {
                    const float leftF = std::floor(px);
                    const int64_t left = static_cast<int64_t>(leftF);
                    const int64_t right = static_cast<int64_t>(std::ceil(px));
                    const float fx = px - leftF;
                    for (int64_t d = 0; d < depth_; ++d) {
                        const float tl = Pixel(n, top, left, d);
                        const float tr = Pixel(n, top, right, d);
                        const float bl = Pixel(n, bottom, left, d);
                        const float br = Pixel(n, bottom, right, d);
                        const float upper = tl + (tr - tl) * fx;
                        const float lower = bl + (br - bl) * fx;
                        // Interpolates along the columns first, then between the rows. With tl 10,
                        // tr 20, bl 30, br 40, fx 0.5 and fy 0.25, upper is 15, lower is 35 and
                        // the result is 20.
                        out[d] = upper + (lower - upper) * fy;
                    }
                } else {
                    const int64_t col = static_cast<int64_t>(std::round(px));
                    for (int64_t d = 0; d < depth_; ++d) {
                        // Copies one pixel without blending, converted to float like the other
                        // methods.
                        out[d] = Pixel(n, nearestRow, col, d);
                    }
                }
            }
        }
    }

    const T *image_;
    int64_t h_;
    int64_t w_;
    const float *boxes_;
    const int32_t *boxIndex_;
    float *crops_;
    int64_t ch_;
    int64_t cw_;
    int64_t depth_;
    // At most one of the two flags is set; both false means "nearest".
    bool halfPixel_;
    bool bilinear_;
    float extrapolation_;
};

// Does not check the index; the address count was verified in ParseKernelParam.
void *AddrAt(const std::vector<uint64_t> &addrs, size_t i)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(addrs[i]));
}

// Returns on any bad input before the first crop is written, so those failures leave the output
// untouched. Only a sharder failure can come after some boxes are done.
template <typename T>
uint32_t CalCropAndResize(const CropParams &p)
{
    const std::vector<uint64_t> &io = *p.ioAddrs;
    TensorView image(AddrAt(io, 0), *p.xShape);
    TensorView boxes(AddrAt(io, 1), *p.boxesShape);
    TensorView boxIndex(AddrAt(io, 2), *p.boxIndexShape);
    TensorView cropSize(AddrAt(io, 3), *p.cropSizeShape);
    const int64_t batch = image.dim_size(0);
    const int64_t depth = image.dim_size(3);
    const int64_t numBoxes = boxes.dim_size(0);

    // The crop size is tensor data, so its values can be checked only now; ParseKernelParam has
    // already required exactly two elements.
    const auto cropSizeMap = cropSize.AsVector<int32_t>();
    const int32_t cropHeight = cropSizeMap(0);
    const int32_t cropWidth = cropSizeMap(1);
    // Both sizes are divisors or sample counts in the position formulas, so zero and negative
    // values must stop here.
    if (cropHeight <= 0 || cropWidth <= 0) {
        KERNEL_LOG_ERROR("crop_height: %d and crop_width: %d should > 0", cropHeight, cropWidth);
        return kCropFailed;
    }
    // The crops are written at the size read from crop_size: the output must
    // have room for all of them.
    uint64_t cropElements = 0;
    // Four factors of up to 31 bits can overflow 64 bits, hence the checked product. The second
    // test keeps the byte count, four per float, within a signed 64-bit value.
    if (!support::CheckedProduct({numBoxes, cropHeight, cropWidth, depth}, 0, 4, cropElements) ||
        cropElements > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / sizeof(float))) {
        KERNEL_LOG_ERROR("crops of %lld boxes of %d x %d x %lld floats are too large.",
                         static_cast<long long>(numBoxes), cropHeight, cropWidth, static_cast<long long>(depth));
        return kCropFailed;
    }
    // Compares the real need with the described room: 256 boxes of 14 x 14 x 16 need 802816
    // floats. With no room described, the test is skipped.
    if (p.outputRoom.has_value() && *p.outputRoom < cropElements) {
        KERNEL_LOG_ERROR("crops need %llu floats, but the output has room for %llu.",
                         static_cast<unsigned long long>(cropElements),
                         static_cast<unsigned long long>(*p.outputRoom));
        return kCropFailed;
    }
    // The view takes its shape from the crop size just read, not from the node's output
    // description.
    TensorView crops(AddrAt(io, 4), {numBoxes, cropHeight, cropWidth, depth});

    // Only the first dimension of box_index counts: its first num_boxes
    // elements are the image indexes.
    const int32_t *boxIndexData = boxIndex.AsVector<int32_t>().data();
    // The narrowing loses nothing, because CheckExtentsAndAddresses limits every image dimension
    // to the int32 maximum.
    const int32_t batch32 = static_cast<int32_t>(batch);
    for (int64_t b = 0; b < numBoxes; ++b) {
        const int32_t n = boxIndexData[b];
        // Pixel uses this index unchecked, so all of them are verified before any shard runs. With
        // an empty batch every index is refused; with no boxes the loop is skipped.
        if (n < 0 || n >= batch32) {
            KERNEL_LOG_ERROR("invalid box_index[%d] value: %d", static_cast<int32_t>(b), n);
            return kCropFailed;
        }
    }

    const auto imageMap = image.AsEigenTensor<T, 4>();
    const auto boxesMap = boxes.AsEigenTensor<float, 2>();
    auto cropsMap = crops.AsEigenTensor<float, 4>();
    const CropAndResizeFunctor<T> work(imageMap.data(), imageMap.dimension(1), imageMap.dimension(2),
                                       boxesMap.data(), boxIndexData, cropsMap.data(), cropsMap.dimension(1),
                                       cropsMap.dimension(2), cropsMap.dimension(3), *p.method,
                                       p.extrapolationValue);
    // One item is one box. A false result means that some crops may not have been written, so the
    // whole call is reported as failed.
    if (!seqloss::ParallelForItems(cropsMap.dimension(0), work)) {
        KERNEL_LOG_ERROR("the sharder did not run every one of the %lld boxes.", static_cast<long long>(numBoxes));
        return kCropFailed;
    }
    return kCropOk;
}

using Calculator = uint32_t (*)(const CropParams &);

// The table is built on the first call, and the language guarantees that this happens once even
// with concurrent callers. Adding an image type takes one entry here, and ToFloat must be able to
// convert it.
const support::TypeTable<Calculator> &Calculators()
{
    static const support::TypeTable<Calculator> table = {
        {DT_FLOAT, &CalCropAndResize<float>},     {DT_FLOAT16, &CalCropAndResize<Eigen::half>},
        {DT_INT8, &CalCropAndResize<int8_t>},     {DT_INT32, &CalCropAndResize<int32_t>},
        {DT_UINT8, &CalCropAndResize<uint8_t>},   {DT_INT16, &CalCropAndResize<int16_t>},
        {DT_UINT16, &CalCropAndResize<uint16_t>}, {DT_INT64, &CalCropAndResize<int64_t>},
        {DT_DOUBLE, &CalCropAndResize<double>},
    };
    return table;
}

// Copies the dimensions as described, negative ones included, so callers must check them. A scalar
// gives an empty vector.
std::vector<int64_t> ShapeOf(const aicpuops::Tensor &t)
{
    std::vector<int64_t> dims;
    for (const auto &dim : t.tensor_shape().dim()) {
        dims.push_back(dim.size());
    }
    return dims;
}

} // namespace

// Carries the parsed request from ParseKernelParam to DoCompute in its members. DoCompute relies
// on the parse having succeeded and does not repeat the shape checks.
class CropAndResizeKernel : public KernelBase {
public:
    explicit CropAndResizeKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        // Must come before everything else, since the reads of inputs 0 to 3 below and the five
        // address lookups in the calculator depend on these counts.
        if (nodeDef_.inputs_size() < kCropInputs || !support::HasIoAddrs(kernelName_, ioAddrs_, kCropIoAddrs)) {
            KERNEL_LOG_ERROR("Kernel:%s needs %d input descriptions and %zu io addresses, but got %d and %zu.",
                             kernelName_.c_str(), kCropInputs, kCropIoAddrs, nodeDef_.inputs_size(),
                             ioAddrs_.size());
            return kCropFailed;
        }
        const auto &attrs = nodeDef_.attrs();
        const auto methodIt = attrs.find("method");
        // There is no default method: if the attribute is absent or not a string, method_ keeps
        // its initial empty value and the name check below fails.
        if (methodIt != attrs.end() && methodIt->second.value_case() == aicpuops::AttrValue::kS) {
            method_ = methodIt->second.s();
        }
        KERNEL_LOG_INFO("CropAndResize method_: %s", method_.c_str());
        if (method_ != kMethodBilinear && method_ != kMethodBilinearV2 && method_ != kMethodNearest) {
            KERNEL_LOG_ERROR("invalid method_: %s", method_.c_str());
            return kCropFailed;
        }
        extrapolation_value_ = support::AttrFloat(nodeDef_, "extrapolation_value", 0.0f);

        x_shape_ = ShapeOf(nodeDef_.inputs(0));
        boxes_shape_ = ShapeOf(nodeDef_.inputs(1));
        box_index_shape_ = ShapeOf(nodeDef_.inputs(2));
        crop_size_shape_ = ShapeOf(nodeDef_.inputs(3));
        // The type is only recorded here; an unsupported one is reported by DoCompute when the
        // table lookup finds nothing.
        x_dtype_ = nodeDef_.inputs(0).tensor_type();

        if (x_shape_.size() != 4) {
            KERNEL_LOG_ERROR("invalid x_shape size: %d", static_cast<int>(x_shape_.size()));
            return kCropFailed;
        }
        // Rows and columns must exist because index clamping and edge positions use extent - 1.
        // Batch and depth may be zero.
        if (x_shape_[1] <= 0 || x_shape_[2] <= 0) {
            KERNEL_LOG_ERROR("image_height: %d, image_width: %d should > 0", static_cast<int>(x_shape_[1]),
                             static_cast<int>(x_shape_[2]));
            return kCropFailed;
        }
        if (boxes_shape_.size() != 2) {
            KERNEL_LOG_ERROR("invalid boxes shape size: %d", static_cast<int>(boxes_shape_.size()));
            return kCropFailed;
        }
        if (boxes_shape_[1] != 4) {
            KERNEL_LOG_ERROR("boxes_shape dim[1]: %d not equal to 4", static_cast<int>(boxes_shape_[1]));
            return kCropFailed;
        }
        // Any rank from 1 up is accepted, as only the first dimension is compared with the number
        // of boxes.
        if (box_index_shape_.empty()) {
            KERNEL_LOG_ERROR("invalid box_index shape size: 0");
            return kCropFailed;
        }
        if (boxes_shape_[0] != box_index_shape_[0]) {
            KERNEL_LOG_ERROR("inconsistent num_boxes, boxes_shape_[0]: %d,ox_index_shape_[0]: %d",
                             static_cast<int>(boxes_shape_[0]), static_cast<int>(box_index_shape_[0]));
            return kCropFailed;
        }
        if (crop_size_shape_.size() != 1) {
            KERNEL_LOG_ERROR("invalid crop_size_shape size: %d", static_cast<int>(crop_size_shape_.size()));
            return kCropFailed;
        }
        // Exactly two elements, height then width, which the calculator reads without a further
        // check.
        if (crop_size_shape_[0] != 2) {
            KERNEL_LOG_ERROR("invalid crop_size_shape[0]: %d", static_cast<int>(crop_size_shape_[0]));
            return kCropFailed;
        }
        // Runs last because it indexes dimensions whose presence the rank checks above have
        // established.
        return CheckExtentsAndAddresses();
    }

    uint32_t DoCompute() override
    {
        // Picks the calculator instance compiled for the image type; boxes and crops are float in
        // all of them.
        const Calculator calc = Calculators().Find(x_dtype_);
        if (calc == nullptr) {
            KERNEL_LOG_ERROR("CropAndResize does not support x data type %s.", std::to_string(x_dtype_).c_str());
            return kCropFailed;
        }
        CropParams p;
        p.ioAddrs = &ioAddrs_;
        p.xShape = &x_shape_;
        p.boxesShape = &boxes_shape_;
        p.boxIndexShape = &box_index_shape_;
        p.cropSizeShape = &crop_size_shape_;
        p.method = &method_;
        p.extrapolationValue = extrapolation_value_;
        // Copied by value, so an unset room stays unset and turns the calculator's size check off.
        p.outputRoom = output_room_;
        return calc(p);
    }

private:
    // Extents are 32-bit values in the method's arithmetic; the tensors read
    // must be present at their addresses.
    uint32_t CheckExtentsAndAddresses()
    {
        // The upper bound lets the batch size be narrowed to int32 later and keeps the products
        // formed below within 64 bits.
        for (int64_t d : x_shape_) {
            if (d < 0 || d > kMaxExtent) {
                KERNEL_LOG_ERROR("x dims must lie in [0, %lld].", static_cast<long long>(kMaxExtent));
                return kCropFailed;
            }
        }
        if (boxes_shape_[0] < 0 || boxes_shape_[0] > kMaxExtent) {
            KERNEL_LOG_ERROR("num_boxes %lld must lie in [0, %lld].", static_cast<long long>(boxes_shape_[0]),
                             static_cast<long long>(kMaxExtent));
            return kCropFailed;
        }
        uint64_t xElements = 0;
        uint64_t boxIndexElements = 0;
        // Each dimension fitting on its own does not mean the product does, so the element counts
        // are checked as well. For box_index this also covers dimensions after the first, which
        // nothing else examines.
        if (!support::CheckedElements(x_shape_, xElements) ||
            !support::CheckedElements(box_index_shape_, boxIndexElements)) {
            KERNEL_LOG_ERROR("x or box_index has an invalid element count.");
            return kCropFailed;
        }
        const uint64_t numBoxes = static_cast<uint64_t>(boxes_shape_[0]);
        // One element count per address, in address order. The crop size has not been read yet, so
        // the output is counted as if each crop were a single pixel; the full size is compared in
        // CalCropAndResize.
        if (!support::CheckIoAddrs(kernelName_, ioAddrs_,
                                   {xElements, numBoxes * 4, numBoxes, 2,
                                    numBoxes * static_cast<uint64_t>(x_shape_[3])})) {
            return kCropFailed;
        }
        // What the output description says about its room; nothing described
        // leaves the room to the caller.
        if (nodeDef_.outputs_size() > 0) {
            const aicpuops::Tensor &out = nodeDef_.outputs(0);
            uint64_t described = 0;
            if (out.data_size() != 0) {
                // A byte size takes precedence over the shape, and a partial float is dropped:
                // 4098 bytes give room for 1024.
                output_room_ = out.data_size() / sizeof(float);
            } else if (out.tensor_shape().dim_size() > 0 &&
                       support::CheckedElements(ShapeOf(out), described)) {
                // Used only when no byte size is given. A description without dimensions, or with
                // an invalid element count, leaves the room unset.
                output_room_ = described;
            }
        }
        return kCropOk;
    }

    std::string method_;
    float extrapolation_value_ = 0.0f;
    std::vector<int64_t> x_shape_;
    std::vector<int64_t> crop_size_shape_;
    std::vector<int64_t> boxes_shape_;
    std::vector<int64_t> box_index_shape_;
    // Starts as a type missing from the table, so an unparsed kernel finds no calculator.
    int32_t x_dtype_ = kNoCalculatorType;
    std::optional<uint64_t> output_room_;
};

} // namespace aicpu

// Ties the kernel class to the entry name CropAndResize, the same name the benchmark looks up, so
// renaming it here would break that lookup.
TOLVANE_BASE_KERNEL_ENTRY(CropAndResize, aicpu::CropAndResizeKernel)
