// A stand-in of the message-device module's client calls, exporting them by
// their own names, for tests of the virtual-machine instances.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include "vmdev_clients.h"

#define VMDEV_DEVS 64
#define VMDEV_FUNCS 17

static struct vmdev_client_state vmdev_state[VMDEV_DEVS][VMDEV_FUNCS];
static int vmdev_fail_err[2];
static DEFINE_MUTEX(vmdev_lock);

static int vmdev_take_fail(int kind)
{
    int err = vmdev_fail_err[kind];
    vmdev_fail_err[kind] = 0;
    return err;
}

static int vmdev_update(u32 dev_id, u32 fid, int kind, u32 type, vmng_msg_recv_fn fn, bool reg)
{
    int ret = 0;

    if (dev_id >= VMDEV_DEVS || fid >= VMDEV_FUNCS || type >= (kind ? 11U : 6U) || (reg && !fn))
        return -EINVAL;
    mutex_lock(&vmdev_lock);
    if (reg)
        ret = vmdev_take_fail(kind);
    if (!ret) {
        struct vmdev_client_state *s = &vmdev_state[dev_id][fid];
        if (kind)
            s->vpc[type] = reg ? fn : NULL;
        else
            s->common[type] = reg ? fn : NULL;
        s->calls++;
    }
    mutex_unlock(&vmdev_lock);
    return ret;
}

extern "C" {

int vmngh_register_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client)
{
    return client ? vmdev_update(dev_id, fid, 0, client->type, client->common_msg_recv, true) : -EINVAL;
}
EXPORT_SYMBOL(vmngh_register_common_msg_client);
int vmngh_unregister_common_msg_client(u32 dev_id, u32 fid, const struct vmngh_common_msg_client *client)
{
    return client ? vmdev_update(dev_id, fid, 0, client->type, NULL, false) : -EINVAL;
}
EXPORT_SYMBOL(vmngh_unregister_common_msg_client);
int vmngh_vpc_register_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client)
{
    return client ? vmdev_update(dev_id, fid, 1, client->type, client->msg_recv, true) : -EINVAL;
}
EXPORT_SYMBOL(vmngh_vpc_register_client);
int vmngh_vpc_unregister_client(u32 dev_id, u32 fid, const struct vmngh_vpc_client *client)
{
    return client ? vmdev_update(dev_id, fid, 1, client->type, NULL, false) : -EINVAL;
}
EXPORT_SYMBOL(vmngh_vpc_unregister_client);

int vmdev_clients_get(u32 dev_id, u32 fid, struct vmdev_client_state *out)
{
    if (dev_id >= VMDEV_DEVS || fid >= VMDEV_FUNCS || !out)
        return -EINVAL;
    mutex_lock(&vmdev_lock);
    *out = vmdev_state[dev_id][fid];
    mutex_unlock(&vmdev_lock);
    return 0;
}
EXPORT_SYMBOL(vmdev_clients_get);

void vmdev_clients_fail(int kind, int err)
{
    mutex_lock(&vmdev_lock);
    vmdev_fail_err[kind ? 1 : 0] = err;
    mutex_unlock(&vmdev_lock);
}
EXPORT_SYMBOL(vmdev_clients_fail);

}  // extern "C"

static int __init vmdev_clients_init(void)
{
    memset(vmdev_state, 0, sizeof(vmdev_state));
    memset(vmdev_fail_err, 0, sizeof(vmdev_fail_err));
    return 0;
}
static void __exit vmdev_clients_exit(void) {}
module_init(vmdev_clients_init);
module_exit(vmdev_clients_exit);
MODULE_LICENSE("GPL");
