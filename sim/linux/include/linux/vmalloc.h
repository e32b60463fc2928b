#pragma once
#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/mm_types.h>

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
// Vendor extension: memory of whole 2 MiB huge pages taken from the
// node's pool (null when the pool cannot give them all).
void *vmalloc_hugepage_node(unsigned long size, int node);
void *vmalloc_hugepage(unsigned long size);
// Zeroed memory that may be mapped into user space (remap_vmalloc_range).
void *vmalloc_user(unsigned long size);
void vfree(const void *addr);
struct vm_area_struct;
// Maps the pages of a vmalloc_user area, from page `pgoff` on, into the
// whole VMA (or `size` bytes of it from `uaddr`): 0, or -EINVAL for memory
// not from vmalloc_user or a VMA that reaches past the area. The area must
// outlive the mapping (free it once the VMA is closed). The pages go when
// the VMA is unmapped or the process exits.
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long pgoff,
                                unsigned long size);
bool is_vmalloc_addr(const void *addr);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
// A contiguous kernel view of vmalloc pages (null for other pages).
#define VM_MAP 0x4
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
