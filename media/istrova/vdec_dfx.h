// The decoder's diagnostics: stage latencies of fetched pictures, core
// usage rates per VF and per core, the profiling records of video and JPEG
// channels and the black-box table of the channels' last tasks.
#ifndef MEDIA_ISTROVA_VDEC_DFX_H
#define MEDIA_ISTROVA_VDEC_DFX_H

#include <linux/types.h>

#include "vdec_counter.h"

// Stamps of an out-buffer record (byte offsets, u64 microseconds; 0: not taken).
#define VDEC_STAMP_SEND 136u
#define VDEC_STAMP_INDEX 144u
#define VDEC_STAMP_READ 152u
#define VDEC_STAMP_VPC_SUBMIT 160u
#define VDEC_STAMP_VPC_DONE 168u
#define VDEC_STAMP_BUSY 176u
#define VDEC_STAMP_FETCH 184u
#define VDEC_STAMP_PARSE_END 216u
#define VDEC_STAMP_SCHED 224u
#define VDEC_STAMP_ENGINE 232u
#define VDEC_STAMP_IRQ 240u
#define VDEC_STAMP_RECEIVED 248u
#define VDEC_OUT_REC_LEN 320u

#define VDEC_LAT_GROUPS 9u
#define VDEC_LAT_WINDOW 1000u
#define VDEC_LAT_LIMIT 100000000ull  // 100 s: a larger difference is no sample

// One group of a channel's latency statistics.
struct vdec_lat_group {
    vdec_cnt64 max, min, avg, sum;
};
struct vdec_lat_stat {
    struct vdec_lat_group group[VDEC_LAT_GROUPS];
    vdec_cnt64 count;
};

struct vdec_chn;

// Folds the stamps of a fetched picture's out-buffer record into the
// channel's statistics (image lock held).
void vdec_performance_dfx_process(const u8 *out_rec, s32 idx);

// Refreshed once a second by the channel timer for every device and VF.
void vdec_update_core_rate(u32 dev, u32 vf);
void jpegd_get_core_rate(u32 dev, u32 vf);
u32 query_vdec_core_rate(u32 dev, u32 vf);
u32 query_jpegd_core_rate(u32 dev, u32 vf);
u32 query_vdec_single_core_ratio(u32 dev, u32 core);
u32 query_jpegd_single_core_ratio(u32 dev, u32 core);
void vdec_init_core_rate(void);

// Registrations with the media common module, from load to unload.
void vdec_dfx_register(void);       // performance operations and profiling records
void vdec_dfx_register_bbox(void);  // the black-box table (dfx index 3)
void vdec_dfx_unregister(void);

struct dvpp_vdec_profiling;
struct dvpp_jpegd_profiling;
int vdec_get_profiling_data(struct dvpp_vdec_profiling *p);
int jpegd_get_profiling_data(struct dvpp_jpegd_profiling *p);
int vdec_bbox_dump_dfx(char *buf, u32 len, u32 *used);

// Test builds: one event submission of channel `idx` that began at t0 and
// ended at t1 (microseconds), into its event-time window; -1 without the
// channel.
int istrova_test_event_times(u32 idx, u64 t0, u64 t1);

#endif
