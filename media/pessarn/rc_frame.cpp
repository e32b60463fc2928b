// Rate-control per-frame flow: the statistics rings, the leaky-bucket
// buffer model, frame-rate control with lost frames, the GOP index and
// frame types, and slots 3, 4, 7 and 8 around each hardware pass.
#include "rc_internal.h"

// ---------------------------------------------------------------- rings
int rc_fifo_init(struct rc_stat_fifo *f, u64 *base, s32 max_len, u64 value)
{
    if (!f) {
        RC_RING_LOG(3, "que is NULL");
        return -1;
    }
    f->base = base;
    f->head = f->tail = f->count = 0;
    // The length stays 0 until both checks below pass, so a ring whose set-up failed is ignored by
    // rc_fifo_write and sums to 0.
    f->max_len = 0;
    if (max_len <= 0) {
        RC_RING_LOG(3, "max_len[%d] is abnormal", max_len);
        return -1;
    }
    if (!base) {
        RC_RING_LOG(3, "base is NULL");
        return -1;
    }
    f->max_len = max_len;
    // Filling the ring at once makes the sum valid from the first frame: with max_len 4 and value
    // 100 it starts at 400, and each real write then replaces one of the preset entries.
    for (s32 k = 0; k < max_len; k++)
        rc_fifo_write(f, value);
    return 0;
}

void rc_fifo_write(struct rc_stat_fifo *f, u64 value)
{
    if (!f) {
        RC_RING_LOG(3, "que is NULL");
        return;
    }
    if (!f->base || f->max_len <= 0)
        return;
    // A full ring gives up its oldest entry before the write. With max_len 3, head 0, tail 0 and
    // count 3, head moves to 1, slot 0 takes the new value and count is 3 again.
    if (f->count >= f->max_len) {
        f->head = (f->head + 1) % f->max_len;
        f->count--;
    }
    f->base[f->tail] = value;
    f->tail = (f->tail + 1) % f->max_len;
    f->count++;
}

u64 rc_fifo_sum(const struct rc_stat_fifo *f)
{
    if (!f) {
        RC_RING_LOG(3, "que is NULL");
        return 0;
    }
    u64 s = 0;
    if (!f->base || f->max_len <= 0)
        return 0;
    // The entries from the head, in at most two runs of the storage.
    s32 first = f->count < f->max_len - f->head ? f->count : f->max_len - f->head;
    // With max_len 5, head 3 and count 4, the first run reads slots 3 and 4 and the second reads
    // slots 0 and 1.
    for (s32 k = 0; k < first; k++)
        s += f->base[f->head + k];
    for (s32 k = 0; k < f->count - first; k++)
        s += f->base[k];
    return s;
}

// Gives the current sum and the sum as it would be if bits took the place of the oldest entry,
// without changing the ring. On a full ring, next equals the sum after a real write. When it
// returns -1, cur and next are not written.
int rc_fifo_window(const struct rc_stat_fifo *f, u64 bits, u64 *cur, u64 *next)
{
    if (!f) {
        RC_RING_LOG(3, "que is NULL");
        return -1;
    }
    if (!f->base || f->count <= 0) {
        RC_RING_LOG(4, "bits fifo is empty. ");
        return -1;
    }
    u64 s = rc_fifo_sum(f);
    *cur = s;
    *next = s - f->base[f->head] + bits;
    return 0;
}

// ---------------------------------------------------------------- buffer model
static u32 rc_dst_frames(u32 dst) { return dst > 0xFFFF ? (dst & 0xFFFF) : dst; }
// A rate above 0xFFFF is packed, with frames in the low 16 bits and seconds in the high 16:
// 0x0002000F is 15 frames in 2 seconds. A plain value counts frames in one second.
static u32 rc_dst_secs(u32 dst) { return dst > 0xFFFF ? (dst >> 16) : 1; }

// Sets up an accumulator that gains frc_out per input frame and pays frc_in per encoded one.
// Starting it at frc_in - frc_out makes the first frame pass: at 30 in and 15 out it starts at 15,
// the first step brings it to 30 and that frame is encoded.
void rc_frc_init(struct rc_chn_ctx *c)
{
    struct rc_buf_model *m = &c->bm;
    u32 f = rc_dst_frames(c->attr.dst_frame_rate);
    u32 s = rc_dst_secs(c->attr.dst_frame_rate);
    m->frc_in = c->attr.src_frame_rate * s;
    m->frc_out = f;
    m->frc_acc = m->frc_in - m->frc_out;
    m->enc_cnt = 0;
    m->in_cnt = 0;
}

// Picks the rate and the depth in seconds from which rc_bm_values derives drain and size. The
// modes that give rate 0 get a buffer of size 0, so their level stays at 0.
static void rc_bm_rate(const struct rc_chn_ctx *c, u64 *r, u64 *s)
{
    const struct rc_inner_attr *a = &c->attr;
    switch (a->inner_mode) {
    case RC_MODE_CBR:
        *r = a->rate;
        *s = c->param.change_pos;
        break;
    case RC_MODE_VBR:
    case RC_MODE_AVBR:
    case RC_MODE_QVBR:
        *r = a->rate / 2;
        *s = rc_min(a->stat_time, 5);
        break;
    case RC_MODE_CVBR:
        *r = a->lt_max_bitrate / 2;
        *s = rc_min(a->stat_time, 5);
        break;
    case RC_MODE_QPMAP:
        *r = 0;
        *s = a->stat_time;
        break;
    case RC_MODE_FIXQP:
        *r = 0;
        *s = 10;
        break;
    default:
        RC_LOG(3, "not support mode(%u), should be in [%u, %u]!", a->inner_mode, 0u, 6u);
        *r = 0;
        *s = 10;
        break;
    }
}

// Frame-rate control, drain, size, level and n from the attribute.
static void rc_bm_values(struct rc_chn_ctx *c)
{
    struct rc_buf_model *m = &c->bm;
    u64 r, s;
    rc_bm_rate(c, &r, &s);
    // The rate is a divisor here and in rc_bm_init, so a source rate of 0 counts as 1.
    u32 fr = c->attr.src_frame_rate ? c->attr.src_frame_rate : 1;
    m->src_fr = fr;
    m->src_fr2 = fr;
    m->dst_fr_raw = c->attr.dst_frame_rate;
    rc_frc_init(c);
    m->rate = r;
    // In VBR with rate 8000000, stat_time 2 and 25 fps, r is 4000000 and s is 2, so drain is
    // 160000 bits per frame, size 8000000 and the starting level 1000000.
    m->drain = r / fr;
    m->size = (s64)(r * s);
    m->level = m->size / 8;
    m->init_level = m->level;
    m->lower = 0;
    m->cnt1 = 0;
    m->cnt2 = 0;
    u32 out = m->frc_out ? m->frc_out : 1;
    // The number of input frames per encoded frame, rounded up: 30 in and 20 out give n1 = 2 and
    // n2 = 4. rc_start_one_frame uses n2 to limit how many lost frames drain the buffer.
    c->n1 = (m->frc_in + out - 1) / out;
    c->n2 = 2 * c->n1;
}

void rc_bm_init(struct rc_chn_ctx *c)
{
    struct rc_buf_model *m = &c->bm;
    // This has to come first, since the ring lengths and the preset value below use src_fr and
    // rate.
    rc_bm_values(c);
    u32 fr = m->src_fr;
    // One entry per source frame, so up to the RC_FRAME_RING_MAX limit the sum of this ring is the
    // number of frames encoded in the last second.
    rc_fifo_init(&m->frames, c->frame_store, (s32)rc_min(fr, RC_FRAME_RING_MAX), 0);
    u64 bits_len = (u64)c->attr.stat_time * fr;
    // Entries are 8 bytes wide, so the storage size in bytes divided by 8 is the most the ring may
    // hold.
    u64 cap = c->common.part1 / 8;
    bool cvbr = c->attr.inner_mode == RC_MODE_CVBR;
    // Outside CVBR the ring starts out filled with the average bits per frame, so the measured
    // bitrate begins near the modelled rate rather than climbing from 0.
    rc_fifo_init(&m->bits, reinterpret_cast<u64 *>(c->common.base), (s32)rc_min(bits_len, cap),
                 cvbr ? 0 : m->rate / fr);
    if (cvbr) {
        c->cvbr_frames = 0;
        c->d.cvbr_unit_acc = 0;
        c->d.cvbr_min_qp_acc = 0;
        c->d.cvbr_min_qp_adj = 0;
        u8 *vb = c->cvbr.base;
        if (vb) {
            // The block holds two rings: part1 bytes for the long ring, then the storage of the
            // short one. Only part1 is cleared here, as rc_fifo_init writes the entries of the
            // short ring itself.
            memset(vb, 0, c->cvbr.part1);
            rc_fifo_init(&c->lt_ring, reinterpret_cast<u64 *>(vb), (s32)rc_min(c->attr.word17, c->cvbr.part1 / 8),
                         0);
            rc_fifo_init(&c->st_ring, reinterpret_cast<u64 *>(vb + c->cvbr.part1),
                         (s32)rc_min((u64)fr * c->attr.word16, c->cvbr.part2 / 8), 8ull * c->attr.word16);
        } else {
            // Without storage both rings get a null base, and rc_fifo_write then ignores them, so
            // callers need no check of their own.
            memset(&c->lt_ring, 0, sizeof(c->lt_ring));
            memset(&c->st_ring, 0, sizeof(c->st_ring));
        }
    }
}

// Recomputes the rates, the level and the frame-rate control but keeps the ring contents, so the
// measured bitrate and frame rate carry on across a reset.
void rc_bm_reset(struct rc_chn_ctx *c) { rc_bm_values(c); }

void rc_bm_update(struct rc_chn_ctx *c, u64 bits)
{
    struct rc_buf_model *m = &c->bm;
    rc_fifo_write(&m->frames, bits > 0 ? 1 : 0);
    rc_fifo_write(&m->bits, bits);
    // The level is capped at size before the drain and held at lower after it. With size 8000000,
    // level 7900000, 300000 new bits and drain 160000, the result is 8000000 - 160000 = 7840000.
    s64 lv = rc_min(m->level + (s64)bits, m->size) - (s64)m->drain;
    m->level = rc_max(m->lower, lv);
    m->cnt1++;
    m->cnt2++;
}

// Books the first half of a BG and VI pair. Both come from one input frame, so the frames ring,
// the drain and cnt2 are left for rc_bm_update_vi.
static void rc_bm_update_bg(struct rc_chn_ctx *c, u64 bits)
{
    struct rc_buf_model *m = &c->bm;
    rc_fifo_write(&m->bits, bits);
    m->level = rc_min(m->level + (s64)bits, m->size);
    m->cnt1++;
}

static void rc_bm_update_vi(struct rc_chn_ctx *c, u64 bits)
{
    struct rc_buf_model *m = &c->bm;
    rc_fifo_write(&m->frames, bits > 0 ? 1 : 0);
    // The VI bits are added to the entry its BG just wrote, so the pair takes one slot and the
    // ring still spans the same time. Adding max_len keeps the index in range when tail is 0: with
    // max_len 50 it gives slot 49.
    if (m->bits.base && m->bits.count > 0) {
        s32 last = (m->bits.tail - 1 + m->bits.max_len) % m->bits.max_len;
        m->bits.base[last] += bits;
    }
    s64 lv = rc_min(m->level + (s64)bits, m->size) - (s64)m->drain;
    m->level = rc_max(m->lower, lv);
    m->cnt1++;
    m->cnt2++;
}

// A frame that did not reach the stream: the model takes 0 bits.
static void rc_bm_zero(struct rc_chn_ctx *c)
{
    rc_bm_update(c, 0);
    if (c->attr.inner_mode == RC_MODE_CVBR)
        rc_fifo_write(&c->st_ring, 0);
}

// Frame-rate control for one input frame after `lost` lost ones: 1 encode.
static int rc_frc_step(struct rc_chn_ctx *c, u32 lost)
{
    struct rc_buf_model *m = &c->bm;
    bool hit = false;
    // Lost frames run through the accumulator as if they had arrived, which keeps the output
    // cadence tied to the source.
    for (u32 k = 0; k < lost; k++) {
        m->frc_acc += m->frc_out;
        if (m->frc_acc >= m->frc_in) {
            m->frc_acc -= m->frc_in;
            m->enc_cnt++;
            hit = true;
        }
    }
    // If a lost frame was due for encoding, the current one takes its place, and the extra frc_in
    // guarantees that it passes. At 30 in, 15 out, accumulator 0 and two lost frames, it goes 15,
    // then 30 and back to 0, then 30 + 15 = 45, so this frame is encoded and 15 remains. Several
    // missed turns still give only one replacement.
    if (hit)
        m->frc_acc += m->frc_in;
    m->frc_acc += m->frc_out;
    m->in_cnt++;
    if (m->frc_acc < m->frc_in)
        return 0;
    m->frc_acc -= m->frc_in;
    m->enc_cnt++;
    return 1;
}

// Undoes the last encoding step of rc_frc_step, so the retry of the same picture passes again. At
// 30 in and 15 out, an accumulator of 0 goes back to 15, and the next step reaches 30.
static void rc_frc_take_back(struct rc_chn_ctx *c)
{
    struct rc_buf_model *m = &c->bm;
    m->frc_acc = m->frc_acc + m->frc_in - m->frc_out;
    m->enc_cnt--;
    m->in_cnt--;
}

// ---------------------------------------------------------------- slot 3
// Adds the time since t0 to a profile counter: the time stamp is read
// outside the channel lock (the system module takes a lock of its own) and
// the sum is written under it, where the proc output copies it.
static void rc_prof_add(struct rc_chn_ctx *c, u64 *acc, u64 t0)
{
    u64 t1 = rc_time_stamp();
    unsigned long f;
    // The lock is taken here, so callers must have released it before the call.
    rc_lock(c, &f);
    *acc += t1 - t0;
    rc_unlock(c, &f);
}

// Chooses the type from the GOP counters and the latched lat_ values; the caller holds the channel
// lock. The distance stays -1 except in smart modes, and only the B branch changes any state.
static u32 rc_frame_kind_type(struct rc_chn_ctx *c, bool no_b, s32 *dist)
{
    const u32 gm = c->attr.gop_mode;
    u32 gop = c->lat_gop ? c->lat_gop : 1;
    u32 i = c->frame_index;
    *dist = -1;
    if (rc_is_smart(gm)) {
        u32 cnt = c->bg_cnt;
        // bg_cnt counts through the whole background interval and q is the place within one GOP.
        // With gop 50 and bg_cnt 70, q is 20 and the next GOP start is 30 frames away.
        u32 q = cnt % gop;
        *dist = (s32)(gop - q);
        if (c->bg_active)
            return q > 0 ? RC_FRAME_P_OTHER : RC_FRAME_VI;
        // ADVSMARTP without an active background is coded as plain GOPs that open with an IDR
        // frame.
        if (gm == RC_GOP_ADVSMARTP) {
            *dist = -1;
            return q == 0 ? RC_FRAME_IDR : (q == 1 ? RC_FRAME_P : RC_FRAME_P_OTHER);
        }
        if (cnt == 0)
            return RC_FRAME_BG;
        if (q == 0)
            return RC_FRAME_VI;
        return cnt == 1 ? RC_FRAME_P : RC_FRAME_P_OTHER;
    }
    if (gm == RC_GOP_BMODE) {
        u32 b = c->lat_b_frm_num;
        // With b = 2 the types run IDR, B, B, P, B, B, P. The last index of a GOP is kept from
        // being B when idr_en is set, so the GOP closes on a P frame before the next IDR.
        if (!(c->idr_en && i == gop - 1) && !no_b && i % (b + 1) != 0) {
            // The index moves on here for B frames because rc_accept does not advance it for them.
            c->frame_index = i + 1;
            return RC_FRAME_B;
        }
    }
    if (i == 0)
        return RC_FRAME_IDR;
    if (gm == RC_GOP_DUALP) {
        u32 s = c->lat_sp_interval;
        // With an interval of 4, index 4 is SP, 5 is P, and 6 and 7 are P_OTHER.
        if (s > 0)
            return i % s == 0 ? RC_FRAME_SP : (i % s == 1 ? RC_FRAME_P : RC_FRAME_P_OTHER);
        return ((i == 1 || c->idr_en) && i % gop <= 1) ? RC_FRAME_P : RC_FRAME_P_OTHER;
    }
    return RC_FRAME_P;
}

// First settles the lost frames, then frame-rate control, then the GOP restarts, and only then
// picks the type, as each step changes counters the next one reads. A dropped frame is not an
// error: the call returns 0 with type RC_FRAME_SKIP.
u32 rc_start_one_frame(u32 chn, struct rc_frame_start_in *in, struct rc_frame_start_out *out)
{
    if (!in || !out || !in->pic) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    // The time stamp is taken outside the channel lock: the system module
    // takes a lock of its own.
    u64 t0 = rc_time_stamp();
    unsigned long f;
    rc_lock(c, &f);
    c->prof_start = t0;
    u32 w = in->pic[0], h = in->pic[1];
    // Sizes round up to whole 16x16 blocks: 1920x1080 gives 120 * 68 = 8160 blocks and an aligned
    // height of 1088.
    c->mb_cnt = (((w + 15) / 16) * ((h + 15) / 16)) & 0xFFFFFF;
    c->aligned_w = (w + 15) & ~15u;
    c->aligned_h = (h + 15) & ~15u;
    u32 seq = in->pic[58];
    u32 lost = 0;
    // The sequence number grows by 2 per frame, so a difference of 2 means nothing was lost and 6
    // means two frames were. The unsigned subtraction stays right when the number wraps, and a
    // retry of the same picture gives 0.
    if (!c->insert_frm && c->last_seq != RC_SEQ_NONE) {
        u32 d = seq - c->last_seq;
        if (d >= 2)
            lost = (u32)rc_min(d / 2 - 1, RC_LOST_MAX);
    }
    c->last_seq = seq;
    // Only the first n2 lost frames drain the buffer, so a long gap does not empty it fully. The
    // rest just lower the measured frame rate: with n2 = 4 and 10 lost, 4 are modelled and 6 only
    // enter the frames ring.
    u32 modelled = (u32)rc_min(lost, c->n2);
    for (u32 k = 0; k < lost; k++) {
        if (k < modelled)
            rc_bm_zero(c);
        else
            rc_fifo_write(&c->bm.frames, 0);
    }
    if (!rc_frc_step(c, lost)) {
        // A dropped frame still takes up its time slot, so the buffer drains for it.
        rc_bm_zero(c);
        out->frame_type = RC_FRAME_SKIP;
        out->encode_type = RC_FRAME_SKIP;
        out->gop_distance = -1;
        rc_unlock(c, &f);
        rc_prof_add(c, &c->prof_start_acc, t0);
        return 0;
    }
    bool no_b = false;
    const u32 gm = c->attr.gop_mode;
    // State 3 marks a picture being encoded again, and a request must not change its place in the
    // GOP.
    if (c->idr_req && c->state != 3) {
        c->restart = 1;
        u32 gop = c->lat_gop ? c->lat_gop : 1;
        if (gm == RC_GOP_BMODE) {
            u32 i = c->frame_index;
            // Right after an anchor frame no run of B frames is open, so the new GOP can start
            // now. Elsewhere this frame becomes a closing P at gop - 1, and with idr_en rc_accept
            // then wraps the index to 0. With b = 2 and gop 30, index 4 goes to 0 and index 5 goes
            // to 29.
            if (i % (c->lat_b_frm_num + 1) == 1 && !(c->idr_en && i == gop - 1)) {
                c->frame_index = 0;
            } else if (i != 0) {
                c->frame_index = gop - 1;
                no_b = true;
            }
        } else if (!rc_is_smart(gm)) {
            c->frame_index = 0;
        }
    }
    // States 2 and 3 are left by rc_end_one_frame after a discard or a rate-driven re-encode. With
    // this attribute set, the GOP then starts over rather than going on from the frame that
    // failed.
    if (in->prev_frame_type != RC_FRAME_B && c->attr_word8 == 1 && (c->state == 2 || c->state == 3)) {
        c->frame_index = 0;
        c->bg_cnt = 0;
    }
    if (in->add_info && in->add_info[10] == 2) {
        c->frame_index = 0;
        c->bg_cnt = 0;
    }
    // Hierarchical QP: the pending configuration takes over at each GOP
    // start; it stays disabled, so no level delta applies.
    bool gop_start = rc_is_smart(gm) ? (c->bg_cnt % (c->lat_gop ? c->lat_gop : 1) == 0) : c->frame_index == 0;
    if (gop_start) {
        c->hqp_en = c->hqp_pending[0];
        for (int k = 0; k < 4; k++) {
            c->hqp_delta[k] = (s32)c->hqp_pending[1 + k];
            c->hqp_num[k] = c->hqp_pending[5 + k];
            c->hqp_cnt[k] = 0;
        }
        c->hqp_level = 0;
    }
    s32 dist;
    u32 type = rc_frame_kind_type(c, no_b, &dist);
    u32 st = c->attr.stat_time ? c->attr.stat_time : 1;
    // The ring spans stat_time seconds, so dividing its sum by that gives bits per second.
    c->ins_bitrate = rc_fifo_sum(&c->bm.bits) / st;
    c->ins_framerate = rc_fifo_sum(&c->bm.frames);
    out->frame_type = type;
    out->encode_type = type;
    out->gop_distance = dist;
    rc_unlock(c, &f);
    rc_prof_add(c, &c->prof_start_acc, t0);
    return 0;
}

// ---------------------------------------------------------------- slot 4
u32 rc_start_one_frame2(u32 chn, struct rc_frame_decide_in *in, struct rc_frame_decide_out *out)
{
    if (!in || !out) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    u64 t0 = rc_time_stamp();
    unsigned long f;
    rc_lock(c, &f);
    u32 t = in->frame_type;
    // P_OTHER is stored as P, so later checks on frame_type meet a single P type.
    c->frame_type = t == RC_FRAME_P_OTHER ? (u32)RC_FRAME_P : t;
    // The GOP layout is latched only at an IDR or BG frame, so an attribute changed in mid-GOP
    // cannot shift the positions rc_frame_kind_type works out until the next such frame.
    if (t == RC_FRAME_IDR || t == RC_FRAME_BG) {
        c->lat_bg_interval = c->attr.bg_interval;
        c->lat_gop = c->attr.gop;
        c->lat_b_frm_num = c->attr.b_frm_num;
        c->lat_sp_interval = c->attr.sp_interval;
        if (t == RC_FRAME_BG && c->attr.gop_mode == RC_GOP_ADVSMARTP)
            c->bg_active = 1;
    }
    if (t == RC_FRAME_PSKIP)
        c->pskip_cnt++;
    else
        c->pskip_cnt = 0;
    c->frame_word = in->frame_word;
    c->frame_param = in->frame_param;
    out->idr_req = c->idr_req;
    // Remembers whether the request was already there when this frame was set up. rc_accept clears
    // idr_req only in that case, so a request that arrives during the hardware pass is kept for a
    // later frame.
    c->idr_latched = c->idr_req;
    rc_new_mode_decision(c, in);
    c->frame_param = nullptr;  // the caller's record is read only during this call
    c->frm_has_qpmap = in->frame_param ? in->frame_param[2] : 0;
    c->frm_qpmap_flag = in->qp_map_flag;
    c->low_delay = in->low_delay;
    // Set only after the mode decision, which therefore still runs with the state the previous
    // frame left behind.
    c->state = 1;
    if (c->hw_dirty) {
        rc_hw_tables(c);
        c->hw_dirty = 0;
    }
    out->start_qp = c->start_qp;
    out->pb_mode = c->pb_mode;
    // Read and zeroed under the lock, so each call reports the changes since the previous one.
    out->change_count = rc_chn_uniqe_index[chn];
    rc_chn_uniqe_index[chn] = 0;
    out->target_per_row = c->blk_rows ? c->target / c->blk_rows : c->target;
    out->hqp_enable = c->hqp_en;
    rc_unlock(c, &f);
    rc_prof_add(c, &c->prof_start_acc, t0);
    return 0;
}

// ---------------------------------------------------------------- slots 7, 8
u32 rc_set_stream_copy(u32 chn, u32 flag)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    unsigned long f;
    rc_lock(c, &f);
    c->stream_copy = flag;
    rc_unlock(c, &f);
    RC_LOG(6, "rc_ctx->stream_copy is %d! ", flag);
    return 0;
}

// The frame index does not move and a pending IDR request stays set, so the next frame can take
// over both. The buffer still drains, since the time of the frame has passed.
static void rc_discard(struct rc_chn_ctx *c, struct rc_frame_end_out *out)
{
    out->verdict = RC_VERDICT_DISCARD;
    c->state = 2;
    if (c->frame_type == RC_FRAME_IDR || c->frame_type == RC_FRAME_BG) {
        c->debreath_pending = 0;
        c->restart = 1;
    }
    rc_bm_zero(c);
}

static void rc_accept(struct rc_chn_ctx *c, u32 chn, struct rc_frame_end_out *out, u32 b)
{
    const u32 gm = c->attr.gop_mode;
    const u32 type = c->frame_type;
    c->debreath_pending = 0;
    c->restart = 0;
    if (c->attr.inner_mode == RC_MODE_AVBR || c->attr.inner_mode == RC_MODE_CVBR)
        rc_new_mode_update_statics(c, b);
    out->verdict = RC_VERDICT_ACCEPT;
    // In ADVSMARTP a BG frame and the VI after it share one input frame, so their bits are booked
    // in two halves. prev_type identifies the pair and must not be updated before this test.
    if (gm == RC_GOP_ADVSMARTP && type == RC_FRAME_BG)
        rc_bm_update_bg(c, b);
    else if (gm == RC_GOP_ADVSMARTP && type == RC_FRAME_VI && c->prev_type == RC_FRAME_BG)
        rc_bm_update_vi(c, b);
    else
        rc_bm_update(c, b);
    if (c->attr.inner_mode == RC_MODE_CVBR)
        rc_fifo_write(&c->st_ring, b);
    if (out->extra_frame == 1)
        c->frame_index++;
    c->prev_type = type;
    if (type != RC_FRAME_B) {
        c->frame_index++;
        // Without idr_en the index keeps growing, so no further IDR comes until something sets it
        // back to 0.
        if (c->idr_en && c->frame_index >= c->lat_gop)
            c->frame_index = 0;
    }
    bool served = c->idr_latched &&
                  (type == RC_FRAME_IDR || (rc_is_smart(gm) && type == RC_FRAME_BG));
    if (served) {
        c->idr_req = 0;
        RC_LOG(6, "clear req_idr!! ");
    }
    if (rc_is_smart(gm)) {
        // The ADVSMARTP background frame is not counted, so bg_cnt stays at a GOP start and the
        // next type chosen is VI.
        if (!(gm == RC_GOP_ADVSMARTP && type == RC_FRAME_BG))
            c->bg_cnt++;
        // With an interval of 100 and gop 25, GOPs start at 0, 25, 50 and 75, and the count
        // returns to 0 at 100. ADVSMARTP without a background wraps after each GOP instead.
        if (c->bg_cnt >= c->lat_bg_interval || (gm == RC_GOP_ADVSMARTP && !c->bg_active && c->bg_cnt >= c->lat_gop)) {
            c->bg_cnt = 0;
            out->new_gop = 1;
            c->bg_active = 0;
        }
        // A request still pending here was not served by this frame, so the interval is cut short
        // and the next frame opens a new one.
        if (c->idr_req) {
            c->bg_cnt = 0;
            out->new_gop = 1;
            c->bg_active = 0;
            c->restart = 1;
            // Restarting frame-rate control lets the very next input frame through, and forgetting
            // the last sequence number keeps the gap before it from counting as lost frames.
            if (c->instant_idr) {
                rc_frc_init(c);
                c->last_seq = RC_SEQ_NONE;
            }
        }
    }
    if (type != RC_FRAME_PSKIP) {
        c->last_bits = b;
        c->frame_cnt++;
    }
    (void)chn;
}

u32 rc_end_one_frame(u32 chn, struct rc_frame_result *res, struct rc_frame_end_out *out)
{
    if (!res || !out) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    u64 t0 = rc_time_stamp();
    unsigned long f;
    rc_lock(c, &f);
    c->prof_end = t0;
    // Sizes beyond 32 bits are held at 4294967295 instead of being cut to their low bits, which
    // could look like a tiny frame.
    u32 b = (u32)rc_min(c->rb.bits, 0xFFFFFFFFll);
    // The result of this pass is unknown, so nothing is booked in the buffer model and only the
    // frame-rate step is undone. State 1 keeps the retry from being taken for a discard or a
    // rate-driven re-encode.
    if (res->lost_int == 1) {
        out->verdict = RC_VERDICT_REENCODE;
        c->state = 1;
        rc_frc_take_back(c);
        rc_unlock(c, &f);
        RC_LOG(3, "device:%d chnl:%d, lost interruption, reencode frame.", chn / RC_CHN_PER_DEV,
               chn % RC_CHN_PER_DEV);
        return 0;
    }
    c->state = 1;
    out->debreath_done = 0;
    int rv = 0;
    bool judge = false;  // go through steps c to e
    if (res->encode_state == 0xFF) {
        judge = true;
    } else if (c->attr.gop_mode == RC_GOP_ADVSMARTP && c->frame_type == RC_FRAME_BG) {
        u8 es = res->encode_state;
        // For example, 0x04 and 0x0E end with -1 and book nothing, while 0x0C goes on to be judged
        // like a normal frame.
        if (es & 4) {
            if (!(es & 8)) {
                RC_LOG(3, "decompress the BG image error, en_code_state 0x%x. ", es);
                rv = -1;
            } else if (es & 2) {
                RC_LOG(3, "device %d chn %d: en_code_state 0x%x err.", chn / RC_CHN_PER_DEV, chn % RC_CHN_PER_DEV,
                       es);
                rv = -1;
            } else {
                RC_LOG(3, "device %d chn %d: venc_low_delay mode frame_ok is 0. en_code_state 0x%x.",
                       chn / RC_CHN_PER_DEV, chn % RC_CHN_PER_DEV, es);
                judge = true;
            }
        } else {
            RC_LOG(4, "REENCODE the BG image !");
            c->state = 3;
            if (rc_discard_decision_strm_exceed(c, res)) {
                rc_discard(c, out);
            } else {
                out->verdict = RC_VERDICT_REENCODE;
                c->state = 1;
                rc_frc_take_back(c);
            }
        }
    } else {
        RC_LOG(4, "stream buffer full!");
        // Any other state drops the frame, so its bits never reach the model and the slot is
        // booked as 0.
        rc_discard(c, out);
    }
    if (judge) {
        if (c->state == 2 || rc_discard_decision_strm_exceed(c, res)) {
            rc_discard(c, out);
        } else if (c->frame_type != RC_FRAME_PSKIP && rc_new_model_re_enc_decision(c, res)) {
            c->state = 3;
            out->verdict = RC_VERDICT_REENCODE;
            rc_frc_take_back(c);
        } else {
            c->state = 1;
            if (c->frame_type == RC_FRAME_IDR || c->frame_type == RC_FRAME_BG || c->frame_type == RC_FRAME_VI) {
                c->i_aux[0] = 0;
                c->i_aux[1] = 0;
            }
            rc_accept(c, chn, out, b);
        }
    }
    rc_unlock(c, &f);
    rc_prof_add(c, &c->prof_end_acc, t0);
    return (u32)rv;
}
