/*
 * Assembles launch blocks in two stages. The record functions pack fields into byte strings, which
 * ExtInfoBuilder wraps in entries of type, length and bytes. LaunchBlock's setters only store
 * parts and overrides; Build() then lays them out in one buffer whose head points at the
 * separately held extended information. Changes made by a setter therefore reach the block only at
 * the next Build(), while the extended information can be read back in place through DimsAt().
 */
#include "tolvane_testing/launch_block.h"

#include <algorithm>
#include <cstring>

namespace tolvane_testing {
namespace {

// Appends the value's bytes in host order without padding. The argument's type fixes the field
// width, so changing a parameter type changes the record layout.
template <typename T>
void Put(std::string &out, T value)
{
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Does no bounds check: the vector must already be sized. Copying with memcpy also allows offsets
// that are not aligned for T.
template <typename T>
void PutAt(std::vector<uint8_t> &out, size_t offset, T value)
{
    std::memcpy(out.data() + offset, &value, sizeof(T));
}

} // namespace

// The record has the same size for every rank: the type plus kMaxShapeDims slots. Dims {2, 3} give
// the type, 2, 3, the end marker, then `fill` in the remaining slots. A full-rank shape has no
// room for a marker, and dims past the last slot are dropped.
std::string ShapeAndTypeRecord(const std::vector<int64_t> &dims, int32_t type, bool withEndMarker, int64_t fill)
{
    std::string out;
    Put(out, type);
    for (size_t i = 0; i < aicpu::FWKAdapter::kMaxShapeDims; ++i) {
        if (i < dims.size()) {
            Put(out, dims[i]);
        } else if (i == dims.size() && withEndMarker) {
            Put(out, aicpu::FWKAdapter::kDimEndFlag);
        } else {
            Put(out, fill);
        }
    }
    return out;
}

std::string ShapeAndTypeRecords(const std::vector<std::vector<int64_t>> &shapes)
{
    std::string out;
    for (const auto &dims : shapes) {
        out += ShapeAndTypeRecord(dims);
    }
    return out;
}

std::string SessionInfoRecord(uint64_t sessionId, uint64_t kernelId, uint8_t sessFlag)
{
    std::string out;
    Put(out, sessionId);
    Put(out, kernelId);
    Put(out, sessFlag);
    return out;
}

// Packs to 1 + 4 + 12 = 17 bytes, the last 12 being zero.
std::string AsyncWaitRecord(uint8_t waitType, uint32_t waitId)
{
    std::string out;
    Put(out, waitType);
    Put(out, waitId);
    out.append(12, '\0');
    return out;
}

std::string WorkspaceInfoRecord(uint64_t size, uint64_t addr)
{
    std::string out;
    Put(out, size);
    Put(out, addr);
    return out;
}

std::string U32Record(uint32_t value)
{
    std::string out;
    Put(out, value);
    return out;
}

std::string U64Record(uint64_t value)
{
    std::string out;
    Put(out, value);
    return out;
}

std::string IndexListRecord(const std::vector<uint32_t> &indexes)
{
    std::string out;
    for (uint32_t i : indexes) {
        Put(out, i);
    }
    return out;
}

ExtInfoBuilder &ExtInfoBuilder::Add(uint32_t infoType, const std::string &record)
{
    return AddRaw(infoType, static_cast<uint32_t>(record.size()), record);
}

// The declared length is written unchecked against `bytes`, which is what lets a test build
// entries that claim too much or too little.
ExtInfoBuilder &ExtInfoBuilder::AddRaw(uint32_t infoType, uint32_t declaredLen, const std::string &bytes)
{
    Put(bytes_, infoType);
    Put(bytes_, declaredLen);
    bytes_ += bytes;
    return *this;
}

ExtInfoBuilder &ExtInfoBuilder::AddBytes(const std::string &bytes)
{
    bytes_ += bytes;
    return *this;
}

LaunchBlock &LaunchBlock::IoAddrs(const std::vector<uint64_t> &addrs)
{
    ioAddrs_ = addrs;
    return *this;
}

LaunchBlock &LaunchBlock::AddIoAddr(uint64_t addr)
{
    ioAddrs_.push_back(addr);
    return *this;
}

LaunchBlock &LaunchBlock::NodeDef(const std::string &serialized)
{
    nodeDef_ = serialized;
    return *this;
}

// Replaces everything added so far, whereas AddExt() appends.
LaunchBlock &LaunchBlock::Ext(const ExtInfoBuilder &ext)
{
    ext_.assign(ext.Bytes().begin(), ext.Bytes().end());
    return *this;
}

LaunchBlock &LaunchBlock::AddExt(uint32_t infoType, const std::string &record)
{
    ExtInfoBuilder b;
    b.Add(infoType, record);
    // Growing the vector can move its storage, so a block built earlier may hold an outdated
    // address until Build() runs again.
    ext_.insert(ext_.end(), b.Bytes().begin(), b.Bytes().end());
    return *this;
}

LaunchBlock &LaunchBlock::Length(uint32_t length)
{
    length_ = length;
    return *this;
}

LaunchBlock &LaunchBlock::IoAddrNum(uint32_t ioAddrNum)
{
    ioAddrNum_ = ioAddrNum;
    return *this;
}

LaunchBlock &LaunchBlock::NodeDefLen(uint32_t nodeDefLen)
{
    nodeDefLen_ = nodeDefLen;
    return *this;
}

LaunchBlock &LaunchBlock::ExtInfoLength(uint32_t extInfoLength)
{
    extInfoLength_ = extInfoLength;
    return *this;
}

LaunchBlock &LaunchBlock::ExtInfoAddr(uint64_t extInfoAddr)
{
    extInfoAddr_ = extInfoAddr;
    return *this;
}

LaunchBlock &LaunchBlock::Trailer(const std::string &bytes)
{
    trailer_ = bytes;
    return *this;
}

LaunchBlock &LaunchBlock::WithoutNodeDefLen()
{
    withNodeDefLen_ = false;
    return *this;
}

void *LaunchBlock::Build()
{
    size_t natural = sizeof(aicpu::AicpuParamHead) + ioAddrs_.size() * sizeof(uint64_t);
    // Without the length field, the node description and trailer are left out too, even if they
    // were set.
    if (withNodeDefLen_) {
        natural += sizeof(uint32_t) + nodeDef_.size() + trailer_.size();
    }
    // Two io addresses and a 10-byte node description give the head size + 16 + 4 + 10, unless
    // Length() overrides it.
    const uint32_t length = length_.value_or(static_cast<uint32_t>(natural));
    // Room for whatever the head claims, so a test never makes the parse
    // read outside the buffer.
    size_t room = std::max<size_t>(natural, length);
    room = std::max<size_t>(room, sizeof(aicpu::AicpuParamHead));
    // Discards the previous contents, including edits made through Head() or BlockData(), and may
    // move the buffer, so take those pointers again after each Build().
    block_.assign(room, 0);

    PutAt(block_, 0, length);
    PutAt(block_, 4, ioAddrNum_.value_or(static_cast<uint32_t>(ioAddrs_.size())));
    PutAt(block_, 8, extInfoLength_.value_or(static_cast<uint32_t>(ext_.size())));
    // With no extended information ExtData() is null, so the address written is 0 unless
    // overridden.
    PutAt(block_, 12, extInfoAddr_.value_or(reinterpret_cast<uint64_t>(ExtData())));
    size_t off = sizeof(aicpu::AicpuParamHead);
    for (uint64_t a : ioAddrs_) {
        PutAt(block_, off, a);
        off += sizeof(uint64_t);
    }
    if (withNodeDefLen_) {
        // An override changes this field only; the bytes copied below keep their real size, which
        // the buffer was sized for.
        PutAt(block_, off, nodeDefLen_.value_or(static_cast<uint32_t>(nodeDef_.size())));
        off += sizeof(uint32_t);
        std::memcpy(block_.data() + off, nodeDef_.data(), nodeDef_.size());
        off += nodeDef_.size();
        std::memcpy(block_.data() + off, trailer_.data(), trailer_.size());
    }
    return block_.data();
}

// Points into the current block, so it is meaningful only after Build().
aicpu::AicpuParamHead *LaunchBlock::Head()
{
    return reinterpret_cast<aicpu::AicpuParamHead *>(block_.data());
}

// The offset is that of the record, not of its entry: the first entry's record starts at 8, after
// the type and length words. A whole record must lie beyond it.
std::vector<int64_t> LaunchBlock::DimsAt(size_t offset) const
{
    return RecordDims(ext_.data() + offset);
}

std::vector<int64_t> RecordDims(const void *record)
{
    std::vector<int64_t> dims;
    const auto *bytes = static_cast<const uint8_t *>(record) + sizeof(int32_t);
    for (size_t i = 0; i < aicpu::FWKAdapter::kMaxShapeDims; ++i) {
        int64_t v;
        // The dims start 4 bytes into the record, so they may be misaligned for int64_t and are
        // copied out.
        std::memcpy(&v, bytes + i * sizeof(int64_t), sizeof(v));
        // A marker in the first slot yields an empty list, meaning rank 0; a full-rank record has
        // none and ends with the loop.
        if (v == aicpu::FWKAdapter::kDimEndFlag) {
            break;
        }
        dims.push_back(v);
    }
    return dims;
}

} // namespace tolvane_testing
