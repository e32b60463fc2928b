// The device manager's front: the "DEVMNG" sub-module behind the node
// "/dev/pellary_manager", the per-open context, the ioctl dispatch over
// 206 slots, the user copies every handler uses, the drv-ops table, the
// start and stop with their unwinding, and the process-exit hooks.
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kfifo.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/notifier.h>
#include <linux/nsproxy.h>
#include <linux/poll.h>
#include <linux/profile.h>
#include <linux/reboot.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/sysfs.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <linux/workqueue.h>

#include <devdrv_interface.h>
#include <ravelund.h>
#include <yorbane.h>

#include "devdrv_container.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_manager_msg.h"
#include "devdrv_manager_query.h"
#include "devdrv_online.h"
#include "devdrv_pid_map.h"
#include "devdrv_info.h"
#include "devdrv_resources.h"
#include "../../../features/log_level.h"
#include "../../../features/tsdrv_status.h"

struct dev_manager_info *dev_manager_info;
int module_init_finish;

static struct devdrv_host_drv_ops devdrv_host_drv_ops;
static DECLARE_RWSEM(devdrv_ops_sem);

// Log-address records of the dump unit: one TS-log record per device and
// one device-log record per (device, log type).
void *devdrv_tslog_addr;
void *devdrv_devlog_addr;

// The "mng_host" notifier's type record.
static struct uda_dev_type devdrv_mng_host_type = {0, 0, 1, 0};

// Shared with the message channel, which registers it per device.
struct devdrv_common_msg_client devdrv_manager_common_chan = {
    .type = DEVDRV_COMMON_MSG_TYPE_MAX + 3,  // unused until the start fills it
};

// ---- user copies -------------------------------------------------------------

int copy_from_user_safe(void *to, const void __user *from, unsigned long n)
{
    unsigned long left;

    if (!to || !from || n == 0) {
        devdrv_drv_err("user pointer is NULL.\n");
        return -EINVAL;
    }
    if (n > DEVDRV_COPY_MAX_LEN)
        return -ENODEV;
    if (!access_ok(from, n))
        return -ENODEV;
    left = copy_from_user(to, from, n);
    if (left) {
        // Nothing of the user's half-copied record may pass as data.
        memset((char *)to + (n - left), 0, left);
        return -ENODEV;
    }
    return 0;
}
EXPORT_SYMBOL(copy_from_user_safe);

int copy_to_user_safe(void __user *to, const void *from, unsigned long n)
{
    if (!to || !from || n == 0) {
        devdrv_drv_err("user pointer is NULL.\n");
        return -EINVAL;
    }
    if (n > DEVDRV_COPY_MAX_LEN)
        return -ENODEV;
    if (!access_ok(to, n))
        return -ENODEV;
    if (copy_to_user(to, from, n))
        return -ENODEV;
    return 0;
}
EXPORT_SYMBOL(copy_to_user_safe);

// ---- drv ops -------------------------------------------------------------------

struct devdrv_host_drv_ops *devdrv_manager_get_drv_ops(void) { return &devdrv_host_drv_ops; }
EXPORT_SYMBOL(devdrv_manager_get_drv_ops);

void devdrv_manager_ops_sem_down_read(void) { down_read(&devdrv_ops_sem); }
EXPORT_SYMBOL(devdrv_manager_ops_sem_down_read);
void devdrv_manager_ops_sem_up_read(void) { up_read(&devdrv_ops_sem); }
EXPORT_SYMBOL(devdrv_manager_ops_sem_up_read);
void devdrv_manager_ops_sem_down_write(void) { down_write(&devdrv_ops_sem); }
EXPORT_SYMBOL(devdrv_manager_ops_sem_down_write);
void devdrv_manager_ops_sem_up_write(void) { up_write(&devdrv_ops_sem); }
EXPORT_SYMBOL(devdrv_manager_ops_sem_up_write);

// ---- dispatch ------------------------------------------------------------------

// The slot table, filled at compile time (slots not named are empty).
static constexpr struct devdrv_manager_ioctl_table devdrv_manager_ioctl_table_build(void)
{
    struct devdrv_manager_ioctl_table t = {};

    t.handler[0x03] = devdrv_manager_ioctl_get_plat_info;
    t.handler[0x1E] = devdrv_get_error_code;
    t.handler[0x21] = devdrv_manager_black_box_get_exception;
    t.handler[0x23] = devdrv_manager_device_reset_inform;
    t.handler[0x3A] = devdrv_manager_container_cmd;
    t.handler[0x57] = devdrv_manager_online_get_devids;
    t.handler[0x5A] = devdrv_manager_get_probe_num;
    t.handler[0x70] = devdrv_manager_get_process_sign;
    t.handler[0x95] = devdrv_fop_bind_host_pid;
    t.handler[0xA5] = devdrv_fop_query_host_pid;
    t.handler[0xA4] = devdrv_manager_get_device_health_status;
    // Device queries and dumps.
    t.handler[0x01] = devdrv_manager_get_pci_info;
    t.handler[0x07] = devdrv_manager_get_device_status;
    t.handler[0x11] = devdrv_manager_get_core;
    t.handler[0x12] = devdrv_manager_get_core;
    t.handler[0x14] = devdrv_manager_devinfo_ioctl;
    t.handler[0x15] = devdrv_manager_devinfo_ioctl;
    t.handler[0x22] = devdrv_manager_device_memory_dump;
    t.handler[0x27] = devdrv_manager_reg_ddr_read;
    t.handler[0x2C] = devdrv_manager_pcie_pre_reset;
    t.handler[0x2D] = devdrv_manager_pcie_rescan;
    t.handler[0x2E] = drv_dma_mmap;
    t.handler[0x30] = drv_pcie_read;
    t.handler[0x32] = drv_pcie_write;
    t.handler[0x34] = drv_get_device_boot_status;
    t.handler[0x3B] = devdrv_manager_get_host_phy_mach_flag;
    t.handler[0x41] = devdrv_manager_ipc_notify_ioctl;
    t.handler[0x42] = devdrv_manager_ipc_notify_ioctl;
    t.handler[0x43] = devdrv_manager_ipc_notify_ioctl;
    t.handler[0x44] = devdrv_manager_ipc_notify_ioctl;
    t.handler[0x5F] = devdrv_manager_devinfo_ioctl;
    t.handler[0x63] = drv_pcie_bbox_imu_ddr_read;
    t.handler[0x6C] = devdrv_manager_get_container_flag;
    t.handler[0x6D] = devdrv_manager_ipc_notify_ioctl;
    t.handler[0x6E] = devdrv_manager_ipc_notify_ioctl;
    t.handler[0x6F] = devdrv_manager_p2p_attr_op;
    t.handler[0x71] = devdrv_manager_get_master_device_in_the_same_os;
    t.handler[0x85] = devdrv_manager_get_tsdrv_dev_com_info;
    t.handler[0x8B] = devdrv_manager_get_ts_group_info;
    t.handler[0x8F] = devdrv_manager_get_p2p_capability;
    t.handler[0x96] = devdrv_manager_devinfo_ioctl;
    t.handler[0x97] = devdrv_manager_devinfo_ioctl;
    t.handler[0x9E] = devdrv_manager_ioctl_create_vdev;
    t.handler[0x9F] = devdrv_manager_ioctl_destroy_vdev;
    t.handler[0xA0] = devdrv_manager_ioctl_get_vdevinfo;
    t.handler[0x99] = devdrv_manager_get_probe_list;
    t.handler[0x9A] = devdrv_manager_ioctl_get_console_loglevel;
    t.handler[0xA3] = devdrv_manager_get_device_startup_status;
    t.handler[0xAF] = devdrv_manager_ioctl_get_dev_resource_info;
    t.handler[0xB6] = devdrv_host_query_devpid;
    t.handler[0xB9] = devdrv_manager_ioctl_set_vdevinfo;
    t.handler[0xBC] = devdrv_manager_ioctl_get_svm_vdevinfo;
    t.handler[0xBE] = devdrv_manager_ioctl_set_vdevmode;
    t.handler[0xBF] = devdrv_manager_ioctl_get_vdevmode;
    t.handler[0xC5] = devdrv_manager_devinfo_ioctl;
    t.handler[0xC6] = devdrv_manager_tslog_dump;
    t.handler[0xC7] = devdrv_manager_devinfo_ioctl;
    t.handler[0xCC] = devdrv_manager_device_vmcore_dump;
    t.handler[0xCD] = devdrv_manager_config_device_share;
    return t;
}
const struct devdrv_manager_ioctl_table devdrv_manager_ioctl_handlers = devdrv_manager_ioctl_table_build();

// The handler runs inside devdrv_manager_ioctl_enter/_exit: the stop frees
// the record only once no handler is inside.
long devdrv_manager_ioctl(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct dev_manager_info *info;
    u32 nr;
    int ret;

    devdrv_manager_ioctl_enter();
    info = devdrv_manager_info_get();
    devdrv_manager_info_put();
    if (!info) {
        devdrv_manager_ioctl_exit();
        devdrv_drv_err("invalid parameter, dev_manager_info = %pK, arg = 0x%lx\n", info, arg);
        return -EINVAL;
    }
    nr = cmd & 0xFF;
    if (nr >= DEVDRV_MANAGER_CMD_MAX_NR) {
        devdrv_manager_ioctl_exit();
        devdrv_drv_err("cmd out of range, cmd = %u, max value = %u\n", nr, DEVDRV_MANAGER_CMD_MAX_NR);
        return -EINVAL;
    }
    if (!devdrv_manager_ioctl_handlers.handler[nr]) {
        devdrv_manager_ioctl_exit();
        devdrv_drv_err("invalid cmd, cmd = %u\n", nr);
        return -EINVAL;
    }
    ret = devdrv_manager_ioctl_handlers.handler[nr](filep, cmd, arg);
    devdrv_manager_ioctl_exit();
    return ret;
}

// ---- files ---------------------------------------------------------------------

struct devdrv_manager_context *devdrv_manager_context_init(void)
{
    struct devdrv_manager_context *context;

    context = (struct devdrv_manager_context *)vzalloc(sizeof(*context));
    if (!context) {
        devdrv_drv_err("vmalloc dev_manager_context is NULL.\n");
        return NULL;
    }
    context->pid = (u32)current->pid;
    context->tgid = (u32)current->tgid;
    context->task = current;
    context->start_time = ktime_get_ns();
    context->start_boottime = ktime_get_boot_ns();
    context->mnt_ns = current->nsproxy ? current->nsproxy->mnt_ns : NULL;
    context->pid_ns = current->nsproxy ? current->nsproxy->pid_ns_for_children : NULL;
    if (devdrv_manager_ipc_notify_info_init(context)) {
        devdrv_drv_err("manager ipc id init failed\n");
        vfree(context);
        return NULL;
    }
    return context;
}

void devdrv_manager_resource_recycle(struct devdrv_manager_context *context)
{
    struct ipc_notify_info *ipc = context->ipc_notify_info;

    if (ipc && (ipc->create_num || ipc->open_num)) {
        devdrv_drv_info("ipc resource leak, ipc_notify_create_num = %u, ipc_notify_open_num = %u\n",
                        ipc->create_num, ipc->open_num);
        down_read(&devdrv_ops_sem);
        if (devdrv_host_drv_ops.ipc_notify_release)
            devdrv_host_drv_ops.ipc_notify_release(context);
        up_read(&devdrv_ops_sem);
    }
    devdrv_flush_p2p((int)context->pid);
    devdrv_manager_ipc_notify_info_free(context);
    vfree(context);
}

static int devdrv_manager_open(struct inode *inode, struct file *filep)
{
    struct devdrv_manager_context *context;

    (void)inode;
    context = devdrv_manager_context_init();
    if (!context) {
        devdrv_drv_err("context init failed\n");
        return -ENOMEM;
    }
    filep->private_data = context;
    return 0;
}

static int devdrv_manager_release(struct inode *inode, struct file *filep)
{
    struct devdrv_manager_context *context;

    (void)inode;
    if (!filep) {
        devdrv_drv_err("filep is %s.\n", "NULL");
        return -EINVAL;
    }
    context = (struct devdrv_manager_context *)filep->private_data;
    if (!context) {
        devdrv_drv_err("filep is %s.\n", "OK");
        return -EINVAL;
    }
    devdrv_host_black_box_close_check(context->tgid);
    devdrv_manager_resource_recycle(context);
    filep->private_data = NULL;
    return 0;
}

static ssize_t devdrv_manager_read(struct file *filep, char __user *buf, size_t count, loff_t *ppos)
{
    (void)filep;
    (void)buf;
    (void)count;
    (void)ppos;
    return 0;
}

static long devdrv_manager_unlocked_ioctl(struct file *filep, unsigned int cmd, unsigned long arg)
{
    return devdrv_manager_ioctl(filep, cmd, arg);
}

static const struct file_operations devdrv_manager_file_operations = {
    .owner = THIS_MODULE,
    .read = devdrv_manager_read,
    .poll = devdrv_manager_poll,
    .unlocked_ioctl = devdrv_manager_unlocked_ioctl,
    .open = devdrv_manager_open,
    .release = devdrv_manager_release,
};

// ---- process exit ------------------------------------------------------------------

static int devdrv_manager_process_exit(struct notifier_block *nb, unsigned long action, void *data)
{
    struct task_struct *task = (struct task_struct *)data;

    (void)nb;
    (void)action;
    if (task && task->mm && task->tgid != 0 && task->tgid == task->pid &&
        torvel_intf_is_pid_init(task->tgid, DEVDRV_MANAGER_DEVICE_NAME))
        devdrv_manager_process_sign_release(task->tgid);
    return 0;
}

static struct notifier_block g_process_sign_exit_nb = {
    .notifier_call = devdrv_manager_process_exit,
};

static struct notifier_block devdrv_manager_reboot_notifier = {
    .notifier_call = devdrv_manager_reboot_handle,
};

static const struct torvel_intf_notifier_ops g_drv_intf_notifier_ops = {
    .notifier_call = devdrv_manage_release_prepare,
};

int devdrv_host_notice_dev_process_exit(u32 dev_index, u32 pid)
{
    struct devdrv_info *info = devdrv_manager_get_devdrv_info(dev_index);
    struct devdrv_manager_msg_info msg;
    u32 out_len = 0;
    u32 dev_id;
    int ret;

    if (!info)
        return 0;
    dev_id = devdrv_info_get_dev_id(info);
    memset(&msg, 0, sizeof(msg));
    msg.header.dev_id = dev_id;
    msg.header.msg_id = DEVDRV_MANAGER_CHAN_H2D_NOTICE_PROCESS_EXIT;
    msg.header.valid = DEVDRV_MANAGER_MSG_VALID;
    msg.header.result = (u16)DEVDRV_MANAGER_MSG_INVALID_RESULT;
    memcpy(msg.payload, &pid, sizeof(pid));
    ret = devdrv_common_msg_send(dev_id, &msg, sizeof(msg), sizeof(msg), &out_len, DEVDRV_COMMON_MSG_DEVMNG);
    if (ret == 0 && out_len == DEVDRV_NOTICE_PROCESS_EXIT_ANSWER_LEN && msg.header.result == 0) {
        u32 busy;
        memcpy(&busy, (char *)&msg + 20, sizeof(busy));
        if (busy)
            return -ETXTBSY;
    }
    return 0;
}

// ---- start and stop ------------------------------------------------------------

static int devdrv_manager_log_addr_init(void)
{
    devdrv_tslog_addr = kzalloc(DEVDRV_MAX_DEVICE_NUM * DEVDRV_TSLOG_RECORD_SIZE, GFP_KERNEL);
    if (!devdrv_tslog_addr)
        return -ENOMEM;
    devdrv_devlog_addr = kzalloc(DEVDRV_MAX_DEVICE_NUM * DEVDRV_DEVLOG_TYPES * DEVDRV_DEVLOG_RECORD_SIZE, GFP_KERNEL);
    if (!devdrv_devlog_addr) {
        kfree(devdrv_tslog_addr);
        devdrv_tslog_addr = NULL;
        return -ENOMEM;
    }
    return 0;
}

static void devdrv_manager_log_addr_free(void)
{
    kfree(devdrv_devlog_addr);
    devdrv_devlog_addr = NULL;
    kfree(devdrv_tslog_addr);
    devdrv_tslog_addr = NULL;
}

static int devdrv_manager_register_notifiers(void)
{
    int ret;

    ret = drv_torvel_register_notify(DEVDRV_MANAGER_DEVICE_NAME, &g_drv_intf_notifier_ops);
    if (ret) {
        devdrv_drv_err("Register sub module fail,(ret=%d).\n", ret);
        return -ENODEV;
    }
    ret = profile_event_register(PROFILE_TASK_EXIT, &g_process_sign_exit_nb);
    if (ret) {
        devdrv_drv_err("Register profile_event_register fail,(ret=%d).\n", ret);
        drv_torvel_unregister_notify(DEVDRV_MANAGER_DEVICE_NAME);
        return -ENODEV;
    }
    ret = register_reboot_notifier(&devdrv_manager_reboot_notifier);
    if (ret) {
        devdrv_drv_err("register_reboot_notifier failed.\n");
        profile_event_unregister(PROFILE_TASK_EXIT, &g_process_sign_exit_nb);
        drv_torvel_unregister_notify(DEVDRV_MANAGER_DEVICE_NAME);
        return ret;
    }
    return 0;
}

static void devdrv_manager_unregister_notifiers(void)
{
    unregister_reboot_notifier(&devdrv_manager_reboot_notifier);
    profile_event_unregister(PROFILE_TASK_EXIT, &g_process_sign_exit_nb);
    drv_torvel_unregister_notify(DEVDRV_MANAGER_DEVICE_NAME);
}

// The common channel's event hook: nothing to do on channel events.
void devdrv_manager_msg_chan_notify(u32 dev_id, int status)
{
    (void)dev_id;
    (void)status;
}

static void devdrv_manager_common_chan_fill(void)
{
    devdrv_manager_common_chan.type = DEVDRV_COMMON_MSG_DEVMNG;
    devdrv_manager_common_chan.common_msg_process = devdrv_manager_rx_common_msg_process;
    devdrv_manager_common_chan.init_notify = devdrv_manager_msg_chan_notify;
}

static void devdrv_manager_common_chan_reset(void)
{
    devdrv_manager_common_chan.type = DEVDRV_COMMON_MSG_TYPE_MAX + 3;
    devdrv_manager_common_chan.common_msg_process = NULL;
    devdrv_manager_common_chan.init_notify = NULL;
}

static int devdrv_manager_host_notifier(u32 udevid, enum uda_notified_action action)
{
    return devdrv_manager_host_notifier_func(udevid, (int)action);
}

int devdrv_manager_init(void)
{
    struct device *dev;
    int ret;

    ret = drv_pellary_register_sub_module(DEVDRV_MANAGER_DEVICE_NAME, &devdrv_manager_file_operations);
    if (ret) {
        devdrv_drv_err("drv_pellary_register_sub_module failed! ret=%d\n", ret);
        return ret;
    }
    ret = devdrv_manager_info_init();
    if (ret) {
        devdrv_drv_err("Init dev_manager_info failed.\n");
        goto out_sub_module;
    }
    if (devdrv_manager_log_addr_init()) {
        ret = -ENOMEM;
        devdrv_drv_err("Ts log addr init failed. (ret=%d)\n", ret);
        goto out_info;
    }
    (void)devdrv_manager_black_box_init();
    ret = devdrv_manager_register_notifiers();
    if (ret) {
        devdrv_drv_err("Failed to register dmanager notifier.\n");
        goto out_black_box;
    }
    dev = pellary_intf_get_owner_device();
    if (!dev) {
        devdrv_drv_err("failed to intf get owner device.\n");
        ret = -ENODEV;
        goto out_notifiers;
    }
    dev_manager_info->dev = dev;
    tsdrv_status_init();
    ret = devdrv_manager_resources_sysfs_init(dev);
    if (ret) {
        devdrv_drv_err("sysfs create failed, ret(%d)\n", ret);
        goto out_notifiers;
    }
    dev_manager_info->dev_rdy_work = alloc_ordered_workqueue("dev_manager_workqueue", WQ_MEM_RECLAIM);
    if (!dev_manager_info->dev_rdy_work) {
        devdrv_drv_err("create workqueue failed\n");
        ret = -EINVAL;
        goto out_sysfs;
    }
    ret = devdrv_manager_container_table_init();
    if (ret) {
        devdrv_drv_err("container table init failed, ret(%d)\n", ret);
        ret = -ENODEV;
        goto out_workqueue;
    }
    ret = devdrv_manager_online_kfifo_alloc();
    if (ret) {
        devdrv_drv_err("kfifo_alloc failed, ret(%d)\n", ret);
        ret = -ENOMEM;
        goto out_container;
    }
    ret = dev_mnt_vdevice_init();
    if (ret) {
        devdrv_drv_err("vdevice init failed, ret = %d\n", ret);
        goto out_fifo;
    }
    devdrv_manager_common_chan_fill();
    ret = uda_notifier_register("mng_host", &devdrv_mng_host_type, 1, devdrv_manager_host_notifier);
    if (ret) {
        devdrv_drv_err("uda_notifier_register failed, ret=%d\n", ret);
        goto out_vdevice;
    }
    ret = hvdevmng_init();
    if (ret) {
        devdrv_drv_err("vmngh_register vmnh client failed, ret = %d\n", ret);
        goto out_uda;
    }
    drvdrv_dev_startup_register(devdrv_manager_dev_startup_notify);
    drvdrv_dev_state_notifier_register(devdrv_manager_dev_state_notify);
    ret = log_level_file_init();
    if (ret)
        devdrv_drv_err("log_level_file_init failed!!! ret(%d), default_log_level is ERROR.\n", ret);
    // devdrv_ops_sem is initialised statically, before any filler can
    // reach it through the exports.
    module_init_finish = 1;
    return 0;

out_uda:
    uda_notifier_unregister("mng_host", &devdrv_mng_host_type);
out_vdevice:
    devdrv_manager_common_chan_reset();
    dev_mnt_vdevice_uninit();
out_fifo:
    devdrv_manager_online_kfifo_free();
out_container:
    devdrv_manager_container_table_exit();
out_workqueue:
    destroy_workqueue(dev_manager_info->dev_rdy_work);
    dev_manager_info->dev_rdy_work = NULL;
out_sysfs:
    devdrv_manager_resources_sysfs_exit(dev_manager_info->dev);
out_notifiers:
    devdrv_manager_unregister_notifiers();
out_black_box:
    devdrv_manager_black_box_exit();
    devdrv_manager_log_addr_free();
out_info:
    devdrv_manager_info_free();
out_sub_module:
    drv_torvel_unregister_sub_module(DEVDRV_MANAGER_DEVICE_NAME);
    return ret;
}

void devdrv_manager_exit(void)
{
    struct workqueue_struct *wq;

    log_level_file_remove();
    devdrv_dev_state_notifier_unregister();
    devdrv_manager_resources_sysfs_exit(dev_manager_info->dev);
    hvdevmng_uninit();
    devdrv_manager_black_box_exit();
    devdrv_manager_pm_list_free();
    devdrv_manager_process_hash_free();
    uda_notifier_unregister("mng_host", &devdrv_mng_host_type);
    // Devices still up are stopped while their client record is intact.
    devdrv_manager_free_dev_infos();
    devdrv_manager_common_chan_reset();
    wq = dev_manager_info->dev_rdy_work;
    dev_manager_info->dev_rdy_work = NULL;
    if (wq)
        destroy_workqueue(wq);
    devdrv_manager_container_table_exit();
    devdrv_manager_info_free();
    devdrv_manager_unregister_notifiers();
    devdrv_manager_online_kfifo_free();
    dev_mnt_vdevice_uninit();
    dms_hotreset_task_exit();
    if (drv_torvel_unregister_sub_module(DEVDRV_MANAGER_DEVICE_NAME))
        devdrv_drv_err("drv_torvel_unregister_sub_module failed!\n");
    devdrv_manager_log_addr_free();
    module_init_finish = 0;
}
