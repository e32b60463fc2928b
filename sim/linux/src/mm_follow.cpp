// follow_pfn over the process's page table, and empty user areas for tests.
#include "internal.h"

#include <linux/errno.h>
#include <linux/hugetlb_inline.h>
#include <linux/mm.h>
#include <linux/mm_follow.h>
#include <linux/mmap_lock.h>
#include <linux/sched.h>
#include <sim/user_area.h>

namespace simk {
// The frame of the page mapped at page address `addr` of the space (false
// when none is); the page table lives with the address spaces (mm.cpp).
bool pte_pfn(struct mm_struct *mm, unsigned long addr, unsigned long *pfn);
}  // namespace simk

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
    if (!vma || !pfn || !(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    if (address < vma->vm_start || address >= vma->vm_end)
        return -EINVAL;
    return simk::pte_pfn(vma->vm_mm, address & PAGE_MASK, pfn) ? 0 : -EINVAL;
}

int sim_user_reserve_fixed(unsigned long addr, size_t len, bool write, bool huge)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma;
    int rc;

    if (!mm)
        return -EINVAL;
    rc = simk::vma_insert_kernel(mm, addr, len, write);
    if (rc || !huge)
        return rc;
    mmap_write_lock(mm);
    vma = find_vma(mm, addr);
    if (vma)
        vma->vm_flags |= VM_HUGETLB;
    mmap_write_unlock(mm);
    return 0;
}
