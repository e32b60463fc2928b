// Byte-exact builders of the dump layouts the black box parses, written
// from the record formats and kept apart from the parsers: exception areas
// (top header, events, area records, per-core heads), the application
// processor's area, crash-box areas, loop buffers and list logs, and the
// two kernel-log layouts.
#ifndef HALVRIN_BBOX_DUMP_BUILDERS_H
#define HALVRIN_BBOX_DUMP_BUILDERS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dumpbuild {

// A little-endian byte image that grows as fields are put into it.
struct Image {
    std::vector<uint8_t> b;
    explicit Image(size_t n = 0) : b(n, 0) {}
    void Fit(size_t end)
    {
        if (b.size() < end) {
            b.resize(end, 0);
        }
    }
    Image &Put(size_t off, uint64_t v, unsigned width)
    {
        Fit(off + width);
        for (unsigned i = 0; i < width; i++) {
            b[off + i] = static_cast<uint8_t>(v >> (8 * i));
        }
        return *this;
    }
    Image &U8(size_t off, uint64_t v) { return Put(off, v, 1); }
    Image &U16(size_t off, uint64_t v) { return Put(off, v, 2); }
    Image &U32(size_t off, uint64_t v) { return Put(off, v, 4); }
    Image &U64(size_t off, uint64_t v) { return Put(off, v, 8); }
    Image &Text(size_t off, const std::string &s)
    {
        Fit(off + s.size());
        memcpy(b.data() + off, s.data(), s.size());
        return *this;
    }
    Image &Bytes(size_t off, const std::vector<uint8_t> &v)
    {
        Fit(off + v.size());
        if (!v.empty()) {
            memcpy(b.data() + off, v.data(), v.size());
        }
        return *this;
    }
    size_t size() const { return b.size(); }
    const uint8_t *data() const { return b.data(); }
    std::string str() const { return std::string(b.begin(), b.end()); }
};

// ---------------------------------------------------------------- exception area
struct RdrEvent {
    uint32_t type, device, code;
    uint8_t reason, module;
    uint32_t arg;
    std::string stamp;
};
struct RdrArea {
    uint64_t addr;
    uint32_t length;
    uint8_t core;
    std::vector<uint8_t> data;  // placed at 4096 + (addr - AP address) when non-empty
};
struct Rdr {
    uint32_t magic = 0xDEAD8D8D, version = 0x10002, areaNum = 3;
    std::string product = "trn-910";
    uint32_t exceptId = 0x80020001, device = 1, arg = 7;
    uint8_t eType = 2, core = 2;
    std::string date = "2026-12-16 01:02:03", module = "AP", desc = "kernel panic";
    uint16_t eventFlag = 1;
    uint8_t eventNum = 0, eventNext = 0;
    std::vector<RdrEvent> events;  // slot order
    std::vector<RdrArea> areas;    // record order
    size_t minSize = 0x1828;
};

inline Image BuildRdr(const Rdr &r)
{
    Image im(r.minSize);
    im.U32(0, r.magic).U32(4, r.version).U32(8, r.areaNum).Text(16, r.product);
    im.U32(32, r.exceptId).U32(36, r.device).U32(40, r.arg).U8(44, r.eType).U8(45, r.core);
    im.Text(52, r.date).Text(96, r.module).Text(112, r.desc);
    im.U16(176, r.eventFlag).U8(178, r.eventNum).U8(179, r.eventNext);
    for (size_t k = 0; k < r.events.size() && k < 50; k++) {
        size_t e = 180 + 48 * k;
        const RdrEvent &ev = r.events[k];
        im.U32(e, ev.type).U32(e + 4, ev.device).U32(e + 8, ev.code).U8(e + 12, ev.reason).U8(e + 13, ev.module);
        im.U32(e + 16, ev.arg).Text(e + 20, ev.stamp.substr(0, 28));
    }
    uint64_t ap = 0;
    for (const RdrArea &a : r.areas) {
        if (a.core == 2) {
            ap = a.addr;
            break;
        }
    }
    for (size_t k = 0; k < r.areas.size() && k < 16; k++) {
        size_t rec = 2584 + 16 * k;
        const RdrArea &a = r.areas[k];
        im.U64(rec, a.addr).U32(rec + 8, a.length).U8(rec + 12, a.core);
        if (!a.data.empty()) {
            im.Bytes(4096 + (a.addr - ap), a.data);
        }
    }
    return im;
}

// Per-core data behind a control head.
struct CoreBlock {
    uint64_t sec, nsec;
    uint32_t exceptId;
    uint16_t kind;  // version 1.1 only
    std::vector<uint8_t> data;
};
// magic: 0x56312E32 (1.2), 0x56312E31 (1.1) or 0xBABA0514 (single block);
// the blocks' data follows the head from dataAt on. count overrides the
// block count written into the head; v12Single writes a single-block head
// as the version-1.2 family reads it.
inline Image BuildCoreHead(uint32_t magic, const std::vector<CoreBlock> &blocks, int count = -1,
                           size_t dataAt = 0x200, bool v12Single = false)
{
    Image im(dataAt);
    im.U32(0, magic);
    size_t at = dataAt;
    for (size_t b = 0; b < blocks.size(); b++) {
        const CoreBlock &k = blocks[b];
        uint32_t len = static_cast<uint32_t>(k.data.size());
        if (magic == 0x56312E32) {
            size_t r = 8 + 32 * b;
            im.U64(r, k.sec).U64(r + 8, k.nsec).U32(r + 16, k.exceptId).U32(r + 20, at).U32(r + 28, len);
        } else if (magic == 0x56312E31) {
            size_t d = 8 + 12 * b;
            im.U16(d, k.kind).U32(d + 4, at).U32(d + 8, len);
            size_t r = 80 + 40 * b;
            im.U64(r, k.sec).U64(r + 8, k.nsec).U32(r + 16, k.exceptId);
        } else {
            // The two families read a single-block head differently.
            if (v12Single) {
                im.U32(12, at).U32(16, len);
            } else {
                im.U64(16, k.sec).U64(24, k.nsec).U32(40, k.exceptId).U32(56, at).U32(60, len);
            }
        }
        im.Bytes(at, k.data);
        at += k.data.size();
    }
    if (magic != 0xBABA0514) {
        im.U8(4, count >= 0 ? static_cast<uint32_t>(count) : blocks.size());
    }
    return im;
}

inline uint32_t ExceptId(uint32_t core, uint32_t low = 1) { return 0x80000000U | (core << 17) | low; }

inline std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A crash-box area: the magic, and the record text at 0x3000.
inline Image BuildKbox(const std::string &text, uint32_t magic = 0x20190326)
{
    Image im(0x3000 + text.size() + 1);
    im.U32(0, magic).Text(0x3000, text);
    return im;
}

// ---------------------------------------------------------------- AP area
struct ApEvent {
    uint32_t device, code;
    uint8_t reason, module;
    std::string stamp;
};
struct ApBlock {
    std::string name;
    uint32_t size;
    uint64_t addr;
};
struct Ap {
    uint32_t magic = 0x19283746, version = 2, devices = 1, cpus = 8, endMagic = 0x1F2E3D4C;
    uint32_t deviceId = 0, exceptId = 0x80040001;
    uint8_t eType = 1, core = 2;
    uint16_t eventFlag = 1;
    uint8_t eventNum = 0, eventNext = 0;
    std::vector<ApEvent> events;
    uint64_t base = 0x10000000;
    uint32_t covered = 0x1000, blocksPerDevice = 0;
    std::vector<ApBlock> blocks;  // device 0's blocks, then device 1's ...
    size_t size = 2088;
};

inline Image BuildAp(const Ap &a)
{
    Image im(a.size);
    im.U32(0, a.magic).U32(4, a.version).U32(8, a.devices).U32(0xC, a.cpus).U32(0x14, a.endMagic);
    im.U32(0x18, a.deviceId).U32(0x1C, a.exceptId).U8(0x20, a.eType).U8(0x21, a.core);
    im.U16(0x38, a.eventFlag).U8(0x3A, a.eventNum).U8(0x3B, a.eventNext);
    for (size_t k = 0; k < a.events.size() && k < 10; k++) {
        size_t e = 0x3C + 40 * k;
        const ApEvent &ev = a.events[k];
        im.U32(e, ev.device).U32(e + 4, ev.code).U8(e + 8, ev.reason).U8(e + 9, ev.module).Text(e + 12, ev.stamp.substr(0, 28));
    }
    im.U64(0x1D0, a.base).U32(0x1E0, a.covered).U32(0x1E4, a.blocksPerDevice);
    for (size_t k = 0; k < a.blocks.size() && k < 40; k++) {
        size_t r = 0x1E8 + 40 * k;
        im.Text(r, a.blocks[k].name.substr(0, 12)).U32(r + 12, a.blocks[k].size).U64(r + 32, a.blocks[k].addr);
    }
    im.b.resize(a.size);
    return im;
}

// ---------------------------------------------------------------- loop buffers
// The log layout of maps 23 and 35: read position at 0, buffer length at 4,
// write position at 0x40, level at 0x44, data from 0x80.
inline Image BuildCharLoop(uint32_t readPtr, uint32_t writePtr, uint32_t bufLen, const std::string &data,
                           uint32_t level = 3)
{
    Image im(0x80 + data.size());
    im.U32(0, readPtr).U32(4, bufLen).U32(0x40, writePtr).U32(0x44, level).Text(0x80, data);
    return im;
}

// The list-log records of map 6: step 0x40, magic 0x5A5A at 0x20 (2 bytes),
// real length at 0x28 and buffer length at 0x2A (2 bytes each), text at 0x40.
struct ListRecord {
    uint16_t magic;
    std::string text;
    uint16_t realLen;
    uint16_t bufLen;
};
inline std::vector<uint8_t> ListRecords(const std::vector<ListRecord> &recs)
{
    Image im;
    size_t at = 0;
    for (const ListRecord &r : recs) {
        im.U16(at + 0x20, r.magic).U16(at + 0x28, r.realLen).U16(at + 0x2A, r.bufLen).Text(at + 0x40, r.text);
        size_t step = 0x40 + r.bufLen;
        step = (step + 0x3F) / 0x40 * 0x40;
        im.Fit(at + step);
        at += step;
    }
    return im.b;
}
// The teeos log of map 6: write position at 0x204, wrap count at 0x208,
// level at 0x20C, data length at 0x23C, version text at 0x240, records at
// 0x2DC.
inline Image BuildTeeLog(uint32_t writePtr, uint32_t loops, uint32_t maxLen, const std::vector<uint8_t> &records,
                         const std::string &version = "tee 1.0")
{
    Image im(0x2DC + records.size());
    im.U32(0x204, writePtr).U32(0x208, loops).U32(0x20C, 2).U32(0x23C, maxLen).Text(0x240, version);
    im.Bytes(0x2DC, records);
    return im;
}

// ---------------------------------------------------------------- kernel logs
struct KlogRecord {
    uint64_t nsec;
    std::string text;
    int recLen = -1;   // default: 16 + text, padded to 8
    int textLen = -1;  // default: the text's size
};
// The legacy layout: management block at 0x1000, records from 0x3000.
inline Image BuildLegacyKlog(const std::vector<KlogRecord> &recs, uint64_t bufSize, int64_t start = 0,
                             int64_t end = -1, uint64_t magic = 0xA5A5A5A55A5A5A5AULL)
{
    Image im(0x3000 + bufSize);
    size_t at = 0;
    for (const KlogRecord &r : recs) {
        size_t len = r.recLen >= 0 ? static_cast<size_t>(r.recLen) : (16 + r.text.size() + 7) / 8 * 8;
        im.U64(0x3000 + at, r.nsec).U16(0x3000 + at + 8, len);
        im.U16(0x3000 + at + 10, r.textLen >= 0 ? static_cast<uint32_t>(r.textLen) : r.text.size());
        im.Text(0x3000 + at + 16, r.text);
        at += len;
    }
    im.U64(0x1000, start).U64(0x1008, end >= 0 ? static_cast<uint64_t>(end) : at).U64(0x1018, bufSize);
    im.U64(0x1020, magic);
    im.b.resize(0x3000 + bufSize);
    return im;
}

// The 5.10 ring: descriptor ring (24 bytes each), info ring (88 bytes
// each), text data ring; the positions of a block count over the ring's life.
struct RingRecord {
    uint32_t state;  // 0 reserved, 1 committed, 2 finalized, 3 reusable
    uint64_t id;
    uint64_t seq;
    uint64_t nsec;
    std::string text;
    uint64_t begin;  // logical position; the block is its id and the text
    int64_t next = -1;  // default: begin + 8 + text, rounded to 8
    int textLen = -1;
};
struct Ring {
    uint32_t descBits = 3, textBits = 10;
    uint64_t head = 0, tail = 0;
    std::vector<std::pair<uint32_t, RingRecord>> records;  // descriptor index, record
    size_t extra = 0;
};
inline Image BuildRing(const Ring &r)
{
    uint64_t count = 1ULL << r.descBits;
    uint64_t textSize = 1ULL << r.textBits;
    size_t descAt = 0x3000;
    size_t infoAt = descAt + count * 24;
    size_t textAt = infoAt + count * 88;
    Image im(textAt + textSize + r.extra);
    im.U32(0x1000, r.descBits).U64(0x1018, r.head).U64(0x1020, r.tail).U32(0x1028, r.textBits);
    im.U64(0x1060, 0xA5A5A5A55A5A5A5AULL);
    for (const auto &[idx, rec] : r.records) {
        uint64_t next = rec.next >= 0 ? static_cast<uint64_t>(rec.next) : rec.begin + (8 + rec.text.size() + 7) / 8 * 8;
        size_t d = descAt + 24 * idx;
        im.U64(d, (static_cast<uint64_t>(rec.state) << 62) | rec.id).U64(d + 8, rec.begin).U64(d + 16, next);
        size_t i = infoAt + 88 * idx;
        im.U64(i, rec.seq).U64(i + 8, rec.nsec).U16(i + 16, rec.textLen >= 0 ? rec.textLen : rec.text.size());
        if ((rec.begin & 1) == 0) {
            // A block that wraps starts again at the ring's start.
            uint64_t at = rec.begin / textSize == next / textSize ? rec.begin % textSize : 0;
            im.U64(textAt + at, rec.id).Text(textAt + at + 8, rec.text);
        }
    }
    return im;
}

} // namespace dumpbuild

#endif
