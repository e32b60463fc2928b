// The media SMMUs. Own mode: each SMMU of the description becomes a device
// on the media SMMU bus (served by the platform's SMMU driver), attached
// to a domain of its own with shared virtual addressing, after its global
// bypass and clock are set up. SVM mode (chip types 4 to 6): the SVM
// service owns the SMMUs and answers their count, domains and PASIDs.
// Processes are bound for the engines through slots 0 and 2.
#include <linux/acpi.h>
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/iommu.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/platform_device.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "kaspind_internal.h"

// Brings up the media SMMUs and answers for their count, domains and process bindings. smmu_init
// or smmu_init_acpi registers the bus once, builds a device with group, domain and shared virtual
// addressing, and then programs the hardware, taking the device down again if that fails. Binding
// walks g_dvpp_smmus from index 0 and fails on an empty slot, so the slots have to be filled
// without gaps. In own mode the count is what set_smmu_num stored; in SVM mode it is probed and
// kept until smmu_exit. Nothing here locks the array, so callers must keep setup and teardown
// apart from binding.
struct dvpp_smmu_device {
    u32 id;
    // The first stream id of the device's firmware spec, known only after its DMA has been
    // configured.
    u32 sid;
    u32 smmu_id;
    struct device dev;
    // Holds the reference taken by iommu_group_get until smmu_dev_free puts it.
    struct iommu_group *group;
    struct iommu_domain *domain;
};

static struct bus_type g_dvpp_smmu_bus = {"dvpp-smmu-bus", NULL, NULL};
static bool g_smmu_bus_registered;
// An empty slot means that the SMMU isn't set up or is already torn down.
static struct dvpp_smmu_device *g_dvpp_smmus[DVPP_SMMU_MAX];
static u32 g_smmu_num;
static u32 g_dvpp_smmu_inited;
// Set once the SVM count in g_smmu_num is valid; a count of 0 is kept like any other.
static bool g_svm_num_taken;

#define SMMU_GBPA_OFFSET 0x44
#define SMMU_GBPA_BYPASS 0x1000u
#define SUBCTRL_SMMU_CLK_EN 0x300
#define SUBCTRL_SMMU_CLK_ST 0x5300
#define SMMU_HAL_POLLS 100
#define SMMU_HAL_WRITES 4
#define SMMU_BIND_TRIES 10

static bool svm_mode(u32 chip_type) { return chip_type == 4 || chip_type == 5 || chip_type == 6; }

void set_smmu_num(u32 num) { g_smmu_num = num; }

u32 get_smmu_num(void)
{
    u32 chip_type = 0;
    // Without a chip type the last stored count is the answer, which is 0 before anything has set
    // it.
    if (dvpp_get_chip_type(&chip_type) != 0) {
        COMM_LOG(3, "check function ckfn_sys_get_chip_type fail");
        return g_smmu_num;
    }
    if (!svm_mode(chip_type))
        return g_smmu_num;
    // The acquire pairs with the release store below: whoever sees the flag set also sees the
    // count. Two first callers may both probe, and each then stores its own result.
    if (!__atomic_load_n(&g_svm_num_taken, __ATOMIC_ACQUIRE)) {
        u32 n = 0;
        // The count is the index of the first missing domain: with domains at 0 and 1 and none at
        // 2 it is 2. A domain behind a gap wouldn't be counted.
        while (n < DVPP_SMMU_MAX && osal_svm_get_dvpp_smmu_domain(n))
            n++;
        g_smmu_num = n;
        __atomic_store_n(&g_svm_num_taken, true, __ATOMIC_RELEASE);
        COMM_LOG(6, "g_smmu_num:%u", n);
    }
    return g_smmu_num;
}

// Callers have to tell two failures apart: an all-ones pointer when the chip type can't be read,
// and null when an own-mode index has no device. In SVM mode the index goes to the service
// unchecked.
void *get_smmu_domain(u32 index)
{
    u32 chip_type = 0;
    if (dvpp_get_chip_type(&chip_type) != 0) {
        COMM_LOG(3, "check function ckfn_sys_get_chip_type fail");
        return (void *)~0ul;
    }
    if (svm_mode(chip_type))
        return osal_svm_get_dvpp_smmu_domain(index);
    if (index >= DVPP_SMMU_MAX || !g_dvpp_smmus[index])
        return nullptr;
    return g_dvpp_smmus[index]->domain;
}

// ---------------------------------------------------------------- hardware
// Writes `val` to `reg` and polls `st` until `done` holds, up to 100 reads
// 1 us apart, the write repeated up to 4 times; the last value read.
static bool write_and_poll(void __iomem *reg, u32 val, void __iomem *st, bool (*done)(u32), u32 *last)
{
    // At worst this spins through 400 polls, about 400 us plus the register accesses, before it
    // gives up.
    for (int w = 0; w < SMMU_HAL_WRITES; w++) {
        writel(val, reg);
        for (int p = 0; p < SMMU_HAL_POLLS; p++) {
            *last = readl(st);
            // The status is read before the first delay, so hardware that is ready at once costs
            // no wait. On failure `last` keeps the final value for the caller's log line.
            if (done(*last))
                return true;
            udelay(1);
        }
    }
    return false;
}
// The whole register must read back as 0x1000; one further bit set keeps the poll going.
static bool gbpa_done(u32 v) { return v == SMMU_GBPA_BYPASS; }
static bool clk_done(u32 v) { return (v & 1u) != 0; }

// Needs both the SMMU's registers and those of its subsystem controller mapped. Bypass is set
// first and the clock enabled second; a failure in either returns -1 and leaves it to the caller
// to remove the device.
int smmu_hal_init(struct dvpp_module_info *entry)
{
    if (!entry || !entry->reg_base[0] || !entry->subctrl_base) {
        COMM_LOG(3, "smmu info is null");
        return -1;
    }
    void __iomem *base = (void __iomem *)(uintptr_t)entry->reg_base[0];
    void __iomem *ctl = (void __iomem *)(uintptr_t)entry->subctrl_base;
    u32 last = 0;
    if (!write_and_poll((u8 __iomem *)base + SMMU_GBPA_OFFSET, SMMU_GBPA_BYPASS, (u8 __iomem *)base + SMMU_GBPA_OFFSET,
                        gbpa_done, &last)) {
        COMM_LOG(3, "write smmu_%u gbpa reg fail. reg_name:SMMU_GBPA cur_val:0x%x timestamp:%llu", entry->smmu_id,
                 last, (unsigned long long)get_virtual_time_by_msec());
        return -1;
    }
    // A failed read leaves 0 here, and the clock step below is then carried out.
    u32 chip_type = 0;
    (void)dvpp_get_chip_type(&chip_type);
    // Chip type 3 goes without the clock step; the && keeps its registers from being touched.
    if (chip_type != 3 &&
        !write_and_poll((u8 __iomem *)ctl + SUBCTRL_SMMU_CLK_EN, 1, (u8 __iomem *)ctl + SUBCTRL_SMMU_CLK_ST,
                        clk_done, &last)) {
        COMM_LOG(3, "enable smmu_%u clock fail. reg_name:SMMU_CLK_ST cur_val:0x%x timestamp:%llu", entry->smmu_id, last,
                 (unsigned long long)get_virtual_time_by_msec());
        return -1;
    }
    COMM_LOG(5, "smmu_%u hal init success", entry->smmu_id);
    return 0;
}

// ---------------------------------------------------------------- devices
static void smmu_device_release(struct device *dev) { (void)dev; }

// Runs for each SMMU but registers only once, so the IOMMU operations of the first caller stay in
// force for all of them.
static int smmu_bus_init(const struct iommu_ops *ops)
{
    if (g_smmu_bus_registered)
        return 0;
    int ret = bus_register(&g_dvpp_smmu_bus);
    if (ret != 0) {
        COMM_LOG(3, "register dvpp_smmu_bus err=%d", ret);
        return -1;
    }
    // The operations must be on the bus before a device is added, or the devices would get no
    // IOMMU group. On failure the bus is unregistered again, so a later call can start afresh.
    ret = bus_set_iommu(&g_dvpp_smmu_bus, ops);
    if (ret != 0) {
        COMM_LOG(3, "set iommu for dvpp_smmu_bus err=%d", ret);
        bus_unregister(&g_dvpp_smmu_bus);
        return -1;
    }
    g_smmu_bus_registered = true;
    return 0;
}

static void smmu_bus_exit(void)
{
    if (!g_smmu_bus_registered)
        return;
    bus_unregister(&g_dvpp_smmu_bus);
    // Clearing the flag makes a second call do nothing and lets a later setup register the bus
    // again.
    g_smmu_bus_registered = false;
}

// Must follow the DMA configuration, which fills in the firmware spec. Only the first id is used,
// even if the spec has more.
int smmu_dev_get_sid(struct dvpp_smmu_device *s)
{
    struct iommu_fwspec *fw = dev_iommu_fwspec_get(&s->dev);
    if (!fw || fw->num_ids == 0) {
        COMM_LOG(3, "iommu_fwspec is NULL!");
        return -1;
    }
    s->sid = fw->ids[0];
    return 0;
}

// Tears one device down from whatever it reached.
static void smmu_dev_free(struct dvpp_smmu_device *s, bool registered)
{
    // The order is the reverse of the setup: the group leaves the domain before the domain is
    // freed, the feature goes off while the device still exists, and the memory goes last.
    if (s->domain) {
        if (s->group)
            iommu_detach_group(s->domain, s->group);
        iommu_domain_free(s->domain);
    }
    // Asked first because a setup that failed early never enabled the feature.
    if (iommu_dev_feature_enabled(&s->dev, IOMMU_DEV_FEAT_SVA))
        iommu_dev_disable_feature(&s->dev, IOMMU_DEV_FEAT_SVA);
    if (s->group)
        iommu_group_put(s->group);
    // False only when device_add or the naming before it failed, when there is nothing to
    // unregister.
    if (registered)
        device_unregister(&s->dev);
    kfree(s);
}

void smmu_dev_exit(u32 index)
{
    if (index >= DVPP_SMMU_MAX || !g_dvpp_smmus[index])
        return;
    COMM_LOG(5, "dvpp_smmu%u dev exit", index);
    struct dvpp_smmu_device *s = g_dvpp_smmus[index];
    // The slot is emptied before the teardown starts, so a lookup by index no longer finds a
    // device that is being taken apart.
    g_dvpp_smmus[index] = nullptr;
    smmu_dev_free(s, true);
}

// Registers the device, configures its DMA from its firmware node, and
// gives it a domain of its own with shared virtual addressing.
static int smmu_dev_init(struct dvpp_module_info *entry, struct device *parent, u32 index, u32 id,
                         struct device_node *np, bool acpi)
{
    // The zeroed memory matters: smmu_dev_free tells from null group and domain pointers how far
    // the setup got.
    struct dvpp_smmu_device *s = (struct dvpp_smmu_device *)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s) {
        COMM_LOG(3, "alloc dvpp_smmu_device fail");
        return -1;
    }
    s->id = id;
    s->smmu_id = entry->smmu_id;
    device_initialize(&s->dev);
    s->dev.parent = parent;
    s->dev.bus = &g_dvpp_smmu_bus;
    s->dev.of_node = np;
    s->dev.release = smmu_device_release;
    // The ACPI path sets the generic firmware node as well, while the device tree path relies on
    // of_node alone.
    if (acpi)
        s->dev.fwnode = np ? &np->fwnode : nullptr;
    int ret = dev_set_name(&s->dev, "dvpp_smmu%u", index);
    if (ret == 0)
        ret = device_add(&s->dev);
    if (ret != 0) {
        COMM_LOG(3, "dvpp_smmu%u register device err=%d", index, ret);
        smmu_dev_free(s, false);
        return -1;
    }
    ret = acpi ? acpi_dma_configure(&s->dev, DEV_DMA_COHERENT) : of_dma_configure(&s->dev, np, true);
    if (ret != 0) {
        if (acpi)
            COMM_LOG(3, "dvpp_smmu%u acpi_dma_configure device err=%d", index, ret);
        else
            COMM_LOG(3, "dvpp_smmu%u of_dma_configure device err=%d", index, ret);
        smmu_dev_free(s, true);
        return -1;
    }
    if (smmu_dev_get_sid(s) != 0) {
        smmu_dev_free(s, true);
        return -1;
    }
    if (acpi)
        COMM_LOG(7, "smmu_%d, sid is %u", (int)index, s->sid);
    // A group exists only if the IOMMU driver has accepted the device, so a null here means the
    // configuration above didn't reach it.
    s->group = iommu_group_get(&s->dev);
    if (!s->group) {
        COMM_LOG(3, "dvpp_smmu%u iommu_group_get err=%d", index, -ENODEV);
        smmu_dev_free(s, true);
        return -1;
    }
    s->domain = iommu_domain_alloc(&g_dvpp_smmu_bus);
    // A failed allocation is folded into the same error path as -ENOMEM.
    ret = s->domain ? iommu_attach_group(s->domain, s->group) : -ENOMEM;
    if (ret != 0) {
        COMM_LOG(3, "dvpp_smmu%u iommu_attach_group err=%d", index, ret);
        // The domain is freed and cleared here because smmu_dev_free would otherwise detach a
        // group that was never attached.
        if (s->domain) {
            iommu_domain_free(s->domain);
            s->domain = nullptr;
        }
        smmu_dev_free(s, true);
        return -1;
    }
    ret = iommu_dev_enable_feature(&s->dev, IOMMU_DEV_FEAT_SVA);
    if (ret != 0) {
        COMM_LOG(3, "dvpp_smmu%u enable sva err=%d", index, ret);
        smmu_dev_free(s, true);
        return -1;
    }
    // The device becomes visible to binding only now, when everything that smmu_dev_exit undoes is
    // in place.
    g_dvpp_smmus[index] = s;
    COMM_LOG(5, "dvpp_smmu%u init succ, sid=0x%X", index, s->sid);
    return 0;
}

// Device tree setup of one SMMU. It borrows the IOMMU operations from the platform device's bus,
// so that device must already sit behind an IOMMU driver.
int smmu_init(struct dvpp_module_info *entry, struct platform_device *pdev, u32 index, struct device_node *node)
{
    if (!pdev || !pdev->dev.of_node) {
        COMM_LOG(3, "platform device %px invalid", (void *)pdev);
        return -1;
    }
    if (!pdev->dev.bus || !pdev->dev.bus->iommu_ops) {
        COMM_LOG(3, "platform device bus is null");
        return -1;
    }
    if (smmu_bus_init(pdev->dev.bus->iommu_ops) != 0) {
        COMM_LOG(3, "init dvpp_smmu_bus err=%d", -1);
        return -1;
    }
    // The three tests run in order. If the hardware step fails, the comma expression removes the
    // device just stored and still yields true, so the error branch is taken.
    if (index >= DVPP_SMMU_MAX || smmu_dev_init(entry, &pdev->dev, index, entry->smmu_id, node, false) != 0 ||
        (smmu_hal_init(entry) != 0 && (smmu_dev_exit(index), true))) {
        COMM_LOG(3, "init dvpp_smmu%d fail", (int)index);
        // A failure here undoes the whole set: when index 2 fails, 0 and 1 go too and the bus
        // follows. The ACPI variant keeps its earlier devices.
        for (u32 i = 0; i < index && i < DVPP_SMMU_MAX; i++)
            smmu_dev_exit(i);
        smmu_bus_exit();
        return -1;
    }
    COMM_LOG(5, "dvpp smmu %u init success", index);
    g_dvpp_smmu_inited = 1;
    return 0;
}

int smmu_init_acpi(struct dvpp_module_info *entry, struct device *dev, u32 index)
{
    if (index >= DVPP_SMMU_MAX) {
        COMM_LOG(3, "smmu core idx is %u, shouldn't bigger than %u", index, (u32)DVPP_SMMU_MAX);
        return -1;
    }
    if (!dev) {
        COMM_LOG(3, "platform device is null");
        return -1;
    }
    if (!dev->bus || !dev->bus->iommu_ops) {
        COMM_LOG(3, "smmu device bus invalid!");
        return -1;
    }
    if (smmu_bus_init(dev->bus->iommu_ops) != 0) {
        COMM_LOG(3, "smmu device bus init failed!");
        return -1;
    }
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev || !adev->node) {
        COMM_LOG(3, "ACPI_COMPANION failed!");
        smmu_bus_exit();
        return -1;
    }
    // The firmware node of the SMMU is the companion's last child, else
    // the companion itself.
    struct device_node *np = adev->node, *last = nullptr, *child;
    for_each_child_of_node(adev->node, child)
        last = child;
    if (last)
        np = last;
    // Here the index also serves as the device id, where the device tree path passes
    // entry->smmu_id.
    if (smmu_dev_init(entry, dev, index, index, np, true) != 0 ||
        (smmu_hal_init(entry) != 0 && (smmu_dev_exit(index), true))) {
        COMM_LOG(3, "init dvpp_smmu%u fail", index);
        // Earlier SMMUs stay; the bus goes only when none is left.
        bool any = false;
        for (u32 i = 0; i < DVPP_SMMU_MAX; i++)
            any = any || g_dvpp_smmus[i];
        if (!any)
            smmu_bus_exit();
        return -1;
    }
    COMM_LOG(5, "dvpp smmu init success");
    g_dvpp_smmu_inited = 1;
    return 0;
}

// Only switches shared virtual addressing off; devices, domains and the bus stay, unlike in
// smmu_exit.
void smmu_shutdown(void)
{
    u32 n = get_smmu_num();
    COMM_LOG(6, "in sys_smmu_shutdown, all the smmu num = %u.", n);
    for (u32 i = 0; i < n && i < DVPP_SMMU_MAX; i++) {
        struct dvpp_smmu_device *s = g_dvpp_smmus[i];
        if (!s) {
            COMM_LOG(3, "the %u dvpp smmu device dose not exist.", i);
            // Slots are filled from 0, so the first empty one ends the walk. In SVM mode without
            // own devices that happens right at index 0.
            break;
        }
        COMM_LOG(6, "the %u dvpp smmu device start shutdown.", i);
        if (iommu_dev_feature_enabled(&s->dev, IOMMU_DEV_FEAT_SVA))
            iommu_dev_disable_feature(&s->dev, IOMMU_DEV_FEAT_SVA);
    }
}

void smmu_exit(void)
{
    // Every device slot goes, whatever count the parse reached.
    for (u32 i = 0; i < DVPP_SMMU_MAX; i++)
        smmu_dev_exit(i);
    // The bus can go only after its devices.
    smmu_bus_exit();
    g_dvpp_smmu_inited = 0;
    g_smmu_num = 0;
    // With the flag cleared, the next get_smmu_num in SVM mode probes the domains again.
    g_svm_num_taken = false;
}

// ---------------------------------------------------------------- binding
static void unbind_entries(struct dvpp_smmu_bind_info *tmp, u32 n, struct dvpp_kiova *kiova)
{
    // Undoes the first n SMMUs of a bind. The caller passes the index that failed, so a failure at
    // 2 releases 0 and 1. The kiova pointer must be the one used for the bind, since it selects
    // between unmapping and unbinding.
    for (u32 i = 0; i < n; i++) {
        struct dvpp_smmu_device *s = g_dvpp_smmus[i];
        if (kiova) {
            if (s && s->domain)
                iommu_unmap(s->domain, kiova->iova_addr, kiova->len);
        } else if (tmp->entry[i].handle) {
            iommu_sva_unbind_device((struct iommu_sva *)(uintptr_t)tmp->entry[i].handle);
        }
    }
}

// Does one of two things on each SMMU: with a kiova it maps that range into the SMMU's domain,
// without one it binds the calling process's address space. Either all SMMUs succeed or none stays
// bound.
int smmu_bind_dvpp(struct dvpp_smmu_bind_info *info, u32 dev_id, struct dvpp_kiova *kiova)
{
    u32 n = get_smmu_num();
    if (n == 0) {
        info->num = 0;
        return 0;
    }
    if (n > DVPP_SMMU_MAX)
        n = DVPP_SMMU_MAX;
    // Results are gathered here first, so the caller's info isn't touched if a later SMMU fails.
    struct dvpp_smmu_bind_info tmp;
    memset(&tmp, 0, sizeof(tmp));
    for (u32 i = 0; i < n; i++) {
        struct dvpp_smmu_device *s = g_dvpp_smmus[i];
        if (!s) {
            COMM_LOG(3, "dev_id%d dvpp_smmu%d not init", (int)dev_id, (int)i);
            unbind_entries(&tmp, i, kiova);
            return -1;
        }
        int ret = 0;
        struct iommu_sva *h = nullptr;
        for (u32 attempt = 1;; attempt++) {
            if (kiova) {
                ret = iommu_map(s->domain, kiova->iova_addr, kiova->phy_addr, kiova->len,
                                IOMMU_READ | IOMMU_WRITE | IOMMU_CACHE | IOMMU_NOEXEC);
                COMM_LOG(6, "kiova->iova_addr 0x%llx, kiova->phy_addr 0x%llx, kiova->len %d, ret=%d",
                         (unsigned long long)kiova->iova_addr, (unsigned long long)kiova->phy_addr, (int)kiova->len,
                         ret);
            } else {
                h = iommu_sva_bind_device(&s->dev, current->mm, NULL);
                // An error pointer gives its own code, a null handle -ENODEV and a real handle 0.
                ret = IS_ERR_OR_NULL(h) ? (h ? (int)PTR_ERR(h) : -ENODEV) : 0;
            }
            // Only an interrupted call is repeated. With ten tries there are at most nine sleeps,
            // about 0.9 s per SMMU, so the caller must be able to sleep.
            if (ret != -EINTR || attempt >= SMMU_BIND_TRIES)
                break;
            COMM_LOG(4, "dev_id%d dvpp_smmu%u bind failed %u times,sleep 100ms before retry", (int)dev_id, i, attempt);
            msleep(100);
        }
        if (ret != 0) {
            COMM_LOG(3, "dev_id%d dvpp_smmu%d bind sva err=%d", (int)dev_id, (int)i, ret);
            // What this call bound goes again: the caller sees no binding.
            unbind_entries(&tmp, i, kiova);
            return -1;
        }
        tmp.entry[i].smmu_id = s->smmu_id;
        tmp.entry[i].sid = s->sid;
        // For a mapped range there is no process binding, and pasid and handle keep the 0 from the
        // memset.
        if (!kiova) {
            tmp.entry[i].pasid = iommu_sva_get_pasid(h);
            tmp.entry[i].handle = (u64)(uintptr_t)h;
        }
        COMM_LOG(5, "pid:%d bind dev_id%d dvpp_smmu%d sid:%d pasid:%d", (int)current->tgid, (int)dev_id, (int)i,
                 (int)tmp.entry[i].sid, (int)tmp.entry[i].pasid);
    }
    for (u32 i = 0; i < n; i++) {
        info->entry[i].smmu_id = tmp.entry[i].smmu_id;
        info->entry[i].sid = tmp.entry[i].sid;
        info->entry[i].pasid = tmp.entry[i].pasid;
        // With a kiova the caller's old handle value is left as it was; unbinding with the same
        // kiova never looks at it.
        if (!kiova)
            info->entry[i].handle = tmp.entry[i].handle;
    }
    info->num = n;
    return 0;
}

// Front of both modes. In SVM mode the kiova isn't used: the service is asked for the process's
// PASID instead. Errors come back as (u32)-1.
u32 dvpp_smmu_bind(struct dvpp_smmu_bind_info *info, u32 dev_id, struct dvpp_kiova *kiova)
{
    if (!info)
        return (u32)-1;
    u32 chip_type = 0;
    if (dvpp_get_chip_type(&chip_type) != 0) {
        COMM_LOG(3, "check function sys_get_chip_type fail");
        return (u32)-1;
    }
    if (!svm_mode(chip_type))
        return smmu_bind_dvpp(info, dev_id, kiova) == 0 ? 0 : (u32)-1;
    u32 n = get_smmu_num();
    int pasid[DVPP_SMMU_MAX];
    // The PASIDs are all collected before info is written, so a failure on a later SMMU leaves the
    // caller's entries unchanged.
    for (u32 i = 0; i < n && i < DVPP_SMMU_MAX; i++) {
        pasid[i] = osal_svm_get_pasid((int)current->tgid, (int)dev_id);
        if (pasid[i] < 0) {
            COMM_LOG(3, "dev_id%d dvpp_smmu%d bind sva pasid:%d", (int)dev_id, (int)i, pasid[i]);
            return (u32)-1;
        }
        COMM_LOG(5, "pid:%d bind dev_id%d dvpp_smmu%d pasid:%d", (int)current->tgid, (int)dev_id, (int)i, pasid[i]);
    }
    for (u32 i = 0; i < n && i < DVPP_SMMU_MAX; i++) {
        info->entry[i].smmu_id = i;
        info->entry[i].sid = 31;
        // No handle is stored in this mode, and dvpp_smmu_unbind returns before it would read one.
        info->entry[i].pasid = (u32)pasid[i];
    }
    info->num = n;
    return 0;
}

// Must get the info filled by the bind and the same choice of kiova or none. The handles stay in
// info afterwards, so each bind pairs with exactly one unbind.
u32 dvpp_smmu_unbind(struct dvpp_smmu_bind_info *info, struct dvpp_kiova *kiova)
{
    if (!info)
        return (u32)-1;
    u32 chip_type = 0;
    if (dvpp_get_chip_type(&chip_type) != 0) {
        COMM_LOG(3, "check function ckfn_sys_get_chip_type fail");
        return (u32)-1;
    }
    // In SVM mode the bind only asked for PASIDs and took nothing that is given back here.
    if (svm_mode(chip_type))
        return 0;
    // The count comes from the caller's info, hence the extra bound before it indexes the entries
    // and the device array.
    for (u32 i = 0; i < info->num && i < DVPP_SMMU_MAX; i++) {
        struct dvpp_smmu_device *s = g_dvpp_smmus[i];
        if (kiova) {
            // A device that has been torn down since the bind is skipped, as its domain was freed
            // with it.
            if (s && s->domain)
                iommu_unmap(s->domain, kiova->iova_addr, kiova->len);
        } else if (info->entry[i].handle) {
            iommu_sva_unbind_device((struct iommu_sva *)(uintptr_t)info->entry[i].handle);
        }
    }
    return 0;
}
