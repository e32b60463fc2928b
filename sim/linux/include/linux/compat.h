#pragma once
// 32-bit tasks: sim_task_desc.compat32 gives a task TIF_32BIT.
#include <linux/sched.h>

static inline bool is_compat_task(void) { return test_tsk_thread_flag(current, TIF_32BIT); }
static inline bool in_compat_syscall(void) { return is_compat_task(); }
#define test_thread_flag(flag) test_tsk_thread_flag(current, (flag))
