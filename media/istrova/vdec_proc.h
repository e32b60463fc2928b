// The decoder's proc text "vdec": the module parameters and every live
// channel in fourteen titled sections, and the statistics the text shows
// beyond the channel's stream and picture counters.
#ifndef MEDIA_ISTROVA_VDEC_PROC_H
#define MEDIA_ISTROVA_VDEC_PROC_H

#include <linux/types.h>

#include "vdec_dfx.h"

#define VDEC_JPEG_STAGES 5u  // parse, get parse, configure, hardware, post-processing

// The JPEG path's statistics of a channel.
struct vdec_jpegd_proc {
    u64 task_put;
    u32 queue_count;
    u64 wake_ups;
    u64 task_get_try;
    u64 task_get_ok;
    u64 submit_empty;
    u64 submit_err_evt;
    u64 submit_ok_evt;
    u64 submit_not_ready;
    u64 submit_visit;
    u64 submit_lock_fail;
    u64 submit_locked;
    u32 queue_full;
    u64 send_stream;
    u64 prepare_read;
    u64 query_calls;
    u64 write_regs_calls;
    u64 int_normal;
    u64 int_error;
    u64 int_type4;
    u64 int_overtime;
    u64 get_frame;
};

// Counters of the channel's timers, post-processing, events and JPEG
// tasks, zeroed with the rest of the channel's statistics.
struct vdec_proc_counters {
    u32 timer_cnt;
    u32 submit_err;
    u32 get_vpc_vb_fail;
    u32 vpc_size;
    u64 tandra_get_frame;
    u64 submit_chn_abnormal;
    u64 submit_eos_abnormal;
    u64 submit_vpc;
    u64 vpc_success;
    u64 vpc_fail;
    u32 vpc_frame_rate;  // post-processing completions per second
    u64 max_event_us, min_event_us, ave_event_us;
    u64 event_samples, event_sum_us;  // behind the average, a window of 3000
    u64 max_task_us, min_task_us, ave_task_us;
    u64 send_timer_setup, send_timer_kill, send_timer_run, send_timeout;
    u64 jpeg_stage_us[VDEC_JPEG_STAGES];
    // Values of the last picture the profiling records copy, and the JPEG
    // error frames and decode time.
    u32 render;
    u32 interlaced;
    u32 out_pixel_format;
    u32 in_format;
    u64 jpegd_frame_err;
    u64 jpegd_decode_time;
    struct vdec_lat_stat lat;  // stage latencies of fetched pictures
    u32 abnormal;    // 1 while the channel is seen stuck
    u32 strm_held;   // stream bytes not yet consumed, as the last read found them
    struct vdec_jpegd_proc jpegd;
};

// Writes the whole text (the show callback's body once the module
// reference is held): the version and memory lines, then, when the module
// is ready, the sections.
void vdec_proc_head(void *seqfile);
void vdec_proc_sections(void *seqfile);

#endif
