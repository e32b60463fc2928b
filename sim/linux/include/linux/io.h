/*
 * Declares access to device registers: a driver maps a physical range, reads and writes it through
 * the sized accessors or the block copies, then unmaps it. The devm_ variants tie the mapping to
 * the device's lifetime.
 */
#pragma once
#include <linux/kernel.h>
#include <linux/ioport.h>

// ioremap maps a register model of sim/hw registered at that physical
// address; null when nothing is there. Accesses reach the model.
void __iomem *ioremap(phys_addr_t phys, size_t size);
void __iomem *ioremap_cache(phys_addr_t phys, size_t size);
void __iomem *ioremap_wc(phys_addr_t phys, size_t size);
// The same call as ioremap, so choosing either name changes nothing about the mapping.
#define ioremap_nocache ioremap
#define ioremap_wt ioremap
void iounmap(volatile void __iomem *addr);
struct device;
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res);
void *memremap(resource_size_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);
#define MEMREMAP_WB 1
#define MEMREMAP_WT 2
#define MEMREMAP_WC 4

u8 readb(const volatile void __iomem *addr);
u16 readw(const volatile void __iomem *addr);
u32 readl(const volatile void __iomem *addr);
u64 readq(const volatile void __iomem *addr);
// The value comes first and the address second, the reverse of memcpy_toio and memset_io.
void writeb(u8 v, volatile void __iomem *addr);
void writew(u16 v, volatile void __iomem *addr);
void writel(u32 v, volatile void __iomem *addr);
void writeq(u64 v, volatile void __iomem *addr);
// The relaxed names are the ordinary accessors, so a run here cannot reveal a barrier that a
// driver lacks.
#define readl_relaxed readl
#define writel_relaxed writel
#define readq_relaxed readq
#define writeq_relaxed writeq
#define ioread32 readl
#define iowrite32 writel
void memcpy_fromio(void *to, const volatile void __iomem *from, size_t count);
void memcpy_toio(volatile void __iomem *to, const void *from, size_t count);
void memset_io(volatile void __iomem *addr, int value, size_t count);
