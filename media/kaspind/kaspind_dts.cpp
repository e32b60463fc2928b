// The device-tree copy of the media device information: the parse of the
// media binding (chips, STARS windows, subsystems with every block and
// engine core, fast boot, self-test memory, interrupt CPU masks) and its
// release.
#include <linux/io.h>
#include <linux/irqdomain.h>
#include <linux/of.h>
#include <linux/of_irq.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "kaspind_internal.h"

static struct dvpp_device_info *g_dvpp_dts_device_info;

struct dvpp_device_info *dts_get_device_info(void) { return g_dvpp_dts_device_info; }

// ---------------------------------------------------------------- valid cores
// Which cores of a kind may be taken: the system module's usable-core
// record, the configured number for use and the running node number.
struct dvpp_valid_info {
    u32 valid_core_num;
    struct sys_core_usable_info usable;
    u32 bd_core_num;
    u32 next_core_idx;
    // The usable-core record describes one chip: the count and the usable
    // bits apply to each chip's own nodes, numbered from 0 on every chip,
    // while `next_core_idx` keeps the running number across chips.
    u32 chip_seen[DVPP_DEV_MAX];
};
static struct dvpp_valid_info g_vdec_valid_info, g_venc_valid_info, g_vpc_valid_info, g_jpegd_valid_info;

static struct dvpp_valid_info *valid_info_of(u32 type)
{
    switch (type) {
    case DVPP_NODE_VDEC:
        return &g_vdec_valid_info;
    case DVPP_NODE_VENC:
        return &g_venc_valid_info;
    case DVPP_NODE_VPC:
    case DVPP_NODE_NSC:
        return &g_vpc_valid_info;
    case DVPP_NODE_JPEGD:
        return &g_jpegd_valid_info;
    default:
        return nullptr;
    }
}

// The engine kind of the system module's usable-core query.
static u32 usable_kind_of(u32 type)
{
    switch (type) {
    case DVPP_NODE_JPEGD:
        return 1;
    case DVPP_NODE_VDEC:
        return 2;
    case DVPP_NODE_VENC:
        return 3;
    default:
        return 0;
    }
}

static int copy_usable(u32 type, struct dvpp_valid_info *rec)
{
    void **t = dvpp_sys_table();
    if (!t || !t[SYS_GET_CORE_USABLE_INFO] ||
        ((int (*)(u32, struct sys_core_usable_info *))t[SYS_GET_CORE_USABLE_INFO])(usable_kind_of(type),
                                                                                   &rec->usable) != 0) {
        COMM_LOG(3, "get vpu core usable info failed");
        return -1;
    }
    return 0;
}

int dts_sg_vpu_valid_init(u32 type, struct dvpp_valid_info *rec)
{
    memset(rec, 0, sizeof(*rec));
    const char *prop = type == DVPP_NODE_VDEC   ? "vdec_num_for_use"
                       : type == DVPP_NODE_VENC ? "venc_num_for_use"
                       : type == DVPP_NODE_VPC  ? "vpc_num_for_use"
                                                : nullptr;
    struct device_node *np = prop ? of_find_compatible_node(NULL, NULL, "qmdvpp,dvpp,corenum") : nullptr;
    int support_bd = np ? 1 : 0;
    if (np) {
        u32 num = 0;
        int ret = of_property_read_u32(np, prop, &num);
        of_node_put(np);
        if (ret != 0) {
            COMM_LOG(3, "get vpu num for use failed");
            COMM_LOG(3, "get vpu bindown info fail");
            return -1;
        }
        if (copy_usable(type, rec) != 0)
            return -1;
        u32 chip_type = 0;
        (void)dvpp_get_chip_type(&chip_type);
        if (chip_type == 1 || chip_type == 2) {
            if (num > rec->usable.usable) {
                COMM_LOG(3, "vpu_num_for_use(%u) is exceed vpu_usable_core_num(%u).", num, rec->usable.usable);
                return -1;
            }
            rec->valid_core_num = num;
        } else {
            rec->valid_core_num = num < rec->usable.usable ? num : rec->usable.usable;
        }
        rec->bd_core_num = num;
    } else {
        if (copy_usable(type, rec) != 0)
            return -1;
        rec->valid_core_num = rec->usable.usable;
        rec->bd_core_num = 0;
    }
    rec->next_core_idx = 0;
    COMM_LOG(6,
             "support_bd:%d, bd_core_num:%u, valid_core_num:%u, core_usable_num:%u,mod_type=%d,core_max_num:%u,"
             "core_is_usable:0x%llx.",
             support_bd, rec->bd_core_num, rec->valid_core_num, rec->usable.usable, (int)type, rec->usable.total,
             (unsigned long long)rec->usable.mask);
    return 0;
}

// ---------------------------------------------------------------- helpers
u64 get_hwirq(u32 irq)
{
    struct irq_data *d = irq_get_irq_data(irq);
    if (!d) {
        COMM_LOG(3, "irq invalid.");
        return 0;
    }
    while (d->parent_data)
        d = d->parent_data;
    return d->hwirq;
}

static void unmap_windows(struct dvpp_module_info *m, u32 count)
{
    for (u32 i = 0; i < count && i < DVPP_REG_WINDOWS; i++) {
        if (m->reg_base[i])
            iounmap((void __iomem *)(uintptr_t)m->reg_base[i]);
        m->reg_base[i] = 0;
        m->reg_phys[i] = 0;
        m->reg_size[i] = 0;
    }
}

int dts_reg_parse(struct device_node *node, struct dvpp_module_info *m, u32 count)
{
    u64 reg[2 * DVPP_REG_WINDOWS] = {0};
    if (count == 0 || count > DVPP_REG_WINDOWS)
        return -1;
    int ret = of_property_read_u64_array(node, "reg", reg, 2 * count);
    if (ret != 0) {
        COMM_LOG(3, "module reg addr read error:%d", ret);
        return -1;
    }
    for (u32 i = 0; i < count; i++) {
        void __iomem *va = reg[2 * i + 1] ? ioremap(reg[2 * i], reg[2 * i + 1]) : nullptr;
        if (!va) {
            COMM_LOG(3, "ioremap reg fail");
            unmap_windows(m, count);
            return -1;
        }
        m->reg_base[i] = (u64)(uintptr_t)va;
        m->reg_phys[i] = reg[2 * i];
        m->reg_size[i] = reg[2 * i + 1];
    }
    return 0;
}

u64 *dts_get_stars_addr(u32 chip_id, u32 kind)
{
    if (kind >= DVPP_STARS_KINDS) {
        COMM_LOG(3, "not support stars node type %d", (int)kind);
        return nullptr;
    }
    if (chip_id >= DVPP_DEV_MAX || !g_dvpp_dts_device_info)
        return nullptr;
    return &g_dvpp_dts_device_info->stars_base[kind][chip_id];
}

// ---------------------------------------------------------------- subsystem children
struct dvpp_compat {
    const char *compatible;
    u32 type;
};
static const struct dvpp_compat g_subsys_compat[] = {
    {"qmdvpp,dvpp,vpc", DVPP_NODE_VPC},         {"qmdvpp,dvpp,vpc-err", DVPP_NODE_VPC_ERR},
    {"qmdvpp,dvpp,nsc", DVPP_NODE_NSC},         {"qmdvpp,dvpp,nsc-err", DVPP_NODE_NSC_ERR},
    {"quillomar,dvpp,smmu", DVPP_NODE_SMMU},    {"qmdvpp,dvpp,controler", DVPP_NODE_SUBCTL},
    {"qmdvpp,dvpp,scheduler", DVPP_NODE_SCHE},  {"quillomar,dvpp,dispatch", DVPP_NODE_DISP},
    {"quillomar,dvpp,aa", DVPP_NODE_AA},        {"qmdvpp,dvpp,vdec", DVPP_NODE_VDEC},
    {"qmdvpp,dvpp,jpeg,jpegd", DVPP_NODE_JPEGD}, {"qmdvpp,dvpp,jpeg,jpege", DVPP_NODE_JPEGE},
    {"qmdvpp,dvpp,qm-venc", DVPP_NODE_VENC},
};
// Controllers and schedulers first (every other block looks them up),
// cores before their error nodes.
static const u32 g_parse_order[] = {DVPP_NODE_SUBCTL, DVPP_NODE_SCHE,    DVPP_NODE_SMMU, DVPP_NODE_AA,
                                    DVPP_NODE_DISP,   DVPP_NODE_VPC,     DVPP_NODE_VPC_ERR, DVPP_NODE_NSC,
                                    DVPP_NODE_NSC_ERR, DVPP_NODE_VDEC,   DVPP_NODE_VENC, DVPP_NODE_JPEGD,
                                    DVPP_NODE_JPEGE};

static int node_type_of(const struct device_node *np, u32 *type)
{
    for (const struct dvpp_compat &c : g_subsys_compat)
        if (of_device_is_compatible(np, c.compatible)) {
            *type = c.type;
            return 0;
        }
    return -1;
}

struct dvpp_parse_ctx {
    struct platform_device *pdev;
    struct dvpp_device_info *info;
    u32 chip_id;
    u32 subsys_id;
    u32 chip_type;
};

// The next entry of a table, reset; null (logged with `what`) when the
// table is full or the entry cannot be reset.
static struct dvpp_module_info *next_entry(struct dvpp_subsys_info *t, const char *full, const char *reset)
{
    if (device_module_num_check(t) != 0) {
        if (full)
            COMM_LOG(3, "%s", full);
        return nullptr;
    }
    struct dvpp_module_info *m = &t->module_info[t->module_num];
    if (device_module_info_init(m) != 0) {
        COMM_LOG(3, "%s", reset);
        return nullptr;
    }
    return m;
}

// Reads a required u32 property; `msg` is the failure line, whose one
// conversion takes the error.
__attribute__((format(printf, 4, 0))) static int read_u32(const struct device_node *np, const char *prop, u32 *out,
                                                          const char *msg)
{
    int ret = of_property_read_u32(np, prop, out);
    if (ret != 0 && msg) {
        char line[128];
        snprintf(line, sizeof(line), msg, ret);
        COMM_LOG(3, "%s", line);
    }
    return ret;
}

static int parse_subctl(struct dvpp_parse_ctx *c, struct device_node *np)
{
    struct dvpp_subsys_info *t = &c->info->subctl_info;
    struct dvpp_module_info *m = next_entry(t, "subctl num out of support num", "subctl_info init fail");
    if (!m)
        return -1;
    if (dts_reg_parse(np, m, 1) != 0) {
        COMM_LOG(3, "ioremap subctl reg fail");
        return -1;
    }
    m->type = DVPP_NODE_SUBCTL;
    m->subctrl_base = m->reg_base[0];
    m->chip_id = c->chip_id;
    m->subsys_id = c->subsys_id;
    t->module_num++;
    COMM_LOG(6, "prase subctl success., chip:%u subsys:%u", c->chip_id, c->subsys_id);
    return 0;
}

static int parse_sche(struct dvpp_parse_ctx *c, struct device_node *np)
{
    struct dvpp_subsys_info *t = &c->info->sche_info;
    struct dvpp_module_info *m = next_entry(t, nullptr, "sche_info init fail");
    if (!m)
        return -1;
    u32 id = 0;
    if (read_u32(np, "scheduler-id", &id, "read scheduler-id fail:%d") != 0)
        return -1;
    if (dts_reg_parse(np, m, 1) != 0) {
        COMM_LOG(3, "ioremap scheduler reg fail");
        return -1;
    }
    m->type = DVPP_NODE_SCHE;
    m->scheduler_id = id;
    m->idx_in_subsys = id;
    m->sche_base = m->reg_base[0];
    m->chip_id = c->chip_id;
    m->subsys_id = c->subsys_id;
    t->module_num++;
    COMM_LOG(6, "prase sche success. chip:%u, subsys:%u, scheduler_id:%u", c->chip_id, c->subsys_id, id);
    return 0;
}

static int parse_smmu(struct dvpp_parse_ctx *c, struct device_node *np)
{
    struct dvpp_subsys_info *t = &c->info->smmu_info;
    struct dvpp_module_info *m = next_entry(t, "smmu num out of support num", "smmu_info init fail");
    if (!m)
        return -1;
    if (dts_reg_parse(np, m, 1) != 0)
        return -1;
    u32 id = 0, idx = 0;
    if (read_u32(np, "smmu_id", &id, "read smmu-id fail:%d") != 0)
        return -1;
    int ret = of_property_read_u32(np, "index-in-subsys", &idx);
    if (ret != 0) {
        COMM_LOG(4, "read smmu index-in-subsys fail:%d", ret);
        idx = 0;
    }
    m->type = DVPP_NODE_SMMU;
    m->smmu_id = id;
    m->chip_id = c->chip_id;
    m->subsys_id = c->subsys_id;
    m->idx_in_subsys = idx;
    struct dvpp_module_info *ctl = device_get_vpu_subctl(c->info, c->chip_id, c->subsys_id);
    if (!ctl) {
        COMM_LOG(3, "get subctrl fail");
        return -1;
    }
    m->subctrl_base = ctl->subctrl_base;
    if (c->chip_type != 4 && c->chip_type != 5 && c->chip_type != 6) {
        if (smmu_init(m, c->pdev, t->module_num, np) != 0) {
            COMM_LOG(3, "init smmu fail");
            return -1;
        }
    }
    t->module_num++;
    set_smmu_num(t->module_num);
    COMM_LOG(6, "prase smmu success., chip:%u subsys:%u, smmu_id:%u", c->chip_id, c->subsys_id, id);
    return 0;
}

static int parse_aa(struct dvpp_parse_ctx *c, struct device_node *np)
{
    struct dvpp_subsys_info *t = &c->info->aa_info;
    struct dvpp_module_info *m = next_entry(t, "aa num out of support num", "aa_info init fail");
    if (!m)
        return -1;
    u32 id = 0, idx = 0;
    if (read_u32(np, "aa_id", &id, "read aa-id fail:%d") != 0 ||
        read_u32(np, "index-in-subsys", &idx, "read aa index-in-subsys error:%d") != 0)
        return -1;
    if (dts_reg_parse(np, m, 1) != 0) {
        COMM_LOG(3, "ioremap aa reg fail");
        return -1;
    }
    m->type = DVPP_NODE_AA;
    m->aa_id = id;
    m->idx_in_subsys = idx;
    m->chip_id = c->chip_id;
    m->subsys_id = c->subsys_id;
    m->aa_base = m->reg_base[0];
    t->module_num++;
    COMM_LOG(6, "prase aa success. chip:%u, subsys:%u, aa_id:%u aa_idx_in_subsys:%u", c->chip_id, c->subsys_id, id,
             idx);
    return 0;
}

static int parse_disp(struct dvpp_parse_ctx *c, struct device_node *np)
{
    struct dvpp_subsys_info *t = &c->info->disp_info;
    struct dvpp_module_info *m = next_entry(t, "disp num out of support num", "disp_info init fail");
    if (!m)
        return -1;
    u32 id = 0, idx = 0;
    if (read_u32(np, "index-in-subsys", &idx, "read dispatch index-in-subsys error:%d") != 0 ||
        read_u32(np, "dispatch_id", &id, "read dispatch_id fail:%d") != 0)
        return -1;
    if (dts_reg_parse(np, m, 1) != 0) {
        COMM_LOG(3, "parse disp reg fail");
        return -1;
    }
    m->type = DVPP_NODE_DISP;
    m->idx_in_subsys = idx;
    m->dispatch_id = id;
    m->chip_id = c->chip_id;
    m->subsys_id = c->subsys_id;
    m->disp_base = m->reg_base[0];
    t->module_num++;
    COMM_LOG(6, "prase dispatch success. chip:%u, subsys:%u, dispatch_id:%u", c->chip_id, c->subsys_id, id);
    return 0;
}

static int parse_err(struct dvpp_parse_ctx *c, struct device_node *np, u32 type)
{
    u32 idx = 0;
    if (read_u32(np, "index-in-subsys", &idx, "read index-in-subsys fail:%d") != 0)
        return -1;
    struct dvpp_module_info *m = device_get_vpc(c->info, c->chip_id, c->subsys_id, idx, type);
    if (!m) {
        COMM_LOG(6, "not found vpc info  chip_id:%u, subsys_id:%u, idx_in_subsys:%u", c->chip_id, c->subsys_id, idx);
        return 0;
    }
    u32 irq = irq_of_parse_and_map(np, 0);
    if (irq == 0) {
        COMM_LOG(3, "module norm irq infos read error:%d", -1);
        return -1;
    }
    m->err_irq = irq;
    m->err_hwirq = get_hwirq(irq);
    COMM_LOG(6, "prase vpc-err success., chip:%u subsys:%u, idx_in_subsys:%u irq=%u", c->chip_id, c->subsys_id, idx,
             irq);
    return 0;
}

// The interrupt-message generator window of a video decoder core: the
// first cell of its interrupts and its interrupt parent's "reg".
static void parse_mbigen(struct device_node *np, struct dvpp_module_info *m)
{
    u32 cell = 0;
    if (of_property_read_u32_index(np, "interrupts", 0, &cell) != 0) {
        COMM_LOG(4, "no \"interrupt\" found");
        return;
    }
    struct device_node *parent = of_irq_find_parent(np);
    if (!parent) {
        COMM_LOG(4, "no \"interrupt-parent\" found");
        return;
    }
    u64 reg[2] = {0, 0};
    if (of_property_read_u64_array(parent, "reg", reg, 2) == 0) {
        m->mbigen_base = reg[0];
        m->mbigen_size = reg[1];
        m->mbigen_irq = cell;
    }
    of_node_put(parent);
}

static int parse_core(struct dvpp_parse_ctx *c, struct device_node *np, u32 type)
{
    struct dvpp_subsys_info *t = device_subsys_info_get_by_type(c->info, type);
    if (device_module_num_check(t) != 0) {
        COMM_LOG(3, "not need parse this vpu");
        return -1;
    }
    u32 global_id = 0;
    struct dvpp_valid_info *v = valid_info_of(type);
    if (v) {
        u32 taken = 0;
        for (u32 k = 0; k < t->module_num && k < DVPP_MODULE_MAX; k++)
            taken += t->module_info[k].chip_id == c->chip_id;
        if (taken >= v->valid_core_num) {
            COMM_LOG(6, "have get %u vpu, not need more", taken);
            COMM_LOG(6, "vpu num out of support num or invalid");
            return 0;
        }
        u32 n = v->next_core_idx;
        u32 local = c->chip_id < DVPP_DEV_MAX ? v->chip_seen[c->chip_id]++ : 64;
        if (local >= 64 || !(v->usable.mask & (1ull << local))) {
            COMM_LOG(6, "vpu %u is invalid max %u", local, v->usable.total);
            COMM_LOG(6, "vpu num out of support num or invalid");
            v->next_core_idx++;
            return 0;
        }
        v->next_core_idx = n + 1;
        global_id = n;
    }
    struct dvpp_module_info *m = &t->module_info[t->module_num];
    if (device_module_info_init(m) != 0) {
        COMM_LOG(3, "vpu_info init fail");
        return -1;
    }
    m->chip_id = c->chip_id;
    m->subsys_id = c->subsys_id;
    m->type = type;
    m->global_id_full = global_id;
    bool fast = dvpp_comm_is_fastboot_mode() == 1;
    m->need_enable = fast && (type == DVPP_NODE_VPC || type == DVPP_NODE_VENC || type == DVPP_NODE_NSC) ? 0 : 1;
    if (read_u32(np, "smmuflag", &m->smmu_id, "module read smmuflag error:%d") != 0 ||
        read_u32(np, "index-in-subsys", &m->idx_in_subsys, "module read index-in-subsys error:%d") != 0 ||
        read_u32(np, "index-in-schedule", &m->idx_in_sche, "module read index-in-schedule error:%d") != 0 ||
        read_u32(np, "index-in-port", &m->idx_in_port, "module read index-in-port error:%d") != 0 ||
        read_u32(np, "connect-scheduler-id", &m->scheduler_id, "module read connect-scheduler-id error:%d") != 0)
        return -1;
    struct dvpp_module_info *ctl = device_get_vpu_subctl(c->info, c->chip_id, c->subsys_id);
    if (!ctl) {
        COMM_LOG(3, "get subctrl fail");
        return -1;
    }
    m->subctrl_base = ctl->subctrl_base;
    struct dvpp_module_info *sche = device_get_vpu_sche(c->info, c->chip_id, c->subsys_id, m->scheduler_id);
    if (!sche) {
        COMM_LOG(3, "get scheduler fail");
        return -1;
    }
    m->sche_base = sche->sche_base;
    m->irq = irq_of_parse_and_map(np, 0);
    if (m->irq == 0) {
        COMM_LOG(3, "module norm irq infos read error:%d", -1);
        return -1;
    }
    m->hwirq = get_hwirq(m->irq);
    COMM_LOG(6, "module_norm_irq = %u hwirq = %lu", m->irq, (unsigned long)m->hwirq);
    if (type == DVPP_NODE_VDEC)
        parse_mbigen(np, m);
    u32 windows = type == DVPP_NODE_JPEGD || type == DVPP_NODE_JPEGE ? 3 : 1;
    if (dts_reg_parse(np, m, windows) != 0) {
        COMM_LOG(3, "parse reg fail");
        return -1;
    }
    t->module_num++;
    COMM_LOG(6,
             "prase vpu %d success, chip:%u subsys:%u, idx_in_subsys:%u, idx_in_sche:%u, idx_in_port:%u, smmu_id:%u, "
             "irq:%u global_id_full:%u, subsys_info->module_num:%u",
             (int)type, c->chip_id, c->subsys_id, m->idx_in_subsys, m->idx_in_sche, m->idx_in_port, m->smmu_id,
             m->irq, m->global_id_full, t->module_num);
    return 0;
}

static int parse_one(struct dvpp_parse_ctx *c, struct device_node *np, u32 type)
{
    switch (type) {
    case DVPP_NODE_SUBCTL:
        return parse_subctl(c, np);
    case DVPP_NODE_SCHE:
        return parse_sche(c, np);
    case DVPP_NODE_SMMU:
        return parse_smmu(c, np);
    case DVPP_NODE_AA:
        return parse_aa(c, np);
    case DVPP_NODE_DISP:
        return parse_disp(c, np);
    case DVPP_NODE_VPC_ERR:
    case DVPP_NODE_NSC_ERR:
        return parse_err(c, np, type);
    default:
        return parse_core(c, np, type);
    }
}

int dts_module_parse(struct platform_device *pdev, u32 chip_id, u32 subsys_id, struct device_node *node)
{
    struct dvpp_parse_ctx c = {pdev, g_dvpp_dts_device_info, chip_id, subsys_id, 0};
    (void)dvpp_get_chip_type(&c.chip_type);
    for (u32 pass : g_parse_order) {
        struct device_node *child;
        for_each_child_of_node(node, child) {
            u32 type = DVPP_NODE_NONE;
            if (node_type_of(child, &type) != 0) {
                if (pass == g_parse_order[0])
                    COMM_LOG(4, "dvpp sub child node type error");
                continue;
            }
            if (type != pass)
                continue;
            if (parse_one(&c, child, type) != 0) {
                of_node_put(child);
                COMM_LOG(3, "parse one node fail");
                COMM_LOG(3, "parse module fail");
                return -1;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- chips
static const struct dvpp_compat g_stars_compat[] = {
    {"qmdvpp,stars,busy-cnt", 0}, {"qmdvpp,stars,virt-reg", 1}, {"qmdvpp,jpegd,task-cnt", 2},
    {"qmdvpp,jpege,task-cnt", 3}, {"qmdvpp,vpc,task-cnt", 4},
};

static int dts_stars_parse(u32 chip_id, struct device_node *stars)
{
    struct device_node *child;
    for_each_child_of_node(stars, child) {
        u32 kind = DVPP_STARS_KINDS;
        for (const struct dvpp_compat &c : g_stars_compat)
            if (of_device_is_compatible(child, c.compatible))
                kind = c.type;
        if (kind == DVPP_STARS_KINDS)
            COMM_LOG(3, "stars sub child node type error");
        u64 *slot = dts_get_stars_addr(chip_id, kind);
        int ret = -1;
        if (!slot) {
            COMM_LOG(3, "dts_get_stars_addr fail");
        } else {
            u64 reg[2] = {0, 0};
            ret = of_property_read_u64_array(child, "reg", reg, 2);
            if (ret != 0) {
                COMM_LOG(3, "stars reg addr read error:%d", ret);
            } else {
                void __iomem *va = reg[1] ? ioremap(reg[0], reg[1]) : nullptr;
                if (!va) {
                    COMM_LOG(3, "ioremap reg fail");
                    ret = -1;
                } else {
                    // A second window of the same kind on the chip replaces
                    // nothing: the first one stays mapped and is kept.
                    if (*slot)
                        iounmap(va);
                    else
                        *slot = (u64)(uintptr_t)va;
                }
            }
        }
        if (ret != 0) {
            of_node_put(child);
            COMM_LOG(3, "parse stars profiling error:%d", ret);
            return -1;
        }
    }
    return 0;
}

static int dts_chips_parse(struct platform_device *pdev)
{
    u32 num = 0;
    int ret = of_property_read_u32(pdev->dev.of_node, "chip-num", &num);
    if (ret != 0) {
        COMM_LOG(3, "read chip-num error:%d", ret);
        return -1;
    }
    if (device_info_set_dev_num(num) != 0)
        return -1;
    u32 zq = 0;
    if (of_property_read_u32(pdev->dev.of_node, "vpc-in-zqvcore", &zq) == 0)
        dvpp_comm_set_vpc_in_zqvcore(zq);
    struct device_node *chip = nullptr;
    while ((chip = of_find_compatible_node(chip, NULL, "qmdvpp,qlom-chip")) != nullptr) {
        u32 chip_id = 0;
        ret = of_property_read_u32(chip, "chip-id", &chip_id);
        if (ret != 0) {
            COMM_LOG(3, "read chip-id error:%d", ret);
            of_node_put(chip);
            return -1;
        }
        if (chip_id >= DVPP_DEV_MAX) {
            COMM_LOG(3, "chip-id %u out of support num %u", chip_id, (u32)DVPP_DEV_MAX);
            of_node_put(chip);
            return -1;
        }
        struct device_node *child;
        for_each_child_of_node(chip, child) {
            if (of_device_is_compatible(child, "qmdvpp,stars")) {
                ret = dts_stars_parse(chip_id, child);
            } else if (of_device_is_compatible(child, "qmdvpp,dvpp,sys")) {
                u32 subsys_id = 0;
                ret = of_property_read_u32(child, "subsys-id", &subsys_id);
                if (ret != 0) {
                    COMM_LOG(3, "read subsys-id error:%d", ret);
                } else {
                    ret = dts_module_parse(pdev, chip_id, subsys_id, child);
                    if (ret != 0)
                        COMM_LOG(3, "parse module error:%d", ret);
                }
            } else {
                COMM_LOG(3, "check subsys compatible:%d", -1);
                ret = -1;
            }
            if (ret != 0) {
                COMM_LOG(3, "parse subsys error:%d", ret);
                of_node_put(child);
                of_node_put(chip);
                return -1;
            }
        }
    }
    return 0;
}

static void dts_stl_parse(struct dvpp_device_info *info)
{
    memset(&info->stl_info, 0, sizeof(info->stl_info));
    struct device_node *np = of_find_node_by_name(NULL, "qmdvpp_vpc_stl");
    if (!np)
        return;
    u64 reg[2] = {0, 0};
    u32 cmd = 0, nsc_cmd = 0, interval = 0;
    int ret;
    if ((ret = of_property_read_u64_array(np, "reg", reg, 2)) != 0)
        COMM_LOG(3, "module reg addr read error:%d", ret);
    else if ((ret = of_property_read_u32(np, "cmd_size", &cmd)) != 0)
        COMM_LOG(3, "read cmd size error:%d", ret);
    else if ((ret = of_property_read_u32(np, "nsc_cmd_size", &nsc_cmd)) != 0)
        COMM_LOG(3, "read nsc cmd size error:%d", ret);
    else if ((ret = of_property_read_u32(np, "interval", &interval)) != 0)
        COMM_LOG(3, "read interval error:%d", ret);
    of_node_put(np);
    if (ret != 0)
        return;
    info->stl_info.mem_addr = reg[0];
    info->stl_info.mem_size = (u32)reg[1];
    info->stl_info.cmd_size = cmd;
    info->stl_info.nsc_cmd_size = nsc_cmd;
    info->stl_info.interval = interval;
    COMM_LOG(6, "mem addr phy:%llx, mem_size:%u, cmd_size:%u, nsc_cmd_size:%u, interval:%ums",
             (unsigned long long)reg[0], (u32)reg[1], cmd, nsc_cmd, interval);
}

// ---------------------------------------------------------------- probe and release
int dts_probe(struct platform_device *pdev)
{
    static const struct {
        u32 type;
        struct dvpp_valid_info *rec;
        const char *msg;
    } valid[] = {
        {DVPP_NODE_VDEC, &g_vdec_valid_info, "init vdec valid  info failed."},
        {DVPP_NODE_VENC, &g_venc_valid_info, "init venc valid  info failed."},
        {DVPP_NODE_VPC, &g_vpc_valid_info, "init vpc valid  info failed."},
        {DVPP_NODE_JPEGD, &g_jpegd_valid_info, "init jpegd valid  info failed."},
    };
    if (!pdev || !pdev->dev.of_node)
        return -1;
    // One media device describes all the hardware; a second one would
    // replace the record the first one filled.
    if (g_dvpp_dts_device_info) {
        COMM_LOG(3, "dts device info already parsed");
        return 1;
    }
    for (const auto &v : valid)
        if (dts_sg_vpu_valid_init(v.type, v.rec) != 0) {
            COMM_LOG(3, "%s", v.msg);
            COMM_LOG(3, "init bd and pg info fail");
            return -1;
        }
    g_dvpp_dts_device_info = (struct dvpp_device_info *)vzalloc(sizeof(struct dvpp_device_info));
    if (!g_dvpp_dts_device_info) {
        COMM_LOG(3, "alloc dts_device_info fail");
        COMM_LOG(3, "init dts device fail");
        return -1;
    }
    struct device_node *np = nullptr;
    while ((np = of_find_compatible_node(np, NULL, "qlom,media_fastboot")) != nullptr)
        dvpp_comm_set_fastboot_mode(1);
    if (dts_chips_parse(pdev) != 0) {
        COMM_LOG(3, "dts parse fail");
        dts_device_info_release();
        return -1;
    }
    u32 chip_type = 0;
    (void)dvpp_get_chip_type(&chip_type);
    if (chip_type == 1 || chip_type == 2 || chip_type == 3 || chip_type == 6) {
        static const u32 types[] = {DVPP_NODE_VPC, DVPP_NODE_VDEC, DVPP_NODE_VENC, DVPP_NODE_NSC};
        for (u32 type : types) {
            if (type == DVPP_NODE_VPC && chip_type == 6)
                continue;
            if (dts_irq_cpumask_bind(type) != 0) {
                COMM_LOG(3, "irq bind cpu fail");
                COMM_LOG(3, "dts irq cpumask init fail");
                dts_device_info_release();
                return -1;
            }
        }
    }
    dts_stl_parse(g_dvpp_dts_device_info);
    return 0;
}

void dts_device_info_release(void)
{
    struct dvpp_device_info *info = g_dvpp_dts_device_info;
    if (!info) {
        COMM_LOG(6, "g_dvpp_dts_device_info is null");
        return;
    }
    static const u32 types[] = {DVPP_NODE_SMMU, DVPP_NODE_DISP, DVPP_NODE_SUBCTL, DVPP_NODE_SCHE,
                                DVPP_NODE_JPEGD, DVPP_NODE_VPC, DVPP_NODE_JPEGE, DVPP_NODE_VDEC,
                                DVPP_NODE_VENC, DVPP_NODE_AA, DVPP_NODE_NSC};
    for (u32 type : types) {
        struct dvpp_subsys_info *t = device_subsys_info_get_by_type(info, type);
        // The entry after the filled ones is released too: a parse that
        // failed half-way through it may have mapped its windows.
        for (u32 i = 0; i <= t->module_num && i < DVPP_MODULE_MAX; i++) {
            struct dvpp_module_info *m = &t->module_info[i];
            unmap_windows(m, DVPP_REG_WINDOWS);
            kfree(m->irq_cpumask);
            m->irq_cpumask = nullptr;
        }
    }
    // Windows are mapped only for chips 0 and 1 (chip ids above are
    // refused), so both are released whatever the device count says.
    for (u32 k = 0; k < DVPP_STARS_KINDS; k++)
        for (u32 d = 0; d < DVPP_DEV_MAX; d++) {
            if (info->stars_base[k][d])
                iounmap((void __iomem *)(uintptr_t)info->stars_base[k][d]);
            info->stars_base[k][d] = 0;
        }
}

void sys_dts_remove(void)
{
    dts_device_info_release();
    vfree(g_dvpp_dts_device_info);
    g_dvpp_dts_device_info = nullptr;
}
