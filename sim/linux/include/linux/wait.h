/*
 * Puts threads to sleep until a condition holds, built on a wake-up counter instead of per-waiter
 * entries in the macros. Each wait_event loop samples the counter, tests the condition, and sleeps
 * only until the counter moves past the sample. A waker must therefore make the condition true
 * first and call wake_up afterwards. Waking promises nothing about the condition, so the loops
 * test it again after an ordinary wake-up.
 */
#pragma once
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/spinlock.h>

// Must be initialized before use, by init_waitqueue_head or the static initializer, because an
// empty list head points to itself rather than to null.
struct wait_queue_head {
    spinlock_t lock;
    struct list_head head;
    unsigned long seq;  // bumped by each wake-up
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED(name.lock), { &(name).head, &(name).head }, 0 }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void init_waitqueue_head(struct wait_queue_head *wq);
void wake_up(struct wait_queue_head *wq);
// All these variants are the same call, so code cannot rely on one of them waking fewer threads
// than another.
#define wake_up_interruptible(wq) wake_up(wq)
#define wake_up_all(wq) wake_up(wq)
#define wake_up_interruptible_all(wq) wake_up(wq)
#define wake_up_interruptible_sync(wq) wake_up(wq)
// Take this sample before testing the condition. A wake-up that lands between the test and the
// sleep then already counts as later than the sample, and the wait does not miss it.
unsigned long __sim_wq_seq(struct wait_queue_head *wq);
// Waits until the queue is woken after seq or `timeout` jiffies pass
// (timeout < 0 waits without limit). Returns the jiffies left to the tick
// the wait ends in, 0 once that tick has begun (the wait_event loops then
// end with their condition's last answer).
long __sim_wq_wait(struct wait_queue_head *wq, unsigned long seq, long timeout);
// The same, ended early (-ERESTARTSYS) by a signal to the current task.
long __sim_wq_wait_interruptible(struct wait_queue_head *wq, unsigned long seq, long timeout);
bool signal_pending_current(void);
int waitqueue_active(struct wait_queue_head *wq);

// As a timeout this is a very large finite count of jiffies; the wait without limit is asked for
// with a negative value.
#define MAX_SCHEDULE_TIMEOUT LONG_MAX

// The condition is evaluated once per pass, so its side effects may repeat, and it runs with no
// lock taken by the macro. If it is true at the start, the thread does not sleep.
#define wait_event(wq, condition)                                   \
    do {                                                            \
        might_sleep();                                              \
        for (;;) {                                                  \
            unsigned long __seq = __sim_wq_seq(&(wq));              \
            if (condition)                                          \
                break;                                              \
            __sim_wq_wait(&(wq), __seq, -1);                        \
        }                                                           \
    } while (0)

// Gives 0 once the condition holds, or -ERESTARTSYS on a signal. The condition is tested first, so
// a condition already true wins over a pending signal.
#define wait_event_interruptible(wq, condition)                     \
    ({                                                              \
        int __ret = 0;                                              \
        might_sleep();                                              \
        for (;;) {                                                  \
            unsigned long __seq = __sim_wq_seq(&(wq));              \
            if (condition)                                          \
                break;                                              \
            if (signal_pending_current() ||                         \
                __sim_wq_wait_interruptible(&(wq), __seq, -1) < 0) { \
                __ret = -ERESTARTSYS;                               \
                break;                                              \
            }                                                       \
        }                                                           \
        __ret;                                                      \
    })
// The same macro, so it ends on whatever signal the interruptible form ends on, and callers must
// handle -ERESTARTSYS.
#define wait_event_killable wait_event_interruptible

// Gives 0 only when time ran out with the condition still false. With a timeout of 10, a wake-up
// that leaves 4 jiffies and a false condition sleeps again for 4; if that returns 0, the condition
// gets a last test, and a true result is reported as 1 so it is not mistaken for a timeout. A
// timeout of 0 tests once without sleeping.
#define wait_event_timeout(wq, condition, timeout)                  \
    ({                                                              \
        long __left = (long)(timeout);                              \
        might_sleep();                                              \
        for (;;) {                                                  \
            unsigned long __seq = __sim_wq_seq(&(wq));              \
            if (condition) {                                        \
                if (__left == 0)                                    \
                    __left = 1;                                     \
                break;                                              \
            }                                                       \
            if (__left <= 0) {                                      \
                __left = 0;                                         \
                break;                                              \
            }                                                       \
            __left = __sim_wq_wait(&(wq), __seq, __left);           \
        }                                                           \
        __left;                                                     \
    })

// Has three outcomes: positive when the condition held in time, 0 on timeout, and negative on a
// signal, so a plain non-zero test would take an interruption for success. A pending signal is
// checked before the remaining time, so it wins when both apply. A negative result from the sleep
// leaves at once, without testing the condition again.
#define wait_event_interruptible_timeout(wq, condition, timeout)    \
    ({                                                              \
        long __left = (long)(timeout);                              \
        might_sleep();                                              \
        for (;;) {                                                  \
            unsigned long __seq = __sim_wq_seq(&(wq));              \
            if (condition) {                                        \
                if (__left == 0)                                    \
                    __left = 1;                                     \
                break;                                              \
            }                                                       \
            if (signal_pending_current()) {                         \
                __left = -ERESTARTSYS;                              \
                break;                                              \
            }                                                       \
            if (__left <= 0) {                                      \
                __left = 0;                                         \
                break;                                              \
            }                                                       \
            __left = __sim_wq_wait_interruptible(&(wq), __seq, __left); \
            if (__left < 0)                                         \
                break;                                              \
        }                                                           \
        __left;                                                     \
    })
