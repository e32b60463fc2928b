// Oscillator frequency calibration: on device-up a kernel thread samples
// the device's cycle counter and the host's generic timer 10 seconds apart,
// derives the device oscillator frequency in host terms, checks it against
// the nominal frequency the device reported and keeps both frequencies per
// device for two features and two queries.
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/wait.h>

#include <asm/arch_timer.h>
#include <grottel.h>
#include <yorbane.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_info.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../core/dms_init.h"
#include "dms_osc_freq.h"

#define DMS_OSC_DEV_NUM 64
#define DMS_OSC_FEATURE_MAIN 0x45
#define DMS_OSC_FEATURE_HOST 0x17
#define DMS_OSC_FEATURE_DEVICE 0x18
#define DMS_OSC_PRIVILEGE 0x7FF
#define DMS_OSC_EVENT_START 16
#define DMS_OSC_EVENT_STOP 32

// The calibration task of each device: started on device-up, stopped by
// the next device-up of that device or by the module's end (never ends by
// itself, so its handle stays valid for kthread_stop). Under osc_task_lock.
static struct task_struct *g_osc_task[DMS_OSC_DEV_NUM];
static DEFINE_MUTEX(osc_task_lock);
// Frequencies in kHz, 0 not measured; one aligned word each, read without
// a lock.
static u64 g_host_osc_freq[DMS_OSC_DEV_NUM];
static u64 g_dev_osc_freq[DMS_OSC_DEV_NUM];

static inline u64 osc_load(const u64 *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline void osc_store(u64 *p, u64 v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

u64 dms_osc_freq_calc(u64 c1, u64 c2, u64 t1, u64 t2, u64 t3, u64 t4, u64 fh)
{
    u64 span = (t3 + t4) - (t1 + t2);
    unsigned __int128 q;

    if (span == 0)
        return 0;
    q = (unsigned __int128)(c2 - c1) * fh * 2 / span;
    return q > (unsigned __int128)U64_MAX ? U64_MAX : (u64)q;
}

// Refreshes the device record with a host-to-device query and takes its
// cycle count; *cycles keeps its value when the query cannot be made.
static void osc_query_dev_cycles(u32 dev_id, u64 *cycles)
{
    struct devdrv_info *info = devdrv_manager_get_devdrv_info(dev_id);

    if (!info) {
        dms_err("Device is not initialized. (devid=%u)\n", dev_id);
        return;
    }
    if (devdrv_try_get_dev_info_occupy(info)) {
        dms_err("Device is not initialized. (devid=%u)\n", dev_id);
        return;
    }
    if (devdrv_manager_h2d_sync_get_devinfo(info))
        dms_err("H2D get device info failed. (devid=%u) \n", dev_id);
    else
        *cycles = info->osc_cycle_count;
    devdrv_put_dev_info_occupy(info);
}

// Sleeps ms milliseconds unless the task is stopped first: false when
// stopped.
static bool osc_sleep_ms(u32 ms)
{
    unsigned long deadline = jiffies + msecs_to_jiffies(ms);

    while (!kthread_should_stop()) {
        long left = (long)(deadline - jiffies);

        if (left <= 0)
            return true;
        schedule_timeout_interruptible(left);
    }
    return false;
}

// Accepts a measurement within about 1 % of the nominal frequency; both
// tables end in kHz whatever the outcome.
static void osc_check_and_update(u32 dev_id, u64 fh, u64 fd)
{
    struct devdrv_info *info = devdrv_manager_get_devdrv_info(dev_id);
    u64 nominal;
    u64 dev;
    u64 host;

    if (!info) {
        dms_err("Device is not initialized. (dev_id=%u)\n", dev_id);
        dms_err("Get device nominal osc freq fail. (dev_id=%u; ret=%d)\n", dev_id, -EINVAL);
        // Without a nominal value the measurement is kept, in kHz like
        // every other outcome.
        osc_store(&g_host_osc_freq[dev_id], fh / 1000);
        osc_store(&g_dev_osc_freq[dev_id], fd / 1000);
        return;
    }
    nominal = info->nominal_osc_freq;
    dms_info("Calculate osc frequency. (dev_id=%u; host_osc_freq=%llu; device_osc_freq=%llu; dev_nominal_freq=%llu)\n",
             dev_id, (unsigned long long)fh, (unsigned long long)fd, (unsigned long long)nominal);
    dev = fd > nominal ? fd - nominal : nominal - fd;
    if (dev == 0 || nominal / dev >= 100) {
        host = fh / 1000;
        fd = fd / 1000;
    } else {
        host = DMS_OSC_FREQ_REJECTED;
        fd = nominal / 1000;
    }
    osc_store(&g_dev_osc_freq[dev_id], fd);
    osc_store(&g_host_osc_freq[dev_id], host);
    dms_info("Final osc frequency. (devid=%u; host_osc_freq=%llu; device_osc_freq=%llu)\n", dev_id,
             (unsigned long long)host, (unsigned long long)fd);
}

static int osc_freq_calc_task(void *data)
{
    u32 dev_id = (u32)(uintptr_t)data;
    u64 c1 = 0, c2 = 0;
    u64 t1, t2, t3, t4;
    u64 fh, fd;

    // Two queries prepare the exchange; their values are overwritten.
    osc_query_dev_cycles(dev_id, &c1);
    osc_query_dev_cycles(dev_id, &c1);
    t1 = arch_timer_read_counter();
    osc_query_dev_cycles(dev_id, &c1);
    t2 = arch_timer_read_counter();
    if (osc_sleep_ms(DMS_OSC_CALC_SLEEP_MS)) {
        t3 = arch_timer_read_counter();
        c2 = c1;
        osc_query_dev_cycles(dev_id, &c2);
        t4 = arch_timer_read_counter();
        fh = arch_timer_get_rate();
        fd = dms_osc_freq_calc(c1, c2, t1, t2, t3, t4, fh);
        dms_info("Device info. (devid=%u; tick_1=%llu; tick_2=%llu; tick_3=%llu; tick_4=%llu; dev_t1=%llu; "
                 "dev_t2=%llu)\n",
                 dev_id, (unsigned long long)t1, (unsigned long long)t2, (unsigned long long)t3,
                 (unsigned long long)t4, (unsigned long long)c1, (unsigned long long)c2);
        // The values are published once, already checked and in kHz.
        osc_check_and_update(dev_id, fh, fd);
    }
    // Done (or stopped): wait for the stop that reaps this task.
    while (!kthread_should_stop())
        schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
    return 0;
}

// The caller holds osc_task_lock.
static void osc_stop_task_locked(u32 dev_id)
{
    struct task_struct *t = g_osc_task[dev_id];

    g_osc_task[dev_id] = NULL;
    if (t)
        kthread_stop(t);
}

static int osc_start_task(u32 dev_id)
{
    struct task_struct *t;

    mutex_lock(&osc_task_lock);
    osc_stop_task_locked(dev_id);
    t = kthread_create_on_node(osc_freq_calc_task, (void *)(uintptr_t)dev_id, NUMA_NO_NODE,
                               "dms_osc_freq_calc_task_%u", dev_id);
    if (IS_ERR_OR_NULL(t)) {
        mutex_unlock(&osc_task_lock);
        dms_err("Create thread for cpu freq calculate failed.\n");
        return -EINVAL;
    }
    g_osc_task[dev_id] = t;
    wake_up_process(t);
    mutex_unlock(&osc_task_lock);
    return 0;
}

static int osc_freq_notifier(struct notifier_block *nb, unsigned long event, void *data)
{
    struct devdrv_info *info = (struct devdrv_info *)data;
    u32 dev_id;

    (void)nb;
    if (!info) {
        dms_err("Data is null.\n");
        return -ENOMEM;
    }
    dev_id = info->dev_id;
    if (dev_id >= DMS_OSC_DEV_NUM) {
        dms_err("Device id is invalid. (dev_id=%u).\n", dev_id);
        return -EINVAL;
    }
    if (event == DMS_OSC_EVENT_START)
        return osc_start_task(dev_id);
    if (event == DMS_OSC_EVENT_STOP)
        osc_store(&g_host_osc_freq[dev_id], 0);
    return 0;
}

static struct notifier_block g_osc_freq_notifier = {
    .notifier_call = osc_freq_notifier,
    .priority = 0,
};

int dms_get_host_osc_freq(u64 *freq)
{
    u32 rejected = 0;
    u32 i;

    if (!freq) {
        dms_err("Input ptr is NULL. \n");
        return -EINVAL;
    }
    for (i = 0; i < DMS_OSC_DEV_NUM; i++) {
        u64 v = osc_load(&g_host_osc_freq[i]);

        if (v == 0)
            continue;
        if (v == DMS_OSC_FREQ_REJECTED) {
            rejected++;
            continue;
        }
        *freq = v;
        return 0;
    }
    return rejected ? -EOPNOTSUPP : -EAGAIN;
}

int dms_get_device_osc_freq(u32 phy_id, u64 *freq)
{
    u64 v;

    if (phy_id >= DMS_OSC_DEV_NUM) {
        dms_err("Device id is invalid. (devid=%u)\n", phy_id);
        return -EINVAL;
    }
    if (!freq) {
        dms_err("Input ptr is NULL.\n");
        return -EINVAL;
    }
    v = osc_load(&g_dev_osc_freq[phy_id]);
    if (v == 0) {
        dms_warn("Device is not ready. (phy_id=%u)\n", phy_id);
        return -EBUSY;
    }
    *freq = v;
    return 0;
}

static int osc_check_io(const char *in, u32 in_len, const char *out, u32 out_len)
{
    if (!in || in_len != sizeof(u32)) {
        dms_err("Input arg is NULL, or in_len is wrong. (in_len=%u)\n", in_len);
        return -EINVAL;
    }
    if (!out || out_len != sizeof(u64)) {
        dms_err("Output arg is NULL, or out_len is wrong. (out_len=%u)\n", out_len);
        return -EINVAL;
    }
    return 0;
}

static int get_host_osc_freq(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u64 freq = 0;
    int ret;

    (void)feature;
    ret = osc_check_io(in, in_len, out, out_len);
    if (ret)
        return ret;
    ret = dms_get_host_osc_freq(&freq);
    if (ret == 0)
        memcpy(out, &freq, sizeof(freq));
    return ret;
}

static int get_device_osc_freq(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    struct uda_mia_dev_para mia;
    u32 logic_id, phy_id = 0, vfid = 0;
    u64 freq;
    int ret;

    (void)feature;
    ret = osc_check_io(in, in_len, out, out_len);
    if (ret)
        return ret;
    memcpy(&logic_id, in, sizeof(logic_id));
    if (logic_id >= DMS_OSC_DEV_NUM) {
        dms_err("Device id is invalid. (devid=%u)\n", logic_id);
        return -EINVAL;
    }
    ret = devdrv_manager_container_logical_id_to_physical_id(logic_id, &phy_id, &vfid);
    if (ret) {
        dms_err("Logical id to physical id failed or container env. (ret=%d; devid=%u; vfid=%u)\n", ret, logic_id,
                vfid);
        return -EINVAL;
    }
    if (!uda_is_phy_dev(phy_id)) {
        ret = uda_udevid_to_mia_devid(phy_id, &mia);
        if (ret) {
            dms_err("Udevid to mia devid failed. (ret=%d; phy_id=%u)\n", ret, phy_id);
            return -EINVAL;
        }
        phy_id = mia.phy_devid;
    }
    if (phy_id >= DMS_OSC_DEV_NUM) {
        dms_err("Physic id is invalid. (phy_id=%u)\n", phy_id);
        return -EINVAL;
    }
    freq = osc_load(&g_dev_osc_freq[phy_id]);
    if (freq == 0) {
        dms_warn("device is not ready. (phy_id=%u)\n", phy_id);
        return -EBUSY;
    }
    memcpy(out, &freq, sizeof(freq));
    return 0;
}

static struct dms_feature_def g_osc_freq_features[] = {
    {"dms_osc_freq", DMS_OSC_FEATURE_MAIN, DMS_OSC_FEATURE_HOST, NULL, NULL, DMS_OSC_PRIVILEGE, 0, get_host_osc_freq},
    {"dms_osc_freq", DMS_OSC_FEATURE_MAIN, DMS_OSC_FEATURE_DEVICE, NULL, NULL, DMS_OSC_PRIVILEGE, 0,
     get_device_osc_freq},
};

int osc_freq_init(void)
{
    u32 i;
    int ret;

    ret = dms_register_notifier(&g_osc_freq_notifier);
    if (ret) {
        dms_err("register dms notifier failed. (ret=%d)\n", ret);
        return ret;
    }
    for (i = 0; i < ARRAY_SIZE(g_osc_freq_features); i++) {
        if (dms_feature_register(&g_osc_freq_features[i]))
            break;
    }
    return 0;
}

void osc_freq_exit(void)
{
    u32 i;

    for (i = 0; i < ARRAY_SIZE(g_osc_freq_features); i++) {
        if (dms_feature_unregister(&g_osc_freq_features[i]))
            break;
    }
    (void)dms_unregister_notifier(&g_osc_freq_notifier);
    // No device-up starts a task any more: stop those still sleeping or
    // waiting, then forget the measurements.
    mutex_lock(&osc_task_lock);
    for (i = 0; i < DMS_OSC_DEV_NUM; i++)
        osc_stop_task_locked(i);
    mutex_unlock(&osc_task_lock);
    for (i = 0; i < DMS_OSC_DEV_NUM; i++) {
        osc_store(&g_host_osc_freq[i], 0);
        osc_store(&g_dev_osc_freq[i], 0);
    }
}
