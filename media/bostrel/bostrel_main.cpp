// The encoder unit module frame: load and unload, the cores' address table
// from the media device information, the registry record and its 39-slot
// export table, core registration with the channel scheduler and enabling,
// and the power-management platform driver "VENC".
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/string.h>

#include "bostrel_internal.h"
#include "jelmark.h"
#include "kaspind.h"
#include "kaspind_bbox.h"
#include "kaspind_log.h"
#include "kaspind_perf.h"
#include "ulvaris.h"
#include "vedu_probe.h"
#include "vedu_register.h"

#include <linux/err.h>

#ifdef BOSTREL_TEST_SEAM
// Test builds: the load step that fails (0: none; 2, 3, 5, 6 the load's
// steps, 32 to 34 the probe's steps 2 to 4).
static unsigned int fail_step;
module_param(fail_step, uint, 0644);
static bool step_fails(unsigned int step) { return fail_step == step; }
#else
static bool step_fails(unsigned int) { return false; }
#endif

struct vedu_core_addr g_dvpp_addr_info[VEDU_MAX_CORES];
EXPORT_SYMBOL(g_dvpp_addr_info);
int g_vedu_depend_h265e;
EXPORT_SYMBOL(g_vedu_depend_h265e);
int g_vedu_depend_h264e;
EXPORT_SYMBOL(g_vedu_depend_h264e);

u32 g_venc_clock_state[VEDU_MAX_CORES];
spinlock_t g_venc_clock_spinlock[VEDU_MAX_CORES];
u32 g_vedu_vpu_enabled[VEDU_MAX_CORES];
u32 g_venc_status;
struct chnl_ctx *g_handle_vedu[VEDU_DEVS];
u32 g_vpu_state = VPU_STATE_EXITED;
u32 g_vedu_user_addr_range = 1;

static u32 g_venc_state_reg[VEDU_MAX_CORES][VEDU_FAULT_KINDS];
static u32 g_is_need_reset_after_int_proc[VEDU_MAX_CORES];
static u64 g_vedu_read_reg_info[VEDU_MAX_CORES];
static u32 g_clk_locks;  // clock locks created
static struct platform_device *pm_dev;
static bool g_driver_registered;
static bool g_bbox_registered;
static u32 g_dots;  // cores with event counters and log limiters
static struct vedu_power_env g_power_env;
static struct vedu_fault_env g_fault_env;
static struct cmpi_module_info s_module;
static void *s_export_funcs[VPU_EXPORT_SLOTS];

// ---------------------------------------------------------------- services
void *vpu_slot(u32 mod_id, u32 slot)
{
    void **t = (void **)cmpi_get_module_func_by_id(mod_id);
    return t ? t[slot] : NULL;
}

int vpu_chip_type(void)
{
    auto get = (u32(*)(void))vpu_slot(QM_ID_SYS, SYS_DRV_GET_CHIP_TYPE);
    return get ? (int)get() : -1;
}

u32 vpu_platform(void)
{
    auto get = (u32(*)(void))vpu_slot(QM_ID_SYS, SYS_DRV_GET_PLATFORM_TYPE);
    return get ? get() : 0;
}

u32 vpu_device_num(void)
{
    u32 n = __atomic_load_n(&g_device_num, __ATOMIC_RELAXED);
    return n > VEDU_DEVS ? VEDU_DEVS : n;
}

u32 vpu_cores_per_dev(void)
{
    u32 devs = __atomic_load_n(&g_device_num, __ATOMIC_RELAXED);
    if (!devs)
        return 0;
    u32 n = venc_get_limted_core_num() / devs;
    return n > VEDU_PER_DEV ? VEDU_PER_DEV : n;
}

bool vpu_core_present(u32 core) { return core < VEDU_MAX_CORES && g_dvpp_addr_info[core].enc_base != 0; }
void __iomem *vpu_enc(u32 core)
{
    return core < VEDU_MAX_CORES ? (void __iomem *)(uintptr_t)g_dvpp_addr_info[core].enc_base : NULL;
}

u32 dvpp_venc_get_subsys_id(u32 core) { return core < VEDU_MAX_CORES ? g_dvpp_addr_info[core].subsys_id : 0; }
EXPORT_SYMBOL(dvpp_venc_get_subsys_id);
u32 dvpp_venc_get_idx_in_subsys(u32 core) { return core < VEDU_MAX_CORES ? g_dvpp_addr_info[core].idx_in_subsys : 0; }
EXPORT_SYMBOL(dvpp_venc_get_idx_in_subsys);

static void env_log(void *, int level, const char *text)
{
    switch (level) {
    case 3:
        VPU_LOG(3, "%s", text);
        break;
    case 4:
        VPU_LOG(4, "%s", text);
        break;
    case 6:
        VPU_LOG(6, "%s", text);
        break;
    default:
        VPU_LOG(7, "%s", text);
        break;
    }
}
static void env_set_read_fault(void *, u32 core, u32 bit, u32 occurred, u32 value)
{
    vedu_set_read_fault_info(&g_fault_env, core, bit, occurred, value);
}
static u32 env_read_fault(void *, u32 core, u32 bit) { return check_vedu_readback_is_occur(&g_fault_env, core, bit); }
static void env_report_bbox(void *, u32 code, u32 core) { dvpp_report_black_box(code, core); }
static void env_marker(void *, u32 stage, u32 core, u32 step)
{
    auto set = (void (*)(u32, u32, u32, u32))vpu_slot(QM_ID_SYS, SYS_BOOTDOT_SET_BLOCK_STATUS);
    if (set)
        set(VEDU_BOOT_BLOCK, stage, core, step);
}
static u64 env_now_ms(void *)
{
    auto now = (u64(*)(void))vpu_slot(QM_ID_DVPP_COMM, DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC);
    return now ? now() : 0;
}
static bool env_log_allowed(void *, u32 core, u32 key)
{
    return log_suppression_get_need_print(QM_ID_VEDU, core, key, 0, 5) != 0;
}
static void env_dot_update(void *, u32 core, u32 counter) { dvpp_dot_update(QM_ID_VEDU, core, counter); }

const struct vedu_power_env *vpu_power_env(void) { return &g_power_env; }
const struct vedu_fault_env *vpu_fault_env(void) { return &g_fault_env; }

// The chip type and platform are read once at load: neither changes while
// the system module is loaded, and the sequences then need no lookup.
void vpu_env_init(void)
{
    memset(&g_power_env, 0, sizeof(g_power_env));
    g_power_env.chip_type = (u32)vpu_chip_type();
    g_power_env.platform = vpu_platform();
    g_power_env.addr = g_dvpp_addr_info;
    g_power_env.clock_state = g_venc_clock_state;
    g_power_env.clock_lock = g_venc_clock_spinlock;
    g_power_env.set_read_fault = env_set_read_fault;
    g_power_env.read_fault = env_read_fault;
    g_power_env.report_bbox = env_report_bbox;
    g_power_env.marker = env_marker;
    g_power_env.log = env_log;
    memset(&g_fault_env, 0, sizeof(g_fault_env));
    g_fault_env.chip_type = vpu_chip_type();
    g_fault_env.table = g_vedu_fault_occur_info;
    g_fault_env.state_reg = g_venc_state_reg;
    g_fault_env.need_reset = g_is_need_reset_after_int_proc;
    g_fault_env.read_reg_info = g_vedu_read_reg_info;
    g_fault_env.now_ms = env_now_ms;
    g_fault_env.log_allowed = env_log_allowed;
    g_fault_env.dot_update = env_dot_update;
    g_fault_env.log = env_log;
}

static void sys_marker_init(u32 code, u32 stage, u32 last)
{
    auto init = (void (*)(u32, u64, u32, u32, u32))vpu_slot(QM_ID_SYS, SYS_BOOTDOT_INIT_BLOCK);
    if (init)
        init(VEDU_BOOT_BLOCK, code, stage, VEDU_ALL_CORES, last);
}
static void sys_marker(u32 stage, u32 step) { env_marker(NULL, stage, VEDU_ALL_CORES, step); }

static struct dvpp_device_info *device_info(void)
{
    auto get = (struct dvpp_device_info * (*)(void)) vpu_slot(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO);
    return get ? get() : NULL;
}

// ---------------------------------------------------------------- clocks of absent cores
static void dvpp_venc_disable_unused_core_clock(void)
{
    int chip = vpu_chip_type();
    if (chip != 1 && chip != 2)
        return;
    struct dvpp_device_info *info = device_info();
    if (!info) {
        VPU_LOG(3, "get dvpp device info error!");
        return;
    }
    u32 subs = info->subctl_info.module_num < DVPP_MODULE_MAX ? info->subctl_info.module_num : DVPP_MODULE_MAX;
    for (u32 s = 0; s < subs; s++) {
        const struct dvpp_module_info *sc = &info->subctl_info.module_info[s];
        if ((chip == 2 && sc->subsys_id != 2) || !sc->subctrl_base)
            continue;
        u32 mask = 0;
        for (u32 h = 0; h < 3; h++) {
            bool used = false;
            for (u32 c = 0; c < VEDU_MAX_CORES; c++)
                used |= vpu_core_present(c) && g_dvpp_addr_info[c].subsys_id == sc->subsys_id &&
                        g_dvpp_addr_info[c].idx_in_subsys == h;
            if (!used)
                mask |= 1u << h;
        }
        if (!mask)
            continue;
        u8 __iomem *b = (u8 __iomem *)(uintptr_t)sc->subctrl_base;
        writel(mask, b + VEDU_SC_CLK_DIS);
        u32 st = 0;
        bool closed = false;
        for (int k = 0; k < 100 && !closed; k++) {
            st = readl(b + VEDU_SC_CLK_ST);
            closed = (st & mask) == 0;
            if (!closed)
                udelay(100);
        }
        if (closed)
            VPU_LOG(6, "subsys %u, write_val 0x%llx , read_val %0xllx, close clock success.", sc->subsys_id,
                    (unsigned long long)mask, st);
        else
            VPU_LOG(3, "close venc subsys %u clock fail, reg_val 0x%x.", sc->subsys_id, st);
    }
}

// ---------------------------------------------------------------- address table
static int vedu_set_user_addr_range(void)
{
    auto get = (struct dvpp_device_info * (*)(void)) vpu_slot(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO);
    if (!get || step_fails(2)) {
        VPU_LOG8(3, "dvpp_comm_get_device_info is null!");
        return -1;
    }
    struct dvpp_device_info *info = get();
    if (!info) {
        VPU_LOG8(3, "Get dvpp device info error!");
        return -1;
    }
    g_vedu_user_addr_range = device_get_vpc_in_zqvcore() == 1 ? 0 : 1;
    return 0;
}


static int qmdvpp_venc_probe(void)
{
    auto get = (struct dvpp_device_info * (*)(void)) vpu_slot(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO);
    if (!get || step_fails(33)) {
        VPU_LOG(3, "ckfn_dvpp_comm_get_device_info is null");
        return -1;
    }
    struct dvpp_device_info *info = get();
    if (!info) {
        VPU_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    struct vedu_probe_env pe = {NULL, env_log};
    u32 kept = vedu_probe_addr(&pe, &info->venc_info, g_dvpp_addr_info);
    venc_set_limited_core_num(kept);
    dvpp_venc_disable_unused_core_clock();
    return 0;
}

static void qmdvpp_venc_remove(void)
{
    for (u32 c = 0; c < VEDU_MAX_CORES; c++) {
        if (!vpu_core_present(c))
            continue;
        (void)vedu_vpu_power_down(&g_power_env, c, 0);
        g_dvpp_addr_info[c].ctrl_base = g_dvpp_addr_info[c].sche_base = g_dvpp_addr_info[c].enc_base = 0;
    }
    venc_set_limited_core_num(0);
}

static void vedu_destroy_clk_spinlock(void)
{
    // The layer's spin locks hold nothing to give back.
    g_clk_locks = 0;
}

static int vedu_init_clk_spinlock(void)
{
    for (u32 c = 0; c < VEDU_MAX_CORES; c++) {
        spin_lock_init(&g_venc_clock_spinlock[c]);
        g_venc_clock_state[c] = 0;
        g_clk_locks = c + 1;
    }
    if (step_fails(32)) {
        VPU_LOG(3, "osal_spin_lock_init failed ret:%d", -1);
        vedu_destroy_clk_spinlock();
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- registration
// The cores handed to the channel scheduler. The address table can list
// more (an FPGA build of a chip has one working core whatever the device
// information says); only these are enabled.
static bool g_vedu_in_sche[VEDU_MAX_CORES];

int vedu_register_vpu(void)
{
    int chip = vpu_chip_type();
    if (chip == 4)
        return 0;
    struct vedu_info_elem list[VEDU_MAX_CORES];
    u32 n = vedu_get_info((u32)chip, vpu_platform() == 1, g_dvpp_addr_info, list, VEDU_MAX_CORES);
    if (n < 1 || n > VEDU_MAX_CORES) {
        VPU_LOG(3, "vedunum %d err, should be in [1, %d]. ", (int)n, (int)VEDU_MAX_CORES);
        return (int)VPU_ERR_NOT_PERM;
    }
    // vedu_get_info hands out the first n entries; a core of device 1
    // sits at 3 + i, so validity follows the address table there.
    for (u32 g = 0; g < VEDU_MAX_CORES; g++)
        if (!list[g].valid && vpu_core_present(g) && g >= VEDU_PER_DEV) {
            list[g].valid = 1;
            list[g].irq = g_dvpp_addr_info[g].irq;
            list[g].enc_base = g_dvpp_addr_info[g].enc_base;
            list[g].ext_addr = g_dvpp_addr_info[g].ext_addr;
        }
    u32 per_dev = vpu_cores_per_dev();
    for (u32 g = 0; g < VEDU_MAX_CORES; g++)
        g_vedu_in_sche[g] = list[g].valid && g % VEDU_PER_DEV < per_dev;
    auto reg = VPU_SLOT(QM_ID_CHNL, CHNL_REGISTER_VPU, chnl_register_vpu);
    for (u32 d = 0; d < vpu_device_num() && per_dev; d++) {
        struct chnl_vpu_node nodes[VEDU_NODES_PER_DEV];
        struct chnl_vpu_info hdr;
        vedu_fill_device(d, per_dev, g_dvpp_addr_info, list, &g_vedu_ops, nodes, &hdr);
        struct chnl_ctx *h = reg ? reg(&hdr) : NULL;
        if (!h) {
            VPU_LOG(3, "vedu regist fail. device_id:%u", d);
            vedu_un_register_vpu();
            return (int)VPU_ERR_NOT_PERM;
        }
        g_handle_vedu[d] = h;
    }
    return 0;
}

void vedu_un_register_vpu(void)
{
    if (vpu_chip_type() == 4)
        return;
    auto unreg = VPU_SLOT(QM_ID_CHNL, CHNL_UNREGISTER_VPU, chnl_unregister_vpu);
    for (u32 d = 0; d < VEDU_DEVS; d++) {
        if (!g_handle_vedu[d] || !unreg)
            continue;
        s32 r = unreg(g_handle_vedu[d]);
        VPU_LOG8(7, "chnl_unregister_vpu ret:%d", r);
        if (r == 0) {
            g_handle_vedu[d] = NULL;
            for (u32 i = 0; i < VEDU_PER_DEV; i++)
                g_vedu_in_sche[d * VEDU_PER_DEV + i] = false;
        }
    }
}

static bool need_enable(u32 mode, u32 g)
{
    if (mode == 1)
        return g_dvpp_addr_info[g].enable == 0 && g_vedu_vpu_enabled[g] == 0;
    return g_dvpp_addr_info[g].enable == 1 || g_vedu_vpu_enabled[g] == 1;
}
static bool need_disable(u32 mode, u32 g)
{
    return g_vedu_vpu_enabled[g] == 1 && !(mode == 1 && g_dvpp_addr_info[g].enable != 0);
}

static void disable_core(u32 d, u32 g)
{
    auto dis = VPU_SLOT(QM_ID_CHNL, CHNL_DISABLE_VPU, chnl_disable_vpu);
    vedu_unbind_irq_to_cpu(0, g);
    if (dis)
        (void)dis(g_handle_vedu[d], g);
    (void)vedu_vpu_power_down(&g_power_env, g, 0);
}

u32 vedu_disable_vpu(u32 mode)
{
    u32 per_dev = vpu_cores_per_dev();
    for (u32 d = 0; d < VEDU_DEVS; d++) {
        if (!g_handle_vedu[d])
            continue;
        for (u32 i = 0; i < per_dev; i++) {
            u32 g = d * VEDU_PER_DEV + i;
            if (!need_disable(mode, g))
                continue;
            disable_core(d, g);
            if (mode == 1)
                g_vedu_vpu_enabled[g] = 0;
        }
    }
    return 0;
}

u32 vedu_enable_vpu(u32 mode)
{
    auto en = VPU_SLOT(QM_ID_CHNL, CHNL_ENABLE_VPU, chnl_enable_vpu);
    for (u32 d = 0; d < vpu_device_num(); d++) {
        if (!g_handle_vedu[d])
            continue;
        u32 per_dev = vpu_cores_per_dev();
        for (u32 i = 0; i < per_dev; i++) {
            u32 g = d * VEDU_PER_DEV + i;
            if (!vpu_core_present(g) || !g_vedu_in_sche[g] || !need_enable(mode, g))
                continue;
            int r = vedu_vpu_power_up(&g_power_env, g, 0);
            if (r != 0) {
                VPU_LOG(3, "vedu_set_vpu_func fail. ret:%d", r);
                vedu_disable_vpu(mode);
                return VPU_ERR_NOT_PERM;
            }
            vedu_drv_init(vpu_enc(g));
            r = en ? en(g_handle_vedu[d], g) : -1;
            if (r != 0) {
                VPU_LOG(3, "chnl_enable_vpu fail. ret:%d", r);
                (void)vedu_vpu_power_down(&g_power_env, g, 0);
                vedu_disable_vpu(mode);
                return VPU_ERR_NOT_PERM;
            }
            vedu_bind_irq_to_cpu(0, g);
            g_vedu_vpu_enabled[g] = 1;
        }
    }
    return 0;
}

void vedu_set_vpu_func(u32 core, u32 on)
{
    if (on)
        (void)vedu_vpu_power_up(&g_power_env, core, 0);
    else
        (void)vedu_vpu_power_down(&g_power_env, core, 0);
}

// ---------------------------------------------------------------- registry callbacks
static int vedu_init(void)
{
    if (vedu_register_vpu() != 0) {
        VPU_LOG(3, "vedu regist vpu fail. ");
        return -1;
    }
    if (vedu_enable_vpu(0) != 0) {
        VPU_LOG(3, "vedu enable vpu fail. ");
        vedu_un_register_vpu();
        return -1;
    }
    if (vedu_register_dms() != 0) {
        VPU_LOG(3, "vedu regist dms fail. ");
        vedu_disable_vpu(0);
        vedu_un_register_vpu();
        return -1;
    }
    return 0;
}

static void vedu_exit(void)
{
    vedu_un_register_dms();
    vedu_disable_vpu(0);
    vedu_un_register_vpu();
}

static int vpu_init(void *)
{
    if (!cmpi_get_module_func_by_id(QM_ID_CHNL))
        return (int)VPU_ERR_NOT_READY;
    if (__atomic_load_n(&g_vpu_state, __ATOMIC_RELAXED) != VPU_STATE_EXITED) {
        VPU_LOG(4, "vpu has inited. ");
        return 0;
    }
    int r = vedu_init();
    if (r == 0)
        __atomic_store_n(&g_vpu_state, VPU_STATE_INITED, __ATOMIC_RELEASE);
    return r;
}

static void vpu_exit(void)
{
    if (__atomic_load_n(&g_vpu_state, __ATOMIC_RELAXED) == VPU_STATE_EXITED) {
        VPU_LOG(4, "vpu has exited. ");
        return;
    }
    vedu_exit();
    __atomic_store_n(&g_vpu_state, VPU_STATE_EXITED, __ATOMIC_RELEASE);
}

static int vpu_full_init(void *)
{
    if (vedu_enable_vpu(1) != 0) {
        VPU_LOG(3, "vedu enable vpu fail. ");
        return -1;
    }
    return 0;
}

static void vpu_query_state(int *state)
{
    if (!state)
        return;
    auto get = VPU_SLOT(QM_ID_CHNL, CHNL_GET_VPU_STATE, chnl_get_vpu_state);
    if (!get) {
        VPU_LOG(3, "chnl isn't regist or unregist");
        *state = 17;
        return;
    }
    u32 busy = 0;
    u32 r = get(7, &busy);
    *state = (r == 1 || busy) ? 34 : 17;
}

static void vpu_notify(int) { __atomic_store_n(&g_vpu_state, VPU_STATE_NOTIFIED, __ATOMIC_RELEASE); }
static int vpu_get_ver_magic(void) { return VPU_VER_MAGIC; }

static void vedu_module_ref_ctrl(int op)
{
    if (op == 0)
        __module_get(THIS_MODULE);
    else if (op == 1) {
        if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    } else {
        VPU_LOG(3, "unsupport operate %d", op);
    }
}

static void venc_get_status(u8 *status)
{
    u32 s = __atomic_load_n(&g_venc_status, __ATOMIC_RELAXED);
    for (u32 b = 0; b < 3; b++)
        status[b] = (u8)((s >> b) & 1);
}

// ---------------------------------------------------------------- export table
static void slot_drv_init(void __iomem *regs)
{
    if (regs)
        vedu_drv_init(regs);
}
static int slot_update_compress(void *image, const u32 *cfg)
{
    int r = vedu_drv_update_compress(image, cfg);
    if (r != 0)
        VPU_LOG(3, "segment compress is not supported!");
    return r;
}

static void vpu_export_table_init(void)
{
    void **t = s_export_funcs;
    memset(s_export_funcs, 0, sizeof(s_export_funcs));
    t[VPU_READ_INT] = (void *)vedu_read_int;
    t[VPU_CLEAR_INT] = (void *)vedu_clear_int;
    t[VPU_CLEAR_ERR_INT] = (void *)vedu_clear_err_int;
    t[VPU_SET_INT_MASK] = (void *)vedu_set_int_mask;
    t[VPU_GET_IS_INT_OK] = (void *)vedu_get_is_int_ok;
    t[VPU_SET_TIME_OUT] = (void *)vedu_set_time_out;
    t[VPU_GET_TIME_OUT] = (void *)vedu_get_time_out;
    t[VPU_RESET] = (void *)vedu_reset;
    t[VPU_START_VEDU] = (void *)vedu_start_vedu;
    t[VPU_OUTPUT_DEBUG_INFO] = (void *)vedu_output_debug_info;
    t[VPU_GET_REG_ADDR] = (void *)vedu_get_reg_addr;
    t[VPU_RST_SEL] = (void *)vedu_rst_sel;
    t[VPU_DRV_INIT] = (void *)slot_drv_init;
    t[VPU_DRV_UPDATE_ROI] = (void *)vedu_drv_update_roi;
    t[VPU_DRV_UPDATE_OSD] = (void *)vedu_drv_update_osd;
    t[VPU_DRV_UPDATE_SKIP] = (void *)vedu_drv_update_skip;
    t[VPU_DRV_UPDATE_LOW_DELAY] = (void *)vedu_drv_update_low_delay;
    t[VPU_DRV_UPDATE_COMPRESS] = (void *)slot_update_compress;
    t[VPU_DRV_UPDATE_PREDICTION] = (void *)vedu_drv_update_prediction;
    t[VPU_DRV_UPDATE_AWPRESS] = (void *)vedu_drv_update_awpress;
    for (u32 s = VPU_DRV_CFG_NEED_REFRESH; s <= VPU_DRV_CFG_SRC_ADDR; s++)
        t[s] = (void *)vedu_drv_cfg_nothing;
    t[VPU_DRV_REF_RCN_CMP_SUPPORT] = (void *)vedu_drv_ref_rcn_cmp_support;
    t[VPU_DRV_PME_SHARE_SUPPORT] = (void *)vedu_drv_pme_share_support;
    t[VPU_HARDWARE_CALC_INIT] = (void *)vedu_hardware_calc_init;
    t[VPU_HARDWARE_CALC_UNINIT] = (void *)vedu_hardware_calc_uninit;
    t[VPU_BIND_IRQ_TO_CPU] = (void *)vedu_bind_irq_to_cpu;
    t[VPU_UPDATE_INT_ERR_RECORD] = (void *)vedu_update_int_err_record_slot;
    t[VPU_IS_NEED_RESET_AFTER_INT_PROC] = (void *)vedu_is_need_reset_after_int_proc_slot;
    t[VPU_GET_USER_ADDR_RANGE] = (void *)vedu_get_user_addr_range;
    t[VPU_REG_WRITE_THEN_READ] = (void *)vedu_reg_write_then_read_slot;
}

static int vpu_mod_init(void)
{
    VPU_LOG(6, "vpu_mod_init enter");
    vpu_export_table_init();
    memset(&s_module, 0, sizeof(s_module));
    strscpy(s_module.name, "vpu", sizeof(s_module.name));
    s_module.mod_id = QM_ID_VEDU;
    s_module.pfn_init = vpu_init;
    s_module.pfn_exit = vpu_exit;
    s_module.pfn_query_state = vpu_query_state;
    s_module.pfn_notify = vpu_notify;
    s_module.pfn_get_ver_magic = vpu_get_ver_magic;
    s_module.pfn_module_ref_ctrl = vedu_module_ref_ctrl;
    s_module.pfn_full_init = vpu_full_init;
    s_module.export_funcs = s_export_funcs;
    if (step_fails(34) || cmpi_register_module(&s_module) != 0) {
        VPU_LOG(3, "rgs module vedu fail. ");
        return -1;
    }
    __atomic_fetch_add(&g_is_depend_chnl, 1, __ATOMIC_RELAXED);
    dvpp_comm_regist_get_status_func(DVPP_ENGINE_VENC, venc_get_status);
    VPU_LOG(6, "load vedu.ko OK!");
    return 0;
}

static void vpu_mod_exit(void)
{
    if (!cmpi_get_module_name(QM_ID_VEDU)) {
        VPU_LOG(3, "vedu.ko is not loaded,so unload vedu.ko failed !");
        return;
    }
    cmpi_unregister_module(QM_ID_VEDU);
    // A record unregistered without its exit leaves nothing with the
    // channel scheduler or the device manager either.
    if (__atomic_load_n(&g_vpu_state, __ATOMIC_RELAXED) != VPU_STATE_EXITED)
        vpu_exit();
    __atomic_fetch_sub(&g_is_depend_chnl, 1, __ATOMIC_RELAXED);
    dvpp_comm_unregist_get_status_func(DVPP_ENGINE_VENC);
    VPU_LOG(6, "unload vedu.ko OK!");
}

static int qmdvpp_vpu_probe(void)
{
    sys_marker_init(VEDU_EXC_INIT_FAIL, 1, 5);
    sys_marker(1, 0);
    int r = vedu_init_clk_spinlock();
    if (r != 0) {
        VPU_LOG(3, "vedu_init_clk_spinlock failed");
    } else if ((r = qmdvpp_venc_probe()) != 0) {
        VPU_LOG(3, "venc probe err!!");
        qmdvpp_venc_remove();
        vedu_destroy_clk_spinlock();
    } else {
        sys_marker(1, 1);
        if ((r = vpu_mod_init()) != 0) {
            VPU_LOG(3, "VPU mod_init err!!");
            qmdvpp_venc_remove();
            vedu_destroy_clk_spinlock();
        }
    }
    sys_marker(1, 5);
    return r;
}

static void qmdvpp_vpu_remove(void)
{
    vpu_mod_exit();
    qmdvpp_venc_remove();
    vedu_destroy_clk_spinlock();
}

// ---------------------------------------------------------------- power management
static u32 venc_core_count(void)
{
    auto count = (u32(*)(void))vpu_slot(QM_ID_VENC, VENC_SLOT_GET_LIMITED_CORE_NUM);
    if (!count) {
        VPU_LOG(3, "venc export func is null");
        return 0;
    }
    return count();
}

// Cores below the encoder layer's count, by their registered number.
template <typename F>
static void for_cores(u32 count, F f)
{
    for (u32 g = 0, seen = 0; g < VEDU_MAX_CORES && seen < count; g++)
        if (vpu_core_present(g)) {
            f(g);
            seen++;
        }
}

static void qmdvpp_vpu_shutdown(struct platform_device *)
{
    VPU_LOG(6, "vedu shutdown begin");
    if (vpu_slot(QM_ID_VENC, VENC_SLOT_GET_LIMITED_CORE_NUM))
        for_cores(venc_core_count(), [](u32 g) {
            if (vedu_vpu_power_down(&g_power_env, g, 0) != 0)
                VPU_LOG(3, "venc shutdown vpu(%u) fail", g);
        });
    else
        VPU_LOG(3, "venc export func is null");
    VPU_LOG(6, "vedu shutdown end");
}

static bool pm_chip(int t) { return t == 1 || t == 2 || t == 3 || t == 5 || t == 6; }

static int qmdvpp_vpu_suspend(struct device *)
{
    if (!pm_chip(vpu_chip_type()))
        return 0;
    sys_marker_init(VEDU_EXC_PM_FAIL, 2, 5);
    sys_marker(2, 0);
    auto sched = VPU_SLOT(QM_ID_CHNL, CHNL_SET_MOD_SCHEDULE, chnl_set_mod_schedule);
    if (sched)
        (void)sched(5, 0);
    auto state = VPU_SLOT(QM_ID_CHNL, CHNL_GET_VPU_STATE, chnl_get_vpu_state);
    bool idle = false;
    for (int k = 0; k < 100 && state && !idle; k++) {
        u32 busy = 0;
        u32 r = state(5, &busy);
        idle = r != 1 && !busy;
        if (!idle)
            msleep(1);
    }
    u32 result = 0;
    if (!idle) {
        VPU_LOG(4, "wait venc idle timeout! suspend end.");
    } else {
        VPU_LOG(6, "stop schedule success.");
        if (!vpu_slot(QM_ID_VENC, VENC_SLOT_GET_LIMITED_CORE_NUM)) {
            VPU_LOG(3, "venc export func is null");
            result = (u32)-1;
        } else {
            VPU_LOG(6, "venc suspend begin");
            bool failed = false;
            for_cores(venc_core_count(), [&failed](u32 g) {
                if (vedu_vpu_power_down(&g_power_env, g, 1) != 0) {
                    VPU_LOG(3, "venc suspend vpu(%u) fail", g);
                    failed = true;
                }
            });
            if (failed) {
                VPU_LOG(3, "venc suspend fail");
                result = VENC_SUSPEND_FAIL;
            } else {
                VPU_LOG(6, "venc suspend end");
            }
        }
    }
    sys_marker(2, 5);
    return (int)result;
}

static int qmdvpp_vpu_resume(struct device *)
{
    dvpp_venc_disable_unused_core_clock();
    if (!pm_chip(vpu_chip_type()))
        return 0;
    sys_marker_init(VEDU_EXC_PM_FAIL, 3, 7);
    sys_marker(3, 0);
    u32 result = 0;
    if (!vpu_slot(QM_ID_VENC, VENC_SLOT_GET_LIMITED_CORE_NUM)) {
        VPU_LOG(3, "venc export func is null");
        result = (u32)-1;
    } else {
        VPU_LOG(6, "venc resume begin");
        bool failed = false;
        for_cores(venc_core_count(), [&failed](u32 g) {
            if (vedu_vpu_power_up(&g_power_env, g, 1) != 0) {
                VPU_LOG(3, "venc resume vpu(%u) fail", g);
                failed = true;
            } else {
                vedu_drv_set_power_mode(vpu_enc(g), 1);
            }
        });
        if (failed) {
            VPU_LOG(3, "venc resume fail");
            result = VENC_RESUME_FAIL;
        } else {
            vedu_bind_venc_core_for_qvd(1, 0);
            auto sched = VPU_SLOT(QM_ID_CHNL, CHNL_SET_MOD_SCHEDULE, chnl_set_mod_schedule);
            if (sched)
                (void)sched(5, 1);
            VPU_LOG(6, "venc resume end");
        }
    }
    sys_marker(3, 7);
    return (int)result;
}

static const struct dev_pm_ops g_vpu_pm_ops = {
    .suspend = qmdvpp_vpu_suspend,
    .resume = qmdvpp_vpu_resume,
};
static struct platform_driver qmdvpp_vpu_pm_driver;

// ---------------------------------------------------------------- load and unload
static void vedu_dots_exit(void)
{
    for (u32 c = 0; c < g_dots; c++) {
        dvpp_dot_exit(QM_ID_VEDU, c);
        log_suppression_exit(QM_ID_VEDU, c);
    }
    g_dots = 0;
}

static int __init vedu_module_init(void)
{
    u64 t0 = ktime_get_ns();
    memset(g_vedu_vpu_enabled, 0, sizeof(g_vedu_vpu_enabled));
    memset(g_handle_vedu, 0, sizeof(g_handle_vedu));
    memset(g_venc_state_reg, 0, sizeof(g_venc_state_reg));
    memset(g_is_need_reset_after_int_proc, 0, sizeof(g_is_need_reset_after_int_proc));
    memset(g_vedu_read_reg_info, 0, sizeof(g_vedu_read_reg_info));
    g_venc_status = 0;
    g_vpu_state = VPU_STATE_EXITED;
    vpu_env_init();
    if (vedu_set_user_addr_range() != 0) {
        VPU_LOG(3, "set user addr space fail!");
        return -1;
    }
    if (step_fails(3) || qmdvpp_vpu_probe() < 0) {
        VPU_LOG(3, "register fail!");
        return -1;
    }
    for (u32 c = 0; c < venc_get_limted_core_num() && c < VEDU_MAX_CORES; c++) {
        (void)dvpp_dot_init(QM_ID_VEDU, c, 5);
        (void)log_suppression_init(QM_ID_VEDU, c, 5);
        g_dots = c + 1;
    }
    memset(&qmdvpp_vpu_pm_driver, 0, sizeof(qmdvpp_vpu_pm_driver));
    qmdvpp_vpu_pm_driver.shutdown = qmdvpp_vpu_shutdown;
    qmdvpp_vpu_pm_driver.driver.name = "VENC";
    qmdvpp_vpu_pm_driver.driver.pm = &g_vpu_pm_ops;
    int ret = step_fails(5) ? -1 : platform_driver_register(&qmdvpp_vpu_pm_driver);
    if (ret < 0) {
        VPU_LOG(3, "register fail!");
        vedu_dots_exit();
        qmdvpp_vpu_remove();
        return -1;
    }
    g_driver_registered = true;
    pm_dev = step_fails(6) ? NULL : platform_device_register_simple("VENC", -1, NULL, 0);
    if (IS_ERR_OR_NULL(pm_dev)) {
        pm_dev = NULL;
        VPU_LOG(3, "register device fail!");
        platform_driver_unregister(&qmdvpp_vpu_pm_driver);
        g_driver_registered = false;
        vedu_dots_exit();
        qmdvpp_vpu_remove();
        return -1;
    }
    dvpp_comm_register_bbox(VEDU_BBOX_ENGINE, vedu_bbox_dump_reg, vedu_bbox_dump_all_reg, NULL);
    g_bbox_registered = true;
    VPU_LOG(6, "vedu_mod_init end, ret = %d.cost time %lluns", ret, (unsigned long long)(ktime_get_ns() - t0));
    return ret;
}

static void __exit vedu_module_exit(void)
{
    vedu_dots_exit();
    qmdvpp_vpu_remove();
    if (pm_dev) {
        platform_device_unregister(pm_dev);
        pm_dev = NULL;
    }
    if (g_driver_registered) {
        platform_driver_unregister(&qmdvpp_vpu_pm_driver);
        g_driver_registered = false;
    }
    if (g_bbox_registered) {
        dvpp_comm_unregister_bbox(VEDU_BBOX_ENGINE);
        g_bbox_registered = false;
    }
}

module_init(vedu_module_init);
module_exit(vedu_module_exit);
MODULE_LICENSE("GPL");
