#pragma once
// IOMMU domains of the layer: a device attached to a domain reaches memory
// through the domain's IOVA map (iommu_map: recorded, overlaps refused);
// SVA binds give a PASID per address space, through which a device reaches
// the process's memory at its user addresses. Device models use
// sim_iommu_dma / sim_iommu_dma_pasid (<sim/kernel.h>): an access to an
// unmapped or, writing, a read-only range faults.
#include <linux/types.h>
#include <linux/device.h>

#define IOMMU_READ (1 << 0)
#define IOMMU_WRITE (1 << 1)
#define IOMMU_CACHE (1 << 2)
#define IOMMU_DOMAIN_UNMANAGED 0
#define IOMMU_DOMAIN_DMA 1
#define IOMMU_PASID_INVALID (~0U)

struct bus_type;
struct mm_struct;
struct iommu_domain {
    unsigned int type;
    unsigned long pgsize_bitmap;
    void *sim;  // the layer's map
};
struct iommu_group;
struct iommu_sva;

struct iommu_domain *iommu_domain_alloc(struct bus_type *bus);
void iommu_domain_free(struct iommu_domain *domain);
// 0, or -EBUSY when the device is attached to another domain.
int iommu_attach_device(struct iommu_domain *domain, struct device *dev);
void iommu_detach_device(struct iommu_domain *domain, struct device *dev);
struct iommu_domain *iommu_get_domain_for_dev(struct device *dev);
// Page-aligned iova, paddr and size; -EEXIST when the range overlaps a
// mapping of the domain.
int iommu_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size, int prot);
// The bytes unmapped: whole mappings inside [iova, iova + size).
size_t iommu_unmap(struct iommu_domain *domain, unsigned long iova, size_t size);
phys_addr_t iommu_iova_to_phys(struct iommu_domain *domain, unsigned long iova);

// One group per device, made on first use.
struct iommu_group *iommu_group_get(struct device *dev);
void iommu_group_put(struct iommu_group *group);
int iommu_group_id(struct iommu_group *group);

// Binds the address space for the device: one PASID per mm, shared by
// every bind of it. ERR_PTR on failure (an injected -EINTR included).
struct iommu_sva *iommu_sva_bind_device(struct device *dev, struct mm_struct *mm, void *drvdata);
void iommu_sva_unbind_device(struct iommu_sva *handle);
u32 iommu_sva_get_pasid(struct iommu_sva *handle);
