#pragma once
#include <linux/of.h>
#include <linux/device.h>

// Configures the device's DMA from its node: coherence, a 32-bit default
// mask, and its IOMMU from `iommus` (stream ids added to its fwspec by
// the IOMMU's of_xlate, then probed and grouped). 0 also without
// `iommus`; -ENODEV when the reference names no registered IOMMU, or an
// IOMMU probe error.
int of_dma_configure(struct device *dev, struct device_node *np, bool force_dma);
