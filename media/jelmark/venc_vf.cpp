// Encoder core sharing across virtual functions: the compute-sharing
// callbacks that reserve encoder and JPEG encoder cores and a share of the
// device's channels for a VF, the per-VF event threads and their CPUs,
// channel placement, the once-a-second core usage rates and the records of
// slow encoding tasks.
#include <linux/bitops.h>
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind.h"
#include "kaspind_vf.h"
#include "pessarn.h"
#include "ulvaris.h"
#include "venc_chn.h"
#include "venc_internal.h"
#include "venc_vf.h"

#include "zelbrin.h"

// A device's manager lock is held across the encoder unit's core
// reservation (which takes the channel scheduler's lock) and a VF's lock
// is taken inside it during set-up and teardown, alone at placement: each
// is its own subclass of the one spin-lock class.
#define VENC_LOCK_VF 1
#define VENC_LOCK_VF_MGR 4

struct venc_hardware_vf_info g_venc_hardware_vf_info;
struct venc_chn_vf_manager g_venc_chn_vf_manager;
static u32 g_venc_vpu_core_usage_rate[VENC_MAX_DEV][VENC_VEDU_PER_DEV];
static u32 g_venc_core_usage_rate[VENC_MAX_DEV][VENC_VF_NUM];
static u64 g_venc_abnormal_task_threshold = 50000;
static struct venc_abnormal_task g_venc_abnormal_tasks[VENC_ABNORMAL_TASKS];
static u32 g_abnormal_task_index;
static struct venc_task_cost_time g_venc_task_cost_time[VENC_MAX_CHN_NUM];
static struct venc_event_thread g_venc_submit_event_thread[VENC_MAX_DEV][VENC_VF_NUM];
static bool g_manager_ready;
// VFs whose completed setup keeps a reference on the module: only their
// teardown drops one (a VF without cores took none).
static u32 g_vf_holds_ref[VENC_MAX_DEV][VENC_VF_NUM];

static u32 chip_type(void)
{
    auto get = (u32(*)(void))mod_slot(QM_ID_SYS, SYS_DRV_GET_CHIP_TYPE);
    return get ? get() : 0;
}
static bool chip_b(void)
{
    u32 t = chip_type();
    return t == 5 || t == 6;
}
static u32 inst_u32(const void *inst, u32 off)
{
    u32 v;
    memcpy(&v, (const u8 *)inst + off, sizeof(v));
    return v;
}

// ---------------------------------------------------------------- tables
struct venc_hardware_vf_info *venc_init_hardware_vf_info(void)
{
    memset(&g_venc_hardware_vf_info, 0, sizeof(g_venc_hardware_vf_info));
    for (u32 d = 0; d < VENC_MAX_DEV; d++) {
        g_venc_hardware_vf_info.vedu_core_num[d][0] = VENC_VEDU_PER_DEV;
        g_venc_hardware_vf_info.jpege_core_num[d][0] = VENC_JPEGE_PER_DEV;
    }
    return &g_venc_hardware_vf_info;
}

int venc_chn_vf_manager_init(void)
{
    struct venc_chn_vf_manager *m = &g_venc_chn_vf_manager;
    memset(m, 0, sizeof(*m));
    for (u32 d = 0; d < VENC_MAX_DEV; d++) {
        int r = osal_spin_lock_init(&m->venc_vf_manager_lock[d]);
        if (r != 0) {
            VENC_LOG(3, "g_venc_chn_vf_manager.venc_vf_manager_lock[%u] init failed! ret = %d", d, r);
            return r;
        }
        for (u32 v = 0; v < VENC_VF_NUM; v++) {
            r = osal_spin_lock_init(&m->venc_vf_lock[d][v]);
            if (r != 0) {
                VENC_LOG(3, "g_venc_chn_vf_manager.venc_vf_lock[%u][%u] init failed! ret = %d", d, v, r);
                return r;
            }
        }
        m->max_chn_num[d][0] = VENC_CHN_PER_DEV;
    }
    g_manager_ready = true;
    return 0;
}

void venc_chn_vf_manager_uninit(void)
{
    if (!g_manager_ready)
        return;
    struct venc_chn_vf_manager *m = &g_venc_chn_vf_manager;
    for (u32 d = 0; d < VENC_MAX_DEV; d++) {
        osal_spin_lock_destroy(&m->venc_vf_manager_lock[d]);
        for (u32 v = 0; v < VENC_VF_NUM; v++)
            osal_spin_lock_destroy(&m->venc_vf_lock[d][v]);
    }
    memset(m->max_chn_num, 0, sizeof(m->max_chn_num));
    memset(m->created_chn_num, 0, sizeof(m->created_chn_num));
    memset(m->allocated_chn_num, 0, sizeof(m->allocated_chn_num));
    memset(m->cpu_bound, 0, sizeof(m->cpu_bound));
    memset(m->jpege_bound, 0, sizeof(m->jpege_bound));
    g_manager_ready = false;
}

// ---------------------------------------------------------------- event threads
// A VF's event thread sweeps the channels of its device and VF for ready
// frames and room after a refused send, at least once a millisecond and at
// once when woken. The wake word is set before the wake-up, so a wake-up
// that comes during a sweep is not lost.
static int thread_woken(const void *arg)
{
    const struct venc_event_thread *t = (const struct venc_event_thread *)arg;
    return __atomic_load_n(&t->stop, __ATOMIC_ACQUIRE) || __atomic_load_n(&t->events, __ATOMIC_ACQUIRE);
}

static int venc_event_thread_fn(void *arg)
{
    struct venc_event_thread *t = (struct venc_event_thread *)arg;
    while (!__atomic_load_n(&t->stop, __ATOMIC_ACQUIRE)) {
        venc_event_sweep(t->dev, t->vf);
        if (!__atomic_load_n(&t->events, __ATOMIC_ACQUIRE))
            (void)osal_wait_timeout_interruptible(&t->wait, thread_woken, t, 1);
        if (__atomic_exchange_n(&t->events, 0, __ATOMIC_ACQ_REL))
            __atomic_fetch_add(&t->rounds, 1, __ATOMIC_RELAXED);
    }
    VENC_LOG(7, "venc submit event thread destroy");
    return 0;
}

static bool any_cpu(const u8 *bitmap)
{
    for (u32 i = 0; i < OSAL_CPU_BITMAP_BYTES; i++)
        if (bitmap[i])
            return true;
    return false;
}

// The CPUs of a VF's event thread: the VF's mask (sys slot 43), or for the
// physical function without one the device's encoder thread CPUs. 0 with a
// non-empty bitmap, or -1 (the thread then runs anywhere).
static int vf_cpu_mask(u32 d, u32 v, u8 bitmap[OSAL_CPU_BITMAP_BYTES])
{
    auto get = (int (*)(u32, u32, unsigned long *, u32))mod_slot(QM_ID_SYS, SYS_GET_VF_OR_VFG_MASK);
    unsigned long mask[OSAL_CPU_BITMAP_BYTES / sizeof(unsigned long)] = {};
    if (get && get(d, v, mask, 1) == 0) {
        memcpy(bitmap, mask, OSAL_CPU_BITMAP_BYTES);
        if (any_cpu(bitmap))
            return 0;
    }
    if (v != 0)
        return -1;
    auto info_of = (struct dvpp_device_info * (*)(void)) mod_slot(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO);
    struct dvpp_device_info *info = info_of ? info_of() : NULL;
    if (!info || d >= DVPP_DEV_MAX || !info->venc_thread_cpumask[d])
        return -1;
    memcpy(bitmap, info->venc_thread_cpumask[d], OSAL_CPU_BITMAP_BYTES);
    return any_cpu(bitmap) ? 0 : -1;
}

int venc_calc_create_thread(u32 d, u32 v)
{
    if (!venc_thread_is_needed())
        return 0;
    if (d >= VENC_MAX_DEV || v >= VENC_VF_NUM) {
        VENC_LOG(3, "dev id (%u) must be [0, %u), vf_id(%u) must be [0, %u)\n", d, VENC_MAX_DEV, v, VENC_VF_NUM);
        return -1;
    }
    struct venc_event_thread *t = &g_venc_submit_event_thread[d][v];
    if (t->task)
        return 0;
    memset(t, 0, sizeof(*t));
    t->dev = d;
    t->vf = v;
    if (osal_wait_init(&t->wait) != 0) {
        VENC_LOG(3, "venc submit event thread init failed!\n");
        return -1;
    }
    char name[32];
    snprintf(name, sizeof(name), "qm_venc_%u_%u", d, v);
    u8 bitmap[OSAL_CPU_BITMAP_BYTES];
    t->task = vf_cpu_mask(d, v, bitmap) == 0
                  ? osal_kthread_create_and_bind_cpu_bit_map(venc_event_thread_fn, t, name, bitmap)
                  : osal_kthread_create(venc_event_thread_fn, t, name);
    if (!t->task) {
        VENC_LOG(3, "create venc event thread of device %u vf %u failed", d, v);
        osal_wait_destroy(&t->wait);
        return -1;
    }
    return 0;
}

void venc_calc_thread_destroy(u32 d, u32 v)
{
    if (d >= VENC_MAX_DEV || v >= VENC_VF_NUM)
        return;
    struct venc_event_thread *t = &g_venc_submit_event_thread[d][v];
    if (!t->task)
        return;
    __atomic_store_n(&t->stop, 1, __ATOMIC_RELEASE);
    osal_wakeup(&t->wait);
    osal_kthread_destroy(t->task, 1);
    t->task = NULL;
    osal_wait_destroy(&t->wait);
}

bool venc_event_thread_running(u32 d, u32 v) { return d < VENC_MAX_DEV && v < VENC_VF_NUM && g_venc_submit_event_thread[d][v].task; }

void wake_up_venc_submit_thread(u32 d, u32 v) { venc_event_thread_wake(d, v); }

void venc_event_thread_wake(u32 d, u32 v)
{
    if (!venc_event_thread_running(d, v))
        return;
    __atomic_fetch_add(&g_venc_submit_event_thread[d][v].events, 1, __ATOMIC_RELEASE);
    osal_wakeup(&g_venc_submit_event_thread[d][v].wait);
}

int venc_submit_event_thread_create(void)
{
    for (u32 d = 0; d < VENC_MAX_DEV; d++)
        if (venc_calc_create_thread(d, 0) != 0) {
            VENC_LOG(3, "venc_submit_event_thread_create failed ret:%d", -1);
            venc_submit_event_thread_destroy();
            return -1;
        }
    return 0;
}

void venc_submit_event_thread_destroy(void)
{
    for (u32 d = 0; d < VENC_MAX_DEV; d++)
        for (u32 v = 0; v < VENC_VF_NUM; v++)
            venc_calc_thread_destroy(d, v);
}

// The registry's bind step: on chip types 0 and 5 (the others either run no
// event threads or keep them where they are) each device's VF-0 thread
// moves to that device's encoder thread CPUs; an empty set leaves it.
void venc_event_thread_bind(void)
{
    if (!venc_thread_is_needed())
        return;
    auto info_of = (struct dvpp_device_info * (*)(void)) mod_slot(QM_ID_DVPP_COMM, DVPP_COMM_GET_DEVICE_INFO);
    struct dvpp_device_info *info = info_of ? info_of() : NULL;
    if (!info) {
        VENC_LOG(3, "get dvpp device info error!\n");
        return;
    }
    VENC_LOG(6, "venc_bind");
    auto chip_of = (u32(*)(void))mod_slot(QM_ID_SYS, SYS_DRV_GET_CHIP_TYPE);
    u32 chip = chip_of ? chip_of() : 0;
    if (chip != 0 && chip != 1 && chip != 2 && chip != 5 && chip != 6)
        return;
    for (u32 d = 0; d < VENC_MAX_DEV && d < DVPP_DEV_MAX; d++) {
        struct venc_event_thread *t = &g_venc_submit_event_thread[d][0];
        if (!t->task || !info->venc_thread_cpumask[d])
            continue;
        u8 bitmap[OSAL_CPU_BITMAP_BYTES];
        memcpy(bitmap, info->venc_thread_cpumask[d], OSAL_CPU_BITMAP_BYTES);
        if (any_cpu(bitmap))
            (void)osal_kthread_bind_cpu_bitmap(t->task, bitmap);
    }
    VENC_LOG(6, "venc_thread_bind!\n");
}

struct task_struct *venc_event_thread_task(u32 d, u32 v)
{
    if (d >= VENC_MAX_DEV || v >= VENC_VF_NUM || !g_venc_submit_event_thread[d][v].task)
        return NULL;
    return (struct task_struct *)g_venc_submit_event_thread[d][v].task->task_struct;
}
EXPORT_SYMBOL(venc_event_thread_task);

static void rebind_thread(u32 d, u32 v)
{
    struct venc_event_thread *t = &g_venc_submit_event_thread[d][v];
    u8 bitmap[OSAL_CPU_BITMAP_BYTES];
    if (t->task && vf_cpu_mask(d, v, bitmap) == 0)
        (void)osal_kthread_bind_cpu_bitmap(t->task, bitmap);
}

// ---------------------------------------------------------------- VF setup and teardown
static int venc_check_calc_instance(const void *inst)
{
    if (!inst) {
        VENC_LOG(3, "instance is NULL");
        return -1;
    }
    u32 d = inst_u32(inst, DVPP_INST_DEV_ID), v = inst_u32(inst, DVPP_INST_VF_ID);
    if (d >= VENC_MAX_DEV) {
        VENC_LOG(3, "instance->vdev_ctrl.dev_id:%u should < %u ", d, VENC_MAX_DEV);
        return -1;
    }
    if (v >= VENC_VF_NUM) {
        VENC_LOG(3, "instance->vdev_ctrl.vfid:%u should < %u ", v, VENC_VF_NUM);
        return -1;
    }
    if (inst_u32(inst, DVPP_INST_TOTAL_CORE_NUM) == 0) {
        VENC_LOG(3, "instance->vdev_ctrl.total_core_num:%u should > 0", 0u);
        return -1;
    }
    return 0;
}

static u32 owned(const u32 *owners, u32 n, u32 v)
{
    u32 c = 0;
    for (u32 i = 0; i < n; i++)
        c += owners[i] == v ? 1 : 0;
    return c;
}

static u32 encoder_cores(const void *inst)
{
    u32 e = inst_u32(inst, VENC_INST_VENC_CORE_NUM);
    return chip_b() ? (u32)hweight32(e) : e;
}

u64 venc_vf_chn_share(u32 chip, u32 jpege_num, u32 venc_word)
{
    // In 64 bits: core counts from the record are not bounded, and a
    // wrapped product would grant a small share for a huge request.
    if (chip == 5 || chip == 6)
        return (u64)hweight32(venc_word) * VENC_CHN_PER_DEV / 3;
    return ((u64)jpege_num + venc_word) * VENC_CHN_PER_DEV / 11;
}

static void undo_share(u32 d, u32 v)
{
    struct venc_chn_vf_manager *m = &g_venc_chn_vf_manager;
    unsigned long f;
    osal_spin_lock_irqsave_nested(&m->venc_vf_lock[d][v], &f, VENC_LOCK_VF);
    m->allocated_chn_num[d] -= m->max_chn_num[d][v];
    m->max_chn_num[d][v] = 0;
    osal_spin_unlock_irqrestore(&m->venc_vf_lock[d][v], &f);
}

static void venc_vedu_hardware_calc_uninit(void *inst)
{
    u32 d = inst_u32(inst, DVPP_INST_DEV_ID), v = inst_u32(inst, DVPP_INST_VF_ID);
    auto uninit = (u32(*)(void *, u32 *, u32, u32))mod_slot(QM_ID_VEDU, 32);
    if (!uninit)
        return;
    (void)uninit(inst, g_venc_hardware_vf_info.vedu_vf_id[d], VENC_VEDU_PER_DEV, 2);
    g_venc_hardware_vf_info.vedu_core_num[d][v] = 0;
}

static void log_owner_maps(u32 d, const char *vedu_name)
{
    for (u32 k = 0; k < VENC_VEDU_PER_DEV; k++)
        VENC_LOG(6, "%s[%u][%u] = %u", vedu_name, d, k, g_venc_hardware_vf_info.vedu_vf_id[d][k]);
    for (u32 k = 0; k < VENC_JPEGE_PER_DEV; k++)
        VENC_LOG(6, "jpege_vpu_vf_id[%u][%u] = %u", d, k, g_venc_hardware_vf_info.jpege_vf_id[d][k]);
}

// The VF's module parameters back to their defaults: the layer's own and
// those of each codec and of rate control that is loaded. Refused while a
// channel of the pair exists.
static int venc_reset_mod_param_by_vf_id(u32 d, u32 v)
{
    osal_semaphore_t *sem = venc_mod_param_sem_with_vf(d, v);
    if (!sem || osal_down_interruptible(sem) != 0)
        return -1;
    int ret = 0;
    if (venc_pair_has_chn(d, v)) {
        VENC_LOG(4, "chn is created, can't set VENC mod param!\n");
        osal_up(sem);
        return -1;
    }
    struct venc_mod_param_pair *p = venc_mod_param_with_vf(d, v);
    memset(p, 0, sizeof(*p));
    static const struct {
        u32 mod, slot;
        const char *what;
    } resets[] = {
        {QM_ID_H264E, 50, "h264e"},
        {QM_ID_H265E, 50, "h265e"},
        {QM_ID_JPEGE, 24, "jpege"},
    };
    for (const auto &r : resets) {
        auto reset = (u32(*)(u32, u32))mod_slot(r.mod, r.slot);
        u32 code = reset ? reset(d, v) : 0;
        if (code != 0) {
            VENC_LOG(3, "dev_id %u vfid %u reset %s mod param failed", d, v, r.what);
            ret = (int)code;
            break;
        }
    }
    // Rate control keeps its parameters per VF only.
    auto rc_reset = (u32(*)(void *, u32))mod_slot(QM_ID_RC, 23);
    if (ret == 0 && rc_reset) {
        u32 code = rc_reset(NULL, v);
        if (code != 0) {
            VENC_LOG(3, "dev_id %u vfid %u reset rc mod param failed", d, v);
            ret = (int)code;
        }
    }
    osal_up(sem);
    return ret;
}

static int venc_calc_init(void *inst)
{
    if (!try_module_get(THIS_MODULE)) {
        VENC_LOG(3, "try_module_get fail");
        return -1;
    }
    if (venc_check_calc_instance(inst) != 0) {
        VENC_LOG(3, "venc_check_calc_instance failed");
        module_put(THIS_MODULE);
        return -1;
    }
    u32 d = inst_u32(inst, DVPP_INST_DEV_ID), v = inst_u32(inst, DVPP_INST_VF_ID);
    u32 j = inst_u32(inst, VENC_INST_JPEGE_CORE_NUM), e = encoder_cores(inst);
    VENC_LOG(6, "start venc_calc_init, dev_id = %u, vfid = %u, venc_core_num=%u, jpege_core_num=%u", d, v, e, j);
    if (j == 0 && e == 0) {
        VENC_LOG(6, "venc_calc_init success, dev_id = %u, vfid = %u has no dvpp", d, v);
        module_put(THIS_MODULE);
        return 0;
    }
    if (venc_reset_mod_param_by_vf_id(d, v) != 0) {
        VENC_LOG(3, "venc_reset_mod_param_by_vf_id failed");
        module_put(THIS_MODULE);
        return -1;
    }
    auto calc = (u32(*)(void *, u32 *, u32, u32, u32))mod_slot(QM_ID_VEDU, 31);
    if (!calc) {
        VENC_LOG(3, "vedu_hardware_calc_init is NULL");
        module_put(THIS_MODULE);
        return -1;
    }
    struct venc_chn_vf_manager *m = &g_venc_chn_vf_manager;
    unsigned long fd, fv;
    osal_spin_lock_irqsave_nested(&m->venc_vf_manager_lock[d], &fd, VENC_LOCK_VF_MGR);
    osal_spin_lock_irqsave_nested(&m->venc_vf_lock[d][v], &fv, VENC_LOCK_VF);
    u64 wide = venc_vf_chn_share(chip_type(), j, inst_u32(inst, VENC_INST_VENC_CORE_NUM));
    if (wide + m->allocated_chn_num[d] > VENC_CHN_PER_DEV) {
        VENC_LOG(3, "chn resource is not enough, dev_id = %u, vfid = %u, max_chn_num = %llu, left chn_num = %u", d,
                 v, (unsigned long long)wide, VENC_CHN_PER_DEV - m->allocated_chn_num[d]);
        osal_spin_unlock_irqrestore(&m->venc_vf_lock[d][v], &fv);
        osal_spin_unlock_irqrestore(&m->venc_vf_manager_lock[d], &fd);
        VENC_LOG(3, "venc_chn_calc_init failed");
        module_put(THIS_MODULE);
        return -1;
    }
    u32 share = (u32)wide;
    m->allocated_chn_num[d] += share;
    m->max_chn_num[d][v] = share;
    VENC_LOG(6, "venc_chn_calc_init success, dev_id = %u, vfid = %u, max_chn_num = %u, calculated_chn_num = %u", d, v,
             share, m->allocated_chn_num[d]);
    osal_spin_unlock_irqrestore(&m->venc_vf_lock[d][v], &fv);
    struct venc_hardware_vf_info *h = &g_venc_hardware_vf_info;
    if (e > 0) {
        if (calc(inst, h->vedu_vf_id[d], e, VENC_VEDU_PER_DEV, 2) != 0) {
            VENC_LOG(3, "vedu_hardware_calc_init failed");
            undo_share(d, v);
            osal_spin_unlock_irqrestore(&m->venc_vf_manager_lock[d], &fd);
            module_put(THIS_MODULE);
            return -1;
        }
        h->vedu_core_num[d][v] = owned(h->vedu_vf_id[d], VENC_VEDU_PER_DEV, v);
    }
    if (chip_b()) {
        VENC_LOG(6, "viza v2 no need to calc jpege core in kernel");
    } else if (calc(inst, h->jpege_vf_id[d], j, VENC_JPEGE_PER_DEV, 4) != 0) {
        VENC_LOG(3, "jpege_hardware_calc_init failed");
        venc_vedu_hardware_calc_uninit(inst);
        undo_share(d, v);
        osal_spin_unlock_irqrestore(&m->venc_vf_manager_lock[d], &fd);
        module_put(THIS_MODULE);
        return -1;
    } else {
        h->jpege_core_num[d][v] = owned(h->jpege_vf_id[d], VENC_JPEGE_PER_DEV, v);
    }
    osal_spin_unlock_irqrestore(&m->venc_vf_manager_lock[d], &fd);
    int r = venc_calc_create_thread(d, v);
    if (r != 0) {
        osal_spin_lock_irqsave_nested(&m->venc_vf_manager_lock[d], &fd, VENC_LOCK_VF_MGR);
        venc_vedu_hardware_calc_uninit(inst);
        auto uninit = (u32(*)(void *, u32 *, u32, u32))mod_slot(QM_ID_VEDU, 32);
        if (!chip_b() && uninit) {
            (void)uninit(inst, h->jpege_vf_id[d], VENC_JPEGE_PER_DEV, 4);
            h->jpege_core_num[d][v] = 0;
        }
        undo_share(d, v);
        osal_spin_unlock_irqrestore(&m->venc_vf_manager_lock[d], &fd);
        module_put(THIS_MODULE);
        return r;
    }
    VENC_LOG(6, "start venc_calc_init success, dev_id = %u, vfid = %u, venc_core_num = %u, jpege_core_num = %u", d, v,
             h->vedu_core_num[d][v], h->jpege_core_num[d][v]);
    log_owner_maps(d, "vedu_vpu_vf_id");
    __atomic_store_n(&g_vf_holds_ref[d][v], 1, __ATOMIC_RELAXED);
    return 0;
}

static int venc_calc_uninit(void *inst)
{
    if (venc_check_calc_instance(inst) != 0) {
        VENC_LOG(3, "venc_check_calc_instance failed");
        return -1;
    }
    u32 d = inst_u32(inst, DVPP_INST_DEV_ID), v = inst_u32(inst, DVPP_INST_VF_ID);
    VENC_LOG(6, "start venc_calc_uninit, dev_id = %u, vfid = %u", d, v);
    struct venc_chn_vf_manager *m = &g_venc_chn_vf_manager;
    struct venc_hardware_vf_info *h = &g_venc_hardware_vf_info;
    unsigned long fd, fv;
    osal_spin_lock_irqsave_nested(&m->venc_vf_manager_lock[d], &fd, VENC_LOCK_VF_MGR);
    venc_vedu_hardware_calc_uninit(inst);
    if (chip_b()) {
        VENC_LOG(6, "viza v2 no need to calc uninit jpege core in kernel");
    } else {
        auto uninit = (u32(*)(void *, u32 *, u32, u32))mod_slot(QM_ID_VEDU, 32);
        if (uninit)
            (void)uninit(inst, h->jpege_vf_id[d], VENC_JPEGE_PER_DEV, 4);
        h->jpege_core_num[d][v] = 0;
    }
    log_owner_maps(d, "vedu_vf_id");
    osal_spin_lock_irqsave_nested(&m->venc_vf_lock[d][v], &fv, VENC_LOCK_VF);
    m->allocated_chn_num[d] -= m->max_chn_num[d][v];
    m->max_chn_num[d][v] = 0;
    VENC_LOG(6, "dev_id = %u, vfid = %u, max_chn_num = %u, calculated_chn_num = %u", d, v, 0u, m->allocated_chn_num[d]);
    osal_spin_unlock_irqrestore(&m->venc_vf_lock[d][v], &fv);
    osal_spin_unlock_irqrestore(&m->venc_vf_manager_lock[d], &fd);
    venc_calc_thread_destroy(d, v);
    VENC_LOG(6, "venc_calc_uninit success, dev_id = %u, vfid = %u", d, v);
    if (__atomic_exchange_n(&g_vf_holds_ref[d][v], 0, __ATOMIC_RELAXED) && module_refcount(THIS_MODULE) > 0)
        module_put(THIS_MODULE);
    return 0;
}

static int venc_calc_update_vf_info(u32 d, u32 v)
{
    if (d < VENC_MAX_DEV && v < VENC_VF_NUM)
        rebind_thread(d, v);
    return 0;
}

void load_venc_calc_func(void) { dvpp_calc_register_func(DVPP_CALC_VENC, venc_calc_init, venc_calc_uninit, venc_calc_update_vf_info); }
void unload_venc_calc_func(void) { dvpp_calc_unregister_func(DVPP_CALC_VENC); }

// ---------------------------------------------------------------- channel placement
u32 venc_get_vf_core_num(u32 d, u32 v, u32 payload)
{
    if (d >= VENC_MAX_DEV || v >= VENC_VF_NUM)
        return 0;
    if (payload == VENC_PT_H264 || payload == VENC_PT_H265)
        return g_venc_hardware_vf_info.vedu_core_num[d][v];
    if (payload == VENC_PT_JPEG)
        return g_venc_hardware_vf_info.jpege_core_num[d][v];
    VENC_LOG(4, "unsupported payload type:%d", (int)payload);
    return 0;
}

// Encoder-unit slot 33 rebinds the encoder interrupts; a missing unit is
// skipped with a line rather than called through a null table.
static void venc_vf_bind_cpu(u32 d, u32 phy, u32 v)
{
    if (chip_b()) {
        auto get_bitmap = (int (*)(u32, u32 *))mod_slot(QM_ID_SYS, SYS_GET_AICPU_BITMAP);
        auto set_bitmap = (int (*)(u32, u32, u32, u32))mod_slot(QM_ID_SYS, SYS_SET_VF_AND_VFG_AICPU_BITMAP);
        auto set_index = (int (*)(u32, u32))mod_slot(QM_ID_SYS, SYS_SET_AICPU_BIND_INDEX);
        u32 bitmap = 0;
        if (!get_bitmap || get_bitmap(phy, &bitmap) != 0)
            VENC_LOG(4, "sys_get_cpu_info fail");
        else if (!set_bitmap || set_bitmap(d, v, bitmap, bitmap) != 0)
            VENC_LOG(3, "sys_set_vf_and_vfg_aicpu_bitmap fail");
        else if (!set_index || set_index(d, v) != 0)
            VENC_LOG(3, "sys_set_aicpu_bind_index fail");
        else
            rebind_thread(d, v);
    }
    auto bind = (void (*)(u32, u32))mod_slot(QM_ID_VEDU, 33);
    if (bind)
        bind(1, 0);
    else
        VENC_LOG(4, "vedu_bind_irq_to_cpu is not registered, encoder interrupts keep their CPUs");
}

u32 venc_place_channel(s32 chn, u32 user_dev, u32 user_mode, u32 payload, u32 *phy_dev, u32 *vf_out)
{
    u32 d = (u32)chn / VENC_CHN_PER_DEV;
    u32 v = 0;
    if (chn < 0 || d >= VENC_MAX_DEV)
        return VENC_ERR_ILLEGAL_PARAM;
    if (dvpp_calc_get_vf_id(user_dev, phy_dev, &v, user_mode == 1 || user_mode == 2) != 0) {
        VENC_LOG(3, "Error 0x%x: device %u chn %d dvpp_calc_get_vf_id failed", VENC_ERR(0x15), d, (int)chn);
        return VENC_ERR(0x15);
    }
    if (v >= VENC_VF_NUM) {
        VENC_LOG(3, "Error 0x%x: device %u chn %d vf_id %u >= %u is error", VENC_ERR(0x15), d, (int)chn, v,
                 VENC_VF_NUM);
        return VENC_ERR(0x15);
    }
    VENC_LOG(6, "device %u chn %d vf_id = %u.", d, (int)chn, v);
    struct venc_chn_vf_manager *m = &g_venc_chn_vf_manager;
    unsigned long f;
    bool bind_cpu = false, bind_jpege = false;
    osal_spin_lock_irqsave_nested(&m->venc_vf_lock[d][v], &f, VENC_LOCK_VF);
    bool ok = m->created_chn_num[d][v] < m->max_chn_num[d][v] && venc_get_vf_core_num(d, v, payload) > 0;
    if (ok) {
        m->created_chn_num[d][v]++;
        if (v != 0 && (payload == VENC_PT_H264 || payload == VENC_PT_H265) && !m->cpu_bound[d][v]) {
            m->cpu_bound[d][v] = 1;
            bind_cpu = true;
        }
        if (v != 0 && payload == VENC_PT_JPEG && !m->jpege_bound[d][v]) {
            m->jpege_bound[d][v] = 1;
            bind_jpege = true;
        }
    }
    u32 created = m->created_chn_num[d][v], max = m->max_chn_num[d][v];
    osal_spin_unlock_irqrestore(&m->venc_vf_lock[d][v], &f);
    if (!ok) {
        VENC_LOG(3,
                 "Error 0x%x: device %u chn %d vf_id %u has created chn num(%u) is full or calc core num is 0, max chn num "
                 "= %u",
                 VENC_ERR_NOT_PERM, d, (int)chn, v, created, max);
        return VENC_ERR_NOT_PERM;
    }
    // The bindings call other modules and may sleep: outside the lock.
    if (bind_cpu)
        venc_vf_bind_cpu(d, *phy_dev, v);
    if (bind_jpege) {
        auto rebind = (void (*)(void))mod_slot(QM_ID_JPEGE, 36);
        if (rebind)
            rebind();
        else
            VENC_LOG(4, "jpege_bind_irq_to_cpu is not registered, jpege interrupts keep their CPUs");
    }
    *vf_out = v;
    return 0;
}

void venc_unplace_channel(s32 chn, u32 v)
{
    u32 d = (u32)chn / VENC_CHN_PER_DEV;
    if (chn < 0 || d >= VENC_MAX_DEV || v >= VENC_VF_NUM)
        return;
    struct venc_chn_vf_manager *m = &g_venc_chn_vf_manager;
    unsigned long f;
    osal_spin_lock_irqsave_nested(&m->venc_vf_lock[d][v], &f, VENC_LOCK_VF);
    if (m->created_chn_num[d][v] > 0 && --m->created_chn_num[d][v] == 0) {
        m->cpu_bound[d][v] = 0;
        m->jpege_bound[d][v] = 0;
    }
    osal_spin_unlock_irqrestore(&m->venc_vf_lock[d][v], &f);
}

// ---------------------------------------------------------------- usage rates
void venc_init_core_rate(void)
{
    memset(g_venc_vpu_core_usage_rate, 0, sizeof(g_venc_vpu_core_usage_rate));
    memset(g_venc_core_usage_rate, 0, sizeof(g_venc_core_usage_rate));
}

void venc_calc_core_usage(void)
{
    if (chip_type() == 4)
        return;
    auto count = (u32(*)(void))mod_slot(QM_ID_VENC, VENC_SLOT_GET_LIMITED_CORE_NUM);
    if (!count) {
        VENC_LOG(3, "venc export func is null");
        return;
    }
    auto rate_of = (u32(*)(u32, u32, u32))mod_slot(QM_ID_CHNL, CHNL_GET_VPU_CORE_RATE);
    if (!rate_of) {
        VENC_LOG(6, "ckfn_chnl_get_vpu_core_rate has not register!");
        return;
    }
    u32 devs = __atomic_load_n(&g_device_num, __ATOMIC_RELAXED);
    if (!devs)
        return;
    u32 per_dev = count() / devs;
    if (per_dev > VENC_VEDU_PER_DEV)
        per_dev = VENC_VEDU_PER_DEV;
    for (u32 d = 0; d < devs && d < VENC_MAX_DEV; d++)
        for (u32 v = 0; v < VENC_VF_NUM; v++) {
            u32 sum = 0, n = 0;
            for (u32 k = 0; k < per_dev; k++) {
                if (__atomic_load_n(&g_venc_hardware_vf_info.vedu_vf_id[d][k], __ATOMIC_RELAXED) != v)
                    continue;
                u32 r = rate_of(2, d, k);
                __atomic_store_n(&g_venc_vpu_core_usage_rate[d][k], r, __ATOMIC_RELAXED);
                sum += r;
                n++;
            }
            __atomic_store_n(&g_venc_core_usage_rate[d][v], n ? (sum + n - 1) / n : 0, __ATOMIC_RELAXED);
        }
}

u32 venc_core_usage_rate(u32 d, u32 v)
{
    if (chip_type() == 4)
        return 0xFFFFFFFFu;
    if (d >= VENC_MAX_DEV || v >= VENC_VF_NUM || __atomic_load_n(&g_venc_state, __ATOMIC_RELAXED) != VENC_STATE_RUNNING)
        return 0;
    return __atomic_load_n(&g_venc_core_usage_rate[d][v], __ATOMIC_RELAXED);
}

u32 venc_single_core_usage_rate(u32 d, u32 core)
{
    if (d >= VENC_MAX_DEV || core >= VENC_VEDU_PER_DEV ||
        __atomic_load_n(&g_venc_state, __ATOMIC_RELAXED) != VENC_STATE_RUNNING)
        return 0;
    return __atomic_load_n(&g_venc_vpu_core_usage_rate[d][core], __ATOMIC_RELAXED);
}

u32 venc_get_vf_id_by_core(u32 d, u32 core)
{
    if (d >= VENC_MAX_DEV || core >= VENC_VEDU_PER_DEV)
        return 0;
    return __atomic_load_n(&g_venc_hardware_vf_info.vedu_vf_id[d][core], __ATOMIC_RELAXED);
}

u32 jpege_get_vf_id_by_core(u32 d, u32 core)
{
    if (d >= VENC_MAX_DEV || core >= VENC_JPEGE_PER_DEV)
        return 0;
    return __atomic_load_n(&g_venc_hardware_vf_info.jpege_vf_id[d][core], __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- task records
u64 venc_get_abnormal_task_threshold(void) { return __atomic_load_n(&g_venc_abnormal_task_threshold, __ATOMIC_RELAXED); }
void venc_set_abnormal_task_threshold(u64 v) { __atomic_store_n(&g_venc_abnormal_task_threshold, v, __ATOMIC_RELAXED); }
const struct venc_abnormal_task *venc_get_abnormal_task(void) { return g_venc_abnormal_tasks; }
const struct venc_task_cost_time *venc_get_task_cost_time(void) { return g_venc_task_cost_time; }

void venc_reset_abnormal_task_record(void)
{
    memset(g_venc_abnormal_tasks, 0, sizeof(g_venc_abnormal_tasks));
    for (u32 i = 0; i < VENC_ABNORMAL_TASKS; i++)
        g_venc_abnormal_tasks[i].w[0] = 0xFFFFFFFFu;
    g_abnormal_task_index = 0;
}

void venc_reset_task_time(s32 chn)
{
    if (chn >= 0 && (u32)chn < VENC_MAX_CHN_NUM)
        memset(&g_venc_task_cost_time[chn], 0, sizeof(g_venc_task_cost_time[chn]));
}

void venc_record_task_time(s32 chn, u32 t)
{
    if (chn < 0 || (u32)chn >= VENC_MAX_CHN_NUM)
        return;
    struct venc_task_cost_time *r = &g_venc_task_cost_time[chn];
    if (t > r->max)
        r->max = t;
    if (r->min == 0 || r->min > t)
        r->min = t;
    r->sum += t;
    if (r->count == 999) {
        r->avg = (u32)(r->sum / 1000);
        r->sum = 0;
        r->max = 0;
        r->min = 0;
    }
    r->count = (r->count + 1) % 1000;
}

void venc_record_abnormal_task(const struct venc_task_info *info, u32 t, const u64 key_points[8])
{
    if (!info || t <= venc_get_abnormal_task_threshold())
        return;
    u32 i = g_abnormal_task_index % VENC_ABNORMAL_TASKS;
    u32 *w = g_venc_abnormal_tasks[i].w;
    w[0] = (u32)info->chn;
    w[1] = info->pid;
    w[2] = info->vf_id;
    w[3] = info->width;
    w[4] = info->height;
    w[5] = info->type;
    w[6] = info->buf_size;
    w[7] = t;
    for (u32 k = 0; k < 7; k++)
        w[8 + k] = (u32)(key_points[k + 1] - key_points[k]);
    // Rate control's slot, when it is loaded; -1 otherwise.
    auto reencode = (u32(*)(u32, u32 *))mod_slot(QM_ID_RC, 30);
    u32 cnt = 0xFFFFFFFFu;
    if (reencode && reencode((u32)info->chn, &cnt) != 0)
        cnt = 0xFFFFFFFFu;
    w[15] = cnt;
    if (!reencode)
        VENC_LOG(4, "rc_get_frame_reencode_cnt is not registered");
    g_abnormal_task_index = (i + 1) % VENC_ABNORMAL_TASKS;
}

EXPORT_SYMBOL(g_venc_hardware_vf_info);
EXPORT_SYMBOL(g_venc_chn_vf_manager);
EXPORT_SYMBOL(venc_place_channel);
EXPORT_SYMBOL(venc_unplace_channel);
EXPORT_SYMBOL(venc_get_vf_core_num);
EXPORT_SYMBOL(venc_vf_chn_share);
EXPORT_SYMBOL(venc_event_thread_running);
EXPORT_SYMBOL(wake_up_venc_submit_thread);
EXPORT_SYMBOL(venc_core_usage_rate);
EXPORT_SYMBOL(venc_single_core_usage_rate);
EXPORT_SYMBOL(venc_get_vf_id_by_core);
EXPORT_SYMBOL(jpege_get_vf_id_by_core);
EXPORT_SYMBOL(venc_get_abnormal_task_threshold);
EXPORT_SYMBOL(venc_set_abnormal_task_threshold);
EXPORT_SYMBOL(venc_get_abnormal_task);
EXPORT_SYMBOL(venc_get_task_cost_time);
EXPORT_SYMBOL(venc_reset_abnormal_task_record);
EXPORT_SYMBOL(venc_reset_task_time);
EXPORT_SYMBOL(venc_record_task_time);
EXPORT_SYMBOL(venc_record_abnormal_task);
