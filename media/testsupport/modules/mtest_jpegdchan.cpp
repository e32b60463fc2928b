// The video decoder's JPEG road over the JPEG decoder, for tests: one
// channel per open file registered with the channel scheduler as a JPEG
// decoding channel; a picture is parsed and prepared through the JPEG
// decoder's slots 1 and 4, programmed from the scheduler's register-write
// callback through slot 5 and read back through slot 6 in its
// register-read callback.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/jiffies.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "mtest_chanlayer.h"
#include "mtest_jpegdchan.h"
#include "vestrom.h"

// Each open file runs one picture at a time through a state machine shared by two sides. The ioctl
// side copies and parses the stream, sets P_QUEUED, asks the layer to schedule and sleeps. The
// scheduler's callbacks move the picture to P_RUNNING when a core is programmed and to P_DONE when
// the interrupt ends it, which wakes the sleeper. The state and the context pointer change under
// the layer's lock, and the ioctl side sets P_IDLE again before it releases the context.
#define JPEG_CHN_TYPE 5u
#define MAX_CHANS 16

// P_IDLE must stay 0: jd_open relies on its zeroed allocation to start a channel idle.
enum pic_state { P_IDLE = 0, P_QUEUED, P_RUNNING, P_DONE };

// A channel of the layer; its picture's state is under the layer's lock.
struct jchan {
    struct mtest_chan base;
    u32 state;
    struct jpegd_dec_ctx *ctx;
    u32 core;
    u32 done_status[7];
    struct mutex busy;  // one picture at a time
};

// Fetches entry s of the module's function table and casts it to fn's type; fn stands only inside
// decltype, so it lends its signature and is not itself called.
#define SLOT(id, s, fn) ((decltype(&fn))mtest_table(id)[s])

static struct jchan *jchan_of(struct mtest_chan *c) { return container_of(c, struct jchan, base); }

static s32 op_query(struct mtest_chan *mc, void *)
{
    unsigned long flags;
    mtest_layer_lock(&flags);
    s32 n = jchan_of(mc)->state == P_QUEUED;
    mtest_layer_unlock(flags);
    return n;
}

// Only confirms that the picture is still queued and leaves the state alone, so a refusal has
// nothing to undo; op_write_regs makes the move to P_RUNNING.
static s32 op_start(struct mtest_chan *mc, void *)
{
    unsigned long flags;
    mtest_layer_lock(&flags);
    s32 r = jchan_of(mc)->state == P_QUEUED ? 0 : -1;
    mtest_layer_unlock(flags);
    return r;
}

static void op_write_regs(struct mtest_chan *mc, u64 base, void *)
{
    struct jchan *c = jchan_of(mc);
    unsigned long flags;
    mtest_layer_lock(&flags);
    if (c->state == P_QUEUED) {
        // Set before programming, since op_read_regs and op_int_proc ignore a channel that is not
        // P_RUNNING.
        c->state = P_RUNNING;
        c->core = (u32)jpegd_get_vpu_id(base);
        if (SLOT(QM_ID_JPEGD, JPEGD_WRITE_REGS, jpegd_write_regs)(c->ctx, base) != 0)
            pr_err("mtest_jpegd: programming refused\n");
    }
    mtest_layer_unlock(flags);
}

static void op_read_regs(struct mtest_chan *mc, u64 base, void *)
{
    struct jchan *c = jchan_of(mc);
    unsigned long flags;
    mtest_layer_lock(&flags);
    if (c->state == P_RUNNING)
        (void)SLOT(QM_ID_JPEGD, JPEGD_READ_REGS, jpegd_read_regs)(c->ctx, base);
    mtest_layer_unlock(flags);
}

static s32 op_int_proc(struct mtest_chan *mc, struct chnl_task_rec *)
{
    struct jchan *c = jchan_of(mc);
    unsigned long flags;
    mtest_layer_lock(&flags);
    if (c->state == P_RUNNING) {
        // The status words are copied out under the lock before P_DONE is visible, so decode() can
        // report them without reading the context's status.
        memcpy(c->done_status, &c->ctx->status, sizeof(c->done_status));
        c->state = P_DONE;
        wake_up_all(&mc->wq);
    }
    mtest_layer_unlock(flags);
    return 0;
}

static const struct mtest_layer_ops g_layer_ops = {op_query, op_start, op_write_regs, op_read_regs, op_int_proc};

static int jd_open(struct inode *, struct file *file)
{
    struct jchan *c = (struct jchan *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    mutex_init(&c->busy);
    int r = mtest_chan_open(&c->base);
    if (r) {
        kfree(c);
        return r == -ENODEV ? r : -EBUSY;
    }
    SLOT(QM_ID_JPEGD, JPEGD_CREATE_CHN, jpegd_create_chn)();
    file->private_data = c;
    return 0;
}

static int jd_release(struct inode *, struct file *file)
{
    struct jchan *c = (struct jchan *)file->private_data;
    // The layer's channel closes before the structure is freed, because the callbacks reach the
    // jchan through its embedded base.
    mtest_chan_close(&c->base, NULL);
    SLOT(QM_ID_JPEGD, JPEGD_DESTROY_CHN, jpegd_destroy_chn)();
    kfree(c);
    return 0;
}

// The wait condition of decode(), evaluated again at each wake-up; it takes the lock so that
// P_DONE is seen together with the status copied before it.
static bool finished(struct jchan *c)
{
    unsigned long flags;
    mtest_layer_lock(&flags);
    bool d = c->state == P_DONE;
    mtest_layer_unlock(flags);
    return d;
}

static long decode(struct jchan *c, struct mtest_jpegd_pic *p)
{
    // Accepts 1 to 67108864 bytes (64 MiB), which also keeps the sum with JPEGD_TRAILER from
    // wrapping in 32 bits.
    if (p->len == 0 || p->len > (64u << 20))
        return -EINVAL;
    // The parser reads a kernel copy of the picture and its 8 spare bytes.
    u8 *k = (u8 *)kmalloc(p->len + JPEGD_TRAILER, GFP_KERNEL);
    if (!k)
        return -ENOMEM;
    if (copy_from_user(k, (const void __user *)(uintptr_t)p->stream, p->len + JPEGD_TRAILER)) {
        kfree(k);
        return -EFAULT;
    }
    struct jpegd_dec_ctx *ctx = SLOT(QM_ID_JPEGD, JPEGD_GET_HANDLE, jpegd_get_handle)((u32)c->base.id, 0);
    if (!ctx) {
        kfree(k);
        p->result = -2;
        return 0;
    }
    ctx->chn_id = (u32)c->base.id;
    ctx->vir_addr = (u64)(uintptr_t)k;
    // The parser's length counts the spare bytes, while stream_end below stops at the picture:
    // with len 1000 it is p->stream + 1000.
    ctx->stream_len = p->len + JPEGD_TRAILER;
    memset(&ctx->vpu_config, 0, sizeof(ctx->vpu_config));
    ctx->vpu_config.out_format = p->out_format;
    // The engine gets the process's own addresses, not the kernel copy, so the SMMU entries below
    // must carry the stream and process ids the channel was bound with.
    ctx->vpu_config.stream_start = p->stream;
    ctx->vpu_config.stream_end = p->stream + p->len;
    ctx->vpu_config.luma_addr = p->out;
    ctx->vpu_config.smmu.num = c->base.bind.num;
    for (u32 i = 0; i < c->base.bind.num && i < JPEGD_SMMU_MAX; i++) {
        ctx->vpu_config.smmu.entry[i].smmu_id = c->base.bind.entry[i].smmu_id;
        ctx->vpu_config.smmu.entry[i].sid = c->base.bind.entry[i].sid;
        ctx->vpu_config.smmu.entry[i].pasid = c->base.bind.entry[i].pasid;
    }
    long ret = 0;
    // The frame is prepared only if parsing succeeded. A refusal by either goes into p->result
    // with ret still 0, so the caller gets it through the structure and not as an errno.
    if (SLOT(QM_ID_JPEGD, JPEGD_DEC_PARSE, jpegd_dec_parse)(ctx) != 0 ||
        SLOT(QM_ID_JPEGD, JPEGD_START_ONE_FRAME, jpegd_start_one_frame)(ctx, 1) != 0) {
        p->result = -1;
    } else {
        unsigned long flags;
        mtest_layer_lock(&flags);
        // The context is stored in the same locked section as P_QUEUED, because op_write_regs uses
        // c->ctx as soon as it sees that state.
        c->ctx = ctx;
        c->state = P_QUEUED;
        mtest_layer_unlock(flags);
        // Called with the lock released, as op_query and the other callbacks take the same lock.
        mtest_chan_schedule(&c->base);
        long w = wait_event_interruptible_timeout(c->base.wq, finished(c), msecs_to_jiffies(p->timeout_ms));
        mtest_layer_lock(&flags);
        // Read again after the wait: a picture that completes just after a timeout or a signal
        // still counts as done.
        bool done = c->state == P_DONE;
        // Withdraws a picture no core has taken, so a late op_query answers 0 and op_write_regs
        // does nothing.
        if (!done && c->state == P_QUEUED)
            c->state = P_IDLE;
        mtest_layer_unlock(flags);
        // A negative w means a signal ended the wait, and it becomes the ioctl's error; a plain
        // timeout gives w == 0 and is reported as result -3.
        if (w < 0 && !done) {
            ret = w;
        } else if (!done) {
            p->result = -3;
        } else {
            p->result = 0;
            memcpy(p->status, c->done_status, sizeof(p->status));
        }
        mtest_layer_lock(&flags);
        p->core = c->core;
        c->state = P_IDLE;
        c->ctx = NULL;
        mtest_layer_unlock(flags);
        // Read while the handle is still held. These fields are filled after a timeout too, but
        // not when the picture was refused with -1.
        const struct jpegd_vpu_config &v = ctx->vpu_config;
        p->luma_stride = v.luma_stride;
        p->chroma_stride = v.chroma_stride;
        p->aligned_height = v.aligned_height;
        p->core_width = v.core_width;
        p->core_height = v.core_height;
    }
    // Both outcomes meet here; the copy is freed after the handle because ctx->vir_addr points
    // into it.
    SLOT(QM_ID_JPEGD, JPEGD_RELEASE_HANDLE, jpegd_release_handle)(ctx, (u32)c->base.id);
    kfree(k);
    return ret;
}

static long jd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct jchan *c = (struct jchan *)file->private_data;
    if (cmd != MTEST_JPEGD_DECODE)
        return -ENOTTY;
    struct mtest_jpegd_pic p;
    if (copy_from_user(&p, (void __user *)arg, sizeof(p)))
        return -EFAULT;
    // The channel has a single state and context, so threads sharing the file take turns for the
    // whole decode.
    mutex_lock(&c->busy);
    long r = decode(c, &p);
    mutex_unlock(&c->busy);
    // A negative p.result still travels with r == 0; when r is an error the caller's structure is
    // left untouched.
    if (r == 0 && copy_to_user((void __user *)arg, &p, sizeof(p)))
        r = -EFAULT;
    return r;
}

static const struct file_operations g_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = jd_ioctl,
    .open = jd_open,
    .release = jd_release,
};

static struct miscdevice g_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "mtest_jpegd",
    .fops = &g_fops,
};

static int __init mtest_jpegd_init(void)
{
    static const struct mtest_layer_desc desc = {"mtest_jpegd", JPEG_CHN_TYPE, MAX_CHANS, &g_layer_ops};
    // The layer is set up before the device is registered, since an open can arrive as soon as the
    // node exists.
    mtest_layer_setup(&desc);
    return misc_register(&g_misc);
}
static void __exit mtest_jpegd_exit(void) { misc_deregister(&g_misc); }
module_init(mtest_jpegd_init);
module_exit(mtest_jpegd_exit);
MODULE_LICENSE("GPL");
