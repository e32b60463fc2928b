// The framework topology part: a load dependency of the host device manager only.
#include <linux/module.h>

static int __init wexlan_init(void) { return 0; }
static void __exit wexlan_exit(void) {}
module_init(wexlan_init);
module_exit(wexlan_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("device-management topology");
