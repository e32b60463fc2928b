/*
 * Data items of a message buffer: one item per tensor, each a 64-byte head,
 * a dynamic area (the dimension sizes and filler) and the tensor data, one
 * right after the other with no alignment. The reader checks every item
 * against its limits and against the message's length.
 */
#ifndef DATA_PIPELINE_DATA_ITEM_H
#define DATA_PIPELINE_DATA_ITEM_H

#include <cstddef>
#include <cstdint>

namespace aicpu {

#pragma pack(push, 1)
struct DataItemHead {
    int32_t reserved0;
    int32_t dataType;  // 0 tensor data, 1 end of sequence
    uint32_t currentCnt;
    uint32_t cnt;
    int32_t tensorType;
    uint32_t dimNum;
    uint32_t dynamicBitSize;
    uint8_t reserved1[28];
    uint64_t dataLen;
};
#pragma pack(pop)
static_assert(sizeof(DataItemHead) == 64, "an item head is 64 bytes");
static_assert(offsetof(DataItemHead, dynamicBitSize) == 24, "dynamicBitSize at 24");
static_assert(offsetof(DataItemHead, dataLen) == 56, "dataLen at 56");

constexpr int32_t kItemTensor = 0;
constexpr int32_t kItemEndOfSequence = 1;
constexpr uint32_t kItemMaxDimNum = 10000;
constexpr uint64_t kItemMaxDataLen = 0x180000000ULL;
constexpr uint32_t kItemMaxCnt = 10000;
constexpr uint32_t kStatusMalformedItem = 2;

// An accepted item: its head as read and the address of its data inside the
// message (valid while the buffer is held).
struct DataItem {
    DataItemHead head;
    const uint8_t *data;
};

// Reads the item at itemOffset of the len bytes at msg. On success fills
// item, moves itemOffset to the next item and returns 0; otherwise logs the
// broken limit and returns 2. traceItem writes the event record of the item's
// position and dynamic area before its area is checked.
uint32_t ReadDataItem(const uint8_t *msg, uint64_t len, uint64_t &itemOffset, DataItem &item,
                      bool traceItem = false);

} // namespace aicpu

#endif
