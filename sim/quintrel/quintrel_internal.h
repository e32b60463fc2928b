#pragma once
// Steps of the abstraction's load and unload, one per source file.
int quintrel_dev_init(void);
void quintrel_dev_exit(void);
int quintrel_proc_init(void);
void quintrel_proc_exit(void);
void quintrel_irq_release_all(void);

#include <linux/spinlock.h>
#include <linux/wait.h>

// The kernel record behind an osal_wait_t.
struct osal_wq {
    wait_queue_head_t wq;
    spinlock_t lock;
    unsigned int excl_waiters;  // exclusive waiters inside a wait
    unsigned int excl_tokens;   // wake-ups not yet taken by one of them
};
