#pragma once
// The periodic timer service: one 100 ms high-resolution timer runs the
// registered tasks whenever their period has elapsed, in the timer's
// interrupt context or on a workqueue.
#include <linux/types.h>

#define DMS_TIMER_STEP_MS 100
#define DMS_TIMER_TASK_MAX 1024
#define DMS_TIMER_ID_FREE 0xFFFF

enum dms_timer_run_mode {
    DMS_TIMER_RUN_IRQ = 0,
    DMS_TIMER_RUN_COMMON_WQ = 1,
    DMS_TIMER_RUN_ORDERED_WQ = 2,
    DMS_TIMER_RUN_HIGHPRI_WQ = 3,
};

struct dms_timer_task {
    u32 expire_ms;
    u32 offset_ms;
    u64 data;
    u32 run_mode;
    void (*func)(u64 data);
};

#ifdef __cplusplus
extern "C" {
#endif
int dms_timer_task_register(struct dms_timer_task *task, u32 *node_id);
int dms_timer_task_unregister(u32 node_id);
#ifdef __cplusplus
}
#endif
