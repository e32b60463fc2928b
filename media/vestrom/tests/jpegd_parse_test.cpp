// The JPEG marker parser and the table words, on their own: a corpus made
// by the usual tools parsed at many ring placements against a reference
// reading of each file (itself checked against djpeg's trace), crafted
// streams for the edge cases, and the register words of known tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jpegd_ctx.h"

namespace {

using bytes = std::vector<uint8_t>;

// Lets the smart pointer release contexts through jpegd_destroy. A unique_ptr never calls its
// deleter on null, so a refused jpegd_create needs no special handling.
struct ctx_deleter {
    void operator()(jpegd_dec_ctx *c) const { jpegd_destroy(c); }
};
using ctx_ptr = std::unique_ptr<jpegd_dec_ctx, ctx_deleter>;

// Zeroes the attributes before setting the size, so every other attribute is 0. The result is null
// when jpegd_create refuses the size; the tests that depend on a context assert it first.
ctx_ptr make_ctx(uint32_t w = 8192, uint32_t h = 8192)
{
    jpegd_dec_attr a = {};
    a.pic_width = w;
    a.pic_height = h;
    return ctx_ptr(jpegd_create(&a));
}

// A stream placed in a ring of `ring` bytes starting at offset `at`,
// followed by the caller's eight trailing bytes.
struct placed {
    // Owns the memory that the context's addresses point into, so this object must outlive every
    // parse call made after set().
    bytes ring;
    // Copies the stream with wrap-around and points the context at it. Needs `at` below ring_size,
    // and ring_size no smaller than the stream plus trailer, or the wrapped tail would overwrite
    // the head. In a ring of 10 with `at` 8, stream byte 3 lands at (8 + 3) % 10 = 1.
    void set(jpegd_dec_ctx *c, const bytes &data, size_t at, size_t ring_size)
    {
        size_t total = data.size() + JPEGD_TRAILER;
        // The non-zero filler keeps bytes outside the stream distinct from the zero trailer, so a
        // read that strays past either end does not see plausible zeros.
        ring.assign(ring_size, 0xEE);
        for (size_t i = 0; i < total; i++)
            ring[(at + i) % ring_size] = i < data.size() ? data[i] : 0;
        c->vir_addr = (u64)(uintptr_t)(ring.data() + at);
        // The length handed over counts the trailer as well as the data.
        c->stream_len = (u32)total;
        c->vpu_config.ring_start = (u64)(uintptr_t)ring.data();
        // The ring's end is exclusive: one past its last byte.
        c->vpu_config.ring_end = (u64)(uintptr_t)(ring.data() + ring_size);
    }
};

// ---------------------------------------------------------------- corpus
struct ref_table {
    int id;
    // counts and mincode hold 16 entries each, index l standing for code length l + 1. symbols
    // runs through all lengths in code order.
    std::vector<int> counts, mincode, symbols;
};
// Expected values for one corpus file, filled from its "file" line and the keyword lines after it.
// A scalar whose line is absent stays 0 and a list stays empty; the corpus test relies on this to
// detect files without Huffman tables or register words.
struct ref_file {
    std::string name, path;
    int accept = 0;  // 2 both parses and the preparation, 1 the picture-info parse only, 0 neither
    int type = 0, width = 0, height = 0, nf = 0, dri = 0, hdr = 0;
    std::vector<std::vector<int>> comps;  // id, hv, tq
    // Table id to its 64 values, compared index by index with the context's q_tab.
    std::map<int, std::vector<int>> dqt;
    std::vector<ref_table> dc, ac;
    std::vector<std::vector<int>> sos;  // cs, td, ta
    std::vector<uint32_t> words;        // the core's table words, when given
};

// Runs the corpus script, which is given the output directory, and turns its text output into
// records. Each line starts with a keyword; "file" opens a new record and the following lines add
// to the latest one.
std::vector<ref_file> load_corpus(const std::string &dir)
{
    std::string cmd = std::string("/usr/bin/python3 ") + JPEGD_CORPUS_SCRIPT + " " + dir;
    FILE *p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[8192];
    // The test on p skips reading when popen failed; st then becomes -1 and the check below
    // reports it.
    for (size_t n; p && (n = fread(buf, 1, sizeof(buf), p)) > 0;)
        text.append(buf, n);
    int st = p ? pclose(p) : -1;
    // An EXPECT, since gtest's ASSERT macros need a function returning void. After a failure the
    // function goes on with whatever text arrived, and the size check in the corpus test stops a
    // run with too few files.
    EXPECT_EQ(st, 0) << cmd;
    std::vector<ref_file> files;
    std::istringstream in(text);
    std::string line;
    // Takes the rest of the line as integers and stops at the first thing that is not one. The
    // stream is left in a failed state, so nothing more can be read from that line.
    auto ints = [](std::istringstream &s) {
        std::vector<int> v;
        for (int x; s >> x;)
            v.push_back(x);
        return v;
    };
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string k;
        s >> k;
        if (k == "file") {
            files.emplace_back();
            int a;
            s >> files.back().name >> files.back().path >> a;
            files.back().accept = a;
            continue;
        }
        // Lines ahead of the first "file" line have no record to go to and are skipped.
        if (files.empty())
            continue;
        // This reference is good only until the next emplace_back may move the records, so it is
        // fetched anew for each line.
        ref_file &f = files.back();
        if (k == "sof") {
            s >> f.type >> f.width >> f.height >> f.nf;
        } else if (k == "comp") {
            f.comps.push_back(ints(s));
        } else if (k == "dqt") {
            int t;
            s >> t;
            f.dqt[t] = ints(s);
        } else if (k == "dc" || k == "ac") {
            std::vector<int> v = ints(s);
            ref_table t;
            // Fixed layout: v[0] is the id, v[1] to v[16] the counts, v[17] to v[32] the first
            // codes, and the rest the symbols. The line must carry at least 33 integers for these
            // ranges to exist.
            t.id = v[0];
            t.counts.assign(v.begin() + 1, v.begin() + 17);
            t.mincode.assign(v.begin() + 17, v.begin() + 33);
            t.symbols.assign(v.begin() + 33, v.end());
            (k == "dc" ? f.dc : f.ac).push_back(t);
        } else if (k == "dri") {
            s >> f.dri;
        } else if (k == "sos") {
            f.sos.push_back(ints(s));
        } else if (k == "hdr") {
            s >> f.hdr;
        } else if (k == "words") {
            // Read as unsigned here instead of through ints(), which would stop at a word above
            // 0x7FFFFFFF.
            for (uint32_t x; s >> x;)
                f.words.push_back(x);
        }
    }
    return files;
}

// A file that cannot be opened gives an empty vector, which the caller asserts against.
bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Compares one parsed Huffman table with the reference, then rebuilds the canonical codes from the
// counts to check the lookahead entries. `what` names the file, cut and table in a failure.
void expect_table(const jpegd_huff_table &t, const ref_table &r, const std::string &what)
{
    EXPECT_EQ((int)t.tbl_id, r.id) << what;
    // Running total of the symbols of shorter lengths, which is the expected valptr. Counts of 0,
    // 1, 5, 1 give 0, 0, 1, 6.
    u32 sym = 0;
    for (int l = 0; l < 16; l++) {
        EXPECT_EQ((int)t.count[l], r.counts[l]) << what << " length " << l + 1;
        EXPECT_EQ((int)t.mincode[l], r.mincode[l]) << what << " length " << l + 1;
        EXPECT_EQ(t.valptr[l], sym) << what;
        // The last code is compared only for lengths that have codes, and not for length 16. With
        // first code 2 and five codes of length 3, the last one is 2 + 5 - 1 = 6.
        if (r.counts[l] && l < 15) {
            EXPECT_EQ(t.maxcode[l], r.mincode[l] + r.counts[l] - 1) << what;
        }
        sym += (u32)r.counts[l];
    }
    for (size_t i = 0; i < r.symbols.size(); i++)
        EXPECT_EQ((int)t.huffval[i], r.symbols[i]) << what << " symbol " << i;
    // The lookahead gives, for every 8-bit prefix of a short code, its
    // symbol and length.
    u32 code = 0, k = 0;
    // Canonical assignment: the code rises by one per symbol and doubles when the length grows. k
    // runs on across the lengths, since the symbols form one list.
    for (u32 l = 1; l <= 8; l++, code <<= 1)
        for (int i = 0; i < r.counts[l - 1]; i++, code++, k++) {
            // Left-justifies the code in 8 bits, giving the first index it covers. Code 2 of
            // length 3 (010) gives 2 << 5 = 64.
            u32 idx = code << (8 - l);
            EXPECT_EQ(t.look_len[idx], l) << what;
            EXPECT_EQ((int)t.look_sym[idx], r.symbols[k]) << what;
        }
}

// Builds the corpus once for the whole suite and shares it between tests, which must treat the
// records as read-only.
class JpegdCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id in the path keeps test processes running side by side out of each other's
        // directory.
        dir_ = new std::string("/tmp/jpegd_corpus_" + std::to_string(getpid()));
        files_ = new std::vector<ref_file>(load_corpus(*dir_));
    }
    static void TearDownTestSuite()
    {
        // The paths in the records point into this directory, so they are of no use once the suite
        // has ended.
        std::string rm = "rm -rf " + *dir_;
        (void)system(rm.c_str());
        delete files_;
        delete dir_;
    }
    static std::string *dir_;
    static std::vector<ref_file> *files_;
};
std::string *JpegdCorpus::dir_;
std::vector<ref_file> *JpegdCorpus::files_;

// Every file at a range of ring placements: both parses agree with the
// reference wherever the ring's end cuts the stream.
TEST_F(JpegdCorpus, ParsesMatchReferenceAtEveryRingPlacement)
{
    // Without this, an empty or broken corpus would let the loops below pass without checking
    // anything.
    ASSERT_GE(files_->size(), 20u);
    // One context serves all files and cuts, so values left over from an earlier stream also show
    // up as mismatches.
    ctx_ptr c = make_ctx();
    ASSERT_TRUE(c);
    for (const ref_file &f : *files_) {
        bytes data = read_file(f.path);
        ASSERT_FALSE(data.empty()) << f.name;
        // The 37 spare bytes make the ring larger than the stream with its trailer, so the tail
        // that wraps round never meets the head.
        size_t ring_size = data.size() + JPEGD_TRAILER + 37;
        // Cuts around the end of the header and at small offsets, where a marker or length field
        // is split. If hdr is 0, hdr - 2 wraps to a huge size_t; the modulo in the loop below
        // brings it back into the ring.
        std::vector<size_t> cuts = {0, 1, 2, 3, 5, 20, (size_t)f.hdr - 2, (size_t)f.hdr - 1, (size_t)f.hdr,
                                    (size_t)f.hdr / 2, data.size() / 2};
        // Spreads sixteen more cuts over the header. With hdr at 600 they are 4, 41, 78 and so on
        // up to 559. The fallback to 1 avoids a modulo by zero.
        for (int k = 0; k < 16; k++)
            cuts.push_back((size_t)(k * 37 + 4) % (size_t)(f.hdr ? f.hdr : 1));
        for (size_t cut : cuts) {
            // The ring's end falls `cut` bytes into the stream.
            cut %= ring_size;
            // In a ring of 1000, a cut of 20 starts the stream at 980, so stream byte 20 is the
            // first at offset 0. Cut 0 must map to offset 0, because ring_size itself is already
            // past the end.
            size_t at = cut ? ring_size - cut : 0;
            placed pl;
            pl.set(c.get(), data, at, ring_size);
            std::string what = f.name + " cut " + std::to_string(cut);
            EXPECT_EQ(jpegd_dec_parse(c.get()), f.accept ? 0 : -1) << what;
            // For frame type 0xC2 the context must still record what it met, even when the parse
            // returns -1. Nothing else of such a file is compared.
            if (f.type == 0xC2) {
                EXPECT_EQ(c->progressive, 1u) << what;
                EXPECT_EQ(c->sof_type, 0xC2u) << what;
                continue;
            }
            if (!f.accept)
                continue;
            EXPECT_EQ((int)c->sof.width, f.width) << what;
            EXPECT_EQ((int)c->sof.height, f.height) << what;
            EXPECT_EQ((int)c->sof.nf, f.nf) << what;
            for (int i = 0; i < f.nf; i++) {
                EXPECT_EQ(c->sof.comp_id[i], f.comps[i][0]) << what;
                EXPECT_EQ(c->sof.sampling[i], f.comps[i][1]) << what;
                EXPECT_EQ(c->sof.quant_sel[i], f.comps[i][2]) << what;
            }
            // The full parse comes after the picture-info parse on the same context. Its result is
            // kept, not checked at once, because files with accept 1 may be refused either here or
            // later.
            s32 full = jpegd_dec_frame(c.get(), 1);
            if (f.accept == 1) {
                // Only a refusal by the preparation is required for these files, whatever the full
                // parse returned.
                EXPECT_NE(jpegd_start_one_frame(c.get(), 1), 0) << what;
                continue;
            }
            // An ASSERT, because the table and scan checks below index into results that only a
            // successful parse fills.
            ASSERT_EQ(full, 0) << what;
            EXPECT_EQ((int)c->hdr_len, f.hdr) << what;
            EXPECT_EQ((int)c->dri_interval, f.dri) << what;
            for (const auto &q : f.dqt)
                for (int i = 0; i < 64; i++)
                    EXPECT_EQ(c->q_tab[q.first][i], q.second[i]) << what << " dqt " << q.first;
            // The DC list alone decides whether the file brought its own Huffman tables. The
            // counts are asserted before the loops index the context's tables.
            if (!f.dc.empty()) {
                ASSERT_EQ(c->dc_table_num, f.dc.size()) << what;
                ASSERT_EQ(c->ac_table_num, f.ac.size()) << what;
            } else {
                // No tables in the stream: the default ones.
                ASSERT_EQ(c->dc_table_num, 2u) << what;
                ASSERT_EQ(c->ac_table_num, 2u) << what;
            }
            // Tables are matched by position, so the context must keep them in the reference's
            // order; expect_table then checks the id.
            for (size_t i = 0; i < f.dc.size(); i++)
                expect_table(c->dc_tables[i], f.dc[i], what + " dc " + std::to_string(i));
            for (size_t i = 0; i < f.ac.size(); i++)
                expect_table(c->ac_tables[i], f.ac[i], what + " ac " + std::to_string(i));
            ASSERT_EQ(c->scan_num, 1u) << what;
            if (!f.words.empty()) {
                // The register words against the reference's transcription.
                ASSERT_EQ(f.words.size(), 64u + 12 + 8 + 8 + 176) << what;
                // Fills the register words from the tables just parsed, so it has to follow the
                // successful jpegd_dec_frame.
                ASSERT_EQ(jpegd_prepare_hardware_info(c.get()), 0) << what;
                const jpegd_vpu_config &v = c->vpu_config;
                // This order must match the order in which the corpus script prints the words.
                const uint32_t *got[] = {v.qt_words, v.dc_words, v.ac_mincode_words, v.ac_offset_words, v.ac_symbol_words};
                const size_t n[] = {64, 12, 8, 8, 176};
                // Index into the flat list, carried on from group to group; the groups start at 0,
                // 64, 76, 84 and 92. It hides the ring offset of the same name.
                size_t at = 0;
                for (int g = 0; g < 5; g++)
                    for (size_t i = 0; i < n[g]; i++, at++)
                        ASSERT_EQ(got[g][i], f.words[at]) << what << " word group " << g << " index " << i;
            }
            for (size_t i = 0; i < f.sos.size(); i++) {
                EXPECT_EQ(c->scans[0].comp_sel[i], f.sos[i][0]) << what;
                EXPECT_EQ(c->scans[0].dc_sel[i], f.sos[i][1]) << what;
                EXPECT_EQ(c->scans[0].ac_sel[i], f.sos[i][2]) << what;
            }
        }
    }
}

// ---------------------------------------------------------------- crafted streams
// Segment builders for hand-made streams.
bytes seg(uint8_t marker, const bytes &body)
{
    // The big-endian length counts its own two bytes. A body of 5000 bytes gives 5002, stored as
    // 0x13 0x8A, and an empty body gives 2. Bodies above 65533 bytes would not fit the field.
    bytes s = {0xFF, marker, (uint8_t)((body.size() + 2) >> 8), (uint8_t)(body.size() + 2)};
    s.insert(s.end(), body.begin(), body.end());
    return s;
}
bytes sof0(uint32_t w, uint32_t h, const std::vector<std::vector<uint8_t>> &comps, uint8_t precision = 8)
{
    // Height goes before width in the segment, the reverse of the argument order. Each component
    // adds three bytes: id, sampling factors (horizontal in the high nibble) and quantisation
    // table selector.
    bytes b = {precision, (uint8_t)(h >> 8), (uint8_t)h, (uint8_t)(w >> 8), (uint8_t)w, (uint8_t)comps.size()};
    for (const auto &c : comps)
        b.insert(b.end(), c.begin(), c.end());
    return seg(0xC0, b);
}
// The high nibble of pq_tq is the precision and the low nibble the table id. The body always has
// 64 one-byte entries, also when a caller announces 16-bit ones with 0x10.
bytes dqt(uint8_t pq_tq, uint8_t fill = 1)
{
    bytes b = {pq_tq};
    b.insert(b.end(), 64, fill);
    return seg(0xDB, b);
}
// One DHT table: class/id byte, 16 counts and the symbols.
bytes dht_table(uint8_t tc_th, const std::vector<uint8_t> &counts, const std::vector<uint8_t> &syms)
{
    // counts must have 16 entries. Nothing here checks that their sum matches syms, and the tables
    // need not be valid, as the overflow case shows.
    bytes b = {tc_th};
    b.insert(b.end(), counts.begin(), counts.end());
    b.insert(b.end(), syms.begin(), syms.end());
    return b;
}
// One segment can carry several tables, so callers may join the results of dht_table with cat
// first.
bytes dht(const bytes &tables) { return seg(0xC4, tables); }
// Each component is an id and a selector byte, DC table in the high nibble and AC in the low. The
// defaults 0, 63, 0 are the values a baseline scan has.
bytes sos(const std::vector<std::vector<uint8_t>> &comps, uint8_t ss = 0, uint8_t se = 63, uint8_t ahal = 0)
{
    bytes b = {(uint8_t)comps.size()};
    for (const auto &c : comps)
        b.insert(b.end(), c.begin(), c.end());
    b.insert(b.end(), {ss, se, ahal});
    return seg(0xDA, b);
}
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
const bytes SOI = {0xFF, 0xD8}, EOI = {0xFF, 0xD9};
// Luma is sampled 2x2 and chroma 1x1; luma uses quantisation table 0 and both chroma components
// table 1.
const std::vector<std::vector<uint8_t>> C420 = {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x11, 1}};
const std::vector<std::vector<uint8_t>> SCAN3 = {{1, 0x00}, {2, 0x11}, {3, 0x11}};
// One code of length 2, five of length 3 and one each of lengths 4 to 9: 12 in all, matching the
// 12 entries of DC_SYMS.
const std::vector<uint8_t> DC_COUNTS = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> DC_SYMS = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// A minimal AC table of three codes, 00, 01 and 100, which is enough because these tests parse
// headers and do not decode the data.
const std::vector<uint8_t> AC_COUNTS = {0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> AC_SYMS = {0x00, 0x01, 0x11};
bytes tables()
{
    return cat({dqt(0), dqt(1), dht(cat({dht_table(0x00, DC_COUNTS, DC_SYMS), dht_table(0x01, DC_COUNTS, DC_SYMS),
                                        dht_table(0x10, AC_COUNTS, AC_SYMS), dht_table(0x11, AC_COUNTS, AC_SYMS)}))});
}
// Holds no 0xFF, so the scan data cannot be taken for a marker.
const bytes DATA = {0x12, 0x34, 0x56, 0x78};

// One stream with the results expected from three calls on it, each 0 for accepted or -1 for
// refused.
struct parse_case {
    const char *name;
    bytes stream;
    s32 info;   // picture-info parse
    s32 full;   // full parse, mode 1
    // Differs from mode 1 when the trouble lies behind the first scan: mode 1 accepts such a
    // stream and mode 0 refuses it.
    s32 full0;  // full parse, mode 0
    // The format follows the ratio of luma to chroma factors, not the factors themselves. Luma 2x2
    // with chroma 1x2 is 2:1 across and 1:1 down, so 4:2:2. A stream can parse and still have
    // JPEGD_FMT_NONE.
    u32 fmt;    // pic_format after the picture-info parse
};

std::vector<parse_case> parse_cases()
{
    bytes good = cat({SOI, tables(), sof0(64, 48, C420), sos(SCAN3), DATA, EOI});
    // The table segment after the scan has a body of two bytes, too short for a class byte and 16
    // counts.
    bytes second_bad = cat({SOI, tables(), sof0(64, 48, C420), sos(SCAN3), DATA, dht({0x00, 1}), EOI});
    // 21 scans, one more than accepted in mode 0; twenty_scans below sits exactly on the limit.
    // Both end without an EOI.
    bytes many_scans = cat({SOI, tables(), sof0(64, 48, C420)});
    for (int i = 0; i < 21; i++)
        many_scans = cat({many_scans, sos(SCAN3), DATA});
    bytes twenty_scans = cat({SOI, tables(), sof0(64, 48, C420)});
    for (int i = 0; i < 20; i++)
        twenty_scans = cat({twenty_scans, sos(SCAN3), DATA});
    // An empty table segment defines nothing, so the scan falls back on the default Huffman tables
    // and the stream is accepted.
    bytes dht_len2 = cat({SOI, dqt(0), dqt(1), seg(0xC4, {}), sof0(64, 48, C420), sos(SCAN3), DATA, EOI});
    bytes big_app = cat({SOI, seg(0xE1, bytes(5000, 0x55)), tables(), sof0(64, 48, C420), sos(SCAN3), DATA, EOI});
    // Limits are tested from both sides: 8192 lines pass and 8193 fail; 255 symbols pass and 1 +
    // 255 = 256 fail. Three codes of length 1 overflow because only two exist. The 12-block row
    // has 4x2 + 2x1 + 2x1 blocks, above the 10 a baseline MCU may hold. Rows holding just SOI and
    // a frame header can pass the picture-info parse but not the full one.
    return {
        {"baseline 4:2:0", good, 0, 0, 0, JPEGD_FMT_420},
        {"fill bytes before markers", cat({{0xFF, 0xFF, 0xD8}, tables(), {0xFF, 0xFF}, sof0(64, 48, C420), sos(SCAN3), DATA, EOI}), 0, 0, 0, JPEGD_FMT_420},
        {"frame header before SOI", cat({sof0(64, 48, C420), SOI, tables(), sos(SCAN3), EOI}), 0, -1, -1, JPEGD_FMT_NONE},
        {"no frame header", cat({SOI, tables(), EOI}), -1, -1, -1, JPEGD_FMT_NONE},
        {"EOI before frame header", cat({SOI, EOI, sof0(64, 48, C420)}), -1, -1, -1, JPEGD_FMT_NONE},
        {"marker code is the last byte", {0xFF, 0xD8, 0xFF}, -1, -1, -1, JPEGD_FMT_NONE},
        {"length field 0", cat({SOI, {0xFF, 0xC0, 0x00, 0x00}, bytes(20, 0)}), -1, -1, -1, JPEGD_FMT_NONE},
        {"precision 12", cat({SOI, sof0(64, 48, C420, 12)}), -1, -1, -1, JPEGD_FMT_NONE},
        {"width 0", cat({SOI, sof0(0, 48, C420)}), -1, -1, -1, JPEGD_FMT_NONE},
        {"height above the maximum", cat({SOI, sof0(64, 8193, C420)}), -1, -1, -1, JPEGD_FMT_NONE},
        {"size at the maximum", cat({SOI, tables(), sof0(8192, 8192, C420), sos(SCAN3), DATA, EOI}), 0, 0, 0, JPEGD_FMT_420},
        {"two components", cat({SOI, sof0(64, 48, {{1, 0x22, 0}, {2, 0x11, 1}})}), -1, -1, -1, JPEGD_FMT_NONE},
        {"4:2:2", cat({SOI, sof0(64, 48, {{1, 0x21, 0}, {2, 0x11, 1}, {3, 0x11, 1}})}), 0, -1, -1, JPEGD_FMT_422},
        {"4:4:4", cat({SOI, sof0(64, 48, {{1, 0x11, 0}, {2, 0x11, 1}, {3, 0x11, 1}})}), 0, -1, -1, JPEGD_FMT_444},
        {"4:4:0", cat({SOI, sof0(64, 48, {{1, 0x12, 0}, {2, 0x11, 1}, {3, 0x11, 1}})}), 0, -1, -1, JPEGD_FMT_440},
        {"grey", cat({SOI, sof0(64, 48, {{1, 0x11, 0}})}), 0, -1, -1, JPEGD_FMT_400},
        {"grey sampled 2x2", cat({SOI, sof0(64, 48, {{1, 0x22, 0}})}), -1, -1, -1, JPEGD_FMT_NONE},
        // Samplings taken as ratios: decoded in the format of the ratio.
        {"luma 2x2 with chroma 1x2 is 4:2:2", cat({SOI, sof0(64, 48, {{1, 0x22, 0}, {2, 0x12, 1}, {3, 0x12, 1}})}), 0, -1, -1, JPEGD_FMT_422},
        {"every component 1x2 is 4:4:4", cat({SOI, sof0(64, 48, {{1, 0x12, 0}, {2, 0x12, 1}, {3, 0x12, 1}})}), 0, -1, -1, JPEGD_FMT_444},
        {"luma 2x2 with chroma 2x1 is 4:4:0", cat({SOI, sof0(64, 48, {{1, 0x22, 0}, {2, 0x21, 1}, {3, 0x21, 1}})}), 0, -1, -1, JPEGD_FMT_440},
        // Valid samplings the core does not decode: parsed, with no format.
        {"chroma components differ", cat({SOI, sof0(64, 48, {{1, 0x22, 0}, {2, 0x11, 1}, {3, 0x21, 1}})}), 0, -1, -1, JPEGD_FMT_NONE},
        {"4x1 luma", cat({SOI, sof0(64, 48, {{1, 0x41, 0}, {2, 0x11, 1}, {3, 0x11, 1}})}), 0, -1, -1, JPEGD_FMT_NONE},
        // Samplings no baseline frame has.
        {"12 blocks in an MCU", cat({SOI, sof0(64, 48, {{1, 0x42, 0}, {2, 0x21, 1}, {3, 0x21, 1}})}), -1, -1, -1, JPEGD_FMT_NONE},
        {"zero sampling factors", cat({SOI, sof0(64, 48, {{1, 0x00, 0}, {2, 0x00, 1}, {3, 0x00, 1}})}), -1, -1, -1, JPEGD_FMT_NONE},
        {"factor 5", cat({SOI, sof0(64, 48, {{1, 0x51, 0}, {2, 0x11, 1}, {3, 0x11, 1}})}), -1, -1, -1, JPEGD_FMT_NONE},
        {"quant selector 4", cat({SOI, sof0(64, 48, {{1, 0x22, 4}, {2, 0x11, 1}, {3, 0x11, 1}})}), -1, -1, -1, JPEGD_FMT_NONE},
        {"progressive", cat({SOI, tables(), seg(0xC2, {8, 0, 48, 0, 64, 1, 1, 0x11, 0})}), -1, -1, -1, JPEGD_FMT_NONE},
        {"DRI of length 5", cat({SOI, {0xFF, 0xDD, 0x00, 0x05, 0x00, 0x01}, tables(), sof0(64, 48, C420), sos(SCAN3), DATA, EOI}), -1, -1, -1, JPEGD_FMT_NONE},
        {"DHT of length 2 stores nothing", dht_len2, 0, 0, 0, JPEGD_FMT_420},
        {"DHT with 256 symbols", cat({SOI, tables(), sof0(64, 48, C420), dht(dht_table(0x10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}, bytes(255, 1))), sos(SCAN3), DATA, EOI}), 0, 0, 0, JPEGD_FMT_420},
        {"DHT with 256 symbols (one too many)", cat({SOI, tables(), sof0(64, 48, C420), dht(dht_table(0x10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255}, bytes(256, 1))), sos(SCAN3), DATA, EOI}), 0, -1, -1, JPEGD_FMT_420},
        {"DHT codes overflow", cat({SOI, tables(), sof0(64, 48, C420), dht(dht_table(0x00, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2})), sos(SCAN3), DATA, EOI}), 0, -1, -1, JPEGD_FMT_420},
        {"DQT with 16-bit precision", cat({SOI, dqt(0x10), sof0(64, 48, C420), sos(SCAN3), EOI}), 0, -1, -1, JPEGD_FMT_420},
        {"DQT selector 4", cat({SOI, dqt(0x04), sof0(64, 48, C420), sos(SCAN3), EOI}), 0, -1, -1, JPEGD_FMT_420},
        {"DQT with short trailing bytes ignored", cat({SOI, seg(0xDB, cat({bytes{0}, bytes(64, 2), bytes(10, 9)})), dqt(1), dht(cat({dht_table(0x00, DC_COUNTS, DC_SYMS), dht_table(0x10, AC_COUNTS, AC_SYMS), dht_table(0x01, DC_COUNTS, DC_SYMS), dht_table(0x11, AC_COUNTS, AC_SYMS)})), sof0(64, 48, C420), sos(SCAN3), DATA, EOI}), 0, 0, 0, JPEGD_FMT_420},
        {"undefined quantisation table used", cat({SOI, dqt(0), dht(cat({dht_table(0x00, DC_COUNTS, DC_SYMS), dht_table(0x01, DC_COUNTS, DC_SYMS), dht_table(0x10, AC_COUNTS, AC_SYMS), dht_table(0x11, AC_COUNTS, AC_SYMS)})), sof0(64, 48, {{1, 0x22, 0}, {2, 0x11, 2}, {3, 0x11, 2}}), sos(SCAN3), DATA, EOI}), 0, -1, -1, JPEGD_FMT_420},
        {"scan count differs from frame", cat({SOI, tables(), sof0(64, 48, C420), sos({{1, 0x00}}), DATA, EOI}), 0, -1, -1, JPEGD_FMT_420},
        {"scan component order differs", cat({SOI, tables(), sof0(64, 48, C420), sos({{2, 0x00}, {1, 0x11}, {3, 0x11}}), DATA, EOI}), 0, -1, -1, JPEGD_FMT_420},
        {"scan table selector 2", cat({SOI, tables(), sof0(64, 48, C420), sos({{1, 0x20}, {2, 0x11}, {3, 0x11}}), DATA, EOI}), 0, -1, -1, JPEGD_FMT_420},
        {"progressive scan fields", cat({SOI, tables(), sof0(64, 48, C420), sos(SCAN3, 0, 5), DATA, EOI}), 0, -1, -1, JPEGD_FMT_420},
        {"scan table not defined", cat({SOI, dqt(0), dqt(1), dht(cat({dht_table(0x00, DC_COUNTS, DC_SYMS), dht_table(0x10, AC_COUNTS, AC_SYMS)})), sof0(64, 48, C420), sos(SCAN3), DATA, EOI}), 0, -1, -1, JPEGD_FMT_420},
        {"no DHT: default tables", cat({SOI, dqt(0), dqt(1), sof0(64, 48, C420), sos(SCAN3), DATA, EOI}), 0, 0, 0, JPEGD_FMT_420},
        {"no DQT: default tables", cat({SOI, dht(cat({dht_table(0x00, DC_COUNTS, DC_SYMS), dht_table(0x01, DC_COUNTS, DC_SYMS), dht_table(0x10, AC_COUNTS, AC_SYMS), dht_table(0x11, AC_COUNTS, AC_SYMS)})), sof0(64, 48, C420), sos(SCAN3), DATA, EOI}), 0, 0, 0, JPEGD_FMT_420},
        {"failure behind the first scan", second_bad, 0, 0, -1, JPEGD_FMT_420},
        {"twenty scans", twenty_scans, 0, 0, 0, JPEGD_FMT_420},
        {"a 21st scan", many_scans, 0, 0, -1, JPEGD_FMT_420},
        {"APP segment longer than the bounce buffer", big_app, 0, 0, 0, JPEGD_FMT_420},
        {"SOF0 cut short", cat({SOI, bytes{0xFF, 0xC0, 0x00, 0x11, 8, 0, 48}}), -1, -1, -1, JPEGD_FMT_NONE},
    };
}

TEST(JpegdParse, CraftedStreamsAtRingPlacements)
{
    // The context is shared by all cases, so a refused stream must not affect the result of the
    // next.
    ctx_ptr c = make_ctx();
    ASSERT_TRUE(c);
    for (const parse_case &pc : parse_cases()) {
        size_t ring_size = pc.stream.size() + JPEGD_TRAILER + 3;
        // No cut may exceed ring_size, or the start offset would underflow. The shortest stream
        // has 3 bytes, so its ring is 3 + 8 + 3 = 14 and the cut of 13 still fits; it starts at 1
        // and does not wrap.
        for (size_t cut : {(size_t)0, (size_t)1, (size_t)4, (size_t)13, pc.stream.size() / 2, pc.stream.size()}) {
            placed pl;
            pl.set(c.get(), pc.stream, cut ? ring_size - cut : 0, ring_size);
            std::string what = std::string(pc.name) + " cut " + std::to_string(cut);
            EXPECT_EQ(jpegd_dec_parse(c.get()), pc.info) << what;
            // Read before the full parses, since the expected format is the one the picture-info
            // parse leaves.
            EXPECT_EQ(c->pic_format, pc.fmt) << what;
            EXPECT_EQ(jpegd_dec_frame(c.get(), 1), pc.full) << what;
            // Runs on the same placement right after mode 1, so a full parse must be repeatable
            // from the start of the stream.
            EXPECT_EQ(jpegd_dec_frame(c.get(), 0), pc.full0) << what;
        }
    }
}

TEST(JpegdParse, NullArgumentsAndCreation)
{
    // -2 marks a missing context or stream address, as opposed to -1 for a stream that is refused.
    EXPECT_EQ(jpegd_dec_parse(nullptr), -2);
    EXPECT_EQ(jpegd_dec_frame(nullptr, 1), -2);
    ctx_ptr c = make_ctx();
    EXPECT_EQ(jpegd_dec_parse(c.get()), -2);  // no stream address
    EXPECT_EQ(jpegd_dec_frame(c.get(), 0), -2);
    EXPECT_EQ(c->pic_format, (u32)JPEGD_FMT_NONE);
    EXPECT_EQ(c->mcu_cols, 1u);
    // The bounce buffer must end exactly where the context begins, so that data running up to its
    // end continues into no gap.
    EXPECT_EQ((uint8_t *)c.get() - c->bounce_buf, (ptrdiff_t)JPEGD_BOUNCE_SIZE);
    EXPECT_EQ(jpegd_create(nullptr), nullptr);
    struct {
        uint32_t w, h;
        bool ok;
    } sizes[] = {{31, 100, false}, {32, 32, true}, {8192, 8192, true}, {8193, 64, false}, {64, 0, false}};
    for (auto s : sizes) {
        ctx_ptr k = make_ctx(s.w, s.h);
        EXPECT_EQ(k != nullptr, s.ok) << s.w << "x" << s.h;
    }
    // A stream address outside the ring is refused.
    bytes data = cat({SOI, tables(), sof0(64, 48, C420), sos(SCAN3), DATA, EOI});
    c->vir_addr = (u64)(uintptr_t)data.data();
    c->stream_len = (u32)data.size();
    // Starts the ring one byte after the stream's address, so that address lies just below it. The
    // result is -1, not -2, because an address was given.
    c->vpu_config.ring_start = (u64)(uintptr_t)(data.data() + 1);
    c->vpu_config.ring_end = (u64)(uintptr_t)(data.data() + data.size());
    EXPECT_EQ(jpegd_dec_parse(c.get()), -1);
}

TEST(JpegdParse, RestartIntervalAndGeometry)
{
    ctx_ptr c = make_ctx();
    placed pl;
    // DRI with Ri = 0 before the frame header: no restart interval is
    // programmed, whatever count the frame header record carries.
    bytes s = cat({SOI, {0xFF, 0xDD, 0, 4, 0, 0}, tables(), sof0(101, 75, C420), sos(SCAN3), DATA, EOI});
    // The ring holds exactly the stream and its eight trailing bytes, so nothing wraps.
    pl.set(c.get(), s, 0, s.size() + 8);
    ASSERT_EQ(jpegd_dec_parse(c.get()), 0);
    // 101x75 in MCUs of 16x16 rounds up to 7 by 5. That gives a luma width of 7 * 16 = 112 and a
    // chroma height of 5 * 8 = 40.
    EXPECT_EQ(c->mcu_cols, 7u);
    EXPECT_EQ(c->mcu_rows, 5u);
    EXPECT_EQ(c->luma_width, 112u);
    EXPECT_EQ(c->chroma_height, 40u);
    ASSERT_EQ(jpegd_start_one_frame(c.get(), 1), 0);
    EXPECT_EQ(c->vpu_config.restart_interval, 0u);
    // DRI after the frame header.
    s = cat({SOI, tables(), sof0(101, 75, C420), {0xFF, 0xDD, 0, 4, 0, 3}, sos(SCAN3), DATA, EOI});
    // Replaces the ring contents and the context's addresses, so the context does not go on using
    // the first stream's placement.
    pl.set(c.get(), s, 0, s.size() + 8);
    ASSERT_EQ(jpegd_dec_parse(c.get()), 0);
    ASSERT_EQ(jpegd_start_one_frame(c.get(), 1), 0);
    // A DRI met after the frame header must still reach the frame header record as well as the
    // register configuration.
    EXPECT_EQ(c->sof.restart_interval, 3u);
    EXPECT_EQ(c->sof.restart_mcus, 3u);
    EXPECT_EQ(c->vpu_config.restart_interval, 3u);
}

TEST(JpegdParse, CheckEoi)
{
    // The wanted value is the offset just past the EOI: 2 + 4 + 2 = 8 in the first case and 4 when
    // it directly follows SOI. 0xFFFFFFFF means none was found, which is also the answer when
    // another marker follows the EOI.
    struct {
        bytes s;
        u32 want;
    } cases[] = {
        {cat({SOI, DATA, EOI, bytes(8, 0)}), 8},
        {cat({SOI, DATA, EOI, {0xFF, 0xDA}, bytes(8, 0)}), 0xFFFFFFFFu},
        {cat({SOI, EOI, DATA, bytes(8, 0)}), 4},
        {cat({DATA, bytes(8, 0)}), 0xFFFFFFFFu},
        {bytes(8, 0), 0xFFFFFFFFu},
    };
    for (auto &k : cases)
        EXPECT_EQ(jpegd_check_eoi(k.s.data(), (u32)k.s.size()), k.want);
    EXPECT_EQ(jpegd_check_eoi(nullptr, 100), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- table words
TEST(JpegdTables, WordsOfDefaultTablesAndSizes)
{
    ctx_ptr c = make_ctx();
    placed pl;
    // Different fills, 3 and 5, make the two quantisation tables distinguishable in the packed
    // words. With no DHT, the default Huffman tables are used.
    bytes s = cat({SOI, dqt(0, 3), dqt(1, 5), sof0(101, 75, C420), sos(SCAN3), DATA, EOI});
    pl.set(c.get(), s, 0, s.size() + 8);
    // These inputs belong to the caller; placed::set writes only the stream address, its length
    // and the ring bounds.
    c->vpu_config.out_format = 1;
    c->vpu_config.stream_start = 0x1000;
    c->vpu_config.luma_addr = 0x200000;
    ASSERT_EQ(jpegd_dec_parse(c.get()), 0);
    ASSERT_EQ(jpegd_start_one_frame(c.get(), 1), 0);
    const jpegd_vpu_config &v = c->vpu_config;
    EXPECT_EQ(v.dc_words[0], 0x200200u);
    // The odd size 101x75 is rounded up to even numbers here.
    EXPECT_EQ(v.core_width, 102u);
    EXPECT_EQ(v.core_height, 76u);
    EXPECT_EQ(v.luma_stride, 128u);
    EXPECT_EQ(v.aligned_height, 80u);
    // Chroma follows luma directly: 128 * 80 = 10240 bytes after the luma address.
    EXPECT_EQ(v.chroma_addr, 0x200000u + 128 * 80);
    // The start address moves past the headers, to where the scan data begins.
    EXPECT_EQ(v.stream_start, 0x1000u + c->hdr_len);
    EXPECT_EQ(v.sampling[2], 0x22);
    // One word packs the first entry for the three components, lowest byte first: 3 from table 0,
    // then 5 twice because both chroma components use table 1. The result is 0x050503.
    EXPECT_EQ(v.qt_words[0], 3u + 256 * 5 + 65536 * 5);
    EXPECT_EQ(v.out_convert, 1u);
    // AC luma first codes of length 1..4: 0, 0, 4, 10; chroma 0, 0, 4, 10.
    EXPECT_EQ(v.ac_mincode_words[0], 0u);
    // Each 16-bit half holds one table's first codes of lengths 3 and 4, the shorter length in the
    // low byte: 4, then 10.
    EXPECT_EQ(v.ac_mincode_words[1], 0x0A040A04u);
    // The low byte is the first symbol of the default luma AC table and the next byte that of the
    // chroma one.
    EXPECT_EQ(v.ac_symbol_words[0], 0x01u + 256 * 0x00);

    // Output format 0 keeps the size; 1920x1080 with format 5 doubles the
    // chroma stride.
    s = cat({SOI, tables(), sof0(1920, 1080, C420), sos(SCAN3), DATA, EOI});
    // v refers to the context's own configuration, so the checks below see the values of this
    // second picture.
    pl.set(c.get(), s, 0, s.size() + 8);
    c->vpu_config.out_format = 5;
    c->vpu_config.luma_addr = 0;
    ASSERT_EQ(jpegd_dec_parse(c.get()), 0);
    ASSERT_EQ(jpegd_start_one_frame(c.get(), 1), 0);
    EXPECT_EQ(v.luma_stride, 1920u);
    EXPECT_EQ(v.chroma_stride, 3840u);
    // 1080 lines need 68 MCU rows, and 68 * 16 = 1088. With the luma address at 0, the chroma
    // address is simply 1920 * 1088.
    EXPECT_EQ(v.aligned_height, 1088u);
    EXPECT_EQ(v.chroma_addr, 1920u * 1088);
    EXPECT_EQ(v.core_width, 1920u);
}

// Pictures whose tables the core cannot hold are refused by the
// preparation (decoded in software instead).
TEST(JpegdTables, TablesTheCoreCannotHoldAreRefused)
{
    // One code of length 10 more than DC_COUNTS, making 13. The matching symbol list repeats 0 so
    // that no symbol goes above 11 and only the count is out of range.
    std::vector<uint8_t> dc13 = {0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
    // Two codes, both 16 bits long.
    std::vector<uint8_t> dc16 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    struct {
        const char *name;
        bytes huff;
        std::vector<std::vector<uint8_t>> scan;
        s32 want;
    } cases[] = {
        {"standard", dht(cat({dht_table(0x00, DC_COUNTS, DC_SYMS), dht_table(0x01, DC_COUNTS, DC_SYMS), dht_table(0x10, AC_COUNTS, AC_SYMS), dht_table(0x11, AC_COUNTS, AC_SYMS)})), SCAN3, 0},
        {"component 3 with its own tables", dht(cat({dht_table(0x00, DC_COUNTS, DC_SYMS), dht_table(0x01, DC_COUNTS, DC_SYMS), dht_table(0x10, AC_COUNTS, AC_SYMS), dht_table(0x11, AC_COUNTS, AC_SYMS)})), {{1, 0x00}, {2, 0x11}, {3, 0x00}}, -1},
        {"DC table with 13 symbols", dht(cat({dht_table(0x00, dc13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}), dht_table(0x01, DC_COUNTS, DC_SYMS), dht_table(0x10, AC_COUNTS, AC_SYMS), dht_table(0x11, AC_COUNTS, AC_SYMS)})), SCAN3, -1},
        {"DC symbol 12", dht(cat({dht_table(0x00, DC_COUNTS, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}), dht_table(0x01, DC_COUNTS, DC_SYMS), dht_table(0x10, AC_COUNTS, AC_SYMS), dht_table(0x11, AC_COUNTS, AC_SYMS)})), SCAN3, -1},
        {"DC code of 16 bits", dht(cat({dht_table(0x00, dc16, {0, 1}), dht_table(0x01, DC_COUNTS, DC_SYMS), dht_table(0x10, AC_COUNTS, AC_SYMS), dht_table(0x11, AC_COUNTS, AC_SYMS)})), SCAN3, -1},
    };
    ctx_ptr c = make_ctx();
    for (auto &k : cases) {
        // Only the Huffman segment and the scan selectors vary, so a refusal comes from them.
        bytes s = cat({SOI, dqt(0), dqt(1), k.huff, sof0(64, 48, C420), sos(k.scan), DATA, EOI});
        placed pl;
        pl.set(c.get(), s, 0, s.size() + 8);
        // The picture-info parse accepts every case, including the refused ones; the refusal has
        // to come from jpegd_start_one_frame.
        ASSERT_EQ(jpegd_dec_parse(c.get()), 0) << k.name;
        EXPECT_EQ(jpegd_start_one_frame(c.get(), 1), k.want) << k.name;
    }
}

TEST(JpegdTables, OutputTypeAndUvOrder)
{
    // The output type depends on both arguments: format 3 gives 0, 1 and 0 for picture formats 0,
    // 1 and 2. The UV flag is looked up from the output format alone.
    struct {
        u32 pic, out, type, flag;
    } cases[] = {{4, 0, 1, 0},   {4, 1, 0, 0},    {4, 2, 0, 1},    {0, 3, 0, 0},    {1, 2, 0, 1},    {1, 3, 1, 0},    {1, 4, 1, 1},    {2, 5, 1, 0},
                 {2, 6, 1, 1},   {3, 1000, 1, 0}, {3, 1001, 1, 1}, {2, 3, 0, 0},    {1, 7, 0, 0},    {3, 22, 0, 1}};
    for (auto &k : cases) {
        EXPECT_EQ(jpegd_drv_get_output_type(k.pic, k.out), k.type) << k.pic << "/" << k.out;
        EXPECT_EQ(jpegd_drv_get_uvswap(k.out), k.flag) << k.out;
    }
    // An output format outside the known ones gives 0 instead of an error.
    EXPECT_EQ(jpegd_drv_get_uvswap(5000), 0u);
}

}  // namespace
