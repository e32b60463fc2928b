// The media common services module's frame: the registry record and the
// 14-slot export table of module id 68, the load sequence with its undo and
// the unload, the export lock, the virtual-time service, module reference
// control, the power-management driver and device "qmdvpp_comm" and the
// reboot notifier.
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/reboot.h>
#include <linux/string.h>

#include "kaspind_internal.h"

osal_mutex_t g_dvpp_comm_export_func_mutex;

// ---------------------------------------------------------------- test seam
// With the seam built in, a test makes one load step fail (load parameter
// fail_step) and reads from the log which steps a failed load ran ("d<n>")
// and undid ("u<n>").
#ifdef KASPIND_TEST_SEAM
static unsigned int fail_step;
module_param(fail_step, uint, 0444);
MODULE_PARM_DESC(fail_step, "test seam: the load step that fails (0: none)");
static char g_step_trace[512];
static void step_trace(char what, u32 step)
{
    size_t len = strlen(g_step_trace);
    if (len + 6 < sizeof(g_step_trace))
        snprintf(g_step_trace + len, sizeof(g_step_trace) - len, "%s%c%u", len ? " " : "", what, step);
}
static bool step_fails(u32 step) { return fail_step == step; }
#else
static inline void step_trace(char, u32) {}
static inline bool step_fails(u32) { return false; }
#endif
// Runs load step `n`: its result, or -1 when a test makes it fail.
#define LOAD_STEP(n, call) (step_trace('d', n), step_fails(n) ? -1 : (call))
#define UNDO_STEP(n, call) \
    do {                   \
        step_trace('u', n); \
        call;              \
    } while (0)

// ---------------------------------------------------------------- chip type
int dvpp_get_chip_type(u32 *chip_type)
{
    void **t = dvpp_sys_table();
    if (!t || !t[SYS_DRV_GET_CHIP_TYPE])
        return -1;
    *chip_type = ((u32(*)(void))t[SYS_DRV_GET_CHIP_TYPE])();
    return 0;
}

// ---------------------------------------------------------------- virtual time
typedef void (*ktime_virtual_fn)(struct timespec64 *ts);
static ktime_virtual_fn g_ktime_get_virtual_ts64;

u64 get_virtual_time_by_msec(void)
{
    ktime_virtual_fn fn = __atomic_load_n(&g_ktime_get_virtual_ts64, __ATOMIC_ACQUIRE);
    if (fn) {
        struct timespec64 ts = {0, 0};
        fn(&ts);
        return dvpp_ms_of_ts(ts.tv_sec, ts.tv_nsec);
    }
    osal_timeval_t tv = {0, 0};
    osal_gettimeofday(&tv);
    return dvpp_ms_of_tv(tv.tv_sec, tv.tv_usec);
}

static void virtual_time_get(void)
{
    ktime_virtual_fn fn = (ktime_virtual_fn)__symbol_get("ktime_get_virtual_ts64");
    __atomic_store_n(&g_ktime_get_virtual_ts64, fn, __ATOMIC_RELEASE);
    if (fn)
        COMM_LOG(6, "symbol ktime_get_virtual_ts64 exist in the OS.");
}

static void virtual_time_put(void)
{
    if (!g_ktime_get_virtual_ts64)
        return;
    __atomic_store_n(&g_ktime_get_virtual_ts64, (ktime_virtual_fn) nullptr, __ATOMIC_RELEASE);
    __symbol_put("ktime_get_virtual_ts64");
}

// ---------------------------------------------------------------- registry record
static int dvpp_common_cmpi_mod_init(void *arg)
{
    (void)arg;
    return 0;
}
static void dvpp_common_cmpi_mod_exit(void) {}
static int dvpp_common_cmpi_get_version_magic(void) { return DVPP_COMM_VER_MAGIC; }

// Taken when the first user opens the media system and dropped when the
// last one closes it; a drop never takes the count below 0.
static void dvpp_comm_module_ref_ctrl(int op)
{
    if (op == 0) {
        (void)try_module_get(THIS_MODULE);
    } else if (op == 1) {
        if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    } else {
        COMM_LOG(3, "unsupport operate %d", op);
    }
}

static void *dvpp_comm_export_funcs[DVPP_COMM_EXPORT_SLOTS] = {
    (void *)dvpp_smmu_bind,
    (void *)dvpp_comm_get_device_info,
    (void *)dvpp_smmu_unbind,
    (void *)get_smmu_num,
    (void *)get_smmu_domain,
    (void *)get_virtual_time_by_msec,
    (void *)jpege_hal_subctrl_power_up,
    (void *)jpege_hal_subctrl_power_down,
    (void *)jpegd_hal_subctrl_power_up,
    (void *)jpegd_hal_subctrl_power_down,
    nullptr,
    nullptr,
    nullptr,
    (void *)dvpp_calc_dev_id_to_pf_vf_id,
};

static struct cmpi_module_info dvpp_comm_module = {
    .name = "dvpp_comm",
    .mod_id = QM_ID_DVPP_COMM,
    .pfn_init = dvpp_common_cmpi_mod_init,
    .pfn_exit = dvpp_common_cmpi_mod_exit,
    .pfn_get_ver_magic = dvpp_common_cmpi_get_version_magic,
    .pfn_module_ref_ctrl = dvpp_comm_module_ref_ctrl,
    .export_funcs = dvpp_comm_export_funcs,
};

// ---------------------------------------------------------------- power management
static void qmdvpp_comm_shutdown(struct platform_device *pdev)
{
    (void)pdev;
    COMM_LOG(6, "sys shutdown start!");
    jpeg_subsys_exit();
}

static int qmdvpp_comm_suspend(struct device *dev)
{
    (void)dev;
    u32 chip_type = 0;
    if (dvpp_get_chip_type(&chip_type) != 0 || (chip_type != 5 && chip_type != 6))
        return 0;
    // The record comes through the module's own slot, as an engine reads it.
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM);
    if (!t || !t[DVPP_COMM_GET_DEVICE_INFO]) {
        COMM_LOG(3, "dvpp_comm_get_device_info is null!");
        return -1;
    }
    struct dvpp_device_info *info = ((struct dvpp_device_info * (*)(void)) t[DVPP_COMM_GET_DEVICE_INFO])();
    if (!info) {
        COMM_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    for (u32 i = 0; i < info->jpegd_info.module_num; i++) {
        int ret = jpegd_hal_subctrl_power_down(i);
        if (ret != 0) {
            COMM_LOG(3, "jpegd [%u] subctrl_power_down fail!", i);
            return ret;
        }
    }
    for (u32 i = 0; i < info->jpege_info.module_num; i++) {
        int ret = jpege_hal_subctrl_power_down(&info->jpege_info.module_info[i], i);
        if (ret != 0) {
            COMM_LOG(3, "jpege [%u] subctrl_power_down fail!", i);
            return ret;
        }
    }
    return 0;
}

static int qmdvpp_comm_resume(struct device *dev)
{
    (void)dev;
    int ret = jpeg_subsys_init();
    if (ret != 0) {
        COMM_LOG(3, "jpeg_subsys_init fail!");
        return ret;
    }
    u32 chip_type = 0;
    (void)dvpp_get_chip_type(&chip_type);
    COMM_LOG(6, "sys resume start bind cpu!");
    if (chip_type == 1 || chip_type == 2 || chip_type == 3 || chip_type == 6) {
        // Decoder, encoder, VPC channels: their bind callbacks re-bind the
        // engines' threads to their CPUs.
        static const u32 ids[] = {QM_ID_VDEC, QM_ID_VENC, QM_ID_VPC};
        for (u32 id : ids) {
            struct cmpi_module_info *m = cmpi_get_module_by_id(id);
            if (m && m->pfn_bind)
                m->pfn_bind();
        }
    }
    return 0;
}

static const struct dev_pm_ops qmdvpp_comm_pm_ops = {
    .suspend = qmdvpp_comm_suspend,
    .resume = qmdvpp_comm_resume,
};

static struct platform_driver qmdvpp_comm_pm_driver = {
    .shutdown = qmdvpp_comm_shutdown,
    .driver = {.name = "qmdvpp_comm", .pm = &qmdvpp_comm_pm_ops},
};
static struct platform_device *g_qmdvpp_comm_device;

// ---------------------------------------------------------------- reboot notifier
static int dvpp_comm_reboot_notify_handle(struct notifier_block *nb, unsigned long code, void *data)
{
    (void)nb;
    (void)code;
    (void)data;
    return NOTIFY_OK;
}
static struct notifier_block dvpp_comm_reboot_notifier = {
    .notifier_call = dvpp_comm_reboot_notify_handle,
    .priority = 0,
};

// ---------------------------------------------------------------- load and unload
static bool vpc_outside_this_core(void) { return osal_get_os_type() == 1 && device_get_vpc_in_zqvcore() == 0; }

static int dvpp_comm_init(void)
{
#ifdef KASPIND_TEST_SEAM
    g_step_trace[0] = '\0';
#endif
    u64 start = LOAD_STEP(1, osal_asm_get_clock());
    (void)LOAD_STEP(2, (virtual_time_get(), 0));
    if (LOAD_STEP(3, cmpi_get_module_func_by_id(QM_ID_SYS) ? 0 : -1) != 0) {
        COMM_LOG(3, "ulvaris module is not registed!");
        goto virtual_time;
    }
    if (LOAD_STEP(4, dvpp_common_device_info_init()) != 0) {
        COMM_LOG(3, "device info parse registe fail!");
        goto virtual_time;
    }
    step_trace('d', 5);
    if (vpc_outside_this_core()) {
        COMM_LOG(6, "vpc not on zqvcore ,not need init");
        // The exports stay callable here (engines register their calc
        // callbacks whatever the core), and they take the export mutex.
        if (osal_mutex_init(&g_dvpp_comm_export_func_mutex) != 0) {
            COMM_LOG(3, "init dvpp comm mutex lock fail!");
            goto device_info;
        }
        return 0;
    }
    if (LOAD_STEP(6, osal_mutex_init(&g_dvpp_comm_export_func_mutex)) != 0) {
        COMM_LOG(3, "init dvpp comm mutex lock fail!");
        goto device_info;
    }
    if (LOAD_STEP(7, register_reboot_notifier(&dvpp_comm_reboot_notifier)) != 0) {
        COMM_LOG(3, "pm registe notifier fail!");
        goto export_mutex;
    }
    if (LOAD_STEP(8, cmpi_register_module(&dvpp_comm_module)) != 0) {
        COMM_LOG(3, "registe dvppp comm module fail!");
        goto reboot_notifier;
    }
    g_is_depend_sys = 1;
    if (LOAD_STEP(9, dvpp_module_cpu_mask_init()) != 0) {
        COMM_LOG(3, "vpu cpu mask init fail!");
        goto registry;
    }
    (void)LOAD_STEP(10, (load_vmng_func(), 0));
    if (LOAD_STEP(11, platform_driver_register(&qmdvpp_comm_pm_driver)) != 0) {
        COMM_LOG(3, "register fail!");
        goto vmng;
    }
    g_qmdvpp_comm_device = step_fails(12) ? nullptr : platform_device_register_simple("qmdvpp_comm", -1, NULL, 0);
    step_trace('d', 12);
    if (IS_ERR_OR_NULL(g_qmdvpp_comm_device)) {
        g_qmdvpp_comm_device = nullptr;
        COMM_LOG(3, "register device fail!");
        goto pm_driver;
    }
    if (LOAD_STEP(13, load_dvpp_pfstat_func()) != 0) {
        COMM_LOG(3, "load_dvpp_pfstat_func fail!");
        goto pm_device;
    }
    if (LOAD_STEP(14, jpegd_subctrl_init_clk_spinlock()) != 0) {
        COMM_LOG(3, "jpegd_subctrl_init_clk_spinlock failed!");
        goto pfstat;
    }
    if (LOAD_STEP(15, jpege_subctrl_init_clk_spinlock()) != 0) {
        COMM_LOG(3, "jpege_subctrl_init_clk_spinlock failed!");
        goto jpegd_locks;
    }
    if (LOAD_STEP(16, jpeg_subsys_init()) != 0) {
        COMM_LOG(3, "jpeg_subsys_init fail!");
        goto jpege_locks;
    }
    (void)LOAD_STEP(17, (load_ddr_adjust_freq_func(), 0));
    (void)LOAD_STEP(18, dvpp_black_box_init());
    (void)LOAD_STEP(19, dvpp_comm_register_icm());
    (void)LOAD_STEP(20, (dms_dvpp_init(), 0));
    if (LOAD_STEP(21, dvpp_register_safetyfault_mgr()) != 0) {
        COMM_LOG(3, "dvpp_register_safetyfault_mgr fail!");
        goto dms;
    }
    if (LOAD_STEP(22, dvpp_comm_profiling_init()) != 0) {
        COMM_LOG(3, "dvpp_profiling_comm init fail!");
        goto safety;
    }
    (void)LOAD_STEP(23, dvpp_performance_init());
    step_trace('d', 24);
    COMM_LOG(6, "load dvpp_comm success!cost time %lluns", (unsigned long long)(osal_asm_get_clock() - start));
    return 0;

safety:
    UNDO_STEP(21, dvpp_unregister_safetyfault_mgr());
dms:
    UNDO_STEP(20, dms_dvpp_exit());
    UNDO_STEP(19, dvpp_comm_unregister_icm());
    UNDO_STEP(18, dvpp_black_box_deinit());
    UNDO_STEP(17, unload_ddr_adjust_freq_func());
    UNDO_STEP(16, jpeg_subsys_exit());
jpege_locks:
    UNDO_STEP(15, jpege_subctrl_destory_clk_spinlock());
jpegd_locks:
    UNDO_STEP(14, jpegd_subctrl_destory_clk_spinlock());
pfstat:
    UNDO_STEP(13, unload_dvpp_pfstat_func());
pm_device:
    UNDO_STEP(12, platform_device_unregister(g_qmdvpp_comm_device));
    g_qmdvpp_comm_device = nullptr;
pm_driver:
    UNDO_STEP(11, platform_driver_unregister(&qmdvpp_comm_pm_driver));
vmng:
    UNDO_STEP(10, unload_vmng_func());
    UNDO_STEP(9, dvpp_module_cpu_mask_uninit());
registry:
    g_is_depend_sys = 0;
    UNDO_STEP(8, cmpi_unregister_module(QM_ID_DVPP_COMM));
reboot_notifier:
    UNDO_STEP(7, unregister_reboot_notifier(&dvpp_comm_reboot_notifier));
export_mutex:
    UNDO_STEP(6, osal_mutex_destroy(&g_dvpp_comm_export_func_mutex));
device_info:
    UNDO_STEP(4, dvpp_common_device_info_deinit());
virtual_time:
    UNDO_STEP(2, virtual_time_put());
#ifdef KASPIND_TEST_SEAM
    COMM_LOG(3, "load steps: %s", g_step_trace);
#endif
    return -1;
}

static void dvpp_comm_exit(void)
{
    if (vpc_outside_this_core()) {
        COMM_LOG(6, "vpc not on zqvcore ,not need exit");
        osal_mutex_destroy(&g_dvpp_comm_export_func_mutex);
    } else {
        dvpp_performance_deinit();
        dvpp_comm_profiling_exit();
        dvpp_unregister_safetyfault_mgr();
        dms_dvpp_exit();
        dvpp_comm_unregister_icm();
        dvpp_black_box_deinit();
        unload_dvpp_pfstat_func();
        unload_ddr_adjust_freq_func();
        jpeg_subsys_exit();
        jpege_subctrl_destory_clk_spinlock();
        jpegd_subctrl_destory_clk_spinlock();
        platform_device_unregister(g_qmdvpp_comm_device);
        g_qmdvpp_comm_device = nullptr;
        platform_driver_unregister(&qmdvpp_comm_pm_driver);
        unload_vmng_func();
        dvpp_module_cpu_mask_uninit();
        g_is_depend_sys = 0;
        cmpi_unregister_module(QM_ID_DVPP_COMM);
        unregister_reboot_notifier(&dvpp_comm_reboot_notifier);
        osal_mutex_destroy(&g_dvpp_comm_export_func_mutex);
    }
    dvpp_common_device_info_deinit();
    virtual_time_put();
}

static int __init kaspind_init(void) { return dvpp_comm_init(); }
static void __exit kaspind_exit(void) { dvpp_comm_exit(); }

module_init(kaspind_init);
module_exit(kaspind_exit);
MODULE_LICENSE("GPL");
