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
