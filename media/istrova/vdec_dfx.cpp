// The decoder's diagnostics: stage latencies, core usage rates, profiling
// records and the black-box table.
#include <linux/module.h>
#include <stdarg.h>
#include <stdio.h>
#include <linux/string.h>

#include "kaspind_bbox.h"
#include "kaspind_log.h"
#include "kaspind_perf.h"
#include "kaspind_prof.h"
#include "ulvaris.h"
#include "vdec_dfx.h"
#include "vdec_internal.h"
#include "vdec_vf.h"

#define VDEC_ENGINE_JPEGD 0u
#define VDEC_ENGINE_VDEC 3u
#define VDEC_JPEGD_CHNL_TYPE 5u  // the scheduler's type of the JPEG decoder
#define VDEC_CHNL_GET_VPU_CORE_RATE 15u  // slot of the channel scheduler's table
#define VDEC_DFX_LAST_SCD 48u
#define VDEC_DFX_LAST_VDH 72u

// ---------------------------------------------------------------- latencies
static u64 stamp(const u8 *rec, u32 off)
{
    u64 v;
    memcpy(&v, rec + off, sizeof(v));
    return v;
}

void vdec_performance_dfx_process(const u8 *rec, s32 idx)
{
    struct vdec_chn *c = vdec_get_chn_ctx(idx);
    if (!rec || !c)
        return;
    u64 s[VDEC_LAT_GROUPS] = {};
    s[0] = stamp(rec, VDEC_STAMP_INDEX) - stamp(rec, VDEC_STAMP_SEND);
    s[1] = stamp(rec, VDEC_STAMP_READ) - stamp(rec, VDEC_STAMP_INDEX);
    s[3] = stamp(rec, VDEC_STAMP_FETCH) - stamp(rec, VDEC_STAMP_BUSY);
    if (s[0] > VDEC_LAT_LIMIT || s[1] > VDEC_LAT_LIMIT || s[3] > VDEC_LAT_LIMIT)
        return;
    bool video = c->video_chn == 1;
    if (video) {
        s[2] = stamp(rec, VDEC_STAMP_VPC_DONE) - stamp(rec, VDEC_STAMP_VPC_SUBMIT);
        dvpp_latency_update(QM_ID_VDEC, (u32)idx, 3, s[2]);
        if (s[2] > VDEC_LAT_LIMIT)
            return;
    } else {
        s[4] = stamp(rec, VDEC_STAMP_PARSE_END) - stamp(rec, VDEC_STAMP_READ);
        s[5] = stamp(rec, VDEC_STAMP_SCHED) - stamp(rec, VDEC_STAMP_PARSE_END);
        s[6] = stamp(rec, VDEC_STAMP_ENGINE) - stamp(rec, VDEC_STAMP_SCHED);
        s[7] = stamp(rec, VDEC_STAMP_IRQ) - stamp(rec, VDEC_STAMP_ENGINE);
        s[8] = stamp(rec, VDEC_STAMP_RECEIVED) - stamp(rec, VDEC_STAMP_IRQ);
        for (u32 g = 4; g < VDEC_LAT_GROUPS; g++)
            if (s[g] > VDEC_LAT_LIMIT)
                return;
    }
    struct vdec_lat_stat *l = &c->stat.proc.lat;
    l->count = l->count + 1 > VDEC_LAT_WINDOW ? 1 : l->count + 1;
    for (u32 g = 0; g < VDEC_LAT_GROUPS; g++) {
        bool concerned = g <= 1 || g == 3 || (g == 2 && video) || (g >= 4 && !video);
        if (!concerned)
            continue;
        struct vdec_lat_group *x = &l->group[g];
        if (l->count == 1) {
            x->max = x->min = x->avg = x->sum = s[g];
            continue;
        }
        if (s[g] > x->max)
            x->max = s[g];
        if (s[g] < x->min)
            x->min = s[g];
        x->sum += s[g];
        x->avg = x->sum / l->count;
    }
}
EXPORT_SYMBOL(vdec_performance_dfx_process);

// ---------------------------------------------------------------- core rates
#define RATE_VDEC 0u
#define RATE_JPEGD 18u
#define RATIO_VDEC 36u
#define RATIO_JPEGD 60u
#define RATE_WORDS (RATIO_JPEGD + VDEC_MAX_DEV * VDEC_JPEGD_PER_DEV)  // 172
static u32 g_vdec_core_rate_info[RATE_WORDS];

void vdec_init_core_rate(void) { memset(g_vdec_core_rate_info, 0, sizeof(g_vdec_core_rate_info)); }

static void put_rate(u32 slot, u32 v) { __atomic_store_n(&g_vdec_core_rate_info[slot], v, __ATOMIC_RELAXED); }
static u32 get_rate(u32 slot) { return __atomic_load_n(&g_vdec_core_rate_info[slot], __ATOMIC_RELAXED); }

// The average, but 1 when there was any usage below one per core.
static u32 average_rate(u64 sum, u32 n)
{
    if (n == 0)
        return 0;
    if (sum != 0 && sum < n)
        return 1;
    return (u32)(sum / n);
}

void vdec_update_core_rate(u32 d, u32 v)
{
    if (d >= VDEC_MAX_DEV || v >= VDEC_VF_NUM)
        return;
    u32 n = g_device_num ? vdec_get_limited_vdh_num() / g_device_num : 0;
    if (n > VDEC_VDH_PER_DEV)
        n = VDEC_VDH_PER_DEV;
    if (n == 0) {
        put_rate(RATE_VDEC + d * VDEC_VF_NUM + v, 0);
        return;
    }
    u32 (*core_rate)(u32) = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_GET_CORE_RATE, u32 (*)(u32));
    if (!core_rate)
        return;
    u64 sum = 0;
    u32 cnt = 0;
    for (u32 i = 0; i < n; i++) {
        if (query_vdec_vf_id(d, i) != v)
            continue;
        u32 r = core_rate(vdec_get_ip_num_per_device() * d + i);
        put_rate(RATIO_VDEC + d * VDEC_VDH_PER_DEV + i, r);
        sum += r;
        cnt++;
    }
    put_rate(RATE_VDEC + d * VDEC_VF_NUM + v, average_rate(sum, cnt));
}
EXPORT_SYMBOL(vdec_update_core_rate);

void jpegd_get_core_rate(u32 d, u32 v)
{
    if (d >= VDEC_MAX_DEV || v >= VDEC_VF_NUM)
        return;
    u32 chip = vdec_chip_type();
    u32 cores = jpegd_get_ip_num_per_device();
    if (cores > VDEC_JPEGD_PER_DEV)
        cores = VDEC_JPEGD_PER_DEV;
    if (chip >= 4 && chip <= 6) {
        u32 (*usage)(u32, u32, u32) = VDEC_SLOT(QM_ID_DVPP_COMM, 10, u32 (*)(u32, u32, u32));
        put_rate(RATE_JPEGD + d * VDEC_VF_NUM + v, usage ? usage(4, d, v) : 0);
        return;
    }
    if (chip != 0)
        return;
    u32 (*core_rate)(u32, u32, u32) = VDEC_SLOT(QM_ID_CHNL, VDEC_CHNL_GET_VPU_CORE_RATE, u32 (*)(u32, u32, u32));
    if (!core_rate)
        return;
    u64 sum = 0;
    u32 cnt = 0;
    for (u32 i = 0; i < cores; i++) {
        if (query_jpegd_vf_id(d, i) != v)
            continue;
        u32 r = core_rate(VDEC_JPEGD_CHNL_TYPE, d, i);
        put_rate(RATIO_JPEGD + d * VDEC_JPEGD_PER_DEV + i, r);
        sum += r;
        cnt++;
    }
    put_rate(RATE_JPEGD + d * VDEC_VF_NUM + v, average_rate(sum, cnt));
}
EXPORT_SYMBOL(jpegd_get_core_rate);

// The queries answer 0 while the module is not ready; ids beyond the
// tables answer 0 as well.
static u32 query(u32 base, u32 row, u32 rows, u32 col, u32 cols)
{
    if (g_vdec_state != VDEC_STATE_READY || row >= rows || col >= cols)
        return 0;
    return get_rate(base + row * cols + col);
}
u32 query_vdec_core_rate(u32 d, u32 v) { return query(RATE_VDEC, d, VDEC_MAX_DEV, v, VDEC_VF_NUM); }
EXPORT_SYMBOL(query_vdec_core_rate);
u32 query_jpegd_core_rate(u32 d, u32 v) { return query(RATE_JPEGD, d, VDEC_MAX_DEV, v, VDEC_VF_NUM); }
EXPORT_SYMBOL(query_jpegd_core_rate);
u32 query_vdec_single_core_ratio(u32 d, u32 c) { return query(RATIO_VDEC, d, VDEC_MAX_DEV, c, VDEC_VDH_PER_DEV); }
EXPORT_SYMBOL(query_vdec_single_core_ratio);
u32 query_jpegd_single_core_ratio(u32 d, u32 c) { return query(RATIO_JPEGD, d, VDEC_MAX_DEV, c, VDEC_JPEGD_PER_DEV); }
EXPORT_SYMBOL(query_jpegd_single_core_ratio);

static u32 vdec_get_usage_rate(u32 d, u32 v) { return query_vdec_core_rate(d, v); }
static u32 jpegd_get_usage_rate(u32 d, u32 v) { return query_jpegd_core_rate(d, v); }
static u32 vdec_get_single_core_ratio(u32 d, u32 c) { return query_vdec_single_core_ratio(d, c); }
static u32 jpegd_get_single_core_ratio(u32 d, u32 c) { return query_jpegd_single_core_ratio(d, c); }
static u32 vdec_get_vf_id(u32 d, u32 c)
{
    return d < VDEC_MAX_DEV && c < VDEC_VDH_PER_DEV ? query_vdec_vf_id(d, c) : 0;
}
static u32 jpegd_get_vf_id(u32 d, u32 c)
{
    return d < VDEC_MAX_DEV && c < VDEC_JPEGD_PER_DEV ? query_jpegd_vf_id(d, c) : 0;
}

// ---------------------------------------------------------------- profiling
template <typename F>
static int each_profiled(bool video, F fill)
{
    for (u32 i = 0; i < VdecMaxChnNum && i < DVPP_PROF_CHN_NUM; i++) {
        struct vdec_chn *c = &g_vdec_chn[i];
        if (osal_down_interruptible(&c->vdec_sem) != 0)
            return -22;
        if (c->state != VDEC_CHN_STATE_DESTROYING && c->state != VDEC_CHN_STATE_FREE &&
            (c->video_chn == 1) == video)
            fill(i, c);
        osal_up(&c->vdec_sem);
    }
    return 0;
}

int vdec_get_profiling_data(struct dvpp_vdec_profiling *p)
{
    if (!p || !g_vdec_chn)
        return 0;
    return each_profiled(true, [&](u32 i, struct vdec_chn *c) {
        const struct vdec_chn_stat *s = &c->stat;
        const struct vdec_proc_counters *x = &s->proc;
        p->pid[i] = c->pid;
        p->type[i] = c->attr.type;
        p->width[i] = s->pic_width;
        p->height[i] = s->pic_height;
        p->bit_rate[i] = (u32)s->send_rate;
        p->ref_num[i] = c->attr.ref_frame_num;
        p->out_pixel_format[i] = x->out_pixel_format;
        p->memory_use[i] = (u32)c->mem_file.total;
        p->send_frame_cnt[i] = s->mpi_snd_num;
        p->send_fps[i] = s->send_fps;
        p->decode_frame_cnt[i] = x->vpc_success;
        p->decode_fps[i] = s->out_fps;
        p->error_frame[i] = x->submit_err + x->vpc_fail;
        p->render[i] = x->render;
        p->free_node[i] = vdec_buf_count(&c->bufs, VDEC_Q_FREE);
        p->vfmw_node[i] = vdec_buf_count(&c->bufs, VDEC_Q_VFMW);
        p->vpc_node[i] = vdec_buf_count(&c->bufs, VDEC_Q_VGS);
        p->vpc_working_node[i] = vdec_buf_count(&c->bufs, VDEC_Q_VGS_WORKING);
        p->busy_node[i] = vdec_buf_count(&c->bufs, VDEC_Q_BUSY);
        p->interlaced[i] = x->interlaced;
        p->state[i] = 1;
        p->max_event[i] = x->max_event_us;
        p->min_event[i] = x->min_event_us;
        p->ave_event[i] = x->ave_event_us;
        p->vf_id[i] = c->vf_id;
        p->send_eos[i] = s->eos_num;
        p->submit_complete[i] = s->submit_complete;
        p->submit_eos[i] = s->submit_eos;
        p->submit_not_full[i] = s->not_full_events;
        p->tandra_get_frame[i] = (u32)x->tandra_get_frame;
        p->call_release[i] = s->call_release;
        p->full_state[i] = s->input_full;
        p->full_count[i] = s->input_full_cnt;
        p->frame_adapte_success[i] = s->frame_adapt_success;
        p->is_tandra_process[i] = c->complete_pending;
        for (u32 g = 0; g < 4; g++) {
            p->drv_time[g][0][i] = x->lat.group[g].max;
            p->drv_time[g][1][i] = x->lat.group[g].min;
            p->drv_time[g][2][i] = x->lat.group[g].avg;
        }
        p->ave_ioctl[i] = s->latency_avg;
    });
}
EXPORT_SYMBOL(vdec_get_profiling_data);

int jpegd_get_profiling_data(struct dvpp_jpegd_profiling *p)
{
    if (!p || !g_vdec_chn)
        return 0;
    // The record's groups: parse, get parse, configure, hardware,
    // post-processing, push queue, pop queue, get image.
    static const u32 k_groups[8] = {4, 5, 6, 7, 8, 0, 1, 3};
    return each_profiled(false, [&](u32 i, struct vdec_chn *c) {
        const struct vdec_chn_stat *s = &c->stat;
        const struct vdec_proc_counters *x = &s->proc;
        p->pid[i] = c->pid;
        p->width[i] = s->pic_width;
        p->height[i] = s->pic_height;
        p->in_pixel_format[i] = x->in_format <= 4 ? x->in_format : 5;
        p->out_pixel_format[i] = c->chn_param.word2;
        p->memory_use[i] = c->mem_file.total;
        p->send_frm_cnt[i] = s->mpi_snd_num;
        p->send_fps[i] = s->send_fps;
        p->dec_frm_cnt[i] = __atomic_load_n(&s->fm_new_pic, __ATOMIC_RELAXED);
        p->decode_fps[i] = s->out_fps;
        p->err_frame[i] = (u64)(s64)(s32)s->strm_error + x->jpegd_frame_err;
        p->dec_time[i] = x->jpegd_decode_time;
        p->free_node[i] = vdec_buf_count(&c->bufs, VDEC_Q_FREE);
        p->vfmw_node[i] = vdec_buf_count(&c->bufs, VDEC_Q_VFMW);
        p->busy_node[i] = vdec_buf_count(&c->bufs, VDEC_Q_BUSY);
        // V and U planes swap for the YVU formats.
        u32 f = c->chn_param.word2;
        p->uv_swap[i] = f == 2 || f == 4 || f == 6 || f == 1001 ? 1 : 0;
        p->state[i] = 1;
        p->max_event[i] = x->max_event_us;
        p->min_event[i] = x->min_event_us;
        p->ave_event[i] = x->ave_event_us;
        p->max_task[i] = x->max_task_us;
        p->min_task[i] = x->min_task_us;
        p->ave_task[i] = x->ave_task_us;
        p->vf_id[i] = c->vf_id;
        for (u32 g = 0; g < 8; g++) {
            p->time[g][0][i] = x->lat.group[k_groups[g]].max;
            p->time[g][1][i] = x->lat.group[k_groups[g]].min;
            p->time[g][2][i] = x->lat.group[k_groups[g]].avg;
        }
        p->ave_ioctl[i] = s->latency_avg;
    });
}
EXPORT_SYMBOL(jpegd_get_profiling_data);

// ---------------------------------------------------------------- black box
// Appends at buf + *used when the text fits with its terminating zero;
// false (and nothing counted) when it does not.
static bool put_text(char *buf, u32 len, u32 *used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
static bool put_text(char *buf, u32 len, u32 *used, const char *fmt, ...)
{
    if (*used >= len) {
        VDEC_LOG(3, "snprintf_s failed,ret:%d", -1);
        return false;
    }
    u32 room = len - *used;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *used, room, fmt, ap);
    va_end(ap);
    if (n < 0 || (u32)n >= room) {
        buf[*used] = '\0';
        VDEC_LOG(3, "snprintf_s failed,ret:%d", -1);
        return false;
    }
    *used += (u32)n;
    return true;
}

static u32 dfx_u32(const u8 *d, u32 off)
{
    u32 v;
    memcpy(&v, d + off, sizeof(v));
    return v;
}
static u64 dfx_u64(const u8 *d, u32 off)
{
    u64 v;
    memcpy(&v, d + off, sizeof(v));
    return v;
}

static unsigned long chn_mem_use(u32 i)
{
    return (unsigned long)__atomic_load_n(&g_vdec_mem_use[i], __ATOMIC_RELAXED);
}

static void jpegd_bbox_dump_dfx(char *buf, u32 len, u32 *used)
{
    if (!put_text(buf, len, used, "%s",
                  "----------jpegd chnl info---------\nChnId DeviceId UserChnId VFId  Pid   Type          TotalMem "
                  "LastTask(IsRun VpuId Width Height Format    InputAddr        OutputAddr)\n"))
        return;
    for (u32 i = 0; i < VDEC_MAX_CHN_NUM; i++) {
        const u8 *d = g_vdec_dfx_info[i];
        if (dfx_u32(d, 16) == 0 || dfx_u32(d, 20) == 1)
            continue;
        if (!put_text(buf, len, used, "%3u %7u %7u %7u %6u %7s %15lu %13d %7u %5u %5u %5d %16llx %16llx\n", i,
                      dfx_u32(d, 0), dfx_u32(d, 4), dfx_u32(d, 8), dfx_u32(d, 12), "Jpegd", chn_mem_use(i),
                      (int)dfx_u32(d, 128), dfx_u32(d, 124), dfx_u32(d, 112), dfx_u32(d, 116), (int)dfx_u32(d, 120),
                      (unsigned long long)dfx_u64(d, 96), (unsigned long long)dfx_u64(d, 104)))
            return;
    }
}

int vdec_bbox_dump_dfx(char *buf, u32 len, u32 *used)
{
    typedef int (*last_task_fn)(s32, void *, void *);
    last_task_fn last = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_GET_LAST_TASK, last_task_fn);
    if (!last || !buf || !used)
        return -1;
    if (!put_text(buf, len, used, "%s",
                  "-----------------------------------------vdec chnl info-------------------------------------------\n"
                  "ChnId DeviceId UserChnId VFId  Pid   Type          TotalMem LastScd(IsRun DevId     InputAddr        "
                  "OutputAddr) LastVdh(IsRun DevId     InputAddr        OutputAddr)\n"))
        return -1;
    for (u32 i = 0; i < VDEC_MAX_CHN_NUM; i++) {
        u8 *d = g_vdec_dfx_info[i];
        if (dfx_u32(d, 16) == 0 || dfx_u32(d, 20) == 0)
            continue;
        (void)last((s32)dfx_u32(d, 40), d + VDEC_DFX_LAST_SCD, d + VDEC_DFX_LAST_VDH);
        const u8 *scd = d + VDEC_DFX_LAST_SCD, *vdh = d + VDEC_DFX_LAST_VDH;
        if (!put_text(buf, len, used,
                      "%3d %7u %7u %7u %6u %7s %15lu %11d %5u %16llx %16llx %11d %5u %16llx %16llx\n", (int)i,
                      dfx_u32(d, 0), dfx_u32(d, 4), dfx_u32(d, 8), dfx_u32(d, 12), dfx_u32(d, 24) == PT_H264 ? "H264" : "H265",
                      chn_mem_use(i), (int)dfx_u32(scd, 20), dfx_u32(scd, 16), (unsigned long long)dfx_u64(scd, 0),
                      (unsigned long long)dfx_u64(scd, 8), (int)dfx_u32(vdh, 20), dfx_u32(vdh, 16),
                      (unsigned long long)dfx_u64(vdh, 0), (unsigned long long)dfx_u64(vdh, 8)))
            return -1;
    }
    jpegd_bbox_dump_dfx(buf, len, used);
    return 0;
}
EXPORT_SYMBOL(vdec_bbox_dump_dfx);

// The media common module's dump callback has no result.
static void vdec_bbox_dump(char *buf, u32 len, u32 *used) { (void)vdec_bbox_dump_dfx(buf, len, used); }

// ---------------------------------------------------------------- registrations
static const struct dvpp_performance_ops k_vdec_perf = {vdec_get_usage_rate, vdec_get_single_core_ratio,
                                                        vdec_get_vf_id};
static const struct dvpp_performance_ops k_jpegd_perf = {jpegd_get_usage_rate, jpegd_get_single_core_ratio,
                                                         jpegd_get_vf_id};

void vdec_dfx_register(void)
{
    vdec_init_core_rate();
    dvpp_comm_regist_performance_func(VDEC_ENGINE_VDEC, &k_vdec_perf);
    dvpp_comm_regist_performance_func(VDEC_ENGINE_JPEGD, &k_jpegd_perf);
    dvpp_set_vdec_profile_func(vdec_get_profiling_data);
    dvpp_set_jpegd_profile_func(jpegd_get_profiling_data);
}

void vdec_dfx_register_bbox(void) { dvpp_comm_register_dfx(VDEC_ENGINE_VDEC, vdec_bbox_dump); }

void vdec_dfx_unregister(void)
{
    dvpp_comm_unregist_performance_func(VDEC_ENGINE_VDEC);
    dvpp_comm_unregist_performance_func(VDEC_ENGINE_JPEGD);
    dvpp_set_vdec_profile_func(NULL);
    dvpp_set_jpegd_profile_func(NULL);
    dvpp_comm_unregister_dfx(VDEC_ENGINE_VDEC);
}
