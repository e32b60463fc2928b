// The device-virtualisation stub over the guest peers of sim/hw.
#include <chrono>  // before the layer's headers, whose min and max are macros
#include <sched.h>

#include <linux/errno.h>
#include <linux/module.h>
#include <linux/atomic.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>

#include <hw/accel_vf.h>

#include "crellin.h"

#define CRELLIN_GUESTS 64

// A slot's fields are written under g_lock, between two steps of `seq`
// (odd while they change), and read without it by injections.
struct crellin_guest {
    u32 seq;
    u64 handle;
    struct hw_accel_vf *guest;
    u32 vector_offset;
};

// What the injections into one slot from one processor shard leave
// behind, on a cache line of its own: every injection changes it, and
// senders on different processors should neither pass a line between them
// nor make the table's lookups miss.
#define CRELLIN_SHARDS 16
struct crellin_use {
    atomic_t users;    // injections of the shard running in the guest
    unsigned injects;  // injections that found the guest (the record's count)
    // The shard's last such injection: when it was made (the monotonic
    // clock, which orders injections of different threads as they
    // happened one after another) and its words.
    u64 last_stamp;
    u64 last_handle;
    u32 last_vector;
    u32 last_flags;
    int last_result;
} __attribute__((aligned(64)));

// Detaches waiting for the injections into a slot; raised under g_lock.
struct crellin_detach_count {
    atomic_t waits;
} __attribute__((aligned(64)));

// Attaching, detaching, the mode and the failure counts are kept under
// g_lock. An injection takes no lock: it finds its guest's slot by reading
// the slot between two looks at its `seq`, counts itself in its processor
// shard's `users` of the slot in between, and runs the guest's handling, so
// that injections on different channels run side by side. A detach changes
// the slot's `seq`, then waits on g_idle until the injections into the
// guest it takes away have returned: an injection either sees the changed
// `seq` and lets the slot be, or is counted before the detach looks. The
// record's words are single words written without the lock; with
// injections from several threads at once the last-call words are each of
// one of the latest calls.
static DEFINE_SPINLOCK(g_lock);
static DECLARE_WAIT_QUEUE_HEAD(g_idle);
static struct crellin_guest g_guests[CRELLIN_GUESTS];
static struct crellin_use g_use[CRELLIN_GUESTS][CRELLIN_SHARDS];
static struct crellin_detach_count g_detach[CRELLIN_GUESTS];
static u32 g_mode;
static struct crellin_record g_record;
static unsigned g_unmatched_injects;  // injections that found no guest or failed on request
// Where the last injection's words are: the slot it found, or -1 for
// g_record's own (an injection that found no guest or failed on request).
static int g_last_slot = -1;
static int g_fail_err[CRELLIN_CALLS];
static unsigned g_fail_count[CRELLIN_CALLS];

#define CRL_LOAD(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define CRL_STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

// Counts the call; an injected failure's error, or 0. Under g_lock.
static int note_call(enum crellin_call call)
{
    __atomic_fetch_add(&g_record.calls[call], 1u, __ATOMIC_RELAXED);
    if (g_fail_count[call]) {
        CRL_STORE(g_fail_count[call], g_fail_count[call] - 1);
        return g_fail_err[call];
    }
    return 0;
}

// A word of the record, written only when it changes: senders repeating
// the same call keep the record's line shared.
template <typename T>
static void note_word(T *word, T v)
{
    if (__atomic_load_n(word, __ATOMIC_RELAXED) != v)
        __atomic_store_n(word, v, __ATOMIC_RELAXED);
}

// Starts a change of slot i's fields. Under g_lock.
static void slot_change_begin(unsigned i)
{
    __atomic_store_n(&g_guests[i].seq, g_guests[i].seq + 1, __ATOMIC_RELAXED);
    smp_wmb();
}
static void slot_change_end(unsigned i)
{
    smp_wmb();
    __atomic_store_n(&g_guests[i].seq, g_guests[i].seq + 1, __ATOMIC_RELEASE);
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

// The failure armed for the next injection, if any. The look without the
// lock keeps injections off g_lock while none is armed.
static int inject_failure(void)
{
    int err = 0;
    if (!__atomic_load_n(&g_fail_count[CRELLIN_INJECT], __ATOMIC_ACQUIRE))
        return 0;
    spin_lock(&g_lock);
    if (g_fail_count[CRELLIN_INJECT]) {
        CRL_STORE(g_fail_count[CRELLIN_INJECT], g_fail_count[CRELLIN_INJECT] - 1);
        err = g_fail_err[CRELLIN_INJECT];
    }
    spin_unlock(&g_lock);
    return err;
}

// The shard an injection counts itself in: that of the processor it
// starts on. It keeps the shard to the end, wherever it runs meanwhile, so
// that a detach adding up the shards never misses it.
static unsigned cpu_shard(void)
{
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : (unsigned)cpu % CRELLIN_SHARDS;
}

// Injections into slot i running in the guest, of every shard.
static unsigned slot_users(unsigned i)
{
    unsigned n = 0;
    for (unsigned k = 0; k < CRELLIN_SHARDS; k++)
        n += (unsigned)atomic_read(&g_use[i][k].users);
    return n;
}

// Drops an injection's count in slot i (in the shard it was counted in);
// the shard's last one out wakes a detach waiting for the slot.
static void slot_put(unsigned i, unsigned shard)
{
    struct crellin_use *use = &g_use[i][shard];
    if (atomic_dec_and_test(&use->users)) {
        // Against a detach raising its wait count and then looking at the
        // users: one of the two sees the other's change.
        smp_mb();
        if (atomic_read(&g_detach[i].waits))
            wake_up_all(&g_idle);
    }
}

// Finds the slot of the guest attached under `handle` and counts the
// injection in it: the slot's index, or -1 when no guest is attached
// under it. An attach refuses a handle already attached: one slot at most
// matches.
static int slot_get(u64 handle, unsigned shard, struct hw_accel_vf **guest, u32 *offset)
{
    for (unsigned i = 0; i < CRELLIN_GUESTS; i++) {
        struct crellin_guest *g = &g_guests[i];
        for (;;) {
            u32 seq = __atomic_load_n(&g->seq, __ATOMIC_ACQUIRE);
            if (seq & 1) {
                cpu_relax();
                continue;
            }
            struct hw_accel_vf *found = CRL_LOAD(g->guest);
            u64 h = CRL_LOAD(g->handle);
            u32 off = CRL_LOAD(g->vector_offset);
            if (!found || h != handle) {
                smp_rmb();
                if (__atomic_load_n(&g->seq, __ATOMIC_RELAXED) != seq)
                    continue;
                break;
            }
            atomic_inc(&g_use[i][shard].users);
            smp_mb();
            if (__atomic_load_n(&g->seq, __ATOMIC_RELAXED) != seq) {
                // Changed meanwhile: look at it again.
                slot_put(i, shard);
                continue;
            }
            *guest = found;
            *offset = off;
            return (int)i;
        }
    }
    return -1;
}

int hw_dvt_hypervisor_inject_msix(u64 handle, u32 vector, u32 flags)
{
    struct hw_accel_vf *guest = NULL;
    unsigned shard = cpu_shard();
    u32 offset = 0;
    int slot = -1;
    int ret;

    ret = inject_failure();
    if (!ret) {
        slot = slot_get(handle, shard, &guest, &offset);
        if (slot < 0)
            ret = -ENODEV;
        else if (vector < offset)
            ret = -EINVAL;
    }
    if (ret) {
        if (slot >= 0)
            slot_put((unsigned)slot, shard);
        __atomic_fetch_add(&g_unmatched_injects, 1u, __ATOMIC_RELAXED);
        note_word(&g_record.last_handle, handle);
        note_word(&g_record.last_vector, vector);
        note_word(&g_record.last_flags, flags);
        note_word(&g_record.last_result, ret);
        note_word(&g_last_slot, -1);
        return ret;
    }
    struct crellin_use *use = &g_use[slot][shard];
    u64 stamp = (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    __atomic_fetch_add(&use->injects, 1u, __ATOMIC_RELAXED);
    CRL_STORE(use->last_stamp, stamp);
    CRL_STORE(use->last_handle, handle);
    CRL_STORE(use->last_vector, vector);
    CRL_STORE(use->last_flags, flags);
    note_word(&g_last_slot, slot);
    ret = hw_accel_vf_inject(guest, vector - offset);
    CRL_STORE(use->last_result, ret);
    slot_put((unsigned)slot, shard);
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
            slot_change_begin(i);
            CRL_STORE(g_guests[i].handle, handle);
            CRL_STORE(g_guests[i].vector_offset, vector_offset);
            CRL_STORE(g_guests[i].guest, guest);
            slot_change_end(i);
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
        bool wait;
        spin_lock(&g_lock);
        wait = g->guest && g->handle == handle;
        if (wait) {
            slot_change_begin(i);
            CRL_STORE(g->guest, (struct hw_accel_vf *)NULL);
            slot_change_end(i);
            atomic_inc(&g_detach[i].waits);
        }
        spin_unlock(&g_lock);
        // No new injection finds the guest now; wait out those that did.
        if (wait) {
            smp_mb();
            wait_event(g_idle, slot_users(i) == 0);
            atomic_dec(&g_detach[i].waits);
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
    __atomic_store_n(&g_fail_count[call], count, __ATOMIC_RELEASE);
    spin_unlock(&g_lock);
}
EXPORT_SYMBOL(crellin_fail);

void crellin_get_record(struct crellin_record *out)
{
    if (!out)
        return;
    spin_lock(&g_lock);
    for (unsigned i = 0; i < CRELLIN_CALLS; i++)
        out->calls[i] = CRL_LOAD(g_record.calls[i]);
    out->calls[CRELLIN_INJECT] += CRL_LOAD(g_unmatched_injects);
    for (unsigned i = 0; i < CRELLIN_GUESTS; i++)
        for (unsigned k = 0; k < CRELLIN_SHARDS; k++)
            out->calls[CRELLIN_INJECT] += CRL_LOAD(g_use[i][k].injects);
    int last = CRL_LOAD(g_last_slot);
    if (last >= 0 && last < CRELLIN_GUESTS) {
        // The slot's latest injection is the shard's with the latest stamp.
        const struct crellin_use *l = &g_use[last][0];
        for (unsigned k = 1; k < CRELLIN_SHARDS; k++)
            if (CRL_LOAD(g_use[last][k].last_stamp) > CRL_LOAD(l->last_stamp))
                l = &g_use[last][k];
        out->last_handle = CRL_LOAD(l->last_handle);
        out->last_vector = CRL_LOAD(l->last_vector);
        out->last_flags = CRL_LOAD(l->last_flags);
        out->last_result = CRL_LOAD(l->last_result);
    } else {
        out->last_handle = CRL_LOAD(g_record.last_handle);
        out->last_vector = CRL_LOAD(g_record.last_vector);
        out->last_flags = CRL_LOAD(g_record.last_flags);
        out->last_result = CRL_LOAD(g_record.last_result);
    }
    spin_unlock(&g_lock);
}
EXPORT_SYMBOL(crellin_get_record);

static int __init crellin_init(void)
{
    memset(g_guests, 0, sizeof(g_guests));
    memset(g_use, 0, sizeof(g_use));
    memset(g_detach, 0, sizeof(g_detach));
    memset(&g_record, 0, sizeof(g_record));
    memset(g_fail_count, 0, sizeof(g_fail_count));
    g_unmatched_injects = 0;
    g_last_slot = -1;
    g_mode = 0;
    return 0;
}

static void __exit crellin_exit(void) {}

module_init(crellin_init);
module_exit(crellin_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("device virtualisation stub");
