// The JPEG decoder module frame: registry record and export table, load
// and unload, the pool of decode contexts handed out per core, the cores'
// registration with the channel scheduler, interrupt binding, the VF core
// reservation, the count of decoder channels and the power hooks.
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "kaspind.h"
#include "kaspind_perf.h"
#include "tenmire.h"
#include "ulvaris.h"
#include "vestrom.h"
#include "zelbrin.h"

static void *s_export_funcs[JPEGD_EXPORT_SLOTS];
static struct cmpi_module_info s_jpegd_module;

static struct jpegd_dec_ctx *g_jpegd_handle[JPEGD_MAX_CORES];
// A context a channel still held when the registry exited: freed at its
// release.
static bool g_jpegd_orphan[JPEGD_MAX_CORES];
static spinlock_t g_jegd_spin_lock[JPEGD_MAX_DEV];
static struct chnl_ctx *g_chnl_jpegd_hdl[JPEGD_MAX_DEV];
static s32 g_created_jpegd_chn_num;
static osal_semaphore_t g_jpegd_chn_sema;
static osal_proc_entry_t *g_jpegd_proc;
static struct platform_device *g_jpegd_pdev;
static struct chnl_vpu_node g_nodes[JPEGD_MAX_DEV][JPEGD_CORES_PER_DEV];
static bool g_fault_handle_on;

#ifdef VESTROM_TEST_SEAM
// Test builds: the load step whose action fails (2 module part, 3 platform
// driver, 5 platform device, 6 fault handler); 0 none.
static unsigned int test_fail_step;
module_param(test_fail_step, uint, 0644);
static bool step_fails(unsigned int step) { return test_fail_step == step; }
#else
static bool step_fails(unsigned int) { return false; }
#endif

// ---------------------------------------------------------------- neighbours
static void **chnl_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_CHNL); }
static void **sys_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_SYS); }
template <typename F>
static F slot(void **t, u32 s)
{
    return t ? (F)t[s] : (F) nullptr;
}

u32 jpegd_chip_type(void)
{
    auto f = slot<u32 (*)(void)>(sys_table(), SYS_DRV_GET_CHIP_TYPE);
    return f ? f() : 0;
}

u32 jpegd_cores_per_device(void) { return jpegd_get_ip_num_per_device(); }
void *jpegd_chnl_handle(u32 dev) { return dev < JPEGD_MAX_DEV ? g_chnl_jpegd_hdl[dev] : NULL; }
static u32 device_num(void) { return g_device_num < JPEGD_MAX_DEV ? g_device_num : JPEGD_MAX_DEV; }

static u32 vf_of_core(u32 dev, u32 core)
{
    auto f = slot<u32 (*)(u32, u32, u32)>(chnl_table(), CHNL_GET_VPU_VF_ID);
    return f ? f(JPEGD_CALC_TYPE, dev, core) : 0;
}
static u32 context_vf_of_core(u32 dev, u32 core)
{
    auto f = slot<u32 (*)(u32, u32, u32)>(chnl_table(), CHNL_GET_VPU_CONTEXT_VF_ID);
    return f ? f(JPEGD_CALC_TYPE, dev, core) : 0;
}

// ---------------------------------------------------------------- interrupts
static s32 jpegd_bind_irq_to_cpu_viza(void)
{
    void **sys = sys_table();
    auto by_index = slot<u32 (*)(u32, u32, u32)>(sys, SYS_GET_CPU_ID_BY_INDEX);
    auto vf_cpu = slot<u32 (*)(u32, u32, u32)>(sys, SYS_GET_IRQ_AICPU_ID_BY_INDEX);
    auto bind = slot<int (*)(u64, u64, u32)>(sys, SYS_BIND_IRQ_TO_CPU);
    if (!by_index || !vf_cpu || !bind) {
        JPEGD_LOG(3, "check function sys_bind_irq_to_cpu");
        return -1;
    }
    u32 counter[JPEGD_MAX_DEV][JPEGD_MAX_VF] = {};
    u32 n = jpegd_cores_per_device();
    for (u32 d = 0; d < device_num(); d++)
        for (u32 c = 0; c < n && d * n + c < g_jpegd_total_num; c++) {
            u32 vf = context_vf_of_core(d, c), g = d * n + c;
            s32 irq = jpegd_hal_get_jpegd_irq(g);
            u32 cpu;
            if (vf == 0 || vf >= JPEGD_MAX_VF) {
                cpu = by_index(d, c, 1);
            } else {
                cpu = vf_cpu(d, vf, counter[d][vf]++);
                JPEGD_LOG(6, "device %u, vf %u bind jpegd core %u irq %u to cpu %u", d, vf, g, (u32)irq, cpu);
            }
            int r = bind(1 | (u64)d << 32, (u64)g << 32 | (u32)irq, cpu);
            if (r != 0) {
                JPEGD_LOG(3, "bind irq failed, ret=%d.", r);
                return -1;
            }
        }
    return 0;
}

static void jpegd_unbind_irq_to_cpu(void)
{
    auto unbind = slot<int (*)(u32)>(sys_table(), SYS_UNBIND_IRQ_TO_CPU);
    if (!unbind)
        return;
    u32 total = jpegd_cores_per_device() * device_num();
    for (u32 g = 0; g < total && g < g_jpegd_total_num && g < JPEGD_MAX_CORES; g++) {
        s32 irq = jpegd_hal_get_jpegd_irq(g);
        int r = unbind((u32)irq);
        if (r != 0)
            JPEGD_LOG(3, "unbind jpegd irq %d fail with error %x.", irq, (u32)r);
    }
}

s32 jpegd_bind_vf_irq_to_cpu(u32 dev, u32 vf_id)
{
    void **sys = sys_table();
    auto vf_cpu = slot<u32 (*)(u32, u32, u32)>(sys, SYS_GET_IRQ_AICPU_ID_BY_INDEX);
    auto bind = slot<int (*)(u64, u64, u32)>(sys, SYS_BIND_IRQ_TO_CPU);
    if (!vf_cpu || !bind || dev >= device_num())
        return 0;
    u32 n = jpegd_cores_per_device(), k = 0;
    for (u32 c = 0; c < n && dev * n + c < g_jpegd_total_num; c++) {
        if (context_vf_of_core(dev, c) != vf_id)
            continue;
        u32 g = dev * n + c, cpu = vf_cpu(dev, vf_id, k++);
        s32 irq = jpegd_hal_get_jpegd_irq(g);
        (void)bind(1 | (u64)dev << 32, (u64)g << 32 | (u32)irq, cpu);
        JPEGD_LOG(6, "device %u, vf %u bind jpegd core %u irq %u to cpu %u", dev, vf_id, g, (u32)irq, cpu);
    }
    return 0;
}

// ---------------------------------------------------------------- core registration
static s32 jpegd_register_vpu(void)
{
    void **ch = chnl_table();
    if (!ch) {
        JPEGD_LOG(3, "mod chnl unexist");
        return (s32)JPEGD_ERR_NO_CHNL;
    }
    auto reg = slot<struct chnl_ctx *(*)(const struct chnl_vpu_info *)>(ch, CHNL_REGISTER_VPU);
    auto enable = slot<s32 (*)(struct chnl_ctx *, u32)>(ch, CHNL_ENABLE_VPU);
    if (!reg || !enable) {
        JPEGD_LOG(3, "check function chnl_register_vpu");
        return -1;
    }
    u32 n = jpegd_cores_per_device();
    bool all = true;
    for (u32 d = 0; d < device_num(); d++)
        all = all && g_chnl_jpegd_hdl[d];
    if (device_num() == 0 || all) {
        JPEGD_LOG(4, "JPEGD has been init");
        return 0;
    }
    if (n == 0 || n > JPEGD_CORES_PER_DEV || g_device_num > JPEGD_MAX_DEV) {
        JPEGD_LOG(3, "jpegd cores per device %u or devices %u out of range", n, g_device_num);
        return -1;
    }
    for (u32 d = 0; d < device_num(); d++) {
        if (g_chnl_jpegd_hdl[d])
            continue;
        // Only cores the device information described have registers.
        u32 cores = g_jpegd_total_num > d * n ? g_jpegd_total_num - d * n : 0;
        if (cores > n)
            cores = n;
        if (cores == 0)
            continue;
        for (u32 c = 0; c < cores; c++) {
            struct chnl_vpu_node *node = &g_nodes[d][c];
            u32 g = d * n + c;
            memset(node, 0, sizeof(*node));
            snprintf(node->name, sizeof(node->name), "JPEGD_%u", g);
            node->vpu_id = g;
            node->irq = (u32)jpegd_hal_get_jpegd_irq(g);
            node->sw = 1;
            node->reserved = 1;
            node->reg_base = jpegd_hal_get_dec_base(g);
            node->ops.read_int = jpegd_read_int;
            node->ops.clear_int = jpegd_clear_int;
            node->ops.clear_err_int = jpegd_clear_err_int;
            node->ops.set_int_mask = jpegd_set_int_mask;
            node->ops.get_is_int_ok = jpegd_get_is_int_ok;
            node->ops.set_time_out = jpegd_set_time_out;
            node->ops.get_time_out = jpegd_get_time_out;
            node->ops.is_need_reset = jpegd_is_need_reset;
            node->ops.reset = jpegd_reset_op;
            node->ops.set_vpu_func = jpegd_power_op;
            node->ops.start_vpu = jpegd_start_vpu;
            node->ops.output_debug_info = jpegd_output_debug_info;
        }
        struct chnl_vpu_info info = {};
        info.chnl_style = JPEGD_CHNL_STYLE;
        info.vpu_num = cores;
        info.max_chnl_num = 256;
        info.nodes = g_nodes[d];
        info.device_id = d;
        info.clock = 500;
        struct chnl_ctx *h = reg(&info);
        if (!h) {
            JPEGD_LOG(3, "register to chnl fail!");
            return -1;
        }
        g_chnl_jpegd_hdl[d] = h;
        for (u32 c = 0; c < cores; c++)
            if (enable(h, d * n + c) != 0) {
                JPEGD_LOG(3, "vpu:%u call_chnl_enable_vpu error!", d * n + c);
                return -1;
            }
    }
    if (jpegd_bind_irq_to_cpu_viza() != 0) {
        JPEGD_LOG(3, "jpegd_bind_irq_to_cpu fail!");
        return -1;
    }
    return 0;
}

static void jpegd_unregister_vpu(void)
{
    jpegd_unbind_irq_to_cpu();
    void **ch = chnl_table();
    auto disable = slot<s32 (*)(struct chnl_ctx *, u32)>(ch, CHNL_DISABLE_VPU);
    auto unreg = slot<s32 (*)(struct chnl_ctx *)>(ch, CHNL_UNREGISTER_VPU);
    u32 n = jpegd_cores_per_device();
    for (u32 d = 0; d < JPEGD_MAX_DEV; d++) {
        if (!g_chnl_jpegd_hdl[d])
            continue;
        for (u32 c = 0; c < n && disable && d * n + c < g_jpegd_total_num; c++)
            if (disable(g_chnl_jpegd_hdl[d], d * n + c) != 0)
                JPEGD_LOG(3, "call_chnl_disable_vpu error!vpu_id:%u", d * n + c);
        if (!unreg || unreg(g_chnl_jpegd_hdl[d]) != 0)
            JPEGD_LOG(3, "Unregister to chnl fail!");
        g_chnl_jpegd_hdl[d] = NULL;
    }
}

// ---------------------------------------------------------------- contexts
static void destroy_contexts(void)
{
    for (u32 i = JPEGD_MAX_CORES; i-- > 0;) {
        u32 d = i / JPEGD_CORES_PER_DEV;
        unsigned long flags;
        spin_lock_irqsave(&g_jegd_spin_lock[d], flags);
        struct jpegd_dec_ctx *ctx = g_jpegd_handle[i];
        bool held = ctx && ctx->busy;
        if (held)
            g_jpegd_orphan[i] = true;
        else
            g_jpegd_handle[i] = NULL;
        spin_unlock_irqrestore(&g_jegd_spin_lock[d], flags);
        if (ctx && !held)
            jpegd_destroy(ctx);
    }
}

static int jpegd_init(void *)
{
    s32 r = jpegd_register_vpu();
    if (r != 0) {
        JPEGD_LOG(3, "JPEGD register vpu fail!");
        jpegd_unregister_vpu();
        return -1;
    }
    struct jpegd_dec_attr attr = {};
    attr.pic_width = JPEGD_MAX_SIZE;
    attr.pic_height = JPEGD_MAX_SIZE;
    for (u32 i = 0; i < JPEGD_MAX_CORES; i++) {
        if (g_jpegd_handle[i])
            continue;  // still held by a channel from before the last exit
        struct jpegd_dec_ctx *ctx = jpegd_create(&attr);
        if (!ctx) {
            JPEGD_LOG(3, "jpegd_create failed!");
            JPEGD_LOG(3, "JPEGD create handle fail!");
            destroy_contexts();
            jpegd_unregister_vpu();
            return -1;
        }
        unsigned long flags;
        spin_lock_irqsave(&g_jegd_spin_lock[i / JPEGD_CORES_PER_DEV], flags);
        g_jpegd_handle[i] = ctx;
        spin_unlock_irqrestore(&g_jegd_spin_lock[i / JPEGD_CORES_PER_DEV], flags);
    }
    for (u32 i = 0; i < JPEGD_MAX_CORES; i++)
        jpegd_set_reset_status(i, 0);
    return 0;
}

static void jpegd_exit(void)
{
    for (u32 i = 0; i < JPEGD_MAX_CORES; i++)
        jpegd_set_reset_status(i, 0);
    destroy_contexts();
    jpegd_unregister_vpu();
}

// Busy while a channel holds a context, so the registry does not exit
// under it.
static void jpegd_query_state(int *state)
{
    int s = QM_MOD_STATE_IDLE;
    for (u32 d = 0; d < JPEGD_MAX_DEV; d++) {
        unsigned long flags;
        spin_lock_irqsave(&g_jegd_spin_lock[d], flags);
        for (u32 i = d * JPEGD_CORES_PER_DEV; i < (d + 1) * JPEGD_CORES_PER_DEV; i++)
            if (g_jpegd_handle[i] && g_jpegd_handle[i]->busy)
                s = QM_MOD_STATE_BUSY;
        spin_unlock_irqrestore(&g_jegd_spin_lock[d], flags);
    }
    if (state)
        *state = s;
}

static void jpegd_notify(int) {}
static int jpegd_get_ver_magic(void) { return JPEGD_VER_MAGIC; }
static void jpegd_module_ref_ctrl(int op)
{
    if (op == 0)
        __module_get(THIS_MODULE);
    else if (op == 1 && module_refcount(THIS_MODULE) > 0)
        module_put(THIS_MODULE);
    else if (op != 1)
        JPEGD_LOG(3, "unsupport operate %d", op);
}

struct jpegd_dec_ctx *jpegd_get_handle(u32 chn, u32 vf_id)
{
    u32 d = chn >> 8;
    if (d >= device_num()) {
        JPEGD_LOG(3, "channel %u names device %u out of range [0, %u)", chn, d, device_num());
        return NULL;
    }
    for (u32 i = d * JPEGD_CORES_PER_DEV; i < (d + 1) * JPEGD_CORES_PER_DEV; i++) {
        u32 vf = vf_of_core(d, i - d * JPEGD_CORES_PER_DEV);
        unsigned long flags;
        spin_lock_irqsave(&g_jegd_spin_lock[d], flags);
        struct jpegd_dec_ctx *ctx = g_jpegd_handle[i];
        if (ctx && !g_jpegd_orphan[i] && vf == vf_id && ctx->busy == 0) {
            ctx->busy = 1;
            spin_unlock_irqrestore(&g_jegd_spin_lock[d], flags);
            // No check of the context's last picture holds for the next.
            ctx->checked = 0;
            return ctx;
        }
        spin_unlock_irqrestore(&g_jegd_spin_lock[d], flags);
    }
    return NULL;
}

void jpegd_release_handle(struct jpegd_dec_ctx *ctx, u32 chn)
{
    if (!ctx)
        return;
    u32 d = chn >> 8;
    if (d >= JPEGD_MAX_DEV)
        return;
    struct jpegd_dec_ctx *orphan = NULL;
    unsigned long flags;
    spin_lock_irqsave(&g_jegd_spin_lock[d], flags);
    ctx->busy = 0;
    for (u32 i = d * JPEGD_CORES_PER_DEV; i < (d + 1) * JPEGD_CORES_PER_DEV; i++)
        if (g_jpegd_handle[i] == ctx && g_jpegd_orphan[i]) {
            g_jpegd_handle[i] = NULL;
            g_jpegd_orphan[i] = false;
            orphan = ctx;
        }
    spin_unlock_irqrestore(&g_jegd_spin_lock[d], flags);
    if (orphan)
        jpegd_destroy(orphan);
}

s32 jpegd_write_regs(struct jpegd_dec_ctx *ctx, u64 reg_base)
{
    return jpegd_hal_write_regs(reg_base, ctx ? &ctx->vpu_config : NULL);
}

s32 jpegd_read_regs(struct jpegd_dec_ctx *ctx, u64 reg_base)
{
    return jpegd_hal_read_regs(reg_base, ctx ? &ctx->status : NULL);
}

s32 jpegd_hardware_calc_init(u32 dev, u32 vf_id, u32 cores, u32 *out, u32 count)
{
    void **ch = chnl_table();
    auto init = slot<s32 (*)(u32, u32, u32, u32)>(ch, CHNL_VPU_CALC_INIT);
    auto vf = slot<u32 (*)(u32, u32, u32)>(ch, CHNL_GET_VPU_CONTEXT_VF_ID);
    if (!init) {
        JPEGD_LOG(3, "chnl_vpu_calc_init is NULL");
        return -1;
    }
    if (!vf) {
        JPEGD_LOG(3, "chnl_get_vpu_vf_id is NULL");
        return -1;
    }
    if (init(JPEGD_CALC_TYPE, dev, vf_id, cores) != 0) {
        JPEGD_LOG(3, "call_chnl_vpu_calc_init fail");
        return -1;
    }
    for (u32 i = 0; out && i < count; i++)
        out[i] = vf(JPEGD_CALC_TYPE, dev, i);
    return 0;
}

s32 jpegd_hardware_calc_uninit(u32 dev, u32 vf_id, u32 *out, u32 count)
{
    void **ch = chnl_table();
    auto uninit = slot<s32 (*)(u32, u32, u32)>(ch, CHNL_VPU_CALC_UNINIT);
    auto vf = slot<u32 (*)(u32, u32, u32)>(ch, CHNL_GET_VPU_CONTEXT_VF_ID);
    if (uninit)
        (void)uninit(JPEGD_CALC_TYPE, dev, vf_id);
    for (u32 i = 0; vf && out && i < count; i++)
        out[i] = vf(JPEGD_CALC_TYPE, dev, i);
    return 0;
}

s32 jpegd_create_chn(void)
{
    if (osal_down_interruptible(&g_jpegd_chn_sema) != 0)
        return -1;
    if (g_created_jpegd_chn_num == 0) {
        JPEGD_LOG(6, "Create JPEGD and lock module");
        __module_get(THIS_MODULE);
    }
    g_created_jpegd_chn_num++;
    osal_up(&g_jpegd_chn_sema);
    return 0;
}

s32 jpegd_destroy_chn(void)
{
    if (osal_down_interruptible(&g_jpegd_chn_sema) != 0)
        return -1;
    if (g_created_jpegd_chn_num >= 1) {
        g_created_jpegd_chn_num--;
        if (g_created_jpegd_chn_num == 0) {
            JPEGD_LOG(6, "Destroy JPEGD and unlock module");
            module_put(THIS_MODULE);
        }
    } else {
        JPEGD_LOG(3, "Created JPEGD chn num %d is abnormal, can't destroy jpegd", g_created_jpegd_chn_num);
    }
    osal_up(&g_jpegd_chn_sema);
    return 0;
}

int jpegd_module_set_ref(void) { return 0; }
EXPORT_SYMBOL(jpegd_module_set_ref);

static u32 jpegd_get_total_num(void) { return g_jpegd_total_num; }

// The hooks nothing calls.
int jpegd_freeze(void) { return 0; }
int jpegd_restore(void) { return 0; }
int jpegd_set_power_mode(void) { return 0; }
int jpegd_set_outstanding(void) { return 0; }

// ---------------------------------------------------------------- power hooks
static int qmdvpp_jpegd_suspend(struct device *)
{
    JPEGD_LOG(6, "JPEGD[%d] begin suspend, power off", 0);
    int r = jpegd_chip_type() == 5 ? jpegd_hal_power_down() : 0;
    JPEGD_LOG(6, "JPEGD[%d] finish suspend", 0);
    return r;
}

static int qmdvpp_jpegd_resume(struct device *)
{
    JPEGD_LOG(6, "JPEGD[%d] begin resume, power on", 0);
    int r = jpegd_chip_type() == 5 ? jpegd_hal_power_up() : 0;
    JPEGD_LOG(6, "JPEGD[%d] finish resume", 0);
    return r;
}

static void qmdvpp_jpegd_shutdown(struct platform_device *)
{
    if (jpegd_chip_type() != 5)
        return;
    if (g_created_jpegd_chn_num == 0)
        (void)jpegd_hal_power_down();
    else
        JPEGD_LOG(4, "%d JPEGD VPU in use, can't shutdown", g_created_jpegd_chn_num);
}

static const struct dev_pm_ops qmdvpp_jpegd_pm_ops = {
    .suspend = qmdvpp_jpegd_suspend,
    .resume = qmdvpp_jpegd_resume,
};
static struct platform_driver qmdvpp_jpegd_driver = {
    .shutdown = qmdvpp_jpegd_shutdown,
    .driver = {.name = "qmdvpp_jpegd", .pm = &qmdvpp_jpegd_pm_ops},
};

// ---------------------------------------------------------------- load and unload
static int jpegd_proc_show(osal_proc_entry_t *entry)
{
    if (!try_module_get(THIS_MODULE))
        return 0;
    osal_seq_printf(entry->seqfile, "\n[JPEGD] Version: [QmDVPP]\n\n");
    module_put(THIS_MODULE);
    return 0;
}

static int jpegd_dev_init(void)
{
    JPEGD_LOG(6, "JpegD device init start");
    jpegd_drv_power_state_init();
    if (jpegd_drv_lock_init() != 0) {
        JPEGD_LOG(3, "jpegd_hal_lock_init error!");
        return -1;
    }
    u32 num = 0;
    if (jpegd_hal_parse_device_info(&num) != 0) {
        JPEGD_LOG(3, "jpegd_hal_parse_device_info error!");
        jpegd_drv_lock_deinit();
        return -1;
    }
    g_jpegd_total_num = num;
    dvpp_comm_regist_get_limited_core_num_func(0, jpegd_get_total_num);
    if (jpegd_hal_power_up() != 0) {
        JPEGD_LOG(3, "JpegD power up failed!");
        // The common module must not keep a callback of a module that is
        // not loaded.
        dvpp_comm_unregist_get_limited_core_num_func(0);
        jpegd_drv_lock_deinit();
        return -1;
    }
    JPEGD_LOG(6, "JpegD device init success");
    return 0;
}

static void jpegd_dev_exit(void)
{
    if (jpegd_hal_power_down() != 0)
        JPEGD_LOG(3, "jpegd_hal_power_down error!");
    dvpp_comm_unregist_get_limited_core_num_func(0);
    if (jpegd_drv_lock_deinit() != 0)
        JPEGD_LOG(3, "jpegd_hal_lock_deinit error!");
}

static void export_table_init(void)
{
    void **t = s_export_funcs;
    t[JPEGD_DEC_FRAME] = (void *)jpegd_dec_frame;
    t[JPEGD_DEC_PARSE] = (void *)jpegd_dec_parse;
    t[JPEGD_GET_HANDLE] = (void *)jpegd_get_handle;
    t[JPEGD_RELEASE_HANDLE] = (void *)jpegd_release_handle;
    t[JPEGD_START_ONE_FRAME] = (void *)jpegd_start_one_frame;
    t[JPEGD_WRITE_REGS] = (void *)jpegd_write_regs;
    t[JPEGD_READ_REGS] = (void *)jpegd_read_regs;
    t[JPEGD_HARDWARE_CALC_INIT] = (void *)jpegd_hardware_calc_init;
    t[JPEGD_HARDWARE_CALC_UNINIT] = (void *)jpegd_hardware_calc_uninit;
    t[JPEGD_CREATE_CHN] = (void *)jpegd_create_chn;
    t[JPEGD_DESTROY_CHN] = (void *)jpegd_destroy_chn;
    t[JPEGD_CHECK_EOI] = (void *)jpegd_check_eoi;
    t[JPEGD_BIND_VF_IRQ_TO_CPU] = (void *)jpegd_bind_vf_irq_to_cpu;
    t[JPEGD_UPDATE_RAS_ERR_RECORD] = (void *)jpegd_update_ras_err_record;
}

static int jpegd_module_init(void)
{
    g_is_depend_chnl = 1;
    for (u32 d = 0; d < JPEGD_MAX_DEV; d++)
        spin_lock_init(&g_jegd_spin_lock[d]);
    export_table_init();
    memset(&s_jpegd_module, 0, sizeof(s_jpegd_module));
    strscpy(s_jpegd_module.name, "jpegd", sizeof(s_jpegd_module.name));
    s_jpegd_module.mod_id = QM_ID_JPEGD;
    s_jpegd_module.pfn_init = jpegd_init;
    s_jpegd_module.pfn_exit = jpegd_exit;
    s_jpegd_module.pfn_query_state = jpegd_query_state;
    s_jpegd_module.pfn_notify = jpegd_notify;
    s_jpegd_module.pfn_get_ver_magic = jpegd_get_ver_magic;
    s_jpegd_module.pfn_module_ref_ctrl = jpegd_module_ref_ctrl;
    s_jpegd_module.export_funcs = s_export_funcs;
    if (osal_sema_init(&g_jpegd_chn_sema, 1) != 0) {
        JPEGD_LOG(3, "g_jpegd_chn_sema init failed.");
        JPEGD_LOG(3, "load jpegd.ko fail!");
        return -1;
    }
    if (cmpi_register_module(&s_jpegd_module) != 0) {
        JPEGD_LOG(3, "JPEGD module init failed for registermod failed");
        JPEGD_LOG(3, "load jpegd.ko fail!");
        osal_sema_destroy(&g_jpegd_chn_sema);
        return -1;
    }
    g_jpegd_proc = step_fails(2) ? NULL : osal_create_proc_entry("jpegd", NULL);
    if (!g_jpegd_proc) {
        JPEGD_LOG(3, "JPEGD module create proc failed.");
        JPEGD_LOG(3, "load jpegd.ko fail!");
        cmpi_unregister_module(QM_ID_JPEGD);
        osal_sema_destroy(&g_jpegd_chn_sema);
        return -1;
    }
    g_jpegd_proc->read = jpegd_proc_show;
    JPEGD_LOG(6, "load jpegd.ko ....OK!");
    return 0;
}

static void jpegd_module_exit(void)
{
    cmpi_unregister_module(QM_ID_JPEGD);
    osal_remove_proc_entry("jpegd", NULL);
    g_jpegd_proc = NULL;
    osal_sema_destroy(&g_jpegd_chn_sema);
    // Contexts left to channels that never released them.
    for (u32 i = 0; i < JPEGD_MAX_CORES; i++) {
        if (g_jpegd_handle[i])
            jpegd_destroy(g_jpegd_handle[i]);
        g_jpegd_handle[i] = NULL;
        g_jpegd_orphan[i] = false;
    }
    JPEGD_LOG(7, "JPEGD MODULE exit");
}

static bool fault_handle_chip(void)
{
    u32 t = jpegd_chip_type();
    return t == 4 || t == 5;
}

// Load steps, undone in reverse from the first that fails.
enum load_step { STEP_DEV, STEP_MODULE, STEP_DRIVER, STEP_DMS, STEP_DEVICE, STEP_FAULT, STEP_ALL };

static void undo_load(int done)
{
    if (done > STEP_FAULT && g_fault_handle_on) {
        jpegd_unregister_fault_handle();
        g_fault_handle_on = false;
    }
    if (done > STEP_DEVICE && g_jpegd_pdev)
        platform_device_unregister(g_jpegd_pdev);
    if (done > STEP_DEVICE)
        g_jpegd_pdev = NULL;
    if (done > STEP_DMS && jpegd_check_support_ras())
        jpegd_dms_unregister();
    if (done > STEP_DRIVER)
        platform_driver_unregister(&qmdvpp_jpegd_driver);
    if (done > STEP_MODULE)
        jpegd_module_exit();
    if (done > STEP_DEV)
        jpegd_dev_exit();
}

static int __init jpegd_mod_dev_init(void)
{
    int ret = -1, step = STEP_DEV;
    if (jpegd_dev_init() != 0) {
        JPEGD_LOG(3, "jpegd_dev_init fail!");
        goto fail;
    }
    step = STEP_MODULE;
    if (jpegd_module_init() != 0) {
        JPEGD_LOG(3, "jpegd_module_init fail!");
        goto fail;
    }
    step = STEP_DRIVER;
    if (step_fails(3) || platform_driver_register(&qmdvpp_jpegd_driver) != 0) {
        JPEGD_LOG(3, "register fail!");
        goto fail;
    }
    step = STEP_DMS;
    if (jpegd_check_support_ras()) {
        s32 r = jpegd_dms_register();
        if (r != 0) {
            JPEGD_LOG(3, "jpegd_dms_register fail!");
            ret = r;
            goto fail;
        }
    }
    step = STEP_DEVICE;
    g_jpegd_pdev = step_fails(5) ? NULL : platform_device_register_simple("qmdvpp_jpegd", -1, NULL, 0);
    if (IS_ERR_OR_NULL(g_jpegd_pdev)) {
        JPEGD_LOG(3, "register device fail!");
        g_jpegd_pdev = NULL;
        goto fail;
    }
    // Faults another processor finds reach the module through the common
    // module's fault road on the chips that have one.
    step = STEP_FAULT;
    if (fault_handle_chip()) {
        if (step_fails(6) || jpegd_register_fault_handle() != 0) {
            JPEGD_LOG(3, "jpegd_register_fault_handle fail!");
            goto fail;
        }
        g_fault_handle_on = true;
    }
    jpegd_hal_register_bbox();
    g_is_depend_sys = 1;
    return 0;
fail:
    undo_load(step);
    return ret;
}

static void __exit jpegd_mod_dev_exit(void)
{
    g_is_depend_sys = 0;
    jpegd_hal_unregister_bbox();
    undo_load(STEP_ALL);
    g_is_depend_chnl = 0;
}

module_init(jpegd_mod_dev_init);
module_exit(jpegd_mod_dev_exit);
MODULE_LICENSE("GPL");
