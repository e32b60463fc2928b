// The picture processor's hardware module: load and unload, the registry
// record and its lifecycle callbacks, the export table, the core handles,
// the enable switches, the platform driver and the status listing.
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "kaspind_bbox.h"
#include "kaspind_ddr.h"
#include "kaspind_log.h"
#include "quorlin_internal.h"

int g_is_depend_quorlin;
EXPORT_SYMBOL(g_is_depend_quorlin);

u32 g_vpc_vpu_switch[VPC_MAX_CORE] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

#ifdef QUORLIN_TEST_SEAM
static unsigned int fail_step;
module_param(fail_step, uint, 0444);
MODULE_PARM_DESC(fail_step, "test seam: the load or init step that fails (0: none)");
bool vpc_step_fails(u32 step) { return fail_step == step; }
#endif

// ---------------------------------------------------------------- system module
static u32 sys_u32(u32 slot)
{
    void **t = vpc_sys_table();
    return t && t[slot] ? ((u32(*)(void))t[slot])() : 0;
}
u32 vpc_chip_type(void) { return sys_u32(SYS_DRV_GET_CHIP_TYPE); }
u32 vpc_platform_type(void) { return sys_u32(SYS_DRV_GET_PLATFORM_TYPE); }
u32 vpc_dev_num(void) { return g_device_num < VPC_MAX_DEV ? g_device_num : VPC_MAX_DEV; }
u32 vpc_cores_per_dev(void)
{
    void **t = vpc_sys_table();
    u32 n = t && t[SYS_GET_IP_NUM_PER_DEVICE] ? ((u32(*)(u32))t[SYS_GET_IP_NUM_PER_DEVICE])(0) : 0;
    return n < VPC_MAX_CORE_PER_DEV ? n : VPC_MAX_CORE_PER_DEV;
}
u32 vpc_total_cores(void)
{
    void **t = vpc_sys_table();
    return t && t[SYS_GET_IP_NUM] ? ((u32(*)(u32))t[SYS_GET_IP_NUM])(0) : 0;
}
void vpc_bootdot_init(u32 block, u32 code, u32 phase, u32 sub, u32 last)
{
    void **t = vpc_sys_table();
    if (t && t[SYS_BOOTDOT_INIT_BLOCK])
        ((void (*)(u32, u32, u32, u32, u32))t[SYS_BOOTDOT_INIT_BLOCK])(block, code, phase, sub, last);
}
void vpc_bootdot(u32 block, u32 phase, u32 sub, u32 step)
{
    void **t = vpc_sys_table();
    if (t && t[SYS_BOOTDOT_SET_BLOCK_STATUS])
        ((void (*)(u32, u32, u32, u32))t[SYS_BOOTDOT_SET_BLOCK_STATUS])(block, phase, sub, step);
}

// ---------------------------------------------------------------- handles
// A device has two handles a core (up to the handle table's size): a
// channel layer fills the next task of a core in the second while the
// first one's task runs, so a core that completes starts its next task at
// once. Handle i belongs to the VF that owns core i % cores.
static osal_spinlock_t g_hdl_lock[VPC_MAX_DEV];
static u32 g_hdl_locks;
static struct vpc_handle *g_hdl[VPC_MAX_DEV][VPC_MAX_CORE_PER_DEV];

static u32 handles_for(u32 cores)
{
    return 2 * cores < VPC_MAX_CORE_PER_DEV ? 2 * cores : VPC_MAX_CORE_PER_DEV;
}

static struct vpc_handle *vpc_create_handle(u32 w, u32 h)
{
    if (w < 10 || w > VPC_MAX_SIZE || h < 6 || h > VPC_MAX_SIZE)
        return NULL;
    char *blk = (char *)kzalloc(VPC_HANDLE_OFFSET + sizeof(struct vpc_handle), GFP_KERNEL);
    if (!blk)
        return NULL;
    auto *hd = (struct vpc_handle *)(blk + VPC_HANDLE_OFFSET);
    hd->block = (u64)(uintptr_t)blk;
    hd->max_w = w;
    hd->max_h = h;
    return hd;
}

static void vpc_destroy_all_handle(void)
{
    for (u32 d = 0; d < g_hdl_locks; d++)
        for (u32 i = 0; i < VPC_MAX_CORE_PER_DEV; i++) {
            unsigned long flags;
            osal_spin_lock_irqsave_nested(&g_hdl_lock[d], &flags, VPC_LOCK_HANDLE);
            struct vpc_handle *h = g_hdl[d][i];
            g_hdl[d][i] = NULL;
            osal_spin_unlock_irqrestore(&g_hdl_lock[d], &flags);
            if (h)
                kfree((void *)(uintptr_t)h->block);
        }
    for (u32 d = 0; d < g_hdl_locks; d++)
        osal_spin_lock_destroy(&g_hdl_lock[d]);
    g_hdl_locks = 0;
}

static int vpc_create_all_handle_lock(void)
{
    for (g_hdl_locks = 0; g_hdl_locks < VPC_MAX_DEV; g_hdl_locks++)
        if (osal_spin_lock_init(&g_hdl_lock[g_hdl_locks]) != 0) {
            vpc_destroy_all_handle();
            return -1;
        }
    u32 per = handles_for(vpc_cores_per_dev());
    for (u32 d = 0; d < vpc_dev_num(); d++)
        for (u32 i = 0; i < per; i++) {
            struct vpc_handle *h = vpc_step_fails(22) ? NULL : vpc_create_handle(VPC_MAX_SIZE, VPC_MAX_SIZE);
            if (!h) {
                VPC_LOG(3, "vpc create handle failed, device_id = %d, vpu_id = %d!", (int)d, (int)i);
                vpc_destroy_all_handle();
                return -1;
            }
            unsigned long flags;
            osal_spin_lock_irqsave_nested(&g_hdl_lock[d], &flags, VPC_LOCK_HANDLE);
            g_hdl[d][i] = h;
            osal_spin_unlock_irqrestore(&g_hdl_lock[d], &flags);
        }
    return 0;
}

static u32 vpc_owner_vf(u32 dev, u32 i)
{
    void **ch = vpc_chnl_table();
    return ch && ch[CHNL_GET_VPU_VF_ID] ? ((u32(*)(u32, u32, u32))ch[CHNL_GET_VPU_VF_ID])(VPC_CHNL_KIND, dev, i)
                                        : 0xFFFFFFFFu;
}

struct vpc_handle *vpc_get_handle(u32 dev, u32 vf)
{
    u32 devs = vpc_dev_num();
    // No device, no core: the division below has nothing to share out.
    if (devs == 0 || dev >= devs || dev >= g_hdl_locks)
        return NULL;
    u32 cores = (g_vpc_limited_num - g_vpc_limited_nsc_num) / devs;
    if (cores > VPC_MAX_CORE_PER_DEV)
        cores = VPC_MAX_CORE_PER_DEV;
    for (u32 i = 0; i < handles_for(cores); i++) {
        u32 owner = vpc_owner_vf(dev, i % cores);
        unsigned long flags;
        osal_spin_lock_irqsave_nested(&g_hdl_lock[dev], &flags, VPC_LOCK_HANDLE);
        struct vpc_handle *h = g_hdl[dev][i];
        if (h && owner == vf && h->state == VPC_HDL_FREE) {
            h->state = VPC_HDL_TAKEN;
            osal_spin_unlock_irqrestore(&g_hdl_lock[dev], &flags);
            return h;
        }
        osal_spin_unlock_irqrestore(&g_hdl_lock[dev], &flags);
    }
    return NULL;
}

static s32 set_state(struct vpc_handle *h, u32 dev, u32 state)
{
    if (!h || dev >= VPC_MAX_DEV || dev >= g_hdl_locks)
        return 0;
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&g_hdl_lock[dev], &flags, VPC_LOCK_HANDLE);
    h->state = state;
    osal_spin_unlock_irqrestore(&g_hdl_lock[dev], &flags);
    return 0;
}
s32 vpc_release_handle(struct vpc_handle *h, u32 dev) { return set_state(h, dev, VPC_HDL_FREE); }
s32 vpc_set_handle_wait_reset(struct vpc_handle *h, u32 dev) { return set_state(h, dev, VPC_HDL_WAIT_RESET); }

u32 vpc_query_active_vpu_num(u32 dev)
{
    if (dev >= VPC_MAX_DEV || dev >= g_hdl_locks)
        return 0;
    u32 n = 0, per = vpc_cores_per_dev();
    for (u32 i = 0; i < handles_for(per); i++) {
        unsigned long flags;
        osal_spin_lock_irqsave_nested(&g_hdl_lock[dev], &flags, VPC_LOCK_HANDLE);
        struct vpc_handle *h = g_hdl[dev][i];
        if (h && h->state != VPC_HDL_FREE && h->state != VPC_HDL_INACTIVE)
            n++;
        osal_spin_unlock_irqrestore(&g_hdl_lock[dev], &flags);
    }
    // A core runs one task: handles filled ahead are not more cores.
    return n < per ? n : per;
}

EXPORT_SYMBOL(vpc_query_active_vpu_num);

void vpc_get_handle_state(u32 dev, u32 i, u32 *chn, u32 *state)
{
    if (dev >= VPC_MAX_DEV || dev >= g_hdl_locks || i >= VPC_MAX_CORE_PER_DEV)
        return;
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&g_hdl_lock[dev], &flags, VPC_LOCK_HANDLE);
    struct vpc_handle *h = g_hdl[dev][i];
    if (h) {
        *chn = __atomic_load_n(&h->head, __ATOMIC_RELAXED);
        *state = h->state;
    }
    osal_spin_unlock_irqrestore(&g_hdl_lock[dev], &flags);
}

// ---------------------------------------------------------------- small slots
u32 vpc_drv_get_limited_num(void) { return g_vpc_limited_num; }
u32 vpc_drv_get_nsc_num(void) { return g_vpc_limited_nsc_num; }
void *nsc_get_handle(void) { return NULL; }
s32 vpc_drv_bypass_stl_cfg(u32 core) { return vpc_core_ok(core) ? 0 : -1; }
void vpc_set_core_enable(u32 core, u32 value)
{
    if (core < VPC_MAX_CORE)
        g_vpc_vpu_switch[core] = value;
}
u32 vpc_get_core_enable(u32 core) { return core < VPC_MAX_CORE ? g_vpc_vpu_switch[core] : 0; }
u32 vpc_is_full_initialized(void)
{
    for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++)
        if (g_vpc_core[c].need_enable != 1)
            return 0;
    return 1;
}
u32 vpc_drv_is_nsc_core(u32 core) { return core >= g_vpc_limited_num - g_vpc_limited_nsc_num ? 1 : 0; }

static void *quorlin_export_funcs[VPC_EXPORT_SLOTS] = {
    (void *)vpc_get_handle,
    (void *)vpc_release_handle,
    (void *)vpc_drv_write_regs,
    (void *)vpc_drv_read_regs,
    (void *)vpc_drv_read_int_regs,
    (void *)vpc_drv_read_hw_count,
    NULL,
    (void *)vpc_drv_get_limited_num,
    (void *)vpc_hardware_calc_init,
    (void *)vpc_hardware_calc_uninit,
    (void *)vpc_drv_config_cmdlist,
    (void *)vpc_drv_output_debug_info,
    NULL,
    (void *)vpc_drv_reset_vpu,
    (void *)vpc_drv_update_vpu_ras_status,
    (void *)vpc_drv_get_ras_fault_info,
    (void *)vpc_drv_bind_irq_to_cpu,
    (void *)vpc_drv_bypass_stl_cfg,
    (void *)vpc_drv_get_pm_status,
    (void *)vpc_drv_set_pm_status,
    (void *)nsc_get_handle,
    (void *)vpc_drv_get_nsc_num,
    (void *)vpc_set_handle_wait_reset,
    (void *)vpc_set_core_enable,
    (void *)vpc_get_core_enable,
    (void *)vpc_is_full_initialized,
    (void *)vpc_drv_is_nsc_core,
};

// ---------------------------------------------------------------- registry callbacks
static int vpc_init(void *)
{
    if (vpc_step_fails(11) || vpc_hal_power_up(0) != 0) {
        VPC_LOG(3, "vpc power up error!");
        return -1;
    }
    if (vpc_register_vpu() != 0) {
        VPC_LOG(3, "VPC register Vpu fail!");
        goto undo_power;
    }
    if (vpc_enable_vpu(0) != 0)
        goto undo_register;
    if (vpc_step_fails(12) || vpc_hal_bind_irq_to_cpu(0) != 0) {
        VPC_LOG(3, "VPC bind irq fail!");
        goto undo_enable;
    }
    dvpp_comm_register_vpu_num_callback(0, vpc_query_active_vpu_num);
    return 0;
undo_enable:
    vpc_hal_unbind_irq_to_cpu(0);
    (void)vpc_disable_vpu(0);
undo_register:
    vpc_unregister_vpu();
undo_power:
    vpc_hal_power_down(0);
    return -1;
}

static void vpc_exit(void)
{
    dvpp_comm_unregister_vpu_num_callback(0);
    vpc_hal_unbind_irq_to_cpu(0);
    (void)vpc_disable_vpu(0);
    vpc_unregister_vpu();
}

static int vpc_full_init(void *)
{
    VPC_LOG(6, "VPC vpc_full_init enter!");
    if (vpc_is_full_initialized())
        return 0;
    if (vpc_hal_power_up(1) != 0) {
        VPC_LOG(3, "vpc power up error!");
        vpc_hal_power_down(1);
        return -1;
    }
    if (vpc_enable_vpu(1) != 0) {
        VPC_LOG(3, "VPC enable Vpu fail!");
        vpc_hal_power_down(1);
        return -1;
    }
    if (vpc_hal_bind_irq_to_cpu(1) != 0) {
        VPC_LOG(3, "VPC bind_irq_to_cpu fail!");
        vpc_hal_unbind_irq_to_cpu(1);
        (void)vpc_disable_vpu(1);
        vpc_hal_power_down(1);
        return -1;
    }
    for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++)
        if (g_vpc_core[c].need_enable != 1)
            g_vpc_core[c].need_enable = 1;
    VPC_LOG(6, "VPC vpc_full_init success!");
    return 0;
}

static void vpc_query_state(int *state)
{
    if (state)
        *state = 17;
}
static void vpc_notify(int) {}
static int vpc_get_ver_magic(void) { return VPC_VER_MAGIC; }
static void vpc_drv_module_ref_ctrl(int op)
{
    if (op == 0)
        (void)try_module_get(THIS_MODULE);
    else if (op == 1) {
        if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    } else {
        VPC_LOG(3, "unsupport operate %d", op);
    }
}

static struct cmpi_module_info g_vpc_module = {
    .name = "quorlin",
    .mod_id = QM_ID_VPC_HW,
    .pfn_init = vpc_init,
    .pfn_exit = vpc_exit,
    .pfn_query_state = vpc_query_state,
    .pfn_notify = vpc_notify,
    .pfn_get_ver_magic = vpc_get_ver_magic,
    .pfn_module_ref_ctrl = vpc_drv_module_ref_ctrl,
    .pfn_full_init = vpc_full_init,
    .export_funcs = quorlin_export_funcs,
};

// ---------------------------------------------------------------- status listing
static int vpc_proc_show(osal_proc_entry_t *e)
{
    osal_seq_printf(e->seqfile, "\n[VPC] Version: [QmDVPP]\n\n");
    for (u32 d = 0; d < vpc_dev_num(); d++)
        for (u32 i = 0; i < g_vpc_limited_num; i++) {
            u32 chn = 0, state = VPC_HDL_INACTIVE;
            vpc_get_handle_state(d, i, &chn, &state);
            osal_seq_printf(e->seqfile, "%15s%12s\n", "HandleState", "vpc_chn_id");
            osal_seq_printf(e->seqfile, "%15d%12u\n", (int)state, chn);
        }
    osal_seq_printf(e->seqfile, "%15s", "HandleCtxSize");
    osal_seq_printf(e->seqfile, "%12u\n", (u32)sizeof(struct vpc_handle));
    return 0;
}

// ---------------------------------------------------------------- hardware and module init
static void vpc_hal_dev_exit(void)
{
    vpc_unregister_reports();
    vpc_hal_un_register_dms();
    // A load that fails after the registry's init powered the mode-0 cores
    // leaves none of them powered (an off request finds an unload's cores
    // already off).
    vpc_hal_power_down(0);
    dvpp_comm_register_bbox(DVPP_VPC, NULL, NULL, NULL);
    vpc_timeout_deinit();
    vpc_power_locks_deinit();
}

static int vpc_hal_dev_init(void)
{
    if (vpc_step_fails(1) || vpc_hal_parse_device_info() != 0)
        return -1;
    vpc_power_reset_state();
    vpc_dump_counts_reset();
    if (vpc_power_locks_init() != 0)
        return -1;
    if (vpc_timeout_init() != 0) {
        vpc_power_locks_deinit();
        return -1;
    }
    if (vpc_hal_register_dms() != 0) {
        VPC_LOG(3, "vpc regist dms fail.");
        vpc_timeout_deinit();
        vpc_power_locks_deinit();
        return -1;
    }
    vpc_hal_disable_unused_core_clock();
    vpc_register_reports();
    dvpp_comm_register_bbox(DVPP_VPC, vpc_hal_dump_reg, vpc_hal_dump_all_reg, vpc_hal_dump_reg_comm);
    return 0;
}

static osal_proc_entry_t *g_vpc_proc;

// The error-log limiter (7 points) and the dot counters (6) of every core,
// which the fault records use.
static void vpc_fault_stats_exit(void)
{
    for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++) {
        dvpp_dot_exit(QM_ID_VPC_HW, c);
        log_suppression_exit(QM_ID_VPC_HW, c);
    }
}

static int vpc_fault_stats_init(void)
{
    for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++)
        if (log_suppression_init(QM_ID_VPC_HW, c, 7) != 0 || dvpp_dot_init(QM_ID_VPC_HW, c, 6) != 0)
            return -1;
    return 0;
}

static void vpc_mod_exit(void)
{
    if (g_vpc_proc)
        osal_remove_proc_entry("quorlin", NULL);
    g_vpc_proc = NULL;
    cmpi_unregister_module(QM_ID_VPC_HW);
    vpc_fault_stats_exit();
    vpc_destroy_all_handle();
}

static int vpc_mod_init(void)
{
    if (vpc_create_all_handle_lock() != 0)
        return -1;
    int r = vpc_step_fails(2) ? -1 : cmpi_register_module(&g_vpc_module);
    if (r != 0) {
        VPC_LOG(3, "register vpc module fail! ret = %d", r);
        if (r > 0)
            cmpi_unregister_module(QM_ID_VPC_HW);
        vpc_destroy_all_handle();
        return -1;
    }
    g_vpc_proc = vpc_step_fails(3) ? NULL : osal_create_proc_entry("quorlin", NULL);
    if (!g_vpc_proc) {
        VPC_LOG(3, "create proc quorlin fail");
        vpc_mod_exit();
        return -1;
    }
    g_vpc_proc->read = vpc_proc_show;
    if (vpc_fault_stats_init() != 0) {
        VPC_LOG(3, "load quorlin.ko fail!");
        vpc_mod_exit();
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- platform driver
static bool pm_chip(void)
{
    u32 c = vpc_chip_type();
    return c == 1 || c == 2 || c == 3 || c == 5 || c == 6;
}
static int qmdvpp_vpc_suspend(struct device *) { return pm_chip() ? (int)vpc_hal_suspend() : 0; }
static int qmdvpp_vpc_resume(struct device *) { return pm_chip() ? (int)vpc_hal_resume() : 0; }
static void qmdvpp_vpc_shutdown(struct platform_device *) { (void)vpc_hal_suspend(); }

static const struct dev_pm_ops qmdvpp_vpc_pm_ops = {
    .suspend = qmdvpp_vpc_suspend,
    .resume = qmdvpp_vpc_resume,
};
static struct platform_driver qmdvpp_vpc_pm_driver = {
    .shutdown = qmdvpp_vpc_shutdown,
    .driver = {.name = "VPC", .pm = &qmdvpp_vpc_pm_ops},
};
static struct platform_device *g_vpc_pdev;
static u32 g_vpc_initd;

static int __init quorlin_init(void)
{
    u64 t0 = osal_asm_get_clock();
    VPC_LOG(6, "drv vpc mod init start.");
    vpc_bootdot_init(26, 0xA6145001, 1, 0xFFFFFFFF, 4);
    vpc_bootdot(26, 1, 0xFFFFFFFF, 0);
    vpc_ras_records_reset();
    g_vpc_initd = vpc_hal_check_required_initd();
    if (!g_vpc_initd) {
        vpc_bootdot(26, 1, 0xFFFFFFFF, 4);
        return 0;
    }
    if (vpc_hal_dev_init() != 0) {
        VPC_LOG(3, "vpc_drv_dev_init fail!");
        vpc_bootdot(26, 1, 0xFFFFFFFF, 4);
        return -1;
    }
    vpc_bootdot(26, 1, 0xFFFFFFFF, 1);
    if (vpc_mod_init() != 0) {
        VPC_LOG(3, "vpc_mod_init fail!");
        vpc_hal_dev_exit();
        vpc_bootdot(26, 1, 0xFFFFFFFF, 4);
        return -1;
    }
    vpc_bootdot(26, 1, 0xFFFFFFFF, 2);
    if (vpc_step_fails(4) || platform_driver_register(&qmdvpp_vpc_pm_driver) < 0) {
        VPC_LOG(3, "platform_driver_register fail!");
        vpc_mod_exit();
        vpc_hal_dev_exit();
        vpc_bootdot(26, 1, 0xFFFFFFFF, 4);
        return -1;
    }
    vpc_bootdot(26, 1, 0xFFFFFFFF, 3);
    g_vpc_pdev = vpc_step_fails(5) ? NULL : platform_device_register_simple("VPC", -1, NULL, 0);
    if (!g_vpc_pdev) {
        VPC_LOG(3, "register device fail!");
        platform_driver_unregister(&qmdvpp_vpc_pm_driver);
        vpc_mod_exit();
        vpc_hal_dev_exit();
        vpc_bootdot(26, 1, 0xFFFFFFFF, 4);
        return -1;
    }
    vpc_bootdot(26, 1, 0xFFFFFFFF, 4);
    g_is_depend_quorlin = 1;
    g_is_depend_chnl = 1;
    VPC_LOG(6, "drv vpc mod init ok.cost time %lluns", (unsigned long long)(osal_asm_get_clock() - t0));
    return 0;
}

static void __exit quorlin_exit(void)
{
    if (!g_vpc_initd)
        return;
    platform_device_unregister(g_vpc_pdev);
    g_vpc_pdev = NULL;
    platform_driver_unregister(&qmdvpp_vpc_pm_driver);
    vpc_mod_exit();
    vpc_hal_power_down(0);
    vpc_hal_dev_exit();
    g_is_depend_quorlin = 0;
    g_is_depend_chnl = 0;
}

module_init(quorlin_init);
module_exit(quorlin_exit);
MODULE_LICENSE("GPL");
