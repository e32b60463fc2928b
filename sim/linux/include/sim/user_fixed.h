#pragma once
// Memory of the test mapped into the current process at a fixed user
// address, as a process's own (anonymous) mapping: a VMA that find_vma
// sees, whose pages are the test's memory, reached through the process's
// page table (user copies, get_user_pages, sim_user_read/write).
#include <stddef.h>

// `mem` and `addr` page-aligned, `len` a multiple of the page size.
// 0, -EINVAL, -EEXIST when something is mapped there already.
int sim_user_map_fixed(unsigned long addr, void *mem, size_t len, bool write = true);
// Removes the mapping that starts at addr: 0 or -ENOENT.
int sim_user_unmap_fixed(unsigned long addr);
