#pragma once
#include <linux/ioport.h>
#include <linux/of.h>
// Register ranges of any device-tree node (not only of platform devices):
// the index-th "reg" entry, in the parent's "#address-cells"/"#size-cells".
int of_address_to_resource(struct device_node *dev, int index, struct resource *r);
// ioremap of that range; null when the node has no such entry or nothing
// is mapped there.
void __iomem *of_iomap(struct device_node *node, int index);
