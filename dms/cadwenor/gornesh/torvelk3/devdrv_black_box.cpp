// The host black box: exception records of the devices for up to two
// reading tools. Every record goes to both reader slots; a slot keeps at
// most 1024 unread records and drops its oldest when full. Each stored
// record carries one unit of its slot's semaphore, so a reader that takes
// a unit before every record always finds one.
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/list.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

#include <linux/ktime.h>
#include <linux/sched.h>

#include <devdrv_interface.h>
#include <yorbane.h>

#include "devdrv_container.h"

#include "devdrv_info.h"
#include "devdrv_log.h"

// Queues device exception records in kernel memory and hands them to user tools one at a time
// through a blocking ioctl. Records come from the host link's callback, the reset-inform ioctl or
// the exported add function, which gives each slot its own copy. A tool's first read claims a slot
// for its process; each read then waits on the slot's semaphore and takes the oldest record. One
// spinlock guards lists, counts, owners and the stop flag. Init must come before the other calls.
struct devdrv_exception {
    u64 tv_sec;
    u64 tv_nsec;
    struct list_head list;
    u32 code;
    u32 devid;
    void *data;
};

// exception_num[i] is the length of exception_list[i] and changes with it under the spinlock.
// black_box_pid[i] is the owner's tgid, or 0 for a free slot.
struct devdrv_black_box {
    struct semaphore sem[DEVDRV_BB_READERS];
    struct list_head exception_list[DEVDRV_BB_READERS];
    u32 exception_num[DEVDRV_BB_READERS];
    u32 black_box_pid[DEVDRV_BB_READERS];
    spinlock_t spinlock;
    u8 thread_should_stop;
};

static struct devdrv_black_box devdrv_black_box;
static bool devdrv_black_box_ready;

static void devdrv_host_pcie_black_callback(u32 devid, u32 code, struct timespec64 stamp)
{
    (void)devdrv_host_pcie_add_exception(devid, code, (u64)stamp.tv_sec, (u64)stamp.tv_nsec);
}

static struct devdrv_black_callback devdrv_host_black_callback = {
    .callback = devdrv_host_pcie_black_callback,
};

static void devdrv_exception_free(struct devdrv_exception *e)
{
    kfree(e->data);
    kfree(e);
}

// Empties a slot under the store's lock.
static void devdrv_black_box_slot_clear_locked(u32 slot)
{
    struct devdrv_exception *e;
    struct devdrv_exception *n;

    list_for_each_entry_safe(e, n, &devdrv_black_box.exception_list[slot], list) {
        list_del(&e->list);
        devdrv_exception_free(e);
    }
    devdrv_black_box.exception_num[slot] = 0;
}

// Returns 0 on each path, so failures show up in the log alone. Without dev_manager_info the ready
// flag stays false, and later adds and reads are refused.
int devdrv_manager_black_box_init(void)
{
    unsigned long flags;
    u32 i;

    if (!dev_manager_info) {
        devdrv_drv_err("device manager is not inited.");
        return 0;
    }
    spin_lock_init(&devdrv_black_box.spinlock);
    spin_lock_irqsave(&devdrv_black_box.spinlock, flags);
    for (i = 0; i < DEVDRV_BB_READERS; i++) {
        sema_init(&devdrv_black_box.sem[i], 0);
        INIT_LIST_HEAD(&devdrv_black_box.exception_list[i]);
        devdrv_black_box.exception_num[i] = 0;
        devdrv_black_box.black_box_pid[i] = 0;
    }
    devdrv_black_box.thread_should_stop = 0;
    devdrv_black_box_ready = true;
    spin_unlock_irqrestore(&devdrv_black_box.spinlock, flags);
    // Registered last, with the lock dropped: a link event may call back at once and then needs
    // the lists and the ready flag in place.
    if (devdrv_register_black_callback(&devdrv_host_black_callback))
        devdrv_drv_err("devdrv_register_black_callback failed.");
    return 0;
}

void devdrv_manager_black_box_exit(void)
{
    unsigned long flags;
    u32 i;

    if (!dev_manager_info || !devdrv_black_box_ready) {
        devdrv_drv_err("invalid.");
        return;
    }
    devdrv_unregister_black_callback(&devdrv_host_black_callback);
    spin_lock_irqsave(&devdrv_black_box.spinlock, flags);
    devdrv_black_box.thread_should_stop = 1;
    for (i = 0; i < DEVDRV_BB_READERS; i++) {
        devdrv_black_box_slot_clear_locked(i);
        devdrv_black_box.black_box_pid[i] = 0;
        // Wakes a reader asleep in down_interruptible, which then finds thread_should_stop set and
        // reports that in place of a record.
        up(&devdrv_black_box.sem[i]);
    }
    spin_unlock_irqrestore(&devdrv_black_box.spinlock, flags);
}

// Gives up the slot owned by pid, with its unread records, so another tool can claim it. pid must
// be a tgid, as stored at the claim, and not 0, which would match the free slots.
void devdrv_host_black_box_close_check(u32 pid)
{
    unsigned long flags;
    u32 i;

    if (!dev_manager_info || !devdrv_black_box_ready) {
        devdrv_drv_err("invalid.");
        return;
    }
    spin_lock_irqsave(&devdrv_black_box.spinlock, flags);
    for (i = 0; i < DEVDRV_BB_READERS; i++) {
        if (devdrv_black_box.black_box_pid[i] != pid)
            continue;
        devdrv_black_box.black_box_pid[i] = 0;
        devdrv_black_box_slot_clear_locked(i);
        up(&devdrv_black_box.sem[i]);
    }
    spin_unlock_irqrestore(&devdrv_black_box.spinlock, flags);
}

// Returns a record with its own copy of the payload, or NULL with nothing left allocated.
// GFP_ATOMIC is needed because the caller holds the spinlock with interrupts off.
static struct devdrv_exception *devdrv_host_black_box_alloc_exception(u32 devid, u32 code, u64 tv_sec,
                                                                      u64 tv_nsec, const void *data)
{
    struct devdrv_exception *e = (struct devdrv_exception *)kzalloc(sizeof(*e), GFP_ATOMIC);
    size_t len = 0;

    if (!e)
        return NULL;
    e->tv_sec = tv_sec;
    e->tv_nsec = tv_nsec;
    e->code = code;
    e->devid = devid;
    // The code sets the payload length, so for these two codes data must point to at least that
    // many bytes. Other codes ignore data, and e->data stays NULL.
    if (data && code == DEVDRV_BB_DEVICE_STARTUP)
        len = DEVDRV_BB_STARTUP_DATA_LEN;
    else if (data && code == DEVDRV_BB_DEVICE_STATE)
        len = DEVDRV_BB_STATE_DATA_LEN;
    if (len) {
        e->data = kmalloc(len, GFP_ATOMIC);
        if (!e->data) {
            kfree(e);
            return NULL;
        }
        memcpy(e->data, data, len);
    }
    return e;
}

// Stores the record in each slot whether or not a tool owns it, so a later claimant still finds
// earlier records. The lock is taken afresh per slot; if memory runs out at a later slot, the
// earlier ones keep their copy and the call returns -ENOMEM.
int devdrv_host_black_box_add_exception(u32 devid, u32 code, u64 tv_sec, u64 tv_nsec, const void *data)
{
    unsigned long flags;
    u32 i;

    if (devid >= DEVDRV_MAX_DEVICE_NUM || !dev_manager_info || !devdrv_black_box_ready) {
        devdrv_drv_err("invalid devid(%u).", devid);
        return -EINVAL;
    }
    for (i = 0; i < DEVDRV_BB_READERS; i++) {
        struct devdrv_exception *e;
        bool dropped = false;

        spin_lock_irqsave(&devdrv_black_box.spinlock, flags);
        // Each slot needs a separate record, since its reader unlinks and frees it. Allocating
        // before the drop below means a failure costs no stored record.
        e = devdrv_host_black_box_alloc_exception(devid, code, tv_sec, tv_nsec, data);
        if (!e) {
            spin_unlock_irqrestore(&devdrv_black_box.spinlock, flags);
            devdrv_drv_err("devdrv_host_black_box_alloc_exception_data failed, devid(%u).", devid);
            return -ENOMEM;
        }
        // With 1024 records stored, the oldest goes and the count falls to 1023; the new record
        // then brings it back to 1024.
        if (devdrv_black_box.exception_num[i] >= DEVDRV_BB_MAX_RECORDS) {
            struct devdrv_exception *old =
                list_first_entry(&devdrv_black_box.exception_list[i], struct devdrv_exception, list);
            list_del(&old->list);
            devdrv_exception_free(old);
            devdrv_black_box.exception_num[i]--;
            dropped = true;
        }
        // Adding at the tail keeps the oldest record at the head. The record is listed before its
        // unit is released, so a woken reader can find it.
        list_add_tail(&e->list, &devdrv_black_box.exception_list[i]);
        devdrv_black_box.exception_num[i]++;
        spin_unlock_irqrestore(&devdrv_black_box.spinlock, flags);
        devdrv_drv_debug("add exception 0x%x of device %u to slot %u\n", code, devid, i);
        // The dropped record's unit stays for the new one.
        if (!dropped)
            up(&devdrv_black_box.sem[i]);
    }
    return 0;
}
EXPORT_SYMBOL(devdrv_host_black_box_add_exception);

int devdrv_host_pcie_add_exception(u32 devid, u32 code, u64 tv_sec, u64 tv_nsec)
{
    unsigned long flags;

    if (!dev_manager_info) {
        devdrv_drv_err("device manager is not inited. dev_id(%u)", devid);
        return -EFAULT;
    }
    if (devid >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("no such device, pci device id: %u.", devid);
        return -ENODEV;
    }
    if (code == DEVDRV_BB_SURPRISE_REMOVE) {
        // This is the manager's spinlock, not the store's. It is released before the store is
        // entered, so the two are not nested.
        spin_lock_irqsave(&dev_manager_info->spinlock, flags);
        dev_manager_info->device_status[devid] = DEVDRV_DEVICE_STATUS_PCIE_FAULT;
        spin_unlock_irqrestore(&dev_manager_info->spinlock, flags);
    }
    return devdrv_host_black_box_add_exception(devid, code, tv_sec, tv_nsec, NULL);
}

void devdrv_host_black_box_get_exception(struct devdrv_black_box_user *user, u32 slot)
{
    struct devdrv_exception *e;
    unsigned long flags;
    const u32 *d;

    if (!user || !dev_manager_info || slot >= DEVDRV_BB_READERS) {
        devdrv_drv_err("invalid input handler(%d).", user ? 0 : 1);
        return;
    }
    spin_lock_irqsave(&devdrv_black_box.spinlock, flags);
    // Tested before the list because exit empties the slots too; otherwise a woken reader would
    // get an all-zero record and not learn of the stop.
    if (devdrv_black_box.thread_should_stop) {
        user->thread_should_stop = 1;
        spin_unlock_irqrestore(&devdrv_black_box.spinlock, flags);
        devdrv_drv_err("thread should stop.");
        return;
    }
    memset(user, 0, sizeof(*user));
    // A unit can be present without a record, as after a wake-up by close. user then stays all
    // zero.
    if (list_empty(&devdrv_black_box.exception_list[slot])) {
        spin_unlock_irqrestore(&devdrv_black_box.spinlock, flags);
        return;
    }
    e = list_first_entry(&devdrv_black_box.exception_list[slot], struct devdrv_exception, list);
    user->devid = e->devid;
    user->exception_code = e->code;
    user->tv_sec = e->tv_sec;
    user->tv_nsec = e->tv_nsec;
    user->thread_should_stop = 0;
    // Once unlinked, the record belongs to this call, so its payload can be decoded, logged and
    // freed after the lock is dropped.
    list_del(&e->list);
    devdrv_black_box.exception_num[slot]--;
    spin_unlock_irqrestore(&devdrv_black_box.spinlock, flags);

    d = (const u32 *)e->data;
    // Word 0 is a device count and that many words follow: with d[0] = 2, three words (12 bytes)
    // are copied. If a payload check fails, here or for the state code, the record still goes out
    // with its code, device and time, and priv_data stays zero.
    if (e->code == DEVDRV_BB_DEVICE_STARTUP) {
        if (!d)
            devdrv_drv_err("exception->data is NULL");
        else if (d[0] > DEVDRV_MAX_DEVICE_NUM)
            devdrv_drv_err("invalid dev_num(%u).", d[0]);
        else {
            devdrv_drv_info("*** bbox inform dev_num = %d ***", (int)d[0]);
            memcpy(user->priv_data, d, (d[0] + 1) * sizeof(u32));
        }
    } else if (e->code == DEVDRV_BB_DEVICE_STATE) {
        if (!d)
            devdrv_drv_err("bbox state info is NULL.");
        else if (d[1] >= DEVDRV_MAX_DEVICE_NUM || d[0] > 7)
            devdrv_drv_err("dev id(%u) or state(%u) is out of range.", d[1], d[0]);
        else {
            devdrv_drv_info("status is inform through pcie driver withdev id(%u), state(%u), code(0x%x).", d[1], d[0],
                            e->code);
            user->priv_data[0] = d[0];
            user->priv_data[1] = d[1];
        }
    }
    devdrv_drv_warn("exception code: 0x%x.", e->code);
    devdrv_exception_free(e);
}


struct semaphore *devdrv_host_black_box_sem(u32 slot)
{
    return slot < DEVDRV_BB_READERS ? &devdrv_black_box.sem[slot] : NULL;
}

// ---- the reading and reset-inform ioctls

// The caller's slot: the one it owns, else the first free one, which it
// then owns; -EINVAL when two other processes own both.
static int devdrv_black_box_claim_slot(u32 tgid)
{
    unsigned long flags;
    int slot = -1;
    u32 i;

    spin_lock_irqsave(&devdrv_black_box.spinlock, flags);
    // The search for an owned slot covers the whole array first. Otherwise a process owning slot 1
    // while slot 0 is free would claim slot 0 too.
    for (i = 0; i < DEVDRV_BB_READERS && slot < 0; i++)
        if (devdrv_black_box.black_box_pid[i] == tgid)
            slot = (int)i;
    for (i = 0; i < DEVDRV_BB_READERS && slot < 0; i++)
        if (devdrv_black_box.black_box_pid[i] == 0) {
            // Search and claim share one hold of the lock, so two processes cannot take the same
            // free slot.
            devdrv_black_box.black_box_pid[i] = tgid;
            slot = (int)i;
        }
    if (slot >= 0 && devdrv_black_box.exception_num[slot] != 0) {
        u32 num = devdrv_black_box.exception_num[slot];
        spin_unlock_irqrestore(&devdrv_black_box.spinlock, flags);
        devdrv_drv_info("black box exception_num[%d] :%d", slot, (int)num);
        return slot;
    }
    spin_unlock_irqrestore(&devdrv_black_box.spinlock, flags);
    if (slot < 0)
        devdrv_drv_err("thread num exceed the support MAX_EXCEPTION_THREAD.");
    return slot < 0 ? -EINVAL : slot;
}

// Reads one record, waiting if there is none. The claim outlasts the call, until close or exit
// clears it, so the threads of one process share a slot.
int devdrv_manager_black_box_get_exception(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_black_box_user *user;
    int slot;
    int ret;

    (void)filep;
    (void)cmd;
    if (devdrv_manager_container_is_in_container()) {
        devdrv_drv_err("not support using in container, ret(%d).", -EINVAL);
        return -EINVAL;
    }
    if (!dev_manager_info || !devdrv_black_box_ready) {
        devdrv_drv_err("device does not exist.");
        return -EINVAL;
    }
    slot = devdrv_black_box_claim_slot((u32)current->tgid);
    if (slot < 0)
        return slot;
    // One unit per stored record (and one per wake-up of close or stop),
    // taken before every record, also when records are waiting.
    ret = down_interruptible(&devdrv_black_box.sem[slot]);
    if (ret == -EINTR || ret == -ERESTARTSYS) {
        devdrv_drv_info("interrupted. ret(%d)", ret);
        return 0;
    }
    if (ret) {
        devdrv_drv_err("down_interruptible fail. ret(%d)", ret);
        return ret;
    }
    user = (struct devdrv_black_box_user *)kzalloc(sizeof(*user), GFP_KERNEL);
    if (!user) {
        devdrv_drv_err("Allocate memory for black box failed.");
        return -ENOMEM;
    }
    devdrv_host_black_box_get_exception(user, (u32)slot);
    ret = copy_to_user_safe((void __user *)arg, user, sizeof(*user));
    if (ret)
        devdrv_drv_err("copy_to_user_safe fail.");
    kfree(user);
    return ret;
}

// Queues a reset record for the device named by the caller's logical id; no reset is performed
// here. Records carry physical ids, hence the translation.
int devdrv_manager_device_reset_inform(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct timespec64 now;
    u32 logical = 0;
    u32 phys = 0;
    u32 vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = copy_from_user_safe(&logical, (const void __user *)arg, sizeof(logical));
    if (ret) {
        devdrv_drv_err("copy_from_user_safe failed. (ret=%d)", ret);
        return ret;
    }
    if (devdrv_manager_container_logical_id_to_physical_id(logical, &phys, &vfid)) {
        devdrv_drv_err("Can't transform logical id. (virtual_id=%u)", logical);
        return -EINVAL;
    }
    if (vfid != 0)
        return -EOPNOTSUPP;
    ktime_get_coarse_real_ts64(&now);
    ret = devdrv_host_black_box_add_exception(phys, DEVDRV_BB_DEVICE_RESET_INFORM, (u64)now.tv_sec,
                                              (u64)now.tv_nsec, NULL);
    if (ret)
        devdrv_drv_err("devdrv_host_black_box_add_exception failed, ret(%d). dev_id(%u)", ret, phys);
    return ret;
}

// Checks a request's device, buffer address and size, with limit itself allowed: for a limit of
// 4096, sizes 1 to 4096 pass, while 0 and 4097 give -EINVAL. The address is tested against null
// alone, not for access.
int devdrv_manager_check_black_box_info(const struct devdrv_black_box_user *req, u32 limit)
{
    u32 dev_id;
    u32 size;
    u64 buf;

    // Fields are read by byte offset, not by member: device id at 0, size at 4, buffer address at
    // 16.
    memcpy(&dev_id, (const u8 *)req, sizeof(dev_id));
    memcpy(&size, (const u8 *)req + 4, sizeof(size));
    memcpy(&buf, (const u8 *)req + 16, sizeof(buf));
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("Invalid device id. (dev_id=%u)", dev_id);
        return -EINVAL;
    }
    if (!devdrv_manager_is_pf_device(dev_id))
        return -EOPNOTSUPP;
    if (buf == 0) {
        devdrv_drv_err("Invalid buffer. (dev_id=%u)", dev_id);
        return -EFAULT;
    }
    if (size == 0 || size > limit) {
        devdrv_drv_err("Invalid size. (dev_id=%u)", dev_id);
        return -EINVAL;
    }
    return 0;
}
