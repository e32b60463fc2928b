#pragma once
// The SoC resource manager: per unified device id (physical below 100,
// virtual 100 to 355) and resource kind, the bitmap of the units the
// device owns. The device manager sets a physical device's AI cores once
// the device is ready; tests set those of virtual (mia) devices.
#include <linux/types.h>

#define SOC_RESMNG_MAX_UDEVID 356
#define SOC_RES_AICPU 0
#define SOC_RES_AICORE 1
#define SOC_RES_KINDS 4
// Width of a bitmap in u64 words.
#define SOC_RES_BITMAP_LEN 1

#ifdef __cplusplus
extern "C" {
#endif
// Stores the bitmap of `kind` for the device: -EINVAL for an id or kind
// out of range or a length other than SOC_RES_BITMAP_LEN, or an injected
// error.
int soc_resmng_dev_set_mia_res(u32 udevid, u32 kind, u64 bitmap, u32 len);
// The stored bitmap and its length: -EINVAL for an id or kind out of range
// or a null output, -ENODEV when none was stored, or an injected error.
int soc_resmng_dev_get_mia_res(u32 udevid, u32 kind, u64 *bitmap, u32 *len);

// Test control.
enum plimsor_call {
    PLIMSOR_SET,
    PLIMSOR_GET,
    PLIMSOR_CALLS,
};
struct plimsor_journal_rec {
    enum plimsor_call call;
    u32 udevid;
    u32 kind;
    u64 bitmap;  // set: as given; get: as answered
    int result;
};
u32 plimsor_journal_count(void);
int plimsor_journal_get(u32 index, struct plimsor_journal_rec *out);
void plimsor_journal_clear(void);
// The next `count` calls of `call` answer err without doing anything.
void plimsor_fail(enum plimsor_call call, int err, u32 count);
// Forgets what is stored for the device (all kinds).
void plimsor_clear_dev(u32 udevid);
#ifdef __cplusplus
}
#endif
