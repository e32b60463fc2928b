#pragma once
// The PCI bus: functions enumerated from sim/hw PCI models (see
// <sim/pci.h>), drivers bound by their id tables, BARs mapped onto the
// models' register banks, configuration space, MSI/MSI-X and SR-IOV.
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/pci_regs.h>

#define PCI_DEVICE(vend, dev) .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID
#define PCI_DEVICE_SUB(vend, dev, subvend, subdev) \
    .vendor = (vend), .device = (dev), .subvendor = (subvend), .subdevice = (subdev)
#define PCI_DEVICE_CLASS(dev_class, dev_class_mask)                                                      \
    .vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,        \
    .class_id = (dev_class), .class_mask = (dev_class_mask)

#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

#define PCI_STD_NUM_BARS 6
#define PCI_ROM_RESOURCE 6
#define PCI_IOV_RESOURCES 7
#define PCI_IOV_RESOURCE_END (PCI_IOV_RESOURCES + PCI_SRIOV_NUM_BARS - 1)
#define PCI_NUM_RESOURCES (PCI_IOV_RESOURCE_END + 1)

#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_FUNC_NOT_SUPPORTED 0x81
#define PCIBIOS_BAD_VENDOR_ID 0x83
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87
#define PCIBIOS_SET_FAILED 0x88
#define PCIBIOS_BUFFER_TOO_SMALL 0x89
int pcibios_err_to_errno(int err);

// pci_alloc_irq_vectors flags.
#define PCI_IRQ_LEGACY (1 << 0)
#define PCI_IRQ_MSI (1 << 1)
#define PCI_IRQ_MSIX (1 << 2)
#define PCI_IRQ_AFFINITY (1 << 3)
#define PCI_IRQ_ALL_TYPES (PCI_IRQ_LEGACY | PCI_IRQ_MSI | PCI_IRQ_MSIX)

#define PCI_VENDOR_ID_REDHAT 0x1b36
#define PCI_CLASS_NOT_DEFINED 0x0000
#define PCI_CLASS_STORAGE_EXPRESS 0x010802
#define PCI_CLASS_NETWORK_ETHERNET 0x0200
#define PCI_CLASS_DISPLAY_VGA 0x0300
#define PCI_CLASS_MULTIMEDIA_OTHER 0x0480
#define PCI_CLASS_PROCESSOR_CO 0x0b40
#define PCI_BASE_CLASS_PROCESSOR 0x0b
#define PCI_CLASS_ACCELERATOR_PROCESSING 0x1200

typedef int pci_power_t;
#define PCI_D0 0
#define PCI_D3hot 3
typedef unsigned int pci_channel_state_t;
enum { pci_channel_io_normal = 1, pci_channel_io_frozen = 2, pci_channel_io_perm_failure = 3 };

struct pci_bus {
    int domain_nr;
    unsigned char number;
    struct pci_bus *parent;
};

struct pci_driver;
struct pci_dev {
    struct pci_bus *bus;
    unsigned int devfn;
    unsigned short vendor;
    unsigned short device;
    unsigned short subsystem_vendor;
    unsigned short subsystem_device;
    unsigned int class_;  // base class << 16 | sub-class << 8 | programming interface
    u8 revision;
    u8 hdr_type;
    u8 pin;
    u8 msi_cap;   // offsets of the capabilities (0: none)
    u8 msix_cap;
    u8 pcie_cap;
    u16 sriov_cap;
    struct pci_driver *driver;
    u64 dma_mask;
    struct device dev;
    int cfg_size;
    pci_channel_state_t error_state;
    unsigned int irq;  // the INTx line, or the first MSI vector while MSI is on
    struct resource resource[PCI_NUM_RESOURCES];
    unsigned int is_busmaster : 1;
    unsigned int msi_enabled : 1;
    unsigned int msix_enabled : 1;
    unsigned int is_physfn : 1;
    unsigned int is_virtfn : 1;
    unsigned int is_managed : 1;
    atomic_t enable_cnt;
    struct pci_dev *physfn;  // a VF's PF
    void *sim;               // the layer's record
};
#define to_pci_dev(n) container_of(n, struct pci_dev, dev)
bool dev_is_pci(const struct device *dev);

struct pci_driver {
    const char *name;
    const struct pci_device_id *id_table;
    int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
    void (*remove)(struct pci_dev *dev);
    void (*shutdown)(struct pci_dev *dev);
    // Sets the number of enabled VFs (0 disables): the number enabled, or a
    // negative errno. Called through the PF's sriov_numvfs sysfs file.
    int (*sriov_configure)(struct pci_dev *dev, int num_vfs);
    struct device_driver driver;
};
#define to_pci_driver(drv) container_of(drv, struct pci_driver, driver)

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
#define pci_register_driver(drv) __pci_register_driver(drv, THIS_MODULE, KBUILD_MODNAME)
// Unbinds (the driver's remove runs) every device the driver holds.
void pci_unregister_driver(struct pci_driver *drv);
#define module_pci_driver(drv)                                                     \
    static int __init drv##_init(void) { return pci_register_driver(&(drv)); }    \
    module_init(drv##_init);                                                       \
    static void __exit drv##_exit(void) { pci_unregister_driver(&(drv)); }        \
    module_exit(drv##_exit)
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);

static inline const char *pci_name(const struct pci_dev *pdev) { return dev_name(&pdev->dev); }
static inline void *pci_get_drvdata(struct pci_dev *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void pci_set_drvdata(struct pci_dev *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }
static inline int pci_domain_nr(struct pci_bus *bus) { return bus->domain_nr; }
static inline u16 pci_dev_id(struct pci_dev *dev) { return (u16)((dev->bus->number << 8) | dev->devfn); }
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);
// The next device after `from` with these ids (PCI_ANY_ID matches all),
// referenced; the reference on `from` is dropped.
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
static inline bool pci_is_pcie(struct pci_dev *dev) { return dev->pcie_cap != 0; }
// False once the function is gone (it answers its vendor id with all ones).
bool pci_device_is_present(struct pci_dev *pdev);
static inline int pci_channel_offline(struct pci_dev *pdev) { return pdev->error_state != pci_channel_io_normal; }

// Enabling: memory and I/O decoding on; counted, the last disable turns
// them and bus mastering off. The pcim_ form disables when the driver is
// unbound.
int pci_enable_device(struct pci_dev *dev);
int pci_enable_device_mem(struct pci_dev *dev);
int pcim_enable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
static inline int pci_is_enabled(struct pci_dev *pdev) { return atomic_read(&pdev->enable_cnt) > 0; }
static inline bool pci_is_managed(struct pci_dev *pdev) { return pdev->is_managed; }
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
int pci_set_power_state(struct pci_dev *dev, pci_power_t state);

// BAR resources.
#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
#define pci_resource_len(dev, bar)                                                           \
    ((pci_resource_end((dev), (bar)) == 0) ? 0 : (pci_resource_end((dev), (bar)) - pci_resource_start((dev), (bar)) + 1))
// Claims the BARs for the driver: -EBUSY while another claim holds one.
int pci_request_regions(struct pci_dev *dev, const char *name);
void pci_release_regions(struct pci_dev *dev);
int pci_request_region(struct pci_dev *dev, int bar, const char *name);
void pci_release_region(struct pci_dev *dev, int bar);
int pci_request_selected_regions(struct pci_dev *dev, int bars, const char *name);
void pci_release_selected_regions(struct pci_dev *dev, int bars);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);
// Maps `maxlen` bytes of the BAR (0: all of it) onto its register bank.
void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void __iomem *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void __iomem *pci_ioremap_bar(struct pci_dev *dev, int bar);
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);
// Managed forms: unmapped and released when the driver is unbound.
void __iomem *pcim_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void pcim_iounmap(struct pci_dev *dev, void __iomem *addr);
int pcim_iomap_regions(struct pci_dev *dev, int mask, const char *name);
void __iomem *const *pcim_iomap_table(struct pci_dev *dev);

// Configuration space: PCIBIOS_* results (all ones read from a function
// that is gone, with PCIBIOS_DEVICE_NOT_FOUND).
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);
// Capability offsets, 0 when absent.
u8 pci_find_capability(struct pci_dev *dev, int cap);
u8 pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
u16 pci_find_ext_capability(struct pci_dev *dev, int cap);
u16 pci_find_next_ext_capability(struct pci_dev *dev, u16 start, int cap);

// Interrupt vectors: MSI-X, else MSI, else the INTx line, as the flags
// allow. The number of vectors (min..max), or a negative errno.
int pci_alloc_irq_vectors(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs, unsigned int flags);
// Every handler on the vectors must be freed first.
void pci_free_irq_vectors(struct pci_dev *dev);
// The Linux interrupt number of vector nr, or -EINVAL.
int pci_irq_vector(struct pci_dev *dev, unsigned int nr);
int pci_msi_vec_count(struct pci_dev *dev);
int pci_msix_vec_count(struct pci_dev *dev);
int pci_enable_msi(struct pci_dev *dev);
void pci_disable_msi(struct pci_dev *dev);
struct msix_entry {
    u32 vector;  // filled in: the Linux interrupt number
    u16 entry;   // the MSI-X table entry asked for
};
int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec);
static inline int pci_enable_msix_exact(struct pci_dev *dev, struct msix_entry *entries, int nvec)
{
    int rc = pci_enable_msix_range(dev, entries, nvec, nvec);
    return rc < 0 ? rc : 0;
}
void pci_disable_msix(struct pci_dev *dev);
void pci_intx(struct pci_dev *dev, int enable);

// SR-IOV: VFs appear as devices on the PF's bus and are bound by driver id
// tables like any function.
int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn);
void pci_disable_sriov(struct pci_dev *dev);
int pci_num_vf(struct pci_dev *dev);
int pci_vfs_assigned(struct pci_dev *dev);
int pci_sriov_get_totalvfs(struct pci_dev *dev);
int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs);
int pci_iov_virtfn_bus(struct pci_dev *dev, int id);
int pci_iov_virtfn_devfn(struct pci_dev *dev, int id);
int pci_iov_vf_id(struct pci_dev *dev);
int pci_sriov_configure_simple(struct pci_dev *dev, int nr_virtfn);
static inline struct pci_dev *pci_physfn(struct pci_dev *dev) { return dev->is_virtfn ? dev->physfn : dev; }

static inline int pci_set_dma_mask(struct pci_dev *dev, u64 mask) { return dma_set_mask(&dev->dev, mask); }
static inline int pci_set_consistent_dma_mask(struct pci_dev *dev, u64 mask) { return dma_set_coherent_mask(&dev->dev, mask); }
