// Bounds-checked reading of message-buffer data items. Every sum is taken in
// 64 bits: the head fields are at most 32 bits wide and dataLen is capped
// before it is added, so an item can never wrap past the message's end.
#include "data_item.h"

#include <cstring>

#include "aicpu/log.h"

namespace aicpu {

uint32_t ReadDataItem(const uint8_t *msg, uint64_t len, uint64_t &itemOffset, DataItem &item, bool traceItem)
{
    constexpr uint64_t kHead = sizeof(DataItemHead);
    if (itemOffset > len || len - itemOffset < kHead) {
        AICPU_LOG_ERROR("The itemOffset:[%llu] is out of size:[%llu].",
                        static_cast<unsigned long long>(itemOffset + kHead), static_cast<unsigned long long>(len));
        return kStatusMalformedItem;
    }
    DataItemHead head;
    std::memcpy(&head, msg + itemOffset, kHead);
    AICPU_LOG_DEBUG("Data, dataType:[%d], currentCnt:[%u], cnt:[%u], tensorType:[%d], dimNum:[%u], dataLen:[%llu]",
                    head.dataType, head.currentCnt, head.cnt, head.tensorType, head.dimNum,
                    static_cast<unsigned long long>(head.dataLen));
    if (head.dimNum > kItemMaxDimNum) {
        AICPU_LOG_ERROR("Dim num is too big, dim[%u].", head.dimNum);
        return kStatusMalformedItem;
    }
    if (head.dataLen > kItemMaxDataLen) {
        AICPU_LOG_ERROR("DataLen is too big, dataLen[%llu].", static_cast<unsigned long long>(head.dataLen));
        return kStatusMalformedItem;
    }
    if (traceItem) {
        AICPU_LOG_EVENT("current_cnt = %u, dynamicBitSize[%u]", head.currentCnt, head.dynamicBitSize);
    }
    const uint64_t minDynamic = static_cast<uint64_t>(head.dimNum) * 8;
    if (head.dynamicBitSize < minDynamic) {
        AICPU_LOG_ERROR("dynamicBitSize error [%u].min len[%u]", head.dynamicBitSize,
                        static_cast<uint32_t>(minDynamic));
        return kStatusMalformedItem;
    }
    const uint64_t dataOffset = itemOffset + kHead + head.dynamicBitSize;
    const uint64_t end = dataOffset + head.dataLen;
    if (end > len) {
        AICPU_LOG_ERROR("The itemOffset:[%llu] is out of size:[%llu].", static_cast<unsigned long long>(end),
                        static_cast<unsigned long long>(len));
        return kStatusMalformedItem;
    }
    if (msg == nullptr) {
        AICPU_LOG_ERROR("Get data addr in mbuf failed itemOffset[%llu]", static_cast<unsigned long long>(dataOffset));
        return kStatusMalformedItem;
    }
    item.head = head;
    item.data = msg + dataOffset;
    itemOffset = end;
    return 0;
}

} // namespace aicpu
