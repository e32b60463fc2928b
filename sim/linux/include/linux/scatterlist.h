#pragma once
// Scatter-gather tables. A table is one array of entries; the last one is
// marked as the end.
#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/mm.h>

struct scatterlist {
    unsigned long page_link;  // the page; bit 1 marks the last entry
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address;
    unsigned int dma_length;
    void *sim_buf;  // set by sg_set_buf: memory that may not come from the page allocator
};
struct sg_table {
    struct scatterlist *sgl;
    unsigned int nents;       // entries mapped for DMA
    unsigned int orig_nents;  // entries the table holds
};

#define SG_END 0x02UL
#define SG_PAGE_LINK_MASK (~0x03UL)
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END; }
static inline struct page *sg_page(struct scatterlist *sg) { return (struct page *)(sg->page_link & SG_PAGE_LINK_MASK); }
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
    sg->page_link = (sg->page_link & SG_END) | (unsigned long)page;
}
static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
    sg_assign_page(sg, page);
    sg->sim_buf = NULL;
    sg->offset = offset;
    sg->length = len;
}
static inline void sg_mark_end(struct scatterlist *sg) { sg->page_link |= SG_END; }
static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_END; }
static inline struct scatterlist *sg_next(struct scatterlist *sg) { return sg_is_last(sg) ? NULL : sg + 1; }
// The kernel address of the entry's first byte.
void *sg_virt(struct scatterlist *sg);
// Points the entry at `buflen` bytes of kernel memory at buf.
void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);
int sg_nents(struct scatterlist *sg);
struct scatterlist *sg_last(struct scatterlist *s, unsigned int nents);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void sg_free_table(struct sg_table *table);
// One entry per run of pages, starting `offset` into the first page.
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages, unsigned int offset,
                              unsigned long size, gfp_t gfp_mask);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);

#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->dma_length)
#define for_each_sg(sglist, sg, nr, __i) for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))
#define for_each_sgtable_sg(sgt, sg, i) for_each_sg((sgt)->sgl, sg, (sgt)->orig_nents, i)
#define for_each_sgtable_dma_sg(sgt, sg, i) for_each_sg((sgt)->sgl, sg, (sgt)->nents, i)
