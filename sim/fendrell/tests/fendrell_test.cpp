// Flash stand-in: image persistence across reloads, the faults a test arms
// and the call log.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fendrell_ctl.h"

#include <sim/kernel.h>

namespace {

using namespace fendrell_test;

// Drives the flash through its exported calls against a real module load and compares results,
// stored bytes and log records. Each test gets its own temporary root and a freshly loaded module,
// so images and faults do not carry over between tests. Faults are armed through the helpers in
// fendrell_ctl.h, and contents are checked through the module and, in one test, straight from the
// image file.
const u32 kSize = 1U << 20;

// root is built with the fixture, before SetUp loads the module, and is destroyed after TearDown,
// so TORVEL_ROOT is set before any image is opened.
class FendrellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(0, load());
        // A missing export leaves a null pointer, and this stops the test before anything calls
        // through it.
        ASSERT_NE(nullptr, rd);
    }
    void TearDown() override { sim_reset(); }
    // Loads the module and looks its exports up again: a reload may place
    // the module elsewhere, so pointers from an earlier load are stale.
    int load()
    {
        int rc = sim_module_load("fendrell", ("flash_size=" + std::to_string(kSize)).c_str());
        rd = sym<decltype(&sec_flash_read)>("sec_flash_read");
        wr = sym<decltype(&sec_flash_write)>("sec_flash_write");
        er = sym<decltype(&sec_flash_erase)>("sec_flash_erase");
        return rc;
    }
    std::vector<u8> read(u32 dev, u32 off, u32 len)
    {
        std::vector<u8> v(len);
        EXPECT_EQ(0, rd(dev, off, v.data(), len));
        return v;
    }
    TempRoot root;
    decltype(&sec_flash_read) rd = nullptr;
    decltype(&sec_flash_write) wr = nullptr;
    decltype(&sec_flash_erase) er = nullptr;
};

TEST_F(FendrellTest, WritesPersistInTheImageAndAcrossReload)
{
    // Device 1 has not been touched yet, so this read creates its image and must find it erased.
    EXPECT_EQ(std::vector<u8>(64, 0xFF), read(1, 4096, 64));
    std::vector<u8> data(300);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7);
    // A write over written bytes takes effect without an erase.
    ASSERT_EQ(0, wr(0, 1000, std::vector<u8>(300, 0x00).data(), 300));
    ASSERT_EQ(0, wr(0, 1000, data.data(), 300));
    EXPECT_EQ(data, read(0, 1000, 300));
    // Reads the file itself, which shows that the bytes left the module and were not just kept in
    // memory.
    EXPECT_EQ(data, image_bytes(0, 1000, 300));
    EXPECT_EQ(std::vector<u8>(16, 0xFF), read(1, 1000, 16)) << "devices are apart";

    ASSERT_EQ(0, sim_module_unload("fendrell"));
    ASSERT_EQ(0, load());
    EXPECT_EQ(data, read(0, 1000, 300));
    ASSERT_EQ(0, er(0, 1100, 100));
    std::vector<u8> want = data;
    // The erase at 1100 covers positions 100 to 199 of data that starts at 1000.
    std::fill(want.begin() + 100, want.begin() + 200, 0xFF);
    EXPECT_EQ(want, read(0, 1000, 300));
}

TEST_F(FendrellTest, RefusesOutOfRangeCalls)
{
    u8 b[16] = {};
    // With the default of two devices, 2 is the first bad id. The next two rows end exactly at the
    // flash size and one byte past it. In the last, offset plus length is 2^32, which wraps to 0
    // in 32 bits.
    struct {
        u32 dev, off, len;
        int want;
    } cases[] = {
        {2, 0, 16, -ENODEV}, {0, kSize - 16, 16, 0}, {0, kSize - 15, 16, -EINVAL}, {0, 0xFFFFFFF0u, 16, -EINVAL},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.want, rd(c.dev, c.off, b, c.len)) << c.dev << " " << c.off;
        EXPECT_EQ(c.want, wr(c.dev, c.off, b, c.len)) << c.dev << " " << c.off;
        EXPECT_EQ(c.want, er(c.dev, c.off, c.len)) << c.dev << " " << c.off;
    }
    EXPECT_EQ(-EINVAL, rd(0, 0, nullptr, 16));
}

TEST_F(FendrellTest, FailingCallsCountByOpAndDevice)
{
    u8 b[4] = {1, 2, 3, 4};
    // Writes on device 1: the second and third fail.
    ASSERT_EQ(0, fail(FENDRELL_WRITE, 1, 1, 2, -EIO));
    EXPECT_EQ(0, wr(0, 0, b, 4)) << "device 0 does not count";
    EXPECT_EQ(0, rd(1, 0, b, 4)) << "reads do not count";
    // after = 1 lets this write pass, count = 2 fails the next two, and the fourth succeeds
    // because the fault is used up.
    EXPECT_EQ(0, wr(1, 0, b, 4));
    EXPECT_EQ(-EIO, wr(1, 8, b, 4));
    EXPECT_EQ(-EIO, wr(1, 8, b, 4));
    EXPECT_EQ(0, wr(1, 8, b, 4));
    // A failed write stores nothing.
    ASSERT_EQ(0, fail(FENDRELL_ANY, -1, 0, 1, -ETIMEDOUT));
    EXPECT_EQ(-ETIMEDOUT, wr(0, 100, b, 4));
    EXPECT_EQ(std::vector<u8>(4, 0xFF), read(0, 100, 4));
    ASSERT_EQ(0, fail(FENDRELL_READ, -1, 0, 100, -EIO));
    EXPECT_EQ(-EIO, rd(0, 0, b, 4));
    // 99 of the 100 armed failures are still left here, so the next read succeeds only if clearing
    // drops them.
    clear_faults();
    EXPECT_EQ(0, rd(0, 0, b, 4));

    fendrell_fault bad{};
    bad.kind = FENDRELL_TEAR;
    bad.op = FENDRELL_READ;
    bad.count = 1;
    bad.err = -EIO;
    EXPECT_EQ(-EINVAL, inject(bad)) << "a read cannot tear";
    EXPECT_EQ(-EINVAL, fail(FENDRELL_WRITE, -1, 0, 0, -EIO)) << "count 0";
    EXPECT_EQ(-EINVAL, fail(FENDRELL_WRITE, -1, 0, 1, 0)) << "a failure needs an errno";
}

TEST_F(FendrellTest, TornAndFalseWritesAndBitFlips)
{
    std::vector<u8> data(64, 0x11);
    // Zeros go in first so that the tail can be told apart: 0xFF means the tear erased it, 0x00
    // would mean the old bytes stayed.
    ASSERT_EQ(0, wr(0, 512, std::vector<u8>(64, 0x00).data(), 64));
    ASSERT_EQ(0, tear(0, 0, 10, -EIO));
    EXPECT_EQ(-EIO, wr(0, 512, data.data(), 64));
    std::vector<u8> want(64, 0xFF);
    std::fill(want.begin(), want.begin() + 10, 0x11);
    EXPECT_EQ(want, read(0, 512, 64));

    // after = 1 spares the first write, so the same data is stored once correctly and once with
    // byte 5 wrong.
    ASSERT_EQ(0, lie(0, 1, 5, 0x80));
    EXPECT_EQ(0, wr(0, 512, data.data(), 64));
    EXPECT_EQ(data, read(0, 512, 64));
    EXPECT_EQ(0, wr(0, 512, data.data(), 64)) << "reported done";
    want = data;
    want[5] ^= 0x80;
    EXPECT_EQ(want, read(0, 512, 64));

    // Byte 5 holds 0x11 ^ 0x80 = 0x91, and the flip turns it into 0x10.
    EXPECT_EQ(0, flip(0, 512 + 5, 0x81));
    want[5] ^= 0x81;
    EXPECT_EQ(want, read(0, 512, 64));
    EXPECT_EQ(-ENODEV, flip(3, 0, 1));
}

TEST_F(FendrellTest, LogsEveryCall)
{
    u8 b[8] = {};
    log_clear();
    // Arming a fault is not a flash call, so it adds no record; the erase it fails does.
    ASSERT_EQ(0, fail(FENDRELL_ERASE, -1, 0, 1, -EBUSY));
    EXPECT_EQ(0, wr(1, 0x20000, b, 8));
    EXPECT_EQ(0, rd(0, 0x10, b, 4));
    EXPECT_EQ(-EBUSY, er(1, 0x30000, 0x10000));
    auto l = log();
    // An assertion, because the loop below indexes l up to 2.
    ASSERT_EQ(3u, l.size());
    struct {
        int op;
        u32 dev, off, len;
        int res;
    } want[] = {{FENDRELL_WRITE, 1, 0x20000, 8, 0}, {FENDRELL_READ, 0, 0x10, 4, 0}, {FENDRELL_ERASE, 1, 0x30000, 0x10000, -EBUSY}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(want[i].op, l[i].op) << i;
        EXPECT_EQ(want[i].dev, l[i].dev) << i;
        EXPECT_EQ(want[i].off, l[i].offset) << i;
        EXPECT_EQ(want[i].len, l[i].len) << i;
        EXPECT_EQ(want[i].res, l[i].result) << i;
    }
}

}  // namespace
