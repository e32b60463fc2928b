// Hot reset and power: row 2 of the sub-module table, the three hot-reset
// feature commands, the per-device guard against operations in flight and
// the reset notices the unified-device module raises.
#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <devdrv_interface.h>
#include <grottel.h>
#include <polvarik.h>
#include <yorbane.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_info.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../core/dms_feature.h"
#include "../core/dms_init.h"
#include "../features/dms_time_sync.h"
#include "dms_power.h"

#define DMS_HOTRESET_FLAG_BIT 0
#define DMS_POWER_MAX_DEV DEVDRV_MAX_DEVICE_NUM
#define DMS_POWER_EVENT_MAX 254
#define DMS_POWER_NOTIFY_FAIL 0x8002
#define DMS_POWER_NOTIFY_DEVID_OFFSET 20

// One device's guard: bit 0 of `flag` marks a pending or running hot reset;
// `task_cnt` counts operations in flight. Both change under the semaphore
// held for writing; the bit is atomic too, so the cancel and the failure
// paths clear it without the semaphore.
struct dms_device_task_info {
    unsigned long flag;
    u64 task_cnt;
    struct rw_semaphore task_rw_sema;
};

// Records appear when a device is first made ready and live until the
// device manager stops; readers load the slot with acquire.
static struct dms_device_task_info *g_device_task_info[DMS_POWER_MAX_DEV];
static DEFINE_MUTEX(g_device_task_lock);

static struct dms_device_task_info *dms_task_info(u32 dev_id)
{
    if (dev_id >= DMS_POWER_MAX_DEV)
        return NULL;
    return smp_load_acquire(&g_device_task_info[dev_id]);
}

static bool dms_flag_is_set(const struct dms_device_task_info *t)
{
    return test_bit(DMS_HOTRESET_FLAG_BIT, &t->flag) != 0;
}

// ---- task guard

int dms_hotreset_task_cnt_increase(u32 dev_id)
{
    struct dms_device_task_info *t;
    int ret = 0;

    if (dev_id >= DMS_POWER_MAX_DEV)
        dms_err("Wrong device id. (dev_id=%u)\n", dev_id);
    t = dms_task_info(dev_id);
    if (!t) {
        dms_err("Device not exist. (dev_id=%u)\n", dev_id);
        return -ENODEV;
    }
    down_write(&t->task_rw_sema);
    if (dms_flag_is_set(t)) {
        dms_err("Hotreset is running. (dev_id=%u; flag=%d)\n", dev_id, 1);
        ret = -EBUSY;
    } else {
        t->task_cnt++;
    }
    up_write(&t->task_rw_sema);
    return ret;
}
EXPORT_SYMBOL(dms_hotreset_task_cnt_increase);

void dms_hotreset_task_cnt_decrease(u32 dev_id)
{
    struct dms_device_task_info *t;

    if (dev_id >= DMS_POWER_MAX_DEV)
        dms_err("Wrong device id. (dev_id=%u)\n", dev_id);
    t = dms_task_info(dev_id);
    if (!t) {
        dms_err("Device not exist. (dev_id=%u)\n", dev_id);
        return;
    }
    down_write(&t->task_rw_sema);
    t->task_cnt--;
    up_write(&t->task_rw_sema);
}
EXPORT_SYMBOL(dms_hotreset_task_cnt_decrease);

bool dms_hotreset_pending(u32 dev_id)
{
    struct dms_device_task_info *t = dms_task_info(dev_id);

    return t && dms_flag_is_set(t);
}
EXPORT_SYMBOL(dms_hotreset_pending);

u64 dms_hotreset_task_count(u32 dev_id)
{
    struct dms_device_task_info *t = dms_task_info(dev_id);
    u64 n;

    if (!t)
        return 0;
    down_write(&t->task_rw_sema);
    n = t->task_cnt;
    up_write(&t->task_rw_sema);
    return n;
}
EXPORT_SYMBOL(dms_hotreset_task_count);

// ---- notices

// Sets the flag (`again`: also when it is set already) unless operations
// are in flight.
static int dms_notify_set_flag(u32 dev_id, bool again)
{
    struct dms_device_task_info *t = dms_task_info(dev_id);
    u64 cnt;

    if (!t) {
        dms_err("Device not exist. (dev_id=%u).\n", dev_id);
        return -EINVAL;
    }
    down_write(&t->task_rw_sema);
    if (!again && dms_flag_is_set(t)) {
        up_write(&t->task_rw_sema);
        dms_info("Pre-hotreset has been triggered. (dev_id=%u)\n", dev_id);
        return 0;
    }
    set_bit(DMS_HOTRESET_FLAG_BIT, &t->flag);
    cnt = t->task_cnt;
    if (cnt != 0) {
        clear_bit(DMS_HOTRESET_FLAG_BIT, &t->flag);
        up_write(&t->task_rw_sema);
        dms_err("Dms task_cnt not zero. (task_cnt=%lu; dev_id=%u)\n", (unsigned long)cnt, dev_id);
        return -EINVAL;
    }
    up_write(&t->task_rw_sema);
    return 0;
}

int dms_notify_pre_device_hotreset(u32 dev_id) { return dms_notify_set_flag(dev_id, false); }

int dms_notify_device_hotreset(u32 dev_id) { return dms_notify_set_flag(dev_id, true); }

int dms_notify_single_device_cancel_hotreset(u32 dev_id)
{
    struct dms_device_task_info *t = dms_task_info(dev_id);

    if (!t) {
        dms_err("Device not exist. (dev_id=%u)\n", dev_id);
        return -ENODEV;
    }
    clear_bit(DMS_HOTRESET_FLAG_BIT, &t->flag);
    return 0;
}

static int dms_notify_single_device_pre_hotreset(u32 dev_id)
{
    int ret = dms_notify_device_hotreset(dev_id);

    if (ret) {
        dms_err("Notify hotreset failed. (ret=%d)\n", ret);
        return ret;
    }
    dms_info("Pre-hotreset set device flag success. (dev_id=%u)\n", dev_id);
    return 0;
}

// ---- record lifecycle

int dms_hotreset_task_init(u32 dev_id)
{
    struct dms_device_task_info *t;

    if (dev_id >= DMS_POWER_MAX_DEV) {
        dms_err("Wrong device id. (dev_id=%u)\n", dev_id);
        return -EINVAL;
    }
    mutex_lock(&g_device_task_lock);
    t = g_device_task_info[dev_id];
    if (t) {
        dms_info("Repeat init stop flag instance. (dev_id=%u)\n", dev_id);
    } else {
        t = (struct dms_device_task_info *)kzalloc(sizeof(*t), GFP_KERNEL);
        if (!t) {
            mutex_unlock(&g_device_task_lock);
            dms_err("Kzalloc failed. (dev_id=%u)\n", dev_id);
            dms_err("Alloc stop flag info mem fail. (dev_id=%u)\n", dev_id);
            return -ENOMEM;
        }
        init_rwsem(&t->task_rw_sema);
    }
    down_write(&t->task_rw_sema);
    clear_bit(DMS_HOTRESET_FLAG_BIT, &t->flag);
    t->task_cnt = 0;
    up_write(&t->task_rw_sema);
    smp_store_release(&g_device_task_info[dev_id], t);
    mutex_unlock(&g_device_task_lock);
    dms_debug("Dms hotreset task init success. (dev_id=%u)\n", dev_id);
    return 0;
}

void dms_hotreset_task_exit(void)
{
    struct dms_device_task_info *t;
    u32 i;

    mutex_lock(&g_device_task_lock);
    for (i = 0; i < DMS_POWER_MAX_DEV; i++) {
        t = g_device_task_info[i];
        smp_store_release(&g_device_task_info[i], (struct dms_device_task_info *)NULL);
        kfree(t);
    }
    mutex_unlock(&g_device_task_lock);
    dms_debug("Dms hotreset task exit success.\n");
}

// ---- shared operations

int dms_power_check_phy_mach(u32 dev_id)
{
    u32 flag = 0;
    int ret = devdrv_get_host_phy_mach_flag(dev_id, &flag);

    if (ret) {
        dms_err("Devdrv_get_host_phy_mach_flag return value error. (devid=%u; ret=0x%x)\n", dev_id, ret);
        return ret;
    }
    if (flag != DMS_POWER_HOST_PHY_MACH) {
        dms_err("Device not phy mach. (devid=%u; host_flag=0x%x)\n", dev_id, flag);
        return -1;
    }
    if (vmng_get_device_split_mode(dev_id) != 0) {
        dms_err("Vdevice is not allowed! (dev_id=%u)\n", dev_id);
        return -1;
    }
    return 0;
}
EXPORT_SYMBOL(dms_power_check_phy_mach);

static bool dms_pcie_id_same_function(const struct devdrv_pcie_id_info *a, const struct devdrv_pcie_id_info *b)
{
    return a->domain == b->domain && a->bus == b->bus && a->device == b->device && a->fn == b->fn;
}

int devdrv_get_brother_udevid(u32 dev_id, u32 *brother)
{
    struct devdrv_pcie_id_info own = {};
    struct devdrv_pcie_id_info other = {};
    u32 id;
    int ret;

    if (!brother)
        return -EINVAL;
    ret = devdrv_get_pcie_id_info(dev_id, &own);
    if (ret) {
        dms_warn("get pcie id info warn. (udevid=%u; ret=%d)\n", dev_id, ret);
        return ret;
    }
    for (id = 0; id < DMS_POWER_MAX_DEV; id++) {
        if (id == dev_id || !uda_is_udevid_exist(id))
            continue;
        ret = devdrv_get_pcie_id_info(id, &other);
        if (ret) {
            dms_warn("get pcie id info warn. (udevid=%u; ret=%d)\n", id, ret);
            continue;
        }
        if (dms_pcie_id_same_function(&own, &other)) {
            dms_info("get smp brother devid. (ori_devid=%u; bro_devid=%u; dbdf=%x.%x.%x.%x)\n", dev_id, id,
                     own.domain, own.bus, own.device, own.fn);
            *brother = id;
            return 0;
        }
    }
    return -ESRCH;
}
EXPORT_SYMBOL(devdrv_get_brother_udevid);

// Whether the device's hot-reset flag is set; a device without a record
// (not yet made ready) cannot be put under hot-reset control.
static int dms_flag_test(u32 dev_id, bool *set)
{
    struct dms_device_task_info *t = dms_task_info(dev_id);

    if (!t) {
        dms_err("Device not exist. (dev_id=%u)\n", dev_id);
        return -ENODEV;
    }
    *set = dms_flag_is_set(t);
    return 0;
}

int devdrv_uda_one_dev_ctrl_hotreset(u32 dev_id)
{
    u32 bro = 0;
    bool set = false;
    int ret;

    ret = dms_flag_test(dev_id, &set);
    if (ret)
        return ret;
    if (set) {
        dms_info("Pre-hotreset has been triggered. (dev_id=%u)\n", dev_id);
    } else {
        ret = uda_dev_ctrl(dev_id, DMS_UDA_CTRL_HOTRESET);
        if (ret) {
            dms_err("Uda ctrl hotreset failed. (devid=%u; ret=%d)\n", dev_id, ret);
            return ret;
        }
    }
    if (devdrv_get_brother_udevid(dev_id, &bro) != 0)
        return 0;
    ret = dms_flag_test(bro, &set);
    if (!ret && set) {
        dms_info("Pre-hotreset has been triggered. (dev_id=%u)\n", bro);
        return 0;
    }
    if (!ret)
        ret = uda_dev_ctrl(bro, DMS_UDA_CTRL_HOTRESET);
    if (ret) {
        (void)uda_dev_ctrl(dev_id, DMS_UDA_CTRL_HOTRESET_CANCEL);
        dms_err("Uda ctrl hotreset failed. (bro_udevid=%u; ret=%d)\n", bro, ret);
        return ret;
    }
    return 0;
}
EXPORT_SYMBOL(devdrv_uda_one_dev_ctrl_hotreset);

void devdrv_uda_one_dev_ctrl_hotreset_cancel(u32 dev_id)
{
    u32 bro = 0;

    (void)uda_dev_ctrl(dev_id, DMS_UDA_CTRL_HOTRESET_CANCEL);
    if (devdrv_get_brother_udevid(dev_id, &bro) == 0)
        (void)uda_dev_ctrl(bro, DMS_UDA_CTRL_HOTRESET_CANCEL);
}
EXPORT_SYMBOL(devdrv_uda_one_dev_ctrl_hotreset_cancel);

// Sends `code` to every existing device id below `end`.
static void dms_uda_ctrl_below(u32 end, u32 code)
{
    u32 id;

    for (id = 0; id < end; id++)
        if (uda_is_udevid_exist(id))
            (void)uda_dev_ctrl(id, code);
}

// ---- feature handlers

// The three commands take exactly a u32 device id as their input.
static int dms_power_input_id(const char *in, u32 in_len, u32 *id)
{
    if (!in || in_len != sizeof(u32)) {
        dms_err("Input arg is NULL or in_len is wrong. (in_len=%u)\n", in_len);
        return -EINVAL;
    }
    memcpy(id, in, sizeof(*id));
    return 0;
}

int dms_power_pre_hotreset(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u32 id;
    int ret;

    (void)feature;
    (void)out;
    (void)out_len;
    // The value is not used: every device is announced.
    ret = dms_power_input_id(in, in_len, &id);
    if (ret)
        return ret;
    for (id = 0; id < DMS_POWER_MAX_DEV; id++) {
        if (!uda_is_udevid_exist(id))
            continue;
        ret = uda_dev_ctrl(id, DMS_UDA_CTRL_PRE_HOTRESET);
        if (ret) {
            dms_uda_ctrl_below(id, DMS_UDA_CTRL_PRE_HOTRESET_CANCEL);
            dms_err("Uda ctrl hotreset failed. (devid=%u; ret=%d)\n", id, ret);
            dms_err("Quesmir set all device hotreset flag failed. (ret=%d)\n", ret);
            return ret;
        }
    }
    dms_info("Pre-hotreset set all devices flag success.\n");
    return 0;
}

int dms_power_pcie_pre_reset(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u32 dev_id = 0, phys_id = 0, vfid = 0;
    int ret;

    (void)feature;
    (void)out;
    (void)out_len;
    ret = dms_power_input_id(in, in_len, &dev_id);
    if (ret)
        return ret;
    if (devdrv_manager_container_logical_id_to_physical_id(dev_id, &phys_id, &vfid) != 0) {
        dms_err("Failed to transfer dev_id. (dev_id=%u)\n", dev_id);
        return -EFAULT;
    }
    if (vfid != 0 || !devdrv_manager_is_pf_device(phys_id))
        return -EOPNOTSUPP;
    ret = dms_power_check_phy_mach(phys_id);
    if (ret) {
        dms_err("Permission deny or devid is invalid. (dev_id=%u; ret=%d)\n", dev_id, ret);
        return -EINVAL;
    }
    ret = devdrv_uda_one_dev_ctrl_hotreset(phys_id);
    if (ret) {
        dms_err("Call uda_dev_ctrl failed, (phys_id=%u; ret=%d).\n", phys_id, ret);
        return ret;
    }
    ret = devdrv_pcie_prereset(phys_id);
    if (ret) {
        dms_err("Hotreset failed. (dev_id=%u; ret=%d)\n", dev_id, ret);
        devdrv_uda_one_dev_ctrl_hotreset_cancel(phys_id);
        return ret;
    }
    return 0;
}

// Every device the caller sees must be a physical-machine device, and the
// caller must see every device the host has: a reset of all devices also
// resets the ones outside its view otherwise.
static int dms_power_check_all_devices(void)
{
    int num = devdrv_manager_get_devnum();
    u32 logical, phys, vfid;
    int ret;

    if (num < 0 || num > DMS_POWER_MAX_DEV) {
        dms_err("Get invalid device num. (dev_num=%u)\n", (u32)num);
        return -EINVAL;
    }
    for (logical = 0; logical < (u32)num; logical++) {
        phys = 0;
        vfid = 0;
        ret = devdrv_manager_container_logical_id_to_physical_id(logical, &phys, &vfid);
        if (ret) {
            dms_err("Can't transform virt id. (virt_id=%d; ret=%d)\n", (int)logical, ret);
            return ret;
        }
        ret = dms_power_check_phy_mach(phys);
        if (ret)
            return ret;
    }
    for (phys = 0; phys < DMS_POWER_MAX_DEV; phys++)
        if (uda_is_udevid_exist(phys) && !uda_can_access_udevid(phys))
            return -EPERM;
    return 0;
}

static int dms_power_set_all_hot_reset(void)
{
    bool set = false;
    u32 id;
    int ret;

    ret = dms_power_check_all_devices();
    if (ret) {
        dms_err("Permission deny or devid is invalid; (ret=%d)\n", ret);
        return ret;
    }
    for (id = 0; id < DMS_POWER_MAX_DEV; id++)
        set_time_need_update(id);
    for (id = 0; id < DMS_POWER_MAX_DEV; id++) {
        if (!uda_is_udevid_exist(id))
            continue;
        ret = dms_flag_test(id, &set);
        if (!ret && set)
            continue;
        if (!ret)
            ret = uda_dev_ctrl(id, DMS_UDA_CTRL_HOTRESET);
        if (ret) {
            dms_uda_ctrl_below(id, DMS_UDA_CTRL_HOTRESET_CANCEL);
            dms_err("Uda ctrl hotreset failed. (devid=%u; ret=%d)\n", id, ret);
            dms_err("Notify all uda device hotreset failed. (ret=%d)\n", ret);
            return ret;
        }
    }
    ret = devdrv_hot_reset_device(DMS_POWER_ALL_DEVICES);
    if (ret) {
        dms_err("Hotreset all devices failed. (ret=%d)\n", ret);
        dms_uda_ctrl_below(DMS_POWER_MAX_DEV, DMS_UDA_CTRL_HOTRESET_CANCEL);
        return ret;
    }
    return 0;
}

static int dms_hot_reset_single_device(u32 dev_id)
{
    int ret;

    set_time_need_update(dev_id);
    ret = dms_notify_single_device_pre_hotreset(dev_id);
    if (ret) {
        dms_err("Notify single device hotreset failed. (dev_id=%u; ret=%d)\n", dev_id, ret);
        return ret;
    }
    ret = devdrv_uda_one_dev_ctrl_hotreset(dev_id);
    if (ret) {
        (void)dms_notify_single_device_cancel_hotreset(dev_id);
        dms_err("Uda ctrl hotreset failed. (devid=%u; ret=%d)\n", dev_id, ret);
        return ret;
    }
    ret = devdrv_hot_reset_device(dev_id);
    if (ret) {
        dms_err("Hotreset single device failed. (dev_id=%u; ret=%d)\n", dev_id, ret);
        devdrv_uda_one_dev_ctrl_hotreset_cancel(dev_id);
        return ret;
    }
    return 0;
}

static int dms_power_set_single_hot_reset(u32 dev_id)
{
    struct dev_manager_info *mgr;
    u32 phys_id = 0, vfid = 0;
    int ret;

    ret = devdrv_manager_container_logical_id_to_physical_id(dev_id, &phys_id, &vfid);
    if (ret) {
        dms_err("Trans logical_id to physical_id failed. (devid=%u)\n", dev_id);
        return ret;
    }
    // A virtual function is reset with its physical function, never alone.
    if (vfid != 0 || !devdrv_manager_is_pf_device(phys_id))
        return -EOPNOTSUPP;
    if (vmng_get_device_split_mode(phys_id) != 0) {
        dms_err("Vdevice is not allowed! (dev_id=%u)\n", phys_id);
        dms_err("Permission deny or devid is invalid. (dev_id=%u; ret = %d)\n", dev_id, -1);
        return -1;
    }
    mgr = devdrv_manager_info_get();
    devdrv_manager_info_put();
    if (!mgr) {
        dms_err("manager_info = 0x%pK\n", (void *)mgr);
        return -EINVAL;
    }
    ret = dms_hot_reset_single_device(phys_id);
    if (ret)
        dms_err("hot reset container device failed. (devid=%u)\n", phys_id);
    return ret;
}

int dms_power_pcie_hot_reset(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u32 dev_id = 0;
    int ret;

    (void)feature;
    (void)out;
    (void)out_len;
    ret = dms_power_input_id(in, in_len, &dev_id);
    if (ret)
        return ret;
    if (dev_id == DMS_POWER_ALL_DEVICES) {
        ret = dms_power_set_all_hot_reset();
        if (ret)
            dms_err("Permission deny or devid is invalid. (dev_id=%d; ret=%d)\n", (int)dev_id, ret);
    } else {
        ret = dms_power_set_single_hot_reset(dev_id);
        if (ret)
            dms_err("Set single device hotreset failed. (dev_id=%u; ret=%d)\n", dev_id, ret);
    }
    return ret;
}

// ---- registration

static struct dms_feature_def g_dms_power_feature_def[] = {
    {"dms_basic_power", 0x45, 8, NULL, NULL, 0x11, 0, dms_power_pre_hotreset},
    {"dms_basic_power", 0x45, 9, NULL, NULL, 0x11, 0, dms_power_pcie_pre_reset},
    {"dms_basic_power", 0x45, 0xA, NULL, NULL, 0xF1, 0, dms_power_pcie_hot_reset},
};
DMS_FEATURE_UNIT(DMS_MODULE_BASIC_POWER_INFO, g_dms_power_feature_def)

static int dms_power_hotreset_notifier_handle(struct notifier_block *nb, unsigned long event, void *data)
{
    u32 dev_id;

    (void)nb;
    if (!data || event < 1 || event > DMS_POWER_EVENT_MAX) {
        dms_err("Invalid parameter. (event=0x%lx; data=\"%s\")\n", event, data ? "OK" : "NULL");
        return DMS_POWER_NOTIFY_FAIL;
    }
    memcpy(&dev_id, (const u8 *)data + DMS_POWER_NOTIFY_DEVID_OFFSET, sizeof(dev_id));
    dms_debug("Notifier hotreset handle success. (event=0x%lx; dev_id=%u)\n", event, dev_id);
    return NOTIFY_DONE;
}

static struct notifier_block dms_power_hotreset_notifier = {
    .notifier_call = dms_power_hotreset_notifier_handle,
    .priority = 0,
};

static int dms_power_hotreset_init(void)
{
    int ret = dms_register_notifier(&dms_power_hotreset_notifier);

    if (ret) {
        dms_err("Dms event register notifier failed. (ret=%d)\n", ret);
        return ret;
    }
    (void)init_module_DMS_MODULE_BASIC_POWER_INFO();
    return 0;
}

static void dms_power_hotreset_exit(void)
{
    (void)exit_module_DMS_MODULE_BASIC_POWER_INFO();
    (void)dms_unregister_notifier(&dms_power_hotreset_notifier);
}

int dms_power_init(void)
{
    int ret = dms_power_hotreset_init();

    if (ret) {
        dms_err("Dms event hotreset event init failed. (ret=%d)\n", ret);
        return ret;
    }
    dms_debug("Dms power init success.\n");
    return 0;
}

void dms_power_exit(void)
{
    dms_power_hotreset_exit();
    dms_debug("Dms power exit success.\n");
}
