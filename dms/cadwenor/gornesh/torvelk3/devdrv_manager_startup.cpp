// Device startup and ready: the "mng_host" actions, the device's shared
// window, the start check, the ready message and the ready work that
// registers the device and runs the boot script, the device's state
// messages, the link's startup and state reports, the release-prepare of a
// process and the host's reboot.
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/notifier.h>
#include <linux/reboot.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/umh.h>
#include <linux/workqueue.h>

#include <corvesh.h>
#include <devdrv_interface.h>
#include <plimsor.h>
#include <polvarik.h>
#include <yorbane.h>

#include "../../../features/tsdrv_status.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager_query.h"

#define DEVDRV_START_CHECK_JIFFIES 200000
#define DEVDRV_BOOT_SCRIPT "/usr/bin/device_boot_init.sh"
#define DEVDRV_BOOT_ARGV0_LEN 29
#define DEVDRV_BOOT_ARGV1_LEN 16
#define DEVDRV_READY_MSG_VALID 0x5A5A
#define DEVDRV_RELEASE_RETRY_BUDGET 1000
#define DEVDRV_REBOOT_WAIT_STEPS 60
#define DEVDRV_REBOOT_WAIT_MS 100
#define DEVDRV_STATE_NOTIFY_SLEEP_MS 1000
#define DEVDRV_STATE_MAX 7

static inline u8 *devdrv_msg_bytes(void *msg) { return (u8 *)msg; }
static inline u8 *devdrv_ready_info(void *msg) { return (u8 *)msg + DEVDRV_MANAGER_MSG_HEADER_LEN; }

template <typename T>
static T devdrv_rd(const u8 *base, unsigned off)
{
    T v;
    memcpy(&v, base + off, sizeof(v));
    return v;
}

// ---- shared window

int devmng_shm_init(struct devdrv_info *info)
{
    u64 addr = 0;
    size_t size = 0;
    void __iomem *va;
    int ret;

    devmng_shm_uninit(info);
    ret = devdrv_get_addr_info(info->pci_dev_id, DEVDRV_ADDR_SHM, 0, &addr, &size);
    if (ret) {
        devdrv_drv_err("[devid=%u] get shm addr fail, ret=%d.\n", info->dev_id, ret);
        return ret;
    }
    va = ioremap(addr, size);
    if (!va) {
        devdrv_drv_err("[devid=%u] ioremap shm_vaddr fail.\n", info->dev_id);
        return -ENOMEM;
    }
    info->shm_vaddr = va;
    info->shm_size = size;
    info->shm_head = (struct devdrv_shm_head __iomem *)va;
    writel(DEVDRV_SHM_REGION0_OFFSET, (u8 __iomem *)va + 4);
    writel(DEVDRV_SHM_REGION1_OFFSET, (u8 __iomem *)va + 8);
    writel(DEVDRV_SHM_STATUS_OFFSET, (u8 __iomem *)va + 12);
    info->shm_region0 = (u8 __iomem *)va + DEVDRV_SHM_REGION0_OFFSET;
    info->shm_region1 = (u8 __iomem *)va + DEVDRV_SHM_REGION1_OFFSET;
    info->shm_status = (u8 __iomem *)va + DEVDRV_SHM_STATUS_OFFSET;
    return 0;
}

void devmng_shm_uninit(struct devdrv_info *info)
{
    void __iomem *va = info->shm_vaddr;

    info->shm_vaddr = NULL;
    info->shm_head = NULL;
    info->shm_region0 = NULL;
    info->shm_region1 = NULL;
    info->shm_status = NULL;
    info->shm_size = 0;
    if (va)
        iounmap(va);
}

int devdrv_manager_shm_info_check(struct devdrv_info *info)
{
    u64 version;
    u32 magic;

    if (!info || !info->shm_status || !info->shm_head) {
        devdrv_drv_err("dev_info is NULL or dev_info->shm_status/shm_head is NULL.\n");
        return -EFAULT;
    }
    magic = readl((u8 __iomem *)info->shm_head);
    version = readq((u8 __iomem *)info->shm_head + 16);
    if (version != DEVDRV_SHM_VERSION || magic != DEVDRV_SHM_MAGIC) {
        devdrv_drv_warn("dev(%u) version of share memory in host is 0x%llx, the version in device is 0x%llx, magic "
                        "is 0x%x.\n",
                        info->dev_id, (unsigned long long)DEVDRV_SHM_VERSION, (unsigned long long)version, magic);
        return -EFAULT;
    }
    return 0;
}

// ---- start check

struct devdrv_check_start_entry {
    u32 dev_id;
    struct timer_list timer;
    bool armed;
};
static struct devdrv_check_start_entry devdrv_check_start[DEVDRV_MAX_DEVICE_NUM];

static void devdrv_check_start_event(struct timer_list *t)
{
    struct devdrv_check_start_entry *e = from_timer(e, t, timer);
    struct devdrv_info *info = devdrv_get_devdrv_info_array(e->dev_id);
    struct timespec64 now;
    int ready;

    if (!info) {
        devdrv_drv_err("device(%u) is not ready.\n", e->dev_id);
        return;
    }
    spin_lock_bh(&info->spinlock);
    ready = info->dev_ready;
    spin_unlock_bh(&info->spinlock);
    if (ready <= 0) {
        devdrv_drv_err("device(%u) is not ready, dev_ready = %d, dev_id = %u\n", e->dev_id, ready, e->dev_id);
        ktime_get_coarse_real_ts64(&now);
        (void)devdrv_host_black_box_add_exception(e->dev_id, DEVDRV_BB_DEVICE_NOT_READY, (u64)now.tv_sec,
                                                  (u64)now.tv_nsec, NULL);
        tsdrv_set_ts_status(e->dev_id, 0, TSDRV_STATUS_EXCEPTION);
        return;
    }
    devdrv_drv_debug("*** device(%u) is started and working ***\n", e->dev_id);
}

void devdrv_check_start_arm(u32 dev_id)
{
    struct devdrv_check_start_entry *e = &devdrv_check_start[dev_id];

    e->dev_id = dev_id;
    timer_setup(&e->timer, devdrv_check_start_event, 0);
    e->armed = true;
    mod_timer(&e->timer, jiffies + DEVDRV_START_CHECK_JIFFIES);
}

void devdrv_check_start_stop(u32 dev_id)
{
    struct devdrv_check_start_entry *e = &devdrv_check_start[dev_id];

    if (e->armed) {
        del_timer_sync(&e->timer);
        e->armed = false;
    }
}

// ---- ready

// The checks every device state message passes first: its mark, its
// device id and a record for it (a missing one is a warning for the ready
// message, which may come early, and an error for the others).
static int devdrv_state_msg_record(struct devdrv_manager_msg_info *m, bool warn_missing, struct devdrv_info **out)
{
    u32 dev_id = m->header.dev_id;

    if (m->header.valid != DEVDRV_READY_MSG_VALID) {
        devdrv_drv_err("invalid message from host\n");
        return -EINVAL;
    }
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("invalid dev_id(%u)\n", dev_id);
        return -ENODEV;
    }
    *out = devdrv_get_devdrv_info_array(dev_id);
    if (!*out) {
        if (warn_missing)
            devdrv_drv_warn("device(%u) is not ready.\n", dev_id);
        else
            devdrv_drv_err("device(%u) is not ready.\n", dev_id);
        return -EINVAL;
    }
    return 0;
}

// Copies the ready information into the record. The core counts are
// checked before anything is stored, so a refused message leaves the
// record as it was.
static int devdrv_manager_device_ready_info(struct devdrv_info *info, const u8 *ri)
{
    u32 aicpu_num = devdrv_rd<u32>(ri, 0x6c);
    u32 aicore_num = devdrv_rd<u32>(ri, 0x70);
    int ret;

    devdrv_drv_info("device: %uai cpu num: %d, ai cpu broken bitmap: 0x%x, ai core num: %d,ai core broken bitmap: "
                    "0x%x, ai subsys broken map: 0x%x.\n",
                    info->dev_id, ri[0xd5], devdrv_rd<u32>(ri, 0x40), ri[0xd6], devdrv_rd<u32>(ri, 0x44),
                    devdrv_rd<u32>(ri, 0x50));
    if (aicpu_num > DEVDRV_MAX_CORE_NUM || aicore_num > DEVDRV_MAX_CORE_NUM) {
        devdrv_drv_err("invalid num : aicpu %u aicore  %u, \n", aicpu_num, aicore_num);
        return -ENODEV;
    }
    spin_lock_bh(&info->spinlock);
    memcpy(info->ready_info, ri, DEVDRV_READY_INFO_LEN);
    info->dump_base = devdrv_rd<u64>(ri, 0x00);
    info->nominal_osc_freq = devdrv_rd<u64>(ri, 0x18);
    info->reg_base = devdrv_rd<u64>(ri, 0x30);
    info->ai_cpu_broken_bitmap = devdrv_rd<u32>(ri, 0x40);
    info->ai_core_broken_bitmap = devdrv_rd<u32>(ri, 0x44);
    info->aicore_bitmap = devdrv_rd<u64>(ri, 0x48);
    info->ai_subsys_broken_map = devdrv_rd<u32>(ri, 0x50);
    info->ctrl_cpu_ip = devdrv_rd<u32>(ri, 0x54);
    info->ctrl_cpu_id = devdrv_rd<u32>(ri, 0x58);
    info->ctrl_cpu_core_num = devdrv_rd<u32>(ri, 0x5c);
    info->ctrl_cpu_word = devdrv_rd<u32>(ri, 0x60);
    info->ctrl_cpu_endian_little = devdrv_rd<u32>(ri, 0x64);
    info->pdata->ts_cpu_core_num = devdrv_rd<u32>(ri, 0x68);
    info->ai_cpu_core_num = aicpu_num;
    info->ai_core_num = aicore_num;
    info->ai_cpu_core_id = devdrv_rd<u32>(ri, 0x74);
    info->ai_core_id = devdrv_rd<u32>(ri, 0x78);
    info->aicpu_occupy_bitmap = devdrv_rd<u32>(ri, 0x7c);
    info->env_type = ri[0xd4];
    info->inuse_ai_cpu_num = ri[0xd5];
    info->inuse_ai_core_num = ri[0xd6];
    info->pdata->ready_byte_d7 = ri[0xd7];
    info->pdata->ready_byte_d8 = ri[0xd8];
    info->capability = devdrv_rd<u32>(ri, 0x88);
    info->dump_size = devdrv_rd<u32>(ri, 0x8c);
    info->vector_core_num = devdrv_rd<u32>(ri, 0x90);
    info->reg_size = devdrv_rd<u32>(ri, 0x94);
    info->chip_name = devdrv_rd<u32>(ri, 0x9c);
    info->chip_version = devdrv_rd<u32>(ri, 0xa0);
    info->ai_core_freq = devdrv_rd<u64>(ri, 0x08);
    info->chip_id = ri[0xc8];
    info->soc_type = ri[0xca];
    info->mainboard_id = ri[0xcb];
    info->die_id = devdrv_rd<u32>(ri, 0xd0);
    info->addr_mode = devdrv_rd<u16>(ri, 0x104);
    spin_unlock_bh(&info->spinlock);
    // The virtual-machine unit, the virtual-device manager and the SoC
    // resource manager learn the device's cores.
    (void)hvdevmng_set_core_num(info->dev_id, 0, 0);
    (void)vmngh_set_total_core_num(info->dev_id, aicore_num);
    ret = soc_resmng_dev_set_mia_res(info->dev_id, SOC_RES_AICORE, info->aicore_bitmap, SOC_RES_BITMAP_LEN);
    devdrv_drv_info("Set aicore bitmap. (devid=%u; aicore_num=%u; bitmap=%llx; ret=%d)\n", info->dev_id, aicore_num,
                    (unsigned long long)info->aicore_bitmap, ret);
    devdrv_drv_info("Initialize chip info. (chip_name=%u; chip_version=%u; nominal_osc_freq=%llu)\n",
                    info->chip_name, info->chip_version, (unsigned long long)info->nominal_osc_freq);
    return 0;
}

int devdrv_manager_device_ready(void *msg, u32 *ack_len)
{
    struct devdrv_manager_msg_info *m = (struct devdrv_manager_msg_info *)msg;
    struct devdrv_info *info = NULL;
    u32 dev_id = m->header.dev_id;
    const u8 *ri = devdrv_ready_info(msg);
    int ret;

    if (!module_init_finish) {
        devdrv_drv_warn("Init not finish.\n");
        return -EINVAL;
    }
    ret = devdrv_state_msg_record(m, true, &info);
    if (ret)
        return ret;
    // Checked and set in one step: of two ready messages only one passes.
    spin_lock_bh(&info->spinlock);
    if (info->dev_ready != 0) {
        spin_unlock_bh(&info->spinlock);
        devdrv_drv_info("device(%u) already informed\n", dev_id);
        return -EINVAL;
    }
    info->dev_ready = 1;
    spin_unlock_bh(&info->spinlock);
    if (!info->pdata) {
        devdrv_drv_err("pata is NULL\n");
        return -ENOMEM;
    }
    info->pdata->dev_id = info->dev_id;
    info->pdata->ts_num = 1;
    if (devdrv_rd<u32>(ri, 0x84) == 0)
        devdrv_drv_info("*** ts fw load succeed, set device(%u) ready work ***\n", dev_id);
    info->ts_ready = 1;
    if (devdrv_manager_device_ready_info(info, ri)) {
        devdrv_drv_err("device(%u) ready info failed\n", dev_id);
        return -EINVAL;
    }
    *ack_len = DEVDRV_MANAGER_MSG_LEN;
    m->header.result = 0;
    // Queued under the lock with which a teardown sets dev_ready to -1
    // before it cancels the work: either the teardown's cancel finds this
    // work, or the work is not queued, so it never runs on a freed record.
    spin_lock_bh(&info->spinlock);
    if (info->dev_ready == 1 && dev_manager_info && dev_manager_info->dev_rdy_work)
        queue_work(dev_manager_info->dev_rdy_work, &info->work);
    spin_unlock_bh(&info->spinlock);
    devdrv_drv_info("Receive device ready notify End. (dev_id=%u; dev_manager_info%s)\n", dev_id,
                    dev_manager_info ? "!=NULL" : "==NULL");
    return 0;
}

int devmng_call_dev_boot_init(u32 dev_id)
{
    char *argv[3] = {NULL, NULL, NULL};
    static char env_home[] = "HOME=/";
    static char env_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char *envp[] = {env_home, env_path, NULL};
    int ret;

    argv[0] = (char *)kzalloc(DEVDRV_BOOT_ARGV0_LEN, GFP_KERNEL);
    if (!argv[0]) {
        devdrv_drv_err("kzalloc argv[0] fail !\n");
        return -ENOMEM;
    }
    argv[1] = (char *)kzalloc(DEVDRV_BOOT_ARGV1_LEN, GFP_KERNEL);
    if (!argv[1]) {
        kfree(argv[0]);
        devdrv_drv_err("kzalloc argv[1] fail !\n");
        return -ENOMEM;
    }
    ret = snprintf(argv[0], DEVDRV_BOOT_ARGV0_LEN, "%s", DEVDRV_BOOT_SCRIPT);
    if (ret < 0 || ret >= DEVDRV_BOOT_ARGV0_LEN) {
        devdrv_drv_err("sscanf_s argv[0] fail, ret = %d.\n", ret);
        ret = -EINVAL;
        goto out;
    }
    ret = snprintf(argv[1], DEVDRV_BOOT_ARGV1_LEN, "%u", dev_id);
    if (ret < 0 || ret >= DEVDRV_BOOT_ARGV1_LEN) {
        devdrv_drv_err("sscanf_s argv[1] fail, ret = %d.\n", ret);
        ret = -EINVAL;
        goto out;
    }
    ret = call_usermodehelper(DEVDRV_BOOT_SCRIPT, argv, envp, UMH_WAIT_EXEC);
    if (ret)
        devdrv_drv_err("call_usermodehelper fail, ret=%d\n", ret);
out:
    kfree(argv[0]);
    kfree(argv[1]);
    return ret;
}

void devdrv_manager_dev_ready_work(struct work_struct *work)
{
    struct devdrv_info *info = container_of(work, struct devdrv_info, work);
    u32 dev_id = info->pci_dev_id;
    void *chan;
    int ret;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("invalid dev_id(%u)\n", dev_id);
        return;
    }
    devdrv_drv_info("Device ready work start. (dev_id=%u)\n", dev_id);
    chan = devdrv_pcimsg_alloc_non_trans_queue(dev_id, &dev_manager_msg_chan_info);
    if (!chan) {
        devdrv_drv_err("device(%u) no_trans_chan alloc failed.\n", dev_id);
        return;
    }
    devdrv_manager_set_no_trans_chan(dev_id, chan);
    (void)devdrv_set_msg_chan_priv(chan, info);
    if (devdrv_manager_register(info)) {
        devdrv_drv_err("devdrv_manager_register failed. dev_id(%u)\n", dev_id);
        return;
    }
    tsdrv_set_ts_status(dev_id, 0, TSDRV_STATUS_WORK);
    spin_lock_bh(&info->spinlock);
    if (info->dev_ready == 1)
        info->dev_ready = 2;
    spin_unlock_bh(&info->spinlock);
    (void)devdrv_get_dev_chip_type(dev_id);
    (void)dms_time_sync_init(dev_id);
    (void)devdrv_refresh_aicore_info_init(dev_id);
    up(&info->sem);
    // Callers still inside from before a removal drain on their own; only
    // the flag opens the record again.
    spin_lock_bh(&info->spinlock);
    if (info->dev_ready == 2)
        info->removed = 0;
    spin_unlock_bh(&info->spinlock);
    ret = devmng_call_dev_boot_init(dev_id);
    if (ret)
        devdrv_drv_err("dev_id[%u] devmng_call_dev_boot_init fail, ret[%d]\n", dev_id, ret);
    ret = dms_hotreset_task_init(dev_id);
    if (ret)
        devdrv_drv_err("Dms hotreset task init fail. (dev_id=%u; ret=%d)\n", dev_id, ret);
}

// ---- state messages

enum devdrv_inform_kind { DEVDRV_INFORM_DOWN, DEVDRV_INFORM_SUSPEND, DEVDRV_INFORM_RESUME, DEVDRV_INFORM_FAIL_SUSPEND };

static int devdrv_manager_device_inform_handler(void *msg, u32 *ack_len, enum devdrv_inform_kind kind)
{
    struct devdrv_manager_msg_info *m = (struct devdrv_manager_msg_info *)msg;
    struct devdrv_info *info = NULL;
    u32 dev_id = m->header.dev_id;
    int ret;

    ret = devdrv_state_msg_record(m, false, &info);
    if (ret)
        return ret;
    switch (kind) {
    case DEVDRV_INFORM_DOWN:
        devdrv_drv_err("receive ts exception message from device(%u).\n", dev_id);
        (void)devdrv_host_manager_device_exception(info);
        ret = 0;
        break;
    case DEVDRV_INFORM_SUSPEND:
        devdrv_drv_err("receive ts suspend message from device(%u).\n", dev_id);
        ret = devdrv_host_manager_device_suspend(info);
        break;
    case DEVDRV_INFORM_RESUME:
        devdrv_drv_err("receive ts resume message from device(%u).\n", dev_id);
        ret = devdrv_host_manager_device_resume(info);
        break;
    case DEVDRV_INFORM_FAIL_SUSPEND:
        devdrv_drv_err("receive ts fail to suspend message from device(%u).\n", dev_id);
        ret = devdrv_host_manager_device_resume(info);
        break;
    }
    *ack_len = DEVDRV_MANAGER_MSG_LEN;
    m->header.result = (u16)ret;
    return 0;
}

int devdrv_manager_device_down(void *msg, u32 *ack_len)
{
    return devdrv_manager_device_inform_handler(msg, ack_len, DEVDRV_INFORM_DOWN);
}
int devdrv_manager_device_suspend(void *msg, u32 *ack_len)
{
    return devdrv_manager_device_inform_handler(msg, ack_len, DEVDRV_INFORM_SUSPEND);
}
int devdrv_manager_device_resume(void *msg, u32 *ack_len)
{
    return devdrv_manager_device_inform_handler(msg, ack_len, DEVDRV_INFORM_RESUME);
}
int devdrv_manager_device_fail_to_suspend(void *msg, u32 *ack_len)
{
    return devdrv_manager_device_inform_handler(msg, ack_len, DEVDRV_INFORM_FAIL_SUSPEND);
}

// ---- the link's reports

int devdrv_manager_dev_startup_notify(u32 prob_num, const u32 devids[], u32 array_len, u32 devid_num)
{
    struct dev_manager_info *mgr = dev_manager_info;
    unsigned long flags;
    u32 *record;
    u32 i;
    int ret;

    (void)array_len;
    if (!mgr || devid_num > DEVDRV_MAX_DEVICE_NUM || !devids) {
        devdrv_drv_err("dev manager info is not initialized\n");
        return -ENODEV;
    }
    spin_lock_irqsave(&mgr->spinlock, flags);
    mgr->probe_num = prob_num;
    spin_unlock_irqrestore(&mgr->spinlock, flags);
    // The link's answers may sleep, so they are asked outside the lock.
    for (i = 0; i < devid_num; i++) {
        u32 id = devids[i];

        if (id >= DEVDRV_MAX_DEVICE_NUM)
            continue;
        if (devdrv_manager_is_pf_device(id) || devdrv_manager_is_mdev_vm_mode(id)) {
            spin_lock_irqsave(&mgr->spinlock, flags);
            mgr->probe_device_bitmap |= 1ULL << id;
            spin_unlock_irqrestore(&mgr->spinlock, flags);
        }
    }
    record = (u32 *)kzalloc(DEVDRV_BB_STARTUP_DATA_LEN, GFP_KERNEL);
    if (!record) {
        devdrv_drv_err("malloc devids failed\n");
        return -ENOMEM;
    }
    record[0] = devid_num;
    for (i = 0; i < devid_num; i++)
        record[i + 1] = devids[i];
    ret = devdrv_host_black_box_add_exception(0, DEVDRV_BB_DEVICE_STARTUP, 0, 0, record);
    kfree(record);
    if (ret) {
        devdrv_drv_err("devdrv_host_black_box_add_exception failed, ret(%d).\n", ret);
        return -ENODEV;
    }
    return 0;
}

int devdrv_manager_dev_state_notify(u32 probe_num, u32 dev_id, u32 state)
{
    struct dev_manager_info *mgr = dev_manager_info;
    unsigned long flags;
    u32 *record;
    int ret;

    if (!mgr || dev_id >= DEVDRV_MAX_DEVICE_NUM || state > DEVDRV_STATE_MAX) {
        devdrv_drv_err("state notify para is invalid,with dev_manager_info(%pK),state(%d), devid(%u).\n", mgr,
                       (int)state, dev_id);
        return -ENODEV;
    }
    spin_lock_irqsave(&mgr->spinlock, flags);
    mgr->probe_num = probe_num;
    spin_unlock_irqrestore(&mgr->spinlock, flags);
    if (!devdrv_get_devdrv_info_array(dev_id)) {
        devdrv_drv_warn("device is not ready.\n");
        return -ENODEV;
    }
    spin_lock_irqsave(&mgr->spinlock, flags);
    mgr->probe_device_bitmap &= ~(1ULL << dev_id);
    spin_unlock_irqrestore(&mgr->spinlock, flags);
    record = (u32 *)kzalloc(DEVDRV_BB_STATE_DATA_LEN, GFP_KERNEL);
    if (!record) {
        devdrv_drv_err("malloc state_info failed. dev_id(%u)\n", dev_id);
        return -ENOMEM;
    }
    record[0] = state;
    record[1] = dev_id;
    devdrv_drv_info("dev state notified with devid(%u), state(%d)", dev_id, (int)state);
    ret = devdrv_host_black_box_add_exception(0, DEVDRV_BB_DEVICE_STATE, 0, 0, record);
    kfree(record);
    msleep(DEVDRV_STATE_NOTIFY_SLEEP_MS);
    if (ret) {
        devdrv_drv_err("devdrv_host_black_box_add_exception failed. dev_id(%u)\n", dev_id);
        return -ENODEV;
    }
    return 0;
}

// ---- "mng_host" actions

int devdrv_manager_host_notifier_func(u32 udevid, int action)
{
    int ret = 0;

    if (udevid >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("Invalid para. (udevid=%u)\n", udevid);
        return -EINVAL;
    }
    switch (action) {
    case UDA_INIT:
        ret = devdrv_manager_init_instance(udevid, devdrv_get_device(udevid));
        break;
    case UDA_UNINIT:
        ret = devdrv_manager_uninit_instance(udevid);
        break;
    case UDA_HOTRESET:
        ret = dms_notify_device_hotreset(udevid);
        break;
    case UDA_PRE_HOTRESET:
        ret = dms_notify_pre_device_hotreset(udevid);
        break;
    case UDA_HOTRESET_CANCEL:
    case UDA_PRE_HOTRESET_CANCEL:
        (void)dms_notify_single_device_cancel_hotreset(udevid);
        ret = 0;
        break;
    default:
        break;
    }
    devdrv_drv_debug("notifier action. (udevid=%u; action=%d; ret=%d)\n", udevid, action, ret);
    return ret;
}

// ---- process release

int devdrv_manage_release_prepare(struct file *filep, unsigned long mode)
{
    struct devdrv_manager_context *ctx;
    u32 budget = DEVDRV_RELEASE_RETRY_BUDGET;
    u32 i;

    if (mode != 1) {
        devdrv_drv_err("Invalid mode,(mode=%lu).\n", mode);
        return -EINVAL;
    }
    if (!filep) {
        devdrv_drv_err("filep is %s.\n", "NULL");
        return -EINVAL;
    }
    ctx = (struct devdrv_manager_context *)filep->private_data;
    if (!ctx) {
        devdrv_drv_err("filep is %s.\n", "OK");
        return -EINVAL;
    }
    for (i = 0; i < DEVDRV_MAX_DEVICE_NUM; i++) {
        while (devdrv_host_notice_dev_process_exit(i, ctx->tgid) == -ETXTBSY && budget > 0) {
            budget--;
            usleep_range(10, 20);
        }
    }
    devdrv_manager_process_sign_release((pid_t)ctx->tgid);
    return 0;
}

// ---- host reboot

int devdrv_host_notice_reboot(u32 dev_id)
{
    struct devdrv_info *info = devdrv_manager_get_devdrv_info(dev_id);
    struct devdrv_manager_msg_info msg;
    u32 out_len = 0;
    int ret;

    if (!info) {
        devdrv_drv_err("Get devinfo is null. (phy_id=%u)\n", dev_id);
        return -EAGAIN;
    }
    memset(&msg, 0, sizeof(msg));
    msg.header.dev_id = info->dev_id;
    msg.header.msg_id = DEVDRV_MANAGER_CHAN_H2D_NOTICE_REBOOT;
    msg.header.valid = DEVDRV_MANAGER_MSG_VALID;
    msg.header.result = (u16)DEVDRV_MANAGER_MSG_INVALID_RESULT;
    ret = devdrv_common_msg_send(info->pci_dev_id, &msg, sizeof(msg), sizeof(msg), &out_len,
                                 DEVDRV_COMMON_MSG_DEVMNG);
    if (ret) {
        devdrv_drv_err("send msg fail. (ret=%d)\n", ret);
        return -EAGAIN;
    }
    if (out_len != DEVDRV_REBOOT_ANSWER_LEN) {
        devdrv_drv_err("send msg out_len invalid. (out_len=%d)\n", (int)out_len);
        return -EAGAIN;
    }
    if (msg.header.result != 0) {
        devdrv_drv_err("send msg header result fail. (result=%u)\n", msg.header.result);
        return -EAGAIN;
    }
    return 0;
}

int devdrv_manager_reboot_handle(struct notifier_block *nb, unsigned long code, void *unused)
{
    u32 waits = 0;
    u32 i;

    (void)nb;
    (void)unused;
    if (code != SYS_RESTART && code != SYS_HALT && code != SYS_POWER_OFF)
        return NOTIFY_DONE;
    dms_time_sync_reboot_handle();
    while (dms_is_sync_timezone()) {
        if (waits >= DEVDRV_REBOOT_WAIT_STEPS) {
            // The reboot goes on; the rest of the chain still runs.
            devdrv_drv_err("wait localtime sync over 6 seconds.\n");
            return NOTIFY_DONE;
        }
        msleep(DEVDRV_REBOOT_WAIT_MS);
        waits++;
    }
    if (run_in_virtual_mach()) {
        devdrv_drv_warn("In VM, dose not notice device set flag.\n");
    } else {
        for (i = 0; i < DEVDRV_MAX_DEVICE_NUM; i++) {
            if (!uda_is_udevid_exist(i))
                continue;
            if (devdrv_host_notice_reboot(i))
                break;
        }
    }
    devdrv_drv_info("System reboot now.....\n");
    return NOTIFY_OK;
}
