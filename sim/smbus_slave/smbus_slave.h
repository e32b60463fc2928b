#pragma once
// The SMBus-slave service: answers a management request that arrived from
// the board's SPI master. It is called from interrupt context and never
// sleeps.
#include <linux/types.h>

#define SMBUS_SLAVE_ANSWER_SIZE 32U
#define SMBUS_SLAVE_HEAD_SIZE 12U
#define SMBUS_SLAVE_PAYLOAD_LEN_OFF 4U  // u32 payload length in the head
#define SMBUS_SLAVE_REQ_RECORD 32U      // request bytes the service keeps

// Fills ans (32 bytes: the 12-byte head, then the payload): 0, or an error.
int smbus_slave_query_msg(const u8 *req, u8 *ans, u32 flag);

// ---- test control --------------------------------------------------------
// One scripted answer: ret != 0 fails the query with it; otherwise the head
// (its payload length word set to the payload's size unless payload_len
// overrides it, so a test can claim more than fits) and the payload, cut
// at the 32-byte buffer.
struct smbus_slave_answer {
    int ret;
    u8 head[SMBUS_SLAVE_HEAD_SIZE];
    u8 payload[SMBUS_SLAVE_ANSWER_SIZE];
    u32 payload_size;
    bool override_len;
    u32 payload_len;
};
#define SMBUS_SLAVE_SCRIPT_MAX 16U
// Queues an answer (-ENOSPC when the script is full).
int smbus_slave_ctl_push(const struct smbus_slave_answer *a);
// Requests seen so far; the ith one's first 32 bytes into out.
u32 smbus_slave_ctl_count(void);
int smbus_slave_ctl_request(u32 i, u8 out[SMBUS_SLAVE_REQ_RECORD]);
// Forgets the script and the requests.
void smbus_slave_ctl_reset(void);
