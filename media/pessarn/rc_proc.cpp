// The proc entry "rc": every channel context in fixed-width tables. Each
// context is copied under its channel lock first, so that a row never
// mixes two frames' values and nothing is printed under a spin lock.
#include "rc_internal.h"

static const char *const g_rc_mode_name[7] = {"VBR", "CBR", "AVBR", "QVBR", "CVBR", "FIXQP", "QPMAP"};
static const char *const g_str_bool_name[2] = {"N", "Y"};
static const char *const g_qp_map_mode_name[3] = {"MEANQP", "MINQP", "MAXQP"};
static const char *const g_str_lost_frm_name[2] = {"NORMAL", "PSKIP"};
static const char *const g_str_rc_priority[2] = {"BITRATE", "FRAMEBITS"};
static const char *const au_super_frame_mode[4] = {"None", "Lost", "ReEncode", "None"};
static const char *const g_gop_mode_name[6] = {"NormalP", "DualP", "SmartP", "AdvSmartP", "Bmode", "LowdelayB"};

static const char *yn(u32 v) { return g_str_bool_name[v ? 1 : 0]; }
static const char *qpmap_name(u32 m) { return m < 3 ? g_qp_map_mode_name[m] : "N/A"; }
// Priority 1 is "bit rate first", 2 "frame bits first".
static const char *prio_name(u32 p) { return g_str_rc_priority[p == 2 ? 1 : 0]; }

struct rc_snap {
    u32 chn;
    struct rc_chn_ctx c;
};

static void rc_thr_row(void *s, const u8 *t)
{
    osal_seq_printf(s, "%s", "  [");
    for (int k = 0; k < 16; k++)
        osal_seq_printf(s, " %3u", t[k]);
    osal_seq_printf(s, "%s\n", "]");
}
static void rc_tab_row(void *s, const u8 *t)
{
    osal_seq_printf(s, "%s", "  [");
    for (int k = 0; k < 16; k++)
        osal_seq_printf(s, " %3d", t[k]);
    osal_seq_printf(s, "%s\n", "]");
}

static void rc_proc_print(void *s, const struct rc_snap *snaps, u32 n)
{
    osal_seq_printf(s, "\n[RC] Version: [QmDVPP]\n\n");

    osal_seq_printf(s, "\n------BASE PARAMS 1------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%7s%8s%6s%12s%8s%8s%10s%8s%5s%5s%5s \n", "ChnId", "Gop", "StatTm", "ViFr", "TrgFr", "ProType",
                    "RcMode", "Br(kbps)", "FluLev", "IQp", "PQp", "BQp");
    for (u32 k = 0; k < n; k++) {
        const struct rc_inner_attr *a = &snaps[k].c.attr;
        int chn = (int)snaps[k].chn;
        char trg[32];
        int r;
        if (a->dst_frame_rate > 0xFFFF)
            r = snprintf(trg, sizeof(trg), "%d/%d", (int)(a->dst_frame_rate & 0xFFFF), (int)(a->dst_frame_rate >> 16));
        else
            r = snprintf(trg, sizeof(trg), "%d", (int)a->dst_frame_rate);
        if (r < 0) {
            RC_LOG(3, "snprintf_s fail!, ret = %d", r);
            trg[0] = 0;
        }
        const char *mn = a->inner_mode < 7 ? g_rc_mode_name[a->inner_mode] : "N/A";
        switch (a->inner_mode) {
        case RC_MODE_CBR:
            osal_seq_printf(s, "%7d%7u%8u%6u%12s%8d%8s%10u%8u%5s%5s%5s\n", chn, a->gop, a->stat_time,
                            a->src_frame_rate, trg, (int)a->payload, mn, a->word17, a->word16, "N/A", "N/A", "N/A");
            break;
        case RC_MODE_VBR:
        case RC_MODE_AVBR:
        case RC_MODE_QVBR:
        case RC_MODE_CVBR:
            osal_seq_printf(s, "%7d%7u%8u%6u%12s%8d%8s%10u%8s%5s%5s%5s\n", chn, a->gop, a->stat_time,
                            a->src_frame_rate, trg, (int)a->payload, mn, a->max_bit_rate_k, "N/A", "N/A", "N/A",
                            "N/A");
            break;
        case RC_MODE_FIXQP:
            osal_seq_printf(s, "%7d%7u%8u%6u%12s%8d%8s%10s%8s%5u%5u%5u\n", chn, a->gop, a->stat_time,
                            a->src_frame_rate, trg, (int)a->payload, mn, "N/A", "N/A", a->rate, a->word16, a->word17);
            break;
        default:
            osal_seq_printf(s, "%7d%7u%8u%6u%12s%8d%8s%10s%8s%5s%5s%5s\n", chn, a->gop, a->stat_time,
                            a->src_frame_rate, trg, (int)a->payload, mn, "N/A", "N/A", "N/A", "N/A", "N/A");
            break;
        }
    }

    osal_seq_printf(s, "\n------BASE PARAMS 2------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%8s%8s%8s%8s%12s%12s%12s \n", "ChnId", "MinQp", "MaxQp", "VizAQp", "MaxIQp", "EnableIdr",
                    "bQpMapEn", "QpMapMode");
    for (u32 k = 0; k < n; k++) {
        const struct rc_chn_ctx *c = &snaps[k].c;
        const struct rc_inner_param *p = &c->param;
        int chn = (int)snaps[k].chn;
        bool h265 = c->attr.payload == 265;
        if (c->attr.inner_mode <= RC_MODE_CVBR)
            osal_seq_printf(s, "%7d%8u%8u%8u%8u%12s%12s%12s\n", chn, p->min_qp, p->max_qp, p->min_i_qp, p->max_i_qp,
                            yn(c->idr_en), yn(p->qp_map_en), h265 && p->qp_map_en ? qpmap_name(p->qpmap_mode) : "N/A");
        else if (c->attr.inner_mode == RC_MODE_FIXQP)
            osal_seq_printf(s, "%7d%8s%8s%8s%8s%12s%12s%12s\n", chn, "N/A", "N/A", "N/A", "N/A", yn(c->idr_en), "N/A",
                            "N/A");
        else
            osal_seq_printf(s, "%7d%8d%8d%8d%8d%12s%12s%12s\n", chn, 0, 51, 0, 51, yn(c->idr_en), "Y",
                            h265 ? qpmap_name(c->attr.rate) : "N/A");
    }

    osal_seq_printf(s, "\n------BASE PARAMS 3------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%20s%20s%20s%20s \n", "ChnId", "LongTermStatTime", "ShortTermStatTime", "LongTermMaxBitrate",
                    "LongTermMinBitrate");
    for (u32 k = 0; k < n; k++) {
        const struct rc_inner_attr *a = &snaps[k].c.attr;
        if (a->inner_mode == RC_MODE_CVBR)
            osal_seq_printf(s, "%7d%20d%20d%20d%20d\n", (int)snaps[k].chn, a->word17, a->word16, a->lt_max_bitrate >> 10,
                            a->lt_min_bitrate >> 10);
    }

    osal_seq_printf(s, "\n-----RUN COMM PARAM 1----------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%12s%32s\n", "ChnId", "RowQpDelta", "ThrdI(16)");
    for (u32 k = 0; k < n; k++) {
        osal_seq_printf(s, "%7d%12u", (int)snaps[k].chn, snaps[k].c.param.row_qp_delta);
        rc_thr_row(s, snaps[k].c.param.thr[0]);
    }
    osal_seq_printf(s, "\n-----RUN COMM PARAM 2------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%17s%27s\n", "ChnId", "FirstFrmStartQP", "ThrdP(16)");
    for (u32 k = 0; k < n; k++) {
        osal_seq_printf(s, "%7d%12d", (int)snaps[k].chn, snaps[k].c.param.first_frame_start_qp);
        rc_thr_row(s, snaps[k].c.param.thr[1]);
    }
    osal_seq_printf(s, "\n-----RUN COMM PARAM 3----------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%15s%32s\n", "ChnId", "DirectionThrd", "ThrdB(16)");
    for (u32 k = 0; k < n; k++) {
        osal_seq_printf(s, "%7d%12u", (int)snaps[k].chn, snaps[k].c.param.direction_thrd);
        rc_thr_row(s, snaps[k].c.param.thr[2]);
    }

    osal_seq_printf(s, "\n-----RUN COMM PARAM 4----------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%8s%12s%12s%10s%12s%12s%12s%12s%12s%12s\n", "ChnId", "bLost", "LostThr", "LostFrmStr",
                    "EncGap", "RCPriority", "SprFrmMod", "SprIFrm", "SprPFrm", "SprBFrm", "bClrStat");
    for (u32 k = 0; k < n; k++) {
        const struct rc_chn_ctx *c = &snaps[k].c;
        osal_seq_printf(s, "%7d%8s%12u%12s%10u%12s%12s%12u%12u%12u%12u\n", (int)snaps[k].chn, yn(c->lost_en),
                        c->lost_thr, g_str_lost_frm_name[c->lost_strategy ? 1 : 0], c->enc_gap,
                        prio_name(c->sf_priority), au_super_frame_mode[c->sf_mode & 3], c->sf_thr_i, c->sf_thr_p,
                        c->sf_thr_b, c->clr_stat);
    }
    osal_seq_printf(s, "\n-----RUN COMM PARAM 5----------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%25s%25s\n", "ChnId", "bDetectSceneChange", "bAdapInsertIFrame");
    for (u32 k = 0; k < n; k++)
        osal_seq_printf(s, "%7d%25s%25s\n", (int)snaps[k].chn, yn(snaps[k].c.param.detect_scene_change),
                        yn(snaps[k].c.param.adaptive_insert_idr_frame));

    osal_seq_printf(s, "\n-----Foreground INFO 1----------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%12s%15s%35s\n", "ChnId", "bThrdEn", "DirectionThrd", "ThrdP(16)");
    for (u32 k = 0; k < n; k++) {
        const struct rc_detect_set *d = &snaps[k].c.det[2];
        osal_seq_printf(s, "%7d%12u%12u", (int)snaps[k].chn, d->tail[3], d->tail[4]);
        rc_tab_row(s, d->tab);
    }
    osal_seq_printf(s, "\n-----Foreground INFO 2----------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%12s%15s%35s\n", "ChnId", "ThreshGain", "ThreshOffset", "ThrdB(16)");
    for (u32 k = 0; k < n; k++) {
        const struct rc_detect_set *d = &snaps[k].c.det[1];
        osal_seq_printf(s, "%7d%12u%12u", (int)snaps[k].chn, d->tail[0], d->tail[1]);
        rc_tab_row(s, d->tab);
    }

    osal_seq_printf(s, "\n-----GOP MODE ATTR-------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%10s%10s%12s%10s%10s%10s%12s%10s\n", "ChnId", "GopMode", "IpQpDelta", "SPInterval",
                    "SPQpDelta", "BFrmNum", "BQpDelta", "BgInterval", "ViQpDelta");
    for (u32 k = 0; k < n; k++) {
        const struct rc_inner_attr *a = &snaps[k].c.attr;
        int chn = (int)snaps[k].chn;
        const char *gn = a->gop_mode < 6 ? g_gop_mode_name[a->gop_mode] : "N/A";
        switch (a->gop_mode) {
        case RC_GOP_NORMALP:
            osal_seq_printf(s, "%7d%10s%10d%12s%10s%10s%10s%12s%10s\n", chn, gn, a->ip_qp_delta, "N/A", "N/A", "N/A",
                            "N/A", "N/A", "N/A");
            break;
        case RC_GOP_DUALP:
            osal_seq_printf(s, "%7d%10s%10d%12u%10d%10s%10s%12s%10s\n", chn, gn, a->ip_qp_delta, a->sp_interval,
                            a->sp_qp_delta, "N/A", "N/A", "N/A", "N/A");
            break;
        case RC_GOP_SMARTP:
        case RC_GOP_ADVSMARTP:
            osal_seq_printf(s, "%7d%10s%10d%12s%10s%10s%10s%12u%10d\n", chn, gn, a->ip_qp_delta, "N/A", "N/A", "N/A",
                            "N/A", a->bg_interval, a->vi_qp_delta);
            break;
        default:
            osal_seq_printf(s, "%7d%10s%10d%12s%10s%10u%10d%12s%10s\n", chn, gn, a->ip_qp_delta, "N/A", "N/A",
                            a->b_frm_num, a->b_qp_delta, "N/A", "N/A");
            break;
        }
    }

    osal_seq_printf(s, "\n-----RUN CBR PARAM ------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%10s%10s%8s%8s%8s%8s%15s\n", "ChnId", "MinIprop", "MaxIprop", "MaxQp", "MinQp", "MaxIQp",
                    "VizAQp", "MaxReEncTimes");
    for (u32 k = 0; k < n; k++) {
        const struct rc_inner_param *p = &snaps[k].c.param;
        if (snaps[k].c.attr.inner_mode == RC_MODE_CBR)
            osal_seq_printf(s, "%7d%10u%10u%8u%8u%8u%8u%15d\n", (int)snaps[k].chn, p->min_i_prop, p->max_i_prop,
                            p->max_qp, p->min_qp, p->max_i_qp, p->min_i_qp, (int)p->max_reencode_times);
    }
    osal_seq_printf(s, "\n-----RUN VBR COMM PARAM ------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%8s%10s%10s%8s%8s%8s%8s%15s\n", "ChnId", "ChgPs", "MinIprop", "MaxIprop", "MaxQp", "MinQp",
                    "MaxIQp", "VizAQp", "MaxReEncTimes");
    for (u32 k = 0; k < n; k++) {
        const struct rc_inner_param *p = &snaps[k].c.param;
        u32 m = snaps[k].c.attr.inner_mode;
        if (m == RC_MODE_VBR || m == RC_MODE_AVBR || m == RC_MODE_QVBR || m == RC_MODE_CVBR)
            osal_seq_printf(s, "%7d%8d%10u%10u%8u%8u%8u%8u%15d\n", (int)snaps[k].chn, (int)p->change_pos,
                            p->min_i_prop, p->max_i_prop, p->max_qp, p->min_qp, p->max_i_qp, p->min_i_qp,
                            (int)p->max_reencode_times);
    }
    osal_seq_printf(s, "\n-----RUN AVBR PARAM ------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%15s%15s%15s%15s%15s\n", "ChnId", "MaxStillQP", "MotionSensi", "MinPercent", "MinStillPSNR",
                    "MinQpDelta");
    for (u32 k = 0; k < n; k++) {
        const struct rc_chn_ctx *c = &snaps[k].c;
        if (c->attr.inner_mode == RC_MODE_AVBR)
            osal_seq_printf(s, "%7d%15u%15u%15d%15u%15u\n", (int)snaps[k].chn, c->param.max_still_qp,
                            c->param.motion_sensitivity, (int)c->d.min_percent, c->param.min_still_psnr,
                            c->param.min_qp_delta);
    }
    osal_seq_printf(s, "\n-----RUN QVBR PARAM ------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%15s%15s%18s%18s\n", "ChnId", "BitPercentLL", "BitPercentUL", "PsnrFluctuateLL",
                    "PsnrFluctuateUL");
    for (u32 k = 0; k < n; k++) {
        const struct rc_inner_param *p = &snaps[k].c.param;
        if (snaps[k].c.attr.inner_mode == RC_MODE_QVBR)
            osal_seq_printf(s, "%7d%15d%15d%18d%18d\n", (int)snaps[k].chn, (int)p->bit_percent_ll,
                            (int)p->bit_percent_ul, (int)p->psnr_fluctuate_ll, (int)p->psnr_fluctuate_ul);
    }
    osal_seq_printf(s, "\n-----RUN CVBR PARAM ------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%15s%15s%20s%25s\n", "ChnId", "MinQpDelta", "MaxQpDelta", "ExBitPercent",
                    "LongTermStatTimeUnit");
    for (u32 k = 0; k < n; k++) {
        const struct rc_inner_param *p = &snaps[k].c.param;
        if (snaps[k].c.attr.inner_mode == RC_MODE_CVBR)
            osal_seq_printf(s, "%7d%15u%15u%15u%20u\n", (int)snaps[k].chn, p->min_qp_delta, p->max_qp_delta,
                            p->extra_bit_percent, p->long_term_stat_time_unit);
    }

    osal_seq_printf(s, "\n-----RUN INFO1-----------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%14s%8s%8s%12s%12s%10s%12s%10s%8s%8s\n", "ChnId", "InsBr(kbps)", "InsFr", "WatL",
                    "CfgBt(kb)", "RealBt(kb)", "IPRatio", "TarPercent", "StartQp", "MinQp", "MaxQp");
    for (u32 k = 0; k < n; k++) {
        const struct rc_chn_ctx *c = &snaps[k].c;
        u32 m = c->attr.inner_mode;
        int ipr = (m == RC_MODE_FIXQP || m == RC_MODE_QPMAP) ? 0 : (int)(c->d.ip_ratio / 16);
        unsigned long long br = c->ins_bitrate / 1024, fr = c->ins_framerate;
        int wl = (int)(c->bm.level / 1024);
        if (m == RC_MODE_AVBR)
            osal_seq_printf(s, "%7d%14llu%8llu%8d%12u%12u%10d%12d%10u%8u%8u\n", (int)snaps[k].chn, br, fr, wl,
                            c->target / 1024, c->last_bits / 1024, ipr, (int)c->d.target_percent, c->start_qp,
                            c->min_qp, c->max_qp);
        else
            osal_seq_printf(s, "%7d%14llu%8llu%8d%12u%12u%10d%12s%10u%8u%8u\n", (int)snaps[k].chn, br, fr, wl,
                            c->target / 1024, c->last_bits / 1024, ipr, "N/A", c->start_qp, c->min_qp, c->max_qp);
    }

    osal_seq_printf(s, "\n-----RC HierarchicalQp INFO-----------------------------------------------------\n");
    osal_seq_printf(s, "%7s%10s%12s%12s%12s%12s%12s%12s%12s%12s\n", "ChnId", "bEnable", "FrameNum[0]", "FrameNum[1]",
                    "FrameNum[2]", "FrameNum[3]", "QpDelta[0]", "QpDelta[1]", "QpDelta[2]", "QpDelta[3]");
    for (u32 k = 0; k < n; k++) {
        const struct rc_chn_ctx *c = &snaps[k].c;
        osal_seq_printf(s, "%7d%10s%12d%12d%12d%12d%12d%12d%12d%12d\n", (int)snaps[k].chn, yn(c->hqp_en),
                        (int)c->hqp_num[0], (int)c->hqp_num[1], (int)c->hqp_num[2], (int)c->hqp_num[3],
                        c->hqp_delta[0], c->hqp_delta[1], c->hqp_delta[2], c->hqp_delta[3]);
    }

    osal_seq_printf(s, "\n-----RC PERFORMANCE  INFO------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%18s%18s%18s%18s%18s\n", "ChnId", "StaOfstaTim", "TotaOfstaTim", "StaOfEndTim",
                    "TotaOfEndTim", "TotalTime");
    for (u32 k = 0; k < n; k++) {
        const struct rc_chn_ctx *c = &snaps[k].c;
        osal_seq_printf(s, "%7d%18llu%18llu%18llu%18llu%18llu\n", (int)snaps[k].chn,
                        (unsigned long long)c->prof_start, (unsigned long long)c->prof_start_acc,
                        (unsigned long long)c->prof_end, (unsigned long long)c->prof_end_acc,
                        (unsigned long long)(c->prof_start_acc + c->prof_end_acc));
    }
}

int rc_proc_show(osal_proc_entry_t *entry)
{
    if (!try_module_get(THIS_MODULE))
        return 0;
    if (osal_down_interruptible(&g_rc_sem) != 0) {
        module_put(THIS_MODULE);
        return -512;
    }
    u32 n = 0;
    for (u32 chn = 0; chn < RC_MAX_CHN; chn++)
        n += g_rc_ctx[chn] ? 1 : 0;
    struct rc_snap *snaps = n ? static_cast<struct rc_snap *>(osal_vmalloc(n * sizeof(struct rc_snap))) : nullptr;
    u32 got = 0;
    if (snaps) {
        for (u32 chn = 0; chn < RC_MAX_CHN && got < n; chn++) {
            struct rc_chn_ctx *c = g_rc_ctx[chn];
            if (!c)
                continue;
            unsigned long f;
            rc_lock(c, &f);
            memcpy(&snaps[got].c, c, sizeof(*c));
            rc_unlock(c, &f);
            snaps[got].chn = chn;
            got++;
        }
    }
    rc_proc_print(entry->seqfile, snaps, got);
    osal_up(&g_rc_sem);
    if (snaps)
        osal_vfree(snaps);
    module_put(THIS_MODULE);
    return 0;
}
