// Decoder post-processing through the picture processor: the decoder's
// post-processing task and its picture descriptors (the decoder's records,
// at the decoder's byte offsets), the module-7 export table the decoder
// calls, and the colour-space parameters of a channel.
//
// How the picture processor reads the decoder's records. The task is
// 776 bytes; its first two words are the source's width and height stride
// before alignment (the decoded width and height), the source descriptor
// follows at 8 and the destination at 360. In a descriptor (352 bytes) it
// reads: width 0, height 4, pixel format 12 (destination), compression
// mode 20 (source; non-zero: compressed), the two layout words 32 and 36,
// the width and height alignments 44 and 48 (source), the width and height
// strides 56 and 60 (destination), the luma and chroma header addresses 72
// and 80, the luma and chroma data addresses 120 and 128 (120 is the
// destination's picture address), the uncompressed frame's address 144.
#ifndef MEDIA_VPC_VPC_QFBC_H
#define MEDIA_VPC_VPC_QFBC_H

#include <linux/types.h>

#define DVPP_PIC_INFO_SIZE 352u
#define DVPP_PIC_WIDTH 0u
#define DVPP_PIC_HEIGHT 4u
#define DVPP_PIC_FORMAT 12u
#define DVPP_PIC_COMPRESS 20u
#define DVPP_PIC_LAYOUT0 32u
#define DVPP_PIC_LAYOUT1 36u
#define DVPP_PIC_ALIGN_W 44u
#define DVPP_PIC_ALIGN_H 48u
#define DVPP_PIC_STRIDE_W 56u
#define DVPP_PIC_STRIDE_H 60u
#define DVPP_PIC_LUMA_HEAD 72u    // u64
#define DVPP_PIC_CHROMA_HEAD 80u  // u64
#define DVPP_PIC_LUMA_DATA 120u   // u64; the destination's picture address
#define DVPP_PIC_CHROMA_DATA 128u // u64
#define DVPP_PIC_RAW_ADDR 144u    // u64

#define VPC_QFBC_TASK_SIZE 776u
#define VPC_QFBC_SRC_WS 0u        // u32 width stride before alignment
#define VPC_QFBC_SRC_HS 4u        // u32 height stride before alignment
#define VPC_QFBC_SRC 8u           // source descriptor
#define VPC_QFBC_DST 360u         // destination descriptor
#define VPC_QFBC_CALLBACK 712u    // u64 completion callback
#define VPC_QFBC_MOD_ID 720u      // u32 caller module id, 5
#define VPC_QFBC_CB_ARG 724u      // u32 handed back unchanged
#define VPC_QFBC_CHN 728u         // u32 decoder channel id
#define VPC_QFBC_NEED 732u        // u32 output size needed
#define VPC_QFBC_AVAIL 736u       // u32 output size available
#define VPC_QFBC_DECOMPRESS 740u  // u32 non-zero: write the destination, in order
#define VPC_QFBC_SEQ 744u         // u64 written by the picture processor
#define VPC_QFBC_POOL_IDX 752u    // u32 written by the picture processor
#define VPC_QFBC_CMDLIST 756u
#define VPC_QFBC_COUNT 760u
#define VPC_QFBC_STATUS 764u      // u32 the task record's initial status word
#define VPC_QFBC_BIT_WIDTH 768u   // u32 0: 8 bits, 1: 10 bits
#define VPC_QFBC_RESULT 772u      // u32 written before the callback: 0 done, else the failure

#define VPC_QFBC_CALLER_VDEC 5u
#define VPC_QFBC_QUEUE_LEN 40u

// The decoder's completion callback: caller module id, callback argument,
// decoder channel id, the task record and the post-processing task as the
// picture processor holds it (its result word set).
typedef void (*vpc_qfbc_callback)(u32 mod_id, u32 arg, u32 vdec_chn, void *record, void *task);

// Colour-space parameters: modes 0 to 5 the built-in rows, 100 the user's.
#define VPC_CSC_MODES 6u
#define VPC_CSC_MODE_USER 100u
// Built-in sets: the 3 x 3 matrix row by row then three offsets, each a
// value times 2^24.
extern const s64 g_yuv_to_rgb_coefficient[VPC_CSC_MODES][12];
extern const s64 g_rgb_to_yuv_coefficient[VPC_CSC_MODES][12];

// Slots of the export table (module 7).
s32 vpc_create_qfbc_chnl(u32 vdec_chn, u32 mode_flag, u32 logic_dev);
s32 vpc_add_qfbc_task(void *record, const void *task);
s32 vpc_destroy_qfbc_chnl(u32 vdec_chn);
s32 vpc_task_queue_is_full(u32 vdec_chn);
void *vpc_get_task_data_from_free(u32 vdec_chn);
s32 vpc_put_task_data_to_free(u32 vdec_chn, void *record);
s32 vdec_set_vpc_csc_param(u32 vdec_chn, void *conf);
s32 vdec_get_vpc_csc_param(u32 vdec_chn, void *conf);

// The system device's colour-space commands (their 400-byte record).
int vpc_set_csc_param(void *conf);
int vpc_get_csc_param(void *conf);

#endif
