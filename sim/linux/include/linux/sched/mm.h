#pragma once
#include <linux/sched.h>
#include <linux/mm_types.h>

// mm_count keeps the struct; mm_users keeps the address space (its VMAs
// and mappings), which is torn down when the last user goes.
void mmgrab(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);
void mmget(struct mm_struct *mm);
bool mmget_not_zero(struct mm_struct *mm);
void mmput(struct mm_struct *mm);
// The task's mm with a user reference (mmput it), null for kernel threads.
struct mm_struct *get_task_mm(struct task_struct *task);
// A kernel thread works in a process's address space (user copies and
// get_user_pages then act on it) until kthread_unuse_mm.
void kthread_use_mm(struct mm_struct *mm);
void kthread_unuse_mm(struct mm_struct *mm);
