#pragma once
// The crash-box area: reserved memory (2 to 128 MiB) at the address the
// board's firmware description gives. It is a bank of plain memory that
// lives until the bank is destroyed (sim_reset), so it keeps its contents
// across a module's unload and load within a test, as memory does across a
// warm reset.
#include <cstddef>
#include <cstdint>

#include <hw/regbank.h>

#define HW_KBOX_BASE 0x40000000ULL

static inline struct hw_regbank *hw_kbox_area_create(uint64_t phys, size_t size)
{
    return hw_regbank_create("kbox", phys, size);
}
