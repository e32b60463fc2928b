// Per-channel profiling records of the media engines: the engine drivers
// hand over callbacks that fill one record per engine kind; a profile
// request prints the channels of a device and VF into the caller's buffer,
// a dump request prints device 0's channels into the kernel log. Clearing,
// filling and printing a record run under its holder's mutex, so two
// requests for one engine never see each other's half-filled record.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_internal.h"
#include "kaspind_perf.h"
#include "kaspind_prof.h"

#define PROF_LOG(lvl, fmt, ...) COMM_LOG(lvl, fmt, ##__VA_ARGS__)

// ---------------------------------------------------------------- holders and records
static struct {
    osal_mutex_t lock;
    dvpp_vdec_profile_fn pfn_vfmw_profiling_data;
    dvpp_vdec_profile_fn get_vdec_profiling_data;
} g_vdec_profile_func;
static struct {
    osal_mutex_t lock;
    dvpp_jpegd_profile_fn pfn_jpegd_profiling_data;
} g_jpegd_profile_func;
static struct {
    osal_mutex_t lock;
    dvpp_venc_profile_fn pfn_venc_profiling_data;
} g_venc_profile_func;
static struct {
    osal_mutex_t lock;
    dvpp_vpc_profile_fn get_vpc_profiling_data;
} g_vpc_profile_func;

static struct dvpp_vdec_profiling g_vdec_profiling;
static struct dvpp_jpegd_profiling g_jpegd_profiling;
static struct dvpp_venc_profiling g_venc_profiling;
static struct dvpp_vpc_profiling g_vpc_profiling;

#define PROF_SETTER(name, holder, field, type) \
    void name(type fn)                         \
    {                                          \
        (void)osal_mutex_lock(&holder.lock);   \
        holder.field = fn;                     \
        osal_mutex_unlock(&holder.lock);       \
    }                                          \
    EXPORT_SYMBOL(name)

PROF_SETTER(dvpp_set_vdec_profile_func, g_vdec_profile_func, get_vdec_profiling_data, dvpp_vdec_profile_fn);
PROF_SETTER(dvpp_set_vfmw_profile_func, g_vdec_profile_func, pfn_vfmw_profiling_data, dvpp_vdec_profile_fn);
PROF_SETTER(dvpp_set_jpegd_profile_func, g_jpegd_profile_func, pfn_jpegd_profiling_data, dvpp_jpegd_profile_fn);
PROF_SETTER(dvpp_set_venc_profile_func, g_venc_profile_func, pfn_venc_profiling_data, dvpp_venc_profile_fn);
PROF_SETTER(dvpp_set_vpc_profile_func, g_vpc_profile_func, get_vpc_profiling_data, dvpp_vpc_profile_fn);

// ---------------------------------------------------------------- texts
static const char *translate_type_to_string(u32 type)
{
    switch (type) {
    case 96: return "H264";
    case 265: return "H265";
    case 26: return "JPEG";
    case 1002: return "MJPEG";
    default: return "NULL";
    }
}

static const char *translate_video_to_string(u32 mode)
{
    if (mode >= 1 && mode <= 3)
        return "Yes";
    return mode == 4 ? "No" : "NA";
}

static const char *translate_int_to_string(u32 flag)
{
    if (flag == 0)
        return "No";
    return flag == 1 ? "Yes" : "NA";
}

static const char *translate_format_to_string(u32 fmt)
{
    static const char *const names[] = {"YUV400", "YUV420", "YVU420", "YUV422", "YVU422", "YUV444", "YVU444"};
    if (fmt < ARRAY_SIZE(names))
        return names[fmt];
    if (fmt == 1000)
        return "YUV440";
    return fmt == 1001 ? "YVU440" : "OTHERS";
}

static const char *translate_jpegd_format_to_string(u32 fmt)
{
    static const char *const names[] = {"YUV420", "YUV422", "YUV444", "YUV440", "YUV400"};
    return fmt < ARRAY_SIZE(names) ? names[fmt] : "NA";
}

static const char vpc_func_name[][14] = {
    "resize",      "crop",         "cropResize",    "CroResPaste", "cvtColor",     "cvtColor420", "cvtColorV2",
    "makeBorder",  "pyrDown",      "mulPyrDown",    "calHist",     "equalHist",    "CroResBorder", "bCroResPaste",
    "bCroResBorder", "roundview",  "roundview",     "resizeResize", "warpRemap"};

// A function type without a name prints as "unknown".
static const char *vpc_func_text(u8 type) { return type < ARRAY_SIZE(vpc_func_name) ? vpc_func_name[type] : "unknown"; }

#define PROF_DASHES54 "------------------------------------------------------"
#define PROF_DASHES70 "----------------------------------------------------------------------"
#define PROF_TITLE(name) PROF_DASHES54 name " PROFILING DATA" PROF_DASHES70 "\n"

static const char g_vdec_prof_cols[] =
    "TimeStamp(s:ns)  Pid  ChanId Type Width Height BitWidth B-Stream BitRate(kbps) RefNum OutputPixelFormat "
    "MemoryUse(kb) SendFrameCnt Send(fps) DecodeFrameCnt Decode(fps) ErrorFrame Render Interlaced FreeNode "
    "VfmwNode VpcNode VpcWorkingNode BusyNode MaxEvent(us) MinEvent(us) AveEvent(us) VdecPushQueue(us,Max Min Ave) "
    "VdecPopQueue(us,Max Min Ave) VdecVpcProcess(us,Max Min Ave) VdecGetImage(us,Max Min Ave) "
    "ScdConfigTask(us,Max Min Ave) ScdHardwareIsr(us,Max Min Ave) ScdPostProcess(us,Max Min Ave) "
    "VdhConfigTask(us,Max Min Ave) VdhHardwareIsr(us,Max Min Ave) VdhPostProcess(us,Max Min Ave) "
    "SynProcessTask(us,Max Min Ave) AveIoctl(us)\n";
static const char g_vdec_dump_cols[] =
    "TimeStamp(s:ns)  Pid  ChanId Type Width Height BitWidth B-Stream BitRate(kbps) RefNum OutputPixelFormat "
    "MemoryUse(kb) SendFrameCnt Send(fps) DecodeFrameCnt Decode(fps) ErrorFrame Render Interlaced FreeNode "
    "VfmwNode VpcNode VpcWorkingNode BusyNode SendEos SubmitComplete SubmitEos SubmitNotFull TandraGetFrame "
    "CallRelease FullState FullCount FrameAdapteSuccess IsTandraProcess MaxEvent(us) MinEvent(us) AveEvent(us) \n";
#define JPEGD_COLS_COMMON                                                                                  \
    "TimeStamp(s:ns) Pid ChanId Width Height InPixelFormat OutPixelFormat UvSwap MemoryUse(kb) SendFrmCnt " \
    "Send(fps) DecFrmCnt Decode(fps) ErrFrame DecTime FreeNode VfmwNode BusyNode MaxEvent(us) MinEvent(us) " \
    "AveEvent(us) MaxTask(us) MinTask(us) AveTask(us) "
static const char g_jpegd_prof_cols[] =
    JPEGD_COLS_COMMON
    "JpegdPushQueue(us,Max Min Ave) JpegdPopQueue(us,Max Min Ave) JpegdParse(us,Max Min Ave) "
    "JpegdGetParseTask(us,Max Min Ave) JpegdConfigTask(us,Max Min Ave) JpegdHardWare(us,Max Min Ave) "
    "JpegdPostProcess(us,Max Min Ave) JpegdGetImage(us,Max Min Ave) AveIoctl(us) \n";
static const char g_jpegd_dump_cols[] = JPEGD_COLS_COMMON "\n";
static const char g_venc_cols[] =
    "TimeStamp(s:ns) ChnlId Type FrameNum MemoryUse(kb) FrameRate(fps) HardWareTime(us) EventTime(us,avg:min:max) "
    "IoctlTime(us,avg:min:max) SendTime(us,avg:min:max) Schedule(us,avg:min:max) PreEncode(us,avg:min:max) "
    "WriteReg(us,avg:min:max) Interrupt(us,avg:min:max) Notify(us,avg:min:max) GetStream(us,avg:min:max) "
    "RlsStream(us,avg:min:max) \n";
static const char g_vpc_cols[] =
    "TimeStamp(s:ns) ChnId InFmt In W*H   OutFmt  Out W*H     FuncType   HwCycle  Ioctl AddTask GetTask ReceiInt "
    "HwBusy DoneEvt GetRes FrameRate SendFrameRate MaxEvent(us) MinEvent(us) AveEvent(us) MaxTask(us) MinTask(us) "
    "AveTask(us)         AddTask(max min avg)                  GetTask(max min avg)                 "
    "ReceiveInt(max min avg)              HardWareBusy(max min avg)              ConfigReg(max min avg)      \n";

// ---------------------------------------------------------------- channel lines
typedef osal_timespec64_t prof_ts;
#define TS_ARGS(ts) (unsigned long)(ts)->tv_sec, (long)(ts)->tv_nsec
#define UL(x) (unsigned long)(x)
#define U(x) (u32)(x)

// Decoder timings print max, min, average; the firmware stores min, max,
// average.
static int vdec_line(char *buf, u32 len, u32 *pos, u32 c, const prof_ts *ts, bool dump)
{
    const struct dvpp_vdec_profiling *r = &g_vdec_profiling;
    if (dump)
        return dvpp_prof_append(
            buf, len, pos,
            "\n%lu:%09ld %5u %6u %6s %5u %5u %6u %9s %10u %8u %13s %15u %12llu %9u %13llu %10u %12llu %8u %9s "
            "%7u %7u %8u %10u %11u %10u %12u %12u %12u %12u %10u %10u %10u %15u %13d %10u %12u %12u\n",
            TS_ARGS(ts), r->pid[c], c, translate_type_to_string(r->type[c]), U(r->width[c]), U(r->height[c]),
            r->bit_width[c], translate_int_to_string(r->b_stream[c]), r->bit_rate[c], r->ref_num[c],
            translate_format_to_string(r->out_pixel_format[c]), r->memory_use[c],
            (unsigned long long)r->send_frame_cnt[c], r->send_fps[c], (unsigned long long)r->decode_frame_cnt[c],
            r->decode_fps[c], (unsigned long long)r->error_frame[c], r->render[c],
            translate_video_to_string(r->interlaced[c]), r->free_node[c], r->vfmw_node[c], r->vpc_node[c],
            r->vpc_working_node[c], r->busy_node[c], r->send_eos[c], r->submit_complete[c], r->submit_eos[c],
            r->submit_not_full[c], r->tandra_get_frame[c], r->call_release[c], r->full_state[c], r->full_count[c],
            r->frame_adapte_success[c], r->is_tandra_process[c] == 1 ? 1 : 0, U(r->max_event[c]),
            U(r->min_event[c]), U(r->ave_event[c]));
#define DRV(g) UL(r->drv_time[g][0][c]), UL(r->drv_time[g][1][c]), UL(r->drv_time[g][2][c])
#define FW(g) r->fw_time[g][1][c], r->fw_time[g][0][c], r->fw_time[g][2][c]
    return dvpp_prof_append(
        buf, len, pos,
        "%lu:%09ld %5u %6u %6s %5u %5u %6u %9s %10u %8u %13s %15u %12llu %9u %13llu %10u %12llu %8u %9s %7u %7u "
        "%8u %10u %11u%10u %12u %12u %13lu: %6lu: %6lu %13lu: %6lu: %6lu %13lu: %6lu: %6lu %13lu: %6lu: %6lu "
        "%13u: %6u: %6u %13u: %6u: %6u %15u: %6u: %6u %13u: %6u: %6u %13u: %6u: %6u %15u: %6u: %6u %13u: %6u: %6u "
        "%14u\n",
        TS_ARGS(ts), r->pid[c], c, translate_type_to_string(r->type[c]), U(r->width[c]), U(r->height[c]),
        r->bit_width[c], translate_int_to_string(r->b_stream[c]), r->bit_rate[c], r->ref_num[c],
        translate_format_to_string(r->out_pixel_format[c]), r->memory_use[c], (unsigned long long)r->send_frame_cnt[c],
        r->send_fps[c], (unsigned long long)r->decode_frame_cnt[c], r->decode_fps[c],
        (unsigned long long)r->error_frame[c], r->render[c], translate_video_to_string(r->interlaced[c]),
        r->free_node[c], r->vfmw_node[c], r->vpc_node[c], r->vpc_working_node[c], r->busy_node[c],
        U(r->max_event[c]), U(r->min_event[c]), U(r->ave_event[c]), DRV(0), DRV(1), DRV(2), DRV(3), FW(0), FW(1),
        FW(2), FW(3), FW(4), FW(5), FW(6), U(r->ave_ioctl[c]));
#undef DRV
#undef FW
}

static int jpegd_line(char *buf, u32 len, u32 *pos, u32 c, const prof_ts *ts, bool dump)
{
    const struct dvpp_jpegd_profiling *r = &g_jpegd_profiling;
#define JPEGD_FMT_COMMON \
    "%lu:%09ld %5u %4u %6u %6u %9s %15s %7u %10lu %11lu %11u %11u %10u %9u %7u %6u %8u %9u%11u %12u %12u %11u %12u %12u"
#define JPEGD_ARGS_COMMON                                                                                       \
    TS_ARGS(ts), r->pid[c], c, r->width[c], r->height[c], translate_jpegd_format_to_string(r->in_pixel_format[c]), \
        translate_format_to_string(r->out_pixel_format[c]), r->uv_swap[c], UL(r->memory_use[c]),                 \
        UL(r->send_frm_cnt[c]), r->send_fps[c], r->dec_frm_cnt[c], r->decode_fps[c], U(r->err_frame[c]),         \
        U(r->dec_time[c]), r->free_node[c], r->vfmw_node[c], r->busy_node[c], U(r->max_event[c]),                \
        U(r->min_event[c]), U(r->ave_event[c]), U(r->max_task[c]), U(r->min_task[c]), U(r->ave_task[c])
    if (dump)
        return dvpp_prof_append(buf, len, pos, JPEGD_FMT_COMMON "\n", JPEGD_ARGS_COMMON);
    // Column order: push queue, pop queue, parse, get parse task, config
    // task, hardware, post process, get image.
#define G(g) UL(r->time[g][0][c]), UL(r->time[g][1][c]), UL(r->time[g][2][c])
    return dvpp_prof_append(buf, len, pos,
                            JPEGD_FMT_COMMON
                            "%13lu: %6lu: %6lu %13lu: %6lu: %6lu %13lu: %6lu: %6lu %13lu: %6lu: %6lu "
                            "%13lu: %6lu: %6lu %13lu: %6lu: %6lu %13lu: %6lu: %6lu %16lu: %6lu: %6lu %14lu\n",
                            JPEGD_ARGS_COMMON, G(5), G(6), G(0), G(1), G(2), G(3), G(4), G(7), UL(r->ave_ioctl[c]));
#undef G
#undef JPEGD_FMT_COMMON
#undef JPEGD_ARGS_COMMON
}

// The event time and every stage print average, min, max.
static int venc_line(char *buf, u32 len, u32 *pos, u32 c, const prof_ts *ts, bool dump)
{
    (void)dump;
    const struct dvpp_venc_profiling *r = &g_venc_profiling;
#define S(s) r->stage_ave[c][s], r->stage_min[c][s], r->stage_max[c][s]
    return dvpp_prof_append(buf, len, pos,
                            "%5lu:%09ld %4u %7s %4d %10ld %15u %15u %14u:%6u:%6u %11u:%6u:%6u %11u:%6u:%6u "
                            "%10u:%6u:%6u %10u:%6u:%6u %10u:%6u:%6u %11u:%6u:%6u %10u:%6u:%6u %10u:%6u:%6u "
                            "%10u:%6u:%6u \n",
                            TS_ARGS(ts), c, translate_type_to_string(r->type[c]), (int)r->frame_num[c],
                            (long)r->memory_use[c], r->frame_rate[c], r->hw_time[c], U(r->event_ave[c]),
                            U(r->event_min[c]), U(r->event_max[c]), S(1), S(2), S(3), S(4), S(5), S(6), S(7), S(8),
                            S(9));
#undef S
}

static int vpc_line(char *buf, u32 len, u32 *pos, u32 c, const prof_ts *ts, bool dump)
{
    (void)dump;
    const struct dvpp_vpc_profiling *r = &g_vpc_profiling;
#define G(g) U(r->time[g][0][c]), U(r->time[g][1][c]), U(r->time[g][2][c])
    return dvpp_prof_append(
        buf, len, pos,
        "%lu:%9ld %4u %4u %5u*%5u %4u %5u*%5u %14s %8u %8u %10u %10u %10u %10u %10u %10u %10u %15u %10u %12u %12u "
        "%10u %12u %12u %10u %12u %12u %10u %12u %12u %10u %12u %12u %10u %12u %12u %10u %12u %12u\n",
        TS_ARGS(ts), c, (u32)r->in_fmt[c], r->in_width[c], r->in_height[c], (u32)r->out_fmt[c], r->out_width[c],
        r->out_height[c], vpc_func_text(r->func_type[c]), r->hw_cycle[c], U(r->ioctl[c]), U(r->add_task[c]),
        U(r->get_task[c]), U(r->recei_int[c]), U(r->hw_busy[c]), U(r->done_evt[c]), U(r->get_res[c]),
        r->frame_rate[c], U(r->send_frame_rate[c]), U(r->max_event[c]), U(r->min_event[c]), U(r->ave_event[c]),
        U(r->max_task[c]), U(r->min_task[c]), U(r->ave_task[c]), G(0), G(1), G(2), G(3), G(4));
#undef G
}

// ---------------------------------------------------------------- fetching
// Each runs under the engine's holder mutex.
static int vdec_fetch(u32 d)
{
    if (g_vdec_profile_func.pfn_vfmw_profiling_data == NULL) {
        PROF_LOG(4, "g_vdec_profile_func.pfn_vfmw_profiling_data.");
        return DVPP_PROF_ENOTSUPP;
    }
    if (g_vdec_profile_func.get_vdec_profiling_data == NULL) {
        PROF_LOG(4, "g_vdec_profile_func.get_vdec_profiling_data. ");
        return DVPP_PROF_ENOTSUPP;
    }
    if (g_vdec_profile_func.pfn_vfmw_profiling_data(&g_vdec_profiling) < 0) {
        PROF_LOG(3, "vfmw_profiling_data return error! deviceId = %d", (int)d);
        return DVPP_PROF_EINVAL;
    }
    if (g_vdec_profile_func.get_vdec_profiling_data(&g_vdec_profiling) < 0) {
        PROF_LOG(3, "vdec_profiling_data return error!");
        return DVPP_PROF_EINVAL;
    }
    return 0;
}

static int jpegd_fetch(u32 d)
{
    if (g_jpegd_profile_func.pfn_jpegd_profiling_data == NULL) {
        PROF_LOG(4, "g_vdec_profile_func.pfn_jpegd_profiling_data. ");
        return DVPP_PROF_ENOTSUPP;
    }
    if (g_jpegd_profile_func.pfn_jpegd_profiling_data(&g_jpegd_profiling) < 0) {
        PROF_LOG(3, "jpegd_profiling_data return error! deviceId = %d", (int)d);
        return DVPP_PROF_EINVAL;
    }
    return 0;
}

static int venc_fetch(u32 d)
{
    if (g_venc_profile_func.pfn_venc_profiling_data == NULL) {
        PROF_LOG(4, "g_venc_profile_func.pfn_venc_profiling_data is NULL");
        return DVPP_PROF_ENOTSUPP;
    }
    if (g_venc_profile_func.pfn_venc_profiling_data(&g_venc_profiling) < 0) {
        PROF_LOG(3, "venc_profiling_data return error! deviceId = %d", (int)d);
        return DVPP_PROF_EINVAL;
    }
    return 0;
}

static int vpc_fetch(u32 d)
{
    (void)d;
    if (g_vpc_profile_func.get_vpc_profiling_data == NULL) {
        PROF_LOG(4, "g_vpc_profile_func.get_vpc_profiling_data is null. ");
        return DVPP_PROF_ENOTSUPP;
    }
    if (g_vpc_profile_func.get_vpc_profiling_data(&g_vpc_profiling) < 0) {
        PROF_LOG(3, "vpc_profiling_data return error!");
        return DVPP_PROF_EINVAL;
    }
    return 0;
}

static void vdec_clear(u32 d)
{
    (void)d;
    memset(&g_vdec_profiling, 0, sizeof(g_vdec_profiling));
}
static void jpegd_clear(u32 d)
{
    (void)d;
    memset(&g_jpegd_profiling, 0, sizeof(g_jpegd_profiling));
}
static void venc_clear(u32 d)
{
    (void)d;
    memset(&g_venc_profiling, 0, sizeof(g_venc_profiling));
}
// Only the state entries of the device's channels: the other fields of a
// channel not marked created are never read.
static void vpc_clear(u32 d)
{
    memset(&g_vpc_profiling.state[d * DVPP_PROF_VPC_CHN_PER_DEV], 0,
           sizeof(g_vpc_profiling.state[0]) * DVPP_PROF_VPC_CHN_PER_DEV);
}

// ---------------------------------------------------------------- engines
enum prof_kind { PROF_VDEC, PROF_JPEGD, PROF_VENC, PROF_JPEGE, PROF_VPC };

struct prof_engine {
    const char *name;  // in the dump's failure lines
    const char *title;
    const char *prof_cols;
    const char *dump_cols;
    osal_mutex_t *lock;
    int (*fetch)(u32 dev);
    void (*clear)(u32 dev);
    int (*line)(char *buf, u32 len, u32 *pos, u32 chn, const prof_ts *ts, bool dump);
    u32 per_dev;    // channels of one device; 0: the channels of every device
    u32 chn_total;  // entries of each field
    int jpeg_type;  // -1: no payload filter; 0: not 26; 1: only 26
    bool translate;
};

static const struct prof_engine g_prof_engines[] = {
    [PROF_VDEC] = {"vdec", PROF_TITLE("VDEC"), g_vdec_prof_cols, g_vdec_dump_cols, &g_vdec_profile_func.lock,
                   vdec_fetch, vdec_clear, vdec_line, DVPP_PROF_CHN_PER_DEV, DVPP_PROF_CHN_NUM, -1, true},
    [PROF_JPEGD] = {"jpegd", PROF_TITLE("JPEGD"), g_jpegd_prof_cols, g_jpegd_dump_cols, &g_jpegd_profile_func.lock,
                    jpegd_fetch, jpegd_clear, jpegd_line, DVPP_PROF_CHN_PER_DEV, DVPP_PROF_CHN_NUM, -1, false},
    [PROF_VENC] = {"venc", PROF_TITLE("VENC"), g_venc_cols, g_venc_cols, &g_venc_profile_func.lock, venc_fetch,
                   venc_clear, venc_line, 0, DVPP_PROF_CHN_NUM, 0, true},
    [PROF_JPEGE] = {"jpege", PROF_TITLE("VENC"), g_venc_cols, g_venc_cols, &g_venc_profile_func.lock, venc_fetch,
                    venc_clear, venc_line, 0, DVPP_PROF_CHN_NUM, 1, true},
    [PROF_VPC] = {"vpc", PROF_TITLE("VPC"), g_vpc_cols, g_vpc_cols, &g_vpc_profile_func.lock, vpc_fetch, vpc_clear,
                  vpc_line, DVPP_PROF_VPC_CHN_PER_DEV, DVPP_PROF_VPC_CHN_NUM, -1, false},
};

static const u32 *prof_state(enum prof_kind k)
{
    switch (k) {
    case PROF_VDEC: return g_vdec_profiling.state;
    case PROF_JPEGD: return g_jpegd_profiling.state;
    case PROF_VPC: return g_vpc_profiling.state;
    default: return g_venc_profiling.state;
    }
}

static const u32 *prof_vf(enum prof_kind k)
{
    switch (k) {
    case PROF_VDEC: return g_vdec_profiling.vf_id;
    case PROF_JPEGD: return g_jpegd_profiling.vf_id;
    case PROF_VPC: return g_vpc_profiling.vf_id;
    default: return g_venc_profiling.vf_id;
    }
}

// Whether channel c of engine k is printed; a VF of -1 takes every VF.
static bool prof_selected(enum prof_kind k, const struct prof_engine *e, u32 c, int vf)
{
    if (prof_state(k)[c] != DVPP_PROF_CHN_CREATED)
        return false;
    if (vf >= 0 && prof_vf(k)[c] != (u32)vf)
        return false;
    if (e->jpeg_type >= 0 && (g_venc_profiling.type[c] == DVPP_PROF_JPEGE_TYPE) != (e->jpeg_type == 1))
        return false;
    return true;
}

// The first channel and the channel count a request for device d walks.
static void prof_range(const struct prof_engine *e, u32 d, u32 *first, u32 *count)
{
    if (e->per_dev == 0) {
        *first = 0;
        *count = e->chn_total;
        return;
    }
    *first = d * e->per_dev;
    *count = e->per_dev;
    if (*first + *count > e->chn_total)
        *count = e->chn_total - *first;
}

// The request's ids checked and, for the engines that take VF ids of the
// caller's view, translated through the module's export slot.
static int prof_check(enum prof_kind k, const struct prof_engine *e, struct dvpp_profile_req *req)
{
    if (req->buf == NULL) {
        if (k == PROF_VENC || k == PROF_JPEGE)
            PROF_LOG(3, "buffer_addr is NULL! deviceId = %u", req->device_id);
        else
            PROF_LOG(3, "buffer_addr is NULL!");
        return DVPP_PROF_EINVAL;
    }
    if (e->translate) {
        void **t = (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM);
        if (t != NULL && t[DVPP_COMM_CALC_DEV_ID_TO_PF_VF_ID] != NULL) {
            u32 d = 0;
            u32 v = 0;
            int (*calc)(u32, u32, u32 *, u32 *) =
                (int (*)(u32, u32, u32 *, u32 *))t[DVPP_COMM_CALC_DEV_ID_TO_PF_VF_ID];
            if (calc(req->device_id, req->vf_id, &d, &v) != 0) {
                PROF_LOG(3, "invalid param! device id = %u, vf_id = %u", req->device_id, req->vf_id);
                return DVPP_PROF_EINVAL;
            }
            req->device_id = d;
            req->vf_id = v;
        }
    }
    if (req->device_id >= DVPP_PROF_DEV_NUM) {
        if (k == PROF_VPC)
            PROF_LOG(3, "vpc profiling device_id = %d is out of range [0, %u)!", (int)req->device_id,
                     DVPP_PROF_DEV_NUM);
        else
            PROF_LOG(3, "device_id = %u is out of range [0, %u)!", req->device_id, DVPP_PROF_DEV_NUM);
        return DVPP_PROF_EINVAL;
    }
    if (req->vf_id >= DVPP_PROF_VF_NUM) {
        PROF_LOG(3, "vf_id = %u is out of range [0, %u)!", req->vf_id, DVPP_PROF_VF_NUM);
        return DVPP_PROF_EINVAL;
    }
    return 0;
}

static int prof_header_line(enum prof_kind k, char *buf, u32 len, u32 *pos, const char *text, bool title)
{
    int ret = dvpp_prof_append(buf, len, pos, "%s", text);
    if (ret >= 0)
        return 0;
    if (k == PROF_VENC || k == PROF_JPEGE) {
        if (title)
            PROF_LOG(3, "copy venc header failed! Ret = %d", ret);
        else
            PROF_LOG(3, "copy venc colume failed! Ret = %d", ret);
    } else if (ret == -1) {
        PROF_LOG(3, "ret = %d. Write to buffer failed!", ret);
    } else {
        PROF_LOG(3, "buffer_len = %u, ret = %d Write to buffer failed", len, ret);
    }
    return DVPP_PROF_EINVAL;
}

static int prof_handle(enum prof_kind k, struct dvpp_profile_record rec)
{
    const struct prof_engine *e = &g_prof_engines[k];
    struct dvpp_profile_req req;
    memcpy(&req, rec.data, sizeof(req));

    int ret = prof_check(k, e, &req);
    if (ret != 0)
        return ret;
    const u32 d = req.device_id;
    const u32 v = req.vf_id;
    char *buf = req.buf;
    const u32 len = req.buf_len;
    u32 pos = 0;
    prof_ts ts;
    osal_ktime_get_raw_ts64(&ts);

    (void)osal_mutex_lock(e->lock);
    e->clear(d);
    if (len > 0)
        buf[0] = '\0';
    if (req.flags & DVPP_PROF_FLAG_FIRST) {
        ret = prof_header_line(k, buf, len, &pos, e->title, true);
        if (ret == 0)
            ret = prof_header_line(k, buf, len, &pos, e->prof_cols, false);
        if (ret != 0)
            goto out;
    }
    ret = e->fetch(d);
    if (ret != 0) {
        if (k == PROF_VPC)
            PROF_LOG(4, "vpc_profile_func error!");
        goto out;
    }
    u32 first;
    u32 count;
    prof_range(e, d, &first, &count);
    for (u32 c = first; c < first + count; c++) {
        if (!prof_selected(k, e, c, (int)v))
            continue;
        int n = e->line(buf, len, &pos, c, &ts, false);
        if (n < 0) {
            PROF_LOG(3, "ret = %d. Write to buffer failed!", n);
            ret = DVPP_PROF_EINVAL;
            goto out;
        }
    }
    ret = (int)pos;
    if (k == PROF_VPC)
        PROF_LOG(6, "return wr_position_add %d!", ret);
out:
    osal_mutex_unlock(e->lock);
    return ret;
}

int dvpp_profile_vdec_profile(struct dvpp_profile_record rec) { return prof_handle(PROF_VDEC, rec); }
int dvpp_profile_jpegd_profile(struct dvpp_profile_record rec) { return prof_handle(PROF_JPEGD, rec); }
int dvpp_profile_venc_profile(struct dvpp_profile_record rec) { return prof_handle(PROF_VENC, rec); }
int dvpp_profile_jpege_profile(struct dvpp_profile_record rec) { return prof_handle(PROF_JPEGE, rec); }
int dvpp_profile_vpc_profile(struct dvpp_profile_record rec) { return prof_handle(PROF_VPC, rec); }

// ---------------------------------------------------------------- dumps
static int prof_dump_text(char *buf, u32 len, const char *text)
{
    u32 pos = 0;
    if (dvpp_prof_append(buf, len, &pos, "%s", text) < 0)
        return -1;
    PROF_LOG(3, "\n%s", buf);
    memset(buf, 0, len);
    return 0;
}

static int prof_dump(enum prof_kind k, char *buf, u64 len64)
{
    const struct prof_engine *e = &g_prof_engines[k];
    const u32 len = len64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)len64;

    if (buf == NULL) {
        PROF_LOG(3, "memset_s buffer failed!");
        return -1;
    }
    if (prof_dump_text(buf, len, e->title) != 0) {
        PROF_LOG(3, "dvpp_%s_profile_header failed!", e->name);
        return -1;
    }
    if (prof_dump_text(buf, len, e->dump_cols) != 0) {
        PROF_LOG(3, "dvpp_%s_profile_colume failed!", e->name);
        return -1;
    }
    prof_ts ts;
    osal_ktime_get_raw_ts64(&ts);

    (void)osal_mutex_lock(e->lock);
    e->clear(0);
    int ret = e->fetch(0);
    if (ret == 0) {
        u32 first;
        u32 count;
        prof_range(e, 0, &first, &count);
        for (u32 c = first; c < first + count; c++) {
            if (!prof_selected(k, e, c, -1))
                continue;
            u32 pos = 0;
            if (e->line(buf, len, &pos, c, &ts, true) < 0) {
                PROF_LOG(3, "ret = %d. Write to buffer failed!", -1);
                ret = -1;
                break;
            }
            QM_LOG_NOTAG(3, QM_ID_SYS, "%s", buf);
        }
        memset(buf, 0, len);
    }
    osal_mutex_unlock(e->lock);
    return ret;
}

int dvpp_profiling_vdec_dump_info(char *buf, u64 len) { return prof_dump(PROF_VDEC, buf, len); }
int dvpp_profiling_jpegd_dump_info(char *buf, u64 len) { return prof_dump(PROF_JPEGD, buf, len); }
int dvpp_profiling_venc_dump_info(char *buf, u64 len) { return prof_dump(PROF_VENC, buf, len); }
int dvpp_profiling_jpege_dump_info(char *buf, u64 len) { return prof_dump(PROF_JPEGE, buf, len); }
int dvpp_profiling_vpc_dump_info(char *buf, u64 len) { return prof_dump(PROF_VPC, buf, len); }

// ---------------------------------------------------------------- set-up
int dvpp_profile_vpc_init(void)
{
    if (osal_mutex_init(&g_vpc_profile_func.lock) != 0) {
        PROF_LOG(3, "fail to init vpc mutex");
        return -1;
    }
    dvpp_profile_regist_profile_func(DVPP_ENGINE_VPC, dvpp_profile_vpc_profile);
    return 0;
}

void dvpp_profile_vpc_exit(void)
{
    dvpp_profile_unregist_profile_func(DVPP_ENGINE_VPC);
    osal_mutex_destroy(&g_vpc_profile_func.lock);
}

int dvpp_profile_vdec_init(void)
{
    if (osal_mutex_init(&g_vdec_profile_func.lock) != 0) {
        PROF_LOG(3, "fail to init vdec mutex");
        return -1;
    }
    if (osal_mutex_init(&g_jpegd_profile_func.lock) != 0) {
        PROF_LOG(3, "fail to init jpegd mutex");
        osal_mutex_destroy(&g_vdec_profile_func.lock);
        return -1;
    }
    dvpp_profile_regist_profile_func(DVPP_ENGINE_VDEC, dvpp_profile_vdec_profile);
    dvpp_profile_regist_profile_func(DVPP_ENGINE_JPEGD, dvpp_profile_jpegd_profile);
    return 0;
}

void dvpp_profile_vdec_exit(void)
{
    dvpp_profile_unregist_profile_func(DVPP_ENGINE_VDEC);
    dvpp_profile_unregist_profile_func(DVPP_ENGINE_JPEGD);
    osal_mutex_destroy(&g_jpegd_profile_func.lock);
    osal_mutex_destroy(&g_vdec_profile_func.lock);
}

int dvpp_profile_venc_init(void)
{
    if (osal_mutex_init(&g_venc_profile_func.lock) != 0) {
        PROF_LOG(3, "fail to init venc mutex");
        return -1;
    }
    dvpp_profile_regist_profile_func(DVPP_ENGINE_VENC, dvpp_profile_venc_profile);
    dvpp_profile_regist_profile_func(DVPP_ENGINE_JPEGE, dvpp_profile_jpege_profile);
    return 0;
}

void dvpp_profile_venc_exit(void)
{
    dvpp_profile_unregist_profile_func(DVPP_ENGINE_VENC);
    dvpp_profile_unregist_profile_func(DVPP_ENGINE_JPEGE);
    osal_mutex_destroy(&g_venc_profile_func.lock);
}
