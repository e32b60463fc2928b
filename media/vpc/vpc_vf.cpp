// Sharing of the picture processor among VFs: the channel quotas of each
// (device, VF), the calc-type-3 callbacks (cores reserved through the
// hardware module, a scheduling thread per VF bound to the VF's CPUs) and
// the per-VF interrupt binding done by a VF's first channel.
#include <linux/bitops.h>
#include <linux/module.h>

#include "kaspind_vf.h"
#include "ulvaris.h"
#include "vpc_rate.h"
#include "vpc_vf.h"

struct vpc_chn_vf_manager {
    u32 max_chn_num[VPC_MAX_DEV_NUM][VPC_MAX_VF];
    u32 created_chn_num[VPC_MAX_DEV_NUM][VPC_MAX_VF];
    u32 max_vdec_chn_num[VPC_MAX_DEV_NUM][VPC_MAX_VF];
    u32 created_vdec_chn_num[VPC_MAX_DEV_NUM][VPC_MAX_VF];
    osal_spinlock_t vpc_vf_lock[VPC_MAX_DEV_NUM][VPC_MAX_VF];
    osal_spinlock_t vpc_vf_manager_lock[VPC_MAX_DEV_NUM];
    u32 calculated_chn_num[VPC_MAX_DEV_NUM];
    u32 calculated_vdec_chn_num[VPC_MAX_DEV_NUM];
    u32 irq_bound[VPC_MAX_DEV_NUM][VPC_MAX_VF];
};

static struct vpc_chn_vf_manager g_vpc_chn_vf_manager;
static u32 g_vf_locks_made;  // 1 once every lock is initialised

// Lock subclasses: the device lock is taken around the scheduler's core
// reservation (its own lock nests inside), the VF lock inside the device
// lock; neither is ever taken under a lock of the task road.
#define VPC_SUB_VF_DEV 8
#define VPC_SUB_VF 9

static void **sys_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_SYS); }

static unsigned long vf_lock(u32 d, u32 v)
{
    unsigned long f;
    osal_spin_lock_irqsave_nested(&g_vpc_chn_vf_manager.vpc_vf_lock[d][v], &f, VPC_SUB_VF);
    return f;
}
static void vf_unlock(u32 d, u32 v, unsigned long f)
{
    osal_spin_unlock_irqrestore(&g_vpc_chn_vf_manager.vpc_vf_lock[d][v], &f);
}
static unsigned long dev_lock(u32 d)
{
    unsigned long f;
    osal_spin_lock_irqsave_nested(&g_vpc_chn_vf_manager.vpc_vf_manager_lock[d], &f, VPC_SUB_VF_DEV);
    return f;
}
static void dev_unlock(u32 d, unsigned long f)
{
    osal_spin_unlock_irqrestore(&g_vpc_chn_vf_manager.vpc_vf_manager_lock[d], &f);
}

// ---------------------------------------------------------------- load and unload
static void destroy_locks(void)
{
    struct vpc_chn_vf_manager *m = &g_vpc_chn_vf_manager;
    for (u32 d = 0; d < VPC_MAX_DEV_NUM; d++) {
        osal_spin_lock_destroy(&m->vpc_vf_manager_lock[d]);
        for (u32 v = 0; v < VPC_MAX_VF; v++)
            osal_spin_lock_destroy(&m->vpc_vf_lock[d][v]);
    }
}

int vpc_chn_vf_manager_init(void)
{
    struct vpc_chn_vf_manager *m = &g_vpc_chn_vf_manager;
    memset(m, 0, sizeof(*m));
    for (u32 d = 0; d < VPC_MAX_DEV_NUM; d++) {
        int r = osal_spin_lock_init(&m->vpc_vf_manager_lock[d]);
        if (r != 0) {
            VPC_LOG(3, "g_vpc_chn_vf_manager.vpc_vf_manager_lock[%u] init failed! ret = %d", d, r);
            destroy_locks();
            return r;
        }
        for (u32 v = 0; v < VPC_MAX_VF; v++) {
            r = osal_spin_lock_init(&m->vpc_vf_lock[d][v]);
            if (r != 0) {
                VPC_LOG(3, "g_vpc_chn_vf_manager.vpc_vf_lock[%u][%u] init failed! ret = %d", d, v, r);
                destroy_locks();
                return r;
            }
        }
        m->max_chn_num[d][0] = VPC_VF_USER_CHN_MAX;
        m->max_vdec_chn_num[d][0] = VPC_VF_VDEC_CHN_MAX;
    }
    g_vf_locks_made = 1;
    return 0;
}

void vpc_chn_vf_manager_uninit(void)
{
    if (!g_vf_locks_made)
        return;
    destroy_locks();
    memset(&g_vpc_chn_vf_manager, 0, sizeof(g_vpc_chn_vf_manager));
    g_vf_locks_made = 0;
}

void vpc_init_hardware_vf_info(void)
{
    u32 zero[VPC_CORES_PER_DEV] = {};
    for (u32 d = 0; d < VPC_MAX_DEV_NUM; d++)
        vpc_set_core_vf_ids(d, zero, VPC_CORES_PER_DEV);
}

void vpc_load_calc_func(void) { dvpp_calc_register_func(DVPP_CALC_VPC, vpc_calc_init, vpc_calc_uninit, vpc_calc_update_vf_info); }
void vpc_unload_calc_func(void) { dvpp_calc_unregister_func(DVPP_CALC_VPC); }

int vpc_get_vf_quota(u32 dev, u32 vf, struct vpc_vf_quota *q)
{
    if (dev >= VPC_MAX_DEV_NUM || vf >= VPC_MAX_VF || !q || !g_vf_locks_made)
        return -1;
    struct vpc_chn_vf_manager *m = &g_vpc_chn_vf_manager;
    unsigned long f = vf_lock(dev, vf);
    q->max_chn = m->max_chn_num[dev][vf];
    q->used_chn = m->created_chn_num[dev][vf];
    q->max_vdec_chn = m->max_vdec_chn_num[dev][vf];
    q->used_vdec_chn = m->created_vdec_chn_num[dev][vf];
    q->irq_bound = m->irq_bound[dev][vf];
    vf_unlock(dev, vf, f);
    return 0;
}
EXPORT_SYMBOL(vpc_get_vf_quota);

osal_task_t *vpc_vf_thread(u32 dev, u32 vf) { return vpc_work_thread_task(dev, vf); }
EXPORT_SYMBOL(vpc_vf_thread);

// ---------------------------------------------------------------- channels
static bool is_vdec_chn(u32 chn) { return chn % VPC_CHN_PER_DEV >= VPC_USER_CHN_PER_DEV; }

s32 vpc_query_and_set_vf_id(struct vpc_chn *c, u32 mode)
{
    struct vpc_chn_vf_manager *m = &g_vpc_chn_vf_manager;
    u32 chn = c->id, dev = vpc_dev_of(chn);
    // The scheduler threads' scan reads the VF of every listed channel
    // without its locks: the word is stored whole.
    __atomic_store_n(&c->vf_id, 0u, __ATOMIC_RELAXED);
    c->phy_dev = dev;
    if (chn % VPC_CHN_PER_DEV == VPC_SAFETY_CHN)
        return 0;
    u32 phy = c->logic_dev, vf = 0;
    int r = dvpp_calc_get_vf_id(c->logic_dev, &phy, &vf, mode == 1 || mode == 2 ? 1u : 0u);
    if (r != 0) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u dvpp_calc_get_vf_id failed, ret = %d!", c->owner,
                (int)c->user_chn_id, dev, chn, r);
        return (s32)VPC_ERR_EXEC;
    }
    if (vf > DVPP_VF_ID_MAX) {
        VPC_LOG(3, "device %u usr_chn_id %u, device %u, chn %u vf_id %u shouldn't be bigger than %u", c->logic_dev,
                c->user_chn_id, dev, chn, vf, DVPP_VF_ID_MAX);
        return (s32)VPC_ERR_EXEC;
    }
    bool vdec = is_vdec_chn(chn);
    bool bind = false;
    unsigned long f = vf_lock(dev, vf);
    u32 *used = vdec ? &m->created_vdec_chn_num[dev][vf] : &m->created_chn_num[dev][vf];
    u32 max = vdec ? m->max_vdec_chn_num[dev][vf] : m->max_chn_num[dev][vf];
    if (*used >= max) {
        vf_unlock(dev, vf, f);
        if (vdec)
            VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u, vf_id %u has reached max vdec_vpc chn num %u!",
                    c->owner, (int)c->user_chn_id, dev, chn, vf, max);
        else
            VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u, vf_id %u has reached max chn num %u!", c->owner,
                    (int)c->user_chn_id, dev, chn, vf, max);
        return (s32)VPC_ERR_VF_FULL;
    }
    (*used)++;
    if (vf != 0 && !m->irq_bound[dev][vf]) {
        m->irq_bound[dev][vf] = 1;
        bind = true;
    }
    vf_unlock(dev, vf, f);
    if (bind) {
        // Binding reaches the system module and may sleep: outside the lock.
        void **hw = vpc_hw_table();
        s32 br = hw && hw[VPC_BIND_IRQ] ? ((decltype(&vpc_drv_bind_irq_to_cpu))hw[VPC_BIND_IRQ])(0) : -1;
        if (br != 0) {
            // Nothing is bound: the channel is not counted and the next
            // channel of the VF tries again.
            f = vf_lock(dev, vf);
            m->irq_bound[dev][vf] = 0;
            if (*used > 0)
                (*used)--;
            vf_unlock(dev, vf, f);
            VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u bind irq fail! ", c->owner, (int)c->user_chn_id,
                    dev, chn);
            return (s32)VPC_ERR_EXEC;
        }
    }
    __atomic_store_n(&c->vf_id, vf, __ATOMIC_RELAXED);
    c->phy_dev = phy;
    return 0;
}

void vpc_unset_vf_id(struct vpc_chn *c)
{
    struct vpc_chn_vf_manager *m = &g_vpc_chn_vf_manager;
    u32 chn = c->id, dev = vpc_dev_of(chn), vf = c->vf_id;
    if (chn % VPC_CHN_PER_DEV == VPC_SAFETY_CHN || vf >= VPC_MAX_VF)
        return;
    bool vdec = is_vdec_chn(chn);
    unsigned long f = vf_lock(dev, vf);
    u32 *used = vdec ? &m->created_vdec_chn_num[dev][vf] : &m->created_chn_num[dev][vf];
    bool empty = *used == 0;
    if (!empty)
        (*used)--;
    __atomic_store_n(&c->vf_id, 0u, __ATOMIC_RELAXED);
    vf_unlock(dev, vf, f);
    if (empty && vdec)
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u, vf_id %u no vdec_vpc chn is created!", c->owner,
                (int)c->user_chn_id, dev, chn, vf);
    else if (empty)
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u vf_id %u no chn is created!", c->owner,
                (int)c->user_chn_id, dev, chn, vf);
}

// ---------------------------------------------------------------- VF callbacks
static u32 rec_u32(const void *rec, u32 off)
{
    u32 v;
    memcpy(&v, (const u8 *)rec + off, sizeof(v));
    return v;
}

static u32 core_count(u32 chip, u32 word) { return chip >= 4 && chip <= 6 ? (u32)hweight32(word) : word; }

static void drop_module_ref(void)
{
    if (module_refcount(THIS_MODULE) > 0)
        module_put(THIS_MODULE);
}

// The quotas of a VF, under the device lock the caller holds.
static int vpc_chn_calc_init(u32 d, u32 v, u32 chip, const void *inst)
{
    struct vpc_chn_vf_manager *m = &g_vpc_chn_vf_manager;
    u32 dn = vdec_get_ip_num_per_device(), jn = jpegd_get_ip_num_per_device();
    if (dn == 0) {
        VPC_LOG(3, "device %u, vf %u, total_vdec_core_num should be bigger than 0", d, v);
        return -1;
    }
    if (jn == 0) {
        VPC_LOG(3, "device %u, vf %u, total_jpegd_core_num should be bigger than 0", d, v);
        return -1;
    }
    u32 a = core_count(chip, rec_u32(inst, VPC_VF_REC_VDEC_CORES));
    u32 b = core_count(chip, rec_u32(inst, VPC_VF_REC_JPEGD_CORES));
    u32 c = core_count(chip, rec_u32(inst, VPC_VF_REC_VPC_CORES));
    u32 user_max = c * VPC_VF_USER_CHN_MAX / VPC_CORES_PER_DEV;
    u32 vdec_max = (u32)((u64)(a + b) * VPC_VF_VDEC_CHN_MAX / (dn + jn));
    unsigned long f = vf_lock(d, v);
    if (m->calculated_chn_num[d] + user_max > VPC_VF_USER_CHN_MAX) {
        u32 left = VPC_VF_USER_CHN_MAX - m->calculated_chn_num[d];
        vf_unlock(d, v, f);
        VPC_LOG(3, "chn resource is not enough, dev_id = %u, vfid = %u, need chn_num = %u, left chn_num = %u", d, v,
                user_max, left);
        return -1;
    }
    m->max_chn_num[d][v] = user_max;
    m->max_vdec_chn_num[d][v] = vdec_max;
    m->calculated_chn_num[d] += user_max;
    m->calculated_vdec_chn_num[d] += vdec_max;
    u32 sum = m->calculated_chn_num[d];
    vf_unlock(d, v, f);
    VPC_LOG(6, "vpc_chn_calc_init success, dev_id = %u, vfid = %u, max_chn_num = %u, calculated_chn_num = %u", d, v,
            user_max, sum);
    return 0;
}

static void vpc_chn_calc_uninit(u32 d, u32 v)
{
    struct vpc_chn_vf_manager *m = &g_vpc_chn_vf_manager;
    unsigned long f = vf_lock(d, v);
    m->calculated_chn_num[d] -= m->max_chn_num[d][v];
    m->calculated_vdec_chn_num[d] -= m->max_vdec_chn_num[d][v];
    m->max_chn_num[d][v] = 0;
    m->max_vdec_chn_num[d][v] = 0;
    u32 sum = m->calculated_chn_num[d];
    vf_unlock(d, v, f);
    VPC_LOG(6, "dev_id = %u, vfid = %u, max_chn_num = %u, calculated_chn_num = %u", d, v, 0u, sum);
}

// The device and VF of an instance record, refused when they name no
// quota slot (the manager's VF 0 is the physical function and is never
// handed out).
static int instance_ids(const void *inst, u32 *d, u32 *v)
{
    if (!inst) {
        VPC_LOG(3, "instance is NULL");
        return -1;
    }
    *d = rec_u32(inst, DVPP_INST_DEV_ID);
    *v = rec_u32(inst, DVPP_INST_VF_ID);
    if (*d >= VPC_MAX_DEV_NUM || *v == 0 || *v >= VPC_MAX_VF) {
        VPC_LOG(3, "dev_id = %u, vfid = %u is out of range", *d, *v);
        return -1;
    }
    return 0;
}

// The VF's CPUs (sys slot 43) as a thread bitmap: 0 when any CPU is set.
static int vf_cpu_mask(u32 d, u32 v, unsigned long mask[OSAL_CPU_BITMAP_BYTES / sizeof(unsigned long)])
{
    void **sys = sys_table();
    memset(mask, 0, OSAL_CPU_BITMAP_BYTES);
    if (!sys || !sys[SYS_GET_VF_OR_VFG_MASK])
        return -1;
    if (((int (*)(u32, u32, unsigned long *, u32))sys[SYS_GET_VF_OR_VFG_MASK])(d, v, mask, 1) != 0)
        return -1;
    for (u32 i = 0; i < OSAL_CPU_BITMAP_BYTES / sizeof(unsigned long); i++)
        if (mask[i])
            return 0;
    return -1;
}

static void bind_vf_thread(u32 d, u32 v)
{
    unsigned long mask[OSAL_CPU_BITMAP_BYTES / sizeof(unsigned long)];
    bool have = vf_cpu_mask(d, v, mask) == 0;
    VPC_LOG(6, "vpc update mask = %x , dev id = %u , vf_id = %u", (u32)mask[0], d, v);
    osal_task_t *t = vpc_work_thread_task(d, v);
    if (have && t && osal_kthread_bind_cpu_bitmap(t, mask) != 0)
        VPC_LOG(3, "bind vpc thread of dev %u vf %u failed", d, v);
}

int vpc_calc_init(void *instance)
{
    u32 d, v;
    if (instance_ids(instance, &d, &v) != 0)
        return -1;
    if (!try_module_get(THIS_MODULE)) {
        VPC_LOG(3, "try_module_get fail");
        return -1;
    }
    void **hw = vpc_hw_table();
    void **sys = sys_table();
    if (!hw || !hw[VPC_CALC_INIT]) {
        VPC_LOG(3, "vpc_hardware_calc_init is NULL");
        drop_module_ref();
        return -1;
    }
    if (!sys || !sys[SYS_DRV_GET_CHIP_TYPE]) {
        VPC_LOG(3, "sys_get_chip_type is NULL");
        drop_module_ref();
        return -1;
    }
    u32 chip = ((u32(*)(void))sys[SYS_DRV_GET_CHIP_TYPE])();
    u32 cores = core_count(chip, rec_u32(instance, VPC_VF_REC_VPC_CORES));
    VPC_LOG(6, "start vpc_calc_init, dev_id = %u, vfid = %u, core_num = %u", d, v, cores);
    if (cores == 0) {
        // A VF without picture-processor cores holds no quota and no
        // thread; its module reference goes with its uninit like any VF's.
        VPC_LOG(6, "vpc_calc_init success, dev_id = %u, vfid = %u has no dvpp", d, v);
        return 0;
    }
    unsigned long f = dev_lock(d);
    if (vpc_chn_calc_init(d, v, chip, instance) != 0) {
        dev_unlock(d, f);
        VPC_LOG(3, "vpc_chn_calc_init failed");
        drop_module_ref();
        return -1;
    }
    u32 owners[VPC_CORES_PER_DEV] = {};
    auto reserve = (decltype(&vpc_hardware_calc_init))hw[VPC_CALC_INIT];
    if (reserve(d, v, cores, owners, VPC_CORES_PER_DEV) != 0) {
        vpc_chn_calc_uninit(d, v);
        dev_unlock(d, f);
        VPC_LOG(3, "vpc_hardware_calc_init failed");
        drop_module_ref();
        return -1;
    }
    vpc_set_core_vf_ids(d, owners, VPC_CORES_PER_DEV);
    dev_unlock(d, f);
    if (!vpc_work_thread_task(d, v) && vpc_work_thread_create(d, v) != 0) {
        VPC_LOG(3, "create thread failed");
        f = dev_lock(d);
        if (hw[VPC_CALC_UNINIT])
            ((decltype(&vpc_hardware_calc_uninit))hw[VPC_CALC_UNINIT])(d, v, owners, VPC_CORES_PER_DEV);
        vpc_set_core_vf_ids(d, owners, VPC_CORES_PER_DEV);
        vpc_chn_calc_uninit(d, v);
        dev_unlock(d, f);
        drop_module_ref();
        return -1;
    }
    bind_vf_thread(d, v);
    for (u32 i = 0; i < VPC_CORES_PER_DEV; i++)
        VPC_LOG(6, "vpc_vpu_vf_id[%u][%u] = %u", d, i, owners[i]);
    VPC_LOG(6, "start vpc_calc_init success, dev_id = %u, vfid = %u, core_num = %u", d, v, cores);
    return 0;
}

int vpc_calc_uninit(void *instance)
{
    u32 d, v;
    if (instance_ids(instance, &d, &v) != 0)
        return -1;
    void **hw = vpc_hw_table();
    unsigned long f = dev_lock(d);
    if (hw && hw[VPC_CALC_UNINIT]) {
        u32 owners[VPC_CORES_PER_DEV] = {};
        ((decltype(&vpc_hardware_calc_uninit))hw[VPC_CALC_UNINIT])(d, v, owners, VPC_CORES_PER_DEV);
        vpc_set_core_vf_ids(d, owners, VPC_CORES_PER_DEV);
    }
    vpc_chn_calc_uninit(d, v);
    dev_unlock(d, f);
    if (vpc_work_thread_task(d, v))
        vpc_work_thread_destory(d, v);
    drop_module_ref();
    return 0;
}

int vpc_calc_update_vf_info(u32 dev, u32 vf)
{
    if (dev >= VPC_MAX_DEV_NUM || vf >= VPC_MAX_VF)
        return -1;
    bind_vf_thread(dev, vf);
    return 0;
}
