// Device events on the host: the adapter table handed to the framework
// (subscribe, clean and mask on the device, the codes of its shared
// information zone, the stored events), the exception message a device
// sends, the route of distributed exceptions into the host black box and
// the per-device store of raised events that the save task fills.
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/kthread.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <devdrv_interface.h>
#include <helvast.h>
#include <yorbane.h>

#include "../../cadwenor/gornesh/torvelk3/devdrv_info.h"
#include "../../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../../core/dms_init.h"
#include "dms_event_adapt.h"

static_assert(sizeof(struct dms_event_node) == 360, "stored event node size");
static_assert(sizeof(struct devdrv_event_code) == sizeof(struct dms_event_code_entry), "event code entry size");

#define DMS_EVENT_MSG_LEN DEVDRV_MANAGER_MSG_LEN
#define DMS_EVENT_MSG_PAYLOAD 20
#define DMS_EVENT_MASK_OFFSET 24
#define DMS_EVENT_WAIT_MS 100
#define DMS_EVENT_MAX_DEV 64

static struct dms_event_adapt g_dms_event_adapt = {
    dms_event_subscribe_from_device,
    dms_event_clean_to_device,
    dms_event_mask_event_code,
    dms_get_event_code_from_bar,
    dms_get_health_code_from_bar,
    dms_distribute_all_devices_event_to_bar,
    dms_event_distribute_to_bar,
    devdrv_manager_container_logical_id_to_physical_id,
    dms_get_event_para,
};

static struct mutex g_hvdms_subscribe_status_mutex;
static struct task_struct *g_event_save_task;
static DEFINE_MUTEX(g_event_save_task_lock);
// Per device, under the device's store mutex: events dropped from a full
// store, and whether that was logged.
static u32 g_event_store_dropped[DMS_EVENT_MAX_DEV];

// ---- messages to the device

static inline u16 dms_msg_u16(const u8 *msg, unsigned off)
{
    u16 v;

    memcpy(&v, msg + off, sizeof(v));
    return v;
}

static inline void dms_msg_put_u32(u8 *msg, unsigned off, u32 v) { memcpy(msg + off, &v, sizeof(v)); }

// Builds and sends one event message: 0, 11 with no channel, 7 when the
// device did not answer (transport failure, result left at 26 or mark
// not kept). `subscribe` selects the subscribe message's log texts.
static int dms_event_msg_to_device(u32 phyid, u32 msg_id, u32 event_code, u32 mask, bool with_mask)
{
    u8 msg[DMS_EVENT_MSG_LEN];
    bool subscribe = msg_id == DMS_EVENT_MSG_SUBSCRIBE;
    u32 out_len = 0;
    u16 result;
    u16 valid;
    void *chan;
    int ret;

    memset(msg, 0, sizeof(msg));
    dms_msg_put_u32(msg, 0, phyid);
    dms_msg_put_u32(msg, 4, msg_id);
    valid = DEVDRV_MANAGER_MSG_VALID;
    memcpy(msg + 8, &valid, sizeof(valid));
    result = DEVDRV_MANAGER_MSG_INVALID_RESULT;
    memcpy(msg + 10, &result, sizeof(result));
    if (with_mask) {
        dms_msg_put_u32(msg, DMS_EVENT_MSG_PAYLOAD, event_code);
        dms_msg_put_u32(msg, DMS_EVENT_MASK_OFFSET, mask);
    }
    chan = devdrv_manager_get_no_trans_chan(phyid);
    if (!chan) {
        if (subscribe)
            dms_err("Get no trans chan failed. (phy_id=%u)\n", phyid);
        else
            dms_err("Get no trans failed. (phy_id=%u)\n", phyid);
        return DMS_EVENT_ERR_NO_CHAN;
    }
    ret = devdrv_sync_msg_send(chan, msg, DMS_EVENT_MSG_LEN, DMS_EVENT_MSG_LEN, &out_len);
    result = dms_msg_u16(msg, 10);
    valid = dms_msg_u16(msg, 8);
    if (ret != 0 || result == DEVDRV_MANAGER_MSG_INVALID_RESULT || valid != DEVDRV_MANAGER_MSG_VALID) {
        if (subscribe)
            dms_err("Send message to device failed. (dev_id=%u; result=%u; valid=0x%x; ret=%d)\n", phyid, result,
                    valid, ret);
        else
            dms_err("Send message to device failed. (phy_id=%u; result=%u; valid=0x%x; ret=%d)\n", phyid, result,
                    valid, ret);
        return DMS_EVENT_ERR_DEVICE;
    }
    return 0;
}

int dms_event_subscribe_from_device(u32 phyid)
{
    int ret = dms_event_msg_to_device(phyid, DMS_EVENT_MSG_SUBSCRIBE, 0, 0, false);

    if (ret == 0)
        dms_info("Subscribe from device success. (phy_id=%u)\n", phyid);
    return ret;
}
EXPORT_SYMBOL(dms_event_subscribe_from_device);

int dms_event_clean_to_device(u32 phyid)
{
    int ret = dms_event_msg_to_device(phyid, DMS_EVENT_MSG_CLEAN, 0, 0, false);

    if (ret == 0)
        dms_info("Clean event to device success. (phy_id=%u)\n", phyid);
    return ret;
}
EXPORT_SYMBOL(dms_event_clean_to_device);

int dms_event_mask_to_device(u32 phyid, u32 event_code, u32 mask)
{
    int ret = dms_event_msg_to_device(phyid, DMS_EVENT_MSG_MASK, event_code, mask, true);

    if (ret == 0)
        dms_info("Mask event to device success. (phyid=%u; event_code=0x%x; mask=%u)\n", phyid, event_code, mask);
    return ret;
}
EXPORT_SYMBOL(dms_event_mask_to_device);

int dms_event_mask_event_code(u32 phyid, u32 event_code, u32 mask)
{
    int ret;

    mask &= 0xFFu;
    ret = dms_event_mask_by_phyid(phyid, event_code, mask);
    if (ret) {
        dms_err("Mask event code in host failed. (phyid=%u; event_code=0x%x; mask=%u; ret=%d)\n", phyid, event_code,
                mask, ret);
        return ret;
    }
    ret = dms_event_mask_to_device(phyid, event_code, mask);
    if (ret)
        dms_err("Mask event code to device failed. (phyid=%u; event_code=0x%x; mask=%u; ret=%d)\n", phyid,
                event_code, mask, ret);
    return ret;
}
EXPORT_SYMBOL(dms_event_mask_event_code);

// ---- the device's shared information zone

int dms_get_event_code_from_bar(u32 devid, u32 *health_code, u32 health_len, struct dms_event_code_entry *event_code,
                                u32 event_len)
{
    int ret = devmng_dms_get_event_code(devid, health_code, health_len, (struct devdrv_event_code *)event_code,
                                        event_len);

    return ret ? DMS_EVENT_ERR_DEVICE : 0;
}
EXPORT_SYMBOL(dms_get_event_code_from_bar);

int dms_get_health_code_from_bar(u32 devid, u32 *health_code, u32 health_len)
{
    return devmng_dms_get_health_code(devid, health_code, health_len) ? DMS_EVENT_ERR_DEVICE : 0;
}
EXPORT_SYMBOL(dms_get_health_code_from_bar);

// No distribution into the device's zone is made from the host.
int dms_distribute_all_devices_event_to_bar(void) { return 0; }
EXPORT_SYMBOL(dms_distribute_all_devices_event_to_bar);

int dms_event_distribute_to_bar(struct dms_event_para *event)
{
    (void)event;
    return 0;
}
EXPORT_SYMBOL(dms_event_distribute_to_bar);

// ---- exceptions from the device and into the black box

int dms_event_get_exception_from_device(void *msg, u32 *ack_len)
{
    u8 *m = (u8 *)msg;
    struct dms_event_para event;
    u32 dev_id;
    u16 valid;
    u16 done = DEVDRV_MANAGER_MSG_VALID;
    int ret;

    if (!m || !ack_len)
        return DMS_EVENT_ERR_MSG;
    memcpy(&dev_id, m, sizeof(dev_id));
    valid = dms_msg_u16(m, 8);
    if (dev_id >= DMS_EVENT_MAX_DEV || valid != DMS_EVENT_MSG_D2H_MARK) {
        dms_err("Invalid message from device. (dev_id=%u; valid=%u)\n", dev_id, valid);
        return DMS_EVENT_ERR_MSG;
    }
    *ack_len = DMS_EVENT_MSG_LEN;
    memcpy(&event, m + DMS_EVENT_MSG_PAYLOAD, sizeof(event));
    event.deviceid = (u16)dev_id;
    event.notify_serial_num = dms_event_get_notify_serial_num(dev_id);
    memcpy(m + DMS_EVENT_MSG_PAYLOAD, &event, sizeof(event));
    ret = dms_event_distribute_handle(&event, 0);
    if (ret) {
        dms_err("Distribute handle failed. (dev_id=%u; ret=%d)\n", dev_id, ret);
        return ret;
    }
    dms_debug("Get event from device success. (phy_id=%u; event_id=0x%x)\n", dev_id, event.event_id);
    memcpy(m + 10, &done, sizeof(done));
    return 0;
}

int dms_event_box_add_exception(u32 devid, u32 code, u64 sec, u32 nsec)
{
    return devdrv_host_black_box_add_exception(devid, code, sec, nsec, NULL);
}
EXPORT_SYMBOL(dms_event_box_add_exception);

// ---- the per-device store

// The bytes that tell events apart: 4..15, 16, 18..20, 24..25, 28..31.
bool dms_event_same(const struct dms_event_para *a, const struct dms_event_para *b)
{
    static const struct {
        u8 from, len;
    } spans[] = {{4, 12}, {16, 1}, {18, 3}, {24, 2}, {28, 4}};
    const u8 *x = (const u8 *)a;
    const u8 *y = (const u8 *)b;
    size_t i;

    for (i = 0; i < ARRAY_SIZE(spans); i++)
        if (memcmp(x + spans[i].from, y + spans[i].from, spans[i].len) != 0)
            return false;
    return true;
}
EXPORT_SYMBOL(dms_event_same);

static struct dms_event_node *dms_event_find_locked(struct dms_dev_event_holder *h, const struct dms_event_para *e)
{
    struct dms_event_node *n;

    list_for_each_entry(n, &h->head, list)
        if (dms_event_same(&n->event, e))
            return n;
    return NULL;
}

// A full store gives up its oldest event (the list's tail) for the new
// one; the first drop of a device is logged, every drop counted.
static void dms_event_store_make_room_locked(struct dms_dev_event_holder *h, u32 dev_id)
{
    struct dms_event_node *old;

    if (h->event_num < DMS_EVENT_STORE_MAX || list_empty(&h->head))
        return;
    old = list_last_entry(&h->head, struct dms_event_node, list);
    list_del(&old->list);
    h->event_num--;
    if (g_event_store_dropped[dev_id]++ == 0)
        dms_warn("Event store full, oldest events dropped. (dev_id=%u; max=%u; event_id=0x%x)\n", dev_id,
                 DMS_EVENT_STORE_MAX, old->event.event_id);
    kfree(old);
}

int dms_add_event_in_local(struct dms_event_para *event)
{
    struct dms_dev_event_holder *h;
    struct dms_event_node *node;
    u32 dev_id = event->deviceid;
    int ret;

    if (dev_id >= DMS_EVENT_MAX_DEV) {
        dms_err("Invalid device id. (dev_id=%u; event_id=0x%x)\n", dev_id, event->event_id);
        return DMS_EVENT_ERR_DEVID;
    }
    h = dms_get_device_event(dev_id);
    if (!h) {
        dms_err("device_fault_info is NULL. (dev_id=%u)\n", dev_id);
        return DMS_EVENT_ERR_DEVID;
    }
    mutex_lock(&h->lock);
    if (dms_event_find_locked(h, event)) {
        mutex_unlock(&h->lock);
        return 0;
    }
    node = (struct dms_event_node *)kzalloc(sizeof(*node), GFP_KERNEL);
    if (!node) {
        mutex_unlock(&h->lock);
        dms_err("Malloc memory failed!\n");
        return DMS_EVENT_ERR_NOMEM;
    }
    ret = memcpy_s(&node->event, sizeof(node->event), event, sizeof(*event));
    if (ret) {
        dms_err("Call memcpy_s failed. (dev_id=%u, event_id=0x%x, ret=%d)\n", dev_id, event->event_id, ret);
        mutex_unlock(&h->lock);
        kfree(node);
        return ret;
    }
    dms_event_store_make_room_locked(h, dev_id);
    list_add(&node->list, &h->head);
    h->event_num++;
    mutex_unlock(&h->lock);
    dms_info("save an event succ. (event_id=0x%x, dev_id=%u)\n", event->event_id, dev_id);
    return 0;
}
EXPORT_SYMBOL(dms_add_event_in_local);

int dms_del_event_in_local(struct dms_event_para *event)
{
    struct dms_dev_event_holder *h;
    struct dms_event_node *node;
    u32 dev_id = event->deviceid;

    if (dev_id >= DMS_EVENT_MAX_DEV) {
        dms_err("Invalid device id. (dev_id=%u; event_id=%u)\n", dev_id, event->event_id);
        return DMS_EVENT_ERR_MSG;
    }
    h = dms_get_device_event(dev_id);
    if (!h) {
        dms_err("device_fault_info is NULL. (dev_id=%u)\n", dev_id);
        return DMS_EVENT_ERR_DEVID;
    }
    mutex_lock(&h->lock);
    node = dms_event_find_locked(h, event);
    if (!node) {
        mutex_unlock(&h->lock);
        dms_warn("cannot find the event node. (event_id=0x%x, dev_id=%u)\n", event->event_id, dev_id);
        return 0;
    }
    list_del(&node->list);
    h->event_num--;
    mutex_unlock(&h->lock);
    kfree(node);
    dms_info("delete an event succ. (event_id=0x%x, dev_id=%u)\n", event->event_id, dev_id);
    return 0;
}
EXPORT_SYMBOL(dms_del_event_in_local);

int dms_save_remote_event_in_local(struct dms_event_para *event)
{
    if (event->assertion == 1)
        return dms_add_event_in_local(event);
    if (event->assertion == 0)
        return dms_del_event_in_local(event);
    return 0;
}
EXPORT_SYMBOL(dms_save_remote_event_in_local);

int dms_get_event_para(u32 devid, struct dms_event_para *buf, u32 max, u32 *count)
{
    struct dms_dev_event_holder *h = dms_get_device_event(devid);
    struct dms_event_node *n;
    u32 copied = 0;
    int ret;

    if (!h) {
        dms_err("device_event is NULL. (dev_id=%u)\n", devid);
        return DMS_EVENT_ERR_DEVICE;
    }
    if (!count || (max && !buf)) {
        dms_err("Invalid parameter. (dev_id=%u; buf=%s; count=%s)\n", devid, buf ? "OK" : "NULL",
                count ? "OK" : "NULL");
        return DMS_EVENT_ERR_DEVICE;
    }
    mutex_lock(&h->lock);
    list_for_each_entry(n, &h->head, list) {
        if (copied >= max)
            break;
        ret = memcpy_s(&buf[copied], sizeof(buf[copied]), &n->event, sizeof(n->event));
        if (ret) {
            mutex_unlock(&h->lock);
            dms_err("Call memcpy_s failed. (ret=%d)\n", ret);
            return DMS_EVENT_ERR_DEVICE;
        }
        copied++;
    }
    mutex_unlock(&h->lock);
    *count = copied;
    return 0;
}
EXPORT_SYMBOL(dms_get_event_para);

u32 dms_event_store_dropped(u32 devid)
{
    struct dms_dev_event_holder *h = dms_get_device_event(devid);
    u32 n;

    if (!h || devid >= DMS_EVENT_MAX_DEV)
        return 0;
    mutex_lock(&h->lock);
    n = g_event_store_dropped[devid];
    mutex_unlock(&h->lock);
    return n;
}
EXPORT_SYMBOL(dms_event_store_dropped);

// The stored events go with the module that allocated them.
static void dms_event_store_free(void)
{
    struct dms_event_node *n, *tmp;
    u32 i;

    for (i = 0; i < DMS_EVENT_MAX_DEV; i++) {
        struct dms_dev_event_holder *h = dms_get_device_event(i);
        if (!h)
            continue;
        mutex_lock(&h->lock);
        list_for_each_entry_safe(n, tmp, &h->head, list) {
            list_del(&n->list);
            kfree(n);
        }
        h->event_num = 0;
        g_event_store_dropped[i] = 0;
        mutex_unlock(&h->lock);
    }
}

// ---- the save task

static int dms_save_exception_in_local(void *data)
{
    struct dms_event_para event;

    (void)data;
    memset(&event, 0, sizeof(event));
    dms_info("dms save remote exception in local task start\n");
    while (!kthread_should_stop()) {
        if (dms_event_get_exception(&event, DMS_EVENT_WAIT_MS) != 0)
            continue;
        (void)dms_save_remote_event_in_local(&event);
    }
    dms_event_release_proc(current->pid);
    dms_info("dms save remote exception in local task exit\n");
    return 0;
}

int dms_remote_event_save_in_local_init(void)
{
    struct task_struct *t;

    mutex_lock(&g_event_save_task_lock);
    if (g_event_save_task) {
        mutex_unlock(&g_event_save_task_lock);
        return 0;
    }
    t = kthread_create(dms_save_exception_in_local, NULL, "dms_save_exception_task");
    if (IS_ERR_OR_NULL(t)) {
        mutex_unlock(&g_event_save_task_lock);
        dms_err("kthread_create failed.\n");
        return DMS_EVENT_ERR_DEVICE;
    }
    g_event_save_task = t;
    wake_up_process(t);
    mutex_unlock(&g_event_save_task_lock);
    return 0;
}
EXPORT_SYMBOL(dms_remote_event_save_in_local_init);

void dms_remote_event_save_in_local_exit(void)
{
    mutex_lock(&g_event_save_task_lock);
    if (g_event_save_task) {
        (void)kthread_stop(g_event_save_task);
        g_event_save_task = NULL;
    }
    mutex_unlock(&g_event_save_task_lock);
}
EXPORT_SYMBOL(dms_remote_event_save_in_local_exit);

bool dms_remote_event_save_running(void)
{
    bool running;

    mutex_lock(&g_event_save_task_lock);
    running = g_event_save_task != NULL;
    mutex_unlock(&g_event_save_task_lock);
    return running;
}
EXPORT_SYMBOL(dms_remote_event_save_running);

// ---- start and stop

int dms_event_adapt_init(void)
{
    dms_event_set_add_exception_handle(dms_event_box_add_exception);
    mutex_init(&g_hvdms_subscribe_status_mutex);
    (void)smf_event_adapt_init(&g_dms_event_adapt);
    return 0;
}

void dms_event_adapt_exit(void)
{
    dms_event_set_add_exception_handle(NULL);
    smf_event_adapt_uninit();
    // A save task still running would outlive the module's code, and its
    // stored events its allocations.
    dms_remote_event_save_in_local_exit();
    dms_event_store_free();
}
