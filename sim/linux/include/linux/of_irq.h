#pragma once
// Interrupts of device-tree nodes. The controller of a node is the node
// named by its "interrupt-parent" (a path string in fixtures, or a node
// reference), else the nearest ancestor marked "interrupt-controller". An
// "interrupts" entry has the controller's "#interrupt-cells" cells (1 when
// it sets none). Without a domain registered for the controller, the first
// cell is the interrupt number itself (as platform population gives it).
#include <linux/of.h>
#include <linux/irqdomain.h>

// The virq of the node's index-th interrupt, mapped on first use; 0 when
// the node has no such interrupt or the mapping fails.
unsigned int irq_of_parse_and_map(struct device_node *node, int index);
// The node's interrupt controller, or null (no reference taken).
struct device_node *of_irq_find_parent(struct device_node *child);
int of_irq_count(struct device_node *dev);
