#pragma once
// Records of the mailbox driver shared by its core, the remote-processor
// layer and the hardware operations.
#include <linux/interrupt.h>
#include <linux/kernel.h>
#include <linux/kfifo.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include "fornish.h"
#include "ka_memory_mng.h"

#define FN_TAG "fornish"
#define FN_MEM_TAG 0xC0000U
#define FN_LOG(lvl, fmt, ...) printk(lvl "[torvel] [%s] [%s %d] " fmt "\n", FN_TAG, __func__, __LINE__, ##__VA_ARGS__)
#define fn_err(fmt, ...) \
    printk(KERN_ERR "[torvel] [ERROR] [%s] [%s %d] " fmt "\n", FN_TAG, __func__, __LINE__, ##__VA_ARGS__)
#define fn_warn(fmt, ...) FN_LOG(KERN_WARNING, fmt, ##__VA_ARGS__)
#define fn_notice(fmt, ...) FN_LOG(KERN_NOTICE, fmt, ##__VA_ARGS__)
#define fn_info(fmt, ...) FN_LOG(KERN_INFO, fmt, ##__VA_ARGS__)
#define fn_debug(fmt, ...) FN_LOG(KERN_DEBUG, fmt, ##__VA_ARGS__)

#define fn_kzalloc(size, gfp) ka_kzalloc((size), (gfp), FN_MEM_TAG)
#define fn_kfree(p) ka_kfree((p), FN_MEM_TAG)

#define MBOX_TX 0U
#define MBOX_RX 1U
#define MDEV_STATUS_QUEUEING 2U
#define MDEV_STATUS_DEACTIVATED 4U
#define MDEV_FIFO_BYTES 2048U
#define MDEV_RECV_FULL_LIMIT 30U
#define MBOX_TASK_POOL 512U
#define MBOX_STAT_INTERVAL_MS 300000U
#define MBOX_UNMATCHED_LIMIT 100U

#define MDEV_STATE_IDLE 0x10U
#define MDEV_STATE_SOURCE 0x20U
#define MDEV_STATE_DEST 0x40U
#define MDEV_STATE_ACK 0x80U

struct mbox_device;
struct qlom_mdev_ops {
    int (*startup)(struct mbox_device *mdev);
    void (*shutdown)(struct mbox_device *mdev);
    int (*check)(struct mbox_device *mdev, u32 dir, const char *rp_name);
    u32 (*recv)(struct mbox_device *mdev, u32 **buf);
    int (*send)(struct mbox_device *mdev, const u32 *msg, u32 len, u32 auto_ack);
    void (*ack)(struct mbox_device *mdev);
    void (*release)(struct mbox_device *mdev);
    int (*irq_request)(struct mbox_device *mdev, irq_handler_t handler);
    void (*irq_free)(struct mbox_device *mdev);
    void (*irq_enable)(struct mbox_device *mdev);
    void (*irq_disable)(struct mbox_device *mdev);
    struct mbox_device *(*irq_to_mdev)(struct mbox_device *mdev, struct list_head *list, int irq);
    int (*is_stm)(struct mbox_device *mdev, u32 state);
    void (*clr_ack)(struct mbox_device *mdev);
    void (*ensure_channel)(struct mbox_device *mdev);
    void (*dump_status)(struct mbox_device *mdev);
    // Optional: the mailbox lost its last user (or failed to start) and is
    // being torn down. Called without dev_lock, before the send thread, the
    // FIFO and the receive tasklet go; a get of the mailbox meanwhile waits
    // until the teardown has ended.
    void (*stopping)(struct mbox_device *mdev);
};

// Delay histogram: 0-9 ms, 10-49, 50-99, 100 and more, slow flag.
struct mbox_delay_hist {
    u32 bucket[4];
    u32 slow;
};

struct mbox_device {
    const struct qlom_mdev_ops *ops;
    u32 ipc_id;
    u32 rproc_id;
    u32 stop_request;
    u32 users;
    const char *name;
    struct list_head node;
    void *priv;
    u32 irq;
    u32 status;
    spinlock_t status_lock;
    spinlock_t queue_lock;
    struct kfifo fifo;
    struct mutex dev_lock;
    u32 recv_full;
    u32 *rx_buffer;
    u32 *ack_buffer;
    struct atomic_notifier_head notifier;
    struct task_struct *tx_kthread;
    struct tasklet_struct rx_bh;
    spinlock_t rx_lock;
    struct list_head rx_list;
    u32 rx_count;
    wait_queue_head_t tx_wait;
    u32 fifo_full_cnt;
    unsigned long last_rx_stat;
    unsigned long last_tx_stat;
    u64 tx_wait_cnt;
    struct mbox_delay_hist rx_bh_delay;
    struct mbox_delay_hist rx_call_delay;
    struct mbox_delay_hist tx_delay;
    struct mbox_delay_hist tx_sched_delay;
    u32 irq_held;  // this mailbox holds a reference on its line
    // Set under dev_lock while a mailbox that lost its last user (or failed
    // to start) is torn down outside the lock; a first get waits on
    // stop_wait until it is clear before it starts the mailbox anew.
    u32 stopping;
    wait_queue_head_t stop_wait;
};

struct mbox {
    char *rp_name;
    struct mbox_device *tx;
    struct mbox_device *rx;
    struct notifier_block *nb;
};

struct mbox_task {
    u32 tx_buffer[FORNISH_MSG_WORDS];
    u32 tx_buffer_len;
    u32 need_auto_ack;
    u8 in_use;
    u64 alloc_jiffies;
};

struct recv_data {
    struct list_head node;
    u32 data[FORNISH_MSG_WORDS];
    u32 len;
    u64 arrival;
};

// Core state shared with the probe.
extern struct list_head g_mdevices[FORNISH_IPC_MAX];
extern struct mbox_task *g_tx_task_pool[FORNISH_IPC_MAX];
extern spinlock_t g_tx_task_lock[FORNISH_IPC_MAX];
extern u32 g_chip_type;

void fornish_core_init(void);
int fornish_task_pool_alloc(u32 ipc_id);
void fornish_task_pool_free(u32 ipc_id);
int ipc_mailbox_init(void);
void ipc_mailbox_exit(void);
