// Events of the device-management framework: per-device masks and serial
// numbers, distribution to subscribers, the black-box handler and the
// exception queue, the devices' event stores and the device manager's
// adapter table, with the diagnostic texts of the subscriptions.
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/wait.h>

#include "../standin_journal/standin_journal.h"

#include "grottel.h"
#include "grottel_internal.h"

static_assert(sizeof(struct dms_event_para) == DMS_EVENT_PARA_LEN, "event record size");
static_assert(offsetof(struct dms_event_para, deviceid) == 12, "device id offset");
static_assert(offsetof(struct dms_event_para, assertion) == 22, "assertion offset");
static_assert(offsetof(struct dms_event_para, notify_serial_num) == 32, "serial offset");

#define GROTTEL_PAGE 4096
#define GROTTEL_DISTRIBUTE_MAX 4096

struct grottel_queued {
    struct list_head node;
    struct dms_event_para event;
};

struct grottel_queue {
    struct list_head head;
    u32 len;
    u32 dropped;
};

struct grottel_subscriber {
    bool used;
    int pid;
    u32 dev_id;  // or GROTTEL_ALL_DEVICES
    struct grottel_queue q;
};

struct grottel_mask {
    u32 code;
    u8 mask;
};

// Queues, subscribers, masks and serial numbers.
static DEFINE_MUTEX(grottel_ev_lock);
static DECLARE_WAIT_QUEUE_HEAD(grottel_ev_wq);
static struct grottel_queue grottel_exceptions;
static struct grottel_subscriber grottel_subs[DMS_EVENT_SUBSCRIBER_MAX];
static struct grottel_mask grottel_dev_masks[DMS_MAX_DEV_NUM][DMS_EVENT_MASK_MAX];
static u32 grottel_dev_nmasks[DMS_MAX_DEV_NUM];
static u32 grottel_serial[DMS_MAX_DEV_NUM];
static struct standin_journal grottel_dist = {NULL, 0, 0, 0, &grottel_ev_lock};
static u32 grottel_nblack;
static dms_add_exception_handle grottel_black_handle;

static struct dms_dev_event_holder grottel_holders[DMS_MAX_DEV_NUM];

// The adapter table: calls hold it for reading, uninit for writing.
static DECLARE_RWSEM(grottel_adapt_sem);
static struct dms_event_adapt *grottel_adapt;

static void grottel_queue_init(struct grottel_queue *q)
{
    INIT_LIST_HEAD(&q->head);
    q->len = 0;
    q->dropped = 0;
}

static void grottel_queue_free(struct grottel_queue *q)
{
    struct grottel_queued *e, *tmp;

    list_for_each_entry_safe(e, tmp, &q->head, node) {
        list_del(&e->node);
        kfree(e);
    }
    q->len = 0;
}

// Appends a copy (the node is allocated by the caller); a full queue drops
// its oldest entry and counts it. Under grottel_ev_lock.
static void grottel_queue_push(struct grottel_queue *q, struct grottel_queued *e)
{
    if (q->len >= DMS_EVENT_QUEUE_MAX) {
        struct grottel_queued *old = list_first_entry(&q->head, struct grottel_queued, node);
        list_del(&old->node);
        kfree(old);
        q->len--;
        q->dropped++;
    }
    list_add_tail(&e->node, &q->head);
    q->len++;
}

static bool grottel_queue_pop(struct grottel_queue *q, struct dms_event_para *out)
{
    struct grottel_queued *e;

    if (list_empty(&q->head))
        return false;
    e = list_first_entry(&q->head, struct grottel_queued, node);
    list_del(&e->node);
    q->len--;
    *out = e->event;
    kfree(e);
    return true;
}

static bool grottel_dev_masked_locked(u32 dev, u32 code)
{
    u32 i;

    for (i = 0; i < grottel_dev_nmasks[dev]; i++)
        if (grottel_dev_masks[dev][i].code == code)
            return grottel_dev_masks[dev][i].mask != 0;
    return false;
}

void dms_event_set_add_exception_handle(dms_add_exception_handle handle)
{
    mutex_lock(&grottel_ev_lock);
    grottel_black_handle = handle;
    mutex_unlock(&grottel_ev_lock);
}
EXPORT_SYMBOL(dms_event_set_add_exception_handle);

int dms_event_mask_by_phyid(u32 phyid, u32 event_code, u32 mask)
{
    u32 i;
    int ret = 0;

    if (phyid >= DMS_MAX_DEV_NUM)
        return -EINVAL;
    mutex_lock(&grottel_ev_lock);
    for (i = 0; i < grottel_dev_nmasks[phyid] && grottel_dev_masks[phyid][i].code != event_code; i++)
        ;
    if (i < grottel_dev_nmasks[phyid]) {
        if (mask & 0xFF)
            grottel_dev_masks[phyid][i].mask = (u8)mask;
        else
            grottel_dev_masks[phyid][i] = grottel_dev_masks[phyid][--grottel_dev_nmasks[phyid]];
    } else if (mask & 0xFF) {
        if (grottel_dev_nmasks[phyid] == DMS_EVENT_MASK_MAX) {
            ret = -ENOSPC;
        } else {
            grottel_dev_masks[phyid][i].code = event_code;
            grottel_dev_masks[phyid][i].mask = (u8)mask;
            grottel_dev_nmasks[phyid]++;
        }
    }
    mutex_unlock(&grottel_ev_lock);
    return ret;
}
EXPORT_SYMBOL(dms_event_mask_by_phyid);

u32 dms_event_get_notify_serial_num(u32 dev_id)
{
    u32 n;

    if (dev_id >= DMS_MAX_DEV_NUM)
        return 0;
    mutex_lock(&grottel_ev_lock);
    n = ++grottel_serial[dev_id];
    if (n == 0)  // 0 stands for "none": skip it when the counter wraps
        n = ++grottel_serial[dev_id];
    mutex_unlock(&grottel_ev_lock);
    return n;
}
EXPORT_SYMBOL(dms_event_get_notify_serial_num);

static struct grottel_queued *grottel_copy(const struct dms_event_para *event)
{
    struct grottel_queued *e = (struct grottel_queued *)kzalloc(sizeof(*e), GFP_KERNEL);

    if (e)
        e->event = *event;
    return e;
}

int dms_event_distribute_handle(struct dms_event_para *event, u32 mode)
{
    struct grottel_queued *copies[DMS_EVENT_SUBSCRIBER_MAX + 1] = {NULL};
    dms_add_exception_handle black = NULL;
    struct grottel_distribute_rec *r;
    bool masked;
    u32 dev;
    u32 i, n = 0;
    int ret = 0;

    if (!event || event->deviceid >= DMS_MAX_DEV_NUM)
        return -EINVAL;
    dev = event->deviceid;
    masked = grottel_code_masked(event->event_id);
    // Copies are made before the lock is taken, so nothing is half
    // delivered when memory runs out.
    mutex_lock(&grottel_ev_lock);
    masked = masked || grottel_dev_masked_locked(dev, event->event_id);
    for (i = 0; i < DMS_EVENT_SUBSCRIBER_MAX; i++)
        n += grottel_subs[i].used ? 1 : 0;
    mutex_unlock(&grottel_ev_lock);
    if (!masked)
        for (i = 0; i <= n; i++) {
            copies[i] = grottel_copy(event);
            if (!copies[i]) {
                ret = -ENOMEM;
                goto out_free;
            }
        }

    mutex_lock(&grottel_ev_lock);
    r = (struct grottel_distribute_rec *)standin_journal_append_locked(&grottel_dist);
    if (r) {
        r->event_id = event->event_id;
        r->deviceid = event->deviceid;
        r->serial = event->notify_serial_num;
        r->mode = mode;
        r->masked = masked;
    }
    if (!masked) {
        u32 k = 0;

        grottel_queue_push(&grottel_exceptions, copies[k++]);
        for (i = 0; i < DMS_EVENT_SUBSCRIBER_MAX; i++) {
            struct grottel_subscriber *s = &grottel_subs[i];
            // A subscriber that came since the count gets the event from
            // the next distribution on.
            if (!s->used || k > n)
                continue;
            if (s->dev_id == GROTTEL_ALL_DEVICES || s->dev_id == dev)
                grottel_queue_push(&s->q, copies[k++]);
        }
        for (; k <= n; k++) {
            kfree(copies[k]);
        }
        if (event->assertion == 1)
            black = grottel_black_handle;
    }
    mutex_unlock(&grottel_ev_lock);
    wake_up_all(&grottel_ev_wq);
    if (black) {
        u64 now = ktime_get_real_ns();
        (void)black(dev, event->event_id, now / 1000000000ull, (u32)(now % 1000000000ull));
        mutex_lock(&grottel_ev_lock);
        grottel_nblack++;
        mutex_unlock(&grottel_ev_lock);
    }
    return 0;

out_free:
    for (i = 0; i <= n; i++)
        kfree(copies[i]);
    return ret;
}
EXPORT_SYMBOL(dms_event_distribute_handle);

struct dms_dev_event_holder *dms_get_device_event(u32 dev_id)
{
    return dev_id < DMS_MAX_DEV_NUM ? &grottel_holders[dev_id] : NULL;
}
EXPORT_SYMBOL(dms_get_device_event);

static bool grottel_exception_ready(void)
{
    bool ready;

    mutex_lock(&grottel_ev_lock);
    ready = grottel_exceptions.len != 0;
    mutex_unlock(&grottel_ev_lock);
    return ready;
}

int dms_event_get_exception(struct dms_event_para *event, u32 timeout_ms)
{
    long left;
    bool got;

    if (!event)
        return -EINVAL;
    for (;;) {
        mutex_lock(&grottel_ev_lock);
        got = grottel_queue_pop(&grottel_exceptions, event);
        mutex_unlock(&grottel_ev_lock);
        if (got)
            return 0;
        if (timeout_ms == 0)
            return -ETIMEDOUT;
        left = wait_event_interruptible_timeout(grottel_ev_wq, grottel_exception_ready(),
                                                msecs_to_jiffies(timeout_ms));
        if (left < 0)
            return (int)left;
        if (left == 0)
            return -ETIMEDOUT;
        // Another reader may have taken it: look again, with no more wait.
        timeout_ms = 0;
        mutex_lock(&grottel_ev_lock);
        got = grottel_queue_pop(&grottel_exceptions, event);
        mutex_unlock(&grottel_ev_lock);
        if (got)
            return 0;
        return -ETIMEDOUT;
    }
}
EXPORT_SYMBOL(dms_event_get_exception);

int smf_event_adapt_init(struct dms_event_adapt *ops)
{
    if (!ops)
        return -EINVAL;
    down_write(&grottel_adapt_sem);
    grottel_adapt = ops;
    up_write(&grottel_adapt_sem);
    return 0;
}
EXPORT_SYMBOL(smf_event_adapt_init);

void smf_event_adapt_uninit(void)
{
    down_write(&grottel_adapt_sem);
    grottel_adapt = NULL;
    up_write(&grottel_adapt_sem);
}
EXPORT_SYMBOL(smf_event_adapt_uninit);

int grottel_adapt_call(int (*fn)(struct dms_event_adapt *ops, void *arg), void *arg)
{
    int ret = -ENODEV;

    if (!fn)
        return -EINVAL;
    down_read(&grottel_adapt_sem);
    if (grottel_adapt)
        ret = fn(grottel_adapt, arg);
    up_read(&grottel_adapt_sem);
    return ret;
}
EXPORT_SYMBOL(grottel_adapt_call);

bool grottel_adapt_set(void)
{
    bool set;

    down_read(&grottel_adapt_sem);
    set = grottel_adapt != NULL;
    up_read(&grottel_adapt_sem);
    return set;
}
EXPORT_SYMBOL(grottel_adapt_set);

int grottel_subscribe(int pid, u32 dev_id)
{
    int ret = -ENOSPC;
    u32 i;

    if (dev_id != GROTTEL_ALL_DEVICES && dev_id >= DMS_MAX_DEV_NUM)
        return -EINVAL;
    mutex_lock(&grottel_ev_lock);
    for (i = 0; i < DMS_EVENT_SUBSCRIBER_MAX; i++)
        if (grottel_subs[i].used && grottel_subs[i].pid == pid) {
            ret = -EEXIST;
            goto out;
        }
    for (i = 0; i < DMS_EVENT_SUBSCRIBER_MAX; i++)
        if (!grottel_subs[i].used) {
            grottel_subs[i].used = true;
            grottel_subs[i].pid = pid;
            grottel_subs[i].dev_id = dev_id;
            grottel_queue_init(&grottel_subs[i].q);
            ret = 0;
            break;
        }
out:
    mutex_unlock(&grottel_ev_lock);
    return ret;
}
EXPORT_SYMBOL(grottel_subscribe);

static struct grottel_subscriber *grottel_sub_find_locked(int pid)
{
    u32 i;

    for (i = 0; i < DMS_EVENT_SUBSCRIBER_MAX; i++)
        if (grottel_subs[i].used && grottel_subs[i].pid == pid)
            return &grottel_subs[i];
    return NULL;
}

int grottel_subscriber_get(int pid, struct dms_event_para *event)
{
    struct grottel_subscriber *s;
    int ret;

    if (!event)
        return -EINVAL;
    mutex_lock(&grottel_ev_lock);
    s = grottel_sub_find_locked(pid);
    if (!s)
        ret = -ENOENT;
    else
        ret = grottel_queue_pop(&s->q, event) ? 0 : -EAGAIN;
    mutex_unlock(&grottel_ev_lock);
    return ret;
}
EXPORT_SYMBOL(grottel_subscriber_get);

u32 grottel_subscriber_pending(int pid)
{
    struct grottel_subscriber *s;
    u32 n;

    mutex_lock(&grottel_ev_lock);
    s = grottel_sub_find_locked(pid);
    n = s ? s->q.len : 0;
    mutex_unlock(&grottel_ev_lock);
    return n;
}
EXPORT_SYMBOL(grottel_subscriber_pending);

void grottel_event_release(int pid)
{
    struct grottel_subscriber *s;

    mutex_lock(&grottel_ev_lock);
    s = grottel_sub_find_locked(pid);
    if (s) {
        grottel_queue_free(&s->q);
        s->used = false;
    }
    mutex_unlock(&grottel_ev_lock);
}

u32 grottel_distribute_count(void) { return standin_journal_count(&grottel_dist); }
EXPORT_SYMBOL(grottel_distribute_count);

int grottel_distribute_get(u32 index, struct grottel_distribute_rec *out)
{
    return standin_journal_get(&grottel_dist, index, out);
}
EXPORT_SYMBOL(grottel_distribute_get);

u32 grottel_exception_dropped(void) { return standin_read_locked(&grottel_ev_lock, &grottel_exceptions.dropped); }
EXPORT_SYMBOL(grottel_exception_dropped);

u32 grottel_black_box_count(void) { return standin_read_locked(&grottel_ev_lock, &grottel_nblack); }
EXPORT_SYMBOL(grottel_black_box_count);

// "subscribe handles: <n>" then one line per subscriber:
// "pid <pid> dev <id|all> pending <n> dropped <n>".
ssize_t dms_event_dfx_subscribe_handle_show(char *buf)
{
    u32 i, n = 0;
    int len;

    mutex_lock(&grottel_ev_lock);
    for (i = 0; i < DMS_EVENT_SUBSCRIBER_MAX; i++)
        n += grottel_subs[i].used ? 1 : 0;
    len = scnprintf(buf, GROTTEL_PAGE, "subscribe handles: %u\n", n);
    for (i = 0; i < DMS_EVENT_SUBSCRIBER_MAX; i++) {
        struct grottel_subscriber *s = &grottel_subs[i];
        if (!s->used)
            continue;
        if (s->dev_id == GROTTEL_ALL_DEVICES)
            len += scnprintf(buf + len, GROTTEL_PAGE - len, "pid %d dev all pending %u dropped %u\n", s->pid, s->q.len,
                             s->q.dropped);
        else
            len += scnprintf(buf + len, GROTTEL_PAGE - len, "pid %d dev %u pending %u dropped %u\n", s->pid, s->dev_id,
                             s->q.len, s->q.dropped);
    }
    len += scnprintf(buf + len, GROTTEL_PAGE - len, "exception queue %u dropped %u\n", grottel_exceptions.len,
                     grottel_exceptions.dropped);
    mutex_unlock(&grottel_ev_lock);
    return len;
}
EXPORT_SYMBOL(dms_event_dfx_subscribe_handle_show);

// "subscribe processes: <n>" then the subscribing pids, one a line.
ssize_t dms_event_dfx_subscribe_process_show(char *buf)
{
    u32 i, n = 0;
    int len;

    mutex_lock(&grottel_ev_lock);
    for (i = 0; i < DMS_EVENT_SUBSCRIBER_MAX; i++)
        n += grottel_subs[i].used ? 1 : 0;
    len = scnprintf(buf, GROTTEL_PAGE, "subscribe processes: %u\n", n);
    for (i = 0; i < DMS_EVENT_SUBSCRIBER_MAX; i++)
        if (grottel_subs[i].used)
            len += scnprintf(buf + len, GROTTEL_PAGE - len, "%d\n", grottel_subs[i].pid);
    mutex_unlock(&grottel_ev_lock);
    return len;
}
EXPORT_SYMBOL(dms_event_dfx_subscribe_process_show);

void grottel_event_init(void)
{
    u32 i;

    grottel_queue_init(&grottel_exceptions);
    memset(grottel_subs, 0, sizeof(grottel_subs));
    memset(grottel_dev_nmasks, 0, sizeof(grottel_dev_nmasks));
    memset(grottel_serial, 0, sizeof(grottel_serial));
    grottel_nblack = 0;
    grottel_black_handle = NULL;
    grottel_adapt = NULL;
    standin_journal_set_storage(&grottel_dist, kcalloc(GROTTEL_DISTRIBUTE_MAX, sizeof(struct grottel_distribute_rec), GFP_KERNEL),
                                sizeof(struct grottel_distribute_rec), GROTTEL_DISTRIBUTE_MAX);
    for (i = 0; i < DMS_MAX_DEV_NUM; i++) {
        INIT_LIST_HEAD(&grottel_holders[i].head);
        grottel_holders[i].event_num = 0;
        mutex_init(&grottel_holders[i].lock);
    }
}

void grottel_event_exit(void)
{
    u32 i;

    grottel_queue_free(&grottel_exceptions);
    for (i = 0; i < DMS_EVENT_SUBSCRIBER_MAX; i++)
        if (grottel_subs[i].used)
            grottel_queue_free(&grottel_subs[i].q);
    memset(grottel_subs, 0, sizeof(grottel_subs));
    kfree(grottel_dist.recs);
    standin_journal_set_storage(&grottel_dist, NULL, 0, 0);
}
