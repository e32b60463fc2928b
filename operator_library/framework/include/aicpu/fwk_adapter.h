/*
 * The launch block and its extended information, as the scheduler writes
 * them. Every structure is packed and little-endian; 64-bit fields may be
 * unaligned, so read them through these structures (or memcpy), never through
 * a cast to a plain uint64_t pointer.
 *
 * Launch block:
 *   AicpuParamHead (20 bytes)
 *   u64 io addresses x ioAddrNum (inputs, then outputs)
 *   u32 nodeDefLen
 *   nodeDefLen bytes of serialized aicpuops::NodeDef
 * Extended information (at extInfoAddr, extInfoLength bytes): entries of
 *   u32 infoType, u32 infoLen, infoLen bytes of record.
 */
#ifndef AICPU_FWK_ADAPTER_H
#define AICPU_FWK_ADAPTER_H

#include <cstddef>
#include <cstdint>

namespace aicpu {

#pragma pack(push, 1)
struct AicpuParamHead {
    uint32_t length;         // whole block in bytes, head included
    uint32_t ioAddrNum;      // io addresses that follow the head
    uint32_t extInfoLength;  // bytes of extended information
    uint64_t extInfoAddr;    // address of the extended information
};
#pragma pack(pop)
static_assert(sizeof(AicpuParamHead) == 20, "AicpuParamHead is 20 packed bytes");

// Block layout of a block launch: how many blocks and which one this is.
#pragma pack(push, 1)
struct BlkDimInfo {
    uint32_t blockNum;
    uint32_t blockId;
};
#pragma pack(pop)
static_assert(sizeof(BlkDimInfo) == 8, "BlkDimInfo is 8 bytes");

// Limits of the base-interface launch block.
constexpr uint32_t kParamHeadSize = sizeof(AicpuParamHead);
constexpr uint32_t kMaxParamLen = 10240;
constexpr uint32_t kMaxIoAddrNum = 1024;

namespace FWKAdapter {

enum ExtInfoType : uint32_t {
    kShapeType = 0,
    kInputShape = 1,
    kOutputShape = 2,
    kSessionInfo = 5,
    kBitMap = 6,
    kTopicType = 7,
    kAsyncWait = 8,
    kUnknownShapeInputIndex = 9,
    kUnknownShapeOutputIndex = 10,
    kWorkspaceInfo = 11,
};

constexpr uint32_t kMaxShapeDims = 8;
constexpr int64_t kDimEndFlag = INT64_MIN;  // 0x8000000000000000
constexpr uint32_t kMaxTensorDescDims = 32;

#pragma pack(push, 1)
// Head of one extended-information entry; infoLen record bytes follow.
struct ExtInfo {
    uint32_t infoType;
    uint32_t infoLen;
    char infoMsg[0];
};

// Shape of one input or output: dims end at kDimEndFlag or after 8 values.
struct ShapeAndType {
    int32_t type;
    int64_t dims[kMaxShapeDims];
};

struct SessionInfo {
    uint64_t sessionId;
    uint64_t kernelId;
    uint8_t sessFlag;  // nonzero: keyed by the session, zero: by the stream
};

struct AsyncWait {
    uint8_t waitType;
    uint32_t waitId;
    uint8_t reserved[12];
};

struct WorkspaceInfo {
    uint64_t size;
    uint64_t addr;
};

// Descriptor in device memory that an io address points at when its index is
// listed in an entry of type 9 or 10. shape[0] is the dimension count.
struct TensorDesc {
    uint64_t dataAddr;
    uint8_t reserved[16];
    int64_t shape[kMaxTensorDescDims + 1];
    int64_t shapeCopy[kMaxTensorDescDims + 1];
};
#pragma pack(pop)

static_assert(sizeof(ExtInfo) == 8, "ExtInfo head is 8 bytes");
static_assert(sizeof(ShapeAndType) == 68, "ShapeAndType is 68 bytes");
static_assert(sizeof(SessionInfo) == 17, "SessionInfo is 17 bytes");
static_assert(sizeof(AsyncWait) == 17, "AsyncWait is 17 bytes");
static_assert(sizeof(WorkspaceInfo) == 16, "WorkspaceInfo is 16 bytes");
static_assert(offsetof(TensorDesc, shape) == 24, "TensorDesc shape at 24");
static_assert(offsetof(TensorDesc, shapeCopy) == 288, "TensorDesc shapeCopy at 288");
static_assert(sizeof(TensorDesc) == 552, "TensorDesc uses 552 bytes");

constexpr uint32_t kExtInfoHeadLen = sizeof(ExtInfo);

} // namespace FWKAdapter
} // namespace aicpu

#endif // AICPU_FWK_ADAPTER_H
