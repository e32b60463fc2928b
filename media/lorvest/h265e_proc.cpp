// The read-only proc entry "h265e": the module parameters of every device
// and VF, then per existing channel its attributes, frame counters, stream
// rings, reference and coding parameters, in fourteen fixed-width tables.
// It changes nothing; the module semaphore keeps channels from coming or
// going while it prints.
#include <linux/module.h>

#include "h265e_chn.h"
#include "ulvaris.h"

// These tables are indexed with raw attribute values, so every lookup checks the range first. A
// value past the end of a table prints as an empty column. The row widths include the terminating
// zero: AdvSmartP and LowdelayB fill their ten bytes exactly, so a longer GOP name needs a wider
// row.
static const char kGopName[6][10] = {"NormalP", "DualP", "SmartP", "AdvSmartP", "Bmode", "LowdelayB"};
static const char h265_profile_name[2][8] = {"mp", "main10"};
static const char g_bool_name[2][2] = {"N", "Y"};
static const char intra_refresh_mode[2][10] = {"row", "column"};
static const char g_na_name[] = "N/A";
static const char *const operation_mode[2] = {"AUTO", "MANUAL"};
static const char scene_mode_name[3][8] = {"Scene_0", "Scene_1", "Scene_2"};

// 0 gives N and 1 gives Y. Any other value gives an empty string, which keeps a flag that holds
// something unexpected from indexing past the two entries.
static const char *yn(u32 v) { return v <= 1 ? g_bool_name[v] : ""; }
static const char *op_mode(u32 v) { return v <= 1 ? operation_mode[v] : ""; }

// Builds one heading line: five dashes, the name, then dashes up to the width. MODULE PARAM with
// width 79 becomes 5 dashes, 12 characters and 62 dashes. Both copy loops stop at index 126 of the
// 128-byte buffer, which leaves room for the newline and the terminator. A name longer than the
// width is not cut to it.
static void title(osal_proc_entry_t *e, const char *name, u32 width)
{
    char line[128];
    u32 n = 0;
    for (; n < 5; n++)
        line[n] = '-';
    for (const char *p = name; *p && n < sizeof(line) - 2; p++)
        line[n++] = *p;
    while (n < width && n < sizeof(line) - 2)
        line[n++] = '-';
    line[n++] = '\n';
    line[n] = 0;
    osal_seq_printf(e->seqfile, "%s", line);
}

// The acquire load makes what was written before a release store of the pointer visible through
// it. The result is null for a slot without a channel, so each caller tests it before use.
static struct h265e_chn *chn_at(u32 i) { return (struct h265e_chn *)__atomic_load_n(&g_h265e_ctx[i], __ATOMIC_ACQUIRE); }

// Adds the work buffer and, for each ring present, a 4096-byte page, twice the ring length and the
// control structure. A ring of 1 MiB thus adds 2101248 bytes plus the structure. The 2ull factor
// makes the product 64-bit, so a large ring length cannot wrap. The sum covers the whole channel,
// so all ring rows of one channel show the same figure.
static u64 media_mem_of(const struct h265e_chn *c)
{
    u64 n = c->work_len;
    for (u32 i = 0; i < c->strm.stream_buf_num && i < 3; i++)
        if (c->strm.ring[i])
            n += 4096 + 2ull * c->strm.ring[i]->buf_len + sizeof(struct valg_crcl_buf);
    return n;
}

// Reverses the scale 1 to 7 for display: 1 prints as 7, 4 stays 4 and 7 prints as 1. Zero and
// values from 8 up print unchanged. Applying it twice gives the stored value back.
static u32 cost(u32 v) { return v >= 1 && v <= 7 ? 8 - v : v; }

// Walks all channel slots again for each table, because the output is grouped by table and not by
// channel. It takes no lock itself: the caller must hold the module semaphore, or a pointer from
// chn_at could go stale in the middle of a row. A heading is printed even when no channel exists.
static void show_tables(osal_proc_entry_t *e)
{
    void *s = e->seqfile;
    osal_seq_printf(s, "\n[H265E] Version: [QmDVPP]\n\n");
    title(e, "MODULE PARAM", 79);
    osal_seq_printf(s, " %10s %8s %12s %18s %18s %18s%18s%18s\n", "DEVICE_ID", "VF_ID", "OnePack", "H265eVBSource",
                    "PowerSaveEn", "VizaBufMode", "bQpHstgrmEn", "MaxUserDataLen");
    // Read once, so the loop bound stays the same while the rows are printed.
    u32 devs = __atomic_load_n(&g_device_num, __ATOMIC_RELAXED);
    for (u32 d = 0; d < devs; d++)
        for (u32 v = 0; v < H265E_VF_NUM; v++) {
            const struct h265e_mod_param *p = h265e_mod_param_peek(d, v);
            osal_seq_printf(s, " %10u %8u %12u %18d %18u %18u%18d%18u\n", d, v, p->one_stream_buf, (int)p->vb_source,
                            p->power_save_en, p->viza_buf_mode, (int)p->qp_hstgrm_en, p->user_data_max_len);
        }

    title(e, "CHN ATTR", 79);
    osal_seq_printf(s, "%7s%10s%10s%10s%10s%10s%8s%10s%10s%10s%12s\n", "ID", "MaxWidth", "MaxHeight", "Width", "Height",
                    "Profile", "C2GEn", "BufSize", "ByFrame", "GopMode", "MaxStrCnt");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (!c)
            continue;
        // Profile and GOP mode are checked against their table sizes here. The mode shown is the
        // first word of the channel's gop settings.
        osal_seq_printf(s, "%7d%10u%10u%10u%10u%10s%8s%10u%10s%10s%12u\n", (int)i, c->attr.max_pic_width,
                        c->attr.max_pic_height, c->attr.pic_width, c->attr.pic_height,
                        c->attr.profile < 2 ? h265_profile_name[c->attr.profile] : "", yn(c->color2grey),
                        c->attr.buf_size, yn(c->attr.by_frame), c->gop[0] < 6 ? kGopName[c->gop[0]] : "",
                        c->max_stream_cnt);
    }
    osal_seq_printf(s, "\n");

    title(e, "PICTURE INFO", 79);
    osal_seq_printf(s, "%7s%14s%14s%12s%12s%12s%12s%12s%12s%12s%12s\n", "ID", "EncStart", "EncSucceed", "Lost", "Disc",
                    "Pskip", "Recode", "MaxRecode", "RlsStr", "UnrdStr", "Cycle");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (!c)
            continue;
        const struct h265e_enc_state *st = &c->st;
        osal_seq_printf(s, "%7d%14d%14d%12d%12d%12d%12d%12d%12d%12d%12u\n", (int)i, (int)st->enc_start_cnt,
                        (int)st->enc_succeed_cnt, (int)st->lost_cnt, (int)st->disc_cnt, (int)st->pskip_cnt,
                        (int)st->recode_cnt, (int)st->max_recode_cnt, (int)c->strm.rls_stream_cnt,
                        (int)c->strm.stream_cnt, c->frm_cycle);
    }
    osal_seq_printf(s, "\n");

    title(e, "STREAM BUFFER", 79);
    osal_seq_printf(s, "%7s%12s%12s%12s%12s%12s%12s%15s\n", "ID", "RdTail", "RdHead", "WrTail", "WrHead", "DataLen",
                    "BufFree", "H265MemCnt");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (!c)
            continue;
        // One ring per tile, with the index held below 3. With no tiles the inner loop prints
        // nothing and just the blank line that closes each channel's group remains.
        u32 rings = c->tiles.tile_num < 3 ? c->tiles.tile_num : 3;
        for (u32 k = 0; k < rings; k++) {
            const struct valg_crcl_buf *r = c->strm.ring[k];
            if (!r)
                continue;
            // The offsets are copied into locals first, so the two derived columns are computed
            // from the same values the row prints.
            u32 rt = r->rd_tail, rh = r->rd_head, wt = r->wr_tail, wh = r->wr_head, len = r->buf_len;
            // Bytes from the read head to the write tail. When the write tail has wrapped below
            // the read head, one ring length is added: with length 0x1000, read head 0xF00 and
            // write tail 0x100 the result is 0x200, printed as 512. Equal offsets count as no
            // data.
            s64 data = (s64)wt - rh + (wt < rh ? len : 0);
            // Room from the write head to the read tail, less the reserve. With length 4096, write
            // head 1024, read tail 0 and reserve 64 it is 3008. Equal offsets count as a whole
            // free ring. Signed 64-bit arithmetic lets a gap smaller than the reserve show as
            // negative instead of as a huge number.
            s64 free_len = rt > wh ? (s64)rt - wh - r->reserve : (s64)len - wh + rt - r->reserve;
            osal_seq_printf(s, " %6d0x%10x0x%10x0x%10x0x%10x%12d%12d%15lld\n", (int)i, rt, rh, wt, wh, (int)data,
                            (int)free_len, (long long)media_mem_of(c));
        }
        osal_seq_printf(s, "\n");
    }

    title(e, "RefParam INFO", 79);
    osal_seq_printf(s, "%7s%12s%12s%12s%18s%18s%18s\n", "ID", "EnPred", "Base", "Enhance", "UsedFrame", "MaxUsedFrame",
                    "RcnRefShareBuf");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (!c)
            continue;
        // UsedFrame and MaxUsedFrame are the current and peak use of the decoded picture buffer.
        // The last column is a constant N.
        osal_seq_printf(s, "%7d%12s%12u%12u%18d%18d%18s\n", (int)i, yn(c->ref_param.enable_pred), c->ref_param.base,
                        c->ref_param.enhance, (int)c->rcn.dpb.used, (int)c->rcn.dpb.peak, yn(0));
    }
    osal_seq_printf(s, "\n");

    title(e, "ROIBG INFO", 81);
    osal_seq_printf(s, "%7s%10s%10s\n", "ID", "BgSrcFr", "BgTarFr");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (c)
            osal_seq_printf(s, "%7d%10d%10d\n", (int)i, c->roi_bg_src_fr, c->roi_bg_tar_fr);
    }
    osal_seq_printf(s, "\n");

    title(e, "Syntax INFO1", 79);
    osal_seq_printf(s, "%7s%10s%10s%10s%15s%15s%15s%10s\n", "ID", "SlcspltEn", "Slcmode", "Slcsize", "IntraRefresh",
                    "RefreshMode", "RefreshNum", "QpOfIDR");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (!c)
            continue;
        const struct h265e_slice_split *sp = &c->slice_split;
        const struct h265e_intra_refresh *ir = &c->st.ir;
        // Mode 1 reads as column and every other value as row, so the index stays within the two
        // names.
        const char *mode = intra_refresh_mode[ir->intra_refresh_mode == 1 ? 1 : 0];
        // Four row shapes are needed because a column changes from a number to the text N/A when
        // its feature is off. The widths must stay equal in all four. QpOfIDR belongs to the
        // refresh half and shows N/A without intra refresh, even with slice splitting on.
        if (!sp->split_enable && !ir->refresh_enable)
            osal_seq_printf(s, "%7d%10s%10s%10s%15s%15s%15s%10s\n", (int)i, "N", g_na_name, g_na_name, "N", g_na_name,
                            g_na_name, g_na_name);
        else if (sp->split_enable && !ir->refresh_enable)
            osal_seq_printf(s, "%7d%10s%10u%10u%15s%15s%15s%10s\n", (int)i, "Y", sp->split_mode, sp->split_size, "N",
                            g_na_name, g_na_name, g_na_name);
        else if (!sp->split_enable)
            osal_seq_printf(s, "%7d%10s%10s%10s%15s%15s%15u%10u\n", (int)i, "N", g_na_name, g_na_name, "Y", mode,
                            ir->refresh_num, ir->req_i_qp);
        else
            osal_seq_printf(s, "%7d%10s%10u%10u%15s%15s%15u%10u\n", (int)i, "Y", sp->split_mode, sp->split_size, "Y",
                            mode, ir->refresh_num, ir->req_i_qp);
    }
    osal_seq_printf(s, "\n");

    title(e, "Syntax INFO2", 79);
    osal_seq_printf(s, "%7s%10s%8s%8s%10s%10s%12s\n", "ID", "DblkEn", "Tc", "Beta", "Saoluma", "Saochroma",
                    "EntrpyFlag");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        // The channel stores a disable flag, while the column shows enable, hence the subtraction
        // from 1.
        if (c)
            osal_seq_printf(s, "%7d%10d%7d%8d%10d%10d%12d\n", (int)i, 1 - (int)c->dblk.disable, c->dblk.tc_offset,
                            c->dblk.beta_offset, (int)c->sao.luma, (int)c->sao.chroma, (int)c->entropy);
    }
    osal_seq_printf(s, "\n");

    title(e, "Syntax INFO3", 79);
    osal_seq_printf(s, "%7s%12s%12s%12s%12s\n", "ID", "TimInfFlag", "NumInTick", "TimeScal", "DiffOne");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (!c)
            continue;
        const struct h265e_vui *v = &c->vui;
        // The timing numbers are printed just for a flag of exactly 1. Zero gives N with three N/A
        // columns, and any larger value leaves the flag column blank beside the same N/A columns.
        if (v->timing_info_present_flag == 1)
            osal_seq_printf(s, "%7d%12s%12u%12u%12u\n", (int)i, "Y", v->num_units_in_tick, v->time_scale,
                            v->num_ticks_poc_diff_one_minus1);
        else
            osal_seq_printf(s, "%7d%12s%12s%12s%12s\n", (int)i, yn(v->timing_info_present_flag), g_na_name,
                            g_na_name, g_na_name);
    }
    osal_seq_printf(s, "\n");

    title(e, "Pu INFO", 79);
    osal_seq_printf(s, "%7s%12s%15s%15s%15s%15s\n", "ID", "ConsIntra", "IntraSmoothing", "SearchWindow", "Hor", "Ver");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (c)
            osal_seq_printf(s, "%7d%12u%15u%15s%15u%15u\n", (int)i, c->pu_ext.constrained_intra,
                            c->pu_ext.intra_smoothing, op_mode(c->pu_ext.search_window_mode),
                            c->pu_ext.search_window_hor, c->pu_ext.search_window_ver);
    }
    osal_seq_printf(s, "\n");

    title(e, "Trans INFO", 79);
    osal_seq_printf(s, "%7s%12s%12s\n", "ID", "CbQpOffset", "CrQpOffset");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (c)
            osal_seq_printf(s, "%7d%12d%12d\n", (int)i, c->trans.cb_qp_offset, c->trans.cr_qp_offset);
    }
    osal_seq_printf(s, "\n");

    title(e, "Foreground && Scene INFO", 91);
    osal_seq_printf(s, "%7s%20s%20s%10s\n", "ID", "ForegroundSkipCoef", "BackgroundSkipCoef", "SceneMode");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        // Entry 1 of the coefficients is the foreground value and entry 2 the background value;
        // entry 0 is not shown. Scene modes from 3 up print blank.
        if (c)
            osal_seq_printf(s, "%7d%20u%20u%10s\n", (int)i, c->skip_coef[1], c->skip_coef[2],
                            c->scene_mode < 3 ? scene_mode_name[c->scene_mode] : "");
    }
    osal_seq_printf(s, "\n");

    title(e, "CuPrediction", 84);
    osal_seq_printf(s, "%7s%10s%12s%12s%12s%12s%12s%12s%12s%12s\n", "ID", "PredMode", "Inter8Cost", "Inter16Cost",
                    "Inter32Cost", "Inter64Cost", "Intra4Cost", "Intra8Cost", "Intra16Cost", "Intra32Cost");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (!c)
            continue;
        const struct h265e_cu_pred *p = &c->cu_pred;
        // The eight costs pass through cost(), so the numbers here run opposite to the stored ones
        // between 1 and 7.
        osal_seq_printf(s, "%7d%10s%12u%12u%12u%12u%12u%12u%12u%12u\n", (int)i, op_mode(p->pred_mode),
                        cost(p->inter8_cost), cost(p->inter16_cost), cost(p->inter32_cost), cost(p->inter64_cost),
                        cost(p->intra4_cost), cost(p->intra8_cost), cost(p->intra16_cost), cost(p->intra32_cost));
    }
    osal_seq_printf(s, "\n");

    title(e, "SkipBias", 80);
    osal_seq_printf(s, "%7s%15s%10s%10s%20s%20s\n", "ID", "SkipBiasEn", "Gain", "Offset", "ForegroundCost",
                    "BackgroundCost");
    for (u32 i = 0; i < H265E_MAX_CHN; i++) {
        const struct h265e_chn *c = chn_at(i);
        if (c)
            osal_seq_printf(s, "%7d%15s%10u%10u%20u%20u\n", (int)i, yn(c->skip_bias.enable), c->skip_bias.gain,
                            c->skip_bias.offset, c->skip_bias.fg_cost, c->skip_bias.bg_cost);
    }
    osal_seq_printf(s, "\n");
}

// The module reference is taken before the semaphore and dropped after its release, so the module
// cannot be unloaded while its code or semaphore is in use. If the module is already going away,
// the read returns 0 with no output.
int h265e_proc_show(osal_proc_entry_t *entry)
{
    if (!try_module_get(THIS_MODULE))
        return 0;
    if (osal_down_interruptible(&g_h265e_sem) != 0) {
        module_put(THIS_MODULE);
        // The semaphore was not obtained on this path, so just the module reference is given back.
        // In Linux -512 is ERESTARTSYS, which lets the kernel restart a read that a signal
        // interrupted.
        return -512;
    }
    if (entry && entry->seqfile)
        show_tables(entry);
    osal_up(&g_h265e_sem);
    module_put(THIS_MODULE);
    return 0;
}
