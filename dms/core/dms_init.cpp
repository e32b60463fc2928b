// The module entry of the host device manager: the exit notifier for user
// processes, the event configuration, the sub-module table run in order
// and undone in reverse, then event adaptation, the basic-information
// feature and the sysfs attributes.
#include <linux/errno.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/notifier.h>
#include <linux/pci.h>
#include <linux/profile.h>
#include <linux/sched.h>

#include <devdrv_pci_ids.h>
#include <grottel.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "dms_event_config.h"
#include "dms_init.h"

const struct dms_sub_module g_sub_table[DMS_SUB_MODULE_NUM] = {
    {dms_timer_init, dms_timer_uninit},
    {devdrv_manager_init, devdrv_manager_exit},
    {dms_power_init, dms_power_exit},
    {dms_product_init, dms_product_exit},
    {osc_freq_init, osc_freq_exit},
    {module_feature_auto_init, module_feature_auto_uninit},
};

// A process's main thread exiting: the framework drops what it holds for
// the process.
static int dms_release_prepare(struct notifier_block *nb, unsigned long action, void *data)
{
    struct task_struct *task = (struct task_struct *)data;

    (void)nb;
    (void)action;
    if (task && task->mm && task->tgid != 0 && task->tgid == task->pid)
        dms_event_release_proc(task->tgid);
    return 0;
}

static struct notifier_block dms_exit_notifier = {
    .notifier_call = dms_release_prepare,
    .priority = 0,
};

static int __init dms_init(void)
{
    int ret;
    int i;

    dms_debug("dms_init start.\n");
    ret = profile_event_register(PROFILE_TASK_EXIT, &dms_exit_notifier);
    if (ret) {
        dms_err("Register notify fail. (ret=%d)\n", ret);
        return ret;
    }
    ret = get_eventinfo_from_config();
    if (ret) {
        profile_event_unregister(PROFILE_TASK_EXIT, &dms_exit_notifier);
        dms_err("get_eventinfo_from_config failed. (ret=%d)\n", ret);
        return ret;
    }
    for (i = 0; i < DMS_SUB_MODULE_NUM; i++) {
        ret = g_sub_table[i].init();
        if (ret) {
            while (--i >= 0)
                g_sub_table[i].exit();
            profile_event_unregister(PROFILE_TASK_EXIT, &dms_exit_notifier);
            dms_err("init sub module failed. (ret=%d)\n", ret);
            return ret;
        }
    }
    (void)dms_event_adapt_init();
    (void)init_module_DMS_MODULE_BASIC_INFO();
    dms_sysfs_init();
    dms_info("Dms driver init success.\n");
    return 0;
}

static void __exit dms_exit(void)
{
    int i;

    dms_sysfs_uninit();
    dms_info("dms_exit start.\n");
    (void)exit_module_DMS_MODULE_BASIC_INFO();
    dms_event_adapt_exit();
    for (i = DMS_SUB_MODULE_NUM - 1; i >= 0; i--)
        g_sub_table[i].exit();
    profile_event_unregister(PROFILE_TASK_EXIT, &dms_exit_notifier);
    dms_info("Dms driver exit success.\n");
}

module_init(dms_init);
module_exit(dms_exit);

// The kernel loads the module when one of the accelerator's functions is
// present; the PCIe host link drives them, so no PCI driver is registered.
#define DMS_PCI_ENTRY(device, chip, vf) {PCI_DEVICE(DEVDRV_PCI_VENDOR_ID, device)},
static const struct pci_device_id dms_pci_tbl[] = {
    DEVDRV_PCI_FUNCTIONS(DMS_PCI_ENTRY)
    {PCI_DEVICE(0xFFFF, DEVDRV_PCI_DEVICE_PF_A)},
    {0},
};
MODULE_DEVICE_TABLE(pci, dms_pci_tbl);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("PELLARY driver");
MODULE_SOFTDEP("pre: grottel yorbane lindrove ravelund polvarik plimsor wexlan brackwen skelvin crellin tamsolt corvesh delmire");
