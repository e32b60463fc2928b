/*
 * Builds launch blocks as the scheduler writes them: head, io addresses,
 * serialized node description and extended information with any entry
 * types and lengths, including deliberately inconsistent ones.
 */
#ifndef TOLVANE_TESTING_LAUNCH_BLOCK_H
#define TOLVANE_TESTING_LAUNCH_BLOCK_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aicpu/fwk_adapter.h"

namespace tolvane_testing {

// Records of the extended information, as packed little-endian bytes.
// A ShapeAndType record writes the end marker after the dims when the rank
// is below 8; withEndMarker false leaves the slot as given by fill.
std::string ShapeAndTypeRecord(const std::vector<int64_t> &dims, int32_t type = 0, bool withEndMarker = true,
                               int64_t fill = 0);
std::string ShapeAndTypeRecords(const std::vector<std::vector<int64_t>> &shapes);
std::string SessionInfoRecord(uint64_t sessionId, uint64_t kernelId, uint8_t sessFlag);
std::string AsyncWaitRecord(uint8_t waitType, uint32_t waitId);
std::string WorkspaceInfoRecord(uint64_t size, uint64_t addr);
std::string U32Record(uint32_t value);
std::string U64Record(uint64_t value);
std::string IndexListRecord(const std::vector<uint32_t> &indexes);

// Sequence of extended-information entries.
class ExtInfoBuilder {
public:
    // An entry whose infoLen is the record's size.
    ExtInfoBuilder &Add(uint32_t infoType, const std::string &record);
    // An entry whose infoLen says declaredLen whatever follows it.
    ExtInfoBuilder &AddRaw(uint32_t infoType, uint32_t declaredLen, const std::string &bytes);
    // Bytes appended as they are (for example half an entry head).
    ExtInfoBuilder &AddBytes(const std::string &bytes);
    const std::string &Bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// One launch block with its extended information. The block and the
// extended information live as long as this object; Build() returns the
// block address to hand to an entry.
class LaunchBlock {
public:
    LaunchBlock &IoAddrs(const std::vector<uint64_t> &addrs);
    LaunchBlock &AddIoAddr(uint64_t addr);
    LaunchBlock &AddIoAddr(const void *addr) { return AddIoAddr(reinterpret_cast<uint64_t>(addr)); }
    LaunchBlock &NodeDef(const std::string &serialized);
    LaunchBlock &Ext(const ExtInfoBuilder &ext);
    LaunchBlock &AddExt(uint32_t infoType, const std::string &record);

    // Overrides of what Build() would compute.
    LaunchBlock &Length(uint32_t length);
    LaunchBlock &IoAddrNum(uint32_t ioAddrNum);
    LaunchBlock &NodeDefLen(uint32_t nodeDefLen);
    LaunchBlock &ExtInfoLength(uint32_t extInfoLength);
    LaunchBlock &ExtInfoAddr(uint64_t extInfoAddr);
    // Bytes after the node description (never read by the library).
    LaunchBlock &Trailer(const std::string &bytes);
    // Leaves out the nodeDefLen field and everything after it.
    LaunchBlock &WithoutNodeDefLen();

    // Assembles the block (again) and returns its address. The buffer holds
    // at least `length` bytes, zero-padded, so an overridden length never
    // makes the library read outside it.
    void *Build();
    aicpu::AicpuParamHead *Head();
    uint8_t *ExtData() { return ext_.empty() ? nullptr : ext_.data(); }
    size_t ExtSize() const { return ext_.size(); }
    size_t BlockSize() const { return block_.size(); }
    uint8_t *BlockData() { return block_.data(); }

    // The ShapeAndType record at byte offset `offset` of the extended
    // information, read back as its dims (up to the end marker).
    std::vector<int64_t> DimsAt(size_t offset) const;

private:
    std::vector<uint64_t> ioAddrs_;
    std::string nodeDef_;
    std::string trailer_;
    std::vector<uint8_t> ext_;
    bool withNodeDefLen_ = true;
    std::optional<uint32_t> length_;
    std::optional<uint32_t> ioAddrNum_;
    std::optional<uint32_t> nodeDefLen_;
    std::optional<uint32_t> extInfoLength_;
    std::optional<uint64_t> extInfoAddr_;
    std::vector<uint8_t> block_;
};

// Dims of a ShapeAndType record in memory, up to the end marker.
std::vector<int64_t> RecordDims(const void *record);

} // namespace tolvane_testing

#endif // TOLVANE_TESTING_LAUNCH_BLOCK_H
