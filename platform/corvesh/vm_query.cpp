// Virtual-machine test and the module's parameters and entry points.
#include <linux/dmi.h>
#include <linux/module.h>

#include "corvesh.h"
#include "corvesh_log.h"

bool run_in_admin_docker(void);

static unsigned int deployment_mode = 1;
module_param(deployment_mode, uint, 0400);
static unsigned int run_mode;
module_param(run_mode, uint, 0400);

bool run_in_virtual_mach(void)
{
    const char *product = dmi_get_system_info(DMI_PRODUCT_NAME);
    if (product != NULL && strcmp(product, "QEMU") == 0) {
        corvesh_debug("In virtual_mach.");
        return true;
    }
    return false;
}
EXPORT_SYMBOL_GPL(run_in_virtual_mach);

u32 dbl_get_deployment_mode(void) { return READ_ONCE(deployment_mode); }
EXPORT_SYMBOL(dbl_get_deployment_mode);

u32 dbl_get_run_env(void)
{
    if (run_in_normal_docker())
        return DBL_RUN_ENV_NORMAL_DOCKER;
    if (run_in_admin_docker())
        return DBL_RUN_ENV_ADMIN_DOCKER;
    if (run_in_virtual_mach())
        return DBL_RUN_ENV_VM;
    return DBL_RUN_ENV_PHY;
}
EXPORT_SYMBOL(dbl_get_run_env);

u32 dbl_get_rc_ep_mode(void) { return READ_ONCE(run_mode); }
EXPORT_SYMBOL(dbl_get_rc_ep_mode);

int dbl_set_rc_ep_mode(u32 mode)
{
    if (mode > 1) {
        corvesh_err("Invalid param RC/EP mode. (mode=%u)", mode);
        return -EINVAL;
    }
    corvesh_info("Set RC/EP mode succ. (mode=%u)", mode);
    WRITE_ONCE(run_mode, mode);
    return 0;
}
EXPORT_SYMBOL(dbl_set_rc_ep_mode);

static int __init corvesh_init(void)
{
    corvesh_info("Module init success.");
    return 0;
}

static void __exit corvesh_exit(void)
{
    corvesh_info("Module exit success.");
}

module_init(corvesh_init);
module_exit(corvesh_exit);
MODULE_LICENSE("GPL");
