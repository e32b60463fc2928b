#pragma once
// Test side of the generic timer: the counter frequency (Hz, not 0).
#include <linux/types.h>
void sim_arch_timer_set_rate(u32 hz);
