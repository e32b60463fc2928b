// The marker segments in front of the scan, as files coming out of the
// road show them: quantisation tables by quality (against a Python
// transcription of the scaling and against cjpeg given the same tables),
// table compaction, sampling of the packed formats, the zero-copy pad with
// its comment filler, user data as APP15, and multi-picture sets.
#include "jpege_fixture.h"

namespace jpegetest {
namespace {

// The default luminance table in the order the driver stores it, which is zigzag: the scaling
// script copies table bytes into the segment without reordering, and the cjpeg comparison has to
// undo the zigzag first.
const u8 kLuma[64] = {10, 10, 10, 10, 10, 10, 15, 10, 10, 15, 25, 15, 15, 15, 25, 30, 25, 25, 25, 25, 30, 40,
                      30, 30, 30, 30, 30, 40, 50, 40, 40, 40, 40, 40, 40, 50, 50, 50, 50, 50, 50, 50, 50, 60,
                      60, 60, 60, 60, 60, 70, 70, 70, 70, 70, 75, 75, 75, 75, 75, 75, 75, 75, 75, 75};

// Lower-case digits, so the result compares directly with Python's bytes.hex(). The loop variable
// is unsigned because a plain char of 0xDB may be negative and would index before the digits; as
// it is, 0xDB gives 13 and 11, "db".
std::string hex(const std::string &b)
{
    static const char *d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : b) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// The tables of a quality as the scaling rule gives them, in Python.
const char *kScalePy = R"PY(
import sys
q = int(sys.argv[1])
tabs = [bytes.fromhex(t) for t in sys.argv[2:5]]
n = int(sys.argv[5])
def scale(t):
    if q == -1:
        return t
    s = 5000 if q <= 0 else (5000 // q if q < 50 else (200 - 2 * q if q <= 100 else 0))
    out = []
    for b in t:
        v = (b * s + 50) // 100
        v = 255 if v > 255 else v
        out.append(1 if v == 0 else v)
    return bytes(out)
work = [scale(tabs[0]), scale(tabs[1]), scale(tabs[1] if q == -1 else tabs[2])]
seg = b"\xff\xdb" + (2 + 65 * n).to_bytes(2, "big")
for i in range(n):
    seg += bytes([i]) + work[i]
print(seg.hex())
)PY";

class HeaderTest : public JpegeTest {
protected:
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be tested here before a picture is made on a fixture that is not ready.
    void SetUp() override
    {
        JpegeTest::SetUp();
        if (HasFatalFailure())
            return;
        pic_ = make_picture(1, 48, 32);
        ASSERT_FALSE(pic_.y.empty());
    }
    // Failures are reported with EXPECT because a fatal assertion cannot sit in a function that
    // returns a value. The caller then gets an empty string and has to stop on the size of the
    // segment it looks for. Format 1 reuses pic_, so its output can be judged against that
    // picture.
    std::string one(s32 chn, u32 fmt = 1)
    {
        Picture p = fmt == 1 ? pic_ : make_picture(fmt, 48, 32);
        auto files = encode(chn, place(p));
        EXPECT_EQ(files.size(), 1u) << last_get_;
        return files.empty() ? "" : files[0];
    }
    // Returns the first segment with this marker, including the two marker bytes and the two
    // length bytes, so payload offsets in the tests start at 4. A missing segment gives an empty
    // string, which some tests expect on purpose.
    static std::string seg(const std::string &file, uint8_t marker)
    {
        for (const Segment &s : segments(file))
            if (s.marker == marker)
                return s.bytes;
        return "";
    }
    Picture pic_;
};

TEST_F(HeaderTest, QuantisationTablesFollowTheScalingRuleAndCjpeg)
{
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    auto set = JSLOT(JPEGE_SET_PARAM, jpege_set_param);
    jpege_param base{};
    ASSERT_EQ(JSLOT(JPEGE_GET_PARAM, jpege_get_param)(0, &base), 0u);
    EXPECT_EQ(memcmp(base.qtable[0], kLuma, 64), 0);
    struct Case {
        s32 q;
        bool own_tables;  // -1 with tables of the test's own
    };
    // The base entry 10 shows what each quality reaches. Quality 1 scales by 5000 and gives 500,
    // clamped to 255; 50 scales by 100 and keeps 10; 90 scales by 20 and gives 2; 100 scales by 0
    // and is raised to 1. The order matters: 37 follows -1 to show which tables it scales.
    const Case cases[] = {{1, false}, {50, false}, {90, false}, {100, false}, {-1, true}, {37, false}};
    jpege_param stored = base;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.q);
        // Each case starts from the default tables again, so the last one hands in the defaults
        // together with quality 37. The expected bytes still come from the tables stored with -1:
        // tables passed along with another quality do not replace the base.
        jpege_param p = base;
        // The values stay within 1 to 200, so none is zero and each fits a byte. The three tables
        // differ at every index; entry 0 is 1, 14 and 27.
        if (c.own_tables)
            for (int t = 0; t < 3; t++)
                for (int i = 0; i < 64; i++)
                    p.qtable[t][i] = (u8)(1 + (i * 7 + t * 13) % 200);
        p.qfactor = c.q;
        ASSERT_EQ(set(0, &p), 0u);
        std::string file = one(0);
        std::string dqt = seg(file, 0xDB);
        // Two marker bytes, two length bytes and three tables of 65 bytes each (an id and 64
        // values) make 199. The unchecked indexing into dqt further down relies on this size.
        ASSERT_EQ(dqt.size(), 199u);
        // Tables stored with -1 stay the base of later qualities.
        if (c.q == -1)
            stored = p;
        const jpege_param &tabs = stored;
        // The script builds the whole segment, marker and length included. At -1 it writes table 1
        // in the third place as well, while at a real quality the third table is scaled from its
        // own base.
        auto py = run_tool({"/usr/bin/python3", "-c", kScalePy, std::to_string(c.q),
                            hex(std::string((const char *)tabs.qtable[0], 64)),
                            hex(std::string((const char *)tabs.qtable[1], 64)),
                            hex(std::string((const char *)tabs.qtable[2], 64)), "3"});
        ASSERT_EQ(py.status, 0) << py.err;
        // Python's print ends the line, hence the added newline.
        EXPECT_EQ(hex(dqt) + "\n", py.out);
        // cjpeg given the same tables (natural order, unscaled) writes the
        // same DQT.
        static const int zig[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
        std::string qt;
        for (int t = 0; t < 3; t++) {
            int nat[64];
            // Table t has its id at offset 4 + 65 * t and its values from the byte after it, so
            // table 1 is read from offset 70. Writing through zig puts the k-th coded value at its
            // row-by-row position, the order cjpeg expects in a table file.
            for (int k = 0; k < 64; k++)
                nat[zig[k]] = (uint8_t)dqt[5 + 65 * t + k];
            for (int i = 0; i < 64; i++)
                qt += std::to_string(nat[i]) + ((i % 8) == 7 ? "\n" : " ");
        }
        std::string qf = temp_file(qt.data(), qt.size(), ".txt");
        // A flat grey picture is enough, since only the tables cjpeg writes are compared and they
        // do not depend on the samples.
        std::string ppm = "P6\n16 16\n255\n" + std::string(16 * 16 * 3, '\x80');
        std::string pf = temp_file(ppm.data(), ppm.size(), ".ppm");
        // Quality 50 is the setting at which cjpeg leaves given tables unscaled. The three slots
        // make it use, and therefore write, all three tables.
        auto cj = run_tool({"cjpeg", "-quality", "50", "-baseline", "-qtables", qf, "-qslots", "0,1,2", pf});
        // Both files go before the assertion, which would leave the test and keep them on disk.
        unlink(qf.c_str());
        unlink(pf.c_str());
        ASSERT_EQ(cj.status, 0) << cj.err;
        std::string cdqt;
        // cjpeg may spread its tables over several DQT segments where the encoder writes one, so
        // the four leading bytes of each are dropped and only ids and values are joined for the
        // comparison.
        for (const Segment &s : segments(cj.out))
            if (s.marker == 0xDB)
                cdqt += s.bytes.substr(4);
        EXPECT_EQ(hex(cdqt), hex(dqt.substr(4)));
    }
}

TEST_F(HeaderTest, CompactionDecidesTablesAndSegmentSizes)
{
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    auto compact = JSLOT(JPEGE_SET_COMPACT_PARAM, jpege_set_compact_param);
    auto setp = JSLOT(JPEGE_SET_PARAM, jpege_set_param);
    auto seth = JSLOT(JPEGE_SET_HUFFMAN_PARAM, jpege_set_huffman_param);
    auto geth = JSLOT(JPEGE_GET_HUFFMAN_PARAM, jpege_get_huffman_param);
    jpege_huffman_param h{};
    // Read once before any case changes them, so that every case can start from the unmodified
    // Huffman tables.
    ASSERT_EQ(geth(0, &h), 0u);
    struct Case {
        const char *name;
        u32 w0, w1;
        bool same_tables;
        size_t dqt, dht;
        uint8_t sof_q[3];
        uint8_t sos_t[3];
    };
    // DQT is 4 bytes plus 65 for each table: 199, 134 or 69 for three, two or one. A DC and AC
    // pair takes 29 + 179 = 208 bytes in DHT, so two pairs give 420 and one gives 212. An sos_t
    // value holds the DC table in its high half and the AC table in its low half.
    const Case cases[] = {
        {"default", 0xFFFFFFFF, 0xFFFFFFFF, false, 199, 420, {0, 1, 1}, {0x00, 0x11, 0x11}},
        {"compact", 0, 1, false, 134, 420, {0, 1, 1}, {0x00, 0x11, 0x11}},
        {"compact, equal tables", 0, 1, true, 69, 212, {0, 0, 0}, {0x00, 0x00, 0x00}},
        {"equal tables uncompacted", 1, 1, true, 199, 420, {0, 1, 1}, {0x00, 0x11, 0x11}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jpege_compact_param cp{{c.w0, c.w1}};
        ASSERT_EQ(compact(0, &cp), 0u);
        jpege_param p{};
        ASSERT_EQ(JSLOT(JPEGE_GET_PARAM, jpege_get_param)(0, &p), 0u);
        // With -1 the tables are used as given, so tables made equal or different here are still
        // so when the header is built.
        p.qfactor = -1;
        memcpy(p.qtable[1], c.same_tables ? p.qtable[0] : p.qtable[1], 64);
        // A flat table differs from table 0, whose default entries run from 10 to 75, so the two
        // cannot be merged.
        if (!c.same_tables)
            memset(p.qtable[1], 20, 64);
        ASSERT_EQ(setp(0, &p), 0u);
        jpege_huffman_param hh = h;
        // Reaching 69 and 212 together needs both kinds of table to match: the quantisation tables
        // for DQT, and the DC and AC tables for DHT. The lengths 28 and 178 are 16 code counts
        // plus 12 or 162 symbols.
        if (c.same_tables) {
            memcpy(hh.dc[1], hh.dc[0], 28);
            memcpy(hh.ac[1], hh.ac[0], 178);
        }
        ASSERT_EQ(seth(0, &hh), 0u);
        std::string file = one(0);
        EXPECT_EQ(seg(file, 0xDB).size(), c.dqt);
        EXPECT_EQ(seg(file, 0xC4).size(), c.dht);
        std::string sof = seg(file, 0xC0), sos = seg(file, 0xDA);
        ASSERT_EQ(sof.size(), 19u);
        ASSERT_EQ(sos.size(), 14u);
        for (int i = 0; i < 3; i++) {
            // In SOF0 the first component starts at byte 10 with its id, then its sampling, then
            // its table number at byte 12, and each component takes three bytes. In SOS the first
            // table byte is at 6 and each component takes two.
            EXPECT_EQ((uint8_t)sof[12 + 3 * i], c.sof_q[i]) << "component " << i + 1;
            EXPECT_EQ((uint8_t)sos[6 + 2 * i], c.sos_t[i]) << "component " << i + 1;
        }
        // A restart interval of zero, written out even though it turns restarts off. The explicit
        // length keeps the zero bytes, at which a plain literal would end.
        EXPECT_EQ(seg(file, 0xDD), std::string("\xFF\xDD\x00\x04\x00\x00", 6));
        Decoded r = judge(file, pic_);
        EXPECT_TRUE(r.djpeg_ok && r.ffmpeg_ok) << r.err;
    }
}

TEST_F(HeaderTest, PackedFormatsSampleLumaTwoByOne)
{
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    for (u32 fmt : {1u, 2u, 7u, 8u, 9u, 10u}) {
        std::string sof = seg(one(0, fmt), 0xC0);
        ASSERT_EQ(sof.size(), 19u);
        // The byte holds the horizontal factor in its high half and the vertical one in its low
        // half: 0x21 is luma twice as wide as chroma but equally high, 0x22 is twice in both
        // directions.
        EXPECT_EQ((uint8_t)sof[11], fmt >= 7 ? 0x21 : 0x22) << fmt;
        // SOF0 stores the height before the width, each with its high byte first. The picture is
        // not square, so swapped fields would show.
        EXPECT_EQ(((uint8_t)sof[5] << 8) | (uint8_t)sof[6], 32);
        EXPECT_EQ(((uint8_t)sof[7] << 8) | (uint8_t)sof[8], 48);
    }
}

TEST_F(HeaderTest, DistinctChromaBaseTablesAtAScaledQualityStillDecode)
{
    // Cr's base table is far coarser than Cb's; the core quantises Cr with
    // table 1, and the header must say so.
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    jpege_param p{};
    ASSERT_EQ(JSLOT(JPEGE_GET_PARAM, jpege_get_param)(0, &p), 0u);
    // Tables become the base for later qualities when stored with -1, so the coarse table has to
    // go in this way first. The second call then scales it: 250 at quality 90 becomes (250 * 20 +
    // 50) / 100 = 50.
    p.qfactor = -1;
    memset(p.qtable[2], 250, 64);
    ASSERT_EQ(JSLOT(JPEGE_SET_PARAM, jpege_set_param)(0, &p), 0u);
    p.qfactor = 90;
    ASSERT_EQ(JSLOT(JPEGE_SET_PARAM, jpege_set_param)(0, &p), 0u);
    std::string file = one(0);
    std::string dqt = seg(file, 0xDB);
    ASSERT_EQ(dqt.size(), 199u);
    // The id of the third table lies behind the four leading bytes and two tables of 65 bytes.
    // That table is still written even though no component refers to it.
    EXPECT_EQ((uint8_t)dqt[4 + 130], 2);
    // Byte 18 is the table number of the third component, 12 + 3 * 2.
    EXPECT_EQ((uint8_t)seg(file, 0xC0)[18], 1);
    Decoded r = judge(file, pic_);
    EXPECT_TRUE(r.djpeg_ok) << r.err;
    // A wrong table number would still decode without an error, only with Cr scaled by the wrong
    // steps. The quality of the Cr plane is what reveals it.
    EXPECT_GE(r.psnr_cr, 35.0);
}

TEST_F(HeaderTest, ZeroCopyPadsTheHeaderWithAComment)
{
    ASSERT_EQ(create(0, attr(48, 32, 2)), 0);
    // Header bytes: SOI 2 + APP0 18 + DQT 199 + SOF0 19 + DHT 420 + DRI 6 +
    // SOS 14 = 678; the output offset decides the gap to a 16-byte line.
    struct Case {
        u32 offset;
        u32 pad;
    };
    // Offset 10 puts the header's end at 688, a multiple of 16, so no pad is needed. Offset 0 ends
    // at 678 and lacks 10 bytes. Offset 8 ends at 686 and lacks 2, but a comment needs at least 4
    // bytes for its marker and length, so the pad grows by a whole line to 18.
    for (const Case &c : {Case{10, 0}, Case{8, 18}, Case{0, 10}}) {
        SCOPED_TRACE(c.pad);
        jpege_frame_info d = place(pic_, 64 * 1024);
        // The start moves up and the size shrinks by the same amount, so the end of the output
        // area stays where it was.
        d.zc_phys += c.offset;
        d.zc_size -= c.offset;
        auto files = encode(0, d);
        ASSERT_EQ(files.size(), 1u) << last_get_;
        const std::string &f = files[0];
        if (c.pad == 0) {
            EXPECT_EQ(f.substr(0, 4), std::string("\xFF\xD8\xFF\xE0", 4));
        } else {
            // The comment sits directly behind SOI. Its length field counts itself but not the
            // marker, so a pad of 18 gives length 16 and 14 zero bytes, and APP0 follows at offset
            // 20.
            std::string lead = std::string("\xFF\xD8\xFF\xFE", 4);
            lead += (char)0;
            lead += (char)(c.pad - 2);
            EXPECT_EQ(f.substr(0, 6), lead);
            EXPECT_EQ(f.substr(6, c.pad - 4), std::string(c.pad - 4, '\0'));
            EXPECT_EQ(f.substr(c.pad + 2, 2), std::string("\xFF\xE0", 2));
        }
        // The reported header length leaves the pad out and is the same in all three cases.
        EXPECT_EQ(last_pack_.info_len, 678u);
        Decoded r = judge(f, pic_);
        EXPECT_TRUE(r.djpeg_ok && r.ffmpeg_ok && r.jpeginfo_ok) << r.err;
    }
}

TEST_F(HeaderTest, UserDataGoesIntoTheNextPictureOnlyAsApp15)
{
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    proc_->enter();
    uint8_t *ud = proc_->alloc(4096);
    for (int i = 0; i < 100; i++)
        ud[i] = (uint8_t)('a' + i % 26);
    auto insert = JSLOT(JPEGE_INSERT_USER_DATA, jpege_insert_user_data);
    ASSERT_EQ(insert(0, ud, 100), 0u);
    // The declarators are evaluated from left to right, so the first picture takes the user data
    // and the second shows that it was used up.
    std::string first = one(0), second = one(0);
    std::string app15 = seg(first, 0xEF);
    ASSERT_EQ(app15.size(), 104u);
    // 0x66 is 102: the two length bytes and the 100 bytes of data.
    EXPECT_EQ(app15.substr(0, 4), std::string("\xFF\xEF\x00\x66", 4));
    EXPECT_EQ(app15.substr(4), std::string((const char *)ud, 100));
    EXPECT_EQ(seg(second, 0xEF), "");
    if (mediatest::have_tool("exiftool")) {
        std::string f = temp_file(first.data(), first.size(), ".jpg");
        auto ex = run_tool({"exiftool", "-v3", f});
        unlink(f.c_str());
        size_t n = 0;
        // Counts every mention in the verbose listing, so a segment written twice is noticed;
        // seg() alone would return the first and hide the second.
        for (size_t at = ex.out.find("APP15"); at != std::string::npos; at = ex.out.find("APP15", at + 1))
            n++;
        EXPECT_EQ(n, 1u) << ex.out;
    }
    EXPECT_TRUE(judge(first, pic_).djpeg_ok);
}

// The set has one image more than its mpf count, because the main picture counts as an image too.
struct MpfCase {
    u32 mpf;
    u32 images;
};

class MpfTest : public HeaderTest, public testing::WithParamInterface<MpfCase> {};

TEST_P(MpfTest, SetsCarryPatchedEntriesThatExiftoolReads)
{
    const MpfCase c = GetParam();
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    Picture big = pic_, small1 = make_picture(1, 32, 16), small2 = make_picture(1, 16, 16);
    jpege_frame_info d0 = place(big);
    // Every picture of a set carries the same count, the main picture as well as those that follow
    // it.
    d0.mpf_cnt = c.mpf;
    jpege_frame_info d1 = place(small1), d2 = place(small2);
    d1.mpf_cnt = c.mpf;
    d2.mpf_cnt = c.mpf;
    proc_->enter();
    // The third argument places the picture in its set: 0 is the main picture, 1 and 2 are the
    // pictures after it.
    ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d0, 0, 0, 0), 0);
    ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d1, 1, 0, 0), 0);
    if (c.mpf == 2) {
        ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d2, 2, 0, 0), 0);
    }
    auto files = fetch(0, c.images);
    ASSERT_EQ(files.size(), c.images) << last_get_;
    std::string app2 = seg(files[0], 0xE2);
    ASSERT_EQ(app2.size(), c.mpf == 2 ? 229u : 180u);
    // The index belongs to the main picture alone; the picture after it has no APP2 segment.
    EXPECT_EQ(seg(files[1], 0xE2), "");
    std::string all;
    // The images have to follow each other without a gap, because the starts checked below are
    // offsets into this joined file.
    for (auto &f : files)
        all += f;
    std::string path = temp_file(all.data(), all.size(), ".jpg");
    EXPECT_TRUE(judge(files[0], big).djpeg_ok);
    if (mediatest::have_tool("exiftool")) {
        // With -n exiftool prints plain numbers, so the lengths and starts can be searched for as
        // decimal text.
        auto ex = run_tool({"exiftool", "-n", "-MPF:All", path});
        ASSERT_EQ(ex.status, 0) << ex.err;
        EXPECT_NE(ex.out.find("Number Of Images                : " + std::to_string(c.images)), std::string::npos)
            << ex.out;
        // exiftool lists the last image's entry: its length and its start
        // (a file offset).
        std::string sizes = "MP Image Length                 : " + std::to_string(files.back().size());
        EXPECT_NE(ex.out.find(sizes), std::string::npos) << ex.out;
        size_t before = all.size() - files.back().size();
        std::string start = "MP Image Start                  : " + std::to_string(before);
        EXPECT_NE(ex.out.find(start), std::string::npos) << ex.out;
        // Images count from 1 and files from 0, so MPImage2 has to equal files[1] byte for byte.
        // An entry with a wrong start or length would cut out different bytes.
        for (u32 i = 2; i <= c.images; i++) {
            auto img = run_tool({"exiftool", "-b", "-MPImage" + std::to_string(i), path});
            ASSERT_EQ(img.status, 0);
            // The large thumbnail of image 2 is shown as the preview.
            if (img.out.empty() && i == 2)
                img = run_tool({"exiftool", "-b", "-PreviewImage", path});
            EXPECT_EQ(img.out, files[i - 1]) << "MPImage" << i;
            std::string f = temp_file(img.out.data(), img.out.size(), ".jpg");
            auto dj = run_tool({"djpeg", "-outfile", "/dev/null", f});
            unlink(f.c_str());
            EXPECT_EQ(dj.status, 0) << dj.err;
        }
    }
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sets, MpfTest, testing::Values(MpfCase{1, 2}, MpfCase{2, 3}));

// Sequences with a DCF thumbnail: the video encoder codes the main picture
// (its header starts with APP0), then the 160x120 thumbnail into the area
// kept in front of it, then the MPF pictures. The application puts the DCF
// part (SOI, an Exif APP1 holding the thumbnail, filled to the whole area)
// in front of the main picture, and the MP entries count with that area.

void put16(std::string &s, unsigned v)
{
    // High byte first, as both JPEG lengths and the "MM" form of TIFF need it. Bits above the low
    // 16 are dropped silently, so callers must keep lengths within 65535.
    s += (char)(v >> 8);
    s += (char)v;
}
void put32(std::string &s, unsigned v)
{
    put16(s, v >> 16);
    put16(s, v & 0xFFFF);
}

// SOI, APP1 "Exif" whose IFD1 holds the thumbnail, and a comment filling
// the rest of the 65664-byte area.
std::string dcf_part(const std::string &thumb)
{
    // Offsets inside the Exif data count from this first byte. IFD0 follows the 8-byte TIFF
    // header; its count, one 12-byte entry and the link to the next IFD take 18 bytes, which puts
    // IFD1 at 26.
    std::string t("MM\x00\x2a", 4);
    put32(t, 8);
    put16(t, 1);  // IFD0: orientation
    put16(t, 0x0112);
    put16(t, 3);
    put32(t, 1);
    // A 16-bit value sits at the front of its four-byte field in big-endian data, hence the shift.
    // The compression value 6 below is placed the same way.
    put32(t, 1u << 16);
    put32(t, 26);
    put16(t, 3);  // IFD1: the thumbnail
    put16(t, 0x0103);
    put16(t, 3);
    put32(t, 1);
    put32(t, 6u << 16);
    put16(t, 0x0201);
    put16(t, 4);
    put32(t, 1);
    // IFD1 starts at 26 and takes 2 + 3 * 12 + 4 = 42 bytes, so the thumbnail begins at 68.
    // Another entry in either IFD would move this offset.
    put32(t, 68);
    put16(t, 0x0202);
    put16(t, 4);
    put32(t, 1);
    put32(t, (unsigned)thumb.size());
    put32(t, 0);
    t += thumb;
    std::string out("\xff\xd8\xff\xe1", 4);
    // The length covers itself, the 6-byte Exif name and the TIFF data with its 68 bytes in front
    // of the thumbnail. It fits 16 bits for thumbnails of up to 65459 bytes.
    put16(out, (unsigned)(2 + 6 + t.size()));
    out += std::string("Exif\0\0", 6) + t;
    // The size is taken before the comment is added, so fill includes the comment's marker and
    // length and must be at least 4. A 5000-byte thumbnail makes 5080 bytes so far, leaving 60584:
    // a length field of 60582 and 60580 zeros.
    size_t fill = 0x10080 - out.size();
    out += "\xff\xfe";
    put16(out, (unsigned)fill - 2);
    out += std::string(fill - 4, '\0');
    return out;
}

// The parameter is the number of MPF pictures. The plain TEST_F cases on this fixture have no
// parameter and must not call GetParam().
class DcfTest : public HeaderTest, public testing::WithParamInterface<u32> {
protected:
    // Sends one sequence: main picture, thumbnail, then `mpf` MPF pictures.
    void send_set(const jpege_frame_info &main, const jpege_frame_info &thumb, const jpege_frame_info *mpf, u32 n)
    {
        // Works on copies, so the caller's descriptions keep their own mpf_cnt and can be sent
        // again for another set.
        jpege_frame_info d = main;
        d.mpf_cnt = n;
        proc_->enter();
        ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 0, 1, 1), 0);
        d = thumb;
        d.mpf_cnt = n;
        // The thumbnail has position 3 but is sent second, straight after the main picture and
        // before the MPF pictures at 1 and 2.
        ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 3, 1, 1), 0);
        for (u32 i = 0; i < n; i++) {
            d = mpf[i];
            d.mpf_cnt = n;
            ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 1 + i, 1, 1), 0);
        }
    }
    // Fetches and releases `packs` packs: their bytes and data types.
    std::vector<std::pair<std::string, u32>> take(u32 packs)
    {
        std::vector<std::pair<std::string, u32>> out;
        std::vector<uint8_t> buf(4u << 20);
        for (u32 i = 0; i < packs; i++) {
            venc_stream_pack pk{};
            u32 n = 0;
            int g = SIM_EXPORT(mtest_venc_get)(0, &pk, buf.data(), (u32)buf.size(), &n);
            EXPECT_EQ(g, 0) << "pack " << i << log_with("jpege");
            // Stops at the first pack that cannot be fetched and returns a short list, so callers
            // check its size before indexing into it.
            if (g != 0)
                break;
            out.emplace_back(std::string((const char *)buf.data(), n), pk.data_type);
            // The pack is released only after its bytes and type have been copied out.
            EXPECT_EQ(SIM_EXPORT(mtest_venc_put)(0, &pk), 0) << "pack " << i;
        }
        return out;
    }
};

TEST_P(DcfTest, SequencesWithAThumbnailAssembleIntoOneFile)
{
    const u32 n = GetParam();
    ASSERT_EQ(create(0, attr(192, 128, 0)), 0);
    Picture main = make_picture(1, 192, 128), thumb = make_picture(1, 160, 120);
    Picture mpf[2] = {make_picture(1, 64, 48), make_picture(1, 32, 32)};
    jpege_frame_info dm = place(main), dt = place(thumb), dp[2] = {place(mpf[0]), place(mpf[1])};
    // Two sets wait before the first is fetched: neither hides the other.
    send_set(dm, dt, dp, n);
    send_set(dm, dt, dp, n);
    // The wait counts whole sets, not pictures: two, however many pictures each set has.
    ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 2, 120000), 0);
    for (int set = 0; set < 2; set++) {
        SCOPED_TRACE(set);
        auto packs = take(n + 2);
        ASSERT_EQ(packs.size(), n + 2);
        // The thumbnail comes first as the sequence's header pack and is a
        // file of its own; the main picture starts with APP0.
        EXPECT_EQ(packs[0].second, JPEGE_DATA_DCF_HEAD);
        EXPECT_TRUE(judge(packs[0].first, thumb).djpeg_ok);
        EXPECT_EQ(packs[1].second, JPEGE_DATA_PIC);
        ASSERT_GE(packs[1].first.size(), 4u);
        // The main picture has no SOI of its own because dcf_part() supplies the one for the
        // joined file. The next check puts one in front so that the segments can be parsed.
        EXPECT_EQ(packs[1].first.substr(0, 2), "\xff\xe0");
        EXPECT_EQ(seg("\xff\xd8" + packs[1].first, 0xE2).size(), n == 0 ? 0u : n == 2 ? 229u : 180u);
        std::string all = dcf_part(packs[0].first);
        for (u32 i = 1; i < packs.size(); i++)
            all += packs[i].first;
        Decoded dec = judge(all, main);
        EXPECT_TRUE(dec.djpeg_ok) << dec.err;
        EXPECT_TRUE(dec.ffmpeg_ok) << dec.err;
        if (!mediatest::have_tool("exiftool"))
            continue;
        std::string path = temp_file(all.data(), all.size(), ".jpg");
        // Getting the thumbnail back byte for byte also proves the offset and length that
        // dcf_part() wrote into IFD1.
        auto th = run_tool({"exiftool", "-b", "-ThumbnailImage", path});
        EXPECT_EQ(th.out, packs[0].first);
        if (n) {
            // Without -a exiftool shows only one of several tags of the same name, and the length
            // and start of each image are looked up here.
            auto ex = run_tool({"exiftool", "-a", "-n", "-MPF:All", path});
            ASSERT_EQ(ex.status, 0) << ex.err;
            // The thumbnail is not counted as an image: the total is the main picture and the n
            // pictures after it.
            EXPECT_NE(ex.out.find("Number Of Images                : " + std::to_string(n + 1)), std::string::npos)
                << ex.out;
            // The first image is the DCF area and the main picture.
            std::string first = "MP Image Length                 : " + std::to_string(0x10080 + packs[1].first.size());
            EXPECT_NE(ex.out.find(first), std::string::npos) << ex.out;
            size_t start = 0x10080 + packs[1].first.size();
            // Pack 0 is the thumbnail and pack 1 the main picture, so the pack index equals the
            // MPImage number, and the source picture is mpf[i - 2].
            for (u32 i = 2; i < packs.size(); i++) {
                EXPECT_NE(ex.out.find("MP Image Length                 : " + std::to_string(packs[i].first.size())),
                          std::string::npos)
                    << ex.out;
                EXPECT_NE(ex.out.find("MP Image Start                  : " + std::to_string(start)), std::string::npos)
                    << ex.out;
                auto img = run_tool({"exiftool", "-b", "-MPImage" + std::to_string(i), path});
                if (img.out.empty() && i == 2)
                    img = run_tool({"exiftool", "-b", "-PreviewImage", path});
                EXPECT_EQ(img.out, packs[i].first) << "MPImage" << i;
                EXPECT_TRUE(judge(img.out, mpf[i - 2]).djpeg_ok) << "MPImage" << i;
                start += packs[i].first.size();
            }
        }
        unlink(path.c_str());
    }
    mtest_venc_stats st = stats(0);
    EXPECT_EQ(st.notified_fail, 0u);
    EXPECT_EQ(st.discarded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Thumbnail, DcfTest, testing::Values(0u, 1u, 2u));

// Dropping the unfinished output of the last picture keeps every set that
// waits to be fetched.
TEST_F(DcfTest, DiscardingTheLastPictureKeepsTheSetsThatWait)
{
    ASSERT_EQ(create(0, attr(192, 128, 0)), 0);
    Picture main = make_picture(1, 192, 128), thumb = make_picture(1, 160, 120);
    jpege_frame_info dm = place(main), dt = place(thumb);
    // With a count of 0 the array is not read, so a null pointer is fine here.
    send_set(dm, dt, nullptr, 0);
    send_set(dm, dt, nullptr, 0);
    ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 2, 120000), 0);
    EXPECT_EQ(JSLOT(JPEGE_GET_JPEG_STREAM_BUF_STAT, jpege_get_jpeg_stream_buf_stat)(0, 192, 128, 1, 1), 1u);
    EXPECT_TRUE(sim_printk_contains("discard last frame!"));
    // Both sets were finished before the discard, so both must still come out whole, header pack
    // first.
    for (int set = 0; set < 2; set++) {
        SCOPED_TRACE(set);
        auto packs = take(2);
        ASSERT_EQ(packs.size(), 2u);
        EXPECT_EQ(packs[0].second, JPEGE_DATA_DCF_HEAD);
        EXPECT_TRUE(judge(dcf_part(packs[0].first) + packs[1].first, main).djpeg_ok);
    }
}

// A thumbnail that does not fit its area is discarded with its set and
// writes nothing over the main picture; the next set is whole.
TEST_F(DcfTest, AThumbnailLargerThanItsAreaDiscardsTheSet)
{
    // The channel is made as large as the noise picture, which is sent to it in place of the
    // thumbnail.
    ASSERT_EQ(create(0, attr(320, 240, 0)), 0);
    Picture main = make_picture(1, 192, 128), thumb = make_picture(1, 160, 120);
    // Strong noise hardly compresses, which pushes the coded picture beyond the area reserved for
    // a thumbnail.
    Picture noise = make_picture(1, 320, 240, "testsrc2", "noise=alls=100:allf=u");
    ASSERT_FALSE(noise.y.empty());
    jpege_frame_info dm = place(main), dt = place(thumb), dn = place(noise);
    send_set(dm, dn, nullptr, 0);
    ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 1, 60000), 0);
    venc_stream_pack pk{};
    EXPECT_EQ(SIM_EXPORT(mtest_venc_get)(0, &pk, nullptr, 0, nullptr), -ENODATA);
    mtest_venc_stats st = stats(0);
    EXPECT_EQ(st.discarded, 1u);
    EXPECT_EQ(st.last_status, JPEGE_INT_DISCARD);
    EXPECT_TRUE(sim_printk_contains("stream buffer is full, so discard this frame!"));
    // Nothing of the discarded set is left to fetch.
    u64 ref = 0;
    EXPECT_EQ(JSLOT(JPEGE_GET_BIT_STREAM, jpege_get_bit_stream)(0, &pk, &ref, nullptr), JPEGE_ERR_BUF);
    // A normal set on the same channel shows that the discard left the buffer usable.
    send_set(dm, dt, nullptr, 0);
    ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 1, 60000), 0);
    auto packs = take(2);
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_EQ(packs[0].second, JPEGE_DATA_DCF_HEAD);
    Decoded dec = judge(dcf_part(packs[0].first) + packs[1].first, main);
    EXPECT_TRUE(dec.djpeg_ok) << dec.err;
    EXPECT_TRUE(judge(packs[0].first, thumb).djpeg_ok);
}

}  // namespace
}  // namespace jpegetest
