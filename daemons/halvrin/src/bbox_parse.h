// The black box's dump parsers: the bounded text buffer, the little-endian
// reader, the core and plaintext map tables, the map interpreter, and the
// parsers of the exception area, the application processor's area, the
// loop-buffer and list logs, the snapshot, chip diagnostics and the kernel
// log. Every parser reads only inside the buffer it is given and writes its
// text through the dump store (BboxSaveFile and friends).
#ifndef HALVRIN_BBOX_PARSE_H
#define HALVRIN_BBOX_PARSE_H

#include "bbox.h"

#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------- text buffer
struct BboxDataInfo {
    char *buffer;
    uint64_t bufSize;
    char *next;
    uint64_t usedLen;
    uint64_t freeLen;
};
constexpr uint64_t kBboxDataMax = 0xA00000;  // a text buffer is below this size
int BboxDataInit(BboxDataInfo *info, size_t size);
int BboxDataPrint(BboxDataInfo *info, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int BboxDataReset(BboxDataInfo *info);
int BboxDataFree(BboxDataInfo *info);
// The little-endian number of width 1, 2, 4 or 8 bytes at data.
int BboxDataGetValue(const uint8_t *data, uint32_t width, uint64_t *number);

// Small readers shared by the parsers: a little-endian number whose bytes
// the caller has checked, a field of width bytes at off inside len bytes
// (no addition that can wrap), a text field up to its terminator, and a
// name from a table that may have none.
inline uint64_t BboxLe(const uint8_t *p, uint32_t width)
{
    uint64_t v = 0;
    BboxDataGetValue(p, width, &v);
    return v;
}
inline bool BboxFieldInside(uint64_t off, uint64_t width, uint64_t len) { return off <= len && width <= len - off; }
inline int BboxTextLen(const uint8_t *p, size_t field)
{
    return static_cast<int>(strnlen(reinterpret_cast<const char *>(p), field));
}
inline const char *BboxText(const uint8_t *p) { return reinterpret_cast<const char *>(p); }
inline const char *BboxNameOr(const char *name) { return name == nullptr ? "UNKNOWN" : name; }
// An entry's data and output directory are given (each missing one logged).
inline bool BboxHaveBufferAndPath(const uint8_t *buffer, const char *logPath)
{
    if (buffer == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buffer](NULL).");
        return false;
    }
    if (logPath == nullptr) {
        BBOX_ERR("Invalid ptr parameter [logPath](NULL).");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- map tables
struct BboxPlaintextItem {
    char name[32];
    uint32_t type;
    uint32_t offset;
    uint32_t length;
};
static_assert(sizeof(BboxPlaintextItem) == 44, "a map item is 44 bytes");
struct BboxPlaintextMap {
    uint32_t id;
    uint32_t num;
    const BboxPlaintextItem *table;
    const char *fname;
};
// An item's label (at most 31 characters, NUL-terminated in the tables).
inline std::string BboxItemLabel(const BboxPlaintextItem *item)
{
    return std::string(item->name, strnlen(item->name, sizeof(item->name)));
}
struct BboxCoreMap {
    uint8_t coreid;
    uint32_t excMap;
    uint32_t altMap;
    uint32_t logMap;
};
constexpr uint8_t kBboxCoreIdEnd = 37;
// Both tables end with a sentinel row (fname null; core id 37).
extern const BboxPlaintextMap kBboxPlaintextMaps[];
extern const BboxCoreMap kBboxCoreTable[];
// which: 0 exception data, 2 log, anything else the alternative data.
uint32_t BboxGetCoreMapId(uint32_t coreid, uint32_t which);
const BboxPlaintextMap *BboxGetPlaintextMap(uint32_t id);
const char *BboxGetPlaintextFileName(uint32_t id);
// Maps looked up before the built-in table (null: none). Tests use it to
// run the interpreter over maps of their own.
void BboxSetExtraPlaintextMaps(const BboxPlaintextMap *table);

// ---------------------------------------------------------------- interpreter
struct BboxFileHdl {
    const char *logPath;
    const char *fileName;
};
constexpr uint32_t kBboxMapDepthMax = 10;
int BboxParsePlaintext(const char *logPath, uint32_t mapId, const uint8_t *buffer, uint32_t length);
int BboxParseToBboxDir(const char *dir, uint32_t mapId, const uint8_t *buffer, uint32_t length);
int BboxParseToMntnDir(const char *dir, uint32_t mapId, const uint8_t *buffer, uint32_t length);
int BboxParseToLogDir(const char *dir, uint32_t mapId, const uint8_t *buffer, uint32_t length);
int BboxPrintPlaintextItem(const BboxFileHdl *hdl, const BboxPlaintextItem *item, uint32_t count,
                           const uint8_t *buffer, uint32_t length);
int BboxPrintNumberItem(const char *logPath, const char *fileName, const char *label, const uint8_t *data,
                        uint32_t width);
// The title line of block b of an exception head (length bounds every read).
int BboxPrintBlockHeader(const char *logPath, uint32_t mapId, const uint8_t *buffer, uint32_t length, uint32_t block);
// Appends len bytes to the handle's file; 0 or -1 (a short write fails).
int BboxHdlAppend(const BboxFileHdl *hdl, const void *data, uint64_t len);
// Appends the used text of info to the handle's file and empties info.
int BboxHdlFlush(const BboxFileHdl *hdl, BboxDataInfo *info);

// ---------------------------------------------------------------- loop buffers
struct BboxLoopBufferHead {
    uint64_t readPtr;
    uint64_t writePtr;
    uint64_t bufLen;
    uint64_t dataLen;
    uint64_t rollback;
    uint64_t bitMap;
    uint64_t totalLen;
    uint64_t start;
};
int BboxParseLoopBuffer(const BboxFileHdl *hdl, const BboxPlaintextItem *items, uint32_t remaining,
                        const uint8_t *buffer, uint32_t length);
int BboxSaveCharLog(const BboxFileHdl *hdl, const uint8_t *data, uint64_t size);

// ---------------------------------------------------------------- exception area
constexpr uint32_t kBboxRdrMagic = 0xDEAD8D8D;
constexpr uint32_t kBboxRdrMinLen = 0x1828;
constexpr uint32_t kBboxRdrDataOffset = 4096;
constexpr uint32_t kBboxHeadV12 = 0x56312E32;
constexpr uint32_t kBboxHeadV11 = 0x56312E31;
constexpr uint32_t kBboxHeadSingle = 0xBABA0514;
constexpr uint32_t kBboxKboxMagic = 0x20190326;
constexpr uint32_t kBboxSnapshotLen = 0x80000;
constexpr uint32_t kBboxChipDfxMax = 0x500000;
int BboxParseRdrArea(const uint8_t *buffer, uint32_t length, const char *logPath);
int BboxParseCoreData(const char *logPath, uint32_t coreid, const uint8_t *buffer, uint32_t length);
int BboxParseSnapshot(const uint8_t *buffer, uint32_t length, const char *logPath);
int BboxParseChipDfx(const uint8_t *buffer, uint32_t length, const char *logPath);
int BboxParseCoreDataToBboxDir(uint32_t coreid, const uint8_t *data, uint32_t length, const char *path);
int BboxRdrMergeAreas(const uint8_t *current, uint8_t *out, uint32_t size);
int BboxParseMntnSmall(uint32_t mapId, const uint8_t *data, uint32_t length, const char *path);
int BboxParseSlogFile(uint32_t mapId, const uint8_t *data, uint32_t length, const char *path);
bool BboxExceptIdValid(uint32_t id);

// ---------------------------------------------------------------- AP area
constexpr uint32_t kBboxApMagic = 0x19283746;
constexpr uint32_t kBboxApEndMagic = 0x1F2E3D4C;
constexpr uint32_t kBboxApMinLen = 2088;
void BboxApAreaParse(const uint8_t *area, uint32_t length, const char *dir);
void BboxApRegsParse(const uint8_t *area, uint32_t length, const char *dir);

// ---------------------------------------------------------------- kernel log
constexpr uint64_t kBboxKlogMagic = 0xA5A5A5A55A5A5A5AULL;
constexpr uint32_t kBboxKlogArea = 0x3000;
int BboxParseKernelLog(const uint8_t *buffer, uint32_t length, const char *logPath);
int BboxSaveKlogLine(const char *text, uint32_t textLen, uint64_t usec, const char *logPath);
int BboxParseKlog(const uint8_t *buffer, uint32_t length, const char *logPath);
int BboxParseRbLog(const uint8_t *buffer, uint32_t length, const char *logPath);

// ---------------------------------------------------------------- dispatch
// The parsers' table as the dispatch installs it by default.
BboxParsers BboxBuiltinParsers();

#endif
