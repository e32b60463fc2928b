#pragma once
// The test side of the PCI bus and the DMA views. Include the C++ library
// (and gtest) before this header, as for <sim/kernel.h>.
#include <string>
#include <vector>

#include <linux/types.h>

struct pci_dev;
struct device;
struct hw_pci_dev;
struct hw_dma_port;

// Enumerates the model as a function on a bus of its own (0000:<bus>:00.0,
// buses counted from 1): resources from its BARs, its INTx line, sysfs at
// /sys/devices/pci0000:00/<name>; a registered driver whose id table
// matches is bound. The model stays the test's.
struct pci_dev *sim_pci_add(struct hw_pci_dev *hw);
// The function enumerated from the model (PFs and VFs), or null.
struct pci_dev *sim_pci_find(struct hw_pci_dev *hw);
// Orderly removal: its VFs first, then the driver's remove, then the
// device leaves the bus.
void sim_pci_remove(struct pci_dev *pdev);
// Surprise removal: the function is gone first (register and configuration
// reads give all ones, interrupts and DMA stop), then its drivers' remove
// run (VFs first) and it leaves the bus.
void sim_pci_hot_unplug(struct pci_dev *pdev);

// The DMA port of a device that is not a PCI function (a platform device),
// made on first use and bound to the device's DMA view; a PCI function's
// port is its model's (hw_pci_dma_port).
struct hw_dma_port *sim_dma_port(struct device *dev);
// Faults of device accesses through a DMA view so far (one line each, as
// also logged): an address nothing maps, an access past a mapping's end, a
// direction the mapping does not allow, a PCI function without bus
// mastering.
std::vector<std::string> sim_dma_faults(void);
void sim_dma_faults_clear(void);
// Streaming mappings and coherent buffers the device holds now.
size_t sim_dma_mapping_count(struct device *dev);

// The descriptor table of the current task group (dma_buf_fd installs
// into it): closes the descriptor, dropping its reference. 0 or -EBADF.
int sim_fd_close(int fd);
