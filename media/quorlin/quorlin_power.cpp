// Power, clock, reset and power management of the cores: verified writes,
// the power sequences by platform, the power locks (taken with interrupts
// off: the scheduler reaches them from its interrupt path, so the
// sequences only busy-wait), suspend and resume, and the SMMU streams of a
// task.
#include "kaspind_bbox.h"
#include <initializer_list>

#include "quorlin_internal.h"

#define SC_CLK_EN 0x320u
#define SC_CLK_DIS 0x324u
#define SC_CLK_ST 0x5320u
#define SC_RST_REQ 0xA20u
#define SC_RST_REL 0xA24u
#define SC_RST_ST 0x5A20u
#define TOP_CTRL (VPC_BLK_TOP + 0x004u)
#define CVDR_DRAINED (VPC_BLK_CVDR + 0x020u)
#define CVDR_DRAIN (VPC_BLK_CVDR + 0x024u)

enum { REG_ICG_EN = 106, REG_ICG_DIS = 107, REG_RESET_REQ = 108, REG_RESET_DREQ = 109, REG_CLAMP = 110, REG_CVBR = 111 };
static const char *reg_name(u32 n)
{
    switch (n) {
    case REG_ICG_EN: return "ICG_EN";
    case REG_ICG_DIS: return "ICG_DIS";
    case REG_RESET_REQ: return "RESET_REQ";
    case REG_RESET_DREQ: return "RESET_DREQ";
    case REG_CLAMP: return "PORT_CLAMP_EN";
    case REG_CVBR: return "EMPTY_CVBR";
    default: return "";
    }
}

static osal_spinlock_t g_pm_lock;
static bool g_pm_lock_ok;
static osal_spinlock_t g_power_lock[VPC_MAX_CORE];
static u32 g_power_locks;
static u32 g_power_state[VPC_MAX_CORE];
static u64 g_readback_err[VPC_MAX_CORE][2];
static u32 g_power_fail;
static u32 g_pm_status;

static void set_fault(u32 core, u32 reg, bool on)
{
    u64 bit = 1ULL << (reg % 64);
    if (on)
        g_readback_err[core][reg / 64] |= bit;
    else
        g_readback_err[core][reg / 64] &= ~bit;
}

static u32 io_rd(u64 base, u32 off) { return readl((void __iomem *)(uintptr_t)(base + off)); }
static void io_wr(u64 base, u32 off, u32 v) { writel(v, (void __iomem *)(uintptr_t)(base + off)); }

static u64 now_ms(void)
{
    void **t = vpc_comm_table();
    return t && t[DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC] ? ((u64(*)(void))t[DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC])() : 0;
}

// Write, then read the same register back until it holds the value.
static int write_and_readback(u32 reg, u32 core, u64 base, u32 off, u32 v)
{
    u32 got = 0;
    for (int round = 0; round < 4; round++) {
        io_wr(base, off, v);
        for (int i = 0; i < 100; i++) {
            got = io_rd(base, off);
            if (got == v) {
                set_fault(core, reg, false);
                return 0;
            }
            osal_udelay(1);
        }
    }
    set_fault(core, reg, true);
    VPC_LOG(3, "vpu_%u  %s register readback failed! Actual write-in value is 0x%X, timestamp:%llums.", core,
            reg_name(reg), got, (unsigned long long)now_ms());
    return -1;
}

// Write, then poll a status register until (status & mask) == expected.
static int write_and_readback_ro(u32 reg, u32 core, u64 base, u32 off, u32 v, u32 st_off, u32 mask, u32 expected)
{
    u32 got = 0;
    for (int round = 0; round < 4; round++) {
        io_wr(base, off, v);
        for (int i = 0; i < 100; i++) {
            got = io_rd(base, st_off) & mask;
            if (got == expected) {
                set_fault(core, reg, false);
                return 0;
            }
            osal_udelay(1);
        }
    }
    set_fault(core, reg, true);
    VPC_LOG(3, "vpu_%u  %s register readback failed! Actual write-in value is 0x%X. timestamp:%llums.", core,
            reg_name(reg), got, (unsigned long long)now_ms());
    return -1;
}

// ---------------------------------------------------------------- sequences
static int subctrl_set_clock(u32 core, bool on)
{
    const struct vpc_core_info *c = &g_vpc_core[core];
    if (!c->subctrl_base) {
        VPC_LOG(3, "vpu_id%d sbc_base_addr is null.", (int)core);
        return -1;
    }
    u32 bit = 1u << c->subsys_idx;
    // The enable and disable words are commands: they read 0, so the
    // write carries this slot's bit alone.
    int r = on ? write_and_readback_ro(REG_ICG_EN, core, c->subctrl_base, SC_CLK_EN,
                                       io_rd(c->subctrl_base, SC_CLK_EN) | bit, SC_CLK_ST, bit, bit)
               : write_and_readback_ro(REG_ICG_DIS, core, c->subctrl_base, SC_CLK_DIS,
                                       io_rd(c->subctrl_base, SC_CLK_DIS) | bit, SC_CLK_ST, bit, 0);
    if (r != 0)
        VPC_LOG(3, "vpc_%d set clock fail. ", (int)core);
    return r;
}

static int clamp_en(u32 core, bool on)
{
    const struct vpc_core_info *c = &g_vpc_core[core];
    if (!c->sche_base) {
        VPC_LOG(3, "vpu_id%d sch_base_addr is null.", (int)core);
        return -1;
    }
    if (write_and_readback(REG_CLAMP, core, c->sche_base, 0x20 + 4 * c->sche_idx, on ? 1 : 0) != 0) {
        if (on)
            VPC_LOG(3, "enable vpc_%d clamp fail.", (int)core);
        else
            VPC_LOG(3, "release vpc_%d clamp fail.", (int)core);
        return -1;
    }
    return 0;
}

static int reset_select(u32 core, bool assert_reset)
{
    const struct vpc_core_info *c = &g_vpc_core[core];
    if (!c->subctrl_base) {
        VPC_LOG(3, "vpu_id%d sbc_base_addr is null.", (int)core);
        return -1;
    }
    u32 bits = (1u << c->subsys_idx) | (1u << (c->subsys_idx + 4));
    int r = assert_reset
                ? write_and_readback_ro(REG_RESET_REQ, core, c->subctrl_base, SC_RST_REQ, bits, SC_RST_ST, bits, bits)
                : write_and_readback_ro(REG_RESET_DREQ, core, c->subctrl_base, SC_RST_REL, bits, SC_RST_ST, bits, 0);
    if (r != 0) {
        if (assert_reset)
            VPC_LOG(3, "reset vpc_%d fail.", (int)core);
        else
            VPC_LOG(3, "release reset vpc_%d fail.", (int)core);
        dvpp_report_black_box(DVPP_MODID_VPC_RESET_FAIL, core);
    }
    return r;
}

static int empty_rdma(u32 core)
{
    if (!g_vpc_core[core].reg_base) {
        VPC_LOG(3, "vpc_top_reg is null.");
        return -1;
    }
    vpc_rmw(core, TOP_CTRL, 1u << 9, 1u << 9);
    if (vpc_rd(core, TOP_CTRL) & (1u << 10))
        return 0;
    for (int i = 0; i < 50; i++) {
        osal_mdelay(1);
        if (vpc_rd(core, TOP_CTRL) & (1u << 10))
            return 0;
    }
    VPC_LOG(3, "empty vpc_%d rdma fail.", (int)core);
    return -1;
}

static int empty_cvdr(u32 core)
{
    if (!g_vpc_core[core].reg_base) {
        VPC_LOG(3, "vpc_cvdr_reg is null.");
        return -1;
    }
    vpc_wr(core, CVDR_DRAIN, 1);
    for (int i = 0; i <= 50; i++) {
        if (vpc_rd(core, CVDR_DRAINED) & 1) {
            VPC_LOG(7, "vpc %d empty cvdr success.", (int)core);
            return 0;
        }
        if (i < 50)
            osal_mdelay(1);
    }
    VPC_LOG(3, "empty vpc_%d cvdr fail.", (int)core);
    return -1;
}

static bool gated_platform(void)
{
    u32 p = vpc_platform_type();
    return p == SYS_PLAT_ASIC || p == SYS_PLAT_EMU;
}

static void progress(u32 report, u32 core, u32 step)
{
    if (report)
        vpc_bootdot(22, 3, core & 0xFF, step);
}

static int fail(u32 core)
{
    g_power_fail |= 1u << core;
    return -1;
}

static int vpc_power_on(u32 core, u32 report)
{
    if (gated_platform()) {
        if (subctrl_set_clock(core, true) != 0) {
            VPC_LOG(3, "vpc%d clock enable failed.", (int)core);
            return fail(core);
        }
        progress(report, core, 1);
        if (clamp_en(core, false) != 0) {
            VPC_LOG(3, "vpc%d release clamp fail.", (int)core);
            return fail(core);
        }
        progress(report, core, 2);
    }
    if (reset_select(core, false) != 0) {
        VPC_LOG(3, "vpc%d release reset fail.", (int)core);
        return fail(core);
    }
    progress(report, core, 3);
    if (empty_rdma(core) != 0 || empty_cvdr(core) != 0) {
        VPC_LOG(3, "vpc%d bus drain fail.", (int)core);
        return fail(core);
    }
    progress(report, core, 4);
    if (reset_select(core, true) != 0) {
        VPC_LOG(3, "vpc%d reset fail.", (int)core);
        return fail(core);
    }
    progress(report, core, 5);
    if (reset_select(core, false) != 0) {
        VPC_LOG(3, "vpc%d release reset fail.", (int)core);
        return fail(core);
    }
    progress(report, core, 6);
    return 0;
}

static int vpc_power_down(u32 core, u32 report)
{
    if (empty_rdma(core) != 0 || empty_cvdr(core) != 0) {
        VPC_LOG(4, "vpc%d bus drain fail.", (int)core);
        return fail(core);
    }
    progress(report, core, 2);
    if (gated_platform()) {
        if (clamp_en(core, true) != 0) {
            VPC_LOG(3, "vpc%d clamp enbale fail.", (int)core);
            return fail(core);
        }
        progress(report, core, 3);
        if (reset_select(core, true) != 0) {
            VPC_LOG(3, "vpc%d reset fail.", (int)core);
            return fail(core);
        }
        progress(report, core, 4);
        if (subctrl_set_clock(core, false) != 0) {
            VPC_LOG(3, "vpc%d clock close failed", (int)core);
            return fail(core);
        }
        progress(report, core, 5);
    } else {
        progress(report, core, 3);
        if (reset_select(core, true) != 0) {
            VPC_LOG(3, "vpc%d reset fail.", (int)core);
            return fail(core);
        }
        progress(report, core, 4);
        progress(report, core, 5);
    }
    return 0;
}

// ---------------------------------------------------------------- locks and control
int vpc_power_locks_init(void)
{
    if (osal_spin_lock_init(&g_pm_lock) != 0) {
        VPC_LOG(3, "vpc pm spin lock init fail.");
        return -1;
    }
    g_pm_lock_ok = true;
    u32 n = vpc_total_cores();
    if (n > VPC_MAX_CORE)
        n = VPC_MAX_CORE;
    for (g_power_locks = 0; g_power_locks < n; g_power_locks++)
        if (vpc_step_fails(20) || osal_spin_lock_init(&g_power_lock[g_power_locks]) != 0) {
            vpc_power_locks_deinit();
            return -1;
        }
    return 0;
}

void vpc_power_locks_deinit(void)
{
    for (u32 i = 0; i < g_power_locks; i++)
        osal_spin_lock_destroy(&g_power_lock[i]);
    g_power_locks = 0;
    if (g_pm_lock_ok)
        osal_spin_lock_destroy(&g_pm_lock);
    g_pm_lock_ok = false;
}

void vpc_power_reset_state(void)
{
    memset(g_power_state, 0, sizeof(g_power_state));
    memset(g_readback_err, 0, sizeof(g_readback_err));
    g_power_fail = 0;
    g_pm_status = 0;
}

void vpc_power_lock(u32 core, unsigned long *flags)
{
    if (core < g_power_locks)
        osal_spin_lock_irqsave_nested(&g_power_lock[core], flags, VPC_LOCK_POWER);
}
void vpc_power_unlock(u32 core, unsigned long *flags)
{
    if (core < g_power_locks)
        osal_spin_unlock_irqrestore(&g_power_lock[core], flags);
}
u32 vpc_power_state(u32 core) { return core < VPC_MAX_CORE ? g_power_state[core] : 0; }

s32 vpc_hal_power_ctrl(u32 core, u32 on, u32 report)
{
    if (core >= VPC_MAX_CORE || core >= g_power_locks) {
        VPC_LOG(3, "vpu_id %u should be smaller than %u", core, VPC_MAX_CORE);
        return -1;
    }
    unsigned long flags;
    s32 r = 0;
    vpc_power_lock(core, &flags);
    if (on) {
        r = vpc_power_on(core, report);
        if (r == 0)
            g_power_state[core] = 1;  // the QoS restore after power-on does nothing here
        else
            VPC_LOG(3, "vpc[%u] power on fail.", core);
    } else if (g_power_state[core] != 0) {
        r = vpc_power_down(core, report);
        if (r == 0)
            g_power_state[core] = 0;
        else
            VPC_LOG(4, "vpc[%u] power down fail.", core);
    }
    vpc_power_unlock(core, &flags);
    return r;
}

s32 vpc_hal_power_up(u32 mode)
{
    for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++) {
        if (!vpc_mode_selects(mode, c))
            continue;
        if (vpc_hal_power_ctrl(c, 1, 0) != 0) {
            VPC_LOG(3, "vpc[%u] power up fail.", c);
            return -1;
        }
    }
    return 0;
}

void vpc_hal_power_down(u32 mode)
{
    for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++) {
        if (!vpc_mode_selects(mode, c))
            continue;
        if (vpc_hal_power_ctrl(c, 0, 0) != 0) {
            VPC_LOG(3, "vpc[%u] power down fail.", c);
            return;
        }
    }
}

s32 vpc_drv_reset_vpu(u32 core)
{
    (void)vpc_hal_power_ctrl(core, 0, 0);
    return vpc_hal_power_ctrl(core, 1, 0);
}

s32 vpc_drv_set_clock_en(u32 core, u32 on) { return vpc_hal_power_ctrl(core, on ? 1 : 0, 0); }

void vpc_hal_disable_unused_core_clock(void)
{
    u32 chip = vpc_chip_type();
    if (chip != 1 && chip != 2)
        return;
    void **t = vpc_comm_table();
    struct dvpp_device_info *info =
        t && t[DVPP_COMM_GET_DEVICE_INFO] ? ((struct dvpp_device_info * (*)(void)) t[DVPP_COMM_GET_DEVICE_INFO])() : NULL;
    if (!info) {
        VPC_LOG(3, "get dvpp device info error!");
        return;
    }
    for (u32 k = 0; k < info->subctl_info.module_num && k < DVPP_MODULE_MAX; k++) {
        const struct dvpp_module_info *s = &info->subctl_info.module_info[k];
        if (chip == 2 && s->subsys_id == 2)
            continue;
        u32 mask = 0;
        for (u32 i = 0; i < 4; i++) {
            bool used = false;
            for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++)
                used |= g_vpc_core[c].subsys_id == s->subsys_id && g_vpc_core[c].subsys_idx == i;
            if (!used)
                mask |= 1u << i;
        }
        if (!mask || !s->subctrl_base)
            continue;
        io_wr(s->subctrl_base, SC_CLK_DIS, mask);
        u32 rd = io_rd(s->subctrl_base, SC_CLK_ST);
        if (rd & mask)
            VPC_LOG(3, "disable vpc subsys %d clock fail.", (int)s->subsys_id);
        else
            VPC_LOG(6, "subsys %u, write_val 0x%llx, read_val 0x%llx close all vpc clock success.", s->subsys_id,
                    (unsigned long long)mask, (unsigned long long)rd);
    }
}

// ---------------------------------------------------------------- power management
static u32 sched_word(void) { return vpc_chip_type() == 3 ? 0x300u : 0x100u; }

static s32 set_mod_schedule(u32 on)
{
    void **ch = vpc_chnl_table();
    if (!ch || !ch[CHNL_SET_MOD_SCHEDULE])
        return -1;
    return ((s32(*)(u32, u32))ch[CHNL_SET_MOD_SCHEDULE])(sched_word(), on);
}

static void set_pm(u32 v)
{
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&g_pm_lock, &flags, VPC_LOCK_STATE);
    g_pm_status = v;
    osal_spin_unlock_irqrestore(&g_pm_lock, &flags);
}

u32 vpc_hal_suspend(void)
{
    vpc_bootdot_init(22, 0xA6145005, 2, 0xFFFFFFFF, 7);
    vpc_bootdot(22, 2, 0xFFFFFFFF, 0);
    u32 chip = vpc_chip_type();
    if (chip >= 1 && chip <= 3) {
        set_pm(1);
        if (set_mod_schedule(0) != 0) {
            VPC_LOG(3, "call_chnl_set_mod_schedule stoped schedule fail.");
            set_pm(0);
            vpc_bootdot(22, 2, 0xFFFFFFFF, 7);
            return (u32)-EBUSY;
        }
        void **ch = vpc_chnl_table();
        bool idle = false;
        for (int i = 0; i < 10 && ch && ch[CHNL_GET_VPU_STATE]; i++) {
            u32 busy = 1;
            ((u32(*)(u32, u32 *))ch[CHNL_GET_VPU_STATE])(sched_word(), &busy);
            if (busy == 0) {
                idle = true;
                break;
            }
            osal_msleep(10);
        }
        if (!idle) {
            // Cores that stay busy are not powered down: scheduling goes
            // on and the engine is not marked suspended.
            VPC_LOG(3, "vpc cores stay busy, suspend refused.");
            (void)set_mod_schedule(1);
            set_pm(0);
            vpc_bootdot(22, 2, 0xFFFFFFFF, 7);
            return (u32)-EBUSY;
        }
    }
    vpc_bootdot(22, 2, 0xFFFFFFFF, 1);
    u32 fails = 0;
    s32 last = 0;
    for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++) {
        last = vpc_hal_power_ctrl(c, 0, 1);
        if (last != 0) {
            VPC_LOG(3, "vpc[%u] suspend failed", c);
            fails++;
        }
        vpc_bootdot(22, 2, c & 0xFF, 6);
    }
    vpc_bootdot(22, 2, 0xFFFFFFFF, 7);
    if (fails) {
        VPC_LOG(3, "vpc suspend fail.");
        return VPC_ERR_SUSPEND;
    }
    return (u32)last;
}

u32 vpc_hal_resume(void)
{
    vpc_hal_disable_unused_core_clock();
    vpc_bootdot_init(22, 0xA6145005, 3, 0xFFFFFFFF, 9);
    vpc_bootdot(22, 3, 0xFFFFFFFF, 0);
    u32 fails = 0;
    for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++) {
        if (vpc_hal_power_ctrl(c, 1, 1) != 0) {
            VPC_LOG(3, "vpc[%u] resume failed", c);
            fails++;
        }
        vpc_bootdot(22, 3, c & 0xFF, 7);
    }
    (void)vpc_hal_bind_irq_to_cpu(0);
    u32 chip = vpc_chip_type();
    if (chip >= 1 && chip <= 3) {
        if (set_mod_schedule(1) == 0)
            set_pm(0);
        else
            VPC_LOG(3, "call_chnl_set_mod_schedule start schedule fail.");
    }
    vpc_bootdot(22, 3, 0xFFFFFFFF, 8);
    if (fails)
        VPC_LOG(3, "vpc resume fail.");
    vpc_bootdot(22, 3, 0xFFFFFFFF, 9);
    return fails ? VPC_ERR_RESUME : 0;
}

s32 vpc_drv_get_pm_status(u32 *status)
{
    if (!status)
        return -1;
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&g_pm_lock, &flags, VPC_LOCK_STATE);
    *status = g_pm_status;
    osal_spin_unlock_irqrestore(&g_pm_lock, &flags);
    return 0;
}

s32 vpc_drv_set_pm_status(u32 value)
{
    set_pm(value);
    return 0;
}

void vpc_hal_get_status(u8 *status)
{
    status[0] = (u8)(g_power_fail & 0xF);
    status[1] = (u8)((g_power_fail >> 4) & 0xF);
    status[2] = (u8)((g_power_fail >> 8) & 0xF);
}

s32 vpc_hal_config_smmu(u32 core, const struct vpu_config *cfg)
{
    u32 id = g_vpc_core[core].smmu_id;
    for (u32 i = 0; i < cfg->smmu_num && i < 16; i++) {
        const struct vpc_smmu_entry *e = &cfg->smmu[i];
        VPC_LOG(7, "set vpc_%d smmu_id_%u,bind smmu_id_%u", (int)core, id, e->smmu_id);
        if (e->smmu_id != id)
            continue;
        u32 word = (e->pasid & 0xFFFF) << 16 | (e->sid & 0xFFFF);
        vpc_wr(core, VPC_BLK_TOP + 0x078, word);
        vpc_wr(core, VPC_BLK_TOP + 0x084, word);
        for (u32 off : {0x07Cu, 0x088u}) {
            u32 v = vpc_rd(core, VPC_BLK_TOP + off);
            v = (v & (0xFu << 18)) | 0x40001054u | (e->pasid ? 1u : 0u);
            vpc_wr(core, VPC_BLK_TOP + off, v);
        }
        return 0;
    }
    return -1;
}
