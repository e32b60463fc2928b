/*
 * Declares completions, on which tasks sleep until another reports an event; the state is a done
 * count and a queue of waiters.
 */
#pragma once
#include <linux/wait.h>

struct completion {
    unsigned int done;
    struct wait_queue_head wait;
};
/* Starts with done at 0. work must be the variable being initialised, because its own wait member
   is passed on to the queue's initialiser. */
#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

void init_completion(struct completion *x);
void reinit_completion(struct completion *x);
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
int wait_for_completion_interruptible(struct completion *x);
int wait_for_completion_killable(struct completion *x);
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
