// Board configuration: hardware information, device address map and SoC type.
#include <linux/io.h>
#include <linux/module.h>
#include <linux/sched.h>

#include "belstrin.h"

#define BDCFG_TAG "belstrin"
#define bdcfg_err(fmt, ...)                                                                        \
    printk(KERN_ERR "[torvel] [ERROR] [%s] [%s %d] <%s:%d:%d> " fmt "\n", BDCFG_TAG, __func__, __LINE__, \
           current->comm, current->tgid, current->pid, ##__VA_ARGS__)
#define bdcfg_warn(fmt, ...)                                                                       \
    printk(KERN_WARNING "[torvel] [WARN] [%s] [%s %d] <%s:%d:%d> " fmt "\n", BDCFG_TAG, __func__,        \
           __LINE__, current->comm, current->tgid, current->pid, ##__VA_ARGS__)
#define bdcfg_info(fmt, ...)                                                                       \
    printk(KERN_INFO "[torvel] [%s] [%s %d] <%s:%d:%d> " fmt "\n", BDCFG_TAG, __func__, __LINE__,        \
           current->comm, current->tgid, current->pid, ##__VA_ARGS__)

#define BDCFG_MAX_PHY_ID 4U
#define BDCFG_MAX_ADDR_DEV_ID 1U
#define BDCFG_MAX_SOC_DEV_ID 64U
#define BDCFG_HW_INFO_VERSION 3U
#define BDCFG_SERDES_LANE_NUM 8U

struct bdcfg_serdes_lane {
    u16 lane_idx;
    u32 mode;
    u8 rsv[4];
    u8 flag[2];
    u32 ext;
};
struct bdcfg_serdes_info {
    u16 lane_num;
    struct bdcfg_serdes_lane lanes[BDCFG_SERDES_LANE_NUM];
};

struct bdcfg_chip_soc_map {
    u32 chip_name;
    u32 soc_type;
};

static struct hal_hardware_info g_hardware_info;
static u32 g_soc_type = BDCFG_SOC_TYPE_UNKNOWN;
// Chip part numbers (bits 19..4 of the chip-information register).
static const struct bdcfg_chip_soc_map g_chip_value_soc_type_map[] = {
    {0x7260, 4}, {0x7261, 7}, {0x7262, 5}, {0x7263, 0}, {0x7264, 1},
};
static struct bdcfg_serdes_info s_board_serdes_info;

struct bdcfg_serdes_info *dbl_get_board_serdes_info(void) { return &s_board_serdes_info; }

static u64 bdcfg_dev_offset(u32 dev_id, u16 addr_mode)
{
    if (addr_mode == 1)
        return 0x200000000000ULL + (u64)dev_id * 0x20000000000ULL;
    return (u64)dev_id * 0x8000000000ULL;
}

int hal_kernel_get_hardware_info(u32 phy_id, struct hal_hardware_info *hardware_info)
{
    if (hardware_info == NULL || phy_id > BDCFG_MAX_PHY_ID) {
        bdcfg_err("Invalid parameter. (phy_id=%u, hardware_info_is_null=%d)", phy_id, hardware_info == NULL);
        return -EINVAL;
    }
    memcpy((u8 *)hardware_info + sizeof(u64), (const u8 *)&g_hardware_info + sizeof(u64),
           sizeof(*hardware_info) - sizeof(u64));
    if (phy_id > BDCFG_MAX_ADDR_DEV_ID) {
        bdcfg_err("Invalid parameter. (chip_id=%u; die_id=%u)", phy_id, 0U);
        bdcfg_err("Invalid parameter. (ret=%d; phy_id=%u)", -EINVAL, phy_id);
        return -EINVAL;
    }
    hardware_info->phy_addr_offset = bdcfg_dev_offset(phy_id, hardware_info->addr_mode);
    return 0;
}
EXPORT_SYMBOL(hal_kernel_get_hardware_info);

u64 hal_kernel_get_dev_phy_base_addr(u32 dev_id, u64 base_addr)
{
    if (dev_id > BDCFG_MAX_ADDR_DEV_ID) {
        bdcfg_err("Invalid parameter. (chip_id=%u, die_id=%u)", dev_id, 0U);
        return U64_MAX;
    }
    u64 offset = bdcfg_dev_offset(dev_id, g_hardware_info.addr_mode);
    u64 addr = base_addr + offset;
    if (addr < base_addr) {
        bdcfg_err("Invalid parameter. (phy_id=%u, offset=%llu)", dev_id, (unsigned long long)offset);
        return U64_MAX;
    }
    return addr;
}
EXPORT_SYMBOL(hal_kernel_get_dev_phy_base_addr);

int hal_kernel_get_soc_type(u32 dev_id, u32 *soc_type)
{
    if (soc_type == NULL || dev_id >= BDCFG_MAX_SOC_DEV_ID) {
        bdcfg_err("Invalid parameter. (dev_id=%u, soc_type_is_null=%d)", dev_id, soc_type == NULL);
        return -EINVAL;
    }
    u32 type = READ_ONCE(g_soc_type);
    if (type == BDCFG_SOC_TYPE_UNKNOWN) {
        bdcfg_warn("module is initializing. (dev_id=%u, soc_type=%u)", dev_id, type);
        return -EINVAL;
    }
    *soc_type = type;
    return 0;
}
EXPORT_SYMBOL(hal_kernel_get_soc_type);

static int bdcfg_serdes_init(void)
{
    s_board_serdes_info.lane_num = BDCFG_SERDES_LANE_NUM;
    for (u32 i = 0; i < BDCFG_SERDES_LANE_NUM; i++) {
        struct bdcfg_serdes_lane *lane = &s_board_serdes_info.lanes[i];
        lane->lane_idx = (u16)i;
        lane->mode = 3;
        memset(lane->rsv, 0, sizeof(lane->rsv));
        memset(lane->flag, 0xFF, sizeof(lane->flag));
        lane->ext = 0;
    }
    return 0;
}

static void bdcfg_serdes_exit(void) {}

static int bdcfg_base_hw_info_version_check(struct hal_hardware_info *info)
{
    if (info->version < BDCFG_HW_INFO_VERSION) {
        info->inter_connect_type = (u8)(info->addr_mode & 0xFF);
        bdcfg_info("Base hardware info version 3 adjust.");
    }
    return 0;
}

static int bdcfg_get_hardware_info_init(void)
{
    struct hal_hardware_info *info = &g_hardware_info;
    memset((u8 *)info + sizeof(u64), 0xFF, sizeof(*info) - sizeof(u64));
    info->multi_die = 0;
    info->addr_mode = 0;
    info->version = 0;
    if (bdcfg_base_hw_info_version_check(info) != 0) {
        bdcfg_err("Set default hardware info failed. (ret=%d)", -EINVAL);
        return -EINVAL;
    }
    bdcfg_info("Get hardware info success.(chip_id=%u; multi_chip=%u; multi_die=%u; mainboard_id=0x%x; addr_mode=%u; "
               "inter_connect_type=%u; board_id=0x%x; pmlx_qrnx_bitmap=0x%x; server_id=%u; scale_type=%u; "
               "super_pod_id=%u; version=%u)",
               info->chip_id, info->multi_chip, info->multi_die, info->mainboard_id, info->addr_mode,
               info->inter_connect_type, info->board_id, info->pmlx_qrnx_bitmap, info->server_id, info->scale_type,
               info->super_pod_id, info->version);
    return 0;
}

static int bdcfg_reg_read(u64 phys, u32 offset, u32 *val)
{
    void __iomem *base = ioremap(phys, BDCFG_CHIP_INFO_SIZE);
    if (base == NULL) {
        bdcfg_err("ioremap error.");
        return -ENOMEM;
    }
    *val = readl((const u8 __iomem *)base + offset);
    rmb();
    iounmap(base);
    return 0;
}

static int bdcfg_soc_type_init(void)
{
    u64 phys = hal_kernel_get_dev_phy_base_addr(0, BDCFG_CHIP_INFO_BASE);
    u32 val = 0;
    if (phys == U64_MAX) {
        bdcfg_err("Get device base address failed.");
        return -EINVAL;
    }
    int ret = bdcfg_reg_read(phys, BDCFG_CHIP_INFO_OFFSET, &val);
    if (ret != 0) {
        // The code is printed as the negative errno it is.
        bdcfg_err("Read chip info failed. (ret=%d)", ret);
        return ret;
    }
    u32 chip_name = (val >> 4) & 0xFFFF;
    u32 chip_version = val & 0xF;
    for (size_t i = 0; i < ARRAY_SIZE(g_chip_value_soc_type_map); i++)
        if (g_chip_value_soc_type_map[i].chip_name == chip_name) {
            WRITE_ONCE(g_soc_type, g_chip_value_soc_type_map[i].soc_type);
            bdcfg_info("Get chip info. (chip_name=%u; chip_version=%u; soc_type=%u)", chip_name, chip_version,
                       g_soc_type);
            return 0;
        }
    bdcfg_err("Get chip info failed. (chip_name=%u; chip_version=%u; soc_type=%u)", chip_name, chip_version,
              g_soc_type);
    return -EINVAL;
}

static int __init bdcfg_init(void)
{
    int ret = bdcfg_serdes_init();
    if (ret != 0) {
        bdcfg_err("Module init fail %d.", ret);
        return ret;
    }
    ret = bdcfg_get_hardware_info_init();
    if (ret != 0) {
        bdcfg_err("Get hardware info failed. (ret=%d)", ret);
        bdcfg_serdes_exit();
        return ret;
    }
    ret = bdcfg_soc_type_init();
    if (ret != 0) {
        bdcfg_err("Get soc type failed. (ret=%d)", ret);
        bdcfg_serdes_exit();
        return ret;
    }
    bdcfg_info("Module init success.");
    return 0;
}

static void __exit bdcfg_exit(void)
{
    bdcfg_serdes_exit();
    bdcfg_info("Module exit success.");
}

module_init(bdcfg_init);
module_exit(bdcfg_exit);
MODULE_LICENSE("GPL");
