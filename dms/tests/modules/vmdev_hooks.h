#pragma once
// The test hooks of the virtual-machine unit and the virtual-device table.
#include <linux/types.h>

struct devdrv_resource_info;
struct mnt_namespace;
struct vmng_msg_rx_info;

// The u32 resource request of the unit (function, owner, type, value).
struct vmdev_request {
    u32 fid;
    u32 reserved;
    u32 owner_id;
    u32 info_type;
    u64 value;
    u64 value2;
};

#ifdef __cplusplus
extern "C" {
#endif
int vmdev_set_core_num(u32 dev_id, u32 fid, u32 dtype);
void vmdev_stored_cores(u32 dev_id, u32 fid, u32 *aicore, u32 *aicpu);
int vmdev_get_aicpu_num(u32 dev_id, u32 fid, u32 *num, u32 *bitmap);
int vmdev_get_vector_core_num(u32 dev_id, u32 fid, u32 *num);
int vmdev_get_template_name(u32 dev_id, u32 fid, char *name, u32 len);
int vmdev_get_dev_resource(u32 dev_id, u32 tsid, struct vmdev_request *request);
int vmdev_get_vdev_resource_info(struct devdrv_resource_info *info);
int vmdev_container_init_instance(u32 dev_id, u32 fid, u32 aicore_num);
int vmdev_create_one_vm_vdevice(u32 phy_id, u32 fid);
void vmdev_released_one_vm_vdevice(u32 phy_id, u32 fid);
int vmdev_add_inform(u32 udevid, int kind, struct mnt_namespace *mnt_ns, u64 container_id);
int vmdev_inform(void);
// The two receive callbacks of a virtual-machine instance, called directly.
int vmdev_vpc_msg_recv(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info);
int vmdev_com_msg_recv(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info);
#ifdef __cplusplus
}
#endif
