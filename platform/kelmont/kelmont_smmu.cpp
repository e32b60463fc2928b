// The accelerator's two SMMU cores per instance and the binding of a
// process's address space to them: one PASID per core, programmed into
// the engine as substream words, dropped when the address space ends.
#include <linux/err.h>
#include <linux/io.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/sched.h>
#include <linux/sched/mm.h>
#include <linux/slab.h>

#include "kelmont_internal.h"

// Creates the SMMU cores from the device tree, enables shared virtual addressing on them, and
// binds a process to them when it opens the node. A binding is one list node per process and
// instance, found again by pid on a later open and removed by an mmu notifier when the address
// space ends. pid_mutex guards the owner pids, the list heads and the lists. A listed node is
// unlinked under the mutex, then unbound and freed outside it. The cores must outlast the handles
// bound to them.
DEFINE_MUTEX(pid_mutex);
// Zero means the instance is free. Bind sets it; release and a bind that fails after claiming
// clear it.
pid_t kelmont_owner_pid[KELMONT_DEV_NUM];
// Lets a notifier reach the list by index without holding a pointer to the device record. NULL
// once the instance is gone.
static struct list_head *kelmont_proc_lists[KELMONT_DEV_NUM];

static const char *const kelmont_smmu_compat[KELMONT_DEV_NUM] = {"pellary,kelmont,smmu", "pellary,kelmont,smmu,p1"};
// Each instance's cores sit on a bus of their own that carries the
// platform bus's IOMMU operations; registered at the first probe, gone
// again at remove.
static struct bus_type kelmont_smmu_bus[KELMONT_DEV_NUM] = {{"kelmont-smmu-bus", NULL, NULL},
                                                           {"kelmont-smmu-bus-p1", NULL, NULL}};
static bool kelmont_smmu_bus_registered[KELMONT_DEV_NUM];
// Two registers per core, both given the same substream word.
static const u32 kelmont_ssid_reg[KELMONT_SMMU_NUM][2] = {{0xB14, 0xB08}, {0xC14, 0xC08}};

// ---------------------------------------------------------------- cores
static void kelmont_smmu_release(struct device *dev)
{
    struct kelmont_smmu_core *core = container_of(dev, struct kelmont_smmu_core, dev);
    of_node_put(core->np);
    kfree(core);
}

// Accepts a core at any stage of its setup, NULL included. A non-NULL domain must be an attached
// one, so init frees and clears a domain that never got attached before calling this. SVA is
// disabled before IOPF, the reverse of how they were enabled.
static void kelmont_smmu_core_teardown(struct kelmont_smmu_core *core)
{
    if (!core)
        return;
    if (core->domain) {
        iommu_detach_group(core->domain, core->group);
        iommu_domain_free(core->domain);
        core->domain = NULL;
    }
    if (iommu_dev_feature_enabled(&core->dev, IOMMU_DEV_FEAT_SVA) &&
        iommu_dev_disable_feature(&core->dev, IOMMU_DEV_FEAT_SVA) != 0)
        kelmont_err("failed to disable sva feature");
    if (iommu_dev_feature_enabled(&core->dev, IOMMU_DEV_FEAT_IOPF) &&
        iommu_dev_disable_feature(&core->dev, IOMMU_DEV_FEAT_IOPF) != 0)
        kelmont_err("failed to disable iopf feature");
    if (core->group) {
        iommu_group_put(core->group);
        core->group = NULL;
    }
    if (core->registered)
        device_unregister(&core->dev);  // the release callback frees it
    else
        kelmont_smmu_release(&core->dev);
}

// Takes over the caller's reference on np: the core's release callback drops it, or this function
// does if the core can't be allocated. The core enters kdev->smmu only when complete, so
// kelmont_destroy_smmu_device doesn't free a failed one a second time.
static int kelmont_smmu_core_init(struct kelmont_dev *kdev, struct device_node *np, int idx)
{
    struct kelmont_smmu_core *core = (struct kelmont_smmu_core *)kzalloc(sizeof(*core), GFP_KERNEL);
    if (!core) {
        kelmont_err("Allocate smmu core device %d memory failed", idx);
        of_node_put(np);
        return -ENOMEM;
    }
    struct bus_type *bus = &kelmont_smmu_bus[kdev->devid];
    core->np = np;
    core->idx = idx;
    device_initialize(&core->dev);
    core->dev.parent = &kdev->pdev->dev;
    core->dev.of_node = np;
    core->dev.bus = bus;
    core->dev.release = kelmont_smmu_release;
    if (dev_set_name(&core->dev, "kelmont_smmu_p%u_%d", kdev->devid, idx) != 0) {
        kelmont_err("sprintf_s failed!");
        kelmont_smmu_core_teardown(core);
        return -1;
    }
    if (device_add(&core->dev) != 0) {
        kelmont_smmu_core_teardown(core);
        return -1;
    }
    core->registered = true;
    // The node's iommus reference gives the core its stream ids; the SMMU
    // probes it and puts it in a group of its own.
    if (of_dma_configure(&core->dev, np, true) != 0) {
        kelmont_err("failed to configure dma for %s", dev_name(&core->dev));
        kelmont_smmu_core_teardown(core);
        return -1;
    }
    core->group = iommu_group_get(&core->dev);
    core->domain = iommu_domain_alloc(bus);
    struct iommu_fwspec *fwspec = dev_iommu_fwspec_get(&core->dev);
    if (!core->group || !core->domain || !fwspec || fwspec->num_ids == 0) {
        if (core->domain) {
            iommu_domain_free(core->domain);
            core->domain = NULL;
        }
        kelmont_smmu_core_teardown(core);
        return -EIO;
    }
    core->sid = fwspec->ids[0];
    if (iommu_attach_group(core->domain, core->group) != 0) {
        iommu_domain_free(core->domain);
        core->domain = NULL;
        kelmont_smmu_core_teardown(core);
        return -1;
    }
    if (iommu_dev_enable_feature(&core->dev, IOMMU_DEV_FEAT_IOPF) != 0) {
        kelmont_err("failed to enable iopf feature");
        kelmont_smmu_core_teardown(core);
        return -1;
    }
    if (iommu_dev_enable_feature(&core->dev, IOMMU_DEV_FEAT_SVA) != 0) {
        kelmont_err("failed to enable sva feature");
        kelmont_smmu_core_teardown(core);
        return -1;
    }
    kdev->smmu[idx] = core;
    return 0;
}

static void kelmont_smmu_bus_exit(u32 devid)
{
    if (!kelmont_smmu_bus_registered[devid])
        return;
    bus_unregister(&kelmont_smmu_bus[devid]);
    kelmont_smmu_bus_registered[devid] = false;
}

// The platform device's IOMMU operations become those of the instance's
// core bus, so the cores are probed by the SMMU that serves the module.
static int kelmont_smmu_bus_init(struct kelmont_dev *kdev)
{
    u32 devid = kdev->devid;
    struct bus_type *pbus = kdev->pdev->dev.bus;
    struct bus_type *bus = &kelmont_smmu_bus[devid];
    if (!pbus) {
        kelmont_err("module_dev bus is NULL!");
        goto fail;
    }
    if (!pbus->iommu_ops) {
        kelmont_err("module device does not have iommu operation");
        goto fail;
    }
    if (kelmont_smmu_bus_registered[devid])
        return 0;
    if (bus_register(bus) != 0) {
        kelmont_err("cannot register smmu bus for %s", bus->name);
        goto fail;
    }
    // Marked before the operations are set, so that kelmont_smmu_bus_exit unregisters the bus if
    // that step fails.
    kelmont_smmu_bus_registered[devid] = true;
    if (bus_set_iommu(bus, pbus->iommu_ops) != 0) {
        kelmont_err("failed to call bus_set_iommu for %s", bus->name);
        kelmont_smmu_bus_exit(devid);
        goto fail;
    }
    return 0;
fail:
    kelmont_err("smmu module dev init failed!");
    return -1;
}

int kelmont_create_smmu_device(struct kelmont_dev *kdev)
{
    struct device_node *np = NULL;
    int idx = 0;
    if (kelmont_smmu_bus_init(kdev) != 0)
        return -1;
    // of_find_compatible_node drops the reference on the node it is given and returns the next
    // with one held. The core therefore gets a reference of its own, and leaving the loop early
    // has to put np. A third match, at idx 2, is refused.
    while ((np = of_find_compatible_node(np, NULL, kelmont_smmu_compat[kdev->devid])) != NULL) {
        if (idx >= (int)KELMONT_SMMU_NUM) {
            kelmont_err("smmu idx is over range!");
            of_node_put(np);
            kelmont_destroy_smmu_device(kdev);
            return -1;
        }
        int ret = kelmont_smmu_core_init(kdev, of_node_get(np), idx);
        if (ret != 0) {
            of_node_put(np);
            kelmont_destroy_smmu_device(kdev);
            return ret;
        }
        idx++;
    }
    if (idx == 0) {
        kelmont_err("no smmu node for %s", kelmont_smmu_compat[kdev->devid]);
        kelmont_smmu_bus_exit(kdev->devid);
        return -1;
    }
    // The list is published only once the cores are ready; after an earlier failure, destroy
    // doesn't find this list registered and skips the bindings.
    INIT_LIST_HEAD(&kdev->proc_list);
    mutex_lock(&pid_mutex);
    kelmont_proc_lists[kdev->devid] = &kdev->proc_list;
    mutex_unlock(&pid_mutex);
    return 0;
}

static void kelmont_proc_node_unbind(struct kelmont_proc_node *n)
{
    for (u32 i = 0; i < KELMONT_SMMU_NUM; i++) {
        if (n->sva[i])
            iommu_sva_unbind_device(n->sva[i]);
        n->sva[i] = NULL;
    }
}

void kelmont_destroy_smmu_device(struct kelmont_dev *kdev)
{
    // The processes still bound lose their binding with the instance.
    LIST_HEAD(gone);
    // Taking the whole list under the mutex makes this function sole owner of the nodes: a
    // notifier that comes later finds no head and returns.
    mutex_lock(&pid_mutex);
    if (kelmont_proc_lists[kdev->devid] == &kdev->proc_list) {
        list_splice_init(&kdev->proc_list, &gone);
        kelmont_proc_lists[kdev->devid] = NULL;
    }
    mutex_unlock(&pid_mutex);
    struct kelmont_proc_node *n, *tmp;
    list_for_each_entry_safe(n, tmp, &gone, node) {
        list_del(&n->node);
        kelmont_proc_node_unbind(n);
        if (n->mn)
            mmu_notifier_put(n->mn);
        kfree(n);
    }
    // The handles were dropped above, before the cores lose their SVA feature and are freed.
    for (int i = KELMONT_SMMU_NUM - 1; i >= 0; i--) {
        kelmont_smmu_core_teardown(kdev->smmu[i]);
        kdev->smmu[i] = NULL;
    }
    kelmont_smmu_bus_exit(kdev->devid);
}

// ---------------------------------------------------------------- notifier
struct kelmont_mn {
    struct mmu_notifier mn;
    u32 devid;
};

// Called when the address space is torn down, even if the process never closed the node. Whoever
// unlinks a node owns it, so after the unlock no other path can unbind or free it.
// mmu_notifier_put gives back the reference taken in bind, which leads to kelmont_mn_free.
static void kelmont_mn_release(struct mmu_notifier *mn, struct mm_struct *mm)
{
    u32 devid = container_of(mn, struct kelmont_mn, mn)->devid;
    kelmont_info("kelmont notifier devid %u", devid);
    struct kelmont_proc_node *found = NULL, *n;
    mutex_lock(&pid_mutex);
    struct list_head *head = kelmont_proc_lists[devid];
    if (!head) {
        mutex_unlock(&pid_mutex);
        kelmont_err("kelmont_dev input is NULL!");
        return;
    }
    list_for_each_entry(n, head, node)
        if (n->mm == mm) {
            found = n;
            list_del(&n->node);
            break;
        }
    mutex_unlock(&pid_mutex);
    if (!found)
        return;
    kelmont_proc_node_unbind(found);
    mmu_notifier_put(found->mn);
    kfree(found);
}

static struct mmu_notifier *kelmont_mn_alloc(struct mm_struct *mm, u32 devid)
{
    (void)mm;
    struct kelmont_mn *k = (struct kelmont_mn *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return (struct mmu_notifier *)ERR_PTR(-ENOMEM);
    k->devid = devid;
    return &k->mn;
}
// The allocation callback receives only the mm, so each instance has a function that supplies its
// devid.
static struct mmu_notifier *kelmont_mn_alloc0(struct mm_struct *mm) { return kelmont_mn_alloc(mm, 0); }
static struct mmu_notifier *kelmont_mn_alloc1(struct mm_struct *mm) { return kelmont_mn_alloc(mm, 1); }
static void kelmont_mn_free(struct mmu_notifier *mn) { kfree(container_of(mn, struct kelmont_mn, mn)); }

// One table per instance, because an existing notifier is matched by mm and table. A process that
// binds to both instances thus gets two notifiers with different devids.
static const struct mmu_notifier_ops kelmont_mn_ops[KELMONT_DEV_NUM] = {
    {kelmont_mn_release, kelmont_mn_alloc0, kelmont_mn_free},
    {kelmont_mn_release, kelmont_mn_alloc1, kelmont_mn_free},
};

// ---------------------------------------------------------------- binding
static void kelmont_program_ssid(struct kelmont_dev *kdev, const struct kelmont_proc_node *n)
{
    for (u32 c = 0; c < KELMONT_SMMU_NUM; c++)
        for (u32 r = 0; r < 2; r++) {
            wmb();
            writel(n->ssid[c], (u8 __iomem *)kdev->smmu_ctrl + kelmont_ssid_reg[c][r]);
        }
    kelmont_info("reset smmuid");
}

// Caller holds pid_mutex. The pid is the thread group id, so the threads of a process share one
// node.
static struct kelmont_proc_node *kelmont_find_node_locked(struct kelmont_dev *kdev, u32 pid)
{
    struct kelmont_proc_node *n;
    list_for_each_entry(n, &kdev->proc_list, node)
        if (n->pid == pid)
            return n;
    return NULL;
}

// Takes pid_mutex itself, so callers must have dropped it.
static void kelmont_clear_owner(u32 devid)
{
    mutex_lock(&pid_mutex);
    kelmont_owner_pid[devid] = 0;
    mutex_unlock(&pid_mutex);
}

// Fills slot c only on success; slots bound earlier stay in n for the caller to unbind.
static int kelmont_set_smmu(struct kelmont_dev *kdev, struct kelmont_proc_node *n, u32 c)
{
    struct kelmont_smmu_core *core = kdev->smmu[c];
    if (!core) {
        kelmont_err("smmu_core_dev_stru is NULL");
        return -1;
    }
    struct iommu_sva *h = iommu_sva_bind_device(&core->dev, current->mm, NULL);
    if (IS_ERR_OR_NULL(h)) {
        kelmont_err("failed to bind device");
        return -1;
    }
    u32 pasid = iommu_sva_get_pasid(h);
    n->sva[c] = h;
    n->pasid[c] = pasid;
    // The PASID goes above the low 16 bits, which hold the stream id: PASID 5 with stream id 0x20
    // gives 0x50020.
    n->ssid[c] = pasid << 16 | core->sid;
    core->last_bind = h;
    kelmont_info("Set smmu %u success!", c);
    return 0;
}

int kelmont_bind_process(struct kelmont_dev *kdev)
{
    u32 devid = kdev->devid;
    u32 pid = (u32)current->tgid;
    mutex_lock(&pid_mutex);
    // Any owner blocks the open, even the same process.
    if (kelmont_owner_pid[devid] != 0) {
        kelmont_err("kelmont dev %u is already inited, pid %d", devid, kelmont_owner_pid[devid]);
        mutex_unlock(&pid_mutex);
        return -EFAULT;
    }
    // Claiming the instance before the mutex is dropped keeps other openers out during the binding
    // below, so each failure from here on has to clear the owner.
    kelmont_owner_pid[devid] = (pid_t)pid;
    struct kelmont_proc_node *n = kelmont_find_node_locked(kdev, pid);
    // The process was bound by an earlier open. Its handles still hold, but another owner may have
    // overwritten the registers since, so the words are written again.
    if (n) {
        kelmont_program_ssid(kdev, n);
        mutex_unlock(&pid_mutex);
        kelmont_info("All smmu are set success!");
        return 0;
    }
    mutex_unlock(&pid_mutex);

    n = (struct kelmont_proc_node *)kzalloc(sizeof(*n), GFP_KERNEL);
    if (!n) {
        kelmont_err("register engine kzalloc fail");
        kelmont_err("set_pid_node failed");
        kelmont_clear_owner(devid);
        return -ENOMEM;
    }
    // A kernel thread has no address space to bind.
    if (!current->mm) {
        kelmont_err("current mm is invalid !");
        kelmont_err("set smmu %u failed!", 0U);
        kfree(n);
        kelmont_clear_owner(devid);
        return -1;
    }
    for (u32 c = 0; c < KELMONT_SMMU_NUM; c++) {
        if (kelmont_set_smmu(kdev, n, c) != 0) {
            kelmont_err("set smmu %u failed!", c);
            // Slots not reached are still NULL from kzalloc, so a failure at core 1 unbinds core 0
            // only.
            kelmont_proc_node_unbind(n);
            kfree(n);
            kelmont_clear_owner(devid);
            return -1;
        }
    }
    n->pid = pid;
    n->mm = current->mm;
    mutex_lock(&pid_mutex);
    list_add_tail(&n->node, &kdev->proc_list);
    mutex_unlock(&pid_mutex);
    // mmu_notifier_get_locked requires the mmap lock held for writing.
    mmap_write_lock(current->mm);
    struct mmu_notifier *mn = mmu_notifier_get_locked(&kelmont_mn_ops[devid], current->mm);
    mmap_write_unlock(current->mm);
    if (IS_ERR_OR_NULL(mn)) {
        kelmont_err("mmu_notifier_get null");
        // The node is already listed, so it is unlinked first, and the owner is cleared in the
        // same critical section.
        mutex_lock(&pid_mutex);
        list_del(&n->node);
        kelmont_owner_pid[devid] = 0;
        mutex_unlock(&pid_mutex);
        kelmont_proc_node_unbind(n);
        kfree(n);
        return -1;
    }
    n->mn = mn;
    // The engine gets the new words only after the last step that can fail.
    kelmont_program_ssid(kdev, n);
    kelmont_info("All smmu are set success!");
    return 0;
}
