// The stand-in H.264 module's channel context and module-wide state.
#ifndef SIM_H264E_H264E_INTERNAL_H
#define SIM_H264E_H264E_INTERNAL_H

#include <linux/semaphore.h>
#include <linux/spinlock.h>

#include <hw/vedu_h264.h>

#include "h264e.h"
#include "kaspind.h"
#include "pessarn.h"

#define H264E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H264E, "H264e", fmt, ##__VA_ARGS__)

// Frames a channel holds in its ring at most.
#define H264E_MAX_FRAMES 200u
// The core's register image block.
#define H264E_IMAGE_BLOCK 4096u

struct h264e_nal {
    u32 off;  // from the frame's start in the ring
    u32 len;
    u32 type;
};

// What the core reported for the frame in progress.
struct h264e_done {
    u32 raw, nals, kind, bytes;
    struct h264e_nal nal[HW_VEDU_H264_MAX_NAL];
};

// A committed frame in the ring; its packs go out and come back in order.
struct h264e_frame {
    u32 start, len, nals, handed, released;
    struct h264e_nal nal[HW_VEDU_H264_MAX_NAL];
    u64 pts, src;
};

struct h264e_chn_ctx {
    s32 chn;
    u32 dev, vf;
    struct venc_chn_attr attr;
    u32 gop[4];
    u32 gop_len;
    spinlock_t lock;  // everything below
    struct media_mem_file mfile;
    u32 mfile_ready, bound, ring_alloc;
    struct dvpp_smmu_bind_info bind;
    u64 img_phys;
    void *img_virt;
    u64 ring_phys;
    void *ring_virt;
    u32 ring_len, ring_alloc_len;
    // the ring: frames[first .. first + frames) in order
    struct h264e_frame frame[H264E_MAX_FRAMES];
    u32 first, frames;
    u32 rd_tail, wr_tail;
    // coding state
    u32 kept;     // frames kept since the sequence's IDR picture
    u32 new_seq;  // the next frame starts a new sequence
    struct h264e_vui vui;
    u32 img_vui, img_sar, img_colour, img_fps;
    struct {
        u32 qp, idr, start, room, done;
        struct venc_frame_pic pic;
        u64 src, pts;
        struct h264e_done d;
    } cur;
    u32 cur_valid;
    u32 *rb;  // the rate control's read-back words
    u32 rc_regs[RC_REG_IMAGE_WORDS];
    u32 frame_param[32];
    u32 rc_frame_rec[H264E_STREAM_INFO_WORDS];
    u32 rc_stat_rec[RC_STAT_REC_WORDS + 24];
    u32 stream_info[H264E_STREAM_INFO_WORDS];
    u32 enc_start_cnt, enc_ok_cnt, disc_cnt, recode_cnt, rls_cnt;
};

extern struct h264e_chn_ctx *g_h264e_ctx[H264E_MAX_CHN];
extern u32 g_h264e_chn_unique_idx[H264E_MAX_CHN];
extern struct semaphore g_h264e_sem;

// The module holds a reference on itself while a channel exists.
void h264e_module_working(int on);

#endif
