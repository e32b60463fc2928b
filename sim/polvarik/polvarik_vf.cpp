// The owner of the accelerator's virtual functions: a PCI driver for the
// VFs that gives each one a message device over its BAR and announces the
// function as a virtual machine's device.
//
// A VF's unit record names its window (BAR 0), its MSI-X vector offset
// (the module parameter vf_msix_offset), the device id of its physical
// function (the PF's bus number - 1, as the machine enumerates one bus per
// PF) and its function id (VF index + 1). The hypervisor handle under
// which its guest is reached is the VF's routing id (bus << 8 | devfn).
// The guest's doorbells come in on the VF's MSI-X vector 0 and are read
// from the doorbell register after the window. The message module and the
// unified-device module are bound when a VF is probed, so this module
// loads without them.
#include <linux/atomic.h>
#include <linux/errno.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/kallsyms.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/pci.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <devdrv_pci_ids.h>
#include "../../dms/delmire/delmire.h"

#include "polvarik.h"

#define POLVARIK_VF_DB_POP (95u * 0x42000u + 4u)
#define POLVARIK_VF_DB_NONE 0xffffffffu
#define POLVARIK_MIA_BASE 100u
#define POLVARIK_MIA_LAST 355u

static unsigned int vf_msix_offset;
module_param(vf_msix_offset, uint, 0444);
MODULE_PARM_DESC(vf_msix_offset, "MSI-X vector offset of every virtual function's guest vectors");

// Functions of the message module and of the unified-device module, bound
// at the first probe and held while any VF is bound.
struct polvarik_vf_ops {
    int (*init_msg)(struct vmngh_unit *unit);
    void (*uninit_msg)(struct vmngh_unit *unit);
    int (*prepare)(struct vmng_msg_dev *dev);
    void (*unprepare)(struct vmng_msg_dev *dev);
    int (*db)(struct vmng_msg_dev *dev, u32 db);
    int (*mia_create)(u32 udevid, u32 phy_devid, u32 sub_devid, bool agent);
    int (*mia_remove)(u32 udevid);
};

struct polvarik_vf {
    struct vmngh_unit unit;  // first: the message module reads it by offsets
    u8 msix_rec[64];         // its u32 at 52 is the MSI-X vector offset
    struct pci_dev *pdev;
    void __iomem *win;
    int irq;
    u32 udevid;
    bool announced;
    struct vmng_msg_dev *msg_dev;  // read by the doorbell handler
    struct polvarik_vf_ops ops;
};

static void polvarik_vf_put_ops(struct polvarik_vf_ops *ops)
{
    if (ops->init_msg)
        __symbol_put("vmngh_init_vpc_msg");
    if (ops->uninit_msg)
        __symbol_put("vmngh_uninit_vpc_msg");
    if (ops->prepare)
        __symbol_put("vmngh_prepare_msg_chan");
    if (ops->unprepare)
        __symbol_put("vmngh_unprepare_msg_chan");
    if (ops->db)
        __symbol_put("vmngh_msg_db_hanlder");
    if (ops->mia_create)
        __symbol_put("yorbane_mia_create");
    if (ops->mia_remove)
        __symbol_put("yorbane_mia_remove");
    memset(ops, 0, sizeof(*ops));
}

static int polvarik_vf_get_ops(struct polvarik_vf_ops *ops)
{
    ops->init_msg = (int (*)(struct vmngh_unit *))__symbol_get("vmngh_init_vpc_msg");
    ops->uninit_msg = (void (*)(struct vmngh_unit *))__symbol_get("vmngh_uninit_vpc_msg");
    ops->prepare = (int (*)(struct vmng_msg_dev *))__symbol_get("vmngh_prepare_msg_chan");
    ops->unprepare = (void (*)(struct vmng_msg_dev *))__symbol_get("vmngh_unprepare_msg_chan");
    ops->db = (int (*)(struct vmng_msg_dev *, u32))__symbol_get("vmngh_msg_db_hanlder");
    if (!ops->init_msg || !ops->uninit_msg || !ops->prepare || !ops->unprepare || !ops->db) {
        polvarik_vf_put_ops(ops);
        return -ENODEV;
    }
    // The announcement is optional: without the unified-device module the
    // function serves messages only.
    ops->mia_create = (int (*)(u32, u32, u32, bool))__symbol_get("yorbane_mia_create");
    ops->mia_remove = (int (*)(u32))__symbol_get("yorbane_mia_remove");
    if (!ops->mia_create || !ops->mia_remove) {
        if (ops->mia_create)
            __symbol_put("yorbane_mia_create");
        if (ops->mia_remove)
            __symbol_put("yorbane_mia_remove");
        ops->mia_create = NULL;
        ops->mia_remove = NULL;
    }
    return 0;
}

static irqreturn_t polvarik_vf_doorbell(int irq, void *ctx)
{
    struct polvarik_vf *vf = (struct polvarik_vf *)ctx;
    (void)irq;
    for (;;) {
        u32 db = readl((u8 __iomem *)vf->win + POLVARIK_VF_DB_POP);
        if (db == POLVARIK_VF_DB_NONE)
            break;
        struct vmng_msg_dev *dev = __atomic_load_n(&vf->msg_dev, __ATOMIC_ACQUIRE);
        if (dev)
            vf->ops.db(dev, db);
    }
    return IRQ_HANDLED;
}

u64 polvarik_vf_handle(struct pci_dev *pdev) { return ((u64)pdev->bus->number << 8) | pdev->devfn; }
EXPORT_SYMBOL(polvarik_vf_handle);

static void polvarik_vf_announce(struct polvarik_vf *vf)
{
    u32 udevid = POLVARIK_MIA_BASE + vf->unit.dev_id * VMNG_MAX_VF + (vf->unit.fid - 1);
    if (!vf->ops.mia_create)
        return;
    if (udevid > POLVARIK_MIA_LAST) {
        pr_err("polvarik: no unified id for device %u function %u\n", vf->unit.dev_id, vf->unit.fid);
        return;
    }
    int ret = vf->ops.mia_create(udevid, vf->unit.dev_id, vf->unit.fid - 1, true);
    if (ret) {
        pr_err("polvarik: announcing device %u function %u failed (%d)\n", vf->unit.dev_id, vf->unit.fid, ret);
        return;
    }
    vf->udevid = udevid;
    vf->announced = true;
}

// Undoes what a probe set up, in reverse.
static void polvarik_vf_teardown(struct polvarik_vf *vf)
{
    if (vf->announced)
        vf->ops.mia_remove(vf->udevid);
    vf->announced = false;
    if (vf->irq >= 0)
        free_irq((unsigned)vf->irq, vf);
    vf->irq = -1;
    if (vf->unit.msg_dev) {
        struct vmng_msg_dev *dev = vf->unit.msg_dev;
        __atomic_store_n(&vf->msg_dev, (struct vmng_msg_dev *)NULL, __ATOMIC_RELEASE);
        vf->ops.unprepare(dev);
        vf->ops.uninit_msg(&vf->unit);
    }
    pci_free_irq_vectors(vf->pdev);
    if (vf->win)
        pci_iounmap(vf->pdev, vf->win);
    pci_disable_device(vf->pdev);
    polvarik_vf_put_ops(&vf->ops);
    kfree(vf);
}

static int polvarik_vf_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
    struct polvarik_vf *vf;
    u32 off = vf_msix_offset;
    int ret;

    (void)id;
    if (!pdev->is_virtfn || !pdev->bus || pdev->bus->number == 0)
        return -ENODEV;
    vf = (struct polvarik_vf *)kzalloc(sizeof(*vf), GFP_KERNEL);
    if (!vf)
        return -ENOMEM;
    vf->pdev = pdev;
    vf->irq = -1;
    ret = polvarik_vf_get_ops(&vf->ops);
    if (ret) {
        pr_err("polvarik: the message module is not loaded\n");
        kfree(vf);
        return ret;
    }
    ret = pci_enable_device(pdev);
    if (ret) {
        polvarik_vf_put_ops(&vf->ops);
        kfree(vf);
        return ret;
    }
    vf->win = pci_iomap(pdev, 0, 0);
    ret = vf->win ? pci_alloc_irq_vectors(pdev, 1, 2, PCI_IRQ_MSIX) : -ENOMEM;
    if (ret < 0)
        goto fail;
    vf->unit.inject_handle = polvarik_vf_handle(pdev);
    vf->unit.pdev = pdev;
    vf->unit.msg_base = vf->win;
    memcpy(vf->msix_rec + VMNGH_MSIX_OFFSET_AT, &off, sizeof(off));
    vf->unit.msix_info = vf->msix_rec;
    vf->unit.dev_id = pdev->bus->number - 1u;
    vf->unit.fid = (u32)pci_iov_vf_id(pdev) + 1u;
    ret = vf->ops.init_msg(&vf->unit);
    if (ret)
        goto fail;
    __atomic_store_n(&vf->msg_dev, vf->unit.msg_dev, __ATOMIC_RELEASE);
    ret = request_irq((unsigned)pci_irq_vector(pdev, 0), polvarik_vf_doorbell, 0, "polvarik_vf", vf);
    if (ret)
        goto fail;
    vf->irq = pci_irq_vector(pdev, 0);
    ret = vf->ops.prepare(vf->unit.msg_dev);
    if (ret)
        goto fail;
    polvarik_vf_announce(vf);
    pci_set_drvdata(pdev, vf);
    return 0;
fail:
    pr_err("polvarik: virtual function %s not set up (%d)\n", pci_name(pdev), ret);
    polvarik_vf_teardown(vf);
    return ret;
}

static void polvarik_vf_remove(struct pci_dev *pdev)
{
    struct polvarik_vf *vf = (struct polvarik_vf *)pci_get_drvdata(pdev);
    if (!vf)
        return;
    pci_set_drvdata(pdev, NULL);
    polvarik_vf_teardown(vf);
}

#define POLVARIK_VF_ENTRY(dev, chip, vf) POLVARIK_VF_ONLY_##vf(dev)
#define POLVARIK_VF_ONLY_0(dev)
#define POLVARIK_VF_ONLY_1(dev) {PCI_DEVICE(DEVDRV_PCI_VENDOR_ID, dev)},
static const struct pci_device_id polvarik_vf_ids[] = {
    DEVDRV_PCI_FUNCTIONS(POLVARIK_VF_ENTRY){0},
};

static struct pci_driver polvarik_vf_driver = {
    .name = "polvarik_vf",
    .id_table = polvarik_vf_ids,
    .probe = polvarik_vf_probe,
    .remove = polvarik_vf_remove,
};

int polvarik_vf_register(void) { return pci_register_driver(&polvarik_vf_driver); }
void polvarik_vf_unregister(void) { pci_unregister_driver(&polvarik_vf_driver); }
