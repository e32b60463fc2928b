// Statistics hooks of the media engines and the error-log rate limiter
// behind the log-suppression entry points.
#ifndef MEDIA_KASPIND_KASPIND_LOG_H
#define MEDIA_KASPIND_KASPIND_LOG_H

#include <linux/types.h>

// A log point prints once, then stays silent this long (microseconds).
#define DVPP_LOG_SUPPRESSION_US 90000000ull
#define DVPP_PFSTAT_ITEMS_PER_HANDLE 256u

int log_suppression_init(u32 mod_id, u32 id_in_mod, u32 item_cnt);
void log_suppression_exit(u32 mod_id, u32 id_in_mod);
// 1 when the message of the log point may be printed.
u32 log_suppression_get_need_print(u32 mod_id, u32 id_in_mod, u32 item, u64 value, u32 enable);

int dvpp_latency_init(u32 mod_id, u32 id_in_mod, u32 item_cnt);
void dvpp_latency_update(u32 mod_id, u32 id_in_mod, u32 item, u64 value);
void dvpp_latency_exit(u32 mod_id, u32 id_in_mod);
int dvpp_per_init(u32 mod_id, u32 id_in_mod, u32 item_cnt);
void dvpp_per_update(u32 mod_id, u32 id_in_mod, u32 item, u64 value);
void dvpp_per_exit(u32 mod_id, u32 id_in_mod);
int dvpp_dot_init(u32 mod_id, u32 id_in_mod, u32 item_cnt);
void dvpp_dot_update(u32 mod_id, u32 id_in_mod, u32 item);
void dvpp_dot_exit(u32 mod_id, u32 id_in_mod);
int dvpp_collection_init(u32 mod_id, u32 id_in_mod, u32 item_cnt);
void dvpp_collection_update(u32 mod_id, u32 id_in_mod, u32 item);
void dvpp_collection_exit(u32 mod_id, u32 id_in_mod);

// Test builds of the module: installs the trace-point counter hooks (null
// removes them), so a test can watch which engine counts which point.
// Unloading the statistics hooks removes them as well.
typedef int (*dvpp_dot_init_hook_t)(u32 mod_id, u32 id_in_mod, u32 item_cnt);
typedef void (*dvpp_dot_update_hook_t)(u32 mod_id, u32 id_in_mod, u32 item);
typedef int (*dvpp_dot_exit_hook_t)(u32 mod_id, u32 id_in_mod);
void kaspind_test_set_dot_hooks(dvpp_dot_init_hook_t init, dvpp_dot_update_hook_t update, dvpp_dot_exit_hook_t exit);

// Load and unload steps of the module frame.
int load_dvpp_pfstat_func(void);
void unload_dvpp_pfstat_func(void);

#endif
