#pragma once
// The operating-system abstraction of the media modules: `osal_` wrappers
// of the kernel facilities of the same name. Objects (locks, waits,
// timers, work, threads, devices) are records that hold a pointer to the
// kernel object the abstraction allocated at init; callers keep the record
// alive until its destroy.
#include <linux/types.h>

// ---------------------------------------------------------------- locks
typedef struct osal_spinlock {
    void *spinlock;
} osal_spinlock_t;
int osal_spin_lock_init(osal_spinlock_t *lock);
void osal_spin_lock(osal_spinlock_t *lock);
int osal_spin_trylock(osal_spinlock_t *lock);
void osal_spin_unlock(osal_spinlock_t *lock);
// Also holds off local interrupts; *flags keeps their state for the unlock.
void osal_spin_lock_irqsave(osal_spinlock_t *lock, unsigned long *flags);
void osal_spin_lock_irqsave_nested(osal_spinlock_t *lock, unsigned long *flags, int subclass);
void osal_spin_unlock_irqrestore(osal_spinlock_t *lock, unsigned long *flags);
void osal_spin_lock_destroy(osal_spinlock_t *lock);

typedef struct osal_mutex {
    void *mutex;
} osal_mutex_t;
int osal_mutex_init(osal_mutex_t *mutex);
int osal_mutex_lock(osal_mutex_t *mutex);
// 0 when taken, -EINTR when a signal interrupted the wait.
int osal_mutex_lock_interruptible(osal_mutex_t *mutex);
int osal_mutex_trylock(osal_mutex_t *mutex);
void osal_mutex_unlock(osal_mutex_t *mutex);
void osal_mutex_destroy(osal_mutex_t *mutex);

typedef struct osal_semaphore {
    void *sem;
} osal_semaphore_t;
int osal_sema_init(osal_semaphore_t *sem, int val);
// 0 when taken; non-zero (-EINTR) when a signal interrupted the wait.
int osal_down(osal_semaphore_t *sem);
int osal_down_interruptible(osal_semaphore_t *sem);
// Takes it whatever signals arrive.
void osal_down_uninterruptible(osal_semaphore_t *sem);
// 0 when taken without waiting, 1 otherwise.
int osal_down_trylock(osal_semaphore_t *sem);
void osal_up(osal_semaphore_t *sem);
void osal_sema_destroy(osal_semaphore_t *sem);

typedef struct osal_atomic {
    void *atomic;
} osal_atomic_t;
int osal_atomic_init(osal_atomic_t *atomic);
void osal_atomic_destroy(osal_atomic_t *atomic);
int osal_atomic_read(osal_atomic_t *atomic);
void osal_atomic_set(osal_atomic_t *atomic, int i);
int osal_atomic_inc_return(osal_atomic_t *atomic);
int osal_atomic_dec_return(osal_atomic_t *atomic);
int osal_atomic_add_return(int i, osal_atomic_t *atomic);

// ---------------------------------------------------------------- waits
typedef struct osal_wait {
    void *wait;
} osal_wait_t;
// The condition of a wait; it may sleep. Non-zero ends the wait.
typedef int (*osal_wait_cond_func_t)(const void *param);
int osal_wait_init(osal_wait_t *wait);
// Wait until func(param) holds, `ms` milliseconds pass or (interruptible
// forms) a signal arrives: > 0 when the condition held, 0 at the time-out,
// -512 on a signal. osal_wakeup wakes every plain waiter and one waiter of
// the _exclusive form, which re-checks its condition only after a wake-up
// of its own (or at entry); the hr forms count the time-out on the
// high-resolution clock instead of in ticks.
int osal_wait_interruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param);
int osal_wait_uninterruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param);
int osal_wait_timeout_interruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param,
                                    unsigned long ms);
int osal_wait_timeout_uninterruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param,
                                      unsigned long ms);
int osal_wait_timeout_interruptible_exclusive(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param,
                                              unsigned long ms);
int osal_wait_hrtimeout_interruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param,
                                      unsigned long ms);
int osal_wait_hrtimeout_uninterruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param,
                                        unsigned long ms);
void osal_wakeup(osal_wait_t *wait);
void osal_wakeup_n(osal_wait_t *wait, u32 n);  // n wake-ups at once
void osal_wait_destroy(osal_wait_t *wait);

// ---------------------------------------------------------------- timers, tasklets, work, threads
typedef struct osal_timer {
    void *timer;
    void (*function)(unsigned long data);
    unsigned long data;
    unsigned int cpu;  // the CPU of osal_set_timer_on_cpu
} osal_timer_t;
int osal_timer_init(osal_timer_t *timer);
// Arms the timer once, `ms` milliseconds from now (re-arming a pending one
// moves it). The function runs in soft-interrupt context.
int osal_set_timer(osal_timer_t *timer, unsigned long ms);
// The same on the record's CPU: the function runs there.
int osal_set_timer_on_cpu(osal_timer_t *timer, unsigned long ms);
int osal_del_timer(osal_timer_t *timer);
// Waits for a running function, then frees the kernel timer.
int osal_timer_destroy(osal_timer_t *timer);

typedef struct osal_tasklet {
    void *tasklet;
    void (*handler)(unsigned long data);
    unsigned long data;
} osal_tasklet_t;
int osal_tasklet_init(osal_tasklet_t *tasklet);
void osal_tasklet_schedule(osal_tasklet_t *tasklet);
void osal_tasklet_kill(osal_tasklet_t *tasklet);

typedef struct osal_work {
    void *work;
    void (*func)(struct osal_work *work);
} osal_work_t;
int osal_init_work(osal_work_t *work, void (*func)(osal_work_t *work));
// Runs the function once in process context (again after it started, if
// scheduled again).
int osal_schedule_work(osal_work_t *work);
void osal_cancel_work_sync(osal_work_t *work);
void osal_destroy_work(osal_work_t *work);

typedef struct osal_task {
    void *task_struct;
} osal_task_t;
// Bytes of a CPU bitmap: bit n of byte n / 8 is CPU n.
#define OSAL_CPU_BITMAP_BYTES 128
// A started kernel thread running fn(data), or null.
osal_task_t *osal_kthread_create(int (*fn)(void *data), void *data, const char *name);
// The same, restricted to the CPUs of the bitmap before it runs.
osal_task_t *osal_kthread_create_and_bind_cpu_bit_map(int (*fn)(void *data), void *data, const char *name,
                                                      const void *cpu_bitmap);
int osal_kthread_bind_cpu_bitmap(osal_task_t *task, const void *cpu_bitmap);
int osal_kthread_should_stop(void);
// Stops the thread (waits for its body to return) and frees the handle;
// with stop_flag 0 the body has returned by itself.
void osal_kthread_destroy(osal_task_t *task, unsigned int stop_flag);
void osal_set_freezable(void);
int osal_try_to_freeze(void);

// ---------------------------------------------------------------- interrupts
// A handler answers 1 when it handled the interrupt; any other value is
// "not mine".
typedef int (*osal_irq_handler_t)(int irq, void *dev_id);
int osal_request_irq(unsigned int irq, osal_irq_handler_t handler, unsigned long flags, const char *name,
                     void *dev);
int osal_request_threaded_irq(unsigned int irq, osal_irq_handler_t handler, osal_irq_handler_t thread_fn,
                              unsigned long flags, const char *name, void *dev);
void osal_free_irq(unsigned int irq, void *dev);
void osal_enable_irq(unsigned int irq);
void osal_disable_irq(unsigned int irq);
void osal_disable_irq_nosync(unsigned int irq);
int osal_in_interrupt(void);
// The mask (a CPU bitmap of OSAL_CPU_BITMAP_BYTES) is kept by pointer:
// the caller keeps it until the hint is cleared with null.
int osal_irq_set_affinity_hint(unsigned int irq, const void *cpu_bitmap);
// The Linux interrupt of a device-tree node's index-th interrupt, 0 when
// it has none.
unsigned int osal_irq_of_parse_and_map(void *of_node, int index);

// ---------------------------------------------------------------- devices and files
typedef struct osal_poll {
    void *poll_table;
    void *data;
} osal_poll_t;
typedef struct osal_vm {
    void *vm;
} osal_vm_t;
// File operations: every callback gets the file's private word, which
// open may set. An ioctl handler gets the record already copied in (by
// the command's direction and size), or the caller's argument for commands
// without a record.
typedef struct osal_fileops {
    int (*open)(void **private_data);
    int (*read)(char *buf, int size, long *offset, void *private_data);
    int (*write)(const char *buf, int size, long *offset, void *private_data);
    long (*llseek)(long offset, int whence, void *private_data);
    int (*release)(void *private_data);
    long (*unlocked_ioctl)(unsigned int cmd, unsigned long arg, void *private_data);
    long (*compat_ioctl)(unsigned int cmd, unsigned long arg, void *private_data);
    unsigned int (*poll)(osal_poll_t *osal_poll, void *private_data);
    int (*mmap)(osal_vm_t *vm, unsigned long start, unsigned long end, unsigned long vm_pgoff, void *private_data);
} osal_fileops_t;

struct osal_dev;
// Power operations, twenty words in the order of the kernel's system-sleep
// callbacks, each called with the device from the kernel callback of the
// same name; a thaw calls pm_restore when pm_thaw is not set.
typedef struct osal_pmops {
    int (*pm_prepare)(struct osal_dev *dev);
    void (*pm_complete)(struct osal_dev *dev);
    int (*pm_suspend)(struct osal_dev *dev);
    int (*pm_resume)(struct osal_dev *dev);
    int (*pm_freeze)(struct osal_dev *dev);
    int (*pm_thaw)(struct osal_dev *dev);
    int (*pm_poweroff)(struct osal_dev *dev);
    int (*pm_restore)(struct osal_dev *dev);
    int (*pm_suspend_late)(struct osal_dev *dev);
    int (*pm_resume_early)(struct osal_dev *dev);
    int (*pm_freeze_late)(struct osal_dev *dev);
    int (*pm_thaw_early)(struct osal_dev *dev);
    int (*pm_poweroff_late)(struct osal_dev *dev);
    int (*pm_restore_early)(struct osal_dev *dev);
    int (*pm_suspend_noirq)(struct osal_dev *dev);
    int (*pm_resume_noirq)(struct osal_dev *dev);
    int (*pm_freeze_noirq)(struct osal_dev *dev);
    int (*pm_thaw_noirq)(struct osal_dev *dev);
    int (*pm_poweroff_noirq)(struct osal_dev *dev);
    int (*pm_restore_noirq)(struct osal_dev *dev);
} osal_pmops_t;

#define OSAL_DEV_NAME_LEN 48
typedef struct osal_dev {
    char name[OSAL_DEV_NAME_LEN];
    int minor;
    osal_fileops_t *fops;
    osal_pmops_t *osal_pmops;
    void *private_data;
    void *dev;  // the abstraction's own record
} osal_dev_t;
// A device object named `name` (its node is "/dev/<name>"), or null.
osal_dev_t *osal_createdev(const char *name);
// Registers the node with the object's minor and operations: 0 or a
// negative errno.
int osal_registerdevice(osal_dev_t *dev);
void osal_deregisterdevice(osal_dev_t *dev);
int osal_destroydev(osal_dev_t *dev);
void osal_poll_wait(osal_poll_t *table, osal_wait_t *wait);

// ---------------------------------------------------------------- proc
typedef struct osal_proc_dir_entry {
    char name[50];
    void *proc_dir_entry;
    int (*open)(struct osal_proc_dir_entry *entry);
    // The show hook: writes the text with osal_seq_printf(entry->seqfile, ...).
    int (*read)(struct osal_proc_dir_entry *entry);
    // The write hook: the user's bytes (not copied), their count and the
    // position; the count written or a negative error.
    int (*write)(struct osal_proc_dir_entry *entry, const char *buf, int count, long long *ppos);
    void *private_data;
    void *seqfile;
    void *parent;  // the abstraction's own bookkeeping
} osal_proc_entry_t;
// An entry under "/proc/umap/" (parent null) or under a directory from
// osal_proc_mkdir, or null.
osal_proc_entry_t *osal_create_proc_entry(const char *name, osal_proc_entry_t *parent);
// The same with the entry's permission bits (the default is 0644).
osal_proc_entry_t *osal_create_proc_entry_mode(const char *name, osal_proc_entry_t *parent, unsigned int mode);
// An entry at the proc root.
osal_proc_entry_t *osal_create_proc_entry_root(const char *name);
osal_proc_entry_t *osal_proc_mkdir(const char *name, osal_proc_entry_t *parent);
void osal_remove_proc_entry(const char *name, osal_proc_entry_t *parent);
void osal_remove_proc_entry_root(const char *name);
int osal_seq_printf(void *seqfile, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------- user memory
// 0 when every byte was copied, else the number left.
unsigned long osal_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long osal_copy_to_user(void *to, const void *from, unsigned long n);
// Non-zero when the user range may be accessed.
int osal_access_ok(int type, const void *addr, unsigned long size);
int osal_get_current_pid(void);
int osal_get_current_tgid(void);
const char *osal_get_current_name(void);

// ---------------------------------------------------------------- memory
// Kinds of the memory records.
enum osal_mem_kind {
    OSAL_MEM_VMALLOC = 0,
    OSAL_MEM_KMALLOC = 1,
    OSAL_MEM_SP_MALLOC = 2,
    OSAL_MEM_VFREE = 3,
    OSAL_MEM_KFREE = 4,
    OSAL_MEM_SP_FREE = 5,
};
// One allocation or release (32 bytes): the text of the calling place,
// kernel and user addresses, size, kind.
struct osal_mem_record {
    const char *func;
    u64 kva;
    u64 uva;
    u32 size;
    u32 type;
};
#define OSAL_MEM_RECORD_NUM 5000
// The ring of the last records and the index of the next one to write.
extern struct osal_mem_record g_mem_record_info[OSAL_MEM_RECORD_NUM];
extern unsigned int g_mem_record_idx;

void *osal_vmalloc_(unsigned long size, const char *func);
void *osal_kmalloc_(unsigned long size, const char *func);
void osal_vfree_(const void *addr, const char *func);
void osal_kfree_(const void *addr, const char *func);
#define osal_vmalloc(size) osal_vmalloc_((size), __func__)
#define osal_kmalloc(size) osal_kmalloc_((size), __func__)
#define osal_vfree(addr) osal_vfree_((addr), __func__)
#define osal_kfree(addr) osal_kfree_((addr), __func__)
// Accounted kernel allocations that may sleep; size 0 gives null.
void *osal_malloc(unsigned long size);
void *osal_malloc_zero(unsigned long size);
void osal_free(const void *addr);
// 2^order contiguous pages, or 0.
unsigned long osal_get_free_pages(unsigned int order);
void osal_free_pages(unsigned long addr, unsigned int order);
// Logs each allocation and release while on (at `level` and above).
void osal_set_print_alloc_mem_info(int on, int level);
// Records a share-pool allocation or release made elsewhere.
void osal_mem_record(const char *func, u64 kva, u64 uva, u32 size, u32 type);
// The same, keeping the size the overwritten slot holds (taken under the
// records' lock, so two recorders never race on it).
void osal_mem_record_keep_size(const char *func, u64 kva, u64 uva, u32 type);

// ---------------------------------------------------------------- registers, barriers, caches
void *osal_ioremap(unsigned long phys_addr, unsigned long size);
void *osal_ioremap_nocache(unsigned long phys_addr, unsigned long size);
void *osal_ioremap_cached(unsigned long phys_addr, unsigned long size);
void *osal_ioremap_wc(unsigned long phys_addr, unsigned long size);
void osal_iounmap(void *addr);
// Single 32-bit accesses.
u32 osal_reg_rd(const volatile void *addr);
void osal_reg_wr(volatile void *addr, u32 value);
// A read followed by a read barrier; a write barrier followed by a write.
u32 osal_readl(const volatile void *addr);
void osal_writel(u32 value, volatile void *addr);
void osal_dmb(void);
void osal_dsb(void);
void osal_isb(void);
void osal_mb(void);
void osal_rmb(void);
void osal_wmb(void);
// Writes the range back so that the device sees it (counted: see
// osal_cache_maintenance_count); invalidate drops what the device wrote.
void osal_flush_dcache_area(void *kvirt, unsigned long length);
void osal_inv_dcache_area(void *kvirt, unsigned long length);
unsigned long osal_cache_maintenance_count(void);

// ---------------------------------------------------------------- time
void osal_udelay(unsigned int usecs);
void osal_mdelay(unsigned int msecs);
void osal_msleep(unsigned int msecs);
// Nanoseconds on the layer's clock.
u64 osal_asm_get_clock(void);
u64 osal_sched_clock(void);
// The system counter (ticks of OSAL_SYS_CNT_HZ).
#define OSAL_SYS_CNT_HZ 100000000ULL
u64 osal_asm_get_sys_cnt(void);
typedef struct osal_timeval {
    u64 tv_sec;
    u64 tv_usec;
} osal_timeval_t;
void osal_gettimeofday(osal_timeval_t *tv);
typedef struct osal_timespec64 {
    s64 tv_sec;
    long tv_nsec;
} osal_timespec64_t;
// The raw monotonic clock.
void osal_ktime_get_raw_ts64(osal_timespec64_t *ts);
typedef struct osal_rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;   // 0..11
    int tm_year;  // years since 1900
    int tm_wday;
    int tm_yday;
    int tm_isdst;
} osal_rtc_time_t;
void osal_rtc_time_to_tm(u64 time, osal_rtc_time_t *tm);

// ---------------------------------------------------------------- log
int osal_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- symbols and chains
// The address of an exported symbol (taking a reference on its module),
// or null when no loaded module exports it.
void *osal_symbol_get(const char *name);
void osal_symbol_put(const char *name);
struct notifier_block;
int osal_register_reboot_notifier(struct notifier_block *nb);
int osal_unregister_reboot_notifier(struct notifier_block *nb);
int osal_register_die_notifier(struct notifier_block *nb);
int osal_unregister_die_notifier(struct notifier_block *nb);
int osal_register_panic_notifier(struct notifier_block *nb);
int osal_unregister_panic_notifier(struct notifier_block *nb);
// The vendor's out-of-memory chain (fired with quintrel_oom_notify).
int osal_register_qlom_oom_notifier(struct notifier_block *nb);
int osal_unregister_qlom_oom_notifier(struct notifier_block *nb);
int quintrel_oom_notify(unsigned long val, void *data);

// ---------------------------------------------------------------- share pool, IOMMU, SVM
// The layer's share pool (<linux/share_pool.h>): kernel memory mapped into
// process `pid` in the window of the device in bits 32..47 of sp_flags (the
// address in it, or an error in the top 4095 values).
void *osal_mg_sp_make_share_k2u(unsigned long kva, unsigned long size, unsigned long sp_flags, int pid,
                                int spg_id);
// Maps a user range of process `pid` into the kernel.
void *osal_mg_sp_make_share_u2k(unsigned long uva, unsigned long size, int pid);
int osal_mg_sp_unshare(unsigned long va, unsigned long size, int spg_id);
int osal_is_sharepool_addr(unsigned long addr);
// 0 when the share-pool range may be written.
int osal_check_share_pool_read_only(unsigned long addr, unsigned long size);
// IOMMU mappings of a domain (page-aligned; -EEXIST on an overlap), the
// SMMU domains (load parameter svm_domains, null past them) and the PASID of
// a process for a device (one per process, shared by its binds).
int osal_iommu_map(void *domain, unsigned long iova, u64 paddr, unsigned long size, int prot);
unsigned long osal_iommu_unmap(void *domain, unsigned long iova, unsigned long size);
int osal_svm_get_pasid(int pid, int dev_id);
void *osal_svm_get_dvpp_smmu_domain(unsigned int index);

// ---------------------------------------------------------------- platform
// Boot-progress blocks: a block's status word, set at init and updated.
#define OSAL_BOOTDOT_BLOCKS 32
int osal_bootdot_init_blk(u32 block, u32 flag, u32 exception_id, u32 status);
int osal_bootdot_set_blk(u32 block, u32 flag, u32 status);
// For tests and dumps: the block's status and exception id (0 or -EINVAL).
int quintrel_bootdot_get(u32 block, u32 *status, u32 *exception_id);
// The operating-system type (load parameter os_type, default 0).
int osal_get_os_type(void);
// The NUMA nodes of the device's AI CPUs, from the kernel's node
// description: the number of ids, of which at most `max` are written.
int dbl_get_ai_nid(u32 dev_id, u32 *nids, u32 max);
// Bytes free on the node (the kernel's node memory), 0 for an unknown
// node.
u64 osal_get_nid_free_size(int nid);
