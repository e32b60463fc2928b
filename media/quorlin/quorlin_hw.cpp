// The core table from the media device information, interrupt affinity,
// core reservation for virtual functions, and the register dumps.
#include <linux/string.h>

#include <cstdarg>
#include <cstdio>

#include "kaspind_bbox.h"
#include "quorlin_internal.h"

// Fills the core table from the media device information and uses it for interrupt binding and
// register dumps, next to the setup of virtual functions. vpc_hal_parse_device_info has to succeed
// first, since register access takes its base from the table and the loops take their bound from
// g_vpc_limited_num. Calls into other modules go through tables of untyped pointers, so a slot is
// tested and then cast to its signature. Dumps append to a caller's buffer through text_add,
// except vpc_hal_output_debug_info, which writes to the log.
struct vpc_core_info g_vpc_core[VPC_MAX_CORE];
// Holds the table's capacity until the parse puts the real count in.
u32 g_vpc_limited_num = VPC_MAX_CORE;
u32 g_vpc_limited_nsc_num = 1;

bool vpc_core_ok(u32 core)
{
    // The second bound protects the array whatever g_vpc_limited_num holds. The index is logged as
    // signed, so 0xFFFFFFFF shows as -1.
    if (core >= g_vpc_limited_num || core >= VPC_MAX_CORE) {
        VPC_LOG(3, "vpu_id %d should be smaller than %u", (int)core, g_vpc_limited_num);
        return false;
    }
    return true;
}

// The core whose register base this is; -1 when none is.
int vpc_core_of_base(u64 base)
{
    // Whole bases are compared, so an address further inside a core's window does not match.
    for (u32 i = 0; i < g_vpc_limited_num && i < VPC_MAX_CORE; i++)
        if (g_vpc_core[i].reg_base == base)
            return (int)i;
    return -1;
}

// Mode 0: the cores brought up at load; mode 1: the others.
u32 vpc_mode_selects(u32 mode, u32 core)
{
    u32 need = g_vpc_core[core].need_enable;
    // A need_enable of 1 is selected by mode 0 alone and 0 by mode 1 alone; another value, such as
    // 2, is selected by both.
    return mode == 0 ? need != 0 : need != 1;
}

static struct dvpp_device_info *vpc_device_info(void)
{
    void **t = vpc_comm_table();
    if (!t || !t[DVPP_COMM_GET_DEVICE_INFO]) {
        VPC_LOG(3, "dvpp_comm_get_device_info is null!");
        return NULL;
    }
    struct dvpp_device_info *info = ((struct dvpp_device_info * (*)(void)) t[DVPP_COMM_GET_DEVICE_INFO])();
    if (!info)
        VPC_LOG(3, "Get dvpp device info error!");
    return info;
}

int vpc_hal_parse_device_info(void)
{
    struct dvpp_device_info *info = vpc_device_info();
    if (!info)
        return -1;
    u32 n = info->vpc_info.module_num;
    g_vpc_limited_nsc_num = 0;
    if (n == 0) {
        VPC_LOG(3, "vpc total num is 0!");
        return -1;
    }
    // Too many cores are refused, not cut to the limit. Up to here g_vpc_limited_num and the table
    // keep their former content.
    if (n > VPC_MAX_CORE) {
        VPC_LOG(3, "vpc total num %u is larger than %u", n, VPC_MAX_CORE);
        return -1;
    }
    g_vpc_limited_num = n;
    // Entries from n up get a null reg_base, which vpc_hal_start_cmdlist refuses.
    memset(g_vpc_core, 0, sizeof(g_vpc_core));
    for (u32 i = 0; i < n; i++) {
        const struct dvpp_module_info *m = &info->vpc_info.module_info[i];
        struct vpc_core_info *c = &g_vpc_core[i];
        c->irq = m->irq;
        c->err_irq = m->err_irq;
        c->smmu_id = m->smmu_id;
        c->subsys_id = m->subsys_id;
        c->subsys_idx = m->idx_in_subsys;
        c->sche_idx = m->idx_in_sche;
        c->subctrl_base = m->subctrl_base;
        c->sche_base = m->sche_base;
        c->reg_base = m->reg_base[0];
        c->global_id_full = m->global_id_full;
        // Copies the pointer and not the mask, so the mask must outlive the table entry.
        c->irq_cpumask = m->irq_cpumask;
        c->need_enable = m->need_enable;
        // Stops with the count already set and the entries up to this one filled, so after -1 the
        // table must not be used.
        if (!c->subctrl_base || !c->sche_base || !c->reg_base) {
            VPC_LOG(3, "vpc addr is null!");
            return -1;
        }
    }
    return 0;
}

u32 vpc_hal_check_required_initd(void)
{
    int os = osal_get_os_type();
    u32 in_core = device_get_vpc_in_zqvcore();
    // The answers are opposite on the two sides, so one of them initialises: with in_core 1, OS
    // type 0 gets 0 and other types get 1; with another in_core value it is the reverse.
    if (os == 0 && in_core == 1) {
        VPC_LOG(4, "vpc running in utils,  no initialization is required in linux. ");
        return 0;
    }
    if (os == 0) {
        VPC_LOG(6, "vpc running in linux, initialization is required in linux. ");
        return 1;
    }
    if (in_core == 1) {
        VPC_LOG(6, "vpc running in utils, initialization is required in utils. ");
        return 1;
    }
    VPC_LOG(6, "vpc running in linux, no initialization is required in utils. ");
    return 0;
}

// ---------------------------------------------------------------- interrupt affinity
static u32 g_bind_cnt[VPC_MAX_DEV][CHNL_MAX_VF];

// Binds the lines of every core that is up: with mode 1 (the full
// initialisation, after the mode-1 cores came up) all cores, with mode 0
// the cores brought up at load (the lines of cores not yet enabled in the
// scheduler have no handler whose affinity could be set).
s32 vpc_hal_bind_irq_to_cpu(u32 mode)
{
    void **sys = vpc_sys_table();
    void **ch = vpc_chnl_table();
    if (!sys || !sys[SYS_BIND_IRQ_TO_CPU] || !ch || !ch[CHNL_GET_VPU_CONTEXT_VF_ID])
        return -1;
    // Counts the cores bound per device and virtual function. Starting from 0 lets a repeated call
    // hand out the same indexes again instead of going on from the last ones.
    memset(g_bind_cnt, 0, sizeof(g_bind_cnt));
    u32 per = vpc_cores_per_dev();
    // Cores are numbered across devices here and within a device in the scheduler: with 4 per
    // device, core 6 is core 2 of device 1. The second bound covers a last device with fewer
    // cores.
    for (u32 d = 0; d < vpc_dev_num(); d++)
        for (u32 c = d * per; c < d * per + per && c < g_vpc_limited_num; c++) {
            if (mode == 0 && !vpc_mode_selects(0, c))
                continue;
            u32 vf = ((u32(*)(u32, u32, u32))ch[CHNL_GET_VPU_CONTEXT_VF_ID])(VPC_CHNL_KIND, d, c - d * per);
            u32 cpu;
            // Cores of a virtual function use its running count, so they ask for indexes 0, 1, 2
            // in turn; function 0 goes by the core's index in the device. Without a lookup
            // function the CPU is 0.
            if (vf != 0 && vf < CHNL_MAX_VF)
                cpu = sys[SYS_GET_IRQ_AICPU_ID_BY_INDEX]
                          ? ((u32(*)(u32, u32, u32))sys[SYS_GET_IRQ_AICPU_ID_BY_INDEX])(d, vf, g_bind_cnt[d][vf])
                          : 0;
            else
                cpu = sys[SYS_GET_CPU_ID_BY_INDEX]
                          ? ((u32(*)(u32, u32, u32))sys[SYS_GET_CPU_ID_BY_INDEX])(d, c - d * per, 1)
                          : 0;
            auto bind = (s32(*)(u64, u64, u32))sys[SYS_BIND_IRQ_TO_CPU];
            u64 kind = (u64)d << 32;  // engine kind 0 (VPC) and the device
            s32 r = bind(kind, (u64)c << 32 | g_vpc_core[c].irq, cpu);
            // A failure returns at once and leaves the lines bound so far as they are.
            if (r != 0) {
                VPC_LOG(3, "bind normal irq failed, ret=%d.", r);
                return -1;
            }
            r = bind(kind, (u64)c << 32 | g_vpc_core[c].err_irq, cpu);
            if (r != 0) {
                VPC_LOG(3, "bind error irq failed, ret=%d.", r);
                return -1;
            }
            // Counted once per core, after both lines, because the two share one CPU.
            if (vf != 0 && vf < CHNL_MAX_VF)
                g_bind_cnt[d][vf]++;
        }
    return 0;
}

void vpc_hal_unbind_irq_to_cpu(u32 mode)
{
    // Line numbers come from the device information, not from the core table. Unlike the binding,
    // mode 1 here leaves out cores with need_enable 1, so releasing all lines takes a call with
    // each mode.
    struct dvpp_device_info *info = vpc_device_info();
    void **sys = vpc_sys_table();
    if (!info || !sys || !sys[SYS_UNBIND_IRQ_TO_CPU])
        return;
    auto unbind = (s32(*)(u32))sys[SYS_UNBIND_IRQ_TO_CPU];
    for (u32 i = 0; i < info->vpc_info.module_num && i < VPC_MAX_CORE; i++) {
        if (!vpc_mode_selects(mode, i))
            continue;
        const struct dvpp_module_info *m = &info->vpc_info.module_info[i];
        s32 r = unbind(m->irq);
        // The first failure ends the loop and later cores keep their binding; the caller learns of
        // it from the log alone.
        if (r != 0) {
            VPC_LOG(3, "unbind vpc irq %d fail with error %x.", (int)m->irq, (unsigned)r);
            return;
        }
        r = unbind(m->err_irq);
        if (r != 0) {
            VPC_LOG(3, "unbind vpc err irq %d fail with error %x.", (int)m->err_irq, (unsigned)r);
            return;
        }
    }
    VPC_LOG(6, "unbind vpc irq success.");
}

s32 vpc_drv_bind_irq_to_cpu(u32 mode) { return vpc_hal_bind_irq_to_cpu(mode); }

// ---------------------------------------------------------------- virtual functions
s32 vpc_hardware_calc_init(u32 dev, u32 vf, u32 count, u32 *table, u32 len)
{
    void **ch = vpc_chnl_table();
    if (!ch || !ch[CHNL_VPU_CALC_INIT]) {
        VPC_LOG(3, "chnl_vpu_calc_init is NULL");
        return -1;
    }
    // Tested before the init call, so that no assignment is made that could not be read back.
    if (!ch[CHNL_GET_VPU_CONTEXT_VF_ID]) {
        VPC_LOG(3, "chnl_get_vpu_vf_id is NULL");
        return -1;
    }
    if (((s32(*)(u32, u32, u32, u32))ch[CHNL_VPU_CALC_INIT])(VPC_CHNL_KIND, dev, vf, count) != 0) {
        VPC_LOG(3, "call_chnl_vpu_calc_init fail");
        return -1;
    }
    // Read after the change: table[i] is the virtual function of the device's core i. A null table
    // skips this, otherwise it needs room for len entries.
    for (u32 i = 0; table && i < len; i++)
        table[i] = ((u32(*)(u32, u32, u32))ch[CHNL_GET_VPU_CONTEXT_VF_ID])(VPC_CHNL_KIND, dev, i);
    return 0;
}

s32 vpc_hardware_calc_uninit(u32 dev, u32 vf, u32 *table, u32 len)
{
    void **ch = vpc_chnl_table();
    // Does what the available functions allow and returns 0 in any case. The table is read after
    // the release, so it shows the new assignment.
    if (ch && ch[CHNL_VPU_CALC_UNINIT])
        ((s32(*)(u32, u32, u32))ch[CHNL_VPU_CALC_UNINIT])(VPC_CHNL_KIND, dev, vf);
    if (ch && ch[CHNL_GET_VPU_CONTEXT_VF_ID] && table)
        for (u32 i = 0; i < len; i++)
            table[i] = ((u32(*)(u32, u32, u32))ch[CHNL_GET_VPU_CONTEXT_VF_ID])(VPC_CHNL_KIND, dev, i);
    return 0;
}

// ---------------------------------------------------------------- dumps
// Text appended to a caller's buffer at its length; stops when full.
struct vpc_text {
    char *buf;
    u32 size;
    // Points at the caller's count, so dumps in a row continue where the last one ended. The
    // caller sets it before the first.
    u32 *len;
};

static void text_add(struct vpc_text *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void text_add(struct vpc_text *t, const char *fmt, ...)
{
    if (!t->buf || *t->len >= t->size)
        return;
    va_list ap;
    va_start(ap, fmt);
    // Returns the length the whole text needs. With size 100 and 90 used, a text of 15 does not
    // fit the 10 left: 9 characters and the terminator are stored, the length becomes 100 and
    // later calls add nothing.
    int n = vsnprintf(t->buf + *t->len, t->size - *t->len, fmt, ap);
    va_end(ap);
    if (n < 0) {
        VPC_LOG(3, "snprintf_s failed,ret:%d", n);
        return;
    }
    *t->len = (u32)n >= t->size - *t->len ? t->size : *t->len + (u32)n;
}

static void dump_block(struct vpc_text *t, u32 core, const char *name, s64 blk, const u32 (*ranges)[2], u32 n)
{
    text_add(t, "\n================vpc %s debug info=============\n", name);
    // blk is signed so that -1 can mean no block, as 0 is the valid offset of the first bilinear
    // block.
    if (blk < 0) {
        VPC_LOG(3, "vpc reg_base is NULL");
        return;
    }
    // Rows are whole, so a range of 0x1A4 bytes ends with the row at 0x1A0 and reads up to 0x1AF.
    // The registers are read as arguments, even when the text is already full.
    for (u32 r = 0; r < n; r++)
        for (u32 off = ranges[r][0]; off < ranges[r][0] + ranges[r][1]; off += 16)
            text_add(t, "%04x:%08x %08x %08x %08x\n", off, vpc_rd(core, (u32)blk + off), vpc_rd(core, (u32)blk + off + 4),
                     vpc_rd(core, (u32)blk + off + 8), vpc_rd(core, (u32)blk + off + 12));
}

static void vpc_hal_bbox_dump_reg(struct vpc_text *t, u32 core)
{
    // Reads registers, so the caller must hold the power lock and have found the core powered.
    text_add(t, "\n================vpc%u debug info=============\n", core);
    static const u32 top[][2] = {{0, 0x1A4}}, pipe[][2] = {{0, 0x394}}, cvdr[][2] = {{0, 0x230}, {0xA30, 0x98}, {0x1F50, 0x5C}},
                     bil[][2] = {{0, 0x11C}}, cmdl[][2] = {{0, 0x160}}, warp[][2] = {{0, 0x38}}, cache[][2] = {{0, 0x10C}};
    dump_block(t, core, "top", VPC_BLK_TOP, top, 1);
    dump_block(t, core, "pipeline", VPC_BLK_PIPE, pipe, 1);
    dump_block(t, core, "cvdr", VPC_BLK_CVDR, cvdr, 3);
    dump_block(t, core, "bilinear0", VPC_BLK_BIL0, bil, 1);
    dump_block(t, core, "bilinear1", VPC_BLK_BIL1, bil, 1);
    dump_block(t, core, "cmdlist", VPC_BLK_CMDL, cmdl, 1);
    if (vpc_chip_type() == 2) {
        // Blocks without a base in this module: titles only.
        dump_block(t, core, "warp", -1, warp, 1);
        dump_block(t, core, "cache", -1, cache, 1);
    }
}

// Three dumps of each kind are allowed until the reset, counted for all cores together.
static u32 g_dump_cnt, g_dump_all_cnt;
void vpc_dump_counts_reset(void) { g_dump_cnt = g_dump_all_cnt = 0; }

void vpc_hal_dump_reg_comm(char *buf, u32 size, u32 *len, u32 core)
{
    if (core >= g_vpc_limited_num || core >= VPC_MAX_CORE) {
        VPC_LOG(3, "vpu_id:%u out of range:[0, %u)", core, g_vpc_limited_num);
        return;
    }
    struct vpc_text t = {buf, size, len};
    unsigned long flags;
    vpc_power_lock(core, &flags);
    // The state test and the reads share one hold of the lock, so a power change under that lock
    // cannot come between them.
    if (vpc_power_state(core))
        vpc_hal_bbox_dump_reg(&t, core);
    else
        VPC_LOG(4, "vpc_%u, clock is closed, can't dump regs!", core);
    vpc_power_unlock(core, &flags);
}

void vpc_hal_dump_reg(char *buf, u32 size, u32 *len, u32 core)
{
    if (g_dump_cnt >= 3)
        return;
    vpc_hal_dump_reg_comm(buf, size, len, core);
    // Counts the attempt, even if the core was out of range or its clock closed.
    g_dump_cnt++;
}

void vpc_hal_dump_all_reg(char *buf, u32 size, u32 *len)
{
    if (g_dump_all_cnt >= 3)
        return;
    struct vpc_text t = {buf, size, len};
    for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++) {
        text_add(&t, "\n================vpc%u scheduler info=============\n", c);
        // The core's word in the scheduler: sche_idx 3 gives 0x2C. It is read through sche_base
        // and not the core's window, so the core's power lock is not taken.
        u32 off = 0x20 + 4 * g_vpc_core[c].sche_idx;
        text_add(&t, "%04x:%08x\n", off, readl((void __iomem *)(uintptr_t)(g_vpc_core[c].sche_base + off)));
    }
    g_dump_all_cnt++;
}

void vpc_hal_output_debug_info(u32 core)
{
    static const struct {
        // head is used as a format string with one argument, so it must hold exactly one integer
        // conversion.
        const char *head, *range;
        // bytes is where the last row ends: with 0xFC0 that row starts at 0xFB0 and its last word
        // is at 0xFBC.
        u32 blk, bytes;
    } blocks[] = {
        {"\n================vpc %2d top debug info=============\n", "=====debug info from 0x0-0xFBC=====", VPC_BLK_TOP, 0xFC0},
        {"\n================vpc %2d pipeline debug info=============\n", "=====debug info from 0x0-0x9FC=====", VPC_BLK_PIPE, 0xA00},
        {"\n================vpc %2d cvdr debug info============= \n", "=====debug info from 0x0-0x1F7C=====", VPC_BLK_CVDR, 0x1F80},
        {"\n================vpc %d bilinear0 debug info============= \n", "=====debug info from 0x0-0x0100=====", VPC_BLK_BIL0, 0x110},
        {"\n================vpc %d bilinear1 debug info============= \n", "=====debug info from 0x0-0x0100=====", VPC_BLK_BIL1, 0x110},
        {"\n================vpc %d cmdlist debug info============= \n", "=====debug info from 0x0-0x0160=====", VPC_BLK_CMDL, 0x170},
    };
    // Neither the index nor the power state is tested here, so the caller must pass a valid core
    // that is powered.
    for (const auto &b : blocks) {
        char head[96];
        snprintf(head, sizeof(head), b.head, (int)core);
        VPC_LOG(6, "%s", head);
        VPC_LOG(6, "%s", b.range);
        for (u32 off = 0; off < b.bytes; off += 16)
            VPC_LOG(6, "%04x :  %08x  %08x  %08x  %08x", off, vpc_rd(core, b.blk + off), vpc_rd(core, b.blk + off + 4),
                    vpc_rd(core, b.blk + off + 8), vpc_rd(core, b.blk + off + 12));
        VPC_LOG(6, " ");
    }
}
