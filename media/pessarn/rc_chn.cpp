// Rate-control channel lifecycle: creation, destruction, reset, attribute
// changes, IDR requests, and the growth and deferred release of the
// statistics buffers (allocated outside the channel lock, installed under
// it, freed after it).
#include "rc_internal.h"

#ifdef PESSARN_TEST_SEAM
static u32 s_fail_alloc;
void rc_test_fail_alloc(u32 n) { __atomic_store_n(&s_fail_alloc, n, __ATOMIC_RELAXED); }
EXPORT_SYMBOL(rc_test_fail_alloc);
#endif

static void *rc_buf_alloc(u32 size)
{
#ifdef PESSARN_TEST_SEAM
    u32 n = __atomic_load_n(&s_fail_alloc, __ATOMIC_RELAXED);
    if (n) {
        __atomic_store_n(&s_fail_alloc, n - 1, __ATOMIC_RELAXED);
        return nullptr;
    }
#endif
    return osal_vmalloc(size);
}
static void rc_buf_free(void *p)
{
    if (p)
        osal_vfree(p);
}

static u32 rc_round_4k(u64 v) { return (u32)((v + 4095) & ~4095ull); }

static u32 rc_gop_len_of(const struct rc_inner_attr *a)
{
    return rc_is_smart(a->gop_mode) ? a->bg_interval : a->gop;
}

// Part sizes in bytes an attribute needs.
static void rc_common_need(const struct rc_inner_attr *a, u64 *bits, u64 *gop)
{
    *bits = 8ull * a->stat_time * a->src_frame_rate;
    *gop = 8ull * rc_gop_len_of(a);
}
static void rc_cvbr_need(const struct rc_inner_attr *a, u64 *lt, u64 *st)
{
    *lt = 8ull * a->word17;
    *st = 8ull * a->word16 * a->src_frame_rate;
}

void rc_pic_size(struct rc_chn_ctx *c, u32 w, u32 h)
{
    c->width = w;
    c->height = h;
    if (c->attr.payload == 265) {
        c->blk_cnt = ((w + 63) / 64) * ((h + 63) / 64);
        c->blk_rows = (h + 63) / 64;
    } else {
        c->blk_cnt = ((w + 15) / 16) * ((h + 15) / 16);
        c->blk_rows = (h + 15) / 16;
    }
    c->blk8_cnt = ((w + 7) / 8) * ((h + 7) / 8);
}

void rc_detect_defaults(struct rc_chn_ctx *c)
{
    static const u8 tab[16] = {0, 0, 0, 0, 3, 3, 5, 5, 8, 8, 8, 15, 20, 20, 25, 25};
    for (int k = 0; k < 4; k++) {
        struct rc_detect_set *d = &c->det[k];
        memset(d, 0, sizeof(*d));
        d->flag1 = 1;
        d->value100 = 100;
        d->flag2 = 1;
        d->flag3 = 1;
        d->v12a = 12;
        d->v12b = 12;
        d->flag4 = 1;
        d->value0 = 0;
        d->bytes3[0] = 5;
        d->bytes3[1] = 5;
        d->bytes3[2] = 8;
        memcpy(d->tab, tab, 16);
        memset(d->en16, 1, 16);
        d->tail[0] = 8;
        d->tail[1] = 8;
        d->tail[2] = 2;
        d->tail[3] = 0;
        d->tail[4] = 8;
        d->byte0 = 0;
        d->c10 = 10;
        d->c4 = 4;
        d->c51 = 51;
    }
}

static void rc_lost_defaults(struct rc_chn_ctx *c)
{
    c->lost_en = 0;
    c->lost_thr = 0x5000000;
    c->lost_strategy = 0;
    c->enc_gap = 0;
}

static void rc_super_defaults(struct rc_chn_ctx *c)
{
    c->sf_mode = 0;
    c->sf_thr_i = 500000;
    c->sf_thr_p = 500000;
    c->sf_thr_b = 500000;
    c->sf_priority = 1;
}

static void rc_latch_gop(struct rc_chn_ctx *c)
{
    c->lat_b_frm_num = c->attr.b_frm_num;
    c->lat_sp_interval = c->attr.sp_interval;
    c->lat_bg_interval = c->attr.bg_interval;
    c->lat_gop = c->attr.gop;
}

// The frame state a creation, reset and full attribute change start from.
static void rc_frame_state_clear(struct rc_chn_ctx *c)
{
    c->state = 0;
    c->frame_index = 0;
    c->bg_cnt = 0;
    c->bg_active = 0;
    c->last_seq = RC_SEQ_NONE;
    c->frame_type = RC_FRAME_NONE;
    c->prev_type = RC_FRAME_NONE;
    c->ins_bitrate = 0;
    c->ins_framerate = 0;
    c->hw_dirty = 1;
    c->frame_cnt = 0;
    c->last_bits = 0;
    c->i_aux[0] = 0;
    c->i_aux[1] = 0;
    c->restart = 1;
}

// ---------------------------------------------------------------- create, destroy, reset
u32 rc_create_chn(u32 chn, struct rc_create_info *info)
{
    if (!info || !info->rc_attr || !info->gop_attr || !info->param) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    u32 ret = rc_chk_chn(chn);
    if (ret)
        return ret;
    if (rc_get_ctx(chn)) {
        RC_LOG(3, "the device %d chn %d has been created!", chn / RC_CHN_PER_DEV, chn % RC_CHN_PER_DEV);
        return RC_ERR_EXIST;
    }
    struct rc_inner_attr ia = {};
    ret = rc_trans_attr(info->rc_attr, info->gop_attr, &ia);
    if (ret) {
        RC_LOG(3, "device %d chn %d trans users attr to interal attr err. ", chn / RC_CHN_PER_DEV,
               chn % RC_CHN_PER_DEV);
        return ret;
    }
    ret = rc_check_com_attr(&ia);
    if (ret) {
        RC_LOG(3, "device %d chn %d check user rc attr err. ", chn / RC_CHN_PER_DEV, chn % RC_CHN_PER_DEV);
        return ret;
    }
    struct rc_chn_ctx *c = static_cast<struct rc_chn_ctx *>(osal_vmalloc(sizeof(struct rc_chn_ctx)));
    if (!c) {
        RC_LOG(3, "device %d chn %d malloc failed!", chn / RC_CHN_PER_DEV, chn % RC_CHN_PER_DEV);
        return RC_ERR_NOMEM;
    }
    memset(c, 0, sizeof(*c));
    u64 bits, gop;
    rc_common_need(&ia, &bits, &gop);
    c->common.part1 = c->common.req1 = (u32)bits;
    c->common.part2 = c->common.req2 = (u32)gop;
    c->common.alloc = rc_round_4k(bits + gop);
    c->common.base = static_cast<u8 *>(rc_buf_alloc(c->common.alloc));
    if (!c->common.base) {
        RC_LOG(3, "malloc stat buff failed!");
        osal_vfree(c);
        return RC_ERR_NOMEM;
    }
    memset(c->common.base, 0, c->common.alloc);
    if (ia.inner_mode == RC_MODE_CVBR) {
        u64 lt, st;
        rc_cvbr_need(&ia, &lt, &st);
        c->cvbr.part1 = c->cvbr.req1 = (u32)lt;
        c->cvbr.part2 = c->cvbr.req2 = (u32)st;
        c->cvbr.alloc = rc_round_4k(lt + st);
        c->cvbr.base = static_cast<u8 *>(rc_buf_alloc(c->cvbr.alloc));
        if (!c->cvbr.base) {
            RC_LOG(3, "malloc CVBR stat buff failed!");
            rc_buf_free(c->common.base);
            osal_vfree(c);
            return RC_ERR_NOMEM;
        }
        memset(c->cvbr.base, 0, c->cvbr.alloc);
    }
    c->attr = ia;
    rc_lost_defaults(c);
    rc_drv_init_param(&c->attr, &c->param);
    ret = rc_rev_trans_param(ia.rc_mode, &c->param, info->param);
    if (ret && ia.inner_mode != RC_MODE_FIXQP && ia.inner_mode != RC_MODE_QPMAP) {
        RC_LOG(3, "when creat device %d chn %d, revtrans rc param err. ", chn / RC_CHN_PER_DEV,
               chn % RC_CHN_PER_DEV);
        rc_buf_free(c->cvbr.base);
        rc_buf_free(c->common.base);
        osal_vfree(c);
        return ret;
    }
    c->width = info->width;
    c->height = info->height;
    rc_pic_size(c, info->width, info->height);
    rc_super_defaults(c);
    c->clr_stat = 1;
    c->idr_en = 1;
    rc_bm_init(c);
    rc_new_mode_init(c);
    rc_frame_state_clear(c);
    c->debreath_idx = 16;
    rc_latch_gop(c);
    c->insert_frm = 0;
    c->scene_mode = 0;
    c->debreath_en = 0;
    c->attr_word8 = info->attr_word8;
    rc_detect_defaults(c);
    c->hqp_en = 0;
    c->hqp_delta[0] = -2;
    c->hqp_delta[1] = -4;
    c->hqp_num[0] = 1;
    c->hqp_num[1] = 1;
    c->hqp_pending[0] = 0;
    for (int k = 0; k < 4; k++) {
        c->hqp_pending[1 + k] = (u32)c->hqp_delta[k];
        c->hqp_pending[5 + k] = c->hqp_num[k];
    }
    if (osal_spin_lock_init(&c->lock) != 0) {
        RC_LOG(3, "osal_spin_lock_init failed!");
        rc_buf_free(c->cvbr.base);
        rc_buf_free(c->common.base);
        osal_vfree(c);
        return RC_ERR_NOMEM;
    }
    if (osal_down_interruptible(&g_rc_sem) != 0) {
        osal_spin_lock_destroy(&c->lock);
        rc_buf_free(c->cvbr.base);
        rc_buf_free(c->common.base);
        osal_vfree(c);
        return (u32)-512;
    }
    if (g_rc_ctx[chn]) {
        // Created meanwhile by another caller.
        osal_up(&g_rc_sem);
        osal_spin_lock_destroy(&c->lock);
        rc_buf_free(c->cvbr.base);
        rc_buf_free(c->common.base);
        osal_vfree(c);
        RC_LOG(3, "the device %d chn %d has been created!", chn / RC_CHN_PER_DEV, chn % RC_CHN_PER_DEV);
        return RC_ERR_EXIST;
    }
    rc_chn_uniqe_index[chn] = 0;
    __atomic_store_n(&g_rc_ctx[chn], c, __ATOMIC_RELEASE);
    osal_up(&g_rc_sem);
    return 0;
}

u32 rc_destroy_chn(u32 chn)
{
    u32 ret = rc_chk_chn(chn);
    if (ret)
        return ret;
    if (osal_down_interruptible(&g_rc_sem) != 0)
        return (u32)-512;
    struct rc_chn_ctx *c = g_rc_ctx[chn];
    if (!c) {
        osal_up(&g_rc_sem);
        return RC_ERR_UNEXIST;
    }
    // Out of the table first: a late slot of this channel answers "no context".
    __atomic_store_n(&g_rc_ctx[chn], nullptr, __ATOMIC_RELEASE);
    osal_up(&g_rc_sem);
    rc_buf_free(c->common.base);
    rc_buf_free(c->common.pending);
    rc_buf_free(c->cvbr.base);
    rc_buf_free(c->cvbr.pending);
    osal_spin_lock_destroy(&c->lock);
    osal_vfree(c);
    return 0;
}

u32 rc_reset_chn(u32 chn)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    rc_bm_init(c);
    rc_frame_state_clear(c);
    c->idr_req = 0;
    c->debreath_cnt = 0;
    return 0;
}

// ---------------------------------------------------------------- IDR request
u32 rc_request_idr(u32 chn, u32 instant)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    unsigned long f;
    rc_lock(c, &f);
    c->instant_idr = 0;
    c->idr_req = 1;
    if (instant) {
        rc_frc_init(c);
        c->last_seq = RC_SEQ_NONE;
        c->instant_idr = 1;
    }
    rc_chn_uniqe_index[chn]++;
    rc_unlock(c, &f);
    return 0;
}

// ---------------------------------------------------------------- statistics buffers
// Moves a ring's entries into new storage of `cap` entries, keeping its
// positions and count (an entry beyond the new storage is dropped).
static void rc_ring_move(struct rc_stat_fifo *f, u64 *base, u32 cap)
{
    if (!base)
        return;
    if (f->base && f->base != base && f->max_len > 0) {
        s32 n = f->max_len < (s32)cap ? f->max_len : (s32)cap;
        memmove(base, f->base, (size_t)n * sizeof(u64));
    }
    f->base = base;
    if (f->max_len > (s32)cap) {
        // A shorter store than the ring (a growth that was never prepared):
        // the ring starts again over what fits.
        rc_fifo_init(f, base, (s32)cap, 0);
    }
}

// Makes the prepared statistics buffers current (channel lock held).
// Returns 1 when a new common buffer was adopted.
static int rc_adopt_buffers(struct rc_chn_ctx *c)
{
    int adopted = 0;
    struct rc_stat_buf *b = &c->common;
    u8 *old = b->base;
    b->part1 = b->req1;
    b->part2 = b->req2;
    if (b->state == 1 && b->pending) {
        b->base = b->pending;
        b->pending = old;
        b->state = 2;
        adopted = 1;
    }
    // The bits ring and the per-GOP ring follow the base, contents kept.
    rc_ring_move(&c->bm.bits, reinterpret_cast<u64 *>(b->base), b->part1 / 8);
    if (c->d.gop_ring) {
        u64 *ng = reinterpret_cast<u64 *>(b->base + b->part1);
        u64 *og = c->d.gop_ring;
        u32 cap = b->part2 / 8;
        u32 n = c->d.gop_ring_len < cap ? c->d.gop_ring_len : cap;
        if (og != ng)
            memmove(ng, og, n * sizeof(u64));
        c->d.gop_ring = ng;
        if (c->d.gop_ring_len > cap)
            c->d.gop_ring_len = cap;
        if (c->d.gop_idx >= c->d.gop_ring_len)
            c->d.gop_idx = 0;
    }
    struct rc_stat_buf *v = &c->cvbr;
    v->part1 = v->req1;
    v->part2 = v->req2;
    if (v->state == 1 && v->pending) {
        u8 *vo = v->base;
        v->base = v->pending;
        v->pending = vo;
        v->state = vo ? 2 : 0;
    }
    if (v->base) {
        rc_ring_move(&c->lt_ring, reinterpret_cast<u64 *>(v->base), v->part1 / 8);
        rc_ring_move(&c->st_ring, reinterpret_cast<u64 *>(v->base + v->part1), v->part2 / 8);
    }
    return adopted;
}

static int rc_attr_class(const struct rc_chn_ctx *c, const struct rc_inner_attr *n)
{
    const struct rc_inner_attr *o = &c->attr;
    if (n->payload == 96 || n->payload == 265) {
        switch (n->gop_mode) {
        case RC_GOP_DUALP:
            if (n->sp_interval != o->sp_interval)
                return 2;
            break;
        case RC_GOP_SMARTP:
        case RC_GOP_ADVSMARTP:
            if (n->bg_interval != o->bg_interval)
                return 2;
            break;
        case RC_GOP_BMODE:
        case RC_GOP_LOWDELAYB:
            if (n->b_frm_num != o->b_frm_num)
                return 2;
            break;
        default:
            break;
        }
    }
    if (n->gop != o->gop || n->stat_time != o->stat_time || n->src_frame_rate != o->src_frame_rate ||
        n->dst_frame_rate != o->dst_frame_rate)
        return 2;
    switch (n->inner_mode) {
    case RC_MODE_VBR:
    case RC_MODE_CBR:
    case RC_MODE_AVBR:
    case RC_MODE_QVBR:
        if (n->rate != o->rate)
            return c->clr_stat == 1 ? 2 : 1;
        break;
    case RC_MODE_CVBR:
        if (n->word16 != o->word16 || n->word17 != o->word17)
            return 2;
        if (n->lt_max_bitrate != o->lt_max_bitrate || n->lt_min_bitrate != o->lt_min_bitrate)
            return 2;
        break;
    default:
        break;
    }
    return 0;
}

u32 rc_set_attr(u32 chn, struct rc_attr_record *rec, u32 force)
{
    if (!rec) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    struct rc_inner_attr ia = {};
    ret = rc_trans_attr(&rec->rc_attr, &rec->gop_attr, &ia);
    if (ret) {
        RC_LOG(3, "trans attr err. ");
        return ret;
    }
    unsigned long f;
    rc_lock(c, &f);
    int adopted = rc_adopt_buffers(c);
    bool size_changed = rec->width != c->width || rec->height != c->height;
    bool full = size_changed || ia.inner_mode != c->attr.inner_mode || force == 1;
    if (full) {
        c->restart = 1;
        c->attr = ia;
        rc_lost_defaults(c);
        rc_drv_init_param(&c->attr, &c->param);
        rc_bm_init(c);
        rc_new_mode_init(c);
        rc_frame_state_clear(c);
        rc_super_defaults(c);
        rc_detect_defaults(c);
        c->idr_en = 1;
        c->hw_dirty = 1;
        c->idr_req = 1;
        rc_chn_uniqe_index[chn]++;
        rc_unlock(c, &f);
        if (size_changed) {
            rc_lock(c, &f);
            rc_pic_size(c, rec->width, rec->height);
            rc_unlock(c, &f);
        }
        return 0;
    }
    int cls = rc_attr_class(c, &ia);
    if (cls == 2) {
        if (ia.gop != c->attr.gop && rc_is_smart(c->attr.gop_mode))
            c->idr_req = 1;
        c->attr = ia;
        rc_lost_defaults(c);
        rc_super_defaults(c);
        rc_bm_init(c);
        rc_new_mode_init(c);
    } else if (cls == 1) {
        c->attr = ia;
        rc_lost_defaults(c);
        rc_super_defaults(c);
        rc_bm_reset(c);
        rc_new_mode_reset(c);
    } else {
        c->attr = ia;
        if (adopted)
            rc_bm_init(c);
    }
    c->hw_dirty = 1;
    rc_chn_uniqe_index[chn]++;
    rc_unlock(c, &f);
    return 0;
}

u32 rc_alloc_stat_fifo_buf(u32 chn, struct rc_attr_record *rec)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    if (!rec) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    struct rc_inner_attr ia = {};
    ret = rc_trans_attr(&rec->rc_attr, &rec->gop_attr, &ia);
    if (ret) {
        RC_LOG(3, "trans attr err. ");
        return ret;
    }
    // The sizes come from the caller's attribute: one outside the checked
    // ranges would ask for gigabytes, so it is refused here as well.
    ret = rc_check_com_attr(&ia);
    if (ret) {
        RC_LOG(3, "alloc stat_fifo_buf err. ");
        return ret;
    }
    struct rc_stat_buf *bufs[2] = {&c->common, &c->cvbr};
    int nbuf = (ia.rc_mode == 5 || ia.rc_mode == 15) ? 2 : 1;
    for (int k = 0; k < nbuf; k++) {
        struct rc_stat_buf *b = bufs[k];
        u64 n1, n2;
        if (k == 0)
            rc_common_need(&ia, &n1, &n2);
        else
            rc_cvbr_need(&ia, &n1, &n2);
        unsigned long f;
        rc_lock(c, &f);
        u64 p1 = rc_max(rc_max(b->part1, b->req1), n1);
        u64 p2 = rc_max(rc_max(b->part2, b->req2), n2);
        u32 alloc = b->alloc;
        rc_unlock(c, &f);
        u64 total = rc_round_4k(p1 + p2);
        if (p1 + p2 > 0xFFFFF000ull) {
            RC_LOG(3, "RC device %d rc_chn %d malloc new bits fifo buffer fail. ", chn / RC_CHN_PER_DEV,
                   chn % RC_CHN_PER_DEV);
            RC_LOG(3, "alloc stat_fifo_buf err. ");
            return RC_ERR_NOMEM;
        }
        if (total > alloc) {
            u8 *nb = static_cast<u8 *>(rc_buf_alloc((u32)total));
            if (!nb) {
                RC_LOG(3, "RC device %d rc_chn %d malloc new bits fifo buffer fail. ", chn / RC_CHN_PER_DEV,
                       chn % RC_CHN_PER_DEV);
                RC_LOG(3, "alloc stat_fifo_buf err. ");
                return RC_ERR_NOMEM;
            }
            memset(nb, 0, total);
            rc_lock(c, &f);
            u8 *old = b->pending;
            b->pending = nb;
            b->pend_size = (u32)total;
            b->alloc = (u32)total;
            b->state = 1;
            b->req1 = (u32)p1;
            b->req2 = (u32)p2;
            rc_unlock(c, &f);
            rc_buf_free(old);
        } else {
            rc_lock(c, &f);
            b->req1 = (u32)p1;
            b->req2 = (u32)p2;
            rc_unlock(c, &f);
        }
    }
    return 0;
}

u32 rc_free_stat_fifo_buf(u32 chn)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    u8 *take[2] = {nullptr, nullptr};
    bool null_wait = false;
    unsigned long f;
    rc_lock(c, &f);
    struct rc_stat_buf *bufs[2] = {&c->common, &c->cvbr};
    for (int k = 0; k < 2; k++) {
        if (bufs[k]->state == 2) {
            take[k] = bufs[k]->pending;
            null_wait = null_wait || !take[k];
            bufs[k]->pending = nullptr;
            bufs[k]->state = 0;
        }
    }
    rc_unlock(c, &f);
    if (null_wait)
        RC_LOG(4, "to free null pointer. ");
    rc_buf_free(take[0]);
    rc_buf_free(take[1]);
    return 0;
}
