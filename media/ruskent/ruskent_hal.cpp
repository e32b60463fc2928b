// The register layer of the JPEG encoder cores: the core table, power up
// and down (clock, soft reset, bus drain), programming one picture, the
// read-back after the interrupt, the core operations the channel
// scheduler calls, registration per device, interrupt binding and dumps.
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_bbox.h"
#include "ruskent_internal.h"
#include "ulvaris.h"
#include "zelbrin.h"

// Keeps one pool entry per encoder core, indexed as device times JPEGE_CORES_PER_DEV plus the
// core's place in its device, and reaches the hardware through the mapped bases stored there.
// jpge_init offers the present cores to the channel scheduler together with a set of callbacks,
// and the scheduler then powers, starts, checks and resets cores through them. A picture is
// programmed by jpege_hal_write_regs first, started by jpge_start_vpu next, and its status is
// fetched by jpege_hal_read_regs. Power changes and register dumps share the clock state and a
// spinlock per core, so a dump cannot run while the clock is being cut.
struct jpege_core_dev g_jpege_pool[JPEGE_MAX_CORES];
// In the power paths this is 1 only once the whole power-up sequence has passed, and goes back to
// 0 only after the clock was read back as off. A core that failed halfway therefore keeps its old
// state and the next call tries again.
u32 g_jpege_clock_state[JPEGE_MAX_CORES];
static spinlock_t g_jpege_clock_spinlock[JPEGE_MAX_CORES];
// NULL means the device is not registered with the scheduler: jpge_init skips entries that are
// set, jpge_exit_one_device skips those that are not.
static struct chnl_ctx *jpegu_hdl[JPEGE_MAX_DEV];
// Shared by all cores: after three register dumps in total, whichever cores they were for,
// jpege_drv_bbox_dump_reg adds nothing more.
static u32 g_jpege_dump_cnt;

// The base is a mapped kernel address kept as a number. It is not checked here, so callers have to
// rule out 0 first.
static u32 rd(u64 base, u32 off) { return readl((void __iomem *)(uintptr_t)(base + off)); }
static void wr(u64 base, u32 off, u32 v) { writel(v, (void __iomem *)(uintptr_t)(base + off)); }
static void set_bits(u64 base, u32 off, u32 bits) { wr(base, off, rd(base, off) | bits); }
static void clr_bits(u64 base, u32 off, u32 bits) { wr(base, off, rd(base, off) & ~bits); }
// The value is not shifted, so it must already sit at its place in the word; bits outside the mask
// are dropped. Width 1920 goes in as field(enc, ENC_W, 0x1FFF, 1919): the low 13 bits become 0x77F
// and the upper 19 keep what they held.
static void field(u64 base, u32 off, u32 mask, u32 v) { wr(base, off, (rd(base, off) & ~mask) | (v & mask)); }

// No range check: k must be below JPEGE_MAX_CORES.
struct jpege_core_dev *jpge_drv_get_jpege_dev(u32 k) { return &g_jpege_pool[k]; }

struct jpege_core_dev *jpege_drv_get_dev_by_enc_base(u64 base)
{
    int k = jpege_drv_core_of_base(base);
    return k < 0 ? NULL : &g_jpege_pool[k];
}

int jpege_drv_core_of_base(u64 base)
{
    // Pool entries without a core have enc_base 0, so a zero base would otherwise match the first
    // absent core.
    if (!base)
        return -1;
    for (u32 k = 0; k < JPEGE_MAX_CORES; k++)
        if (g_jpege_pool[k].enc_base == base)
            return (int)k;
    return -1;
}

u32 jpege_get_clock_state(u32 k) { return g_jpege_clock_state[k]; }
// Changes the record only, no register. With 1 stored, the next power up returns at once without
// touching the core.
void jpege_set_clock_state(u32 k, u32 v) { g_jpege_clock_state[k] = v; }

int jpege_init_clk_spinlock(void)
{
    // The locks are taken inside the channel scheduler's context lock (its
    // clock operation): they are a class of their own.
    for (u32 k = 0; k < JPEGE_MAX_CORES; k++)
        spin_lock_init(&g_jpege_clock_spinlock[k]);
    return 0;
}

void jpege_destory_clk_spinlock(void)
{
    // Marks every core as off without a register access, so the next power up runs the full reset
    // and drain sequence. The spinlocks themselves need no teardown.
    for (u32 k = 0; k < JPEGE_MAX_CORES; k++)
        g_jpege_clock_state[k] = 0;
}

// ---------------------------------------------------------------- power
#define TOP_CLK 0x100u
#define TOP_RST 0x104u
#define CVDR_PORT 0x5Cu
#define CVDR_DRAIN 0x1550u
#define DRAIN_REQ (1u << 25)
#define DRAIN_OK (1u << 24)

// Waits until bit 0 of the soft-reset word reads `want`: 0 or -16.
static s32 reset_wait(u64 top, u32 want)
{
    // At most 100 polls a millisecond apart, about 100 ms. The wait has to spin and not sleep,
    // because the power-up path calls it with a spinlock held and interrupts off.
    for (u32 i = 0; i < 100; i++) {
        if ((rd(top, TOP_RST) & 1u) == want)
            return 0;
        mdelay(1);
    }
    JPEGE_LOG(3, "jpege reset or release reset time out!");
    return -16;
}

s32 jpege_drv_check_cvdr_status(u64 cvdr, bool set)
{
    for (u32 i = 0; i < 100; i++) {
        // Both words are sampled in the same pass and both must show the wanted level; one port
        // alone does not end the wait. With 100 passes of 10 us the limit is about 1 ms.
        bool a = (rd(cvdr, CVDR_DRAIN) & DRAIN_OK) != 0, b = (rd(cvdr, CVDR_PORT) & DRAIN_OK) != 0;
        if (a == set && b == set) {
            if (set)
                JPEGE_LOG(6, "jpege cvdr ok bit is enabled.");
            else
                JPEGE_LOG(6, "jpege cvdr ok bit is disabled.");
            return 0;
        }
        udelay(10);
    }
    JPEGE_LOG(3, "jpege_cvdr_drain time out!");
    return -16;
}

static s32 jpege_drv_soft_reset(u32 k, u64 top)
{
    // The word is read once before the reset, so the release can write back the other bits as they
    // were, with bit 0 cleared even if it was set on entry.
    u32 v = rd(top, TOP_RST);
    wr(top, TOP_RST, v | 1u);
    // The reset must be seen as taken before it is released; otherwise the release could overtake
    // it and the core would keep its old state.
    if (reset_wait(top, 1) != 0) {
        JPEGE_LOG(3, "check jpege reset value failed!");
        dvpp_report_black_box(0xA6142003ull, k);
        JPEGE_LOG(3, "process soft reset and unreset failed !");
        return -16;
    }
    wr(top, TOP_RST, v & ~1u);
    if (reset_wait(top, 0) != 0) {
        JPEGE_LOG(3, "check jpege release reset value failed!");
        JPEGE_LOG(3, "process soft reset and unreset failed !");
        return -16;
    }
    return 0;
}

static s32 jpege_drv_bus_drain(u64 cvdr)
{
    // First half of the handshake: request a drain on both ports and wait until both report OK.
    // jpege_drv_power_down uses this half alone, since the clock goes off right after it.
    set_bits(cvdr, CVDR_DRAIN, DRAIN_REQ);
    set_bits(cvdr, CVDR_PORT, DRAIN_REQ);
    if (jpege_drv_check_cvdr_status(cvdr, true) != 0) {
        JPEGE_LOG(3, "check jpege cvdr reg set 1 time out!");
        JPEGE_LOG(3, "process jpege bus drain failed !");
        return -16;
    }
    // Second half: withdraw the requests and wait for both OK bits to fall. A later drain would
    // otherwise take a leftover OK for its own answer.
    clr_bits(cvdr, CVDR_DRAIN, DRAIN_REQ);
    clr_bits(cvdr, CVDR_PORT, DRAIN_REQ);
    if (jpege_drv_check_cvdr_status(cvdr, false) != 0) {
        JPEGE_LOG(3, "check jpege cvdr reg set 0 time out!");
        JPEGE_LOG(3, "process jpege bus drain failed !");
        return -16;
    }
    return 0;
}

// Returns 0 when the core is ready, -1 when its top or cvdr base is missing and -16 when a
// handshake times out. Calling it for a core that is already on costs nothing.
s32 jpege_drv_power_up(u32 k)
{
    struct jpege_core_dev *d = &g_jpege_pool[k];
    if (!d->top_base || !d->cvdr_base) {
        JPEGE_LOG(3, "jpege_id:%u regs has null ptr", k);
        return -1;
    }
    unsigned long flags;
    // Held over the whole sequence, so a power down or a dump of the same core waits until the
    // state is settled. Nothing called under it may sleep.
    spin_lock_irqsave(&g_jpege_clock_spinlock[k], flags);
    s32 ret = 0;
    // A core that is already on must not go through the reset below, which would destroy a picture
    // in progress.
    if (g_jpege_clock_state[k] == 1)
        goto out;
    // The clock comes first, because the reset and drain steps wait for the hardware to answer.
    set_bits(d->top_base, TOP_CLK, 1u);
    JPEGE_LOG(6, "jpeg clk reg status %u", rd(d->top_base, TOP_CLK));
    ret = jpege_drv_soft_reset(k, d->top_base);
    if (ret)
        goto out;
    ret = jpege_drv_bus_drain(d->cvdr_base);
    if (ret)
        goto out;
    // The soft reset cleared bit 0 only; this clears the whole reset word before the core counts
    // as up. The poll after it still looks at bit 0 alone.
    wr(d->top_base, TOP_RST, 0);
    if (reset_wait(d->top_base, 0) != 0) {
        JPEGE_LOG(3, "jpege release reset handshake time out!");
        ret = -16;
        goto out;
    }
    g_jpege_clock_state[k] = 1;
    JPEGE_LOG(6, "finish jpege_%u power up!", k);
out:
    spin_unlock_irqrestore(&g_jpege_clock_spinlock[k], flags);
    return ret;
}

// The bus is drained before the clock stops, so that no memory access of the core is cut off in
// the middle. A core already marked off returns 0 untouched.
s32 jpege_drv_power_down(u32 k)
{
    struct jpege_core_dev *d = &g_jpege_pool[k];
    if (!d->top_base || !d->cvdr_base) {
        JPEGE_LOG(3, "jpege_%u regs has null ptr", k);
        return -1;
    }
    unsigned long flags;
    spin_lock_irqsave(&g_jpege_clock_spinlock[k], flags);
    s32 ret = 0;
    if (g_jpege_clock_state[k] == 0)
        goto out;
    // The drain needs a running clock to be answered, so the clock bit is written again before the
    // request.
    wr(d->top_base, TOP_CLK, 1);
    set_bits(d->cvdr_base, CVDR_DRAIN, DRAIN_REQ);
    set_bits(d->cvdr_base, CVDR_PORT, DRAIN_REQ);
    // On a timeout the clock stays on and the state stays 1, so a later power down starts over.
    if (jpege_drv_check_cvdr_status(d->cvdr_base, true) != 0) {
        JPEGE_LOG(3, "check jpege cvdr drain status failed.");
        JPEGE_LOG(3, "check jpege cvdr reg fail.");
        ret = -16;
        goto out;
    }
    wr(d->top_base, TOP_CLK, 0);
    if (rd(d->top_base, TOP_CLK) != 0) {
        // The core still runs: a failure, and the state stays on.
        JPEGE_LOG(3, "check jpege_%u clock fail.", k);
        ret = -16;
        goto out;
    }
    g_jpege_clock_state[k] = 0;
    JPEGE_LOG(6, "finish jpege_%u power down!", k);
out:
    spin_unlock_irqrestore(&g_jpege_clock_spinlock[k], flags);
    return ret;
}

// The cores in table order: entries 0 to 7 of device 0, then device 1.
static bool core_present(u32 k) { return g_jpege_pool[k].enc_base != 0; }

s32 jpege_hal_power_up(void)
{
    for (u32 k = 0; k < JPEGE_MAX_CORES; k++) {
        if (!core_present(k))
            continue;
        // The first core that fails ends the loop; the cores before it stay powered and the ones
        // after it are not tried.
        if (jpege_drv_power_up(k) != 0) {
            JPEGE_LOG(3, "jpege_%u power on failed !", k);
            return -1;
        }
        JPEGE_LOG(6, "finish jpege_%u power on!", k);
    }
    return 0;
}

s32 jpege_hal_power_down(void)
{
    for (u32 k = 0; k < JPEGE_MAX_CORES; k++) {
        if (!core_present(k))
            continue;
        // The result names the core that failed, shifted by one so that core 0 is not taken for
        // success: core 0 gives 1, core 9 gives 10. Later cores are left as they are.
        if (jpege_drv_power_down(k) != 0) {
            JPEGE_LOG(3, "jpege_%u power off failed !", k);
            return (s32)k + 1;
        }
    }
    return 0;
}

void jpege_hal_shutdown(void)
{
    if (jpege_hal_power_down() != 0)
        JPEGE_LOG(3, "jpege shutdown fail");
}

void jpege_hal_reset(u32 k)
{
    // The order matters: power up leaves a core marked on alone, so only after a power down does
    // it run the soft reset and drain again.
    jpege_drv_power_down(k);
    jpege_drv_power_up(k);
}

// ---------------------------------------------------------------- programming
#define ENC_START 0x4u
#define ENC_START2 0x8u
#define ENC_W 0x18u
#define ENC_H 0x1Cu
#define ENC_FMT 0x20u
#define ENC_24 0x24u
#define ENC_TBL_DATA 0x3Cu
#define ENC_TBL_SEL 0x40u
#define ENC_CODED 0x108u
#define ENC_CYCLES 0x304u

static void load_pairs(u64 enc, const u8 *p, u32 bytes)
{
    // Tables go in as 16-bit pairs with the earlier byte in the high half, all through one data
    // register: 0x10, 0x20 is written as 0x1020. 64 bytes take 32 writes and 178 bytes take 89. An
    // odd last byte would be paired with 0.
    for (u32 i = 0; i < bytes; i += 2) {
        u32 hi = p[i], lo = i + 1 < bytes ? p[i + 1] : 0;
        wr(enc, ENC_TBL_DATA, hi << 8 | lo);
    }
}

// The identity the core's accesses carry: the channel's binding on the
// core's SMMU, or 0 when the channel has none there.
static u32 stream_ident(const struct jpege_chn_ctx *c, u32 smmu)
{
    // Bounded by the array size as well as by num, so a too large count cannot run past the
    // entries. A match packs sid into the low half and pasid into the high half: sid 0x12 with
    // pasid 3 gives 0x00030012.
    for (u32 i = 0; i < c->bind.num && i < DVPP_SMMU_MAX; i++)
        if (c->bind.entry[i].smmu_id == smmu)
            return (c->bind.entry[i].sid & 0xFFFFu) | c->bind.entry[i].pasid << 16;
    return 0;
}

// Mask, clear, unmask: the next interrupt of the core reaches its line.
static void jpege_drv_init_irq(u64 top)
{
    // The words at 0x114 and 0x48 mask, those at 0x110 and 0x44 clear. Masking comes first so that
    // a status left by the last picture cannot raise the line while it is being cleared.
    set_bits(top, 0x114, 0x19);
    set_bits(top, 0x48, 0x13);
    set_bits(top, 0x110, 0x19);
    set_bits(top, 0x44, 0x13);
    clr_bits(top, 0x114, 0x19);
    clr_bits(top, 0x48, 0x13);
}

// Programs one picture but does not start it. The output buffer begins at a and is l bytes long;
// enc has to be the encoder base of a pool entry, which also supplies the top and cvdr bases. A
// non-zero result after the core was found leaves it marked refused, which jpge_start_vpu acts on.
u32 jpege_drv_write_regs(struct jpege_chn_ctx *c, struct jpege_vpu_config *cfg, u64 enc, u64 a, u32 l)
{
    int k = jpege_drv_core_of_base(enc);
    if (!cfg || k < 0)
        return JPEGE_ERR_NULL;
    struct jpege_core_dev *d = &g_jpege_pool[k];
    u64 top = d->top_base, cvdr = d->cvdr_base;
    // Without an identity the core could only fault on the process's
    // memory: the picture is refused before anything is programmed.
    u32 v = c ? stream_ident(c, d->smmu_flag) : 0;
    if (!c) {
        JPEGE_LOG(3, "ptr is NULL !");
        // The scheduler may still start this core, so the flag tells jpge_start_vpu not to run it
        // on what an earlier picture left in the registers.
        d->refused = true;
        return JPEGE_ERR_NULL;
    }
    // A binding with sid and pasid both 0 looks the same as no binding and is refused too.
    if (v == 0) {
        JPEGE_LOG(3, "not match smmu id, can't set sid and ssid!");
        d->refused = true;
        return JPEGE_ERR_PARAM;
    }
    d->refused = false;
    set_bits(top, TOP_CLK, 1u);
    wr(enc, 0x10C, 0x974);
    wr(enc, 0x110, 0x34333231);
    wr(enc, 0x114, 0x38373635);
    wr(enc, 0x118, 0x3C3B3A39);
    wr(enc, 0x11C, 0x3D3E);
    wr(enc, ENC_24, 0);
    wr(enc, 0x100, 5);
    // Only the upper 32 bits of the input and output addresses go here; the lower parts follow at
    // 0x94 of the encoder and 0x54 of the cvdr block.
    wr(top, 0x120, (u32)(cfg->addr[0] >> 32));
    wr(top, 0x11C, (u32)(a >> 32));
    wr(enc, ENC_24, 0);
    if (!cvdr) {
        JPEGE_LOG(3, "ptr is NULL !");
    } else {
        u64 end = a + l;
        u32 w = cfg->width_m1 + 1, h = cfg->height_m1 + 1;
        // The end of the output goes in as 32 KB units from bit 13, rounded down, with bits 5 to
        // 12 kept and 30 in the low five. A buffer at 0x10000000 of 0x100000 bytes ends at
        // 0x10100000, which is unit 0x2020 and is written as 0x4040000.
        wr(cvdr, 0x50, (rd(cvdr, 0x50) & 0x1FE0u) | 30u | (u32)(((end >> 15) << 13) & 0xFFFFE000u));
        // Width in units of 8 pixels less one in bits 0 to 9, height from bit 15: 1920x1080 gives
        // 239 and 0x21C0000.
        wr(cvdr, 0x58, (rd(cvdr, 0x58) & 0xE0007C00u) | ((w / 8 - 1) & 0x3FFu) | ((h << 15) & 0x1FFF8000u));
        // Addresses are written as 16-byte units from bit 2, so the low four address bits are
        // lost: 0x10000040 becomes 0x4000010. The input planes below use the same form.
        field(cvdr, 0x54, 0xFFFFFFFCu, (u32)((a >> 4) << 2));
        u32 x = rd(cvdr, CVDR_DRAIN);
        x = (x & ~(0x1Fu << 5)) | (2u << 5) | (1u << 31) | (1u << 18) | (1u << 17);
        wr(cvdr, CVDR_DRAIN, x);
    }
    // Done before the start, so the first interrupt seen afterwards belongs to this picture.
    jpege_drv_init_irq(top);
    // Replaces the whole word written above: bits 31, 18 and 17 stay set, the field at bits 5 to 9
    // goes from 2 to 3, and everything else, the drain request included, is 0.
    if (cvdr)
        wr(cvdr, CVDR_DRAIN, 0x80060060u);
    wr(enc, 0x88, 0x30);
    u32 f = cfg->pix_fmt;
    field(enc, ENC_FMT, 7u, f == 1 || f == 2 ? 1u : 0u);
    // The order depends on the pixel format: 2 and 10 give 2, 7 gives 1, 9 gives 3, and the rest,
    // such as 1 and 8, stay at 0.
    u32 order = 0;
    if (f == 2 || f == 10)
        order = 2;
    else if (f == 7)
        order = 1;
    else if (f == 9)
        order = 3;
    wr(enc, 0x124, order);
    // Sizes are stored less one in 13 bits, so 8192 is the largest width or height that fits.
    field(enc, ENC_W, 0x1FFFu, cfg->width_m1);
    field(enc, ENC_H, 0x1FFFu, cfg->height_m1);
    field(enc, 0x104, 0x1FFFu, 0);
    for (u32 t = 0; t < 3; t++) {
        // The selector must be written before the data, since all tables go through the same data
        // register: 0 to 2 are the quantisation tables, 4 to 7 the Huffman tables.
        wr(enc, ENC_TBL_SEL, t);
        load_pairs(enc, cfg->qtable2[t], 64);
    }
    // Component 1 takes quantisation table 0, components 2 and 3 take table 1, in step with the
    // table numbers in the frame header.
    field(enc, 0x28, 3u, 0);
    field(enc, 0x2C, 3u, 1);
    field(enc, 0x30, 3u, 1);
    // A DC table is 16 counts and 12 symbols, 28 bytes; an AC table is 16 counts and 162 symbols,
    // 178 bytes. Both pairs are loaded even when the header carries only one, because in that mode
    // the two pairs are equal.
    wr(enc, 0x48, 28);
    wr(enc, ENC_TBL_SEL, 4);
    load_pairs(enc, cfg->dc[0], 28);
    wr(enc, 0x44, 178);
    wr(enc, ENC_TBL_SEL, 5);
    load_pairs(enc, cfg->ac[0], 178);
    wr(enc, 0x50, 28);
    wr(enc, ENC_TBL_SEL, 6);
    load_pairs(enc, cfg->dc[1], 28);
    wr(enc, 0x4C, 178);
    wr(enc, ENC_TBL_SEL, 7);
    load_pairs(enc, cfg->ac[1], 178);
    set_bits(enc, 0x68, 0x690);
    field(enc, 0x94, 0xFFFFFFFCu, (u32)((cfg->addr[0] >> 4) << 2));
    // Only formats 1 and 2 have a second plane to read; for the others addr[1] is not used.
    if (f == 1 || f == 2) {
        field(enc, 0x98, 0xFFFFFFFCu, (u32)((cfg->addr[1] >> 4) << 2));
        field(enc, 0x120, 0xFu, 4);
    } else {
        field(enc, 0x120, 0xFu, 0);
    }
    // The mask keeps multiples of 16 up to 32752, so a stride that is not aligned to 16 would be
    // cut down.
    field(enc, 0x9C, 0x7FF0u, cfg->stride[0]);
    wr(top, 0x130, v);
    wr(top, 0x124, v);
    wr(top, 0x134, (rd(top, 0x134) & 0x003C0000u) | 0x40001055u);
    wr(top, 0x128, (rd(top, 0x128) & 0x003C0000u) | 0x40001055u);
    wr(top, 0x138, 0);
    wr(top, 0x12C, 0);
    // A record for debugging only: a channel without one is still programmed.
    struct venc_dfx_info *dfx = jpege_dfx((s32)cfg->chn);
    if (dfx) {
        dfx->in_addr = cfg->addr[0];
        dfx->out_addr = cfg->out_addr;
        dfx->pix_fmt = f;
        dfx->width = cfg->width_m1 + 1;
        dfx->height = cfg->height_m1 + 1;
        dfx->core_id = (u32)k;
    }
    return 0;
}

u32 jpege_hal_write_regs(struct jpege_chn_ctx *c, struct jpege_vpu_config *cfg, u64 enc_base, u64 out, u32 len)
{
    // A null channel is let through on purpose: jpege_drv_write_regs then marks the core refused,
    // which an early return here would not do.
    if (!cfg || !enc_base)
        return JPEGE_ERR_NULL;
    return jpege_drv_write_regs(c, cfg, enc_base, out, len);
}

u32 jpege_hal_read_regs(s32 chn, struct jpege_core_status *s, u64 enc_base)
{
    int k = jpege_drv_core_of_base(enc_base);
    if (k < 0 || !s)
        return JPEGE_ERR_NULL;
    struct jpege_core_dev *d = &g_jpege_pool[k];
    // Remembered so that jpge_get_is_int_ok can store the encoding time under the right channel.
    d->cur_chn = (u32)chn;
    // Status bits are split into flags of 0 or 1: 0x00010000 means finished, 0x00100000 an encode
    // error. They have to be read before the interrupt is cleared.
    u32 v = rd(d->top_base, 0x118);
    s->irq_reg2 = v;
    // Output full is bit 4: the interrupt end discards such a picture.
    s->full = (v >> 4) & 1u;
    s->enc_err = (v >> 20) & 1u;
    s->finished = (v >> 16) & 1u;
    u32 cv = rd(d->top_base, 0x4C);
    s->cvdr_irq_reg2 = cv;
    // Either of the two low bits in either half of the word counts as a bus error.
    s->bus_err = (cv & 0x30003u) ? 1 : 0;
    return 0;
}

// ---------------------------------------------------------------- core operations
static u32 jpge_read_int(u32 k)
{
    u32 n = rd(g_jpege_pool[k].enc_base, ENC_CODED);
    JPEGE_LOG(6, "buf size = %d !", (int)n);
    return n;
}

static void jpge_drv_clear_int(u32 k)
{
    // The same masking and clearing as jpege_drv_init_irq but without the unmasking: the core
    // stays silent until the next picture is programmed or a refused one is started.
    u64 top = g_jpege_pool[k].top_base;
    set_bits(top, 0x114, 0x19);
    set_bits(top, 0x48, 0x13);
    set_bits(top, 0x110, 0x19);
    set_bits(top, 0x44, 0x13);
}

static void jpge_clear_int(u32 k) { jpge_drv_clear_int(k); }
static void jpge_clear_err_int(u32 k) { jpge_drv_clear_int(k); }
// Nothing to do: masking is part of jpge_drv_clear_int and unmasking part of jpege_drv_init_irq.
static void jpge_set_int_mask(u32) {}

static u32 jpge_get_is_int_ok(u32 k)
{
    struct jpege_core_dev *d = &g_jpege_pool[k];
    if (!d->top_base || !d->enc_base) {
        JPEGE_LOG(3, "jpege reg is null");
        return 0;
    }
    u32 s = rd(d->top_base, 0x118), v = rd(d->top_base, 0x4C);
    // An error still returns 1, because the picture is over and must be handled; which error it
    // was comes from jpege_hal_read_regs. Bits 4 and 20 are the output-full and encode-error bits
    // read there. Only a missing base or a zero status gives 0.
    if ((v & 0x30003u) || (s & 0x100010u)) {
        JPEGE_LOG(3, "int err!! CVDR_IRQ_REG2:0x%x IRQ_REG2:0x%x", v, s);
        return 1;
    }
    if (s == 0) {
        JPEGE_LOG(3, "read jpege irq reg2 value is zero !");
        return 0;
    }
    // cur_chn is used as an array index, so it is checked first. The cycle count is scaled down by
    // 500: 1000000 cycles are stored as 2000.
    if (d->cur_chn < JPEGE_MAX_CHN)
        __atomic_store_n(&g_jpege_hard_time[d->cur_chn], rd(d->enc_base, ENC_CYCLES) / 500, __ATOMIC_RELAXED);
    return 1;
}

static void jpge_set_time_out(u32, u32) {}
// Returns the core's cycle counter, not a limit: jpge_set_time_out stores nothing.
static u32 jpge_get_time_out(u32 k) { return rd(g_jpege_pool[k].enc_base, ENC_CYCLES); }
static u32 jpge_is_need_reset(u32) { return 0; }
// The scheduler resets a core whose picture never completed: without the
// core's own reset it would stay busy and refuse every later start.
static void jpge_reset(u32 k, u32)
{
    // jpege_hal_reset indexes the pool without a check, so the range is tested here.
    if (k < JPEGE_MAX_CORES)
        jpege_hal_reset(k);
}
static void jpge_set_clk(u32 k, u32 on)
{
    if (on)
        jpege_drv_power_up(k);
    else
        jpege_drv_power_down(k);
}

static void jpge_start_vpu(u32 k, s32 chn)
{
    struct jpege_core_dev *d = &g_jpege_pool[k];
    // Full barrier: what the CPU wrote to memory for this picture has to be visible before the
    // core is told to start.
    __sync_synchronize();
    void **venc = jpege_table(QM_ID_VENC);
    // The time stamp is optional and skipped when the VENC module or its function is absent.
    // Nanoseconds are divided by 1000 to give microseconds.
    if (venc && venc[VENC_RECORD_KEY_POINT_TIME])
        ((venc_record_key_point_time_fn)venc[VENC_RECORD_KEY_POINT_TIME])(chn, 5, ktime_get_real_ns() / 1000);
    if (d->refused) {
        // The programming was refused: the core runs with a format it
        // rejects, so the picture ends at once as an encode error and no
        // memory is touched.
        jpege_drv_init_irq(d->top_base);
        // The next accepted picture sets these three bits again in jpege_drv_write_regs, so the
        // rejected format does not outlive this start.
        field(d->enc_base, ENC_FMT, 7u, 7u);
        d->refused = false;
    }
    // The start bits come last, after the programming and the interrupt setup, since the core may
    // begin at once.
    set_bits(d->enc_base, ENC_START, 1);
    set_bits(d->enc_base, ENC_START2, 1);
}

void jpege_drv_output_debug_info(u32 k);
static void jpge_output_debug_info(u32 k) { jpege_drv_output_debug_info(k); }

// ---------------------------------------------------------------- registration
static void **chnl_table(void) { return jpege_table(QM_ID_CHNL); }

static void jpge_exit_one_device(u32 d)
{
    void **ch = chnl_table();
    // A device that never registered is passed over, which lets jpge_exit and the rollback in
    // jpge_init call this for any device.
    if (!jpegu_hdl[d] || !ch)
        return;
    for (u32 i = 0; i < JPEGE_CORES_PER_DEV; i++) {
        u32 k = d * JPEGE_CORES_PER_DEV + i;
        // Cores are disabled before the device is unregistered, while the handle is still valid. A
        // failure is logged and the teardown goes on.
        if (core_present(k) && ((decltype(&chnl_disable_vpu))ch[CHNL_DISABLE_VPU])(jpegu_hdl[d], k) != 0)
            JPEGE_LOG(3, "call_chnl_disable_vpu failed!");
    }
    s32 r = ((decltype(&chnl_unregister_vpu))ch[CHNL_UNREGISTER_VPU])(jpegu_hdl[d]);
    if (r != 0)
        JPEGE_LOG(3, "JPEG device %u exit failed. ret:%d", d, r);
    jpegu_hdl[d] = NULL;
}

static s32 jpge_init_one_device(u32 d)
{
    void **ch = chnl_table();
    struct chnl_vpu_node nodes[JPEGE_CORES_PER_DEV];
    memset(nodes, 0, sizeof(nodes));
    // The entries are matched to the structure by position, so their order has to follow
    // chnl_vpu_ops exactly.
    const struct chnl_vpu_ops ops = {jpge_read_int, jpge_clear_int, jpge_clear_err_int, jpge_set_int_mask,
                                     jpge_get_is_int_ok, jpge_set_time_out, jpge_get_time_out, jpge_is_need_reset,
                                     jpge_reset, jpge_set_clk, jpge_start_vpu, jpge_output_debug_info, NULL};
    u32 n = 0;
    for (u32 i = 0; i < JPEGE_CORES_PER_DEV; i++) {
        u32 k = d * JPEGE_CORES_PER_DEV + i;
        if (!core_present(k))
            continue;
        // Nodes are packed without gaps for absent cores, while vpu_id keeps the pool index. With
        // eight cores per device, entry 2 of device 1 becomes JPGE_10 even if it is the first
        // node.
        struct chnl_vpu_node *nd = &nodes[n++];
        int len = snprintf(nd->name, sizeof(nd->name), "JPGE_%u", k);
        if (len < 0 || len > 14)
            JPEGE_LOG(3, "snprintf_s fail!, ret = %d", len);
        nd->vpu_id = k;
        nd->irq = g_jpege_pool[k].irq;
        nd->sw = 1;
        nd->reserved = 1;
        nd->reg_base = g_jpege_pool[k].enc_base;
        nd->ops = ops;
    }
    // A device without cores is not an error: it gets no handle, and the exit path later skips it.
    if (n == 0)
        return 0;
    struct chnl_vpu_info info = {0x50, n, 256, nodes, d, 500};
    struct chnl_ctx *h = ((decltype(&chnl_register_vpu))ch[CHNL_REGISTER_VPU])(&info);
    if (!h) {
        JPEGE_LOG(3, "chnlctx handle is invalid! device:%u", d);
        return (s32)0xA0198009u;
    }
    // Stored before the cores are enabled, so that jpge_init can undo the registration through
    // jpge_exit_one_device when an enable fails.
    jpegu_hdl[d] = h;
    for (u32 i = 0; i < n; i++)
        if (((decltype(&chnl_enable_vpu))ch[CHNL_ENABLE_VPU])(h, nodes[i].vpu_id) != 0) {
            JPEGE_LOG(3, "call_chnl_enable_vpu failed!");
            return (s32)0xA0198009u;
        }
    return 0;
}

void jpege_bind_irq_to_cpu(void)
{
    if (jpege_chip_type() != 0)
        return;
    void **ch = chnl_table();
    void **sys = jpege_table(QM_ID_SYS);
    // Binding is an extra: when any of the functions is missing, the interrupts stay where the
    // system put them.
    if (!ch || !sys || !ch[CHNL_GET_VPU_CONTEXT_VF_ID] || !sys[SYS_GET_IRQ_AICPU_ID_BY_INDEX] ||
        !sys[SYS_GET_CPU_ID_BY_INDEX] || !sys[SYS_BIND_IRQ_TO_CPU])
        return;
    typedef u32 (*aicpu_fn)(u32, u32, u32);
    typedef int (*bind_fn)(u64, u64, u32);
    u32 devs = g_device_num > JPEGE_MAX_DEV ? JPEGE_MAX_DEV : g_device_num;
    for (u32 d = 0; d < devs; d++) {
        // Counts the cores already given to each VF on this device, so they spread over that VF's
        // CPUs. Cores with VFs 1, 1, 2 and 0 ask for index 0 and 1 of VF 1, index 0 of VF 2, and
        // the last one by its own core number.
        u32 counter[JPEGE_MAX_VF] = {0};
        for (u32 i = 0; i < JPEGE_CORES_PER_DEV; i++) {
            u32 k = d * JPEGE_CORES_PER_DEV + i;
            if (!core_present(k))
                continue;
            u32 vf = ((decltype(&chnl_get_vpu_context_vf_id))ch[CHNL_GET_VPU_CONTEXT_VF_ID])(4, d, i);
            u32 cpu;
            if (vf != 0 && vf < JPEGE_MAX_VF)
                cpu = ((aicpu_fn)sys[SYS_GET_IRQ_AICPU_ID_BY_INDEX])(d, vf, counter[vf]++);
            else
                cpu = ((aicpu_fn)sys[SYS_GET_CPU_ID_BY_INDEX])(d, i, 1);
            // Interrupt number in the low half, core index in the high half: interrupt 70 of core
            // 9 gives 0x0000000900000046.
            u64 second = (u64)g_jpege_pool[k].irq | (u64)k << 32;
            int r = ((bind_fn)sys[SYS_BIND_IRQ_TO_CPU])(4, second, cpu);
            if (r != 0)
                JPEGE_LOG(4, "jpege(%u) bind irq %u failed, ret=%d.", k, g_jpege_pool[k].irq, r);
        }
    }
}

s32 jpge_init(void)
{
    if (!chnl_table()) {
        JPEGE_LOG(3, "chnl can not load so that jpege can not load");
        return -1;
    }
    g_is_depend_chnl = 1;
    u32 devs = g_device_num > JPEGE_MAX_DEV ? JPEGE_MAX_DEV : g_device_num;
    for (u32 d = 0; d < devs; d++) {
        // A second call leaves registered devices alone, so init can be repeated.
        if (jpegu_hdl[d]) {
            JPEGE_LOG(6, "JPEG device %u has been init.", d);
            continue;
        }
        s32 r = jpge_init_one_device(d);
        if (r != 0) {
            JPEGE_LOG(3, "JPEG device %u init failed. ret:%d", d, r);
            // The failing device goes with every one before it.
            for (u32 e = d + 1; e-- > 0;)
                jpge_exit_one_device(e);
            return r;
        }
    }
    // Comes after every device is registered, because the binding asks the scheduler which VF owns
    // each core.
    jpege_bind_irq_to_cpu();
    return 0;
}

void jpge_exit(void)
{
    void **sys = jpege_table(QM_ID_SYS);
    u32 devs = g_device_num > JPEGE_MAX_DEV ? JPEGE_MAX_DEV : g_device_num;
    if (jpege_chip_type() == 0 && sys && sys[SYS_UNBIND_IRQ_TO_CPU]) {
        for (u32 k = 0; k < devs * JPEGE_CORES_PER_DEV; k++) {
            if (!core_present(k))
                continue;
            int r = ((int (*)(u32))sys[SYS_UNBIND_IRQ_TO_CPU])(g_jpege_pool[k].irq);
            if (r != 0)
                JPEGE_LOG(4, "unbind jpege(%u) irq %u fail with ret %d", k, g_jpege_pool[k].irq, r);
        }
    }
    // Runs over every possible device, not just the current device count; empty handles are
    // skipped.
    for (u32 d = 0; d < JPEGE_MAX_DEV; d++)
        jpge_exit_one_device(d);
    g_is_depend_chnl = 0;
}

// ---------------------------------------------------------------- dumps
static bool dump_append(char *buf, u32 size, u32 *used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
static bool dump_append(char *buf, u32 size, u32 *used, const char *fmt, ...)
{
    // Adds a piece of text whole or not at all, and never moves *used unless it fitted, so the
    // buffer stays a terminated string of complete pieces.
    if (*used >= size)
        return false;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *used, size - *used, fmt, ap);
    va_end(ap);
    // The terminator needs a byte as well: with 10 bytes left, a text of 10 characters is already
    // too long. The cut text is then removed by ending the string at the old position.
    if (n < 0 || (u32)n >= size - *used) {
        buf[*used] = '\0';
        return false;
    }
    *used += (u32)n;
    return true;
}

static void dump_block(char *buf, u32 size, u32 *used, u64 base, u32 bytes)
{
    if (!base) {
        JPEGE_LOG(3, "jpege reg_base is NULL");
        return;
    }
    // One line of 14 characters per 32-bit register, so 4096 bytes of registers need 14336
    // characters of buffer.
    for (u32 off = 0; off < bytes; off += 4)
        if (!dump_append(buf, size, used, "%04x:%08x\n", off, rd(base, off))) {
            JPEGE_LOG(3, "snprintf_s failed,ret:%d", -1);
            return;
        }
}

void jpege_drv_bbox_dump_reg(char *buf, u32 size, u32 *used, u32 k)
{
    if (k >= JPEGE_MAX_CORES || !buf || !used || g_jpege_dump_cnt >= 3)
        return;
    struct jpege_core_dev *d = &g_jpege_pool[k];
    unsigned long flags;
    spin_lock_irqsave(&g_jpege_clock_spinlock[k], flags);
    // Registers are read only while the core is clocked, and the lock held here keeps a power down
    // from stopping the clock during the dump.
    if (g_jpege_clock_state[k] == 0) {
        spin_unlock_irqrestore(&g_jpege_clock_spinlock[k], flags);
        JPEGE_LOG(4, "jpege_%u, clock is now closed, can't dump regs!", k);
        return;
    }
    if (!dump_append(buf, size, used, "\n================jpege%u debug info=============\n", k)) {
        spin_unlock_irqrestore(&g_jpege_clock_spinlock[k], flags);
        return;
    }
    // Counted only once the title has fitted, so a full buffer does not use up one of the three
    // dumps.
    g_jpege_dump_cnt++;
    const u64 bases[3] = {d->top_base, d->cvdr_base, d->enc_base};
    const u32 sizes[3] = {4096, 8192, 772};
    for (u32 n = 0; n < 3; n++) {
        if (!dump_append(buf, size, used, "\n================jpege func%u debug info=============\n", n + 1))
            break;
        dump_block(buf, size, used, bases[n], sizes[n]);
    }
    spin_unlock_irqrestore(&g_jpege_clock_spinlock[k], flags);
}

void jpege_drv_bbox_dump_sche_reg(char *buf, u32 size, u32 *used, u32 k)
{
    if (k >= JPEGE_MAX_CORES || !buf || !used)
        return;
    struct jpege_core_dev *d = &g_jpege_pool[k];
    if (!dump_append(buf, size, used, "\n================jpege%u schedule info=============\n", k))
        return;
    // Reads one word of the scheduler block, picked by the core's place in it: index 3 is read at
    // 0x2C. The core's own registers are not touched, so its clock state does not matter here.
    if (d->sche_base)
        dump_append(buf, size, used, "%04x:%08x\n", 0u, rd(d->sche_base, 0x20 + 4 * d->idx_in_scheduler));
}

void jpege_drv_output_debug_info(u32 k)
{
    if (k >= JPEGE_MAX_CORES) {
        JPEGE_LOG(3, " vpu_id:%d out of range:[0, %d)", (int)k, (int)JPEGE_MAX_CORES);
        return;
    }
    struct jpege_core_dev *d = &g_jpege_pool[k];
    if (!d->top_base || !d->cvdr_base || !d->enc_base) {
        JPEGE_LOG(3, "jpege_id:%d regs has null ptr", (int)k);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&g_jpege_clock_spinlock[k], flags);
    if (g_jpege_clock_state[k] == 0) {
        spin_unlock_irqrestore(&g_jpege_clock_spinlock[k], flags);
        JPEGE_LOG(3, "jpege_%d, clock is closed now, can't dump regs!", (int)k);
        return;
    }
    const char *names[3] = {"top", "cvdr", "enc"};
    const u64 bases[3] = {d->top_base, d->cvdr_base, d->enc_base};
    // The printed offsets differ from the ones read, to keep the blocks apart in the log: offset
    // 0x10 of the enc block is shown as 0x8010.
    const u32 sizes[3] = {4096, 8192, 4096}, shown[3] = {0x0000, 0x2000, 0x8000};
    for (u32 b = 0; b < 3; b++) {
        JPEGE_LOG(7, "=====dump [%d] %s memory %#lx=====", (int)k, names[b], (unsigned long)bases[b]);
        for (u32 off = 0; off < sizes[b]; off += 16)
            JPEGE_LOG(7, "0x%5x: 0x%08x 0x%08x 0x%08x 0x%08x", shown[b] + off, rd(bases[b], off),
                      rd(bases[b], off + 4), rd(bases[b], off + 8), rd(bases[b], off + 12));
    }
    spin_unlock_irqrestore(&g_jpege_clock_spinlock[k], flags);
}

static u32 g_bbox_all_cnt;

// ---------------------------------------------------------------- black box
void jpege_hal_bbox_dump_reg(char *buf, u32 size, u32 *used, u32 vpu_id)
{
    u32 total = jpege_get_total_num();
    // Bounds the index by the number of cores in use; the driver function below checks only
    // against the pool size.
    if (vpu_id >= total) {
        JPEGE_LOG(3, "vpu_id:%u out of range:[0,%u) ", vpu_id, total);
        return;
    }
    jpege_drv_bbox_dump_reg(buf, size, used, vpu_id);
}

void jpege_hal_bbox_dump_all_reg(char *buf, u32 size, u32 *used)
{
    // Three full rounds per registration: jpege_register_bbox sets the count back to 0.
    if (g_bbox_all_cnt >= 3)
        return;
    g_bbox_all_cnt++;
    for (u32 k = 0; k < jpege_get_total_num(); k++)
        jpege_drv_bbox_dump_sche_reg(buf, size, used, k);
}

// The black-box pair is reached by name too (the tests call it as the
// media common module's dumps do).
EXPORT_SYMBOL(jpege_hal_bbox_dump_reg);
EXPORT_SYMBOL(jpege_hal_bbox_dump_all_reg);

void jpege_register_bbox(void)
{
    g_bbox_all_cnt = 0;
    dvpp_comm_register_bbox(1, jpege_hal_bbox_dump_reg, jpege_hal_bbox_dump_all_reg, NULL);
}

void jpege_unregister_bbox(void) { dvpp_comm_unregister_bbox(1); }
