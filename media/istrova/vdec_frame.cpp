// A decoder channel's frame nodes and the block uses they carry.
#include <linux/string.h>

#include <initializer_list>

#include <cstdio>

#include "ulvaris.h"
#include "vb.h"
#include "vdec_internal.h"

// Lends picture blocks to the firmware and keeps track of them until their last user is done. A
// pair of blocks is reserved in alloc_vb, then moves with a node from the free queue to the
// firmware's queue, and comes back through vdec_release_frame, vdec_set_ref or vdec_release_vb.
// When a frame request does not fit the pools, vdec_mem_flag stops the lending until no picture is
// in use and vdec_process_frame_adapt has made new pools. The image lock guards the queues, the
// reservation and the counts, and vb_cnt limits how many pairs are out at once.
#define VB_UID_VDEC 4u
#define VB_UID_VFMW 17u
#define VDEC_MOD_VPC_PIC 45u
#define VDEC_MOD_RAW_PIC 35u

// Both values leave through the same int results of the frame callbacks, so changing one alone
// stops the build here.
static_assert(VFMW_FRAME_NEVER == (int)VDEC_ERR_ILLEGAL_PARAM, "the firmware gives up what the channel refuses");

// Fills the free queue with its fixed number of nodes. A failure releases the nodes already made,
// so the caller gets the whole set or none.
int vdec_frame_nodes_create(struct vdec_chn *c)
{
    vdec_buf_init(&c->bufs, sizeof(struct vdec_frame_node));
    for (u32 i = 0; i < VDEC_FRAME_NODES; i++)
        if (!vdec_buf_alloc_free_node(&c->bufs)) {
            VDEC_LOG(1, "malloc VEN_BUF node failed!");
            vdec_buf_release(&c->bufs);
            return (int)VDEC_ERR_NOMEM;
        }
    c->vb_cnt = 0;
    c->vpc_vb_cnt = 0;
    return 0;
}

static void put_reserved_pair(struct vdec_chn *c);

// The module id in a node's picture info tells which count the node belongs to and who holds its
// block. pic_info is a byte array, hence the memcpy.
static u32 module_of(const struct vdec_frame_node *n)
{
    u32 m;
    memcpy(&m, n->pic_info + VDEC_PIC_INFO_MOD_OFF, 4);
    return m;
}

// Stops at 0. A count wrapped to 4294967295 would look like an exhausted pool to
// get_frame_avalible and end all lending.
static void dec(u32 *cnt)
{
    if (*cnt)
        (*cnt)--;
}

// Moves every node of q to free, running `each` on it first.
template <typename F>
static void drain_to_free(struct vdec_chn *c, enum vdec_buf_queue q, F each)
{
    // The node is on no queue while `each` runs and goes to free afterwards, also when `each`
    // returns early. `each` must therefore not queue the node itself.
    struct vdec_frame_node *n;
    while ((n = vdec_buf_get(&c->bufs, q)) != NULL) {
        each(n);
        vdec_buf_put(&c->bufs, VDEC_Q_FREE, n);
    }
}

// Empties the queues and gives back the block uses the decoder or the firmware still has on them.
// User nodes are touched on request, and for them only the counts are lowered here, not the uses
// of their blocks.
void vdec_buf_clean_up_with_vb(struct vdec_chn *c, bool with_user)
{
    int (*user_sub)(u32, u64, u32) = VDEC_SLOT(QM_ID_VB, VB_USER_SUB, int (*)(u32, u64, u32));
    if (with_user)
        drain_to_free(c, VDEC_Q_USER, [c](struct vdec_frame_node *n) {
            // A node is counted in one of the two: post-processed pictures in vpc_vb_cnt, the
            // others in vb_cnt.
            dec(module_of(n) == VDEC_MOD_VPC_PIC ? &c->vpc_vb_cnt : &c->vb_cnt);
        });
    drain_to_free(c, VDEC_Q_VFMW, [c, user_sub](struct vdec_frame_node *n) {
        if (!user_sub)
            return;
        // Nodes in this queue were handed over under the firmware's user id, so that id is the one
        // to subtract, for the picture and for its motion-vector block. The pair counts once in
        // vb_cnt.
        user_sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VFMW);
        if (n->vb.pmv_flag == 1)
            user_sub(n->vb.pmv.pool_id, n->vb.pmv.phys, VB_UID_VFMW);
        dec(&c->vb_cnt);
        VDEC_CHN_LOG(4, c, "vfmw reset or destroy chn have not call vdec_release_frame to subtract vb yet.");
    });
    drain_to_free(c, VDEC_Q_BUSY, [c, user_sub](struct vdec_frame_node *n) {
        // A raw picture still holds the decoder's use of its block, which
        // would keep the pool alive for good.
        if (module_of(n) == VDEC_MOD_RAW_PIC && n->vb.pic.phys && user_sub)
            user_sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VDEC);
        dec(module_of(n) == VDEC_MOD_VPC_PIC ? &c->vpc_vb_cnt : &c->vb_cnt);
    });
    // Post-processing nodes hold the decoder's use of their picture.
    for (enum vdec_buf_queue q : {VDEC_Q_VGS, VDEC_Q_VGS_WORKING})
        drain_to_free(c, q, [c, q, user_sub](struct vdec_frame_node *n) {
            // An error picture waiting behind post-processing holds none.
            if (vdec_node_is_error(n))
                return;
            if (user_sub)
                user_sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VDEC);
            else
                VDEC_LOG(3, "check function vb_user_sub fail");
            dec(&c->vb_cnt);
            // A node being worked on is counted twice, in vb_cnt and in vpc_vb_cnt; one still
            // waiting in VDEC_Q_VGS is in vb_cnt alone.
            if (q == VDEC_Q_VGS_WORKING)
                dec(&c->vpc_vb_cnt);
        });
    // The reserved pair is on no queue, so the drains above do not reach it.
    put_reserved_pair(c);
}

// ---------------------------------------------------------------- pool slots
typedef int (*vb_create_fn)(u32 *, u32, u64, const char *, const char *, u32, struct media_mem_file *, u32);
// The caller names the type at each VB_FN use, so these have to match the functions registered in
// the slots. vb_h2u64_fn serves both the address and the size of a block.
typedef int (*vb_pool_fn)(u32);
typedef u32 (*vb_get_blk_fn)(u32, u64, u32);
typedef int (*vb_pool_info_fn)(struct vb_pool_info *);
typedef u32 (*vb_h2u32_fn)(u32);
typedef u64 (*vb_h2u64_fn)(u32);
typedef int (*vb_use_fn)(u32, u64, u32);
typedef u32 (*vb_phy_fn)(u32, u64);
typedef int (*vb_cnt_fn)(u32);
typedef int (*vb_one_cnt_fn)(u32, u32);
typedef int (*vb_inq_pool_fn)(u32, struct vb_pool_status *);

// A slot can be empty, so the result has to be checked before it is called.
#define VB_FN(slot, type) VDEC_SLOT(QM_ID_VB, slot, type)

// True when the slot is empty, with its name logged. In an || chain the first empty slot ends the
// test, so one name is logged.
static bool slot_missing(const void *fn, const char *name)
{
    if (fn)
        return false;
    VDEC_LOG(3, "check function %s fail", name);
    return true;
}

// The return value says whether the question could be answered, *last what the answer is. It is
// true when `uid` is the block's one holder and holds it once. A picture the firmware has both as
// output and as reference gives one holder with 2 uses, so *last is false. Ask before subtracting
// a use, since afterwards the counts no longer describe it.
bool vdec_blk_last_use(u32 pool, u64 addr, u32 uid, bool *last)
{
    vb_phy_fn to_handle = VB_FN(VB_PHY_TO_HANDLE_WITH_ID, vb_phy_fn);
    vb_cnt_fn holders = VB_FN(VB_INQUIRE_USER_CNT, vb_cnt_fn);
    vb_one_cnt_fn one = VB_FN(VB_INQUIRE_ONE_USER_CNT, vb_one_cnt_fn);
    *last = false;
    if (!to_handle || !holders || !one)
        return false;
    u32 h = to_handle(pool, addr);
    // The address belongs to no block of this pool.
    if (h == VB_INVALID_HANDLE)
        return false;
    *last = holders(h) == 1 && one(h, uid) == 1;
    return true;
}

// Maps the firmware's channel id to an index into g_vdec_chn; *idx is written on success only.
int vdec_chn_of_vfmw(s32 vfmw_id, u32 *idx)
{
    u32 i = vdec_tran_vfmw_id_to_vdec_id(vfmw_id);
    if (i == 0xFFFFFFFFu) {
        VDEC_LOG(3, "Error 0x%x: vdec chnl has not been created ", VDEC_ERR_UNEXIST);
        return (int)VDEC_ERR_UNEXIST;
    }
    // Keeps the index within the channels of the devices present, as callers index g_vdec_chn with
    // it unchecked.
    if (i >= vdec_device_num() * VDEC_CHN_PER_DEV) {
        VDEC_LOG(3, "Error 0x%x: device id %d is out of range[0, %d) ", VDEC_ERR_INVALID_DEVID,
                 (int)(i / VDEC_CHN_PER_DEV), (int)vdec_device_num());
        return (int)VDEC_ERR_INVALID_DEVID;
    }
    *idx = i;
    return 0;
}

// Neither takes a lock nor looks at the channel's state; callers that depend on the state check it
// under the image lock.
static int chn_of_vfmw(s32 vfmw_id, struct vdec_chn **out)
{
    u32 i = 0;
    int r = vdec_chn_of_vfmw(vfmw_id, &i);
    if (r == 0)
        *out = &g_vdec_chn[i];
    return r;
}

// The largest picture a video channel takes: its attribute's size, within
// the largest its standard decodes on this chip.
static void max_pic_wh(const struct vdec_chn *c, u32 *w, u32 *h)
{
    // Types other than PT_H265 get the H.264 limits. An attribute of 0 sets no limit of its own:
    // with a chip width of 4096, an attribute of 1920 gives 1920, while 0 or 8192 gives 4096.
    u32 wmax = c->attr.type == PT_H265 ? g_vdh_h265d_max_width : g_vdh_h264d_max_width;
    u32 hmax = c->attr.type == PT_H265 ? g_vdh_h265d_max_height : g_vdh_h264d_max_height;
    *w = c->attr.pic_width && c->attr.pic_width < wmax ? c->attr.pic_width : wmax;
    *h = c->attr.pic_height && c->attr.pic_height < hmax ? c->attr.pic_height : hmax;
}

// Width and height are compared each with its own limit, so a 1080x1920 picture does not fit a
// 1920x1080 channel. Channels other than video take any size.
static bool pic_fits_chn(const struct vdec_chn *c, u32 w, u32 h)
{
    u32 mw, mh;
    max_pic_wh(c, &mw, &mh);
    return !c->video_chn || (w <= mw && h <= mh);
}

// The largest picture block a channel may ask for: the picture size of the
// largest picture it takes.
static u64 max_pic_size(const struct vdec_chn *c)
{
    // Worked out on a local copy, so the channel's current size is not disturbed. Format and bit
    // depth are taken from that size, which makes the limit comparable with the pictures now
    // decoded.
    struct vdec_frame_size m;
    memset(&m, 0, sizeof(m));
    m.type = c->attr.type;
    if (c->video_chn) {
        max_pic_wh(c, &m.width, &m.height);
    } else {
        m.width = vdec_drv_get_video_max_width();
        m.height = vdec_drv_get_video_max_height();
    }
    m.format = c->frame_size.format;
    m.bit_flag = c->frame_size.bit_flag;
    // 0 stands in the place of the limit, because this call is what computes the limit.
    vdec_update_frame_size(&m, 0);
    return m.pic_size;
}

// Call it after type, width, height, format and bit_flag are set, as max_pic_size reads the last
// two from the same record.
void vdec_chn_update_frame_size(struct vdec_chn *c) { vdec_update_frame_size(&c->frame_size, max_pic_size(c)); }

// Counts the pictures that hold up an adaptation; the pools are remade only at 0. Nodes in the
// user queue are not counted, and those in post-processing are left out when g_vdec_using_vpc is
// 1. The caller holds the image lock.
u32 vdec_query_using_count(const struct vdec_chn *c)
{
    const struct vdec_buf_set *s = &c->bufs;
    u32 n = vdec_buf_count(s, VDEC_Q_BUSY) + vdec_buf_count(s, VDEC_Q_VFMW);
    if (g_vdec_using_vpc != 1)
        n += vdec_buf_count(s, VDEC_Q_VGS) + vdec_buf_count(s, VDEC_Q_VGS_WORKING);
    return n;
}

// ---------------------------------------------------------------- reservation
// Takes a block of `size` from `pool` for the decoder into *ref: 0, or the
// all-ones handle (-1) when the pool has none, or -1 for a missing slot.
static int take_blk(struct vdec_chn *c, u32 pool, u64 size, struct vdec_blk_ref *ref, bool pmv)
{
    // All five slots are checked before the block is taken: with a conversion missing afterwards,
    // the block would be held without a record to give it back by.
    vb_get_blk_fn get = VB_FN(VB_GET_BLK_BY_SIZE_AND_POOL_ID, vb_get_blk_fn);
    vb_h2u32_fn to_pool = VB_FN(VB_HANDLE_TO_POOL_ID, vb_h2u32_fn);
    vb_h2u64_fn to_phys = VB_FN(VB_HANDLE_TO_PHYS, vb_h2u64_fn);
    vb_h2u64_fn to_size = VB_FN(VB_HANDLE_TO_BLK_SIZE, vb_h2u64_fn);
    vb_pool_info_fn info = VB_FN(VB_GET_POOL_INFO, vb_pool_info_fn);
    if (slot_missing((void *)get, "vb_get_blk_by_size_and_pool_id") || slot_missing((void *)to_pool,
        "vb_handle_to_pool_id") || slot_missing((void *)to_phys, "vb_handle_to_phys") ||
        slot_missing((void *)to_size, "vb_handle_to_blk_size") || slot_missing((void *)info, "vb_get_pool_info"))
        return -1;
    // All ones is the id of a pool that does not exist, so no block is asked for.
    u32 h = pool == 0xFFFFFFFFu ? VB_INVALID_HANDLE : get(pool, size, VB_UID_VDEC);
    if (h == VB_INVALID_HANDLE) {
        struct vb_pool_info pi;
        memset(&pi, 0, sizeof(pi));
        pi.pool_id = pool;
        // Tells a pool that is too small from one that is merely empty. Blocks of 3000000 bytes
        // against a request for 3110400 count as a buffer-size error; a pool with large enough
        // blocks but none free does not.
        if (pool != 0xFFFFFFFFu && info(&pi) == 0 && pi.blk_size < size) {
            c->stat.pic_buf_size_err++;
            if (pmv) {
                VDEC_CHN_LOG(3, c, "pool %d vb size %d Byte is not enough for tmv buffer %d Byte!", (int)pool,
                             (int)pi.blk_size, (int)size);
            } else {
                VDEC_CHN_LOG(3, c, "pool %d vb size is not enough for pic buffer!", (int)pool);
                VDEC_CHN_LOG(3, c, "vb size = %lu, pic size = %u, for pic %ux%u bit_width(%d)",
                             (unsigned long)pi.blk_size, (u32)size, c->frame_size.width, c->frame_size.height,
                             (int)c->frame_size.bit_flag);
            }
        }
        return (int)VB_INVALID_HANDLE;
    }
    ref->handle = h;
    ref->pool_id = to_pool(h);
    ref->phys = to_phys(h);
    ref->kva = 0;
    // The block's real size, which may exceed the request. alloc_frame_process compares it with
    // the frame size valid at the time of lending.
    ref->size = (u32)to_size(h);
    return 0;
}

// Reserves a picture block (and a motion-vector block) for the firmware's
// next request; image lock held.
static int get_frame_avalible(struct vdec_chn *c)
{
    // A reservation already made is kept, so the firmware's question and its later request share
    // one pair.
    if (c->frame_avalible)
        return 0;
    // Video channels may have as many pairs out as their pool has blocks; the others get one more
    // than they display, so 3 for a display_frame_num of 2.
    u32 limit = c->video_chn ? c->pic_blk_cnt : c->chn_param.display_frame_num + 1;
    if (c->vb_cnt >= limit) {
        VDEC_LOG(4, "vdec_is_frame_avalible: vb_cnt %d is equal to the max_vb_cnt %u.", (int)c->vb_cnt, limit);
        return (int)VDEC_ERR_BUSY;
    }
    struct vdec_vb_record vb;
    memset(&vb, 0, sizeof(vb));
    int r = take_blk(c, c->pic_pool_id, c->frame_size.pic_size, &vb.pic, false);
    if (r != 0) {
        if (r == (int)VB_INVALID_HANDLE) {
            c->stat.get_pic_vb_fail++;
            VDEC_CHN_LOG(4, c, "get vb fail! no free vb");
        }
        return r;
    }
    u32 t = c->attr.type;
    // The motion-vector block is taken for these types when temporal_mvp_enable is set; otherwise
    // pmv_flag stays 0 and the pmv part is ignored later.
    if ((t == PT_H264 || t == PT_H265 || t == 230u) && c->attr.temporal_mvp_enable) {
        vb.pmv_flag = 1;
        r = take_blk(c, c->pmv_pool_id, c->frame_size.pmv_size, &vb.pmv, true);
        if (r != 0) {
            c->stat.get_tmv_vb_fail++;
            // The picture block goes back, since a reservation is made whole or not at all. vb_cnt
            // has not been raised yet and needs no undoing.
            vb_use_fn sub = VB_FN(VB_USER_SUB, vb_use_fn);
            if (sub)
                sub(vb.pic.pool_id, vb.pic.phys, VB_UID_VDEC);
            VDEC_CHN_LOG(3, c, "get vb(size=%d) for tmv %ux%u fail!", (int)c->frame_size.pmv_size,
                         c->frame_size.width, c->frame_size.height);
            return r;
        }
    }
    // Recorded once both blocks are held, and counted as one in vb_cnt.
    c->alloc_vb = vb;
    c->frame_avalible = 1;
    c->vb_cnt++;
    return 0;
}

// Gives a reserved pair back to its pools; image lock held.
static void put_reserved_pair(struct vdec_chn *c)
{
    // Does nothing without a reservation, so callers need not check first.
    if (!c->frame_avalible)
        return;
    vb_use_fn sub = VB_FN(VB_USER_SUB, vb_use_fn);
    if (!slot_missing((void *)sub, "vb_user_sub")) {
        sub(c->alloc_vb.pic.pool_id, c->alloc_vb.pic.phys, VB_UID_VDEC);
        if (c->alloc_vb.pmv_flag == 1)
            sub(c->alloc_vb.pmv.pool_id, c->alloc_vb.pmv.phys, VB_UID_VDEC);
    }
    memset(&c->alloc_vb, 0, sizeof(c->alloc_vb));
    c->frame_avalible = 0;
    if (c->vb_cnt)
        c->vb_cnt--;
}


// ---------------------------------------------------------------- lending
static int alloc_frame_process(struct vdec_chn *c, struct vfmw_frame_req *req)
{
    // Turns the reservation into a loan; the image lock is held. The firmware's uses are added
    // first, then a node is taken and filled, and the decoder's uses are dropped last, so a block
    // has a user at each step and cannot fall back into its pool halfway.
    if (!c->frame_avalible) {
        VDEC_CHN_LOG(4, c, "frame_avalible is QM_FALSE!");
        return -1;
    }
    struct vdec_vb_record *vb = &c->alloc_vb;
    // A pair smaller than the picture is never lent: the firmware would
    // write past its block.
    if (c->video_chn && (vb->pic.size < c->frame_size.pic_size ||
                         (vb->pmv_flag && vb->pmv.size < c->frame_size.pmv_size))) {
        VDEC_CHN_LOG(3, c, "reserved block of %u bytes too small for pic %ux%u of %u bytes", vb->pic.size,
                     c->frame_size.width, c->frame_size.height, (u32)c->frame_size.pic_size);
        // The pair may have been reserved before the picture size grew. Giving it back lets the
        // next request reserve one of the new size.
        put_reserved_pair(c);
        return -1;
    }
    req->pic_kva = 0;
    req->pic_addr = vb->pic.phys;
    req->pic_size = vb->pic.size;
    req->pmv_kva = 0;
    req->pmv_addr = vb->pmv_flag ? vb->pmv.phys : 0;
    req->pmv_size = vb->pmv_flag ? vb->pmv.size : 0;
    struct vdec_out_buf *ob = (struct vdec_out_buf *)req->out_buf;
    // For these types the out buffer carries the block's address and size. They are set before the
    // record is copied into the node below.
    if (c->attr.type == PT_JPEG || c->attr.type == 1002u) {
        ob->buffer_size = vb->pic.size;
        ob->buffer_addr = vb->pic.phys;
    }
    ob->err_code = 0;
    vb_use_fn add = VB_FN(VB_USER_ADD, vb_use_fn), sub = VB_FN(VB_USER_SUB, vb_use_fn);
    if (c->video_chn) {
        if (slot_missing((void *)add, "vb_user_add") || slot_missing((void *)sub, "vb_user_sub"))
            return -1;
        // When this or a later step fails, the reservation stays with the channel and the next
        // request can use it again.
        if (add(vb->pic.pool_id, vb->pic.phys, VB_UID_VFMW) != 0) {
            VDEC_CHN_LOG(3, c, "add pic vb fail!");
            return -1;
        }
        if (vb->pmv_flag && add(vb->pmv.pool_id, vb->pmv.phys, VB_UID_VFMW) != 0) {
            // The picture's use was already added, so it is taken back to leave the counts as they
            // were.
            sub(vb->pic.pool_id, vb->pic.phys, VB_UID_VFMW);
            VDEC_CHN_LOG(3, c, "add pmv vb fail!");
            return -1;
        }
    }
    struct vdec_frame_node *n = vdec_buf_get(&c->bufs, VDEC_Q_FREE);
    if (!n) {
        // Only a video channel has added firmware uses to undo, and only there has `sub` been
        // checked.
        if (c->video_chn) {
            sub(vb->pic.pool_id, vb->pic.phys, VB_UID_VFMW);
            if (vb->pmv_flag)
                sub(vb->pmv.pool_id, vb->pmv.phys, VB_UID_VFMW);
        }
        VDEC_CHN_LOG(4, c, "get free node fail!");
        return -1;
    }
    // The node comes back from an earlier picture, so its blocks, picture info and out-buffer
    // record are all replaced before it is queued.
    n->vb = *vb;
    memset(n->pic_info, 0, sizeof(n->pic_info));
    // vdec_release_vb lowers vb_cnt for nodes that carry this id.
    u32 mod = QM_ID_VDEC;
    memcpy(n->pic_info + VDEC_PIC_INFO_POOL_OFF, &vb->pic.pool_id, 4);
    memcpy(n->pic_info + VDEC_PIC_INFO_MOD_OFF, &mod, 4);
    n->spare[0] = n->spare[1] = 0;
    copy_vdec_out_buf_data(&n->out_buf, req->out_buf);
    vdec_buf_put(&c->bufs, VDEC_Q_VFMW, n);
    if (c->video_chn) {
        // From now on only the firmware holds the pair.
        sub(vb->pic.pool_id, vb->pic.phys, VB_UID_VDEC);
        if (vb->pmv_flag)
            sub(vb->pmv.pool_id, vb->pmv.phys, VB_UID_VDEC);
    }
    // vb_cnt is not lowered here: the pair is still out, now on the node, and is counted off when
    // its last use ends.
    memset(&c->alloc_vb, 0, sizeof(c->alloc_vb));
    c->frame_avalible = 0;
    return 0;
}

// ---------------------------------------------------------------- firmware callbacks
// Gives the tandra application its complete event for a pending
// adaptation: 1 when it must be told; image lock held.
static int notify_tandra_frame_adapt(struct vdec_chn *c)
{
    // complete_pending makes this one event per adaptation; vdec_process_frame_adapt clears it.
    if (!c->tandra_mode || c->complete_pending)
        return 0;
    // Told too early, the application would find pictures in use and no adaptation would take
    // place.
    if (vdec_query_using_count(c) != 0)
        return 0;
    c->complete_pending = 1;
    return 1;
}

// Takes pictures the application is done with off the user queue, oldest first, with the image
// lock held. It stops at the first one still in use, so a later picture given back earlier waits
// behind it.
void vdec_release_vb(struct vdec_chn *c)
{
    if (c->state != VDEC_CHN_STATE_CREATED || vdec_buf_is_empty(&c->bufs, VDEC_Q_USER))
        return;
    vb_phy_fn to_handle = VB_FN(VB_PHY_TO_HANDLE_WITH_ID, vb_phy_fn);
    vb_cnt_fn total = VB_FN(VB_INQUIRE_TOTAL_USER_CNT, vb_cnt_fn);
    vb_one_cnt_fn one = VB_FN(VB_INQUIRE_ONE_USER_CNT, vb_one_cnt_fn);
    vb_use_fn sub = VB_FN(VB_USER_SUB, vb_use_fn);
    if (!to_handle || !total || !one || !sub)
        return;
    for (;;) {
        struct vdec_frame_node *n = vdec_buf_query(&c->bufs, VDEC_Q_USER);
        if (!n)
            return;
        // The block is looked up by the luma address in the picture info, while the node is found
        // in its queue by vb.pic.phys.
        u64 luma;
        memcpy(&luma, n->pic_info + VDEC_PIC_INFO_LUMA_OFF, 8);
        u32 h = to_handle(n->vb.pic.pool_id, luma);
        if (h == VB_INVALID_HANDLE)
            return;
        int all = total(h);
        // Apart from the firmware's uses, exactly one may remain, the decoder's own. With 3 uses
        // in total, 2 of them the firmware's, the picture is released; with 1 of them the
        // firmware's, someone else still has it.
        if (all - one(h, VB_UID_VFMW) != 1)
            return;
        // Done before the node leaves the queue, so after a failure the node is still there for
        // the next call.
        if (sub(n->vb.pic.pool_id, luma, VB_UID_VDEC) != 0) {
            VDEC_LOG(3, "chn %d sub pic vb fail!", (int)c->chn_id);
            return;
        }
        if (!vdec_buf_find(&c->bufs, VDEC_Q_USER, n->vb.pic.phys, true))
            return;
        u32 mod = module_of(n);
        // With a total of 1 the use just dropped was the last and the pair is no longer out.
        // Otherwise the firmware still has the block, and vdec_release_frame or vdec_set_ref
        // lowers vb_cnt at its last use.
        if (all == 1 && mod == QM_ID_VDEC)
            dec(&c->vb_cnt);
        if (mod == VDEC_MOD_VPC_PIC)
            dec(&c->vpc_vb_cnt);
        vdec_buf_put(&c->bufs, VDEC_Q_FREE, n);
        c->stat.ker_rls++;
    }
}

// The firmware asks this before a request; 0 means a pair is reserved for it.
int vdec_is_frame_avalible(s32 vfmw_id)
{
    struct vdec_chn *c = NULL;
    int r = chn_of_vfmw(vfmw_id, &c);
    if (r != 0)
        return r;
    unsigned long flags;
    vdec_image_lock(c, &flags);
    // Runs first, so blocks the application has just given back can serve this very question.
    vdec_release_vb(c);
    if (c->state != VDEC_CHN_STATE_CREATED)
        r = (int)VDEC_ERR_UNEXIST;
    else if (!pic_fits_chn(c, c->frame_size.width, c->frame_size.height))
        r = VFMW_FRAME_NEVER;  // the stream's pictures are larger than the channel takes
    else if (c->vdec_mem_flag)
        r = (int)VDEC_ERR_BUSY;  // the pools are about to be made again
    else
        r = get_frame_avalible(c);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    return r;
}

// A frame request; with `lend` false (the adaptation's calls) only the size
// is recorded and an adaptation started or told, nothing is lent.
static int alloc_frame(s32 vfmw_id, void *reqp, u32 width, u32 height, u32 bit_depth, bool lend)
{
    struct vdec_chn *c = NULL;
    int r = chn_of_vfmw(vfmw_id, &c);
    if (r != 0)
        return r;
    if (!reqp) {
        VDEC_LOG(3, "Error 0x%x: null ptr ", VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    struct vfmw_frame_req *req = (struct vfmw_frame_req *)reqp;
    // The channel's pools are counted from the references: a count beyond
    // what the firmware can ever hold would size a pool without bound.
    if (req->ref_num > VFMW_MAX_REF_FRAMES) {
        VDEC_CHN_LOG(3, c, "frame request with %u references, at most %u", req->ref_num, VFMW_MAX_REF_FRAMES);
        return -1;
    }
    unsigned long flags;
    vdec_image_lock(c, &flags);
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        return (int)VDEC_ERR_UNEXIST;
    }
    // While the pools wait to be remade nothing is lent.
    if (c->video_chn && c->vdec_mem_flag) {
        // Decided and read under the lock, acted on after it is dropped. A tandra application gets
        // its event once no picture is in use; for other channels the waiter on wait_pic is woken
        // at each such request.
        int tell = notify_tandra_frame_adapt(c);
        bool tandra = c->tandra_mode != 0;
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        if (tell == 1) {
            c->stat.notify_tandra_frame_adapt++;
            c->stat.submit_complete++;
            submit_tandra_event(c, 65);
        } else if (!tandra) {
            osal_wakeup(&c->wait_pic);
        }
        return -1;
    }
    // Depths other than 8 bits share one flag, so a change from 8 to 10 bits counts as a new
    // format even at the same width and height.
    u32 flag = bit_depth != 8 ? 1u : 0u;
    struct vdec_frame_size *fs = &c->frame_size;
    // Counted once a sequence: when a new size is recorded, or a size the
    // channel took gives way to one it does not.
    bool count_err = width != fs->width || height != fs->height || pic_fits_chn(c, fs->width, fs->height);
    if (width != fs->width || height != fs->height || flag != fs->bit_flag) {
        VDEC_CHN_LOG(6, c, "new pic width %u, height %u, bitwidth %u, old pic width %u, height %u, bitwidth %d", width,
                     height, bit_depth, fs->width, fs->height, (int)fs->bit_flag);
        // Field by field rather than a memset: the proc text reads the
        // sizes meanwhile.
        fs->type = c->attr.type;
        fs->width = width;
        fs->height = height;
        fs->format = 1;
        fs->bit_flag = flag;
        vdec_chn_update_frame_size(c);
    }
    // A sequence beyond the channel's size is a picture-size error: no
    // pools are made for it and the firmware gives its pictures up.
    if (!pic_fits_chn(c, width, height)) {
        u32 mw, mh;
        max_pic_wh(c, &mw, &mh);
        // For a channel of 1920x1080, the first 4096x2160 request differs from the recorded size
        // and is counted. The next one equals it, and the recorded size no longer fits, so it is
        // not counted again.
        if (count_err)
            vdec_pic_size_err(c, width, height, mw, mh);
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        return VFMW_FRAME_NEVER;
    }
    if (c->video_chn) {
        // The references, the picture being decoded and those on display: 4 references and a
        // display_frame_num of 2 give 4 + 1 + 2 = 7 blocks.
        u32 cnt = req->ref_num + 1 + c->chn_param.display_frame_num;
        // A change in the count or in either block size calls for new pools. The wanted values are
        // stored here, alloc_frame_buffer creates the pools from them, and this request is refused
        // until that is done.
        if (c->pic_blk_cnt != cnt || c->pic_blk_size != fs->pic_size || c->pmv_blk_size != fs->pmv_size) {
            c->vdec_mem_flag = 1;
            c->stat.need_frame_adapt++;
            c->pic_blk_cnt = cnt;
            c->pmv_blk_cnt = cnt;
            c->pic_blk_size = fs->pic_size;
            c->pmv_blk_size = fs->pmv_size;
            VDEC_CHN_LOG(6, c, ", need realloc frame buf, new frame num = %d, frame size = %d, vdec_mem_flag = %d",
                         (int)cnt, (int)fs->pic_size, (int)c->vdec_mem_flag);
            osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
            return -1;
        }
    }
    // Without `lend` the result is 0 and no pair is reserved, as the size has been recorded and
    // the pools already fit.
    r = lend ? get_frame_avalible(c) : 0;
    if (r == 0 && lend)
        r = alloc_frame_process(c, req);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    return r;
}

// The firmware's frame request: 0 with the blocks filled into the request, VFMW_FRAME_NEVER for a
// size the channel does not take, another nonzero value otherwise.
int vdec_alloc_frame(s32 vfmw_id, void *reqp, u32 width, u32 height, u32 bit_depth)
{
    return alloc_frame(vfmw_id, reqp, width, height, bit_depth, true);
}

// Ends the firmware's use of a decoded picture. The block may live on as a reference or with the
// application; the node in the firmware's queue is freed either way.
int vdec_release_frame(s32 vfmw_id, u64 pic_addr)
{
    struct vdec_chn *c = NULL;
    int r = chn_of_vfmw(vfmw_id, &c);
    if (r != 0)
        return r;
    unsigned long flags;
    vdec_image_lock(c, &flags);
    // Takes the node off the queue. Releasing the same address again finds nothing and returns an
    // error, unless the block has been lent once more.
    struct vdec_frame_node *n = vdec_buf_find(&c->bufs, VDEC_Q_VFMW, pic_addr, true);
    if (!n) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        return (int)VDEC_ERR_BADADDR_USER;
    }
    // A picture never output goes back to the application as an error
    // picture through the firmware's error list.
    if (n->out_buf.out_done == 0 && n->out_buf.err_flag == 0 && (n->out_buf.buffer_addr || !c->video_chn))
        if (submit_vdec_error_out_buffer(c->chn_id, &n->out_buf) != 0)
            VDEC_CHN_LOG(3, c, "submit error out buffer fail");
    vb_use_fn sub = VB_FN(VB_USER_SUB, vb_use_fn);
    // Asked before the uses are dropped below, because the answer describes the counts as they
    // stand now.
    bool last = false;
    if (!sub || !vdec_blk_last_use(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VFMW, &last)) {
        // The node is not lost with its block: it goes back to free.
        vdec_buf_put(&c->bufs, VDEC_Q_FREE, n);
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        VDEC_CHN_LOG(3, c, "can not find in vb pool!");
        return (int)VDEC_ERR_SYS;
    }
    // A failure is logged and the release goes on, so the node still returns to the free queue.
    if (sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VFMW) != 0)
        VDEC_CHN_LOG(3, c, "sub pic vb fail!");
    if (n->vb.pmv_flag == 1 && sub(n->vb.pmv.pool_id, n->vb.pmv.phys, VB_UID_VFMW) != 0)
        VDEC_CHN_LOG(3, c, "sub pmv vb fail!");
    // When a reference or the application still holds the block, the pair stays counted until that
    // use ends.
    if (last)
        dec(&c->vb_cnt);
    vdec_buf_put(&c->bufs, VDEC_Q_FREE, n);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    return 0;
}

// A mark adds a firmware use to a lent picture and records its blocks in ref_vb, which keeps them
// from their pool after vdec_release_frame; mark 0 drops that use. Marking a picture twice takes
// two entries and two uses, and each unmarking removes one.
int vdec_set_ref(s32 vfmw_id, u64 pic_addr, u32 mark)
{
    struct vdec_chn *c = NULL;
    int r = chn_of_vfmw(vfmw_id, &c);
    if (r != 0)
        return r;
    vb_use_fn add = VB_FN(VB_USER_ADD, vb_use_fn), sub = VB_FN(VB_USER_SUB, vb_use_fn);
    if (slot_missing((void *)add, "vb_user_add") || slot_missing((void *)sub, "vb_user_sub"))
        return -1;
    unsigned long flags;
    vdec_image_lock(c, &flags);
    if (mark) {
        struct vdec_frame_node *n = vdec_buf_find(&c->bufs, VDEC_Q_VFMW, pic_addr, false);
        struct vdec_vb_record *slot = NULL;
        // A picture address of 0 marks a free entry. Without a node the search does not start.
        for (u32 i = 0; n && i < VDEC_REF_NUM && !slot; i++)
            if (c->ref_vb[i].pic.phys == 0)
                slot = &c->ref_vb[i];
        if (!n) {
            r = (int)VDEC_ERR_BUSY;
            VDEC_CHN_LOG(3, c, "query vfmw node fail!");
        } else if (!slot) {
            // A full table cannot record the reference, so the use it
            // would carry is not taken: the firmware learns of the refusal.
            r = (int)VDEC_ERR_BUSY;
            VDEC_CHN_LOG(3, c, "vdec_set_ref=1: dpb is full, max ref frame num is %d", (int)VDEC_REF_NUM);
        } else if ((r = add(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VFMW)) != 0) {
            VDEC_CHN_LOG(3, c, "add pic vb fail!");
        } else if (n->vb.pmv_flag == 1 && (r = add(n->vb.pmv.pool_id, n->vb.pmv.phys, VB_UID_VFMW)) != 0) {
            // The pair is held whole or not at all, so a failed motion-vector use takes the
            // picture's use back and no entry is written.
            sub(n->vb.pic.pool_id, n->vb.pic.phys, VB_UID_VFMW);
            VDEC_CHN_LOG(3, c, "add pmv vb fail!");
        } else {
            *slot = n->vb;
        }
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        return r;
    }
    // The answer is needed before the uses are dropped. A picture still in the firmware's queue
    // holds a use of its own, so its unmarking is not the last.
    bool last = false;
    if (!vdec_blk_last_use(c->pic_pool_id, pic_addr, VB_UID_VFMW, &last)) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        VDEC_CHN_LOG(3, c, "can not find in vb pool!");
        return -1;
    }
    struct vdec_vb_record *e = NULL;
    for (u32 i = 0; i < VDEC_REF_NUM && !e; i++)
        if (c->ref_vb[i].pic.phys == pic_addr)
            e = &c->ref_vb[i];
    // An address without an entry has no use to drop, so the call succeeds without doing anything.
    if (!e) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        VDEC_CHN_LOG(3, c, "vdec_set_ref=0: dpb is full, max ref frame num is %d", (int)VDEC_REF_NUM);
        return 0;
    }
    if ((r = sub(e->pic.pool_id, e->pic.phys, VB_UID_VFMW)) != 0) {
        VDEC_CHN_LOG(3, c, "sub pic vb fail!");
    } else if (e->pmv_flag == 1 && (r = sub(e->pmv.pool_id, e->pmv.phys, VB_UID_VFMW)) != 0) {
        VDEC_CHN_LOG(3, c, "sub pmv vb fail!");
    } else {
        // Zeroing the entry makes its picture address 0 and so frees it for the next reference.
        memset(e, 0, sizeof(*e));
        if (last)
            dec(&c->vb_cnt);
    }
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    return r;
}

// Prepares new pools from the size in event 126, ahead of the firmware's first request in that
// size. The image lock must not be held, since alloc_frame takes it.
void vdec_frame_buf_adapt(s32 vfmw_id, const struct vfmw_evt_size *e)
{
    struct vdec_chn *c = NULL;
    if (!e || chn_of_vfmw(vfmw_id, &c) != 0)
        return;
    // The first call records the size and starts an adaptation when the
    // pools do not fit it; the second tells the application. Neither lends:
    // the request is empty and no firmware picture would ever give a pair
    // lent for it back.
    struct vfmw_frame_req req;
    // The second pass finds vdec_mem_flag set by the first and takes the branch that notifies. If
    // the pools already fit, neither pass starts anything.
    for (int i = 0; i < 2; i++) {
        memset(&req, 0, sizeof(req));
        req.ref_num = e->ref_num;
        (void)alloc_frame(vfmw_id, &req, e->width, e->height, e->bit_depth, false);
    }
}

// Does nothing without a firmware channel, and the command's result is not used.
void vdec_wake_vfmw(struct vdec_chn *c)
{
    int fr = 0;
    if (c->video_chn && c->vfmw_chn_id >= 0)
        (void)vdec_vfmw_control(c, VFMW_CID_WAKE_DECODE, NULL, &fr);
}

// ---------------------------------------------------------------- pools
static int create_one_pool(struct vdec_chn *c, const char *fmt, vdec_cnt32 *pool_id, u32 cnt, u64 size, const char *mmz,
                           bool pmv)
{
    // Creates one pool and stores its id; if creation itself fails the id becomes all ones, which
    // the rest of this code reads as no pool.
    vb_create_fn create = VB_FN(VB_CREATE_POOL, vb_create_fn);
    if (!create) {
        VDEC_LOG(3, "Error 0x%x: check function vb_create_pool fail", VDEC_ERR_SYS);
        return (int)VDEC_ERR_SYS;
    }
    // The fixed parts of the two names take 11 characters, which leaves four digits and the
    // terminator: channel 9999 fits, a fifth digit is refused below.
    char name[16];
    int n = snprintf(name, sizeof(name), fmt, (int)c->chn_id);
    if (n < 0 || n >= (int)sizeof(name)) {
        VDEC_CHN_LOG(3, c, "snprintf fail when create %s vb, ret = %d", pmv ? "pmv" : "pic", n);
        return (int)VDEC_ERR_SYS;
    }
    u32 id = 0xFFFFFFFFu;
    int r = create(&id, cnt, size, mmz, name, 0, &c->mem_file, c->chn_id / VDEC_CHN_PER_DEV);
    if (r != 0) {
        VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d create %s private pool fail for 0x%x",
                 VDEC_ERR_NOMEM, c->pid, (int)c->usr_chn_id, (int)(c->chn_id / VDEC_CHN_PER_DEV),
                 (int)(c->chn_id % VDEC_CHN_PER_DEV), pmv ? "pmv" : "pic", (u32)r);
        *pool_id = 0xFFFFFFFFu;
        return (int)VDEC_ERR_NOMEM;
    }
    *pool_id = id;
    VDEC_CHN_LOG(6, c, ", create %s pool success, pool id = %u, cnt = %u, size = %lu", pmv ? "pmv" : "pic", id, cnt,
                 (unsigned long)size);
    return 0;
}

static int alloc_frame_buffer(struct vdec_chn *c)
{
    // Other channels get no private pools here, and that is not an error.
    if (!c->video_chn)
        return 0;
    u32 (*mmz_name)(const struct media_chn *, const char **) =
        VDEC_SLOT(QM_ID_SYS, SYS_GET_MMZ_NAME, u32 (*)(const struct media_chn *, const char **));
    if (!mmz_name) {
        VDEC_LOG(3, "Error 0x%x: check function sys_get_mmz_name fail", VDEC_ERR_SYS);
        return (int)VDEC_ERR_SYS;
    }
    struct media_chn mc = {QM_ID_VDEC, 0, (s32)c->chn_id};
    // Passed on as null when the lookup sets no name.
    const char *mmz = NULL;
    (void)mmz_name(&mc, &mmz);
    int r = create_one_pool(c, "vdec%d_pic_vb", &c->pic_pool_id, c->pic_blk_cnt, c->pic_blk_size, mmz, false);
    // Without temporal_mvp_enable the picture pool is all the channel needs.
    if (r != 0 || !c->attr.temporal_mvp_enable)
        return r;
    r = create_one_pool(c, "vdec%d_pmv_vb", &c->pmv_pool_id, c->pmv_blk_cnt, c->pmv_blk_size, mmz, true);
    if (r != 0) {
        // The picture pool is useless without its partner, so it is destroyed and its id cleared.
        // If that fails the id stays set and the next adaptation tries to destroy it again.
        vb_pool_fn destroy = VB_FN(VB_DESTROY_POOL, vb_pool_fn);
        if (!destroy || destroy(c->pic_pool_id) != 0) {
            VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d destroy pic vb pool fail!", VDEC_ERR_BUSY,
                     c->pid, (int)c->usr_chn_id, (int)(c->chn_id / VDEC_CHN_PER_DEV),
                     (int)(c->chn_id % VDEC_CHN_PER_DEV));
            return (int)VDEC_ERR_BUSY;
        }
        c->pic_pool_id = 0xFFFFFFFFu;
    }
    return r;
}

// Picture blocks of the channel's pool that someone still holds.
static u32 blocks_held(const struct vdec_chn *c)
{
    // A pool of 7 blocks with 5 free gives 2. Without a pool, or when it cannot be asked, the
    // result is 0.
    vb_inq_pool_fn inq = VB_FN(VB_INQUIRE_POOL, vb_inq_pool_fn);
    struct vb_pool_status st;
    if (!inq || c->pic_pool_id == 0xFFFFFFFFu || inq(c->pic_pool_id, &st) != 0)
        return 0;
    return st.blk_cnt - st.free_cnt;
}

// Replaces the pools in order: drop the channel's own uses of the old blocks, destroy, create,
// count again. It takes the image lock for the first and last steps and works on the pools without
// it, so the caller must not hold it.
static int realloc_frame_buffer(struct vdec_chn *c)
{
    unsigned long flags;
    vdec_image_lock(c, &flags);
    // The reserved pair would keep the old pool alive.
    put_reserved_pair(c);
    bool have_sub = VB_FN(VB_USER_SUB, vb_use_fn) != NULL;
    if (have_sub)
        (void)vdec_release_ref_vbs(c, "check function vb_user_sub fail",
                                   "frame buffer adapt, reference given back.");
    else
        VDEC_LOG(3, "check function vb_user_sub fail");
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    // If the references could not be given back, the old pools are left alone and the check below
    // reports them as busy.
    if (have_sub) {
        vb_pool_fn destroy = VB_FN(VB_DESTROY_POOL, vb_pool_fn);
        if (destroy && c->pic_pool_id != 0xFFFFFFFFu) {
            // The id is cleared only when the pool is really gone. If one pool goes and the other
            // stays, the next attempt has just the remaining one to destroy.
            if (destroy(c->pic_pool_id) != 0)
                VDEC_CHN_LOG(3, c, "destroy pic vb pool fail!");
            else
                c->pic_pool_id = 0xFFFFFFFFu;
        }
        if (destroy && c->pmv_pool_id != 0xFFFFFFFFu) {
            if (destroy(c->pmv_pool_id) != 0)
                VDEC_CHN_LOG(3, c, "destroy tmv vb pool fail!");
            else
                c->pmv_pool_id = 0xFFFFFFFFu;
        }
    }
    if (c->pic_pool_id != 0xFFFFFFFFu || c->pmv_pool_id != 0xFFFFFFFFu) {
        // An old pool still in use cannot be replaced: it would be lost.
        VDEC_CHN_LOG(3, c, "old frame pools still in use, not re-created");
        return (int)VDEC_ERR_BUSY;
    }
    int r = alloc_frame_buffer(c);
    vdec_image_lock(c, &flags);
    // Counted from the new pool rather than assumed to be 0. When the creation failed there is no
    // pool and the count is 0.
    c->vb_cnt = blocks_held(c);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    return r;
}

// Remakes the pools when an adaptation is pending and no picture is in use. Returns 10001 after
// doing so for a tandra channel; 0 stands both for nothing to do and for success on other
// channels.
int vdec_process_frame_adapt(s32 idx)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    unsigned long flags;
    vdec_image_lock(c, &flags);
    // The lock is dropped before the pools are replaced, yet nothing is lent meanwhile:
    // vdec_mem_flag stays set, and both firmware callbacks refuse while it is.
    bool possible = c->state == VDEC_CHN_STATE_CREATED && c->video_chn == 1 && c->vdec_mem_flag == 1 &&
                    vdec_query_using_count(c) == 0;
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    if (!possible)
        return 0;
    r = realloc_frame_buffer(c);
    if (r != 0) {
        vdec_image_lock(c, &flags);
        // vdec_mem_flag stays set, so a later call tries again. Clearing complete_pending lets the
        // next frame request send the application its event once more.
        if (c->tandra_mode)
            c->complete_pending = 0;
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        VDEC_CHN_LOG(3, c, "frame buffer adapt fail, ret = %x!", (u32)r);
        return r;
    }
    vdec_image_lock(c, &flags);
    // Lending resumes from here, so it is cleared only after the new pools exist and vb_cnt has
    // been counted again.
    c->vdec_mem_flag = 0;
    c->complete_pending = 0;
    c->stat.frame_adapt_success++;
    bool tandra = c->tandra_mode != 0;
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    // The firmware waits for its next frame request.
    vdec_wake_vfmw(c);
    return tandra ? 10001 : 0;
}
