#pragma once
// Device-side device manager: the records the device modules hand to it and
// the calls they make of it. Modules that link the manager include this
// header; the layouts are fixed (offsets checked below), since the manager
// and its callers are built apart.
#include <stddef.h>
#include <linux/types.h>

// ---- feature records ---------------------------------------------------------
// A device-management feature: requests whose main command (and argument text,
// when the feature names a filter) match go to the handler.
typedef int (*dms_feature_handler_t)(void *feature, char *in, u32 in_len, char *out, u32 out_len);

struct dms_feature_def {
    const char *owner;        // 0: owner name
    u32 main_cmd;             // 8
    u32 sub_cmd;              // 12
    const char *filter;       // 16: argument filter text, or null
    const char *proc_filter;  // 24: caller-process filter (comma-separated names), or null
    u32 privilege;            // 32: privilege mask
    u32 reserved;             // 36
    dms_feature_handler_t handler;  // 40
};

// What a handler finds behind its feature context pointer.
struct dms_feature_ctx {
    const struct dms_feature_def *def;
    const char *caller;  // process name of the requester
    u32 caller_pid;
    u32 dev_id;
};

// ---- periodic tasks ------------------------------------------------------------
#define DMS_TIMER_TASK_MIN_MS 100U
#define DMS_TIMER_TASK_MAX 1024U

typedef int (*dms_timer_task_fn)(u64 user_data);

struct dms_timer_task {
    u32 expire_ms;   // 0: period; below 100 is refused
    u32 reserved0;   // 4
    u64 user_data;   // 8: handed to the task function
    u32 task_mode;   // 16
    u32 reserved1;   // 20
    dms_timer_task_fn exec_task;  // 24
};

// ---- fault-management device nodes and sensors ---------------------------------
struct dms_node;

struct dms_node_operations {
    int (*init)(struct dms_node *node);
    void (*uninit)(struct dms_node *node);
};

#define DMS_NODE_NAME_LEN 20U

struct dms_node {
    u8 reserved0[16];
    u8 node_type;                     // 16
    u8 reserved1[11];
    char node_name[DMS_NODE_NAME_LEN];  // 28
    u32 capacity;                     // 48 (1 in every caller)
    u32 reserved2;
    u32 permission;                   // 56 (1 in every caller)
    u32 node_id;                      // 60: node index
    u8 reserved3[56];
    const struct dms_node_operations *ops;  // 120
};

#define DMS_SENSOR_NAME_LEN 21U
#define DMS_MAX_EVENT_NUM 16U
#define DMS_EVENT_DATA_LEN 32U

struct __attribute__((packed)) dms_sensor_event_entry {
    u32 event_id;                  // +0
    u16 data_size;                 // +4
    char event_data[DMS_EVENT_DATA_LEN];  // +6
    u32 pid;                       // +38
    u16 reserved;                  // pads the entry to 44
};

struct dms_sensor_event_data {
    u8 event_count;  // 0
    u8 reserved[3];
    struct dms_sensor_event_entry sensor_data[DMS_MAX_EVENT_NUM];  // 4 + 44 * i
};

typedef int (*dms_sensor_scan_fn)(u64 private_data, struct dms_sensor_event_data *data);

struct dms_sensor_object_cfg {
    u8 sensor_type;                       // 0
    char sensor_name[DMS_SENSOR_NAME_LEN];  // 1
    u8 node_type;                         // 22
    u8 reserved0[53];
    u32 scan_period;                      // 76: in manager ticks of 10 ms
    u32 reserved1;
    u32 enable;                           // 84 (1)
    dms_sensor_scan_fn scan;              // 88
    u64 private_data;                     // 96
    u32 assert_mask;                      // 104
    u32 deassert_mask;                    // 108
    u8 reserved2[8];
};

// ---- device questions ----------------------------------------------------------
struct devdrv_ecc_statistics {
    u32 dev_id;       // 0
    u32 type;         // 4
    u32 single_bit;   // 8
    u32 reserved0;    // 12
    u32 multi_bit;    // 16
    u32 reserved1;    // 20
};

#define DEVDRV_LP_DDR_STAT_LEN 32U

// ---- calls -----------------------------------------------------------------------
int devdrv_get_devnum(u32 *num);
int dms_feature_register(struct dms_feature_def *def);
int dms_feature_unregister(struct dms_feature_def *def);
int dms_timer_task_register(struct dms_timer_task *task, u32 *task_id);
int dms_timer_task_unregister(u32 task_id);
int dms_register_dev_node(struct dms_node *node);
int dms_unregister_dev_node(struct dms_node *node);
int dms_sensor_register(struct dms_node *node, struct dms_sensor_object_cfg *sensor);
int dms_sensor_node_unregister(struct dms_node *node);
int devdrv_get_ecc_statistics(struct devdrv_ecc_statistics *stat);
int devdrv_get_freq_from_lp_memory(u32 dev_id, u32 type, u32 *freq);
int devdrv_query_ddr_statistic_from_lp(u32 dev_id, u32 query, void *buf);
int devdrv_query_process_host_pid(int pid, u32 *chip_id, u32 *vfid, u32 *host_pid, u32 *cp_type);
int hal_kernel_send_ipc_to_lp_async(u32 dev_id, u8 cmd_type, u8 sub_cmd, const void *payload, u32 len);
// Present in the full build only; callers look it up by name.
int devdrv_get_chip_die_id(u32 dev_id, u32 *chip_id, u32 *die_id);
int dms_sensor_event_notify(u32 dev_id, void *event);
int dms_get_event_severity(u32 node_type, u8 sensor_type, u8 event_type, void *severity);

// ---- test control ------------------------------------------------------------------
// The calls above, for refusal injection and call counts.
enum cadwenor_call {
    CADWENOR_GET_DEVNUM = 0,
    CADWENOR_FEATURE_REGISTER,
    CADWENOR_FEATURE_UNREGISTER,
    CADWENOR_TIMER_REGISTER,
    CADWENOR_TIMER_UNREGISTER,
    CADWENOR_REGISTER_DEV_NODE,
    CADWENOR_UNREGISTER_DEV_NODE,
    CADWENOR_SENSOR_REGISTER,
    CADWENOR_SENSOR_NODE_UNREGISTER,
    CADWENOR_GET_ECC_STATISTICS,
    CADWENOR_GET_FREQ,
    CADWENOR_QUERY_DDR_STAT,
    CADWENOR_QUERY_HOST_PID,
    CADWENOR_SEND_IPC_LP,
    CADWENOR_GET_CHIP_DIE_ID,
    CADWENOR_SENSOR_EVENT_NOTIFY,
    CADWENOR_GET_EVENT_SEVERITY,
    CADWENOR_CALL_COUNT
};

#define CADWENOR_MAX_DEV 4U
#define CADWENOR_LP_PAYLOAD_MAX 64U

// The (after + 1)th call of `call` from now and the count - 1 after it fail with err.
int cadwenor_inject(u32 call, u32 after, u32 count, int err);
void cadwenor_clear_faults(void);
// Calls made of `call` since load (refused ones included).
u32 cadwenor_call_count(u32 call);

// Device count answered by devdrv_get_devnum (any value, to test callers' limits).
void cadwenor_set_devnum(u32 num);
void cadwenor_set_ecc_statistics(u32 dev_id, u32 type, u32 single_bit, u32 multi_bit);
void cadwenor_set_lp_freq(u32 dev_id, u32 freq);
int cadwenor_set_lp_ddr_statistic(u32 dev_id, u32 query, const void *answer32);
// Binding of a device process to a host process; kind is 0 to 5.
int cadwenor_add_host_pid(int pid, u32 chip_id, u32 vfid, u32 host_pid, u32 kind);
void cadwenor_clear_host_pids(void);
void cadwenor_set_chip_die_id(u32 dev_id, u32 chip_id, u32 die_id);
// The u32 severity dms_get_event_severity answers for that event class.
void cadwenor_set_event_severity(u32 node_type, u8 sensor_type, u8 event_type, u32 value);

// The sensor notifications and severity queries, in call order (the last
// CADWENOR_DMS_CALLS_KEEP kept, refused ones included). For a notification
// `arg` is the device and `rec` the first bytes of the sensor slot; for a
// severity query `arg` is the node type and rec[0], rec[1] the sensor and
// event types.
enum cadwenor_dms_call_kind { CADWENOR_DMS_SENSOR_NOTIFY, CADWENOR_DMS_SEVERITY };
#define CADWENOR_DMS_CALLS_KEEP 64U
#define CADWENOR_DMS_CALL_REC 120U
struct cadwenor_dms_call {
    u32 kind;
    int result;
    u32 arg;
    u8 rec[CADWENOR_DMS_CALL_REC];
};
u32 cadwenor_dms_call_count(u32 kind);
// The n-th kept call of that kind (0 is the first): 0, -ENOENT.
int cadwenor_dms_call_get(u32 kind, u32 n, struct cadwenor_dms_call *out);
void cadwenor_dms_calls_clear(void);

struct cadwenor_lp_send {
    u32 dev_id;
    u8 cmd_type;
    u8 sub_cmd;
    u32 len;
    u8 payload[CADWENOR_LP_PAYLOAD_MAX];  // the first bytes of the payload
};
// Sends to the low-power processor so far, oldest first.
u32 cadwenor_lp_send_count(void);
int cadwenor_lp_send_get(u32 index, struct cadwenor_lp_send *out);

// Calls a feature as the manager does: the feature whose main command is
// main_cmd and whose argument filter is absent or equals args (an exact
// match beats none); a caller the feature's process filter does not name is
// refused with -EPERM; no feature gives -EOPNOTSUPP. The handler's result is
// returned.
int cadwenor_feature_call(u32 main_cmd, const char *args, const char *caller, u32 dev_id, void *in, u32 in_len,
                          void *out, u32 out_len);
// The same for a request that names its sub-command too: only features
// registered with that sub-command are candidates.
int cadwenor_feature_call_sub(u32 main_cmd, u32 sub_cmd, const char *args, const char *caller, u32 dev_id,
                              void *in, u32 in_len, void *out, u32 out_len);

// Runs the scan of the sensor of `sensor_type` on the node named node_name
// into data; -ENOENT when none is registered.
int cadwenor_sensor_scan(const char *node_name, u8 sensor_type, struct dms_sensor_event_data *data);
// Periodic sensor scans: every sensor every period_ms (0 stops them); the
// entries found are kept (the last CADWENOR_EVENT_LOG_MAX).
#define CADWENOR_EVENT_LOG_MAX 256U
struct cadwenor_sensor_event {
    char node_name[DMS_NODE_NAME_LEN];
    u8 sensor_type;
    struct dms_sensor_event_entry entry;
};
void cadwenor_sensor_periodic(u32 period_ms);
u32 cadwenor_sensor_event_count(void);
int cadwenor_sensor_event_get(u32 index, struct cadwenor_sensor_event *out);
u32 cadwenor_sensor_scan_count(void);

struct cadwenor_registered {
    u32 features;
    u32 timer_tasks;
    u32 nodes;
    u32 sensors;
};
void cadwenor_registered_counts(struct cadwenor_registered *out);
// Runs of every periodic task so far.
u32 cadwenor_timer_runs(void);

#ifdef __cplusplus
static_assert(sizeof(struct dms_feature_def) == 48, "feature record");
static_assert(offsetof(struct dms_feature_def, handler) == 40, "feature handler");
static_assert(sizeof(struct dms_timer_task) == 32, "timer task record");
static_assert(offsetof(struct dms_timer_task, exec_task) == 24, "timer task function");
static_assert(sizeof(struct dms_node) == 128, "node record");
static_assert(offsetof(struct dms_node, node_name) == 28, "node name");
static_assert(offsetof(struct dms_node, node_id) == 60, "node id");
static_assert(offsetof(struct dms_node, ops) == 120, "node ops");
static_assert(sizeof(struct dms_sensor_object_cfg) == 120, "sensor record");
static_assert(offsetof(struct dms_sensor_object_cfg, node_type) == 22, "sensor node type");
static_assert(offsetof(struct dms_sensor_object_cfg, scan_period) == 76, "sensor period");
static_assert(offsetof(struct dms_sensor_object_cfg, enable) == 84, "sensor enable");
static_assert(offsetof(struct dms_sensor_object_cfg, scan) == 88, "sensor scan");
static_assert(offsetof(struct dms_sensor_object_cfg, private_data) == 96, "sensor private word");
static_assert(offsetof(struct dms_sensor_object_cfg, assert_mask) == 104, "sensor masks");
static_assert(sizeof(struct dms_sensor_event_entry) == 44, "event entry");
static_assert(offsetof(struct dms_sensor_event_entry, pid) == 38, "event pid");
static_assert(offsetof(struct dms_sensor_event_data, sensor_data) == 4, "event entries");
static_assert(sizeof(struct devdrv_ecc_statistics) == 24, "ecc statistics record");
#endif
