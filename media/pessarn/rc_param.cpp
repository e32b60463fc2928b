// Rate-control attributes and parameters: the user records to and from
// the internal ones, every range check with its message, and the default
// parameters of each mode.
#include "rc_internal.h"

// The change_pos that CBR channels start with. Like g_vbr_param it is filled by
// rc_default_param_init and read by rc_drv_init_param.
u32 g_cbr_param;
// One row per mode: 0 for VBR, 1 for AVBR, 2 for QVBR, 3 for CVBR. The 11 columns are the inner
// parameter words 43 to 53 in order, from change_pos to the long term time unit, so the column
// order must follow the P_ enum below.
u32 g_vbr_param[4][11];
// Nonzero while the default tables are loaded. It stops a second load and an unload without a
// load.
u32 g_init_param;

// ---------------------------------------------------------------- modes
// Inner mode by external mode 1..17 (0xFF: none).
static const u8 s_inner_of_ext[18] = {0xFF, 1, 0, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0xFF, 1, 0, 2, 3, 4, 5, 6};

// Position in rc_inner_param of each parameter word of the user record's
// mode part, per external mode; `report` words are written by get only.
struct rc_word_map {
    // Index of the 32-bit word in the user record. 0 ends a table, which works because word 0
    // belongs to the common part and no mode maps it.
    u8 uword;
    // Index of the matching word in the inner record, one of the P_ values.
    u8 pos;
    // When 1, rc_trans_param skips the word, so a set leaves the inner value as it was, while
    // rc_rev_trans_param still copies it out.
    u8 report;
};
// Word positions inside rc_inner_param, so the numbers must move with that struct's layout.
// Counting up from 34 gives P_CHANGE_POS = 43 and P_LT_UNIT = 53, the span that rc_drv_init_param
// fills with a plain loop.
enum {
    P_MIN_QP_DELTA = 27, P_MAX_QP_DELTA = 28, P_MIN_I_PROP = 34, P_MAX_I_PROP, P_MIN_QP, P_MAX_QP, P_MIN_I_QP,
    P_MAX_I_QP, P_MAX_REENC, P_QP_MAP_EN, P_QPMAP_MODE, P_CHANGE_POS, P_MIN_STILL_PERCENT, P_MAX_STILL_QP,
    P_MIN_STILL_PSNR, P_MOTION_SENS, P_BIT_UL, P_BIT_LL, P_PSNR_UL, P_PSNR_LL, P_EXTRA_BIT, P_LT_UNIT,
};
#define RC_MAP_END {0, 0, 0}
static const rc_word_map s_map_cbr264[] = {{53, P_MIN_I_PROP, 1}, {54, P_MAX_I_PROP, 0}, {55, P_MAX_QP, 0},
    {56, P_MIN_QP, 0}, {57, P_MAX_I_QP, 0}, {58, P_MIN_I_QP, 0}, {59, P_MAX_REENC, 0}, {60, P_QP_MAP_EN, 0},
    RC_MAP_END};
static const rc_word_map s_map_cbr265[] = {{53, P_MIN_I_PROP, 1}, {54, P_MAX_I_PROP, 0}, {55, P_MAX_QP, 0},
    {56, P_MIN_QP, 0}, {57, P_MAX_I_QP, 0}, {58, P_MIN_I_QP, 0}, {59, P_MAX_REENC, 0}, {60, P_QP_MAP_EN, 0},
    {61, P_QPMAP_MODE, 0}, RC_MAP_END};
// The 264 and 265 layouts of one mode differ in order as well as in length. Word 57 is the QP map
// switch here but the maximum QP in the 265 table, so the two can't share a table.
static const rc_word_map s_map_vbr264[] = {{53, P_CHANGE_POS, 0}, {54, P_MIN_I_PROP, 1}, {55, P_MAX_I_PROP, 0},
    {56, P_MAX_REENC, 0}, {57, P_QP_MAP_EN, 1}, {58, P_MAX_QP, 0}, {59, P_MIN_QP, 0}, {60, P_MAX_I_QP, 0},
    {61, P_MIN_I_QP, 0}, RC_MAP_END};
static const rc_word_map s_map_vbr265[] = {{53, P_CHANGE_POS, 0}, {54, P_MIN_I_PROP, 1}, {55, P_MAX_I_PROP, 0},
    {56, P_MAX_REENC, 0}, {57, P_MAX_QP, 0}, {58, P_MIN_QP, 0}, {59, P_MAX_I_QP, 0}, {60, P_MIN_I_QP, 0},
    {61, P_QP_MAP_EN, 1}, {62, P_QPMAP_MODE, 1}, RC_MAP_END};
static const rc_word_map s_map_avbr264[] = {{53, P_CHANGE_POS, 0}, {54, P_MIN_I_PROP, 1}, {55, P_MAX_I_PROP, 0},
    {56, P_MAX_REENC, 0}, {57, P_QP_MAP_EN, 0}, {58, P_MIN_STILL_PERCENT, 0}, {59, P_MAX_STILL_QP, 0},
    {60, P_MIN_STILL_PSNR, 0}, {61, P_MAX_QP, 0}, {62, P_MIN_QP, 0}, {63, P_MAX_I_QP, 0}, {64, P_MIN_I_QP, 0},
    {65, P_MIN_QP_DELTA, 0}, {66, P_MOTION_SENS, 0}, RC_MAP_END};
static const rc_word_map s_map_avbr265[] = {{53, P_CHANGE_POS, 0}, {54, P_MIN_I_PROP, 1}, {55, P_MAX_I_PROP, 0},
    {56, P_MAX_REENC, 0}, {57, P_MIN_STILL_PERCENT, 0}, {58, P_MAX_STILL_QP, 0}, {59, P_MIN_STILL_PSNR, 0},
    {60, P_MAX_QP, 0}, {61, P_MIN_QP, 0}, {62, P_MAX_I_QP, 0}, {63, P_MIN_I_QP, 0}, {64, P_MIN_QP_DELTA, 0},
    {65, P_MOTION_SENS, 0}, {66, P_QP_MAP_EN, 0}, {67, P_QPMAP_MODE, 0}, RC_MAP_END};
static const rc_word_map s_map_qvbr264[] = {{53, P_MIN_I_PROP, 1}, {54, P_MAX_I_PROP, 0}, {55, P_MAX_REENC, 0},
    {56, P_QP_MAP_EN, 1}, {57, P_MAX_QP, 0}, {58, P_MIN_QP, 0}, {59, P_MAX_I_QP, 0}, {60, P_MIN_I_QP, 0},
    {61, P_BIT_UL, 0}, {62, P_BIT_LL, 0}, {63, P_PSNR_UL, 0}, {64, P_PSNR_LL, 0}, RC_MAP_END};
static const rc_word_map s_map_qvbr265[] = {{53, P_MIN_I_PROP, 1}, {54, P_MAX_I_PROP, 0}, {55, P_MAX_REENC, 0},
    {56, P_QP_MAP_EN, 1}, {58, P_MAX_QP, 0}, {59, P_MIN_QP, 0}, {60, P_MAX_I_QP, 0}, {61, P_MIN_I_QP, 0},
    {62, P_BIT_UL, 0}, {63, P_BIT_LL, 0}, {64, P_PSNR_UL, 0}, {65, P_PSNR_LL, 0}, RC_MAP_END};
static const rc_word_map s_map_cvbr264[] = {{53, P_MIN_I_PROP, 1}, {54, P_MAX_I_PROP, 0}, {55, P_MAX_REENC, 0},
    {56, P_QP_MAP_EN, 0}, {57, P_MAX_QP, 0}, {58, P_MIN_QP, 0}, {59, P_MAX_I_QP, 0}, {60, P_MIN_I_QP, 0},
    {61, P_MIN_QP_DELTA, 0}, {62, P_MAX_QP_DELTA, 0}, {63, P_EXTRA_BIT, 0}, {64, P_LT_UNIT, 0}, RC_MAP_END};
static const rc_word_map s_map_cvbr265[] = {{53, P_MIN_I_PROP, 1}, {54, P_MAX_I_PROP, 0}, {55, P_MAX_REENC, 0},
    {56, P_QP_MAP_EN, 0}, {57, P_QPMAP_MODE, 0}, {58, P_MAX_QP, 0}, {59, P_MIN_QP, 0}, {60, P_MAX_I_QP, 0},
    {61, P_MIN_I_QP, 0}, {62, P_MIN_QP_DELTA, 0}, {63, P_MAX_QP_DELTA, 0}, {64, P_EXTRA_BIT, 0},
    {65, P_LT_UNIT, 0}, RC_MAP_END};

// Picks the table by external mode, since the layout depends on the codec too. It returns null for
// FIXQP (6, 16), QPMAP (7, 17) and numbers outside the known modes, so a caller must either
// exclude these first or test the result.
static const rc_word_map *rc_mode_map(u32 mode)
{
    switch (mode) {
    case 1: return s_map_cbr264;
    case 11: return s_map_cbr265;
    case 2: return s_map_vbr264;
    case 12: return s_map_vbr265;
    case 3: return s_map_avbr264;
    case 13: return s_map_avbr265;
    case 4: return s_map_qvbr264;
    case 14: return s_map_qvbr265;
    case 5: return s_map_cvbr264;
    case 15: return s_map_cvbr265;
    default: return nullptr;
    }
}

// Views the user record as a flat array of 32-bit words. This holds only while its members are all
// 4 bytes wide with no padding. The index is not checked, so it has to come from the map tables.
static u32 &rc_user_word(struct venc_rc_param *p, u32 w) { return reinterpret_cast<u32 *>(p)[w]; }
static u32 rc_user_word(const struct venc_rc_param *p, u32 w) { return reinterpret_cast<const u32 *>(p)[w]; }

// ---------------------------------------------------------------- attribute translation
u32 rc_trans_attr(const struct rc_user_attr *ua, const struct rc_gop_attr *ga, struct rc_inner_attr *ia)
{
    if (!ua || !ia)
        return RC_ERR_NULL;
    u32 mode = ua->rc_mode;
    // The range test has to come first because mode indexes an 18-entry table. The 0xFF entries
    // then turn away modes 8 to 10.
    if (mode == 0 || mode > 17 || s_inner_of_ext[mode] == 0xFF) {
        RC_LOG(3, "RC mode %d err", mode);
        return RC_ERR_NOT_SUPPORT;
    }
    const u32 *w = ua->w - 1;  // w[1..9] are the user words 1..9
    ia->rc_mode = mode;
    // External modes 1 to 7 are the H.264 ones and 11 to 17 the H.265 ones; 96 and 265 are the
    // payload numbers used for them throughout.
    ia->payload = mode <= 7 ? 96 : 265;
    ia->inner_mode = s_inner_of_ext[mode];
    // These four words fit the bit rate modes. FIXQP has a shorter record and overwrites them
    // below.
    ia->gop = w[1];
    ia->stat_time = w[2];
    ia->src_frame_rate = w[3];
    ia->dst_frame_rate = w[4];
    switch (ia->inner_mode) {
    case RC_MODE_CBR:
        // The user gives kilobits and the inner rate is in units of 1024 per kilobit: 4000 becomes
        // 4096000. The unshifted number is kept as well, here in word17, and the range check reads
        // that copy.
        ia->rate = w[5] << 10;
        ia->word16 = 1;
        ia->word17 = w[5];
        break;
    case RC_MODE_VBR:
    case RC_MODE_AVBR:
    case RC_MODE_QVBR:
        ia->rate = w[5] << 10;
        ia->max_bit_rate_k = w[5];
        break;
    case RC_MODE_CVBR:
        ia->rate = w[5] << 10;
        ia->max_bit_rate_k = w[5];
        // For CVBR word16 and word17 are the short and long term statistics times, not a rate as
        // in CBR. The two long term limits are shifted like the main rate.
        ia->word16 = w[6];
        ia->word17 = w[7];
        ia->lt_max_bitrate = w[8] << 10;
        ia->lt_min_bitrate = w[9] << 10;
        break;
    case RC_MODE_FIXQP:
        ia->gop = w[1];
        // The FIXQP record has no statistics time, so its frame rates sit one word earlier. The
        // fixed 1 satisfies the range check of 1 to 60.
        ia->stat_time = 1;
        ia->src_frame_rate = w[2];
        ia->dst_frame_rate = w[3];
        // Here rate, word16 and word17 hold the I, P and B QP, so rate must not be shifted or
        // taken as a bit rate.
        ia->rate = w[4];
        ia->word16 = w[5];
        ia->word17 = w[6];
        break;
    case RC_MODE_QPMAP:
        // For QPMAP rate carries the QP map mode, which the check limits to 0..2. H.264 has no
        // such word in use and gets 0.
        ia->rate = ia->payload == 96 ? 0 : w[5];
        break;
    }
    // Stays 0 when the GOP part is missing or has an unknown mode; the real value is stored only
    // after its case has run.
    ia->gop_mode = 0;
    if (!ga)
        return RC_ERR_NULL;
    switch (ga->gop_mode) {
    case RC_GOP_NORMALP:
        ia->ip_qp_delta = ga->w[0];
        break;
    case RC_GOP_DUALP:
        // The casts to unsigned let the later checks catch negative input with an upper bound
        // alone: -1 becomes 4294967295, which is not below any permitted gop.
        ia->sp_interval = (u32)ga->w[0];
        ia->sp_qp_delta = ga->w[1];
        ia->ip_qp_delta = ga->w[2];
        break;
    case RC_GOP_SMARTP:
    case RC_GOP_ADVSMARTP:
        ia->bg_interval = (u32)ga->w[0];
        ia->ip_qp_delta = ga->w[1];
        ia->vi_qp_delta = ga->w[2];
        break;
    case RC_GOP_BMODE:
    case RC_GOP_LOWDELAYB:
        ia->b_frm_num = (u32)ga->w[0];
        ia->b_qp_delta = ga->w[1];
        ia->ip_qp_delta = ga->w[2];
        break;
    default:
        RC_LOG(3, "venc gop mode %u err, should be in [%u %u]", ga->gop_mode, 0u, 5u);
        return RC_ERR_ILLEGAL;
    }
    ia->gop_mode = ga->gop_mode;
    return 0;
}

// ---------------------------------------------------------------- parameter translation
static void rc_set_fixed_vbr(struct rc_inner_param *ip, bool percents)
{
    ip->min_still_percent = 5;
    ip->max_still_qp = ip->max_i_qp;
    ip->min_still_psnr = 0;
    ip->motion_sensitivity = 100;
    if (percents) {
        ip->bit_percent_ul = 180;
        ip->bit_percent_ll = 30;
        ip->psnr_fluctuate_ul = 40;
        ip->psnr_fluctuate_ll = 18;
    }
}

// Writes the common part, then the mapped mode words, then fixed values for what the mode lacks.
// Words marked report keep what ip held before, so ip should already contain either the defaults
// or zeros. Nothing is range checked here.
u32 rc_trans_param(u32 mode, const struct venc_rc_param *up, struct rc_inner_param *ip)
{
    if (mode < 1 || mode > 17) {
        RC_LOG(3, "venc rc mode %u err, should be in [%u %u]", mode, 1u, 16u);
        return RC_ERR_ILLEGAL;
    }
    if (!up || !ip)
        return RC_ERR_NULL;
    for (int k = 0; k < 16; k++) {
        // Thresholds are cut to 8 bits, so 256 would arrive as 0. This is why rc_check_param tests
        // them in the user record and not in the inner one.
        ip->thr[0][k] = (u8)up->threshold_i[k];
        ip->thr[1][k] = (u8)up->threshold_p[k];
        ip->thr[2][k] = (u8)up->threshold_b[k];
    }
    memset(ip->thr_en, 1, sizeof(ip->thr_en));
    ip->direction_thrd = up->direction_thrd;
    ip->row_qp_delta = up->row_qp_delta;
    ip->first_frame_start_qp = up->first_frame_start_qp;
    ip->detect_scene_change = up->detect_scene_change;
    ip->adaptive_insert_idr_frame = up->adaptive_insert_idr_frame;
    // Cleared first because only some modes map them: AVBR supplies the minimum delta and CVBR
    // both. For the others they stay 0.
    ip->min_qp_delta = 0;
    ip->max_qp_delta = 0;
    ip->pb_mode = 0;
    // QPMAP has only the common part, so its mode words are left as they were.
    if (mode == 7 || mode == 17)
        return 0;
    if (mode == 6 || mode == 16 || (mode >= 8 && mode <= 10))
        return RC_ERR_ILLEGAL;
    // Only modes 1 to 5 and 11 to 15 get this far, and each has a table, so m needs no null test.
    const rc_word_map *m = rc_mode_map(mode);
    for (; m->uword; m++)
        if (!m->report)
            *rc_param_word(ip, m->pos) = rc_user_word(up, m->uword);
    bool h264 = mode <= 7;
    switch (s_inner_of_ext[mode]) {
    case RC_MODE_CBR:
        // CBR records have no change_pos word. The 5 equals the default that rc_default_param_init
        // loads, so setting parameters doesn't alter it.
        ip->change_pos = 5;
        if (h264)
            ip->qpmap_mode = 0;
        break;
    case RC_MODE_VBR:
        rc_set_fixed_vbr(ip, true);
        break;
    case RC_MODE_AVBR:
        // H.264 AVBR always gets 1. For H.265 a min_still_psnr of exactly 100 selects 0 and any
        // other value 1. The test relies on the map loop having copied min_still_psnr already.
        ip->pb_mode = (h264 || ip->min_still_psnr != 100) ? 1 : 0;
        if (h264)
            ip->qpmap_mode = 0;
        ip->bit_percent_ul = 180;
        ip->bit_percent_ll = 30;
        ip->psnr_fluctuate_ul = 40;
        ip->psnr_fluctuate_ll = 18;
        break;
    case RC_MODE_QVBR:
        // QVBR and CVBR have no change_pos word either; 100 is the top of the range that
        // rc_check_vbr_com_param accepts.
        ip->change_pos = 100;
        // False, because the QVBR tables map the bit and PSNR limits and the user's values must
        // survive.
        rc_set_fixed_vbr(ip, false);
        break;
    case RC_MODE_CVBR:
        ip->pb_mode = 2;
        ip->change_pos = 100;
        rc_set_fixed_vbr(ip, true);
        if (h264)
            ip->qpmap_mode = 0;
        break;
    }
    return 0;
}

// The reverse of rc_trans_param, driven by the same tables so both directions agree on the layout.
// It copies the report words too. Values that rc_trans_param fixes for a mode have no user word
// and are not returned.
u32 rc_rev_trans_param(u32 mode, const struct rc_inner_param *ip, struct venc_rc_param *up)
{
    if (mode < 1 || mode > 17 || (mode >= 8 && mode <= 10)) {
        RC_LOG(3, "venc rc mode %u err, should be in [%u %u]", mode, 1u, 16u);
        return RC_ERR_REV_MODE;
    }
    if (!up || !ip)
        return RC_ERR_NULL;
    for (int k = 0; k < 16; k++) {
        up->threshold_i[k] = ip->thr[0][k];
        up->threshold_p[k] = ip->thr[1][k];
        up->threshold_b[k] = ip->thr[2][k];
    }
    up->direction_thrd = ip->direction_thrd;
    up->row_qp_delta = ip->row_qp_delta;
    up->first_frame_start_qp = ip->first_frame_start_qp;
    up->detect_scene_change = ip->detect_scene_change;
    up->adaptive_insert_idr_frame = ip->adaptive_insert_idr_frame;
    const rc_word_map *m = rc_mode_map(mode);
    if (!m)
        return 0;  // FIXQP and QPMAP: the common part only
    // rc_param_word hands out a writable word, so the loop reads from a local copy to leave the
    // const source alone.
    struct rc_inner_param tmp = *ip;
    for (; m->uword; m++)
        rc_user_word(up, m->uword) = *rc_param_word(&tmp, m->pos);
    return 0;
}

// ---------------------------------------------------------------- attribute checks
static u32 rc_check_framerate(const struct rc_inner_attr *ia)
{
    u32 src = ia->src_frame_rate;
    u32 dst = ia->dst_frame_rate;
    if (dst <= 0xFFFF) {
        if (dst < 1 || dst > 240) {
            RC_LOG(3, "target frame rate set error for out of [%d, %d]", 1, 240);
            return RC_ERR_ILLEGAL;
        }
        if (dst > src) {
            RC_LOG(3, "target frame rate:%d should less than src_frm_rate:%d", dst, src);
            return RC_ERR_ILLEGAL;
        }
        return 0;
    }
    // 64-bit values keep the cross products below from wrapping. Multiplying instead of dividing
    // avoids rounding, and s is at least 1 in this branch.
    u64 f = dst & 0xFFFF;
    u64 s = dst >> 16;
    // f / s within [1/64, 240]: 64 f >= s and f <= 240 s.
    if (f * 64 < s || f > 240 * s) {
        RC_LOG(3, "fraction target frame rate set error for out of [1/%d, %d]", 64, 240);
        return RC_ERR_ILLEGAL;
    }
    // Compares f / s with the source rate without dividing: 15/2 against a source of 7 gives 15 >
    // 14 and is refused.
    if (f > s * src) {
        RC_LOG(3, "target frame rate:%d should less than src_frm_rate:%d", (u32)f, src);
        return RC_ERR_ILLEGAL;
    }
    if (s > 64) {
        RC_LOG(3, "the denominator is less than or equal to %d, and the numerator is less than or equal to the "
                  "denominator multiplied by %d",
               64, 240);
        return RC_ERR_ILLEGAL;
    }
    return 0;
}

static bool rc_delta_ok(s32 v) { return v >= -10 && v <= 30; }

// Checks the GOP fields that belong to the current mode. The interval rules compare with gop, so
// rc_check_com_attr tests gop first. NORMALP has nothing beyond the ip_qp_delta that all modes
// share.
static u32 rc_check_gop(const struct rc_inner_attr *ia)
{
    if (!rc_delta_ok(ia->ip_qp_delta)) {
        RC_LOG(3, "ip_qp_delta %d error,out of [%d %d]", ia->ip_qp_delta, -10, 30);
        return RC_ERR_ILLEGAL;
    }
    switch (ia->gop_mode) {
    case RC_GOP_SMARTP:
    case RC_GOP_ADVSMARTP:
        // The background interval must be a whole multiple of gop: with gop 30, 60 and 90 pass but
        // 45 doesn't. This first test also refuses 0 for a valid gop, which the remainder test
        // would let through.
        if (ia->bg_interval < ia->gop) {
            RC_LOG(3, "BG interval %d err,should be no less than gop:%u", ia->bg_interval, ia->gop);
            return RC_ERR_ILLEGAL;
        }
        // The zero test must stay in front of the remainder, which would otherwise divide by zero.
        if (ia->gop == 0 || ia->bg_interval % ia->gop != 0) {
            RC_LOG(3, "BG interval %d err,should be multiple of gop:%u", ia->bg_interval, ia->gop);
            return RC_ERR_ILLEGAL;
        }
        if (ia->bg_interval < 1 || ia->bg_interval > 65536) {
            RC_LOG(3, "bg_interval %d err,should be in [%d %d]", ia->bg_interval, 1, 65536);
            return RC_ERR_ILLEGAL;
        }
        if (!rc_delta_ok(ia->vi_qp_delta)) {
            RC_LOG(3, " vi_qp_delta set %d error for out of [%d %d]", ia->vi_qp_delta, -10, 30);
            return RC_ERR_ILLEGAL;
        }
        break;
    case RC_GOP_BMODE:
    case RC_GOP_LOWDELAYB:
        if (!rc_delta_ok(ia->b_qp_delta)) {
            RC_LOG(3, "b_qp_delta %d out of [%d %d]", ia->b_qp_delta, -10, 30);
            return RC_ERR_ILLEGAL;
        }
        // The field is unsigned, so a negative user value shows up as a huge number and fails the
        // upper bound.
        if (ia->b_frm_num < 1 || ia->b_frm_num > 3) {
            RC_LOG(3, "b_frm_num set %d error, should be [1,3]", ia->b_frm_num);
            return RC_ERR_ILLEGAL;
        }
        break;
    case RC_GOP_DUALP:
        // Valid values are 0 and 2 to gop - 1. With gop 30 that means 0 or 2..29; the value 1 is
        // refused further down with its own message.
        if (ia->sp_interval >= ia->gop) {
            RC_LOG(3, "sp_interval set %d error,should less than gop:%d", ia->sp_interval, ia->gop);
            return RC_ERR_ILLEGAL;
        }
        if (!rc_delta_ok(ia->sp_qp_delta)) {
            RC_LOG(3, "sp_qp_delta %d out of [%d %d]", ia->sp_qp_delta, -10, 30);
            return RC_ERR_ILLEGAL;
        }
        if (ia->sp_interval == 1) {
            RC_LOG(3, "sp_interval set %d error,should be 0 or less than gop:%d but not equal to 1", ia->sp_interval,
                   ia->gop);
            return RC_ERR_ILLEGAL;
        }
        break;
    default:
        break;
    }
    return 0;
}

// Takes kilobits, not the shifted rate. The upper limit 614400 is 600 x 1024.
static u32 rc_check_bitrate(u32 kbps)
{
    if (kbps < 2 || kbps > 614400) {
        RC_LOG(3, "bit rate set %dk error for out of [%dk,%dk]", kbps, 2, 614400);
        return RC_ERR_ILLEGAL;
    }
    return 0;
}

// Checks an inner record made by rc_trans_attr. The order matters: the source frame rate and gop
// are tested before the frame rate and GOP checks that compare against them. The mode switch then
// reads the shared words in the sense of inner_mode.
u32 rc_check_com_attr(const struct rc_inner_attr *ia)
{
    if (ia->payload != 96 && ia->payload != 265) {
        RC_LOG(3, "type %u isn't supported. ", ia->payload);
        return RC_ERR_ILLEGAL;
    }
    if (ia->gop < 1 || ia->gop > 65536) {
        RC_LOG(3, "gop %d err,should be in [%d %d]. ", ia->gop, 1, 65536);
        return RC_ERR_ILLEGAL;
    }
    if (ia->stat_time < 1 || ia->stat_time > 60) {
        RC_LOG(3, "stat time %d err, should be in [%d, %d]. ", ia->stat_time, 1, 60);
        return RC_ERR_ILLEGAL;
    }
    if (ia->src_frame_rate < 1 || ia->src_frame_rate > 240) {
        RC_LOG(3, "src frame rate %d err,should be in [%d %d]. ", ia->src_frame_rate, 1, 240);
        return RC_ERR_ILLEGAL;
    }
    if (rc_check_framerate(ia) != 0) {
        RC_LOG(3, "RC check framerate err.");
        return RC_ERR_ILLEGAL;
    }
    if (rc_check_gop(ia) != 0) {
        RC_LOG(3, "RC check gop attr err.");
        return RC_ERR_ILLEGAL;
    }
    switch (ia->inner_mode) {
    case RC_MODE_VBR:
    case RC_MODE_AVBR:
    case RC_MODE_QVBR:
    case RC_MODE_CVBR:
        if (rc_check_bitrate(ia->max_bit_rate_k))
            return RC_ERR_ILLEGAL;
        // VBR, AVBR and QVBR have only the maximum rate to check; the short and long term rules
        // that follow are for CVBR.
        if (ia->inner_mode != RC_MODE_CVBR)
            break;
        if (ia->word16 < 1 || ia->word16 > 120) {
            RC_LOG(3, " short_term_stat_time set %d error for out of [%d %d]", ia->word16, 1, 120);
            return RC_ERR_ILLEGAL;
        }
        if (ia->word17 < 1 || ia->word17 > 1440) {
            RC_LOG(3, " long_term_stat_time set %d error for out of [%d %d]", ia->word17, 1, 1440);
            return RC_ERR_ILLEGAL;
        }
        // The limit is shifted back to kilobits to compare with max_bit_rate_k. With a maximum of
        // 4000 the long term maximum may be 2 to 4000.
        if ((ia->lt_max_bitrate >> 10) < 2 || (ia->lt_max_bitrate >> 10) > ia->max_bit_rate_k) {
            RC_LOG(3, " long_term_max_bitrate set %d error for out of [%d %d]", ia->lt_max_bitrate >> 10, 2,
                   ia->max_bit_rate_k);
            return RC_ERR_ILLEGAL;
        }
        // Both sides carry the same shift, so they compare directly. A minimum of 0 is allowed.
        if (ia->lt_min_bitrate > ia->lt_max_bitrate) {
            RC_LOG(3, "long_term_min_bitrate set %d error for out of [%d %d]", ia->lt_min_bitrate >> 10, 0,
                   ia->lt_max_bitrate >> 10);
            return RC_ERR_ILLEGAL;
        }
        break;
    case RC_MODE_CBR:
        // For CBR the kilobit value is in word17, as max_bit_rate_k is not filled in that mode.
        if (rc_check_bitrate(ia->word17))
            return RC_ERR_ILLEGAL;
        break;
    case RC_MODE_FIXQP:
        if (ia->rate > 51) {
            RC_LOG(3, "fixqp I set %d error for out of [%d,%d]", ia->rate, 0, 51);
            return RC_ERR_ILLEGAL;
        }
        if (ia->word16 > 51) {
            RC_LOG(3, "fixqp P set error %d for out of [%d,%d]", ia->word16, 0, 51);
            return RC_ERR_ILLEGAL;
        }
        if (ia->word17 != 0) {
            RC_LOG(3, "fixqp(%d) B must set to 0.", ia->word17);
            return RC_ERR_ILLEGAL;
        }
        break;
    case RC_MODE_QPMAP:
        if (ia->rate > 2) {
            RC_LOG(3, "qpmap qpmap_mode set %u error for out of [%u,%u]", ia->rate, 0u, 2u);
            return RC_ERR_ILLEGAL;
        }
        break;
    default:
        RC_LOG(3, "RC mode error! only support CBR/AVBR/VBR/FIXQP/QPMAP/QVBR/CVBR. ");
        return RC_ERR_ILLEGAL;
    }
    return 0;
}

// Guards what a live channel may not change: the codec, and moving into or out of QPMAP. Other
// changes, such as CBR to VBR of the same codec, pass.
u32 rc_check_static_attr(const struct rc_inner_attr *cur, const struct rc_inner_attr *nw)
{
    if (cur->payload != nw->payload) {
        RC_LOG(3, "chn type isn't be allowed to set. ");
        return RC_ERR_NOT_PERM;
    }
    bool cq = cur->inner_mode == RC_MODE_QPMAP;
    bool nq = nw->inner_mode == RC_MODE_QPMAP;
    if (cq != nq) {
        RC_LOG(3,
               "now rc_mod is %u,input rc_mod is %u,QPMAP can't be changed to other mode,and other mode can't be "
               "changed to QPMAP",
               cur->rc_mode, nw->rc_mode);
        return RC_ERR_NOT_PERM;
    }
    return 0;
}

// Tests new attributes against channel chn without storing them. Translation goes into a local
// record, range checks run on that, and only then is it compared with the channel's current
// attributes. The first failing step decides the return code.
u32 rc_check_attr(u32 chn, struct rc_user_attr *ua, struct rc_gop_attr *ga)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    if (!ua || !ga) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    struct rc_inner_attr ia = {};
    ret = rc_trans_attr(ua, ga, &ia);
    if (ret)
        return ret;
    ret = rc_check_com_attr(&ia);
    if (ret)
        return ret;
    return rc_check_static_attr(&c->attr, &ia);
}

// ---------------------------------------------------------------- parameter checks
static u32 rc_check_qp_range(const struct rc_inner_param *ip, u32 payload)
{
    if (payload != 96 && payload != 265) {
        RC_LOG(3, "type(%u),not support get qp", payload);
        return RC_ERR_ILLEGAL;
    }
    const u32 lo = 0, hi = 51;
    if (ip->max_qp > hi) {
        RC_LOG(3, " max_qp set %d error for out of [%d %d]", ip->max_qp, lo, hi);
        return RC_ERR_ILLEGAL;
    }
    if (ip->min_qp > ip->max_qp) {
        RC_LOG(3, " min_qp set %d error for out of [%d %d]", ip->min_qp, lo, ip->max_qp);
        return RC_ERR_ILLEGAL;
    }
    if (ip->max_i_qp > hi) {
        RC_LOG(3, " max_i_qp set %d error for out of [%d %d]", ip->max_i_qp, lo, hi);
        return RC_ERR_ILLEGAL;
    }
    if (ip->min_i_qp > ip->max_i_qp) {
        RC_LOG(3, " min_i_qp set %d error for out of [%d %d]", ip->min_i_qp, lo, ip->max_i_qp);
        return RC_ERR_ILLEGAL;
    }
    return 0;
}

static u32 rc_check_reenc(const struct rc_inner_param *ip)
{
    if (ip->max_reencode_times > 3) {
        RC_LOG(3, "max re-encode times set %d error for out of [%d %d]", ip->max_reencode_times, 0, 3);
        return RC_ERR_ILLEGAL;
    }
    return 0;
}

static u32 rc_check_cbr_param(const struct rc_inner_param *ip, u32 payload)
{
    u32 ret = rc_check_qp_range(ip, payload);
    if (ret)
        return ret;
    if ((ret = rc_check_reenc(ip)))
        return ret;
    if (ip->max_i_prop < 1 || ip->max_i_prop > 100) {
        RC_LOG(3, "max prop set %d error for out of [%d %d]", ip->max_i_prop, 1, 100);
        return RC_ERR_ILLEGAL;
    }
    return 0;
}

// The part shared by VBR, AVBR, QVBR and CVBR; the rules for a single mode follow in
// rc_check_mode_param.
static u32 rc_check_vbr_com_param(const struct rc_inner_param *ip, u32 payload, u32 inner)
{
    u32 ret = rc_check_qp_range(ip, payload);
    if (ret)
        return ret;
    // QVBR and CVBR carry no change_pos of their own (the translation sets 100).
    if (ip->change_pos < 50 || ip->change_pos > 100) {
        RC_LOG(3, "change_pos set %d error for out of [50 100]", ip->change_pos);
        return RC_ERR_ILLEGAL;
    }
    (void)inner;
    if (ip->max_i_prop < 1 || ip->max_i_prop > 100) {
        RC_LOG(3, "max I prop set %d error for out of [%d %d]", ip->max_i_prop, 1, 100);
        return RC_ERR_ILLEGAL;
    }
    return rc_check_reenc(ip);
}

// Checks the words that just one mode takes from the user. VBR falls to the default because
// rc_set_fixed_vbr supplies its values. It expects the I QP range to have been checked, since AVBR
// uses it as a bound.
static u32 rc_check_mode_param(const struct rc_inner_param *ip, u32 inner)
{
    switch (inner) {
    case RC_MODE_AVBR:
        if (ip->max_still_qp < ip->min_i_qp || ip->max_still_qp > ip->max_i_qp) {
            RC_LOG(3, "max_still_qp set %d error for out of [%d %d]", ip->max_still_qp, ip->min_i_qp, ip->max_i_qp);
            return RC_ERR_ILLEGAL;
        }
        if (ip->min_still_percent < 5 || ip->min_still_percent > 100) {
            RC_LOG(3, "min_still_percent set %d error for out of [%d, %d]", ip->min_still_percent, 5, 100);
            return RC_ERR_ILLEGAL;
        }
        if (ip->motion_sensitivity > 100) {
            RC_LOG(3, "motion_sensitivity set %d error for out of [0 100]", ip->motion_sensitivity);
            return RC_ERR_ILLEGAL;
        }
        break;
    case RC_MODE_QVBR:
        // The lower limit is checked first because it then bounds the upper one. With 23 as lower
        // limit the upper may be 23 to 40; equal values are accepted. The bit percentages below
        // follow the same pattern.
        if (ip->psnr_fluctuate_ll < 18 || ip->psnr_fluctuate_ll > 40) {
            RC_LOG(3, "psnr_fluctuate_ll set %d error for out of [%d %d]", ip->psnr_fluctuate_ll, 18, 40);
            return RC_ERR_ILLEGAL;
        }
        if (ip->psnr_fluctuate_ul < ip->psnr_fluctuate_ll || ip->psnr_fluctuate_ul > 40) {
            RC_LOG(3, "psnr_fluctuate_ul set %d error for out of [%d, %d]", ip->psnr_fluctuate_ul,
                   ip->psnr_fluctuate_ll, 40);
            return RC_ERR_ILLEGAL;
        }
        if (ip->bit_percent_ll < 30 || ip->bit_percent_ll > 180) {
            RC_LOG(3, "bit_percent_ll set %d error for out of [%d, %d]", ip->bit_percent_ll, 30, 180);
            return RC_ERR_ILLEGAL;
        }
        if (ip->bit_percent_ul < ip->bit_percent_ll || ip->bit_percent_ul > 180) {
            RC_LOG(3, "bit_percent_ul set %d error for out of [%d, %d]", ip->bit_percent_ul, ip->bit_percent_ll,
                   180);
            return RC_ERR_ILLEGAL;
        }
        break;
    case RC_MODE_CVBR:
        if (ip->long_term_stat_time_unit < 1 || ip->long_term_stat_time_unit > 1800) {
            RC_LOG(3, "long_term_stat_time_unit set %u error for out of [%d %d]", ip->long_term_stat_time_unit, 1,
                   1800);
            return RC_ERR_ILLEGAL;
        }
        if (ip->extra_bit_percent > 1000) {
            RC_LOG(3, "extra_bit_percent set %u error for out of [%d, %d]", ip->extra_bit_percent, 0, 1000);
            return RC_ERR_ILLEGAL;
        }
        break;
    default:
        break;
    }
    return 0;
}

// Validates a user record for the mode in ua without touching any channel. It translates both
// parts into local records and checks the inner form, so the mode's word layout need not be known
// here. FIXQP has no parameters and is refused early.
u32 rc_check_param(struct venc_rc_param *p, struct rc_user_attr *ua, struct rc_gop_attr *ga)
{
    if (!p || !ua || !ga) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    u32 mode = ua->rc_mode;
    if (mode < 1 || mode > 17) {
        RC_LOG(3, "venc rc mode %u err, should be in [%u %u]", mode, 1u, 17u);
        return RC_ERR_ILLEGAL;
    }
    if (mode == 6 || mode == 16) {
        RC_LOG(3, "rc mode is FIXQP[%u], not support !!", mode);
        return RC_ERR_NOT_SUPPORT;
    }
    struct rc_inner_attr ia = {};
    u32 ret = rc_trans_attr(ua, ga, &ia);
    if (ret) {
        RC_LOG(3, "rc_trans_attr err !!");
        return ret;
    }
    // Zeroed so that words the mode doesn't map, or marks as report, have a defined value during
    // the checks.
    struct rc_inner_param ip = {};
    ret = rc_trans_param(mode, p, &ip);
    if (ret)
        return ret;
    for (int k = 0; k < 16; k++) {
        if (p->threshold_i[k] > 255 || p->threshold_p[k] > 255 || p->threshold_b[k] > 255) {
            RC_LOG(3, "param thrd set thrd[%d]:%d %d  %d error for out of [0 ,255]", k, p->threshold_i[k],
                   p->threshold_p[k], p->threshold_b[k]);
            return RC_ERR_ILLEGAL;
        }
    }
    if (ip.direction_thrd > 16) {
        RC_LOG(3, "direction_thrd thrd:%d error for out of [0 ,%d]", ip.direction_thrd, 16);
        return RC_ERR_ILLEGAL;
    }
    if (ip.min_qp_delta > 4) {
        RC_LOG(3, "param min_qp_delta: %d error for out of [0 ,%d]", ip.min_qp_delta, 4);
        return RC_ERR_ILLEGAL;
    }
    if (ip.max_qp_delta > 4) {
        RC_LOG(3, "param min_qp_delta: %d error for out of [0 ,%d]", ip.max_qp_delta, 4);
        return RC_ERR_ILLEGAL;
    }
    if (ip.row_qp_delta > 10) {
        RC_LOG(3, "param row_qp_delta set %d error for out of [0 ,%d]", ip.row_qp_delta, 10);
        return RC_ERR_ILLEGAL;
    }
    if (ip.detect_scene_change > 1) {
        RC_LOG(3, "param detect_scene_change set %d error,should be QM_FALSE or QM_TRUE", ip.detect_scene_change);
        return RC_ERR_ILLEGAL;
    }
    if (ip.adaptive_insert_idr_frame > 1) {
        RC_LOG(3, "param adaptive_insert_idr_frame set %d error,should be QM_FALSE or QM_TRUE",
               ip.adaptive_insert_idr_frame);
        return RC_ERR_ILLEGAL;
    }
    // With B frames the two switches exclude each other: either one may be on, but not both.
    if (ia.gop_mode == RC_GOP_BMODE && ip.detect_scene_change && ip.adaptive_insert_idr_frame) {
        RC_LOG(3, "gop_mode is BIPREDB,when enable detect_scene_change,adaptive_insert_idr_frame should be QM_FALSE");
        return RC_ERR_ILLEGAL;
    }
    switch (ia.inner_mode) {
    case RC_MODE_VBR:
    case RC_MODE_AVBR:
    case RC_MODE_QVBR:
    case RC_MODE_CVBR:
        if ((ret = rc_check_vbr_com_param(&ip, ia.payload, ia.inner_mode)))
            return ret;
        if ((ret = rc_check_mode_param(&ip, ia.inner_mode)))
            return ret;
        break;
    case RC_MODE_CBR:
        if ((ret = rc_check_cbr_param(&ip, ia.payload)))
            return ret;
        break;
    case RC_MODE_QPMAP:
        break;
    default:
        RC_LOG(3, "mode not support param");
        return RC_ERR_ILLEGAL;
    }
    if (ia.inner_mode <= RC_MODE_CVBR && ip.first_frame_start_qp != -1 &&
        (ip.first_frame_start_qp < (s32)ip.min_i_qp || ip.first_frame_start_qp > (s32)ip.max_i_qp)) {
        RC_LOG(3, "first_frame_start_qp set %d error,must be -1 or [%d %d]", ip.first_frame_start_qp, ip.min_i_qp,
               ip.max_i_qp);
        return RC_ERR_ILLEGAL;
    }
    return 0;
}

// ---------------------------------------------------------------- set and get
u32 rc_set_param(u32 chn, struct venc_rc_param *p)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    if (!p) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    unsigned long flags;
    rc_lock(c, &flags);
    // Saved before the translation overwrites them, so that state is rebuilt only for a real
    // change.
    u32 old_pos = c->param.change_pos;
    u32 old_unit = c->param.long_term_stat_time_unit;
    ret = rc_trans_param(c->attr.rc_mode, p, &c->param);
    if (ret) {
        rc_unlock(c, &flags);
        RC_LOG(3, "rc trans param err. ");
        return ret;
    }
    u32 inner = c->attr.inner_mode;
    // Setting the same change_pos again doesn't reset the rate control state. Modes with a fixed
    // change_pos are left out.
    if ((inner == RC_MODE_VBR || inner == RC_MODE_AVBR) && c->param.change_pos != old_pos)
        rc_new_mode_reset(c);
    // Only CVBR takes the time unit from the user, so only there can a change call for a new
    // rc_bm_init.
    if (inner == RC_MODE_CVBR && c->param.long_term_stat_time_unit != old_unit)
        rc_bm_init(c);
    // Both marks are set before the lock is released, so whoever takes the lock next sees the new
    // parameters together with the change.
    c->hw_dirty = 1;
    rc_chn_uniqe_index[chn]++;
    rc_unlock(c, &flags);
    return 0;
}

// Copies the live parameters out under the lock, so a set running at the same time can't leave a
// mixed record. FIXQP is refused, while QPMAP returns the common part.
u32 rc_get_param(u32 chn, struct venc_rc_param *p)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    if (!p) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    if (c->attr.inner_mode == RC_MODE_FIXQP) {
        RC_LOG(3, "device %d chn %d :rc mode is %d, qm_mpi_venc_get_rc_param not support !!", chn / RC_CHN_PER_DEV,
               chn % RC_CHN_PER_DEV, c->attr.rc_mode);
        return RC_ERR_NOT_SUPPORT;
    }
    unsigned long flags;
    rc_lock(c, &flags);
    ret = rc_rev_trans_param(c->attr.rc_mode, &c->param, p);
    rc_unlock(c, &flags);
    if (ret)
        RC_LOG(3, "REV trans param err. ");
    return ret;
}

// ---------------------------------------------------------------- defaults
static const u8 s_madi_thrd[16] = {0, 0, 0, 0, 3, 3, 5, 5, 8, 8, 8, 15, 15, 20, 25, 25};

// Loads the default tables. rc_drv_init_param copies from them without looking at g_init_param, so
// this has to run first. A second call returns -1 and leaves the tables as they are.
int rc_default_param_init(void)
{
    if (g_init_param) {
        RC_LOG(3, "rc param has been initialized. ");
        return -1;
    }
    // Column 0 is change_pos and column 10 the long term time unit. The AVBR row, for example,
    // starts with change_pos 65, still percent 25 and still QP 35.
    static const u32 rec[4][11] = {
        {90, 100, 51, 0, 100, 125, 45, 30, 23, 5, 60},
        {65, 25, 35, 0, 100, 125, 45, 30, 23, 5, 60},
        {90, 100, 51, 0, 100, 110, 45, 40, 23, 5, 60},
        {100, 100, 51, 0, 100, 125, 45, 30, 23, 5, 60},
    };
    g_cbr_param = 0;
    memset(g_vbr_param, 0, sizeof(g_vbr_param));
    g_cbr_param = 5;
    memcpy(g_vbr_param, rec, sizeof(rec));
    g_init_param = 1;
    RC_LOG(6, "param load sucessful");
    return 0;
}

// Clears only the flag, so the table values remain until the next load rewrites them.
void rc_default_param_exit(void)
{
    if (!g_init_param) {
        RC_LOG(4, "rc mode has not been loaded. ");
        return;
    }
    g_init_param = 0;
    RC_LOG(6, "param release succesul");
}

// Fills ip with the starting parameters for the mode in ia: common values first, then QP ranges by
// inner mode, then words 43 to 53. The payload is checked before anything is written, so an
// unknown one leaves ip untouched.
void rc_drv_init_param(const struct rc_inner_attr *ia, struct rc_inner_param *ip)
{
    u32 idx;
    switch (ia->inner_mode) {
    case RC_MODE_AVBR: idx = 1; break;
    case RC_MODE_QVBR: idx = 2; break;
    case RC_MODE_CVBR: idx = 3; break;
    default: idx = 0; break;
    }
    if (ia->payload != 96 && ia->payload != 265) {
        RC_LOG(3, "type %d for idx err, should be %d or %d. ", ia->payload, 96, 265);
        return;
    }
    u32 inner = ia->inner_mode;
    ip->direction_thrd = 8;
    memset(ip->thr_en, 1, sizeof(ip->thr_en));
    for (int k = 0; k < 3; k++)
        memcpy(ip->thr[k], s_madi_thrd, 16);
    ip->row_qp_delta = 1;
    ip->reserved = 0;
    ip->first_frame_start_qp = -1;
    ip->min_qp_delta = 0;
    ip->max_qp_delta = 0;
    ip->detect_scene_change = 1;
    ip->adaptive_insert_idr_frame = 0;
    ip->pb_mode = 0;
    ip->qp_map_en = 0;
    ip->qpmap_mode = 0;
    ip->max_reencode_times = 2;
    if (inner == RC_MODE_FIXQP || inner == RC_MODE_QPMAP) {
        // Fixed QPs: no row delta, thresholds 0 then 255; the QP fields stay.
        ip->row_qp_delta = 0;
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < 16; j++)
                ip->thr[k][j] = j < 8 ? 0 : 255;
        return;
    }
    if (inner > RC_MODE_CVBR) {
        RC_LOG(3, "rc mode %u is unsupported. ", inner);
        return;
    }
    // The user can't set the minimum, as every mode table marks it report, so this 1 stays through
    // later sets.
    ip->min_i_prop = 1;
    ip->max_i_prop = 100;
    // Rows are indexed by inner mode number, columns are min_qp, max_qp, min_i_qp and max_i_qp.
    // The bound test above keeps inner within the five rows.
    static const u32 qps[5][4] = {{24, 51, 24, 51}, {10, 51, 10, 51}, {24, 51, 24, 51}, {16, 51, 16, 51},
                                  {22, 47, 20, 47}};
    static const u32 pb[5] = {0, 0, 1, 0, 1};
    ip->min_qp = qps[inner][0];
    ip->max_qp = qps[inner][1];
    ip->min_i_qp = qps[inner][2];
    ip->max_i_qp = qps[inner][3];
    ip->pb_mode = pb[inner];
    if (inner == RC_MODE_CBR) {
        // CBR takes only change_pos; the still, percentage and long term words are not written for
        // it.
        ip->change_pos = g_cbr_param;
    } else {
        // Copies one table row onto consecutive words: k = 0 lands on 43, change_pos, and k = 10
        // on 53, the time unit. For CVBR that gives change_pos 100 and a unit of 60.
        for (u32 k = 0; k < 11; k++)
            *rc_param_word(ip, 43 + k) = g_vbr_param[idx][k];
    }
}
