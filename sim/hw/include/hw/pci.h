#pragma once
// PCI function models. A model is described by a hw_pci_desc (ids, class,
// BARs, interrupt capabilities, SR-IOV) and carries what the function shows
// the host: a 4 KiB configuration space with the standard type-0 header and
// a capability list (PCI Express, then MSI and MSI-X when described, SR-IOV
// as an extended capability), one register bank per BAR at an address the
// model's MMIO window assigns, and a DMA port. The kernel layer enumerates
// a model as a pci_dev; the model's own code drives the registers, raises
// interrupts with hw_pci_raise and moves data with hw_dma_read/hw_dma_write
// on hw_pci_dma_port.
//
// Enabling VFs in the SR-IOV capability (NumVFs, then VF Enable) makes the
// model create one VF model per VF, whose BARs lie in the PF's VF BAR
// windows (VF n's BAR b at VF BAR b + n * size); clearing VF Enable destroys
// them.
#include <cstddef>
#include <cstdint>

struct hw_regbank;
struct hw_dma_port;
struct hw_pci_dev;

// BAR flags; a 64-bit BAR takes the next slot as its upper half (leave that
// slot's size 0).
enum {
    HW_PCI_BAR_MEM = 0,
    HW_PCI_BAR_IO = 1,
    HW_PCI_BAR_64 = 2,
    HW_PCI_BAR_PREFETCH = 4,
};
struct hw_pci_bar {
    uint64_t size;  // 0: not implemented; else a power of two (>= 16 for memory, >= 4 for I/O)
    unsigned flags;
};
struct hw_pci_sriov {
    uint16_t total_vfs;  // 0: no SR-IOV capability
    uint16_t vf_device;
    uint16_t first_vf_offset;  // routing-id offset of VF 0 from the PF (0 is taken as 1)
    uint16_t vf_stride;        // 0 is taken as 1
    struct hw_pci_bar bars[6];
    uint16_t vf_msix_vectors;
    uint16_t vf_msi_vectors;
};
struct hw_pci_desc {
    const char *name;
    uint16_t vendor, device;
    uint16_t subvendor, subdevice;
    uint32_t class_code;  // base class << 16 | sub-class << 8 | programming interface
    uint8_t revision;
    struct hw_pci_bar bars[6];
    uint8_t irq_pin;         // 1..4 = INTA..INTD, 0: no INTx
    uint16_t msi_vectors;    // 0: no MSI capability; else 1, 2, 4, 8, 16 or 32
    uint16_t msix_vectors;   // 0: no MSI-X capability; else up to 2048
    uint8_t msix_bar;        // where the capability says the table and PBA lie
    uint32_t msix_table_offset, msix_pba_offset;
    struct hw_pci_sriov sriov;
};

// Configuration-space offsets the models lay out.
enum {
    HW_PCI_CAP_EXP_OFFSET = 0x40,
    HW_PCI_CAP_MSI_OFFSET = 0x80,
    HW_PCI_CAP_MSIX_OFFSET = 0xa0,
    HW_PCI_EXT_SRIOV_OFFSET = 0x100,
};

// A model, or null when the description is not one a function could have
// (bad BAR sizes, vector counts) or its BARs do not fit the window.
struct hw_pci_dev *hw_pci_dev_create(const struct hw_pci_desc *desc);
void hw_pci_dev_destroy(struct hw_pci_dev *dev);
void hw_pci_destroy_all(void);
const struct hw_pci_desc *hw_pci_dev_desc(const struct hw_pci_dev *dev);
// The bank behind BAR `bar` (null when the BAR is not implemented).
struct hw_regbank *hw_pci_bar_bank(struct hw_pci_dev *dev, int bar);
uint64_t hw_pci_bar_address(const struct hw_pci_dev *dev, int bar);
struct hw_dma_port *hw_pci_dma_port(struct hw_pci_dev *dev);

// Configuration space as the host sees it (all ones once the device is
// gone). Widths 1, 2, 4; writes change only the bits the register lets the
// host write.
uint32_t hw_pci_config_read(struct hw_pci_dev *dev, unsigned offset, unsigned width);
void hw_pci_config_write(struct hw_pci_dev *dev, unsigned offset, uint32_t value, unsigned width);
// Command register bits as the model sees them.
bool hw_pci_bus_master(struct hw_pci_dev *dev);
bool hw_pci_memory_enabled(struct hw_pci_dev *dev);

// Interrupts. The host's side (the kernel layer) installs one sink; the
// model raises vector n of whichever kind the host enabled: MSI-X, else
// MSI, else INTx (vector 0). A vector raised while its kind masks it (MSI-X
// function mask, MSI mask bit, INTx disable) pends and is sent when the
// host unmasks it.
enum hw_pci_irq_kind { HW_PCI_IRQ_INTX, HW_PCI_IRQ_MSI, HW_PCI_IRQ_MSIX };
typedef int (*hw_pci_irq_fn)(void *ctx, enum hw_pci_irq_kind kind, unsigned vector);
// Installing null uninstalls; it returns once no delivery through the old
// sink is still running.
void hw_pci_set_irq_sink(struct hw_pci_dev *dev, hw_pci_irq_fn fn, void *ctx);
// The sink's result (handlers that took it, 0 when the host holds the line
// disabled), 0 when the function pended it, -EINVAL for a vector outside
// what the host enabled, -EIO when the host enabled no interrupt, -ENODEV
// when the device is gone or no host listens.
int hw_pci_raise(struct hw_pci_dev *dev, unsigned vector);

// SR-IOV: the VFs the model has created, in order.
unsigned hw_pci_num_vfs(struct hw_pci_dev *pf);
struct hw_pci_dev *hw_pci_vf(struct hw_pci_dev *pf, unsigned index);
struct hw_pci_dev *hw_pci_physfn(struct hw_pci_dev *vf);

// Presence: a device pulled out answers configuration and register reads
// with all ones, drops writes and raises nothing (surprise removal).
void hw_pci_set_present(struct hw_pci_dev *dev, bool present);
bool hw_pci_present(struct hw_pci_dev *dev);
