// Memory RAS module entry and exit: the parts start in a fixed order and a
// failed start undoes the started ones, newest first; exit stops them in
// reverse start order, so nothing still running reaches a stopped part.
#include <linux/module.h>

#include "salvoth.h"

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
        ecc_isolation_exit();
        goto fail;
    }
    mem_info("Memory driver init success.");
    return 0;
fail:
    mem_err("memory_init fail.");
    return ret;
}

static void __exit memory_exit(void)
{
    memory_safety_ras_exit();
    ecc_isolation_exit();
    mem_info("Memory driver exit success.");
}

module_init(memory_init);
module_exit(memory_exit);
MODULE_LICENSE("GPL");
