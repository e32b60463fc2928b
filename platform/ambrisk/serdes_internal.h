#pragma once
// What the eye scan uses of the register layer, and the module's own
// operating-system routines.
#include <linux/kernel.h>
#include <linux/types.h>

#include "ambrisk.h"

#define SERDES_MACRO_NUM 14U
#define SERDES_CHIP_MAX 2U
#define SERDES_H32_MACRO_START 9U
#define SERDES_H32_MACRO_END 13U
#define SERDES_MACRO_REG_SIZE 0x40000U
#define TAVLINK_SERDES_MODEL_END 2U

void osal_printf(const char *fmt, ...) __printf(1, 2);
void *osal_malloc(u32 size);
void *osal_malloc_zero(u32 size);
void osal_free(void *p);
u32 osal_readl(const void __iomem *addr);
void osal_writel(u32 value, void __iomem *addr);

u32 dev_user_cfg_get_boot_cfg(void);
int chip_serdes_base_addr_init(u32 unused);
void chip_serdes_base_addr_cleanup(void);
u32 chip_serdes_software_init(u32 unused);
void chip_serdes_software_cleanup(void);
const struct chip_serdes_info *chip_get_serdes_info(u32 chip_id);
u32 chip_serdes_read_h32(u8 chip_id, u8 macro_id, u32 reg, u32 *value);
u32 chip_serdes_write_h32(u8 chip_id, u8 macro_id, u32 reg, u32 value);
u32 tavlink_signed2complement(s32 value, u32 width);
