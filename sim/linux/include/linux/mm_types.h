#pragma once
#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/mutex.h>

typedef struct {
    unsigned long pgprot;
} pgprot_t;
#define __pgprot(x) ((pgprot_t){(x)})
#define pgprot_val(x) ((x).pgprot)
#define PAGE_KERNEL __pgprot(0x3)
#define PAGE_SHARED __pgprot(0x7)

struct file;
struct page;
struct vm_area_struct;
struct vm_fault;

// Fault handler results (VM_FAULT_*).
typedef unsigned int vm_fault_t;
#define VM_FAULT_OOM 0x000001
#define VM_FAULT_SIGBUS 0x000002
#define VM_FAULT_MAJOR 0x000004
#define VM_FAULT_SIGSEGV 0x000040
#define VM_FAULT_NOPAGE 0x000100
#define VM_FAULT_LOCKED 0x000200
#define VM_FAULT_RETRY 0x000400
#define VM_FAULT_ERROR (VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV)

#define FAULT_FLAG_WRITE 0x01
#define FAULT_FLAG_USER 0x40
#define FAULT_FLAG_REMOTE 0x80

struct vm_fault {
    struct vm_area_struct *vma;
    unsigned int flags;    // FAULT_FLAG_*
    gfp_t gfp_mask;
    unsigned long pgoff;   // page offset in the mapped object (vm_pgoff included)
    unsigned long address; // faulting address, page aligned
    struct page *page;     // set by a handler that returns a page (referenced)
};

struct vm_operations_struct {
    void (*open)(struct vm_area_struct *area);
    void (*close)(struct vm_area_struct *area);
    vm_fault_t (*fault)(struct vm_fault *vmf);
};

#define VM_NONE 0x0UL
#define VM_READ 0x1UL
#define VM_WRITE 0x2UL
#define VM_EXEC 0x4UL
#define VM_SHARED 0x8UL
#define VM_MAYREAD 0x10UL
#define VM_MAYWRITE 0x20UL
#define VM_MAYEXEC 0x40UL
#define VM_MAYSHARE 0x80UL
#define VM_PFNMAP 0x400UL
#define VM_LOCKED 0x2000UL
#define VM_IO 0x4000UL
#define VM_DONTCOPY 0x20000UL
#define VM_DONTEXPAND 0x40000UL
#define VM_NORESERVE 0x200000UL
#define VM_DONTDUMP 0x4000000UL
#define VM_MIXEDMAP 0x10000000UL

struct mm_struct;
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    struct vm_area_struct *vm_next, *vm_prev;  // the mm's VMAs in address order
    struct mm_struct *vm_mm;
    unsigned long vm_pgoff;
    unsigned long vm_flags;
    pgprot_t vm_page_prot;
    const struct vm_operations_struct *vm_ops;
    struct file *vm_file;
    void *vm_private_data;
    pgprot_t sim_remap_prot;  // the protection the last remap_pfn_range of it gave its pages
};

struct sim_mm;  // model-private part (page table, user ranges)
// The address space of a user process. Threads of one process (one tgid)
// share it; kernel threads have none (current->mm is null, active_mm is
// init_mm unless kthread_use_mm lent them one).
struct mm_struct {
    struct vm_area_struct *mmap;  // first VMA
    int map_count;
    atomic_t mm_users;  // users of the address space (mmget/mmput)
    atomic_t mm_count;  // references to the struct (mmgrab/mmdrop)
    struct rw_semaphore mmap_lock;
    unsigned long mmap_base;
    unsigned long task_size;
    unsigned long total_vm;  // pages mapped
    struct task_struct *owner;
    struct sim_mm *sim;
};
extern struct mm_struct init_mm;
