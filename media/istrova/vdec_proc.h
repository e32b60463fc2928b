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
    vdec_cnt64 task_put;
    vdec_cnt32 queue_count;
    vdec_cnt64 wake_ups;
    vdec_cnt64 task_get_try;
    vdec_cnt64 task_get_ok;
    vdec_cnt64 submit_empty;
    vdec_cnt64 submit_err_evt;
    vdec_cnt64 submit_ok_evt;
    vdec_cnt64 submit_not_ready;
    vdec_cnt64 submit_visit;
    vdec_cnt64 submit_lock_fail;
    vdec_cnt64 submit_locked;
    vdec_cnt32 queue_full;
    vdec_cnt64 send_stream;
    vdec_cnt64 prepare_read;
    vdec_cnt64 query_calls;
    vdec_cnt64 write_regs_calls;
    vdec_cnt64 int_normal;
    vdec_cnt64 int_error;
    vdec_cnt64 int_type4;
    vdec_cnt64 int_overtime;
    vdec_cnt64 get_frame;
};

// Counters of the channel's timers, post-processing, events and JPEG
// tasks, zeroed with the rest of the channel's statistics.
struct vdec_proc_counters {
    vdec_cnt32 timer_cnt;
    vdec_cnt32 submit_err;
    vdec_cnt32 get_vpc_vb_fail;
    vdec_cnt32 vpc_size;
    vdec_cnt64 tandra_get_frame;
    vdec_cnt64 submit_chn_abnormal;
    vdec_cnt64 submit_eos_abnormal;
    vdec_cnt64 submit_vpc;
    vdec_cnt64 vpc_success;
    vdec_cnt64 vpc_fail;
    vdec_cnt32 vpc_frame_rate;  // post-processing completions per second
    vdec_cnt64 max_event_us, min_event_us, ave_event_us;
    vdec_cnt64 event_samples, event_sum_us;  // behind the average, a window of 3000
    vdec_cnt64 max_task_us, min_task_us, ave_task_us;
    vdec_cnt64 send_timer_setup, send_timer_kill, send_timer_run, send_timeout;
    vdec_cnt64 jpeg_stage_us[VDEC_JPEG_STAGES];
    // Values of the last picture the profiling records copy, and the JPEG
    // error frames and decode time.
    vdec_cnt32 render;
    vdec_cnt32 interlaced;
    vdec_cnt32 out_pixel_format;
    vdec_cnt32 in_format;
    vdec_cnt64 jpegd_frame_err;
    vdec_cnt64 jpegd_decode_time;
    struct vdec_lat_stat lat;  // stage latencies of fetched pictures
    vdec_cnt32 abnormal;    // 1 while the channel is seen stuck
    vdec_cnt32 strm_held;   // stream bytes not yet consumed, as the last read found them
    struct vdec_jpegd_proc jpegd;
};

// Writes the whole text (the show callback's body once the module
// reference is held): the version and memory lines, then, when the module
// is ready, the sections.
void vdec_proc_head(void *seqfile);
void vdec_proc_sections(void *seqfile);

#endif
