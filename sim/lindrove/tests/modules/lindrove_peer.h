#pragma once
// A test module in the place of the host device manager: it registers with
// the link as the device manager does and records what reaches it.
#include <linux/types.h>

#define LPEER_MAX_MSGS 512

struct lpeer_msg {
    u32 devid;
    u32 msg_id;
    u32 in_len;
    u32 chan;  // 0 common, 1 queue
    u8 bytes[512];
};

struct lpeer_state {
    int startup_calls;
    u32 startup_num;
    u32 startup_ids[64];
    int state_calls;
    u32 last_state_dev, last_state;
    u32 states[64];       // per device: bit n set once state n was reported
    int black_calls;
    u32 black_dev, black_code;
    int dev_added, dev_removed;
    int msgs;             // device messages handled (common and queue)
    struct lpeer_msg log[LPEER_MAX_MSGS];
    u32 per_id[64];       // messages handled per message id
    // What the handler answers: length (0: 512), and a forced result.
    u32 answer_len;
    int answer_ret;
};
extern struct lpeer_state lpeer_state;

int lpeer_register_client(void);
int lpeer_unregister_client(u32 devid);
// Opens a queue on the device (handle or null) as the device manager's
// ready work does; its handler records like the common one.
void *lpeer_open_queue(u32 devid);
void lpeer_reset_log(void);
