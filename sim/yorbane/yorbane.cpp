// Unified device ids, device namespaces and named notifiers.
#include <linux/errno.h>
#include <linux/kallsyms.h>
#include <linux/kernel.h>
#include <linux/notifier.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/nsproxy.h>
#include <linux/pid_namespace.h>
#include <linux/rcupdate.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>

// The PCIe host link is reached by name once it loads, not linked.
#include "../lindrove/devdrv_interface.h"

#include "../standin_journal/standin_journal.h"

#include "yorbane.h"

// Keeps tables of which devices exist, which mount namespace may see them and whom to call when
// they change, and answers id lookups from them. A lookup turns a task into a namespace slot
// through its mount namespace; the host uses ids as they are, while a container counts its visible
// devices in id order. Changes are made under yorbane_lock, but notifiers run after it is dropped,
// because they may query back. Locks nest as yorbane_notify_sem, then yorbane_lock, then
// yorbane_mia_lock. Virtual devices have a second table naming their physical parent, and the PCIe
// link's chain feeds in physical ones.
struct yorbane_ns {
    bool used;
    // Chosen by the creator and independent of the slot: id 200 may well sit in slot 1.
    u32 id;
    // Compared as a pointer only; no reference is taken here.
    struct mnt_namespace *mnt_ns;
    // Membership, which is not presence: a device may be listed here before it is added or after
    // it is removed.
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
// Covers physical and virtual ids alike. A device not marked here is invisible in each namespace,
// the host's included.
static bool yorbane_present[UDA_MAX_UDEVID];
static u64 yorbane_identify[UDA_MAX_UDEVID];
static struct yorbane_notifier yorbane_notifiers[UDA_MAX_NOTIFIERS];
static bool yorbane_share[UDA_MAX_UDEVID];
static int yorbane_chip[UDA_MAX_UDEVID];
static u32 yorbane_remote[UDA_MAX_UDEVID];
#define YORBANE_CTRL_MAX 1024
static struct yorbane_ctrl_rec yorbane_ctrl_recs[YORBANE_CTRL_MAX];
// The journal is given yorbane_lock, which is why yorbane_ctrl_note holds that mutex around its
// append.
static struct standin_journal yorbane_ctrls = STANDIN_JOURNAL_INIT(yorbane_ctrl_recs, &yorbane_lock);
// Counts down to the registration that is to fail; 0 means no failure is armed.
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
    // The search starts at 1 because slot 0 belongs to the host and has no mount namespace stored.
    // The caller holds yorbane_lock, here and in the other slot helpers.
    for (i = 1; i < UDA_MAX_NS; i++)
        if (yorbane_nss[i].used && yorbane_nss[i].mnt_ns == mnt)
            return i;
    return -1;
}

// The slot of a namespace id, or -1.
static int yorbane_ns_slot(u32 ns_id)
{
    int i;

    // Slot 0 is skipped, so id 0 is never found and the host's entry cannot be changed or
    // destroyed by id.
    for (i = 1; i < UDA_MAX_NS; i++)
        if (yorbane_nss[i].used && yorbane_nss[i].id == ns_id)
            return i;
    return -1;
}

static bool yorbane_ns_sees(int ns, u32 udevid)
{
    // A negative namespace comes from a container without a slot and sees nothing. The range check
    // lets callers pass ids on unchecked.
    if (udevid >= UDA_MAX_UDEVID || ns < 0)
        return false;
    if (ns == 0)
        return yorbane_present[udevid];
    // Both are needed: membership alone does not show a device that is gone, and presence alone
    // does not show it to a container.
    return yorbane_present[udevid] && yorbane_nss[ns].devs[udevid];
}

static bool yorbane_type_eq(const struct uda_dev_type *a, const struct uda_dev_type *b)
{
    // An exact match on four fields, with no wildcard, so a subscriber to several types registers
    // once for each.
    return a->hw == b->hw && a->object == b->object && a->location == b->location && a->prop == b->prop;
}

int uda_notifier_register(const char *name, struct uda_dev_type *type, int pri, uda_notifier_func func)
{
    int ret = -ENOSPC;
    int i;

    // A name must fit with its terminator. A truncated copy would no longer match the full name in
    // later comparisons.
    if (!name || !type || !func || strlen(name) >= UDA_NAME_LEN)
        return -EINVAL;
    // The semaphore is taken before the mutex because a running notifier holds it for reading and
    // may then want the mutex. The opposite order could deadlock. Since this waits for running
    // notifiers, a notifier must not register or unregister from inside its own call.
    down_write(&yorbane_notify_sem);
    mutex_lock(&yorbane_lock);
    // Armed by yorbane_fail_register. With 2, the first call passes and the second fails, after
    // which the counter rests at 0. The check comes before the duplicate search, so an armed
    // failure wins over -EEXIST.
    if (yorbane_fail_nth && --yorbane_fail_nth == 0) {
        ret = yorbane_fail_err;
        goto out;
    }
    // The whole table is searched before a slot is taken, because unregistering leaves holes and a
    // duplicate may sit behind a free slot.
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
    // Taking the semaphore for writing waits until running notifiers have returned, so on success
    // the function is no longer being called.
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

// On the host the id is 0, from slot 0. A container without a namespace gets -ESRCH, and an error
// set by yorbane_fail_ns_id takes precedence over both.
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
    *ns_id = yorbane_nss[ns].id;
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

// The thread-group id is the host's number, whoever asks.
bool uda_proc_can_access_udevid(int tgid, u32 udevid)
{
    struct task_struct *t;
    bool ok = false;

    // The reference is taken inside the RCU section, so the task outlives it. The section must end
    // before mutex_lock, which may sleep.
    rcu_read_lock();
    t = find_task_by_pid_ns(tgid, &init_pid_ns);
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    if (!t)
        return false;
    mutex_lock(&yorbane_lock);
    ok = yorbane_ns_sees(yorbane_ns_of(t), udevid);
    mutex_unlock(&yorbane_lock);
    put_task_struct(t);
    return ok;
}
EXPORT_SYMBOL(uda_proc_can_access_udevid);

int uda_set_dev_ns_identify(u32 udevid, u64 identify)
{
    if (udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    // Presence is not required, so the value can be set before the device is added.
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

    // Stops at the physical range, so a namespace holding 2, 5 and 130 counts 2 here;
    // yorbane_ns_devices covers the virtual ids. The caller holds yorbane_lock.
    for (id = 0; id < UDA_MAX_PHY_DEV; id++)
        if (yorbane_ns_sees(ns, id)) {
            // Counting goes on after the buffer is full, and a null buffer with 0 gives just the
            // count.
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
        // A container with devices 2 and 5 gets ids = {2, 5}, so logical 1 becomes 5 and logical 2
        // is -ENODEV. A container without a namespace also lands here, finds n = 0 and is refused
        // for each id.
        n = yorbane_visible(ids, UDA_MAX_PHY_DEV);
        if (logical_id >= n)
            ret = -ENODEV;
        else
            *physical_id = ids[logical_id];
    }
    mutex_unlock(&yorbane_lock);
    // The vfid is optional, and it is 0 because this translation yields physical devices only.
    if (!ret && vfid)
        *vfid = 0;
    return ret;
}
EXPORT_SYMBOL(devdrv_manager_container_logical_id_to_physical_id);

int devdrv_manager_get_devnum(void)
{
    // In a container the valid logical ids are 0 to n - 1. On the host they are not: with devices
    // 0, 2 and 5 the count is 3, yet 5 is a valid id.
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
    // The count is not reported and entries past the last device stay untouched, so callers need
    // devdrv_manager_get_devnum to know how many are filled.
    yorbane_visible(devices, device_num);
    mutex_unlock(&yorbane_lock);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_devids);

static bool yorbane_mnt_has_ns(struct mnt_namespace *mnt_ns)
{
    int i;

    for (i = 1; i < UDA_MAX_NS; i++)
        if (yorbane_nss[i].used && yorbane_nss[i].mnt_ns == mnt_ns)
            return true;
    return false;
}

// Takes a free slot for (mnt_ns, id); under yorbane_lock.
static int yorbane_ns_take(struct mnt_namespace *mnt_ns, u32 id)
{
    int i;

    // Both keys must be unique: yorbane_ns_of finds a slot by mount namespace and yorbane_ns_slot
    // by id, and each takes the first match.
    if (yorbane_mnt_has_ns(mnt_ns) || yorbane_ns_slot(id) >= 0)
        return -EEXIST;
    for (i = 1; i < UDA_MAX_NS; i++)
        if (!yorbane_nss[i].used) {
            memset(&yorbane_nss[i], 0, sizeof(yorbane_nss[i]));
            yorbane_nss[i].used = true;
            yorbane_nss[i].id = id;
            yorbane_nss[i].mnt_ns = mnt_ns;
            return 0;
        }
    return -ENOSPC;
}

int yorbane_ns_create(struct mnt_namespace *mnt_ns, u32 *ns_id)
{
    int ret = -ENOSPC;
    u32 id;

    if (!mnt_ns || !ns_id)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    // Takes the lowest id not in use, including those claimed through yorbane_ns_create_id.
    for (id = 1; id < UDA_MAX_NS; id++)
        if (yorbane_ns_slot(id) < 0) {
            ret = yorbane_ns_take(mnt_ns, id);
            if (!ret)
                *ns_id = id;
            // Leaves after one attempt, since another id would not help: what remains is a mount
            // namespace already taken or a full table.
            break;
        }
    mutex_unlock(&yorbane_lock);
    return ret;
}
EXPORT_SYMBOL(yorbane_ns_create);

int yorbane_ns_create_id(struct mnt_namespace *mnt_ns, u32 ns_id)
{
    int ret;

    // 0 is the host's id and UDA_NS_ID_NONE is reserved; other values are accepted, even above the
    // number of slots.
    if (!mnt_ns || ns_id == 0 || ns_id == UDA_NS_ID_NONE)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    ret = yorbane_ns_take(mnt_ns, ns_id);
    mutex_unlock(&yorbane_lock);
    return ret;
}
EXPORT_SYMBOL(yorbane_ns_create_id);

// Clearing the slot drops its device list without raising a removal for the members. The devices
// themselves stay present.
int yorbane_ns_destroy(u32 ns_id)
{
    int slot;

    mutex_lock(&yorbane_lock);
    slot = yorbane_ns_slot(ns_id);
    if (slot >= 0)
        memset(&yorbane_nss[slot], 0, sizeof(yorbane_nss[slot]));
    mutex_unlock(&yorbane_lock);
    return slot >= 0 ? 0 : -ENOENT;
}
EXPORT_SYMBOL(yorbane_ns_destroy);

static struct uda_dev_type yorbane_type(u32 object, u32 location, u32 udevid)
{
    // The last field follows from the id: with object and location 0, device 2 gives {0, 0, 0, 0}
    // and device 130 gives {0, 0, 0, 1}.
    struct uda_dev_type t = {0, object, location, udevid < UDA_MAX_PHY_DEV ? 0u : 1u};
    return t;
}

// Sets or clears the device in the namespace and raises `action` for it;
// a failing notifier undoes the change.
static int yorbane_ns_change(u32 ns_id, u32 udevid, bool add)
{
    struct uda_dev_type type = yorbane_type(0, 0, udevid);
    bool before;
    int slot;
    int ret;

    if (ns_id == 0 || udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    slot = yorbane_ns_slot(ns_id);
    if (slot < 0) {
        mutex_unlock(&yorbane_lock);
        return -ENOENT;
    }
    before = yorbane_nss[slot].devs[udevid];
    // Written before the notifiers run, so one that queries the namespace sees the new state.
    yorbane_nss[slot].devs[udevid] = add;
    // The lock must go before yorbane_notify: a notifier that asks about a device takes the same
    // mutex and would hang.
    mutex_unlock(&yorbane_lock);
    // Adding what is there, or removing what is not, succeeds and raises nothing.
    if (before == add)
        return 0;
    ret = yorbane_notify(udevid, &type, add ? UDA_ADD : UDA_REMOVE);
    if (ret) {
        mutex_lock(&yorbane_lock);
        // The lock was dropped meanwhile, so the slot may have been destroyed or given to another
        // namespace. The old value is put back only if the slot still carries this id.
        if (yorbane_nss[slot].used && yorbane_nss[slot].id == ns_id)
            yorbane_nss[slot].devs[udevid] = before;
        mutex_unlock(&yorbane_lock);
    }
    return ret;
}

// The device need not be present; it becomes visible in the namespace once it is added.
int yorbane_ns_add_dev(u32 ns_id, u32 udevid) { return yorbane_ns_change(ns_id, udevid, true); }
EXPORT_SYMBOL(yorbane_ns_add_dev);

int yorbane_ns_remove_dev(u32 ns_id, u32 udevid) { return yorbane_ns_change(ns_id, udevid, false); }
EXPORT_SYMBOL(yorbane_ns_remove_dev);

int yorbane_dev_add(u32 udevid)
{
    if (udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    // Raises no notifier, unlike yorbane_mia_create and the link feed. Adding a device twice is
    // harmless.
    yorbane_present[udevid] = true;
    mutex_unlock(&yorbane_lock);
    return 0;
}
EXPORT_SYMBOL(yorbane_dev_add);

int yorbane_dev_remove(u32 udevid)
{
    if (udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    // Namespace membership is kept, so the device shows up in the same namespaces when it is added
    // again.
    yorbane_present[udevid] = false;
    mutex_unlock(&yorbane_lock);
    return 0;
}
EXPORT_SYMBOL(yorbane_dev_remove);

u64 yorbane_dev_identify(u32 udevid)
{
    u64 v;

    // An id out of range reads as 0, the same as a device whose value was never set.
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
    // Held across the callbacks so that none is unregistered while it runs. They run in the
    // calling task and may sleep. The caller must not hold yorbane_lock.
    down_read(&yorbane_notify_sem);
    // Goes in slot order and stops at the first nonzero result, which becomes the caller's. With
    // no match the result is 0, so an event without subscribers counts as accepted.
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

    // The mutex alone is enough for reading, as registration and unregistration hold it as well as
    // the semaphore.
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
    // Unlike the registration failure this does not wear off: uda_get_cur_ns_id keeps returning it
    // until it is set to 0.
    yorbane_ns_err = err;
    mutex_unlock(&yorbane_lock);
}
EXPORT_SYMBOL(yorbane_fail_ns_id);

// ---- device queries and controls

bool uda_is_udevid_exist(u32 udevid)
{
    bool ok;

    // Asks about presence on the whole machine and does not filter by the caller's namespace, so a
    // notifier gets the same answer in any task.
    if (udevid >= UDA_MAX_UDEVID)
        return false;
    mutex_lock(&yorbane_lock);
    ok = yorbane_present[udevid];
    mutex_unlock(&yorbane_lock);
    return ok;
}
EXPORT_SYMBOL(uda_is_udevid_exist);

static void yorbane_ctrl_note(u32 udevid, u32 code, int result)
{
    struct yorbane_ctrl_rec *r;

    // Takes the lock itself, so it is called without it. If the append yields no record, the entry
    // is dropped and the control's result is unaffected.
    mutex_lock(&yorbane_lock);
    r = (struct yorbane_ctrl_rec *)standin_journal_append_locked(&yorbane_ctrls);
    if (r) {
        r->udevid = udevid;
        r->code = code;
        r->result = result;
    }
    mutex_unlock(&yorbane_lock);
}

int uda_dev_ctrl(u32 udevid, u32 code)
{
    // Location 1 marks a device event, which keeps controls away from the namespace notifiers
    // registered with location 0.
    struct uda_dev_type type = yorbane_type(0, 1, udevid);
    enum uda_notified_action action;
    int ret;

    switch (code) {
    case UDA_CTRL_HOTRESET:
        action = UDA_HOTRESET;
        break;
    case UDA_CTRL_HOTRESET_CANCEL:
        action = UDA_HOTRESET_CANCEL;
        break;
    case UDA_CTRL_PRE_HOTRESET:
        action = UDA_PRE_HOTRESET;
        break;
    case UDA_CTRL_PRE_HOTRESET_CANCEL:
        action = UDA_PRE_HOTRESET_CANCEL;
        break;
    default:
        // Unknown codes are recorded before they are refused, so the count covers failed controls
        // too.
        yorbane_ctrl_note(udevid, code, -EINVAL);
        return -EINVAL;
    }
    if (udevid >= UDA_MAX_UDEVID)
        ret = -EINVAL;
    else if (!uda_is_udevid_exist(udevid))
        ret = -ENODEV;
    else
        ret = yorbane_notify(udevid, &type, action);
    // Recorded after the notifiers return, because the record carries their result.
    yorbane_ctrl_note(udevid, code, ret);
    return ret;
}
EXPORT_SYMBOL(uda_dev_ctrl);

u32 yorbane_ctrl_count(void) { return standin_journal_count(&yorbane_ctrls); }
EXPORT_SYMBOL(yorbane_ctrl_count);

int yorbane_ctrl_get(u32 index, struct yorbane_ctrl_rec *out) { return standin_journal_get(&yorbane_ctrls, index, out); }
EXPORT_SYMBOL(yorbane_ctrl_get);

// Every device of the task's namespace, physical and virtual, in id order:
// their count, the first `max` into `ids`. Under yorbane_lock.
static u32 yorbane_ns_devices(struct task_struct *t, u32 *ids, u32 max)
{
    int ns = yorbane_ns_of(t);
    u32 n = 0;
    u32 id;

    // Runs over the full id range, so a namespace with 2 and 130 lists both, and index 1 is the
    // virtual one.
    for (id = 0; id < UDA_MAX_UDEVID; id++)
        if (yorbane_ns_sees(ns, id)) {
            if (ids && n < max)
                ids[n] = id;
            n++;
        }
    return n;
}

int uda_devid_to_udevid(u32 devid, u32 *udevid)
{
    u32 ids[UDA_MAX_UDEVID];
    int ret = 0;
    int ns;

    if (!udevid)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    ns = yorbane_ns_of(current);
    // The host names devices by unified id, virtual ones included: 118 stays 118 if it is present.
    if (ns == 0) {
        if (devid >= UDA_MAX_UDEVID || !yorbane_present[devid])
            ret = -ENODEV;
        else
            *udevid = devid;
    } else if (devid >= yorbane_ns_devices(current, ids, UDA_MAX_UDEVID)) {
        // Also the outcome for a container without a namespace, whose device count is 0.
        ret = -ENODEV;
    } else {
        *udevid = ids[devid];
    }
    mutex_unlock(&yorbane_lock);
    return ret;
}
EXPORT_SYMBOL(uda_devid_to_udevid);

int uda_ns_node_devid_to_udevid(u32 devid, u32 *udevid) { return uda_devid_to_udevid(devid, udevid); }
EXPORT_SYMBOL(uda_ns_node_devid_to_udevid);

int uda_devid_to_phy_devid(u32 devid, u32 *phy_devid, u32 *vfid)
{
    struct uda_mia_dev_para para;
    u32 udevid;
    int ret;

    if (!phy_devid || !vfid)
        return -EINVAL;
    // First the caller's number becomes a unified id, then the id becomes a physical device. The
    // two steps lock separately, so a virtual device removed in between gives -ENODEV. The outputs
    // are written on success only.
    ret = uda_devid_to_udevid(devid, &udevid);
    if (ret)
        return ret;
    // A physical device is its own answer. For a virtual one the vfid is the sub device plus one,
    // so sub device 0 gives 1 and never collides with the 0 used here.
    if (udevid < UDA_MAX_PHY_DEV) {
        *phy_devid = udevid;
        *vfid = 0;
        return 0;
    }
    ret = uda_udevid_to_mia_devid(udevid, &para);
    if (ret)
        return ret;
    *phy_devid = para.phy_devid;
    *vfid = para.sub_devid + 1;
    return 0;
}
EXPORT_SYMBOL(uda_devid_to_phy_devid);

u32 uda_get_cur_ns_dev_num(void)
{
    u32 n;

    mutex_lock(&yorbane_lock);
    n = yorbane_ns_devices(current, NULL, 0);
    mutex_unlock(&yorbane_lock);
    return n;
}
EXPORT_SYMBOL(uda_get_cur_ns_dev_num);

int uda_get_cur_ns_udevids(u32 *udevids, u32 num)
{
    if (!udevids || num == 0)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    // The number filled in is not returned; uda_get_cur_ns_dev_num gives it. Entries beyond it are
    // left as they were.
    yorbane_ns_devices(current, udevids, num);
    mutex_unlock(&yorbane_lock);
    return 0;
}
EXPORT_SYMBOL(uda_get_cur_ns_udevids);

bool uda_task_can_access_udevid_inherit(struct task_struct *task, u32 udevid)
{
    // Threads are judged by their group leader's namespace, with the task itself as the fallback
    // when it has no leader.
    struct task_struct *t = task && task->group_leader ? task->group_leader : task;
    bool ok;

    if (!t)
        return false;
    mutex_lock(&yorbane_lock);
    ok = yorbane_ns_sees(yorbane_ns_of(t), udevid);
    mutex_unlock(&yorbane_lock);
    return ok;
}
EXPORT_SYMBOL(uda_task_can_access_udevid_inherit);

int uda_set_dev_share(u32 udevid, u32 flag)
{
    if (udevid >= UDA_MAX_UDEVID || flag > 1)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    yorbane_share[udevid] = flag != 0;
    mutex_unlock(&yorbane_lock);
    return 0;
}
EXPORT_SYMBOL(uda_set_dev_share);

int yorbane_dev_share(u32 udevid)
{
    int v;

    // The result is an int so that a negative error can be told from the flag's 0 or 1.
    if (udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    v = yorbane_share[udevid] ? 1 : 0;
    mutex_unlock(&yorbane_lock);
    return v;
}
EXPORT_SYMBOL(yorbane_dev_share);

int uda_dev_get_remote_udevid(u32 udevid)
{
    int v;

    if (udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    v = (int)yorbane_remote[udevid];
    mutex_unlock(&yorbane_lock);
    return v;
}
EXPORT_SYMBOL(uda_dev_get_remote_udevid);

void yorbane_set_remote_udevid(u32 udevid, u32 remote)
{
    // An id out of range is dropped silently, as there is no result to report it. The remote id is
    // stored without a range check.
    if (udevid >= UDA_MAX_UDEVID)
        return;
    mutex_lock(&yorbane_lock);
    yorbane_remote[udevid] = remote;
    mutex_unlock(&yorbane_lock);
}
EXPORT_SYMBOL(yorbane_set_remote_udevid);

int uda_get_chip_type(u32 udevid)
{
    int v;

    if (udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    // A type set before the device is added is kept, but reads as -ENODEV until then.
    v = yorbane_present[udevid] ? yorbane_chip[udevid] : -ENODEV;
    mutex_unlock(&yorbane_lock);
    return v;
}
EXPORT_SYMBOL(uda_get_chip_type);

void yorbane_set_chip_type(u32 udevid, int chip_type)
{
    if (udevid >= UDA_MAX_UDEVID)
        return;
    mutex_lock(&yorbane_lock);
    yorbane_chip[udevid] = chip_type;
    mutex_unlock(&yorbane_lock);
}
EXPORT_SYMBOL(yorbane_set_chip_type);

// ---- virtual ids to physical and sub devices
struct yorbane_entry {
    u32 udevid;
    struct uda_mia_dev_para para;
};
// The first yorbane_count entries are in use, without gaps and in no particular order.
static struct yorbane_entry yorbane_table[YORBANE_MAX_ENTRIES];
static u32 yorbane_count;
static int yorbane_mia_err, yorbane_mia_fail_count;
// The innermost lock: yorbane_mia_create takes it while holding yorbane_lock, so nothing under it
// may take that mutex or sleep.
static DEFINE_SPINLOCK(yorbane_mia_lock);

// The caller holds yorbane_mia_lock, and the pointer is good only that long, because
// yorbane_mia_forget moves entries.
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
    // Each armed failure uses up one call, whatever id is asked for: a count of 2 fails the next
    // two lookups, and the third searches the table.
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
    // A known id is overwritten in place, so it succeeds even when the table is full; only a new
    // id can get -ENOSPC. Presence is not set here.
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
    // Resetting the count is enough, as entries past it are never read.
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

static void yorbane_mia_forget(u32 udevid)
{
    u32 i;

    spin_lock(&yorbane_mia_lock);
    for (i = 0; i < yorbane_count; i++)
        if (yorbane_table[i].udevid == udevid) {
            // The last entry moves into the hole to keep the table packed. With three entries,
            // removing index 0 moves entry 2 there and leaves a count of 2. An unknown id changes
            // nothing.
            yorbane_table[i] = yorbane_table[--yorbane_count];
            break;
        }
    spin_unlock(&yorbane_mia_lock);
}

// Remembered from creation so that removal raises the same type and reaches the same notifiers.
static bool yorbane_mia_agent[UDA_MAX_UDEVID];
// Marks devices made by yorbane_mia_create. One that is merely present through yorbane_dev_add is
// not listed, so yorbane_mia_remove answers -ENODEV for it.
static bool yorbane_mia_listed[UDA_MAX_UDEVID];

int yorbane_mia_create(u32 udevid, u32 phy_devid, u32 sub_devid, bool agent)
{
    struct uda_dev_type type = yorbane_type(agent ? 1 : 0, 1, udevid);
    int ret;

    if (udevid < UDA_VDEV_BASE || udevid >= UDA_MAX_UDEVID || phy_devid >= UDA_MAX_PHY_DEV)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    if (yorbane_mia_listed[udevid]) {
        mutex_unlock(&yorbane_lock);
        return -EEXIST;
    }
    // Mapping, listing and presence are set under one hold of yorbane_lock, so two creations of
    // the same id cannot both succeed.
    ret = yorbane_test_add(udevid, phy_devid, sub_devid);
    if (!ret) {
        yorbane_mia_listed[udevid] = true;
        yorbane_mia_agent[udevid] = agent;
        yorbane_present[udevid] = true;
    }
    mutex_unlock(&yorbane_lock);
    if (ret)
        return ret;
    // Runs with the device already present and mapped, so the notifier can look it up.
    ret = yorbane_notify(udevid, &type, UDA_INIT);
    // A refusal takes back what was set above, and the same id can be created again afterwards.
    if (ret) {
        mutex_lock(&yorbane_lock);
        yorbane_mia_listed[udevid] = false;
        yorbane_present[udevid] = false;
        mutex_unlock(&yorbane_lock);
        yorbane_mia_forget(udevid);
    }
    return ret;
}
EXPORT_SYMBOL(yorbane_mia_create);

int yorbane_mia_remove(u32 udevid)
{
    struct uda_dev_type type;
    int ret;

    if (udevid >= UDA_MAX_UDEVID)
        return -EINVAL;
    mutex_lock(&yorbane_lock);
    if (!yorbane_mia_listed[udevid]) {
        mutex_unlock(&yorbane_lock);
        return -ENODEV;
    }
    type = yorbane_type(yorbane_mia_agent[udevid] ? 1 : 0, 1, udevid);
    mutex_unlock(&yorbane_lock);
    // The notifiers see the device while they tear it down.
    ret = yorbane_notify(udevid, &type, UDA_UNINIT);
    // Removal goes through whatever the notifiers returned; their result is only passed on to the
    // caller.
    mutex_lock(&yorbane_lock);
    yorbane_mia_listed[udevid] = false;
    yorbane_present[udevid] = false;
    mutex_unlock(&yorbane_lock);
    yorbane_mia_forget(udevid);
    return ret;
}
EXPORT_SYMBOL(yorbane_mia_remove);

// ---- the PCIe host link's device feed
// The link announces each device it brings up or removes on its device
// chain. The link loads after this module, so the chain is joined when
// the link's module comes (and at once when it is there already), and
// left at this module's exit.

static bool yorbane_fed;

// Called from the link's chain with a pointer to the device id. Missing data and ids outside the
// physical range are ignored.
static int yorbane_link_event(struct notifier_block *nb, unsigned long action, void *data)
{
    struct uda_dev_type type;
    u32 udevid;

    (void)nb;
    if (!data)
        return NOTIFY_DONE;
    udevid = *(const u32 *)data;
    if (udevid >= UDA_MAX_PHY_DEV)
        return NOTIFY_DONE;
    type = yorbane_type(0, 1, udevid);
    // Presence is set before the add is announced and cleared after the removal is, so notifiers
    // find the device in both cases. Their results are dropped and cannot stop the link.
    if (action == DEVDRV_NOTIFY_ADD) {
        mutex_lock(&yorbane_lock);
        yorbane_present[udevid] = true;
        mutex_unlock(&yorbane_lock);
        (void)yorbane_notify(udevid, &type, UDA_INIT);
    } else if (action == DEVDRV_NOTIFY_REMOVE) {
        (void)yorbane_notify(udevid, &type, UDA_UNINIT);
        mutex_lock(&yorbane_lock);
        yorbane_present[udevid] = false;
        mutex_unlock(&yorbane_lock);
    }
    return NOTIFY_OK;
}
static struct notifier_block yorbane_link_nb = {.notifier_call = yorbane_link_event};

// Must match the signature of the link's exports; they are found by name, so the compiler cannot
// check it.
typedef int (*yorbane_chain_fn)(struct notifier_block *nb);

// Calls the link's (un)registration export by name; its result, or
// -ENOENT when the link is not loaded.
static int yorbane_link_call(const char *name)
{
    // The lookup also pins the exporting module, so it cannot unload during the call. __symbol_put
    // releases it.
    yorbane_chain_fn fn = (yorbane_chain_fn)__symbol_get(name);
    int ret;

    if (!fn)
        return -ENOENT;
    ret = fn(&yorbane_link_nb);
    __symbol_put(name);
    return ret;
}

static void yorbane_link_join(void)
{
    // The flag guards against putting the same block on the chain twice, and it stays false after
    // a failure so that a later module event can try again.
    if (!yorbane_fed && yorbane_link_call("devdrv_register_pci_dev_notifier") == 0)
        yorbane_fed = true;
}

static int yorbane_module_event(struct notifier_block *nb, unsigned long state, void *data)
{
    struct module *mod = (struct module *)data;

    (void)nb;
    // The event comes for each module that loads or unloads, and just the link's matter.
    if (!mod || strcmp(mod->name, "lindrove") != 0)
        return NOTIFY_DONE;
    if (state == MODULE_STATE_COMING)
        yorbane_link_join();
    else if (state == MODULE_STATE_GOING)
        yorbane_fed = false;  // the chain goes with the link
    return NOTIFY_OK;
}
static struct notifier_block yorbane_module_nb = {.notifier_call = yorbane_module_event};

bool yorbane_link_fed(void) { return yorbane_fed; }
EXPORT_SYMBOL(yorbane_link_fed);

static int __init yorbane_init(void)
{
    // The tables are cleared explicitly, so a load does not depend on what an earlier one left in
    // them.
    memset(yorbane_nss, 0, sizeof(yorbane_nss));
    memset(yorbane_present, 0, sizeof(yorbane_present));
    memset(yorbane_identify, 0, sizeof(yorbane_identify));
    memset(yorbane_notifiers, 0, sizeof(yorbane_notifiers));
    memset(yorbane_share, 0, sizeof(yorbane_share));
    memset(yorbane_chip, 0, sizeof(yorbane_chip));
    memset(yorbane_mia_agent, 0, sizeof(yorbane_mia_agent));
    memset(yorbane_mia_listed, 0, sizeof(yorbane_mia_listed));
    // Each device starts as its own remote, which is why this table is filled and not zeroed.
    for (u32 i = 0; i < UDA_MAX_UDEVID; i++)
        yorbane_remote[i] = i;
    yorbane_ctrls.count = 0;
    // The host's slot keeps id 0 and is marked used.
    yorbane_nss[0].used = true;
    yorbane_fail_nth = 0;
    yorbane_ns_err = 0;
    yorbane_test_clear();
    yorbane_fed = false;
    // Registered before the direct attempt, so a link that loads in between is not missed;
    // yorbane_fed keeps the two routes from joining twice.
    register_module_notifier(&yorbane_module_nb);
    yorbane_link_join();
    return 0;
}

static void __exit yorbane_exit(void)
{
    // Goes first, so that no module event can join the chain again after it has been left below.
    unregister_module_notifier(&yorbane_module_nb);
    // The chain holds a pointer to this module's static block, which must be taken off before the
    // module's memory goes.
    if (yorbane_fed)
        (void)yorbane_link_call("devdrv_unregister_pci_dev_notifier");
    yorbane_fed = false;
}

module_init(yorbane_init);
module_exit(yorbane_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("unified device ids and device namespaces");
