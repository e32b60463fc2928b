// Plays the module frame around the statistics hooks: the test runs their
// load and unload steps through the two exports below.
#include <linux/module.h>

#include "kaspind_log.h"

int kaspind_log_tmod_load(void) { return load_dvpp_pfstat_func(); }
EXPORT_SYMBOL(kaspind_log_tmod_load);
void kaspind_log_tmod_unload(void) { unload_dvpp_pfstat_func(); }
EXPORT_SYMBOL(kaspind_log_tmod_unload);

static int __init kaspind_log_tmod_init(void) { return 0; }
static void __exit kaspind_log_tmod_exit(void) {}
module_init(kaspind_log_tmod_init);
module_exit(kaspind_log_tmod_exit);
MODULE_LICENSE("GPL");
