#pragma once
#include <linux/sched.h>
// Scheduling policy of a task. The layer records what a thread was given
// (sim_task_sched_policy); host threads keep the host's scheduling.
#define SCHED_NORMAL 0
#ifndef SCHED_FIFO
#define SCHED_FIFO 1
#define SCHED_RR 2
#endif
#define MAX_RT_PRIO 100
// The host C library's record has the same layout; whichever header comes
// first defines it.
#ifndef _BITS_TYPES_STRUCT_SCHED_PARAM
#define _BITS_TYPES_STRUCT_SCHED_PARAM 1
struct sched_param {
    int sched_priority;
};
#endif
// -EINVAL for an unknown policy or a priority outside the policy's range
// (1..99 for FIFO and RR, 0 otherwise).
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
