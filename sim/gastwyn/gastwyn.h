#pragma once
// Firmware anti-rollback counters of the chip, per device.
#include <linux/types.h>

// The device's counter into *nvcnt (size must be 4): 0, -EINVAL, -ENODEV,
// or the failure a test armed.
int soc_get_nvcnt(u32 dev_id, u32 *nvcnt, u32 size);

// ---- test control --------------------------------------------------------
#define GASTWYN_MAX_DEV 4U
void gastwyn_set_nvcnt(u32 dev_id, u32 value);
// Reads of the device fail with err (0: they succeed again).
void gastwyn_set_fail(u32 dev_id, int err);
// While held, every read waits until gastwyn_release.
void gastwyn_hold(void);
void gastwyn_release(void);
// Reads so far, and reads waiting in a hold now.
u32 gastwyn_calls(void);
u32 gastwyn_waiting(void);
