/*
 * The host data-transfer channel: a list of items pushed to the host on a
 * named channel. A caller binding TdtDevicePushData weakly declares it with
 * __attribute__((weak)) after including this header.
 */
#ifndef TAVRIN_TDT_H
#define TAVRIN_TDT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Data types of the host data-transfer items.
enum TdtDataType : uint32_t {
    TDT_IMAGE_LABEL = 0,
    TDT_TFRECORD = 1,
    TDT_DATA_LABEL = 2,
    TDT_END_OF_SEQUENCE = 3,
    TDT_TENSOR = 4,
};

struct TdtPushItem {
    uint32_t dataType;
    std::string name;
    std::string shape;
    std::string type;
    uint64_t length;
    std::shared_ptr<char> data;  // length bytes, released with array deletion
};
static_assert(offsetof(TdtPushItem, name) == 8, "name at 8");
static_assert(offsetof(TdtPushItem, shape) == 40, "shape at 40");
static_assert(offsetof(TdtPushItem, type) == 72, "type at 72");
static_assert(offsetof(TdtPushItem, length) == 104, "length at 104");
static_assert(offsetof(TdtPushItem, data) == 112, "data at 112");

// Sends the items to the host on the channel; 0 on success.
int32_t TdtDevicePushData(const std::string &channelName, std::vector<TdtPushItem> &items);

#endif
