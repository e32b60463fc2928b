// The PCIe host link: a PCI driver for the accelerator's physical
// functions. Probing maps the BARs, takes the MSI-X vectors, gives the
// device its black-box buffer, waits for its boot and hands out device ids;
// users learn of devices through the startup and state callbacks and the
// device notifier. Removal, surprise removal and hot reset tell them
// before the function's resources go.
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/errno.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/pci.h>
#include <linux/pm.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <devdrv_pci_ids.h>

#include "lindrove.h"

unsigned int lindrove_msg_timeout_ms = 3000;
module_param_named(msg_timeout_ms, lindrove_msg_timeout_ms, uint, 0644);
MODULE_PARM_DESC(msg_timeout_ms, "time a synchronous message waits for the device's answer (ms)");
unsigned int lindrove_dma_timeout_ms = 3000;
module_param_named(dma_timeout_ms, lindrove_dma_timeout_ms, uint, 0644);
MODULE_PARM_DESC(dma_timeout_ms, "time a DMA copy waits for the engine (ms)");
static unsigned int boot_timeout_ms = 10000;
module_param(boot_timeout_ms, uint, 0644);
MODULE_PARM_DESC(boot_timeout_ms, "time a probe waits for the device to boot (ms)");


// Device ids to records. A user reference (ldv_get) keeps a record alive;
// removal takes the ids away first and then waits for the users.
DEFINE_SPINLOCK(g_dev_lock);
struct lindrove_dev *g_devs[DEVDRV_MAX_DEV_NUM];
static u32 g_probe_num;

// The users' callbacks; calls run under g_cb_lock so that a module that
// goes is forgotten only once no call into it is running.
static DEFINE_MUTEX(g_cb_lock);
static devdrv_dev_startup_notify g_startup_cb;
static devdrv_dev_state_notify g_state_cb;
#define LDV_BLACK_MAX 8
static struct devdrv_black_callback *g_black[LDV_BLACK_MAX];
static BLOCKING_NOTIFIER_HEAD(g_dev_chain);

// Reset serialises resets with probes and removals.
DEFINE_MUTEX(g_reset_lock);


struct lindrove_dev *ldv_get(u32 devid)
{
    struct lindrove_dev *ld;
    unsigned long flags;
    if (devid >= DEVDRV_MAX_DEV_NUM)
        return NULL;
    spin_lock_irqsave(&g_dev_lock, flags);
    ld = g_devs[devid];
    if (ld)
        atomic_inc(&ld->users);
    spin_unlock_irqrestore(&g_dev_lock, flags);
    return ld;
}

void ldv_put(struct lindrove_dev *ld)
{
    if (ld && atomic_dec_and_test(&ld->users))
        wake_up_all(&ld->users_wq);
}

bool ldv_gone(struct lindrove_dev *ld) { return __atomic_load_n(&ld->gone, __ATOMIC_ACQUIRE); }

static void report_startup_locked(void)
{
    u32 ids[DEVDRV_MAX_DEV_NUM];
    u32 n = 0, probe_num, i;
    unsigned long flags;
    if (!g_startup_cb)
        return;
    spin_lock_irqsave(&g_dev_lock, flags);
    for (i = 0; i < DEVDRV_MAX_DEV_NUM; i++)
        if (g_devs[i])
            ids[n++] = i;
    probe_num = g_probe_num;
    spin_unlock_irqrestore(&g_dev_lock, flags);
    if (n)
        g_startup_cb(probe_num, ids, DEVDRV_MAX_DEV_NUM, n);
}

void ldv_report_state(u32 devid, u32 state)
{
    u32 probe_num;
    unsigned long flags;
    spin_lock_irqsave(&g_dev_lock, flags);
    probe_num = g_probe_num;
    spin_unlock_irqrestore(&g_dev_lock, flags);
    mutex_lock(&g_cb_lock);
    if (g_state_cb)
        g_state_cb(probe_num, devid, state);
    mutex_unlock(&g_cb_lock);
}

static void tell_black(u32 devid, u32 code)
{
    struct timespec64 ts;
    unsigned i;
    ktime_get_real_ts64(&ts);
    mutex_lock(&g_cb_lock);
    for (i = 0; i < LDV_BLACK_MAX; i++)
        if (g_black[i] && g_black[i]->callback)
            g_black[i]->callback(devid, code, ts);
    mutex_unlock(&g_cb_lock);
}

void drvdrv_dev_startup_register(devdrv_dev_startup_notify func)
{
    mutex_lock(&g_cb_lock);
    g_startup_cb = func;
    // Devices probed before the user came are reported at once.
    report_startup_locked();
    mutex_unlock(&g_cb_lock);
}
EXPORT_SYMBOL(drvdrv_dev_startup_register);

void drvdrv_dev_state_notifier_register(devdrv_dev_state_notify func)
{
    mutex_lock(&g_cb_lock);
    g_state_cb = func;
    mutex_unlock(&g_cb_lock);
}
EXPORT_SYMBOL(drvdrv_dev_state_notifier_register);

void devdrv_dev_state_notifier_unregister(void)
{
    mutex_lock(&g_cb_lock);
    g_state_cb = NULL;
    mutex_unlock(&g_cb_lock);
}
EXPORT_SYMBOL(devdrv_dev_state_notifier_unregister);

int devdrv_register_pci_dev_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&g_dev_chain, nb);
}
EXPORT_SYMBOL(devdrv_register_pci_dev_notifier);

int devdrv_unregister_pci_dev_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&g_dev_chain, nb);
}
EXPORT_SYMBOL(devdrv_unregister_pci_dev_notifier);

int devdrv_register_black_callback(struct devdrv_black_callback *black_callback)
{
    unsigned i;
    int ret = -ENOSPC;
    if (!black_callback || !black_callback->callback)
        return -EINVAL;
    mutex_lock(&g_cb_lock);
    for (i = 0; i < LDV_BLACK_MAX; i++)
        if (g_black[i] == black_callback) {
            ret = -EEXIST;
            break;
        }
    for (i = 0; i < LDV_BLACK_MAX && ret == -ENOSPC; i++)
        if (!g_black[i]) {
            g_black[i] = black_callback;
            ret = 0;
        }
    mutex_unlock(&g_cb_lock);
    return ret;
}
EXPORT_SYMBOL(devdrv_register_black_callback);

void devdrv_unregister_black_callback(struct devdrv_black_callback *black_callback)
{
    unsigned i;
    mutex_lock(&g_cb_lock);
    for (i = 0; i < LDV_BLACK_MAX; i++)
        if (g_black[i] == black_callback)
            g_black[i] = NULL;
    mutex_unlock(&g_cb_lock);
}
EXPORT_SYMBOL(devdrv_unregister_black_callback);

// The startup callback has no withdrawal: a module that goes is forgotten
// here, with everything else it left registered, so that no later report
// calls into code that is no longer mapped.
static int ldv_module_notify(struct notifier_block *nb, unsigned long action, void *data)
{
    struct module *mod = (struct module *)data;
    unsigned i;
    (void)nb;
    if (action != MODULE_STATE_GOING || !mod)
        return NOTIFY_DONE;
    mutex_lock(&g_cb_lock);
    if (g_startup_cb && within_module((unsigned long)g_startup_cb, mod)) {
        pr_info("lindrove: forgetting the startup callback of module %s\n", module_name(mod));
        g_startup_cb = NULL;
    }
    if (g_state_cb && within_module((unsigned long)g_state_cb, mod)) {
        pr_info("lindrove: forgetting the state callback of module %s\n", module_name(mod));
        g_state_cb = NULL;
    }
    for (i = 0; i < LDV_BLACK_MAX; i++)
        if (g_black[i] && (within_module((unsigned long)g_black[i], mod) ||
                           within_module((unsigned long)g_black[i]->callback, mod)))
            g_black[i] = NULL;
    mutex_unlock(&g_cb_lock);
    ldv_msg_forget_module(mod);
    return NOTIFY_OK;
}
static struct notifier_block g_module_nb = {.notifier_call = ldv_module_notify};

int devdrv_set_module_init_finish(u32 devid, u32 module)
{
    struct lindrove_dev *ld;
    if (module >= 32)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    __atomic_or_fetch(&ld->init_finish, 1u << module, __ATOMIC_SEQ_CST);
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_set_module_init_finish);

int devdrv_get_module_init_finish(u32 devid, u32 module)
{
    struct lindrove_dev *ld;
    int ret;
    if (module >= 32)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    ret = (__atomic_load_n(&ld->init_finish, __ATOMIC_SEQ_CST) >> module) & 1;
    ldv_put(ld);
    return ret;
}
EXPORT_SYMBOL(devdrv_get_module_init_finish);

// ---------------------------------------------------------------- probe and removal

static int wait_boot(struct lindrove_dev *ld)
{
    unsigned long deadline = jiffies + msecs_to_jiffies(boot_timeout_ms);
    for (;;) {
        u32 st = readl((u8 __iomem *)ld->bar0 + ACCEL_REG_BOOT_STATUS);
        if (st == ACCEL_BOOT_DONE)
            return 0;
        if (st == 0xffffffffu)
            return -ENODEV;
        if (time_after(jiffies, deadline)) {
            dev_err(&ld->pdev->dev, "device did not boot within %u ms (status=%u)\n", boot_timeout_ms, st);
            return -ETIMEDOUT;
        }
        msleep(10);
    }
}

static void free_vectors(struct lindrove_dev *ld)
{
    struct pci_dev *pdev = ld->pdev;
    free_irq((unsigned)pci_irq_vector(pdev, ACCEL_VEC_DMA), ld);
    free_irq((unsigned)pci_irq_vector(pdev, ACCEL_VEC_ANSWER), ld);
    free_irq((unsigned)pci_irq_vector(pdev, ACCEL_VEC_D2H), ld);
    pci_free_irq_vectors(pdev);
}

static int take_vectors(struct lindrove_dev *ld)
{
    struct pci_dev *pdev = ld->pdev;
    int rc;
    ld->nvec = pci_alloc_irq_vectors(pdev, ACCEL_VEC_DMA + 1, ACCEL_MSIX_VECTORS, PCI_IRQ_MSIX);
    if (ld->nvec < 0)
        return ld->nvec;
    rc = request_threaded_irq((unsigned)pci_irq_vector(pdev, ACCEL_VEC_D2H), ldv_d2h_irq, ldv_d2h_thread, 0,
                              "lindrove-d2h", ld);
    if (rc)
        goto err_vectors;
    rc = request_irq((unsigned)pci_irq_vector(pdev, ACCEL_VEC_ANSWER), ldv_answer_irq, 0, "lindrove-answer", ld);
    if (rc)
        goto err_d2h;
    rc = request_irq((unsigned)pci_irq_vector(pdev, ACCEL_VEC_DMA), ldv_dma_irq, 0, "lindrove-dma", ld);
    if (rc)
        goto err_answer;
    return 0;
err_answer:
    free_irq((unsigned)pci_irq_vector(pdev, ACCEL_VEC_ANSWER), ld);
err_d2h:
    free_irq((unsigned)pci_irq_vector(pdev, ACCEL_VEC_D2H), ld);
err_vectors:
    pci_free_irq_vectors(pdev);
    return rc;
}

// Device ids for the function: `want` when it is free (a reset keeps the
// ids), else the lowest free run of num_devs ids.
static bool run_free_locked(u32 first, u32 n)
{
    u32 k;
    if (first + n > DEVDRV_MAX_DEV_NUM)
        return false;
    for (k = 0; k < n; k++)
        if (g_devs[first + k])
            return false;
    return true;
}

static int assign_ids(struct lindrove_dev *ld, int want)
{
    unsigned long flags;
    int found = -ENOSPC;
    u32 id, k;
    spin_lock_irqsave(&g_dev_lock, flags);
    if (want >= 0 && run_free_locked((u32)want, ld->num_devs))
        found = want;
    for (id = 0; found < 0 && id < DEVDRV_MAX_DEV_NUM; id++)
        if (run_free_locked(id, ld->num_devs))
            found = (int)id;
    if (found >= 0) {
        ld->devid = (u32)found;
        for (k = 0; k < ld->num_devs; k++)
            g_devs[found + k] = ld;
        g_probe_num += ld->num_devs;
    }
    spin_unlock_irqrestore(&g_dev_lock, flags);
    return found < 0 ? found : 0;
}

static void release_ids(struct lindrove_dev *ld)
{
    unsigned long flags;
    u32 k;
    spin_lock_irqsave(&g_dev_lock, flags);
    for (k = 0; k < ld->num_devs; k++)
        if (g_devs[ld->devid + k] == ld)
            g_devs[ld->devid + k] = NULL;
    g_probe_num -= ld->num_devs;
    spin_unlock_irqrestore(&g_dev_lock, flags);
}

static void announce(struct lindrove_dev *ld, unsigned long action)
{
    u32 k;
    for (k = 0; k < ld->num_devs; k++) {
        u32 id = ld->devid + k;
        blocking_notifier_call_chain(&g_dev_chain, action, &id);
    }
}

// Brings a function up; `want` is the first device id to keep (-1: any).
int ldv_setup(struct pci_dev *pdev, u32 chip_type, int want)
{
    struct lindrove_dev *ld;
    unsigned i;
    int rc;

    ld = (struct lindrove_dev *)kzalloc(sizeof(*ld), GFP_KERNEL);
    if (!ld)
        return -ENOMEM;
    ld->pdev = pdev;
    ld->chip_type = chip_type;
    atomic_set(&ld->users, 0);
    init_waitqueue_head(&ld->users_wq);
    init_waitqueue_head(&ld->ans_wq);
    init_waitqueue_head(&ld->dma_wq);
    mutex_init(&ld->dma_lock);
    mutex_init(&ld->rx_lock);
    for (i = 0; i < 1 + ACCEL_NUM_QUEUES; i++)
        mutex_init(&ld->slots[i].lock);

    rc = pci_enable_device(pdev);
    if (rc)
        goto err_free;
    rc = pci_request_regions(pdev, "lindrove");
    if (rc)
        goto err_disable;
    rc = dma_set_mask_and_coherent(&pdev->dev, DMA_BIT_MASK(64));
    if (rc)
        goto err_regions;
    ld->bar0 = pci_iomap(pdev, 0, 0);
    ld->bar4 = pci_iomap(pdev, 4, 0);
    if (!ld->bar0 || !ld->bar4) {
        rc = -ENOMEM;
        goto err_unmap;
    }
    if (readl((u8 __iomem *)ld->bar0 + ACCEL_REG_MAGIC) != ACCEL_MAGIC) {
        dev_err(&pdev->dev, "not an accelerator endpoint (magic 0x%x)\n",
                readl((u8 __iomem *)ld->bar0 + ACCEL_REG_MAGIC));
        rc = -ENODEV;
        goto err_unmap;
    }
    ld->num_devs = readl((u8 __iomem *)ld->bar0 + ACCEL_REG_NUM_DEVS) == 2 ? 2 : 1;
    // The chip says what it is; the id table's value stands in for a chip
    // that reports none.
    if (readl((u8 __iomem *)ld->bar0 + ACCEL_REG_CHIP_TYPE))
        ld->chip_type = readl((u8 __iomem *)ld->bar0 + ACCEL_REG_CHIP_TYPE);
    pci_set_master(pdev);
    rc = take_vectors(ld);
    if (rc)
        goto err_master;
    ld->bbox = dma_alloc_coherent(&pdev->dev, LDV_BBOX_BYTES, &ld->bbox_dma, GFP_KERNEL);
    if (!ld->bbox) {
        rc = -ENOMEM;
        goto err_irq;
    }
    writeq(ld->bbox_dma, (u8 __iomem *)ld->bar0 + ACCEL_REG_BBOX_DMA);
    writel(LDV_BBOX_BYTES, (u8 __iomem *)ld->bar0 + ACCEL_REG_BBOX_SIZE);
    rc = wait_boot(ld);
    if (rc)
        goto err_bbox;
    rc = assign_ids(ld, want);
    if (rc) {
        dev_err(&pdev->dev, "no free device id\n");
        goto err_bbox;
    }
    pci_set_drvdata(pdev, ld);
    announce(ld, DEVDRV_NOTIFY_ADD);
    mutex_lock(&g_cb_lock);
    report_startup_locked();
    mutex_unlock(&g_cb_lock);
    __atomic_or_fetch(&ld->clients, ldv_client_mask(), __ATOMIC_ACQ_REL);
    ldv_write_clients(ld);
    // A message the device posted before the vectors were taken.
    ldv_receive(ld);
    dev_info(&pdev->dev, "device %u up (%u id%s, chip type %u)\n", ld->devid, ld->num_devs,
             ld->num_devs > 1 ? "s" : "", ld->chip_type);
    return 0;

err_bbox:
    dma_free_coherent(&pdev->dev, LDV_BBOX_BYTES, ld->bbox, ld->bbox_dma);
err_irq:
    free_vectors(ld);
err_master:
    pci_clear_master(pdev);
err_unmap:
    if (ld->bar4)
        pci_iounmap(pdev, ld->bar4);
    if (ld->bar0)
        pci_iounmap(pdev, ld->bar0);
err_regions:
    pci_release_regions(pdev);
err_disable:
    pci_disable_device(pdev);
err_free:
    kfree(ld);
    return rc;
}

// Takes a function down: users are told, the ids go, exchanges in flight
// end with -ENODEV, then the resources are released. `reset` resets the
// device before its registers are unmapped.
void ldv_teardown(struct lindrove_dev *ld, bool reset)
{
    struct pci_dev *pdev = ld->pdev;
    bool present = pci_device_is_present(pdev);
    u32 k;

    if (!present) {
        // A device that is no longer there answers nothing: exchanges and
        // DMA in flight end now, so users that tear down on the notices
        // below, waiting for their own callers to leave, are not held
        // until the link's time-out.
        __atomic_store_n(&ld->gone, true, __ATOMIC_RELEASE);
        wake_up_all(&ld->ans_wq);
        wake_up_all(&ld->dma_wq);
        for (k = 0; k < ld->num_devs; k++)
            tell_black(ld->devid + k, DEVDRV_BLACK_SURPRISE_REMOVE);
    }
    for (k = 0; k < ld->num_devs; k++)
        ldv_report_state(ld->devid + k, present ? DEVDRV_STATE_REMOVE : DEVDRV_STATE_SURPRISE_REMOVE);
    announce(ld, DEVDRV_NOTIFY_REMOVE);
    release_ids(ld);
    __atomic_store_n(&ld->gone, true, __ATOMIC_RELEASE);
    wake_up_all(&ld->ans_wq);
    wake_up_all(&ld->dma_wq);
    // The last user's put is seen with acquire order, so nothing it did
    // with the record can still be in flight when the record is freed.
    wait_event(ld->users_wq, __atomic_load_n(&ld->users.counter, __ATOMIC_ACQUIRE) == 0);
    ldv_msg_dev_gone(ld);
    free_vectors(ld);
    if (reset && present)
        writel(1, (u8 __iomem *)ld->bar0 + ACCEL_REG_RESET);
    pci_clear_master(pdev);
    dma_free_coherent(&pdev->dev, LDV_BBOX_BYTES, ld->bbox, ld->bbox_dma);
    pci_iounmap(pdev, ld->bar4);
    pci_iounmap(pdev, ld->bar0);
    pci_release_regions(pdev);
    pci_disable_device(pdev);
    pci_set_drvdata(pdev, NULL);
    kfree(ld);
}

static int ldv_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
    int rc;
    mutex_lock(&g_reset_lock);
    rc = ldv_setup(pdev, (u32)(id->driver_data & 0xff), -1);
    mutex_unlock(&g_reset_lock);
    return rc;
}


static void ldv_remove(struct pci_dev *pdev)
{
    struct lindrove_dev *ld;
    mutex_lock(&g_reset_lock);
    ld = (struct lindrove_dev *)pci_get_drvdata(pdev);
    if (ld)
        ldv_teardown(ld, false);
    ldv_forget_parked(pdev);
    mutex_unlock(&g_reset_lock);
}

// ---------------------------------------------------------------- power

static int ldv_suspend(struct device *dev)
{
    struct lindrove_dev *ld = (struct lindrove_dev *)dev_get_drvdata(dev);
    if (ld) {
        writel(PCI_D3hot, (u8 __iomem *)ld->bar0 + ACCEL_REG_POWER);
        ldv_report_state(ld->devid, DEVDRV_STATE_SUSPEND);
    }
    return 0;
}

static int ldv_resume(struct device *dev)
{
    struct lindrove_dev *ld = (struct lindrove_dev *)dev_get_drvdata(dev);
    if (ld) {
        writel(PCI_D0, (u8 __iomem *)ld->bar0 + ACCEL_REG_POWER);
        ldv_report_state(ld->devid, DEVDRV_STATE_RESUME);
    }
    return 0;
}

static const struct dev_pm_ops ldv_pm_ops = {
    .suspend = ldv_suspend,
    .resume = ldv_resume,
};

// ---------------------------------------------------------------- driver

#define LDV_PF_ENTRY(dev, chip, vf) {PCI_DEVICE(DEVDRV_PCI_VENDOR_ID, dev), .driver_data = DEVDRV_PCI_DRIVER_DATA(chip, vf)},
// The virtual functions belong to their guests: only the physical
// functions are driven here.
#define LDV_PF_ONLY(dev, chip, vf) LDV_PF_ONLY_##vf(dev, chip)
#define LDV_PF_ONLY_0(dev, chip) LDV_PF_ENTRY(dev, chip, 0)
#define LDV_PF_ONLY_1(dev, chip)
static const struct pci_device_id ldv_ids[] = {
    DEVDRV_PCI_FUNCTIONS(LDV_PF_ONLY){0},
};
MODULE_DEVICE_TABLE(pci, ldv_ids);

static struct pci_driver ldv_driver = {
    .name = "lindrove",
    .id_table = ldv_ids,
    .probe = ldv_probe,
    .remove = ldv_remove,
    .driver = {.pm = &ldv_pm_ops},
};

static int __init lindrove_init(void)
{
    int rc;
    ldv_reset_init();
    rc = register_module_notifier(&g_module_nb);
    if (rc)
        return rc;
    rc = pci_register_driver(&ldv_driver);
    if (rc)
        unregister_module_notifier(&g_module_nb);
    return rc;
}

static void __exit lindrove_exit(void)
{
    pci_unregister_driver(&ldv_driver);
    unregister_module_notifier(&g_module_nb);
    ldv_msg_exit();
    g_startup_cb = NULL;
    g_state_cb = NULL;
    memset(g_black, 0, sizeof(g_black));
    ldv_p2p_exit();
    // Users that joined the device chain and are still loaded keep their
    // blocks; a later load of the link starts with an empty chain, so they
    // can join it again.
    while (g_dev_chain.head)
        (void)blocking_notifier_chain_unregister(&g_dev_chain, g_dev_chain.head);
}

module_init(lindrove_init);
module_exit(lindrove_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("PCIe host link");
