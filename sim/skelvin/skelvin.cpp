// Request forwarding: a load dependency of the host device manager only.
#include <linux/module.h>

static int __init skelvin_init(void) { return 0; }
static void __exit skelvin_exit(void) {}
module_init(skelvin_init);
module_exit(skelvin_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("request forwarding");
