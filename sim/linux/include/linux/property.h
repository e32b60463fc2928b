#pragma once
#include <linux/of.h>

struct device;
// Device properties, from the device-tree node or the ACPI companion's
// device-specific data, whichever describes the device.
bool device_property_present(struct device *dev, const char *propname);
int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_string(struct device *dev, const char *propname, const char **val);
static inline int device_property_read_u32(struct device *dev, const char *propname, u32 *val)
{
    return device_property_read_u32_array(dev, propname, val, 1);
}
struct fwnode_handle *dev_fwnode(struct device *dev);
