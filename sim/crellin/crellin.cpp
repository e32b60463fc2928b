// The device-virtualisation stub over the guest peers of sim/hw.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/atomic.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>

#include <hw/accel_vf.h>

#include "crellin.h"

#define CRELLIN_GUESTS 64

struct crellin_guest {
    u64 handle;
    struct hw_accel_vf *guest;
    u32 vector_offset;
};

// The use counts of each slot, on a cache line of their own: every injection
// changes them, and the table's lookups should not miss on that.
struct crellin_use {
    atomic_t users;         // injections running in the guest; taken under g_lock
    atomic_t detach_waits;  // detaches waiting for them; raised under g_lock
} __attribute__((aligned(64)));

// The table, the mode, the record and the failure counts are kept under
// g_lock, held only for the bookkeeping. An injection runs the guest's
// handling outside it, so that injections on different channels run side
// by side; it counts itself in the guest's slot, and a detach waits on
// g_idle until the injections into the guest it takes away have returned.
// The record's last result is written when the handling has returned,
// without the lock.
static DEFINE_SPINLOCK(g_lock);
static DECLARE_WAIT_QUEUE_HEAD(g_idle);
static struct crellin_guest g_guests[CRELLIN_GUESTS];
static struct crellin_use g_use[CRELLIN_GUESTS];
static u32 g_mode;
static struct crellin_record g_record;
static int g_fail_err[CRELLIN_CALLS];
static unsigned g_fail_count[CRELLIN_CALLS];

// Counts the call; an injected failure's error, or 0. Under g_lock.
static int note_call(enum crellin_call call)
{
    g_record.calls[call]++;
    if (g_fail_count[call]) {
        g_fail_count[call]--;
        return g_fail_err[call];
    }
    return 0;
}

int hw_dvt_get_mode(u32 *mode)
{
    int ret;
    spin_lock(&g_lock);
    ret = note_call(CRELLIN_GET_MODE);
    if (!ret && !mode)
        ret = -EINVAL;
    if (!ret)
        *mode = g_mode;
    spin_unlock(&g_lock);
    return ret;
}
EXPORT_SYMBOL(hw_dvt_get_mode);

int hw_dvt_set_mode(u32 mode)
{
    int ret;
    spin_lock(&g_lock);
    ret = note_call(CRELLIN_SET_MODE);
    if (!ret && mode > HW_DVT_MODE_MAX)
        ret = -EINVAL;
    if (!ret)
        g_mode = mode;
    spin_unlock(&g_lock);
    return ret;
}
EXPORT_SYMBOL(hw_dvt_set_mode);

int hw_dvt_hypervisor_inject_msix(u64 handle, u32 vector, u32 flags)
{
    struct crellin_guest *g = NULL;
    struct crellin_use *use = NULL;
    struct hw_accel_vf *guest = NULL;
    u32 guest_vector = 0;
    unsigned i;
    int ret;
    spin_lock(&g_lock);
    ret = note_call(CRELLIN_INJECT);
    g_record.last_handle = handle;
    g_record.last_vector = vector;
    g_record.last_flags = flags;
    // An attach refuses a handle already attached: one slot at most matches.
    for (i = 0; !ret && !g && i < CRELLIN_GUESTS; i++)
        if (g_guests[i].guest && g_guests[i].handle == handle) {
            g = &g_guests[i];
            use = &g_use[i];
        }
    if (!ret && !g)
        ret = -ENODEV;
    if (!ret && vector < g->vector_offset)
        ret = -EINVAL;
    if (!ret) {
        guest = g->guest;
        guest_vector = vector - g->vector_offset;
        atomic_inc(&use->users);
    } else {
        __atomic_store_n(&g_record.last_result, ret, __ATOMIC_RELAXED);
    }
    spin_unlock(&g_lock);
    if (!guest)
        return ret;
    ret = hw_accel_vf_inject(guest, guest_vector);
    __atomic_store_n(&g_record.last_result, ret, __ATOMIC_RELAXED);
    if (atomic_dec_and_test(&use->users)) {
        // Against a detach raising detach_waits and then looking at users:
        // one of the two sees the other's change.
        smp_mb();
        if (atomic_read(&use->detach_waits))
            wake_up_all(&g_idle);
    }
    return ret;
}
EXPORT_SYMBOL(hw_dvt_hypervisor_inject_msix);

int crellin_attach_guest(u64 handle, struct hw_accel_vf *guest, u32 vector_offset)
{
    unsigned i;
    int ret = -ENOSPC;
    if (!guest)
        return -EINVAL;
    spin_lock(&g_lock);
    for (i = 0; i < CRELLIN_GUESTS; i++)
        if (g_guests[i].guest && g_guests[i].handle == handle)
            ret = -EEXIST;
    for (i = 0; ret == -ENOSPC && i < CRELLIN_GUESTS; i++)
        if (!g_guests[i].guest) {
            g_guests[i] = {handle, guest, vector_offset};
            ret = 0;
        }
    spin_unlock(&g_lock);
    return ret;
}
EXPORT_SYMBOL(crellin_attach_guest);

void crellin_detach_guest(u64 handle)
{
    unsigned i;
    for (i = 0; i < CRELLIN_GUESTS; i++) {
        struct crellin_guest *g = &g_guests[i];
        struct crellin_use *use = &g_use[i];
        bool wait;
        spin_lock(&g_lock);
        wait = g->guest && g->handle == handle;
        if (wait) {
            g->guest = NULL;
            atomic_inc(&use->detach_waits);
        }
        spin_unlock(&g_lock);
        // No new injection finds the guest now; wait out those that did.
        if (wait) {
            smp_mb();
            wait_event(g_idle, atomic_read(&use->users) == 0);
            atomic_dec(&use->detach_waits);
        }
    }
}
EXPORT_SYMBOL(crellin_detach_guest);

void crellin_fail(enum crellin_call call, int err, unsigned count)
{
    if ((unsigned)call >= CRELLIN_CALLS)
        return;
    spin_lock(&g_lock);
    g_fail_err[call] = err;
    g_fail_count[call] = count;
    spin_unlock(&g_lock);
}
EXPORT_SYMBOL(crellin_fail);

void crellin_get_record(struct crellin_record *out)
{
    if (!out)
        return;
    spin_lock(&g_lock);
    for (unsigned i = 0; i < CRELLIN_CALLS; i++)
        out->calls[i] = g_record.calls[i];
    out->last_handle = g_record.last_handle;
    out->last_vector = g_record.last_vector;
    out->last_flags = g_record.last_flags;
    out->last_result = __atomic_load_n(&g_record.last_result, __ATOMIC_RELAXED);
    spin_unlock(&g_lock);
}
EXPORT_SYMBOL(crellin_get_record);

static int __init crellin_init(void)
{
    memset(g_guests, 0, sizeof(g_guests));
    memset(g_use, 0, sizeof(g_use));
    memset(&g_record, 0, sizeof(g_record));
    memset(g_fail_count, 0, sizeof(g_fail_count));
    g_mode = 0;
    return 0;
}

static void __exit crellin_exit(void) {}

module_init(crellin_init);
module_exit(crellin_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("device virtualisation stub");
