#pragma once
#include <linux/types.h>

// Writes the CPU caches of a range of persistent (or reserved) memory back
// to memory. The layer records each range (sim_wb_cache_ranges).
void arch_wb_cache_pmem(void *addr, size_t size);
