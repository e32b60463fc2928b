// JPEG channels of the decoder. A send maps the caller's picture and puts
// one token byte into the stream ring; the JPEG decoding thread of the
// channel's (device, VF) reads the packet, takes a decode context of the
// JPEG decoder, parses and checks the picture and hands it to the channel
// scheduler, which runs it on a core through the callbacks below; the
// completion turns the picture into a frame for get image. Pictures the
// engine cannot take (progressive ones, failures) complete in software
// through the same callbacks, in order behind the picture on the engine.
//
// Locking: the callbacks run inside the scheduler's lock in interrupt
// context. A channel's JPEG record has a spinlock of its own (never held
// while another lock is taken) for the two handle pointers and the handle
// states; the image lock guards the frame lists as elsewhere. What may
// sleep or takes the stream lock (the ring release of a finished packet,
// the unmapping of its picture) is queued by the completion and done by
// the JPEG thread. The thread's work on a channel runs under the record's
// work mutex, which reset and destroy take to wait it out.
#include <initializer_list>

#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "jpegd_ctx.h"
#include "kaspind_bbox.h"
#include "kaspind_log.h"
#include "ulvaris.h"
#include "vdec_internal.h"
#include "vdec_jpeg.h"
#include "vdec_vf.h"
#include "zelbrin.h"

#define JPEG_CHNL_TYPE 5u
#define JPEG_EOS_PKT_LEN 15u
#define JPEG_DEFER_NUM 128u
#define JPEG_ROTATE_NODES 80u
#define JPEG_LOG(lvl, c, fmt, ...) VDEC_CHN_LOG(lvl, c, fmt, ##__VA_ARGS__)

// Handle states.
enum {
    JH_FREE = 0,
    JH_TAKEN = 1,
    JH_READY = 2,
    JH_SOFT = 3,
    JH_STARTED = 4,
    JH_INTERRUPTED = 5,
};

// Why a picture is not decoded by the engine.
enum {
    SOFT_NONE = 0,
    SOFT_DEC_FAIL = 1,
    SOFT_FORMAT = 2,
    SOFT_BUF = 8,
    SOFT_SIZE = 9,
};

// Words of the interrupt record the scheduler fills (the registration's
// context).
enum { INT_DONE = 0, INT_TIMEOUT = 1, INT_STATUS = 2, INT_CORE = 3, INT_WORDS = 8 };

// Fields of the frame descriptor get image returns.
#define PI_WIDTH 0u
#define PI_HEIGHT 4u
#define PI_FORMAT 12u
#define PI_KIND 16u
#define PI_W_STRIDE 44u
#define PI_C_STRIDE 48u
#define PI_W_STRIDE2 52u
#define PI_W_STRIDE3 56u
#define PI_H_STRIDE 60u
#define PI_LUMA 120u
#define PI_CHROMA 128u
#define PI_THIRD 136u
#define PI_OUTBUF 144u
#define PI_BEFORE_ROTATE 192u
#define PI_PTS 240u
#define PI_SEQ 248u
#define PI_RESULT VDEC_PIC_INFO_RESULT_OFF
#define PI_ORIENTATION 260u

// The decoder's own record in a decode context's decoder area.
struct jpegd_area {
    struct vdec_out_buf out_buf;
    u64 parse_start, parse_end, sched_start, hw_start, int_time;
    u8 eoi_tail[8];
    s32 eoi_shift;
    u32 precision_mode;
    u32 soft_reason;
    u32 last_in_format;
    u32 unique_id;  // the channel's identity when the picture was prepared
    // The picture's state from taken to interrupted (the decode context's
    // own word is the JPEG decoder's, which reads it under its lock).
    u32 state;
    u32 soft_timeout;  // the time-out word of a software completion
    u32 result;        // the out-buffer result of a failed packet (0: none)
    u32 luma_stride, chroma_stride, aligned_height;
    u64 luma_addr, chroma_addr;
};
static_assert(sizeof(struct jpegd_area) <= sizeof(((struct jpegd_dec_ctx *)0)->decoder_area), "decoder area");

// A finished packet waiting for the JPEG thread: its ring release and the
// unmapping of its picture.
struct jpeg_deferred {
    u64 rls_kva;   // ring position of the packet's first piece (0: nothing to release)
    u32 rls_len;   // total length of its pieces
    void *map_kva;  // kernel mapping of the picture (null: none)
    u64 map_len;
};

// The before-rotate buffer of a turned picture whose frame was dropped.
// The buffer is mapped into the process, and only the process may take
// that mapping down: it is freed from the process's own calls (a send, an
// inner-frame release, the stop of a reset or destroy), never from the
// JPEG thread.
struct jpeg_rot_free {
    u64 phys;
    u64 kva;
    u32 size;
};

struct rotate_node {
    struct list_head link;
    u64 phys;
    u64 kva;
    u32 size;
};

struct jpegd_chn {
    spinlock_t lock;
    struct mutex work;
    struct jpegd_dec_ctx *prepared;
    struct jpegd_dec_ctx *running;
    u8 pkt[2][VDEC_STREAM_READ_LEN];
    u32 int_info[INT_WORDS];
    u32 on;  // VF + 1 while the channel takes JPEG work, else 0
    u32 registered;
    u32 unique_id;
    struct jpeg_deferred defer[JPEG_DEFER_NUM];
    u32 defer_head, defer_count;
    struct jpeg_rot_free rot_free[JPEG_DEFER_NUM];
    u32 rot_free_count;
    // The tandra task queue's positions (its entries are the channel's).
    u32 tq_read, tq_count;
    // 1 while the submit thread sends one of the channel's results: a
    // destroy waits it out before the queue goes.
    u32 submitting;
    // 1 while the channel is counted in its VF's tandra JPEG channels.
    u32 tandra_counted;
    // Submit-thread visits that found the channel locked, not yet counted:
    // the channel's statistics change only under its lock, which create
    // and reset hold while they clear them.
    u64 lock_fails_pending;
    // Before-rotate buffers held by the application.
    spinlock_t rotate_lock;
    struct list_head rotate_free_list;
    struct list_head rotate_using_list;
    struct rotate_node rotate_nodes[JPEG_ROTATE_NODES];
};

static struct jpegd_chn *g_jchn;
u64 g_jpegd_start_time[VDEC_MAX_CHN_NUM];
u64 g_jpegd_end_time[VDEC_MAX_CHN_NUM];
u64 g_jpegd_decode_time[VDEC_MAX_CHN_NUM];

// Slots of the JPEG decoder's export table.
typedef s32 (*jpegd_parse_fn)(struct jpegd_dec_ctx *);
typedef struct jpegd_dec_ctx *(*jpegd_get_handle_fn)(u32, u32);
typedef void (*jpegd_release_handle_fn)(struct jpegd_dec_ctx *, u32);
typedef s32 (*jpegd_start_fn)(struct jpegd_dec_ctx *, u32);
typedef s32 (*jpegd_regs_fn)(struct jpegd_dec_ctx *, u64);
typedef u32 (*jpegd_check_eoi_fn)(const u8 *, u32);
typedef void (*jpegd_ras_fn)(u32, u32);
enum { J_PARSE = 1, J_GET = 2, J_RELEASE = 3, J_START = 4, J_WRITE = 5, J_READ = 6, J_EOI = 11, J_RAS = 13 };
#define JSLOT(s, type) VDEC_SLOT(QM_ID_JPEGD, (s), type)

static u32 align_up(u32 x, u32 n) { return n ? (x + n - 1) / n * n : 0; }
// A channel's counters move from the JPEG thread and from the completion
// at once: each update is one atomic step.
static void stat_inc(u32 *v) { __atomic_fetch_add(v, 1u, __ATOMIC_RELAXED); }
static void stat_set(u32 *v, u32 x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
static void stat_inc(vdec_cnt32 *v) { stat_inc(&v->v); }
static void stat_set(vdec_cnt32 *v, u32 x) { stat_set(&v->v, x); }
// One less, never below zero.
static void stat_dec(u32 *v)
{
    u32 cur = __atomic_load_n(v, __ATOMIC_RELAXED);
    while (cur && !__atomic_compare_exchange_n(v, &cur, cur - 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}
static void stat_dec(vdec_cnt32 *v) { stat_dec(&v->v); }
static struct jpegd_area *area(struct jpegd_dec_ctx *h) { return (struct jpegd_area *)(void *)h->decoder_area; }
static u32 dev_of(u32 idx) { return idx / VDEC_CHN_PER_DEV; }
static bool transposing(u32 o) { return o >= 5 && o <= 8; }
static bool rotating(u32 o) { return o >= 2 && o <= 8; }

static int check_idx(s32 idx)
{
    if (idx < 0) {
        VDEC_LOG(3, "Error 0x%x: vdec chnl has not been created", VDEC_ERR_UNEXIST);
        return (int)VDEC_ERR_UNEXIST;
    }
    if ((u32)idx >= vdec_chn_bound() || !g_jchn) {
        VDEC_LOG(3, "Error 0x%x: device id %d is out of range[0, %d)", VDEC_ERR_INVALID_DEVID,
                 idx / (int)VDEC_CHN_PER_DEV, (int)vdec_device_num());
        return (int)VDEC_ERR_INVALID_DEVID;
    }
    return 0;
}

// ---------------------------------------------------------------- formats
static int fmt_in(u32 f, std::initializer_list<u32> set)
{
    for (u32 v : set)
        if (v == f)
            return 1;
    return 0;
}
int jpegd_check_out_format_with_in_yuv420(u32 *f)
{
    if (*f == 10000)
        *f = 2;
    if (fmt_in(*f, {1, 2}))
        return 1;
    VDEC_LOG(3, " YUV420 can't decode to out pixel format(%d).", (int)*f);
    return 0;
}
int jpegd_check_out_format_with_in_yuv422(u32 *f)
{
    if (*f == 10000)
        *f = 4;
    if (fmt_in(*f, {1, 2, 3, 4}))
        return 1;
    VDEC_LOG(3, " YUV422 can't decode to out pixel format(%d).", (int)*f);
    return 0;
}
int jpegd_check_out_format_with_in_yuv444(u32 *f)
{
    if (*f == 10000)
        *f = 6;
    if (fmt_in(*f, {1, 2, 5, 6}))
        return 1;
    VDEC_LOG(3, " YUV444 can't decode to out pixel format(%d).", (int)*f);
    return 0;
}
int jpegd_check_out_format_with_in_yuv422v(u32 *f)
{
    if (*f == 10000)
        *f = 1001;
    if (fmt_in(*f, {1, 2, 1000, 1001}))
        return 1;
    VDEC_LOG(3, " YUV422v can't decode to out pixel format(%d).", (int)*f);
    return 0;
}
int jpegd_check_out_format_with_in_yuv400(u32 *f)
{
    if (*f == 10000)
        *f = 0;
    if (fmt_in(*f, {0, 1, 2}))
        return 1;
    VDEC_LOG(3, " YUV400 can't decode to out pixel format(%d).", (int)*f);
    return 0;
}

int vdec_check_jpegd_pixformat_capability(u32 in, u32 *out)
{
    if (in > 4) {
        VDEC_LOG(3, " Unsupport pic format(%d).", (int)in);
        return 0;
    }
    if (!out) {
        VDEC_LOG(3, " out_pixel_format is NULL!");
        return 0;
    }
    if (*out >= 1003 && *out != 10000) {
        VDEC_LOG(3, " Unsupport out_pixel format(%d).", (int)*out);
        return 0;
    }
    static int (*const rows[5])(u32 *) = {jpegd_check_out_format_with_in_yuv420, jpegd_check_out_format_with_in_yuv422,
                                          jpegd_check_out_format_with_in_yuv444, jpegd_check_out_format_with_in_yuv422v,
                                          jpegd_check_out_format_with_in_yuv400};
    return rows[in](out);
}
EXPORT_SYMBOL(vdec_check_jpegd_pixformat_capability);

u32 vdec_jpegd_get_uvswap(u32 f)
{
    return fmt_in(f, {2, 4, 6, 19, 20, 21, 22, 1001}) ? 1u : 0u;
}

u32 get_jpegd_input_format(u32 in) { return in <= 4 ? in : 5; }

// Bytes a picture of w x h needs in output format f (0: any size passes).
static u64 jpeg_pic_size(u32 w, u32 h, u32 f)
{
    if (f == 10000) {
        VDEC_LOG(4, "can't calculate unknown pic buffer size!");
        return 0;
    }
    struct vdec_frame_size fs = {};
    fs.type = PT_JPEG;
    fs.width = w;
    fs.height = h;
    fs.format = f;
    vdec_update_frame_size(&fs, 0);
    return fs.pic_size;
}

void vdec_get_wh_by_cap_strategy(const struct vdec_chn_attr *a, u32 *w, u32 *h)
{
    if (g_vdec_mod_param.cap_strategy == 1 && a) {
        *w = a->pic_width;
        *h = a->pic_height;
    } else {
        *w = g_vdec_mod_param.max_jpegd_width;
        *h = g_vdec_mod_param.max_jpegd_height;
    }
}

int jpegd_size_capability_check(struct vdec_chn *c, u32 w, u32 h, u32 len, u32 f)
{
    u32 mw, mh;
    vdec_get_wh_by_cap_strategy(&c->attr, &mw, &mh);
    if (h > mh || w > mw) {
        JPEG_LOG(3, c, "pic size(%dx%d) is out the max range of(%dx%d). [stream len:%u.out format:%u]", (int)w, (int)h,
                 (int)mw, (int)mh, len, f);
        return 0;
    }
    if (w < 32 || h < 32) {
        JPEG_LOG(3, c, "pic size(%dx%d) is out the min range of(%dx%d). [stream len:%u.out format:%u]", (int)w, (int)h,
                 32, 32, len, f);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- rotation geometry
u32 jpegd_get_image_before_orientation_size(u32 w, u32 h, u32 f, u32 o)
{
    u64 base = transposing(o) ? (u64)align_up(h, 64) * align_up(w, 16) : (u64)align_up(w, 64) * align_up(h, 16);
    u64 s;
    switch (f) {
    case 0: s = base; break;
    case 3: case 4: case 1000: case 1001: s = base * 2; break;
    case 5: case 6: s = base * 3; break;
    default: s = base * 3 / 2; break;
    }
    return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)s;
}
EXPORT_SYMBOL(jpegd_get_image_before_orientation_size);

static void jepgd_config_rotate_size(struct vdec_chn *c, u32 o, struct vdec_out_buf *ob,
                                     const struct vdec_out_pic_info *out, u32 size)
{
    u32 w = out->width, h = out->height;
    if (transposing(o)) {
        ob->before_rotate_height = w;
        ob->before_rotate_width = h;
        ob->before_rotate_height_stride = align_up(w, 16);
        ob->before_rotate_width_stride = align_up(h, 64);
    } else if (rotating(o)) {
        ob->before_rotate_height = h;
        ob->before_rotate_width = w;
        ob->before_rotate_height_stride = align_up(h, 16);
        ob->before_rotate_width_stride = align_up(w, 64);
    }
    ob->width = w;
    ob->height = h;
    ob->width_stride = align_up(w, 64);
    ob->height_stride = align_up(h, 16);
    ob->buffer_size = out->buffer_size;
    ob->buffer_addr = out->buffer_addr;
    ob->before_rotate_size = size;
    ob->after_rotate_height = h;
    ob->after_rotate_width = w;
    ob->after_rotate_height_stride = align_up(h, 16);
    ob->after_rotate_width_stride = align_up(w, 64);
    JPEG_LOG(6, c,
             "orientation:%d, before rotate : width=%d, height=%d, width_stride=%d,height_stride=%d, size=%d. after "
             "rotate : width=%d, height=%d, width_stride=%d, height_stride=%d,size=%d,addr=0x%pK",
             (int)o, (int)ob->before_rotate_width, (int)ob->before_rotate_height,
             (int)ob->before_rotate_width_stride, (int)ob->before_rotate_height_stride, (int)size, (int)w, (int)h,
             (int)ob->width_stride, (int)ob->height_stride, (int)out->buffer_size,
             (void *)(uintptr_t)out->buffer_addr);
}

static void rot_free_drain(struct vdec_chn *c, struct jpegd_chn *j);

int jpegd_config_rotate_data(struct vdec_chn *c, u32 o, struct vdec_out_buf *ob, const struct vdec_out_pic_info *out)
{
    if (c && g_jchn)
        rot_free_drain(c, &g_jchn[c->chn_id]);
    ob->orientation = o;
    u32 size = 0;
    ob->before_rotate_phy_addr = 0;
    ob->before_rotate_vir_addr = 0;
    if (rotating(o)) {
        size = jpegd_get_image_before_orientation_size(out->width, out->height, out->pixel_format, o);
        u64 iova = 0;
        void *kva = NULL;
        if (size == 0 || media_mem_malloc_(&c->mem_file, "vdec", "before_rotate", size, 1, &iova, &kva,
                                           c->mem_dev_id, "jpegd_config_before_rotate_addr") != 0 || !kva) {
            JPEG_LOG(3, c, "Error 0x%x: not enough buffer when alloc before rotate buffer!", VDEC_ERR_NOMEM);
            return (int)VDEC_ERR_NOMEM;
        }
        ob->before_rotate_phy_addr = iova;
        ob->before_rotate_vir_addr = (u64)(uintptr_t)kva;
        JPEG_LOG(6, c,
                 "alloc before rotate addr success, before_rotate_phy_addr = 0x%pK, before_rotate_vir_addr = 0x%pK, "
                 "before rotate size = %d",
                 (void *)(uintptr_t)iova, kva, (int)size);
    }
    jepgd_config_rotate_size(c, o, ob, out, size);
    return 0;
}

void jpegd_rotate_buffer_release(struct vdec_chn *c, struct vdec_out_buf *ob)
{
    if (!c || !ob) {
        VDEC_LOG(3, "vdec context point or out buffer point is null");
        return;
    }
    if (rotating(ob->orientation) && ob->before_rotate_phy_addr && ob->before_rotate_vir_addr) {
        media_mem_free_(&c->mem_file, ob->before_rotate_size, ob->before_rotate_phy_addr,
                        (void *)(uintptr_t)ob->before_rotate_vir_addr, "jpegd_rotate_buffer_release");
        ob->before_rotate_phy_addr = ob->before_rotate_vir_addr = 0;
    }
}

static void jpegd_rotate_buffer_list_init(struct jpegd_chn *j)
{
    spin_lock_init(&j->rotate_lock);
    INIT_LIST_HEAD(&j->rotate_free_list);
    INIT_LIST_HEAD(&j->rotate_using_list);
    for (u32 i = 0; i < JPEG_ROTATE_NODES; i++)
        list_add_tail(&j->rotate_nodes[i].link, &j->rotate_free_list);
}

int jpegd_rotate_buffer_put_using(struct vdec_chn *c, const struct vdec_out_buf *ob)
{
    if (!c || !ob || !g_jchn) {
        VDEC_LOG(3, "vdec context point or image info point is null");
        return -1;
    }
    if (!rotating(ob->orientation) || !ob->before_rotate_phy_addr)
        return 0;
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    unsigned long flags;
    spin_lock_irqsave(&j->rotate_lock, flags);
    if (list_empty(&j->rotate_free_list)) {
        spin_unlock_irqrestore(&j->rotate_lock, flags);
        JPEG_LOG(3, c, "get empty using node fail");
        return -1;
    }
    struct rotate_node *n = list_first_entry(&j->rotate_free_list, struct rotate_node, link);
    list_del(&n->link);
    n->phys = ob->before_rotate_phy_addr;
    n->kva = ob->before_rotate_vir_addr;
    n->size = ob->before_rotate_size;
    list_add_tail(&n->link, &j->rotate_using_list);
    spin_unlock_irqrestore(&j->rotate_lock, flags);
    return 0;
}

int jpegd_rotate_buffer_free_inner(struct vdec_chn *c, u64 phys)
{
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    rot_free_drain(c, j);
    struct rotate_node *found = NULL, *n;
    u64 kva = 0;
    u32 size = 0;
    unsigned long flags;
    spin_lock_irqsave(&j->rotate_lock, flags);
    list_for_each_entry(n, &j->rotate_using_list, link) {
        if (n->phys == phys) {
            found = n;
            break;
        }
    }
    if (found) {
        kva = found->kva;
        size = found->size;
        list_del(&found->link);
        list_add_tail(&found->link, &j->rotate_free_list);
    }
    spin_unlock_irqrestore(&j->rotate_lock, flags);
    if (!found) {
        JPEG_LOG(3, c, "rotate buffer info not match");
        return -1;
    }
    media_mem_free_(&c->mem_file, size, phys, (void *)(uintptr_t)kva, "jpegd_rotate_buffer_put_free");
    return 0;
}

// Every buffer the application still holds goes (destroy).
static void jpegd_rotate_buffer_release_all(struct vdec_chn *c)
{
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&j->rotate_lock, flags);
        if (list_empty(&j->rotate_using_list)) {
            spin_unlock_irqrestore(&j->rotate_lock, flags);
            return;
        }
        struct rotate_node *n = list_first_entry(&j->rotate_using_list, struct rotate_node, link);
        u64 phys = n->phys, kva = n->kva;
        u32 size = n->size;
        list_del(&n->link);
        list_add_tail(&n->link, &j->rotate_free_list);
        spin_unlock_irqrestore(&j->rotate_lock, flags);
        media_mem_free_(&c->mem_file, size, phys, (void *)(uintptr_t)kva, "jpegd_rotate_buffer_release_all");
    }
}

// The picture size handed to the application (precision mode m).
static void jpegd_get_w_h_for_user(u32 w, u32 h, u32 m, u32 f, u32 o, u32 *uw, u32 *uh)
{
    auto down = [](u32 x) { return x & ~1u; };
    auto up = [](u32 x) { return (x + 1) & ~1u; };
    *uw = w;
    *uh = h;
    if (m > 2)
        return;
    if (f == 1 || f == 2) {
        *uw = m == 1 ? up(w) : down(w);
        *uh = m == 1 ? up(h) : down(h);
    } else if (f == 3 || f == 4 || f == 1000 || f == 1001) {
        // 4:2:2 halves the width, 4:4:0 the height; a transposing
        // orientation exchanges which of the two is halved.
        bool halve_w = (f == 3 || f == 4) != transposing(o);
        if (m == 2) {
            *uw = down(w);
            *uh = down(h);
        } else if (halve_w) {
            *uw = m == 1 ? up(w) : down(w);
        } else {
            *uh = m == 1 ? up(h) : down(h);
        }
    }
    VDEC_LOG(6, "w:%d h:%d transfer to user w:%d, h:%d", (int)w, (int)h, (int)*uw, (int)*uh);
}

// The descriptor's sizes and strides, and the rotation geometry of the
// frame's out-buffer record.
static void jpegd_set_rotate_w_h(struct vdec_frame_node *n, u32 w, u32 h, u32 m)
{
    u8 *pi = n->pic_info;
    struct vdec_out_buf *ob = &n->out_buf;
    u32 f = ob->pixel_format, o = ob->orientation;
    u32 W, H;
    jpegd_get_w_h_for_user(w, h, m, f, o, &W, &H);
    auto down = [](u32 x) { return x & ~1u; };
    auto up = [](u32 x) { return (x + 1) & ~1u; };
    ob->before_rotate_width_stride = align_up(w, 64);
    ob->before_rotate_height_stride = align_up(h, 16);
    bool c422 = f == 3 || f == 4, c440 = f == 1000 || f == 1001;
    if ((!c422 && !c440) || !transposing(o)) {
        ob->before_rotate_width = W;
        ob->before_rotate_height = H;
    } else if (c422) {
        ob->before_rotate_width = m <= 1 ? up(w) : down(w);
        ob->before_rotate_height = m == 1 ? up(h) : down(h);
    } else {
        ob->before_rotate_height = m <= 1 ? up(h) : down(h);
        ob->before_rotate_width = m == 1 ? up(w) : down(w);
    }
    if (transposing(o)) {
        ob->after_rotate_width = ob->before_rotate_height;
        ob->after_rotate_height = ob->before_rotate_width;
        vdec_put32(pi, PI_WIDTH, ob->after_rotate_width);
        vdec_put32(pi, PI_HEIGHT, ob->after_rotate_height);
    } else {
        ob->after_rotate_width = ob->before_rotate_width;
        ob->after_rotate_height = ob->before_rotate_height;
        vdec_put32(pi, PI_WIDTH, W);
        vdec_put32(pi, PI_HEIGHT, H);
    }
    u32 k = fmt_in(f, {5, 6, 1000, 1001}) ? 2 : 1;
    u32 X = transposing(o) ? h : w, Y = transposing(o) ? w : h;
    ob->after_rotate_width_stride = align_up(X, 64);
    ob->after_rotate_height_stride = align_up(Y, 16);
    vdec_put32(pi, PI_W_STRIDE, align_up(X, 64));
    vdec_put32(pi, PI_W_STRIDE2, align_up(X, 64));
    vdec_put32(pi, PI_W_STRIDE3, align_up(X, 64));
    vdec_put32(pi, PI_C_STRIDE, align_up(X, 64) * k);
    vdec_put32(pi, PI_H_STRIDE, align_up(Y, 16));
    VDEC_LOG(6,
             "before rotate, width=%d, height=%d, after rotate, width=%d, height=%d,     real width=%d, height=%d, "
             "rotata dir=%d",
             (int)ob->before_rotate_width, (int)ob->before_rotate_height, (int)ob->after_rotate_width,
             (int)ob->after_rotate_height, (int)w, (int)h, (int)o);
}

#ifdef ISTROVA_TEST_SEAM
// Where a test may hold a picture of a channel.
enum { HOLD_RECEIVE = 0, HOLD_BEFORE_PROGRAM = 1 };
static void test_hold_point(u32 idx, u32 where);
static void test_hold_init(void);
static void test_hold_exit(void);
#endif

// ---------------------------------------------------------------- deferred work
static void defer_push(struct vdec_chn *c, struct jpegd_chn *j, const struct jpeg_deferred *d)
{
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    bool full = j->defer_count >= JPEG_DEFER_NUM;
    if (!full) {
        j->defer[(j->defer_head + j->defer_count) % JPEG_DEFER_NUM] = *d;
        j->defer_count++;
    }
    spin_unlock_irqrestore(&j->lock, flags);
    if (full)
        JPEG_LOG(3, c, "finished packet queue full, packet not given back");
}

static void defer_drain(struct vdec_chn *c, struct jpegd_chn *j)
{
    for (;;) {
        struct jpeg_deferred d;
        unsigned long flags;
        spin_lock_irqsave(&j->lock, flags);
        if (!j->defer_count) {
            spin_unlock_irqrestore(&j->lock, flags);
            return;
        }
        d = j->defer[j->defer_head];
        j->defer_head = (j->defer_head + 1) % JPEG_DEFER_NUM;
        j->defer_count--;
        spin_unlock_irqrestore(&j->lock, flags);
        if (d.rls_kva) {
            u8 rec[VDEC_STREAM_READ_LEN] = {};
            memcpy(rec + VFMW_READ_KVA_OFF, &d.rls_kva, 8);
            memcpy(rec + VFMW_READ_LEN_OFF, &d.rls_len, 4);
            if (vdec_release_stream((s32)c->chn_id, rec) != 0)
                JPEG_LOG(3, c, "release stream[0] fail!");
        }
        if (d.map_kva) {
            media_mem_release_iova(&c->mem_file, d.map_len, 0, d.map_kva);
            JPEG_LOG(6, c, "user viraddr size:%u release", (u32)d.map_len);
        }
    }
}

// Frees the before-rotate buffers of dropped frames; the process's context.
static void rot_free_drain(struct vdec_chn *c, struct jpegd_chn *j)
{
    for (;;) {
        struct jpeg_rot_free f;
        unsigned long flags;
        spin_lock_irqsave(&j->lock, flags);
        if (!j->rot_free_count) {
            spin_unlock_irqrestore(&j->lock, flags);
            return;
        }
        f = j->rot_free[--j->rot_free_count];
        spin_unlock_irqrestore(&j->lock, flags);
        media_mem_free_(&c->mem_file, f.size, f.phys, (void *)(uintptr_t)f.kva, "jpegd_rotate_buffer_release");
    }
}

// A turned picture whose frame never reaches the application: its
// before-rotate buffer waits for the process's next call into the channel
// (or the stop that waits the picture out), outside the completion's
// context.
static void defer_rotate_buffer(struct vdec_chn *c, struct jpegd_chn *j, struct vdec_out_buf *ob)
{
    if (!rotating(ob->orientation) || !ob->before_rotate_phy_addr || !ob->before_rotate_vir_addr)
        return;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    bool full = j->rot_free_count >= JPEG_DEFER_NUM;
    if (!full)
        j->rot_free[j->rot_free_count++] = {ob->before_rotate_phy_addr, ob->before_rotate_vir_addr,
                                            ob->before_rotate_size};
    spin_unlock_irqrestore(&j->lock, flags);
    if (full)
        JPEG_LOG(3, c, "dropped frames' buffers queue full, before-rotate buffer not freed");
    else
        ob->before_rotate_phy_addr = ob->before_rotate_vir_addr = 0;
}

// The picture's out buffer leaves the registered list (pictures finish in
// the order they were sent) and its mapping is queued for the thread.
static void finish_out_buf(struct vdec_chn *c, struct jpegd_chn *j, const struct vdec_out_buf *ob, u64 rls_kva,
                           u32 rls_len)
{
    struct vdec_out_buf head;
    if (vdec_out_buffer_list_read_head(c->chn_id, &head) == 0) {
        if (head.addr != ob->addr || head.send_time_us != ob->send_time_us)
            JPEG_LOG(4, c, "out buffer %u finished out of order", head.index);
        (void)vdec_out_buffer_list_head_inc(c->chn_id);
    }
    struct jpeg_deferred d = {};
    d.rls_kva = rls_kva;
    d.rls_len = rls_len;
    d.map_kva = (void *)(uintptr_t)ob->iova_second;
    d.map_len = ob->stream_len;
    if (rls_kva || d.map_kva)
        defer_push(c, j, &d);
}

static void jpeg_wake(struct vdec_chn *c);
static void jpeg_submit_wake(struct vdec_chn *c);
static void jpegd_tandra_count(struct vdec_chn *c, struct jpegd_chn *j);

// ---------------------------------------------------------------- tandra results
#define JPEG_TANDRA_CAP 200u
#define JPEG_TANDRA_LOCK_SUBCLASS 3

// A picture's result (16 decoded, 17 failed) for the application of a
// channel in tandra mode; the JPEG thread sends it as an event.
static void put_jpegd_task_to_tandra_queue(struct vdec_chn *c, u64 result)
{
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    jpegd_tandra_count(c, j);
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->jpegd_tandra_spin_lock, &flags, JPEG_TANDRA_LOCK_SUBCLASS);
    u32 cap = c->tandra_entries ? JPEG_TANDRA_CAP : 0;
    bool put = j->tq_count < cap;
    // The put is counted before the JPEG thread can take the result, so a
    // reader who got the result's event finds it counted.
    if (put) {
        c->tandra_entries[(j->tq_read + j->tq_count) % cap] = result;
        j->tq_count++;
        c->stat.proc.jpegd.task_put++;
    } else {
        c->stat.proc.jpegd.queue_full = 1;
    }
    osal_spin_unlock_irqrestore(&c->jpegd_tandra_spin_lock, &flags);
    if (!put)
        JPEG_LOG(3, c, "out queue is full");
}

static u64 get_jpegd_task_data_from_tandra_queue(struct vdec_chn *c)
{
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    c->stat.proc.jpegd.task_get_try++;
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->jpegd_tandra_spin_lock, &flags, JPEG_TANDRA_LOCK_SUBCLASS);
    c->stat.proc.jpegd.queue_count = j->tq_count;
    u64 v = 0xFFFFFFFFull;
    if (j->tq_count && c->tandra_entries) {
        v = c->tandra_entries[j->tq_read];
        j->tq_read = (j->tq_read + 1) % JPEG_TANDRA_CAP;
        j->tq_count--;
        c->stat.proc.jpegd.queue_full = 0;
    }
    osal_spin_unlock_irqrestore(&c->jpegd_tandra_spin_lock, &flags);
    if (v != 0xFFFFFFFFull)
        c->stat.proc.jpegd.task_get_ok++;
    return v;
}

// ---------------------------------------------------------------- submit thread
// JPEG channels in tandra mode per (device, VF): the submit thread of the
// (device, VF) works only while there are any. A channel is counted once,
// from its create through the tandra interface or from its first result
// in tandra mode (the flag may be set after the create), and uncounted
// once at its destroy.
u32 g_activate_jpegd_tandra_chn_num[VDEC_MAX_DEV * VDEC_VF_NUM];

static u32 *tandra_num(u32 idx, u32 vf) { return &g_activate_jpegd_tandra_chn_num[dev_of(idx) * VDEC_VF_NUM + vf]; }

static void jpegd_tandra_count(struct vdec_chn *c, struct jpegd_chn *j)
{
    if (__atomic_exchange_n(&j->tandra_counted, 1u, __ATOMIC_ACQ_REL) == 0)
        __atomic_fetch_add(tandra_num(c->chn_id, c->vf_id), 1u, __ATOMIC_ACQ_REL);
}

static void jpegd_tandra_uncount(struct vdec_chn *c, struct jpegd_chn *j)
{
    if (__atomic_exchange_n(&j->tandra_counted, 0u, __ATOMIC_ACQ_REL) == 0)
        return;
    u32 left = __atomic_sub_fetch(tandra_num(c->chn_id, c->vf_id), 1u, __ATOMIC_ACQ_REL);
    VDEC_LOG(6, "[JPEGD_TANDRA] pid %u usr chn %d device %d chn %d destroy, vf %d left channel num: %d.", c->pid,
             (int)c->usr_chn_id, (int)dev_of(c->chn_id), (int)(c->chn_id % VDEC_CHN_PER_DEV), (int)c->vf_id,
             (int)left);
}

// The submit threads' channel lists per (device, VF).
static struct vdec_chn_lists g_jpegd_submit_lists[VDEC_MAX_DEV][VDEC_VF_NUM];

void jpegd_submit_thread_init_chn_list(u32 dev, u32 vf)
{
    vdec_chn_lists_init(vdec_chn_lists_at(g_jpegd_submit_lists, dev, vf));
}

void vdec_jpegd_submit_thread_add_chn(u32 dev, u32 vf, u32 chn_in_dev, u32 chn_id)
{
    vdec_chn_lists_add(vdec_chn_lists_at(g_jpegd_submit_lists, dev, vf), chn_in_dev, chn_id);
}

void vdec_jpegd_submit_thread_del_chn(u32 dev, u32 vf, u32 chn_in_dev)
{
    vdec_chn_lists_del(vdec_chn_lists_at(g_jpegd_submit_lists, dev, vf), chn_in_dev);
}

void jpegd_submit_thread_update_chn_index_list(u32 dev, u32 vf)
{
    vdec_chn_lists_merge(vdec_chn_lists_at(g_jpegd_submit_lists, dev, vf), dev, vf);
}

// Counters of the submit thread: proc reads them while it moves them.
static void stat_add64(vdec_cnt64 *v) { (*v)++; }

// One pass of the submit thread of (dev, vf): each channel of its work list
// that is created, in tandra mode and of this VF has its oldest result sent
// as its done event.
void jpegd_submit_event_thread_pass(u32 dev, u32 vf)
{
    if (dev >= VDEC_MAX_DEV || vf >= VDEC_VF_NUM || !g_jchn || !g_vdec_chn)
        return;
    if (!__atomic_load_n(&g_activate_jpegd_tandra_chn_num[dev * VDEC_VF_NUM + vf], __ATOMIC_ACQUIRE))
        return;
    jpegd_submit_thread_update_chn_index_list(dev, vf);
    struct vdec_chn_node *n;
    list_for_each_entry(n, &g_jpegd_submit_lists[dev][vf].work, work)
    {
        u32 idx = n->chn_id;
        if (idx >= vdec_chn_bound())
            continue;
        struct vdec_chn *c = &g_vdec_chn[idx];
        struct jpegd_chn *j = &g_jchn[idx];
        struct vdec_jpegd_proc *p = &c->stat.proc.jpegd;
        // Never waited for: whoever holds the channel (a send waiting for
        // room, a destroy) may be waiting for this thread's wake.
        if (osal_down_trylock(&c->vdec_sem) != 0) {
            __atomic_fetch_add(&j->lock_fails_pending, 1ull, __ATOMIC_RELAXED);
            continue;
        }
        u64 missed = __atomic_exchange_n(&j->lock_fails_pending, 0ull, __ATOMIC_RELAXED);
        p->submit_lock_fail += missed;
        p->submit_visit += missed + 1;
        stat_add64(&p->submit_locked);
        bool ready = __atomic_load_n(&c->state, __ATOMIC_ACQUIRE) == VDEC_CHN_STATE_CREATED && c->tandra_mode &&
                     c->video_chn != 1 && c->vf_id == vf;
        if (ready)
            __atomic_store_n(&j->submitting, 1u, __ATOMIC_RELEASE);
        else
            stat_add64(&p->submit_not_ready);
        osal_up(&c->vdec_sem);
        // A channel being sent a result is not cleared meanwhile: reset and
        // destroy wait for the send before they go on.
        if (!ready)
            continue;
        u64 r = get_jpegd_task_data_from_tandra_queue(c);
        if (r == 0xFFFFFFFFull) {
            stat_add64(&p->submit_empty);
        } else {
            stat_add64(r == 16 ? &p->submit_ok_evt : &p->submit_err_evt);
            JPEG_LOG(6, c, "start send jpegd event!");
            submit_tandra_event(c, (u32)r);
            JPEG_LOG(6, c, "end send jpegd event!");
            osal_wakeup(&c->wait_stream);
        }
        __atomic_store_n(&j->submitting, 0u, __ATOMIC_RELEASE);
        osal_wakeup(&c->wait_stop_working);
    }
}

// ---------------------------------------------------------------- frames
// A frame node for the picture's output; image lock held. The node waits
// on the vfmw queue until the completion.
static int jpeg_alloc_frame(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    struct vdec_frame_node *n = vdec_buf_get(&c->bufs, VDEC_Q_FREE);
    if (!n)
        return -1;
    memset(n, 0, sizeof(*n));
    struct jpegd_area *a = area(h);
    n->vb.pic.phys = h->vpu_config.luma_addr;
    n->vb.pic.size = 1;
    n->vb.pic.pool_id = 0xFFFFFFFFu;
    n->decoded_width = h->sof.width;
    n->decoded_height = h->sof.height;
    u32 mod = QM_ID_VDEC;
    memcpy(n->pic_info + VDEC_PIC_INFO_MOD_OFF, &mod, 4);
    copy_vdec_out_buf_data(&n->out_buf, &a->out_buf);
    vdec_buf_put(&c->bufs, VDEC_Q_VFMW, n);
    return 0;
}

// Fills the descriptor of a JPEG picture from its handle.
static void fill_pic_info(struct vdec_chn *c, struct vdec_frame_node *n, struct jpegd_dec_ctx *h, u32 result)
{
    (void)c;
    struct jpegd_area *a = area(h);
    u8 *pi = n->pic_info;
    u32 f = a->out_buf.pixel_format;
    // A grey picture the channel cannot widen stays grey.
    if (h->pic_format == 4 && f == 0)
        f = 0;
    vdec_put32(pi, PI_FORMAT, f);
    vdec_put32(pi, PI_KIND, 4);
    u64 luma = a->luma_addr ? a->luma_addr : a->out_buf.buffer_addr;
    vdec_put64(pi, PI_LUMA, luma);
    vdec_put64(pi, PI_CHROMA, a->chroma_addr ? a->chroma_addr
                                        : luma + (u64)align_up(h->sof.width, 64) * align_up(h->sof.height, 16));
    vdec_put64(pi, PI_THIRD, 0);
    vdec_put64(pi, PI_OUTBUF, a->out_buf.buffer_addr);
    vdec_put64(pi, PI_BEFORE_ROTATE, a->out_buf.before_rotate_phy_addr);
    vdec_put64(pi, PI_PTS, a->out_buf.pts);
    vdec_put32(pi, PI_RESULT, result);
    vdec_put32(pi, PI_ORIENTATION, a->out_buf.orientation);
    jpegd_set_rotate_w_h(n, h->sof.width, h->sof.height, a->precision_mode);
    if (a->out_buf.stream_len > 8)
        n->out_buf.stream_len = a->out_buf.stream_len - 8;
}

// The completion's frame: the node waiting for the picture (a picture the
// engine did not take has none: a free node carries its result).
static void vdec_receive_chn_frame(struct vdec_chn *c, struct jpegd_dec_ctx *h, u32 status)
{
    struct jpegd_area *a = area(h);
#ifdef ISTROVA_TEST_SEAM
    test_hold_point(c->chn_id, HOLD_RECEIVE);
#endif
    unsigned long flags;
    vdec_image_lock(c, &flags);
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    if (c->state != VDEC_CHN_STATE_CREATED || c->unique_id != a->unique_id) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        JPEG_LOG(4, c, "been reset or destroyed");
        defer_rotate_buffer(c, j, &a->out_buf);
        return;
    }
    struct vdec_frame_node *n = vdec_buf_find(&c->bufs, VDEC_Q_VFMW, h->vpu_config.luma_addr, true);
    if (!n) {
        n = vdec_buf_get(&c->bufs, VDEC_Q_FREE);
        if (!n) {
            osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
            JPEG_LOG(4, c, "get free node fail, picture dropped");
            defer_rotate_buffer(c, j, &a->out_buf);
            return;
        }
        memset(n, 0, sizeof(*n));
        n->vb.pic.size = 1;
        n->vb.pic.pool_id = 0xFFFFFFFFu;
        copy_vdec_out_buf_data(&n->out_buf, &a->out_buf);
    } else {
        // The node's stamps stay; the rest of the record comes from the handle.
        copy_vdec_out_buf_data(&n->out_buf, &a->out_buf);
    }
    u32 result = status == 0 ? 0 : (status == 4 || status == 5 ? status : 1);
    fill_pic_info(c, n, h, result);
    stat_inc(&c->stat.fm_new_pic);
    stat_set(&c->stat.pic_width, h->sof.width);
    stat_set(&c->stat.pic_height, h->sof.height);
    c->out_cnt++;
    vdec_put32(n->pic_info, PI_SEQ, 2 * c->out_cnt);
    if (status != 0)
        c->stat.proc.jpegd_frame_err++;
    vdec_buf_put(&c->bufs, VDEC_Q_BUSY, n);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    osal_wakeup(&c->wait_pic);
    if (c->tandra_mode) {
        put_jpegd_task_to_tandra_queue(c, status == 0 ? 16 : 17);
        c->stat.proc.jpegd.wake_ups++;
        jpeg_submit_wake(c);
    }
}

// The end-of-image tail goes back into the caller's picture.
static void restore_eoi_tail(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    struct jpegd_area *a = area(h);
    if (a->eoi_shift >= 1 && h->vir_addr && (u64)a->eoi_shift + 8 <= h->stream_len) {
        memcpy((u8 *)(uintptr_t)h->vir_addr + a->eoi_shift, a->eoi_tail, 8);
        a->eoi_shift = -1;
    } else if (a->eoi_shift != -1) {
        JPEG_LOG(4, c, " recover +8 bytes failed. eoi_shift:%d invalid [pic size:%ux%u, stream len:%u]", a->eoi_shift,
                 h->sof.width, h->sof.height, h->stream_len);
    }
}

// ---------------------------------------------------------------- scheduler callbacks

static struct jpegd_chn *jchn_of(s32 idx)
{
    return check_idx(idx) == 0 ? &g_jchn[idx] : NULL;
}

// Interrupt type of a finished picture.
static u32 vdec_get_interrupt_type(struct vdec_chn *c, const struct jpegd_status *st, const u32 *info)
{
    struct vdec_jpegd_proc *p = &c->stat.proc.jpegd;
    u32 core = info[INT_CORE];
    // The scheduler raises its reset word whenever it reset the core: after
    // a time-out, but also after a bus error the read-back reports. The
    // latter is a bus-error completion, recorded as a fault like any other.
    bool bus = st->cvdr_axi_rd_resp_err || st->cvdr_axi_wr_resp_err;
    if (info[INT_TIMEOUT] == 1 && !bus) {
        p->int_overtime++;
        VDEC_LOG(4, "jpegd vpu %d decode int overtime", (int)core);
        return 4;
    }
    if (info[INT_TIMEOUT] != 0 && !bus)
        return 5;
    if (info[INT_TIMEOUT] == 0 && st->decode_error == 1) {
        p->int_error++;
        return 1;
    }
    if (bus) {
        if (st->cvdr_axi_rd_resp_err)
            VDEC_LOG(4, "jpegd get int: cvdr_axi_rd_resp_err");
        if (st->cvdr_axi_wr_resp_err)
            VDEC_LOG(4, "jpegd get int: cvdr_axi_wr_resp_err");
        VDEC_LOG(4, "jpegd vpu %d cvdr axi read or write response error", (int)core);
        p->int_error++;
        return 3;
    }
    if (st->finished == 1) {
        p->int_normal++;
        return 0;
    }
    if (st->overstream == 1) {
        p->int_error++;
        return 2;
    }
    if (st->overtime == 1) {
        p->int_type4++;
        return 4;
    }
    return 5;
}

static s32 vdec_int_process(s32 idx, struct chnl_task_rec *rec)
{
    (void)rec;
    struct jpegd_chn *j = jchn_of(idx);
    if (!j)
        return (int)VDEC_ERR_INVALID_DEVID;
    struct vdec_chn *c = &g_vdec_chn[idx];
    u64 end = vdec_now_us();
    __atomic_store_n(&g_jpegd_end_time[idx], end, __ATOMIC_RELAXED);
    u64 begin = __atomic_load_n(&g_jpegd_start_time[idx], __ATOMIC_RELAXED);
    if (begin < end)
        __atomic_store_n(&g_jpegd_decode_time[idx], end - begin, __ATOMIC_RELAXED);
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    struct jpegd_dec_ctx *h = j->running;
    if (h && area(h)->state == JH_STARTED)
        area(h)->state = JH_INTERRUPTED;
    spin_unlock_irqrestore(&j->lock, flags);
    if (!h)
        return 0;
    struct jpegd_area *a = area(h);
    a->int_time = end;
    JPEG_LOG(6, c, "enter vdec_int_process!");
    u32 t = vdec_get_interrupt_type(c, &h->status, j->int_info);
    u32 core = j->int_info[INT_CORE];
    jpegd_ras_fn ras = JSLOT(J_RAS, jpegd_ras_fn);
    restore_eoi_tail(c, h);
    if (t == 0) {
        JPEG_LOG(6, c, "int_type is normal!");
        vdec_receive_chn_frame(c, h, 0);
        dvpp_report_black_box(0x96144003u, core);
        if (ras)
            ras(0, core);
    } else {
        JPEG_LOG(4, c, "int_type = %d, pic_type: %d, profile: %d, stream_len:%d", (int)t, (int)h->sof_type,
                 (int)h->progressive, (int)h->stream_len);
        // Every failed picture, type 5 too, reaches the application as a
        // failed frame.
        vdec_receive_chn_frame(c, h, area(h)->result ? area(h)->result : 1);
        stat_inc(&c->stat.strm_error);
        if (t != 4 && ras)
            ras(t, core);
    }
    memset(g_vdec_dfx_info[idx] + 48, 0, 40);
    finish_out_buf(c, j, &a->out_buf, h->dec_word2 ? h->dec_word1 : 0, (u32)h->dec_word2);
    h->dec_word2 = 0;
    jpegd_release_handle_fn rel = JSLOT(J_RELEASE, jpegd_release_handle_fn);
    if (!rel) {
        VDEC_LOG(3, "check function jpegd_release_handle fail");
        return -1;
    }
    spin_lock_irqsave(&j->lock, flags);
    j->running = NULL;
    spin_unlock_irqrestore(&j->lock, flags);
    rel(h, (u32)idx);
    osal_wakeup(&c->wait_stop_working);
    jpeg_wake(c);
    return 0;
}

static s32 vdec_query_one_frame(s32 idx, void *status)
{
    (void)status;
    struct jpegd_chn *j = jchn_of(idx);
    if (!j)
        return 0;
    struct vdec_chn *c = &g_vdec_chn[idx];
    c->stat.proc.jpegd.query_calls++;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    struct jpegd_dec_ctx *h = j->prepared;
    u32 st = h && !j->running ? area(h)->state : (u32)JH_FREE;
    if (st == JH_READY || st == JH_SOFT) {
        j->running = h;
        j->prepared = NULL;
        area(h)->sched_start = vdec_now_us();
    }
    spin_unlock_irqrestore(&j->lock, flags);
    if (st == JH_READY) {
        osal_wakeup(&c->wait_stop_working);
        jpeg_wake(c);
        return 1;
    }
    if (st == JH_SOFT) {
        // Completed at once, with the word the software completion chose.
        j->int_info[INT_TIMEOUT] = area(h)->soft_timeout;
        (void)vdec_int_process(idx, NULL);
    }
    return 0;
}

static s32 vdec_start_one_frame(s32 idx, void *ext)
{
    (void)ext;
    struct jpegd_chn *j = jchn_of(idx);
    if (!j)
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    s32 r = -1;
    if (j->running && area(j->running)->state == JH_READY) {
        area(j->running)->state = JH_STARTED;
        r = 0;
    }
    spin_unlock_irqrestore(&j->lock, flags);
    return r;
}

static void vdec_write_regs(s32 idx, u64 base, void *ext)
{
    (void)ext;
    struct jpegd_chn *j = jchn_of(idx);
    if (!j)
        return;
    g_vdec_chn[idx].stat.proc.jpegd.write_regs_calls++;
    jpegd_regs_fn w = JSLOT(J_WRITE, jpegd_regs_fn);
    if (!w) {
        VDEC_LOG(3, "check function jpegd_write_regs fail");
        return;
    }
    if (j->running && w(j->running, base) != 0)
        VDEC_LOG(3, "chn %d programming refused", (int)idx);
}

static void vdec_read_regs(s32 idx, u64 base, void *ext)
{
    (void)ext;
    struct jpegd_chn *j = jchn_of(idx);
    if (!j)
        return;
    jpegd_regs_fn r = JSLOT(J_READ, jpegd_regs_fn);
    if (!r) {
        VDEC_LOG(3, "check function jpegd_read_regs fail");
        return;
    }
    if (j->running)
        (void)r(j->running, base);
}

static void vdec_record_hardware_start_time(s32 idx, u32 core)
{
    struct jpegd_chn *j = jchn_of(idx);
    if (!j || !j->running)
        return;
    struct jpegd_dec_ctx *h = j->running;
    u8 *d = g_vdec_dfx_info[idx] + 48;
    vdec_put64(d, 0, h->vpu_config.stream_start);
    vdec_put64(d, 8, h->vpu_config.luma_addr);
    vdec_put32(d, 16, h->sof.width);
    vdec_put32(d, 20, h->sof.height);
    vdec_put32(d, 24, h->pic_format);
    vdec_put32(d, 28, core);
    vdec_put32(d, 32, 1);
    area(h)->hw_start = vdec_now_us();
}

// ---------------------------------------------------------------- registration
int vdec_reigster2_chnl(struct vdec_chn *c)
{
    if (c->video_chn)
        return 0;
    auto reg = VDEC_SLOT(QM_ID_CHNL, CHNL_REGISTER, u32 (*)(s32, const struct chnl_reg_info *));
    if (!reg) {
        VDEC_LOG(3, "check function chnl_register fail");
        return -1;
    }
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    memset(j->int_info, 0, sizeof(j->int_info));
    struct chnl_reg_info info = {};
    info.type = JPEG_CHNL_TYPE;
    info.priority = 0;
    info.start_one_frame = vdec_start_one_frame;
    info.int_proc_func = vdec_int_process;
    info.query_one_frame = vdec_query_one_frame;
    info.read_regs = vdec_read_regs;
    info.write_regs = vdec_write_regs;
    info.record_hardware_start_time = vdec_record_hardware_start_time;
    info.width = c->attr.pic_width;
    info.height = c->attr.pic_height;
    info.ext_info = j->int_info;
    info.device_id = dev_of(c->chn_id);
    info.vf_id = c->vf_id;
    u32 r = reg((s32)c->chn_id, &info);
    if (r != 0) {
        JPEG_LOG(3, c, "register to chnl fail! ret %d", (int)r);
        return (int)r;
    }
    j->registered = 1;
    return 0;
}

void vdec_un_reigster2_chnl(struct vdec_chn *c)
{
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    if (c->video_chn || !j->registered)
        return;
    auto unreg = VDEC_SLOT(QM_ID_CHNL, CHNL_UNREGISTER, u32 (*)(s32, const struct chnl_unreg_info *));
    if (!unreg) {
        VDEC_LOG(3, "check function chnl_unregister fail");
        return;
    }
    struct chnl_unreg_info u = {JPEG_CHNL_TYPE, NULL, dev_of(c->chn_id)};
    u32 r = unreg((s32)c->chn_id, &u);
    if (r != 0)
        JPEG_LOG(3, c, "vdec_un_reigster2_chnl fail, ret %d!", (int)r);
    j->registered = 0;
}

// ---------------------------------------------------------------- preparation
// Reads the next packet into the channel's stream-read records: 0 with a
// packet, -1 without.
static int vdec_jpeg_read_stream(struct vdec_chn *c, struct jpegd_chn *j)
{
    u32 l0, l1;
    memcpy(&l0, j->pkt[0] + VFMW_READ_LEN_OFF, 4);
    if (l0 == 0) {
        if (vdec_read_stream((s32)c->chn_id, j->pkt[0]) != 0)
            return -1;
        if (j->pkt[0][VFMW_READ_LAST_OFF] != 1 && vdec_read_stream((s32)c->chn_id, j->pkt[1]) != 0) {
            if (j->prepared || j->running)
                return -1;
            // Half a packet: give the first piece back.
            memcpy(&l0, j->pkt[0] + VFMW_READ_LEN_OFF, 4);
            struct jpeg_deferred d = {};
            memcpy(&d.rls_kva, j->pkt[0] + VFMW_READ_KVA_OFF, 8);
            d.rls_len = l0;
            defer_push(c, j, &d);
            memset(j->pkt, 0, sizeof(j->pkt));
            return -1;
        }
        memcpy(&l0, j->pkt[0] + VFMW_READ_LEN_OFF, 4);
        memcpy(&l1, j->pkt[1] + VFMW_READ_LEN_OFF, 4);
        if (l0 + l1 != JPEG_EOS_PKT_LEN)
            return 0;
    }
    memcpy(&l0, j->pkt[0] + VFMW_READ_LEN_OFF, 4);
    memcpy(&l1, j->pkt[1] + VFMW_READ_LEN_OFF, 4);
    if (j->prepared || j->running || l0 + l1 != JPEG_EOS_PKT_LEN)
        return 0;
    // A packet of the end-of-stream length is never decoded: it goes back
    // with its out buffer and its picture's mapping.
    struct vdec_out_buf ob;
    copy_vdec_out_buf_data(&ob, j->pkt[0] + VFMW_READ_OUTBUF_OFF);
    u64 kva;
    memcpy(&kva, j->pkt[0] + VFMW_READ_KVA_OFF, 8);
    finish_out_buf(c, j, &ob, kva, l0 + l1);
    jpegd_rotate_buffer_release(c, &ob);
    memset(j->pkt, 0, sizeof(j->pkt));
    return -1;
}

static void record_in_format(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    area(h)->last_in_format = h->pic_format;
    (void)c;
}

void jpegd_minus_err_cnt_before_soft_irq(struct vdec_chn *c, u32 reason)
{
    switch (reason) {
    case SOFT_FORMAT: stat_dec(&c->stat.strm_unsp); break;
    case SOFT_SIZE: stat_dec(&c->stat.pic_size_err); break;
    case SOFT_DEC_FAIL: stat_dec(&c->stat.strm_error); break;
    case SOFT_BUF: stat_dec(&c->stat.pic_buf_size_err); break;
    default: break;
    }
    stat_dec(&c->stat.fm_new_pic);
}

// Software completion words of the read-back block: every word is
// written, so no bus-error word of an earlier picture survives.
static void soft_status(struct jpegd_dec_ctx *h, bool ok)
{
    memset(&h->status, 0, sizeof(h->status));
    h->status.finished = ok ? 1 : 0;
    h->status.decode_error = ok ? 0 : 1;
}

// A packet that failed before the engine: an error frame now, or, with a
// picture on the engine, a software failure completed behind it. -14.
static int failure_tail(struct vdec_chn *c, struct jpegd_chn *j, struct jpegd_dec_ctx *h, u32 result)
{
    struct jpegd_area *a = area(h);
    out_buffer_set_dec_res(c->chn_id, a->out_buf.index, result);
    a->result = result;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    bool in_flight = j->running != NULL;
    if (in_flight) {
        // Everything of the handle is written before its state lets the
        // scheduler's query take it.
        restore_eoi_tail(c, h);
        a->soft_timeout = 1;
        soft_status(h, false);
        h->vpu_config.luma_addr = 0;
        area(h)->state = JH_SOFT;
    }
    spin_unlock_irqrestore(&j->lock, flags);
    if (in_flight) {
        jpegd_minus_err_cnt_before_soft_irq(c, a->soft_reason);
        memset(j->pkt, 0, sizeof(j->pkt));
        auto sched = VDEC_SLOT(QM_ID_CHNL, CHNL_SCHEDULE_AT_ONCE, u32 (*)(u32, u32, u32));
        if (sched)
            sched(JPEG_CHNL_TYPE, dev_of(c->chn_id), c->vf_id);
        return -14;
    }
    a->soft_reason = SOFT_NONE;
    restore_eoi_tail(c, h);
    vdec_receive_chn_frame(c, h, result);
    finish_out_buf(c, j, &a->out_buf, h->dec_word2 ? h->dec_word1 : 0, (u32)h->dec_word2);
    h->dec_word2 = 0;
    jpegd_release_handle_fn rel = JSLOT(J_RELEASE, jpegd_release_handle_fn);
    spin_lock_irqsave(&j->lock, flags);
    j->prepared = NULL;
    spin_unlock_irqrestore(&j->lock, flags);
    if (rel)
        rel(h, c->chn_id);
    else
        VDEC_LOG(3, "check function jpegd_release_handle fail");
    memset(j->pkt, 0, sizeof(j->pkt));
    return -14;
}

static int jpegd_store_last_eight_bytes(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    struct jpegd_area *a = area(h);
    if (vdec_chip_type() == 2)
        return 0;
    a->eoi_shift = -1;
    jpegd_check_eoi_fn eoi = JSLOT(J_EOI, jpegd_check_eoi_fn);
    if (!eoi) {
        a->soft_reason = SOFT_FORMAT;
        stat_inc(&c->stat.strm_unsp);
        JPEG_LOG(3, c, " pfn_jpegd_check_eoi func is NULL! goto soft dec [stream len:%u. out format:%u]",
                 h->stream_len, h->vpu_config.out_format);
        return -1;
    }
    s32 shift = (s32)eoi((const u8 *)(uintptr_t)h->vir_addr, h->stream_len);
    if (shift < 0 || (u64)shift + 8 > h->stream_len) {
        JPEG_LOG(6, c, " eoi shift:%d, goto jpegd soft dec [stream len:%u. out format:%u]", shift, h->stream_len,
                 h->vpu_config.out_format);
        return -1;
    }
    a->eoi_shift = shift;
    u8 *p = (u8 *)(uintptr_t)h->vir_addr + shift;
    memcpy(a->eoi_tail, p, 8);
    memset(p, 0, 8);
    return 0;
}

static int vdec_jpeg_is_frame_avalible(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    struct jpegd_area *a = area(h);
    struct vdec_frame_size *fs = &c->frame_size;
    u32 f = h->vpu_config.out_format;
    if (fs->width != h->sof.width || fs->height != h->sof.height || fs->format != f || fs->type != PT_JPEG) {
        fs->type = PT_JPEG;
        fs->width = h->sof.width;
        fs->height = h->sof.height;
        fs->format = f;
        fs->bit_flag = 0;
        vdec_update_frame_size(fs, 0);
    }
    stat_set(&c->stat.pic_width, h->sof.width);
    stat_set(&c->stat.pic_height, h->sof.height);
    unsigned long flags;
    vdec_image_lock(c, &flags);
    int r = vdec_buf_is_empty(&c->bufs, VDEC_Q_FREE) ? -1 : 0;
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    (void)a;
    return r;
}

static int vdec_jpegd_prepare_decode(s32 idx)
{
    int r = check_idx(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    struct jpegd_chn *j = &g_jchn[idx];
    if (!cmpi_get_module_func_by_id(QM_ID_JPEGD)) {
        JPEG_LOG(4, c, "QM_ID_JPEGD isn't register to cmpi!");
        return -12;
    }
    if (vdec_jpeg_read_stream(c, j) != 0)
        return -11;
    c->stat.proc.jpegd.prepare_read++;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    bool have = j->prepared != NULL;
    spin_unlock_irqrestore(&j->lock, flags);
    if (have)
        return 0;
    if (osal_down_trylock(&c->vdec_sem) != 0)
        return -12;
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_up(&c->vdec_sem);
        JPEG_LOG(4, c, "state is not created!");
        return -12;
    }
    jpegd_get_handle_fn get = JSLOT(J_GET, jpegd_get_handle_fn);
    if (!get) {
        osal_up(&c->vdec_sem);
        VDEC_LOG(3, "check function jpegd_get_handle fail");
        return -12;
    }
    struct jpegd_dec_ctx *h = get(c->chn_id, c->vf_id);
    if (!h) {
        osal_up(&c->vdec_sem);
        JPEG_LOG(4, c, "get jpegd handle fail!");
        return -12;
    }
    u32 prec = c->prec_mode;
    u32 uid = c->unique_id;
    osal_up(&c->vdec_sem);
    // The record is fresh before the handle is seen as prepared.
    struct jpegd_area *a = area(h);
    memset(a, 0, sizeof(*a));
    // No status word of the handle's last picture survives into this one
    // (a picture ended by the scheduler's watchdog has no read-back).
    memset(&h->status, 0, sizeof(h->status));
    a->state = JH_TAKEN;
    spin_lock_irqsave(&j->lock, flags);
    j->prepared = h;
    spin_unlock_irqrestore(&j->lock, flags);

    // The packet: both pieces' ring positions for the release, the
    // picture's kernel mapping, its out buffer.
    copy_vdec_out_buf_data(&a->out_buf, j->pkt[0] + VFMW_READ_OUTBUF_OFF);
    u32 l0, l1;
    memcpy(&l0, j->pkt[0] + VFMW_READ_LEN_OFF, 4);
    memcpy(&l1, j->pkt[1] + VFMW_READ_LEN_OFF, 4);
    h->chn_id = c->chn_id;
    memcpy(&h->dec_word0, j->pkt[0] + VFMW_READ_IOVA_OFF, 8);
    memcpy(&h->dec_word1, j->pkt[0] + VFMW_READ_KVA_OFF, 8);
    h->dec_word2 = l0 + l1;
    memcpy(&h->dec_word3, j->pkt[0] + VFMW_READ_PTS_OFF, 8);
    h->dec_word4 = 0;
    h->vir_addr = a->out_buf.iova_second;
    h->stream_len = a->out_buf.stream_len;
    struct jpegd_vpu_config *v = &h->vpu_config;
    memset(v, 0, sizeof(*v));
    v->chn_id = c->chn_id;
    v->stream_start = a->out_buf.stream_iova;
    v->stream_end = a->out_buf.stream_iova + h->stream_len;
    v->ring_bus_start = v->stream_start;
    v->ring_bus_end = v->stream_end;
    v->ring_start = h->vir_addr;
    v->ring_end = h->vir_addr + h->stream_len;
    v->out_format = a->out_buf.pixel_format;
    v->dec_word = 0;
    v->smmu.num = c->smmu_rec.num < JPEGD_SMMU_MAX ? c->smmu_rec.num : JPEGD_SMMU_MAX;
    for (u32 i = 0; i < v->smmu.num; i++) {
        v->smmu.entry[i].smmu_id = c->smmu_rec.entry[i].smmu_id;
        v->smmu.entry[i].sid = c->smmu_rec.entry[i].sid;
        v->smmu.entry[i].pasid = c->smmu_rec.entry[i].pasid;
        v->smmu.entry[i].handle = c->smmu_rec.entry[i].handle;
    }
    h->dec_param[0] = g_vdec_mod_param.dynamic_allocate;
    h->dec_param[1] = g_vdec_mod_param.support_progressive;
    a->precision_mode = prec;
    a->unique_id = uid;
    a->eoi_shift = -1;

    if (h->stream_len == JPEG_EOS_PKT_LEN || !h->vir_addr) {
        h->dec_word4 = 1;
        record_in_format(c, h);
        return failure_tail(c, j, h, 1);
    }
    jpegd_parse_fn parse = JSLOT(J_PARSE, jpegd_parse_fn);
    if (!parse) {
        VDEC_LOG(3, "check function jpegd_dec_parse fail");
        return -1;
    }
    a->parse_start = vdec_now_us();
    s32 pr = parse(h);
    a->parse_end = vdec_now_us();
    auto count_failed = [&] {
        stat_inc(&c->stat.discard);
        stat_inc(&c->stat.strm_error);
        a->soft_reason = SOFT_DEC_FAIL;
    };
    if (pr != 0) {
        record_in_format(c, h);
        count_failed();
        return failure_tail(c, j, h, 1);
    }
    // Capability: size, then format (the format may be rewritten).
    record_in_format(c, h);
    if (!jpegd_size_capability_check(c, h->sof.width, h->sof.height, h->stream_len - 8, v->out_format)) {
        a->soft_reason = SOFT_SIZE;
        stat_inc(&c->stat.pic_size_err);
        count_failed();
        return failure_tail(c, j, h, 5);
    }
    if (!vdec_check_jpegd_pixformat_capability(h->pic_format, &v->out_format)) {
        a->soft_reason = SOFT_FORMAT;
        stat_inc(&c->stat.strm_unsp);
        count_failed();
        return failure_tail(c, j, h, 5);
    }
    a->out_buf.pixel_format = v->out_format;
    u64 need = h->sof.width <= 100000 && h->sof.height <= 100000
                   ? jpeg_pic_size(h->sof.width, h->sof.height, v->out_format)
                   : 0;
    u64 avail = rotating(a->out_buf.orientation) ? a->out_buf.before_rotate_size : a->out_buf.buffer_size;
    if (avail < need) {
        stat_inc(&c->stat.pic_buf_size_err);
        JPEG_LOG(3, c, "pix buf %u isn't enough. %u required at least. [stream len:%u. out format:%u]", (u32)avail,
                 (u32)need, h->stream_len - 8, v->out_format);
        a->soft_reason = SOFT_BUF;
        count_failed();
        return failure_tail(c, j, h, 4);
    }
    // The core writes no further than the buffer checked here.
    v->out_size = avail;
    if (jpegd_store_last_eight_bytes(c, h) != 0) {
        count_failed();
        return failure_tail(c, j, h, 1);
    }
    h->core_mode = h->progressive == 0 ? 1 : 0;
    if (vdec_jpeg_is_frame_avalible(c, h) != 0) {
        // The packet stays for the next pass; its tail goes back first.
        restore_eoi_tail(c, h);
        jpegd_release_handle_fn rel = JSLOT(J_RELEASE, jpegd_release_handle_fn);
        if (!rel) {
            VDEC_LOG(3, "check function jpegd_release_handle fail");
            return -1;
        }
        spin_lock_irqsave(&j->lock, flags);
        j->prepared = NULL;
        spin_unlock_irqrestore(&j->lock, flags);
        rel(h, c->chn_id);
        return -13;
    }
    // The packet now belongs to the handle.
    memset(j->pkt, 0, sizeof(j->pkt));
    return 0;
}

// ---------------------------------------------------------------- decoding
static int vdec_jpegd_decode_one_frame(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    struct jpegd_area *a = area(h);
    h->vpu_config.luma_addr =
        rotating(a->out_buf.orientation) ? a->out_buf.before_rotate_phy_addr : a->out_buf.buffer_addr;
    jpegd_start_fn start = JSLOT(J_START, jpegd_start_fn);
    if (!start) {
        VDEC_LOG(3, "check function jpegd_start_one_frame fail");
        return -1;
    }
#ifdef ISTROVA_TEST_SEAM
    test_hold_point(c->chn_id, HOLD_BEFORE_PROGRAM);
#endif
    s32 r = start(h, h->core_mode);
    if (r != 0) {
        stat_inc(&c->stat.strm_error);
        JPEG_LOG(4, c, "parse stream fail.ret %d send to soft dec", (int)r);
        a->soft_reason = SOFT_DEC_FAIL;
        return -1;
    }
    a->luma_addr = h->vpu_config.luma_addr;
    a->chroma_addr = h->core_mode ? h->vpu_config.chroma_addr : 0;
    a->luma_stride = h->vpu_config.luma_stride;
    a->chroma_stride = h->vpu_config.chroma_stride;
    a->aligned_height = h->vpu_config.aligned_height;
    unsigned long flags;
    vdec_image_lock(c, &flags);
    if (jpeg_alloc_frame(c, h) != 0)
        JPEG_LOG(4, c, "chn %d alloc frame err!", (int)c->chn_id);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    return 0;
}

static void schedule(struct vdec_chn *c)
{
    u32 dev = dev_of(c->chn_id);
    auto ctx_of = VDEC_SLOT(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, struct chnl_ctx *(*)(u32, u32));
    struct chnl_ctx *x = ctx_of ? ctx_of(JPEG_CHNL_TYPE, dev) : NULL;
    if (x) {
        unsigned long flags;
        osal_spin_lock_irqsave(&x->lock, &flags);
        x->first_chn = (s32)c->chn_id;
        osal_spin_unlock_irqrestore(&x->lock, &flags);
    }
    auto sched = VDEC_SLOT(QM_ID_CHNL, CHNL_SCHEDULE_AT_ONCE, u32 (*)(u32, u32, u32));
    if (!sched) {
        VDEC_LOG(3, "check function chnl_schedule_at_once fail");
        return;
    }
    sched(JPEG_CHNL_TYPE, dev, c->vf_id);
}

static int vdec_jpegd_decoding(struct vdec_chn *c, struct jpegd_chn *j, struct jpegd_dec_ctx *h)
{
    if (!h) {
        JPEG_LOG(3, c, "vdec_jpegd_decode_one_frame: handle null!");
        return -1;
    }
    __atomic_store_n(&g_jpegd_start_time[c->chn_id], vdec_now_us(), __ATOMIC_RELAXED);
    struct jpegd_area *a = area(h);
    int r = vdec_jpegd_decode_one_frame(c, h);
    if (h->core_mode == 1 && r != 0) {
        JPEG_LOG(6, c, "decode incomplete, goto soft dec: jpegd stream idx:%d", (int)a->out_buf.index);
        out_buffer_set_dec_res(c->chn_id, a->out_buf.index, 1);
    }
    if (r != 0) {
        restore_eoi_tail(c, h);
        jpegd_minus_err_cnt_before_soft_irq(c, a->soft_reason);
    }
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    if (h->core_mode == 1 && r == 0) {
        area(h)->state = JH_READY;
    } else if (r == 0) {
        // A progressive picture: its frame is the application's to decode.
        a->soft_timeout = 0;
        soft_status(h, true);
        a->soft_reason = SOFT_NONE;
        area(h)->state = JH_SOFT;
    } else {
        a->soft_timeout = 1;
        soft_status(h, false);
        area(h)->state = JH_SOFT;
    }
    spin_unlock_irqrestore(&j->lock, flags);
    schedule(c);
    return 0;
}

// ---------------------------------------------------------------- the JPEG thread
// The decoding threads' channel lists per (device, VF): a created JPEG
// channel is added, a destroyed one deleted, both under g_state_sema of the
// (device, VF); the thread merges them at the start of each pass and walks
// its work list.
static struct vdec_chn_lists g_jpegd_chn_lists[VDEC_MAX_DEV][VDEC_VF_NUM];

void jpegd_init_chn_list(u32 dev, u32 vf)
{
    vdec_chn_lists_init(vdec_chn_lists_at(g_jpegd_chn_lists, dev, vf));
}

void vdec_jpegd_thread_add_chn(u32 dev, u32 vf, u32 chn_in_dev, u32 chn_id)
{
    vdec_chn_lists_add(vdec_chn_lists_at(g_jpegd_chn_lists, dev, vf), chn_in_dev, chn_id);
}

void vdec_jpegd_thread_del_chn(u32 dev, u32 vf, u32 chn_in_dev)
{
    vdec_chn_lists_del(vdec_chn_lists_at(g_jpegd_chn_lists, dev, vf), chn_in_dev);
}

void update_chn_index_list(u32 dev, u32 vf)
{
    vdec_chn_lists_merge(vdec_chn_lists_at(g_jpegd_chn_lists, dev, vf), dev, vf);
}

// One channel of the pass (its work mutex held): 1 when it started a
// picture, -1 when the preparation could not go on (-12: the JPEG decoder
// is missing, the channel is held or not created, or no handle is free),
// which ends the pass, else 0.
static int jpegd_pass_one(struct vdec_chn *c, struct jpegd_chn *j)
{
    defer_drain(c, j);
    int r = vdec_jpegd_prepare_decode((s32)c->chn_id);
    u32 st = JH_FREE;
    bool idle = false;
    struct jpegd_dec_ctx *h = NULL;
    if (r == 0) {
        unsigned long flags;
        spin_lock_irqsave(&j->lock, flags);
        h = j->prepared;
        st = h ? area(h)->state : (u32)JH_FREE;
        idle = !j->running;
        spin_unlock_irqrestore(&j->lock, flags);
    }
    int got = 0;
    if (st == JH_TAKEN) {
        (void)vdec_jpegd_decoding(c, j, h);
        got = 1;
    } else if ((st == JH_READY || st == JH_SOFT) && idle) {
        schedule(c);
    }
    // Whoever waits for the channel's JPEG work to end looks again.
    if (r != 0 || got)
        osal_wakeup(&c->wait_stop_working);
    defer_drain(c, j);
    return r == -12 ? -1 : got;
}

void vdec_jpegd_thread_pass(u32 dev, u32 vf)
{
    if (dev >= VDEC_MAX_DEV || vf >= VDEC_VF_NUM || !g_jchn || !g_vdec_chn)
        return;
    update_chn_index_list(dev, vf);
    struct vdec_chn_lists *l = &g_jpegd_chn_lists[dev][vf];
    // Channels that started a picture go behind the others, so that every
    // channel of the VF gets the cores in turn.
    struct list_head served;
    INIT_LIST_HEAD(&served);
    struct vdec_chn_node *n, *t;
    list_for_each_entry_safe(n, t, &l->work, work)
    {
        u32 idx = n->chn_id;
        if (idx >= vdec_chn_bound() || dev_of(idx) != dev)
            continue;
        struct jpegd_chn *j = &g_jchn[idx];
        // A channel not started, or stopped for a reset or destroy, takes
        // no work (a destroyed channel stays on the list until the next
        // merge).
        if (__atomic_load_n(&j->on, __ATOMIC_ACQUIRE) != vf + 1)
            continue;
        struct vdec_chn *c = &g_vdec_chn[idx];
        int got = 0;
        mutex_lock(&j->work);
        if (__atomic_load_n(&j->on, __ATOMIC_ACQUIRE) == vf + 1)
            got = jpegd_pass_one(c, j);
        mutex_unlock(&j->work);
        if (got < 0)
            break;
        if (got > 0)
            list_move_tail(&n->work, &served);
    }
    list_splice_tail_init(&served, &l->work);
}

// The JPEG decoding and submit threads of VF 0 (those of VFs 1 to 8 are
// the VFs' own).
enum { JT_DECODE = 0, JT_SUBMIT = 1, JT_KINDS = 2 };
struct jpeg_thread {
    struct vdec_thread th;
    u32 dev;
    u32 kind;
};
static struct jpeg_thread g_jpeg_vf0[JT_KINDS][VDEC_MAX_DEV];
// JPEG channels of VF 0 taking work, per device: the decoding thread polls
// at 1 ms while there are any.
static u32 g_jpeg_vf0_on[VDEC_MAX_DEV];

// 1 ms while the thread has channels to serve, else 10 ms.
static u32 jpeg_thread_period(const struct jpeg_thread *t)
{
    const u32 *active = t->kind == JT_DECODE ? &g_jpeg_vf0_on[t->dev] : &g_activate_jpegd_tandra_chn_num[t->dev * VDEC_VF_NUM];
    return __atomic_load_n(active, __ATOMIC_RELAXED) != 0 ? 1 : 10;
}

static int jpeg_thread_body(void *arg)
{
    struct jpeg_thread *t = (struct jpeg_thread *)arg;
    if (t->kind == JT_SUBMIT)
        VDEC_LOG(6, "device %u vf %u qm_jpegd thread start.", t->dev, 0u);
    while (vdec_thread_goes_on(&t->th)) {
        if (t->kind == JT_DECODE)
            vdec_jpegd_thread_pass(t->dev, 0);
        else
            jpegd_submit_event_thread_pass(t->dev, 0);
        int r = vdec_thread_wait(&t->th, jpeg_thread_period(t));
        if (r < 0 && t->kind == JT_SUBMIT) {
            VDEC_LOG(3, "JPEGD TANDRA thread hasn't been stopped! ret = %d", r);
            break;
        }
    }
    if (t->kind == JT_DECODE)
        vdec_wake_stop_waiters(t->dev);
    if (t->kind == JT_SUBMIT) {
        // A destroy waiting for a result being sent looks again.
        struct vdec_chn_node *n;
        list_for_each_entry(n, &g_jpegd_submit_lists[t->dev][0].work, work)
        {
            if (g_vdec_chn && n->chn_id < vdec_chn_bound())
                osal_wakeup(&g_vdec_chn[n->chn_id].wait_stop_working);
        }
        VDEC_LOG(6, "device %u vf %u qm_jpegd thread end.", t->dev, 0u);
    }
    osal_up(&t->th.exit_sem);
    return 0;
}

static void jpeg_vf0_wake(u32 kind, u32 dev) { vdec_thread_wake(&g_jpeg_vf0[kind][dev].th); }

static void jpeg_wake(struct vdec_chn *c)
{
    u32 dev = dev_of(c->chn_id);
    if (c->vf_id == 0)
        jpeg_vf0_wake(JT_DECODE, dev);
    else
        vdec_vf_thread_wake(dev, c->vf_id, VDEC_VF_THREAD_JPEGD);
}

// A result was queued: the channel's submit thread sends it now.
static void jpeg_submit_wake(struct vdec_chn *c)
{
    u32 dev = dev_of(c->chn_id);
    if (c->vf_id == 0)
        jpeg_vf0_wake(JT_SUBMIT, dev);
    else
        vdec_vf_thread_wake(dev, c->vf_id, VDEC_VF_THREAD_SUBMIT);
}

void vdec_jpegd_send_wake(u32 chn_id, u32 vf)
{
    u32 dev = dev_of(chn_id);
    if (vf == 0)
        jpeg_vf0_wake(JT_DECODE, dev);
    else
        vdec_vf_thread_wake(dev, vf, VDEC_VF_THREAD_JPEGD);
}

static void jpeg_threads_stop(void)
{
    for (u32 k = 0; k < JT_KINDS; k++) {
        for (u32 d = 0; d < VDEC_MAX_DEV; d++)
            vdec_thread_stop(&g_jpeg_vf0[k][d].th);
    }
}

int vdec_jpegd_init(void)
{
    g_jchn = (struct jpegd_chn *)osal_vmalloc(sizeof(struct jpegd_chn) * VDEC_MAX_CHN_NUM);
    if (!g_jchn)
        return -1;
    memset(g_jchn, 0, sizeof(struct jpegd_chn) * VDEC_MAX_CHN_NUM);
    for (u32 i = 0; i < VDEC_MAX_CHN_NUM; i++) {
        spin_lock_init(&g_jchn[i].lock);
        mutex_init(&g_jchn[i].work);
        jpegd_rotate_buffer_list_init(&g_jchn[i]);
    }
#ifdef ISTROVA_TEST_SEAM
    test_hold_init();
#endif
    // The decoding and submit threads' lists exist from load to unload,
    // whether or not the VF's threads run.
    memset(g_activate_jpegd_tandra_chn_num, 0, sizeof(g_activate_jpegd_tandra_chn_num));
    for (u32 d = 0; d < VDEC_MAX_DEV; d++) {
        for (u32 v = 0; v < VDEC_VF_NUM; v++) {
            jpegd_init_chn_list(d, v);
            jpegd_submit_thread_init_chn_list(d, v);
        }
    }
    for (u32 k = 0; k < JT_KINDS; k++) {
        for (u32 d = 0; d < vdec_device_num(); d++) {
            struct jpeg_thread *t = &g_jpeg_vf0[k][d];
            memset(t, 0, sizeof(*t));
            t->dev = d;
            t->kind = k;
            if (osal_sema_init(&t->th.exit_sem, 0) != 0)
                goto fail;
            if (osal_wait_init(&t->th.wait) != 0) {
                osal_sema_destroy(&t->th.exit_sem);
                goto fail;
            }
            char name[32];
            snprintf(name, sizeof(name), k == JT_DECODE ? "qm_jpegd_t_%u_0" : "qm_jpegd_submit_%u_0", d);
            t->th.task = osal_kthread_create(jpeg_thread_body, t, name);
            if (!t->th.task) {
                VDEC_LOG(3, "create %s failed! ret = %d", name, -1);
                osal_wait_destroy(&t->th.wait);
                osal_sema_destroy(&t->th.exit_sem);
                goto fail;
            }
        }
    }
    return 0;
fail:
    vdec_jpegd_exit();
    return -1;
}

void vdec_jpegd_exit(void)
{
    jpeg_threads_stop();
#ifdef ISTROVA_TEST_SEAM
    test_hold_exit();
#endif
    if (g_jchn) {
        for (u32 i = 0; i < VDEC_MAX_CHN_NUM; i++)
            mutex_destroy(&g_jchn[i].work);
        osal_vfree(g_jchn);
        g_jchn = NULL;
    }
}

// ---------------------------------------------------------------- channel lifecycle
int vdec_jpegd_chn_create(struct vdec_chn *c)
{
    if (c->video_chn)
        return 0;
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    if (__atomic_exchange_n(&j->on, 0, __ATOMIC_ACQ_REL) == 1)
        __atomic_fetch_sub(&g_jpeg_vf0_on[dev_of(c->chn_id)], 1u, __ATOMIC_RELAXED);
    j->prepared = j->running = NULL;
    j->defer_head = j->defer_count = 0;
    j->rot_free_count = 0;
    j->tq_read = j->tq_count = 0;
    __atomic_store_n(&j->submitting, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&j->lock_fails_pending, 0ull, __ATOMIC_RELAXED);
    memset(j->pkt, 0, sizeof(j->pkt));
    int r = vdec_reigster2_chnl(c);
    if (r != 0)
        return r;
    // The channel joins its VF's decoding and submit threads; one created
    // through the tandra interface counts as a tandra channel from now on.
    u32 dev = dev_of(c->chn_id);
    osal_down_uninterruptible(&g_state_sema[dev][c->vf_id]);
    vdec_jpegd_thread_add_chn(dev, c->vf_id, c->chn_id % VDEC_CHN_PER_DEV, c->chn_id);
    vdec_jpegd_submit_thread_add_chn(dev, c->vf_id, c->chn_id % VDEC_CHN_PER_DEV, c->chn_id);
    if (c->interface_mode == 1)
        jpegd_tandra_count(c, j);
    osal_up(&g_state_sema[dev][c->vf_id]);
    return 0;
}

void vdec_jpegd_chn_start(struct vdec_chn *c)
{
    if (c->video_chn)
        return;
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    u32 was = __atomic_exchange_n(&j->on, c->vf_id + 1, __ATOMIC_ACQ_REL);
    if (was == 0 && c->vf_id == 0)
        __atomic_fetch_add(&g_jpeg_vf0_on[dev_of(c->chn_id)], 1u, __ATOMIC_RELAXED);
    jpeg_wake(c);
    jpeg_submit_wake(c);
}

struct quiet_ctx {
    struct jpegd_chn *j;
};
static int not_submitting(const void *p)
{
    struct jpegd_chn *j = ((const struct quiet_ctx *)p)->j;
    return __atomic_load_n(&j->submitting, __ATOMIC_ACQUIRE) == 0 ? 1 : 0;
}
static int quiet_cond(const void *p)
{
    struct jpegd_chn *j = ((const struct quiet_ctx *)p)->j;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    bool q = !j->running && (!j->prepared || area(j->prepared)->state == JH_TAKEN);
    spin_unlock_irqrestore(&j->lock, flags);
    return q ? 1 : 0;
}

void vdec_jpegd_chn_stop(struct vdec_chn *c, bool unregister)
{
    if (c->video_chn || !g_jchn)
        return;
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    if (__atomic_exchange_n(&j->on, 0, __ATOMIC_ACQ_REL) == 1)
        __atomic_fetch_sub(&g_jpeg_vf0_on[dev_of(c->chn_id)], 1u, __ATOMIC_RELAXED);
    // The thread is out of the channel once the work mutex is ours.
    mutex_lock(&j->work);
    struct quiet_ctx q = {j};
    // A picture on the engine or queued to the scheduler finishes (the
    // scheduler's time-out ends one that never completes).
    if (!quiet_cond(&q)) {
        schedule(c);
        int w = osal_wait_timeout_uninterruptible(&c->wait_stop_working, quiet_cond, &q, 20000);
        if (w <= 0)
            JPEG_LOG(3, c, "wait jpegd stop working error, ret %d.", w);
    }
    if (unregister)
        vdec_un_reigster2_chnl(c);
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    struct jpegd_dec_ctx *h = j->running ? NULL : j->prepared;
    if (h)
        j->prepared = NULL;
    spin_unlock_irqrestore(&j->lock, flags);
    // A picture given up before the engine took it never finished, so its
    // out buffer is still registered: the walk below frees its mapping and
    // its before-rotate buffer, once. The handle keeps only a copy.
    struct vdec_out_buf given = {};
    if (h) {
        restore_eoi_tail(c, h);
        given = area(h)->out_buf;
        area(h)->out_buf.before_rotate_phy_addr = area(h)->out_buf.before_rotate_vir_addr = 0;
        jpegd_release_handle_fn rel = JSLOT(J_RELEASE, jpegd_release_handle_fn);
        if (rel)
            rel(h, c->chn_id);
    }
    memset(j->pkt, 0, sizeof(j->pkt));
    defer_drain(c, j);
    rot_free_drain(c, j);
    // Pictures sent but never finished: their mappings and before-rotate
    // buffers go with their out buffers.
    struct vdec_out_buf ob;
    while (vdec_out_buffer_list_read_head(c->chn_id, &ob) == 0) {
        (void)vdec_out_buffer_list_head_inc(c->chn_id);
        if (ob.iova_second)
            media_mem_release_iova(&c->mem_file, ob.stream_len, 0, (void *)(uintptr_t)ob.iova_second);
        if (given.before_rotate_phy_addr && ob.before_rotate_phy_addr == given.before_rotate_phy_addr)
            given.before_rotate_phy_addr = 0;
        jpegd_rotate_buffer_release(c, &ob);
    }
    // Not among them: the handle's copy is the only one left.
    jpegd_rotate_buffer_release(c, &given);
    osal_atomic_set(&c->jpegd_send_count, 0);
    // Frames not fetched yet give their before-rotate buffers back: the
    // reset or destroy that follows drops the frames.
    struct vdec_out_buf held[VDEC_FRAME_NODES];
    u32 nheld = 0;
    vdec_image_lock(c, &flags);
    for (u32 i = vdec_buf_count(&c->bufs, VDEC_Q_BUSY); i > 0; i--) {
        struct vdec_frame_node *n = vdec_buf_get(&c->bufs, VDEC_Q_BUSY);
        if (!n)
            break;
        if (rotating(n->out_buf.orientation) && n->out_buf.before_rotate_phy_addr && nheld < VDEC_FRAME_NODES) {
            held[nheld++] = n->out_buf;
            n->out_buf.before_rotate_phy_addr = n->out_buf.before_rotate_vir_addr = 0;
        }
        vdec_buf_put(&c->bufs, VDEC_Q_BUSY, n);
    }
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    for (u32 i = 0; i < nheld; i++)
        jpegd_rotate_buffer_release(c, &held[i]);
    if (unregister)
        jpegd_rotate_buffer_release_all(c);
    mutex_unlock(&j->work);
    // A result the submit thread took before the channel left the created
    // state is sent before the channel goes on (a destroy frees the queue);
    // the thread takes no other, as the channel is no longer created.
    if (!not_submitting(&q)) {
        int w = osal_wait_timeout_uninterruptible(&c->wait_stop_working, not_submitting, &q, 20000);
        if (w <= 0)
            JPEG_LOG(3, c, "wait jpegd submit event error, ret %d.", w);
    }
    if (unregister) {
        u32 dev = dev_of(c->chn_id);
        osal_down_uninterruptible(&g_state_sema[dev][c->vf_id]);
        vdec_jpegd_thread_del_chn(dev, c->vf_id, c->chn_id % VDEC_CHN_PER_DEV);
        vdec_jpegd_submit_thread_del_chn(dev, c->vf_id, c->chn_id % VDEC_CHN_PER_DEV);
        jpegd_tandra_uncount(c, j);
        osal_up(&g_state_sema[dev][c->vf_id]);
    }
}

#ifdef ISTROVA_TEST_SEAM
// Test builds: `count` results put into the tandra queue of channel
// `idx` in order at once, with the channel's submit thread kept off the
// channel meanwhile (as completions arriving faster than the thread's
// passes would); the thread is woken after. The results that went in,
// -1 without such a channel; *full takes the queue's full flag after the
// last put.
int istrova_test_tandra_burst(u32 idx, const u64 *results, u32 count, u32 *full)
{
    if (!g_vdec_chn || !g_jchn || idx >= VdecMaxChnNum || !full || (count && !results))
        return -1;
    struct vdec_chn *c = &g_vdec_chn[idx];
    struct jpegd_chn *j = &g_jchn[idx];
    // Held as a process call holds the channel: the submit thread skips a
    // channel it cannot lock, so nothing drains the queue during the burst.
    if (osal_down(&c->vdec_sem) != 0)
        return -1;
    mutex_lock(&j->work);
    u64 before = (u64)c->stat.proc.jpegd.task_put;
    for (u32 i = 0; i < count; i++)
        put_jpegd_task_to_tandra_queue(c, results[i]);
    *full = c->stat.proc.jpegd.queue_full;
    int in = (int)((u64)c->stat.proc.jpegd.task_put - before);
    mutex_unlock(&j->work);
    osal_up(&c->vdec_sem);
    jpeg_submit_wake(c);
    return in;
}
EXPORT_SYMBOL(istrova_test_tandra_burst);

// Test builds: hold points where a picture of a channel waits for the
// test. HOLD_RECEIVE is where a finished picture's frame is made or dropped
// (the frame-receive step), before the channel's state is looked at; tests
// arm it only for pictures that fail before the engine, which the JPEG
// decoding thread completes itself with no spin lock held.
// HOLD_BEFORE_PROGRAM is on the JPEG decoding thread after the picture's
// checks and before the full parse that programs it. istrova_test_jpeg_hold
// (idx) and istrova_test_jpeg_hold_at(idx, where) arm one of them for the
// next picture of channel `idx`; whatever context reaches it parks there
// (istrova_test_jpeg_held gives the channel it waits on, -1 when none)
// until istrova_test_jpeg_release, or at most 30 s, so a failed test never
// leaves a thread stuck.
static const u32 kNoHold = 0xFFFFFFFFu;
static u32 g_hold_idx = kNoHold;
static u32 g_hold_where = HOLD_RECEIVE;
static s32 g_hold_parked = -1;
static osal_wait_t g_hold_wait;
static bool g_hold_ready;

static void test_hold_init(void)
{
    __atomic_store_n(&g_hold_idx, kNoHold, __ATOMIC_RELEASE);
    __atomic_store_n(&g_hold_parked, -1, __ATOMIC_RELEASE);
    g_hold_ready = osal_wait_init(&g_hold_wait) == 0;
}

static void test_hold_exit(void)
{
    if (g_hold_ready)
        osal_wait_destroy(&g_hold_wait);
    g_hold_ready = false;
}

static int hold_released(const void *p)
{
    u32 idx = (u32)(uintptr_t)p;
    return __atomic_load_n(&g_hold_idx, __ATOMIC_ACQUIRE) != idx ? 1 : 0;
}

static void test_hold_point(u32 idx, u32 where)
{
    if (!g_hold_ready || __atomic_load_n(&g_hold_idx, __ATOMIC_ACQUIRE) != idx ||
        __atomic_load_n(&g_hold_where, __ATOMIC_ACQUIRE) != where)
        return;
    __atomic_store_n(&g_hold_parked, (s32)idx, __ATOMIC_RELEASE);
    (void)osal_wait_timeout_uninterruptible(&g_hold_wait, hold_released, (const void *)(uintptr_t)idx, 30000);
    // Once only: the next picture goes on.
    u32 want = idx;
    (void)__atomic_compare_exchange_n(&g_hold_idx, &want, kNoHold, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    __atomic_store_n(&g_hold_parked, -1, __ATOMIC_RELEASE);
}

int istrova_test_jpeg_hold_at(u32 idx, u32 where)
{
    if (!g_hold_ready || idx >= VdecMaxChnNum || where > HOLD_BEFORE_PROGRAM)
        return -1;
    __atomic_store_n(&g_hold_where, where, __ATOMIC_RELEASE);
    __atomic_store_n(&g_hold_idx, idx, __ATOMIC_RELEASE);
    return 0;
}
EXPORT_SYMBOL(istrova_test_jpeg_hold_at);

int istrova_test_jpeg_hold(u32 idx) { return istrova_test_jpeg_hold_at(idx, HOLD_RECEIVE); }
EXPORT_SYMBOL(istrova_test_jpeg_hold);

int istrova_test_jpeg_held(void) { return __atomic_load_n(&g_hold_parked, __ATOMIC_ACQUIRE); }
EXPORT_SYMBOL(istrova_test_jpeg_held);

void istrova_test_jpeg_release(void)
{
    __atomic_store_n(&g_hold_idx, kNoHold, __ATOMIC_RELEASE);
    if (g_hold_ready)
        osal_wakeup(&g_hold_wait);
}
EXPORT_SYMBOL(istrova_test_jpeg_release);

// The state of channel `idx` (5 free, 1 created, 3 resetting, 4
// destroying), -1 without such a channel.
int istrova_test_chn_state(u32 idx)
{
    if (!g_vdec_chn || idx >= VdecMaxChnNum)
        return -1;
    return (int)__atomic_load_n(&g_vdec_chn[idx].state, __ATOMIC_ACQUIRE);
}
EXPORT_SYMBOL(istrova_test_chn_state);
#endif
