#pragma once
// Test side of the profile event chains.
// The next `count` profile_event_register calls fail with `err`.
void sim_profile_fail_register(int err, unsigned count = 1);
// Runs the task-exit chain for `task` as the current task, as its exit
// does (sim_task_destroy calls it).
void sim_profile_task_exit(struct task_struct *task);
