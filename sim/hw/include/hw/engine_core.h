#pragma once
// Media engine cores: a set of cores sharing one register bank, each with
// its own 0x100-byte register window, a start trigger, a task that completes
// after a modelled duration on the environment's clock, a normal and an
// error interrupt line, a cycles counter, reset and clock state. The VPC,
// JPEG and encoder core models specialise this one.
//
// Register window of core i, at bank base + i * HW_ECORE_STRIDE:
//   0x00 CTRL        W   bit 0 START: run the programmed task;
//                        bit 1 RESET: drop the task, clear status and lines
//   0x04 STATUS      R   bit 0 BUSY, bit 1 DONE, bit 2 ERROR (the last task
//                        ended in error), bit 3 NEED_RESET (the core asks for
//                        a reset), bit 4 CLOCK_ON
//   0x08 INT_RAW     R   bit 0 normal completion, bit 1 error completion
//   0x0C INT_MASK    RW  bits of INT_RAW that raise no line (1 = masked)
//   0x10 INT_CLEAR   W   writing a bit clears it in INT_RAW
//   0x14 CYCLES      R   cycles the last finished task took
//   0x18 TIMEOUT     RW  the time-out the driver programmed (not acted on)
//   0x1C CLOCK       RW  1 clock on, 0 off; a start with the clock off is a
//                        fault and runs nothing
//   0x20 TASK_CYCLES RW  cycles the next task takes; its duration is
//                        cycles * 1000 / clock MHz nanoseconds (0: the
//                        core's default duration, at the same cycle count)
//   0x24 TASK_TAG    RW  a word the driver writes with the task (its
//                        channel), kept for the test
//   0x28 START_COUNT R   tasks started
//   0x2C FAULT_COUNT R   refused starts: on a busy core or with the clock off
//
// A finished task sets INT_RAW bit 0 (normal) or bit 1 (error), clears BUSY,
// sets DONE and raises the core's normal line; an error completion raises
// the error line when the core has one, else the normal line. Lines are
// raised from the model's thread through the environment (in hard-interrupt
// context in tests). Everything the model does on its own follows the
// environment's clock: virtual time as a test advances it, or real time.
#include <cstddef>
#include <cstdint>

#include <hw/regbank.h>

#define HW_ECORE_STRIDE 0x100U
#define HW_ECORE_CTRL 0x00U
#define HW_ECORE_STATUS 0x04U
#define HW_ECORE_INT_RAW 0x08U
#define HW_ECORE_INT_MASK 0x0CU
#define HW_ECORE_INT_CLEAR 0x10U
#define HW_ECORE_CYCLES 0x14U
#define HW_ECORE_TIMEOUT 0x18U
#define HW_ECORE_CLOCK 0x1CU
#define HW_ECORE_TASK_CYCLES 0x20U
#define HW_ECORE_TASK_TAG 0x24U
#define HW_ECORE_START_COUNT 0x28U
#define HW_ECORE_FAULT_COUNT 0x2CU

#define HW_ECORE_CTRL_START 0x1U
#define HW_ECORE_CTRL_RESET 0x2U
#define HW_ECORE_ST_BUSY 0x1U
#define HW_ECORE_ST_DONE 0x2U
#define HW_ECORE_ST_ERROR 0x4U
#define HW_ECORE_ST_NEED_RESET 0x8U
#define HW_ECORE_ST_CLOCK_ON 0x10U
#define HW_ECORE_INT_NORMAL 0x1U
#define HW_ECORE_INT_ERROR 0x2U

#define HW_ECORE_MAX_CORES 64U

// How the model reaches the kernel layer.
struct hw_ecore_env {
    void *ctx;
    // Raises an interrupt line (hard-interrupt context in tests).
    int (*raise)(void *ctx, unsigned line);
    // Blocks until pred(arg) holds or timeout_ns passes (0: no limit) on
    // the layer's clock; wake() makes waiters look again.
    void (*wait)(void *ctx, bool (*pred)(void *), void *arg, uint64_t timeout_ns);
    void (*wake)(void *ctx);
    uint64_t (*now_ns)(void *ctx);
    // Called on the model's thread when it starts and before it ends.
    void (*thread_enter)(void *ctx);
    void (*thread_exit)(void *ctx);
};

// One core's wiring: its lines (0 for none) and clock.
struct hw_ecore_desc {
    unsigned irq;
    unsigned err_irq;
    uint32_t clock_mhz;        // 0 counts as 1
    uint64_t default_ns;       // duration of a task without TASK_CYCLES
};

// Faults injected into the next `count` starts of a core.
enum hw_ecore_fault {
    HW_ECORE_FAULT_NONE = 0,
    HW_ECORE_FAULT_NEVER_COMPLETE,  // the task runs until the core is reset
    HW_ECORE_FAULT_ERROR,           // completes with an error status
    HW_ECORE_FAULT_LATE,            // completes `arg_ns` later than modelled
    HW_ECORE_FAULT_NEED_RESET,      // completes normally asking for a reset
};

struct hw_ecore_model;

// `n` cores (at most HW_ECORE_MAX_CORES) at `phys`; null when the range is
// taken or the arguments are bad. The clocks of all cores start on.
struct hw_ecore_model *hw_ecore_create(const char *name, uint64_t phys, unsigned n, const hw_ecore_desc *cores,
                                       const hw_ecore_env &env);
// Stops the model's thread and removes the bank.
void hw_ecore_destroy(struct hw_ecore_model *m);
struct hw_regbank *hw_ecore_bank(struct hw_ecore_model *m);
unsigned hw_ecore_count(struct hw_ecore_model *m);

void hw_ecore_inject(struct hw_ecore_model *m, unsigned core, hw_ecore_fault fault, unsigned count = 1,
                     uint64_t arg_ns = 0);
// Raises the core's normal (or error) line from the model's thread with
// nothing finished behind it.
void hw_ecore_stray(struct hw_ecore_model *m, unsigned core, bool error_line = false);
// Waits (layer clock) until the model has raised everything that is due.
void hw_ecore_settle(struct hw_ecore_model *m);

struct hw_ecore_state {
    uint32_t status;
    uint32_t int_raw;
    uint32_t int_mask;
    uint32_t cycles;
    uint32_t timeout;
    bool clock_on;
    uint32_t task_tag;         // tag of the running (or last) task
    uint32_t starts;
    uint32_t busy_starts;      // starts refused because a task was running
    uint32_t clock_off_starts; // starts refused with the clock off
    uint32_t resets;
    uint32_t completions;      // tasks finished (normal or error)
    uint32_t raised;           // lines raised (completions and strays)
    uint32_t clock_writes;     // writes to CLOCK
    uint64_t started_ns;       // clock at the last accepted start
};
struct hw_ecore_state hw_ecore_get_state(struct hw_ecore_model *m, unsigned core);
