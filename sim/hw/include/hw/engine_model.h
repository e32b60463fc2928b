#pragma once
// Engine-model base: the common part of every media engine core model (the
// picture processor, the encoders, the JPEG codecs, the decoders). A
// specialisation declares its register map and a task body; the base gives
// it everything else:
//
// Registers. One register bank per device holds `cores` windows of
// `map.stride` bytes. Offsets the map names (start, reset, status, raw,
// mask, clear, cycles, error, clock) are modelled by the base; every other
// offset is plain storage that reads back what was written, unless the
// specialisation's `read`/`write` hooks claim it. A specialisation adds its
// own registers (command-list bases, table registers, stream pointers) by
// simply using offsets of the window: the body reads them with `reg()`.
// Registers are 32 bits: a 64-bit access (aligned to 8) is the low
// register then the high one, each through the hooks; a sub-word or
// unaligned access touches nothing, is counted (`refused_accesses`) and
// logged, and reads 0.
//
// Tasks. Writing the map's start bit starts a task. A start on a busy core,
// on a core whose status asks for a reset (NEED_RESET), or with the core's
// clock off is refused, counted and runs nothing. An accepted start sets
// BUSY and latches the core's window; the core's own task thread then runs
// the specialisation's task body with the latched registers (a driver
// writing the next task's values meanwhile changes nothing of this one) and
// its DMA port: this is where the engine's real work on real data happens.
// Each core has its thread, so the cores of a model work at once. The body
// says how many cycles the work took (or a duration); the task completes
// that long after the start on the environment's clock (virtual time as a
// test moves it, or real time), at that time: the model's thread waits for
// the earliest due completion with the environment's timed wait. A task
// whose due time has already come when its body ends (the clock ran on to
// it while the body worked, or the work took longer than its modelled
// length) is completed by the core's own thread at once, when nothing
// else is due on the model: the same status, raw bits and lines at the
// same time, without a hand-over to the model's thread. A body that ends
// before its due time has its thread wait for that time and complete the
// task then (unless the core's clock stops meanwhile: the model's thread
// then times it).
// A body may state its length before its work: in virtual time the clock
// then runs on while it works (up to its due time), so one core's long
// body does not hold back the completions of the others.
// Turning the clock off while a task runs stalls it: the remaining time
// only runs while the clock is on. A reset drops the running task and
// clears status, raw bits and lines.
//
// DMA. Each core has a DMA function bound by the test or the platform
// (`hw_engine_set_dma`): typically the SMMU of the process the driver bound
// (stream id fixed per core, substream id / PASID set per task from a
// register the specialisation names), or a plain DMA view. A failed access
// (unmapped, read-only, unknown stream) ends the task as a bus error: the
// access moves nothing, the body is told (`dma_read`/`dma_write` return
// -EFAULT) and the completion sets the map's bus-error bit and error
// status whatever the body returns afterwards.
//
// Interrupts. Lines are level: the normal line is asserted while
// raw & normal bits are enabled by the mask, the error line while
// raw & (error | bus-error) bits are enabled (on a core without an error
// line they drive the normal line). The mask's polarity is part of the map
// (`mask_enables`: 1 = enabled, else 1 = masked). Further groups of raw,
// mask and clear registers (`banks`) drive the lines in the same way, each
// with what a completion sets in it declared. The level is evaluated
// again after every write of mask or clear and at every completion, and
// driven from the model's thread (or the core's thread completing its own
// task, one thread at a time) through `env.set_line`, never from the
// register access itself: the driver usually writes these registers under
// the very lock its interrupt handler takes. A completion pending while
// masked is raised when it is unmasked; a line is asserted again for every
// new raw event even if it was still high.
//
// Faults injected per core for the next starts: never complete (runs until
// reset), error completion, late completion (`arg_ns` more), completion
// that asks for a reset, bus error (the core reports a bus error without
// touching memory), DMA fault (the task's first DMA access faults); stray
// interrupts (a pulse on a line with nothing behind it).
//
// Cores are numbered globally across devices: a device's model numbers its
// cores from `first_id` (device × cores per device), and every function
// below that takes a core takes the index within the model.
//
// Threading: register accesses may come from any thread, in any context
// (they take the model's own mutex briefly and never call out). Lines are
// driven from the model's thread, or from a core's task thread completing
// that core's task (so an interrupt handler may run on either; a start it
// makes of that core's next task is taken there when it returns); task
// bodies and their DMA run only on their core's task thread. A body must
// not write the registers of its core through the bank (use `set_reg`).
#include <cstddef>
#include <cstdint>

#include <hw/dma.h>
#include <hw/regbank.h>

#define HW_ENGINE_NOREG 0xFFFFFFFFU
#define HW_ENGINE_MAX_CORES 64U

// How the model reaches its environment (the kernel layer in tests).
struct hw_engine_env {
    void *ctx;
    // Drives a level line (sim_irq_set_line); asserting delivers it.
    int (*set_line)(void *ctx, unsigned line, bool asserted);
    // Without set_line: raises an edge for each assertion.
    int (*raise)(void *ctx, unsigned line);
    // Blocks until pred(arg) holds or timeout_ns passes (0: no limit) on
    // the layer's clock, to the nanosecond: a completion is raised at its
    // due time. wake() makes waiters look again, as each line driven does.
    void (*wait)(void *ctx, bool (*pred)(void *), void *arg, uint64_t timeout_ns);
    void (*wake)(void *ctx);
    uint64_t (*now_ns)(void *ctx);
    // Called on each of the model's threads when it starts and before it
    // ends: the thread holds the clock (virtual time) while it runs. A
    // task body that stated its length stops holding it meanwhile
    // (thread_exit), and holds it again before its outcome is taken
    // (thread_enter).
    void (*thread_enter)(void *ctx);
    void (*thread_exit)(void *ctx);
    // True when the clock moves only while every thread holding it waits
    // (virtual time). Null: bodies hold the clock while they work.
    bool (*virtual_clock)(void *ctx);
    // Optional, both or neither: a wait of one sleeper of the model's,
    // named by `key` (a core's idle task thread; the model's thread, whose
    // key is the model), as wait() waits, that only wake_for(key) makes
    // look again, not wake(). The model then wakes an idle core's thread
    // only for a task of that core (or the model's end), and its own thread
    // only when that has something to act on (not for a start, nor for a
    // completion a core's thread made itself). Without them every sleeper
    // waits with wait() and each wake() reaches them all.
    void (*wait_for)(void *ctx, const void *key, bool (*pred)(void *), void *arg, uint64_t timeout_ns);
    void (*wake_for)(void *ctx, const void *key);
};

// A further group of interrupt registers beside the map's own raw, mask
// and clear: the raw events, their mask and the register that clears them,
// kept in the window's storage at their offsets (so a reset that zeroes
// the window clears them too, as does any reset for the raw bits). The
// group's enabled raw bits drive the normal or the error line (the normal
// one on a core without an error line). What a completion sets in it is
// declared here; a task body may name the bits of its own completion
// instead (`hw_engine_task_raw`).
#define HW_ENGINE_MAX_BANKS 4U
struct hw_engine_irq_bank {
    bool used;
    uint32_t raw;            // read: the events, read-only (HW_ENGINE_NOREG: a group the model never raises)
    uint32_t mask;           // read/write (HW_ENGINE_NOREG: every bit enabled)
    uint32_t clear;          // write: clears the written bits of raw; reads 0
    bool mask_enables;       // true: a mask bit set enables the line
    uint32_t line_bits;      // the raw bits that drive the line (0: all)
    bool error_line;         // drives the error line
    uint32_t done;           // raw bits a normal completion sets
    uint32_t error;          // raw bits an error completion sets
    uint32_t bus_error;      // raw bits a bus-error completion sets
    bool error_code;         // error and bus-error completions set the task's error code (the bits above when 0)
};

// An engine's register map: offsets within a core's window and the bits
// the base acts on. HW_ENGINE_NOREG for a register the engine lacks; a bit
// of 0 for a feature it lacks.
struct hw_engine_regmap {
    uint32_t stride;         // bytes per core window
    uint32_t start;          // writing start_bit here starts a task
    uint32_t start_bit;
    uint32_t reset;          // writing reset_bit here resets the core (may equal start)
    uint32_t reset_bit;
    uint32_t status;         // read: composed from the bits below
    uint32_t st_busy, st_done, st_error, st_need_reset, st_clock_on;
    uint32_t int_raw;        // read: raw events
    uint32_t int_mask;       // read/write
    uint32_t int_clear;      // write: clears the written bits of raw
    uint32_t int_normal;     // raw bit of a normal completion
    uint32_t int_error;      // raw bit of an error completion
    uint32_t int_bus_error;  // raw bit of a bus error (0: reported as int_error)
    bool mask_enables;       // true: a mask bit set enables the line
    uint32_t cycles;         // read: cycles of the last finished task
    uint32_t error;          // read: error code of the last task (0 none)
    uint32_t clock;          // read/write: bit clock_bit on = clock running
    uint32_t clock_bit;
    uint32_t ssid;           // the task's substream id (PASID) is read here
    // An error or bus-error completion leaves the core asking for a reset
    // (as an injected NEED_RESET fault does).
    bool error_needs_reset;
    hw_engine_irq_bank banks[HW_ENGINE_MAX_BANKS];
};

// One core's wiring.
struct hw_engine_core_desc {
    unsigned irq;            // normal line (0: none)
    unsigned err_irq;        // error line (0: errors use the normal line)
    uint32_t clock_mhz;      // 0 counts as 1
};

enum hw_engine_fault {
    HW_ENGINE_FAULT_NONE = 0,
    HW_ENGINE_FAULT_NEVER_COMPLETE,
    HW_ENGINE_FAULT_ERROR,
    HW_ENGINE_FAULT_LATE,
    HW_ENGINE_FAULT_NEED_RESET,
    HW_ENGINE_FAULT_BUS_ERROR,
    HW_ENGINE_FAULT_DMA,
};

// A core's power controls (the power window below).
enum hw_engine_power_kind {
    HW_ENGINE_POWER_CLOCK = 0,
    HW_ENGINE_POWER_RESET,
    HW_ENGINE_POWER_CLAMP,
    HW_ENGINE_POWER_BUS_IDLE,
    HW_ENGINE_POWER_KINDS,
};

// What a task body sees of its core.
struct hw_engine_task;
struct hw_engine_model;

// Result of a task body.
enum hw_engine_result {
    HW_ENGINE_DONE = 0,      // normal completion
    HW_ENGINE_ERROR = 1,     // error completion (with task error code)
    HW_ENGINE_HANG = 2,      // the core never completes (until reset)
};

// The specialisation's side. All hooks are optional except `task`.
struct hw_engine_ops {
    void *ctx;
    // The task body, on the model's thread: do the work, set the cycles.
    hw_engine_result (*task)(void *ctx, struct hw_engine_task *t);
    // A register access the specialisation models itself: true when it
    // handled it (under the model's lock: no calls out, no DMA).
    bool (*read)(void *ctx, struct hw_engine_model *m, unsigned core, uint32_t off, uint32_t *value);
    bool (*write)(void *ctx, struct hw_engine_model *m, unsigned core, uint32_t off, uint32_t value);
    // An accepted start, under the model's lock, before the body runs.
    void (*started)(void *ctx, struct hw_engine_model *m, unsigned core);
    // A power control of the core changed (under the model's lock, after
    // the base applied its clock or reset).
    void (*power)(void *ctx, struct hw_engine_model *m, unsigned core, hw_engine_power_kind kind, bool on);
};

struct hw_engine_config {
    const char *name;
    uint64_t phys;
    unsigned cores;
    uint32_t first_id;       // global id of core 0
    const hw_engine_core_desc *core;
    hw_engine_regmap map;
    hw_engine_ops ops;
    hw_engine_env env;
};

// Null when the range is taken or the configuration is bad.
struct hw_engine_model *hw_engine_create(const hw_engine_config &cfg);
void hw_engine_destroy(struct hw_engine_model *m);
struct hw_regbank *hw_engine_bank(struct hw_engine_model *m);
unsigned hw_engine_count(struct hw_engine_model *m);
uint32_t hw_engine_first_id(struct hw_engine_model *m);
// Index of global core id `id` in this model, or -1.
int hw_engine_core_of(struct hw_engine_model *m, uint32_t id);
const hw_engine_regmap &hw_engine_map(struct hw_engine_model *m);

// A core's DMA: fn(ctx, sid, ssid, addr, buf, len, write) -> 0 or -errno.
typedef int (*hw_engine_dma_fn)(void *ctx, uint32_t sid, uint32_t ssid, uint64_t addr, void *buf, size_t len,
                                bool write);
void hw_engine_set_dma(struct hw_engine_model *m, unsigned core, hw_engine_dma_fn fn, void *ctx, uint32_t sid);
// A plain DMA view: the core's accesses go through `port` (bus addresses).
void hw_engine_set_dma_port(struct hw_engine_model *m, unsigned core, struct hw_dma_port *port);
// A core's accesses made in place (optional, beside its DMA): `open`
// gives the host memory behind [addr, addr + len) of stream `sid` and
// substream `ssid` when every byte of it is mapped for the access (a
// write when `write`) and the range lies end to end there, and holds the
// access in flight until `close(ctx, access)` (as sim_smmu_dma_open and
// sim_smmu_dma_close do); null when it cannot. A body then reads its
// input where it lies, or produces its output straight into its place,
// instead of moving either through a copy of its own. Null functions
// unbind it.
typedef void *(*hw_engine_open_fn)(void *ctx, uint32_t sid, uint32_t ssid, uint64_t addr, size_t len, bool write,
                                   uint8_t **host);
typedef void (*hw_engine_close_fn)(void *ctx, void *access);
void hw_engine_set_in_place(struct hw_engine_model *m, unsigned core, hw_engine_open_fn open, hw_engine_close_fn close,
                            void *ctx);

void hw_engine_inject(struct hw_engine_model *m, unsigned core, hw_engine_fault fault, unsigned count = 1,
                      uint64_t arg_ns = 0);
void hw_engine_stray(struct hw_engine_model *m, unsigned core, bool error_line = false);
// From a specialisation's write hook (the model's lock is held): a start
// as the map's start bit gives it; false when it was refused.
bool hw_engine_start_locked(struct hw_engine_model *m, unsigned core);
// The core's clock, switched from outside its window (a sub-controller).
void hw_engine_set_clock(struct hw_engine_model *m, unsigned core, bool on);
// A reset from outside the window: the task is dropped, status and raw
// bits cleared, and with `zero_regs` every register of the window zeroed
// (the cycles of the last task with them).
void hw_engine_reset_core(struct hw_engine_model *m, unsigned core, bool zero_regs);
// ORs `bits` into register `off` of the core and counts a new event on its
// normal or error line (an injected status bit): the line is driven again.
void hw_engine_event(struct hw_engine_model *m, unsigned core, bool error_line, uint32_t off, uint32_t bits);
// A register access of the core's window as the driver's would be (hooks,
// modelled registers, a start) from code that holds the model's lock: a
// specialisation's hook, or a function run by `hw_engine_locked`.
uint32_t hw_engine_read_locked(struct hw_engine_model *m, unsigned core, uint32_t off);
void hw_engine_write_locked(struct hw_engine_model *m, unsigned core, uint32_t off, uint32_t value);
// Runs fn(ctx) under the model's lock: the specialisation's own state is
// kept under it (one lock for the model, taken by the register hooks too),
// and code outside the hooks reaches that state through this. From any
// thread but a hook's.
void hw_engine_locked(struct hw_engine_model *m, void (*fn)(void *ctx), void *ctx);
// The same for work on the specialisation's own state, which the model's
// threads never look at (a handshake polled, a counter, a register of its
// own): the threads are woken only when fn changed what they act on (a
// start, a reset, a clock change, or a line level that a
// hw_engine_write_locked changed while no thread drives lines: one that
// does looks at the model again when it is done).
void hw_engine_locked_quiet(struct hw_engine_model *m, void (*fn)(void *ctx), void *ctx);
// Waits (layer clock) until the model has done and raised everything due.
void hw_engine_settle(struct hw_engine_model *m);

// Register storage of a core, for tests and for specialisation hooks that
// run under the model's lock (no locking of their own).
uint32_t hw_engine_peek(struct hw_engine_model *m, unsigned core, uint32_t off);
void hw_engine_poke(struct hw_engine_model *m, unsigned core, uint32_t off, uint32_t value);
// The same, taking the model's lock (from any other thread).
uint32_t hw_engine_get_reg(struct hw_engine_model *m, unsigned core, uint32_t off);

struct hw_engine_state {
    uint32_t status;
    uint32_t int_raw;
    uint32_t int_mask;
    uint32_t cycles;
    uint32_t error;
    bool clock_on;
    bool need_reset;         // starts are refused until a reset
    bool line;               // normal line as driven
    bool err_line;           // error line as driven
    uint32_t starts;         // accepted starts
    uint32_t busy_starts;    // refused: a task was running
    uint32_t clock_off_starts;  // refused: clock off
    uint32_t need_reset_starts; // refused: the core asked for a reset
    uint32_t resets;
    uint32_t completions;    // normal and error
    uint32_t bus_errors;     // tasks ended by a bus error
    uint32_t raised;         // assertions of a line (completions, unmasks, strays)
    uint32_t clock_writes;
    uint32_t refused_accesses;  // of a width or alignment the window refuses
    uint64_t started_ns;
    uint64_t finished_ns;
};
struct hw_engine_state hw_engine_get_state(struct hw_engine_model *m, unsigned core);
// The core's window as its last accepted start latched it: the registers
// that task ran with. Copies up to `n` words to `out`; returns the words
// of the window (0 before the first start).
size_t hw_engine_start_regs(struct hw_engine_model *m, unsigned core, uint32_t *out, size_t n);
// The same from a specialisation's hook (the model's lock is held).
struct hw_engine_state hw_engine_state_locked(struct hw_engine_model *m, unsigned core);
// Clears raw event bits from a specialisation's hook (the model's lock is
// held): for a clear register of the engine's own beside the map's one; the
// lines are evaluated again after the access.
void hw_engine_clear_raw_locked(struct hw_engine_model *m, unsigned core, uint32_t bits);

// ------------------------------------------------------------ task body side
// Accessors a task body uses (on the model's thread only).
unsigned hw_engine_task_core(const struct hw_engine_task *t);
uint32_t hw_engine_task_id(const struct hw_engine_task *t);  // global core id
// The core's register as the driver programmed it.
uint32_t hw_engine_reg(struct hw_engine_task *t, uint32_t off);
uint64_t hw_engine_reg64(struct hw_engine_task *t, uint32_t lo_off, uint32_t hi_off);
// `n` consecutive registers from `off` (a table the driver loaded), read
// as hw_engine_reg reads each, into out[0 .. n - 1].
void hw_engine_regs(struct hw_engine_task *t, uint32_t off, uint32_t *out, size_t n);
// A register the core writes back (results, counters); visible to the
// driver at once.
void hw_engine_set_reg(struct hw_engine_task *t, uint32_t off, uint32_t value);
// `n` consecutive registers from `off` (a multiple of 4) written back at
// once, as `n` calls of hw_engine_set_reg would, under one hold of the
// model's lock; registers past the core's map are left out.
void hw_engine_set_regs(struct hw_engine_task *t, uint32_t off, const uint32_t *values, size_t n);
// DMA through the core's port with the task's substream id: 0, or -EFAULT
// (and the task becomes a bus error; nothing is moved).
int hw_engine_dma_read(struct hw_engine_task *t, uint64_t addr, void *buf, size_t len);
int hw_engine_dma_write(struct hw_engine_task *t, uint64_t addr, const void *buf, size_t len);
// The same with the stream and substream ids of this one access, for an
// engine whose ports carry stream words of their own (a plain DMA port
// ignores them).
int hw_engine_dma_sid(struct hw_engine_task *t, uint32_t sid, uint32_t ssid, uint64_t addr, void *buf, size_t len,
                      bool write);
// An access in place through the core's `open` (hw_engine_set_in_place),
// with the core's stream id and the task's substream id, or with the ids
// given: the access, to end with hw_engine_close, and *host the memory
// behind `addr`. Null, with *host null, when the core has no in-place
// access, the range cannot be had in place, or the task has faulted or is
// to fault on its next access (an injected DMA fault): the body then makes
// the access through hw_engine_dma_*, which reports any fault as always.
// An access in flight makes every other access over the same memory wait
// (the task's own too): a body ends its in-place reads before it writes
// memory they might cover.
void *hw_engine_open(struct hw_engine_task *t, uint64_t addr, size_t len, bool write, uint8_t **host);
void *hw_engine_open_sid(struct hw_engine_task *t, uint32_t sid, uint32_t ssid, uint64_t addr, size_t len, bool write,
                         uint8_t **host);
void hw_engine_close(struct hw_engine_task *t, void *access);
bool hw_engine_task_faulted(const struct hw_engine_task *t);
// The work's length: cycles at the core's clock, or a duration in ns
// (the latter wins when set).
void hw_engine_task_cycles(struct hw_engine_task *t, uint32_t cycles);
void hw_engine_task_ns(struct hw_engine_task *t, uint64_t ns);
// The work's length as the body knows it before doing the work (cycles at
// the core's clock, or ns): the task then completes at its start plus the
// longer of this and the length set above, late faults and clock stalls
// added. In virtual time (the environment's `virtual_clock`) the clock
// runs on while the body works, up to that due time, where the model's
// thread holds it until the body has ended: the other cores' tasks
// complete and start meanwhile, and every completion still falls at the
// same virtual time. Called again with a larger length as the body learns
// more (a command list, frame by frame); a shorter one changes nothing. A
// body that states nothing holds the clock for as long as it works.
void hw_engine_task_expect_cycles(struct hw_engine_task *t, uint64_t cycles);
void hw_engine_task_expect_ns(struct hw_engine_task *t, uint64_t ns);
// Error code of an error completion (read back at the map's error register).
void hw_engine_task_error(struct hw_engine_task *t, uint32_t code);
// The raw bits the completion sets in group `bank` of the map's further
// interrupt registers, in place of what the group declares, whatever the
// task's outcome.
void hw_engine_task_raw(struct hw_engine_task *t, unsigned bank, uint32_t bits);

// ------------------------------------------------------------ handshakes
// A status that shows a requested value on the `delay`-th of its reads
// after the request (0: at once; HW_ENGINE_NEVER: never), or reads a
// stuck value whatever is requested: the clock, reset, clamp, drain and
// bus-idle acknowledgements engine drivers poll.
#define HW_ENGINE_NEVER (-1)
struct hw_engine_handshake {
    uint32_t now = 0;    // what a read shows
    uint32_t next = 0;   // the value asked for
    int left = 0;        // reads until `next` shows; HW_ENGINE_NEVER: never
    int delay = 0;       // reads a request takes
    bool stuck = false;
    uint32_t stuck_value = 0;
    void request(uint32_t v) { request(v, delay); }
    void request(uint32_t v, int reads)
    {
        next = v;
        left = reads;
        if (left == 0)
            now = next;
    }
    uint32_t read()
    {
        if (stuck)
            return stuck_value;
        if (left == HW_ENGINE_NEVER)
            return now;
        if (left > 0 && --left > 0)
            return now;
        left = 0;
        now = next;
        return now;
    }
    // Shows `v` at once (a state set by the wiring, not requested).
    void set(uint32_t v)
    {
        now = next = v;
        left = 0;
    }
    // The same delay and stuck value, the requests forgotten.
    void clear() { set(0); }
};

// ------------------------------------------------------------ bank router
// Several models claiming offsets of one register window (a subsystem
// controller's SMMU clock, JPEG and engine power registers; a scheduler
// block's port words): each claim is a range of offsets with its hooks,
// the narrowest claim covering an access takes it, and offsets nobody
// claims are plain storage. The router of a bank is made by its first claim
// (taking the bank's hooks) and goes with its last release (giving them
// up); a bank with hooks of its own cannot be routed. Claims and releases
// wait for accesses in progress; a hook must not claim or release.
bool hw_bank_claim(struct hw_regbank *bank, uint64_t off, uint64_t len, hw_read_hook rd, hw_write_hook wr,
                   void *ctx);
// Drops every claim of `ctx` on the bank.
void hw_bank_release(struct hw_regbank *bank, void *ctx);

// ------------------------------------------------------------ power window
// A core's power controls in windows outside its own (a subsystem
// controller, a scheduler block), each a handshake:
//   - set/clear style (`off_reg` differs from `on_reg`): writing a value
//     with any of `req_bits` at `on_reg` asks for the control on, at
//     `off_reg` for off; `st_reg` shows `st_bits` while the control is on
//     (ORed with the other cores' controls there); the request registers
//     read 0;
//   - value style (`off_reg` == `on_reg`): the written value is the
//     request, and `st_reg` (usually the same word) reads the handshake's
//     value; bit 0 of it is the control.
// Clock off stops the core's clock (`hw_engine_set_clock`), reset entered
// drops its task and zeroes its window (`hw_engine_reset_core`); clamp and
// bus idle are states the specialisation looks at (`hw_engine_get_power`)
// and may refuse starts on. The specialisation's `power` hook hears every
// change. A control with a null bank is not wired: clock on, reset off,
// clamp off, bus not idle, or as its `initial` says.
struct hw_engine_power_ctl {
    struct hw_regbank *bank;   // null: not wired
    uint32_t on_reg, off_reg;
    uint32_t req_bits;
    uint32_t st_reg, st_bits;
    uint32_t initial;          // the handshake's value at wiring
    bool inert;                // requests are counted, nothing else (a core whose clock is not gated)
};
struct hw_engine_power {
    hw_engine_power_ctl ctl[HW_ENGINE_POWER_KINDS];
};
// Wires core `core`'s controls (again: the handshakes start over, their
// delays kept); the model claims the offsets in the controls' banks and
// releases them when it goes.
void hw_engine_power_wire(struct hw_engine_model *m, unsigned core, const hw_engine_power &p);
struct hw_engine_power_state {
    bool wired;
    bool on[HW_ENGINE_POWER_KINDS];  // each control's state (bit 0 of its handshake)
    uint32_t requests[HW_ENGINE_POWER_KINDS];  // writes that asked something of it
};
struct hw_engine_power_state hw_engine_get_power(struct hw_engine_model *m, unsigned core);
// The same from a specialisation's hook (the model's lock is held).
struct hw_engine_power_state hw_engine_power_locked(struct hw_engine_model *m, unsigned core);
// A control's handshake: status reads before a request shows
// (HW_ENGINE_NEVER: never); a stuck status value; requests dropped for the
// next `writes` writes (HW_ENGINE_NEVER: all), as a register that fails its
// write-and-verify access.
void hw_engine_power_set_delay(struct hw_engine_model *m, unsigned core, hw_engine_power_kind k, int reads);
void hw_engine_power_set_stuck(struct hw_engine_model *m, unsigned core, hw_engine_power_kind k, bool stuck,
                               uint32_t value);
void hw_engine_power_set_late(struct hw_engine_model *m, unsigned core, hw_engine_power_kind k, int writes);
// From a specialisation's hook (lock held): a request of a control the
// core's own window carries (a bus-idle request register), and a read of
// its status, with the effects of either.
void hw_engine_power_request_locked(struct hw_engine_model *m, unsigned core, hw_engine_power_kind k, uint32_t v);
uint32_t hw_engine_power_read_locked(struct hw_engine_model *m, unsigned core, hw_engine_power_kind k);
// Forgets a control's requests (lock held): a handshake a reset clears.
void hw_engine_power_clear_locked(struct hw_engine_model *m, unsigned core, hw_engine_power_kind k);

// ------------------------------------------------------------ subsystem controller
// A controller window whose status bits answer requests after a number of
// status reads: the power, clock and reset sequences engine drivers poll.
// Writing a value with `req_mask` bits set at `req_off` sets `st_mask` at
// `st_off` after `polls` reads of `st_off` (0: at once, < 0: never);
// writing them clear clears the status at once (or, with `inverse`, the
// status answers the clear and is cleared by the set). Everything else is
// plain storage.
struct hw_engine_subctrl;
struct hw_engine_subctrl *hw_engine_subctrl_create(const char *name, uint64_t phys, size_t size);
void hw_engine_subctrl_destroy(struct hw_engine_subctrl *c);
struct hw_regbank *hw_engine_subctrl_bank(struct hw_engine_subctrl *c);
// Adds a sequence; returns its index.
int hw_engine_subctrl_add(struct hw_engine_subctrl *c, uint32_t req_off, uint32_t req_mask, uint32_t st_off,
                          uint32_t st_mask, int polls, bool inverse = false);
void hw_engine_subctrl_set_polls(struct hw_engine_subctrl *c, int seq, int polls);
uint32_t hw_engine_subctrl_requests(struct hw_engine_subctrl *c, int seq);  // writes seen
uint32_t hw_engine_subctrl_polls_seen(struct hw_engine_subctrl *c, int seq);  // status reads seen
