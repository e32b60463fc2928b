/*
 * Declares how a driver puts files and directories under /proc. A creating call returns an opaque
 * proc_dir_entry, which then serves as the parent of further entries and as the handle for
 * changing or removing the entry. What a file does comes from a proc_ops table or, in the single
 * forms, from one seq_file show function.
 */
#pragma once
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/seq_file.h>
#include <linux/cred.h>

/* The buffers of proc_read and proc_write are user pointers, so handlers go through the user-copy
   helpers and do not dereference them. */
struct proc_ops {
    unsigned int proc_flags;
    int (*proc_open)(struct inode *, struct file *);
    ssize_t (*proc_read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*proc_write)(struct file *, const char __user *, size_t, loff_t *);
    loff_t (*proc_lseek)(struct file *, loff_t, int);
    int (*proc_release)(struct inode *, struct file *);
    __poll_t (*proc_poll)(struct file *, struct poll_table_struct *);
    long (*proc_ioctl)(struct file *, unsigned int, unsigned long);
    int (*proc_mmap)(struct file *, struct vm_area_struct *);
};
struct proc_dir_entry;
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct proc_ops *proc_ops);
/* The data pointer is what PDE_DATA later gives back for the entry's inode, so it must stay valid
   until the entry is removed. */
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct proc_ops *proc_ops, void *data);
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                               int (*show)(struct seq_file *, void *), void *data);
/* Passes NULL as data; a show function that needs per-entry data takes proc_create_single_data. */
#define proc_create_single(name, mode, parent, show) proc_create_single_data(name, mode, parent, show, NULL)
void proc_remove(struct proc_dir_entry *de);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void *PDE_DATA(const struct inode *inode);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);
void proc_set_size(struct proc_dir_entry *de, loff_t size);
