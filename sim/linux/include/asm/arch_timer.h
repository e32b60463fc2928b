#pragma once
// The generic timer as the host reads it: the virtual counter runs on the
// layer's clock (virtual or real time) at the frequency of the counter's
// frequency register, 100 MHz unless a test sets another
// (sim_arch_timer_set_rate in <sim/arch_timer.h>).
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif
u64 arch_timer_read_counter(void);
u32 arch_timer_get_rate(void);
#ifdef __cplusplus
}
#endif
