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

#include "kaspind.h"
#include "mtest_copychan.h"
#include "tenmire.h"
#include "zelbrin.h"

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

enum task_state { T_FREE = 0, T_QUEUED, T_STARTING, T_RUNNING, T_FINISHED };

struct copy_task {
    struct mtest_copy_task req;
    u32 state;
    u32 int_status, err_code, bytes, core, reset;
};

struct copy_chan {
    s32 id;
    u32 pasid;
    struct dvpp_smmu_bind_info bind;
    u32 ext[8];
    spinlock_t lock;  // the tasks; taken inside the scheduler's context lock
    struct copy_task tasks[MTEST_COPY_MAX_TASKS];
    struct copy_task *starting;
    u32 next_id;
    wait_queue_head_t wq;
};

// The channels by id and the task running on each core, under g_lock
// (taken inside the scheduler's context lock by its callbacks, never
// around a call into the scheduler).
static DEFINE_SPINLOCK(g_lock);
static struct copy_chan *g_chans[COPY_MAX_CHANS];
static struct copy_task *g_core_task[COPY_MAX_CORES];
static struct copy_chan *g_core_chan[COPY_MAX_CORES];

static void __iomem *g_regs;
static struct chnl_vpu_node g_nodes[COPY_MAX_CORES];
static struct chnl_ctx *g_ctx;

static void **chnl_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_CHNL); }
static void **comm_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM); }
#define CHNL_CALL(slot, fn, ...) (((decltype(&fn))chnl_table()[slot])(__VA_ARGS__))

// ---------------------------------------------------------------- core operations
static void __iomem *core_reg(u32 vpu_id, u32 off) { return (char __iomem *)g_regs + vpu_id * HW_COPY_STRIDE + off; }
static u32 rd(u32 vpu_id, u32 off) { return readl(core_reg(vpu_id, off)); }
static void wr(u32 vpu_id, u32 off, u32 v) { writel(v, core_reg(vpu_id, off)); }

static u32 op_read_int(u32 id) { return rd(id, HW_COPY_INT_RAW); }
static void op_clear_int(u32 id) { wr(id, HW_COPY_INT_CLR, HW_COPY_INT_DONE | HW_COPY_INT_ERR | HW_COPY_INT_BUS); }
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

// ---------------------------------------------------------------- channel callbacks
static struct copy_chan *chan_of(s32 chn)
{
    return chn >= 0 && chn < COPY_MAX_CHANS ? g_chans[chn] : NULL;
}

static s32 cb_query(s32 chn, void *)
{
    unsigned long flags;
    s32 n = 0;
    spin_lock_irqsave(&g_lock, flags);
    struct copy_chan *c = chan_of(chn);
    if (c) {
        spin_lock(&c->lock);
        for (auto &t : c->tasks)
            n += t.state == T_QUEUED;
        spin_unlock(&c->lock);
    }
    spin_unlock_irqrestore(&g_lock, flags);
    return n;
}

// The oldest queued task becomes the one the scheduler starts next.
static s32 cb_start(s32 chn, void *)
{
    unsigned long flags;
    s32 ret = -1;
    spin_lock_irqsave(&g_lock, flags);
    struct copy_chan *c = chan_of(chn);
    if (c) {
        spin_lock(&c->lock);
        struct copy_task *pick = NULL;
        for (auto &t : c->tasks)
            if (t.state == T_QUEUED && (!pick || (s32)(t.req.task_id - pick->req.task_id) < 0))
                pick = &t;
        if (pick) {
            pick->state = T_STARTING;
            c->starting = pick;
            ret = 0;
        }
        spin_unlock(&c->lock);
    }
    spin_unlock_irqrestore(&g_lock, flags);
    return ret;
}

static int core_of_base(u64 base)
{
    for (u32 i = 0; i < cores; i++)
        if (g_nodes[i].reg_base == base)
            return (int)i;
    return -1;
}

// Programs the core the scheduler chose with the task being started.
static void cb_write_regs(s32 chn, u64 base, void *)
{
    int core = core_of_base(base);
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    struct copy_chan *c = chan_of(chn);
    if (c && core >= 0) {
        spin_lock(&c->lock);
        struct copy_task *t = c->starting;
        c->starting = NULL;
        if (t) {
            u32 id = (u32)core;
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
            g_core_task[core] = t;
            g_core_chan[core] = c;
        }
        spin_unlock(&c->lock);
    }
    spin_unlock_irqrestore(&g_lock, flags);
}

static void cb_read_regs(s32, u64 base, void *)
{
    int core = core_of_base(base);
    if (core < 0)
        return;
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    struct copy_task *t = g_core_task[core];
    if (t) {
        t->err_code = rd((u32)core, HW_COPY_ERR_CODE);
        t->bytes = rd((u32)core, HW_COPY_DONE_BYTES);
    }
    spin_unlock_irqrestore(&g_lock, flags);
}

static s32 cb_int_proc(s32, struct chnl_task_rec *rec)
{
    u32 core = rec->vpu_id - g_nodes[0].vpu_id;
    if (core >= cores)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    struct copy_task *t = g_core_task[core];
    struct copy_chan *c = g_core_chan[core];
    g_core_task[core] = NULL;
    g_core_chan[core] = NULL;
    if (t && c) {
        spin_lock(&c->lock);
        t->int_status = rec->int_status;
        t->reset = rec->reset;
        t->state = T_FINISHED;
        spin_unlock(&c->lock);
        wake_up_all(&c->wq);
    }
    spin_unlock_irqrestore(&g_lock, flags);
    return 0;
}

// ---------------------------------------------------------------- device
static int copy_open(struct inode *, struct file *file)
{
    void **comm = comm_table();
    void **ch = chnl_table();
    if (!comm || !ch || !g_ctx)
        return -ENODEV;
    struct copy_chan *c = (struct copy_chan *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    spin_lock_init(&c->lock);
    init_waitqueue_head(&c->wq);
    // The process's own address space through the media SMMU.
    u32 r = ((decltype(&dvpp_smmu_bind))comm[DVPP_COMM_SMMU_BIND])(&c->bind, 0, NULL);
    if (r != 0 || c->bind.num == 0) {
        pr_err("mtest_copy: no SMMU binding for the process (%#x, %u)\n", r, c->bind.num);
        if (r == 0)
            ((decltype(&dvpp_smmu_unbind))comm[DVPP_COMM_SMMU_UNBIND])(&c->bind, NULL);
        kfree(c);
        return -ENODEV;
    }
    c->pasid = c->bind.entry[0].pasid;
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    c->id = -1;
    for (int i = 0; i < COPY_MAX_CHANS; i++)
        if (!g_chans[i]) {
            c->id = i;
            g_chans[i] = c;
            break;
        }
    spin_unlock_irqrestore(&g_lock, flags);
    if (c->id < 0) {
        ((decltype(&dvpp_smmu_unbind))comm[DVPP_COMM_SMMU_UNBIND])(&c->bind, NULL);
        kfree(c);
        return -EBUSY;
    }
    struct chnl_reg_info info = {};
    info.type = COPY_TYPE;
    info.start_one_frame = cb_start;
    info.int_proc_func = cb_int_proc;
    info.query_one_frame = cb_query;
    info.read_regs = cb_read_regs;
    info.write_regs = cb_write_regs;
    info.ext_info = c->ext;
    u32 rr = CHNL_CALL(CHNL_REGISTER, chnl_register, c->id, &info);
    if (rr != 0) {
        pr_err("mtest_copy: channel %d not registered (%#x)\n", c->id, rr);
        spin_lock_irqsave(&g_lock, flags);
        g_chans[c->id] = NULL;
        spin_unlock_irqrestore(&g_lock, flags);
        ((decltype(&dvpp_smmu_unbind))comm[DVPP_COMM_SMMU_UNBIND])(&c->bind, NULL);
        kfree(c);
        return -EIO;
    }
    file->private_data = c;
    return 0;
}

static int copy_release(struct inode *, struct file *file)
{
    struct copy_chan *c = (struct copy_chan *)file->private_data;
    // The unregistration waits for a task still running on a core.
    struct chnl_unreg_info u = {COPY_TYPE, NULL, 0};
    u32 r = CHNL_CALL(CHNL_UNREGISTER, chnl_unregister, c->id, &u);
    if (r != 0)
        pr_err("mtest_copy: channel %d not unregistered (%#x)\n", c->id, r);
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    g_chans[c->id] = NULL;
    for (u32 i = 0; i < COPY_MAX_CORES; i++)
        if (g_core_chan[i] == c) {
            g_core_chan[i] = NULL;
            g_core_task[i] = NULL;
        }
    spin_unlock_irqrestore(&g_lock, flags);
    void **comm = comm_table();
    if (comm)
        ((decltype(&dvpp_smmu_unbind))comm[DVPP_COMM_SMMU_UNBIND])(&c->bind, NULL);
    kfree(c);
    return 0;
}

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
    for (auto &t : c->tasks)
        if (t.state == T_FREE) {
            slot = &t;
            break;
        }
    if (!slot) {
        spin_unlock_irqrestore(&c->lock, flags);
        return -EBUSY;
    }
    if (++c->next_id == 0)
        c->next_id = 1;
    req.task_id = c->next_id;
    memset(slot, 0, sizeof(*slot));
    slot->req = req;
    slot->state = T_QUEUED;
    spin_unlock_irqrestore(&c->lock, flags);
    if (copy_to_user(arg, &req, sizeof(req))) {
        spin_lock_irqsave(&c->lock, flags);
        if (slot->state == T_QUEUED)
            slot->state = T_FREE;
        spin_unlock_irqrestore(&c->lock, flags);
        return -EFAULT;
    }
    CHNL_CALL(CHNL_SCHEDULE_AT_ONCE, chnl_schedule_at_once, COPY_TYPE, 0, 0);
    return 0;
}

static struct copy_task *find_task(struct copy_chan *c, u32 id)
{
    for (auto &t : c->tasks)
        if (t.state != T_FREE && t.req.task_id == id)
            return &t;
    return NULL;
}

static bool task_finished(struct copy_chan *c, struct copy_task *t)
{
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    bool done = t->state == T_FINISHED;
    spin_unlock_irqrestore(&c->lock, flags);
    return done;
}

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
        w = wait_event_interruptible_timeout(c->wq, task_finished(c, t), msecs_to_jiffies(res.timeout_ms));
    else
        w = wait_event_interruptible(c->wq, task_finished(c, t));
    if (w < 0)
        return w;
    spin_lock_irqsave(&c->lock, flags);
    if (t->state == T_FINISHED) {
        bool err = (t->int_status & (HW_COPY_INT_ERR | HW_COPY_INT_BUS)) || t->reset || t->err_code;
        res.state = err ? MTEST_COPY_ST_ERROR : MTEST_COPY_ST_DONE;
        res.int_status = t->int_status;
        res.err_code = t->err_code;
        res.bytes = t->bytes;
        res.core = t->core;
        res.reset = t->reset;
        t->state = T_FREE;
    } else {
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
    for (u32 i = 0; i < enabled; i++)
        CHNL_CALL(CHNL_DISABLE_VPU, chnl_disable_vpu, g_ctx, g_nodes[i].vpu_id);
    CHNL_CALL(CHNL_UNREGISTER_VPU, chnl_unregister_vpu, g_ctx);
    g_ctx = NULL;
}

static int __init copy_init(void)
{
    if (!regs || cores == 0 || cores > COPY_MAX_CORES || !irq) {
        pr_err("mtest_copy: regs, cores (1 to %u) and irq are needed\n", COPY_MAX_CORES);
        return -EINVAL;
    }
    if (!chnl_table()) {
        pr_err("mtest_copy: the channel scheduler is not loaded\n");
        return -ENODEV;
    }
    g_regs = ioremap(regs, cores * HW_COPY_STRIDE);
    if (!g_regs)
        return -ENOMEM;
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
    u32 enabled = 0;
    for (; enabled < cores; enabled++)
        if (CHNL_CALL(CHNL_ENABLE_VPU, chnl_enable_vpu, g_ctx, g_nodes[enabled].vpu_id) != 0)
            break;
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
    misc_deregister(&g_misc);
    if (chnl_table())
        put_cores(cores);
    iounmap(g_regs);
    g_regs = NULL;
}

module_init(copy_init);
module_exit(copy_exit);
MODULE_LICENSE("GPL");
