// Message channels over the device's mailbox: the common channel (slot 0)
// with its typed clients, the non-transparent queues (slots 1..n), the
// synchronous exchange and the receive path of device messages.
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "lindrove.h"

// Client records by type. A call in flight counts in g_client_calls so
// that taking a record back waits for it.
static DEFINE_SPINLOCK(g_client_lock);
static const struct devdrv_common_msg_client *g_clients[DEVDRV_COMMON_MSG_TYPE_MAX];
static atomic_t g_client_calls[DEVDRV_COMMON_MSG_TYPE_MAX];
static DECLARE_WAIT_QUEUE_HEAD(g_client_wq);

// Opened queues; a handle is valid while it is on this list.
static DEFINE_SPINLOCK(g_queue_lock);
static LIST_HEAD(g_queues);
static atomic_t g_queue_calls;
static DECLARE_WAIT_QUEUE_HEAD(g_queue_wq);

// Slot copies move 32-bit words (the slots are word aligned), bytes only
// for a tail: a quarter of the bus accesses of a byte copy.
static void slot_write(u8 __iomem *dst, const void *src, u32 len)
{
    const u8 *s = (const u8 *)src;
    u32 i = 0, w;
    for (; i + 4 <= len; i += 4) {
        memcpy(&w, s + i, 4);
        writel(w, dst + i);
    }
    for (; i < len; i++)
        writeb(s[i], dst + i);
}

static void slot_read(void *dst, const u8 __iomem *src, u32 len)
{
    u8 *d = (u8 *)dst;
    u32 i = 0, w;
    for (; i + 4 <= len; i += 4) {
        w = readl(src + i);
        memcpy(d + i, &w, 4);
    }
    for (; i < len; i++)
        d[i] = readb(src + i);
}

static void __iomem *slot_regs(struct lindrove_dev *ld, unsigned slot)
{
    return (u8 __iomem *)ld->bar0 + ACCEL_CHAN_BASE + slot * ACCEL_CHAN_STRIDE;
}

static bool slot_answered(struct lindrove_dev *ld, unsigned slot, u32 seq)
{
    void __iomem *s = slot_regs(ld, slot);
    u32 status = readl((u8 __iomem *)s + ACCEL_CHAN_STATUS);
    return readl((u8 __iomem *)s + ACCEL_CHAN_ANS_SEQ) == seq &&
           (status == ACCEL_CHAN_ANSWERED || status == ACCEL_CHAN_REFUSED);
}

int ldv_exchange(struct lindrove_dev *ld, unsigned slot, void *data, u32 in_len, u32 out_len, u32 *real_out_len)
{
    struct ldv_slot *sl = &ld->slots[slot];
    void __iomem *s = slot_regs(ld, slot);
    long left;
    u32 seq, status, len;
    int ret = 0;

    if (!data || !real_out_len || in_len < ACCEL_MSG_HEADER || in_len > DEVDRV_MSG_SLOT_BYTES || out_len == 0)
        return -EINVAL;
    mutex_lock(&sl->lock);
    if (ldv_gone(ld)) {
        ret = -ENODEV;
        goto out;
    }
    seq = sl->seq + 1;
    if (seq == 0)
        seq = 1;
    sl->seq = seq;
    slot_write((u8 __iomem *)s + ACCEL_CHAN_REQ, data, in_len);
    writel(in_len, (u8 __iomem *)s + ACCEL_CHAN_REQ_LEN);
    writel(out_len, (u8 __iomem *)s + ACCEL_CHAN_ANS_ROOM);
    writel(seq, (u8 __iomem *)s + ACCEL_CHAN_SEQ);
    __atomic_store_n(&sl->awaited, seq, __ATOMIC_RELEASE);
    writel(1, (u8 __iomem *)s + ACCEL_CHAN_DOORBELL);
    left = wait_event_timeout(ld->ans_wq, ldv_gone(ld) || slot_answered(ld, slot, seq),
                              msecs_to_jiffies(lindrove_msg_timeout_ms));
    __atomic_store_n(&sl->awaited, 0u, __ATOMIC_RELEASE);
    if (ldv_gone(ld)) {
        ret = -ENODEV;
        goto out;
    }
    if (!left) {
        dev_err(&ld->pdev->dev, "message to device %u timed out (slot=%u; seq=%u)\n", ld->devid, slot, seq);
        ret = -ETIMEDOUT;
        goto out;
    }
    status = readl((u8 __iomem *)s + ACCEL_CHAN_STATUS);
    if (status == ACCEL_CHAN_REFUSED) {
        dev_err(&ld->pdev->dev, "device %u refused the message (slot=%u; len=%u)\n", ld->devid, slot, in_len);
        ret = -EINVAL;
        goto out;
    }
    len = readl((u8 __iomem *)s + ACCEL_CHAN_ANS_LEN);
    if (len > DEVDRV_MSG_SLOT_BYTES) {
        dev_err(&ld->pdev->dev, "device %u answer length %u past its slot\n", ld->devid, len);
        ret = -EIO;
        goto out;
    }
    if (len > out_len) {
        dev_err(&ld->pdev->dev, "device %u answer of %u bytes exceeds the room of %u\n", ld->devid, len, out_len);
        ret = -EMSGSIZE;
        goto out;
    }
    slot_read(data, (u8 __iomem *)s + ACCEL_CHAN_ANS, len);
    *real_out_len = len;
out:
    mutex_unlock(&sl->lock);
    return ret;
}

// An answer whose sequence is not the awaited one is a late answer of an
// earlier exchange: it is dropped (the waiter keeps waiting for its own).
irqreturn_t ldv_answer_irq(int irq, void *data)
{
    struct lindrove_dev *ld = (struct lindrove_dev *)data;
    unsigned i;
    (void)irq;
    for (i = 0; i < 1 + ACCEL_NUM_QUEUES; i++) {
        struct ldv_slot *sl = &ld->slots[i];
        u32 seq = readl((u8 __iomem *)slot_regs(ld, i) + ACCEL_CHAN_ANS_SEQ);
        u32 awaited = __atomic_load_n(&sl->awaited, __ATOMIC_ACQUIRE);
        if (seq == sl->seen_seq)
            continue;
        sl->seen_seq = seq;
        if (seq != awaited) {
            atomic64_inc(&ld->late_dropped);
            pr_warn_ratelimited("lindrove: device %u late answer dropped (slot=%u; seq=%u; awaited=%u)\n",
                                ld->devid, i, seq, awaited);
        }
    }
    wake_up_all(&ld->ans_wq);
    return IRQ_HANDLED;
}

irqreturn_t ldv_d2h_irq(int irq, void *data)
{
    (void)irq;
    (void)data;
    return IRQ_WAKE_THREAD;
}

// Calls the handler the message is for: the client of its type on the
// common channel, the queue's handler on a queue.
static int dispatch(struct lindrove_dev *ld, u32 chan, u32 client, u32 len, u32 room, u32 *out)
{
    int ret = -ENODEV;
    if (chan == 0) {
        const struct devdrv_common_msg_client *c = NULL;
        unsigned long flags;
        if (client >= DEVDRV_COMMON_MSG_TYPE_MAX)
            return -EINVAL;
        spin_lock_irqsave(&g_client_lock, flags);
        if (__atomic_load_n(&ld->clients, __ATOMIC_ACQUIRE) & (1u << client))
            c = g_clients[client];
        if (c)
            atomic_inc(&g_client_calls[client]);
        spin_unlock_irqrestore(&g_client_lock, flags);
        if (!c)
            return -ENODEV;
        ret = c->common_msg_process ? c->common_msg_process(ld->devid, ld->rx_buf, len, room, out) : -ENODEV;
        if (atomic_dec_and_test(&g_client_calls[client]))
            wake_up_all(&g_client_wq);
        return ret;
    }
    if (chan <= ACCEL_NUM_QUEUES) {
        struct ldv_queue *q, *found = NULL;
        spin_lock(&g_queue_lock);
        list_for_each_entry(q, &g_queues, node)
            if (q->devid == ld->devid && q->slot == chan && !q->dead && q->info.rx_msg_process) {
                found = q;
                break;
            }
        if (found)
            atomic_inc(&g_queue_calls);
        spin_unlock(&g_queue_lock);
        if (!found)
            return -ENODEV;
        ret = found->info.rx_msg_process(found, ld->rx_buf, len, room, out);
        if (atomic_dec_and_test(&g_queue_calls))
            wake_up_all(&g_queue_wq);
        return ret;
    }
    return -EINVAL;
}

void ldv_receive(struct lindrove_dev *ld)
{
    u8 __iomem *s = (u8 __iomem *)ld->bar0 + ACCEL_D2H_BASE;
    mutex_lock(&ld->rx_lock);
    // Each acknowledgement lets the device post its next message; a posted
    // slot is handled until the device has nothing more (or is gone).
    while (!ldv_gone(ld) && readl(s + ACCEL_D2H_STATUS) == 1) {
        u32 seq = readl(s + ACCEL_D2H_SEQ);
        u32 len = readl(s + ACCEL_D2H_LEN);
        u32 chan = readl(s + ACCEL_D2H_CHAN);
        u32 client = readl(s + ACCEL_D2H_CLIENT);
        u32 room = readl(s + ACCEL_D2H_ROOM);
        u32 out = 0;
        int ret;
        if (room > DEVDRV_MSG_SLOT_BYTES)
            room = DEVDRV_MSG_SLOT_BYTES;
        memset(ld->rx_buf, 0, sizeof(ld->rx_buf));
        if (len > DEVDRV_MSG_SLOT_BYTES) {
            dev_err(&ld->pdev->dev, "device %u message length %u past its slot\n", ld->devid, len);
            ret = -EMSGSIZE;
        } else {
            slot_read(ld->rx_buf, s + ACCEL_D2H_DATA, len);
            ret = dispatch(ld, chan, client, len, room, &out);
            if (ret == 0 && out > room) {
                dev_err(&ld->pdev->dev, "device %u: handler answer of %u bytes exceeds the room of %u\n",
                        ld->devid, out, room);
                ret = -EMSGSIZE;
            }
        }
        if (ret != 0)
            out = 0;
        if (out)
            slot_write(s + ACCEL_D2H_DATA, ld->rx_buf, out);
        writel(out, s + ACCEL_D2H_ANS_LEN);
        writel((u32)ret, s + ACCEL_D2H_RESULT);
        writel(seq, s + ACCEL_D2H_ACK);
        if (readl(s + ACCEL_D2H_SEQ) == seq && readl(s + ACCEL_D2H_STATUS) == 1)
            break;  // the device did not take the acknowledgement
    }
    mutex_unlock(&ld->rx_lock);
}

irqreturn_t ldv_d2h_thread(int irq, void *data)
{
    (void)irq;
    ldv_receive((struct lindrove_dev *)data);
    return IRQ_HANDLED;
}

// ---------------------------------------------------------------- common channel

u32 ldv_client_mask(void)
{
    u32 mask = 0;
    unsigned long flags;
    unsigned i;
    spin_lock_irqsave(&g_client_lock, flags);
    for (i = 0; i < DEVDRV_COMMON_MSG_TYPE_MAX; i++)
        if (g_clients[i])
            mask |= 1u << i;
    spin_unlock_irqrestore(&g_client_lock, flags);
    return mask;
}

void ldv_write_clients(struct lindrove_dev *ld)
{
    writel(__atomic_load_n(&ld->clients, __ATOMIC_ACQUIRE), (u8 __iomem *)ld->bar0 + ACCEL_REG_HOST_CLIENTS);
}

static void set_client_on_all(u32 type, bool on)
{
    u32 id;
    for (id = 0; id < DEVDRV_MAX_DEV_NUM; id++) {
        struct lindrove_dev *ld = ldv_get(id);
        if (!ld)
            continue;
        if (ld->devid == id) {
            unsigned long flags;
            spin_lock_irqsave(&g_client_lock, flags);
            if (on)
                __atomic_or_fetch(&ld->clients, 1u << type, __ATOMIC_ACQ_REL);
            else
                __atomic_and_fetch(&ld->clients, ~(1u << type), __ATOMIC_ACQ_REL);
            spin_unlock_irqrestore(&g_client_lock, flags);
            ldv_write_clients(ld);
        }
        ldv_put(ld);
    }
}

int devdrv_register_common_msg_client(const struct devdrv_common_msg_client *client)
{
    unsigned long flags;
    int ret = 0;
    if (!client || client->type >= DEVDRV_COMMON_MSG_TYPE_MAX || !client->common_msg_process)
        return -EINVAL;
    spin_lock_irqsave(&g_client_lock, flags);
    if (g_clients[client->type] && g_clients[client->type] != client)
        ret = -EEXIST;
    else
        g_clients[client->type] = client;
    spin_unlock_irqrestore(&g_client_lock, flags);
    if (ret) {
        pr_err("lindrove: client type %u is taken\n", client->type);
        return ret;
    }
    // Every probed device learns of the client (type 5 lets it send ready).
    set_client_on_all(client->type, true);
    return 0;
}
EXPORT_SYMBOL(devdrv_register_common_msg_client);

static void client_drop(u32 type)
{
    unsigned long flags;
    spin_lock_irqsave(&g_client_lock, flags);
    g_clients[type] = NULL;
    spin_unlock_irqrestore(&g_client_lock, flags);
    wait_event(g_client_wq, atomic_read(&g_client_calls[type]) == 0);
}

int devdrv_unregister_common_msg_client(u32 devid, const struct devdrv_common_msg_client *client)
{
    struct lindrove_dev *ld;
    unsigned long flags;
    bool still_used = false;
    u32 id;
    if (!client || client->type >= DEVDRV_COMMON_MSG_TYPE_MAX || devid >= DEVDRV_MAX_DEV_NUM)
        return -EINVAL;
    spin_lock_irqsave(&g_client_lock, flags);
    if (g_clients[client->type] != client) {
        spin_unlock_irqrestore(&g_client_lock, flags);
        return -ENOENT;
    }
    spin_unlock_irqrestore(&g_client_lock, flags);
    ld = ldv_get(devid);
    if (ld) {
        spin_lock_irqsave(&g_client_lock, flags);
        __atomic_and_fetch(&ld->clients, ~(1u << client->type), __ATOMIC_ACQ_REL);
        spin_unlock_irqrestore(&g_client_lock, flags);
        ldv_write_clients(ld);
        ldv_put(ld);
    }
    // The record is forgotten once no probed device uses it any more.
    for (id = 0; id < DEVDRV_MAX_DEV_NUM && !still_used; id++) {
        ld = ldv_get(id);
        if (!ld)
            continue;
        still_used = (__atomic_load_n(&ld->clients, __ATOMIC_ACQUIRE) & (1u << client->type)) != 0;
        ldv_put(ld);
    }
    if (!still_used)
        client_drop(client->type);
    else
        wait_event(g_client_wq, atomic_read(&g_client_calls[client->type]) == 0);
    return 0;
}
EXPORT_SYMBOL(devdrv_unregister_common_msg_client);

int devdrv_common_msg_send(u32 devid, void *data, u32 in_data_len, u32 out_data_len, u32 *real_out_len,
                           u32 msg_type)
{
    struct lindrove_dev *ld;
    int ret;
    if (msg_type >= DEVDRV_COMMON_MSG_TYPE_MAX)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    ret = ldv_exchange(ld, 0, data, in_data_len, out_data_len, real_out_len);
    ldv_put(ld);
    return ret;
}
EXPORT_SYMBOL(devdrv_common_msg_send);

// ---------------------------------------------------------------- queues

static struct ldv_queue *queue_find_locked(void *msg_chan)
{
    struct ldv_queue *q;
    list_for_each_entry(q, &g_queues, node)
        if (q == msg_chan)
            return q;
    return NULL;
}

void *devdrv_pcimsg_alloc_non_trans_queue(u32 devid, struct devdrv_non_trans_msg_chan_info *chan_info)
{
    struct lindrove_dev *ld;
    struct ldv_queue *q;
    unsigned slot;
    if (!chan_info)
        return NULL;
    ld = ldv_get(devid);
    if (!ld)
        return NULL;
    q = (struct ldv_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
    if (!q) {
        ldv_put(ld);
        return NULL;
    }
    spin_lock(&g_queue_lock);
    for (slot = 1; slot <= ACCEL_NUM_QUEUES; slot++)
        if (!ld->slots[slot].taken)
            break;
    if (slot > ACCEL_NUM_QUEUES) {
        spin_unlock(&g_queue_lock);
        dev_err(&ld->pdev->dev, "device %u has no free queue\n", devid);
        kfree(q);
        ldv_put(ld);
        return NULL;
    }
    ld->slots[slot].taken = true;
    q->devid = ld->devid;
    q->slot = slot;
    q->info = *chan_info;
    list_add_tail(&q->node, &g_queues);
    spin_unlock(&g_queue_lock);
    writel(chan_info->msg_type, (u8 __iomem *)slot_regs(ld, slot) + ACCEL_CHAN_CLIENT);
    writel(1, (u8 __iomem *)slot_regs(ld, slot) + ACCEL_CHAN_OPEN);
    ldv_put(ld);
    return q;
}
EXPORT_SYMBOL(devdrv_pcimsg_alloc_non_trans_queue);

int devdrv_pcimsg_free_non_trans_queue(void *msg_chan)
{
    struct ldv_queue *q;
    struct lindrove_dev *ld;
    spin_lock(&g_queue_lock);
    q = queue_find_locked(msg_chan);
    if (q)
        list_del(&q->node);
    spin_unlock(&g_queue_lock);
    if (!q)
        return -EINVAL;
    // No receive call may still run on the queue once it is freed.
    wait_event(g_queue_wq, atomic_read(&g_queue_calls) == 0);
    ld = q->dead ? NULL : ldv_get(q->devid);
    if (ld) {
        mutex_lock(&ld->slots[q->slot].lock);
        writel(0, (u8 __iomem *)slot_regs(ld, q->slot) + ACCEL_CHAN_OPEN);
        mutex_unlock(&ld->slots[q->slot].lock);
        spin_lock(&g_queue_lock);
        ld->slots[q->slot].taken = false;
        spin_unlock(&g_queue_lock);
        ldv_put(ld);
    }
    kfree(q);
    return 0;
}
EXPORT_SYMBOL(devdrv_pcimsg_free_non_trans_queue);

int devdrv_set_msg_chan_priv(void *msg_chan, void *priv)
{
    struct ldv_queue *q;
    spin_lock(&g_queue_lock);
    q = queue_find_locked(msg_chan);
    if (q)
        q->priv = priv;
    spin_unlock(&g_queue_lock);
    return q ? 0 : -EINVAL;
}
EXPORT_SYMBOL(devdrv_set_msg_chan_priv);

void *devdrv_get_msg_chan_priv(void *msg_chan)
{
    struct ldv_queue *q;
    void *priv = NULL;
    spin_lock(&g_queue_lock);
    q = queue_find_locked(msg_chan);
    if (q)
        priv = q->priv;
    spin_unlock(&g_queue_lock);
    return priv;
}
EXPORT_SYMBOL(devdrv_get_msg_chan_priv);

int devdrv_get_msg_chan_devid(void *msg_chan)
{
    struct ldv_queue *q;
    int devid = -EINVAL;
    spin_lock(&g_queue_lock);
    q = queue_find_locked(msg_chan);
    if (q)
        devid = q->dead ? -ENODEV : (int)q->devid;
    spin_unlock(&g_queue_lock);
    return devid;
}
EXPORT_SYMBOL(devdrv_get_msg_chan_devid);

int devdrv_sync_msg_send(void *msg_chan, void *data, u32 in_data_len, u32 out_data_len, u32 *real_out_len)
{
    struct ldv_queue *q;
    struct lindrove_dev *ld;
    u32 devid = 0;
    unsigned slot = 0;
    int ret;
    spin_lock(&g_queue_lock);
    q = queue_find_locked(msg_chan);
    if (q && !q->dead) {
        devid = q->devid;
        slot = q->slot;
    }
    spin_unlock(&g_queue_lock);
    if (!q)
        return -EINVAL;
    if (!slot)
        return -ENODEV;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    ret = ldv_exchange(ld, slot, data, in_data_len, out_data_len, real_out_len);
    ldv_put(ld);
    return ret;
}
EXPORT_SYMBOL(devdrv_sync_msg_send);

// The device went away: its queues stay valid handles that fail.
void ldv_msg_dev_gone(struct lindrove_dev *ld)
{
    struct ldv_queue *q;
    spin_lock(&g_queue_lock);
    list_for_each_entry(q, &g_queues, node)
        if (q->devid == ld->devid)
            q->dead = true;
    spin_unlock(&g_queue_lock);
    wait_event(g_queue_wq, atomic_read(&g_queue_calls) == 0);
}

// A module that goes leaves no client record or queue handler behind.
void ldv_msg_forget_module(struct module *mod)
{
    struct ldv_queue *q, *n;
    unsigned i;
    for (i = 0; i < DEVDRV_COMMON_MSG_TYPE_MAX; i++) {
        const struct devdrv_common_msg_client *c;
        unsigned long flags;
        spin_lock_irqsave(&g_client_lock, flags);
        c = g_clients[i];
        spin_unlock_irqrestore(&g_client_lock, flags);
        if (c && (within_module((unsigned long)c, mod) || within_module((unsigned long)c->common_msg_process, mod))) {
            pr_warn("lindrove: forgetting client type %u of module %s\n", i, module_name(mod));
            set_client_on_all(i, false);
            client_drop(i);
        }
    }
    spin_lock(&g_queue_lock);
    list_for_each_entry_safe(q, n, &g_queues, node)
        if (q->info.rx_msg_process && within_module((unsigned long)q->info.rx_msg_process, mod))
            q->info.rx_msg_process = NULL;
    spin_unlock(&g_queue_lock);
    wait_event(g_queue_wq, atomic_read(&g_queue_calls) == 0);
}

void ldv_msg_exit(void)
{
    struct ldv_queue *q, *n;
    spin_lock(&g_queue_lock);
    list_for_each_entry_safe(q, n, &g_queues, node) {
        list_del(&q->node);
        kfree(q);
    }
    spin_unlock(&g_queue_lock);
    memset(g_clients, 0, sizeof(g_clients));
}
