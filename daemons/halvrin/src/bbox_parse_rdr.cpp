// The exception area of a dump: its top header into "bbox/bbox_info.txt",
// the application processor's area to the AP parser, and every other core's
// area through its maps. Also the snapshot and chip-diagnostics data, and
// the per-core entry points offered to other callers.
#include "bbox_parse.h"

namespace {

// The event slots end at 180 + 50 * 48 = 2580, four bytes before the area records at 2584. Those
// are 16 records of 16 bytes, so the tables PrintHeader, PrintAreas and FindAp read end at byte
// 2840.
constexpr uint32_t kEventSlots = 50;
constexpr uint32_t kEventSize = 48;
constexpr uint32_t kEventsAt = 180;
constexpr uint32_t kAreaRecords = 16;
constexpr uint32_t kAreasAt = 2584;
constexpr uint32_t kApCore = 2;
constexpr uint32_t kBlocksMax = 6;

// Area records with core 0 or above 36 count as unused and are passed over without a message.
bool CoreInRange(uint32_t core) { return core >= 1 && core <= 36; }

// Logs a failed flush and hands the code back. PrintHeader ignores the result, so one section that
// can't be saved doesn't hold back the next.
int SaveInfo(const BboxFileHdl *hdl, BboxDataInfo *info, const char *what)
{
    int r = BboxHdlFlush(hdl, info);
    if (r != 0) {
        BBOX_ERR("save rdr %s failed with %d", what, r);
    }
    return r;
}

// Takes no length: the caller must have checked that the head and all 50 event slots are present.
// Each section is printed into info and flushed before the next one, so info holds one section at
// a time.
void PrintHeader(const BboxFileHdl *hdl, const uint8_t *b, BboxDataInfo *info)
{
    if (BboxDataPrint(info,
                      "product info:\n==================================================\nproduct version\t 0x%x\n"
                      "product name\t %.*s\narea number\t 0x%x\n",
                      static_cast<unsigned>(BboxLe(b + 4, 4)), BboxTextLen(b + 16, 16), BboxText(b + 16),
                      static_cast<unsigned>(BboxLe(b + 8, 4))) != 0) {
        BBOX_ERR("BboxDataPrint top head info failed");
    }
    SaveInfo(hdl, info, "top head");
    if (BboxDataPrint(info,
                      "\ncurrent info:\n==================================================\nexcepid\t\t 0x%x\ndev\t\t 0x%x\n"
                      "arg\t\t 0x%x\ncore\t\t 0x%x\neType\t\t 0x%x\nmodule\t\t %.*s\ndesc\t\t %.*s\ndate\t\t %.*s UTC\n",
                      static_cast<unsigned>(BboxLe(b + 32, 4)), static_cast<unsigned>(BboxLe(b + 36, 4)),
                      static_cast<unsigned>(BboxLe(b + 40, 4)), b[45], b[44], BboxTextLen(b + 96, 16), BboxText(b + 96),
                      BboxTextLen(b + 112, 64), BboxText(b + 112), BboxTextLen(b + 52, 44), BboxText(b + 52)) != 0) {
        BBOX_ERR("BboxDataPrint base info failed");
    }
    SaveInfo(hdl, info, "base info");
    // A single byte, so at most 255. Values of 50 or more mean that every slot is in use.
    uint32_t num = b[178];
    if (BboxDataPrint(info,
                      "\nlog info (UTC time):\n==================================================\nevent flag\t %u\n"
                      "log num\t\t %u\n",
                      static_cast<unsigned>(BboxLe(b + 176, 2)), num) != 0) {
        BBOX_ERR("BboxDataPrint rdr log info failed");
    }
    SaveInfo(hdl, info, "log info");
    // Oldest first: a full ring starts at the next slot.
    uint32_t count = num < kEventSlots ? num : kEventSlots;
    // With 7 events the slots run 0 to 6. With 50 events and b[179] = 53, first is 3, and the
    // order is 3 to 49, then 0 to 2. The modulo keeps any byte value inside the table.
    uint32_t first = num < kEventSlots ? 0 : b[179] % kEventSlots;
    for (uint32_t k = 0; k < count; k++) {
        uint32_t slot = (first + k) % kEventSlots;
        const uint8_t *e = b + kEventsAt + kEventSize * slot;
        uint32_t type = static_cast<uint32_t>(BboxLe(e, 4));
        int dev = static_cast<int>(BboxLe(e + 4, 4));
        unsigned code = static_cast<unsigned>(BboxLe(e + 8, 4));
        int r = 0;
        // Types 1 and 3 share one argument list, so both format strings must keep the same
        // conversions in the same order.
        if (type == 1 || type == 3) {
            r = BboxDataPrint(info,
                              type == 1 ? "system exception code[0x%08X]: Device[%d], ModuleName[%s], "
                                          "ExceptionReason[%s], TimeStamp [%.*s].\n"
                                        : "system recovery code[0x%08X]: Device[%d], ModuleName[%s], "
                                          "ExceptionReason[%s], TimeStamp [%.*s].\n",
                              code, dev, BboxNameOr(BboxModuleName(e[13])), BboxNameOr(BboxReasonName(e[12])),
                              BboxTextLen(e + 20, 28), BboxText(e + 20));
        } else if (type == 2) {
            r = BboxDataPrint(info, "system undefined exception code[0x%08X]: Device[%d], Arg[0x%x], TimeStamp[%.*s].\n",
                              code, dev, static_cast<unsigned>(BboxLe(e + 16, 4)), BboxTextLen(e + 20, 28), BboxText(e + 20));
        } else {
            // Slots of another type print nothing and don't end the list.
            continue;
        }
        // Each event is flushed by itself. The first failed print or flush resets the buffer and
        // ends the list, so later events are left out.
        if (r != 0 || BboxHdlFlush(hdl, info) != 0) {
            BBOX_ERR("save log(%d) failed", static_cast<int>(slot));
            BBOX_ERR("save rdr log info failed with %d", -1);
            BboxDataReset(info);
            break;
        }
    }
}

// Uses a buffer of its own and flushes once after the whole table. If a print fails, the flush is
// skipped and the table is not written at all. Like PrintHeader it relies on the caller's length
// check.
void PrintAreas(const BboxFileHdl *hdl, const uint8_t *b)
{
    BboxDataInfo info{};
    if (BboxDataInit(&info, 1024) != 0) {
        BBOX_ERR("BboxDataInit areas info failed.");
        return;
    }
    int r = BboxDataPrint(&info, "\narea info:\n==================================================\n");
    if (r != 0) {
        BBOX_ERR("BboxDataPrint areas info failed");
    }
    // The r == 0 test ends the loop at the first failed print, which also keeps r for the check
    // after the loop.
    for (uint32_t k = 0; r == 0 && k < kAreaRecords; k++) {
        const uint8_t *a = b + kAreasAt + 16 * k;
        uint32_t core = a[12];
        if (!CoreInRange(core)) {
            continue;
        }
        r = BboxDataPrint(&info, "%-15s\t offset:0x%llx\t length:0x%x\n", BboxNameOr(BboxModuleName(core)), 0xFFFFFFFFULL,
                          static_cast<unsigned>(BboxLe(a + 8, 4)));
        if (r != 0) {
            BBOX_ERR("BboxDataPrint areas item failed");
        }
    }
    if (r != 0 || BboxHdlFlush(hdl, &info) != 0) {
        BBOX_ERR("save rdr area info failed with %d", -1);
    }
    BboxDataFree(&info);
}

// Offset and length count from the start of the core's area, not of the dump. They are taken from
// the head unchecked, so BlockWalk tests them before use.
struct Block {
    uint32_t exceptId;
    uint32_t offset;
    uint32_t length;
    bool alternative;
};

// The blocks of a version-1.2, version-1.1 or single-block head; false for
// any other head. Blocks whose record lies past the data are left out.
bool ReadBlocks(const uint8_t *d, uint32_t len, Block *out, uint32_t *count)
{
    *count = 0;
    // Needs four readable bytes. Both family functions compare the magic first, reading it as 0
    // for shorter data, before they come here.
    uint32_t magic = static_cast<uint32_t>(BboxLe(d, 4));
    if (magic == kBboxHeadSingle) {
        // The test for bytes 56 to 63 also covers the exception id at byte 40. A head that is too
        // short still returns true, with no blocks.
        if (BboxFieldInside(56, 8, len)) {
            out[0] = {static_cast<uint32_t>(BboxLe(d + 40, 4)), static_cast<uint32_t>(BboxLe(d + 56, 4)),
                      static_cast<uint32_t>(BboxLe(d + 60, 4)), false};
            *count = 1;
        }
        return true;
    }
    if (magic != kBboxHeadV12 && magic != kBboxHeadV11) {
        return false;
    }
    // Byte 4 holds the block count. The cap of 6 is the size of the caller's array, so a count of
    // 200 reads as 6.
    uint32_t n = len > 4 ? d[4] : 0;
    n = n < kBlocksMax ? n : kBlocksMax;
    for (uint32_t b = 0; b < n; b++) {
        if (magic == kBboxHeadV12) {
            const uint8_t *r = d + 8 + 32 * b;
            // Block 2, for example, takes bytes 72 to 103. Later records lie further on, so the
            // first one that doesn't fit ends the loop.
            if (!BboxFieldInside(8 + 32 * b, 32, len)) {
                break;
            }
            out[*count] = {static_cast<uint32_t>(BboxLe(r + 16, 4)), static_cast<uint32_t>(BboxLe(r + 20, 4)),
                           static_cast<uint32_t>(BboxLe(r + 28, 4)), false};
        } else {
            // Version 1.1 splits a block in two: a 12-byte description from byte 8 and a 40-byte
            // record from byte 80. Six descriptions end at 8 + 72 = 80, so the check on the record
            // covers the description as well. Block 1 has its description at 20 and its exception
            // id at 136.
            const uint8_t *desc = d + 8 + 12 * b;
            if (!BboxFieldInside(80 + 40 * b, 40, len)) {
                break;
            }
            out[*count] = {static_cast<uint32_t>(BboxLe(d + 80 + 40 * b + 16, 4)), static_cast<uint32_t>(BboxLe(desc + 4, 4)),
                           static_cast<uint32_t>(BboxLe(desc + 8, 4)), BboxLe(desc, 2) == 2};
        }
        ++*count;
    }
    return true;
}

// Parses the blocks in head order. A block that fails to parse makes the result -1, but the ones
// after it are still parsed. A head that isn't recognised, or has no blocks, gives 0.
int BlockWalk(const char *logPath, uint32_t core, const uint8_t *d, uint32_t len)
{
    Block blocks[kBlocksMax];
    uint32_t n = 0;
    if (!ReadBlocks(d, len, blocks, &n)) {
        return 0;
    }
    int result = 0;
    for (uint32_t b = 0; b < n; b++) {
        const Block &blk = blocks[b];
        uint32_t map = BboxGetCoreMapId(core, blk.alternative ? 1 : 0);
        // Alternative blocks use the core's second map and are exempt from the exception id check.
        if (!blk.alternative && !BboxExceptIdValid(blk.exceptId)) {
            BBOX_DBG("excepid invalid, coreid[0x%x], excepid[%u].", core, blk.exceptId);
            continue;
        }
        BBOX_DBG("excepid[0x%x], coreid[0x%x]", blk.exceptId, core);
        // An empty block, or one reaching past the area, is skipped and doesn't count as a
        // failure.
        if (blk.length == 0 || !BboxFieldInside(blk.offset, blk.length, len)) {
            continue;
        }
        // ReadBlocks stops at the first missing record instead of stepping over it, so b is also
        // the block's index in the head.
        BboxPrintBlockHeader(logPath, map, d, len, b);
        if (BboxParsePlaintext(logPath, map, d + blk.offset, blk.length) != 0) {
            result = -1;
        }
    }
    return result;
}

// A version-1.2 head goes through its blocks, a single-block head gives one range, and data with
// neither is parsed whole as plain text with the core's first map.
int V12Family(const char *logPath, uint32_t core, const uint8_t *d, uint32_t len)
{
    // Data under four bytes reads as magic 0 instead of being read past its end.
    uint32_t magic = len >= 4 ? static_cast<uint32_t>(BboxLe(d, 4)) : 0;
    uint32_t map = BboxGetCoreMapId(core, 0);
    if (magic == kBboxHeadV12) {
        return BlockWalk(logPath, core, d, len);
    }
    // Here the single-block head is read at bytes 12 and 16, while BlockWalk takes its range from
    // bytes 56 and 60. The two core families don't share this layout.
    if (magic == kBboxHeadSingle) {
        if (!BboxFieldInside(12, 8, len)) {
            return 0;
        }
        uint32_t off = static_cast<uint32_t>(BboxLe(d + 12, 4));
        uint32_t n = static_cast<uint32_t>(BboxLe(d + 16, 4));
        if (n == 0 || !BboxFieldInside(off, n, len)) {
            return 0;
        }
        return BboxParsePlaintext(logPath, map, d + off, n);
    }
    BBOX_DBG("exception data without valid control head, possible magic[0x%x], coreid[0x%x].", magic, core);
    return BboxParsePlaintext(logPath, map, d, len);
}

// Unlike V12Family, this sends single-block heads through BlockWalk, and data without a known head
// is dropped with result 0. Core 12 is the exception: its headless data is parsed whole with map
// 10.
int V11Family(const char *logPath, uint32_t core, const uint8_t *d, uint32_t len)
{
    uint32_t magic = len >= 4 ? static_cast<uint32_t>(BboxLe(d, 4)) : 0;
    if (magic == kBboxHeadV11 || magic == kBboxHeadSingle) {
        return BlockWalk(logPath, core, d, len);
    }
    if (core == 12) {
        return BboxParsePlaintext(logPath, 10, d, len);
    }
    BBOX_DBG("exception data invalid, magic[0x%x], coreid[0x%x].", magic, core);
    return 0;
}

// Callers must pass a core from 32 to 35, since core - 32 indexes a table of four. Data without
// the magic is reported and left alone, with result 0.
int CrashBox(const char *logPath, uint32_t core, const uint8_t *d, uint32_t len)
{
    uint32_t magic = len >= 4 ? static_cast<uint32_t>(BboxLe(d, 4)) : 0;
    // Indexed by core - 32: core 32 uses map 43, 33 uses 42, 34 uses 40 and 35 uses 41.
    static const uint32_t kMaps[] = {43, 42, 40, 41};
    if (magic == kBboxKboxMagic) {
        return BboxParsePlaintext(logPath, kMaps[core - 32], d, len);
    }
    if (core == 32) {
        BBOX_WARN("os kbox magic[0x%x] invalid, do not parse", magic);
    } else if (core == 35) {
        BBOX_INFO("zqv-core kbox magic[0x%x] invalid, do not parse", magic);
    } else {
        BBOX_INFO("os kbox magic[0x%x] invalid, do not parse", magic);
    }
    return 0;
}

int ParseInto(const char *base, const char *sub, uint32_t map, const uint8_t *data, uint32_t len)
{
    char path[kBboxPathMax];
    int r = BboxMakeDirPath(base, sub, path, sizeof(path));
    if (r != 0) {
        BBOX_ERR("path add failed(%d), %s/%s", r, base, sub);
        return -1;
    }
    return BboxParsePlaintext(path, map, data, len);
}

// The offset of an area's data in the exception area, from its address and
// the AP's; false when the area does not lie wholly inside size bytes.
bool AreaPlace(uint64_t addr, uint64_t apAddr, uint32_t areaLen, uint32_t size, uint64_t *at)
{
    // An area must start above the AP's address, so the AP's own record is refused here. Both
    // tests also keep the two subtractions below from wrapping.
    if (addr <= apAddr || size < kBboxRdrDataOffset) {
        return false;
    }
    uint64_t delta = addr - apAddr;
    uint64_t room = size - kBboxRdrDataOffset;
    // Subtracting from room avoids the overflow that delta + areaLen could have. With room 100 and
    // delta 60, a length of 40 fits and 41 doesn't. Delta 100 is refused even for length 0.
    if (delta >= room || areaLen > room - delta) {
        return false;
    }
    *at = kBboxRdrDataOffset + delta;
    return true;
}

// The first record for core 2 wins. Its address may be zero, so callers test for that themselves.
bool FindAp(const uint8_t *b, uint64_t *apAddr)
{
    for (uint32_t k = 0; k < kAreaRecords; k++) {
        const uint8_t *a = b + kAreasAt + 16 * k;
        if (a[12] == kApCore) {
            *apAddr = BboxLe(a, 8);
            return true;
        }
    }
    return false;
}

} // namespace

// Returns -1 for bad arguments, a wrong magic or a path that can't be built. Failures while
// printing or parsing areas don't change the result.
int BboxParseRdrArea(const uint8_t *buffer, uint32_t length, const char *logPath)
{
    if (!BboxHaveBufferAndPath(buffer, logPath)) {
        return -1;
    }
    // Must come before any field is read, as the header, area and AP lookups take no length.
    if (length < kBboxRdrMinLen) {
        BBOX_ERR("invalid param, length[%u].", length);
        return -1;
    }
    if (BboxLe(buffer, 4) != kBboxRdrMagic) {
        BBOX_ERR("magic(0x%x) and version(0x%x) is wrong", static_cast<unsigned>(BboxLe(buffer, 4)),
                 static_cast<unsigned>(BboxLe(buffer + 4, 4)));
        return -1;
    }
    char bbox[kBboxPathMax];
    int r = BboxMakeDirPath(logPath, "bbox", bbox, sizeof(bbox));
    if (r != 0) {
        BBOX_ERR("path add failed(%d), %s/%s.", r, logPath, "bbox");
        return -1;
    }
    BboxFileHdl hdl{bbox, "bbox_info.txt"};
    BboxDataInfo info{};
    // Without a buffer only the header text is lost; the area table and the cores are still
    // handled.
    if (BboxDataInit(&info, 1024) != 0) {
        BBOX_ERR("BboxDataInit rdr data failed.");
    } else {
        PrintHeader(&hdl, buffer, &info);
        BboxDataFree(&info);
    }
    PrintAreas(&hdl, buffer);
    char os[kBboxPathMax];
    r = BboxMakeDirPath(bbox, "os", os, sizeof(os));
    if (r != 0) {
        BBOX_ERR("path add failed(%d), %s/%s.", r, bbox, "os");
        return -1;
    }
    // The minimum length checked above must stay at or above kBboxRdrDataOffset, or this
    // subtraction would wrap.
    BboxApAreaParse(buffer + kBboxRdrDataOffset, length - kBboxRdrDataOffset, os);
    uint64_t apAddr = 0;
    // Areas are placed by their distance from the AP's address, so without it no other core can be
    // found. The work done so far stands and the result is 0.
    if (!FindAp(buffer, &apAddr) || apAddr == 0) {
        BBOX_WARN("no get ap ddr addr.");
        return 0;
    }
    for (uint32_t k = 0; k < kAreaRecords; k++) {
        const uint8_t *a = buffer + kAreasAt + 16 * k;
        uint32_t core = a[12];
        uint32_t areaLen = static_cast<uint32_t>(BboxLe(a + 8, 4));
        uint64_t at = 0;
        // With the AP at 0x1000 and an area at 0x3000, the data starts 0x2000 bytes after
        // kBboxRdrDataOffset. Areas that don't fit whole are skipped.
        if (CoreInRange(core) && AreaPlace(BboxLe(a, 8), apAddr, areaLen, length, &at)) {
            BboxParseCoreData(bbox, core, buffer + at, areaLen);
        }
    }
    return 0;
}

// Chooses the head format by core number. Cores 2, 30 and 31 are accepted without parsing. Numbers
// in the valid range but not listed, such as 4 or 36, are logged and also give 0.
int BboxParseCoreData(const char *logPath, uint32_t coreid, const uint8_t *buffer, uint32_t length)
{
    if (logPath == nullptr || buffer == nullptr || length == 0) {
        BBOX_ERR("invalid param, length[0].");
        return -1;
    }
    switch (coreid) {
    case 1: case 10: case 21: case 24:
        return V12Family(logPath, coreid, buffer, length);
    case 3: case 5: case 12: case 20: case 23: case 26: case 27: case 28: case 29:
        return V11Family(logPath, coreid, buffer, length);
    case 2: case 30: case 31:
        return 0;
    case 32: case 33: case 34: case 35:
        return CrashBox(logPath, coreid, buffer, length);
    default:
        BBOX_ERR("unknown coreid[0x%x].", coreid);
        return 0;
    }
}

int BboxParseSnapshot(const uint8_t *buffer, uint32_t length, const char *logPath)
{
    if (!BboxHaveBufferAndPath(buffer, logPath)) {
        return -1;
    }
    // The length must match exactly; longer data is refused too.
    if (length != kBboxSnapshotLen) {
        BBOX_ERR("data len invalid, now is %u, at least %u bytes.", length, kBboxSnapshotLen);
        return -1;
    }
    return ParseInto(logPath, "snapshot", 66, buffer, length);
}

int BboxParseChipDfx(const uint8_t *buffer, uint32_t length, const char *logPath)
{
    if (!BboxHaveBufferAndPath(buffer, logPath)) {
        return -1;
    }
    if (length == 0 || length > kBboxChipDfxMax) {
        BBOX_ERR("data len invalid, %u bytes, out of range[1 - %d].", length, static_cast<int>(kBboxChipDfxMax));
        return -1;
    }
    return ParseInto(logPath, "mntn", 67, buffer, length);
}

// Appends "bbox" to the path before dispatching, so output lands where BboxParseRdrArea puts it. A
// zero length is refused by BboxParseCoreData, after the path has been made.
int BboxParseCoreDataToBboxDir(uint32_t coreid, const uint8_t *data, uint32_t length, const char *path)
{
    if (data == nullptr) {
        BBOX_ERR("Invalid ptr parameter [data](NULL).");
        return -1;
    }
    if (path == nullptr) {
        BBOX_ERR("Invalid ptr parameter [path](NULL).");
        return -1;
    }
    char bbox[kBboxPathMax];
    int r = BboxMakeDirPath(path, "bbox", bbox, sizeof(bbox));
    if (r != 0) {
        BBOX_ERR("path add failed(%d), %s/%s", r, path, "bbox");
        return -1;
    }
    return BboxParseCoreData(bbox, coreid, data, length);
}

// Copies each other core's area from current to the same offset in out. The head, the area table
// and the AP's data in out stay as they are. Places come from current's table; out's table is not
// consulted.
int BboxRdrMergeAreas(const uint8_t *current, uint8_t *out, uint32_t size)
{
    if (current == nullptr || out == nullptr) {
        BBOX_ERR("Invalid ptr parameter [data](NULL).");
        return -1;
    }
    // One size stands for both buffers, so each must hold at least that many bytes.
    if (size < kBboxRdrMinLen) {
        BBOX_ERR("invalid param, length[%u].", size);
        return -1;
    }
    uint64_t apAddr = 0;
    if (!FindAp(current, &apAddr) || apAddr == 0) {
        BBOX_ERR("ap addr error, NULL.");
        return -1;
    }
    for (uint32_t k = 0; k < kAreaRecords; k++) {
        const uint8_t *a = current + kAreasAt + 16 * k;
        uint32_t areaLen = static_cast<uint32_t>(BboxLe(a + 8, 4));
        uint64_t at = 0;
        // An area is copied whole or not at all, and memmove allows the two buffers to overlap.
        if (a[12] != kApCore && CoreInRange(a[12]) && AreaPlace(BboxLe(a, 8), apAddr, areaLen, size, &at)) {
            memmove(out + at, current + at, areaLen);
        }
    }
    return 0;
}

int BboxParseMntnSmall(uint32_t mapId, const uint8_t *data, uint32_t length, const char *path)
{
    if (data == nullptr) {
        BBOX_ERR("Invalid ptr parameter [data](NULL).");
        return -1;
    }
    if (path == nullptr) {
        BBOX_ERR("Invalid ptr parameter [path](NULL).");
        return -1;
    }
    // The upper limit is 48 KiB, inclusive.
    if (length == 0 || length > 49152) {
        BBOX_ERR("data len invalid, %u bytes, out of range[1 - %d].", length, 49152);
        return -1;
    }
    return ParseInto(path, "mntn", mapId, data, length);
}

// The map id alone picks the folder, so id 19 ends up under log/slog/run. Other ids are refused
// before a path is built. The length is passed on unchecked.
int BboxParseSlogFile(uint32_t mapId, const uint8_t *data, uint32_t length, const char *path)
{
    if (data == nullptr) {
        BBOX_ERR("Invalid ptr parameter [data](NULL).");
        return -1;
    }
    if (path == nullptr) {
        BBOX_ERR("Invalid ptr parameter [path](NULL).");
        return -1;
    }
    const char *kind = nullptr;
    switch (mapId) {
    case 16: case 19: kind = "run"; break;
    case 17: case 18: kind = "debug"; break;
    case 20: kind = "security"; break;
    default:
        BBOX_ERR("invalid slog log file type %u.", mapId);
        return -1;
    }
    // The longest result, log/slog/security, has 17 characters and fits easily.
    char sub[64];
    snprintf(sub, sizeof(sub), "%s/%s/%s", "log", "slog", kind);
    return ParseInto(path, sub, mapId, data, length);
}
