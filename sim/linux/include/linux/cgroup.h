#pragma once
// Cgroups as far as modules read them: a task's cgroup of a subsystem (its
// cpuset one) and that cgroup's path as a cgroup namespace shows it. The
// layer keeps one path per task, from the hierarchy's root, which a test
// sets (sim_task_set_cgroup_path in <sim/cgroup.h>; "/" when none is set,
// a new task has its parent's). "/proc/self/cpuset" shows the reader's
// path as its own cgroup namespace names it.
#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/ns_common.h>

struct task_struct;
struct cgroup_namespace;

enum cgroup_subsys_id {
    cpuset_cgrp_id,
    cpu_cgrp_id,
    memory_cgrp_id,
    CGROUP_SUBSYS_COUNT,
};

struct cgroup {
    char path[256];
};

struct cgroup_subsys_state {
    struct cgroup *cgroup;
};

// A cgroup namespace shows paths below its root as if it were "/"; paths
// outside climb to it with "..".
struct cgroup_namespace {
    atomic_t count;
    struct ns_common ns;
    char sim_root[256];
};
extern struct cgroup_namespace init_cgroup_ns;

// The task's state of the subsystem with a reference, or null.
struct cgroup_subsys_state *task_get_css(struct task_struct *task, int subsys_id);
void css_put(struct cgroup_subsys_state *css);
// Writes the path as ns shows it (null: the initial namespace), cut to
// buflen - 1 and terminated; the length of the whole path, as the kernel
// answers.
int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns);
