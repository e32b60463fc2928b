// Rate-control register programming and readback: the rate-control words
// of a frame's register image (H.264 and H.265 variants) and the frame
// statistics read back after the hardware finished.
#include "rc_internal.h"

// Packs a channel's rate-control decision into register words before a frame and folds the
// hardware counters back into its context afterwards. rc_hw_tables copies the parameters into
// hw_thr, with values in rows 0 to 2 and their enables in rows 3 to 5, so it has to run before
// rc_config_hw can use them. rc_config_hw gathers the tables, target and QPs into a flat cfg
// record and packs that into regs. rc_read_hw accumulates one or more read phases in c->rb and
// reports the averages on the last one. Both work on the context under the channel lock.
void rc_hw_tables(struct rc_chn_ctx *c)
{
    for (int k = 0; k < 3; k++) {
        for (int j = 0; j < 16; j++) {
            c->hw_thr[k][j] = c->param.thr[k][j];
            c->hw_thr[3 + k][j] = c->param.thr_en[k][j];
        }
    }
    c->hw_fixed = -50;
    c->hw_row_qp_delta = c->param.row_qp_delta;
    c->hw_direction_thrd = c->param.direction_thrd;
}

// Replaces one field, cutting v to its width, and keeps the other bits of the word. With lo 10 and
// width 6 the mask is 0xFC00, so v = 30 is stored as 0x7800.
static void rc_set_bits(u32 *w, u32 lo, u32 width, u32 v)
{
    u32 mask = (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << lo;
    *w = (*w & ~mask) | ((v << lo) & mask);
}

// The per-frame configuration record (86 words).
static void rc_fill_cfg(const struct rc_chn_ctx *c, u32 kind_thr, u32 det, u32 req, u32 *cfg)
{
    // The packed bytes at words 75 to 78 are ORed in below, so the record has to start at zero.
    memset(cfg, 0, 86 * sizeof(u32));
    const struct rc_detect_set *d = &c->det[det];
    cfg[0] = c->target;
    // A requested QP of 0 to 51 pins start, maximum and minimum to one value. Anything above 51
    // means no request, and the QPs held in the context apply.
    if (req <= 51) {
        cfg[1] = cfg[2] = cfg[3] = req;
    } else {
        cfg[1] = c->start_qp;
        cfg[2] = c->max_qp;
        cfg[3] = c->min_qp;
    }
    cfg[4] = (u32)c->hw_fixed;
    cfg[5] = c->hw_row_qp_delta;
    for (int j = 0; j < 16; j++) {
        cfg[6 + j] = c->hw_thr[kind_thr][j];
        cfg[22 + j] = c->hw_thr[3 + kind_thr][j];
    }
    cfg[38] = c->hw_direction_thrd;
    cfg[39] = d->flag1;
    cfg[40] = d->value100;
    cfg[41] = d->flag2;
    cfg[42] = d->flag3;
    cfg[43] = d->v12a;
    cfg[44] = d->v12b;
    cfg[45] = d->flag4;
    cfg[46] = d->value0;
    cfg[47] = d->bytes3[0] | (u32)d->bytes3[1] << 8 | (u32)d->bytes3[2] << 16;
    cfg[48] = d->v0a;
    cfg[49] = d->v0b;
    cfg[50] = d->byte0;
    cfg[51] = d->c10;
    cfg[52] = d->c4;
    cfg[53] = d->c51;
    for (int j = 0; j < 5; j++)
        cfg[54 + j] = d->tail[j];
    for (int j = 0; j < 16; j++)
        cfg[59 + j] = d->tab[j];
    for (int j = 0; j < 16; j++)
        cfg[75 + j / 4] |= (u32)d->en16[j] << (8 * (j % 4));
    cfg[84] = 0;
}

u32 rc_config_hw(u32 chn, u32 *regs, u32 *req_qp)
{
    if (!regs || !req_qp) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    unsigned long fl;
    rc_lock(c, &fl);
    u32 payload = c->attr.payload;
    // Other payload types are not an error: the call returns 0 and leaves regs untouched.
    if (payload != 96 && payload != 265) {
        rc_unlock(c, &fl);
        return 0;
    }
    u32 t = c->frame_type;
    // Thresholds are ordered I, P, B but the detection sets I, B, P, so the two indexes differ: a
    // B frame uses threshold row 2 and set 1, a P frame row 1 and set 2. Background frames count
    // as I, and types not named here as P.
    u32 thr_kind = (t == RC_FRAME_IDR || t == RC_FRAME_BG) ? 0 : (t == RC_FRAME_B ? 2 : 1);
    u32 det = thr_kind == 0 ? 0 : (thr_kind == 2 ? 1 : 2);
    u32 cfg[86];
    rc_fill_cfg(c, thr_kind, det, *req_qp, cfg);
    if (payload == 265 && c->scene_mode == 1) {
        for (int k = 0; k < 2; k++) {
            struct rc_detect_set *d = &c->det[k];
            d->bytes3[0] = 4;
            d->bytes3[1] = 4;
            d->bytes3[2] = 8;
            d->flag1 = 0;
            d->flag4 = 1;
            d->byte0 = 0;
            d->value0 = 0;
        }
    }
    bool h265 = payload == 265;
    // Words 15 and 19, and word 20 for H.265, are changed field by field so that the caller's
    // other bits in them survive.
    u32 *w15 = &regs[15];
    rc_set_bits(w15, 0, 1, cfg[41]);
    rc_set_bits(w15, 1, 1, cfg[39]);
    rc_set_bits(w15, 16, 1, c->frm_has_qpmap ? 1 : 0);
    rc_set_bits(w15, 17, 1, c->frm_qpmap_flag ? 1 : 0);
    if (!h265) {
        rc_set_bits(w15, 2, 1, 1);
        static const u32 clear_bits[] = {4, 8, 11, 14, 18, 19};
        for (u32 b : clear_bits)
            rc_set_bits(w15, b, 1, 0);
        rc_set_bits(w15, 15, 1, 1);
    } else {
        rc_set_bits(w15, 8, 1, 0);
        rc_set_bits(w15, 19, 1, 0);
        rc_set_bits(w15, 18, 1, cfg[50]);
        // Low delay overrides bit 18, so this has to follow the write of cfg[50] above.
        if (c->low_delay == 1) {
            rc_set_bits(w15, 2, 1, 1);
            static const u32 low_delay_clear[] = {4, 14, 18};
            for (u32 b : low_delay_clear)
                rc_set_bits(w15, b, 1, 0);
        }
    }
    regs[16] = 0;
    regs[17] = cfg[0];
    rc_set_bits(&regs[19], 10, 6, cfg[1]);
    rc_set_bits(&regs[19], 19, 1, cfg[42]);
    if (!h265) {
        regs[20] = (cfg[3] & 0x3F) | (cfg[2] & 0x3F) << 8 | 1u << 16;
        regs[21] = 0;
    } else {
        rc_set_bits(&regs[20], 0, 6, cfg[3]);
        rc_set_bits(&regs[20], 8, 6, cfg[2]);
        u32 v = 0;
        if (c->frm_has_qpmap) {
            u32 mode;
            if (c->attr.inner_mode == RC_MODE_QPMAP) {
                mode = c->attr.rate;
            } else if (c->param.qp_map_en) {
                mode = c->param.qpmap_mode;
            } else {
                mode = 0;
                RC_LOG(4, "qp_map_en %d changed from QM_TRUE to QM_FALSE. ", c->param.qp_map_en);
            }
            // The two-bit mode goes into two neighbouring fields: mode 2 gives 0x08 | 0x20 = 0x28.
            v = (mode & 3) << 2 | (mode & 3) << 4;
        }
        regs[21] = v;
    }
    // A zero count becomes 1 to avoid dividing by zero. The target is spread evenly: 816000 over
    // 68 rows and 8160 blocks gives 12000 per row and 100 per block, fractions dropped.
    u32 rows = c->blk_rows ? c->blk_rows : 1;
    u32 blks = c->blk_cnt ? c->blk_cnt : 1;
    regs[22] = (cfg[5] & 0xF) | ((cfg[0] / rows) & 0x1FFFFFF) << 6;
    regs[23] = (cfg[0] / blks) & 0xFFFF;
    for (int k = 0; k < 4; k++) {
        u32 v = 0;
        for (int j = 0; j < 4; j++)
            v |= (cfg[6 + 4 * k + j] & 0xFF) << (8 * j);
        regs[24 + k] = v;
    }
    u32 en = 0;
    for (int j = 0; j < 16; j++)
        en |= (cfg[22 + j] & 3) << (2 * j);
    regs[28] = en;
    regs[29] = cfg[38] & 0x1F;
    // Words 54 to 58 are the set's tail; the values 8, 8, 2, 0, 8 pack to 0x20220080.
    regs[30] = (cfg[57] & 1) | (cfg[58] & 0x1F) << 4 | (cfg[56] & 3) << 16 | (cfg[55] & 0xFF) << 18 |
               (cfg[54] & 0xF) << 26;
    u32 bytes = 0;
    for (int j = 0; j < 16; j++)
        bytes |= ((cfg[75 + j / 4] >> (8 * (j % 4))) & 3) << (2 * j);
    regs[31] = bytes;
    for (int k = 0; k < 4; k++) {
        u32 v = 0;
        for (int j = 0; j < 4; j++)
            v |= (cfg[59 + 4 * k + j] & 0xFF) << (8 * j);
        regs[32 + k] = v;
    }
    regs[36] = 0x02800080;
    regs[37] = 0x55555550;
    regs[38] = 0x14140101;
    regs[39] = 0x32322828;
    regs[40] = 0xE6E6C8C8;
    regs[41] = 0xFFFFFFFF;
    rc_unlock(c, &fl);
    return 0;
}

// The flag is reset with the record because the zeroed min_qp would otherwise win each later
// comparison and the minimum would stay 0.
static void rc_rb_clear(struct rc_readback *r, bool *min_set)
{
    memset(r, 0, sizeof(*r));
    *min_set = false;
}

u32 rc_read_hw(u32 chn, const u32 *rb, struct rc_read_req *req, u32 phase)
{
    if (!rb || !req) {
        RC_LOG(3, "RC NULL PTR");
        return RC_ERR_NULL;
    }
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    unsigned long fl;
    rc_lock(c, &fl);
    u32 payload = c->attr.payload;
    if (payload != 96 && payload != 265) {
        rc_unlock(c, &fl);
        RC_LOG(4, "type: %u err, should be %d or %d. ", payload, 265, 96);
        return 0;
    }
    bool h265 = payload == 265;
    struct rc_readback *r = &c->rb;
    // A phase after clearing takes the minimum QP it reads; later phases
    // keep the smaller one.
    static_assert(sizeof(bool) == 1, "flag");
    bool min_set = c->rb_min_set;
    // Phase 0 starts a read spread over several calls. Phase 3 is a read done in one call: it
    // clears here and is also final below.
    if (phase == 0 || phase == 3)
        rc_rb_clear(r, &min_set);
    if (h265) {
        // Stream copy doubles each phase's bytes.
        r->bits += 8ull * rb[3568] * (c->stream_copy ? 2 : 1);
        r->stat[1] += rb[3570];
        r->stat[0] += rb[3571];
    } else {
        r->bits += 8ull * rb[3588];
        u32 base = (rb[6] >> 12) & 1 ? 3586 : 3584;
        r->stat[0] += rb[base];
        r->stat[1] += rb[base + 1];
    }
    r->stat[2] += rb[3184] & 0x1FFFFFF;
    r->stat[3] += rb[3185] & 0x1FFFFFF;
    r->qp_sum += rb[3787] & 0x3FFFFFF;
    u32 mx = (rb[3788] >> 8) & 0x3F, mn = rb[3788] & 0x3F;
    r->max_qp = r->max_qp > mx ? r->max_qp : mx;
    r->min_qp = min_set ? (r->min_qp < mn ? r->min_qp : mn) : mn;
    min_set = true;
    // The texture counts are assigned, not added, so they describe the last phase read.
    r->tex[2] = rb[3761] & 0x7FFFF;
    if (h265) {
        r->tex[1] = rb[3769] & 0x1FFFF;
        r->tex[3] = rb[3770] & 0x7FFFF;
        r->tex[0] = rb[3777] & 0xFFFF;
    } else {
        r->tex[1] = (rb[3769] >> 2) & 0x7FFF;
        r->tex[3] = (rb[3770] & 0x7FFFF) * 4;
    }
    if (req->want_hist == 1)
        for (int k = 0; k < 52; k++)
            r->hist[k] += rb[3824 + k] & 0x1FFFFF;
    if (h265) {
        r->dist_cnt += rb[4017];
        r->dist_sum += rb[4018] & 0x7FFF;
        for (int k = 0; k < 8; k++)
            r->stat8[k] += rb[4020 + k];
    }
    // This is the field of word 19 that rc_config_hw fills with the start QP.
    r->frame_qp = (rb[19] >> 10) & 0x3F;
    bool final_phase = phase == 2 || phase == 3;
    if (final_phase) {
        // The QP sum is divided by the 8x8 block count for H.265 and the macroblock count for
        // H.264. The result is rounded down: 260000 over 8160 gives 31.
        u32 div = h265 ? c->blk8_cnt : c->mb_cnt;
        r->avg_qp = (u32)(r->qp_sum / (div ? div : 1));
        if (req->frame_rec) {
            req->frame_rec[h265 ? 11 : 8] = r->frame_qp;
            req->frame_rec[h265 ? 12 : 9] = r->avg_qp;
        }
        if (req->stat_rec) {
            u32 *s = req->stat_rec;
            s[0] = r->stat[1];
            s[1] = r->stat[0];
            s[h265 ? 3 : 2] = r->stat[2];
            s[h265 ? 2 : 3] = r->stat[3];
            if (h265) {
                s[6] = (u32)r->dist_sum;
                s[7] = (u32)r->dist_cnt;
                for (int k = 0; k < 8; k++)
                    s[9 + 2 * k] = r->stat8[k];
            }
        }
        if (h265) {
            req->max_qp = r->max_qp;
            req->min_qp = r->min_qp;
        }
    }
    // The H.265 values above end at word 23; the 52 histogram entries fill words 24 to 75, so
    // stat_rec has to reach that far. H.264 copies the running histogram on each phase, H.265 only
    // on the last.
    if (req->want_hist == 1 && req->stat_rec && (final_phase || !h265))
        memcpy(&req->stat_rec[24], r->hist, sizeof(r->hist));
    r->max_bits = r->bits > r->max_bits ? r->bits : r->max_bits;
    c->rb_min_set = min_set;
    rc_unlock(c, &fl);
    return 0;
}
