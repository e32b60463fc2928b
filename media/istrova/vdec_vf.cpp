// The decoder's virtual-function resources: channel quotas, admission, the
// core-to-VF tables, VF set-up, change and take-down for the media common
// module, and the background threads of VFs 1 to 8.
#include <linux/bitops.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "kaspind_vf.h"
#include "ulvaris.h"
#include "vdec_internal.h"
#include "vdec_jpeg.h"
#include "vdec_vf.h"
#include "../../sim/vdevmgr/vdevmgr.h"  // the VF instance record

// Slots 7 and 8 of the JPEG decoder's export table (module 14): reserve
// and release JPEG cores of a VF.
#define VDEC_JPEGD_HW_CALC_INIT 7u
#define VDEC_JPEGD_HW_CALC_UNINIT 8u
typedef s32 (*jpegd_hw_calc_init_fn)(u32 dev, u32 vf, u32 cores, u32 *out, u32 count);
typedef s32 (*jpegd_hw_calc_uninit_fn)(u32 dev, u32 vf, u32 *out, u32 count);
typedef int (*vfmw_hw_calc_init_fn)(u32 dev, u32 vf, u32 core_num, u32 *table, u32 cores);
typedef int (*vfmw_hw_calc_uninit_fn)(u32 dev, u32 vf, u32 *table, u32 cores);
typedef int (*vfmw_bind_vf_cpu_fn)(u32 dev, u32 vf, const void *mask);

// A VF's max_chn_num is its quota and created_chn_num its admitted channels; both change under the
// VF's own spin lock once set up. calculated_chn_num is the sum of the quotas handed to VFs 1 and
// up of a device. Since the spin locks are per VF, it is the device's vdec_vf_manager_lock that
// keeps two VFs from changing that sum at once.
static struct vdec_chn_vf_manager g_vdec_chn_vf_manager;
static struct vdec_hardware_vf_info g_vdec_hardware_vf_info;
// Set as the last step of vdec_chn_vf_manager_init; until then vdec_chn_vf_manager_uninit returns
// at once and touches no lock.
static bool g_vdec_vf_manager_ready;
// VFs whose set-up holds a module reference (taken by set-up, dropped by
// take-down); a VF without cores holds none.
static bool g_vdec_vf_held[VDEC_MAX_DEV][VDEC_VF_NUM];

// ---------------------------------------------------------------- threads
struct vdec_vf_thread {
    struct vdec_thread th;
    u32 dev_id;
    u32 vf_id;
    u32 kind;
    // Counted up by the thread at the start of each round and read from other contexts, hence the
    // atomic access. Creating the thread again starts it from 0.
    u32 passes;
};
// A record is live exactly while th.task is set: wake, stop, bind and the running check all test
// that pointer first, so they may be called for a thread that was never created.
static struct vdec_vf_thread g_vdec_vf_thread[VDEC_MAX_DEV][VDEC_VF_NUM][VDEC_VF_THREAD_KINDS];

// Format strings indexed by thread kind, so their order has to follow the values of the
// VDEC_VF_THREAD_ constants. Each takes the device and then the VF: device 0 and VF 3 turn the
// first into "qm_vdec_t_0_3".
static const char *const k_thread_names[VDEC_VF_THREAD_KINDS] = {"qm_vdec_t_%u_%u", "qm_jpegd_t_%u_%u",
                                                                 "qm_vdec_tandra_%u_%u"};

// An empty platform slot counts as platform type 0.
static bool slow_platform(void)
{
    u32 (*plat)(void) = VDEC_SLOT(QM_ID_SYS, SYS_DRV_GET_PLATFORM_TYPE, u32 (*)(void));
    u32 p = plat ? plat() : 0;
    return p == SYS_PLAT_FPGA || p == SYS_PLAT_ESL;
}

// ---------------------------------------------------------------- pass threads
static int thread_woken(const void *arg)
{
    const struct vdec_thread *t = (const struct vdec_thread *)arg;
    return __atomic_load_n(&t->event, __ATOMIC_ACQUIRE) == 1 || __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) >= 2;
}

bool vdec_thread_goes_on(const struct vdec_thread *t) { return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) < 2; }

// Sleeps for at most ms milliseconds, less when woken. A wake that came while the caller was busy
// is still in event, so the sleep is skipped and 0 returned. Several wakes before one wait merge
// into a single early return.
int vdec_thread_wait(struct vdec_thread *t, u32 ms)
{
    int r = 0;
    if (__atomic_load_n(&t->event, __ATOMIC_ACQUIRE) == 0)
        r = osal_wait_timeout_uninterruptible(&t->wait, thread_woken, t, ms);
    // The event is cleared after the sleep and not before it, or a wake sent during the last pass
    // would be lost. One that lands just before this store is absorbed, but the caller's next pass
    // starts after it and serves it.
    __atomic_store_n(&t->event, 0, __ATOMIC_RELEASE);
    return r;
}

void vdec_thread_wake(struct vdec_thread *t)
{
    if (!t->task)
        return;
    // The event has to be set before the wake-up call, because the sleeper tests the condition
    // again when it wakes and would go back to sleep on 0.
    __atomic_store_n(&t->event, 1, __ATOMIC_RELEASE);
    osal_wakeup(&t->wait);
}

// Returns only after the thread body has ended, so it must not be called from the thread itself or
// from a context that cannot sleep. A second call finds no task and does nothing.
void vdec_thread_stop(struct vdec_thread *t)
{
    if (!t->task)
        return;
    __atomic_store_n(&t->state, 2, __ATOMIC_RELEASE);
    osal_wakeup(&t->wait);
    // The body raises this semaphore as its last act. The wait queue and the semaphore are
    // destroyed only after that, since the thread uses both until then.
    osal_down_uninterruptible(&t->exit_sem);
    osal_kthread_destroy(t->task, 0);
    t->task = NULL;
    osal_wait_destroy(&t->wait);
    osal_sema_destroy(&t->exit_sem);
}

// ---------------------------------------------------------------- the VF's threads

// The JPEG threads poll at 1 ms while the VF has active JPEG channels and
// sleep 10 ms otherwise; the tandra thread wakes every 50 ms (slow
// platforms: 1000 ms each).
static u32 thread_period(const struct vdec_vf_thread *t, bool slow)
{
    if (t->kind == VDEC_VF_THREAD_TANDRA)
        return slow ? 1000 : 50;
    // Active JPEG channels are tested before the platform, so a slow platform also polls at 1 ms
    // while there are any. The counter array is flat, with VDEC_VF_NUM entries per device.
    if (__atomic_load_n(&g_activate_jpegd_chn_num[t->dev_id * VDEC_VF_NUM + t->vf_id], __ATOMIC_RELAXED))
        return 1;
    return slow ? 1000 : 10;
}

static bool fpga_platform(void)
{
    u32 (*plat)(void) = VDEC_SLOT(QM_ID_SYS, SYS_DRV_GET_PLATFORM_TYPE, u32 (*)(void));
    return plat && plat() == 1;
}

// One body serves all three kinds: each round runs the pass of the record's kind, then sleeps for
// that kind's period or until woken. It ends on a stop request or when the wait reports an error.
static int vdec_vf_thread_body(void *arg)
{
    struct vdec_vf_thread *t = (struct vdec_vf_thread *)arg;
    bool slow = slow_platform();
    VDEC_LOG(6, "device %u vf %u %s thread start.", t->dev_id, t->vf_id,
             t->kind == VDEC_VF_THREAD_TANDRA ? "qm_vdec_tandra" : "qm_vdec");
    // Kept outside the loop because the tandra pass gets it by pointer and so finds the value of
    // its previous round; it starts at 0 with each new thread.
    u64 abn_clock = 0;
    while (vdec_thread_goes_on(&t->th)) {
        __atomic_fetch_add(&t->passes, 1, __ATOMIC_RELAXED);
        // On the FPGA platform a VF without video channels is left alone.
        if (t->kind == VDEC_VF_THREAD_TANDRA &&
            (!fpga_platform() ||
             __atomic_load_n(&g_activate_video_chn_num[t->dev_id * VDEC_VF_NUM + t->vf_id], __ATOMIC_RELAXED)))
            vdec_tandra_pass(t->dev_id, t->vf_id, &abn_clock);
        if (t->kind == VDEC_VF_THREAD_JPEGD)
            vdec_jpegd_thread_pass(t->dev_id, t->vf_id);
        if (t->kind == VDEC_VF_THREAD_SUBMIT)
            jpegd_submit_event_thread_pass(t->dev_id, t->vf_id);
        // Runs in every tandra round, also when the pass above was left out, and after it, so
        // wakes held back during the pass go out in the same round.
        if (t->kind == VDEC_VF_THREAD_TANDRA)
            vdec_deliver_held_wakes(t->dev_id, t->vf_id);
        // The period is worked out anew each round, so a JPEG thread changes between its short and
        // long sleep as channels come and go. A channel that starts during a long sleep is noticed
        // when that sleep ends, unless someone wakes the thread.
        int r = vdec_thread_wait(&t->th, thread_period(t, slow));
        if (r < 0) {
            VDEC_LOG(3, "VDEC thread hasn't been stopped!, ret %d", r);
            break;
        }
    }
    // No JPEG pass of this VF follows, so whoever waits for a stop on this device is woken now
    // instead of waiting for a pass that will not come.
    if (t->kind == VDEC_VF_THREAD_JPEGD)
        vdec_wake_stop_waiters(t->dev_id);
    VDEC_LOG(6, "device %u vf %u %s thread end.", t->dev_id, t->vf_id,
             t->kind == VDEC_VF_THREAD_TANDRA ? "qm_vdec_tandra" : "qm_vdec");
    // Reached on both ways out of the loop. After an early end through a wait error, a later
    // vdec_thread_stop therefore finds the semaphore already raised and does not hang.
    osal_up(&t->th.exit_sem);
    return 0;
}

// Fills the record and starts the thread. The semaphore and the wait queue must exist before the
// thread starts, as it may use both at once. On failure they are taken down again and task stays
// NULL, so a later destroy of this record does nothing.
static int vdec_vf_thread_create(u32 d, u32 v, u32 kind, const u8 *mask)
{
    struct vdec_vf_thread *t = &g_vdec_vf_thread[d][v][kind];
    // Clears state, event and the pass count left by an earlier thread; a state left at 2 would
    // end the new body at once. The record must not belong to a running thread, whose task pointer
    // would be lost here.
    memset(t, 0, sizeof(*t));
    t->dev_id = d;
    t->vf_id = v;
    t->kind = kind;
    int r = osal_sema_init(&t->th.exit_sem, 0);
    if (r != 0) {
        VDEC_LOG(3, "osal_sema_init failed, ret = %d", r);
        return r;
    }
    r = osal_wait_init(&t->th.wait);
    if (r != 0) {
        VDEC_LOG(3, "init %s failed!, ret = %d", "wait queue", r);
        osal_sema_destroy(&t->th.exit_sem);
        return r;
    }
    char name[64];
    snprintf(name, sizeof(name), k_thread_names[kind], d, v);
    u32 chip = vdec_chip_type();
    // On the remaining chip types, or without a mask, the thread starts unbound. For VFs other
    // than 0 on chip types 4 to 6, vdec_vf_bind_cpu binds the threads when the first channel is
    // admitted.
    bool bind = mask && (chip == 1 || chip == 2 || chip == 3 || chip == 6);
    t->th.task = bind ? osal_kthread_create_and_bind_cpu_bit_map(vdec_vf_thread_body, t, name, mask)
                      : osal_kthread_create(vdec_vf_thread_body, t, name);
    if (!t->th.task) {
        VDEC_LOG(3, "create %s failed! ret = %d", name, -1);
        osal_wait_destroy(&t->th.wait);
        osal_sema_destroy(&t->th.exit_sem);
        return -1;
    }
    return 0;
}

// Asks the thread to stop, waits until its body ended and frees the record.
static void vdec_vf_thread_destroy(u32 d, u32 v, u32 kind) { vdec_thread_stop(&g_vdec_vf_thread[d][v][kind].th); }

// The tandra thread of VF 0 of a device lives from load to unload, bound to
// the device's decoder CPU mask.
int vdec_vf0_tandra_thread_start(u32 d, const u8 *mask)
{
    if (d >= VDEC_MAX_DEV)
        return -1;
    int r = vdec_vf_thread_create(d, 0, VDEC_VF_THREAD_TANDRA, mask);
    if (r != 0)
        VDEC_LOG(3, "device %u create vdec tandra thread failed! ret = %d", d, r);
    return r;
}

void vdec_vf0_tandra_thread_stop(u32 d)
{
    if (d < VDEC_MAX_DEV)
        vdec_vf_thread_destroy(d, 0, VDEC_VF_THREAD_TANDRA);
}

static void vdec_vf_thread_bind(u32 d, u32 v, u32 kind, const u8 *mask)
{
    struct vdec_vf_thread *t = &g_vdec_vf_thread[d][v][kind];
    if (mask && t->th.task) {
        VDEC_LOG(6, "vdec_thread_bind!");
        (void)osal_kthread_bind_cpu_bitmap(t->th.task, mask);
    }
}

// The three threads in their binding order: JPEG decoding, JPEG
// submit-event, tandra.
static void bind_vf_threads(u32 d, u32 v, const u8 *mask)
{
    vdec_vf_thread_bind(d, v, VDEC_VF_THREAD_JPEGD, mask);
    vdec_vf_thread_bind(d, v, VDEC_VF_THREAD_SUBMIT, mask);
    vdec_vf_thread_bind(d, v, VDEC_VF_THREAD_TANDRA, mask);
}

void vdec_vf0_threads_bind(u32 d, bool tandra_only, const u8 *mask)
{
    if (d >= VDEC_MAX_DEV)
        return;
    if (tandra_only)
        vdec_vf_thread_bind(d, 0, VDEC_VF_THREAD_TANDRA, mask);
    else
        bind_vf_threads(d, 0, mask);
}

// The CPU mask the system module keeps for the VF (slot 43): 0 or -1.
static int vf_cpu_mask(u32 d, u32 v, u8 mask[OSAL_CPU_BITMAP_BYTES])
{
    int (*get)(u32, u32, unsigned long *, u32) =
        VDEC_SLOT(QM_ID_SYS, SYS_GET_VF_OR_VFG_MASK, int (*)(u32, u32, unsigned long *, u32));
    // The system module writes unsigned longs, so it gets a buffer of that type and the bytes are
    // copied out afterwards. On failure the caller's mask is left as it was.
    unsigned long words[OSAL_CPU_BITMAP_BYTES / sizeof(unsigned long)] = {};
    if (!get || get(d, v, words, 1) != 0)
        return -1;
    memcpy(mask, words, OSAL_CPU_BITMAP_BYTES);
    return 0;
}

// The tandra thread first, then the submit-event and the JPEG decoding
// thread; a failure stops what was started.
static int vdec_vf_threads_create(u32 d, u32 v)
{
    u8 mask[OSAL_CPU_BITMAP_BYTES] = {};
    if (vf_cpu_mask(d, v, mask) != 0) {
        VDEC_LOG(3, "device %u vf %u, create vdec tandra thread failed! ret = %d", d, v, -1);
        return -1;
    }
    if (vdec_vf_thread_create(d, v, VDEC_VF_THREAD_TANDRA, mask) != 0) {
        VDEC_LOG(3, "device %u vf %u, create vdec tandra thread failed! ret = %d", d, v, -1);
        return -1;
    }
    if (vdec_vf_thread_create(d, v, VDEC_VF_THREAD_SUBMIT, mask) != 0) {
        VDEC_LOG(3, "device %u vf %u, create jpegd submit thread failed! ret = %d", d, v, -1);
        // The tandra thread is still running on this return, and on the one below. vdec_calc_init
        // answers a failure with vdec_calc_uninit, which stops it.
        return -1;
    }
    if (vdec_vf_thread_create(d, v, VDEC_VF_THREAD_JPEGD, mask) != 0) {
        VDEC_LOG(3, "create vdec thread failed! ret = %d", -1);
        vdec_vf_thread_destroy(d, v, VDEC_VF_THREAD_SUBMIT);
        return -1;
    }
    return 0;
}

static void vdec_vf_threads_destroy(u32 d, u32 v)
{
    vdec_vf_thread_destroy(d, v, VDEC_VF_THREAD_SUBMIT);
    vdec_vf_thread_destroy(d, v, VDEC_VF_THREAD_JPEGD);
    vdec_vf_thread_destroy(d, v, VDEC_VF_THREAD_TANDRA);
}

// VF 0 is refused here, so its tandra thread counts as not running for the pass counter and the
// wake function below as well.
bool vdec_vf_thread_running(u32 dev, u32 vf, u32 kind)
{
    return dev < VDEC_MAX_DEV && vf >= 1 && vf < VDEC_VF_NUM && kind < VDEC_VF_THREAD_KINDS &&
           g_vdec_vf_thread[dev][vf][kind].th.task != NULL;
}
EXPORT_SYMBOL(vdec_vf_thread_running);

// Gives 0 for a thread that is not running. The count goes up before the work, so a value of 1
// says that the first pass has begun, not that it is done.
u32 vdec_vf_thread_passes(u32 dev, u32 vf, u32 kind)
{
    if (!vdec_vf_thread_running(dev, vf, kind))
        return 0;
    return __atomic_load_n(&g_vdec_vf_thread[dev][vf][kind].passes, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(vdec_vf_thread_passes);

void vdec_vf_thread_wake(u32 dev, u32 vf, u32 kind)
{
    if (!vdec_vf_thread_running(dev, vf, kind))
        return;
    vdec_thread_wake(&g_vdec_vf_thread[dev][vf][kind].th);
}
EXPORT_SYMBOL(vdec_vf_thread_wake);

// ---------------------------------------------------------------- manager and tables
int vdec_chn_vf_manager_init(void)
{
    struct vdec_chn_vf_manager *m = &g_vdec_chn_vf_manager;
    memset(m, 0, sizeof(*m));
    for (u32 d = 0; d < VDEC_MAX_DEV; d++) {
        m->calculated_chn_num[d] = 0;
        mutex_init(&m->vdec_vf_manager_lock[d]);
        int r;
        for (u32 v = 0; v < VDEC_VF_NUM; v++) {
            r = osal_spin_lock_init(&m->vdec_vf_lock[d][v]);
            if (r != 0) {
                VDEC_LOG(3, "g_vdec_chn_vf_manager.vdec_vf_lock[%u][%u] init failed! ret = %d", d, v, r);
                return r;
            }
        }
        // VF 0 has the whole quota from the start. It is not added to calculated_chn_num, so the
        // other VFs share a full quota of their own among them.
        m->max_chn_num[d][0] = VDEC_VF_CHN_QUOTA;
    }
    memset(g_vdec_vf_held, 0, sizeof(g_vdec_vf_held));
    g_vdec_vf_manager_ready = true;
    return 0;
}

void vdec_chn_vf_manager_uninit(void)
{
    if (!g_vdec_vf_manager_ready)
        return;
    struct vdec_chn_vf_manager *m = &g_vdec_chn_vf_manager;
    for (u32 d = 0; d < VDEC_MAX_DEV; d++) {
        // The threads go first, while the locks still exist. VF 0 is left out because its tandra
        // thread has its own stop function, vdec_vf0_tandra_thread_stop.
        for (u32 v = 1; v < VDEC_VF_NUM; v++)
            vdec_vf_threads_destroy(d, v);
        mutex_destroy(&m->vdec_vf_manager_lock[d]);
        for (u32 v = 0; v < VDEC_VF_NUM; v++)
            osal_spin_lock_destroy(&m->vdec_vf_lock[d][v]);
    }
    memset(m->max_chn_num, 0, sizeof(m->max_chn_num));
    memset(m->created_chn_num, 0, sizeof(m->created_chn_num));
    memset(m->calculated_chn_num, 0, sizeof(m->calculated_chn_num));
    g_vdec_vf_manager_ready = false;
}

void vdec_init_hardware_vf_info(void) { memset(&g_vdec_hardware_vf_info, 0, sizeof(g_vdec_hardware_vf_info)); }

// The channel timer reads the core tables without the VF manager's lock
// while a VF is set up or taken down: the tables change a whole word at a
// time (vf_ids_publish) and are read the same way.
u32 query_vdec_vf_id(u32 dev, u32 core)
{
    return __atomic_load_n(&g_vdec_hardware_vf_info.vdec_vdh_vf_id[dev][core], __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(query_vdec_vf_id);
u32 query_jpegd_vf_id(u32 dev, u32 core)
{
    return __atomic_load_n(&g_vdec_hardware_vf_info.jpegd_vpu_vf_id[dev][core], __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(query_jpegd_vf_id);

// The firmware and the JPEG module fill a core table through a pointer;
// they get a copy, which then goes into the table word by word.
static void vf_ids_publish(u32 *table, const u32 *fresh, u32 rows)
{
    for (u32 i = 0; i < rows; i++)
        __atomic_store_n(&table[i], fresh[i], __ATOMIC_RELAXED);
}

// Takes either count table of the manager and reads one entry under that VF's lock. A device or VF
// out of range gives 0, which a caller cannot tell from a real count of 0.
static u32 vf_count(const u32 (*counts)[VDEC_VF_NUM], u32 dev, u32 vf)
{
    if (dev >= VDEC_MAX_DEV || vf >= VDEC_VF_NUM)
        return 0;
    unsigned long f;
    osal_spin_lock_irqsave(&g_vdec_chn_vf_manager.vdec_vf_lock[dev][vf], &f);
    u32 n = counts[dev][vf];
    osal_spin_unlock_irqrestore(&g_vdec_chn_vf_manager.vdec_vf_lock[dev][vf], &f);
    return n;
}
u32 vdec_vf_max_chn_num(u32 dev, u32 vf) { return vf_count(g_vdec_chn_vf_manager.max_chn_num, dev, vf); }
EXPORT_SYMBOL(vdec_vf_max_chn_num);
u32 vdec_vf_created_chn_num(u32 dev, u32 vf) { return vf_count(g_vdec_chn_vf_manager.created_chn_num, dev, vf); }
EXPORT_SYMBOL(vdec_vf_created_chn_num);

// ---------------------------------------------------------------- admission
// A VF's first channel on chip types 4 to 6: the device's AI CPUs become
// the VF's and its group's, and the VF's threads move to its CPU mask.
// Each step only logs its failure.
static void vdec_vf_bind_cpu(u32 dev, u32 mem_dev, u32 vf)
{
    u32 chip = vdec_chip_type();
    if (chip < 4 || chip > 6)
        return;
    u32 bitmap = 0;
    // The bitmap is read for the memory device found by the VF lookup, while the steps below set
    // it under the channel's device number; the two numbers can differ.
    int (*get_bitmap)(u32, u32 *) = VDEC_SLOT(QM_ID_SYS, SYS_GET_AICPU_BITMAP, int (*)(u32, u32 *));
    if (!get_bitmap || get_bitmap(mem_dev, &bitmap) != 0)
        VDEC_LOG(3, "sys_get_cpu_info fail");
    int (*set_bitmap)(u32, u32, u32, u32) =
        VDEC_SLOT(QM_ID_SYS, SYS_SET_VF_AND_VFG_AICPU_BITMAP, int (*)(u32, u32, u32, u32));
    if (!set_bitmap || set_bitmap(dev, vf, bitmap, bitmap) != 0)
        VDEC_LOG(3, "sys_set_vf_and_vfg_aicpu_bitmap fail");
    int (*set_index)(u32, u32) = VDEC_SLOT(QM_ID_SYS, SYS_SET_AICPU_BIND_INDEX, int (*)(u32, u32));
    if (!set_index || set_index(dev, vf) != 0)
        VDEC_LOG(3, "sys_set_aicpu_bind_index fail");
    u8 mask[OSAL_CPU_BITMAP_BYTES] = {};
    if (vf_cpu_mask(dev, vf, mask) != 0) {
        VDEC_LOG(3, "sys_get_vf_or_vfg_mask fail");
        return;
    }
    bind_vf_threads(dev, vf, mask);
}

// Finds the VF of the channel's user device and counts the channel against the quota. Each success
// has to be paired with one vdec_vf_reset, or the place stays taken. *vf_out is written on success
// only, but c->mem_dev_id is already set when the quota refuses the channel.
int vdec_vf_query_and_set(u32 idx, u32 dev, u32 *vf_out, struct vdec_chn *c, u32 mode)
{
    u32 phy = dev, vf = 0;
    if (dvpp_calc_get_vf_id(c->usr_dev_id, &phy, &vf, mode) != 0) {
        VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d dvpp_calc_get_vf_id failed",
                     VDEC_ERR_VF_LOOKUP, c->pid, (int)c->usr_chn_id, (int)dev, (int)(idx % VDEC_CHN_PER_DEV));
        return (int)VDEC_ERR_VF_LOOKUP;
    }
    // Has to come before the lock below, since both values index the lock and count tables.
    if (vf >= VDEC_VF_NUM || dev >= VDEC_MAX_DEV) {
        VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d vf_id %u >= %u is error", VDEC_ERR_VF_LOOKUP,
                 c->pid, (int)c->usr_chn_id, (int)dev, (int)(idx % VDEC_CHN_PER_DEV), vf, VDEC_VF_NUM);
        return (int)VDEC_ERR_VF_LOOKUP;
    }
    c->mem_dev_id = phy;
    VDEC_LOG(6, "pid %u usr chn %d device %d chn %d vf_id = %u.", c->pid, (int)c->usr_chn_id, (int)dev,
             (int)(idx % VDEC_CHN_PER_DEV), vf);
    struct vdec_chn_vf_manager *m = &g_vdec_chn_vf_manager;
    unsigned long f;
    osal_spin_lock_irqsave(&m->vdec_vf_lock[dev][vf], &f);
    u32 created = m->created_chn_num[dev][vf], max = m->max_chn_num[dev][vf];
    // Test and increment share one lock hold, so two creates cannot both take the last place. With
    // a quota of 64 and 63 created, one is admitted and makes it 64; the next finds 64 < 64 false
    // and is refused. A VF that was not set up has quota 0 and admits none.
    bool admitted = created < max;
    if (admitted)
        created = ++m->created_chn_num[dev][vf];
    osal_spin_unlock_irqrestore(&m->vdec_vf_lock[dev][vf], &f);
    if (!admitted) {
        VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d vf_id %u has created chn num(%u) is full, max chn num = %u",
                 VDEC_ERR_NOT_PERM, c->pid, (int)c->usr_chn_id, (int)dev, (int)(idx % VDEC_CHN_PER_DEV), vf, created,
                 max);
        return (int)VDEC_ERR_NOT_PERM;
    }
    // created is this call's own value from under the lock, so of several creates at once just one
    // sees 1 and binds. That happens again whenever the count has fallen back to 0. The binding is
    // done after the lock is dropped, so its calls do not run with interrupts off.
    if (vf != 0 && created == 1)
        vdec_vf_bind_cpu(dev, phy, vf);
    *vf_out = vf;
    return 0;
}

void vdec_vf_reset(u32 dev, u32 vf)
{
    if (dev >= VDEC_MAX_DEV || vf >= VDEC_VF_NUM)
        return;
    struct vdec_chn_vf_manager *m = &g_vdec_chn_vf_manager;
    unsigned long f;
    osal_spin_lock_irqsave(&m->vdec_vf_lock[dev][vf], &f);
    // Stops at 0: an extra call would otherwise wrap the unsigned count to its largest value, and
    // each later create on the VF would be refused.
    if (m->created_chn_num[dev][vf] > 0)
        m->created_chn_num[dev][vf]--;
    osal_spin_unlock_irqrestore(&m->vdec_vf_lock[dev][vf], &f);
}

// ---------------------------------------------------------------- set-up, change and take-down
static bool bits_counted(u32 chip) { return chip >= 4 && chip <= 6; }

// The VF's share of the device's cores, scaled to the channel quota and rounded down. Take a quota
// of 256. Chip type 4 with mask 0x5 and 8 decoder cores gives 2 * 256 / 8 = 64, and the JPEG
// figures play no part. Chip type 1 with 1 decoder and 2 JPEG cores out of 4 and 8 gives 3 * 256 /
// 12 = 64.
u64 vdec_vf_chn_quota(u32 chip, u32 vdec_word, u32 jpegd_word, u32 tv, u32 tj)
{
    u64 c, t;
    if (bits_counted(chip)) {
        c = (u64)hweight32(vdec_word);
        t = tv;
    } else {
        c = (u64)vdec_word + jpegd_word;
        t = (u64)tv + tj;
    }
    // Multiplying first keeps the fraction: 1 core of 3 gives 85 of 256, where dividing first
    // would give 0. The 64-bit type keeps the product from overflowing. As each share is rounded
    // down, three such VFs leave 1 channel unused.
    return t == 0 ? 0 : c * VDEC_VF_CHN_QUOTA / t;
}
EXPORT_SYMBOL(vdec_vf_chn_quota);

// The quota of VF `v`: (c × 256) / T from its cores; device mutex held.
static int vdec_chn_calc_init(u32 d, u32 v, u32 jpegd_word, u32 vdec_word, u32 chip)
{
    u32 tv = vdec_get_ip_num_per_device(), tj = jpegd_get_ip_num_per_device();
    if (tv == 0) {
        VDEC_LOG(3, "device %u, vf %u, total_vdec_core_num should be bigger than 0", d, v);
        return -1;
    }
    if (tj == 0) {
        VDEC_LOG(3, "device %u, vf %u, total_jpegd_core_num should be bigger than 0", d, v);
        return -1;
    }
    u64 q = vdec_vf_chn_quota(chip, vdec_word, jpegd_word, tv, tj);
    struct vdec_chn_vf_manager *m = &g_vdec_chn_vf_manager;
    unsigned long f;
    osal_spin_lock_irqsave(&m->vdec_vf_lock[d][v], &f);
    u32 used = m->calculated_chn_num[d];
    // The sum is formed in 64 bits and cannot wrap. With a quota of 256 and 192 in use, a VF
    // needing 64 just fits and one needing 128 is refused with 64 left. Passing this test also
    // means that q fits the 32-bit casts below.
    if (used + q > VDEC_VF_CHN_QUOTA) {
        osal_spin_unlock_irqrestore(&m->vdec_vf_lock[d][v], &f);
        VDEC_LOG(3, "chn resource is not enough, dev_id = %u, vfid = %u, need chn_num = %llu, left chn_num = %u", d,
                 v, (unsigned long long)q, VDEC_VF_CHN_QUOTA - used);
        return -1;
    }
    m->calculated_chn_num[d] = used + (u32)q;
    m->max_chn_num[d][v] = (u32)q;
    osal_spin_unlock_irqrestore(&m->vdec_vf_lock[d][v], &f);
    VDEC_LOG(6, "vdec_chn_calc_init success, dev_id = %u, vfid = %u, max_chn_num = %u, calculated_chn_num = %u", d, v,
             (u32)q, used + (u32)q);
    return 0;
}

// Gives the quota back to the device; called with the device mutex held, like the set-up. With the
// quota at 0 a second call subtracts nothing. created_chn_num is left alone, so channels still
// open give back their places one by one through vdec_vf_reset.
static void vdec_chn_calc_uninit(u32 d, u32 v)
{
    struct vdec_chn_vf_manager *m = &g_vdec_chn_vf_manager;
    unsigned long f;
    osal_spin_lock_irqsave(&m->vdec_vf_lock[d][v], &f);
    m->calculated_chn_num[d] -= m->max_chn_num[d][v];
    m->max_chn_num[d][v] = 0;
    u32 used = m->calculated_chn_num[d];
    osal_spin_unlock_irqrestore(&m->vdec_vf_lock[d][v], &f);
    VDEC_LOG(6, "dev_id = %u, vfid = %u, max_chn_num = %u, calculated_chn_num = %u", d, v, 0u, used);
}

// The record's device and VF; -1 when they name no VF of the tables (the
// media common module checks them first, a direct caller may not).
static int record_ids(const void *rec, u32 *d, u32 *v)
{
    if (!rec) {
        VDEC_LOG(3, "vf record is NULL");
        return -1;
    }
    *d = eskarn_rec_u32(rec, ESKARN_INST_DEVID);
    *v = eskarn_rec_u32(rec, ESKARN_INST_VFID);
    if (*d >= VDEC_MAX_DEV || *v == 0 || *v >= VDEC_VF_NUM) {
        VDEC_LOG(3, "dev_id = %u, vfid = %u is out of range", *d, *v);
        return -1;
    }
    return 0;
}

static void put_module_ref(void)
{
    // Checks the count first so that the module reference is not dropped below zero.
    if (module_refcount(THIS_MODULE) > 0)
        module_put(THIS_MODULE);
}

// One line per core of the device: at info level after a set-up, at debug
// level after a take-down.
static void log_core_tables(bool info, u32 d, u32 tv, u32 tj)
{
    const struct vdec_hardware_vf_info *h = &g_vdec_hardware_vf_info;
    // Bounded by the table size as well, because the core counts come from elsewhere and may
    // exceed the rows.
    for (u32 i = 0; i < tv && i < VDEC_VDH_PER_DEV; i++) {
        if (info)
            VDEC_LOG(6, "vdec_vdh_vf_id[%u][%u] = %u", d, i, h->vdec_vdh_vf_id[d][i]);
        else
            VDEC_LOG(7, "vdec_vdh_vf_id[%u][%u] = %u", d, i, h->vdec_vdh_vf_id[d][i]);
    }
    for (u32 i = 0; i < tj && i < VDEC_JPEGD_PER_DEV; i++) {
        if (info)
            VDEC_LOG(6, "jpegd_vpu_vf_id[%u][%u] = %u", d, i, h->jpegd_vpu_vf_id[d][i]);
        else
            VDEC_LOG(7, "jpegd_vpu_vf_id[%u][%u] = %u", d, i, h->jpegd_vpu_vf_id[d][i]);
    }
}

static int vdec_calc_uninit(void *rec);

// Sets up one VF: module reference, quota, decoder cores, JPEG cores, then threads. Each failure
// undoes the earlier steps and returns -1. A reference stays taken only if the VF ends up with
// cores and running threads, and g_vdec_vf_held records that for the take-down.
static int vdec_calc_init(void *rec)
{
    u32 d, v;
    if (record_ids(rec, &d, &v) != 0)
        return -1;
    // Taken before anything else, so the module cannot be unloaded while a VF uses it; every early
    // return below has to give it back.
    if (!try_module_get(THIS_MODULE)) {
        VDEC_LOG(3, "try_module_get fail");
        return -1;
    }
    vfmw_hw_calc_init_fn vfmw_init = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_HW_CALC_INIT, vfmw_hw_calc_init_fn);
    if (!vfmw_init) {
        VDEC_LOG(3, "vfmw_hardware_calc_init is NULL");
        put_module_ref();
        return -1;
    }
    u32 chip = vdec_chip_type();
    u32 jword = eskarn_rec_u32(rec, ESKARN_INST_ENGINE_CORE(ESKARN_ENGINE_JPEGD));
    u32 vword = eskarn_rec_u32(rec, ESKARN_INST_ENGINE_CORE(ESKARN_ENGINE_VDEC));
    u32 vcores, jcores;
    jpegd_hw_calc_init_fn jpegd_init = NULL;
    // These two chip types count set bits and ignore the JPEG word, so a VF with only JPEG cores
    // counts as having none and leaves through the "no dvpp" return below.
    if (chip == 4 || chip == 5) {
        vcores = (u32)hweight32(vword);
        jcores = 0;
    } else {
        jpegd_init = VDEC_SLOT(QM_ID_JPEGD, VDEC_JPEGD_HW_CALC_INIT, jpegd_hw_calc_init_fn);
        if (!jpegd_init) {
            VDEC_LOG(3, "jpegd_hardware_calc_init is NULL");
            put_module_ref();
            return -1;
        }
        vcores = vword;
        jcores = jword;
    }
    VDEC_LOG(6, "start vdec_calc_init, dev_id = %u, vfid = %u, vdec_core_num = %u, jpegd_core_num = %u", d, v, vcores,
             jcores);
    // Counts as success without quota, threads or reference. The held flag stays false, so a later
    // take-down of this VF releases nothing.
    if (vcores == 0 && jcores == 0) {
        VDEC_LOG(6, "vdec_calc_init success, dev_id = %u, vfid = %u has no dvpp", d, v);
        put_module_ref();
        return 0;
    }
    struct vdec_chn_vf_manager *m = &g_vdec_chn_vf_manager;
    // Held from the check for a second set-up until the held flag is set, so two set-ups on one
    // device cannot work from the same quota sum or core tables.
    mutex_lock(&m->vdec_vf_manager_lock[d]);
    if (g_vdec_vf_held[d][v]) {
        // A second set-up would add the VF's quota again and start a second
        // set of threads over the first.
        mutex_unlock(&m->vdec_vf_manager_lock[d]);
        VDEC_LOG(3, "dev_id = %u, vfid = %u is already set up", d, v);
        put_module_ref();
        return -1;
    }
    int r = vdec_chn_calc_init(d, v, jword, vword, chip);
    if (r != 0) {
        mutex_unlock(&m->vdec_vf_manager_lock[d]);
        VDEC_LOG(3, "vdec_chn_calc_init failed, ret %d", r);
        put_module_ref();
        return -1;
    }
    u32 tv = vdec_get_ip_num_per_device(), tj = jpegd_get_ip_num_per_device();
    // The core count is cut to the table size, since it limits what the callees may write into the
    // local arrays below.
    u32 tv_rows = tv < VDEC_VDH_PER_DEV ? tv : VDEC_VDH_PER_DEV;
    u32 tj_rows = tj < VDEC_JPEGD_PER_DEV ? tj : VDEC_JPEGD_PER_DEV;
    u32 vprime = bits_counted(chip) ? (u32)hweight32(vword) : vword;
    struct vdec_hardware_vf_info *h = &g_vdec_hardware_vf_info;
    u32 vids[VDEC_VDH_PER_DEV];
    u32 jids[VDEC_JPEGD_PER_DEV];
    // The copies start from the current tables, so the callee sees the rows of the other VFs and
    // they survive the publishing.
    memcpy(vids, h->vdec_vdh_vf_id[d], sizeof(vids));
    memcpy(jids, h->jpegd_vpu_vf_id[d], sizeof(jids));
    r = vfmw_init(d, v, vprime, vids, tv_rows);
    // Published before the result is checked, so the table shows what the call left in the copy
    // even when it failed.
    vf_ids_publish(h->vdec_vdh_vf_id[d], vids, tv_rows);
    if (r != 0) {
        vdec_chn_calc_uninit(d, v);
        VDEC_LOG(3, "vfmw_hardware_calc_init failed, ret %d", r);
        mutex_unlock(&m->vdec_vf_manager_lock[d]);
        put_module_ref();
        return -1;
    }
    if (!bits_counted(chip)) {
        r = jpegd_init(d, v, jcores, jids, tj_rows);
        vf_ids_publish(h->jpegd_vpu_vf_id[d], jids, tj_rows);
        if (r != 0) {
            // The decoder cores were already assigned, so they are released again before the quota
            // goes back. vids still holds the assignment, and the release works on that same copy.
            vfmw_hw_calc_uninit_fn vfmw_uninit =
                VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_HW_CALC_UNINIT, vfmw_hw_calc_uninit_fn);
            if (vfmw_uninit) {
                (void)vfmw_uninit(d, v, vids, tv_rows);
                vf_ids_publish(h->vdec_vdh_vf_id[d], vids, tv_rows);
            }
            vdec_chn_calc_uninit(d, v);
            VDEC_LOG(3, "jpegd_hardware_calc_init failed, ret %d", r);
            mutex_unlock(&m->vdec_vf_manager_lock[d]);
            put_module_ref();
            return -1;
        }
    }
    // Must be set before the threads are created: if that fails, vdec_calc_uninit gives back
    // cores, quota and module reference only for a held VF.
    g_vdec_vf_held[d][v] = true;
    // The mutex is dropped before the threads start because the failure path below calls
    // vdec_calc_uninit, which takes the same mutex and would block forever.
    mutex_unlock(&m->vdec_vf_manager_lock[d]);
    if (vdec_vf_threads_create(d, v) != 0) {
        (void)vdec_calc_uninit(rec);
        return -1;
    }
    VDEC_LOG(6, "start vdec_calc_init success, dev_id = %u, vfid = %u, vdec_core_num = %u, jpegd_core_num = %u", d, v,
             vcores, jcores);
    log_core_tables(true, d, tv, tj);
    return 0;
}

// Undoes a set-up and can be repeated: the held flag is cleared under the mutex, so a second call
// stops no thread, releases no core and drops no reference, and still returns 0.
static int vdec_calc_uninit(void *rec)
{
    u32 d, v;
    if (record_ids(rec, &d, &v) != 0)
        return -1;
    VDEC_LOG(6, "start vdec_calc_uninit, dev_id = %u, vfid = %u", d, v);
    // The threads stop first, so none of the VF's passes runs while its cores and quota are taken
    // away. It is done before the mutex is taken, so the wait for the threads does not hold up
    // other VFs of the device.
    vdec_vf_threads_destroy(d, v);
    struct vdec_chn_vf_manager *m = &g_vdec_chn_vf_manager;
    struct vdec_hardware_vf_info *h = &g_vdec_hardware_vf_info;
    u32 tv = vdec_get_ip_num_per_device(), tj = jpegd_get_ip_num_per_device();
    u32 tv_rows = tv < VDEC_VDH_PER_DEV ? tv : VDEC_VDH_PER_DEV;
    u32 tj_rows = tj < VDEC_JPEGD_PER_DEV ? tj : VDEC_JPEGD_PER_DEV;
    mutex_lock(&m->vdec_vf_manager_lock[d]);
    bool held = g_vdec_vf_held[d][v];
    g_vdec_vf_held[d][v] = false;
    if (held) {
        // Released in the reverse order of the set-up, JPEG cores before decoder cores. An empty
        // slot skips its step, and the rest of the take-down goes on.
        jpegd_hw_calc_uninit_fn jpegd_uninit =
            VDEC_SLOT(QM_ID_JPEGD, VDEC_JPEGD_HW_CALC_UNINIT, jpegd_hw_calc_uninit_fn);
        u32 vids[VDEC_VDH_PER_DEV];
        u32 jids[VDEC_JPEGD_PER_DEV];
        memcpy(vids, h->vdec_vdh_vf_id[d], sizeof(vids));
        memcpy(jids, h->jpegd_vpu_vf_id[d], sizeof(jids));
        if (jpegd_uninit) {
            (void)jpegd_uninit(d, v, jids, tj_rows);
            vf_ids_publish(h->jpegd_vpu_vf_id[d], jids, tj_rows);
        }
        vfmw_hw_calc_uninit_fn vfmw_uninit = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_HW_CALC_UNINIT, vfmw_hw_calc_uninit_fn);
        if (vfmw_uninit) {
            (void)vfmw_uninit(d, v, vids, tv_rows);
            vf_ids_publish(h->vdec_vdh_vf_id[d], vids, tv_rows);
        }
        log_core_tables(false, d, tv, tj);
        // Comes after the cores are released but still under the mutex, so the next set-up on the
        // device finds both the cores and the quota free.
        vdec_chn_calc_uninit(d, v);
    }
    mutex_unlock(&m->vdec_vf_manager_lock[d]);
    // Only a set-up that kept its reference gives one back (a VF without
    // cores kept none).
    if (held)
        put_module_ref();
    VDEC_LOG(6, "vdec_calc_uninit success, dev_id = %u, vfid = %u", d, v);
    return 0;
}

// Applies a changed CPU mask to a VF that may already be running. Unlike set-up and take-down it
// accepts VF 0, for which only the firmware's binding is renewed. Threads that do not exist are
// passed over, and the firmware's answer does not affect the result.
static int vdec_calc_update_vf_info(u32 d, u32 v)
{
    if (d >= VDEC_MAX_DEV || v >= VDEC_VF_NUM) {
        VDEC_LOG(3, "dev_id = %u, vfid = %u is out of range", d, v);
        return -1;
    }
    u8 mask[OSAL_CPU_BITMAP_BYTES] = {};
    if (vf_cpu_mask(d, v, mask) != 0)
        return -1;
    if (v != 0)
        bind_vf_threads(d, v, mask);
    vfmw_bind_vf_cpu_fn bind = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_BIND_VF_CPU, vfmw_bind_vf_cpu_fn);
    if (bind)
        (void)bind(d, v, mask);
    VDEC_LOG(6, "device %u, vf %u, vdec bind thread success", d, v);
    return 0;
}

void vdec_vf_register_calc(void)
{
    // Hands the three entry points to the media common module, which calls them when a VF is set
    // up, taken down or changed.
    dvpp_calc_register_func(DVPP_CALC_VDEC, vdec_calc_init, vdec_calc_uninit, vdec_calc_update_vf_info);
}

void vdec_vf_unregister_calc(void) { dvpp_calc_unregister_func(DVPP_CALC_VDEC); }

#ifdef ISTROVA_TEST_SEAM
// Test builds: channel `idx` moved from state `from` to state `to` (each
// of created 1, resetting 3, destroying 4) under its semaphore and locks, as
// a reset or a destroy marks it. Both hold the semaphore all through those
// states, so readers that take it never meet them otherwise. 0, or -1 when
// the channel is not in state `from`.
int istrova_test_mark_state(u32 idx, u32 from, u32 to)
{
    // Limits both arguments to the three states named above, so a test cannot put a channel into
    // another one.
    auto known = [](u32 s) {
        return s == VDEC_CHN_STATE_CREATED || s == VDEC_CHN_STATE_RESETTING || s == VDEC_CHN_STATE_DESTROYING;
    };
    if (!g_vdec_chn || idx >= VdecMaxChnNum || !known(from) || !known(to))
        return -1;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (osal_down(&c->vdec_sem) != 0)
        return -1;
    unsigned long f1, f2;
    // Lock order: channel semaphore, image lock, stream lock, released in reverse. The nested
    // variant with subclass 1 tells the lock checker that taking the second spin lock inside the
    // first is intended.
    vdec_image_lock(c, &f1);
    osal_spin_lock_irqsave_nested(&c->stream_spin_lock, &f2, 1);
    // Compared under all three locks, so the state cannot change between the test and the store
    // for anyone who takes them.
    bool ok = c->state == from;
    if (ok)
        __atomic_store_n(&c->state, to, __ATOMIC_RELEASE);
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &f2);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &f1);
    osal_up(&c->vdec_sem);
    return ok ? 0 : -1;
}
EXPORT_SYMBOL(istrova_test_mark_state);

// Test builds: one admission on device `dev` for the calling process, as a
// create in interface mode `mode` asks for it, without a channel behind it
// (a device has only as many channel numbers as VF 0's quota, so VF 0's
// limit cannot be met through creates). The admission's code; *vf the VF.
int istrova_test_admit(u32 dev, u32 mode, u32 *vf)
{
    if (dev >= VDEC_MAX_DEV || !vf)
        return -1;
    // A zeroed stand-alone record holding just what the admission reads. The channel index passed
    // below serves only the log lines, where it shows as channel 0.
    struct vdec_chn *c = (struct vdec_chn *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c)
        return -1;
    c->usr_dev_id = dev;
    c->pid = (u32)current->tgid;
    int r = vdec_vf_query_and_set(dev * VDEC_CHN_PER_DEV, dev, vf, c, mode);
    // Only the record is freed; the VF's created count keeps the admission until the test calls
    // vdec_vf_reset.
    kfree(c);
    return r;
}
EXPORT_SYMBOL(istrova_test_admit);
// The admission given back again.
EXPORT_SYMBOL(vdec_vf_reset);
#endif
