#pragma once
// The test side of the kernel layer: load modules, play user processes,
// drive time, inject faults and look at what went through the layer.
// Include the C++ library (and gtest) before this header: the kernel's
// macros (current, min, max) would break it.
#include <string>
#include <utility>
#include <vector>

#include <linux/types.h>
#include <linux/sched.h>
#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/mm_types.h>

struct pt_regs;

// ---- modules ------------------------------------------------------------
// Loads "<dir>/<name>.so" (dir: $TORVEL_MODULE_PATH, else the build's
// module directory) and runs its init with the "name=value ..." parameters.
// 0, or the negative errno of the failure (init failures unwind).
int sim_module_load(const char *name, const char *params = "");
// Runs the exit and unloads. -EWOULDBLOCK while referenced or depended on,
// -ENOENT when not loaded.
int sim_module_unload(const char *name);
// Unloads every loaded module in reverse load order.
void sim_module_unload_all(void);
bool sim_module_loaded(const char *name);
int sim_module_refcount(const char *name);
// The module's parameter as its get function formats it ("" when unknown).
std::string sim_module_param(const char *module, const char *param);
std::string sim_module_info(const char *module, const char *tag);
const void *sim_module_device_table(const char *module, const char *type);

// ---- log ----------------------------------------------------------------
struct sim_log_line {
    int level;  // 0..7
    std::string text;  // without the level prefix and trailing newline
};
std::vector<sim_log_line> sim_printk_lines(void);
void sim_printk_clear(void);
// Keeps at most the newest `lines` captured lines (0: all), so a program
// that runs without end holds a bounded log. The default is all, and the
// build's bound in the fuzz programs.
void sim_printk_keep(size_t lines);
// True when some captured line contains `needle`.
bool sim_printk_contains(const char *needle);
size_t sim_printk_count(const char *needle);
void sim_dynamic_debug(bool enable);

// ---- context faults -------------------------------------------------------
// Called on a sleeping call in atomic context and on WARN/BUG; the default
// prints the report and aborts the program (so the test fails).
typedef void (*sim_bug_handler)(const char *report);
sim_bug_handler sim_set_bug_handler(sim_bug_handler handler);

// ---- memory -------------------------------------------------------------
// Makes the nth allocation from now (1 = the next) fail, `count` times in a
// row. Applies to every allocator of the layer.
void sim_fail_alloc_after(unsigned long nth, unsigned long count = 1);
void sim_fail_alloc_clear(void);
unsigned long sim_alloc_count(void);      // allocations made so far
long sim_live_allocations(void);          // blocks not yet freed

// ---- user address space ---------------------------------------------------
// Each user process (a task that is not a kernel thread; the tasks of one
// tgid share it) has its own address space, torn down when its last task
// is destroyed. Marks [addr, addr+len) of the test's own memory as mapped
// user memory of the current process.
void sim_user_map(const void *addr, size_t len);
void sim_user_unmap(const void *addr);
void sim_user_unmap_all(void);
// mmap(2) of an open file into the current process: a shared mapping of
// `len` bytes at page offset pgoff through the driver's mmap. The user
// address (only reached through the process's page table: sim_user_read,
// sim_user_write, user copies, get_user_pages), or null and *err set.
#define SIM_PROT_READ 0x1
#define SIM_PROT_WRITE 0x2
void *sim_mmap_user(struct file *file, size_t len, unsigned long pgoff, int prot = SIM_PROT_READ | SIM_PROT_WRITE,
                    int *err = nullptr);
// munmap(2): closes the VMAs in the range (splitting those it cuts); the
// file's release runs when its last mapping and descriptor are gone.
int sim_munmap(void *addr, size_t len);
// The current process reading or writing its memory: pages of a mapping
// fault in through the driver's fault handler. The bytes done before the
// first unmapped (or, writing, read-only) byte.
size_t sim_user_read(const void *addr, void *buf, size_t len);
size_t sim_user_write(void *addr, const void *buf, size_t len);
// The current process's VMA at addr as the driver's mmap left it: range,
// flags (VM_*), page protection and the protection its pages were
// remapped with (remap_pfn_range). False when no VMA holds addr.
struct sim_vma_desc {
    unsigned long start, end, pgoff;
    unsigned long flags;
    unsigned long page_prot;
    unsigned long remap_prot;
};
bool sim_vma_info(const void *addr, sim_vma_desc *out);

// ---- tasks (user processes) ----------------------------------------------
struct sim_task_desc {
    const char *comm = "sim_test";
    pid_t pid = 0;    // 0: allocate
    pid_t tgid = 0;   // 0: same as pid
    uid_t uid = 0;
    gid_t gid = 0;
    u32 cap_effective[2] = {0xFFFFFFFFu, 0x3Fu};
    const char *exe = "/usr/bin/sim_test";  // as the task's own mount namespace names it
    const char *exe_init_ns = nullptr;        // as the initial namespace names it (null: exe)
    struct mnt_namespace *mnt_ns = nullptr;  // null: the initial namespace
    bool no_nsproxy = false;
    bool compat32 = false;  // a 32-bit task (TIF_32BIT, user addresses below TASK_SIZE_32)
    // The task that forked it (real_parent; a thread's is its process's).
    // Null: init_task.
    struct task_struct *parent = nullptr;
    // Its pid namespace. Null: a thread's process's, else the parent's
    // pid_ns_for_children, else the initial one.
    struct pid_namespace *pid_ns = nullptr;
    // Its numbers at levels 1, 2, ... of that namespace's chain (pid is
    // level 0); a level not given, or given 0, gets the next free number.
    std::vector<pid_t> ns_pids;
};
// A task is a thread of the process of its tgid when one lives (it shares
// the process's address space, pid namespace and leader), else the leader
// of a new process. Destroying a leader whose threads live makes the next
// thread the leader; a parent's children then belong to another thread of
// its process, or to init_task.
struct task_struct *sim_task_create(const sim_task_desc &desc);
void sim_task_destroy(struct task_struct *task);
// A pid namespace below `parent` (null: the initial one), held by the
// caller (sim_pid_ns_put); null past MAX_PID_NS_LEVEL. sim_reset frees
// every namespace made since the last reset.
struct pid_namespace *sim_pid_ns_create(struct pid_namespace *parent);
void sim_pid_ns_put(struct pid_namespace *ns);
// unshare(2) for the task. CLONE_NEWPID: its later children live in a new
// pid namespace below its own (the first of them numbered 1 there, its
// reaper); the task itself keeps its numbers. CLONE_NEWCGROUP: a new cgroup
// namespace rooted at the task's cgroup path now. 0, or -EINVAL for other
// flags, a task without namespaces or pid namespaces nested too deep.
#ifndef CLONE_NEWCGROUP
#define CLONE_NEWCGROUP 0x02000000
#endif
#ifndef CLONE_NEWPID
#define CLONE_NEWPID 0x20000000
#endif
int sim_task_unshare(struct task_struct *task, unsigned long flags);
// Sends `sig` to the task: its interruptible waits (wait_event_interruptible,
// wait_for_completion_interruptible, mutex_lock_interruptible, ...) end
// with -ERESTARTSYS or -EINTR; killable ones only for SIGKILL. Pending until
// sim_signal_clear.
void sim_signal_task(struct task_struct *task, int sig);
void sim_signal_clear(struct task_struct *task);
// The calling thread acts as `task` (null: the default test process).
void sim_set_current(struct task_struct *task);
struct mnt_namespace *sim_mnt_ns_create(void);
void sim_mnt_ns_destroy(struct mnt_namespace *ns);
struct mnt_namespace *sim_init_mnt_ns(void);
void sim_mnt_ns_add_mount(struct mnt_namespace *ns, const char *path, int mnt_flags);
// A path that exists in the namespace without a mount of its own.
void sim_mnt_ns_add_path(struct mnt_namespace *ns, const char *path);
void sim_set_dmi(int field, const char *value);
void sim_set_online_cpus(unsigned int n);
// NUMA nodes, in node-id order: memory (vmalloc_node and page allocations
// on the node count against it; si_meminfo_node's freeram), a pool of
// 2 MiB huge pages (-1: no limit) that vmalloc_hugepage_node and
// hugetlb_alloc_hugepage draw from, and the devices whose AI CPUs sit on
// the node (bit d for device d). Without a description there is one node
// without limits holding the AI CPUs of every device. sim_reset forgets it.
struct sim_numa_node {
    u64 mem_bytes;
    long huge_pages;
    u32 ai_devices;
};
void sim_numa_set_nodes(const std::vector<sim_numa_node> &nodes);
// Huge pages left in the node's pool (-1 without a limit).
long sim_numa_free_huge_pages(int nid);
// The nodes holding AI CPUs of the device, in node order.
std::vector<int> sim_numa_ai_nodes(unsigned int device);

// ---- time ---------------------------------------------------------------
enum sim_time_mode { SIM_TIME_VIRTUAL, SIM_TIME_REAL };
// Chosen before the first timer or work is queued (default: virtual).
void sim_time_set_mode(sim_time_mode mode);
sim_time_mode sim_time_get_mode(void);
// Virtual time: moves the clock by `ns`, stepping to each deadline on the
// way, and returns once what fell due has run and every other counted
// thread is blocked again. Real time: sleeps.
void sim_time_advance_ns(u64 ns);
void sim_time_advance_ms(u64 ms);
// Moves the wall clock (ktime_get_real and its kin, the host's clock in
// either time mode) by ns, forward or back, until the next reset.
void sim_time_shift_real(s64 ns);
// Pins the wall clock at the host's time now (true), so that only shifts
// move it, or lets it follow the host again (false); until the next reset.
void sim_time_pin_real(bool pinned);
// Waits until queued work, tasklets and the timers due now have run and
// every layer thread is idle again (both time modes). The virtual clock
// stays where it is while it waits: a timer due later does not run.
void sim_run_pending(void);
// Work, timers and tasklets run on the layer's own threads. In virtual time
// the clock moves when a test advances it, or by itself to the next
// deadline (a sleep, a timed wait, a timer) when every counted thread is
// blocked in a layer wait. The layer's threads and the thread that called
// sim_reset hold the clock while they run; other threads count only while
// they wait. sim_time_hold(false) lets the calling thread stop holding it
// (before joining threads that sleep, for example), true makes it hold.
void sim_time_hold(bool hold);

// ---- files ----------------------------------------------------------------
// Opens "/dev/<node>", "/proc/<entry>" or "/sys/<attribute>" as the current
// task. Null and *err set (-ENOENT, -EACCES, or the open's error).
struct file *sim_open(const char *path, int flags, int *err = nullptr);
int sim_close(struct file *file);
ssize_t sim_read(struct file *file, void *buf, size_t count);
ssize_t sim_write(struct file *file, const void *buf, size_t count);
long sim_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
// One call of the driver's poll (it does not sleep): the full mask.
__poll_t sim_poll(struct file *file);
// poll(2) on one file: calls the driver's poll and, while none of `events`
// (or EPOLLERR/EPOLLHUP) is ready, sleeps on the wait queues it registered
// with poll_wait until one is woken or timeout_ms pass (< 0: no limit) on
// the layer's clock (in virtual time another thread must advance it).
// The ready events, 0 on time-out.
__poll_t sim_poll_wait(struct file *file, __poll_t events, long timeout_ms);
loff_t sim_lseek(struct file *file, loff_t off, int whence);
// Maps `len` bytes at page offset pgoff (sim_mmap_user), gives in *out the
// memory the driver mapped at the start (null when it maps on fault), and
// unmaps again: the mmap's result.
int sim_mmap(struct file *file, size_t len, unsigned long pgoff, void **out);
bool sim_path_exists(const char *path);
// Runs `hook` with the path of every machine file a kernel open (filp_open,
// file_open_root) has just opened, before the open returns: a test changes
// the tree between a driver's check and its use there. Null removes it.
void sim_set_file_open_hook(void (*hook)(void *ctx, const char *path), void *ctx);
// Whole-file helpers (open, read/write everything, close). Negative errno on failure.
int sim_read_file(const char *path, std::string *out);
ssize_t sim_write_file(const char *path, const std::string &data, loff_t pos = 0);

// ---- devices ----------------------------------------------------------------
// Loads a device-tree fixture (see the README of sim/linux) and registers a
// platform device for every node with a compatible or an ACPI id.
int sim_of_load(const char *path);
int sim_of_load_string(const char *text);
void sim_of_clear(void);
// Raises interrupt `irq` in hard-interrupt context in the calling thread:
// the number of handlers that took it, 0 when the line is disabled (it is
// delivered on enable_irq), -ENOENT when no handler is registered.
int sim_irq_raise(unsigned int irq);
// Sets a level-triggered line: asserting it delivers the interrupt; a line
// still asserted when it is enabled again is delivered then.
int sim_irq_set_line(unsigned int irq, bool asserted);
// The pin-control state last selected for the device ("" when none).
std::string sim_pinctrl_state(const char *dev_name);
// The next `count` pinctrl_select_state calls fail with err.
void sim_pinctrl_fail_select(int err, unsigned count = 1);
// The mask last given to irq_set_affinity_hint for the line (the driver's
// own pointer), or null when none is set.
const struct cpumask *sim_irq_affinity_hint(unsigned int irq);
// Calls the panic notifier list with the message, and the die chain with
// a DIE_* value and a die_args record: the chain's result (NOTIFY_*).
int sim_panic_notify(const char *msg);
int sim_die_notify(unsigned long val, const char *str, long err = 0);
// The freezer: freezable kernel threads stop in try_to_freeze from
// sim_freezer_freeze until sim_freezer_thaw; the number stopped now.
void sim_freezer_freeze(void);
// A device model's access through an IOMMU domain's IOVA map, or through
// the address space bound to a PASID: 0, or -EFAULT with an "IOMMU fault:"
// line (kept for sim_iommu_faults) for an unmapped range or a write to a
// read-only one.
struct iommu_domain;
int sim_iommu_dma(struct iommu_domain *domain, unsigned long iova, void *buf, size_t len, bool write);
int sim_iommu_dma_pasid(u32 pasid, unsigned long va, void *buf, size_t len, bool write);
// An access as an engine behind the SMMU at node `smmu_path` emits it: its
// stream id `sid` selects the device; substream id 0 goes through the
// device's domain, any other through the address space bound with that
// PASID for the device. Faults as above, also for an unknown stream or a
// substream not bound for it.
int sim_smmu_dma(const char *smmu_path, u32 sid, u32 ssid, u64 addr, void *buf, size_t len, bool write);
// The same access made in place, for a model that writes (or reads) a
// range as it produces it: when every byte of [addr, addr + len) is mapped
// for the access and the range lies end to end in host memory, *host is
// set to it and the access is in flight (overlapping accesses wait, as
// for sim_smmu_dma) until sim_smmu_dma_close(the result). Otherwise null,
// *host null and nothing recorded: the caller makes the access with
// sim_smmu_dma, which reports any fault.
void *sim_smmu_dma_open(const char *smmu_path, u32 sid, u32 ssid, u64 addr, size_t len, bool write, uint8_t **host);
void sim_smmu_dma_close(void *access);
std::vector<std::string> sim_iommu_faults(void);
// The next iommu_sva_bind_device fails with err (-EINTR, for instance).
void sim_iommu_sva_fail_next(int err);
void sim_freezer_thaw(void);
int sim_freezer_frozen(void);

// ---- notifier chains, kprobes, kernel symbols --------------------------------
// Calls the reboot chain with SYS_RESTART/SYS_HALT/SYS_POWER_OFF and the
// command: the chain's result (NOTIFY_*).
int sim_reboot_notify(unsigned long code, void *cmd = nullptr);
// Calls the PM chain with a PM_* event: 0 or the errno a callback refused with.
int sim_pm_notify(unsigned long event);
// System sleep over every bound device (children before parents): the PM
// chain's prepare event, the drivers' prepare, suspend, suspend_late
// (runtime PM disabled from here) and suspend_noirq; resume runs the
// resume family in the opposite order, then complete and the chain's post
// event. A failing callback stops the suspend, undoes what was done and
// gives its errno. Freeze and thaw do the same with the hibernation
// callbacks and events. -EBUSY when already asleep; -EINVAL to resume
// what is not asleep.
int sim_pm_suspend(void);
int sim_pm_resume(void);
int sim_pm_freeze(void);
int sim_pm_thaw(void);
// Calls the handlers of the enabled kprobes on the symbol (pre, then post
// unless pre returned non-zero), with preemption and interrupts off. The
// number of probes hit, or -ENOENT for an unknown symbol.
int sim_kprobe_fire(const char *symbol, struct pt_regs *regs = nullptr);
// A symbol of "the kernel" for kallsyms_lookup_name and kprobes (the layer
// knows kallsyms_lookup_name and saved_command_line itself).
void sim_kallsyms_add(const char *name, const void *addr);
// The kernel command line behind saved_command_line.
void sim_set_cmdline(const char *cmdline);
// The ranges arch_wb_cache_pmem wrote back since the last reset, in call order.
std::vector<std::pair<const void *, size_t>> sim_wb_cache_ranges(void);

// ---- physical memory ------------------------------------------------------------
// Describes RAM frames [start_pfn, start_pfn + npages), online or not.
void sim_phys_ram_add(unsigned long start_pfn, unsigned long npages, bool online);
void sim_pfn_set_mapped(unsigned long pfn, bool mapped);
// Marks the task as mapping the frame at addr (for collect_procs); the frame
// counts as mapped. The test keeps the task alive while it is marked; the
// marks go when the frame is isolated.
void sim_pfn_add_mapper(unsigned long pfn, struct task_struct *task, unsigned long addr, short size_shift);
// Every memory_failure_queue call so far: (pfn, flags).
std::vector<std::pair<unsigned long, int>> sim_memory_failures(void);

// ---- interrupts, scheduling, processor events, firmware errors -------------
// The CPU of the line's affinity hint (-1: none), its disable depth and its
// number of requested handlers.
int sim_irq_affinity(unsigned int irq);
// The first CPU of the mask a thread is bound to, -1 when it is not bound.
int sim_task_bound_cpu(struct task_struct *task);
int sim_irq_disable_depth(unsigned int irq);
int sim_irq_action_count(unsigned int irq);
// The policy sched_setscheduler gave the task (SCHED_NORMAL when none) and
// its priority; -EINVAL for no task.
int sim_task_sched_policy(struct task_struct *task, int *prio);
// The first CPU of the mask the live kernel thread named `comm` is bound to
// (-1: not bound); -ENOENT when no such thread runs.
int sim_kthread_bound_cpu(const char *comm);
// A hardware model's wait for wfe() (null: wait for the next sev() for at
// most a tick).
void sim_wfe_set_hook(void (*hook)(void *ctx), void *ctx);
// Runs the shutdown hook of every bound platform driver.
void sim_system_shutdown(void);
// Hands a generic error data entry (head and section, `len` bytes) to the
// vendor-record chain from a work item, as the error source does, and waits
// for it. -EINVAL when the entry's own length does not fit in `len` (the
// error source checks the status block before it hands entries on).
int sim_ghes_deliver(unsigned long severity, const void *entry, size_t len);
// The vendor kernel's report chain, found by name through
// kallsyms ("ghes_register_report_chain", "ghes_unregister_report_chain"):
// present, absent, or names that resolve to an error-encoded address.
enum sim_ghes_report_mode { SIM_GHES_REPORT_ABSENT, SIM_GHES_REPORT_PRESENT, SIM_GHES_REPORT_ERRPTR };
void sim_ghes_report_chain_set(sim_ghes_report_mode mode);
int sim_ghes_report_chain_count(void);
// Calls the report chain with a memory error section (copied into a buffer
// of exactly `len` bytes) from a work item and waits.
int sim_ghes_report_mem(unsigned long severity, const void *section, size_t len);

// Resets the layer between tests: unloads modules, forgets devices, files,
// tasks, mappings, faults, time and captured lines.
void sim_reset(void);

// Read and write without mapping the buffer as user memory first.
ssize_t sim_read_user(struct file *file, void *buf, size_t count);
ssize_t sim_write_user(struct file *file, const void *buf, size_t count);
