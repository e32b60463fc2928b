#pragma once
// The virtual-machine device manager: core and task-scheduler resources of
// every function of every physical device, the sub-device notifiers and
// the virtual-machine instances; and the virtual-device table beside it.
#include <linux/types.h>

#include <yorbane.h>

#include "vmng_client.h"

struct devdrv_resource_info;
struct file;
struct mnt_namespace;

#define HVDEVMNG_MAX_DEV 64
#define HVDEVMNG_MAX_FID 16
#define HVDEVMNG_FUNCS (HVDEVMNG_MAX_FID + 1)
#define HVDEVMNG_TS_WORDS 7
#define HVDEVMNG_TEMPLATE_NAME_LEN 16
#define HVDEVMNG_SOC_RES_LEN 928
#define HVDEVMNG_SOC_AICPU_BITMAP 520
#define HVDEVMNG_CLIENT_TYPE 5

struct hvdevmng_func_res {
    u32 aicore_num;
    u32 aicpu_num;
    u32 ts_resource[HVDEVMNG_TS_WORDS];
    u32 vector_core_num;
};

// ---- resources (the callers outside this directory declare the same)
int hvdevmng_get_aicore_num(u32 dev_id, u32 fid, u32 *num);
int hvdevmng_get_aicpu_num(u32 dev_id, u32 fid, u32 *num, u32 *bitmap);
int hvdevmng_get_vector_core_num(u32 dev_id, u32 fid, u32 *num);
int hvdevmng_get_template_name(u32 dev_id, u32 fid, char *name, u32 len);
int hvdevmng_set_core_num(u32 dev_id, u32 fid, u32 dtype);
void hvdevmng_set_dev_ts_resource(u32 dev_id, u32 fid, u32 tsid, const u32 *block);
int hvdevmng_get_chip_type(u32 dev_id, u32 *chip_type);
int hvdevmng_check_chip_type(u32 dev_id, void *request);
int hvdevmng_get_dev_resource(u32 dev_id, u32 tsid, void *request);
void hvdevmng_get_stored_cores(u32 dev_id, u32 fid, u32 *aicore, u32 *aicpu);
int hvdevmng_clear_cores(u32 dev_id, u32 fid);
int hvdevmng_mem_alloc(void);
void hvdevmng_mem_free(void);

// ---- instances and notifiers
int hvdevmng_container_init_instance(u32 dev_id, u32 fid, u32 aicore_num);
int hvdevmng_container_uninit_instance(u32 dev_id, u32 fid);
int hvdevmng_init_instance(u32 dev_id, u32 fid);
int hvdevmng_uninit_instance(u32 dev_id, u32 fid);
int hvdevmng_get_mia_dev_aicore_num(u32 udevid, u32 *num);
int hvdevmng_mia_dev_notifier_func(u32 udevid, enum uda_notified_action action);
int hvdevmng_mia_dev_agent_notifier_func(u32 udevid, enum uda_notified_action action);
int hvdevmng_notifier_register(void);
void hvdevmng_notifier_unregister(void);
int hvdevmng_init(void);
void hvdevmng_uninit(void);

// Receive callbacks of the two message clients of an instance (the
// virtual-machine message handlers' unit).
int hvdevmng_vpc_msg_recv(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info);
int hvdevmng_com_msg_recv(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info);
// The device descriptions of control types 3 and 4 into a control
// record's payload.
int hvdevmng_mdev_info_get(u32 dev_id, u32 fid, u8 *payload);
int hvdevmng_mdev_pdata_get(u32 dev_id, u8 *payload);

// ---- virtual devices
#define DEV_MNT_VDEV_BASE 100
#define DEV_MNT_VDEV_NUM 256
#define DEV_MNT_VDEV_MAX_ID (DEV_MNT_VDEV_BASE + DEV_MNT_VDEV_NUM - 1)
#define DEV_MNT_VDEV_PER_DEV 16
// Physical devices whose virtual devices the table holds.
#define DEV_MNT_PHY_DEV_NUM (DEV_MNT_VDEV_NUM / DEV_MNT_VDEV_PER_DEV)
#define DEV_MNT_DTYPE_INVALID 12
extern const u32 g_vdev_dtype[HVDEVMNG_MAX_FID + 1];

int dev_mnt_vdevice_init(void);
void dev_mnt_vdevice_uninit(void);
int dev_mnt_create_one_vm_vdevice(u32 phy_id, u32 fid);
void dev_mnt_released_one_vm_vdevice(u32 phy_id, u32 fid);
int dev_mnt_vdevice_add_inform(u32 udevid, int kind, struct mnt_namespace *mnt_ns, u64 container_id);
int dev_mnt_vdevice_inform(void);
void dev_mnt_vdev_set_ops(void);
void dev_mnt_vdev_unset_ops(void);
int devdrv_manager_ioctl_create_vdev(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_ioctl_destroy_vdev(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_ioctl_get_vdevinfo(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_vdev_resource_info(struct devdrv_resource_info *info);
#ifdef __cplusplus
extern "C" {
#endif
int dev_mnt_vdevice_logical_id_to_phy_id(u32 logical_id, u32 *phy_id, u32 *vfid);
int devmng_get_vpellary_info(u32 id, u32 *phy_id, u32 *vfid);
int dev_mnt_vdev_register_client(u32 phy_id, u32 vfid, const void *client);
int dev_mnt_vdev_unregister_client(u32 phy_id, u32 vfid);
#ifdef __cplusplus
}
#endif
