#pragma once
// Retrieval accelerator, per instance (instance 1 lies 2^39 bytes above
// instance 0): the reset and clock controller with its status, the engine
// control (soft reset and its done bit), the SMMU control window whose
// substream words are captured, the engine registers (1 MiB, the first
// page holding the interrupt status, the result words and the clear
// register) and the message-interrupt page.
//
// Clock and hard-reset state bits follow the driver's writes once a set
// delay has passed on the clock the model is given, or never. A test
// completes work with a status and two result words: the model sets them
// and raises the instance's interrupt through the callback.
#include <cstdint>

#include <hw/regbank.h>

#define HW_KELMONT_INST_STRIDE (1ULL << 39)
#define HW_KELMONT_RST_CTRL 0xC90C0000ULL
#define HW_KELMONT_RST_STA 0xC90C5000ULL
#define HW_KELMONT_ENG_CTRL 0xC9E04000ULL
#define HW_KELMONT_SMMU_CTRL 0xC9E03000ULL
#define HW_KELMONT_ENG_REGS 0xC9C00000ULL
#define HW_KELMONT_MSG_INT 0xFA6FA000ULL
#define HW_KELMONT_ENG_REGS_SIZE 0x100000U

#define HW_KELMONT_CLK_EN 0x658U
#define HW_KELMONT_CLK_DIS 0x65CU
#define HW_KELMONT_HRST_ASSERT 0xC28U
#define HW_KELMONT_HRST_RELEASE 0xC2CU
#define HW_KELMONT_SRST 0x0U
#define HW_KELMONT_SRST_DONE 0x1A00U
#define HW_KELMONT_INT_STATUS 0x224U
#define HW_KELMONT_RESULT_HI 0x228U
#define HW_KELMONT_RESULT_LO 0x22CU
#define HW_KELMONT_INT_CLEAR 0x34U
#define HW_KELMONT_MSG_ACK 0x50U

#define HW_KELMONT_NEVER UINT64_MAX

struct hw_kelmont;

// The windows of `instance`; null when one of them is taken. `now_ns` is
// the clock the delays run on; `raise` is called (with ctx) to raise the
// instance's interrupt.
struct hw_kelmont *hw_kelmont_create(unsigned instance, uint64_t (*now_ns)(void), void (*raise)(void *ctx),
                                     void *ctx);
void hw_kelmont_destroy(struct hw_kelmont *m);

// Delay after which the clock state follows an enable/disable write, and
// the hard-reset state an assert/release write (HW_KELMONT_NEVER: never).
void hw_kelmont_set_clock_delay(struct hw_kelmont *m, uint64_t ns);
void hw_kelmont_set_reset_delay(struct hw_kelmont *m, uint64_t ns);
// Whether the soft-reset done bit comes up on an assert.
void hw_kelmont_set_soft_reset_done(struct hw_kelmont *m, bool done);

// Work completes: the status and the two result words are set and the
// interrupt raised.
void hw_kelmont_complete(struct hw_kelmont *m, uint32_t status, uint32_t result_hi, uint32_t result_lo);

struct hw_kelmont_state {
    bool clock_on;
    bool in_reset;
    bool soft_reset;          // soft reset asserted
    uint32_t substream[4];    // words written at 0xB14, 0xB08, 0xC14, 0xC08
    uint32_t substream_writes;
    uint32_t int_status;      // as the engine shows it now
    uint32_t last_clear;      // the last value written to the clear register
    uint32_t clears;
    uint32_t acks;            // writes of 2 to the message-interrupt page
};
struct hw_kelmont_state hw_kelmont_get_state(struct hw_kelmont *m);
