// Symbols, notifier chains, boot-progress blocks, the platform's
// descriptions (OS type, NUMA nodes), share pool and IOMMU entries, and the
// module's load and unload.
#include <linux/errno.h>
#include <linux/err.h>
#include <linux/kallsyms.h>
#include <linux/kdebug.h>
#include <linux/kernel.h>
#include <linux/kstrtox.h>
#include <linux/module.h>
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
static char *ai_nids = (char *)"0";
module_param(ai_nids, charp, 0444);
MODULE_PARM_DESC(ai_nids, "NUMA node ids of the AI CPUs, comma separated; \"-\" for none");
static char *nid_free_size = (char *)"";
module_param(nid_free_size, charp, 0444);
MODULE_PARM_DESC(nid_free_size, "free bytes per NUMA node, comma separated in node order");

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
static int osal_parse_list(const char *list, int (*fn)(int index, u64 value, void *arg), void *arg)
{
    if (!list || !list[0] || strcmp(list, "-") == 0)
        return 0;
    int n = 0;
    const char *p = list;
    while (*p) {
        char item[32];
        size_t len = strcspn(p, ",");
        if (len == 0 || len >= sizeof(item))
            return -EINVAL;
        memcpy(item, p, len);
        item[len] = '\0';
        u64 v;
        if (kstrtou64(item, 0, &v) != 0)
            return -EINVAL;
        if (fn && fn(n, v, arg) != 0)
            break;
        n++;
        p += len;
        if (*p == ',')
            p++;
    }
    return n;
}

struct osal_nid_out {
    u32 *nids;
    u32 max;
};
static int osal_store_nid(int index, u64 value, void *arg)
{
    struct osal_nid_out *o = (struct osal_nid_out *)arg;
    if ((u32)index < o->max && o->nids)
        o->nids[index] = (u32)value;
    return 0;
}
int dbl_get_ai_nid(u32 dev_id, u32 *nids, u32 max)
{
    (void)dev_id;  // one NUMA description for every device
    struct osal_nid_out o = {nids, max};
    int n = osal_parse_list(ai_nids, osal_store_nid, &o);
    return n < 0 ? 0 : n;
}
EXPORT_SYMBOL(dbl_get_ai_nid);

struct osal_free_find {
    int nid;
    u64 bytes;
};
static int osal_find_free(int index, u64 value, void *arg)
{
    struct osal_free_find *f = (struct osal_free_find *)arg;
    if (index == f->nid) {
        f->bytes = value;
        return 1;
    }
    return 0;
}
u64 osal_get_nid_free_size(int nid)
{
    struct osal_free_find f = {nid, 0};
    if (nid < 0)
        return 0;
    osal_parse_list(nid_free_size, osal_find_free, &f);
    return f.bytes;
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
// The kernel layer has no IOMMU yet: mapping calls refuse.
int osal_iommu_map(void *domain, unsigned long iova, u64 paddr, unsigned long size, int prot)
{
    (void)domain;
    (void)prot;
    pr_err("osal: iommu_map iova:%lx pa:%llx size:%lx: no IOMMU\n", iova, (unsigned long long)paddr, size);
    return -ENODEV;
}
EXPORT_SYMBOL(osal_iommu_map);
unsigned long osal_iommu_unmap(void *domain, unsigned long iova, unsigned long size)
{
    (void)domain;
    (void)iova;
    (void)size;
    return 0;
}
EXPORT_SYMBOL(osal_iommu_unmap);
int osal_svm_get_pasid(int pid, int dev_id)
{
    pr_err("osal: svm_get_pasid pid:%d dev:%d: no SVM\n", pid, dev_id);
    return -ENODEV;
}
EXPORT_SYMBOL(osal_svm_get_pasid);
void *osal_svm_get_dvpp_smmu_domain(unsigned int index)
{
    (void)index;
    return NULL;
}
EXPORT_SYMBOL(osal_svm_get_dvpp_smmu_domain);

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
    return 0;
}
static void __exit quintrel_exit(void)
{
    quintrel_irq_release_all();
    quintrel_dev_exit();
    quintrel_proc_exit();
    memset(g_mem_record_info, 0, sizeof(g_mem_record_info));
    g_mem_record_idx = 0;
}
module_init(quintrel_init);
module_exit(quintrel_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("operating-system abstraction of the media modules");
