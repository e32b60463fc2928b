/*
 * Declares kernel threads: kthread_create makes one from a thread function and a printf-style
 * name, with node given as -1, and wake_up_process then starts it. A thread function is expected
 * to poll kthread_should_stop, which turns true once another thread calls kthread_stop on it.
 */
#pragma once
#include <linux/sched.h>
#include <linux/sched/mm.h>
#include <linux/cpumask.h>

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...) __printf(4, 5);
#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
// Creates and wakes in one step. An ERR_PTR from the creation is not woken but is still the value
// of the expression, so callers test the result with IS_ERR.
#define kthread_run(threadfn, data, namefmt, ...)                                   \
    ({                                                                              \
        struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!IS_ERR(__k))                                                           \
            wake_up_process(__k);                                                   \
        __k;                                                                        \
    })
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
void kthread_bind(struct task_struct *k, unsigned int cpu);
void __noreturn_do_exit(long code) __attribute__((noreturn));
#define do_exit(code) __noreturn_do_exit(code)
// Restricts the thread to the CPUs of the mask; smp_processor_id() in it
// answers the first of them. kthread_bind is the one-CPU form.
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
