// Fault handlers of the media engines, fed by inter-core fault messages
// that another processor of the chip sends to the control CPU.
#ifndef MEDIA_KASPIND_KASPIND_FAULT_H
#define MEDIA_KASPIND_KASPIND_FAULT_H

#include <linux/types.h>

struct notifier_block;

// Fault sources carried in a message.
#define DVPP_FAULT_SRC_VPC 12u
#define DVPP_FAULT_SRC_JPEGE 13u
#define DVPP_FAULT_SRC_JPEGD 14u

#define DVPP_ICM_MAGIC 0xE1F0u
#define DVPP_ICM_TARGET 1u
#define DVPP_ICM_CHAN_CHIP4 2u
#define DVPP_ICM_CHAN_CHIP56 10u
#define DVPP_ICM_PACKET_SIZE 32u
#define DVPP_ICM_PAYLOAD_OFFSET 8u

// Called with the device id, payload bytes 0..7 as one word and the
// payload word at byte 8.
typedef u32 (*dvpp_fault_handle_t)(u32 dev_id, u64 payload, u32 payload_ext);

void dvpp_comm_register_fault_handle(u32 source_id, dvpp_fault_handle_t handle);
void dvpp_comm_unregister_fault_handle(u32 source_id);

// The receive callback on the inter-core channel of every device.
int dvpp_comm_notifier_call(struct notifier_block *nb, unsigned long action, void *data);

// Load and unload steps of the module frame.
int dvpp_comm_register_icm(void);
void dvpp_comm_unregister_icm(void);

#endif
