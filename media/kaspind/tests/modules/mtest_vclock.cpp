// Stand-in of the kernel's optional virtual clock, found by name: answers
// the time a test sets.
#include <linux/module.h>
#include <linux/time64.h>

#include "mtest_vclock.h"

static s64 g_sec;
static long g_nsec;

void ktime_get_virtual_ts64(struct timespec64 *ts)
{
    ts->tv_sec = __atomic_load_n(&g_sec, __ATOMIC_ACQUIRE);
    ts->tv_nsec = __atomic_load_n(&g_nsec, __ATOMIC_ACQUIRE);
}
EXPORT_SYMBOL(ktime_get_virtual_ts64);

void mtest_vclock_set(s64 sec, long nsec)
{
    __atomic_store_n(&g_sec, sec, __ATOMIC_RELEASE);
    __atomic_store_n(&g_nsec, nsec, __ATOMIC_RELEASE);
}
EXPORT_SYMBOL(mtest_vclock_set);

MODULE_LICENSE("GPL");
