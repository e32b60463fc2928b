#pragma once
#include <linux/kernel.h>

struct semaphore {
    int count;
    unsigned long seq;  // bumped by up(), waited on by sleepers
};
#define __SEMAPHORE_INITIALIZER(name, n) { (n), 0 }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
int down_trylock(struct semaphore *sem);
// 0 when taken, -ETIME when the jiffies ran out.
int down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);
