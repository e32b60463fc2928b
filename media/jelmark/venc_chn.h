// The encoder channel record and its lifecycle: creation by payload type
// with rollback, destruction, start and stop of reception, and the checks
// the channel operations share.
#ifndef MEDIA_JELMARK_VENC_CHN_H
#define MEDIA_JELMARK_VENC_CHN_H

#include "pessarn.h"
#include "tenmire.h"
#include "venc_codec.h"
#include "venc_internal.h"

// User modes.
#define VENC_USER_MODE_DEFAULT 0u
#define VENC_USER_MODE_TANDRA 1u
#define VENC_USER_MODE_HOSTMPI 2u

// Scheduler channel types by payload.
#define VENC_SCHED_TYPE_H264 0u
#define VENC_SCHED_TYPE_H265 2u
#define VENC_SCHED_TYPE_JPEG 4u

// The create record (command 0, 116 bytes, a wire format).
struct __attribute__((packed)) venc_create_rec {
    u64 attr_addr;     // user address of the 116-byte channel attribute
    u64 attr_ex_addr;  // user address of the 24-byte extended attribute, 0 = none
    u32 event_pid;     // where the channel's events go (with an extended attribute)
    s32 chn_id;
    s32 user_chn;
    u32 user_dev;
    u8 rsv[84];
};
static_assert(sizeof(struct venc_create_rec) == 116, "a wire format");

// The extended attribute (24 bytes, a wire format).
struct venc_chn_attr_ex {
    char mode[8];  // "HOSTMPI": host-MPI mode; any other text: tandra mode
    u64 buf_addr;  // user stream buffer
    u32 buf_len;
    u32 rsv;
};
static_assert(sizeof(struct venc_chn_attr_ex) == 24, "a wire format");

struct venc_chn_ctx {
    osal_semaphore_t sem;
    osal_spinlock_t lock;
    // Identity.
    u32 created;
    u32 payload;
    u32 sched_type;
    u32 priority;
    s32 registered_id;  // -1 while not registered with the scheduler
    s32 user_chn;
    u32 device_id;
    u32 chn_num;
    u32 vf_id;
    u32 phy_dev;
    u32 user_dev;
    u32 owner_tgid;  // the creating thread group: it alone destroys and closes
    u32 event_pid;   // where events go in tandra and host-MPI modes
    u32 user_mode;
    u32 seq;
    // Reception.
    u32 receiving;
    u32 destroying;
    u32 snapshot;
    u32 frames_left_recv;
    u32 frames_left_enc;
    u32 wakeup_frames;
    u32 last_frame_done;
    u32 qp_map;
    // Copies.
    struct venc_chn_attr attr;
    struct venc_rc_param rc_param;
    u32 max_qp;
    u32 gop_len;
    u32 tile_cnt;
    u32 tile_idx;
    s32 src_frame_rate;
    s32 dst_frame_rate;
    u32 last_time_ref;
    u32 last_dynamic_range;
    u32 last_color_gamut;
    u32 debreath[3];
    // The codec's stream buffers and the scheduler's exchange area.
    struct venc_stream_buf_table buf_table;
    u32 sched_ext[6];
    // Event state.
    u8 tag[8];
    u32 event_req;
    osal_atomic_t ready_frames;
    u32 ready_frames_inited;
    // Stream buffer: mode 0 the codec's, 1 the user's mapped for the device.
    u32 buf_mode;
    u64 ubuf_addr;
    u32 ubuf_len;
    u64 ubuf_iova;
    void *ubuf_kva;
    // Media memory context of the creating process.
    struct media_mem_file mfile;
    u32 mfile_inited;
    u32 vf_placed;
};

static_assert(sizeof(struct venc_chn_ctx) <= VENC_CHN_CTX_SIZE, "the channel table's element");

struct venc_chn_ctx *venc_chn(s32 chn);
int venc_chn_sync_init(void);
void venc_chn_sync_exit(void);

s32 venc_create_chn(s32 chn, const struct venc_create_rec *rec);
s32 venc_destroy_chn(s32 chn);
s32 venc_start_recv_frame(s32 chn, s32 count);
s32 venc_stop_recv_pic(s32 chn);
// The close of a file bound to `chn`: the creator's thread group stops and
// destroys its channel; another process's close leaves it.
void venc_close_chn(s32 chn);

s32 mkp_venc_check_null(const void *p);
s32 mkp_venc_check_chn(s32 chn);

#endif
