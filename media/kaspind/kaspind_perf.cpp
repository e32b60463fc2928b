// Engine performance, status and utilisation registries. One record per
// engine holds the callbacks its module registered; a sleeping lock guards
// the records and is held while a callback is called, so a callback is
// never cleared under its caller.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_perf.h"
#include "kaspind_services.h"
#include "ulvaris.h"

#define DVPP_PERF_ERR_PARAM QM_ERR_CODE(QM_ID_SYS, 3)
#define DVPP_PERF_ERR_NULL QM_ERR_CODE(QM_ID_SYS, 6)

struct dvpp_performance_func {
    struct dvpp_performance_ops ops;
    dvpp_get_status_fn get_status;
    dvpp_get_limited_core_num_fn get_limited_core_num;
};

static struct dvpp_performance_func g_dvpp_performance_func[DVPP_ENGINE_NUM];
static osal_mutex_t g_dvpp_performance_export_func_mutex;

static const char *const g_dvpp_mod_name[DVPP_ENGINE_NUM] = {"Jpegd", "Jpege", "Vpc", "Vdec", "Venc"};

const char *dvpp_get_mod_name(u32 engine)
{
    return engine < DVPP_ENGINE_NUM ? g_dvpp_mod_name[engine] : "Unknown";
}

static void dvpp_perf_lock(void) { (void)osal_mutex_lock(&g_dvpp_performance_export_func_mutex); }
static void dvpp_perf_unlock(void) { osal_mutex_unlock(&g_dvpp_performance_export_func_mutex); }

// ---------------------------------------------------------------- registrations
void dvpp_comm_regist_performance_func(u32 engine, const struct dvpp_performance_ops *ops)
{
    if (ops == NULL || engine >= DVPP_ENGINE_NUM)
        return;
    dvpp_perf_lock();
    g_dvpp_performance_func[engine].ops = *ops;
    dvpp_perf_unlock();
}
EXPORT_SYMBOL(dvpp_comm_regist_performance_func);

void dvpp_comm_unregist_performance_func(u32 engine)
{
    if (engine >= DVPP_ENGINE_NUM)
        return;
    dvpp_perf_lock();
    memset(&g_dvpp_performance_func[engine].ops, 0, sizeof(g_dvpp_performance_func[engine].ops));
    dvpp_perf_unlock();
}
EXPORT_SYMBOL(dvpp_comm_unregist_performance_func);

void dvpp_comm_regist_get_status_func(u32 engine, dvpp_get_status_fn fn)
{
    if (fn == NULL || engine >= DVPP_ENGINE_NUM)
        return;
    dvpp_perf_lock();
    g_dvpp_performance_func[engine].get_status = fn;
    dvpp_perf_unlock();
}
EXPORT_SYMBOL(dvpp_comm_regist_get_status_func);

void dvpp_comm_unregist_get_status_func(u32 engine)
{
    if (engine >= DVPP_ENGINE_NUM)
        return;
    dvpp_perf_lock();
    g_dvpp_performance_func[engine].get_status = NULL;
    dvpp_perf_unlock();
}
EXPORT_SYMBOL(dvpp_comm_unregist_get_status_func);

void dvpp_comm_regist_get_limited_core_num_func(u32 engine, dvpp_get_limited_core_num_fn fn)
{
    if (fn == NULL || engine >= DVPP_ENGINE_NUM)
        return;
    dvpp_perf_lock();
    g_dvpp_performance_func[engine].get_limited_core_num = fn;
    dvpp_perf_unlock();
}
EXPORT_SYMBOL(dvpp_comm_regist_get_limited_core_num_func);

void dvpp_comm_unregist_get_limited_core_num_func(u32 engine)
{
    if (engine >= DVPP_ENGINE_NUM)
        return;
    dvpp_perf_lock();
    g_dvpp_performance_func[engine].get_limited_core_num = NULL;
    dvpp_perf_unlock();
}
EXPORT_SYMBOL(dvpp_comm_unregist_get_limited_core_num_func);

// ---------------------------------------------------------------- single getters (lock held)
static u32 dvpp_get_usage_rate(u32 engine, u32 dev_id, u32 vf_id, u32 rate)
{
    if (g_dvpp_performance_func[engine].ops.get_usage_rate == NULL) {
        DVPP_COMM_LOG(4, "mod_id:%d get_usage_rate is null", (int)engine);
        return rate;
    }
    return g_dvpp_performance_func[engine].ops.get_usage_rate(dev_id, vf_id);
}

static void dvpp_get_status(u32 engine, u8 status[DVPP_STATUS_ROWS])
{
    memset(status, 0, DVPP_STATUS_ROWS);
    if (g_dvpp_performance_func[engine].get_status == NULL) {
        DVPP_COMM_LOG(4, "mod_id:%d get_status is null", (int)engine);
        return;
    }
    g_dvpp_performance_func[engine].get_status(status);
}

// The usage rate under the chip rules: the video encoder reports no rate on
// chip type 4, the JPEG engines only exist on chip types 0, 4 and 5.
static u32 dvpp_get_chip_usage_rate(u32 engine, u32 dev_id, u32 vf_id, u32 rate)
{
    u32 chip_type = kaspind_sys_chip_type();

    if (engine == DVPP_ENGINE_VENC && chip_type == 4)
        return 0xFFFFFFFFu;
    if ((engine == DVPP_ENGINE_JPEGD || engine == DVPP_ENGINE_JPEGE) && chip_type != 0 && chip_type != 4 &&
        chip_type != 5)
        return 0;
    return dvpp_get_usage_rate(engine, dev_id, vf_id, rate);
}

// ---------------------------------------------------------------- device-manager queries
u32 dvpp_get_dvpp_status(u32 dev_id, u8 *dvpp_status)
{
    static const u32 cols[] = {DVPP_ENGINE_VDEC, DVPP_ENGINE_VPC, DVPP_ENGINE_VENC};
    u32 dev_num = READ_ONCE(g_device_num);

    if (dvpp_status == NULL) {
        DVPP_COMM_LOG(3, "dvpp_status is null");
        return DVPP_PERF_ERR_NULL;
    }
    if (dev_id >= dev_num) {
        DVPP_COMM_LOG(3, "device_id: %d is out of range [0, %d)", (int)dev_id, (int)dev_num);
        return DVPP_PERF_ERR_PARAM;
    }
    dvpp_perf_lock();
    for (u32 c = 0; c < ARRAY_SIZE(cols); c++) {
        u8 status[DVPP_STATUS_ROWS];

        dvpp_get_status(cols[c], status);
        for (u32 k = 0; k < DVPP_STATUS_ROWS; k++)
            dvpp_status[k * DVPP_STATUS_COLS + c] = status[k];
    }
    dvpp_perf_unlock();
    return 0;
}
EXPORT_SYMBOL(dvpp_get_dvpp_status);

u32 dvpp_get_dvpp_utilization(u32 dev_id, u32 vf_id, u32 *dvpp_ratio)
{
    // Where each engine's rate goes in the record, in the order they are read.
    static const struct {
        u32 engine;
        u32 place;
    } order[] = {{DVPP_ENGINE_VPC, 1}, {DVPP_ENGINE_VENC, 2}, {DVPP_ENGINE_VDEC, 0},
                 {DVPP_ENGINE_JPEGD, 4}, {DVPP_ENGINE_JPEGE, 3}};
    u32 dev_num = READ_ONCE(g_device_num);

    if (dvpp_ratio == NULL) {
        DVPP_COMM_LOG(3, "dvpp_ratio is null");
        return DVPP_PERF_ERR_NULL;
    }
    if (dev_id >= dev_num) {
        DVPP_COMM_LOG(3, "device_id: %u is out of range [0, %u)", dev_id, dev_num);
        return DVPP_PERF_ERR_PARAM;
    }
    if (vf_id >= DVPP_PERF_VF_MAX) {
        DVPP_COMM_LOG(3, "vf_id: %u is out of range [0, %u)", vf_id, DVPP_PERF_VF_MAX);
        return DVPP_PERF_ERR_PARAM;
    }
    dvpp_perf_lock();
    for (u32 i = 0; i < ARRAY_SIZE(order); i++)
        dvpp_ratio[order[i].place] =
            dvpp_get_chip_usage_rate(order[i].engine, dev_id, vf_id, dvpp_ratio[order[i].place]);
    dvpp_perf_unlock();
    return 0;
}
EXPORT_SYMBOL(dvpp_get_dvpp_utilization);

// ---------------------------------------------------------------- load and unload
int dvpp_performance_init(void)
{
    int ret = osal_mutex_init(&g_dvpp_performance_export_func_mutex);

    if (ret != 0) {
        DVPP_COMM_LOG(3, "performance init export func lock fail: 0x%x", (u32)ret);
        return ret;
    }
    return 0;
}

void dvpp_performance_deinit(void)
{
    osal_mutex_destroy(&g_dvpp_performance_export_func_mutex);
    memset(g_dvpp_performance_func, 0, sizeof(g_dvpp_performance_func));
}
