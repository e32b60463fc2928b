// Power management and AI-core information: the suspend and resume
// registrations of outside modules run when a device's task scheduler
// suspends, resumes or fails, and a 6 s timer per ready device asks it
// for the health of its AI cores, AI CPUs and task-scheduler subsystems.
#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/hrtimer.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>

#include <devdrv_interface.h>
#include <grottel.h>

#include "../../../features/dms_time_sync.h"
#include "../../../features/tsdrv_status.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_pm.h"

#define DEVDRV_PM_REASON_SUSPEND 1
#define DEVDRV_PM_REASON_EXCEPTION 2
#define DMS_EVENT_PRE_SUSPEND 5
#define DMS_EVENT_POST_RESUME 6
#define DEVDRV_AICORE_MSG_ID 7
#define DEVDRV_AICORE_PERIOD_NS 6000000000ULL
#define DEVDRV_SUBSYS_TS_SYSDMA_BROKEN 0x20
#define DEVDRV_SUBSYS_TS_SYSPCIE_BROKEN 0x40

// ---- power management

struct devdrv_pm *devdrv_manager_register_pm(int (*suspend)(u32 devid, u32 reason), void (*resume)(u32 devid))
{
    struct devdrv_pm *pm;
    unsigned long flags;

    if (!suspend || !resume) {
        devdrv_drv_err("suspend or resume is NULL.\n");
        return NULL;
    }
    if (!dev_manager_info) {
        devdrv_drv_err("kmalloc failed.\n");
        return NULL;
    }
    pm = (struct devdrv_pm *)kzalloc(sizeof(*pm), GFP_KERNEL);
    if (!pm) {
        devdrv_drv_err("kmalloc failed.\n");
        return NULL;
    }
    pm->suspend = suspend;
    pm->resume = resume;
    pm->reserved = 0;
    spin_lock_irqsave(&dev_manager_info->pm_list_lock, flags);
    list_add(&pm->list, &dev_manager_info->pm_list_header);
    spin_unlock_irqrestore(&dev_manager_info->pm_list_lock, flags);
    return pm;
}
EXPORT_SYMBOL(devdrv_manager_register_pm);

void devdrv_manager_unregister_pm(struct devdrv_pm *pm)
{
    unsigned long flags;

    if (!pm || !dev_manager_info) {
        devdrv_drv_err("invalid input argument.\n");
        return;
    }
    if (!pm->suspend || !pm->resume) {
        devdrv_drv_err("callback func is null.\n");
        return;
    }
    spin_lock_irqsave(&dev_manager_info->pm_list_lock, flags);
    list_del(&pm->list);
    spin_unlock_irqrestore(&dev_manager_info->pm_list_lock, flags);
    kfree(pm);
}
EXPORT_SYMBOL(devdrv_manager_unregister_pm);

void devdrv_manager_pm_list_free(void)
{
    struct devdrv_pm *pm;
    struct devdrv_pm *n;
    unsigned long flags;

    if (!dev_manager_info)
        return;
    spin_lock_irqsave(&dev_manager_info->pm_list_lock, flags);
    list_for_each_entry_safe(pm, n, &dev_manager_info->pm_list_header, list) {
        list_del(&pm->list);
        kfree(pm);
    }
    spin_unlock_irqrestore(&dev_manager_info->pm_list_lock, flags);
}

int devdrv_host_manager_device_suspend(struct devdrv_info *info)
{
    struct devdrv_pm *pm;
    struct devdrv_pm *failed = NULL;
    unsigned long flags;
    u32 dev_id = info->dev_id;
    int ret = 0;

    (void)dms_notifyer_call(DMS_EVENT_PRE_SUSPEND, info);
    tsdrv_set_ts_status(dev_id, 0, TSDRV_STATUS_SLEEP);
    spin_lock_irqsave(&dev_manager_info->pm_list_lock, flags);
    list_for_each_entry(pm, &dev_manager_info->pm_list_header, list) {
        if (!pm->suspend)
            continue;
        ret = pm->suspend(dev_id, DEVDRV_PM_REASON_SUSPEND);
        if (ret) {
            failed = pm;
            break;
        }
    }
    // The rollback walks the list under the same hold as the suspends, so
    // it resumes exactly the registrations that were suspended.
    if (failed) {
        list_for_each_entry(pm, &dev_manager_info->pm_list_header, list) {
            if (pm->resume)
                pm->resume(dev_id);
            if (pm == failed)
                break;
        }
    }
    spin_unlock_irqrestore(&dev_manager_info->pm_list_lock, flags);
    if (!failed)
        return 0;
    devdrv_drv_err("one suspend callback func failed. devid(%u)\n", dev_id);
    tsdrv_set_ts_status(dev_id, 0, TSDRV_STATUS_WORK);
    (void)dms_notifyer_call(DMS_EVENT_POST_RESUME, info);
    return ret;
}

int devdrv_host_manager_device_resume(struct devdrv_info *info)
{
    struct devdrv_pm *pm;
    unsigned long flags;

    tsdrv_set_ts_status(info->dev_id, 0, TSDRV_STATUS_WORK);
    spin_lock_irqsave(&dev_manager_info->pm_list_lock, flags);
    list_for_each_entry(pm, &dev_manager_info->pm_list_header, list)
        if (pm->resume)
            pm->resume(info->dev_id);
    spin_unlock_irqrestore(&dev_manager_info->pm_list_lock, flags);
    (void)dms_notifyer_call(DMS_EVENT_POST_RESUME, info);
    return 0;
}

int devdrv_host_manager_device_exception(struct devdrv_info *info)
{
    struct devdrv_pm *pm;
    unsigned long flags;

    tsdrv_set_ts_status(info->dev_id, 0, TSDRV_STATUS_EXCEPTION);
    spin_lock_irqsave(&dev_manager_info->pm_list_lock, flags);
    list_for_each_entry(pm, &dev_manager_info->pm_list_header, list)
        if (pm->suspend)
            (void)pm->suspend(info->dev_id, DEVDRV_PM_REASON_EXCEPTION);
    spin_unlock_irqrestore(&dev_manager_info->pm_list_lock, flags);
    return 0;
}

// ---- AI-core refresh

struct devdrv_aicore_info {
    u32 dev_id;
    u32 started;
    struct hrtimer timer;
    const u32 *report;
    struct work_struct work;
    struct workqueue_struct *wq;
};

static struct devdrv_aicore_info *g_aicore_info[DEVDRV_MAX_DEVICE_NUM];

// Walks `num` report bits: clear ones count as in use, set ones go into
// the error bitmap (and are logged when they are new).
static void devdrv_walk_cores(u32 word, u32 num, u32 old_err, u32 *inuse, u32 *err, u32 dev_id, bool aicpu)
{
    u32 i;

    *inuse = 0;
    *err = 0;
    for (i = 0; i < num; i++) {
        if (!(word & (1U << i))) {
            (*inuse)++;
            continue;
        }
        *err |= 1U << i;
        if (old_err & (1U << i))
            continue;
        if (aicpu)
            devdrv_drv_err("receive message ai cpu: %d heart beat exception. dev_id(%u)\n", (int)i, dev_id);
        else
            devdrv_drv_err("receive message ai core: %d exception. dev_id(%u)\n", (int)i, dev_id);
    }
}

void devdrv_update_aicore_info(u32 dev_id, const u32 *report)
{
    struct devdrv_info *info = devdrv_manager_get_devdrv_info(dev_id);
    u32 cpu_inuse, cpu_err, core_inuse, core_err, num;

    if (!info) {
        devdrv_drv_err("dev_info is NULL. (dev_id=%u)\n", dev_id);
        return;
    }
    spin_lock_bh(&info->spinlock);
    cpu_inuse = info->inuse_ai_cpu_num;
    cpu_err = info->ai_cpu_broken_bitmap;
    core_inuse = info->inuse_ai_core_num;
    core_err = info->ai_core_broken_bitmap;
    spin_unlock_bh(&info->spinlock);

    // A zero word reports no faults: every configured core is in use.
    if (report[1]) {
        devdrv_walk_cores(report[1], min_t(u32, info->ai_cpu_core_num, 32), cpu_err, &cpu_inuse, &cpu_err, dev_id,
                          true);
    } else {
        cpu_inuse = info->ai_cpu_core_num;
        cpu_err = 0;
    }
    if (report[2]) {
        num = core_inuse + (u32)hweight32(core_err);
        if (num > 32) {
            devdrv_drv_err("Aicore num and error bitmap not valid. (dev_id=%u; num=%u; err_bitmap=0x%x)\n", dev_id,
                           num, core_err);
            num = 32;
        }
        devdrv_walk_cores(report[2], num, core_err, &core_inuse, &core_err, dev_id, false);
    } else {
        core_inuse = info->ai_core_num;
        core_err = 0;
    }
    if (report[0] & 0xFFFF) {
        devdrv_drv_err("device(%u) ts sysdma is broken.\n", dev_id);
        __atomic_or_fetch(&info->ai_subsys_broken_map, DEVDRV_SUBSYS_TS_SYSDMA_BROKEN, __ATOMIC_RELAXED);
    }
    if (report[0] >> 16) {
        devdrv_drv_err("device(%u) ts syspcie is broken.\n", dev_id);
        __atomic_or_fetch(&info->ai_subsys_broken_map, DEVDRV_SUBSYS_TS_SYSPCIE_BROKEN, __ATOMIC_RELAXED);
    }
    spin_lock_bh(&info->spinlock);
    info->inuse_ai_core_num = core_inuse;
    info->ai_core_broken_bitmap = core_err;
    info->inuse_ai_cpu_num = cpu_inuse;
    info->ai_cpu_broken_bitmap = cpu_err;
    spin_unlock_bh(&info->spinlock);
}

static void devdrv_refresh_aicore_work(struct work_struct *work)
{
    struct devdrv_aicore_info *a = container_of(work, struct devdrv_aicore_info, work);
    struct devdrv_manager_msg_info msg;
    u32 report[4];
    u32 out_len = 0;
    int ret;

    memset(&msg, 0, sizeof(msg));
    msg.header.dev_id = a->dev_id;
    msg.header.msg_id = DEVDRV_AICORE_MSG_ID;
    msg.header.valid = DEVDRV_MANAGER_MSG_VALID;
    msg.header.result = (u16)DEVDRV_MANAGER_MSG_INVALID_RESULT;
    ret = devdrv_common_msg_send(a->dev_id, &msg, sizeof(msg), sizeof(msg), &out_len, DEVDRV_COMMON_MSG_DEVMNG);
    if (ret || msg.header.result != 0)
        devdrv_drv_warn("devdrv_manager_send_msg unsuccessful. (ret=%d; dev_id=%u)\n", ret, a->dev_id);
    memcpy(report, (const u8 *)&msg + DEVDRV_MANAGER_MSG_HEADER_LEN, sizeof(report));
    if (report[0] || report[1] || report[2] || report[3]) {
        a->report = report;
        devdrv_update_aicore_info(a->dev_id, report);
        a->report = NULL;
    }
}

static enum hrtimer_restart devdrv_refresh_aicore_timer(struct hrtimer *t)
{
    struct devdrv_aicore_info *a = container_of(t, struct devdrv_aicore_info, timer);

    if (dms_heartbeat_is_stop(a->dev_id)) {
        devdrv_drv_info("(Device=%u heart beat is lost, stop send h2d message \n", a->dev_id);
        return HRTIMER_NORESTART;
    }
    queue_work(a->wq, &a->work);
    hrtimer_forward_now(t, ns_to_ktime(DEVDRV_AICORE_PERIOD_NS));
    return HRTIMER_RESTART;
}

int devdrv_refresh_aicore_info_init(u32 dev_id)
{
    struct devdrv_aicore_info *a;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM)
        return -ENOMEM;
    if (g_aicore_info[dev_id])
        devdrv_refresh_aicore_info_exit(dev_id);
    a = (struct devdrv_aicore_info *)kzalloc(sizeof(*a), GFP_KERNEL);
    if (!a) {
        devdrv_drv_info("Memory alloc for aicore info not success. (device id=%u)\n", dev_id);
        devdrv_drv_err("Memory alloc for aicore info failed. (device id=%u)\n", dev_id);
        return -ENOMEM;
    }
    // The timer only ever queues on a queue that exists.
    a->wq = alloc_workqueue("aicore_info_wq", __WQ_ORDERED | WQ_UNBOUND | WQ_HIGHPRI | WQ_MEM_RECLAIM, 1);
    if (!a->wq) {
        kfree(a);
        devdrv_drv_err("Memory alloc for aicore info failed. (device id=%u)\n", dev_id);
        return -ENOMEM;
    }
    INIT_WORK(&a->work, devdrv_refresh_aicore_work);
    a->dev_id = dev_id;
    g_aicore_info[dev_id] = a;
    hrtimer_init(&a->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    a->timer.function = devdrv_refresh_aicore_timer;
    hrtimer_start(&a->timer, ns_to_ktime(DEVDRV_AICORE_PERIOD_NS), HRTIMER_MODE_REL);
    a->started = 1;
    devdrv_drv_info("began hrtimer succ, devid=%u\n", dev_id);
    return 0;
}

void devdrv_refresh_aicore_info_exit(u32 dev_id)
{
    struct devdrv_aicore_info *a;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM)
        return;
    devdrv_drv_info("now to cancel hrtimer, devid=%u\n", dev_id);
    a = g_aicore_info[dev_id];
    if (!a)
        return;
    if (!a->started) {
        devdrv_drv_info("No hrtimer, return. (devid=%u)\n", dev_id);
        return;
    }
    hrtimer_cancel(&a->timer);
    destroy_workqueue(a->wq);
    g_aicore_info[dev_id] = NULL;
    kfree(a);
    devdrv_drv_info("cancel hrtimer succ, devid=%u\n", dev_id);
}
