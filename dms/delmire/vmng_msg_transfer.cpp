// Moving messages over a message device: sends on channel groups and on
// the admin channel, interrupts into the guest, the doorbell handlers and
// the receive task. Every exchange is synchronous and answered in place in
// the channel's area of the window; whatever the guest writes there is read
// once and bounded before the host uses it.
#include <sched.h>  // sched_getcpu, before the layer's headers

#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/slab.h>

#include <ka_memory_mng.h>
#include <crellin.h>

#include "vmng_log.h"
#include "vmng_msg.h"

#define VMNG_POLL_STEP_MAX_US 1000u
#define VMNG_POLL_FAST_STEPS 64u
#define VMNG_BLK_SIGNAL_WAITS 10

static inline u8 __iomem *vmng_desc_word(void __iomem *desc, u32 off) { return (u8 __iomem *)desc + off; }
static inline u32 vmng_desc_read(void __iomem *desc, u32 off) { return readl(vmng_desc_word(desc, off)); }
static inline void vmng_desc_write(void __iomem *desc, u32 off, u32 v) { writel(v, vmng_desc_word(desc, off)); }

static inline bool vmng_status_pending(u32 st) { return st == VMNG_MSG_ST_POSTED || st == VMNG_MSG_ST_PROCESSING; }

int vmng_msg_chan_tx_info_para_check(const struct vmng_msg_tx_info *tx_info)
{
    if (!tx_info) {
        vmng_err("Input parameter tx_info is error.\n");
        return -EINVAL;
    }
    if (!tx_info->data) {
        vmng_err("Input parameter data is error.\n");
        return -EINVAL;
    }
    if (tx_info->in_data_len > VMNG_MSG_DATA_LEN_MAX) {
        vmng_err("Input parameter in_data_len is error. (in_data_len=%u)\n", tx_info->in_data_len);
        return -EINVAL;
    }
    if (tx_info->out_data_len > VMNG_MSG_DATA_LEN_MAX) {
        vmng_err("Input parameter out_data_len is error. (out_data_len=%u)\n", tx_info->out_data_len);
        return -EINVAL;
    }
    return 0;
}

int vmng_msg_fill_desc(const struct vmng_msg_tx_info *tx_info, u32 opcode_a, u32 opcode_b,
                       struct vmng_msg_chan_tx *chan, void __iomem **desc)
{
    // The lengths bound the copy into the window on every path, the admin
    // channel's included.
    if (!chan || !chan->desc || !tx_info || (!tx_info->data && tx_info->in_data_len) ||
        tx_info->in_data_len > VMNG_MSG_DATA_LEN_MAX || tx_info->out_data_len > VMNG_MSG_DATA_LEN_MAX) {
        vmng_err("Input parameter is error.\n");
        return -EINVAL;
    }
    void __iomem *d = chan->desc;
    vmng_desc_write(d, VMNG_DESC_STATUS, VMNG_MSG_ST_WRITING);
    // The words behind the status lie end to end: one copy puts them all
    // (the guest reads none before the status says posted).
    u32 words[(VMNG_MSG_DESC_SIZE - VMNG_DESC_IN_LEN) / 4];
    words[(VMNG_DESC_IN_LEN - VMNG_DESC_IN_LEN) / 4] = tx_info->in_data_len;
    words[(VMNG_DESC_OUT_LEN - VMNG_DESC_IN_LEN) / 4] = tx_info->out_data_len;
    words[(VMNG_DESC_REAL_OUT - VMNG_DESC_IN_LEN) / 4] = 0;
    words[(VMNG_DESC_OPCODE_A - VMNG_DESC_IN_LEN) / 4] = opcode_a;
    words[(VMNG_DESC_OPCODE_B - VMNG_DESC_IN_LEN) / 4] = opcode_b;
    static_assert(VMNG_DESC_OPCODE_B + 4 == VMNG_MSG_DESC_SIZE, "the descriptor ends with opcode b");
    memcpy_toio(vmng_desc_word(d, VMNG_DESC_IN_LEN), words, sizeof(words));
    if (tx_info->in_data_len)
        memcpy_toio(vmng_desc_word(d, VMNG_MSG_DESC_SIZE), tx_info->data, tx_info->in_data_len);
    if (desc)
        *desc = d;
    return 0;
}

int vmng_msg_reply_data(struct vmng_msg_chan_tx *chan, void *buf, u32 capacity, u32 *real_out_len)
{
    if (!chan || !chan->desc) {
        vmng_err("Input parameter is error.\n");
        return -EINVAL;
    }
    u32 st = vmng_desc_read(chan->desc, VMNG_DESC_STATUS);
    switch (st) {
    case VMNG_MSG_ST_DONE:
        break;
    case VMNG_MSG_ST_NO_PROC:
        vmng_err("Remote no message proc func. (chan=%u; status=0x%x)\n", chan->chan_id, st);
        return -ENOSYS;
    case VMNG_MSG_ST_PROC_FAILED:
        vmng_err("Remote msg proc returned failed. (chan=%u; status=0x%x)\n", chan->chan_id, st);
        return -EINVAL;
    case VMNG_MSG_ST_OVERFLOW:
        vmng_err("Remote msg proc returned data overflow. (chan=%u; status=0x%x)\n", chan->chan_id, st);
        return -EINVAL;
    case VMNG_MSG_ST_PROCESSING:
        vmng_err("Status enter rx_proc, but it cost too long, tx timeout. (channel=%u; status=0x%x)\n", chan->chan_id,
                 st);
        return -EINVAL;
    default:
        vmng_err("Remote returned status not expect. (chan=%u; status=0x%x)\n", chan->chan_id, st);
        return -EINVAL;
    }
    u32 real = vmng_desc_read(chan->desc, VMNG_DESC_REAL_OUT);
    if (real_out_len)
        *real_out_len = real;
    if (real > capacity || real > VMNG_MSG_PAYLOAD_MAX) {
        vmng_err("Real out length is overflow. (real_out_len=%d; out_date_len=%d)\n", (int)real, (int)capacity);
        return -EINVAL;
    }
    if (real && buf)
        memcpy_fromio(buf, vmng_desc_word(chan->desc, VMNG_MSG_DESC_SIZE), real);
    return 0;
}

// Polls the status word until it holds neither value. Short exchanges are
// seen after one step; a long one backs off to millisecond steps so that a
// silent peer does not keep the processor busy for the whole budget. The
// budget is measured on the clock. `abort` ends the wait early when set
// (the group or the device is going).
int vmng_sync_msg_wait_undesire(void __iomem *status, u32 a, u32 b, u32 step_us, long budget_us, const atomic_t *abort)
{
    u64 limit = budget_us > 0 ? (u64)budget_us * 1000u : 0;
    u32 step = step_us ? step_us : 1;
    u32 polls = 0;

    // An answer already there needs no clock.
    u32 first = readl(status);
    if (first != a && first != b)
        return 0;
    u64 start = ktime_get_ns();
    for (;;) {
        u32 st = readl(status);
        if (st != a && st != b)
            return 0;
        if (abort && atomic_read(abort))
            return -EINVAL;
        if (ktime_get_ns() - start >= limit)
            return -EINVAL;
        rmb();
        usleep_range(step, step);
        if (++polls > VMNG_POLL_FAST_STEPS && step < VMNG_POLL_STEP_MAX_US)
            step = step * 2 > VMNG_POLL_STEP_MAX_US ? VMNG_POLL_STEP_MAX_US : step * 2;
    }
}

void vmngh_send_int_to_remote(struct vmng_msg_dev *dev, u32 vector)
{
    struct vmngh_unit *unit = dev->unit;
    u32 offset = 0;
    int ret;

    if (unit->msix_info)
        memcpy(&offset, (const u8 *)unit->msix_info + VMNGH_MSIX_OFFSET_AT, sizeof(offset));
    ret = hw_dvt_hypervisor_inject_msix(unit->inject_handle, vector + offset, 0);
    if (ret)
        vmng_err("Call hw_dvt_hypervisor_inject_msix error. (dev_id=%u; fid=%u; vector=%u; ret=%d)\n", dev->dev_id,
                 dev->fid, vector, ret);
}

// ---------------------------------------------------------------- group sends
static int vmng_sync_para_fail(void)
{
    vmng_err("Parameter check error.\n");
    return -EINVAL;
}

static bool vmng_alloc_chan_cond(struct vmng_msg_cluster *c)
{
    return vmng_free_chan_any(c) || atomic_read(&c->releasing);
}

// ---------------------------------------------------------------- channel choice
// Which free transmit channel a sender takes. Every channel's `state` is
// its own claim word: a sender takes a free channel by changing it from
// idle to busy, and gives it back by storing idle again, so the senders of
// a group share no word that every exchange writes.
//
// A sender takes the channel it called its own last time when that one is
// free, without looking at any other. Otherwise it looks at all of them
// and takes, among the free channels nobody else calls their own, the one
// freed last (the highest offset among those never used: the first sender
// gets offset tx_num - 1), and only when there is none of those, another
// sender's free channel, again the one freed last; the channel it takes is
// its own from then on. With one sender this is last-freed-first order
// throughout; with up to tx_num senders each soon keeps to a channel of its
// own, and its descriptor, vector and words stay on that sender's
// processor. A held channel coming back counts as freed last.

// A sender thread's token (never 0) and the channels it called its own, in
// a few groups at most (a thread sends on few groups; a group it has not
// used lately simply starts with a look at all channels).
#define VMNG_OWN_HINTS 4
struct vmng_own_hint {
    const struct vmng_msg_cluster *group;
    u32 off;
};
struct vmng_sender_self {
    u32 token;
    u32 next;  // the hint replaced next
    struct vmng_own_hint own[VMNG_OWN_HINTS];
};
static __thread struct vmng_sender_self t_self;
static u32 g_next_token __attribute__((aligned(64)));  // (off the lines senders read)

static struct vmng_sender_self *vmng_self(void)
{
    struct vmng_sender_self *me = &t_self;
    while (!me->token)
        me->token = __atomic_add_fetch(&g_next_token, 1u, __ATOMIC_RELAXED);
    return me;
}

static struct vmng_own_hint *vmng_own_hint_of(struct vmng_sender_self *me, const struct vmng_msg_cluster *c)
{
    for (u32 i = 0; i < VMNG_OWN_HINTS; i++)
        if (me->own[i].group == c)
            return &me->own[i];
    return NULL;
}

static bool vmng_claim_chan(struct vmng_msg_chan_tx *tx)
{
    u32 idle = VMNG_TX_IDLE;
    return __atomic_compare_exchange_n(&tx->state, &idle, VMNG_TX_BUSY, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

void vmng_free_chan_init(struct vmng_msg_cluster *c)
{
    for (u32 k = 0; k < c->tx_num; k++) {
        __atomic_store_n(&c->tx_chan[k].owner, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&c->tx_chan[k].freed_at, (u64)0, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&c->order, (u64)0, __ATOMIC_RELAXED);
    VMNG_STORE(c->chans_ready, 1u);
}

void vmng_free_chan_release(struct vmng_msg_cluster *c) { VMNG_STORE(c->chans_ready, 0u); }

bool vmng_free_chan_any(const struct vmng_msg_cluster *c)
{
    if (!VMNG_LOAD(c->chans_ready))
        return false;
    for (u32 k = 0; k < c->tx_num; k++)
        if (VMNG_LOAD(c->tx_chan[k].state) == VMNG_TX_IDLE)
            return true;
    return false;
}

// Takes a free channel by looking at all of them (see above): 0 with the
// channel, -EAGAIN when none is free.
static int vmng_pick_chan(struct vmng_msg_cluster *c, struct vmng_sender_self *me, u32 *offset)
{
    for (;;) {
        u32 best = c->tx_num, best_cls = 2;
        u64 best_at = 0;
        for (u32 k = 0; k < c->tx_num; k++) {
            struct vmng_msg_chan_tx *tx = &c->tx_chan[k];
            if (VMNG_LOAD(tx->state) != VMNG_TX_IDLE)
                continue;
            u32 owner = __atomic_load_n(&tx->owner, __ATOMIC_RELAXED);
            u32 cls = owner == 0 || owner == me->token ? 0 : 1;
            u64 at = __atomic_load_n(&tx->freed_at, __ATOMIC_RELAXED);
            if (cls < best_cls || (cls == best_cls && at >= best_at)) {
                best = k;
                best_cls = cls;
                best_at = at;
            }
        }
        if (best == c->tx_num)
            return -EAGAIN;
        struct vmng_msg_chan_tx *tx = &c->tx_chan[best];
        if (!vmng_claim_chan(tx))
            continue;  // another sender took it meanwhile: look again
        // The channel becomes this sender's own; the one it called its own
        // before in the group is nobody's now, first choice for the others.
        struct vmng_own_hint *h = vmng_own_hint_of(me, c);
        if (!h) {
            h = &me->own[me->next];
            me->next = (me->next + 1) % VMNG_OWN_HINTS;
            h->group = c;
        } else if (h->off != best && h->off < c->tx_num) {
            u32 mine = me->token;
            __atomic_compare_exchange_n(&c->tx_chan[h->off].owner, &mine, 0u, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED);
        }
        h->off = best;
        __atomic_store_n(&tx->owner, me->token, __ATOMIC_RELAXED);
        __atomic_add_fetch(&c->order, 1u, __ATOMIC_RELAXED);
        *offset = best;
        return 0;
    }
}

// Frees a channel the sender held busy, recording the order it was freed in.
static void vmng_free_chan(struct vmng_msg_cluster *c, struct vmng_msg_chan_tx *tx)
{
    __atomic_store_n(&tx->freed_at, __atomic_load_n(&c->order, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    VMNG_STORE(tx->state, VMNG_TX_IDLE);
}

// Channels whose exchange ended while the guest could still write their
// area go back once the guest's status there is final, as nobody's and as
// freed last. Under the group's lock. Returns how many came back.
static u32 vmng_reclaim_held_chans(struct vmng_msg_cluster *c)
{
    u32 still = 0, back = 0;

    if (!VMNG_LOAD(c->held_hint))
        return 0;
    for (u32 k = 0; k < c->tx_num; k++) {
        struct vmng_msg_chan_tx *tx = &c->tx_chan[k];
        if (VMNG_LOAD(tx->state) != VMNG_TX_HELD)
            continue;
        if (vmng_status_pending(vmng_desc_read(tx->desc, VMNG_DESC_STATUS))) {
            still++;
            continue;
        }
        __atomic_store_n(&tx->owner, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&tx->freed_at, __atomic_add_fetch(&c->order, 1u, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
        VMNG_STORE(tx->state, VMNG_TX_IDLE);
        back++;
    }
    VMNG_STORE(c->held_hint, still);
    return back;
}

static bool vmng_has_held_chans(struct vmng_msg_cluster *c)
{
    if (!VMNG_LOAD(c->held_hint))
        return false;
    for (u32 k = 0; k < c->tx_num; k++)
        if (VMNG_LOAD(c->tx_chan[k].state) == VMNG_TX_HELD)
            return true;
    return false;
}

u32 vmng_cpu_shard(void)
{
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : (u32)cpu % VMNG_SENDER_SHARDS;
}

u32 vmng_cluster_senders(const struct vmng_msg_cluster *c)
{
    u32 n = 0;
    for (u32 k = 0; k < VMNG_SENDER_SHARDS; k++)
        n += __atomic_load_n(&c->senders[k].count, __ATOMIC_SEQ_CST);
    return n;
}

// Counts a sender in, in the shard of its processor, which it keeps for
// vmng_sender_out: a sender moved to another processor meanwhile still
// leaves the shard it entered, so that the release, adding the shards up
// while senders come and go, never reads 0 with one inside. The count's
// change and the look at `releasing` that follows are ordered against the
// release raising it and then looking at the count: one of the two sees
// the other.
static u32 vmng_sender_in(struct vmng_msg_cluster *c)
{
    u32 shard = vmng_cpu_shard();
    __atomic_add_fetch(&c->senders[shard].count, 1u, __ATOMIC_SEQ_CST);
    smp_mb();
    return shard;
}

// Drops a sender; while the group is being released every sender out
// wakes the release, which adds the shards up again.
static void vmng_sender_out(struct vmng_msg_cluster *c, u32 shard)
{
    __atomic_sub_fetch(&c->senders[shard].count, 1u, __ATOMIC_SEQ_CST);
    smp_mb();
    if (atomic_read(&c->releasing))
        wake_up_all(&c->sender_wq);
}

// Takes a free transmit channel, or reports why there is none: 0 with the
// channel, -EAGAIN when none is free, another error otherwise. Held
// channels are given back first, under the group's lock, and then taken
// first; with none held no lock is needed.
static int vmng_pop_chan(struct vmng_msg_cluster *c, u32 *offset)
{
    struct vmng_sender_self *me = vmng_self();
    u32 back = 0;

    if (atomic_read(&c->releasing))
        return -EINVAL;
    if (VMNG_LOAD(c->held_hint)) {
        spin_lock(&c->lock);
        back = vmng_reclaim_held_chans(c);
        spin_unlock(&c->lock);
    }
    struct vmng_own_hint *h = back ? NULL : vmng_own_hint_of(me, c);
    if (h && h->off < c->tx_num) {
        struct vmng_msg_chan_tx *tx = &c->tx_chan[h->off];
        // The channel is this sender's alone until it is freed again.
        if (__atomic_load_n(&tx->owner, __ATOMIC_RELAXED) == me->token && vmng_claim_chan(tx)) {
            *offset = h->off;
            return 0;
        }
    }
    return vmng_pick_chan(c, me, offset);
}

// Enters the group as a sender and takes a free transmit channel, waiting
// up to 500 ticks in all for one. Only a ready group that is not being
// released takes senders, and its release waits for them to leave. A
// signal does not end the wait: the rest of it runs uninterruptibly
// against the same deadline. On success the caller leaves with
// vmng_cluster_leave and the shard given back in `shard`. A sender that
// finds its own channel free while none is held takes no lock and writes
// only that channel's words and its processor's shard of the sender count.
static int vmng_cluster_enter(struct vmng_msg_cluster *c, u32 *offset, u32 *shard)
{
    struct vmng_msg_dev *dev = c->msg_dev;
    unsigned long deadline = 0;  // set when the first look finds no channel
    bool interrupted = false, waited = false;
    int ret;

    *shard = vmng_sender_in(c);
    u32 status = VMNG_LOAD(c->status);
    if (status != VMNG_CLUSTER_READY || atomic_read(&c->releasing)) {
        vmng_sender_out(c, *shard);
        vmng_err("Cluster status is error. (dev_id=%u; fid=%u; status=%u)\n", dev->dev_id, dev->fid, status);
        return vmng_sync_para_fail();
    }
    if (!c->tx_chan || !VMNG_LOAD(c->chans_ready)) {
        vmng_sender_out(c, *shard);
        vmng_err("Input parameter is error. (dev_id=%u; fid=%u)\n", dev->dev_id, dev->fid);
        return vmng_sync_para_fail();
    }
    if (c->tx_num == 0) {
        vmng_sender_out(c, *shard);
        vmng_err("chan_type no tx abitily. (dev_id=%u; fid=%u; chan_type=%u) \n", dev->dev_id, dev->fid, c->chan_type);
        return -EINVAL;
    }
    for (;;) {
        ret = vmng_pop_chan(c, offset);
        if (ret != -EAGAIN)
            break;
        if (!waited) {
            deadline = jiffies + VMNG_ALLOC_WAIT_TICKS;
            waited = true;
        }
        spin_lock(&c->lock);
        bool held = vmng_has_held_chans(c);
        // Counted before the free channels are looked at again: a channel
        // freed after that look sees the waiter and wakes it.
        atomic_inc(&c->alloc_waiters);
        spin_unlock(&c->lock);
        smp_mb();
        cond_resched();

        long left = (long)(deadline - jiffies);
        long w = 0;
        // Held channels come back only when the guest finishes them: look
        // again every tick while there are some.
        long slice = held ? 1 : left;
        if (left > 0 && !interrupted) {
            w = wait_event_interruptible_timeout(c->tx_alloc_wq, vmng_alloc_chan_cond(c), slice);
            if (w == -ERESTARTSYS)
                interrupted = true;
        } else if (left > 0) {
            w = wait_event_timeout(c->tx_alloc_wq, vmng_alloc_chan_cond(c), slice);
        }
        atomic_dec(&c->alloc_waiters);
        if (left <= 0 || (w == 0 && slice == left)) {
            vmng_info("Alloc ID no channel.\n");
            ret = -ENOSPC;
            break;
        }
    }
    if (!ret)
        return 0;
    vmng_sender_out(c, *shard);
    vmng_info("Call vmng_alloc_chan_wait. (dev_id=%u; fid=%u; ret=%d)\n", dev->dev_id, dev->fid, ret);
    return ret;
}

// Gives the channel back and leaves the group. A channel whose area the
// guest may still write (its status still posted or processing) is held
// out of the free channels until the guest's status there is final, so
// that a late answer never reaches the next exchange. Waking is costly with
// many senders: a freed channel wakes only when one waits for a channel, a
// leaving sender only a release waiting for the last one.
static void vmng_cluster_leave(struct vmng_msg_cluster *c, u32 off, bool held, u32 shard)
{
    if (off >= c->tx_num) {
        vmng_err("Input parameter is invalid. (chan=%d)\n", (int)off);
    } else if (held) {
        spin_lock(&c->lock);
        VMNG_STORE(c->tx_chan[off].state, VMNG_TX_HELD);
        VMNG_STORE(c->held_hint, c->held_hint + 1);
        spin_unlock(&c->lock);
    } else {
        vmng_free_chan(c, &c->tx_chan[off]);
    }
    // The freeing before the look at the waiters, against a waiter counting
    // itself before it looks at the free channels.
    smp_mb();
    bool waiters = atomic_read(&c->alloc_waiters) != 0;
    vmng_sender_out(c, shard);
    if (waiters)
        wake_up_all(&c->tx_alloc_wq);
}

// The block type's wait for the transmit-finish interrupt.
static int vmng_blk_wait(struct vmng_msg_cluster *c, struct vmng_msg_chan_tx *tx)
{
    struct vmng_msg_dev *dev = c->msg_dev;
    long w = wait_event_interruptible(tx->tx_block_wq, atomic_read(&tx->tx_finish_word) == VMNG_BLK_FINISHED ||
                                                           atomic_read(&c->releasing));
    if (w == 0 && atomic_read(&tx->tx_finish_word) == VMNG_BLK_FINISHED)
        return 0;
    if (w == -ERESTARTSYS) {
        for (int i = 0; i < VMNG_BLK_SIGNAL_WAITS; i++) {
            if (atomic_read(&tx->tx_finish_word) == VMNG_BLK_FINISHED || atomic_read(&c->releasing))
                break;
            wait_event_timeout(tx->tx_block_wq, atomic_read(&tx->tx_finish_word) == VMNG_BLK_FINISHED ||
                                                    atomic_read(&c->releasing), HZ);
        }
    }
    vmng_err("Block chan timeout. (msg_chan=%u; ret=%ld)\n", tx->chan_id, w);
    vmng_err("Wait rx timeout. (dev_id=%u; fid=%u; status=0x%x)\n", dev->dev_id, dev->fid,
             vmng_desc_read(tx->desc, VMNG_DESC_STATUS));
    return -EINVAL;
}

int vmng_sync_msg_send(struct vmng_msg_cluster *c, struct vmng_msg_tx_info *tx_info, u32 opcode_a, u32 opcode_b,
                       int timeout_us)
{
    struct vmng_msg_dev *dev;
    struct vmng_msg_chan_tx *tx;
    bool raised = false;
    u32 off = 0, shard = 0;
    int ret;

    if (!c || !c->msg_dev) {
        vmng_err("Input parameter is error.\n");
        return vmng_sync_para_fail();
    }
    dev = c->msg_dev;
    if (!tx_info) {
        vmng_err("Input parameter tx_info is error. (dev_id=%u; fid=%u)\n", dev->dev_id, dev->fid);
        return vmng_sync_para_fail();
    }
    if (!tx_info->data) {
        vmng_err("Input parameter tx_info data is error. (dev_id=%u; fid=%u)\n", dev->dev_id, dev->fid);
        return vmng_sync_para_fail();
    }
    if (tx_info->in_data_len > VMNG_MSG_DATA_LEN_MAX) {
        vmng_err("Input parameter in data_len is error. (dev_id=%u; fid=%u; in_data_len=%u)\n", dev->dev_id, dev->fid,
                 tx_info->in_data_len);
        return vmng_sync_para_fail();
    }
    if (tx_info->out_data_len > VMNG_MSG_DATA_LEN_MAX) {
        vmng_err("Input parameter is out_data_len error. (dev_id=%u; fid=%u; out_data_len=%u)\n", dev->dev_id,
                 dev->fid, tx_info->out_data_len);
        return vmng_sync_para_fail();
    }
    // A polled exchange needs a positive budget: with none it would end at
    // once and give the channel back while the guest works on it.
    if (!vmng_is_blk_chan(c->chan_type) && timeout_us <= 0) {
        vmng_err("Input parameter timeout is error. (dev_id=%u; fid=%u; timeout=%d)\n", dev->dev_id, dev->fid,
                 timeout_us);
        return vmng_sync_para_fail();
    }
    ret = vmng_cluster_enter(c, &off, &shard);
    if (ret)
        return ret;
    tx = &c->tx_chan[off];
    if (!tx->send_irq) {
        vmng_err("Send irq func is NULL. (dev_id=%u; fid=%u)\n", dev->dev_id, dev->fid);
        ret = -EINVAL;
        goto out;
    }
    ret = vmng_msg_fill_desc(tx_info, opcode_a, opcode_b, tx, NULL);
    if (ret) {
        vmng_err("Fill descriptor failed. (dev_id=%u; fid=%u; ret=%d)\n", dev->dev_id, dev->fid, ret);
        goto out;
    }
    vmng_desc_write(tx->desc, VMNG_DESC_STATUS, VMNG_MSG_ST_POSTED);
    mb();
    raised = true;
    if (vmng_is_blk_chan(c->chan_type)) {
        atomic_set(&tx->tx_finish_word, VMNG_BLK_WAITING);
        tx->send_irq(dev, tx->tx_send_irq);
        cond_resched();
        ret = vmng_blk_wait(c, tx);
    } else {
        tx->send_irq(dev, tx->tx_send_irq);
        ret = vmng_sync_msg_wait_undesire(vmng_desc_word(tx->desc, VMNG_DESC_STATUS), VMNG_MSG_ST_POSTED,
                                          VMNG_MSG_ST_PROCESSING, VMNG_POLL_STEP_US, timeout_us, &c->releasing);
        if (ret)
            vmng_err("Wait rx timeout. (dev_id=%u; fid=%u; status=0x%x)\n", dev->dev_id, dev->fid,
                     vmng_desc_read(tx->desc, VMNG_DESC_STATUS));
    }
    if (!ret) {
        ret = vmng_msg_reply_data(tx, tx_info->data, tx_info->out_data_len, &tx_info->real_out_len);
        if (ret)
            vmng_err("Call vmng_msg_reply_data failed. (dev_id=%u; fid=%u; ret=%d)\n", dev->dev_id, dev->fid, ret);
    }
out:
    vmng_cluster_leave(c, off, raised && vmng_status_pending(vmng_desc_read(tx->desc, VMNG_DESC_STATUS)), shard);
    return ret;
}

// ---------------------------------------------------------------- admin send
int vmng_admin_msg_send(struct vmng_msg_chan_tx *chan, struct vmng_msg_tx_info *tx_info, u32 opcode_a, u32 opcode_b)
{
    struct vmng_msg_dev *dev;
    int ret;

    if (!chan || !chan->msg_dev) {
        vmng_err("Input parameter is error.\n");
        return -EINVAL;
    }
    if (!chan->send_irq) {
        vmng_err("Input parameter is error. (chan_id=%u)\n", chan->chan_id);
        return -EINVAL;
    }
    dev = chan->msg_dev;
    mutex_lock(&chan->mutex);
    if (chan->state == VMNG_TX_HELD && !vmng_status_pending(vmng_desc_read(chan->desc, VMNG_DESC_STATUS)))
        chan->state = VMNG_TX_IDLE;
    if (chan->state != VMNG_TX_IDLE || atomic_read(&dev->removing)) {
        // Not set up, going, or the guest has not finished the exchange that
        // last timed out here.
        u32 state = chan->state;
        mutex_unlock(&chan->mutex);
        vmng_err("Status not idle. (index=%u; status=%u)\n", chan->chan_id, state);
        return -EINVAL;
    }
    ret = vmng_msg_fill_desc(tx_info, opcode_a, opcode_b, chan, NULL);
    if (ret) {
        mutex_unlock(&chan->mutex);
        vmng_err("Fill descriptor failed. (ret=%d)\n", ret);
        return ret;
    }
    vmng_desc_write(chan->desc, VMNG_DESC_STATUS, VMNG_MSG_ST_POSTED);
    wmb();
    chan->send_irq(dev, chan->tx_send_irq);
    ret = vmng_sync_msg_wait_undesire(vmng_desc_word(chan->desc, VMNG_DESC_STATUS), VMNG_MSG_ST_POSTED,
                                      VMNG_MSG_ST_PROCESSING, VMNG_ADMIN_STEP_US, VMNG_ADMIN_BUDGET_US,
                                      &dev->removing);
    if (ret) {
        u32 st = vmng_desc_read(chan->desc, VMNG_DESC_STATUS);
        if (vmng_status_pending(st))
            chan->state = VMNG_TX_HELD;
        mutex_unlock(&chan->mutex);
        vmng_err("Wait rx time out. (status=0x%x; dev_id=%d; fid=%d)\n", st, (int)dev->dev_id, (int)dev->fid);
        return -EINVAL;
    }
    ret = vmng_msg_reply_data(chan, tx_info->data, tx_info->out_data_len, &tx_info->real_out_len);
    mutex_unlock(&chan->mutex);
    if (ret)
        vmng_err("Call vmng_msg_reply_data failed.\n");
    return ret;
}
EXPORT_SYMBOL(vmng_admin_msg_send);

// ---------------------------------------------------------------- receive side
int vmngh_msg_db_hanlder(struct vmng_msg_dev *dev, u32 db)
{
    struct vmng_msg_chan_rx *chan = NULL;

    if (!dev) {
        vmng_err("Input parameter is error.\n");
        return -EINVAL;
    }
    u32 admin_db = VMNG_LOAD(dev->admin_db_irq);
    if (admin_db && db == admin_db) {
        chan = dev->admin_rx;
    } else if (!admin_db && db == dev->rx_irq_base) {
        // The admin doorbell while the device has no admin receive channel.
        vmng_err("Get chan from db failed. (dev_id=%u; fid=%u; db_vector=%u)\n", dev->dev_id, dev->fid, db);
        return -EINVAL;
    } else {
        for (u32 t = VMNG_MSG_CHAN_TYPE_COMMON; t < VMNG_MSG_CHAN_TYPE_NUM && !chan; t++) {
            struct vmng_msg_cluster *c = &dev->clusters[t];
            if (VMNG_LOAD(c->status) == VMNG_CLUSTER_FREE || c->rx_num == 0)
                continue;
            u32 beg = dev->rx_irq_base + c->rx_base;
            if (db >= beg && db <= beg + c->rx_num - 1)
                chan = &c->rx_chan[db - beg];
        }
    }
    if (!chan) {
        vmng_err("Get db_vector. (dev_id=%u; fid=%u; db=%u)\n", dev->dev_id, dev->fid, db);
        for (u32 t = VMNG_MSG_CHAN_TYPE_COMMON; t < VMNG_MSG_CHAN_TYPE_NUM; t++) {
            struct vmng_msg_cluster *c = &dev->clusters[t];
            u32 st = VMNG_LOAD(c->status);
            if (st == VMNG_CLUSTER_FREE)
                continue;
            u32 beg = dev->rx_irq_base + c->rx_base;
            vmng_err("Get db_id. (type=%u; status=%u; beg=%u; end=%u)\n", t, st, beg, beg + c->rx_num - 1);
        }
        vmng_err("Get cluster from db failed. (dev_id=%u; fid=%u; cluster=%d)\n", dev->dev_id, dev->fid, -EINVAL);
        vmng_err("Get chan from db failed. (dev_id=%u; fid=%u; db_vector=%u)\n", dev->dev_id, dev->fid, db);
        return -EINVAL;
    }
    vmng_msg_push_rx_queue_work(chan);
    return 0;
}
EXPORT_SYMBOL(vmngh_msg_db_hanlder);

void vmng_msg_push_rx_queue_work(struct vmng_msg_chan_rx *chan)
{
    if (!chan->desc || !VMNG_LOAD(chan->valid) || !chan->rx_wq) {
        vmng_err("sq_rx is NULL or rx_wq is NULL. (type=%u;chan_id=%u).\n", chan->chan_type, chan->chan_id);
        return;
    }
    u32 st = vmng_desc_read(chan->desc, VMNG_DESC_STATUS);
    u32 in = vmng_desc_read(chan->desc, VMNG_DESC_IN_LEN);
    u32 out = vmng_desc_read(chan->desc, VMNG_DESC_OUT_LEN);
    if (out > VMNG_MSG_DATA_LEN_MAX || in > VMNG_MSG_DATA_LEN_MAX || st != VMNG_MSG_ST_POSTED) {
        vmng_err("desc_status is error. (vpc=%u; chan=%u; desc_status=0x%x)\n", chan->chan_type, chan->chan_id, st);
        return;
    }
    queue_work(chan->rx_wq, &chan->rx_work);
}

// Works on one received message. The descriptor's words are read once and
// checked here (the guest may change them after its doorbell); the
// procedure works on a host copy of the request, and only an accepted
// answer of at most out_data_len bytes is written back.
void vmng_msg_rx_msg_task(struct work_struct *work)
{
    struct vmng_msg_chan_rx *chan = container_of(work, struct vmng_msg_chan_rx, rx_work);
    struct vmng_msg_dev *dev = chan->msg_dev;
    void __iomem *d = chan->desc;
    struct vmng_msg_proc_info info;
    u32 real = 0, final;
    void *buf;
    int ret;

    if (!d) {
        vmng_err("sq_rx is invalid. (msg_chan=%u)\n", chan->chan_id);
        return;
    }
    u32 st = vmng_desc_read(d, VMNG_DESC_STATUS);
    u32 in = vmng_desc_read(d, VMNG_DESC_IN_LEN);
    u32 out = vmng_desc_read(d, VMNG_DESC_OUT_LEN);
    u32 opa = vmng_desc_read(d, VMNG_DESC_OPCODE_A);
    u32 opb = vmng_desc_read(d, VMNG_DESC_OPCODE_B);
    if (st != VMNG_MSG_ST_POSTED || !chan->rx_proc) {
        vmng_warn("Channel ID is invalid. (type=%d; chan_id=%d)\n", (int)chan->chan_type, (int)chan->chan_id);
        return;
    }
    if (in > VMNG_MSG_DATA_LEN_MAX || out > VMNG_MSG_DATA_LEN_MAX) {
        vmng_err("desc_status is error. (vpc=%u; chan=%u; desc_status=0x%x)\n", chan->chan_type, chan->chan_id, st);
        vmng_desc_write(d, VMNG_DESC_REAL_OUT, 0);
        wmb();
        vmng_desc_write(d, VMNG_DESC_STATUS, VMNG_MSG_ST_PROC_FAILED);
        return;
    }
    vmng_desc_write(d, VMNG_DESC_STATUS, VMNG_MSG_ST_PROCESSING);
    buf = ka_kzalloc((in > out ? in : out) + 1, GFP_KERNEL, VMNG_MEM_TAG);
    if (!buf) {
        vmng_err("Call kzalloc failed. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid, chan->chan_type);
        final = VMNG_MSG_ST_PROC_FAILED;
        goto done;
    }
    if (in)
        memcpy_fromio(buf, vmng_desc_word(d, VMNG_MSG_DESC_SIZE), in);
    info.data = buf;
    info.in_data_len = in;
    info.out_data_len = out;
    info.real_out_len = &real;
    info.opcode_a = opa;
    info.opcode_b = opb;
    ret = chan->rx_proc(chan, &info);
    if (ret == -ENOSYS) {
        vmng_err("Status no proc. (dev_id=%u; fid=%u; status=0x%x; ret=%d)\n", dev->dev_id, dev->fid,
                 VMNG_MSG_ST_PROCESSING, ret);
        final = VMNG_MSG_ST_NO_PROC;
    } else if (ret) {
        vmng_err("Status proc is invalid. (dev_id=%u; fid=%u; status=0x%x; ret=%d)\n", dev->dev_id, dev->fid,
                 VMNG_MSG_ST_PROCESSING, ret);
        final = VMNG_MSG_ST_PROC_FAILED;
    } else if (real > out) {
        vmng_err("Status proc data error. (dev_id=%u; fid=%u; status=0x%x; ret=%d)\n", dev->dev_id, dev->fid,
                 VMNG_MSG_ST_PROCESSING, ret);
        final = VMNG_MSG_ST_OVERFLOW;
    } else {
        final = VMNG_MSG_ST_DONE;
        if (real)
            memcpy_toio(vmng_desc_word(d, VMNG_MSG_DESC_SIZE), buf, real);
    }
    ka_kfree(buf, VMNG_MEM_TAG);
done:
    vmng_desc_write(d, VMNG_DESC_REAL_OUT, final == VMNG_MSG_ST_DONE || final == VMNG_MSG_ST_OVERFLOW ? real : 0);
    wmb();
    vmng_desc_write(d, VMNG_DESC_STATUS, final);
    wmb();
    if (vmng_is_blk_chan(chan->chan_type) && dev->ops.send_int_to_remote)
        dev->ops.send_int_to_remote(dev, chan->resp_irq);
}

int vmng_rx_chan_proc_call_cluster(struct vmng_msg_chan_rx *chan, struct vmng_msg_proc_info *info)
{
    struct vmng_msg_cluster *c = chan->cluster;
    if (!c || !c->rx_proc) {
        vmng_warn("Cluster proc is NULL. (cluster=%u; chan_id=%u)\n", chan->chan_type, chan->chan_id);
        return 0;
    }
    int ret = c->rx_proc(c, info);
    if (ret)
        vmng_err("Rx message channel is error. (cluster=%u; chan=%u; ret=%d)\n", chan->chan_type, chan->chan_id, ret);
    return ret;
}

int vmngh_tx_finish_db_hander(struct vmng_msg_dev *dev, u32 vector)
{
    struct vmng_msg_cluster *c;
    if (!dev)
        return -EINVAL;
    c = &dev->clusters[VMNG_MSG_CHAN_TYPE_BLOCK];
    if (VMNG_LOAD(c->status) != VMNG_CLUSTER_FREE && c->tx_num) {
        for (u32 k = 0; k < c->tx_num; k++) {
            struct vmng_msg_chan_tx *tx = &c->tx_chan[k];
            if (tx->tx_finish_irq != vector)
                continue;
            if (!c->tx_finish_proc) {
                vmng_err("Parameter tx_finish_proc is NULL. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id,
                         dev->fid, c->chan_type);
                return -EINVAL;
            }
            c->tx_finish_proc(tx);
            return 0;
        }
    }
    vmng_err("Get tx channel failed. (dev_id=%u; fid=%u; tx_finish=%u)\n", dev->dev_id, dev->fid, vector);
    return -EINVAL;
}

void vmng_msg_tx_finish_task(struct vmng_msg_chan_tx *chan)
{
    atomic_set(&chan->tx_finish_word, VMNG_BLK_FINISHED);
    wmb();
    wake_up_all(&chan->tx_block_wq);
}
