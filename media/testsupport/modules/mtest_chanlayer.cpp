// The channel-layer skeleton of the test modules: channel table, running
// task per core, SMMU binding, registration and the scheduler's callbacks.
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/string.h>

#include "mtest_chanlayer.h"

// Keeps a test module's channels in a fixed table and connects them to the channel scheduler.
// Opening a channel binds it to the SMMU, lists it under an id and then registers that id; closing
// undoes this in reverse. The scheduler's callbacks arrive with an id only, which is turned back
// into a channel and passed to the module's own operations. A second pair of arrays notes which
// task and channel each core is running, so that an unlisted channel can give up its tasks. One
// spinlock, taken with interrupts off, guards the table and the core arrays.
static struct mtest_layer_desc g_desc;
static DEFINE_SPINLOCK(g_layer_lock);
static struct mtest_chan *g_chans[MTEST_LAYER_MAX_CHANS];
static void *g_core_task[MTEST_LAYER_MAX_CORES];
static struct mtest_chan *g_core_chan[MTEST_LAYER_MAX_CORES];

// The description is copied without the layer lock, so this has to come before any channel is
// listed. The operations behind its `ops` pointer are not copied and must outlive the channels. A
// channel limit of zero, or one above the table's size, becomes the table's size.
void mtest_layer_setup(const struct mtest_layer_desc *desc)
{
    g_desc = *desc;
    if (g_desc.max_chans == 0 || g_desc.max_chans > MTEST_LAYER_MAX_CHANS)
        g_desc.max_chans = MTEST_LAYER_MAX_CHANS;
}

void mtest_layer_lock(unsigned long *flags)
{
    unsigned long f;
    spin_lock_irqsave(&g_layer_lock, f);
    *flags = f;
}

void mtest_layer_unlock(unsigned long flags) { spin_unlock_irqrestore(&g_layer_lock, flags); }

void **mtest_table(u32 mod) { return (void **)cmpi_get_module_func_by_id(mod); }

void *mtest_slot(u32 mod, u32 slot)
{
    void **t = mtest_table(mod);
    return t ? t[slot] : NULL;
}

// ---------------------------------------------------------------- the table
static bool id_listed(s32 id)
{
    for (struct mtest_chan *c : g_chans)
        if (c && c->id == id)
            return true;
    return false;
}

// Lists `c` (layer's lock held): under `id`, or under the lowest free id.
static int list_locked(struct mtest_chan *c, s32 id)
{
    // A negative id asks for the lowest free one: with 0, 1 and 3 listed, i = 2 is the first not
    // found, so id becomes 2 and the loop ends.
    if (id < 0) {
        for (s32 i = 0; i < (s32)g_desc.max_chans && id < 0; i++)
            if (!id_listed(i))
                id = i;
        if (id < 0)
            return -EBUSY;
    } else if (id_listed(id)) {
        return -EBUSY;
    }
    // The slot is independent of the id, so a free id does not promise a free slot: with a limit
    // of 2 and ids 7 and 8 listed, a negative id picks 0 here but still ends in -EBUSY.
    for (u32 i = 0; i < g_desc.max_chans; i++)
        if (!g_chans[i]) {
            c->id = id;
            c->listed = true;
            g_chans[i] = c;
            return 0;
        }
    return -EBUSY;
}

// The wait queue is set up before the lock is taken because the channel can be found by others as
// soon as it is listed. After a failure the id stays -1 and `listed` false.
int mtest_chan_list(struct mtest_chan *c, s32 id)
{
    init_waitqueue_head(&c->wq);
    unsigned long flags;
    spin_lock_irqsave(&g_layer_lock, flags);
    c->listed = false;
    c->id = -1;
    int r = list_locked(c, id);
    spin_unlock_irqrestore(&g_layer_lock, flags);
    return r;
}

// Claims the first unlisted record of an array of `n` records, `size` bytes apart. Each record
// must begin with its mtest_chan, as the address of the record is used as the channel. Null when
// all are listed, the id is taken or the table is full.
struct mtest_chan *mtest_chan_list_from(void *store, size_t size, u32 n, s32 id)
{
    unsigned long flags;
    struct mtest_chan *got = NULL;
    spin_lock_irqsave(&g_layer_lock, flags);
    for (u32 i = 0; i < n && !got; i++) {
        auto *c = (struct mtest_chan *)((char *)store + i * size);
        if (c->listed)
            continue;
        // Tested before the memset, so a refused id leaves the record's old contents as they were.
        if (id_listed(id))
            break;
        memset(c, 0, size);
        init_waitqueue_head(&c->wq);
        if (list_locked(c, id) == 0)
            got = c;
        break;
    }
    spin_unlock_irqrestore(&g_layer_lock, flags);
    return got;
}

// `drop` gets the task of each core still running this channel. It is called with the layer's lock
// held and interrupts off, so it must neither sleep nor take that lock.
void mtest_chan_unlist(struct mtest_chan *c, void (*drop)(struct mtest_chan *c, void *task))
{
    unsigned long flags;
    spin_lock_irqsave(&g_layer_lock, flags);
    for (auto &slot : g_chans)
        if (slot == c)
            slot = NULL;
    c->listed = false;
    for (u32 i = 0; i < MTEST_LAYER_MAX_CORES; i++)
        if (g_core_chan[i] == c) {
            void *t = g_core_task[i];
            g_core_chan[i] = NULL;
            g_core_task[i] = NULL;
            if (t && drop)
                drop(c, t);
        }
    spin_unlock_irqrestore(&g_layer_lock, flags);
}

struct mtest_chan *mtest_chan_find_locked(s32 id)
{
    for (struct mtest_chan *c : g_chans)
        if (c && c->id == id)
            return c;
    return NULL;
}

struct mtest_chan *mtest_chan_find(s32 id)
{
    unsigned long flags;
    spin_lock_irqsave(&g_layer_lock, flags);
    struct mtest_chan *c = mtest_chan_find_locked(id);
    spin_unlock_irqrestore(&g_layer_lock, flags);
    return c;
}

// First in slot order, which need not be the lowest id.
struct mtest_chan *mtest_chan_any(void)
{
    unsigned long flags;
    struct mtest_chan *r = NULL;
    spin_lock_irqsave(&g_layer_lock, flags);
    for (struct mtest_chan *c : g_chans)
        if (c && !r)
            r = c;
    spin_unlock_irqrestore(&g_layer_lock, flags);
    return r;
}

// ---------------------------------------------------------------- running tasks
void mtest_core_run_locked(u32 core, struct mtest_chan *c, void *task)
{
    if (core >= MTEST_LAYER_MAX_CORES)
        return;
    g_core_task[core] = task;
    g_core_chan[core] = c;
}

void *mtest_core_task_locked(u32 core, struct mtest_chan **c)
{
    if (core >= MTEST_LAYER_MAX_CORES) {
        if (c)
            *c = NULL;
        return NULL;
    }
    if (c)
        *c = g_core_chan[core];
    return g_core_task[core];
}

// Reads the task and channel before clearing them, so a second call for the same core returns
// null. A core out of range also gives null for both.
void *mtest_core_end_locked(u32 core, struct mtest_chan **c)
{
    void *t = mtest_core_task_locked(core, c);
    if (core < MTEST_LAYER_MAX_CORES) {
        g_core_task[core] = NULL;
        g_core_chan[core] = NULL;
    }
    return t;
}

// ---------------------------------------------------------------- the process's binding
int mtest_chan_bind(struct mtest_chan *c)
{
    auto bind = (decltype(&dvpp_smmu_bind))mtest_slot(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_BIND);
    auto unbind = (decltype(&dvpp_smmu_unbind))mtest_slot(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_UNBIND);
    // Both entries are required up front, so that no binding is made that could not be released.
    if (!bind || !unbind)
        return -ENODEV;
    memset(&c->bind, 0, sizeof(c->bind));
    u32 r = bind(&c->bind, 0, NULL);
    if (r != 0 || c->bind.num == 0) {
        pr_err("%s: no SMMU binding for the process (%#x, %u)\n", g_desc.name, r, c->bind.num);
        // The bind call succeeded but gave no entries, so it still has to be undone; `bound` is
        // not set, and mtest_chan_unbind would skip it.
        if (r == 0)
            unbind(&c->bind, NULL);
        return -ENODEV;
    }
    c->bound = true;
    return 0;
}

void mtest_chan_unbind(struct mtest_chan *c)
{
    if (!c->bound)
        return;
    auto unbind = (decltype(&dvpp_smmu_unbind))mtest_slot(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_UNBIND);
    if (unbind)
        unbind(&c->bind, NULL);
    c->bound = false;
}

// ---------------------------------------------------------------- the scheduler's callbacks
static struct mtest_chan *registered(s32 chn)
{
    // A channel that is listed but not registered counts as absent, so the callbacks answer with
    // their defaults: 0 for a query, -1 for a start or an interrupt.
    struct mtest_chan *c = mtest_chan_find(chn);
    return c && __atomic_load_n(&c->registered, __ATOMIC_ACQUIRE) ? c : NULL;
}

static s32 cb_query(s32 chn, void *status)
{
    struct mtest_chan *c = registered(chn);
    return c ? g_desc.ops->query(c, status) : 0;
}

static s32 cb_start(s32 chn, void *ext)
{
    struct mtest_chan *c = registered(chn);
    return c ? g_desc.ops->start(c, ext) : -1;
}

static void cb_write_regs(s32 chn, u64 base, void *ext)
{
    struct mtest_chan *c = registered(chn);
    if (c)
        g_desc.ops->write_regs(c, base, ext);
}

static void cb_read_regs(s32 chn, u64 base, void *ext)
{
    struct mtest_chan *c = registered(chn);
    if (c)
        g_desc.ops->read_regs(c, base, ext);
}

static s32 cb_int_proc(s32 chn, struct chnl_task_rec *rec)
{
    struct mtest_chan *c = registered(chn);
    return c ? g_desc.ops->int_proc(c, rec) : -1;
}

// ---------------------------------------------------------------- registration
u32 mtest_chan_register(struct mtest_chan *c, u32 width, u32 height)
{
    auto reg = (decltype(&chnl_register))mtest_slot(QM_ID_CHNL, CHNL_REGISTER);
    if (!reg)
        return (u32)-ENODEV;
    struct chnl_reg_info info = {};
    info.type = g_desc.type;
    info.start_one_frame = cb_start;
    info.int_proc_func = cb_int_proc;
    info.query_one_frame = cb_query;
    info.read_regs = cb_read_regs;
    info.write_regs = cb_write_regs;
    info.width = width;
    info.height = height;
    info.ext_info = c->ext;
    info.device_id = c->dev;
    info.vf_id = c->vf;
    // The scheduler may call back before the registration returns.
    __atomic_store_n(&c->registered, true, __ATOMIC_RELEASE);
    u32 r = reg(c->id, &info);
    if (r != 0) {
        __atomic_store_n(&c->registered, false, __ATOMIC_RELEASE);
        pr_err("%s: channel %d not registered (%#x)\n", g_desc.name, c->id, r);
    }
    return r;
}

u32 mtest_chan_unregister(struct mtest_chan *c)
{
    if (!__atomic_load_n(&c->registered, __ATOMIC_ACQUIRE))
        return 0;
    // The flag stays set during the scheduler's call, so callbacks made meanwhile still reach the
    // channel. It is cleared afterwards whatever the result, and a repeated call returns 0.
    auto unreg = (decltype(&chnl_unregister))mtest_slot(QM_ID_CHNL, CHNL_UNREGISTER);
    struct chnl_unreg_info u = {g_desc.type, NULL, c->dev};
    u32 r = unreg ? unreg(c->id, &u) : 0;
    if (r != 0)
        pr_err("%s: channel %d not unregistered (%#x)\n", g_desc.name, c->id, r);
    __atomic_store_n(&c->registered, false, __ATOMIC_RELEASE);
    return r;
}

void mtest_chan_schedule(struct mtest_chan *c)
{
    auto at_once = (decltype(&chnl_schedule_at_once))mtest_slot(QM_ID_CHNL, CHNL_SCHEDULE_AT_ONCE);
    if (at_once)
        (void)at_once(g_desc.type, c->dev, c->vf);
}

// ---------------------------------------------------------------- waiting and reading back
int mtest_chan_wait(struct mtest_chan *c, bool (*met)(struct mtest_chan *c, u32 n), u32 n, u32 timeout_ms)
{
    long w = wait_event_timeout(c->wq, met(c, n), msecs_to_jiffies(timeout_ms));
    // `met` is asked once more after a timeout, so a condition fulfilled at the last moment counts
    // as success. It runs without the layer's lock.
    return w > 0 || met(c, n) ? 0 : -ETIMEDOUT;
}

void mtest_copy_locked(spinlock_t *lock, void *dst, const void *src, size_t n)
{
    unsigned long flags;
    spin_lock_irqsave(lock, flags);
    memcpy(dst, src, n);
    spin_unlock_irqrestore(lock, flags);
}

// ---------------------------------------------------------------- a channel of a device file
int mtest_chan_open(struct mtest_chan *c)
{
    if (!mtest_table(QM_ID_CHNL))
        return -ENODEV;
    c->dev = 0;
    c->vf = 0;
    int r = mtest_chan_bind(c);
    if (r)
        return r;
    r = mtest_chan_list(c, -1);
    if (r) {
        mtest_chan_unbind(c);
        return r;
    }
    // Registration comes last because the callbacks find the channel through its listed id; a
    // failure undoes the earlier steps in reverse.
    if (mtest_chan_register(c, 0, 0) != 0) {
        mtest_chan_unlist(c, NULL);
        mtest_chan_unbind(c);
        return -EIO;
    }
    return 0;
}

void mtest_chan_close(struct mtest_chan *c, void (*drop)(struct mtest_chan *c, void *task))
{
    // Unregistering first turns later callbacks away before the channel leaves the table and its
    // binding is released.
    mtest_chan_unregister(c);
    mtest_chan_unlist(c, drop);
    mtest_chan_unbind(c);
}
