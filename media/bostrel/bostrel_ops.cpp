// The encoder cores' operations handed to the channel scheduler and the
// export table, the interrupt binding, the register dumps, the fault
// records' module side and the device manager's nodes and sensors.
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/string.h>

#include "bostrel_internal.h"
#include "cadwenor.h"
#include "jelmark.h"
#include "kaspind.h"
#include "kaspind_log.h"
#include "kaspind_vf.h"
#include "ulvaris.h"

// Turns a core number into a register base through vpu_enc or the shared address table and passes
// the work on to the driver, power and fault helpers. Functions of other modules are looked up in
// their slots at the time of the call, so a missing one is skipped or reported right there. The
// two dumps of a core's own registers test its clock state under its clock lock before they read.
// Interrupt binding follows one of two schemes, chosen by chip type. Registration with the device
// manager notes its progress per core, and both rollback and unregistration work from that note.
static_assert(sizeof(struct vedu_sensor_data) == sizeof(struct dms_sensor_event_data),
              "the scans fill the device manager's record");

// ---------------------------------------------------------------- core operations
u32 vedu_read_int(u32 core) { return vpu_enc(core) ? vedu_drv_read_int(vpu_enc(core)) : 0; }
// Like the other small operations here, this does nothing for a core that vpu_enc has no base for;
// those that return a value give 0 then, so a caller can't tell a missing core from an idle one.
void vedu_clear_int(u32 core)
{
    if (vpu_enc(core))
        vedu_drv_clear_int(vpu_enc(core));
}
void vedu_clear_err_int(u32 core)
{
    if (vpu_enc(core))
        vedu_drv_clear_err_int(vpu_enc(core));
}
u32 vedu_set_int_mask(void) { return 0; }
u32 vedu_get_is_int_ok(u32 core) { return vpu_enc(core) ? vedu_drv_is_int_ok(vpu_enc(core)) : 0; }
u32 vedu_set_time_out(void) { return 0; }
u32 vedu_get_time_out(u32 core) { return vpu_enc(core) ? vedu_drv_get_timeout(vpu_enc(core)) : 0; }
// Reads the address table directly instead of going through vpu_enc, so it needs its own bound
// check before indexing.
u64 vedu_get_reg_addr(u32 core) { return core < VEDU_MAX_CORES ? g_dvpp_addr_info[core].enc_base : 0; }

int vedu_rst_sel(u32 core, u32 select)
{
    // The request names the module and the core, and select travels separately by pointer. A
    // missing slot or a refused request goes unreported, since the result is always 0.
    struct {
        u32 mod_id, core, zero;
    } rec = {QM_ID_VEDU, core, 0};
    auto ioctrl = (int (*)(const void *, u32, void *))vpu_slot(QM_ID_SYS, SYS_DRV_DRV_IOCTRL);
    if (ioctrl)
        (void)ioctrl(&rec, 106, &select);
    return 0;
}

// Resets a core by a power cycle, a pulse on its reset select and a fresh driver initialisation. A
// failed power step does not end the sequence: the remaining steps still run, and the failure is
// reported only at the end.
int vedu_reset(u32 core)
{
    if (!vpu_enc(core)) {
        VPU_LOG(3, "vedu_reg == NULL");
        return -1;
    }
    bool failed = false;
    if (vedu_vpu_power_down(vpu_power_env(), core, 0) != 0) {
        failed = true;
        // The suppression test decides only whether the line is printed; the failure is already
        // noted in failed.
        if (log_suppression_get_need_print(QM_ID_VENC, 0xFFFFFFFFu, 4, core, 5))
            VPU_LOG8(3, "vedu_vpu_power_down error! reset error!");
    }
    if (vedu_vpu_power_up(vpu_power_env(), core, 0) != 0) {
        failed = true;
        if (log_suppression_get_need_print(QM_ID_VENC, 0xFFFFFFFFu, 4, core, 5))
            VPU_LOG8(3, "vedu set vpu clock error! reset error!");
    }
    // Select 1 and then 0 makes the pulse. The driver initialisation follows it because a reset
    // would undo register settings made earlier.
    vedu_rst_sel(core, 1);
    vedu_rst_sel(core, 0);
    vedu_drv_init(vpu_enc(core));
    if (failed) {
        // One bit per core, so a failure of core 2 sets 0x4. The atomic OR keeps bits that other
        // cores set at the same moment, and nothing in this function clears the bit again.
        __atomic_fetch_or(&g_venc_status, 1u << core, __ATOMIC_RELAXED);
        return -1;
    }
    return 0;
}

u32 vedu_start_vedu(u32 core, s32 chn)
{
    // Keeps memory writes made before this call, such as the prepared frame data, from being
    // ordered after the start below.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    auto key_point = (void (*)(s32, u32, u64))vpu_slot(QM_ID_VENC, VENC_SLOT_RECORD_KEY_POINT_TIME);
    if (key_point) {
        struct timespec64 ts;
        ktime_get_real_ts64(&ts);
        // The time is wall clock in microseconds: 2 s and 3500000 ns give 2000000 + 3500 =
        // 2003500. It is taken before the start, so the recorded point never lies after the
        // hardware began.
        key_point(chn, 5, (u64)ts.tv_sec * 1000000ull + (u64)ts.tv_nsec / 1000u);
    }
    return vpu_enc(core) ? vedu_drv_start_vedu(vpu_enc(core)) : 0;
}

int vedu_output_debug_info(u32 core)
{
    // The core number indexes the lock and clock state arrays below, so it has to be checked
    // before the lock is taken.
    if (core >= VEDU_MAX_CORES)
        return -1;
    unsigned long flags;
    // The lock stays held from the clock test to the last read, so a power switch that takes the
    // same lock can't stop the clock in the middle of the dump. Nothing in between may sleep.
    spin_lock_irqsave(&g_venc_clock_spinlock[core], flags);
    int r = 0;
    if (g_venc_clock_state[core] == 0) {
        VPU_LOG8(4, "venc_%d, clock is now closed, can't dump regs!", (int)core);
        r = -1;
    } else if (!vpu_enc(core)) {
        VPU_LOG(3, "reg_addr remap failed. ");
        r = -1;
    } else {
        VPU_LOG(7, "SysID   RegAddr    RegValue");
        u8 __iomem *b = (u8 __iomem *)vpu_enc(core);
        // 1024 words of 4 bytes cover offsets 0 to 0xffc, the same 4 KiB window that
        // vedu_bbox_dump_reg writes as text.
        for (u32 i = 0; i < 1024; i++)
            VPU_LOG(7, "  %d   0x%08llx   %08x ", (int)core, (unsigned long long)(4 * i), readl(b + 4 * i));
    }
    spin_unlock_irqrestore(&g_venc_clock_spinlock[core], flags);
    return r;
}

// The scheduler's node operations: its own reset test always says no (the
// encoder resets after the interrupt rule of slot 35 instead).
static u32 op_is_need_reset(u32) { return 0; }
static void op_set_int_mask(u32) {}
static void op_set_time_out(u32, u32) {}
// The scheduler's entry returns nothing, so the result of vedu_reset is dropped here; a failed
// power step still shows in g_venc_status.
static void op_reset(u32 core, u32) { (void)vedu_reset(core); }
static void op_start(u32 core, s32 chn) { (void)vedu_start_vedu(core, chn); }
static void op_debug(u32 core) { (void)vedu_output_debug_info(core); }
static void op_timeout(u32 core, u32 hung) { (void)vedu_record_is_timeout(vpu_fault_env(), core, hung); }

// The initialisers are positional and must follow the member order of chnl_vpu_ops. Several
// entries share one signature, for example vedu_read_int, vedu_get_is_int_ok and
// vedu_get_time_out, so swapping two of them would still compile and call the wrong operation.
const struct chnl_vpu_ops g_vedu_ops = {
    vedu_read_int,   vedu_clear_int,    vedu_clear_err_int, op_set_int_mask, vedu_get_is_int_ok,
    op_set_time_out, vedu_get_time_out, op_is_need_reset,   op_reset,        vedu_set_vpu_func,
    op_start,        op_debug,          op_timeout,
};

// ---------------------------------------------------------------- fault slots
void vedu_update_int_err_record_slot(u32 core, u32 status)
{
    const struct vedu_fault_env *e = vpu_fault_env();
    // A negative chip type means it could not be obtained. The status is then dropped, not
    // recorded under a wrong type.
    if (e->chip_type < 0) {
        VPU_LOG8(3, "check function ckfn_sys_get_chip_type fail");
        return;
    }
    vedu_update_int_err_record(e, core, status);
}
// This wrapper and the next supply the unit's own environment, so callers through the slot table
// need not know about it.
u32 vedu_is_need_reset_after_int_proc_slot(u32 core) { return vedu_is_need_reset_after_int_proc(vpu_fault_env(), core); }

void vedu_reg_write_then_read_slot(u32 core, void __iomem *base, u32 offset, u32 value, u32 fault_bit)
{
    vedu_reg_write_then_read(vpu_power_env(), core, base, offset, value, fault_bit);
}

u32 vedu_get_user_addr_range(void) { return g_vedu_user_addr_range; }

// ---------------------------------------------------------------- VF shares
static void calc_ids(void *calc, u32 *dev, u32 *vf)
{
    // The instance record is read by byte offset, and memcpy makes no demand on the alignment of
    // those fields.
    const u8 *p = (const u8 *)calc;
    memcpy(dev, p + DVPP_INST_DEV_ID, sizeof(*dev));
    memcpy(vf, p + DVPP_INST_VF_ID, sizeof(*vf));
}

// Assigns cores to the VF named in calc and then reports who owns each one. Both slots and the
// arguments are checked before the scheduler is asked, so those failures change nothing. Any
// failure gives (u32)-1; vf_ids may be null only when count is 0.
u32 vedu_hardware_calc_init(void *calc, u32 *vf_ids, u32 core_num, u32 count, u32 type)
{
    auto init = VPU_SLOT(QM_ID_CHNL, CHNL_VPU_CALC_INIT, chnl_vpu_calc_init);
    auto vf_of = VPU_SLOT(QM_ID_CHNL, CHNL_GET_VPU_CONTEXT_VF_ID, chnl_get_vpu_context_vf_id);
    if (!init) {
        VPU_LOG(3, "chnl_vpu_calc_init is NULL");
        return (u32)-1;
    }
    if (!vf_of) {
        VPU_LOG(3, "chnl_get_vpu_vf_id is NULL");
        return (u32)-1;
    }
    if (!calc || (count && !vf_ids))
        return (u32)-1;
    u32 dev, vf;
    calc_ids(calc, &dev, &vf);
    if (init(type, dev, vf, core_num) != 0) {
        VPU_LOG(3, "call_chnl_vpu_calc_init fail");
        return (u32)-1;
    }
    // The owners are read back from the scheduler after the change, so vf_ids[l] holds the VF of
    // position l on this device, including positions that belong to other VFs.
    for (u32 l = 0; l < count; l++)
        vf_ids[l] = vf_of(type, dev, l);
    return 0;
}

u32 vedu_hardware_calc_uninit(void *calc, u32 *vf_ids, u32 count, u32 type)
{
    auto uninit = VPU_SLOT(QM_ID_CHNL, CHNL_VPU_CALC_UNINIT, chnl_vpu_calc_uninit);
    auto vf_of = VPU_SLOT(QM_ID_CHNL, CHNL_GET_VPU_CONTEXT_VF_ID, chnl_get_vpu_context_vf_id);
    if (!uninit) {
        VPU_LOG(3, "chnl_vpu_calc_uninit is NULL");
        return (u32)-1;
    }
    if (!vf_of) {
        VPU_LOG(3, "chnl_get_vpu_context_vf_id is NULL");
        return (u32)-1;
    }
    if (!calc || (count && !vf_ids))
        return (u32)-1;
    u32 dev, vf;
    calc_ids(calc, &dev, &vf);
    // A refused release is only logged: the owners are still read back and the call returns 0, so
    // vf_ids shows what the scheduler really holds.
    if (uninit(type, dev, vf) != 0)
        VPU_LOG(3, "call_chnl_vpu_calc_uninit fail");
    for (u32 l = 0; l < count; l++)
        vf_ids[l] = vf_of(type, dev, l);
    return 0;
}

// ---------------------------------------------------------------- interrupt binding
static struct dvpp_device_info *device_info(void)
{
    // Gives null both when the slot is missing and when the function itself has nothing to return;
    // callers treat the two alike.
    auto get = (struct dvpp_device_info * (*)(void)) vpu_slot(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO);
    return get ? get() : NULL;
}

// These chip types bind by the interrupt number and CPU mask stored in the device information.
// Types 0 and 5 bind to a single CPU in vedu_bind_irq_to_cpu, and type 4 takes neither way.
static bool qvd_chip(int t) { return t == 1 || t == 2 || t == 3 || t == 6; }

void vedu_bind_venc_core_for_qvd(u32 all, u32 core)
{
    if (vpu_chip_type() == 5)
        return;
    struct dvpp_device_info *info = device_info();
    if (!info) {
        VPU_LOG(3, "Get dvpp device info error!");
        return;
    }
    auto bind = (int (*)(u32, const void *))vpu_slot(QM_ID_SYS, SYS_BIND_IRQ_TO_CPU_MASK);
    // module_num comes from outside and may exceed the array, so it is capped at the number of
    // entries that exist.
    u32 n = info->venc_info.module_num < DVPP_MODULE_MAX ? info->venc_info.module_num : DVPP_MODULE_MAX;
    // With no bind function the loop runs zero times. A core that fails to bind is logged and the
    // rest are still tried.
    for (u32 c = 0; c < n && bind; c++) {
        if (!all && c != core)
            continue;
        const struct dvpp_module_info *m = &info->venc_info.module_info[c];
        int r = bind(m->irq, m->irq_cpumask);
        if (r != 0)
            VPU_LOG(3, "venc core %u set affinity_hint failed. irq=%u ret=%d", c, m->irq, r);
    }
}

static void vedu_unbind_venc_core_for_qvd(u32 all, u32 core)
{
    struct dvpp_device_info *info = device_info();
    if (!info) {
        VPU_LOG(3, "Get dvpp device info error!");
        return;
    }
    auto unbind = (int (*)(u32))vpu_slot(QM_ID_SYS, SYS_UNBIND_IRQ_TO_CPU);
    u32 n = info->venc_info.module_num < DVPP_MODULE_MAX ? info->venc_info.module_num : DVPP_MODULE_MAX;
    for (u32 c = 0; c < n && unbind; c++) {
        if (!all && c != core)
            continue;
        u32 irq = info->venc_info.module_info[c].irq;
        int r = unbind(irq);
        if (r != 0)
            VPU_LOG(3, "unbind venc(%u) irq %u fail with ret %d", c, irq, r);
    }
}

// Cores are bound by their registered number d × 3 + i, with the device in
// the high half of the first argument, as the system module reads it.
void vedu_bind_irq_to_cpu(u32 all, u32 core)
{
    int t = vpu_chip_type();
    if (qvd_chip(t))
        vedu_bind_venc_core_for_qvd(all, core);
    if (t != 0 && t != 5)
        return;
    u32 per_dev = vpu_cores_per_dev();
    u32 devs = vpu_device_num();
    if (!per_dev || !devs)
        return;
    auto vf_of = VPU_SLOT(QM_ID_CHNL, CHNL_GET_VPU_CONTEXT_VF_ID, chnl_get_vpu_context_vf_id);
    auto aicpu = (u32(*)(u32, u32, u32))vpu_slot(QM_ID_SYS, SYS_GET_IRQ_AICPU_ID_BY_INDEX);
    auto cpu_of = (u32(*)(u32, u32, u32))vpu_slot(QM_ID_SYS, SYS_GET_CPU_ID_BY_INDEX);
    auto bind = (int (*)(u64, u64, u32))vpu_slot(QM_ID_SYS, SYS_BIND_IRQ_TO_CPU);
    // These two are required. The VF lookup and the aicpu lookup are optional: without either,
    // cores fall back to a CPU chosen by their position.
    if (!bind || !cpu_of)
        return;
    // Counts, per device and VF, the cores already placed in this call, which serves as the index
    // into the VF's CPUs. If cores 0 and 2 of device 0 belong to VF 1, they ask for index 0 and
    // then index 1.
    u32 count[VEDU_DEVS][CHNL_MAX_VF] = {};
    for (u32 d = 0; d < devs && d < VEDU_DEVS; d++)
        for (u32 l = 0; l < per_dev && l < VEDU_PER_DEV; l++) {
            u32 g = d * VEDU_PER_DEV + l;
            if (!all && g != core)
                continue;
            if (!vpu_core_present(g))
                continue;
            u32 v = vf_of ? vf_of(2, d, l) : 0;
            u32 cpu;
            // VF 0 takes the position-based CPU. The upper bound also keeps v inside the count
            // array.
            if (v != 0 && v < CHNL_MAX_VF && aicpu)
                cpu = aicpu(d, v, count[d][v]++);
            else
                cpu = cpu_of(d, l, 1);
            // For core 4, which is device 1, position 1, the arguments are 0x100000003 and
            // 0x400000000 combined with its interrupt number. The casts to u64 come before the
            // shifts, since shifting a 32-bit value by 32 is undefined.
            int r = bind(3ull | (u64)d << 32, (u64)g << 32 | g_dvpp_addr_info[g].irq, cpu);
            if (r != 0)
                VPU_LOG(4, "venc%u bind irq %u failed, ret=%d", g, g_dvpp_addr_info[g].irq, r);
        }
}

void vedu_unbind_irq_to_cpu(u32 all, u32 core)
{
    int t = vpu_chip_type();
    if (qvd_chip(t))
        vedu_unbind_venc_core_for_qvd(all, core);
    if (t != 0 && t != 5)
        return;
    auto unbind = (int (*)(u32))vpu_slot(QM_ID_SYS, SYS_UNBIND_IRQ_TO_CPU);
    // Needs no device or VF lookup: an interrupt is released by its number alone, so walking the
    // global core numbers and skipping absent ones is enough.
    for (u32 g = 0; g < VEDU_MAX_CORES && unbind; g++) {
        if ((!all && g != core) || !vpu_core_present(g))
            continue;
        int r = unbind(g_dvpp_addr_info[g].irq);
        if (r != 0)
            VPU_LOG(4, "unbind venc(%u) irq %u fail with ret %d", g, g_dvpp_addr_info[g].irq, r);
    }
}

// ---------------------------------------------------------------- black-box dumps
static u32 s_reg_dumps;
// Counted apart from the register dumps, so using up one kind leaves the other available. Nothing
// here sets either count back.
static u32 s_sche_dumps;

// Appends with the formatter bounded by the room left; false when it
// failed (nothing counted).
static bool append(char *buf, u32 size, u32 *used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
static bool append(char *buf, u32 size, u32 *used, const char *fmt, ...)
{
    // There must be room for at least one character and the terminator: with size 100, a used of
    // 99 is refused. This also covers size 0.
    if (*used + 1 >= size) {
        VPU_LOG(3, "snprintf_s failed,ret:%d", -1);
        return false;
    }
    u32 room = size - *used;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *used, room, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, without the terminator. With size 100 and used 90
    // the room is 10: a length of 9 fits and moves used to 99, while 10 is cut. The cut text stays
    // in the buffer and used becomes 99, so later appends fail at the first test.
    if (n < 0 || (u32)n >= room) {
        // A truncated line is as good as a failed one: the buffer is full.
        if (n >= 0)
            *used = size - 1;
        VPU_LOG(3, "snprintf_s failed,ret:%d", -1);
        return false;
    }
    *used += (u32)n;
    return true;
}

void vedu_bbox_dump_reg(char *buf, u32 size, u32 *used, u32 core)
{
    if (!buf || !used || __atomic_load_n(&s_reg_dumps, __ATOMIC_RELAXED) >= 3)
        return;
    u32 limit = venc_get_limted_core_num();
    // The first limit is the number of cores in use, the second the size of the arrays indexed
    // below; both must hold before the lock is touched.
    if (core >= limit || core >= VEDU_MAX_CORES) {
        VPU_LOG(3, "vpu_id:%u out of range:[0,%u) ", core, limit);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&g_venc_clock_spinlock[core], flags);
    if (g_venc_clock_state[core] == 0) {
        VPU_LOG8(4, "venc_%u, clock is now closed, can't dump regs!", core);
    } else if (!vpu_enc(core)) {
        VPU_LOG(3, "reg addr is NULL ");
    } else if (append(buf, size, used, "\n================venc%u debug info=============\n", core)) {
        u8 __iomem *b = (u8 __iomem *)vpu_enc(core);
        u32 off = 0;
        for (; off < 0x1000; off += 4)
            if (!append(buf, size, used, "%04x:%08x\n", off, readl(b + off)))
                break;
        // The offset reaches 0x1000 only if all 1024 lines were written. A dump cut by a full
        // buffer leaves the loop earlier and does not use up one of the three.
        if (off == 0x1000)
            __atomic_fetch_add(&s_reg_dumps, 1, __ATOMIC_RELAXED);
    }
    spin_unlock_irqrestore(&g_venc_clock_spinlock[core], flags);
}

void vedu_bbox_dump_all_reg(char *buf, u32 size, u32 *used)
{
    if (!buf || !used || __atomic_load_n(&s_sche_dumps, __ATOMIC_RELAXED) >= 3)
        return;
    for (u32 c = 0; c < VEDU_MAX_CORES; c++) {
        if (!vpu_core_present(c))
            continue;
        if (!append(buf, size, used, "\n================venc%u schedule info=============\n", c))
            break;
        const struct vedu_core_addr &a = g_dvpp_addr_info[c];
        if (!a.sche_base) {
            VPU_LOG(3, "reg addr is NULL ");
            continue;
        }
        // Each scheduler port has its own status word, 16 bytes apart from 0x80 on, so port 3 is
        // read at 0xb0. The printed offset is a fixed 0, not the register's.
        u32 v = readl((u8 __iomem *)(uintptr_t)a.sche_base + 0x80 + 16 * a.sche_port);
        if (!append(buf, size, used, "%04x:%08x\n", 0u, v))
            break;
    }
    // Unlike the register dump, a call that got past the first test counts even if the buffer cut
    // it short.
    __atomic_fetch_add(&s_sche_dumps, 1, __ATOMIC_RELAXED);
}
#ifdef BOSTREL_TEST_SEAM
// The black box hands a dump at most one block, shorter than a whole
// register dump; test builds let the tests call the dumps with room for
// whole ones.
EXPORT_SYMBOL(vedu_bbox_dump_reg);
EXPORT_SYMBOL(vedu_bbox_dump_all_reg);
#endif

// ---------------------------------------------------------------- device manager
static struct dms_node g_venc_dev_node_table[VEDU_MAX_CORES];
// Entry 0 is the interrupt-fault sensor and entry 1 the read-back sensor. The storage is static
// because the device manager is given pointers into it.
static struct dms_sensor_object_cfg g_venc_sensor_cfg[VEDU_MAX_CORES][2];
// In practice 0 means nothing registered, 1 the node alone and 2 the node with its first sensor.
// It stays 2 after the second sensor, because one call by node gives back its sensors.
static u32 g_dms_registered[VEDU_MAX_CORES];  // sensors on the node, +1 for the node

// The node lives in a static table, so these two callbacks have nothing to allocate or free and
// only log.
static int venc_dev_node_ops_init(struct dms_node *node)
{
    if (!node) {
        VPU_LOG(3, "Init ras dev node, dev node is null.");
        return -1;
    }
    VPU_LOG(6, "Init ras dev node(%s)", node->node_name);
    return 0;
}
static void venc_dev_node_ops_uninit(struct dms_node *node)
{
    if (!node) {
        VPU_LOG(3, "Uninit ras dev node, dev node is null.");
        return;
    }
    VPU_LOG(6, "Uninit ras dev node(%s)", node->node_name);
}
static const struct dms_node_operations g_venc_dev_node_ops = {venc_dev_node_ops_init, venc_dev_node_ops_uninit};

static int int_scan(u64 core, struct dms_sensor_event_data *data)
{
    // An oversized value is clamped instead of truncated: 0x100000001 would otherwise become core
    // 1, while 0xFFFFFFFF matches no core. The cast of data relies on the size check at the top,
    // which does not compare the field layout.
    return vedu_int_fault_event_scan(vpu_fault_env(), (u32)(core > 0xFFFFFFFFull ? 0xFFFFFFFFu : core),
                                     (struct vedu_sensor_data *)data);
}
static int readback_scan(u64 core, struct dms_sensor_event_data *data)
{
    return vedu_readback_fault_event_scan(vpu_fault_env(), (u32)(core > 0xFFFFFFFFull ? 0xFFFFFFFFu : core),
                                          (struct vedu_sensor_data *)data);
}

struct dms_calls {
    int (*reg_node)(struct dms_node *);
    int (*unreg_node)(struct dms_node *);
    int (*reg_sensor)(struct dms_node *, struct dms_sensor_object_cfg *);
    int (*unreg_sensor)(struct dms_node *);
};

// The device manager is an outside module, found by name.
static bool dms_get(struct dms_calls *d)
{
    // Each symbol found takes a reference on its module. Some may be found even when the result is
    // false, so dms_put must follow in either case.
    d->reg_node = (decltype(d->reg_node))__symbol_get("dms_register_dev_node");
    d->unreg_node = (decltype(d->unreg_node))__symbol_get("dms_unregister_dev_node");
    d->reg_sensor = (decltype(d->reg_sensor))__symbol_get("dms_sensor_register");
    d->unreg_sensor = (decltype(d->unreg_sensor))__symbol_get("dms_sensor_node_unregister");
    return d->reg_node && d->unreg_node && d->reg_sensor && d->unreg_sensor;
}
// Gives back only the references that were obtained; a name never found must not be put.
static void dms_put(const struct dms_calls *d)
{
    if (d->reg_node)
        __symbol_put("dms_register_dev_node");
    if (d->unreg_node)
        __symbol_put("dms_unregister_dev_node");
    if (d->reg_sensor)
        __symbol_put("dms_sensor_register");
    if (d->unreg_sensor)
        __symbol_put("dms_sensor_node_unregister");
}

static bool dms_chip(int t) { return (t >= 0 && t <= 3) || t == 5 || t == 6; }

static void fill_node(u32 g, u32 d)
{
    struct dms_node *n = &g_venc_dev_node_table[g];
    memset(n, 0, sizeof(*n));
    n->node_type = 109;
    n->node_id = g;
    // The 15 includes the terminator, so 14 characters fit; "VEDU_5" needs 6.
    int r = snprintf(n->node_name, 15, "%s%u", "VEDU_", g);
    if (r < 0 || r >= 15)
        VPU_LOG(3, "snprintf_s fail!, ret = %d", r);
    n->capacity = 1;
    n->permission = 1;
    memcpy(n->reserved3, &d, sizeof(d));
    n->ops = &g_venc_dev_node_ops;
}

static void fill_sensor(struct dms_sensor_object_cfg *s, u8 type, const char *prefix, u32 g, dms_sensor_scan_fn scan)
{
    // Clears whatever an earlier registration left in the static entry before it is filled again.
    memset(s, 0, sizeof(*s));
    s->sensor_type = type;
    int r = snprintf(s->sensor_name, 19, "%s%u", prefix, g);
    if (r < 0 || r >= 19)
        VPU_LOG(3, "snprintf_s fail!, ret = %d", r);
    s->node_type = 111;
    s->scan_period = 100;
    s->enable = 1;
    s->scan = scan;
    s->private_data = g;
    s->assert_mask = 0xFFF;
    s->deassert_mask = 0xFFF;
}

// Undoes exactly what the core's note says was done, sensors before the node they hang on.
// Clearing the note makes a second call harmless.
static void unregister_core(const struct dms_calls *dc, u32 g)
{
    if (!g_dms_registered[g])
        return;
    if (g_dms_registered[g] > 1)
        dc->unreg_sensor(&g_venc_dev_node_table[g]);
    dc->unreg_node(&g_venc_dev_node_table[g]);
    g_dms_registered[g] = 0;
}

// Registers the node and then its sensors, updating the note after each step so that
// unregister_core can undo a partial registration. On failure the core has cleaned up after
// itself, and the caller handles only the earlier ones.
static int register_core(const struct dms_calls *dc, int chip, u32 d, u32 i)
{
    u32 g = d * VEDU_PER_DEV + i;
    fill_node(g, d);
    int r = dc->reg_node(&g_venc_dev_node_table[g]);
    if (r != 0) {
        VPU_LOG(3, "Register venc dev node to dms failed. dev_id:%u core_id:%u ret:%d", d, i, r);
        return r;
    }
    g_dms_registered[g] = 1;
    fill_sensor(&g_venc_sensor_cfg[g][0], 0xC0, "VEDU_RAS_SENSOR_", g, int_scan);
    if (dc->reg_sensor(&g_venc_dev_node_table[g], &g_venc_sensor_cfg[g][0]) != 0) {
        VPU_LOG8(3, "rea_sensor register fail");
        VPU_LOG(3, "Register venc sensor to dms failed. dev_id:%u core_id:%u ret:%d", d, i, -1);
        unregister_core(dc, g);
        return -1;
    }
    g_dms_registered[g] = 2;
    // Only these chip types get the read-back sensor. If it is refused, the note is already 2, so
    // the first sensor and the node are both given back.
    if (chip == 2 || chip == 3 || chip == 6) {
        fill_sensor(&g_venc_sensor_cfg[g][1], 0xC4, "EXTEND_SENSOR_", g, readback_scan);
        if (dc->reg_sensor(&g_venc_dev_node_table[g], &g_venc_sensor_cfg[g][1]) != 0) {
            VPU_LOG8(3, "extend_sensor register fail");
            VPU_LOG(3, "Register venc sensor to dms failed. dev_id:%u core_id:%u ret:%d", d, i, -1);
            unregister_core(dc, g);
            return -1;
        }
    }
    return 0;
}

int vedu_register_dms(void)
{
    int chip = vpu_chip_type();
    if (!dms_chip(chip))
        return 0;
    if (!vpu_slot(QM_ID_VENC, VENC_SLOT_GET_LIMITED_CORE_NUM)) {
        VPU_LOG(3, "venc export func is null");
        VPU_LOG(3, "vedu get core num failed.");
        return -1;
    }
    struct dms_calls dc = {};
    if (!dms_get(&dc)) {
        // Without the device manager the faults are kept but not reported.
        dms_put(&dc);
        VPU_LOG(4, "the device manager is not loaded, venc faults are not reported");
        return 0;
    }
    u32 per_dev = vpu_cores_per_dev();
    u32 devs = vpu_device_num();
    for (u32 d = 0; d < devs && d < VEDU_DEVS; d++)
        for (u32 i = 0; i < per_dev && i < VEDU_PER_DEV; i++) {
            int r = register_core(&dc, chip, d, i);
            if (r != 0) {
                // Walks down from the number below the failed core, across devices: a failure at
                // device 1, position 0 is number 3, so 2, 1 and 0 are visited. Numbers never
                // registered have a note of 0 and are skipped.
                for (u32 g = d * VEDU_PER_DEV + i; g-- > 0;)
                    unregister_core(&dc, g);
                dms_put(&dc);
                return r;
            }
        }
    dms_put(&dc);
    return 0;
}

void vedu_un_register_dms(void)
{
    if (!dms_chip(vpu_chip_type()))
        return;
    if (!vpu_slot(QM_ID_VENC, VENC_SLOT_GET_LIMITED_CORE_NUM))
        VPU_LOG(3, "venc export func is null");
    struct dms_calls dc = {};
    // The functions are looked up afresh because vedu_register_dms gave its references back. If
    // one is missing, nothing is unregistered, but those that were found are still put below.
    if (dms_get(&dc))
        for (u32 g = 0; g < VEDU_MAX_CORES; g++)
            unregister_core(&dc, g);
    dms_put(&dc);
}
