// A bare character device for the benchmark: its ioctl makes the same
// 4-byte user copy as the device manager's platform query, nothing else.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/uaccess.h>

static long bare_node_ioctl(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 plat = 1;

    (void)filep;
    (void)cmd;
    return copy_to_user((void __user *)arg, &plat, sizeof(plat)) ? -EFAULT : 0;
}

static const struct file_operations bare_node_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = bare_node_ioctl,
};

static struct miscdevice bare_node_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "bare_node",
    .fops = &bare_node_fops,
    .mode = 0666,
};

static int __init bare_node_init(void) { return misc_register(&bare_node_misc); }
static void __exit bare_node_exit(void) { misc_deregister(&bare_node_misc); }
module_init(bare_node_init);
module_exit(bare_node_exit);
MODULE_LICENSE("GPL");
