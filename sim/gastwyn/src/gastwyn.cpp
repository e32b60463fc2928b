// Anti-rollback counter stand-in.
#include <linux/atomic.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include "../gastwyn.h"

// Answers anti-rollback counter reads from values a test sets, with failures and a hold that parks
// readers on demand. A read is counted, checked, made to wait while the hold is on, and only then
// takes the failure code or the value under s_lock. The hold flag and the two call counts are kept
// outside that lock.
static unsigned int nvcnt0;
module_param(nvcnt0, uint, 0444);
static unsigned int nvcnt1;
module_param(nvcnt1, uint, 0444);

static DEFINE_SPINLOCK(s_lock);
static u32 s_nvcnt[GASTWYN_MAX_DEV];
static int s_fail[GASTWYN_MAX_DEV];
static bool s_held;
static DECLARE_WAIT_QUEUE_HEAD(s_wq);
static atomic_t s_calls = ATOMIC_INIT(0);
static atomic_t s_waiting = ATOMIC_INIT(0);

int soc_get_nvcnt(u32 dev_id, u32 *nvcnt, u32 size)
{
    unsigned long flags;
    int ret;

    atomic_inc(&s_calls);
    // Calls refused here or for a bad device are already counted, but they never wait in a hold.
    if (nvcnt == NULL || size != sizeof(u32))
        return -EINVAL;
    if (dev_id >= GASTWYN_MAX_DEV)
        return -ENODEV;
    atomic_inc(&s_waiting);
    // Sleeps, so it must come before the spinlock. Values are read afterwards, so a change made
    // during the hold is what the released reader sees.
    wait_event(s_wq, !READ_ONCE(s_held));
    atomic_dec(&s_waiting);
    spin_lock_irqsave(&s_lock, flags);
    // On an armed failure *nvcnt is left untouched.
    ret = s_fail[dev_id];
    if (ret == 0)
        *nvcnt = s_nvcnt[dev_id];
    spin_unlock_irqrestore(&s_lock, flags);
    return ret;
}
EXPORT_SYMBOL(soc_get_nvcnt);

void gastwyn_set_nvcnt(u32 dev_id, u32 value)
{
    unsigned long flags;

    if (dev_id >= GASTWYN_MAX_DEV)
        return;
    spin_lock_irqsave(&s_lock, flags);
    s_nvcnt[dev_id] = value;
    spin_unlock_irqrestore(&s_lock, flags);
}
EXPORT_SYMBOL(gastwyn_set_nvcnt);

void gastwyn_set_fail(u32 dev_id, int err)
{
    unsigned long flags;

    if (dev_id >= GASTWYN_MAX_DEV)
        return;
    spin_lock_irqsave(&s_lock, flags);
    s_fail[dev_id] = err;
    spin_unlock_irqrestore(&s_lock, flags);
}
EXPORT_SYMBOL(gastwyn_set_fail);

void gastwyn_hold(void) { WRITE_ONCE(s_held, true); }
EXPORT_SYMBOL(gastwyn_hold);

void gastwyn_release(void)
{
    // The flag must drop before the wake-up: woken readers test it again and would go back to
    // sleep if it were still set.
    WRITE_ONCE(s_held, false);
    wake_up_all(&s_wq);
}
EXPORT_SYMBOL(gastwyn_release);

u32 gastwyn_calls(void) { return (u32)atomic_read(&s_calls); }
EXPORT_SYMBOL(gastwyn_calls);
u32 gastwyn_waiting(void) { return (u32)atomic_read(&s_waiting); }
EXPORT_SYMBOL(gastwyn_waiting);

static int __init gastwyn_init(void)
{
    u32 i;

    for (i = 0; i < GASTWYN_MAX_DEV; i++) {
        s_nvcnt[i] = 0;
        s_fail[i] = 0;
    }
    // Only devices 0 and 1 have a load parameter; the others start at 0.
    s_nvcnt[0] = nvcnt0;
    s_nvcnt[1] = nvcnt1;
    s_held = false;
    atomic_set(&s_calls, 0);
    atomic_set(&s_waiting, 0);
    return 0;
}

// Lets readers still parked in a hold run on.
static void __exit gastwyn_exit(void) { gastwyn_release(); }

module_init(gastwyn_init);
module_exit(gastwyn_exit);
MODULE_LICENSE("GPL");
