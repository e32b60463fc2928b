#pragma once
// The link's own records: one per probed function, one per mailbox slot,
// one per opened queue.
#include <linux/atomic.h>
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include <hw/accel_regs.h>

#include "devdrv_interface.h"

struct lindrove_dev;

struct ldv_slot {
    struct mutex lock;  // one exchange at a time
    u32 seq;            // last sequence number sent
    u32 awaited;        // the sequence an exchange waits for, 0 when none
    u32 seen_seq;       // answer sequence the answer handler saw last
    bool taken;         // a queue holds the slot
};

struct ldv_queue {
    struct list_head node;  // g_queues
    u32 devid;
    unsigned slot;
    struct devdrv_non_trans_msg_chan_info info;
    void *priv;
    bool dead;  // its device went away: sends fail, the handle stays valid until freed
};

struct lindrove_dev {
    struct pci_dev *pdev;
    u32 devid;     // first device id of the function
    u32 num_devs;  // 1, or 2 for a pair
    u32 chip_type;
    void __iomem *bar0;
    void __iomem *bar4;
    int nvec;
    atomic_t users;  // exports in flight on this record
    wait_queue_head_t users_wq;
    bool gone;       // removal or reset began: new exchanges fail with -ENODEV
    wait_queue_head_t ans_wq;
    struct ldv_slot slots[1 + ACCEL_NUM_QUEUES];
    struct mutex dma_lock;
    wait_queue_head_t dma_wq;
    void *bbox;
    dma_addr_t bbox_dma;
    u32 clients;       // client types enabled on this device
    u32 init_finish;   // modules that marked the device up
    atomic64_t late_dropped;
    struct mutex rx_lock;  // one receive at a time
    u8 rx_buf[DEVDRV_MSG_SLOT_BYTES];  // the receive thread's copy of a device message
};

// Module parameters (lindrove_drv.cpp).
extern unsigned int lindrove_msg_timeout_ms;
extern unsigned int lindrove_dma_timeout_ms;

// The record holding `devid`, with a user reference (put with ldv_put), or
// null when no live function has the id.
struct lindrove_dev *ldv_get(u32 devid);
void ldv_put(struct lindrove_dev *ld);
bool ldv_gone(struct lindrove_dev *ld);

// Messages (lindrove_msg.cpp).
int ldv_exchange(struct lindrove_dev *ld, unsigned slot, void *data, u32 in_len, u32 out_len, u32 *real_out_len);
irqreturn_t ldv_answer_irq(int irq, void *data);
irqreturn_t ldv_d2h_irq(int irq, void *data);
irqreturn_t ldv_d2h_thread(int irq, void *data);
// Receive: handles what the device posted (also called once after setup,
// for a message posted before the interrupt was requested).
void ldv_receive(struct lindrove_dev *ld);
void ldv_msg_dev_gone(struct lindrove_dev *ld);
void ldv_msg_forget_module(struct module *mod);
void ldv_msg_exit(void);
u32 ldv_client_mask(void);
void ldv_write_clients(struct lindrove_dev *ld);

// DMA (lindrove_dma.cpp).
irqreturn_t ldv_dma_irq(int irq, void *data);

// Driver (lindrove_drv.cpp): the device table and what resets share with
// probe and removal. g_reset_lock serialises resets with probes and
// removals; g_dev_lock guards g_devs.
extern struct mutex g_reset_lock;
extern spinlock_t g_dev_lock;
extern struct lindrove_dev *g_devs[DEVDRV_MAX_DEV_NUM];
// The black-box buffer each function gives its device.
#define LDV_BBOX_BYTES ACCEL_BBOX_BYTES
int ldv_setup(struct pci_dev *pdev, u32 chip_type, int want);
// Tells the users' state callback of a device's new state.
void ldv_report_state(u32 devid, u32 state);
void ldv_teardown(struct lindrove_dev *ld, bool reset);

// Reset (lindrove_reset.cpp).
void ldv_reset_init(void);
// A removed function is no longer parked by a pre-reset.
void ldv_forget_parked(struct pci_dev *pdev);

// Peer-to-peer (lindrove_p2p.cpp).
void ldv_p2p_exit(void);
