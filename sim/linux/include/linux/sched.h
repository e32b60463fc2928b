#pragma once
#include <linux/kernel.h>
#include <linux/cred.h>
#include <linux/nsproxy.h>
#include <linux/list.h>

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
};
// A task running 32-bit code (its user addresses end at TASK_SIZE_32).
#define TIF_32BIT 22
static inline bool test_tsk_thread_flag(const struct task_struct *t, int flag) { return (t->thread_flags >> flag) & 1; }

extern struct task_struct init_task;
struct task_struct *__sim_get_current(void);
#define current __sim_get_current()

static inline pid_t task_pid_nr(struct task_struct *t) { return t->pid; }
static inline pid_t task_tgid_nr(struct task_struct *t) { return t->tgid; }
static inline pid_t task_tgid_vnr(struct task_struct *t) { return t->tgid; }
static inline pid_t task_pid_vnr(struct task_struct *t) { return t->pid; }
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
struct pid;
struct pid *find_get_pid(pid_t nr);
struct task_struct *pid_task(struct pid *pid, int type);
struct task_struct *get_pid_task(struct pid *pid, int type);
void put_pid(struct pid *pid);
struct task_struct *find_task_by_vpid(pid_t nr);
#define PIDTYPE_PID 0
#define PIDTYPE_TGID 1
struct file;
// The executable of the task (referenced), or null.
struct file *get_task_exe_file(struct task_struct *task);
