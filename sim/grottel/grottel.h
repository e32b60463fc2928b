#pragma once
// The device-management framework: feature routing, the device-event
// chain, control blocks and the event-configuration table.
#include <linux/types.h>
#include <linux/notifier.h>

#define DMS_MAX_DEV_NUM 64
#define DMS_EVENT_CONFIG_MAX 2000
#define DMS_FILTER_MAX_PAIRS 8
#define DMS_FILTER_KEY_LEN 32

// Caller kinds a feature record's `privilege` admits. A request's caller is
// of exactly one kind, told from its task: in the host mount namespace with
// real uid 0 and CAP_SYS_ADMIN it is the host administrator, else an
// ordinary host user; in another mount namespace a container (an
// administrator container when its uid is 0 with CAP_SYS_ADMIN); tests
// mark virtual-machine callers.
#define DMS_PRIV_HOST_ROOT 0x1u
#define DMS_PRIV_HOST_USER 0x2u
#define DMS_PRIV_ADMIN_DOCKER 0x4u
#define DMS_PRIV_DOCKER 0x8u
#define DMS_PRIV_VM 0x10u
#define DMS_PRIV_ALL 0x1Fu

typedef int (*dms_feature_handler)(void *feature, char *in, u32 in_len, char *out, u32 out_len);

// The 48-byte record a feature unit registers.
struct dms_feature_def {
    const char *owner;
    u32 main_cmd;
    u32 sub_cmd;
    const char *filter;       // "key=0xhex,..." or null
    const char *proc_filter;  // the only process name admitted, or null
    u32 privilege;
    u32 reserved;
    dms_feature_handler handler;
};

// Device events of the chain.
#define DMS_EVENT_DEVICE_UP0 16
#define DMS_EVENT_DEVICE_UP1 17
#define DMS_EVENT_DEVICE_UP2 18
#define DMS_EVENT_DEVICE_UP3 19
#define DMS_EVENT_DEVICE_DOWN0 32
#define DMS_EVENT_DEVICE_DOWN1 33
#define DMS_EVENT_DEVICE_DOWN2 34
#define DMS_EVENT_DEVICE_DOWN3 35

#define DMS_DEV_STATE_ABSENT 1
#define DMS_DEV_STATE_PRESENT 2

struct dms_dev_ctrl_block {
    u32 dev_id;
    u32 state;
    void *dev_info;
};

struct dms_system_ctrl_block {
    u32 dev_num;
    struct dms_dev_ctrl_block dev_cb_table[DMS_MAX_DEV_NUM];
};

struct dms_event_config_entry {
    u32 event_code;
    u32 severity;
};
struct dms_event_config {
    struct dms_event_config_entry event_configs[DMS_EVENT_CONFIG_MAX];
    u32 config_cnt;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct dms_event_config g_event_configs;

int dms_feature_register(struct dms_feature_def *feature);
int dms_feature_unregister(struct dms_feature_def *feature);
// The tools' request entry, run in the calling task: the record of
// (main, sub) whose filter the arguments match and whose privilege admits
// the caller gets the request. -EOPNOTSUPP when no record serves the
// command, -EPERM when the caller is not admitted, else the handler's
// result. `args` is "key=0xhex,..." or null.
int dms_feature_request(u32 main_cmd, u32 sub_cmd, const char *args, void *in, u32 in_len, void *out, u32 out_len);

int dms_notifyer_call(u64 event, void *data);
int dms_register_notifier(struct notifier_block *nb);
int dms_unregister_notifier(struct notifier_block *nb);
int dms_check_device_id(u32 dev_id);
struct dms_system_ctrl_block *dms_get_sys_ctrl_cb(void);
struct dms_dev_ctrl_block *dms_get_dev_cb(u32 dev_id);
void dms_event_release_proc(int pid);

// Diagnostic texts: each writes at most a page into buf, the bytes
// written; the stores take the text and its length, the bytes consumed or
// a negative error.
ssize_t dms_feature_print_feature_list(char *buf);
ssize_t dms_devnode_print_node_list(char *buf);
ssize_t dms_sensor_print_sensor_list(char *buf);
ssize_t dms_event_dfx_channel_flux_show(char *buf);
ssize_t dms_event_dfx_channel_flux_store(const char *buf, size_t count);
ssize_t dms_event_dfx_convergent_diagrams_show(char *buf);
ssize_t dms_event_dfx_convergent_diagrams_store(const char *buf, size_t count);
ssize_t dms_event_dfx_event_list_show(char *buf);
ssize_t dms_event_dfx_event_list_store(const char *buf, size_t count);
ssize_t dms_event_dfx_mask_list_show(char *buf);
ssize_t dms_event_dfx_mask_list_store(const char *buf, size_t count);
ssize_t dms_event_dfx_subscribe_handle_show(char *buf);
ssize_t dms_event_dfx_subscribe_process_show(char *buf);

// Argument filters (grottel_filter.cpp): "key=0xhex" pairs separated by
// commas, hex digits after an optional "0x". The number of pairs, or
// -EINVAL for a malformed text or more than DMS_FILTER_MAX_PAIRS pairs.
struct dms_filter_pair {
    char key[DMS_FILTER_KEY_LEN];
    u64 value;
};
int dms_filter_parse(const char *text, struct dms_filter_pair *pairs, int max);
// True when every pair of `filter` appears in `args` with the same value
// (a null filter matches everything).
bool dms_filter_match(const char *filter, const char *args);

// Test control: the event journal (each chain call in order), failures of
// the chain at an event, a virtual-machine mark for a task group, and the
// processes released.
struct grottel_event_rec {
    u64 event;
    void *data;
    int result;
};
u32 grottel_event_count(void);
int grottel_event_get(u32 index, struct grottel_event_rec *out);
void grottel_event_clear(void);
// The chain answers `err` for `event` (0 clears it) the next `count` times.
void grottel_fail_event(u64 event, int err, u32 count);
void grottel_fail_register(int err, u32 count);
void grottel_set_vm_caller(pid_t tgid, bool vm);
u32 grottel_released_count(void);
int grottel_released_get(u32 index, int *pid);
u32 grottel_feature_count(void);
#ifdef __cplusplus
}
#endif
