// A device whose memory user processes map: "/dev/simtest_map" offers the
// device memory behind `bar_phys` (mapped page by page from a fault
// handler) and pages of its own (handed out on fault, inserted or remapped
// at mmap), counts the VMAs alive and the faults taken in read-only
// parameters, copies between its buffer and user memory on read and
// write, and pins user pages on request.
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/vmalloc.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "simtest_mmap.h"

// Gives user space several views of memory, chosen by the mmap page offset: map_mmap either fills
// the range at once or leaves it to map_fault. For those faults vm_private_data tells the two
// kinds apart: set for the driver's own pages, null for device memory. The counters are changed
// with atomics, while s_lock guards only the read/write buffer. Init fills the pages with letters
// before it registers the device, and exit deregisters the device before it frees them.
static unsigned long bar_phys;
module_param(bar_phys, ulong, 0444);
static int vmas_open;  // VMAs alive (mmap, split, close)
module_param(vmas_open, int, 0444);
static unsigned char *s_vbuf;  // SIMTEST_MAP_VMALLOC
static int faults;
module_param(faults, int, 0444);
static int releases;
module_param(releases, int, 0444);

static DEFINE_MUTEX(s_lock);
static struct page *s_pages[SIMTEST_MAP_NPAGES];
static char s_buf[256];

static void map_open(struct vm_area_struct *vma)
{
    (void)vma;
    __atomic_fetch_add(&vmas_open, 1, __ATOMIC_SEQ_CST);
}
static void map_close(struct vm_area_struct *vma)
{
    (void)vma;
    __atomic_fetch_sub(&vmas_open, 1, __ATOMIC_SEQ_CST);
}
static vm_fault_t map_fault(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    __atomic_fetch_add(&faults, 1, __ATOMIC_SEQ_CST);
    if (vma->vm_private_data) {  // the driver's pages
        // Offset 18 gives index 2. The subtraction is unsigned, so an offset below the region
        // would wrap to a huge index and fail the same range test.
        unsigned long idx = vmf->pgoff - SIMTEST_MAP_PAGES;
        if (idx >= SIMTEST_MAP_NPAGES)
            return VM_FAULT_SIGBUS;
        // This reference goes to the memory manager along with vmf->page and is dropped when the
        // page is unmapped.
        get_page(s_pages[idx]);
        vmf->page = s_pages[idx];
        return 0;
    }
    if (vmf->pgoff >= SIMTEST_MAP_NPAGES)
        return VM_FAULT_SIGBUS;
    // Device memory is entered by frame number, with no struct page handed back; this needs the
    // VM_PFNMAP flag that map_mmap sets for the region. Offset 2 maps the second frame after the
    // one at bar_phys.
    return vmf_insert_pfn(vma, vmf->address, (bar_phys >> PAGE_SHIFT) + vmf->pgoff);
}
static const struct vm_operations_struct s_vm_ops = {
    .open = map_open,
    .close = map_close,
    .fault = map_fault,
};

static int map_mmap(struct file *file, struct vm_area_struct *vma)
{
    (void)file;
    // The low four bits select the first page and the rest select the region. Offset 34 gives
    // region 32 and first 2: two pages fit, as 2 + 2 = 4, while three are refused.
    unsigned long region = vma->vm_pgoff & ~15UL, first = vma->vm_pgoff & 15UL;
    if (first + vma_pages(vma) > SIMTEST_MAP_NPAGES)
        return -EINVAL;
    vma->vm_ops = &s_vm_ops;
    switch (region) {
    case SIMTEST_MAP_DEV:
        vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
        break;
    case SIMTEST_MAP_PAGES:
        vma->vm_private_data = s_pages;
        break;
    case SIMTEST_MAP_INSERT:
        for (unsigned long i = 0; i < vma_pages(vma); i++) {
            int rc = vm_insert_page(vma, vma->vm_start + i * PAGE_SIZE, s_pages[first + i]);
            if (rc)
                return rc;
        }
        break;
    case SIMTEST_MAP_VMALLOC:
        // Consecutive user pages lie apart (backwards) in kernel memory.
        for (unsigned long i = 0; i < vma_pages(vma); i++) {
            // For a mapping from first 0, user page 0 gets buffer page 3 (filled with 'D') and
            // user page 1 gets buffer page 2 ('C').
            void *kpage = s_vbuf + (SIMTEST_MAP_NPAGES - 1 - first - i) * PAGE_SIZE;
            int rc = vm_insert_page(vma, vma->vm_start + i * PAGE_SIZE, vmalloc_to_page(kpage));
            if (rc)
                return rc;
        }
        break;
    case SIMTEST_MAP_REMAP: {
        int rc = remap_pfn_range(vma, vma->vm_start, page_to_pfn(s_pages[first]), vma->vm_end - vma->vm_start,
                                 vma->vm_page_prot);
        if (rc)
            return rc;
        // remap_pfn_range needs the pages contiguous: they are one block.
        break;
    }
    default:
        return -EINVAL;
    }
    // The kernel calls open for copies and splits of a VMA but not for the first mapping, so that
    // one is counted here. The failing paths above return before this, as a failed mmap gets no
    // close call.
    map_open(vma);
    return 0;
}

static int map_release(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    __atomic_fetch_add(&releases, 1, __ATOMIC_SEQ_CST);
    return 0;
}

static ssize_t map_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    (void)file;
    mutex_lock(&s_lock);
    ssize_t n = simple_read_from_buffer(buf, count, ppos, s_buf, sizeof(s_buf));
    mutex_unlock(&s_lock);
    return n;
}
static ssize_t map_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    (void)file;
    mutex_lock(&s_lock);
    // Clipped to the end of s_buf: 10 bytes written at position 250 store 6.
    ssize_t n = simple_write_to_buffer(s_buf, sizeof(s_buf), ppos, buf, count);
    mutex_unlock(&s_lock);
    return n;
}

// A failed or short pin does not fail the ioctl: the count or error code goes back in result. The
// loop covers only the n pages actually pinned and does not run when n is negative.
static long map_pin(struct simtest_map_pin __user *uarg)
{
    struct simtest_map_pin req;
    struct page *pages[8];
    if (copy_from_user(&req, uarg, sizeof(req)))
        return -EFAULT;
    // Both pages and req.first have room for 8 entries.
    if (req.npages > 8)
        return -EINVAL;
    long n = pin_user_pages_fast(req.addr, (int)req.npages, req.write ? FOLL_WRITE | FOLL_LONGTERM : 0, pages);
    req.result = n;
    for (long i = 0; i < n; i++) {
        unsigned char *p = (unsigned char *)page_address(pages[i]);
        req.first[i] = p[0];
        if (req.write)
            p[0] = 0xA5;
    }
    // Marks the pages dirty if they were written through the kernel address, so that the stored
    // bytes are not lost on reclaim.
    if (n > 0)
        unpin_user_pages_dirty_lock(pages, (unsigned long)n, req.write != 0);
    return copy_to_user(uarg, &req, sizeof(req)) ? -EFAULT : 0;
}
static long map_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    (void)file;
    if (cmd == SIMTEST_MAP_PIN)
        return map_pin((struct simtest_map_pin __user *)arg);
    return -ENOTTY;
}

static const struct file_operations s_fops = {
    .owner = THIS_MODULE,
    .read = map_read,
    .write = map_write,
    .unlocked_ioctl = map_ioctl,
    .mmap = map_mmap,
    .release = map_release,
};
static struct miscdevice s_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "simtest_map",
    .fops = &s_fops,
};

static int __init simtest_mmap_init(void)
{
    // Order 2 means 4 contiguous pages, matching SIMTEST_MAP_NPAGES; both this order and the ones
    // passed to __free_pages must follow if that constant changes.
    struct page *block = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
    if (!block)
        return -ENOMEM;
    for (int i = 0; i < SIMTEST_MAP_NPAGES; i++) {
        s_pages[i] = block + i;
        memset(page_address(s_pages[i]), 'a' + i, PAGE_SIZE);
    }
    s_vbuf = (unsigned char *)vmalloc(SIMTEST_MAP_NPAGES * PAGE_SIZE);
    if (!s_vbuf) {
        __free_pages(block, 2);
        return -ENOMEM;
    }
    for (int i = 0; i < SIMTEST_MAP_NPAGES; i++)
        memset(s_vbuf + i * PAGE_SIZE, 'A' + i, PAGE_SIZE);
    int rc = misc_register(&s_misc);
    if (rc) {
        __free_pages(block, 2);
        vfree(s_vbuf);
    }
    return rc;
}
static void __exit simtest_mmap_exit(void)
{
    misc_deregister(&s_misc);
    // s_pages[0] is the head of the block, so this one call frees all four pages.
    __free_pages(s_pages[0], 2);
    vfree(s_vbuf);
}
module_init(simtest_mmap_init);
module_exit(simtest_mmap_exit);
MODULE_LICENSE("GPL");
