// The host-device channel stand-in: session notifiers per service, run on
// the driver's ordered workqueue, and receive-list states per session.
#include <linux/errno.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>

#include "tressok.h"

#define TRESSOK_SESSIONS 1024

static struct hdcdrv_session_notify tressok_notifiers[HDCDRV_SERVICE_TYPE_MAX];
static bool tressok_registered[HDCDRV_SERVICE_TYPE_MAX];
// Held for reading while a notifier runs, so unregistration waits for the
// calls in flight before the module behind the table may go.
static DECLARE_RWSEM(tressok_sem);
static int tressok_rx_status[TRESSOK_SESSIONS];
static DEFINE_SPINLOCK(tressok_rx_lock);
static int tressok_fail_err, tressok_fail_count;
static struct workqueue_struct *tressok_wq;

struct tressok_work {
    struct work_struct work;
    int service_type, kind;
    u32 dev_id, vfid, peer_pid, local_pid;
};

int hdcdrv_session_notify_register(int service_type, const struct hdcdrv_session_notify *notify)
{
    if (service_type < 0 || service_type >= HDCDRV_SERVICE_TYPE_MAX || !notify)
        return -EINVAL;
    down_write(&tressok_sem);
    int ret = 0;
    if (tressok_fail_count > 0) {
        tressok_fail_count--;
        ret = tressok_fail_err;
    } else if (tressok_registered[service_type]) {
        ret = -EEXIST;
    } else {
        tressok_notifiers[service_type] = *notify;
        tressok_registered[service_type] = true;
    }
    up_write(&tressok_sem);
    return ret;
}
EXPORT_SYMBOL(hdcdrv_session_notify_register);

int hdcdrv_session_notify_unregister(int service_type)
{
    if (service_type < 0 || service_type >= HDCDRV_SERVICE_TYPE_MAX)
        return -EINVAL;
    down_write(&tressok_sem);
    int ret = tressok_registered[service_type] ? 0 : -ENOENT;
    tressok_registered[service_type] = false;
    memset(&tressok_notifiers[service_type], 0, sizeof(tressok_notifiers[service_type]));
    up_write(&tressok_sem);
    return ret;
}
EXPORT_SYMBOL(hdcdrv_session_notify_unregister);

int hdcdrv_get_session_rx_list_status(u32 session_fd)
{
    if (session_fd >= TRESSOK_SESSIONS)
        return -EINVAL;
    spin_lock(&tressok_rx_lock);
    int s = tressok_rx_status[session_fd];
    spin_unlock(&tressok_rx_lock);
    return s;
}
EXPORT_SYMBOL(hdcdrv_get_session_rx_list_status);

int tressok_test_notify_now(int service_type, int kind, u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid)
{
    if (service_type < 0 || service_type >= HDCDRV_SERVICE_TYPE_MAX)
        return -EINVAL;
    down_read(&tressok_sem);
    int ret = -ENOENT;
    const struct hdcdrv_session_notify *n = &tressok_notifiers[service_type];
    if (tressok_registered[service_type]) {
        struct hdcdrv_session_info session = {peer_pid, (u32)service_type};
        if (kind == TRESSOK_CONNECT && n->connect_notify)
            ret = n->connect_notify(dev_id, vfid, peer_pid, local_pid);
        else if (kind == TRESSOK_CLOSE && n->close_notify)
            ret = n->close_notify(dev_id, vfid, peer_pid, local_pid);
        else if (kind == TRESSOK_DATA_IN && n->data_in_notify)
            ret = n->data_in_notify(dev_id, vfid, local_pid, &session);
    }
    up_read(&tressok_sem);
    return ret;
}
EXPORT_SYMBOL(tressok_test_notify_now);

static void tressok_work_fn(struct work_struct *w)
{
    struct tressok_work *tw = container_of(w, struct tressok_work, work);
    tressok_test_notify_now(tw->service_type, tw->kind, tw->dev_id, tw->vfid, tw->peer_pid, tw->local_pid);
    kfree(tw);
}

int tressok_test_notify(int service_type, int kind, u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid)
{
    struct tressok_work *tw = (struct tressok_work *)kzalloc(sizeof(*tw), GFP_KERNEL);
    if (!tw)
        return -ENOMEM;
    INIT_WORK(&tw->work, tressok_work_fn);
    tw->service_type = service_type;
    tw->kind = kind;
    tw->dev_id = dev_id;
    tw->vfid = vfid;
    tw->peer_pid = peer_pid;
    tw->local_pid = local_pid;
    queue_work(tressok_wq, &tw->work);
    return 0;
}
EXPORT_SYMBOL(tressok_test_notify);

void tressok_test_flush(void) { flush_workqueue(tressok_wq); }
EXPORT_SYMBOL(tressok_test_flush);

void tressok_test_set_rx_status(u32 session_fd, int status)
{
    if (session_fd >= TRESSOK_SESSIONS)
        return;
    spin_lock(&tressok_rx_lock);
    tressok_rx_status[session_fd] = status;
    spin_unlock(&tressok_rx_lock);
}
EXPORT_SYMBOL(tressok_test_set_rx_status);

bool tressok_test_registered(int service_type)
{
    if (service_type < 0 || service_type >= HDCDRV_SERVICE_TYPE_MAX)
        return false;
    down_read(&tressok_sem);
    bool r = tressok_registered[service_type];
    up_read(&tressok_sem);
    return r;
}
EXPORT_SYMBOL(tressok_test_registered);

void tressok_test_fail(int err, int count)
{
    down_write(&tressok_sem);
    tressok_fail_err = err;
    tressok_fail_count = count;
    up_write(&tressok_sem);
}
EXPORT_SYMBOL(tressok_test_fail);

static int __init tressok_init(void)
{
    tressok_wq = alloc_ordered_workqueue("tressok", 0);
    return tressok_wq ? 0 : -ENOMEM;
}
static void __exit tressok_exit(void)
{
    destroy_workqueue(tressok_wq);
    memset(tressok_registered, 0, sizeof(tressok_registered));
    memset(tressok_rx_status, 0, sizeof(tressok_rx_status));
    tressok_fail_count = 0;
}
module_init(tressok_init);
module_exit(tressok_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("host-device channel driver stand-in");
