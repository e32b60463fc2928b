// The firmware model's picture side: access units decoded with libavcodec
// into buffers the decoder channel lends through its frame callbacks.
// libavcodec decodes into memory of its own; every picture it begins also
// gets a lent buffer pair, marked as reference while libavcodec holds the
// picture, and at output the picture is written into the lent buffer as
// linear NV21 through the channel's DMA port and reported with an image
// record and event 5. An 8-bit 4:2:0 picture is written and reported by
// the decoder's output stage, a thread of its own, while the worker goes on
// with the next unit, as a decoder core writes a picture back while it
// decodes the next one.
// The library's headers come before the kernel layer's (its min/max).
#ifdef TARNWYN_AVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}
#endif
#include <hw/pixel_rows.h>
#include <linux/errno.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>

#include "tarnwyn_dec.h"
#include "tenmire.h"

#define DEC_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VFMW, "Vfmw", fmt, ##__VA_ARGS__)

static_assert(sizeof(struct vfmw_frame_req) == VFMW_FRAME_REQ_LEN, "frame request");
static_assert(offsetof(struct vfmw_frame_req, out_buf) == 56, "frame request");
static_assert(offsetof(struct vfmw_frame_req, ref_num) == 376, "frame request");
static_assert(sizeof(struct vfmw_image) == VFMW_IMAGE_LEN, "image record");
static_assert(offsetof(struct vfmw_image, luma_stride) == 140, "image record");
static_assert(offsetof(struct vfmw_image, chroma_stride) == 156, "image record");
static_assert(offsetof(struct vfmw_image, luma_bit_depth) == 176, "image record");
static_assert(offsetof(struct vfmw_image, colour_present) == 192, "image record");
static_assert(offsetof(struct vfmw_image, transfer) == 196, "image record");
static_assert(offsetof(struct vfmw_image, max_light) == 220, "image record");
static_assert(offsetof(struct vfmw_image, pts) == 344, "image record");
static_assert(sizeof(struct vfmw_evt_err_buf) == 32, "event 128 argument");
static_assert(offsetof(struct vdec_out_buf, err_flag) == 68, "out buffer");

// ---------------------------------------------------------------- image records
#define IMG_SLOTS 64u
struct img_queue {
    struct vfmw_image rec[IMG_SLOTS];
    u8 state[IMG_SLOTS];  // 0 free, 1 ready, 2 taken
    u32 seq[IMG_SLOTS];   // order of readiness
    u32 next_seq;
    u32 next_id;
};
static DEFINE_SPINLOCK(g_img_lock);
static struct img_queue *g_img[VFMW_MAX_CHAN];

static int img_put(s32 chan_id, const struct vfmw_image *img)
{
    if (chan_id < 0 || chan_id >= (s32)VFMW_MAX_CHAN)
        return -1;
    struct img_queue *fresh = NULL;
    if (!g_img[chan_id])
        fresh = (struct img_queue *)kzalloc(sizeof(*fresh), GFP_KERNEL);
    int r = -1;
    unsigned long flags;
    spin_lock_irqsave(&g_img_lock, flags);
    if (!g_img[chan_id] && fresh) {
        g_img[chan_id] = fresh;
        fresh = NULL;
    }
    struct img_queue *q = g_img[chan_id];
    for (u32 i = 0; q && i < IMG_SLOTS; i++)
        if (q->state[i] == 0) {
            q->rec[i] = *img;
            q->rec[i].image_id = ++q->next_id;
            q->state[i] = 1;
            q->seq[i] = q->next_seq++;
            r = 0;
            break;
        }
    spin_unlock_irqrestore(&g_img_lock, flags);
    kfree(fresh);
    return r;
}

int fw_images_put(s32 chan_id, const struct vfmw_image *img) { return img ? img_put(chan_id, img) : -1; }

int fw_images_get(s32 chan_id, struct vfmw_image *img)
{
    if (chan_id < 0 || chan_id >= (s32)VFMW_MAX_CHAN || !img)
        return -1;
    int r = -1;
    unsigned long flags;
    spin_lock_irqsave(&g_img_lock, flags);
    struct img_queue *q = g_img[chan_id];
    int best = -1;
    for (u32 i = 0; q && i < IMG_SLOTS; i++)
        if (q->state[i] == 1 && (best < 0 || (s32)(q->seq[i] - q->seq[best]) < 0))
            best = (int)i;
    if (best >= 0) {
        q->state[best] = 2;
        *img = q->rec[best];
        r = 0;
    }
    spin_unlock_irqrestore(&g_img_lock, flags);
    return r;
}

int fw_images_release(s32 chan_id, const struct vfmw_image *img)
{
    if (chan_id < 0 || chan_id >= (s32)VFMW_MAX_CHAN || !img)
        return -1;
    int r = -1;
    unsigned long flags;
    spin_lock_irqsave(&g_img_lock, flags);
    struct img_queue *q = g_img[chan_id];
    for (u32 i = 0; q && i < IMG_SLOTS; i++)
        if (q->state[i] == 2 && q->rec[i].image_id == img->image_id && q->rec[i].luma_addr == img->luma_addr) {
            q->state[i] = 0;
            r = 0;
            break;
        }
    spin_unlock_irqrestore(&g_img_lock, flags);
    return r;
}

void fw_images_drop(s32 chan_id)
{
    if (chan_id < 0 || chan_id >= (s32)VFMW_MAX_CHAN)
        return;
    unsigned long flags;
    spin_lock_irqsave(&g_img_lock, flags);
    struct img_queue *q = g_img[chan_id];
    g_img[chan_id] = NULL;
    spin_unlock_irqrestore(&g_img_lock, flags);
    kfree(q);
}

u32 fw_images_pending(s32 chan_id)
{
    if (chan_id < 0 || chan_id >= (s32)VFMW_MAX_CHAN)
        return 0;
    u32 n = 0;
    unsigned long flags;
    spin_lock_irqsave(&g_img_lock, flags);
    struct img_queue *q = g_img[chan_id];
    for (u32 i = 0; q && i < IMG_SLOTS; i++)
        n += q->state[i] != 0;
    spin_unlock_irqrestore(&g_img_lock, flags);
    return n;
}

#ifdef TARNWYN_AVCODEC

static u32 align_up(u32 x, u32 n) { return (x + n - 1) / n * n; }

// One picture libavcodec began: the lent buffers behind it, and the
// sequence it belongs to (its size, bit depth and the pictures it needs),
// which is what its buffer is asked for, whenever that is.
struct fw_pic {
    struct fw_dec *d;
    u32 w, h, depth, refs;
    u64 pic_addr;
    u32 pic_size;
    u64 pmv_addr;
    bool marked;
    bool output;
    bool deferred;  // begun while older pictures of another size wait: its buffer comes at output
    bool refused;   // its sequence is larger than the channel takes: given up at output
    bool has_ob;    // it took its unit's out buffer
    bool unkeyed;   // H.265: begun before any intra random access picture
    bool ob_back;   // its out buffer went back as an error picture
    struct vdec_out_buf ob;
    struct fw_pic *prev, *next;  // the decoder's live pictures
};

// A picture handed to the output stage: a reference of libavcodec's frame,
// kept until the worker takes the job back, so that the picture's lent
// buffer stays marked and libavcodec lets go of it (pic_free) only on the
// worker's thread.
struct out_job {
    AVFrame *f;
    struct fw_pic *p;
    bool ok;  // written and reported
};
#define OUT_JOBS 4u

struct fw_dec {
    struct fw_dec_host h;
    AVCodecContext *ctx;
    AVPacket *pkt;
    AVFrame *frm;
    const struct vdec_out_buf *cur_ob;  // out buffer of the unit being decoded
    bool cur_ob_used;
    bool stopping;
    u32 last_w, last_h, last_depth, last_refs;  // the newest sequence libavcodec began
    bool last_too_big;                         // it is beyond the init record's maximum
    u32 rep_w, rep_h, rep_depth, rep_refs;     // the sequence last reported with event 126
    bool keyed;  // H.265: an intra random access picture was decoded
    u32 fail_skip, fail_code;
    bool fail_armed;
    struct vdec_out_buf eos_ob;  // the end of stream's own out buffer, given up after the last picture
    bool eos_ob_held;
    u32 unseen;    // pictures with a lent buffer not yet output
    u32 deferred;  // pictures still waiting for their buffer
    struct fw_pic *pics;  // every picture libavcodec still holds
    u8 *nv21;
    size_t nv21_cap;
    spinlock_t lock;  // counts
    struct tarnwyn_dec_counts counts;
    // The decoder channel gets one event at a time, from the worker or the
    // output stage, as from a single firmware thread. A unit's end (event
    // 113) that the worker makes while the output stage is reporting is
    // left to it: counted in `done_due` and delivered by whichever thread
    // holds ev_lock next, before any event after it, so the worker does not
    // stop decoding to wait for a picture's report.
    struct mutex ev_lock;
    u32 done_due;
    // The output stage. Jobs [out_head, out_done) are written and wait for
    // the worker to take them back, [out_done, out_tail) wait to be
    // written; the worker moves out_head and out_tail, the output thread
    // out_done, each under out_lock. The staging buffer belongs to the
    // output thread while a job is pending, else to the worker.
    struct task_struct *out_thread;
    wait_queue_head_t out_wq;   // the output thread: a job or the stop
    wait_queue_head_t done_wq;  // the worker: a job written
    spinlock_t out_lock;
    struct out_job jobs[OUT_JOBS];
    u32 out_head, out_done, out_tail;
    bool out_stop;
    bool reaping;  // the worker is taking written jobs back
};

bool fw_dec_available(void) { return true; }

static u32 out_load(struct fw_dec *d, u32 *field)
{
    unsigned long flags;
    spin_lock_irqsave(&d->out_lock, flags);
    u32 v = *field;
    spin_unlock_irqrestore(&d->out_lock, flags);
    return v;
}

static void out_reap(struct fw_dec *d);
static void out_flush(struct fw_dec *d);
static int out_main(void *data);

static void count(struct fw_dec *d, u32 tarnwyn_dec_counts::*field, int delta)
{
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    d->counts.*field += (u32)delta;
    spin_unlock_irqrestore(&d->lock, flags);
}

// With ev_lock held: the units' ends the worker left, before anything else.
static void deliver_due(struct fw_dec *d)
{
    for (u32 n = __atomic_exchange_n(&d->done_due, 0u, __ATOMIC_SEQ_CST); n; n--)
        d->h.event(d->h.chan_id, (s32)VFMW_EVT_FRAME_DONE, NULL, 0);
}

// Lets go of ev_lock, a unit's end left meanwhile delivered first; one left
// after that last look, while the lock was still held, is taken up again.
static void ev_unlock(struct fw_dec *d)
{
    for (;;) {
        deliver_due(d);
        mutex_unlock(&d->ev_lock);
        if (__atomic_load_n(&d->done_due, __ATOMIC_SEQ_CST) == 0 || !mutex_trylock(&d->ev_lock))
            return;
    }
}

static void event(struct fw_dec *d, u32 type, void *arg, u32 len)
{
    if (!d->h.event)
        return;
    mutex_lock(&d->ev_lock);
    deliver_due(d);
    d->h.event(d->h.chan_id, (s32)type, arg, len);
    ev_unlock(d);
}

// A unit decoded (event 113), from the worker: delivered now, or left to
// the output stage while it holds ev_lock. Either the holder sees the count
// before it lets go, or the lock is free for the second try here.
static void unit_done(struct fw_dec *d)
{
    if (!d->h.event)
        return;
    if (!mutex_trylock(&d->ev_lock)) {
        __atomic_fetch_add(&d->done_due, 1u, __ATOMIC_SEQ_CST);
        if (!mutex_trylock(&d->ev_lock))
            return;
        ev_unlock(d);
        return;
    }
    deliver_due(d);
    d->h.event(d->h.chan_id, (s32)VFMW_EVT_FRAME_DONE, NULL, 0);
    ev_unlock(d);
}

// An out buffer the firmware gives up: event 128 with its record.
static void give_up(struct fw_dec *d, const struct vdec_out_buf *ob, u32 flag, u32 code)
{
    if (!ob)
        return;
    struct vdec_out_buf copy = *ob;
    struct vfmw_evt_err_buf e;
    memset(&e, 0, sizeof(e));
    e.out_buf = (u64)(uintptr_t)&copy;
    e.err_flag = flag;
    e.err_code = code;
    count(d, &tarnwyn_dec_counts::err_bufs, 1);
    event(d, VFMW_EVT_ERR_OUTBUF, &e, sizeof(e));
}

// The decoder's drain of its error out buffers (its export slot 4).
static void drain_errors(struct fw_dec *d)
{
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_VDEC);
    if (!t || !t[4])
        return;
    ((int (*)(s32))t[4])((s32)d->h.vdec_chn);
}

// The last reference libavcodec held on a picture is gone.
static void pic_free(void *opaque, uint8_t *data)
{
    (void)data;
    struct fw_pic *p = (struct fw_pic *)opaque;
    struct fw_dec *d = p->d;
    s32 id = d->h.chan_id;
    // A picture given back unseen comes after the pictures written before
    // it.
    if (!p->output && !d->reaping)
        out_flush(d);
    if (p->prev)
        p->prev->next = p->next;
    else
        d->pics = p->next;
    if (p->next)
        p->next->prev = p->prev;
    if (!p->pic_addr) {
        // Never given a buffer: nothing to give back but its out buffer,
        // when the picture was never output (libavcodec dropped it).
        if (p->deferred)
            d->deferred--;
        if (p->has_ob && !p->ob_back && !d->stopping)
            give_up(d, &p->ob, 0, p->refused ? VFMW_ERR_PIC_SIZE : 1);
        kfree(p);
        return;
    }
    if (p->marked)
        ((vfmw_set_ref_fn)d->h.frame_intf.set_ref)(id, p->pic_addr, 0);
    if (!p->output) {
        d->unseen--;
        // A picture never output: the decoder channel puts its out buffer
        // on the error list; its drain hands it to the application.
        ((vfmw_release_frame_fn)d->h.frame_intf.release_frame)(id, p->pic_addr);
        if (p->ob.buffer_addr || p->ob.eos_no_stream)
            drain_errors(d);
    }
    count(d, &tarnwyn_dec_counts::lent, -1);
    kfree(p);
}

static u32 bit_depth_of(int fmt)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((enum AVPixelFormat)fmt);
    return desc ? (u32)desc->comp[0].depth : 8u;
}

// Pictures the firmware may hold at once: the stream's references, its
// reordering delay and the picture being decoded.
static u32 refs_needed(struct fw_dec *d)
{
    u32 refs = d->ctx->refs > 0 ? (u32)d->ctx->refs : d->h.ref_num;
    u32 n = refs + (u32)(d->ctx->has_b_frames > 0 ? d->ctx->has_b_frames : 0) + 1;
    if (d->h.standard == VFMW_STD_HEVC && n < 6)
        n = 6;
    return n > VFMW_MAX_REF_FRAMES ? VFMW_MAX_REF_FRAMES : n;
}

// A new sequence (another size, bit depth or more references): the
// references of the old one are given up before the size is reported. The
// decoder channel makes its pools again for the new size and takes back
// every reference still marked then, so an unmark after that would name a
// block of the new pools (often at the same address) and take a use the
// new picture there holds. libavcodec may still keep the old pictures, in
// memory of its own: nothing is decoded from the lent buffers.
static void unmark_all(struct fw_dec *d)
{
    for (struct fw_pic *p = d->pics; p; p = p->next)
        if (p->marked) {
            p->marked = false;
            ((vfmw_set_ref_fn)d->h.frame_intf.set_ref)(d->h.chan_id, p->pic_addr, 0);
            count(d, &tarnwyn_dec_counts::old_unmarks, 1);
        }
}

// A buffer pair for a picture from the decoder channel, for the
// picture's own sequence (a picture whose buffer was deferred belongs to
// the sequence it was begun in, not to the newest one), asked again while
// it has none; the picture is marked as reference while libavcodec holds
// it. A sequence not yet reported is reported first, with every reference
// of the one before given up. 0; 1 when the decoder channel will never
// take the picture (its size is beyond the channel's); -1 when the channel
// stops.
static int lend(struct fw_dec *d, struct fw_pic *p)
{
    struct vfmw_frame_req req;
    s32 id = d->h.chan_id;
    if (p->w != d->rep_w || p->h != d->rep_h || p->depth != d->rep_depth || p->refs > d->rep_refs) {
        if (d->rep_w)
            unmark_all(d);
        d->rep_w = p->w;
        d->rep_h = p->h;
        d->rep_depth = p->depth;
        d->rep_refs = p->refs;
        struct vfmw_evt_size e = {p->w, p->h, p->depth, p->refs};
        event(d, VFMW_EVT_FRAME_SIZE, &e, sizeof(e));
    }
    out_reap(d);
    for (;;) {
        if (d->stopping)
            return -1;
        memset(&req, 0, sizeof(req));
        memcpy(req.out_buf, &p->ob, sizeof(req.out_buf));
        req.ref_num = d->rep_refs;
        int r = ((vfmw_is_frame_available_fn)d->h.frame_intf.is_frame_available)(id);
        if (r == 0)
            r = ((vfmw_alloc_frame_fn)d->h.frame_intf.alloc_frame)(id, &req, p->w, p->h, p->depth);
        if (r == 0)
            break;
        if (r == VFMW_FRAME_NEVER)
            return 1;
        count(d, &tarnwyn_dec_counts::alloc_fails, 1);
        if (out_load(d, &d->out_tail) != d->out_head) {
            // Pictures still with the output stage hold their buffers:
            // asked again once they are out.
            out_flush(d);
            continue;
        }
        if (d->h.wait_retry(d->h.ctx)) {
            d->stopping = true;
            return -1;
        }
    }
    p->pic_addr = req.pic_addr;
    p->pic_size = req.pic_size;
    p->pmv_addr = req.pmv_addr;
    memcpy(&p->ob, req.out_buf, sizeof(p->ob));
    d->unseen++;
    count(d, &tarnwyn_dec_counts::lent, 1);
    p->marked = ((vfmw_set_ref_fn)d->h.frame_intf.set_ref)(id, p->pic_addr, 1) == 0;
    return 0;
}

// libavcodec begins a picture: a buffer pair is requested from the
// decoder channel (tried again while it has none) and the picture is
// marked as reference while libavcodec holds it. A sequence larger than
// the init record allows is reported with event 108 and its pictures get
// no buffer: each is given up at its output.
static int get_buffer(AVCodecContext *ctx, AVFrame *f, int flags)
{
    struct fw_dec *d = (struct fw_dec *)ctx->opaque;
    u32 w = (u32)ctx->width, h = (u32)ctx->height, depth = bit_depth_of(f->format);
    u32 refs = refs_needed(d);
    bool changed = false;
    if (w != d->last_w || h != d->last_h || depth != d->last_depth || refs > d->last_refs) {
        // Which pictures are still unseen decides where the new one gets
        // its buffer: the output stage is emptied first.
        out_flush(d);
        changed = d->last_w != 0;
        bool size_changed = w != d->last_w || h != d->last_h;
        d->last_w = w;
        d->last_h = h;
        d->last_depth = depth;
        d->last_refs = refs;
        if (size_changed) {
            d->last_too_big = (d->h.max_width && w > d->h.max_width) || (d->h.max_height && h > d->h.max_height);
            if (d->last_too_big) {
                struct vfmw_evt_pic_size e = {(u16)(w > 0xFFFF ? 0xFFFF : w), (u16)(h > 0xFFFF ? 0xFFFF : h),
                                              (u16)d->h.max_width, (u16)d->h.max_height};
                DEC_LOG(3, "chan %d: pictures of %ux%u are larger than %ux%u, given up", d->h.chan_id, w, h,
                        d->h.max_width, d->h.max_height);
                event(d, VFMW_EVT_PIC_SIZE_ERR, &e, sizeof(e));
            }
        }
    }
    struct fw_pic *p = (struct fw_pic *)kzalloc(sizeof(*p), GFP_KERNEL);
    AVBufferRef *ref = p ? av_buffer_create((uint8_t *)p, sizeof(*p), pic_free, p, 0) : NULL;
    if (!ref) {
        kfree(p);
        return AVERROR(ENOMEM);
    }
    p->d = d;
    p->w = w;
    p->h = h;
    p->depth = depth;
    p->refs = d->last_refs;
    p->unkeyed = d->h.standard == VFMW_STD_HEVC && !d->keyed;
    p->next = d->pics;
    if (d->pics)
        d->pics->prev = p;
    d->pics = p;
    if (d->cur_ob && !d->cur_ob_used) {
        memcpy(&p->ob, d->cur_ob, sizeof(p->ob));
        p->has_ob = true;
    }
    d->cur_ob_used = true;
    // libavcodec begins a picture of a new size before it has output the
    // older ones; the decoder channel can make its pools again only once
    // those are out, so the new picture gets its buffer at its output.
    if (d->last_too_big) {
        p->refused = true;
    } else if (d->deferred || (changed && d->unseen)) {
        p->deferred = true;
        d->deferred++;
    } else {
        int r = lend(d, p);
        if (r < 0) {
            av_buffer_unref(&ref);
            return AVERROR_EXIT;
        }
        p->refused = r == 1;
    }
    int r = avcodec_default_get_buffer2(ctx, f, flags);
    if (r < 0) {
        av_buffer_unref(&ref);
        return r;
    }
    f->opaque_ref = ref;
    return 0;
}

struct fw_dec *fw_dec_create(const struct fw_dec_host *host)
{
    static bool quiet;
    if (!__atomic_exchange_n(&quiet, true, __ATOMIC_ACQ_REL))
        av_log_set_level(AV_LOG_QUIET);
    const AVCodec *codec = avcodec_find_decoder(host->standard == VFMW_STD_HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec)
        return NULL;
    struct fw_dec *d = (struct fw_dec *)kzalloc(sizeof(*d), GFP_KERNEL);
    if (!d)
        return NULL;
    d->h = *host;
    spin_lock_init(&d->lock);
    spin_lock_init(&d->out_lock);
    mutex_init(&d->ev_lock);
    init_waitqueue_head(&d->out_wq);
    init_waitqueue_head(&d->done_wq);
    d->ctx = avcodec_alloc_context3(codec);
    d->pkt = av_packet_alloc();
    d->frm = av_frame_alloc();
    bool frames = true;
    for (u32 i = 0; i < OUT_JOBS; i++)
        frames = (d->jobs[i].f = av_frame_alloc()) != NULL && frames;
    if (!d->ctx || !d->pkt || !d->frm || !frames) {
        fw_dec_destroy(d);
        return NULL;
    }
    d->ctx->opaque = d;
    d->ctx->get_buffer2 = get_buffer;
    d->ctx->thread_count = 1;
    if (avcodec_open2(d->ctx, codec, NULL) < 0) {
        fw_dec_destroy(d);
        return NULL;
    }
    // Without its thread the decoder writes every picture itself.
    struct task_struct *t = kthread_run(out_main, d, "vfmw_out%d", (int)host->chan_id);
    d->out_thread = IS_ERR_OR_NULL(t) ? NULL : t;
    return d;
}

static bool publish(struct fw_dec *d, AVFrame *f, struct fw_pic *p);
static void out_submit(struct fw_dec *d, AVFrame *f, struct fw_pic *p);

// A picture libavcodec outputs: its buffer when it was deferred, its out
// buffer back when it is larger than the channel takes, else written and
// reported, by the output stage for an 8-bit picture.
static void output(struct fw_dec *d, AVFrame *f)
{
    if (!f->opaque_ref)
        return;
    struct fw_pic *p = (struct fw_pic *)f->opaque_ref->data;
    if (p->deferred || p->refused)
        out_flush(d);  // what comes back stays in the pictures' order
    if (p->deferred) {
        // Its buffer now: the older pictures are out.
        int r = lend(d, p);
        if (r < 0)
            return;
        p->deferred = false;
        d->deferred--;
        p->refused = r == 1;
    }
    if (p->refused) {
        // Larger than the channel takes: its out buffer goes back.
        count(d, &tarnwyn_dec_counts::too_big, 1);
        if (p->has_ob && !p->ob_back)
            give_up(d, &p->ob, 0, VFMW_ERR_PIC_SIZE);
        p->ob_back = true;
        return;
    }
    if (bit_depth_of(f->format) == 8 && d->out_thread) {
        out_submit(d, f, p);
        return;
    }
    out_flush(d);
    if (publish(d, f, p)) {
        p->output = true;
        d->unseen--;
    }
}

// The output stage's thread: each pending job written and reported in
// order, then marked written for the worker.
static bool out_due(struct fw_dec *d)
{
    unsigned long flags;
    spin_lock_irqsave(&d->out_lock, flags);
    bool due = d->out_stop || d->out_done != d->out_tail;
    spin_unlock_irqrestore(&d->out_lock, flags);
    return due;
}

static int out_main(void *data)
{
    struct fw_dec *d = (struct fw_dec *)data;
    for (;;) {
        wait_event(d->out_wq, out_due(d));
        unsigned long flags;
        spin_lock_irqsave(&d->out_lock, flags);
        bool stop = d->out_stop;
        bool pending = d->out_done != d->out_tail;
        struct out_job *j = &d->jobs[d->out_done % OUT_JOBS];
        spin_unlock_irqrestore(&d->out_lock, flags);
        if (stop)
            break;
        if (!pending)
            continue;
        j->ok = publish(d, j->f, j->p);
        spin_lock_irqsave(&d->out_lock, flags);
        d->out_done++;
        spin_unlock_irqrestore(&d->out_lock, flags);
        // Reaches the worker only while it waits for a written job.
        wake_up_all(&d->done_wq);
    }
    return 0;
}

// The worker takes the written jobs back: a reported picture counts as
// output, and its frame reference goes (which may let libavcodec free
// the picture, here on the worker's thread).
static void out_reap(struct fw_dec *d)
{
    if (d->reaping)
        return;
    u32 done = out_load(d, &d->out_done);
    d->reaping = true;
    while (d->out_head != done) {
        struct out_job *j = &d->jobs[d->out_head % OUT_JOBS];
        if (j->ok) {
            j->p->output = true;
            d->unseen--;
        }
        j->p = NULL;
        av_frame_unref(j->f);
        unsigned long flags;
        spin_lock_irqsave(&d->out_lock, flags);
        d->out_head++;
        spin_unlock_irqrestore(&d->out_lock, flags);
    }
    d->reaping = false;
}

static bool out_idle(struct fw_dec *d) { return out_load(d, &d->out_done) == d->out_tail; }

// Every job handed to the output stage written and taken back.
static void out_flush(struct fw_dec *d)
{
    if (d->out_tail == d->out_head || d->reaping)
        return;
    wait_event(d->done_wq, out_idle(d));
    out_reap(d);
}

// A picture to the output stage; with every job slot taken, the oldest is
// waited for.
static void out_submit(struct fw_dec *d, AVFrame *f, struct fw_pic *p)
{
    out_reap(d);
    if (d->out_tail - d->out_head == OUT_JOBS) {
        u32 want = d->out_head + 1;
        wait_event(d->done_wq, (s32)(out_load(d, &d->out_done) - want) >= 0);
        out_reap(d);
    }
    struct out_job *j = &d->jobs[d->out_tail % OUT_JOBS];
    av_frame_move_ref(j->f, f);
    j->p = p;
    j->ok = false;
    unsigned long flags;
    spin_lock_irqsave(&d->out_lock, flags);
    d->out_tail++;
    spin_unlock_irqrestore(&d->out_lock, flags);
    // Reaches the output thread only while it waits for a job.
    wake_up_all(&d->out_wq);
}

// An 8-bit picture as NV21 rows of `stride` bytes, every byte of the
// layout written (the buffer is the channel's own, reused picture after
// picture): the luma rows at `luma` (none when null: they are written
// elsewhere), the zero rows past the height at `pad`, and the chroma rows,
// V and U interleaved, with the rows past the chroma's height, at `uv`;
// zeros fill each row past the picture's width.
static void put_nv21(const AVFrame *f, u32 w, u32 h, u32 stride, u32 H, u8 *luma, u8 *pad, u8 *uv)
{
    if (luma && w == stride && f->linesize[0] == (int)stride) {
        memcpy(luma, f->data[0], (size_t)stride * h);
    } else {
        for (u32 y = 0; luma && y < h; y++) {
            u8 *row = luma + (size_t)y * stride;
            memcpy(row, f->data[0] + (size_t)y * f->linesize[0], w);
            if (stride > w)
                memset(row + w, 0, stride - w);
        }
    }
    if (H > h)
        memset(pad, 0, (size_t)(H - h) * stride);
    u32 cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (u32 y = 0; y < ch; y++) {
        u8 *row = uv + (size_t)y * stride;
        hw_join_pairs(f->data[2] + (size_t)y * f->linesize[2], f->data[1] + (size_t)y * f->linesize[1], cw, row);
        if (stride > 2 * cw)
            memset(row + 2 * cw, 0, stride - 2 * cw);
    }
    if (H / 2 > ch)
        memset(uv + (size_t)ch * stride, 0, (size_t)(H / 2 - ch) * stride);
}

static bool report(struct fw_dec *d, AVFrame *f, struct fw_pic *p, u32 stride, u32 W, u32 H, u32 depth,
                   size_t main_size, bool ten);

// Writes a picture into its lent buffer as linear NV21 and reports it
// (image record, event 5): true when it is reported, false when it stays
// unseen (it does not fit its buffer, the buffer is unwritable, no room
// for its record) and is given back when libavcodec lets go of it.
static bool publish(struct fw_dec *d, AVFrame *f, struct fw_pic *p)
{
    u32 w = (u32)f->width, h = (u32)f->height;
    u32 depth = bit_depth_of(f->format);
    u32 W, H;
    if (d->h.standard == VFMW_STD_HEVC) {
        W = align_up(w, 64);
        H = align_up(h, 64);
    } else {
        W = align_up(align_up(w, 16), 64);
        H = align_up(h, 16);
    }
    // 8 bits: NV21, `stride` bytes a row. 9 and 10 bits: the same NV21
    // planes holding the top 8 bits of each (10-bit) sample, then the low 2
    // bits of every sample in planes of a quarter of the stride, in the
    // same order (luma, then V/U interleaved), four samples a byte with the
    // first in the lowest bits.
    u32 stride = W;
    bool ten = depth > 8;
    size_t main_size = (size_t)stride * H * 3 / 2;
    size_t need = ten ? main_size + main_size / 4 : main_size;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get((enum AVPixelFormat)f->format);
    bool planar420 = desc && desc->nb_components == 3 && desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1 &&
                     (desc->flags & AV_PIX_FMT_FLAG_PLANAR);
    if (!planar420 || depth > 10 || need > p->pic_size) {
        DEC_LOG(3, "chan %d: picture %ux%u (%u bits) does not fit its buffer of %u bytes", d->h.chan_id, w, h, depth,
                p->pic_size);
        return false;  // given back unseen when libavcodec lets go of it
    }
    u32 cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (!ten) {
        // Written in place when the port gives the buffer's range as one
        // piece of memory: the frame's rows straight into the buffer.
        struct fw_dma_access a;
        u8 *buf = d->h.dma_open ? d->h.dma_open(d->h.sid, d->h.ssid, p->pic_addr, need, &a) : NULL;
        if (buf) {
            put_nv21(f, w, h, stride, H, buf, buf + (size_t)h * stride, buf + (size_t)stride * H);
            d->h.dma_close(&a);
            count(d, &tarnwyn_dec_counts::in_place, 1);
            return report(d, f, p, stride, W, H, depth, main_size, false);
        }
    }
    // Else staged and written through the DMA port. An 8-bit picture whose
    // luma rows lie in libavcodec's frame exactly as in the buffer (a row
    // per stride, no columns past the width) has its luma written straight
    // from the frame; the staging buffer then holds only what follows it:
    // the zero rows past the height and the interleaved chroma.
    bool direct = !ten && w == stride && f->linesize[0] == (int)stride;
    size_t skip = direct ? (size_t)stride * h : 0;  // bytes of the buffer not staged
    size_t staged = need - skip;
    if (d->nv21_cap < staged) {
        kfree(d->nv21);
        d->nv21 = (u8 *)kmalloc(staged, GFP_KERNEL);
        d->nv21_cap = d->nv21 ? staged : 0;
        if (!d->nv21)
            return false;
    }
    // The staging buffer stands for the picture's buffer from byte `skip`.
    u8 *uv = d->nv21 + ((size_t)stride * H - skip);
    u8 *low = d->nv21 + main_size;  // 10 bits (nothing skipped): the luma's low bits
    u8 *uv_low = low + (size_t)(stride / 4) * H;
    if (!ten) {
        put_nv21(f, w, h, stride, H, direct ? NULL : d->nv21, d->nv21 + ((size_t)h * stride - skip), uv);
    } else {
        memset(d->nv21, 0, need);
        u32 up = 10 - depth;
        auto put = [](u8 *hi, u8 *lo, u32 x, u16 v) {
            hi[x] = (u8)(v >> 2);
            lo[x / 4] |= (u8)((v & 3) << (2 * (x % 4)));
        };
        for (u32 y = 0; y < h; y++) {
            const u16 *src = (const u16 *)(f->data[0] + (size_t)y * f->linesize[0]);
            u8 *hi = d->nv21 + (size_t)y * stride, *lo = low + (size_t)y * (stride / 4);
            for (u32 x = 0; x < w; x++)
                put(hi, lo, x, (u16)(src[x] << up));
        }
        for (u32 y = 0; y < ch; y++) {
            const u16 *cb = (const u16 *)(f->data[1] + (size_t)y * f->linesize[1]);
            const u16 *cr = (const u16 *)(f->data[2] + (size_t)y * f->linesize[2]);
            u8 *hi = uv + (size_t)y * stride, *lo = uv_low + (size_t)y * (stride / 4);
            for (u32 x = 0; x < cw; x++) {
                put(hi, lo, 2 * x, (u16)(cr[x] << up));
                put(hi, lo, 2 * x + 1, (u16)(cb[x] << up));
            }
        }
    }
    if ((direct && d->h.dma_write(d->h.sid, d->h.ssid, p->pic_addr, f->data[0], skip) != 0) ||
        d->h.dma_write(d->h.sid, d->h.ssid, p->pic_addr + skip, d->nv21, staged) != 0) {
        DEC_LOG(3, "chan %d: picture buffer at 0x%llx unwritable", d->h.chan_id, (unsigned long long)p->pic_addr);
        return false;
    }
    return report(d, f, p, stride, W, H, depth, main_size, ten);
}

// The written picture's image record and event 5: false when there is no
// room for the record.
static bool report(struct fw_dec *d, AVFrame *f, struct fw_pic *p, u32 stride, u32 W, u32 H, u32 depth,
                   size_t main_size, bool ten)
{
    u32 w = (u32)f->width, h = (u32)f->height;
    struct vfmw_image img;
    memset(&img, 0, sizeof(img));
    img.luma_addr = p->pic_addr;
    img.chroma_addr = p->pic_addr + (u64)stride * H;
    // The further planes: the low bits of a 10-bit picture, else the
    // planes themselves.
    img.luma_addr2 = ten ? p->pic_addr + main_size : img.luma_addr;
    img.chroma_addr2 = ten ? img.luma_addr2 + (u64)(stride / 4) * H : img.chroma_addr;
    img.frame_flags = f->interlaced_frame ? 2 : 0;
    img.decoded_width = W;
    img.decoded_height = H;
    img.width = w;
    img.height = h;
    img.luma_stride = stride;
    img.chroma_stride = stride;
    img.luma_bit_depth = depth;
    img.chroma_bit_depth = depth;
    bool described = f->color_primaries != AVCOL_PRI_UNSPECIFIED || f->color_trc != AVCOL_TRC_UNSPECIFIED ||
                     f->colorspace != AVCOL_SPC_UNSPECIFIED;
    img.colour_present = described ? 1 : 0;
    img.colour_primaries = (u8)f->color_primaries;
    img.matrix_coeffs = (u8)f->colorspace;
    img.transfer = (u32)f->color_trc;
    img.pts = (u64)f->pts;
    // libavcodec tells whether a picture has errors, not how much of it:
    // any report makes it damaged all over (tarnwyn_dec.h).
    bool damaged = f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT) || p->unkeyed;
    img.err_rate = damaged ? 100 : 0;
    if (damaged)
        count(d, &tarnwyn_dec_counts::damaged, 1);
    if (img_put(d->h.chan_id, &img) != 0) {
        DEC_LOG(3, "chan %d: no room for an image record, picture dropped", d->h.chan_id);
        return false;
    }
    count(d, &tarnwyn_dec_counts::pictures, 1);
    event(d, VFMW_EVT_NEW_IMAGE, NULL, 0);
    return true;
}

static void receive(struct fw_dec *d)
{
    while (!d->stopping && avcodec_receive_frame(d->ctx, d->frm) == 0) {
        output(d, d->frm);
        av_frame_unref(d->frm);
    }
}

// Whether an H.265 unit holds a slice of an intra random access picture
// (NAL types 16 to 23).
static bool hevc_has_irap(const u8 *data, u32 len)
{
    for (u32 i = 0; i + 3 < len; i++)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            u32 t = (data[i + 3] >> 1) & 0x3F;
            if (t >= 16 && t <= 23)
                return true;
        }
    return false;
}

void fw_dec_unit(struct fw_dec *d, const u8 *data, u32 len, u64 pts, const struct vdec_out_buf *ob)
{
    if (!d || d->stopping)
        return;
    out_reap(d);
    if (d->fail_armed) {
        if (d->fail_skip == 0) {
            d->fail_armed = false;
            out_flush(d);
            count(d, &tarnwyn_dec_counts::dec_errors, 1);
            give_up(d, ob, 0, d->fail_code);
            event(d, VFMW_EVT_FRAME_DONE, NULL, 0);
            return;
        }
        d->fail_skip--;
    }
    if (len == 0) {
        out_flush(d);
        if (ob && ob->eos_no_stream && !d->eos_ob_held) {
            // The end of stream sent without bytes: its out buffer comes
            // back after the pictures the end of stream flushes out.
            d->eos_ob = *ob;
            d->eos_ob_held = true;
        } else {
            give_up(d, ob, 0, 1);  // a picture entry without bytes
        }
        event(d, VFMW_EVT_FRAME_DONE, NULL, 0);
        return;
    }
    d->cur_ob = ob;
    d->cur_ob_used = false;
    if (d->h.standard == VFMW_STD_HEVC && !d->keyed)
        d->keyed = hevc_has_irap(data, len);
    if (av_new_packet(d->pkt, (int)len) == 0) {
        memcpy(d->pkt->data, data, len);
        d->pkt->pts = (int64_t)pts;
        int r = avcodec_send_packet(d->ctx, d->pkt);
        av_packet_unref(d->pkt);
        if (r < 0 && r != AVERROR_EXIT && !d->stopping)
            count(d, &tarnwyn_dec_counts::dec_errors, 1);
        receive(d);
    }
    if (!d->cur_ob_used && ob && !d->stopping) {
        // A unit that began no picture: its out buffer is given up so the
        // application gets it back, after the pictures before it.
        out_flush(d);
        give_up(d, ob, 0, 1);
    }
    d->cur_ob = NULL;
    unit_done(d);
}

void fw_dec_give_up(struct fw_dec *d, const struct vdec_out_buf *ob, u32 code)
{
    if (!d || d->stopping)
        return;
    out_flush(d);
    count(d, &tarnwyn_dec_counts::dec_errors, 1);
    give_up(d, ob, 0, code);
    event(d, VFMW_EVT_FRAME_DONE, NULL, 0);
}

void fw_dec_end(struct fw_dec *d)
{
    if (!d)
        return;
    out_flush(d);
    event(d, VFMW_EVT_STREAM_END, NULL, 0);
    if (d->stopping)
        return;
    d->cur_ob = NULL;
    avcodec_send_packet(d->ctx, NULL);
    receive(d);
    out_flush(d);  // every picture out before the last-frame event
    avcodec_flush_buffers(d->ctx);
    if (d->eos_ob_held && !d->stopping) {
        d->eos_ob_held = false;
        give_up(d, &d->eos_ob, 0, 1);
    }
    event(d, VFMW_EVT_LAST_FRAME, NULL, 0);
}

void fw_dec_idle(struct fw_dec *d)
{
    if (d)
        out_flush(d);
}

void fw_dec_destroy(struct fw_dec *d)
{
    if (!d)
        return;
    d->stopping = true;
    if (d->out_thread) {
        // The job being written finishes; those still waiting are dropped
        // (their pictures go back unseen, as a stop drops what the
        // firmware holds).
        unsigned long flags;
        spin_lock_irqsave(&d->out_lock, flags);
        d->out_stop = true;
        spin_unlock_irqrestore(&d->out_lock, flags);
        wake_up_all(&d->out_wq);
        kthread_stop(d->out_thread);
        d->out_thread = NULL;
    }
    out_reap(d);
    d->reaping = true;
    for (; d->out_head != d->out_tail; d->out_head++) {
        struct out_job *j = &d->jobs[d->out_head % OUT_JOBS];
        j->p = NULL;
        av_frame_unref(j->f);
    }
    d->reaping = false;
    for (u32 i = 0; i < OUT_JOBS; i++)
        av_frame_free(&d->jobs[i].f);
    av_frame_free(&d->frm);
    av_packet_free(&d->pkt);
    avcodec_free_context(&d->ctx);  // every picture still held goes back
    kfree(d->nv21);
    mutex_destroy(&d->ev_lock);
    kfree(d);
}

void fw_dec_fail_picture(struct fw_dec *d, u32 skip, u32 code)
{
    if (!d)
        return;
    d->fail_skip = skip;
    d->fail_code = code;
    d->fail_armed = true;
}

void fw_dec_counts(struct fw_dec *d, struct tarnwyn_dec_counts *c)
{
    if (!d || !c)
        return;
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    *c = d->counts;
    spin_unlock_irqrestore(&d->lock, flags);
    c->images = fw_images_pending(d->h.chan_id);
}
#else
// Built without a decoding library: units are reassembled, not decoded.
struct fw_dec {
    int unused;
};
bool fw_dec_available(void) { return false; }
struct fw_dec *fw_dec_create(const struct fw_dec_host *host)
{
    (void)host;
    return NULL;
}
void fw_dec_unit(struct fw_dec *d, const u8 *data, u32 len, u64 pts, const struct vdec_out_buf *ob)
{
    (void)d, (void)data, (void)len, (void)pts, (void)ob;
}
void fw_dec_give_up(struct fw_dec *d, const struct vdec_out_buf *ob, u32 code) { (void)d, (void)ob, (void)code; }
void fw_dec_end(struct fw_dec *d) { (void)d; }
void fw_dec_idle(struct fw_dec *d) { (void)d; }
void fw_dec_destroy(struct fw_dec *d) { (void)d; }
void fw_dec_fail_picture(struct fw_dec *d, u32 skip, u32 code) { (void)d, (void)skip, (void)code; }
void fw_dec_counts(struct fw_dec *d, struct tarnwyn_dec_counts *c) { (void)d, (void)c; }
#endif
