/*
 * Lets a driver read its configuration by property name without knowing which firmware format
 * supplies it. The device_ calls start from a struct device and the fwnode_ calls from one
 * firmware node, with dev_fwnode leading from the first to the second. Single-value readers are
 * array reads of length one, and the child loops run until the next-child call returns NULL.
 */
#pragma once
#include <linux/of.h>

struct device;
// Device properties, from the device-tree node or the ACPI companion's
// device-specific data, whichever describes the device.
bool device_property_present(struct device *dev, const char *propname);
// nval counts elements, not bytes: a u32 buffer of 12 bytes takes nval 3.
int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_string(struct device *dev, const char *propname, const char **val);
static inline int device_property_read_u32(struct device *dev, const char *propname, u32 *val)
{
    // The array reader's result is passed on unchanged, so check it before using *val.
    return device_property_read_u32_array(dev, propname, val, 1);
}
struct fwnode_handle *dev_fwnode(struct device *dev);
// Child nodes of a firmware node (device-tree children, or the data
// nodes under an ACPI companion) and their properties.
struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child);
struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child);
unsigned int device_get_child_node_count(struct device *dev);
void fwnode_handle_put(struct fwnode_handle *fwnode);
// NULL asks for the first child, and each step hands the current child back to find the one after
// it. By kernel convention that step also drops the reference on the child passed in, so code that
// leaves the loop early still holds child and releases it with fwnode_handle_put.
#define fwnode_for_each_child_node(fwnode, child) \
    for (child = fwnode_get_next_child_node(fwnode, NULL); child; child = fwnode_get_next_child_node(fwnode, child))
// The same walk, started from a device; child is NULL once the loop has run to its end.
#define device_for_each_child_node(dev, child) \
    for (child = device_get_next_child_node(dev, NULL); child; child = device_get_next_child_node(dev, child))
bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val);
static inline int fwnode_property_read_u32(const struct fwnode_handle *fwnode, const char *propname, u32 *val)
{
    return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
static inline int fwnode_property_read_u64(const struct fwnode_handle *fwnode, const char *propname, u64 *val)
{
    return fwnode_property_read_u64_array(fwnode, propname, val, 1);
}
// The index-th "interrupts" entry of the node; -EINVAL when there is none.
int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index);
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
// In the kernel this gives NULL for a node that does not come from the device tree, so callers
// check the result before using it.
struct device_node *to_of_node(const struct fwnode_handle *fwnode);
