// Test module standing in for the user configuration's CPU query: it
// answers device n with {n + 1, 2, 5}, or fails for device 3.
#include <linux/module.h>

int dev_user_cfg_get_cpu_cfg(u32 dev_id, u32 *cpu_cfg, u32 size)
{
    if (cpu_cfg == NULL || size != 12 || dev_id == 3)
        return -EINVAL;
    cpu_cfg[0] = dev_id + 1;
    cpu_cfg[1] = 2;
    cpu_cfg[2] = 5;
    return 0;
}
EXPORT_SYMBOL(dev_user_cfg_get_cpu_cfg);

static int __init stub_init(void) { return 0; }
static void __exit stub_exit(void) {}
module_init(stub_init);
module_exit(stub_exit);
MODULE_LICENSE("GPL");
