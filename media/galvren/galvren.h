#pragma once
// The PNG decoder broker: the "pngd" device through which user processes
// create PNG channels, queue pairs of descriptors (the compressed PNG data
// and the output buffer) from a sending thread and take them back, oldest
// first, in a receiving thread that decodes the picture itself; its records,
// error codes and the virtual-function record it reads.
#include <linux/ioctl.h>
#include <linux/types.h>

#include "tenmire.h"
#include "vdevmgr.h"

// ---------------------------------------------------------------- error codes
#define PNGD_ERR_INVALID_DEVID QM_ERR_CODE(QM_ID_PNGD, 0x2)  // 0xA0408002
#define PNGD_ERR_ILLEGAL_PARAM QM_ERR_CODE(QM_ID_PNGD, 0x3)  // 0xA0408003
#define PNGD_ERR_EXIST QM_ERR_CODE(QM_ID_PNGD, 0x4)          // 0xA0408004
#define PNGD_ERR_UNEXIST QM_ERR_CODE(QM_ID_PNGD, 0x5)        // 0xA0408005
#define PNGD_ERR_NULL_PTR QM_ERR_CODE(QM_ID_PNGD, 0x6)       // 0xA0408006
#define PNGD_ERR_NOT_SUPPORT QM_ERR_CODE(QM_ID_PNGD, 0x8)    // 0xA0408008
#define PNGD_ERR_NOT_PERM QM_ERR_CODE(QM_ID_PNGD, 0x9)       // 0xA0408009
#define PNGD_ERR_NOMEM QM_ERR_CODE(QM_ID_PNGD, 0xC)          // 0xA040800C
#define PNGD_ERR_BUF_EMPTY QM_ERR_CODE(QM_ID_PNGD, 0xE)      // 0xA040800E
#define PNGD_ERR_BUF_FULL QM_ERR_CODE(QM_ID_PNGD, 0xF)       // 0xA040800F
#define PNGD_ERR_NOT_READY QM_ERR_CODE(QM_ID_PNGD, 0x10)     // 0xA0408010
#define PNGD_ERR_BADADDR QM_ERR_CODE(QM_ID_PNGD, 0x11)       // 0xA0408011
#define PNGD_ERR_BUSY QM_ERR_CODE(QM_ID_PNGD, 0x12)          // 0xA0408012
#define PNGD_ERR_SYS QM_ERR_CODE(QM_ID_PNGD, 0x15)           // 0xA0408015
#define PNGD_ERR_RESTART (-512)

#define PNGD_DEV_MINOR 44
#define PNGD_MAX_CHN_NUM 256
#define PNGD_CHN_PER_DEV 128u
#define PNGD_MAX_DEV 2u
#define PNGD_VF_NUM 9u
#define PNGD_NODE_NUM 40u
#define PNGD_NODE_SIZE 72u
#define PNGD_PAYLOAD_PNG 268u
#define PNGD_VER_MAGIC 20190131

// Channel states.
#define PNGD_CHN_CREATED 1u
#define PNGD_CHN_DESTROYING 4u
#define PNGD_CHN_FREE 5u

// Module states.
#define PNGD_STATE_RUNNING 0u
#define PNGD_STATE_STOPPING 1u
#define PNGD_STATE_NOT_STARTED 2u

// Event sub-ids of an event-mode channel.
#define PNGD_EVENT_STREAM_ACCEPTED 48u
#define PNGD_EVENT_NOT_FULL 50u
#define PNGD_EVENT_SEND_TIMEOUT 51u

// ---------------------------------------------------------------- records
struct pngd_create_rec {
    u32 interface_mode;
    u32 chn;
    s32 usr_chn_id;
    u32 reserved0;
    u8 attr[40];
    u32 usr_dev_id;
    u32 reserved1;
};

// What the receiving thread needs to decode one picture: the PNG bytes.
struct pngd_stream_desc {
    u64 word0;
    u64 addr;
    u32 len;
    u32 reserved;
    u64 word3;
    u64 word4;
};

// Where the decoded picture goes.
struct pngd_pic_desc {
    u64 addr;
    u32 size;
    u32 reserved;
    u64 word2;
    u64 word3;
};

struct pngd_send_rec {
    s32 milli_sec;
    u32 reserved;
    struct pngd_stream_desc stream;
    struct pngd_pic_desc pic;
};

struct pngd_get_rec {
    s32 milli_sec;
    u32 reserved;
    u64 pic_addr;     // receives the 32-byte picture descriptor
    u64 stream_addr;  // receives the 40-byte stream descriptor
};

struct pngd_tandra_rec {
    u32 reserved;
    u32 event_flag;
    u64 user_data;
};

#define PNGD_IOC_MAGIC 'd'
#define PNGD_IOC_CREATE_CHN _IOW(PNGD_IOC_MAGIC, 0, struct pngd_create_rec)  // 0x40406400
#define PNGD_IOC_DESTROY_CHN _IO(PNGD_IOC_MAGIC, 1)                          // 0x6401
#define PNGD_IOC_SEND_STREAM _IOW(PNGD_IOC_MAGIC, 2, struct pngd_send_rec)   // 0x40506402
#define PNGD_IOC_GET_IMAGE _IOWR(PNGD_IOC_MAGIC, 3, struct pngd_get_rec)     // 0xC0186403
#define PNGD_IOC_SET_TANDRA _IOW(PNGD_IOC_MAGIC, 4, struct pngd_tandra_rec)  // 0x40106404
#define PNGD_IOC_NUM 5u

// Export table of module 64 (only the module itself calls it).
#define PNGD_EXPORT_ADD_CHN 0
#define PNGD_EXPORT_DEL_CHN 1
#define PNGD_EXPORT_SLOTS 2

// ---------------------------------------------------------------- VF resource record
// The channel quotas read the virtual-device manager's instance record
// (`struct eskarn_instance` of vdevmgr.h) up to the engines' core words.
#define PNGD_VF_REC_LEN (ESKARN_INST_ENGINE_CORE(ESKARN_ENGINES))

// Test builds only: one admission on device `dev` for the calling process
// without a channel (give it back with pngd_vf_give_back(dev, vf)): its
// code, and the VF in *vf.
int galvren_test_admit(u32 dev, u32 mode, u32 *vf);
void pngd_vf_give_back(u32 dev, u32 vf);
