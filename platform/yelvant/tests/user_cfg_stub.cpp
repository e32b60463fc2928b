// Test module standing in for the user configuration's CPU query: it
// answers device n with {n + 1, 2, 5}, or fails for device 3.
// (The user configuration module is another deliverable.)
#include <linux/atomic.h>
#include <linux/delay.h>
#include <linux/module.h>

// With hold_first=1 the first answer waits until the test sets
// yelvant_stub_release.
static int hold_first;
module_param(hold_first, int, 0400);
int yelvant_stub_release;
EXPORT_SYMBOL(yelvant_stub_release);
static atomic_t s_calls = ATOMIC_INIT(0);

int dev_user_cfg_get_cpu_cfg(u32 dev_id, u32 *cpu_cfg, u32 size)
{
    if (cpu_cfg == NULL || size != 12 || dev_id == 3)
        return -EINVAL;
    if (atomic_inc_return(&s_calls) == 1 && hold_first)
        while (!READ_ONCE(yelvant_stub_release))
            cpu_relax();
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
