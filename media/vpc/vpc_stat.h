// Task statistics of the picture processor's channels: per-stage task
// counters, the latest stage times, windows of maximum, minimum and average
// over up to 1000 tasks, and a ring of the 50 most recent tasks slower than
// a threshold; the proc file, the diagnostics dump and the profiling
// report read them.
//
// Counters, times and windows are written without a lock from the
// scheduling threads, the scheduler's interrupt path, the completion
// tasklet and get-result callers, and read by the proc file: every field is
// read and written whole (relaxed atomics), so a reader may see a window in
// the middle of an update but never a torn word. The abnormal ring has its
// own interrupt-safe lock.
#ifndef MEDIA_VPC_VPC_STAT_H
#define MEDIA_VPC_VPC_STAT_H

#include "vpc_internal.h"

#define VPC_STAT_CHNS 1026u
#define VPC_STAT_TIME_MAX 3000000000ull  // stage times above this (µs) are dropped
#define VPC_STAT_WINDOW 1000u
#define VPC_ABNORMAL_TASKS 50u
#define VPC_ABNORMAL_DEFAULT_US 50000ull
#define VPC_FUNC_NONE 19u

enum vpc_task_stage {
    VPC_CNT_ADD = 0,        // put on the working queue
    VPC_CNT_GET = 1,        // taken by the scheduling thread
    VPC_CNT_QUERY = 2,      // queried by the scheduler with a core waiting
    VPC_CNT_CONFIG = 3,     // registers written
    VPC_CNT_RECV_NOR = 4,   // normal interrupt
    VPC_CNT_RECV_ERR = 5,   // error interrupt
    VPC_CNT_LOST_INT = 6,   // the core timed out
    VPC_CNT_RETRY = 7,      // retried
    VPC_CNT_PUT_EVT = 8,    // completion recorded on the channel
    VPC_CNT_GET_RESULT = 9, // result fetched
    VPC_CNT_STAGES = 10,
};

// Maximum, minimum, average and sum of one figure over the window.
struct vpc_stat_mmas {
    u64 max, min, avg, sum;
};

// A picture descriptor as the statistics keep it.
struct vpc_stat_desc {
    u64 addr, size, width, height, width_stride, height_stride, format;
};

// The statistics of one channel id. Every field is a 64-bit word, so the
// record is read and cleared word by word.
struct vpc_chn_stat {
    // The channel's last task: its source and first destination, kind,
    // output count, interrupt status (1 ok, 2 failed) and id.
    struct vpc_stat_desc src, dst;
    u64 func_type, count, int_status, task_id;
    // Latest stage times (µs), the core's cycles of the last task and the
    // frame rate it gives.
    u64 add_task, get_task, hw_busy, recv_int, get_result, done_event, config_reg;
    u64 hw_cycle;
    u64 frame_rate;
    // Windows (the counts of samples in them, the start of the task
    // window and the tasks per second over it).
    struct vpc_stat_mmas event;
    u64 event_cnt;
    struct vpc_stat_mmas total;
    u64 total_cnt;
    struct vpc_stat_mmas w_add, w_get, w_int, w_busy, w_reg;
    u64 ioctl_avg, ioctl_sum;
    u64 window_start;
    u64 tasks_per_sec;
};

// One slow task.
struct vpc_abnormal_task {
    u32 chn;
    struct vpc_stat_desc src, dst;
    u32 func_type, count, int_status;
    u64 total;
    u64 add_task, get_task, hw_busy, recv_int, done_event, get_result;
    u32 hw_cycle;
};

// Load and unload of the statistics (the abnormal ring's lock).
int vpc_stat_init(void);
void vpc_stat_exit(void);

void vpc_init_task_count_record(u32 chn);
void vpc_set_task_count_record(u32 chn, u32 stage);
u64 vpc_get_task_count_record(u32 chn, u32 stage);

// The channel's last task as intake took it.
void vpc_stat_note_task(u32 chn, const struct vpc_task *t);
void vpc_stat_note_status(u32 chn, u32 ok);

// Stage times from the task's clock stamps (nanoseconds).
void vpc_calc_ioctl_cost_time(u64 start_us, struct vpc_task *t);
void vpc_calc_add_task_time(u32 chn, const struct vpc_task *t);
void vpc_calc_get_task_time(u32 chn, const struct vpc_task *t);
void vpc_calc_hardware_busy_time(u32 chn, const struct vpc_task *t);
void vpc_calc_receive_int_time(u32 chn, const struct vpc_task *t);
void vpc_calc_get_result_time(u32 chn, const struct vpc_task *t);
void vpc_calc_done_event_time(u32 chn, const struct vpc_task *t);
void vpc_calc_write_reg_time(u32 chn, u64 start, u64 end);
void vpc_calc_hw_cycle(u32 chn, u32 core);
void vpc_record_event_time(u64 us, u32 chn);
void vpc_record_task_time(u32 chn, const struct vpc_task *t, u64 total);
void deal_with_max_min_time(u64 value, u64 *max, u64 *min);
// Raw monotonic microseconds (the ioctl cost's clock).
u64 vpc_stat_now_us(void);

// A consistent-enough copy of one channel's statistics for the readers.
void vpc_stat_read(u32 chn, struct vpc_chn_stat *out);

// What the task road calls at each stage (counters and stage times).
void vpc_stat_task_queued(u32 chn, struct vpc_task *t);
void vpc_stat_task_taken(u32 chn, const struct vpc_task *t);
void vpc_stat_reg_written(u32 chn, u64 start, u64 end);
// kind: 0 a normal interrupt, 1 an error interrupt, 2 the core timed out.
void vpc_stat_interrupt(u32 chn, u32 core, u32 kind);
void vpc_stat_task_done(u32 chn, const struct vpc_task *t);
void vpc_stat_result_fetched(u32 chn, const struct vpc_task *t);

// The abnormal ring.
struct vpc_abnormal_task *vpc_get_abnormal_task_inst(void);
u32 vpc_get_is_full_record(void);
void vpc_set_full_record(u32 v);
u64 vpc_get_abnormal_task_threshold(void);
void vpc_set_abnormal_task_threshold(u64 us);
u32 vpc_get_abnormal_task_record_index(void);
void vpc_set_abnormal_task_record_index(u32 v);
// Copies the recorded slow tasks, oldest slot first as the ring holds
// them (all 50 once it wrapped): their number.
u32 vpc_abnormal_tasks_copy(struct vpc_abnormal_task *out, u32 max);
// Sets the threshold and empties the ring, under its lock.
void vpc_abnormal_tasks_reset(u64 threshold_us);

#endif
