// Launch-block parse of the base-interface kernels.
#include "aicpu/kernel_base.h"

#include <cstring>
#include <string>

#include "aicpu/log.h"

namespace aicpu {
namespace {

constexpr uint32_t kShapeTypeLen = sizeof(uint32_t);
constexpr uint32_t kShapeAndTypeLen = sizeof(FWKAdapter::ShapeAndType);
// Bytes of an unparsable node description shown in its error line.
constexpr size_t kNodeDefDumpBytes = 32;

std::string HexPrefix(const std::string &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    size_t n = bytes.size() < kNodeDefDumpBytes ? bytes.size() : kNodeDefDumpBytes;
    std::string out;
    out.reserve(n * 2 + 24);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    if (n < bytes.size()) {
        out += "...";
    }
    out += " (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// Rewrites the dims of one tensor's shape from a shape record.
void RewriteShape(aicpuops::Tensor *tensor, const FWKAdapter::ShapeAndType *record)
{
    aicpuops::TensorShape *shape = tensor->mutable_tensor_shape();
    shape->clear_dim();
    for (uint32_t j = 0; j < FWKAdapter::kMaxShapeDims; ++j) {
        int64_t size;
        std::memcpy(&size, reinterpret_cast<const uint8_t *>(record) + offsetof(FWKAdapter::ShapeAndType, dims) +
                               j * sizeof(int64_t),
                    sizeof(size));
        if (size == FWKAdapter::kDimEndFlag) {
            break;
        }
        shape->add_dim()->set_size(size);
    }
}

} // namespace

KernelBase::KernelBase(const std::string &kernelName)
    : kernelName_(kernelName),
      extendParamLen_(0),
      extendParamBase_(nullptr),
      paramHead_(nullptr),
      unknownShape_(false)
{
}

uint32_t KernelBase::Compute(void *param)
{
    uint32_t ret = ParseParam(param);
    if (ret != kKernelBaseSuccess) {
        KERNEL_LOG_ERROR("Kernel:%s ParseParam failed, ret=%u.", kernelName_.c_str(), ret);
        return ret;
    }
    return DoCompute();
}

uint64_t KernelBase::GetDataTypeSize(uint32_t dataType)
{
    switch (dataType) {
        case 0:
        case 3:
        case 8:
            return 4;
        case 1:
        case 6:
        case 7:
            return 2;
        case 2:
        case 4:
        case 12:
            return 1;
        case 9:
        case 10:
        case 11:
            return 8;
        default:
            KERNEL_LOG_ERROR("don't support input tensor types");
            return 0;
    }
}

uint32_t KernelBase::ParseParam(void *param)
{
    if (param == nullptr) {
        KERNEL_LOG_ERROR("Kernel:%s ParseParam param is null.", kernelName_.c_str());
        return kKernelBaseParseFailed;
    }
    paramHead_ = static_cast<AicpuParamHead *>(param);
    const uint32_t length = paramHead_->length;
    // length - 20 taken unsigned also refuses a length below the head size.
    if (length - kParamHeadSize > kMaxParamLen - kParamHeadSize) {
        KERNEL_LOG_ERROR("Kernel:%s param length=%u not in [%zu, %u].", kernelName_.c_str(), length,
                         static_cast<size_t>(kParamHeadSize), kMaxParamLen);
        return kKernelBaseParseFailed;
    }
    extendParamBase_ = static_cast<uint8_t *>(param) + kParamHeadSize;
    extendParamLen_ = length - kParamHeadSize;

    const uint32_t ioAddrNum = paramHead_->ioAddrNum;
    if (ioAddrNum != 0) {
        if (ioAddrNum > kMaxIoAddrNum) {
            KERNEL_LOG_ERROR("Kernel:%s param ioAddrNum=%u is over %u.", kernelName_.c_str(), ioAddrNum,
                             kMaxIoAddrNum);
            return kKernelBaseParseFailed;
        }
        const uint32_t addrLen = ioAddrNum * static_cast<uint32_t>(sizeof(uint64_t));
        if (extendParamLen_ < addrLen) {
            KERNEL_LOG_ERROR("Kernel:%s extend param is not enough for io addr, ioAddrNum=%u, extendParamLen=%u.",
                             kernelName_.c_str(), ioAddrNum, extendParamLen_);
            return kKernelBaseParseFailed;
        }
        ioAddrs_.reserve(ioAddrs_.size() + ioAddrNum);
        for (uint32_t i = 0; i < ioAddrNum; ++i) {
            uint64_t addr;
            std::memcpy(&addr, extendParamBase_ + i * sizeof(uint64_t), sizeof(addr));
            ioAddrs_.push_back(addr);
        }
        extendParamBase_ += addrLen;
        extendParamLen_ -= addrLen;
    }

    uint32_t ret = ParseNodeDef();
    if (ret != kKernelBaseSuccess) {
        return ret;
    }
    ret = ParseExtInfo();
    if (ret != kKernelBaseSuccess) {
        return ret;
    }
    if (unknownShape_) {
        KERNEL_LOG_INFO("Unknown shape op: %s", kernelName_.c_str());
        ret = UpdateInputShape();
        if (ret != kKernelBaseSuccess) {
            return ret;
        }
        ret = UpdateOutputShape();
        if (ret != kKernelBaseSuccess) {
            return ret;
        }
    }
    return ParseKernelParam();
}

uint32_t KernelBase::ParseExtendParam(uint32_t &value, const std::string &what)
{
    constexpr uint32_t needLen = sizeof(uint32_t);
    if (extendParamLen_ < needLen) {
        KERNEL_LOG_ERROR("Kernel:%s extend param is not enough for [%s] addr, needLen=%u, extendParamLen=%u.",
                         kernelName_.c_str(), what.c_str(), needLen, extendParamLen_);
        return kKernelBaseParseFailed;
    }
    if (extendParamBase_ == nullptr) {
        KERNEL_LOG_ERROR("Kernel:%s extend param for [%s] addr is invalid.", kernelName_.c_str(), what.c_str());
        return kKernelBaseParseFailed;
    }
    std::memcpy(&value, extendParamBase_, sizeof(value));
    extendParamBase_ += needLen;
    extendParamLen_ -= needLen;
    return kKernelBaseSuccess;
}

uint32_t KernelBase::ParseNodeDef()
{
    uint32_t nodeDefLen = 0;
    if (ParseExtendParam(nodeDefLen, "nodeDefLen") != kKernelBaseSuccess) {
        return kKernelBaseParseFailed;
    }
    if (nodeDefLen > extendParamLen_) {
        KERNEL_LOG_ERROR("Kernel:%s extend param is not enough for customizeAttr addr, nodeDefLen=%u, "
                         "extendParamLen=%u.",
                         kernelName_.c_str(), nodeDefLen, extendParamLen_);
        return kKernelBaseParseFailed;
    }
    std::string nodeDefStr(reinterpret_cast<const char *>(extendParamBase_), nodeDefLen);
    if (!nodeDef_.ParseFromString(nodeDefStr)) {
        // The bytes are binary and not terminated: show a bounded hex prefix.
        KERNEL_LOG_ERROR("parse %s KernelBase proto failed, nodeDef=%s.", kernelName_.c_str(),
                         HexPrefix(nodeDefStr).c_str());
        return kKernelBaseParseFailed;
    }
    extendParamBase_ += nodeDefLen;
    extendParamLen_ -= nodeDefLen;
    return kKernelBaseSuccess;
}

uint32_t KernelBase::ParseExtInfo()
{
    const uint32_t extInfoLength = paramHead_->extInfoLength;
    if (extInfoLength < FWKAdapter::kExtInfoHeadLen) {
        return kKernelBaseSuccess;
    }
    const uint64_t extInfoAddr = paramHead_->extInfoAddr;
    uint64_t offset = 0;
    while (true) {
        if (extInfoAddr == 0) {
            KERNEL_LOG_ERROR("Kernel:%s extInfo is nullptr, extInfoLength=%u, extInfoAddr=%p, offset=%zu.",
                             kernelName_.c_str(), extInfoLength, reinterpret_cast<void *>(extInfoAddr),
                             static_cast<size_t>(offset));
            return kKernelBaseParseFailed;
        }
        auto *entry = reinterpret_cast<FWKAdapter::ExtInfo *>(extInfoAddr + offset);
        const uint32_t infoType = entry->infoType;
        const uint32_t infoLen = entry->infoLen;
        // A record running past the extended information is never read.
        if (static_cast<uint64_t>(infoLen) > extInfoLength - offset - FWKAdapter::kExtInfoHeadLen) {
            KERNEL_LOG_ERROR("Kernel:%s extInfo record overruns extInfoLength=%u, infoType=%u, infoLen=%u, "
                             "offset=%zu.",
                             kernelName_.c_str(), extInfoLength, infoType, infoLen, static_cast<size_t>(offset));
            return kKernelBaseParseFailed;
        }
        uint32_t ret = kKernelBaseSuccess;
        switch (infoType) {
            case FWKAdapter::kInputShape:
                ret = ParseExtInputShape(entry);
                break;
            case FWKAdapter::kOutputShape:
                ret = ParseExtOutputShape(entry);
                break;
            case FWKAdapter::kShapeType:
                ret = ParseExtShapeType(entry);
                break;
            default:
                KERNEL_LOG_INFO("Kernel:%s ignore infoType=%d, infoLen=%u.", kernelName_.c_str(),
                                static_cast<int>(infoType), infoLen);
                break;
        }
        if (ret != kKernelBaseSuccess) {
            return ret;
        }
        offset += FWKAdapter::kExtInfoHeadLen + static_cast<uint64_t>(infoLen);
        if (offset + FWKAdapter::kExtInfoHeadLen > extInfoLength) {
            return kKernelBaseSuccess;
        }
    }
}

uint32_t KernelBase::ParseExtShapeType(const FWKAdapter::ExtInfo *extInfo)
{
    const uint32_t infoLen = extInfo->infoLen;
    if (infoLen != kShapeTypeLen) {
        KERNEL_LOG_ERROR("Kernel:%s parse ext shape type failed as infoLen must be %zu but %u.", kernelName_.c_str(),
                         static_cast<size_t>(kShapeTypeLen), infoLen);
        return kKernelBaseParseFailed;
    }
    unknownShape_ = true;
    return kKernelBaseSuccess;
}

uint32_t KernelBase::ParseExtInputShape(const FWKAdapter::ExtInfo *extInfo)
{
    const uint32_t infoLen = extInfo->infoLen;
    const int inputNum = nodeDef_.inputs_size();
    if (static_cast<uint64_t>(infoLen) != static_cast<uint64_t>(inputNum) * kShapeAndTypeLen) {
        KERNEL_LOG_ERROR("Kernel:%s parse ext input shape failed as infoLen must be "
                         "input_num[%d]*sizeof(ShapeAndType)[%zu], but %u.",
                         kernelName_.c_str(), inputNum, static_cast<size_t>(kShapeAndTypeLen), infoLen);
        return kKernelBaseParseFailed;
    }
    inputShapeAndType_.clear();
    auto *records = reinterpret_cast<uint8_t *>(const_cast<FWKAdapter::ExtInfo *>(extInfo)) +
                    FWKAdapter::kExtInfoHeadLen;
    for (int i = 0; i < inputNum; ++i) {
        inputShapeAndType_.push_back(reinterpret_cast<FWKAdapter::ShapeAndType *>(records + i * kShapeAndTypeLen));
    }
    return kKernelBaseSuccess;
}

uint32_t KernelBase::ParseExtOutputShape(const FWKAdapter::ExtInfo *extInfo)
{
    const uint32_t infoLen = extInfo->infoLen;
    const int outputNum = nodeDef_.outputs_size();
    if (static_cast<uint64_t>(infoLen) != static_cast<uint64_t>(outputNum) * kShapeAndTypeLen) {
        KERNEL_LOG_ERROR("Kernel:%s parse ext output shape failed as infoLen must be "
                         "output_num[%d]*sizeof(ShapeAndType)[%zu], but %u.",
                         kernelName_.c_str(), outputNum, static_cast<size_t>(kShapeAndTypeLen), infoLen);
        return kKernelBaseParseFailed;
    }
    outputShapeAndType_.clear();
    auto *records = reinterpret_cast<uint8_t *>(const_cast<FWKAdapter::ExtInfo *>(extInfo)) +
                    FWKAdapter::kExtInfoHeadLen;
    for (int i = 0; i < outputNum; ++i) {
        outputShapeAndType_.push_back(reinterpret_cast<FWKAdapter::ShapeAndType *>(records + i * kShapeAndTypeLen));
    }
    return kKernelBaseSuccess;
}

uint32_t KernelBase::UpdateInputShape()
{
    const size_t n = static_cast<size_t>(nodeDef_.inputs_size());
    for (size_t i = 0; i < n && i < inputShapeAndType_.size(); ++i) {
        RewriteShape(nodeDef_.mutable_inputs(static_cast<int>(i)), inputShapeAndType_[i]);
    }
    return kKernelBaseSuccess;
}

uint32_t KernelBase::UpdateOutputShape()
{
    const size_t n = static_cast<size_t>(nodeDef_.outputs_size());
    for (size_t i = 0; i < n && i < outputShapeAndType_.size(); ++i) {
        RewriteShape(nodeDef_.mutable_outputs(static_cast<int>(i)), outputShapeAndType_[i]);
    }
    return kKernelBaseSuccess;
}

} // namespace aicpu
