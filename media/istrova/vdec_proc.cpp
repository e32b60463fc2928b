// The decoder's proc text "vdec": a fresh snapshot of the module
// parameters and of every created or resetting channel at each read.
#include <linux/string.h>

#include "ulvaris.h"
#include "vdec_internal.h"
#include "vdec_proc.h"

typedef int (*vfmw_ctl_fn)(s32 chan_id, u32 cmd, void *arg);

static const char *const k_dec_modes[] = {"IPB", "IP", "I", "NA"};
static const char *const k_gamuts[] = {"BT601", "BT709", "BT2020", "USER", "NA"};
static const char *const k_ranges[] = {"SDR8", "SDR10", "HDR10", "HLG", "SLF", "XDR", "NA"};

template <size_t N>
static const char *name_of(const char *const (&names)[N], u32 v)
{
    return v < N ? names[v] : names[N - 1];
}

static const char *payload_name(u32 type)
{
    switch (type) {
    case PT_H264:
        return "H264";
    case PT_H265:
        return "H265";
    case PT_JPEG:
        return "JPEG";
    default:
        return "N/A";
    }
}

static const char *pixel_format_name(u32 f)
{
    switch (f) {
    case 0:
        return "YUV400";
    case 2:
        return "YVU420";
    case 3:
        return "YUV422";
    case 4:
        return "YVU422";
    case 5:
        return "YUV444";
    case 6:
        return "YVU444";
    case 1000:
        return "YUV440";
    case 1001:
        return "YVU440";
    case 10000:
        return "UNKNOWN";
    default:
        return "YUV420";
    }
}

static const char *prec_name(u32 m) { return m == 0 ? "DOWN" : m == 1 ? "UP" : "COMPAT"; }
static const char *yn(bool b) { return b ? "Y" : "N"; }

// A title line: a blank line before all but the first, five dashes, the
// title and its run of dashes.
enum title_style { TITLE_FIRST, TITLE_PLAIN, TITLE_HOST_MPI, TITLE_NO_TRAIL };
static void title(void *sf, const char *name, u32 dashes, enum title_style style)
{
    char run[128];
    u32 n = dashes < sizeof(run) - 1 ? dashes : (u32)sizeof(run) - 1;
    memset(run, '-', n);
    run[n] = '\0';
    switch (style) {
    case TITLE_FIRST:
        osal_seq_printf(sf, "----- %s %s\n", name, run);
        break;
    case TITLE_PLAIN:
        osal_seq_printf(sf, "\n----- %s %s\n", name, run);
        break;
    case TITLE_HOST_MPI:
        osal_seq_printf(sf, "\n------%s%s\n", name, run);
        break;
    case TITLE_NO_TRAIL:
        osal_seq_printf(sf, "\n----- %s%s\n", name, run);
        break;
    }
}

// One row per created or resetting channel, each under its semaphore;
// false when a wait was interrupted (the table ends there).
template <typename F>
static bool each_chn(F row)
{
    for (u32 i = 0; i < VdecMaxChnNum; i++) {
        struct vdec_chn *c = &g_vdec_chn[i];
        if (osal_down_interruptible(&c->vdec_sem) != 0)
            return false;
        if (c->state == VDEC_CHN_STATE_CREATED || c->state == VDEC_CHN_STATE_RESETTING)
            row(i, c);
        osal_up(&c->vdec_sem);
    }
    return true;
}

// ---------------------------------------------------------------- ring figures
// The ring's size and positions as one read finds them: the send path and
// the firmware's reads and releases move the positions under the stream
// lock, a whole word at a time.
static struct valg_cb ring_snapshot(const struct valg_cb *cb)
{
    struct valg_cb s;
    memset(&s, 0, sizeof(s));
    if (!cb)
        return s;
    s.buf_len = cb->buf_len;
    s.reserve = cb->reserve;
    s.rd_head = __atomic_load_n(&cb->rd_head, __ATOMIC_RELAXED);
    s.rd_tail = __atomic_load_n(&cb->rd_tail, __ATOMIC_RELAXED);
    s.wr_head = __atomic_load_n(&cb->wr_head, __ATOMIC_RELAXED);
    s.wr_tail = __atomic_load_n(&cb->wr_tail, __ATOMIC_RELAXED);
    return s;
}
static u32 ring_data(const struct valg_cb *cb)
{
    u32 n = cb->wr_tail - cb->rd_head;
    return cb->rd_head > cb->wr_tail ? n + cb->buf_len : n;
}
static u32 ring_read_region(const struct valg_cb *cb)
{
    u32 n = cb->rd_head - cb->rd_tail;
    return cb->rd_head < cb->rd_tail ? n + cb->buf_len : n;
}
static u32 ring_free(const struct valg_cb *cb)
{
    if (cb->rd_tail <= cb->wr_head)
        return cb->buf_len - cb->wr_head + cb->rd_tail - cb->reserve;
    return cb->rd_tail - cb->wr_head - cb->reserve;
}
static u32 ring_write_region(const struct valg_cb *cb)
{
    u32 n = cb->wr_head - cb->wr_tail;
    return cb->wr_head < cb->wr_tail ? n + cb->buf_len : n;
}

// Stream bytes the firmware holds for a video channel; 0 without its
// control slot and for JPEG channels.
static u32 scd_left_len(const struct vdec_chn *c)
{
    if (!c->video_chn)
        return 0;
    vfmw_ctl_fn ctl = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_CONTROL, vfmw_ctl_fn);
    u32 left = 0;
    if (ctl)
        (void)ctl(c->vfmw_chn_id, VFMW_CID_GET_CHAN_STATE, &left);
    return left;
}

// ---------------------------------------------------------------- sections
static void module_param(void *sf)
{
    const struct vdec_mod_param *m = &g_vdec_mod_param;
    title(sf, "MODULE PARAM", 101, TITLE_FIRST);
    osal_seq_printf(sf, "%15s%13s%16s %15s\n", "VdecMaxChnNum", "VizaBufMode", "enVdecVBSource", "ParallelMode");
    osal_seq_printf(sf, "%15d%13d%16d %15d\n", (int)(g_device_num * VDEC_CHN_PER_DEV), (int)m->viza_buf_mode,
                    (int)m->vb_source, (int)m->parallel_mode);
    osal_seq_printf(sf, "%13s%14s%13s%11s%13s%16s\n", "MaxPicWidth", "MaxPicHeight", "MaxSliceNum", "VdhMsgNum",
                    "VdhBinSize", "VdhExtMemLevel");
    osal_seq_printf(sf, "%13d%14d%13d%11d%13d%16d\n", (int)m->max_pic_width, (int)m->max_pic_height,
                    (int)m->max_slice_num, (int)m->vdh_msg_num, (int)m->vdh_bin_size, (int)m->vdh_ext_mem_level);
    osal_seq_printf(sf, "%15s%16s%20s%20s%20s\n", "MaxJpegdWidth", "MaxJpegdHeight", "SupportProgressive",
                    "DynamicAllocate", "CapStrategy");
    osal_seq_printf(sf, "%15d%16d%20d%20d%20d\n", (int)m->max_jpegd_width, (int)m->max_jpegd_height,
                    (int)m->support_progressive, (int)m->dynamic_allocate, (int)m->cap_strategy);
}

static const char *input_mode_name(u32 m) { return m == 2 ? "COMPAT" : m == 1 ? "FRAME" : "STREAM"; }
static const char *send_mode_name(s32 ms) { return ms == -1 ? "BLOCK" : ms == 0 ? "NOBLOCK" : "TIMEOUT"; }

static void vdec_proc_chn_comm_param(void *sf)
{
    u32 vb_source = g_vdec_mod_param.vb_source;
    osal_seq_printf(sf, "%4s%9s%10s%12s%11s%11s%11s%8s\n", "ID", "DispNum", "DispMode", "SetUserPic", "EnUserPic",
                    "PicPoolId", "TmvPoolId", "STATE");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        osal_seq_printf(sf, "%4u%9d%10s%12s%11s", i, (int)c->chn_param.display_frame_num,
                        c->display_mode != 0 ? "PLAYBACK" : "PREVIEW", yn(false), yn(false));
        const char *st = c->recv_started == 1 ? "START" : "STOP";
        if (vb_source == 1)
            osal_seq_printf(sf, "%11s%11s%8s\n", "N/A", "N/A", st);
        else
            osal_seq_printf(sf, "%11d%11d%8s\n", (int)c->pic_pool_id, (int)c->pmv_pool_id, st);
    });
}

static void vdec_proc_chn_param(void *sf)
{
    u32 vb_source = g_vdec_mod_param.vb_source;
    title(sf, "CHN COMM ATTR & PARAMS", 91, TITLE_PLAIN);
    osal_seq_printf(sf, "%4s%7s%7s%7s%8s%8s%16s%13s%13s%13s%13s%15s\n", "ID", "TYPE", "MaxW", "MaxH", "Width", "Height",
                    "StrInputMode", "StrBufSize", "FrmBufSize", "FrmBufCnt", "TmvBufSize", "VdecMemCnt");
    bool whole = each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_chn_attr *a = &c->attr;
        osal_seq_printf(sf, "%4u%7s%7d%7d%8d%8d%8s/%7s%13d", i, payload_name(a->type), (int)a->pic_width,
                        (int)a->pic_height, (int)c->stat.pic_width, (int)c->stat.pic_height,
                        input_mode_name(a->stream_input_mode), send_mode_name(c->last_milli_sec),
                        (int)a->stream_buf_size);
        if (vb_source == 2) {
            osal_seq_printf(sf, "%13d%13d", (int)a->frame_buf_size, (int)a->frame_buf_cnt);
            if (c->video_chn == 1)
                osal_seq_printf(sf, "%13d", (int)a->tmv_buf_size);
            else
                osal_seq_printf(sf, "%13s", "N/A");
        } else {
            osal_seq_printf(sf, "%13s%13s%13s", "N/A", "N/A", "N/A");
        }
        osal_seq_printf(sf, "%15lld\n", (long long)c->mem_file.total);
    });
    if (whole)
        vdec_proc_chn_comm_param(sf);

    title(sf, "CHN VIDEO ATTR & PARAMS", 90, TITLE_PLAIN);
    osal_seq_printf(sf, "%4s%8s%8s%13s%8s%9s%13s%10s%13s%8s%8s%8s%10s\n", "ID", "VfmwID", "RefNum", "TemporalMvp",
                    "ErrThr", "DecMode", "OutPutOrder", "Compress", "VideoFormat", "MaxVPS", "MaxSPS", "MaxPPS",
                    "MaxSlice");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        if (c->video_chn != 1) {
            osal_seq_printf(sf, "%4u%8s%8s%13s%8s%9s%13s%10s%13s%8s%8s%8s%10s\n", i, "N/A", "N/A", "N/A", "N/A",
                            "N/A", "N/A", "N/A", "N/A", "N/A", "N/A", "N/A", "N/A");
            return;
        }
        const struct vdec_chn_param *p = &c->chn_param;
        const struct vdec_prtcl_param *pp = &c->prtcl_param;
        bool h265 = c->attr.type == PT_H265;
        u32 vps = h265 ? pp->word2 : 0, sps = h265 ? pp->word3 : pp->word2, pps = h265 ? pp->word4 : pp->word3;
        osal_seq_printf(sf, "%4u%8d%8d%13s%8d%9s%13s%10s%13s%8d%8d%8d%10d\n", i, (int)c->vfmw_chn_id,
                        (int)c->attr.ref_frame_num, yn(c->attr.temporal_mvp_enable == 1), (int)p->word2,
                        name_of(k_dec_modes, p->word3), p->dec_order_output == 1 ? "DEC" : "DISP",
                        yn(p->compress_mode != 0), p->video_format != 0 ? "TILE" : "LINEAR", (int)vps, (int)sps,
                        (int)pps, (int)pp->max_slice_num);
    });

    title(sf, "CHN PICTURE ATTR & PARAMS", 88, TITLE_PLAIN);
    osal_seq_printf(sf, "%4s%13s%8s%15s\n", "ID", "PixelFormat", "Alpha", "PrecisionMode");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        if (c->video_chn != 0)
            osal_seq_printf(sf, "%4u%13s%8s\n", i, "N/A", "N/A");
        else
            osal_seq_printf(sf, "%4u%13s%8d%15s\n", i, pixel_format_name(c->chn_param.word2), (int)c->chn_param.word3,
                            prec_name(c->prec_mode));
    });
}

static void chn_state(void *sf)
{
    title(sf, "CHN STATE", 104, TITLE_PLAIN);
    osal_seq_printf(sf, "%4s%10s%10s%10s%10s%12s%10s%15s%12s%10s%10s%7s\n", "ID", "PrtclErr", "StrmUnSP", "StrmError",
                    "RefNumErr", "PicSizeErr", "Fmterror", "PicBufSizeErr", "StrSizeOver", "Notify", "UniqueId",
                    "State");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_chn_stat *s = &c->stat;
        osal_seq_printf(sf, "%4u%10d%10d%10d%10d%12d%10d%15d%12d%10d%10d%7d\n", i, (int)s->prtcl_err,
                        (int)s->strm_unsp, (int)s->strm_error, (int)s->ref_num_err, (int)s->pic_size_err,
                        (int)s->fmt_error, (int)s->pic_buf_size_err, (int)s->str_size_over, (int)s->notify,
                        (int)c->unique_id, (int)c->state);
    });
    osal_seq_printf(sf, "%4s%5s%9s%10s%10s%10s%13s%12s%13s%9s%9s%10s%9s\n", "ID", "fps", "Sendfps", "TimerCnt",
                    "BufFLen", "DataLen", "RdRegionLen", "SCDLeftLen", "WrRegionLen", "ptsBufF", "ptsBufU", "StreamEnd",
                    "FrameEnd");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        const struct valg_cb sring = ring_snapshot(c->stream_cb), pring = ring_snapshot(c->pts_cb);
        const struct valg_cb *sc = &sring, *pc = &pring;
        u32 data = ring_data(sc), rd = ring_read_region(sc), scd = scd_left_len(c);
        c->stat.proc.strm_held = rd + data + scd;
        osal_seq_printf(sf, "%4u%5d%9d%10d%10d%10d%13d%12d%13d%9d%9d%10d%9llu\n", i, (int)c->stat.out_fps,
                        (int)c->stat.send_fps, (int)c->stat.proc.timer_cnt, (int)ring_free(sc), (int)data, (int)rd,
                        (int)scd, (int)ring_write_region(sc), (int)(ring_free(pc) / VDEC_PTS_INDEX_LEN),
                        (int)(ring_data(pc) / VDEC_PTS_INDEX_LEN), (int)c->stat.eos_num,
                        (unsigned long long)c->stat.index_num);
    });
    osal_seq_printf(sf, "%4s%17s%17s%17s%17s%10s%10s%10s%10s\n", "ID", "CreateChnTimes", "ResetChnTimes",
                    "destroyChnTimes", "DeploymentMode", "VobSize", "VobIdle", "VobAlloc", "VobFree");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        osal_seq_printf(sf, "%4u%17u%17u%17u%17u%10u%10u%10u%10u\n", i, c->create_times, c->reset_times,
                        c->destroy_times, c->deployment_mode, 0u, 0u, 0u, 0u);
    });
}

static void vdec_proc_stream_state(void *sf)
{
    title(sf, "Detail Stream STATE", 94, TITLE_PLAIN);
    osal_seq_printf(sf, "%4s%10s%22s%10s%10s%10s%10s%22s%10s%22s\n", "ID", "MpiSndNum", "MpiSndLen", "VdecNum",
                    "VdecLen", "FmGetTry", "FmGetNum", "FmGetLen", "FmRlsNum", "FmRlsLen");
    bool whole = each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_chn_stat *s = &c->stat;
        osal_seq_printf(sf, "%4u%10llu%22llu%10llu%10llu%10llu%10llu%22llu%10llu%22llu\n", i,
                        (unsigned long long)s->mpi_snd_num, (unsigned long long)s->mpi_snd_len,
                        (unsigned long long)s->vdec_num, (unsigned long long)s->vdec_len,
                        (unsigned long long)s->fm_get_try, (unsigned long long)s->fm_get_num,
                        (unsigned long long)s->fm_get_len, (unsigned long long)s->fm_rls_num,
                        (unsigned long long)s->fm_rls_len);
    });
    if (!whole)
        return;
    osal_seq_printf(sf, "%4s%10s%11s\n", "ID", "FmLstGet", "FmRlsFail");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        osal_seq_printf(sf, "%4u%10llu%11llu\n", i, (unsigned long long)c->stat.fm_lst_get,
                        (unsigned long long)c->stat.fm_rls_fail);
    });
}

static u32 ref_in_use(const struct vdec_chn *c)
{
    u32 n = 0;
    for (u32 k = 0; k < VDEC_REF_NUM; k++)
        n += c->ref_vb[k].pic.phys != 0 ? 1 : 0;
    return n;
}

static void vdec_proc_frame_store_state1(void *sf)
{
    osal_seq_printf(sf, "%4s%10s%10s%10s%10s%10s%10s%10s%10s%12s%12s%14s%12s\n", "ID", "FmNewPic", "GetFromFm",
                    "Discard", "NoDisp", "UsrSnd", "KerSnd", "KerRls", "MeetEnd", "FrmInVdec", "InvFrm",
                    "DynamicRange", "ColorGamut");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        struct vdec_chn_stat *s = &c->stat;
        if (s->meet_end > s->mpi_snd_num)
            s->meet_end = (u32)s->mpi_snd_num;  // an atomic store, not a copy of the counter
        s32 in_vdec = 0;
        u32 mode = c->attr.stream_input_mode;
        if (mode == 1 || mode == 2) {
            if (c->video_chn && s->proc.strm_held == 0)
                s->meet_end = (u32)s->index_num;
            else
                in_vdec = (s32)((u32)s->index_num - (u32)s->meet_end);
        }
        osal_seq_printf(sf, "%4u%10u%10llu%10d%10d%10llu%10llu%10llu%10llu%12d%12llu%14s%12s\n", i,
                        __atomic_load_n(&s->fm_new_pic, __ATOMIC_RELAXED),
                        (unsigned long long)s->get_from_fm, (int)s->discard, (int)s->no_disp,
                        (unsigned long long)s->usr_snd, 0ull, (unsigned long long)s->ker_rls,
                        (unsigned long long)s->meet_end, in_vdec, (unsigned long long)s->inv_frm,
                        name_of(k_ranges, s->last_dynamic_range), name_of(k_gamuts, s->last_gamut));
    });
}

static void vdec_proc_frame_store_state(void *sf)
{
    title(sf, "Detail FrameStore STATE", 90, TITLE_PLAIN);
    vdec_proc_frame_store_state1(sf);
    osal_seq_printf(sf, "%4s%10s%10s%10s%15s%10s%10s%10s%12s%8s%10s%13s\n", "ID", "FreeNode", "VfmwNode", "VpcNode",
                    "VpcWorkingNode", "BusyNode", "UserNode", "RefNum", "IsAvalible", "VbCnt", "MaxVbCnt",
                    "VpcVbCnt");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_buf_set *b = &c->bufs;
        u32 max_vb = c->chn_param.display_frame_num + 1;
        if (c->attr.type == PT_H264 || c->attr.type == PT_H265)
            max_vb += c->attr.ref_frame_num;
        // The frame lists, references and blocks change under the image
        // lock (the firmware's frame callbacks, get image, the release).
        u32 q[6];
        int refs, avalible, vb_cnt, vpc_vb_cnt;
        unsigned long flags;
        vdec_image_lock(c, &flags);
        q[0] = vdec_buf_count(b, VDEC_Q_FREE);
        q[1] = vdec_buf_count(b, VDEC_Q_VFMW);
        q[2] = vdec_buf_count(b, VDEC_Q_VGS);
        q[3] = vdec_buf_count(b, VDEC_Q_VGS_WORKING);
        q[4] = vdec_buf_count(b, VDEC_Q_BUSY);
        q[5] = vdec_buf_count(b, VDEC_Q_USER);
        refs = (int)ref_in_use(c);
        avalible = (int)c->frame_avalible;
        vb_cnt = (int)c->vb_cnt;
        vpc_vb_cnt = (int)c->vpc_vb_cnt;
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        osal_seq_printf(sf, "%4u%10u%10u%10u%15u%10u%10u%10d%12d%8d%10u%13d\n", i, q[0], q[1], q[2], q[3], q[4], q[5],
                        refs, avalible, vb_cnt, (int)max_vb, vpc_vb_cnt);
    });
    osal_seq_printf(sf, "%4s%15s%15s%17s%15s%15s%15s%20s\n", "ID", "GetPicVbFail", "GetTmvVbFail", "GetVpcVbFail",
                    "PicSize", "TmvSize", "VpcSize", "CurPicPts");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_chn_stat *s = &c->stat;
        osal_seq_printf(sf, "%4u%15u%15u%17u%15u%15u%15u%20llu\n", i, (u32)s->get_pic_vb_fail,
                        (u32)s->get_tmv_vb_fail, (u32)s->proc.get_vpc_vb_fail, (u32)c->frame_size.pic_size, (u32)c->frame_size.pmv_size,
                        (u32)s->proc.vpc_size, (unsigned long long)s->last_pts);
    });
    osal_seq_printf(sf, "%4s%15s%15s%15s%15s\n", "ID", "SubmitVpc", "VpcSuccess", "VpcFail", "SubmitErr");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_proc_counters *p = &c->stat.proc;
        osal_seq_printf(sf, "%4u%15llu%15llu%15llu%15u\n", i, (unsigned long long)p->submit_vpc,
                        (unsigned long long)p->vpc_success, (unsigned long long)p->vpc_fail, (u32)p->submit_err);
    });
    osal_seq_printf(sf, "%4s%20s%20s%25s%22s%15s\n", "ID", "NeedFrameAdapte", "FrameAdapteSuccess",
                    "NotifyTANDRAFrameAdapte", "AllocFrameBuffFlag", "VdecAbnormal");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_chn_stat *s = &c->stat;
        osal_seq_printf(sf, "%4u%20llu%20llu%25llu%22llu%15d\n", i, (unsigned long long)s->need_frame_adapt,
                        (unsigned long long)s->frame_adapt_success, (unsigned long long)s->notify_tandra_frame_adapt,
                        (unsigned long long)c->vdec_mem_flag, s->proc.abnormal == 1 ? 1 : 0);
    });
}

static void tandra_event_state(void *sf)
{
    title(sf, "Detail TANDRA EVENT STATE", 94, TITLE_PLAIN);
    osal_seq_printf(sf, "%4s%13s%13s%17s%13s%15s%13s%13s%13s%13s\n", "ID", "SendFrame", "SendEos", "SubmitComplete",
                    "SubmitEos", "SubmitNotFull", "TandraGetFrame", "CallRelease", "FullState", "FullCount");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_chn_stat *s = &c->stat;
        osal_seq_printf(sf, "%4u%13llu%13u%17llu%13llu%15llu%13llu%13llu%13u%13llu\n", i,
                        (unsigned long long)s->mpi_snd_num, (u32)s->eos_num, (unsigned long long)s->submit_complete,
                        (unsigned long long)s->submit_eos, (unsigned long long)s->not_full_events,
                        (unsigned long long)s->proc.tandra_get_frame, (unsigned long long)s->call_release,
                        (u32)s->input_full, (unsigned long long)s->input_full_cnt);
    });
    osal_seq_printf(sf, "%4s%15s%20s%20s%24s%24s\n", "ID", "IsTandraProcess", "SubmitChnAbnormal", "SubmitEosAbnormal",
                    "tandra_get_last_time", "tandra_release_last_time");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_chn_stat *s = &c->stat;
        osal_seq_printf(sf, "%4u%15d%20d%20d%24llu%24llu\n", i, c->complete_pending == 1 ? 1 : 0,
                        (int)(s32)(u32)s->proc.submit_chn_abnormal, (int)(s32)(u32)s->proc.submit_eos_abnormal,
                        (unsigned long long)s->last_get_us, (unsigned long long)s->last_release_us);
    });
}

static void jpegd_sections(void *sf)
{
    title(sf, "Detail JPEGD TANDRA EVENT STATE", 88, TITLE_PLAIN);
    osal_seq_printf(sf, "%4s%15s%15s%15s%15s%15s%15s%15s%15s\n", "ID", "SendFrame", "FramesInQue", "WakeUpTimes",
                    "QueryTimes", "GetFrame", "QueryNoInfo", "FalseResults", "SuccResults");
    bool whole = each_chn([&](u32 i, struct vdec_chn *c) {
        if (c->video_chn)
            return;
        const struct vdec_jpegd_proc *j = &c->stat.proc.jpegd;
        osal_seq_printf(sf, "%4u%15llu%15d%15llu%15llu%15llu%15llu%15llu%15llu\n", i,
                        (unsigned long long)j->task_put, (int)j->queue_count, (unsigned long long)j->wake_ups,
                        (unsigned long long)j->task_get_try, (unsigned long long)j->task_get_ok,
                        (unsigned long long)j->submit_empty, (unsigned long long)j->submit_err_evt,
                        (unsigned long long)j->submit_ok_evt);
    });
    if (whole) {
        osal_seq_printf(sf, "%4s%15s%15s%15s%15s%15s\n", "ID", "ChnInvalidCnt", "ApplySemCnt", "SemaphoreFail",
                        "SemaphorePass", "QueIsFull");
        (void)each_chn([&](u32 i, struct vdec_chn *c) {
            if (c->video_chn)
                return;
            const struct vdec_jpegd_proc *j = &c->stat.proc.jpegd;
            osal_seq_printf(sf, "%4u%15llu%15llu%15llu%15llu%15u\n", i, (unsigned long long)j->submit_not_ready,
                            (unsigned long long)j->submit_visit, (unsigned long long)j->submit_lock_fail,
                            (unsigned long long)j->submit_locked, (u32)j->queue_full);
        });
    }

    title(sf, "Detail JPEGD Task Count", 79, TITLE_PLAIN);
    osal_seq_printf(sf, "%4s%16s%16s%16s%16s%16s%16s%16s%16s%16s%16s\n", "ID", "SendStreamCnt", "GetStreamCnt",
                    "QueryFrameCnt", "ConfigRegCnt", "RecvNorIntCnt", "RecvErrIntCnt", "OverTimeIntCnt", "LostIntCnt",
                    "GetFrameCnt", "InputBufCnt");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        if (c->video_chn)
            return;
        const struct vdec_jpegd_proc *j = &c->stat.proc.jpegd;
        osal_seq_printf(sf, "%4u%16llu%16llu%16llu%16llu%16llu%16llu%16llu%16llu%16llu%16d\n", i,
                        (unsigned long long)j->send_stream, (unsigned long long)j->prepare_read,
                        (unsigned long long)j->query_calls, (unsigned long long)j->write_regs_calls,
                        (unsigned long long)j->int_normal, (unsigned long long)j->int_error,
                        (unsigned long long)j->int_type4, (unsigned long long)j->int_overtime,
                        (unsigned long long)j->get_frame, osal_atomic_read(&c->jpegd_send_count));
    });
}

static void timers_and_costs(void *sf)
{
    title(sf, "Detail HOST MPI STATE", 84, TITLE_HOST_MPI);
    osal_seq_printf(sf, "%4s%15s%15s%15s%15s\n", "ID", "SendTimerSetup", "SendTimerKill", "SendTimerRun",
                    "SendTimeout");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_proc_counters *p = &c->stat.proc;
        osal_seq_printf(sf, "%4u%15llu%15llu%15llu%15llu\n", i, (unsigned long long)p->send_timer_setup,
                        (unsigned long long)p->send_timer_kill, (unsigned long long)p->send_timer_run,
                        (unsigned long long)p->send_timeout);
    });

    title(sf, "Detail Vdec Cost Time", 88, TITLE_PLAIN);
    osal_seq_printf(sf, "%4s%15s%15s%15s%15s%15s%15s%15s\n", "ID", "AveIoctl(us)", "MaxEvent(us)", "MinEvent(us)",
                    "AveEvent(us)", "MaxTask(us)", "MinTask(us)", "AveTask(us)");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        const struct vdec_proc_counters *p = &c->stat.proc;
        unsigned long long ioctl_us = c->stat.latency_avg;
        if (c->video_chn)
            osal_seq_printf(sf, "%4u%15llu%15llu%15llu%15llu%15s%15s%15s\n", i, ioctl_us,
                            (unsigned long long)p->max_event_us, (unsigned long long)p->min_event_us,
                            (unsigned long long)p->ave_event_us, "N/A", "N/A", "N/A");
        else
            osal_seq_printf(sf, "%4u%15llu%15llu%15llu%15llu%15llu%15llu%15llu\n", i, ioctl_us,
                            (unsigned long long)p->max_event_us, (unsigned long long)p->min_event_us,
                            (unsigned long long)p->ave_event_us, (unsigned long long)p->max_task_us,
                            (unsigned long long)p->min_task_us, (unsigned long long)p->ave_task_us);
    });

    title(sf, "Detail JPEGD Kernel Task Cost Time", 79, TITLE_PLAIN);
    osal_seq_printf(sf, "%4s%16s%16s%15s%16s%16s\n", "ID", "ParseStream(us)", "GetParse(us)", "ConfigTask(us)",
                    "HardwareDec(us)", "PostProcess(us)");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        if (c->video_chn)
            return;
        const vdec_cnt64 *t = c->stat.proc.jpeg_stage_us;
        osal_seq_printf(sf, "%4u%16llu%16llu%15llu%16llu%16llu\n", i, (unsigned long long)t[0],
                        (unsigned long long)t[1], (unsigned long long)t[2], (unsigned long long)t[3],
                        (unsigned long long)t[4]);
    });

    title(sf, "Detail Vdec Chn Id Info", 82, TITLE_NO_TRAIL);
    osal_seq_printf(sf, "%4s%15s%15s%15s\n", "ID", "UserChnId", "VFID", "Pid");
    (void)each_chn([&](u32 i, struct vdec_chn *c) {
        osal_seq_printf(sf, "%4u%15llu%15llu%15llu\n", i, (unsigned long long)c->usr_chn_id,
                        (unsigned long long)c->vf_id, (unsigned long long)c->pid);
    });
}

void vdec_proc_head(void *sf)
{
    u64 mem = 0;
    for (u32 i = 0; i < VDEC_MAX_CHN_NUM; i++)
        mem += __atomic_load_n(&g_vdec_mem_use[i], __ATOMIC_RELAXED);
    osal_seq_printf(sf, "\n[VDEC] Version: [QmDVPP]\n\n");
    osal_seq_printf(sf, "[VDEC] Memory Usage: %llu\n", (unsigned long long)mem);
}

void vdec_proc_sections(void *sf)
{
    if (!g_vdec_chn)
        return;
    module_param(sf);
    vdec_proc_chn_param(sf);
    chn_state(sf);
    vdec_proc_stream_state(sf);
    vdec_proc_frame_store_state(sf);
    tandra_event_state(sf);
    jpegd_sections(sf);
    timers_and_costs(sf);
}
