#pragma once
// Chip facts of a device for other host modules: chip and die ids, SoC
// type and address mode, answered from the device record.
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif
int hal_kernel_get_device_chip_die_id(u32 dev_id, u32 *chip_id, u32 *die_id);
int hal_kernel_get_soc_type(u32 dev_id, u32 *soc_type);
int hal_kernel_get_device_addr_mode(u32 dev_id, u32 *addr_mode);
#ifdef __cplusplus
}
#endif
