#pragma once
// Which chip a device is: the chip-information feature (chip type, name
// and version, 104 bytes) and, for other host modules, the chip and die
// ids, SoC type and address mode, answered from the device record.
#include <linux/types.h>

#define DMS_CHIP_STR_LEN 32
struct dms_chip_info {
    u32 phy_id;
    u32 reserved;
    char type[DMS_CHIP_STR_LEN];
    char name[DMS_CHIP_STR_LEN];
    char version[DMS_CHIP_STR_LEN];
};

// Chip-id values (the `chip_name` a device reports at ready) of the models.
#define DMS_CHIP_VALUE_K1 0x1
#define DMS_CHIP_VALUE_K3 0x3
#define DMS_CHIP_VALUE_K1P 0x11
#define DMS_CHIP_VALUE_K1B 0x21
#define DMS_CHIP_VALUE_K3B 0x23
// The result of a K1P whose AI core count names no variant.
#define DMS_CHIP_ERR_AICORE 8

#ifdef __cplusplus
extern "C" {
#endif
int hal_kernel_get_device_chip_die_id(u32 dev_id, u32 *chip_id, u32 *die_id);
int hal_kernel_get_soc_type(u32 dev_id, u32 *soc_type);
int hal_kernel_get_device_addr_mode(u32 dev_id, u32 *addr_mode);
int dms_feature_get_chip_info(void *feature, char *in, u32 in_len, char *out, u32 out_len);
// The record of physical device phy_id seen through function vfid;
// vdev_caller: the caller is in a container on that virtual function.
int dms_chip_info_build(u32 virt_id, u32 phy_id, u32 vfid, bool vdev_caller, struct dms_chip_info *info);
#ifdef __cplusplus
}
#endif
