#pragma once
// A test module that plays the video encoder's H.265 road for the H.265
// encoder's tests. The video encoder module itself stays loaded (the
// encoder unit cannot load without it) but holds no channel, so the
// frame-over notifications it receives for these channels find none. This
// module creates each channel as the encoder channel layer does
// (rate-control channel from the attribute's rate-control and GOP words,
// then the codec channel with its create record), registers it with the channel scheduler as type 2 and drives
// every picture through the scheduler's callbacks in the channel layer's
// order: query (pictures queued, room in the stream ring), start (rate
// control's frame type, then the codec's frame start), register
// configuration per pass, read-back per pass and the interrupt end (core
// state, then the codec's frame end; a re-encode keeps the picture for the
// next start). Packs are fetched through the codec's slot 5 and released
// through slot 7.
//
// The test calls the functions below by name (SIM_EXPORT), as the user
// process whose buffers the pictures live in.
#include <linux/types.h>

#include "venc_codec.h"
#include "jelmark.h"

#define MTEST_H265_MAX_CHN 8  // channels at once
#define MTEST_H265_QUEUE 8    // pictures queued per channel

// A picture of the process: plane addresses are its own.
struct mtest_h265_pic {
    u64 uva[2];
    u32 stride[2];
    u32 width, height;
    u32 pixel_format;  // 1 NV12, 2 NV21
    u32 lost_frm_mode; // passed to the codec's frame start: 3 asks for a P-skip frame
    u64 pts;
};

struct mtest_h265road_stats {
    u32 sent;
    u32 queries;
    u32 no_room;        // queries answered 0 for want of ring room
    u32 starts;         // codec frame starts called
    u32 start_failed;   // refused starts
    u32 rc_skipped;     // pictures rate control dropped
    u32 cfgs;           // register configurations (passes)
    u32 reads;          // read-backs (passes)
    u32 ints;           // frame ends called
    u32 kept, discarded, recoded;
    u32 ended;          // pictures whose road ended (kept, discarded, failed or dropped)
    u32 hw_err;         // passes whose core state was not a clean end
    u32 last_result;
    u32 last_core;
};

// Creates the rate-control and codec channels and registers the channel
// with the scheduler (type 2) on device `chn` / 256. 0, the first failing
// module's code, or -errno; a failure leaves nothing behind.
int mtest_h265road_create(s32 chn, const struct venc_chn_attr *attr, u32 vf_id);
// Stops the channel's scheduling (pictures stay queued), or resumes it.
int mtest_h265road_hold(s32 chn, int on);
// Unregisters the channel, then destroys the codec and rate-control
// channels; queued pictures are dropped.
int mtest_h265road_destroy(s32 chn);
// Queues one picture (its planes translated for the device) and asks the
// scheduler to run. 0, -ENOSPC (queue full), -EFAULT (planes not
// translatable) or -ENOENT.
int mtest_h265road_send(s32 chn, const struct mtest_h265_pic *pic);
// Waits until `ended` pictures have ended their road; 0 or -ETIMEDOUT.
int mtest_h265road_wait(s32 chn, u32 ended, u32 timeout_ms);
// Fetches the next pack (slot 5) and copies its stream bytes (from its
// pack offset) into `buf`; the slot's result, or -ENOENT.
int mtest_h265road_get(s32 chn, struct venc_stream_pack *pack, void *buf, u32 buf_len, u32 *copied);
// Releases a pack (slot 7).
int mtest_h265road_put(s32 chn, const struct venc_stream_pack *pack);
void mtest_h265road_get_stats(s32 chn, struct mtest_h265road_stats *st);
