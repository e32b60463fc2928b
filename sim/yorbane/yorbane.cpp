// Unified device ids, device namespaces and named notifiers.
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/nsproxy.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "yorbane.h"

struct yorbane_ns {
    bool used;
    struct mnt_namespace *mnt_ns;
    bool devs[UDA_MAX_UDEVID];
};

struct yorbane_notifier {
    bool used;
    char name[UDA_NAME_LEN];
    struct uda_dev_type type;
    int pri;
    uda_notifier_func func;
};

static DEFINE_MUTEX(yorbane_lock);
// Held for reading while notifiers run, so unregistration waits for them.
static DECLARE_RWSEM(yorbane_notify_sem);
static struct yorbane_ns yorbane_nss[UDA_MAX_NS];  // [0] is the host's
static bool yorbane_present[UDA_MAX_UDEVID];
static u64 yorbane_identify[UDA_MAX_UDEVID];
static struct yorbane_notifier yorbane_notifiers[UDA_MAX_NOTIFIERS];
static u32 yorbane_fail_nth;
static int yorbane_fail_err;
static int yorbane_ns_err;

static struct mnt_namespace *yorbane_task_mnt_ns(struct task_struct *t)
{
    return t && t->nsproxy ? t->nsproxy->mnt_ns : NULL;
}

// The namespace index of a task: 0 on the host, the container's own, or
// -1 for a container that has none.
static int yorbane_ns_of(struct task_struct *t)
{
    struct mnt_namespace *mnt = yorbane_task_mnt_ns(t);
    int i;

    if (!mnt || mnt == yorbane_task_mnt_ns(&init_task))
        return 0;
    for (i = 1; i < UDA_MAX_NS; i++)
        if (yorbane_nss[i].used && yorbane_nss[i].mnt_ns == mnt)
            return i;
    return -1;
}

static bool yorbane_ns_sees(int ns, u32 udevid)
{
    if (udevid >= UDA_MAX_UDEVID || ns < 0)
        return false;
    if (ns == 0)
        return yorbane_present[udevid];
    return yorbane_present[udevid] && yorbane_nss[ns].devs[udevid];
}

static bool yorbane_type_eq(const struct uda_dev_type *a, const struct uda_dev_type *b)
{
    return a->hw == b->hw && a->object == b->object && a->location == b->location && a->prop == b->prop;
}

int uda_notifier_register(const char *name, struct uda_dev_type *type, int pri, uda_notifier_func func)
{
    int ret = -ENOSPC;
    int i;

    if (!name || !type || !func || strlen(name) >= UDA_NAME_LEN)
        return -EINVAL;
    down_write(&yorbane_notify_sem);
    mutex_lock(&yorbane_lock);
    if (yorbane_fail_nth && --yorbane_fail_nth == 0) {
        ret = yorbane_fail_err;
        goto out;
    }
    for (i = 0; i < UDA_MAX_NOTIFIERS; i++)
        if (yorbane_notifiers[i].used && strcmp(yorbane_notifiers[i].name, name) == 0 &&
            yorbane_type_eq(&yorbane_notifiers[i].type, type)) {
            ret = -EEXIST;
            goto out;
        }
    for (i = 0; i < UDA_MAX_NOTIFIERS; i++)
        if (!yorbane_notifiers[i].used) {
            yorbane_notifiers[i].used = true;
            strscpy(yorbane_notifiers[i].name, name, UDA_NAME_LEN);
            yorbane_notifiers[i].type = *type;
            yorbane_notifiers[i].pri = pri;
            yorbane_notifiers[i].func = func;
            ret = 0;
            break;
        }
out:
    mutex_unlock(&yorbane_lock);
    up_write(&yorbane_notify_sem);
    return ret;
}
EXPORT_SYMBOL(uda_notifier_register);

int uda_notifier_unregister(const char *name, struct uda_dev_type *type)
{
    int ret = -ENOENT;
    int i;

    if (!name || !type)
        return -EINVAL;
    down_write(&yorbane_notify_sem);
    mutex_lock(&yorbane_lock);
    for (i = 0; i < UDA_MAX_NOTIFIERS; i++)
        if (yorbane_notifiers[i].used && strcmp(yorbane_notifiers[i].name, name) == 0 &&
            yorbane_type_eq(&yorbane_notifiers[i].type, type)) {
            memset(&yorbane_notifiers[i], 0, sizeof(yorbane_notifiers[i]));
            ret = 0;
            break;
        }
    mutex_unlock(&yorbane_lock);
    up_write(&yorbane_notify_sem);
    return ret;
}
EXPORT_SYMBOL(uda_notifier_unregister);

int uda_get_cur_ns_id(u32 *ns_id)
{
    int ns;
    int ret;

    if (!ns_id)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    ret = yorbane_ns_err;
    ns = yorbane_ns_of(current);
    mutex_unlock(&yorbane_lock);
    if (ret)
        return ret;
    if (ns < 0)
        return -ESRCH;
    *ns_id = (u32)ns;
    return 0;
}
EXPORT_SYMBOL(uda_get_cur_ns_id);

bool uda_can_access_udevid(u32 udevid)
{
    bool ok;

    mutex_lock(&yorbane_lock);
    ok = yorbane_ns_sees(yorbane_ns_of(current), udevid);
    mutex_unlock(&yorbane_lock);
    return ok;
}
EXPORT_SYMBOL(uda_can_access_udevid);

bool uda_proc_can_access_udevid(int tgid, u32 udevid)
{
    struct task_struct *t = find_task_by_vpid(tgid);
    bool ok = false;

    mutex_lock(&yorbane_lock);
    if (t)
        ok = yorbane_ns_sees(yorbane_ns_of(t), udevid);
    mutex_unlock(&yorbane_lock);
    return ok;
}
EXPORT_SYMBOL(uda_proc_can_access_udevid);

int uda_set_dev_ns_identify(u32 udevid, u64 identify)
{
    if (udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    yorbane_identify[udevid] = identify;
    mutex_unlock(&yorbane_lock);
    return 0;
}
EXPORT_SYMBOL(uda_set_dev_ns_identify);

bool uda_is_phy_dev(u32 udevid) { return udevid < UDA_MAX_PHY_DEV; }
EXPORT_SYMBOL(uda_is_phy_dev);

// The devices the caller sees, in id order: their count, the first `max`
// of them into `ids`.
static u32 yorbane_visible(u32 *ids, u32 max)
{
    int ns = yorbane_ns_of(current);
    u32 n = 0;
    u32 id;

    for (id = 0; id < UDA_MAX_PHY_DEV; id++)
        if (yorbane_ns_sees(ns, id)) {
            if (ids && n < max)
                ids[n] = id;
            n++;
        }
    return n;
}

int devdrv_manager_container_logical_id_to_physical_id(u32 logical_id, u32 *physical_id, u32 *vfid)
{
    u32 ids[UDA_MAX_PHY_DEV];
    u32 n;
    int ns;
    int ret = 0;

    if (!physical_id)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    ns = yorbane_ns_of(current);
    if (ns == 0) {
        // The host names devices by their physical ids.
        if (logical_id >= UDA_MAX_PHY_DEV || !yorbane_present[logical_id])
            ret = -ENODEV;
        else
            *physical_id = logical_id;
    } else {
        n = yorbane_visible(ids, UDA_MAX_PHY_DEV);
        if (logical_id >= n)
            ret = -ENODEV;
        else
            *physical_id = ids[logical_id];
    }
    mutex_unlock(&yorbane_lock);
    if (!ret && vfid)
        *vfid = 0;
    return ret;
}
EXPORT_SYMBOL(devdrv_manager_container_logical_id_to_physical_id);

int devdrv_manager_get_devnum(void)
{
    u32 n;

    mutex_lock(&yorbane_lock);
    n = yorbane_visible(NULL, 0);
    mutex_unlock(&yorbane_lock);
    return (int)n;
}
EXPORT_SYMBOL(devdrv_manager_get_devnum);

int devdrv_get_devids(u32 *devices, u32 device_num)
{
    if (!devices || device_num == 0)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    yorbane_visible(devices, device_num);
    mutex_unlock(&yorbane_lock);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_devids);

int yorbane_ns_create(struct mnt_namespace *mnt_ns, u32 *ns_id)
{
    int ret = -ENOSPC;
    int i;

    if (!mnt_ns || !ns_id)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    for (i = 1; i < UDA_MAX_NS; i++)
        if (!yorbane_nss[i].used) {
            memset(&yorbane_nss[i], 0, sizeof(yorbane_nss[i]));
            yorbane_nss[i].used = true;
            yorbane_nss[i].mnt_ns = mnt_ns;
            *ns_id = (u32)i;
            ret = 0;
            break;
        }
    mutex_unlock(&yorbane_lock);
    return ret;
}
EXPORT_SYMBOL(yorbane_ns_create);

int yorbane_ns_add_dev(u32 ns_id, u32 udevid)
{
    if (ns_id == 0 || ns_id >= UDA_MAX_NS || udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    yorbane_nss[ns_id].devs[udevid] = true;
    mutex_unlock(&yorbane_lock);
    return 0;
}
EXPORT_SYMBOL(yorbane_ns_add_dev);

int yorbane_dev_add(u32 udevid)
{
    if (udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    yorbane_present[udevid] = true;
    mutex_unlock(&yorbane_lock);
    return 0;
}
EXPORT_SYMBOL(yorbane_dev_add);

bool uda_is_udevid_exist(u32 udevid)
{
    bool present;

    if (udevid >= UDA_MAX_UDEVID)
        return false;
    mutex_lock(&yorbane_lock);
    present = yorbane_present[udevid];
    mutex_unlock(&yorbane_lock);
    return present;
}
EXPORT_SYMBOL(uda_is_udevid_exist);

int yorbane_dev_remove(u32 udevid)
{
    if (udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    yorbane_present[udevid] = false;
    mutex_unlock(&yorbane_lock);
    return 0;
}
EXPORT_SYMBOL(yorbane_dev_remove);

u64 yorbane_dev_identify(u32 udevid)
{
    u64 v;

    if (udevid >= UDA_MAX_UDEVID)
        return 0;
    mutex_lock(&yorbane_lock);
    v = yorbane_identify[udevid];
    mutex_unlock(&yorbane_lock);
    return v;
}
EXPORT_SYMBOL(yorbane_dev_identify);

int yorbane_notify(u32 udevid, const struct uda_dev_type *type, enum uda_notified_action action)
{
    int ret = 0;
    int i;

    if (!type)
        return -EINVAL;
    down_read(&yorbane_notify_sem);
    for (i = 0; i < UDA_MAX_NOTIFIERS && !ret; i++)
        if (yorbane_notifiers[i].used && yorbane_type_eq(&yorbane_notifiers[i].type, type))
            ret = yorbane_notifiers[i].func(udevid, action);
    up_read(&yorbane_notify_sem);
    return ret;
}
EXPORT_SYMBOL(yorbane_notify);

bool yorbane_notifier_registered(const char *name, const struct uda_dev_type *type)
{
    bool found = false;
    int i;

    mutex_lock(&yorbane_lock);
    for (i = 0; i < UDA_MAX_NOTIFIERS; i++)
        if (yorbane_notifiers[i].used && strcmp(yorbane_notifiers[i].name, name) == 0 &&
            yorbane_type_eq(&yorbane_notifiers[i].type, type))
            found = true;
    mutex_unlock(&yorbane_lock);
    return found;
}
EXPORT_SYMBOL(yorbane_notifier_registered);

u32 yorbane_notifier_count(void)
{
    u32 n = 0;
    int i;

    mutex_lock(&yorbane_lock);
    for (i = 0; i < UDA_MAX_NOTIFIERS; i++)
        n += yorbane_notifiers[i].used ? 1 : 0;
    mutex_unlock(&yorbane_lock);
    return n;
}
EXPORT_SYMBOL(yorbane_notifier_count);

void yorbane_fail_register(u32 nth, int err)
{
    mutex_lock(&yorbane_lock);
    yorbane_fail_nth = nth;
    yorbane_fail_err = err;
    mutex_unlock(&yorbane_lock);
}
EXPORT_SYMBOL(yorbane_fail_register);

void yorbane_fail_ns_id(int err)
{
    mutex_lock(&yorbane_lock);
    yorbane_ns_err = err;
    mutex_unlock(&yorbane_lock);
}
EXPORT_SYMBOL(yorbane_fail_ns_id);

// ---- virtual ids to physical and sub devices
struct yorbane_entry {
    u32 udevid;
    struct uda_mia_dev_para para;
};
static struct yorbane_entry yorbane_table[YORBANE_MAX_ENTRIES];
static u32 yorbane_count;
static int yorbane_mia_err, yorbane_mia_fail_count;
static DEFINE_SPINLOCK(yorbane_mia_lock);

static struct yorbane_entry *yorbane_find_locked(u32 udevid)
{
    for (u32 i = 0; i < yorbane_count; i++)
        if (yorbane_table[i].udevid == udevid)
            return &yorbane_table[i];
    return NULL;
}

int uda_udevid_to_mia_devid(u32 udevid, struct uda_mia_dev_para *para)
{
    if (!para)
        return -EINVAL;
    int ret = -ENODEV;
    spin_lock(&yorbane_mia_lock);
    if (yorbane_mia_fail_count > 0) {
        yorbane_mia_fail_count--;
        ret = yorbane_mia_err;
    } else {
        struct yorbane_entry *e = yorbane_find_locked(udevid);
        if (e) {
            *para = e->para;
            ret = 0;
        }
    }
    spin_unlock(&yorbane_mia_lock);
    return ret;
}
EXPORT_SYMBOL(uda_udevid_to_mia_devid);

int yorbane_test_add(u32 udevid, u32 phy_devid, u32 sub_devid)
{
    int ret = 0;
    spin_lock(&yorbane_mia_lock);
    struct yorbane_entry *e = yorbane_find_locked(udevid);
    if (!e && yorbane_count < YORBANE_MAX_ENTRIES)
        e = &yorbane_table[yorbane_count++];
    if (e) {
        e->udevid = udevid;
        e->para.phy_devid = phy_devid;
        e->para.sub_devid = sub_devid;
    } else {
        ret = -ENOSPC;
    }
    spin_unlock(&yorbane_mia_lock);
    return ret;
}
EXPORT_SYMBOL(yorbane_test_add);

void yorbane_test_clear(void)
{
    spin_lock(&yorbane_mia_lock);
    yorbane_count = 0;
    yorbane_mia_fail_count = 0;
    spin_unlock(&yorbane_mia_lock);
}
EXPORT_SYMBOL(yorbane_test_clear);

void yorbane_test_fail(int err, int count)
{
    spin_lock(&yorbane_mia_lock);
    yorbane_mia_err = err;
    yorbane_mia_fail_count = count;
    spin_unlock(&yorbane_mia_lock);
}
EXPORT_SYMBOL(yorbane_test_fail);

static int __init yorbane_init(void)
{
    memset(yorbane_nss, 0, sizeof(yorbane_nss));
    memset(yorbane_present, 0, sizeof(yorbane_present));
    memset(yorbane_identify, 0, sizeof(yorbane_identify));
    memset(yorbane_notifiers, 0, sizeof(yorbane_notifiers));
    yorbane_nss[0].used = true;
    yorbane_fail_nth = 0;
    yorbane_ns_err = 0;
    yorbane_test_clear();
    return 0;
}

static void __exit yorbane_exit(void) {}

module_init(yorbane_init);
module_exit(yorbane_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("unified device ids and device namespaces");
