#pragma once
// Pid namespaces: each has a level (0 for the initial one) and a parent,
// and numbers its processes from 1; the task numbered 1 is its reaper.
// Tests make them with sim_pid_ns_create or sim_task_unshare.
#include <linux/pid.h>
#include <linux/ns_common.h>

struct pid_namespace {
    atomic_t count;
    unsigned int level;
    struct pid_namespace *parent;
    struct task_struct *child_reaper;
    struct ns_common ns;
};

extern struct pid_namespace init_pid_ns;

struct pid_namespace *get_pid_ns(struct pid_namespace *ns);
void put_pid_ns(struct pid_namespace *ns);
// The pid namespace the task itself lives in.
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
