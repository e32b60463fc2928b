// The per-frame flow of an H.265 channel: the frame start (rate control's
// decision, picture kind, POC, references, reconstruction picture,
// parameter sets into the ring, slice header, register images), the
// programming of a tile on a core, its read-back, and the end of frame
// (rate control's verdict: commit, discard or encode again); and the
// stream slots the channel layer fetches and releases packs through.
#include <linux/io.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <initializer_list>

#include "h265e_chn.h"
#include "h265e_preset.h"
#include "bostrel.h"
#include "pessarn.h"
#include "ulvaris.h"

#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

// The rate-control table holds untyped pointers, so these types are the only description of how
// its slots are called here. A signature that differs from the function in the slot would still
// compile, because the slot is cast to it at the call.
typedef u32 (*rc_decide_fn)(u32 chn, struct rc_frame_decide_in *in, struct rc_frame_decide_out *out);
typedef u32 (*rc_cfg_fn)(u32 chn, u32 *regs, u32 *req_qp);
typedef u32 (*rc_copy_fn)(u32 chn, u32 flag);
typedef u32 (*rc_read_fn)(u32 chn, const u32 *rb, struct rc_read_req *req, u32 phase);
typedef u32 (*rc_end_fn)(u32 chn, struct rc_frame_result *res, struct rc_frame_end_out *out);

// Looked up anew at each use and not kept. The result can be null, so callers test both the table
// and the slot before they call through it.
static void **table(u32 mod) { return (void **)cmpi_get_module_func_by_id(mod); }

// Gives null both when the rate-control module has no table and when the slot is empty, so callers
// need one test. With no rate control the flow runs on its defaults: start QP 32 in
// h265e_start_one_frm, and verdict 0 from the zeroed result in h265e_int_process.
static void *rc_slot(u32 s)
{
    void **rc = table(QM_ID_RC);
    return rc ? rc[s] : NULL;
}

// True for the structure whose base and period are both 1. In h265e_start_one_frm it lets a
// picture of class 0 to 3 become a skipped one when the caller asks for that.
static bool base_period_one(const struct h265e_chn *c)
{
    return c->ref_state.base == 1 && c->ref_state.period == 1;
}

// The parameter-set inputs of the channel.
static void ps_input(struct h265e_chn *c, struct h265e_ps_input *in, u32 ref_num)
{
    // Fields not assigned below go out as zero. tmvp_en is one of them, and slice_flags copies it
    // into the slice-header flags, so parameter sets and slice headers agree on it.
    memset(in, 0, sizeof(*in));
    in->width = c->attr.pic_width;
    in->height = c->attr.pic_height;
    in->gop_mode = c->gop[0];
    in->ref_num = ref_num;
    in->bit_depth_sel = 1;
    in->colour_gamut = c->frm_colour_gamut;
    in->dynamic_range = c->frm_dynamic_range;
    in->chroma_qp_switch = 1;
    in->inter_tdepth = (u8)c->pu.inter_tdepth;
    in->low_power_tdepth = (u8)(c->lp.w[38] & 1);
    // Counts slices from slice_split_run, the copy latched at an intra picture, and not from
    // slice_split. A split setting changed in the middle of a group therefore waits until the
    // parameter sets are rebuilt.
    in->slices = h265e_split_slices(&c->slice_split_run, c->attr.pic_height);
    in->constrained_intra = (u8)c->pu_ext.constrained_intra;
    in->intra_smoothing = (u8)c->pu_ext.intra_smoothing;
    // The offsets the core quantises chroma with, latched at the group's
    // intra picture (the stream's PPS must carry the same).
    in->cb_qp_offset = c->slice.tile[0].cb_qp_offset;
    in->cr_qp_offset = c->slice.tile[0].cr_qp_offset;
    in->tile_num = c->tiles.tile_num;
    for (u32 t = 0; t < 3; t++)
        in->tile_width[t] = c->tiles.width[t];
    // The parameter-set input codes copy mode as 2 or 0, while slice_flags takes c->copy_mode as
    // it is. Both come from the same latched field and must stay in step.
    in->stream_copy = c->copy_mode ? 2 : 0;
    in->vui = &c->vui;
}

// The slice-header flags the channel's parameter sets imply.
static void slice_flags(struct h265e_chn *c, const struct h265e_ps_input *in)
{
    // The derivation takes a pointer it may write through, so it gets a copy. The caller hands the
    // same input to h265e_init_param_set afterwards and needs it unchanged.
    struct h265e_ps_input copy = *in;
    struct h265e_ps_values v;
    h265e_init_param_values(&copy, &v);
    struct h265e_slice_ps_flags *f = &c->slice.flags;
    memset(f, 0, sizeof(*f));
    f->output_flag_present = v.output_flag_present;
    f->lists_modification = v.lists_modification_present;
    f->slice_chroma_qp_offsets_present = v.slice_chroma_qp_offsets_present;
    f->sps_tmvp = in->tmvp_en;
    f->sao = 1;
    f->cabac_init_present = 1;
    f->deblocking_override_enabled = 1;
    // Filtering across slice borders is on for a single slice and off as soon as the picture is
    // split into two or more.
    f->loop_filter_across_slices = in->slices > 1 ? 0 : 1;
    f->stream_copy = c->copy_mode;
}

// The register-image inputs of the current picture.
static void reg_input(struct h265e_chn *c, struct h265e_reg_input *in)
{
    // Gathers the channel's state into one record, called with the channel lock held by both
    // rebuild_images and h265e_cfg_regs. Several members point into the channel (src, tile, lp,
    // flags, the DPB entries), so the record must not outlive that lock. The SSE windows are not
    // filled here and stay null unless the caller sets them.
    memset(in, 0, sizeof(*in));
    in->chn_id = (u32)c->chn_id;
    in->tile_num = c->tiles.tile_num;
    in->tiles = c->tiles;
    in->pic_kind = c->slice.pic_kind;
    in->refresh_pending = c->st.refresh_pending;
    in->gop_mode = c->gop[0];
    in->scene_mode = c->scene_mode;
    void **sys = table(QM_ID_SYS);
    // Without the system module's table or this slot the chip type is 0, which is also the value
    // that selects the three fixed address windows in program_smmu.
    in->chip_type = sys && sys[SYS_DRV_GET_CHIP_TYPE] ? (u32)((u32(*)(void))sys[SYS_DRV_GET_CHIP_TYPE])() : 0;
    in->src = &c->src;
    in->tile = c->slice.tile;
    const struct h265e_dpb *d = &c->rcn.dpb;
    // An index of -1 means no picture and becomes a null pointer. The indices are those of the
    // picture in work, so this must run after h265e_dpb_get_new_frm and, for inter pictures, after
    // the reference list is made.
    in->rec = d->cur >= 0 ? &d->frm[d->cur] : NULL;
    in->ref0 = d->ref0 >= 0 ? &d->frm[d->ref0] : NULL;
    in->ref1 = d->ref1 >= 0 ? &d->frm[d->ref1] : NULL;
    in->poc = c->slice.poc.poc;
    in->poc_after_copy = c->copy_done;
    in->split_enable = c->slice_split_run.split_enable;
    in->split_mode = c->slice_split_run.split_mode;
    in->split_size = c->slice_split_run.split_size;
    in->dblk_disable = c->dblk.disable;
    in->dblk_tc = c->dblk.tc_offset;
    in->dblk_beta = c->dblk.beta_offset;
    in->entropy = c->entropy;
    in->pu = c->pu;
    in->grey_latched = c->color2grey;
    // A tile without a ring keeps zeros. For ring 0 the write head already lies behind the
    // parameter sets and SEI records the frame start wrote, which is why the images are built
    // after those.
    for (u32 t = 0; t < 3; t++) {
        const struct valg_crcl_buf *r = c->strm.ring[t];
        if (!r)
            continue;
        in->ring_data_phys[t] = r->data_phys;
        in->ring_wr_head[t] = r->wr_head;
        in->ring_buf_len[t] = r->buf_len;
        in->ring_rec_phys[t] = c->ring_rec_phys[t];
    }
    in->addr_window = c->addr_window;
    in->lp = &c->lp;
    in->lp_inter1 = c->lp.w[39] & 1;
    in->lp_inter2 = c->lp.w[40] & 1;
    in->pskip = c->st.pskip_frm;
    in->prev_pskip = c->st.prev_pskip_frm;
    in->bg_decision = c->bg_decision;
    in->bg_skip = c->bg_skip;
    in->osd_flag = c->osd_flag;
    in->cons_intra = c->pu_ext.constrained_intra;
    in->intra_smoothing = c->pu_ext.intra_smoothing;
    in->pred_mode = c->cu_pred.pred_mode;
    in->skip_bias_en = c->skip_bias.enable;
    in->skip_coef_fg = c->skip_coef[1];
    in->skip_coef_bg = c->skip_coef[2];
    in->flags = &c->reg_flags;
    // The next line hands the record over as a plain word array. A member added to or removed from
    // cu_pred would shift the words the register code reads, and this stops the build instead.
    static_assert(sizeof(c->cu_pred) == 9 * sizeof(u32), "the prediction record is nine words");
    in->cu_pred = (const u32 *)&c->cu_pred;
    void **vpu = table(QM_ID_VEDU);
    in->update_prediction = vpu ? (void (*)(void *, const void *))vpu[VPU_DRV_UPDATE_PREDICTION] : NULL;
    // These values are set by refresh_windows for the current picture, so it has to run before the
    // images are built.
    for (u32 t = 0; t < 3; t++) {
        in->ir_on[t] = c->ir_on[t];
        in->ir_pos[t] = c->ir_pos[t];
        in->ir_unit[t] = c->ir_unit[t];
    }
}

// The SSE regions in pixels from the channel's corner records.
static void sse_windows(const struct h265e_chn *c, struct h265e_sse_win win[8])
{
    // The corners are inclusive: left 16 and right 31 give a width of 16. A region whose right or
    // bottom lies before its left or top gets size 0, where the unsigned difference would have
    // wrapped to a huge value.
    for (u32 i = 0; i < 8; i++) {
        const struct h265e_sse_region *r = &c->sse[i];
        win[i].enable = r->enable;
        win[i].x = r->left;
        win[i].y = r->top;
        win[i].w = r->right >= r->left ? r->right - r->left + 1 : 0;
        win[i].h = r->bottom >= r->top ? r->bottom - r->top + 1 : 0;
    }
}

// Builds the register images of all tiles from the channel's present state. It comes last in the
// frame start, because it reads ring heads, DPB indices, refresh windows and slice settings that
// the earlier steps produce. The caller holds the channel lock.
static void rebuild_images(struct h265e_chn *c)
{
    // The scene modes' members are fixed: rewriting them once before the
    // tiles' images is what rewriting them for every tile gives.
    if (c->scene_mode != 0)
        h265e_drv_set_scene_mode(c->preset, c->scene_mode);
    struct h265e_reg_input in;
    reg_input(c, &in);
    struct h265e_sse_win win[8];
    sse_windows(c, win);
    // Points at the local array above, so it holds just for the update call that follows.
    in.sse = win;
    h265e_drv_update_reg_cfg_param(c->param_virt, &in);
    // Read after the update, which had access to reg_flags through in.flags; taken earlier, it
    // would give the state from before this picture.
    c->skip_coef[0] = c->reg_flags.skip_coef_apply;
}

// The background-skip decision and the OSD region or skip registers of
// the frame's tiles, through the encoder unit's updates.
static void update_osd_roi(struct h265e_chn *c, u32 cls, u32 ft)
{
    void **vpu = table(QM_ID_VEDU);
    struct h265e_osd_ops ops = {};
    // Without the encoder unit's table both operations stay null, and the update below gets the
    // empty record.
    if (vpu) {
        ops.update_roi = (void (*)(void *, const void *, u32))vpu[VPU_DRV_UPDATE_ROI];
        ops.update_skip = (void (*)(void *, u32))vpu[VPU_DRV_UPDATE_SKIP];
    }
    struct h265e_osd_input in = {};
    in.frame_type = ft;
    in.pic_class = cls;
    in.gop_mode = c->gop[0];
    in.last_enc_result = c->st.last_enc_result;
    in.base_period_one = base_period_one(c);
    in.bg_src_fr = c->roi_bg_src_fr;
    in.bg_tar_fr = c->roi_bg_tar_fr;
    // The OSD record counts only if this frame's picture information marked it valid. pic_osd may
    // still hold the regions of an earlier picture, and the null pointer keeps them out.
    in.osd = c->pic_osd_valid ? c->pic_osd : NULL;
    in.first_flag = c->pic_first_flag;
    in.pskip = c->st.pskip_frm;
    in.prev_pskip = c->st.prev_pskip_frm;
    in.tile_num = c->tiles.tile_num;
    // The background state goes in as a copy and is stored back after the call. The accumulator
    // carries over from frame to frame, so leaving out the write-back would restart it each time.
    // The initializer is positional: accumulator, decision, skip.
    struct h265e_bg_state bg = {c->bg_acc, c->bg_decision, c->bg_skip};
    h265e_drv_update_osd_roi_cfg_param(c->param_virt, &in, &bg, &c->osd_flag, &ops);
    c->bg_acc = bg.acc;
    c->bg_decision = bg.decision;
    c->bg_skip = bg.skip;
}

// The preset of every tile for the frame, the chosen level adjusted for
// the last frame's texture, the scene and an inserted frame; the tiles'
// chroma offsets, SAO switches and frame flags.
static void update_user_param(struct h265e_chn *c, u32 ft)
{
    // Runs after update_osd_roi, whose background decision switches SAO here, and after
    // intra_refresh, which may turn frame type 0 into 1 and set refresh_pending. Either order
    // reversed would choose the preset or SAO from the previous frame's state.
    struct h265e_enc_state *s = &c->st;
    u32 group = h265e_preset_group(ft);
    u32 slice_type = ft == 0 || ft == 5 ? 0 : ft == 4 ? 2 : 1;
    // Intra pictures and refresh starts are chosen by the last frame QP
    // less 2, taken as unsigned like the thresholds; others by the
    // average.
    u32 qp_word = ft == 0 || ft == 5 || s->refresh_pending ? c->last_frame_qp - 2 : c->last_avg_qp;
    // A last frame QP of 30 is looked up as 28 for an intra picture or refresh start, while other
    // pictures use the last average QP unchanged. Both come from the read-back of the last tile in
    // h265e_read_regs.
    u32 level = h265e_preset_level(qp_word);
    // The CU counters are those of the last picture read back, summed over its tiles; the present
    // picture has not been encoded yet. Its size serves as the scale to judge them by.
    bool flat = h265e_texture_flat(c->cu_stats[4], c->cu_stats[5], c->cu_stats[6], c->cu_stats[7], c->src.width,
                                   c->src.height);
    // Works on the channel's own preset table, and the pointer taken next refers to an entry of
    // that table. The tiles share this one entry, so a change to it reaches each of them.
    h265e_adjust_level(c->preset, level, flat, c->scene_mode, false);
    struct h265e_md_preset *p = h265e_preset_at(c->preset, level, group);
    // Bounded by 3 as well as by the tile count, because the slice context has three tile records.
    for (u32 t = 0; t < c->tiles.tile_num && t < 3; t++) {
        struct h265e_tile_frm_cfg *tr = &c->slice.tile[t];
        tr->md_preset = (u64)(uintptr_t)p;
        // Chroma offsets change only where the parameter sets are written
        // again (I pictures and refresh starts), so that the PPS the
        // pictures refer to carries the offsets the core quantises with;
        // scene mode 1 lowers them there.
        if (slice_type == 0 || s->refresh_pending) {
            tr->cb_qp_offset = c->trans.cb_qp_offset;
            tr->cr_qp_offset = c->trans.cr_qp_offset;
            // The test looks at cb alone, and both offsets then take -3. For example cb 0 and cr 2
            // become -3 and -3, while cb -12 and cr 2 stay as configured.
            if (c->scene_mode == 1 && tr->cb_qp_offset > -10)
                tr->cb_qp_offset = tr->cr_qp_offset = -3;
        }
        // The PPS then announces slice-level offsets, which H.265 adds to those of the PPS. Zero
        // keeps the PPS offsets as the total.
        if (c->slice.flags.slice_chroma_qp_offsets_present)
            tr->slice_cb_qp_offset = tr->slice_cr_qp_offset = 0;
        tr->chn_id = (u32)c->chn_id;
        // A background-skip picture or a skipped frame gets no SAO on luma or chroma; the others
        // take the channel's setting.
        bool skip = c->bg_decision || s->pskip_frm;
        tr->sao_luma = skip ? 0 : c->sao.luma;
        tr->sao_chroma = skip ? 0 : c->sao.chroma;
        // The source frames carry no flag word: both flags read its bits 0.
        tr->frm_flag_a = c->copy_mode ? 0 : 1;
        tr->frm_flag_b = 1;
    }
}

// Software records the frame wrote into ring 0: the fetch tells them from
// slices by this count, and a frame undone takes its own back.
static void count_soft(struct h265e_chn *c, u32 n)
{
    // Two counters with different lifetimes: soft_cnt covers the records due for fetching,
    // frame_soft the present frame's share of them. A commit clears frame_soft, and rollback
    // subtracts it from soft_cnt, so a record counted in just one of them would put the fetch out
    // of step.
    c->strm.soft_cnt[0] += n;
    c->frame_soft[0] += n;
}

// Parameter sets as software records ahead of the picture's slices.
static void write_sets(struct h265e_chn *c, u64 pts)
{
    struct valg_crcl_buf *r = c->strm.ring[0];
    // The result is read off the ring: if the write head moved, the sets were written and count as
    // three records. If it stayed, nothing is counted, and the fetch does not look for records
    // that are not there.
    u32 before = r->wr_head;
    h265e_write_buf_sps_pps(r, &c->cache, c->chn_id, pts);
    if (r->wr_head != before)
        count_soft(c, 3);
}

// ---------------------------------------------------------------- SEI
static void ring_log(const char *what, const struct valg_crcl_buf *r)
{
    // Reads the positions through the ring's position pointers, not the plain fields, so the log
    // shows what h265e_ring_consistent is asked about.
    H265E_LOG(3, "%s write head: %d, write tail: %d, read head: %d, read tail: %d\n", what,
              (int)h265e_pos(r->p_wr_head), (int)h265e_pos(r->p_wr_tail), (int)h265e_pos(r->p_rd_head),
              (int)h265e_pos(r->p_rd_tail));
}

// Appends behind the last used slot, wrapping at the array's end: with head at the last slot and
// one node queued, the new node goes to slot 0. A full queue is left as it is.
static void ud_push_tail(struct h265e_ud_queue *q, u32 node)
{
    if (q->cnt >= H265E_UD_NODES)
        return;
    q->node[(q->head + q->cnt) % H265E_UD_NODES] = node;
    q->cnt++;
}

static void ud_push_front(struct h265e_ud_queue *q, u32 node)
{
    if (q->cnt >= H265E_UD_NODES)
        return;
    // Adds the size less one instead of subtracting 1, so that head 0 becomes the last slot and
    // the unsigned index does not run below zero.
    q->head = (q->head + H265E_UD_NODES - 1) % H265E_UD_NODES;
    q->node[q->head] = node;
    q->cnt++;
}

// Moves one pending payload into ring 0 and returns 0 only if it was written; an empty queue gives
// -1 like a failure. It takes the channel lock itself, so it must be called without it, unlike the
// SEI writers below.
int h265e_write_user_data(s32 chn, u64 pts)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c || !c->strm.ring[0])
        return -1;
    struct valg_crcl_buf *ring = c->strm.ring[0];
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    int ret = -1;
    // Runs once. The loop form lets each early exit use break and reach the single unlock below.
    do {
        if (!h265e_ring_consistent(ring)) {
            H265E_LOG(3, "device:%d chnl:%d,stream buffer abnormal write head: %d, write tail:%d, read head:%d, "
                         "read tail:%d\n",
                      chn / 256, chn % 256, (int)h265e_pos(ring->p_wr_head), (int)h265e_pos(ring->p_wr_tail),
                      (int)h265e_pos(ring->p_rd_head), (int)h265e_pos(ring->p_rd_tail));
            break;
        }
        struct h265e_ud_queue *pend = &c->ud_pend;
        if (pend->cnt == 0)
            break;
        // Takes the node from the tail end. A failed attempt puts it back with ud_push_tail, which
        // restores the queue exactly as it was.
        u32 node = pend->node[(pend->head + pend->cnt - 1) % H265E_UD_NODES];
        pend->cnt--;
        struct h265e_ud_node *n = node < H265E_UD_NODES ? &c->ud_node[node] : NULL;
        if (!n || !n->data || n->len == 0) {
            // Nothing to write: the node goes back to the free ones.
            if (n)
                ud_push_front(&c->ud_free, node);
            break;
        }
        u32 padded = (n->len + 63) & ~63u;
        // The payload is padded to 64 bytes and 128 more must be free. A length of 100 pads to 128
        // and needs 256 free bytes; the record is then announced as 192 bytes, of which 28 are
        // padding.
        if (h265e_ring_free(ring) < (s64)padded + 128) {
            ud_push_tail(pend, node);  // it waits for the next picture
            break;
        }
        struct h265e_nal_info head = {};
        h265e_init_nal_header(c->chn_id, padded + 64, padded - n->len, 39, &head, pts);
        if (h265e_put_soft_pack(ring, &head, n->data, padded) != 0) {
            ud_push_tail(pend, node);
            break;
        }
        if (!h265e_ring_consistent(ring)) {
            H265E_LOG(3, "device:%d chnl:%d,stream buffer abnormal write head: %d, write tail:%d, read head:%d, "
                         "read tail:%d\n",
                      chn / 256, chn % 256, (int)h265e_pos(ring->p_wr_head), (int)h265e_pos(ring->p_wr_tail),
                      (int)h265e_pos(ring->p_rd_head), (int)h265e_pos(ring->p_rd_tail));
            // Pulls the write head back to the published tail, which abandons the record just
            // written. The node waits for another try.
            h265e_set_pos(ring->p_wr_head, h265e_pos(ring->p_wr_tail));
            ud_push_tail(pend, node);
            break;
        }
        // Published at once: the record belongs to no frame, so a frame
        // undone later does not take it back.
        h265e_set_pos(ring->p_wr_tail, h265e_pos(ring->p_wr_head));
        c->strm.soft_cnt[0]++;
        // The node returns to the free queue with its payload buffer still attached.
        // h265e_insert_user_data frees that buffer when it uses the node again.
        ud_push_front(&c->ud_free, node);
        ret = 0;
    } while (0);
    spin_unlock_irqrestore(&c->lock, flags);
    return ret;
}

// Queues a copy of the caller's NAL for a later picture. Allocation and copying happen before the
// lock is taken, since GFP_KERNEL may sleep and a spinlock holder must not. Under the lock only a
// node and two pointers change hands.
u32 h265e_insert_user_data(s32 chn, const u8 *nal, u32 len)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (!nal) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    u32 max = h265e_mod_param_with_vf(c->head.device_id, c->head.vf_id)->user_data_max_len;
    // Two upper limits apply, the module parameter and a fixed 4096, and the log names the
    // smaller. The lower limit is 6 bytes.
    if (len < 6 || len > max || len > 4096) {
        H265E_LOG(3, "device:%d chnl:%d user data length %u is not in [6, %u]\n", chn / 256, chn % 256, len,
                  max < 4096 ? max : 4096);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    u32 padded = (len + 63) & ~63u;
    // Zeroed memory of the padded size, so the bytes behind the payload are zero when
    // h265e_write_user_data writes the full padded length. A length of 70 gets 128 bytes, the last
    // 58 of them zero. The node keeps the unpadded length.
    u8 *buf = (u8 *)kzalloc(padded, GFP_KERNEL);
    if (!buf)
        return H265E_ERR_NO_MEM;
    memcpy(buf, nal, len);
    u8 *old = NULL;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    struct h265e_ud_queue *fq = &c->ud_free;
    // Both queues are checked before anything changes. On refusal the new buffer still belongs to
    // this function and is freed here, after the unlock.
    if (fq->cnt == 0 || c->ud_pend.cnt >= H265E_UD_NODES) {
        spin_unlock_irqrestore(&c->lock, flags);
        kfree(buf);
        H265E_LOG(3, "device:%d chnl:%d no free user data node\n", chn / 256, chn % 256);
        return H265E_ERR_NOT_PERM;
    }
    u32 node = fq->node[fq->head];
    fq->head = (fq->head + 1) % H265E_UD_NODES;
    fq->cnt--;
    // A reused node may carry the buffer of a payload written earlier. It is detached under the
    // lock and freed after it; kfree accepts the null of a node that never had one.
    old = c->ud_node[node].data;
    c->ud_node[node].data = buf;
    c->ud_node[node].len = len;
    ud_push_tail(&c->ud_pend, node);
    spin_unlock_irqrestore(&c->lock, flags);
    kfree(old);
    return 0;
}
EXPORT_SYMBOL(h265e_insert_user_data);

// Writes the marker SEI into ring 0 and adds it to the parameter-set cache. h265e_start_one_frm
// calls it with the channel lock held, and it takes none itself; taking it here would deadlock. It
// must come after write_sets so that the record follows the parameter sets.
void h265e_write_encrypted_sei(s32 chn)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return;
    struct valg_crcl_buf *ring = c->strm.ring[0];
    if (!h265e_ring_consistent(ring)) {
        ring_log("stream buffer abnormal,", ring);
        return;
    }
    // Counted only when the record went into the ring. The cache gets its copy either way, so the
    // two need not hold the same after a failed write.
    if (h265e_put_sei_pack(ring, c->chn_id, c->src.pts, g_h265e_marker_sei, H265E_MARKER_SEI_BYTES, 1) == 0)
        count_soft(c, 1);
    (void)h265e_cache_append_sei(&c->cache, g_h265e_marker_sei, H265E_MARKER_SEI_BYTES, &c->cache.marker_sei_len);
    if (!h265e_ring_consistent(ring))
        ring_log("stream buffer abnormal,", ring);
}

// Builds the SEI from the source's colour gamut and luminance range and hands it to the ring and
// the cache. It runs under the lock of the frame start, like the marker SEI before it.
void h265e_write_hdr_encrypted_sei(s32 chn)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return;
    struct valg_crcl_buf *ring = c->strm.ring[0];
    if (!h265e_ring_consistent(ring)) {
        ring_log("stream buffer abnormal,", ring);
        return;
    }
    u8 buf[H265E_SEI_BUF_BYTES];
    u32 n = h265e_build_mastering_sei(buf, c->frm_colour_gamut, c->frm_max_lum, c->frm_min_lum, chn);
    if (h265e_put_sei_pack(ring, c->chn_id, c->src.pts, buf, n, 0) == 0)
        count_soft(c, 1);
    (void)h265e_cache_append_sei(&c->cache, buf, n, &c->cache.mastering_sei_len);
    if (!h265e_ring_consistent(ring))
        ring_log("stream buffer abnormal", ring);
}

// Written for a refresh start only, the picture that takes an intra picture's place when intra
// refresh is on. It tells a decoder how many pictures later the output is fully recovered, since
// no single picture of the cycle is intra as a whole.
void h265e_write_recover_point_sei(s32 chn)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return;
    struct valg_crcl_buf *ring = c->strm.ring[0];
    if (!h265e_ring_consistent(ring)) {
        ring_log("stream buffer abnormal,            ", ring);
        return;
    }
    // The count depends on the refresh mode and number in ir_work, which intra_refresh sets up
    // earlier in the same frame start, and on the reference structure's base and period.
    s32 cnt = h265e_recovery_poc_cnt(c->attr.pic_width, c->attr.pic_height, c->st.ir_work.intra_refresh_mode,
                                     c->st.ir_work.refresh_num, c->ref_state.base, c->ref_state.period);
    u32 n = h265e_build_recovery_sei(c->recovery_sei, cnt);
    if (h265e_put_sei_pack(ring, c->chn_id, c->src.pts, c->recovery_sei, n, 0) == 0)
        count_soft(c, 1);
    (void)h265e_cache_append_sei(&c->cache, c->recovery_sei, n, &c->cache.recovery_sei_len);
}

// Turns a frame type into the picture kind used from here on: 0 becomes 4, 4 becomes 10, 5 stays 5
// and 9 becomes 12. Types 1 and 3 share kind 6. Type 2 and anything above 9 give 13, and
// h265e_start_one_frm rejects those types later.
static void map_kind(u32 ft, u32 *kind)
{
    static const u32 k[10] = {4, 6, 13, 6, 10, 5, 9, 7, 8, 12};
    *kind = ft < 10 ? k[ft] : 13;
}

// Decides what an intra request becomes when intra refresh is on. The channel's first good frame
// must be intra, as there is nothing to refer to. Later requests turn into frame type 1 with
// refresh_pending set, unless rate control demands an IDR, or the last frame is being encoded
// again while codec[0] is nonzero. Those stay intra with the fixed QP req_i_qp.
static u32 intra_refresh(struct h265e_chn *c, u32 *ft, const struct rc_frame_decide_out *out, u32 *start_qp)
{
    struct h265e_enc_state *s = &c->st;
    // Holds for one picture, so it is cleared before any early return; a value left over would
    // make the next picture rewrite the parameter sets.
    s->refresh_pending = 0;
    if (s->ir.refresh_enable != 1) {
        for (u32 t = 0; t < 3; t++)
            c->slice.tile[t].refresh_active = 0;
        return 0;
    }
    // Pictures between the requests leave the tiles' refresh_active as it is, so a running cycle
    // goes on until refresh_windows finds its end.
    if (*ft != 0)
        return 0;
    if (s->frm_ok_cnt != 0) {
        // last_enc_result 2 is the value h265e_int_process leaves when rate control wants the
        // frame encoded again.
        if (out->idr_req == 1 || (s->last_enc_result == 2 && c->attr.codec[0] != 0)) {
            for (u32 t = 0; t < 3; t++) {
                c->slice.tile[t].fixed_qp_en = 1;
                c->slice.tile[t].fixed_qp = s->ir.req_i_qp;
            }
            *start_qp = s->ir.req_i_qp;
        } else {
            *ft = 1;
            s->refresh_pending = 1;
        }
    }
    // An intra request starts a new cycle in either case: the windows are set up afresh and the
    // three tiles become active.
    struct h265e_state_input in = {(u32)c->chn_id, s->ir.req_i_qp, c->attr.pic_width, c->attr.pic_height, &c->tiles,
                                   0, 0};
    h265e_init_intra_refresh_info(s, &in);
    for (u32 t = 0; t < 3; t++)
        c->slice.tile[t].refresh_active = 1;
    return 0;
}

// The refresh window of each tile of a group-start picture in row
// refresh: the rows from the cycle's position on, with one row of overlap
// above, as start and length in CTUs. Past the picture's end the tile's
// cycle is over.
static void refresh_windows(struct h265e_chn *c, u32 cls)
{
    struct h265e_enc_state *s = &c->st;
    for (u32 t = 0; t < 3; t++) {
        struct h265e_tile_frm_cfg *tr = &c->slice.tile[t];
        // Cleared before the tests, so a tile left out below does not carry the window of an
        // earlier picture.
        tr->ir_start = tr->ir_len = 0;
        c->ir_on[t] = 0;
        if (!tr->refresh_active || cls != H265E_CLASS_GROUP_START || s->ir_work.intra_refresh_mode == 1 ||
            t >= c->tiles.tile_num)
            continue;
        struct h265e_ir_window *w = &s->win[t];
        u32 p = w->start, u = w->width, area = w->area, o = w->width2;
        c->ir_on[t] = 1;
        c->ir_pos[t] = p;
        c->ir_unit[t] = u;
        u32 n = s->ir_work.refresh_num * u;
        // Kept for h265e_int_process, which moves the start on by this span when the picture is
        // committed. A discarded picture leaves the start alone, and the same rows are refreshed
        // again.
        w->span = n;
        // With refresh_num 2, 30 CTUs a row, one row of overlap and an area of 510, position 0
        // gives start 0 and length 60. Position 60 gives start 30 and length 90. Position 480
        // gives start 450 and length 60, cut at the area's end, and position 540 ends the cycle.
        if (p >= area) {
            tr->refresh_active = 0;
            continue;
        }
        u32 start = 0;
        if (o < p)
            start = p - o;
        else
            o = p;
        tr->ir_start = start;
        tr->ir_len = n + p < area ? n + o : area - start;
    }
}

// Prepares a picture up to its register images; h265e_cfg_regs then programs each tile from them.
// The channel lock is taken twice, and rate control's decision is asked for between the two
// sections without it. If no reconstruction picture can be had, the failure is counted and
// 0xFFFFFFFF returned with the lock released.
u32 h265e_start_one_frm(s32 chn, struct venc_frame_start_rec *rec)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (!rec || !rec->frm_node) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    const struct venc_frame_pic *pic = rec->frm_node;
    // Checked before anything in the channel changes, so a rejected picture leaves no trace. Both
    // strides must cover the width.
    if (pic->width != c->attr.pic_width || pic->height != c->attr.pic_height ||
        (pic->pixel_format != 1 && pic->pixel_format != 2) || pic->stride[0] < pic->width ||
        pic->stride[1] < pic->width) {
        H265E_LOG(3, "device:%d chn:%d picture %ux%u format %u does not match the channel\n", chn / 256, chn % 256,
                  pic->width, pic->height, pic->pixel_format);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    // Comes before the lock is taken, because the function locks for itself. The result is kept
    // because a picture with user data written ahead of it is no candidate for a stream copy.
    bool ud_written = h265e_write_user_data(chn, pic->pts) == 0;
    c->gop_pos = rec->gop_pos;
    c->use_own_desc = rec->use_own_desc;
    c->addr_window = rec->addr_window;
    // The frame's picture as the register layer reads it.
    memset(&c->src, 0, sizeof(c->src));
    c->src.width = pic->width;
    c->src.height = pic->height;
    c->src.pixel_format = pic->pixel_format;
    c->src.stride[0] = pic->stride[0];
    c->src.stride[1] = pic->stride[1];
    c->src.phys[0] = pic->phys[0];
    c->src.phys[1] = pic->phys[1];
    c->src.user_virt0 = pic->phys[0];
    c->src.pts = pic->pts;
    // The class follows from the position since the last intra picture, and it steers the skip
    // decision and the refresh windows below.
    u32 cls = h265e_get_slice_type(&c->ref_state, c->st.since_idr);
    u32 ft = rec->frm_type;
    // The picture information: an own descriptor, a pre-frame, or a BG
    // picture (this one or the last) of the AdvSmartP structure marks it
    // and the channel's OSD flag.
    struct venc_pic_info *info = pic->pic_info;
    bool mark = rec->use_own_desc == 1 || ft == 9 || ((ft == 5 || c->st.pic_kind == 5) && c->gop[0] == 3);
    if (mark && info)
        info->first_flag = 1;
    c->st.pskip_frm = 0;
    // Only a request with lost_frm_mode 3 makes a skipped frame, and pictures of class 0 to 3 are
    // exempt unless base and period are both 1. The new type is written back to the record so that
    // the caller sees it.
    if (!(cls <= 3 && !base_period_one(c)) && rec->lost_frm_mode == 3) {
        ft = 3;
        rec->frm_type = 3;
        c->st.pskip_frm = 1;
    }
    // A tile count of 0, or one above the number of stream buffers, falls back to one tile, since
    // each tile needs a ring of its own.
    u32 tiles = rec->tile_cnt >= 1 && rec->tile_cnt <= c->strm.stream_buf_num ? rec->tile_cnt : 1;
    bool tiles_changed = tiles != c->tiles.tile_num;
    if (tiles_changed)
        h265e_drv_tile_cal(&c->tiles, c->attr.pic_width, tiles);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // New tiles get the low-power fields in their images.
    if (tiles_changed)
        c->reg_flags.lp_changed = 1;
    c->strm.tile_num = c->tiles.tile_num;
    // Records a setter may change meanwhile, read under the lock.
    u32 refresh_on = c->st.ir.refresh_enable, pred_mode = c->cu_pred.pred_mode;
    spin_unlock_irqrestore(&c->lock, flags);
    c->slice.tile_num = c->tiles.tile_num;
    // Rate control is called with the channel lock released. What a setter could change meanwhile
    // was copied above, so the call works on one consistent set of values.
    rc_decide_fn decide = (rc_decide_fn)rc_slot(RC_SLOT_START_ONE_FRAME2);
    struct rc_frame_decide_in din = {};
    din.frame_word = (u64)(uintptr_t)pic;
    din.frame_param = c->frame_param;
    // With refresh on, an intra request is announced as type 1, the type intra_refresh gives it in
    // the usual case. The QP map flag is held at 0 for as long as refresh is on.
    din.frame_type = refresh_on && ft == 0 ? 1 : ft;
    din.qp_map_flag = refresh_on ? 0 : (c->frame_param[2] != 0);
    din.low_delay = pred_mode;
    struct rc_frame_decide_out out = {};
    // Stands if rate control is absent or leaves the field alone. Values above 51, the highest QP
    // of 8-bit H.265, are cut to 51 below.
    out.start_qp = 32;
    if (decide)
        (void)decide((u32)chn, &din, &out);
    u32 start_qp = out.start_qp > 51 ? 51 : out.start_qp;
    spin_lock_irqsave(&c->lock, flags);
    // The OSD flag word comes with the picture information.
    if (info)
        c->osd_flag = info->osd_flag;
    if (mark)
        c->osd_flag = 1;
    c->pic_first_flag = info ? info->first_flag : 0;
    c->pic_osd_valid = info && info->osd_valid;
    if (c->pic_osd_valid)
        memcpy(c->pic_osd, info->osd, sizeof(c->pic_osd));
    // The kind the region step sees; the frame type's own comes below.
    c->slice.pic_kind = c->st.pic_kind = ft == 5 ? 5 : ft == 9 ? 12 : 13;
    // Has to precede intra_refresh, so that it sees the frame type before an intra request is
    // turned into type 1, and update_user_param, which reads the background decision made here.
    update_osd_roi(c, cls, ft);
    g_h265e_chn_unique_idx[chn] += out.change_count;
    // Resets the per-tile settings to rate control's choice for this picture. This must come
    // before intra_refresh, which may switch the fixed QP on; the other way round, that choice
    // would be wiped out.
    for (u32 t = 0; t < 3; t++) {
        struct h265e_tile_frm_cfg *tr = &c->slice.tile[t];
        tr->chn_id = (u32)chn;
        tr->fixed_qp_en = 0;
        tr->fixed_qp = 0xFFFF;
        tr->pb_mode = out.pb_mode;
        tr->target_bits_row = out.target_per_row;
        tr->hier_qp_en = out.hqp_enable;
        tr->md_flag = c->frame_param[1];
    }
    // May change both the frame type and the start QP. Preset, picture kind, parameter sets and
    // slice header below depend on the changed values.
    intra_refresh(c, &ft, &out, &start_qp);
    if (c->face_fmt == 0) {
        // The channel's first frame: the tuned presets for its input.
        c->face_fmt = c->src.pixel_format == 1 || c->src.pixel_format == 2 ? 2 : 1;
        if (c->face_fmt == 2)
            h265e_drv_init_face_cfg_reg_v3_10bit(c->preset);
        else
            h265e_drv_init_face_cfg_reg_v3(c->preset);
    }
    // Follows the one-time preset setup above, since both work on c->preset and the adjustment
    // belongs to the tuned values.
    update_user_param(c, ft);
    u32 kind;
    map_kind(ft, &kind);
    c->slice.pic_kind = kind;
    c->st.pic_kind = kind;
    struct h265e_slice_ctx *sc = &c->slice;
    sc->gop_mode = c->gop[0];
    sc->entropy = c->entropy;
    sc->max_merge_cand = c->pu.max_merge_cand;
    sc->dblk_disable = c->dblk.disable;
    sc->dblk_beta = c->dblk.beta_offset;
    sc->dblk_tc = c->dblk.tc_offset;
    int dev = chn / 256, ch = chn % 256;
    // One of the frames the DPB may hold is the picture being encoded, so a capacity of 3 leaves 2
    // references. Before the capacity is set, 1 is assumed.
    u32 ref_num = c->rcn.dpb.capacity ? c->rcn.dpb.capacity - 1 : 1;
    // The parameter sets of a group carry the copy mode its pictures use.
    if (ft == 0 || ft == 5)
        c->copy_mode = c->stream_copy.copy_en == 1 && c->stream_copy.interval > 0;
    c->copy_candidate = 0;
    c->copy_ok = 0;
    struct h265e_ps_input psi;
    if (ft == 0 || ft == 5)
        c->slice_split_run = c->slice_split;
    // Reads the copy mode and slice split latched just above, so it must come after them.
    // slice_flags takes the same record, which keeps slice headers and parameter sets consistent.
    ps_input(c, &psi, ref_num);
    slice_flags(c, &psi);
    if (ft == 0 || ft == 5) {
        h265e_drv_tile_cal(&c->tiles, c->attr.pic_width, c->tiles.tile_num);
        h265e_encode_poc(&sc->poc, kind);
        if (h265e_init_param_set(&psi, &c->cache) != 0)
            H265E_LOG(3, "device:%d chn:%d parameter sets failed\n", dev, ch);
        sc->hdr.unmark_cnt = 0;
        for (u32 t = 0; t < 3; t++)
            sc->tile[t].slice_type = 0;
        h265e_init_slice_header(sc, &sc->hdr, start_qp);
        // An intra picture ends the old group: the DPB is emptied and the reference structure
        // restarted before the new picture is asked for. Its unmark count was set to 0 above, as
        // no old reference remains to be removed.
        h265e_dpb_flush(&c->rcn);
        h265e_ref_init(&c->ref_state, &c->ref_param);
        if (h265e_dpb_get_new_frm(&c->rcn, kind, 0) != 0) {
            H265E_LOG(3, "get RcnPic fail! device:%d chn:%d", dev, ch);
            c->st.lost_cnt++;
            c->st.start_fail_cnt++;
            spin_unlock_irqrestore(&c->lock, flags);
            return 0xFFFFFFFFu;
        }
        // The ring receives the parameter sets, then the SEI records, and the slices behind them
        // from the core, since a decoder needs the sets before the first slice that uses them. The
        // sets come from the cache that h265e_init_param_set filled.
        write_sets(c, pic->pts);
        h265e_write_encrypted_sei(chn);
        h265e_write_hdr_encrypted_sei(chn);
        h265e_encode_slice_header(sc, 0);
        g_h265e_chn_unique_idx[chn] += c->param_change_cnt;
        c->param_change_cnt = 0;
        // Counts inter pictures from here and feeds h265e_get_slice_type at the next frame start.
        c->st.since_idr = 0;
        c->st.enc_start_cnt++;
        rec->enc_enable = 1;
    } else if (ft == 1 || ft == 3 || (ft >= 4 && ft <= 9 && ft != 5)) {
        if (ft == 3)
            kind = sc->pic_kind = c->st.pic_kind = 6;
        h265e_encode_poc(&sc->poc, kind);
        // The third member is 1 for a refresh start and for kind 12, otherwise 0. The reference
        // choice depends on the POC, so encoding the POC comes first.
        struct h265e_ref_input ri = {sc->poc.poc, c->gop[0], c->st.refresh_pending || kind == 12 ? 1u : 0u,
                                     c->copy_done};
        (void)h265e_set_slice_header_ref_param(&c->ref_state, &ri, &sc->hdr);
        for (u32 t = 0; t < 3; t++)
            sc->tile[t].slice_type = kind == 10 ? 2 : 1;
        h265e_init_slice_header(sc, &sc->hdr, start_qp);
        // Works from the header's reference set, so it needs the parameters filled in above. It
        // sets the reference indices that the register input later turns into pointers.
        h265e_dpb_generate_ref_list(&c->rcn, &sc->hdr);
        if (h265e_dpb_get_new_frm(&c->rcn, kind, sc->hdr.num_pic_total_curr) != 0) {
            // The DPB is unchanged after a failed request, but POC, reference state and unmark
            // list have already moved on. They are put back together, or the next picture would
            // refer to one that was never made.
            h265e_backup_poc(&sc->poc);
            h265e_backup_ref(&c->ref_state);
            h265e_backup_unmark_info(&sc->hdr);
            H265E_LOG(3, "device:%d chn:%d get RcnPic fail!", dev, ch);
            c->st.lost_cnt++;
            c->st.start_fail_cnt++;
            spin_unlock_irqrestore(&c->lock, flags);
            return 0xFFFFFFFFu;
        }
        // A refresh start acts as an entry point to the stream, so it carries its own parameter
        // sets and SEI records as an intra picture does. The recovery point record is added
        // because the picture itself is not intra.
        if (c->st.refresh_pending && ft != 3) {
            h265e_drv_tile_cal(&c->tiles, c->attr.pic_width, c->tiles.tile_num);
            if (h265e_init_param_set(&psi, &c->cache) == 0)
                write_sets(c, pic->pts);
            h265e_write_encrypted_sei(chn);
            h265e_write_hdr_encrypted_sei(chn);
            h265e_encode_slice_header(sc, 1);
            h265e_write_recover_point_sei(chn);
        }
        h265e_encode_slice_header(sc, 0);
        // Copying is considered only if this frame put no record of its own into ring 0 and no
        // user data went ahead of it. h265e_judge_copy runs after the last tile's read-back.
        c->copy_candidate = !ud_written && c->frame_soft[0] == 0 && !c->st.refresh_pending;
        c->st.since_idr++;
        // Type 9 pictures are left out of the start count; the discard path likewise leaves their
        // kind, 12, out of the loss counts.
        if (ft != 9)
            c->st.enc_start_cnt++;
        if (ft == 3)
            c->st.pskip_cnt++;
        rec->enc_enable = 1;
    } else {
        H265E_LOG(3, "device:%d chn:%d invalid pic_attr:%d ", dev, ch, (int)ft);
    }
    c->pic_class = cls;
    // Needs the final refresh state from intra_refresh, and must precede rebuild_images, which
    // copies the windows into the register images.
    refresh_windows(c, cls);
    // Only a skipped frame carries the OSD flag into the register images. The region step above
    // has already had its use of it.
    if (c->st.pskip_frm == 0)
        c->osd_flag = 0;
    rebuild_images(c);
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

// ---------------------------------------------------------------- core programming
static void w32(void __iomem *base, u32 off, u32 v) { writel(v, (u8 __iomem *)base + off); }
static u32 r32(void __iomem *base, u32 off) { return readl((u8 __iomem *)base + off); }

// A write the encoder unit checks by reading it back, or a plain write
// where the unit offers no such access.
static void write_checked(u32 core, void __iomem *base, u32 off, u32 v, u32 fault_bit)
{
    void **vpu = table(QM_ID_VEDU);
    if (vpu && vpu[VPU_REG_WRITE_THEN_READ])
        ((void (*)(u32, void __iomem *, u32, u32, u32))vpu[VPU_REG_WRITE_THEN_READ])(core, base, off, v, fault_bit);
    else
        w32(base, off, v);
}

// The core's stream identity and its address windows for the frame.
static void program_smmu(struct h265e_chn *c, void __iomem *base, const struct h265e_reg_input *in, u32 tile)
{
    u32 core = 0;
    u32 v = 0;
    // The stream id fills the low 16 bits and pasid starts at bit 16: sid 0x12 with pasid 3 gives
    // 0x00030012. The same word goes to both identity registers; without a binding they are set to
    // 0.
    if (c->bind.num > 0)
        v = (c->bind.entry[0].sid & 0xFFFF) | c->bind.entry[0].pasid << 16;
    else
        H265E_LOG(3, "not match smmu id, can't set sid and ssid!");
    write_checked(core, base, 0x80108, v, 2);
    write_checked(core, base, 0x80114, v, 5);
    // Keeps bits 18 to 21 as the register has them and sets the rest to the fixed pattern. Writing
    // the pattern alone would clear those four bits.
    write_checked(core, base, 0x8010C, (r32(base, 0x8010C) & 0x3C0000) | 0x40001055, 3);
    write_checked(core, base, 0x80118, (r32(base, 0x80118) & 0x3C0000) | 0x40001055, 6);
    write_checked(core, base, 0x80110, 0, 4);
    write_checked(core, base, 0x8011C, 0, 7);
    u32 hi;
    // Takes the word at byte offset 0x9CC of the tile's register image. The images must therefore
    // be complete before a core is programmed.
    memcpy(&hi, c->param_virt[tile] + 0x9CC, 4);
    write_checked(core, base, 0x80100, hi, 0);
    write_checked(core, base, 0x80104, hi, 1);
    // Each row is a window in units of 1 MiB: first unit, last unit and the offset added to reach
    // the target. Row k goes to byte offset 12 * k of each bank, so the offset of row 1 lands at
    // 0x80314 and 0x80414.
    u32 win[3][3] = {};
    u32 nwin = 0;
    if (in->chip_type == 0) {
        // The offset leads from the window at 2 GiB to the 4 GiB region ring 0 lies in. For ring
        // data at 0x123450000 the region starts at 0x100000000, the difference is 0x80000000 and
        // the offset 0x800; unit 0x800 then becomes 0x1000.
        u64 sw = ((in->ring_data_phys[0] & ~0xFFFFFFFFull) - 0x80000000ull) >> 20;
        u32 w[3][3] = {{0x8800, 0xA7FF, 0xEFFF7800u}, {0x800, 0x87FF, (u32)sw}, {0x0, 0x7FF, (u32)(c->src.phys[0] >> 20)}};
        memcpy(win, w, sizeof(w));
        nwin = 3;
    } else {
        static const u64 target[8] = {0xe7fbfffff000ull, 0xffff000000000000ull, 0xffff000000000000ull,
                                      0xffff000200000000ull, 0xffff000200000000ull, 0, 0, 0xffff000000000000ull};
        static const u64 wbase[8] = {0xa00000000ull, 0x800000000ull, 0, 0x800000000ull, 0, 0, 0x80000000ull,
                                     0x880000000ull};
        static const u64 size[8] = {0x400000000ull, 0x200000000ull, 0x200000000ull, 0x200000000ull,
                                    0x200000000ull, 0x80000000ull, 0x800000000ull, 0x200000000ull};
        // Row 1 of the tables gives first unit 0x8000, last unit 0x9FFF and offset 0xEFFF8000. The
        // cast keeps the low 32 bits of the offset, so a target far above its base still fits the
        // register.
        u32 t = in->addr_window;
        if (t < 8) {
            win[0][0] = (u32)(wbase[t] >> 20);
            win[0][1] = (u32)((wbase[t] + size[t] - 1) >> 20);
            win[0][2] = (u32)((target[t] - wbase[t]) >> 20);
        } else {
            // An index outside the tables gets one window over the full range with offset 0, so
            // addresses pass unchanged.
            win[0][0] = 0, win[0][1] = 0xFFFFFFFFu, win[0][2] = 0;
        }
        nwin = 1;
        // Window 0 needs a second range beside its own. The values are those the tables give for
        // row 1.
        if (t == 0) {
            win[1][0] = 0x8000, win[1][1] = 0x9FFF, win[1][2] = 0xEFFF8000u;
            nwin = 2;
        }
    }
    // Fault bits 8 to 25: per window its read-bank words, then its
    // write-bank twins.
    for (u32 k = 0; k < nwin; k++)
        for (u32 bank : {0x80300u, 0x80400u})
            for (u32 j = 0; j < 3; j++)
                write_checked(core, base, bank + 12 * k + 4 * j, win[k][j], 8 + 6 * k + (bank == 0x80400u ? 3 : 0) + j);
}

// Programs one core for one tile of the picture h265e_start_one_frm prepared. The channel lock is
// held throughout, so the settings read here belong to one state of the channel. core_info is
// tested for null and not read.
u32 h265e_cfg_regs(s32 chn, void __iomem *base, const u32 *core_info, u32 tile)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (!base || !core_info) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    if (tile > 2) {
        H265E_LOG(3, "tile_cnt should be less than %d ! ", 3);
        return 0xFFFFFFFFu;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->reg_base = base;
    struct h265e_reg_input in;
    reg_input(c, &in);
    w32(base, 0x0000, 0x25);
    w32(base, 0x0014, 0xFFFFFFFF);
    // The present register values are read first and passed in, so that the driver function can
    // change its fields and keep the others. The order is 0x18, 0x3C, 0x4C, 0x50.
    struct h265e_direct_regs d = {r32(base, 0x18), r32(base, 0x3C), r32(base, 0x4C), r32(base, 0x50)};
    h265e_drv_direct_regs(&in, tile, &d);
    w32(base, 0x0018, d.r018);
    // The core fetches the tile's register image from memory by this address. On chip type 0 it is
    // first translated by h265e_chip0_record_addr, then split into its low and high words.
    u64 img = c->param_phys[tile];
    if (in.chip_type == 0)
        img = h265e_chip0_record_addr(img);
    w32(base, 0x0034, (u32)img);
    w32(base, 0x0038, (u32)(img >> 32));
    w32(base, 0x003C, d.r03c);
    w32(base, 0x004C, d.r04c);
    w32(base, 0x0050, d.r050);
    w32(base, 0x00F4, 0x186A);
    w32(base, 0x0048, 1);
    program_smmu(c, base, &in, tile);
    // Rate control's fields of the registers 0x000 to 0x0FF: what it
    // changes is written back (the control words of the core excepted).
    u32 before[64];
    // Keeps two copies, one for rate control to change and one to compare with. They must be read
    // after the writes above, or the comparison would start from stale values.
    for (u32 i = 0; i < 64; i++)
        before[i] = c->rc_regs[i] = r32(base, 4 * i);
    // Normally the 0xFFFF set at the frame start; the real QP appears here when intra_refresh has
    // fixed one for the tile.
    u32 req = c->slice.tile[tile].fixed_qp;
    rc_cfg_fn cfg = (rc_cfg_fn)rc_slot(RC_SLOT_CONFIG_HW);
    if (cfg)
        (void)cfg((u32)chn, c->rc_regs, &req);
    // Starts at word 5, offset 0x14, so changes to the words at 0x00 to 0x10 are dropped.
    // Unchanged registers are not written a second time.
    for (u32 i = 5; i < 64; i++)
        if (c->rc_regs[i] != before[i])
            w32(base, 4 * i, c->rc_regs[i]);
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

// The words of the core's registers that the read-back copies into the
// snapshot, as runs of whole words from a byte offset.
struct h265e_snap_run {
    u32 off, words;
};
static constexpr struct h265e_snap_run h265e_snap_runs[] = {
    {0x048, 2},   // the direct start word (frame stats), the frame QP word
    {0x4DC, 4},   // time stamp and input words of the kept heads
    {0x554, 1},   // channel word
    {0x3000, 1},  // raw status
    {0x3008, 1},  // core cycles
    {0x31C0, 2},  // rate control's statistics words 2 and 3
    {0x31D0, 1},  // CU counter
    {0x37C0, 1},  // stream bytes
    {0x37C8, 2},  // rate control's statistics words 1 and 0
    {0x37D4, 1},  // CU counter
    {0x3850, H265E_HEAD_SLICES},  // slice lengths
    {0x3890, H265E_HEAD_SLICES},  // slice words
    {0x3AC4, 28},                 // CU counters, texture, QP sum and range (0x3AC4-0x3B30)
    {0x3EC4, 2},                  // distortion count and sum
    {0x3ED0, 8},                  // distortion statistics
};
// Rate control's QP histogram, read when it is asked for.
#define H265E_SNAP_HIST 0x3BC0u
#define H265E_SNAP_HIST_WORDS 52u
// Evaluated at compile time. The run that reaches furthest starts at 0x3ED0 with 8 words, so the
// snapshot must have at least 4028 words. A new run with an unaligned offset or past the end stops
// the build.
static constexpr bool h265e_snap_runs_fit()
{
    for (const struct h265e_snap_run &run : h265e_snap_runs)
        if (run.off % 4 || run.off / 4 + run.words > H265E_REGSNAP_WORDS)
            return false;
    return H265E_SNAP_HIST / 4 + H265E_SNAP_HIST_WORDS <= H265E_REGSNAP_WORDS;
}
static_assert(h265e_snap_runs_fit(), "every run of the read-back lies in the snapshot");

// A word's place in the snapshot is its register offset divided by 4, so readers can index by
// register address: 0x3000 is found at word 0xC00.
static void h265e_snap_read(u32 *snap, void __iomem *regs, u32 off, u32 words)
{
    for (u32 i = 0; i < words; i++)
        snap[off / 4 + i] = readl((u8 __iomem *)regs + off + 4 * i);
}

// Called once per tile after its core has finished, starting with tile 0, which clears the frame's
// sums. The snapshot is shared and holds the tile read last, so results of the whole frame must be
// accumulated here.
u32 h265e_read_regs(s32 chn, const struct venc_read_rec *rec, void *arg)
{
    (void)arg;
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (!rec || !rec->regs) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    u32 tile = rec->pass, n = c->tiles.tile_num ? c->tiles.tile_num : 1;
    // A single tile is phase 3. With three tiles the phases are 0, 1 and 2, with two tiles 0 and
    // 2. A phase of 2 or more thus marks the frame's last tile.
    u32 phase = n == 1 ? 3 : tile == 0 ? 0 : tile == n - 1 ? 2 : 1;
    if (tile == 0) {
        memset(c->frame_stats, 0, sizeof(c->frame_stats));
        memset(c->stream_info, 0, sizeof(c->stream_info));
        memset(c->adv_stream_info, 0, sizeof(c->adv_stream_info));
    }
    // The fetch reads the snapshot under the channel lock. Each register
    // read is a bus access of its own, so only the words that the readers
    // of the snapshot look at are copied: this read-back, rate control's
    // (the frame QP, bits, statistics, texture, QP sum and range, the
    // distortion counts, and the QP histogram when it is asked for), the
    // stream copy's judgement and the kept slice heads (slice lengths and
    // their words, time stamps, the channel word). The snapshot's other
    // words are not copied.
    bool want_hist = h265e_mod_param_with_vf(c->head.device_id, c->head.vf_id)->qp_hstgrm_en == 1;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    for (const struct h265e_snap_run &run : h265e_snap_runs)
        h265e_snap_read(c->regsnap, rec->regs, run.off, run.words);
    if (want_hist)
        h265e_snap_read(c->regsnap, rec->regs, H265E_SNAP_HIST, H265E_SNAP_HIST_WORDS);
    const u32 *s = c->regsnap;
    u32 st = s[0x3000 / 4];
    c->frm_cycle = s[0x3008 / 4] / 666;
    // The first three entries collect their bit over the tiles, so one tile with a full stream
    // buffer marks the whole frame.
    c->frame_stats[0] |= st & 1;
    c->frame_stats[1] |= (st >> 2) & 1;
    if ((st >> 2) & 1)
        H265E_LOG(4, "hevc stream buf full! ");
    c->frame_stats[2] |= (st >> 3) & 1;
    c->frame_stats[3] = (st & 0x30) ? 0 : 1;
    if (st & 0x30)
        H265E_LOG(4, "hevc decompress the image err! ");
    c->frame_stats[4] = 1 - (s[0x48 / 4] & 1);
    // The CU statistics counters, summed over the frame's tiles.
    static const u32 cu_reg[14][2] = {{0x3B1C, 0xFFFF},  {0x3B0C, 0xFFFF},     {0x3AF0, 0x1FFFF}, {0x3AD0, 0x7FFFF},
                                      {0x3B04, 0xFFFF},  {0x3AE4, 0x1FFFF},    {0x3AC4, 0x7FFFF}, {0x3AE8, 0x7FFFF},
                                      {0x31D0, 0xFFFFF}, {0x37D4, 0xFFFFFFFF}, {0x3B28, 0xFFFF},  {0x3B18, 0xFFFF},
                                      {0x3AFC, 0x1FFFF}, {0x3ADC, 0x7FFFF}};
    // Cleared under the lock, unlike the records above, so the sums start over together with the
    // snapshot they are taken from.
    if (tile == 0)
        memset(c->cu_stats, 0, sizeof(c->cu_stats));
    // The mask removes bits that do not belong to the counter: a word of 0x00031234 with mask
    // 0xFFFF adds 0x1234.
    for (u32 i = 0; i < 14; i++)
        c->cu_stats[i] += s[cu_reg[i][0] / 4] & cu_reg[i][1];
    c->stream_info[0] += s[0x37C0 / 4];
    c->strm.stream_bytes = c->stream_info[0];
    // The stream side gets a pointer to the snapshot, not a copy. What it needs later has to be
    // taken before the next read-back overwrites it; h265e_stream_keep_heads does that at commit.
    c->strm.regs = c->regsnap;
    c->strm.reg_words = H265E_REGSNAP_WORDS;
    // The judgement needs the whole frame's byte count, so it waits for the last tile. It also has
    // to come before the copy state is reported to rate control below.
    if (phase >= 2)
        h265e_judge_copy(c);
    spin_unlock_irqrestore(&c->lock, flags);
    struct rc_read_req req = {};
    req.want_hist = want_hist ? 1 : 0;
    req.frame_rec = c->rc_frame_rec;
    req.stat_rec = c->rc_stat_rec;
    rc_copy_fn copy = (rc_copy_fn)rc_slot(RC_SLOT_SET_STREAM_COPY);
    // Rate control is told whether the output is a copied stream before it reads the statistics.
    // Both calls are made without the channel lock.
    if (copy)
        (void)copy((u32)chn, h265e_get_output_is_copy_stream(chn));
    rc_read_fn rd = (rc_read_fn)rc_slot(RC_SLOT_READ_HW);
    if (rd)
        (void)rd((u32)chn, c->regsnap, &req, phase);
    c->frame_stats[5] = req.max_qp;
    c->frame_stats[6] = req.min_qp;
    if (phase >= 2) {
        // The QPs the next frame's preset is chosen by.
        spin_lock_irqsave(&c->lock, flags);
        // Rate control has filled rc_frame_rec through req.frame_rec during the call above. The
        // values are taken over under the lock, because update_user_param reads them there.
        c->last_frame_qp = c->rc_frame_rec[11];
        c->last_avg_qp = c->rc_frame_rec[12];
        spin_unlock_irqrestore(&c->lock, flags);
    }
    return 0;
}

// ---------------------------------------------------------------- end of frame
static u32 ring_free(const struct valg_crcl_buf *r)
{
    // Free space as published: the bytes from read tail to read head and from read head to write
    // tail count as occupied, and the present frame's bytes do not. With length 1000, read tail
    // 100, read head 200, write tail 500 and reserve 64, the result is 536. Adding the length
    // before the modulo handles positions that have wrapped; a negative result becomes 0.
    u32 len = r->buf_len;
    u32 a = (r->rd_head + len - r->rd_tail) % len, b = (r->wr_tail + len - r->rd_head) % len;
    s64 f = (s64)len - a - b - r->reserve;
    return f > 0 ? (u32)f : 0;
}

static u32 last_free(const struct valg_crcl_buf *r)
{
    // Measures from the write head to the read tail. With length 1000 and reserve 64, head 500 and
    // tail 800 give 236, while head 500 and tail 100 give 536 across the wrap. Equal positions
    // count as an empty ring.
    s64 f = r->rd_tail > r->wr_head ? (s64)r->rd_tail - r->wr_head - r->reserve
                                    : (s64)r->buf_len - r->wr_head + r->rd_tail - r->reserve;
    return f > 0 ? (u32)f : 0;
}

// Takes back the present frame's ring contents and record counts. The caller holds the channel
// lock and must also restore POC, reference state, unmark list and DPB, which are not touched
// here.
static void rollback(struct h265e_chn *c)
{
    struct h265e_ring_set rs = {{c->strm.ring[0], c->strm.ring[1], c->strm.ring[2]}, c->tiles.tile_num,
                                c->strm.stream_buf_num};
    // The flag 0 withdraws what the frame wrote; the commit path passes 1 to the same function to
    // publish it.
    h265e_do_write_pointer(&rs, 0);
    c->copy_ok = 0;
    // Records of frames committed before (and published user data) stay
    // due: only this frame's own are gone.
    for (u32 t = 0; t < 3; t++) {
        // With 7 records due and 5 of them from this frame, 2 remain. The count stops at 0 instead
        // of wrapping if it is already smaller, as it may be after the ring was reset.
        c->strm.soft_cnt[t] = c->strm.soft_cnt[t] >= c->frame_soft[t] ? c->strm.soft_cnt[t] - c->frame_soft[t] : 0;
        c->frame_soft[t] = 0;
    }
}

// Calls into the channel layer, so h265e_int_process uses it after releasing the channel lock. The
// value is 1 for a committed frame and one to be encoded again, 0 for a discarded or failed one.
static void notify(s32 chn, u32 v)
{
    void **venc = table(QM_ID_VENC);
    if (venc && venc[VENC_SLOT_FRAME_OVER_NOTIFY])
        ((void (*)(s32, u32))venc[VENC_SLOT_FRAME_OVER_NOTIFY])(chn, v);
}

// Ends the frame by rate control's verdict: 0 commits it, 1 discards it, 2 has it encoded again.
// Anything but a commit must undo the steps of h265e_start_one_frm as a group, or stream and
// references would drift apart from what the decoder sees.
u32 h265e_int_process(s32 chn, struct venc_frame_int_rec *rec)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (!rec || !rec->ext_info) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    struct valg_crcl_buf *ring = c->strm.ring[0];
    unsigned long flags;
    // The read positions move under the channel lock as packs go back.
    spin_lock_irqsave(&c->lock, flags);
    u32 len = ring->buf_len;
    // The bytes between published tail and head are those of the present frame, as nothing else
    // lies unpublished. With length 1000, tail 900 and head 100 the result is 200. Ring 0 alone is
    // measured.
    u32 wlen = (ring->wr_head + len - ring->wr_tail) % len;
    u32 f = ring_free(ring);
    spin_unlock_irqrestore(&c->lock, flags);
    u32 rate = h265e_overflow_rate(wlen, f);
    struct rc_frame_result res = {};
    res.encode_state = rec->int_state;
    res.lost_int = rec->ext_info->int_info == 1;
    res.overflow = rate;
    res.buf_size = f;
    // Zeroed, so without rate control the verdict is 0 and the frame is committed.
    struct rc_frame_end_out out = {};
    out.extra_frame = h265e_get_output_is_copy_stream(chn);
    rc_end_fn end = (rc_end_fn)rc_slot(RC_SLOT_END_ONE_FRAME);
    u32 er = end ? end((u32)chn, &res, &out) : 0;
    if (er != 0) {
        // Rate control could not judge the frame: it is undone as a frame
        // that is encoded again would be, and the channel layer hears of it.
        H265E_LOG(3, "pfn_rc_end_one_frame failed. ret = %d ! ", (int)er);
        spin_lock_irqsave(&c->lock, flags);
        rollback(c);
        h265e_backup_poc(&c->slice.poc);
        h265e_backup_ref(&c->ref_state);
        h265e_backup_unmark_info(&c->slice.hdr);
        h265e_dpb_drop_cur(&c->rcn);
        // Takes back the count added at an inter picture's start. After an intra picture it is 0
        // already and must not wrap.
        c->st.since_idr = c->st.since_idr ? c->st.since_idr - 1 : 0;
        spin_unlock_irqrestore(&c->lock, flags);
        notify(chn, 0);
        return 0xFFFFFFFFu;
    }
    u32 nv = 0;
    switch (out.verdict) {
    case 0: {
        spin_lock_irqsave(&c->lock, flags);
        c->copy_done = 0;
        struct h265e_ring_set rs = {{c->strm.ring[0], c->strm.ring[1], c->strm.ring[2]}, c->tiles.tile_num,
                                    c->strm.stream_buf_num};
        // Publishes the frame to the fetch. From here on its records are due, so frame_soft is
        // cleared next; otherwise a later rollback would subtract them as well. The slice heads
        // are kept while the snapshot still belongs to this frame.
        h265e_do_write_pointer(&rs, 1);
        memset(c->frame_soft, 0, sizeof(c->frame_soft));
        (void)h265e_stream_keep_heads(&c->strm);
        c->st.last_enc_result = 0;
        c->st.prev_pskip_frm = c->st.pskip_frm;
        c->st.last_frm_fit = 1;
        c->st.last_free_len = last_free(ring);
        c->st.enc_succeed_cnt++;
        // strm.stream_cnt counts frames not yet released and is tested below for a stalled reader.
        // st.stream_cnt is a plain total, which discarded frames raise too.
        c->strm.stream_cnt++;
        c->st.stream_cnt++;
        c->st.gop_restart = out.new_gop;
        rec->stream_ready = 1;
        rec->gop_restart = out.new_gop;
        rec->result = 0;
        // The picture enters the DPB under its POC, then the references that its slice header
        // drops are unmarked. This happens at commit only, so a frame undone still finds its old
        // references in place.
        h265e_dpb_insert_frm(&c->rcn, c->slice.poc.poc);
        h265e_dpb_unmark(&c->rcn, &c->slice.hdr);
        // The refresh cycle moves on by the rows this picture refreshed.
        if (c->pic_class == H265E_CLASS_GROUP_START && c->st.ir.refresh_enable && c->st.ir_work.intra_refresh_mode != 1)
            for (u32 t = 0; t < c->tiles.tile_num && t < 3; t++)
                if (c->slice.tile[t].refresh_active)
                    c->st.win[t].start += c->st.win[t].span;
        c->st.frm_ok_cnt++;
        // The difference is the number of repeats this frame took: a count of 7 with the mark at 4
        // means 3. The mark then moves up for the next frame.
        if (c->st.recode_cnt - c->st.recode_mark > c->st.max_recode_cnt)
            c->st.max_recode_cnt = c->st.recode_cnt - c->st.recode_mark;
        c->st.recode_mark = c->st.recode_cnt;
        spin_unlock_irqrestore(&c->lock, flags);
        nv = 1;
        break;
    }
    case 1:
        H265E_LOG(4,
                  "discard frame, chn_id %d, enc_mode:%d wr_head:%u wr_tail:%u write_region_len:%u "
                  "strm_exceed_rate:%u buf_free_len:%u",
                  chn, (int)out.verdict, ring->wr_head, ring->wr_tail, wlen, rate, f);
        spin_lock_irqsave(&c->lock, flags);
        rollback(c);
        c->st.prev_pskip_frm = c->st.pskip_frm;
        // Bit 2 of the interrupt state says whether the frame fitted; the repeat case below uses
        // the same test.
        c->st.last_frm_fit = (rec->int_state & 4) ? 1 : 0;
        c->st.last_enc_result = 1;
        c->st.last_free_len = last_free(ring);
        c->st.stream_cnt++;
        // Kind 12 comes from frame type 9, which the start did not count either, so the totals of
        // started and lost frames stay comparable.
        if (c->slice.pic_kind != 12) {
            c->st.lost_cnt++;
            c->st.disc_cnt++;
        }
        rec->stream_ready = 1;
        rec->result = 1;
        // Kind 10 keeps its advanced POC and reference state when discarded. Other kinds go back,
        // so that the next picture takes the place of the lost one.
        if (c->slice.pic_kind != 10) {
            h265e_backup_poc(&c->slice.poc);
            h265e_backup_ref(&c->ref_state);
        }
        h265e_backup_unmark_info(&c->slice.hdr);
        h265e_dpb_drop_cur(&c->rcn);
        spin_unlock_irqrestore(&c->lock, flags);
        nv = 0;
        break;
    case 2:
        spin_lock_irqsave(&c->lock, flags);
        rollback(c);
        // Seen by the next frame start: with codec[0] nonzero, intra_refresh then keeps an intra
        // request as a true intra picture instead of turning it into a refresh start.
        c->st.last_enc_result = 2;
        c->st.prev_pskip_frm = c->st.pskip_frm;
        rec->stream_ready = 0;
        rec->result = 2;
        c->st.recode_cnt++;
        c->st.last_frm_fit = (rec->int_state & 4) ? 1 : 0;
        // Done for every kind here, unlike in the discard case, because the same picture is
        // started again and must get the same POC and references.
        h265e_backup_poc(&c->slice.poc);
        h265e_backup_ref(&c->ref_state);
        h265e_backup_unmark_info(&c->slice.hdr);
        h265e_dpb_drop_cur(&c->rcn);
        spin_unlock_irqrestore(&c->lock, flags);
        nv = 1;
        break;
    default:
        nv = 0;
        break;
    }
    notify(chn, nv);
    // Thirty frames unreleased while the channel layer holds no frame
    // buffer for them: nobody will fetch them any more, and ring 0 starts
    // empty again.
    // The count moves with releases under the channel lock; the channel
    // layer's answer is asked outside it (it takes its own).
    spin_lock_irqsave(&c->lock, flags);
    bool many = c->strm.stream_cnt > 29;
    spin_unlock_irqrestore(&c->lock, flags);
    void **venc = table(QM_ID_VENC);
    // Both conditions are needed: a high count alone may just mean a slow reader that still holds
    // packs, and resetting the ring would pull the data from under it.
    if (many && venc && venc[VENC_SLOT_FRMBUF_IS_USR_AND_BUSY_EMPTY] &&
        ((u32(*)(s32))venc[VENC_SLOT_FRMBUF_IS_USR_AND_BUSY_EMPTY])(chn) == 1) {
        spin_lock_irqsave(&c->lock, flags);
        // Ring 0 alone is reset. The kept heads and the record count describe its contents and are
        // cleared under the same lock, or the next fetch would look for packs that are gone.
        struct h265e_ring_set rs = {{c->strm.ring[0], NULL, NULL}, 1, 1};
        h265e_reset_buf(&rs);
        h265e_stream_clear_heads(&c->strm);
        c->strm.soft_cnt[0] = 0;
        u32 cnt = c->strm.stream_cnt;
        c->strm.stream_cnt = 0;
        spin_unlock_irqrestore(&c->lock, flags);
        H265E_LOG(3, "reset cycle buf due to stream_cnt >= 30, device(%d) chn(%d) stream_cnt:%u\n", chn / 256,
                  chn % 256, cnt);
    }
    return 0;
}

// Reads the POC without the lock, as one atomic load, so the value is whole but may belong to a
// picture just being started. An unknown channel gives 0, which is also a valid POC.
u32 h265e_get_poc(s32 chn)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    return c ? __atomic_load_n(&c->slice.poc.poc, __ATOMIC_RELAXED) : 0;
}

// Restarts the slice index of the stream side. It takes no lock and reports an unknown channel as
// 0xFFFFFFFF, not with the error code of the lookup.
u32 h265e_clear_slice_num(s32 chn)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return 0xFFFFFFFFu;
    c->strm.slice_idx = 0;
    return 0;
}

// ---------------------------------------------------------------- stream slots
static_assert(sizeof(struct venc_stream_pack) == sizeof(struct h265e_stream_pack), "one pack record");

// Fills one pack from the stream under the channel lock, so ring positions and kept heads do not
// change during the fetch. The cast to the internal pack type rests on the two records having the
// same layout; the assertion above checks their size.
u32 h265e_get_bit_stream(s32 chn, struct venc_stream_pack *pack, u32 *extra_flag, u64 *src_addr)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (!pack) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // Attached before each fetch, so that the stream side has the channel's stored parameter sets
    // and SEI records at hand.
    c->strm.cache = &c->cache;
    r = h265e_stream_get(&c->strm, (struct h265e_stream_pack *)pack, extra_flag, src_addr);
    spin_unlock_irqrestore(&c->lock, flags);
    return r;
}

u32 h265e_set_err_pack(s32 chn, struct venc_stream_pack *pack, u64 *src_addr)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (!pack) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    r = h265e_stream_set_err_pack(&c->strm, (struct h265e_stream_pack *)pack, src_addr);
    spin_unlock_irqrestore(&c->lock, flags);
    return r;
}

// Gives a fetched pack back. The read positions and the count of unreleased frames move under the
// channel lock, which is why h265e_int_process takes it before measuring the ring.
u32 h265e_put_bit_stream(s32 chn, const struct venc_stream_pack *pack)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (!pack) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    r = h265e_stream_put(&c->strm, (const struct h265e_stream_pack *)pack);
    spin_unlock_irqrestore(&c->lock, flags);
    return r;
}

// Reports the state through ok and returns 0. On an error ok is left unwritten, so the caller must
// look at the return value first.
u32 h265e_stream_buf_state(s32 chn, u32 *ok)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return r;
    if (!ok) {
        H265E_LOG(3, "NULL pointer occur!\n");
        return H265E_ERR_NULL_PTR;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    *ok = h265e_stream_buf_stat(&c->strm);
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}
