// The system-wide time stamp (microseconds, never decreasing), its
// synchronisation with a user clock, the time zone and the local date text.
#include <linux/module.h>

#include "sys_internal.h"

// The stamp is read per frame, from interrupts too, and takes no lock.
// The two bases change only in sys_sync_time_stamp and sys_time_init,
// under the lock, inside a sequence count that is odd while they change;
// a reader that saw the count move looks again. The last stamp given is
// one word: a reader publishes its stamp only if no stamp was given since
// it looked at that word (before it read the clock), so stamps never go
// back and follow the clock as they did under the lock. A restart sets
// the word to 0; the first stamp after it is taken under the lock.
static unsigned g_pts_seq;
static u64 g_global_pts_base;
static u64 g_local_pts_base;
static u64 g_global_pts_last;
static u64 time_last;

// The time stamp is read from inside other layers' spin locks (the
// scheduler's context lock, with rate control beneath it), all of the
// abstraction's one lock class: this lock is taken at a subclass of its
// own. It is innermost; nothing is locked while it is held.
#define SYS_TIME_LOCK_SUBCLASS 6

void sys_user_lock(unsigned long *flags)
{
    osal_spin_lock_irqsave_nested(&g_sys_spin_lock, flags, SYS_TIME_LOCK_SUBCLASS);
}
void sys_user_unlock(unsigned long *flags) { osal_spin_unlock_irqrestore(&g_sys_spin_lock, flags); }

u64 sys_get_local_cur_pts(void)
{
    u64 now = osal_sched_clock();
    u64 last = __atomic_load_n(&time_last, __ATOMIC_RELAXED);
    if (now < last)
        SYS_LOG(6, "sys_get_local_cur_pts osal_sched_clock error time_now=%llu,time_last=%llu",
                (unsigned long long)now, (unsigned long long)last);
    __atomic_store_n(&time_last, now, __ATOMIC_RELAXED);
    return now / 1000;
}

// Writers of the bases, under the lock.
static void pts_write_begin(void)
{
    unsigned q = __atomic_load_n(&g_pts_seq, __ATOMIC_RELAXED);
    __atomic_store_n(&g_pts_seq, q + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}
static void pts_write_end(void)
{
    unsigned q = __atomic_load_n(&g_pts_seq, __ATOMIC_RELAXED);
    __atomic_store_n(&g_pts_seq, q + 1, __ATOMIC_RELEASE);
}

// One try at a stamp: false when the bases changed meanwhile or another
// stamp was given since `last` was read.
static bool try_stamp(u64 last, u64 *out)
{
    unsigned q = __atomic_load_n(&g_pts_seq, __ATOMIC_ACQUIRE);
    if (q & 1)
        return false;
    u64 gbase = __atomic_load_n(&g_global_pts_base, __ATOMIC_RELAXED);
    u64 lbase = __atomic_load_n(&g_local_pts_base, __ATOMIC_RELAXED);
    u64 local = sys_get_local_cur_pts();
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&g_pts_seq, __ATOMIC_RELAXED) != q)
        return false;
    u64 ts = gbase + local - lbase;
    if (ts < last)
        ts = last + 10;
    if (!__atomic_compare_exchange_n(&g_global_pts_last, &last, ts, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return false;
    *out = ts;
    return true;
}

u64 sys_get_time_stamp(void)
{
    u64 ts;
    for (;;) {
        u64 last = __atomic_load_n(&g_global_pts_last, __ATOMIC_ACQUIRE);
        if (last == 0)
            break;
        if (try_stamp(last, &ts))
            return ts;
    }
    // The first stamp since the start or a restart: no sync runs beside it.
    unsigned long flags;
    sys_user_lock(&flags);
    while (!try_stamp(__atomic_load_n(&g_global_pts_last, __ATOMIC_ACQUIRE), &ts)) {
    }
    sys_user_unlock(&flags);
    return ts;
}

void sys_sync_time_stamp(u64 pts, int restart)
{
    unsigned long flags;
    sys_user_lock(&flags);
    pts_write_begin();
    __atomic_store_n(&g_global_pts_base, pts, __ATOMIC_RELAXED);
    __atomic_store_n(&g_local_pts_base, sys_get_local_cur_pts(), __ATOMIC_RELAXED);
    if (restart)
        __atomic_store_n(&g_global_pts_last, (u64)0, __ATOMIC_RELAXED);
    pts_write_end();
    sys_user_unlock(&flags);
}

void sys_time_init(void)
{
    unsigned long flags;
    sys_user_lock(&flags);
    u64 now = sys_get_local_cur_pts();
    pts_write_begin();
    __atomic_store_n(&g_global_pts_base, now, __ATOMIC_RELAXED);
    __atomic_store_n(&g_local_pts_base, now, __ATOMIC_RELAXED);
    pts_write_end();
    sys_user_unlock(&flags);
}

u64 sys_get_sched_clock(void) { return osal_sched_clock(); }

int sys_get_time_zone(s32 *zone)
{
    unsigned long flags;
    sys_user_lock(&flags);
    *zone = g_sys_ctx.time_zone;
    sys_user_unlock(&flags);
    return 0;
}

void sys_update_zone(s32 zone)
{
    unsigned long flags;
    sys_user_lock(&flags);
    g_sys_ctx.time_zone = zone;
    sys_user_unlock(&flags);
}

// Writes one field of the date text at `pos` with the bounded formatter; a
// failure is logged and the text goes on.
static void put_field(char *buf, u32 pos, u32 room, const char *fmt, int v)
{
    int ret = snprintf(buf + pos, room + 1, fmt, v);
    if (ret < 0 || (u32)ret > room)
        SYS_LOG(4, " snprintf_s failed! ret = %d", ret);
}

void sys_get_now_string(char *buf)
{
    if (!buf)
        return;
    osal_timeval_t tv;
    osal_gettimeofday(&tv);
    s32 zone;
    sys_get_time_zone(&zone);
    osal_rtc_time_t tm;
    osal_rtc_time_to_tm((u64)((s64)tv.tv_sec + zone), &tm);
    // YYYY:MM:DD HH:MM:SS
    put_field(buf, 0, 4, "%4d", tm.tm_year + 1900);
    buf[4] = ':';
    put_field(buf, 5, 2, "%02d", tm.tm_mon + 1);
    buf[7] = ':';
    put_field(buf, 8, 2, "%02d", tm.tm_mday);
    buf[10] = ' ';
    put_field(buf, 11, 2, "%02d", tm.tm_hour);
    buf[13] = ':';
    put_field(buf, 14, 2, "%02d", tm.tm_min);
    buf[16] = ':';
    put_field(buf, 17, 2, "%02d", tm.tm_sec);
    buf[19] = '\0';
}
