#pragma once
// The host-device channel driver: session notifiers per service type,
// fired from the driver's own thread, and the receive-list state of each
// session.
#include <linux/types.h>

#define HDCDRV_SERVICE_TYPE_MAX 64

// The record handed to the data-in notifier; its first word is the session
// descriptor.
struct hdcdrv_session_info {
    u32 session_fd;
    u32 service_type;
};
struct hdcdrv_session_notify {
    int (*connect_notify)(u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid);
    int (*close_notify)(u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid);
    int (*data_in_notify)(u32 dev_id, u32 vfid, u32 local_pid, void *session);
};

// 0, -EINVAL (bad service type or table), -EEXIST (already registered) or
// an injected error.
int hdcdrv_session_notify_register(int service_type, const struct hdcdrv_session_notify *notify);
int hdcdrv_session_notify_unregister(int service_type);
// 0 when the session's receive list holds new data, non-zero otherwise.
int hdcdrv_get_session_rx_list_status(u32 session_fd);

// Test API. Kinds of notification.
enum tressok_kind { TRESSOK_CONNECT, TRESSOK_CLOSE, TRESSOK_DATA_IN };
// Queues a notification for the driver thread (0, -ENOMEM); for data in,
// `peer_pid` is the session descriptor.
int tressok_test_notify(int service_type, int kind, u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid);
// Runs a notification in the calling thread, as a second driver context
// does: the notifier's result, or -ENOENT when none is registered.
int tressok_test_notify_now(int service_type, int kind, u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid);
// Waits until the driver thread has run everything queued.
void tressok_test_flush(void);
void tressok_test_set_rx_status(u32 session_fd, int status);
bool tressok_test_registered(int service_type);
// The next `count` registrations fail with `err`.
void tressok_test_fail(int err, int count);
