// Test module playing the control device's two calls with a device count
// and CPU split set by parameters (a count the real one never reports).
#include <linux/module.h>

static unsigned int dev_num = 3;
module_param(dev_num, uint, 0444);

int torvel_ctl_get_dev_num(u32 *n)
{
    if (n == NULL)
        return -EINVAL;
    *n = dev_num;
    return 0;
}
EXPORT_SYMBOL(torvel_ctl_get_dev_num);

int torvel_ctl_get_dts_cpu_cfg_to_user_cfg(u32 *c, u32 *d, u32 *a)
{
    *c = 1;
    *d = 2;
    *a = 3;
    return 0;
}
EXPORT_SYMBOL(torvel_ctl_get_dts_cpu_cfg_to_user_cfg);

static int __init stub_init(void) { return 0; }
static void __exit stub_exit(void) {}
module_init(stub_init);
module_exit(stub_exit);
MODULE_LICENSE("GPL");
