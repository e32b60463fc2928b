#pragma once
// The device-management framework: feature routing, the device-event
// chain, control blocks and the event-configuration table.
#include <linux/types.h>
#include <linux/notifier.h>
#include <linux/list.h>
#include <linux/mutex.h>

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

// ---- events
// The framework's record of one event (344 bytes). Fields named here are
// those the device manager reads or writes; the rest travel unchanged.
#define DMS_EVENT_PARA_LEN 344
struct dms_event_para {
    u8 head[8];
    u32 event_id;            // 8
    u16 deviceid;            // 12, host numbering
    u8 node[8];              // 14
    u8 assertion;            // 22: 1 raised, 0 cleared
    u8 pad[9];               // 23
    u32 notify_serial_num;   // 32
    u8 rest[DMS_EVENT_PARA_LEN - 36];
};

// A device's store of raised events (the device manager fills it).
struct dms_dev_event_holder {
    struct list_head head;
    u32 event_num;
    struct mutex lock;
};

// An entry of a device's event-code list: code, then a one-byte value.
struct dms_event_code_entry {
    u32 code;
    u8 value;
    u8 pad[3];
};

// The device-facing operations the device manager hands the framework.
struct dms_event_adapt {
    int (*subscribe_from_device)(u32 phyid);
    int (*clean_to_device)(u32 phyid);
    int (*mask_event_code)(u32 phyid, u32 event_code, u32 mask);
    int (*get_event_code_from_bar)(u32 devid, u32 *health_code, u32 health_len, struct dms_event_code_entry *event_code,
                                   u32 event_len);
    int (*get_health_code_from_bar)(u32 devid, u32 *health_code, u32 health_len);
    int (*distribute_all_devices_event_to_bar)(void);
    int (*distribute_to_bar)(struct dms_event_para *event);
    int (*logical_id_to_physical_id)(u32 logical_id, u32 *physical_id, u32 *vfid);
    int (*get_event_para)(u32 devid, struct dms_event_para *buf, u32 max, u32 *count);
};

// Records a distributed exception in the host black box: device id,
// event id, time in seconds and nanoseconds.
typedef int (*dms_add_exception_handle)(u32 devid, u32 code, u64 sec, u32 nsec);

// Masks (mask non-zero) or unmasks (0) an event code of a device: a masked
// code is not distributed. -EINVAL for a device out of range, -ENOSPC when
// the device's mask table (DMS_EVENT_MASK_MAX codes) is full.
#define DMS_EVENT_MASK_MAX 64
// Events queued for dms_event_get_exception (and per subscriber) before
// the oldest are dropped.
#define DMS_EVENT_QUEUE_MAX 1024
#define DMS_EVENT_SUBSCRIBER_MAX 16

#ifdef __cplusplus
extern "C" {
#endif
void dms_event_set_add_exception_handle(dms_add_exception_handle handle);
int dms_event_mask_by_phyid(u32 phyid, u32 event_code, u32 mask);
// The next notify serial number of a device (from 1, per device; 0 for a
// device out of range).
u32 dms_event_get_notify_serial_num(u32 dev_id);
// Distributes an event: unless its code is masked (for its device or by the
// mask list) it goes to every subscriber whose device filter admits it and
// to the queue behind dms_event_get_exception, and a raised event goes to
// the black-box handler. `mode` is kept in the journal. -EINVAL for no
// record or a device out of range, -ENOMEM when it cannot be queued.
int dms_event_distribute_handle(struct dms_event_para *event, u32 mode);
// The device's event store, or null out of range.
struct dms_dev_event_holder *dms_get_device_event(u32 dev_id);
// Takes the oldest queued event, waiting up to timeout_ms: 0, -ETIMEDOUT,
// -EINVAL for no buffer, -ERESTARTSYS when the waiting task is signalled.
int dms_event_get_exception(struct dms_event_para *event, u32 timeout_ms);
// The operations are held from init until uninit (which waits for calls
// in flight through grottel_adapt_call).
int smf_event_adapt_init(struct dms_event_adapt *ops);
void smf_event_adapt_uninit(void);

// Test control: subscribers (a process with an optional device filter;
// released with dms_event_release_proc), the adapter table, the
// distribution journal and the black-box calls.
#define GROTTEL_ALL_DEVICES 0xFFFFFFFFu
int grottel_subscribe(int pid, u32 dev_id);
// Takes the oldest event queued for the subscriber: 0, -EAGAIN when none,
// -ENOENT for no such subscriber.
int grottel_subscriber_get(int pid, struct dms_event_para *event);
u32 grottel_subscriber_pending(int pid);
// Runs `fn` on the adapter table under its guard: -ENODEV when none is set.
int grottel_adapt_call(int (*fn)(struct dms_event_adapt *ops, void *arg), void *arg);
bool grottel_adapt_set(void);
struct grottel_distribute_rec {
    u32 event_id;
    u16 deviceid;
    u32 serial;
    u32 mode;
    bool masked;
};
u32 grottel_distribute_count(void);
int grottel_distribute_get(u32 index, struct grottel_distribute_rec *out);
u32 grottel_exception_dropped(void);
u32 grottel_black_box_count(void);
#ifdef __cplusplus
}
#endif
