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

#include "kaspind.h"
#include "mtest_jpegdchan.h"
#include "tenmire.h"
#include "vestrom.h"
#include "zelbrin.h"

#define JPEG_CHN_TYPE 5u
#define MAX_CHANS 16

enum pic_state { P_IDLE = 0, P_QUEUED, P_RUNNING, P_DONE };

struct jchan {
    s32 id;
    struct dvpp_smmu_bind_info bind;
    u32 ext[8];
    spinlock_t lock;
    u32 state;
    struct jpegd_dec_ctx *ctx;
    u32 core;
    u32 done_status[7];
    wait_queue_head_t wq;
    struct mutex busy;  // one picture at a time
};

static DEFINE_SPINLOCK(g_lock);
static struct jchan *g_chans[MAX_CHANS];

static void **table(u32 id) { return (void **)cmpi_get_module_func_by_id(id); }
#define SLOT(id, s, fn) ((decltype(&fn))table(id)[s])

static struct jchan *chan_of(s32 chn) { return chn >= 0 && chn < MAX_CHANS ? g_chans[chn] : NULL; }

static s32 cb_query(s32 chn, void *)
{
    unsigned long flags;
    s32 n = 0;
    spin_lock_irqsave(&g_lock, flags);
    struct jchan *c = chan_of(chn);
    if (c)
        n = c->state == P_QUEUED;
    spin_unlock_irqrestore(&g_lock, flags);
    return n;
}

static s32 cb_start(s32 chn, void *)
{
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    struct jchan *c = chan_of(chn);
    s32 r = c && c->state == P_QUEUED ? 0 : -1;
    spin_unlock_irqrestore(&g_lock, flags);
    return r;
}

static void cb_write_regs(s32 chn, u64 base, void *)
{
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    struct jchan *c = chan_of(chn);
    if (c && c->state == P_QUEUED) {
        c->state = P_RUNNING;
        c->core = (u32)jpegd_get_vpu_id(base);
        if (SLOT(QM_ID_JPEGD, JPEGD_WRITE_REGS, jpegd_write_regs)(c->ctx, base) != 0)
            pr_err("mtest_jpegd: programming refused\n");
    }
    spin_unlock_irqrestore(&g_lock, flags);
}

static void cb_read_regs(s32 chn, u64 base, void *)
{
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    struct jchan *c = chan_of(chn);
    if (c && c->state == P_RUNNING)
        (void)SLOT(QM_ID_JPEGD, JPEGD_READ_REGS, jpegd_read_regs)(c->ctx, base);
    spin_unlock_irqrestore(&g_lock, flags);
}

static s32 cb_int_proc(s32 chn, struct chnl_task_rec *)
{
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    struct jchan *c = chan_of(chn);
    if (c && c->state == P_RUNNING) {
        memcpy(c->done_status, &c->ctx->status, sizeof(c->done_status));
        c->state = P_DONE;
        wake_up_all(&c->wq);
    }
    spin_unlock_irqrestore(&g_lock, flags);
    return 0;
}

static int jd_open(struct inode *, struct file *file)
{
    struct jchan *c = (struct jchan *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    spin_lock_init(&c->lock);
    init_waitqueue_head(&c->wq);
    mutex_init(&c->busy);
    if (SLOT(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_BIND, dvpp_smmu_bind)(&c->bind, 0, NULL) != 0) {
        kfree(c);
        return -ENODEV;
    }
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    c->id = -1;
    for (int i = 0; i < MAX_CHANS; i++)
        if (!g_chans[i]) {
            c->id = i;
            g_chans[i] = c;
            break;
        }
    spin_unlock_irqrestore(&g_lock, flags);
    struct chnl_reg_info info = {};
    info.type = JPEG_CHN_TYPE;
    info.start_one_frame = cb_start;
    info.int_proc_func = cb_int_proc;
    info.query_one_frame = cb_query;
    info.read_regs = cb_read_regs;
    info.write_regs = cb_write_regs;
    info.ext_info = c->ext;
    if (c->id < 0 || SLOT(QM_ID_CHNL, CHNL_REGISTER, chnl_register)(c->id, &info) != 0) {
        if (c->id >= 0) {
            spin_lock_irqsave(&g_lock, flags);
            g_chans[c->id] = NULL;
            spin_unlock_irqrestore(&g_lock, flags);
        }
        SLOT(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_UNBIND, dvpp_smmu_unbind)(&c->bind, NULL);
        kfree(c);
        return -EBUSY;
    }
    SLOT(QM_ID_JPEGD, JPEGD_CREATE_CHN, jpegd_create_chn)();
    file->private_data = c;
    return 0;
}

static int jd_release(struct inode *, struct file *file)
{
    struct jchan *c = (struct jchan *)file->private_data;
    struct chnl_unreg_info u = {JPEG_CHN_TYPE, NULL, 0};
    SLOT(QM_ID_CHNL, CHNL_UNREGISTER, chnl_unregister)(c->id, &u);
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    g_chans[c->id] = NULL;
    spin_unlock_irqrestore(&g_lock, flags);
    SLOT(QM_ID_JPEGD, JPEGD_DESTROY_CHN, jpegd_destroy_chn)();
    SLOT(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_UNBIND, dvpp_smmu_unbind)(&c->bind, NULL);
    kfree(c);
    return 0;
}

static bool finished(struct jchan *c)
{
    unsigned long flags;
    spin_lock_irqsave(&g_lock, flags);
    bool d = c->state == P_DONE;
    spin_unlock_irqrestore(&g_lock, flags);
    return d;
}

static long decode(struct jchan *c, struct mtest_jpegd_pic *p)
{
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
    struct jpegd_dec_ctx *ctx = SLOT(QM_ID_JPEGD, JPEGD_GET_HANDLE, jpegd_get_handle)((u32)c->id, 0);
    if (!ctx) {
        kfree(k);
        p->result = -2;
        return 0;
    }
    ctx->chn_id = (u32)c->id;
    ctx->vir_addr = (u64)(uintptr_t)k;
    ctx->stream_len = p->len + JPEGD_TRAILER;
    memset(&ctx->vpu_config, 0, sizeof(ctx->vpu_config));
    ctx->vpu_config.out_format = p->out_format;
    ctx->vpu_config.stream_start = p->stream;
    ctx->vpu_config.stream_end = p->stream + p->len;
    ctx->vpu_config.luma_addr = p->out;
    ctx->vpu_config.smmu.num = c->bind.num;
    for (u32 i = 0; i < c->bind.num && i < JPEGD_SMMU_MAX; i++) {
        ctx->vpu_config.smmu.entry[i].smmu_id = c->bind.entry[i].smmu_id;
        ctx->vpu_config.smmu.entry[i].sid = c->bind.entry[i].sid;
        ctx->vpu_config.smmu.entry[i].pasid = c->bind.entry[i].pasid;
    }
    long ret = 0;
    if (SLOT(QM_ID_JPEGD, JPEGD_DEC_PARSE, jpegd_dec_parse)(ctx) != 0 ||
        SLOT(QM_ID_JPEGD, JPEGD_START_ONE_FRAME, jpegd_start_one_frame)(ctx, 1) != 0) {
        p->result = -1;
    } else {
        unsigned long flags;
        spin_lock_irqsave(&g_lock, flags);
        c->ctx = ctx;
        c->state = P_QUEUED;
        spin_unlock_irqrestore(&g_lock, flags);
        SLOT(QM_ID_CHNL, CHNL_SCHEDULE_AT_ONCE, chnl_schedule_at_once)(JPEG_CHN_TYPE, 0, 0);
        long w = wait_event_interruptible_timeout(c->wq, finished(c), msecs_to_jiffies(p->timeout_ms));
        spin_lock_irqsave(&g_lock, flags);
        bool done = c->state == P_DONE;
        if (!done && c->state == P_QUEUED)
            c->state = P_IDLE;
        spin_unlock_irqrestore(&g_lock, flags);
        if (w < 0 && !done) {
            ret = w;
        } else if (!done) {
            p->result = -3;
        } else {
            p->result = 0;
            memcpy(p->status, c->done_status, sizeof(p->status));
        }
        spin_lock_irqsave(&g_lock, flags);
        p->core = c->core;
        c->state = P_IDLE;
        c->ctx = NULL;
        spin_unlock_irqrestore(&g_lock, flags);
        const struct jpegd_vpu_config &v = ctx->vpu_config;
        p->luma_stride = v.luma_stride;
        p->chroma_stride = v.chroma_stride;
        p->aligned_height = v.aligned_height;
        p->core_width = v.core_width;
        p->core_height = v.core_height;
    }
    SLOT(QM_ID_JPEGD, JPEGD_RELEASE_HANDLE, jpegd_release_handle)(ctx, (u32)c->id);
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
    mutex_lock(&c->busy);
    long r = decode(c, &p);
    mutex_unlock(&c->busy);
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

static int __init mtest_jpegd_init(void) { return misc_register(&g_misc); }
static void __exit mtest_jpegd_exit(void) { misc_deregister(&g_misc); }
module_init(mtest_jpegd_init);
module_exit(mtest_jpegd_exit);
MODULE_LICENSE("GPL");
