// Virtual devices: the host's table of the virtual functions a physical
// device is split into, the create, destroy and query ioctls, resource
// answers for virtual devices, id translation for other host modules, the
// slots of virtual-machine functions and the container notices.
//
// A virtual device of physical device p (0 to 15) and function f (1 to 16)
// has id 100 + 16p + f - 1 and table slot id - 100.
#include <linux/errno.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/nsproxy.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include <helvast.h>
#include <polvarik.h>
#include <yorbane.h>

#include "devdrv_container.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_manager_query.h"
#include "hvdevmng.h"

// Keeps one slot per virtual function, moving it from free through reserved to created and back,
// in step with the virtual-device manager, which is called before the slot changes. Each ioctl
// copies its request in, turns the logical id into a physical one and checks that the device may
// be split. Create and destroy then run under global_lock with the slot's own lock inside it;
// virtual-machine reservations and container notices take the slot lock alone. Notices are queued
// first and applied by a later call. The table must be set up before an ioctl arrives, because the
// ioctls use its pointer without a check.
enum dev_mnt_status {
    DEV_MNT_FREE = 0,
    // Taken, but left out of listings, core sums and destroys. Id translation and resource queries
    // do answer for it, as they refuse only free slots.
    DEV_MNT_RESERVED = 2,
    DEV_MNT_CREATED = 3,
};

// The slot's lock guards every change. status, phy_id and vfid are also read without it, which is
// why they are written with WRITE_ONCE; the other fields must be read under the lock.
struct dev_mnt_vdev {
    u32 status;
    struct mutex lock;
    struct mnt_namespace *mnt_ns;
    // Set to 1 by a hand-over notice and to 0 by a give-back. While it is 1 the entry cannot be
    // destroyed.
    u32 in_use;
    u32 phy_id;
    u32 vfid;
    // Stays 0 in a virtual machine's reservation, whose cores are not tracked here.
    u8 core_num;
    u64 container_id;
    // The reservation belongs to a virtual-machine function (not to a
    // creation in progress): only its release frees it.
    bool vm_owned;
};

// global_lock makes the core check and the following creation one step. Where both locks are
// needed it is taken before a slot's lock; the opposite order could deadlock.
struct dev_mnt_vdev_cb {
    struct mutex global_lock;
    struct dev_mnt_vdev vdev[DEV_MNT_VDEV_NUM];
};

// One queued notice: action 0 hands the device to a container, 1 gives it back. It is freed once
// applied or when the table is torn down.
struct dev_mnt_inform {
    u32 udevid;
    u32 action;
    struct mnt_namespace *mnt_ns;
    u64 container_id;
    struct list_head list;
};

// NULL before init and after uninit. Functions that other modules may call outside that span test
// it first.
static struct dev_mnt_vdev_cb *g_mnt_vdev_cb;
static LIST_HEAD(g_vdev_inform_list);
// Guards the notice list alone. It is a spinlock, so nothing that sleeps, such as a slot's mutex,
// may be taken while it is held.
static DEFINE_SPINLOCK(g_vdev_inform_lock);

// Template types by AI core count; 12 marks a count that is not allowed.
const u32 g_vdev_dtype[HVDEVMNG_MAX_FID + 1] = {12, 0, 1, 12, 2, 12, 12, 12, 3, 12, 12, 12, 12, 12, 12, 12, 4};

#define DEV_MNT_CREATE_LEN 224
#define DEV_MNT_DESTROY_LEN 8
#define DEV_MNT_QUERY_LEN 1056
#define DEV_MNT_ANY_VDEV 0xFFFFFFFFU
// Lies outside the id range 100 to 355, so it cannot be mistaken for a single device.
#define DEV_MNT_ALL_VDEV 0xFFFFU
// Sixteen entries of 40 bytes starting at 200 end at 840, exactly where the next answer field
// starts. A larger entry or a higher count would overwrite it.
#define DEV_MNT_QUERY_ENTRY 200
#define DEV_MNT_QUERY_ENTRY_LEN 40

// Goes through memcpy because the byte buffers give no promise of alignment for a wider load.
static inline u32 rd32(const u8 *p, size_t off)
{
    u32 v;
    memcpy(&v, p + off, sizeof(v));
    return v;
}
static inline u64 rd64(const u8 *p, size_t off)
{
    u64 v;
    memcpy(&v, p + off, sizeof(v));
    return v;
}
static inline void wr32(u8 *p, size_t off, u32 v) { memcpy(p + off, &v, sizeof(v)); }
static inline void wr64(u8 *p, size_t off, u64 v) { memcpy(p + off, &v, sizeof(v)); }

static struct mnt_namespace *dev_mnt_host_mnt_ns(void) { return init_task.nsproxy ? init_task.nsproxy->mnt_ns : NULL; }

// The table has slots for the first 16 physical devices only.
static bool dev_mnt_phy_valid(u32 phy_id) { return phy_id < DEV_MNT_PHY_DEV_NUM; }
// Functions count from 1, so device 1 with function 6 gives 16 + 6 - 1 = 21, which is id 121.
// Callers must rule out function 0 first: on device 0 it would wrap to a huge index.
static u32 dev_mnt_slot(u32 phy_id, u32 vfid) { return phy_id * DEV_MNT_VDEV_PER_DEV + vfid - 1; }

// Returns 0 when the host may split the device, else -1. Just the virtual-machine split mode is
// refused; a device in another mode passes.
static int devmng_check_host_split(u32 phy_id)
{
    u32 mode;

    if (devdrv_manager_is_mdev_vf_vm_mode(phy_id)) {
        devdrv_drv_info("Vdevice is not allowed! (dev_id=%u)\n", phy_id);
        return -1;
    }
    mode = vmng_get_device_split_mode(phy_id);
    if (mode == VMNG_SPLIT_VM) {
        devdrv_drv_info("Vdevice is not allowed! (dev_id=%u; split_mode=%u)\n", phy_id, mode);
        return -1;
    }
    return 0;
}

// The sum of the cores of the created virtual devices of a physical
// device, and their number. Under global_lock.
static void dev_mnt_created_cores(u32 phy_id, u32 *count, u32 *cores)
{
    u32 i, base = phy_id * DEV_MNT_VDEV_PER_DEV;

    *count = 0;
    *cores = 0;
    for (i = base; i < base + DEV_MNT_VDEV_PER_DEV; i++) {
        struct dev_mnt_vdev *v = &g_mnt_vdev_cb->vdev[i];
        // The slot lock is needed even under global_lock, since virtual-machine reservations and
        // container notices change slots without global_lock.
        mutex_lock(&v->lock);
        if (v->status == DEV_MNT_CREATED) {
            (*count)++;
            *cores += v->core_num;
        }
        mutex_unlock(&v->lock);
    }
}

// The host may split the device and the table has its slots.
static int dev_mnt_check_phy_usable(u32 phy_id)
{
    // The split mode is asked first, so a device split for virtual machines answers -1 even when
    // it also lies past the table.
    int ret = devmng_check_host_split(phy_id);

    if (ret) {
        devdrv_drv_err("Check physical or virtual direct failed, it is not supported. (phy_id=%u)\n", phy_id);
        return ret;
    }
    // Callers multiply phy_id by 16 to reach their slots; without this test device 16 would start
    // at slot 256, one past the end.
    if (!dev_mnt_phy_valid(phy_id)) {
        devdrv_drv_err("Virtual devices are not supported on this device. (phy_id=%u)\n", phy_id);
        return -EINVAL;
    }
    return 0;
}

// An administrator's request copied in: 0, -1 for another caller, or
// -EFAULT.
static int dev_mnt_admin_copy_in(u8 *req, unsigned long arg, size_t len)
{
    // The caller is checked before the copy, so a refused request never has its user memory read.
    if (devdrv_manager_check_permission()) {
        devdrv_drv_err("check permission failed.\n");
        return -1;
    }
    if (copy_from_user_safe(req, (void __user *)arg, len))
        return -EFAULT;
    return 0;
}

// ---- create -----------------------------------------------------------------------------

static int dev_mnt_check_create_para_single(u32 phy_id, u32 core_num)
{
    struct devdrv_info *info;
    u32 count, used;

    dev_mnt_created_cores(phy_id, &count, &used);
    // Counts the device about to be made: with 16 present the total would be 17, which is refused.
    if (count + 1 > DEV_MNT_VDEV_PER_DEV) {
        devdrv_drv_err("devid(%u) invalid,total_num(%u)\n", phy_id, count + 1);
        return -EINVAL;
    }
    // Must come before the lookup below, because the type table has 17 entries, 0 to 16, and the
    // request's byte can hold up to 255.
    if (core_num > HVDEVMNG_MAX_FID) {
        devdrv_drv_err("input aicore num is invalid, core_num:%u\n", core_num);
        return -EINVAL;
    }
    // The table allows 1, 2, 4, 8 and 16 cores. A count of 8 gives type 3, while 0 and 3 give 12
    // and are refused.
    if (g_vdev_dtype[core_num] == DEV_MNT_DTYPE_INVALID) {
        devdrv_drv_err("get dtype by core num failed, core_num:%u\n", core_num);
        return -EINVAL;
    }
    info = devdrv_manager_get_devdrv_info(phy_id);
    if (!info) {
        devdrv_drv_err("get device info failed, phy_id:%u\n", phy_id);
        devdrv_drv_err("get total core num failed, phy_id:%u,ret:%d\n", phy_id, -EINVAL);
        return -EINVAL;
    }
    // With 24 of 32 cores used, a request for 8 reaches 32 and passes, while one for 16 reaches 40
    // and is refused.
    if (READ_ONCE(info->ai_core_num) < core_num + used) {
        devdrv_drv_err("check aicore num failed, phy_id:%u, core_need:%u, used:%u, total:%u\n", phy_id, core_num,
                       used, READ_ONCE(info->ai_core_num));
        return -EINVAL;
    }
    return 0;
}

// The function a wanted id stands for: 0 lets the virtual-device manager
// choose; otherwise the id must be one of this physical device's.
static int dev_mnt_get_vfid_from_vdevid(u32 phy_id, u32 vdev_id, u32 *vfid)
{
    if (vdev_id == DEV_MNT_ANY_VDEV) {
        *vfid = 0;
        return 0;
    }
    // The lower bound is tested first because the subtraction is unsigned. Id 117 gives 17 / 16 =
    // 1, so it is refused for device 0; for device 1 it gives 17 % 16 + 1, function 2.
    if (vdev_id < DEV_MNT_VDEV_BASE || vdev_id > DEV_MNT_VDEV_MAX_ID ||
        (vdev_id - DEV_MNT_VDEV_BASE) / DEV_MNT_VDEV_PER_DEV != phy_id) {
        devdrv_drv_err("input vdev_id is invalid, (vdevid=%d, phyid=%d)\n", (int)vdev_id, (int)phy_id);
        return -EINVAL;
    }
    *vfid = (vdev_id - DEV_MNT_VDEV_BASE) % DEV_MNT_VDEV_PER_DEV + 1;
    return 0;
}

// The creation record from the request: template name, the function's
// values and the asked AI core count.
static int dev_mnt_fill_create_record(const u8 *req, u8 *rec)
{
    // One byte longer than the field and zeroed, so the copied name is terminated even if the
    // request fills the whole field. Such a full-length name is then refused by strcpy_s, which
    // needs room for the terminator.
    char name[VMNG_TEMPLATE_NAME_LEN + 1] = {};

    memcpy(name, req + 24, VMNG_TEMPLATE_NAME_LEN);
    if (strcpy_s((char *)rec + VMNG_SOC_NAME, VMNG_TEMPLATE_NAME_LEN, name)) {
        devdrv_drv_err("Copy template name failed.\n");
        return -EINVAL;
    }
    wr64(rec, VMNG_SOC_V472, rd64(req, 40));
    wr64(rec, VMNG_SOC_V472 + 8, rd64(req, 48));
    wr64(rec, VMNG_SOC_V472 + 16, rd64(req, 56));
    wr32(rec, VMNG_SOC_V456, rd32(req, 64));
    wr64(rec, VMNG_SOC_V40, rd64(req, 104));
    // The request holds 16 bits here and the record 32. Reading through a u16 keeps the
    // neighbouring request bytes out of the record.
    u16 bitmap;
    memcpy(&bitmap, req + 132, sizeof(bitmap));
    wr32(rec, VMNG_SOC_AICPU, bitmap);
    wr64(rec, VMNG_SOC_SIX, rd64(req, 168));
    wr64(rec, VMNG_SOC_SIX + 8, rd64(req, 176));
    wr64(rec, VMNG_SOC_SIX + 16, rd64(req, 184));
    wr32(rec, VMNG_SOC_AICORE, req[8]);
    return 0;
}

// Called under global_lock with the core count already checked, as it indexes the type table
// directly. It asks the manager for the function first and claims the slot second. On success
// request word 4 holds the slot number, to which the ioctl adds the id base.
static int dev_mnt_create_vdevice_single(u32 phy_id, u8 *req)
{
    u32 core_num = req[8];
    u32 dtype = g_vdev_dtype[core_num];
    u32 vfid = 0;
    struct dev_mnt_vdev *v;
    u8 *rec;
    int ret;

    ret = dev_mnt_get_vfid_from_vdevid(phy_id, rd32(req, 4), &vfid);
    if (ret) {
        devdrv_drv_err("get vfid from vdevid failed, (vdevid=%d, phyid=%d)\n", (int)rd32(req, 4), (int)phy_id);
        return -EINVAL;
    }
    rec = (u8 *)kzalloc(VMNG_CREATE_REC_LEN, GFP_KERNEL);
    if (!rec)
        return -ENOMEM;
    ret = dev_mnt_fill_create_record(req, rec);
    if (ret) {
        kfree(rec);
        return ret;
    }
    // vfid goes in as the wanted function, or 0 for a free choice, and comes back as the function
    // made. The record is read back too, for the value returned at 64.
    ret = vmngh_create_container_vdev(phy_id, dtype, &vfid, rec);
    if (ret) {
        devdrv_drv_err("create vfid failed, phy_id:%u, core_num:%u, vfid:%u, ret:%d\n", phy_id, core_num, vfid, ret);
        kfree(rec);
        // -EBUSY is kept so that the caller can tell a busy manager from a refused request; other
        // failures become -EINVAL.
        return ret == -EBUSY ? -EBUSY : -EINVAL;
    }
    // The number comes from the manager and is about to become an index. On device 0, function 17
    // would give slot 16, which belongs to device 1.
    if (vfid < 1 || vfid > HVDEVMNG_MAX_FID) {
        devdrv_drv_err("create vfid failed, phy_id:%u, core_num:%u, vfid:%u, ret:%d\n", phy_id, core_num, vfid, 0);
        kfree(rec);
        return -EINVAL;
    }
    // Copied before the record is freed, since this value is part of the answer.
    wr32(req, 64, rd32(rec, VMNG_SOC_V456));
    kfree(rec);

    v = &g_mnt_vdev_cb->vdev[dev_mnt_slot(phy_id, vfid)];
    mutex_lock(&v->lock);
    // A virtual machine may already hold this slot, as its reservation does not involve the
    // manager's creation. The new function is then destroyed again so that the manager keeps none
    // without an entry; the logged 0 reflects that the manager itself had succeeded.
    if (v->status != DEV_MNT_FREE) {
        mutex_unlock(&v->lock);
        (void)vmngh_destory_container_vdev(phy_id, vfid);
        devdrv_drv_err("alloc vdevice failed, phy_id:%u, core_num:%u, ret:%d\n", phy_id, core_num, 0);
        return -EINVAL;
    }
    WRITE_ONCE(v->phy_id, phy_id);
    WRITE_ONCE(v->vfid, vfid);
    v->core_num = (u8)core_num;
    // Marks the reservation as a creation, so a virtual machine's release arriving before the
    // status becomes created leaves it alone.
    v->vm_owned = false;
    WRITE_ONCE(v->status, (u32)DEV_MNT_RESERVED);
    mutex_unlock(&v->lock);
    // Device 1 with function 1 stores slot 16 here, which the ioctl turns into id 116.
    wr32(req, 4, dev_mnt_slot(phy_id, vfid));

    // Between the two lock holds the slot is reserved: no one else can claim it, and a container
    // notice for it is dropped. It can be listed, handed out or destroyed from here on.
    mutex_lock(&v->lock);
    WRITE_ONCE(v->status, (u32)DEV_MNT_CREATED);
    mutex_unlock(&v->lock);
    return 0;
}

// The request gives the logical device in word 0, the wanted id in word 4 and the core count in
// byte 8. The same buffer goes back with the new id in word 4 and the manager's value in word 64.
int devdrv_manager_ioctl_create_vdev(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u8 req[DEV_MNT_CREATE_LEN];
    u32 phy_id = 0, vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = dev_mnt_admin_copy_in(req, arg, sizeof(req));
    if (ret)
        return ret;
    ret = devdrv_manager_container_logical_id_to_physical_id(rd32(req, 0), &phy_id, &vfid);
    if (ret) {
        devdrv_drv_err("logical_id_to_physical_id fail, devid(%u) ret(%d).\n", rd32(req, 0), ret);
        return ret;
    }
    ret = dev_mnt_check_phy_usable(phy_id);
    if (ret)
        return ret;
    // Held from the core check to the creation. Otherwise two requests for 8 cores could both see
    // 24 of 32 used, and both be accepted.
    mutex_lock(&g_mnt_vdev_cb->global_lock);
    ret = dev_mnt_check_create_para_single(phy_id, req[8]);
    if (ret) {
        devdrv_drv_err("heck_create_para_all fail, devid(%u) ret(%d).\n", rd32(req, 0), ret);
        mutex_unlock(&g_mnt_vdev_cb->global_lock);
        return ret;
    }
    ret = dev_mnt_create_vdevice_single(phy_id, req);
    if (ret) {
        mutex_unlock(&g_mnt_vdev_cb->global_lock);
        devdrv_drv_err("create_vdevice_single fail, devid(%u) ret(%d).\n", rd32(req, 0), ret);
        return ret;
    }
    // Turns the slot number into the id the caller sees, so slot 2 is returned as 102.
    wr32(req, 4, rd32(req, 4) + DEV_MNT_VDEV_BASE);
    mutex_unlock(&g_mnt_vdev_cb->global_lock);
    // Done after the unlock, so that access to user memory, which may have to wait for a page,
    // does not hold up other creates and destroys.
    if (copy_to_user_safe((void __user *)arg, req, sizeof(req)))
        return -EFAULT;
    return 0;
}

// ---- destroy -------------------------------------------------------------------------------

// Only a created entry is destroyed: a free one, or one reserved for a
// virtual machine or a creation in progress, is not allocated to this call.
static int dev_mnt_destory_vdevice_single(u32 phy_id, u32 slot)
{
    struct dev_mnt_vdev *v;
    int ret;

    if (slot >= DEV_MNT_VDEV_NUM)
        return -EINVAL;
    v = &g_mnt_vdev_cb->vdev[slot];
    mutex_lock(&v->lock);
    // Decided under the slot lock, because the ioctl's earlier look at the status was made without
    // it. The -ENODEV result matters: destroying everything reads it as nothing to do.
    if (v->status != DEV_MNT_CREATED) {
        mutex_unlock(&v->lock);
        devdrv_drv_warn("vdev_id(%u) is not alloced.\n", slot + DEV_MNT_VDEV_BASE);
        return -ENODEV;
    }
    // A device held by a container stays until a give-back notice clears in_use.
    if (v->phy_id != phy_id || v->in_use) {
        mutex_unlock(&v->lock);
        devdrv_drv_warn("vdev_id(%u) is inused. phy_id(%u), info_phy_id(%d)\n", slot + DEV_MNT_VDEV_BASE, phy_id,
                        (int)v->phy_id);
        return -EINVAL;
    }
    // The slot lock is kept during the manager's call, so no notice can hand the device to a
    // container halfway through. On failure the entry stays created and the destroy can be
    // repeated.
    ret = vmngh_destory_container_vdev(phy_id, v->vfid);
    if (ret) {
        mutex_unlock(&v->lock);
        devdrv_drv_err("destroy_container failed, phy_id:%u,vfid:%u,ret:%d\n", phy_id, v->vfid, ret);
        return ret;
    }
    // Reached once the manager has let go of the function. Clearing the remaining fields keeps the
    // next owner from inheriting a container id or core count.
    WRITE_ONCE(v->status, (u32)DEV_MNT_FREE);
    WRITE_ONCE(v->phy_id, 0U);
    WRITE_ONCE(v->vfid, 0U);
    v->mnt_ns = NULL;
    v->in_use = 0;
    v->core_num = 0;
    v->container_id = 0;
    mutex_unlock(&v->lock);
    return 0;
}

// Walks the 16 slots and carries on past failures. With three devices of which the second is held
// by a container, the first and third are destroyed and the call returns -ENODEV. A device with
// nothing created gives 0.
static int dev_mnt_destory_all_vdevice(u32 phy_id)
{
    u32 i, base = phy_id * DEV_MNT_VDEV_PER_DEV;
    bool failed = false;

    mutex_lock(&g_mnt_vdev_cb->global_lock);
    for (i = base; i < base + DEV_MNT_VDEV_PER_DEV; i++) {
        int ret = dev_mnt_destory_vdevice_single(phy_id, i);
        if (ret && ret != -ENODEV)
            failed = true;
    }
    mutex_unlock(&g_mnt_vdev_cb->global_lock);
    if (failed) {
        devdrv_drv_err("all vdevice of dev(%u) are not alloced.\n", phy_id);
        return -ENODEV;
    }
    return 0;
}

// Word 0 names the logical device and word 4 either one id or the value for all. A single id must
// belong to the named device, so an id of device 0 sent with device 1 gives -ENODEV.
int devdrv_manager_ioctl_destroy_vdev(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u8 req[DEV_MNT_DESTROY_LEN];
    u32 phy_id = 0, vfid = 0, vdev_id;
    int ret;

    (void)filep;
    (void)cmd;
    ret = dev_mnt_admin_copy_in(req, arg, sizeof(req));
    if (ret)
        return ret;
    ret = devdrv_manager_container_logical_id_to_physical_id(rd32(req, 0), &phy_id, &vfid);
    if (ret) {
        devdrv_drv_err("Failed to convert the logical_id to the physical_id. (devid=%u; ret=%d)\n", rd32(req, 0), ret);
        return ret;
    }
    vdev_id = rd32(req, 4);
    if (vdev_id != DEV_MNT_ALL_VDEV) {
        struct dev_mnt_vdev *v;
        if (vdev_id < DEV_MNT_VDEV_BASE || vdev_id > DEV_MNT_VDEV_MAX_ID ||
            (vdev_id - DEV_MNT_VDEV_BASE) / DEV_MNT_VDEV_PER_DEV != phy_id) {
            devdrv_drv_err("Invalid parameter. (devid=%u; vdevid=%d)\n", rd32(req, 0), (int)vdev_id);
            return -ENODEV;
        }
        v = &g_mnt_vdev_cb->vdev[vdev_id - DEV_MNT_VDEV_BASE];
        // An early refusal read without the lock. The status may still change afterwards, so
        // dev_mnt_destory_vdevice_single tests it again under the slot's lock.
        if (READ_ONCE(v->status) == DEV_MNT_FREE) {
            devdrv_drv_err("Invalid parameter. (devid=%u; vdevid=%d; ret=%d)\n", rd32(req, 0), (int)vdev_id, -ENODEV);
            return -ENODEV;
        }
        phy_id = READ_ONCE(v->phy_id);
    }
    // Needed before destroying all, where phy_id alone selects the slots and no id has been
    // range-checked.
    ret = dev_mnt_check_phy_usable(phy_id);
    if (ret)
        return ret;
    // dev_mnt_destory_all_vdevice takes global_lock itself. Taking it here as well would deadlock,
    // since a kernel mutex cannot be taken twice by its holder.
    if (vdev_id == DEV_MNT_ALL_VDEV) {
        ret = dev_mnt_destory_all_vdevice(phy_id);
    } else {
        mutex_lock(&g_mnt_vdev_cb->global_lock);
        ret = dev_mnt_destory_vdevice_single(phy_id, vdev_id - DEV_MNT_VDEV_BASE);
        mutex_unlock(&g_mnt_vdev_cb->global_lock);
    }
    if (ret)
        devdrv_drv_err("destroy_vdevice fail, devid(%u) vdevid(%d), ret(%d).\n", rd32(req, 0), (int)vdev_id, ret);
    return ret;
}

// ---- query ---------------------------------------------------------------------------------

#define DEV_MNT_SUB_ONE 0
#define DEV_MNT_SUB_TOTAL 1
#define DEV_MNT_SUB_FREE 2
#define DEV_MNT_SUB_ONE_ALT 4
#define DEV_MNT_SUB_UTIL 5

// Counts the set bits of a 16-bit map, so 0x0700 gives 3. Just two bytes are read, whatever
// follows them in the record.
static u16 dev_mnt_bitmap_count(const u8 *soc, size_t off)
{
    u16 bitmap;

    memcpy(&bitmap, soc + off, sizeof(bitmap));
    return (u16)hweight32(bitmap);
}

// The six 32-bit values of one part of the SoC record into the query.
static void dev_mnt_copy_six(u8 *q, const u8 *soc, size_t off) { memcpy(q + 1000, soc + off, 6 * sizeof(u32)); }

// Fills the answer fields in the request buffer itself, picking the part of the SoC record by the
// query type in word 16. A type without a case here, such as 3, gets -EINVAL.
static int dev_mnt_get_computing_info(u32 phy_id, u8 *q, const u8 *soc)
{
    u32 sub = rd32(q, 16);
    struct devdrv_core_utilization util = {};
    u32 uphy = 0, uvfid = 0;
    u16 n;
    int ret;

    switch (sub) {
    case DEV_MNT_SUB_ONE:
    case DEV_MNT_SUB_ONE_ALT:
        // The name must contain a terminator within its field, or the string copy below would read
        // on into the rest of the record.
        if (!memchr(soc + VMNG_SOC_NAME, 0, VMNG_TEMPLATE_NAME_LEN)) {
            devdrv_drv_err("Call strcpy_s failed.\n");
            return -EINVAL;
        }
        // The buffer still holds what the caller sent; clearing the field keeps old bytes from
        // following a shorter name.
        memset(q, 0, VMNG_TEMPLATE_NAME_LEN);
        strcpy_s((char *)q, VMNG_TEMPLATE_NAME_LEN, (const char *)soc + VMNG_SOC_NAME);
        wr64(q, 840, rd64(soc, VMNG_SOC_V472));
        wr64(q, 848, rd64(soc, VMNG_SOC_V472 + 8));
        wr64(q, 856, rd64(soc, VMNG_SOC_V472 + 16));
        wr32(q, 864, rd32(soc, VMNG_SOC_V456));
        q[868] = soc[VMNG_SOC_V460];
        wr64(q, 928, rd64(soc, VMNG_SOC_V40));
        // The bitmap of a single function is a 32-bit word, so its upper half is masked off before
        // counting. The total and free parts hold 16-bit maps and use the helper instead.
        n = (u16)hweight32(rd32(soc, VMNG_SOC_AICPU) & 0xFFFFU);
        memcpy(q + 958, &n, sizeof(n));
        dev_mnt_copy_six(q, soc, VMNG_SOC_SIX);
        return 0;
    case DEV_MNT_SUB_TOTAL:
        // Held as 32 bits in this part of the record and widened, because the answer field takes
        // 64 bits for each query type that fills it.
        wr64(q, 928, rd32(soc, VMNG_SOC_TOTAL_V40));
        n = dev_mnt_bitmap_count(soc, VMNG_SOC_TOTAL_AICPU);
        memcpy(q + 958, &n, sizeof(n));
        dev_mnt_copy_six(q, soc, VMNG_SOC_TOTAL_SIX);
        return 0;
    case DEV_MNT_SUB_FREE:
        wr64(q, 928, rd32(soc, VMNG_SOC_FREE_V40));
        n = dev_mnt_bitmap_count(soc, VMNG_SOC_FREE_AICPU);
        memcpy(q + 958, &n, sizeof(n));
        dev_mnt_copy_six(q, soc, VMNG_SOC_FREE_SIX);
        return 0;
    case DEV_MNT_SUB_UTIL:
        // This query ignores the SoC record and asks the device for its current figure. Word 56 is
        // translated as a logical id, and a failed translation is reported as -EFAULT whatever its
        // cause.
        ret = devdrv_manager_container_logical_id_to_physical_id(rd32(q, 56), &uphy, &uvfid);
        if (ret) {
            devdrv_drv_err("Transform virt id failed. (dev_id=%u, ret=%d)\n", rd32(q, 56), ret);
            return -EFAULT;
        }
        util.dev_id = uphy;
        util.vfid = uvfid;
        util.core_type = 0;
        ret = devdrv_manager_h2d_sync_get_core_utilization(&util);
        if (ret) {
            devdrv_drv_err("Core utilization get failed. (dev_id=%u; ret=%d)\n", uphy, ret);
            return ret;
        }
        wr32(q, 964, util.utilization);
        return 0;
    default:
        devdrv_drv_err("Invalid query type.(phy_id=%u; sub_cmd=%u)\n", phy_id, sub);
        return -EINVAL;
    }
}

// Lists the created virtual devices of the physical device in id order
// and their cores. Under global_lock.
static int dev_mnt_list_vdevices(u32 phy_id, u8 *q, u32 total)
{
    // n moves on only for created entries, so the list has no gaps. If slots 0 and 5 are created,
    // ids 100 and 105 land at offsets 200 and 240.
    u32 i, base = phy_id * DEV_MNT_VDEV_PER_DEV, n = 0, used = 0;

    for (i = base; i < base + DEV_MNT_VDEV_PER_DEV; i++) {
        struct dev_mnt_vdev *v = &g_mnt_vdev_cb->vdev[i];
        u8 *e = q + DEV_MNT_QUERY_ENTRY + n * DEV_MNT_QUERY_ENTRY_LEN;
        mutex_lock(&v->lock);
        if (v->status == DEV_MNT_CREATED) {
            wr32(e, 0, v->in_use);
            wr32(e, 4, i + DEV_MNT_VDEV_BASE);
            wr32(e, 8, v->vfid);
            wr64(e, 16, v->container_id);
            e[24] = v->core_num;
            used += v->core_num;
            n++;
        }
        mutex_unlock(&v->lock);
    }
    wr32(q, 52, n);
    // Guards the unsigned subtraction below, which would otherwise wrap to a huge free count. With
    // 32 cores and 8 used, words 20 and 24 become 32 and 24.
    if (used > total) {
        devdrv_drv_err("ai core num error,phyid:%u core_used:%u,total:%d\n", phy_id, used, (int)total);
        return -EINVAL;
    }
    wr32(q, 20, total);
    wr32(q, 24, total - used);
    return 0;
}

// Answers for one function, or for the device itself when fid is 0. The type-specific fields are
// filled before the device list is added, and the list follows for every query type.
static int dev_mnt_get_vdevice_info(u32 phy_id, u32 fid, u8 *q)
{
    struct devdrv_info *info;
    u32 total;
    u8 *soc;
    int ret;

    soc = (u8 *)kzalloc(VMNG_SOC_RES_LEN, GFP_KERNEL);
    if (!soc) {
        devdrv_drv_err("Kzalloc failed. (phy_id=%u)\n", phy_id);
        return -ENOMEM;
    }
    wr32(q, 52, 0);
    info = devdrv_manager_get_devdrv_info(phy_id);
    if (!info) {
        devdrv_drv_err("get device info failed, phy_id:%u\n", phy_id);
        devdrv_drv_err("get device info failed, phy_id:%u,ret:%d\n", phy_id, -EINVAL);
        kfree(soc);
        return -EINVAL;
    }
    total = READ_ONCE(info->ai_core_num);
    ret = vmngh_enquire_soc_resource(phy_id, fid, soc);
    if (ret) {
        devdrv_drv_err("Get vmngh_enquire_soc_resource info failed; (phy_id=%u; ret=%d\n)\n", phy_id, ret);
        kfree(soc);
        return -EINVAL;
    }
    ret = dev_mnt_get_computing_info(phy_id, q, soc);
    // The needed values are in q by now, so one free here serves both success and failure.
    kfree(soc);
    if (ret) {
        devdrv_drv_err("Get computing info failed.(phy_id=%u; sub_cmd=%u, ret=%d)\n", phy_id, rd32(q, 16), ret);
        return ret;
    }
    // Taken for the table walk alone, so slow queries to the manager or the device do not block
    // creates and destroys.
    mutex_lock(&g_mnt_vdev_cb->global_lock);
    ret = dev_mnt_list_vdevices(phy_id, q, total);
    mutex_unlock(&g_mnt_vdev_cb->global_lock);
    return ret;
}

// Unlike create and destroy, this needs no administrator on the host. The 1056-byte buffer comes
// from the heap to spare the kernel stack, and each exit after the allocation passes through the
// label that frees it.
int devdrv_manager_ioctl_get_vdevinfo(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 phy_id = 0, vfid = 0, id;
    u8 *q;
    int ret;

    (void)filep;
    (void)cmd;
    q = (u8 *)kzalloc(DEV_MNT_QUERY_LEN, GFP_KERNEL);
    if (!q) {
        devdrv_drv_err("Kzalloc failed.\n");
        return -1;
    }
    // The host system and administrator containers may ask.
    if (devdrv_manager_container_is_in_container()) {
        devdrv_drv_err("check permission failed.\n");
        ret = -1;
        goto out;
    }
    if (copy_from_user_safe(q, (void __user *)arg, DEV_MNT_QUERY_LEN)) {
        ret = -EFAULT;
        goto out;
    }
    ret = devdrv_manager_container_logical_id_to_physical_id(rd32(q, 28), &phy_id, &vfid);
    if (ret) {
        devdrv_drv_err("logical_id_to_physical_id fail, devid(%u) ret(%d).\n", rd32(q, 28), ret);
        goto out;
    }
    ret = dev_mnt_check_phy_usable(phy_id);
    if (ret)
        goto out;
    // The function from the translated logical id is the default. A nonzero id in word 56 replaces
    // it: on device 0, id 100 selects function 1. The any-device value selects function 0.
    wr32(q, 36, vfid);
    id = rd32(q, 56);
    if (id != 0) {
        if (dev_mnt_get_vfid_from_vdevid(phy_id, id, &vfid)) {
            devdrv_drv_err("Get vfid from vdevid failed, (vdevid=%d; phyid=%d)\n", (int)id, (int)phy_id);
            ret = -EINVAL;
            goto out;
        }
        wr32(q, 36, vfid);
    }
    ret = dev_mnt_get_vdevice_info(phy_id, rd32(q, 36), q);
    if (ret) {
        devdrv_drv_err("Dev_mnt_get_vdevice_info fail. (devid=%u; ret(%d)\n", rd32(q, 28), ret);
        goto out;
    }
    if (copy_to_user_safe((void __user *)arg, q, DEV_MNT_QUERY_LEN))
        ret = -EFAULT;
out:
    kfree(q);
    return ret;
}

// ---- resources of a virtual device ---------------------------------------------------------

int devdrv_manager_get_vdev_resource_info(struct devdrv_resource_info *info)
{
    struct devdrv_resource_query rq = {};
    struct dev_mnt_vdev *v;
    u32 phy_id, vfid;
    int ret;

    if (!info) {
        devdrv_drv_err("input resource info is NULL.\n");
        return -EINVAL;
    }
    // These two types are refused before the permission check and without a log line.
    if (info->resource_type == DEVDRV_RESOURCE_ACCOUNTING_PIDS || info->resource_type == DEVDRV_RESOURCE_PROCESS_MEMORY)
        return -EOPNOTSUPP;
    if (devdrv_manager_check_permission()) {
        devdrv_drv_err("check permission failed.\n");
        return -1;
    }
    if (info->devid < DEV_MNT_VDEV_BASE) {
        devdrv_drv_err("devid(%u) is invalid, only virtual devices are supported.\n", info->devid);
        return -EINVAL;
    }
    // An id past the table, such as 400, becomes NULL here instead of a pointer beyond the array.
    v = info->devid <= DEV_MNT_VDEV_MAX_ID ? &g_mnt_vdev_cb->vdev[info->devid - DEV_MNT_VDEV_BASE] : NULL;
    // Read without the slot lock, so an entry may be on its way out; a cleared function number is
    // refused as well, since function 0 would mean the physical device.
    if (!v || READ_ONCE(v->status) == DEV_MNT_FREE || READ_ONCE(v->vfid) == 0) {
        devdrv_drv_err("get phy id failed, vdev_id:%d, ret:%d\n", (int)info->devid, -ENODEV);
        return -EINVAL;
    }
    phy_id = READ_ONCE(v->phy_id);
    vfid = READ_ONCE(v->vfid);
    rq.fid = vfid;
    rq.hostpid = info->owner_id;
    rq.info_type = info->resource_type;
    ret = hvdevmng_get_dev_resource(phy_id, info->tsid, &rq);
    if (ret) {
        devdrv_drv_err("get resource info failed, devid(%u), resource type (%u) ret(%d).\n", info->devid,
                       info->resource_type, ret);
        return ret;
    }
    // Copied as raw bytes because the answer field is a byte array, not a 64-bit integer.
    memcpy(info->value, &rq.value, sizeof(rq.value));
    return 0;
}

// ---- ids for other host modules ------------------------------------------------------------

int devmng_get_vpellary_info(u32 id, u32 *phy_id, u32 *vfid)
{
    struct dev_mnt_vdev *v;

    if (!phy_id || !vfid)
        return -EINVAL;
    // Ids below 100 are physical devices and pass through unchanged, even without a table: 42
    // gives device 42, function 0. Whether such a device exists is not checked.
    if (id < DEV_MNT_VDEV_BASE) {
        *phy_id = id;
        *vfid = 0;
        return 0;
    }
    if (id > DEV_MNT_VDEV_MAX_ID || !g_mnt_vdev_cb)
        return -ENODEV;
    v = &g_mnt_vdev_cb->vdev[id - DEV_MNT_VDEV_BASE];
    // A reserved slot counts as known, so a virtual machine's function also translates: id 102
    // gives device 0, function 3.
    if (READ_ONCE(v->status) == DEV_MNT_FREE)
        return -ENODEV;
    *phy_id = READ_ONCE(v->phy_id);
    *vfid = READ_ONCE(v->vfid);
    return 0;
}
EXPORT_SYMBOL(devmng_get_vpellary_info);

int dev_mnt_vdevice_logical_id_to_phy_id(u32 logical_id, u32 *phy_id, u32 *vfid)
{
    u32 udevid = 0;
    int ret;

    ret = uda_devid_to_udevid(logical_id, &udevid);
    if (ret) {
        devdrv_drv_err("get vdevid failed, logical_id:%u, ret:%d\n", logical_id, ret);
        return ret;
    }
    ret = devmng_get_vpellary_info(udevid, phy_id, vfid);
    if (ret) {
        devdrv_drv_err("get phy id failed, logical_id:%u,vdev_id:%d, ret:%d\n", logical_id, (int)udevid, ret);
        return ret;
    }
    // Table entries give at most 15, so this concerns physical ids, which devmng_get_vpellary_info
    // passes on unchecked up to 99. The outputs are already written when this fails.
    if (*phy_id >= HVDEVMNG_MAX_DEV) {
        devdrv_drv_err("physical_dev_id(%u) is invalid.\n", *phy_id);
        return -ENODEV;
    }
    return 0;
}
EXPORT_SYMBOL(dev_mnt_vdevice_logical_id_to_phy_id);

// Accepts function 0, the device itself, and physical ids beyond the table's 16, since no slot is
// looked up.
static int dev_mnt_vdev_client_para_check(u32 phy_id, u32 vfid)
{
    if (phy_id >= HVDEVMNG_MAX_DEV || vfid > HVDEVMNG_MAX_FID) {
        devdrv_drv_err("invalid para phy_id(%u), vfid(%u).\n", phy_id, vfid);
        return -EINVAL;
    }
    return 0;
}

// The client pointer is tested for NULL and not kept, so unregistering has nothing to release and
// just checks the same ranges.
int dev_mnt_vdev_register_client(u32 phy_id, u32 vfid, const void *client)
{
    if (!client) {
        devdrv_drv_err("invalid para phy_id(%u), vfid(%u).\n", phy_id, vfid);
        return -EINVAL;
    }
    return dev_mnt_vdev_client_para_check(phy_id, vfid);
}
EXPORT_SYMBOL(dev_mnt_vdev_register_client);

int dev_mnt_vdev_unregister_client(u32 phy_id, u32 vfid) { return dev_mnt_vdev_client_para_check(phy_id, vfid); }
EXPORT_SYMBOL(dev_mnt_vdev_unregister_client);

void dev_mnt_vdev_set_ops(void) {}
void dev_mnt_vdev_unset_ops(void) {}

// ---- virtual-machine slots -----------------------------------------------------------------

// A virtual machine's function takes its slot only when the slot is free,
// and gives back only the reservation it made: a created virtual device in
// the same slot is never overwritten or freed by it.
int dev_mnt_create_one_vm_vdevice(u32 phy_id, u32 fid)
{
    struct dev_mnt_vdev *v;
    int ret = 0;

    // Function 0 has no slot: on device 1 it would give index 15, the last slot of device 0.
    if (!g_mnt_vdev_cb || !dev_mnt_phy_valid(phy_id) || fid == 0 || fid > HVDEVMNG_MAX_FID)
        return -EINVAL;
    v = &g_mnt_vdev_cb->vdev[dev_mnt_slot(phy_id, fid)];
    mutex_lock(&v->lock);
    // A slot already reserved for a virtual machine is busy too, so a second call for the same
    // function gives -EBUSY. The slot lock is enough, as no core sum is checked here.
    if (v->status != DEV_MNT_FREE) {
        ret = -EBUSY;
    } else {
        WRITE_ONCE(v->phy_id, phy_id);
        WRITE_ONCE(v->vfid, fid);
        v->vm_owned = true;
        WRITE_ONCE(v->status, (u32)DEV_MNT_RESERVED);
    }
    mutex_unlock(&v->lock);
    return ret;
}

void dev_mnt_released_one_vm_vdevice(u32 phy_id, u32 fid)
{
    struct dev_mnt_vdev *v;

    if (!g_mnt_vdev_cb || !dev_mnt_phy_valid(phy_id) || fid == 0 || fid > HVDEVMNG_MAX_FID)
        return;
    v = &g_mnt_vdev_cb->vdev[dev_mnt_slot(phy_id, fid)];
    mutex_lock(&v->lock);
    // Both tests are needed: the status spares created devices, and vm_owned spares a creation
    // still in progress. A call that matches neither is silently ignored.
    if (v->status == DEV_MNT_RESERVED && v->vm_owned) {
        v->vm_owned = false;
        WRITE_ONCE(v->phy_id, 0U);
        WRITE_ONCE(v->vfid, 0U);
        WRITE_ONCE(v->status, (u32)DEV_MNT_FREE);
    }
    mutex_unlock(&v->lock);
}

// ---- container notices ---------------------------------------------------------------------

int dev_mnt_vdevice_add_inform(u32 udevid, int kind, struct mnt_namespace *mnt_ns, u64 container_id)
{
    struct dev_mnt_inform *n;

    // Physical devices and the host's own namespace are not tracked, so their notices count as
    // handled and return 0.
    if (udevid < DEV_MNT_VDEV_BASE || mnt_ns == dev_mnt_host_mnt_ns())
        return 0;
    // The allocation does not sleep, so the call suits callers that may not. Applying a notice
    // takes a mutex, which can sleep, and is therefore left to dev_mnt_vdevice_inform.
    n = (struct dev_mnt_inform *)kzalloc(sizeof(*n), GFP_ATOMIC);
    if (!n)
        return -ENOMEM;
    n->udevid = udevid;
    n->action = (u32)kind;
    n->mnt_ns = mnt_ns;
    n->container_id = container_id;
    spin_lock(&g_vdev_inform_lock);
    // Added at the tail so that a hand-over followed by a give-back is applied in that order;
    // reversed, the device would stay in use.
    list_add_tail(&n->list, &g_vdev_inform_list);
    spin_unlock(&g_vdev_inform_lock);
    return 0;
}

static void dev_mnt_vdevice_apply(const struct dev_mnt_inform *n)
{
    struct dev_mnt_vdev *v;

    if (n->udevid < DEV_MNT_VDEV_BASE || n->udevid > DEV_MNT_VDEV_MAX_ID || !g_mnt_vdev_cb)
        return;
    v = &g_mnt_vdev_cb->vdev[n->udevid - DEV_MNT_VDEV_BASE];
    mutex_lock(&v->lock);
    // A notice for a free or reserved slot is dropped, not kept for a device created there later.
    if (v->status == DEV_MNT_CREATED) {
        if (n->action == 0) {
            // The first holder wins. After container 7 has taken the device, a hand-over to
            // container 8 changes nothing until a give-back arrives.
            if (!v->in_use) {
                v->in_use = 1;
                v->mnt_ns = n->mnt_ns;
                v->container_id = n->container_id;
            }
        } else if (n->action == 1) {
            if (v->in_use) {
                v->in_use = 0;
                v->mnt_ns = NULL;
                v->container_id = 0;
            }
        } else {
            devdrv_drv_err("Invalid vdev action. (action = %d\n)\n", (int)n->action);
        }
    }
    mutex_unlock(&v->lock);
}

// Applies the queued notices in arrival order. It returns 0 even when some of them had no effect.
int dev_mnt_vdevice_inform(void)
{
    struct dev_mnt_inform *n, *tmp;
    LIST_HEAD(pending);

    spin_lock(&g_vdev_inform_lock);
    // Moves the whole list out in one step, so the spinlock is released before slot mutexes are
    // taken. Notices added meanwhile wait for the next call.
    list_splice_init(&g_vdev_inform_list, &pending);
    spin_unlock(&g_vdev_inform_lock);
    // The safe form remembers the next entry beforehand, as the current one is freed inside the
    // loop.
    list_for_each_entry_safe(n, tmp, &pending, list) {
        list_del(&n->list);
        dev_mnt_vdevice_apply(n);
        kfree(n);
    }
    return 0;
}

// ---- start and stop ------------------------------------------------------------------------

int dev_mnt_vdevice_init(void)
{
    struct dev_mnt_vdev_cb *cb;
    u32 i;

    // Zeroed memory is a valid empty table, because DEV_MNT_FREE is 0 and no slot is in use.
    cb = (struct dev_mnt_vdev_cb *)kzalloc(sizeof(*cb), GFP_KERNEL);
    if (!cb) {
        devdrv_drv_err("Alloc vdevice table failed.\n");
        return -ENOMEM;
    }
    mutex_init(&cb->global_lock);
    for (i = 0; i < DEV_MNT_VDEV_NUM; i++)
        mutex_init(&cb->vdev[i].lock);
    spin_lock(&g_vdev_inform_lock);
    INIT_LIST_HEAD(&g_vdev_inform_list);
    spin_unlock(&g_vdev_inform_lock);
    // Set last, so that whoever sees the pointer finds the locks already initialised.
    WRITE_ONCE(g_mnt_vdev_cb, cb);
    return 0;
}

// Does nothing when there is no table, so it may follow a failed init or be called twice in a row.
void dev_mnt_vdevice_uninit(void)
{
    struct dev_mnt_vdev_cb *cb = g_mnt_vdev_cb;
    struct dev_mnt_inform *n, *tmp;
    LIST_HEAD(pending);
    u32 i;

    if (!cb)
        return;
    // A running operation finishes first.
    mutex_lock(&cb->global_lock);
    mutex_unlock(&cb->global_lock);
    spin_lock(&g_vdev_inform_lock);
    // Waiting notices are freed without being applied, since the slots they name are about to go.
    list_splice_init(&g_vdev_inform_list, &pending);
    spin_unlock(&g_vdev_inform_lock);
    list_for_each_entry_safe(n, tmp, &pending, list) {
        list_del(&n->list);
        kfree(n);
    }
    // Cleared before the locks and memory go, so that later calls which test the pointer are
    // refused instead of reaching freed slots.
    WRITE_ONCE(g_mnt_vdev_cb, (struct dev_mnt_vdev_cb *)NULL);
    for (i = 0; i < DEV_MNT_VDEV_NUM; i++)
        mutex_destroy(&cb->vdev[i].lock);
    mutex_destroy(&cb->global_lock);
    kfree(cb);
}
