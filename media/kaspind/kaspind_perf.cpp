// Engine performance, status and utilisation registries. One record per
// engine holds the callbacks its module registered; a sleeping lock guards
// the records and is held while a callback is called, so a callback is
// never cleared under its caller. The lock is a static one: the device
// manager's commands are registered before this unit's load step runs, and
// a command (or an engine's registration) must find the lock whether or
// not that step has run or succeeded.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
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
static DEFINE_MUTEX(g_dvpp_performance_export_func_mutex);

static const char *const g_dvpp_mod_name[DVPP_ENGINE_NUM] = {"Jpegd", "Jpege", "Vpc", "Vdec", "Venc"};

const char *dvpp_get_mod_name(u32 engine)
{
    return engine < DVPP_ENGINE_NUM ? g_dvpp_mod_name[engine] : "Unknown";
}

static void dvpp_perf_lock(void) { mutex_lock(&g_dvpp_performance_export_func_mutex); }
static void dvpp_perf_unlock(void) { mutex_unlock(&g_dvpp_performance_export_func_mutex); }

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

static u32 dvpp_get_single_core_ratio(u32 engine, u32 dev_id, u32 core)
{
    if (g_dvpp_performance_func[engine].ops.get_single_core_ratio == NULL) {
        DVPP_COMM_LOG(4, "mod_id:%d get_single_core_ratio is null", (int)engine);
        return 0;
    }
    return g_dvpp_performance_func[engine].ops.get_single_core_ratio(dev_id, core);
}

static u32 dvpp_get_vf_id(u32 engine, u32 dev_id, u32 core)
{
    if (g_dvpp_performance_func[engine].ops.get_vf_id == NULL) {
        DVPP_COMM_LOG(4, "mod_id:%d get_vf_id is null", (int)engine);
        return 0;
    }
    return g_dvpp_performance_func[engine].ops.get_vf_id(dev_id, core);
}

static u32 dvpp_get_limited_core_num(u32 engine)
{
    if (g_dvpp_performance_func[engine].get_limited_core_num == NULL) {
        DVPP_COMM_LOG(4, "mod_id:%d get_limited_core_num is null", (int)engine);
        return 0;
    }
    return g_dvpp_performance_func[engine].get_limited_core_num();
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

// ---------------------------------------------------------------- /proc text
// Appended by the system module to its /proc file: the status block of
// device 0, then one utilisation block per device.
static void dvpp_performance_status_show(void *s)
{
    static const u32 engines[] = {DVPP_ENGINE_VDEC, DVPP_ENGINE_VPC, DVPP_ENGINE_VENC};
    u8 status[ARRAY_SIZE(engines)][DVPP_STATUS_ROWS];
    u32 limited[ARRAY_SIZE(engines)];

    dvpp_perf_lock();
    for (u32 i = 0; i < ARRAY_SIZE(engines); i++) {
        dvpp_get_status(engines[i], status[i]);
        limited[i] = dvpp_get_limited_core_num(engines[i]);
    }
    dvpp_perf_unlock();
    osal_seq_printf(s, "\n-----Device %d, Dvpp Status ------------------------------------\n", 0);
    osal_seq_printf(s, "%10s%10s%10s%10s\n", "Mod", "Status_0", "Status_1", "Status_2");
    for (u32 i = 0; i < ARRAY_SIZE(engines); i++) {
        if (limited[i] == 0)
            continue;
        osal_seq_printf(s, "%10s%10d%10d%10d\n", dvpp_get_mod_name(engines[i]), status[i][0], status[i][1],
                        status[i][2]);
    }
}

// Whether the chip type reports a ratio per core (else VF 0 only is shown
// and the JPEG engines are left out).
static bool dvpp_core_ratio_supported(u32 chip_type)
{
    return chip_type == 0 || chip_type == 4 || chip_type == 5 || chip_type == 6;
}

// The engine's average and the cores of device `dev_id` that belong to VF
// `vf_id`; nothing when the engine limits its cores to none. Lock held.
static void dvpp_core_ratio_show(void *s, u32 engine, u32 dev_id, u32 vf_id, u32 chip_type, u32 dev_num)
{
    u32 limited = dvpp_get_limited_core_num(engine);
    const char *name = dvpp_get_mod_name(engine);

    if (limited == 0)
        return;
    u32 usage = dvpp_get_chip_usage_rate(engine, dev_id, vf_id, 0);
    u32 per_dev = dev_num == 0 ? 0 : limited / dev_num;
    // These engines share one rate among their cores on these chips.
    bool shared = (engine == DVPP_ENGINE_VPC && chip_type >= 4 && chip_type <= 6) ||
                  ((engine == DVPP_ENGINE_JPEGD || engine == DVPP_ENGINE_JPEGE) && (chip_type == 4 || chip_type == 5));

    osal_seq_printf(s, "Average %s Core Ratio%10d\n", name, (int)usage);
    for (u32 core = 0; core < per_dev; core++) {
        if (dvpp_get_vf_id(engine, dev_id, core) != vf_id)
            continue;
        u32 ratio = shared ? usage : dvpp_get_single_core_ratio(engine, dev_id, core);
        osal_seq_printf(s, "%sCore %3d%10d\n", name, (int)core, (int)ratio);
    }
}

static void dvpp_performance_utilization_show(void *s, u32 dev_id, u32 dev_num)
{
    static const u32 pf_order[] = {DVPP_ENGINE_VDEC, DVPP_ENGINE_VPC, DVPP_ENGINE_VENC, DVPP_ENGINE_JPEGD,
                                   DVPP_ENGINE_JPEGE};
    static const u32 vf_order[] = {DVPP_ENGINE_VDEC, DVPP_ENGINE_VENC, DVPP_ENGINE_JPEGD, DVPP_ENGINE_JPEGE,
                                   DVPP_ENGINE_VPC};
    u32 chip_type = kaspind_sys_chip_type();
    bool supported = dvpp_core_ratio_supported(chip_type);
    u32 vf_num = supported ? DVPP_PERF_VF_MAX : 1;

    for (u32 vf = 0; vf < vf_num; vf++) {
        const u32 *order = vf == 0 ? pf_order : vf_order;

        osal_seq_printf(s, "\n-----Device %u, VF %u Dvpp Utilization Ratio-------------\n", dev_id, vf);
        dvpp_perf_lock();
        for (u32 i = 0; i < DVPP_ENGINE_NUM; i++) {
            bool jpeg = order[i] == DVPP_ENGINE_JPEGD || order[i] == DVPP_ENGINE_JPEGE;
            if (jpeg && !supported)
                continue;
            dvpp_core_ratio_show(s, order[i], dev_id, vf, chip_type, dev_num);
        }
        dvpp_perf_unlock();
    }
}

void dvpp_performance_proc_show(void *s)
{
    u32 dev_num = READ_ONCE(g_device_num);

    if (s == NULL)
        return;
    dvpp_performance_status_show(s);
    for (u32 dev = 0; dev < dev_num; dev++)
        dvpp_performance_utilization_show(s, dev, dev_num);
}

// ---------------------------------------------------------------- load and unload
typedef void (*dvpp_sys_regist_proc_show_fn)(void *show);
typedef void (*dvpp_sys_unregist_proc_show_fn)(void);

static void dvpp_performance_unregist_proc_show(void)
{
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);

    if (t != NULL && t[SYS_UNREGIST_DVPP_PROC_SHOW] != NULL)
        ((dvpp_sys_unregist_proc_show_fn)t[SYS_UNREGIST_DVPP_PROC_SHOW])();
}

// Registers the /proc text with the system module when it offers the slot.
// The record lock needs no set-up (see above), so this cannot fail.
int dvpp_performance_init(void)
{
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);

    if (t != NULL && t[SYS_REGIST_DVPP_PROC_SHOW] != NULL)
        ((dvpp_sys_regist_proc_show_fn)t[SYS_REGIST_DVPP_PROC_SHOW])((void *)dvpp_performance_proc_show);
    return 0;
}

void dvpp_performance_deinit(void)
{
    dvpp_performance_unregist_proc_show();
    dvpp_perf_lock();
    memset(g_dvpp_performance_func, 0, sizeof(g_dvpp_performance_func));
    dvpp_perf_unlock();
}
