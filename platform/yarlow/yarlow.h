#pragma once
// User configuration: fixed and dynamic items kept twice over in the
// security-module flash, the service whitelist, the signature setting and
// the CPU queries.
#include <linux/ioctl.h>
#include <linux/types.h>

#define USER_CFG_NAME_LEN 32U
#define USER_CFG_ITEM_MAX_BYTES 32768U
#define USER_CFG_FIXED_ITEMS 6
#define USER_CFG_DYNAMIC_INDEX (-1)

#define USER_CFG_CMD_GET 0U
#define USER_CFG_CMD_SET 1U
#define USER_CFG_CMD_CLEAR 2U

// Item request: the argument of the item ioctl (56 bytes).
struct user_cfg_para {
    u32 dev_id;
    u32 cmd;
    s32 cfg_index;
    char name[USER_CFG_NAME_LEN];
    u32 buf_size;
    u64 buf;
} __attribute__((packed));

#define USER_CFG_IOC_ITEM _IOR('C', 1, u32)
#define USER_CFG_IOC_BOOT_CFG _IOR('C', 2, u32)
#define USER_CFG_IOC_DTS_CPU _IOR('C', 4, u32)

// Kernel interface.
int hal_kernel_get_user_config(u32 dev_id, const char *name, u8 *buf, u32 size, u32 *out_len);
int hal_kernel_set_user_config(u32 dev_id, const char *name, const u8 *data, u32 size);
int devdrv_config_clear_user_item(u32 dev_id, u32 index);
int devdrv_get_config_index_by_name(const char *name);
int devdrv_get_user_config_core(u32 dev_id, u32 index, u8 *buf, u32 *size);

// Whitelist, signature setting, CPU queries.
int whitelist_process_handler(const char **names, u32 count);
int devdrv_config_get_pss_cfg(u32 dev_id, u32 *sign);
int devdrv_config_set_pss_cfg(u32 dev_id, u32 sign);
int dev_user_cfg_get_cpu_cfg(u32 dev_id, u32 *cpu_cfg, u32 size);
int dev_user_cfg_get_cpu_number(u32 dev_id, u32 *cpu_nums);  // 8 u32

#define USER_CFG_CPU_NUMBER_FIELDS 8U
