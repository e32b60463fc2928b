#pragma once
// Oscillator frequency calibration: per device, the host counter's and the
// device oscillator's frequencies in kHz, measured against each other over
// 10 seconds after the device comes up.
#include <linux/types.h>

#define DMS_OSC_FREQ_REJECTED 0xFFFFFFFFFFFFFFFFULL
#define DMS_OSC_CALC_SLEEP_MS 10000U

// The first host frequency of a calibrated device: 0, -EINVAL (no output),
// -EOPNOTSUPP (only rejected measurements) or -EAGAIN (none yet).
int dms_get_host_osc_freq(u64 *freq);
// The device frequency of a physical device: 0, -EINVAL or -EBUSY (not
// measured yet).
int dms_get_device_osc_freq(u32 phy_id, u64 *freq);
// fd = (c2 - c1) * fh * 2 / ((t3 + t4) - (t1 + t2)): the cycles between the
// midpoints of the two sample windows, in 128-bit arithmetic (a 0 divisor
// gives 0; a quotient beyond 64 bits is clamped).
u64 dms_osc_freq_calc(u64 c1, u64 c2, u64 t1, u64 t2, u64 t3, u64 t4, u64 fh);
