// Frame intake: the user send with its checks, translations and waits,
// the picture queues and the frame-rate control.
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "bostrel.h"
#include "h264e.h"
#include "venc_codec_ops.h"
#include "kaspind.h"
#include "kaspind_log.h"
#include "ulvaris.h"
#include "venc_chn.h"
#include "venc_internal.h"
#include "venc_jpeg.h"
#include "zelbrin.h"

// Takes a user picture through checks, address translation and rate control into a node of the
// channel's picture set. A node moves between two rings: a send takes it from the free ring, fills
// it and puts it on the busy ring, and venc_release_one_pic or a clear brings it back. The channel
// semaphore keeps sends apart, while the spin lock guards the rings and the receive state. When
// the free ring is empty a send is refused or waits, and returned pictures wake it. The scheduler
// is called directly only when the busy ring was empty before.
#define VENC_ERR_BUF_FULL VENC_ERR(0x0D)
#define VENC_ERR_BAD_ADDR VENC_ERR(0x11)

// A missing slot gives 0, the same answer as chip type 0, so the callers then take their chip 0
// branch.
static u32 sys_chip_type(void)
{
    auto get = (u32(*)(void))mod_slot(QM_ID_SYS, SYS_DRV_GET_CHIP_TYPE);
    return get ? get() : 0;
}
// Wall-clock time in microseconds: 2 s and 500000 ns give 2000500.
static u64 now_us(void)
{
    struct timespec64 ts;
    ktime_get_real_ts64(&ts);
    return (u64)ts.tv_sec * 1000000ull + (u64)ts.tv_nsec / 1000u;
}

// ---------------------------------------------------------------- picture rings

int venc_pic_set_init(struct venc_chn_ctx *x)
{
    x->pics = (struct venc_pic_set *)vzalloc(sizeof(*x->pics));
    if (!x->pics)
        return -1;
    // Both rings can hold the whole set, so a node moved from one to the other finds room.
    x->pics->free_q.cap = VENC_PIC_NODES;
    x->pics->busy_q.cap = VENC_PIC_NODES;
    // Each node starts on the free ring.
    for (u32 k = 0; k < VENC_PIC_NODES; k++)
        venc_pic_ring_put(&x->pics->free_q, &x->pics->node[k]);
    x->cur_pic = NULL;
    return 0;
}

// The set leaves the record under the channel lock before it is freed, so
// a reader holding the lock (the diagnostics) never sees it freed.
void venc_pic_set_free(struct venc_chn_ctx *x)
{
    unsigned long f;
    venc_ctx_lock(x, &f);
    // The pointer is taken out under the lock and worked on after it: the buffers and the memory
    // are released without the spin lock held, since vfree may sleep.
    struct venc_pic_set *p = x->pics;
    x->pics = NULL;
    x->cur_pic = NULL;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    venc_jpeg_release_out(x, p, true);
    vfree(p);
}

u32 venc_free_pic_count(struct venc_chn_ctx *x)
{
    unsigned long f;
    venc_ctx_lock(x, &f);
    // A channel without a picture set counts as having room, so a sender does not wait for
    // pictures that cannot come back. The send then finds no set when it takes a node and returns
    // the buffer-full error.
    u32 n = x->pics ? x->pics->free_q.len : VENC_PIC_NODES;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    return n;
}

// Channel spin lock held.
void venc_clear_all_queue(struct venc_chn_ctx *x)
{
    if (!x->pics)
        return;
    struct venc_pic_node *n;
    // Drains the busy ring in order. The output buffer of a node (`out_kva`) is left in place,
    // because the spin lock is held; venc_user_send releases it when it takes the node again.
    while ((n = venc_pic_ring_take(&x->pics->busy_q)) != NULL) {
        n->desc.osd_attached = 0;
        memset(n->add_info, 0, sizeof(n->add_info));
        venc_pic_ring_put(&x->pics->free_q, n);
    }
    x->cur_pic = NULL;
}

// The oldest picture of busy queue `queue` back to its free queue, the
// channel spin lock held by the caller; the picture, or NULL. Ids outside
// the channel table give NULL without a word (callers pass ids they did
// not check). Pictures are queued on the main queue (0) only: the other
// queues of a multi-picture set hold nothing here.
extern "C" struct venc_pic_node *venc_release_one_pic(s32 chn, u32 queue)
{
    if (chn < 0 || (u32)chn >= g_venc_chn_num)
        return NULL;
    struct venc_chn_ctx *x = venc_chn(chn);
    if (!x->pics || queue != 0)
        return NULL;
    struct venc_pic_node *n = venc_pic_ring_take(&x->pics->busy_q);
    if (!n) {
        VENC_LOG(3, "pic_busy_queue is empty\n");
        return NULL;
    }
    if (venc_pic_ring_put(&x->pics->free_q, n) != 0)
        VENC_LOG(3, "put node to pic_free_queue failed\n");
    // The node is already on the free ring here, so the caller may read it only while it still
    // holds the lock; after that a send can take and overwrite it.
    return n;
}
EXPORT_SYMBOL(venc_release_one_pic);

void venc_dec_snap_enc(struct venc_chn_ctx *x)
{
    // Counts the frames of a snapshot still to be encoded: from 2 the first call leaves 1 and the
    // second reaches 0 and ends the snapshot. The test above zero keeps a spent count from going
    // below it.
    if (x->snapshot && x->frames_left_enc > 0 && --x->frames_left_enc == 0)
        x->snapshot = 0;
}

// A returned picture wakes senders waiting for room and a destruction
// waiting for its nodes.
void venc_wake_pic_waiters(struct venc_chn_ctx *x)
{
    // Waking is only a hint: a woken sender tests its condition again before it goes on.
    osal_wakeup(&x->wait_pic);
    osal_wakeup(&x->wait_destroy);
}

// ---------------------------------------------------------------- frame-rate control
u32 venc_frm_rate_ctl(struct venc_chn_ctx *x, u32 time_ref)
{
    if (!x)
        return 0;
    s32 S = x->src_frame_rate, T = x->dst_frame_rate;
    // Equal or higher target rates, and both rates at -1, keep every frame without touching the
    // accumulator.
    if ((S == -1 && T == -1) || S <= T)
        return 1;
    u32 &A = x->frm_rate_acc;
    // 1 means that no reference has been seen yet. It cannot collide with a checked one, since
    // venc_check_time_ref refuses odd values.
    if (x->last_time_ref == 1) {
        x->last_time_ref = time_ref;
    } else if (time_ref == x->last_time_ref) {
        // A second frame with the same reference is dropped.
        return 0;
    } else {
        u32 old = x->last_time_ref;
        x->last_time_ref = time_ref;
        // Frames skipped between the two references; a step below two
        // skips none (the unsigned form wrapped to its limit).
        u32 step = time_ref - old;
        // Consecutive frames are two apart, so a step of 8 means three frames are missing in
        // between. The cap below bounds the loop after a long pause.
        u32 gap = step < 2 ? 0 : step / 2 - 1;
        if (gap > 960)
            gap = 960;
        u32 carry = 0;
        // Missing frames advance the accumulator as if they had arrived. If one of them would have
        // been kept, the source rate is added once so that the present frame is kept in its place.
        // With 30 to 10, accumulator 10 and three missing frames it goes 20, 30 to 0, then 10;
        // adding 30 and this frame's 10 gives 50, the frame is kept and 20 remains.
        for (u32 k = 0; k < gap; k++) {
            A += (u32)T;
            if (A >= (u32)S) {
                A -= (u32)S;
                carry++;
            }
        }
        if (carry)
            A += (u32)S;
    }
    A += (u32)T;
    if (A >= (u32)S) {
        A -= (u32)S;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- send checks
static u32 user_send_check_config_ex(s32 chn, struct venc_chn_ctx *x, const struct venc_send_frame_ex *e)
{
    u32 rc_mode = x->attr.rc[0];
    if (sys_chip_type() != 0) {
        VENC_LOG(3, "venc%d chip_type:%d err, doesn't support qpmap!\n", (int)chn, (int)sys_chip_type());
        return VENC_ERR_NOT_SUPPORT;
    }
    if (x->payload == VENC_PT_JPEG) {
        VENC_LOG(3, "venc%d type:%d err, doesn't support qpmap!\n", (int)chn, (int)x->payload);
        return VENC_ERR_NOT_SUPPORT;
    }
    // A region map is not accepted, so both the flag and the address must be zero.
    if (e->roi_map_valid || e->roi_map_phy_addr) {
        VENC_LOG(3,
                 "venc %d send pic failed because roi_map_valid(%d) must be FALSE and roi_map_phy_add must 0!\n",
                 (int)chn, (int)e->roi_map_valid);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (rc_mode == 6 || rc_mode == 16) {
        VENC_LOG(3, "venc%d rc_mode:%d err, fixqp doesn't support qpmap!\n", (int)chn, (int)rc_mode);
        return VENC_ERR_NOT_SUPPORT;
    }
    // This and the next tests pick the error code; in the end only type 1 passes. Type 3 in GOP
    // mode 1 gets the not-permitted code, while type 3 in GOP mode 0 without intra refresh reaches
    // the last test and gets the illegal-parameter code.
    if (e->frame_type < 1 || e->frame_type > 3) {
        VENC_LOG(3, "venc %d frame_type: %d err, should between [%d, %d)!\n", (int)chn, (int)e->frame_type, 1, 4);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    u32 gop_mode = x->attr.gop[0];
    if (gop_mode == 4 && e->frame_type != 1) {
        VENC_LOG(3, "venc %d gop_mode is BIPREDB,e_frame_type(%d) only support %d!\n", (int)chn,
                 (int)e->frame_type, 1);
        return VENC_ERR_NOT_PERM;
    }
    if (e->frame_type == 3 && gop_mode != 0) {
        VENC_LOG(3, "venc %d gop_mode is %d, only noramlp support frame_type(%d)!\n", (int)chn, (int)gop_mode,
                 (int)e->frame_type);
        return VENC_ERR_NOT_PERM;
    }
    if (e->frame_type == 3 && x->intra_refresh.refresh_enable) {
        VENC_LOG(3, "venc %d intra refresh is enable, not support frame_type(%d)!\n", (int)chn, (int)e->frame_type);
        return VENC_ERR_NOT_PERM;
    }
    if (e->frame_type != 1) {
        VENC_LOG(3, "venc %d frame_type %d is not support!\n", (int)chn, (int)e->frame_type);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    // A map on a channel not created for it needs the rate control module to report its map flag.
    // Here a missing slot or a failed query refuses the send, whereas the plain check lets both
    // pass.
    if (e->qp_map_valid == 1 && !x->qp_map) {
        u32 flag = 0;
        auto get = (u32(*)(u32, u32 *))mod_slot(QM_ID_RC, RC_SLOT_GET_QP_MAP_FLAG);
        if (!get || get((u32)chn, &flag) != 0 || flag == 0) {
            VENC_LOG(3, "venc %d rc_mode:%d qp_map_en:%d err, qp_map_en must be TRUE!\n", (int)chn, (int)rc_mode,
                     (int)flag);
            return VENC_ERR_NOT_PERM;
        }
    }
    if (e->blk_start_qp > 51) {
        VENC_LOG(3, "venc%d blk_start_qp:%d should be in [0, 51]!\n", (int)chn, (int)e->blk_start_qp);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (e->qp_map_valid > 1) {
        VENC_LOG(3, "venc %d send pic failed because qp_map_valid(%d) must be TRUE or FALSE!\n", (int)chn,
                 (int)e->qp_map_valid);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (e->qp_map_valid == 1) {
        u32 w = x->attr.pic_width, h = x->attr.pic_height;
        // Each started 512 pixels of width take 32 bytes per row of 16 lines. For 1920x1080 that
        // is 4 * 32 = 128 bytes times 68 rows, 8704 bytes. A side above 4096, or a zero side,
        // gives size 0 and is refused.
        u64 size = (w > 4096 || h > 4096) ? 0 : (u64)((w + 511) / 512) * 32 * ((h + 15) / 16);
        if (size == 0) {
            VENC_LOG(3, "venc %d send pic failed because qpmap_size is zero!\n", (int)chn);
            return VENC_ERR_ILLEGAL_PARAM;
        }
        if (dvpp_check_mem(dev_of(chn), e->qp_map_phy_addr, (u32)size, 0) != 0) {
            VENC_LOG(3, "venc %d send pic failed because qp_map_phy_addr mem check error!\n", (int)chn);
            return VENC_ERR_BAD_ADDR;
        }
    }
    if (e->skip_weight_valid || e->skip_weight_addr) {
        VENC_LOG(3, "venc%d skip_weight_valid:%d should be FALSE and phy_addr should be 0!\n", (int)chn,
                 (int)e->skip_weight_valid);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (e->rc_info_valid > 1) {
        VENC_LOG(3, "venc %d send pic failed because rc_info_valid(%d) must be TRUE or FALSE!\n", (int)chn,
                 (int)e->rc_info_valid);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (e->target_bits != 0) {
        VENC_LOG(3, "venc %d target_bits: %d should be 0!\n", (int)chn, (int)e->target_bits);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    // The QP window is examined only when the caller marks it valid.
    if (e->rc_info_valid == 1) {
        if (e->start_qp > 51) {
            VENC_LOG(3, "venc %d start_qp: %d should be in [0, 51]!\n", (int)chn, (int)e->start_qp);
            return VENC_ERR_ILLEGAL_PARAM;
        }
        if (e->max_qp > 51) {
            VENC_LOG(3, "venc %d max_qp: %d should be in [0, 51]!\n", (int)chn, (int)e->max_qp);
            return VENC_ERR_ILLEGAL_PARAM;
        }
        // Because the maximum is already at most 51, this also bounds the minimum. A window of 20
        // to 40 with start 30 passes; start 45 fails the next test.
        if (e->max_qp < e->min_qp) {
            VENC_LOG(3, "venc %d min_qp: %d should be in [0, %d]!\n", (int)chn, (int)e->min_qp, (int)e->max_qp);
            return VENC_ERR_ILLEGAL_PARAM;
        }
        if (e->start_qp < e->min_qp || e->start_qp > e->max_qp) {
            VENC_LOG(3, "venc %d start_qp: %d should be in [%d, %d]!\n", (int)chn, (int)e->start_qp,
                     (int)e->min_qp, (int)e->max_qp);
            return VENC_ERR_ILLEGAL_PARAM;
        }
    }
    return 0;
}

// The counterpart for sends without extended data: a channel set up for a QP map, in its own state
// or in rate control, must be fed through the extended send.
static u32 user_send_check_config(s32 chn, struct venc_chn_ctx *x)
{
    if (x->qp_map) {
        VENC_LOG(3, "venc device %d chnl %d is qp_map mode. should be not qpmap map\n", (int)dev_of(chn),
                 (int)num_of(chn));
        return VENC_ERR_NOT_PERM;
    }
    // The flag starts at 0 and the query result is ignored, so a missing module or a failed query
    // counts as no map.
    u32 flag = 0;
    auto get = (u32(*)(u32, u32 *))mod_slot(QM_ID_RC, RC_SLOT_GET_QP_MAP_FLAG);
    if (get)
        (void)get((u32)chn, &flag);
    if (flag == 1) {
        VENC_LOG(3, "venc device %d chnl %d qpmap_en:%d error. qpmap_en must be QM_FALSE\n", (int)dev_of(chn),
                 (int)num_of(chn), (int)flag);
        return VENC_ERR_NOT_PERM;
    }
    return 0;
}

static u32 venc_check_time_ref(u32 last, u32 now)
{
    // Real references are even, which leaves the odd value 1 free to mean that none has been
    // received.
    if (now & 1) {
        VENC_LOG(3, "current timeref(0x%x) is odd number\n", now);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    // References must grow strictly; an equal one falls through to the error at the end.
    if (last == 1 || last < now)
        return 0;
    // A large step back is taken as a wrap of the 32-bit counter. From 0xFFFFFFFE to 2 the
    // difference is 0xFFFFFFFC and the frame passes; from 100 to 50 it is 50 and the frame is
    // refused.
    if (last - now > 0x1FFFFFFEu) {
        VENC_LOG(4, "current timeref(0x%x) ,grp_time_ref(0x%x),timeref has return!\n", now, last);
        return 0;
    }
    VENC_LOG(3, "current timeref(0x%x) is not larger than last_rcv_time_ref(0x%x)\n", now, last);
    return VENC_ERR_ILLEGAL_PARAM;
}

// Validates the picture description of a channel that is not JPEG. The tests run from cheap field
// ranges to those that depend on earlier pictures, and the first failure gives the result.
static u32 venc_check_video_info(s32 chn, struct venc_chn_ctx *x, const struct venc_video_frame *f)
{
    int d = (int)dev_of(chn), c = (int)num_of(chn);
    if (f->compress_mode != 0) {
        VENC_LOG(3, "venc device %d chnl %d :pic compress_mode:%d is not support\n", d, c, (int)f->compress_mode);
        // Modes 1 to 3 are answered as unsupported, larger values as illegal.
        return f->compress_mode <= 3 ? VENC_ERR_NOT_SUPPORT : VENC_ERR_ILLEGAL_PARAM;
    }
    if (f->video_format >= 2) {
        VENC_LOG(3, "venc device %d chnl %d :pic video_format:%d is not support\n", d, c, (int)f->video_format);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (f->field < 1 || f->field > 4) {
        VENC_LOG(3, "venc device %d chnl %d :video field is invalid \n", d, c);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    // The OR gathers the low bits of all four values, so one test finds any that is not a multiple
    // of 16. A stride of 1920 passes; 1928 leaves bit 3 set and fails.
    if ((f->vir_addr[0] | f->vir_addr[1] | f->stride[0] | f->stride[1]) & 15u) {
        VENC_LOG(3,
                 "venc device %d chnl %d :at least one of vir_addr[0], vir_addr[1], stride[0]:%u, stride[1]:%u "
                 "isn't a multiple of %u. \n",
                 d, c, f->stride[0], f->stride[1], 16u);
        x->cnt.addr_err++;
        VENC_LOG(3, "venc device %d chnl %d : vir_addr err. \n", d, c);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (f->pixel_format != 1 && f->pixel_format != 2) {
        VENC_LOG(3, "H.264 don't support format %d,should be NV12(%d) or NV21(%d)\n", (int)f->pixel_format, 1, 2);
        x->cnt.addr_err++;
        VENC_LOG(3, "venc device %d chnl %d : sendinfo pic info err. \n", d, c);
        return VENC_ERR_NOT_SUPPORT;
    }
    u32 cw = x->attr.pic_width, ch = x->attr.pic_height;
    if (f->width > cw || f->height > ch) {
        VENC_LOG(3, "device %d chnl_id %d :src pic is bigger than chnl,src(%u,%u),chnl(%u,%u). \n", d, c, f->width,
                 f->height, cw, ch);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    // Larger pictures were refused above, so this catches the smaller ones: only the exact channel
    // size is encoded, with no scaling or padding. These are counted separately in `size_err`.
    if (f->width != cw || f->height != ch) {
        x->cnt.size_err++;
        VENC_LOG(3, "venc device %d chnl %d :src pic is small,lost this frame,src(%u,%u),venc(%u,%u). \n", d, c,
                 f->width, f->height, cw, ch);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    // A plane row is at least the picture's width.
    if (f->stride[0] < f->width || f->stride[1] < f->width) {
        VENC_LOG(3, "venc device %d chnl %d :stride[0]:%u, stride[1]:%u below width %u. \n", d, c, f->stride[0],
                 f->stride[1], f->width);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    // `last_rcv_time_ref` moves only when a picture is queued, so a send refused earlier can come
    // again with the same reference and still pass this test.
    if (venc_check_time_ref(x->last_rcv_time_ref, f->time_ref) != 0) {
        VENC_LOG(3, "venc device %d chnl %d : sendinfo pic info err. \n", d, c);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (f->color_gamut > 3) {
        VENC_LOG(3, "venc device %d chnl %d :color gamut only support [%d, %d]\n", d, c, 0, 3);
        VENC_LOG(3, "venc device %d chnl %d : sendinfo pic info err. \n", d, c);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    // Later pictures must stay on the same side of zero as the last queued one: 1 to 2 is
    // accepted, 0 to 1 is refused until the channel is reset. A stored 6 switches the comparison
    // off.
    u32 dr = f->dynamic_range;
    u32 code = 0;
    if (dr > 2) {
        VENC_LOG(3, "venc device %d chnl %d :dynamic range only support [%d, %d]\n", d, c, 0, 2);
        code = dr <= 5 ? VENC_ERR_NOT_SUPPORT : VENC_ERR_ILLEGAL_PARAM;
    } else if (x->rcv_dynamic_range != 6 && ((x->rcv_dynamic_range == 0) != (dr == 0))) {
        VENC_LOG(3, "venc device %d chnl %d :pic bit_width is changed, before this action,you must reset the chn\n",
                 d, c);
        code = VENC_ERR_NOT_SUPPORT;
    }
    if (code != 0) {
        VENC_LOG(3, "venc device %d chnl %d : sendinfo pic info err. \n", d, c);
        return code;
    }
    if (f->frame_flag >= 4) {
        VENC_LOG(3, "venc device %d chnl %d : pic frame_flag:%u is not support, should be [0, 3]. \n", d, c,
                 f->frame_flag);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

// The bytes a 4:2:0 semi-planar picture occupies, in 64 bits: the last row
// of a plane ends `width` bytes after its start.
static u64 plane_len(u32 rows, u32 stride, u32 width) { return rows ? (u64)(rows - 1) * stride + width : 0; }

static u32 venc_send_check_mem(s32 chn, struct venc_chn_ctx *x, const struct venc_video_frame *f)
{
    u32 kind = sys_chip_type() == 0 ? 13u : 0u;
    // For 1080 rows of stride 2048 and width 1920 this is 1079 * 2048 + 1920 = 2211712 bytes; the
    // padding after the last row is not demanded of the caller. The chroma plane has half the rows
    // at the same width.
    u64 y = plane_len(f->height, f->stride[0], f->width);
    u64 uv = plane_len(f->height / 2, f->stride[1], f->width);
    // The memory check takes a 32-bit length, so a larger plane has to be refused here, or the
    // cast would check only a part of it.
    if (y > 0xFFFFFFFFull || uv > 0xFFFFFFFFull) {
        VENC_LOG(3, "venc device %d chnl %d picture planes too large\n", (int)dev_of(chn), (int)num_of(chn));
        return VENC_ERR_BAD_ADDR;
    }
    (void)x;
    int r = dvpp_check_mem(dev_of(chn), f->vir_addr[0], (u32)y, kind);
    if (r != 0) {
        VENC_LOG(3, "check y buf failed ret:%d.\n", r);
        return VENC_ERR_BAD_ADDR;
    }
    r = dvpp_check_mem(dev_of(chn), f->vir_addr[1], (u32)uv, kind);
    if (r != 0) {
        VENC_LOG(3, "check uv buf failed ret:%d.\n", r);
        return VENC_ERR_BAD_ADDR;
    }
    return 0;
}

// The memory check of planes whose lengths are known (a packed picture has
// one plane).
static u32 venc_send_check_planes(s32 chn, const struct venc_video_frame *f, u64 y, u64 uv)
{
    u32 kind = sys_chip_type() == 0 ? 13u : 0u;
    if (y > 0xFFFFFFFFull || uv > 0xFFFFFFFFull) {
        VENC_LOG(3, "venc device %d chnl %d picture planes too large\n", (int)dev_of(chn), (int)num_of(chn));
        return VENC_ERR_BAD_ADDR;
    }
    int r = dvpp_check_mem(dev_of(chn), f->vir_addr[0], (u32)y, kind);
    if (r != 0) {
        VENC_LOG(3, "check y buf failed ret:%d.\n", r);
        return VENC_ERR_BAD_ADDR;
    }
    // A zero second length means that the picture has one plane, and its second address is then
    // not looked at.
    if (uv && (r = dvpp_check_mem(dev_of(chn), f->vir_addr[1], (u32)uv, kind)) != 0) {
        VENC_LOG(3, "check uv buf failed ret:%d.\n", r);
        return VENC_ERR_BAD_ADDR;
    }
    return 0;
}

// The device address of `len` bytes at a user address (kind 0: memory
// already shared, nothing to release).
static int translate(struct venc_chn_ctx *x, u64 uva, u64 len, u64 *dev)
{
    return media_mem_acquire_iova(&x->mfile, uva, len, 0, NULL, dev);
}

static u32 venc_adjust_frame_addr_type(s32 chn, struct venc_chn_ctx *x, const struct venc_video_frame *f)
{
    // The first accepted picture fixes the address type of the channel (8 stands for not yet
    // fixed) and later ones must match it. Outside chip type 0 the type comes from bit 35 of the
    // first plane's address: below 0x800000000 it is 1, at that address it is 2.
    u32 type = sys_chip_type() == 0 ? 5u : 1u + (u32)((f->vir_addr[0] >> 35) & 1u);
    if (x->frame_addr_type != 8 && x->frame_addr_type != type) {
        VENC_LOG(3, "venc device %d chnl %d frame address do not match\n", (int)dev_of(chn), (int)num_of(chn));
        return VENC_ERR_BAD_ADDR;
    }
    if (x->frame_addr_type == 8)
        x->frame_addr_type = type;
    return 0;
}

// Wait condition of a sender, given the channel id and the generation seen before the wait. It
// also ends the wait when the channel is gone, was created again under the same id, lost its
// picture set, or the driver is stopping; the sender tells these cases apart once it holds the
// semaphore again.
static int venc_wait_condition_call_back2(const void *p)
{
    const u32 *a = (const u32 *)p;
    struct venc_chn_ctx *x = venc_chn((s32)a[0]);
    unsigned long f;
    venc_ctx_lock(x, &f);
    int r = !venc_created(x) || x->generation != a[1] || !venc_running() || !x->pics || x->pics->free_q.len > 0;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    return r;
}

static void venc_quick_schedule(struct venc_chn_ctx *x)
{
    // Without the scheduler module nothing is called, and the picture simply stays queued.
    auto at_once = (u32(*)(u32, u32, u32))mod_slot(QM_ID_CHNL, CHNL_SCHEDULE_AT_ONCE);
    if (at_once)
        (void)at_once(x->sched_type, x->device_id, x->vf_id);
}

// Queues one picture and returns 0, or an error with nothing queued. The semaphore is held from
// the first down to the end except during the wait for room, so each return has to match the state
// at its place. `milli_sec` is -1 to wait without limit, 0 not to wait, or a time-out. `ex` tells
// whether the extended part of the record counts.
u32 venc_user_send(s32 dev, s32 chn, struct venc_send_frame_info *info, s32 milli_sec, u32 ex)
{
    s32 cr = mkp_venc_check_chn(chn);
    if (cr != 0)
        return (u32)cr;
    if (!info)
        return VENC_ERR_NULL_PTR;
    VENC_LOG(7, "enter UserSend devid: %d, pts:%llx\n", (int)dev, (unsigned long long)info->frame.pts);
    struct venc_chn_ctx *x = venc_chn(chn);
    // Read before the semaphore is touched, so an id without a registered channel is refused here.
    if (__atomic_load_n(&x->registered_id, __ATOMIC_ACQUIRE) == -1)
        return VENC_ERR_UNEXIST;
    venc_record_key_point_time(chn, 0, info->user_time);
    venc_record_key_point_now(chn, 1);
    if (osal_down_interruptible(&x->sem) != 0) {
        VENC_LOG(3, "osal_down_interruptible\n");
        // A signal ends the wait for the semaphore. 512 is the kernel's ERESTARTSYS; nothing has
        // been counted or changed yet.
        return (u32)-512;
    }
    u32 r = 0;
    struct venc_video_frame *f = &info->frame;
    // Asked again under the semaphore, because the channel may have been destroyed while this send
    // waited for it.
    if (!venc_created(x)) {
        VENC_LOG(3, "venc device %d chnl %d not created!\n", (int)dev_of(chn), (int)num_of(chn));
        osal_up(&x->sem);
        return VENC_ERR_UNEXIST;
    }
    x->cnt.send_calls++;
    if (!x->receiving) {
        x->cnt.stop_refused++;
        VENC_LOG(3, "venc device %d chnl %d has stopped to receive picture. \n", (int)dev_of(chn), (int)num_of(chn));
        osal_up(&x->sem);
        return VENC_ERR_NOT_PERM;
    }
    if (milli_sec < -1) {
        VENC_LOG(3, "input param:milli_sec %d should larger than %d\n", (int)milli_sec, -1);
        osal_up(&x->sem);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    r = ex ? user_send_check_config_ex(chn, x, &info->ex) : user_send_check_config(chn, x);
    if (r != 0) {
        osal_up(&x->sem);
        return r;
    }
    bool jpeg = x->payload == VENC_PT_JPEG;
    // Lengths for a semi-planar picture. The JPEG check gets pointers to both and can set its own,
    // for instance a zero second length for a packed picture.
    u64 y_len = plane_len(f->height, f->stride[0], f->width);
    u64 uv_len = plane_len(f->height / 2, f->stride[1], f->width);
    r = jpeg ? venc_jpeg_check_frame(chn, x, f, &y_len, &uv_len) : venc_check_video_info(chn, x, f);
    if (r != 0) {
        VENC_LOG(3, "venc_check_video_info failed!\n");
        x->cnt.send_fail++;
        osal_up(&x->sem);
        return r;
    }
    if (jpeg ? venc_send_check_planes(chn, f, y_len, uv_len) != 0 : venc_send_check_mem(chn, x, f) != 0) {
        VENC_LOG(3, "venc_send_check_mem failed!\n");
        x->cnt.send_fail++;
        osal_up(&x->sem);
        return VENC_ERR_BAD_ADDR;
    }
    // Every plane the core reads is translated from its own user address:
    // nothing of the record reaches the core untranslated.
    u64 p0 = 0, p1 = 0, qp = 0;
    int tr = translate(x, f->vir_addr[0], y_len, &p0);
    if (tr != 0) {
        VENC_LOG(3, "media_mem_acquire_iova fail ret:%d\n", tr);
        osal_up(&x->sem);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    // Without a second plane the translation is skipped and `p1` stays 0.
    if (uv_len && translate(x, f->vir_addr[1], uv_len, &p1) != 0) {
        VENC_LOG(3, "venc device %d chnl %d plane 1 does not fit its memory\n", (int)dev_of(chn), (int)num_of(chn));
        osal_up(&x->sem);
        return VENC_ERR_BAD_ADDR;
    }
    if (ex && info->ex.qp_map_valid == 1) {
        u32 w = x->attr.pic_width, h = x->attr.pic_height;
        // Must be the same formula as in user_send_check_config_ex, so that the translated range
        // is the one that was checked. The 4096 limit was applied there.
        u64 size = (u64)((w + 511) / 512) * 32 * ((h + 15) / 16);
        if (translate(x, info->ex.qp_map_phy_addr, size, &qp) != 0) {
            VENC_LOG(3, "venc device %d chnl %d qp map does not fit its memory\n", (int)dev_of(chn),
                     (int)num_of(chn));
            osal_up(&x->sem);
            return VENC_ERR_BAD_ADDR;
        }
    }
    r = venc_adjust_frame_addr_type(chn, x, f);
    if (r != 0) {
        VENC_LOG(3, "venc device %d chnl %d adjust frame address fail, ret:%x\n", (int)dev_of(chn), (int)num_of(chn),
                 r);
        osal_up(&x->sem);
        return VENC_ERR_BAD_ADDR;
    }
    f->phy_addr[0] = p0;
    f->phy_addr[1] = p1;
    // Both chroma components share one plane, so the third address repeats the second.
    f->phy_addr[2] = p1;
    // A host-MPI send does not wait: the timer of the previous refusal
    // stops, and a refusal now arms it with this send's time-out, after
    // which the user is told (event 84) unless room came first (event 82).
    if (x->user_mode == VENC_USER_MODE_HOSTMPI) {
        venc_mpi_stop_timer(x);
        if (venc_free_pic_count(x) == 0) {
            x->cnt.full++;
            u32 hr = venc_mpi_handle_input_full(chn, x, milli_sec);
            osal_up(&x->sem);
            return hr;
        }
    }
    // Wait for room.
    while (venc_free_pic_count(x) == 0) {
        // Given up before sleeping so that other senders can get in. From here until the second
        // down below, every return must leave without an osal_up.
        osal_up(&x->sem);
        x->cnt.full++;
        VENC_LOG(4, "venc picture queue is busy. \n");
        u32 arg[2] = {(u32)chn, x->generation};
        if (milli_sec == 0) {
            // Marks that a send was refused for lack of room. The store is atomic because the spin
            // lock is not held here.
            __atomic_store_n(&x->input_full, 1u, __ATOMIC_RELAXED);
            if (x->user_mode == VENC_USER_MODE_DEFAULT &&
                log_suppression_get_need_print(QM_ID_VENC, (u32)chn, 0, 0, 5))
                VENC_LOG(3, "venc input free queue is empty and milli_sec == 0\n");
            return VENC_ERR_BUF_FULL;
        }
        if (milli_sec == -1) {
            // Waits without limit in slices of 100, so the condition is looked at again even when
            // no wake-up arrives. A signal still ends it.
            for (;;) {
                int w = osal_wait_timeout_interruptible(&x->wait_pic, venc_wait_condition_call_back2, arg, 100);
                if (w < 0) {
                    VENC_LOG(3, "wait_event_interruptible err\n");
                    return (u32)-512;
                }
                if (w > 0)
                    break;
            }
        } else {
            int w = osal_wait_timeout_interruptible(&x->wait_pic, venc_wait_condition_call_back2, arg,
                                                    (unsigned long)milli_sec);
            if (w < 0) {
                VENC_LOG(3, "venc device %d chnl %d is interrupted while waiting for an idle queue!\n",
                         (int)dev_of(chn), (int)num_of(chn));
                return (u32)-512;
            }
            if (w == 0) {
                if (log_suppression_get_need_print(QM_ID_VENC, (u32)chn, 1, 0, 5))
                    VENC_LOG(3, "venc device %d chnl:%d input free queue is empty and send timeout!\n",
                             (int)dev_of(chn), (int)num_of(chn));
                return VENC_ERR_BUF_FULL;
            }
        }
        // Taken again before the channel is used further; if a signal interrupts this, the
        // semaphore is not held and must not be released.
        if (osal_down_interruptible(&x->sem) != 0) {
            VENC_LOG(3, "osal_down_interruptible2\n");
            return (u32)-512;
        }
        // The wait also ends for a channel that is gone. The generation catches one destroyed and
        // created again meanwhile, for which this picture was never checked.
        if (!venc_created(x) || x->generation != arg[1] || !venc_running()) {
            VENC_LOG(3, "device %d chnl:%d destroyed in get process\n", (int)dev_of(chn), (int)num_of(chn));
            osal_up(&x->sem);
            return VENC_ERR_UNEXIST;
        }
    }
    // Runs only once there is room, so a send refused for a full queue does not advance the rate
    // accumulator. A dropped frame is a success for the caller: 0 is returned although nothing was
    // queued.
    if (venc_frm_rate_ctl(x, f->time_ref) == 0) {
        x->cnt.frc_drop++;
        VENC_LOG(4, "venc device %d chnl %d lost this frame because of frame control \n", (int)dev_of(chn),
                 (int)num_of(chn));
        osal_up(&x->sem);
        return 0;
    }
    // Defaults of a plain send: frame type 1 and a QP window of 0 to 51. An extended send replaces
    // them with its own values.
    struct venc_frame_desc desc = {};
    desc.frame_type = 1;
    desc.start_qp = 51;
    desc.max_qp = 51;
    if (ex) {
        const struct venc_send_frame_ex *e = &info->ex;
        desc.qp_map_valid = e->qp_map_valid;
        desc.blk_start_qp = e->blk_start_qp;
        // The translated address goes to the encoder, not the one in the record.
        desc.qp_map_phy_addr = qp;
        desc.frame_type = e->frame_type;
        desc.rc_info_valid = e->rc_info_valid;
        desc.target_bits = e->target_bits;
        desc.start_qp = e->start_qp;
        desc.max_qp = e->max_qp;
        desc.min_qp = e->min_qp;
    }
    // A JPEG picture of stream-buffer mode 2 brings its output buffer;
    // the buffers of pictures that are over go back first.
    u32 out_size = 0;
    u64 out_uva = 0, out_iova = 0;
    void *out_kva = NULL;
    if (jpeg && x->buf_mode == 2) {
        // Mapping is done before the spin lock is taken. From here on every failure has to release
        // the new buffer as well.
        venc_jpeg_release_out(x, x->pics, false);
        r = venc_jpeg_map_out(chn, x, info, &out_size, &out_uva, &out_iova, &out_kva);
        if (r != 0) {
            x->cnt.send_fail++;
            osal_up(&x->sem);
            return r;
        }
    }
    x->cnt.send_ok++;
    unsigned long fl;
    venc_ctx_lock(x, &fl);
    // The set is tested again under the lock, because venc_free_pic_count also reports room when
    // there is none.
    struct venc_pic_node *n = x->pics ? venc_pic_ring_take(&x->pics->free_q) : NULL;
    // A node still holding an earlier picture's output buffer gives it
    // back after the lock.
    void *stale_kva = NULL;
    u32 stale_len = 0;
    if (n && n->out_kva) {
        // Ownership moves from the node to this function under the lock, so the buffer is released
        // exactly once by the code after the unlock.
        stale_kva = n->out_kva;
        stale_len = n->out_size;
        n->out_kva = NULL;
    }
    if (!n) {
        x->cnt.full++;
        osal_spin_unlock_irqrestore(&x->lock, &fl);
        if (out_kva)
            media_mem_release_iova(&x->mfile, out_size, 0, out_kva);
        VENC_LOG(4, "venc device:%d chnl:%d picture queue is busy. \n", (int)dev_of(chn), (int)num_of(chn));
        x->cnt.send_fail++;
        osal_up(&x->sem);
        return VENC_ERR_BUF_FULL;
    }
    // The user addresses may have been aligned while the translated ones are not. The node goes
    // back to the free ring, and both the old and the new output buffer are released after the
    // unlock.
    if ((f->phy_addr[0] | f->phy_addr[1]) & 15u) {
        venc_pic_ring_put(&x->pics->free_q, n);
        x->cnt.addr_err++;
        x->cnt.send_fail++;
        osal_spin_unlock_irqrestore(&x->lock, &fl);
        if (stale_kva)
            media_mem_release_iova(&x->mfile, stale_len, 0, stale_kva);
        if (out_kva)
            media_mem_release_iova(&x->mfile, out_size, 0, out_kva);
        VENC_LOG(3, "venc device:%d chnl:%d check video addr err. \n", (int)dev_of(chn), (int)num_of(chn));
        osal_up(&x->sem);
        return 0xFFFFFFFFu;
    }
    // The node is filled completely before it enters the busy ring, and all of it under the lock,
    // so a reader that takes the lock never finds half a picture.
    n->frame = *f;
    n->desc = desc;
    n->recv_time_us = now_us();
    n->out_size = out_size;
    n->out_uva = out_uva;
    n->out_iova = out_iova;
    n->out_kva = out_kva;
    memset(n->add_info, 0, sizeof(n->add_info));
    venc_pic_ring_put(&x->pics->busy_q, n);
    x->last_rcv_time_ref = f->time_ref;
    x->rcv_dynamic_range = f->dynamic_range;
    // A separate flag marks the first picture, because a time stamp of 0 is a valid value.
    if (!x->rcv_pts_seen) {
        x->rcv_pts_seen = 1;
        x->rcv_first_pts = f->pts;
    }
    x->rcv_last_pts = f->pts;
    x->cnt.queued++;
    osal_spin_unlock_irqrestore(&x->lock, &fl);
    if (stale_kva)
        media_mem_release_iova(&x->mfile, stale_len, 0, stale_kva);
    venc_record_key_point_now(chn, 2);
    venc_ctx_lock(x, &fl);
    // A length of 1 means that the ring was empty before this picture, so encoding is started at
    // once; with more pictures waiting no extra call is made. The lock is released around the
    // scheduler call and taken again for the receive state.
    bool first = x->pics->busy_q.len == 1;
    if (first) {
        osal_spin_unlock_irqrestore(&x->lock, &fl);
        venc_quick_schedule(x);
        venc_ctx_lock(x, &fl);
    }
    // A snapshot accepts a fixed number of pictures: with 3 left, the third send reaches 0 and
    // clears `receiving`, so a fourth is refused at the top. A count left over after the snapshot
    // itself has ended is cleared and also stops reception.
    if (x->snapshot) {
        if (x->frames_left_recv > 0 && --x->frames_left_recv == 0)
            x->receiving = 0;
    } else if (x->frames_left_recv != 0) {
        x->frames_left_recv = 0;
        x->receiving = 0;
    }
    osal_spin_unlock_irqrestore(&x->lock, &fl);
    osal_up(&x->sem);
    VENC_LOG(7, "send success\n");
    return 0;
}
