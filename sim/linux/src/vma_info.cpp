// Test view of a process's VMAs: what a driver's mmap set on them.
#include "internal.h"

#include <linux/mm.h>
#include <linux/mmap_lock.h>
#include <linux/sched.h>
#include <sim/kernel.h>

// Copies the fields of the current process's VMA that covers an address, under the mmap read lock.
// find_vma can return a VMA lying wholly above the address, hence the check on vm_start; without a
// match `out` stays untouched.
bool sim_vma_info(const void *addr, sim_vma_desc *out)
{
    struct mm_struct *mm = current->mm;
    if (!mm || !out)
        return false;
    mmap_read_lock(mm);
    struct vm_area_struct *vma = find_vma(mm, (unsigned long)addr);
    bool found = vma && vma->vm_start <= (unsigned long)addr;
    if (found) {
        out->start = vma->vm_start;
        out->end = vma->vm_end;
        out->pgoff = vma->vm_pgoff;
        out->flags = vma->vm_flags;
        out->page_prot = pgprot_val(vma->vm_page_prot);
        out->remap_prot = pgprot_val(vma->sim_remap_prot);
    }
    mmap_read_unlock(mm);
    return found;
}
