#pragma once
// Inter-core messaging: channels towards the chip's other processors and
// 32-byte packets (raw, or versioned with a CRC-16) over the mailbox
// driver's remote-processor interface.
//
// A channel id is device id << 16 | channel (the remote-processor id that
// carries it). Receivers registered on a channel are called in softirq
// context with (8, address of the 8-word packet) and must not sleep.
#include <linux/notifier.h>
#include <linux/types.h>

#define ICM_DEV_MAX 4U
#define ICM_CHAN_MAX 84U      // channels per device; 84 in registration = every receive channel of the peer
#define ICM_PEER_MAX 7U
#define ICM_MSG_WORDS 8U
#define ICM_SYNC_MAX_WORDS 16U

int icm_msg_chan_alloc(u32 dev_id, u32 peer);
void icm_msg_chan_free(u32 chan);
int icm_msg_send_async(u32 chan, const u32 *msg, u32 len);
int icm_msg_fast_send_async(u32 chan, const u32 *msg, u32 len);
// Sends a request of 1..16 words and waits for the answer (1..8 words
// copied to ack_buffer): 0, -EINVAL, -ETIMEDOUT when the channel stays
// busy or no answer comes, or the copy's error.
int icm_msg_send_sync(u32 chan, const u32 *msg, u32 len, u32 *ack_buffer, u32 ack_len);
int icm_ipc_msg_send_sync(u32 chan, const u32 *msg, u32 len, u32 *ack_buffer, u32 ack_len);
int icm_rx_register(u32 dev_id, u32 chan_id, u32 peer, struct notifier_block *nb);
int icm_ipc_rx_register(u32 dev_id, u32 chan_id, u32 peer, struct notifier_block *nb);
int icm_rx_unregister(u32 dev_id, u32 chan_id, u32 peer, struct notifier_block *nb);
int icm_ipc_rx_unregister(u32 dev_id, u32 chan_id, u32 peer, struct notifier_block *nb);
// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
u16 icm_crc16(const u8 *data, u16 len);
u32 icm_get_msg_version(u32 dev_id, u32 chan_id);
