// The host log driver: a ring of formatted lines behind one spin lock (the
// callers log from any context, interrupts included), with a copy for
// readers.
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "tamsolt.h"

// Keeps the most recent log lines, 65536 / 512 = 128 of them, in a circular array and hands them
// back as whole records or as one run of text. Both logging calls store through one shared
// routine, and readers count from the head, so index 0 is the oldest line. The ring pointer, head
// and count are shared under the lock. Readers do not test the pointer: a zero count is what keeps
// them off a ring that is gone. Loading allocates the ring; unloading detaches it before freeing
// it.
#define TAMSOLT_RING_LINES (TAMSOLT_RING_SIZE / TAMSOLT_LINE_MAX)

static DEFINE_SPINLOCK(tamsolt_lock);
static struct tamsolt_line *tamsolt_ring;  // TAMSOLT_RING_LINES entries
static u32 tamsolt_head;   // index of the oldest line
static u32 tamsolt_count;  // lines held

static void tamsolt_store(int level, const char *module, const char *fmt, va_list ap)
{
    struct tamsolt_line line;
    unsigned long flags;

    line.level = level;
    strscpy(line.module, module ? module : "", sizeof(line.module));
    vsnprintf(line.text, sizeof(line.text), fmt, ap);
    spin_lock_irqsave(&tamsolt_lock, flags);
    if (tamsolt_ring) {
        // The slot is worked out before the head moves. With head 5 and 128 lines held it is 133 %
        // 128 = 5, the oldest line, which is overwritten while the head goes on to 6.
        u32 slot = (tamsolt_head + tamsolt_count) % TAMSOLT_RING_LINES;
        if (tamsolt_count == TAMSOLT_RING_LINES)
            tamsolt_head = (tamsolt_head + 1) % TAMSOLT_RING_LINES;
        else
            tamsolt_count++;
        tamsolt_ring[slot] = line;
    }
    spin_unlock_irqrestore(&tamsolt_lock, flags);
}

void log_to_printk_and_ringbuf(int level, const char *module, const char *fmt, ...)
{
    char text[TAMSOLT_LINE_MAX];
    va_list ap;

    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The mask keeps the level to a single digit from 0 to 7, as the kernel's log prefix needs.
    printk(KERN_SOH "%c%s", '0' + (level & 7), text);
    // The first vsnprintf used up the argument list, so it is started again for the ring.
    va_start(ap, fmt);
    tamsolt_store(level, module, fmt, ap);
    va_end(ap);
}
EXPORT_SYMBOL(log_to_printk_and_ringbuf);

void log_save_to_ring_buf(int level, const char *module, const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    tamsolt_store(level, module, fmt, ap);
    va_end(ap);
}
EXPORT_SYMBOL(log_save_to_ring_buf);

int log_get_ringbuffer(char __user *buf, u32 len, u32 *out_len)
{
    unsigned long flags;
    char *copy;
    u32 used = 0;
    u32 first;
    u32 i;
    int ret = 0;

    if (!buf || !len || !out_len)
        return -EINVAL;
    // Allocated before the lock is taken, because vzalloc may sleep.
    copy = (char *)vzalloc(TAMSOLT_RING_SIZE);
    if (!copy)
        return -ENOMEM;
    spin_lock_irqsave(&tamsolt_lock, flags);
    // The newest lines that fit in `len`, oldest of them first.
    first = tamsolt_count;
    // Goes from newest to oldest and stops at the first line that does not fit, even if an older,
    // shorter one would, so the copied run has no gaps.
    for (i = tamsolt_count; i > 0; i--) {
        u32 n = (u32)strlen(tamsolt_ring[(tamsolt_head + i - 1) % TAMSOLT_RING_LINES].text);
        if (used + n > len || used + n > TAMSOLT_RING_SIZE)
            break;
        used += n;
        first = i - 1;
    }
    used = 0;
    for (i = first; i < tamsolt_count; i++) {
        const char *t = tamsolt_ring[(tamsolt_head + i) % TAMSOLT_RING_LINES].text;
        u32 n = (u32)strlen(t);
        memcpy(copy + used, t, n);
        used += n;
    }
    spin_unlock_irqrestore(&tamsolt_lock, flags);
    // Runs after the unlock, since a copy to user memory may fault and sleep. No terminator is
    // written, so the reader depends on *out_len.
    if (used && copy_to_user(buf, copy, used))
        ret = -EFAULT;
    else
        *out_len = used;
    vfree(copy);
    return ret;
}
EXPORT_SYMBOL(log_get_ringbuffer);

u32 tamsolt_line_count(void)
{
    unsigned long flags;
    u32 n;

    spin_lock_irqsave(&tamsolt_lock, flags);
    n = tamsolt_count;
    spin_unlock_irqrestore(&tamsolt_lock, flags);
    return n;
}
EXPORT_SYMBOL(tamsolt_line_count);

int tamsolt_line_get(u32 index, struct tamsolt_line *out)
{
    unsigned long flags;
    int ret = -ENOENT;

    spin_lock_irqsave(&tamsolt_lock, flags);
    if (index < tamsolt_count) {
        *out = tamsolt_ring[(tamsolt_head + index) % TAMSOLT_RING_LINES];
        ret = 0;
    }
    spin_unlock_irqrestore(&tamsolt_lock, flags);
    return ret;
}
EXPORT_SYMBOL(tamsolt_line_get);

void tamsolt_clear(void)
{
    unsigned long flags;

    spin_lock_irqsave(&tamsolt_lock, flags);
    tamsolt_head = 0;
    tamsolt_count = 0;
    spin_unlock_irqrestore(&tamsolt_lock, flags);
}
EXPORT_SYMBOL(tamsolt_clear);

static int __init tamsolt_init(void)
{
    tamsolt_ring = (struct tamsolt_line *)vzalloc(sizeof(*tamsolt_ring) * TAMSOLT_RING_LINES);
    if (!tamsolt_ring)
        return -ENOMEM;
    tamsolt_head = 0;
    tamsolt_count = 0;
    return 0;
}

static void __exit tamsolt_exit(void)
{
    unsigned long flags;
    struct tamsolt_line *ring;

    spin_lock_irqsave(&tamsolt_lock, flags);
    ring = tamsolt_ring;
    // A writer that takes the lock after this finds NULL and drops its line.
    tamsolt_ring = NULL;
    tamsolt_count = 0;
    spin_unlock_irqrestore(&tamsolt_lock, flags);
    vfree(ring);
}

module_init(tamsolt_init);
module_exit(tamsolt_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("host log driver");
