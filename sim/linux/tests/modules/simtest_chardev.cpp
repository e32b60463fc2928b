// A character device for the layer's end-to-end tests: "/dev/simtest_chr"
// queues written bytes in a kfifo for readers (blocking or not), reports
// them through poll, answers ioctls and maps one page with mmap. Each open
// gets an id from an IDR. The device's "queued" attribute and
// /proc/simtest_chr report the fifo's fill level.
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/idr.h>
#include <linux/kfifo.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/sysfs.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "simtest_chardev.h"

// Moves bytes from write() and a timer through one kfifo to read(), with one wait queue that tells
// sleeping readers and pollers about changes. The reading side runs under s_lock and the writing
// side under s_fifo_lock; a reset takes both, in that order. Readers sleep without s_lock and test
// the fifo again once they hold it. The page offered by mmap is separate from the fifo and is
// filled by an ioctl. Init sets things up in steps that its error labels undo, and exit begins its
// teardown with the timer.
static unsigned int fifo_size = 64;
module_param(fifo_size, uint, 0444);
static int verbose;
module_param(verbose, int, 0644);
// Permission 0 gives this parameter no sysfs file, unlike the two above.
static int internal_only;
module_param(internal_only, int, 0);

static dev_t s_devt;
static struct cdev s_cdev;
static struct kclass *s_class;
static struct device *s_dev;
static DECLARE_WAIT_QUEUE_HEAD(s_wq);
static DEFINE_MUTEX(s_lock);
static DEFINE_SPINLOCK(s_fifo_lock);
static struct kfifo s_fifo;
static unsigned long s_page;
static DEFINE_IDR(s_opens);
static struct timer_list s_timer;

struct simtest_chr_file {
    int id;
};

static int simtest_chr_open(struct inode *inode, struct file *file)
{
    (void)inode;
    struct simtest_chr_file *f = (struct simtest_chr_file *)kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f)
        return -ENOMEM;
    mutex_lock(&s_lock);
    // Ids start at 1, and an end of 0 means no upper limit. Cyclic allocation moves on past freed
    // ids: after open 1 is closed, the next open gets 2.
    int id = idr_alloc_cyclic(&s_opens, f, 1, 0, GFP_KERNEL);
    mutex_unlock(&s_lock);
    if (id < 0) {
        kfree(f);
        return id;
    }
    f->id = id;
    file->private_data = f;
    if (verbose)
        pr_info("simtest_chr: open %d\n", id);
    return 0;
}

static int simtest_chr_release(struct inode *inode, struct file *file)
{
    (void)inode;
    struct simtest_chr_file *f = (struct simtest_chr_file *)file->private_data;
    mutex_lock(&s_lock);
    // Removed before the kfree, so the IDR never holds a pointer to freed memory.
    idr_remove(&s_opens, (unsigned long)f->id);
    mutex_unlock(&s_lock);
    kfree(f);
    return 0;
}

static ssize_t simtest_chr_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    (void)pos;
    for (;;) {
        mutex_lock(&s_lock);
        // The break leaves the loop with s_lock still held. The copy below depends on that, since
        // the kfifo allows only one reader at a time.
        if (!kfifo_is_empty(&s_fifo))
            break;
        mutex_unlock(&s_lock);
        if (file->f_flags & O_NONBLOCK)
            return -EAGAIN;
        // The condition is tested without s_lock, so another reader may empty the fifo first; the
        // loop then tests again under the lock. A signal ends the wait with -ERESTARTSYS.
        if (wait_event_interruptible(s_wq, !kfifo_is_empty(&s_fifo)))
            return -ERESTARTSYS;
    }
    unsigned int copied = 0;
    int rc = kfifo_to_user(&s_fifo, buf, count, &copied);
    mutex_unlock(&s_lock);
    // Reading made room, which matters to pollers waiting for EPOLLOUT; write() itself does not
    // wait for room.
    wake_up_interruptible(&s_wq);
    return rc && !copied ? rc : (ssize_t)copied;
}

// Writers (this and the timer) share the fifo's writer side under the
// spin lock, so the user copy is made first.
static ssize_t simtest_chr_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    (void)file;
    (void)pos;
    // Bounds the kernel buffer by the fifo size, not by the caller: with fifo_size 64, a write of
    // 100 bytes takes at most 64.
    if (count > fifo_size)
        count = fifo_size;
    if (!count)
        return 0;
    u8 *tmp = (u8 *)kmalloc(count, GFP_KERNEL);
    if (!tmp)
        return -ENOMEM;
    // copy_from_user returns the number of bytes it could not copy, so got is the part that
    // arrived: 10 requested with 3 left over gives 7. Only a got of 0 becomes -EFAULT.
    size_t got = count - copy_from_user(tmp, buf, count);
    unsigned int done = got ? kfifo_in_spinlocked(&s_fifo, tmp, (unsigned int)got, &s_fifo_lock) : 0;
    kfree(tmp);
    if (done)
        wake_up_interruptible(&s_wq);
    if (!got)
        return -EFAULT;
    // With 60 of 64 bytes queued, a write of 10 stores 4 and returns 4. A full fifo gives -EAGAIN
    // even without O_NONBLOCK.
    return done ? (ssize_t)done : -EAGAIN;
}

static __poll_t simtest_chr_poll(struct file *file, poll_table *wait)
{
    // Joins the wait queue before testing the fifo, so that a change between the two steps still
    // wakes the poller.
    poll_wait(file, &s_wq, wait);
    __poll_t mask = 0;
    if (!kfifo_is_empty(&s_fifo))
        mask |= EPOLLIN | EPOLLRDNORM;
    if (kfifo_avail(&s_fifo))
        mask |= EPOLLOUT | EPOLLWRNORM;
    return mask;
}

// Runs in softirq context: the fifo's writer side is shared with write(),
// so the spin lock serialises the two writers.
static void simtest_chr_timer(struct timer_list *t)
{
    (void)t;
    unsigned char c = '!';
    kfifo_in_spinlocked(&s_fifo, &c, 1, &s_fifo_lock);
    wake_up_interruptible(&s_wq);
}

static long simtest_chr_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct simtest_chr_file *f = (struct simtest_chr_file *)file->private_data;
    void __user *uarg = (void __user *)arg;
    u32 v;
    switch (cmd) {
    case SIMTEST_CHR_GET_INFO: {
        struct simtest_chr_info info;
        info.open_id = (u32)f->id;
        info.queued = kfifo_len(&s_fifo);
        // Taken from the fifo, not the parameter: kfifo rounds its size up to a power of two, so a
        // fifo_size of 100 is reported as 128.
        info.fifo_size = kfifo_size(&s_fifo);
        return copy_to_user(uarg, &info, sizeof(info)) ? -EFAULT : 0;
    }
    case SIMTEST_CHR_FILL:
        if (get_user(v, (u32 __user *)uarg))
            return -EFAULT;
        for (unsigned long i = 0; i < PAGE_SIZE; i++)
            ((u8 *)s_page)[i] = (u8)(v + i);
        return 0;
    case SIMTEST_CHR_RESET:
        mutex_lock(&s_lock);
        // s_lock keeps readers out and the spin lock keeps writers out. Bottom halves must be off
        // because the timer callback takes the same spin lock in softirq context and could
        // otherwise deadlock on this CPU.
        spin_lock_bh(&s_fifo_lock);
        kfifo_reset(&s_fifo);
        spin_unlock_bh(&s_fifo_lock);
        mutex_unlock(&s_lock);
        wake_up_interruptible(&s_wq);
        return 0;
    case SIMTEST_CHR_LATER:
        if (get_user(v, (u32 __user *)uarg))
            return -EFAULT;
        // There is one timer for the whole device. A second request before expiry moves the
        // pending timer, so the two together queue a single '!'.
        mod_timer(&s_timer, jiffies + msecs_to_jiffies(v));
        return 0;
    default:
        return -ENOTTY;
    }
}

static int simtest_chr_mmap(struct file *file, struct vm_area_struct *vma)
{
    (void)file;
    unsigned long size = vma->vm_end - vma->vm_start;
    // s_page is a single page, so a larger range would expose the physical memory behind it.
    if (vma->vm_pgoff != 0 || size > PAGE_SIZE)
        return -EINVAL;
    vma->vm_flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
    return remap_pfn_range(vma, vma->vm_start, virt_to_phys((void *)s_page) >> PAGE_SHIFT, size,
                           vma->vm_page_prot);
}

static const struct file_operations s_fops = {
    .owner = THIS_MODULE,
    .read = simtest_chr_read,
    .write = simtest_chr_write,
    .poll = simtest_chr_poll,
    .unlocked_ioctl = simtest_chr_ioctl,
    .mmap = simtest_chr_mmap,
    .open = simtest_chr_open,
    .release = simtest_chr_release,
};

static ssize_t queued_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    (void)dev;
    (void)attr;
    return sysfs_emit(buf, "%u\n", kfifo_len(&s_fifo));
}
static DEVICE_ATTR_RO(queued);

static int simtest_chr_proc_show(struct seq_file *m, void *v)
{
    (void)v;
    seq_printf(m, "queued %u\n", kfifo_len(&s_fifo));
    return 0;
}

// The labels at the end run in reverse order of setup, so a failing step jumps to the label that
// undoes the step before it. A new step needs its label at the matching place, and its undo in the
// exit function too.
static int __init simtest_chardev_init(void)
{
    int rc = kfifo_alloc(&s_fifo, fifo_size, GFP_KERNEL);
    if (rc)
        return rc;
    s_page = get_zeroed_page(GFP_KERNEL);
    if (!s_page) {
        rc = -ENOMEM;
        goto free_fifo;
    }
    rc = alloc_chrdev_region(&s_devt, 0, 1, "simtest_chr");
    if (rc)
        goto free_page;
    cdev_init(&s_cdev, &s_fops);
    s_cdev.owner = THIS_MODULE;
    rc = cdev_add(&s_cdev, s_devt, 1);
    if (rc)
        goto free_region;
    s_class = class_create(THIS_MODULE, "simtest_chr");
    if (IS_ERR(s_class)) {
        rc = (int)PTR_ERR(s_class);
        goto del_cdev;
    }
    s_dev = device_create(s_class, NULL, s_devt, NULL, "simtest_chr");
    if (IS_ERR(s_dev)) {
        rc = (int)PTR_ERR(s_dev);
        goto destroy_class;
    }
    rc = device_create_file(s_dev, &dev_attr_queued);
    if (rc)
        goto destroy_device;
    if (!proc_create_single_data("simtest_chr", 0444, NULL, simtest_chr_proc_show, NULL)) {
        rc = -ENOMEM;
        goto remove_file;
    }
    timer_setup(&s_timer, simtest_chr_timer, 0);
    return 0;

remove_file:
    device_remove_file(s_dev, &dev_attr_queued);
destroy_device:
    device_destroy(s_class, s_devt);
destroy_class:
    class_destroy(s_class);
del_cdev:
    cdev_del(&s_cdev);
free_region:
    unregister_chrdev_region(s_devt, 1);
free_page:
    free_page(s_page);
free_fifo:
    kfifo_free(&s_fifo);
    return rc;
}

static void __exit simtest_chardev_exit(void)
{
    // Waits for a running callback to end, since the callback writes to the fifo that is freed
    // below.
    del_timer_sync(&s_timer);
    remove_proc_entry("simtest_chr", NULL);
    device_remove_file(s_dev, &dev_attr_queued);
    device_destroy(s_class, s_devt);
    class_destroy(s_class);
    cdev_del(&s_cdev);
    unregister_chrdev_region(s_devt, 1);
    free_page(s_page);
    kfifo_free(&s_fifo);
    idr_destroy(&s_opens);
}

module_init(simtest_chardev_init);
module_exit(simtest_chardev_exit);
MODULE_LICENSE("GPL");
