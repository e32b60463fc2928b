// Management features of the low-power module: 21 get/set device-info
// features registered with the device manager, their call statistics and
// the periodic print of the counters on CPU 0.
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/timer.h>

#include "cadwenor.h"
#include "ilvaron_internal.h"

#define LPM_DSMI_SET_INFO 0x60043U
#define LPM_DSMI_GET_INFO 0x6003FU
#define LPM_DSMI_FILTER_MAIN_CMD 0x8U
#define LPM_DSMI_FEATURE_NUM 21U
#define LPM_DSMI_STATS_NUM 37U
#define LPM_DSMI_FILTER_LEN 40U
#define LPM_DSMI_REQ_LEN 24U
#define LPM_DSMI_ANSWER_LEN 4U
#define LPM_STATS_PERIOD_JIFFIES 150000UL
#define LPM_STATS_LINE_LEN 256U
#define LPM_STATS_PER_LINE 4U

// Request of every handler.
struct lpm_dsmi_req {
    u32 dev_id;
    u32 sub_cmd;
    u64 buf;
    u32 buf_len;
    u32 rsv;
};
static_assert(sizeof(struct lpm_dsmi_req) == LPM_DSMI_REQ_LEN, "feature request");

typedef int (*lpm_get_fn)(u32 dev_id, u64 buf, u32 buf_len, u32 *out);
typedef int (*lpm_set_fn)(u32 dev_id, u64 buf, u32 buf_len);

// ---------------------------------------------------------------- statistics
struct lpm_dsmi_stat {
    const char *name;
    unsigned long long calls;
    unsigned long long failures;
};

static struct {
    u8 dirty;
    struct lpm_dsmi_stat slot[LPM_DSMI_STATS_NUM];
} g_dsmi_stats = {0,
                  {{"setTops", 0, 0},
                   {"setLptest", 0, 0},
                   {"setIdleSwitch", 0, 0},
                   {"getAicVoltCurr", 0, 0},
                   {"getHybridVoltCurr", 0, 0},
                   {"getCpuVoltCurr", 0, 0},
                   {"getDdrVoltCurr", 0, 0},
                   {"getAcgCnt", 0, 0},
                   {"getIdleStatus", 0, 0},
                   {"getCurrentTops", 0, 0},
                   {"getAllTops", 0, 0},
                   {"getAicFreqReduc", 0, 0},
                   {"getPower", 0, 0},
                   {"setSocStress", 0, 0},
                   {"getAicCpm", 0, 0},
                   {"getBusCpm", 0, 0},
                   {"setSocStressInner", 0, 0},
                   {"getAicCpmInner", 0, 0},
                   {"getBusCpmInner", 0, 0},
                   {"getStressFreqVoltInner", 0, 0},
                   {"getLptest", 0, 0},
                   {"getTempDdr", 0, 0},
                   {"getTempDdrThold", 0, 0},
                   {"getTempSocThold", 0, 0},
                   {"getTempSocMinThold", 0, 0},
                   {"setSuspend", 0, 0},
                   {"getLpStatus", 0, 0},
                   {"getFreq", 0, 0},
                   {"getTemp", 0, 0},
                   {"getVrdInfo", 0, 0},
                   {"getBistInfo", 0, 0},
                   {"setBistInfo", 0, 0},
                   {"getSensorInfo", 0, 0},
                   {"getVolt", 0, 0},
                   {"halSetSocStress", 0, 0},
                   {"halGetAicCpm", 0, 0},
                   {"halGetBusCpm", 0, 0}}};

// Handlers run in the manager's request context while the timer reads on
// CPU 0, without a lock: the words are accessed whole (relaxed atomics).
static void lpm_dsmi_update_statistics(int result, u32 slot)
{
    __atomic_store_n(&g_dsmi_stats.dirty, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&g_dsmi_stats.slot[slot].calls, 1, __ATOMIC_RELAXED);
    if (result != 0 && result != -EOPNOTSUPP)
        __atomic_fetch_add(&g_dsmi_stats.slot[slot].failures, 1, __ATOMIC_RELAXED);
}

static void lpm_statistics_show_invoking_info(void)
{
    static const char prefix[] = "lpm dsmi_stats:";
    char line[LPM_STATS_LINE_LEN];
    u32 used = 0;
    strscpy(line, prefix, sizeof(line));
    used = sizeof(prefix) - 1;
    for (u32 i = 0; i < LPM_DSMI_STATS_NUM; i++) {
        const struct lpm_dsmi_stat *s = &g_dsmi_stats.slot[i];
        u32 room = LPM_STATS_LINE_LEN - 1 - used;
        int ret = snprintf(line + used, room + 1, " %s(0x%llx,0x%llx)", s->name,
                           __atomic_load_n(&s->calls, __ATOMIC_RELAXED),
                           __atomic_load_n(&s->failures, __ATOMIC_RELAXED));
        // A slot that does not fit is a formatting failure, as a bounded
        // formatter reports it; nothing is printed cut short.
        if (ret < 0 || (u32)ret > room) {
            lpm_err("snprintf_s failed, type=%u, offset=%u, ret=%d\n", i, used, ret < 0 ? ret : -1);
            return;
        }
        used += (u32)ret;
        if (i % LPM_STATS_PER_LINE == LPM_STATS_PER_LINE - 1 || i == LPM_DSMI_STATS_NUM - 1) {
            lpm_info("%s\n", line);
            line[0] = '\0';
            used = 0;
        }
    }
    __atomic_store_n(&g_dsmi_stats.dirty, 0, __ATOMIC_RELAXED);
}

static struct timer_list stats_timer;

static void lpm_statistics_timer_handle(struct timer_list *t)
{
    if (__atomic_load_n(&g_dsmi_stats.dirty, __ATOMIC_RELAXED))
        lpm_statistics_show_invoking_info();
    t->expires = jiffies + LPM_STATS_PERIOD_JIFFIES;
    add_timer_on(t, 0);
}

static bool stats_timer_ready;

static void lpm_statistics_cfg_init(void)
{
    // A post-suspend without its suspend-prepare finds the timer still
    // armed: it is stopped before it is set up again.
    if (stats_timer_ready)
        del_timer_sync(&stats_timer);
    timer_setup(&stats_timer, lpm_statistics_timer_handle, 0);
    stats_timer_ready = true;
    stats_timer.expires = jiffies + LPM_STATS_PERIOD_JIFFIES;
    add_timer_on(&stats_timer, 0);
}

int lpm_statistics_probe(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    lpm_statistics_cfg_init();
    lpm_info("lpm statistics probe success\n");
    return 0;
}

int lpm_statistics_remove(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    del_timer_sync(&stats_timer);
    stats_timer_ready = false;
    lpm_info("lpm statistics remove success\n");
    return 0;
}

void lpm_statistics_suspend_prepare(void)
{
    del_timer_sync(&stats_timer);
    lpm_info("lpm statistics suspend prepare success\n");
}

void lpm_statistics_post_suspend(void)
{
    lpm_statistics_cfg_init();
    lpm_info("lpm statistics resume success\n");
}

// ---------------------------------------------------------------- wrappers
static int lpm_dsmi_get_info(const char *in, u32 in_len, char *out, u32 out_len, u32 slot, lpm_get_fn fn)
{
    if (!in || in_len != LPM_DSMI_REQ_LEN) {
        lpm_err("get device info failed, input char is NULL or in_len is wrong, in_len=%u\n", in_len);
        return -EINVAL;
    }
    if (!out || out_len != LPM_DSMI_ANSWER_LEN) {
        lpm_err("get device info failed, output char is NULL or out_len is wrong, out_len=%u\n", out_len);
        return -EINVAL;
    }
    struct lpm_dsmi_req req;
    memcpy(&req, in, sizeof(req));
    u32 answer = 0;
    int ret = fn(req.dev_id, req.buf, req.buf_len, &answer);
    lpm_dsmi_update_statistics(ret, slot);
    if (ret == -EOPNOTSUPP)
        return ret;
    if (ret != 0) {
        lpm_err("get device info failed, ret=%d, dev_id=%u, sub_cmd=%u\n", ret, req.dev_id, req.sub_cmd);
        return ret;
    }
    memcpy(out, &answer, sizeof(answer));
    return 0;
}

static int lpm_dsmi_set_info(const char *in, u32 in_len, u32 slot, lpm_set_fn fn)
{
    if (!in || in_len != LPM_DSMI_REQ_LEN) {
        lpm_err("set device info failed, input char is NULL or in_len is wrong, in_len=%u\n", in_len);
        return -EINVAL;
    }
    struct lpm_dsmi_req req;
    memcpy(&req, in, sizeof(req));
    int ret = fn(req.dev_id, req.buf, req.buf_len);
    lpm_dsmi_update_statistics(ret, slot);
    if (ret != 0 && ret != -EOPNOTSUPP)
        lpm_err("set device info failed, ret=%d, dev_id=%u, sub_cmd=%u\n", ret, req.dev_id, req.sub_cmd);
    return ret;
}

// ---------------------------------------------------------------- inner routines
// Settings and queries of other chips: not supported here.
#define LPM_SET_UNSUPPORTED(fn)                      \
    static int fn(u32 dev_id, u64 buf, u32 buf_len) \
    {                                                \
        (void)dev_id;                                \
        (void)buf;                                   \
        (void)buf_len;                               \
        return -EOPNOTSUPP;                          \
    }
#define LPM_GET_UNSUPPORTED(fn)                               \
    static int fn(u32 dev_id, u64 buf, u32 buf_len, u32 *out) \
    {                                                         \
        (void)dev_id;                                         \
        (void)buf;                                            \
        (void)buf_len;                                        \
        (void)out;                                            \
        return -EOPNOTSUPP;                                   \
    }

LPM_SET_UNSUPPORTED(lpm_profile_set_tops)
LPM_SET_UNSUPPORTED(lpm_idle_set_switch)
LPM_SET_UNSUPPORTED(lpm_set_soc_stress)
LPM_GET_UNSUPPORTED(lpm_volt_current_get_aicore)
LPM_GET_UNSUPPORTED(lpm_volt_current_get_hybrid)
LPM_GET_UNSUPPORTED(lpm_volt_current_get_morvain)
LPM_GET_UNSUPPORTED(lpm_volt_current_get_ddr)
LPM_GET_UNSUPPORTED(lpm_get_acg_cnt)
LPM_GET_UNSUPPORTED(lpm_idle_get_status)
LPM_GET_UNSUPPORTED(lpm_profile_get_tops)
LPM_GET_UNSUPPORTED(lpm_profile_get_tops_detail)
LPM_GET_UNSUPPORTED(lpm_power_get_info)
LPM_GET_UNSUPPORTED(lpm_get_aicore_cpm)
LPM_GET_UNSUPPORTED(lpm_get_bus_cpm)
LPM_GET_UNSUPPORTED(lpm_get_stress_freq_volt)

static int lpm_dsmi_set_lptest(u32 dev_id, u64 buf, u32 buf_len)
{
    (void)dev_id;
    (void)buf;
    (void)buf_len;
    return 0;
}

static int lpm_dsmi_get_lptest(u32 dev_id, u64 buf, u32 buf_len, u32 *out)
{
    (void)dev_id;
    (void)buf;
    (void)buf_len;
    (void)out;
    return 0;
}

// ---------------------------------------------------------------- handlers
#define LPM_GET_HANDLER(name, slot, fn)                                             \
    static int name(void *feature, char *in, u32 in_len, char *out, u32 out_len) \
    {                                                                               \
        (void)feature;                                                              \
        return lpm_dsmi_get_info(in, in_len, out, out_len, slot, fn);               \
    }
#define LPM_SET_HANDLER(name, slot, fn)                                             \
    static int name(void *feature, char *in, u32 in_len, char *out, u32 out_len) \
    {                                                                               \
        (void)feature;                                                              \
        (void)out;                                                                  \
        (void)out_len;                                                              \
        return lpm_dsmi_set_info(in, in_len, slot, fn);                             \
    }

LPM_SET_HANDLER(lpm_dsmi_set_tops, 0, lpm_profile_set_tops)
LPM_SET_HANDLER(lpm_dsmi_set_lptest_info, 1, lpm_dsmi_set_lptest)
LPM_SET_HANDLER(lpm_dsmi_set_idle_switch, 2, lpm_idle_set_switch)
LPM_SET_HANDLER(lpm_dsmi_set_soc_stress, 13, lpm_set_soc_stress)
LPM_GET_HANDLER(lpm_dsmi_get_volt_current_aicore, 3, lpm_volt_current_get_aicore)
LPM_GET_HANDLER(lpm_dsmi_get_volt_current_hybrid, 4, lpm_volt_current_get_hybrid)
LPM_GET_HANDLER(lpm_dsmi_get_volt_current_morvain, 5, lpm_volt_current_get_morvain)
LPM_GET_HANDLER(lpm_dsmi_get_volt_current_ddr, 6, lpm_volt_current_get_ddr)
LPM_GET_HANDLER(lpm_dsmi_get_acg_cnt, 7, lpm_get_acg_cnt)
LPM_GET_HANDLER(lpm_dsmi_get_idle_status, 8, lpm_idle_get_status)
LPM_GET_HANDLER(lpm_dsmi_get_current_tops, 9, lpm_profile_get_tops)
LPM_GET_HANDLER(lpm_dsmi_get_all_tops, 10, lpm_profile_get_tops_detail)
LPM_GET_HANDLER(lpm_dsmi_get_aicore_freq_adj_cause, 11, lpm_aic_freq_get_adj_cause)
LPM_GET_HANDLER(lpm_dsmi_get_power_info, 12, lpm_power_get_info)
LPM_GET_HANDLER(lpm_dsmi_get_aic_acg_cpm, 17, lpm_get_aicore_cpm)
LPM_GET_HANDLER(lpm_dsmi_get_bus_acg_cpm, 18, lpm_get_bus_cpm)
LPM_GET_HANDLER(lpm_dsmi_get_stress_freq_volt, 19, lpm_get_stress_freq_volt)
LPM_GET_HANDLER(lpm_dsmi_get_lptest_info, 20, lpm_dsmi_get_lptest)

// ---------------------------------------------------------------- features
// Sub command and filter slot of every feature.
struct lpm_dsmi_sub_cmd {
    u32 sub_cmd;
    u32 slot;
};
static const struct lpm_dsmi_sub_cmd lpm_dsmi_get_sub_cmd_lp_list[LPM_DSMI_FEATURE_NUM] = {
    {0x7, 0},    {0x3E8, 1},  {0xB, 2},    {0x0, 3},    {0x1, 4},    {0x2, 5},    {0x3, 6},
    {0x4, 7},    {0x5, 8},    {0x8, 9},    {0x6, 10},   {0x9, 11},   {0xA, 12},   {0xC, 13},
    {0xD, 14},   {0xE, 15},   {0x101, 16}, {0x102, 17}, {0x103, 18}, {0x104, 19}, {0x3E9, 20},
};

static char g_dsmi_filter[LPM_DSMI_STATS_NUM][LPM_DSMI_FILTER_LEN];

static const char *lpm_dsmi_filter_of(u32 sub_cmd)
{
    for (u32 i = 0; i < LPM_DSMI_FEATURE_NUM; i++)
        if (lpm_dsmi_get_sub_cmd_lp_list[i].sub_cmd == sub_cmd)
            return g_dsmi_filter[lpm_dsmi_get_sub_cmd_lp_list[i].slot];
    return NULL;
}

struct lpm_feature_row {
    u32 main_cmd;
    u32 sub_cmd;
    u32 privilege;
    dms_feature_handler_t handler;
};

static const struct lpm_feature_row lpm_feature_rows[LPM_DSMI_FEATURE_NUM] = {
    {LPM_DSMI_SET_INFO, 0x7, 0x19, lpm_dsmi_set_tops},
    {LPM_DSMI_SET_INFO, 0x3E8, 0x19, lpm_dsmi_set_lptest_info},
    {LPM_DSMI_SET_INFO, 0xB, 0x19, lpm_dsmi_set_idle_switch},
    {LPM_DSMI_SET_INFO, 0xC, 0x19, lpm_dsmi_set_soc_stress},
    {LPM_DSMI_SET_INFO, 0x101, 0x19, lpm_dsmi_set_soc_stress},
    {LPM_DSMI_GET_INFO, 0x0, 0x17FF, lpm_dsmi_get_volt_current_aicore},
    {LPM_DSMI_GET_INFO, 0x1, 0x17FF, lpm_dsmi_get_volt_current_hybrid},
    {LPM_DSMI_GET_INFO, 0x2, 0x17FF, lpm_dsmi_get_volt_current_morvain},
    {LPM_DSMI_GET_INFO, 0x3, 0x17FF, lpm_dsmi_get_volt_current_ddr},
    {LPM_DSMI_GET_INFO, 0x4, 0x17FF, lpm_dsmi_get_acg_cnt},
    {LPM_DSMI_GET_INFO, 0x5, 0x17FF, lpm_dsmi_get_idle_status},
    {LPM_DSMI_GET_INFO, 0x8, 0x101F, lpm_dsmi_get_current_tops},
    {LPM_DSMI_GET_INFO, 0x6, 0x101F, lpm_dsmi_get_all_tops},
    {LPM_DSMI_GET_INFO, 0x9, 0x17FF, lpm_dsmi_get_aicore_freq_adj_cause},
    {LPM_DSMI_GET_INFO, 0xA, 0x17FF, lpm_dsmi_get_power_info},
    {LPM_DSMI_GET_INFO, 0xD, 0x17FF, lpm_dsmi_get_aic_acg_cpm},
    {LPM_DSMI_GET_INFO, 0xE, 0x17FF, lpm_dsmi_get_bus_acg_cpm},
    {LPM_DSMI_GET_INFO, 0x102, 0x17FF, lpm_dsmi_get_aic_acg_cpm},
    {LPM_DSMI_GET_INFO, 0x103, 0x17FF, lpm_dsmi_get_bus_acg_cpm},
    {LPM_DSMI_GET_INFO, 0x104, 0x17FF, lpm_dsmi_get_stress_freq_volt},
    {LPM_DSMI_GET_INFO, 0x3E9, 0x17FF, lpm_dsmi_get_lptest_info},
};

static struct dms_feature_def _feature_def[LPM_DSMI_FEATURE_NUM];
static struct dms_feature_def *_feature_table;
static u32 _feature_table_size;

static void _init_module_MODULE_LPM_DEVMNG(void)
{
    for (u32 i = 0; i < LPM_DSMI_FEATURE_NUM; i++) {
        const struct lpm_feature_row *r = &lpm_feature_rows[i];
        struct dms_feature_def *d = &_feature_def[i];
        memset(d, 0, sizeof(*d));
        d->owner = "[ILVARON]";
        d->main_cmd = r->main_cmd;
        d->sub_cmd = 0;
        d->filter = lpm_dsmi_filter_of(r->sub_cmd);
        d->proc_filter = "quastel";
        d->privilege = r->privilege;
        d->handler = r->handler;
    }
    _feature_table = _feature_def;
    _feature_table_size = LPM_DSMI_FEATURE_NUM;
    for (u32 i = 0; i < _feature_table_size; i++)
        if (dms_feature_register(&_feature_table[i]) != 0)
            break;
}

static void _exit_module_MODULE_LPM_DEVMNG(void)
{
    for (u32 i = 0; i < _feature_table_size; i++)
        if (dms_feature_unregister(&_feature_table[i]) != 0)
            break;
}

int lpm_dsmi_probe(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    memset(g_dsmi_filter, 0, sizeof(g_dsmi_filter));
    for (u32 i = 0; i < LPM_DSMI_FEATURE_NUM; i++) {
        const struct lpm_dsmi_sub_cmd *p = &lpm_dsmi_get_sub_cmd_lp_list[i];
        int ret = snprintf(g_dsmi_filter[p->slot], LPM_DSMI_FILTER_LEN, "main_cmd=0x%x,sub_cmd=0x%x",
                           LPM_DSMI_FILTER_MAIN_CMD, p->sub_cmd);
        if (ret < 0 || ret >= (int)LPM_DSMI_FILTER_LEN) {
            lpm_err("sprintf_s failed, ret=%d, main_cmd=0x%x, sub_cmd=0x%x\n", ret, LPM_DSMI_FILTER_MAIN_CMD,
                    p->sub_cmd);
            lpm_err("lpm dsmi init filter string failed, ret=%d\n", -1);
            return -1;
        }
    }
    _init_module_MODULE_LPM_DEVMNG();
    lpm_info("lpm devmng dsmi probe success\n");
    return 0;
}

int lpm_dsmi_remove(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    _exit_module_MODULE_LPM_DEVMNG();
    lpm_info("lpm devmng dsmi remove success\n");
    return 0;
}
