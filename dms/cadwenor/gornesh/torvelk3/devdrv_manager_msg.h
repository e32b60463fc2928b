#pragma once
// The 512-byte device-manager message: a 32-byte header and its payload.
#include <linux/types.h>

#define DEVDRV_MANAGER_MSG_LEN 512
#define DEVDRV_MANAGER_MSG_HEAD_LEN 32
#define DEVDRV_MANAGER_MSG_VALID 0x5A5A
// The result a sender presets: unchanged, it means nobody answered.
#define DEVDRV_MANAGER_MSG_INVALID_RESULT 26
#define DEVDRV_MANAGER_CHAN_H2D_NOTICE_PROCESS_EXIT 26
// An answer to the process-exit notice: header and the busy word at 20.
#define DEVDRV_NOTICE_PROCESS_EXIT_ANSWER_LEN 40

struct devdrv_manager_msg_head {
    u32 dev_id;
    u32 msg_id;
    u16 valid;
    u16 result;
    u8 reserved[20];
};

struct devdrv_manager_msg_info {
    struct devdrv_manager_msg_head header;
    u8 payload[DEVDRV_MANAGER_MSG_LEN - DEVDRV_MANAGER_MSG_HEAD_LEN];
};
