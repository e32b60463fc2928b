#pragma once
// Huge-page areas: the VMA flag and its test.
#include <linux/mm_types.h>

#define VM_HUGETLB 0x00400000UL

static inline bool is_vm_hugetlb_page(const struct vm_area_struct *vma) { return (vma->vm_flags & VM_HUGETLB) != 0; }
