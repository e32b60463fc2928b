#pragma once
// RAS error block of the security subsystem's SFC: a status register whose
// bits the block sets on an error, a clear register (writing a bit clears
// that status bit) and an interrupt-enable mask register (0 masks every
// source; 0x1FD enables them all, the value after reset). Its interrupt is a
// level-high line, asserted while a status bit is pending and enabled; the
// model drives it through the callback given at creation (the kernel
// layer's sim_irq_set_line in tests).
#include <cstddef>
#include <cstdint>

#include <hw/regbank.h>

#define HW_SFC_RAS_STATUS 0x124U
#define HW_SFC_RAS_MASK 0x128U
#define HW_SFC_RAS_CLEAR 0x12CU
#define HW_SFC_RAS_SIZE 0x1000U
#define HW_SFC_RAS_ENABLE_ALL 0x1FDU
#define HW_SFC_RAS_ERR_IFU_ECC 0x4U  // status bit 2
#define HW_SFC_RAS_ERR_MEMORY 0x8U   // status bit 3

typedef int (*hw_irq_line_fn)(unsigned int irq, bool asserted);

struct hw_sfc_ras;
// Null when a bank already lies at `phys`.
struct hw_sfc_ras *hw_sfc_ras_create(uint64_t phys, unsigned int irq, hw_irq_line_fn set_line);
void hw_sfc_ras_destroy(struct hw_sfc_ras *ras);
struct hw_regbank *hw_sfc_ras_bank(struct hw_sfc_ras *ras);
// The block records an error: status |= bits, and the line follows.
void hw_sfc_ras_raise(struct hw_sfc_ras *ras, uint32_t bits);
// A storm: `count` errors of `bits`, each raised once the previous one was
// cleared (or at once when the source is masked, where they stay pending).
// Returns how many were delivered to an enabled line.
unsigned hw_sfc_ras_storm(struct hw_sfc_ras *ras, uint32_t bits, unsigned count);
uint32_t hw_sfc_ras_status(struct hw_sfc_ras *ras);
uint32_t hw_sfc_ras_enabled(struct hw_sfc_ras *ras);
bool hw_sfc_ras_line(struct hw_sfc_ras *ras);
// Writes the driver made to the mask register, oldest first (at most 64 kept).
size_t hw_sfc_ras_mask_writes(struct hw_sfc_ras *ras, uint32_t *out, size_t max);
