/*
 * Record layouts for the device id tables of drivers, pairing the match fields with a driver's own
 * data; strings are stored inline, so their array sizes limit them.
 */
#pragma once
#include <linux/types.h>

struct of_device_id {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};
struct acpi_device_id {
    char id[16];
    unsigned long driver_data;
    u32 cls;
    u32 cls_msk;
};
struct platform_device_id {
    char name[20];
    unsigned long driver_data;
};
struct spi_device_id {
    char name[32];
    unsigned long driver_data;
};
#define PCI_ANY_ID (~0U)
struct pci_device_id {
    u32 vendor, device;
    u32 subvendor, subdevice;
    u32 class_id, class_mask;
    unsigned long driver_data;
};
