#pragma once
// Chip registers read at module load to tell the chip and the platform
// apart: the platform word (0x8000FFFC) and the chip-information word
// (0x8000FFF8) in the system-control window of device 0, and the
// alternative chip-information word (0xC014FFF8) in a window of its own.
// Chip information: bits 0-3 the version, bits 4-19 the chip name.
// Platform word: 0 ASIC, below 0x10000 an FPGA build number, 1 << 16 | v
// an emulator, 2 << 16 | v a simulator.
#include <cstdint>

#include <hw/regbank.h>
#include <hw/sysctrl.h>

#define HW_CHIPREGS_PLATFORM 0xFFFCU  // in the system-control window
#define HW_CHIPREGS_ALT_BASE 0xC0140000ULL
#define HW_CHIPREGS_ALT_SIZE 0x10000U
#define HW_CHIPREGS_ALT_INFO 0xFFF8U  // in the alternative window

struct hw_chipregs {
    struct hw_regbank *sysctrl;
    struct hw_regbank *alt;
};

// The two windows, reusing a system-control window a test made already.
static inline struct hw_chipregs hw_chipregs_create(void)
{
    struct hw_chipregs r;
    r.sysctrl = hw_regbank_find(HW_SYSCTRL_BASE + HW_SYSCTRL_CHIP_INFO, 4);
    if (!r.sysctrl)
        r.sysctrl = hw_sysctrl_create(0);
    r.alt = hw_regbank_find(HW_CHIPREGS_ALT_BASE + HW_CHIPREGS_ALT_INFO, 4);
    if (!r.alt)
        r.alt = hw_regbank_create("chipinfo_alt", HW_CHIPREGS_ALT_BASE, HW_CHIPREGS_ALT_SIZE);
    return r;
}

static inline uint32_t hw_chip_info_word(uint32_t name, uint32_t version)
{
    return (name & 0xFFFFU) << 4 | (version & 0xFU);
}
static inline void hw_chipregs_set_platform(const struct hw_chipregs *r, uint32_t v)
{
    hw_regbank_poke32(r->sysctrl, HW_CHIPREGS_PLATFORM, v);
}
static inline void hw_chipregs_set_chip_info(const struct hw_chipregs *r, uint32_t v)
{
    hw_regbank_poke32(r->sysctrl, HW_SYSCTRL_CHIP_INFO, v);
}
static inline void hw_chipregs_set_alt_chip_info(const struct hw_chipregs *r, uint32_t v)
{
    hw_regbank_poke32(r->alt, HW_CHIPREGS_ALT_INFO, v);
}
