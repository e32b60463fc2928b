// The shared log page. Texts are appended only when that can be done
// without waiting: no kernel threads or interrupt context, only try-locks
// on the target's memory-map lock, one pinned page per text. Anything
// missing or busy drops the text silently.
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mmap_lock.h>
#include <linux/preempt.h>
#include <linux/sched.h>
#include <linux/sched/mm.h>
#include <linux/string.h>

#include <helvast.h>

#include "devdrv_share_log.h"

// Longest format the %pK rewrite handles; longer ones with %pK are dropped.
#define SHARE_LOG_FMT_MAX 512
// What the kernel shows an unprivileged reader for a %pK pointer.
#define SHARE_LOG_HIDDEN_PTR "0000000000000000"

// The page is read by the process itself, so pointers are printed as an
// unprivileged reader sees them: each "%pK" becomes zeros. The pointer
// argument is still consumed, by a "%.0s" that reads nothing. The
// rewritten format, fmt itself when it has no %pK, or null when it does
// not fit.
static const char *share_log_hide_pointers(const char *fmt, char *buf, size_t size)
{
    static const char repl[] = "%.0s" SHARE_LOG_HIDDEN_PTR;
    const char *p;
    size_t n = 0;

    if (!strstr(fmt, "%pK"))
        return fmt;
    for (p = fmt; *p; p++) {
        if (p[0] == '%' && p[1] == '%') {
            if (n + 2 >= size)
                return NULL;
            buf[n++] = '%';
            buf[n++] = '%';
            p++;
            continue;
        }
        if (p[0] == '%' && p[1] == 'p' && p[2] == 'K') {
            if (n + sizeof(repl) - 1 >= size)
                return NULL;
            memcpy(buf + n, repl, sizeof(repl) - 1);
            n += sizeof(repl) - 1;
            p += 2;
            continue;
        }
        if (n + 1 >= size)
            return NULL;
        buf[n++] = *p;
    }
    buf[n] = '\0';
    return buf;
}

static int share_log_formatting(struct share_log_page *page, u32 *write_offset, u32 *room)
{
    u32 w = *write_offset;
    u32 limit = READ_ONCE(page->limit);

    if ((s32)READ_ONCE(page->read_offset) >= (s32)w) {
        // The reader has consumed everything: start again at the front.
        WRITE_ONCE(page->read_offset, 0);
        WRITE_ONCE(page->write_offset, 0);
        *write_offset = 0;
        *room = SHARE_LOG_TEXT_SIZE;
    } else {
        *room = limit - w;
    }
    return 0;
}

static void share_log_update_write(struct share_log_page *page, u32 write_offset, u32 room, const char *fmt,
                                   va_list args)
{
    char rewritten[SHARE_LOG_FMT_MAX];
    const char *f = share_log_hide_pointers(fmt, rewritten, sizeof(rewritten));
    va_list ap;
    int n = -1;

    if (f && room > 0) {
        va_copy(ap, args);
        n = vsnprintf_s(page->text + write_offset, room, room - 1, f, ap);
        va_end(ap);
    }
    if (n > 0) {
        WRITE_ONCE(page->write_offset, write_offset + (u32)n);
    } else {
        // The text did not fit (or was empty): drop the unread ones too.
        WRITE_ONCE(page->read_offset, 0);
        WRITE_ONCE(page->write_offset, 0);
    }
}

void share_log_record_sub(void *kaddr, const char *fmt, va_list args)
{
    struct share_log_page *page = (struct share_log_page *)kaddr;
    u32 w = READ_ONCE(page->write_offset);
    u32 limit = READ_ONCE(page->limit);
    u32 room = 0;

    if (memcmp(page->tag, SHARE_LOG_TAG, SHARE_LOG_TAG_LEN) != 0 || READ_ONCE(page->size) != SHARE_LOG_PAGE_SIZE)
        return;
    if (w > SHARE_LOG_TEXT_SIZE || limit - w > SHARE_LOG_TEXT_SIZE || limit > SHARE_LOG_TEXT_SIZE)
        return;
    share_log_formatting(page, &w, &room);
    share_log_update_write(page, w, room, fmt, args);
}

static bool share_log_in_interrupt(void) { return in_interrupt(); }

static void share_log_record(struct page *pg, unsigned long user_addr, const char *fmt, struct mm_struct *mm,
                             va_list args)
{
    if (!mmap_write_trylock(mm))
        return;
    if (find_vma(mm, user_addr))
        share_log_record_sub(page_address(pg), fmt, args);
    mmap_write_unlock(mm);
}

// Whether the memory-map lock is free now: the caller does not hold it,
// so pinning cannot wait on it.
static bool share_log_sem(struct mm_struct *mm)
{
    if (!mmap_write_trylock(mm))
        return false;
    mmap_write_unlock(mm);
    return true;
}

void share_log_no_kthread_or_no_interrupt_record(unsigned long user_addr, const char *fmt, ...)
{
    struct mm_struct *mm;
    struct page *pg = NULL;
    va_list args;

    if ((current->flags & PF_KTHREAD) || share_log_in_interrupt())
        return;
    mm = current->mm;
    if (!mm || !share_log_sem(mm))
        return;
    if (get_user_pages_fast(user_addr, 1, FOLL_WRITE, &pg) != 1)
        return;
    va_start(args, fmt);
    share_log_record(pg, user_addr, fmt, mm, args);
    va_end(args);
    put_page(pg);
}
EXPORT_SYMBOL(share_log_no_kthread_or_no_interrupt_record);

// Pins the page of another address space: -1 when its lock was busy, else
// the number of pages pinned.
static long _log_get_user_pages_remote(struct task_struct *task, struct mm_struct *mm, unsigned long user_addr,
                                       unsigned long nr, struct page **pages)
{
    long n;

    (void)task;
    if (!share_log_sem(mm))
        return -1;
    if (!mmap_read_trylock(mm))
        return -1;
    n = get_user_pages_remote(mm, user_addr, nr, FOLL_WRITE, pages, NULL, NULL);
    mmap_read_unlock(mm);
    return n;
}

static int log_get_user_pages_remote(struct task_struct *task, struct mm_struct *mm, unsigned long user_addr,
                                     unsigned long nr, struct page **pages)
{
    return _log_get_user_pages_remote(task, mm, user_addr, nr, pages) == (long)nr ? 0 : -ENOMEM;
}

void share_log_record_by_pid(unsigned long user_addr, int pid, const char *fmt, ...)
{
    struct pid *p;
    struct task_struct *task;
    struct mm_struct *mm;
    struct page *pg = NULL;
    va_list args;

    if (share_log_in_interrupt())
        return;
    p = find_get_pid(pid);
    if (!p)
        return;
    task = get_pid_task(p, PIDTYPE_PID);
    if (!task) {
        put_pid(p);
        return;
    }
    mm = get_task_mm(task);
    if (!mm) {
        put_task_struct(task);
        put_pid(p);
        return;
    }
    if (log_get_user_pages_remote(task, mm, user_addr, 1, &pg) == 0) {
        va_start(args, fmt);
        share_log_record(pg, user_addr, fmt, mm, args);
        va_end(args);
        put_page(pg);
    }
    mmput(mm);
    put_task_struct(task);
    put_pid(p);
}
EXPORT_SYMBOL(share_log_record_by_pid);
