// Links simtest_provider: its init calls the provider's export directly.
#include <linux/module.h>

#include "simtest_provider.h"

static int __init simtest_consumer_init(void)
{
    pr_info("simtest_consumer: 2+3 -> %d\n", simtest_provider_add(2, 3));
    return 0;
}
static void __exit simtest_consumer_exit(void) {}
module_init(simtest_consumer_init);
module_exit(simtest_consumer_exit);
MODULE_LICENSE("GPL");
