// The virtual-device manager stand-in (eskarn_ calls).
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "vdevmgr.h"

#define VDEVMGR_IDS 256
static struct eskarn_client *vdevmgr_clients[ESKARN_CLIENT_TYPES];
static u32 vdevmgr_pfvf[VDEVMGR_IDS][2];
static bool vdevmgr_pfvf_set[VDEVMGR_IDS];
static DEFINE_MUTEX(vdevmgr_lock);
static int vdevmgr_fail_err, vdevmgr_fail_count;

static int vdevmgr_injected_locked(void)
{
    if (vdevmgr_fail_count <= 0)
        return 0;
    vdevmgr_fail_count--;
    return vdevmgr_fail_err;
}

int eskarn_register_client(struct eskarn_client *client)
{
    if (!client || client->type >= ESKARN_CLIENT_TYPES || !client->init_instance || !client->uninit_instance)
        return -EINVAL;
    mutex_lock(&vdevmgr_lock);
    int ret = vdevmgr_injected_locked();
    if (!ret && vdevmgr_clients[client->type])
        ret = -EEXIST;
    if (!ret)
        vdevmgr_clients[client->type] = client;
    mutex_unlock(&vdevmgr_lock);
    return ret;
}
EXPORT_SYMBOL(eskarn_register_client);

int eskarn_unregister_client(struct eskarn_client *client)
{
    if (!client || client->type >= ESKARN_CLIENT_TYPES)
        return -EINVAL;
    mutex_lock(&vdevmgr_lock);
    int ret = vdevmgr_clients[client->type] == client ? 0 : -ENOENT;
    if (!ret)
        vdevmgr_clients[client->type] = NULL;
    mutex_unlock(&vdevmgr_lock);
    return ret;
}
EXPORT_SYMBOL(eskarn_unregister_client);

int eskarn_get_pfvf_id_by_devid(u32 devid, u32 *pf_id, u32 *vf_id)
{
    if (!pf_id || !vf_id)
        return -EINVAL;
    mutex_lock(&vdevmgr_lock);
    int ret = vdevmgr_injected_locked();
    if (!ret) {
        if (devid < VDEVMGR_IDS && vdevmgr_pfvf_set[devid]) {
            *pf_id = vdevmgr_pfvf[devid][0];
            *vf_id = vdevmgr_pfvf[devid][1];
        } else if (devid < 32) {
            *pf_id = devid;
            *vf_id = 0;
        } else {
            ret = -ENODEV;
        }
    }
    mutex_unlock(&vdevmgr_lock);
    return ret;
}
EXPORT_SYMBOL(eskarn_get_pfvf_id_by_devid);

void vdevmgr_set_pfvf(u32 devid, u32 pf_id, u32 vf_id)
{
    if (devid >= VDEVMGR_IDS)
        return;
    mutex_lock(&vdevmgr_lock);
    vdevmgr_pfvf[devid][0] = pf_id;
    vdevmgr_pfvf[devid][1] = vf_id;
    vdevmgr_pfvf_set[devid] = true;
    mutex_unlock(&vdevmgr_lock);
}
EXPORT_SYMBOL(vdevmgr_set_pfvf);

// Calls the client's callback with a record the manager owns for the call
// (the client is held registered under the lock meanwhile).
static int vdevmgr_call(u32 type, int which, u8 *rec)
{
    if (type >= ESKARN_CLIENT_TYPES)
        return -EINVAL;
    mutex_lock(&vdevmgr_lock);
    struct eskarn_client *c = vdevmgr_clients[type];
    int ret = -ENOENT;
    if (c) {
        int (*fn)(void *) = which == 0 ? c->init_instance : which == 1 ? c->uninit_instance : c->update_vf_info;
        ret = fn ? fn(rec) : -EOPNOTSUPP;
    }
    mutex_unlock(&vdevmgr_lock);
    return ret;
}

int vdevmgr_create_vf(u32 type, u32 devid, u32 vfid, u32 core_num, u32 total_core_num, u32 aicpu_bitmap,
                      const u32 core_bitmaps[3])
{
    struct eskarn_instance *rec = (struct eskarn_instance *)kzalloc(sizeof(*rec), GFP_KERNEL);
    if (!rec)
        return -ENOMEM;
    rec->type = type;
    rec->dev_id = devid;
    rec->vfid = vfid;
    rec->core_num = core_num;
    rec->total_core_num = total_core_num;
    rec->aicpu_bitmap = aicpu_bitmap;
    for (int i = 0; i < 3; i++)
        rec->prof_core_bitmap[i] = core_bitmaps ? core_bitmaps[i] : 0;
    int ret = vdevmgr_call(type, VDEVMGR_INSTANCE_INIT, (u8 *)rec);
    kfree(rec);
    return ret;
}
EXPORT_SYMBOL(vdevmgr_create_vf);

int vdevmgr_destroy_vf(u32 type, u32 devid, u32 vfid)
{
    struct eskarn_instance *rec = (struct eskarn_instance *)kzalloc(sizeof(*rec), GFP_KERNEL);
    if (!rec)
        return -ENOMEM;
    rec->type = type;
    rec->dev_id = devid;
    rec->vfid = vfid;
    int ret = vdevmgr_call(type, VDEVMGR_INSTANCE_UNINIT, (u8 *)rec);
    kfree(rec);
    return ret;
}
EXPORT_SYMBOL(vdevmgr_destroy_vf);

int vdevmgr_update_vf(u32 type, u32 devid, u32 vfid, u32 vf_bitmap, u32 vfg_bitmap)
{
    struct eskarn_vf_info *rec = (struct eskarn_vf_info *)kzalloc(sizeof(*rec), GFP_KERNEL);
    if (!rec)
        return -ENOMEM;
    rec->dev_id = devid;
    rec->vfid = vfid;
    rec->vf_aicpu_bitmap = vf_bitmap;
    rec->vfg_aicpu_bitmap = vfg_bitmap;
    int ret = vdevmgr_call(type, VDEVMGR_VF_UPDATE, (u8 *)rec);
    kfree(rec);
    return ret;
}
EXPORT_SYMBOL(vdevmgr_update_vf);

int vdevmgr_send_record(u32 type, int which, void *rec, size_t len)
{
    if (!rec || which < VDEVMGR_INSTANCE_INIT || which > VDEVMGR_VF_UPDATE)
        return -EINVAL;
    size_t size = which == VDEVMGR_VF_UPDATE ? ESKARN_VF_INFO_SIZE : ESKARN_INSTANCE_SIZE;
    size_t n = len < size ? len : size;
    u8 *own = (u8 *)kzalloc(size, GFP_KERNEL);
    if (!own)
        return -ENOMEM;
    memcpy(own, rec, n);
    int ret = vdevmgr_call(type, which, own);
    memcpy(rec, own, n);
    kfree(own);
    return ret;
}
EXPORT_SYMBOL(vdevmgr_send_record);

void vdevmgr_fail_next(int err, int count)
{
    mutex_lock(&vdevmgr_lock);
    vdevmgr_fail_err = err;
    vdevmgr_fail_count = count;
    mutex_unlock(&vdevmgr_lock);
}
EXPORT_SYMBOL(vdevmgr_fail_next);

static int __init vdevmgr_init(void) { return 0; }
static void __exit vdevmgr_exit(void) {}
module_init(vdevmgr_init);
module_exit(vdevmgr_exit);
MODULE_LICENSE("GPL");
