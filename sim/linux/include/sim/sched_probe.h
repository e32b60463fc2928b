#pragma once
// What the scheduler knows of a thread's waits, for the tests of whom a
// wake-up reaches (only the threads waiting on its object: a wait queue,
// completion, semaphore, mutex or rw-semaphore, task, workqueue or
// interrupt thread): the calling thread's handle; whether that thread is
// blocked in a layer wait, how often it was woken there, and how often it
// looked at its condition again unwoken (in real time, a wait that has no
// waker of its own is looked at again every 10 ms).
struct sim_sched_thread;
struct sim_sched_thread *sim_sched_self(void);
struct sim_sched_wait_state {
    bool blocked;
    unsigned long wakes;
    unsigned long rechecks;
};
struct sim_sched_wait_state sim_sched_thread_state(struct sim_sched_thread *t);
