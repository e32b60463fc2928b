#pragma once
// Board and hardware information.
#include <linux/types.h>

struct hal_hardware_info {
    u64 phy_addr_offset;
    u8 chip_id;
    u8 multi_chip;
    u8 multi_die;
    u8 mainboard_id;
    u16 addr_mode;
    u16 board_id;
    u8 version;
    u8 inter_connect_type;
    u16 pmlx_qrnx_bitmap;
    u16 server_id;
    u16 scale_type;
    u32 super_pod_id;
    u32 reserved;
};
static_assert(sizeof(struct hal_hardware_info) == 32, "hal_hardware_info is 32 bytes");

#define BDCFG_SOC_TYPE_UNKNOWN 15U
#define BDCFG_CHIP_INFO_BASE 0x8000F000ULL
#define BDCFG_CHIP_INFO_SIZE 0x1000U
#define BDCFG_CHIP_INFO_OFFSET 0xFF8U

int hal_kernel_get_hardware_info(u32 phy_id, struct hal_hardware_info *hardware_info);
u64 hal_kernel_get_dev_phy_base_addr(u32 dev_id, u64 base_addr);
int hal_kernel_get_soc_type(u32 dev_id, u32 *soc_type);
