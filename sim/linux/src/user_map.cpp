// Driver buffers mapped into user space: coherent DMA buffers
// (dma_mmap_attrs, dma_mmap_coherent) and vmalloc_user areas
// (remap_vmalloc_range). Both install page-table entries of the VMA the
// driver's mmap was given, so the layer's VMA teardown (munmap, the
// process's exit) removes them as it does the other driver mappings.
#include "internal.h"

#include <linux/dma-mapping.h>
#include <linux/mm.h>
#include <linux/vmalloc.h>

int dma_mmap_attrs(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                   unsigned long attrs)
{
    (void)dev;
    (void)dma_addr;
    (void)attrs;
    if (!vma || !cpu_addr || !size || ((uintptr_t)cpu_addr & ~PAGE_MASK))
        return -EINVAL;
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long user_count = vma_pages(vma);
    unsigned long off = vma->vm_pgoff;
    // Nothing past the buffer's end reaches the process.
    if (off >= count || user_count > count - off)
        return -ENXIO;
    unsigned long pfn = (unsigned long)(virt_to_phys(cpu_addr) >> PAGE_SHIFT);
    return remap_pfn_range(vma, vma->vm_start, pfn + off, user_count << PAGE_SHIFT, vma->vm_page_prot);
}

int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long pgoff,
                                unsigned long size)
{
    if (!vma || !kaddr || ((uintptr_t)kaddr & ~PAGE_MASK) || (uaddr & ~PAGE_MASK))
        return -EINVAL;
    size = PAGE_ALIGN(size);
    if (!size || uaddr < vma->vm_start || uaddr + size > vma->vm_end || uaddr + size < uaddr)
        return -EINVAL;
    // Only memory meant for user space (zeroed at allocation) is mapped,
    // and none past the area's end.
    uintptr_t start;
    size_t area;
    if (!simk::vmalloc_user_block(kaddr, &start, &area))
        return -EINVAL;
    uintptr_t first = (uintptr_t)kaddr + (pgoff << PAGE_SHIFT);
    if (pgoff > (area >> PAGE_SHIFT) || first < (uintptr_t)kaddr || first + size > start + area || first + size < first)
        return -EINVAL;
    for (unsigned long done = 0; done < size; done += PAGE_SIZE) {
        struct page *page = vmalloc_to_page((const void *)(first + done));
        int rc = page ? vm_insert_page(vma, uaddr + done, page) : -EINVAL;
        if (rc) {
            // The pages inserted so far go with the VMA the failed mmap
            // leaves behind.
            return rc;
        }
    }
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
    if (!vma)
        return -EINVAL;
    return remap_vmalloc_range_partial(vma, vma->vm_start, addr, pgoff, vma->vm_end - vma->vm_start);
}
