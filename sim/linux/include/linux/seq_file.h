/*
 * Lets a driver produce a file's text record by record: seq_open ties a file to a seq_operations
 * table, while single_open takes one show callback, and the seq_printf family adds output to the
 * seq_file that the callbacks receive.
 */
#pragma once
#include <linux/kernel.h>
#include <linux/fs.h>

struct seq_file;
struct seq_operations {
    void *(*start)(struct seq_file *m, loff_t *pos);
    void (*stop)(struct seq_file *m, void *v);
    void *(*next)(struct seq_file *m, void *v, loff_t *pos);
    int (*show)(struct seq_file *m, void *v);
};
struct seq_file {
    char *buf;
    size_t size;
    size_t count;
    size_t from;
    loff_t index;
    loff_t read_pos;
    bool overflow;
    const struct seq_operations *op;
    void *priv_single_show;
    void *priv_single_data;
    void *private_data;
    struct file *file;
};
/* A non-null marker that start can return for a header row, since a null return would mean the end
   of the sequence; show must test for it before dereferencing v. */
#define SEQ_START_TOKEN ((void *)1)
int seq_open(struct file *file, const struct seq_operations *op);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int seq_release(struct inode *inode, struct file *file);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size);
int single_release(struct inode *inode, struct file *file);
void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
void seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);
void seq_write(struct seq_file *m, const void *data, size_t len);
/* Reads the flag only, so asking does not clear it. */
static inline bool seq_has_overflowed(struct seq_file *m) { return m->overflow; }
