// The driver model: translation answers, mappings at physical offsets and
// their failures.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstring>

#include "scan_pages/scan_pages.h"
#include "scan_pages/scan_pages_ctl.h"

namespace {

// Builds a 4 MiB layout at 0x40000000 under a temporary root, then drives both special paths
// through the public calls. Translation requests are packed field by field and checked against
// base plus value and against Translate. Device mappings are checked for a write reaching the
// memory file, an injected failure and a window out of range.
TEST(ScanPages, TranslationAndMappings)
{
    char tmpl[] = "/tmp/scanpagesXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    // Must precede the first scan_pages_open, because the layout is loaded once and then kept.
    setenv("TORVEL_ROOT", root.c_str(), 1);
    scan_pages::Memory memory(4 << 20, 0x11);
    scan_pages::Layout layout;
    layout.base = 0x40000000;
    layout.size = 4 << 20;
    // This window starts 2 MiB into the valid range, so EBUSY can only come from the injected
    // failure.
    layout.failures = {{0x40200000, "EBUSY"}};
    ASSERT_TRUE(scan_pages::Install(root, layout, memory));

    int t = scan_pages_open((root + SCAN_PAGES_TRANS_PATH).c_str(), O_RDONLY);
    ASSERT_GE(t, 0);
    // Zero, the low seven bits alone, bits 7 to 29, all 38 bits the fields can carry, and a mixed
    // pattern.
    for (uint64_t v : {0ULL, 0x7FULL, 0x3FFFFF80ULL, 0x3FFFFFFFFFULL, 0x1234567ULL << 7}) {
        uint8_t req[24];
        std::memset(req, 0, sizeof(req));
        // Fields cut as the tester cuts them.
        req[0] = (v >> 34) & 0xF;
        req[1] = (v >> 33) & 1;
        req[2] = (v >> 31) & 3;
        req[3] = (v >> 26) & 0xF;
        req[4] = (v >> 30) & 1;
        req[5] = (v >> 22) & 3;
        req[6] = (v >> 24) & 3;
        uint32_t row = (v >> 7) & 0x7FFF, col = v & 0x7F;
        std::memcpy(req + 8, &row, 4);
        std::memcpy(req + 12, &col, 4);
        ASSERT_EQ(scan_pages_read(t, req, sizeof(req)), 24);
        uint64_t answer = 0;
        std::memcpy(&answer, req + 16, 8);
        EXPECT_EQ(answer, layout.base + v) << std::hex << v;
        EXPECT_EQ(scan_pages::Translate(layout, v), answer);
    }
    // Eight bytes is not the 24-byte request, so the read is refused.
    uint8_t small[8];
    EXPECT_EQ(scan_pages_read(t, small, sizeof(small)), -1);
    EXPECT_EQ(scan_pages_close(t), 0);

    int d = scan_pages_open((root + SCAN_PAGES_DEV_PATH).c_str(), O_RDWR);
    ASSERT_GE(d, 0);
    void *p = scan_pages_mmap(nullptr, 2 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, d, 0x40000000);
    ASSERT_NE(p, MAP_FAILED);
    static_cast<uint8_t *>(p)[5] = 0x77;
    EXPECT_EQ(scan_pages_munmap(p, 2 << 20), 0);
    // Byte 5 of a mapping at the base is byte 5 of the memory file; MAP_SHARED carries the write
    // there.
    EXPECT_EQ(memory.Read(5, 1)[0], 0x77);
    errno = 0;
    EXPECT_EQ(scan_pages_mmap(nullptr, 2 << 20, PROT_READ, MAP_SHARED, d, 0x40200000), MAP_FAILED);
    EXPECT_EQ(errno, EBUSY);
    // 0x40400000 is the base plus the full 4 MiB, the first address past the end.
    EXPECT_EQ(scan_pages_mmap(nullptr, 2 << 20, PROT_READ, MAP_SHARED, d, 0x40400000), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(scan_pages_close(d), 0);
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

} // namespace
