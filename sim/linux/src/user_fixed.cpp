// Test memory mapped at a fixed user address of the current process.
#include "internal.h"

#include <linux/errno.h>
#include <linux/mm.h>
#include <linux/mmap_lock.h>
#include <linux/sched.h>
#include <sim/user_fixed.h>

static void sim_user_unmap_fixed_pages(struct mm_struct *mm, unsigned long addr, size_t len)
{
    struct page *pg;
    size_t off;

    for (off = 0; off < len; off += PAGE_SIZE) {
        pg = NULL;
        if (get_user_pages_remote(mm, addr + off, 1, 0, &pg, NULL, NULL) == 1 && pg) {
            put_page(pg);  // the reference just taken
            put_page(pg);  // the mapping's
        }
    }
}

int sim_user_map_fixed(unsigned long addr, void *mem, size_t len, bool write)
{
    struct mm_struct *mm = current->mm;
    size_t off;
    int rc;

    if (!mm || !mem || !len || (addr & ~PAGE_MASK) || ((unsigned long)mem & ~PAGE_MASK) || (len & ~PAGE_MASK))
        return -EINVAL;
    rc = simk::vma_insert_kernel(mm, addr, len, write);
    if (rc)
        return rc;
    for (off = 0; off < len; off += PAGE_SIZE) {
        // A page descriptor for the memory, so get_user_pages can hand it
        // out; the mapping holds its reference until it goes.
        struct page *pg = simk::host_page_get((char *)mem + off);
        rc = pg ? simk::vma_map_host(mm, addr + off, (char *)mem + off, write) : -ENOMEM;
        if (rc) {
            if (pg)
                put_page(pg);
            mmap_read_lock(mm);
            sim_user_unmap_fixed_pages(mm, addr, off);
            mmap_read_unlock(mm);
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
    size_t len;

    if (!mm)
        return -EINVAL;
    mmap_read_lock(mm);
    vma = find_vma(mm, addr);
    len = vma && vma->vm_start == addr ? vma->vm_end - vma->vm_start : 0;
    if (len)
        sim_user_unmap_fixed_pages(mm, addr, len);
    mmap_read_unlock(mm);
    return len ? simk::vma_remove_at(mm, addr) : -ENOENT;
}
