// The picture processor's channel layer: the records of the "vpc" device
// (channel create, extended create, get-result), its 24 ioctl commands,
// the channel ids and the module-7 codes it answers with.
#ifndef MEDIA_VPC_VPC_H
#define MEDIA_VPC_VPC_H

#include <linux/ioctl.h>
#include <linux/types.h>

#define VPC_DEV_NAME "vpc"
#define VPC_DEV_MINOR 43
#define VPC_MAGIC 'v'

// Channel ids: device x 513 + channel number (0-255 user, 256-511 decoder
// post-processing, 512 the safety-test channel).
#define VPC_CHN_PER_DEV 513u
#define VPC_USER_CHN_PER_DEV 256u
#define VPC_MAX_CHN_NUM 1026u
#define VPC_SAFETY_CHN 512u

// Private word of a file: nothing, a reservation marker or a channel id.
#define VPC_PRIV_NONE 0xFFFFFFFFu
#define VPC_PRIV_RESERVED 0xFFFF0000u

// Channel-create record (commands 0, 11, 12): 28 bytes.
struct vpc_chn_attr {
    __u32 chn_id;
    __u32 user_chn_id;
    __u32 chn_mode;
    __u32 queue_len;
    __u8 res[8];
    __u32 logic_dev_id;
};

// Extended channel-create record (command 10): 80 bytes.
struct vpc_chn_attr_ex {
    __u32 queue_len;
    __u8 res0[12];
    __u32 buf_source;   // 1: the caller supplies the command-list buffer
    __u8 res1[4];
    __u64 buf_addr;
    __u32 buf_size;     // at least VPC_CMDBUF_SIZE when supplied
    __u8 res2[12];
    __u64 user_data;    // first word of every completion event
    __u32 chn_id;
    __u32 user_chn_id;
    __u32 chn_mode;
    __u32 logic_dev_id;
    __u8 res3[8];
};

// Get-result record (command 9): 8 bytes.
struct vpc_get_result_attr {
    __s32 wait_ms;      // -1 waits without limit
    __u32 task_id;
};

#define VPC_TASK_RECORD_SIZE 15864u
#define VPC_BATCH_RECORD_SIZE 4144u
#define VPC_WARP_RECORD_SIZE 112u
#define VPC_CHN_BUFFER_RECORD_SIZE 24u
#define VPC_CMDBUF_SIZE 0x400000u

#define VPC_IOC_CREATE_CHN _IOW(VPC_MAGIC, 0, struct vpc_chn_attr)
#define VPC_IOC_DESTROY_CHN _IO(VPC_MAGIC, 1)
#define VPC_IOC_TASK(nr) _IOC(_IOC_WRITE, VPC_MAGIC, (nr), VPC_TASK_RECORD_SIZE)
#define VPC_IOC_CROP VPC_IOC_TASK(2)
#define VPC_IOC_RESIZE VPC_IOC_TASK(3)
#define VPC_IOC_MULTI_CROP_RESIZE VPC_IOC_TASK(4)
#define VPC_IOC_MULTI_CROP_RESIZE_PASTE VPC_IOC_TASK(5)
#define VPC_IOC_CONVERT_COLOR VPC_IOC_TASK(6)
#define VPC_IOC_PYRDOWN VPC_IOC_TASK(7)
#define VPC_IOC_HISTOGRAM VPC_IOC_TASK(8)
#define VPC_IOC_GET_RESULT _IOW(VPC_MAGIC, 9, struct vpc_get_result_attr)
#define VPC_IOC_CREATE_CHN_EX _IOW(VPC_MAGIC, 10, struct vpc_chn_attr_ex)
#define VPC_IOC_RESERVE_CHN _IOW(VPC_MAGIC, 11, struct vpc_chn_attr)
#define VPC_IOC_RELEASE_CHN _IOW(VPC_MAGIC, 12, struct vpc_chn_attr)
#define VPC_IOC_COPY_MAKE_BORDER VPC_IOC_TASK(13)
#define VPC_IOC_LUT_REMAP VPC_IOC_TASK(14)
#define VPC_IOC_MULTI_CROP_RESIZE_BORDER VPC_IOC_TASK(15)
#define VPC_IOC_BATCH_PASTE _IOC(_IOC_WRITE, VPC_MAGIC, 16, VPC_BATCH_RECORD_SIZE)
#define VPC_IOC_BATCH_BORDER _IOC(_IOC_WRITE, VPC_MAGIC, 17, VPC_BATCH_RECORD_SIZE)
#define VPC_IOC_WARP_HISTOGRAM _IOC(_IOC_WRITE, VPC_MAGIC, 18, VPC_WARP_RECORD_SIZE)
#define VPC_IOC_BLENDING_LUT _IOC(_IOC_WRITE, VPC_MAGIC, 19, VPC_WARP_RECORD_SIZE)
#define VPC_IOC_SET_CMDBUF_READONLY _IO(VPC_MAGIC, 20)
#define VPC_IOC_MULTI_CROP_RESIZE_RESIZE_PASTE VPC_IOC_TASK(21)
#define VPC_IOC_SET_CHN_BUFFER _IOC(_IOC_WRITE, VPC_MAGIC, 22, VPC_CHN_BUFFER_RECORD_SIZE)
#define VPC_IOC_WARP_REMAPPING _IOW(VPC_MAGIC, 23, struct vpc_chn_attr_ex)
#define VPC_IOC_NUM 24u

// The pyramid configuration of a command-7 record (256 bytes at 0x3840),
// offsets from its start. Layer 0 is the source; levels 1 to layer count
// - 1 each halve the one before (rounded up) and have a picture of their
// own: address, buffer size and width stride.
#define VPC_PYR_MODE 0          // u32, bits 1:0 reach the pyramid block
#define VPC_PYR_LAYERS 4        // u32 layer count, 2 to 5
#define VPC_PYR_FILTER 12       // u8[25] the 5 x 5 filter, row by row
#define VPC_PYR_DIVISOR 40      // u32 filter divisor, a power of two
#define VPC_PYR_PAD_MODE 48     // u8 padding mode, 0 to 2
#define VPC_PYR_LEVEL_ADDR(j) (112u + 8u * (j))   // u64
#define VPC_PYR_LEVEL_SIZE(j) (152u + 4u * (j))   // u32
#define VPC_PYR_LEVEL_STRIDE(j) (192u + 4u * (j)) // u32

// Region record of a batch (10752 bytes, the batch record's 0x1020 points
// to it): per output crop, first resize, paste and border.
#define VPC_ROI_RECORD_SIZE 10752u
#define VPC_ROI_CROP 0x0000u
#define VPC_ROI_RESIZE 0x1000u
#define VPC_ROI_PASTE 0x1600u
#define VPC_ROI_BORDER 0x1E00u

// Module-7 codes.
#define VPC_ERR_CHN_RANGE 0xA0078002u
#define VPC_ERR_PARAM 0xA0078003u
#define VPC_ERR_EXIST 0xA0078004u
#define VPC_ERR_UNEXIST 0xA0078005u
#define VPC_ERR_NULL_PTR 0xA0078006u
#define VPC_ERR_NOT_SUPPORT 0xA0078008u
#define VPC_ERR_NOMEM 0xA007800Cu
#define VPC_ERR_BUF_FULL 0xA007800Fu
#define VPC_ERR_NOT_READY 0xA0078010u
#define VPC_ERR_NOT_PERM 0xA0078012u
#define VPC_ERR_EMPTY 0xA007800Eu
#define VPC_ERR_COPY 0xA0078011u
#define VPC_ERR_EXEC 0xA0078015u

// Channel states.
#define VPC_CHN_CREATED 1u
#define VPC_CHN_RESERVED 2u
#define VPC_CHN_DESTROYING 4u
#define VPC_CHN_FREE 5u

// Module run state.
#define VPC_STATE_RUNNING 0u
#define VPC_STATE_STOPPING 1u
#define VPC_STATE_EXITED 2u

// Export table for the decoder (module id 7).
enum vpc_chn_export_slot {
    VPC_EXP_CREATE_QFBC_CHNL = 0,
    VPC_EXP_ADD_QFBC_TASK = 1,
    VPC_EXP_DESTROY_QFBC_CHNL = 2,
    VPC_EXP_TASK_QUEUE_IS_FULL = 3,
    VPC_EXP_GET_TASK_DATA_FROM_FREE = 4,
    VPC_EXP_PUT_TASK_DATA_TO_FREE = 5,
    VPC_EXP_SET_CSC_PARAM = 6,
    VPC_EXP_GET_CSC_PARAM = 7,
    VPC_EXP_SLOTS = 8,
};

#endif
