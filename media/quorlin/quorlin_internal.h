// What the parts of the picture processor's hardware module share.
#ifndef MEDIA_QUORLIN_QUORLIN_INTERNAL_H
#define MEDIA_QUORLIN_QUORLIN_INTERNAL_H

#include <linux/io.h>

#include "kaspind.h"
#include "osal.h"
#include "quorlin.h"
#include "tenmire.h"
#include "ulvaris.h"
#include "zelbrin.h"

// Gives the module's files one view of a core: block offsets, the core table, register access and
// the calls they make on each other. An offset such as 0x12084 is a block base plus 0x84, and
// vpc_reg adds it to the core's reg_base, so the table must be filled before registers are
// touched. Task data passes from the write to the start in arrays with one slot per core. The
// helpers near the end turn a vpu_config into register values for both ways of programming.
#define VPC_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VPC_HW, "vpc_drv", fmt, ##__VA_ARGS__)

// Block offsets of a core's window.
#define VPC_BLK_BIL0 0x00000u
// Lies 0x1000 above the first bilinear block, so the list builder sets the two modes at 0x100 and
// 0x1100.
#define VPC_BLK_BIL1 0x01000u
#define VPC_BLK_YUVSC 0x03000u
#define VPC_BLK_PIPE 0x05000u
#define VPC_BLK_HIST 0x07000u
#define VPC_BLK_PYR 0x09000u
#define VPC_BLK_AFFINE 0x0D000u
#define VPC_BLK_CVDR 0x10000u
#define VPC_BLK_CMDL 0x12000u
#define VPC_BLK_TOP 0x13000u
#define VPC_WINDOW 0x14000u

#define VPC_CHNL_KIND 8u          // the scheduler's core kind of the VPC
#define VPC_CHNL_STYLE 0x100u     // the core set's style
// Fills unused link words and the tail of a node. Zeros would not do there, since a zero word has
// the form of a header for offset 0.
#define VPC_PAD_WORD 0xFF1FFFFDu

// Subclasses of this module's locks: all are taken inside the channel
// scheduler's context lock (its callbacks and core operations reach them),
// none inside another of them.
#define VPC_LOCK_HANDLE 1
// The numbers differ so that the lock checker can tell these locks from one another when they nest
// inside the scheduler's.
#define VPC_LOCK_POWER 2
#define VPC_LOCK_STATE 3

// One core's entry of the core table.
struct vpc_core_info {
    u64 subctrl_base;
    u64 sche_base;
    // Null in an entry that was not filled; otherwise the base that register offsets are added to.
    u64 reg_base;
    u32 irq;
    u32 err_irq;
    u32 smmu_id;
    u32 subsys_id;
    u32 subsys_idx;
    // Picks the core's word at 0x20 + 4 * sche_idx from sche_base.
    u32 sche_idx;
    u32 global_id_full;
    // Borrowed from the device information, not owned by the table.
    unsigned long *irq_cpumask;
    u32 need_enable;
};

extern struct vpc_core_info g_vpc_core[VPC_MAX_CORE];
extern u32 g_vpc_limited_num;
extern u32 g_vpc_limited_nsc_num;
extern u32 g_vpc_vpu_switch[VPC_MAX_CORE];
extern struct chnl_ctx *g_vpc_chnl_hdl[VPC_MAX_DEV];

// Per-core task state between the write of a task and its start.
extern u32 g_read_type[VPC_MAX_CORE];
extern u32 g_input_pic_format[VPC_MAX_CORE];
extern u64 g_vpc_frame_start_0[VPC_MAX_CORE];
extern u64 g_vpc_frame_start_1[VPC_MAX_CORE];
extern u32 g_isuse_cmdlist[VPC_MAX_CORE];
// Holds jobs by value, but a job's list_addr still points into the command buffer, so the nodes
// must stay untouched until the list has run.
extern struct vpc_cmdlist_job g_cmdlist_cfg[VPC_MAX_CORE];

// Outside tables.
static inline void **vpc_sys_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_SYS); }
// Callers test both the returned table and the slot before they call through it.
static inline void **vpc_chnl_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_CHNL); }
static inline void **vpc_comm_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM); }
u32 vpc_chip_type(void);
u32 vpc_platform_type(void);
u32 vpc_dev_num(void);
u32 vpc_cores_per_dev(void);
u32 vpc_total_cores(void);
void vpc_bootdot_init(u32 block, u32 code, u32 phase, u32 sub, u32 last);
void vpc_bootdot(u32 block, u32 phase, u32 sub, u32 step);

// Register access of a core's blocks.
static inline void __iomem *vpc_reg(u32 core, u32 off)
{
    // Nothing is checked here: core must be a valid index with its base set, and off must be a
    // multiple of 4 below VPC_WINDOW.
    return (void __iomem *)(uintptr_t)(g_vpc_core[core].reg_base + off);
}
static inline u32 vpc_rd(u32 core, u32 off) { return readl(vpc_reg(core, off)); }
static inline void vpc_wr(u32 core, u32 off, u32 v) { writel(v, vpc_reg(core, off)); }
static inline void vpc_rmw(u32 core, u32 off, u32 mask, u32 v)
{
    // v is given in place, not shifted: 0x12345678 with mask 0xFF00 and v 0xAB00 becomes
    // 0x1234AB78. The read and the write are separate accesses, so callers sharing a register need
    // a lock around them.
    vpc_wr(core, off, (vpc_rd(core, off) & ~mask) | (v & mask));
}

// Core table and interrupts (quorlin_hw.cpp).
int vpc_hal_parse_device_info(void);
u32 vpc_hal_check_required_initd(void);
bool vpc_core_ok(u32 core);
int vpc_core_of_base(u64 base);
u32 vpc_mode_selects(u32 mode, u32 core);
s32 vpc_hal_bind_irq_to_cpu(u32 mode);
void vpc_hal_unbind_irq_to_cpu(u32 mode);
void vpc_hal_output_debug_info(u32 core);
void vpc_hal_dump_reg(char *buf, u32 size, u32 *len, u32 core);
void vpc_hal_dump_all_reg(char *buf, u32 size, u32 *len);
// Has no limit on the number of dumps; vpc_hal_dump_reg wraps it and adds one.
void vpc_hal_dump_reg_comm(char *buf, u32 size, u32 *len, u32 core);
void vpc_dump_counts_reset(void);

// Power (quorlin_power.cpp).
int vpc_power_locks_init(void);
void vpc_power_locks_deinit(void);
s32 vpc_hal_power_ctrl(u32 core, u32 on, u32 report);
s32 vpc_hal_power_up(u32 mode);
void vpc_hal_power_down(u32 mode);
s32 vpc_drv_set_clock_en(u32 core, u32 on);
void vpc_hal_disable_unused_core_clock(void);
u32 vpc_hal_suspend(void);
u32 vpc_hal_resume(void);
void vpc_hal_get_status(u8 *status);
s32 vpc_hal_config_smmu(u32 core, const struct vpu_config *cfg);
// To rely on the answer, hold vpc_power_lock from this test until the last register access, as the
// register dump does.
u32 vpc_power_state(u32 core);
void vpc_power_lock(u32 core, unsigned long *flags);
void vpc_power_unlock(u32 core, unsigned long *flags);
void vpc_power_reset_state(void);

// The status and limited-core callbacks of the engine reports.
void vpc_register_reports(void);
void vpc_unregister_reports(void);

// Scheduler registration and time-outs (quorlin_sched.cpp).
s32 vpc_register_vpu(void);
void vpc_unregister_vpu(void);
s32 vpc_enable_vpu(u32 mode);
s32 vpc_disable_vpu(u32 mode);
int vpc_timeout_init(void);
void vpc_timeout_deinit(void);
s32 vpc_update_timeout_table(u32 level);

// Programming (quorlin_regs.cpp, quorlin_cmdlist.cpp).
s32 vpc_hal_write_task(u32 core, const struct vpu_config *cfg);
s32 vpc_hal_start_vpu(u32 core);
// A result of 0 means the registers were written, not that the list has run.
s32 vpc_hal_start_cmdlist(u32 core, const struct vpc_cmdlist_job *job);
u32 vpc_hal_config_cmdlist(struct vpu_config *cfgs, u32 count, struct vpc_cmdbuf_ctx *ctx,
                           struct vpc_cmdlist_job *job);
void vpc_hal_read_int_regs(u32 core, struct vpc_int_status *st);
u32 vpc_hal_get_is_int_ok(u32 core);
s32 vpc_hal_read_hist(u32 core, const struct vpu_config *cfg, struct vpc_hist_result *res);
void vpc_hal_ras_kinds(const struct vpc_int_status *st, u32 *record_mask);

// Fault records and device management (quorlin_ras.cpp).
void vpc_ras_records_reset(void);
int vpc_hal_register_dms(void);
void vpc_hal_un_register_dms(void);

// Shared register helpers of both ways of programming.
struct vpc_scale {
    // When set, the list builder writes no sizes, so the fields below matter to it only at 0.
    u32 bypass;
    // mid is the output of the first scaler and the input of the second.
    u32 in_w, in_h, mid_w, mid_h, out_w, out_h;
};
void vpc_calc_scale(const struct vpu_config *cfg, struct vpc_scale *s);
u32 vpc_interp_is_nearest(u32 interp);
u32 get_pix_format(u32 in_code, u32 port);
u32 getdu0_config(u32 in_code);
u32 getdu1_config(u32 in_code);
u32 get_line_size(const struct vpu_config *cfg, u32 port);
u32 get_line_count(const struct vpu_config *cfg, u32 port);
u32 vpc_in_bytes(u32 in_code);
u32 vpc_out_bytes(u32 out_code);
u32 vpc_out_port_format(u32 out_code);
void vpc_hal_get_in_swap_cfg(u32 order, u32 *enable, u32 *pattern);
void vpc_hal_get_out_swap_cfg(u32 order, u32 *enable, u32 *pattern);
u32 vpc_in_swap_word(const struct vpu_config *cfg);
u32 vpc_out_swap_word(const struct vpu_config *cfg);
u32 vpc_pre_crop_x(const struct vpu_config *cfg);
u32 vpc_pre_crop_y(const struct vpu_config *cfg);
u32 vpc_out_plane0(const struct vpu_config *cfg);
// Returned in full, because the list builder compares bits 63:34 with its window before it cuts
// the address to 32 bits.
u64 vpc_out_addr0(const struct vpu_config *cfg);
u64 vpc_out_addr1(const struct vpu_config *cfg);
void vpc_hal_calc_global_val(u32 core, const struct vpu_config *cfg);
bool vpc_two_plane_in(u32 in_code);
u32 vpc_chan_enables(const struct vpu_config *cfg);
u32 vpc_post_pad_mode_word(const struct vpu_config *cfg);

#ifdef QUORLIN_TEST_SEAM
bool vpc_step_fails(u32 step);
#else
// Constant in a normal build, so branches that depend on it can be dropped.
static inline bool vpc_step_fails(u32) { return false; }
#endif

#endif
