#pragma once
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/wait.h>

enum hrtimer_mode {
    HRTIMER_MODE_ABS = 0x00,
    HRTIMER_MODE_REL = 0x01,
    HRTIMER_MODE_PINNED = 0x02,
    HRTIMER_MODE_SOFT = 0x04,
    HRTIMER_MODE_ABS_PINNED = 0x02,
    HRTIMER_MODE_REL_PINNED = 0x03,
    HRTIMER_MODE_ABS_SOFT = 0x04,
    HRTIMER_MODE_REL_SOFT = 0x05,
};
enum hrtimer_restart { HRTIMER_NORESTART, HRTIMER_RESTART };
typedef int clockid_t_kernel;
struct hrtimer {
    struct list_head entry;
    ktime_t expires;
    enum hrtimer_restart (*function)(struct hrtimer *);
    int pending;  // queued; whether its callback runs is the layer's to know
    int clockid;
    int is_soft;  // started in a _SOFT mode: runs in softirq, not hard-irq, context
};
void hrtimer_init(struct hrtimer *timer, int which_clock, enum hrtimer_mode mode);
void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode);
int hrtimer_cancel(struct hrtimer *timer);
int hrtimer_try_to_cancel(struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval);
bool hrtimer_active(const struct hrtimer *timer);
#define hrtimer_is_queued(t) ((t)->pending)
ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
static inline ktime_t hrtimer_get_expires(const struct hrtimer *t) { return t->expires; }
#ifndef CLOCK_MONOTONIC
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_BOOTTIME 7
#endif

// A wait-queue wait to a deadline on the high-resolution clock. Waits
// until the queue is woken after seq or the layer's clock reaches
// `deadline_ns` (the clock ktime_get_ns reads), to the nanosecond, not on
// a tick: 0 once the deadline has passed, 1 otherwise.
long __sim_wq_wait_until_ns(struct wait_queue_head *wq, unsigned long seq, u64 deadline_ns);
u64 __sim_wq_deadline_ns(ktime_t timeout);

// As the kernel's: waits for `condition` at most `timeout` (a ktime_t in
// nanoseconds) on the high-resolution clock. 0 when the condition held,
// -ETIME when the time ran out first.
#define wait_event_hrtimeout(wq, condition, timeout)                \
    ({                                                              \
        int __ret = 0;                                              \
        u64 __end = __sim_wq_deadline_ns(timeout);                  \
        might_sleep();                                              \
        for (;;) {                                                  \
            unsigned long __seq = __sim_wq_seq(&(wq));              \
            if (condition)                                          \
                break;                                              \
            if (__sim_wq_wait_until_ns(&(wq), __seq, __end) == 0) { \
                __ret = (condition) ? 0 : -ETIME;                   \
                break;                                              \
            }                                                       \
        }                                                           \
        __ret;                                                      \
    })
