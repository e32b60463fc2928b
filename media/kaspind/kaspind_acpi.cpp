// The ACPI copy of the media device information: one "DVPP0000" device per
// probe, each saying what it is in its "engine_type" property and giving
// the ids that a device tree gives by position.
#include <linux/acpi.h>
#include <linux/io.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/string.h>

#include "kaspind_internal.h"

// Builds one device table out of separate ACPI probes. acpi_probe picks a parser from the device's
// type string; a parser that adds an entry fills the slot at module_num and counts it only after
// its last step has succeeded. Engine cores and SMMUs copy register bases out of controller and
// scheduler entries parsed earlier, and the VPC error device completes an existing VPC entry, so
// the probe order matters. The parsers share g_dvpp_acpi_device_info, which the first probe clears
// and acpi_remove unmaps and clears as a whole.
static struct dvpp_device_info g_dvpp_acpi_device_info;
// Lets only the first probe wipe the table, because later ones add to it. acpi_remove sets it back
// to false, so the next probe starts from zero again.
static bool g_acpi_info_cleared;

struct dvpp_device_info *acpi_get_device_info(void) { return &g_dvpp_acpi_device_info; }

// The subsystem id comes from the property called "dvpp_id". The pair locates a block, and the
// lookups of controllers, schedulers and VPC cores are keyed by it. If the second read fails,
// chip_id has already been written, so callers give up on any error.
int acpi_read_chip_id_and_subsys_id(struct device *dev, u32 *chip_id, u32 *subsys_id)
{
    int ret = device_property_read_u32(dev, "chip_id", chip_id);
    if (ret != 0) {
        COMM_LOG(3, "read chip id error: %d", ret);
        return -EINVAL;
    }
    ret = device_property_read_u32(dev, "dvpp_id", subsys_id);
    if (ret != 0) {
        COMM_LOG(3, "read subsys id error: %d", ret);
        return -EINVAL;
    }
    return 0;
}

// Maps the window of a two-u64 property into window `w` of the entry.
static int acpi_map_window(struct device *dev, const char *prop, struct dvpp_module_info *m, u32 w)
{
    // The property holds the physical base first and the size second, both as u64.
    u64 reg[2] = {0, 0};
    if (device_property_read_u64_array(dev, prop, reg, 2) != 0)
        return -ENODATA;
    // A size of zero is not passed to ioremap; it ends as -ENOMEM, like a failed mapping. -ENODATA
    // is kept for an unreadable property, so that callers can log the two cases apart.
    void __iomem *va = reg[1] ? ioremap(reg[0], reg[1]) : nullptr;
    if (!va)
        return -ENOMEM;
    // The window is written only once the mapping exists. A non-zero reg_base therefore means a
    // live mapping, which is what acpi_device_info_release tests before it unmaps.
    m->reg_base[w] = (u64)(uintptr_t)va;
    m->reg_phys[w] = reg[0];
    m->reg_size[w] = reg[1];
    return 0;
}

// Hands out the entry at index module_num but leaves the count alone. The caller raises it after a
// complete parse, so a device that fails half-way does not appear among the counted entries.
static struct dvpp_module_info *acpi_next_entry(struct dvpp_subsys_info *t, const char *reset)
{
    // The count has to be checked before it serves as an index: the table has 64 entries, so 63 is
    // the last usable one.
    if (device_module_num_check(t) != 0)
        return nullptr;
    struct dvpp_module_info *m = &t->module_info[t->module_num];
    if (device_module_info_init(m) != 0) {
        COMM_LOG(3, "%s", reset);
        return nullptr;
    }
    return m;
}

// Fills the part that VPC, VDEC, VENC and both JPEG engines share. Ids are read first because the
// two lookups need them, and the register window is mapped last, so an error before that point
// leaves no mapping behind.
int acpi_config_vpu_common_info(struct device *dev, struct dvpp_module_info *m)
{
    struct platform_device *pdev = to_platform_device(dev);
    if (acpi_read_chip_id_and_subsys_id(dev, &m->chip_id, &m->subsys_id) != 0)
        return -EINVAL;
    // Each row ties a property to the byte offset of the field it fills. The loop writes through a
    // u32 pointer, so a new row may only name a u32 field. Note that "smmu_flag" lands in smmu_id.
    static const struct {
        const char *prop;
        size_t off;
        const char *msg;
    } props[] = {
        {"smmu_flag", offsetof(struct dvpp_module_info, smmu_id), "read smmu_flag error: %d"},
        {"index-in-subsys", offsetof(struct dvpp_module_info, idx_in_subsys), "read idx_in_subsys error: %d"},
        {"index-in-schedule", offsetof(struct dvpp_module_info, idx_in_sche), "read index-in-schedule error: %d"},
        {"index-in-port", offsetof(struct dvpp_module_info, idx_in_port), "read index-in-port error: %d"},
        {"connect-scheduler-id", offsetof(struct dvpp_module_info, scheduler_id),
         "read connect-scheduler-id error: %d"},
    };
    for (const auto &p : props) {
        int ret = device_property_read_u32(dev, p.prop, (u32 *)((u8 *)m + p.off));
        if (ret != 0) {
            char line[96];
            // The format is picked from the table at run time, so the text is built here first and
            // then logged as a plain string.
            snprintf(line, sizeof(line), p.msg, ret);
            COMM_LOG(3, "%s", line);
            return -1;
        }
    }
    struct dvpp_device_info *info = &g_dvpp_acpi_device_info;
    // This finds only schedulers that have already been probed; a core that comes before its
    // scheduler is refused.
    struct dvpp_module_info *sche = device_get_vpu_sche(info, m->chip_id, m->subsys_id, m->scheduler_id);
    if (!sche) {
        COMM_LOG(3, "get schedule fail");
        return -1;
    }
    // Just the address is copied. The mapping still belongs to the scheduler's own window 0, which
    // is the one that gets unmapped; the same goes for subctrl_base below.
    m->sche_base = sche->sche_base;
    struct dvpp_module_info *ctl = device_get_vpu_subctl(info, m->chip_id, m->subsys_id);
    if (!ctl) {
        COMM_LOG(3, "get subctl fail");
        return -1;
    }
    m->subctrl_base = ctl->subctrl_base;
    int irq = platform_get_irq(pdev, 0);
    // Zero is refused along with the negative error codes, so the cast to u32 below sees positive
    // numbers only.
    if (irq <= 0) {
        COMM_LOG(3, "get platform irq fail,chip=%u, subsys=%u", m->chip_id, m->subsys_id);
        return -1;
    }
    m->irq = (u32)irq;
    int ret = acpi_map_window(dev, "reg", m, 0);
    if (ret == -ENODATA) {
        COMM_LOG(3, "read reginfo err");
        return -1;
    }
    if (ret != 0) {
        COMM_LOG(3, "ioremap module reg fail,chip=%u, subsys=%u", m->chip_id, m->subsys_id);
        return -1;
    }
    return 0;
}

// Serves the engines that need nothing beyond the common part: VPC, VDEC and VENC. An entry that
// fails stays outside module_num.
static int acpi_core(struct device *dev, u32 type)
{
    struct dvpp_subsys_info *t = device_subsys_info_get_by_type(&g_dvpp_acpi_device_info, type);
    struct dvpp_module_info *m = acpi_next_entry(t, "module_info init fail");
    if (!m)
        return -1;
    if (acpi_config_vpu_common_info(dev, m) != 0) {
        COMM_LOG(3, "config vpc info fail");
        return -1;
    }
    m->type = type;
    // The id is the entry's own index, taken before the count goes up: the third VDEC gets id 2
    // and leaves module_num at 3.
    m->global_id_full = t->module_num;
    t->module_num++;
    COMM_LOG(6,
             "prase vpu %d success, chip:%u subsys:%u, global_id_full:%u, idx_in_subsys:%u,         idx_in_sche:%u, "
             "idx_in_port:%u, smmu_id:%u, irq:%u\n, module_num:%u",
             (int)type, m->chip_id, m->subsys_id, m->global_id_full, m->idx_in_subsys, m->idx_in_sche, m->idx_in_port,
             m->smmu_id, m->irq, t->module_num);
    return 0;
}

// A JPEG engine uses all three register windows: window 0 comes from the common part, windows 1
// and 2 from "reg-top" and "reg-cvbr". If one of the later two fails, window 0 stays mapped in the
// uncounted entry until the release pass reaches it.
static int acpi_jpeg(struct device *dev, u32 type)
{
    struct dvpp_subsys_info *t = device_subsys_info_get_by_type(&g_dvpp_acpi_device_info, type);
    struct dvpp_module_info *m = acpi_next_entry(t, "jpeg_info init fail");
    if (!m)
        return -1;
    if (acpi_config_vpu_common_info(dev, m) != 0) {
        COMM_LOG(3, "cfg jpeg comm fail");
        return -1;
    }
    m->type = type;
    int ret = acpi_map_window(dev, "reg-top", m, 1);
    if (ret != 0) {
        COMM_LOG(3, "%s", ret == -ENODATA ? "read reg-top error" : "ioremap rep-top fail");
        return -1;
    }
    ret = acpi_map_window(dev, "reg-cvbr", m, 2);
    if (ret != 0) {
        COMM_LOG(3, "%s", ret == -ENODATA ? "read reg-cvbr error" : "ioremap rep-cvbr fail");
        return -1;
    }
    m->global_id_full = t->module_num;
    t->module_num++;
    COMM_LOG(6, "prase jpeg sc., type:%d, chip:%u subsys:%u, scheduler_id:%u, global_id_full:%u", (int)type, m->chip_id,
             m->subsys_id, m->scheduler_id, m->global_id_full);
    return 0;
}

// Adds no entry of its own. The error interrupt arrives as a separate ACPI device, and this looks
// up the VPC core with the same chip, subsystem and index to store the number there, so that core
// must have been parsed already.
static int acpi_vpc_err(struct device *dev)
{
    struct platform_device *pdev = to_platform_device(dev);
    u32 chip = 0, subsys = 0, idx = 0;
    if (acpi_read_chip_id_and_subsys_id(dev, &chip, &subsys) != 0) {
        COMM_LOG(3, "get chip id and subsys id fail");
        return -1;
    }
    int ret = device_property_read_u32(dev, "index-in-subsys", &idx);
    if (ret != 0) {
        COMM_LOG(3, "read index-in-subsys error: %d", ret);
        return -1;
    }
    struct dvpp_module_info *m = device_get_vpc(&g_dvpp_acpi_device_info, chip, subsys, idx, DVPP_NODE_VPC_ERR);
    if (!m) {
        COMM_LOG(3, "get vpc info fail");
        return -1;
    }
    int irq = platform_get_irq(pdev, 0);
    if (irq <= 0) {
        COMM_LOG(3, "get platform irq fail,chip=%u, subsys=%u", chip, subsys);
        return -1;
    }
    m->err_irq = (u32)irq;
    COMM_LOG(6, "prase vpc err success, chip:%u subsys:%u, idx_in_subsys:%u, irq:%u", chip, subsys, idx, m->err_irq);
    return 0;
}

// A controller has to be probed before the cores and SMMUs of its subsystem, since their parsers
// fail when they cannot find it.
static int acpi_subctrl(struct device *dev)
{
    struct dvpp_subsys_info *t = &g_dvpp_acpi_device_info.subctl_info;
    struct dvpp_module_info *m = acpi_next_entry(t, "subctrl_info init fail");
    if (!m)
        return -1;
    if (acpi_read_chip_id_and_subsys_id(dev, &m->chip_id, &m->subsys_id) != 0)
        return -EINVAL;
    COMM_LOG(7, "dvpp acpi config chip %u subsys %u subctrl", m->chip_id, m->subsys_id);
    m->type = DVPP_NODE_SUBCTL;
    int ret = acpi_map_window(dev, "reg", m, 0);
    if (ret == -ENODATA) {
        COMM_LOG(3, "read subctrl reg info error");
        return -ENOMEM;
    }
    if (ret != 0) {
        COMM_LOG(3, "ioremap subctl reg fail,chip=%u, subsys=%u", m->chip_id, m->subsys_id);
        return -1;
    }
    // Kept a second time under its own name because this is the field the other parsers copy.
    m->subctrl_base = m->reg_base[0];
    COMM_LOG(7, "dvpp acpi config chip_%u subsys_%u subctrl success", m->chip_id, m->subsys_id);
    COMM_LOG(7, "dvpp acpi config reg_addr %pK reg_size %llx subctrl", (void *)(uintptr_t)m->reg_base[0],
             (unsigned long long)m->reg_size[0]);
    t->module_num++;
    COMM_LOG(6, "prase subctl success., chip:%u subsys:%u", m->chip_id, m->subsys_id);
    return 0;
}

// The scheduler id read here is the third lookup key: a core's "connect-scheduler-id" must equal
// it within the same chip and subsystem.
static int acpi_sche(struct device *dev)
{
    struct dvpp_subsys_info *t = &g_dvpp_acpi_device_info.sche_info;
    struct dvpp_module_info *m = acpi_next_entry(t, "sche_info init fail");
    if (!m)
        return -1;
    if (acpi_read_chip_id_and_subsys_id(dev, &m->chip_id, &m->subsys_id) != 0)
        return -EINVAL;
    COMM_LOG(7, "dvpp acpi config chip %u subsys %u sche", m->chip_id, m->subsys_id);
    m->type = DVPP_NODE_SCHE;
    int ret = device_property_read_u32(dev, "scheduler-id", &m->scheduler_id);
    if (ret != 0) {
        COMM_LOG(3, "read schedule id error: %d", ret);
        return -1;
    }
    ret = acpi_map_window(dev, "reg", m, 0);
    if (ret == -ENODATA) {
        COMM_LOG(3, "read sche reg info error");
        return -ENOMEM;
    }
    if (ret != 0) {
        COMM_LOG(3, "ioremap sche reg fail,chip=%u, subsys=%u", m->chip_id, m->subsys_id);
        return -1;
    }
    m->sche_base = m->reg_base[0];
    COMM_LOG(7, "dvpp acpi config chip %u subsys %u sche success", m->chip_id, m->subsys_id);
    t->module_num++;
    COMM_LOG(6, "prase sche success., chip:%u subsys:%u, scheduler_id:%u", m->chip_id, m->subsys_id, m->scheduler_id);
    return 0;
}

// Needs the subsystem's controller, but no scheduler and no interrupt. The entry is complete, with
// its window and controller base, before it is handed to the SMMU set-up.
static int acpi_smmu(struct device *dev)
{
    struct dvpp_subsys_info *t = &g_dvpp_acpi_device_info.smmu_info;
    struct dvpp_module_info *m = acpi_next_entry(t, "smmu_info init fail");
    if (!m)
        return -1;
    if (acpi_read_chip_id_and_subsys_id(dev, &m->chip_id, &m->subsys_id) != 0)
        return -EINVAL;
    m->type = DVPP_NODE_SMMU;
    int ret = device_property_read_u32(dev, "index-in-subsys", &m->idx_in_subsys);
    if (ret != 0) {
        COMM_LOG(3, "read index-in-subsys error: %d", ret);
        return -1;
    }
    ret = device_property_read_u32(dev, "smmu_id", &m->smmu_id);
    if (ret != 0) {
        COMM_LOG(3, "read smmu id error: %d", ret);
        return -1;
    }
    ret = acpi_map_window(dev, "reg", m, 0);
    if (ret != 0) {
        COMM_LOG(3, "%s", ret == -ENODATA ? "read smmu reg info error" : "ioremap error");
        return -1;
    }
    struct dvpp_module_info *ctl = device_get_vpu_subctl(&g_dvpp_acpi_device_info, m->chip_id, m->subsys_id);
    if (!ctl) {
        COMM_LOG(3, "get subctl fail");
        return -1;
    }
    m->subctrl_base = ctl->subctrl_base;
    // The index passed is the one this entry will have once counted, so the first SMMU is set up
    // as number 0.
    if (smmu_init_acpi(m, dev, t->module_num) != 0) {
        COMM_LOG(3, "dvpp smmu init error");
        return -1;
    }
    t->module_num++;
    // The published number is raised only after the set-up has succeeded, so it does not include
    // an SMMU that failed.
    set_smmu_num(t->module_num);
    COMM_LOG(6, "prase smmu success., chip:%u subsys:%u, smmu_id:%u ", m->chip_id, m->subsys_id, m->smmu_id);
    return 0;
}

// Describes the system instead of a block: it passes on the number of chips and touches no node
// table.
static int acpi_chip_info(struct device *dev)
{
    u32 num = 0;
    int ret = device_property_read_u32(dev, "chip_num", &num);
    if (ret != 0) {
        COMM_LOG(3, "read chip_num: %d", ret);
        return -1;
    }
    if (device_info_set_dev_num(num) != 0)
        return -1;
    COMM_LOG(7, "chip_num=%u", num);
    return 0;
}

// The order here is free, because the table below stores the kind beside each name; the order of
// that table is what decides a match.
enum acpi_kind { K_JPEGE, K_JPEGD, K_VPC_ERR, K_VPC, K_VDEC, K_VENC, K_SMMU, K_SCHE, K_SUBCTRL, K_DISPATCH, K_AA, K_CHIP };
// Compared by prefix, as many characters as the kind's name has, in this
// order ("vpc-err" before "vpc").
static const struct {
    const char *name;
    enum acpi_kind kind;
} g_acpi_kinds[] = {
    {"jpege", K_JPEGE}, {"jpegd", K_JPEGD}, {"vpc-err", K_VPC_ERR}, {"vpc", K_VPC},
    {"vdec", K_VDEC},   {"venc", K_VENC},   {"smmu", K_SMMU},       {"sche", K_SCHE},
    {"subctrl", K_SUBCTRL}, {"dispatch", K_DISPATCH}, {"aa", K_AA}, {"chip_info", K_CHIP},
};

int acpi_probe(struct platform_device *pdev)
{
    if (!pdev) {
        COMM_LOG(3, "dvpp platform device is NULL");
        return -1;
    }
    // Clearing happens once per round of probes. Doing it on each probe would lose the entries of
    // the devices before.
    if (!g_acpi_info_cleared) {
        memset(&g_dvpp_acpi_device_info, 0, sizeof(g_dvpp_acpi_device_info));
        g_acpi_info_cleared = true;
    }
    struct device *dev = &pdev->dev;
    const char *type = nullptr;
    int ret = device_property_read_string(dev, "engine_type", &type);
    if (ret != 0 || !type) {
        COMM_LOG(3, "read module type error: %d", ret);
        COMM_LOG(3, "not support mode type");
        return -1;
    }
    // Stays -1 when no name matches, which leads to the default case and an error.
    int kind = -1;
    // The prefix test lets a numbered name through: "vdec0" matches "vdec". It also means
    // "vpc-err" would be taken for "vpc" if that row came first.
    for (const auto &k : g_acpi_kinds)
        if (strncmp(type, k.name, strlen(k.name)) == 0) {
            kind = k.kind;
            break;
        }
    switch (kind) {
    case K_JPEGE:
        ret = acpi_jpeg(dev, DVPP_NODE_JPEGE);
        break;
    case K_JPEGD:
        ret = acpi_jpeg(dev, DVPP_NODE_JPEGD);
        break;
    case K_VPC_ERR:
        ret = acpi_vpc_err(dev);
        break;
    case K_VPC:
        ret = acpi_core(dev, DVPP_NODE_VPC);
        break;
    case K_VDEC:
        ret = acpi_core(dev, DVPP_NODE_VDEC);
        break;
    case K_VENC:
        ret = acpi_core(dev, DVPP_NODE_VENC);
        break;
    case K_SMMU:
        ret = acpi_smmu(dev);
        break;
    case K_SCHE:
        ret = acpi_sche(dev);
        break;
    case K_SUBCTRL:
        ret = acpi_subctrl(dev);
        break;
    // Dispatch and AA devices are accepted with success and leave their tables empty.
    case K_DISPATCH:
        COMM_LOG(7, "not need dispatch info");
        ret = 0;
        break;
    case K_AA:
        COMM_LOG(7, "not need aa info");
        ret = 0;
        break;
    case K_CHIP:
        ret = acpi_chip_info(dev);
        break;
    default:
        COMM_LOG(3, "not support module type");
        COMM_LOG(3, "not support mode type");
        ret = -1;
        break;
    }
    if (ret != 0)
        COMM_LOG(3, "config module info error");
    // The parser's own code is returned unchanged, so it may be -1, -EINVAL or -ENOMEM.
    return ret;
}

// Unmaps the windows but leaves the counts and the other fields; acpi_remove clears those
// afterwards, since this loop still needs module_num.
void acpi_device_info_release(void)
{
    // These are the types whose parsers map windows. A new parser that maps registers needs its
    // type added here.
    static const u32 types[] = {DVPP_NODE_JPEGE, DVPP_NODE_JPEGD, DVPP_NODE_VENC, DVPP_NODE_VDEC,
                                DVPP_NODE_VPC,   DVPP_NODE_SMMU,  DVPP_NODE_SCHE, DVPP_NODE_SUBCTL};
    for (u32 type : types) {
        struct dvpp_subsys_info *t = device_subsys_info_get_by_type(&g_dvpp_acpi_device_info, type);
        if (!t) {
            COMM_LOG(3, "get subsys module fail");
            continue;
        }
        // The entry after the filled ones is released too: a parse that
        // failed half-way through it may have mapped its windows.
        for (u32 i = 0; i <= t->module_num && i < DVPP_MODULE_MAX; i++) {
            // With two counted entries this visits 0, 1 and 2; with a full table it stops at 63.
            struct dvpp_module_info *m = &t->module_info[i];
            for (u32 w = 0; w < DVPP_REG_WINDOWS; w++) {
                if (m->reg_base[w])
                    iounmap((void __iomem *)(uintptr_t)m->reg_base[w]);
                // Zeroing the base makes a repeated release harmless, as a window is then unmapped
                // only once.
                m->reg_base[w] = 0;
            }
        }
    }
}

// Removing one device drops the whole table, not just that device's entry. Further removals find
// zeroed bases and have nothing to unmap.
void acpi_remove(void)
{
    g_acpi_info_cleared = false;
    acpi_device_info_release();
    // The record goes with its windows: a probe that failed after the
    // others leaves no entry behind whose bases are no longer mapped.
    memset(&g_dvpp_acpi_device_info, 0, sizeof(g_dvpp_acpi_device_info));
    COMM_LOG(7, "sys_acpi_remove");
}
