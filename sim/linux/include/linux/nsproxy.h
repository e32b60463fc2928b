#pragma once
#include <linux/types.h>
#include <linux/atomic.h>

struct mnt_namespace;
struct pid_namespace;
struct cgroup_namespace;
struct nsproxy {
    atomic_t count;
    struct mnt_namespace *mnt_ns;
    // Where the task's next children get their numbers; its own namespace
    // unless it unshared a new one.
    struct pid_namespace *pid_ns_for_children;
    struct cgroup_namespace *cgroup_ns;
};
extern struct nsproxy init_nsproxy;
