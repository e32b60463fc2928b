#pragma once
// The host-device session agent: session notifications of service 15 become
// events for the local process that owns the session.
#include <linux/list.h>
#include <linux/rcupdate.h>
#include <linux/types.h>

#define DVPP_HDC_SERVICE_TYPE 15
#define DVPP_HDC_HASH_SIZE 12321
#define DVPP_HDC_EVENT_ID 21
#define DVPP_HDC_SUB_CONNECT 128
#define DVPP_HDC_SUB_CLOSE 129
#define DVPP_HDC_SUB_DATA_IN 130
#define DVPP_HDC_MSG_LEN 32

enum dvpp_hdc_notify_type {
    DVPP_HDC_CONNECT = 0,
    DVPP_HDC_DATA_IN = 1,
    DVPP_HDC_INVALID_DATA_IN = 2,
    DVPP_HDC_CLOSE = 3,
    DVPP_HDC_SUBMIT_ERR = 4,
    DVPP_HDC_NOTIFY_TYPES = 5,
};

// One per process that opened the device (96 bytes).
struct dvpp_hdc_context {
    s32 pid;  // thread-group id
    s32 open_count;
    u64 counts[DVPP_HDC_NOTIFY_TYPES];
    struct hlist_node hash;
    struct list_head all;
    struct rcu_head rcu;
};

int dvpp_hdc_sessoin_connect_notify(u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid);
int dvpp_hdc_sessoin_close_notify(u32 dev_id, u32 vfid, u32 peer_pid, u32 local_pid);
int dvpp_hdc_sessoin_data_in_notify(u32 dev_id, u32 vfid, u32 local_pid, void *session);
