/*
 * Messages of data items as a producer puts them into a device queue: per
 * item a 64-byte little-endian head, the dimension sizes and filler, and
 * the data. Every head field can be given a value that disagrees with what
 * follows, to build malformed messages.
 */
#ifndef TOLVANE_TESTING_DATA_ITEMS_H
#define TOLVANE_TESTING_DATA_ITEMS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane_testing {

struct DataItemSpec {
    int32_t dataType = 0;  // 0 tensor, 1 end of sequence
    uint32_t currentCnt = 0;
    uint32_t cnt = 1;
    int32_t tensorType = 0;
    std::vector<int64_t> dims;
    std::string data;
    uint32_t filler = 0;  // bytes after the dims in the dynamic area
    // Head values written in place of the ones the parts above give.
    std::optional<uint32_t> dimNum;
    std::optional<uint32_t> dynamicBitSize;
    std::optional<uint64_t> dataLen;
};

// One item: head, dims, filler, data (the bytes written, whatever the head
// says about them).
std::string DataItemBytes(const DataItemSpec &spec);
// Items one after another.
std::string DataItemMessage(const std::vector<DataItemSpec> &specs);
// A tensor item of raw bytes.
DataItemSpec TensorItem(uint32_t currentCnt, uint32_t cnt, const std::string &data,
                        const std::vector<int64_t> &dims = {});

} // namespace tolvane_testing

#endif
