#pragma once
// The JPEG encoder core: an engine on the engine-model base
// (<hw/engine_model.h>) that reads a YUV picture from the memory of the
// process its driver programmed (stream id and substream id), encodes it
// with baseline Huffman coding using the quantisation and Huffman tables
// loaded into its table memories, and writes only the entropy-coded scan
// data followed by EOI into its output window. The driver builds every
// marker segment in front of the scan itself.
//
// Each core has three register blocks, at fixed offsets of the core's
// 64 KiB window (window i at bank base + i * HW_JPEGE_STRIDE):
//   top  (0x0000, 4 KiB): clock, soft reset, interrupt raw/clear/mask,
//        IRQ_REG2, CVDR interrupt clear/mask/status, high address words,
//        stream-id words;
//   CVDR (0x2000, 8 KiB): the bus port: output window words, drain
//        request and ok bits;
//   enc  (0x8000, 4 KiB): the encoder: format, component order, plane
//        count, size, plane addresses and stride, table select and data
//        port (auto-incrementing table memories), component table
//        selection, start, coded length, cycle counter.
//
// Interrupts. IRQ_REG2 (top+0x118) shows bit 16 finished, bit 20 encode
// error, bit 4 output full (the output window was too small: the window
// holds the first bytes, nothing is written past it, and bit 16 stays
// clear). Their sources are masked by top+0x114 bits 0, 3, 4 (1 = masked)
// and cleared by writing the same bits to top+0x110. A bus error (an
// access the programmed identity does not map) shows in CVDR_IRQ_REG2
// (top+0x4C: bit 0 read port, bit 16 write port) and is cleared by writing
// bit 0, 1 or 4 to top+0x44. One line per core carries all of them.
//
// Handshakes. Setting bit 0 of the soft-reset word (top+0x104) resets the
// core and reads back 1; clearing it reads back 0. Setting bit 25 of
// cvdr+0x5C or cvdr+0x1550 sets their ok bit 24, clearing it clears it.
// top+0x100 bit 0 is the clock. Faults make each of them never answer.
//
// Addresses: bits 31..2 of enc+0x94 / enc+0x98 / cvdr+0x54 hold bits 33..4
// of the plane-0 / plane-1 / output address; top+0x120 and top+0x11C hold
// the upper 32 bits of the plane and output addresses; bits 31..13 of
// cvdr+0x50 hold bits 33..15 of the output window's end (so the window ends
// on a 32 KiB boundary at or below the end the driver meant; an end at or
// below the start leaves no window).
#include <hw/engine_model.h>

#define HW_JPEGE_STRIDE 0x10000U
#define HW_JPEGE_TOP 0x0000U
#define HW_JPEGE_CVDR 0x2000U
#define HW_JPEGE_ENC 0x8000U
#define HW_JPEGE_TOP_SIZE 0x1000U
#define HW_JPEGE_CVDR_SIZE 0x2000U
#define HW_JPEGE_ENC_SIZE 0x1000U

// top block
#define HW_JPEGE_CVDR_IRQ_CLR 0x44U
#define HW_JPEGE_CVDR_IRQ_MASK 0x48U
#define HW_JPEGE_CVDR_IRQ_REG2 0x4CU
#define HW_JPEGE_CLK 0x100U
#define HW_JPEGE_SOFT_RST 0x104U
#define HW_JPEGE_IRQ_RAW 0x10CU   // the model's raw source bits (0 finished, 1 bus, 3 error)
#define HW_JPEGE_IRQ_CLR 0x110U
#define HW_JPEGE_IRQ_MASK 0x114U
#define HW_JPEGE_IRQ_REG2 0x118U
#define HW_JPEGE_OUT_HI 0x11CU
#define HW_JPEGE_IN_HI 0x120U
#define HW_JPEGE_SID0 0x124U
#define HW_JPEGE_SID1 0x130U      // (stream id & 0xFFFF) | substream id << 16

// CVDR block
#define HW_JPEGE_CVDR_OUT_END 0x50U
#define HW_JPEGE_CVDR_OUT_START 0x54U
#define HW_JPEGE_CVDR_SIZE_WORD 0x58U
#define HW_JPEGE_CVDR_PORT 0x5CU
#define HW_JPEGE_CVDR_DRAIN 0x1550U
#define HW_JPEGE_DRAIN_REQ (1U << 25)
#define HW_JPEGE_DRAIN_OK (1U << 24)

// encoder block
#define HW_JPEGE_START 0x4U
#define HW_JPEGE_START2 0x8U
#define HW_JPEGE_WIDTH 0x18U
#define HW_JPEGE_HEIGHT 0x1CU
#define HW_JPEGE_FORMAT 0x20U     // bits 2..0: 1 two-plane 4:2:0, 0 packed 4:2:2
#define HW_JPEGE_QSEL0 0x28U      // quantisation table of component 1 (bits 1..0)
#define HW_JPEGE_QSEL1 0x2CU
#define HW_JPEGE_QSEL2 0x30U
#define HW_JPEGE_TBL_DATA 0x3CU
#define HW_JPEGE_TBL_SEL 0x40U    // 0..2 quantisation, 4 DC0, 5 AC0, 6 DC1, 7 AC1
#define HW_JPEGE_AC0_LEN 0x44U
#define HW_JPEGE_DC0_LEN 0x48U
#define HW_JPEGE_AC1_LEN 0x4CU
#define HW_JPEGE_DC1_LEN 0x50U
#define HW_JPEGE_PLANE0 0x94U
#define HW_JPEGE_PLANE1 0x98U
#define HW_JPEGE_STRIDE0 0x9CU    // bits 14..4
#define HW_JPEGE_CODED_LEN 0x108U
#define HW_JPEGE_PLANES 0x120U    // bits 3..0: 4 two planes, 0 one
#define HW_JPEGE_ORDER 0x124U
#define HW_JPEGE_ERRCODE 0x2FCU   // the model's error code of the last task
#define HW_JPEGE_CYCLES 0x304U

// IRQ_REG2 bits
#define HW_JPEGE_IRQ2_FULL (1U << 4)
#define HW_JPEGE_IRQ2_DONE (1U << 16)
#define HW_JPEGE_IRQ2_ERR (1U << 20)
// CVDR_IRQ_REG2 bits
#define HW_JPEGE_CVDR_RD_ERR (1U << 0)
#define HW_JPEGE_CVDR_WR_ERR (1U << 16)

// Error codes (enc+0x2FC)
#define HW_JPEGE_ERR_NONE 0U
#define HW_JPEGE_ERR_PARAM 1U     // format, order, size, stride or selection not usable
#define HW_JPEGE_ERR_TABLE 2U     // a Huffman table the coder cannot use
#define HW_JPEGE_ERR_FULL 3U      // the output window is too small
#define HW_JPEGE_ERR_CODEC 4U     // the coder failed

#define HW_JPEGE_MAX_DIM 8192U

// Handshakes made to never answer (bit set) per core.
#define HW_JPEGE_STUCK_RESET 0x1U   // the soft-reset bit never reads 1
#define HW_JPEGE_STUCK_DRAIN 0x2U   // the CVDR ok bits never follow the request
#define HW_JPEGE_STUCK_CLOCK 0x4U   // the clock bit always reads 1

hw_engine_regmap hw_jpege_regmap(void);
// `n` cores at `phys` numbered globally from `first_id`.
struct hw_engine_model *hw_jpege_create(const char *name, uint64_t phys, unsigned n, uint32_t first_id,
                                        const hw_engine_core_desc *cores, const hw_engine_env &env);
void hw_jpege_destroy(struct hw_engine_model *m);
// The core's DMA: fn receives the stream id and substream id the driver
// programmed in top+0x130 (not a fixed one).
void hw_jpege_set_dma(struct hw_engine_model *m, unsigned core, hw_engine_dma_fn fn, void *ctx);
void hw_jpege_set_stuck(struct hw_engine_model *m, unsigned core, uint32_t stuck);
// Register writes of one core in order (offset within the window, value),
// recorded while tracing is on; for tests that compare a programming
// sequence.
struct hw_jpege_write {
    uint32_t off;
    uint32_t value;
};
void hw_jpege_trace(struct hw_engine_model *m, unsigned core, bool on);
size_t hw_jpege_trace_get(struct hw_engine_model *m, unsigned core, struct hw_jpege_write *out, size_t max);
// Pictures the core encoded (finished normally).
uint32_t hw_jpege_encoded(struct hw_engine_model *m, unsigned core);
// While `on`, IRQ_REG2, CVDR_IRQ_REG2 and the cycle counter of the core
// read these values whatever its state is; the interrupt line is not
// touched. For tests of the driver's interrupt test on an idle core.
void hw_jpege_force_irq_regs(struct hw_engine_model *m, unsigned core, bool on, uint32_t irq_reg2,
                             uint32_t cvdr_irq_reg2, uint32_t cycles);
