// Device power management: runtime PM (usage counts, the status machine,
// idle/suspend/resume requests on the PM workqueue, autosuspend timers,
// parents and their active children) and system sleep driven by a test
// (suspend/resume and freeze/thaw over every bound device).
#include "internal.h"

#include <linux/ktime.h>
#include <linux/pm_runtime.h>
#include <linux/suspend.h>
#include <linux/timer.h>
#include <linux/workqueue.h>
#include <sim/kernel.h>

namespace {
// Keeps one pm_state per device, created on first use, and moves its status between suspended and
// active through the two transitional values. The public calls end in rpm_idle, rpm_suspend or
// rpm_resume; with RPM_ASYNC these store a request and queue the work item, which calls them again
// without that flag. An autosuspend that is not yet due goes from timer to request to work.
// Resuming brings the parent up first, and suspending lets the parent go idle. System sleep holds
// a usage count on the bound devices and walks them through three phases, undoing the finished
// steps on failure.
enum pm_request { REQ_NONE, REQ_IDLE, REQ_SUSPEND, REQ_AUTOSUSPEND, REQ_RESUME };

struct pm_state {
    struct device *dev = nullptr;
    std::mutex lock;  // the fields below; never held across a callback or a layer wait
    int usage = 0;
    int child_count = 0;
    // Starts at 1, so a new device refuses runtime PM with -EACCES until pm_runtime_enable brings
    // this to 0. Disables nest: two of them need two enables.
    int disable_depth = 1;
    // Atomic because the wait in wait_stable and pm_runtime_status_suspended read it without the
    // lock.
    std::atomic<int> status{RPM_SUSPENDED};
    int runtime_error = 0;
    bool ignore_children = false;
    bool runtime_auto = true;
    bool use_autosuspend = false;
    bool no_callbacks = false;
    bool needs_force_resume = false;
    int autosuspend_delay = 0;  // ms; < 0: no autosuspend
    u64 last_busy = 0;          // ns
    // One slot, not a queue: a newer request replaces the one waiting.
    pm_request request = REQ_NONE;
    bool timer_armed = false;
    struct work_struct work;
    struct timer_list timer;
};

std::mutex g_pm_lock;
// Owns the states; forget removes and deletes them.
std::map<struct device *, pm_state *> g_pm;   // devices runtime PM has seen
std::vector<struct device *> g_dpm;          // bound devices, in binding order
enum { SYS_RUNNING, SYS_SUSPENDED, SYS_FROZEN } g_sys = SYS_RUNNING;

void pm_work_fn(struct work_struct *w);
void pm_timer_fn(struct timer_list *t);

// Lookup and insertion happen under one hold of g_pm_lock, so two first callers cannot create two
// states for a device. The pointer is used after that lock is gone, so the device must not be
// forgotten while a call on it is running.
pm_state *state_of(struct device *dev)
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    auto it = g_pm.find(dev);
    if (it != g_pm.end())
        return it->second;
    auto *s = new pm_state();
    s->dev = dev;
    INIT_WORK(&s->work, pm_work_fn);
    timer_setup(&s->timer, pm_timer_fn, 0);
    g_pm[dev] = s;
    return s;
}
pm_state *parent_state(struct device *dev) { return dev->parent ? state_of(dev->parent) : nullptr; }

const struct dev_pm_ops *ops_of(struct device *dev) { return dev->driver ? dev->driver->pm : nullptr; }
// A missing callback succeeds, as the buses' generic callbacks do.
int call(struct device *dev, int (*cb)(struct device *))
{
    return cb ? cb(dev) : 0;
}

bool transitional(int st) { return st == RPM_RESUMING || st == RPM_SUSPENDING; }
// Waits (lock dropped) until no suspend or resume of the device is running.
void wait_stable(pm_state *s, std::unique_lock<std::mutex> &lk)
{
    // The thread that ends the transition needs the lock, hence the unlock. The status is tested
    // again once the lock is back, since another transition may have begun in between.
    while (transitional(s->status.load())) {
        lk.unlock();
        simk::wait_for([&] { return !transitional(s->status.load()); }, -1);
        lk.lock();
    }
}

void queue_request(pm_state *s, pm_request r, std::unique_lock<std::mutex> &lk)
{
    // The request is stored before the work is queued, so the work finds it. As the lock is
    // dropped meanwhile, a caller must not rely on what it read from the state earlier.
    s->request = r;
    lk.unlock();
    queue_work(system_wq, &s->work);
    lk.lock();
}

int rpm_suspend(pm_state *s, int flags);
int rpm_idle(pm_state *s, int flags);

// Why the device may not suspend now (0: it may; 1: it is suspended).
int suspend_refused(pm_state *s)
{
    // The order decides the answer when several reasons hold: a suspended device that is also
    // disabled gives -EACCES, and one with a usage count gives -EAGAIN, not 1.
    if (s->runtime_error)
        return -EINVAL;
    if (s->disable_depth > 0)
        return -EACCES;
    if (s->usage > 0)
        return -EAGAIN;
    if (!s->ignore_children && s->child_count > 0)
        return -EBUSY;
    if (s->status.load() == RPM_SUSPENDED)
        return 1;
    return 0;
}

// Returns 0 when the device was resumed or the request queued, 1 when it was already active, else
// an error. A usage count taken through RPM_GET_PUT stays taken on error too, so the caller still
// has to drop it.
int rpm_resume(pm_state *s, int flags)
{
    std::unique_lock<std::mutex> lk(s->lock);
    if (flags & RPM_GET_PUT)
        s->usage++;
    // Each pass repeats all checks, because the lock was released during the wait. If a running
    // suspend has finished, the loop ends and the device is resumed; if another thread's resume
    // has finished, the result is 1.
    for (;;) {
        if (s->runtime_error)
            return -EINVAL;
        if (s->disable_depth > 0)
            return -EACCES;
        if (s->timer_armed) {  // a resume cancels a pending autosuspend
            // Cleared before the lock is dropped, so a timer callback that is already on its way
            // sees it and does nothing.
            s->timer_armed = false;
            lk.unlock();
            del_timer(&s->timer);
            lk.lock();
        }
        if (s->request == REQ_SUSPEND || s->request == REQ_AUTOSUSPEND || s->request == REQ_IDLE)
            s->request = REQ_NONE;
        if (s->status.load() == RPM_ACTIVE)
            return 1;
        if (!transitional(s->status.load()))
            break;
        wait_stable(s, lk);
    }
    if (flags & RPM_ASYNC) {
        queue_request(s, REQ_RESUME, lk);
        return 0;
    }
    struct device *dev = s->dev;
    pm_state *ps = parent_state(dev);
    if (ps) {
        // The parent resumes first (unless it does not take part).
        lk.unlock();
        // The state's lock is free here because the parent's callback may run and may take any
        // time. The recursion climbs to the topmost taking part, so callbacks run from ancestor to
        // child.
        bool parent_pm;
        {
            std::lock_guard<std::mutex> g(ps->lock);
            parent_pm = ps->disable_depth == 0 && !ps->ignore_children;
        }
        int prc = parent_pm ? rpm_resume(ps, 0) : 0;
        lk.lock();
        // A parent's error becomes -EBUSY and is not stored in this device's runtime_error, so a
        // later resume can try again.
        if (prc < 0)
            return -EBUSY;
        // Another thread may have resumed the device while the lock was dropped; going on would
        // run the callback twice and count the child twice.
        if (s->status.load() == RPM_ACTIVE)
            return 1;
    }
    // Set before unlocking, so that other callers wait in wait_stable instead of starting a second
    // callback.
    s->status = RPM_RESUMING;
    lk.unlock();
    const struct dev_pm_ops *ops = ops_of(dev);
    int rc = s->no_callbacks ? 0 : call(dev, ops ? ops->runtime_resume : nullptr);
    lk.lock();
    if (rc) {
        // The error sticks: further requests get -EINVAL until pm_runtime_set_active or
        // pm_runtime_set_suspended clears it.
        s->runtime_error = rc;
        s->status = RPM_SUSPENDED;
    } else {
        s->status = RPM_ACTIVE;
        if (ps) {
            // Lock order is child, then parent, as in pm_runtime_set_active and
            // pm_runtime_set_suspended. Taking a child's lock while holding its parent's could
            // deadlock.
            std::lock_guard<std::mutex> g(ps->lock);
            ps->child_count++;
        }
    }
    lk.unlock();
    simk::kick();
    // -EACCES means that runtime PM is disabled, so a callback's own -EACCES is passed on as -EIO.
    if (rc)
        return rc == -EACCES ? -EIO : rc;
    // Resumed but unused (a plain pm_runtime_resume): it may go idle again.
    return 0;
}

int rpm_suspend(pm_state *s, int flags)
{
    std::unique_lock<std::mutex> lk(s->lock);
    if (flags & RPM_GET_PUT) {
        if (s->usage == 0) {
            simk::report_bug("Runtime PM usage count underflow!");
            return -EINVAL;
        }
        // Only the put that drops the last count goes on: 2 to 1 returns 0 here, 1 to 0 tries to
        // suspend.
        if (--s->usage > 0)
            return 0;
    }
    wait_stable(s, lk);
    int why = suspend_refused(s);
    if (why)
        return why;
    if ((flags & RPM_AUTO) && s->use_autosuspend) {
        // A negative delay blocks autosuspend only; a request without RPM_AUTO skips this block
        // and can still suspend the device.
        if (s->autosuspend_delay < 0)
            return -EAGAIN;
        u64 expires = s->last_busy + (u64)s->autosuspend_delay * NSEC_PER_MSEC;
        u64 now = (u64)ktime_get();
        if (now < expires) {
            s->timer_armed = true;
            // Rounded up to whole milliseconds so the timer does not fire before the delay is
            // over. With last_busy at 1000 ms, a delay of 100 ms and now at 1040.3 ms, 59.7 ms
            // remain and 60 are used. A later pm_runtime_mark_last_busy does not move the timer;
            // when it fires, this code runs again and arms it for the rest.
            unsigned long delay = msecs_to_jiffies((unsigned int)((expires - now + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC));
            lk.unlock();
            mod_timer(&s->timer, jiffies + (delay ? delay : 1));
            return 0;
        }
    }
    if (flags & RPM_ASYNC) {
        // The kind of request is kept, so that the work checks the autosuspend delay again when it
        // runs.
        queue_request(s, (flags & RPM_AUTO) ? REQ_AUTOSUSPEND : REQ_SUSPEND, lk);
        return 0;
    }
    s->status = RPM_SUSPENDING;
    lk.unlock();
    struct device *dev = s->dev;
    const struct dev_pm_ops *ops = ops_of(dev);
    int rc = s->no_callbacks ? 0 : call(dev, ops ? ops->runtime_suspend : nullptr);
    lk.lock();
    pm_state *ps = nullptr;
    if (rc) {
        // A busy device stays usable; any other error sticks until the
        // status is set again.
        s->status = RPM_ACTIVE;
        s->runtime_error = (rc == -EAGAIN || rc == -EBUSY) ? 0 : rc;
    } else {
        s->status = RPM_SUSPENDED;
        // Set only on success: after a failed suspend the device is still active and must stay
        // counted in its parent.
        ps = parent_state(dev);
    }
    lk.unlock();
    if (ps) {
        bool idle;
        {
            std::lock_guard<std::mutex> g(ps->lock);
            if (ps->child_count > 0)
                ps->child_count--;
            idle = !ps->ignore_children;
        }
        // Runs with neither lock held and only queues the parent's idle check. A parent that is in
        // use or has other active children refuses it, and that result is ignored.
        if (idle)
            rpm_idle(ps, RPM_ASYNC);
    }
    simk::kick();
    return rc;
}

int rpm_idle(pm_state *s, int flags)
{
    std::unique_lock<std::mutex> lk(s->lock);
    if (flags & RPM_GET_PUT) {
        if (s->usage == 0) {
            simk::report_bug("Runtime PM usage count underflow!");
            return -EINVAL;
        }
        if (--s->usage > 0)
            return 0;
    }
    int why = suspend_refused(s);
    // A suspended device has nothing to idle, so the 1 of suspend_refused turns into an error
    // here.
    if (why)
        return why == 1 ? -EAGAIN : why;
    // Unlike rpm_suspend, this does not wait for a running transition but gives up.
    if (s->status.load() != RPM_ACTIVE)
        return -EAGAIN;
    if (flags & RPM_ASYNC) {
        queue_request(s, REQ_IDLE, lk);
        return 0;
    }
    lk.unlock();
    const struct dev_pm_ops *ops = ops_of(s->dev);
    int rc = s->no_callbacks ? 0 : call(s->dev, ops ? ops->runtime_idle : nullptr);
    // A nonzero result of the idle callback keeps the device active. RPM_GET_PUT is masked out
    // because the count was already dropped above; passing it on would drop a second one.
    return rc ? rc : rpm_suspend(s, (flags & ~RPM_GET_PUT) | RPM_AUTO);
}

void pm_work_fn(struct work_struct *w)
{
    auto *s = container_of(w, pm_state, work);
    pm_request r;
    {
        // Taking and clearing the request in one step means that it is served once, and that a
        // cancelled one is seen as REQ_NONE.
        std::lock_guard<std::mutex> g(s->lock);
        r = s->request;
        s->request = REQ_NONE;
    }
    switch (r) {
    case REQ_IDLE: rpm_idle(s, RPM_NOWAIT); break;
    case REQ_SUSPEND: rpm_suspend(s, RPM_NOWAIT); break;
    case REQ_AUTOSUSPEND: rpm_suspend(s, RPM_NOWAIT | RPM_AUTO); break;
    case REQ_RESUME: rpm_resume(s, RPM_NOWAIT); break;
    case REQ_NONE: break;
    }
}
void pm_timer_fn(struct timer_list *t)
{
    auto *s = container_of(t, pm_state, timer);
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (!s->timer_armed)
            return;
        s->timer_armed = false;
        // The suspend callback may sleep, which a timer callback must not, so the timer only
        // leaves a request for the workqueue.
        s->request = REQ_AUTOSUSPEND;
    }
    queue_work(system_wq, &s->work);
}

// Stops what is pending for the device (process context).
void cancel_pending(pm_state *s)
{
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->timer_armed = false;
        s->request = REQ_NONE;
    }
    // The timer goes first: a callback still running can queue the work, which the next call then
    // cancels. The state's lock must be free, since both waits are for code that takes it.
    del_timer_sync(&s->timer);
    cancel_work_sync(&s->work);
}
void forget(struct device *dev)
{
    pm_state *s;
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        auto it = g_pm.find(dev);
        if (it == g_pm.end())
            return;
        s = it->second;
        // Removed from the map first, so a later call for this device starts with a new state. The
        // timer and work are part of the state and have to be stopped before it is deleted.
        g_pm.erase(it);
    }
    cancel_pending(s);
    delete s;
}
}  // namespace

// ---------------------------------------------------------------- runtime PM
int __pm_runtime_idle(struct device *dev, int rpmflags)
{
    // A synchronous call may run driver callbacks, which can sleep; an asynchronous one only
    // queues and skips the check.
    if (!(rpmflags & RPM_ASYNC))
        might_sleep();
    return rpm_idle(state_of(dev), rpmflags);
}
int __pm_runtime_suspend(struct device *dev, int rpmflags)
{
    if (!(rpmflags & RPM_ASYNC))
        might_sleep();
    return rpm_suspend(state_of(dev), rpmflags);
}
int __pm_runtime_resume(struct device *dev, int rpmflags)
{
    if (!(rpmflags & RPM_ASYNC))
        might_sleep();
    return rpm_resume(state_of(dev), rpmflags);
}
void pm_runtime_enable(struct device *dev)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    if (s->disable_depth > 0)
        s->disable_depth--;
    else
        dev_warn(dev, "Unbalanced %s!\n", __func__);
}
// Carries out a resume that was asked for, drops other pending requests
// and waits for a running callback; returns with the state locked.
static std::unique_lock<std::mutex> settle(pm_state *s)
{
    bool resume;
    {
        std::lock_guard<std::mutex> g(s->lock);
        resume = s->request == REQ_RESUME;
    }
    // The resume is carried out here because cancel_pending would throw its request away.
    if (resume)
        rpm_resume(s, 0);
    cancel_pending(s);
    std::unique_lock<std::mutex> lk(s->lock);
    wait_stable(s, lk);
    return lk;
}
void pm_runtime_disable(struct device *dev)
{
    might_sleep();
    pm_state *s = state_of(dev);
    std::unique_lock<std::mutex> lk = settle(s);
    // Raised under the lock that settle returned, so no transition can start between the wait and
    // this step.
    s->disable_depth++;
}
void pm_runtime_allow(struct device *dev)
{
    pm_state *s = state_of(dev);
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (s->runtime_auto)
            return;
        s->runtime_auto = true;
    }
    rpm_idle(s, RPM_GET_PUT);
}
void pm_runtime_forbid(struct device *dev)
{
    pm_state *s = state_of(dev);
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (!s->runtime_auto)
            return;
        // While this is false, the forbid holds one usage count, which pm_runtime_allow gives
        // back. The flag makes repeated calls harmless: two forbids take one count and need one
        // allow.
        s->runtime_auto = false;
        s->usage++;
    }
    rpm_resume(s, 0);
}
int pm_runtime_set_active(struct device *dev)
{
    pm_state *s = state_of(dev);
    pm_state *ps = parent_state(dev);
    std::lock_guard<std::mutex> g(s->lock);
    if (s->disable_depth == 0)
        return -EAGAIN;  // only while disabled
    if (s->status.load() != RPM_ACTIVE && ps) {
        std::lock_guard<std::mutex> gp(ps->lock);
        // An active child needs an active parent (unless the parent does
        // not take part in runtime PM or ignores its children).
        if (ps->disable_depth == 0 && !ps->ignore_children && ps->status.load() != RPM_ACTIVE)
            return -EBUSY;
        // Reached only when the device was not active before, so setting it active twice counts it
        // once in the parent.
        ps->child_count++;
    }
    s->status = RPM_ACTIVE;
    s->runtime_error = 0;
    return 0;
}
void pm_runtime_set_suspended(struct device *dev)
{
    pm_state *s = state_of(dev);
    pm_state *ps = parent_state(dev);
    std::lock_guard<std::mutex> g(s->lock);
    if (s->disable_depth == 0)
        return;
    if (s->status.load() == RPM_ACTIVE && ps) {
        std::lock_guard<std::mutex> gp(ps->lock);
        // Mirrors the count taken on becoming active; a device that was not active leaves the
        // parent alone.
        if (ps->child_count > 0)
            ps->child_count--;
    }
    s->status = RPM_SUSPENDED;
    s->runtime_error = 0;
}
void pm_runtime_use_autosuspend(struct device *dev)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    s->use_autosuspend = true;
}
void pm_runtime_dont_use_autosuspend(struct device *dev)
{
    pm_state *s = state_of(dev);
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->use_autosuspend = false;
    }
    // Without the delay an unused device may suspend at once, so an idle check is made now.
    rpm_idle(s, 0);
}
void pm_runtime_set_autosuspend_delay(struct device *dev, int delay_ms)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    s->autosuspend_delay = delay_ms;
}
void pm_runtime_mark_last_busy(struct device *dev)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    s->last_busy = (u64)ktime_get();
}
void pm_runtime_get_noresume(struct device *dev)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    s->usage++;
}
void pm_runtime_put_noidle(struct device *dev)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    // Stops at 0 without a bug report, and starts no idle check when it gets there.
    if (s->usage > 0)
        s->usage--;
}
void pm_runtime_irq_safe(struct device *dev) { (void)state_of(dev); }
void pm_runtime_no_callbacks(struct device *dev)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    s->no_callbacks = true;
}
void pm_suspend_ignore_children(struct device *dev, bool enable)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    s->ignore_children = enable;
}
void pm_runtime_barrier(struct device *dev) { settle(state_of(dev)); }
int pm_runtime_get_if_active(struct device *dev, bool ign_usage_count)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    if (s->disable_depth > 0)
        return -EINVAL;
    // A return of 1 means a count was taken that the caller must drop; with 0 or an error none
    // was. An active device with usage 0 gives 1 if ign_usage_count is set, else 0.
    if (s->status.load() != RPM_ACTIVE || (!ign_usage_count && s->usage == 0))
        return 0;
    s->usage++;
    return 1;
}
int pm_runtime_get_if_in_use(struct device *dev) { return pm_runtime_get_if_active(dev, false); }
bool pm_runtime_suspended(struct device *dev)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    return s->status.load() == RPM_SUSPENDED && s->disable_depth == 0;
}
bool pm_runtime_active(struct device *dev)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    // Not the opposite of pm_runtime_suspended. For a suspended device with disable_depth 1 this
    // is true, pm_runtime_suspended is false and pm_runtime_status_suspended is true.
    return s->status.load() == RPM_ACTIVE || s->disable_depth > 0;
}
bool pm_runtime_status_suspended(struct device *dev) { return state_of(dev)->status.load() == RPM_SUSPENDED; }
bool pm_runtime_enabled(struct device *dev)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    return s->disable_depth == 0;
}
int pm_runtime_usage_count(struct device *dev)
{
    pm_state *s = state_of(dev);
    std::lock_guard<std::mutex> g(s->lock);
    return s->usage;
}
int pm_runtime_force_suspend(struct device *dev)
{
    // Disabling first keeps runtime transitions away from the direct callback below. On success
    // the depth stays raised until pm_runtime_force_resume enables it again.
    pm_runtime_disable(dev);
    pm_state *s = state_of(dev);
    // Nothing was suspended here, so needs_force_resume is not set and the later force resume only
    // enables runtime PM.
    if (s->status.load() == RPM_SUSPENDED)
        return 0;
    const struct dev_pm_ops *ops = ops_of(dev);
    int rc = call(dev, ops ? ops->runtime_suspend : nullptr);
    if (rc) {
        pm_runtime_enable(dev);
        return rc;
    }
    std::lock_guard<std::mutex> g(s->lock);
    // Resumed again on the way out if it was in use or its parent expects it.
    s->needs_force_resume = true;
    // The parent's child_count is left as it was, and pm_runtime_force_resume does not raise it
    // either.
    s->status = RPM_SUSPENDED;
    return 0;
}
int pm_runtime_force_resume(struct device *dev)
{
    pm_state *s = state_of(dev);
    int rc = 0;
    bool resume;
    {
        std::lock_guard<std::mutex> g(s->lock);
        resume = s->needs_force_resume && s->status.load() == RPM_SUSPENDED;
        // Cleared in every case, so one forced suspend leads to at most one resume callback.
        s->needs_force_resume = false;
    }
    if (resume) {
        const struct dev_pm_ops *ops = ops_of(dev);
        rc = call(dev, ops ? ops->runtime_resume : nullptr);
        if (!rc)
            s->status = RPM_ACTIVE;
    }
    pm_runtime_enable(dev);
    if (!rc)
        pm_request_idle(dev);
    return rc;
}

// ---------------------------------------------------------------- driver core
// Whether runtime PM has seen the device (a driver that never used it
// leaves it alone).
static bool uses_pm(struct device *dev)
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    return g_pm.count(dev) != 0;
}
void simk::pm_bound(struct device *dev)
{
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        g_dpm.push_back(dev);
    }
    // The driver core lets a device that its probe left unused go idle.
    if (uses_pm(dev))
        pm_request_idle(dev);
}
void simk::pm_unbind_begin(struct device *dev)
{
    // The device is resumed for its driver's remove.
    if (uses_pm(dev))
        pm_runtime_get_sync(dev);
}
void simk::pm_unbound(struct device *dev)
{
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        for (size_t i = 0; i < g_dpm.size(); i++)
            if (g_dpm[i] == dev) {
                g_dpm.erase(g_dpm.begin() + (long)i);
                break;
            }
    }
    forget(dev);
}
void simk::pm_forget(struct device *dev) { forget(dev); }
void simk::pm_reset()
{
    // The keys are copied because forget takes g_pm_lock itself and erases from the map being
    // walked.
    std::vector<struct device *> devs;
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        for (auto &kv : g_pm)
            devs.push_back(kv.first);
        g_dpm.clear();
        g_sys = SYS_RUNNING;
    }
    for (auto *d : devs)
        forget(d);
}

// ---------------------------------------------------------------- system sleep
namespace {
using pm_cb = int (*dev_pm_ops::*)(struct device *);
// Pairs the callback that enters a phase with the one that undoes it, as pointers to members, so
// the same walk serves both suspend and freeze.
struct phase {
    pm_cb enter, leave;
    bool late;  // runtime PM is disabled across it (the _late phase)
};
// Entered from first to last and left from last to first: suspend, suspend_late, suspend_noirq,
// then resume_noirq, resume_early, resume.
const phase kSuspendPhases[] = {
    {&dev_pm_ops::suspend, &dev_pm_ops::resume, false},
    {&dev_pm_ops::suspend_late, &dev_pm_ops::resume_early, true},
    {&dev_pm_ops::suspend_noirq, &dev_pm_ops::resume_noirq, false},
};
const phase kFreezePhases[] = {
    {&dev_pm_ops::freeze, &dev_pm_ops::thaw, false},
    {&dev_pm_ops::freeze_late, &dev_pm_ops::thaw_early, true},
    {&dev_pm_ops::freeze_noirq, &dev_pm_ops::thaw_noirq, false},
};
int dev_cb(struct device *dev, pm_cb cb)
{
    const struct dev_pm_ops *ops = ops_of(dev);
    return ops && ops->*cb ? (ops->*cb)(dev) : 0;
}
std::vector<struct device *> bound_devices()
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    // A copy, so callbacks run without g_pm_lock; they may call runtime PM, which takes that lock
    // in state_of.
    return g_dpm;
}
void leave_phase(const phase &p, const std::vector<struct device *> &devs, size_t count)
{
    // Devices left the phase in reverse binding order; they come back in
    // binding order (parents first).
    for (size_t i = devs.size() - count; i < devs.size(); i++) {
        struct device *dev = devs[i];
        int rc = dev_cb(dev, p.leave);
        // A failing device is only logged, so that the remaining ones still come back.
        if (rc)
            dev_err(dev, "PM: failed to resume: error %d\n", rc);
        if (p.late)
            pm_runtime_enable(dev);
    }
}
void complete_all(const std::vector<struct device *> &devs)
{
    for (size_t i = devs.size(); i-- > 0;) {
        const struct dev_pm_ops *ops = ops_of(devs[i]);
        if (ops && ops->complete)
            ops->complete(devs[i]);
        // Gives back the count that enter_sleep took and lets the device go idle again.
        pm_runtime_put(devs[i]);
    }
}
// Takes every bound device through prepare and the phases; on the first
// failure everything done is undone and the error returned.
int enter_sleep(const phase (&phases)[3], unsigned long prepare_event, unsigned long post_event)
{
    int rc = sim_pm_notify(prepare_event);
    if (rc) {
        sim_pm_notify(post_event);
        return rc;
    }
    std::vector<struct device *> devs = bound_devices();
    size_t prepared = 0;
    for (; prepared < devs.size(); prepared++) {
        struct device *dev = devs[prepared];
        // Held until complete_all, so that a device cannot be runtime suspended in the middle of a
        // system transition.
        pm_runtime_get_noresume(dev);
        const struct dev_pm_ops *ops = ops_of(dev);
        rc = ops && ops->prepare ? ops->prepare(dev) : 0;
        if (rc < 0) {
            // The failing device is not part of prep, so complete_all will not drop its count.
            pm_runtime_put_noidle(dev);
            dev_err(dev, "PM: failed to prepare: error %d\n", rc);
            break;
        }
        // A positive result of prepare counts as success and must not be taken for a failure after
        // the loop.
        rc = 0;
    }
    std::vector<struct device *> prep(devs.begin(), devs.begin() + (long)prepared);
    if (rc) {
        complete_all(prep);
        sim_pm_notify(post_event);
        return rc;
    }
    for (size_t p = 0; p < 3; p++) {
        size_t done = 0;
        // A break skips the increment, so done counts just the devices that got through this
        // phase.
        for (size_t i = devs.size(); i-- > 0; done++) {
            struct device *dev = devs[i];
            if (phases[p].late)
                pm_runtime_disable(dev);
            rc = dev_cb(dev, phases[p].enter);
            if (rc) {
                // leave_phase covers only devices that got through, so the failing one is enabled
                // again here.
                if (phases[p].late)
                    pm_runtime_enable(dev);
                dev_err(dev, "PM: failed to suspend: error %d\n", rc);
                break;
            }
        }
        if (rc) {
            leave_phase(phases[p], devs, done);
            // All devices had passed the earlier phases. A failure in phase 2 undoes its done
            // devices, then phases 1 and 0 for the full list.
            while (p-- > 0)
                leave_phase(phases[p], devs, devs.size());
            complete_all(devs);
            sim_pm_notify(post_event);
            return rc;
        }
    }
    return 0;
}
void leave_sleep(const phase (&phases)[3], unsigned long post_event)
{
    std::vector<struct device *> devs = bound_devices();
    for (size_t p = 3; p-- > 0;)
        leave_phase(phases[p], devs, devs.size());
    complete_all(devs);
    sim_pm_notify(post_event);
}
int sleep_enter(int target, const phase (&phases)[3], unsigned long prepare_event, unsigned long post_event)
{
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        if (g_sys != SYS_RUNNING)
            return -EBUSY;
    }
    int rc = enter_sleep(phases, prepare_event, post_event);
    if (!rc) {
        std::lock_guard<std::mutex> g(g_pm_lock);
        // Set only on success; after a failed attempt the system still counts as running and can
        // try again.
        g_sys = (decltype(g_sys))target;
    }
    return rc;
}
int sleep_leave(int from, const phase (&phases)[3], unsigned long post_event)
{
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        // Leaving must match the way in: a thaw after sim_pm_suspend gives -EINVAL and changes
        // nothing.
        if (g_sys != from)
            return -EINVAL;
        g_sys = SYS_RUNNING;
    }
    leave_sleep(phases, post_event);
    return 0;
}
}  // namespace

int sim_pm_suspend(void) { return sleep_enter(SYS_SUSPENDED, kSuspendPhases, PM_SUSPEND_PREPARE, PM_POST_SUSPEND); }
int sim_pm_resume(void) { return sleep_leave(SYS_SUSPENDED, kSuspendPhases, PM_POST_SUSPEND); }
int sim_pm_freeze(void) { return sleep_enter(SYS_FROZEN, kFreezePhases, PM_HIBERNATION_PREPARE, PM_POST_HIBERNATION); }
int sim_pm_thaw(void) { return sleep_leave(SYS_FROZEN, kFreezePhases, PM_POST_HIBERNATION); }
