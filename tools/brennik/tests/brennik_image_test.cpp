// Signed-image layout: trailer position, block bounds and the sign-type
// switch, on images built in memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "brennik_tool.h"

namespace {

// Builds signed images in memory and checks where the parser finds their blocks, which lengths it
// refuses and when it tries the other sign type. Build lays out an image from a Layout and reports
// the expected trailer position, and Parse hands the bytes to parse_image_blocks. The sign type
// comes from etc/pss.cfg under a temporary root that SetUp names in TORVEL_ROOT, so a test calls
// Pss before it parses. The counter record and the file size limits are checked by direct calls
// that need no image.
class ImageTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/brennik_image_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("TORVEL_ROOT", root.c_str(), 1);
        ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/var").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/var/log").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/var/log/quesmir").c_str(), 0750), 0);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + root;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void Pss(const char *value) { std::ofstream(root + "/etc/pss.cfg") << "pkcs=" << value << "\n"; }
};

// Writes little-endian, so 0xAA55AA55 becomes the bytes 55 AA 55 AA. The index is unchecked: the
// buffer must already hold at + 4 bytes.
void Put32(std::vector<uint8_t> &b, uint64_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// The three block lengths are written into the headers as given, even when they break a limit,
// which is how the refusal cases are made.
struct Layout {
    uint32_t codeLen;
    uint32_t area;  // CMS area the image was built for
    uint32_t cms, ini, crl;
    int64_t sizeDelta = 0;  // bytes added to (or cut from) the end
};

std::vector<uint8_t> Build(const Layout &l, uint64_t *trailer)
{
    // The gap after the code is 17 to 32 bytes and ends on a multiple of 16. Length 0x101 leaves
    // 31 bytes and 0x10F leaves 17, so both give 0x2120, while 0x110 gets a full 32 and moves to
    // 0x2130.
    uint64_t t = 0x2000 + l.codeLen + (32 - l.codeLen % 16);
    *trailer = t;
    // Each block is a 16-byte header, with the length at offset 12, and then the payload. With a
    // zero sizeDelta the image ends exactly where the CRL payload does. crl + sizeDelta must not
    // be negative, or the last length field would fall outside the buffer.
    std::vector<uint8_t> img((size_t)(t + l.area + 0x810 + l.crl + l.sizeDelta), 0);
    Put32(img, 0x45C, l.codeLen);
    Put32(img, 0x4E0, 0xAA55AA55);
    Put32(img, 0x4E4, 0xABCD1234);
    Put32(img, t + 12, l.cms);
    Put32(img, t + l.area + 12, l.ini);
    Put32(img, t + l.area + 0x800 + 12, l.crl);
    return img;
}

// The pointers left in out lead into img, so img must stay alive and keep its size while they are
// used.
int32_t Parse(std::vector<uint8_t> &img, image_file_info *out)
{
    crl_info info{};
    info.image.buf = img.data();
    info.image.size = img.size();
    *out = image_file_info{};
    return parse_image_blocks(&info, out);
}

TEST_F(ImageTest, TrailerPosition)
{
    Pss("on");
    struct {
        uint32_t codeLen;
        uint64_t trailer;
    } cases[] = {{0, 0x2020}, {0x100, 0x2120}, {0x101, 0x2120}, {0x10F, 0x2120}, {0x110, 0x2130}};
    for (auto &c : cases) {
        uint64_t t = 0;
        std::vector<uint8_t> img = Build({c.codeLen, 0x2000, 100, 50, 40}, &t);
        EXPECT_EQ(t, c.trailer);
        image_file_info f;
        ASSERT_EQ(Parse(img, &f), 0) << c.codeLen;
        EXPECT_EQ(f.cms_block - img.data(), (ptrdiff_t)c.trailer);
        EXPECT_EQ(f.ini_data - img.data(), (ptrdiff_t)(c.trailer + 0x2000 + 16));
        EXPECT_EQ(f.crl_data - img.data(), (ptrdiff_t)(c.trailer + 0x2800 + 16));
        EXPECT_EQ(f.cms_len, 100u);
        EXPECT_EQ(f.ini_len, 50u);
        EXPECT_EQ(f.crl_len, 40u);
    }
}

TEST_F(ImageTest, LengthsAndBounds)
{
    // Under "off" the file must end exactly at the CRL payload; after a switch under "on" a
    // trailing byte is accepted. The 0x3000 list in the pkcs image makes that file 0x7930 bytes
    // long, so the headers expected for a 0x4000 area, at 0x6120 and 0x6920, still lie inside it.
    struct {
        const char *name;
        const char *pss;
        Layout layout;
        int32_t result;
    } cases[] = {
        {"ini at its limit", "on", {0x100, 0x2000, 100, 0x800, 40}, 0},
        {"ini one over", "on", {0x100, 0x2000, 100, 0x801, 40}, (int32_t)0x88100001},
        {"empty crl", "on", {0x100, 0x2000, 100, 50, 0}, (int32_t)0x88100001},
        {"empty cms", "on", {0x100, 0x2000, 0, 50, 40}, (int32_t)0x88100001},
        {"cms over its area", "on", {0x100, 0x2000, 0x2001, 50, 40}, (int32_t)0x88100001},
        // Built for the larger area, read while pss.cfg says "on": switches.
        {"pss image under on", "on", {0x100, 0x4000, 0x3000, 50, 40}, 0},
        {"pss image under off", "off", {0x100, 0x4000, 0x3000, 50, 40}, 0},
        {"pkcs image under off", "off", {0x100, 0x2000, 100, 50, 0x3000}, 6},
        {"one byte short, off", "off", {0x100, 0x4000, 100, 50, 40, -1}, 6},
        {"one byte long, off", "off", {0x100, 0x4000, 100, 50, 40, 1}, 6},
        // After the switch the CRL payload must still end inside the file.
        {"one byte short, on", "on", {0x100, 0x4000, 100, 50, 40, -1}, (int32_t)0x88100001},
        {"trailing byte, on", "on", {0x100, 0x4000, 100, 50, 40, 1}, 0},
        // A code length near 4 GiB cannot wrap the trailer position.
        {"huge code length", "on", {0xFFFFFFF0, 0x2000, 100, 50, 40}, (int32_t)0x88100001},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pss(c.pss);
        std::vector<uint8_t> img;
        // A matching image would need about 4 GiB, so a small buffer carries just the length and
        // the two marker words.
        if (c.layout.codeLen > 0x1000000) {
            img.assign(0x3000, 0);
            Put32(img, 0x45C, c.layout.codeLen);
            Put32(img, 0x4E0, 0xAA55AA55);
            Put32(img, 0x4E4, 0xABCD1234);
        } else {
            uint64_t t = 0;
            img = Build(c.layout, &t);
        }
        image_file_info f;
        EXPECT_EQ(Parse(img, &f), c.result);
    }
}

TEST_F(ImageTest, NoTrailerFlagAndCounterRecord)
{
    Pss("on");
    uint64_t t = 0;
    std::vector<uint8_t> img = Build({0, 0x2000, 10, 10, 10}, &t);
    // One flipped bit turns the first marker word into 0xAA55AA54, which must count as no trailer.
    img[0x4E0] ^= 1;
    image_file_info f;
    EXPECT_EQ(Parse(img, &f), (int32_t)0x88100001);
    struct {
        uint32_t magic;
        int32_t result;
    } recs[] = {{0x5A5AA5A5, 0}, {0xA5A55A5A, 1}, {0, 1}};
    for (auto &r : recs) {
        NvcntRecord rec{r.magic, 42};
        uint32_t n = 0;
        EXPECT_EQ(check_nvcnt_record(&rec, &n), r.result);
        if (r.result == 0) {
            EXPECT_EQ(n, 42u);
        }
    }
}

TEST_F(ImageTest, FileSizeLimits)
{
    // Both ends are inclusive: 0x200000 passes for a list and one byte more fails.
    struct {
        int32_t type;
        uint64_t size;
        int32_t result;
    } cases[] = {
        {FILE_TYPE_CRL, 0x200000, 0},       {FILE_TYPE_CRL, 0x200001, (int32_t)0x88000104},
        {FILE_TYPE_CRL, 0, (int32_t)0x88000104}, {FILE_TYPE_IMAGE, 0x1FFF, (int32_t)0x88000104},
        {FILE_TYPE_IMAGE, 0x2000, 0},       {FILE_TYPE_IMAGE, 0x10000000, 0},
        {FILE_TYPE_IMAGE, 0x10000001, (int32_t)0x88000104},
    };
    for (auto &c : cases) {
        EXPECT_EQ(verify_tool_check_file_size(c.type, c.size), c.result) << c.type << " " << c.size;
    }
}

}  // namespace
