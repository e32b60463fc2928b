#pragma once
// The user interface of simtest_chardev: "/dev/simtest_chr".
#include <linux/ioctl.h>
#include <linux/types.h>

struct simtest_chr_info {
    __u32 open_id;    // this open's id (1, 2, ... cyclic)
    __u32 queued;     // bytes waiting to be read
    __u32 fifo_size;  // ring size in bytes
};
#define SIMTEST_CHR_MAGIC 'S'
#define SIMTEST_CHR_GET_INFO _IOR(SIMTEST_CHR_MAGIC, 1, struct simtest_chr_info)
// Fills the mmap page with bytes value, value + 1, ... (mod 256).
#define SIMTEST_CHR_FILL _IOW(SIMTEST_CHR_MAGIC, 2, __u32)
#define SIMTEST_CHR_RESET _IO(SIMTEST_CHR_MAGIC, 3)
// After the given milliseconds a timer queues the byte '!' and wakes readers.
#define SIMTEST_CHR_LATER _IOW(SIMTEST_CHR_MAGIC, 4, __u32)
