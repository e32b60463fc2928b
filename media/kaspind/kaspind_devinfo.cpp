// The media device information: the platform driver "qmdvpp_sys" whose
// probe fills the record from the device tree or ACPI, the record handed
// to the engines through slot 1, the table look-ups the parsers use, the
// fast-boot flag and the device count.
#include <linux/acpi.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/string.h>

#include "kaspind_internal.h"

static u32 g_fastboot_mode;
static u32 g_dev_num;
static u32 g_probe_num;
static u32 g_shutdown_num;

// ---------------------------------------------------------------- exports
u32 dvpp_comm_is_fastboot_mode(void) { return __atomic_load_n(&g_fastboot_mode, __ATOMIC_ACQUIRE); }
EXPORT_SYMBOL(dvpp_comm_is_fastboot_mode);
// 1 when the description says VPC runs in the other processor complex.
static u32 g_vpc_in_zqvcore;
u32 device_get_vpc_in_zqvcore(void) { return __atomic_load_n(&g_vpc_in_zqvcore, __ATOMIC_ACQUIRE); }
EXPORT_SYMBOL(device_get_vpc_in_zqvcore);
u32 is_config_acpi_enable(void) { return acpi_disabled ? 0 : 1; }
EXPORT_SYMBOL(is_config_acpi_enable);
u32 is_dvpp_subsys_enable(void) { return 1; }
EXPORT_SYMBOL(is_dvpp_subsys_enable);

struct dvpp_device_info *dvpp_comm_get_device_info(void)
{
    return is_config_acpi_enable() ? acpi_get_device_info() : dts_get_device_info();
}

void dvpp_comm_set_fastboot_mode(u32 mode) { __atomic_store_n(&g_fastboot_mode, mode, __ATOMIC_RELEASE); }
void dvpp_comm_set_vpc_in_zqvcore(u32 on) { __atomic_store_n(&g_vpc_in_zqvcore, on ? 1u : 0u, __ATOMIC_RELEASE); }
// The record has room for two devices (chips); a larger count is refused.
int device_info_set_dev_num(u32 num)
{
    if (num > DVPP_DEV_MAX) {
        COMM_LOG(3, "dev num %u out of support num %u", num, (u32)DVPP_DEV_MAX);
        return -1;
    }
    g_dev_num = num;
    return 0;
}
u32 device_info_get_dev_num(void) { return g_dev_num; }

// ---------------------------------------------------------------- tables
struct dvpp_subsys_info *device_subsys_info_get_by_type(struct dvpp_device_info *info, u32 type)
{
    if (!info) {
        COMM_LOG(3, "device_info is null");
        return nullptr;
    }
    switch (type) {
    case DVPP_NODE_SMMU:
        return &info->smmu_info;
    case DVPP_NODE_DISP:
        return &info->disp_info;
    case DVPP_NODE_SUBCTL:
        return &info->subctl_info;
    case DVPP_NODE_SCHE:
        return &info->sche_info;
    case DVPP_NODE_JPEGD:
        return &info->jpegd_info;
    case DVPP_NODE_VPC:
        return &info->vpc_info;
    case DVPP_NODE_JPEGE:
        return &info->jpege_info;
    case DVPP_NODE_VDEC:
        return &info->vdec_info;
    case DVPP_NODE_VENC:
        return &info->venc_info;
    case DVPP_NODE_AA:
        return &info->aa_info;
    case DVPP_NODE_NSC:
        return &info->nsc_info;
    default:
        COMM_LOG(3, "not support node  type %d", (int)type);
        return nullptr;
    }
}

int device_module_num_check(const struct dvpp_subsys_info *table)
{
    if (!table) {
        COMM_LOG(3, "subsys_info is null");
        return -1;
    }
    if (table->module_num > DVPP_MODULE_MAX - 1) {
        COMM_LOG(3, "module num out of array size");
        return -1;
    }
    return 0;
}

int device_module_info_init(struct dvpp_module_info *entry)
{
    if (!entry) {
        COMM_LOG(3, "module_info is NULL");
        return -1;
    }
    // The interrupt-message generator fields and the CPU mask stay: they
    // are zero in a fresh record and owned by their parse.
    u64 mbigen_base = entry->mbigen_base, mbigen_size = entry->mbigen_size, mbigen_irq = entry->mbigen_irq;
    unsigned long *mask = entry->irq_cpumask;
    memset(entry, 0, sizeof(*entry));
    entry->mbigen_base = mbigen_base;
    entry->mbigen_size = mbigen_size;
    entry->mbigen_irq = mbigen_irq;
    entry->irq_cpumask = mask;
    entry->type = DVPP_NODE_NONE;
    entry->need_enable = 1;
    return 0;
}

struct dvpp_module_info *device_get_vpu_subctl(struct dvpp_device_info *info, u32 chip_id, u32 subsys_id)
{
    if (!info) {
        COMM_LOG(3, "device_info is null");
        return nullptr;
    }
    struct dvpp_subsys_info *t = &info->subctl_info;
    for (u32 i = 0; i < t->module_num && i < DVPP_MODULE_MAX; i++)
        if (t->module_info[i].chip_id == chip_id && t->module_info[i].subsys_id == subsys_id)
            return &t->module_info[i];
    return nullptr;
}

struct dvpp_module_info *device_get_vpu_sche(struct dvpp_device_info *info, u32 chip_id, u32 subsys_id,
                                             u32 scheduler_id)
{
    if (!info) {
        COMM_LOG(3, "device_info is null");
        return nullptr;
    }
    struct dvpp_subsys_info *t = &info->sche_info;
    for (u32 i = 0; i < t->module_num && i < DVPP_MODULE_MAX; i++) {
        struct dvpp_module_info *m = &t->module_info[i];
        if (m->chip_id == chip_id && m->subsys_id == subsys_id && m->scheduler_id == scheduler_id)
            return m;
    }
    return nullptr;
}

struct dvpp_module_info *device_get_vpc(struct dvpp_device_info *info, u32 chip_id, u32 subsys_id,
                                        u32 idx_in_subsys, u32 type)
{
    if (!info) {
        COMM_LOG(3, "device_info is null");
        return nullptr;
    }
    struct dvpp_subsys_info *t = type == DVPP_NODE_VPC_ERR ? &info->vpc_info : &info->nsc_info;
    for (u32 i = 0; i < t->module_num && i < DVPP_MODULE_MAX; i++) {
        struct dvpp_module_info *m = &t->module_info[i];
        if (m->chip_id == chip_id && m->subsys_id == subsys_id && m->idx_in_subsys == idx_in_subsys)
            return m;
    }
    return nullptr;
}

// ---------------------------------------------------------------- platform driver
static int dvpp_common_device_info_probe(struct platform_device *pdev)
{
    int ret;
    ret = is_config_acpi_enable() ? acpi_probe(pdev) : dts_probe(pdev);
    if (ret > 0)
        return -1;  // refused, the record in use stays
    if (ret != 0) {
        // The whole record goes, and the SMMUs brought up for it with it.
        smmu_exit();
        if (is_config_acpi_enable())
            acpi_remove();
        else
            sys_dts_remove();
        return -1;
    }
    g_probe_num++;
    g_shutdown_num++;
    return 0;
}

static int dvpp_common_device_info_remove(struct platform_device *pdev)
{
    (void)pdev;
    if (g_probe_num == 0)
        return 0;
    if (--g_probe_num == 0) {
        smmu_exit();
        if (is_config_acpi_enable())
            acpi_remove();
        else
            sys_dts_remove();
    }
    return 0;
}

static void dvpp_common_device_info_shutdown(struct platform_device *pdev)
{
    (void)pdev;
    COMM_LOG(6, "device shutdown start!");
    if (g_shutdown_num > 0 && --g_shutdown_num == 0)
        smmu_shutdown();
    COMM_LOG(6, "device shutdown end!");
}

static int dvpp_common_device_info_resume(struct device *dev)
{
    (void)dev;
    return 0;
}

static const struct of_device_id g_dvpp_of_match[] = {
    {.compatible = "qmdvpp,qlom-dvpp"},
    {},
};
static const struct acpi_device_id g_dvpp_acpi_match[] = {
    {"DVPP0000", 0},
    {"", 0},
};
static const struct dev_pm_ops g_dvpp_device_info_pm = {
    .resume = dvpp_common_device_info_resume,
};
static struct platform_driver g_dvpp_device_info_driver = {
    .probe = dvpp_common_device_info_probe,
    .remove = dvpp_common_device_info_remove,
    .shutdown = dvpp_common_device_info_shutdown,
    .driver =
        {
            .name = "qmdvpp_sys",
            .of_match_table = g_dvpp_of_match,
            .acpi_match_table = g_dvpp_acpi_match,
            .pm = &g_dvpp_device_info_pm,
        },
};

int dvpp_common_device_info_init(void)
{
    g_dev_num = 0;
    g_probe_num = 0;
    g_shutdown_num = 0;
    g_fastboot_mode = 0;
    g_vpc_in_zqvcore = 0;
    if (platform_driver_register(&g_dvpp_device_info_driver) != 0) {
        COMM_LOG(3, "register device info platform driver fail");
        return -1;
    }
    if (osal_get_os_type() == 1) {
        COMM_LOG(6, "vpc not on zqvcore ,not need init");
        return 0;
    }
    if (g_dev_num == 0) {
        COMM_LOG(3, "dev num 0 is illegal ");
        goto unregister;
    }
    {
        void **t = dvpp_sys_table();
        if (!t || !t[SYS_SET_DEVICE_NUM]) {
            COMM_LOG(3, "sys set dev num fn is null");
            goto unregister;
        }
        if (((int (*)(u32))t[SYS_SET_DEVICE_NUM])(g_dev_num) != 0) {
            COMM_LOG(3, "sys set dev num fail");
            goto unregister;
        }
        if (t[SYS_REGIST_DVPP_FAST_BOOT])
            ((void (*)(void *))t[SYS_REGIST_DVPP_FAST_BOOT])((void *)dvpp_comm_is_fastboot_mode);
    }
    return 0;
unregister:
    platform_driver_unregister(&g_dvpp_device_info_driver);
    return -1;
}

void dvpp_common_device_info_deinit(void)
{
    void **t = dvpp_sys_table();
    if (t && t[SYS_REGIST_DVPP_FAST_BOOT])
        ((void (*)(void *))t[SYS_REGIST_DVPP_FAST_BOOT])(nullptr);
    platform_driver_unregister(&g_dvpp_device_info_driver);
}
