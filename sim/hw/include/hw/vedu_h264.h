#pragma once
// The H.264 body of the video encoder core (<hw/vedu_core.h>): it claims
// the register images whose word 0x200 is HW_VEDU_H264_MAGIC and codes one
// picture per start with libx264 (progressive IPPP, one slice, the frame QP
// of the image, no adaptive quantisation), writing every NAL unit of the
// frame, parameter sets included, into the stream buffer the image names.
// Built only where libx264 is found (`TORVEL_HW_H264`).
//
// Image (loaded from 0x200 on, see <hw/vedu_core.h>):
//   0x200 HW_VEDU_H264_MAGIC
//   0x204 stream id: the body keeps one coding state per id (its reference
//         picture and sequence); ids of different channels must differ
//   0x208 control: bit 0 code an IDR picture, bit 1 start a new sequence
//         (drop the state of this id first), bit 4 chroma order V then U
//         (NV21; clear: NV12)
//   0x20C width (bits 15..0) and height (bits 31..16): even, 16 to 4096
//   0x210 luma stride, 0x214 chroma stride: at least the width
//   0x218/0x21C luma plane address (low, high), 0x220/0x224 chroma plane
//   0x228 frame QP, 0 to 51
//   0x22C frame rate numerator (bits 15..0) and denominator (bits 31..16);
//         0 in either is taken as 30/1
//   0x230/0x234 stream address (low, high), 0x238 bytes of room there
//   0x23C VUI flags: bit 0 aspect ratio present (0x240 sar width bits
//         15..0, height 31..16), bit 1 overscan present, bit 2 overscan
//         appropriate, bit 3 video signal type present (bits 6..4 video
//         format, bit 7 full range, bit 8 colour description present with
//         0x244 primaries bits 7..0, transfer 15..8, matrix 23..16)
//   0x248 frames the driver kept in this sequence since its IDR picture:
//         when the body coded another count (a frame was dropped or is
//         coded again) it cannot rewind its references and starts a new
//         sequence with an IDR picture
//   0x24C crop: right (bits 15..0) and bottom (31..16) pixels cut from a
//         picture coded in whole macroblocks
//
// Results (registers the body writes):
//   0x3400 NAL units written (at most HW_VEDU_H264_MAX_NAL), 0x3404 picture
//         kind (0 IDR, 1 P), 0x3408 stream bytes written,
//   0x3410 + 12 k: unit k's {offset from the stream address, length with
//         its 4-byte start code, type | ref_idc << 8}
//   0x3800 macroblocks, 0x3810 stream bytes (the rate control's byte word),
//   0x3B2C sum of the macroblocks' QP, 0x3B30 max QP << 8 | min QP,
//   0x3BC0 + 4 q: macroblocks coded at QP q (q 0 to 51).
// A frame that does not fit its room writes nothing, reports 0 bytes and
// ends with HW_VEDU_ST_BUF_FULL beside the end of picture; its id's next
// picture starts a new sequence. A bad image ends with HW_VEDU_ST_FATAL.
#include <cstdint>

#include <hw/vedu_core.h>

#define HW_VEDU_H264_MAGIC 0x48323634U
#define HW_VEDU_H264_MAX_NAL 8U

#define HW_VEDU_H264_ID 0x200U
#define HW_VEDU_H264_STREAM 0x204U
#define HW_VEDU_H264_CTRL 0x208U
#define HW_VEDU_H264_SIZE 0x20CU
#define HW_VEDU_H264_STRIDE_Y 0x210U
#define HW_VEDU_H264_STRIDE_C 0x214U
#define HW_VEDU_H264_LUMA_LO 0x218U
#define HW_VEDU_H264_LUMA_HI 0x21CU
#define HW_VEDU_H264_CHROMA_LO 0x220U
#define HW_VEDU_H264_CHROMA_HI 0x224U
#define HW_VEDU_H264_QP 0x228U
#define HW_VEDU_H264_FPS 0x22CU
#define HW_VEDU_H264_OUT_LO 0x230U
#define HW_VEDU_H264_OUT_HI 0x234U
#define HW_VEDU_H264_OUT_ROOM 0x238U
#define HW_VEDU_H264_VUI 0x23CU
#define HW_VEDU_H264_SAR 0x240U
#define HW_VEDU_H264_COLOUR 0x244U
#define HW_VEDU_H264_KEPT 0x248U
#define HW_VEDU_H264_CROP 0x24CU

#define HW_VEDU_H264_CTRL_IDR (1U << 0)
#define HW_VEDU_H264_CTRL_NEW_SEQ (1U << 1)
#define HW_VEDU_H264_CTRL_NV21 (1U << 4)

#define HW_VEDU_H264_VUI_ASPECT (1U << 0)
#define HW_VEDU_H264_VUI_OVERSCAN (1U << 1)
#define HW_VEDU_H264_VUI_OVERSCAN_OK (1U << 2)
#define HW_VEDU_H264_VUI_SIGNAL (1U << 3)
#define HW_VEDU_H264_VUI_FULL_RANGE (1U << 7)
#define HW_VEDU_H264_VUI_COLOUR (1U << 8)

#define HW_VEDU_H264_R_NALS 0x3400U
#define HW_VEDU_H264_R_KIND 0x3404U
#define HW_VEDU_H264_R_BYTES 0x3408U
#define HW_VEDU_H264_R_NAL(k) (0x3410U + 12U * (k))
#define HW_VEDU_H264_R_MBS 0x3800U
#define HW_VEDU_H264_R_RC_BYTES 0x3810U
#define HW_VEDU_H264_R_QP_SUM 0x3B2CU
#define HW_VEDU_H264_R_QP_RANGE 0x3B30U
#define HW_VEDU_H264_R_QP_HIST 0x3BC0U

// Adds the H.264 body to the model; its state is freed with the model.
// 0, or -1 when the model has no room for another body.
int hw_vedu_add_h264_body(struct hw_vedu *v);
