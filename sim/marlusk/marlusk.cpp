// The event-scheduler stand-in: copies of submitted events queued per
// destination process.
#include <linux/errno.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "marlusk.h"

// Each submitted event becomes one allocation holding record and message, appended to a single
// list shared by all processes. A take searches that list by pid, so a process's events come out
// in submission order. The event then moves to marlusk_taken, which keeps it alive until the next
// successful take or unload. The lock covers the list, that pointer and the injected failures.
struct marlusk_event {
    struct list_head node;
    int pid;
    u32 dev_id;
    u8 record[DVPP_SCHED_EVENT_SIZE];
    u32 msg_len;
    u8 msg[];
};
static LIST_HEAD(marlusk_queue);
static DEFINE_SPINLOCK(marlusk_lock);
static int marlusk_fail_err, marlusk_fail_count;
static struct marlusk_event *marlusk_taken;  // the last event handed to a test

// Call with marlusk_lock held. Walks the whole queue, as no count is kept per process.
static int marlusk_count_locked(int pid)
{
    int n = 0;
    struct marlusk_event *e;
    list_for_each_entry(e, &marlusk_queue, node)
        n += e->pid == pid;
    return n;
}

int sched_submit_event(u32 dev_id, const void *event)
{
    if (!event)
        return -EINVAL;
    const u8 *rec = (const u8 *)event;
    u32 pid, len;
    u64 msg;
    memcpy(&pid, rec + DVPP_EVENT_PID_OFF, 4);
    memcpy(&len, rec + DVPP_EVENT_MSG_LEN_OFF, 4);
    memcpy(&msg, rec + DVPP_EVENT_MSG_OFF, 8);
    // An empty message may have a null pointer, a non-empty one may not. The length limit also
    // bounds the allocation below.
    if (len > MARLUSK_MSG_MAX || (len && !msg))
        return -EINVAL;
    // The message lives in the submitter's frame: copied now.
    struct marlusk_event *e = (struct marlusk_event *)kzalloc(sizeof(*e) + len, GFP_ATOMIC);
    if (!e)
        return -ENOMEM;
    e->pid = (int)pid;
    e->dev_id = dev_id;
    memcpy(e->record, rec, DVPP_SCHED_EVENT_SIZE);
    e->msg_len = len;
    if (len)
        memcpy(e->msg, (const void *)(uintptr_t)msg, len);
    // Points the stored record at the copy, so a reader never follows the submitter's pointer,
    // which may be stale by then.
    u64 own = (u64)(uintptr_t)e->msg;
    memcpy(e->record + DVPP_EVENT_MSG_OFF, &own, 8);
    unsigned long flags;
    spin_lock_irqsave(&marlusk_lock, flags);
    int ret = 0;
    // An injected failure comes before the limit check; malformed events returned earlier and do
    // not use one up. With 1023 events queued for a pid one more fits, at 1024 the result is
    // -ENOSPC.
    if (marlusk_fail_count > 0) {
        marlusk_fail_count--;
        ret = marlusk_fail_err;
    } else if (marlusk_count_locked((int)pid) >= MARLUSK_QUEUE_MAX) {
        ret = -ENOSPC;
    } else {
        list_add_tail(&e->node, &marlusk_queue);
    }
    spin_unlock_irqrestore(&marlusk_lock, flags);
    if (ret)
        kfree(e);
    return ret;
}
EXPORT_SYMBOL(sched_submit_event);

int marlusk_test_take(int pid, void *event96, u32 *dev_id, void *msg, u32 msg_cap)
{
    struct marlusk_event *found = NULL, *e;
    unsigned long flags;
    spin_lock_irqsave(&marlusk_lock, flags);
    list_for_each_entry(e, &marlusk_queue, node) {
        if (e->pid == pid) {
            found = e;
            // Deleting under the plain iterator works only because the loop breaks at once.
            list_del(&e->node);
            break;
        }
    }
    // A take that finds nothing leaves the previously taken event valid.
    struct marlusk_event *old = found ? marlusk_taken : NULL;
    if (found)
        marlusk_taken = found;
    spin_unlock_irqrestore(&marlusk_lock, flags);
    kfree(old);
    if (!found)
        return -ENOENT;
    if (event96)
        memcpy(event96, found->record, DVPP_SCHED_EVENT_SIZE);
    if (dev_id)
        *dev_id = found->dev_id;
    if (msg)
        memcpy(msg, found->msg, found->msg_len < msg_cap ? found->msg_len : msg_cap);
    // The full length even when the copy was cut: a 100-byte message with msg_cap 16 copies 16
    // bytes and returns 100.
    return (int)found->msg_len;
}
EXPORT_SYMBOL(marlusk_test_take);

int marlusk_test_count(int pid)
{
    unsigned long flags;
    spin_lock_irqsave(&marlusk_lock, flags);
    int n = marlusk_count_locked(pid);
    spin_unlock_irqrestore(&marlusk_lock, flags);
    return n;
}
EXPORT_SYMBOL(marlusk_test_count);

void marlusk_test_fail(int err, int count)
{
    unsigned long flags;
    spin_lock_irqsave(&marlusk_lock, flags);
    marlusk_fail_err = err;
    marlusk_fail_count = count;
    spin_unlock_irqrestore(&marlusk_lock, flags);
}
EXPORT_SYMBOL(marlusk_test_fail);

static int __init marlusk_init(void) { return 0; }
static void __exit marlusk_exit(void)
{
    struct marlusk_event *e, *n;
    // The safe iterator fetches the next node before e is freed. The taken event is off the list,
    // so it is freed separately.
    list_for_each_entry_safe(e, n, &marlusk_queue, node) {
        list_del(&e->node);
        kfree(e);
    }
    kfree(marlusk_taken);
    marlusk_taken = NULL;
    marlusk_fail_count = 0;
}
module_init(marlusk_init);
module_exit(marlusk_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("event scheduler stand-in");
