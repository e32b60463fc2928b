// The device-interface registry. The node "/dev/pellary_manager" belongs to
// this module; its open, release, read, poll and ioctl go to the file
// operations of the sub-module "DEVMNG". A sub-module can go while files
// are open: its unregistration waits for the calls in flight, releases the
// files still open through the sub-module's own release, and later calls on
// them answer -ENODEV.
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "ravelund.h"

struct ravelund_sub {
    char name[TORVEL_INTF_NAME_LEN];
    const struct file_operations *ops;
};

struct ravelund_notify {
    char name[TORVEL_INTF_NAME_LEN];
    const struct torvel_intf_notifier_ops *ops;
};

// One open file of the node.
struct ravelund_file {
    struct list_head node;
    struct file *filep;
    pid_t tgid;
    bool attached;  // the sub-module's open succeeded and its release has not run
};

struct ravelund_pid_mark {
    struct list_head node;
    pid_t tgid;
    char name[TORVEL_INTF_NAME_LEN];
};

// Calls on the node hold it for reading; (un)registration of sub-modules
// and notifications for writing, so they wait for the calls in flight.
static DECLARE_RWSEM(ravelund_sem);
// The open-file list and the test marks.
static DEFINE_MUTEX(ravelund_files_lock);
static struct ravelund_sub ravelund_subs[TORVEL_INTF_MAX_SUB_MODULE];
static struct ravelund_notify ravelund_notifies[TORVEL_INTF_MAX_SUB_MODULE];
static LIST_HEAD(ravelund_files);
static LIST_HEAD(ravelund_pid_marks);
static struct kclass *ravelund_class;
static struct device *ravelund_owner;
static u32 ravelund_heartbeat[TORVEL_INTF_MAX_DEV];
static u32 ravelund_release_calls;
static unsigned long ravelund_release_last_mode;
static DEFINE_MUTEX(ravelund_fail_lock);
static struct {
    int err;
    u32 skip;
    u32 count;
} ravelund_faults[RAVELUND_CALL_MAX];

static int ravelund_fault(enum ravelund_call call)
{
    int err = 0;

    mutex_lock(&ravelund_fail_lock);
    if (ravelund_faults[call].skip) {
        ravelund_faults[call].skip--;
    } else if (ravelund_faults[call].count) {
        ravelund_faults[call].count--;
        err = ravelund_faults[call].err;
    }
    mutex_unlock(&ravelund_fail_lock);
    return err;
}

static struct ravelund_sub *ravelund_find_sub(const char *name)
{
    int i;

    for (i = 0; i < TORVEL_INTF_MAX_SUB_MODULE; i++)
        if (ravelund_subs[i].ops && strcmp(ravelund_subs[i].name, name) == 0)
            return &ravelund_subs[i];
    return NULL;
}

static struct ravelund_file *ravelund_find_file(struct file *filep)
{
    struct ravelund_file *rf;

    list_for_each_entry(rf, &ravelund_files, node)
        if (rf->filep == filep)
            return rf;
    return NULL;
}

// The sub-module's operations for an attached file, or null.
static const struct file_operations *ravelund_file_ops(struct file *filep)
{
    struct ravelund_sub *sub = ravelund_find_sub(TORVEL_INTF_DEVMNG);
    struct ravelund_file *rf;
    bool attached;

    if (!sub)
        return NULL;
    mutex_lock(&ravelund_files_lock);
    rf = ravelund_find_file(filep);
    attached = rf && rf->attached;
    mutex_unlock(&ravelund_files_lock);
    return attached ? sub->ops : NULL;
}

int drv_pellary_register_sub_module(const char *name, const struct file_operations *ops)
{
    int ret;
    int i;

    if (!name || !ops || strlen(name) >= TORVEL_INTF_NAME_LEN)
        return -EINVAL;
    ret = ravelund_fault(RAVELUND_CALL_REGISTER_SUB);
    if (ret)
        return ret;
    down_write(&ravelund_sem);
    ret = -ENOSPC;
    if (ravelund_find_sub(name)) {
        ret = -EEXIST;
    } else {
        for (i = 0; i < TORVEL_INTF_MAX_SUB_MODULE; i++)
            if (!ravelund_subs[i].ops) {
                strscpy(ravelund_subs[i].name, name, TORVEL_INTF_NAME_LEN);
                ravelund_subs[i].ops = ops;
                ret = 0;
                break;
            }
    }
    up_write(&ravelund_sem);
    return ret;
}
EXPORT_SYMBOL(drv_pellary_register_sub_module);

int drv_torvel_unregister_sub_module(const char *name)
{
    struct ravelund_sub *sub;
    struct ravelund_file *rf;

    if (!name)
        return -EINVAL;
    down_write(&ravelund_sem);
    sub = ravelund_find_sub(name);
    if (!sub) {
        up_write(&ravelund_sem);
        return -ENOENT;
    }
    // Files still open lose their sub-module now: its release frees what
    // its open made, before its code goes.
    if (strcmp(name, TORVEL_INTF_DEVMNG) == 0) {
        mutex_lock(&ravelund_files_lock);
        list_for_each_entry(rf, &ravelund_files, node) {
            if (!rf->attached)
                continue;
            rf->attached = false;
            mutex_unlock(&ravelund_files_lock);
            if (sub->ops->release)
                sub->ops->release(file_inode(rf->filep), rf->filep);
            mutex_lock(&ravelund_files_lock);
        }
        mutex_unlock(&ravelund_files_lock);
    }
    sub->ops = NULL;
    sub->name[0] = '\0';
    up_write(&ravelund_sem);
    return 0;
}
EXPORT_SYMBOL(drv_torvel_unregister_sub_module);

int drv_torvel_register_notify(const char *name, const struct torvel_intf_notifier_ops *ops)
{
    int ret;
    int i;

    if (!name || !ops || strlen(name) >= TORVEL_INTF_NAME_LEN)
        return -EINVAL;
    ret = ravelund_fault(RAVELUND_CALL_REGISTER_NOTIFY);
    if (ret)
        return ret;
    down_write(&ravelund_sem);
    ret = -ENOSPC;
    for (i = 0; i < TORVEL_INTF_MAX_SUB_MODULE; i++)
        if (ravelund_notifies[i].ops && strcmp(ravelund_notifies[i].name, name) == 0) {
            ret = -EEXIST;
            break;
        }
    if (ret != -EEXIST) {
        for (i = 0; i < TORVEL_INTF_MAX_SUB_MODULE; i++)
            if (!ravelund_notifies[i].ops) {
                strscpy(ravelund_notifies[i].name, name, TORVEL_INTF_NAME_LEN);
                ravelund_notifies[i].ops = ops;
                ret = 0;
                break;
            }
    }
    up_write(&ravelund_sem);
    return ret;
}
EXPORT_SYMBOL(drv_torvel_register_notify);

int drv_torvel_unregister_notify(const char *name)
{
    int ret = -ENOENT;
    int i;

    if (!name)
        return -EINVAL;
    down_write(&ravelund_sem);
    for (i = 0; i < TORVEL_INTF_MAX_SUB_MODULE; i++)
        if (ravelund_notifies[i].ops && strcmp(ravelund_notifies[i].name, name) == 0) {
            ravelund_notifies[i].ops = NULL;
            ravelund_notifies[i].name[0] = '\0';
            ret = 0;
        }
    up_write(&ravelund_sem);
    return ret;
}
EXPORT_SYMBOL(drv_torvel_unregister_notify);

struct device *pellary_intf_get_owner_device(void)
{
    if (ravelund_fault(RAVELUND_CALL_OWNER_DEVICE))
        return NULL;
    return ravelund_owner;
}
EXPORT_SYMBOL(pellary_intf_get_owner_device);

bool torvel_intf_is_pid_init(pid_t tgid, const char *name)
{
    struct ravelund_file *rf;
    struct ravelund_pid_mark *mark;
    bool init = false;

    if (!name)
        return false;
    mutex_lock(&ravelund_files_lock);
    list_for_each_entry(mark, &ravelund_pid_marks, node)
        if (mark->tgid == tgid && strcmp(mark->name, name) == 0)
            init = true;
    if (strcmp(name, TORVEL_INTF_DEVMNG) == 0)
        list_for_each_entry(rf, &ravelund_files, node)
            if (rf->tgid == tgid && rf->attached)
                init = true;
    mutex_unlock(&ravelund_files_lock);
    return init;
}
EXPORT_SYMBOL(torvel_intf_is_pid_init);

u32 torvel_intf_get_heartbeat(u32 devid)
{
    if (devid >= TORVEL_INTF_MAX_DEV)
        return 0;
    return READ_ONCE(ravelund_heartbeat[devid]);
}
EXPORT_SYMBOL(torvel_intf_get_heartbeat);

static int ravelund_open(struct inode *inode, struct file *filep)
{
    struct ravelund_sub *sub;
    struct ravelund_file *rf;
    int ret = 0;

    rf = (struct ravelund_file *)kzalloc(sizeof(*rf), GFP_KERNEL);
    if (!rf)
        return -ENOMEM;
    rf->filep = filep;
    rf->tgid = current->tgid;
    filep->private_data = NULL;
    down_read(&ravelund_sem);
    sub = ravelund_find_sub(TORVEL_INTF_DEVMNG);
    if (!sub)
        ret = -ENODEV;
    else if (sub->ops->open)
        ret = sub->ops->open(inode, filep);
    if (ret == 0) {
        rf->attached = true;
        mutex_lock(&ravelund_files_lock);
        list_add_tail(&rf->node, &ravelund_files);
        mutex_unlock(&ravelund_files_lock);
    }
    up_read(&ravelund_sem);
    if (ret)
        kfree(rf);
    return ret;
}

static int ravelund_release(struct inode *inode, struct file *filep)
{
    const struct file_operations *ops;
    struct ravelund_file *rf;
    struct ravelund_file *other;
    bool last = true;
    int ret = 0;
    int i;

    down_read(&ravelund_sem);
    mutex_lock(&ravelund_files_lock);
    rf = ravelund_find_file(filep);
    if (rf)
        list_for_each_entry(other, &ravelund_files, node)
            if (other != rf && other->tgid == rf->tgid && other->attached)
                last = false;
    mutex_unlock(&ravelund_files_lock);
    ops = ravelund_file_ops(filep);
    if (ops) {
        // The process's last file of the node: the notifications prepare
        // its release before the sub-module's release runs.
        if (last)
            for (i = 0; i < TORVEL_INTF_MAX_SUB_MODULE; i++)
                if (ravelund_notifies[i].ops && ravelund_notifies[i].ops->notifier_call) {
                    ravelund_release_calls++;
                    ravelund_release_last_mode = TORVEL_INTF_RELEASE_MODE_PROCESS;
                    ravelund_notifies[i].ops->notifier_call(filep, TORVEL_INTF_RELEASE_MODE_PROCESS);
                }
        if (ops->release)
            ret = ops->release(inode, filep);
    }
    mutex_lock(&ravelund_files_lock);
    if (rf)
        list_del(&rf->node);
    mutex_unlock(&ravelund_files_lock);
    up_read(&ravelund_sem);
    kfree(rf);
    return ret;
}

static ssize_t ravelund_read(struct file *filep, char __user *buf, size_t count, loff_t *pos)
{
    const struct file_operations *ops;
    ssize_t ret = -ENODEV;

    down_read(&ravelund_sem);
    ops = ravelund_file_ops(filep);
    if (ops)
        ret = ops->read ? ops->read(filep, buf, count, pos) : -EINVAL;
    up_read(&ravelund_sem);
    return ret;
}

static __poll_t ravelund_poll(struct file *filep, struct poll_table_struct *wait)
{
    const struct file_operations *ops;
    __poll_t mask = EPOLLERR;

    down_read(&ravelund_sem);
    ops = ravelund_file_ops(filep);
    if (ops)
        mask = ops->poll ? ops->poll(filep, wait) : 0;
    up_read(&ravelund_sem);
    return mask;
}

static long ravelund_ioctl(struct file *filep, unsigned int cmd, unsigned long arg)
{
    const struct file_operations *ops;
    long ret = -ENODEV;

    down_read(&ravelund_sem);
    ops = ravelund_file_ops(filep);
    if (ops)
        ret = ops->unlocked_ioctl ? ops->unlocked_ioctl(filep, cmd, arg) : -ENOTTY;
    up_read(&ravelund_sem);
    return ret;
}

static const struct file_operations ravelund_fops = {
    .owner = THIS_MODULE,
    .read = ravelund_read,
    .poll = ravelund_poll,
    .unlocked_ioctl = ravelund_ioctl,
    .open = ravelund_open,
    .release = ravelund_release,
};

static struct miscdevice ravelund_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = TORVEL_INTF_NODE_NAME,
    .fops = &ravelund_fops,
    .mode = 0666,
};

void ravelund_fail(enum ravelund_call call, int err, u32 skip, u32 count)
{
    if (call >= RAVELUND_CALL_MAX)
        return;
    mutex_lock(&ravelund_fail_lock);
    ravelund_faults[call].err = err;
    ravelund_faults[call].skip = skip;
    ravelund_faults[call].count = count;
    mutex_unlock(&ravelund_fail_lock);
}
EXPORT_SYMBOL(ravelund_fail);

void ravelund_set_pid_init(pid_t tgid, const char *name, bool init)
{
    struct ravelund_pid_mark *mark, *tmp;

    mutex_lock(&ravelund_files_lock);
    list_for_each_entry_safe(mark, tmp, &ravelund_pid_marks, node)
        if (mark->tgid == tgid && strcmp(mark->name, name) == 0) {
            list_del(&mark->node);
            kfree(mark);
        }
    if (init) {
        mark = (struct ravelund_pid_mark *)kzalloc(sizeof(*mark), GFP_KERNEL);
        if (mark) {
            mark->tgid = tgid;
            strscpy(mark->name, name, TORVEL_INTF_NAME_LEN);
            list_add_tail(&mark->node, &ravelund_pid_marks);
        }
    }
    mutex_unlock(&ravelund_files_lock);
}
EXPORT_SYMBOL(ravelund_set_pid_init);

void ravelund_set_heartbeat(u32 devid, u32 alive)
{
    if (devid < TORVEL_INTF_MAX_DEV)
        WRITE_ONCE(ravelund_heartbeat[devid], alive ? 1 : 0);
}
EXPORT_SYMBOL(ravelund_set_heartbeat);

bool ravelund_sub_registered(const char *name)
{
    bool found;

    down_read(&ravelund_sem);
    found = ravelund_find_sub(name) != NULL;
    up_read(&ravelund_sem);
    return found;
}
EXPORT_SYMBOL(ravelund_sub_registered);

bool ravelund_notify_registered(const char *name)
{
    bool found = false;
    int i;

    down_read(&ravelund_sem);
    for (i = 0; i < TORVEL_INTF_MAX_SUB_MODULE; i++)
        if (ravelund_notifies[i].ops && strcmp(ravelund_notifies[i].name, name) == 0)
            found = true;
    up_read(&ravelund_sem);
    return found;
}
EXPORT_SYMBOL(ravelund_notify_registered);

u32 ravelund_release_prepare_calls(unsigned long *last_mode)
{
    if (last_mode)
        *last_mode = ravelund_release_last_mode;
    return ravelund_release_calls;
}
EXPORT_SYMBOL(ravelund_release_prepare_calls);

static int __init ravelund_init(void)
{
    int ret;
    int i;

    for (i = 0; i < TORVEL_INTF_MAX_DEV; i++)
        ravelund_heartbeat[i] = 1;
    ravelund_class = class_create(THIS_MODULE, "torvel_intf");
    if (IS_ERR_OR_NULL(ravelund_class))
        return -ENOMEM;
    ravelund_owner = device_create(ravelund_class, NULL, 0, NULL, TORVEL_INTF_NODE_NAME);
    if (IS_ERR_OR_NULL(ravelund_owner)) {
        class_destroy(ravelund_class);
        return -ENOMEM;
    }
    ret = misc_register(&ravelund_misc);
    if (ret) {
        device_destroy(ravelund_class, 0);
        class_destroy(ravelund_class);
        return ret;
    }
    return 0;
}

static void __exit ravelund_exit(void)
{
    struct ravelund_pid_mark *mark, *tmp;

    memset(ravelund_faults, 0, sizeof(ravelund_faults));
    misc_deregister(&ravelund_misc);
    device_destroy(ravelund_class, 0);
    class_destroy(ravelund_class);
    ravelund_owner = NULL;
    list_for_each_entry_safe(mark, tmp, &ravelund_pid_marks, node) {
        list_del(&mark->node);
        kfree(mark);
    }
}

module_init(ravelund_init);
module_exit(ravelund_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("device-interface registry");
