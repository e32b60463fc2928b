// Reconstruction and reference buffers of an H.265 channel: the channel's
// own video buffer pools (one block each), the frame layout, and the DPB
// that follows the slice header's reference sets so that the core reads the
// same pictures a decoder holds.
#include "h265e_dpb.h"

#include <linux/string.h>

#include <cstdio>

#include "h265e_tile.h"
#include "tenmire.h"
#include "ulvaris.h"
#include "vb.h"

#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

#define H265E_ERR_NO_BUF QM_ERR_CODE(QM_ID_H265E, 0x0D)
#define H265E_ERR_NOT_PERM_ QM_ERR_CODE(QM_ID_H265E, 0x09)
#define H265E_ERR_NO_MEM_ QM_ERR_CODE(QM_ID_H265E, 0x0C)
#define H265E_ERR_NOT_READY_ QM_ERR_CODE(QM_ID_H265E, 0x10)

// Works for any non-zero step, not just powers of two, since it divides and multiplies: 1080
// rounded to 16 gives 1088.
static u32 round_up(u32 v, u32 a) { return (v + a - 1) / a * a; }

// Fills in the strides and plane sizes from width and height, which the caller sets first. For
// 1920x1080 the stride is 1920, luma takes 1088 * 1920 = 2088960 bytes and chroma 1044480.
void h265e_get_frm_size_8bit(struct h265e_frm_size *fs, u32 ratio)
{
    if (ratio < 70 || ratio > 100)
        H265E_LOG(4, "frame_buf_ratio %u should be in [70, 100], use default value 100 instead!\n", ratio);
    u32 w = fs->width, h = fs->height;
    fs->luma_stride = fs->chroma_stride = round_up(w, 64);
    fs->luma_size = round_up(h, 16) * fs->luma_stride;
    // Chroma shares the luma stride but has half the lines, hence half the bytes.
    fs->chroma_size = fs->luma_size / 2;
    fs->reserved = 0;
    fs->luma_hdr_size = fs->chroma_hdr_size = 0;
    fs->tmv_size = h265e_drv_get_tmv_size(w, h);
    fs->pme_size = h265e_drv_get_pme_size(w, h);
    fs->pme_info_size = h265e_drv_get_pme_info_size(w, h);
    // These two totals are the smallest block sizes h265e_dpb_get_new_frm accepts: one block holds
    // the picture planes, the other the motion data.
    fs->pic_size = fs->luma_hdr_size + fs->chroma_hdr_size + fs->luma_size + fs->chroma_size;
    fs->info_size = fs->tmv_size + fs->pme_size + fs->pme_info_size;
}

// The tables hold untyped pointers, so each index must match the signature of the member it is
// cast to; the compiler cannot check this.
void h265e_vb_ops_bind(struct h265e_vb_ops *o, void **vb, void **sys)
{
    // Entries of a table that is not passed stay null, which the pool and DPB code tests for
    // before calling.
    memset(o, 0, sizeof(*o));
    if (vb) {
        o->create = (decltype(o->create))vb[VB_CREATE_POOL];
        o->destroy = (decltype(o->destroy))vb[VB_DESTROY_POOL];
        o->get_blk = (decltype(o->get_blk))vb[VB_GET_BLK_BY_POOL_ID];
        o->handle_to_pool_id = (decltype(o->handle_to_pool_id))vb[VB_HANDLE_TO_POOL_ID];
        o->handle_to_phys = (decltype(o->handle_to_phys))vb[VB_HANDLE_TO_PHYS];
        o->handle_to_blk_size = (decltype(o->handle_to_blk_size))vb[VB_HANDLE_TO_BLK_SIZE];
        o->user_sub = (decltype(o->user_sub))vb[VB_USER_SUB];
    }
    if (sys)
        o->mmz_name = (decltype(o->mmz_name))sys[SYS_GET_MMZ_NAME];
}

// Must run before pools are created: alloc_pools skips any id other than H265E_POOL_NONE as a pool
// that already exists.
void h265e_rcn_ctx_init(struct h265e_rcn_ctx *c)
{
    for (u32 i = 0; i < H265E_RCN_POOLS; i++)
        c->pic_pool[i] = c->info_pool[i] = H265E_POOL_NONE;
}

// ---------------------------------------------------------------- pools
static void destroy_pool(struct h265e_rcn_ctx *c, u32 *id)
{
    if (*id == H265E_POOL_NONE)
        return;
    // The id is cleared whether or not the destroy call succeeds, so a failed pool is not tried
    // again and its place counts as empty.
    if (!c->vb.destroy)
        H265E_LOG(3, "[Info]:call_vb_destroy_pool function is NULL!\n");
    else if (c->vb.destroy(*id) != 0)
        H265E_LOG(3, "destroy vb pool %u fail!\n", *id);
    *id = H265E_POOL_NONE;
}

// Creates pools 0..n-1 of `pools` that do not exist yet, one block of
// `size` each; on a failure the pools this call made are destroyed again.
static u32 alloc_pools(struct h265e_rcn_ctx *c, u32 *pools, u32 n, u32 size, bool pic)
{
    // Only source 2 has its pools created and destroyed here; for other sources this succeeds
    // without making anything.
    if (c->vb_source != 2)
        return 0;
    if (n > H265E_RCN_POOLS)
        n = H265E_RCN_POOLS;
    const char *mmz = NULL;
    struct media_chn mc = {QM_ID_VENC, 0, (s32)c->chn_id};
    if (!c->vb.mmz_name || c->vb.mmz_name(&mc, &mmz) != 0) {
        // The channel id packs device and channel: 258 is device 1, channel 2.
        H265E_LOG(3, "device:%d chnl:%d,Get mmz name fail!\n", (int)(c->chn_id / 256), (int)(c->chn_id % 256));
        return H265E_ERR_NOT_READY_;
    }
    // Marks the pools made by this call, so that the undo below leaves alone those which existed
    // before.
    bool made[H265E_RCN_POOLS] = {};
    bool ok = true;
    for (u32 i = 0; i < n && ok; i++) {
        // Lets a later call with a larger count add just the missing pools: with 0 to 2 present
        // and n = 4, only pool 3 is created.
        if (pools[i] != H265E_POOL_NONE)
            continue;
        // The fixed text takes 9 characters and the terminator one, which leaves 5 digits for
        // channel and pool together. A longer name is cut and logged, but the pool is still
        // created under the cut name.
        char name[15];
        int r = snprintf(name, sizeof(name), pic ? "h265e%d_Rcn%d" : "h265e%d_inf%d", (int)c->chn_id, (int)i);
        if (r < 0 || r >= (int)sizeof(name))
            H265E_LOG(3, "snprintf_s fail!, ret = %d\n", r);
        if (pic)
            H265E_LOG(7, "h265e_alloc_rcn_ref_pic_buf max_rcn_frm_size is %u.\n", size);
        if (!c->vb.create) {
            H265E_LOG(3, "[Info]:call_vb_create_pool function is NULL!\n");
            ok = false;
            break;
        }
        u32 id = H265E_POOL_NONE;
        if (c->vb.create(&id, 1, size, mmz, name, 0, c->mfile, c->chn_id / 256) != 0) {
            ok = false;
            break;
        }
        pools[i] = id;
        made[i] = true;
    }
    if (ok)
        return 0;
    for (u32 i = 0; i < H265E_RCN_POOLS; i++)
        if (made[i])
            destroy_pool(c, &pools[i]);
    if (pic)
        H265E_LOG(3, "malloc vb for RCN and REF failed! \n");
    else
        H265E_LOG(3, "malloc vb for PicInfo failed!\n");
    return H265E_ERR_NO_MEM_;
}

u32 h265e_alloc_rcn_ref_pic_info_buf(struct h265e_rcn_ctx *c, u32 n)
{
    return alloc_pools(c, c->info_pool, n, c->max_info_size, false);
}

u32 h265e_alloc_rcn_ref_pic_buf(struct h265e_rcn_ctx *c, u32 n)
{
    return alloc_pools(c, c->pic_pool, n, c->max_pic_size, true);
}

// One pool more than there are references, because the picture being reconstructed needs blocks
// while its references are still held.
u32 h265e_init_rcn_ref_buf(struct h265e_rcn_ctx *c, u32 ref_num)
{
    // Remembers which info pools existed, so a failure in the second step can undo the first. The
    // picture pools need no such undo here, as alloc_pools removes its own on failure.
    u32 before[H265E_RCN_POOLS];
    memcpy(before, c->info_pool, sizeof(before));
    u32 r = h265e_alloc_rcn_ref_pic_info_buf(c, ref_num + 1);
    if (r != 0) {
        H265E_LOG(3, "h265e_alloc_rcn_ref_pic_info_buf failed!");
        return r;
    }
    r = h265e_alloc_rcn_ref_pic_buf(c, ref_num + 1);
    if (r != 0) {
        H265E_LOG(3, "h265e_alloc_rcn_ref_pic_buf failed!");
        for (u32 i = 0; i < H265E_RCN_POOLS; i++)
            if (before[i] == H265E_POOL_NONE)
                destroy_pool(c, &c->info_pool[i]);
    }
    return r;
}

// Destroys the info pools from index `first` upward and keeps the lower ones; the picture pools
// are not touched.
void h265e_free_rcn_ref_pic_info_buf(struct h265e_rcn_ctx *c, u32 first)
{
    if (c->vb_source != 2)
        return;
    for (u32 i = first; i < H265E_RCN_POOLS; i++)
        destroy_pool(c, &c->info_pool[i]);
}

void h265e_free_rcn_ref_buf(struct h265e_rcn_ctx *c)
{
    // Pools from another source were not created here, so they must not be destroyed here.
    if (c->vb_source != 2)
        return;
    for (u32 i = 0; i < H265E_RCN_POOLS; i++) {
        destroy_pool(c, &c->pic_pool[i]);
        destroy_pool(c, &c->info_pool[i]);
    }
}

// Tries the pools in order until one yields a block. A channel's own pool has a single block, so a
// pool whose block is in use fails and the next one is asked. Success returns 0; failure returns
// VB_INVALID_HANDLE itself instead of an error code.
static u32 get_vb(struct h265e_rcn_ctx *c, const u32 *pools, u32 *handle, u32 *pool, u64 *addr, u64 *size, bool pic)
{
    *handle = VB_INVALID_HANDLE;
    if (c->vb.get_blk && c->vb.handle_to_pool_id && c->vb.handle_to_phys && c->vb.handle_to_blk_size) {
        for (u32 i = 0; i < H265E_RCN_POOLS; i++) {
            if (pools[i] == H265E_POOL_NONE)
                continue;
            // The block is taken under H265E_VB_UID, and has to be given back through user_sub
            // with the same user id, as drop and put_blocks do.
            u32 h = c->vb.get_blk(pools[i], H265E_VB_UID);
            if (h == VB_INVALID_HANDLE)
                continue;
            *handle = h;
            *pool = c->vb.handle_to_pool_id(h);
            *addr = c->vb.handle_to_phys(h);
            *size = c->vb.handle_to_blk_size(h);
            return 0;
        }
    }
    if (pic)
        H265E_LOG(4, "get vb for rcn pic fail!\n");
    else
        H265E_LOG(3, "get vb for rcn pic fail!\n");
    return *handle;
}

u32 h265e_get_rcn_pic_vb(struct h265e_rcn_ctx *c, u32 *handle, u32 *pool, u64 *addr, u64 *size)
{
    return get_vb(c, c->pic_pool, handle, pool, addr, size, true);
}

u32 h265e_get_rcn_info_vb(struct h265e_rcn_ctx *c, u32 *handle, u32 *pool, u64 *addr, u64 *size)
{
    return get_vb(c, c->info_pool, handle, pool, addr, size, false);
}

// Adapts the DPB to a new reference count, creating missing pools first when it grows. The
// capacity changes only after that succeeded, so a failure leaves the old one in force.
u32 h265e_dpb_fit_refs(struct h265e_rcn_ctx *c, u32 ref_num)
{
    struct h265e_dpb *d = &c->dpb;
    if (ref_num + 1 > d->capacity && c->vb_source == 2) {
        // One call may add at most two entries. With capacity 3, ref_num 4 passes (4 - 3 = 1) and
        // ref_num 5 is refused. The outer test ensures ref_num is not below the capacity, so the
        // unsigned difference does not wrap.
        if (ref_num - d->capacity > 1) {
            H265E_LOG(3, "device:%d chnl:%d,RefFrmCnt(%d) err!\n", (int)(c->chn_id / 256), (int)(c->chn_id % 256),
                      (int)(ref_num - d->capacity + 1));
            return H265E_ERR_NO_BUF;
        }
        if (h265e_init_rcn_ref_buf(c, ref_num) != 0) {
            H265E_LOG(3, "Init RcnRef BUF Err! \n");
            return H265E_ERR_NOT_PERM_;
        }
    }
    // The capacity may also shrink here. Pools and entries above it are left as they are, which is
    // why flush and unmark look past the capacity.
    d->capacity = ref_num + 1;
    return 0;
}

// ---------------------------------------------------------------- DPB
static u32 scan_limit(const struct h265e_dpb *d) { return d->capacity < H265E_DPB_FRAMES ? d->capacity : H265E_DPB_FRAMES; }

// Either block counts, because with shared_rcn an entry owns an info block but no picture block.
static bool held(const struct h265e_dpb_frm *f)
{
    return f->pic_pool != H265E_POOL_NONE || f->info_pool != H265E_POOL_NONE;
}

// Gives an entry's blocks back to their pools and frees it.
static void drop(struct h265e_rcn_ctx *c, struct h265e_dpb_frm *f, bool clear_ref_num, const char *who)
{
    // The reference marks go even when the entry has no blocks, so dropping an empty entry is
    // harmless and does not touch the counters.
    f->is_ref = 0;
    f->is_long_term = 0;
    if (clear_ref_num)
        f->ref_num = 0;
    if (!held(f))
        return;
    if (f->pic_pool != H265E_POOL_NONE && (!c->vb.user_sub || c->vb.user_sub(f->pic_pool, f->pic_addr, H265E_VB_UID) != 0))
        H265E_LOG(3, "%s: vb sub fail for 0x%x!\n", who, (u32)f->pic_addr);
    if (f->info_pool != H265E_POOL_NONE &&
        (!c->vb.user_sub || c->vb.user_sub(f->info_pool, f->info_addr, H265E_VB_UID) != 0))
        H265E_LOG(3, "%s: vb sub fail for 0x%x!\n", who, (u32)f->info_addr);
    // With the pool ids cleared, held() turns false; a second drop cannot return the same blocks
    // or lower `used` twice.
    f->pic_pool = f->info_pool = H265E_POOL_NONE;
    f->pic_handle = f->info_handle = VB_INVALID_HANDLE;
    if (c->dpb.used > 0)
        c->dpb.used--;
    // A dropped entry must not stay the current one, or a later insert would publish a picture
    // without blocks.
    if (c->dpb.cur == (s32)f->index)
        c->dpb.cur = -1;
}

// Blocks held from earlier use are forgotten here, not returned, so they have to be flushed
// beforehand.
void h265e_dpb_init(struct h265e_rcn_ctx *c, u32 capacity)
{
    struct h265e_dpb *d = &c->dpb;
    for (u32 i = 0; i < H265E_DPB_FRAMES; i++) {
        memset(&d->frm[i], 0, sizeof(d->frm[i]));
        d->frm[i].index = i;
        // held() compares with H265E_POOL_NONE, so the ids are set explicitly after the memset;
        // the flush below then finds no blocks to return.
        d->frm[i].pic_pool = d->frm[i].info_pool = H265E_POOL_NONE;
        d->frm[i].pic_handle = d->frm[i].info_handle = VB_INVALID_HANDLE;
    }
    d->capacity = capacity;
    d->used = d->peak = 0;
    d->cur = -1;
    (void)h265e_dpb_flush(c);
}

int h265e_dpb_flush(struct h265e_rcn_ctx *c)
{
    struct h265e_dpb *d = &c->dpb;
    // Every entry that holds blocks, also beyond a capacity that shrank.
    for (u32 i = 0; i < H265E_DPB_FRAMES; i++)
        if (i < scan_limit(d) || held(&d->frm[i]))
            drop(c, &d->frm[i], true, __func__);
    d->ref0 = d->ref1 = -1;
    d->cur = -1;
    return 0;
}

static bool in_list(u32 poc, const u32 *list, u32 n)
{
    // At most four entries are read, whatever count is passed.
    for (u32 i = 0; i < n && i < 4; i++)
        if (list[i] == poc)
            return true;
    return false;
}

// Matches the DPB against the slice header's reference sets: entries named there stay, all others
// within the capacity give up their blocks. Run it before h265e_dpb_get_new_frm, which needs the
// freed entries and reads ref0 and ref1.
void h265e_dpb_generate_ref_list(struct h265e_rcn_ctx *c, const struct h265e_slice_hdr *h)
{
    struct h265e_dpb *d = &c->dpb;
    u32 n = scan_limit(d);
    bool kept[H265E_DPB_FRAMES] = {};
    s32 list[H265E_DPB_FRAMES];
    u32 cnt = 0;
    // Room for 16 negative, 2 long-term and 16 positive pictures. Their order in this table
    // decides which references become ref0 and ref1.
    struct want {
        u32 poc, used, lt;
    } w[34];
    u32 nw = 0;
    for (u32 i = 0; i < h->num_negative_pics && i < 16; i++)
        w[nw++] = {h->negative_poc[i], h->used_s0[i], 0};
    for (u32 i = 0; i < h->num_long_term_pics && i < 2; i++)
        w[nw++] = {h->long_term_poc[i], h->used_lt[i], 1};
    for (u32 i = 0; i < h->num_positive_pics && i < 16; i++)
        w[nw++] = {h->positive_poc[i], h->used_s1[i], 0};
    for (u32 k = 0; k < nw; k++) {
        for (u32 i = 0; i < n; i++) {
            struct h265e_dpb_frm *f = &d->frm[i];
            if (f->is_ref != 1 || f->poc != w[k].poc)
                continue;
            // A listed picture is kept even if the current one does not use it, since later
            // pictures may; only used ones enter the list. Example: slot 0 holds POC 4 and slot 1
            // POC 5. Negative POCs {5, 4}, both used, give list {1, 0}, so ref0 is slot 1 and ref1
            // slot 0.
            kept[i] = true;
            f->is_long_term = w[k].lt;
            if (w[k].used && cnt < H265E_DPB_FRAMES)
                list[cnt++] = (s32)i;
        }
    }
    for (u32 i = 0; i < n; i++) {
        if (kept[i] && in_list(d->frm[i].poc, h->saved_unmark_poc, h->saved_unmark_cnt))
            H265E_LOG(3, "ref frame should not be unmark k %d, i %d, POC %d", (int)i, (int)i, (int)d->frm[i].poc);
    }
    for (u32 i = 0; i < n; i++)
        if (!kept[i])
            drop(c, &d->frm[i], false, "h265e_dpb_generate_ref_list");
    d->ref0 = cnt > 0 ? list[0] : 0;
    d->ref1 = cnt > 1 ? list[1] : -1;
}

// Returns blocks that are not yet stored in a DPB entry, where drop cannot be used. A pool id of
// H265E_POOL_NONE skips that block.
static void put_blocks(struct h265e_rcn_ctx *c, u32 pic_pool, u64 pic_addr, u32 info_pool, u64 info_addr)
{
    if (!c->vb.user_sub)
        return;
    if (pic_pool != H265E_POOL_NONE)
        (void)c->vb.user_sub(pic_pool, pic_addr, H265E_VB_UID);
    if (info_pool != H265E_POOL_NONE)
        (void)c->vb.user_sub(info_pool, info_addr, H265E_VB_UID);
}

// Takes an info block, then a picture block, then a free entry, and makes it the current picture.
// Each failure on the way gives back what was already taken. The entry is not a reference until
// h265e_dpb_insert_frm publishes it.
int h265e_dpb_get_new_frm(struct h265e_rcn_ctx *c, u32 pic_kind, u32 num_pic_total_curr)
{
    struct h265e_dpb *d = &c->dpb;
    const struct h265e_frm_size *fs = &c->fs;
    int dev = (int)(c->chn_id / 256), chn = (int)(c->chn_id % 256);
    // A picture left from a frame that was not kept gives its blocks back.
    if (d->cur >= 0 && d->frm[d->cur].is_ref == 0)
        drop(c, &d->frm[d->cur], true, __func__);
    d->cur = -1;
    if (c->vb_source == 3 && (c->pic_pool[0] == H265E_POOL_NONE || c->info_pool[0] == H265E_POOL_NONE)) {
        H265E_LOG(3, "UserVB, chn %d not attach any pool!\n", (int)c->chn_id);
        return -1;
    }
    u32 ih, ipool = H265E_POOL_NONE;
    u64 iaddr = 0, isize = 0;
    u32 r = h265e_get_rcn_info_vb(c, &ih, &ipool, &iaddr, &isize);
    if (r != 0) {
        H265E_LOG(3, "device %d chn %d Get Rcn PicInfoVb err!\n", dev, chn);
        return (int)r;
    }
    // A block can come from a pool that was not sized for the present frame, so its real size is
    // checked before use.
    if (isize < fs->info_size) {
        put_blocks(c, H265E_POOL_NONE, 0, ipool, iaddr);
        H265E_LOG(3, "size picinfo:%d, vb size picinfo:%d is not enough!\n", (int)fs->info_size, (int)isize);
        return -1;
    }
    u32 ph = VB_INVALID_HANDLE, ppool = H265E_POOL_NONE;
    u64 paddr = 0, psize = 0;
    // With a shared reconstruction no picture block is taken: the pool id stays H265E_POOL_NONE
    // and the plane addresses count from 0.
    if (!c->shared_rcn) {
        r = h265e_get_rcn_pic_vb(c, &ph, &ppool, &paddr, &psize);
        if (r != 0) {
            put_blocks(c, H265E_POOL_NONE, 0, ipool, iaddr);
            H265E_LOG(3, "device %d chn %d Get Rcn PicVb err!\n", dev, chn);
            return (int)r;
        }
        if (psize < fs->pic_size) {
            put_blocks(c, ppool, paddr, ipool, iaddr);
            H265E_LOG(3, "size pic:%d, vb size :%d is not enough!\n", (int)fs->pic_size, (int)psize);
            return -1;
        }
    }
    s32 slot = -1;
    for (u32 i = 0; i < scan_limit(d); i++) {
        // Both tests are needed: an entry may hold blocks without being a reference yet, and
        // overwriting it would lose them.
        if (d->frm[i].is_ref == 0 && !held(&d->frm[i])) {
            slot = (s32)i;
            break;
        }
    }
    if (slot < 0) {
        put_blocks(c, ppool, paddr, ipool, iaddr);
        return -1;
    }
    struct h265e_dpb_frm *f = &d->frm[slot];
    f->pic_handle = ph;
    f->pic_pool = ppool;
    f->pic_addr = paddr;
    f->info_handle = ih;
    f->info_pool = ipool;
    f->info_addr = iaddr;
    f->width = fs->width;
    f->height = fs->height;
    f->luma_stride = fs->luma_stride;
    f->chroma_stride = fs->chroma_stride;
    f->reserved = fs->reserved;
    f->chroma_hdr_size = fs->chroma_hdr_size;
    f->cmp_mode = 0;
    f->luma_hdr_addr = 0;
    f->chroma_hdr_addr = f->luma_hdr_addr + fs->luma_hdr_size;
    // Planes follow each other in the picture block. With empty headers luma starts at the block's
    // address, and for 1920x1080 chroma lies 2088960 bytes further on.
    f->luma_addr = paddr + fs->luma_hdr_size + fs->chroma_hdr_size;
    f->chroma_addr = f->luma_addr + fs->luma_size;
    // The info block is split in this order: tmv, pme info, pme. The three sizes add up to
    // info_size, which was checked above.
    f->tmv_addr = iaddr;
    f->pme_info_addr = f->tmv_addr + fs->tmv_size;
    f->pme_addr = f->pme_info_addr + fs->pme_info_size;
    f->ref_num = num_pic_total_curr;
    f->ref[0] = {0, 0, 0, 0};
    f->ref[1] = {0, 0, 0, 0};
    d->used++;
    if (d->peak < d->used)
        d->peak = d->used;
    d->cur = slot;
    // These two kinds leave with both reference descriptors zero, and their reference count is not
    // checked.
    if (pic_kind == 4 || pic_kind == 5)
        return 0;
    if (f->ref_num == 1 || f->ref_num == 2) {
        const struct h265e_dpb_frm *r0 = &d->frm[d->ref0 >= 0 ? d->ref0 : 0];
        f->ref[0] = {r0->is_ref, r0->is_long_term, 1, r0->poc};
        // With two references the selectors are always opposite. A short-term ref0 gives 1 and 0,
        // a long-term ref0 gives 0 and 1; a single reference keeps 1.
        if (f->ref_num == 2) {
            f->ref[0].selector = r0->is_long_term ? 0 : 1;
            if (d->ref1 >= 0) {
                const struct h265e_dpb_frm *r1 = &d->frm[d->ref1];
                f->ref[1] = {r1->is_ref, r1->is_long_term, f->ref[0].selector ? 0u : 1u, r1->poc};
            } else {
                f->ref[1].selector = f->ref[0].selector ? 0 : 1;
            }
        }
        return 0;
    }
    // The blocks already belong to the entry, so drop is the way back here: it also lowers `used`
    // and resets `cur`.
    drop(c, f, true, __func__);
    H265E_LOG(3, "dpb->rcn_frm->ref_num:%u is invalid\n", num_pic_total_curr);
    return -1;
}

// Publishes the current picture under its POC, so later reference sets can find it. Clearing `cur`
// ends its time as the pending picture; with none pending nothing happens.
void h265e_dpb_insert_frm(struct h265e_rcn_ctx *c, u32 poc)
{
    struct h265e_dpb *d = &c->dpb;
    if (d->cur < 0)
        return;
    struct h265e_dpb_frm *f = &d->frm[d->cur];
    f->is_ref = 1;
    f->is_long_term = 0;
    f->poc = poc;
    d->cur = -1;
}

// Undoes h265e_dpb_get_new_frm for a picture that is not to be kept. One already inserted is a
// reference and stays.
void h265e_dpb_drop_cur(struct h265e_rcn_ctx *c)
{
    struct h265e_dpb *d = &c->dpb;
    if (d->cur >= 0 && d->frm[d->cur].is_ref == 0)
        drop(c, &d->frm[d->cur], true, __func__);
    d->cur = -1;
}

void h265e_dpb_unmark(struct h265e_rcn_ctx *c, const struct h265e_slice_hdr *h)
{
    struct h265e_dpb *d = &c->dpb;
    for (u32 k = 0; k < h->unmark_cnt && k < 4; k++) {
        // Goes through all entries rather than up to the capacity, so a reference above a capacity
        // that shrank is released too.
        for (u32 i = 0; i < H265E_DPB_FRAMES; i++) {
            struct h265e_dpb_frm *f = &d->frm[i];
            if (f->is_ref == 1 && f->poc == h->unmark_poc[k] && held(f)) {
                drop(c, f, true, __func__);
                f->luma_addr = 0;
            }
        }
    }
    // This check only logs; a `need` of 0 turns it off.
    u32 n = h265e_dpb_held(c);
    if (n >= d->need && d->need != 0)
        H265E_LOG(3, "H265 DPB use more frames(%d) than need(%d)!\n", (int)n, (int)d->need);
}

// Counts from the entries' pool ids instead of trusting `used`, and includes entries above the
// present capacity.
u32 h265e_dpb_held(const struct h265e_rcn_ctx *c)
{
    u32 n = 0;
    for (u32 i = 0; i < H265E_DPB_FRAMES; i++)
        n += held(&c->dpb.frm[i]) ? 1 : 0;
    return n;
}
