#pragma once
// The video encoder (VEDU) core: an engine on the engine-model base
// (<hw/engine_model.h>). One model per device holds up to three cores per
// subsystem, each in a window of HW_VEDU_STRIDE bytes (0x81000) that is
// plain storage where nothing below claims an offset.
//
// Core block:
//   0x000 interrupt enable mask: a set bit lets that bit of the raw status
//         raise the core's level line (0 at reset; drivers write 0x25 per
//         tile, enabling end of picture, buffer full and bit 5);
//   0x004 write 1 to clear bits of the raw status;
//   0x008 writing bit 0 starts the programmed frame;
//   0x00C bus-idle request (0x010 on chip types 5 and 6): writing bit 0
//         sets 0x3010 bit 0 after a number of reads of 0x3010 (or never);
//         writing it clear clears the status;
//   0x018, 0x0F0, 0x84C plain (they read back what was written);
//   0x3000 raw status: bit 0 end of picture, bit 2 stream buffer full,
//         bit 4 read-port bus error, bit 5 write-port bus error or the
//         frame could not be coded, bit 6 a body's fatal error;
//   0x3008 core cycles of the last frame;
//   0x80100..0x8011C SMMU words, 0x80300..0x80420 address windows: plain,
//         read back.
//
// Address windows: two banks, reads through 0x80300 and writes through
// 0x80400, three windows each ({start, end, offset} at +0x00, +0x0C,
// +0x18). The core drives 48-bit addresses: m = bits 47..20 of the address
// (its MiB number); the first window with start <= m <= end maps it to MiB
// (m + offset) mod 2^28, bits 19..0 kept; an address no window takes is
// used as it is (bits 47..0). Reads carry the ids of 0x80108, writes those
// of 0x80114, each (stream id & 0xFFFF) | substream id << 16.
//
// A start fetches the 3816-byte register image at 0x038:0x034 (high, low)
// through the read windows, loads its bytes from offset 0x200 on into the
// core's registers at the same offsets, and runs the first registered codec
// body that claims the image (`hw_vedu_add_body`). Without one the frame
// ends at once with raw bit 5. A failed read or write ends the frame with
// raw bit 4 or 5 and moves nothing more. The frame completes
// HW_VEDU_SETUP_CYCLES + HW_VEDU_CTU_CYCLES per 64x64 block (the count the
// body reports) after its start at the core's clock (666 MHz unless the
// description says otherwise).
//
// Power (wired with `hw_vedu_wire`): the subsystem controller's clock
// enable 0x520 / disable 0x524 bit `idx` shown in 0x5520 bit `idx`; reset
// request 0xC18 / release 0xC1C of the mask 7 << 4 idx (1 << 4 idx on chip
// types 5 and 6) shown in 0x5C18 under that mask; the scheduler block's
// port isolation word 0x20 + 4 port (1 isolated, read back) and port status
// 0x80 + 16 port (bit 0 isolated, bit 1 core busy). Each status answers
// after a number of its reads, or never. A wired core starts clocked off,
// isolated and in reset; while any of the three holds, its registers read
// 0, writes are dropped and a start is refused and counted. A reset request
// drops the running frame and zeroes the core's registers. An unwired core
// (a platform without these controls) is always powered.
//
// Registers made to take a write late: `hw_vedu_set_late_writes` keeps the
// old value of a core or scheduler register through the next n writes (or
// for ever), as a register that fails its write-and-verify access.
#include <cstddef>
#include <cstdint>

#include <hw/engine_model.h>
#include <hw/media_smmu.h>

#define HW_VEDU_STRIDE 0x81000U
#define HW_VEDU_IMAGE_BYTES 3816U
#define HW_VEDU_IMAGE_FIRST 0x200U
#define HW_VEDU_CLOCK_MHZ 666U
#define HW_VEDU_SETUP_CYCLES 2000U
#define HW_VEDU_CTU_CYCLES 1200U
#define HW_VEDU_NEVER (-1)

// Core block
#define HW_VEDU_INT_MASK 0x000U
#define HW_VEDU_INT_CLR 0x004U
#define HW_VEDU_START 0x008U
#define HW_VEDU_BUS_IDLE_REQ 0x00CU
#define HW_VEDU_BUS_IDLE_REQ_B 0x010U  // chip types 5 and 6
#define HW_VEDU_MODE 0x018U
#define HW_VEDU_IMAGE_LO 0x034U
#define HW_VEDU_IMAGE_HI 0x038U
#define HW_VEDU_OUTSTANDING 0x0F0U
#define HW_VEDU_CLK_GATE 0x84CU
#define HW_VEDU_RAW 0x3000U
#define HW_VEDU_CYCLES 0x3008U
#define HW_VEDU_BUS_IDLE_ST 0x3010U
#define HW_VEDU_SMMU_FIRST 0x80100U
#define HW_VEDU_SMMU_RD_ID 0x80108U
#define HW_VEDU_SMMU_WR_ID 0x80114U
#define HW_VEDU_WIN_RD 0x80300U
#define HW_VEDU_WIN_WR 0x80400U

// Raw status bits
#define HW_VEDU_ST_EOP (1U << 0)
#define HW_VEDU_ST_BUF_FULL (1U << 2)
#define HW_VEDU_ST_RD_ERR (1U << 4)
#define HW_VEDU_ST_WR_ERR (1U << 5)
#define HW_VEDU_ST_FATAL (1U << 6)

// Subsystem controller and scheduler block
#define HW_VEDU_SC_CLK_EN 0x520U
#define HW_VEDU_SC_CLK_DIS 0x524U
#define HW_VEDU_SC_CLK_ST 0x5520U
#define HW_VEDU_SC_RST_REQ 0xC18U
#define HW_VEDU_SC_RST_REL 0xC1CU
#define HW_VEDU_SC_RST_ST 0x5C18U
#define HW_VEDU_SCHE_ISO(p) (0x20U + 4U * (p))
#define HW_VEDU_SCHE_ST(p) (0x80U + 16U * (p))

struct hw_vedu;
struct hw_vedu_task;

// A codec body: `claims` looks at the loaded image (register offsets 0 to
// HW_VEDU_IMAGE_BYTES) and says whether it codes it; `run` codes the frame
// and returns the raw status bits to set (HW_VEDU_ST_EOP for a coded frame,
// with HW_VEDU_ST_BUF_FULL where the stream buffer was too small).
struct hw_vedu_body {
    void *ctx;
    bool (*claims)(void *ctx, const uint8_t *image);
    uint32_t (*run)(void *ctx, struct hw_vedu_task *t);
};

// `n` cores (1 to 3 per subsystem, at most 6) at `phys`, numbered globally
// from `first_id`; lines and clocks from `cores` (clock 0: 666 MHz).
// `chip_type` picks the bus-idle register. Null on a bad configuration.
struct hw_vedu *hw_vedu_create(const char *name, uint64_t phys, unsigned n, uint32_t first_id,
                               const hw_engine_core_desc *cores, const hw_engine_env &env, uint32_t chip_type);
void hw_vedu_destroy(struct hw_vedu *v);
struct hw_engine_model *hw_vedu_engine(struct hw_vedu *v);

// Power wiring of core `core`: position `idx` (0 to 2) of subsystem
// controller `sc` and port `port` (0 to 7) of the scheduler block `sche`
// (a plain bank, hooked here).
void hw_vedu_wire(struct hw_vedu *v, unsigned core, struct hw_media_subctrl *sc, unsigned idx,
                  struct hw_regbank *sche, unsigned port);

enum hw_vedu_handshake { HW_VEDU_HS_CLOCK, HW_VEDU_HS_RESET, HW_VEDU_HS_ISOLATION, HW_VEDU_HS_BUS_IDLE };
// Status reads before a request shows (HW_VEDU_NEVER: never).
void hw_vedu_set_delay(struct hw_vedu *v, unsigned core, hw_vedu_handshake which, int reads);
// The register `off` of the core's window (or, with `sche`, the scheduler
// word `off` of its port) keeps its value through the next `writes` writes
// (HW_VEDU_NEVER: every write); 0 ends it.
void hw_vedu_set_late_writes(struct hw_vedu *v, unsigned core, uint32_t off, int writes, bool sche = false);

// Planes written in place (optional, beside the DMA): the core's in-place
// access of the engine base (hw_engine_set_in_place on hw_vedu_engine),
// used with the write port's stream ids. A plane whose rows have gaps
// between them is then one access of the whole span of which only the rows
// are written; where the span cannot be had in place, the rows go out
// through the DMA one by one.

// Bodies are tried in the order added; returns 0, or -1 when full.
int hw_vedu_add_body(struct hw_vedu *v, const hw_vedu_body &body);
// `fn(ctx)` runs when the model is destroyed, after its last frame (a
// body's state is freed there).
void hw_vedu_at_destroy(struct hw_vedu *v, void (*fn)(void *ctx), void *ctx);

struct hw_vedu_stats {
    bool clock_on, in_reset, isolated;
    uint32_t refused_unpowered;  // starts while clocked off, isolated or in reset
    uint32_t dropped_writes;     // other writes dropped then
    uint32_t frames;             // frames a body coded (end of picture)
    uint32_t no_body;            // frames no body claimed
    uint32_t bus_errors;
    uint32_t resets;             // reset requests that reached the core
};
struct hw_vedu_stats hw_vedu_get_stats(struct hw_vedu *v, unsigned core);

// ------------------------------------------------------------ body side
// On the model's thread, inside `run`.
uint32_t hw_vedu_reg(struct hw_vedu_task *t, uint32_t off);
void hw_vedu_set_reg(struct hw_vedu_task *t, uint32_t off, uint32_t value);
// DMA through the core's windows and ids: 0 or -EFAULT (the frame then
// ends with the port's bus-error bit whatever `run` returns).
int hw_vedu_read(struct hw_vedu_task *t, uint64_t addr, void *buf, size_t len);
int hw_vedu_write(struct hw_vedu_task *t, uint64_t addr, const void *buf, size_t len);
// The memory behind [addr, addr + len) in place, through the read port's
// windows (the write port's when `write`): the access, to end with
// hw_vedu_close, and *host where the span lies. Null (and *host null)
// when the core drives the span as more than one run of addresses, has no
// in-place access, the span cannot be had in place, or an access of the
// task has faulted: the body then makes it through hw_vedu_read/_write.
// Memory a driver can still write is looked at once, where it lies.
void *hw_vedu_open(struct hw_vedu_task *t, uint64_t addr, size_t len, bool write, uint8_t **host);
void hw_vedu_close(struct hw_vedu_task *t, void *access);
// `rows` rows of `len` bytes from `src` (rows end to end) to `addr`, rows
// `stride` (>= len) apart; whatever lies between the rows is never
// written. 0 or -EFAULT, as hw_vedu_write.
int hw_vedu_write_rows(struct hw_vedu_task *t, uint64_t addr, uint32_t stride, const void *src, uint32_t len,
                       unsigned rows);
// The number of 64x64 blocks coded; the frame's length follows from it.
void hw_vedu_ctus(struct hw_vedu_task *t, uint32_t ctus);
// The number of blocks the body is about to code, stated before the work
// once it knows the frame will be coded: the frame then completes at its
// start plus the longer of this length and the final one, and in virtual
// time the clock runs on while the body works (<hw/engine_model.h>,
// hw_engine_task_expect_cycles). A frame refused before any statement
// keeps the set-up length alone.
void hw_vedu_expect_ctus(struct hw_vedu_task *t, uint32_t ctus);
// The 48-bit address the core drives for `addr` through one bank's window
// words (start, end, offset of its three windows).
uint64_t hw_vedu_translate(const uint32_t win[9], uint64_t addr);
