// The cores in the channel scheduler: registration per device, the
// thirteen core operations, the task slots 2 to 5, and the time-outs.
#include <linux/export.h>
#include <linux/string.h>

#include <cstdio>

#include "kaspind_log.h"
#include "quorlin_internal.h"

// Connects the cores to the channel scheduler and serves its calls. Registration hands over a
// table of core operations per device; for a task, vpc_drv_write_regs prepares a core and
// op_start_vpu later starts it, using the per-core globals to pick the direct or the command list
// path. Interrupt status is read and decoded into the handle and then into fault kinds. Time-outs
// depend on chip type, picture area and a frequency level that is shared under a spinlock.
#define TOP_COUNT (VPC_BLK_TOP + 0x0BCu)
#define INT_CLR0 (VPC_BLK_TOP + 0x118u)
#define INT_CLR1 (VPC_BLK_TOP + 0x11Cu)
#define INT_MASK (VPC_BLK_TOP + 0x12Cu)
#define INT_STATUS (VPC_BLK_TOP + 0x130u)
#define INT_CLR (VPC_BLK_TOP + 0x134u)
#define ERR_MASK (VPC_BLK_TOP + 0x140u)
#define ERR_CLR (VPC_BLK_TOP + 0x148u)

struct chnl_ctx *g_vpc_chnl_hdl[VPC_MAX_DEV];
// Static because the scheduler is given a pointer to these nodes, while the info structure around
// them lives only on the stack of vpc_register_vpu.
static struct chnl_vpu_node g_nodes[VPC_MAX_DEV][VPC_MAX_CORE_PER_DEV];

// ---------------------------------------------------------------- core operations
static u32 op_read_int(u32 id) { return vpc_core_ok(id) ? vpc_rd(id, INT_STATUS) : 0xFFFFFFFFu; }
static void op_clear_int(u32 id)
{
    if (!vpc_core_ok(id))
        return;
    vpc_wr(id, INT_CLR0, 0xFFFFFFFF);
    vpc_wr(id, INT_CLR1, 0xFFFFFFFF);
    vpc_wr(id, INT_CLR, 0xFFFFFFFF);
    vpc_wr(id, ERR_CLR, 0xFFFFFFFF);
}
static void op_clear_err_int(u32 id)
{
    if (vpc_core_ok(id))
        vpc_wr(id, ERR_CLR, 0xFFFFFFFF);
}
// Sets the masks for an idle core. Writing a direct task later opens the frame-done bit again in
// vpc_hal_write_top_regs.
static void op_set_int_mask(u32 id)
{
    if (!vpc_core_ok(id))
        return;
    vpc_wr(id, INT_MASK, 0xFFFFF);
    vpc_wr(id, ERR_MASK, 0xFFFF3F83);
}
static u32 op_get_is_int_ok(u32 id) { return vpc_core_ok(id) ? vpc_hal_get_is_int_ok(id) : 0; }
// Only logs the value; nothing is programmed into the core.
static void op_set_time_out(u32 id, u32 v) { VPC_LOG(7, "vpu_id = %d, time_out = %u", (int)id, v); }
static u32 op_get_time_out(u32 id) { return vpc_core_ok(id) ? vpc_rd(id, TOP_COUNT) : 0xFFFFFFFFu; }
// The channel layer's wait-for-reset and reset work own the resets of
// these cores: answering 1 here would have the scheduler power-cycle the
// core under its lock and hand the task on as a time-out, retrying tasks
// that failed on their data and resetting every error twice.
static u32 op_is_need_reset(u32) { return 0; }
static void op_reset(u32 id, u32) { (void)vpc_drv_reset_vpu(id); }
static void op_set_vpu_func(u32 id, u32 on) { (void)vpc_drv_set_clock_en(id, on); }
// Depends on what vpc_drv_write_regs stored for this core: the command list flag and job, or the
// registers and frame addresses. Calling it first would start the previous task's setup.
static void op_start_vpu(u32 id, s32)
{
    if (!vpc_core_ok(id))
        return;
    if (g_isuse_cmdlist[id])
        (void)vpc_hal_start_cmdlist(id, &g_cmdlist_cfg[id]);
    else
        (void)vpc_hal_start_vpu(id);
}
static void op_output_debug_info(u32 id) { (void)vpc_drv_output_debug_info(id); }

s32 vpc_drv_output_debug_info(u32 core)
{
    if (!vpc_core_ok(core))
        return -1;
    vpc_hal_output_debug_info(core);
    return 0;
}

// ---------------------------------------------------------------- registration
s32 vpc_register_vpu(void)
{
    void **ch = vpc_chnl_table();
    if (!ch || !ch[CHNL_REGISTER_VPU]) {
        VPC_LOG(3, "mod chnl unexist");
        return -1;
    }
    u32 devs = vpc_dev_num(), per = vpc_cores_per_dev();
    // The limited core number is split evenly over the devices, while core ids are spaced by the
    // full number per device. With 8 allowed cores, 2 devices and 5 cores each, every device gets
    // 4 and device 1 starts at core 5.
    u32 count = devs ? g_vpc_limited_num / devs : 0;
    for (u32 d = 0; d < devs && d < VPC_MAX_DEV; d++) {
        // A device with a handle is skipped, so a repeated call registers only those still
        // missing.
        if (g_vpc_chnl_hdl[d])
            continue;
        struct chnl_vpu_info info = {};
        info.chnl_style = VPC_CHNL_STYLE;
        info.vpu_num = count;
        info.max_chnl_num = 513;
        info.nodes = g_nodes[d];
        info.device_id = d;
        info.clock = 800;
        for (u32 i = 0; i < count && i < VPC_MAX_CORE_PER_DEV; i++) {
            u32 c = d * per + i;
            struct chnl_vpu_node *n = &g_nodes[d][i];
            memset(n, 0, sizeof(*n));
            // The limit of 15 includes the terminator. A name that doesn't fit is logged and cut
            // short, and registration goes on.
            int w = snprintf(n->name, 15, "VPC_%u", c);
            if (w < 0 || w >= 15)
                VPC_LOG(3, "snprinf_s vpu name fail! ret = %d", w);
            n->vpu_id = c;
            if (c < VPC_MAX_CORE) {
                n->irq = g_vpc_core[c].irq;
                n->err_irq = g_vpc_core[c].err_irq;
                n->sw = g_vpc_vpu_switch[c];
                n->reg_base = g_vpc_core[c].reg_base;
            }
            n->reserved = 1;
            n->ops = {op_read_int,     op_clear_int,    op_clear_err_int, op_set_int_mask,  op_get_is_int_ok,
                      op_set_time_out, op_get_time_out, op_is_need_reset, op_reset,         op_set_vpu_func,
                      op_start_vpu,    op_output_debug_info, nullptr};
        }
        struct chnl_ctx *h = vpc_step_fails(30) ? nullptr
                                                : ((struct chnl_ctx * (*)(const struct chnl_vpu_info *)) ch[CHNL_REGISTER_VPU])(&info);
        if (!h) {
            VPC_LOG(3, "vpc register to chnl fail!");
            // Devices registered earlier in the loop keep their handles; vpc_unregister_vpu is
            // what releases them.
            return -1;
        }
        g_vpc_chnl_hdl[d] = h;
    }
    return 0;
}

void vpc_unregister_vpu(void)
{
    void **ch = vpc_chnl_table();
    for (u32 d = 0; d < VPC_MAX_DEV; d++) {
        if (!g_vpc_chnl_hdl[d])
            continue;
        s32 r = ch && ch[CHNL_UNREGISTER_VPU] ? ((s32(*)(struct chnl_ctx *))ch[CHNL_UNREGISTER_VPU])(g_vpc_chnl_hdl[d]) : -1;
        if (r != 0)
            VPC_LOG(3, "Unregister to chnl fail!");
        // The handle is dropped even if the scheduler refused, so a later registration starts
        // fresh for this device.
        g_vpc_chnl_hdl[d] = NULL;
    }
}

// Covers only the cores left after taking off g_vpc_limited_nsc_num: 8 limited, 2 of them held
// back, over 2 devices leaves 3 per device. It stops at the first failure, and cores already
// switched stay switched.
static s32 vpc_enable_switch(u32 mode, bool enable)
{
    void **ch = vpc_chnl_table();
    u32 per = vpc_cores_per_dev(), devs = vpc_dev_num();
    u32 count = devs ? (g_vpc_limited_num - g_vpc_limited_nsc_num) / devs : 0;
    for (u32 d = 0; d < VPC_MAX_DEV; d++) {
        if (!g_vpc_chnl_hdl[d])
            continue;
        for (u32 c = d * per; c < d * per + count && c < VPC_MAX_CORE; c++) {
            if (!vpc_mode_selects(mode, c))
                continue;
            u32 slot = enable ? CHNL_ENABLE_VPU : CHNL_DISABLE_VPU;
            s32 r = ch && ch[slot] ? ((s32(*)(struct chnl_ctx *, u32))ch[slot])(g_vpc_chnl_hdl[d], c) : -1;
            if (r != 0) {
                if (enable)
                    VPC_LOG(3, "vpu_id:%u call_chnl_enable_vpu error!ret:%d", c, r);
                else
                    VPC_LOG(3, "vpu_id:%u call_chnl_disable_vpu error!ret:%d", c, r);
                VPC_LOG(3, "vpc vpu_id:%u vpc_vpu_enable_switch error!", c);
                return r;
            }
        }
    }
    return 0;
}

s32 vpc_enable_vpu(u32 mode)
{
    s32 r = vpc_step_fails(31) ? -1 : vpc_enable_switch(mode, true);
    if (r != 0)
        VPC_LOG(3, "vpc enable error!ret:%d", r);
    return r;
}

s32 vpc_disable_vpu(u32 mode)
{
    s32 r = vpc_enable_switch(mode, false);
    if (r != 0)
        VPC_LOG(3, "vpc enable error!ret:%d", r);
    return r;
}

// ---------------------------------------------------------------- task slots
// The core whose register base this is; -1 (logged) when none is.
static int core_of(u64 base)
{
    int c = vpc_core_of_base(base);
    if (c < 0)
        VPC_LOG(3, "reg_base 0x%llx names no vpc core", (unsigned long long)base);
    return c;
}

// Prepares a core without starting it. The command list flag and input format are stored first,
// since the start needs them, and the address translation is set up before either path goes on.
s32 vpc_drv_write_regs(struct vpc_handle *h, u64 reg_base)
{
    if (!h) {
        VPC_LOG(3, "vpc_hdl_ctx is null");
        return -1;
    }
    if (!reg_base) {
        VPC_LOG(3, "reg_base is null");
        return -1;
    }
    int c = core_of(reg_base);
    if (c < 0 || !vpc_core_ok((u32)c))
        return -1;
    const struct vpu_config *cfg = &h->cfg;
    g_isuse_cmdlist[c] = cfg->cmdlist;
    g_input_pic_format[c] = cfg->in_format;
    if (vpc_hal_config_smmu((u32)c, cfg) != 0) {
        VPC_LOG(3, "vpc_%d smmu config fail", c);
        return -1;
    }
    if (cfg->cmdlist) {
        // The job is copied by value, and the direct registers are left alone; op_start_vpu passes
        // this copy on.
        g_cmdlist_cfg[c] = cfg->job;
        return 0;
    }
    return vpc_hal_write_task((u32)c, cfg);
}

// Needs the configuration of the task that ran, because the input format decides which histogram
// channels are read and which are zeroed.
s32 vpc_drv_read_regs(struct vpc_handle *h, u32 core, struct vpc_hist_result *res)
{
    if (!vpc_core_ok(core))
        return -1;
    if (!h) {
        VPC_LOG(3, "vpc_hdl_ctx is null");
        return -1;
    }
    if (!res) {
        VPC_LOG(3, "info is null");
        return -1;
    }
    return vpc_hal_read_hist(core, &h->cfg, res);
}

s32 vpc_drv_read_int_regs(struct vpc_handle *h, u64 reg_base)
{
    if (!h) {
        VPC_LOG(3, "vpc_hdl_ctx is null");
        return -1;
    }
    if (!reg_base) {
        VPC_LOG(3, "reg_base is null");
        return -1;
    }
    int c = core_of(reg_base);
    if (c < 0)
        return -1;
    vpc_hal_read_int_regs((u32)c, &h->int_status);
    return 0;
}

u32 vpc_drv_read_hw_count(u32 core) { return vpc_core_ok(core) ? vpc_rd(core, TOP_COUNT) : 0xFFFFFFFFu; }

// ---------------------------------------------------------------- time-outs
static const u32 g_timeout_table[2][7][4] = {
    {{0}, {27, 40, 150, 250}, {9, 14, 50, 84}, {9, 14, 50, 84}, {0}, {0}, {0}},
    {{0}, {108, 160, 600, 1000}, {36, 56, 200, 336}, {36, 56, 200, 336}, {0}, {0}, {0}},
};
// Indexed by frequency level. As in the table above, the value for level 1 is four times that for
// level 0.
static const u32 g_init_timeout[2] = {50, 200};
static osal_spinlock_t g_timeout_lock;
static bool g_timeout_lock_ok;
static u32 g_freq_level;

int vpc_timeout_init(void)
{
    int r = vpc_step_fails(21) ? -1 : osal_spin_lock_init(&g_timeout_lock);
    if (r != 0) {
        VPC_LOG(3, "vpc timeout table spinlock init failed.ret:%d", r);
        return -1;
    }
    // Set only once the lock exists; level_now and vpc_timeout_deinit use it to tell whether the
    // lock may be touched.
    g_timeout_lock_ok = true;
    g_freq_level = 0;
    return 0;
}

void vpc_timeout_deinit(void)
{
    if (g_timeout_lock_ok)
        osal_spin_lock_destroy(&g_timeout_lock);
    g_timeout_lock_ok = false;
}

// Before initialization and after teardown there is no usable lock, so the level is then read
// directly.
static u32 level_now(void)
{
    if (!g_timeout_lock_ok)
        return g_freq_level;
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&g_timeout_lock, &flags, VPC_LOCK_STATE);
    u32 l = g_freq_level;
    osal_spin_unlock_irqrestore(&g_timeout_lock, &flags);
    return l;
}

// Picks a column by area with inclusive limits: 1920 x 1080 still falls in the second class, so
// chip type 1 gets 40 at level 0 and 160 at level 1. Chip types outside 1 to 3 get 0, which
// callers must treat as no value.
u32 vpc_calc_time_out(u32 width, u32 height)
{
    u32 chip = vpc_chip_type();
    if (chip < 1 || chip > 3)
        return 0;
    u32 area = width * height;
    u32 cls = area <= 1280u * 720u ? 0 : area <= 1920u * 1080u ? 1 : area <= 3840u * 2160u ? 2 : 3;
    return g_timeout_table[level_now()][chip][cls];
}
EXPORT_SYMBOL(vpc_calc_time_out);

u32 vpc_get_init_time_out(void) { return g_init_timeout[level_now()]; }
EXPORT_SYMBOL(vpc_get_init_time_out);

s32 vpc_update_timeout_table(u32 level)
{
    u32 chip = vpc_chip_type();
    if (chip < 1 || chip > 3) {
        VPC_LOG(3, "chip_type:%u no support update timeout table", chip);
        return -1;
    }
    // The level indexes tables with two rows, so anything above 1 has to be refused before it is
    // stored.
    if (level >= 2) {
        VPC_LOG(3, "vpc timeout table failed.freqs_level:%u invalid", level);
        return -1;
    }
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&g_timeout_lock, &flags, VPC_LOCK_STATE);
    g_freq_level = level;
    osal_spin_unlock_irqrestore(&g_timeout_lock, &flags);
    // The new level is already in force and the lock released before the scheduler is told. If the
    // scheduler's table is missing, this returns -1 but the level stays changed.
    void **ch = vpc_chnl_table();
    if (!ch || !ch[CHNL_SET_FREQS_COEFF])
        return -1;
    return ((s32(*)(u32, u32))ch[CHNL_SET_FREQS_COEFF])(VPC_CHNL_KIND, level == 0 ? 1 : 2);
}

// ---------------------------------------------------------------- interrupt status
u32 vpc_hal_get_is_int_ok(u32 core)
{
    u32 err = vpc_rd(core, VPC_BLK_TOP + 0x144);
    // Bits 0, 2 to 7, 14 and 15 don't count as an error here; the same value is written to the
    // error mask for plain tasks. So 0x2000 returns 1, while 0x80 alone falls through to the
    // frame-done test. An error also returns 1, so the result doesn't mean the task succeeded.
    if (err & ~0xC0FDu) {
        if (log_suppression_get_need_print(QM_ID_VPC_HW, core, 5, 0, 1))
            VPC_LOG(3, "receive err int mask status = 0x%x", err);
        return 1;
    }
    u32 norm = vpc_rd(core, INT_STATUS);
    if (norm & (1u << 17))
        return 1;
    VPC_LOG(4, "unexpected int: err int[0x%x], norm int[0x%x]", err, norm);
    return 0;
}

// Splits the raw status without the filter used by vpc_hal_get_is_int_ok, so bits ignored there
// still show up here. It only reads; clearing is left to op_clear_int and op_clear_err_int.
void vpc_hal_read_int_regs(u32 core, struct vpc_int_status *st)
{
    u32 err = vpc_rd(core, VPC_BLK_TOP + 0x144);
    u32 norm = vpc_rd(core, INT_STATUS);
    st->frame_done = (norm >> 17) & 1;
    st->err_bit0 = err & 1;
    st->err_bit1 = (err >> 1) & 1;
    st->err_bit7 = (err >> 7) & 1;
    st->err_bit8 = (err >> 8) & 1;
    st->err_bit9 = (err >> 9) & 1;
    st->err_bit10 = (err >> 10) & 1;
    st->err_bit11 = (err >> 11) & 1;
    st->err_bit12 = (err >> 12) & 1;
    st->err_bit13 = (err >> 13) & 1;
    // Keeps the upper 16 bits as one number, so 0x30000 gives 3; any nonzero value counts as one
    // fault kind later.
    st->err_high = err >> 16;
    st->err_word = err;
}

// The RAS fault kinds an interrupt status records (bit k: record kind k;
// kinds not set are decreased by the fault services).
void vpc_hal_ras_kinds(const struct vpc_int_status *st, u32 *record_mask)
{
    // Several kinds can be set at once: status 0x2100 has bits 13 and 8, giving kinds 5 and 0 and
    // a mask of 0x21. Bit 0 of the status selects no kind, and a status without faults gives 0.
    u32 m = 0;
    if (st->err_bit13)
        m |= 1u << 5;
    if (st->err_bit11)
        m |= 1u << 2;
    if (st->err_bit12)
        m |= 1u << 3;
    if (st->err_high)
        m |= 1u << 1;
    if (st->err_bit9 || st->err_bit8 || st->err_bit7 || st->err_bit1 || st->err_bit10)
        m |= 1u << 0;
    *record_mask = m;
}
