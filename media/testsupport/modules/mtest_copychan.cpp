// A channel layer for the copy engine: user tasks through "/dev/mtest_copy",
// scheduled by the channel scheduler, run on the copy engine's cores in the
// process's address space, completed from the core's interrupt.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include <hw/copy_engine.h>

#include "mtest_chanlayer.h"
#include "mtest_copychan.h"

// Runs copy and fill requests from user processes on the copy engine by way of the channel
// scheduler. Each open makes one channel; the submit ioctl queues a task and asks for scheduling,
// and the callbacks then pick the oldest task, program a core, read it back and wake the process
// waiting in the result ioctl. A task slot returns to free when its result is collected. The
// layer's lock guards which task is on which core, the channel's lock guards the slots, and the
// layer's is taken first where both are needed. Loading creates the device last and unloading
// removes it first.
static unsigned long regs;
module_param(regs, ulong, 0444);
static unsigned int cores = 1;
module_param(cores, uint, 0444);
static unsigned int irq = 0;
module_param(irq, uint, 0444);
static unsigned int clock_mhz = 100;
module_param(clock_mhz, uint, 0444);

#define COPY_TYPE 4u        // the channel type this layer registers
#define COPY_STYLE 0x50u    // the core set's style (serves type 4)
#define COPY_MAX_CORES 8u
#define COPY_MAX_CHANS 64
#define COPY_TIMEOUT_REG 0x80u  // where the scheduler's time-out is kept

// T_STARTING spans the gap between op_start and op_write_regs, when the task is chosen but its
// core is not known yet. It no longer counts in op_query, so it is not offered twice.
enum task_state { T_FREE = 0, T_QUEUED, T_STARTING, T_RUNNING, T_FINISHED };

struct copy_task {
    struct mtest_copy_task req;
    u32 state;
    // Filled in stages: core by op_write_regs, err_code and bytes by op_read_regs, int_status and
    // reset by op_int_proc. They are complete once state is T_FINISHED.
    u32 int_status, err_code, bytes, core, reset;
};

// A channel of the layer; its tasks are under `lock`, taken inside the
// layer's lock by the callbacks.
struct copy_chan {
    struct mtest_chan base;
    // Set once in copy_open and constant afterwards, so it is read without the lock.
    u32 pasid;
    spinlock_t lock;
    struct copy_task tasks[MTEST_COPY_MAX_TASKS];
    // Hands the task from op_start to op_write_regs, which takes it and sets this back to NULL.
    struct copy_task *starting;
    u32 next_id;
};

// A node's index, its vpu_id and its register bank are the same number. g_ctx is NULL while no
// cores are registered, and copy_open then refuses.
static void __iomem *g_regs;
static struct chnl_vpu_node g_nodes[COPY_MAX_CORES];
static struct chnl_ctx *g_ctx;

#define CHNL_CALL(slot, fn, ...) MTEST_CALL(QM_ID_CHNL, slot, fn, __VA_ARGS__)

static struct copy_chan *copy_of(struct mtest_chan *c) { return container_of(c, struct copy_chan, base); }

// ---------------------------------------------------------------- core operations
static void __iomem *core_reg(u32 vpu_id, u32 off) { return (char __iomem *)g_regs + vpu_id * HW_COPY_STRIDE + off; }
// The id serves directly as the bank index because copy_init numbers the cores from 0: core 2's
// registers begin at 2 * HW_COPY_STRIDE.
static u32 rd(u32 vpu_id, u32 off) { return readl(core_reg(vpu_id, off)); }
static void wr(u32 vpu_id, u32 off, u32 v) { writel(v, core_reg(vpu_id, off)); }

static u32 op_read_int(u32 id) { return rd(id, HW_COPY_INT_RAW); }
static void op_clear_int(u32 id) { wr(id, HW_COPY_INT_CLR, HW_COPY_INT_DONE | HW_COPY_INT_ERR | HW_COPY_INT_BUS); }
// Leaves a pending done bit alone, unlike op_clear_int.
static void op_clear_err_int(u32 id) { wr(id, HW_COPY_INT_CLR, HW_COPY_INT_ERR | HW_COPY_INT_BUS); }
static void op_set_int_mask(u32 id) { wr(id, HW_COPY_INT_EN, HW_COPY_INT_DONE | HW_COPY_INT_ERR | HW_COPY_INT_BUS); }
// Every completion, also one that ended in error, is handed to the channel:
// the status word tells it how the task ended.
static u32 op_get_is_int_ok(u32 id)
{
    return (rd(id, HW_COPY_INT_RAW) & (HW_COPY_INT_DONE | HW_COPY_INT_ERR | HW_COPY_INT_BUS)) ? 1 : 0;
}
static void op_set_time_out(u32 id, u32 v) { wr(id, COPY_TIMEOUT_REG, v); }
static u32 op_get_time_out(u32 id) { return rd(id, HW_COPY_CYCLES); }
static u32 op_is_need_reset(u32 id) { return (rd(id, HW_COPY_STATUS) & HW_COPY_ST_NEED_RESET) ? 1 : 0; }
static void op_reset(u32 id, u32) { wr(id, HW_COPY_RESET, 1); }
static void op_set_vpu_func(u32 id, u32 on) { wr(id, HW_COPY_CLK_EN, on ? 1 : 0); }
static void op_start_vpu(u32 id, s32) { wr(id, HW_COPY_START, 1); }
static void op_output_debug_info(u32 id) { pr_info("mtest_copy: core %u status %#x\n", id, rd(id, HW_COPY_STATUS)); }
static void op_record_is_timeout(u32 id, u32 hung)
{
    if (hung)
        pr_info("mtest_copy: core %u hung\n", id);
}

// ---------------------------------------------------------------- channel operations
static s32 op_query(struct mtest_chan *mc, void *)
{
    struct copy_chan *c = copy_of(mc);
    unsigned long flags;
    s32 n = 0;
    spin_lock_irqsave(&c->lock, flags);
    // Only waiting tasks count: with one running, one starting and three queued the answer is 3.
    for (auto &t : c->tasks)
        n += t.state == T_QUEUED;
    spin_unlock_irqrestore(&c->lock, flags);
    return n;
}

// The oldest queued task becomes the one the scheduler starts next.
static s32 op_start(struct mtest_chan *mc, void *)
{
    struct copy_chan *c = copy_of(mc);
    unsigned long flags;
    s32 ret = -1;
    spin_lock_irqsave(&c->lock, flags);
    struct copy_task *pick = NULL;
    // Slots are reused, so their position says nothing about age; the ids do. The signed
    // difference keeps the order across wrap-around: for ids 0xFFFFFFFE and 1, 1 - 0xFFFFFFFE is
    // 3, so 0xFFFFFFFE counts as the older.
    for (auto &t : c->tasks)
        if (t.state == T_QUEUED && (!pick || (s32)(t.req.task_id - pick->req.task_id) < 0))
            pick = &t;
    if (pick) {
        pick->state = T_STARTING;
        c->starting = pick;
        ret = 0;
    }
    spin_unlock_irqrestore(&c->lock, flags);
    return ret;
}

// Turns the register base the scheduler passes back into a core index by matching it against the
// bases set at load; -1 for a base that belongs to no core in use.
static int core_of_base(u64 base)
{
    for (u32 i = 0; i < cores; i++)
        if (g_nodes[i].reg_base == base)
            return (int)i;
    return -1;
}

// Programs the core the scheduler chose with the task being started.
static void op_write_regs(struct mtest_chan *mc, u64 base, void *)
{
    struct copy_chan *c = copy_of(mc);
    int core = core_of_base(base);
    if (core < 0)
        return;
    unsigned long lflags, flags;
    // Both locks are held so that the task's state and its entry in the core table change
    // together. The order matches op_int_proc; the reverse order in one of them could deadlock.
    mtest_layer_lock(&lflags);
    spin_lock_irqsave(&c->lock, flags);
    // Taken and cleared in one step, so a call without a new op_start finds NULL and programs
    // nothing.
    struct copy_task *t = c->starting;
    c->starting = NULL;
    if (t) {
        u32 id = (u32)core;
        // These writes only load the task; op_start_vpu sets the core going. The 64-bit addresses
        // are split in two: source 0x123456789 gives low word 0x23456789 and high word 1.
        wr(id, HW_COPY_SSID, c->pasid);
        wr(id, HW_COPY_SRC_LO, (u32)t->req.src);
        wr(id, HW_COPY_SRC_HI, (u32)(t->req.src >> 32));
        wr(id, HW_COPY_DST_LO, (u32)t->req.dst);
        wr(id, HW_COPY_DST_HI, (u32)(t->req.dst >> 32));
        wr(id, HW_COPY_LEN, t->req.len);
        wr(id, HW_COPY_MODE, t->req.mode);
        wr(id, HW_COPY_PATTERN, t->req.pattern);
        t->state = T_RUNNING;
        t->core = g_nodes[core].vpu_id;
        // From here op_read_regs and op_int_proc can find the task by its core alone.
        mtest_core_run_locked((u32)core, mc, t);
    }
    spin_unlock_irqrestore(&c->lock, flags);
    mtest_layer_unlock(lflags);
}

static void op_read_regs(struct mtest_chan *, u64 base, void *)
{
    int core = core_of_base(base);
    if (core < 0)
        return;
    unsigned long flags;
    mtest_layer_lock(&flags);
    // Looks the task up without ending it, since op_int_proc still has to find it on the core. The
    // registers must therefore be read before that callback runs.
    auto *t = (struct copy_task *)mtest_core_task_locked((u32)core, NULL);
    if (t) {
        t->err_code = rd((u32)core, HW_COPY_ERR_CODE);
        t->bytes = rd((u32)core, HW_COPY_DONE_BYTES);
    }
    mtest_layer_unlock(flags);
}

static s32 op_int_proc(struct mtest_chan *, struct chnl_task_rec *rec)
{
    // Unsigned on purpose: an id below the first node's wraps to a huge value and fails the range
    // check as well.
    u32 core = rec->vpu_id - g_nodes[0].vpu_id;
    if (core >= cores)
        return 0;
    unsigned long lflags;
    mtest_layer_lock(&lflags);
    struct mtest_chan *mc = NULL;
    // Takes the task off the core, so a repeated call for the same core gets NULL and changes no
    // slot.
    auto *t = (struct copy_task *)mtest_core_end_locked(core, &mc);
    if (t && mc) {
        struct copy_chan *c = copy_of(mc);
        unsigned long flags;
        spin_lock_irqsave(&c->lock, flags);
        t->int_status = rec->int_status;
        t->reset = rec->reset;
        t->state = T_FINISHED;
        spin_unlock_irqrestore(&c->lock, flags);
        // Still under the layer's lock: a closing channel needs that lock to leave the table, so
        // its wait queue cannot be freed during the wake-up.
        wake_up_all(&mc->wq);
    }
    mtest_layer_unlock(lflags);
    return 0;
}

// Positional, so the order must follow struct mtest_layer_ops.
static const struct mtest_layer_ops g_layer_ops = {op_query, op_start, op_write_regs, op_read_regs, op_int_proc};

// ---------------------------------------------------------------- device
static int copy_open(struct inode *, struct file *file)
{
    if (!mtest_table(QM_ID_DVPP_COMM) || !g_ctx)
        return -ENODEV;
    struct copy_chan *c = (struct copy_chan *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    // Must come before the registration, after which op_query may take the lock.
    spin_lock_init(&c->lock);
    // The process's own address space through the media SMMU.
    int r = mtest_chan_open(&c->base);
    if (r) {
        kfree(c);
        return r;
    }
    // The binding exists only after mtest_chan_open. No task can need the PASID earlier, because
    // the process has no file to submit through yet.
    c->pasid = c->base.bind.entry[0].pasid;
    file->private_data = c;
    return 0;
}

static int copy_release(struct inode *, struct file *file)
{
    struct copy_chan *c = (struct copy_chan *)file->private_data;
    // The unregistration waits for a task still running on a core.
    mtest_chan_close(&c->base, NULL);
    // Freed only once the channel is unregistered and unlisted; tasks still queued and uncollected
    // results go with it.
    kfree(c);
    return 0;
}

// Queues one task and returns its id in the caller's record. The request is checked on a kernel
// copy, so the process cannot change it after the check.
static long copy_submit(struct copy_chan *c, void __user *arg)
{
    struct mtest_copy_task req;
    if (copy_from_user(&req, arg, sizeof(req)))
        return -EFAULT;
    if (req.len == 0 || req.len > HW_COPY_MAX_LEN || req.mode > 1)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    struct copy_task *slot = NULL;
    // A finished task keeps its slot until its result is collected, so 16 uncollected results make
    // the next submit fail with -EBUSY.
    for (auto &t : c->tasks)
        if (t.state == T_FREE) {
            slot = &t;
            break;
        }
    if (!slot) {
        spin_unlock_irqrestore(&c->lock, flags);
        return -EBUSY;
    }
    // Id 0 is skipped: after 0xFFFFFFFF the counter wraps to 0 and is moved on to 1.
    if (++c->next_id == 0)
        c->next_id = 1;
    req.task_id = c->next_id;
    memset(slot, 0, sizeof(*slot));
    slot->req = req;
    slot->state = T_QUEUED;
    spin_unlock_irqrestore(&c->lock, flags);
    // Done without the spinlock, as the copy may fault and sleep. If the id cannot be delivered,
    // the task is withdrawn only while still queued; once started, the slot belongs to the
    // callbacks.
    if (copy_to_user(arg, &req, sizeof(req))) {
        spin_lock_irqsave(&c->lock, flags);
        if (slot->state == T_QUEUED)
            slot->state = T_FREE;
        spin_unlock_irqrestore(&c->lock, flags);
        return -EFAULT;
    }
    // Called with the channel's lock released, because the scheduler's callbacks take it.
    mtest_chan_schedule(&c->base);
    return 0;
}

// The caller holds the channel's lock. Free slots are skipped because they keep the id of their
// last task.
static struct copy_task *find_task(struct copy_chan *c, u32 id)
{
    for (auto &t : c->tasks)
        if (t.state != T_FREE && t.req.task_id == id)
            return &t;
    return NULL;
}

// Takes the lock itself because the wait macros evaluate it repeatedly with no lock held.
static bool task_finished(struct copy_chan *c, struct copy_task *t)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    bool done = t->state == T_FINISHED;
    spin_unlock_irqrestore(&c->lock, flags);
    return done;
}

// Waits for one task and collects its result. A finished task gives up its slot here, so asking
// again for the same id gives -ENOENT.
static long copy_result(struct copy_chan *c, void __user *arg)
{
    struct mtest_copy_result res;
    if (copy_from_user(&res, arg, sizeof(res)))
        return -EFAULT;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    struct copy_task *t = find_task(c, res.task_id);
    spin_unlock_irqrestore(&c->lock, flags);
    if (!t)
        return -ENOENT;
    long w;
    if (res.timeout_ms)
        w = wait_event_interruptible_timeout(c->base.wq, task_finished(c, t), msecs_to_jiffies(res.timeout_ms));
    else
        w = wait_event_interruptible(c->base.wq, task_finished(c, t));
    // Negative means a signal ended the wait. A time-out gives 0 and goes on, to be reported as
    // pending by the state check below.
    if (w < 0)
        return w;
    spin_lock_irqsave(&c->lock, flags);
    if (t->state == T_FINISHED) {
        // A completion counts as good only if all four signs are clean; a done interrupt with a
        // non-zero error code is still an error.
        bool err = (t->int_status & (HW_COPY_INT_ERR | HW_COPY_INT_BUS)) || t->reset || t->err_code;
        res.state = err ? MTEST_COPY_ST_ERROR : MTEST_COPY_ST_DONE;
        res.int_status = t->int_status;
        res.err_code = t->err_code;
        res.bytes = t->bytes;
        res.core = t->core;
        res.reset = t->reset;
        t->state = T_FREE;
    } else {
        // The slot is left as it is, so the process can ask for the same id again.
        res.state = MTEST_COPY_ST_PENDING;
    }
    spin_unlock_irqrestore(&c->lock, flags);
    return copy_to_user(arg, &res, sizeof(res)) ? -EFAULT : 0;
}

static long copy_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct copy_chan *c = (struct copy_chan *)file->private_data;
    switch (cmd) {
    case MTEST_COPY_SUBMIT: return copy_submit(c, (void __user *)arg);
    case MTEST_COPY_RESULT: return copy_result(c, (void __user *)arg);
    case MTEST_COPY_PASID: return put_user(c->pasid, (__u32 __user *)arg);
    default: return -ENOTTY;
    }
}

static const struct file_operations g_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = copy_ioctl,
    .open = copy_open,
    .release = copy_release,
};

static struct miscdevice g_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "mtest_copy",
    .fops = &g_fops,
};

// ---------------------------------------------------------------- load
static void put_cores(u32 enabled)
{
    // Disables only the first `enabled` cores before dropping the registration, which lets
    // copy_init use this after a partial start.
    for (u32 i = 0; i < enabled; i++)
        CHNL_CALL(CHNL_DISABLE_VPU, chnl_disable_vpu, g_ctx, g_nodes[i].vpu_id);
    CHNL_CALL(CHNL_UNREGISTER_VPU, chnl_unregister_vpu, g_ctx);
    // From here copy_open answers -ENODEV.
    g_ctx = NULL;
}

static int __init copy_init(void)
{
    if (!regs || cores == 0 || cores > COPY_MAX_CORES || !irq) {
        pr_err("mtest_copy: regs, cores (1 to %u) and irq are needed\n", COPY_MAX_CORES);
        return -EINVAL;
    }
    if (!mtest_table(QM_ID_CHNL)) {
        pr_err("mtest_copy: the channel scheduler is not loaded\n");
        return -ENODEV;
    }
    static const struct mtest_layer_desc desc = {"mtest_copy", COPY_TYPE, COPY_MAX_CHANS, &g_layer_ops};
    // The layer must be described before a channel can exist, hence well before the device is
    // created.
    mtest_layer_setup(&desc);
    g_regs = ioremap(regs, cores * HW_COPY_STRIDE);
    if (!g_regs)
        return -ENOMEM;
    // Positional like the layer's table. It may live on the stack because each node gets its own
    // copy.
    const struct chnl_vpu_ops ops = {op_read_int, op_clear_int, op_clear_err_int, op_set_int_mask, op_get_is_int_ok,
                                     op_set_time_out, op_get_time_out, op_is_need_reset, op_reset, op_set_vpu_func,
                                     op_start_vpu, op_output_debug_info, op_record_is_timeout};
    for (u32 i = 0; i < cores; i++) {
        struct chnl_vpu_node *n = &g_nodes[i];
        memset(n, 0, sizeof(*n));
        snprintf(n->name, sizeof(n->name), "COPY_%u", i);
        n->vpu_id = i;
        n->irq = irq + i;
        n->sw = 1;
        n->reg_base = (u64)(unsigned long)((char __iomem *)g_regs + i * HW_COPY_STRIDE);
        n->ops = ops;
    }
    struct chnl_vpu_info info = {COPY_STYLE, cores, COPY_MAX_CHANS, g_nodes, 0, clock_mhz};
    g_ctx = CHNL_CALL(CHNL_REGISTER_VPU, chnl_register_vpu, &info);
    if (!g_ctx) {
        iounmap(g_regs);
        return -EIO;
    }
    // Counts the cores that came up: if the third of four fails, it stays at 2 and put_cores
    // disables cores 0 and 1.
    u32 enabled = 0;
    for (; enabled < cores; enabled++)
        if (CHNL_CALL(CHNL_ENABLE_VPU, chnl_enable_vpu, g_ctx, g_nodes[enabled].vpu_id) != 0)
            break;
    // The device comes last, since a process may open it and submit at once.
    int ret = enabled == cores ? misc_register(&g_misc) : -EIO;
    if (ret) {
        put_cores(enabled);
        iounmap(g_regs);
        return ret;
    }
    return 0;
}

static void __exit copy_exit(void)
{
    // Stops new opens first. No file is still open, as .owner holds the module while one is.
    misc_deregister(&g_misc);
    // Without the scheduler's table there is nothing to call through, so the cores are left alone.
    if (mtest_table(QM_ID_CHNL))
        put_cores(cores);
    iounmap(g_regs);
    g_regs = NULL;
}

module_init(copy_init);
module_exit(copy_exit);
MODULE_LICENSE("GPL");
