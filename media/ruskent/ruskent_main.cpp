// The JPEG encoder module frame: load and unload with their unwinding,
// the registry record and its callbacks, the export table, the power
// callbacks of the platform driver and the black-box dump pair.
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/slab.h>

#include "kaspind_perf.h"
#include "ruskent_internal.h"
#include "ulvaris.h"
#include "zelbrin.h"

// Brings the encoder up in a fixed order at load and publishes it to other modules as a record
// with callbacks and a function table. Load prepares the lock, probe, power, proc entry and timer
// before handing s_module to the registry; jpge_init runs from that record's init callback, not
// from load itself. Lookups of other modules go through jpege_table and cope with an absent table.
// g_jpege_mod_has_init links the init and exit callbacks, so a repeated call of either does no
// work. A platform device and driver pair carries the kernel's power events to the hardware layer.
struct jpege_chn_ctx *g_jpege_chn_ctx[JPEGE_MAX_CHN];
u32 g_jpege_chn_uniqe_index[JPEGE_MAX_CHN];
struct semaphore g_jpege_sem;
u32 g_jpege_is_working;
u32 g_jpege_mod_has_init;
struct jpege_mod_param g_jpege_mod_param[JPEGE_MAX_DEV][JPEGE_MAX_VF];

static u32 g_ref_cnt;
static DEFINE_SPINLOCK(g_ref_lock);
static struct platform_device *pm_dev;

// The result may be null, so callers test both the table and the slot before calling through it.
void **jpege_table(u32 mod_id) { return (void **)cmpi_get_module_func_by_id(mod_id); }

// Returns 0 when the system module or its slot is absent. Suspend and resume compare the result
// with 5, so in that case they leave the power state alone.
u32 jpege_chip_type(void)
{
    void **sys = jpege_table(QM_ID_SYS);
    if (!sys || !sys[SYS_DRV_GET_CHIP_TYPE])
        return 0;
    return ((u32(*)(void))sys[SYS_DRV_GET_CHIP_TYPE])();
}

// The video encoder's diagnostics records, found by name (none before the
// video encoder is loaded).
struct venc_dfx_info *jpege_dfx(s32 chn)
{
    if (chn < 0 || (u32)chn >= JPEGE_MAX_CHN)
        return NULL;
    // Looking the symbol up at run time avoids a link dependency, so this module can load without
    // the video encoder.
    auto *tbl = (struct venc_dfx_info *)__symbol_get("g_venc_dfx_info");
    if (!tbl)
        return NULL;
    __symbol_put("g_venc_dfx_info");
    return &tbl[chn];
}

// Never returns null: an out-of-range pair is logged and gets the entry of device 0, function 0.
struct jpege_mod_param *jpege_mod_param_with_vf(u32 dev, u32 vf)
{
    if (dev >= JPEGE_MAX_DEV || vf >= JPEGE_MAX_VF) {
        JPEGE_LOG(3, "param is illegal, device_id:%u should be [0, %u), and vf_id:%u should be [0, %u).", dev,
                  JPEGE_MAX_DEV, vf, JPEGE_MAX_VF);
        return &g_jpege_mod_param[0][0];
    }
    return &g_jpege_mod_param[dev][vf];
}

// ---------------------------------------------------------------- registry callbacks
static int jpege_init(void *)
{
    if (g_jpege_mod_has_init == 1) {
        JPEGE_LOG(4, "jpege has inited. ");
        return 0;
    }
    // On failure the flag stays 0, so a later init call tries again instead of returning early.
    if (jpge_init() != 0) {
        JPEGE_LOG(3, "jpege sys init failed!");
        return -1;
    }
    jpege_init_core_rate();
    g_jpege_mod_has_init = 1;
    jpege_start_timer_once_calc_core_use_ratio();
    return 0;
}

static void jpege_exit(void)
{
    if (g_jpege_mod_has_init) {
        jpge_exit();
        g_jpege_mod_has_init = 0;
    } else {
        JPEGE_LOG(4, "jpege has exited. ");
    }
}

static void jpege_query_state(int *state)
{
    void **ch = jpege_table(QM_ID_CHNL);
    if (!ch || !ch[CHNL_GET_VPU_STATE]) {
        JPEGE_LOG(3, "chnl isn't regist or unregist");
        *state = 17;
        return;
    }
    // Starts at 0 so that the test below has a defined value even if the call does not write it.
    u32 busy = 0;
    u32 r = ((decltype(&chnl_get_vpu_state))ch[CHNL_GET_VPU_STATE])(0x50, &busy);
    *state = (r == 1 || busy) ? 34 : 17;
}

// Op 0 takes a reference and op 1 drops one. The private count limits drops to references taken
// here: after two takes, a third drop finds 0 and leaves the kernel's module count alone. The lock
// makes the test, the decrement and the put one step.
void jpege_module_ref(int op)
{
    unsigned long flags;
    spin_lock_irqsave(&g_ref_lock, flags);
    if (op == 0) {
        __module_get(THIS_MODULE);
        g_ref_cnt++;
    } else if (op == 1) {
        if (g_ref_cnt > 0) {
            g_ref_cnt--;
            module_put(THIS_MODULE);
        }
    } else {
        JPEGE_LOG(3, "unsupport operate %d ", op);
    }
    spin_unlock_irqrestore(&g_ref_lock, flags);
}

static void jpege_module_ref_ctrl(int op) { jpege_module_ref(op); }
static int jpege_get_ver_magic(void) { return JPEGE_VER_MAGIC; }

// Changes the flag without running any setup or teardown. Storing 1 makes the next jpege_init
// return at once, and storing 0 makes the next jpege_exit skip jpge_exit.
void jpege_set_mod_is_inited(u32 v) { g_jpege_mod_has_init = v; }
u32 jpege_get_mod_is_inited(void) { return g_jpege_mod_has_init; }

// ---------------------------------------------------------------- export table
u32 jpege_sys_reset_chn(void) { return 0; }

// Position is the interface: callers pick a function by slot number, so entries must not be
// reordered or removed. The NULL keeps slot 22 empty and jpege_check_attr at slot 23; without it
// the later entries would each move down by one.
static void *jpege_export_funcs[JPEGE_EXPORT_SLOTS] = {
    (void *)jpege_create_chn,
    (void *)jpege_destroy_chn,
    (void *)jpege_reset_chn,
    (void *)jpege_set_chn_attr,
    (void *)jpege_get_chn_attr,
    (void *)jpege_insert_user_data,
    (void *)jpege_set_err_pack,
    (void *)jpege_get_bit_stream,
    (void *)jpege_put_bit_stream,
    (void *)jpege_start_one_frame,
    (void *)jpege_int_process,
    (void *)jpege_config_regs,
    (void *)jpege_read_regs,
    (void *)jpege_set_param,
    (void *)jpege_get_param,
    (void *)jpege_get_clear_stream_buf_flag,
    (void *)jpege_set_unique_id,
    (void *)jpege_get_unique_id,
    (void *)jpege_get_stream_info,
    (void *)jpege_get_stream_advance_info,
    (void *)jpege_get_jpeg_stream_buf_stat,
    (void *)jpege_sys_reset_chn,
    NULL,
    (void *)jpege_check_attr,
    (void *)jpege_reset_mod_para,
    (void *)jpege_set_mod_para,
    (void *)jpege_get_mod_para,
    (void *)jpege_proc_stream_buf_for_mpf,
    (void *)jpege_set_chn_param,
    (void *)jpege_get_chn_param,
    (void *)jpege_set_huffman_param,
    (void *)jpege_get_huffman_param,
    (void *)jpege_set_compact_param,
    (void *)jpege_check_buffer_size,
    (void *)jpege_profiling_data,
    (void *)jpege_update_int_err_record,
    (void *)jpege_bind_irq_to_cpu,
};

static struct cmpi_module_info s_module;

static void jpege_fill_module(void)
{
    memset(&s_module, 0, sizeof(s_module));
    strscpy(s_module.name, "jpege", sizeof(s_module.name));
    s_module.mod_id = QM_ID_JPEGE;
    s_module.pfn_init = jpege_init;
    s_module.pfn_exit = jpege_exit;
    s_module.pfn_query_state = jpege_query_state;
    s_module.pfn_get_ver_magic = jpege_get_ver_magic;
    s_module.pfn_module_ref_ctrl = jpege_module_ref_ctrl;
    s_module.export_funcs = jpege_export_funcs;
}

// ---------------------------------------------------------------- power callbacks
static void qmdvpp_jpege_shutdown(struct platform_device *)
{
    JPEGE_LOG(6, "JPEGE begin shutdown");
    jpege_hal_shutdown();
}

static int qmdvpp_jpege_suspend(struct device *)
{
    if (jpege_chip_type() != 5)
        return 0;
    JPEGE_LOG(6, "JPEGE begin suspend, power off");
    // The result is not passed on, so suspend goes ahead whatever power-down returns.
    jpege_hal_power_down();
    JPEGE_LOG(6, "JPEGE finish suspend ");
    return 0;
}

static int qmdvpp_jpege_resume(struct device *)
{
    if (jpege_chip_type() != 5)
        return 0;
    JPEGE_LOG(6, "JPEGE begin resume, power on");
    // Unlike suspend, a failure here is returned to the power management core.
    int r = jpege_hal_power_up();
    if (r == 0)
        JPEGE_LOG(6, "JPEGE finish resume");
    return r;
}

static const struct dev_pm_ops g_jpege_pm_ops = {
    .suspend = qmdvpp_jpege_suspend,
    .resume = qmdvpp_jpege_resume,
};

static struct platform_driver qmdvpp_jpege_pm_driver;

static int jpege_driver_device_register(void)
{
    memset(&qmdvpp_jpege_pm_driver, 0, sizeof(qmdvpp_jpege_pm_driver));
    qmdvpp_jpege_pm_driver.shutdown = qmdvpp_jpege_shutdown;
    qmdvpp_jpege_pm_driver.driver.name = "qmdvpp_jpege";
    qmdvpp_jpege_pm_driver.driver.pm = &g_jpege_pm_ops;
    if (platform_driver_register(&qmdvpp_jpege_pm_driver) != 0)
        return -1;
    // The device has the driver's name, which is how the platform bus pairs them; without a bound
    // device the power callbacks would not run. The id -1 gives the name no number suffix.
    pm_dev = platform_device_register_simple("qmdvpp_jpege", -1, NULL, 0);
    if (IS_ERR_OR_NULL(pm_dev)) {
        // An error pointer would pass the plain null test in the unregister function, so it is
        // replaced by null.
        pm_dev = NULL;
        platform_driver_unregister(&qmdvpp_jpege_pm_driver);
        return -1;
    }
    return 0;
}

static void jpege_driver_device_unregister(void)
{
    if (pm_dev)
        platform_device_unregister(pm_dev);
    pm_dev = NULL;
    platform_driver_unregister(&qmdvpp_jpege_pm_driver);
}

// The initialisers are positional and must follow the member order of the ops structure.
static const struct dvpp_performance_ops g_jpege_perf_ops = {jpege_get_usage_rate, jpege_get_single_core_usage_rate,
                                                            jpege_get_jpege_vf_id_by_core};

// ---------------------------------------------------------------- load and unload
static void jpege_module_exit(void)
{
    // Undoes fault registration, the registry record, the timer and the proc entry, in reverse
    // order of load. It stops there: power, probe and the clock lock are left to the caller, which
    // is either unload or the late failure path of load.
    jpege_un_register_dms();
    cmpi_unregister_module(QM_ID_JPEGE);
    jpege_timer_deinit();
    jpege_remove_proc();
}

// Gives each device and function pair the same starting values. Load calls it before registering
// the module, so the table is filled before the registry can hand out the accessors.
static void jpege_default_mod_params(void)
{
    for (u32 d = 0; d < JPEGE_MAX_DEV; d++)
        for (u32 v = 0; v < JPEGE_MAX_VF; v++)
            g_jpege_mod_param[d][v] = {1, 0, 1, 0};
}

// Each failure jumps to the label of the last step that succeeded, and the labels fall through in
// reverse order. If the timer fails, for example, control enters at undo_proc and then undoes the
// proc entry, power, probe and lock.
static int __init jpege_module_init_adapt(void)
{
    int ret = jpege_init_clk_spinlock();
    if (ret != 0) {
        JPEGE_LOG(3, "jpege_init_clk_spinlock failed!");
        return ret;
    }
    jpege_default_mod_params();
    ret = qmdvpp_jpege_probe();
    if (ret != 0) {
        JPEGE_LOG(3, "qmdvpp_jpege_probe failed!");
        goto undo_lock;
    }
    ret = jpege_hal_power_up();
    if (ret != 0) {
        JPEGE_LOG(3, "jpege_hal_power_up failed!");
        goto undo_probe;
    }
    ret = jpege_create_proc();
    if (ret != 0) {
        JPEGE_LOG(3, "jpege_module_init failed!");
        goto undo_power;
    }
    ret = jpege_timer_init();
    if (ret != 0) {
        JPEGE_LOG(3, "jpege_timer_init failed!");
        JPEGE_LOG(3, "jpege_module_init failed!");
        goto undo_proc;
    }
    jpege_fill_module();
    if (cmpi_register_module(&s_module) != 0) {
        JPEGE_LOG(3, "rgs module fail. ");
        JPEGE_LOG(3, "jpege_module_init failed!");
        // ret still holds 0 from the timer step; without this, load would report success after
        // unwinding.
        ret = -1;
        goto undo_timer;
    }
    sema_init(&g_jpege_sem, 1);
    // Chip types 4 and 5 register a fault handler that has nothing to do.
    ret = jpege_register_dms();
    if (ret != 0) {
        JPEGE_LOG(3, "jpege regist dms fail. ");
        JPEGE_LOG(3, "jpege_module_init failed!");
        goto undo_module;
    }
    if (jpege_driver_device_register() != 0) {
        JPEGE_LOG(3, "jpege_driver_device_register failed!");
        jpege_module_exit();
        ret = -1;
        // jpege_module_exit has already undone the steps down to the proc entry, so the jump skips
        // those labels; entering at undo_module would undo them twice.
        goto undo_power;
    }
    // From here on no step is checked for failure, which is why the labels below have no
    // counterpart for these two registrations.
    dvpp_comm_regist_performance_func(1, &g_jpege_perf_ops);
    jpege_register_bbox();
    JPEGE_LOG(6, "load jpege.ko OK!");
    return 0;

undo_module:
    cmpi_unregister_module(QM_ID_JPEGE);
undo_timer:
    jpege_timer_deinit();
undo_proc:
    jpege_remove_proc();
undo_power:
    jpege_hal_power_down();
undo_probe:
    qmdvpp_jpege_remove();
undo_lock:
    jpege_destory_clk_spinlock();
    return ret;
}

static void __exit jpege_module_exit_adapt(void)
{
    // The key 1 must match the one used at load. The usage-rate callbacks are withdrawn before
    // jpege_module_exit stops the timer.
    dvpp_comm_unregist_performance_func(1);
    jpege_module_exit();
    jpege_hal_power_down();
    qmdvpp_jpege_remove();
    jpege_destory_clk_spinlock();
    jpege_driver_device_unregister();
    jpege_unregister_bbox();
    JPEGE_LOG(6, "unload jpege.ko OK!");
}

module_init(jpege_module_init_adapt);
module_exit(jpege_module_exit_adapt);
MODULE_LICENSE("GPL");
