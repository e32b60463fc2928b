#pragma once
// The user interface of simtest_mmap: "/dev/simtest_map".
#include <linux/ioctl.h>
#include <linux/types.h>

// mmap page offsets of the regions the device offers.
#define SIMTEST_MAP_DEV 0       // device memory at bar_phys, mapped on fault
#define SIMTEST_MAP_PAGES 16    // the driver's pages, handed out on fault
#define SIMTEST_MAP_INSERT 32   // the driver's pages, inserted at mmap
#define SIMTEST_MAP_REMAP 48    // the driver's pages, remapped at mmap
#define SIMTEST_MAP_VMALLOC 64  // vmalloc pages, inserted at mmap in reverse order
#define SIMTEST_MAP_NPAGES 4    // pages in each region

struct simtest_map_pin {
    __u64 addr;    // user address, page aligned
    __u32 npages;
    __u32 write;   // 1: pin for writing and store 0xA5 at the start of each page
    __s64 result;  // what pin_user_pages_fast returned
    __u32 first[8];  // the first byte of each pinned page, read through its descriptor
};
#define SIMTEST_MAP_MAGIC 'M'
#define SIMTEST_MAP_PIN _IOWR(SIMTEST_MAP_MAGIC, 1, struct simtest_map_pin)
