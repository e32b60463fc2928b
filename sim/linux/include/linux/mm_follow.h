#pragma once
// The page frame mapped at a user address of a VM_IO / VM_PFNMAP area
// (what remap_pfn_range installed): 0 and *pfn, or -EINVAL when the area
// is of another kind or nothing is mapped at the address. The mmap lock
// is held by the caller.
#include <linux/mm_types.h>

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
