#pragma once
// Device events on the host: the device-facing operations handed to the
// framework, the exception message from the device, the black-box route
// and the per-device store of raised events with its save task.
#include <linux/types.h>

#include <grottel.h>

// Result codes of the event operations.
#define DMS_EVENT_ERR_MSG 3
#define DMS_EVENT_ERR_NOMEM 6
#define DMS_EVENT_ERR_DEVICE 7
#define DMS_EVENT_ERR_DEVID 8
#define DMS_EVENT_ERR_NO_CHAN 11

// Event message ids.
#define DMS_EVENT_MSG_SUBSCRIBE 22
#define DMS_EVENT_MSG_EXCEPTION 23
#define DMS_EVENT_MSG_CLEAN 24
#define DMS_EVENT_MSG_MASK 25
#define DMS_EVENT_MSG_D2H_MARK 0xA5A5

// Events a device's store keeps: past this the oldest is dropped (and
// counted) so that a device raising without end cannot exhaust memory.
#define DMS_EVENT_STORE_MAX 1024

// A stored event: the whole record, then its link (360 bytes).
struct dms_event_node {
    struct dms_event_para event;
    struct list_head list;
};

#ifdef __cplusplus
extern "C" {
#endif
int dms_event_subscribe_from_device(u32 phyid);
int dms_event_clean_to_device(u32 phyid);
int dms_event_mask_event_code(u32 phyid, u32 event_code, u32 mask);
int dms_event_mask_to_device(u32 phyid, u32 event_code, u32 mask);
int dms_get_event_code_from_bar(u32 devid, u32 *health_code, u32 health_len, struct dms_event_code_entry *event_code,
                                u32 event_len);
int dms_get_health_code_from_bar(u32 devid, u32 *health_code, u32 health_len);
int dms_distribute_all_devices_event_to_bar(void);
int dms_event_distribute_to_bar(struct dms_event_para *event);
int dms_get_event_para(u32 devid, struct dms_event_para *buf, u32 max, u32 *count);
int dms_event_box_add_exception(u32 devid, u32 code, u64 sec, u32 nsec);
int dms_event_get_exception_from_device(void *msg, u32 *ack_len);
int dms_add_event_in_local(struct dms_event_para *event);
int dms_del_event_in_local(struct dms_event_para *event);
int dms_save_remote_event_in_local(struct dms_event_para *event);
int dms_remote_event_save_in_local_init(void);
void dms_remote_event_save_in_local_exit(void);
// Whether the save task runs, and the events a device's store dropped
// because it was full.
bool dms_remote_event_save_running(void);
u32 dms_event_store_dropped(u32 devid);
// Whether two records denote the same event.
bool dms_event_same(const struct dms_event_para *a, const struct dms_event_para *b);
#ifdef __cplusplus
}
#endif
