// Channel scheduler module frame: load and unload, the registry record and
// its lifecycle callbacks, the export table, the proc listing "chnl" and
// the system-module and black-box services the scheduler calls.
#include <linux/module.h>

#include "chnl_internal.h"

// One slot per device and context index. Walks over it skip slots whose inited word is 0.
struct chnl_ctx g_chnl_ctx[CHNL_MAX_DEVICES][CHNL_MAX_CTX];
// 0 is started, 1 is stopping and 2 is stopped, which is also the state at load.
u32 g_chnl_state = 2;
// Multiplies the busy time in chnl_get_vpu_core_rate; 1 leaves it unscaled until
// chnl_set_freqs_coeff changes it.
u32 g_chnl_freqs_coeff = 1;
u32 g_vedu_vpu_switch[6] = {1, 1, 1, 1, 1, 1};
int g_is_depend_chnl;
EXPORT_SYMBOL(g_is_depend_chnl);

static osal_proc_entry_t *g_chnl_proc;
// Static because the module record keeps a pointer to it for as long as the module is registered.
static void *g_chnl_export_funcs[CHNL_EXPORT_SLOTS];

// ---------------------------------------------------------------- system module
static void **chnl_sys_table(void) { return reinterpret_cast<void **>(cmpi_get_module_func_by_id(QM_ID_SYS)); }

// The system module's table is fetched on every call, so it may appear after this module loads. A
// missing table or entry gives 0, which callers cannot tell from a real chip type 0.
u32 chnl_chip_type(void)
{
    void **t = chnl_sys_table();
    if (!t || !t[SYS_DRV_GET_CHIP_TYPE])
        return 0;
    return reinterpret_cast<u32 (*)(void)>(t[SYS_DRV_GET_CHIP_TYPE])();
}

u32 chnl_platform_type(void)
{
    void **t = chnl_sys_table();
    if (!t || !t[SYS_DRV_GET_PLATFORM_TYPE])
        return 0;
    return reinterpret_cast<u32 (*)(void)>(t[SYS_DRV_GET_PLATFORM_TYPE])();
}

u32 chnl_cpu_by_index(u32 dev, u32 index, u32 kind)
{
    // Without the system module the answer is CPU 0, so timers still get a valid target.
    void **t = chnl_sys_table();
    if (!t || !t[SYS_GET_CPU_ID_BY_INDEX])
        return 0;
    return reinterpret_cast<u32 (*)(u32, u32, u32)>(t[SYS_GET_CPU_ID_BY_INDEX])(dev, index, kind);
}

// Here n counts within the VF's own cores, while chnl_cpu_by_index takes the core's index on the
// device.
u32 chnl_aicpu_by_index(u32 dev, u32 vf, u32 n)
{
    void **t = chnl_sys_table();
    if (!t || !t[SYS_GET_IRQ_AICPU_ID_BY_INDEX])
        return 0;
    return reinterpret_cast<u32 (*)(u32, u32, u32)>(t[SYS_GET_IRQ_AICPU_ID_BY_INDEX])(dev, vf, n);
}

// Capped because the value bounds walks over tables of CHNL_MAX_DEVICES entries. It is read afresh
// on each call, so a raised count takes effect at once.
u32 chnl_device_num(void) { return g_device_num < CHNL_MAX_DEVICES ? g_device_num : CHNL_MAX_DEVICES; }

u32 chnl_vpu_limit(void)
{
    // An unknown chip, including the 0 returned without a system module, gets the smallest limit.
    u32 chip = chnl_chip_type();
    if (chip == 2 || chip == 3 || chip == 4)
        return 56;
    if (chip == 5 || chip == 6)
        return 28;
    return 16;
}

// The media common module's black-box report, found by name: it may load
// after the scheduler, so the look-up is retried at every core
// registration (outside any lock) until it succeeds.
typedef void (*chnl_bbox_report_fn)(u64 code, u32 vpu_id);
// Null until the symbol is found. While set, it stands for one symbol reference that
// chnl_bbox_release has to give back.
static chnl_bbox_report_fn g_chnl_bbox_report;

void chnl_bbox_resolve(void)
{
    // Once found, the symbol is not looked up again, so repeated calls take a single reference and
    // one put balances it.
    if (!g_chnl_bbox_report)
        g_chnl_bbox_report = reinterpret_cast<chnl_bbox_report_fn>(osal_symbol_get("dvpp_report_black_box"));
}

void chnl_bbox_release(void)
{
    if (g_chnl_bbox_report) {
        osal_symbol_put("dvpp_report_black_box");
        // Reset after the put, so that later reports fall back to the log and a second release
        // does nothing.
        g_chnl_bbox_report = nullptr;
    }
}

void chnl_report_black_box(u64 code, u32 vpu_id)
{
    if (g_chnl_bbox_report)
        g_chnl_bbox_report(code, vpu_id);
    else
        CHNL_LOG(4, "no black box to report 0x%llx of vpu %u", (unsigned long long)code, vpu_id);
}

// ---------------------------------------------------------------- lifecycle callbacks
static int chnl_init(void *arg)
{
    (void)arg;
    // Starting twice is harmless and reports success.
    if (g_chnl_state == 0) {
        CHNL_LOG(5, "chnl has been started. ");
        return 0;
    }
    // A start is refused between the stop notice and chnl_exit; only the exit brings the state
    // back to 2, from where a start works again.
    if (g_chnl_state == 1) {
        CHNL_LOG(3, "chnl is been stopping now. ");
        return (int)CHNL_ERR_NOT_PERM;
    }
    g_chnl_state = 0;
    return 0;
}

static void chnl_exit(void)
{
    // Leaves both the started and the stopping state, so an exit without a prior notice works too.
    if (g_chnl_state != 2)
        g_chnl_state = 2;
    else
        CHNL_LOG(4, "chnl has been stopped");
}

static void chnl_notify(int event)
{
    // Event 17 is the only one acted on. Scheduling is switched off before the state says
    // stopping, while chnl_exit completes the stop.
    if (event != 17)
        return;
    chnl_set_schedule(0);
    g_chnl_state = 1;
}

static void chnl_query_state(int *state)
{
    int busy = 0;
    // The loops end at the first sign of work. Each context is looked at under its own lock, so
    // the answer is consistent per context but not across all of them.
    for (u32 d = 0; d < chnl_device_num() && !busy; d++) {
        for (int k = 0; k < CHNL_MAX_CTX && !busy; k++) {
            struct chnl_ctx *ctx = &g_chnl_ctx[d][k];
            unsigned long flags;
            if (!ctx->inited)
                continue;
            chnl_lock(ctx, &flags);
            // A context with scheduling on counts as busy even when all its cores are idle, so
            // scheduling must be off everywhere before 17 can be reported.
            if (ctx->sched_on)
                busy = 1;
            for (s32 i = 0; i < ctx->vpu_num && !busy; i++)
                if (ctx->vpus[i].state != VPU_ST_IDLE)
                    busy = 1;
            chnl_unlock(ctx, &flags);
        }
    }
    // 34 is reported while there is work and 17 when there is none; a null pointer is accepted and
    // simply gets no answer.
    if (state)
        *state = busy ? 34 : 17;
}

static int chnl_get_ver_magic(void) { return 20190131; }

static void chnl_module_ref_ctrl(int op)
{
    if (op == 0)
        __module_get(THIS_MODULE);
    else if (op == 1) {
        // The count is checked first, so that a release without a matching take does not push it
        // below zero.
        if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    } else {
        CHNL_LOG(3, "unsupport operate %d", op);
    }
}

static struct cmpi_module_info s_chnl_module;

// ---------------------------------------------------------------- proc
static const char *const vpu_state[3] = {"PAUSE", "RUN", "WAITRST"};

// Reads contexts and counters without the context lock, so a listing made under load can mix
// values from slightly different moments.
int chnl_proc_show(osal_proc_entry_t *entry)
{
    void *s = entry->seqfile;
    osal_seq_printf(s, "\n[CHNL] Version: [QmDVPP]\n\n");
    osal_seq_printf(s, "\n");
    int total = 0;
    // Counted in a pass of its own because the total is printed ahead of the details.
    for (u32 d = 0; d < chnl_device_num(); d++)
        for (int k = 0; k < CHNL_MAX_CTX; k++)
            total += g_chnl_ctx[d][k].inited ? 1 : 0;
    osal_seq_printf(s, "Total Chnl Scheduler Count: %d \n", total);
    osal_seq_printf(s, "\n");
    for (u32 d = 0; d < chnl_device_num(); d++) {
        for (int k = 0; k < CHNL_MAX_CTX; k++) {
            struct chnl_ctx *ctx = &g_chnl_ctx[d][k];
            if (!ctx->inited)
                continue;
            osal_seq_printf(s, "-----SCHEDULER %d INFO----------------------------------------------------------\n", d);
            struct vpu_calc_context *calc = chnl_calc_by_style(d, ctx->chnl_style);
            // The rows below index the reservation by the context's core number, so both must
            // agree on the count. If they do not, the context shows only its heading line.
            if (!calc || calc->vpu_num != (u32)ctx->vpu_num)
                continue;
            osal_seq_printf(s, "%10s%10s\n", "SchdlId", "VpuNum");
            osal_seq_printf(s, "%10d%10d\n", ctx->ctx_idx, ctx->vpu_num);
            osal_seq_printf(s, "\n");
            osal_seq_printf(s, "-----VPU INFO------------------------------------------------------------------\n");
            osal_seq_printf(s, "%8s%8s%8s%8s%8s%8s%12s%12s%12s%8s%12s%12s%12s%12s%8s%12s\n", "VpuId", "Name", "State",
                            "Enable", "Switch", "VfId", "IntCnt", "TimeCnt", "VpuCnt", "ErrCnt", "InqCnt", "StartOk",
                            "StartNo", "Config", "Reset", "TaskId");
            // Bounded by the chip's limit as well as by the context's own core count.
            for (s32 i = 0; i < ctx->vpu_num && (u32)i < chnl_vpu_limit(); i++) {
                const struct chnl_vpu *v = &ctx->vpus[i];
                // The VfId column comes from the reservation, not from the context's own copy. A
                // state outside the three named ones prints as a dash.
                osal_seq_printf(s, "%8d%8s%8s%8s%8s%8u%12d%12d%12d%8d%12d%12d%12d%12d%8d%12u\n", v->vpu_id, v->name,
                                v->state < 3 ? vpu_state[v->state] : "-", v->enable ? "Y" : "N", v->sw ? "Y" : "N",
                                calc->vf_id[i], v->int_cnt, v->time_cnt, v->vpu_cnt, v->err_cnt, v->inq_cnt,
                                v->start_ok, v->start_no, v->config, v->reset_cnt, v->task_id);
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- module frame
static void chnl_destroy_locks(void)
{
    // Only locks that exist are destroyed. The table is zeroed before the first lock is made, so
    // this also works after an initialization that stopped halfway.
    for (u32 d = 0; d < CHNL_MAX_DEVICES; d++)
        for (int k = 0; k < CHNL_MAX_CTX; k++)
            if (g_chnl_ctx[d][k].lock.spinlock)
                osal_spin_lock_destroy(&g_chnl_ctx[d][k].lock);
}

// The casts drop the function types, so a caller has to cast a slot back to the exact signature.
// Changing a function's parameters means changing its callers in other modules, without help from
// the compiler.
static void chnl_export_table_init(void)
{
    void **t = g_chnl_export_funcs;
    t[CHNL_REGISTER] = reinterpret_cast<void *>(chnl_register);
    t[CHNL_UNREGISTER] = reinterpret_cast<void *>(chnl_unregister);
    t[CHNL_REGISTER_VPU] = reinterpret_cast<void *>(chnl_register_vpu);
    t[CHNL_UNREGISTER_VPU] = reinterpret_cast<void *>(chnl_unregister_vpu);
    t[CHNL_SWITCH_VPU] = reinterpret_cast<void *>(chnl_switch_vpu);
    t[CHNL_ENABLE_VPU] = reinterpret_cast<void *>(chnl_enable_vpu);
    t[CHNL_DISABLE_VPU] = reinterpret_cast<void *>(chnl_disable_vpu);
    t[CHNL_STOP_SCHEDULE] = reinterpret_cast<void *>(chnl_stop_schedule);
    t[CHNL_RESUME_SCHEDULE] = reinterpret_cast<void *>(chnl_resume_schedule);
    t[CHNL_SCHEDULE_AT_ONCE] = reinterpret_cast<void *>(chnl_schedule_at_once);
    t[CHNL_CHECK_REGISTERED] = reinterpret_cast<void *>(chnl_check_registered);
    t[CHNL_SET_TASK_PRIORITY] = reinterpret_cast<void *>(chnl_set_task_priority);
    t[CHNL_GET_VPU_STATE] = reinterpret_cast<void *>(chnl_get_vpu_state);
    t[CHNL_GET_CTX_BY_TYPE] = reinterpret_cast<void *>(chnl_get_ctx_by_type);
    t[CHNL_SCHEDULE_AT_ONCE_WITHOUT_LOCK] = reinterpret_cast<void *>(chnl_schedule_at_once_without_lock);
    t[CHNL_GET_VPU_CORE_RATE] = reinterpret_cast<void *>(chnl_get_vpu_core_rate);
    t[CHNL_VPU_CALC_INIT] = reinterpret_cast<void *>(chnl_vpu_calc_init);
    t[CHNL_VPU_CALC_UNINIT] = reinterpret_cast<void *>(chnl_vpu_calc_uninit);
    t[CHNL_GET_VPU_VF_ID] = reinterpret_cast<void *>(chnl_get_vpu_vf_id);
    t[CHNL_GET_VPU_CONTEXT_VF_ID] = reinterpret_cast<void *>(chnl_get_vpu_context_vf_id);
    t[CHNL_SET_MOD_SCHEDULE] = reinterpret_cast<void *>(chnl_set_mod_schedule);
    t[CHNL_SET_VPU_PAUSE] = reinterpret_cast<void *>(chnl_set_vpu_pause);
    t[CHNL_SET_WAIT_RESET] = reinterpret_cast<void *>(chnl_set_wait_reset);
    t[CHNL_SET_FREQS_COEFF] = reinterpret_cast<void *>(chnl_set_freqs_coeff);
}

static int chnl_module_init_common(void)
{
    // Has to precede the lock setup, which it would otherwise undo; chnl_destroy_locks also relies
    // on untouched slots being zero.
    memset(g_chnl_ctx, 0, sizeof(g_chnl_ctx));
    // Both devices' locks exist from the start: the device count may be
    // raised after the scheduler loads.
    for (u32 d = 0; d < CHNL_MAX_DEVICES; d++) {
        for (int k = 0; k < CHNL_MAX_CTX; k++) {
            struct chnl_ctx *ctx = &g_chnl_ctx[d][k];
            ctx->inited = 0;
            ctx->sched_on = 0;
            ctx->ctx_idx = (u32)k;
            ctx->first_chn = -1;
            ctx->device_id = d;
            int ret = osal_spin_lock_init(&ctx->lock);
            if (ret != 0) {
                CHNL_LOG(3, "chnl %d spin lock init err.", k);
                chnl_destroy_locks();
                return ret;
            }
        }
    }
    // Filled before registration, because other modules can fetch the table as soon as the module
    // is registered.
    chnl_export_table_init();
    memset(&s_chnl_module, 0, sizeof(s_chnl_module));
    strscpy(s_chnl_module.name, "chnl", sizeof(s_chnl_module.name));
    s_chnl_module.mod_id = QM_ID_CHNL;
    s_chnl_module.pfn_init = chnl_init;
    s_chnl_module.pfn_exit = chnl_exit;
    s_chnl_module.pfn_query_state = chnl_query_state;
    s_chnl_module.pfn_notify = chnl_notify;
    s_chnl_module.pfn_get_ver_magic = chnl_get_ver_magic;
    s_chnl_module.pfn_module_ref_ctrl = chnl_module_ref_ctrl;
    s_chnl_module.export_funcs = g_chnl_export_funcs;
    // From here on a failure has to undo the registration as well as the locks.
    int ret = cmpi_register_module(&s_chnl_module);
    if (ret != 0) {
        CHNL_LOG(3, "CHNL module init failed for registermod failed");
        chnl_destroy_locks();
        return ret;
    }
    ret = chnl_init_vpu_calc_context();
    if (ret != 0) {
        // chnl_init_vpu_calc_context does not undo its own partial work, so the caller cleans up
        // before taking back the registration and the context locks.
        chnl_exit_vpu_calc_context();
        cmpi_unregister_module(QM_ID_CHNL);
        chnl_destroy_locks();
        return ret;
    }
    return 0;
}

static int chnl_module_init(void)
{
    u64 start = osal_asm_get_clock();
    g_chnl_proc = osal_create_proc_entry("chnl", NULL);
    if (!g_chnl_proc) {
        CHNL_LOG(3, "CHNL module create proc failed!");
        osal_remove_proc_entry("chnl", NULL);
        return -1;
    }
    g_chnl_proc->read = chnl_proc_show;
    // On failure the common part has already undone its own steps, so only the proc entry is left
    // to remove.
    int ret = chnl_module_init_common();
    if (ret != 0) {
        osal_remove_proc_entry("chnl", NULL);
        g_chnl_proc = NULL;
        return ret;
    }
    // A miss here is not an error: loading succeeds and reports go to the log until the symbol is
    // found.
    chnl_bbox_resolve();
    CHNL_LOG(5, "chnl module initialize OK!cost time %lluns", (unsigned long long)(osal_asm_get_clock() - start));
    return 0;
}

static void chnl_module_exit(void)
{
    // The listing goes first, since it reads the reservation and context tables that are taken
    // down next.
    osal_remove_proc_entry("chnl", NULL);
    g_chnl_proc = NULL;
    chnl_exit_vpu_calc_context();
    cmpi_unregister_module(QM_ID_CHNL);
    chnl_destroy_locks();
    // Gives back the symbol reference, which would otherwise keep the module that owns the symbol
    // from unloading.
    chnl_bbox_release();
    CHNL_LOG(7, "CHNL MODULE exit");
}

static int __init zelbrin_init(void)
{
    int ret = chnl_module_init();
    // Set only after a complete load, so a failed one leaves the flag untouched; zelbrin_exit
    // clears it after the teardown.
    if (ret == 0)
        g_is_depend_sys = 1;
    return ret;
}

static void __exit zelbrin_exit(void)
{
    chnl_module_exit();
    g_is_depend_sys = 0;
}

// These two can be linked directly by other modules, while the scheduler's other calls are reached
// through the export table.
EXPORT_SYMBOL(chnl_get_ctx_by_type);
EXPORT_SYMBOL(schedule_at_once);

module_init(zelbrin_init);
module_exit(zelbrin_exit);
MODULE_LICENSE("GPL");
