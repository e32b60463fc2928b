// A small module for the loader's own tests: a parameter, two exports, an
// init that fails on request and an allocation path with an unwind.
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/proc_fs.h>

#include "simtest_provider.h"

static int fail_init;
module_param(fail_init, int, 0400);
static unsigned int start_value = 7;
module_param(start_value, uint, 0400);
static char *label = (char *)"none";
module_param(label, charp, 0400);

int simtest_provider_value;

int simtest_provider_add(int a, int b) { return a + b + simtest_provider_value; }
EXPORT_SYMBOL(simtest_provider_add);

// Two allocations; a failing second one frees the first.
int simtest_provider_alloc_two(void)
{
    void *a = kmalloc(32, GFP_KERNEL);
    if (!a)
        return -ENOMEM;
    void *b = kmalloc(64, GFP_KERNEL);
    if (!b) {
        kfree(a);
        return -ENOMEM;
    }
    kfree(b);
    kfree(a);
    return 0;
}
EXPORT_SYMBOL(simtest_provider_alloc_two);
EXPORT_SYMBOL(simtest_provider_value);

static struct proc_dir_entry *s_dir;

static int __init simtest_provider_init(void)
{
    if (fail_init)
        return -EIO;
    s_dir = proc_mkdir("simtest", NULL);
    if (!s_dir)
        return -ENOMEM;
    simtest_provider_value = (int)start_value;
    pr_info("simtest_provider: loaded (label=%s)\n", label);
    return 0;
}

static void __exit simtest_provider_exit(void)
{
    proc_remove(s_dir);
    pr_info("simtest_provider: unloaded\n");
}

module_init(simtest_provider_init);
module_exit(simtest_provider_exit);
MODULE_LICENSE("GPL");
