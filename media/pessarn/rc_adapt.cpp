// Rate-control adaptive modes: AVBR scales the GOP budget by motion, QVBR by
// measured quality, CVBR by long-term bit usage against a long-term
// maximum and minimum rate. Percents are held in 1/256, the CVBR rate
// ratio in 1/1024.
#include "rc_internal.h"

// Turns feedback from coded frames into the next frame's bit target and starting QP.
// rc_new_mode_update_statics takes a frame's bit count and refreshes the GOP rates and, for CVBR,
// the long-term ratio; the three decide methods read them. Each decide method picks a share of the
// GOP budget, has rc_alloc_target turn it into a frame target, and moves the level d->acc, held in
// 1/64 QP, by frame, trend and GOP terms before handing it to rc_frame_qp. All state lives in the
// channel context, so last_target and last_rate must be read before a decision overwrites them.
static const s32 percent_tab0[100] = {
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 95, 90, 85, 80, 75,
    72, 69, 66, 64, 62, 60, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49,
    48, 47, 47, 46, 46, 45, 45, 44, 44, 43, 43, 43, 42, 42, 42, 41,
    41, 41, 40, 40, 40, 39, 39, 39, 38, 38, 38, 37, 37, 37, 37, 37,
    37, 37, 36, 36, 36, 36, 36, 36, 36, 35, 35, 35, 34, 34, 34, 34,
    34, 33, 33, 33, 33, 33, 33, 33, 33, 33, 32, 32, 32, 32, 32, 32,
    32, 32, 32, 32,
};
// Subtracted from the CVBR ratio, indexed by the GOP rate in 32nds of the long-term maximum. At
// the maximum (entry 32) it is 0; at half of it (entry 16) it is -15, which raises the ratio by
// 15/1024.
static const s32 max_rate_tab[64] = {
    -38, -36, -34, -32, -30, -28, -26, -24, -23, -22, -21, -20, -19, -18, -17, -16,
    -15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28, 30, 32, 34, 36, 38,
};
static const s32 tab_min_qp_adjust1[32] = {
    -2, -2, -2, -2, -2, -2, -2, -2, -1, -1, -1, -1, -1, -1, -1, 0,
    0, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
};
// Indexed by the GOP rate in 16ths of the long-term minimum: a rate equal to the minimum reads
// entry 16 (+1), half of it entry 8 (-1).
static const s32 tab_min_qp_adjust2[32] = {
    -2, -2, -2, -2, -2, -2, -2, -2, -1, -1, -1, -1, -1, 0, 0, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2,
};
static const s32 tab_lnx_delta5[64] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 6, 8,
    8, 8, 9, 9, 9, 10, 10, 10, 12, 13, 14, 15, 16, 17, 18, 19,
    12, 13, 14, 15, 16, 17, 18, 19, 24, 24, 24, 24, 24, 24, 24, 24,
};
static const s32 percent_tab1[17] = {5, 5, 28, 40, 50, 57, 64, 70, 76, 81, 85, 89, 92, 95, 97, 99, 100};
static const s32 qp_offset_tab2[16] = {6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 22, 25, 28, 32, 36};
static const s32 qp_offset_tab3[16] = {14, 15, 16, 18, 20, 22, 25, 28, 32, 36, 40, 44, 50, 56, 64, 72};

// The psnrtable pieces approximate 1000 * log10(k), that is hundredths of a dB: k = 100 gives
// 2000, or 20 dB. The step between entries widens as k grows, so each piece has its own divisor in
// rc_psnr_of.
static const s32 psnrtable0[21] = {0, 1000, 1301, 1477, 1620, 1699, 1778, 1845, 1903, 1954, 2000,
                                   2041, 2079, 2114, 2146, 2176, 2204, 2230, 2255, 2279, 2301};
static const s32 psnrtable1[42] = {2301, 2312, 2322, 2332, 2342, 2352, 2362, 2371, 2380, 2389, 2398, 2407, 2415, 2423,
                                   2431, 2439, 2447, 2455, 2462, 2470, 2477, 2484, 2491, 2498, 2505, 2512, 2519, 2525,
                                   2531, 2537, 2544, 2550, 2556, 2562, 2568, 2574, 2580, 2585, 2591, 2597, 2602, 0};
static const s32 psnrtable2[23] = {2602, 2613, 2623, 2633, 2643, 2653, 2663, 2672, 2681, 2690, 2699, 2708,
                                   2716, 2724, 2732, 2710, 2748, 2756, 2763, 2771, 2778, 2785, 2792};
static const s32 psnrtable3[10] = {2792, 2806, 2820, 2833, 2845, 2857, 2869, 2881, 2892, 2903};
static const s32 psnrtable4[11] = {2903, 2914, 2924, 2935, 2944, 2954, 2964, 2973, 2982, 2991, 3000};
static const s32 psnrtable5[10] = {3000, 3013, 3025, 3037, 3049, 3061, 3072, 3082, 3093, 3104};
static const s32 psnrtable6[12] = {3104, 3114, 3124, 3134, 3143, 3152, 3161, 3170, 3179, 3188, 3196, 3204};
static const s32 psnrtable7[11] = {3204, 3215, 3225, 3236, 3246, 3255, 3265, 3274, 3283, 3292, 3301};
static const s32 psnrtable8[11] = {3301, 3312, 3322, 3323, 3342, 3352, 3361, 3371, 3380, 3389, 3398};
static const s32 psnrtable9[12] = {3398, 3408, 3418, 3428, 3438, 3447, 3456, 3465, 3474, 3483, 3491, 3500};
static const s32 psnrtable10[11] = {3500, 3510, 3521, 3531, 3542, 3551, 3561, 3571, 3580, 3559, 3598};
static const s32 psnrtable11[11] = {3599, 3611, 3621, 3631, 3641, 3651, 3661, 3670, 3679, 3688, 3697};
static const s32 psnrtable12[11] = {3699, 3710, 3721, 3732, 3742, 3752, 3762, 3772, 3781, 3790, 3799};
static const s32 psnrtable13[12] = {3800, 3810, 3820, 3829, 3839, 3848, 3857, 3866, 3875, 3884, 3892, 3900};

static const u8 g_min_qp_tab[100] = {
    48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 38, 37, 37, 36, 36, 36, 35, 35, 35, 34, 33, 32, 32, 32,
    30, 30, 30, 29, 29, 29, 29, 29, 28, 28, 28, 28, 27, 27, 27, 27, 27, 26, 26, 26, 26, 26, 26, 25, 25,
    25, 25, 25, 24, 24, 24, 24, 23, 23, 23, 22, 22, 21, 21, 20, 20, 19, 19, 18, 18, 17, 17, 16, 16, 15,
    15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  0,  0,  0,  0,  0,
};
static const u8 g_max_qp_tab[100] = {
    48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 38, 37, 37, 36, 36, 36, 35, 35, 35, 34, 34, 34, 33, 33,
    33, 33, 33, 32, 32, 32, 32, 32, 32, 32, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 30, 30, 30, 30, 30,
    29, 29, 29, 28, 28, 28, 27, 27, 27, 27, 26, 26, 26, 25, 25, 24, 24, 23, 23, 22, 22, 21, 21, 20, 20,
    19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 10, 10, 10, 9,  9,  9,  9,  8,  7,  6,  5,  4,  3,  2,  1,
};

// A zero divisor counts as 1, so the dividend comes back unchanged and no caller traps on an unset
// rate.
static u64 rc_div(u64 a, u64 b) { return a / (b ? b : 1); }
static s64 rc_sdiv(s64 a, s64 b) { return a / (b ? b : 1); }
// Counts v in steps of u, capped at 63, the last entry of a 64-entry table. Callers pass a rate
// divided by 32 as u, so index 32 means v equals that rate.
static u32 rc_lnx_idx(u64 v, u64 u) { return (u32)rc_min(rc_div(v, u), 63); }
static bool rc_is_i(u32 t) { return t == RC_FRAME_IDR || t == RC_FRAME_BG; }
static s64 rc_sign(s64 v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// ---------------------------------------------------------------- histories
// Shifts a value into a history, the oldest entry dropping out.
template <typename T, int N>
static void rc_shift(T (&h)[N], T v)
{
    // Runs from the oldest end down; copying upwards from index 0 would spread the newest value
    // over the whole history.
    for (int k = N - 1; k > 0; k--)
        h[k] = h[k - 1];
    h[0] = v;
}

void rc_movement_update(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    if (rc_is_i(c->prev_type)) {
        rc_shift(d->mv_i_bits, c->last_bits);
        rc_shift(d->mv_i_qp, (s32)c->rb.avg_qp);
    } else if (c->prev_type == RC_FRAME_P) {
        rc_shift(d->mv_p_bits, c->last_bits);
        rc_shift(d->mv_stat1, c->rb.stat[0]);
        rc_shift(d->mv_stat2, c->rb.stat[1]);
        rc_shift(d->mv_stat3, c->rb.stat[2]);
        rc_shift(d->mv_stat4, c->rb.stat[3]);
    }
}

static u64 rc_sum8(const u32 *h)
{
    u64 s = 0;
    for (int k = 0; k < 8; k++)
        s += h[k];
    return s;
}

// Frame term of AVBR and CVBR with percent pc.
static s64 rc_adapt_frame_term(const struct rc_chn_ctx *c, s64 pc)
{
    // A P-skip frame says nothing about how well the QP fits the target, so it gives no
    // correction.
    if (c->prev_type == RC_FRAME_PSKIP)
        return 0;
    s64 r = c->last_bits, t = c->d.last_target;
    // Undershoot counts in 1/32 of the target, overshoot in quarters scaled by pc/16. With t =
    // 3200, r = 1600 gives -(1600 / 101) = -15, and r = 6400 gives 100 * (3200 / 816) / 16 = 18 at
    // pc = 100. The added 32 and 64 keep both divisors above zero when the target is 0.
    s64 f;
    if (r < t)
        f = -((t - r) / ((t + 32) / 32));
    else
        f = pc * ((r - t) / ((t + 64) / 4)) / 16;
    s64 ipr = c->d.ip_ratio;
    s64 div = ipr < 160 ? 10 : (ipr <= 3215 ? ipr / 16 : 200);
    f /= rc_max(div / 10, 1);
    return rc_clamp(f, -128, 256);
}

static s64 rc_gop_sign(u64 sum, u64 g, s64 mul)
{
    // Integer division makes a dead band of 1/mul of the budget around g; outside it only the sign
    // counts. With g / 1024 = 1000 and mul = 16, an excess of 62 units gives 992 / 1000 = 0, while
    // 63 units give +1.
    s64 gk = (s64)(g / 1024);
    return rc_sign(((s64)sum - (s64)g) / 1024 * mul / rc_max(gk, 1));
}

// ---------------------------------------------------------------- AVBR
static u32 rc_motion_decision(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_param *p = &c->param;
    s64 wgt[2];
    for (int k = 0; k < 2; k++) {
        // A negative QP marks an empty slot and gets weight 32, which is one after the division by
        // 32 below.
        if (d->mv_i_qp[k] < 0) {
            wgt[k] = 32;
        } else {
            s64 idx = (s64)d->mv_i_qp[k] + 8 - (s64)c->rb.avg_qp;
            wgt[k] = idx < 0 ? 14 : qp_offset_tab3[rc_min(idx, 15)];
        }
    }
    u64 h = (u64)(wgt[0] * d->mv_i_bits[0] + wgt[1] * d->mv_i_bits[1]) / 32;
    u64 pp = rc_sum8(d->mv_p_bits);
    s64 n;
    if (h == 0 || pp == 0) {
        n = 255;
    } else {
        u64 hh = 64 * h / pp;
        if (hh <= 15)
            n = 253;
        else if (hh <= 1599)
            n = percent_tab0[hh / 16] * 256 / 100;
        else
            n = 81;
    }
    s64 msp = p->min_still_percent;
    // Maps n linearly so that 30 percent becomes min_still_percent and 100 percent stays 256; the
    // divisor 70 is the width of that input range.
    s64 z = (((100 - msp) * n + (msp - 30) * 256) / 2) / 35;
    // Still factor from the trimmed statistics 1 and 2.
    auto trim = [](const u32 *hst, u64 *sum, u64 *mx, u64 *mn) {
        *sum = 0;
        *mx = 0;
        *mn = ~0ull;
        for (int k = 0; k < 8; k++) {
            *sum += hst[k];
            *mx = *mx > hst[k] ? *mx : hst[k];
            *mn = *mn < hst[k] ? *mn : hst[k];
        }
    };
    u64 as, amx, amn, os, omx, omn;
    trim(d->mv_stat1, &as, &amx, &amn);
    trim(d->mv_stat2, &os, &omx, &omn);
    s64 A;
    // True when the six values left after dropping the largest and smallest are all zero: nothing
    // to divide by, so the full share is used.
    if (as - amx == amn) {
        A = 256;
        d->terms[4] = 100;
    } else {
        u64 ta = as - amx - amn, to = os - omx - omn;
        // acc / 64 is the QP level, so levels up to 22 read entry 0 and levels from 37 read entry
        // 15. The ratio of the two statistics thus weighs more at high QP: with to/ta = 1/2 and
        // acc = 1920, entry 8 is 16, G = 8, and A = 76 * 256 / 100 = 194.
        s64 ci = d->acc >= 2432 ? 15 : d->acc / 64 - 22;
        s64 G = (s64)rc_div(to * qp_offset_tab2[rc_max(ci, 0)], ta);
        A = percent_tab1[rc_clamp(G, 1, 16)] * 256 / 100;
        d->terms[4] = (s32)rc_div(100 * to, ta);
    }
    u64 js = rc_sum8(d->mv_stat4), ks = rc_sum8(d->mv_stat3);
    s64 Mp;
    // Below 256 the divisor ks / 256 would be 0, so the full share is used instead.
    if (ks < 256) {
        Mp = 256;
    } else {
        s64 M = rc_clamp((s64)rc_div(20 * js, ks / 256), 5, 100);
        Mp = M * 256 / 100;
    }
    // Blends A and Mp by sensitivity, then averages the result with z, rounding up by one half.
    // Adding 6400 (25 * 256) turns the -30 offset into -5, so an input of 5 percent, the lowest
    // either can take, maps to min_still_percent and 256 stays about 256.
    s64 sens = p->motion_sensitivity;
    s64 minp = msp;
    s64 res = ((sens * ((100 - minp) * A + (minp - 30) * 256 + 6400) / 95 +
                (100 - sens) * ((100 - minp) * Mp + (minp - 30) * 256 + 6400) / 95) /
                   100 +
               z + 1) /
              2;
    return (u32)rc_clamp(res, 0, 0xFFFF);
}

void rc_avbr_decide(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_param *p = &c->param;
    if (!rc_decision_start(c, 1))
        return;
    s64 prev = d->still_percent;
    s64 w = rc_motion_decision(c);
    // The share may fall by at most 2/256 per decision but may rise at once. With prev = 200 and a
    // measured 150, w is 198.
    w = rc_max(w, prev - 2);
    // With the level already at the still-picture QP limit, the remembered share creeps up instead
    // of falling (200 becomes 201). The budget below still uses w, so only later decisions feel
    // this.
    if (d->acc >= 64 * (s64)p->max_still_qp && w < prev)
        d->still_percent = (u32)rc_min(prev + 1, 255);
    else
        d->still_percent = (u32)w;
    u64 g2 = d->gop_bits * (u64)w / 256;
    u32 target = rc_alloc_target(c, g2, c->frame_type);
    d->target_percent = (u32)(100 * w / 256);
    d->min_percent = p->min_still_percent;
    // Reads the target of the previous frame, so it has to run before last_target is replaced
    // below.
    s64 fterm = rc_adapt_frame_term(c, 100 * w / 256);
    s64 R = c->attr.rate;
    s64 V = d->vbr_rate;
    s64 Vp = w * (V / 256);
    s64 m = (s64)d->gop_rate, y = (s64)d->last_rate;
    s64 u = R / 32;
    s64 D = 3 * (tab_lnx[rc_lnx_idx(m, u)] - tab_lnx[rc_lnx_idx(y, u)]);
    // The trend acts only while the rate moves away from Vp: above it and rising, or below it and
    // falling. A rate already on its way back gets no push.
    s64 trend = 0;
    if (m > y && m > Vp)
        trend = rc_clamp(2 * D / 4, -128, 256);
    else if (y < Vp && m < y)
        trend = rc_clamp(D / 4, -128, 256);
    s64 s1 = rc_gop_sign(d->gop_meas_sum, g2, 16);
    s64 s2 = rc_gop_sign(d->gop_est_sum, g2, 32);
    // Recorded in the terms only; unlike the deviation in QVBR, it isn't part of the sum added to
    // acc.
    d->terms[2] = (s32)rc_clamp(rc_sdiv(m - Vp, R / 16), -4, 8);
    if (d->ip_ratio > 640) {
        trend = rc_clamp(trend, -16, 32);
        fterm = rc_clamp(fterm, -16, 32);
    }
    s64 sum = trend + fterm + s1 + s2;
    s64 acc = d->acc;
    if (m <= R && sum >= 1 && acc >= 64 * (s64)p->max_still_qp)
        acc += 250 + sum - fterm;
    else
        acc += sum;
    d->acc = (s32)rc_clamp(acc, 0, RC_ACC_MAX);
    d->terms[0] = (s32)fterm;
    d->terms[1] = (s32)trend;
    d->terms[3] = (s32)(s1 + s2);
    d->reenc_cnt = 0;
    d->last_target = target;
    c->target = target;
    d->last_rate = (u64)m;
    rc_frame_qp(c, d->acc, 1, 0);
    // Lifts the starting QP to min_qp_delta above the minimum, but never past max_qp. It must
    // follow rc_frame_qp so that the floor has the last word.
    s64 lo = rc_min((s64)c->max_qp, (s64)c->min_qp + p->min_qp_delta);
    c->start_qp = (u32)rc_max((s64)c->start_qp, lo);
}

// ---------------------------------------------------------------- QVBR
static s32 rc_psnr_of(u64 k)
{
    // The order of tests matters: each line subtracts the bound of the one before. Both ends of a
    // range are covered, for example k = 1000 reads psnrtable4[10] = 3000, and anything above 7950
    // saturates at 3900.
    if (k <= 200) return psnrtable0[k / 10];
    if (k <= 400) return psnrtable1[(k - 200) / 5];
    if (k <= 620) return psnrtable2[(k - 400) / 10];
    if (k <= 800) return psnrtable3[(k - 620) / 20];
    if (k <= 1000) return psnrtable4[(k - 800) / 20];
    if (k <= 1270) return psnrtable5[(k - 1000) / 30];
    if (k <= 1600) return psnrtable6[(k - 1270) / 30];
    if (k <= 2000) return psnrtable7[(k - 1600) / 40];
    if (k <= 2500) return psnrtable8[(k - 2000) / 50];
    if (k <= 3160) return psnrtable9[(k - 2500) / 60];
    if (k <= 3960) return psnrtable10[(k - 3160) / 80];
    if (k <= 5000) return psnrtable11[(k - 3960) / 100];
    if (k <= 6300) return psnrtable12[(k - 5000) / 130];
    if (k <= 7950) return psnrtable13[(k - 6300) / 150];
    return 3900;
}

// Percent to 1/256: 99 becomes 253 and 100 becomes 256.
static s64 rc_pct(s64 v) { return v * 256 / 100; }
// Limits v to lo..99; lo is applied last and wins.
static s64 rc_band(s64 v, s64 lo) { return rc_max(rc_min(v, 99), lo); }

static u32 rc_quality_decision(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_param *p = &c->param;
    s64 ll = p->bit_percent_ll, ul = p->bit_percent_ul;
    // For this payload the histories hold the level acc, not a dB score, so here a low value means
    // good quality and calls for fewer bits.
    if (c->attr.payload == 96) {
        s64 f = 0, di = 0;
        for (int k = 0; k < 8; k++)
            f += d->q_p[k];
        di = (s64)d->q_i[0] + d->q_i[1];
        if (f == 0 || di == 0)
            return 255;
        // Sum of eight levels in 1/64 QP, so dividing by 8 * 64 gives the average QP.
        s64 h = f / 512;
        if (p->min_qp < 21)
            h -= 3;
        else if (p->min_qp <= 24)
            h -= 2;
        if (h < 25)
            return (u32)rc_pct(ll);
        // Turns the two dB bounds into QP bounds through tables that fall as dB rises. The clamp
        // keeps any parameter value inside the 100 entries.
        s64 up = g_max_qp_tab[rc_clamp(p->psnr_fluctuate_ll, 0, 99)];
        s64 dn = g_min_qp_tab[rc_clamp(p->psnr_fluctuate_ul, 0, 99)];
        s64 k;
        if (h > up) {
            // The further the QP lies above the bound, the closer the share gets to ul. With up =
            // 34 and ul = 180, h = 36 gives 165 percent and h = 38 gives 175.
            k = ul - (h > up + 4 ? 2 : h > up + 3 ? 5 : h > up + 2 ? 12 : 15);
            k = rc_clamp(k, 99, rc_max(ul, 99));
        } else {
            // The 0 never reaches the last return: every h at or below dn is answered by one of
            // the tests that follow.
            k = h > dn ? 99 : 0;
        }
        if (h == dn) return (u32)rc_pct(rc_band(ll + 47, 92));
        if (h == dn - 1) return (u32)rc_pct(rc_band(ll + 42, 85));
        if (h == dn - 2) return 130;
        if (h == dn - 3) return (u32)rc_pct(rc_band(ll + 38, 75));
        if (h == dn - 4) return (u32)rc_pct(rc_band(ll + 30, 63));
        if (h == dn - 5) return (u32)rc_pct(rc_band(ll + 12, 55));
        if (h < dn - 5) return 130;
        return (u32)rc_pct(k);
    }
    s64 sum = 0;
    for (int k = 0; k < 8; k++) {
        if (d->q_p[k] <= 0)
            return 255;
        sum += d->q_p[k];
    }
    if ((s64)d->q_i[0] + d->q_i[1] == 0)
        return 255;
    s64 A = sum / 8;
    // A low minimum QP lowers the score by 5 or 3 dB, so the frame is judged worse and keeps more
    // bits.
    if (p->min_qp < 21)
        A -= 500;
    else if (p->min_qp <= 24)
        A -= 300;
    if (A <= 2000)
        return (u32)rc_pct(ul);
    s64 B = 100 * (s64)p->psnr_fluctuate_ll, U = 100 * (s64)p->psnr_fluctuate_ul;
    s64 D;
    if (A > B) {
        D = 253;
    } else {
        // Below the lower bound the share grows towards ul with each dB missing. With B = 3000, ul
        // = 180 and A = 2750, 10 is taken off and the share is 170 percent.
        s64 k = ul - (A > B - 100 ? 15 : A > B - 200 ? 12 : A > B - 300 ? 10 : A > B - 400 ? 8 : A > B - 500 ? 5 : 3);
        k = rc_clamp(k, 99, rc_max(ul, 99));
        D = rc_pct(k);
    }
    // From the upper bound on, each further dB cuts the share. With U = 3500, ll = 30 and A =
    // 3650, ll + 38 = 68 is lifted to the floor 80, giving 204.
    if (A < U) return (u32)D;
    if (A < U + 100) return (u32)rc_pct(rc_band(ll + 42, 90));
    if (A < U + 200) return (u32)rc_pct(rc_band(ll + 38, 80));
    if (A < U + 300) return (u32)rc_pct(rc_band(ll + 32, 70));
    if (A < U + 400) return (u32)rc_pct(rc_band(ll + 25, 60));
    if (A < U + 500) return (u32)rc_pct(rc_band(ll + 18, 50));
    return (u32)rc_pct(ll + 10);
}

void rc_qvbr_decide(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_param *p = &c->param;
    // If either call handles the frame, the quality histories, acc and last_rate stay as they are
    // here.
    if (rc_reencode_pass(c, 1) || rc_first_frame(c))
        return;
    rc_size_stat_update(c);
    u64 dd = c->rb.dist_sum, dn = c->rb.dist_cnt;
    // K grows with dist_sum and falls with dist_cnt, so a larger score means better quality. The
    // +1 keeps the division defined when dist_cnt is 0.
    u64 K = ((dd * 3540 + 64) / 128 + dd * 1798320) / (dn + 1);
    s32 l = rc_psnr_of(K);
    s32 qv = c->attr.payload == 96 ? d->acc : l;
    if (rc_is_i(c->prev_type)) {
        rc_shift(d->q_i, qv);
        rc_ilimit_update(c);
    } else if (c->prev_type == RC_FRAME_P) {
        rc_shift(d->q_p, qv);
    }
    s64 q = rc_quality_decision(c);
    s64 L = d->qvbr_percent;
    // Limits the step to -3..+6; the adjustments below add -3 to +9, so one decision moves the
    // share by -6 to +15 at most.
    s64 qq = rc_clamp(q, L - 3, L + 6);
    d->qvbr_step = (s32)(qq - L);
    s64 V = d->vbr_rate;
    s64 m = (s64)d->gop_rate;
    // Applies only below the full budget. From level 1920 (QP 30) up the share is raised, by 3
    // more when the GOP rate is at most 7/8 of vbr_rate and so leaves room.
    if (qq <= 254) {
        bool B = V * 7 / 8 >= m;
        if (p->min_qp > 23) {
            if (d->acc <= 1919 || qq - 3 > 254)
                qq -= 3;
            else
                qq += B ? 6 : 3;
        } else if (d->acc > 1919) {
            qq += B ? 9 : 6;
        }
    }
    if (rc_abs64(L - qq) > 19)
        qq = qq < L ? L - 6 : L + 10;
    // The floor of 100 holds for the remembered share only. If qq is 94, this frame's budget uses
    // 94/256 and the next decision starts from 100.
    d->qvbr_percent = (u32)rc_max(qq, 100);
    u64 g2 = d->gop_bits * (u64)rc_max(qq, 0) / 256;
    u32 target = rc_alloc_target(c, g2, c->frame_type);
    d->target_percent = (u32)(100 * rc_max(qq, 0) / 256);
    s64 fterm = 0;
    if (c->prev_type != RC_FRAME_PSKIP) {
        s64 r = c->last_bits, t = d->last_target;
        fterm = r < t ? -((t - r) / ((t + 32) / 32)) : 2 * (r - t) / ((t + 32) / 32);
        fterm = rc_clamp(fterm, -128, 256);
    }
    s64 R = c->attr.rate;
    s64 Ip = (qq * (V / 1024) / 256) * 1024;
    s64 y = (s64)d->last_rate;
    s64 u = R / 32;
    s64 D = tab_lnx[rc_lnx_idx(m, u)] - tab_lnx[rc_lnx_idx(y, u)];
    s64 trend = 0;
    if (m > Ip && m > y)
        trend = rc_clamp(6 * D / 4, -128, 256);
    else if (m < y && y < Ip)
        trend = rc_clamp(3 * D / 4, -128, 256);
    s64 dev = rc_clamp(rc_sdiv(m - Ip, R / 16), -4, 8);
    s64 sg = rc_gop_sign(d->gop_meas_sum, g2, 16);
    if (d->ip_ratio > 640) {
        trend = rc_clamp(trend, -16, 32);
        fterm = rc_clamp(fterm, -16, 32);
    }
    d->acc = (s32)rc_clamp(d->acc + trend + fterm + dev + sg, 0, RC_ACC_MAX);
    d->terms[0] = (s32)fterm;
    d->terms[1] = (s32)trend;
    d->terms[2] = (s32)dev;
    d->terms[3] = (s32)sg;
    d->reenc_cnt = 0;
    d->last_target = target;
    c->target = target;
    d->last_rate = (u64)m;
    rc_frame_qp(c, d->acc, 1, 0);
}

// ---------------------------------------------------------------- CVBR
void rc_cvbr_decide(struct rc_chn_ctx *c)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_param *p = &c->param;
    if (!rc_decision_start(c, 1))
        return;
    // From 1/1024 to 1/256, the scale the budget arithmetic uses.
    s64 S = d->cvbr_ratio / 4;
    u64 g2 = d->gop_bits * (u64)S / 256;
    s64 ltmax = c->attr.lt_max_bitrate;
    // The trend's reference rate never drops below the long-term maximum. With S = 320 and a
    // maximum of 2048000 it is 320 * 8000 = 2560000.
    s64 ltrate = S > 256 ? S * ((ltmax + 255) / 256) : ltmax;
    u32 target = rc_alloc_target(c, g2, c->frame_type);
    d->target_percent = (u32)(100 * S / 256);
    s64 fterm = rc_adapt_frame_term(c, rc_min(d->target_percent, 120));
    s64 R = c->attr.rate;
    s64 V = d->vbr_rate;
    s64 Vp = S * (V / 256);
    s64 m = (s64)d->gop_rate, y = (s64)d->last_rate;
    s64 u = ltrate / 32;
    s64 D = tab_lnx[rc_lnx_idx(m, u)] - tab_lnx[rc_lnx_idx(y, u)];
    s64 trend = 0;
    if (rc_max(Vp, y) < m || (m < y && y < Vp))
        trend = rc_clamp(6 * D / 4, -128, 256);
    s64 s1 = rc_gop_sign(d->gop_meas_sum, g2, 16);
    s64 s2 = rc_gop_sign(d->gop_est_sum, g2, 32);
    // A push upwards only, 0 until the GOP rate reaches 25/32 of R and 8 (1/8 QP) at R. Without
    // the R < 32 test the step would be 0, rc_lnx_idx would saturate and the largest push would
    // apply.
    s64 bias = R < 32 ? 0 : tab_lnx_delta5[rc_lnx_idx(m, R / 32)];
    if (d->ip_ratio > 640) {
        trend = rc_clamp(trend, -16, 32);
        fterm = rc_clamp(fterm, -16, 32);
    }
    d->acc = (s32)rc_clamp(d->acc + trend + fterm + s1 + s2 + bias, 0, RC_ACC_MAX);
    d->terms[0] = (s32)fterm;
    d->terms[1] = (s32)trend;
    d->terms[2] = (s32)bias;
    d->terms[3] = (s32)(s1 + s2);
    d->reenc_cnt = 0;
    d->last_target = target;
    c->target = target;
    d->last_rate = (u64)m;
    rc_frame_qp(c, d->acc, 1, d->cvbr_min_qp_adj);
    s64 mx = c->max_qp, mn = c->min_qp, mqd = p->max_qp_delta;
    s64 q = rc_max((s64)c->start_qp, rc_min(mx, mn + p->min_qp_delta));
    // The cap is applied after the floor and wins. With QPs 20..51 and max_qp_delta 5 it is 46;
    // with 40..44 the range is too narrow, so the cap becomes min_qp and the frame starts at 40.
    s64 cap = (mqd < mx && mn < mx - mqd) ? mx - mqd : mn;
    c->start_qp = (u32)rc_min(q, cap);
}

// ---------------------------------------------------------------- statistics update
static void rc_cvbr_update(struct rc_chn_ctx *c, u32 bits)
{
    struct rc_decision *d = &c->d;
    const struct rc_inner_attr *a = &c->attr;
    u32 dst = a->dst_frame_rate;
    // A value above 0xFFFF packs a fraction: frames in the low half, seconds in the high half.
    // 0x0002000F is 15 frames in 2 seconds.
    u64 f = dst > 0xFFFF ? (dst & 0xFFFF) : dst;
    u64 s = dst > 0xFFFF ? (dst >> 16) : 1;
    f = f ? f : 1;
    u64 U = c->param.long_term_stat_time_unit;
    // A unit shorter than one frame interval is stretched to whole seconds that hold a frame: at 1
    // frame in 10 seconds, U = 3 becomes 10.
    if (U * f < s)
        U = (s + f - 1) / f;
    u64 B = rc_max(U * f / s, 1);
    u64 T = a->word17;
    u64 mx = a->rate;
    // Ceiling of the ratio, leaving 1/8 of the peak rate as headroom: a rate twice the long-term
    // maximum gives 1792, or 1.75 times.
    s64 E = (s64)rc_div(1024 * (mx - mx / 8), a->lt_max_bitrate);
    c->cvbr_frames++;
    // Skipped frames add no bits but still advance the frame count, and with it the elapsed time.
    if (c->prev_type != RC_FRAME_PSKIP)
        d->cvbr_unit_acc += bits;
    if (c->cvbr_frames % B == 0) {
        rc_fifo_write(&c->lt_ring, d->cvbr_unit_acc / 1024);
        d->cvbr_unit_acc = 0;
    }
    u64 ltmax_k = a->lt_max_bitrate >> 10;
    u64 elapsed = c->cvbr_frames * s / f;
    bool full = elapsed >= T * U;
    if (full)
        elapsed = T * U;
    // The allowance is 0 before a second has passed: divide by at least 1.
    u64 Dm = ltmax_k * elapsed;
    u64 used = rc_fifo_sum(&c->lt_ring) + d->cvbr_unit_acc / 1024;
    u32 sst = a->word16;
    // A zero interval means adjust on each call; testing it first also avoids a modulo by zero.
    if (sst == 0 || c->cvbr_frames % sst == 0) {
        s64 Q = (s64)(100 * used / rc_max(Dm, 1));
        s64 Rr, Ss;
        if (Q < 40) {
            Rr = -60;
            Ss = -30;
        } else if (Q > 160) {
            Rr = 60;
            Ss = 30;
        } else {
            Rr = Q - 100;
            Ss = Rr / 2;
        }
        s64 prev = d->cvbr_ratio;
        s64 r = prev;
        // Use above the allowance lowers the ratio, use below it raises it. At Q = 120 with
        // extra_bit_percent 10 the cut is 10 + 20 / 8 = 12; at Q = 80 the ratio gains 10.
        if (used * 100 > Dm * (100 + c->param.extra_bit_percent))
            r -= Ss + Rr / 8;
        else
            r -= Ss;
        u64 q32 = (a->lt_max_bitrate) / 32;
        r -= max_rate_tab[q32 ? rc_min(d->gop_rate / q32, 63) : 0];
        r = rc_clamp(r, 768, rc_max(E, 1024));
        // Applied after the range clamp, so the step limit of 16 wins: a ratio outside the range
        // comes back gradually rather than in one jump.
        r = rc_clamp(r, prev - 16, prev + 16);
        d->cvbr_ratio = (u32)r;
    }
    d->cvbr_lt_rate = (u64)a->lt_max_bitrate * d->cvbr_ratio / 1024;
    u64 ltmin_k = a->lt_min_bitrate >> 10;
    if (ltmin_k && c->cvbr_frames > 1000) {
        u64 Fm = full ? Dm : ltmin_k * elapsed;
        s64 sum = 0;
        if (Fm >= 16)
            sum += tab_min_qp_adjust1[rc_clamp((s64)(16 * used / Fm), 0, 31)];
        // Guarantees that lt_min_bitrate / 16384 is at least 1, so the index really counts 16ths
        // of the minimum rate.
        if (ltmin_k >= 16)
            sum += tab_min_qp_adjust2[rc_min((d->gop_rate / 1024) / rc_max(a->lt_min_bitrate / 16384, 1), 31)];
        // Accumulates slowly: at -4 per frame it takes 128 frames to move the adjustment by one,
        // down to -15 at the limit. As soon as the sum isn't negative the adjustment is 0, while
        // the accumulator keeps its history.
        d->cvbr_min_qp_acc = (s32)rc_clamp(d->cvbr_min_qp_acc + sum, -7680, 0);
        d->cvbr_min_qp_adj = sum < 0 ? d->cvbr_min_qp_acc / 512 : 0;
    } else {
        d->cvbr_min_qp_acc = 0;
        d->cvbr_min_qp_adj = 0;
    }
}

void rc_new_mode_update_statics(struct rc_chn_ctx *c, u32 bits)
{
    struct rc_decision *d = &c->d;
    if (d->gop_ring && d->gop_ring_len) {
        // A VI frame right after a BG frame shares its slot, so the pair counts as one frame of
        // the GOP. gop_idx has already moved on, hence the step back, which wraps from 0 to the
        // last slot.
        if (c->frame_type == RC_FRAME_VI && c->prev_type == RC_FRAME_BG) {
            u32 last = (d->gop_idx + d->gop_ring_len - 1) % d->gop_ring_len;
            d->gop_ring[last] += bits;
        } else {
            d->gop_ring[d->gop_idx] = bits;
            d->gop_idx = (d->gop_idx + 1) % d->gop_ring_len;
        }
        u64 s = 0;
        for (u32 k = 0; k < d->gop_ring_len; k++)
            s += d->gop_ring[k];
        d->gop_meas_sum = s;
    }
    u64 len = d->gop_ring_len ? d->gop_ring_len : 1;
    d->gop_est_sum = rc_sum8(d->mv_p_bits) / 8 * (len - 1) + ((u64)d->mv_i_bits[0] + d->mv_i_bits[1]) / 2;
    u32 dst = c->attr.dst_frame_rate;
    u64 f = dst > 0xFFFF ? (dst & 0xFFFF) : dst;
    u64 s = dst > 0xFFFF ? (dst >> 16) : 1;
    d->gop_rate = rc_div(d->gop_meas_sum * f, len * s);
    d->est_rate = rc_div(d->gop_est_sum * f, len * s);
    // Has to come last, because rc_cvbr_update reads the gop_rate set just above.
    if (c->attr.inner_mode == RC_MODE_CVBR)
        rc_cvbr_update(c, bits);
}
