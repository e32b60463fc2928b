#pragma once
#include <linux/of.h>
// The index-th "interrupts" cell of a node as a Linux interrupt number
// (cells are the numbers themselves); 0 when there is none.
unsigned int irq_of_parse_and_map(struct device_node *dev, int index);
int of_irq_count(struct device_node *dev);
