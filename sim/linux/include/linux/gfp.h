/*
 * Defines the allocation flags, the page-size arithmetic and the page allocator's interface.
 * Callers combine single-bit flags, usually through a GFP_ preset, and ask for blocks of 2^order
 * pages. A block is handled either by its page descriptor or by its kernel address, with
 * page_address and virt_to_page converting between the two; get_order turns a byte size into the
 * order to ask for.
 */
#pragma once
#include <linux/types.h>

#define ___GFP_DMA 0x01u
#define ___GFP_HIGHMEM 0x02u
#define ___GFP_DMA32 0x04u
#define ___GFP_MOVABLE 0x08u
#define ___GFP_RECLAIMABLE 0x10u
#define ___GFP_HIGH 0x20u
#define ___GFP_IO 0x40u
#define ___GFP_FS 0x80u
#define ___GFP_ZERO 0x100u
#define ___GFP_ATOMIC 0x200u
#define ___GFP_DIRECT_RECLAIM 0x400u
#define ___GFP_KSWAPD_RECLAIM 0x800u
#define ___GFP_WRITE 0x1000u
#define ___GFP_NOWARN 0x2000u
#define ___GFP_RETRY_MAYFAIL 0x4000u
#define ___GFP_NOFAIL 0x8000u
#define ___GFP_NORETRY 0x10000u
#define ___GFP_MEMALLOC 0x20000u
#define ___GFP_COMP 0x40000u
#define ___GFP_NOMEMALLOC 0x80000u
#define ___GFP_HARDWALL 0x100000u
#define ___GFP_THISNODE 0x200000u
#define ___GFP_ACCOUNT 0x400000u

#define __GFP_DMA ___GFP_DMA
#define __GFP_HIGHMEM ___GFP_HIGHMEM
#define __GFP_DMA32 ___GFP_DMA32
#define __GFP_MOVABLE ___GFP_MOVABLE
#define __GFP_HIGH ___GFP_HIGH
#define __GFP_IO ___GFP_IO
#define __GFP_FS ___GFP_FS
#define __GFP_ZERO ___GFP_ZERO
#define __GFP_ATOMIC ___GFP_ATOMIC
#define __GFP_DIRECT_RECLAIM ___GFP_DIRECT_RECLAIM
#define __GFP_KSWAPD_RECLAIM ___GFP_KSWAPD_RECLAIM
// Two bits, so a non-zero test against this mask also succeeds for GFP_ATOMIC, which has the
// kswapd bit alone. To learn whether a caller may sleep, use gfpflags_allow_blocking, which tests
// the direct bit.
#define __GFP_RECLAIM (___GFP_DIRECT_RECLAIM | ___GFP_KSWAPD_RECLAIM)
#define __GFP_NOWARN ___GFP_NOWARN
#define __GFP_RETRY_MAYFAIL ___GFP_RETRY_MAYFAIL
#define __GFP_NOFAIL ___GFP_NOFAIL
#define __GFP_NORETRY ___GFP_NORETRY
#define __GFP_COMP ___GFP_COMP
#define __GFP_THISNODE ___GFP_THISNODE
#define __GFP_ACCOUNT ___GFP_ACCOUNT

// Without the direct reclaim bit, an allocation must not sleep, which is what spin locks and
// interrupt handlers need.
#define GFP_ATOMIC (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
// Zone bit only, with no reclaim bits: combine it with GFP_KERNEL where the allocation may sleep.
#define GFP_DMA __GFP_DMA
#define GFP_DMA32 __GFP_DMA32
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
// Rounds up to a page boundary: 4097 becomes 8192, while 8192 stays as it is because only 4095 is
// added before masking.
#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & PAGE_MASK)
#define MAX_ORDER 11
#define NUMA_NO_NODE (-1)

static inline bool gfpflags_allow_blocking(gfp_t gfp) { return (gfp & __GFP_DIRECT_RECLAIM) != 0; }

// A page descriptor. Descriptors of a block of 2^order pages are contiguous;
// the first is the head.
struct page {
    unsigned long flags;
    void *virtual_addr;
    // Lets code holding any page of a compound block reach the descriptor where the order is kept.
    struct page *head;     // head page of a compound block (itself for the head)
    unsigned int order;    // order of the block (head page only)
    int nid;
    atomic_t _refcount;
    unsigned long private_data;
};

struct page *alloc_pages(gfp_t gfp, unsigned int order);
struct page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order);
struct page *__alloc_pages_node(int nid, gfp_t gfp, unsigned int order);
#define alloc_page(gfp) alloc_pages(gfp, 0)
// Takes the descriptor, whereas free_pages takes the address; either way the order must be the one
// the block was allocated with.
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp);
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages((addr), 0)
void *alloc_pages_exact(size_t size, gfp_t gfp);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp);
void free_pages_exact(void *virt, size_t size);
void *page_address(const struct page *page);
struct page *virt_to_page(const void *addr);
unsigned long page_to_pfn(const struct page *page);
struct page *pfn_to_page(unsigned long pfn);
phys_addr_t virt_to_phys(const void *addr);
void *phys_to_virt(phys_addr_t addr);
int page_to_nid(const struct page *page);
// Smallest order whose block holds size bytes. Subtracting one first keeps exact multiples from
// rounding up: 4096 gives 0, 4097 gives 1, and 12288 (three pages) gives 2, a block of four. The
// size must not be 0, since the unsigned subtraction would wrap and yield a huge order.
static inline unsigned int get_order(unsigned long size)
{
    unsigned int order = 0;
    size = (size - 1) >> PAGE_SHIFT;
    while (size) {
        order++;
        size >>= 1;
    }
    return order;
}
