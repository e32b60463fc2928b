// Timers, tasklets, work, kernel threads, the freezer and interrupts.
#include <linux/cpumask.h>
#include <linux/errno.h>
#include <linux/freezer.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/of_irq.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/workqueue.h>

#include "osal.h"
#include "quintrel_internal.h"

// ---------------------------------------------------------------- timers
struct osal_ktimer {
    struct timer_list timer;
    osal_timer_t *owner;
};

// The record's function and data are read when the timer fires, so a
// caller may change them between arming and expiry.
static void osal_timer_fire(struct timer_list *t)
{
    struct osal_ktimer *k = from_timer(k, t, timer);
    osal_timer_t *o = k->owner;
    if (o->function)
        o->function(o->data);
}

int osal_timer_init(osal_timer_t *timer)
{
    if (!timer)
        return -1;
    struct osal_ktimer *k = (struct osal_ktimer *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return -1;
    timer_setup(&k->timer, osal_timer_fire, 0);
    k->owner = timer;
    timer->timer = k;
    return 0;
}
EXPORT_SYMBOL(osal_timer_init);
int osal_set_timer(osal_timer_t *timer, unsigned long ms)
{
    if (!timer || !timer->timer)
        return -1;
    struct osal_ktimer *k = (struct osal_ktimer *)timer->timer;
    k->timer.flags &= ~(TIMER_PINNED | TIMER_CPUMASK);
    mod_timer(&k->timer, jiffies + msecs_to_jiffies((unsigned int)ms));
    return 0;
}
EXPORT_SYMBOL(osal_set_timer);
int osal_set_timer_on_cpu(osal_timer_t *timer, unsigned long ms)
{
    if (!timer || !timer->timer)
        return -1;
    // The CPU may be changed by its owner while the timer re-arms itself:
    // read it once.
    unsigned int cpu = __atomic_load_n(&timer->cpu, __ATOMIC_RELAXED);
    if (!cpu_online(cpu))
        return -1;
    struct osal_ktimer *k = (struct osal_ktimer *)timer->timer;
    del_timer(&k->timer);
    k->timer.expires = jiffies + msecs_to_jiffies((unsigned int)ms);
    add_timer_on(&k->timer, (int)cpu);
    return 0;
}
EXPORT_SYMBOL(osal_set_timer_on_cpu);
int osal_del_timer(osal_timer_t *timer)
{
    if (!timer || !timer->timer)
        return -1;
    return del_timer(&((struct osal_ktimer *)timer->timer)->timer);
}
EXPORT_SYMBOL(osal_del_timer);
int osal_timer_destroy(osal_timer_t *timer)
{
    if (!timer || !timer->timer)
        return -1;
    struct osal_ktimer *k = (struct osal_ktimer *)timer->timer;
    del_timer_sync(&k->timer);
    kfree(k);
    timer->timer = NULL;
    return 0;
}
EXPORT_SYMBOL(osal_timer_destroy);

// ---------------------------------------------------------------- tasklets
struct osal_ktasklet {
    struct tasklet_struct tasklet;
    osal_tasklet_t *owner;
};
static void osal_tasklet_fire(struct tasklet_struct *t)
{
    struct osal_ktasklet *k = from_tasklet(k, t, tasklet);
    if (k->owner->handler)
        k->owner->handler(k->owner->data);
}
int osal_tasklet_init(osal_tasklet_t *tasklet)
{
    if (!tasklet)
        return -1;
    struct osal_ktasklet *k = (struct osal_ktasklet *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return -1;
    tasklet_setup(&k->tasklet, osal_tasklet_fire);
    k->owner = tasklet;
    tasklet->tasklet = k;
    return 0;
}
EXPORT_SYMBOL(osal_tasklet_init);
void osal_tasklet_schedule(osal_tasklet_t *tasklet)
{
    if (tasklet && tasklet->tasklet)
        tasklet_schedule(&((struct osal_ktasklet *)tasklet->tasklet)->tasklet);
}
EXPORT_SYMBOL(osal_tasklet_schedule);
void osal_tasklet_kill(osal_tasklet_t *tasklet)
{
    if (!tasklet || !tasklet->tasklet)
        return;
    struct osal_ktasklet *k = (struct osal_ktasklet *)tasklet->tasklet;
    tasklet_kill(&k->tasklet);
    kfree(k);
    tasklet->tasklet = NULL;
}
EXPORT_SYMBOL(osal_tasklet_kill);

// ---------------------------------------------------------------- work
struct osal_kwork {
    struct work_struct work;
    osal_work_t *owner;
};
static void osal_work_fire(struct work_struct *w)
{
    struct osal_kwork *k = container_of(w, struct osal_kwork, work);
    if (k->owner->func)
        k->owner->func(k->owner);
}
int osal_init_work(osal_work_t *work, void (*func)(osal_work_t *work))
{
    if (!work)
        return -1;
    struct osal_kwork *k = (struct osal_kwork *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return -1;
    INIT_WORK(&k->work, osal_work_fire);
    k->owner = work;
    work->func = func;
    work->work = k;
    return 0;
}
EXPORT_SYMBOL(osal_init_work);
int osal_schedule_work(osal_work_t *work)
{
    if (!work || !work->work)
        return -1;
    return schedule_work(&((struct osal_kwork *)work->work)->work) ? 0 : 1;
}
EXPORT_SYMBOL(osal_schedule_work);
void osal_cancel_work_sync(osal_work_t *work)
{
    if (work && work->work)
        cancel_work_sync(&((struct osal_kwork *)work->work)->work);
}
EXPORT_SYMBOL(osal_cancel_work_sync);
void osal_destroy_work(osal_work_t *work)
{
    if (!work || !work->work)
        return;
    struct osal_kwork *k = (struct osal_kwork *)work->work;
    cancel_work_sync(&k->work);
    kfree(k);
    work->work = NULL;
}
EXPORT_SYMBOL(osal_destroy_work);

// ---------------------------------------------------------------- kernel threads
static int osal_bitmap_to_mask(const void *cpu_bitmap, struct cpumask *mask)
{
    if (!cpu_bitmap)
        return -EINVAL;
    cpumask_clear(mask);
    const unsigned char *b = (const unsigned char *)cpu_bitmap;
    for (unsigned int cpu = 0; cpu < OSAL_CPU_BITMAP_BYTES * 8; cpu++)
        if (b[cpu / 8] & (1u << (cpu % 8)))
            cpumask_set_cpu(cpu, mask);
    return cpumask_empty(mask) ? -EINVAL : 0;
}

static osal_task_t *osal_kthread_new(int (*fn)(void *), void *data, const char *name, const void *cpu_bitmap)
{
    if (!fn || !name)
        return NULL;
    struct cpumask mask;
    if (cpu_bitmap && osal_bitmap_to_mask(cpu_bitmap, &mask) != 0) {
        pr_err("osal: kthread %s: empty cpu bitmap\n", name);
        return NULL;
    }
    osal_task_t *task = (osal_task_t *)kzalloc(sizeof(*task), GFP_KERNEL);
    if (!task)
        return NULL;
    struct task_struct *k = kthread_create(fn, data, "%s", name);
    if (IS_ERR(k)) {
        kfree(task);
        return NULL;
    }
    if (cpu_bitmap)
        kthread_bind_mask(k, &mask);
    task->task_struct = k;
    wake_up_process(k);
    return task;
}
osal_task_t *osal_kthread_create(int (*fn)(void *data), void *data, const char *name)
{
    return osal_kthread_new(fn, data, name, NULL);
}
EXPORT_SYMBOL(osal_kthread_create);
osal_task_t *osal_kthread_create_and_bind_cpu_bit_map(int (*fn)(void *data), void *data, const char *name,
                                                      const void *cpu_bitmap)
{
    if (!cpu_bitmap)
        return NULL;
    return osal_kthread_new(fn, data, name, cpu_bitmap);
}
EXPORT_SYMBOL(osal_kthread_create_and_bind_cpu_bit_map);
int osal_kthread_bind_cpu_bitmap(osal_task_t *task, const void *cpu_bitmap)
{
    struct cpumask mask;
    if (!task || !task->task_struct || osal_bitmap_to_mask(cpu_bitmap, &mask) != 0)
        return -EINVAL;
    return set_cpus_allowed_ptr((struct task_struct *)task->task_struct, &mask);
}
EXPORT_SYMBOL(osal_kthread_bind_cpu_bitmap);
int osal_kthread_should_stop(void) { return kthread_should_stop() ? 1 : 0; }
EXPORT_SYMBOL(osal_kthread_should_stop);
void osal_kthread_destroy(osal_task_t *task, unsigned int stop_flag)
{
    (void)stop_flag;  // the thread is reaped either way: stopped, or already returned
    if (!task)
        return;
    if (task->task_struct)
        kthread_stop((struct task_struct *)task->task_struct);
    kfree(task);
}
EXPORT_SYMBOL(osal_kthread_destroy);
void osal_set_freezable(void) { set_freezable(); }
EXPORT_SYMBOL(osal_set_freezable);
int osal_try_to_freeze(void) { return try_to_freeze() ? 1 : 0; }
EXPORT_SYMBOL(osal_try_to_freeze);

// ---------------------------------------------------------------- interrupts
// One record per requested handler: the kernel calls the wrapper with it as
// the cookie, the wrapper calls the abstraction's handler with the caller's.
struct osal_irq {
    struct list_head node;
    unsigned int irq;
    void *dev;
    osal_irq_handler_t handler;
    osal_irq_handler_t thread_fn;
};
static LIST_HEAD(osal_irq_list);
static DEFINE_SPINLOCK(osal_irq_lock);

static irqreturn_t osal_irq_entry(int irq, void *cookie)
{
    struct osal_irq *r = (struct osal_irq *)cookie;
    if (!r->handler)
        return IRQ_WAKE_THREAD;
    int ret = r->handler(irq, r->dev);
    if (ret == 1)
        return IRQ_HANDLED;
    if (ret == IRQ_WAKE_THREAD && r->thread_fn)
        return IRQ_WAKE_THREAD;
    return IRQ_NONE;
}
static irqreturn_t osal_irq_thread_entry(int irq, void *cookie)
{
    struct osal_irq *r = (struct osal_irq *)cookie;
    return r->thread_fn(irq, r->dev) == 1 ? IRQ_HANDLED : IRQ_NONE;
}

int osal_request_threaded_irq(unsigned int irq, osal_irq_handler_t handler, osal_irq_handler_t thread_fn,
                              unsigned long flags, const char *name, void *dev)
{
    if (!handler && !thread_fn)
        return -EINVAL;
    struct osal_irq *r = (struct osal_irq *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    r->irq = irq;
    r->dev = dev;
    r->handler = handler;
    r->thread_fn = thread_fn;
    int ret;
    if (thread_fn)
        ret = request_threaded_irq(irq, handler ? osal_irq_entry : NULL, osal_irq_thread_entry,
                                   flags | (handler ? 0 : IRQF_ONESHOT), name, r);
    else
        ret = request_irq(irq, osal_irq_entry, flags, name, r);
    if (ret) {
        kfree(r);
        return ret;
    }
    spin_lock(&osal_irq_lock);
    list_add_tail(&r->node, &osal_irq_list);
    spin_unlock(&osal_irq_lock);
    return 0;
}
EXPORT_SYMBOL(osal_request_threaded_irq);
int osal_request_irq(unsigned int irq, osal_irq_handler_t handler, unsigned long flags, const char *name, void *dev)
{
    if (!handler)
        return -EINVAL;
    return osal_request_threaded_irq(irq, handler, NULL, flags, name, dev);
}
EXPORT_SYMBOL(osal_request_irq);
void osal_free_irq(unsigned int irq, void *dev)
{
    struct osal_irq *found = NULL, *r;
    spin_lock(&osal_irq_lock);
    list_for_each_entry(r, &osal_irq_list, node) {
        if (r->irq == irq && r->dev == dev) {
            found = r;
            list_del(&r->node);
            break;
        }
    }
    spin_unlock(&osal_irq_lock);
    if (!found) {
        pr_err("osal: free_irq %u: no handler with that cookie\n", irq);
        return;
    }
    free_irq(irq, found);
    kfree(found);
}
EXPORT_SYMBOL(osal_free_irq);
void quintrel_irq_release_all(void)
{
    for (;;) {
        struct osal_irq *r = NULL;
        spin_lock(&osal_irq_lock);
        if (!list_empty(&osal_irq_list)) {
            r = list_first_entry(&osal_irq_list, struct osal_irq, node);
            list_del(&r->node);
        }
        spin_unlock(&osal_irq_lock);
        if (!r)
            return;
        pr_warn("osal: irq %u still requested at unload; freed\n", r->irq);
        free_irq(r->irq, r);
        kfree(r);
    }
}
void osal_enable_irq(unsigned int irq) { enable_irq(irq); }
EXPORT_SYMBOL(osal_enable_irq);
void osal_disable_irq(unsigned int irq) { disable_irq(irq); }
EXPORT_SYMBOL(osal_disable_irq);
void osal_disable_irq_nosync(unsigned int irq) { disable_irq_nosync(irq); }
EXPORT_SYMBOL(osal_disable_irq_nosync);
int osal_in_interrupt(void) { return in_interrupt() ? 1 : 0; }
EXPORT_SYMBOL(osal_in_interrupt);
int osal_irq_set_affinity_hint(unsigned int irq, const void *cpu_bitmap)
{
    // A bitmap of OSAL_CPU_BITMAP_BYTES has the kernel cpumask's layout.
    static_assert(sizeof(struct cpumask) == OSAL_CPU_BITMAP_BYTES, "cpu bitmap layout");
    return irq_set_affinity_hint(irq, (const struct cpumask *)cpu_bitmap);
}
EXPORT_SYMBOL(osal_irq_set_affinity_hint);
unsigned int osal_irq_of_parse_and_map(void *of_node, int index)
{
    return irq_of_parse_and_map((struct device_node *)of_node, index);
}
EXPORT_SYMBOL(osal_irq_of_parse_and_map);
