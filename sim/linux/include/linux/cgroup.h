#pragma once
// Cgroups as far as modules read them: a task's cgroup of a subsystem (its
// cpuset one) and that cgroup's path as the reader's cgroup namespace
// shows it. The layer keeps one path per task, which a test sets
// (sim_task_set_cgroup_path in <sim/cgroup.h>); "/" when none is set.
#include <linux/types.h>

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

// The task's state of the subsystem with a reference, or null.
struct cgroup_subsys_state *task_get_css(struct task_struct *task, int subsys_id);
void css_put(struct cgroup_subsys_state *css);
// Writes the path (cut to buflen - 1 and terminated); the length of the
// whole path, as the kernel answers.
int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns);
