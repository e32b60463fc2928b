#pragma once
// The freezer: a kernel thread that called set_freezable stops in
// try_to_freeze while the system is freezing (sim_freezer_freeze) until it
// is thawed (sim_freezer_thaw).
#include <linux/sched.h>
void set_freezable(void);
bool freezing(struct task_struct *p);
// True when the thread was frozen (and has been thawed since).
bool try_to_freeze(void);
