// The JPEG decoder's register layer: the core table read from the media
// device information, per-core power (clock, reset line, bus drain), the
// core operations the channel scheduler calls, the programming of one
// picture and the read-back of its status, and the register dumps.
#include <linux/delay.h>

#include <initializer_list>

#include <linux/io.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "kaspind.h"
#include "kaspind_bbox.h"
#include "ulvaris.h"
#include "vestrom.h"

#define TOP_CORE(v) (g_jpegd_pool[v].top_base + 0x60u * g_jpegd_pool[v].jpegd_id)
#define T_CLOCK 0x200u
#define T_RESET 0x204u
#define T_CLEAR 0x210u
#define T_MASK 0x214u
#define T_STATUS 0x218u
#define T_OUT_HI 0x21Cu
#define T_STR_HI 0x220u
#define T_RD_ID 0x224u
#define T_RD_CFG 0x228u
#define T_RD_X 0x22Cu
#define T_WR_ID 0x230u
#define T_WR_CFG 0x234u
#define T_WR_X 0x238u
#define T_CVDR_CLEAR 0x44u
#define T_CVDR_MASK 0x48u
#define T_CVDR_STATUS 0x4Cu
#define PORT_DRAIN (1u << 25)
#define PORT_OK (1u << 24)
#define POLLS 100
#define POLL_US 1000u
#define DRAIN_READS 1000
#define DUMP_LIMIT 3u

u32 g_jpegd_total_num = 1;

static struct jpegd_core_dev g_jpegd_pool[JPEGD_MAX_CORES];
static u32 jpegd_power_state[JPEGD_MAX_CORES];
static spinlock_t g_jegd_spin_reg_lock[JPEGD_MAX_CORES];
static u32 g_jegd_lock_num;
static u32 g_jpegd_vpu_ctl[JPEGD_MAX_CORES];
// The CVDR status of a top block is shared by its two cores and cleared
// by either: a clear latches it for both, and each core's read-back takes
// its latched copy (dropped when its next picture is programmed).
static u32 g_cvdr_latch[JPEGD_MAX_CORES];
static DEFINE_SPINLOCK(g_cvdr_lock);
// Orders the read-modify-writes of the CVDR port words: a picture's
// programming writes the ports of both cores of a pair, while the other
// core's power-down or power-up may be setting or clearing its drain bit.
static DEFINE_SPINLOCK(g_cvdr_port_lock);
static u32 g_bbox_dumps, g_bbox_all_dumps;

static u32 rd(u64 addr) { return readl((void __iomem *)(uintptr_t)addr); }
static void wr(u64 addr, u32 v) { writel(v, (void __iomem *)(uintptr_t)addr); }

// An index the tables do not have is refused; so is a core the device
// information did not describe, whose register bases are not mapped.
static bool out_of_range(u32 v)
{
    if (v >= JPEGD_MAX_CORES) {
        JPEGD_LOG(3, " vpu_id:%d out of range:[0, %d)", (int)v, (int)JPEGD_MAX_CORES);
        return true;
    }
    if (!g_jpegd_pool[v].top_base || !g_jpegd_pool[v].dec_base || !g_jpegd_pool[v].cvdr_base) {
        JPEGD_LOG(3, " vpu_id:%d not present (%u cores)", (int)v, g_jpegd_total_num);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- power
static s32 jpegd_drv_set_clock(u32 v, u32 e)
{
    if (out_of_range(v))
        return -1;
    u64 reg = TOP_CORE(v) + T_CLOCK;
    if ((rd(reg) & 1) == e)
        return 0;
    wr(reg, e);
    for (int i = 0; i < POLLS; i++) {
        if ((rd(reg) & 1) == e)
            return 0;
        udelay(POLL_US);
    }
    JPEGD_LOG(3, "set jpegd_%d clk reg failed", (int)v);
    return -1;
}

static s32 jpegd_drv_reset_select(u32 v, u32 e)
{
    u64 reg = TOP_CORE(v) + T_RESET;
    wr(reg, e);
    for (int i = 0; i < POLLS; i++) {
        if (rd(reg) == e)
            return 0;
        udelay(POLL_US);
    }
    JPEGD_LOG(3, "set dvpp jpegd reset timeout!");
    return -1;
}

static s32 jpeg_drv_drain(u32 v, u32 e)
{
    u64 base = g_jpegd_pool[v].cvdr_base;
    bool first = g_jpegd_pool[v].jpegd_id == 0;
    u64 wport = base + (first ? 0x1370u : 0x1380u), rport = base + (first ? 0x1570u : 0x1580u);
    unsigned long flags;
    spin_lock_irqsave(&g_cvdr_port_lock, flags);
    for (u64 p : {wport, rport}) {
        u32 x = rd(p);
        wr(p, e ? (x | PORT_DRAIN) : (x & ~PORT_DRAIN));
    }
    spin_unlock_irqrestore(&g_cvdr_port_lock, flags);
    u64 ports[2] = {wport, rport};
    for (int k = 0; k < 2; k++) {
        int i = 0;
        while (i < DRAIN_READS && ((rd(ports[k]) & PORT_OK) != 0) != (e != 0))
            i++;
        if (i == DRAIN_READS) {
            if (k == 0)
                JPEGD_LOG(3, "JPEG[%d] fail to check cvdr write state", (int)v);
            else
                JPEGD_LOG(3, "JPEG[%d] fail to check cvdr read state", (int)v);
            return -1;
        }
    }
    return 0;
}

static void mask_all(u32 v)
{
    wr(TOP_CORE(v) + T_MASK, 0xF);
    wr(g_jpegd_pool[v].top_base + T_CVDR_MASK, 0x1F);
}

s32 jpegd_reset(u32 v)
{
    if (out_of_range(v))
        return -1;
    if (jpegd_drv_reset_select(v, 1) != 0) {
        JPEGD_LOG(3, "JPEG[%d] fail to reset", (int)v);
        dvpp_report_black_box(0xA6144003ull, v);
        return -1;
    }
    if (jpegd_drv_reset_select(v, 0) != 0) {
        JPEGD_LOG(3, "JPEG[%d] fail to dereset", (int)v);
        dvpp_report_black_box(0xA6144003ull, v);
        return -1;
    }
    mask_all(v);
    g_jpegd_vpu_ctl[v] = 0;
    return 0;
}

static s32 jpeg_drv_power_on(u32 v)
{
    if (jpegd_drv_set_clock(v, 1) != 0) {
        JPEGD_LOG(3, "JPEG[%d] fail to enable clock", (int)v);
        return -1;
    }
    if (jpegd_reset(v) != 0) {
        JPEGD_LOG(3, "JPEG[%d] fail to reset", (int)v);
        return -1;
    }
    if (jpeg_drv_drain(v, 1) != 0) {
        JPEGD_LOG(3, "JPEG[%d] fail to bus drain", (int)v);
        return -1;
    }
    if (jpeg_drv_drain(v, 0) != 0) {
        JPEGD_LOG(3, "JPEG[%d] fail to reset", (int)v);
        return -1;
    }
    JPEGD_LOG(6, "JPEGD[%u] power on", v);
    return 0;
}

static s32 jpeg_drv_power_off(u32 v)
{
    if (jpeg_drv_drain(v, 1) != 0) {
        JPEGD_LOG(3, "JPEG[%d] fail to reset", (int)v);
        return -1;
    }
    if (jpegd_drv_set_clock(v, 0) != 0) {
        JPEGD_LOG(3, "JPEG[%d] fail to disable clock", (int)v);
        return -1;
    }
    JPEGD_LOG(6, "JPEGD[%u] power off", v);
    return 0;
}

// The range is checked before the core's lock and state are touched.
s32 jpegd_hal_power_ctrl(u32 v, u32 on)
{
    if (out_of_range(v) || v >= g_jegd_lock_num)
        return -1;
    unsigned long flags;
    s32 ret = 0;
    spin_lock_irqsave(&g_jegd_spin_reg_lock[v], flags);
    if (on == 1 && jpegd_power_state[v] != 1) {
        ret = jpeg_drv_power_on(v);
        if (ret == 0)
            jpegd_power_state[v] = 1;
    } else if (on == 0 && jpegd_power_state[v] != 0) {
        ret = jpeg_drv_power_off(v);
        if (ret == 0)
            jpegd_power_state[v] = 0;
    }
    spin_unlock_irqrestore(&g_jegd_spin_reg_lock[v], flags);
    return ret;
}

u32 jpegd_get_power_state(u32 v) { return v < JPEGD_MAX_CORES ? jpegd_power_state[v] : 0; }

s32 jpegd_hal_power_up(void)
{
    for (u32 i = 0; i < g_jpegd_total_num; i++)
        if (jpegd_hal_power_ctrl(i, 1) != 0) {
            JPEGD_LOG(3, "JPEGD[%u] power on failed", i);
            return -1;
        }
    return 0;
}

s32 jpegd_hal_power_down(void)
{
    u32 n = jpegd_get_ip_num_per_device() * g_device_num;
    if (n > g_jpegd_total_num)
        n = g_jpegd_total_num;
    for (u32 i = 0; i < n; i++)
        if (jpegd_hal_power_ctrl(i, 0) != 0) {
            JPEGD_LOG(3, "JPEG[%u] power down failed", i);
            return -1;
        }
    return 0;
}

void jpegd_drv_power_state_init(void) { memset(jpegd_power_state, 0, sizeof(jpegd_power_state)); }

s32 jpegd_drv_lock_init(void)
{
    for (u32 i = 0; i < JPEGD_MAX_CORES; i++)
        spin_lock_init(&g_jegd_spin_reg_lock[i]);
    g_jegd_lock_num = JPEGD_MAX_CORES;
    return 0;
}

s32 jpegd_drv_lock_deinit(void)
{
    g_jegd_lock_num = 0;
    return 0;
}

// ---------------------------------------------------------------- device information
s32 jpegd_hal_parse_device_info(u32 *num)
{
    if (!num) {
        JPEGD_LOG(3, "jpegd_num is null");
        return -1;
    }
    void **comm = (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM);
    if (!comm || !comm[DVPP_COMM_GET_DEVICE_INFO]) {
        JPEGD_LOG(3, "dvpp_comm_get_device_info is null!");
        return -1;
    }
    struct dvpp_device_info *info = ((decltype(&dvpp_comm_get_device_info))comm[DVPP_COMM_GET_DEVICE_INFO])();
    if (!info) {
        JPEGD_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    u32 n = info->jpegd_info.module_num;
    // The record holds 64 cores: a larger count would read past it.
    if (n > JPEGD_INFO_CORES) {
        JPEGD_LOG(3, "jpegd_num :%u out of range:[0, %d]", n, (int)JPEGD_INFO_CORES);
        return -1;
    }
    for (u32 i = 0; i < n; i++) {
        const struct dvpp_module_info *m = &info->jpegd_info.module_info[i];
        struct jpegd_core_dev *d = &g_jpegd_pool[i];
        d->subctrl_base = m->subctrl_base;
        d->sche_base = m->sche_base;
        d->dec_base = m->reg_base[0];
        d->top_base = m->reg_base[1];
        d->cvdr_base = m->reg_base[2];
        d->top_phys = m->reg_phys[1];
        d->irq = m->irq;
        d->reserved = 0;
        d->smmu_flag = m->smmu_id;
        d->jpegd_id = m->idx_in_port;
        d->idx_in_scheduler = m->idx_in_sche;
        if (!d->subctrl_base || !d->sche_base || !d->dec_base || !d->top_base || !d->cvdr_base) {
            JPEGD_LOG(3, "JpegD addr is null!");
            return -1;
        }
    }
    *num = n;
    return 0;
}

u64 jpegd_hal_get_dec_base(u32 v) { return v < JPEGD_MAX_CORES ? g_jpegd_pool[v].dec_base : 0; }
s32 jpegd_hal_get_jpegd_irq(u32 v) { return v < JPEGD_MAX_CORES ? (s32)g_jpegd_pool[v].irq : -1; }

s32 jpegd_get_vpu_id(u64 dec_base)
{
    for (u32 i = 0; i < JPEGD_MAX_CORES; i++)
        if (dec_base && g_jpegd_pool[i].dec_base == dec_base)
            return (s32)i;
    return -1;
}

struct jpegd_core_dev *jpegd_get_dev_by_dec_base(u64 dec_base)
{
    s32 i = jpegd_get_vpu_id(dec_base);
    return i < 0 ? NULL : &g_jpegd_pool[i];
}

// ---------------------------------------------------------------- core operations
u32 jpegd_read_int(u32 v) { return out_of_range(v) ? (u32)-1 : rd(TOP_CORE(v) + T_STATUS); }

// The sibling of a core: the other core of its top block (each core maps
// the block for itself, so the blocks are told apart by bus address), or
// -1.
static s32 sibling(u32 v)
{
    for (u32 i = 0; i < g_jpegd_total_num && i < JPEGD_MAX_CORES; i++)
        if (i != v && g_jpegd_pool[i].top_phys && g_jpegd_pool[i].top_phys == g_jpegd_pool[v].top_phys)
            return (s32)i;
    return -1;
}

static void clear(u32 v)
{
    wr(TOP_CORE(v) + T_CLEAR, 0xF);
    unsigned long flags;
    spin_lock_irqsave(&g_cvdr_lock, flags);
    u32 c = rd(g_jpegd_pool[v].top_base + T_CVDR_STATUS) & 0x13;
    if (c) {
        g_cvdr_latch[v] |= c;
        s32 s = sibling(v);
        if (s >= 0)
            g_cvdr_latch[s] |= c;
    }
    wr(g_jpegd_pool[v].top_base + T_CVDR_CLEAR, 0x13);
    spin_unlock_irqrestore(&g_cvdr_lock, flags);
}

void jpegd_clear_int(u32 v)
{
    if (!out_of_range(v))
        clear(v);
}

void jpegd_clear_err_int(u32 v) { jpegd_clear_int(v); }

void jpegd_set_int_mask(u32 v)
{
    if (!out_of_range(v))
        mask_all(v);
}

u32 jpegd_get_is_int_ok(u32 v)
{
    if (out_of_range(v))
        return 0;
    return ((rd(TOP_CORE(v) + T_STATUS) & 0xF) || (rd(g_jpegd_pool[v].top_base + T_CVDR_STATUS) & 0x13)) ? 1 : 0;
}

void jpegd_set_time_out(u32 v, u32 value)
{
    if (!out_of_range(v))
        wr(g_jpegd_pool[v].dec_base + 0x70, value);
}

u32 jpegd_get_time_out(u32 v) { return out_of_range(v) ? (u32)-1 : rd(g_jpegd_pool[v].dec_base + 0x840); }

u32 jpegd_is_need_reset(u32 v)
{
    if (v < JPEGD_MAX_CORES)
        return g_jpegd_vpu_ctl[v];
    JPEGD_LOG(3, " vpu_id:%d out of range:[0, %d)", (int)v, (int)JPEGD_MAX_CORES);
    return 0;
}

void jpegd_reset_op(u32 v, u32) { (void)jpegd_reset(v); }
void jpegd_power_op(u32 v, u32 on) { (void)jpegd_hal_power_ctrl(v, on); }

void jpegd_start_vpu(u32 v, s32)
{
    if (!out_of_range(v))
        wr(g_jpegd_pool[v].dec_base, rd(g_jpegd_pool[v].dec_base) | 0x80000001u);
}

void jpegd_set_reset_status(u32 v, u32 value)
{
    if (v >= JPEGD_MAX_CORES)
        JPEGD_LOG(3, " vpu_id:%d out of range:[0, %d)", (int)v, (int)JPEGD_MAX_CORES);
    else
        g_jpegd_vpu_ctl[v] = value;
}

// ---------------------------------------------------------------- picture programming
static u32 uv_bit(u32 out_format) { return jpegd_drv_get_uvswap(out_format) ? 0 : 1; }

// Rows of the output's chroma plane: the converted 4:2:0 plane, or the
// picture's own chroma height.
static u32 chroma_rows(const struct jpegd_vpu_config *r, u32 type)
{
    if (type == 0 || r->pic_format == JPEGD_FMT_420 || r->pic_format == JPEGD_FMT_440)
        return (r->aligned_height + 1) / 2;
    return r->aligned_height;
}

// The bus-master identity of the channel for the core's SMMU; a channel
// without an entry for it cannot reach its memory: refused.
static s32 jpegd_drv_config_axuser(u64 dec_base, const struct jpegd_vpu_config *r)
{
    s32 v = jpegd_get_vpu_id(dec_base);
    if (v < 0) {
        JPEGD_LOG(3, " no vpu can match");
        return -1;
    }
    const struct jpegd_core_dev *d = &g_jpegd_pool[v];
    u32 n = r->smmu.num < JPEGD_SMMU_MAX ? r->smmu.num : JPEGD_SMMU_MAX;
    u32 id = 0;
    bool found = false;
    for (u32 i = 0; i < n; i++)
        if (r->smmu.entry[i].smmu_id == d->smmu_flag) {
            id = (r->smmu.entry[i].sid & 0xFFFF) | r->smmu.entry[i].pasid << 16;
            found = true;
            break;
        }
    if (!found) {
        JPEGD_LOG(3, "match smmu:%u fail", d->smmu_flag);
        return -1;
    }
    u64 top = TOP_CORE(v);
    JPEGD_LOG(6, " SID:%x, SSID:%x, top base:0x%llx", id & 0xFFFF, id >> 16, (unsigned long long)d->top_base);
    wr(top + T_RD_ID, id);
    wr(top + T_WR_ID, id);
    wr(top + T_RD_CFG, (rd(top + T_RD_CFG) & 0x003C0000u) | 0x40001055u);
    wr(top + T_WR_CFG, (rd(top + T_WR_CFG) & 0x003C0000u) | 0x40001055u);
    wr(top + T_RD_X, 0);
    wr(top + T_WR_X, 0);
    return 0;
}

// Writes a port word, keeping the drain bit it holds when `keep`.
static void cvdr_port_set(u64 port, u32 value, bool keep)
{
    wr(port, keep ? (value | (rd(port) & PORT_DRAIN)) : value);
}

static s32 jpegd_drv_write_regs(u64 dec_base, const struct jpegd_vpu_config *r)
{
    s32 v = jpegd_get_vpu_id(dec_base);
    if (v < 0) {
        JPEGD_LOG(3, " no vpu can match");
        return -1;
    }
    const struct jpegd_core_dev *d = &g_jpegd_pool[v];
    u64 top = TOP_CORE(v), cvdr = d->cvdr_base, dec = d->dec_base;
    unsigned long flags;
    spin_lock_irqsave(&g_cvdr_lock, flags);
    g_cvdr_latch[v] = 0;
    spin_unlock_irqrestore(&g_cvdr_lock, flags);
    wr(top + T_MASK, 2);
    wr(d->top_base + T_CVDR_MASK, 0xC);
    wr(top + T_STR_HI, (u32)(r->stream_start >> 32));
    wr(top + T_OUT_HI, (u32)(r->luma_addr >> 32));
    // Both port pairs are programmed whatever the core; the other core's
    // ports keep the drain bit they hold, so a picture programmed here
    // does not cancel that core's drain while its power-down or power-up
    // waits on it.
    bool first = d->jpegd_id == 0;
    spin_lock_irqsave(&g_cvdr_port_lock, flags);
    cvdr_port_set(cvdr + 0x1370, 0x80000000u, !first);
    wr(cvdr + 0x1578, 0x0F003333u);
    cvdr_port_set(cvdr + 0x1570, 0x80060080u, !first);
    cvdr_port_set(cvdr + 0x1380, 0x80000000u, first);
    wr(cvdr + 0x15B8, 0x0F003333u);
    cvdr_port_set(cvdr + 0x1580, 0x80060080u, first);
    spin_unlock_irqrestore(&g_cvdr_port_lock, flags);
    wr(dec + 0x10, (r->core_height - 1) << 16 | ((r->core_width - 1) & 0xFFFF));
    wr(dec + 0x14, (r->core_width - 1) << 16);
    wr(dec + 0x18, (r->core_height - 1) << 16);
    wr(dec + 0x24, (u32)r->stream_start);
    wr(dec + 0x20, (rd(dec + 0x20) & ~3u) | ((u32)(r->stream_start >> 32) & 3));
    wr(dec + 0x2C, (u32)r->stream_end);
    wr(dec + 0x28, (rd(dec + 0x28) & ~3u) | ((u32)(r->stream_end >> 32) & 3));
    // Neither window reaches past the output the picture was checked
    // against.
    u64 last = r->out_size ? r->luma_addr + r->out_size - 1 : ~0ull;
    u64 luma_end = r->chroma_addr < last ? r->chroma_addr : last;
    wr(dec + 0x30, (u32)(r->luma_addr >> 4) & 0x3FFFFFFF);
    wr(dec + 0x34, ((r->luma_stride >> 4) & 0xFFF) | ((u32)(luma_end >> 11) & 0x7FFFF) << 12);
    u32 t = r->out_convert ? jpegd_drv_get_output_type(r->pic_format, r->out_format) : 0;
    if (r->pic_format != JPEGD_FMT_400 || t == 0) {
        // The chroma window ends with the output's chroma plane.
        u64 end = r->chroma_addr + (u64)chroma_rows(r, t) * r->chroma_stride - 1;
        if (end > last)
            end = last;
        wr(dec + 0x38, (u32)(r->chroma_addr >> 4) & 0x3FFFFFFF);
        wr(dec + 0x3C, ((r->chroma_stride >> 4) & 0xFFF) | ((u32)(end >> 11) & 0x7FFFF) << 12);
    }
    wr(dec + 0x50, (t & 0xF) | uv_bit(r->out_format) << 4);
    wr(dec + 0x54, 0);
    wr(dec + 0x5C, r->sampling[0] | r->sampling[1] << 8 | r->sampling[2] << 16);
    wr(dec + 0x60, r->restart_interval & 0xFFFF);
    for (u32 i = 0; i < 64; i++)
        wr(dec + 0x200 + 4 * i, r->qt_words[i]);
    for (u32 i = 0; i < 12; i++)
        wr(dec + 0x300 + 4 * i, r->dc_words[i]);
    for (u32 i = 0; i < 8; i++) {
        wr(dec + 0x340 + 4 * i, r->ac_mincode_words[i]);
        wr(dec + 0x380 + 4 * i, r->ac_offset_words[i]);
    }
    for (u32 i = 0; i < 176; i++)
        wr(dec + 0x400 + 4 * i, r->ac_symbol_words[i]);
    return 0;
}

s32 jpegd_hal_write_regs(u64 dec_base, const struct jpegd_vpu_config *cfg)
{
    if (!dec_base) {
        JPEGD_LOG(3, "reg_base is NULL !");
        return -1;
    }
    if (!cfg) {
        JPEGD_LOG(3, "config is NULL !");
        return -1;
    }
    if (jpegd_drv_config_axuser(dec_base, cfg) != 0)
        return -1;
    return jpegd_drv_write_regs(dec_base, cfg);
}

s32 jpegd_hal_read_regs(u64 dec_base, struct jpegd_status *st)
{
    if (!dec_base) {
        JPEGD_LOG(3, "reg_base is NULL !");
        return -1;
    }
    if (!st) {
        JPEGD_LOG(3, "jpegd_status is NULL !");
        return -1;
    }
    s32 v = jpegd_get_vpu_id(dec_base);
    if (v < 0) {
        JPEGD_LOG(3, "[JPEGD_DRV_READ] no vpu id can match");
        return -1;
    }
    u32 s = rd(TOP_CORE(v) + T_STATUS);
    unsigned long flags;
    spin_lock_irqsave(&g_cvdr_lock, flags);
    u32 c = rd(g_jpegd_pool[v].top_base + T_CVDR_STATUS) | g_cvdr_latch[v];
    g_cvdr_latch[v] = 0;
    spin_unlock_irqrestore(&g_cvdr_lock, flags);
    st->finished = s & 1;
    st->decode_error = (s >> 2) & 1;
    st->overtime = (s >> 3) & 1;
    st->overstream = (s >> 1) & 1;
    st->cvdr_axi_rd_resp_err = c & 1;
    st->cvdr_axi_wr_resp_err = (c >> 1) & 1;
    st->cvdr_other = (c >> 4) & 1;
    g_jpegd_vpu_ctl[v] = (s & 1) ? 0 : 1;
    if (c & 3)
        jpegd_set_state_reg_val((u32)v, 3, c);
    return 0;
}

// ---------------------------------------------------------------- dumps
static bool append(char *buf, u32 size, u32 *used, const char *fmt, ...) __printf(4, 5);
static bool append(char *buf, u32 size, u32 *used, const char *fmt, ...)
{
    if (*used >= size)
        return false;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *used, size - *used, fmt, ap);
    va_end(ap);
    if (n < 0 || (u32)n >= size - *used) {
        JPEGD_LOG(3, "snprintf_s failed,ret:%d", n < 0 ? n : -1);
        return false;
    }
    *used += (u32)n;
    return true;
}

static void dump_block(char *buf, u32 size, u32 *used, u64 base, u32 bytes)
{
    if (!base) {
        JPEGD_LOG(3, "jpegd reg_base is NULL");
        return;
    }
    for (u32 off = 0; off < bytes; off += 4)
        if (!append(buf, size, used, "%04x:%08x\n", off, rd(base + off)))
            return;
}

void jpegd_hal_bbox_dump_reg(char *buf, u32 size, u32 *used, u32 v)
{
    if (v >= g_jpegd_total_num || v >= JPEGD_MAX_CORES) {
        JPEGD_LOG(3, "vpu_id:%u out of range:[0, %u)", v, g_jpegd_total_num);
        return;
    }
    if (!buf || !used || g_bbox_dumps >= DUMP_LIMIT)
        return;
    unsigned long flags;
    spin_lock_irqsave(&g_jegd_spin_reg_lock[v], flags);
    if (jpegd_power_state[v] == 0) {
        JPEGD_LOG(4, "jpegd_%u, clock is closed, can't dump regs!", v);
    } else if (append(buf, size, used, "\n================jpegd%u debug info=============\n", v)) {
        g_bbox_dumps++;
        const struct jpegd_core_dev *d = &g_jpegd_pool[v];
        u64 bases[3] = {d->top_base, d->cvdr_base, d->dec_base};
        u32 sizes[3] = {4096, 8192, 2112};
        for (u32 n = 0; n < 3; n++) {
            if (!append(buf, size, used, "\n================jpegd func%u debug info=============\n", n + 1))
                break;
            dump_block(buf, size, used, bases[n], sizes[n]);
        }
    }
    spin_unlock_irqrestore(&g_jegd_spin_reg_lock[v], flags);
}

void jpegd_hal_bbox_dump_all_reg(char *buf, u32 size, u32 *used)
{
    if (!buf || !used || g_bbox_all_dumps >= DUMP_LIMIT)
        return;
    g_bbox_all_dumps++;
    for (u32 i = 0; i < g_jpegd_total_num && i < JPEGD_MAX_CORES; i++) {
        if (!append(buf, size, used, "\n================jpegd%u scheduler info=============\n", i))
            return;
        u64 sche = g_jpegd_pool[i].sche_base;
        if (sche && !append(buf, size, used, "%04x:%08x\n", 0u, rd(sche + 0x20 + 4 * g_jpegd_pool[i].idx_in_scheduler)))
            return;
    }
}

void jpegd_hal_reset_dump_counts(void) { g_bbox_dumps = g_bbox_all_dumps = 0; }

void jpegd_hal_register_bbox(void) { dvpp_comm_register_bbox(0, jpegd_hal_bbox_dump_reg, jpegd_hal_bbox_dump_all_reg, NULL); }
void jpegd_hal_unregister_bbox(void) { dvpp_comm_unregister_bbox(0); }

static void debug_block(u32 v, const char *title, u64 base, u32 bytes, u32 shown)
{
    JPEGD_LOG(6, "%s", title);
    for (u32 off = 0; off < bytes; off += 16)
        JPEGD_LOG(6, "%5x: %08x %08x %08x %08x", shown + off, rd(base + off), rd(base + off + 4), rd(base + off + 8),
                  rd(base + off + 12));
    (void)v;
}

// Reading an unclocked core's registers is refused, and the dump runs
// under the core's lock so no power change happens meanwhile.
s32 jpegd_drv_output_debug_info(u32 v)
{
    if (out_of_range(v) || v >= g_jegd_lock_num)
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&g_jegd_spin_reg_lock[v], flags);
    if (jpegd_power_state[v] == 0) {
        spin_unlock_irqrestore(&g_jegd_spin_reg_lock[v], flags);
        JPEGD_LOG(4, "jpegd_%u, clock is closed, can't dump regs!", v);
        return -1;
    }
    char title[48];
    const struct jpegd_core_dev *d = &g_jpegd_pool[v];
    snprintf(title, sizeof(title), "====dump [%u] top memory====", v);
    debug_block(v, title, d->top_base, 4096, 0);
    snprintf(title, sizeof(title), "====dump [%u] cvdr memory====", v);
    debug_block(v, title, d->cvdr_base, 8192, 0x2000);
    snprintf(title, sizeof(title), "====dump [%u] JPGDEC memory====", v);
    debug_block(v, title, d->dec_base, 4096, 0xA000);
    spin_unlock_irqrestore(&g_jegd_spin_reg_lock[v], flags);
    return 0;
}

void jpegd_output_debug_info(u32 v) { (void)jpegd_drv_output_debug_info(v); }

#ifdef VESTROM_TEST_SEAM
EXPORT_SYMBOL(jpegd_read_int);
EXPORT_SYMBOL(jpegd_get_is_int_ok);
EXPORT_SYMBOL(jpegd_get_time_out);
EXPORT_SYMBOL(jpegd_is_need_reset);
EXPORT_SYMBOL(jpegd_reset);
EXPORT_SYMBOL(jpegd_hal_power_ctrl);
EXPORT_SYMBOL(jpegd_get_power_state);
EXPORT_SYMBOL(jpegd_start_vpu);
EXPORT_SYMBOL(jpegd_drv_output_debug_info);
EXPORT_SYMBOL(jpegd_hal_bbox_dump_reg);
EXPORT_SYMBOL(jpegd_hal_bbox_dump_all_reg);
EXPORT_SYMBOL(jpegd_get_vpu_id);
EXPORT_SYMBOL(jpegd_clear_int);
EXPORT_SYMBOL(jpegd_hal_read_regs);
#endif
