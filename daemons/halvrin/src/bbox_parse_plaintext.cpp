// The plaintext map interpreter: walks a map's items over one buffer and
// appends one text piece per printing item to the map's file. Control items
// make the walk conditional, pick labels by value, descend into other maps
// (redirect, loop block) and hand log blocks to the loop-buffer parser.
//
// Every read is bounded: print items by the window handed to their map, and
// redirected windows by the data of the outermost parse.
#include "bbox_parse.h"

#include <cstdlib>
#include <string>

namespace {

// Maps being interpreted at the same time, and the data of the outermost
// parse that bounds every redirected window. Parses run on one thread.
uint32_t g_depth = 0;
const uint8_t *g_outerBase = nullptr;
uint64_t g_outerLen = 0;

constexpr uint32_t kRedirect = 0x2002;
constexpr uint32_t kRedirectMap = 0x2003;
constexpr uint32_t kCond = 0x2100;
constexpr uint32_t kCondLast = 0x2118;
constexpr uint32_t kSwitch = 0x2050;
constexpr uint32_t kCase = 0x2060;
constexpr uint32_t kDefault = 0x2061;
constexpr uint32_t kLoopBlock = 0x2170;
constexpr uint32_t kLoopInfo = 0x2171;
constexpr uint32_t kLoopMap = 0x2172;
constexpr uint32_t kSwitchReach = 9;  // the default lies within this many items
constexpr uint32_t kRegDumpMax = 0x10000;

int Append(const BboxFileHdl *hdl, const std::string &text) { return BboxHdlAppend(hdl, text.data(), text.size()); }

// Types 2 and 3: the text is the field up to its terminator, its last byte
// never taken (it is where the device's terminator goes). The received
// buffer itself is not changed.
int PrintText(const BboxFileHdl *hdl, const BboxPlaintextItem *item, const uint8_t *buf, uint32_t len)
{
    uint64_t left = len - item->offset;
    uint64_t n = item->length < left ? item->length : left;
    const char *text = reinterpret_cast<const char *>(buf + item->offset);
    size_t tlen = n == 0 ? 0 : strnlen(text, n - 1);
    std::string label = BboxItemLabel(item);
    std::string out;
    if (tlen == 0) {
        out = label + ": no available information.\n";
        return Append(hdl, out);
    }
    out.reserve(label.size() + tlen + 4);
    out += label;
    out += item->type == 2 ? ": " : ":\n";
    out.append(text, tlen);
    if (text[tlen - 1] != '\n') {
        out += '\n';
    }
    return Append(hdl, out);
}

int PrintHex(const BboxFileHdl *hdl, const BboxPlaintextItem *item, const uint8_t *buf, uint32_t len)
{
    if (!BboxFieldInside(item->offset, item->length, len)) {
        return -1;
    }
    BboxDataInfo info{};
    if (BboxDataInit(&info, 256) != 0) {
        BBOX_ERR("BboxDataInit hex data cache failed.");
        return -1;
    }
    int r = 0;
    std::string label = BboxItemLabel(item);
    if (BboxDataPrint(&info, "%-32s: ", label.c_str()) != 0) {
        BBOX_ERR("BboxDataPrint hex data key(%s) failed", label.c_str());
        r = -1;
    }
    uint32_t n = item->length < 32 ? item->length : 32;
    for (uint32_t k = 0; r == 0 && k < n; k++) {
        if (BboxDataPrint(&info, "%02x", buf[item->offset + k]) != 0) {
            BBOX_ERR("BboxDataPrint hex data value failed");
            r = -1;
        }
    }
    if (r == 0 && BboxDataPrint(&info, "\n") != 0) {
        BBOX_ERR("BboxDataPrint hex data value failed");
        r = -1;
    }
    if (r == 0) {
        r = BboxHdlFlush(hdl, &info);
    }
    BboxDataFree(&info);
    return r;
}

int PrintRaw(const BboxFileHdl *hdl, const BboxPlaintextItem *item, const uint8_t *buf, uint32_t len)
{
    uint64_t left = len - item->offset;
    uint64_t n = item->length < left ? item->length : left;
    std::string out = BboxItemLabel(item) + ":\n";
    out.append(reinterpret_cast<const char *>(buf + item->offset), n);
    out += '\n';
    return Append(hdl, out);
}

int PrintSeparator(const BboxFileHdl *hdl, const BboxPlaintextItem *item)
{
    char fill = (item->length >= 0x21 && item->length <= 0x7E) ? static_cast<char>(item->length) : '=';
    std::string label = BboxItemLabel(item).substr(0, 15);
    std::string out(20, fill);
    out += label;
    out.append(52 - out.size(), fill);
    out += '\n';
    return Append(hdl, out);
}

// Type 0x23: the label line, then rows of four little-endian words.
int PrintRegs(const BboxFileHdl *hdl, const BboxPlaintextItem *item, const uint8_t *buf, uint32_t len)
{
    if (!BboxFieldInside(item->offset, item->length, len)) {
        return -1;
    }
    if (item->length > kRegDumpMax) {
        BBOX_ERR("length is too large: %u.", item->length);
        return -1;
    }
    if (item->length % 4 != 0) {
        BBOX_ERR("length is invalid: %u.", item->length);
        return -1;
    }
    std::string out = BboxItemLabel(item) + ":\n";
    const uint8_t *p = buf + item->offset;
    char word[16];
    for (uint32_t row = 0; row * 16 < item->length; row++) {
        snprintf(word, sizeof(word), "0x%x ", row);
        out += word;
        for (uint32_t w = 0; w < 4 && row * 16 + w * 4 < item->length; w++) {
            uint64_t v = 0;
            BboxDataGetValue(p + row * 16 + w * 4, 4, &v);
            snprintf(word, sizeof(word), w == 0 ? "%08x" : " %08x", static_cast<unsigned>(v));
            out += word;
        }
        out += '\n';
    }
    return Append(hdl, out);
}

int ReadField(const uint8_t *buf, uint32_t len, uint32_t off, uint32_t width, uint64_t *v)
{
    if (!BboxFieldInside(off, width, len) || BboxDataGetValue(buf + off, width, v) != 0) {
        BBOX_ERR("get value with size(%u) failed.", width);
        return -1;
    }
    return 0;
}

struct DepthGuard {
    DepthGuard() { g_depth++; }
    ~DepthGuard() { g_depth--; }
};

int ParseMap(const char *logPath, uint32_t mapId, const uint8_t *buf, uint32_t len);

// A redirected window: inside the outermost data, cut at its end; a window
// starting at or past the end is skipped.
int Redirect(const char *logPath, uint32_t mapId, const uint8_t *buf, uint32_t off, uint32_t length)
{
    uint64_t rel = static_cast<uint64_t>(buf - g_outerBase) + off;
    if (rel >= g_outerLen) {
        return 0;
    }
    uint64_t n = g_outerLen - rel < length ? g_outerLen - rel : length;
    return ParseMap(logPath, mapId, g_outerBase + rel, static_cast<uint32_t>(n));
}

int LoopBlock(const char *logPath, const BboxPlaintextItem *it, const uint8_t *buf, uint32_t len)
{
    uint64_t count = it[1].offset;
    uint64_t size = it[1].length;
    if (it[0].length > count * size) {
        BBOX_ERR("invalid ctrl item, block[%u * %u], but block size[%u].", it[1].offset, it[1].length, it[0].length);
        return -1;
    }
    uint64_t start = it[0].offset;
    for (uint64_t k = 0; k < count; k++) {
        if (start >= len || (k + 1) * size > len - start) {
            BBOX_ERR("check item[ELEM_CTRL_LOOP_BLOCK] failed.");
            return -1;
        }
        if (ParseMap(logPath, it[2].offset, buf + start + k * size, static_cast<uint32_t>(size)) != 0) {
            return -1;
        }
    }
    return 0;
}

// One control or block item at index i; sets the next index, or fails.
int WalkItem(const char *logPath, const BboxFileHdl *hdl, const BboxPlaintextMap *map, uint32_t i, const uint8_t *buf,
             uint32_t len, uint32_t *nextIndex)
{
    const BboxPlaintextItem *it = &map->table[i];
    uint32_t remaining = map->num - i;
    uint32_t type = it->type;
    *nextIndex = i + 1;
    if (type < 0xFFF) {
        return BboxPrintPlaintextItem(hdl, it, 1, buf, len);
    }
    if (type >= 0x1000 && type <= 0x1FFE) {
        if (static_cast<uint64_t>(it->offset) + it->length > remaining) {
            BBOX_ERR("feature item offset %u, count %u, out of range %u", it->offset, it->length, remaining);
            return -1;
        }
        if (type >= 0x1003 && type <= 0x1005) {
            int used = BboxParseLoopBuffer(hdl, it, remaining, buf, len);
            if (used < 0) {
                return -1;
            }
            // The walk goes on with the first item the loop-buffer parser
            // did not take.
            *nextIndex = i + (used > 0 ? static_cast<uint32_t>(used) : 1);
        }
        return 0;
    }
    switch (type) {
    case kRedirect:
        if (remaining < 2) {
            BBOX_ERR("invalid ctrl item num[%u].", remaining);
            return -1;
        }
        if (it[1].type != kRedirectMap) {
            BBOX_ERR("invalid ctrl item type[0x%x].", it[1].type);
            return -1;
        }
        *nextIndex = i + 2;
        return Redirect(logPath, it[1].offset, buf, it->offset, it->length);
    case kCond: {
        if (remaining < 2) {
            BBOX_ERR("invalid ctrl item num[%u].", remaining);
            return -1;
        }
        if (it[1].type < kCond || it[1].type > kCondLast) {
            BBOX_ERR("invalid ctrl item type[0x%x].", it[1].type);
            return -1;
        }
        uint64_t v = 0;
        if (ReadField(buf, len, it->offset, it->length, &v) != 0) {
            return -1;
        }
        uint32_t bits = v == it[1].offset ? 1 : v < it[1].offset ? 2 : 4;
        uint32_t mask = it[1].type - kCond;
        uint64_t skip = (mask & bits) == 0 ? it[1].length : 0;
        if (it[1].name[0] != '\0') {
            char line[96];
            snprintf(line, sizeof(line), "%-32s: 0x%llx\n", BboxItemLabel(&it[1]).c_str(), static_cast<unsigned long long>(v));
            if (Append(hdl, line) != 0) {
                return -1;
            }
        }
        uint64_t next = i + 2 + skip;
        *nextIndex = next > map->num ? map->num : static_cast<uint32_t>(next);
        return 0;
    }
    case kSwitch: {
        if (remaining < 3) {
            BBOX_ERR("invalid ctrl item type[0x%x], num[%u].", type, remaining);
            return -1;
        }
        uint32_t j = i + 1;
        for (; j < map->num && j <= i + kSwitchReach && map->table[j].type == kCase; j++) {
        }
        if (j >= map->num || j > i + kSwitchReach || map->table[j].type != kDefault) {
            uint32_t bad = j < map->num ? map->table[j].type : 0;
            BBOX_ERR("invalid ctrl item type[0x%x], num[%u].", bad, remaining);
            return -1;
        }
        uint64_t v = 0;
        if (ReadField(buf, len, it->offset, it->length, &v) != 0) {
            return -1;
        }
        const BboxPlaintextItem *chosen = &map->table[j];
        for (uint32_t k = i + 1; k < j; k++) {
            if (map->table[k].offset == v) {
                chosen = &map->table[k];
                break;
            }
        }
        char line[96];
        snprintf(line, sizeof(line), "%-32s: %s\n", BboxItemLabel(it).c_str(), BboxItemLabel(chosen).c_str());
        *nextIndex = j + 1;
        return Append(hdl, line);
    }
    case kLoopBlock:
        if (remaining < 3 || it[1].type != kLoopInfo || it[2].type != kLoopMap) {
            BBOX_ERR("invalid ctrl item type[%d] or item type[%d].", remaining > 1 ? static_cast<int>(it[1].type) : 0,
                     remaining > 2 ? static_cast<int>(it[2].type) : 0);
            return -1;
        }
        *nextIndex = i + 3;
        return LoopBlock(logPath, it, buf, len);
    default:
        break;
    }
    if (type >= 0x2000 && type <= 0x2FFE) {
        return 0;
    }
    return -1;
}

int ParseMap(const char *logPath, uint32_t mapId, const uint8_t *buf, uint32_t len)
{
    const BboxPlaintextMap *map = BboxGetPlaintextMap(mapId);
    if (map == nullptr) {
        BBOX_WARN("invalid type %d for plaintext map.", static_cast<int>(mapId));
        return -1;
    }
    if (buf == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buffer](NULL).");
        return -1;
    }
    if (logPath == nullptr) {
        BBOX_ERR("Invalid ptr parameter [logPath](NULL).");
        return -1;
    }
    if (map->table == nullptr) {
        BBOX_ERR("Invalid ptr parameter [map->table](NULL).");
        return -1;
    }
    if (g_depth >= kBboxMapDepthMax) {
        BBOX_WARN("exceed max table redirection depth, ignore redirection to table[%d]\n", static_cast<int>(mapId));
        return 0;
    }
    DepthGuard guard;
    BboxFileHdl hdl{logPath, map->fname};
    uint32_t i = 0;
    while (i < map->num) {
        uint32_t next = i + 1;
        if (WalkItem(logPath, &hdl, map, i, buf, len, &next) != 0) {
            BBOX_ERR("save [%s], item[%u][%s], type[%d] failed.", map->fname, i, BboxItemLabel(&map->table[i]).c_str(),
                     static_cast<int>(map->table[i].type));
            return -1;
        }
        i = next;
    }
    return 0;
}

int ParseIntoSub(const char *dir, const char *sub, const char *failLine, uint32_t mapId, const uint8_t *buffer,
                 uint32_t length)
{
    char path[kBboxPathMax];
    int r = BboxCreateSubDir(path, sizeof(path), dir, sub);
    if (r != 0) {
        BBOX_ERR("%s", failLine);
        return r;
    }
    return BboxParsePlaintext(path, mapId, buffer, length);
}

} // namespace

int BboxHdlAppend(const BboxFileHdl *hdl, const void *data, uint64_t len)
{
    if (len == 0) {
        return 0;
    }
    if (len > UINT32_MAX) {
        BBOX_ERR("length is too large: %llu.", static_cast<unsigned long long>(len));
        return -1;
    }
    int n = BboxSaveFile(hdl->logPath, hdl->fileName, data, static_cast<uint32_t>(len), 1);
    // 0: the file is a finished dump's and is left alone.
    if (n < 0 || (n > 0 && static_cast<uint64_t>(n) != len)) {
        return -1;
    }
    return 0;
}

int BboxHdlFlush(const BboxFileHdl *hdl, BboxDataInfo *info)
{
    int r = BboxHdlAppend(hdl, info->buffer, info->usedLen);
    BboxDataReset(info);
    return r;
}

int BboxParsePlaintext(const char *logPath, uint32_t mapId, const uint8_t *buffer, uint32_t length)
{
    if (g_depth != 0) {
        return ParseMap(logPath, mapId, buffer, length);
    }
    g_outerBase = buffer;
    g_outerLen = length;
    int r = ParseMap(logPath, mapId, buffer, length);
    g_outerBase = nullptr;
    g_outerLen = 0;
    return r;
}

int BboxParseToBboxDir(const char *dir, uint32_t mapId, const uint8_t *buffer, uint32_t length)
{
    char path[kBboxPathMax];
    int r = BboxCreateSubDir(path, sizeof(path), dir, "bbox");
    if (r != 0) {
        BBOX_ERR("bbox create bbox sub path failed with %d.", r);
        return r;
    }
    return BboxParsePlaintext(path, mapId, buffer, length);
}

int BboxParseToMntnDir(const char *dir, uint32_t mapId, const uint8_t *buffer, uint32_t length)
{
    return ParseIntoSub(dir, "mntn", "bbox create mntn sub path failed.", mapId, buffer, length);
}

int BboxParseToLogDir(const char *dir, uint32_t mapId, const uint8_t *buffer, uint32_t length)
{
    return ParseIntoSub(dir, "log", "bbox create log sub path failed.", mapId, buffer, length);
}

int BboxPrintPlaintextItem(const BboxFileHdl *hdl, const BboxPlaintextItem *item, uint32_t count,
                           const uint8_t *buffer, uint32_t length)
{
    if (hdl == nullptr || hdl->logPath == nullptr) {
        BBOX_ERR("Invalid ptr parameter [logPath](NULL).");
        return -1;
    }
    if (hdl->fileName == nullptr) {
        BBOX_ERR("Invalid ptr parameter [fileName](NULL).");
        return -1;
    }
    if (item == nullptr) {
        BBOX_ERR("Invalid ptr parameter [data](NULL).");
        return -1;
    }
    if (buffer == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buffer](NULL).");
        return -1;
    }
    if (count != 1 || item->offset >= length) {
        BBOX_ERR("output item: offset[%u], count[%u], out of range: length(%u) count(1)", item->offset, count, length);
        return -1;
    }
    int r = 0;
    switch (item->type) {
    case 2:
    case 3:
        r = PrintText(hdl, item, buffer, length);
        break;
    case 4:
        r = PrintHex(hdl, item, buffer, length);
        break;
    case 5:
    case 0x20:
        r = BboxFieldInside(item->offset, item->length, length)
                ? BboxPrintNumberItem(hdl->logPath, hdl->fileName, item->name, buffer + item->offset, item->length)
                : -1;
        break;
    case 6:
        r = PrintRaw(hdl, item, buffer, length);
        break;
    case 8:
        r = Append(hdl, BboxItemLabel(item) + "\n");
        break;
    case 9:
        r = Append(hdl, "\n");
        break;
    case 10:
        r = PrintSeparator(hdl, item);
        break;
    case 0x23:
        r = PrintRegs(hdl, item, buffer, length);
        break;
    default:
        return 0;
    }
    if (r != 0) {
        BBOX_ERR("plaintext print item[0x%x] failed with %d", item->type, r);
    }
    return r;
}

int BboxPrintNumberItem(const char *logPath, const char *fileName, const char *label, const uint8_t *data,
                        uint32_t width)
{
    if (logPath == nullptr) {
        BBOX_ERR("Invalid ptr parameter [logPath](NULL).");
        return -1;
    }
    if (fileName == nullptr) {
        BBOX_ERR("Invalid ptr parameter [fileName](NULL).");
        return -1;
    }
    if (data == nullptr) {
        BBOX_ERR("Invalid ptr parameter [data](NULL).");
        return -1;
    }
    uint64_t v = 0;
    if (BboxDataGetValue(data, width, &v) != 0) {
        BBOX_ERR("get value with size(%u) failed.", width);
        return -1;
    }
    BboxDataInfo info{};
    if (BboxDataInit(&info, 128) != 0) {
        BBOX_ERR("BboxDataInit failed.");
        return -1;
    }
    BboxFileHdl hdl{logPath, fileName};
    int r = -1;
    if (BboxDataPrint(&info, "%-32s: 0x%llx\n", label == nullptr ? "" : label, static_cast<unsigned long long>(v)) !=
        0) {
        BBOX_ERR("BboxDataPrint int data failed");
    } else {
        r = BboxHdlFlush(&hdl, &info);
    }
    BboxDataFree(&info);
    return r;
}

bool BboxExceptIdValid(uint32_t id)
{
    uint32_t core = (id >> 17) & 0xFF;
    return (id & 0x80000000U) != 0 && (id & 0x40000000U) == 0 && core >= 1 && core <= 36;
}

int BboxPrintBlockHeader(const char *logPath, uint32_t mapId, const uint8_t *buffer, uint32_t length, uint32_t block)
{
    const char *fname = BboxGetPlaintextFileName(mapId);
    if (fname == nullptr) {
        BBOX_ERR("Invalid ptr parameter [fname](NULL).");
        return -1;
    }
    if (logPath == nullptr || buffer == nullptr) {
        BBOX_ERR("Invalid ptr parameter [logPath](NULL).");
        return -1;
    }
    uint64_t magic = 0;
    uint64_t timeOff = 0;
    uint64_t idOff = 0;
    if (length >= 4) {
        BboxDataGetValue(buffer, 4, &magic);
    }
    if (magic == kBboxHeadV12) {
        timeOff = 8 + 32ULL * block;
        idOff = 24 + 32ULL * block;
    } else if (magic == kBboxHeadSingle) {
        timeOff = 16;
        idOff = 40;
    } else if (magic == kBboxHeadV11) {
        timeOff = 80 + 40ULL * block;
        idOff = 96 + 40ULL * block;
    }
    uint64_t id = 0;
    bool ok = timeOff != 0 && BboxFieldInside(timeOff, 16, length) && BboxFieldInside(idOff, 4, length);
    if (ok) {
        BboxDataGetValue(buffer + idOff, 4, &id);
        ok = BboxExceptIdValid(static_cast<uint32_t>(id));
    }
    if (!ok) {
        BBOX_DBG("check %s block[%d] data(magic: %u, excepId: %u).", fname, static_cast<int>(block),
                 static_cast<unsigned>(magic), static_cast<unsigned>(id));
        return 0;
    }
    BboxTime tm{};
    BboxDataGetValue(buffer + timeOff, 8, &tm.sec);
    BboxDataGetValue(buffer + timeOff + 8, 8, &tm.nsec);
    char stamp[kBboxStampBuf] = "";
    BboxTime2Str(stamp, sizeof(stamp), &tm);
    BboxDataInfo info{};
    if (BboxDataInit(&info, 256) != 0) {
        BBOX_ERR("BboxDataInit plaintext header failed.");
        return -1;
    }
    BboxFileHdl hdl{logPath, fname};
    int r = -1;
    if (BboxDataPrint(&info, "block id: %d, exception id: 0x%x, time: %s\n", static_cast<int>(block),
                      static_cast<unsigned>(id), stamp) != 0) {
        BBOX_ERR("BboxDataPrint plaintext header failed");
    } else {
        r = BboxHdlFlush(&hdl, &info);
    }
    BboxDataFree(&info);
    return r;
}
