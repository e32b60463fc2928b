// The bounded text buffer the parsers format into, the little-endian reader
// and the lookups of the core and plaintext map tables.
#include "bbox_parse.h"

#include <cstdarg>
#include <cstdlib>

// Builds text in one heap buffer and resolves ids through static tables. BboxDataInit must run
// first; each BboxDataPrint then appends at next, which stays on the terminator, while usedLen and
// freeLen together stay equal to bufSize. BboxDataReset starts over in the same allocation and
// BboxDataFree ends it. The number reader and the map lookups share no state with the buffer.
int BboxDataInit(BboxDataInfo *info, size_t size)
{
    if (info == nullptr) {
        BBOX_ERR("Invalid ptr parameter [info](NULL).");
        return -1;
    }
    if (size == 0) {
        BBOX_ERR("length is invalid: %zu.", size);
        return -1;
    }
    if (size >= kBboxDataMax) {
        BBOX_ERR("length is invalid: %zu(1 - %zu).", size, static_cast<size_t>(kBboxDataMax));
        return -1;
    }
    char *b = static_cast<char *>(calloc(1, size));
    if (b == nullptr) {
        BBOX_ERR("malloc failed.");
        // With buffer null, later prints and resets are refused, whatever the other fields still
        // hold.
        info->buffer = nullptr;
        return -1;
    }
    info->buffer = b;
    info->bufSize = size;
    info->next = b;
    info->usedLen = 0;
    info->freeLen = size;
    return 0;
}

int BboxDataPrint(BboxDataInfo *info, const char *fmt, ...)
{
    if (info == nullptr) {
        BBOX_ERR("Invalid ptr parameter [info](NULL).");
        return -1;
    }
    if (fmt == nullptr) {
        BBOX_ERR("Invalid ptr parameter [fmt](NULL).");
        return -1;
    }
    if (info->buffer == nullptr) {
        BBOX_ERR("Invalid ptr parameter [info->buffer](NULL).");
        return -1;
    }
    if (info->next == nullptr) {
        BBOX_ERR("Invalid ptr parameter [info->next](NULL).");
        return -1;
    }
    if (info->freeLen == 0) {
        BBOX_ERR("space is full.");
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(info->next, info->freeLen, fmt, ap);
    va_end(ap);
    // The text and its terminator must fit; a cut text is refused and the
    // buffer keeps what it held before.
    if (n < 0 || static_cast<uint64_t>(n) >= info->freeLen) {
        info->next[0] = '\0';
        BBOX_ERR("vsprintf_s data buffer failed(%d)", n < 0 ? n : -1);
        return -1;
    }
    // freeLen includes room for the terminator: with 8 bytes free, 7 characters are taken and
    // leave 1, while 8 characters are refused.
    info->next += n;
    info->usedLen += static_cast<uint64_t>(n);
    info->freeLen -= static_cast<uint64_t>(n);
    return 0;
}

int BboxDataReset(BboxDataInfo *info)
{
    if (info == nullptr) {
        BBOX_ERR("Invalid ptr parameter [info](NULL).");
        return -1;
    }
    if (info->buffer == nullptr) {
        BBOX_ERR("Invalid ptr parameter [info->buffer](NULL).");
        return -1;
    }
    info->next = info->buffer;
    info->usedLen = 0;
    info->freeLen = info->bufSize;
    // One byte is enough to empty the text; older bytes stay behind the terminator.
    info->buffer[0] = '\0';
    return 0;
}

int BboxDataFree(BboxDataInfo *info)
{
    if (info == nullptr) {
        BBOX_ERR("Invalid ptr parameter [info](NULL).");
        return -1;
    }
    free(info->buffer);
    *info = BboxDataInfo{};
    return 0;
}

// Reads byte by byte, so data needs no alignment: bytes 34 12 with width 2 give 0x1234. The caller
// must guarantee width readable bytes.
int BboxDataGetValue(const uint8_t *data, uint32_t width, uint64_t *number)
{
    if (data == nullptr) {
        BBOX_ERR("Invalid ptr parameter [data](NULL).");
        return -1;
    }
    if (number == nullptr) {
        BBOX_ERR("Invalid ptr parameter [number](NULL).");
        return -1;
    }
    *number = 0;
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        BBOX_ERR("invalid value length %u.", width);
        return -1;
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; i++) {
        // Widened before the shift, because width 8 shifts by up to 56 bits, more than an int
        // holds.
        v |= static_cast<uint64_t>(data[i]) << (8 * i);
    }
    *number = v;
    return 0;
}

// which picks the column: 0 the exception map, 2 the log map, any other value the alternative one.
// A result of 0 stands for no map.
uint32_t BboxGetCoreMapId(uint32_t coreid, uint32_t which)
{
    if (coreid >= kBboxCoreIdEnd) {
        BBOX_ERR("Invalid parameter [coreid](%u).", coreid);
        return 0;
    }
    for (const BboxCoreMap *r = kBboxCoreTable; r->coreid != kBboxCoreIdEnd; r++) {
        if (r->coreid == coreid) {
            return which == 0 ? r->excMap : which == 2 ? r->logMap : r->altMap;
        }
    }
    return 0;
}

namespace {
// Only the pointer is kept, so the table must outlive the lookups.
const BboxPlaintextMap *g_extraMaps = nullptr;
} // namespace

void BboxSetExtraPlaintextMaps(const BboxPlaintextMap *table) { g_extraMaps = table; }

const BboxPlaintextMap *BboxGetPlaintextMap(uint32_t id)
{
    // Searched first, so an extra entry overrides a built-in one with the same id. Both tables
    // must end with a null fname.
    for (const BboxPlaintextMap *m = g_extraMaps; m != nullptr && m->fname != nullptr; m++) {
        if (m->id == id) {
            return m;
        }
    }
    for (const BboxPlaintextMap *m = kBboxPlaintextMaps; m->fname != nullptr; m++) {
        if (m->id == id) {
            return m;
        }
    }
    return nullptr;
}

const char *BboxGetPlaintextFileName(uint32_t id)
{
    const BboxPlaintextMap *m = BboxGetPlaintextMap(id);
    return m == nullptr ? nullptr : m->fname;
}
