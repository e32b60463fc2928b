// Calls the provider's export directly without declaring the link: the
// loader must still pin the provider. Includes jiffies before semaphore, an
// order a module may well use.
#include <linux/jiffies.h>
#include <linux/semaphore.h>
#include <linux/module.h>

#include "simtest_provider.h"

static struct semaphore s_sem;

static int __init simtest_undeclared_init(void)
{
    sema_init(&s_sem, 1);
    pr_info("simtest_undeclared: 1+1 -> %d, sem %d\n", simtest_provider_add(1, 1), down_timeout(&s_sem, 1));
    up(&s_sem);
    return 0;
}
static void __exit simtest_undeclared_exit(void) {}
module_init(simtest_undeclared_init);
module_exit(simtest_undeclared_exit);
MODULE_LICENSE("GPL");
