// A channel layer for the picture processor's tests: user tasks of
// vpu_config records through "/dev/mtest_vpc", run by the channel
// scheduler on the hardware module's cores, results from slot 4 and 3.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/jiffies.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "mtest_chanlayer.h"
#include "mtest_vpcchan.h"
#include "quorlin.h"

#define VPC_CHN_TYPE 8u
#define MAX_CHANS 32

enum task_state { T_FREE = 0, T_QUEUED, T_RUNNING, T_FINISHED, T_REFUSED };

struct vtask {
    u32 state, id, count, cmdlist;
    struct vpu_config *cfgs;
    u64 cmdbuf_uva;
    u32 cmdbuf_size;
    struct vpc_cmdlist_job jobs[VPC_MAX_CORE_PER_DEV];  // the list as built for each core's slice
    struct vpc_handle *h;
    u32 core, frame_done, err_word, hist_ok, int_ok, hw_count;
    s32 write_ret;
    u32 build_ret;
    struct vpc_hist_result hist;
};

// A channel of the layer; its tasks are under the layer's lock.
struct vchan {
    struct mtest_chan base;
    struct media_mem_file mfile;
    struct vtask tasks[MTEST_VPC_MAX_TASKS];
    struct vtask *starting;
    u32 next_id;
};

// The shortest watchdog period a task gets (ms; 0: the hardware module's
// time-out as it stands). The time-outs are the device's own budgets of a
// few milliseconds; in real time on a loaded host the model's thread may
// not run for longer than that, so tests that are not about the watchdog
// raise the floor.
static unsigned int wd_floor_ms;
module_param(wd_floor_ms, uint, 0444);

static_assert(VPC_MAX_CORE <= MTEST_LAYER_MAX_CORES, "a running task for every core");

#define VPC_CALL(slot, fn, ...) MTEST_CALL(QM_ID_VPC_HW, slot, fn, __VA_ARGS__)
#define CHNL_CALL(slot, fn, ...) MTEST_CALL(QM_ID_CHNL, slot, fn, __VA_ARGS__)

static struct vchan *vchan_of(struct mtest_chan *c) { return container_of(c, struct vchan, base); }

// The channel layer's correction of one 256-bin histogram part: a part
// whose bins hold only 0 and the saturated 0xFFFFFF has its last
// saturated bin raised by one (a whole picture in one bin).
static void correct_histogram(u32 *bins)
{
    int last = -1;
    for (int i = 0; i < 256; i++) {
        if (bins[i] != 0 && bins[i] != 0xFFFFFF)
            return;
        if (bins[i] == 0xFFFFFF)
            last = i;
    }
    if (last >= 0)
        bins[last]++;
}

static s32 op_query(struct mtest_chan *mc, void *)
{
    unsigned long flags;
    s32 n = 0;
    mtest_layer_lock(&flags);
    for (auto &t : vchan_of(mc)->tasks)
        n += t.state == T_QUEUED;
    mtest_layer_unlock(flags);
    return n;
}

// The oldest queued task is started (it took its core handle when it was
// queued, outside the scheduler's lock, as the layer's scheduling thread does).
static s32 op_start(struct mtest_chan *mc, void *)
{
    struct vchan *c = vchan_of(mc);
    unsigned long flags;
    s32 ret = -1;
    mtest_layer_lock(&flags);
    struct vtask *pick = NULL;
    for (auto &t : c->tasks)
        if (t.state == T_QUEUED && (!pick || (s32)(t.id - pick->id) < 0))
            pick = &t;
    if (pick) {
        pick->state = T_RUNNING;
        c->starting = pick;
        mc->ext[CHNL_EXT_TASK_IDX] = 0;
        mc->ext[CHNL_EXT_TASK_ID] = pick->id;
        ret = 0;
    }
    mtest_layer_unlock(flags);
    return ret;
}

static void fill_smmu(struct vchan *c, struct vpu_config *cfg)
{
    const struct dvpp_smmu_bind_info &b = c->base.bind;
    cfg->smmu_num = b.num < 16 ? b.num : 16;
    for (u32 i = 0; i < cfg->smmu_num; i++) {
        cfg->smmu[i].smmu_id = b.entry[i].smmu_id;
        cfg->smmu[i].sid = b.entry[i].sid;
        cfg->smmu[i].pasid = b.entry[i].pasid;
    }
}

// Programs the core the scheduler chose: one record through slot 2, or
// all outputs as a command list built by slot 10 in the core's slice.
static void op_write_regs(struct mtest_chan *mc, u64 base, void *ext)
{
    struct vchan *c = vchan_of(mc);
    s32 chn = mc->id;
    unsigned long flags;
    mtest_layer_lock(&flags);
    struct vtask *t = c->starting;
    c->starting = NULL;
    u32 core = ext ? ((u32 *)ext)[CHNL_EXT_VPU_ID] : 0;
    if (t && core < VPC_MAX_CORE) {
        t->core = core;
        struct vpc_handle *h = t->h;
        __atomic_store_n(&h->head, (u32)chn, __ATOMIC_RELAXED);  // the status listing reads it
        memset(&h->cfg, 0, sizeof(h->cfg));
        if (t->cmdlist) {
            h->cfg.chn_id = (u32)chn;
            h->cfg.cmdlist = 1;
            fill_smmu(c, &h->cfg);
            h->cfg.job = t->jobs[core % VPC_MAX_CORE_PER_DEV];
            t->write_ret = VPC_CALL(VPC_WRITE_REGS, vpc_drv_write_regs, h, base);
        } else {
            h->cfg = t->cfgs[0];
            fill_smmu(c, &h->cfg);
            t->write_ret = VPC_CALL(VPC_WRITE_REGS, vpc_drv_write_regs, h, base);
        }
        mtest_core_run_locked(core, mc, t);
    }
    mtest_layer_unlock(flags);
}

static void op_read_regs(struct mtest_chan *, u64 base, void *ext)
{
    u32 core = ext ? ((u32 *)ext)[CHNL_EXT_VPU_ID] : VPC_MAX_CORE;
    if (core >= VPC_MAX_CORE)
        return;
    unsigned long flags;
    mtest_layer_lock(&flags);
    auto *t = (struct vtask *)mtest_core_task_locked(core, NULL);
    if (t && t->h) {
        VPC_CALL(VPC_READ_INT_REGS, vpc_drv_read_int_regs, t->h, base);
        // The fault records follow every task, as the channel layer feeds them.
        VPC_CALL(VPC_UPDATE_RAS_STATUS, vpc_drv_update_vpu_ras_status, core, &t->h->int_status);
        t->frame_done = t->h->int_status.frame_done;
        t->err_word = t->h->int_status.err_word;
        t->int_ok = 1;
        t->hw_count = VPC_CALL(VPC_READ_HW_COUNT, vpc_drv_read_hw_count, core);
        if (t->cfgs[0].hist_en && VPC_CALL(VPC_READ_REGS, vpc_drv_read_regs, t->h, core, &t->hist) == 0) {
            for (u32 k = 0; k < 3; k++)
                correct_histogram(&t->hist.word[256 * k]);
            t->hist_ok = 1;
        }
    }
    mtest_layer_unlock(flags);
}

static s32 op_int_proc(struct mtest_chan *, struct chnl_task_rec *rec)
{
    u32 core = rec->vpu_id;
    if (core >= VPC_MAX_CORE)
        return 0;
    unsigned long flags;
    mtest_layer_lock(&flags);
    struct mtest_chan *mc = NULL;
    auto *t = (struct vtask *)mtest_core_end_locked(core, &mc);
    struct vchan *c = mc ? vchan_of(mc) : NULL;
    // A task that ended on an error interrupt leaves the core needing a
    // power cycle. The channel layer owns that reset: it is done here, in
    // the completion and before the task is reported finished, so that the
    // scheduler cannot start the next task on a core still in error (a
    // start it would refuse, leaving the task to the watchdog).
    bool failed = t && c && t->int_ok && ((t->err_word & ~0xC0FDu) || !t->frame_done);
    mtest_layer_unlock(flags);
    if (failed)
        (void)VPC_CALL(VPC_RESET_VPU, vpc_drv_reset_vpu, core);
    mtest_layer_lock(&flags);
    if (t && c) {
        if (t->h)
            VPC_CALL(VPC_RELEASE_HANDLE, vpc_release_handle, t->h, 0);
        t->h = NULL;
        t->state = T_FINISHED;
        wake_up_all(&mc->wq);
    }
    mtest_layer_unlock(flags);
    return 0;
}

static const struct mtest_layer_ops g_layer_ops = {op_query, op_start, op_write_regs, op_read_regs, op_int_proc};

// ---------------------------------------------------------------- device
static int vpc_open(struct inode *, struct file *file)
{
    if (!mtest_table(QM_ID_DVPP_COMM) || !mtest_table(QM_ID_VPC_HW))
        return -ENODEV;
    auto *c = (struct vchan *)kzalloc(sizeof(struct vchan), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    int r = mtest_chan_open(&c->base);
    if (r) {
        kfree(c);
        return r;
    }
    media_mem_file_init(&c->mfile, (u32)current->tgid, (u32)c->base.id, QM_ID_VPC);
    file->private_data = c;
    return 0;
}

// Frees a finished (or never started) task's slot for the next submit.
static void drop_task(struct vchan *, struct vtask *t)
{
    unsigned long flags;
    mtest_layer_lock(&flags);
    struct vpc_handle *h = t->state != T_FREE ? t->h : NULL;
    struct vpu_config *cfgs = t->cfgs;
    memset(t, 0, sizeof(*t));
    mtest_layer_unlock(flags);
    if (h)
        VPC_CALL(VPC_RELEASE_HANDLE, vpc_release_handle, h, 0);
    kfree(cfgs);
}

// A task still on a core when its channel goes gives its core handle back.
static void drop_running(struct mtest_chan *, void *task)
{
    auto *t = (struct vtask *)task;
    if (t->h)
        VPC_CALL(VPC_RELEASE_HANDLE, vpc_release_handle, t->h, 0);
    t->h = NULL;
}

static int vpc_release(struct inode *, struct file *file)
{
    auto *c = (struct vchan *)file->private_data;
    mtest_chan_close(&c->base, drop_running);
    for (auto &t : c->tasks)
        drop_task(c, &t);
    media_mem_file_uninit(&c->mfile);
    kfree(c);
    return 0;
}

// The watchdog period of a task: the time-out of its largest picture.
static u32 task_period(const struct vpu_config *cfgs, u32 count)
{
    u32 w = 0, h = 0;
    for (u32 i = 0; i < count; i++) {
        u32 iw = cfgs[i].src_w > cfgs[i].dst_w ? cfgs[i].src_w : cfgs[i].dst_w;
        u32 ih = cfgs[i].src_h > cfgs[i].dst_h ? cfgs[i].src_h : cfgs[i].dst_h;
        if ((u64)iw * ih > (u64)w * h) {
            w = iw;
            h = ih;
        }
    }
    u32 t = vpc_calc_time_out(w, h);
    return t < wd_floor_ms ? wd_floor_ms : t;
}

static long vpc_submit(struct vchan *c, void __user *arg)
{
    struct mtest_vpc_task req;
    if (copy_from_user(&req, arg, sizeof(req)))
        return -EFAULT;
    if (req.count == 0 || req.count > VPC_MAX_OUTPUTS || (!req.cmdlist && req.count != 1))
        return -EINVAL;
    auto *cfgs = (struct vpu_config *)kmalloc(sizeof(struct vpu_config) * req.count, GFP_KERNEL);
    if (!cfgs)
        return -ENOMEM;
    if (copy_from_user(cfgs, (void __user *)(uintptr_t)req.cfgs, sizeof(struct vpu_config) * req.count)) {
        kfree(cfgs);
        return -EFAULT;
    }
    // A core handle of the channel's VF, taken outside every lock (the
    // owner look-up goes to the scheduler).
    struct vpc_handle *h = VPC_CALL(VPC_GET_HANDLE, vpc_get_handle, 0, 0);
    if (!h) {
        kfree(cfgs);
        return -EAGAIN;
    }
    // A command list is built for the slice of every core the scheduler
    // may choose (core i uses the i-th twelfth of the buffer), in a kernel
    // buffer copied out to the process's command buffer.
    auto *jobs = (struct vpc_cmdlist_job *)kzalloc(sizeof(struct vpc_cmdlist_job) * VPC_MAX_CORE_PER_DEV, GFP_KERNEL);
    if (!jobs) {
        VPC_CALL(VPC_RELEASE_HANDLE, vpc_release_handle, h, 0);
        kfree(cfgs);
        return -ENOMEM;
    }
    u32 build_ret = 0;
    if (req.cmdlist) {
        u32 slice = (req.cmdbuf_size / 12) & ~127u;
        u32 cores = VPC_CALL(VPC_GET_LIMITED_NUM, vpc_drv_get_limited_num);
        void *kmem = slice ? kzalloc(slice + 128, GFP_KERNEL) : NULL;
        // Nodes sit on 128-byte boundaries of the slice, as the device sees it.
        void *kbuf = kmem ? (void *)(((uintptr_t)kmem + 127) & ~(uintptr_t)127) : NULL;
        if (!req.cmdbuf || !kbuf) {
            kfree(kmem);
            kfree(jobs);
            VPC_CALL(VPC_RELEASE_HANDLE, vpc_release_handle, h, 0);
            kfree(cfgs);
            return -EINVAL;
        }
        for (u32 i = 0; i < req.count; i++)
            fill_smmu(c, &cfgs[i]);
        for (u32 i = 0; i < cores && i < VPC_MAX_CORE_PER_DEV && !build_ret; i++) {
            struct vpc_cmdbuf_ctx ctx = {};
            ctx.vbase = (u64)(uintptr_t)kbuf;
            ctx.dbase = req.cmdbuf + (u64)slice * i;
            ctx.size = slice;
            memset(kbuf, 0, slice);
            build_ret = VPC_CALL(VPC_CONFIG_CMDLIST, vpc_drv_config_cmdlist, cfgs, req.count, &ctx, &jobs[i]);
            if (!build_ret && copy_to_user((void __user *)(uintptr_t)(req.cmdbuf + (u64)slice * i), kbuf, slice))
                build_ret = (u32)-EFAULT;
        }
        kfree(kmem);
    }
    // A task is handed to the scheduler as the channel layer's scheduling
    // thread does: under the context's lock the channel is named first and
    // the task's time-out becomes the watchdog period (armed per task on
    // chip types 1 to 3) before the task is queued, since the poll timer or
    // a completion may start a queued task at once; then the start pass
    // runs for the channel's VF.
    u32 period = task_period(cfgs, req.count);
    struct chnl_ctx *ctx = CHNL_CALL(CHNL_GET_CTX_BY_TYPE, chnl_get_ctx_by_type, VPC_CHN_TYPE, 0);
    unsigned long cflags = 0;
    if (ctx) {
        osal_spin_lock_irqsave(&ctx->lock, &cflags);
        ctx->first_chn = c->base.id;
        ctx->wd_period = period;
    }
    unsigned long flags;
    mtest_layer_lock(&flags);
    struct vtask *slot = NULL;
    for (auto &t : c->tasks)
        if (t.state == T_FREE) {
            slot = &t;
            break;
        }
    if (slot) {
        if (++c->next_id == 0)
            c->next_id = 1;
        memset(slot, 0, sizeof(*slot));
        slot->id = req.task_id = c->next_id;
        slot->count = req.count;
        slot->cmdlist = req.cmdlist;
        slot->cfgs = cfgs;
        slot->cmdbuf_uva = req.cmdbuf;
        slot->cmdbuf_size = req.cmdbuf_size;
        memcpy(slot->jobs, jobs, sizeof(slot->jobs));
        slot->h = h;
        slot->build_ret = build_ret;
        // A list that could not be built is abandoned: nothing starts.
        slot->state = build_ret ? T_FINISHED : T_QUEUED;
        if (build_ret)
            slot->h = NULL;
    }
    mtest_layer_unlock(flags);
    if (ctx) {
        if (slot)
            CHNL_CALL(CHNL_SCHEDULE_AT_ONCE_WITHOUT_LOCK, chnl_schedule_at_once_without_lock, ctx, 0);
        osal_spin_unlock_irqrestore(&ctx->lock, &cflags);
    }
    if (slot && build_ret)
        VPC_CALL(VPC_RELEASE_HANDLE, vpc_release_handle, h, 0);
    kfree(jobs);
    if (!slot) {
        VPC_CALL(VPC_RELEASE_HANDLE, vpc_release_handle, h, 0);
        kfree(cfgs);
        return -EBUSY;
    }
    if (copy_to_user(arg, &req, sizeof(req)))
        return -EFAULT;
    return 0;
}

static bool finished(struct vchan *c, struct vtask *t)
{
    unsigned long flags;
    mtest_layer_lock(&flags);
    bool done = t->state == T_FINISHED;
    mtest_layer_unlock(flags);
    (void)c;
    return done;
}

static long vpc_result(struct vchan *c, void __user *arg)
{
    struct mtest_vpc_result res;
    if (copy_from_user(&res, arg, sizeof(res)))
        return -EFAULT;
    struct vtask *t = NULL;
    unsigned long flags;
    mtest_layer_lock(&flags);
    for (auto &k : c->tasks)
        if (k.state != T_FREE && k.id == res.task_id)
            t = &k;
    mtest_layer_unlock(flags);
    if (!t)
        return -ENOENT;
    long w = res.timeout_ms ? wait_event_interruptible_timeout(c->base.wq, finished(c, t), msecs_to_jiffies(res.timeout_ms))
                            : wait_event_interruptible(c->base.wq, finished(c, t));
    if (w < 0)
        return w;
    mtest_layer_lock(&flags);
    bool done = t->state == T_FINISHED;
    res.state = !done ? MTEST_VPC_ST_PENDING
                : (t->write_ret != 0 || t->build_ret != 0) ? MTEST_VPC_ST_REFUSED
                : (t->err_word & ~0xC0FDu) || !t->frame_done ? MTEST_VPC_ST_ERROR
                                                             : MTEST_VPC_ST_DONE;
    res.frame_done = t->frame_done;
    res.err_word = t->err_word;
    res.core = t->core;
    res.write_ret = t->write_ret;
    res.build_ret = t->build_ret;
    res.hw_count = t->hw_count;
    res.int_ok = t->int_ok;
    bool hist = done && t->hist_ok && res.hist;
    mtest_layer_unlock(flags);
    if (hist && copy_to_user((void __user *)(uintptr_t)res.hist, t->hist.word, sizeof(t->hist.word)))
        return -EFAULT;
    if (done)
        drop_task(c, t);
    return copy_to_user(arg, &res, sizeof(res)) ? -EFAULT : 0;
}

static long vpc_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *c = (struct vchan *)file->private_data;
    switch (cmd) {
    case MTEST_VPC_SUBMIT: return vpc_submit(c, (void __user *)arg);
    case MTEST_VPC_RESULT: return vpc_result(c, (void __user *)arg);
    default: return -ENOTTY;
    }
}

static const struct file_operations g_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = vpc_ioctl,
    .open = vpc_open,
    .release = vpc_release,
};
static struct miscdevice g_misc = {.minor = MISC_DYNAMIC_MINOR, .name = "mtest_vpc", .fops = &g_fops};

static int __init vpcchan_init(void)
{
    static const struct mtest_layer_desc desc = {"mtest_vpc", VPC_CHN_TYPE, MAX_CHANS, &g_layer_ops};
    mtest_layer_setup(&desc);
    return mtest_table(QM_ID_VPC_HW) ? misc_register(&g_misc) : -ENODEV;
}
static void __exit vpcchan_exit(void) { misc_deregister(&g_misc); }
module_init(vpcchan_init);
module_exit(vpcchan_exit);
MODULE_LICENSE("GPL");
