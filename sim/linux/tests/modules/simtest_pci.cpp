// A PCI driver for the copy engine of simtest_pci.h: binds the PF and its
// VFs, maps BAR 0, takes MSI-X interrupts, keeps a coherent status block
// and streams copies through mapped buffers.
#include <linux/completion.h>
#include <linux/dma-mapping.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/slab.h>

#include "simtest_pci.h"

// Runs one copy at a time per device: simtest_pci_start maps both buffers, programs the registers
// and rings the doorbell, the interrupt handler signals a completion, and simtest_pci_finish waits
// for it, unmaps the buffers and returns the count in the status block. The calls share the state
// in stp_dev, so a successful start needs its finish before the next start on that device. Probe
// builds this state and remove takes it down.
struct simtest_pci_stats simtest_pci_stats;
EXPORT_SYMBOL(simtest_pci_stats);

struct stp_dev {
    struct pci_dev *pdev;
    void __iomem *regs;
    u32 *status;  // coherent: [0] completions
    dma_addr_t status_dma;
    int nvec;
    struct completion done;
    const void *src;
    void *dst;
    size_t len;
    dma_addr_t src_dma, dst_dma;
};

// Every vector is requested with the same stp_dev, so whichever one fires completes the same wait.
static irqreturn_t stp_irq(int irq, void *data)
{
    struct stp_dev *sd = (struct stp_dev *)data;
    (void)irq;
    __atomic_add_fetch(&simtest_pci_stats.irqs, 1, __ATOMIC_SEQ_CST);
    complete(&sd->done);
    return IRQ_HANDLED;
}

int simtest_pci_start(struct pci_dev *pdev, const void *src, void *dst, size_t len)
{
    struct stp_dev *sd = (struct stp_dev *)pci_get_drvdata(pdev);
    if (!sd)
        return -ENODEV;
    sd->src_dma = dma_map_single(&pdev->dev, (void *)src, len, DMA_TO_DEVICE);
    if (dma_mapping_error(&pdev->dev, sd->src_dma))
        return -ENOMEM;
    sd->dst_dma = dma_map_single(&pdev->dev, dst, len, DMA_FROM_DEVICE);
    if (dma_mapping_error(&pdev->dev, sd->dst_dma)) {
        dma_unmap_single(&pdev->dev, sd->src_dma, len, DMA_TO_DEVICE);
        return -ENOMEM;
    }
    sd->src = src;
    sd->dst = dst;
    sd->len = len;
    // Clears any completion left from an earlier interrupt. It must come before the doorbell, or
    // it could erase the signal of the copy just started.
    reinit_completion(&sd->done);
    writeq(sd->src_dma, (u8 __iomem *)sd->regs + SIMTEST_PCI_REG_SRC);
    writeq(sd->dst_dma, (u8 __iomem *)sd->regs + SIMTEST_PCI_REG_DST);
    writel((u32)len, (u8 __iomem *)sd->regs + SIMTEST_PCI_REG_LEN);
    // Written last, because the addresses and the length must be in place when the engine starts.
    writel(1, (u8 __iomem *)sd->regs + SIMTEST_PCI_REG_DOORBELL);
    return 0;
}
EXPORT_SYMBOL(simtest_pci_start);

int simtest_pci_finish(struct pci_dev *pdev)
{
    struct stp_dev *sd = (struct stp_dev *)pci_get_drvdata(pdev);
    if (!sd)
        return -ENODEV;
    wait_for_completion(&sd->done);
    // The buffers belong to the device until the wait above returns. Unmapping hands them back,
    // and only then may the CPU rely on the contents of dst.
    dma_unmap_single(&pdev->dev, sd->dst_dma, sd->len, DMA_FROM_DEVICE);
    dma_unmap_single(&pdev->dev, sd->src_dma, sd->len, DMA_TO_DEVICE);
    return (int)READ_ONCE(sd->status[0]);
}
EXPORT_SYMBOL(simtest_pci_finish);

// The error labels undo the steps in reverse order. None of them frees sd, which is device-managed
// and goes away when the probe fails.
static int stp_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
    struct stp_dev *sd;
    int rc, i;
    (void)id;
    sd = (struct stp_dev *)devm_kzalloc(&pdev->dev, sizeof(*sd), GFP_KERNEL);
    if (!sd)
        return -ENOMEM;
    sd->pdev = pdev;
    init_completion(&sd->done);
    rc = pci_enable_device(pdev);
    if (rc)
        return rc;
    rc = pci_request_regions(pdev, "simtest_pci");
    if (rc)
        goto err_disable;
    rc = dma_set_mask_and_coherent(&pdev->dev, DMA_BIT_MASK(64));
    if (rc)
        goto err_regions;
    sd->regs = pci_iomap(pdev, 0, 0);
    if (!sd->regs) {
        rc = -ENOMEM;
        goto err_regions;
    }
    sd->status = (u32 *)dma_alloc_coherent(&pdev->dev, PAGE_SIZE, &sd->status_dma, GFP_KERNEL);
    if (!sd->status) {
        rc = -ENOMEM;
        goto err_unmap;
    }
    // Accepts anything from 1 to 4 vectors; nvec then holds the number granted, which the request
    // and free loops use as their bound.
    sd->nvec = pci_alloc_irq_vectors(pdev, 1, 4, PCI_IRQ_MSIX);
    if (sd->nvec < 0) {
        rc = sd->nvec;
        goto err_coherent;
    }
    for (i = 0; i < sd->nvec; i++) {
        rc = request_irq((unsigned)pci_irq_vector(pdev, (unsigned)i), stp_irq, 0, "simtest_pci", sd);
        if (rc) {
            // Frees only the vectors already requested: if i = 2 fails, 1 and 0 are released.
            while (--i >= 0)
                free_irq((unsigned)pci_irq_vector(pdev, (unsigned)i), sd);
            goto err_vectors;
        }
    }
    pci_set_master(pdev);
    writeq(sd->status_dma, (u8 __iomem *)sd->regs + SIMTEST_PCI_REG_STATUS_ADDR);
    // Set once setup is complete; before this, simtest_pci_start finds no driver data and returns
    // -ENODEV.
    pci_set_drvdata(pdev, sd);
    simtest_pci_stats.probed++;
    if (pdev->is_virtfn)
        simtest_pci_stats.vfs_bound++;
    return 0;

err_vectors:
    pci_free_irq_vectors(pdev);
err_coherent:
    dma_free_coherent(&pdev->dev, PAGE_SIZE, sd->status, sd->status_dma);
err_unmap:
    pci_iounmap(pdev, sd->regs);
err_regions:
    pci_release_regions(pdev);
err_disable:
    pci_disable_device(pdev);
    return rc;
}

static void stp_remove(struct pci_dev *pdev)
{
    struct stp_dev *sd = (struct stp_dev *)pci_get_drvdata(pdev);
    int i;
    // The VFs go first, while the PF they depend on is still enabled and mapped.
    if (pdev->is_physfn)
        pci_disable_sriov(pdev);
    // Needs the register mapping, so it is read before pci_iounmap.
    simtest_pci_stats.last_id = readl((u8 __iomem *)sd->regs + SIMTEST_PCI_REG_ID);
    for (i = 0; i < sd->nvec; i++)
        free_irq((unsigned)pci_irq_vector(pdev, (unsigned)i), sd);
    pci_free_irq_vectors(pdev);
    // Stops the device from writing to memory before its status block is freed.
    pci_clear_master(pdev);
    dma_free_coherent(&pdev->dev, PAGE_SIZE, sd->status, sd->status_dma);
    pci_iounmap(pdev, sd->regs);
    pci_release_regions(pdev);
    pci_disable_device(pdev);
    simtest_pci_stats.removed++;
    if (pdev->is_virtfn)
        simtest_pci_stats.vfs_bound--;
}

static const struct pci_device_id stp_ids[] = {
    {PCI_DEVICE(SIMTEST_PCI_VENDOR, SIMTEST_PCI_PF), .driver_data = 0},
    {PCI_DEVICE(SIMTEST_PCI_VENDOR, SIMTEST_PCI_VF), .driver_data = 1},
    {},
};
MODULE_DEVICE_TABLE(pci, stp_ids);

static struct pci_driver stp_driver = {
    .name = "simtest_pci",
    .id_table = stp_ids,
    .probe = stp_probe,
    .remove = stp_remove,
    .sriov_configure = pci_sriov_configure_simple,
};
module_pci_driver(stp_driver);
MODULE_LICENSE("GPL");
