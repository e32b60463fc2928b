#pragma once
// Security-module flash: read, write and erase by device and byte offset.
// Each device is one image file "<TORVEL_ROOT><image_dir>/flash<dev>.img" of
// flash_size bytes (module parameters), created erased (0xFF) when missing
// and kept across unload and load (a reload is a reboot). A write takes
// effect by itself: no erase is needed before it.
#include <linux/types.h>

int sec_flash_read(u32 dev_id, u32 offset, u8 *buf, u32 len);
int sec_flash_write(u32 dev_id, u32 offset, const u8 *data, u32 len);
int sec_flash_erase(u32 dev_id, u32 offset, u32 len);

// ---- test control --------------------------------------------------------
enum fendrell_op { FENDRELL_READ = 0, FENDRELL_WRITE = 1, FENDRELL_ERASE = 2, FENDRELL_ANY = 3 };

enum fendrell_fault_kind {
    FENDRELL_FAIL = 0,  // the call fails with err and stores nothing
    FENDRELL_TEAR = 1,  // a write stores its first `keep` bytes, erases the rest, fails with err
    FENDRELL_LIE = 2,   // a write reports success but byte `pos` is stored XOR `mask`
};

// A fault armed on the calls that match op and dev (dev < 0: any device):
// the (after + 1)th matching call from now and the count - 1 after it.
struct fendrell_fault {
    int kind;
    int op;
    int dev;
    u32 after;
    u32 count;
    int err;   // FAIL, TEAR: the result (a negative errno)
    u32 keep;  // TEAR
    u32 pos;   // LIE: position inside the write
    u8 mask;   // LIE
};

struct fendrell_log_rec {
    int op;
    u32 dev;
    u32 offset;
    u32 len;
    int result;
};

// 0, -EINVAL for a malformed fault, -ENOSPC when too many are armed.
int fendrell_inject(const struct fendrell_fault *fault);
void fendrell_clear_faults(void);
// XORs the stored byte at offset with mask (a bit flip in the cells).
int fendrell_flip(u32 dev_id, u32 offset, u8 mask);
// Calls so far, oldest first (the log keeps the last FENDRELL_LOG_MAX).
#define FENDRELL_LOG_MAX 4096U
u32 fendrell_log_count(void);
int fendrell_log_get(u32 index, struct fendrell_log_rec *rec);
void fendrell_log_clear(void);
// The image file of the device (NUL-terminated into buf); -ENODEV, -ENAMETOOLONG.
int fendrell_image_path(u32 dev_id, char *buf, u32 size);
