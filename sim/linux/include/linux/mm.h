#pragma once
#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/list.h>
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

#include <linux/mmap_lock.h>

// ---- VMAs and the mappings drivers install
// The first VMA ending above addr, or null (mmap lock held).
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end);
static inline unsigned long vma_pages(struct vm_area_struct *vma) { return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT; }
// Maps frames pfn.. (memory, or device memory of a sim/hw register bank)
// at addr.. of the VMA, which becomes VM_IO | VM_PFNMAP.
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                    unsigned long size, pgprot_t prot);
int io_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                       unsigned long size, pgprot_t prot);
// Maps the physical range [start, start + len) over the VMA from its vm_pgoff.
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
// Maps the page (referenced while mapped); the VMA becomes VM_MIXEDMAP.
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
// For fault handlers: VM_FAULT_NOPAGE once mapped (or mapped already).
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot);
vm_fault_t vmf_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
// Drops the mappings of [address, address + size) (they fault in again).
void zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);

// ---- get_user_pages: referenced pages of user memory of the current
// process (the _remote forms: of mm). The mmap lock is held for reading
// around get_user_pages and pin_user_pages; the _fast forms take it. The
// number of pages, fewer at the first page that cannot be had, -EFAULT
// when not even one. VM_IO and VM_PFNMAP mappings give none.
#define FOLL_WRITE 0x01
#define FOLL_FORCE 0x10
#define FOLL_NOWAIT 0x20
#define FOLL_LONGTERM 0x10000
#define FOLL_PIN 0x40000
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    struct vm_area_struct **vmas);
long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, struct vm_area_struct **vmas, int *locked);
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    struct vm_area_struct **vmas);
long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, struct vm_area_struct **vmas, int *locked);
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages, unsigned int gup_flags);
void unpin_user_page(struct page *page);
void unpin_user_pages(struct page **pages, unsigned long npages);
void unpin_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty);
void set_page_dirty_lock(struct page *page);
#define pgprot_noncached(p) (p)
#define pgprot_writecombine(p) (p)
// Protection bits of the layer: 0x1 read, 0x2 write, 0x4 execute, and the
// memory attribute in bits 8 and 9 (device memory: uncached, unordered
// accesses refused), which pgprot_device sets.
#define SIM_PGPROT_EXEC 0x4UL
#define SIM_PGPROT_ATTR_MASK 0x300UL
#define SIM_PGPROT_ATTR_DEVICE 0x300UL
#define pgprot_device(p) __pgprot((pgprot_val(p) & ~SIM_PGPROT_ATTR_MASK) | SIM_PGPROT_ATTR_DEVICE)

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
// Vendor kernel: the processes that map a page, one entry per mapping. Each
// entry (kmalloc'ed) holds a reference on its task: the caller drops it with
// put_task_struct and frees the entry. Sleeps.
struct to_kill {
    struct list_head nd;
    struct task_struct *tsk;
    short size_shift;
    unsigned long addr;
};
void collect_procs(struct page *page, struct list_head *tokill, int force_early);
