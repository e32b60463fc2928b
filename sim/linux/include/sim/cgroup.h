#pragma once
// Test side of the cgroup paths: the path of a task's cgroups (all
// subsystems) from the root of the hierarchy, as the initial cgroup
// namespace names it; a cgroup namespace the task unshared
// (sim_task_unshare with CLONE_NEWCGROUP) shows it from its own root.
struct task_struct;
void sim_task_set_cgroup_path(struct task_struct *task, const char *path);
