#pragma once
// An area of the current process at a fixed user address with no pages in
// it, as an anonymous mmap(2) leaves it before the first touch (with
// `huge`, a huge-page area). Drivers map into it (remap_pfn_range); it goes
// with sim_user_unmap_fixed. 0, -EINVAL, or -EEXIST when something is
// mapped there already.
#include <stddef.h>

int sim_user_reserve_fixed(unsigned long addr, size_t len, bool write = true, bool huge = false);
