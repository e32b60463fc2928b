/*
 * Declares tagged counterparts of the kernel's slab, page, vmalloc, kvmalloc, coherent DMA and
 * huge page calls. The module half of a tag picks the statistics line a call is counted on and the
 * sub half picks the size slot within that module. Page frees take the order again, and exact and
 * DMA frees the size, so the caller has to keep those values along with the pointer.
 */
#pragma once
// Accounted allocators: every call passes a tag, module id << 16 | sub id.
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/types.h>

// Module ids run from 0 to 24, since the statistics loop indexes its per-module arrays with ids
// below this bound.
#define KA_MODULE_MAX 25U
#define KA_SUB_MODULE_MAX 5U
// KA_TAG(6, 1) gives 0x60001. Neither half is masked, so a sub id above 0xFFFF would change the
// module bits.
#define KA_TAG(module, sub) (((u32)(module) << 16) | (u32)(sub))
#define KA_HUGEPAGE_SIZE 0x200000UL

void *ka_kmalloc(size_t size, gfp_t flags, u32 tag);
void *ka_kzalloc(size_t size, gfp_t flags, u32 tag);
void *ka_kcalloc(size_t n, size_t size, gfp_t flags, u32 tag);
void *ka_kzalloc_node(size_t size, gfp_t flags, int node, u32 tag);
void ka_kfree(const void *addr, u32 tag);
void *ka_vzalloc(unsigned long size, u32 tag);
void *__ka_vmalloc(unsigned long size, gfp_t flags, pgprot_t prot, u32 tag);
void ka_vfree(const void *addr, u32 tag);
unsigned long ka_get_free_pages(gfp_t flags, unsigned int order, u32 tag);
struct page *ka_alloc_pages(gfp_t flags, unsigned int order, u32 tag);
void ka_free_pages(unsigned long addr, unsigned int order, u32 tag);
void *ka_alloc_pages_exact(size_t size, gfp_t flags, u32 tag);
void ka_free_pages_exact(void *virt, size_t size, u32 tag);
struct page *ka_alloc_pages_node(int nid, gfp_t flags, unsigned int order, u32 tag);
void __ka_free_pages(struct page *page, unsigned int order, u32 tag);
void *ka_kvzalloc(size_t size, gfp_t flags, u32 tag);
void *ka_kvmalloc(size_t size, gfp_t flags, u32 tag);
void *ka_kvmalloc_node(size_t size, gfp_t flags, int node, u32 tag);
void ka_kvfree(const void *addr, u32 tag);
void *ka_dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flags, u32 tag);
void ka_dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, u32 tag);
struct page *ka_hugetlb_alloc_hugepage(int nid, int flag, u32 tag);
void ka_hugetlb_free_hugepage(struct page *page, u32 tag);
