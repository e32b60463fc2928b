// The readers of version.info streams and user-certificate files, in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quesmir.h"

namespace {

TEST(VersionInfoField, LongLinesAndBuffers)
{
    // A line longer than the read buffer is read in pieces; the field in the
    // second piece is still found.
    std::string text = std::string(1500, 'a') + "compatible_version_drv=x\n";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    char value[1024];
    EXPECT_EQ(SearchVersionInfoField(f, "compatible_version_drv", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "x\n");
    fclose(f);

    // A value that does not fit the caller's buffer is refused, not cut.
    text = "compatible_version_drv=0123456789\n";
    f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    char small[16];
    EXPECT_EQ(SearchVersionInfoField(f, "compatible_version_drv", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
    fclose(f);
}

TEST(CertPublicData, Limits)
{
    struct Case {
        size_t size;
        uint32_t len;
        int result;
    };
    const Case cases[] = {
        {0x2001, 257, 1},    {0x2101, 257, 0},    {0x2101, 0x101, 0}, {0x2102, 0x101, 0},
        {0x2101, 0xFFFFFFFF, 1}, {0x100000, 0x100000 - 0x2000, 0}, {0x100000, 0x100000 - 0x1FFF, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.len);
        std::vector<unsigned char> data(c.size, 0);
        for (int b = 0; b < 4; b++) data[0x45C + b] = static_cast<unsigned char>(c.len >> (8 * b));
        const unsigned char *code = nullptr;
        uint32_t code_len = 0;
        EXPECT_EQ(GetCertPublicData(data.data(), data.size(), &code, &code_len), c.result);
        if (c.result == 0) {
            EXPECT_EQ(code, data.data() + 0x2000);
            EXPECT_EQ(code_len, c.len);
        }
    }
}

} // namespace
