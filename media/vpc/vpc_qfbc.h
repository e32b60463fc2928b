// Decoder post-processing through the picture processor: the module-7
// export table the decoder calls and the colour-space parameters of a
// channel. The decoder's records are in "dvpp_pic_info.h", which the
// decoder includes too.
#ifndef MEDIA_VPC_VPC_QFBC_H
#define MEDIA_VPC_VPC_QFBC_H

#include <linux/types.h>

#include "dvpp_pic_info.h"

#define VPC_QFBC_QUEUE_LEN 40u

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
