#pragma once
#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/mm_types.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>

void *kvmalloc_node(size_t size, gfp_t flags, int node);
static inline void *kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, NUMA_NO_NODE); }
static inline void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc(size, flags | __GFP_ZERO); }
static inline void *kvzalloc_node(size_t size, gfp_t flags, int node) { return kvmalloc_node(size, flags | __GFP_ZERO, node); }
static inline void *kvcalloc(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return NULL;
    return kvzalloc(bytes, flags);
}
void kvfree(const void *addr);

struct page *compound_head(struct page *page);
void get_page(struct page *page);
void put_page(struct page *page);
int page_count(struct page *page);

// Maps pfn.. into the vma. The model keeps the mapping so that a test can
// read what a driver exposed through mmap (see sim_file_mmap).
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                    unsigned long size, pgprot_t prot);
#define pgprot_noncached(p) (p)
#define pgprot_writecombine(p) (p)

unsigned long totalram_pages(void);
