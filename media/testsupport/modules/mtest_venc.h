#pragma once
// A test module in the place of the video encoder (media module 8) for
// its JPEG road: it registers module 8 with the slots the JPEG encoder
// calls (0 frame over, 2 key point, 3 VF of a core) and the diagnostics
// records `g_venc_dfx_info`, registers each JPEG channel with the channel
// scheduler, and drives every picture through the JPEG encoder's export
// table as the video encoder does: room test, frame start, register write,
// interrupt, read-back, fault record, interrupt end, multi-picture fixing,
// fetch (or error pack) and release.
//
// The test calls the functions below by name (SIM_EXPORT), as the user
// process whose buffers the pictures live in.
#include <linux/types.h>

#include "ruskent.h"

#define MTEST_VENC_MAX_CHN 8      // channels at once (ids below 512)
#define MTEST_VENC_QUEUE 8        // pictures queued per channel

struct mtest_venc_stats {
    u32 sent;
    u32 no_room;        // refused by the room test
    u32 starts;         // frame starts called
    u32 start_failed;   // refused starts
    u32 ints;           // interrupt ends called
    u32 discarded;      // status 1
    u32 recoded;        // status 2 (the picture was queued again)
    u32 notified_ok;    // frame-over notifications with success
    u32 notified_fail;  // ... without
    u32 sets_ready;     // finished sets waiting to be fetched
    u32 key_points;     // key point 5 records
    u32 last_status;
    s32 last_int_ret;
};

// Creates the JPEG channel (slot 0) and registers it with the scheduler.
// Buffer mode 1 uses the process's buffer `user_buf` of `user_len` bytes.
// 0, the JPEG encoder's code, or a negative errno.
int mtest_venc_create(s32 chn, const struct jpege_chn_attr *attr, u64 user_buf, u32 user_len);
int mtest_venc_destroy(s32 chn);
// Queues one picture: the descriptor's plane addresses are the process's;
// in zero copy its output buffer (zc_phys = the process's address,
// zc_size) is mapped here. 0, -EBUSY (the room test said no), -ENOSPC
// (queue full) or -errno.
int mtest_venc_send(s32 chn, const struct jpege_frame_info *pic, u32 queue_idx, u32 dcf, u8 seq);
// Waits until `sets` finished sets (or failed pictures) wait to be
// fetched; 0, or -ETIMEDOUT.
int mtest_venc_wait(s32 chn, u32 sets, u32 timeout_ms);
// Fetches the next pack (slot 7, or slot 6 after a failed picture) and
// copies its bytes into `buf`; the slot's result or -errno.
int mtest_venc_get(s32 chn, struct venc_stream_pack *pack, void *buf, u32 buf_len, u32 *copied);
int mtest_venc_put(s32 chn, const struct venc_stream_pack *pack);
void mtest_venc_get_stats(s32 chn, struct mtest_venc_stats *st);
// The VF slot 3 answers for a core.
void mtest_venc_set_vf(u32 dev, u32 core, u32 vf);
// The diagnostics record of a channel.
const struct venc_dfx_info *mtest_venc_dfx(s32 chn);
