#pragma once
// Device queries and dumps for host tools: the ioctl handlers of the
// basic queries and resources, device information, process and group
// queries, IPC notify, the log and memory dumps, PCIe access, the share
// flag, and the module-internal services beside them (administrator
// check, chip map, random numbers).
#include <linux/fs.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/types.h>

#include "../../../power/dms_power.h"

struct devdrv_info;

// The not-supported answer of the user library.
#define DEVDRV_NOT_SUPPORT 0xFFFE
#define DEVDRV_FUNC_MAX_ID 16

// ---- records ------------------------------------------------------------------
// Little-endian words at byte offsets of a record the queries fill or read.
static inline void devdrv_rec_put_u32(u8 *rec, unsigned off, u32 v) { memcpy(rec + off, &v, sizeof(v)); }
static inline void devdrv_rec_put_u64(u8 *rec, unsigned off, u64 v) { memcpy(rec + off, &v, sizeof(v)); }
static inline u32 devdrv_rec_get_u32(const u8 *rec, unsigned off)
{
    u32 v;
    memcpy(&v, rec + off, sizeof(v));
    return v;
}

// The 424-byte device-information record.
#define DEVDRV_USER_DEVINFO_LEN 424
#define DEVDRV_USER_DEVINFO_DEVIDS 60
#define DEVDRV_USER_DEVINFO_DEV_NUM 56

// The 280-byte resource record.
struct devdrv_resource_info {
    u32 devid;
    u32 owner_type;
    u32 owner_id;
    u32 resource_type;
    u32 tsid;
    u32 buf_len;
    u8 value[256];
};
#define DEVDRV_RESOURCE_OWNER_DEV 0
#define DEVDRV_RESOURCE_OWNER_VDEV 1
#define DEVDRV_RESOURCE_OWNER_PROCESS 2
#define DEVDRV_RESOURCE_ACCOUNTING_PIDS 8
#define DEVDRV_RESOURCE_PROCESS_MEMORY 9
#define DEVDRV_RESOURCE_PIDS_MAX 64

// The 20-byte device-pid query.
struct devdrv_devpid_query {
    s32 devpid;
    u32 dev_id;
    u32 vfid;
    u32 host_pid;
    u32 cp_type;
};

// The 72-byte group head and its 16-byte parameter block.
struct group_para_head {
    u64 reserved0;
    u64 para_addr;
    u32 input_len;
    u32 reserved1;
    u64 out_addr;
    u32 out_len;
    u8 reserved2[36];
};
#define DEVDRV_GROUP_PARA_LEN 16
#define DEVDRV_GROUP_OUT_MAX 492

// The 168-byte IPC-notify record; its name lies at 32..96.
#define DEVDRV_IPC_NOTIFY_PARA_LEN 168
#define DEVDRV_IPC_NAME_OFFSET 32
#define DEVDRV_IPC_NAME_END 96

// The 528-byte BAR read record.
struct devdrv_pcie_read_para {
    u32 devid;
    u32 offset;
    u8 value[512];
    u32 len;
    u32 type;
};

// The 24-byte black-box mapping record.
struct devdrv_dma_mmap_para {
    u32 devid;
    u32 size;
    u64 reserved;
    u64 va;
};

// The 16-byte peer-to-peer attribute record.
struct devdrv_p2p_attr {
    u32 op;
    u32 dev_id;
    u32 peer_dev_id;
    u32 status;
};

// The 12-byte share request.
struct devdrv_share_para {
    u32 devid;
    u32 opcode;
    u32 flag;
};

// ---- module-wide checks (PCIe access unit) -----------------------------------
int devdrv_manager_check_permission(void);
// The administrator check of the dumps, the BAR read and the reset
// commands: devdrv_manager_check_permission, its failure logged.
int devdrv_manager_admin_check(void);
bool devdrv_manager_is_mdev_vf_vm_mode(u32 dev_id);
int devdrv_manager_is_pm_boot_mode(u32 dev_id, bool *pm);
bool devdrv_manager_is_sriov_support(u32 dev_id);

// ---- basic queries and resources ----------------------------------------------
int devdrv_manager_get_container_flag(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_ioctl_get_console_loglevel(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_ioctl_get_dev_resource_info(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_dev_resource_info(struct devdrv_resource_info *info);
int devdrv_manager_get_vdev_resource_info(struct devdrv_resource_info *info);
int devdrv_manager_get_accounting_pid(u32 phys_id, u32 fid, struct devdrv_resource_info *info);
int devdrv_manager_get_container_pid(u32 hostpid, u32 *pid);
int devdrv_manager_all_is_pf_device(void);
typedef int (*dms_set_dev_info_handler)(u32 devid, void *data, u32 len);
typedef int (*dms_get_svm_dev_info_handler)(u32 devid, void *data, u32 *len);
typedef int (*devdrv_get_device_pids_func)(u32 docker_id, u32 devid, u32 fid, u32 *pids, u32 cnt);
extern dms_set_dev_info_handler dms_set_dev_info_handlers[2];
extern dms_get_svm_dev_info_handler dms_get_svm_dev_info_handlers[2];
#ifdef __cplusplus
extern "C" {
#endif
int devdrv_manager_devid_to_nid(u32 devid, u32 mem_type);
struct dev_manager_info *devdrv_get_manager_info(void);
int devdrv_manager_get_docker_id(u32 *docker_id);
int devdrv_get_devinfo(u32 devid, void *record);
int devdrv_get_core_inuse(u32 devid, u32 vfid, void *record);
int devdrv_get_core_spec(u32 devid, u32 vfid, void *record);
int dms_register_set_dev_info_handler(u32 type, dms_set_dev_info_handler func);
int dms_unregister_set_dev_info_handler(u32 type);
int dms_register_get_svm_dev_info_handler(u32 type, dms_get_svm_dev_info_handler func);
int dms_unregister_get_svm_dev_info_handler(u32 type);
int devdrv_manager_get_process_pids_register(devdrv_get_device_pids_func func);
void devdrv_manager_get_process_pids_unregister(void);
int devdrv_manager_get_ts_num(struct devdrv_info *info);
int devdrv_get_random(char *buf, u32 len);
#ifdef __cplusplus
}
#endif
ssize_t devdrv_resources_store_text(const char *buf, size_t count);

// ---- device information ioctls -------------------------------------------------
int devdrv_manager_get_pci_info(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_device_status(struct file *filep, unsigned int cmd, unsigned long arg);
// The status word of a physical device: 4 after a PCIe fault, else 2 when
// its task scheduler is down, 1 when it works, 0 otherwise or unregistered.
u32 devdrv_manager_dev_status(u32 phys_id);
int devdrv_manager_get_core(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_devinfo_ioctl(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_tsdrv_dev_com_info(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_probe_list(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_device_startup_status(struct file *filep, unsigned int cmd, unsigned long arg);
// Into rec[1] and rec[2] the startup status and the management service's
// start word of an occupied device record whose window is mapped; 0 (rec
// untouched when the window is not mapped or lacks the mark) or -EINVAL.
struct devdrv_info;
int devdrv_manager_read_startup(struct devdrv_info *info, u32 *rec);
int devdrv_manager_ioctl_set_vdevinfo(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_ioctl_get_svm_vdevinfo(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_ioctl_set_vdevmode(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_ioctl_get_vdevmode(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_trans_and_check_id(u32 logical_id, u32 *phys_id, u32 *vfid);
int devdrv_manager_get_group_para(struct group_para_head *head, u8 *para, unsigned long arg);

// ---- process and group queries ---------------------------------------------------
int devdrv_host_query_devpid(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_host_query_process_by_host_pid(struct devdrv_devpid_query *q, struct devdrv_info *info);
int devdrv_manager_get_ts_group_info(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_process_resource_info(struct devdrv_resource_info *info);

// ---- IPC notify ------------------------------------------------------------------
int devdrv_manager_ipc_notify_ioctl(struct file *filep, unsigned int cmd, unsigned long arg);

// ---- dumps -----------------------------------------------------------------------
#define DEVDRV_DUMP_MEM_LIMIT 0x400000U
#define DEVDRV_DUMP_REG_LIMIT 0x500000U
#define DEVDRV_TSLOG_AREA_MAX 0x100000U
// Largest DMA buffer a dump takes at once.
#define DEVDRV_DUMP_CHUNK_MAX 0x400000U
int devdrv_manager_device_memory_dump(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_reg_ddr_read(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_tslog_dump(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_device_vmcore_dump(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_devlog_dump(const void *request);
// One lock over the log-address records: the announcements write a record
// whole and the dumps read it whole.
extern spinlock_t devdrv_log_addr_lock;

// ---- PCIe access ---------------------------------------------------------------------
int devdrv_manager_pcie_pre_reset(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_pcie_rescan(struct file *filep, unsigned int cmd, unsigned long arg);
int drv_dma_mmap(struct file *filep, unsigned int cmd, unsigned long arg);
int drv_pcie_read(struct file *filep, unsigned int cmd, unsigned long arg);
int drv_pcie_write(struct file *filep, unsigned int cmd, unsigned long arg);
int drv_get_device_boot_status(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_host_phy_mach_flag(struct file *filep, unsigned int cmd, unsigned long arg);
int drv_pcie_bbox_imu_ddr_read(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_p2p_attr_op(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_master_device_in_the_same_os(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_p2p_capability(struct file *filep, unsigned int cmd, unsigned long arg);

// ---- share flag ------------------------------------------------------------------
int devdrv_manager_config_device_share(struct file *filep, unsigned int cmd, unsigned long arg);
int set_device_share_flag(u32 dev_id, u32 flag);
u32 get_device_share_flag(u32 dev_id);

// ---- chip map ---------------------------------------------------------------------
#define DEVDRV_CHIP_MAX 16
struct chip_dev_map;
int devdrv_creat_chip_dev_map(struct chip_dev_map *map);
void devdrv_chip_dev_map_resource_free(struct chip_dev_map **map);
int devdrv_manager_get_chip_count(u32 *count);
int devdrv_manager_get_chip_list(u32 *record);
int devdrv_manager_get_device_from_chip(u32 *record);
int devdrv_manager_get_chip_from_device(u32 *record);

// ---- hardware exception --------------------------------------------------------------
void devdrv_driver_hardware_exception(struct devdrv_info *info, u32 cause);

// ---- services of neighbouring units these handlers call --------------------------------
int hvdevmng_get_aicore_num(u32 dev_id, u32 fid, u32 *num);
int hvdevmng_get_aicpu_num(u32 dev_id, u32 fid, u32 *num, u32 *bitmap);
int hvdevmng_get_dev_resource(u32 dev_id, u32 tsid, void *request);
int hvdevmng_set_core_num(u32 dev_id, u32 fid, u32 dtype);

// ---- virtual devices (slots 158 to 160) ---------------------------------------------
int devdrv_manager_ioctl_create_vdev(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_ioctl_destroy_vdev(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_ioctl_get_vdevinfo(struct file *filep, unsigned int cmd, unsigned long arg);
