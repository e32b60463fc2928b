// Rate-control decisions shared by every mode (dispatcher, first frame,
// frame-size statistics and bit allocation, I-frame size limit, reset),
// the modes CBR, VBR, FIXQP and QPMAP, and the re-encode and discard rules.
// All arithmetic is integer: a QP in the accumulator is held in 1/64 steps,
// frame-size ratios in 1/16 units.
#include "rc_internal.h"

const s32 tab_lnx[64] = {
    0,    -1216, -972, -830, -729, -651, -587, -533, -486, -445, -408, -374, -344, -316, -290, -265,
    -243, -221,  -201, -182, -164, -147, -131, -115, -100, -86,  -72,  -59,  -46,  -34,  -22,  -11,
    0,    10,    21,   31,   41,   50,   60,   69,   78,   86,   95,   103,  111,  119,  127,  134,
    142,  149,   156,  163,  170,  177,  183,  190,  196,  202,  208,  214,  220,  226,  232,  237,
};

static const s32 qp_table[96] = {
    15, 15, 15, 15, 15, 16, 18, 20, 21, 22, 23, 24, 25, 25, 26, 27,
    28, 28, 29, 29, 30, 30, 30, 31, 31, 32, 32, 33, 33, 33, 34, 34,
    34, 34, 35, 35, 35, 36, 36, 36, 36, 36, 37, 37, 37, 37, 38, 38,
    38, 38, 38, 39, 39, 39, 39, 39, 39, 40, 40, 40, 40, 41, 41, 41,
    41, 41, 41, 41, 42, 42, 42, 42, 42, 42, 42, 42, 43, 43, 43, 43,
    43, 43, 43, 43, 44, 44, 44, 44, 44, 44, 44, 44, 45, 45, 45, 45,
};
static const s32 init_size_lv[12] = {88, 200, 700, 1200, 2000, 4000, 8000, 16000, 20000, 20000, 20000, 20000};
static const s32 size_cost_rate[12] = {18, 17, 15, 14, 13, 12, 10, 8, 10, 10, 10, 10};
static const s32 max_i_prop_delta_qp[52] = {
    10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 9, 9,
    8, 8, 7, 7, 6, 6, 5, 5, 5, 4, 4, 4, 3, 3, 3, 3,
    3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 0, 0, 0,
    0, 0, 0, 0,
};

static s64 rc_sat(s64 v, s64 lo, s64 hi) { return rc_clamp(v, lo, hi); }
static u64 rc_div(u64 a, u64 b) { return a / (b ? b : 1); }
static s64 rc_sdiv(s64 a, s64 b) { return a / (b ? b : 1); }
static u32 rc_lnx_idx(u64 v, u64 u) { return (u32)rc_min(rc_div(v, u), 63); }

s32 rc_type_offset(const struct rc_chn_ctx *c, u32 type)
{
    switch (type) {
    case RC_FRAME_IDR:
    case RC_FRAME_BG: return c->attr.ip_qp_delta;
    case RC_FRAME_B: return c->attr.b_qp_delta;
    case RC_FRAME_VI: return c->attr.vi_qp_delta;
    case RC_FRAME_SP: return c->attr.sp_qp_delta;
    default: return 0;
    }
}

static bool rc_is_i(u32 t) { return t == RC_FRAME_IDR || t == RC_FRAME_BG; }
static bool rc_vbr_family(u32 m)
{
    return m == RC_MODE_VBR || m == RC_MODE_AVBR || m == RC_MODE_QVBR || m == RC_MODE_CVBR;
}

// ---------------------------------------------------------------- frame-size statistics
static u64 rc_hist_sum(const u32 *h, int n)
{
    u64 s = 0;
    for (int k = 0; k < n; k++)
        s += h[k];
    return s;
}

static void rc_hist_fill(u32 *h, int n, u64 *sum, u32 v)
{
    for (int k = 0; k < n; k++)
        h[k] = v;
    *sum = (u64)v * n;
}

static void rc_size_stat_init(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_attr *a = &c->attr;
    u64 g = d->gop_bits;
    u64 L = d->gop_len;
    u64 wh = (u64)c->width * c->height;
    u64 w = 16;
    u64 gop = a->gop;
    switch (a->gop_mode) {
    case RC_GOP_NORMALP:
        w = L < 2 ? 16 : d->r_i + 16 * (L - 1);
        break;
    case RC_GOP_DUALP: {
        u64 p = a->sp_interval ? (gop - 1) - (gop - 1) / a->sp_interval : gop - 1;
        w = L < 2 ? 16 : d->r_i + 16 * p + (u64)d->r_sp * (L - p - 1);
        break;
    }
    case RC_GOP_SMARTP:
    case RC_GOP_ADVSMARTP: {
        u64 k = rc_div(a->bg_interval, gop);
        if (a->gop_mode == RC_GOP_SMARTP && k > 0)
            k--;
        w = (u64)d->r_vi * k + 16 * (L - rc_min(k, L)) + d->r_bg;
        break;
    }
    case RC_GOP_BMODE: {
        u64 p = rc_div(gop - 1, a->b_frm_num);
        w = L < 2 ? 16 : d->r_i + 16 * p + (u64)d->r_b * (L - rc_min(p + 1, L));
        break;
    }
    default:
        RC_LOG(3, "gop_mode(%d) is not support!", a->gop_mode);
        return;
    }
    u32 p = (u32)rc_min(rc_div(16 * g, w), 0xFFFFFFFFll);
    rc_hist_fill(d->hist_p, 5, &d->sum_p, p);
    if (a->gop_mode == RC_GOP_DUALP)
        rc_hist_fill(d->hist_sp, 5, &d->sum_sp, (u32)rc_min((u64)p * d->r_sp / 16, wh));
    if (rc_is_smart(a->gop_mode)) {
        u32 vi = (u32)rc_min((u64)p * d->r_vi / 16, wh);
        rc_hist_fill(d->hist_vi, 2, &d->sum_vi, vi);
        rc_hist_fill(d->hist_i, 2, &d->sum_i, vi);
        rc_hist_fill(d->hist_bg, 2, &d->sum_bg, (u32)rc_min((u64)p * d->r_bg / 16, wh));
    } else {
        rc_hist_fill(d->hist_i, 2, &d->sum_i, (u32)rc_min((u64)p * d->r_i / 16, wh));
    }
    if (a->gop_mode == RC_GOP_BMODE)
        rc_hist_fill(d->hist_b, 5, &d->sum_b, (u32)rc_min((u64)p * d->r_b / 16, wh));
    d->idx_p = d->idx_sp = d->idx_b = d->idx_bg = d->idx_vi = d->idx_i = 0;
}

static void rc_hist_put(u32 *h, u32 *idx, int n, u64 *sum, u32 v)
{
    h[*idx] = v;
    *idx = (*idx + 1) % n;
    *sum = rc_hist_sum(h, n);
}

// The previous frame's bits into the history of its type.
void rc_size_stat_update(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    u32 b = c->last_bits;
    // The P sum divides every ratio; the readback can leave it at 0.
    switch (c->prev_type) {
    case RC_FRAME_IDR:
        rc_hist_put(d->hist_i, &d->idx_i, 2, &d->sum_i, b);
        d->r_i = (u32)rc_div(40 * d->sum_i, d->sum_p);
        break;
    case RC_FRAME_P:
        rc_hist_put(d->hist_p, &d->idx_p, 5, &d->sum_p, b);
        d->r_p = 16;
        break;
    case RC_FRAME_B:
        rc_hist_put(d->hist_b, &d->idx_b, 5, &d->sum_b, b);
        d->r_b = (u32)rc_div(16 * d->sum_b, d->sum_p);
        break;
    case RC_FRAME_BG:
        rc_hist_put(d->hist_bg, &d->idx_bg, 2, &d->sum_bg, b);
        d->r_bg = (u32)rc_div(40 * d->sum_bg, d->sum_p);
        break;
    case RC_FRAME_VI:
        rc_hist_put(d->hist_vi, &d->idx_vi, 2, &d->sum_vi, b);
        d->r_vi = (u32)rc_div(40 * d->sum_vi, d->sum_p);
        break;
    case RC_FRAME_SP:
        rc_hist_put(d->hist_sp, &d->idx_sp, 5, &d->sum_sp, b);
        d->r_sp = (u32)rc_div(16 * d->sum_sp, d->sum_p);
        break;
    case RC_FRAME_PSKIP:
        break;
    default:
        RC_LOG(4, "last_frame_type is %d", c->prev_type);
        break;
    }
}

// Target bits of the current frame from GOP bits g.
u32 rc_alloc_target(struct rc_chn_ctx *c, u64 g, u32 type)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_attr *a = &c->attr;
    u64 gop = a->gop;
    u64 t = 0;
    u32 gm = a->gop_mode;
    if (gm == RC_GOP_NORMALP || (gm == RC_GOP_ADVSMARTP && !c->bg_active)) {
        d->r_i = (u32)rc_sat(rc_div(40 * d->sum_i, d->sum_p), 16, 16000);
        d->ip_ratio = d->r_i;
        u64 w = d->r_i + 16 * (gop - 1);
        t = rc_is_i(type) ? rc_div(g * d->r_i, w) : rc_div(16 * g, w);
    } else if (gm == RC_GOP_DUALP) {
        d->r_i = (u32)rc_sat(rc_div(40 * d->sum_i, d->sum_p), 16, 16000);
        d->r_sp = (u32)rc_sat(rc_div(16 * d->sum_sp, d->sum_p), 2, 64);
        d->ip_ratio = d->r_i;
        u64 s = a->sp_interval ? (gop - 1) / a->sp_interval : 0;
        u64 p = gop - 1 - s;
        u64 w = d->r_i + 16 * p + (u64)d->r_sp * s;
        if (type == RC_FRAME_P)
            t = rc_div(16 * g, w);
        else if (type == RC_FRAME_IDR)
            t = rc_div(g * d->r_i, w);
        else
            t = rc_div(g * d->r_sp, w);
    } else if (rc_is_smart(gm)) {
        u64 bg = a->bg_interval;
        u64 k = rc_div(bg, gop);
        if (gm == RC_GOP_SMARTP && k > 0)
            k--;
        d->r_bg = (u32)rc_div(40 * d->sum_bg, d->sum_p);
        d->r_vi = (u32)rc_div(40 * d->sum_vi, d->sum_p);
        d->r_i = (u32)rc_div(40 * d->sum_i, d->sum_p);
        d->r_bg = (u32)rc_sat(d->r_bg, 16, 16000);
        d->r_vi = (u32)rc_sat(d->r_vi, 16, 160);
        d->ip_ratio = gm == RC_GOP_ADVSMARTP ? d->r_bg : d->r_i;
        u64 w = d->r_bg + 16 * (bg - rc_min(k, bg)) + (u64)d->r_vi * k;
        if (type == RC_FRAME_BG)
            t = rc_div(g * d->r_bg, w);
        else if (type == RC_FRAME_VI)
            t = rc_div(g * d->r_vi, w);
        else
            t = rc_div(16 * g, w);
    } else if (gm == RC_GOP_BMODE) {
        d->r_i = (u32)rc_sat(rc_div(40 * d->sum_i, d->sum_p), 16, 16000);
        d->r_b = (u32)rc_sat(rc_div(16 * d->sum_b, d->sum_p), 2, 16);
        d->ip_ratio = d->r_i;
        u64 p = rc_div(gop - 1, a->b_frm_num);
        u64 w = d->r_i + 16 * p + (u64)d->r_b * (gop - rc_min(p + 1, gop));
        if (rc_is_i(type))
            t = rc_div(g * d->r_i, w);
        else if (type == RC_FRAME_B)
            t = rc_div(g * d->r_b, w);
        else
            t = rc_div(16 * g, w);
    } else {
        t = 0;  // LowdelayB
    }
    // Super-frame cap (only with a super-frame mode; frame bits first).
    d->sf_thr = RC_NO_THRESHOLD;
    if (c->sf_mode != 0) {
        s32 thr = (s32)(rc_is_i(type) ? c->sf_thr_i : c->sf_thr_p);
        d->sf_thr = thr < 0 ? RC_NO_THRESHOLD : (u32)thr;
    }
    if (t > d->sf_thr && c->sf_priority == 2)
        t = d->sf_thr - d->sf_thr / 16;
    return (u32)rc_min(t, 0xFFFFFFFFll);
}

// I-frame size limit after an I or BG frame of b bits.
void rc_ilimit_update(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    s64 b = c->last_bits;
    s64 mp = c->param.max_i_prop;
    s64 L = d->gop_len;
    s64 e = rc_sdiv(16 * mp * (s64)d->gop_bits, 16 * mp + 16 * (L - 1));
    if (b > e || d->ilimit > 0) {
        d->ilimit += (s32)rc_sat(rc_sdiv(8 * (b - e), (e + 32) / 32), -256, 256);
        s32 q = (s32)rc_clamp(d->i_avg, 0, 51);
        d->ilimit = (s32)rc_clamp(d->ilimit, 0, 64 * max_i_prop_delta_qp[q]);
    }
}

void rc_first_i_estimate(struct rc_chn_ctx *c, u32 bits)
{
    if (bits == 0) {
        RC_LOG(3, " ptbits is 0, dividend cannot be 0! ");
        return;
    }
    s64 m = c->mb_cnt;
    s64 cost = 21000;
    for (int g = 0; g < 12; g++) {
        if (m < init_size_lv[g]) {
            cost = (s64)size_cost_rate[g] * 2100;
            break;
        }
    }
    s64 idx = rc_max((m * cost / 10 - 300) / (s64)bits, 4);
    idx = rc_min(idx, 95);
    c->d.acc = (s32)rc_clamp(64 * (qp_table[idx] + c->attr.ip_qp_delta), 0, RC_ACC_MAX);
}

// The first decision after an init; 1 when it ran.
int rc_first_frame(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    if (d->first_flag != 2)
        return 0;
    d->first_flag = 0;
    u64 t = 10ull * d->hist_p[0];
    u32 t32 = (u32)rc_min(t, 0xFFFFFFFFll);
    if (c->param.first_frame_start_qp == -1)
        rc_first_i_estimate(c, t32);
    else
        d->acc = (s32)rc_clamp(64 * (c->param.first_frame_start_qp + c->attr.ip_qp_delta), 0, RC_ACC_MAX);
    u32 thr = c->sf_mode != 0 ? c->sf_thr_i : 0x7FFFFFFu;
    d->sf_thr = thr;
    if (thr < t32 && c->sf_priority == 2)
        t32 = thr - thr / 16;
    c->target = t32;
    d->last_target = t32;
    s32 q = d->acc / 64;
    c->start_qp = (u32)rc_clamp(q - c->attr.ip_qp_delta, c->param.min_i_qp, c->param.max_i_qp);
    c->max_qp = c->param.max_i_qp;
    c->min_qp = c->param.min_i_qp;
    d->i_avg = q;
    d->vi_avg = q;
    return 1;
}

// The re-encode pass keeps the last target and starts at the re-encode QP.
int rc_reencode_pass(struct rc_chn_ctx *c, int qp_only)
{
    (void)qp_only;
    if (c->state != 3)
        return 0;
    // The re-encode QP stays inside the range handed to the hardware.
    c->start_qp = (u32)rc_clamp(c->d.reenc_qp, c->min_qp, c->max_qp);
    return 1;
}

// Frame QP from accumulator a (min_adj lowers the minimum QPs, CVBR).
void rc_frame_qp(struct rc_chn_ctx *c, s32 a, int adaptive, s32 min_adj)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_param *p = &c->param;
    s32 min_qp = (s32)rc_max((s32)p->min_qp + min_adj, 0);
    s32 min_i_qp = (s32)rc_max((s32)p->min_i_qp + min_adj, 0);
    s32 max_qp = (s32)p->max_qp, max_i_qp = (s32)p->max_i_qp;
    u32 type = c->frame_type;
    s32 q;
    if (rc_is_i(type)) {
        d->i_avg = (d->i_avg + (a + d->ilimit) / 64) / 2;
        q = (s32)rc_clamp(d->i_avg - c->attr.ip_qp_delta, min_i_qp, max_i_qp);
        c->max_qp = (u32)max_i_qp;
        c->min_qp = (u32)min_i_qp;
    } else if (type == RC_FRAME_VI) {
        d->vi_avg = (a / 64 + d->vi_avg) / 2;
        q = d->vi_avg - c->attr.vi_qp_delta;
        if (adaptive)
            q = (s32)rc_clamp(q, min_i_qp, max_i_qp);
        q = (s32)rc_clamp(q, min_qp, max_qp);
        c->max_qp = (u32)max_qp;
        c->min_qp = (u32)min_qp;
    } else {
        q = a / 64 - rc_type_offset(c, type);
        q = (s32)rc_clamp(q, min_qp, max_qp);
        c->max_qp = (u32)max_qp;
        c->min_qp = (u32)min_qp;
    }
    c->start_qp = (u32)q;
}

// ---------------------------------------------------------------- init and reset
static void rc_gop_ring_place(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    if (!c->common.base) {
        d->gop_ring = nullptr;
        d->gop_ring_len = 0;
        return;
    }
    d->gop_ring = reinterpret_cast<u64 *>(c->common.base + c->common.part1);
    d->gop_ring_len = (u32)rc_min(d->gop_len, c->common.part2 / 8);
    memset(d->gop_ring, 0, (size_t)d->gop_ring_len * sizeof(u64));
    d->gop_idx = 0;
}

static u64 rc_per_target(u64 v, u32 dst, u64 len)
{
    u32 f = dst > 0xFFFF ? (dst & 0xFFFF) : dst;
    u32 s = dst > 0xFFFF ? (dst >> 16) : 1;
    return rc_div(v * f, len * s);
}

void rc_new_mode_reset(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_attr *a = &c->attr;
    u32 inner = a->inner_mode;
    if (inner != RC_MODE_CBR && !rc_vbr_family(inner))
        return;
    d->gop_len = rc_is_smart(a->gop_mode) ? a->bg_interval : a->gop;
    u64 rate;
    if (inner == RC_MODE_CBR) {
        rate = a->rate;
    } else {
        u64 base = inner == RC_MODE_CVBR ? a->lt_max_bitrate : a->rate;
        rate = (u64)c->param.change_pos * (base / 1024) / 100 * 1024;
        d->vbr_rate = (u32)rate;
    }
    u32 dst = a->dst_frame_rate;
    u32 f = dst > 0xFFFF ? (dst & 0xFFFF) : dst;
    u32 s = dst > 0xFFFF ? (dst >> 16) : 1;
    d->gop_bits = rc_div(rate * d->gop_len * s, f);
    d->reenc_cnt = 0;
    d->init_level = c->bm.size / 8;
    d->ilimit = 0;
    rc_gop_ring_place(c);
    u32 *r[6] = {&d->r_bg, &d->r_vi, &d->r_i, &d->r_p, &d->r_sp, &d->r_b};
    for (u32 *x : r) {
        if (*x == 0)
            *x = 16;
        if (*x > 160000)
            *x = 160000;
    }
    rc_size_stat_init(c);
    if (rc_vbr_family(inner)) {
        for (int k = 0; k < 2; k++) {
            d->mv_i_bits[k] = 10 * d->hist_b[0];
            d->mv_i_qp[k] = -1;
        }
        for (int k = 0; k < 8; k++)
            d->mv_p_bits[k] = d->hist_p[0];
        d->still_percent = 100;
        d->gop_meas_sum = d->gop_bits;
        d->gop_est_sum = d->gop_bits;
        d->gop_rate = rc_per_target(d->gop_meas_sum, dst, d->gop_len);
        d->est_rate = d->gop_rate;
    }
}

void rc_new_mode_init(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    if (c->attr.payload != 96 && c->attr.payload != 265)
        return;
    memset(d, 0, sizeof(*d));
    d->first_flag = 2;
    d->r_bg = 320;
    d->r_vi = 32;
    d->r_i = 160;
    d->r_p = 16;
    bool vf = rc_vbr_family(c->attr.inner_mode);
    d->r_sp = d->r_b = vf ? 9 : 8;
    d->sf_thr = RC_NO_THRESHOLD;
    rc_new_mode_reset(c);
    if (vf) {
        d->still_percent = 255;
        for (int k = 0; k < 2; k++)
            d->q_i[k] = -1;
        for (int k = 0; k < 8; k++)
            d->q_p[k] = -1;
        d->cvbr_ratio = 1024;
        d->cvbr_min_qp_acc = 0;
        d->cvbr_min_qp_adj = 0;
        d->qvbr_percent = 256;
    }
}

// ---------------------------------------------------------------- CBR and VBR
// What every mode but QVBR does first: the re-encode pass or the first
// frame decide the frame by themselves (0); otherwise the previous frame's
// bits go into the size statistics (and the movement history), and after
// an I or BG frame into the I-frame limit (1).
int rc_decision_start(struct rc_chn_ctx *c, int movement)
{
    if (rc_reencode_pass(c, 0) || rc_first_frame(c))
        return 0;
    rc_size_stat_update(c);
    if (movement)
        rc_movement_update(c);
    if (rc_is_i(c->prev_type))
        rc_ilimit_update(c);
    return 1;
}

static void rc_cbr_decide(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    if (!rc_decision_start(c, 0))
        return;
    u32 target = rc_alloc_target(c, d->gop_bits, c->frame_type);
    s64 r = c->last_bits, t = d->last_target;
    s64 fterm = 0;
    if (c->prev_type != RC_FRAME_PSKIP) {
        fterm = r < t ? -(5 * (t - r) / ((t + 8) / 8)) : 8 * (r - t) / ((t + 8) / 8);
        fterm = rc_sat(fterm, -128, 256);
    }
    s64 R = c->attr.rate;
    u32 st = c->attr.stat_time ? c->attr.stat_time : 1;
    s64 cr = (u32)rc_fifo_sum(&c->bm.bits) / st;
    s64 y = (s64)d->last_rate;
    s64 u = R / 32;
    s64 D = tab_lnx[rc_lnx_idx(cr, u)] - tab_lnx[rc_lnx_idx(y, u)];
    s64 trend = 0;
    if (cr > y && y > R - R / 16)
        trend = rc_sat(D * 6, -128, 256);
    else if (cr < y && y < R + R / 16)
        trend = rc_sat(D * 4, -128, 256);
    s64 dev = rc_sat(rc_sdiv(cr - R, R / 16), -32, 32);
    s64 il = d->init_level;
    s64 e = rc_sat(rc_sdiv(4 * (c->bm.level - il), il), -16, 16);
    d->acc = (s32)rc_clamp(d->acc + fterm + trend + dev + e, 0, RC_ACC_MAX);
    d->terms[0] = (s32)fterm;
    d->terms[1] = (s32)trend;
    d->terms[2] = (s32)dev;
    d->terms[3] = (s32)e;
    d->reenc_cnt = 0;
    d->last_target = target;
    c->target = target;
    d->last_rate = (u64)cr;
    rc_frame_qp(c, d->acc, 0, 0);
}

static void rc_vbr_decide(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    if (!rc_decision_start(c, 0))
        return;
    u32 target = rc_alloc_target(c, d->gop_bits, c->frame_type);
    s64 r = c->last_bits, t = d->last_target;
    s64 fterm = 0;
    if (c->prev_type != RC_FRAME_PSKIP) {
        fterm = r < t ? -((t - r) / ((t + 32) / 32)) : 2 * (r - t) / ((t + 32) / 32);
        fterm = rc_sat(fterm, -128, 256);
    }
    s64 R = c->attr.rate;
    s64 V = d->vbr_rate;
    u32 st = c->attr.stat_time ? c->attr.stat_time : 1;
    s64 cr = (u32)rc_fifo_sum(&c->bm.bits) / st;
    s64 y = (s64)d->last_rate;
    s64 u = R / 32;
    s64 D = 3 * (tab_lnx[rc_lnx_idx(cr, u)] - tab_lnx[rc_lnx_idx(y, u)]);
    s64 trend = 0;
    if (cr > V && cr > y)
        trend = rc_sat(2 * D, -128, 256);
    else if (cr < y && y < V)
        trend = rc_sat(D, -128, 256);
    s64 dev = rc_sat(rc_sdiv(cr - V, R / 32), -16, 32);
    if (d->ip_ratio > 640) {
        fterm = rc_sat(fterm, -16, 32);
        trend = rc_sat(trend, -16, 32);
    }
    d->acc = (s32)rc_clamp(d->acc + fterm + trend + dev, 0, RC_ACC_MAX);
    d->terms[0] = (s32)fterm;
    d->terms[1] = (s32)trend;
    d->terms[2] = (s32)dev;
    d->reenc_cnt = 0;
    d->last_target = target;
    c->target = target;
    d->last_rate = (u64)cr;
    rc_frame_qp(c, d->acc, 0, 0);
}

// ---------------------------------------------------------------- dispatcher
void rc_new_mode_decision(struct rc_chn_ctx *c, const struct rc_frame_decide_in *in)
{
    const u32 *fp = in->frame_param;
    u32 type = c->frame_type;
    if (fp && fp[17] == 1) {
        c->target = fp[18];
        c->start_qp = fp[19];
        c->max_qp = fp[20];
        c->min_qp = fp[21];
        c->pb_mode = 0;
        return;
    }
    switch (c->attr.inner_mode) {
    case RC_MODE_CBR: rc_cbr_decide(c); break;
    case RC_MODE_VBR: rc_vbr_decide(c); break;
    case RC_MODE_AVBR: rc_avbr_decide(c); break;
    case RC_MODE_QVBR: rc_qvbr_decide(c); break;
    case RC_MODE_CVBR: rc_cvbr_decide(c); break;
    case RC_MODE_FIXQP: {
        u32 q = rc_is_i(type) ? c->attr.rate : (type == RC_FRAME_B ? c->attr.word17 : c->attr.word16);
        c->target = 0;
        c->start_qp = c->max_qp = c->min_qp = q;
        break;
    }
    case RC_MODE_QPMAP:
        c->target = 0;
        c->start_qp = fp ? fp[3] : 0;
        c->max_qp = 51;
        c->min_qp = 0;
        break;
    default:
        break;
    }
    c->pb_mode = (type != RC_FRAME_IDR && type != RC_FRAME_BG && type != RC_FRAME_VI) ? c->param.pb_mode : 0;
}

// ---------------------------------------------------------------- re-encode and discard
// The overflow rule: a frame that did not fit its stream buffer.
static int rc_re_enc_decision_strm_exceed(struct rc_chn_ctx *c, const struct rc_frame_result *res)
{
    struct rc_decision *d = &c->d;
    if (res->overflow < 100)
        return 0;
    u64 t = c->target;
    u64 buf = res->buf_size;
    if (t < 8 * buf)
        t = t * 100 / (res->overflow + 10);
    else
        t = buf * 720 / 100;
    c->target = (u32)rc_min(t, 0xFFFFFFFFll);
    d->last_target = c->target;
    rc_first_i_estimate(c, c->target);
    s32 q = d->acc / 64;
    if (q > (s32)c->start_qp) {
        d->reenc_qp = (u32)q;
        if (rc_is_i(c->frame_type))
            d->i_avg = q;
    }
    d->reenc_cnt++;
    return 1;
}

int rc_discard_decision_strm_exceed(struct rc_chn_ctx *c, const struct rc_frame_result *res)
{
    return c->d.reenc_cnt >= c->param.max_reencode_times && res->overflow > 99;
}

static bool rc_big_frame(u32 type, u64 bits, u64 target)
{
    return rc_is_i(type) ? 2 * bits > 3 * target : bits > 3 * target;
}

// Final step shared by the rules: 1 re-encode.
static int rc_reenc_final(struct rc_chn_ctx *c, s64 cand)
{
    struct rc_decision *d = &c->d;
    if (cand / 64 > (s64)c->start_qp) {
        d->reenc_qp = (u32)(cand / 64);
        d->reenc_cnt++;
        if (rc_is_i(c->frame_type))
            d->i_avg = (s32)(cand / 64);
        else
            d->acc = (s32)rc_clamp(cand, 0, RC_ACC_MAX);
        return 1;
    }
    return 0;
}

static s64 rc_base_of(const struct rc_chn_ctx *c)
{
    return rc_is_i(c->frame_type) ? 64 * (s64)c->start_qp : c->d.acc;
}

// A super-frame request: the candidate from the bits over the threshold.
static bool rc_super_request(struct rc_chn_ctx *c, u64 bits, s64 *cand)
{
    struct rc_decision *d = &c->d;
    if (c->state != 3 || bits < d->sf_thr || c->sf_priority != 2)
        return false;
    s64 t = c->target ? c->target : 1;
    s64 x = (4 * ((s64)bits - d->sf_thr) / t) * 160;
    if (x >= 609)
        x = 640;
    else if (x < 97)
        x = 128;
    *cand = rc_clamp(x + 64 * (s64)c->start_qp, 64 * (s64)c->min_qp, 64 * (s64)c->max_qp);
    return true;
}

// The current rate and the rate with this frame of b bits, over the bits
// ring (false when the ring is empty: no re-encode then).
static bool rc_reenc_window(struct rc_chn_ctx *c, u64 b, s64 *cr, s64 *v)
{
    u64 cur, nxt;
    if (rc_fifo_window(&c->bm.bits, b, &cur, &nxt) != 0) {
        RC_LOG(4, "because bitsfifo is empty,recode failed");
        return false;
    }
    u32 st = c->attr.stat_time ? c->attr.stat_time : 1;
    *cr = (s64)(cur / st);
    *v = (s64)(nxt / st);
    return true;
}

static int rc_cbr_rule(struct rc_chn_ctx *c, u64 b)
{
    struct rc_decision *d = &c->d;
    s64 cand;
    if (rc_super_request(c, b, &cand))
        return rc_reenc_final(c, cand);
    s64 cr, v;
    if (!rc_reenc_window(c, b, &cr, &v))
        return 0;
    s64 R = c->attr.rate;
    s64 step = R / 20;
    if (!rc_big_frame(c->frame_type, b, c->target) || !(v - cr > step) || (v >= R - 2 * step && v <= R + 2 * step))
        return 0;
    const struct rc_buf_model *m = &c->bm;
    s64 lv = rc_max(m->lower, rc_min(m->level + (s64)b, m->size) - (s64)m->drain);
    s64 t = c->target, bb = (s64)b;
    s64 mterm = t > bb ? -(4 * (t - bb) / ((bb + 8) / 8)) : 4 * (bb - t) / ((t + 8) / 8);
    s64 rate = rc_sat(rc_sdiv(96 * (v - R), R), -32, 32);
    s64 il = d->init_level;
    s64 lvl = rc_sat(rc_sdiv(32 * (lv - il), il), -32, 32);
    s64 u = R / 32;
    s64 tr = 3 * (tab_lnx[rc_lnx_idx(v, u)] - tab_lnx[rc_lnx_idx(cr, u)]);
    if (cr > R && cr < v) {
        tr = rc_max(rc_min(2 * tr, 256), -192);
    } else {
        tr = rc_min(tr, 256);
        tr = rc_is_i(c->frame_type) ? rc_max(tr, -192) : 0;
    }
    cand = tr + rc_sat(mterm, -128, 256) + rate + lvl + rc_base_of(c);
    cand = rc_clamp(cand, 64 * (s64)c->min_qp, 64 * (s64)c->max_qp);
    return rc_reenc_final(c, cand);
}

static int rc_vbr_rule(struct rc_chn_ctx *c, u64 b)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_param *p = &c->param;
    s64 low = rc_min((s64)c->min_qp + p->min_qp_delta, 51);
    s64 high = p->max_qp_delta >= c->max_qp ? 0 : (s64)c->max_qp - p->max_qp_delta;
    high = rc_max(high, low);
    if (c->frame_type == RC_FRAME_P && p->detect_scene_change) {
        const u32 *tx = c->rb.tex;
        u64 sc = 6400ull * tx[0] + 1600ull * tx[1] + 400ull * tx[2] + 100ull * tx[3];
        if (sc > 90ull * (c->height / 4) * (c->width / 4)) {
            if (p->adaptive_insert_idr_frame && c->attr.gop_mode != RC_GOP_BMODE) {
                c->frame_index = 0;
                d->reenc_qp = (u32)rc_clamp(d->i_avg, low, high);
                d->i_avg = (s32)d->reenc_qp;
            } else {
                s64 q = ((s64)c->start_qp + d->i_avg - 4 + (6ull * c->target < b ? 8 : 0)) / 2;
                d->reenc_qp = (u32)rc_clamp(q, low, high);
            }
            d->reenc_cnt = p->max_reencode_times;
            return 1;
        }
    }
    s64 cand;
    if (rc_super_request(c, b, &cand))
        return rc_reenc_final(c, cand);
    s64 cr, v;
    if (!rc_reenc_window(c, b, &cr, &v))
        return 0;
    s64 R = c->attr.rate;
    s64 V = d->vbr_rate;
    if (!(v - cr > R / 20) || !(v > R - R / 8) || !rc_big_frame(c->frame_type, b, c->target))
        return 0;
    s64 t = c->target, bb = (s64)b;
    s64 ft = t > bb ? -((t - bb) / ((bb + 32) / 32)) : (bb - t) / ((t + 32) / 32);
    s64 rate = rc_sat(rc_sdiv(96 * (cr - V), V), -32, 32);
    s64 u = R / 32;
    s64 tr = 0;
    if (cr > V && cr > v)
        tr = rc_max(rc_min(6 * (tab_lnx[rc_lnx_idx(cr, u)] - tab_lnx[rc_lnx_idx(v, u)]), 256), -192);
    cand = tr + rc_sat(ft, -128, 256) + rate + rc_base_of(c);
    cand = rc_clamp(cand, 64 * low, 64 * high);
    return rc_reenc_final(c, cand);
}

int rc_new_model_re_enc_decision(struct rc_chn_ctx *c, const struct rc_frame_result *res)
{
    if (c->attr.payload != 96 && c->attr.payload != 265)
        return 0;
    u32 inner = c->attr.inner_mode;
    if (inner != RC_MODE_CBR && !rc_vbr_family(inner))
        return 0;
    if (c->d.reenc_cnt >= c->param.max_reencode_times)
        return 0;
    if (rc_re_enc_decision_strm_exceed(c, res))
        return 1;
    u64 b = rc_min(c->rb.bits, 0xFFFFFFFFll);
    return inner == RC_MODE_CBR ? rc_cbr_rule(c, b) : rc_vbr_rule(c, b);
}
