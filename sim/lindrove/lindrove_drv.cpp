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

#define LDV_BBOX_BYTES ACCEL_BBOX_BYTES
#define LDV_P2P_MAX 256

// Device ids to records. A user reference (ldv_get) keeps a record alive;
// removal takes the ids away first and then waits for the users.
static DEFINE_SPINLOCK(g_dev_lock);
static struct lindrove_dev *g_devs[DEVDRV_MAX_DEV_NUM];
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
static DEFINE_MUTEX(g_reset_lock);

struct ldv_p2p {
    int owner;
    u32 devid, peer;
};
static DEFINE_SPINLOCK(g_p2p_lock);
static struct ldv_p2p g_p2p[LDV_P2P_MAX];
static unsigned g_p2p_num;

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

static void report_state(u32 devid, u32 state)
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
static int ldv_setup(struct pci_dev *pdev, u32 chip_type, int want)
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
static void ldv_teardown(struct lindrove_dev *ld, bool reset)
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
        report_state(ld->devid + k, present ? DEVDRV_STATE_REMOVE : DEVDRV_STATE_SURPRISE_REMOVE);
    announce(ld, DEVDRV_NOTIFY_REMOVE);
    release_ids(ld);
    __atomic_store_n(&ld->gone, true, __ATOMIC_RELEASE);
    wake_up_all(&ld->ans_wq);
    wake_up_all(&ld->dma_wq);
    wait_event(ld->users_wq, atomic_read(&ld->users) == 0);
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

static void forget_parked(struct pci_dev *pdev);

static void ldv_remove(struct pci_dev *pdev)
{
    struct lindrove_dev *ld;
    mutex_lock(&g_reset_lock);
    ld = (struct lindrove_dev *)pci_get_drvdata(pdev);
    if (ld)
        ldv_teardown(ld, false);
    forget_parked(pdev);
    mutex_unlock(&g_reset_lock);
}

// Hot reset of one function: users told of the removal, the device reset,
// the function brought up again with the same ids once it has booted.
static int reset_function(struct lindrove_dev *ld)
{
    struct pci_dev *pdev = ld->pdev;
    u32 chip = ld->chip_type;
    int want = (int)ld->devid;
    int rc;
    ldv_teardown(ld, true);
    rc = ldv_setup(pdev, chip, want);
    if (rc)
        dev_err(&pdev->dev, "device did not come back after its hot reset (ret=%d)\n", rc);
    return rc;
}

// Injected failures of devdrv_hot_reset_device. Under g_reset_lock.
static int g_reset_fail_err;
static u32 g_reset_fail_count;

void lindrove_fail_hot_reset(int err, u32 count)
{
    mutex_lock(&g_reset_lock);
    g_reset_fail_err = err;
    g_reset_fail_count = count;
    mutex_unlock(&g_reset_lock);
}
EXPORT_SYMBOL(lindrove_fail_hot_reset);

int devdrv_hot_reset_device(u32 devid)
{
    struct lindrove_dev *targets[DEVDRV_MAX_DEV_NUM];
    unsigned n = 0, i;
    unsigned long flags;
    int ret = 0;
    if (devid != DEVDRV_ALL_DEVICES && devid >= DEVDRV_MAX_DEV_NUM)
        return -EINVAL;
    mutex_lock(&g_reset_lock);
    if (g_reset_fail_count) {
        g_reset_fail_count--;
        ret = g_reset_fail_err;
        mutex_unlock(&g_reset_lock);
        return ret;
    }
    spin_lock_irqsave(&g_dev_lock, flags);
    for (i = 0; i < DEVDRV_MAX_DEV_NUM; i++) {
        struct lindrove_dev *ld = g_devs[i];
        if (!ld || ld->devid != i)
            continue;
        if (devid == DEVDRV_ALL_DEVICES || (devid >= ld->devid && devid < ld->devid + ld->num_devs))
            targets[n++] = ld;
    }
    spin_unlock_irqrestore(&g_dev_lock, flags);
    if (!n)
        ret = -ENODEV;
    for (i = 0; i < n; i++) {
        int rc = reset_function(targets[i]);
        if (rc && !ret)
            ret = rc;
    }
    mutex_unlock(&g_reset_lock);
    return ret;
}
EXPORT_SYMBOL(devdrv_hot_reset_device);

// A function taken down for a reset done from outside (pre-reset), until
// the rescan brings it back. Under g_reset_lock.
struct ldv_parked {
    struct pci_dev *pdev;
    u32 chip_type;
    u32 devid, num_devs;
};
static struct ldv_parked g_parked[DEVDRV_MAX_DEV_NUM];

static struct ldv_parked *parked_find(u32 devid)
{
    unsigned i;
    for (i = 0; i < DEVDRV_MAX_DEV_NUM; i++)
        if (g_parked[i].pdev && devid >= g_parked[i].devid && devid < g_parked[i].devid + g_parked[i].num_devs)
            return &g_parked[i];
    return NULL;
}

// Prepares a function for a reset: users are told (pre-reset, then the
// removal), the device is reset and its resources released; its ids wait
// for the rescan.
int devdrv_pcie_prereset(u32 devid)
{
    struct lindrove_dev *ld;
    struct ldv_parked *slot = NULL;
    unsigned i;
    u32 k;
    int ret = 0;
    mutex_lock(&g_reset_lock);
    ld = ldv_get(devid);
    if (!ld) {
        ret = parked_find(devid) ? 0 : -ENODEV;
        goto out;
    }
    ldv_put(ld);  // probes and removals wait for g_reset_lock: the record stays
    for (i = 0; i < DEVDRV_MAX_DEV_NUM && !slot; i++)
        if (!g_parked[i].pdev)
            slot = &g_parked[i];
    if (!slot) {
        ret = -ENOSPC;
        goto out;
    }
    *slot = {ld->pdev, ld->chip_type, ld->devid, ld->num_devs};
    for (k = 0; k < ld->num_devs; k++)
        report_state(ld->devid + k, DEVDRV_STATE_PRE_RESET);
    ldv_teardown(ld, true);
out:
    mutex_unlock(&g_reset_lock);
    return ret;
}
EXPORT_SYMBOL(devdrv_pcie_prereset);

// The rescan after a reset: a function taken down by the pre-reset comes
// back with its ids once it has booted; one that is up is left alone.
int devdrv_pcie_reinit(u32 devid)
{
    struct ldv_parked *p, saved;
    struct lindrove_dev *ld;
    u32 k;
    int ret;
    mutex_lock(&g_reset_lock);
    ld = ldv_get(devid);
    if (ld) {
        ldv_put(ld);
        mutex_unlock(&g_reset_lock);
        return 0;
    }
    p = parked_find(devid);
    if (!p) {
        mutex_unlock(&g_reset_lock);
        return -ENODEV;
    }
    saved = *p;
    ret = ldv_setup(saved.pdev, saved.chip_type, (int)saved.devid);
    if (!ret) {
        p->pdev = NULL;
        for (k = 0; k < saved.num_devs; k++)
            report_state(saved.devid + k, DEVDRV_STATE_RESET_DONE);
    }
    mutex_unlock(&g_reset_lock);
    return ret;
}
EXPORT_SYMBOL(devdrv_pcie_reinit);

static void forget_parked(struct pci_dev *pdev)
{
    unsigned i;
    for (i = 0; i < DEVDRV_MAX_DEV_NUM; i++)
        if (g_parked[i].pdev == pdev)
            g_parked[i].pdev = NULL;
}

// ---------------------------------------------------------------- power

static int ldv_suspend(struct device *dev)
{
    struct lindrove_dev *ld = (struct lindrove_dev *)dev_get_drvdata(dev);
    if (ld) {
        writel(PCI_D3hot, (u8 __iomem *)ld->bar0 + ACCEL_REG_POWER);
        report_state(ld->devid, DEVDRV_STATE_SUSPEND);
    }
    return 0;
}

static int ldv_resume(struct device *dev)
{
    struct lindrove_dev *ld = (struct lindrove_dev *)dev_get_drvdata(dev);
    if (ld) {
        writel(PCI_D0, (u8 __iomem *)ld->bar0 + ACCEL_REG_POWER);
        report_state(ld->devid, DEVDRV_STATE_RESUME);
    }
    return 0;
}

static const struct dev_pm_ops ldv_pm_ops = {
    .suspend = ldv_suspend,
    .resume = ldv_resume,
};

// ---------------------------------------------------------------- facts

// A fact register of the function holding `devid`: 0, or `absent` when no
// live function has the id.
static int read_fact(u32 devid, u32 off, u32 *val, int absent)
{
    struct lindrove_dev *ld = ldv_get(devid);
    if (!ld)
        return absent;
    *val = readl((u8 __iomem *)ld->bar0 + off);
    ldv_put(ld);
    return 0;
}

int devdrv_get_device_index(u32 devid)
{
    struct lindrove_dev *ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    ldv_put(ld);
    return (int)devid;
}
EXPORT_SYMBOL(devdrv_get_device_index);

int devdrv_get_dev_chip_type(u32 devid)
{
    struct lindrove_dev *ld = ldv_get(devid);
    int t;
    if (!ld)
        return -ENODEV;
    t = (int)READ_ONCE(ld->chip_type);
    ldv_put(ld);
    return t;
}
EXPORT_SYMBOL(devdrv_get_dev_chip_type);

// Test control: the chip type the link reports for a device from now on
// (any code, valid or not).
int lindrove_set_chip_type(u32 devid, u32 chip_type)
{
    struct lindrove_dev *ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    WRITE_ONCE(ld->chip_type, chip_type);
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(lindrove_set_chip_type);

int devdrv_get_pcie_id_info(u32 devid, struct devdrv_pcie_id_info *info)
{
    struct lindrove_dev *ld;
    if (!info)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    info->venderid = ld->pdev->vendor;
    info->subvenderid = ld->pdev->subsystem_vendor;
    info->deviceid = ld->pdev->device;
    info->subdeviceid = ld->pdev->subsystem_device;
    info->bus = ld->pdev->bus->number;
    info->device = PCI_SLOT(ld->pdev->devfn);
    info->fn = PCI_FUNC(ld->pdev->devfn);
    info->domain = (u32)pci_domain_nr(ld->pdev->bus);
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_pcie_id_info);

int devdrv_get_pci_dev_info(u32 devid, struct devdrv_pci_dev_info *info, u32 flag)
{
    struct lindrove_dev *ld;
    (void)flag;
    if (!info)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    info->domain = (u32)pci_domain_nr(ld->pdev->bus);
    info->bus_no = ld->pdev->bus->number;
    info->device_no = (u8)PCI_SLOT(ld->pdev->devfn);
    info->function_no = (u8)PCI_FUNC(ld->pdev->devfn);
    info->reserved = 0;
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_pci_dev_info);

struct ldv_region {
    u32 type;
    u32 offset, size;
};
static const struct ldv_region g_regions[] = {
    {DEVDRV_ADDR_TYPE3, ACCEL_REGION_TYPE3, ACCEL_REGION_TYPE3_SIZE},
    {DEVDRV_ADDR_SRAM, ACCEL_REGION_TYPE4, ACCEL_REGION_TYPE4_SIZE},
    {DEVDRV_ADDR_TYPE7, ACCEL_REGION_TYPE7, ACCEL_REGION_TYPE7_SIZE},
    {DEVDRV_ADDR_REG_SRAM, ACCEL_REGION_TYPE9, ACCEL_REGION_TYPE9_SIZE},
    {DEVDRV_ADDR_TSLOG, ACCEL_REGION_TSLOG, ACCEL_REGION_TSLOG_SIZE},
};

// The device-memory region of an address type (and index for the device
// logs), as an offset in BAR 4; false when the type names none.
static bool find_region(u32 type, u32 index, u32 *offset, u32 *size)
{
    unsigned i;
    if (type == DEVDRV_ADDR_DEVLOG) {
        if (index >= ACCEL_DEVLOG_TYPES)
            return false;
        *offset = ACCEL_REGION_DEVLOG + index * ACCEL_REGION_DEVLOG_SIZE;
        *size = ACCEL_REGION_DEVLOG_SIZE;
        return true;
    }
    for (i = 0; i < ARRAY_SIZE(g_regions); i++)
        if (g_regions[i].type == type && index == 0) {
            *offset = g_regions[i].offset;
            *size = g_regions[i].size;
            return true;
        }
    return false;
}

int devdrv_get_addr_info(u32 devid, u32 type, u32 index, u64 *addr, size_t *size)
{
    struct lindrove_dev *ld;
    u32 off, sz;
    int ret = 0;
    if (!addr || !size)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    if (type == DEVDRV_ADDR_SHM && index == 0) {
        *addr = pci_resource_start(ld->pdev, 2);
        *size = (size_t)pci_resource_len(ld->pdev, 2);
    } else if (find_region(type, index, &off, &sz)) {
        *addr = pci_resource_start(ld->pdev, 4) + off;
        *size = sz;
    } else {
        ret = -EOPNOTSUPP;
    }
    ldv_put(ld);
    return ret;
}
EXPORT_SYMBOL(devdrv_get_addr_info);

int devdrv_get_device_boot_status(u32 devid, u32 *status)
{
    return status ? read_fact(devid, ACCEL_REG_BOOT_STATUS, status, -ENXIO) : -EINVAL;
}
EXPORT_SYMBOL(devdrv_get_device_boot_status);

int devdrv_get_host_phy_mach_flag(u32 devid, u32 *flag)
{
    return flag ? read_fact(devid, ACCEL_REG_HOST_PHY_FLAG, flag, -ENODEV) : -EINVAL;
}
EXPORT_SYMBOL(devdrv_get_host_phy_mach_flag);

int devdrv_get_master_devid_in_the_same_os(u32 devid, u32 *master)
{
    struct lindrove_dev *ld;
    if (!master)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    *master = ld->devid;
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_master_devid_in_the_same_os);

int devdrv_get_dev_topology(u32 devid1, u32 devid2, int *topology)
{
    struct lindrove_dev *a, *b;
    int ret = 0;
    if (!topology)
        return -EINVAL;
    a = ldv_get(devid1);
    b = ldv_get(devid2);
    if (!a || !b)
        ret = -ENODEV;
    else
        *topology = devid1 == devid2 ? 0 : a == b ? 1 : 2;
    ldv_put(a);
    ldv_put(b);
    return ret;
}
EXPORT_SYMBOL(devdrv_get_dev_topology);

int devdrv_get_pfvf_type_by_devid(u32 devid)
{
    struct lindrove_dev *ld = ldv_get(devid);
    int t;
    if (!ld)
        return -ENODEV;
    t = ld->pdev->is_virtfn ? 1 : (int)readl((u8 __iomem *)ld->bar0 + ACCEL_REG_PFVF_TYPE);
    ldv_put(ld);
    return t;
}
EXPORT_SYMBOL(devdrv_get_pfvf_type_by_devid);

int devdrv_get_env_boot_type(u32 devid)
{
    u32 t = 0;
    int ret = read_fact(devid, ACCEL_REG_BOOT_TYPE, &t, -ENODEV);
    return ret ? ret : (int)t;
}
EXPORT_SYMBOL(devdrv_get_env_boot_type);

bool devdrv_is_mdev_vm_boot_mode(u32 devid)
{
    u32 on = 0;
    return read_fact(devid, ACCEL_REG_MDEV_VM, &on, -ENODEV) == 0 && on == 1;
}
EXPORT_SYMBOL(devdrv_is_mdev_vm_boot_mode);

bool devdrv_is_sriov_support(u32 devid)
{
    struct lindrove_dev *ld = ldv_get(devid);
    bool on;
    if (!ld)
        return false;
    on = readl((u8 __iomem *)ld->bar0 + ACCEL_REG_SRIOV) == 1 && pci_sriov_get_totalvfs(ld->pdev) > 0;
    ldv_put(ld);
    return on;
}
EXPORT_SYMBOL(devdrv_is_sriov_support);

int devdrv_get_host_type(void) { return 0; }
EXPORT_SYMBOL(devdrv_get_host_type);

int devdrv_get_dev_num(void)
{
    unsigned long flags;
    int n = 0;
    unsigned i;
    spin_lock_irqsave(&g_dev_lock, flags);
    for (i = 0; i < DEVDRV_MAX_DEV_NUM; i++)
        n += g_devs[i] ? 1 : 0;
    spin_unlock_irqrestore(&g_dev_lock, flags);
    return n;
}
EXPORT_SYMBOL(devdrv_get_dev_num);

struct device *devdrv_get_device(u32 devid)
{
    struct lindrove_dev *ld = ldv_get(devid);
    struct device *dev;
    if (!ld)
        return NULL;
    dev = &ld->pdev->dev;
    ldv_put(ld);
    return dev;
}
EXPORT_SYMBOL(devdrv_get_device);

// ---------------------------------------------------------------- peer-to-peer

int devdrv_enable_p2p(int owner, u32 devid, u32 peer)
{
    struct lindrove_dev *a = ldv_get(devid), *b = ldv_get(peer);
    unsigned long flags;
    unsigned i;
    int ret = 0;
    if (!a || !b || devid == peer) {
        ret = a && b ? -EINVAL : -ENODEV;
        goto out;
    }
    spin_lock_irqsave(&g_p2p_lock, flags);
    for (i = 0; i < g_p2p_num; i++)
        if (g_p2p[i].owner == owner && g_p2p[i].devid == devid && g_p2p[i].peer == peer)
            break;
    if (i == g_p2p_num) {
        if (g_p2p_num < LDV_P2P_MAX)
            g_p2p[g_p2p_num++] = {owner, devid, peer};
        else
            ret = -ENOSPC;
    }
    spin_unlock_irqrestore(&g_p2p_lock, flags);
out:
    ldv_put(a);
    ldv_put(b);
    return ret;
}
EXPORT_SYMBOL(devdrv_enable_p2p);

int devdrv_disable_p2p(int owner, u32 devid, u32 peer)
{
    unsigned long flags;
    unsigned i;
    int ret = -ENOENT;
    spin_lock_irqsave(&g_p2p_lock, flags);
    for (i = 0; i < g_p2p_num; i++)
        if (g_p2p[i].owner == owner && g_p2p[i].devid == devid && g_p2p[i].peer == peer) {
            g_p2p[i] = g_p2p[--g_p2p_num];
            ret = 0;
            break;
        }
    spin_unlock_irqrestore(&g_p2p_lock, flags);
    return ret;
}
EXPORT_SYMBOL(devdrv_disable_p2p);

bool devdrv_is_p2p_enabled(u32 devid, u32 peer)
{
    unsigned long flags;
    unsigned i;
    bool on = false;
    spin_lock_irqsave(&g_p2p_lock, flags);
    for (i = 0; i < g_p2p_num && !on; i++)
        on = g_p2p[i].devid == devid && g_p2p[i].peer == peer;
    spin_unlock_irqrestore(&g_p2p_lock, flags);
    return on;
}
EXPORT_SYMBOL(devdrv_is_p2p_enabled);

int devdrv_get_p2p_access_status(u32 devid, u32 peer, u32 *status)
{
    struct lindrove_dev *a, *b;
    int ret = 0;
    if (!status)
        return -EINVAL;
    a = ldv_get(devid);
    b = ldv_get(peer);
    if (!a || !b)
        ret = -ENODEV;
    else
        *status = devdrv_is_p2p_enabled(devid, peer) ? 1 : 0;
    ldv_put(a);
    ldv_put(b);
    return ret;
}
EXPORT_SYMBOL(devdrv_get_p2p_access_status);

int devdrv_get_p2p_capability(u32 devid, u64 *capability)
{
    struct lindrove_dev *ld;
    if (!capability)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    *capability = readq((u8 __iomem *)ld->bar0 + ACCEL_REG_P2P_CAP);
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_p2p_capability);

void devdrv_flush_p2p(int owner)
{
    unsigned long flags;
    unsigned i = 0;
    spin_lock_irqsave(&g_p2p_lock, flags);
    while (i < g_p2p_num) {
        if (g_p2p[i].owner == owner)
            g_p2p[i] = g_p2p[--g_p2p_num];
        else
            i++;
    }
    spin_unlock_irqrestore(&g_p2p_lock, flags);
}
EXPORT_SYMBOL(devdrv_flush_p2p);

// ---------------------------------------------------------------- device memory and black box

int devdrv_pcie_read_proc(u32 devid, u32 type, u32 offset, void *dst, u32 len)
{
    struct lindrove_dev *ld;
    u32 roff, rsize;
    int ret = 0;
    if (!dst || !len)
        return -EINVAL;
    if (!find_region(type, 0, &roff, &rsize) || type == DEVDRV_ADDR_TSLOG)
        return -EOPNOTSUPP;
    // The read stays inside the region, whatever the offset and length.
    if (offset > rsize || len > rsize - offset)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    if (ldv_gone(ld))
        ret = -ENODEV;
    else
        memcpy_fromio(dst, (u8 __iomem *)ld->bar4 + roff + offset, len);
    ldv_put(ld);
    return ret;
}
EXPORT_SYMBOL(devdrv_pcie_read_proc);

int devdrv_get_bbox_reservd_mem(u32 devid, dma_addr_t *dma_addr, struct page **page, u32 *len)
{
    struct lindrove_dev *ld;
    if (!dma_addr || !page || !len)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    *dma_addr = ld->bbox_dma;
    *page = virt_to_page(ld->bbox);
    *len = LDV_BBOX_BYTES;
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_bbox_reservd_mem);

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
    g_reset_fail_count = 0;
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
    g_p2p_num = 0;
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
