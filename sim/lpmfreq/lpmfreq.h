#pragma once
// The low-power manager's frequency scaling: a gear per (device, engine),
// notifier chains told of each change (action: the new gear).
#include <linux/types.h>

#define LPMFREQ_DEVS 4
#define LPMFREQ_ENGINES 16
#define LPMFREQ_MAX_GEAR 7
struct notifier_block;

// Sets the gear (0..LPMFREQ_MAX_GEAR) and tells the (device, engine)
// notifiers: 0, -EINVAL for a bad device, engine or gear, or the first
// notifier's refusal (the gear is kept then).
int lpm_freqscaling_handle(u32 devid, u32 engine, u32 level);
int lpm_freqscaling_get_curr_freq_gear(u32 devid, u32 engine, u32 *level);
int lpm_freqscaling_register_notify(u32 devid, u32 engine, struct notifier_block *nb);
int lpm_freqscaling_unregister_notify(u32 devid, u32 engine, struct notifier_block *nb);

// Test API: the error of the next `count` calls of any kind, and the number
// of gear changes asked for.
void lpmfreq_fail_next(int err, int count);
int lpmfreq_handle_count(void);
