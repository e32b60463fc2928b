// Child nodes of the firmware description: register ranges and interrupts
// of any device-tree node, and the fwnode walk over the children of a
// device-tree node or of an ACPI companion's data nodes.
#include <arpa/inet.h>

#include "internal.h"

#include <linux/acpi.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/of_address.h>
#include <linux/of_irq.h>
#include <linux/property.h>

// Turns "reg" and "interrupts" properties into resources, mappings and interrupt numbers, and
// serves the fwnode calls by converting each handle to its device node and passing the work to the
// matching of_ call. Register lookups take their cell counts from the node's parent, decode one
// entry into a struct resource, and of_iomap maps what that resource covers. The child walk goes
// through of_get_next_child and hands back the handle embedded in the node it finds. The code here
// keeps no state of its own.
u32 simk::of_parent_cells(const struct device_node *n, const char *prop)
{
    u32 v;
    if (n && n->parent && !of_property_read_u32_index(n->parent, prop, 0, &v) && v <= 2)
        return v;
    return 2;
}
// Joins big-endian cells, most significant first: the cells 0x1 and 0x80000000 give 0x180000000.
// Zero cells give 0. The result holds two cells at most, which is why of_parent_cells refuses
// larger counts.
u64 simk::of_read_cells(const unsigned char *p, u32 cells)
{
    u64 v = 0;
    for (u32 i = 0; i < cells; i++) {
        u32 be;
        memcpy(&be, p + 4 * i, 4);
        v = (v << 32) | ntohl(be);
    }
    return v;
}

int of_address_to_resource(struct device_node *dev, int index, struct resource *r)
{
    if (!dev || !r || index < 0)
        return -EINVAL;
    int len = 0;
    const auto *reg = (const unsigned char *)of_get_property(dev, "reg", &len);
    u32 ac = simk::of_parent_cells(dev, "#address-cells"), sc = simk::of_parent_cells(dev, "#size-cells");
    // With two address and two size cells an entry is 16 bytes, so index 1 needs a property of at
    // least 32 bytes. A parent that sets both counts to zero leaves no entry to read and is
    // refused below.
    size_t entry = 4 * (size_t)(ac + sc);
    if (!reg || !entry || (size_t)len < entry * ((size_t)index + 1))
        return -EINVAL;
    const unsigned char *p = reg + entry * (size_t)index;
    u64 start = simk::of_read_cells(p, ac), size = simk::of_read_cells(p + 4 * ac, sc);
    memset(r, 0, sizeof(*r));
    r->start = start;
    // The end is inclusive: start 0x1000 with size 0x100 ends at 0x10ff. of_iomap adds the one
    // back to get the size.
    r->end = start + size - 1;
    r->name = dev->name;
    r->flags = IORESOURCE_MEM;
    return 0;
}

void __iomem *of_iomap(struct device_node *node, int index)
{
    struct resource r;
    if (of_address_to_resource(node, index, &r))
        return nullptr;
    return ioremap(r.start, (size_t)(r.end - r.start + 1));
}

// A firmware node here is always the handle embedded in a fixture node,
// whether it describes a device-tree node or ACPI data.
struct device_node *to_of_node(const struct fwnode_handle *fwnode)
{
    return fwnode ? container_of((struct fwnode_handle *)fwnode, struct device_node, fwnode) : nullptr;
}

struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child)
{
    struct device_node *np = to_of_node(fwnode);
    if (!np)
        return nullptr;
    // A null child starts the walk at the first child; passing the previous result moves it on,
    // until null ends it.
    struct device_node *next = of_get_next_child(np, child ? to_of_node(child) : nullptr);
    return next ? &next->fwnode : nullptr;
}

struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child)
{
    return fwnode_get_next_child_node(dev_fwnode(dev), child);
}

unsigned int device_get_child_node_count(struct device *dev)
{
    struct fwnode_handle *child;
    unsigned int n = 0;
    device_for_each_child_node(dev, child)
        n++;
    return n;
}

void fwnode_handle_put(struct fwnode_handle *fwnode) { (void)fwnode; }

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
    return of_find_property(to_of_node(fwnode), propname, nullptr) != nullptr;
}
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
    struct device_node *np = to_of_node(fwnode);
    return np ? of_property_read_u32_array(np, propname, val, nval) : -ENXIO;
}
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
    struct device_node *np = to_of_node(fwnode);
    return np ? of_property_read_u64_array(np, propname, val, nval) : -ENXIO;
}
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val)
{
    struct device_node *np = to_of_node(fwnode);
    return np ? of_property_read_string(np, propname, val) : -ENXIO;
}
// The index counts single cells of "interrupts", and the cell's value is returned unchanged as the
// interrupt number. A null handle and a failed read both give -EINVAL.
int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
    u32 irq;
    struct device_node *np = to_of_node(fwnode);
    if (!np || of_property_read_u32_index(np, "interrupts", index, &irq))
        return -EINVAL;
    return (int)irq;
}
const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
    struct device_node *np = to_of_node(fwnode);
    return np ? np->name : nullptr;
}
