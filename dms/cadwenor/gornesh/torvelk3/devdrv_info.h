#pragma once
// The device record: one per device id, kept in the instance table from the
// device's first initialisation until the module stops, and entered in the
// manager's registered-device table while the device is ready and
// registered. Also the units that drive it: the registry, the message
// channel, startup and ready, online ids and the host black box.
#include <linux/atomic.h>
#include <linux/mutex.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/types.h>
#include <linux/workqueue.h>

#include <devdrv_interface.h>

#include "devdrv_manager.h"
#include "devdrv_manager_msg.h"

struct device;

// The ready information of message 1 (offsets from its start, at byte 20).
#define DEVDRV_READY_INFO_LEN 0x108
#define DEVDRV_MAX_CORE_NUM 32

// The shared-memory window of a device.
#define DEVDRV_SHM_MAGIC 0x5A5A5A5AU
#define DEVDRV_SHM_VERSION 0x0002000100010001ULL
#define DEVDRV_SHM_REGION0_OFFSET 32
#define DEVDRV_SHM_REGION1_OFFSET 48
#define DEVDRV_SHM_STATUS_OFFSET 72

struct devdrv_shm_head {
    u32 magic;
    u32 region0_offset;
    u32 region1_offset;
    u32 status_offset;
    u64 version;
};

struct devdrv_platform_data {
    u32 dev_id;
    u16 pci_location_bus_dev;  // bus and device of the PCI location
    u8 pci_location_fn;
    u32 ts_num;
    u32 ts_cpu_core_num;
    u8 ready_byte_d7;
    u8 ready_byte_d8;
};

struct devdrv_info {
    u8 removed;
    u8 inited;  // the instance is up: common client, start check, online id
    atomic_t occupy_num;
    u32 env_type;
    u32 dev_id;
    u32 chip_id;
    u32 die_id;
    u32 pci_dev_id;
    u32 capability;
    struct mutex lock;
    struct device *dev;

    u32 ctrl_cpu_ip;
    u32 ctrl_cpu_id;
    u32 ctrl_cpu_core_num;
    u32 ctrl_cpu_word;
    u32 ctrl_cpu_endian_little;
    u32 ai_cpu_core_num;
    u32 ai_core_num;
    u32 ai_cpu_core_id;
    u32 ai_core_id;
    u32 aicpu_occupy_bitmap;
    u32 ai_subsys_broken_map;
    u64 aicore_bitmap;
    u32 inuse_ai_core_num;
    u32 ai_core_broken_bitmap;
    u32 inuse_ai_cpu_num;
    u32 ai_cpu_broken_bitmap;

    struct work_struct work;  // the ready work
    int dev_ready;
    spinlock_t spinlock;  // guards the copy of the ready information
    u32 ts_ready;
    struct devdrv_host_drv_ops *drv_ops;
    struct devdrv_platform_data *pdata;
    struct semaphore sem;

    u32 dump_size;
    u64 dump_base;
    u64 osc_cycle_count;
    // Live values of the device-information query (message 9).
    u64 live_value0;
    u32 live_value1;
    u64 live_value2;
    u64 live_value3;
    u64 nominal_osc_freq;
    u64 ai_core_freq;  // AI core frequency in MHz, as the ready information gives it
    u32 vector_core_num;
    u64 reg_base;
    u32 reg_size;

    void __iomem *shm_vaddr;
    struct devdrv_shm_head __iomem *shm_head;
    void __iomem *shm_region0;
    void __iomem *shm_region1;
    void __iomem *shm_status;
    size_t shm_size;

    u32 dmp_started;
    u32 chip_name;
    u32 chip_version;
    u32 mainboard_id;
    u8 soc_type;
    u16 addr_mode;

    // The ready information as the device sent it: the device properties
    // that the information queries return unchanged.
    u8 ready_info[DEVDRV_READY_INFO_LEN];
};

// ---- registry
struct devdrv_info *devdrv_get_devdrv_info_array(u32 dev_id);
void devdrv_set_devdrv_info_array(u32 dev_id, struct devdrv_info *info);
void devdrv_manager_set_devdrv_info(u32 dev_id);
int devdrv_try_get_dev_info_occupy(struct devdrv_info *info);
void devdrv_put_dev_info_occupy(struct devdrv_info *info);
int devdrv_manager_set_devinfo_inc_devnum(u32 dev_id, struct devdrv_info *info);
int devdrv_manager_reset_devinfo_dec_devnum(u32 dev_id);
int devdrv_manager_init_instance(u32 dev_id, struct device *dev);
int devdrv_manager_uninit_instance(u32 dev_id);
struct devdrv_info *devdrv_manager_dev_info_alloc(u32 dev_id);
void devdrv_manager_uninit_devinfo(void);
bool devdrv_manager_is_pf_device(u32 dev_id);
bool devdrv_manager_is_mdev_vm_mode(u32 dev_id);
#ifdef __cplusplus
extern "C" {
#endif
int devdrv_manager_register(struct devdrv_info *info);
void devdrv_manager_unregister(struct devdrv_info *info);
int devdrv_manager_check_capability(u32 dev_id, u32 bit);
#ifdef __cplusplus
}
#endif

// ---- message channel
// Message ids (the id space is shared by both directions).
#define DEVDRV_MANAGER_CHAN_H2D_SEND_DEVID 0
#define DEVDRV_MANAGER_CHAN_D2H_DEVICE_READY 1
#define DEVDRV_MANAGER_CHAN_D2H_DOWN 2
#define DEVDRV_MANAGER_CHAN_D2H_SUSPEND 3
#define DEVDRV_MANAGER_CHAN_D2H_RESUME 4
#define DEVDRV_MANAGER_CHAN_D2H_FAIL_TO_SUSPEND 5
#define DEVDRV_MANAGER_CHAN_H2D_NOTICE_REBOOT 27
#define DEVDRV_MANAGER_MSG_MAX_ID 33
// Header bytes before the payload, and the largest payload of one frame.
#define DEVDRV_MANAGER_MSG_HEADER_LEN 20
#define DEVDRV_MANAGER_MSG_PAYLOAD_MAX (DEVDRV_MANAGER_MSG_LEN - DEVDRV_MANAGER_MSG_HEADER_LEN)
#define DEVDRV_REBOOT_ANSWER_LEN 20
typedef int (*devdrv_manager_msg_handler)(void *msg, u32 *ack_len);
#define DEVDRV_MANAGER_CHAN_MAX_ID 35
int devdrv_manager_rx_msg_process(void *msg_chan, void *data, u32 in_len, u32 out_len, u32 *real_out_len);
int devdrv_manager_init_common_chan(u32 dev_id);
void devdrv_manager_uninit_common_chan(u32 dev_id);
void *devdrv_manager_get_no_trans_chan(u32 dev_id);
void devdrv_manager_set_no_trans_chan(u32 dev_id, void *chan);
int devdrv_manager_send_msg(struct devdrv_info *info, struct devdrv_manager_msg_info *msg, u32 *out_len);
extern struct devdrv_non_trans_msg_chan_info dev_manager_msg_chan_info;
#ifdef __cplusplus
extern "C" {
#endif
int devdrv_agent_sync_msg_send(u32 dev_id, struct devdrv_manager_msg_info *msg, u32 payload_len, u32 *out_len);
#ifdef __cplusplus
}
#endif

// ---- startup and ready
int devmng_shm_init(struct devdrv_info *info);
void devmng_shm_uninit(struct devdrv_info *info);
int devdrv_manager_shm_info_check(struct devdrv_info *info);
void devdrv_manager_dev_ready_work(struct work_struct *work);
void devdrv_check_start_arm(u32 dev_id);
void devdrv_check_start_stop(u32 dev_id);
int devmng_call_dev_boot_init(u32 dev_id);
int devdrv_host_notice_reboot(u32 dev_id);
int devdrv_manager_device_ready(void *msg, u32 *ack_len);
int devdrv_manager_device_down(void *msg, u32 *ack_len);
int devdrv_manager_device_suspend(void *msg, u32 *ack_len);
int devdrv_manager_device_resume(void *msg, u32 *ack_len);
int devdrv_manager_device_fail_to_suspend(void *msg, u32 *ack_len);

// ---- device reports
#define DEVDRV_HEALTH_CODE_NUM 17
#define DEVDRV_EVENT_CODE_NUM 128
#define DEVDRV_ERROR_CODE_NUM 32
struct devdrv_event_code {
    u32 code;
    u8 value;
    u8 reserved[3];
};
// The record of the error-code ioctl (520 bytes).
struct devdrv_error_code_para {
    u32 error_code_count;
    u32 error_code[DEVDRV_ERROR_CODE_NUM];
    u8 reserved[384];
    u32 dev_id;
};
// Occupies the registered record of the device and checks its window; on
// success the caller reads the status block and releases the occupancy.
// The caller picks the line a failed check logs.
enum devdrv_status_caller { STATUS_FOR_DMS, STATUS_FOR_HEALTH, STATUS_FOR_ERROR_CODE };
int devdrv_status_begin(u32 dev_id, struct devdrv_info **out, enum devdrv_status_caller caller);
int devdrv_manager_receive_tslog_addr(void *msg, u32 *ack_len);
int devdrv_manager_receive_devlog_addr(void *msg, u32 *ack_len);
int devdrv_set_host_aicpu_num_from_device(void *msg, u32 *ack_len);
int devdrv_manager_d2h_get_device_index(void *msg, u32 *ack_len);
int devdrv_manager_d2h_sync_matrix_ready(void *msg, u32 *ack_len);
int devdrv_manager_get_pcie_id(void *msg, u32 *ack_len);
int devdrv_manager_get_device_health_status(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_get_error_code(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_get_probe_num(struct file *filep, unsigned int cmd, unsigned long arg);
#ifdef __cplusplus
extern "C" {
#endif
int devmng_dms_get_health_code(u32 dev_id, u32 *health_code, u32 health_len);
int devmng_dms_get_event_code(u32 dev_id, u32 *health_code, u32 health_len, struct devdrv_event_code *event_code,
                              u32 event_len);
#ifdef __cplusplus
}
#endif

// ---- host-to-device queries
struct devdrv_resource_query {
    u32 fid;
    u32 reserved;
    u32 hostpid;
    u32 info_type;
    u64 value;
    u64 value2;
};
struct devdrv_core_utilization {
    u32 dev_id;
    u32 vfid;
    u32 core_type;
    u32 utilization;
};
#define DEVDRV_URD_RECORD_LEN 488
#define DEVDRV_URD_DATA_OFFSET 148
#define DEVDRV_URD_DATA_MAX 340
#define DEVDRV_URD_LEN_OFFSET 144
int devdrv_manager_h2d_sync_get_devinfo(struct devdrv_info *info);
int devdrv_manager_h2d_query_resource_info(u32 dev_id, struct devdrv_resource_query *q);
u32 devdrv_manager_h2d_query_dmp_started(u32 dev_id);
int devdrv_manager_h2d_sync_get_core_utilization(struct devdrv_core_utilization *para);
int devdrv_manager_h2d_sync_urd_forward(u32 dev_id, u32 vfid, void *record, u32 unused);

// ---- online ids
void devdrv_manager_online_devid_update(u32 dev_id);
void devdrv_manager_online_del_devids(u32 dev_id);
int devdrv_manager_online_get_devids(struct file *filep, unsigned int cmd, unsigned long arg);

// ---- host black box
#define DEVDRV_BB_DEVICE_STARTUP 0x66020004U
#define DEVDRV_BB_DEVICE_STATE 0x66020008U
#define DEVDRV_BB_DEVICE_NOT_READY 0x68020001U
#define DEVDRV_BB_DEVICE_RESET_INFORM 0x68020003U
#define DEVDRV_BB_SURPRISE_REMOVE 0x68021000U
#define DEVDRV_BB_STARTUP_DATA_LEN 260
#define DEVDRV_BB_STATE_DATA_LEN 8
#define DEVDRV_BB_MAX_RECORDS 1024
#define DEVDRV_BB_READERS 2
#define DEVDRV_DEVICE_STATUS_PCIE_FAULT 4

struct devdrv_black_box_user {
    u32 devid;
    u8 reserved0[20];
    u32 thread_should_stop;
    u32 exception_code;
    u64 tv_sec;
    u64 tv_nsec;
    u32 priv_data[65];
    u8 reserved1[4];
};

#ifdef __cplusplus
extern "C" {
#endif
int devdrv_host_black_box_add_exception(u32 devid, u32 code, u64 tv_sec, u64 tv_nsec, const void *data);
#ifdef __cplusplus
}
#endif
void devdrv_host_black_box_get_exception(struct devdrv_black_box_user *user, u32 slot);
int devdrv_host_pcie_add_exception(u32 devid, u32 code, u64 tv_sec, u64 tv_nsec);
int devdrv_manager_black_box_get_exception(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_device_reset_inform(struct file *filep, unsigned int cmd, unsigned long arg);
// Checks a dump request (device id, size at 4, user buffer at 16) against
// the caller's size limit.
int devdrv_manager_check_black_box_info(const struct devdrv_black_box_user *req, u32 limit);
// The semaphore of a reader slot: one unit per stored record.
struct semaphore *devdrv_host_black_box_sem(u32 slot);

// ---- services of later units the ready work and teardown call
int dms_time_sync_init(u32 dev_id);
void dms_time_sync_exit(u32 dev_id);
void dms_time_sync_reboot_handle(void);
bool dms_is_sync_timezone(void);
int devdrv_refresh_aicore_info_init(u32 dev_id);
void devdrv_refresh_aicore_info_exit(u32 dev_id);
int dms_hotreset_task_init(u32 dev_id);
int devdrv_host_manager_device_exception(struct devdrv_info *info);
int devdrv_host_manager_device_suspend(struct devdrv_info *info);
int devdrv_host_manager_device_resume(struct devdrv_info *info);
int dms_notify_device_hotreset(u32 dev_id);
int dms_notify_pre_device_hotreset(u32 dev_id);
int dms_notify_single_device_cancel_hotreset(u32 dev_id);
