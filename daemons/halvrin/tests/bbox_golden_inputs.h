// One exception record of every parsed data kind, built byte for byte, and
// the check of a dump directory against its golden tree: a manifest of the
// paths ("<case>.list", directories with a trailing "/") and every file's
// text ("<case>/<path>"), or for files above 64 KiB their SHA-256 and size
// ("<case>/<path>.sha256"). BBOX_GOLDEN_UPDATE=1 writes the trees anew.
#ifndef HALVRIN_BBOX_GOLDEN_INPUTS_H
#define HALVRIN_BBOX_GOLDEN_INPUTS_H

#include "bbox_dump_builders.h"
#include "bbox_parse_fixture.h"

#include <openssl/sha.h>

namespace golden {

using namespace dumpbuild;

// Holds the inputs and the judge of the golden tests. Cases pairs a name with a complete exception
// record whose payload comes from the dump builders, and the name also selects the golden tree.
// Check turns a dump directory into a sorted map from path to text through GoldenForm, then either
// compares it with the stored tree or, in update mode, hands it to Update. Both sides use the same
// form, so a change to GoldenForm or to a payload calls for new trees.
struct Case {
    std::string name;
    std::vector<uint8_t> record;
};

// Writes the 40-byte head field by field at fixed offsets instead of copying the daemon's struct,
// so a change in that struct's layout would show. The length at 4 counts head and data, the one at
// 32 the data alone.
inline std::vector<uint8_t> Record(uint64_t sec, uint32_t kind, const std::vector<uint8_t> &data, uint32_t exceptId,
                                   uint8_t module, uint8_t reason = 0x24)
{
    Image im;
    im.U32(0, 16).U32(4, 40 + data.size()).U64(8, sec).U64(16, 0).U32(24, exceptId).U32(28, kind);
    im.U32(32, data.size()).U8(36, module).U8(37, reason).U16(38, 0).Bytes(40, data);
    im.Fit(40);
    return im.b;
}

inline Image AtfData()
{
    Image im(0x7A08 + 0x40);
    for (uint32_t k = 0; k < 42; k++) {
        // The upper half tells k % 3 and the lower half k, so a value read from a wrong slot is
        // visible: k = 5 gives 0x2222222200000005.
        im.U64(8 * k, 0x1111111100000000ULL * (k % 3) + k);
    }
    im.Text(0x208, "BL31: exception at EL3\nesr 0x96000045\n").Text(0x7A08, "previous boot: clean\n");
    return im;
}

inline Image RdrData()
{
    Rdr r;
    r.eventNum = 3;
    r.eventNext = 3;
    r.events = {{1, 0, 0x80040001, 0x24, 2, 0, "2026-12-16 01:02:03.000001"},
                {2, 1, 0x1234, 0, 0, 0x55, "2026-12-16 01:02:04.000002"},
                {3, 0, 0x80040001, 0x24, 2, 0, "2026-12-16 01:02:05.000003"}};
    // BuildRdr puts an area's data at 4096 plus its distance from the address of the core 2 area,
    // so that area must be present and the offsets must leave room. Here the data starts at
    // 0x1000, 0x2000, 0x9000 and 0x21000; the third is 0xE280 long and ends at 0x17280.
    uint64_t ap = 0x80000000;
    Ap a;
    a.eventNum = 1;
    a.events = {{0, 0x80040001, 0x24, 2, "2026-12-16 01:02:03.000001"}};
    // Enlarged from the default 2088 bytes so that the block contents at 0x900 and 0x910 lie
    // inside the area.
    a.size = 0x1000;
    a.blocksPerDevice = 2;
    a.blocks = {{"pmu_aon", 8, a.base + 0x900}, {"sysctrl", 4, a.base + 0x910}};
    Image apIm = BuildAp(a);
    // Content of the first block, at its address less the base: the bytes 01 to 08 in rising
    // order. The second block stays zero.
    apIm.U64(0x900, 0x0807060504030201ULL);
    Image kbox = BuildKbox("[ 1.0] kbox: oops\n");
    Image lpm = BuildCoreHead(0x56312E31, {{1765846923, 7, ExceptId(12), 0, {}}});
    Image lpmData(0xDC80 + 0x400);
    lpmData.Text(0, "exception: watchdog\n");
    lpm = BuildCoreHead(0x56312E31, {{1765846923, 7, ExceptId(12), 0, lpmData.b}});
    // Two blocks behind one head: the first has 12 bytes at 0x200, so the second starts at 0x20C.
    Image dvpp = BuildCoreHead(0x56312E32, {{1765846924, 8, ExceptId(10, 2), 0, Bytes("vpc timeout\n")},
                                            {1765846925, 9, ExceptId(10, 3), 0, Bytes("jpeg fault\n")}});
    r.areas = {{ap, static_cast<uint32_t>(apIm.size()), 2, apIm.b},
               {ap + 0x1000, static_cast<uint32_t>(kbox.size()), 33, kbox.b},
               {ap + 0x8000, static_cast<uint32_t>(lpm.size()), 12, lpm.b},
               {ap + 0x20000, static_cast<uint32_t>(dvpp.size()), 10, dvpp.b}};
    return BuildRdr(r);
}

inline Image SnapshotData()
{
    Image im(0x80000);
    im.U32(0, 0xEAEA2020).U32(4, 1).U32(8, 2);
    // Boot info region (map 58) and the first boot area's BIOS part (map 44).
    im.U32(0xC + 0x8, 7).U32(0xC + 0x14, 2).U32(0xC + 0x74, 0x11);
    im.U32(0x400, 0x42494F53).U32(0x40C, 1).U32(0x410, 0xE1).Text(0x400 + 0x480, "bios stage 2 done\n");
    size_t st = 0x70C00;
    im.U32(st, 0x48445253).U32(st + 4, 1).U32(st + 0x38, 0x4849).U32(st + 0x3C, 0x5245).U8(st + 0x44, 1);
    // Two status blocks of area 0 (maps 61 and 62).
    im.U8(st + 0x400 + 4, 0x76).U8(st + 0x400 + 5, 0).U32(st + 0x400 + 8, 0x80040001);
    // The second block follows 24 bytes after the first, at 0x71018, and differs from it in both
    // bytes set here.
    im.U8(st + 0x400 + 24 + 4, 0x77).U8(st + 0x400 + 24 + 5, 1);
    return im;
}

inline Image ChipDfxData()
{
    Image im(0xC800 + 0x248E8);
    // The last two fields give the offset and length of the data, and must match the image size
    // and the loop below.
    im.U32(0, 0x63686970).U32(4, 3).U8(0x30, 1).U8(0x31, 2).U8(0x32, 1).U8(0x33, 4).U32(0x38, 0xC800).U32(0x3C, 0x248E8);
    for (size_t k = 0; k < 0x248E8; k += 4) {
        // The multiplier is odd, so different offsets give different 32-bit words and a register
        // taken from the wrong place shows. Offset 4 holds 0x78DDE6C4 after truncation.
        im.U32(0xC800 + k, static_cast<uint32_t>(k * 0x9E3779B1U));
    }
    return im;
}

inline std::vector<Case> Cases()
{
    // Each case adds its data kind to this second, so the dumps get different stamps.
    const uint64_t t = 1765846800;
    std::vector<Case> c;
    // The module matches the core bits of the exception id, as ExceptId places them from bit 17
    // up: 0x340000 is 26 << 17, 0x40000 is 2 << 17 and 0x180000 is 12 << 17.
    c.push_back({"kind1_atf", Record(t + 1, 1, AtfData().b, 0xA8340000, 26)});
    c.push_back({"kind3_exception_area", Record(t + 3, 3, RdrData().b, 0x80040001, 2)});
    c.push_back({"kind4_legacy_klog",
                 Record(t + 4, 4,
                        BuildLegacyKlog({{1000000, "Booting kernel"}, {5000007000ULL, "panic: oops\n"}, {6000000000ULL, "end"}},
                                        0x200).b,
                        0x80040001, 2)});
    // Eight descriptors and a 256-byte text ring. The first block takes 8 + 11 bytes, rounded to
    // 24, and so ends at 0x58 where the second begins. The third needs 32 bytes but finds 16 left
    // at 0xF0, so its data lies at 0 to 0x20 and its next position is 0x120.
    Ring ring{3, 8, 3, 0,
              {{0, {2, 0x100, 0, 2000000, "ring: first", 0x40}},
               {1, {2, 0x101, 1, 3000000, "ring: second", 0x58}},
               // Too long for the ring's tail: the block starts the next turn.
               {2, {2, 0x102, 2, 4000000, "ring: wraps round", 0xF0, 0x120}}}};
    c.push_back({"kind9_ring_klog", Record(t + 9, 9, BuildRing(ring).b, 0x80040001, 2)});
    Image pmu(0xA8);
    for (size_t k = 0; k < pmu.size(); k++) {
        // Cut to one byte; the 168 values are all different, as 7 is odd and there are fewer than
        // 256.
        pmu.U8(k, k * 7);
    }
    c.push_back({"kind7_pmu", Record(t + 7, 7, pmu.b, 0x80040001, 2)});
    Image sram(31 * 4);
    for (uint32_t k = 0; k < 31; k++) {
        // The index appears in both low bytes, 5 giving 0x505, so a shifted read stands out.
        sram.U32(4 * k, k * 0x101);
    }
    c.push_back({"kind8_sram", Record(t + 8, 8, sram.b, 0x80040001, 2)});
    std::string text = "lpm: wake\nlpm: sleep\nlpm: resume\n";
    // Read position 0 and write position 33, the text's length: the whole text is unread and
    // nothing wraps.
    Image lpmLog = BuildCharLoop(0, static_cast<uint32_t>(text.size()), 0x20000, text);
    lpmLog.Fit(0x20000);
    c.push_back({"kind10_lpm_log", Record(t + 10, 10, lpmLog.b, 0x80180001, 12)});
    c.push_back({"kind11_snapshot", Record(t + 11, 11, SnapshotData().b, 0x80040001, 2)});
    c.push_back({"kind13_chip_dfx", Record(t + 13, 13, ChipDfxData().b, 0x80040001, 2)});
    return c;
}

// A file of exactly this size is still stored whole; only a larger one becomes a hash.
constexpr size_t kWholeMax = 64 * 1024;

inline std::string Sha256(const std::string &s)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
        // Size 3 is two digits and the terminator, which the next round overwrites; the last one
        // ends the string.
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    }
    return std::string(hex) + "  " + std::to_string(s.size()) + "\n";
}

// The dump's tree as its golden form (DONE, written by the processing and
// not by the parsers, is left out).
inline std::map<std::string, std::string> GoldenForm(const std::string &dump)
{
    std::map<std::string, std::string> out;
    for (auto &[path, text] : bboxtest::Tree(dump)) {
        if (path == "DONE") {
            continue;
        }
        if (path.back() != '/' && text.size() > kWholeMax) {
            // The suffix goes into the manifest too, so a file that crosses the limit changes the
            // list as well as its text.
            out[path + ".sha256"] = Sha256(text);
        } else {
            out[path] = text;
        }
    }
    return out;
}

// The map is sorted by path, so equal trees give equal text whatever order the directory was read
// in.
inline std::string Manifest(const std::map<std::string, std::string> &form)
{
    std::string m;
    for (const auto &kv : form) {
        m += kv.first + "\n";
    }
    return m;
}

// Deletes nothing: a file that has left the form stays on disk, but Check does not read it, as it
// looks up only paths of the current form.
inline void Update(const std::string &name, const std::map<std::string, std::string> &form)
{
    std::string root = BBOX_GOLDEN_DIR;
    mkdir(root.c_str(), 0755);
    bboxtest::WriteAll(root + "/" + name + ".list", Manifest(form));
    for (const auto &[path, text] : form) {
        std::string p = root + "/" + name + "/" + path;
        // Makes a directory at each "/" after the root, so parents come before children. An entry
        // with a trailing "/" is thereby created itself and has no text to write.
        for (size_t at = root.size() + 1; (at = p.find('/', at)) != std::string::npos; at++) {
            mkdir(p.substr(0, at).c_str(), 0755);
        }
        if (path.back() != '/') {
            bboxtest::WriteAll(p, text);
        }
    }
}

// Compares a dump with its golden tree; with BBOX_GOLDEN_UPDATE set the
// tree is written instead.
inline void Check(const std::string &name, const std::string &dump)
{
    auto form = GoldenForm(dump);
    if (getenv("BBOX_GOLDEN_UPDATE") != nullptr) {
        // Returns before any comparison, so an update run does not judge the dump.
        Update(name, form);
        return;
    }
    std::string root = std::string(BBOX_GOLDEN_DIR) + "/" + name;
    // The loop below walks only what the dump has; a file that exists just in the golden tree is
    // caught by this comparison.
    EXPECT_EQ(Manifest(form), bboxtest::ReadAll(root + ".list")) << name;
    for (const auto &[path, text] : form) {
        if (path.back() != '/') {
            EXPECT_EQ(text, bboxtest::ReadAll(root + "/" + path)) << name << ": " << path;
        }
    }
}

} // namespace golden

#endif
