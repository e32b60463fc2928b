// Per-CPU services that drivers call directly: scheduling policy of a
// task, processor events (wfe/sev) and the raw and coarse
// clocks.
#include "internal.h"

#include <atomic>
#include <mutex>

#include <sim/kernel.h>

#include <asm/barrier.h>
#include <linux/cpumask.h>
#include <linux/ktime.h>
#include <linux/sched/types.h>


int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
    if (!p || !param || !p->sim)
        return -EINVAL;
    bool rt = policy == SCHED_FIFO || policy == SCHED_RR;
    if (policy != SCHED_NORMAL && !rt)
        return -EINVAL;
    if (rt ? (param->sched_priority < 1 || param->sched_priority > MAX_RT_PRIO - 1) : param->sched_priority != 0)
        return -EINVAL;
    std::lock_guard<std::mutex> g(p->sim->lock);
    p->sim->sched_policy = policy;
    p->sim->sched_prio = param->sched_priority;
    return 0;
}
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
    return sched_setscheduler_nocheck(p, policy, param);
}
int sim_task_sched_policy(struct task_struct *p, int *prio)
{
    if (!p || !p->sim)
        return -EINVAL;
    std::lock_guard<std::mutex> g(p->sim->lock);
    if (prio)
        *prio = p->sim->sched_prio;
    return p->sim->sched_policy;
}

// ---------------------------------------------------------------- events
namespace {
std::atomic<unsigned long> g_events{0};  // sev() count
std::mutex g_wfe_lock;
void (*g_wfe_hook)(void *) = nullptr;
void *g_wfe_ctx = nullptr;
thread_local unsigned long t_seen = 0;  // events this CPU has consumed
}  // namespace

void sim_wfe_set_hook(void (*hook)(void *ctx), void *ctx)
{
    std::lock_guard<std::mutex> g(g_wfe_lock);
    g_wfe_hook = hook;
    g_wfe_ctx = ctx;
}
void sev(void)
{
    g_events.fetch_add(1);
    simk::kick();
}
void sevl(void) { t_seen = g_events.load() - 1; }
void wfe(void)
{
    unsigned long now = g_events.load();
    if (now != t_seen) {  // an event is latched: consume it
        t_seen = now;
        return;
    }
    void (*hook)(void *);
    void *ctx;
    {
        std::lock_guard<std::mutex> g(g_wfe_lock);
        hook = g_wfe_hook;
        ctx = g_wfe_ctx;
    }
    if (hook) {
        hook(ctx);
    } else {
        // Without a model: wait for the next event, at most one tick.
        simk::wait_for([&] { return g_events.load() != now; }, 1);
    }
    t_seen = g_events.load();
}

// ---------------------------------------------------------------- clocks
ktime_t ktime_get_raw(void) { return ktime_get(); }
void ktime_get_raw_ts64(struct timespec64 *ts) { ktime_get_ts64(ts); }
void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
    // Tick resolution: the real-time clock rounded down to a jiffy.
    ktime_t t = ktime_get_real();
    const s64 tick = NSEC_PER_SEC / HZ;
    t -= t % tick;
    ts->tv_sec = t / NSEC_PER_SEC;
    ts->tv_nsec = t % NSEC_PER_SEC;
}
