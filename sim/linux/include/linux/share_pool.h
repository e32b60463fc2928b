#pragma once
// The share pool: kernel memory mapped again into a process (k2u) inside
// the device's window at the top of the user address space, and a user
// range of a process mapped into the kernel (u2k). Both views are the same
// bytes. Alias addresses are unique across processes; each is owned by the
// process it was made in. Results that are addresses carry errors in the
// top 4095 values (IS_ERR).
#include <linux/types.h>

// User address bits of a 64-bit process; 32-bit processes end at
// 0xFFFFF000.
#define SP_VA_BITS 47
#define MMAP_SHARE_POOL_START ((1UL << SP_VA_BITS) - (1UL << 44))
#define MMAP_SHARE_POOL_END (1UL << SP_VA_BITS)
#define SP_DEVICE_WINDOW_SIZE (1UL << 34)
#define SP_DEVICE_WINDOWS ((MMAP_SHARE_POOL_END - MMAP_SHARE_POOL_START) / SP_DEVICE_WINDOW_SIZE)
// sp_flags: the device id in bits 32..47; SP_PROT_RO maps read-only.
#define SP_DVPP (1UL << 2)
#define SP_PROT_RO (1UL << 16)
#define SP_FLAGS_DEVICE(flags) (((flags) >> 32) & 0xFFFF)

// The device window's first address.
static inline unsigned long sp_device_window(unsigned int device)
{
    return MMAP_SHARE_POOL_START + (unsigned long)device * SP_DEVICE_WINDOW_SIZE;
}

// The low range, [SP_LOW_START, SP_LOW_END): below 2^34, where engines
// whose fetch words carry 34 address bits reach. Shared by every process
// (an address has one owner); a freed range is handed out again.
#define SP_LOW_START (1UL << 32)
#define SP_LOW_END (1UL << 34)

// Maps [kva, kva + size) into process `pid`; the user address.
void *mg_sp_make_share_k2u(unsigned long kva, unsigned long size, unsigned long sp_flags, int pid, int spg_id);
// The same in the low range (the device id of sp_flags is not used):
// the user address, -ENOMEM when no gap of the size is left. Removed with
// mg_sp_unshare as any k2u alias.
void *mg_sp_make_share_k2u_low(unsigned long kva, unsigned long size, unsigned long sp_flags, int pid, int spg_id);
// Maps the user range of process `pid` into the kernel; the kernel
// address (-EFAULT when a page is not mapped). Pages that lie apart in
// kernel memory must be vmalloc memory, which gets a contiguous view.
void *mg_sp_make_share_u2k(unsigned long uva, unsigned long size, int pid);
// Removes the alias that starts at `va` (either kind); -EINVAL when none.
int mg_sp_unshare(unsigned long va, unsigned long size, int spg_id);
bool mg_is_sharepool_addr(unsigned long addr);
// Whether the alias holding [addr, addr + size) was made read-only: 1, 0,
// or -EINVAL when no alias of the current process holds it.
int mg_sp_alias_read_only(unsigned long addr, unsigned long size);

// Test view: how many aliases process `pid` has alive now, u2k (kernel
// views of its memory) or k2u (kernel memory mapped into it).
int sim_sp_u2k_count(int pid);
int sim_sp_k2u_count(int pid);
