// Retrieval accelerator driver "pellary_kelmont": the instance's node,
// open (binding the caller to the SMMU cores), mmap of the engine
// registers, completion interrupts turned into scheduler events or poll
// wake-ups, idle power through the low-power processor, and the clock and
// reset sequences of probe, remove and system sleep.
#include <linux/atomic.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

#include "cadwenor.h"
#include "marlusk.h"
#include "kelmont_internal.h"

// Runs one engine per instance, with most state in arrays indexed by devid beside the per-device
// record. Opening the node claims the instance for one process, binds its address space and wakes
// the engine; that process can then map the registers. A completion interrupt queues a work item,
// which sends the scheduler an event or, after the control-mode ioctl, raises a flag that poll
// consumes. The work also lowers a task count and restarts the idle timer, which requests the idle
// state once the count is zero. Remove stops interrupt, work and timer before it touches the
// hardware or the mappings.
#define KELMONT_RST_CTRL_BASE 0xC90C0000ULL
#define KELMONT_RST_STA_BASE 0xC90C5000ULL
#define KELMONT_ENG_CTRL_BASE 0xC9E04000ULL
#define KELMONT_SMMU_CTRL_BASE 0xC9E03000ULL
#define KELMONT_ENG_REGS_BASE 0xC9C00000ULL
#define KELMONT_MSG_INT_BASE 0xFA6FA000ULL
#define KELMONT_MMAP_ENG_MAX 0x100000UL
#define KELMONT_MINORS 255U

// Equal offsets belong to different windows: 0x658 written in the control window enables the
// clock, while 0x658 read in the status window reports it. The hard reset registers at 0xC28 work
// the same way.
#define KELMONT_CLK_EN 0x658U
#define KELMONT_CLK_DIS 0x65CU
#define KELMONT_CLK_STA 0x658U
#define KELMONT_HRST_ASSERT 0xC28U
#define KELMONT_HRST_RELEASE 0xC2CU
#define KELMONT_HRST_STA 0xC28U
#define KELMONT_SRST 0x0U
#define KELMONT_SRST_DONE 0x1A00U
#define KELMONT_INT_STATUS 0x224U
#define KELMONT_RESULT_HI 0x228U
#define KELMONT_RESULT_LO 0x22CU
#define KELMONT_INT_CLEAR 0x34U
#define KELMONT_MSG_ACK 0x50U

static const char *const kelmont_node_name[KELMONT_DEV_NUM] = {"kelmont_ip", "kelmont_ip_p1"};

// Module-wide state per instance.
static struct kclass *kelmont_class[KELMONT_DEV_NUM];
// 0 sends completions to the scheduler, 1 wakes poll instead. Release clears it, so the next owner
// starts with events.
static atomic_t kelmont_ctrl_mode[KELMONT_DEV_NUM];
static atomic_t kelmont_int_flag[KELMONT_DEV_NUM];
static void __iomem *kelmont_eng_regs[KELMONT_DEV_NUM];
static void __iomem *kelmont_msg_int[KELMONT_DEV_NUM];
// The state the driver assumes: 1 awake, 0 idle. After probe it changes only under the idle lock.
static int kelmont_power_state[KELMONT_DEV_NUM] = {1, 1};
// Process context takes these with the _bh variants, because the idle timer takes the same lock in
// softirq context and could otherwise spin against the code it interrupted.
static spinlock_t kelmont_idle_lock[KELMONT_DEV_NUM];
// Tasks counted as in flight: raised by open and the quit-idle ioctl, lowered by a completion. The
// timer requests idle only at exactly zero.
static atomic_t kelmont_task_cnt[KELMONT_DEV_NUM];
static struct timer_list kelmont_idle_timer[KELMONT_DEV_NUM];
static wait_queue_head_t kelmont_wq[KELMONT_DEV_NUM];
static struct work_struct kelmont_int_work[KELMONT_DEV_NUM];

// For devid 1 the engine base 0xC9C00000 becomes 0x80C9C00000. The offset constant is 64-bit, so
// the product isn't cut to 32 bits.
static u64 kelmont_phys(u64 base, u32 devid) { return base + devid * KELMONT_INST_OFFSET; }

static void kelmont_write(void __iomem *base, u32 off, u32 v)
{
    wmb();
    writel(v, (u8 __iomem *)base + off);
}

static u32 kelmont_read(void __iomem *base, u32 off)
{
    u32 v = readl((const u8 __iomem *)base + off);
    rmb();
    return v;
}

// ---------------------------------------------------------------- idle power
static void kelmont_lp_send(u32 devid, u8 req)
{
    // The cast keeps the low byte, 0xFA. The timer and the quit-idle path call this with a
    // spinlock held, so nothing here may sleep. A failed send is logged and not reported to the
    // caller.
    int ret = hal_kernel_send_ipc_to_lp_async(devid, 9, (u8)0xFFFFFFFA, &req, 1);
    if (ret != 0)
        kelmont_err("send lp request %u failed, devid %u, ret %d", req, devid, ret);
}

// Caller holds the instance's idle lock.
static void kelmont_quit_idle_locked(u32 devid)
{
    // The request goes out only on the change from idle to awake, while the count rises on every
    // call. One lock over both keeps the timer from seeing zero between wake-up and increment.
    if (kelmont_power_state[devid] == 0) {
        kelmont_lp_send(devid, KELMONT_LP_LEAVE_IDLE);
        kelmont_power_state[devid] = 1;
    }
    atomic_inc(&kelmont_task_cnt[devid]);
}

static void kelmont_quit_idle(u32 devid)
{
    spin_lock_bh(&kelmont_idle_lock[devid]);
    kelmont_quit_idle_locked(devid);
    spin_unlock_bh(&kelmont_idle_lock[devid]);
}

// Restarts the idle period and gives back one task. At HZ 250, 750 jiffies keep the engine awake
// for three seconds after the latest completion; another completion within that time moves the
// deadline on.
static void kelmont_task_finished(u32 devid)
{
    spin_lock_bh(&kelmont_idle_lock[devid]);
    mod_timer(&kelmont_idle_timer[devid], jiffies + KELMONT_IDLE_JIFFIES);
    atomic_dec(&kelmont_task_cnt[devid]);
    spin_unlock_bh(&kelmont_idle_lock[devid]);
}

// Runs in softirq context, so the plain lock is enough. While a task is still counted it does
// nothing and doesn't re-arm itself; the next completion starts the timer again. The power check
// keeps a second expiry from repeating the request.
static void kelmont_idle_timer_fn(struct timer_list *t)
{
    // The timer's address gives the instance. The test knows two instances only, so a larger
    // KELMONT_DEV_NUM needs another lookup here and in the interrupt work.
    u32 devid = t == &kelmont_idle_timer[1] ? 1 : 0;
    spin_lock(&kelmont_idle_lock[devid]);
    if (atomic_read(&kelmont_task_cnt[devid]) == 0 && kelmont_power_state[devid] == 1) {
        kelmont_lp_send(devid, KELMONT_LP_ENTER_IDLE);
        kelmont_power_state[devid] = 0;
    }
    spin_unlock(&kelmont_idle_lock[devid]);
}

// ---------------------------------------------------------------- events
static int kelmont_submit_event(u32 devid, u32 status, u64 result)
{
    pid_t pid = READ_ONCE(kelmont_owner_pid[devid]);
    if (pid <= 0)
        return -1;
    u8 msg[KELMONT_EVENT_MSG_LEN] = {};
    u8 event[DVPP_SCHED_EVENT_SIZE] = {};
    // Message layout: library name in bytes 0 to 31, kernel name in 32 to 63, status at 64, devid
    // at 68, result at 72 to 79. The rest of the 128 bytes stays zero from the initialiser.
    strscpy((char *)msg, KELMONT_KERNEL_LIB, 32);
    strscpy((char *)msg + 32, KELMONT_KERNEL_NAME, 32);
    memcpy(msg + 64, &status, 4);
    memcpy(msg + 68, &devid, 4);
    memcpy(msg + 72, &result, 8);
    u32 upid = (u32)pid, id = KELMONT_EVENT_ID, len = KELMONT_EVENT_MSG_LEN;
    u64 addr = (u64)(uintptr_t)msg;
    memcpy(event + DVPP_EVENT_PID_OFF, &upid, 4);
    memcpy(event + DVPP_EVENT_ID_OFF, &id, 4);
    memcpy(event + DVPP_EVENT_MSG_LEN_OFF, &len, 4);
    memcpy(event + DVPP_EVENT_MSG_OFF, &addr, 8);
    int ret = sched_submit_event(devid, event);
    if (ret != 0)
        kelmont_err("submit kernel event error ret:%d", ret);
    return ret;
}

static void kelmont_int_clear(u32 devid, u32 status)
{
    // Writes back the status bits that were read, then acknowledges the message interrupt. The
    // barrier keeps the acknowledge from overtaking the clear.
    kelmont_write(kelmont_eng_regs[devid], KELMONT_INT_CLEAR, status);
    mb();
    kelmont_write(kelmont_msg_int[devid], KELMONT_MSG_ACK, 2);
}

// Runs from the workqueue, outside hard interrupt context, so it can take the _bh idle lock. Work
// already pending isn't queued twice, so one run may stand for several interrupts.
static void kelmont_int_work_fn(struct work_struct *work)
{
    u32 devid = work == &kelmont_int_work[1] ? 1 : 0;
    void __iomem *regs = kelmont_eng_regs[devid];
    if (atomic_read(&kelmont_ctrl_mode[devid])) {
        // The flag is set before the wake-up, because the woken poll tests it and would go back to
        // sleep on zero. This branch leaves the clear and acknowledge registers alone; both lie in
        // windows the owner can map.
        atomic_set(&kelmont_int_flag[devid], 1);
        wake_up_interruptible(&kelmont_wq[devid]);
        if (kelmont_read(regs, KELMONT_INT_STATUS) & 0x7)
            kelmont_task_finished(devid);
        return;
    }
    u32 status = kelmont_read(regs, KELMONT_INT_STATUS);
    if (status & 0x7)
        kelmont_task_finished(devid);
    // Bit 0 is tested first and wins: status 0x3 is reported as success. The result joins two
    // 32-bit registers, so a high word of 0x1 and a low word of 0x80000000 give 0x180000000. It is
    // read before the status is cleared.
    if (status & 0x1) {
        u64 result = (u64)kelmont_read(regs, KELMONT_RESULT_HI) << 32 | kelmont_read(regs, KELMONT_RESULT_LO);
        if (kelmont_submit_event(devid, 0, result) != 0)
            kelmont_err("!!!submit_event failed, devid %u, int_status %u", devid, status);
        kelmont_int_clear(devid, status);
    } else if (status & 0x4) {
        // nothing more
    } else if (status & 0x2) {
        kelmont_err("int ip err mask, int_status %u", status);
        if (kelmont_submit_event(devid, 1, 0) != 0)
            kelmont_err("!!!submit_event failed, devid %u, int_status %u", devid, status);
        kelmont_int_clear(devid, status);
    } else {
        kelmont_write(kelmont_msg_int[devid], KELMONT_MSG_ACK, 2);
        kelmont_info("int ip no value");
    }
}

// Only queues the work, since a _bh lock mustn't be taken in hard interrupt context. The record
// given to request_irq selects the instance.
static irqreturn_t kelmont_irq_handler(int irq, void *data)
{
    (void)irq;
    struct kelmont_dev *kdev = (struct kelmont_dev *)data;
    queue_work(system_wq, &kelmont_int_work[kdev->devid]);
    return IRQ_HANDLED;
}

// ---------------------------------------------------------------- file operations
static int kelmont_get_devid(struct file *filp, u32 *devid)
{
    if (!filp) {
        kelmont_err("filp is null");
        return -1;
    }
    struct kelmont_dev *kdev = (struct kelmont_dev *)filp->private_data;
    if (!kdev) {
        kelmont_err("devid is null");
        return -1;
    }
    if (kdev->devid >= KELMONT_DEV_NUM) {
        kelmont_err("invalid devid %u", kdev->devid);
        return -1;
    }
    *devid = kdev->devid;
    return 0;
}

static int kelmont_ip_open(struct inode *inode, struct file *filp)
{
    kelmont_info("kelmont_ip_open");
    struct kelmont_dev *kdev = inode && inode->i_cdev ? container_of(inode->i_cdev, struct kelmont_dev, cdev) : NULL;
    if (!kdev) {
        kelmont_err("kelmont_dev input is NULL!");
        return -1;
    }
    // Binding refuses a second owner. It comes before the power state is reset, because a refused
    // open must not disturb the running owner's task count.
    if (kelmont_bind_process(kdev) != 0)
        return -1;
    filp->private_data = kdev;
    u32 devid = kdev->devid;
    spin_lock_bh(&kelmont_idle_lock[devid]);
    // Marking the engine idle first forces a leave-idle request, whatever state was assumed
    // before. The count restarts at 0 and becomes 1, which holds off the timer until a completion
    // brings it back to zero.
    kelmont_power_state[devid] = 0;
    atomic_set(&kelmont_task_cnt[devid], 0);
    kelmont_quit_idle_locked(devid);
    spin_unlock_bh(&kelmont_idle_lock[devid]);
    kelmont_info("kelmont_ip_open success!");
    return 0;
}

// Runs when the last reference to the open file goes. It frees the instance for another process
// but leaves the address space binding listed, so the same process can open again without binding
// anew. The binding ends with the address space or the instance.
static int kelmont_ip_release(struct inode *inode, struct file *filp)
{
    (void)inode;
    u32 devid;
    if (kelmont_get_devid(filp, &devid) != 0) {
        kelmont_err("get devid failed");
        return -1;
    }
    mutex_lock(&pid_mutex);
    kelmont_owner_pid[devid] = 0;
    mutex_unlock(&pid_mutex);
    atomic_set(&kelmont_ctrl_mode[devid], 0);
    kelmont_info("kelmont_ip_close %u", devid);
    return 0;
}

// The page offset selects the window and isn't added to the address: 0 maps the engine registers,
// up to 1 MiB, and any other value maps the message page. With 4 KiB pages, file offset 0x1000
// gives vm_pgoff 1 and so the message page from its start.
static int kelmont_mmap(struct file *filp, struct vm_area_struct *vma)
{
    u32 devid;
    if (kelmont_get_devid(filp, &devid) != 0 || !vma) {
        kelmont_err("kelmont_mmap invalid para");
        return -EINVAL;
    }
    unsigned long len = vma->vm_end - vma->vm_start;
    u64 base;
    if (vma->vm_pgoff == 0) {
        if (len > KELMONT_MMAP_ENG_MAX) {
            kelmont_err("kelmont_mmap invalid para");
            return -EINVAL;
        }
        base = kelmont_phys(KELMONT_ENG_REGS_BASE, devid);
    } else {
        if (len > PAGE_SIZE) {
            kelmont_err("kelmont_mmap invalid para");
            return -EINVAL;
        }
        base = kelmont_phys(KELMONT_MSG_INT_BASE, devid);
    }
    vma->vm_flags |= VM_IO | VM_DONTEXPAND | VM_DONTDUMP;
    vma->vm_flags &= ~(VM_EXEC | VM_MAYEXEC);
    vma->vm_page_prot = pgprot_device(pgprot_noncached(vma->vm_page_prot));
    vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) & ~SIM_PGPROT_EXEC);
    if (io_remap_pfn_range(vma, vma->vm_start, base >> PAGE_SHIFT, len, vma->vm_page_prot) != 0) {
        kelmont_err("map failed ! ");
        return -EINVAL;
    }
    return 0;
}

static __poll_t kelmont_poll(struct file *filp, poll_table *wait)
{
    u32 devid;
    if (!wait) {
        kelmont_err("poll err: wait is null");
        return 0;
    }
    if (kelmont_get_devid(filp, &devid) != 0) {
        kelmont_err("poll err: get devid failed");
        return 0;
    }
    // Joining the wait queue before testing the flag means a completion in between still wakes the
    // caller. The compare-and-exchange tests and clears in one step, so a raised flag is reported
    // to one poller only.
    poll_wait(filp, &kelmont_wq[devid], wait);
    if (atomic_cmpxchg(&kelmont_int_flag[devid], 1, 0) == 1)
        return EPOLLPRI;
    return 0;
}

static long kelmont_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    u32 devid;
    if (kelmont_get_devid(filp, &devid) != 0)
        return -EINVAL;
    if (_IOC_TYPE(cmd) != KELMONT_IOC_MAGIC) {
        kelmont_err("command type [%c] error!", _IOC_TYPE(cmd));
        return -ENOTTY;
    }
    struct kelmont_dev *kdev = (struct kelmont_dev *)filp->private_data;
    switch (cmd) {
    case KELMONT_IOC_SOFT_RST_ASSERT:
        kelmont_write(kdev->eng_ctrl, KELMONT_SRST, 1);
        return 0;
    case KELMONT_IOC_SOFT_RST_RELEASE:
        kelmont_write(kdev->eng_ctrl, KELMONT_SRST, 0);
        return 0;
    case KELMONT_IOC_RD_SOFT_RST_STA: {
        if (arg == 0) {
            kelmont_err("kelmont_ioc_rd_soft_rst_sta arg is 0!");
            return -EFAULT;
        }
        u32 sta = kelmont_read(kdev->eng_ctrl, KELMONT_SRST_DONE);
        if (copy_to_user((void __user *)arg, &sta, sizeof(sta)) != 0) {
            kelmont_err("copy soft reset status failed");
            return -EFAULT;
        }
        return 0;
    }
    case KELMONT_IOC_CTRL_MODE:
        atomic_set(&kelmont_ctrl_mode[devid], 1);
        return 0;
    case KELMONT_IOC_QUIT_IDLE:
        // Raises the task count even when the engine is already awake, which holds off idle until
        // completions have brought the count back to zero.
        kelmont_quit_idle(devid);
        return 0;
    default:
        kelmont_err("UNKNOWN ioctl cmd 0x%x.", cmd);
        return -ENOTTY;
    }
}

static const struct file_operations kelmont_fops = {
    .owner = THIS_MODULE,
    .poll = kelmont_poll,
    .unlocked_ioctl = kelmont_ioctl,
    .mmap = kelmont_mmap,
    .open = kelmont_ip_open,
    .release = kelmont_ip_release,
};

// ---------------------------------------------------------------- sequences
static int kelmont_poll_bit(void __iomem *base, u32 off, u32 bit, bool set, u32 tries, const char *what)
{
    // Reads before it sleeps, so a bit already in the wanted state costs no delay. With 300 tries
    // it waits at least 300 ms before -ETIMEDOUT. Callers must be able to sleep.
    for (u32 i = 0; i < tries; i++) {
        bool now = (kelmont_read(base, off) & bit) != 0;
        if (now == set)
            return 0;
        msleep(1);
    }
    kelmont_err("%s timeout!", what);
    return -ETIMEDOUT;
}

static int kelmont_clk_on(struct kelmont_dev *kdev)
{
    kelmont_write(kdev->clk_ctrl, KELMONT_CLK_EN, 1);
    return kelmont_poll_bit(kdev->clk_sta, KELMONT_CLK_STA, 1, true, 3, "kelmont_clk_sta_chk");
}

static int kelmont_clk_off(struct kelmont_dev *kdev)
{
    kelmont_write(kdev->clk_ctrl, KELMONT_CLK_DIS, 1);
    return kelmont_poll_bit(kdev->clk_sta, KELMONT_CLK_STA, 1, false, 3, "kelmont_clk_sta_chk");
}

// Writes bit 1, value 2, to the assert or the release register. The same bit in the status window
// must then read 1 for asserted, 0 for released.
static int kelmont_hard_reset(struct kelmont_dev *kdev, bool assert_reset)
{
    kelmont_write(kdev->rst_ctrl, assert_reset ? KELMONT_HRST_ASSERT : KELMONT_HRST_RELEASE, 2);
    return kelmont_poll_bit(kdev->rst_sta, KELMONT_HRST_STA, 2, assert_reset, 300, "kelmont_hard_rst_chk");
}

static int kelmont_soft_reset(struct kelmont_dev *kdev)
{
    kelmont_write(kdev->eng_ctrl, KELMONT_SRST, 1);
    int ret = kelmont_poll_bit(kdev->eng_ctrl, KELMONT_SRST_DONE, 1, true, 100, "kelmont_soft_rst_chk");
    if (ret != 0)
        kelmont_err("kelmont_ioc_soft_reset failed!");
    return ret;
}

// ---------------------------------------------------------------- windows
static void kelmont_unmap(void __iomem **p)
{
    if (*p)
        iounmap(*p);
    *p = NULL;
}

// Copes with a half-finished mapping, since kelmont_unmap skips NULL windows. The clock pointers
// are aliases and are only cleared; unmapping them too would unmap the reset windows twice.
static void kelmont_windows_unmap(struct kelmont_dev *kdev)
{
    u32 d = kdev->devid;
    kelmont_unmap(&kelmont_msg_int[d]);
    kelmont_unmap(&kelmont_eng_regs[d]);
    kelmont_unmap(&kdev->smmu_ctrl);
    kelmont_unmap(&kdev->eng_ctrl);
    kelmont_unmap(&kdev->rst_sta);
    kelmont_unmap(&kdev->rst_ctrl);
    kdev->clk_ctrl = NULL;
    kdev->clk_sta = NULL;
}

static int kelmont_windows_map(struct kelmont_dev *kdev)
{
    u32 d = kdev->devid;
    // Each mapping is tried only if the one before it succeeded, so a NULL smmu_ctrl stands for a
    // failure of any of the four.
    kdev->rst_ctrl = ioremap(kelmont_phys(KELMONT_RST_CTRL_BASE, d), 0x1000);
    if (!kdev->rst_ctrl)
        kelmont_err("request reset ioc mem error!");
    kdev->rst_sta = kdev->rst_ctrl ? ioremap(kelmont_phys(KELMONT_RST_STA_BASE, d), 0x1000) : NULL;
    if (kdev->rst_ctrl && !kdev->rst_sta)
        kelmont_err("request reset status ioc mem error!");
    // Two pages, because the reset-done register at 0x1A00 lies beyond the first 0x1000 bytes.
    kdev->eng_ctrl = kdev->rst_sta ? ioremap(kelmont_phys(KELMONT_ENG_CTRL_BASE, d), 0x2000) : NULL;
    kdev->smmu_ctrl = kdev->eng_ctrl ? ioremap(kelmont_phys(KELMONT_SMMU_CTRL_BASE, d), 0x1000) : NULL;
    if (kdev->rst_sta && !kdev->smmu_ctrl)
        kelmont_err("request smmu io mem error!");
    if (!kdev->smmu_ctrl) {
        kelmont_err("remap mem failed!");
        kelmont_err("kelmont_ioc_init failed!");
        kelmont_windows_unmap(kdev);
        return -1;
    }
    kdev->clk_ctrl = kdev->rst_ctrl;
    kdev->clk_sta = kdev->rst_sta;
    kelmont_eng_regs[d] = ioremap(kelmont_phys(KELMONT_ENG_REGS_BASE, d), 0x1000);
    kelmont_msg_int[d] = kelmont_eng_regs[d] ? ioremap(kelmont_phys(KELMONT_MSG_INT_BASE, d), 0x1000) : NULL;
    if (!kelmont_msg_int[d]) {
        kelmont_err("!!!kelmont_regbase_res_map failed!");
        kelmont_err("kelmont_ip_reg_addr_init failed");
        kelmont_windows_unmap(kdev);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- node
static char *kelmont_devnode(struct device *dev, umode_t *mode)
{
    (void)dev;
    if (mode) {
        *mode = 0600;
        kelmont_info("set upgrade devnode to 0600");
    }
    return NULL;
}

// Serves the error paths of kelmont_cdev_create as well as remove: a step is undone only if its
// own mark shows it was done.
static void kelmont_cdev_destroy(struct kelmont_dev *kdev)
{
    u32 d = kdev->devid;
    if (kdev->node_dev)
        device_destroy(kelmont_class[d], kdev->devno);
    kdev->node_dev = NULL;
    if (kdev->cdev.added)
        cdev_del(&kdev->cdev);
    if (kdev->devno)
        unregister_chrdev_region(kdev->devno, KELMONT_MINORS);
    kdev->devno = 0;
    if (kelmont_class[d])
        class_destroy(kelmont_class[d]);
    kelmont_class[d] = NULL;
}

static int kelmont_cdev_create(struct kelmont_dev *kdev)
{
    u32 d = kdev->devid;
    const char *name = kelmont_node_name[d];
    kelmont_info("create kelmont_cdev start!");
    kelmont_class[d] = class_create(THIS_MODULE, name);
    // An error pointer must not stay in kelmont_class, because kelmont_cdev_destroy takes any
    // non-NULL value as a class to destroy.
    if (IS_ERR_OR_NULL(kelmont_class[d])) {
        int err = kelmont_class[d] ? (int)PTR_ERR(kelmont_class[d]) : -ENOMEM;
        kelmont_err("kelmont_ip class create error %d", err);
        kelmont_class[d] = NULL;
        return err;
    }
    kelmont_class[d]->devnode = kelmont_devnode;
    int ret = alloc_chrdev_region(&kdev->devno, 0, KELMONT_MINORS, name);
    if (ret != 0) {
        kelmont_err("%s: alloc_chrdev_region fail! ret = %d", name, ret);
        kdev->devno = 0;
        kelmont_cdev_destroy(kdev);
        return ret;
    }
    cdev_init(&kdev->cdev, &kelmont_fops);
    kdev->cdev.owner = THIS_MODULE;
    ret = cdev_add(&kdev->cdev, kdev->devno, 1);
    if (ret != 0) {
        kelmont_err("%s: cdev_add fail! ret = %d", name, ret);
        kelmont_cdev_destroy(kdev);
        return ret;
    }
    struct device *nd = device_create(kelmont_class[d], &kdev->pdev->dev, kdev->devno, kdev, "%s", name);
    if (IS_ERR_OR_NULL(nd)) {
        ret = nd ? (int)PTR_ERR(nd) : -ENOMEM;
        kelmont_err("kelmont_ip device_create error %d", ret);
        kelmont_cdev_destroy(kdev);
        return ret;
    }
    kdev->node_dev = nd;
    return 0;
}

// ---------------------------------------------------------------- probe and remove
static int kelmont_probe(struct platform_device *pdev)
{
    u32 devid;
    if (of_property_read_u32(pdev->dev.of_node, "chip_id", &devid) != 0) {
        kelmont_err("get chip_id failed");
        return -EINVAL;
    }
    if (devid >= KELMONT_DEV_NUM) {
        kelmont_err("invalid devid, devid = %u", devid);
        return -EINVAL;
    }
    struct kelmont_dev *kdev = (struct kelmont_dev *)kzalloc(sizeof(*kdev), GFP_KERNEL);
    if (!kdev) {
        kelmont_err("kelmont_dev no memory ");
        return -ENOMEM;
    }
    kelmont_info("kelmont_dev_init");
    kdev->devid = devid;
    kdev->pdev = pdev;
    INIT_LIST_HEAD(&kdev->proc_list);
    // Lock, work and timer are set up before request_irq, since the handler may queue the work as
    // soon as it's registered.
    spin_lock_init(&kelmont_idle_lock[devid]);
    init_waitqueue_head(&kelmont_wq[devid]);
    INIT_WORK(&kelmont_int_work[devid], kelmont_int_work_fn);
    timer_setup(&kelmont_idle_timer[devid], kelmont_idle_timer_fn, 0);
    atomic_set(&kelmont_ctrl_mode[devid], 0);
    atomic_set(&kelmont_int_flag[devid], 0);
    atomic_set(&kelmont_task_cnt[devid], 0);
    kelmont_power_state[devid] = 1;

    int irq = platform_get_irq(pdev, 0);
    if (irq < 0) {
        kelmont_err("!kelmont irq request failed");
        kelmont_err("kelmont_irq_req failed!");
        kfree(kdev);
        return -1;
    }
    int ret = request_irq(irq, kelmont_irq_handler, 0, kelmont_node_name[devid], kdev);
    if (ret != 0) {
        kelmont_err("irq request fail! ret = %d, irqno=%d", ret, irq);
        kelmont_err("kelmont_irq_req failed!");
        kfree(kdev);
        return -1;
    }
    kdev->irq = irq;
    if (kelmont_cdev_create(kdev) != 0) {
        kelmont_err("kelmont ip init failed!");
        free_irq(irq, kdev);
        kfree(kdev);
        return -1;
    }
    if (kelmont_create_smmu_device(kdev) != 0) {
        kelmont_err("kelmont_create_smmu_device failed");
        goto fail_smmu;
    }
    if (kelmont_windows_map(kdev) != 0)
        goto fail_windows;
    if (kelmont_clk_on(kdev) != 0) {
        kelmont_err("enable clk failed! ");
        goto fail_power;
    }
    if (kelmont_hard_reset(kdev, true) != 0 || kelmont_hard_reset(kdev, false) != 0) {
        kelmont_err("kelmont_ioc_hard_reset failed!");
        goto fail_power;
    }
    kelmont_info("kelmont_ioc_hard_reset OK! ");
    // Reached only after all steps have worked. The task count starts at zero, so an instance that
    // nobody opens is sent to idle after 750 jiffies.
    platform_set_drvdata(pdev, kdev);
    mod_timer(&kelmont_idle_timer[devid], jiffies + KELMONT_IDLE_JIFFIES);
    kelmont_lp_send(devid, KELMONT_LP_ONLINE);
    return 0;

// Labels fall through in reverse order of allocation: a clock or reset failure enters at the top,
// a failed SMMU setup only at the last label.
fail_power:
    kelmont_windows_unmap(kdev);
fail_windows:
    kelmont_destroy_smmu_device(kdev);
fail_smmu:
    kelmont_cdev_destroy(kdev);
    free_irq(irq, kdev);
    kfree(kdev);
    return -1;
}

static int kelmont_remove(struct platform_device *pdev)
{
    struct kelmont_dev *kdev = (struct kelmont_dev *)platform_get_drvdata(pdev);
    if (!kdev) {
        kelmont_err("kelmont_pdev is NULL!");
        return -ENODEV;
    }
    u32 devid = kdev->devid;
    kelmont_info("kelmont remove driver %u", devid);
    // No interrupt work may read the windows once they are unmapped.
    free_irq(kdev->irq, kdev);
    // The work stops before the timer, because a running work item can re-arm the timer through
    // kelmont_task_finished; the other order could leave it pending.
    cancel_work_sync(&kelmont_int_work[devid]);
    del_timer_sync(&kelmont_idle_timer[devid]);
    kelmont_info("delete timer success");
    kelmont_soft_reset(kdev);
    // A failure from here on is logged and the teardown continues, as mappings, node and record
    // must go in any case. Only the clock result is returned.
    if (kelmont_hard_reset(kdev, true) == 0) {
        kelmont_info("kelmont_power_down_rst ok!");
    } else {
        kelmont_err("kelmont_ioc_hard_reset failed!");
        kelmont_err("kelmont_power_down_rst failed! ");
    }
    int ret = kelmont_clk_off(kdev);
    if (ret != 0) {
        kelmont_err("disable clk failed! ");
        kelmont_err("power down failed!");
    }
    kelmont_windows_unmap(kdev);
    kelmont_destroy_smmu_device(kdev);
    kelmont_cdev_destroy(kdev);
    platform_set_drvdata(pdev, NULL);
    kfree(kdev);
    kelmont_lp_send(devid, KELMONT_LP_OFFLINE);
    return ret;
}

// Remove clears the driver data, so a later remove of the same device ends early with -ENODEV.
static void kelmont_shutdown(struct platform_device *pdev) { kelmont_remove(pdev); }

// System sleep switches only the clock; mappings, bindings and the task count stay in place for
// resume.
static int kelmont_suspend(struct device *dev)
{
    struct kelmont_dev *kdev = (struct kelmont_dev *)dev_get_drvdata(dev);
    if (!kdev) {
        kelmont_err("kelmont_pdev is NULL!");
        return -ENODEV;
    }
    return kelmont_clk_off(kdev);
}

static int kelmont_resume(struct device *dev)
{
    struct kelmont_dev *kdev = (struct kelmont_dev *)dev_get_drvdata(dev);
    if (!kdev) {
        kelmont_err("kelmont_pdev is NULL!");
        return -ENODEV;
    }
    return kelmont_clk_on(kdev);
}

static const struct dev_pm_ops kelmont_pm_ops = {
    .suspend = kelmont_suspend,
    .resume = kelmont_resume,
};

static const struct of_device_id kelmont_of_match[] = {
    {.compatible = "pellary,kelmont"},
    {},
};
MODULE_DEVICE_TABLE(of, kelmont_of_match);

static struct platform_driver kelmont_driver = {
    .probe = kelmont_probe,
    .remove = kelmont_remove,
    .shutdown = kelmont_shutdown,
    .driver =
        {
            .name = "pellary_kelmont",
            .of_match_table = kelmont_of_match,
            .pm = &kelmont_pm_ops,
        },
};

static int __init kelmont_init(void)
{
    int ret = platform_driver_register(&kelmont_driver);
    if (ret != 0) {
        kelmont_err("kelmont driver register failed!");
        return ret;
    }
    kelmont_info("kelmont driver init ok!");
    return 0;
}

static void __exit kelmont_exit(void)
{
    platform_driver_unregister(&kelmont_driver);
    kelmont_info("kelmont driver exit!");
}

module_init(kelmont_init);
module_exit(kelmont_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("retrieval accelerator");
