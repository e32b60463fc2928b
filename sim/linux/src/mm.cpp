// Per-process address spaces: mm_struct lifetimes, VMAs, the page table the
// user copies and get_user_pages walk, the mmap path of drivers and the
// mappings they install (remap_pfn_range, vm_insert_page, fault handlers).
//
// User addresses are of two kinds. A range a test registers with
// sim_user_map is the test's own memory, used at the same address. A VMA
// made by sim_mmap_user lies in a region the host never hands out; it is
// reached only through the process's page table, filled by the driver's
// mmap or, on first touch, by its fault handler.
#include "internal.h"

#include <linux/mm.h>
#include <linux/mmap_lock.h>
#include <linux/sched/mm.h>
#include <linux/uaccess.h>
#include <sim/kernel.h>

#include <hw/regbank.h>

struct mm_struct init_mm;

namespace {
// One page of a user mapping.
struct pte {
    uint8_t *host = nullptr;       // kernel memory (null for device memory)
    hw_regbank *bank = nullptr;    // device memory: the register bank
    u64 off = 0;                   // ... and the page's offset in it
    struct page *page = nullptr;   // referenced page (vm_insert_page, fault)
    bool write = false;
};
// Where sim_mmap_user places VMAs: inside what the host keeps for itself
// (sanitizer shadow), so no test buffer can lie there.
constexpr unsigned long kMmapBase = 0x100000000000UL;

// The entries of an address space by page address, kept in blocks of
// consecutive pages: the pages of a range are walked along a block's
// array, one tree step a block instead of one a page (a 3 MiB picture
// buffer is 768 pages), and a lookup steps through a tree of blocks.
class page_table {
public:
    // The entry of the page at page address `addr`, or null.
    pte *find(unsigned long addr)
    {
        auto b = blocks_.find(addr >> kBlockShift);
        if (b == blocks_.end())
            return nullptr;
        size_t i = index(addr);
        return b->second->has(i) ? &b->second->e[i] : nullptr;
    }
    bool contains(unsigned long addr) { return find(addr) != nullptr; }
    // Adds the entry of page address `addr`; false (nothing changed) when
    // the page has one.
    bool insert(unsigned long addr, const pte &e)
    {
        std::unique_ptr<block> &b = blocks_[addr >> kBlockShift];
        if (!b)
            b = std::make_unique<block>();
        size_t i = index(addr);
        if (b->has(i))
            return false;
        b->e[i] = e;
        b->used |= 1ULL << i;
        return true;
    }
    // Removes the entries of the pages in [start, end), in order, giving
    // each to `fn` first.
    template <class F> void erase(unsigned long start, unsigned long end, F fn)
    {
        if (end <= start)
            return;
        auto b = blocks_.lower_bound(start >> kBlockShift);
        while (b != blocks_.end() && (b->first << kBlockShift) < end) {
            unsigned long base = b->first << kBlockShift;
            block &k = *b->second;
            for (size_t i = 0; i < kPages && k.used; i++) {
                unsigned long a = base + (i << PAGE_SHIFT);
                if (!k.has(i) || a < start || a >= end)
                    continue;
                fn(k.e[i]);
                k.e[i] = pte();
                k.used &= ~(1ULL << i);
            }
            b = k.used ? std::next(b) : blocks_.erase(b);
        }
    }
    // Gives `fn` the entries of the pages from page address `addr` on, in
    // order, while each page has one and `fn` returns true.
    template <class F> void walk(unsigned long addr, F fn)
    {
        auto b = blocks_.find(addr >> kBlockShift);
        for (size_t i = index(addr); b != blocks_.end(); i = 0) {
            block &k = *b->second;
            for (; i < kPages; i++)
                if (!k.has(i) || !fn(k.e[i]))
                    return;
            unsigned long next = b->first + 1;
            if (++b == blocks_.end() || b->first != next)
                return;
        }
    }

private:
    static constexpr unsigned kBlockPages = 6;  // log2 of the pages a block: one bit each in `used`
    static constexpr size_t kPages = size_t(1) << kBlockPages;
    static constexpr unsigned kBlockShift = PAGE_SHIFT + kBlockPages;
    struct block {
        pte e[kPages];
        uint64_t used = 0;  // bit i: page i has an entry
        bool has(size_t i) const { return (used >> i) & 1; }
    };
    static size_t index(unsigned long addr) { return (addr >> PAGE_SHIFT) & (kPages - 1); }
    std::map<unsigned long, std::unique_ptr<block>> blocks_;  // by addr >> kBlockShift
};
}  // namespace

struct sim_mm {
    // Ranges, page table and the VMA index. Lookups that only read them
    // (find_vma, the user copies' and the DMA's translations, follow_pfn)
    // hold it shared, so that devices translating at once do not queue
    // behind each other's walks; every change holds it alone.
    std::shared_mutex lock;
    std::map<uintptr_t, size_t> host;  // test memory: start -> length
    std::map<unsigned long, struct vm_area_struct *> vmas;  // by vm_start
    page_table ptes;
    unsigned long next_va = kMmapBase;
};

namespace {
std::mutex g_mms_lock;
std::set<struct mm_struct *> g_mms;  // live address spaces

void mm_init_struct(struct mm_struct *mm)
{
    memset((void *)mm, 0, sizeof(*mm));
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    init_rwsem(&mm->mmap_lock);
    mm->mmap_base = kMmapBase;
    mm->task_size = TASK_SIZE_64;
    mm->sim = new sim_mm();
}

struct init_mm_setup {
    init_mm_setup() { mm_init_struct(&init_mm); }
} g_init_mm_setup;

// Re-links vm_next/vm_prev and mm->mmap from the index (under sim->lock).
void relink(struct mm_struct *mm)
{
    struct vm_area_struct *prev = nullptr;
    mm->mmap = nullptr;
    mm->map_count = 0;
    mm->total_vm = 0;
    for (auto &kv : mm->sim->vmas) {
        struct vm_area_struct *v = kv.second;
        v->vm_prev = prev;
        v->vm_next = nullptr;
        if (prev)
            prev->vm_next = v;
        else
            mm->mmap = v;
        prev = v;
        mm->map_count++;
        mm->total_vm += (v->vm_end - v->vm_start) >> PAGE_SHIFT;
    }
}

// Drops the page-table entries of [start, end) (under sim->lock); the
// pages they referenced are returned for put_page outside the lock.
void zap_locked(sim_mm *s, unsigned long start, unsigned long end, std::vector<struct page *> *put)
{
    s->ptes.erase(start, end, [put](const pte &e) {
        if (e.page)
            put->push_back(e.page);
    });
}

struct vm_area_struct *vma_of_locked(sim_mm *s, unsigned long addr)
{
    auto it = s->vmas.upper_bound(addr);
    if (it == s->vmas.begin())
        return nullptr;
    --it;
    return addr < it->second->vm_end ? it->second : nullptr;
}

// Removes a VMA: its mappings go, its close runs and its file reference
// is handed back in *files (put after the mmap lock is dropped, as the
// kernel defers the final fput).
void vma_remove(struct mm_struct *mm, struct vm_area_struct *vma, std::vector<struct file *> *files)
{
    std::vector<struct page *> put;
    {
        std::lock_guard<std::shared_mutex> g(mm->sim->lock);
        zap_locked(mm->sim, vma->vm_start, vma->vm_end, &put);
        mm->sim->vmas.erase(vma->vm_start);
        relink(mm);
    }
    for (struct page *p : put)
        put_page(p);
    if (vma->vm_ops && vma->vm_ops->close)
        vma->vm_ops->close(vma);
    if (vma->vm_file)
        files->push_back(vma->vm_file);
    delete vma;
}

void put_files(const std::vector<struct file *> &files)
{
    for (struct file *f : files)
        simk::file_put(f);
}

// Tears every mapping of the address space down (last mmput, reset).
void exit_mmap(struct mm_struct *mm)
{
    simk::mmu_notifier_release(mm);
    simk::sp_mm_exit(mm);
    std::vector<struct file *> files;
    mmap_write_lock(mm);
    for (;;) {
        struct vm_area_struct *v;
        {
            std::lock_guard<std::shared_mutex> g(mm->sim->lock);
            if (mm->sim->vmas.empty())
                break;
            v = mm->sim->vmas.begin()->second;
        }
        vma_remove(mm, v, &files);
    }
    {
        std::lock_guard<std::shared_mutex> g(mm->sim->lock);
        mm->sim->host.clear();
    }
    mmap_write_unlock(mm);
    put_files(files);
}

struct mm_struct *mm_alloc()
{
    auto *mm = new mm_struct();
    mm_init_struct(mm);
    std::lock_guard<std::mutex> g(g_mms_lock);
    g_mms.insert(mm);
    return mm;
}
}  // namespace

// ---------------------------------------------------------------- lifetimes
void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->mm_count); }
void mmdrop(struct mm_struct *mm)
{
    if (!mm || !atomic_dec_and_test(&mm->mm_count) || mm == &init_mm)
        return;
    {
        std::lock_guard<std::mutex> g(g_mms_lock);
        g_mms.erase(mm);
    }
    delete mm->sim;
    delete mm;
}
void mmget(struct mm_struct *mm) { atomic_inc(&mm->mm_users); }
bool mmget_not_zero(struct mm_struct *mm)
{
    int v = atomic_read(&mm->mm_users);
    while (v > 0)
        if (__atomic_compare_exchange_n(&mm->mm_users.counter, &v, v + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return true;
    return false;
}
void mmput(struct mm_struct *mm)
{
    might_sleep();
    if (!mm || !atomic_dec_and_test(&mm->mm_users))
        return;
    exit_mmap(mm);
    mmdrop(mm);
}
struct mm_struct *get_task_mm(struct task_struct *task)
{
    task_lock(task);
    struct mm_struct *mm = task->mm;
    if (mm && (task->flags & PF_KTHREAD))
        mm = nullptr;  // a borrowed mm is not the thread's own
    if (mm)
        mmget(mm);
    task_unlock(task);
    return mm;
}
void kthread_use_mm(struct mm_struct *mm)
{
    struct task_struct *t = current;
    if (!(t->flags & PF_KTHREAD) || t->mm) {
        simk::report_bug("kthread_use_mm: not a kernel thread, or it already uses an mm");
        return;
    }
    mmgrab(mm);
    t->mm = mm;
    struct mm_struct *old = t->active_mm;
    t->active_mm = mm;
    if (old && old != &init_mm)
        mmdrop(old);
}
void kthread_unuse_mm(struct mm_struct *mm)
{
    struct task_struct *t = current;
    if (t->mm != mm) {
        simk::report_bug("kthread_unuse_mm: the thread does not use this mm");
        return;
    }
    t->mm = nullptr;
    t->active_mm = &init_mm;
    mmdrop(mm);
}

void simk::mm_task_init(struct task_struct *t, struct mm_struct *share)
{
    if (t->flags & PF_KTHREAD) {
        t->mm = nullptr;
        t->active_mm = &init_mm;
        return;
    }
    if (share) {
        mmget(share);
        mmgrab(share);
        t->mm = share;
    } else {
        t->mm = mm_alloc();
        t->mm->owner = t;
        mmgrab(t->mm);
    }
    t->active_mm = t->mm;
}
void simk::mm_task_exit(struct task_struct *t)
{
    struct mm_struct *mm = t->mm;
    struct mm_struct *active = t->active_mm;
    t->mm = nullptr;
    t->active_mm = nullptr;
    if (mm && !(t->flags & PF_KTHREAD))
        mmput(mm);
    if (active && active != &init_mm)
        mmdrop(active);
}
void simk::mm_reset()
{
    std::vector<struct mm_struct *> all;
    {
        std::lock_guard<std::mutex> g(g_mms_lock);
        for (auto *mm : g_mms) {
            mmgrab(mm);
            all.push_back(mm);
        }
    }
    for (auto *mm : all) {
        exit_mmap(mm);
        mmdrop(mm);
    }
}

// ---------------------------------------------------------------- mmap lock
void mmap_read_lock(struct mm_struct *mm) { down_read(&mm->mmap_lock); }
int mmap_read_trylock(struct mm_struct *mm) { return down_read_trylock(&mm->mmap_lock); }
void mmap_read_unlock(struct mm_struct *mm) { up_read(&mm->mmap_lock); }
void mmap_write_lock(struct mm_struct *mm) { down_write(&mm->mmap_lock); }
int mmap_write_trylock(struct mm_struct *mm) { return down_write_trylock(&mm->mmap_lock); }
void mmap_write_unlock(struct mm_struct *mm) { up_write(&mm->mmap_lock); }
// The write lock becomes a read lock; the model lets go in between (a
// writer can slip in), which callers may not tell from a busy lock.
void mmap_write_downgrade(struct mm_struct *mm)
{
    up_write(&mm->mmap_lock);
    down_read(&mm->mmap_lock);
}
void mmap_assert_locked(struct mm_struct *mm) { (void)mm; }
void mmap_assert_write_locked(struct mm_struct *mm) { (void)mm; }

// ---------------------------------------------------------------- VMAs
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
    if (!mm)
        return nullptr;
    std::shared_lock<std::shared_mutex> g(mm->sim->lock);
    auto it = mm->sim->vmas.upper_bound(addr);
    if (it != mm->sim->vmas.begin()) {
        auto prev = std::prev(it);
        if (addr < prev->second->vm_end)
            return prev->second;
    }
    return it == mm->sim->vmas.end() ? nullptr : it->second;
}
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    struct vm_area_struct *v = find_vma(mm, start);
    return v && v->vm_start < end ? v : nullptr;
}

// ---------------------------------------------------------------- page table
namespace {
// Installs one page-table entry for [addr, addr + PAGE_SIZE) of the VMA.
// -EBUSY when the page is mapped already.
int pte_install(struct vm_area_struct *vma, unsigned long addr, const pte &e)
{
    if (addr & ~PAGE_MASK || addr < vma->vm_start || addr >= vma->vm_end)
        return -EINVAL;
    sim_mm *s = vma->vm_mm->sim;
    std::lock_guard<std::shared_mutex> g(s->lock);
    if (!s->ptes.insert(addr, e))
        return -EBUSY;
    return 0;
}
// The entry for a physical frame: a register bank's page, or memory.
pte pte_for_pfn(unsigned long pfn, bool write)
{
    pte e;
    e.write = write;
    phys_addr_t phys = (phys_addr_t)pfn << PAGE_SHIFT;
    if (hw_regbank *bank = hw_regbank_find(phys, 1)) {
        e.bank = bank;
        e.off = phys - hw_regbank_phys(bank);
    } else {
        e.host = (uint8_t *)phys_to_virt(phys);
    }
    return e;
}
bool vma_writable(const struct vm_area_struct *vma) { return (vma->vm_flags & VM_WRITE) != 0; }

// Resolves a missing page through the VMA's fault handler (mmap lock held
// for reading, as the page-fault path holds it).
bool fault_in(struct mm_struct *mm, unsigned long addr, bool write, bool locked = false)
{
    if (!locked)
        mmap_read_lock(mm);
    bool ok = false;
    struct vm_area_struct *vma;
    {
        std::lock_guard<std::shared_mutex> g(mm->sim->lock);
        vma = vma_of_locked(mm->sim, addr);
    }
    if (vma && (write ? vma_writable(vma) : (vma->vm_flags & VM_READ)) && vma->vm_ops && vma->vm_ops->fault) {
        struct vm_fault vmf;
        memset(&vmf, 0, sizeof(vmf));
        vmf.vma = vma;
        vmf.address = addr & PAGE_MASK;
        vmf.pgoff = vma->vm_pgoff + ((vmf.address - vma->vm_start) >> PAGE_SHIFT);
        vmf.flags = FAULT_FLAG_USER | (write ? FAULT_FLAG_WRITE : 0);
        vmf.gfp_mask = GFP_KERNEL;
        vm_fault_t r = vma->vm_ops->fault(&vmf);
        if (!(r & VM_FAULT_ERROR)) {
            if (!(r & VM_FAULT_NOPAGE) && vmf.page) {
                pte e;
                e.host = (uint8_t *)page_address(vmf.page);
                e.page = vmf.page;  // the handler's reference
                e.write = vma_writable(vma);
                if (pte_install(vma, vmf.address, e) != 0)
                    put_page(vmf.page);  // raced with another fault
            }
            std::lock_guard<std::shared_mutex> g(mm->sim->lock);
            ok = mm->sim->ptes.contains(vmf.address);
        } else if (vmf.page) {
            put_page(vmf.page);
        }
    }
    if (!locked)
        mmap_read_unlock(mm);
    return ok;
}

// Device memory is reached through the bank's access path (its register
// model sees the access), in the widest aligned units up to 4 bytes.
void io_copy(hw_regbank *bank, u64 off, uint8_t *kbuf, size_t n, bool to_dev)
{
    while (n) {
        unsigned w = (off % 4 == 0 && n >= 4) ? 4 : (off % 2 == 0 && n >= 2) ? 2 : 1;
        if (to_dev) {
            u64 v = 0;
            memcpy(&v, kbuf, w);
            hw_regbank_access_write(bank, off, v, w);
        } else {
            u64 v = hw_regbank_access_read(bank, off, w);
            memcpy(kbuf, &v, w);
        }
        off += w;
        kbuf += w;
        n -= w;
    }
}

// Copies between kernel memory and the user range [uaddr, uaddr + n) of
// the address space, faulting pages in as needed; `to_user` gives the
// direction. The bytes copied before the first unmapped or protected byte.
size_t user_copy(struct mm_struct *mm, uintptr_t uaddr, uint8_t *kbuf, size_t n, bool to_user)
{
    if (!mm)
        return 0;
    sim_mm *s = mm->sim;
    size_t done = 0;
    bool faulted = false;
    while (done < n) {
        uintptr_t a = uaddr + done;
        size_t left = n - done;
        pte e;
        size_t chunk = 0;
        {
            std::lock_guard<std::shared_mutex> g(s->lock);
            auto h = s->host.upper_bound(a);
            if (h != s->host.begin() && a < std::prev(h)->first + std::prev(h)->second) {
                --h;
                chunk = min_t(size_t, left, (size_t)(h->first + h->second - a));
                if (to_user)
                    memcpy((void *)a, kbuf + done, chunk);
                else
                    memcpy(kbuf + done, (const void *)a, chunk);
                done += chunk;
                faulted = false;
                continue;
            }
            const pte *p = s->ptes.find(a & PAGE_MASK);
            if (p && (!to_user || p->write)) {
                e = *p;
                chunk = min_t(size_t, left, (size_t)(PAGE_SIZE - (a & ~PAGE_MASK)));
            }
        }
        if (!chunk) {
            // One fault per page: a handler that maps nothing ends the copy.
            if (faulted || !fault_in(mm, a, to_user))
                break;
            faulted = true;
            continue;
        }
        faulted = false;
        size_t in_page = a & ~PAGE_MASK;
        if (e.bank) {
            io_copy(e.bank, e.off + in_page, kbuf + done, chunk, to_user);
        } else if (to_user) {
            memcpy(e.host + in_page, kbuf + done, chunk);
        } else {
            memcpy(kbuf + done, e.host + in_page, chunk);
        }
        done += chunk;
    }
    return done;
}

struct mm_struct *current_mm() { return current->mm; }
}  // namespace

// ---------------------------------------------------------------- user copies
void sim_user_map(const void *addr, size_t len)
{
    struct mm_struct *mm = current_mm();
    if (!mm)
        return;
    std::lock_guard<std::shared_mutex> g(mm->sim->lock);
    mm->sim->host[(uintptr_t)addr] = len;
}
void sim_user_unmap(const void *addr)
{
    struct mm_struct *mm = current_mm();
    if (!mm)
        return;
    std::lock_guard<std::shared_mutex> g(mm->sim->lock);
    mm->sim->host.erase((uintptr_t)addr);
}
void sim_user_unmap_all(void)
{
    struct mm_struct *mm = current_mm();
    if (!mm)
        return;
    std::lock_guard<std::shared_mutex> g(mm->sim->lock);
    mm->sim->host.clear();
}
void simk::user_reset() {}

bool __sim_access_ok(const void __user *addr, unsigned long size)
{
    uintptr_t a = (uintptr_t)addr;
    return a + size >= a && a + size <= TASK_SIZE;
}
unsigned long __sim_task_size(void)
{
    struct task_struct *t = current;
    return t && test_tsk_thread_flag(t, TIF_32BIT) ? TASK_SIZE_32 : TASK_SIZE_64;
}
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    might_fault();
    if (!access_ok(to, n))
        return n;
    return n - user_copy(current_mm(), (uintptr_t)to, (uint8_t *)const_cast<void *>(from), n, true);
}
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    might_fault();
    if (!access_ok(from, n)) {
        memset(to, 0, n);
        return n;
    }
    size_t ok = user_copy(current_mm(), (uintptr_t)from, (uint8_t *)to, n, false);
    memset((char *)to + ok, 0, n - ok);  // the kernel zeroes what it could not copy
    return n - ok;
}
unsigned long clear_user(void __user *to, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    static const uint8_t zeros[256] = {};
    unsigned long done = 0;
    while (done < n) {
        size_t c = min_t(unsigned long, sizeof(zeros), n - done);
        size_t ok = user_copy(current_mm(), (uintptr_t)to + done, const_cast<uint8_t *>(zeros), c, true);
        done += ok;
        if (ok < c)
            break;
    }
    return n - done;
}
long strncpy_from_user(char *dst, const char __user *src, long count)
{
    might_fault();
    struct mm_struct *mm = current_mm();
    for (long i = 0; i < count; i++) {
        if (user_copy(mm, (uintptr_t)(src + i), (uint8_t *)dst + i, 1, false) != 1)
            return -EFAULT;
        if (!dst[i])
            return i;
    }
    return count;
}
long strnlen_user(const char __user *str, long n)
{
    struct mm_struct *mm = current_mm();
    for (long i = 0; i < n; i++) {
        char c;
        if (user_copy(mm, (uintptr_t)(str + i), (uint8_t *)&c, 1, false) != 1)
            return 0;
        if (!c)
            return i + 1;
    }
    return n + 1;
}
size_t sim_user_read(const void *addr, void *buf, size_t len)
{
    return user_copy(current_mm(), (uintptr_t)addr, (uint8_t *)buf, len, false);
}
size_t sim_user_write(void *addr, const void *buf, size_t len)
{
    return user_copy(current_mm(), (uintptr_t)addr, (uint8_t *)const_cast<void *>(buf), len, true);
}

// ---------------------------------------------------------------- driver mappings
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot)
{
    size = PAGE_ALIGN(size);
    if (addr & ~PAGE_MASK || addr < vma->vm_start || addr + size > vma->vm_end || addr + size < addr)
        return -EINVAL;
    vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
    vma->sim_remap_prot = prot;
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        int rc = pte_install(vma, addr + off, pte_for_pfn(pfn + (off >> PAGE_SHIFT), vma_writable(vma)));
        if (rc) {
            std::vector<struct page *> put;
            std::lock_guard<std::shared_mutex> g(vma->vm_mm->sim->lock);
            zap_locked(vma->vm_mm->sim, addr, addr + off, &put);
            return rc;
        }
    }
    return 0;
}
int io_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                       pgprot_t prot)
{
    return remap_pfn_range(vma, addr, pfn, size, prot);
}
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
    unsigned long pages = (PAGE_ALIGN(len + (start & ~PAGE_MASK))) >> PAGE_SHIFT;
    unsigned long vm_len = vma->vm_end - vma->vm_start;
    if (vma->vm_pgoff > pages || (vm_len >> PAGE_SHIFT) > pages - vma->vm_pgoff)
        return -EINVAL;
    return io_remap_pfn_range(vma, vma->vm_start, (start >> PAGE_SHIFT) + vma->vm_pgoff, vm_len, vma->vm_page_prot);
}
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
    if (!page)
        return -EINVAL;
    if (vma->vm_flags & VM_PFNMAP) {
        simk::report_bug("vm_insert_page: VM_PFNMAP mapping");
        return -EINVAL;
    }
    vma->vm_flags |= VM_MIXEDMAP;
    pte e;
    e.host = (uint8_t *)page_address(page);
    e.page = page;
    e.write = vma_writable(vma);
    get_page(page);
    int rc = pte_install(vma, addr, e);
    if (rc)
        put_page(page);
    return rc;
}
static vm_fault_t errno_to_vm_fault(int rc)
{
    if (rc == 0 || rc == -EBUSY)
        return VM_FAULT_NOPAGE;
    return rc == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
}
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    if (!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))) {
        simk::report_bug("vmf_insert_pfn: the VMA is neither VM_PFNMAP nor VM_MIXEDMAP");
        return VM_FAULT_SIGBUS;
    }
    return errno_to_vm_fault(pte_install(vma, addr & PAGE_MASK, pte_for_pfn(pfn, vma_writable(vma))));
}
vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot)
{
    (void)prot;
    return vmf_insert_pfn(vma, addr, pfn);
}
vm_fault_t vmf_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
    return errno_to_vm_fault(vm_insert_page(vma, addr & PAGE_MASK, page));
}
void zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
    if (address < vma->vm_start || address + size > vma->vm_end)
        return;
    std::vector<struct page *> put;
    {
        std::lock_guard<std::shared_mutex> g(vma->vm_mm->sim->lock);
        zap_locked(vma->vm_mm->sim, address, address + size, &put);
    }
    for (struct page *p : put)
        put_page(p);
}

// ---------------------------------------------------------------- mmap and munmap
void *sim_mmap_user(struct file *file, size_t len, unsigned long pgoff, int prot, int *err)
{
    int dummy;
    int &rc = err ? *err : dummy;
    struct mm_struct *mm = current_mm();
    simk::mmap_fn op = file ? simk::file_mmap_op(file) : nullptr;
    if (!mm || !len) {
        rc = -EINVAL;
        return nullptr;
    }
    if (!op) {
        rc = -ENODEV;
        return nullptr;
    }
    auto *vma = new vm_area_struct();
    memset(vma, 0, sizeof(*vma));
    vma->vm_mm = mm;
    vma->vm_pgoff = pgoff;
    vma->vm_flags = VM_SHARED | VM_MAYSHARE | VM_MAYREAD | VM_MAYWRITE;
    if (prot & SIM_PROT_READ)
        vma->vm_flags |= VM_READ;
    if (prot & SIM_PROT_WRITE)
        vma->vm_flags |= VM_WRITE;
    vma->vm_page_prot = vma_writable(vma) ? PAGE_SHARED : __pgprot(0x5);
    vma->vm_file = file;
    simk::file_get(file);
    mmap_write_lock(mm);
    {
        std::lock_guard<std::shared_mutex> g(mm->sim->lock);
        vma->vm_start = mm->sim->next_va;
        vma->vm_end = vma->vm_start + PAGE_ALIGN(len);
        mm->sim->next_va = vma->vm_end + PAGE_SIZE;  // a guard page between mappings
        mm->sim->vmas[vma->vm_start] = vma;
        relink(mm);
    }
    rc = op(file, vma);
    if (rc) {
        // A refused mapping leaves nothing behind; its close does not run.
        std::vector<struct page *> put;
        {
            std::lock_guard<std::shared_mutex> g(mm->sim->lock);
            zap_locked(mm->sim, vma->vm_start, vma->vm_end, &put);
            mm->sim->vmas.erase(vma->vm_start);
            relink(mm);
        }
        mmap_write_unlock(mm);
        for (struct page *p : put)
            put_page(p);
        simk::file_put(vma->vm_file);
        delete vma;
        return nullptr;
    }
    void *addr = (void *)vma->vm_start;
    mmap_write_unlock(mm);
    return addr;
}

// Splits the VMA at `at` (inside it); the new upper part is opened as the
// kernel opens a VMA it duplicates. Under the mmap write lock.
static void vma_split(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long at)
{
    auto *upper = new vm_area_struct(*vma);
    upper->vm_start = at;
    upper->vm_pgoff = vma->vm_pgoff + ((at - vma->vm_start) >> PAGE_SHIFT);
    {
        std::lock_guard<std::shared_mutex> g(mm->sim->lock);
        vma->vm_end = at;
        mm->sim->vmas[at] = upper;
        relink(mm);
    }
    if (upper->vm_file)
        simk::file_get(upper->vm_file);
    if (upper->vm_ops && upper->vm_ops->open)
        upper->vm_ops->open(upper);
}

int sim_munmap(void *addr, size_t len)
{
    struct mm_struct *mm = current_mm();
    unsigned long start = (unsigned long)addr, end = start + PAGE_ALIGN(len);
    if (!mm || start & ~PAGE_MASK || !len || end < start)
        return -EINVAL;
    std::vector<struct file *> files;
    mmap_write_lock(mm);
    for (;;) {
        struct vm_area_struct *v = find_vma_intersection(mm, start, end);
        if (!v)
            break;
        if (v->vm_start < start) {
            vma_split(mm, v, start);
            continue;
        }
        if (v->vm_end > end)
            vma_split(mm, v, end);
        vma_remove(mm, v, &files);
    }
    mmap_write_unlock(mm);
    put_files(files);
    return 0;
}

int sim_mmap(struct file *f, size_t len, unsigned long pgoff, void **out)
{
    int rc = 0;
    void *addr = sim_mmap_user(f, len, pgoff, SIM_PROT_READ | SIM_PROT_WRITE, &rc);
    if (out) {
        *out = nullptr;
        struct mm_struct *mm = current_mm();
        if (addr) {
            std::lock_guard<std::shared_mutex> g(mm->sim->lock);
            if (const pte *e = mm->sim->ptes.find((unsigned long)addr))
                *out = e->host ? (void *)e->host : (void *)(hw_regbank_storage(e->bank) + e->off);
        }
    }
    if (addr)
        sim_munmap(addr, len);
    return rc;
}

// ---------------------------------------------------------------- get_user_pages
namespace {
// The referenced page behind one user page, or null: test memory gets a
// descriptor of its own; VMA pages are faulted in first; raw frame
// mappings (VM_IO, VM_PFNMAP) have no pages to give, as in the kernel.
struct page *gup_one(struct mm_struct *mm, unsigned long addr, bool write, struct vm_area_struct **vma_out)
{
    sim_mm *s = mm->sim;
    *vma_out = nullptr;
    {
        std::lock_guard<std::shared_mutex> g(s->lock);
        auto h = s->host.upper_bound(addr);
        if (h != s->host.begin() && addr < std::prev(h)->first + std::prev(h)->second)
            return simk::host_page_get((void *)(addr & PAGE_MASK));
    }
    struct vm_area_struct *vma;
    {
        std::lock_guard<std::shared_mutex> g(s->lock);
        vma = vma_of_locked(s, addr);
    }
    if (!vma || (vma->vm_flags & (VM_IO | VM_PFNMAP)) || (write && !vma_writable(vma)))
        return nullptr;
    *vma_out = vma;
    for (int attempt = 0; attempt < 2; attempt++) {
        {
            std::lock_guard<std::shared_mutex> g(s->lock);
            if (const pte *p = s->ptes.find(addr & PAGE_MASK)) {
                struct page *pg = p->page;
                if (!pg && p->host)
                    pg = virt_to_page(p->host);
                if (pg)
                    get_page(pg);
                return pg;
            }
        }
        if (attempt == 0 && !fault_in(mm, addr, write, true))
            return nullptr;
    }
    return nullptr;
}
long gup(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
         struct page **pages, struct vm_area_struct **vmas)
{
    if (!mm)
        return -EFAULT;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    unsigned long i = 0;
    for (; i < nr_pages; i++) {
        struct vm_area_struct *vma;
        struct page *pg = gup_one(mm, start + i * PAGE_SIZE, (gup_flags & FOLL_WRITE) != 0, &vma);
        if (!pg)
            break;
        if (pages)
            pages[i] = pg;
        else
            put_page(pg);
        if (vmas)
            vmas[i] = vma;
    }
    return i ? (long)i : (nr_pages ? -EFAULT : 0);
}
}  // namespace

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    struct vm_area_struct **vmas)
{
    return gup(current_mm(), start, nr_pages, gup_flags, pages, vmas);
}
long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, struct vm_area_struct **vmas, int *locked)
{
    (void)locked;
    return gup(mm, start, nr_pages, gup_flags, pages, vmas);
}
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    struct vm_area_struct **vmas)
{
    return gup(current_mm(), start, nr_pages, gup_flags | FOLL_PIN, pages, vmas);
}
long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                           struct page **pages, struct vm_area_struct **vmas, int *locked)
{
    (void)locked;
    return gup(mm, start, nr_pages, gup_flags | FOLL_PIN, pages, vmas);
}
// The _fast and _unlocked forms take the mmap lock themselves.
static long gup_locking(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages)
{
    struct mm_struct *mm = current_mm();
    if (!mm)
        return -EFAULT;
    mmap_read_lock(mm);
    long n = gup(mm, start & PAGE_MASK, nr_pages, gup_flags, pages, nullptr);
    mmap_read_unlock(mm);
    return n;
}
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
    return (int)gup_locking(start, nr_pages < 0 ? 0 : (unsigned long)nr_pages, gup_flags, pages);
}
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
    return (int)gup_locking(start, nr_pages < 0 ? 0 : (unsigned long)nr_pages, gup_flags | FOLL_PIN, pages);
}
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages, unsigned int gup_flags)
{
    return gup_locking(start, nr_pages, gup_flags, pages);
}
void unpin_user_page(struct page *page) { put_page(page); }
void unpin_user_pages(struct page **pages, unsigned long npages)
{
    for (unsigned long i = 0; i < npages; i++)
        unpin_user_page(pages[i]);
}
void unpin_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty)
{
    (void)make_dirty;
    unpin_user_pages(pages, npages);
}
void set_page_dirty_lock(struct page *page) { (void)page; }

// ---------------------------------------------------------------- mappings made by the kernel
int simk::vma_insert_kernel(struct mm_struct *mm, unsigned long start, size_t len, bool write)
{
    if (!mm || !len || (start & ~PAGE_MASK))
        return -EINVAL;
    unsigned long end = start + PAGE_ALIGN(len);
    if (end <= start)
        return -EINVAL;
    auto *vma = new vm_area_struct();
    memset(vma, 0, sizeof(*vma));
    vma->vm_mm = mm;
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_flags = VM_SHARED | VM_MAYSHARE | VM_READ | VM_MAYREAD | VM_DONTEXPAND | (write ? VM_WRITE | VM_MAYWRITE : 0);
    vma->vm_page_prot = write ? PAGE_SHARED : __pgprot(0x5);
    mmap_write_lock(mm);
    {
        std::lock_guard<std::shared_mutex> g(mm->sim->lock);
        auto it = mm->sim->vmas.lower_bound(start);
        bool overlap = (it != mm->sim->vmas.end() && it->first < end) || vma_of_locked(mm->sim, start);
        if (overlap) {
            mmap_write_unlock(mm);
            delete vma;
            return -EEXIST;
        }
        mm->sim->vmas[start] = vma;
        relink(mm);
    }
    mmap_write_unlock(mm);
    return 0;
}

int simk::vma_map_host(struct mm_struct *mm, unsigned long addr, void *host, bool write)
{
    struct vm_area_struct *vma;
    {
        std::lock_guard<std::shared_mutex> g(mm->sim->lock);
        vma = vma_of_locked(mm->sim, addr);
    }
    if (!vma)
        return -EFAULT;
    pte e;
    e.host = (uint8_t *)host;
    e.write = write && vma_writable(vma);
    return pte_install(vma, addr, e);
}

int simk::vma_remove_at(struct mm_struct *mm, unsigned long start)
{
    std::vector<struct file *> files;
    mmap_write_lock(mm);
    struct vm_area_struct *vma = nullptr;
    {
        std::lock_guard<std::shared_mutex> g(mm->sim->lock);
        auto it = mm->sim->vmas.find(start);
        if (it != mm->sim->vmas.end())
            vma = it->second;
    }
    if (vma)
        vma_remove(mm, vma, &files);
    mmap_write_unlock(mm);
    put_files(files);
    return vma ? 0 : -ENOENT;
}

void *simk::user_host_addr(struct mm_struct *mm, unsigned long addr, bool write)
{
    if (!mm)
        return nullptr;
    sim_mm *s = mm->sim;
    for (int attempt = 0; attempt < 2; attempt++) {
        {
            std::shared_lock<std::shared_mutex> g(s->lock);
            auto h = s->host.upper_bound(addr);
            if (h != s->host.begin() && addr < std::prev(h)->first + std::prev(h)->second)
                return (void *)addr;
            const pte *p = s->ptes.find(addr & PAGE_MASK);
            if (p && p->host && (!write || p->write))
                return p->host + (addr & ~PAGE_MASK);
            if (p)
                return nullptr;  // device memory or read-only
        }
        if (attempt == 0 && !fault_in(mm, addr, write))
            return nullptr;
    }
    return nullptr;
}

bool simk::user_host_range(struct mm_struct *mm, unsigned long addr, size_t len, bool write,
                           void (*piece)(void *ctx, uint8_t *host, size_t len), void *ctx)
{
    if (!mm)
        return false;
    sim_mm *s = mm->sim;
    size_t done = 0;
    unsigned long faulted = ~0UL;  // the page last faulted in, tried once
    while (done < len) {
        unsigned long missing = 0;
        {
            std::shared_lock<std::shared_mutex> g(s->lock);
            while (done < len) {
                unsigned long a = addr + done;
                auto h = s->host.upper_bound(a);
                if (h != s->host.begin() && a < std::prev(h)->first + std::prev(h)->second) {
                    size_t chunk = min_t(size_t, len - done, std::prev(h)->first + std::prev(h)->second - a);
                    piece(ctx, (uint8_t *)a, chunk);
                    done += chunk;
                    continue;
                }
                // The pages of a VMA, walked in order while they follow
                // each other in the table; pages whose memory lies end to
                // end make one piece.
                bool any = false, denied = false;
                uint8_t *run = nullptr;
                size_t run_len = 0;
                s->ptes.walk(a & PAGE_MASK, [&](const pte &e) {
                    if (!e.host || (write && !e.write)) {
                        denied = true;  // device memory or read-only
                        return false;
                    }
                    unsigned long at = addr + done;
                    size_t chunk = min_t(size_t, len - done, PAGE_SIZE - (at & ~PAGE_MASK));
                    uint8_t *h = e.host + (at & ~PAGE_MASK);
                    if (run && run + run_len == h) {
                        run_len += chunk;
                    } else {
                        if (run)
                            piece(ctx, run, run_len);
                        run = h;
                        run_len = chunk;
                    }
                    done += chunk;
                    any = true;
                    return done < len;
                });
                if (run)
                    piece(ctx, run, run_len);
                if (denied)
                    return false;
                if (!any) {
                    missing = a;
                    break;
                }
            }
        }
        if (done >= len)
            break;
        if ((missing & PAGE_MASK) == faulted || !fault_in(mm, missing, write))
            return false;
        faulted = missing & PAGE_MASK;
    }
    return true;
}

// For follow_pfn (mm_follow.cpp): the frame of the page mapped at page
// address `addr`, false when none is.
namespace simk {
bool pte_pfn(struct mm_struct *mm, unsigned long addr, unsigned long *pfn);
}
bool simk::pte_pfn(struct mm_struct *mm, unsigned long addr, unsigned long *pfn)
{
    if (!mm || !mm->sim)
        return false;
    std::shared_lock<std::shared_mutex> g(mm->sim->lock);
    const pte *p = mm->sim->ptes.find(addr);
    if (!p)
        return false;
    if (p->host)
        *pfn = (unsigned long)(virt_to_phys(p->host) >> PAGE_SHIFT);
    else
        *pfn = (unsigned long)((hw_regbank_phys(p->bank) + p->off) >> PAGE_SHIFT);
    return true;
}
