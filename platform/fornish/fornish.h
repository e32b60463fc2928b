#pragma once
// Mailbox driver: exported interface. Mailbox core (devices, handles,
// transmit tasks), remote-processor sends and receivers, and the queries of
// the IPC block interrupt ids.
#include <linux/device.h>
#include <linux/notifier.h>
#include <linux/types.h>

#define FORNISH_IPC_MAX 4U
#define FORNISH_RPROC_MAX 84U
#define FORNISH_MSG_WORDS 8U

struct mbox_device;
struct mbox;
struct mbox_task;

int mbox_device_register(u32 ipc_id, struct device *dev, struct mbox_device **mdevs);
int mbox_device_unregister(struct mbox_device **mdevs);
void mbox_device_deactivate(struct mbox_device **mdevs);
void mbox_device_activate(struct mbox_device **mdevs);
struct mbox *mbox_get(u32 ipc_id, const char *rp_name, struct notifier_block *nb);
void qlom_mbox_put(struct mbox **mbox);
struct mbox_task *mbox_task_alloc(u32 ipc_id, struct mbox *mbox, const char *rp_name, const u32 *tx_buffer,
                                  u32 tx_buffer_len, u32 need_auto_ack);
void mbox_task_free(u32 ipc_id, struct mbox_task **tx_task);
int mbox_msg_send_async(struct mbox *mbox, struct mbox_task *tx_task);
void mbox_empty_task(struct mbox_device *mdev);

// Remote processors: ipc_id 0..3, rproc_id 0..83. Receivers are called in
// softirq context with (8, address of 8 words) and must not sleep.
int rproc_init(u32 ipc_id, u32 mbox_num);
void qlom_rproc_exit(u32 ipc_id);
int rproc_xfer_async(u32 ipc_id, u32 rproc_id, const u32 *msg, u32 len);
int fast_rproc_xfer_async(u32 ipc_id, u32 rproc_id, const u32 *msg, u32 len);
int rproc_rx_register(u32 ipc_id, u32 rproc_id, struct notifier_block *nb);
int rproc_rx_unregister(u32 ipc_id, u32 rproc_id, struct notifier_block *nb);
int rproc_flush_tx(u32 ipc_id, u32 rproc_id);
void rproc_print_ipc_status(u32 ipc_id, u32 rproc_id);

u32 qlom_mbx_int_start_id(u32 ipc_id);
u32 qlom_mbx_get_mbox_irq_id(u32 ipc_id, u32 i);
