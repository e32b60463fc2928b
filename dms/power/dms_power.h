#pragma once
// Hot reset of accelerator devices from the host and the per-device guard
// that keeps a hot reset and ordinary device operations apart.
#include <linux/types.h>

#define DMS_POWER_HOST_PHY_MACH 0x5A6B7C8D
#define DMS_POWER_ALL_DEVICES 0xFF

// Unified-device control codes of a hot reset.
#define DMS_UDA_CTRL_HOTRESET 6
#define DMS_UDA_CTRL_HOTRESET_CANCEL 7
#define DMS_UDA_CTRL_PRE_HOTRESET 9
#define DMS_UDA_CTRL_PRE_HOTRESET_CANCEL 10

#ifdef __cplusplus
extern "C" {
#endif
// Device operations count themselves in before touching a device and out
// after: 0, -ENODEV (no such device or not yet ready) or -EBUSY (a hot
// reset is pending).
int dms_hotreset_task_cnt_increase(u32 dev_id);
void dms_hotreset_task_cnt_decrease(u32 dev_id);
// 0 on a physical machine for a device that is not split into virtual
// devices; the flag query's error, or -1.
int dms_power_check_phy_mach(u32 dev_id);
// Puts the device, and the device sharing its PCIe function, under
// hot-reset control; the cancel releases both.
int devdrv_uda_one_dev_ctrl_hotreset(u32 dev_id);
void devdrv_uda_one_dev_ctrl_hotreset_cancel(u32 dev_id);
// The other device id on the same PCIe function: 0 and the id, -ESRCH
// when there is none, or the identity query's error.
int devdrv_get_brother_udevid(u32 dev_id, u32 *brother);
// The three feature handlers (main command 0x45, sub commands 8, 9, 0xA).
int dms_power_pre_hotreset(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_power_pcie_pre_reset(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_power_pcie_hot_reset(void *feature, char *in, u32 in_len, char *out, u32 out_len);
// Whether a hot reset is pending for the device, and its operations in
// flight (false and 0 for a device without a record).
bool dms_hotreset_pending(u32 dev_id);
u64 dms_hotreset_task_count(u32 dev_id);
#ifdef __cplusplus
}
#endif
