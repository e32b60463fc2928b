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

// Physical memory as the RAS code sees it: frames of layer-allocated pages
// and of RAM ranges a test describes (sim_phys_ram_add) are valid; memory
// sections are 1 GiB.
#define SECTION_SIZE_BITS 30
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
int pfn_valid(unsigned long pfn);
int present_section_nr(unsigned long nr);
int online_section_nr(unsigned long nr);
// The page of a valid frame in an online section, or null.
struct page *pfn_to_online_page(unsigned long pfn);
bool page_mapped(struct page *page);
void lock_page(struct page *page);
void unlock_page(struct page *page);
int PageHWPoison(struct page *page);
// Queues the frame for memory-failure handling (any context, no sleep);
// the handling runs later from the system workqueue and poisons the page.
void memory_failure_queue(unsigned long pfn, int flags);
// Vendor kernel: true once the poisoned frame has been isolated.
bool pfn_hwpoison_isolated(unsigned long pfn);
