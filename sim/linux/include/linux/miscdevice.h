#pragma once
#include <linux/device.h>

#define MISC_DYNAMIC_MINOR 255
struct miscdevice {
    int minor;
    const char *name;
    const struct file_operations *fops;
    struct list_head list;
    struct device *parent;
    struct device *this_device;
    const struct attribute_group **groups;
    const char *nodename;
    umode_t mode;
};
// Creates "/dev/<name>"; an open sets file->private_data to the miscdevice.
int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
