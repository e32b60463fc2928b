#pragma once
#include <linux/kernel.h>
#include <linux/cred.h>
#include <linux/nsproxy.h>
#include <linux/list.h>
#include <linux/pid.h>

#define TASK_COMM_LEN 16
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_KILLABLE 0x0102
#define PF_KTHREAD 0x00200000

struct mm_struct;
struct sim_task;  // model-private part
struct task_struct {
    volatile long state;
    unsigned int flags;
    pid_t pid;
    pid_t tgid;
    char comm[TASK_COMM_LEN];
    const struct cred *cred;
    const struct cred *real_cred;
    struct nsproxy *nsproxy;
    struct mm_struct *mm;         // null in kernel threads
    struct mm_struct *active_mm;  // the address space in use (init_mm in kernel threads)
    struct task_struct *group_leader;
    struct task_struct *real_parent;
    int prio;
    unsigned long thread_flags;  // TIF_* bits of the task's thread information
    struct sim_task *sim;
    // Every process's leader, from init_task (for_each_process); the
    // threads of one process, a ring without a head (next_thread).
    struct list_head tasks;
    struct list_head thread_group;
    struct task_struct *parent;  // as real_parent (no tracing)
    // Processes whose real_parent is this task, linked by their sibling.
    struct list_head children;
    struct list_head sibling;
    struct pid *thread_pid;
};
// A task running 32-bit code (its user addresses end at TASK_SIZE_32).
#define TIF_32BIT 22
static inline bool test_tsk_thread_flag(const struct task_struct *t, int flag) { return (t->thread_flags >> flag) & 1; }

extern struct task_struct init_task;
struct task_struct *__sim_get_current(void);
#define current __sim_get_current()

static inline pid_t task_pid_nr(struct task_struct *t) { return t->pid; }
static inline pid_t task_tgid_nr(struct task_struct *t) { return t->tgid; }
// Numbers in a pid namespace (null: the caller's own), 0 when the task is
// not seen from there; _vnr: in the caller's own namespace.
pid_t task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
pid_t task_pid_vnr(struct task_struct *tsk);
pid_t task_tgid_vnr(struct task_struct *tsk);
// The thread-group id of the task's real parent.
pid_t task_ppid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
pid_t task_ppid_nr(struct task_struct *tsk);
static inline struct pid *task_pid(struct task_struct *t) { return t->thread_pid; }
struct pid *task_tgid(struct task_struct *t);
static inline bool thread_group_leader(const struct task_struct *p) { return p->group_leader == p; }
static inline bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
    return a->group_leader == b->group_leader;
}
int get_nr_threads(struct task_struct *tsk);
// Walks of the task lists, under rcu_read_lock: a task destroyed meanwhile
// stays readable until the reader leaves its section.
static inline struct task_struct *next_task(const struct task_struct *p)
{
    return container_of(__atomic_load_n(&p->tasks.next, __ATOMIC_ACQUIRE), struct task_struct, tasks);
}
static inline struct task_struct *next_thread(const struct task_struct *p)
{
    return container_of(__atomic_load_n(&p->thread_group.next, __ATOMIC_ACQUIRE), struct task_struct, thread_group);
}
// A process whose leader goes gets a new one while walkers may run.
static inline struct task_struct *__sim_group_leader(const struct task_struct *p)
{
    return __atomic_load_n(&p->group_leader, __ATOMIC_ACQUIRE);
}
// The walk ends where the ring comes back to the leader of the thread it
// stands on. Comparing with the leader it started from would never end once
// that leader left the ring mid-walk: the ring no longer passes through it.
static inline struct task_struct *__sim_next_thread_of(const struct task_struct *t)
{
    struct task_struct *n = next_thread(t);
    return n == __sim_group_leader(t) ? NULL : n;
}
// Every process (its leader), init_task left out.
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)
// The other threads of g's process after t: do { ... } while_each_thread(g, t).
#define while_each_thread(g, t) while ((t = next_thread(t)) != g)
// Every thread of p's process, its leader first.
#define for_each_thread(p, t) for (t = __sim_group_leader(p); t; t = __sim_next_thread_of(t))
#define for_each_process_thread(p, t) for_each_process(p) for_each_thread(p, t)
char *get_task_comm(char *buf, struct task_struct *tsk);
#define __get_task_comm(buf, len, tsk) get_task_comm(buf, tsk)
void set_current_state_fn(long state);
#define set_current_state(s) set_current_state_fn(s)
#define __set_current_state(s) set_current_state_fn(s)
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
int wake_up_process(struct task_struct *p);
bool signal_pending(struct task_struct *p);
bool fatal_signal_pending(struct task_struct *p);
#ifndef SIGKILL
#define SIGINT 2
#define SIGKILL 9
#define SIGTERM 15
#endif
void get_task_struct(struct task_struct *t);
void put_task_struct(struct task_struct *t);
int set_user_nice(struct task_struct *p, long nice);
void task_lock(struct task_struct *p);
void task_unlock(struct task_struct *p);
// The task numbered nr in ns (no reference; rcu_read_lock), or null;
// _vpid: in the caller's own pid namespace.
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(pid_t nr);
struct file;
// The executable of the task (referenced), or null.
struct file *get_task_exe_file(struct task_struct *task);
