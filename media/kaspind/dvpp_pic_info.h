// The video decoder's picture descriptor `dvpp_pic_info` and its
// post-processing task `vpc_qfbc_task`, by byte offset as the decoder lays
// them out. The decoder fills them; the picture processor's channel layer
// reads the task (by copy) and calls the decoder back with it. One header
// for both sides, so the offsets cannot drift apart.
//
// How the picture processor reads them. Of the task it reads the two
// descriptors, the callback, its caller module id, argument and decoder
// channel id, the needed and available output sizes, the decompress flag,
// the command-list flag, the output count, the initial status word and
// the source bit width; it writes the sequence number, the pool index and
// the result word. The task's first two words (the frame's decoded width
// and height) are the uncompressed source's width and height strides
// before alignment. Of the source descriptor it reads width and height,
// the compression mode (non-zero: a compressed frame), the two layout
// words (the compressed frame's luma and chroma header row strides), the
// words at 44 and 48 (uncompressed: the width and height alignments the
// strides are rounded up to; compressed: the luma and chroma data width
// strides), the two header and two data addresses of a compressed frame
// and the address of an uncompressed frame (144). Of the destination
// descriptor it reads width, height, pixel format, the width and height
// strides at 56 and 60 and the picture address at 120.
#ifndef MEDIA_KASPIND_DVPP_PIC_INFO_H
#define MEDIA_KASPIND_DVPP_PIC_INFO_H

#include <linux/types.h>

// ---------------------------------------------------------------- dvpp_pic_info
#define DVPP_PIC_INFO_SIZE 352u
#define DVPP_PIC_WIDTH 0u
#define DVPP_PIC_HEIGHT 4u
#define DVPP_PIC_STRUCT 8u        // structure code, 3 or 4
#define DVPP_PIC_FORMAT 12u       // pixel format
#define DVPP_PIC_FLAG 16u
#define DVPP_PIC_COMPRESS 20u     // compression mode: 0 none, 3 compressed
#define DVPP_PIC_DYN_RANGE 24u    // 0 SDR8, 1 SDR10, 2 HDR10, 3 HLG
#define DVPP_PIC_GAMUT 28u        // 0 BT601, 1 BT709, 2 BT2020, 3 user
#define DVPP_PIC_LAYOUT0 32u      // luma header row stride of a compressed frame
#define DVPP_PIC_LAYOUT1 36u      // chroma header row stride
#define DVPP_PIC_RAW_CLEAR40 40u  // cleared in a raw picture
#define DVPP_PIC_ALIGN_W 44u      // width stride or alignment (see above)
#define DVPP_PIC_ALIGN_H 48u      // second width stride or height alignment
#define DVPP_PIC_HEIGHT_STRIDE 52u
#define DVPP_PIC_STRIDE_W 56u
#define DVPP_PIC_STRIDE_H 60u
#define DVPP_PIC_LUMA_HEAD 72u    // u64
#define DVPP_PIC_CHROMA_HEAD 80u  // u64
#define DVPP_PIC_LUMA_DATA 120u   // u64; the destination's picture address
#define DVPP_PIC_CHROMA_DATA 128u // u64
#define DVPP_PIC_RAW_ADDR 144u    // u64; luma address again, an uncompressed frame's
#define DVPP_PIC_RAW_CHROMA 152u  // u64
#define DVPP_PIC_PLANE2 168u      // u64
#define DVPP_PIC_PLANE3 176u      // u64
#define DVPP_PIC_SAVED_LUMA 192u  // u64; raw pictures
#define DVPP_PIC_TIME0 224u       // default 1000
#define DVPP_PIC_TIME1 228u       // default 200
#define DVPP_PIC_COUNT2 232u      // twice the channel's picture count
#define DVPP_PIC_PTS 240u         // u64
#define DVPP_PIC_RESULT 256u      // 6 marks a raw picture; 0 after post-processing, 1 after a failed one
#define DVPP_PIC_POOL_ID 344u
#define DVPP_PIC_MOD_ID 348u      // 5 decoder picture, 35 raw firmware picture, 45 VPC output

// ---------------------------------------------------------------- vpc_qfbc_task
#define VPC_QFBC_TASK_SIZE 776u
#define VPC_QFBC_SRC_WS 0u        // u32 decoded width: the width stride before alignment
#define VPC_QFBC_SRC_HS 4u        // u32 decoded height: the height stride before alignment
#define VPC_QFBC_SRC 8u           // source descriptor
#define VPC_QFBC_DST 360u         // destination descriptor
#define VPC_QFBC_CALLBACK 712u    // u64 completion callback
#define VPC_QFBC_MOD_ID 720u      // u32 caller module id, 5
#define VPC_QFBC_CB_ARG 724u      // u32 handed back unchanged (the decoder writes 0)
#define VPC_QFBC_CHN 728u         // u32 decoder channel id
#define VPC_QFBC_NEED 732u        // u32 output size needed
#define VPC_QFBC_AVAIL 736u       // u32 output size available (the out buffer's size)
#define VPC_QFBC_DECOMPRESS 740u  // u32 non-zero: write the destination, in order (the out buffer's display flag)
#define VPC_QFBC_SEQ 744u         // u64 written by the picture processor
#define VPC_QFBC_POOL_IDX 752u    // u32 written by the picture processor
#define VPC_QFBC_CMDLIST 756u     // u32 0
#define VPC_QFBC_COUNT 760u       // u32 1
#define VPC_QFBC_STATUS 764u      // u32 the task record's initial status word; 1 done, 2 refused
#define VPC_QFBC_BIT_WIDTH 768u   // u32 0: 8 bits, 1: 10 bits
#define VPC_QFBC_RESULT 772u      // u32 written before the callback: 0 done, else the failure

#define VPC_QFBC_CALLER_VDEC 5u

// The decoder's completion callback: caller module id, callback argument,
// decoder channel id, the task record and the post-processing task as the
// picture processor holds it (its result word set).
typedef void (*vpc_qfbc_callback)(u32 mod_id, u32 arg, u32 vdec_chn, void *record, void *task);

#endif
