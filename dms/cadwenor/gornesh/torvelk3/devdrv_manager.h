#pragma once
// The device manager: the "DEVMNG" sub-module of the device-interface
// registry, its ioctl dispatch, start and stop, and the records shared by
// its units.
#include <linux/fs.h>
#include <linux/kfifo.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/workqueue.h>

#define DEVDRV_MAX_DEVICE_NUM 64
#define DEVDRV_MANAGER_MAGIC 'M'
#define DEVDRV_MANAGER_CMD_MAX_NR 206
#define DEVDRV_MANAGER_CMD(nr) ((DEVDRV_MANAGER_MAGIC << 8) | (nr))
#define DEVDRV_MANAGER_DEVICE_NAME "DEVMNG"
#define DEVDRV_COPY_MAX_LEN 0x7FFFFFFFUL
#define DEVDRV_PLATFORM_HOST 1

// Log-address records of the dump Part.
#define DEVDRV_TSLOG_RECORD_SIZE 16
#define DEVDRV_DEVLOG_RECORD_SIZE 24
#define DEVDRV_DEVLOG_TYPES 64

// The online-device fifo: one u32 id per device.
#define DEVDRV_ONLINE_FIFO_SIZE (DEVDRV_MAX_DEVICE_NUM * sizeof(u32))

struct devdrv_info;

// The manager record.
struct dev_manager_info {
    spinlock_t spinlock;
    struct devdrv_info *dev_info[DEVDRV_MAX_DEVICE_NUM];
    u32 plat_info;
    struct device *dev;  // the owner device of the registry
    struct workqueue_struct *dev_rdy_work;
    struct list_head pm_list_header;
    spinlock_t pm_list_lock;
    // Device counts and the startup report, under `spinlock`.
    u32 probe_num;
    u64 probe_device_bitmap;
    u32 num_dev;
    u32 pf_num;
    u32 vf_num;
    u32 dev_id_list[DEVDRV_MAX_DEVICE_NUM];
    u32 device_status[DEVDRV_MAX_DEVICE_NUM];
    u32 host_type;
    struct devdrv_host_drv_ops *drv_ops;
    // The process-sign list (masters, newest first) and the masters per
    // namespace id (128: outside any container), under the mutex.
    struct list_head devdrv_sign_list;
    struct mutex devdrv_sign_list_lock;
    u32 docker_proc_num[129];
    u32 work_mode;  // 0 asymmetric, 1 symmetric multiprocessing
    // The host-device process map: contexts by host pid, under the lock
    // (taken with bottom halves disabled), and how many there are.
    struct hlist_head proc_hash_table[1024];
    spinlock_t proc_hash_lock;
    u32 proc_ctx_num;
};

// The IPC-notification record of an open file.
struct ipc_notify_info {
    u32 open_num;
    u32 create_num;
    struct list_head open_list_head;
    struct list_head create_list_head;
    struct mutex info_mutex;
};

struct devdrv_manager_context {
    u32 pid;
    u32 tgid;
    struct mnt_namespace *mnt_ns;
    void *pid_ns;
    u64 start_time;
    u64 start_boottime;
    struct task_struct *task;
    struct ipc_notify_info *ipc_notify_info;
};

// Operations outside host modules fill (under devdrv_ops_sem's write side).
struct devdrv_host_drv_ops {
    // IPC-notify commands 0x4D41, 0x4D42 (with the user address), 0x4D43,
    // 0x4D44, 0x4D6D and 0x4D6E, each with the kernel copy of the record.
    int (*ipc_notify_create)(struct devdrv_manager_context *context, void __user *arg, void *para);
    int (*ipc_notify_open)(struct devdrv_manager_context *context, void __user *arg, void *para);
    int (*ipc_notify_close)(struct devdrv_manager_context *context, void *para);
    int (*ipc_notify_destroy)(struct devdrv_manager_context *context, void *para);
    int (*ipc_notify_set_pid)(struct devdrv_manager_context *context, void *para);
    int (*ipc_notify_record)(struct devdrv_manager_context *context, void *para);
    int (*ipc_notify_release)(struct devdrv_manager_context *context);
};

typedef int (*devdrv_manager_ioctl_handler)(struct file *filep, unsigned int cmd, unsigned long arg);

#ifdef __cplusplus
extern "C" {
#endif
// Exported.
int copy_from_user_safe(void *to, const void __user *from, unsigned long n);
int copy_to_user_safe(void __user *to, const void *from, unsigned long n);
struct devdrv_host_drv_ops *devdrv_manager_get_drv_ops(void);
void devdrv_manager_ops_sem_down_read(void);
void devdrv_manager_ops_sem_up_read(void);
void devdrv_manager_ops_sem_down_write(void);
void devdrv_manager_ops_sem_up_write(void);
#ifdef __cplusplus
}
#endif

// Module-internal.
extern struct dev_manager_info *dev_manager_info;
struct devdrv_manager_ioctl_table {
    devdrv_manager_ioctl_handler handler[DEVDRV_MANAGER_CMD_MAX_NR];
};
extern const struct devdrv_manager_ioctl_table devdrv_manager_ioctl_handlers;
extern int module_init_finish;
int devdrv_manager_init(void);
void devdrv_manager_exit(void);
struct devdrv_manager_context *devdrv_manager_context_init(void);
void devdrv_manager_resource_recycle(struct devdrv_manager_context *context);
long devdrv_manager_ioctl(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_host_notice_dev_process_exit(u32 dev_index, u32 pid);

// The record and device table (device registry unit).
int devdrv_manager_info_init(void);
// Pins the manager record for a call (it may be null: the manager is not
// running); every get is paired with a put.
struct dev_manager_info *devdrv_manager_info_get(void);
void devdrv_manager_info_put(void);
// Brackets an ioctl handler: the record's free waits for those inside.
void devdrv_manager_ioctl_enter(void);
void devdrv_manager_ioctl_exit(void);
void devdrv_manager_info_free(void);
struct devdrv_info *devdrv_manager_get_devdrv_info(u32 dev_id);
u32 devdrv_info_get_dev_id(struct devdrv_info *info);
void devdrv_manager_free_dev_infos(void);

// Basic queries (slots 3 and 58 here).
int devdrv_manager_ioctl_get_plat_info(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_manager_container_cmd(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_get_platformInfo(u32 *info);

// Steps of the start and stop owned by later units.
int devdrv_manager_black_box_init(void);
void devdrv_manager_black_box_exit(void);
void devdrv_host_black_box_close_check(u32 pid);
int devdrv_manage_release_prepare(struct file *filep, unsigned long mode);
int devdrv_manager_reboot_handle(struct notifier_block *nb, unsigned long code, void *unused);
int devdrv_manager_rx_common_msg_process(u32 dev_id, void *data, u32 in_len, u32 out_len, u32 *real_out_len);
int devdrv_manager_host_notifier_func(u32 udevid, int action);
int devdrv_manager_dev_startup_notify(u32 prob_num, const u32 devids[], u32 array_len, u32 devid_num);
int devdrv_manager_dev_state_notify(u32 probe_num, u32 dev_id, u32 state);
void devdrv_manager_msg_chan_notify(u32 dev_id, int status);
void devdrv_manager_pm_list_free(void);
void devdrv_manager_process_hash_free(void);
void devdrv_manager_process_sign_release(pid_t pid);
int dev_mnt_vdevice_init(void);
void dev_mnt_vdevice_uninit(void);
int dev_mnt_vdevice_add_inform(u32 udevid, int kind, struct mnt_namespace *mnt_ns, u64 container_id);
int dev_mnt_vdevice_inform(void);
int hvdevmng_init(void);
void hvdevmng_uninit(void);
void dms_hotreset_task_exit(void);
int devdrv_manager_ipc_notify_info_init(struct devdrv_manager_context *context);
void devdrv_manager_ipc_notify_info_free(struct devdrv_manager_context *context);
