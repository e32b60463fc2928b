#pragma once
// The kernel's profile event chains. Task-exit notifiers run in the context
// of the exiting task (user threads, processes and kernel threads alike),
// with the task as the data, before its address space goes.
#include <linux/notifier.h>

enum profile_type {
    PROFILE_TASK_EXIT,
    PROFILE_MUNMAP,
};

int profile_event_register(enum profile_type type, struct notifier_block *n);
int profile_event_unregister(enum profile_type type, struct notifier_block *n);
