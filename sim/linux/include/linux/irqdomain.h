#pragma once
// Interrupt domains: a controller's hardware interrupt numbers mapped to
// the layer's Linux interrupt numbers (virqs). A hierarchical domain has a
// parent; mapping a hardware number in it also maps it in every parent
// (with the same hardware number unless the domain's translate says
// otherwise), so each level's irq_data chains to the parent's.
#include <linux/kernel.h>
#include <linux/of.h>

struct irq_domain;
struct irq_data {
    unsigned int irq;
    unsigned long hwirq;
    struct irq_domain *domain;
    struct irq_data *parent_data;
    void *chip_data;
};
struct irq_domain_ops {
    // Called when a hardware number is mapped (0 or a negative errno).
    int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hwirq);
    void (*unmap)(struct irq_domain *d, unsigned int virq);
    // Turns the cells of an "interrupts" entry into a hardware number and
    // trigger type; null: the first cell is the number, the type is 0.
    int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec, unsigned int intsize,
                 unsigned long *out_hwirq, unsigned int *out_type);
};
struct irq_domain {
    const char *name;
    const struct irq_domain_ops *ops;
    void *host_data;
    struct device_node *of_node;
    struct irq_domain *parent;
    unsigned int size;  // hardware numbers 0..size-1 (0: any)
};

struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
                                         const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_hierarchy(struct irq_domain *parent, unsigned int flags, unsigned int size,
                                            struct device_node *node, const struct irq_domain_ops *ops,
                                            void *host_data);
// Unmaps what is still mapped in the domain and frees it.
void irq_domain_remove(struct irq_domain *domain);
struct irq_domain *irq_find_host(struct device_node *node);
// The virq of the hardware number, made on first use; 0 on failure.
unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq);
unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq);
void irq_dispose_mapping(unsigned int virq);
struct irq_data *irq_get_irq_data(unsigned int irq);
// The level of the chain that belongs to `domain`, or null.
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
static inline unsigned long irqd_to_hwirq(struct irq_data *d) { return d->hwirq; }
