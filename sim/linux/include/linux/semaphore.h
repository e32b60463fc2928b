#pragma once
#include <linux/kernel.h>

// A counting semaphore that hands itself to its oldest waiter: up() with a
// thread waiting gives the unit to that thread rather than to the count, so
// a thread that ups and downs again at once cannot take it back first, and
// down_trylock() never jumps the queue (the count is 0 while anyone waits).
struct sim_sem_waiter;
struct semaphore {
    int count;                      // free units; 0 while a thread waits
    int lock;                       // guards count and the queue (held briefly, never across a sleep)
    struct sim_sem_waiter *first;   // the queue of waiters, oldest first
    struct sim_sem_waiter *last;
};
#define __SEMAPHORE_INITIALIZER(name, n) { (n), 0, NULL, NULL }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
int down_trylock(struct semaphore *sem);
// 0 when taken, -ETIME when the jiffies ran out.
int down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);
