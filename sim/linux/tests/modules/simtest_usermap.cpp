// Maps a coherent DMA buffer and vmalloc areas into user processes through
// dma_mmap_coherent and remap_vmalloc_range.
#include <linux/dma-mapping.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "simtest_usermap.h"

static struct platform_device *s_pdev;
static u8 *s_coherent;
static dma_addr_t s_coherent_dma;
static u8 *s_vuser;
static u8 *s_vplain;

u8 *simtest_usermap_coherent(void) { return s_coherent; }
EXPORT_SYMBOL(simtest_usermap_coherent);
u8 *simtest_usermap_vuser(void) { return s_vuser; }
EXPORT_SYMBOL(simtest_usermap_vuser);

// The low four bits of the page offset pick the first page inside a buffer and the rest pick the
// buffer: offset 18 gives region 16 and page 2, so the mapping starts at the third page of
// s_vuser.
static int umap_mmap(struct file *, struct vm_area_struct *vma)
{
    unsigned long region = vma->vm_pgoff & ~15UL;
    unsigned long first = vma->vm_pgoff & 15UL;
    switch (region) {
    case SIMTEST_UMAP_COHERENT:
        // The buffer's own page offset, as dma_mmap_coherent reads it.
        vma->vm_pgoff = first;
        return dma_mmap_coherent(&s_pdev->dev, vma, s_coherent, s_coherent_dma, SIMTEST_UMAP_PAGES * PAGE_SIZE);
    case SIMTEST_UMAP_VUSER: return remap_vmalloc_range(vma, s_vuser, first);
    // Plain vmalloc does not mark its area for user mapping, so remap_vmalloc_range returns an
    // error here.
    case SIMTEST_UMAP_VPLAIN: return remap_vmalloc_range(vma, s_vplain, first);
    default: return -EINVAL;
    }
}

static const struct file_operations s_fops = {
    .owner = THIS_MODULE,
    .mmap = umap_mmap,
};
static struct miscdevice s_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "simtest_usermap",
    .fops = &s_fops,
};

static int __init umap_init(void)
{
    s_pdev = platform_device_register_simple("simtest_usermap", -1, NULL, 0);
    if (IS_ERR_OR_NULL(s_pdev))
        return -ENODEV;
    s_coherent = (u8 *)dma_alloc_coherent(&s_pdev->dev, SIMTEST_UMAP_PAGES * PAGE_SIZE, &s_coherent_dma, GFP_KERNEL);
    s_vuser = (u8 *)vmalloc_user(SIMTEST_UMAP_PAGES * PAGE_SIZE);
    s_vplain = (u8 *)vmalloc(PAGE_SIZE);
    if (!s_coherent || !s_vuser || !s_vplain)
        goto fail;
    // Each page gets its own byte, such as 0xC2 for page 2 of s_coherent and 0x72 for page 2 of
    // s_vuser, so a reader can tell buffer and page apart.
    for (unsigned i = 0; i < SIMTEST_UMAP_PAGES; i++) {
        memset(s_coherent + i * PAGE_SIZE, 0xC0 + i, PAGE_SIZE);
        memset(s_vuser + i * PAGE_SIZE, 0x70 + i, PAGE_SIZE);
    }
    // Registered last: from here on a process can open the device, and umap_mmap uses all three
    // buffers.
    if (misc_register(&s_misc) == 0)
        return 0;
fail:
    // Any of the three may be null here; vfree accepts null, the coherent free is guarded.
    if (s_coherent)
        dma_free_coherent(&s_pdev->dev, SIMTEST_UMAP_PAGES * PAGE_SIZE, s_coherent, s_coherent_dma);
    vfree(s_vuser);
    vfree(s_vplain);
    platform_device_unregister(s_pdev);
    return -ENOMEM;
}

static void __exit umap_exit(void)
{
    // No new open can arrive after this, so the buffers go next, and the device that s_coherent
    // was allocated on goes last.
    misc_deregister(&s_misc);
    dma_free_coherent(&s_pdev->dev, SIMTEST_UMAP_PAGES * PAGE_SIZE, s_coherent, s_coherent_dma);
    vfree(s_vuser);
    vfree(s_vplain);
    platform_device_unregister(s_pdev);
}

module_init(umap_init);
module_exit(umap_exit);
MODULE_LICENSE("GPL");
