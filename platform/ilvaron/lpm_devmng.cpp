// Low-power management module: the platform driver, its table of 24
// sub-modules run in order and undone newest first, the common device
// data (device count, chip and die ids) and the system-sleep notifier.
#include <linux/io.h>
#include <linux/kallsyms.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/suspend.h>

#include "cadwenor.h"
#include "ilvaron_internal.h"

// ---------------------------------------------------------------- table runners
int lpm_devmng_module_init(const struct lpm_module_row *table, u32 num, void *param, u32 param_num)
{
    // Declared outside the loop because it outlives it: after a failure it names the failing row
    // and is where the rollback starts.
    u32 i;
    int ret = 0;
    for (i = 0; i < num; i++) {
        // A row without init counts as done, so its exit still runs if a later row fails.
        if (!table[i].init)
            continue;
        ret = table[i].init(param, param_num);
        if (ret != 0)
            break;
    }
    // Reached the end without a break, which also covers an empty table.
    if (i == num)
        return 0;
    lpm_err("lpm %s module init failed, ret=%d\n", table[i].name, ret);
    // The failing row undid itself; only the rows before it are undone.
    while (i-- > 0) {
        if (!table[i].exit)
            continue;
        // Gets the same parameter as init did, so a per-device table is rolled back for the device
        // that failed. With a failure in row 4 the exits run for rows 3, 2, 1 and 0. A failing
        // exit is logged and the rollback goes on.
        int r = table[i].exit(param, param_num);
        if (r != 0)
            lpm_err("lpm %s rollback module init failed, ret=%d\n", table[i].name, r);
    }
    // The row's own error code is only in the log; callers see -1 whatever it was.
    return -1;
}

// Runs the exits from the last row to the first, so a sub-module goes before the ones it was built
// on. One failure does not stop the walk: the remaining rows are still undone and the result
// becomes -1.
int lpm_devmng_module_uninit(const struct lpm_module_row *table, u32 num, void *param, u32 param_num)
{
    int result = 0;
    // The test comes before the decrement, so the body sees num - 1 down to 0 and the unsigned
    // index is never used after wrapping. With num 0 the body does not run.
    for (u32 i = num; i-- > 0;) {
        if (!table[i].exit)
            continue;
        int r = table[i].exit(param, param_num);
        if (r != 0) {
            lpm_err("lpm %s module uninit failed, ret=%d\n", table[i].name, r);
            result = -1;
        }
    }
    return result;
}

// ---------------------------------------------------------------- common data
typedef int (*lpm_chip_die_fn)(u32 dev_id, u32 *chip_id, u32 *die_id);

struct lpm_syscnt_rec {
    // NULL means not mapped, and the exit then has nothing to unmap.
    void __iomem *addr;
    u32 freq;
};

struct lpm_comm_dev {
    u32 chip_id;
    u32 die_id;
    struct lpm_syscnt_rec syscnt;
};

struct lpm_comm_priv {
    u32 dev_num;
    lpm_chip_die_fn get_chip_die_id;
    // Only the first dev_num records are filled in; the array itself has room for the largest
    // count the probe accepts.
    struct lpm_comm_dev dev[LPM_MAX_DEV_NUM];
};

// Starts out all zero, so until lpm_common_probe has stored a count every device id is refused.
static struct lpm_comm_priv g_lpm_comm;

u32 lpm_common_get_dev_num(void) { return g_lpm_comm.dev_num; }

// Ids count from 0: with dev_num 1, id 0 passes and id 1 does not. As the id is unsigned, one
// comparison is enough.
bool lpm_common_check_dev_id(u32 dev_id) { return dev_id < g_lpm_comm.dev_num; }

static int lpm_common_get_opt_hook(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    // Bound by name: the device manager may be built without the query.
    void *fn = __symbol_get("devdrv_get_chip_die_id");
    // Binding by name moves a missing query from load time to here, but it is still an error: this
    // row fails, and with it the common probe and the driver's probe.
    if (!fn) {
        lpm_err("can not find devdrv get chip die id\n");
        return -1;
    }
    // The lookup yields an untyped pointer, so the compiler cannot check that lpm_chip_die_fn
    // matches the exported function. A change to its signature has to be made in both places.
    g_lpm_comm.get_chip_die_id = (lpm_chip_die_fn)fn;
    return 0;
}

static int lpm_common_put_opt_hook(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    // Puts the symbol only if it was got, and clears the pointer afterwards, so the reference
    // count stays balanced even if this runs twice.
    if (g_lpm_comm.get_chip_die_id) {
        __symbol_put("devdrv_get_chip_die_id");
        g_lpm_comm.get_chip_die_id = NULL;
    }
    return 0;
}

// Turns the generic row parameter into a device id. The parameter has to point to a u64, not a
// u32, because eight bytes are read through it, and the count has to be exactly 1. On failure
// *dev_id is left unset, so callers must stop there.
static int lpm_common_parse_dev_id(void *param, u32 param_num, u32 *dev_id)
{
    if (!param || param_num != 1) {
        lpm_err("common check dev id failed, param is null or param_num is out of range, param_num=%u\n", param_num);
        lpm_err("lpm common param parse dev_id failed, param_num=%u\n", param_num);
        return -1;
    }
    u64 id = *(u64 *)param;
    // Compared in 64 bits, before the cast: 0x100000000 would otherwise shrink to 0 and pass as
    // the first device.
    if (id >= g_lpm_comm.dev_num) {
        lpm_err("dev_id=%u is out of range, dev_num=%u\n", (u32)id, g_lpm_comm.dev_num);
        lpm_err("lpm common param parse dev_id failed, param_num=%u\n", param_num);
        return -1;
    }
    *dev_id = (u32)id;
    return 0;
}

static int lpm_common_init_chip_die_id(void *param, u32 param_num)
{
    u32 dev_id, chip_id = 0, die_id = 0;
    if (lpm_common_parse_dev_id(param, param_num, &dev_id) != 0)
        return -1;
    // The pointer is set by then, because the probe runs comm_init_table before any row of
    // dev_init_table.
    int ret = g_lpm_comm.get_chip_die_id(dev_id, &chip_id, &die_id);
    if (ret != 0) {
        lpm_err("dev_id=%u get chip die id failed, ret=%d\n", dev_id, ret);
        return -1;
    }
    // Stored only after the query succeeded, so a failed one leaves the device's record as it was.
    g_lpm_comm.dev[dev_id].chip_id = chip_id;
    g_lpm_comm.dev[dev_id].die_id = die_id;
    return 0;
}

static int lpm_common_init_syscnt_addr(void *param, u32 param_num)
{
    u32 dev_id;
    if (lpm_common_parse_dev_id(param, param_num, &dev_id) != 0)
        return -1;
    // The system counter is not mapped on this chip: the record stays clear.
    g_lpm_comm.dev[dev_id].syscnt.addr = NULL;
    g_lpm_comm.dev[dev_id].syscnt.freq = 0;
    return 0;
}

static int lpm_common_uninit_syscnt_addr(void *param, u32 param_num)
{
    u32 dev_id;
    if (lpm_common_parse_dev_id(param, param_num, &dev_id) != 0)
        return -1;
    struct lpm_syscnt_rec *rec = &g_lpm_comm.dev[dev_id].syscnt;
    if (rec->addr)
        iounmap(rec->addr);
    // Cleared after unmapping, so that a second run finds NULL and does not unmap the same address
    // again.
    rec->addr = NULL;
    rec->freq = 0;
    return 0;
}

// Run once for the whole module, before the per-device rows and undone after them, since those
// call through the hook it fetches.
static const struct lpm_module_row comm_init_table[] = {
    {"common opt hook", lpm_common_get_opt_hook, lpm_common_put_opt_hook},
};

// Run once per device with a pointer to its id. The chip and die ids hold no resource, so that row
// has no exit.
static const struct lpm_module_row dev_init_table[] = {
    {"common chip die id", lpm_common_init_chip_die_id, NULL},
    {"common syscnt addr", lpm_common_init_syscnt_addr, lpm_common_uninit_syscnt_addr},
};

// Stores the device count, fetches the hook, then sets up each device in turn. If anything fails,
// what was already set up is undone before returning, because the table runner does not call the
// exit of the row that failed.
int lpm_common_probe(void *param, u32 param_num)
{
    if (!param || param_num != 1) {
        lpm_err("common check dev num failed, param is null or param_num is out of range, param_num=%u\n", param_num);
        lpm_err("lpm common probe check dev_num failed, ret=%d, param_num=%u\n", -EINVAL, param_num);
        return -1;
    }
    // The driver's probe widens its u32 count to a u64 for this read.
    u64 dev_num = *(u64 *)param;
    if (dev_num > LPM_MAX_DEV_NUM) {
        lpm_err("dev_num=%u is out of range, max_dev_num=%u\n", (u32)dev_num, LPM_MAX_DEV_NUM);
        lpm_err("lpm common probe check dev_num failed, ret=%d, param_num=%u\n", -EINVAL, param_num);
        return -1;
    }
    // Has to be stored before the per-device rows run, because they check their id against it. A
    // count of 0 is accepted: the device loop is then empty and the probe succeeds.
    g_lpm_comm.dev_num = (u32)dev_num;
    int ret = lpm_devmng_module_init(comm_init_table, ARRAY_SIZE(comm_init_table), NULL, 0);
    if (ret != 0) {
        lpm_err("lpm common init module failed, ret=%d, table_num=%u\n", ret, (u32)ARRAY_SIZE(comm_init_table));
        lpm_err("lpm common init module failed, ret=%d\n", -1);
        lpm_err("lpm common init priv data failed, ret=%d\n", -1);
        return -1;
    }
    lpm_info("lpm common init success, dev_num=%u\n", g_lpm_comm.dev_num);
    for (u64 id = 0; id < g_lpm_comm.dev_num; id++) {
        // The loop counter itself is the row parameter, which is why it is a u64.
        ret = lpm_devmng_module_init(dev_init_table, ARRAY_SIZE(dev_init_table), &id, 1);
        if (ret == 0) {
            lpm_info("lpm common dev init success, dev_id=%u, chip_id=%u, die_id=%u\n", (u32)id,
                     g_lpm_comm.dev[id].chip_id, g_lpm_comm.dev[id].die_id);
            continue;
        }
        lpm_err("lpm common init dev module failed, ret=%d, table_num=%u, dev_id=%u\n", ret,
                (u32)ARRAY_SIZE(dev_init_table), (u32)id);
        // The runner has already undone the rows of the failing device, so only lower ids are
        // left. If device 1 fails, just device 0 is undone here; if device 0 fails, none is.
        for (u64 done = 0; done < id; done++) {
            if (lpm_devmng_module_uninit(dev_init_table, ARRAY_SIZE(dev_init_table), &done, 1) != 0)
                lpm_err("lpm common rollback dev module init failed, ret=%d\n", -1);
        }
        // Last, so the hook is released only after the devices are undone.
        lpm_devmng_module_uninit(comm_init_table, ARRAY_SIZE(comm_init_table), NULL, 0);
        lpm_err("lpm common init dev module failed, ret=%d\n", -1);
        lpm_err("lpm common init priv data failed, ret=%d\n", -1);
        return -1;
    }
    lpm_info("lpm common probe success\n");
    return 0;
}

// Called with NULL and 0 on removal but with the probe's parameter on rollback, so it reads
// neither and takes the stored device count instead.
int lpm_common_remove(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    for (u64 id = 0; id < g_lpm_comm.dev_num; id++) {
        int ret = lpm_devmng_module_uninit(dev_init_table, ARRAY_SIZE(dev_init_table), &id, 1);
        if (ret != 0) {
            lpm_err("lpm common uninit dev module failed, ret=%d, table_num=%u, dev_id=%u\n", ret,
                    (u32)ARRAY_SIZE(dev_init_table), (u32)id);
            lpm_err("lpm common uninit dev module failed, ret=%d\n", ret);
        }
    }
    int ret = lpm_devmng_module_uninit(comm_init_table, ARRAY_SIZE(comm_init_table), NULL, 0);
    if (ret != 0) {
        lpm_err("lpm common uninit module failed, ret=%d, table_num=%u\n", ret, (u32)ARRAY_SIZE(comm_init_table));
        lpm_err("lpm common uninit module failed, ret=%d\n", ret);
    }
    lpm_info("lpm common remove success\n");
    // Failures above are only logged. The caller sees success and goes on to the earlier rows.
    return 0;
}

// ---------------------------------------------------------------- placeholders
// Sub-modules of other chips: they keep their rows and succeed without work.
#define LPM_PLACEHOLDER(init_fn, exit_fn)                   \
    static int init_fn(void *param, u32 param_num)          \
    {                                                       \
        (void)param;                                        \
        (void)param_num;                                    \
        return 0;                                           \
    }                                                       \
    static int exit_fn(void *param, u32 param_num)          \
    {                                                       \
        (void)param;                                        \
        (void)param_num;                                    \
        return 0;                                           \
    }

// Each use defines one init and exit pair. Returning 0 matters: any other value from an init would
// make the runner roll back the whole table.
LPM_PLACEHOLDER(lpm_devmng_debugfs_init, lpm_devmng_debugfs_exit)
LPM_PLACEHOLDER(lpm_ipc_probe, lpm_ipc_remove)
LPM_PLACEHOLDER(lpm_idle_probe, lpm_idle_remove)
LPM_PLACEHOLDER(lpm_profile_probe, lpm_profile_remove)
LPM_PLACEHOLDER(lpm_suspend_probe, lpm_suspend_remove)
LPM_PLACEHOLDER(lpm_soc_stress_probe, lpm_soc_stress_remove)
LPM_PLACEHOLDER(lpm_lptest_init, lpm_lptest_exit)
LPM_PLACEHOLDER(lpm_turbo_probe, lpm_turbo_remove)
LPM_PLACEHOLDER(lpm_vrd_upgrade_probe, lpm_vrd_upgrade_remove)
LPM_PLACEHOLDER(lpm_frequency_probe, lpm_frequency_remove)
LPM_PLACEHOLDER(lpm_temperature_probe, lpm_temperature_remove)
LPM_PLACEHOLDER(lpm_health_status_probe, lpm_health_status_remove)
LPM_PLACEHOLDER(lpm_volt_current_probe, lpm_volt_current_remove)
LPM_PLACEHOLDER(lpm_acg_cnt_probe, lpm_acg_cnt_remove)
LPM_PLACEHOLDER(lpm_temp_threshold_probe, lpm_temp_threshold_remove)
LPM_PLACEHOLDER(lpm_bist_init, lpm_bist_uninit)
LPM_PLACEHOLDER(lpm_soc_sensor_probe, lpm_soc_sensor_remove)
LPM_PLACEHOLDER(lpm_voltage_probe, lpm_voltage_remove)
LPM_PLACEHOLDER(lpm_flash_probe, lpm_flash_remove)

static const struct lpm_module_row lpm_devmng_init_table[LPM_INIT_TABLE_NUM] = {
    {"init debugfs", lpm_devmng_debugfs_init, lpm_devmng_debugfs_exit},
    {"init common", lpm_common_probe, lpm_common_remove},
    {"init sharemem", lpm_sharemem_probe, lpm_sharemem_remove},
    {"init stats", lpm_statistics_probe, lpm_statistics_remove},
    {"init dsmi", lpm_dsmi_probe, lpm_dsmi_remove},
    {"init ipc", lpm_ipc_probe, lpm_ipc_remove},
    {"init idle", lpm_idle_probe, lpm_idle_remove},
    {"init profile", lpm_profile_probe, lpm_profile_remove},
    {"init suspend", lpm_suspend_probe, lpm_suspend_remove},
    {"init aic_freq", lpm_aic_freq_probe, lpm_aic_freq_remove},
    {"init stress", lpm_soc_stress_probe, lpm_soc_stress_remove},
    {"init lptest", lpm_lptest_init, lpm_lptest_exit},
    {"init turbo", lpm_turbo_probe, lpm_turbo_remove},
    {"init vrd_up", lpm_vrd_upgrade_probe, lpm_vrd_upgrade_remove},
    {"init frequency", lpm_frequency_probe, lpm_frequency_remove},
    {"init temperature", lpm_temperature_probe, lpm_temperature_remove},
    {"init health", lpm_health_status_probe, lpm_health_status_remove},
    {"init volt_curr", lpm_volt_current_probe, lpm_volt_current_remove},
    {"init acg_cnt", lpm_acg_cnt_probe, lpm_acg_cnt_remove},
    {"init temp_thold", lpm_temp_threshold_probe, lpm_temp_threshold_remove},
    {"init bist", lpm_bist_init, lpm_bist_uninit},
    {"init sensor", lpm_soc_sensor_probe, lpm_soc_sensor_remove},
    {"init voltage", lpm_voltage_probe, lpm_voltage_remove},
    {"init flash", lpm_flash_probe, lpm_flash_remove},
};

// ---------------------------------------------------------------- sleep notifier
static int lpm_devmng_notify_nb(struct notifier_block *nb, unsigned long event, void *data)
{
    (void)nb;
    (void)data;
    switch (event) {
    case PM_SUSPEND_PREPARE:
        // Before sleep only the statistics are told; the frequency code is called on wake-up
        // alone.
        lpm_statistics_suspend_prepare();
        return NOTIFY_OK;
    case PM_POST_SUSPEND:
        lpm_aic_freq_post_suspend();
        lpm_statistics_post_suspend();
        return NOTIFY_OK;
    default:
        // Other sleep events are not handled here, and this value tells the notifier chain so
        // without stopping it.
        return NOTIFY_DONE;
    }
}

// Notifiers with a higher priority run first, so this one is called ahead of those left at the
// default of 0.
static struct notifier_block lpm_idle_pm_nb = {
    .notifier_call = lpm_devmng_notify_nb,
    .priority = 1,
};

// ---------------------------------------------------------------- driver
static int lpm_devmng_exit_module(void)
{
    // There is no parameter at this point, so the exits in the table must cope with NULL and 0.
    int ret = lpm_devmng_module_uninit(lpm_devmng_init_table, LPM_INIT_TABLE_NUM, NULL, 0);
    if (ret != 0)
        lpm_err("lpm devmng module remove failed, ret=%d, table_num=%u\n", ret, LPM_INIT_TABLE_NUM);
    return ret;
}

static int lpm_devmng_probe(struct platform_device *pdev)
{
    if (!pdev) {
        lpm_err("lpm devmng probe parameter invalid\n");
        return -1;
    }
    u32 num = 0;
    int ret = devdrv_get_devnum(&num);
    if (ret != 0) {
        lpm_err("devdrv_get_devnum failed, ret=%d\n", ret);
        lpm_err("get devnum failed, ret=%d\n", ret);
        // Passes the device manager's own code on, whereas the later failures in this probe all
        // return -1.
        return ret;
    }
    // Checked before any sub-module runs. The common probe applies the same limit to the value it
    // is handed.
    if (num > LPM_MAX_DEV_NUM) {
        lpm_err("dev_num is out of range, dev_num=%u\n", num);
        lpm_err("get devnum failed, ret=%d\n", -1);
        return -1;
    }
    u64 dev_num = num;
    // The parameter points to a local variable, so a sub-module has to copy the count and must not
    // keep the pointer. The common row is second in the table, ahead of the rows that do real work
    // with devices.
    ret = lpm_devmng_module_init(lpm_devmng_init_table, LPM_INIT_TABLE_NUM, &dev_num, 1);
    if (ret != 0) {
        lpm_err("lpm devmng module probe failed, ret=%d, table_num=%u\n", ret, LPM_INIT_TABLE_NUM);
        lpm_err("lpm devmng init module failed, ret=%d\n", -1);
        return -1;
    }
    // Registered only once all sub-modules are up, because the callback goes straight into the
    // frequency and statistics code.
    ret = register_pm_notifier(&lpm_idle_pm_nb);
    if (ret != 0) {
        lpm_err("lpm devmng register pm notifier failed, ret=%d\n", ret);
        lpm_err("lpm idle register notifier failed, ret=%d\n", -1);
        // A failed probe is not followed by a remove, so the sub-modules have to be undone here.
        lpm_devmng_module_uninit(lpm_devmng_init_table, LPM_INIT_TABLE_NUM, NULL, 0);
        lpm_err("lpm devmng driver probe failed.\n");
        return -1;
    }
    // The device core owns the name; the platform device's own name (the
    // one it was matched by) stays as it is.
    dev_set_name(&pdev->dev, "lpmdevmng");
    lpm_info("lpm devmng driver probe success, dev_num=%u, dev name=%s.\n", num, dev_name(&pdev->dev));
    return 0;
}

static int lpm_devmng_remove(struct platform_device *pdev)
{
    if (!pdev) {
        lpm_err("lpm devmng remove parameter invalid\n");
        return -1;
    }
    int ret = lpm_devmng_exit_module();
    if (ret != 0)
        lpm_err("lpm devmng exit module failed, ret=%d\n", ret);
    ret = unregister_pm_notifier(&lpm_idle_pm_nb);
    if (ret != 0) {
        lpm_err("lpm devmng unregister pm notifier failed, ret=%d\n", ret);
        lpm_err("lpm unregister notifier failed, ret=%d\n", -1);
    }
    lpm_info("lpm devmng driver remove end.\n");
    // Errors on the way out are logged only, so the removal is reported as done either way.
    return 0;
}

static void lpm_devmng_shutdown(struct platform_device *pdev)
{
    if (!pdev) {
        lpm_err("lpm devmng shutdown parameter invalid\n");
        return;
    }
    lpm_info("lpm devmng driver shutdown success.\n");
}

// Only logs. The work around system sleep is done in the notifier, not in these device callbacks.
static int lpm_devmng_suspend(struct device *dev)
{
    if (!dev) {
        lpm_err("lpm devmng suspend parameter invalid\n");
        return -1;
    }
    lpm_info("lpm devmng driver suspend success.\n");
    return 0;
}

static int lpm_devmng_resume(struct device *dev)
{
    if (!dev) {
        lpm_err("lpm devmng resume parameter invalid\n");
        return -1;
    }
    lpm_info("lpm devmng driver resume success.\n");
    return 0;
}

// The same two functions serve suspend to memory and hibernation: freeze and poweroff count as
// going down, thaw and restore as coming back.
static const struct dev_pm_ops lpm_devmng_ops = {
    .suspend = lpm_devmng_suspend,
    .resume = lpm_devmng_resume,
    .freeze = lpm_devmng_suspend,
    .thaw = lpm_devmng_resume,
    .poweroff = lpm_devmng_suspend,
    .restore = lpm_devmng_resume,
};

static const struct of_device_id lpm_devmng_of_match_dp[] = {
    {.compatible = "qlom,lpm_dev_manager"},
    {},
};
MODULE_DEVICE_TABLE(of, lpm_devmng_of_match_dp);

static struct platform_driver lpm_devmng_driver = {
    .probe = lpm_devmng_probe,
    .remove = lpm_devmng_remove,
    .shutdown = lpm_devmng_shutdown,
    .driver =
        {
            .name = "[ILVARON]",
            .of_match_table = lpm_devmng_of_match_dp,
            .pm = &lpm_devmng_ops,
        },
};

static int __init lpm_devmng_init(void)
{
    // A matching device that already exists can be probed inside this call, so whatever the probe
    // needs has to be ready before it.
    int ret = platform_driver_register(&lpm_devmng_driver);
    if (ret != 0) {
        lpm_err("register lpm_devmng_driver failed, ret=%d\n", ret);
        return ret;
    }
    lpm_info("lpm devmng init success\n");
    return 0;
}

static void __exit lpm_devmng_exit(void)
{
    // Unbinds the device first, which runs lpm_devmng_remove and so undoes the sub-modules before
    // the module's code goes away.
    platform_driver_unregister(&lpm_devmng_driver);
    lpm_info("lpm devmng exit success\n");
}

module_init(lpm_devmng_init);
module_exit(lpm_devmng_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("low-power management");
