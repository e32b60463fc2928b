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
void vfree(const void *addr);
bool is_vmalloc_addr(const void *addr);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
// A contiguous kernel view of vmalloc pages (null for other pages).
#define VM_MAP 0x4
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
