// The system-wide time stamp (microseconds, never decreasing), its
// synchronisation with a user clock, the time zone and the local date text.
#include <linux/module.h>

#include "sys_internal.h"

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

u64 sys_get_time_stamp(void)
{
    unsigned long flags;
    sys_user_lock(&flags);
    u64 local = sys_get_local_cur_pts();
    u64 ts = g_global_pts_base + local - g_local_pts_base;
    if (ts < g_global_pts_last)
        ts = g_global_pts_last + 10;
    g_global_pts_last = ts;
    sys_user_unlock(&flags);
    return ts;
}

void sys_sync_time_stamp(u64 pts, int restart)
{
    unsigned long flags;
    sys_user_lock(&flags);
    g_global_pts_base = pts;
    g_local_pts_base = sys_get_local_cur_pts();
    if (restart)
        g_global_pts_last = 0;
    sys_user_unlock(&flags);
}

void sys_time_init(void)
{
    unsigned long flags;
    sys_user_lock(&flags);
    u64 now = sys_get_local_cur_pts();
    g_global_pts_base = now;
    g_local_pts_base = now;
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
