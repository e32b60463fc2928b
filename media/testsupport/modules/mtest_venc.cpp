// The video encoder's JPEG road, played for the JPEG encoder's tests.
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>

#include "mtest_chanlayer.h"
#include "mtest_venc.h"

struct venc_dfx_info g_venc_dfx_info[JPEGE_MAX_CHN];
EXPORT_SYMBOL(g_venc_dfx_info);

struct pic_slot {
    struct jpege_frame_info pic;
    u32 queue_idx, dcf;
    u8 seq;
    void *zc_kva;
    u64 zc_uva;
    u32 zc_len;
};

struct ready {
    u32 ok;
    u32 packs;
    void *zc_kva;
    u64 zc_uva;
    u32 zc_len;
};

// A channel of the layer (registered on the attribute's device and VF);
// its pictures are under `lock`.
struct vchan {
    struct mtest_chan base;
    struct jpege_chn_attr attr;
    struct jpege_out_buf_desc out;
    struct media_mem_file mfile;
    bool mfile_ok;
    void *ubuf_kva;
    u64 ubuf_uva;
    u32 ubuf_len;
    spinlock_t lock;
    struct pic_slot queue[MTEST_VENC_QUEUE];
    u32 q_len;
    bool busy;                // a picture is between start and interrupt end
    struct pic_slot cur;
    struct jpege_start_rec start;
    struct ready ready[MTEST_VENC_QUEUE * 3];
    u32 r_len;
    struct mtest_venc_stats st;
};

#define VENC_JPEG_TYPE 4u  // the scheduler channel type of the JPEG road

static struct vchan g_chans[MTEST_VENC_MAX_CHN];
static u32 g_vf_of_core[JPEGE_MAX_DEV][JPEGE_CORES_PER_DEV];

static void **jpege(void) { return mtest_table(QM_ID_JPEGE); }
#define JCALL(slot, fn, ...) MTEST_CALL(QM_ID_JPEGE, slot, fn, __VA_ARGS__)

static struct vchan *vchan_of(struct mtest_chan *c) { return c ? container_of(c, struct vchan, base) : NULL; }
static struct vchan *find(s32 chn) { return vchan_of(mtest_chan_find(chn)); }

// ---------------------------------------------------------------- module 8 slots
static void venc_frame_over_notify(s32 chn, s32 success)
{
    struct vchan *c = find(chn);
    if (!c)
        return;
    // The multi-picture fixing runs after every picture of a set, and of
    // every picture of a sequence.
    if (c->cur.pic.mpf_cnt || c->cur.queue_idx || c->cur.seq)
        JCALL(JPEGE_PROC_STREAM_BUF_FOR_MPF, jpege_proc_stream_buf_for_mpf, chn);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    if (success)
        c->st.notified_ok++;
    else
        c->st.notified_fail++;
    u32 n = c->cur.pic.mpf_cnt, q = c->cur.queue_idx;
    // A sequence with a thumbnail codes the main picture first, then the
    // thumbnail, then the MPF pictures; its set is one pack more.
    bool thumb = c->cur.seq && c->cur.dcf;
    bool complete = (n == 0 && (thumb ? q == 3 : (q == 0 || q == 3))) || (n == 1 && q == 1) ||
                    (n >= 2 && q == 2) || !success;
    if (complete && c->r_len < MTEST_VENC_QUEUE * 3) {
        struct ready *r = &c->ready[c->r_len++];
        r->ok = (u32)success;
        r->packs = success ? n + 1 + (thumb ? 1 : 0) : 1;
        r->zc_kva = c->cur.zc_kva;
        r->zc_uva = c->cur.zc_uva;
        r->zc_len = c->cur.zc_len;
        c->cur.zc_kva = NULL;
        c->st.sets_ready++;
    }
    spin_unlock_irqrestore(&c->lock, flags);
    wake_up_all(&c->base.wq);
}

static void venc_record_key_point_time(s32 chn, u32 point, u64)
{
    struct vchan *c = find(chn);
    if (c && point == 5)
        c->st.key_points++;
}

static u32 jpege_get_vf_id_by_core(u32 dev, u32 core)
{
    return dev < JPEGE_MAX_DEV && core < JPEGE_CORES_PER_DEV ? g_vf_of_core[dev][core] : 0;
}

static void *g_venc_export[8] = {(void *)venc_frame_over_notify, NULL, (void *)venc_record_key_point_time,
                                 (void *)jpege_get_vf_id_by_core};

static int venc_init(void *) { return 0; }
static void venc_exit(void) {}
static int venc_magic(void) { return JPEGE_VER_MAGIC; }
static struct cmpi_module_info g_venc_mod;

// ---------------------------------------------------------------- channel operations
static s32 op_query(struct mtest_chan *mc, void *)
{
    struct vchan *c = vchan_of(mc);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    s32 n = c->busy ? 0 : (s32)c->q_len;
    spin_unlock_irqrestore(&c->lock, flags);
    return n;
}

static s32 op_start(struct mtest_chan *mc, void *)
{
    struct vchan *c = vchan_of(mc);
    s32 chn = mc->id;
    if (!jpege())
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    if (c->busy || c->q_len == 0) {
        spin_unlock_irqrestore(&c->lock, flags);
        return -1;
    }
    c->cur = c->queue[0];
    memmove(&c->queue[0], &c->queue[1], sizeof(c->queue[0]) * (c->q_len - 1));
    c->q_len--;
    c->busy = true;
    memset(&c->start, 0, sizeof(c->start));
    c->start.dcf = c->cur.dcf;
    c->start.pic = (u64)(uintptr_t)&c->cur.pic;
    c->start.queue_idx = c->cur.queue_idx;
    c->start.seq = c->cur.seq;
    c->st.starts++;
    spin_unlock_irqrestore(&c->lock, flags);
    s32 r = JCALL(JPEGE_START_ONE_FRAME, jpege_start_one_frame, chn, &c->start);
    if (r != 0 || !c->start.started) {
        spin_lock_irqsave(&c->lock, flags);
        c->st.start_failed++;
        c->busy = false;
        spin_unlock_irqrestore(&c->lock, flags);
        // What was ready goes out; the picture failed.
        venc_frame_over_notify(chn, 0);
        return r ? r : -1;
    }
    return 0;
}

static void op_write_regs(struct mtest_chan *mc, u64 base, void *)
{
    if (jpege())
        JCALL(JPEGE_CONFIG_REGS, jpege_config_regs, mc->id, 1, base);
}

static void op_read_regs(struct mtest_chan *mc, u64 base, void *)
{
    if (jpege())
        JCALL(JPEGE_READ_REGS, jpege_read_regs, mc->id, 1, base);
}

static s32 op_int(struct mtest_chan *mc, struct chnl_task_rec *)
{
    struct vchan *c = vchan_of(mc);
    s32 chn = mc->id;
    if (!jpege())
        return -1;
    JCALL(JPEGE_UPDATE_INT_ERR_RECORD, jpege_update_int_err_record, (u32)chn, (s32)mc->ext[CHNL_EXT_VPU_ID]);
    struct jpege_int_rec rec = {};
    rec.result = 1;
    rec.discard_word = 1;
    rec.info = (u64)(uintptr_t)mc->ext;
    s32 r = JCALL(JPEGE_INT_PROCESS, jpege_int_process, chn, 1, &rec);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->st.ints++;
    c->st.last_status = rec.status;
    c->st.last_int_ret = r;
    bool again = false;
    if (rec.status == JPEGE_INT_DISCARD) {
        c->st.discarded++;
        if (c->r_len < MTEST_VENC_QUEUE * 3) {
            struct ready *rd = &c->ready[c->r_len++];
            memset(rd, 0, sizeof(*rd));
            rd->ok = 2;  // discarded: nothing to fetch
            rd->zc_kva = c->cur.zc_kva;
            rd->zc_uva = c->cur.zc_uva;
            rd->zc_len = c->cur.zc_len;
            c->cur.zc_kva = NULL;
            c->st.sets_ready++;
        }
    } else if (rec.status == JPEGE_INT_RECODE) {
        c->st.recoded++;
        if (c->q_len < MTEST_VENC_QUEUE) {
            memmove(&c->queue[1], &c->queue[0], sizeof(c->queue[0]) * c->q_len);
            c->queue[0] = c->cur;
            c->q_len++;
            again = true;
        }
    }
    c->busy = false;
    spin_unlock_irqrestore(&c->lock, flags);
    wake_up_all(&mc->wq);
    // A picture queued again is taken by the scheduler's pass that follows
    // this completion (its lock is held here).
    (void)again;
    return 0;
}

static const struct mtest_layer_ops g_layer_ops = {op_query, op_start, op_write_regs, op_read_regs, op_int};

// ---------------------------------------------------------------- test API
int mtest_venc_create(s32 chn, const struct jpege_chn_attr *attr, u64 user_buf, u32 user_len)
{
    if (!jpege() || !mtest_table(QM_ID_CHNL))
        return -ENODEV;
    struct vchan *c = vchan_of(mtest_chan_list_from(g_chans, sizeof(g_chans[0]), MTEST_VENC_MAX_CHN, chn));
    if (!c)
        return -EBUSY;
    spin_lock_init(&c->lock);
    c->attr = *attr;
    c->base.dev = attr->device_id;
    c->base.vf = attr->vf_id;
    int ret = 0;
    if (media_mem_file_init(&c->mfile, (u32)current->tgid, (u32)chn, QM_ID_VENC) != 0) {
        ret = -ENOMEM;
        goto fail;
    }
    c->mfile_ok = true;
    if (attr->buf_mode == JPEGE_BUF_CALLER) {
        u64 iova = 0;
        if (media_mem_acquire_iova(&c->mfile, user_buf, user_len, 1, &c->ubuf_kva, &iova) != 0) {
            ret = -EFAULT;
            goto fail;
        }
        c->ubuf_uva = user_buf;
        c->ubuf_len = user_len;
        c->attr.buf_phys = iova;
        c->attr.buf_virt = (u64)(uintptr_t)c->ubuf_kva;
    }
    ret = (int)JCALL(JPEGE_CREATE_CHN, jpege_create_chn, chn, &c->attr, &c->out);
    if (ret != 0)
        goto fail;
    {
        u32 r = mtest_chan_register(&c->base, attr->max_pic_width, attr->max_pic_height);
        if (r != 0) {
            JCALL(JPEGE_DESTROY_CHN, jpege_destroy_chn, chn);
            ret = (int)r;
            goto fail;
        }
    }
    return 0;
fail:
    if (c->ubuf_kva)
        media_mem_release_iova(&c->mfile, c->ubuf_len, 0, c->ubuf_kva);
    if (c->mfile_ok)
        media_mem_file_uninit(&c->mfile);
    mtest_chan_unlist(&c->base, NULL);
    return ret;
}
EXPORT_SYMBOL(mtest_venc_create);

int mtest_venc_destroy(s32 chn)
{
    struct vchan *c = find(chn);
    if (!c)
        return -ENOENT;
    mtest_chan_unregister(&c->base);
    int r = (int)JCALL(JPEGE_DESTROY_CHN, jpege_destroy_chn, chn);
    for (u32 i = 0; i < c->r_len; i++)
        if (c->ready[i].zc_kva)
            media_mem_release_iova(&c->mfile, c->ready[i].zc_len, 0, c->ready[i].zc_kva);
    for (u32 i = 0; i < c->q_len; i++)
        if (c->queue[i].zc_kva)
            media_mem_release_iova(&c->mfile, c->queue[i].zc_len, 0, c->queue[i].zc_kva);
    if (c->cur.zc_kva)
        media_mem_release_iova(&c->mfile, c->cur.zc_len, 0, c->cur.zc_kva);
    if (c->ubuf_kva)
        media_mem_release_iova(&c->mfile, c->ubuf_len, 0, c->ubuf_kva);
    media_mem_file_uninit(&c->mfile);
    mtest_chan_unlist(&c->base, NULL);
    return r;
}
EXPORT_SYMBOL(mtest_venc_destroy);

int mtest_venc_send(s32 chn, const struct jpege_frame_info *pic, u32 queue_idx, u32 dcf, u8 seq)
{
    struct vchan *c = find(chn);
    if (!c || !pic)
        return -ENOENT;
    c->st.sent++;
    if (queue_idx == 0 &&
        JCALL(JPEGE_GET_JPEG_STREAM_BUF_STAT, jpege_get_jpeg_stream_buf_stat, chn, pic->width, pic->height,
              pic->pixel_format, 0) != 1) {
        c->st.no_room++;
        return -EBUSY;
    }
    struct pic_slot s = {};
    s.pic = *pic;
    s.queue_idx = queue_idx;
    s.dcf = dcf;
    s.seq = seq;
    if (c->attr.buf_mode == JPEGE_BUF_ZERO_COPY) {
        u64 iova = 0;
        if (media_mem_acquire_iova(&c->mfile, pic->zc_phys, pic->zc_size, 1, &s.zc_kva, &iova) != 0)
            return -EFAULT;
        s.zc_uva = pic->zc_phys;
        s.zc_len = pic->zc_size;
        s.pic.zc_phys = iova;
        s.pic.zc_virt = (u64)(uintptr_t)s.zc_kva;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    if (c->q_len >= MTEST_VENC_QUEUE) {
        spin_unlock_irqrestore(&c->lock, flags);
        if (s.zc_kva)
            media_mem_release_iova(&c->mfile, s.zc_len, 0, s.zc_kva);
        return -ENOSPC;
    }
    c->queue[c->q_len++] = s;
    spin_unlock_irqrestore(&c->lock, flags);
    mtest_chan_schedule(&c->base);
    return 0;
}
EXPORT_SYMBOL(mtest_venc_send);

static bool has_ready(struct mtest_chan *mc, u32 n)
{
    struct vchan *c = vchan_of(mc);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    bool ok = c->r_len >= n;
    spin_unlock_irqrestore(&c->lock, flags);
    return ok;
}

int mtest_venc_wait(s32 chn, u32 sets, u32 timeout_ms)
{
    struct vchan *c = find(chn);
    return c ? mtest_chan_wait(&c->base, has_ready, sets, timeout_ms) : -ENOENT;
}
EXPORT_SYMBOL(mtest_venc_wait);

// Copies a pack's bytes out of the ring (which they may wrap around).
static void copy_ring(const struct vchan *c, u64 virt, u32 len, u8 *dst)
{
    u64 base = (c->out.virt + 63) & ~63ull;
    u64 blen = (((u64)c->attr.buf_size + 4095) & ~4095ull) + (1u << 20);
    u64 pos = virt - base;
    u32 first = pos + len > blen ? (u32)(blen - pos) : len;
    memcpy(dst, (const void *)(uintptr_t)virt, first);
    if (len > first)
        memcpy(dst + first, (const void *)(uintptr_t)base, len - first);
}

int mtest_venc_get(s32 chn, struct venc_stream_pack *pack, void *buf, u32 buf_len, u32 *copied)
{
    struct vchan *c = find(chn);
    if (!c || !pack)
        return -ENOENT;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    if (c->r_len == 0) {
        spin_unlock_irqrestore(&c->lock, flags);
        return -EAGAIN;
    }
    struct ready r = c->ready[0];
    spin_unlock_irqrestore(&c->lock, flags);
    u64 ref = 0;
    struct jpege_zc_buf zc = {};
    int ret;
    if (r.ok == 2) {
        ret = -ENODATA;  // discarded: nothing to fetch
    } else if (r.ok == 1) {
        ret = (int)JCALL(JPEGE_GET_BIT_STREAM, jpege_get_bit_stream, chn, pack, &ref, &zc);
    } else {
        ret = (int)JCALL(JPEGE_SET_ERR_PACK, jpege_set_err_pack, chn, pack, &ref, &zc);
    }
    u32 n = 0;
    if (ret == 0 && pack->len) {
        n = pack->len - pack->offset < buf_len ? pack->len - pack->offset : buf_len;
        if (c->attr.buf_mode == JPEGE_BUF_ZERO_COPY)
            memcpy(buf, (const u8 *)r.zc_kva + pack->offset, n);
        else if (buf)
            copy_ring(c, pack->virt + pack->offset, n, (u8 *)buf);
    }
    if (copied)
        *copied = n;
    spin_lock_irqsave(&c->lock, flags);
    if (ret == 0 || ret == -ENODATA) {
        if (--c->ready[0].packs == 0 || r.ok != 1) {
            if (r.zc_kva)
                media_mem_release_iova(&c->mfile, r.zc_len, 0, r.zc_kva);
            memmove(&c->ready[0], &c->ready[1], sizeof(c->ready[0]) * (c->r_len - 1));
            c->r_len--;
        }
    }
    spin_unlock_irqrestore(&c->lock, flags);
    return ret;
}
EXPORT_SYMBOL(mtest_venc_get);

int mtest_venc_put(s32 chn, const struct venc_stream_pack *pack)
{
    if (!find(chn))
        return -ENOENT;
    return (int)JCALL(JPEGE_PUT_BIT_STREAM, jpege_put_bit_stream, chn, pack);
}
EXPORT_SYMBOL(mtest_venc_put);

void mtest_venc_get_stats(s32 chn, struct mtest_venc_stats *st)
{
    struct vchan *c = find(chn);
    if (c)
        mtest_copy_locked(&c->lock, st, &c->st, sizeof(*st));
    else
        memset(st, 0, sizeof(*st));
}
EXPORT_SYMBOL(mtest_venc_get_stats);

void mtest_venc_set_vf(u32 dev, u32 core, u32 vf)
{
    if (dev < JPEGE_MAX_DEV && core < JPEGE_CORES_PER_DEV)
        g_vf_of_core[dev][core] = vf;
}
EXPORT_SYMBOL(mtest_venc_set_vf);

const struct venc_dfx_info *mtest_venc_dfx(s32 chn)
{
    return chn >= 0 && (u32)chn < JPEGE_MAX_CHN ? &g_venc_dfx_info[chn] : NULL;
}
EXPORT_SYMBOL(mtest_venc_dfx);

static int __init mtest_venc_init(void)
{
    static const struct mtest_layer_desc desc = {"mtest_venc", VENC_JPEG_TYPE, MTEST_VENC_MAX_CHN, &g_layer_ops};
    mtest_layer_setup(&desc);
    memset(&g_venc_mod, 0, sizeof(g_venc_mod));
    strscpy(g_venc_mod.name, "venc", sizeof(g_venc_mod.name));
    g_venc_mod.mod_id = QM_ID_VENC;
    g_venc_mod.pfn_init = venc_init;
    g_venc_mod.pfn_exit = venc_exit;
    g_venc_mod.pfn_get_ver_magic = venc_magic;
    g_venc_mod.export_funcs = g_venc_export;
    return cmpi_register_module(&g_venc_mod) == 0 ? 0 : -EIO;
}

static void __exit mtest_venc_exit(void)
{
    for (struct mtest_chan *c; (c = mtest_chan_any()) != NULL;)
        mtest_venc_destroy(c->id);
    cmpi_unregister_module(QM_ID_VENC);
}

module_init(mtest_venc_init);
module_exit(mtest_venc_exit);
MODULE_LICENSE("GPL");
