#pragma once
// The IOMMU core and the layer's stand-in SMMU driver. An SMMU instance is
// a fixture node compatible with "sim,smmu-v3" ("#iommu-cells" = <1>); its
// driver's operations become the platform bus's (bus_set_iommu) with the
// first instance. A device whose node has `iommus = <&/path/of/smmu sid>`
// gets its stream ids at DMA configuration (of_dma_configure, done for
// platform devices at population), is probed by the SMMU and put in a
// group of its own. Domains keep recorded IOVA maps (iommu_map: overlaps
// refused); SVA binds give a PASID per address space, through which a
// device reaches the process's memory at its user addresses. Device
// models use sim_smmu_dma (a stream and substream id, as the hardware
// emits them) or sim_iommu_dma / sim_iommu_dma_pasid (<sim/kernel.h>): an
// access to an unmapped or, writing, a read-only range faults.
#include <linux/types.h>
#include <linux/device.h>
#include <linux/gfp.h>

#define IOMMU_READ (1 << 0)
#define IOMMU_WRITE (1 << 1)
#define IOMMU_CACHE (1 << 2)
#define IOMMU_NOEXEC (1 << 3)
#define IOMMU_DOMAIN_BLOCKED 0
#define IOMMU_DOMAIN_UNMANAGED 1
#define IOMMU_DOMAIN_IDENTITY 2
#define IOMMU_DOMAIN_DMA 3
#define IOMMU_PASID_INVALID (~0U)
#define IOMMU_FWSPEC_MAX_IDS 8

struct bus_type;
struct mm_struct;
struct of_phandle_args;
struct iommu_ops;
struct iommu_domain {
    unsigned int type;
    const struct iommu_ops *ops;
    unsigned long pgsize_bitmap;
    void *sim;  // the layer's map
};
struct iommu_group;
struct iommu_sva;
struct iommu_iotlb_gather {
    unsigned long start;
    unsigned long end;
};

enum iommu_dev_features {
    IOMMU_DEV_FEAT_AUX,
    IOMMU_DEV_FEAT_SVA,
    IOMMU_DEV_FEAT_IOPF,
};

// What the firmware says of a device's IOMMU: the IOMMU's node, its
// operations and the device's stream ids.
struct iommu_fwspec {
    const struct iommu_ops *ops;
    struct fwnode_handle *iommu_fwnode;
    u32 flags;
    unsigned int num_ids;
    u32 ids[IOMMU_FWSPEC_MAX_IDS];
};
struct dev_iommu {
    struct iommu_fwspec *fwspec;
    void *priv;  // the IOMMU driver's record of the device
};
// One IOMMU instance, found by its firmware node.
struct iommu_device {
    const struct iommu_ops *ops;
    struct fwnode_handle *fwnode;
    struct device *dev;
};

struct iommu_ops {
    struct iommu_domain *(*domain_alloc)(unsigned int type);
    void (*domain_free)(struct iommu_domain *domain);
    int (*attach_dev)(struct iommu_domain *domain, struct device *dev);
    void (*detach_dev)(struct iommu_domain *domain, struct device *dev);
    int (*map)(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size, int prot, gfp_t gfp);
    size_t (*unmap)(struct iommu_domain *domain, unsigned long iova, size_t size, struct iommu_iotlb_gather *gather);
    phys_addr_t (*iova_to_phys)(struct iommu_domain *domain, dma_addr_t iova);
    struct iommu_device *(*probe_device)(struct device *dev);
    void (*release_device)(struct device *dev);
    struct iommu_group *(*device_group)(struct device *dev);
    int (*of_xlate)(struct device *dev, struct of_phandle_args *args);
    int (*dev_enable_feat)(struct device *dev, enum iommu_dev_features f);
    int (*dev_disable_feat)(struct device *dev, enum iommu_dev_features f);
    bool (*dev_feat_enabled)(struct device *dev, enum iommu_dev_features f);
    struct iommu_sva *(*sva_bind)(struct device *dev, struct mm_struct *mm, void *drvdata);
    void (*sva_unbind)(struct iommu_sva *handle);
    u32 (*sva_get_pasid)(struct iommu_sva *handle);
    unsigned long pgsize_bitmap;
    struct module *owner;
};

// Gives the bus its IOMMU operations and probes the bus's devices that
// have stream ids: 0, -EBUSY when the bus has operations already.
int bus_set_iommu(struct bus_type *bus, const struct iommu_ops *ops);
bool iommu_present(struct bus_type *bus);

// A domain of the bus's IOMMU (null when the bus has none). A null bus
// asks the layer's SMMU directly, as a platform service that owns its
// SMMUs does.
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

// The group the IOMMU put the device in (a reference), or null when no
// IOMMU probed the device.
struct iommu_group *iommu_group_get(struct device *dev);
void iommu_group_put(struct iommu_group *group);
int iommu_group_id(struct iommu_group *group);
// Attaches every device of the group: 0, -EBUSY when the group is attached
// to another domain.
int iommu_attach_group(struct iommu_domain *domain, struct iommu_group *group);
void iommu_detach_group(struct iommu_domain *domain, struct iommu_group *group);

// Features of a probed device (SVA must be enabled before a bind):
// 0, -ENODEV without an IOMMU, -EBUSY disabling SVA with binds left.
int iommu_dev_enable_feature(struct device *dev, enum iommu_dev_features feat);
int iommu_dev_disable_feature(struct device *dev, enum iommu_dev_features feat);
bool iommu_dev_feature_enabled(struct device *dev, enum iommu_dev_features feat);

static inline struct iommu_fwspec *dev_iommu_fwspec_get(struct device *dev)
{
    return dev && dev->iommu ? dev->iommu->fwspec : nullptr;
}
int iommu_fwspec_init(struct device *dev, struct fwnode_handle *iommu_fwnode, const struct iommu_ops *ops);
void iommu_fwspec_free(struct device *dev);
int iommu_fwspec_add_ids(struct device *dev, u32 *ids, int num_ids);
// Probes a device with a fwspec in its IOMMU and puts it in a group:
// 0, -ENODEV without a fwspec or when the IOMMU declines it.
int iommu_probe_device(struct device *dev);
void iommu_release_device(struct device *dev);
int iommu_device_register(struct iommu_device *iommu);
void iommu_device_unregister(struct iommu_device *iommu);

// Binds the address space for the device: one PASID per mm, shared by
// every bind of it. ERR_PTR on failure (an injected -EINTR included;
// -ENODEV for a probed device without SVA enabled). A device no IOMMU
// probed is served by the layer's SMMU.
struct iommu_sva *iommu_sva_bind_device(struct device *dev, struct mm_struct *mm, void *drvdata);
void iommu_sva_unbind_device(struct iommu_sva *handle);
u32 iommu_sva_get_pasid(struct iommu_sva *handle);
