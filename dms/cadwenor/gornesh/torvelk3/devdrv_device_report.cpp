// What a running device reports: the answers to its messages (PCIe id,
// whether the host knows it, device index, log buffers, the AI CPU
// number), the reads of its status block for the framework and two
// ioctls, and the probe-number ioctl.
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/io.h>
#include <linux/spinlock.h>

#include <devdrv_interface.h>
#include <yorbane.h>

#include "devdrv_container.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager_query.h"

#define DEVDRV_MSG_MARK_ALT 0xA5A5
#define DEVDRV_AICPU_ANSWER_LEN 24
#define DEVDRV_DEVLOG_TYPE_MAX 64

// Status block offsets (from the block's start).
#define SHM_ST_HEALTH 2
#define SHM_ST_ERR_NUM 4
#define SHM_ST_ERR_CODES 8
#define SHM_ST_HEALTH_CODES 136
#define SHM_ST_EVENT_NUM 172
#define SHM_ST_EVENTS 176

extern void *devdrv_tslog_addr;
extern void *devdrv_devlog_addr;

static inline u8 *payload(void *msg) { return (u8 *)msg + DEVDRV_MANAGER_MSG_HEADER_LEN; }

static inline struct devdrv_manager_msg_head *head(void *msg) { return (struct devdrv_manager_msg_head *)msg; }

static inline u8 __iomem *status_block(struct devdrv_info *info) { return (u8 __iomem *)info->shm_status; }

// ---- message handlers

int devdrv_manager_receive_tslog_addr(void *msg, u32 *ack_len)
{
    u32 dev_id = head(msg)->dev_id;
    u8 *rec;

    if (head(msg)->valid != DEVDRV_MANAGER_MSG_VALID) {
        devdrv_drv_err("Invalid message from device. (device id=%u)\n", dev_id);
        return -EINVAL;
    }
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || !devdrv_tslog_addr) {
        devdrv_drv_err("Invalid device id. (device id=%u)\n", dev_id);
        return -ENODEV;
    }
    rec = (u8 *)devdrv_tslog_addr + (size_t)dev_id * DEVDRV_TSLOG_RECORD_SIZE;
    spin_lock_bh(&devdrv_log_addr_lock);
    memcpy(rec, payload(msg), 16);
    spin_unlock_bh(&devdrv_log_addr_lock);
    *ack_len = DEVDRV_MANAGER_MSG_LEN;
    head(msg)->result = 0;
    return 0;
}

int devdrv_manager_receive_devlog_addr(void *msg, u32 *ack_len)
{
    u32 dev_id = head(msg)->dev_id;
    u32 type;
    u8 *rec;

    if (head(msg)->valid != DEVDRV_MANAGER_MSG_VALID) {
        devdrv_drv_err("Invalid message from device. (device id=%u)\n", dev_id);
        return -EINVAL;
    }
    memcpy(&type, payload(msg) + 16, sizeof(type));
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || type >= DEVDRV_DEVLOG_TYPE_MAX || !devdrv_devlog_addr) {
        devdrv_drv_err("Invalid log info. (dev_id=%u; dev_maxnum=%d; logtype=%u; logtype_maxnum=%d)\n", dev_id,
                       DEVDRV_MAX_DEVICE_NUM, type, DEVDRV_DEVLOG_TYPE_MAX);
        return -ENODEV;
    }
    rec = (u8 *)devdrv_devlog_addr + ((size_t)type * DEVDRV_MAX_DEVICE_NUM + dev_id) * DEVDRV_DEVLOG_RECORD_SIZE;
    spin_lock_bh(&devdrv_log_addr_lock);
    memcpy(rec, payload(msg), 16);
    memcpy(rec + 16, &type, sizeof(type));
    spin_unlock_bh(&devdrv_log_addr_lock);
    *ack_len = DEVDRV_MANAGER_MSG_LEN;
    head(msg)->result = 0;
    return 0;
}

int devdrv_set_host_aicpu_num_from_device(void *msg, u32 *ack_len)
{
    struct devdrv_info *info;
    u32 dev_id;
    u32 n;
    int ret;

    if (!msg || !ack_len) {
        devdrv_drv_err("Invalid para. (msg is NULL=%d; ack_len is NULL=%d)\n", !msg, !ack_len);
        return -EINVAL;
    }
    dev_id = head(msg)->dev_id;
    if (head(msg)->valid != DEVDRV_MSG_MARK_ALT) {
        devdrv_drv_err("Invalid message from device. (device id=%u)\n", dev_id);
        return -EINVAL;
    }
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("Invalid device id. (device id=%u)\n", dev_id);
        return -ENODEV;
    }
    memcpy(&n, payload(msg), sizeof(n));
    if (n != 6 && n != 7) {
        devdrv_drv_err("Invalid aicpu number. (dev_id=%u, aicpu_num=%u)\n", dev_id, n);
        return -EINVAL;
    }
    info = devdrv_manager_get_devdrv_info(dev_id);
    if (!info) {
        devdrv_drv_err("Set aicpu_num failed. (dev_id=%u, aicpu_num=%u)\n", dev_id, n);
        return -EINVAL;
    }
    spin_lock_bh(&info->spinlock);
    info->ai_cpu_core_num = n;
    info->inuse_ai_cpu_num = n;
    info->ai_cpu_core_id = n == 7 ? 1 : 2;
    info->aicpu_occupy_bitmap = n == 7 ? 0xFE : 0xFC;
    spin_unlock_bh(&info->spinlock);
    ret = hvdevmng_set_core_num(dev_id, 0, 0);
    if (ret) {
        devdrv_drv_err("hvdevmng_set_core_num failed. (dev_id=%u, aicpu_num=%u)\n", dev_id, n);
        return ret;
    }
    *ack_len = DEVDRV_AICPU_ANSWER_LEN;
    head(msg)->result = 0;
    return 0;
}

int devdrv_manager_d2h_get_device_index(void *msg, u32 *ack_len)
{
    u32 host_id;
    int index;

    if (head(msg)->valid != DEVDRV_MANAGER_MSG_VALID) {
        devdrv_drv_err("invalid message from host\n");
        return -EINVAL;
    }
    *ack_len = DEVDRV_MANAGER_MSG_LEN;
    memcpy(&host_id, payload(msg), sizeof(host_id));
    index = devdrv_get_device_index(host_id);
    if (index < 0) {
        devdrv_drv_err("invalid host devid(%u).\n", host_id);
        head(msg)->result = DEVDRV_MANAGER_MSG_INVALID_RESULT;
        return 0;
    }
    memcpy(payload(msg), &index, sizeof(index));
    head(msg)->result = 0;
    return 0;
}

int devdrv_manager_d2h_sync_matrix_ready(void *msg, u32 *ack_len)
{
    u32 dev_id = head(msg)->dev_id;

    if (head(msg)->valid != DEVDRV_MANAGER_MSG_VALID) {
        devdrv_drv_err("invalid message from host\n");
        return -EINVAL;
    }
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || !devdrv_get_devdrv_info_array(dev_id)) {
        devdrv_drv_err("invalid dev_id(%u), or devdrv_info_array[dev_id] is NULL\n", dev_id);
        return -EINVAL;
    }
    *ack_len = DEVDRV_MANAGER_MSG_LEN;
    head(msg)->result = 0;
    return 0;
}

int devdrv_manager_get_pcie_id(void *msg, u32 *ack_len)
{
    struct devdrv_pcie_id_info id = {};
    struct devdrv_info *info;
    u32 dev_id = head(msg)->dev_id;
    int ret;

    if (head(msg)->valid != DEVDRV_MANAGER_MSG_VALID) {
        devdrv_drv_err("invalid message from host\n");
        return -EINVAL;
    }
    info = dev_id < DEVDRV_MAX_DEVICE_NUM ? devdrv_get_devdrv_info_array(dev_id) : NULL;
    if (!info) {
        devdrv_drv_err("invalid dev_id(%u), or devdrv_info_array[dev_id] is NULL\n", dev_id);
        return -EINVAL;
    }
    ret = devdrv_get_pcie_id_info(info->pci_dev_id, &id);
    if (ret == 0)
        memcpy(payload(msg), &id, 28);
    else
        devdrv_drv_err("devdrv_manager_get_pcie_id_info failed. dev_id(%u)\n", dev_id);
    *ack_len = DEVDRV_MANAGER_MSG_LEN;
    head(msg)->result = (u16)ret;
    return 0;
}

// ---- status block

int devdrv_status_begin(u32 dev_id, struct devdrv_info **out, enum devdrv_status_caller caller)
{
    struct devdrv_info *info = devdrv_manager_get_devdrv_info(dev_id);
    int ret;

    ret = devdrv_try_get_dev_info_occupy(info);
    if (ret) {
        devdrv_drv_err("Get dev_info occupy failed. (ret=%d; devid=%u)\n", ret, dev_id);
        return ret;
    }
    if (devdrv_manager_shm_info_check(info)) {
        if (caller == STATUS_FOR_HEALTH)
            devdrv_drv_err("devid(%u) shm info check fail.\n", dev_id);
        else if (caller == STATUS_FOR_ERROR_CODE)
            devdrv_drv_err("Share memory info check fail. (dev_id=%u)\n", dev_id);
        else
            devdrv_drv_err("The dev_info is invalid. (devid=%u)\n", dev_id);
        devdrv_put_dev_info_occupy(info);
        return -EFAULT;
    }
    *out = info;
    return 0;
}

static void devdrv_read_health_codes(struct devdrv_info *info, u32 *codes)
{
    u32 i;

    for (i = 0; i < DEVDRV_HEALTH_CODE_NUM; i++)
        codes[i] = readw(status_block(info) + SHM_ST_HEALTH_CODES + 2 * i);
}

int devmng_dms_get_health_code(u32 dev_id, u32 *health_code, u32 health_len)
{
    struct devdrv_info *info;
    int ret;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || !health_code || health_len != DEVDRV_HEALTH_CODE_NUM) {
        devdrv_drv_err("Invalid parameter. (devid=%u; health_code=\"%s\"; health_len=%u)\n", dev_id,
                       health_code ? "OK" : "NULL", health_len);
        return -EINVAL;
    }
    ret = devdrv_status_begin(dev_id, &info, STATUS_FOR_DMS);
    if (ret)
        return ret;
    devdrv_read_health_codes(info, health_code);
    devdrv_put_dev_info_occupy(info);
    return 0;
}
EXPORT_SYMBOL(devmng_dms_get_health_code);

int devmng_dms_get_event_code(u32 dev_id, u32 *health_code, u32 health_len, struct devdrv_event_code *event_code,
                              u32 event_len)
{
    struct devdrv_info *info;
    s32 count;
    int ret;
    int i;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || !health_code || health_len != DEVDRV_HEALTH_CODE_NUM || !event_code ||
        event_len != DEVDRV_EVENT_CODE_NUM) {
        devdrv_drv_err("Invalid parameter. (devid=%u; health_code=\"%s\"; health_len=%u; event_code=\"%s\"; "
                       "event_len=%u)\n",
                       dev_id, health_code ? "OK" : "NULL", health_len, event_code ? "OK" : "NULL", event_len);
        return -EINVAL;
    }
    ret = devdrv_status_begin(dev_id, &info, STATUS_FOR_DMS);
    if (ret)
        return ret;
    devdrv_read_health_codes(info, health_code);
    count = (s32)readl(status_block(info) + SHM_ST_EVENT_NUM);
    if (count > DEVDRV_EVENT_CODE_NUM)
        count = DEVDRV_EVENT_CODE_NUM;
    for (i = 0; i < count; i++) {
        event_code[i].code = readl(status_block(info) + SHM_ST_EVENTS + 8 * i);
        event_code[i].value = readb(status_block(info) + SHM_ST_EVENTS + 8 * i + 4);
    }
    devdrv_put_dev_info_occupy(info);
    return 0;
}
EXPORT_SYMBOL(devmng_dms_get_event_code);

// ---- ioctls

int devdrv_manager_get_device_health_status(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_info *info;
    u32 rec[2] = {0, 0};
    u32 phys = 0;
    u32 vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = copy_from_user_safe(rec, (const void __user *)arg, sizeof(rec));
    if (ret) {
        devdrv_drv_err("copy from user failed, ret(%d).\n", ret);
        return -EINVAL;
    }
    if (devdrv_manager_container_logical_id_to_physical_id(rec[0], &phys, &vfid)) {
        devdrv_drv_err("can't transform virt id %u \n", rec[0]);
        return -EFAULT;
    }
    ret = devdrv_status_begin(phys, &info, STATUS_FOR_HEALTH);
    if (ret)
        return ret;
    rec[1] = readw(status_block(info) + SHM_ST_HEALTH);
    devdrv_put_dev_info_occupy(info);
    ret = copy_to_user_safe((void __user *)arg, rec, sizeof(rec));
    if (ret) {
        devdrv_drv_err("copy to user failed, ret(%d)\n", ret);
        return -EINVAL;
    }
    return 0;
}

int devdrv_get_error_code(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_error_code_para para;
    struct devdrv_info *info;
    u32 phys = 0;
    u32 vfid = 0;
    u32 num;
    u32 i;
    int ret;

    (void)filep;
    (void)cmd;
    memset(&para, 0, sizeof(para));
    ret = copy_from_user_safe(&para, (const void __user *)arg, sizeof(para));
    if (ret) {
        devdrv_drv_err("copy_from_user_safe failed. (ret=%d)\n", ret);
        return ret;
    }
    if (devdrv_manager_container_logical_id_to_physical_id(para.dev_id, &phys, &vfid)) {
        devdrv_drv_err("can't transform virt id %u.\n", para.dev_id);
        return -ENODEV;
    }
    ret = devdrv_status_begin(phys, &info, STATUS_FOR_ERROR_CODE);
    if (ret)
        return ret;
    num = readl(status_block(info) + SHM_ST_ERR_NUM);
    // The count never names more codes than the record holds.
    para.error_code_count = num > DEVDRV_ERROR_CODE_NUM ? DEVDRV_ERROR_CODE_NUM : num;
    for (i = 0; i < DEVDRV_ERROR_CODE_NUM; i++)
        para.error_code[i] = readl(status_block(info) + SHM_ST_ERR_CODES + 4 * i);
    devdrv_put_dev_info_occupy(info);
    ret = copy_to_user_safe((void __user *)arg, &para, sizeof(para));
    if (ret)
        devdrv_drv_err("copy_to_user_safe failed.\n");
    return ret;
}

int devdrv_manager_get_probe_num(struct file *filep, unsigned int cmd, unsigned long arg)
{
    unsigned long flags;
    u32 num;
    int ret;

    (void)filep;
    (void)cmd;
    if (devdrv_manager_container_is_in_container()) {
        num = (u32)devdrv_manager_get_devnum();
    } else {
        spin_lock_irqsave(&dev_manager_info->spinlock, flags);
        num = dev_manager_info->probe_num;
        spin_unlock_irqrestore(&dev_manager_info->spinlock, flags);
    }
    ret = copy_to_user_safe((void __user *)arg, &num, sizeof(num));
    if (ret)
        devdrv_drv_err("copy to user failed. (ret=%d)\n", ret);
    return ret;
}
