#pragma once
// PCI ids of the accelerator's functions: one physical-function and one
// virtual-function id per chip, under the maker's vendor id. The host
// device manager's id table, the PCIe host link's driver table and the
// endpoint model all take them from here.

#define DEVDRV_PCI_VENDOR_ID 0x1e57

// Chip types as the link reports them (devdrv_get_dev_chip_type).
#define DEVDRV_CHIP_TYPE_A 1
#define DEVDRV_CHIP_TYPE_B 2
#define DEVDRV_CHIP_TYPE_C 3
#define DEVDRV_CHIP_TYPE_D 4
#define DEVDRV_CHIP_TYPE_E 5

#define DEVDRV_PCI_DEVICE_PF_A 0xd100
#define DEVDRV_PCI_DEVICE_VF_A 0xd10f
#define DEVDRV_PCI_DEVICE_PF_B 0xd200
#define DEVDRV_PCI_DEVICE_VF_B 0xd20f
#define DEVDRV_PCI_DEVICE_PF_C 0xd300
#define DEVDRV_PCI_DEVICE_VF_C 0xd30f
#define DEVDRV_PCI_DEVICE_PF_D 0xd400
#define DEVDRV_PCI_DEVICE_VF_D 0xd40f
#define DEVDRV_PCI_DEVICE_PF_E 0xd500
#define DEVDRV_PCI_DEVICE_VF_E 0xd50f

// X(device id, chip type, is a virtual function) for every function: the
// ten entries of a pci_device_id table are built from this list.
#define DEVDRV_PCI_FUNCTIONS(X)                 \
    X(DEVDRV_PCI_DEVICE_PF_A, DEVDRV_CHIP_TYPE_A, 0) \
    X(DEVDRV_PCI_DEVICE_VF_A, DEVDRV_CHIP_TYPE_A, 1) \
    X(DEVDRV_PCI_DEVICE_PF_B, DEVDRV_CHIP_TYPE_B, 0) \
    X(DEVDRV_PCI_DEVICE_VF_B, DEVDRV_CHIP_TYPE_B, 1) \
    X(DEVDRV_PCI_DEVICE_PF_C, DEVDRV_CHIP_TYPE_C, 0) \
    X(DEVDRV_PCI_DEVICE_VF_C, DEVDRV_CHIP_TYPE_C, 1) \
    X(DEVDRV_PCI_DEVICE_PF_D, DEVDRV_CHIP_TYPE_D, 0) \
    X(DEVDRV_PCI_DEVICE_VF_D, DEVDRV_CHIP_TYPE_D, 1) \
    X(DEVDRV_PCI_DEVICE_PF_E, DEVDRV_CHIP_TYPE_E, 0) \
    X(DEVDRV_PCI_DEVICE_VF_E, DEVDRV_CHIP_TYPE_E, 1)

// driver_data of a table entry: chip type in the low byte, bit 8 set for a
// virtual function.
#define DEVDRV_PCI_DRIVER_DATA(chip, vf) ((unsigned long)(chip) | ((unsigned long)(vf) << 8))
