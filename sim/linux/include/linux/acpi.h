#pragma once
#include <linux/of.h>

struct device;
// ACPI device: a fixture node marked with its hardware id ("acpi" property).
struct acpi_device {
    struct device_node *node;
    const char *hid;
};
struct acpi_device *ACPI_COMPANION(const struct device *dev);
bool has_acpi_companion(const struct device *dev);
static inline bool is_acpi_node(const struct fwnode_handle *fwnode) { return fwnode && fwnode->is_acpi; }
#define ACPI_PTR(x) (x)
extern int acpi_disabled;

enum dev_dma_attr {
    DEV_DMA_NOT_SUPPORTED,
    DEV_DMA_NON_COHERENT,
    DEV_DMA_COHERENT,
};
// DMA configuration from the device's firmware node when it is an ACPI
// node (its fixture node's `iommus` stands for the IORT mapping): as
// of_dma_configure; -EINVAL without one.
int acpi_dma_configure(struct device *dev, enum dev_dma_attr attr);
