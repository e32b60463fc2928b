// Loop-buffer logs inside dumped memory: a head with read and write
// positions (described by map items) in front of a data area that wraps.
// The data is either plain characters or a list of fixed-step records, each
// with a magic, a length and a text. Every field read is bounded by the
// bytes it is read from.
#include "bbox_parse.h"

#include <string>

namespace {

constexpr uint32_t kHead = 0x1003;
constexpr uint32_t kCharLog = 0x1004;
constexpr uint32_t kListLog = 0x1005;

struct ListLogHead {
    uint64_t magic;
    uint32_t magicOff, magicLen;
    uint64_t headStep;
    uint64_t strPtr;
    uint32_t realOff, realLen;
    uint32_t bufOff, bufLen;
    uint32_t altOff, altLen;
    uint64_t bitMap;
};

// A head or record field: the item's offset itself when its length is 0,
// else the number of `length` bytes at `offset`.
int ItemValue(const BboxPlaintextItem *it, const uint8_t *buf, uint64_t len, uint64_t *v)
{
    if (it->length == 0) {
        *v = it->offset;
        return 0;
    }
    if (!BboxFieldInside(it->offset, it->length, len)) {
        return -1;
    }
    return BboxDataGetValue(buf + it->offset, it->length, v);
}

int DecodeHead(const BboxFileHdl *hdl, const BboxPlaintextItem *sub, uint32_t n, const uint8_t *buf, uint32_t len,
               BboxLoopBufferHead *head)
{
    *head = BboxLoopBufferHead{};
    head->totalLen = len;
    head->start = reinterpret_cast<uintptr_t>(buf);
    bool bad = false;
    for (uint32_t k = 0; k < n; k++) {
        const BboxPlaintextItem *it = &sub[k];
        uint64_t *field = nullptr;
        uint64_t bit = 0;
        switch (it->type) {
        case 0x2201: field = &head->readPtr; bit = 1; break;
        case 0x2202: field = &head->writePtr; bit = 2; break;
        case 0x2203: field = &head->bufLen; bit = 4; break;
        case 0x2204: field = &head->dataLen; bit = 4; break;
        case 0x2205: field = &head->rollback; break;
        default: break;
        }
        int r = 0;
        if (field != nullptr) {
            r = ItemValue(it, buf, len, field);
        } else if (it->type >= 1 && it->type <= 0xFFE) {
            r = BboxPrintPlaintextItem(hdl, it, 1, buf, len);
        } else {
            continue;
        }
        if (r != 0) {
            BBOX_ERR("invalid loopbuffer item[%d][%s]: offset[%u], size[%u], length[%llu].", static_cast<int>(k),
                     BboxItemLabel(it).c_str(), it->offset, it->length, static_cast<unsigned long long>(len));
            bad = true;
            continue;
        }
        head->bitMap |= bit;
    }
    if (bad) {
        return -1;
    }
    if (head->bitMap != 7) {
        BBOX_ERR("loopbuffer header bitmap[%llu] check failed.", static_cast<unsigned long long>(head->bitMap));
        return -1;
    }
    if (head->dataLen > len || head->bufLen > len || head->readPtr > len || head->writePtr > len) {
        BBOX_WARN("Invalid loopbuffer header: data_len %llu, buf_len %llu, read_ptr %llu, write_ptr %llu, length %llu.",
                  static_cast<unsigned long long>(head->dataLen), static_cast<unsigned long long>(head->bufLen),
                  static_cast<unsigned long long>(head->readPtr), static_cast<unsigned long long>(head->writePtr),
                  static_cast<unsigned long long>(len));
        return -1;
    }
    return 0;
}

int DecodeListHead(const BboxPlaintextItem *sub, uint32_t n, const uint8_t *data, uint64_t dlen, ListLogHead *h)
{
    *h = ListLogHead{};
    for (uint32_t k = 0; k < n; k++) {
        const BboxPlaintextItem *it = &sub[k];
        bool ok = true;
        switch (it->type) {
        case 0x2302: ok = ItemValue(it, data, dlen, &h->magic) == 0; h->bitMap |= 1; break;
        case 0x2303: ok = BboxFieldInside(it->offset, it->length, dlen); h->magicOff = it->offset; h->magicLen = it->length;
            h->bitMap |= 2; break;
        case 0x2308: ok = ItemValue(it, data, dlen, &h->headStep) == 0; h->bitMap |= 4; break;
        case 0x2304: ok = ItemValue(it, data, dlen, &h->strPtr) == 0; h->bitMap |= 8; break;
        case 0x2305: ok = BboxFieldInside(it->offset, it->length, dlen); h->realOff = it->offset; h->realLen = it->length; break;
        case 0x2306: ok = BboxFieldInside(it->offset, it->length, dlen); h->bufOff = it->offset; h->bufLen = it->length;
            h->bitMap |= 0x10; break;
        case 0x2307: ok = BboxFieldInside(it->offset, it->length, dlen); h->altOff = it->offset; h->altLen = it->length;
            h->bitMap |= 0x10; break;
        default: continue;
        }
        if (!ok) {
            BBOX_ERR("invalid listlog item[%u][%s]: offset[%u], size[%u], length[%llu].", k, BboxItemLabel(it).c_str(),
                     it->offset, it->length, static_cast<unsigned long long>(dlen));
            return -1;
        }
    }
    if (h->bitMap != 0x1F) {
        BBOX_ERR("listLog header bitmap[%llu] check failed.", static_cast<unsigned long long>(h->bitMap));
        return -1;
    }
    if (h->strPtr >= dlen || h->headStep == 0 || h->headStep > dlen) {
        BBOX_WARN("Invalid listLog header: strPtr 0x%llx, headStep 0x%llx, totalLen 0x%llx.",
                  static_cast<unsigned long long>(h->strPtr), static_cast<unsigned long long>(h->headStep),
                  static_cast<unsigned long long>(dlen));
        return -1;
    }
    return 0;
}

// A number inside one record, bounded by the bytes left from the record.
int RecordValue(const uint8_t *rec, uint64_t left, uint32_t off, uint32_t width, uint64_t *v)
{
    if (!BboxFieldInside(off, width, left)) {
        return -1;
    }
    return BboxDataGetValue(rec + off, width, v);
}

int SaveListLog(const BboxFileHdl *hdl, const ListLogHead *h, const uint8_t *data, uint64_t size)
{
    uint32_t lenOff = h->realLen != 0 ? h->realOff : h->bufLen != 0 ? h->bufOff : h->altOff;
    uint32_t lenWidth = h->realLen != 0 ? h->realLen : h->bufLen != 0 ? h->bufLen : h->altLen;
    bool alt = h->altLen != 0;
    uint32_t nextOff = alt ? h->altOff : h->bufOff;
    uint32_t nextWidth = alt ? h->altLen : h->bufLen;
    int result = 0;
    uint64_t pos = 0;
    while (pos < size && h->strPtr < size - pos) {
        const uint8_t *rec = data + pos;
        uint64_t left = size - pos;
        uint64_t magic = 0;
        if (RecordValue(rec, left, h->magicOff, h->magicLen, &magic) != 0 || magic != h->magic) {
            pos += h->headStep;
            continue;
        }
        uint64_t textLen = 0;
        if (RecordValue(rec, left, lenOff, lenWidth, &textLen) != 0 || textLen >= left - h->strPtr) {
            BBOX_ERR("listlog get strLen failed, len %lld, start %llu, offset %u, size %u, val %llu.",
                     static_cast<long long>(left), static_cast<unsigned long long>(h->strPtr), lenOff, lenWidth,
                     static_cast<unsigned long long>(textLen));
            result = -1;
            pos += h->headStep;
            continue;
        }
        const char *text = reinterpret_cast<const char *>(rec + h->strPtr);
        uint64_t n = strnlen(text, textLen);
        if (n > 0 && BboxHdlAppend(hdl, text, n) != 0) {
            BBOX_ERR("listlog save data failed(%d!=%llu).", -1, static_cast<unsigned long long>(n));
            return -1;
        }
        uint64_t bufLen = 0;
        if (RecordValue(rec, left, nextOff, nextWidth, &bufLen) != 0) {
            BBOX_ERR("listlog get nextHead fail, len %lld, offset %u, size %u.", static_cast<long long>(left), nextOff,
                     nextWidth);
            result = -1;
            pos += h->headStep;
            continue;
        }
        result = 0;
        uint64_t step = alt ? bufLen : h->strPtr + bufLen;
        pos += (step != 0 && step % h->headStep == 0) ? step : h->headStep;
    }
    return result;
}

// Saves one segment of a log: plain characters, or list records.
int SaveSegment(const BboxFileHdl *hdl, const ListLogHead *list, const uint8_t *p, uint64_t n)
{
    if (list == nullptr) {
        return BboxSaveCharLog(hdl, p, n);
    }
    return SaveListLog(hdl, list, p, n);
}

int SaveLoopData(const BboxFileHdl *hdl, const BboxPlaintextItem *dataItem, const BboxLoopBufferHead *head,
                 const BboxPlaintextItem *listItems, uint32_t listCount, bool isList, const uint8_t *buf)
{
    uint64_t area = head->bufLen != 0 ? head->bufLen : head->totalLen;
    uint64_t d = dataItem->length;
    if (head->dataLen != 0 && head->dataLen < d) {
        d = head->dataLen;
    }
    if (static_cast<uint64_t>(dataItem->offset) + d > area) {
        BBOX_ERR("log offset %u len %llu out of buffer length %llu.", dataItem->offset, static_cast<unsigned long long>(d),
                 static_cast<unsigned long long>(area));
        return -1;
    }
    if (head->readPtr > d || head->writePtr > d) {
        BBOX_ERR("log read_ptr %llu, write_ptr %llu out of data length %llu.",
                 static_cast<unsigned long long>(head->readPtr), static_cast<unsigned long long>(head->writePtr),
                 static_cast<unsigned long long>(d));
        return -1;
    }
    std::string title = BboxItemLabel(dataItem) + ":\n";
    if (BboxHdlAppend(hdl, title.data(), title.size()) != 0) {
        BBOX_ERR("save [%s] to file failed.", title.c_str());
    }
    const uint8_t *s = buf + dataItem->offset;
    ListLogHead list{};
    if (isList && DecodeListHead(listItems, listCount, s, d, &list) != 0) {
        BBOX_ERR("parse log function return failed.");
        return -1;
    }
    const ListLogHead *lp = isList ? &list : nullptr;
    uint64_t r = head->readPtr;
    uint64_t w = head->writePtr;
    if (head->rollback == 0) {
        return r < w ? SaveSegment(hdl, lp, s + r, w - r) : SaveSegment(hdl, lp, s, w);
    }
    uint64_t p = r > w ? r : w;
    if (SaveSegment(hdl, lp, s + p, d - p) != 0) {
        return -1;
    }
    return SaveSegment(hdl, lp, s, w);
}

int SaveBadHead(const BboxFileHdl *hdl, const BboxLoopBufferHead *h)
{
    char text[512];
    int n = snprintf(text, sizeof(text),
                     "bad loop buffer head info:\n  readPtr:  0x%llx\n  writePtr: 0x%llx\n  bufLen:   0x%llx\n"
                     "  dataLen:  0x%llx\n  rollback: %llu\n  bitMap:   0x%llx\n  totalLen: 0x%llx\n",
                     static_cast<unsigned long long>(h->readPtr), static_cast<unsigned long long>(h->writePtr),
                     static_cast<unsigned long long>(h->bufLen), static_cast<unsigned long long>(h->dataLen),
                     static_cast<unsigned long long>(h->rollback), static_cast<unsigned long long>(h->bitMap),
                     static_cast<unsigned long long>(h->totalLen));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
        BBOX_ERR("BboxLoopBufFormatHead failed.");
        return -1;
    }
    int saved = BboxSaveFile(hdl->logPath, hdl->fileName, text, static_cast<uint32_t>(n), 1);
    if (saved != n) {
        BBOX_ERR("return bad saved len %d(!=%d).", saved, n);
        return -1;
    }
    return 0;
}

} // namespace

int BboxSaveCharLog(const BboxFileHdl *hdl, const uint8_t *data, uint64_t size)
{
    if (size == 0) {
        BBOX_INFO("charlog data is null, save done.");
        return 0;
    }
    if (BboxHdlAppend(hdl, data, size) != 0) {
        BBOX_ERR("charlog save data failed(%d!=%u).", -1, static_cast<unsigned>(size));
        return -1;
    }
    return 0;
}

int BboxParseLoopBuffer(const BboxFileHdl *hdl, const BboxPlaintextItem *items, uint32_t remaining,
                        const uint8_t *buffer, uint32_t length)
{
    if (hdl == nullptr) {
        BBOX_ERR("Invalid ptr parameter [fileHdl](NULL).");
        return -1;
    }
    if (items == nullptr) {
        BBOX_ERR("Invalid ptr parameter [table](NULL).");
        return -1;
    }
    if (buffer == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buffer](NULL).");
        return -1;
    }
    if (length == 0) {
        BBOX_ERR("Invalid parameter [length](%u).", length);
        return -1;
    }
    if (remaining < 1) {
        return 0;
    }
    if (items[0].type != kHead) {
        BBOX_ERR("Invalid parameter [(s32)table[0].type](%d).", static_cast<int>(items[0].type));
        return -1;
    }
    BboxLoopBufferHead head{};
    head.totalLen = length;
    uint32_t n = 0;
    while (n < remaining) {
        const BboxPlaintextItem *blk = &items[n];
        if (blk->type != kHead && blk->type != kCharLog && blk->type != kListLog) {
            return static_cast<int>(n);
        }
        // The block's sub-items must lie inside the map's items.
        uint64_t size = static_cast<uint64_t>(blk->offset) + blk->length;
        if (n + size > remaining) {
            BBOX_ERR("loop buffer item offset %u, count %u, out of range %u", blk->offset, blk->length, remaining);
            return -1;
        }
        const BboxPlaintextItem *sub = blk + blk->offset;
        int r = 0;
        if (blk->type == kHead) {
            r = DecodeHead(hdl, sub, blk->length, buffer, length, &head);
        } else if (blk->length == 0) {
            r = -1;
        } else {
            r = SaveLoopData(hdl, sub, &head, sub + 1, blk->length - 1, blk->type == kListLog, buffer);
        }
        if (r != 0) {
            SaveBadHead(hdl, &head);
            return -1;
        }
        // A block of no items still counts one, so the walk always moves.
        n += size > 0 ? static_cast<uint32_t>(size) : 1;
    }
    return static_cast<int>(n);
}
