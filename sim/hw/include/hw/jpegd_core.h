#pragma once
// The JPEG decoder core model, on the engine-model base (<hw/engine_model.h>).
//
// Register blocks. Every core has a decoder block of its own (0x1000 bytes);
// two cores (decoder ids 0 and 1) share one top block (0x1000 bytes) and
// one CVDR block (0x2000 bytes). Core i is decoder id i % 2 of pair i / 2.
// "core top" below is top + 0x60 * decoder id.
//
//   core top + 0x200  clock, bit 0; the read shows a change after the
//                     clock handshake's polls (or never)
//   core top + 0x204  reset line: 1 holds the core in reset (the running
//                     task is dropped); the read shows the written value
//                     after the reset handshake's polls (or never)
//   core top + 0x210  interrupt clear (W), bits 3..0
//   core top + 0x214  interrupt mask, bits 3..0, 1 = masked
//   core top + 0x218  interrupt status (R): bit 0 finished, 1 overstream,
//                     2 decode error, 3 overtime
//   core top + 0x21C  bits 63..32 of the output addresses
//   core top + 0x220  bits 63..32 of the stream addresses
//   core top + 0x224  read identity: stream id (bits 15..0), substream id
//                     (bits 31..16); core top + 0x230 the write identity;
//                     0x228, 0x22C, 0x234, 0x238 plain storage
//   top + 0x44        CVDR interrupt clear (W), shared by the pair
//   top + 0x48        CVDR interrupt mask, 1 = masked, shared
//   top + 0x4C        CVDR status (R), shared: bit 0 read-bus error, bit 1
//                     write-bus error (of either core of the pair)
//   cvdr + 0x1370 / 0x1380   write port of decoder id 0 / 1
//   cvdr + 0x1570 / 0x1580   read port of decoder id 0 / 1: bit 25 asks
//                     for a drain, bit 24 follows it after the drain
//                     handshake's polls (or never); other offsets storage
//   dec + 0x00        bit 0 starts the picture (bit 31 is kept)
//   dec + 0x10        (height - 1) << 16 | (width - 1)
//   dec + 0x20/0x24   stream start bits 33..32 / 31..0 (bits 63..34 from
//                     core top + 0x220); dec + 0x28/0x2C the stream end,
//                     one past the last byte the core may read
//   dec + 0x30        luma address bits 33..4; dec + 0x34 luma stride bits
//                     15..4 in 11..0 and in 30..12 bits 29..11 of the end
//                     of the luma window
//   dec + 0x38, 0x3C  the same for the chroma plane
//   dec + 0x50        output type (bits 3..0), U before V (bit 4)
//   dec + 0x5C        sampling H << 4 | V of component 3, 2, 1 (bytes 0..2)
//   dec + 0x60        restart interval in MCUs (0 none)
//   dec + 0x70        time-out in cycles (0 none); dec + 0x840 the cycles
//                     of the last picture
//   dec + 0x200..0x2FC quantisation words (natural order; byte k the
//                     table of component k + 1)
//   dec + 0x300..0x32C DC words: category s, luma code bits 7..0 and
//                     length from bit 8, chroma code from bit 12, length
//                     from bit 20
//   dec + 0x340..0x35C first-code bytes of the AC tables per length (luma
//                     bytes 0, 1, chroma bytes 2, 3 of word i: lengths 2i+1
//                     and 2i+2); dec + 0x380..0x39C symbol-offset bytes
//   dec + 0x400..0x6BC AC symbols: luma byte 0, chroma byte 1
//   dec + 0xF00..0xF18 the base's own registers (status, raw, mask,
//                     clear, error, clock, reset), not for drivers
//
// A picture. The core rebuilds a baseline JPEG from its registers: frame
// header (size, one or three components with the programmed sampling,
// quantisation table k for component k + 1), the quantisation tables from
// the words, Huffman tables from the DC words and, for AC, from the first
// codes and symbol offsets by the canonical recurrence (a length L has
// first(L+1) / 2 - first(L) codes, counted modulo 128 from the low bytes;
// the last length with codes takes the rest of the symbol words), the
// restart interval, and appends the entropy-coded bytes read from
// [stream start, stream end) through the read identity. libjpeg decodes
// it (to the samples of libjpeg-turbo's planar decode) and the planes are
// written through the write identity as the rows come out of the decoder,
// a group of about 64 luma rows at a time: luma rows at the luma stride,
// chroma interleaved (U first when bit 4 of dec + 0x50 is set) at the
// chroma stride. A sampling conversion (below) writes its chroma once the
// picture is decoded. Output type 1 keeps the
// picture's chroma sampling; type 0 writes 4:2:0, converting other
// samplings by rounded averages of neighbouring samples (the last row or
// column repeats itself where a neighbour is missing):
//   4:2:2 -> 4:2:0: (row 2y + row 2y+1 + 1) >> 1
//   4:4:0 -> 4:2:0: (column 2x + column 2x+1 + 1) >> 1
//   4:4:4 -> 4:2:0: (the 2x2 block's sum + 2) >> 2
// A grey picture writes its luma plane, and with output type 0 a 4:2:0
// chroma plane of neutral samples (128) as well.
//
// Results: finished; decode error (words that make no valid table, data
// the decoder refuses or warns about, a wrong word giving another picture
// or an error; data found damaged part-way leaves the rows before it
// written, as they were written while decoding);
// overstream (no end-of-image marker before the stream end: the core
// would read beyond it); overtime (the work takes more cycles than the
// time-out); a read-bus or write-bus error for an access the identity's
// mapping refuses, an identity whose stream id is not the core's, or
// output that would leave its plane's window. The three error kinds share
// one line enable: their line is enabled while any of them is unmasked.
#include <cstdint>

#include <hw/engine_model.h>

#define HW_JPEGD_DEC_SIZE 0x1000U
#define HW_JPEGD_TOP_SIZE 0x1000U
#define HW_JPEGD_CVDR_SIZE 0x2000U

#define HW_JPEGD_ST_FINISHED 0x1U
#define HW_JPEGD_ST_OVERSTREAM 0x2U
#define HW_JPEGD_ST_DEC_ERR 0x4U
#define HW_JPEGD_ST_OVERTIME 0x8U
#define HW_JPEGD_CVDR_RD_ERR 0x1U
#define HW_JPEGD_CVDR_WR_ERR 0x2U

enum hw_jpegd_handshake { HW_JPEGD_HS_CLOCK, HW_JPEGD_HS_RESET, HW_JPEGD_HS_DRAIN };
// Faults a test can force on the next pictures of a core (the base's own
// faults, hw_engine_inject, work as well).
enum hw_jpegd_fault_kind { HW_JPEGD_FORCE_NONE, HW_JPEGD_FORCE_DEC_ERR, HW_JPEGD_FORCE_OVERSTREAM, HW_JPEGD_FORCE_OVERTIME };

struct hw_jpegd_config {
    const char *name;
    uint64_t dec_phys;   // cores x HW_JPEGD_DEC_SIZE
    uint64_t top_phys;   // (cores + 1) / 2 x HW_JPEGD_TOP_SIZE
    uint64_t cvdr_phys;  // (cores + 1) / 2 x HW_JPEGD_CVDR_SIZE
    unsigned cores;
    uint32_t first_id;
    const hw_engine_core_desc *core;
    hw_engine_env env;
};

struct hw_jpegd;
// Null when a range is taken or the configuration is bad. Cores start with
// their clock off.
struct hw_jpegd *hw_jpegd_create(const hw_jpegd_config &cfg);
void hw_jpegd_destroy(struct hw_jpegd *j);
struct hw_engine_model *hw_jpegd_engine(struct hw_jpegd *j);
uint64_t hw_jpegd_dec_base(struct hw_jpegd *j, unsigned core);
uint64_t hw_jpegd_top_base(struct hw_jpegd *j, unsigned core);
uint64_t hw_jpegd_cvdr_base(struct hw_jpegd *j, unsigned core);
// The core's DMA (as hw_engine_set_dma): `sid` is the core's stream id;
// the substream id is the programmed identity's.
void hw_jpegd_set_dma(struct hw_jpegd *j, unsigned core, hw_engine_dma_fn fn, void *ctx, uint32_t sid);
// Output written in place (optional, beside the DMA): the core's in-place
// access of the engine base (hw_engine_set_in_place on hw_jpegd_engine),
// used with the core's write identity. Where it gives an output range, the
// decoder writes a group of luma rows straight into the output as it
// decodes it, and interleaves the chroma rows into it, instead of copying
// both; elsewhere the core writes the range through its DMA.
// Status reads before a handshake answers (< 0: never).
void hw_jpegd_set_polls(struct hw_jpegd *j, unsigned core, hw_jpegd_handshake hs, int polls);
void hw_jpegd_force(struct hw_jpegd *j, unsigned core, hw_jpegd_fault_kind kind, unsigned count = 1);
// Pictures decoded and refused since creation, of one core.
struct hw_jpegd_stats {
    uint32_t decoded;
    uint32_t decode_errors;
    uint32_t overstreams;
    uint32_t overtimes;
    uint32_t bus_errors;
};
struct hw_jpegd_stats hw_jpegd_get_stats(struct hw_jpegd *j, unsigned core);
