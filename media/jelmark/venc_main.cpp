// Encoder module frame: load with rollback and unload, the module
// parameter, the module-wide tables, the registry record, the export
// table, the exported records and the capability predicates.
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "kaspind.h"
#include "kaspind_log.h"
#include "kaspind_perf.h"
#include "kaspind_prof.h"
#include "pessarn.h"
#include "venc_chn.h"
#include "venc_internal.h"
#include "venc_vf.h"

// Read-only once loaded (mode 0444). venc_module_init checks it, copies it to g_venc_chn_num and
// sizes the tables from that copy, so the rest of the module works with g_venc_chn_num.
u32 VencMaxChnNum = VENC_MAX_CHN_NUM;
module_param(VencMaxChnNum, uint, 0444);

#ifdef JELMARK_TEST_SEAM
// Test builds: the load step that fails (0: none).
static unsigned int fail_step;
// The step numbers match the step_fails() calls in this file. A chosen step behaves as if its real
// call had failed, so each rollback path can be run without having to provoke a true failure.
module_param(fail_step, uint, 0644);
static bool step_fails(unsigned int step) { return fail_step == step; }
#else
static bool step_fails(unsigned int step)
{
    (void)step;
    return false;
}
#endif

// Starts and ends at STOPPED: venc_init moves it to RUNNING, venc_notify to STOPPING, and
// venc_exit or the unload back to STOPPED. It is read and written with atomic accesses because the
// timer handler looks at it without a lock.
u32 g_venc_state = VENC_STATE_STOPPED;
// One zeroed block with a stride of VENC_CHN_CTX_SIZE bytes per channel, so channel c starts at c
// * VENC_CHN_CTX_SIZE. Valid channels are 0 to g_venc_chn_num - 1, not the compile-time maximum.
u8 *g_venc_contex;
u8 *g_venc_key_point;
u32 g_venc_chn_num;
// Sized by the compile-time maximum and not by the parameter, so any channel number the module can
// be loaded with has a record here.
struct venc_dfx_record g_venc_dfx_info[VENC_MAX_CHN_NUM];
EXPORT_SYMBOL(g_venc_dfx_info);
struct vedu_fault_occur g_vedu_fault_occur_info[VEDU_FAULT_CORES][VEDU_FAULT_KINDS];
EXPORT_SYMBOL(g_vedu_fault_occur_info);
static struct venc_mod_param_pair g_venc_mod_param[VENC_MAX_DEV][VENC_VF_NUM];
static osal_semaphore_t g_mod_param_sem[VENC_MAX_DEV][VENC_VF_NUM];
osal_atomic_t g_venc_user_ref;
static osal_spinlock_t g_venc_chn_mode_lock;
static u32 g_venc_limited_core_num = 6;
static osal_timer_t g_venc_calc_core_use_ratio_timer;
// This flag and the ones below it record which load steps were completed. The exit helpers test
// and clear them, so a helper may run after a partial load, or twice, without undoing something
// that was not set up.
static bool g_timer_ready;
static osal_dev_t *g_venc_umapd;
static bool g_venc_proc;
static bool g_registered;
static bool g_sync_ready;
static bool g_services_registered;
static void *s_export_funcs[VENC_EXPORT_SLOTS];
// The registry is handed the address of this record, and the record points at s_export_funcs, so
// both are static and have to stay in place for as long as the module is registered.
static struct cmpi_module_info s_venc_module;

// ---------------------------------------------------------------- exported functions
u32 venc_get_limted_core_num(void) { return __atomic_load_n(&g_venc_limited_core_num, __ATOMIC_RELAXED); }
EXPORT_SYMBOL(venc_get_limted_core_num);

// Takes effect at the next read through venc_get_limted_core_num; until it is first called the
// value is 6. The accesses are relaxed because the number stands alone and no other data is
// published with it.
void venc_set_limited_core_num(u32 n)
{
    __atomic_store_n(&g_venc_limited_core_num, n, __ATOMIC_RELAXED);
    VENC_LOG(6, "venc config dts count is %u\n", n);
}
EXPORT_SYMBOL(venc_set_limited_core_num);

// An index out of range is logged and answered with the entry of device 0, VF 0, so the result is
// never NULL. A caller that must tell that case apart has to check the range itself.
struct venc_mod_param_pair *venc_mod_param_with_vf(u32 device, u32 vf)
{
    if (device >= VENC_MAX_DEV || vf >= VENC_VF_NUM) {
        VENC_LOG(3, "param is illegal, device_id:%u should be [0, %u), and vf_id:%u should be [0, %u).\n", device,
                 VENC_MAX_DEV, vf, VENC_VF_NUM);
        return &g_venc_mod_param[0][0];
    }
    return &g_venc_mod_param[device][vf];
}
EXPORT_SYMBOL(venc_mod_param_with_vf);

// Unlike venc_mod_param_with_vf, this gives NULL for an index out of range, so the result needs a
// check before it is used. Each semaphore is created with a count of 1 and so admits one holder at
// a time.
osal_semaphore_t *venc_mod_param_sem_with_vf(u32 device, u32 vf)
{
    if (device >= VENC_MAX_DEV || vf >= VENC_VF_NUM)
        return NULL;
    return &g_mod_param_sem[device][vf];
}


// ---------------------------------------------------------------- predicates
int venc_drv_check_type(u32 type) { return type == VENC_PT_JPEG || type == VENC_PT_H264 || type == VENC_PT_H265; }
// The predicates answer 1 for yes and 0 for no, whereas the venc_drv_check_ functions with a value
// or an attribute record answer 0 for accepted and an error code or -1 otherwise.
int venc_drv_is_support_gop_mode(u32 mode) { return mode == 0; }
int venc_drv_is_support_scene_mode(u32 type, u32 mode)
{
    // H.264 takes scene mode 0 only, H.265 takes 0 and 1, and every other type, JPEG included,
    // gets 0 whatever the mode.
    return (type == VENC_PT_H264 && mode == 0) || (type == VENC_PT_H265 && mode <= 1);
}
// The cores refresh intra rows, not columns; reference parameters are
// taken.
int venc_drv_is_support_row_intra_refresh(void) { return 1; }
int venc_drv_is_support_column_intra_refresh(void) { return 0; }
int venc_drv_is_support_ref(void) { return 1; }
// The codecs take VUI records, slice splits and CU prediction costs.
int venc_drv_is_support_vui(void) { return 1; }
int venc_drv_is_support_slice(void) { return 1; }
int venc_drv_is_support_cu_pred(void) { return 1; }
// The channel pointer is only tested for NULL and never read. As value is unsigned, the upper
// bound is the whole range check: 3 passes, 4 is logged and gives -1.
int venc_drv_check_color_gamut(const void *chn, u32 dev, u32 chn_id, u32 value)
{
    if (!chn)
        return (int)VENC_ERR_NULL_PTR;
    if (value <= 3)
        return 0;
    VENC_LOG(3, "venc device %d chnl %d :color gamut only support [%d, %d]\n", (int)dev, (int)chn_id, 0, 3);
    return -1;
}
// Works like the gamut check with a range of 0 to 2. The two failures stay distinct:
// VENC_ERR_NULL_PTR for a missing channel, -1 for a value out of range.
int venc_drv_check_dynamic_range(const void *chn, u32 dev, u32 chn_id, u32 value)
{
    if (!chn)
        return (int)VENC_ERR_NULL_PTR;
    if (value <= 2)
        return 0;
    VENC_LOG(3, "venc device %d chnl %d :dynamic range only support [%d, %d]\n", (int)dev, (int)chn_id, 0, 2);
    return -1;
}

// Checks run from coarse to fine: codec type, H.264 area, the range of each side, then evenness.
// The first one that fails is logged and ends the function, so one call reports one problem. The
// attribute record is read without a NULL check, so the caller must pass a valid one.
u32 venc_drv_check_resolution(const struct venc_chn_attr *a)
{
    u32 lo, hi;
    if (a->type == VENC_PT_H264 || a->type == VENC_PT_H265) {
        lo = 128;
        hi = 4096;
    } else if (a->type == VENC_PT_JPEG) {
        // The limits apply to width and height alike, and to the maximum sizes as well as the
        // actual ones. A JPEG side may thus be as small as 32, while 32 is refused for H.264 and
        // H.265, which start at 128.
        lo = 32;
        hi = 8192;
    } else {
        VENC_LOG(3, "Error 0x%x: type (%d) err! not support!\n", VENC_ERR_NOT_SUPPORT, (int)a->type);
        return VENC_ERR_NOT_SUPPORT;
    }
    const u32 e = VENC_ERR_ILLEGAL_PARAM;
    // Each side may reach 4096, but H.264 is also bound by area: 4096x2304 is exactly 9437184 and
    // passes, 4096x4096 is refused here although both sides are in range. The cast to 64 bits
    // matters because the sides have not been range-checked yet: 65536 * 65536 would wrap to 0 in
    // 32 bits and slip through.
    if (a->type == VENC_PT_H264 && (u64)a->pic_width * a->pic_height > 4096ull * 2304ull) {
        VENC_LOG(3, "Error 0x%x: pic resolution is %dx%d, larger than 4096x2304!\n", e, (int)a->pic_width,
                 (int)a->pic_height);
        return e;
    }
    if (a->max_pic_width < lo || a->max_pic_width > hi) {
        VENC_LOG(3, "Error 0x%x: max picture width (%d) err! should in [%d,%d]!\n", e, (int)a->max_pic_width, (int)lo,
                 (int)hi);
        return e;
    }
    if (a->pic_width < lo || a->pic_width > hi) {
        VENC_LOG(3, "Error 0x%x: picture width (%d) err! should in [%d,%d]!\n", e, (int)a->pic_width, (int)lo, (int)hi);
        return e;
    }
    if (a->max_pic_height < lo || a->max_pic_height > hi) {
        VENC_LOG(3, "Error 0x%x: max picture height(%d) err! should in [%d,%d]!\n", e, (int)a->max_pic_height, (int)lo,
                 (int)hi);
        return e;
    }
    if (a->pic_height < lo || a->pic_height > hi) {
        VENC_LOG(3, "Error 0x%x: picture height(%d) err! should in [%d,%d]!\n", e, (int)a->pic_height, (int)lo,
                 (int)hi);
        return e;
    }
    if (a->max_pic_width % 2) {
        VENC_LOG(3, "Error 0x%x: max picture width(%d) err! should 2 aligned!", e, (int)a->max_pic_width);
        return e;
    }
    // JPEG leaves before the height checks, so its heights may be odd: 640x481 passes for JPEG and
    // fails for the other two types. Whether an odd height suits the picture's format can only be
    // judged at the send, where the format is known.
    if (a->type == VENC_PT_JPEG) {
        if (a->pic_width % 2) {
            VENC_LOG(3, "Error 0x%x: pic width:%d err,should 2 aligned", e, (int)a->pic_width);
            return e;
        }
        return 0;
    }
    if (a->max_pic_height % 2) {
        VENC_LOG(3, "Error 0x%x: max picture height(%d) err! should 2 aligned!", e, (int)a->max_pic_height);
        return e;
    }
    if (a->pic_width % 2) {
        VENC_LOG(3, "Error 0x%x: pic width:%d err,should 2 aligned", e, (int)a->pic_width);
        return e;
    }
    if (a->pic_height % 2) {
        VENC_LOG(3, "Error 0x%x: pic height:%d err,should 2 aligned", e, (int)a->pic_height);
        return e;
    }
    return 0;
}

EXPORT_SYMBOL(venc_drv_check_type);
EXPORT_SYMBOL(venc_drv_is_support_gop_mode);
EXPORT_SYMBOL(venc_drv_is_support_scene_mode);
EXPORT_SYMBOL(venc_drv_is_support_row_intra_refresh);
EXPORT_SYMBOL(venc_drv_is_support_column_intra_refresh);
EXPORT_SYMBOL(venc_drv_is_support_ref);
EXPORT_SYMBOL(venc_drv_is_support_vui);
EXPORT_SYMBOL(venc_drv_is_support_slice);
EXPORT_SYMBOL(venc_drv_is_support_cu_pred);
EXPORT_SYMBOL(venc_drv_check_color_gamut);
EXPORT_SYMBOL(venc_drv_check_dynamic_range);
EXPORT_SYMBOL(venc_drv_check_resolution);

// ---------------------------------------------------------------- registry record
static void venc_timer_isr(unsigned long data)
{
    (void)data;
    // The timer is armed for one shot at a time, so returning here without setting it again ends
    // the periodic measurement.
    if (__atomic_load_n(&g_venc_state, __ATOMIC_RELAXED) != VENC_STATE_RUNNING)
        return;
    venc_calc_core_usage();
    // The state is read a second time because a stop may arrive while the usage is being worked
    // out; without this test the handler would re-arm a timer that is being shut down.
    if (__atomic_load_n(&g_venc_state, __ATOMIC_RELAXED) == VENC_STATE_RUNNING)
        osal_set_timer_on_cpu(&g_venc_calc_core_use_ratio_timer, 1000);
}

// Called through the registry record, after the load has finished its own part. A second call
// while the state is not STOPPED is harmless and reports success, so the timer is not armed twice.
static int venc_init(void *arg)
{
    (void)arg;
    if (__atomic_load_n(&g_venc_state, __ATOMIC_RELAXED) != VENC_STATE_STOPPED) {
        VENC_LOG(6, "venc has already been initialized. \n");
        return 0;
    }
    // The system module has to be registered first. The state is left at STOPPED in that case, so
    // the call can simply be repeated later.
    if (!cmpi_get_module_name(QM_ID_SYS))
        return (int)VENC_ERR_NOT_READY;
    venc_init_core_rate();
    VENC_LOG(6, "venc init success. \n");
    // The state becomes RUNNING after the core rates are set up and before the timer is armed; the
    // other way round, an early timer run could see STOPPED, return and never be armed again.
    __atomic_store_n(&g_venc_state, VENC_STATE_RUNNING, __ATOMIC_RELEASE);
    osal_set_timer_on_cpu(&g_venc_calc_core_use_ratio_timer, 1000);
    return 0;
}

// The timer is not deleted here. Its next run finds the state changed and does not re-arm; the
// deletion itself belongs to venc_timer_exit at unload.
static void venc_exit(void)
{
    if (__atomic_load_n(&g_venc_state, __ATOMIC_RELAXED) != VENC_STATE_STOPPED && cmpi_get_module_name(QM_ID_CHNL))
        __atomic_store_n(&g_venc_state, VENC_STATE_STOPPED, __ATOMIC_RELEASE);
}

// The channel records come with the channel layer; the stop notification
// moves the state so that new calls are refused.
static void venc_notify(int event)
{
    (void)event;
    // The store comes before the wake-ups, since a waiter woken earlier could still read the old
    // state and go back to sleep. It also ends the usage timer, which continues only in RUNNING.
    __atomic_store_n(&g_venc_state, VENC_STATE_STOPPING, __ATOMIC_RELEASE);
    // Senders and getters waiting on a channel see the stop; processes
    // waiting for events get one more ready event each.
    venc_chn_wake_all();
    venc_event_stop_notify();
}

static void venc_query_state(int *out)
{
    // Any non-zero user count reads as busy, however many users there are. A NULL out is ignored.
    if (out)
        *out = osal_atomic_read(&g_venc_user_ref) ? VENC_QUERY_BUSY : VENC_QUERY_IDLE;
}

static int venc_get_ver_magic(void) { return VENC_VER_MAGIC; }
static void venc_module_ref_ctrl(int op)
{
    if (op == 0)
        __module_get(THIS_MODULE);
    else if (op == 1) {
        // The count is tested first so that a release without a matching get does not drive the
        // module's reference count below zero.
        if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    } else {
        VENC_LOG(3, "unsupport operate %d\n", op);
    }
}

// ---------------------------------------------------------------- load and unload
static void venc_module_exit(void);

// vfree accepts NULL, so this also serves a load that failed between the two allocations. Clearing
// the pointers matters because the key-point functions take a NULL table as the sign that there is
// nothing to record into.
static void venc_free_tables(void)
{
    vfree(g_venc_key_point);
    g_venc_key_point = NULL;
    vfree(g_venc_contex);
    g_venc_contex = NULL;
}

// Prepares the timer without starting it; venc_init arms it later. The CPU it runs on comes from
// the device record of the common module, reached through that module's export table, so the load
// fails if the module, the slot or the record is absent.
static int venc_timer_init(void)
{
    void **comm = step_fails(8) ? NULL : (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM);
    struct dvpp_device_info *info = comm && comm[DVPP_COMM_GET_DEVICE_INFO]
                                        ? ((decltype(&dvpp_comm_get_device_info))comm[DVPP_COMM_GET_DEVICE_INFO])()
                                        : NULL;
    if (!info) {
        VENC_LOG(3, "get dvpp device info error!\n");
        return -1;
    }
    memset(&g_venc_calc_core_use_ratio_timer, 0, sizeof(g_venc_calc_core_use_ratio_timer));
    g_venc_calc_core_use_ratio_timer.function = venc_timer_isr;
    if (osal_timer_init(&g_venc_calc_core_use_ratio_timer) != 0)
        return -1;
    g_venc_calc_core_use_ratio_timer.cpu = info->venc_timer_cpu;
    g_timer_ready = true;
    VENC_LOG(6, "venc timer bind cpu id %u\n", info->venc_timer_cpu);
    return 0;
}

static void venc_timer_exit(void)
{
    if (!g_timer_ready)
        return;
    osal_del_timer(&g_venc_calc_core_use_ratio_timer);
    osal_timer_destroy(&g_venc_calc_core_use_ratio_timer);
    g_timer_ready = false;
}

// Clearing the pointer makes a repeated call do nothing, and venc_device_init also leaves it NULL
// when it fails.
static void venc_device_exit(void)
{
    if (g_venc_umapd) {
        osal_deregisterdevice(g_venc_umapd);
        osal_destroydev(g_venc_umapd);
        g_venc_umapd = NULL;
    }
}

static int venc_device_init(void)
{
    g_venc_umapd = step_fails(5) ? NULL : osal_createdev("venc");
    if (!g_venc_umapd) {
        VENC_LOG(3, "regist device err. \n");
        return -1;
    }
    // The minor number and both operation tables are filled in before the registration, because
    // from then on user space can open the device and reach them.
    g_venc_umapd->minor = VENC_DEV_MINOR;
    g_venc_umapd->fops = &venc_fops;
    g_venc_umapd->osal_pmops = &venc_drv_ops;
    if (osal_registerdevice(g_venc_umapd) != 0) {
        VENC_LOG(3, "regist device err. \n");
        osal_destroydev(g_venc_umapd);
        g_venc_umapd = NULL;
        return -1;
    }
    return 0;
}

// Other modules fetch these by slot number and cast the void pointer back to the function's type,
// as venc_timer_init does with the common module's table. A changed signature here is therefore
// not caught by the compiler at the callers. Slots that are not filled stay NULL.
static void venc_export_table_init(void)
{
    s_export_funcs[VENC_SLOT_FRAME_OVER_NOTIFY] = (void *)venc_frame_over_notify;
    s_export_funcs[VENC_SLOT_GET_LIMITED_CORE_NUM] = (void *)venc_get_limted_core_num;
    s_export_funcs[VENC_SLOT_RECORD_KEY_POINT_TIME] = (void *)venc_record_key_point_time;
    s_export_funcs[VENC_SLOT_GET_VF_ID_BY_CORE] = (void *)jpege_get_vf_id_by_core;
    s_export_funcs[VENC_SLOT_FRMBUF_IS_USR_AND_BUSY_EMPTY] = (void *)venc_frmbuf_is_usr_and_busy_empty;
}

static int venc_register_module(void)
{
    venc_export_table_init();
    // Zeroed first so that callbacks not set below are NULL. The record and its export table are
    // complete before cmpi_register_module makes them visible to others.
    memset(&s_venc_module, 0, sizeof(s_venc_module));
    strscpy(s_venc_module.name, "venc", sizeof(s_venc_module.name));
    s_venc_module.mod_id = QM_ID_VENC;
    s_venc_module.pfn_init = venc_init;
    s_venc_module.pfn_exit = venc_exit;
    s_venc_module.pfn_bind = venc_event_thread_bind;
    s_venc_module.pfn_query_state = venc_query_state;
    s_venc_module.pfn_notify = venc_notify;
    s_venc_module.pfn_get_ver_magic = venc_get_ver_magic;
    s_venc_module.pfn_module_ref_ctrl = venc_module_ref_ctrl;
    s_venc_module.export_funcs = s_export_funcs;
    if (step_fails(9) || cmpi_register_module(&s_venc_module) != 0) {
        VENC_LOG(3, "regist module err. \n");
        return -1;
    }
    g_registered = true;
    return 0;
}

static int venc_sync_init(void)
{
    int ret = 0;
    if (osal_atomic_init(&g_venc_user_ref) != 0) {
        VENC_LOG(3, "venc_user_atomic_init error!\n");
        ret = -1;
    } else {
        osal_atomic_set(&g_venc_user_ref, 0);
    }
    // The results are summed instead of returning at the first failure, so every object gets its
    // init call; any non-zero sum makes the load fail.
    ret += osal_spin_lock_init(&g_venc_chn_mode_lock);
    for (u32 d = 0; d < VENC_MAX_DEV; d++)
        for (u32 v = 0; v < VENC_VF_NUM; v++)
            ret += osal_sema_init(&g_mod_param_sem[d][v], 1);
    ret += venc_chn_vf_manager_init();
    ret += venc_chn_sync_init();
    if (step_fails(10))
        ret = -1;
    // Set even when ret reports a failure, because the caller then runs venc_module_exit, and
    // venc_sync_exit would skip its clean-up if the flag were still false.
    g_sync_ready = true;
    return ret;
}

static void venc_sync_exit(void)
{
    if (!g_sync_ready)
        return;
    for (u32 d = 0; d < VENC_MAX_DEV; d++)
        for (u32 v = 0; v < VENC_VF_NUM; v++)
            osal_sema_destroy(&g_mod_param_sem[d][v]);
    osal_atomic_destroy(&g_venc_user_ref);
    venc_chn_vf_manager_uninit();
    venc_chn_sync_exit();
    osal_spin_lock_destroy(&g_venc_chn_mode_lock);
    g_sync_ready = false;
}

// Filled by position, so the order has to follow the members of dvpp_performance_ops.
static const struct dvpp_performance_ops s_venc_perf_ops = {venc_core_usage_rate, venc_single_core_usage_rate,
                                                            venc_get_vf_id_by_core};

static int venc_services_init(void)
{
    if (step_fails(11))
        return -1;
    dvpp_comm_regist_performance_func(DVPP_ENGINE_VENC, &s_venc_perf_ops);
    dvpp_comm_regist_get_limited_core_num_func(DVPP_ENGINE_VENC, venc_get_limted_core_num);
    dvpp_set_venc_profile_func(venc_profiling_data);
    venc_dfx_register();
    venc_init_hardware_vf_info();
    venc_reset_abnormal_task_record();
    load_venc_calc_func();
    // Set last, after all the hooks are in place; it is what allows venc_services_exit to take
    // them out again.
    g_services_registered = true;
    return 0;
}

// May run twice on one path: when the log limits fail, the load calls it directly and then again
// through venc_module_exit, where the cleared flag turns the second call into a no-op.
static void venc_services_exit(void)
{
    if (!g_services_registered)
        return;
    dvpp_comm_unregist_performance_func(DVPP_ENGINE_VENC);
    dvpp_comm_unregist_get_limited_core_num_func(DVPP_ENGINE_VENC);
    dvpp_set_venc_profile_func(NULL);
    unload_venc_calc_func();
    venc_dfx_unregister();
    g_services_registered = false;
}

// Removes the module-wide entry, kept under the id 0xFFFFFFFF, and those of channels 0 to chns -
// 1. The count is a parameter so that a half-finished init can undo just what it made.
static void venc_log_limits_exit(u32 chns)
{
    log_suppression_exit(QM_ID_VENC, 0xFFFFFFFFu);
    for (u32 c = 0; c < chns; c++)
        log_suppression_exit(QM_ID_VENC, c);
}

static int venc_log_limits_init(void)
{
    if (step_fails(12) || log_suppression_init(QM_ID_VENC, 0xFFFFFFFFu, 5) != 0)
        return -1;
    for (u32 c = 0; c < g_venc_chn_num; c++)
        if (log_suppression_init(QM_ID_VENC, c, 3) != 0) {
            // Channel c itself failed, so c is the number of channels already done: a failure at
            // channel 2 removes the module-wide entry and channels 0 and 1.
            venc_log_limits_exit(c);
            return -1;
        }
    return 0;
}

static int __init venc_module_init(void)
{
    VENC_LOG(6, "venc_module_init enter\n");
    u64 t0 = ktime_get_ns();
    memset(g_mod_param_sem, 0, sizeof(g_mod_param_sem));
    memset(g_venc_mod_param, 0, sizeof(g_venc_mod_param));
    vedu_fault_table_init(g_vedu_fault_occur_info);
    __atomic_store_n(&g_venc_state, VENC_STATE_STOPPED, __ATOMIC_RELAXED);
    // The channel count is checked before the tables are sized by it, so
    // that the tables always match the count the rest of the module walks.
    if (VencMaxChnNum < 1 || VencMaxChnNum > VENC_MAX_CHN_NUM) {
        VENC_LOG(3, "module_param: VencMaxChnNum(%d) is illegal, should be [1, %d]\n", (int)VencMaxChnNum,
                 (int)VENC_MAX_CHN_NUM);
        // A bad value does not fail the load: 0, for example, is replaced by VENC_MAX_CHN_NUM.
        // Writing it back to the parameter keeps what is shown to the user equal to the count in
        // use.
        VencMaxChnNum = VENC_MAX_CHN_NUM;
    }
    g_venc_chn_num = VencMaxChnNum;
    g_venc_contex = step_fails(3) ? NULL : (u8 *)vzalloc((size_t)g_venc_chn_num * VENC_CHN_CTX_SIZE);
    if (!g_venc_contex) {
        VENC_LOG(3, "malloc venc chn context fail! chn num(%d).\n", (int)g_venc_chn_num);
        // Nothing has been set up yet, so a plain return is enough; later failures have to jump to
        // a label.
        return -1;
    }
    g_venc_key_point = step_fails(4) ? NULL : (u8 *)vzalloc((size_t)g_venc_chn_num * VENC_KEY_POINT_SIZE);
    if (!g_venc_key_point) {
        VENC_LOG(3, "malloc g_venc_key_point fail!\n");
        goto free_tables;
    }
    if (venc_device_init() != 0)
        goto free_tables;
    if (step_fails(6) || venc_proc_init() != 0) {
        VENC_LOG(3, "create venc proc failed");
        goto free_device;
    }
    g_venc_proc = true;
    if (step_fails(7) || venc_submit_event_thread_create() != 0) {
        VENC_LOG(3, "venc_submit_event_thread_create failed ret:%d", -1);
        goto free_proc;
    }
    if (venc_timer_init() != 0) {
        VENC_LOG(3, "venc_timer_init failed ret:%d", -1);
        goto free_threads;
    }
    if (venc_register_module() != 0)
        goto free_timer;
    // From the registration on, failures go through venc_module_exit, as the labels below neither
    // unregister the module nor destroy the locks. The flags let it pass over services that were
    // not registered yet.
    if (venc_sync_init() != 0) {
        VENC_LOG(3, "osal sem/lock/wait/atomic init failed ret:%d", -1);
        venc_module_exit();
        return -1;
    }
    if (venc_services_init() != 0) {
        venc_module_exit();
        return -1;
    }
    if (venc_log_limits_init() != 0) {
        venc_services_exit();
        venc_module_exit();
        return -1;
    }
    VENC_LOG(6, "load venc.ko OK!cost time %lluns\n", (unsigned long long)(ktime_get_ns() - t0));
    return 0;

// The labels undo the steps in reverse and fall through to the next. If the timer fails, for
// instance, the jump to free_threads ends the threads, then removes the proc entries, the device
// and the tables.
free_timer:
    venc_timer_exit();
free_threads:
    venc_submit_event_thread_destroy();
free_proc:
    venc_proc_exit();
    g_venc_proc = false;
free_device:
    venc_device_exit();
free_tables:
    venc_free_tables();
    return -1;
}

// Serves both the unload and the rollback of a failed load, which is why it carries no __exit
// mark: code marked so may be absent when the init function calls it.
static void venc_module_exit(void)
{
    // Stopped first: the timer's handler re-arms only while running.
    __atomic_store_n(&g_venc_state, VENC_STATE_STOPPED, __ATOMIC_RELEASE);
    venc_submit_event_thread_destroy();
    venc_timer_exit();
    if (g_venc_proc) {
        venc_proc_exit();
        g_venc_proc = false;
    }
    venc_device_exit();
    venc_sync_exit();
    // The unregistration comes before the tables are freed, because exported functions such as
    // venc_record_key_point_time work on those tables.
    if (g_venc_contex) {
        if (g_registered) {
            cmpi_unregister_module(QM_ID_VENC);
            g_registered = false;
        }
    }
    venc_free_tables();
    venc_services_exit();
    VENC_LOG(6, "unload venc.ko OK!\n");
}

// The log limits are the last step of the load, so they are undone first and only here; the
// rollback paths call venc_module_exit directly, since a failed venc_log_limits_init has already
// cleaned up after itself.
static void __exit venc_module_cleanup(void)
{
    venc_log_limits_exit(g_venc_chn_num);
    venc_module_exit();
}

module_init(venc_module_init);
module_exit(venc_module_cleanup);
MODULE_LICENSE("GPL");
