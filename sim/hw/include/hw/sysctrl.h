#pragma once
// System-control window: 64 KiB of registers at 0x80000000 for device 0,
// repeated 2^39 bytes further for device 1. Modules map pieces of it (the
// board id page, the boot configuration page, the chip information word),
// which the register model serves from the one bank.
#include <cstdint>

#include <hw/regbank.h>

#define HW_SYSCTRL_BASE 0x80000000ULL
#define HW_SYSCTRL_SIZE 0x10000U
#define HW_SYSCTRL_DEV_STRIDE (1ULL << 39)
#define HW_SYSCTRL_BOARD_ID 0xF07CU  // u32, the low 16 bits are the board id
#define HW_SYSCTRL_BOOT_CFG 0xE08CU  // u32 boot configuration
#define HW_SYSCTRL_CHIP_INFO 0xFFF8U // u32 chip information

// The device's window (null when one is already registered there).
static inline struct hw_regbank *hw_sysctrl_create(unsigned dev)
{
    return hw_regbank_create(dev == 0 ? "sysctrl0" : "sysctrl1", HW_SYSCTRL_BASE + dev * HW_SYSCTRL_DEV_STRIDE,
                             HW_SYSCTRL_SIZE);
}
static inline void hw_sysctrl_set_board_id(struct hw_regbank *b, uint32_t v) { hw_regbank_poke32(b, HW_SYSCTRL_BOARD_ID, v); }
static inline void hw_sysctrl_set_boot_cfg(struct hw_regbank *b, uint32_t v) { hw_regbank_poke32(b, HW_SYSCTRL_BOOT_CFG, v); }
static inline void hw_sysctrl_set_chip_info(struct hw_regbank *b, uint32_t v) { hw_regbank_poke32(b, HW_SYSCTRL_CHIP_INFO, v); }
