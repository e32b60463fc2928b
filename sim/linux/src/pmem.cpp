// Cache write-back of persistent memory ranges: nothing to flush in user
// space, so each call is recorded for tests to check what a driver wrote
// back.
#include "internal.h"
#include <linux/libnvdimm.h>
#include <sim/kernel.h>
#include <mutex>

namespace {
std::mutex g_wb_lock;
std::vector<std::pair<const void *, size_t>> g_wb_ranges;
}  // namespace

void arch_wb_cache_pmem(void *addr, size_t size)
{
    std::lock_guard<std::mutex> g(g_wb_lock);
    g_wb_ranges.emplace_back(addr, size);
}

std::vector<std::pair<const void *, size_t>> sim_wb_cache_ranges(void)
{
    std::lock_guard<std::mutex> g(g_wb_lock);
    return g_wb_ranges;
}

void simk::pmem_reset()
{
    std::lock_guard<std::mutex> g(g_wb_lock);
    g_wb_ranges.clear();
}
