#pragma once
// Internals shared by the layer's source files. The C++ library comes
// before any kernel header: the kernel's macros (current, min, max) would
// break it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/mount.h>
#include <linux/device.h>
#include <linux/wait.h>

struct mnt_entry {
    std::string path;
    int flags;
    bool is_mount;
    struct vfsmount mnt;
};
struct mnt_namespace {
    std::mutex lock;
    std::vector<mnt_entry *> entries;
};

struct sim_task {
    struct cred cred;
    std::string exe;
    std::string exe_init_ns;  // the executable as the initial mount namespace names it
    bool kthread = false;
    bool should_stop = false;
    bool woken = false;
    unsigned long wake_count = 0;  // wake_up_process calls
    unsigned long sigpending = 0;  // bit per signal a test sent
    int (*threadfn)(void *) = nullptr;
    void *data = nullptr;
    int exit_code = 0;
    bool exited = false;
    int bound_cpu = -1;  // first CPU of the mask the thread is bound to
    bool freezable = false;
    std::mutex lock;
    std::condition_variable cv;
    void *thread = nullptr;  // std::thread *
    struct nsproxy ns;
    int sched_policy = 0;  // what sched_setscheduler gave the task
    int sched_prio = 0;
    // References (get_task_struct); the layer's own goes at the destroy, the
    // task's memory after the last one and an RCU grace period.
    std::atomic<long> usage{1};
    bool dead = false;
    struct rcu_head rcu;
    struct pid *tgid_pid = nullptr;  // the process's number (shared by its threads)
    std::string cgroup_path = "/";   // from the hierarchy's root (cgroup.cpp's lock)
};

struct sim_task_desc;
// The layer's internals are not exported: calls among them are direct.
#pragma GCC visibility push(hidden)
namespace simk {
// Execution context of the calling thread.
struct ctx {
    int preempt = 0;
    int hardirq = 0;
    int softirq = 0;
    int bh_disabled = 0;
    int irq_off = 0;
};
// A lock the thread holds, as the lock checking recorded it.
struct held_lock {
    const void *lock;
    uintptr_t cls;    // its class (a subclass is a class of its own)
    uintptr_t at;     // where it was taken
    u32 fast;         // the class's entry in the checking's quick table, 0 none
    u32 epoch;        // the checking's epoch (lockdep_reset) it was taken in
    int read;         // 0 write, 1 read, 2 recursive read (rwlock_t)
    int irq_ctx;      // the interrupt nesting it was taken in
};
constexpr unsigned kHeldInline = 8;
// Everything the lock and context paths keep per thread, in one place
// reached without a call: the context, the thread's number and the locks
// it holds (in the inline array, or on the heap once more are held).
struct thread_state {
    ctx c;
    unsigned id = 0;   // the thread's number, given at its first ask
    unsigned nheld = 0;
    unsigned cap = 0;  // capacity of `heap`; 0 while the inline array serves
    held_lock *heap = nullptr;
    held_lock held_inline[kHeldInline] = {};
    held_lock *held() { return cap ? heap : held_inline; }
};
extern __thread thread_state t_state __attribute__((tls_model("initial-exec")));
inline ctx &this_ctx() { return t_state.c; }
// A number of the calling thread, never 0, never shared with another live
// thread (lock owners).
unsigned thread_id_assign();
inline unsigned thread_id()
{
    unsigned id = t_state.id;
    return __builtin_expect(id != 0, 1) ? id : thread_id_assign();
}
// local_irq_save and local_irq_restore.
inline unsigned long irq_save()
{
    ctx &c = this_ctx();
    unsigned long f = (unsigned long)c.irq_off;
    c.irq_off = 1;
    return f;
}
inline void irq_restore(unsigned long flags) { this_ctx().irq_off = (int)flags; }
void report_bug(const std::string &report);
// Allocation accounting and failure injection.
bool alloc_should_fail();
// While one lives, the calling thread's allocations neither fail by
// injection nor count towards it: the loader's own bookkeeping stays out of
// the numbering a test uses to reach a module's error paths.
struct injection_pause {
    injection_pause();
    ~injection_pause();
};
void alloc_note(void *p);
void alloc_forget(const void *p);
// Time.
u64 now_ns();
// Where a thread of the layer sleeps: a condition variable of its own, so
// that a wake-up reaches only the threads it is for. Listed by the
// scheduler while its thread is blocked (under the scheduler's lock).
// Never freed: a slot whose thread ended serves a new thread, so a waker
// that found it listed may notify it late (a harmless spurious wake).
struct wait_slot {
    std::condition_variable cv;
    const void *tag = nullptr;  // what the wait is for (see wait_on)
    bool blocked = false;
    bool unseen = false;  // woken, and has not looked at its condition since
    bool quiet = false;   // waits for the layer to be quiet (on the shared variable)
    unsigned long wakes = 0;  // times it was woken while blocked
    unsigned long rechecks = 0;  // times it looked again unwoken, at the real-time re-check
    wait_slot *prev = nullptr, *next = nullptr;
};
// Wakes the threads in untargeted waits (wait_for: flushes, cancels,
// teardown waits, spinners) to re-check their condition.
void kick();
// Wakes every thread blocked in a layer wait: the clock moved, a signal, a
// reset or a stop, which any wait may be looking for.
void kick_all();
// Wakes the threads in waits on `obj` (wait_on); with `one`, only the first
// of them not woken yet.
void wake(const void *obj, bool one = false);
// Wakes the threads of these slots (wait-queue sleepers).
void wake_slots(wait_slot *const *slots, int n);
// The calling thread's slot.
wait_slot *self_slot();
// The tag of waits whose threads are listed on wait queues (wq_sleeper):
// their queues' wake-ups reach them through the listing.
extern const char kOnQueues;
// A wait queue's word (`seq`): the sleepers in the low bits, the wake-up
// count above them. One word, so that a wake-up bumps the count and learns
// whether anyone sleeps in one step, and touches the queue no more (a woken
// sleeper may free it at once).
constexpr unsigned long kWqSleepers = (1UL << 20) - 1;
constexpr unsigned long kWqSeqOne = 1UL << 20;
inline unsigned long wq_count(struct wait_queue_head *wq)
{
    return __atomic_load_n(&wq->seq, __ATOMIC_SEQ_CST) & ~kWqSleepers;
}
// A thread sleeping on a wait queue: while entered, it is counted in the
// queue's word (so wake-ups of the queue reach it) and listed by the
// queue's address, so that initialising a queue threads sleep on is
// reported rather than silently dropping them from the count. Lives on
// the sleeper's stack.
struct wq_sleeper {
    struct wait_queue_head *wq = nullptr;
    wait_slot *who = nullptr;  // the sleeping thread, for the queue's wake-ups
    wq_sleeper *prev = nullptr, *next = nullptr;
    wq_sleeper() = default;
    explicit wq_sleeper(struct wait_queue_head *q) { enter(q); }
    ~wq_sleeper() { leave(); }
    wq_sleeper(const wq_sleeper &) = delete;
    wq_sleeper &operator=(const wq_sleeper &) = delete;
    void enter(struct wait_queue_head *q);
    void leave();
};
// Yields for a moment, counted as blocked (spinning does not hold the clock).
void yield_blocked();
// Sleeps until pred() holds or `timeout` jiffies pass (< 0: no limit), in
// either time mode; pred is looked at again after every kick(). The
// jiffies left (>= 1), or 0 on time-out.
// With `exact_left`, the jiffies left are counted to the tick the wait ends
// in, as the kernel's sleeps count them (0 once that tick has begun), not
// rounded up from what is left of it: a wait-queue wait woken with its
// condition still false waits again for what it is given back, and a
// remainder rounded up at every wake-up would push its end back each time.
//
// An untargeted wait: every kick() reaches it.
long wait_on(const void *obj, const std::function<bool()> &pred, long timeout, bool exact_left = false);
inline long wait_for(const std::function<bool()> &pred, long timeout, bool exact_left = false)
{
    return wait_on(nullptr, pred, timeout, exact_left);
}
// wait_on: the same, for a condition that only wake(obj), kick_all() or
// the clock change: the wakes of other objects and kick() pass it by.
// wait_woken: wait_on for a condition that changes only where its waker
// calls wake(obj) (or marks the waiting thread's slot) after the change: in
// real time a wait without a limit is not looked at again every 10 ms.
long wait_woken(const void *obj, const std::function<bool()> &pred, long timeout, bool exact_left = false);
void time_reset();
void work_reset();
void module_reset();
void fs_reset();
void dev_reset();
void spi_reset();
void pinctrl_reset();
void gpio_reset();
void umh_reset();
void random_reset();
// The device model's lock; the SPI core shares it, so bus probes and the
// fixture loader never take two device locks in opposite orders.
std::recursive_mutex &dev_lock();
void notify_reset();
void ghes_reset();
// A cell count ("#address-cells", "#size-cells") the node's parent sets for
// its children; our fixtures default to two. A big-endian value of `cells`
// 32-bit cells.
u32 of_parent_cells(const struct device_node *n, const char *prop);
u64 of_read_cells(const unsigned char *p, u32 cells);
// Runs the RCU callbacks still queued.
void rcu_reset();

// The driver core shared by the buses. A driver matches a device by its
// firmware node (device-tree compatible, then ACPI id), then by the bus's
// id table (entries named like the device, ending with an empty name), then
// by the driver's own name. *id_out receives the id-table entry that
// matched, or null.
bool fw_match(const struct device_driver *drv, const struct device *dev);
template <class ID>
bool bus_match(const struct device_driver *drv, const struct device *dev, const ID *ids, const char *name,
               const ID **id_out)
{
    *id_out = nullptr;
    if (fw_match(drv, dev))
        return true;
    for (const ID *id = ids; id && id->name[0]; id++)
        if (strcmp(id->name, name) == 0) {
            *id_out = id;
            return true;
        }
    return drv->name && strcmp(drv->name, name) == 0;
}
// Binds `drv` to the unbound `dev` through the bus's probe call. A failed
// probe leaves the device as it was (its managed resources released, no
// driver, no driver data) and is logged unless it only declined the device
// (-ENODEV, -ENXIO). The probe's result.
int bind_driver(struct device *dev, struct device_driver *drv, const std::function<int()> &probe);
// Unbinds the device's driver through the bus's remove call, then releases
// what the driver left managed.
void unbind_driver(struct device *dev, const std::function<void()> &remove);
// DMA views (dma.cpp): a device access through the view of `dev` (0 or
// -EFAULT with a fault report); a removed device's view dropped; what a
// driver left mapped when it was unbound reported.
int dma_access(struct device *dev, u64 addr, void *buf, size_t len, bool write);
void dma_device_gone(struct device *dev);
void dma_check_unbound(struct device *dev, const char *driver);
void dma_fault(const std::string &report);
void dma_reset();
// Records the calling thread's stack (once; forgotten at the thread's exit),
// so that no thread's stack is mapped for streaming DMA. Called where a
// thread enters the layer: its first spin lock, its task being set, its
// first look at the scheduler (a hold of the clock, a wait).
void thread_stack_register();
// The PCI bus (pci.cpp) and dma-buf descriptors (dma_buf.cpp).
void pci_reset();
void dmabuf_reset();
void task_reset();
// Lock-order checking: a lock initialised with the init line's `key` (its
// class, named `name` in reports), taken by the call returning to `at`
// (`read`: 1 shared, 2 shared and recursive as an rwlock's readers;
// `subclass` for nesting locks of one class; `sleeps` for mutexes and
// semaphores), released; the reset forgets every class. `map` is what the
// lock keeps for the checking (null for a lock without).
void lockdep_init(const void *lock, struct sim_lockdep_map *map, const struct lock_class_key *key, const char *name,
                  const char *kind);
void lockdep_acquired(const void *lock, struct sim_lockdep_map *map, uintptr_t at, bool trylock, int read = 0,
                      unsigned subclass = 0, bool sleeps = false);
void lockdep_released(const void *lock);
void lockdep_reset();
// Power management hooks of the driver core: a device bound (it may go
// idle), about to be unbound (resumed for the remove), unbound or released
// (its runtime PM state goes); the reset forgets every state.
void pm_bound(struct device *dev);
void pm_unbind_begin(struct device *dev);
void pm_unbound(struct device *dev);
void pm_forget(struct device *dev);
void pm_reset();
// A task that is not a kernel thread gets an address space: `share` (a
// thread of that process) or a new one. Kernel threads get none.
void mm_task_init(struct task_struct *t, struct mm_struct *share);
// The task's exit drops its address space (the last user tears it down).
void mm_task_exit(struct task_struct *t);
// Tears down every mapping of every address space (before modules unload).
void mm_reset();
// The CPU the calling thread runs on as the layer models it (a timer queued
// on a CPU, a kernel thread bound to a mask), or -1 to take the host's.
int cpu_override();
// Sets the calling thread's modelled CPU (-1: none); the previous value.
int cpu_override_set(int cpu);
// Interrupt domains, affinity hints, panic and die chains, the freezer.
void irqext_reset();
// Mappings the kernel makes in a process itself (share pool): a VMA at
// [start, start + len) that no driver backs; -EEXIST when the range
// overlaps a VMA, -EINVAL for a bad range.
int vma_insert_kernel(struct mm_struct *mm, unsigned long start, size_t len, bool write);
// Maps the page at `addr` of that VMA onto kernel memory `host`.
int vma_map_host(struct mm_struct *mm, unsigned long addr, void *host, bool write);
// Removes the VMA that starts at `start` (0, or -ENOENT).
int vma_remove_at(struct mm_struct *mm, unsigned long start);
// The kernel memory behind one user address of the space (test memory, or
// a page of a VMA, faulted in; with `write`, only a writable one), or null.
void *user_host_addr(struct mm_struct *mm, unsigned long addr, bool write);
// The same for the range [addr, addr + len), walked once under the space's
// lock: `piece` gets the kernel memory behind it in order, a piece per run
// of pages whose memory lies end to end or per run of test memory (pages
// not present are faulted in). False when any byte has none; the pieces
// given before that cover the bytes before it, and are to be dropped.
bool user_host_range(struct mm_struct *mm, unsigned long addr, size_t len, bool write,
                     void (*piece)(void *ctx, uint8_t *host, size_t len), void *ctx);
// Forgets the share pool's aliases, reporting those still live as a bug.
void sp_reset();
// The address space is going: its k2u aliases go with it.
void sp_mm_exit(struct mm_struct *mm);
// Calls the release of every MMU notifier subscribed to mm (once).
void mmu_notifier_release(struct mm_struct *mm);
// Forgets IOMMU domains, groups, SVA binds and faults.
void iommu_reset();
// The SMMU instances among freshly loaded fixture nodes.
void smmu_add_instances(const std::vector<struct device_node *> &nodes);
// A device added to a bus whose IOMMU knows its stream ids is probed; a
// removed one leaves its IOMMU (group, fwspec).
void iommu_device_added(struct device *dev);
void iommu_device_removed(struct device *dev);
// A task for a kernel thread of the layer (no address space).
struct task_struct *kthread_task_create(const sim_task_desc &desc);
// References on a file held by mappings: the driver's release runs when
// the last one (the opener's or a VMA's) goes.
void file_get(struct file *f);
void file_put(struct file *f);
// A referenced page descriptor for a page of test memory (user memory the
// page allocator did not hand out); it goes with its last reference.
struct page *host_page_get(void *page_addr);
// The driver's mmap of an open file, or null.
using mmap_fn = int (*)(struct file *, struct vm_area_struct *);
mmap_fn file_mmap_op(struct file *f);
void mem_reset();
void user_reset();
void pmem_reset();
// vmalloc's arena (vmalloc.cpp): a contiguous view of `n` arena pages
// (page-aligned host addresses of vmalloc memory), or null when one is
// not arena memory; the view's removal (false when `addr` is none).
void *arena_view(void *const *host_pages, size_t n);
bool arena_unview(const void *addr);
bool arena_owns(const void *addr);
// The vmalloc_user block holding addr: its start and size; false for other
// memory.
bool vmalloc_user_block(const void *addr, uintptr_t *start, size_t *size);
// The huge-page pool of a node (no node or an unknown one: node 0).
bool huge_pages_take(int nid, unsigned long count);
void huge_pages_give(int nid, unsigned long count);
void numa_reset();
std::string module_dir();
// The task-exit profile chain (profile.cpp), and its run in the exiting
// task's context (core.cpp).
void profile_task_exit(struct task_struct *task);
void task_exit_notify(struct task_struct *task);
void profile_reset();
// Cgroups (cgroup.cpp): a new task's path and namespace from its process
// or parent (null: the root and the initial namespace); a new namespace
// rooted at the task's path (its reference); the namespace going with its
// last reference; every namespace made since the last reset freed; the
// layer's "/proc/self/cpuset", registered again after the file system's
// reset.
void cgroup_task_init(struct task_struct *t, struct task_struct *from);
struct cgroup_namespace *cgroup_ns_unshare(struct task_struct *t);
struct cgroup_namespace *cgroup_ns_get(struct cgroup_namespace *ns);
void cgroup_ns_put(struct cgroup_namespace *ns);
void cgroup_reset();
void cgroup_proc_register();
}  // namespace simk
#pragma GCC visibility pop
