#pragma once
// The picture processor core (VPC): an engine on the engine-model base
// (<hw/engine_model.h>) that crops, scales, converts, pads, pastes, maps
// through LUTs, counts histograms and builds pyramids on pictures in the
// memory of the process its driver bound. Everything a task does is decoded
// from the core's registers at its start; nothing is told to the model
// out of band.
//
// Window of one core: 0x14000 bytes at bank base + core * 0x14000, blocks
//   0x00000 scaler 0        0x01000 scaler 1      0x03000 channel-1 scale
//   0x05000 pipeline        0x07000 histogram     0x09000 pyramid
//   0x0D000 affine          0x10000 DMA ports     0x12000 command list
//   0x13000 top
//
// Starts. A plain-read task starts with the write of read port 0's start
// word (0x10A3C) for single-plane input codes, of read port 1's (0x10A5C)
// for the two-plane codes 0, 1, 2 and 9 (input code: top 0x004 bits 3:0).
// A command-list task starts with the write of the fetch word 0x12098
// (list address >> 2; 0x12090 holds the list's bytes / 8 - 1). A
// compressed-read task (read path 0: top 0x004 bit 16 clear, top 0x008
// bit 0 set) starts with top 0x000 bit 0, directly or as a list write.
// A start is refused, counted and runs nothing while the core's clock is
// off, its bus port is clamped, it is held in reset, it has not been reset
// since an error, or a task runs (the latter also counts as a driver fault:
// `busy_starts`).
//
// Interrupts (top block): normal status 0x130 (bit 17 frame done), mask
// 0x12C (a set bit masks), cleared by writing 0x134 (0x118 and 0x11C clear
// status groups this model does not raise); error status 0x144, mask 0x140
// (a set bit masks), clear 0x148. The normal line is high while
// status & ~mask & 0xFFFFF is non-zero, the error line while
// error status & ~error mask is; both are evaluated again after every mask
// or clear write and at completion. A core without an error line drives
// its errors on the normal line. Error bits the model sets:
//   1   command-list fetch fault, a bus error with no DMA behind it, or
//       a compressed tile that does not decode (QFBC decode error)
//   8   a write-port access faulted (unmapped or read-only)
//   9   a read-port access faulted
//   10  odd picture width on a 4:2:x path, or chroma kept at its
//       sampling padded by amounts that leave it short of the output
//   16  unsupported or inconsistent frame (bad code, size, read path)
//   17  malformed command list (bad header, node past its size)
//   18  command-list write outside the window
// Any bit can be injected (`hw_vpc_inject_error`). An error completion
// writes nothing more and raises no frame done.
//
// DMA. Through the core's port (the SMMU of the bound process): reads use
// the stream words of top 0x078, writes those of 0x084 (low half the
// stream id; with bit 0 of the control words 0x07C/0x088 set, the high
// half is the PASID, else PASID 0). Addresses: the port words carry
// address bits 33:2, top 0x074 (reads) and 0x070 (writes) bits 63:34 (in
// their bits 31:2); a command list lies below 16 GiB.
//
// Compressed read (QFBC, read path 0), semi-planar 4:2:0 only (input code
// 0; the top flag, bit 8 of 0x004, does not change the decoding). The
// picture is (geometry word 4, geometry word 5) = ((0x024 bits 15:0) + 1,
// (bits 31:16) + 1) pixels, cut into luma tiles of 64 x 8 pixels and
// chroma tiles of 32 interleaved pairs x 4 rows (64 bytes x 4, the same
// area of the picture). Four addresses: luma headers (0x00C), chroma
// headers (0x010), luma data (0x018), chroma data (0x01C), each with bits
// 33:32 from 0x0C0, 0x0C4, 0x0C8, 0x0CC and bits 63:34 from 0x074.
// Geometry words 0 and 1 (0x014) are the header row strides in bytes of
// luma and chroma (one row of headers per row of tiles), words 2 and 3
// (0x020) the data width strides of luma and chroma (multiples of 64):
// tile (tx, ty) has its 4-byte header at header + ty * row stride + 4 * tx
// and its data slot at luma data + ty * 8 * stride + 512 * tx (512 bytes)
// or chroma data + ty * 4 * stride + 256 * tx (256 bytes). A header is a
// little-endian word, kind in bits 31:28:
//   1  raw: the slot holds the tile row by row; bits 27:0 zero.
//   2  uniform: every byte of the tile is bits 7:0 (luma; bits 27:8 zero),
//      or every pair is (bits 7:0, bits 15:8) (chroma; bits 27:16 zero);
//      the slot is not read.
//   3  runs: bits 9:0 = n, 1 to 256 (luma) or 128 (chroma), the slot's
//      first 2n bytes are n pairs (length - 1, byte) that fill the tile's
//      bytes in row order exactly; bits 27:10 zero.
// Any other header, a run past the tile or short of it, a header row
// stride below 4 x tiles across or a data stride below 64 x tiles across
// ends the task with error bit 1. Bytes of edge tiles outside the picture
// are read and dropped. The decoded picture enters the pipeline as a
// read-path-1 picture of input code 0 (the input swap applies).
// `hw_vpc_qfbc_write` makes such a picture from a linear one.
//
// Arithmetic, as tests/vpc_ref.py transcribes it:
// - read: fetch width 2 * (port 0 line size + 1) pixels, height line count
//   + 1, stride ((stride word & 0x3FF) + 1) * 16; chroma planes of the
//   two-plane codes at their own sampling (0: 4:2:0, 1: 4:2:2, 2: 4:4:4,
//   9: 4:4:0) from port 1's start and stride.
// - components: the input swap (pipeline 0x000) puts a pixel's memory
//   components into the native order (V,U,Y) / (B,G,R) / (B,G,R,A), packed
//   4:2:2 (V,Y0,U,Y1), chroma pairs (V,U): native[k] = mem[sel_k] with
//   sel_k = pattern >> 2k & 3. The output swap does mem[k] = native[sel_k].
// - pre-crop 0x028/0x02C (in pipeline mode 4 the x fields count pixel pairs).
// - LUT (0x00C bits 1:0 = 1): Y/R through 0x600, U/G through 0x500, V/B
//   through 0x400 (4 entries a word, first in bits 7:0).
// - histogram (0x00C bits 3:2 = 1): 256 bins each, counts saturating at
//   0xFFFFFF: Y/R at histogram 0x800, U/G at 0x400, V/B at 0x000; chroma at
//   its own sampling. A histogram task writes no picture.
// - chroma up-sampling (0x004 bit 0): each chroma sample repeated over its
//   block; without it chroma keeps its sampling, is scaled with the picture
//   and converted to the output's sampling by repeating or dropping samples.
//   Scaled 4:2:0 chroma: with up-sampling on, a 4:2:0 input (code 0) to a
//   4:2:0 output (code 4) keeps chroma at its own sampling, as without
//   up-sampling, when nothing it passes needs full-size chroma: no colour
//   conversion on either side (modes 0, 4 and 5), the pre-crop's start
//   and size and the four post-padding amounts all even, and the channel-1
//   reduction the even-sample pick with the row-pair mean (0x078 and
//   0x080 taps 0, 0x07C taps 256 and 0, 0x29C bits 1:0 = 3). Each scaler
//   then scales the chroma planes from their size to half its output
//   size, rounded up, by its own interpolation, the padding pads them by
//   half the amounts, and they are written as they come. Without scaling
//   this gives the bytes that repeating and picking give; any other
//   up-sampled frame repeats chroma to full size.
// - colour conversion by (input code, mode) and (output code, mode): input
//   codes 0-4 and 9 in modes 1 and 2 through 0x110 (YUV to RGB), input
//   codes 5-7 in modes 0, 4 and 5 through 0x110 (RGB to YUV); YUV outputs
//   (0, 4, 5, 6) in modes 1 and 2 through 0x180 (RGB to YUV), outputs 1 and
//   2 in modes 0 and 4 through 0x180 (YUV to RGB). A block is 12 signed
//   40-bit values with 24 fraction bits in 64-bit word pairs: 3 x 3 matrix
//   row by row, three offsets; out = clamp((M x in + off + 2^23) >> 24).
//   Input code 8 (yuv400) is luma only: no conversion, chroma 128.
// - scalers (control +0x100: bit 0 bypass, bits 3:2 00 bilinear, 01
//   nearest): bilinear with half-pixel centres, src = (x + 0.5) * in / out
//   - 0.5 clamped at the edges, weights in 1/2048, rounded; nearest
//   floor(x * in / out). Scaler 0 then scaler 1, each by its own sizes.
// - post padding (0x0C0 mode bits 2:0: 0 constant 0x0CC, bytes 7:0 Y/R,
//   15:8 U/G, 23:16 V/B, 31:24 alpha; 1 replicate; 2 mirror, with bits 4:3
//   0 reflect-101 and 1 reflect), amounts in 0x0C4/0x0C8, after colour
//   conversion.
// - chroma reduction for 4:2:x outputs: horizontal by the channel-1 filter
//   (0x078..0x080, six 10-bit taps centred on the third, sum / 256,
//   rounded, edges repeated), then for 4:2:0 outputs, with 0x29C bits 1:0
//   = 3, vertical by the rounded mean of each row pair.
// - alpha (0x100 bit 1): outputs with alpha take bits 23:16; otherwise the
//   input's alpha, or 0xFF.
// - pyramid (0x000 bits 15:12 = 3): luma only; level j + 1 is level j
//   filtered by the 5 x 5 bytes of 0x020..0x044, divided by 0x050 bits
//   15:0 (0 meaning 65536) rounded, and sampled at even pixels, size
//   ((w + 1) / 2, (h + 1) / 2); borders by 0x054 bits 9:8 (columns) and
//   1:0 (rows): 0 constant (0x058 bits 15:8 / 7:0), 1 replicate,
//   2 reflect-101, 3 reflect. Level j (1 to layers - 1, layers from 0x000
//   bits 11:8 + 1) goes to write port 3j + 2.
// - no scaling and no colour change: bytes pass unchanged (a plane copy).
// - cycles (top 0x0BC): 256 + fetched pixels + written pixels, at the
//   core's clock (800 MHz unless the description says otherwise);
//   `hw_vpc_set_cycles` overrides it. The core states each frame's count
//   from its registers before the frame's work (a command list frame by
//   frame), so a task completes at its start plus that count even when a
//   fault or a compressed tile's error ends it sooner.
//
// Command lists: a list is 32-bit words: (n - 1) << 24 | offset followed by
// n values for n registers from offset, or the pad word 0xFF1FFFFD. A node
// is fetched whole (bytes from the fetch words); the writes run in order,
// a write of the frame start word runs that frame, and a node whose words
// wrote 0x120C4..0x120D0 links to the node at 0x120D0 << 2 of
// (0x120C8 + 1) * 8 bytes. Each frame done while 0x12C leaves bit 17
// unmasked counts as a raised frame (`frames_raised`); the task completes
// after the last node, raising one interrupt.
//
// Power (wired with `hw_vpc_wire`): the sub-controller's clock enable
// 0x320, disable 0x324, status 0x5320 (bit i for slot i); reset request
// 0xA20, release 0xA24, status 0x5A20 (bits i and i + 4); the scheduler's
// port clamp word 0x20 + 4 * port (1 clamped); the read DMA drain (top
// 0x004 bit 9 request, bit 10 drained) and the DMA-port drain (0x10024
// write 1, 0x10020 bit 0 drained). Each answers after a number of status
// reads, or never (HW_VPC_NEVER), or reads a stuck value (the base's
// handshakes and power window, <hw/engine_model.h>). A wired core
// starts clocked off, clamped and in reset; on a platform without clock
// gating (`gated` false) only its reset is modelled. A reset drops the
// task and zeroes the core's registers.
#include <vector>

#include <hw/engine_model.h>
#include <hw/media_smmu.h>

#define HW_VPC_STRIDE 0x14000U

#define HW_VPC_BIL0 0x00000U
#define HW_VPC_BIL1 0x01000U
#define HW_VPC_YUVSC 0x03000U
#define HW_VPC_PIPE 0x05000U
#define HW_VPC_HIST 0x07000U
#define HW_VPC_PYR 0x09000U
#define HW_VPC_AFFINE 0x0D000U
#define HW_VPC_CVDR 0x10000U
#define HW_VPC_CMDL 0x12000U
#define HW_VPC_TOP 0x13000U

#define HW_VPC_RD0 (HW_VPC_CVDR + 0xA30U)
#define HW_VPC_RD1 (HW_VPC_CVDR + 0xA50U)
#define HW_VPC_WR(p) (HW_VPC_CVDR + 0x30U + 16U * (p))
#define HW_VPC_RD_START0 (HW_VPC_RD0 + 0x0CU)
#define HW_VPC_RD_START1 (HW_VPC_RD1 + 0x0CU)
#define HW_VPC_CVDR_DRAINED (HW_VPC_CVDR + 0x020U)
#define HW_VPC_CVDR_DRAIN (HW_VPC_CVDR + 0x024U)
#define HW_VPC_CL_FETCH (HW_VPC_CMDL + 0x088U)  // + 0x10: the start word
#define HW_VPC_CL_LINK (HW_VPC_CMDL + 0x0C4U)

#define HW_VPC_TOP_START (HW_VPC_TOP + 0x000U)
#define HW_VPC_TOP_CTRL (HW_VPC_TOP + 0x004U)
#define HW_VPC_TOP_QFBC (HW_VPC_TOP + 0x008U)
#define HW_VPC_TOP_QFBC_ADDR(k) (HW_VPC_TOP + ((k) < 2 ? 0x00CU + 4U * (k) : 0x010U + 4U * (k)))
#define HW_VPC_TOP_QFBC_HI(k) (HW_VPC_TOP + 0x0C0U + 4U * (k))
#define HW_VPC_TOP_QFBC_GEO01 (HW_VPC_TOP + 0x014U)
#define HW_VPC_TOP_QFBC_GEO23 (HW_VPC_TOP + 0x020U)
#define HW_VPC_TOP_QFBC_SIZE (HW_VPC_TOP + 0x024U)
#define HW_VPC_TOP_OUT_HI (HW_VPC_TOP + 0x070U)
#define HW_VPC_TOP_IN_HI (HW_VPC_TOP + 0x074U)
#define HW_VPC_TOP_RD_SID (HW_VPC_TOP + 0x078U)
#define HW_VPC_TOP_RD_CTL (HW_VPC_TOP + 0x07CU)
#define HW_VPC_TOP_WR_SID (HW_VPC_TOP + 0x084U)
#define HW_VPC_TOP_WR_CTL (HW_VPC_TOP + 0x088U)
#define HW_VPC_TOP_COUNT (HW_VPC_TOP + 0x0BCU)
#define HW_VPC_INT_CLR0 (HW_VPC_TOP + 0x118U)
#define HW_VPC_INT_CLR1 (HW_VPC_TOP + 0x11CU)
#define HW_VPC_INT_MASK (HW_VPC_TOP + 0x12CU)
#define HW_VPC_INT_STATUS (HW_VPC_TOP + 0x130U)
#define HW_VPC_INT_CLR (HW_VPC_TOP + 0x134U)
#define HW_VPC_ERR_MASK (HW_VPC_TOP + 0x140U)
#define HW_VPC_ERR_STATUS (HW_VPC_TOP + 0x144U)
#define HW_VPC_ERR_CLR (HW_VPC_TOP + 0x148U)
#define HW_VPC_PATH_EN (HW_VPC_TOP + 0x160U)
#define HW_VPC_CHAN_EN (HW_VPC_TOP + 0x164U)

#define HW_VPC_FRAME_DONE (1U << 17)
#define HW_VPC_ERR_FETCH (1U << 1)
#define HW_VPC_ERR_WRITE (1U << 8)
#define HW_VPC_ERR_READ (1U << 9)
#define HW_VPC_ERR_ODD (1U << 10)
#define HW_VPC_ERR_FRAME (1U << 16)
#define HW_VPC_ERR_LIST (1U << 17)
#define HW_VPC_ERR_LIST_OFF (1U << 18)

#define HW_VPC_PAD_WORD 0xFF1FFFFDU
#define HW_VPC_SETUP_CYCLES 256U
#define HW_VPC_CLOCK_MHZ 800U
#define HW_VPC_NEVER (-1)
#define HW_VPC_MAX_LIST_BYTES (1U << 20)

// Sub-controller and scheduler offsets of the power registers.
#define HW_VPC_SC_CLK_EN 0x320U
#define HW_VPC_SC_CLK_DIS 0x324U
#define HW_VPC_SC_CLK_ST 0x5320U
#define HW_VPC_SC_RST_REQ 0xA20U
#define HW_VPC_SC_RST_REL 0xA24U
#define HW_VPC_SC_RST_ST 0x5A20U
#define HW_VPC_SCHE_PORT(p) (0x20U + 4U * (p))

struct hw_vpc;

// `n` cores at `phys` numbered globally from `first_id`; each core's lines
// and clock from `cores` (clock 0: 800 MHz).
struct hw_vpc *hw_vpc_create(const char *name, uint64_t phys, unsigned n, uint32_t first_id,
                             const hw_engine_core_desc *cores, const hw_engine_env &env);
void hw_vpc_destroy(struct hw_vpc *v);
struct hw_engine_model *hw_vpc_engine(struct hw_vpc *v);

// Power wiring of core `core`: slot `slot` of sub-controller `sc` (its
// clock and reset registers chained into the controller's window) and
// port `port` of the scheduler window `sche` (a plain bank of the
// description, hooked here). `gated` false: a platform without clock
// gating or clamps (FPGA, emulation).
void hw_vpc_wire(struct hw_vpc *v, unsigned core, struct hw_media_subctrl *sc, unsigned slot,
                 struct hw_regbank *sche, unsigned port, bool gated = true);

enum hw_vpc_handshake { HW_VPC_HS_CLOCK, HW_VPC_HS_RESET, HW_VPC_HS_CLAMP, HW_VPC_HS_RDMA, HW_VPC_HS_CVDR };
// Status reads before a request shows (HW_VPC_NEVER: never).
void hw_vpc_set_delay(struct hw_vpc *v, unsigned core, hw_vpc_handshake which, int reads);
// The handshake's status reads `value` whatever is requested (clamp: the
// port word; others: the status bits of the core), until cleared.
void hw_vpc_set_stuck(struct hw_vpc *v, unsigned core, hw_vpc_handshake which, bool stuck, uint32_t value = 0);

// A reset of the core as its sub-controller gives it (for a core without
// power wiring): the task dropped, the window zeroed, runnable again.
void hw_vpc_reset(struct hw_vpc *v, unsigned core);
// Sets error status bits of the core and raises its error line (masks
// permitting).
void hw_vpc_inject_error(struct hw_vpc *v, unsigned core, uint32_t bits);
// The cycles every following task reports (0: the stated rule).
void hw_vpc_set_cycles(struct hw_vpc *v, unsigned core, uint32_t cycles);
// The widest kernels the scalers of every core take from now on: 2 256-bit
// vectors, 1 128-bit vectors, 0 scalar code (the CPU's own limit applies
// too); the bytes are the same whichever runs. For tests of each kernel.
void hw_vpc_limit_kernels(int level);

// A compressed picture as the compressed read path decodes it, made from a
// linear semi-planar 4:2:0 picture (luma rows at `y` with stride
// `y_stride`, interleaved chroma rows at `uv` with `uv_stride`). Each tile
// takes the smallest of the three kinds (uniform, runs, raw). The four
// areas go to the four addresses; the strides are the geometry words 0 to
// 3 (header row strides 256 up to 4096 pixels across, the list engine's
// window arithmetic assumes it; data strides the width rounded up to 64).
struct hw_vpc_qfbc_picture {
    uint32_t width = 0, height = 0;
    uint32_t head_stride[2] = {0, 0};  // luma, chroma
    uint32_t data_stride[2] = {0, 0};
    std::vector<uint8_t> head[2], data[2];
};
hw_vpc_qfbc_picture hw_vpc_qfbc_write(const uint8_t *y, size_t y_stride, const uint8_t *uv, size_t uv_stride,
                                      uint32_t width, uint32_t height);

struct hw_vpc_stats {
    bool clock_on, clamped, in_reset, need_cycle;
    uint32_t refused_clock, refused_clamp, refused_reset, refused_cycle;
    uint32_t busy_starts;       // starts while a task ran (a driver fault)
    uint32_t frames;            // frames produced by all tasks
    uint32_t frames_raised;     // frames done with frame done unmasked
    uint32_t lists;             // command-list tasks
    uint32_t clock_writes, clamp_writes;  // power register writes seen
};
struct hw_vpc_stats hw_vpc_get_stats(struct hw_vpc *v, unsigned core);
