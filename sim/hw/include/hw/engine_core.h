#pragma once
// The test engine: the engine-model base (<hw/engine_model.h>) with a small
// register map of its own, used where a test needs cores that run timed
// tasks and raise interrupts but do no work on data (the channel
// scheduler's tests). Each core has a 0x100-byte window.
//
// Register window of core i, at bank base + i * HW_ECORE_STRIDE:
//   0x00 CTRL        W   bit 0 START: run the programmed task;
//                        bit 1 RESET: drop the task, clear status and lines
//   0x04 STATUS      R   bit 0 BUSY, bit 1 DONE, bit 2 ERROR (the last task
//                        ended in error), bit 3 NEED_RESET (the core asks for
//                        a reset), bit 4 CLOCK_ON
//   0x08 INT_RAW     R   bit 0 normal completion, bit 1 error completion
//                        (a bus error reads as an error completion)
//   0x0C INT_MASK    RW  bits of INT_RAW that raise no line (1 = masked)
//   0x10 INT_CLEAR   W   writing a bit clears it in INT_RAW
//   0x14 CYCLES      R   cycles the last finished task took
//   0x18 TIMEOUT     RW  the time-out the driver programmed (not acted on)
//   0x1C CLOCK       RW  1 clock on, 0 off; a start with the clock off is
//                        refused; turning it off stalls a running task
//   0x20 TASK_CYCLES RW  cycles the next task takes; its duration is
//                        cycles * 1000 / clock MHz nanoseconds (0: the
//                        core's default duration, at the same cycle count)
//   0x24 TASK_TAG    RW  a word the driver writes with the task (its
//                        channel), kept for the test
//   0x28 START_COUNT R   tasks started
//   0x2C FAULT_COUNT R   refused starts: on a busy core, with the clock
//                        off, or on a core that asked for a reset
//
// Lines are level (see the base): the normal line follows INT_RAW bit 0
// under the mask, the error line bit 1 (on a core without an error line,
// the normal line follows both).
#include <cstddef>
#include <cstdint>

#include <hw/engine_model.h>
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

// How the model reaches the kernel layer (see <hw/engine_model.h>).
typedef hw_engine_env hw_ecore_env;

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
    HW_ECORE_FAULT_BUS_ERROR,       // ends as a bus error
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
// The base model underneath (for its DMA and state functions).
struct hw_engine_model *hw_ecore_engine(struct hw_ecore_model *m);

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
    uint32_t need_reset_starts; // starts refused on a core asking for a reset
    uint32_t resets;
    uint32_t completions;      // tasks finished (normal or error)
    uint32_t raised;           // lines raised (completions and strays)
    uint32_t clock_writes;     // writes to CLOCK
    uint64_t started_ns;       // clock at the last accepted start
};
struct hw_ecore_state hw_ecore_get_state(struct hw_ecore_model *m, unsigned core);
