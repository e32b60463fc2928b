// Character devices with the abstraction's file and power operations,
// proc entries, user copies and the current task.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/ioctl.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/poll.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "osal.h"
#include "quintrel_internal.h"

// ---------------------------------------------------------------- devices
#define OSAL_MAX_DEVS 64

struct osal_kdev {
    struct miscdevice misc;
    osal_dev_t *owner;
    struct platform_device *pdev;  // carries the power operations
    int slot;
    bool registered;
};
// Per open file: the device and the private word its open set.
struct osal_kfile {
    struct osal_kdev *kdev;
    void *private_data;
};

static DEFINE_MUTEX(osal_dev_lock);
static struct osal_kdev *osal_devs[OSAL_MAX_DEVS];

static int osal_fop_open(struct inode *inode, struct file *file)
{
    (void)inode;
    struct osal_kdev *kd = container_of((struct miscdevice *)file->private_data, struct osal_kdev, misc);
    struct osal_kfile *kf = (struct osal_kfile *)kzalloc(sizeof(*kf), GFP_KERNEL);
    if (!kf)
        return -ENOMEM;
    kf->kdev = kd;
    osal_fileops_t *ops = kd->owner->fops;
    if (ops && ops->open) {
        int ret = ops->open(&kf->private_data);
        if (ret != 0) {
            kfree(kf);
            // The VFS understands only errno values: anything else (a
            // media error code, a positive number) becomes -EINVAL.
            if (ret < 0 && ret >= -MAX_ERRNO)
                return ret;
            pr_err("osal: %s open failed with 0x%x\n", kd->owner->name, (unsigned int)ret);
            return -EINVAL;
        }
    }
    file->private_data = kf;
    return 0;
}
static int osal_fop_release(struct inode *inode, struct file *file)
{
    (void)inode;
    struct osal_kfile *kf = (struct osal_kfile *)file->private_data;
    osal_fileops_t *ops = kf->kdev->owner->fops;
    int ret = 0;
    if (ops && ops->release)
        ret = ops->release(kf->private_data);
    kfree(kf);
    return ret;
}

// The record travels by the command's encoding: copied in before the
// handler for write commands, out after it for read commands, with the
// encoded size. A failed copy is -EFAULT; on the way in the handler is not
// called.
static long osal_do_ioctl(struct file *file, unsigned int cmd, unsigned long arg, bool compat)
{
    struct osal_kfile *kf = (struct osal_kfile *)file->private_data;
    osal_fileops_t *ops = kf->kdev->owner->fops;
    long (*handler)(unsigned int, unsigned long, void *) = NULL;
    if (ops)
        handler = compat && ops->compat_ioctl ? ops->compat_ioctl : ops->unlocked_ioctl;
    if (!handler)
        return -ENOTTY;
    unsigned int dir = _IOC_DIR(cmd);
    unsigned int size = _IOC_SIZE(cmd);
    if (dir == _IOC_NONE || size == 0)
        return handler(cmd, arg, kf->private_data);
    unsigned char stack_buf[128];
    unsigned char *buf = stack_buf;
    if (size > sizeof(stack_buf)) {
        buf = (unsigned char *)kmalloc(size, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
    }
    long ret;
    if (dir & _IOC_WRITE) {
        if (copy_from_user(buf, (const void __user *)arg, size)) {
            ret = -EFAULT;
            goto out;
        }
    } else {
        memset(buf, 0, size);
    }
    ret = handler(cmd, (unsigned long)buf, kf->private_data);
    if ((dir & _IOC_READ) && copy_to_user((void __user *)arg, buf, size))
        ret = -EFAULT;
out:
    if (buf != stack_buf)
        kfree(buf);
    return ret;
}
static long osal_fop_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return osal_do_ioctl(file, cmd, arg, false);
}
static long osal_fop_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return osal_do_ioctl(file, cmd, arg, true);
}
// Read and write hand the user buffer through: the handler copies with
// osal_copy_to_user / osal_copy_from_user.
static ssize_t osal_fop_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct osal_kfile *kf = (struct osal_kfile *)file->private_data;
    osal_fileops_t *ops = kf->kdev->owner->fops;
    if (!ops || !ops->read)
        return -EINVAL;
    long off = (long)*ppos;
    int ret = ops->read((char *)buf, count > INT_MAX ? INT_MAX : (int)count, &off, kf->private_data);
    *ppos = off;
    return ret;
}
static ssize_t osal_fop_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    struct osal_kfile *kf = (struct osal_kfile *)file->private_data;
    osal_fileops_t *ops = kf->kdev->owner->fops;
    if (!ops || !ops->write)
        return -EINVAL;
    long off = (long)*ppos;
    int ret = ops->write((const char *)buf, count > INT_MAX ? INT_MAX : (int)count, &off, kf->private_data);
    *ppos = off;
    return ret;
}
static loff_t osal_fop_llseek(struct file *file, loff_t offset, int whence)
{
    struct osal_kfile *kf = (struct osal_kfile *)file->private_data;
    osal_fileops_t *ops = kf->kdev->owner->fops;
    if (!ops || !ops->llseek)
        return -EINVAL;
    return ops->llseek((long)offset, whence, kf->private_data);
}
static __poll_t osal_fop_poll(struct file *file, struct poll_table_struct *pt)
{
    struct osal_kfile *kf = (struct osal_kfile *)file->private_data;
    osal_fileops_t *ops = kf->kdev->owner->fops;
    if (!ops || !ops->poll)
        return 0;
    osal_poll_t p = {pt, file};
    return (__poll_t)ops->poll(&p, kf->private_data);
}
void osal_poll_wait(osal_poll_t *table, osal_wait_t *wait)
{
    if (!table || !wait || !wait->wait)
        return;
    poll_wait((struct file *)table->data, &((struct osal_wq *)wait->wait)->wq, (poll_table *)table->poll_table);
}
EXPORT_SYMBOL(osal_poll_wait);
static int osal_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct osal_kfile *kf = (struct osal_kfile *)file->private_data;
    osal_fileops_t *ops = kf->kdev->owner->fops;
    if (!ops || !ops->mmap)
        return -ENODEV;
    osal_vm_t vm = {vma};
    return ops->mmap(&vm, vma->vm_start, vma->vm_end, vma->vm_pgoff, kf->private_data);
}

static const struct file_operations osal_fops = {
    .owner = THIS_MODULE,
    .llseek = osal_fop_llseek,
    .read = osal_fop_read,
    .write = osal_fop_write,
    .poll = osal_fop_poll,
    .unlocked_ioctl = osal_fop_ioctl,
    .compat_ioctl = osal_fop_compat_ioctl,
    .mmap = osal_fop_mmap,
    .open = osal_fop_open,
    .release = osal_fop_release,
};

// Power operations: a platform device per registered device, bound to the
// abstraction's driver, whose system-sleep callbacks call the device's
// operation of the same name (none set: success). The kernel layer runs no
// hibernation restore phase, so a thaw reaches pm_restore when the device
// has no pm_thaw: that is how the media modules come back from a freeze.
static struct osal_kdev *osal_pm_kdev(struct device *dev)
{
    struct platform_device *pdev = to_platform_device(dev);
    if (pdev->id < 0 || pdev->id >= OSAL_MAX_DEVS)
        return NULL;
    return osal_devs[pdev->id];
}
static osal_pmops_t *osal_pm_of(struct device *dev, struct osal_dev **owner)
{
    struct osal_kdev *kd = osal_pm_kdev(dev);
    *owner = kd ? kd->owner : NULL;
    return kd ? kd->owner->osal_pmops : NULL;
}
#define OSAL_PM_CALL(name)                                       \
    static int osal_pm_##name(struct device *dev)                \
    {                                                            \
        struct osal_dev *owner;                                  \
        osal_pmops_t *ops = osal_pm_of(dev, &owner);             \
        return ops && ops->pm_##name ? ops->pm_##name(owner) : 0; \
    }
OSAL_PM_CALL(prepare)
OSAL_PM_CALL(suspend)
OSAL_PM_CALL(resume)
OSAL_PM_CALL(freeze)
OSAL_PM_CALL(poweroff)
OSAL_PM_CALL(restore)
OSAL_PM_CALL(suspend_late)
OSAL_PM_CALL(resume_early)
OSAL_PM_CALL(freeze_late)
OSAL_PM_CALL(thaw_early)
OSAL_PM_CALL(poweroff_late)
OSAL_PM_CALL(restore_early)
OSAL_PM_CALL(suspend_noirq)
OSAL_PM_CALL(resume_noirq)
OSAL_PM_CALL(freeze_noirq)
OSAL_PM_CALL(thaw_noirq)
OSAL_PM_CALL(poweroff_noirq)
OSAL_PM_CALL(restore_noirq)
#undef OSAL_PM_CALL
static void osal_pm_complete(struct device *dev)
{
    struct osal_dev *owner;
    osal_pmops_t *ops = osal_pm_of(dev, &owner);
    if (ops && ops->pm_complete)
        ops->pm_complete(owner);
}
static int osal_pm_thaw(struct device *dev)
{
    struct osal_dev *owner;
    osal_pmops_t *ops = osal_pm_of(dev, &owner);
    if (ops && ops->pm_thaw)
        return ops->pm_thaw(owner);
    return ops && ops->pm_restore ? ops->pm_restore(owner) : 0;
}
static const struct dev_pm_ops osal_pm_ops = {
    .prepare = osal_pm_prepare,
    .complete = osal_pm_complete,
    .suspend = osal_pm_suspend,
    .resume = osal_pm_resume,
    .freeze = osal_pm_freeze,
    .thaw = osal_pm_thaw,
    .poweroff = osal_pm_poweroff,
    .restore = osal_pm_restore,
    .suspend_late = osal_pm_suspend_late,
    .resume_early = osal_pm_resume_early,
    .freeze_late = osal_pm_freeze_late,
    .thaw_early = osal_pm_thaw_early,
    .poweroff_late = osal_pm_poweroff_late,
    .restore_early = osal_pm_restore_early,
    .suspend_noirq = osal_pm_suspend_noirq,
    .resume_noirq = osal_pm_resume_noirq,
    .freeze_noirq = osal_pm_freeze_noirq,
    .thaw_noirq = osal_pm_thaw_noirq,
    .poweroff_noirq = osal_pm_poweroff_noirq,
    .restore_noirq = osal_pm_restore_noirq,
};
static int osal_pm_probe(struct platform_device *pdev)
{
    (void)pdev;
    return 0;
}
static struct platform_driver osal_pm_driver = {
    .probe = osal_pm_probe,
    .driver = {.name = "osal_dev", .pm = &osal_pm_ops},
};

osal_dev_t *osal_createdev(const char *name)
{
    if (!name || !name[0] || strlen(name) >= OSAL_DEV_NAME_LEN)
        return NULL;
    osal_dev_t *dev = (osal_dev_t *)kzalloc(sizeof(*dev), GFP_KERNEL);
    if (!dev)
        return NULL;
    strscpy(dev->name, name, sizeof(dev->name));
    dev->minor = MISC_DYNAMIC_MINOR;
    return dev;
}
EXPORT_SYMBOL(osal_createdev);

int osal_registerdevice(osal_dev_t *dev)
{
    if (!dev || dev->dev)
        return -EINVAL;
    struct osal_kdev *kd = (struct osal_kdev *)kzalloc(sizeof(*kd), GFP_KERNEL);
    if (!kd)
        return -ENOMEM;
    kd->owner = dev;
    kd->misc.minor = dev->minor;
    kd->misc.name = dev->name;
    kd->misc.fops = &osal_fops;
    mutex_lock(&osal_dev_lock);
    int slot = -1;
    for (int i = 0; i < OSAL_MAX_DEVS; i++)
        if (!osal_devs[i]) {
            slot = i;
            break;
        }
    if (slot < 0) {
        mutex_unlock(&osal_dev_lock);
        kfree(kd);
        return -ENOSPC;
    }
    kd->slot = slot;
    osal_devs[slot] = kd;
    mutex_unlock(&osal_dev_lock);
    int ret = misc_register(&kd->misc);
    if (ret) {
        pr_err("osal: register %s failed: %d\n", dev->name, ret);
        goto fail;
    }
    kd->pdev = platform_device_register_simple("osal_dev", slot, NULL, 0);
    if (IS_ERR(kd->pdev)) {
        ret = (int)PTR_ERR(kd->pdev);
        misc_deregister(&kd->misc);
        goto fail;
    }
    dev->dev = kd;
    return 0;
fail:
    mutex_lock(&osal_dev_lock);
    osal_devs[slot] = NULL;
    mutex_unlock(&osal_dev_lock);
    kfree(kd);
    return ret;
}
EXPORT_SYMBOL(osal_registerdevice);

void osal_deregisterdevice(osal_dev_t *dev)
{
    if (!dev || !dev->dev)
        return;
    struct osal_kdev *kd = (struct osal_kdev *)dev->dev;
    platform_device_unregister(kd->pdev);
    misc_deregister(&kd->misc);
    mutex_lock(&osal_dev_lock);
    osal_devs[kd->slot] = NULL;
    mutex_unlock(&osal_dev_lock);
    kfree(kd);
    dev->dev = NULL;
}
EXPORT_SYMBOL(osal_deregisterdevice);

int osal_destroydev(osal_dev_t *dev)
{
    if (!dev)
        return -EINVAL;
    osal_deregisterdevice(dev);
    kfree(dev);
    return 0;
}
EXPORT_SYMBOL(osal_destroydev);

int quintrel_dev_init(void) { return platform_driver_register(&osal_pm_driver); }
void quintrel_dev_exit(void)
{
    for (int i = 0; i < OSAL_MAX_DEVS; i++)
        if (osal_devs[i]) {
            pr_warn("osal: device %s still registered at unload\n", osal_devs[i]->owner->name);
            osal_deregisterdevice(osal_devs[i]->owner);
        }
    platform_driver_unregister(&osal_pm_driver);
}

// ---------------------------------------------------------------- proc
struct osal_kproc {
    osal_proc_entry_t entry;
    struct proc_dir_entry *pde;
    struct osal_kproc *parent;  // null: the abstraction's directory or the root
    bool root;
    bool is_dir;
    struct mutex show_lock;  // one show at a time: the entry holds the seq file
    struct list_head node;
};
static LIST_HEAD(osal_procs);
static DEFINE_MUTEX(osal_proc_lock);
static struct proc_dir_entry *osal_umap_dir;

static int osal_proc_show(struct seq_file *m, void *v)
{
    (void)v;
    struct osal_kproc *kp = (struct osal_kproc *)m->private_data;
    if (!kp->entry.read)
        return 0;
    mutex_lock(&kp->show_lock);
    kp->entry.seqfile = m;
    int ret = kp->entry.read(&kp->entry);
    kp->entry.seqfile = NULL;
    mutex_unlock(&kp->show_lock);
    return ret < 0 ? ret : 0;
}
static int osal_proc_open(struct inode *inode, struct file *file)
{
    struct osal_kproc *kp = (struct osal_kproc *)PDE_DATA(inode);
    if (kp->entry.open) {
        int ret = kp->entry.open(&kp->entry);
        if (ret)
            return ret < 0 && ret >= -MAX_ERRNO ? ret : -EINVAL;
    }
    return single_open(file, osal_proc_show, kp);
}
static ssize_t osal_proc_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    struct osal_kproc *kp = (struct osal_kproc *)m->private_data;
    if (!kp->entry.write)
        return -EINVAL;
    long long pos = *ppos;
    int ret = kp->entry.write(&kp->entry, (const char *)buf, count > INT_MAX ? INT_MAX : (int)count, &pos);
    if (ret > 0)
        *ppos = pos;
    return ret;
}
static const struct proc_ops osal_proc_ops = {
    .proc_open = osal_proc_open,
    .proc_read = seq_read,
    .proc_write = osal_proc_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

static struct osal_kproc *osal_proc_new(const char *name, osal_proc_entry_t *parent, bool root, bool dir,
                                       umode_t mode = 0644)
{
    if (!name || !name[0] || strlen(name) >= sizeof(((osal_proc_entry_t *)0)->name))
        return NULL;
    struct osal_kproc *kp = (struct osal_kproc *)kzalloc(sizeof(*kp), GFP_KERNEL);
    if (!kp)
        return NULL;
    strscpy(kp->entry.name, name, sizeof(kp->entry.name));
    mutex_init(&kp->show_lock);
    kp->parent = parent ? container_of(parent, struct osal_kproc, entry) : NULL;
    kp->root = root;
    kp->is_dir = dir;
    struct proc_dir_entry *pdir = root ? NULL : kp->parent ? kp->parent->pde : osal_umap_dir;
    if (dir)
        kp->pde = proc_mkdir(name, pdir);
    else
        kp->pde = proc_create_data(name, mode, pdir, &osal_proc_ops, kp);
    if (!kp->pde) {
        kfree(kp);
        return NULL;
    }
    kp->entry.proc_dir_entry = kp->pde;
    kp->entry.parent = kp->parent;
    mutex_lock(&osal_proc_lock);
    list_add(&kp->node, &osal_procs);
    mutex_unlock(&osal_proc_lock);
    return kp;
}
osal_proc_entry_t *osal_create_proc_entry(const char *name, osal_proc_entry_t *parent)
{
    struct osal_kproc *kp = osal_proc_new(name, parent, false, false);
    return kp ? &kp->entry : NULL;
}
EXPORT_SYMBOL(osal_create_proc_entry);
osal_proc_entry_t *osal_create_proc_entry_mode(const char *name, osal_proc_entry_t *parent, unsigned int mode)
{
    struct osal_kproc *kp = osal_proc_new(name, parent, false, false, (umode_t)(mode & 0777));
    return kp ? &kp->entry : NULL;
}
EXPORT_SYMBOL(osal_create_proc_entry_mode);
osal_proc_entry_t *osal_create_proc_entry_root(const char *name)
{
    struct osal_kproc *kp = osal_proc_new(name, NULL, true, false);
    return kp ? &kp->entry : NULL;
}
EXPORT_SYMBOL(osal_create_proc_entry_root);
osal_proc_entry_t *osal_proc_mkdir(const char *name, osal_proc_entry_t *parent)
{
    struct osal_kproc *kp = osal_proc_new(name, parent, false, true);
    return kp ? &kp->entry : NULL;
}
EXPORT_SYMBOL(osal_proc_mkdir);

static void osal_proc_remove(const char *name, struct osal_kproc *parent, bool root)
{
    struct osal_kproc *found = NULL, *kp;
    mutex_lock(&osal_proc_lock);
    list_for_each_entry(kp, &osal_procs, node) {
        if (kp->parent == parent && kp->root == root && strcmp(kp->entry.name, name) == 0) {
            found = kp;
            list_del(&kp->node);
            break;
        }
    }
    mutex_unlock(&osal_proc_lock);
    if (!found)
        return;
    proc_remove(found->pde);  // waits for shows and writes in flight
    kfree(found);
}
void osal_remove_proc_entry(const char *name, osal_proc_entry_t *parent)
{
    if (name)
        osal_proc_remove(name, parent ? container_of(parent, struct osal_kproc, entry) : NULL, false);
}
EXPORT_SYMBOL(osal_remove_proc_entry);
void osal_remove_proc_entry_root(const char *name)
{
    if (name)
        osal_proc_remove(name, NULL, true);
}
EXPORT_SYMBOL(osal_remove_proc_entry_root);

int osal_seq_printf(void *seqfile, const char *fmt, ...)
{
    if (!seqfile)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    seq_vprintf((struct seq_file *)seqfile, fmt, ap);
    va_end(ap);
    return 0;
}
EXPORT_SYMBOL(osal_seq_printf);

int quintrel_proc_init(void)
{
    osal_umap_dir = proc_mkdir("umap", NULL);
    return osal_umap_dir ? 0 : -ENOMEM;
}
void quintrel_proc_exit(void)
{
    for (;;) {
        struct osal_kproc *kp = NULL;
        mutex_lock(&osal_proc_lock);
        if (!list_empty(&osal_procs)) {
            kp = list_first_entry(&osal_procs, struct osal_kproc, node);
            list_del(&kp->node);
        }
        mutex_unlock(&osal_proc_lock);
        if (!kp)
            break;
        proc_remove(kp->pde);
        kfree(kp);
    }
    proc_remove(osal_umap_dir);
    osal_umap_dir = NULL;
}

// ---------------------------------------------------------------- user memory and the current task
unsigned long osal_copy_from_user(void *to, const void *from, unsigned long n)
{
    return copy_from_user(to, (const void __user *)from, n);
}
EXPORT_SYMBOL(osal_copy_from_user);
unsigned long osal_copy_to_user(void *to, const void *from, unsigned long n)
{
    return copy_to_user((void __user *)to, from, n);
}
EXPORT_SYMBOL(osal_copy_to_user);
int osal_access_ok(int type, const void *addr, unsigned long size)
{
    (void)type;
    return access_ok(addr, size) ? 1 : 0;
}
EXPORT_SYMBOL(osal_access_ok);
int osal_get_current_pid(void) { return current->pid; }
EXPORT_SYMBOL(osal_get_current_pid);
int osal_get_current_tgid(void) { return current->tgid; }
EXPORT_SYMBOL(osal_get_current_tgid);
const char *osal_get_current_name(void) { return current->comm; }
EXPORT_SYMBOL(osal_get_current_name);
