// Reading a context-interface launch: io addresses, extended information,
// tensor update and output-shape write-back. The cache itself is in
// cpu_kernel_cache.cc, the launch runs in cpu_kernel_run.cc.
#include "aicpu/cpu_kernel_cache.h"

#include <cstring>

#include "aicpu/log.h"

namespace aicpu {
namespace {

// Moves launch data between raw device memory and a kernel context. ParseIoAddr splits the
// parameter block into io addresses and the node description, and ParseExtMsg fills an ExtInfoMsg
// from the extended records. UpdateTensor then applies both to the context's tensors, and
// UpdateFWKOutputShape copies the final output shapes back. The write-back depends on UpdateTensor
// having run, since that stores the output descriptor addresses it uses. The message keeps
// pointers into the extended information, so that memory must stay valid until the write-back is
// done.
constexpr uint32_t kOk = 0;
constexpr uint32_t kFail = 1;
constexpr size_t kShapeAndTypeSize = sizeof(FWKAdapter::ShapeAndType);

// The body of a record starts directly after its fixed-length head; infoLen counts this body only.
const uint8_t *RecordOf(const FWKAdapter::ExtInfo *extInfo)
{
    return reinterpret_cast<const uint8_t *>(extInfo) + FWKAdapter::kExtInfoHeadLen;
}

// Reads through memcpy because the address may not be aligned for T, where a plain dereference
// would be undefined. T must be trivially copyable, and the caller must have checked that
// sizeof(T) bytes are there.
template <typename T>
T ReadAt(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Slot i of a TensorDesc shape array, which may be unaligned device memory.
int64_t DescSlot(uint64_t descAddr, size_t field, size_t slot)
{
    // The slot counts 8-byte values from the start of the field: slot 0 is at the field itself,
    // slot 3 is 24 bytes further on.
    return ReadAt<int64_t>(reinterpret_cast<const uint8_t *>(descAddr) + field + slot * sizeof(int64_t));
}

// Counterpart of DescSlot, with the same slot numbering. Neither checks the slot, so callers must
// compare the rank with kMaxTensorDescDims first.
void WriteDescSlot(uint64_t descAddr, size_t field, size_t slot, int64_t value)
{
    std::memcpy(reinterpret_cast<uint8_t *>(descAddr) + field + slot * sizeof(int64_t), &value, sizeof(value));
}

int64_t RecordDim(const FWKAdapter::ShapeAndType *record, size_t j)
{
    return ReadAt<int64_t>(reinterpret_cast<const uint8_t *>(record) + offsetof(FWKAdapter::ShapeAndType, dims) +
                           j * sizeof(int64_t));
}

// Writes into the launch's own record, not a copy, which is how an output shape reaches whoever
// reads the extended information. j must be below kMaxShapeDims.
void WriteRecordDim(FWKAdapter::ShapeAndType *record, size_t j, int64_t value)
{
    std::memcpy(reinterpret_cast<uint8_t *>(record) + offsetof(FWKAdapter::ShapeAndType, dims) + j * sizeof(int64_t),
                &value, sizeof(value));
}

uint64_t DescDataAddr(uint64_t descAddr)
{
    return ReadAt<uint64_t>(reinterpret_cast<const uint8_t *>(descAddr) + offsetof(FWKAdapter::TensorDesc, dataAddr));
}

// The data size of a tensor after its shape update; a size that cannot be
// computed is stored as 0, never as the huge unsigned image of -1.
void SetDataSizeFromShape(Tensor *t)
{
    const int64_t size = t->CalcDataSizeByShape();
    t->SetDataSize(size < 0 ? 0 : static_cast<uint64_t>(size));
}

} // namespace

// Steps through the records, each a head followed by infoLen bytes, and calls visit on each one.
// The first nonzero result of visit ends the walk and is returned. With a head of H bytes, bodies
// of 4 and 8 bytes and a length of 2H + 12, the records start at 0 and H + 4, and the walk ends at
// 2H + 12.
uint32_t CpuKernelCache::WalkExtInfo(const AicpuParamHead *head,
                                     const std::function<uint32_t(FWKAdapter::ExtInfo *)> &visit)
{
    const uint32_t extInfoLength = head->extInfoLength;
    // Too short for even one head means no extended information. This is success, and the address
    // is not looked at, so it may be 0.
    if (extInfoLength < FWKAdapter::kExtInfoHeadLen) {
        return kOk;
    }
    const uint64_t base = head->extInfoAddr;
    uint64_t offset = 0;
    while (true) {
        if (base == 0) {
            FWK_LOG_ERROR("Extend info is nullptr, extInfo length[%u], extend info addr[%p], offset[%u].",
                          extInfoLength, reinterpret_cast<void *>(base), static_cast<uint32_t>(offset));
            return kFail;
        }
        auto *entry = reinterpret_cast<FWKAdapter::ExtInfo *>(base + offset);
        const uint32_t infoLen = entry->infoLen;
        // At this point offset plus one head fits in extInfoLength, by the check before the loop
        // or the one at its end, so the unsigned subtraction cannot wrap. The comparison keeps the
        // body inside the total before visit reads it.
        if (static_cast<uint64_t>(infoLen) > extInfoLength - offset - FWKAdapter::kExtInfoHeadLen) {
            FWK_LOG_ERROR("Extend info record overruns, extInfo length[%u], infoType[%u], infoLen[%u], offset[%lu].",
                          extInfoLength, static_cast<uint32_t>(entry->infoType), infoLen,
                          static_cast<unsigned long>(offset));
            return kFail;
        }
        const uint32_t ret = visit(entry);
        if (ret != kOk) {
            return ret;
        }
        offset += FWKAdapter::kExtInfoHeadLen + static_cast<uint64_t>(infoLen);
        // Ends the walk when no further head fits. Leftover bytes shorter than a head are ignored
        // rather than treated as an error.
        if (offset + FWKAdapter::kExtInfoHeadLen > extInfoLength) {
            return kOk;
        }
    }
}

// Reads the part after the head: ioAddrNum 8-byte addresses, a 4-byte length, then the node
// description. Addresses are appended, so ioAddrs should come in empty; CheckTensorCounts later
// compares its size with the number of tensors.
uint32_t CpuKernelCache::ParseIoAddr(AicpuParamHead *paramHead, std::vector<uint64_t> &ioAddrs, char *&nodeDef,
                                     uint32_t &nodeDefLen)
{
    uint8_t *cursor = reinterpret_cast<uint8_t *>(paramHead) + kParamHeadSize;
    // The length field covers the head too, so the head is taken off before the rest is measured.
    uint64_t remaining = static_cast<uint64_t>(paramHead->length) - kParamHeadSize;
    const uint32_t ioAddrNum = paramHead->ioAddrNum;
    if (ioAddrNum != 0) {
        // Widened to 64 bits before multiplying, so a large ioAddrNum cannot wrap round to a small
        // need and pass the check.
        const uint64_t need = static_cast<uint64_t>(ioAddrNum) * sizeof(uint64_t);
        if (remaining < need) {
            FWK_LOG_ERROR("Extend param is not enough for io addr, ioAddrNum[%u], extend_param_len[%u].", ioAddrNum,
                          static_cast<uint32_t>(remaining));
            return kFail;
        }
        ioAddrs.reserve(ioAddrs.size() + ioAddrNum);
        for (uint32_t i = 0; i < ioAddrNum; ++i) {
            ioAddrs.push_back(ReadAt<uint64_t>(cursor + i * sizeof(uint64_t)));
        }
        cursor += need;
        remaining -= need;
    }
    if (remaining < sizeof(uint32_t)) {
        FWK_LOG_ERROR("Extend param is not enough for addr, needLen[%zu], extend_param_len[%u].", sizeof(uint32_t),
                      static_cast<uint32_t>(remaining));
        return kFail;
    }
    // The length follows the addresses directly. With 128 bytes after the head and 3 addresses,
    // 128 - 24 = 104 bytes remain, of which 4 hold the length, so a description of up to 100 bytes
    // is accepted.
    nodeDefLen = ReadAt<uint32_t>(cursor);
    // The description must lie inside the block.
    if (static_cast<uint64_t>(nodeDefLen) > remaining - sizeof(uint32_t)) {
        FWK_LOG_ERROR("Extend param is not enough for node def, nodedef length[%u], extend_param_len[%u].",
                      nodeDefLen, static_cast<uint32_t>(remaining - sizeof(uint32_t)));
        return kFail;
    }
    // Points into the parameter block and is not a copy: the block must outlive its use, and the
    // text has to be read with nodeDefLen, not up to a zero byte.
    nodeDef = reinterpret_cast<char *>(cursor + sizeof(uint32_t));
    FWK_LOG_INFO("Parse io addr success, io number[%zu], nodedef length[%u]", ioAddrs.size(), nodeDefLen);
    return kOk;
}

// Dispatches each record by type to its parser; a parser's failure stops the walk and becomes the
// result. Fields whose record does not occur keep the value they came in with, apart from
// async_flag.
uint32_t CpuKernelCache::ParseExtMsg(AicpuParamHead *paramHead, ExtInfoMsg &extInfoMsg)
{
    FWK_LOG_INFO("Parse extend info and update shape begin");
    // Cleared here because the wait record below only ever sets it.
    extInfoMsg.async_flag = false;
    return WalkExtInfo(paramHead, [&extInfoMsg](FWKAdapter::ExtInfo *entry) -> uint32_t {
        const int32_t infoType = static_cast<int32_t>(entry->infoType);
        switch (infoType) {
            case FWKAdapter::kShapeType:
                return ParseExtShapeType(entry, extInfoMsg.unknown_shape);
            case FWKAdapter::kInputShape:
                // Shape records count only if unknown_shape is already true when they are met, so
                // the order of the records matters. While it is false they are skipped without a
                // length check.
                return extInfoMsg.unknown_shape ? ParseExtShapeAndType(entry, extInfoMsg.input_shape_and_type) : kOk;
            case FWKAdapter::kOutputShape:
                return extInfoMsg.unknown_shape ? ParseExtShapeAndType(entry, extInfoMsg.output_shape_and_type) : kOk;
            case FWKAdapter::kSessionInfo:
                extInfoMsg.has_sess_info = true;
                return ParseExtSessionInfo(entry, extInfoMsg.kernel_id);
            case FWKAdapter::kBitMap:
                return ParseExtBitMap(entry, extInfoMsg.unknown_shape);
            case FWKAdapter::kTopicType:
                return ParseExtTopicTypeDeviceType(entry, extInfoMsg.devicetype_host_flag);
            case FWKAdapter::kAsyncWait: {
                const uint32_t ret = ParseAsyncWait(entry, extInfoMsg.wait_type, extInfoMsg.wait_id);
                // Only wait types other than 0 and 2 mark the launch as asynchronous: type 1 sets
                // the flag, type 2 leaves it false. wait_type and wait_id are filled in either
                // way.
                if (ret == kOk && extInfoMsg.wait_type != 0 && extInfoMsg.wait_type != 2) {
                    extInfoMsg.async_flag = true;
                }
                return ret;
            }
            case FWKAdapter::kUnknownShapeInputIndex:
                return ParseExtUnknownShapeIndex(entry, extInfoMsg.unknown_shape_input_index_addr);
            case FWKAdapter::kUnknownShapeOutputIndex:
                return ParseExtUnknownShapeIndex(entry, extInfoMsg.unknown_shape_output_index_addr);
            case FWKAdapter::kWorkspaceInfo:
                return ParseExtWorkSpaceInfo(entry, extInfoMsg.workspace_size, extInfoMsg.workspace_addr);
            default:
                // An unknown type is not an error. The walk can step over it because infoLen was
                // already checked.
                FWK_LOG_INFO("Ignore infoType[%d], infoLen[%u].", infoType, static_cast<uint32_t>(entry->infoLen));
                return kOk;
        }
    });
}

// The presence of the record is what counts: its 4-byte value is not read, only its length is
// checked.
uint32_t CpuKernelCache::ParseExtShapeType(const FWKAdapter::ExtInfo *extInfo, bool &unknownShape)
{
    if (extInfo->infoLen != sizeof(uint32_t)) {
        FWK_LOG_ERROR("Parse extend shape type failed, as info length must be [%zu], but got [%u].",
                      sizeof(uint32_t), static_cast<uint32_t>(extInfo->infoLen));
        return kFail;
    }
    unknownShape = true;
    FWK_LOG_INFO("Kernel has unknown shape.");
    return kOk;
}

// Collects pointers to the records instead of copies, so that UpdateFWKOutputShape can later write
// into the same memory. Entry i belongs to input or output i.
uint32_t CpuKernelCache::ParseExtShapeAndType(FWKAdapter::ExtInfo *extInfo,
                                              std::vector<FWKAdapter::ShapeAndType *> &shapeAndType)
{
    const uint32_t infoLen = extInfo->infoLen;
    FWK_LOG_INFO("Parse extend shape and type, size[%u].", static_cast<uint32_t>(infoLen / kShapeAndTypeSize));
    // A partial record at the end would be read past the body, so the length must divide evenly.
    // An empty body passes and adds nothing.
    if (infoLen % kShapeAndTypeSize != 0) {
        FWK_LOG_ERROR("Parse extend info length[%u] failed, must be integer multiple of the [%zu].", infoLen,
                      kShapeAndTypeSize);
        return kFail;
    }
    auto *records = reinterpret_cast<uint8_t *>(extInfo) + FWKAdapter::kExtInfoHeadLen;
    for (uint32_t i = 0; i < infoLen / kShapeAndTypeSize; ++i) {
        shapeAndType.push_back(reinterpret_cast<FWKAdapter::ShapeAndType *>(records + i * kShapeAndTypeSize));
    }
    return kOk;
}

// Takes only the kernel id, the key under which the cache looks up and stores a context.
uint32_t CpuKernelCache::ParseExtSessionInfo(const FWKAdapter::ExtInfo *extInfo, uint64_t &kernelId)
{
    FWK_LOG_INFO("Parse extend session info.");
    if (extInfo->infoLen != sizeof(FWKAdapter::SessionInfo)) {
        FWK_LOG_ERROR("Parse extend session info failed, as info length must be [%zu], but got [%u].",
                      sizeof(FWKAdapter::SessionInfo), static_cast<uint32_t>(extInfo->infoLen));
        return kFail;
    }
    kernelId = ReadAt<uint64_t>(RecordOf(extInfo) + offsetof(FWKAdapter::SessionInfo, kernelId));
    return kOk;
}

uint32_t CpuKernelCache::ParseExtBitMap(const FWKAdapter::ExtInfo *extInfo, bool &unknownShape)
{
    if (extInfo->infoLen != sizeof(uint64_t)) {
        FWK_LOG_ERROR("Parse extend bitmap failed, as info length must be [%zu], but got [%u].", sizeof(uint64_t),
                      static_cast<uint32_t>(extInfo->infoLen));
        return kFail;
    }
    // The lowest bit is inverted: set means known shapes. A bitmap of 3 gives false, a bitmap of 2
    // gives true. This overwrites an earlier result, so a later bitmap record can undo a shape
    // type record.
    unknownShape = (ReadAt<uint64_t>(RecordOf(extInfo)) & 1u) == 0;
    FWK_LOG_INFO("Unknown_shape is [%d].", unknownShape ? 1 : 0);
    return kOk;
}

uint32_t CpuKernelCache::ParseExtTopicTypeDeviceType(const FWKAdapter::ExtInfo *extInfo, bool &devicetypeHostFlag)
{
    if (extInfo->infoLen != sizeof(uint32_t)) {
        FWK_LOG_ERROR("Parse extend topictype failed, as info length must be [%zu], but got [%u].", sizeof(uint32_t),
                      static_cast<uint32_t>(extInfo->infoLen));
        return kFail;
    }
    // Only bit 7 is used: a value of 128 gives (128 >> 7) & 1 = 1 and sets the flag, while 127
    // gives 0 and clears it.
    devicetypeHostFlag = ((ReadAt<uint32_t>(RecordOf(extInfo)) >> 7) & 1u) != 0;
    FWK_LOG_INFO("devicetype_host_flag is [%d].", devicetypeHostFlag ? 1 : 0);
    return kOk;
}

uint32_t CpuKernelCache::ParseAsyncWait(const FWKAdapter::ExtInfo *extInfo, uint8_t &waitType, uint32_t &waitId)
{
    if (extInfo->infoLen != sizeof(FWKAdapter::AsyncWait)) {
        FWK_LOG_ERROR("Parse extend async wait failed, as info length must be [%zu], but got [%u].",
                      sizeof(FWKAdapter::AsyncWait), static_cast<uint32_t>(extInfo->infoLen));
        return kFail;
    }
    waitType = ReadAt<uint8_t>(RecordOf(extInfo));
    // The id is read at its offset in the struct rather than one byte after the type, because the
    // compiler may place padding between them.
    waitId = ReadAt<uint32_t>(RecordOf(extInfo) + offsetof(FWKAdapter::AsyncWait, waitId));
    FWK_LOG_INFO("async wait type [%u], notify_id[%u].", static_cast<uint32_t>(waitType), waitId);
    return kOk;
}

// Records which tensors pass a descriptor instead of a plain data address. The indexes are not
// checked here, as the number of tensors is not known yet; CheckTensorCounts does that later.
uint32_t CpuKernelCache::ParseExtUnknownShapeIndex(const FWKAdapter::ExtInfo *extInfo,
                                                   std::map<uint32_t, uint64_t> &unknownShapeIndexAddr)
{
    const uint32_t infoLen = extInfo->infoLen;
    if (infoLen % sizeof(uint32_t) != 0) {
        FWK_LOG_ERROR("Parse unknown shape index extend info length[%u] failed, must be integer multiple of the "
                      "[%zu].",
                      infoLen, sizeof(uint32_t));
        return kFail;
    }
    const uint32_t count = infoLen / static_cast<uint32_t>(sizeof(uint32_t));
    FWK_LOG_INFO("Parse extend unknown shape index, size[%u].", count);
    for (uint32_t i = 0; i < count; ++i) {
        // The 0 is a placeholder that UpdateInput or UpdateOutput replaces with the descriptor
        // address. An index listed twice gives one entry.
        unknownShapeIndexAddr[ReadAt<uint32_t>(RecordOf(extInfo) + i * sizeof(uint32_t))] = 0;
    }
    return kOk;
}

// Delivers the workspace of the whole launch; dividing it among blocks is left to the cache
// lookup.
uint32_t CpuKernelCache::ParseExtWorkSpaceInfo(const FWKAdapter::ExtInfo *extInfo, uint64_t &workspaceSize,
                                               uint64_t &workspaceAddr)
{
    if (extInfo->infoLen != sizeof(FWKAdapter::WorkspaceInfo)) {
        FWK_LOG_ERROR("Parse extend workspace_size info failed, as info length must be [%zu], but got [%u].",
                      sizeof(FWKAdapter::WorkspaceInfo), static_cast<uint32_t>(extInfo->infoLen));
        return kFail;
    }
    workspaceSize = ReadAt<uint64_t>(RecordOf(extInfo));
    workspaceAddr = ReadAt<uint64_t>(RecordOf(extInfo) + offsetof(FWKAdapter::WorkspaceInfo, addr));
    FWK_LOG_DEBUG("workspace size info, workspace_size [%lu].", static_cast<unsigned long>(workspaceSize));
    return kOk;
}

// Appends dimensions up to the end marker. A record that uses all kMaxShapeDims slots has no
// marker, so the loop bound ends it. A marker in the first slot adds no dimension, which leaves an
// empty list.
void CpuKernelCache::GetDimsFromShapeAndType(const FWKAdapter::ShapeAndType *shapeAndType,
                                             std::vector<int64_t> &dims)
{
    for (uint32_t j = 0; j < FWKAdapter::kMaxShapeDims; ++j) {
        const int64_t d = RecordDim(shapeAndType, j);
        if (d == FWKAdapter::kDimEndFlag) {
            break;
        }
        FWK_LOG_INFO("Get extend shape[%u] is [%ld]", j, static_cast<long>(d));
        dims.push_back(d);
    }
}

// Appends exactly len values, without looking for an end marker: the descriptor format states its
// rank in advance. The caller must have checked len.
void CpuKernelCache::GetDimsFromArrays(const int64_t *shape, size_t len, std::vector<int64_t> &dims)
{
    for (size_t i = 0; i < len; ++i) {
        int64_t d;
        // The pointer may be unaligned, so the value is copied bytewise instead of being read as
        // shape[i].
        std::memcpy(&d, reinterpret_cast<const uint8_t *>(shape) + i * sizeof(int64_t), sizeof(d));
        FWK_LOG_INFO("Get arrays shape[%zu] is [%ld]", i, static_cast<long>(d));
        dims.push_back(d);
    }
}

namespace {

// The launch must carry one io address per tensor, a shape record per tensor
// when its shapes are unknown, and list only indexes of its own tensors.
uint32_t CheckTensorCounts(const std::vector<uint64_t> &ioAddrs, const ExtInfoMsg &extInfoMsg, size_t nIn,
                           size_t nOut)
{
    if (ioAddrs.size() != nIn + nOut) {
        FWK_LOG_ERROR("Addr number[%zu] is not equal to the sum of inputs[%zu] and output[%zu].", ioAddrs.size(), nIn,
                      nOut);
        return kFail;
    }
    // Must hold before the updates run, since they index the shape records by tensor number
    // without a further check.
    if (extInfoMsg.unknown_shape &&
        (extInfoMsg.input_shape_and_type.size() != nIn || extInfoMsg.output_shape_and_type.size() != nOut)) {
        FWK_LOG_ERROR("Input shape_and_type size error, input size[%zu], input shape_and_type size[%zu], output "
                      "size[%zu], output shape_and_type size[%zu].",
                      nIn, extInfoMsg.input_shape_and_type.size(), nOut, extInfoMsg.output_shape_and_type.size());
        return kFail;
    }
    // The write-back and the updates look tensors up by these indexes, so one that names no tensor
    // is refused here, before any tensor is changed.
    for (const auto &entry : extInfoMsg.unknown_shape_input_index_addr) {
        if (entry.first >= nIn) {
            FWK_LOG_ERROR("Unknown shape input index[%u] is not less than inputs[%zu].", entry.first, nIn);
            return kFail;
        }
    }
    for (const auto &entry : extInfoMsg.unknown_shape_output_index_addr) {
        if (entry.first >= nOut) {
            FWK_LOG_ERROR("Unknown shape output index[%u] is not less than outputs[%zu].", entry.first, nOut);
            return kFail;
        }
    }
    return kOk;
}

// Replaces the tensor's dimensions. The what and i arguments serve only the error message.
uint32_t SetShape(Tensor &t, const std::vector<int64_t> &dims, const char *what, size_t i)
{
    auto shape = t.GetTensorShape();
    if (shape == nullptr) {
        FWK_LOG_ERROR("Get %s[%zu] shape failed.", what, i);
        return kFail;
    }
    shape->SetDimSizes(dims);
    return kOk;
}

// An input listed as unknown-shape: its io address is a tensor descriptor
// holding the data address and the shape.
uint32_t ApplyInputDesc(Tensor &t, uint64_t desc, size_t i)
{
    if (desc == 0) {
        FWK_LOG_ERROR("Input[%zu] tensor desc addr is null.", i);
        return kFail;
    }
    const int64_t rank = DescSlot(desc, offsetof(FWKAdapter::TensorDesc, shape), 0);
    // The rank comes from device memory and controls how many slots are read next, so it is
    // limited on both sides. A negative one would turn into a huge size_t. Rank 0 is accepted and
    // gives an empty list.
    if (rank < 0 || rank > static_cast<int64_t>(FWKAdapter::kMaxTensorDescDims)) {
        FWK_LOG_ERROR("Max shape size[%lld], but got input[%zu] shape size[%lld]",
                      static_cast<long long>(FWKAdapter::kMaxTensorDescDims), i, static_cast<long long>(rank));
        return kFail;
    }
    std::vector<int64_t> dims;
    // Slot 0 holds the rank, so the dimensions start 8 bytes into the shape array.
    CpuKernelCache::GetDimsFromArrays(
        reinterpret_cast<const int64_t *>(desc + offsetof(FWKAdapter::TensorDesc, shape) + sizeof(int64_t)),
        static_cast<size_t>(rank), dims);
    if (SetShape(t, dims, "input", i) != kOk) {
        return kFail;
    }
    // The kernel gets the data address stored in the descriptor, not the address of the descriptor
    // itself.
    t.SetData(reinterpret_cast<void *>(DescDataAddr(desc)));
    return kOk;
}

// Sets address, shape and size of one input, in that order, because the size is computed from the
// final shape. The io address means a descriptor or the data itself, depending on whether the
// index is listed.
uint32_t UpdateInput(const std::vector<uint64_t> &ioAddrs, ExtInfoMsg &extInfoMsg, CpuKernelContext &ctx, size_t i)
{
    Tensor *t = ctx.Input(static_cast<uint32_t>(i));
    if (t == nullptr) {
        FWK_LOG_ERROR("Get input[%zu] failed.", i);
        return kFail;
    }
    auto listed = extInfoMsg.unknown_shape_input_index_addr.find(static_cast<uint32_t>(i));
    if (listed != extInfoMsg.unknown_shape_input_index_addr.end()) {
        listed->second = ioAddrs[i];
        if (ApplyInputDesc(*t, ioAddrs[i], i) != kOk) {
            return kFail;
        }
    } else {
        t->SetData(reinterpret_cast<void *>(ioAddrs[i]));
    }
    // Runs after the descriptor step, so if an input has both, the shape from the extended record
    // replaces the one from the descriptor.
    if (extInfoMsg.unknown_shape) {
        std::vector<int64_t> dims;
        CpuKernelCache::GetDimsFromShapeAndType(extInfoMsg.input_shape_and_type[i], dims);
        if (SetShape(*t, dims, "input", i) != kOk) {
            return kFail;
        }
    }
    // Checked after both possible shape sources, so it covers the shape the kernel will see. Zero
    // elements are allowed, and a negative count fails the launch.
    const int64_t n = t->NumElements();
    if (n < 0) {
        FWK_LOG_ERROR("Input[%zu] data elements number must be >= 0, got size[%lld].", i, static_cast<long long>(n));
        return kFail;
    }
    SetDataSizeFromShape(t);
    FWK_LOG_INFO("Set input[%zu] addr[%lu] success.", i, static_cast<unsigned long>(ioAddrs[i]));
    return kOk;
}

// Output addresses follow the input addresses in ioAddrs: with 2 inputs, output 0 uses entry 2.
// Unlike an input, a listed output takes only the data address from its descriptor, as the shape
// there is written after the run.
uint32_t UpdateOutput(const std::vector<uint64_t> &ioAddrs, ExtInfoMsg &extInfoMsg, CpuKernelContext &ctx, size_t nIn,
                      size_t i)
{
    const uint64_t a = ioAddrs[nIn + i];
    Tensor *t = ctx.Output(static_cast<uint32_t>(i));
    if (t == nullptr) {
        FWK_LOG_ERROR("Get output[%zu] failed.", i);
        return kFail;
    }
    auto listed = extInfoMsg.unknown_shape_output_index_addr.find(static_cast<uint32_t>(i));
    if (listed != extInfoMsg.unknown_shape_output_index_addr.end()) {
        if (a == 0) {
            FWK_LOG_ERROR("Output[%zu] tensor desc addr is null.", i);
            return kFail;
        }
        // Kept for UpdateFWKOutputShape, which finds the descriptor to write to through this map
        // entry.
        listed->second = a;
        t->SetData(reinterpret_cast<void *>(DescDataAddr(a)));
    } else {
        t->SetData(reinterpret_cast<void *>(a));
    }
    if (extInfoMsg.unknown_shape) {
        std::vector<int64_t> dims;
        CpuKernelCache::GetDimsFromShapeAndType(extInfoMsg.output_shape_and_type[i], dims);
        if (SetShape(*t, dims, "output", i) != kOk) {
            return kFail;
        }
    }
    // The count is enforced only if no output of the launch has an open shape. Otherwise a
    // negative count may simply mean the shape is not decided yet, and the data size is then
    // stored as 0.
    if (!extInfoMsg.unknown_shape && extInfoMsg.unknown_shape_output_index_addr.empty()) {
        const int64_t n = t->NumElements();
        if (n < 0) {
            FWK_LOG_ERROR("Output[%zu] data elements number must be >= 0 when known shape, got size[%lld].", i,
                          static_cast<long long>(n));
            return kFail;
        }
    }
    SetDataSizeFromShape(t);
    FWK_LOG_INFO("Set output[%zu] addr[%lu] success.", i, static_cast<unsigned long>(a));
    return kOk;
}

} // namespace

// Applies the launch to a new or a reused context. The counts are checked before the first change;
// after that the first failing tensor ends the update, and those before it keep their new values.
uint32_t CpuKernelCache::UpdateTensor(const std::vector<uint64_t> &ioAddrs, ExtInfoMsg &extInfoMsg,
                                      CpuKernelContext &ctx)
{
    FWK_LOG_INFO("Update tensor info begin");
    const size_t nIn = ctx.GetInputsSize();
    const size_t nOut = ctx.GetOutputsSize();
    if (CheckTensorCounts(ioAddrs, extInfoMsg, nIn, nOut) != kOk) {
        return kFail;
    }
    for (size_t i = 0; i < nIn; ++i) {
        if (UpdateInput(ioAddrs, extInfoMsg, ctx, i) != kOk) {
            return kFail;
        }
    }
    for (size_t i = 0; i < nOut; ++i) {
        if (UpdateOutput(ioAddrs, extInfoMsg, ctx, nIn, i) != kOk) {
            return kFail;
        }
    }
    FWK_LOG_INFO("Update tensor info success.");
    return kOk;
}

// Reports the shapes the output tensors now hold through up to two channels: the extended shape
// records when unknown_shape is set, and the descriptors of listed outputs. Both can apply to the
// same output. With neither, it does nothing and succeeds.
uint32_t CpuKernelCache::UpdateFWKOutputShape(ExtInfoMsg &extInfoMsg, CpuKernelContext &ctx)
{
    if (extInfoMsg.unknown_shape) {
        const size_t nOut = ctx.GetOutputsSize();
        // Only a lower bound is needed, since the loop reads one record per output.
        if (extInfoMsg.output_shape_and_type.size() < nOut) {
            FWK_LOG_ERROR("Output shape_and_type size[%zu] is less than outputs[%zu].",
                          extInfoMsg.output_shape_and_type.size(), nOut);
            return kFail;
        }
        for (size_t i = 0; i < nOut; ++i) {
            Tensor *t = ctx.Output(static_cast<uint32_t>(i));
            if (t == nullptr) {
                FWK_LOG_ERROR("Get output[%zu] failed.", i);
                return kFail;
            }
            auto shape = t->GetTensorShape();
            if (shape == nullptr) {
                FWK_LOG_ERROR("Get output[%zu] shape failed.", i);
                return kFail;
            }
            // The rank was chosen at run time, so it is checked before writing: a larger one would
            // run past the fixed dims array of the record.
            const int32_t rank = shape->GetDims();
            if (rank > static_cast<int32_t>(FWKAdapter::kMaxShapeDims)) {
                FWK_LOG_ERROR("Max shape size[%u], but got output[%zu] shape size[%d]", FWKAdapter::kMaxShapeDims, i,
                              rank);
                return kFail;
            }
            FWKAdapter::ShapeAndType *record = extInfoMsg.output_shape_and_type[i];
            for (int32_t j = 0; j < rank; ++j) {
                WriteRecordDim(record, static_cast<size_t>(j), shape->GetDimSize(j));
            }
            // A shorter rank ends with the marker, as the record format says.
            if (rank < static_cast<int32_t>(FWKAdapter::kMaxShapeDims)) {
                WriteRecordDim(record, static_cast<size_t>(rank), FWKAdapter::kDimEndFlag);
            }
        }
    }
    // The map holds only listed outputs, in ascending index order. Their limit is
    // kMaxTensorDescDims, separate from the one for shape records.
    for (const auto &entry : extInfoMsg.unknown_shape_output_index_addr) {
        const uint32_t idx = entry.first;
        const uint64_t desc = entry.second;
        Tensor *t = ctx.Output(idx);
        if (t == nullptr) {
            FWK_LOG_ERROR("Get output[%u] failed.", idx);
            return kFail;
        }
        auto shape = t->GetTensorShape();
        if (shape == nullptr) {
            FWK_LOG_ERROR("Get output[%u] shape failed.", idx);
            return kFail;
        }
        const int32_t rank = shape->GetDims();
        if (rank > static_cast<int32_t>(FWKAdapter::kMaxTensorDescDims)) {
            FWK_LOG_ERROR("Max shape size[32], but got output[%u] shape size[%d]", idx, rank);
            return kFail;
        }
        // Still 0 means UpdateTensor never stored an address for this output, so there is nowhere
        // to write the shape.
        if (desc == 0) {
            FWK_LOG_ERROR("Get output[%u] failed.", idx);
            return kFail;
        }
        // The layout mirrors what ApplyInputDesc reads: rank in slot 0, dimension j in slot j + 1.
        // A 2 by 5 output gives 2, 2, 5. Both shape and shapeCopy get the same values, and slots
        // beyond the rank keep their old content.
        WriteDescSlot(desc, offsetof(FWKAdapter::TensorDesc, shape), 0, rank);
        WriteDescSlot(desc, offsetof(FWKAdapter::TensorDesc, shapeCopy), 0, rank);
        for (int32_t j = 0; j < rank; ++j) {
            const int64_t d = shape->GetDimSize(j);
            WriteDescSlot(desc, offsetof(FWKAdapter::TensorDesc, shape), static_cast<size_t>(j) + 1, d);
            WriteDescSlot(desc, offsetof(FWKAdapter::TensorDesc, shapeCopy), static_cast<size_t>(j) + 1, d);
        }
    }
    return kOk;
}

} // namespace aicpu
