// Plays the module frame around the DDR vote: the test runs its start and
// stop through the two exports below.
#include <linux/module.h>

#include "kaspind_ddr.h"

void kaspind_ddr_tmod_start(void) { load_ddr_adjust_freq_func(); }
EXPORT_SYMBOL(kaspind_ddr_tmod_start);
void kaspind_ddr_tmod_stop(void) { unload_ddr_adjust_freq_func(); }
EXPORT_SYMBOL(kaspind_ddr_tmod_stop);

static int __init kaspind_ddr_tmod_init(void) { return 0; }
static void __exit kaspind_ddr_tmod_exit(void) {}
module_init(kaspind_ddr_tmod_init);
module_exit(kaspind_ddr_tmod_exit);
MODULE_LICENSE("GPL");
