// Mailbox core: mailbox devices and their handles, the transmit task pools,
// the transmit FIFO and thread, the receive interrupt with its tasklet,
// suspend and resume, and the delay statistics.
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/sched/types.h>
#include <linux/slab.h>

#include "fornish_internal.h"
#include "helvast.h"

// Carries messages between processors through mailboxes that are linked into one list per ipc id.
// A sender copies its words into a pool slot, queues the slot's pointer in the mailbox FIFO, and a
// per-mailbox thread sends it and returns the slot. In the other direction the interrupt handler
// copies a message to a list, and a tasklet passes it to the notifier chain. Users are counted
// under dev_lock: the first get starts the mailbox, and the last put tears it down after the lock
// is dropped. Lists and locks must be initialised before any mailbox is registered.
struct list_head g_mdevices[FORNISH_IPC_MAX];
// One zeroed block of MBOX_TASK_POOL tasks per ipc id, or NULL while there is none. Task pointers
// handed out and queued in the FIFOs point into this block.
struct mbox_task *g_tx_task_pool[FORNISH_IPC_MAX];
spinlock_t g_tx_task_lock[FORNISH_IPC_MAX];
// Length of the current run of interrupts that found no mailbox, per ipc id and remote processor.
// The interrupt handler counts it up and clears it on a match.
static u32 g_unmatched_irq[FORNISH_IPC_MAX][FORNISH_RPROC_MAX];
static struct kclass *g_mbox_class;

#define MBOX_TX_PRIORITY 80

void fornish_core_init(void)
{
    for (u32 i = 0; i < FORNISH_IPC_MAX; i++) {
        INIT_LIST_HEAD(&g_mdevices[i]);
        spin_lock_init(&g_tx_task_lock[i]);
        g_tx_task_pool[i] = NULL;
    }
    memset(g_unmatched_irq, 0, sizeof(g_unmatched_irq));
}

// Does nothing and returns 0 when the pool already exists, so it can be called again for the same
// ipc id. The memory is zeroed, which makes in_use 0 and so every slot free from the start.
int fornish_task_pool_alloc(u32 ipc_id)
{
    if (g_tx_task_pool[ipc_id])
        return 0;
    g_tx_task_pool[ipc_id] = (struct mbox_task *)fn_kzalloc(sizeof(struct mbox_task) * MBOX_TASK_POOL, GFP_KERNEL);
    return g_tx_task_pool[ipc_id] ? 0 : -ENOMEM;
}

void fornish_task_pool_free(u32 ipc_id)
{
    unsigned long flags;
    struct mbox_task *pool;
    // The pointer is detached under the lock, so a later mbox_task_take_slot finds NULL and
    // returns no slot. The block is freed after that, and no task from it may still be queued or
    // held by a sender by then.
    spin_lock_irqsave(&g_tx_task_lock[ipc_id], flags);
    pool = g_tx_task_pool[ipc_id];
    g_tx_task_pool[ipc_id] = NULL;
    spin_unlock_irqrestore(&g_tx_task_lock[ipc_id], flags);
    fn_kfree(pool);
}

// ---------------------------------------------------------------- statistics
static void mbox_hist_add(struct mbox_delay_hist *h, u64 ms)
{
    if (ms <= 9) {
        h->bucket[0]++;
        return;
    }
    h->slow = 1;
    if (ms <= 49)
        h->bucket[1]++;
    else if (ms <= 99)
        h->bucket[2]++;
    else
        h->bucket[3]++;
}

// Cutting the difference to unsigned long keeps it right across a wrap of jiffies. With 32-bit
// ticks, from 0xFFFFFFF0 to 0x10 gives 0x20, which is 32 ticks.
static u64 mbox_ms_since(u64 from, u64 to) { return jiffies_to_msecs((unsigned long)(to - from)); }

// Says yes when more than MBOX_STAT_INTERVAL_MS has passed since the last report and a slow sample
// came in meanwhile, then restarts both conditions. The buckets are not cleared, so the printed
// counts are running totals.
static bool mbox_stat_due(unsigned long *last, struct mbox_delay_hist *h)
{
    if (jiffies_to_msecs(jiffies - *last) <= MBOX_STAT_INTERVAL_MS || !h->slow)
        return false;
    *last = jiffies;
    h->slow = 0;
    return true;
}

static void mbox_tx_stat(struct mbox_device *mdev)
{
    // Only tx_delay decides whether to print. The scheduling delay is a part of tx_delay, so a
    // slow wait for the thread shows up there too.
    if (!mbox_stat_due(&mdev->last_tx_stat, &mdev->tx_delay))
        return;
    printk(KERN_NOTICE "[torvel] [%s] [%s %d] ipc send proc statistic.(name=%s, rproc_id=%d)tx delay(0-10ms=%u, "
           "10-50ms=%u, 50-100ms=%u, over 100ms=%u)sched delay(0-10ms=%u, 10-50ms=%u, 50-100ms=%u, over 100ms=%u, "
           "tx_wait_cnt=%lu)\n",
           FN_TAG, __func__, __LINE__, mdev->name, mdev->rproc_id, mdev->tx_delay.bucket[0], mdev->tx_delay.bucket[1],
           mdev->tx_delay.bucket[2], mdev->tx_delay.bucket[3], mdev->tx_sched_delay.bucket[0],
           mdev->tx_sched_delay.bucket[1], mdev->tx_sched_delay.bucket[2], mdev->tx_sched_delay.bucket[3],
           (unsigned long)mdev->tx_wait_cnt);
}

static void mbox_rx_stat(struct mbox_device *mdev)
{
    if (!mbox_stat_due(&mdev->last_rx_stat, &mdev->rx_bh_delay))
        return;
    printk(KERN_NOTICE "[torvel] [%s] [%s %d] ipc recv irq proc statistic.(name=%s, rproc_id=%d, fifo_full_cnt=%d)"
           "bh delay(0-10ms=%u, 10-50ms=%u, 50-100ms=%u, over 100ms=%u)call delay(0-10ms=%u, 10-50ms=%u, "
           "50-100ms=%u, over 100ms=%u)\n",
           FN_TAG, __func__, __LINE__, mdev->name, mdev->rproc_id, mdev->fifo_full_cnt, mdev->rx_bh_delay.bucket[0],
           mdev->rx_bh_delay.bucket[1], mdev->rx_bh_delay.bucket[2], mdev->rx_bh_delay.bucket[3],
           mdev->rx_call_delay.bucket[0], mdev->rx_call_delay.bucket[1], mdev->rx_call_delay.bucket[2],
           mdev->rx_call_delay.bucket[3]);
}

// ---------------------------------------------------------------- registration
static const size_t k_required_ops[] = {
    offsetof(struct qlom_mdev_ops, startup),     offsetof(struct qlom_mdev_ops, shutdown),
    offsetof(struct qlom_mdev_ops, check),       offsetof(struct qlom_mdev_ops, recv),
    offsetof(struct qlom_mdev_ops, send),        offsetof(struct qlom_mdev_ops, release),
    offsetof(struct qlom_mdev_ops, irq_request), offsetof(struct qlom_mdev_ops, irq_free),
    offsetof(struct qlom_mdev_ops, irq_to_mdev), offsetof(struct qlom_mdev_ops, is_stm),
};

static bool mbox_ops_complete(const struct qlom_mdev_ops *ops)
{
    if (!ops)
        return false;
    for (size_t off : k_required_ops)
        if (!*(void *const *)((const char *)ops + off))
            return false;
    return true;
}

// Takes an array that ends with a NULL entry and links each mailbox into the list of ipc_id. The
// interrupt handler and the release of task slots use mdev->ipc_id instead, so the two must agree.
int mbox_device_register(u32 ipc_id, struct device *dev, struct mbox_device **mdevs)
{
    (void)dev;
    if (!mdevs || ipc_id >= FORNISH_IPC_MAX) {
        fn_err("null pointer or ipc id(%d) invalid", ipc_id);
        return -EINVAL;
    }
    for (u32 i = 0; mdevs[i]; i++) {
        struct mbox_device *mdev = mdevs[i];
        if (!mbox_ops_complete(mdev->ops)) {
            fn_err("invalid mdev");
            // Unlinks the mailboxes added before the bad one, so a failed call leaves none of the
            // array listed. If entry 2 is bad, entries 1 and 0 are removed, and the loop ends when
            // i is 0.
            while (i-- > 0)
                list_del(&mdevs[i]->node);
            return -EINVAL;
        }
        spin_lock_init(&mdev->status_lock);
        spin_lock_init(&mdev->queue_lock);
        spin_lock_init(&mdev->rx_lock);
        mutex_init(&mdev->dev_lock);
        // Once, at registration: the send thread of an earlier start may
        // still be asleep on it while the next user starts the mailbox.
        init_waitqueue_head(&mdev->tx_wait);
        init_waitqueue_head(&mdev->stop_wait);
        mdev->stopping = 0;
        ATOMIC_INIT_NOTIFIER_HEAD(&mdev->notifier);
        INIT_LIST_HEAD(&mdev->rx_list);
        mdev->rx_count = 0;
        mdev->status = 0;
        // The statistics interval counts from registration, not from tick 0
        // (jiffies start close to a wrap, far from 0).
        mdev->last_rx_stat = mdev->last_tx_stat = jiffies;
        list_add_tail(&mdev->node, &g_mdevices[ipc_id]);
    }
    return 0;
}
EXPORT_SYMBOL(mbox_device_register);

// Only unlinks the mailboxes, so mbox_get no longer finds them. It does not stop a mailbox, so
// users must have put theirs before this.
int mbox_device_unregister(struct mbox_device **mdevs)
{
    if (!mdevs) {
        fn_err("no mboxes registered");
        return -EINVAL;
    }
    for (u32 i = 0; mdevs[i]; i++)
        list_del(&mdevs[i]->node);
    return 0;
}
EXPORT_SYMBOL(mbox_device_unregister);

// ---------------------------------------------------------------- transmit
static void mbox_task_put_slot(u32 ipc_id, struct mbox_task *task)
{
    unsigned long flags;
    spin_lock_irqsave(&g_tx_task_lock[ipc_id], flags);
    task->in_use = 0;
    spin_unlock_irqrestore(&g_tx_task_lock[ipc_id], flags);
}

// Frees every task still queued.
static void mbox_drain_fifo(struct mbox_device *mdev)
{
    unsigned long flags;
    struct mbox_task *task;
    // The pool lock is taken inside queue_lock here. Code that needs both must keep this order, or
    // two CPUs could each wait for the lock the other holds.
    spin_lock_irqsave(&mdev->queue_lock, flags);
    // The FIFO has no buffer until a transmit start allocates it, nor after the teardown frees it.
    // A receive mailbox gets here without one too, through mbox_device_deactivate.
    if (mdev->fifo.core.data)
        while (kfifo_out(&mdev->fifo, (unsigned char *)&task, sizeof(task)) == sizeof(task))
            mbox_task_put_slot(mdev->ipc_id, task);
    spin_unlock_irqrestore(&mdev->queue_lock, flags);
}

// Sends one task under dev_lock, which keeps start, last put and suspend from changing the mailbox
// during the send. A failed send is logged and not retried, and the slot goes back to the pool
// either way.
static void mbox_tx_one(struct mbox_device *mdev, struct mbox_task *task)
{
    mutex_lock(&mdev->dev_lock);
    u64 start = jiffies;
    if (mdev->ops->ensure_channel)
        mdev->ops->ensure_channel(mdev);
    if (mdev->ops->send(mdev, task->tx_buffer, task->tx_buffer_len, task->need_auto_ack))
        fn_err("mdev %s can not be sent", mdev->name);
    u64 end = jiffies;
    // Both delays count from mbox_task_alloc. A task allocated at 0 ms, started at 12 ms and
    // finished at 60 ms adds to bucket 1 of the scheduling delay and bucket 2 of the transmit
    // delay. The start is read after dev_lock is taken, so waiting for the lock counts as
    // scheduling delay.
    mbox_hist_add(&mdev->tx_sched_delay, mbox_ms_since(task->alloc_jiffies, start));
    mbox_hist_add(&mdev->tx_delay, mbox_ms_since(task->alloc_jiffies, end));
    mbox_tx_stat(mdev);
    mbox_task_put_slot(mdev->ipc_id, task);
    mutex_unlock(&mdev->dev_lock);
}

// Sleeps until a whole task pointer is queued or a stop is asked for, then sends until the FIFO is
// empty, so one wake-up can serve several tasks. The length test in the wait takes no lock; the
// kfifo_out under queue_lock decides whether there really is a task.
static int mbox_tx_thread(void *data)
{
    struct mbox_device *mdev = (struct mbox_device *)data;
    while (!kthread_should_stop()) {
        if (!smp_load_acquire(&mdev->stop_request)) {
            int ret = wait_event_interruptible(mdev->tx_wait,
                                               smp_load_acquire(&mdev->stop_request) || kthread_should_stop() ||
                                                   kfifo_len(&mdev->fifo) >= sizeof(struct mbox_task *));
            if (ret) {
                fn_err("ret=%d, wait event failed.", ret);
                continue;
            }
        } else {
            // Asked to stop waiting: idle until the thread itself is stopped.
            schedule_timeout_interruptible(1);
            continue;
        }
        for (;;) {
            struct mbox_task *task = NULL;
            unsigned long flags;
            unsigned int got;
            spin_lock_irqsave(&mdev->queue_lock, flags);
            got = kfifo_out(&mdev->fifo, (unsigned char *)&task, sizeof(task));
            spin_unlock_irqrestore(&mdev->queue_lock, flags);
            if (got != sizeof(task) || !task)
                break;
            mbox_tx_one(mdev, task);
        }
    }
    return 0;
}

// Takes the first free slot, searching from index 0 under the pool lock so that two senders cannot
// get the same one. Returns NULL when there is no pool or every slot is in use; it does not wait
// for one.
static struct mbox_task *mbox_task_take_slot(u32 ipc_id)
{
    unsigned long flags;
    struct mbox_task *task = NULL;
    spin_lock_irqsave(&g_tx_task_lock[ipc_id], flags);
    if (g_tx_task_pool[ipc_id])
        for (u32 i = 0; i < MBOX_TASK_POOL; i++)
            if (!g_tx_task_pool[ipc_id][i].in_use) {
                task = &g_tx_task_pool[ipc_id][i];
                task->in_use = 1;
                break;
            }
    spin_unlock_irqrestore(&g_tx_task_lock[ipc_id], flags);
    return task;
}

// Reserves a slot and fills it with a copy of the message, so the caller's buffer may be reused on
// return. The caller owns the task until mbox_msg_send_async accepts it.
struct mbox_task *mbox_task_alloc(u32 ipc_id, struct mbox *mbox, const char *rp_name, const u32 *tx_buffer,
                                  u32 tx_buffer_len, u32 need_auto_ack)
{
    if (!rp_name) {
        fn_err("null pointer rp_name!");
        return NULL;
    }
    if (!mbox) {
        fn_err("null pointer mbox!");
        return NULL;
    }
    if (ipc_id >= FORNISH_IPC_MAX) {
        fn_err("invalid parameter, ipc_id = %d", ipc_id);
        return NULL;
    }
    if (!mbox->tx || !tx_buffer) {
        fn_err("%s  no tx ability or no tx_buffer", mbox->rp_name);
        return NULL;
    }
    struct mbox_task *task = mbox_task_take_slot(ipc_id);
    if (!task) {
        fn_err("tx task no mem");
        return NULL;
    }
    // tx_buffer_len counts 32-bit words, not bytes: 8 words are 32 bytes to copy. The limit is
    // tested before the multiplication, so an oversized length never reaches the copy.
    int ret = tx_buffer_len > FORNISH_MSG_WORDS
                  ? -ERANGE
                  : memcpy_s(task->tx_buffer, sizeof(task->tx_buffer), tx_buffer, tx_buffer_len * sizeof(u32));
    if (ret) {
        mbox_task_put_slot(ipc_id, task);
        fn_err("copy tx_buffer fail,ret=%d.", ret);
        return NULL;
    }
    task->tx_buffer_len = tx_buffer_len;
    task->need_auto_ack = need_auto_ack;
    task->alloc_jiffies = jiffies;
    return task;
}
EXPORT_SYMBOL(mbox_task_alloc);

// For a task that was never queued or that mbox_msg_send_async refused. A task that was accepted
// is returned by the send thread or a drain, and freeing it here as well could release a slot that
// another sender has since taken. The caller's pointer is not cleared.
void mbox_task_free(u32 ipc_id, struct mbox_task **tx_task)
{
    if (ipc_id >= FORNISH_IPC_MAX) {
        fn_err("invalid parameter, ipc_id = %d", ipc_id);
        return;
    }
    if (!tx_task || !*tx_task) {
        fn_err("null pointer");
        return;
    }
    mbox_task_put_slot(ipc_id, *tx_task);
}
EXPORT_SYMBOL(mbox_task_free);

// Queues the task's pointer and returns without waiting for the send, so 0 means queued, not
// delivered. On any error the task stays with the caller, who has to free it. Only spinlocks are
// taken and nothing here sleeps.
int mbox_msg_send_async(struct mbox *mbox, struct mbox_task *tx_task)
{
    unsigned long flags;
    int ret = 0;
    if (!tx_task || !mbox || !mbox->tx) {
        fn_err("invalid parameters, (tx_task == NULL)=%d, (mbox == NULL)=%d.", tx_task == NULL, mbox == NULL);
        return -EINVAL;
    }
    struct mbox_device *mdev = mbox->tx;
    spin_lock_irqsave(&mdev->status_lock, flags);
    if (mdev->status & MDEV_STATUS_DEACTIVATED) {
        spin_unlock_irqrestore(&mdev->status_lock, flags);
        fn_info("an unexpected ipc caused by %s", mdev->name);
        return -ENODEV;
    }
    mdev->status |= MDEV_STATUS_QUEUEING;
    spin_unlock_irqrestore(&mdev->status_lock, flags);

    spin_lock_irqsave(&mdev->queue_lock, flags);
    // Accepts the pointer only if it fits whole, since the thread reads the FIFO in units of one
    // pointer. With 8-byte pointers, 7 free bytes are refused and 8 are enough.
    if (!mdev->fifo.core.data || kfifo_avail(&mdev->fifo) <= sizeof(tx_task) - 1)
        ret = -ENOMEM;
    else
        kfifo_in(&mdev->fifo, (const unsigned char *)&tx_task, sizeof(tx_task));
    spin_unlock_irqrestore(&mdev->queue_lock, flags);

    // Also runs when nothing was queued. That does no harm, because the thread tests its condition
    // again and goes back to sleep.
    wake_up_interruptible(&mdev->tx_wait);
    spin_lock_irqsave(&mdev->status_lock, flags);
    mdev->status &= ~MDEV_STATUS_QUEUEING;
    spin_unlock_irqrestore(&mdev->status_lock, flags);
    return ret;
}
EXPORT_SYMBOL(mbox_msg_send_async);

void mbox_empty_task(struct mbox_device *mdev)
{
    if (!mdev) {
        fn_err("null pointer mdev");
        return;
    }
    mbox_drain_fifo(mdev);
    // Taking and releasing dev_lock waits for a send that is holding it, so this may sleep.
    mutex_lock(&mdev->dev_lock);
    mutex_unlock(&mdev->dev_lock);
}
EXPORT_SYMBOL(mbox_empty_task);

// ---------------------------------------------------------------- receive
static irqreturn_t mbox_interrupt(int irq, void *cookie)
{
    struct mbox_device *owner = (struct mbox_device *)cookie;
    u32 ipc = owner->ipc_id, rp = owner->rproc_id < FORNISH_RPROC_MAX ? owner->rproc_id : 0;
    // The old count is compared, so with a limit of N the first N + 1 misses in a row pass and the
    // next interrupt turns the line off. The count is raised before the lookup and cleared again
    // once a mailbox is found.
    if (g_unmatched_irq[ipc][rp]++ > MBOX_UNMATCHED_LIMIT) {
        // A line that keeps firing with no mailbox behind it stays off.
        disable_irq_nosync((unsigned int)irq);
        g_unmatched_irq[ipc][rp] = 0;
        return IRQ_HANDLED;
    }
    struct mbox_device *mdev = owner->ops->irq_to_mdev(owner, &g_mdevices[ipc], irq);
    if (!mdev) {
        fn_warn("An unexpected interrupt occured. (irq=%d, ipc_id=%d, rproc_id=%d)", irq, ipc, owner->rproc_id);
        return IRQ_NONE;
    }
    g_unmatched_irq[ipc][rp] = 0;
    if (!mdev->users) {
        fn_err("Mdev %s has not startup yet", mdev->name);
        return IRQ_NONE;
    }
    if (mdev->ops->is_stm(mdev, MDEV_STATE_DEST)) {
        // The nosync form is needed because disable_irq waits for running handlers to finish and
        // would here wait for itself.
        disable_irq_nosync((unsigned int)irq);
        smp_store_release(&mdev->irq, (u32)irq);
        smp_store_release(&mdev->recv_full, 0U);
        // Whether this interrupt leaves the line off for the receive
        // tasklet to turn on again: decided here once, since the tasklet
        // may clear the flag before this handler looks at it again.
        bool full = false;
        u32 *buf = NULL;
        u32 len = mdev->ops->recv(mdev, &buf);
        if (len == FORNISH_MSG_WORDS && buf) {
            // An interrupt handler must not sleep, hence GFP_ATOMIC. The allocation can fail, and
            // then the message is dropped with a log line.
            struct recv_data *rd = (struct recv_data *)fn_kzalloc(sizeof(*rd), GFP_ATOMIC);
            if (!rd) {
                fn_err("alloc recv_data node fail.");
            } else if (memcpy_s(rd->data, sizeof(rd->data), buf, len * sizeof(u32))) {
                fn_kfree(rd);
                fn_err("memcpy fail");
            } else {
                unsigned long flags;
                rd->len = len;
                rd->arrival = jiffies;
                spin_lock_irqsave(&mdev->rx_lock, flags);
                // The message is queued even when the list is over the limit. What changes is that
                // the line stays off, so no more arrive until the tasklet has delivered a message
                // and turns it on again.
                if (mdev->rx_count > MDEV_RECV_FULL_LIMIT) {
                    full = true;
                    smp_store_release(&mdev->recv_full, 1U);
                    mdev->fifo_full_cnt++;
                }
                list_add_tail(&rd->node, &mdev->rx_list);
                mdev->rx_count++;
                spin_unlock_irqrestore(&mdev->rx_lock, flags);
            }
        } else {
            fn_err("the size is err, len(%u)", len);
        }
        // The failure paths above come through here as well. They leave full false, so the line is
        // enabled again and one bad message does not stop reception.
        if (mdev->ops->ack)
            mdev->ops->ack(mdev);
        tasklet_schedule(&mdev->rx_bh);
        if (!full && mdev->ops->irq_enable)
            mdev->ops->irq_enable(mdev);
        return IRQ_HANDLED;
    }
    if (mdev->ops->is_stm(mdev, MDEV_STATE_ACK)) {
        if (mdev->ops->clr_ack)
            mdev->ops->clr_ack(mdev);
        mdev->ops->release(mdev);
        return IRQ_HANDLED;
    }
    fn_err("mdev %s rproc_id=%d an unexpected interrupt status", mdev->name, mdev->rproc_id);
    return IRQ_HANDLED;
}

// Empties the receive list in order of arrival, one message at a time. rx_lock is dropped before
// the receivers are called, so the interrupt handler can go on adding messages meanwhile.
static void mbox_rx_bh(unsigned long data)
{
    struct mbox_device *mdev = (struct mbox_device *)data;
    for (;;) {
        unsigned long flags;
        struct recv_data *rd = NULL;
        spin_lock_irqsave(&mdev->rx_lock, flags);
        if (!list_empty(&mdev->rx_list)) {
            rd = list_first_entry(&mdev->rx_list, struct recv_data, node);
            list_del(&rd->node);
            mdev->rx_count--;
        }
        spin_unlock_irqrestore(&mdev->rx_lock, flags);
        if (!rd)
            break;
        u64 call_start = jiffies;
        // Receivers get the length in words as the action value and the words as the data pointer.
        // The node is freed right after the call, so a receiver must copy what it wants to keep,
        // and it must not sleep.
        atomic_notifier_call_chain(&mdev->notifier, rd->len, rd->data);
        u64 call_end = jiffies;
        u64 arrival = rd->arrival;
        fn_kfree(rd);
        // Only the one that takes the flag turns the line on again.
        if (__atomic_exchange_n(&mdev->recv_full, 0U, __ATOMIC_ACQ_REL)) {
            if (mdev->ops->irq_enable)
                mdev->ops->irq_enable(mdev);
        }
        // The first delay runs from the interrupt to the end of the receivers' calls, the second
        // covers the calls alone. A large first value with a small second one points to a late
        // tasklet.
        mbox_hist_add(&mdev->rx_bh_delay, mbox_ms_since(arrival, call_end));
        mbox_hist_add(&mdev->rx_call_delay, mbox_ms_since(call_start, call_end));
        mbox_rx_stat(mdev);
    }
}

// Frees what is still on the receive list (the tasklet is dead).
static void mbox_rx_list_free(struct mbox_device *mdev)
{
    unsigned long flags;
    struct recv_data *rd, *tmp;
    spin_lock_irqsave(&mdev->rx_lock, flags);
    list_for_each_entry_safe(rd, tmp, &mdev->rx_list, node) {
        list_del(&rd->node);
        fn_kfree(rd);
    }
    mdev->rx_count = 0;
    spin_unlock_irqrestore(&mdev->rx_lock, flags);
}

// ---------------------------------------------------------------- start and stop
// Starts a mailbox that got its first user (under dev_lock).
static int mbox_startup_locked(struct mbox_device *mdev, u32 dir)
{
    int ret;
    if (dir == MBOX_TX) {
        smp_store_release(&mdev->stop_request, 0);
        if (kfifo_alloc(&mdev->fifo, MDEV_FIFO_BYTES, GFP_KERNEL)) {
            fn_err("tx mdev %s alloc kfifo failed", mdev->name);
            return -ENOMEM;
        }
        mdev->tx_kthread = kthread_create(mbox_tx_thread, mdev, "%s", mdev->name);
        if (IS_ERR_OR_NULL(mdev->tx_kthread)) {
            fn_err("create kthread tx_kthread failed!");
            // A NULL tx_kthread tells mbox_get_dev that no thread is left to stop. The FIFO is
            // freed here for that reason, as no teardown follows.
            mdev->tx_kthread = NULL;
            kfifo_free(&mdev->fifo);
            return -ENOMEM;
        }
        struct sched_param param = {MBOX_TX_PRIORITY};
        // kthread_create leaves the thread asleep, so its real-time priority is set before it runs
        // for the first time.
        sched_setscheduler(mdev->tx_kthread, SCHED_RR, &param);
        wake_up_process(mdev->tx_kthread);
    }
    tasklet_init(&mdev->rx_bh, mbox_rx_bh, (unsigned long)mdev);
    ret = mdev->ops->irq_request(mdev, mbox_interrupt);
    if (ret) {
        fn_err("ret=%d, mdev %s request irq failed.", ret, mdev->name);
        mdev->ops->shutdown(mdev);
        tasklet_kill(&mdev->rx_bh);
        return ret;
    }
    return 0;
}

// A first get waits here (dev_lock held on entry and on return) while the
// mailbox is torn down outside the lock by its last put or a failed start:
// starting it inside that teardown would have the teardown free the new
// FIFO and kill the new tasklet. Every caller of a get may sleep (it takes
// dev_lock), and no receiver takes a mailbox from the receive tasklet, which
// the teardown waits for.
static void mbox_wait_stopped_locked(struct mbox_device *mdev)
{
    // Tested again after each wait, since dev_lock was free in between and another user may have
    // started and stopped the mailbox by then.
    while (smp_load_acquire(&mdev->stopping)) {
        mutex_unlock(&mdev->dev_lock);
        wait_event(mdev->stop_wait, !smp_load_acquire(&mdev->stopping));
        mutex_lock(&mdev->dev_lock);
    }
}

// Tears down a mailbox left without users, outside dev_lock (the send
// thread takes it for every send, and the receive tasklet may be running):
// stops the send thread `thread` (transmit), drains and frees the FIFO, kills
// the tasklet and frees what it left on the receive list; then lets a
// waiting get start the mailbox again. The caller set `stopping` under
// dev_lock.
static void mbox_teardown(struct mbox_device *mdev, u32 dir, struct task_struct *thread)
{
    if (mdev->ops->stopping)
        mdev->ops->stopping(mdev);
    if (dir == MBOX_TX) {
        wake_up_interruptible(&mdev->tx_wait);
        // kthread_stop returns once the thread has exited. Only then is the FIFO drained and
        // freed, so the thread cannot read a freed buffer, and the tasks it left go back to the
        // pool.
        if (thread)
            kthread_stop(thread);
        mbox_drain_fifo(mdev);
        kfifo_free(&mdev->fifo);
    }
    // Waits for a running tasklet to finish. After that nothing else takes nodes off the receive
    // list, and the rest can be freed.
    tasklet_kill(&mdev->rx_bh);
    mbox_rx_list_free(mdev);
    mutex_lock(&mdev->dev_lock);
    smp_store_release(&mdev->stopping, 0U);
    mutex_unlock(&mdev->dev_lock);
    wake_up_all(&mdev->stop_wait);
}

// Takes one user of the mailbox, starting it on the first.
static int mbox_get_dev(struct mbox_device *mdev, u32 dir)
{
    int ret = 0;
    struct task_struct *failed_thread = NULL;
    mutex_lock(&mdev->dev_lock);
    mbox_wait_stopped_locked(mdev);
    // The count goes up before the start, because an interrupt may arrive as soon as the line is
    // requested and the handler turns away a mailbox with no users. A failed start takes the count
    // back.
    if (mdev->users++ == 0) {
        ret = mbox_startup_locked(mdev, dir);
        if (ret) {
            mdev->users--;
            if (dir == MBOX_TX && mdev->tx_kthread) {
                failed_thread = mdev->tx_kthread;
                mdev->tx_kthread = NULL;
                smp_store_release(&mdev->stop_request, 1);
                smp_store_release(&mdev->stopping, 1U);
            }
        }
    }
    mutex_unlock(&mdev->dev_lock);
    // A start that failed after its send thread was made: the thread and
    // the FIFO go as at a last put.
    if (failed_thread)
        mbox_teardown(mdev, MBOX_TX, failed_thread);
    if (ret)
        fn_err("%s mdev %s startup failed", dir == MBOX_TX ? "tx" : "rx", mdev->name);
    return ret;
}

// Drops one user of the mailbox; the last one shuts it down.
static void mbox_put_dev(struct mbox_device *mdev, u32 dir)
{
    struct task_struct *thread = NULL;
    bool last;
    mutex_lock(&mdev->dev_lock);
    // The test for users above 0 keeps an extra put from wrapping the count and from shutting the
    // mailbox down twice.
    last = mdev->users > 0 && --mdev->users == 0;
    if (last) {
        // The interrupt goes first, so that no new one can schedule the tasklet once the teardown
        // has killed it.
        mdev->ops->irq_free(mdev);
        mdev->ops->shutdown(mdev);
        if (dir == MBOX_TX) {
            smp_store_release(&mdev->stop_request, 1);
            thread = mdev->tx_kthread;
            mdev->tx_kthread = NULL;
        }
        // Set before dev_lock is released, so a get that comes in next waits for the teardown
        // instead of starting the mailbox in the middle of it.
        smp_store_release(&mdev->stopping, 1U);
    }
    mutex_unlock(&mdev->dev_lock);
    if (last)
        mbox_teardown(mdev, dir, thread);
}

// Looks up the first transmit and the first receive mailbox that match rp_name and takes a user of
// each. One direction is enough; the other then stays NULL in the handle. A failure later on
// undoes what was taken and returns NULL. May sleep.
struct mbox *mbox_get(u32 ipc_id, const char *rp_name, struct notifier_block *nb)
{
    struct mbox_device *tx = NULL, *rx = NULL, *mdev;
    if (ipc_id >= FORNISH_IPC_MAX) {
        fn_err("invalid parameter, ipc_id = %d", ipc_id);
        return NULL;
    }
    if (list_empty(&g_mdevices[ipc_id])) {
        fn_err("mailboxes not ready");
        return NULL;
    }
    if (!rp_name) {
        fn_err("null pointer");
        return NULL;
    }
    list_for_each_entry(mdev, &g_mdevices[ipc_id], node) {
        if (!tx && mdev->ops->check(mdev, MBOX_TX, rp_name))
            tx = mdev;
        if (!rx && mdev->ops->check(mdev, MBOX_RX, rp_name))
            rx = mdev;
    }
    if (!tx && !rx) {
        fn_err("ipcid:%d,|%s| neither tx nor rx mboxes were gotten, may get later", ipc_id, rp_name);
        return NULL;
    }
    if (tx && mbox_get_dev(tx, MBOX_TX))
        return NULL;
    if (rx) {
        // Registered before the mailbox is started, so a message that arrives right after the
        // start already finds its receiver.
        if (nb)
            atomic_notifier_chain_register(&rx->notifier, nb);
        if (mbox_get_dev(rx, MBOX_RX)) {
            if (nb)
                atomic_notifier_chain_unregister(&rx->notifier, nb);
            if (tx)
                mbox_put_dev(tx, MBOX_TX);
            return NULL;
        }
    }
    // Room for the two characters of the arrow and the final zero: "abc" needs 6 bytes for
    // "->abc".
    size_t tlen = strlen(rp_name) + 3;
    char *name = (char *)fn_kzalloc(tlen, GFP_KERNEL);
    struct mbox *mbox = NULL;
    if (!name) {
        fn_err("no memory for mbox name <->%s>", rp_name);
    } else if (snprintf_s(name, tlen, tlen - 1, "->%s", rp_name) < 0) {
        fn_err("tlen=%d, mbox_alloc: ->%s snprintf_s fail.", (int)tlen, rp_name);
    } else {
        mbox = (struct mbox *)fn_kzalloc(sizeof(*mbox), GFP_KERNEL);
        if (!mbox)
            fn_err("no memory for mbox <%s>", rp_name);
    }
    if (!mbox) {
        fn_err("failed to alloc mbox");
        fn_kfree(name);
        if (rx && nb)
            atomic_notifier_chain_unregister(&rx->notifier, nb);
        if (tx)
            mbox_put_dev(tx, MBOX_TX);
        if (rx)
            mbox_put_dev(rx, MBOX_RX);
        return NULL;
    }
    mbox->rp_name = name;
    mbox->tx = tx;
    mbox->rx = rx;
    // Left NULL without a receive mailbox, as the notifier was not registered then and
    // qlom_mbox_put must not unregister it.
    mbox->nb = rx ? nb : NULL;
    return mbox;
}
EXPORT_SYMBOL(mbox_get);

// Gives back both directions and frees the handle, then clears the caller's pointer, so a second
// put through that pointer does nothing. It may sleep, as the last put waits for the send thread
// and the tasklet.
void qlom_mbox_put(struct mbox **mbox)
{
    if (!mbox || !*mbox)
        return;
    struct mbox *m = *mbox;
    if (m->tx)
        mbox_put_dev(m->tx, MBOX_TX);
    if (m->rx) {
        mbox_put_dev(m->rx, MBOX_RX);
        if (m->nb)
            atomic_notifier_chain_unregister(&m->rx->notifier, m->nb);
    }
    fn_kfree(m->rp_name);
    fn_kfree(m);
    *mbox = NULL;
}
EXPORT_SYMBOL(qlom_mbox_put);

// ---------------------------------------------------------------- suspend and resume
void mbox_device_deactivate(struct mbox_device **mdevs)
{
    if (!mdevs) {
        fn_err("no mboxes registered");
        return;
    }
    for (u32 i = 0; mdevs[i]; i++) {
        struct mbox_device *mdev = mdevs[i];
        unsigned long flags;
        u32 was;
        spin_lock_irqsave(&mdev->status_lock, flags);
        // The old flag is read and the new one set in one hold of the lock, so of two calls at the
        // same time only one goes on to free the line.
        was = mdev->status & MDEV_STATUS_DEACTIVATED;
        mdev->status |= MDEV_STATUS_DEACTIVATED;
        spin_unlock_irqrestore(&mdev->status_lock, flags);
        if (was) {
            fn_info("an unexpected ipc caused by %s", mdev->name);
            fn_err("ret=%d, mbox_device_deactivate error!", -EBUSY);
            return;
        }
        mutex_lock(&mdev->dev_lock);
        if (mdev->users) {
            // Tasks still queued are dropped and their slots returned. They are not sent after
            // resume.
            mbox_drain_fifo(mdev);
            mdev->ops->irq_free(mdev);
        }
        mutex_unlock(&mdev->dev_lock);
    }
}
EXPORT_SYMBOL(mbox_device_deactivate);

void mbox_device_activate(struct mbox_device **mdevs)
{
    if (!mdevs) {
        fn_err("no mboxes registered");
        return;
    }
    for (u32 i = 0; mdevs[i]; i++) {
        struct mbox_device *mdev = mdevs[i];
        unsigned long flags;
        spin_lock_irqsave(&mdev->status_lock, flags);
        mdev->status &= ~MDEV_STATUS_DEACTIVATED;
        spin_unlock_irqrestore(&mdev->status_lock, flags);
        // Only mailboxes in use had their line freed at suspend.
        mutex_lock(&mdev->dev_lock);
        if (mdev->users) {
            int ret = mdev->ops->irq_request(mdev, mbox_interrupt);
            // A failed request is only logged, and the remaining mailboxes are still activated.
            if (ret)
                fn_err("ret=%d, mdev %s request irq failed.", ret, mdev->name);
        }
        mutex_unlock(&mdev->dev_lock);
    }
}
EXPORT_SYMBOL(mbox_device_activate);

// ---------------------------------------------------------------- module
static int __init fornish_init(void)
{
    // Must come first: registering a mailbox adds to these lists, and taking a task uses these
    // locks.
    fornish_core_init();
    g_mbox_class = class_create(THIS_MODULE, "qlom-mailbox");
    // A missing class does not stop the module from loading. The pointer is set to NULL so that
    // the later tests for destroying it also cover an error pointer.
    if (IS_ERR_OR_NULL(g_mbox_class))
        g_mbox_class = NULL;
    else
        fn_info("fornish init success");
    int ret = ipc_mailbox_init();
    if (ret) {
        if (g_mbox_class)
            class_destroy(g_mbox_class);
        g_mbox_class = NULL;
        return ret;
    }
    return 0;
}

static void __exit fornish_exit(void)
{
    // Undoes fornish_init in reverse order, with the mailboxes going before the class.
    ipc_mailbox_exit();
    if (g_mbox_class)
        class_destroy(g_mbox_class);
    g_mbox_class = NULL;
}

module_init(fornish_init);
module_exit(fornish_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("QmIPCV230 ipc, mailbox device driver");
