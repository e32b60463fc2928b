// DMA: coherent buffers for the callers and synchronous copies through the
// device's DMA engine, which reaches host memory only through the
// addresses the host mapped for it.
#include <linux/dma-mapping.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/module.h>

#include "lindrove.h"

// Checks the arguments of the kernel's coherent allocator and runs blocking copies one at a time
// on each device's engine. A copy programs the registers under dma_lock, rings the doorbell and
// sleeps on dma_wq. The interrupt handler only wakes that queue; the sleeper reads the status
// register itself to learn the outcome. Teardown wakes the same queue after marking the device
// gone, which ends a waiting copy with -ENODEV.
void *devdrv_dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr, gfp_t gfp)
{
    if (!dev || !dma_addr || !size)
        return NULL;
    return dma_alloc_coherent(dev, size, dma_addr, gfp);
}
EXPORT_SYMBOL(devdrv_dma_alloc_coherent);

void devdrv_dma_free_coherent(struct device *dev, size_t size, void *addr, dma_addr_t dma_addr)
{
    if (dev && addr)
        dma_free_coherent(dev, size, addr, dma_addr);
}
EXPORT_SYMBOL(devdrv_dma_free_coherent);

irqreturn_t ldv_dma_irq(int irq, void *data)
{
    struct lindrove_dev *ld = (struct lindrove_dev *)data;
    (void)irq;
    wake_up_all(&ld->dma_wq);
    return IRQ_HANDLED;
}

static bool dma_finished(struct lindrove_dev *ld)
{
    u32 st = readl((u8 __iomem *)ld->bar0 + ACCEL_DMA_BASE + ACCEL_DMA_STATUS);
    return st == ACCEL_DMA_DONE || st == ACCEL_DMA_FAILED;
}

int devdrv_dma_sync_copy(u32 dev_index, u32 type, u64 src, u64 dst, u32 size, u32 direction)
{
    struct lindrove_dev *ld;
    u8 __iomem *e;
    u64 dev_addr, host_addr;
    long left;
    int ret = 0;
    (void)type;
    if (direction != DEVDRV_DMA_HOST_TO_DEVICE && direction != DEVDRV_DMA_DEVICE_TO_HOST)
        return -EINVAL;
    if (!size)
        return -EINVAL;
    ld = ldv_get(dev_index);
    if (!ld)
        return -ENODEV;
    dev_addr = direction == DEVDRV_DMA_DEVICE_TO_HOST ? src : dst;
    host_addr = direction == DEVDRV_DMA_DEVICE_TO_HOST ? dst : src;
    e = (u8 __iomem *)ld->bar0 + ACCEL_DMA_BASE;
    mutex_lock(&ld->dma_lock);
    // The device may have gone while this caller queued behind another copy.
    if (ldv_gone(ld)) {
        ret = -ENODEV;
        goto out;
    }
    // Clears the last copy's result first: a leftover DONE would end the wait before this copy had
    // run.
    writel(ACCEL_DMA_IDLE, e + ACCEL_DMA_STATUS);
    writeq(dev_addr, e + ACCEL_DMA_DEV_ADDR);
    writeq(host_addr, e + ACCEL_DMA_HOST_ADDR);
    writel(size, e + ACCEL_DMA_SIZE);
    writel(direction == DEVDRV_DMA_DEVICE_TO_HOST ? ACCEL_DMA_TO_HOST : ACCEL_DMA_TO_DEVICE, e + ACCEL_DMA_DIR);
    writel(1, e + ACCEL_DMA_DOORBELL);
    // Zero means the time ran out with the condition still false; a condition met at the last
    // moment gives at least 1.
    left = wait_event_timeout(ld->dma_wq, ldv_gone(ld) || dma_finished(ld), msecs_to_jiffies(lindrove_dma_timeout_ms));
    if (ldv_gone(ld)) {
        ret = -ENODEV;
    } else if (!left) {
        dev_err(&ld->pdev->dev, "device %u DMA of %u bytes timed out\n", ld->devid, size);
        ret = -ETIMEDOUT;
    } else if (readl(e + ACCEL_DMA_STATUS) == ACCEL_DMA_FAILED) {
        // The register holds an errno as a 32-bit pattern: 0xfffffff4 is passed on as -12, while 0
        // or 5 becomes -EIO, so a failed copy cannot look like success.
        ret = (int)readl(e + ACCEL_DMA_ERROR);
        if (ret >= 0)
            ret = -EIO;
        dev_err(&ld->pdev->dev, "device %u DMA failed (ret=%d; dev_addr=0x%llx; size=%u)\n", ld->devid, ret,
                (unsigned long long)dev_addr, size);
    }
out:
    mutex_unlock(&ld->dma_lock);
    ldv_put(ld);
    return ret;
}
EXPORT_SYMBOL(devdrv_dma_sync_copy);
