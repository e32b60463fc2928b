// Media profiling: per-core utilisation of a device and VF since the first
// request of a profiling run and since the previous request, computed from
// the STARS counters for the JPEG codecs and the VPC and asked of the
// decoder's and encoder's registered callbacks; the start and stop of the
// profiling service and the dump entry of the system device.
#include <linux/bitops.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <stdarg.h>
#include <stdio.h>

#include "kaspind_internal.h"
#include "kaspind_perf.h"
#include "kaspind_prof.h"
#include "kaspind_services.h"
#include "kaspind_vf.h"

#define PROF_LOG(lvl, fmt, ...) DVPP_COMM_LOG(lvl, fmt, ##__VA_ARGS__)

#define DVPP_PROF_ERR_PARAM QM_ERR_CODE(QM_ID_SYS, 3)
#define DVPP_PROF_ERR_NULL QM_ERR_CODE(QM_ID_SYS, 6)
#define DVPP_PROF_DUMP_MAX 0x40000u
#define DVPP_PROF_CHIP_VENC_NO_PROF 4u

static const char *const g_module_name[DVPP_PROF_ENGINE_NUM] = {"JPEGD", "JPEGE", "VPC", "VDEC", "VENC"};
static const u32 g_engine_type[DVPP_PROF_ENGINE_NUM] = {1, 3, 4, 0, 5};
// STARS node type of the engines whose rows are computed here.
static const u32 g_stars_type[3] = {DVPP_NODE_JPEGD, DVPP_NODE_JPEGE, DVPP_NODE_VPC};

static dvpp_profiling_fn g_dvpp_profiling_fn[DVPP_PROF_ENGINE_NUM];
static osal_spinlock_t g_prof_fn_spin_lock;

#define ACC(name) static u64 name[DVPP_PROF_DEV_NUM][DVPP_PROF_VF_NUM][DVPP_PROF_ENGINE_NUM]
ACC(g_init_time);
ACC(g_last_time_stamp);
ACC(g_vf_total_time);
ACC(g_total_task);
ACC(g_last_task_cnt);
// Written by VF compute sharing from its own load step on, which comes
// before profiling starts: atomic words rather than the spin lock.
ACC(g_vf_core_bitmap);

static const char g_util_header[] =
    "time_stamp(s):time_stamp(ns) dvpp_id engine_type engine_id all_time all_frame all_utilization proc_time "
    "proc_frame proc_utilization last_time last_frame\n";

// ---------------------------------------------------------------- text
int dvpp_prof_append(char *buf, u32 len, u32 *pos, const char *fmt, ...)
{
    if (buf == NULL || *pos >= len)
        return -2;
    u32 left = len - *pos;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *pos, left, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[*pos] = '\0';
        return -1;
    }
    if ((u32)n >= left) {
        buf[*pos] = '\0';
        return -2;
    }
    *pos += (u32)n;
    return n;
}

// ---------------------------------------------------------------- registration
void dvpp_comm_register_profiling(u32 engine, dvpp_profiling_fn fn)
{
    if (engine >= DVPP_PROF_ENGINE_NUM) {
        PROF_LOG(3, "dvpp_profiling_id = %u is out of range, should be (0, %u)", engine, DVPP_PROF_ENGINE_NUM);
        return;
    }
    osal_spin_lock(&g_prof_fn_spin_lock);
    g_dvpp_profiling_fn[engine] = fn;
    osal_spin_unlock(&g_prof_fn_spin_lock);
}
EXPORT_SYMBOL(dvpp_comm_register_profiling);

void dvpp_comm_unregister_profiling(u32 engine)
{
    dvpp_comm_register_profiling(engine, NULL);
}
EXPORT_SYMBOL(dvpp_comm_unregister_profiling);

void update_prof_core_bitmap(u32 engine, u32 dev_id, u32 vf_id, u32 bitmap)
{
    if (engine >= DVPP_PROF_ENGINE_NUM || dev_id >= DVPP_PROF_DEV_NUM || vf_id >= DVPP_PROF_VF_NUM)
        return;
    __atomic_store_n(&g_vf_core_bitmap[dev_id][vf_id][engine], (u64)bitmap, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(update_prof_core_bitmap);

// ---------------------------------------------------------------- rows from STARS counters
static u32 prof_task_cnt(u32 t, u32 d) { return dvpp_get_task_cnt(t, d); }
static u32 prof_busy_cnt(u32 t, u32 d, u32 v) { return dvpp_get_busy_cnt(t, d, v); }
static u32 prof_core_util(u32 t, u32 d, u32 v) { return dvpp_get_stars_core_utilization(t, d, v); }
static u32 prof_vf_ratio(u32 d, u32 v) { return dvpp_get_vf_tocken_ratio(d, v); }

static u32 prof_core_bitmap(u32 d, u32 v, u32 e)
{
    return (u32)__atomic_load_n(&g_vf_core_bitmap[d][v][e], __ATOMIC_RELAXED);
}

static u64 prof_now_ms(void)
{
    osal_timespec64_t ts;
    osal_ktime_get_raw_ts64(&ts);
    return dvpp_ms_of_ts(ts.tv_sec, ts.tv_nsec);
}

// The rows of engine e (0 to 2) for device d and VF v; called under the
// spin lock, which also orders the accumulator updates of concurrent
// requests.
static void prof_stars_rows(u32 e, u32 d, u32 v, bool first, struct dvpp_prof_util_result *res)
{
    const u32 t = g_stars_type[e];
    const u64 now = prof_now_ms();
    const u32 bitmap = prof_core_bitmap(d, v, e);
    struct dvpp_prof_util_row stat = {};

    if (first) {
        g_init_time[d][v][e] = now;
        g_last_time_stamp[d][v][e] = now;
        g_vf_total_time[d][v][e] = 0;
        g_total_task[d][v][e] = 0;
        g_last_task_cnt[d][v][e] = prof_task_cnt(t, d);
    } else {
        u32 ratio = prof_vf_ratio(d, v);
        if (ratio == 0) {
            PROF_LOG(7, "vf_ratio is 0!");
            goto rows;
        }
        u32 c = prof_task_cnt(t, d);
        // The counter wraps at 32 bits: the difference modulo 2^32 is the
        // number of tasks since the last reading.
        u32 delta = c - (u32)g_last_task_cnt[d][v][e];
        g_last_task_cnt[d][v][e] = c;
        g_total_task[d][v][e] += delta;

        u32 n = (u32)hweight32(bitmap);
        if (n == 0) {
            PROF_LOG(7, "vf_core_num is 0!");
            goto rows;
        }
        u32 u = prof_core_util(t, d, v);
        stat.proc_utilization = u;
        u64 proc_frame = 0;
        if (v == 0) {
            proc_frame = delta / n;
        } else {
            u64 sum = 0;
            for (u32 w = 1; w < DVPP_PROF_VF_NUM; w++)
                sum += (u64)prof_core_util(t, d, w) * (u32)hweight32(prof_core_bitmap(d, w, e));
            proc_frame = sum != 0 ? (u64)u * delta / sum : 0;
        }
        if (proc_frame == 0 && u != 0)
            proc_frame = 1;
        stat.proc_frame = (u32)proc_frame;
        stat.all_frame = (u32)(g_total_task[d][v][e] / n);

        u64 elapsed = now - g_last_time_stamp[d][v][e];
        stat.proc_time = elapsed;
        g_last_time_stamp[d][v][e] = now;
        g_vf_total_time[d][v][e] += (u64)prof_busy_cnt(t, d, v) * elapsed / 4000;

        stat.all_time = g_vf_total_time[d][v][e] * 100 / n / ratio / 1000;
        u64 span = now - g_init_time[d][v][e];
        u64 all_util = span != 0 ? stat.all_time * 100 / span : 0;
        if (all_util == 0)
            all_util = stat.all_time != 0 ? 1 : 0;
        stat.all_utilization = (u32)(all_util > 100 ? 100 : all_util);
    }
rows:
    res->row_num = 0;
    for (u32 bit = 0; bit < 32 && res->row_num < DVPP_PROF_ROW_MAX; bit++) {
        if (!(bitmap & (1u << bit)))
            continue;
        struct dvpp_prof_util_row *row = &res->rows[res->row_num++];
        *row = stat;
        row->dvpp_id = 0;
        row->engine_id = bit;
    }
}

// Gathers engine e's rows under the spin lock; false when the engine is
// skipped (a failing callback).
static bool prof_gather(u32 e, u32 d, u32 v, bool first, struct dvpp_prof_util_result *res)
{
    int ret = 0;

    res->row_num = 0;
    osal_spin_lock(&g_prof_fn_spin_lock);
    if (e < 3) {
        prof_stars_rows(e, d, v, first, res);
    } else if (g_dvpp_profiling_fn[e] != NULL) {
        ret = g_dvpp_profiling_fn[e](res, d, v, first ? 1u : 0u);
    }
    osal_spin_unlock(&g_prof_fn_spin_lock);
    if (ret != 0) {
        if (e == 4 && kaspind_sys_chip_type() == DVPP_PROF_CHIP_VENC_NO_PROF)
            PROF_LOG(7, "venc not support profiling.");
        else
            PROF_LOG(3, "get profiling data from [%s] failed.", g_module_name[e]);
        return false;
    }
    // A callback's count never reaches past its 64 rows.
    if (res->row_num > DVPP_PROF_ROW_MAX)
        res->row_num = DVPP_PROF_ROW_MAX;
    return true;
}

int dvpp_profile_func(struct dvpp_profile_req *req)
{
    u32 d = 0;
    u32 v = 0;

    if (req == NULL) {
        PROF_LOG(3, "invalid param!");
        return DVPP_PROF_EINVAL;
    }
    if (dvpp_calc_dev_id_to_pf_vf_id(req->device_id, req->vf_id, &d, &v) != 0) {
        PROF_LOG(3, "invalid param!");
        return DVPP_PROF_EINVAL;
    }
    req->device_id = d;
    req->vf_id = v;
    if (d >= DVPP_PROF_DEV_NUM) {
        PROF_LOG(3, "device_id = %u is out of range [0, %u)!", d, DVPP_PROF_DEV_NUM);
        return DVPP_PROF_EINVAL;
    }
    if (v >= DVPP_PROF_VF_NUM) {
        PROF_LOG(3, "vf_id = %u is out of range [0, %u)!", v, DVPP_PROF_VF_NUM);
        return DVPP_PROF_EINVAL;
    }
    if (req->buf == NULL) {
        PROF_LOG(3, "buffer_addr is NULL!");
        return DVPP_PROF_EINVAL;
    }

    const bool first = (req->flags & DVPP_PROF_FLAG_FIRST) != 0;
    char *buf = req->buf;
    const u32 len = req->buf_len;
    u32 pos = 0;
    if (len > 0)
        buf[0] = '\0';
    if (first) {
        int ret = dvpp_prof_append(buf, len, &pos, "%s", g_util_header);
        if (ret < 0) {
            PROF_LOG(3, "ret = %d. Write to buffer failed!", ret);
            PROF_LOG(3, "ret = %d. Write to buffer failed!", -1);
            return DVPP_PROF_EINVAL;
        }
    }

    struct dvpp_prof_util_result *res = (struct dvpp_prof_util_result *)kzalloc(sizeof(*res), GFP_KERNEL);
    if (res == NULL)
        return DVPP_PROF_EINVAL;
    int result = 0;
    for (u32 e = 0; e < DVPP_PROF_ENGINE_NUM && result == 0; e++) {
        if (!prof_gather(e, d, v, first, res))
            continue;
        osal_timespec64_t ts;
        osal_ktime_get_raw_ts64(&ts);
        for (u32 r = 0; r < res->row_num; r++) {
            const struct dvpp_prof_util_row *row = &res->rows[r];
            int ret = dvpp_prof_append(buf, len, &pos, "%ld:%09ld %u %u %u %llu %u %u %llu %u %u %u %u\n",
                                       (long)ts.tv_sec, ts.tv_nsec, row->dvpp_id, g_engine_type[e],
                                       row->engine_id, (unsigned long long)row->all_time, row->all_frame,
                                       row->all_utilization, (unsigned long long)row->proc_time,
                                       row->proc_frame, row->proc_utilization, row->last_time, row->last_frame);
            if (ret < 0) {
                PROF_LOG(3, "ret = %d. Write to buffer failed!", ret);
                PROF_LOG(3, "dvpp print [%s] profiling data failed.", g_module_name[e]);
                result = DVPP_PROF_EINVAL;
                break;
            }
        }
    }
    kfree(res);
    if (result != 0)
        return result;
    PROF_LOG(6, "\n%s\n", buf);
    return (int)pos;
}
EXPORT_SYMBOL(dvpp_profile_func);

// ---------------------------------------------------------------- dump entry
u32 dvpp_profiling_dump_info(u32 mod_id, void *buf, u64 len)
{
    if (buf == NULL) {
        PROF_LOG(3, "buffer_addr is NULL");
        return DVPP_PROF_ERR_NULL;
    }
    if (len > DVPP_PROF_DUMP_MAX) {
        PROF_LOG(3, "buffer_len=%lu is invalid", (unsigned long)len);
        return DVPP_PROF_ERR_PARAM;
    }
    char *text = (char *)buf;
    switch (mod_id) {
    case QM_ID_VDEC:
        return (u32)dvpp_profiling_vdec_dump_info(text, len);
    case QM_ID_VPC:
        return (u32)dvpp_profiling_vpc_dump_info(text, len);
    case QM_ID_VENC:
        return (u32)dvpp_profiling_venc_dump_info(text, len);
    case QM_ID_JPEGE:
        return (u32)dvpp_profiling_jpege_dump_info(text, len);
    case QM_ID_JPEGD:
        return (u32)dvpp_profiling_jpegd_dump_info(text, len);
    default:
        PROF_LOG(3, "mod_id:(%u) invalid!", mod_id);
        return DVPP_PROF_ERR_PARAM;
    }
}

// ---------------------------------------------------------------- start and stop
static u32 prof_count_chip(const struct dvpp_subsys_info *t, u32 chip)
{
    u32 n = 0;
    for (u32 i = 0; i < t->module_num && i < DVPP_MODULE_MAX; i++)
        if (t->module_info[i].chip_id == chip)
            n++;
    return n;
}

static u32 prof_all_cores(u32 count) { return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1; }

static void prof_init_bitmaps(void)
{
    struct dvpp_device_info *info = dvpp_comm_get_device_info();
    if (info == NULL)
        return;
    const struct dvpp_subsys_info *tables[3] = {&info->jpegd_info, &info->jpege_info, &info->vpc_info};
    for (u32 e = 0; e < 3; e++)
        for (u32 chip = 0; chip < DVPP_PROF_DEV_NUM; chip++)
            __atomic_store_n(&g_vf_core_bitmap[chip][0][e], (u64)prof_all_cores(prof_count_chip(tables[e], chip)),
                             __ATOMIC_RELAXED);
}

typedef void (*sys_dump_reg_fn)(u32 (*fn)(u32, void *, u64));
typedef void (*sys_dump_unreg_fn)(void);

static int prof_sys_dump_register(void)
{
    void **t = dvpp_sys_table();
    if (t == NULL || t[SYS_REGIST_DVPP_DUMP_INFO] == NULL) {
        PROF_LOG(3, "sys_regist_dvpp_dump_info is null");
        return -1;
    }
    ((sys_dump_reg_fn)t[SYS_REGIST_DVPP_DUMP_INFO])(dvpp_profiling_dump_info);
    return 0;
}

static void prof_sys_dump_unregister(void)
{
    void **t = dvpp_sys_table();
    if (t != NULL && t[SYS_UNREGIST_DVPP_DUMP_INFO] != NULL)
        ((sys_dump_unreg_fn)t[SYS_UNREGIST_DVPP_DUMP_INFO])();
}

int dvpp_comm_profiling_init(void)
{
    prof_init_bitmaps();
    int ret = osal_spin_lock_init(&g_prof_fn_spin_lock);
    if (ret != 0)
        return ret;
    ret = dvpp_profile_vpc_init();
    if (ret != 0)
        goto spin;
    ret = dvpp_profile_vdec_init();
    if (ret != 0)
        goto vpc;
    ret = dvpp_profile_venc_init();
    if (ret != 0)
        goto vdec;
    ret = prof_sys_dump_register();
    if (ret != 0)
        goto venc;
    return 0;
venc:
    dvpp_profile_venc_exit();
vdec:
    dvpp_profile_vdec_exit();
vpc:
    dvpp_profile_vpc_exit();
spin:
    osal_spin_lock_destroy(&g_prof_fn_spin_lock);
    return ret;
}

void dvpp_comm_profiling_exit(void)
{
    prof_sys_dump_unregister();
    dvpp_profile_venc_exit();
    dvpp_profile_vdec_exit();
    dvpp_profile_vpc_exit();
    osal_spin_lock_destroy(&g_prof_fn_spin_lock);
}
