// Declares kallsyms_lookup_name itself and calls it: the kernel does not
// export it, so the load must fail.
#include <linux/module.h>

unsigned long kallsyms_lookup_name(const char *name);

static int __init simtest_kallsyms_init(void)
{
    return kallsyms_lookup_name("jiffies") ? 0 : -ENOENT;
}
static void __exit simtest_kallsyms_exit(void) {}
module_init(simtest_kallsyms_init);
module_exit(simtest_kallsyms_exit);
MODULE_LICENSE("GPL");
