// The encoder core's register layer (see vedu_hal.h).
#include "vedu_hal.h"

#include <linux/io.h>
#include <linux/string.h>

namespace {

// Drives an encoder core's registers and edits register images held in memory. The vedu_hal
// functions each handle one register or field, and the vedu_drv functions combine them into steps
// such as power-up and start. The image updates touch no hardware: they change masked fields of
// the caller's buffer and leave the neighbouring bits alone. No lock is taken here, so callers
// must keep two read-modify-writes of the same register from overlapping.
u32 rd(void __iomem *regs, u32 off) { return readl((u8 __iomem *)regs + off); }
void wr(void __iomem *regs, u32 off, u32 v) { writel(v, (u8 __iomem *)regs + off); }
// Read-modify-write of a field of the core's register.
void rmw(void __iomem *regs, u32 off, u32 mask, u32 bits) { wr(regs, off, (rd(regs, off) & ~mask) | (bits & mask)); }

// Words of a register image.
u32 iget(const void *image, u32 off)
{
    // Copying bytes avoids any alignment demand on the image pointer.
    u32 v;
    memcpy(&v, (const u8 *)image + off, 4);
    return v;
}
// Bits outside the mask are dropped, so an oversized value cannot spill into a neighbouring field.
// The offset is in bytes and is not checked; the highest one used in this layer is 0x904, which
// needs an image of at least 0x908 bytes.
void iset(void *image, u32 off, u32 mask, u32 bits)
{
    u32 v = (iget(image, off) & ~mask) | (bits & mask);
    memcpy((u8 *)image + off, &v, 4);
}

// Shares its register with the clock gate fields at bits 19 to 21 without overlapping them, so the
// three setters can run in any order.
const u32 kPowerBits = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 16) | (1u << 17);

}  // namespace

// ---------------------------------------------------------------- accessors
u32 vedu_hal_read_int(void __iomem *regs) { return rd(regs, VEDU_REG_RAW_INT); }
u32 vedu_hal_read_timer(void __iomem *regs) { return rd(regs, VEDU_REG_TIMER); }
u32 vedu_hal_read_end_of_pic_int(void __iomem *regs) { return rd(regs, VEDU_REG_RAW_INT) & VEDU_INT_EOP ? 1 : 0; }
u32 vedu_hal_read_buf_full_int(void __iomem *regs) { return rd(regs, VEDU_REG_RAW_INT) & VEDU_INT_BUF_FULL ? 1 : 0; }
u32 vedu_hal_clear_int(void __iomem *regs, u32 bits)
{
    wr(regs, VEDU_REG_INT_CLR, bits);
    return 0;
}
u32 vedu_hal_start_vedu(void __iomem *regs)
{
    wr(regs, VEDU_REG_START, 1);
    return 0;
}
void vedu_hal_write_int_mask(void __iomem *regs, u32 mask) { wr(regs, VEDU_REG_INT_MASK, mask); }
u32 vedu_hal_read_mode(void __iomem *regs) { return rd(regs, VEDU_REG_MODE); }
void vedu_hal_write_mode(void __iomem *regs, u32 value) { wr(regs, VEDU_REG_MODE, value); }
void vedu_hal_write_clk_gate_mode(void __iomem *regs, u32 mode)
{
    rmw(regs, VEDU_REG_CLK_GATE, 3u << 19, (mode & 3u) << 19);
}
void vedu_hal_write_mem_clk_gate_mode(void __iomem *regs, u32 on)
{
    rmw(regs, VEDU_REG_CLK_GATE, 1u << 21, (on & 1u) << 21);
}
void vedu_hal_set_power_mode(void __iomem *regs, u32 on)
{
    rmw(regs, VEDU_REG_CLK_GATE, kPowerBits, (on & 1u) ? kPowerBits : 0);
}
// Only bit 0 of the mode reaches the field.
void vedu_hal_write_timer_mode(void __iomem *regs, u32 mode)
{
    rmw(regs, VEDU_REG_MODE, 1u << 28, (mode & 1u) << 28);
}
void vedu_hal_write_out_standing(void __iomem *regs)
{
    // Two fields of one register: bits 8 to 11 get 7 and bits 0 to 6 get 15. A register that held
    // 0 ends as 0x70F.
    rmw(regs, VEDU_REG_OUTSTANDING, 0xFu << 8, 7u << 8);
    rmw(regs, VEDU_REG_OUTSTANDING, 0x7Fu, 15u);
}

// ---------------------------------------------------------------- driver functions
u32 vedu_drv_read_int(void __iomem *regs) { return vedu_hal_read_int(regs); }
u32 vedu_drv_clear_int(void __iomem *regs) { return vedu_hal_clear_int(regs, 0xFFFFFFFFu); }
// Leaves bits 0 and 1 pending, unlike the full clear above.
u32 vedu_drv_clear_err_int(void __iomem *regs) { return vedu_hal_clear_int(regs, 0xFFFFFFFCu); }
u32 vedu_drv_is_int_ok(void __iomem *regs)
{
    // A full buffer also counts as an answer, so 1 does not prove that the picture ended.
    if (vedu_hal_read_buf_full_int(regs))
        return 1;
    return vedu_hal_read_end_of_pic_int(regs);
}
u32 vedu_drv_get_timeout(void __iomem *regs) { return vedu_hal_read_timer(regs); }
u32 vedu_drv_start_vedu(void __iomem *regs)
{
    // The start write comes last, so the core begins with these limits already set.
    vedu_hal_write_out_standing(regs);
    return vedu_hal_start_vedu(regs);
}
void vedu_drv_init_int_mask(void __iomem *regs) { vedu_hal_write_int_mask(regs, 0); }
void vedu_drv_set_power_mode(void __iomem *regs, u32 mode)
{
    // Only mode 1 switches on; any other value, 2 included, switches all three fields off.
    u32 on = mode == 1 ? 1u : 0u;
    vedu_hal_write_clk_gate_mode(regs, on ? 2u : 0u);
    vedu_hal_write_mem_clk_gate_mode(regs, on);
    vedu_hal_set_power_mode(regs, on);
}
// Run after every power-up. The timer mode is written from the value 2,
// whose bit 0 leaves the timer-mode bit at 0.
void vedu_drv_init(void __iomem *regs)
{
    vedu_drv_init_int_mask(regs);
    vedu_drv_set_power_mode(regs, 1);
    vedu_hal_write_out_standing(regs);
    vedu_hal_write_timer_mode(regs, 2);
}

// ---------------------------------------------------------------- image updates
void vedu_drv_update_roi(void *image, const struct vedu_roi_region *roi, u32 mode)
{
    // This mode clears only the global enable bit. The region words keep their old contents and
    // roi is not read.
    if (mode == 1) {
        iset(image, 0x380, 1u << 24, 0);
        return;
    }
    bool any = false;
    for (int k = 0; k < VEDU_ROI_REGIONS; k++)
        any |= roi[k].enable != 0;
    iset(image, 0x380, 1u << 24, any ? 1u << 24 : 0);
    for (u32 k = 0; k < VEDU_ROI_REGIONS; k++) {
        const struct vedu_roi_region &r = roi[k];
        iset(image, 0x380, 1u << k, (r.enable & 1u) << k);
        iset(image, 0x380, 1u << (8 + k), (r.abs_qp & 1u) << (8 + k));
        // Four regions share a word, eight bits apart: region 5 lands in 0x388 at shift 8. The QP
        // keeps seven bits, so -3 is stored as 0x7D.
        u32 word = 0x384 + (k / 4) * 4, shift = (k % 4) * 8;
        iset(image, word, 0x7Fu << shift, ((u32)r.qp & 0x7Fu) << shift);
    }
    for (u32 k = 0; k < VEDU_ROI_REGIONS; k++) {
        const struct vedu_roi_region &r = roi[k];
        // Sizes and positions are stored in units of 16, rounded down: a width of 1920 becomes 120
        // and a start of 40 becomes 2. Disabled regions are written too.
        iset(image, 0x38C + 4 * k, 0x1FFFu | 0x1FFFu << 16, ((r.width >> 4) & 0x1FFFu) | ((r.height >> 4) & 0x1FFFu) << 16);
        iset(image, 0x3AC + 4 * k, 0xFFFu | 0xFFFu << 16, ((r.start_x >> 4) & 0xFFFu) | ((r.start_y >> 4) & 0xFFFu) << 16);
    }
}

void vedu_drv_update_osd(void *) {}

void vedu_drv_update_skip(void *image, u32 skip)
{
    u32 s = skip & 1u;
    // With skip on the word gets 0x01010001, so region 0 is the only one enabled. These are the
    // words vedu_drv_update_roi writes as well, so the later of the two calls decides.
    iset(image, 0x380, 0xFFFFu | 1u << 16 | 1u << 24, s | s << 16 | s << 24);
    iset(image, 0x384, 0x7F7F7F7Fu, 0);
    iset(image, 0x388, 0x7F7F7F7Fu, 0);
    for (u32 k = 0; k < VEDU_ROI_REGIONS; k++) {
        iset(image, 0x38C + 4 * k, 0x1FFFu | 0x1FFFu << 16, 0);
        iset(image, 0x3AC + 4 * k, 0xFFFu | 0xFFFu << 16, 0);
    }
}

void vedu_drv_update_low_delay(void *image)
{
    iset(image, 0x200, 0x1FFu << 20, 0);
    iset(image, 0x900, 0xFFFFFFFFu, 0);
    iset(image, 0x904, 0xFFFFFFFFu, 0);
}

int vedu_drv_update_compress(void *image, const u32 *cfg)
{
    // Refused before the image is touched. The array must hold at least six words.
    if (cfg[5] == 1)
        return -1;
    iset(image, 0x4EC, 0xFFFFFFFFu, 0);
    return 0;
}

void vedu_drv_update_prediction(void *image, const struct vedu_pred_cfg *pred)
{
    u32 p[9];
    for (int i = 0; i < 9; i++)
        p[i] = pred->w[i] & 0xFu;
    // Of the six masked bits only bit 2 is set; the others are cleared.
    iset(image, 0x03C, 1u << 2 | 1u << 4 | 1u << 8 | 1u << 14 | 1u << 15 | 1u << 18, 1u << 2);
    iset(image, 0x018, 1u << 9, 0);
    iset(image, 0x538, 1u, 0);
    iset(image, 0x56C, 0x17u, 0);
    // Nibbles go in reverse order, the last weight lowest: w[5] to w[8] holding 1, 2, 3, 4 give
    // 0x1234.
    u32 inter = p[8] | p[7] << 4 | p[6] << 8 | p[5] << 12;
    iset(image, 0x618, 0xFFFFu, inter);
    iset(image, 0x60C, 0xFFFFu, inter);
    iset(image, 0x600, 0xFFFFu, p[4] | p[3] << 4 | p[2] << 8 | p[1] << 12);
}

void vedu_drv_update_awpress(void *) {}
void vedu_drv_cfg_nothing(void *) {}
// A fixed answer that reads no register, so it does not depend on the core being powered.
u32 vedu_drv_ref_rcn_cmp_support(void) { return 0; }
u32 vedu_drv_pme_share_support(void) { return 0; }
