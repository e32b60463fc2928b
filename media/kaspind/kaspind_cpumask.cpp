// CPU masks of the media engines' interrupts, threads and timers.
#include "kaspind_internal.h"

int dvpp_module_cpu_mask_init(void) { return 0; }
void dvpp_module_cpu_mask_uninit(void) {}
