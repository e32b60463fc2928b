// TransData kernel: NCHW <-> NC1HWC0 with channel blocks of C0 stored
// innermost and zero padding up to C1 x C0 channels.
#include "trans_data_kernels.h"

#include <cstring>
#include <initializer_list>
#include <functional>
#include <limits>

#include "aicpu/entry.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"

namespace aicpu {
namespace {

// Converts tensors between NCHW and NC1HWC0 for 2-byte and 8-byte elements. ParseKernelParam
// copies formats, shapes and type out of the node definition, and DoCompute relies on those
// fields, checks the addresses and packs everything into TransFormatArgs. TransFormat picks a
// converter by destination format. Each converter proves that the described shapes cover its walk
// before a templated loop touches raw memory, so a refusal leaves the output as it was. Failures
// log an error and end in one shared return code.
constexpr uint32_t kTransDataFailed = 2;
constexpr size_t kNchwDims = 4;
constexpr size_t kNc1hwc0Dims = 5;

// Code 5 has no row, so TransFormat refuses it as an invalid datatype and CubeSizeByType returns 0
// for it.
const std::map<KorvDataType, uint64_t> BuildSizeMap()
{
    static const std::pair<KorvDataType, uint64_t> kRows[] = {
        {0, 4}, {1, 2}, {2, 1}, {3, 4}, {4, 1}, {6, 2}, {7, 2}, {8, 4}, {9, 8}, {10, 8}, {11, 8}, {12, 1}};
    return std::map<KorvDataType, uint64_t>(std::begin(kRows), std::end(kRows));
}

// Product of the extents; false when it does not fit in 64 bits.
bool Product(std::initializer_list<uint64_t> extents, uint64_t &out)
{
    uint64_t p = 1;
    for (uint64_t e : extents) {
        // Dividing first detects the overflow before the multiplication can wrap, and the zero
        // test keeps the division defined. For 2^32 x 2^32 the limit is 2^32 - 1, so the second
        // factor is refused. Once p is 0, later extents pass whatever their size.
        if (e != 0 && p > std::numeric_limits<uint64_t>::max() / e) {
            return false;
        }
        p *= e;
    }
    out = p;
    return true;
}

// Same overflow rule as Product, for a shape whose rank is known only at run time. An empty shape
// would count as 1, but parsing has already refused rank 0.
bool ShapeCount(const std::vector<uint64_t> &shape, uint64_t &out)
{
    uint64_t p = 1;
    for (uint64_t e : shape) {
        if (e != 0 && p > std::numeric_limits<uint64_t>::max() / e) {
            return false;
        }
        p *= e;
    }
    out = p;
    return true;
}

// The conversions copy whole elements of 2 or 8 bytes; other sizes are
// refused before anything is written.
bool SupportedSize(uint64_t size)
{
    if (size == 2 || size == 8) {
        return true;
    }
    // Logged here so that both converters can simply return false and still leave exactly one
    // error line.
    KERNEL_LOG_ERROR("Trans data not support size %d", static_cast<int>(size));
    return false;
}

// One element of T (2 or 8 bytes) copied as its bits.
template <typename T>
void SetData(const T *src, uint64_t srcIndex, T *dst, uint64_t dstIndex)
{
    dst[dstIndex] = src[srcIndex];
}

template <typename T>
void ToBlocked(const uint8_t *srcBytes, uint8_t *dstBytes, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
               uint64_t c1, uint64_t c0)
{
    const T *src = reinterpret_cast<const T *>(srcBytes);
    T *dst = reinterpret_cast<T *>(dstBytes);
    // H and W are adjacent and in the same order in both layouts, so they can be walked as one
    // flat position p.
    const uint64_t hw = h * w;
    // The loops follow the memory order of NC1HWC0, so the destination is filled front to back by
    // a plain counter and only the source index has to be computed.
    uint64_t dstIndex = 0;
    for (uint64_t ni = 0; ni < n; ++ni) {
        for (uint64_t c1i = 0; c1i < c1; ++c1i) {
            for (uint64_t p = 0; p < hw; ++p) {
                for (uint64_t c0i = 0; c0i < c0; ++c0i, ++dstIndex) {
                    const uint64_t ci = c1i * c0 + c0i;
                    // The last block may reach past C. With C 17 and C0 16, block 1 copies channel
                    // 16 at c0i 0 and writes zeros for 17 to 31.
                    if (ci < c) {
                        SetData(src, (ni * c + ci) * hw + p, dst, dstIndex);
                    } else {
                        dst[dstIndex] = T{};
                    }
                }
            }
        }
    }
}

template <typename T>
void FromBlocked(const uint8_t *srcBytes, uint8_t *dstBytes, uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                 uint64_t c1, uint64_t c0)
{
    const T *src = reinterpret_cast<const T *>(srcBytes);
    T *dst = reinterpret_cast<T *>(dstBytes);
    const uint64_t hw = h * w;
    uint64_t dstIndex = 0;
    for (uint64_t ni = 0; ni < n; ++ni) {
        for (uint64_t ci = 0; ci < c; ++ci) {
            // Position of channel ci at p 0; the same channel then recurs every C0 elements. With
            // ni 0, ci 17, C1 2, C0 16 and hw 9 this is 1 * 9 * 16 + 1 = 145, and p 5 reads 145 +
            // 80 = 225.
            const uint64_t base = (ni * c1 + ci / c0) * hw * c0 + ci % c0;
            // The channel loop stops at C, so padding in the last block is never read, and the
            // output is written without gaps.
            for (uint64_t p = 0; p < hw; ++p, ++dstIndex) {
                SetData(src, base + p * c0, dst, dstIndex);
            }
        }
    }
}

} // namespace

// The extern declaration in the header gives this const object external linkage. It is built
// during dynamic initialization, so static initializers in other source files cannot count on it
// being filled.
const std::map<KorvDataType, uint64_t> KorvDataTypeSizeMap = BuildSizeMap();

// A result of 0 marks an unknown code, so a caller that divides by the block size has to rule that
// out first.
uint64_t CubeSizeByType(KorvDataType dataType)
{
    const auto it = KorvDataTypeSizeMap.find(dataType);
    if (it == KorvDataTypeSizeMap.end()) {
        return 0;
    }
    return it->second == 1 ? 32 : 16;
}

bool NchwToNc1hwc0(const TransFormatArgs &args, uint64_t output_addr)
{
    if (args.src_shape.size() != kNchwDims) {
        KERNEL_LOG_ERROR("Invalid host shape, host shape dims: %d, expect dims: %d",
                         static_cast<int>(args.src_shape.size()), static_cast<int>(kNchwDims));
        return false;
    }
    const uint64_t n = args.src_shape[0], c = args.src_shape[1], h = args.src_shape[2], w = args.src_shape[3];
    // at() throws for a code without a row. TransFormat looks the code up before dispatching, and
    // a direct caller must do the same.
    const uint64_t size = KorvDataTypeSizeMap.at(args.data_type);
    const uint64_t c0 = CubeSizeByType(args.data_type);
    const uint64_t c1 = (c + c0 - 1) / c0;
    // Past this point size is 2 or 8, which makes the division below valid and leaves just two
    // cases for the copy.
    if (!SupportedSize(size)) {
        return false;
    }
    uint64_t outCount = 0;
    uint64_t dstCount = 0;
    // Including size in the product ensures that the byte count fits in 64 bits too, not just the
    // element count; it is divided out again afterwards.
    if (!Product({n, c1, h, w, c0, size}, outCount) || !ShapeCount(args.dst_shape, dstCount)) {
        KERNEL_LOG_ERROR("Trans data shape is too large.");
        return false;
    }
    outCount /= size;
    // The output description must cover the padded blocks written below.
    if (dstCount < outCount) {
        KERNEL_LOG_ERROR("Output shape holds %lu elements, NC1HWC0 needs %lu.", static_cast<unsigned long>(dstCount),
                         static_cast<unsigned long>(outCount));
        return false;
    }
    if (n == 0) {
        return true;
    }
    const auto *src = reinterpret_cast<const uint8_t *>(args.input_addr);
    auto *dst = reinterpret_cast<uint8_t *>(output_addr);
    // Only the width selects T, so integer and floating types of equal size share one loop and no
    // value is converted.
    if (size == 2) {
        ToBlocked<uint16_t>(src, dst, n, c, h, w, c1, c0);
    } else {
        ToBlocked<uint64_t>(src, dst, n, c, h, w, c1, c0);
    }
    return true;
}

// The NCHW extents of dst_shape drive the walk and fix how many elements are written, while the
// source shape supplies C1 and C0.
bool Nc1hwc0ToNchw(const TransFormatArgs &args, uint64_t output_addr)
{
    if (args.dst_shape.size() != kNchwDims) {
        KERNEL_LOG_ERROR("Invalid host shape, host shape dims: %d, expect dims: %d",
                         static_cast<int>(args.dst_shape.size()), static_cast<int>(kNchwDims));
        return false;
    }
    if (args.src_shape.size() != kNc1hwc0Dims) {
        KERNEL_LOG_ERROR("Invalid device shape, device shape dims: %d, expect dims: %d",
                         static_cast<int>(args.src_shape.size()), static_cast<int>(kNc1hwc0Dims));
        return false;
    }
    const uint64_t n = args.dst_shape[0], c = args.dst_shape[1], h = args.dst_shape[2], w = args.dst_shape[3];
    const uint64_t c1 = args.src_shape[1];
    // C0 is taken from the described source rather than from CubeSizeByType, so the walk follows
    // the block size the data was described with.
    const uint64_t c0 = args.src_shape[4];
    const uint64_t size = KorvDataTypeSizeMap.at(args.data_type);
    if (!SupportedSize(size)) {
        return false;
    }
    uint64_t blocked = 0;
    // The zero test must come first because FromBlocked divides by C0. One block of 16 cannot hold
    // C 17, so that shape is refused here.
    if (c0 == 0 || !Product({c1, c0}, blocked) || blocked < c) {
        KERNEL_LOG_ERROR("Invalid device shape, C1 %lu x C0 %lu does not hold C %lu.",
                         static_cast<unsigned long>(c1), static_cast<unsigned long>(c0),
                         static_cast<unsigned long>(c));
        return false;
    }
    // The source must hold every block the walk reads: N x C1 x H x W x C0
    // as described by the NCHW extents and C1, C0.
    uint64_t need = 0;
    uint64_t srcCount = 0;
    // A source of {1, 2, 1, 1, 16} holds 32 elements, but {1, 17, 2, 2} walks 1 * 2 * 2 * 2 * 16 =
    // 128 and is refused. The comparison runs only after both products succeeded.
    if (!Product({n, c1, h, w, c0, size}, need) || !ShapeCount(args.src_shape, srcCount) ||
        srcCount < need / size) {
        KERNEL_LOG_ERROR("Invalid device shape, it does not cover the NCHW shape.");
        return false;
    }
    if (n == 0) {
        return true;
    }
    const auto *src = reinterpret_cast<const uint8_t *>(args.input_addr);
    auto *dst = reinterpret_cast<uint8_t *>(output_addr);
    if (size == 2) {
        FromBlocked<uint16_t>(src, dst, n, c, h, w, c1, c0);
    } else {
        FromBlocked<uint64_t>(src, dst, n, c, h, w, c1, c0);
    }
    return true;
}

bool TransFormat(const TransFormatArgs &args, uint64_t output_addr)
{
    // Keyed by destination format and matched exactly, so lower-case names are refused. The source
    // format is carried in the arguments but not consulted.
    const std::map<std::string, std::function<bool(const TransFormatArgs &, uint64_t)>> table = {
        {"NC1HWC0", NchwToNc1hwc0},
        {"NCHW", Nc1hwc0ToNchw},
    };
    // Checked before the format, so a launch with both wrong reports the datatype. The converters
    // depend on this lookup for their own at() calls.
    if (KorvDataTypeSizeMap.find(args.data_type) == KorvDataTypeSizeMap.end()) {
        KERNEL_LOG_ERROR("Invalid datatype..");
        return false;
    }
    const auto it = table.find(args.dst_format);
    if (it == table.end()) {
        KERNEL_LOG_ERROR("Unexpected format[%s]", args.dst_format.c_str());
        return false;
    }
    return it->second(args, output_addr);
}

uint32_t TransDataKernel::ParseKernelParam()
{
    if (nodeDef_.inputs_size() < 1 || nodeDef_.outputs_size() < 1) {
        KERNEL_LOG_ERROR("TransData needs one input and one output, got %d inputs and %d outputs.",
                         nodeDef_.inputs_size(), nodeDef_.outputs_size());
        return kTransDataFailed;
    }
    const auto &attrs = nodeDef_.attrs();
    auto readString = [&attrs](const char *name) {
        const auto it = attrs.find(name);
        // A missing attribute and one of another kind both read as an empty string; for dst_format
        // that later surfaces as an unexpected format.
        if (it == attrs.end() || it->second.value_case() != aicpuops::AttrValue::kS) {
            return std::string();
        }
        return it->second.s();
    };
    src_format_ = readString("src_format");
    dst_format_ = readString("dst_format");
    // Dims are appended, so both shape vectors must be empty when parsing starts.
    for (const auto &dim : nodeDef_.inputs(0).tensor_shape().dim()) {
        src_shape_.push_back(static_cast<uint64_t>(dim.size()));
    }
    for (const auto &dim : nodeDef_.outputs(0).tensor_shape().dim()) {
        dst_shape_.push_back(static_cast<uint64_t>(dim.size()));
    }
    // This refuses rank 0 only. A shape with a zero extent still has dims and goes on to the
    // converters.
    if (src_shape_.empty() || dst_shape_.empty()) {
        KERNEL_LOG_ERROR("data shape is empty.");
        return kTransDataFailed;
    }
    // A negative extent has no layout; as u64 it would be enormous.
    for (const auto *shape : {&nodeDef_.inputs(0).tensor_shape(), &nodeDef_.outputs(0).tensor_shape()}) {
        for (const auto &dim : shape->dim()) {
            if (dim.size() < 0) {
                KERNEL_LOG_ERROR("TransData dim size %ld is negative.", static_cast<long>(dim.size()));
                return kTransDataFailed;
            }
        }
    }
    data_type_ = nodeDef_.outputs(0).tensor_type();
    return 0;
}

uint32_t TransDataKernel::DoCompute()
{
    if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 2)) {
        return kTransDataFailed;
    }
    // Guards the indexing of addresses 0 and 1 just below.
    if (ioAddrs_.size() < 2) {
        KERNEL_LOG_ERROR("TransData needs 2 io addresses, got %zu.", ioAddrs_.size());
        return kTransDataFailed;
    }
    // Applies to empty tensors as well, since the extents are not looked at until the converter
    // runs.
    if (ioAddrs_[0] == 0 || ioAddrs_[1] == 0) {
        KERNEL_LOG_ERROR("TransData input or output address is null.");
        return kTransDataFailed;
    }
    TransFormatArgs args;
    args.input_addr = ioAddrs_[0];
    args.src_format = src_format_;
    args.dst_format = dst_format_;
    args.src_shape = src_shape_;
    args.dst_shape = dst_shape_;
    args.data_type = data_type_;
    return TransFormat(args, ioAddrs_[1]) ? 0 : kTransDataFailed;
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(TransData, aicpu::TransDataKernel)
