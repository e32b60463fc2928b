// Engine performance, status and utilisation registries: the engine
// modules register their callbacks under an engine index; the device
// manager's commands and the system module's /proc file read them.
#ifndef MEDIA_KASPIND_KASPIND_PERF_H
#define MEDIA_KASPIND_KASPIND_PERF_H

#include <linux/types.h>

#include "kaspind_engine.h"

#define DVPP_STATUS_ROWS 3u
#define DVPP_STATUS_COLS 5u
#define DVPP_STATUS_LEN (DVPP_STATUS_ROWS * DVPP_STATUS_COLS)
#define DVPP_UTIL_NUM 5u
#define DVPP_UTIL_LEN (DVPP_UTIL_NUM * 4u)
#define DVPP_PERF_VF_MAX 9u

// The three performance operations an engine registers, in this order.
struct dvpp_performance_ops {
    u32 (*get_usage_rate)(u32 dev_id, u32 vf_id);
    u32 (*get_single_core_ratio)(u32 dev_id, u32 core);
    u32 (*get_vf_id)(u32 dev_id, u32 core);
};
typedef void (*dvpp_get_status_fn)(u8 *status);
typedef u32 (*dvpp_get_limited_core_num_fn)(void);

const char *dvpp_get_mod_name(u32 engine);

void dvpp_comm_regist_performance_func(u32 engine, const struct dvpp_performance_ops *ops);
void dvpp_comm_unregist_performance_func(u32 engine);
void dvpp_comm_regist_get_status_func(u32 engine, dvpp_get_status_fn fn);
void dvpp_comm_unregist_get_status_func(u32 engine);
void dvpp_comm_regist_get_limited_core_num_func(u32 engine, dvpp_get_limited_core_num_fn fn);
void dvpp_comm_unregist_get_limited_core_num_func(u32 engine);

// The device manager's queries: 15 status bytes (row k, column c at
// k * 5 + c; columns video decoder, VPC, video encoder) and five u32 rates
// (video decoder, VPC, video encoder, JPEG encoder, JPEG decoder).
u32 dvpp_get_dvpp_status(u32 dev_id, u8 *dvpp_status);
u32 dvpp_get_dvpp_utilization(u32 dev_id, u32 vf_id, u32 *dvpp_ratio);

// The text the system module appends to its /proc file (`s` is the file's
// sequence handle).
void dvpp_performance_proc_show(void *s);

int dvpp_performance_init(void);
void dvpp_performance_deinit(void);

// ---------------------------------------------------------------- STARS sampler
// Node types of the engines the STARS counters cover.
#define DVPP_STARS_NODE_JPEGD 4u
#define DVPP_STARS_NODE_VPC 5u
#define DVPP_STARS_NODE_JPEGE 7u
#define DVPP_STARS_CHIP_NUM 2u
// Busy counts are per 4000000 cycles of a sampling period.
#define DVPP_STARS_BUSY_FULL 4000000u

// A 32-bit register of the chip's STARS window of `kind`; 0 when the chip
// or kind is out of range or the window is not mapped. Offsets stay below
// 0x1000, the smallest window.
u32 dvpp_stars_readl(u32 chip_id, u32 kind, u32 offset);
// Percent of the VF's cores of node type `node_type` busy since the last
// VF-0 sample of that engine and chip; 0 when suspended or out of range.
u32 dvpp_get_stars_core_utilization(u32 node_type, u32 chip_id, u32 vf_id);
u32 dvpp_get_busy_cnt(u32 node_type, u32 chip_id, u32 vf_id);
u32 dvpp_get_task_cnt(u32 node_type, u32 chip_id);
void core_utiliz_init(void);
void core_utiliz_dinit(void);
void core_utiliz_set_suspend_flag(u32 flag);

#endif
