#pragma once
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/mm_types.h>
#include <linux/poll.h>
#include <linux/mutex.h>
#include <linux/atomic.h>
#include <linux/path.h>

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

#define FMODE_READ 0x1
#define FMODE_WRITE 0x2

struct file;
struct inode;
struct module;
struct cdev;
struct kiocb;
struct dentry {
    const char *d_name;
    struct inode *d_inode;
};
struct inode {
    umode_t i_mode;
    dev_t i_rdev;
    loff_t i_size;
    struct cdev *i_cdev;
    void *i_private;
};

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    __poll_t (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, void *id);
    int (*release)(struct inode *, struct file *);
    int (*fsync)(struct file *, loff_t, loff_t, int datasync);
};

struct file {
    const struct file_operations *f_op;
    struct inode *f_inode;
    struct dentry *f_path_dentry;
    unsigned int f_flags;
    unsigned int f_mode;
    loff_t f_pos;
    void *private_data;
    struct module *sim_owner;  // module pinned while the file is open
    const char *sim_path;
    const void *sim_entry;    // proc/sysfs entry behind the file
    struct path f_path;
};
static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline unsigned int iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned int imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
int register_chrdev_region(dev_t from, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops);
static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
static inline void unregister_chrdev(unsigned int major, const char *name) { __unregister_chrdev(major, 0, 256, name); }

loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
int nonseekable_open(struct inode *inode, struct file *filp);
int stream_open(struct inode *inode, struct file *filp);
int simple_open(struct inode *inode, struct file *file);

// Kernel-side file access: an absolute path names the layer's own /dev,
// /proc or /sys entry when there is one, else the machine's file under
// TORVEL_ROOT.
struct file *filp_open(const char *filename, int flags, umode_t mode);
// Opens `filename` beneath the directory `root` (the f_path of a directory
// opened with filp_open or file_open_root), as openat(2) does from that
// directory's descriptor: what was checked when the directory was opened is
// what the name is looked up in, whatever happened to its path since.
// Leading slashes are ignored; a ".." component is refused (-EXDEV), so the
// name stays beneath the directory. O_NOFOLLOW keeps a link in the last
// component from being followed, as for filp_open.
struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
static inline loff_t i_size_read(const struct inode *inode) { return inode->i_size; }
int filp_close(struct file *filp, void *id);
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
void fput(struct file *file);
char *d_path(const struct path *path, char *buf, int buflen);
char *file_path(struct file *file, char *buf, int buflen);
// The path of a file from the initial mount namespace's root (file_path gives
// it as the caller's namespace names it). Only the executable files of tasks
// and files opened with filp_open have one.
char *d_absolute_path(const struct path *path, char *buf, int buflen);
