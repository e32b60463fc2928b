// Symbols, notifier chains, boot-progress blocks, the platform's
// descriptions (OS type, NUMA nodes), share pool and IOMMU entries, and the
// module's load and unload.
#include <linux/errno.h>
#include <linux/err.h>
#include <linux/kallsyms.h>
#include <linux/kdebug.h>
#include <linux/kernel.h>
#include <linux/iommu.h>
#include <linux/kstrtox.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/module.h>
#include <linux/numa.h>
#include <linux/moduleparam.h>
#include <linux/notifier.h>
#include <linux/panic_notifier.h>
#include <linux/reboot.h>
#include <linux/share_pool.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "osal.h"
#include "quintrel_internal.h"

static int os_type;
module_param(os_type, int, 0444);
MODULE_PARM_DESC(os_type, "operating-system type answered by osal_get_os_type (default 0)");

// ---------------------------------------------------------------- symbols
void *osal_symbol_get(const char *name)
{
    if (!name)
        return NULL;
    return __symbol_get(name);
}
EXPORT_SYMBOL(osal_symbol_get);
void osal_symbol_put(const char *name)
{
    if (name)
        __symbol_put(name);
}
EXPORT_SYMBOL(osal_symbol_put);

// ---------------------------------------------------------------- chains
int osal_register_reboot_notifier(struct notifier_block *nb) { return register_reboot_notifier(nb); }
EXPORT_SYMBOL(osal_register_reboot_notifier);
int osal_unregister_reboot_notifier(struct notifier_block *nb) { return unregister_reboot_notifier(nb); }
EXPORT_SYMBOL(osal_unregister_reboot_notifier);
int osal_register_die_notifier(struct notifier_block *nb) { return register_die_notifier(nb); }
EXPORT_SYMBOL(osal_register_die_notifier);
int osal_unregister_die_notifier(struct notifier_block *nb) { return unregister_die_notifier(nb); }
EXPORT_SYMBOL(osal_unregister_die_notifier);
int osal_register_panic_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&panic_notifier_list, nb);
}
EXPORT_SYMBOL(osal_register_panic_notifier);
int osal_unregister_panic_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&panic_notifier_list, nb);
}
EXPORT_SYMBOL(osal_unregister_panic_notifier);

// The vendor's out-of-memory chain: callbacks may sleep.
static BLOCKING_NOTIFIER_HEAD(osal_oom_chain);
int osal_register_qlom_oom_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&osal_oom_chain, nb);
}
EXPORT_SYMBOL(osal_register_qlom_oom_notifier);
int osal_unregister_qlom_oom_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&osal_oom_chain, nb);
}
EXPORT_SYMBOL(osal_unregister_qlom_oom_notifier);
int quintrel_oom_notify(unsigned long val, void *data)
{
    return blocking_notifier_call_chain(&osal_oom_chain, val, data);
}
EXPORT_SYMBOL(quintrel_oom_notify);

// ---------------------------------------------------------------- boot-progress blocks
struct osal_bootdot {
    bool init;
    u32 exception_id;
    u32 status;
};
static struct osal_bootdot osal_bootdots[OSAL_BOOTDOT_BLOCKS];
static DEFINE_SPINLOCK(osal_bootdot_lock);

int osal_bootdot_init_blk(u32 block, u32 flag, u32 exception_id, u32 status)
{
    (void)flag;
    if (block >= OSAL_BOOTDOT_BLOCKS)
        return -EINVAL;
    spin_lock(&osal_bootdot_lock);
    osal_bootdots[block].init = true;
    osal_bootdots[block].exception_id = exception_id;
    osal_bootdots[block].status = status;
    spin_unlock(&osal_bootdot_lock);
    return 0;
}
EXPORT_SYMBOL(osal_bootdot_init_blk);
int osal_bootdot_set_blk(u32 block, u32 flag, u32 status)
{
    (void)flag;
    if (block >= OSAL_BOOTDOT_BLOCKS)
        return -EINVAL;
    int ret = 0;
    spin_lock(&osal_bootdot_lock);
    if (osal_bootdots[block].init)
        osal_bootdots[block].status = status;
    else
        ret = -ENOENT;
    spin_unlock(&osal_bootdot_lock);
    return ret;
}
EXPORT_SYMBOL(osal_bootdot_set_blk);
int quintrel_bootdot_get(u32 block, u32 *status, u32 *exception_id)
{
    if (block >= OSAL_BOOTDOT_BLOCKS)
        return -EINVAL;
    int ret = 0;
    spin_lock(&osal_bootdot_lock);
    if (!osal_bootdots[block].init) {
        ret = -ENOENT;
    } else {
        if (status)
            *status = osal_bootdots[block].status;
        if (exception_id)
            *exception_id = osal_bootdots[block].exception_id;
    }
    spin_unlock(&osal_bootdot_lock);
    return ret;
}
EXPORT_SYMBOL(quintrel_bootdot_get);

// ---------------------------------------------------------------- platform descriptions
int osal_get_os_type(void) { return os_type; }
EXPORT_SYMBOL(osal_get_os_type);

// Calls fn(index, value) for each comma-separated number of the list; the
// count, or -EINVAL when an entry is not a number.
// The NUMA data come from the kernel's node description: the nodes of the
// device's AI CPUs and the free memory of a node.
int dbl_get_ai_nid(u32 dev_id, u32 *nids, u32 max)
{
    int n = numa_ai_cpu_nodes(dev_id, nids, nids ? max : 0);
    return n < 0 ? 0 : n;
}
EXPORT_SYMBOL(dbl_get_ai_nid);

u64 osal_get_nid_free_size(int nid)
{
    if (!node_online(nid))
        return 0;
    struct sysinfo si;
    si_meminfo_node(&si, nid);
    return (u64)si.freeram * si.mem_unit;
}
EXPORT_SYMBOL(osal_get_nid_free_size);

// ---------------------------------------------------------------- share pool, IOMMU, SVM
int osal_is_sharepool_addr(unsigned long addr) { return mg_is_sharepool_addr(addr) ? 1 : 0; }
EXPORT_SYMBOL(osal_is_sharepool_addr);
// 0 when the range lies in a writable alias of the current process.
int osal_check_share_pool_read_only(unsigned long addr, unsigned long size)
{
    int ro = mg_sp_alias_read_only(addr, size);
    return ro == 0 ? 0 : ro < 0 ? ro : -EACCES;
}
EXPORT_SYMBOL(osal_check_share_pool_read_only);
void *osal_mg_sp_make_share_k2u(unsigned long kva, unsigned long size, unsigned long sp_flags, int pid, int spg_id)
{
    return mg_sp_make_share_k2u(kva, size, sp_flags, pid, spg_id);
}
EXPORT_SYMBOL(osal_mg_sp_make_share_k2u);
void *osal_mg_sp_make_share_u2k(unsigned long uva, unsigned long size, int pid)
{
    return mg_sp_make_share_u2k(uva, size, pid);
}
EXPORT_SYMBOL(osal_mg_sp_make_share_u2k);
int osal_mg_sp_unshare(unsigned long va, unsigned long size, int spg_id) { return mg_sp_unshare(va, size, spg_id); }
EXPORT_SYMBOL(osal_mg_sp_unshare);
// IOMMU and SVM over the layer: a set number of SMMU domains (load
// parameter svm_domains), and one SVA bind per (process, device) whose
// PASID is the process's.
#define OSAL_SVM_DEVICES 4
#define OSAL_SVM_BINDS 256
static int svm_domains = 4;
module_param(svm_domains, int, 0444);
MODULE_PARM_DESC(svm_domains, "number of SMMU domains offered by osal_svm_get_dvpp_smmu_domain (at most 16)");
static struct iommu_domain *osal_smmu_domains[16];
static struct device osal_svm_devs[OSAL_SVM_DEVICES];
struct osal_svm_bind {
    int pid;
    int dev_id;
    struct iommu_sva *handle;
};
static struct osal_svm_bind osal_svm_binds[OSAL_SVM_BINDS];
static DEFINE_MUTEX(osal_svm_lock);

int osal_iommu_map(void *domain, unsigned long iova, u64 paddr, unsigned long size, int prot)
{
    if (!domain)
        return -EINVAL;
    return iommu_map((struct iommu_domain *)domain, iova, (phys_addr_t)paddr, size, prot);
}
EXPORT_SYMBOL(osal_iommu_map);
unsigned long osal_iommu_unmap(void *domain, unsigned long iova, unsigned long size)
{
    if (!domain)
        return 0;
    return iommu_unmap((struct iommu_domain *)domain, iova, size);
}
EXPORT_SYMBOL(osal_iommu_unmap);
void *osal_svm_get_dvpp_smmu_domain(unsigned int index)
{
    return index < ARRAY_SIZE(osal_smmu_domains) ? osal_smmu_domains[index] : NULL;
}
EXPORT_SYMBOL(osal_svm_get_dvpp_smmu_domain);
int osal_svm_get_pasid(int pid, int dev_id)
{
    if (dev_id < 0 || dev_id >= OSAL_SVM_DEVICES)
        return -EINVAL;
    mutex_lock(&osal_svm_lock);
    int free_slot = -1;
    for (int i = 0; i < OSAL_SVM_BINDS; i++) {
        struct osal_svm_bind *b = &osal_svm_binds[i];
        if (b->handle && b->pid == pid && b->dev_id == dev_id) {
            int pasid = (int)iommu_sva_get_pasid(b->handle);
            mutex_unlock(&osal_svm_lock);
            return pasid;
        }
        if (!b->handle && free_slot < 0)
            free_slot = i;
    }
    struct task_struct *t = find_task_by_vpid(pid);
    int ret;
    if (!t || !t->mm) {
        ret = -ESRCH;
    } else if (free_slot < 0) {
        ret = -ENOSPC;
    } else {
        struct iommu_sva *h = iommu_sva_bind_device(&osal_svm_devs[dev_id], t->mm, NULL);
        if (IS_ERR(h)) {
            ret = (int)PTR_ERR(h);
        } else {
            osal_svm_binds[free_slot].pid = pid;
            osal_svm_binds[free_slot].dev_id = dev_id;
            osal_svm_binds[free_slot].handle = h;
            ret = (int)iommu_sva_get_pasid(h);
        }
    }
    mutex_unlock(&osal_svm_lock);
    if (ret < 0)
        pr_err("osal: svm_get_pasid pid:%d dev:%d failed: %d\n", pid, dev_id, ret);
    return ret;
}
EXPORT_SYMBOL(osal_svm_get_pasid);

static int quintrel_svm_init(void)
{
    if (svm_domains < 0 || svm_domains > (int)ARRAY_SIZE(osal_smmu_domains)) {
        pr_err("osal: svm_domains=%d out of range\n", svm_domains);
        return -EINVAL;
    }
    for (int i = 0; i < svm_domains; i++) {
        osal_smmu_domains[i] = iommu_domain_alloc(NULL);
        if (!osal_smmu_domains[i])
            return -ENOMEM;
    }
    return 0;
}
static void quintrel_svm_exit(void)
{
    for (int i = 0; i < OSAL_SVM_BINDS; i++)
        if (osal_svm_binds[i].handle) {
            iommu_sva_unbind_device(osal_svm_binds[i].handle);
            osal_svm_binds[i].handle = NULL;
        }
    for (unsigned int i = 0; i < ARRAY_SIZE(osal_smmu_domains); i++) {
        iommu_domain_free(osal_smmu_domains[i]);
        osal_smmu_domains[i] = NULL;
    }
}

// ---------------------------------------------------------------- load and unload
static int __init quintrel_init(void)
{
    int ret = quintrel_proc_init();
    if (ret)
        return ret;
    ret = quintrel_dev_init();
    if (ret) {
        quintrel_proc_exit();
        return ret;
    }
    ret = quintrel_svm_init();
    if (ret) {
        quintrel_svm_exit();
        quintrel_dev_exit();
        quintrel_proc_exit();
        return ret;
    }
    return 0;
}
static void __exit quintrel_exit(void)
{
    quintrel_irq_release_all();
    quintrel_svm_exit();
    quintrel_dev_exit();
    quintrel_proc_exit();
    memset(g_mem_record_info, 0, sizeof(g_mem_record_info));
    g_mem_record_idx = 0;
}
module_init(quintrel_init);
module_exit(quintrel_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("operating-system abstraction of the media modules");
