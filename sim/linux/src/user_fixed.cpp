// Test memory mapped at a fixed user address of the current process.
#include "internal.h"

#include <map>
#include <mutex>
#include <utility>

#include <linux/errno.h>
#include <linux/mm.h>
#include <linux/mmap_lock.h>
#include <linux/sched.h>
#include <sim/user_fixed.h>

namespace {

// The page descriptors the fixed mappings hold, one reference each, by
// address space and user page. A mapping's pages are given back when its
// VMA goes, however it goes: unmapped, split and unmapped in part, or
// torn down with its process's address space.
std::mutex g_fixed_lock;
std::map<std::pair<struct mm_struct *, unsigned long>, struct page *> g_fixed_pages;

void fixed_close(struct vm_area_struct *vma)
{
    std::vector<struct page *> put;
    {
        std::lock_guard<std::mutex> g(g_fixed_lock);
        auto it = g_fixed_pages.lower_bound({vma->vm_mm, vma->vm_start});
        while (it != g_fixed_pages.end() && it->first.first == vma->vm_mm && it->first.second < vma->vm_end) {
            put.push_back(it->second);
            it = g_fixed_pages.erase(it);
        }
    }
    for (struct page *pg : put)
        put_page(pg);
}

const struct vm_operations_struct g_fixed_ops = {nullptr, fixed_close, nullptr};

}  // namespace

int sim_user_map_fixed(unsigned long addr, void *mem, size_t len, bool write)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma;
    size_t off;
    int rc;

    if (!mm || !mem || !len || (addr & ~PAGE_MASK) || ((unsigned long)mem & ~PAGE_MASK) || (len & ~PAGE_MASK))
        return -EINVAL;
    rc = simk::vma_insert_kernel(mm, addr, len, write);
    if (rc)
        return rc;
    mmap_write_lock(mm);
    vma = find_vma(mm, addr);
    if (vma && vma->vm_start == addr)
        vma->vm_ops = &g_fixed_ops;
    mmap_write_unlock(mm);
    for (off = 0; off < len; off += PAGE_SIZE) {
        // A page descriptor for the memory, so get_user_pages can hand it
        // out; the mapping holds its reference until its VMA goes.
        struct page *pg = simk::host_page_get((char *)mem + off);
        if (pg) {
            std::lock_guard<std::mutex> g(g_fixed_lock);
            g_fixed_pages[{mm, addr + off}] = pg;
        }
        rc = pg ? simk::vma_map_host(mm, addr + off, (char *)mem + off, write) : -ENOMEM;
        if (rc) {
            simk::vma_remove_at(mm, addr);
            return rc;
        }
    }
    return 0;
}

int sim_user_unmap_fixed(unsigned long addr)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma;
    bool found;

    if (!mm)
        return -EINVAL;
    mmap_read_lock(mm);
    vma = find_vma(mm, addr);
    found = vma && vma->vm_start == addr;
    mmap_read_unlock(mm);
    return found ? simk::vma_remove_at(mm, addr) : -ENOENT;
}
