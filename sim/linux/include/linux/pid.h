#pragma once
// Process numbers. A struct pid names one thread (or one process) in every
// pid namespace from the initial one down to the namespace it was made in:
// numbers[i] is its number at level i. Lookups (find_pid_ns, find_vpid)
// see only numbers whose task still lives; the struct itself lives while
// references (get_pid/put_pid) are held.
#include <linux/types.h>
#include <linux/atomic.h>

enum pid_type {
    PIDTYPE_PID,
    PIDTYPE_TGID,
    PIDTYPE_PGID,
    PIDTYPE_SID,
    PIDTYPE_MAX,
};

// Levels below the initial namespace that pid namespaces may nest.
#define MAX_PID_NS_LEVEL 32

struct pid_namespace;
struct task_struct;

struct upid {
    int nr;
    struct pid_namespace *ns;
};

struct pid {
    atomic_t count;
    unsigned int level;
    // The thread this number names (PIDTYPE_PID) and the leader of the
    // process it names (PIDTYPE_TGID); null once they are gone.
    struct task_struct *sim_tasks[PIDTYPE_MAX];
    struct upid numbers[MAX_PID_NS_LEVEL + 1];
};

extern struct pid init_struct_pid;

struct pid *get_pid(struct pid *pid);
void put_pid(struct pid *pid);
// The task the pid names as `type`, or null (no reference taken: call
// under rcu_read_lock). get_pid_task takes a reference (put_task_struct).
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
// The task's pid of `type` with a reference (put_pid), or null.
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
// The live pid numbered nr in ns (no reference; rcu_read_lock), or null.
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
// The same in the caller's own pid namespace.
struct pid *find_vpid(int nr);
// find_vpid with a reference (put_pid).
struct pid *find_get_pid(int nr);
// The number in the initial namespace, in ns (0 when the pid is not seen
// from ns), in the caller's own namespace.
pid_t pid_nr(struct pid *pid);
pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
// The namespace the pid was made in (its deepest level).
struct pid_namespace *ns_of_pid(struct pid *pid);
