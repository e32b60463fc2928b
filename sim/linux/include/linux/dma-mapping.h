#pragma once
// The DMA API. Every device has its own DMA view: bus addresses the layer
// hands out (never the CPU address), within the device's mask. Coherent
// buffers are shared by the CPU and the device; a streaming mapping gives
// the device a bounce copy that the layer synchronises at map, at the
// dma_sync_* calls and at unmap, in the mapping's direction, so a driver
// that forgets a sync sees stale data as on non-coherent hardware. Misuse a
// debugging kernel reports (an unmap of what was never mapped, a size or
// direction that differs from the mapping's) is reported as a bug.
// Hardware models reach the view through a DMA port (<hw/dma.h>).
#include <linux/kernel.h>
#include <linux/dma-direction.h>
#include <linux/gfp.h>
#include <linux/scatterlist.h>

struct device;
struct page;
#define DMA_ATTR_WRITE_BARRIER (1UL << 0)
#define DMA_ATTR_WEAK_ORDERING (1UL << 1)
#define DMA_ATTR_WRITE_COMBINE (1UL << 2)
#define DMA_ATTR_NO_KERNEL_MAPPING (1UL << 4)
#define DMA_ATTR_SKIP_CPU_SYNC (1UL << 5)
#define DMA_ATTR_FORCE_CONTIGUOUS (1UL << 6)
#define DMA_ATTR_ALLOC_SINGLE_PAGES (1UL << 7)
#define DMA_ATTR_NO_WARN (1UL << 8)
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))
#define DMA_MAPPING_ERROR (~(dma_addr_t)0)

void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag,
                      unsigned long attrs);
void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle,
                    unsigned long attrs);
static inline void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *h, gfp_t gfp)
{
    return dma_alloc_attrs(dev, size, h, gfp, (gfp & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0);
}
static inline void dma_free_coherent(struct device *dev, size_t size, void *cpu, dma_addr_t h)
{
    dma_free_attrs(dev, size, cpu, h, 0);
}
// Managed: freed when the driver is unbound.
void *dmam_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
static inline void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *h, gfp_t gfp)
{
    return dmam_alloc_attrs(dev, size, h, gfp, 0);
}
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
// Maps a coherent buffer (cpu_addr and dma_addr as the allocation gave
// them, `size` its size) into a user VMA, from page vm_pgoff of the buffer
// on: 0, or -ENXIO when the VMA reaches past the buffer, -EINVAL for no
// buffer. The mapping is writable only when the VMA is; it goes when the VMA
// is unmapped or the process exits.
struct vm_area_struct;
int dma_mmap_attrs(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                   unsigned long attrs);
static inline int dma_mmap_coherent(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
                                    dma_addr_t dma_addr, size_t size)
{
    return dma_mmap_attrs(dev, vma, cpu_addr, dma_addr, size, 0);
}
// Attributes of the most recent coherent allocation (for tests).
unsigned long sim_dma_last_attrs(void);

dma_addr_t dma_map_page_attrs(struct device *dev, struct page *page, size_t offset, size_t size,
                              enum dma_data_direction dir, unsigned long attrs);
void dma_unmap_page_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                          unsigned long attrs);
dma_addr_t dma_map_single_attrs(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir,
                                unsigned long attrs);
void dma_unmap_single_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                            unsigned long attrs);
// The number of entries mapped (each entry on its own), 0 on failure.
int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                     unsigned long attrs);
void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                        unsigned long attrs);
int dma_map_sgtable(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir, unsigned long attrs);
static inline void dma_unmap_sgtable(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir,
                                     unsigned long attrs)
{
    dma_unmap_sg_attrs(dev, sgt->sgl, (int)sgt->orig_nents, dir, attrs);
}
#define dma_map_single(d, a, s, r) dma_map_single_attrs(d, a, s, r, 0)
#define dma_unmap_single(d, a, s, r) dma_unmap_single_attrs(d, a, s, r, 0)
#define dma_map_page(d, p, o, s, r) dma_map_page_attrs(d, p, o, s, r, 0)
#define dma_unmap_page(d, a, s, r) dma_unmap_page_attrs(d, a, s, r, 0)
#define dma_map_sg(d, s, n, r) dma_map_sg_attrs(d, s, n, r, 0)
#define dma_unmap_sg(d, s, n, r) dma_unmap_sg_attrs(d, s, n, r, 0)
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir);
void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir);
static inline void dma_sync_sgtable_for_cpu(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir)
{
    dma_sync_sg_for_cpu(dev, sgt->sgl, (int)sgt->orig_nents, dir);
}
static inline void dma_sync_sgtable_for_device(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir)
{
    dma_sync_sg_for_device(dev, sgt->sgl, (int)sgt->orig_nents, dir);
}
static inline int dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
    (void)dev;
    return dma_addr == DMA_MAPPING_ERROR ? -ENOMEM : 0;
}

// Masks: the bus addresses the device can drive. A device starts with 32
// bits; a mask below 24 bits is refused with -EIO, as is a streaming mask
// for a device that has none.
int dma_set_mask(struct device *dev, u64 mask);
int dma_set_coherent_mask(struct device *dev, u64 mask);
int dma_set_mask_and_coherent(struct device *dev, u64 mask);
u64 dma_get_mask(struct device *dev);
