// Memory RAS module entry and exit: the parts start in a fixed order and a
// failed start undoes the started ones, newest first; exit stops them in
// reverse start order, so nothing still running reaches a stopped part.
#include <linux/module.h>

#include "salvoth_ddr.h"

static int __init memory_init(void)
{
    int ret = ecc_isolation_init();

    if (ret != 0) {
        mem_err("Failed to init ecc isolation. (ret=%d)", ret);
        goto fail;
    }
    ret = memory_safety_ras_init();
    if (ret != 0) {
        mem_err("Failed to init memory safety_ras. (ret=%d)", ret);
        goto undo_ecc;
    }
    memory_ddr_prof_reset();
    memory_ddr_lp_info_reset();
    ret = ram_mng_ddr_init();
    if (ret != 0) {
        mem_err("Failed to register DDR map. (ret=%d)", ret);
        goto undo_ras;
    }
    ret = memory_pm_notifier_init();
    if (ret != 0) {
        mem_err("Failed to register pm_notifier. (ret=%d)", ret);
        goto undo_ddr;
    }
    ret = ram_mng_scan_init();
    if (ret != 0) {
        mem_err("ram_mng_scan_init failed. (ret=%d)", ret);
        goto undo_pm;
    }
    _init_module_MODULE_MEMORY();
    mem_info("Memory driver init success.");
    return 0;
undo_pm:
    memory_pm_notifier_deinit();
undo_ddr:
    ram_mng_ddr_exit();
undo_ras:
    memory_safety_ras_exit();
undo_ecc:
    ecc_isolation_exit();
fail:
    mem_err("memory_init fail.");
    return ret;
}

static void __exit memory_exit(void)
{
    _exit_module_MODULE_MEMORY();
    ram_mng_scan_uninit();
    memory_pm_notifier_deinit();
    ram_mng_ddr_exit();
    memory_safety_ras_exit();
    ecc_isolation_exit();
    mem_info("Memory driver exit success.");
}

module_init(memory_init);
module_exit(memory_exit);
MODULE_LICENSE("GPL");
