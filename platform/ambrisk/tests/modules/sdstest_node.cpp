// A node named like the diagnostics device, registered by another driver
// first, as a board's own SerDes tool driver would.
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>

static int sdstest_open(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    return 0;
}
static const struct file_operations sdstest_fops = {
    .owner = THIS_MODULE,
    .open = sdstest_open,
};
static struct miscdevice sdstest_misc = {MISC_DYNAMIC_MINOR, "serdes_dfx_dev", &sdstest_fops};

static int __init sdstest_init(void) { return misc_register(&sdstest_misc); }
static void __exit sdstest_exit(void) { misc_deregister(&sdstest_misc); }
module_init(sdstest_init);
module_exit(sdstest_exit);
MODULE_LICENSE("GPL");
