// A scheduler stand-in with one slow submission. The slow one spins
// instead of sleeping: submissions come from timer callbacks as well.
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/string.h>

#include "venc_slow_sched.h"

#define SLOW_FLOOR_NS 1000000000ull  // the slow submission's least duration
#define SLOW_CAP_NS 60000000000ull   // it returns after this whatever happens

// Submissions and the test's calls can overlap, so these are accessed atomically. g_slow_at counts
// from 1; 0 matches no submission after a reset.
static int g_calls, g_slow_at, g_holding, g_released;
static u32 g_last_sub_event;

int sched_submit_event(u32 dev_id, const void *event)
{
    (void)dev_id;
    // A null event is refused before it is counted, so the number and the last id stay as they
    // were.
    if (!event)
        return -EINVAL;
    u32 sub;
    // The id sits at byte 24, so the event must span at least 28 bytes; memcpy needs no alignment.
    memcpy(&sub, (const u8 *)event + 24, 4);
    __atomic_store_n(&g_last_sub_event, sub, __ATOMIC_RELEASE);
    // Each concurrent caller gets its own number, so with g_slow_at 3 just the third one spins.
    int n = __atomic_add_fetch(&g_calls, 1, __ATOMIC_ACQ_REL);
    if (n == __atomic_load_n(&g_slow_at, __ATOMIC_ACQUIRE)) {
        u64 t0 = ktime_get_ns();
        __atomic_store_n(&g_holding, 1, __ATOMIC_RELEASE);
        for (;;) {
            u64 t = ktime_get_ns() - t0;
            // Released after 0.2 s it returns at 1 s, released after 5 s at 5 s, never released at
            // 60 s.
            if (t >= SLOW_CAP_NS || (t >= SLOW_FLOOR_NS && __atomic_load_n(&g_released, __ATOMIC_ACQUIRE)))
                break;
            cpu_relax();
        }
        __atomic_store_n(&g_holding, 0, __ATOMIC_RELEASE);
    }
    return 0;
}
EXPORT_SYMBOL(sched_submit_event);

void venc_slow_sched_reset(int slow_at)
{
    // A release left from an earlier run would cut the next hold to the floor.
    __atomic_store_n(&g_released, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&g_calls, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&g_slow_at, slow_at, __ATOMIC_RELEASE);
}
EXPORT_SYMBOL(venc_slow_sched_reset);
int venc_slow_sched_calls(void) { return __atomic_load_n(&g_calls, __ATOMIC_ACQUIRE); }
EXPORT_SYMBOL(venc_slow_sched_calls);
u32 venc_slow_sched_last_sub_event(void) { return __atomic_load_n(&g_last_sub_event, __ATOMIC_ACQUIRE); }
EXPORT_SYMBOL(venc_slow_sched_last_sub_event);
int venc_slow_sched_holding(void) { return __atomic_load_n(&g_holding, __ATOMIC_ACQUIRE); }
EXPORT_SYMBOL(venc_slow_sched_holding);
void venc_slow_sched_release(void) { __atomic_store_n(&g_released, 1, __ATOMIC_RELEASE); }
EXPORT_SYMBOL(venc_slow_sched_release);

static int __init venc_slow_sched_init(void) { return 0; }
static void __exit venc_slow_sched_exit(void) { venc_slow_sched_release(); }
module_init(venc_slow_sched_init);
module_exit(venc_slow_sched_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("event scheduler stand-in with a slow submission");
