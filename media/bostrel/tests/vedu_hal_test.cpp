// The encoder core's register layer: the accesses each accessor and driver
// function makes on a core's mapped block (values, bits kept, order), and
// the bits each per-frame update changes in a register image.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <hw/regbank.h>
#include <linux/io.h>
#include <sim/kernel.h>

#include "vedu_hal.h"

namespace {

// Checks register code in two ways. The VeduHal tests map a simulated register bank, seed it with
// poke(), call the driver through the mapping, then read what was left with peek() or take the
// ordered accesses from log(). The VeduImage tests run the per-frame updates on a byte buffer and
// compare it with an untouched twin, building each expected word from the old one so that a stray
// bit shows up.
constexpr uint64_t kPhys = 0x7C000000ULL;

class VeduHal : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        // The bank has to exist at kPhys before ioremap() maps the same range, since that address
        // is what ties regs_ to bank_.
        bank_ = hw_regbank_create("vedu", kPhys, 0x4000);
        ASSERT_NE(bank_, nullptr);
        regs_ = ioremap(kPhys, 0x4000);
        ASSERT_NE(regs_, nullptr);
    }
    void TearDown() override
    {
        iounmap(regs_);
        hw_regbank_destroy(bank_);
    }
    uint32_t peek(uint32_t off) { return hw_regbank_peek32(bank_, off); }
    void poke(uint32_t off, uint32_t v) { hw_regbank_poke32(bank_, off, v); }
    // Hands over the accesses made since the last call and empties the log, so a bare log() call
    // serves to discard what came before.
    std::vector<hw_access> log()
    {
        std::vector<hw_access> v;
        for (size_t i = 0; i < hw_regbank_log_count(bank_); i++)
            v.push_back(hw_regbank_log_entry(bank_, i));
        hw_regbank_log_clear(bank_);
        return v;
    }
    hw_regbank *bank_ = nullptr;
    void __iomem *regs_ = nullptr;
};

TEST_F(VeduHal, InitSetsMaskPowerOutstandingAndLeavesTheTimerBitClear)
{
    poke(VEDU_REG_INT_MASK, 0x25);
    poke(VEDU_REG_MODE, 0x10000001);       // timer-mode bit set, another bit kept
    poke(VEDU_REG_CLK_GATE, 0x80000000);   // a bit outside the fields
    poke(VEDU_REG_OUTSTANDING, 0xFFFFFFFF);
    vedu_drv_init(regs_);
    EXPECT_EQ(peek(VEDU_REG_INT_MASK), 0u);
    EXPECT_EQ(peek(VEDU_REG_MODE), 0x00000001u);
    // The fields add up to 0x100000, 0x200000 and 0x30007, which with the kept top bit gives
    // 0x80330007.
    EXPECT_EQ(peek(VEDU_REG_CLK_GATE), 0x80000000u | 2u << 19 | 1u << 21 | 0x30007u);
    // Starting from all ones shows what init clears: bits 4 to 6 and bit 11.
    EXPECT_EQ(peek(VEDU_REG_OUTSTANDING), 0xFFFFF78Fu);
    // Power mode 0 clears the three fields, any other mode than 1 as well.
    for (u32 mode : {0u, 2u}) {
        // Init sets the power fields again before each mode; without it the second pass would
        // start from cleared fields and prove nothing.
        vedu_drv_init(regs_);
        vedu_drv_set_power_mode(regs_, mode);
        EXPECT_EQ(peek(VEDU_REG_CLK_GATE), 0x80000000u) << mode;
    }
    vedu_hal_write_timer_mode(regs_, 3);
    EXPECT_EQ(peek(VEDU_REG_MODE) >> 28 & 1u, 1u);
}

TEST_F(VeduHal, InterruptStatusClearAndStart)
{
    struct Case {
        uint32_t raw, ok, eop, full;
    } cases[] = {{0x0, 0, 0, 0}, {0x1, 1, 1, 0}, {0x4, 1, 0, 1}, {0x5, 1, 1, 1}, {0x70, 0, 0, 0}};
    // Only bits 0 and 2 make a status ok: 0x70 has neither and gives 0, although
    // vedu_drv_read_int() still returns it whole.
    for (const Case &c : cases) {
        poke(VEDU_REG_RAW_INT, c.raw);
        EXPECT_EQ(vedu_drv_is_int_ok(regs_), c.ok) << c.raw;
        EXPECT_EQ(vedu_hal_read_end_of_pic_int(regs_), c.eop) << c.raw;
        EXPECT_EQ(vedu_hal_read_buf_full_int(regs_), c.full) << c.raw;
        EXPECT_EQ(vedu_drv_read_int(regs_), c.raw);
    }
    // Buffer full is read first; a buffer-full status needs no second read.
    poke(VEDU_REG_RAW_INT, 0x4);
    log();
    vedu_drv_is_int_ok(regs_);
    std::vector<hw_access> a = log();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].offset, VEDU_REG_RAW_INT);
    vedu_drv_clear_int(regs_);
    vedu_drv_clear_err_int(regs_);
    a = log();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].value, 0xFFFFFFFFu);
    // The error clear leaves out bits 0 and 1, so a pending end of picture in bit 0 is not
    // acknowledged by it, while buffer full in bit 2 is.
    EXPECT_EQ(a[1].value, 0xFFFFFFFCu);
    EXPECT_EQ(a[1].offset, VEDU_REG_INT_CLR);
    poke(VEDU_REG_TIMER, 12345);
    EXPECT_EQ(vedu_drv_get_timeout(regs_), 12345u);
    // Start: the outstanding setup (two read-modify-writes), then the start.
    log();
    vedu_drv_start_vedu(regs_);
    a = log();
    // Read, write, read, write, then the start write: the start comes last so that the core begins
    // with its outstanding limits in place.
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[1].offset, VEDU_REG_OUTSTANDING);
    EXPECT_TRUE(a[3].write);
    EXPECT_EQ(a[3].offset, VEDU_REG_OUTSTANDING);
    EXPECT_EQ(a[4].offset, VEDU_REG_START);
    EXPECT_EQ(a[4].value, 1u);
}

// A register image filled with a pattern, so that every bit an update
// must keep is set or clear somewhere.
struct Image {
    std::vector<uint8_t> b = std::vector<uint8_t>(3816);
    Image()
    {
        // The pattern depends on the index alone, so two new images are equal and one can serve as
        // the baseline for the other.
        for (size_t i = 0; i < b.size(); i++)
            b[i] = (uint8_t)(0xA5 ^ (i * 37));
    }
    uint32_t w(uint32_t off) const
    {
        uint32_t v;
        memcpy(&v, &b[off], 4);
        return v;
    }
    // Offsets whose words differ from `o`.
    std::vector<uint32_t> changed(const Image &o) const
    {
        std::vector<uint32_t> d;
        for (uint32_t off = 0; off < b.size(); off += 4)
            if (w(off) != o.w(off))
                d.push_back(off);
        return d;
    }
};

TEST(VeduImage, RoiUpdate)
{
    Image im, before;
    vedu_roi_region roi[8] = {};
    roi[0] = {0, 1, 1, -3, 64, 32, 15, 48};         // width 15 pixels: field 0
    roi[5] = {5, 1, 0, 40, 0x10000, 16, 0x20000, 16};  // coordinates cut to the field widths
    vedu_drv_update_roi(im.b.data(), roi, 1);
    // On a little-endian host the pattern byte at 0x383 is 0x4A, so bit 24 starts clear and
    // clearing it changes no word; the test accepts either start.
    std::vector<uint32_t> d = im.changed(before);
    // Mode 1 turns ROI off and nothing else.
    if (before.w(0x380) & (1u << 24)) {
        ASSERT_EQ(d, std::vector<uint32_t>{0x380});
    } else {
        ASSERT_TRUE(d.empty());
    }
    EXPECT_EQ(im.w(0x380), before.w(0x380) & ~(1u << 24));
    vedu_drv_update_roi(im.b.data(), roi, 0);
    uint32_t r = im.w(0x380);
    EXPECT_EQ(r >> 24 & 1u, 1u);
    // 0x21 is bits 0 and 5, the two enabled regions. The next byte is 0x01 because only region 0
    // has its third member set.
    EXPECT_EQ(r & 0xFFu, 0x21u);
    EXPECT_EQ(r >> 8 & 0xFFu, 0x01u);
    EXPECT_EQ(r & 0xFE0000u, before.w(0x380) & 0xFE0000u) << "bits 17..23 kept";
    EXPECT_EQ(im.b[0x384] & 0x7F, 0x7D) << "-3 in 7 bits";
    EXPECT_EQ(im.b[0x384] & 0x80, before.b[0x384] & 0x80) << "bit 7 kept";
    EXPECT_EQ(im.b[0x389] & 0x7F, 40);
    // Region k has its byte at 0x384 + k. Region 2 is all zero and must come out as 0 instead of
    // keeping the pattern.
    EXPECT_EQ(im.b[0x386] & 0x7F, 0);
    // Sizes and positions are stored in units of 16 pixels, rounded down: 15 gives 0, 48 gives 3,
    // and the position 64, 32 gives 4 and 2.
    EXPECT_EQ(im.w(0x38C) & 0x1FFFu, 0u);
    EXPECT_EQ(im.w(0x38C) >> 16 & 0x1FFFu, 3u);
    EXPECT_EQ(im.w(0x38C) & 0xE000E000u, before.w(0x38C) & 0xE000E000u);
    EXPECT_EQ(im.w(0x3AC) & 0xFFFu, 4u);
    EXPECT_EQ(im.w(0x3AC) >> 16 & 0xFFFu, 2u);
    EXPECT_EQ(im.w(0x38C + 20) & 0x1FFFu, 0x0u) << "0x20000 >> 4 cut to 13 bits";
    EXPECT_EQ(im.w(0x3AC + 20) & 0xFFFu, 0x0u) << "0x10000 >> 4 cut to 12 bits";
    // 0x3C8 is 0x3AC + 4 * 7, the position word of the last region.
    for (uint32_t off : im.changed(before))
        EXPECT_TRUE(off >= 0x380 && off <= 0x3C8) << std::hex << off;
    // No region enabled: ROI off.
    for (auto &x : roi)
        x.enable = 0;
    vedu_drv_update_roi(im.b.data(), roi, 0);
    EXPECT_EQ(im.w(0x380) >> 24 & 1u, 0u);
}

TEST(VeduImage, SkipLowDelayCompressPrediction)
{
    for (u32 skip : {0u, 1u, 3u}) {
        Image im, before;
        vedu_drv_update_skip(im.b.data(), skip);
        u32 s = skip & 1;
        // Only the low bit of skip counts, so 3 acts like 1. It goes to bits 0, 16 and 24, and the
        // other region bits are cleared.
        EXPECT_EQ(im.w(0x380), (before.w(0x380) & 0xFEFE0000u) | s | s << 16 | s << 24) << skip;
        for (uint32_t off = 0x384; off < 0x38C; off++)
            EXPECT_EQ(im.b[off], before.b[off] & 0x80) << off;
        for (uint32_t k = 0; k < 8; k++) {
            EXPECT_EQ(im.w(0x38C + 4 * k), before.w(0x38C + 4 * k) & 0xE000E000u);
            EXPECT_EQ(im.w(0x3AC + 4 * k), before.w(0x3AC + 4 * k) & 0xF000F000u);
        }
        for (uint32_t off : im.changed(before))
            EXPECT_TRUE(off >= 0x380 && off <= 0x3C8);
    }
    {
        Image im, before;
        vedu_drv_update_low_delay(im.b.data());
        EXPECT_EQ(im.w(0x200), before.w(0x200) & ~(0x1FFu << 20));
        EXPECT_EQ(im.w(0x900), 0u);
        EXPECT_EQ(im.w(0x904), 0u);
        std::vector<uint32_t> want = {0x200, 0x900, 0x904};
        EXPECT_EQ(im.changed(before), want);
    }
    {
        Image im, before;
        // The sixth entry decides: 1 is refused before any write, 2 is accepted. As the refusal
        // leaves the image untouched, the same one can be used for the second call.
        u32 seg[8] = {0, 0, 0, 0, 0, 1, 0, 0}, plain[8] = {0, 0, 0, 0, 0, 2, 0, 0};
        EXPECT_EQ(vedu_drv_update_compress(im.b.data(), seg), -1);
        EXPECT_TRUE(im.changed(before).empty()) << "segment compression writes nothing";
        EXPECT_EQ(vedu_drv_update_compress(im.b.data(), plain), 0);
        EXPECT_EQ(im.w(0x4EC), 0u);
        EXPECT_EQ(im.changed(before), std::vector<uint32_t>{0x4EC});
    }
    {
        Image im, before;
        // The low nibbles are packed with the first one highest: entries 1 to 4 give 0x1234, and
        // entries 5 to 8 give 0x5678, which goes into two registers.
        vedu_pred_cfg p = {{0xFF, 0x11, 0x12, 0x13, 0x14, 0x25, 0x26, 0x27, 0x28}};
        vedu_drv_update_prediction(im.b.data(), &p);
        EXPECT_EQ(im.w(0x03C), (before.w(0x03C) & ~(1u << 4 | 1u << 8 | 1u << 14 | 1u << 15 | 1u << 18)) | 1u << 2);
        EXPECT_EQ(im.w(0x018), before.w(0x018) & ~(1u << 9));
        EXPECT_EQ(im.w(0x538), before.w(0x538) & ~1u);
        EXPECT_EQ(im.w(0x56C), before.w(0x56C) & ~0x17u);
        EXPECT_EQ(im.w(0x60C), (before.w(0x60C) & 0xFFFF0000u) | 0x5678u);
        EXPECT_EQ(im.w(0x618), (before.w(0x618) & 0xFFFF0000u) | 0x5678u);
        EXPECT_EQ(im.w(0x600), (before.w(0x600) & 0xFFFF0000u) | 0x1234u);
    }
    EXPECT_EQ(vedu_drv_ref_rcn_cmp_support(), 0u);
    EXPECT_EQ(vedu_drv_pme_share_support(), 0u);
}

}  // namespace
