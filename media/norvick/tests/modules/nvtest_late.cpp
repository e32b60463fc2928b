// Services loaded after norvick: frequency scaling (found on first use)
// and the device information (never found until norvick is reloaded).
#include <linux/module.h>
#include <linux/types.h>

int lpm_freqscaling_handle(u32 a, u32 b, u32 c) { return (int)(a + b + c); }
EXPORT_SYMBOL(lpm_freqscaling_handle);
int lpm_freqscaling_get_curr_freq_gear(u32 a, u32 b, void *out)
{
    *(u32 *)out = a * 10 + b;
    return 0;
}
EXPORT_SYMBOL(lpm_freqscaling_get_curr_freq_gear);
int devdrv_get_devinfo(u32 dev_id, void *info)
{
    *(u32 *)info = dev_id + 100;
    return 0;
}
EXPORT_SYMBOL(devdrv_get_devinfo);

static int __init nvtest_late_init(void) { return 0; }
static void __exit nvtest_late_exit(void) {}
module_init(nvtest_late_init);
module_exit(nvtest_late_exit);
MODULE_LICENSE("GPL");
