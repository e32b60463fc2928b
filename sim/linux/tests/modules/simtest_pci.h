#pragma once
// A copy engine on PCI, as the test PCI driver drives it. BAR 0 holds the
// registers; the engine reads LEN bytes at SRC through DMA, writes each
// byte plus one at DST, bumps the completion count in the driver's
// coherent status block and raises MSI-X vector 0.
#include <linux/types.h>

#define SIMTEST_PCI_VENDOR 0x1d7a
#define SIMTEST_PCI_PF 0x5001
#define SIMTEST_PCI_VF 0x5002

#define SIMTEST_PCI_REG_ID 0x00
#define SIMTEST_PCI_REG_STATUS_ADDR 0x08  // 64-bit: bus address of the status block
#define SIMTEST_PCI_REG_SRC 0x10          // 64-bit
#define SIMTEST_PCI_REG_DST 0x18          // 64-bit
#define SIMTEST_PCI_REG_LEN 0x20
#define SIMTEST_PCI_REG_DOORBELL 0x24

struct pci_dev;
// The probed devices' state, as tests look at it.
struct simtest_pci_stats {
    int probed;     // probes that succeeded, PF and VF
    int removed;    // removes run
    int irqs;       // interrupts handled
    int vfs_bound;  // VFs bound now
    u32 last_id;    // ID register read in remove (all ones once unplugged)
};
extern struct simtest_pci_stats simtest_pci_stats;
// Maps src (to the device) and dst (from it) and rings the doorbell.
int simtest_pci_start(struct pci_dev *pdev, const void *src, void *dst, size_t len);
// Waits for the interrupt, unmaps (dst then holds the result); the number
// of completions the device reported in its status block.
int simtest_pci_finish(struct pci_dev *pdev);
