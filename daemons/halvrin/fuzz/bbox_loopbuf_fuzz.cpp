// The loop-buffer and list-log parser on arbitrary dump data: the first byte
// picks a map with loop-buffer items (the built-in tee, low-power and
// security-module logs, and variants with a wrap count, without a write
// position, with an item behind the log, and a list log with its own step);
// bit 0x80 lays the rest into a buffer of the map's whole extent, otherwise
// the buffer is exactly the rest, so a read past it is caught.
#include "bbox_fuzz_store.h"
#include "bbox_parse.h"

#include <cstring>
#include <vector>

namespace {

const BboxPlaintextItem kWrapped[] = {
    {"head", 0x1003, 1, 5},       {"read", 0x2201, 0, 4},  {"write", 0x2202, 4, 4},
    {"len", 0x2203, 8, 4},        {"wrap", 0x2205, 12, 4}, {"data len", 0x2204, 0x100, 0},
    {"log", 0x1004, 1, 1},        {"data", 3, 0x10, 0x200},
};
const BboxPlaintextItem kNoWrite[] = {
    {"head", 0x1003, 1, 2}, {"read", 0x2201, 0, 4}, {"len", 0x2203, 8, 4}, {"log", 0x1004, 1, 1}, {"data", 3, 0x10, 0x100},
};
const BboxPlaintextItem kItemAfter[] = {
    {"head", 0x1003, 1, 3}, {"read", 0x2201, 0, 4}, {"write", 0x2202, 4, 4}, {"len", 0x2203, 8, 4},
    {"log", 0x1004, 1, 1},  {"data", 3, 0x10, 0x20}, {"after", 8, 0, 0},
};
const BboxPlaintextItem kSteppedList[] = {
    {"head", 0x1003, 1, 3},      {"read", 0x2201, 0, 4},     {"write", 0x2202, 0x40, 4},
    {"len", 0x2203, 0x80, 4},    {"list", 0x1005, 1, 7},     {"records", 0x2301, 0x100, 0x800},
    {"magic", 0x2302, 0x5A5A, 0}, {"magic at", 0x2303, 0, 2}, {"step", 0x2308, 0x40, 0},
    {"text", 0x2304, 8, 0},      {"len at", 0x2305, 2, 2},   {"buf at", 0x2306, 4, 2},
};

constexpr uint32_t kFirstExtra = 1000;
const BboxPlaintextMap kExtra[] = {
    {kFirstExtra, sizeof(kWrapped) / sizeof(kWrapped[0]), kWrapped, "w.log"},
    {kFirstExtra + 1, sizeof(kNoWrite) / sizeof(kNoWrite[0]), kNoWrite, "w.log"},
    {kFirstExtra + 2, sizeof(kItemAfter) / sizeof(kItemAfter[0]), kItemAfter, "w.log"},
    {kFirstExtra + 3, sizeof(kSteppedList) / sizeof(kSteppedList[0]), kSteppedList, "l.log"},
    {0, 0, nullptr, nullptr},
};

struct Pick {
    uint32_t map;
    uint32_t extent;  // bytes the map's items reach
};
const Pick kPicks[] = {
    {6, 0x20000}, {23, 0x20000}, {35, 0x20000},
    {kFirstExtra, 0x210}, {kFirstExtra + 1, 0x110}, {kFirstExtra + 2, 0x30}, {kFirstExtra + 3, 0x900},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    static const bool registered = [] {
        BboxSetExtraPlaintextMaps(kExtra);
        return true;
    }();
    (void)registered;
    const char *dir = bboxfuzz::FreshDump();
    const Pick &pick = kPicks[(data[0] & 0x7F) % (sizeof(kPicks) / sizeof(kPicks[0]))];
    std::vector<uint8_t> buf(data + 1, data + size);
    if ((data[0] & 0x80) != 0 && buf.size() < pick.extent) {
        buf.resize(pick.extent, 0);
    }
    BboxParsePlaintext(dir, pick.map, buf.data(), static_cast<uint32_t>(buf.size()));
    return 0;
}
