// A bare character device for the benchmark: its ioctl makes the same two
// 424-byte user copies as the device manager's device-information query
// (the record in and back out), nothing else.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/uaccess.h>

#define BARE_COPY_LEN 424

static long bare_copy_node_ioctl(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u8 rec[BARE_COPY_LEN];

    (void)filep;
    (void)cmd;
    if (copy_from_user(rec, (const void __user *)arg, sizeof(rec)))
        return -EFAULT;
    rec[0] ^= 1;
    return copy_to_user((void __user *)arg, rec, sizeof(rec)) ? -EFAULT : 0;
}

static const struct file_operations bare_copy_node_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = bare_copy_node_ioctl,
};

static struct miscdevice bare_copy_node_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "bare_copy_node",
    .fops = &bare_copy_node_fops,
    .mode = 0666,
};

static int __init bare_copy_node_init(void) { return misc_register(&bare_copy_node_misc); }
static void __exit bare_copy_node_exit(void) { misc_deregister(&bare_copy_node_misc); }
module_init(bare_copy_node_init);
module_exit(bare_copy_node_exit);
MODULE_LICENSE("GPL");
