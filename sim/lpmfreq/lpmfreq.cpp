// The low-power frequency-scaling stand-in.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/notifier.h>
#include <linux/spinlock.h>

#include "lpmfreq.h"

// Keeps a gear and a notifier chain for each device and engine pair. A change runs the pair's
// chain first and is stored only if no notifier stops it, so a refusal leaves the old gear in
// place. One spinlock covers updates to the gears, the request count and the injected error.
static u32 lpmfreq_gear[LPMFREQ_DEVS][LPMFREQ_ENGINES];
static struct blocking_notifier_head lpmfreq_chain[LPMFREQ_DEVS][LPMFREQ_ENGINES];
static int lpmfreq_fail_err, lpmfreq_fail_count, lpmfreq_handles;
static DEFINE_SPINLOCK(lpmfreq_lock);

// Uses up one pending failure per call: after a count of 2, two calls fail and the third gets 0.
static int lpmfreq_injected(void)
{
    int err = 0;
    spin_lock(&lpmfreq_lock);
    if (lpmfreq_fail_count > 0) {
        lpmfreq_fail_count--;
        err = lpmfreq_fail_err;
    }
    spin_unlock(&lpmfreq_lock);
    return err;
}
static bool lpmfreq_valid(u32 devid, u32 engine) { return devid < LPMFREQ_DEVS && engine < LPMFREQ_ENGINES; }

int lpm_freqscaling_handle(u32 devid, u32 engine, u32 level)
{
    int err = lpmfreq_injected();
    if (err)
        return err;
    if (!lpmfreq_valid(devid, engine) || level > LPMFREQ_MAX_GEAR)
        return -EINVAL;
    spin_lock(&lpmfreq_lock);
    // Counts requests with valid arguments, including ones a notifier goes on to refuse.
    lpmfreq_handles++;
    spin_unlock(&lpmfreq_lock);
    // Run with the spinlock released, since blocking notifiers may sleep. A notifier that reads
    // the gear back here still gets the old one.
    int rc = blocking_notifier_call_chain(&lpmfreq_chain[devid][engine], level, NULL);
    // notifier_from_errno(-EBUSY) decodes back to -EBUSY; a bare NOTIFY_STOP carries no errno, so
    // it is reported as -EBUSY instead of 0.
    if (rc & NOTIFY_STOP_MASK)
        return notifier_to_errno(rc) ? notifier_to_errno(rc) : -EBUSY;
    spin_lock(&lpmfreq_lock);
    lpmfreq_gear[devid][engine] = level;
    spin_unlock(&lpmfreq_lock);
    return 0;
}
EXPORT_SYMBOL(lpm_freqscaling_handle);

int lpm_freqscaling_get_curr_freq_gear(u32 devid, u32 engine, u32 *level)
{
    int err = lpmfreq_injected();
    if (err)
        return err;
    if (!lpmfreq_valid(devid, engine) || !level)
        return -EINVAL;
    spin_lock(&lpmfreq_lock);
    *level = lpmfreq_gear[devid][engine];
    spin_unlock(&lpmfreq_lock);
    return 0;
}
EXPORT_SYMBOL(lpm_freqscaling_get_curr_freq_gear);

int lpm_freqscaling_register_notify(u32 devid, u32 engine, struct notifier_block *nb)
{
    int err = lpmfreq_injected();
    if (err)
        return err;
    if (!lpmfreq_valid(devid, engine) || !nb || !nb->notifier_call)
        return -EINVAL;
    return blocking_notifier_chain_register(&lpmfreq_chain[devid][engine], nb);
}
EXPORT_SYMBOL(lpm_freqscaling_register_notify);

// Does not consult the injected error, so a pending failure neither blocks the removal nor is used
// up by it.
int lpm_freqscaling_unregister_notify(u32 devid, u32 engine, struct notifier_block *nb)
{
    if (!lpmfreq_valid(devid, engine) || !nb)
        return -EINVAL;
    return blocking_notifier_chain_unregister(&lpmfreq_chain[devid][engine], nb);
}
EXPORT_SYMBOL(lpm_freqscaling_unregister_notify);

void lpmfreq_fail_next(int err, int count)
{
    spin_lock(&lpmfreq_lock);
    lpmfreq_fail_err = err;
    // Replaces whatever was still pending; 0 turns injection off.
    lpmfreq_fail_count = count;
    spin_unlock(&lpmfreq_lock);
}
EXPORT_SYMBOL(lpmfreq_fail_next);
int lpmfreq_handle_count(void) { return lpmfreq_handles; }
EXPORT_SYMBOL(lpmfreq_handle_count);

static int __init lpmfreq_init(void)
{
    // The heads must be initialised before a notifier registers or a change walks them.
    for (int d = 0; d < LPMFREQ_DEVS; d++)
        for (int e = 0; e < LPMFREQ_ENGINES; e++)
            BLOCKING_INIT_NOTIFIER_HEAD(&lpmfreq_chain[d][e]);
    return 0;
}
static void __exit lpmfreq_exit(void) {}
module_init(lpmfreq_init);
module_exit(lpmfreq_exit);
MODULE_LICENSE("GPL");
