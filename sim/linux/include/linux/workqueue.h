/*
 * Lets a caller defer a function call: an item is bound to its function by one of the INIT macros
 * or DECLARE_WORK, then handed to a queue, and the function receives the item's own address. The
 * caller supplies the item's storage, which is linked into lists through its entry, so it must
 * stay valid while queued. The schedule_ helpers are the same queueing calls aimed at system_wq.
 */
#pragma once
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/timer.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);
struct workqueue_struct;
struct work_struct {
    struct list_head entry;
    work_func_t func;
    int pending;
    int running;
    struct workqueue_struct *wq;
    unsigned long ticket;  // order of its last queueing, for flushes
};
struct delayed_work {
    struct work_struct work;
    struct timer_list timer;
    struct workqueue_struct *wq;
};

#define WQ_UNBOUND (1 << 1)
#define WQ_FREEZABLE (1 << 2)
#define WQ_MEM_RECLAIM (1 << 3)
#define WQ_HIGHPRI (1 << 4)
#define WQ_CPU_INTENSIVE (1 << 5)
#define __WQ_ORDERED (1 << 17)
#define WQ_MAX_ACTIVE 512

void __init_work(struct work_struct *work, work_func_t func);
void __init_delayed_work(struct delayed_work *dwork, work_func_t func);
#define INIT_WORK(w, f) __init_work((w), (f))
#define INIT_DELAYED_WORK(w, f) __init_delayed_work((w), (f))
#define INIT_DEFERRABLE_WORK INIT_DELAYED_WORK
// The initializer is positional, so it must follow the field order of work_struct. The entry
// points at itself, which is an empty list head.
#define DECLARE_WORK(n, f) struct work_struct n = { { &n.entry, &n.entry }, (f), 0, 0, NULL, 0 }
// Valid only for a work_struct embedded in a delayed_work, since it computes the outer address
// from the member's offset.
#define to_delayed_work(w) container_of(w, struct delayed_work, work)

extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_unbound_wq;

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...) __printf(1, 4);
// Ordering comes with max_active fixed at 1; the caller's flags are added to the two set here.
// With WQ_MEM_RECLAIM the result is 0x20000 | 0x2 | 0x8 = 0x2000A.
#define alloc_ordered_workqueue(fmt, flags, ...) alloc_workqueue(fmt, __WQ_ORDERED | WQ_UNBOUND | (flags), 1, ##__VA_ARGS__)
// The name goes through "%s" so that a percent sign in it is not read as a conversion.
#define create_workqueue(name) alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, name)
void destroy_workqueue(struct workqueue_struct *wq);
bool queue_work(struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay) { return queue_delayed_work(system_wq, dwork, delay); }
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
void flush_workqueue(struct workqueue_struct *wq);
void flush_scheduled_work(void);
bool work_pending(const struct work_struct *work);
bool delayed_work_pending(const struct delayed_work *dwork);
