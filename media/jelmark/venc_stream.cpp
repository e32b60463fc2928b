// Stream output of the channels: the frame and pack lists the codec's
// packs move into when a frame is over (with the H.265 encoder's stream
// copies queued as frames of their own), the get and put commands that
// hand pack records to the process and take them back, the buffer-address
// query, the idle test of export slot 4 and the poll test.
//
// Pack records leave this layer with the user-visible (device-shared)
// address of their bytes in `addr`; a put is compared in that form and the
// kept record goes back to the codec.
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "h264e.h"
#include "lorvest.h"
#include "venc_codec_ops.h"
#include "ulvaris.h"
#include "venc_chn.h"
#include "venc_jpeg.h"

#define VENC_ERR_BUF_EMPTY VENC_ERR(0x0E)
#define VENC_ERR_NO_BUF VENC_ERR(0x0D)
#define PACK_SIZE ((u32)sizeof(struct venc_stream_pack))
// Bounds the kernel buffer of a get: packs are copied out at most ten at a time, however many a
// frame has.
#define PACK_GROUP 10u

// Offsets in the records of commands 6 and 7.
#define GET_MS 0u
// The ST_ offsets count from the stream record, not from the request. In a get the pack count
// therefore lies at 8 + 8 = 16, while GET_SRC counts from the start of the request.
#define GET_STREAM 8u
#define GET_SRC 392u
#define ST_PACKS 0u
#define ST_COUNT 8u
#define ST_SEQ 12u
#define ST_INFO 16u
#define ST_ADV 72u


// Copying bytes lets a field sit at any offset without an alignment or aliasing problem; the other
// three accessors work the same way.
static u32 get32(const u8 *p, u32 off)
{
    u32 v;
    memcpy(&v, p + off, 4);
    return v;
}
static u64 get64(const u8 *p, u32 off)
{
    u64 v;
    memcpy(&v, p + off, 8);
    return v;
}
static void put32(u8 *p, u32 off, u32 v) { memcpy(p + off, &v, 4); }
static void put64(u8 *p, u32 off, u64 v) { memcpy(p + off, &v, 8); }

// ---------------------------------------------------------------- pools
static void pool_init(struct venc_buf_pool *p, u32 payload)
{
    // Zeroed list heads are not empty lists, so the three heads must be initialised after the
    // clear and before the pool is used.
    memset(p, 0, sizeof(*p));
    p->payload_size = payload;
    INIT_LIST_HEAD(&p->free_list);
    INIT_LIST_HEAD(&p->busy_list);
    INIT_LIST_HEAD(&p->user_list);
}

// Allocates header and payload as one block and appends it to the pool's free list. The allocation
// is atomic because the packing code gets here with the stream spinlock held.
static struct venc_buf_node *node_alloc(struct venc_buf_pool *p)
{
    struct venc_buf_node *n =
        (struct venc_buf_node *)kzalloc(sizeof(*n) + p->payload_size, GFP_ATOMIC);
    if (!n) {
        VENC_LOG(3, "malloc VEN_BUF node failed!\n");
        return NULL;
    }
    // The payload starts right behind the header, so a single kfree releases both, and node_sound
    // can check the pointer against this fixed position.
    n->payload = n + 1;
    n->magic = VENC_BUF_MAGIC;
    list_add_tail(&n->link, &p->free_list);
    p->allocated++;
    p->free_cnt++;
    return n;
}

static struct venc_stream_frame *frame_of(struct venc_buf_node *n)
{
    return (struct venc_stream_frame *)n->payload;
}
static struct venc_stream_pack *pack_of(struct venc_buf_node *n) { return (struct venc_stream_pack *)n->payload; }

// Frees every node of a list. With `frames` set, each node's payload is a frame that owns three
// pack lists, and these are emptied first, as the frame node holds their heads.
static void free_node_list(struct list_head *h, bool frames)
{
    while (!list_empty(h)) {
        struct venc_buf_node *n = list_first_entry(h, struct venc_buf_node, link);
        list_del(&n->link);
        if (frames) {
            struct venc_buf_pool *pp = &frame_of(n)->packs;
            free_node_list(&pp->free_list, false);
            free_node_list(&pp->busy_list, false);
            free_node_list(&pp->user_list, false);
        }
        kfree(n);
    }
}

// A node whose header is damaged is logged, taken off its list, counted
// and kept apart (freed at destruction), never used.
static bool node_sound(struct venc_chn_ctx *x, struct venc_buf_node *n)
{
    if (n->magic == VENC_BUF_MAGIC && n->payload == (void *)(n + 1))
        return true;
    VENC_LOG(3, "node magic:%u not equal %u!\n", n->magic, VENC_BUF_MAGIC);
    // The node is unlinked and freed here, but its pool is not known to this function, so the
    // caller has to lower free_cnt itself.
    list_del(&n->link);
    x->cnt.magic_err++;
    kfree(n);
    return false;
}

void venc_stream_lists_init(struct venc_chn_ctx *x)
{
    pool_init(&x->frames, sizeof(struct venc_stream_frame));
    x->cur_frame = NULL;
    x->unfetched_bytes = 0;
    x->unfetched_frames = 0;
    x->rounded_total = 0;
    x->stream_seq = 0;
    x->last_latency = 0;
    // Starts at the largest value so that the first measured latency becomes the minimum.
    x->min_latency = 0xFFFFFFFFu;
}

// Returns all packs of one frame to its free list, whoever held them. The counters must follow the
// splices, because a get by frame takes its pack count from busy_cnt.
static void frame_packs_to_free(struct venc_buf_node *fn)
{
    struct venc_buf_pool *pp = &frame_of(fn)->packs;
    list_splice_tail_init(&pp->busy_list, &pp->free_list);
    list_splice_tail_init(&pp->user_list, &pp->free_list);
    pp->free_cnt += pp->busy_cnt + pp->user_cnt;
    pp->busy_cnt = 0;
    pp->user_cnt = 0;
}

// Every frame back to the free list with all its packs (the codec has
// been reset: nothing of its ring is handed out any more).
void venc_stream_lists_reset(s32 chn, struct venc_chn_ctx *x)
{
    (void)chn;
    unsigned long f;
    venc_stream_lock(x, &f);
    // The current frame is on none of the three lists, so it has to be put back separately or it
    // would be lost. Packs still with the process are only logged.
    if (x->cur_frame) {
        if (frame_of(x->cur_frame)->packs.user_cnt)
            VENC_LOG(4, "the packet of curfrm is not all released!\n");
        list_add_tail(&x->cur_frame->link, &x->frames.free_list);
        x->frames.free_cnt++;
        x->cur_frame = NULL;
    }
    list_splice_tail_init(&x->frames.busy_list, &x->frames.free_list);
    list_splice_tail_init(&x->frames.user_list, &x->frames.free_list);
    x->frames.free_cnt += x->frames.busy_cnt + x->frames.user_cnt;
    x->frames.busy_cnt = 0;
    x->frames.user_cnt = 0;
    struct venc_buf_node *n;
    // Every frame is on the free list by now, so this one walk reaches all packs. A later put of
    // an old pack then finds no pack handed out and is refused.
    list_for_each_entry(n, &x->frames.free_list, link) frame_packs_to_free(n);
    x->unfetched_bytes = 0;
    x->unfetched_frames = 0;
    x->rounded_total = 0;
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
}

// Detaches every frame under the stream lock and frees them after it is dropped, so interrupts are
// not held off while the lists are torn down.
void venc_stream_lists_free(struct venc_chn_ctx *x)
{
    unsigned long f;
    venc_stream_lock(x, &f);
    if (x->cur_frame)
        list_add_tail(&x->cur_frame->link, &x->frames.free_list);
    x->cur_frame = NULL;
    struct list_head all;
    INIT_LIST_HEAD(&all);
    list_splice_tail_init(&x->frames.free_list, &all);
    list_splice_tail_init(&x->frames.busy_list, &all);
    list_splice_tail_init(&x->frames.user_list, &all);
    // The pool is made empty and valid again before the lock is released, so whoever takes the
    // lock next sees no frames rather than nodes about to be freed.
    pool_init(&x->frames, sizeof(struct venc_stream_frame));
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    free_node_list(&all, true);
}

// ---------------------------------------------------------------- packing
// The first sound frame of the free list, or a new one at its tail
// (stream lock held); NULL when none can be had.
static struct venc_buf_node *venc_free_frame(struct venc_chn_ctx *x)
{
    struct venc_buf_node *fn = NULL;
    while (!list_empty(&x->frames.free_list)) {
        fn = list_first_entry(&x->frames.free_list, struct venc_buf_node, link);
        // The node stays on the free list; the caller moves it once it is filled. Until then a
        // further call returns the same node, and a frame collects its packs over several calls
        // that way.
        if (node_sound(x, fn))
            return fn;
        // node_sound has already unlinked the damaged node, so only the count is left to correct
        // before the next one is tried.
        x->frames.free_cnt--;
        fn = NULL;
    }
    fn = node_alloc(&x->frames);
    if (!fn) {
        VENC_LOG(3, "pid:%u userchn:%d device:%d chnl:%d shortage of mem,can't alloc free frame\n", x->owner_tgid,
                 x->user_chn, (int)x->device_id, (int)x->chn_num);
        return NULL;
    }
    // A new frame's pack lists are still zero bytes and need real heads before the first pack is
    // looked for. A reused frame keeps its pool, and with it the packs allocated earlier.
    pool_init(&frame_of(fn)->packs, PACK_SIZE);
    return fn;
}

// The first sound pack of a frame's free list, or a new one at its tail.
static struct venc_buf_node *venc_free_pack(struct venc_chn_ctx *x, struct venc_stream_frame *fr)
{
    struct venc_buf_node *pn = NULL;
    while (!list_empty(&fr->packs.free_list)) {
        pn = list_first_entry(&fr->packs.free_list, struct venc_buf_node, link);
        if (node_sound(x, pn))
            return pn;
        fr->packs.free_cnt--;
        pn = NULL;
    }
    // Packs are allocated only when the frame has no free one left, so a frame grows to the
    // largest number of packs it has needed and reuses them afterwards.
    pn = node_alloc(&fr->packs);
    if (!pn)
        VENC_LOG(3, "pid:%u userchn:%d device:%d chnl:%d shortage of mem,can't alloc free frame\n", x->owner_tgid,
                 x->user_chn, (int)x->device_id, (int)x->chn_num);
    return pn;
}

static void venc_get_stream_info(s32 chn, struct venc_chn_ctx *x);

// Whether the frame that `last` ends is to be copied: only P frames, and
// only when the codec says a copy follows.
static bool venc_need_stream_copy(s32 chn, struct venc_chn_ctx *x, const struct venc_stream_pack *last)
{
    if (last->data_type != 1)
        return false;
    u32 s = x->payload == VENC_PT_H265 ? (u32)H265E_GET_OUTPUT_IS_COPY_STREAM
            : x->payload == VENC_PT_H264 ? 71u
                                         : 0u;
    // A payload with no query number, such as JPEG, leaves the pointer null and the answer is no.
    auto is_copy = s ? (u32(*)(s32))mod_slot(venc_codec_mod(x->payload), s) : NULL;
    return is_copy && is_copy(chn) != 0;
}

// A second frame made of copies of the packs of `src` (the H.265 encoder
// writes each copy into its ring with the slice header patched), queued
// behind it as a frame of its own (stream lock held). The source frame
// keeps its packs in their order whatever happens. The copy counts as a
// ready frame like any other, so that fetching it balances the counts.
static u32 venc_stream_copy(s32 chn, struct venc_chn_ctx *x, struct venc_buf_node *src, bool *copied)
{
    if (x->payload != VENC_PT_H265)
        return 0;  // the H.264 module makes no copies
    auto copy = (u32(*)(s32, const struct venc_stream_pack *, u32, struct venc_stream_pack *, u32, u32 *))mod_slot(
        QM_ID_H265E, H265E_STREAM_COPY);
    auto put = (u32(*)(s32, const struct venc_stream_pack *))venc_codec_fn(x->payload, VENC_OP_PUT_STREAM);
    if (!copy || !put) {
        VENC_LOG(3, "pfn_h265e_stream_copy failed\n");
        return VENC_ERR_NOT_READY;
    }
    // The source frame has already moved to the busy list, so the free list yields a different
    // node. It stays there until all copies are made, which makes an early return cheap.
    struct venc_buf_node *tn = venc_free_frame(x);
    if (!tn)
        return VENC_ERR_NO_MEM;
    struct venc_stream_frame *sf = frame_of(src), *tf = frame_of(tn);
    struct venc_buf_pool *sp = &sf->packs, *tp = &tf->packs;
    const u32 n = sp->busy_cnt;
    VENC_LOG(7, "pack_cnt = %u\n", n);
    // The copies are made from the oldest pack on, and the ring position of
    // each source is found from the frame's rounded byte total.
    struct list_head taken;
    INIT_LIST_HEAD(&taken);
    // The source packs are parked on a local list during the loop and spliced back before any
    // error is looked at, so success and failure both leave the frame complete.
    list_splice_tail_init(&sp->busy_list, &taken);
    u32 r = 0, cursor = 0, made = 0, bytes = 0;
    struct venc_buf_node *pn;
    list_for_each_entry(pn, &taken, link)
    {
        struct venc_buf_node *cn = venc_free_pack(x, tf);
        if (!cn) {
            r = VENC_ERR_NO_MEM;
            break;
        }
        struct venc_stream_pack *cp = pack_of(cn);
        // Cleared first so that a pack the encoder leaves unwritten is seen as address or length
        // zero in the test below.
        memset(cp, 0, PACK_SIZE);
        // `made` is the index of the copy and `cursor` is carried from one call to the next.
        // rounded_total must still cover the whole source frame, which is why the caller clears it
        // only afterwards.
        r = copy(chn, pack_of(pn), x->rounded_total, cp, made, &cursor);
        // A copy the encoder could not make (no room, a header it cannot
        // patch in place) leaves the pack empty: the frame would not decode.
        if (r == 0 && (cp->addr == 0 || cp->len == 0))
            r = VENC_ERR_NO_BUF;
        if (r != 0) {
            VENC_LOG(3, "pfn_h265e_stream_copy failed\n");
            break;
        }
        list_move_tail(&cn->link, &tp->busy_list);
        tp->free_cnt--;
        tp->busy_cnt++;
        bytes += cp->len;
        made++;
    }
    list_splice_tail_init(&taken, &sp->busy_list);
    if (r != 0) {
        // The copies already written go back to the encoder, which frees
        // their room in its ring.
        while (!list_empty(&tp->busy_list)) {
            struct venc_buf_node *cn = list_first_entry(&tp->busy_list, struct venc_buf_node, link);
            (void)put(chn, pack_of(cn));
            list_move_tail(&cn->link, &tp->free_list);
            tp->busy_cnt--;
            tp->free_cnt++;
        }
        return r;
    }
    if (made == 0)
        return 0;
    // The last copy must carry the end mark: a get lowers unfetched_frames only when it meets a
    // pack that has it.
    pack_of(list_last_entry(&tp->busy_list, struct venc_buf_node, link))->is_frame_end = 1;
    tf->src_phys = 0;
    // The copy reports the same stream and advanced information as its source, so the source's
    // information has to be filled in before this point.
    memcpy(tf->info, sf->info, sizeof(tf->info));
    memcpy(tf->adv, sf->adv, sizeof(tf->adv));
    // Only now does the copy become visible to a getter, directly behind its source because the
    // stream lock has been held throughout.
    list_move_tail(&tn->link, &x->frames.busy_list);
    x->frames.free_cnt--;
    x->frames.busy_cnt++;
    // A copied frame adds its own bytes and its own frame to the totals, since the process fetches
    // it separately.
    x->unfetched_bytes += bytes;
    x->unfetched_frames++;
    *copied = true;
    return 0;
}

// One pack of the codec into the frame being filled (stream lock held).
static u32 venc_packto_venc_buf(s32 chn, struct venc_chn_ctx *x, u32 *done, s32 mode, u64 now, bool *copied)
{
    *done = 0;
    // The frame being filled is the head of the free list. Returned frames go to the tail, so
    // successive calls find the same head until its end pack arrives.
    struct venc_buf_node *fn = venc_free_frame(x);
    if (!fn)
        return VENC_ERR_NO_MEM;
    struct venc_stream_frame *fr = frame_of(fn);
    struct venc_buf_node *pn = venc_free_pack(x, fr);
    if (!pn)
        return VENC_ERR_NO_MEM;
    struct venc_stream_pack *p = pack_of(pn);
    u32 r;
    // JPEG has its own source of packs. For the other payloads a nonzero mode fetches a finished
    // pack and zero asks for the codec's error pack; a missing codec function counts as a failure.
    if (x->payload == VENC_PT_JPEG) {
        r = venc_jpeg_get_pack(chn, x, p, mode, &fr->src_phys);
    } else if (mode) {
        auto get = (u32(*)(s32, struct venc_stream_pack *, u32 *, u64 *))venc_codec_fn(x->payload, VENC_OP_GET_STREAM);
        u32 extra = 0;
        r = get ? get(chn, p, &extra, &fr->src_phys) : VENC_ERR_NOT_READY;
    } else {
        auto err = (u32(*)(s32, struct venc_stream_pack *, u64 *))venc_codec_fn(x->payload, VENC_OP_ERR_PACK);
        r = err ? err(chn, p, &fr->src_phys) : VENC_ERR_NOT_READY;
    }
    // Nothing has been moved or counted yet, so on a failure both nodes simply stay on their free
    // lists.
    if (r != 0) {
        VENC_LOG(7, "pid:%u userchn:%d device:%d chn:%d encoder empty\n", x->owner_tgid, x->user_chn,
                 (int)x->device_id, (int)x->chn_num);
        return r;
    }
    *done = p->is_frame_end;
    list_move_tail(&pn->link, &fr->packs.busy_list);
    fr->packs.free_cnt--;
    fr->packs.busy_cnt++;
    // The end pack turns the frame from filling to ready by moving it to the tail of the busy
    // list, which keeps frames in coding order.
    if (*done) {
        list_move_tail(&fn->link, &x->frames.busy_list);
        x->frames.free_cnt--;
        x->frames.busy_cnt++;
        // A time of zero means that no clock was available, and the latency figures are then left
        // as they were.
        if (now) {
            u32 lat = (u32)(now - p->pts);
            x->last_latency = lat;
            if (lat < x->min_latency)
                x->min_latency = lat;
        }
    }
    x->unfetched_bytes += p->len;
    // Each pack is rounded up to 64 bytes before it is added: a length of 100 counts as 128 and a
    // length of 64 stays 64. The copy step uses the sum to find the packs in the ring.
    x->rounded_total += (p->len + 63u) & ~63u;
    if (!p->is_frame_end)
        return 0;
    x->unfetched_frames++;
    // The frame's own information before a copy of it is queued behind it.
    venc_get_stream_info(chn, x);
    u32 rc = 0;
    if (venc_need_stream_copy(chn, x, p)) {
        rc = venc_stream_copy(chn, x, fn, copied);
        if (rc != 0)
            VENC_LOG(3, "venc copy stream fail\n");
    }
    // The total belongs to one frame, so it starts again from zero whether or not a copy was made.
    x->rounded_total = 0;
    return rc;
}

// The stream and advanced information of the newest busy frame.
static void venc_get_stream_info(s32 chn, struct venc_chn_ctx *x)
{
    // Works on the tail of the busy list, so it must run after the finished frame is moved there
    // and before a copy is queued behind it.
    if (list_empty(&x->frames.busy_list))
        return;
    struct venc_buf_node *n = list_last_entry(&x->frames.busy_list, struct venc_buf_node, link);
    auto info = (u32(*)(s32, u32 *))venc_codec_fn(x->payload, VENC_OP_STREAM_INFO);
    if (info)
        (void)info(chn, frame_of(n)->info);
}

// Drains the codec's packs of one finished frame into the lists, all under one hold of the stream
// lock, then wakes whoever waits for output. The flag selects between real packs and the codec's
// error pack.
void venc_frame_over_notify(s32 chn, s32 flag)
{
    if (mkp_venc_check_chn(chn) != 0)
        return;
    struct venc_chn_ctx *x = venc_chn(chn);
    if (!venc_created(x)) {
        VENC_LOG(3, "ve_chn %d is not created\n", (int)chn);
        return;
    }
    // The latency's clock is read before the stream lock: its own lock is
    // no lock to take inside this one.
    auto ts = (u64(*)(void))mod_slot(QM_ID_SYS, SYS_GET_TIME_STAMP);
    u64 now = ts ? ts() : 0;
    unsigned long f;
    venc_stream_lock(x, &f);
    u32 done = 0;
    bool copied = false;
    // One call moves one pack, so a frame of three packs takes three rounds, and only the third
    // sets done. An error ends the whole call without a wake-up.
    while (!done) {
        if (venc_packto_venc_buf(chn, x, &done, flag, now, &copied) != 0) {
            osal_spin_unlock_irqrestore(&x->stream_lock, &f);
            return;
        }
    }
    if (x->unfetched_frames == 0)
        VENC_LOG(3, "wakeup get stream process busy_frm_cnt:%u error\n", x->unfetched_frames);
    // Getters are woken only once enough unfetched frames have gathered: with wakeup_frames 3, the
    // first two frames stay quiet.
    bool wake = x->unfetched_frames >= x->wakeup_frames;
    x->cnt.encoded++;
    venc_note_frame_done(x, now);
    // The frame counts as ready before its stream can be fetched (before
    // the stream lock is let go, not only before a sleeping getter wakes):
    // a getter that finds the stream without sleeping and returns it at
    // once then finds the frame counted and announces it.
    bool tandra = wake && x->user_mode != VENC_USER_MODE_DEFAULT && x->ready_frames_inited;
    if (tandra) {
        osal_atomic_inc_return(&x->ready_frames);
        // A copy is fetched and returned separately, and each put consumes one ready count, so the
        // copy needs a count of its own.
        if (copied)
            osal_atomic_inc_return(&x->ready_frames);
    }
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    // The steps from here on run without the stream lock: they wake other threads, which may want
    // that lock at once.
    venc_record_key_point_now(chn, 7);
    if (tandra) {
        VENC_LOG(7, "venc tandra mode encode done");
        wake_up_venc_submit_thread(x->device_id, x->vf_id);
    }
    if (wake)
        osal_wakeup(&x->wait_stream);
}

// ---------------------------------------------------------------- get
static int venc_wait_condition_call_back1(const void *p)
{
    struct venc_chn_ctx *x = venc_chn(*(const s32 *)p);
    unsigned long f;
    venc_stream_lock(x, &f);
    int r = x->cur_frame || !list_empty(&x->frames.busy_list);
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    // Also true when the channel is gone or the module is stopping, so a sleeper wakes up and the
    // get can report the error instead of waiting for a frame that will not come.
    return r || !venc_created(x) || !venc_running();
}

// A current frame counts as ready because it is kept only while some of its packs are still to be
// fetched.
static bool stream_ready(struct venc_chn_ctx *x)
{
    unsigned long f;
    venc_stream_lock(x, &f);
    bool r = x->cur_frame || !list_empty(&x->frames.busy_list);
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    return r;
}

// Puts `m` packs fetched by this get back at the front of the current
// frame's filled list, in their order, and the frame back at the head of
// the busy list when this get took it from there (stream lock held).
static void venc_get_undo(struct venc_chn_ctx *x, u32 m, bool took_frame)
{
    struct venc_buf_node *fn = x->cur_frame;
    struct venc_buf_pool *pp = &frame_of(fn)->packs;
    // Taking from the tail and inserting at the front keeps the order. If packs B and C were
    // fetched, C goes back first and B then lands in front of it. The count m spares packs that
    // earlier gets handed out.
    for (u32 k = 0; k < m && !list_empty(&pp->user_list); k++) {
        struct venc_buf_node *pn = list_last_entry(&pp->user_list, struct venc_buf_node, link);
        list_move(&pn->link, &pp->busy_list);
        pp->user_cnt--;
        pp->busy_cnt++;
        x->unfetched_bytes += pack_of(pn)->len;
        if (pack_of(pn)->is_frame_end)
            x->unfetched_frames++;
    }
    // A frame that was already current before this get stays current, since earlier packs of it
    // may still be with the process.
    if (took_frame) {
        list_add(&fn->link, &x->frames.busy_list);
        x->frames.busy_cnt++;
        x->cur_frame = NULL;
    }
}

// Hands one pack, or in by_frame mode all remaining packs of a frame, to the process. It waits for
// a frame if needed, moves packs from the busy to the user list, and undoes the moves if the
// records cannot be delivered.
s32 venc_get_stream(s32 chn, u8 *req)
{
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    if (!req || !get64(req, GET_STREAM + ST_PACKS))
        return (s32)VENC_ERR_NULL_PTR;
    struct venc_chn_ctx *x = venc_chn(chn);
    s32 ms = (s32)get32(req, GET_MS);
    u8 *st = req + GET_STREAM;
    u8 *user_arr = (u8 *)(uintptr_t)get64(st, ST_PACKS);
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    if (!venc_created(x)) {
        VENC_LOG(3, "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created!\n",
                 VENC_ERR_UNEXIST, (u32)osal_get_current_tgid(), x->user_chn, (int)((u32)chn / VENC_CHN_PER_DEV),
                 (int)((u32)chn % VENC_CHN_PER_DEV));
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    x->cnt.get_calls++;
    // The wait time is -1 for no limit, 0 for no waiting, or a positive limit; anything lower is
    // refused.
    if (ms < -1) {
        VENC_LOG(3, "Error 0x%x: the param:milli_sec %d should larger than %d\n", VENC_ERR_ILLEGAL_PARAM, (int)ms, -1);
        osal_up(&x->sem);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    while (!stream_ready(x)) {
        // The semaphore is let go before sleeping, because puts and other calls on this channel
        // need it while this one waits.
        osal_up(&x->sem);
        if (ms == 0) {
            if (x->user_mode == VENC_USER_MODE_DEFAULT)
                VENC_LOG(3, "Error 0x%x: get stream failed because time is %d!\n", VENC_ERR_BUF_EMPTY, 0);
            return (s32)VENC_ERR_BUF_EMPTY;
        }
        if (ms == -1) {
            int w;
            // An unlimited wait is made of bounded ones: a return of 0 only means that a slice ran
            // out, and the condition is then tested again.
            do {
                w = osal_wait_timeout_interruptible(&x->wait_stream, venc_wait_condition_call_back1, &chn, 100);
            } while (w == 0);
            if (w < 0) {
                VENC_LOG(3, "wait_event_interruptible error.\n");
                return -512;
            }
        } else {
            int w = osal_wait_timeout_interruptible(&x->wait_stream, venc_wait_condition_call_back1, &chn,
                                                    (unsigned long)ms);
            if (w < 0) {
                VENC_LOG(3, "wait_event_interruptible_timeout error.\n");
                return -512;
            }
            if (w == 0) {
                VENC_LOG(3, "Error 0x%x: venc pid:%u userchn:%d device:%d chnl:%d get stream timeout! \n",
                         VENC_ERR_BUF_EMPTY, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
                return (s32)VENC_ERR_BUF_EMPTY;
            }
        }
        if (osal_down_interruptible(&x->sem) != 0) {
            VENC_LOG(3, "pid:%u userchn:%d device:%d chnl:%d get stream failed because down_interruptible\n",
                     x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
            return -512;
        }
        // The channel may have been destroyed while the semaphore was free, so its state has to be
        // checked again before the loop looks at the lists.
        if (!venc_created(x) || !venc_running()) {
            VENC_LOG(3, "Error 0x%x: pid:%u userchn:%d device:%d chnl:%d destroyed or reset in get process\n",
                     VENC_ERR_UNEXIST, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
            osal_up(&x->sem);
            return (s32)VENC_ERR_UNEXIST;
        }
    }
    venc_record_key_point_now(chn, 8);
    unsigned long f;
    venc_stream_lock(x, &f);
    // A partly fetched frame goes first, so that its packs are never mixed with those of the next
    // one.
    struct venc_buf_node *fn = x->cur_frame;
    if (!fn && !list_empty(&x->frames.busy_list))
        fn = list_first_entry(&x->frames.busy_list, struct venc_buf_node, link);
    if (!fn) {
        osal_spin_unlock_irqrestore(&x->stream_lock, &f);
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d device:%d ve_chn:%d, no frame need to get\n", VENC_ERR_BUF_EMPTY,
                 x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        osal_up(&x->sem);
        return (s32)VENC_ERR_BUF_EMPTY;
    }
    // By frame, busy_cnt is the number of packs not yet fetched; otherwise each call delivers
    // exactly one.
    u32 packs = x->attr.by_frame ? frame_of(fn)->packs.busy_cnt : 1u;
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    u32 cap = get32(st, ST_COUNT);
    // The capacity is checked before anything is moved, so a process whose array is too small can
    // call again with a larger one and lose nothing.
    if (cap < packs || packs == 0) {
        VENC_LOG(3, "Error 0x%x: input buf is not enough to hold a frame,in count:%d,pack count:%d\n",
                 VENC_ERR_ILLEGAL_PARAM, (int)cap, (int)packs);
        osal_up(&x->sem);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // A frame of 23 packs uses a buffer of 10 and goes out in groups of 10, 10 and 3. The
    // allocation may sleep, which is why the stream lock was dropped before it.
    u32 tmp_n = packs < PACK_GROUP ? packs : PACK_GROUP;
    u8 *tmp = (u8 *)kzalloc((size_t)tmp_n * PACK_SIZE, GFP_KERNEL);
    if (!tmp) {
        VENC_LOG(3, "Error 0x%x: alloc temp pack buf failed\n", VENC_ERR_NO_MEM);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NO_MEM;
    }
    venc_stream_lock(x, &f);
    bool took = false;
    if (!x->cur_frame) {
        fn = list_first_entry(&x->frames.busy_list, struct venc_buf_node, link);
        list_del_init(&fn->link);
        x->frames.busy_cnt--;
        x->cur_frame = fn;
        // Remembers that this call made the frame current, so that an undo knows whether to put it
        // back on the busy list.
        took = true;
    }
    fn = x->cur_frame;
    struct venc_buf_pool *pp = &frame_of(fn)->packs;
    u32 moved = 0;
    s32 result = 0;
    for (u32 done = 0; done < packs;) {
        u32 group = packs - done < PACK_GROUP ? packs - done : PACK_GROUP;
        u32 k = 0;
        for (; k < group && !list_empty(&pp->busy_list); k++) {
            struct venc_buf_node *pn = list_first_entry(&pp->busy_list, struct venc_buf_node, link);
            struct venc_stream_pack *p = pack_of(pn);
            // The pack moves to the tail of the user list, which keeps the order handed out; a put
            // expects the packs back in that order.
            list_move_tail(&pn->link, &pp->user_list);
            pp->busy_cnt--;
            pp->user_cnt++;
            moved++;
            memcpy(tmp + (size_t)k * PACK_SIZE, p, PACK_SIZE);
            // The process sees its bytes at the device-shared address.
            ((struct venc_stream_pack *)(tmp + (size_t)k * PACK_SIZE))->addr = p->phys_addr;
            // The totals drop as packs are taken, and venc_get_undo adds the same amounts again if
            // the delivery fails.
            x->unfetched_bytes -= p->len;
            if (p->is_frame_end)
                x->unfetched_frames--;
        }
        // Copying to the process can fault and sleep, so the spinlock must not be held during it.
        // The semaphore stays held and keeps out other gets and puts.
        osal_spin_unlock_irqrestore(&x->stream_lock, &f);
        bool fail = k != group;
        if (!fail && osal_copy_to_user(user_arr + (size_t)done * PACK_SIZE, tmp, (size_t)k * PACK_SIZE) != 0) {
            VENC_LOG(3, "get stream failed because copy_to_user error!\n");
            fail = true;
        }
        venc_stream_lock(x, &f);
        if (fail) {
            // Nothing of this get reaches the process: its packs go back.
            venc_get_undo(x, moved, took);
            // A list that ran short reports an empty buffer; a failed copy reports -1. A short
            // group is never copied out, because the test above skips the copy.
            result = k != group ? (s32)VENC_ERR_BUF_EMPTY : -1;
            break;
        }
        done += k;
    }
    if (result == 0) {
        struct venc_stream_frame *fr = frame_of(fn);
        // The 44 bytes fill offsets 16 to 59 of the stream record and so end before the advanced
        // block at 72.
        memcpy(st + ST_INFO, fr->info, 44);
        memcpy(st + ST_ADV, fr->adv, sizeof(fr->adv));
        put64(req, GET_SRC, fr->src_phys);
        // The frame moves to the user list only when its last pack has gone out. Until then it
        // remains current and the next get continues with it.
        if (list_empty(&pp->busy_list)) {
            list_add_tail(&fn->link, &x->frames.user_list);
            x->frames.user_cnt++;
            x->cur_frame = NULL;
        }
        put32(st, ST_COUNT, packs);
        // The number counts successful gets, not frames: a frame fetched in three single packs
        // uses three numbers.
        put32(st, ST_SEQ, x->stream_seq++);
        x->cnt.packs_got += packs;
    }
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    kfree(tmp);
    // The pictures whose packs went out no longer need their output
    // buffers mapped.
    if (result == 0 && x->payload == VENC_PT_JPEG && x->buf_mode == 2)
        venc_jpeg_release_out(x, x->pics, false);
    osal_up(&x->sem);
    return result;
}

// ---------------------------------------------------------------- put
static s32 venc_put_stream_process(s32 chn, struct venc_chn_ctx *x, const u8 *arr, u32 count)
{
    unsigned long f;
    venc_stream_lock(x, &f);
    struct venc_buf_node *fn = NULL;
    // A put goes to the oldest frame that was handed out completely. With no such frame, only a
    // single pack can come back, and it must belong to the frame still being fetched.
    if (!list_empty(&x->frames.user_list)) {
        fn = list_first_entry(&x->frames.user_list, struct venc_buf_node, link);
    } else if (count != 1) {
        osal_spin_unlock_irqrestore(&x->stream_lock, &f);
        VENC_LOG(3, "Error 0x%x: pid:%u userchn:%d device:%d chnl:%d,pack_count should be 1\n", VENC_ERR_ILLEGAL_PARAM,
                 x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    } else {
        fn = x->cur_frame;
    }
    if (!fn) {
        osal_spin_unlock_irqrestore(&x->stream_lock, &f);
        VENC_LOG(3,
                 "Error 0x%x: pid:%u userchn:%d device:%d chnl:%d hadn't given any buf to user, or user had already "
                 "released all buf, last resolution change time point:%ld.%ld\n",
                 VENC_ERR_ILLEGAL_PARAM, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num, 0L, 0L);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    auto put = (u32(*)(s32, const struct venc_stream_pack *))venc_codec_fn(x->payload, VENC_OP_PUT_STREAM);
    struct venc_buf_pool *pp = &frame_of(fn)->packs;
    for (u32 i = 0; i < count; i++) {
        struct venc_stream_pack rec;
        // Each record is read before the lock is taken, as reading process memory may sleep. The
        // packs of earlier rounds have already been returned if a later one fails.
        if (osal_copy_from_user(&rec, arr + (size_t)i * PACK_SIZE, PACK_SIZE) != 0) {
            VENC_LOG(3, "Error 0x%x: pid:%u userchn:%d device:%d chnl:%d copy from user failed!\n",
                     VENC_ERR_ILLEGAL_PARAM, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
            return (s32)VENC_ERR_ILLEGAL_PARAM;
        }
        venc_stream_lock(x, &f);
        if (list_empty(&pp->user_list)) {
            osal_spin_unlock_irqrestore(&x->stream_lock, &f);
            VENC_LOG(3,
                     "Error 0x%x: pid:%u userchn:%d device:%d chnl:%d had no buf given to user,or user had release "
                     "all buf\n",
                     VENC_ERR_ILLEGAL_PARAM, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
            return (s32)VENC_ERR_ILLEGAL_PARAM;
        }
        // Packs must come back in the order in which they were handed out, so only the oldest one
        // is compared.
        struct venc_buf_node *pn = list_first_entry(&pp->user_list, struct venc_buf_node, link);
        const struct venc_stream_pack *kept = pack_of(pn);
        // The record comes from the process and is used for this comparison alone. The address is
        // compared with phys_addr because that is the form the get wrote into the record.
        if (rec.addr != kept->phys_addr || rec.len != kept->len) {
            osal_spin_unlock_irqrestore(&x->stream_lock, &f);
            VENC_LOG(3,
                     "Error 0x%x: pid:%u userchn:%d device:%d chnl:%d the buf(len:%u) put by user is not the buf "
                     "given to user(len : %d)\n",
                     VENC_ERR_ILLEGAL_PARAM, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num, rec.len,
                     (int)kept->len);
            return (s32)VENC_ERR_ILLEGAL_PARAM;
        }
        // The codec takes back its own record of the pack.
        if (put)
            (void)put(chn, kept);
        // The node is kept for reuse; only the codec's ring space behind it has been given back,
        // and that before the node became free.
        list_move_tail(&pn->link, &pp->free_list);
        pp->user_cnt--;
        pp->free_cnt++;
        osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    }
    venc_stream_lock(x, &f);
    // The frame is reusable only when no pack is left with the process or waiting. The current
    // frame is on no list and may still hold packs to fetch, so it is left alone.
    if (fn != x->cur_frame && pp->user_cnt == 0 && pp->busy_cnt == 0) {
        list_move_tail(&fn->link, &x->frames.free_list);
        x->frames.user_cnt--;
        x->frames.free_cnt++;
    }
    x->cnt.packs_put += count;
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    auto fifo = (u32(*)(u32))mod_slot(QM_ID_RC, RC_SLOT_FREE_STAT_FIFO_BUF);
    // Rate control keeps one statistics buffer queue for the video codecs; it is told after the
    // packs are back, and JPEG channels are left out.
    if (fifo && x->payload != VENC_PT_JPEG)
        (void)fifo((u32)chn);
    return 0;
}

// Takes packs back from the process under the channel semaphore. In the user modes other than the
// default it also settles the ready event that a returned stream makes possible.
s32 venc_put_stream(s32 chn, const u8 *stream)
{
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    if (!stream || !get64(stream, ST_PACKS))
        return (s32)VENC_ERR_NULL_PTR;
    struct venc_chn_ctx *x = venc_chn(chn);
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    if (!venc_created(x)) {
        VENC_LOG(3, "Error 0x%x: venc check create:venc pid %u userchn %d device %d chnl %d is not created!\n",
                 VENC_ERR_UNEXIST, (u32)osal_get_current_tgid(), x->user_chn, (int)((u32)chn / VENC_CHN_PER_DEV),
                 (int)((u32)chn % VENC_CHN_PER_DEV));
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    venc_record_key_point_now(chn, 9);
    if (x->user_mode != VENC_USER_MODE_DEFAULT && x->ready_frames_inited) {
        VENC_LOG(7, "venc tandra event call back");
        // Each returned stream allows one further ready event: at once when
        // a finished frame waits, else from the event thread later.
        unsigned long lf;
        // The test and the change of ready_frames share one hold of the lock, so a return either
        // uses up one finished frame or leaves event_req set, never both.
        venc_ctx_lock(x, &lf);
        bool ready = osal_atomic_read(&x->ready_frames) > 0;
        if (ready)
            osal_atomic_dec_return(&x->ready_frames);
        else
            x->event_req = 1;
        osal_spin_unlock_irqrestore(&x->lock, &lf);
        if (ready)
            venc_submit_event(x->device_id, chn,
                              x->attr.type == VENC_PT_JPEG ? VENC_EVENT_JPEG_READY : VENC_EVENT_FRAME_READY);
    }
    u32 count = get32(stream, ST_COUNT);
    // By frame, one or more packs may be returned in a call; by pack, exactly one. A zero count is
    // refused in both modes.
    if (x->attr.by_frame ? count < 1 : count != 1) {
        if (x->attr.by_frame)
            VENC_LOG(3,
                     "Error 0x%x: pid:%u userchn:%d device:%d chnl:%d if put by frame,the buf count could not less "
                     "than 1 \n",
                     VENC_ERR_ILLEGAL_PARAM, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        else
            VENC_LOG(3,
                     "Error 0x%x: pid:%u userchn:%d device:%d chnl:%d if put by pack,the buf count must be equal to "
                     "1 \n",
                     VENC_ERR_ILLEGAL_PARAM, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        osal_up(&x->sem);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    r = venc_put_stream_process(chn, x, (const u8 *)(uintptr_t)get64(stream, ST_PACKS), count);
    osal_up(&x->sem);
    return venc_relabel(r);
}

// ---------------------------------------------------------------- queries
s32 venc_get_buf_addr(s32 chn, u8 *out)
{
    if (!out)
        return (s32)VENC_ERR_NULL_PTR;
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    struct venc_chn_ctx *x = venc_chn(chn);
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    if (!venc_created(x)) {
        VENC_LOG(3, "Error 0x%x: venc check create: venc pid %u userchn %d device %d chnl %d not created\n",
                 VENC_ERR_UNEXIST, (u32)osal_get_current_tgid(), x->user_chn, (int)((u32)chn / VENC_CHN_PER_DEV),
                 (int)((u32)chn % VENC_CHN_PER_DEV));
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    // Works on a local copy, so replacing the virtual addresses leaves the channel's own table as
    // it is for later use in the kernel.
    struct venc_stream_buf_table t = x->buf_table;
    // The process sees the buffers at their device-shared addresses.
    for (u32 k = 0; k < 3; k++)
        t.virt[k] = t.phys[k];
    static_assert(offsetof(struct venc_stream_buf_table, count) + 4 == 76, "the command's layout");
    // The table fills the first 76 bytes and the sequence value the next four, so `out` must have
    // room for 80. The assertion ties the copied length to the end of the count field.
    memcpy(out, &t, 76);
    put32(out, 76, x->seq);
    osal_up(&x->sem);
    return 0;
}

// Reports 1 only for a created channel with no frame waiting, current or held by the process. All
// three places are read under one lock, since a frame moving between them could otherwise be
// missed.
u32 venc_frmbuf_is_usr_and_busy_empty(s32 chn)
{
    if (mkp_venc_check_chn(chn) != 0)
        return 0;
    struct venc_chn_ctx *x = venc_chn(chn);
    unsigned long f;
    venc_stream_lock(x, &f);
    u32 r = venc_created(x) && list_empty(&x->frames.busy_list) &&
            list_empty(&x->frames.user_list) && !x->cur_frame;
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    return r;
}

unsigned int venc_do_poll(s32 chn, osal_poll_t *table)
{
    // This one number is turned away quietly, ahead of the range check that would log it as an
    // error.
    if (chn == 0x0FFFFFFF) {
        VENC_LOG(7, "venc poll: venc fd is 0x%x\n", (u32)chn);
        return 0;
    }
    if (chn < 0 || (u32)chn >= g_venc_chn_num) {
        VENC_LOG(3, "venc poll: device %d chnl %d is out of [0,%d)\n", (int)((u32)chn / VENC_CHN_PER_DEV),
                 (int)((u32)chn % VENC_CHN_PER_DEV), (int)g_venc_chn_num);
        return 0;
    }
    struct venc_chn_ctx *x = venc_chn(chn);
    if (!venc_created(x)) {
        VENC_LOG(4, "venc poll venc pid %u userchn %d device %d chnl %d not created\n", (u32)osal_get_current_tgid(),
                 x->user_chn, (int)((u32)chn / VENC_CHN_PER_DEV), (int)((u32)chn % VENC_CHN_PER_DEV));
        // A channel that is not created gives the same value as a readable one, so the poller does
        // not sleep on it; its next get then returns the not-existing error.
        return 65;
    }
    // The wait queue is registered before the state is read. In the other order, a frame finishing
    // in between could wake nobody.
    if (table)
        osal_poll_wait(table, &x->wait_stream);
    unsigned long f;
    venc_stream_lock(x, &f);
    // The rest of a started frame is readable at once, whatever the threshold. Otherwise, with
    // wakeup_frames 3, two waiting frames are not enough, and a threshold of zero still needs one
    // frame.
    bool readable = x->cur_frame || (x->unfetched_frames > 0 && x->unfetched_frames >= x->wakeup_frames);
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    venc_ctx_lock(x, &f);
    // pic_dropped is set by the start callback under the context lock, not the stream lock, so it
    // is read here under the former. Clearing it means a dropped picture makes the channel
    // readable once.
    readable = readable || x->pic_dropped;
    if (readable)
        x->pic_dropped = 0;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    return readable ? 65u : 0u;
}
