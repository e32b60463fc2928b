#pragma once
// The basic-information feature: device id translation shared by its
// handlers, and the device-to-device topology queries.
#include <linux/types.h>

#define DMS_BASIC_MAX_DEV 64
// The second device of a topology pair is one of the first 16.
#define DMS_TOPOLOGY_MAX_DEV2 16

int dms_trans_and_check_id(u32 logic_id, u32 *phy_id, u32 *vfid);

#ifdef __cplusplus
extern "C" {
#endif
int dms_get_dev_topology(u32 dev_id1, u32 dev_id2, u32 *topology_type);
int hal_kernel_get_d2d_topology_type(u32 dev_id1, u32 dev_id2, u32 *topology_type);
#ifdef __cplusplus
}
#endif
int dms_topology_check_in_the_same_os(u32 dev_id1, u32 dev_id2, bool *same);
int dms_topology_check_pmlx_by_smp(u32 dev_id1, u32 dev_id2, bool *same);

int dms_soc_get_pcie_info(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_get_device_split_mode(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_get_gpio_status(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_feature_get_dev_topology(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int dms_feature_get_phy_devices_topology(void *feature, char *in, u32 in_len, char *out, u32 out_len);
