#pragma once
// The H.265 body of the video encoder core model (<hw/vedu_core.h>): it
// claims the images the H.265 encoder builds and codes the frame in the
// process's memory with libx265, writing what the core writes.
//
// What it reads (byte offsets of the loaded image and the direct registers):
//   0x018 bits 6, 7 SAO luma and chroma, bits 10-11 slice type (0 I, 1 P,
//         2 B), bits 24-25 10-bit input;
//   0x03C bit 16 the frame carries a QP map (at 0x9F8);
//   0x04C bits 10-15 the frame QP, 0x050 bits 0-5 / 8-13 its range;
//   0x058 bits 0-3 the row control's step limit;
//   0x208 bit 10 NV21, bits 6-9 compression; 0x20C bit 4 PCM;
//   0x214 / 0x216 slice split (bit 1 enable, bit 0 mode 1: u16 0x214 + 1
//         CTU rows per slice); 0x22C / 0x230 the intra-refresh window (a
//         window from CTU 0 with an I-slice block, 0x466 nonzero, is a
//         refresh start, coded wholly intra);
//   0x380 bit 16 a skip picture; bit 24 ROI on, bits 0-7 / 8-15 each
//         region's enable and absolute flag, 0x384 + k its QP (7 bits),
//         0x38C + 4k its size and 0x3AC + 4k its start in 16-pixel units;
//   0x400 several tiles, u16 0x404 / 0x406 width and height minus 1;
//   0x439 bits 0-2 merge candidates; 0x43A 0x2601 intra, 0x201 otherwise;
//   0x43C..0x460 the normal slice-header block, 0x464..0x488 the I-slice
//         block (first string length, first string in the upper half of
//         0x440, second string length at 0x43E, its words from 0x444);
//   0x4D8 the ring's limit (twice its length), 0x674 / 0x675 deblocking,
//   0x844 bit 5 / 0x8D4 bit 0 the inter transform depth;
//   0x908 / 0x918 source planes, 0xB82 / 0xB80 their strides;
//   0x940 / 0x948 the reference, 0xB8A / 0xB88 its strides;
//   0x980 / 0x988 the reconstruction, 0xB90 / 0xB92 its strides;
//   0x9C8 the stream write position, 0x9D0 / 0x9D8 the ring's wr_head and
//         rd_tail words; 0xB00 + 8i / 0xB04 + 8i the SSE regions' corners in
//         64-pixel units.
// Block QPs (16x16, libx265's quantiser offsets): the row control moves a
// CTU row from the frame QP by round(6 log2(row activity / mean activity))
// steps, at most the step limit (activity: mean absolute luma gradient);
// the first enabled ROI region holding a block's centre sets its QP or adds
// to it; the QP map (one byte per block, rows of ceil(width / 512) * 32
// bytes; bit 7 absolute, bits 0-6 the QP or a two's complement offset)
// applies last; all within the frame's QP range.
// What it writes: the slices into the ring from the write position on
// (each a record of start code, NAL unit padded to 64 bytes) and the ring's
// wr_head word; per slice i 0x3850 + 4i the record length and 0x3890 + 4i
// the padding (bits 0-6), the record type 1 or 5 (bits 25-27), the
// reference kind (bits 28-29: 2 for a picture dropped after it is coded,
// else 1) and the last-slice flag (bit 31); 0x37C0 the stream bytes;
// 0x3B2C the QP sum over 8x8 blocks, 0x3B30 maximum (bits 8-13) and
// minimum QP, 0x3BC0 + 4q the 8x8 blocks coded at QP q; 0x3B04, 0x3AE4,
// 0x3AC4 and 0x3AE8 the CUs of 64, 32, 16 and 8 pixels coded with their own
// prediction (intra, or inter with their own motion; merge and skip CUs are
// not counted); 0x3EC4 / 0x3EC8
// the 8x8 block count and their mean luma squared error; 0x3ED0 + 4i the
// luma squared error of SSE region i; the reconstruction (NV12) into its
// buffers. A frame short of room in the ring (what it needs, plus 64 bytes,
// above the space from wr_head to rd_tail) ends with bits 0 and 2 and
// writes nothing, the reconstruction included.
//
// References: one libx265 encoder per reference chain, keyed by the
// reconstruction buffer its latest picture went to. A P picture whose
// reference is a chain's latest picture continues the chain; one that refers
// further back gets a new encoder that replays the chain from kept copies of
// its sources, so libx265 predicts from the picture a decoder holds. Every
// reference read checks that the buffer still holds what the model wrote;
// a change is counted as a driver fault.
//
// A skip picture (a P picture with 0x380 bit 16) copies its reference
// exactly: the body writes its slice data itself, every CU a skip CU with
// the zero vector, so it needs no libx265 and may turn SAO off on a chain
// coded with SAO on (the CTUs carry SAO "not applied" when the slice keeps
// it on). Its buffer then stands for the reference's picture of the chain.
//
// Slices: a split of k CTU rows per slice is coded as libx265's slices
// (slice i at CTU i * k * CTU columns, at most 15) when k divides the
// picture's CTU rows (libx265 spreads rows evenly over its slices), in a
// picture of three CTU columns or more (libx265 has no wavefronts in a
// narrower one). libx265 cuts a picture only with wavefronts on: a one-row
// slice's data is the same with or without them; a slice of more rows has a
// substream per row, which is re-coded into one substream with the same
// syntax values (<hw/h265_recode.h>), as the driver's PPS, without
// wavefronts, describes. Slices are not filtered across, which the driver's
// PPS then says too (pps_loop_filter_across_slices_enabled_flag 0). With
// slices of several rows every block is coded at the frame QP (row
// control, regions and the QP map are not applied): libx265 predicts each
// further row's first QP from the slice QP, one substream from the row
// above, and a CU without residual there carries no delta to make up the
// difference. A slice that cannot be re-coded ends the frame as a model
// fault.
//
// Refused with raw bit 5 (the frame is not coded, nothing is written):
// several tiles, 10-bit or compressed input, PCM, B slices, slice split by
// bytes, slices whose rows do not divide the picture's CTU rows, an odd or
// too small picture, a P picture whose reference the model never wrote or
// whose chain can no longer be replayed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <hw/vedu_core.h>

struct hw_vedu_h265;

struct hw_vedu_h265 *hw_vedu_h265_create(void);
void hw_vedu_h265_destroy(struct hw_vedu_h265 *b);
// The body to add to a model (`hw_vedu_add_body`); it stays valid until
// the body is destroyed, which the caller does after the model.
struct hw_vedu_body hw_vedu_h265_body(struct hw_vedu_h265 *b);

struct hw_vedu_h265_stats {
    uint32_t frames;         // frames coded
    uint32_t refused;        // frames refused with bit 5
    uint32_t buf_full;       // frames that did not fit the ring
    uint32_t model_faults;   // libx265's header values differ from the image's
    uint32_t driver_faults;  // a reference buffer changed since it was written
    uint32_t replays;        // chains replayed for a reference further back
};
struct hw_vedu_h265_stats hw_vedu_h265_get_stats(struct hw_vedu_h265 *b);

// The libx265 set-up the model codes every picture with, for whoever wants
// libx265 with exactly the model's settings (the benchmark's peer): the
// values the image leaves open come in `cfg`, the rest are the fixed values
// of the stream's parameter sets. `p` comes from x265_param_alloc; 0, or -1
// when libx265 refuses its preset.
struct x265_param;
struct hw_vedu_h265_x265_cfg {
    unsigned width, height;
    bool sao, deblock_off;
    unsigned tdepth, merge;  // inter transform depth (0 or 1), merge candidates
    int tc, beta, cb, cr;    // deblocking offsets, chroma QP offsets
    unsigned slices;         // 0 or 1: one slice; more: that many slices of whole CTU rows
};
int hw_vedu_h265_x265_setup(struct x265_param *p, const struct hw_vedu_h265_x265_cfg *cfg);

// One of libx265's slice units read under the SPS and PPS units it wrote
// (NAL units without start codes): the shape the body re-codes a slice of
// several rows with (<hw/h265_recode.h>; its CTUs are those of the slice's
// substreams) and the slice data without emulation prevention bytes. 0, or
// -1 when a unit cannot be read.
struct hw_h265_slice_shape;
int hw_vedu_h265_slice_shape(const uint8_t *sps, size_t sps_len, const uint8_t *pps, size_t pps_len,
                             const uint8_t *slice, size_t slice_len, struct hw_h265_slice_shape *shape,
                             std::vector<uint8_t> *data);

// The interleaved chroma of one semi-planar row (NV12: U first, NV21: V
// first), `pairs` sample pairs, split into a row of the U and of the V
// plane: how the model reads its source into the I420 libx265 codes.
void hw_vedu_split_chroma_row(const uint8_t *row, unsigned pairs, bool nv21, uint8_t *u, uint8_t *v);
// A whole w x h semi-planar picture with strides equal to its width into
// I420 (`i420` holds w * h * 3 / 2 bytes), as the model reads it.
void hw_vedu_nv_to_i420(const uint8_t *nv, unsigned w, unsigned h, bool nv21, uint8_t *i420);
