// The encoder's proc entry "venc" (every created channel's attributes,
// queues, counters and timings; the writes "time=" and "VENC_SWITCH="), the
// profiling record of the common profiling service and the pixel-format
// names the diagnostics print.
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "h264e.h"
#include "kaspind_prof.h"
#include "pessarn.h"
#include "ulvaris.h"
#include "venc_chn.h"
#include "venc_internal.h"
#include "venc_vf.h"

#define VENC_PROC_WRITE_MAX 128
#define VENC_PROC_VALUE_MAX 8u
#define VENC_TIME_MIN 1u
#define VENC_TIME_MAX 10000000ull
#define VENC_CODEC_PROF_SIZE 6144u

// Codec slots of the profiling words.
#define VENC_H264E_PROFILING_SLOT 67u
#define VENC_H265E_PROFILING_SLOT 69u
#define VENC_JPEGE_PROFILING_SLOT 34u
// The channel scheduler's context of the encoder cores.
#define VENC_SWITCH_CTX_TYPE 2u

static u64 g_venc_set_core_map = ~0ull;
static osal_proc_entry_t *g_venc_proc_entry;

u64 venc_proc_core_map(void) { return __atomic_load_n(&g_venc_set_core_map, __ATOMIC_RELAXED); }
EXPORT_SYMBOL(venc_proc_core_map);

const struct venc_chn_ctx *venc_chn_record(s32 chn)
{
    return chn >= 0 && (u32)chn < g_venc_chn_num ? venc_chn(chn) : NULL;
}
EXPORT_SYMBOL(venc_chn_record);

const struct venc_key_point_rec *venc_key_point_record(s32 chn) { return venc_key_points(chn); }
EXPORT_SYMBOL(venc_key_point_record);

static const char *const s_pixel_names[] = {"YVU420", "YVU422", "YVU444", "YUV400", "NA"};

u32 venc_proc_get_pixel_format(s32 fmt)
{
    switch (fmt) {
    case 2:
    case 20:
        return 0;
    case 4:
    case 21:
        return 1;
    case 6:
    case 22:
        return 2;
    case 0:
        return 3;
    default:
        return 4;
    }
}
EXPORT_SYMBOL(venc_proc_get_pixel_format);

static const char *gop_mode_name(u32 mode)
{
    static const char *const names[] = {"NormalP", "DualP", "SmartP", "AdvSmartP", "Bmode", "LowdelayB"};
    return mode < ARRAY_SIZE(names) ? names[mode] : "NA";
}

static const char *yn(u32 v) { return v ? "Y" : "N"; }

// ---------------------------------------------------------------- show
// The created channels' records, in id order.
#define FOR_EACH_CHN(c, x)                                                                  \
    for (u32 c = 0; c < g_venc_chn_num; c++)                                                \
        for (struct venc_chn_ctx *x = venc_chn((s32)c); x && venc_created(x); x = NULL)

static void show_module_param(void *s)
{
    osal_seq_printf(s, "-----MODULE PARAM--------------------------------------------------------------\n");
    osal_seq_printf(s, "%18s\n", "VencMaxChnNum");
    u32 devs = __atomic_load_n(&g_device_num, __ATOMIC_RELAXED);
    if (devs > VENC_MAX_DEV)
        devs = VENC_MAX_DEV;
    osal_seq_printf(s, "%18u\n", devs * VENC_CHN_PER_DEV);
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, " %10s%8s%18s%18s\n", "DEVICE_ID", "VF_ID", "VencBufferCache", "FrameBufRecycle");
    for (u32 d = 0; d < devs; d++)
        for (u32 v = 0; v < VENC_VF_NUM; v++) {
            const struct venc_mod_param_pair *p = venc_mod_param_with_vf(d, v);
            osal_seq_printf(s, " %10u%8u%18u%18u\n", d, v, p->venc_buffer_cache, p->frame_buf_recycle);
        }
    osal_seq_printf(s, "\n");
}

static void show_attrs(void *s)
{
    osal_seq_printf(s, "\n-----VENC CHN ATTR 1-----------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%8s%8s%6s%9s%12s%12s%12s%10s%10s%6s\n", "ID", "Width", "Height", "Type", "ByFrame",
                    "Sequence", "LeftBytes", "LeftFrm", "CurPacks", "GopMode", "Prio");
    FOR_EACH_CHN(c, x)
    {
        // The current frame node is read under the stream lock: the lists
        // give their nodes back only after leaving it.
        u32 cur_packs = 0;
        unsigned long f;
        venc_stream_lock(x, &f);
        if (x->cur_frame) {
            struct venc_stream_frame *fr = (struct venc_stream_frame *)x->cur_frame->payload;
            if (fr)
                cur_packs = fr->packs.busy_cnt;
        }
        osal_spin_unlock_irqrestore(&x->stream_lock, &f);
        osal_seq_printf(s, "%8d%8u%8u%6d%9s%12u%12u%12u%10u%10s%6d\n", (int)c, x->attr.pic_width, x->attr.pic_height,
                        (int)x->payload, yn(x->attr.by_frame), x->stream_seq, x->unfetched_bytes,
                        x->unfetched_frames, cur_packs, gop_mode_name(x->attr.gop[0]), (int)x->priority);
    }
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "-----VENC CHN ATTR 2-----------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%8s%8s%8s%12s%8s%8s%18s\n", "ID", "VeStr", "SrcFr", "TarFr", "Timeref", "PixFmt",
                    "PicAddr", "WakeUpFrmCnt");
    FOR_EACH_CHN(c, x)
    {
        const struct venc_dfx_record *d = &g_venc_dfx_info[c];
        // The input address is the picture's device address, shown whole.
        osal_seq_printf(s, "%8d%8s%8d%8d%12u%8s  0x%8llx%12u\n", (int)c, yn(x->started), x->src_frame_rate,
                        x->dst_frame_rate, x->last_time_ref, s_pixel_names[venc_proc_get_pixel_format(d->format)],
                        (unsigned long long)d->input_addr, x->wakeup_frames);
    }
    osal_seq_printf(s, "\n");
    // JPEG channels list their receive mode and multi-picture sizes here.
    osal_seq_printf(s, "-----VENC JPEGE ATTR -----------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%10s%10s%15s%15s%15s%15s\n", "ID", "RcvMode", "MpfCnt", "Mpf0Width", "Mpf0Height",
                    "Mpf1Width", "Mpf1Height");
    FOR_EACH_CHN(c, x)
    {
        if (x->payload != VENC_PT_JPEG)
            continue;
        // The multi-picture set lies at bytes 36..55 of the attribute copy:
        // the count byte, then the two sizes. Pictures are received one at
        // a time ("Single"): the send takes no other receive mode.
        const u32 *m = &x->attr.codec[1];
        osal_seq_printf(s, "%8d%10s%10d%15d%15d%15d%15d\n", (int)c, "Single", (int)(m[0] & 0xFFu), (int)m[1],
                        (int)m[2], (int)m[3], (int)m[4]);
    }
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "\n");
}

static void show_intake(void *s)
{
    osal_seq_printf(s, "-----VENC CHN RECEIVE STAT-----------------------------------------------------\n");
    osal_seq_printf(s, "%8s%12s%12s%12s%12s%18s\n", "ID", "Start", "StartEx", "RecvLeft", "EncLeft", "JpegEncodeMode");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%12d%12d%12u%12u%18s\n", (int)c, (int)x->receiving, (int)x->snapshot, x->frames_left_recv,
                    x->frames_left_enc, x->payload == VENC_PT_JPEG ? "ALL" : "NA");
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "-----VENC VPSS QUERY-----------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n", "ID", "Query", "QueryOk", "QueryFR", "Invld",
                    "Full", "VbFail", "QueryFail", "InfoErr", "Stop");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%12u%12u%12u%12u%12u%12u%12u%12u%12u\n", (int)c, 0u, 0u, x->cnt.frc_drop, 0u, 0u, 0u, 0u,
                    0u, 0u);
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "-----VENC SEND1----------------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%12s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n", "ID", "VpssSnd", "VInfErr", "OthrSnd",
                    "OInfErr", "Send", "Stop", "Full", "CropErr", "DrectSnd", "SizeErr");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%12u%12u%12u%12u%12u%12u%12u%12u%12u%12u\n", (int)c, 0u, 0u, x->cnt.send_calls,
                    x->cnt.send_fail, x->cnt.send_ok, x->cnt.stop_refused, x->cnt.full, x->cnt.crop_err,
                    x->cnt.queued, x->cnt.size_err);
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "-----VENC SEND2----------------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n", "ID", "SendVgs", "StartOk", "StartFail", "IntOk",
                    "IntFail", "SrcAdd", "SrcSub", "DestAdd", "DestSub");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%12u%12u%12u%12u%12u%12u%12u%12u%12u\n", (int)c, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
    osal_seq_printf(s, "\n");
}

static void show_queues(void *s)
{
    osal_seq_printf(s, "-----VENC PIC QUEUE STATE------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%8s%8s%8s%8s\n", "ID", "Free", "Busy", "Vgs", "BFrame");
    FOR_EACH_CHN(c, x)
    {
        unsigned long f;
        venc_ctx_lock(x, &f);
        int fr = x->pics ? (int)x->pics->free_q.len : 0, bz = x->pics ? (int)x->pics->busy_q.len : 0;
        osal_spin_unlock_irqrestore(&x->lock, &f);
        osal_seq_printf(s, "%8d%8d%8d%8d%8d\n", (int)c, fr, bz, (int)VENC_PIC_NODES - fr - bz, 0);
    }
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "-----VENC DCF/MPF QUEUE STATE------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%12s%12s%12s%12s%12s%12s\n", "ID", "ThumbFree", "ThumbBusy", "Mpf0Free", "Mpf0Busy",
                    "Mpf1Free", "Mpf1Busy");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%12d%12d%12d%12d%12d%12d\n", (int)c, 0, 0, 0, 0, 0, 0);
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "-----VENC CHNL INFO------------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%12s%12s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n", "ID", "Inq", "InqOk", "Start", "StartOk",
                    "Config", "VencInt", "ChaResLost", "OverLoad", "RingSkip", "RcSkip", "LargeCycle");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%12u%12u%12u%12u%12u%12u%12d%12d%12u%12u%12u \n", (int)c, x->cnt.inq, x->cnt.inq_ok,
                    x->cnt.starts, x->cnt.start_ok, x->cnt.cfgs, x->cnt.ints, (int)x->res_lost, 0, x->cnt.hw_err, x->cnt.drops, 0u);
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "-----VENC CROP INFO------------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%8s%8s%8s%8s%8s\n", "ID", "CropEn", "StartX", "StartY", "Width", "Height");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%8s%8d%8d%8u%8u\n", (int)c, "N", 0, 0, 0u, 0u);
    osal_seq_printf(s, "\n");
    // Regions of interest: every enabled region of every set.
    osal_seq_printf(s, "\n-----ROI INFO------------------------------------------------------------------\n");
    osal_seq_printf(s, "%7s%10s%10s%10s%10s%6s%10s%10s%10s%10s \n", "ID", "Type", "Index", "bRoiEn", "bAbsQp", "Qp",
                    "Width", "Height", "StartX", "StartY");
    static const char *const roi_sets[VENC_ROI_SETS] = {"I", "P/B", "VI"};
    FOR_EACH_CHN(c, x)
    {
        (void)x;
        for (u32 set = 0; set < VENC_ROI_SETS; set++)
            for (u32 i = 0; i < VENC_ROI_REGIONS; i++) {
                struct venc_roi_region r;
                if (!venc_roi_region_of((s32)c, set, i, &r) || !r.enable)
                    continue;
                osal_seq_printf(s, "%7u%10s%10u%10s%10s%6d%10u%10u%10d%10d\n", c, roi_sets[set], i, "Y",
                                yn(r.is_abs_qp), r.qp, r.width, r.height, r.start_x, r.start_y);
            }
    }
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "\n-----VENC STREAM STATE---------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%12s%12s%12s%12s%12s%12s%12s%12s\n", "ID", "FreeCnt", "BusyCnt", "UserCnt", "UserGet",
                    "UserRls", "GetTimes", "Interval", "FrameRate");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%12u%12u%12u%12u%12u%12u%12u%12u\n", (int)c, x->frames.free_cnt, x->frames.busy_cnt,
                    x->frames.user_cnt, x->cnt.packs_got, x->cnt.packs_put, x->cnt.get_calls, x->frame_interval_us,
                    x->frame_rate);
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "\n-----VENC PTS STATE---------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%15s %12s \n", "ID", "RcvFirstFrmPts", "RcvFrmPts");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d  %12llu  %12llu\n", (int)c, (unsigned long long)x->rcv_first_pts,
                    (unsigned long long)x->rcv_last_pts);
}

static void show_faults_and_times(void *s)
{
    osal_seq_printf(s, "\n----VENC FAULT INFO----------------------------------------------------\n");
    osal_seq_printf(s, "%10s%20s%15s%15s%20s%20s\n", "VPU_ID", "FaultName", "FaultStatus", "SumCnt",
                    "CntBeforeRecover", "NewestTimeStamp(ms)");
    for (u32 core = 0; core < VEDU_FAULT_CORES; core++)
        for (u32 k = 0; k < VEDU_FAULT_KINDS; k++) {
            const struct vedu_fault_occur *f = &g_vedu_fault_occur_info[core][k];
            if (f->occur_count == 0)
                continue;
            osal_seq_printf(s, "%10u%20s%15u%15llu%20llu%20llu\n", core, f->name, (u32)f->countdown,
                            (unsigned long long)f->occur_count, (unsigned long long)f->occur_count_before_recover,
                            (unsigned long long)f->timestamp);
        }
    osal_seq_printf(s, "\n-----VENC EVENT TIME---------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%15s%15s%15s\n", "ID", "MaxEvent(us)", "MinEvent(us)", "AveEvent(us)");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%15llu%15llu%15llu\n", (int)c, (unsigned long long)x->ev_lat.max,
                    (unsigned long long)x->ev_lat.min, (unsigned long long)x->ev_lat.avg);
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "----VENC TASK COST TIME-------------------------------------------------------\n");
    osal_seq_printf(s, "%8s%12s%12s%12s\n", "ID", "MaxTask(us)", "MinTask(us)", "AveTask(us)");
    const struct venc_task_cost_time *tc = venc_get_task_cost_time();
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%12u%12u%12u \n", (int)c, tc[c].max, tc[c].min, tc[c].avg);
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "----VENC ABNORMAL TASKS(threshold = %llu us, max 10000000 us, min 1 us)-------------------\n",
                    (unsigned long long)venc_get_abnormal_task_threshold());
    osal_seq_printf(s, "%8s%8s%8s%8s%8s%6s%10s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n", "ID", "PID", "VF_ID", "Width",
                    "Height", "Type", "BufSize", "TotalTime", "IoctlTime", "SendTime", "Schedule", "PreEncode",
                    "WriteReg", "HardWare", "IntProc", "ReEncodeCnt");
    const struct venc_abnormal_task *ab = venc_get_abnormal_task();
    for (u32 i = 0; i < VENC_ABNORMAL_TASKS; i++) {
        const u32 *w = ab[i].w;
        if (w[0] == 0xFFFFFFFFu)
            continue;
        osal_seq_printf(s, "%8u%8u%8u%8u%8u%6u%10u%12u%12u%12u%12u%12u%12u%12u%12u%12d\n", w[0], w[1], w[2], w[3],
                        w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14], (int)w[15]);
    }
    osal_seq_printf(s, "\n----VENC KEY POINT COST TIME(us)----------------------------------------------------\n");
    osal_seq_printf(s, "%8s%10s%12s%12s%12s%12s%12s%12s%12s%12s%12s\n", "ID", "DataType", "IoctlTime", "SendTime",
                    "Schedule", "PreEncode", "WriteReg", "HardWare", "IntProc", "GetStream", "RlsStream");
    FOR_EACH_CHN(c, x)
    {
        (void)x;
        const struct venc_key_point_rec *kp = venc_key_points((s32)c);
        if (!kp)
            continue;
        const u32 *rows[3] = {kp->avg, kp->min, kp->max};
        const char *names[3] = {"avg", "min", "max"};
        for (u32 r = 0; r < 3; r++) {
            osal_seq_printf(s, "%8d%10s", (int)c, names[r]);
            for (u32 k = 1; k < VENC_KEY_POINTS; k++)
                osal_seq_printf(s, "%12u", rows[r][k]);
            osal_seq_printf(s, "\n");
        }
    }
}

static void show_tail(void *s)
{
    osal_seq_printf(s, "\n-----VENC HOST MPI STATE---------------------------------------------------\n");
    osal_seq_printf(s, "%8s%15s%15s%15s%15s\n", "ID", "SendTimerSetup", "SendTimerkill", "SendTimerRun",
                    "SendTimeout");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%15llu%15llu%15llu%15llu\n", (int)c, (unsigned long long)x->mpi_setups,
                    (unsigned long long)x->mpi_stops, (unsigned long long)x->mpi_expiries,
                    (unsigned long long)x->mpi_timeouts);
    osal_seq_printf(s, "\n");
    osal_seq_printf(s, "\n-----Detail Venc Chn Id Info---------------------------------------------------\n");
    osal_seq_printf(s, "%8s%15s%15s%15s\n", "ID", "UserChnId", "VFID", "Pid");
    FOR_EACH_CHN(c, x)
    osal_seq_printf(s, "%8d%15d%15u%15u\n", (int)c, x->user_chn, x->vf_id, x->owner_tgid);
    osal_seq_printf(s, "\n");
    u64 map = venc_proc_core_map();
    if (map != ~0ull)
        osal_seq_printf(s, "\n-----venc set core enable map 0x%llx ------------------------------------------\n",
                        (unsigned long long)map);
    osal_seq_printf(s, "\n-----Detail Venc Stream Copy Info---------------------------------------------------\n");
    osal_seq_printf(s, "%8s%15s%15s\n", "ID", "StreamCopyEn", "CopyInterval");
    FOR_EACH_CHN(c, x)
    {
        osal_seq_printf(s, "%8d%15d%15u\n", (int)c, (int)x->stream_copy[0], x->stream_copy[1]);
    }
    osal_seq_printf(s, "\n");
}

static int venc_proc_show(osal_proc_entry_t *entry)
{
    if (!entry || !entry->seqfile || !try_module_get(THIS_MODULE))
        return 0;
    void *s = entry->seqfile;
    osal_seq_printf(s, "\n[VENC] Version: [QmDVPP]\n\n");
    show_module_param(s);
    show_attrs(s);
    show_intake(s);
    show_queues(s);
    show_faults_and_times(s);
    show_tail(s);
    module_put(THIS_MODULE);
    return 0;
}

// ---------------------------------------------------------------- write
static void usage(void)
{
    VENC_LOG(3, "cmd error, please 'echo 'time=10000' > /proc/umap/venc' or 'echo 'VENC_SWITCH=0x1' > "
                "/proc/umap/venc\n");
}

static int write_time(const char *v)
{
    u32 len = (u32)strlen(v);
    if (len > VENC_PROC_VALUE_MAX) {
        VENC_LOG(3, "the lenght of time threshold %u cannot be larger than %u \n", len, VENC_PROC_VALUE_MAX);
        return -EINVAL;
    }
    for (const char *p = v; *p; p++)
        if (*p < '0' || *p > '9') {
            VENC_LOG(3, "time value is unknown. Please input num 0 - 9 \n");
            return -EINVAL;
        }
    unsigned long long t = 0;
    if (kstrtoull(v, 10, &t) != 0 || t < VENC_TIME_MIN || t > VENC_TIME_MAX) {
        VENC_LOG(3, "time threshold %llu (us) should be in [%u, %llu] \n", t, VENC_TIME_MIN, VENC_TIME_MAX);
        return -EINVAL;
    }
    venc_set_abnormal_task_threshold(t);
    venc_reset_abnormal_task_record();
    return 0;
}

static int write_core_switch(const char *v)
{
    u32 len = (u32)strlen(v);
    if (len > VENC_PROC_VALUE_MAX) {
        VENC_LOG(3, "the lenght of core switch bitmap %u  cannot be larger than %u\n", len, VENC_PROC_VALUE_MAX);
        return -EINVAL;
    }
    unsigned long long map = 0;
    if (kstrtoull(v, 0, &map) != 0) {
        VENC_LOG(3, "core switch bitmap is unknown. Please input num\n");
        return -EINVAL;
    }
    u32 n = venc_get_limted_core_num();
    if (n > 64)
        n = 64;
    u64 allowed = n >= 64 ? ~0ull : (1ull << n) - 1;
    if (map & ~allowed) {
        VENC_LOG(3, "core switch bitmap 0x%llx should not be bigger than limit num %u\n", map, n);
        return -EINVAL;
    }
    if (map == 0) {
        VENC_LOG(3, "core switch bitmap should not be 0\n");
        return -EINVAL;
    }
    __atomic_store_n(&g_venc_set_core_map, (u64)map, __ATOMIC_RELAXED);
    // Core u is core u mod 3 of device u / 3: each bit switches the core of
    // its own device.
    auto sw = (u32(*)(u32, u32, u32, u32))mod_slot(QM_ID_CHNL, CHNL_SWITCH_VPU);
    if (!sw) {
        VENC_LOG(4, "channel scheduler not loaded: the map is kept for its cores\n");
        return 0;
    }
    for (u32 u = 0; u < n; u++) {
        u32 bit = (u32)((map >> u) & 1u);
        u32 dev = u / VENC_VEDU_PER_DEV, core = u % VENC_VEDU_PER_DEV;
        u32 r = sw(dev, VENC_SWITCH_CTX_TYPE, bit, core);
        if (r != 0)
            VENC_LOG(6, "venc core %u (device %u core %u) switch %u: 0x%x\n", u, dev, core, bit, r);
    }
    return 0;
}

static int venc_proc_write(osal_proc_entry_t *entry, const char *ubuf, int count, long long *ppos)
{
    (void)entry;
    if (!ubuf || !ppos || *ppos > 127)
        return -EINVAL;
    if (count <= 0 || count > VENC_PROC_WRITE_MAX) {
        VENC_LOG(3, "string length %d should be in (0, %d]!\n", count, VENC_PROC_WRITE_MAX);
        return -EINVAL;
    }
    char buf[VENC_PROC_WRITE_MAX + 1];
    if (osal_copy_from_user(buf, ubuf, (unsigned long)count) != 0)
        return -EFAULT;
    // The terminator goes after the bytes written: a value written without
    // a trailing newline keeps its last character.
    buf[count] = '\0';
    char text[VENC_PROC_WRITE_MAX + 1];
    u32 t = 0;
    for (int i = 0; i < count && buf[i] && buf[i] != '\n'; i++)
        if (buf[i] != ' ')
            text[t++] = buf[i];
    text[t] = '\0';
    const char *eq = strchr(text, '=');
    if (!eq || eq == text || !eq[1]) {
        usage();
        return -EINVAL;
    }
    char key[VENC_PROC_WRITE_MAX], value[VENC_PROC_WRITE_MAX];
    size_t klen = (size_t)(eq - text);
    memcpy(key, text, klen);
    key[klen] = '\0';
    snprintf(value, sizeof(value), "%s", eq + 1);
    int r;
    if (strcmp(key, "time") == 0)
        r = write_time(value);
    else if (strcmp(key, "VENC_SWITCH") == 0)
        r = write_core_switch(value);
    else {
        usage();
        r = -EINVAL;
    }
    return r == 0 ? count : r;
}

// The entry belongs to the administrator: it shows every process's
// channels and switches cores.
int venc_proc_init(void)
{
    __atomic_store_n(&g_venc_set_core_map, ~0ull, __ATOMIC_RELAXED);
    g_venc_proc_entry = osal_create_proc_entry_mode("venc", NULL, 0600);
    if (!g_venc_proc_entry)
        return -1;
    g_venc_proc_entry->read = venc_proc_show;
    g_venc_proc_entry->write = venc_proc_write;
    return 0;
}

void venc_proc_exit(void)
{
    if (!g_venc_proc_entry)
        return;
    osal_remove_proc_entry("venc", NULL);
    g_venc_proc_entry = NULL;
}

// ---------------------------------------------------------------- profiling
struct codec_prof {
    u32 mod, slot;
    const char *name;
};

static int codec_profiling(u32 payload, u32 c, u64 *value, u32 *word)
{
    struct codec_prof p;
    if (payload == VENC_PT_H265)
        p = {QM_ID_H265E, VENC_H265E_PROFILING_SLOT, "h265e"};
    else if (payload == VENC_PT_H264)
        p = {QM_ID_H264E, VENC_H264E_PROFILING_SLOT, "h264e"};
    else
        p = {QM_ID_JPEGE, VENC_JPEGE_PROFILING_SLOT, "jpege"};
    auto fn = (int (*)(void *))mod_slot(p.mod, p.slot);
    if (!fn) {
        VENC_LOG(3, "pfn_%s_profiling_data is NULL!\n", p.name);
        return -EINVAL;
    }
    u8 *tmp = (u8 *)kzalloc(VENC_CODEC_PROF_SIZE, GFP_KERNEL);
    if (!tmp) {
        VENC_LOG(3, "%s_prof malloc failed!\n", p.name);
        return -EINVAL;
    }
    int r = fn(tmp);
    if (r != 0) {
        VENC_LOG(3, "%s profiling data error! ret = %d\n", p.name, r);
        kfree(tmp);
        return -EINVAL;
    }
    memcpy(value, tmp + 2048 + 8 * (size_t)c, sizeof(*value));
    memcpy(word, tmp + 4 * (size_t)c, sizeof(*word));
    kfree(tmp);
    return 0;
}

int venc_profiling_data(struct dvpp_venc_profiling *rec)
{
    if (!rec)
        return (int)VENC_ERR_NULL_PTR;
    if (rc_profiling_data(rec) < 0) {
        VENC_LOG(3, "rc profiling data error!\n");
        return -EINVAL;
    }
    for (u32 c = 0; c < g_venc_chn_num && c < DVPP_PROF_CHN_NUM; c++) {
        struct venc_chn_ctx *x = venc_chn((s32)c);
        if (osal_down_interruptible(&x->sem) != 0)
            return -EINVAL;
        if (!venc_created(x)) {
            rec->state[c] = 0;
            osal_up(&x->sem);
            continue;
        }
        rec->frame_rate[c] = x->frame_rate;
        rec->frame_num[c] = x->cnt.send_ok;
        rec->type[c] = x->payload;
        rec->state[c] = 1;
        rec->event_max[c] = x->ev_lat.max;
        rec->event_min[c] = x->ev_lat.min;
        rec->event_ave[c] = x->ev_lat.avg;
        rec->vf_id[c] = x->vf_id;
        const struct venc_key_point_rec *kp = venc_key_points((s32)c);
        for (u32 k = 1; kp && k < VENC_KEY_POINTS && k < DVPP_PROF_VENC_STAGES; k++) {
            rec->stage_max[c][k] = kp->max[k];
            rec->stage_min[c][k] = kp->min[k];
            rec->stage_ave[c][k] = kp->avg[k];
        }
        u64 value = 0;
        u32 word = 0;
        int r = codec_profiling(x->payload, c, &value, &word);
        if (r == 0) {
            rec->memory_use[c] = value;
            rec->hw_time[c] = word;
        }
        osal_up(&x->sem);
        if (r != 0)
            return r;
    }
    return 0;
}
EXPORT_SYMBOL(venc_profiling_data);
