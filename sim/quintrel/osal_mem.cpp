// Allocations with their record ring, register access, barriers, cache
// maintenance, delays and clocks.
#include <linux/atomic.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/vmalloc.h>

#include "osal.h"

static_assert(sizeof(struct osal_mem_record) == 32, "memory record layout");

// ---------------------------------------------------------------- memory records
struct osal_mem_record g_mem_record_info[OSAL_MEM_RECORD_NUM];
EXPORT_SYMBOL(g_mem_record_info);
unsigned int g_mem_record_idx;
EXPORT_SYMBOL(g_mem_record_idx);
static DEFINE_SPINLOCK(osal_mem_record_lock);
static int osal_print_alloc;
static int osal_print_alloc_level;

static const char *const osal_mem_kind_name[] = {"vmalloc", "kmalloc", "sp_malloc", "vfree", "kfree", "sp_free"};

// Fills the next slot; `keep_size` leaves the size the slot holds.
static void mem_record(const char *func, u64 kva, u64 uva, u32 size, u32 type, bool keep_size)
{
    unsigned long flags;
    spin_lock_irqsave(&osal_mem_record_lock, flags);
    struct osal_mem_record *r = &g_mem_record_info[g_mem_record_idx];
    r->func = func;
    r->kva = kva;
    r->uva = uva;
    if (keep_size)
        size = r->size;
    else
        r->size = size;
    r->type = type;
    __atomic_store_n(&g_mem_record_idx, (g_mem_record_idx + 1) % OSAL_MEM_RECORD_NUM, __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&osal_mem_record_lock, flags);
    if (osal_print_alloc && type <= OSAL_MEM_SP_FREE)
        pr_info("osal: %s in %s size:%u kva:%llx uva:%llx\n", osal_mem_kind_name[type], func ? func : "?", size,
                (unsigned long long)kva, (unsigned long long)uva);
}

void osal_mem_record(const char *func, u64 kva, u64 uva, u32 size, u32 type)
{
    mem_record(func, kva, uva, size, type, false);
}
EXPORT_SYMBOL(osal_mem_record);

void osal_mem_record_keep_size(const char *func, u64 kva, u64 uva, u32 type)
{
    mem_record(func, kva, uva, 0, type, true);
}
EXPORT_SYMBOL(osal_mem_record_keep_size);

void osal_set_print_alloc_mem_info(int on, int level)
{
    osal_print_alloc = on;
    osal_print_alloc_level = level;
}
EXPORT_SYMBOL(osal_set_print_alloc_mem_info);

void *osal_vmalloc_(unsigned long size, const char *func)
{
    if (size == 0)
        return NULL;
    void *p = vmalloc(size);
    if (p)
        osal_mem_record(func, (u64)(uintptr_t)p, 0, (u32)size, OSAL_MEM_VMALLOC);
    return p;
}
EXPORT_SYMBOL(osal_vmalloc_);
void *osal_kmalloc_(unsigned long size, const char *func)
{
    if (size == 0)
        return NULL;
    void *p = kmalloc(size, GFP_KERNEL);
    if (p)
        osal_mem_record(func, (u64)(uintptr_t)p, 0, (u32)size, OSAL_MEM_KMALLOC);
    return p;
}
EXPORT_SYMBOL(osal_kmalloc_);
void osal_vfree_(const void *addr, const char *func)
{
    if (!addr)
        return;
    osal_mem_record(func, (u64)(uintptr_t)addr, 0, 0, OSAL_MEM_VFREE);
    vfree(addr);
}
EXPORT_SYMBOL(osal_vfree_);
void osal_kfree_(const void *addr, const char *func)
{
    if (!addr)
        return;
    osal_mem_record(func, (u64)(uintptr_t)addr, 0, 0, OSAL_MEM_KFREE);
    kfree(addr);
}
EXPORT_SYMBOL(osal_kfree_);

void *osal_malloc(unsigned long size) { return size ? kmalloc(size, GFP_KERNEL) : NULL; }
EXPORT_SYMBOL(osal_malloc);
void *osal_malloc_zero(unsigned long size) { return size ? kzalloc(size, GFP_KERNEL) : NULL; }
EXPORT_SYMBOL(osal_malloc_zero);
void osal_free(const void *addr) { kfree(addr); }
EXPORT_SYMBOL(osal_free);
unsigned long osal_get_free_pages(unsigned int order) { return __get_free_pages(GFP_KERNEL, order); }
EXPORT_SYMBOL(osal_get_free_pages);
void osal_free_pages(unsigned long addr, unsigned int order)
{
    if (addr)
        free_pages(addr, order);
}
EXPORT_SYMBOL(osal_free_pages);

// ---------------------------------------------------------------- registers
void *osal_ioremap(unsigned long phys_addr, unsigned long size) { return (void *)ioremap(phys_addr, size); }
EXPORT_SYMBOL(osal_ioremap);
void *osal_ioremap_nocache(unsigned long phys_addr, unsigned long size)
{
    return (void *)ioremap_nocache(phys_addr, size);
}
EXPORT_SYMBOL(osal_ioremap_nocache);
void *osal_ioremap_cached(unsigned long phys_addr, unsigned long size)
{
    return (void *)ioremap_cache(phys_addr, size);
}
EXPORT_SYMBOL(osal_ioremap_cached);
void *osal_ioremap_wc(unsigned long phys_addr, unsigned long size) { return (void *)ioremap_wc(phys_addr, size); }
EXPORT_SYMBOL(osal_ioremap_wc);
void osal_iounmap(void *addr)
{
    if (addr)
        iounmap((void __iomem *)addr);
}
EXPORT_SYMBOL(osal_iounmap);
u32 osal_reg_rd(const volatile void *addr) { return readl_relaxed((const void __iomem *)addr); }
EXPORT_SYMBOL(osal_reg_rd);
void osal_reg_wr(volatile void *addr, u32 value) { writel_relaxed(value, (void __iomem *)addr); }
EXPORT_SYMBOL(osal_reg_wr);
u32 osal_readl(const volatile void *addr)
{
    u32 v = readl_relaxed((const void __iomem *)addr);
    rmb();
    return v;
}
EXPORT_SYMBOL(osal_readl);
void osal_writel(u32 value, volatile void *addr)
{
    wmb();
    writel_relaxed(value, (void __iomem *)addr);
}
EXPORT_SYMBOL(osal_writel);
void osal_dmb(void) { mb(); }
EXPORT_SYMBOL(osal_dmb);
void osal_dsb(void) { mb(); }
EXPORT_SYMBOL(osal_dsb);
void osal_isb(void) { mb(); }
EXPORT_SYMBOL(osal_isb);
void osal_mb(void) { mb(); }
EXPORT_SYMBOL(osal_mb);
void osal_rmb(void) { rmb(); }
EXPORT_SYMBOL(osal_rmb);
void osal_wmb(void) { wmb(); }
EXPORT_SYMBOL(osal_wmb);

// CPU and device see the same memory here, so maintenance orders the
// accesses and is counted for tests that check a driver makes it.
static atomic_long_t osal_cache_ops = ATOMIC_LONG_INIT(0);
void osal_flush_dcache_area(void *kvirt, unsigned long length)
{
    (void)kvirt;
    (void)length;
    mb();
    atomic_long_inc(&osal_cache_ops);
}
EXPORT_SYMBOL(osal_flush_dcache_area);
void osal_inv_dcache_area(void *kvirt, unsigned long length)
{
    (void)kvirt;
    (void)length;
    mb();
    atomic_long_inc(&osal_cache_ops);
}
EXPORT_SYMBOL(osal_inv_dcache_area);
unsigned long osal_cache_maintenance_count(void) { return (unsigned long)atomic_long_read(&osal_cache_ops); }
EXPORT_SYMBOL(osal_cache_maintenance_count);

// ---------------------------------------------------------------- time
void osal_udelay(unsigned int usecs) { udelay(usecs); }
EXPORT_SYMBOL(osal_udelay);
void osal_mdelay(unsigned int msecs) { mdelay(msecs); }
EXPORT_SYMBOL(osal_mdelay);
void osal_msleep(unsigned int msecs)
{
    if (msecs == 0) {
        schedule();  // a yield
        return;
    }
    msleep(msecs);
}
EXPORT_SYMBOL(osal_msleep);
u64 osal_asm_get_clock(void) { return ktime_get_ns(); }
EXPORT_SYMBOL(osal_asm_get_clock);
u64 osal_sched_clock(void) { return local_clock(); }
EXPORT_SYMBOL(osal_sched_clock);
u64 osal_asm_get_sys_cnt(void) { return ktime_get_ns() / (NSEC_PER_SEC / OSAL_SYS_CNT_HZ); }
EXPORT_SYMBOL(osal_asm_get_sys_cnt);
void osal_gettimeofday(osal_timeval_t *tv)
{
    if (!tv)
        return;
    struct timespec64 ts;
    ktime_get_real_ts64(&ts);
    tv->tv_sec = (u64)ts.tv_sec;
    tv->tv_usec = (u64)ts.tv_nsec / 1000;
}
EXPORT_SYMBOL(osal_gettimeofday);
void osal_ktime_get_raw_ts64(osal_timespec64_t *ts)
{
    if (!ts)
        return;
    struct timespec64 t;
    ktime_get_ts64(&t);
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
}
EXPORT_SYMBOL(osal_ktime_get_raw_ts64);

// Seconds since 1970 (UTC) to calendar fields, by days from the epoch
// (civil-from-days on the proleptic Gregorian calendar).
void osal_rtc_time_to_tm(u64 time, osal_rtc_time_t *tm)
{
    if (!tm)
        return;
    s64 days = (s64)(time / 86400);
    u32 rem = (u32)(time % 86400);
    tm->tm_hour = (int)(rem / 3600);
    tm->tm_min = (int)(rem % 3600 / 60);
    tm->tm_sec = (int)(rem % 60);
    tm->tm_wday = (int)((days + 4) % 7);  // 1970-01-01 was a Thursday
    s64 z = days + 719468;
    s64 era = z / 146097;
    s64 doe = z - era * 146097;
    s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    s64 y = yoe + era * 400;
    s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    s64 mp = (5 * doy + 2) / 153;
    s64 d = doy - (153 * mp + 2) / 5 + 1;
    s64 m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        y++;
    tm->tm_year = (int)(y - 1900);
    tm->tm_mon = (int)(m - 1);
    tm->tm_mday = (int)d;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    tm->tm_yday = before[m - 1] + (int)d - 1 + (leap && m > 2 ? 1 : 0);
    tm->tm_isdst = 0;
}
EXPORT_SYMBOL(osal_rtc_time_to_tm);

int osal_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}
EXPORT_SYMBOL(osal_printf);
