#pragma once
// Test side of the cgroup paths: the path a task's cgroups show (all
// subsystems), as its cgroup namespace names it.
struct task_struct;
void sim_task_set_cgroup_path(struct task_struct *task, const char *path);
