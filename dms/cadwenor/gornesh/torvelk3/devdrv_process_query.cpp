// Process and group queries: the device process working for a host
// process (slot 182), the task-scheduler group information of a device
// (slot 139), and the resources of a host process on a device.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/sched.h>

#include <helvast.h>
#include <yorbane.h>

#include "devdrv_container.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_manager_msg.h"
#include "devdrv_manager_query.h"
#include "devdrv_pid_map.h"

// Answers three queries by turning the caller's logical device id into a physical one and then
// asking for that device's data. The device-process and group queries fill a message with
// devdrv_msg_head_init, put their request after the header, and read the reply from the same
// buffer once its length and result have been checked. The resource query picks a helper by
// resource type instead. No state is kept here between calls: each message lives on the stack of
// the call that needs it.
#define DEVDRV_MSG_GET_GROUP_INFO 15
#define DEVDRV_MSG_GET_DEVPID 21
// Both answer lengths are compared for equality, so a reply that is longer than expected is
// refused just like a short one.
#define DEVDRV_DEVPID_ANSWER_LEN 40
#define DEVDRV_GROUP_ANSWER_LEN 84
#define DEVDRV_PROCESS_TYPE_DEV_ONLY 2
#define DEVDRV_PROCESS_MEMORY_BUF_LEN 8

// Clears the whole message first, so payload bytes that the sender does not fill go out as zero.
// The result is preset to the invalid marker, and both senders accept nothing but 0 there after
// the exchange.
static void devdrv_msg_head_init(struct devdrv_manager_msg_info *msg, u32 dev_id, u32 msg_id)
{
    memset(msg, 0, sizeof(*msg));
    msg->header.dev_id = dev_id;
    msg->header.msg_id = msg_id;
    msg->header.valid = DEVDRV_MANAGER_MSG_VALID;
    msg->header.result = DEVDRV_MANAGER_MSG_INVALID_RESULT;
}

// Points into msg itself, so it holds the request before the exchange and the reply after it, and
// is good only while msg lives.
static inline u8 *devdrv_msg_payload(struct devdrv_manager_msg_info *msg)
{
    return (u8 *)msg + DEVDRV_MANAGER_MSG_HEADER_LEN;
}

// Looks in the host's own pid map first and sends a message only when that gives no answer. On
// success q->devpid is set and 0 is returned; otherwise the return value is a local error, the
// send error or the result word the device put in the header.
int devdrv_host_query_process_by_host_pid(struct devdrv_devpid_query *q, struct devdrv_info *info)
{
    struct devdrv_manager_msg_info msg;
    u32 words[5];
    u32 tgid = 0, out_len = 0;
    int devpid = 0;
    int ret;

    if (!q || !info) {
        devdrv_drv_err("para_info or info is NULL!.\n");
        return -EINVAL;
    }
    if (devdrv_get_tgid_by_pid(q->host_pid, &tgid)) {
        devdrv_drv_err("Failed to get tgid by pid. (pid=%d)\n", (int)q->host_pid);
        return -EINVAL;
    }
    // The caller may pass the pid of any thread; from here on the process's tgid stands in its
    // place. The ioctl copies q back whole, so on success the user also sees the tgid in host_pid.
    q->host_pid = tgid;
    // The local map is asked only for vfid 0 with cp_type 0. A miss is no error: it falls through
    // to the device message, as does any other vfid or cp_type.
    if (q->vfid == 0 && q->cp_type == 0 &&
        devdrv_query_process_by_host_pid(tgid, q->dev_id, DEVDRV_PROCESS_TYPE_DEV_ONLY, 0, &devpid) == 0) {
        q->devpid = devpid;
        return 0;
    }
    devdrv_msg_head_init(&msg, info->dev_id, DEVDRV_MSG_GET_DEVPID);
    // The request is five u32 words, 20 bytes: a zero, the device id as the caller gave it, vfid,
    // tgid and cp_type. The reply carries the device pid at the start of the payload, where the
    // zero was sent.
    words[0] = 0;
    words[1] = q->dev_id;
    words[2] = q->vfid;
    words[3] = tgid;
    words[4] = q->cp_type;
    memcpy(devdrv_msg_payload(&msg), words, sizeof(words));
    ret = devdrv_manager_send_msg(info, &msg, &out_len);
    if (ret) {
        devdrv_drv_warn("send msg to device fail ret = %d.\n", ret);
        return ret;
    }
    if (out_len != DEVDRV_DEVPID_ANSWER_LEN) {
        devdrv_drv_warn("receive response len %d is not equal = %ld.\n", (int)out_len, (long)DEVDRV_DEVPID_ANSWER_LEN);
        return -EINVAL;
    }
    if (msg.header.result != 0) {
        devdrv_drv_warn("Can not get device pid. (ret=%d).\n", (int)msg.header.result);
        return msg.header.result;
    }
    memcpy(&q->devpid, devdrv_msg_payload(&msg), sizeof(q->devpid));
    return 0;
}

// Copies the query in, resolves the device, runs the lookup and copies the same structure back to
// the same user address. Nothing is written to the user when the lookup fails.
int devdrv_host_query_devpid(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_devpid_query q;
    struct devdrv_info *info;
    u32 phys_id = 0, vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    if (copy_from_user_safe(&q, (void __user *)arg, sizeof(q))) {
        devdrv_drv_err("[devdrv_query_devpid] copy_from_user error\n");
        return -EINVAL;
    }
    ret = devdrv_manager_container_logical_id_to_physical_id(q.dev_id, &phys_id, &vfid);
    if (ret) {
        devdrv_drv_err("can't get phys device id. virt id is %u, ret = %d.\n", q.dev_id, ret);
        return -EINVAL;
    }
    info = devdrv_manager_get_devdrv_info(phys_id);
    if (!info) {
        devdrv_drv_err("info is NULL!.\n");
        return -EINVAL;
    }
    // From here until the decrease the device counts one more running task. Both outcomes of the
    // query and a failed copy must therefore reach the decrease below; a return in between would
    // leave the count too high.
    ret = dms_hotreset_task_cnt_increase(phys_id);
    if (ret) {
        devdrv_drv_err("Hotreset task cnt increase failed. (dev_id=%u; ret=%d)\n", phys_id, ret);
        return ret;
    }
    ret = devdrv_host_query_process_by_host_pid(&q, info);
    if (ret) {
        devdrv_drv_warn("Can not query device_pid by host_pid. (ret=%d; host_pid=%u; cp_type=%u)\n", ret, q.host_pid,
                        q.cp_type);
    } else if (copy_to_user_safe((void __user *)arg, &q, sizeof(q))) {
        devdrv_drv_err("[devdrv_query_devpid] copy_to_user error\n");
        ret = -EINVAL;
    }
    dms_hotreset_task_cnt_decrease(phys_id);
    return ret;
}

// Sends the parameter block to the device and leaves the answer in the payload of msg. The message
// belongs to the caller because the caller copies the answer out after this returns.
static int devdrv_manager_host_get_group_info(struct devdrv_manager_msg_info *msg, const u8 *para,
                                              struct devdrv_info *info)
{
    u32 out_len = 0;
    int ret;

    devdrv_msg_head_init(msg, info->dev_id, DEVDRV_MSG_GET_GROUP_INFO);
    ret = memcpy_s(devdrv_msg_payload(msg), DEVDRV_GROUP_OUT_MAX, para, DEVDRV_GROUP_PARA_LEN);
    if (ret) {
        devdrv_drv_err("memcpy failed ret = %d\n", ret);
        return -EFAULT;
    }
    // The full message length is given for both directions, since request and reply share the one
    // buffer; out_len then tells how much really came back.
    ret = devdrv_common_msg_send(info->pci_dev_id, msg, DEVDRV_MANAGER_MSG_LEN, DEVDRV_MANAGER_MSG_LEN, &out_len,
                                 DEVDRV_COMMON_MSG_DEVMNG);
    if (ret) {
        devdrv_drv_err("send msg to device fail ret = %d\n", ret);
        return ret;
    }
    if (out_len != DEVDRV_GROUP_ANSWER_LEN) {
        devdrv_drv_err("receive response len %d is not equal = %ld\n", (int)out_len, 64L);
        return -EINVAL;
    }
    if (msg->header.result != 0) {
        devdrv_drv_err("get response from host error ret = %d\n", (int)msg->header.result);
        return msg->header.result;
    }
    return 0;
}

// The parameters arrive in two pieces: head says where and how much to answer, para is the block
// for the device. Return values from the device pass through unchanged, so a failure need not be a
// negative errno.
int devdrv_manager_get_ts_group_info(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_manager_msg_info msg;
    struct group_para_head head;
    struct devdrv_info *info;
    u8 para[DEVDRV_GROUP_PARA_LEN];
    u32 logical_id, phys_id = 0, vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = devdrv_manager_get_group_para(&head, para, arg);
    if (ret) {
        devdrv_drv_err("get group para fail ret = %d\n", ret);
        return ret;
    }
    // The block starts with the logical device id. The physical id is used only to find the info;
    // the block itself is sent on as it was read, still holding the logical id.
    memcpy(&logical_id, para, sizeof(logical_id));
    if (devdrv_manager_container_logical_id_to_physical_id(logical_id, &phys_id, &vfid)) {
        devdrv_drv_err("can't get phys device id. virt id is %u, ret = %d\n", logical_id, -EINVAL);
        return -EINVAL;
    }
    if (!dev_manager_info) {
        devdrv_drv_err("info is NULL! the wrong dev_id is null\n");
        return -EINVAL;
    }
    // The bound is checked before the lookup, which takes the id as its key.
    if (phys_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("group_para phy device_id %d must less than %d\n", (int)phys_id, DEVDRV_MAX_DEVICE_NUM);
        return -EINVAL;
    }
    info = devdrv_manager_get_devdrv_info(phys_id);
    if (!info) {
        devdrv_drv_err("info is NULL! the wrong vir device id = %d, phy dev_id is %u\n", (int)logical_id, phys_id);
        return -EINVAL;
    }
    ret = devdrv_manager_host_get_group_info(&msg, para, info);
    if (ret) {
        devdrv_drv_err("host get ts group info fail %u\n", (u32)ret);
        return ret;
    }
    // The length is checked only after the device has answered, and it keeps the copy within the
    // payload. A length of 0 is accepted: the device is asked, nothing is copied and the call
    // succeeds.
    if (head.out_len > DEVDRV_GROUP_OUT_MAX) {
        devdrv_drv_err("out len %d is invalid should less than %ld\n", (int)head.out_len, (long)DEVDRV_GROUP_OUT_MAX);
        return -EINVAL;
    }
    if (head.out_len && copy_to_user_safe((void __user *)(uintptr_t)head.out_addr, devdrv_msg_payload(&msg),
                                          head.out_len)) {
        devdrv_drv_err("copy to user failed.\n");
        return -EFAULT;
    }
    return 0;
}

// Asks the device for a value belonging to one host process. The device is given a host pid, so an
// owner id from a container has to be translated first; outside a container owner_id is used as it
// is.
static int devdrv_manager_get_process_memory(u32 fid, u32 phys_id, struct devdrv_resource_info *info)
{
    struct devdrv_resource_query q;
    u32 hostpid = info->owner_id;
    int ret;

    if (fid > DEVDRV_FUNC_MAX_ID || info->buf_len > 256) {
        devdrv_drv_err("Invalid parameter. (fid=%d; buf_len=%d)\n", (int)fid, (int)info->buf_len);
        return -EINVAL;
    }
    if (devdrv_manager_container_is_in_container()) {
        // find_get_pid looks the number up in the caller's pid namespace and takes a reference on
        // the pid; get_pid_task takes another on the task. A process that has gone can still yield
        // a pid without a task, which is why the failure path drops p on its own.
        struct pid *p = find_get_pid((pid_t)info->owner_id);
        struct task_struct *task = p ? get_pid_task(p, PIDTYPE_PID) : NULL;

        if (!task) {
            if (p)
                put_pid(p);
            devdrv_drv_err("The pgrp parameter is NULL.\n");
            devdrv_drv_err("devdrv_manager_get_hostpid failed. (owner_id=%d; hostpid=%d; ret=%d;)\n",
                           (int)info->owner_id, -1, -EINVAL);
            return -EINVAL;
        }
        // task->pid is the number in the initial namespace. It must be read before the task
        // reference is dropped.
        hostpid = (u32)task->pid;
        put_task_struct(task);
        put_pid(p);
    }
    memset(&q, 0, sizeof(q));
    q.fid = fid;
    q.hostpid = hostpid;
    q.info_type = info->resource_type;
    ret = devdrv_manager_h2d_query_resource_info(phys_id, &q);
    if (ret) {
        // Not being supported is an ordinary answer here, so both codes for it go back to the
        // caller without an error in the log.
        if (ret != DEVDRV_NOT_SUPPORT && ret != -EOPNOTSUPP)
            devdrv_drv_err("h2d_query_resource_info failed. (devid=%u; info_type=%d; ret=%d)\n", phys_id,
                           (int)info->resource_type, ret);
        return ret;
    }
    memcpy(info->value, &q.value, sizeof(q.value));
    // buf_len ends as the smaller of the caller's size and 8: a request with 256 comes back with
    // 8, one with 4 keeps 4.
    if (info->buf_len > DEVDRV_PROCESS_MEMORY_BUF_LEN)
        info->buf_len = DEVDRV_PROCESS_MEMORY_BUF_LEN;
    return 0;
}

// Works on a structure already in kernel memory and fills it in place; the caller must pass a
// valid pointer. The range check is on the logical id, before it is translated.
int devdrv_manager_get_process_resource_info(struct devdrv_resource_info *info)
{
    u32 phys_id = 0, vfid = 0;
    int ret;

    if (info->devid >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("Invalid parameter. (devid=%u)\n", info->devid);
        return -EINVAL;
    }
    ret = devdrv_manager_container_logical_id_to_physical_id(info->devid, &phys_id, &vfid);
    if (ret) {
        devdrv_drv_err("Logical id to physical id failed. (devid=%u; phy_id=%d; ret=%d)\n", info->devid,
                       (int)phys_id, ret);
        return ret;
    }
    // The vfid from the translation selects the function within the physical device for both
    // helpers.
    if (info->resource_type == DEVDRV_RESOURCE_ACCOUNTING_PIDS) {
        ret = devdrv_manager_get_accounting_pid(phys_id, vfid, info);
    } else if (info->resource_type == DEVDRV_RESOURCE_PROCESS_MEMORY) {
        ret = devdrv_manager_get_process_memory(vfid, phys_id, info);
    } else {
        devdrv_drv_err("Invalid dev process resource type. (type=%d)", (int)info->resource_type);
        return -EINVAL;
    }
    if (ret && ret != DEVDRV_NOT_SUPPORT && ret != -EOPNOTSUPP)
        devdrv_drv_err("devdrv_manager_get_process_resource_info failed. (ret=%d; type=%d)\n", ret,
                       (int)info->resource_type);
    return ret;
}
