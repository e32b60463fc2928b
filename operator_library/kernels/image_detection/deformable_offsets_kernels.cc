// DeformableOffsets: the sampling step of a deformable convolution. For every
// window position, channel and kernel point of a half-precision feature map,
// x is sampled bilinearly at the window centre moved by a learned
// displacement, multiplied by a learned mask and written into the expanded
// map y, where every window centre owns a block of kY rows by kX columns.
//
// Sampling arithmetic is half precision rounded after every operation, in
// the order written below; the unit is built without floating-point
// contraction so the float steps between are rounded as written too.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/log.h"

namespace aicpu {
namespace {

constexpr uint32_t kDeformOk = 0;
constexpr uint32_t kDeformParamInvalid = 1;
constexpr uint32_t kDeformIndexOverflow = 2;
// Positions and totals are 32-bit values: offsets, y and one batch item of x
// must each hold fewer elements than this.
constexpr int64_t kMaxElements = int64_t{1} << 31;

bool CheckedProduct(std::initializer_list<int64_t> factors, int64_t &out)
{
    out = 1;
    for (int64_t f : factors) {
        if (__builtin_mul_overflow(out, f, &out)) {
            return false;
        }
    }
    return true;
}

} // namespace

class DeformableOffsetsKorvCpuKernel : public CpuKernel {
public:
    ~DeformableOffsetsKorvCpuKernel() override = default;
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t GetInputsAndAttrs(CpuKernelContext &ctx);
    uint32_t CheckParams();
    template <typename T>
    uint32_t DoCompute();
    uint32_t Sample(int64_t n, int64_t cg, float h, float w, Eigen::half &out) const;

    Tensor *x_ = nullptr;
    Tensor *offsets_ = nullptr;
    Tensor *y_ = nullptr;
    std::vector<int64_t> stride_list_;
    std::vector<int64_t> pads_list_;
    std::vector<int64_t> ksize_list_;
    std::vector<int64_t> dilations_list_;
    std::string data_format_;
    int32_t deformable_groups_ = 1;
    int64_t x_n_ = 0;
    int64_t x_c_ = 0;
    int64_t x_h_ = 0;
    int64_t x_w_ = 0;
    int64_t offsets_dims_[4] = {};
    int64_t y_dims_[4] = {};
    int64_t y_total_ = 0;
    int32_t stride_h_ = 0;
    int32_t stride_w_ = 0;
    int32_t pad_top_ = 0;
    int32_t pad_bottom_ = 0;
    int32_t pad_left_ = 0;
    int32_t pad_right_ = 0;
    int32_t k_x_ = 0;
    int32_t k_y_ = 0;
    int32_t dilation_h_ = 0;
    int32_t dilation_w_ = 0;
    bool nhwc_ = false;
    const Eigen::half *x_data_ = nullptr;
};

uint32_t DeformableOffsetsKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    AICPU_LOG_INFO("DeformableOffsetsKorvCpuKernel::Compute start!! ");
    uint32_t ret = GetInputsAndAttrs(ctx);
    if (ret != kDeformOk) {
        return ret;
    }
    ret = CheckParams();
    if (ret != kDeformOk) {
        return ret;
    }
    if (x_->GetDataType() != DT_FLOAT16) {
        AICPU_LOG_ERROR("The current x input type only supports DT_FLOAT16, x data type is %d.",
                        static_cast<int>(x_->GetDataType()));
        return kDeformParamInvalid;
    }
    const DataType offsetsType = offsets_->GetDataType();
    if (x_->GetData() == nullptr) {
        AICPU_LOG_ERROR("input x get data failed.");
        return kDeformParamInvalid;
    }
    if (offsets_->GetData() == nullptr) {
        AICPU_LOG_ERROR("input offset get data failed.");
        return kDeformParamInvalid;
    }
    if (y_->GetData() == nullptr) {
        AICPU_LOG_ERROR("input y get data failed.");
        return kDeformParamInvalid;
    }
    // y is written as half-precision cells whatever type it is described
    // with, so its data must hold every cell of its shape at two bytes each.
    const uint64_t yBytes = static_cast<uint64_t>(y_total_) * sizeof(Eigen::half);
    if (y_->GetDataSize() < yBytes) {
        AICPU_LOG_ERROR("input y holds %llu bytes, its %lld half-precision cells need %llu.",
                        static_cast<unsigned long long>(y_->GetDataSize()), static_cast<long long>(y_total_),
                        static_cast<unsigned long long>(yBytes));
        return kDeformParamInvalid;
    }
    x_data_ = static_cast<const Eigen::half *>(x_->GetData());
    if (offsetsType == DT_FLOAT) {
        return DoCompute<float>();
    }
    if (offsetsType == DT_FLOAT16) {
        return DoCompute<Eigen::half>();
    }
    AICPU_LOG_ERROR("input offsets datatype error, offsets data type is %d.", static_cast<int>(offsetsType));
    return kDeformParamInvalid;
}

uint32_t DeformableOffsetsKorvCpuKernel::GetInputsAndAttrs(CpuKernelContext &ctx)
{
    x_ = ctx.Input(0);
    if (x_ == nullptr) {
        AICPU_LOG_ERROR("get input:x failed");
        return kDeformParamInvalid;
    }
    offsets_ = ctx.Input(1);
    if (offsets_ == nullptr) {
        AICPU_LOG_ERROR("get input:offsets failed");
        return kDeformParamInvalid;
    }
    const char *const listNames[] = {"strides", "pads", "ksize", "dilations"};
    std::vector<int64_t> *const lists[] = {&stride_list_, &pads_list_, &ksize_list_, &dilations_list_};
    for (size_t i = 0; i < 4; ++i) {
        AttrValue *attr = ctx.GetAttr(listNames[i]);
        if (attr == nullptr) {
            AICPU_LOG_ERROR("get attr:%s failed.", listNames[i]);
            return kDeformParamInvalid;
        }
        *lists[i] = attr->GetListInt();
    }
    AttrValue *format = ctx.GetAttr("data_format");
    if (format == nullptr) {
        AICPU_LOG_ERROR("get attr:data_format failed.");
        return kDeformParamInvalid;
    }
    data_format_ = format->GetString();
    AttrValue *groups = ctx.GetAttr("deformable_groups");
    if (groups == nullptr) {
        AICPU_LOG_ERROR("get attr:deformable_groups failed.");
        return kDeformParamInvalid;
    }
    deformable_groups_ = static_cast<int32_t>(groups->GetInt());
    y_ = ctx.Output(0);
    if (y_ == nullptr) {
        AICPU_LOG_ERROR("get output:y failed");
        return kDeformParamInvalid;
    }

    if (stride_list_.size() != 2) {
        AICPU_LOG_ERROR("input strideList's size error, strideList's size:%d.", static_cast<int>(stride_list_.size()));
        return kDeformParamInvalid;
    }
    if (stride_list_[0] < 1 || stride_list_[1] < 1 || stride_list_[0] > INT32_MAX || stride_list_[1] > INT32_MAX) {
        AICPU_LOG_ERROR("input strideList[0]:%d or stride_list_[1]:%d value error, at least 1.",
                        static_cast<int>(stride_list_[0]), static_cast<int>(stride_list_[1]));
        return kDeformParamInvalid;
    }
    stride_h_ = static_cast<int32_t>(stride_list_[0]);
    stride_w_ = static_cast<int32_t>(stride_list_[1]);
    if (pads_list_.size() != 4) {
        AICPU_LOG_ERROR("input padsList's size error, padsList's size:%d.", static_cast<int>(pads_list_.size()));
        return kDeformParamInvalid;
    }
    pad_top_ = static_cast<int32_t>(pads_list_[0]);
    pad_bottom_ = static_cast<int32_t>(pads_list_[1]);
    pad_left_ = static_cast<int32_t>(pads_list_[2]);
    pad_right_ = static_cast<int32_t>(pads_list_[3]);
    if (ksize_list_.size() != 2) {
        AICPU_LOG_ERROR("input ksizeList's size error, ksizeList's size:%d.", static_cast<int>(ksize_list_.size()));
        return kDeformParamInvalid;
    }
    k_x_ = static_cast<int32_t>(ksize_list_[0]);
    k_y_ = static_cast<int32_t>(ksize_list_[1]);

    const std::shared_ptr<TensorShape> xShape = x_->GetTensorShape();
    if (xShape == nullptr) {
        AICPU_LOG_ERROR("get xShape failed");
        return kDeformParamInvalid;
    }
    const std::shared_ptr<TensorShape> offsetsShape = offsets_->GetTensorShape();
    if (offsetsShape == nullptr) {
        AICPU_LOG_ERROR("get offsetsShape failed.");
        return kDeformParamInvalid;
    }
    const std::shared_ptr<TensorShape> yShape = y_->GetTensorShape();
    if (yShape == nullptr) {
        AICPU_LOG_ERROR("get y_tensor failed.");
        return kDeformParamInvalid;
    }
    size_t dilationH = 0;
    size_t dilationW = 0;
    if (data_format_ == "NCHW") {
        nhwc_ = false;
        x_n_ = xShape->GetDimSize(0);
        x_c_ = xShape->GetDimSize(1);
        x_h_ = xShape->GetDimSize(2);
        x_w_ = xShape->GetDimSize(3);
        dilationH = 2;
        dilationW = 3;
    } else if (data_format_ == "NHWC") {
        nhwc_ = true;
        x_n_ = xShape->GetDimSize(0);
        x_h_ = xShape->GetDimSize(1);
        x_w_ = xShape->GetDimSize(2);
        x_c_ = xShape->GetDimSize(3);
        dilationH = 1;
        dilationW = 2;
    } else {
        AICPU_LOG_ERROR("input dayta_format should be 'NCHW' or 'NHWC'.");
        return kDeformParamInvalid;
    }
    // The dilations are picked by position; a list too short for the format
    // has none to pick.
    if (dilations_list_.size() <= dilationW) {
        AICPU_LOG_ERROR("input dilationsList's size error, dilationsList's size:%d.",
                        static_cast<int>(dilations_list_.size()));
        return kDeformParamInvalid;
    }
    dilation_h_ = static_cast<int32_t>(dilations_list_[dilationH]);
    dilation_w_ = static_cast<int32_t>(dilations_list_[dilationW]);
    for (int i = 0; i < 4; ++i) {
        offsets_dims_[i] = offsetsShape->GetDimSize(i);
        y_dims_[i] = yShape->GetDimSize(i);
    }
    return kDeformOk;
}

uint32_t DeformableOffsetsKorvCpuKernel::CheckParams()
{
    pad_top_ = pad_top_ > 1 ? 1 : pad_top_;
    pad_bottom_ = pad_bottom_ > 1 ? 1 : pad_bottom_;
    pad_left_ = pad_left_ > 1 ? 1 : pad_left_;
    pad_right_ = pad_right_ > 1 ? 1 : pad_right_;
    if ((k_x_ & 1) == 0 || (k_y_ & 1) == 0) {
        AICPU_LOG_ERROR("ksize does not support even numbers temporarily, ksizeX:%d, ksizeY:%d.", k_x_, k_y_);
        return kDeformParamInvalid;
    }
    if (deformable_groups_ == 0 || x_c_ % deformable_groups_ != 0) {
        AICPU_LOG_ERROR("input featuremap can not Divide deformableGroups:%d.", deformable_groups_);
        return kDeformParamInvalid;
    }
    int64_t offsetsChannels = 0;
    if (!CheckedProduct({deformable_groups_, ksize_list_[0], ksize_list_[1], 3}, offsetsChannels) ||
        offsets_dims_[1] != offsetsChannels) {
        AICPU_LOG_ERROR("offsets_channels should be deformable_group*k_x*k_y*3.");
        return kDeformParamInvalid;
    }
    if (offsets_dims_[0] != x_n_ || offsets_dims_[2] != x_h_ || offsets_dims_[3] != x_w_) {
        AICPU_LOG_ERROR("input x's or offset's shape error, x's shape is [%d %d %d %d], offset's shape is[%d %d %d %d].",
                        static_cast<int>(x_n_), static_cast<int>(x_c_), static_cast<int>(x_h_),
                        static_cast<int>(x_w_), static_cast<int>(offsets_dims_[0]),
                        static_cast<int>(offsets_dims_[1]), static_cast<int>(offsets_dims_[2]),
                        static_cast<int>(offsets_dims_[3]));
        return kDeformParamInvalid;
    }
    // The sampling indexes offsets, y and one batch item of x with 32-bit
    // positions.
    int64_t offsetsTotal = 0;
    int64_t yTotal = 0;
    int64_t xItem = 0;
    const bool fits = CheckedProduct({offsets_dims_[0], offsets_dims_[1], offsets_dims_[2], offsets_dims_[3]},
                                     offsetsTotal) &&
                      CheckedProduct({y_dims_[0], y_dims_[1], y_dims_[2], y_dims_[3]}, yTotal) &&
                      CheckedProduct({x_c_, x_h_, x_w_}, xItem);
    if (!fits || offsetsTotal >= kMaxElements || yTotal >= kMaxElements || xItem >= kMaxElements ||
        offsetsTotal < 0 || yTotal < 0 || xItem < 0) {
        AICPU_LOG_ERROR("offsets, y and one batch item of x must each hold fewer than 2^31 elements.");
        return kDeformParamInvalid;
    }
    y_total_ = yTotal;
    // The window extents are 32-bit values as well.
    const int64_t spanY = (static_cast<int64_t>(k_y_) - 1) * (static_cast<int64_t>(dilation_h_) + 1) + 1;
    const int64_t spanX = (static_cast<int64_t>(k_x_) - 1) * (static_cast<int64_t>(dilation_w_) + 1) + 1;
    if (spanY < INT32_MIN || spanY > INT32_MAX || spanX < INT32_MIN || spanX > INT32_MAX) {
        AICPU_LOG_ERROR("dilated kernel window [%lld %lld] is out of range.", static_cast<long long>(spanY),
                        static_cast<long long>(spanX));
        return kDeformParamInvalid;
    }
    return kDeformOk;
}

// Bilinear sample of channel cg of batch item n at (h, w), in half precision
// rounded after every operation.
uint32_t DeformableOffsetsKorvCpuKernel::Sample(int64_t n, int64_t cg, float h, float w, Eigen::half &out) const
{
    // Written so that a NaN position is outside as well.
    if (!(h > -1.0f && h < static_cast<float>(x_h_) && w > -1.0f && w < static_cast<float>(x_w_))) {
        AICPU_LOG_ERROR("index overflow h:%f, w:%f", static_cast<double>(h), static_cast<double>(w));
        return kDeformIndexOverflow;
    }
    const float hLowF = std::floor(h);
    const float wLowF = std::floor(w);
    const int64_t hLow = static_cast<int64_t>(hLowF);
    const int64_t wLow = static_cast<int64_t>(wLowF);
    const int64_t hHigh = hLow + 1;
    const int64_t wHigh = wLow + 1;
    const float lh = h - hLowF;
    const float lw = w - wLowF;
    const int64_t item = n * x_c_ * x_h_ * x_w_;
    const auto at = [&](int64_t r, int64_t c) {
        const int64_t pos = nhwc_ ? (r * x_w_ + c) * x_c_ + cg : cg * x_h_ * x_w_ + r * x_w_ + c;
        return x_data_[item + pos];
    };
    const Eigen::half zero(0.0f);
    const Eigen::half tl = (hLow >= 0 && wLow >= 0) ? at(hLow, wLow) : zero;
    const Eigen::half tr = (hLow >= 0 && wHigh <= x_w_ - 1) ? at(hLow, wHigh) : zero;
    const Eigen::half bl = (hHigh <= x_h_ - 1 && wLow >= 0) ? at(hHigh, wLow) : zero;
    const Eigen::half br = (hHigh <= x_h_ - 1 && wHigh <= x_w_ - 1) ? at(hHigh, wHigh) : zero;
    const Eigen::half w1((1.0f - lh) * (1.0f - lw));
    const Eigen::half w2((1.0f - lh) * lw);
    const Eigen::half w3(lh * (1.0f - lw));
    const Eigen::half w4(lh * lw);
    // Eigen::half operators widen, compute in float and round back each time.
    out = ((w1 * tl + w2 * tr) + w3 * bl) + w4 * br;
    return kDeformOk;
}

template <typename T>
uint32_t DeformableOffsetsKorvCpuKernel::DoCompute()
{
    const T *offsets = static_cast<const T *>(offsets_->GetData());
    // y's address need not be aligned for half-precision cells (its type is
    // not examined): cells are stored bytewise.
    auto *y = static_cast<uint8_t *>(y_->GetData());
    const int64_t dilH = static_cast<int64_t>(dilation_h_) + 1;
    const int64_t dilW = static_cast<int64_t>(dilation_w_) + 1;
    const int64_t kSizeDilY = (k_y_ - 1) * dilH + 1;
    const int64_t kSizeDilX = (k_x_ - 1) * dilW + 1;
    const int64_t halfY = (k_y_ - 1) * dilH / 2;
    const int64_t halfX = (k_x_ - 1) * dilW / 2;
    const int64_t kyPoints = (x_h_ + pad_top_ + pad_bottom_ - kSizeDilY) / stride_h_ + 1;
    const int64_t kxPoints = (x_w_ + pad_left_ + pad_right_ - kSizeDilX) / stride_w_ + 1;
    const int64_t plane = x_h_ * x_w_;
    const int64_t points = static_cast<int64_t>(k_x_) * k_y_;
    const int64_t offsetsTotal = offsets_dims_[0] * offsets_dims_[1] * offsets_dims_[2] * offsets_dims_[3];
    const int64_t ny = y_dims_[0];
    const int64_t cy = y_dims_[1];
    const int64_t hy = y_dims_[2];
    const int64_t wy = y_dims_[3];
    const int64_t yTotal = y_total_;
    const int64_t groupBlock = 3 * points * plane;
    const int64_t channelsPerGroup = x_c_ / deformable_groups_;
    const char *const names[] = {"x", "y", "delta"};
    for (int64_t n = 0; n < ny; ++n) {
        for (int64_t g = 0; g < deformable_groups_; ++g) {
            const int64_t base = n * offsets_dims_[1] * plane + g * groupBlock;
            if (base < 0 || base >= offsetsTotal) {
                AICPU_LOG_ERROR("calculation offsets index over flow.");
                return kDeformIndexOverflow;
            }
            for (int64_t c = 0; c < channelsPerGroup; ++c) {
                const int64_t cg = g * channelsPerGroup + c;
                AICPU_LOG_DEBUG("kxPoints = %d, kyPoints = %d, kSizeDilX = %d, kSizeDilY = %d",
                                static_cast<int>(kxPoints), static_cast<int>(kyPoints), static_cast<int>(kSizeDilX),
                                static_cast<int>(kSizeDilY));
                for (int64_t iy = 0; iy < kyPoints; ++iy) {
                    for (int64_t ix = 0; ix < kxPoints; ++ix) {
                        const int64_t centreY = iy * stride_h_ + halfY - pad_top_;
                        const int64_t centreX = ix * stride_w_ + halfX - pad_left_;
                        for (int64_t i = 0; i < k_y_; ++i) {
                            for (int64_t j = 0; j < k_x_; ++j) {
                                const int64_t r = (i * k_x_ + j) * plane + centreY * x_w_ + centreX;
                                float v[3];
                                for (int k = 0; k < 3; ++k) {
                                    const int64_t rel = r + k * points * plane;
                                    if (rel < 0 || base + rel >= offsetsTotal) {
                                        AICPU_LOG_ERROR("calculation offsets index %s over flow.", names[k]);
                                        return kDeformIndexOverflow;
                                    }
                                    v[k] = static_cast<float>(offsets[base + rel]);
                                }
                                const float h = static_cast<float>(centreY) + v[1];
                                const float w = static_cast<float>(centreX) + v[0];
                                const int64_t row = centreY * k_y_ + i;
                                const int64_t col = centreX * k_x_ + j;
                                AICPU_LOG_DEBUG("[currentAxis outH outW]= [%d %d %d]", static_cast<int>(cg),
                                                static_cast<int>(row), static_cast<int>(col));
                                Eigen::half sample;
                                const uint32_t ret = Sample(n, cg, h, w, sample);
                                if (ret != kDeformOk) {
                                    return ret;
                                }
                                // A cell outside its plane (or a channel beyond
                                // y's) would land in a following plane of y:
                                // refused like one past the end.
                                const int64_t inPlane = row * wy + col;
                                const int64_t pos = n * cy * hy * wy + cg * hy * wy + inPlane;
                                if (row < 0 || row >= hy || col < 0 || col >= wy || cg >= cy || inPlane < 0 ||
                                    pos >= yTotal) {
                                    AICPU_LOG_ERROR("calculation y index over flow, outH:%d, width:%lld, outW:%d.",
                                                    static_cast<int>(row), static_cast<long long>(wy),
                                                    static_cast<int>(col));
                                    return kDeformIndexOverflow;
                                }
                                const Eigen::half cell(static_cast<float>(sample) * v[2]);
                                std::memcpy(y + pos * sizeof(Eigen::half), &cell, sizeof(cell));
                            }
                        }
                    }
                }
            }
        }
    }
    return kDeformOk;
}

REGISTER_CPU_KERNEL("DeformableOffsets", DeformableOffsetsKorvCpuKernel);

} // namespace aicpu
