#pragma once
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/list.h>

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
