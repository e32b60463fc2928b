// Media memory: kernel memory on the device's NUMA nodes shared into the
// owning process through the share pool, tracked per process (device
// records in a 100-bucket hash) and per channel (contexts), plus the
// kernel-only, user-buffer and protected paths of the driver table.
#include <linux/mm.h>
#include <linux/mmap_lock.h>
#include <linux/module.h>
#include <linux/numa.h>
#include <linux/sched.h>
#include <linux/sched/mm.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "drv_abstract.h"
#include "hobrane.h"
#include "tenmire_internal.h"

// Gives a media channel memory that both the kernel and its process can reach: vmalloc pages from
// one of the device's NUMA nodes, shared into the process by pid, or, for protected buffers,
// mapped page by page into the SMMU domains. The exported media_* calls go through
// g_media_mem_virt_driver to the drv_* and dvpp_prot_* functions, which use the qm_kernel_mem_*
// helpers. A context must pass media_mem_file_init before any other use; that hangs it on a
// refcounted record for its pid. Teardown runs the other way: unshare or unmap, free the pages,
// then media_mem_file_uninit.
static_assert(sizeof(struct media_mem_file) == 144, "memory context layout");

#define DVPP_MEM_HASH_SIZE 100
#define MEM_TRACE_ALLOC 2
#define MEM_TRACE_FREE 5
#define MAX_NUMA_NODES 64
#define MEM_LEN_MAX 0xFFFFFFFFull

// One record serves all contexts of a pid, with one reference held by each attached context.
// g_dvpp_mem_lock covers the hash link and the changes of ref, while lock covers the files list
// alone.
struct dvpp_mem_device {
    struct list_head hash;
    struct list_head files;
    osal_atomic_t ref;
    u32 pid;
    osal_spinlock_t lock;
    u32 word0;
    osal_semaphore_t wait_sema;
    bool hashed;
};

// Chains indexed by pid modulo 100. A zeroed list_head is not an empty list, so
// dvpp_mem_global_init has to run before the first lookup.
static struct list_head g_dvpp_proc_mem_list[DVPP_MEM_HASH_SIZE];
static osal_mutex_t g_dvpp_mem_lock;

// ---------------------------------------------------------------- trace
static void mem_trace(const char *caller, void *kva, u64 uva, u64 len, u32 op)
{
    if (op == MEM_TRACE_FREE)  // a free record keeps the slot's length
        osal_mem_record_keep_size(caller, (u64)(unsigned long)kva, uva, op);
    else
        osal_mem_record(caller, (u64)(unsigned long)kva, uva, (u32)len, op);
}

// ---------------------------------------------------------------- allocator
int qm_kernel_mem_alloc(u32 size, u32 flags, void **mem)
{
    if (size == 0 || !mem) {
        SPMEM_LOG(3, "size or mem is NULL, size:%u", size);
        return -1;
    }
    // The page policy sits in bits 0 to 2 and the node in bits 24 to 31; the bits between are
    // ignored. Thus 0x02000000 asks for node 2 with policy value 0. Callers build the word as
    // (node << 24) | policy.
    u32 page = flags & 0x7;
    int node = (int)(flags >> 24);
    if (page > QM_MEM_PAGE_HUGE_ONLY) {
        SPMEM_LOG(3, "invalid flag: 0x%08x, sp flag: 0x%08x", flags, page);
        SPMEM_LOG(3, "mem parse flag err, ret:%d", -1);
        return -1;
    }
    // The shift of an unsigned word leaves 0 to 255, so node cannot be negative and the upper
    // bound is enough. With two nodes online, 0 and 1 pass and 2 is refused.
    if (node >= num_online_nodes()) {
        SPMEM_LOG(3, "invalid flag: 0x%08x, node id: %d, node num: %d", flags, node, num_online_nodes());
        SPMEM_LOG(3, "mem parse flag err, ret:%d", -1);
        return -1;
    }
    void *p = NULL;
    if (page == QM_MEM_PAGE_NORMAL) {
        p = vmalloc_node(size, node);
    } else {
        p = vmalloc_hugepage_node(size, node);
        // Huge-first settles for ordinary pages on the same node; huge-only fails here instead.
        // Trying another node is left to the caller, which loops over the device's nodes.
        if (!p && page == QM_MEM_PAGE_HUGE_FIRST)
            p = vmalloc_node(size, node);
    }
    if (!p)
        return -1;
    *mem = p;
    return 0;
}
EXPORT_SYMBOL(qm_kernel_mem_alloc);

int qm_kernel_mem_free(void *mem)
{
    if (!mem) {
        SPMEM_LOG(3, "mem is NULL");
        return -1;
    }
    // vfree takes back both the normal and the huge-page areas, so the caller need not remember
    // which policy won. Any share of the pages must be undone before this point, or the other side
    // would still map freed memory.
    vfree(mem);
    return 0;
}
EXPORT_SYMBOL(qm_kernel_mem_free);

// Maps a range of the process pid into the kernel. *kva is written on success alone, and the
// address stored there is the one to hand to qm_kernel_mem_make_unshare later.
int qm_kernel_mem_make_share_u2k(u64 uva, u64 len, int pid, void **kva)
{
    if (!uva || !len || pid <= 0 || !kva) {
        SPMEM_LOG(3, "in para is invalid, len:0x%lx, pid:%d", (unsigned long)len, pid);
        return -1;
    }
    void *p = osal_mg_sp_make_share_u2k((unsigned long)uva, (unsigned long)len, pid);
    // A null result counts as a failure beside the encoded errors, so a caller that gets 0 back
    // has a non-null kernel address.
    if (qm_sp_is_err(p) || !p) {
        SPMEM_LOG(3, "mg_sp_make_share_u2k failed, ret:%ld, len:0x%lx, pid:%d", (long)p, (unsigned long)len, pid);
        return -1;
    }
    *kva = p;
    return 0;
}
EXPORT_SYMBOL(qm_kernel_mem_make_share_u2k);

// Maps a kernel buffer into the process pid and stores the user address in *uva. Just the flag
// values 0 and 4 are accepted. drv_sp_malloc calls the osal function directly because its flag
// word also carries a device id above bit 31, which a u32 sp_flag could not hold.
int qm_kernel_mem_make_share_k2u(void *kva, u64 len, int pid, int grp_id, u32 sp_flag, u64 *uva)
{
    if (!kva || !len || pid <= 0 || !uva || (sp_flag != 0 && sp_flag != 4)) {
        SPMEM_LOG(3, "in para is invalid, len:0x%lx, pid:%d", (unsigned long)len, pid);
        return -1;
    }
    void *p = osal_mg_sp_make_share_k2u((unsigned long)kva, (unsigned long)len, sp_flag, pid, grp_id);
    if (qm_sp_is_err(p)) {
        SPMEM_LOG(3, "sp make share k2u failed, ret:%ld, len:0x%lx, pid:%d, grp_id:%d, flag:%u", (long)p,
                  (unsigned long)len, pid, grp_id, sp_flag);
        return -1;
    }
    *uva = (u64)(unsigned long)p;
    return 0;
}
EXPORT_SYMBOL(qm_kernel_mem_make_share_k2u);

// Undoes either direction of sharing: va is the user address after a k2u share and the kernel
// address after a u2k share. pid is checked and logged but not passed on; va, len and grp_id
// select what is unshared. A nonzero result means the range may still be mapped, so the pages
// behind it must not be freed.
int qm_kernel_mem_make_unshare(u64 va, u64 len, int pid, int grp_id)
{
    if (!va || !len || pid <= 0) {
        SPMEM_LOG(3, "in para is invalid, len:0x%lx, pid:%d", (unsigned long)len, pid);
        return -1;
    }
    int ret = osal_mg_sp_unshare((unsigned long)va, (unsigned long)len, grp_id);
    if (ret != 0)
        SPMEM_LOG(3, "sp unshare failed, ret:%d, len:%lx, pid:%d, grp_id:%d", ret, (unsigned long)len, pid, grp_id);
    return ret;
}
EXPORT_SYMBOL(qm_kernel_mem_make_unshare);

// ---------------------------------------------------------------- device records
static struct dvpp_mem_device *mem_device_get(u32 pid)
{
    // Pids that differ by a multiple of 100 share a chain: 34 and 1234 both land in bucket 34,
    // which is why the walk compares the full pid.
    struct list_head *bucket = &g_dvpp_proc_mem_list[pid % DVPP_MEM_HASH_SIZE];
    struct dvpp_mem_device *dev;
    // The mutex is held from the search to the insertion, so two contexts opening at once for a
    // new pid cannot create two records. It also keeps mem_device_put from freeing a record
    // between its being found and its reference being taken.
    osal_mutex_lock(&g_dvpp_mem_lock);
    list_for_each_entry(dev, bucket, hash) {
        if (dev->pid == pid) {
            osal_atomic_inc_return(&dev->ref);
            osal_mutex_unlock(&g_dvpp_mem_lock);
            return dev;
        }
    }
    MEM_LOG(6, "alloc dvpp mem device for pid %d", (int)pid);
    dev = (struct dvpp_mem_device *)osal_kmalloc(sizeof(*dev));
    if (!dev) {
        MEM_LOG(3, "fail to alloc mem for dvpp mem device");
        goto fail;
    }
    memset(dev, 0, sizeof(*dev));
    if (osal_atomic_init(&dev->ref) != 0) {
        MEM_LOG(3, "fail to init ref count");
        goto free_dev;
    }
    if (osal_spin_lock_init(&dev->lock) != 0) {
        MEM_LOG(3, "fail to init device lock");
        goto destroy_ref;
    }
    if (osal_sema_init(&dev->wait_sema, 0) != 0) {
        MEM_LOG(3, "fail to init device wait_sema");
        goto destroy_lock;
    }
    INIT_LIST_HEAD(&dev->files);
    dev->pid = pid;
    // The record is linked only after its counter, lock and semaphore all exist, so the failure
    // labels below never have to unlink it.
    list_add(&dev->hash, bucket);
    dev->hashed = true;
    osal_atomic_set(&dev->ref, 1);
    osal_mutex_unlock(&g_dvpp_mem_lock);
    return dev;

// The labels undo the setup in reverse and fall through, each entered from the step after the one
// it undoes. All of them end at the unlock, since the mutex is held on every failure path.
destroy_lock:
    osal_spin_lock_destroy(&dev->lock);
destroy_ref:
    osal_atomic_destroy(&dev->ref);
free_dev:
    osal_kfree(dev);
fail:
    osal_mutex_unlock(&g_dvpp_mem_lock);
    return NULL;
}

// Drops one reference and frees the record with the last one. The caller must have taken its
// context off the files list first and must not touch dev afterwards.
static void mem_device_put(struct dvpp_mem_device *dev)
{
    if (!dev) {
        MEM_LOG(4, "warn: put null device");
        return;
    }
    osal_mutex_lock(&g_dvpp_mem_lock);
    // The decrement happens under the same mutex as the lookup. Otherwise mem_device_get could
    // find a record whose count had just reached zero and hand it out while it is being freed.
    if (osal_atomic_dec_return(&dev->ref) == 0) {
        MEM_LOG(6, "free dvpp mem device for pid %d", (int)dev->pid);
        if (dev->hashed)
            list_del(&dev->hash);
        else
            MEM_LOG(4, "warn: dvpp mem device for pid %d is unhashed", (int)dev->pid);
        // A leftover context is reported but does not stop the free; its device pointer would then
        // dangle. drv_file_uninit avoids this by unlinking before it puts the reference.
        if (!list_empty(&dev->files))
            MEM_LOG(4, "warn: dvpp mem device for pid %d is not empty", (int)dev->pid);
        osal_sema_destroy(&dev->wait_sema);
        osal_spin_lock_destroy(&dev->lock);
        osal_atomic_destroy(&dev->ref);
        osal_kfree(dev);
    }
    osal_mutex_unlock(&g_dvpp_mem_lock);
}

int dvpp_mem_global_init(void)
{
    for (int i = 0; i < DVPP_MEM_HASH_SIZE; i++)
        INIT_LIST_HEAD(&g_dvpp_proc_mem_list[i]);
    if (osal_mutex_init(&g_dvpp_mem_lock) != 0) {
        MEM_LOG(3, "fail to init lock");
        return -1;
    }
    return 0;
}

// Leftover records are reported, not freed, so the contexts should have been closed by now. No
// lookup may follow, as the mutex is gone.
void dvpp_mem_global_uninit(void)
{
    for (int i = 0; i < DVPP_MEM_HASH_SIZE; i++) {
        if (!list_empty(&g_dvpp_proc_mem_list[i]))
            MEM_LOG(4, "dvpp mem global list is not empty when destroy");
    }
    osal_mutex_destroy(&g_dvpp_mem_lock);
}

// ---------------------------------------------------------------- driver slots
static void mfile_add_total(struct media_mem_file *mfile, u64 len, bool add)
{
    // total is a 64-bit sum changed by read-modify-write, so it needs the context's lock. The same
    // len must be given when adding and removing, or the sum drifts; for example 8192 added and
    // 4096 removed leaves 4096 counted.
    unsigned long flags = 0;
    osal_spin_lock_irqsave(&mfile->lock, &flags);
    mfile->total = add ? mfile->total + len : mfile->total - len;
    osal_spin_unlock_irqrestore(&mfile->lock, &flags);
}

static int drv_file_init(struct media_mem_file *mfile, u32 pid, u32 chn_id, u32 mod_id)
{
    if (!mfile) {
        MEM_LOG(3, "mfile is null");
        return -1;
    }
    // Wipes the whole context, including the list link, total and prot_blk, so a context that is
    // still attached must not be initialised again.
    memset(mfile, 0, sizeof(*mfile));
    mfile->chn_id = chn_id;
    mfile->mod_id = mod_id;
    mfile->pid = pid;
    // This is the address space of the calling task, while pid comes in as an argument;
    // drv_acquire_iova later looks up user ranges in this mm. A kernel thread has none, and a
    // context made there refuses drv_acquire_iova.
    struct mm_struct *mm = current->mm;
    if (osal_spin_lock_init(&mfile->lock) != 0) {
        MEM_LOG(3, "dvpp mem file osal_spin_lock_init fail");
        return -1;
    }
    struct dvpp_mem_device *dev = mem_device_get(pid);
    if (!dev) {
        osal_spin_lock_destroy(&mfile->lock);
        return -1;
    }
    unsigned long flags = 0;
    osal_spin_lock_irqsave(&dev->lock, &flags);
    list_add_tail(&mfile->list, &dev->files);
    osal_spin_unlock_irqrestore(&dev->lock, &flags);
    mfile->device = dev;
    mfile->sp_group = 0;
    // mmgrab pins the mm_struct itself, not the mappings in it, so the pointer stays valid after
    // the process exits without keeping its memory alive. The matching mmdrop is in
    // drv_file_uninit.
    if (mm)
        mmgrab(mm);
    mfile->mm = mm;
    MEM_LOG(6, "media_mem_file_init success mod_id:%d ch_id:%d pid:%d", (int)mod_id, (int)chn_id, (int)pid);
    return 0;
}

// Detaches the context and gives back its mm and device references. It does not release buffers:
// whatever is still in total is just logged, so the owner frees its memory first. The spinlock is
// destroyed here, so no other call may be using the context.
static void drv_file_uninit(struct media_mem_file *mfile)
{
    if (!mfile)
        return;
    MEM_LOG(6, "media_mem_file_uninit mod_id:%d chn:%d pid:%d,total_mem_size=%u", (int)mfile->mod_id,
            (int)mfile->chn_id, (int)mfile->pid, (u32)mfile->total);
    osal_spin_lock_destroy(&mfile->lock);
    if (mfile->mm) {
        mmdrop((struct mm_struct *)mfile->mm);
        mfile->mm = NULL;
    }
    struct dvpp_mem_device *dev = mfile->device;
    if (!dev) {
        MEM_LOG(4, "device or mfile is null ptr");
        return;
    }
    unsigned long flags = 0;
    // The unlink must come before mem_device_put, which may free the record together with this
    // very lock. Emptiness is sampled inside the lock because another context of the same pid may
    // be attaching.
    osal_spin_lock_irqsave(&dev->lock, &flags);
    list_del(&mfile->list);
    bool empty = list_empty(&dev->files);
    osal_spin_unlock_irqrestore(&dev->lock, &flags);
    MEM_LOG(6, "media_mem_device_remove_file pid:%d mod_id:%d chn_id:%d", (int)mfile->pid, (int)mfile->mod_id,
            (int)mfile->chn_id);
    if (empty)
        MEM_LOG(6, "dvpp mem device(%d) become empty", (int)dev->pid);
    mem_device_put(dev);
    mfile->device = NULL;
}

// Nodes of the device in preference order; node 0 goes second when it has
// at most 4 GiB - 1 free and there is another.
static int device_nodes(u32 dev_id, u32 *nids, bool from_norvick)
{
    // Both sources fill nids and return a count, which is cut to the 64 entries the callers
    // provide. Zero or a negative count passes through for the callers to handle. The swap of the
    // first two nodes is done by the callers, not here.
    int cnt = from_norvick ? drval_numa_get_nid(dev_id, nids, MAX_NUMA_NODES)
                           : dbl_get_ai_nid(dev_id, nids, MAX_NUMA_NODES);
    if (cnt > MAX_NUMA_NODES)
        cnt = MAX_NUMA_NODES;
    return cnt;
}

// Huge-only wins whatever the length. Otherwise a length of 2 MiB or more, or the huge-first bits,
// asks for huge pages with a fallback. So 0x200000 bytes with no bits set gives huge-first, and
// 0x1FFFFF gives normal pages.
static u32 page_policy(u64 len, u32 flag)
{
    u32 bits = flag & 0x7000;
    if (bits == MEDIA_MEM_FLAG_HUGE_ONLY)
        return QM_MEM_PAGE_HUGE_ONLY;
    if (len >= 0x200000 || bits == MEDIA_MEM_FLAG_HUGE_FIRST)
        return QM_MEM_PAGE_HUGE_FIRST;
    return QM_MEM_PAGE_NORMAL;
}

// Allocates pages on one of the device's nodes, then shares them into the process. *iova receives
// the user address and *kva, if wanted, the kernel one. The caller needs the kernel address again
// for drv_sp_free, which frees the pages through it.
static int drv_sp_malloc(struct media_mem_file *mfile, u64 len, u32 flag, u64 *iova, void **kva, u32 dev_id)
{
    if (!iova) {
        SPMEM_LOG(3, "iova pointer is null");
        return -1;
    }
    if (!mfile) {
        SPMEM_LOG(3, "mfile is null");
        return -1;
    }
    if ((flag & 0x300) == MEDIA_MEM_FLAG_VA_ONLY) {
        SPMEM_LOG(4, "virtual address is not supported by mmz");
        return -1;
    }
    u32 nids[MAX_NUMA_NODES] = {0};
    int cnt = device_nodes(dev_id, nids, true);
    // The first node is demoted, not dropped: with nodes 2 and 3 and less than 4 GiB free on node
    // 2, the order becomes 3, 2, and node 2 is still tried if 3 fails.
    if (cnt > 1 && osal_get_nid_free_size((int)nids[0]) <= 0xFFFFFFFFull) {
        u32 t = nids[0];
        nids[0] = nids[1];
        nids[1] = t;
    }
    void *mem = NULL;
    int ret = -1;
    // Stops at the first node that can serve the whole length; a buffer is not split between
    // nodes. With no nodes the body never runs and ret keeps its -1, so an empty list takes the
    // same failure path.
    for (int i = 0; i < cnt && ret != 0; i++)
        ret = qm_kernel_mem_alloc((u32)len, (nids[i] << 24) | page_policy(len, flag), &mem);
    if (ret != 0) {
        SPMEM_LOG(3, "qm_kernel_mem_alloc fail with %d, flags:%u, len:%lu", ret, flag, (unsigned long)len);
        return -1;
    }
    // The device id goes in from bit 32 up, so it must be widened before the shift; device 1 gives
    // 0x100000004 when no DVPP bit is set.
    unsigned long sp_flags = (flag & MEDIA_MEM_FLAG_SP_DVPP) | ((unsigned long)dev_id << 32) | 4;
    void *uva = osal_mg_sp_make_share_k2u((unsigned long)mem, (unsigned long)len, sp_flags, (int)mfile->pid, 0);
    if (qm_sp_is_err(uva)) {
        // Nothing is mapped in the process at this point, so the pages can go back at once. *kva
        // is cleared so the caller is not left with a pointer to them.
        qm_kernel_mem_free(mem);
        if (kva)
            *kva = NULL;
        SPMEM_LOG(3, "mg_sp_make_share_k2u failed.map:%d", (int)(long)uva);
        return -1;
    }
    *iova = (u64)(unsigned long)uva;
    if (kva)
        *kva = mem;
    // Counted only once the share has succeeded, so the failure paths above have nothing to take
    // back.
    mfile_add_total(mfile, len, true);
    SPMEM_LOG(6, "media_mem_virt_malloc success size=%d, k_virt_addr=0x%pK, iova_addr=0x%pK, pid=%d", (int)len, mem,
              uva, (int)mfile->pid);
    return 0;
}

// Needs the length and both addresses that drv_sp_malloc produced: iova to remove the process
// mapping, kva to free the pages behind it. The unshare must come first, and total falls only if
// it worked.
static void drv_sp_free(struct media_mem_file *mfile, u64 len, u64 iova, void *kva)
{
    if (!mfile) {
        SPMEM_LOG(3, "mfile is null");
        return;
    }
    int ret = qm_kernel_mem_make_unshare(iova, len, (int)mfile->pid, (int)mfile->sp_group);
    if (ret != 0) {
        // The process may still reach these pages: keep them allocated and
        // counted rather than free memory that is still mapped.
        SPMEM_LOG(3, "qm_kernel_mem_make_unshare fail ret=%d", ret);
        SPMEM_LOG(3, "memory kept: still shared at 0x%llx, len:%lu", (unsigned long long)iova, (unsigned long)len);
        return;
    }
    ret = qm_kernel_mem_free(kva);
    if (ret != 0)
        SPMEM_LOG(3, "qm_kernel_mem_free fail, ret=%d", ret);
    mfile_add_total(mfile, len, false);
}

// The address handed back is the user address itself. The bits tested below decide whether the
// range is also mapped into the kernel; without them, or without a kva to fill, the call succeeds
// with no range check and leaves nothing to release.
static int drv_acquire_iova(struct media_mem_file *mfile, u64 uva, u64 len, u32 flag, void **kva, u64 *iova)
{
    if (!iova || !mfile || !mfile->mm) {
        MEM_LOG(4, "iova pointer is null");
        return -1;
    }
    *iova = uva;
    if ((flag & 0x7) == 0 || !kva)
        return 0;
    struct mm_struct *mm = (struct mm_struct *)mfile->mm;
    mmap_read_lock(mm);
    struct vm_area_struct *vma = find_vma(mm, (unsigned long)uva);
    // find_vma returns the first mapping that ends above uva, which may begin after it. The start
    // test rejects an address that falls in a gap.
    if (!vma || vma->vm_start > uva) {
        mmap_read_unlock(mm);
        MEM_LOG(3, "find_vma fail.");
        return -1;
    }
    // The whole range must lie in the mapping that holds its start, so a
    // range running into a neighbouring mapping is never shared in.
    if (len > vma->vm_end - uva) {
        mmap_read_unlock(mm);
        MEM_LOG(3, "param len:%u is too big.", (u32)len);
        return -1;
    }
    mmap_read_unlock(mm);
    if (qm_kernel_mem_make_share_u2k(uva, len, (int)mfile->pid, kva) != 0) {
        MEM_LOG(3, "dvpp mem: qm_kernel_mem_make_share_u2k fail %d", -1);
        return -1;
    }
    return 0;
}

// Takes the kernel address from drv_acquire_iova, not the user address, because the kernel mapping
// is what gets removed. If no kernel mapping was made, kva is null and the unshare just refuses it
// with a log. The user's pages are left alone.
static void drv_release_iova(struct media_mem_file *mfile, u64 len, void *kva)
{
    if (!mfile) {
        MEM_LOG(4, "mfile is null");
        return;
    }
    if (qm_kernel_mem_make_unshare((u64)(unsigned long)kva, len, (int)mfile->pid, (int)mfile->sp_group) != 0)
        MEM_LOG(3, "qm_kernel_mem_make_unshare fail");
}

// Accepts any region; the arguments are not looked at.
static int drv_region_check(u64, u64, u64) { return 0; }

// Takes memory from the node of device 0 alone, with no second node to fall back on. There is no
// context here, so the buffer counts towards no total until drv_kernel_map shares it.
static int drv_kernel_malloc(u64 len, u32 flag, void **kva)
{
    int node = hal_kernel_numa_get_nid(0);
    if (node < 0) {
        MEM_LOG(3, "hal_kernel_numa_get_nid fail with %d", node);
        return -1;
    }
    MEM_LOG(6, "device_id = %d, numa id = %d", 0, node);
    int ret = qm_kernel_mem_alloc((u32)len, ((u32)node << 24) | page_policy(len, flag), kva);
    if (ret != 0) {
        MEM_LOG(3, "qm_kernel_mem_alloc fail with %d", ret);
        return -1;
    }
    return 0;
}

static void drv_kernel_free(void *kva)
{
    int ret = qm_kernel_mem_free(kva);
    if (ret != 0)
        MEM_LOG(3, "qm_kernel_mem_free fail with %d", ret);
}

// Shares an existing buffer from drv_kernel_malloc into the context's process and counts it there.
// The buffer still belongs to the caller: drv_kernel_unmap removes the process mapping, and a
// separate drv_kernel_free must follow it.
static int drv_kernel_map(struct media_mem_file *mfile, u64 len, void *kva, u64 *uva)
{
    if (!mfile || !uva) {
        MEM_LOG(4, "mfile or uva is null");
        return -1;
    }
    int node = hal_kernel_numa_get_nid(0);
    MEM_LOG(6, "device_id = %d, numa id = %d", 0, node);
    void *p = osal_mg_sp_make_share_k2u((unsigned long)kva, (unsigned long)len, 4, (int)mfile->pid, 0);
    if (qm_sp_is_err(p)) {
        MEM_LOG(3, "mg_sp_make_share_k2u fail with :%d", (int)(long)p);
        return -1;
    }
    *uva = (u64)(unsigned long)p;
    mfile_add_total(mfile, len, true);
    return 0;
}

// Leaves the pages allocated. On -1 the process may still map them and total is unchanged, so the
// caller must not go on to free the buffer.
static int drv_kernel_unmap(struct media_mem_file *mfile, u64 len, u64 uva)
{
    if (!mfile) {
        MEM_LOG(4, "mfile is null");
        return -1;
    }
    int ret = qm_kernel_mem_make_unshare(uva, len, (int)mfile->pid, (int)mfile->sp_group);
    if (ret != 0) {
        MEM_LOG(3, "qm_kernel_mem_make_unshare fail with %d", ret);
        return -1;
    }
    mfile_add_total(mfile, len, false);
    return 0;
}

// Checks a user buffer from its ends alone: the first and last bytes must be share pool addresses
// and readable. The copies read the address space of the running task, so this has to be called in
// the context of the process that owns uva. Returns 0, -22 for a null address or zero size, and
// -14 for a bad range.
static int drv_check_sharepool(u64 uva, u32 size)
{
    if (!uva) {
        MEM_LOG(3, "address error, can not be null.");
        return -22;
    }
    if (size == 0) {
        MEM_LOG(3, "size error, can not be 0.");
        return -22;
    }
    if (!osal_is_sharepool_addr((unsigned long)uva)) {
        MEM_LOG(3, "addr is not sharepool mem, please use tandradvppMalloc or qm_mpi_dvpp_malloc!");
        return -14;
    }
    // last is inclusive, so a buffer ending exactly at the pool's end passes. For uva 0x1000 and
    // size 0x1000 it is 0x1FFF. If the sum wraps, last falls below uva and the range is refused.
    u64 last = uva + size - 1;
    if (last < uva || !osal_is_sharepool_addr((unsigned long)last)) {
        MEM_LOG(3, "buffer size %u is invalid, check allocated buffer size!", size);
        return -14;
    }
    char c;
    if (!osal_access_ok(0, (const void *)(unsigned long)uva, size) ||
        osal_copy_from_user(&c, (const void *)(unsigned long)uva, 1) != 0 ||
        osal_copy_from_user(&c, (const void *)(unsigned long)last, 1) != 0) {
        MEM_LOG(3, "linear space is not valid, buffer size %u, must alloc first.", size);
        return -14;
    }
    return 0;
}

// The exported functions below reach the implementation through this table, so a changed slot
// changes the matching export. The prot_ slots point at the protected memory functions at the end
// of the file.
const struct media_mem_driver g_media_mem_virt_driver = {
    .file_init = drv_file_init,
    .sp_malloc = drv_sp_malloc,
    .sp_free = drv_sp_free,
    .acquire_iova = drv_acquire_iova,
    .release_iova = drv_release_iova,
    .region_check = drv_region_check,
    .kernel_malloc = drv_kernel_malloc,
    .kernel_free = drv_kernel_free,
    .kernel_map = drv_kernel_map,
    .kernel_unmap = drv_kernel_unmap,
    .prot_malloc = dvpp_prot_mem_malloc,
    .prot_free = dvpp_prot_mem_free,
    .prot_release_iova = dvpp_prot_mem_release_iova,
    .file_uninit = drv_file_uninit,
    .check_sharepool = drv_check_sharepool,
};

// ---------------------------------------------------------------- exports
static bool len_valid(u64 len, const char *what)
{
    // The allocator takes a u32 size, so longer lengths must be stopped here: 0x100001000 would be
    // cut to 0x1000 and yield a buffer far smaller than asked for.
    if (len == 0 || len > MEM_LEN_MAX) {
        MEM_LOG(3, "%s len:%lu is invalid", what, (unsigned long)len);
        return false;
    }
    return true;
}

int media_mem_file_init(struct media_mem_file *mfile, u32 pid, u32 chn_id, u32 mod_id)
{
    return g_media_mem_virt_driver.file_init(mfile, pid, chn_id, mod_id);
}
EXPORT_SYMBOL(media_mem_file_init);

void media_mem_file_uninit(struct media_mem_file *mfile) { g_media_mem_virt_driver.file_uninit(mfile); }
EXPORT_SYMBOL(media_mem_file_uninit);

int media_mem_malloc_(struct media_mem_file *mfile, const char *mmz_name, const char *buf_name, u64 len, u32 flag,
                      u64 *iova, void **kva, u32 dev_id, const char *caller)
{
    (void)mmz_name;
    (void)buf_name;
    if (!len_valid(len, "media_mem_malloc"))
        return -1;
    int ret = g_media_mem_virt_driver.sp_malloc(mfile, len, flag, iova, kva, dev_id);
    // Runs whatever sp_malloc returned and reads both outputs, so the caller should set *kva and
    // *iova to a defined value before the call.
    mem_trace(caller, kva ? *kva : NULL, iova ? *iova : 0, len, MEM_TRACE_ALLOC);
    return ret;
}
EXPORT_SYMBOL(media_mem_malloc_);

void media_mem_free_(struct media_mem_file *mfile, u64 len, u64 iova, void *kva, const char *caller)
{
    g_media_mem_virt_driver.sp_free(mfile, len, iova, kva);
    mem_trace(caller, kva, iova, len, MEM_TRACE_FREE);
}
EXPORT_SYMBOL(media_mem_free_);

int media_mem_acquire_iova(struct media_mem_file *mfile, u64 uva, u64 len, u32 flag, void **kva, u64 *iova)
{
    return g_media_mem_virt_driver.acquire_iova(mfile, uva, len, flag, kva, iova);
}
EXPORT_SYMBOL(media_mem_acquire_iova);

void media_mem_release_iova(struct media_mem_file *mfile, u64 len, u64 unused, void *kva)
{
    (void)unused;
    g_media_mem_virt_driver.release_iova(mfile, len, kva);
}
EXPORT_SYMBOL(media_mem_release_iova);

int media_mem_region_check(u64 a, u64 b, u64 c) { return g_media_mem_virt_driver.region_check(a, b, c); }
EXPORT_SYMBOL(media_mem_region_check);

int media_mem_check_sharepool(u64 uva, u32 size) { return g_media_mem_virt_driver.check_sharepool(uva, size); }
EXPORT_SYMBOL(media_mem_check_sharepool);

int media_kernel_mem_malloc(u64 len, u32 flag, void **kva)
{
    if (!len_valid(len, "media_mem_malloc"))
        return -1;
    return g_media_mem_virt_driver.kernel_malloc(len, flag, kva);
}
EXPORT_SYMBOL(media_kernel_mem_malloc);

void media_kernel_mem_free(void *kva) { g_media_mem_virt_driver.kernel_free(kva); }
EXPORT_SYMBOL(media_kernel_mem_free);

int media_kernel_mem_map(struct media_mem_file *mfile, u64 len, void *kva, u64 *uva)
{
    return g_media_mem_virt_driver.kernel_map(mfile, len, kva, uva);
}
EXPORT_SYMBOL(media_kernel_mem_map);

int media_kernel_mem_unmap(struct media_mem_file *mfile, u64 len, u64 uva)
{
    return g_media_mem_virt_driver.kernel_unmap(mfile, len, uva);
}
EXPORT_SYMBOL(media_kernel_mem_unmap);

int media_protect_mem_malloc_(struct media_mem_file *mfile, u64 len, u64 *iova, void **kva, u32 dev_id,
                              const char *caller)
{
    if (!len_valid(len, "media_protect_mem_malloc"))
        return -1;
    int ret = g_media_mem_virt_driver.prot_malloc(mfile, len, iova, kva, dev_id);
    mem_trace(caller, kva ? *kva : NULL, iova ? *iova : 0, len, MEM_TRACE_ALLOC);
    return ret;
}
EXPORT_SYMBOL(media_protect_mem_malloc_);

void media_protect_mem_free_(struct media_mem_file *mfile, u64 len, u64 iova, void *kva, const char *caller)
{
    g_media_mem_virt_driver.prot_free(mfile, len, iova, kva);
    mem_trace(caller, kva, iova, len, MEM_TRACE_FREE);
}
EXPORT_SYMBOL(media_protect_mem_free_);

void media_protect_mem_release_iova(struct media_mem_file *mfile)
{
    g_media_mem_virt_driver.prot_release_iova(mfile);
}
EXPORT_SYMBOL(media_protect_mem_release_iova);

// ---------------------------------------------------------------- protected memory
typedef int (*get_smmu_num_fn)(void);
typedef void *(*get_smmu_domain_fn)(u32 index);

// Fetches the SMMU count and domain getters from slots 3 and 4 of the table the DVPP_COMM module
// registered. The lookup is repeated on each use, so it works as soon as that module is registered
// and fails cleanly while it is absent.
static bool dvpp_comm_slots(get_smmu_num_fn *num, get_smmu_domain_fn *domain)
{
    void **funcs = (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM);
    if (!funcs || !funcs[3] || !funcs[4]) {
        MEM_LOG(3, "ckfn_dvpp_comm failed");
        return false;
    }
    *num = (get_smmu_num_fn)funcs[3];
    *domain = (get_smmu_domain_fn)funcs[4];
    return true;
}

// Removes the first pages pages at iova from every domain. An index without a domain is skipped,
// matching prot_map, and a failed page is logged while the rest go on. Zero pages is a valid
// request and does nothing.
static void prot_unmap_pages(get_smmu_num_fn num, get_smmu_domain_fn domain, u64 iova, u64 pages)
{
    int cnt = num();
    for (int s = 0; s < cnt; s++) {
        void *d = domain((u32)s);
        if (!d)
            continue;
        for (u64 p = 0; p < pages; p++) {
            unsigned long r = osal_iommu_unmap(d, (unsigned long)(iova + p * PAGE_SIZE), PAGE_SIZE);
            if (r != PAGE_SIZE)
                MEM_LOG(3, "iommu_unmap failed ret:%lu", r);
        }
    }
}

// Maps every page of [kva, kva + len) at iova into every domain; on a
// failure nothing stays mapped.
static int prot_map(u64 iova, void *kva, u64 len)
{
    get_smmu_num_fn num;
    get_smmu_domain_fn domain;
    if (!dvpp_comm_slots(&num, &domain))
        return -1;
    // Rounds up so a partial last page is mapped too: with 4 KiB pages, 5000 bytes take 2 pages.
    u64 pages = (len + PAGE_SIZE - 1) / PAGE_SIZE;
    int cnt = num();
    for (u64 p = 0; p < pages; p++) {
        // vmalloc memory is contiguous in virtual addresses alone, so the physical address has to
        // be looked up afresh for each page.
        u64 phys = (u64)vmalloc_to_pfn((char *)kva + p * PAGE_SIZE) << PAGE_SHIFT;
        for (int s = 0; s < cnt; s++) {
            void *d = domain((u32)s);
            if (!d)
                continue;
            int ret = osal_iommu_map(d, (unsigned long)(iova + p * PAGE_SIZE), phys, PAGE_SIZE, 7);
            if (ret != 0) {
                MEM_LOG(3, "iommu_map failed %d", ret);
                // Pages before p are mapped in every domain; page p in the
                // domains before s.
                prot_unmap_pages(num, domain, iova, p);
                for (int t = 0; t < s; t++) {
                    void *dt = domain((u32)t);
                    if (dt && osal_iommu_unmap(dt, (unsigned long)(iova + p * PAGE_SIZE), PAGE_SIZE) != PAGE_SIZE)
                        MEM_LOG(3, "iommu_unmap failed ret:%d", -1);
                }
                return -1;
            }
        }
    }
    return 0;
}

static bool prot_module_ok(u32 mod_id)
{
    return mod_id == QM_ID_VDEC || mod_id == QM_ID_H264E || mod_id == QM_ID_JPEGE || mod_id == QM_ID_H265E;
}

// Reserves blocks in the channel's fixed IOVA window, allocates pages and maps them there in the
// SMMU domains. Unlike drv_sp_malloc, it makes no process mapping: *iova is a device address. Only
// the four modules in prot_module_ok may use it.
int dvpp_prot_mem_malloc(struct media_mem_file *mfile, u64 len, u64 *iova, void **kva, u32 dev_id)
{
    MEM_LOG(6, "prot_mem_malloc size:%lu", (unsigned long)len);
    if (!mfile || !iova || !kva) {
        MEM_LOG(3, "mfile or iova_addr or k_virt_addr is NULL");
        return -1;
    }
    if (!prot_module_ok(mfile->mod_id)) {
        MEM_LOG(3, "unsupport module:%d", (int)mfile->mod_id);
        MEM_LOG(3, "dvpp_prot_mem_acquire_iova failed ret:%d", -1);
        return -1;
    }
    // Whole blocks are reserved even for a small buffer, so one byte uses a full block of the
    // window.
    u32 blks = (u32)((len + PROT_BLK_SIZE - 1) / PROT_BLK_SIZE);
    // Each channel owns one window of 16 blocks. VDEC windows start at index 512 and the other
    // modules' at 0, so the two ranges stay apart while the other modules' channel ids are below
    // 512.
    u64 base = mfile->mod_id == QM_ID_VDEC ? 512 : 0;
    unsigned long flags = 0;
    osal_spin_lock_irqsave(&mfile->lock, &flags);
    u32 blk = mfile->prot_blk;
    // The window has 16 blocks; taking more would reach the next channel's.
    if (blk + blks > PROT_BLKS_PER_CHN) {
        osal_spin_unlock_irqrestore(&mfile->lock, &flags);
        MEM_LOG(3, "module:%d chn:%u protect window full, blk_idx:%u need:%u", (int)mfile->mod_id, mfile->chn_id,
                blk, blks);
        return -1;
    }
    // Reading and advancing the index under one lock keeps two allocations on a channel from
    // getting the same blocks. The index only moves up; dvpp_prot_mem_free does not lower it, and
    // dvpp_prot_mem_release_iova resets it.
    mfile->prot_blk = blk + blks;
    osal_spin_unlock_irqrestore(&mfile->lock, &flags);
    // For VDEC channel 3 with blk 2 the block number is (512 + 3) * 16 + 2 = 8242, counted from
    // PROT_IOVA_BASE.
    u64 addr = PROT_IOVA_BASE + ((base + mfile->chn_id) * PROT_BLKS_PER_CHN + blk) * PROT_BLK_SIZE;
    MEM_LOG(6, "module:%d acquire_iova blk_idx:%u protect_iova_blk_idx:%u", (int)mfile->mod_id, blk, blk + blks);

    u32 nids[MAX_NUMA_NODES] = {0};
    int cnt = device_nodes(dev_id, nids, false);
    if (cnt < 1 || cnt > MAX_NUMA_NODES) {
        MEM_LOG(3, "get nid (%d) out of range(1~%d)", cnt, MAX_NUMA_NODES);
        return -1;
    }
    // Same 4 GiB threshold and swap as in drv_sp_malloc. The pages asked for below are always
    // normal ones, without the huge-page policy.
    if (cnt > 1 && osal_get_nid_free_size((int)nids[0]) < 0x100000000ull) {
        u32 t = nids[0];
        nids[0] = nids[1];
        nids[1] = t;
    }
    void *mem = NULL;
    int ret = -1;
    for (int i = 0; i < cnt && ret != 0; i++)
        ret = qm_kernel_mem_alloc((u32)len, (nids[i] << 24) | QM_MEM_PAGE_NORMAL, &mem);
    if (ret != 0) {
        MEM_LOG(3, "qm_kernel_mem_alloc fail with %d, flag:%u, len:%lu", ret, 0u, (unsigned long)len);
        return -1;
    }
    // prot_map leaves nothing mapped when it fails, so the pages can be freed straight away.
    if (prot_map(addr, mem, len) != 0) {
        MEM_LOG(3, "dvpp_prot_mem_map failed ret:%d", -1);
        qm_kernel_mem_free(mem);
        *iova = 0;
        *kva = NULL;
        return -1;
    }
    *iova = addr;
    *kva = mem;
    mfile_add_total(mfile, len, true);
    return 0;
}

// The pages are unmapped from every SMMU domain before they are freed, or the device could still
// reach memory that has new owners. len must be the length given to dvpp_prot_mem_malloc, as it
// sets both the pages to unmap and the amount taken off total.
void dvpp_prot_mem_free(struct media_mem_file *mfile, u64 len, u64 iova, void *kva)
{
    if (!mfile) {
        MEM_LOG(3, "mfile is null");
        return;
    }
    MEM_LOG(6, "prot_mem_free size:%lu", (unsigned long)len);
    if (iova && len) {
        get_smmu_num_fn num;
        get_smmu_domain_fn domain;
        if (!dvpp_comm_slots(&num, &domain)) {
            // The pages may still be mapped in an SMMU: keep them.
            MEM_LOG(3, "prot mem kept: cannot unmap iova 0x%llx len:%lu", (unsigned long long)iova,
                    (unsigned long)len);
            return;
        }
        // Must cover the same pages as the rounding in prot_map; with 4 KiB pages, 5000 becomes
        // 8192, hence two steps of the inner loop.
        u64 size = (len + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
        int cnt = num();
        for (int s = 0; s < cnt; s++) {
            void *d = domain((u32)s);
            if (!d)
                continue;
            for (u64 off = 0; off < size; off += PAGE_SIZE) {
                unsigned long r = osal_iommu_unmap(d, (unsigned long)(iova + off), PAGE_SIZE);
                if (r != PAGE_SIZE)
                    MEM_LOG(3, "iommu_unmap failed ret:%lu", r);
            }
        }
    } else {
        MEM_LOG(3, "iommu_unmap failed size:%lu", (unsigned long)len);
    }
    qm_kernel_mem_free(kva);
    mfile_add_total(mfile, len, false);
}

// Makes the whole window available again by moving the index back to block 0. It unmaps nothing,
// so all protected buffers of the context must have been freed first; otherwise the next
// allocation would be given addresses still in use.
void dvpp_prot_mem_release_iova(struct media_mem_file *mfile)
{
    if (!mfile)
        return;
    unsigned long flags = 0;
    osal_spin_lock_irqsave(&mfile->lock, &flags);
    mfile->prot_blk = 0;
    osal_spin_unlock_irqrestore(&mfile->lock, &flags);
    MEM_LOG(6, "module:%d release_iova", (int)mfile->mod_id);
}
