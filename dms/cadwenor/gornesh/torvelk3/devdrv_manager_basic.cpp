// Basic device-manager queries: the platform kind (slot 3), the container
// command (slot 58) and flag (slot 108), the console log level (slot 154),
// resources (slot 175), the device record's processor counts and core
// queries, and the registration points of outside modules.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/sched.h>

#include <yorbane.h>

#include "devdrv_container.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_manager_query.h"
#include "../../../features/log_level.h"
#include "../../../features/tsdrv_status.h"

#define DEVDRV_HOST_DOCKER_ID 128U
#define DEVDRV_RESOURCE_BUF_MAX 256U

dms_set_dev_info_handler dms_set_dev_info_handlers[2];
dms_get_svm_dev_info_handler dms_get_svm_dev_info_handlers[2];
static devdrv_get_device_pids_func get_device_pids_from_devmm;

int devdrv_get_platformInfo(u32 *info)
{
    if (!info)
        return -EINVAL;
    *info = DEVDRV_PLATFORM_HOST;
    return 0;
}
EXPORT_SYMBOL(devdrv_get_platformInfo);

static int devdrv_put_u32(unsigned long arg, u32 value)
{
    return copy_to_user_safe((void __user *)arg, &value, sizeof(value));
}

int devdrv_manager_ioctl_get_plat_info(struct file *filep, unsigned int cmd, unsigned long arg)
{
    int ret;

    (void)filep;
    (void)cmd;
    ret = devdrv_put_u32(arg, dev_manager_info->plat_info);
    if (ret)
        devdrv_drv_err("copy_to_user_safe failed, ret(%d).\n", ret);
    return ret;
}

int devdrv_manager_container_cmd(struct file *filep, unsigned int cmd, unsigned long arg)
{
    (void)cmd;
    return devdrv_manager_container_process(filep, arg);
}

int devdrv_manager_get_container_flag(struct file *filep, unsigned int cmd, unsigned long arg)
{
    (void)filep;
    (void)cmd;
    return devdrv_put_u32(arg, devdrv_manager_container_is_in_container() ? 1 : 0);
}

int devdrv_manager_ioctl_get_console_loglevel(struct file *filep, unsigned int cmd, unsigned long arg)
{
    (void)filep;
    (void)cmd;
    return devdrv_put_u32(arg, (u32)log_level_get());
}

int devdrv_manager_devid_to_nid(u32 devid, u32 mem_type)
{
    (void)devid;
    (void)mem_type;
    return -1;
}
EXPORT_SYMBOL(devdrv_manager_devid_to_nid);

struct dev_manager_info *devdrv_get_manager_info(void) { return dev_manager_info; }
EXPORT_SYMBOL(devdrv_get_manager_info);

int devdrv_manager_get_docker_id(u32 *docker_id)
{
    if (!docker_id)
        return -EINVAL;
    if (devdrv_manager_container_is_in_container())
        return devdrv_manager_container_get_docker_id(docker_id);
    *docker_id = DEVDRV_HOST_DOCKER_ID;
    return 0;
}
EXPORT_SYMBOL(devdrv_manager_get_docker_id);

// ---- resources ---------------------------------------------------------------------

typedef int (*devdrv_resource_handler)(struct devdrv_resource_info *info);
static const devdrv_resource_handler dmanage_get_resource_handler[] = {
    devdrv_manager_get_dev_resource_info,
    devdrv_manager_get_vdev_resource_info,
    devdrv_manager_get_process_resource_info,
};

static bool devdrv_not_supported(int ret) { return ret == -EOPNOTSUPP || ret == DEVDRV_NOT_SUPPORT; }

int devdrv_manager_ioctl_get_dev_resource_info(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_resource_info info;
    int ret;

    (void)filep;
    (void)cmd;
    memset(&info, 0, sizeof(info));
    if (copy_from_user_safe(&info, (void __user *)arg, sizeof(info)))
        return -EFAULT;
    if (info.owner_type > DEVDRV_RESOURCE_OWNER_PROCESS) {
        devdrv_drv_err("devid(%u) invalid owner_type(%u).\n", info.devid, info.owner_type);
        return -EINVAL;
    }
    ret = dmanage_get_resource_handler[info.owner_type](&info);
    if (ret) {
        if (!devdrv_not_supported(ret))
            devdrv_drv_err("get dev resource info failed devid(%u) owner_type(%u), ret = %d.\n", info.devid,
                           info.owner_type, ret);
        return ret;
    }
    if (copy_to_user_safe((void __user *)arg, &info, sizeof(info))) {
        devdrv_drv_err("copy to user failed.\n");
        return -EFAULT;
    }
    return 0;
}

int devdrv_manager_get_dev_resource_info(struct devdrv_resource_info *info)
{
    struct devdrv_resource_query q;
    u32 phys_id = 0, vfid = 0;
    int ret;

    if (info->resource_type == DEVDRV_RESOURCE_ACCOUNTING_PIDS || info->resource_type == DEVDRV_RESOURCE_PROCESS_MEMORY)
        return -EOPNOTSUPP;
    ret = devdrv_manager_container_logical_id_to_physical_id(info->devid, &phys_id, &vfid);
    if (ret) {
        devdrv_drv_err("logical_id_to_physical_id fail, devid(%u) ret(%d).\n", info->devid, ret);
        return ret;
    }
    memset(&q, 0, sizeof(q));
    q.fid = vfid;
    memcpy(&q.hostpid, &info->owner_id, 8);
    ret = hvdevmng_get_dev_resource(phys_id, info->tsid, &q);
    if (ret) {
        devdrv_drv_err("get resource info failed, devid(%u), resource type (%u) ret(%d).\n", info->devid,
                       info->resource_type, ret);
        return ret;
    }
    memcpy(info->value, &q.value, sizeof(q.value));
    return 0;
}

// The process's id as its own innermost process-id namespace numbers it;
// nothing is written when no such process exists.
int devdrv_manager_get_container_pid(u32 hostpid, u32 *pid)
{
    struct task_struct *task;
    struct pid *p;

    p = find_get_pid((pid_t)hostpid);
    if (!p)
        return 0;
    task = get_pid_task(p, PIDTYPE_PID);
    if (task) {
        *pid = (u32)task_pid_vnr(task);
        put_task_struct(task);
    }
    put_pid(p);
    return 0;
}

int devdrv_manager_get_accounting_pid(u32 phys_id, u32 fid, struct devdrv_resource_info *info)
{
    devdrv_get_device_pids_func func = READ_ONCE(get_device_pids_from_devmm);
    u32 *pids = (u32 *)info->value;
    u32 docker_id = DEVDRV_HOST_DOCKER_ID;
    int count, i, ret;

    if (info->buf_len > DEVDRV_RESOURCE_BUF_MAX)
        info->buf_len = DEVDRV_RESOURCE_BUF_MAX;
    if (!func) {
        devdrv_drv_err("The devmm_get_device_accounting_pids is NULL.\n");
        return -EINVAL;
    }
    if (devdrv_manager_container_is_in_container()) {
        ret = devdrv_manager_container_get_docker_id(&docker_id);
        if (ret) {
            devdrv_drv_err("The devdrv_manager_container_get_docker_id failed. (devid=%u; docker_id=%d; ret=%d)\n",
                           phys_id, (int)docker_id, ret);
            return ret;
        }
    }
    count = func(docker_id, phys_id, fid, pids, info->buf_len / sizeof(u32));
    if (count < 0) {
        devdrv_drv_err("Failed to obtain the PID list of the process from SVM. (devid=%u; docker_id=%d; count=%d)\n",
                       phys_id, (int)docker_id, count);
        return -EINVAL;
    }
    if (count > DEVDRV_RESOURCE_PIDS_MAX)
        count = DEVDRV_RESOURCE_PIDS_MAX;
    if (docker_id < DEVDRV_HOST_DOCKER_ID) {
        for (i = 0; i < count; i++) {
            u32 hostpid = pids[i];
            pids[i] = (u32)-1;
            ret = devdrv_manager_get_container_pid(hostpid, &pids[i]);
            if (ret) {
                devdrv_drv_err("devdrv_manager_get_container_pid failed. (devid=%u; hostpid=%d; ret=%d)\n", phys_id,
                               (int)hostpid, ret);
                return ret;
            }
        }
    }
    info->buf_len = (u32)count * sizeof(u32);
    return 0;
}

// ---- device record and cores ----------------------------------------------------------

static inline void put_u32_at(void *rec, unsigned off, u32 v) { memcpy((u8 *)rec + off, &v, sizeof(v)); }

int devdrv_get_devinfo(u32 devid, void *record)
{
    struct devdrv_info *info;

    if (!record) {
        devdrv_drv_err("invalid parameter, dev_id = %d\n", (int)devid);
        return -EINVAL;
    }
    info = devdrv_manager_get_devdrv_info(devid);
    if (!info) {
        devdrv_drv_err("device is not ready, devid = %d\n", (int)devid);
        return -ENODEV;
    }
    if (READ_ONCE(info->dev_ready) == 0) {
        devdrv_drv_err("device(%u) not ready!", devid);
        return -ENODEV;
    }
    put_u32_at(record, 84, info->ctrl_cpu_ip);
    put_u32_at(record, 88, info->ctrl_cpu_id);
    put_u32_at(record, 92, info->ctrl_cpu_core_num);
    put_u32_at(record, 96, info->ctrl_cpu_word);
    put_u32_at(record, 100, info->ctrl_cpu_endian_little);
    put_u32_at(record, 104, info->pdata ? info->pdata->ts_cpu_core_num : 0);
    put_u32_at(record, 108, info->ai_cpu_core_num);
    put_u32_at(record, 112, info->ai_core_num);
    put_u32_at(record, 124, info->aicpu_occupy_bitmap);
    ((u8 *)record)[212] = (u8)info->env_type;
    return 0;
}
EXPORT_SYMBOL(devdrv_get_devinfo);

int devdrv_get_core_inuse(u32 devid, u32 vfid, void *record)
{
    struct devdrv_info *info;
    u32 num = 0, bitmap = 0;
    int ret;

    if (devid >= DEVDRV_MAX_DEVICE_NUM || vfid > DEVDRV_FUNC_MAX_ID) {
        devdrv_drv_err("Invalid para,(devid=%u,vfid=%u).\n", devid, vfid);
        return -EINVAL;
    }
    info = dev_manager_info ? devdrv_manager_get_devdrv_info(devid) : NULL;
    if (!record || !info) {
        devdrv_drv_err("inuse(%pK) or dev_manager_info(%pK) or dev_manager_info->dev_info[devid(%u)] is NULL.\n",
                       record, dev_manager_info, devid);
        return -EINVAL;
    }
    if (!tsdrv_is_ts_work(devid, 0)) {
        devdrv_drv_err("device(%u) is not working.\n", devid);
        return -ENXIO;
    }
    if (vfid == 0) {
        spin_lock_bh(&info->spinlock);
        put_u32_at(record, 4, info->inuse_ai_core_num);
        put_u32_at(record, 8, info->ai_core_broken_bitmap);
        put_u32_at(record, 12, info->inuse_ai_cpu_num);
        put_u32_at(record, 16, info->ai_cpu_broken_bitmap);
        spin_unlock_bh(&info->spinlock);
        return 0;
    }
    ret = hvdevmng_get_aicore_num(devid, vfid, &num);
    if (ret)
        return ret;
    put_u32_at(record, 4, num);
    put_u32_at(record, 8, 0);
    ret = hvdevmng_get_aicpu_num(devid, vfid, &num, &bitmap);
    if (ret)
        return ret;
    put_u32_at(record, 12, num);
    put_u32_at(record, 16, 0);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_core_inuse);

int devdrv_get_core_spec(u32 devid, u32 vfid, void *record)
{
    struct devdrv_info *info;
    u32 aicore = 0, aicpu = 0, bitmap = 0;
    int ret;

    if (devid >= DEVDRV_MAX_DEVICE_NUM || vfid > DEVDRV_FUNC_MAX_ID) {
        devdrv_drv_err("invalid dev_id(%u) vfid(%u).\n", devid, vfid);
        return -EINVAL;
    }
    info = dev_manager_info ? devdrv_manager_get_devdrv_info(devid) : NULL;
    if (!record || !info) {
        devdrv_drv_err("spec(%pK) or dev_manager_info(%pK) or dev_manager_info->dev_info[devid(%u)] is NULL.\n",
                       record, dev_manager_info, devid);
        return -EINVAL;
    }
    ret = hvdevmng_get_aicore_num(devid, vfid, &aicore);
    if (!ret)
        ret = hvdevmng_get_aicpu_num(devid, vfid, &aicpu, &bitmap);
    if (ret)
        return ret;
    put_u32_at(record, 4, aicore);
    put_u32_at(record, 8, info->ai_core_id);
    put_u32_at(record, 12, aicpu);
    put_u32_at(record, 16, info->ai_cpu_core_id);
    ((u8 *)record)[20] = info->pdata ? info->pdata->ready_byte_d7 : 0;
    ((u8 *)record)[21] = info->pdata ? info->pdata->ready_byte_d8 : 0;
    return 0;
}
EXPORT_SYMBOL(devdrv_get_core_spec);

int devdrv_manager_all_is_pf_device(void)
{
    u32 num = (u32)devdrv_manager_get_devnum();
    u32 i, phys_id, vfid;
    int ret;

    if (num == 0 || num > DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("Can't get device number (dev_num=%u)\n", num);
        return -EINVAL;
    }
    for (i = 0; i < num; i++) {
        phys_id = 0;
        vfid = 0;
        ret = devdrv_manager_container_logical_id_to_physical_id(i, &phys_id, &vfid);
        if (ret) {
            devdrv_drv_err("Transfer logical id to physical id failed. (ret=%d)\n", ret);
            return ret;
        }
        if (!devdrv_manager_is_pf_device(phys_id) || vfid)
            return -EOPNOTSUPP;
    }
    return 0;
}

// ---- registration points --------------------------------------------------------------

int dms_register_set_dev_info_handler(u32 type, dms_set_dev_info_handler func)
{
    if (!func) {
        devdrv_drv_err("Register function of setting device information is null.\n");
        return -EINVAL;
    }
    if (type >= 2) {
        devdrv_drv_err("Register type is error. (type=%u)\n", type);
        return -EINVAL;
    }
    WRITE_ONCE(dms_set_dev_info_handlers[type], func);
    return 0;
}
EXPORT_SYMBOL(dms_register_set_dev_info_handler);

int dms_unregister_set_dev_info_handler(u32 type)
{
    if (type >= 2) {
        devdrv_drv_err("Unregister type is error. (type=%u)\n", type);
        return -EINVAL;
    }
    WRITE_ONCE(dms_set_dev_info_handlers[type], NULL);
    return 0;
}
EXPORT_SYMBOL(dms_unregister_set_dev_info_handler);

int dms_register_get_svm_dev_info_handler(u32 type, dms_get_svm_dev_info_handler func)
{
    if (!func) {
        devdrv_drv_err("Register function of getting device information is null.\n");
        return -EINVAL;
    }
    if (type >= 2) {
        devdrv_drv_err("Register type is error. (type=%u)\n", type);
        return -EINVAL;
    }
    WRITE_ONCE(dms_get_svm_dev_info_handlers[type], func);
    return 0;
}
EXPORT_SYMBOL(dms_register_get_svm_dev_info_handler);

int dms_unregister_get_svm_dev_info_handler(u32 type)
{
    if (type >= 2) {
        devdrv_drv_err("Unregister type is error. (type=%u)\n", type);
        return -EINVAL;
    }
    WRITE_ONCE(dms_get_svm_dev_info_handlers[type], NULL);
    return 0;
}
EXPORT_SYMBOL(dms_unregister_get_svm_dev_info_handler);

int devdrv_manager_get_process_pids_register(devdrv_get_device_pids_func func)
{
    if (!func) {
        devdrv_drv_err("Register pids operation function null.\n");
        return -EINVAL;
    }
    WRITE_ONCE(get_device_pids_from_devmm, func);
    return 0;
}
EXPORT_SYMBOL(devdrv_manager_get_process_pids_register);

void devdrv_manager_get_process_pids_unregister(void) { WRITE_ONCE(get_device_pids_from_devmm, NULL); }
EXPORT_SYMBOL(devdrv_manager_get_process_pids_unregister);

// ---- the "devdrv_resources" store --------------------------------------------------------

ssize_t devdrv_resources_store_text(const char *buf, size_t count)
{
    unsigned int devid;
    int ret;

    if (!buf) {
        devdrv_drv_err("invalid args(buf is null).\n");
        return (ssize_t)count;
    }
    ret = kstrtouint(buf, 10, &devid);
    if (ret) {
        devdrv_drv_err("unable to transform input string into devid, input string: %s, ret(%d)", buf, ret);
        return (ssize_t)count;
    }
    devdrv_drv_info("input devid is: %u.\n", devid);
    if (devid >= DEVDRV_MAX_DEVICE_NUM)
        devdrv_drv_warn("input devid(%u) is too big, reset into 0, input string: %s", devid, buf);
    return (ssize_t)count;
}
