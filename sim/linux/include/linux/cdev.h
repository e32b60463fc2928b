/*
 * Declares the character device record, which ties a file_operations table to count device numbers
 * starting at dev.
 */
#pragma once
#include <linux/fs.h>

struct cdev {
    struct module *owner;
    const struct file_operations *ops;
    dev_t dev;
    unsigned int count;
    struct list_head list;
    int added;
};
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
int cdev_add(struct cdev *p, dev_t dev, unsigned int count);
void cdev_del(struct cdev *p);
