#pragma once
// Message devices of the virtual functions handed to virtual machines: 95
// channel pairs in a window of the VF's BAR, grouped by channel type into
// 14 channel groups, MSI-X vectors into the guest and doorbells from it.
//
// The owner of the virtual functions creates a device with
// vmngh_init_vpc_msg, sets up its groups with vmngh_prepare_msg_chan, passes
// the guest's doorbells to vmngh_msg_db_hanlder and tears down with
// vmngh_unprepare_msg_chan and vmngh_uninit_vpc_msg. The owner stops calling
// the doorbell handler (frees or synchronises its interrupt) before it
// releases the groups.
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/types.h>
#include <linux/wait.h>
#include <linux/workqueue.h>
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/spinlock.h>

#include <cstddef>

#include "delmire.h"

#define VMNG_MEM_TAG 0x170000u

// Words shared between the doorbell path, the receive tasks and the
// senders without a common lock.
#define VMNG_LOAD(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define VMNG_STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELEASE)

#define VMNG_MSG_CHAN_NUM 95
#define VMNG_MSG_CHAN_TYPE_NUM 14
#define VMNG_MSG_PAIR_SIZE 0x42000u
#define VMNG_MSG_AREA_SIZE 0x21000u
#define VMNG_MSG_DESC_SIZE 24u
#define VMNG_MSG_PAYLOAD_MAX (VMNG_MSG_AREA_SIZE - VMNG_MSG_DESC_SIZE)  // 135144
#define VMNG_MSG_DATA_LEN_MAX (VMNG_MSG_PAYLOAD_MAX - 1)              // 135143

#define VMNG_MSG_CHAN_TYPE_ADMIN 0
#define VMNG_MSG_CHAN_TYPE_COMMON 1
#define VMNG_MSG_CHAN_TYPE_VPC_BEG 2
#define VMNG_MSG_CHAN_TYPE_VPC_END 12
#define VMNG_MSG_CHAN_TYPE_BLOCK 13

#define VMNG_BLK_TYPE_NUM 1

// Descriptor words.
#define VMNG_DESC_STATUS 0
#define VMNG_DESC_IN_LEN 4
#define VMNG_DESC_OUT_LEN 8
#define VMNG_DESC_REAL_OUT 12
#define VMNG_DESC_OPCODE_A 16
#define VMNG_DESC_OPCODE_B 20

// Descriptor status values.
#define VMNG_MSG_ST_WRITING 0
#define VMNG_MSG_ST_POSTED 0x112
#define VMNG_MSG_ST_PROCESSING 0x667
#define VMNG_MSG_ST_DONE 0x556
#define VMNG_MSG_ST_NO_PROC 0x223
#define VMNG_MSG_ST_PROC_FAILED 0x334
#define VMNG_MSG_ST_OVERFLOW 0x445

// Completion word of a block transmit channel.
#define VMNG_BLK_WAITING 0x221
#define VMNG_BLK_FINISHED 0x112

#define VMNG_ANNOUNCE_OK 0x15864u
#define VMNG_ANNOUNCE_OUT_LEN 12u

// Group status.
#define VMNG_CLUSTER_FREE 0
#define VMNG_CLUSTER_LOCAL 1
#define VMNG_CLUSTER_READY 2

// Transmit channel state. HELD is a channel whose last exchange ended
// while the guest could still write its area (its status was 0x112 or
// 0x667): it stays out of the free channels until the guest's status is final.
#define VMNG_TX_UNUSABLE 0
#define VMNG_TX_IDLE 1
#define VMNG_TX_BUSY 2
#define VMNG_TX_HELD 3

// Resource mode of a device.
#define VMNG_RES_MODE_UNDECIDED 0
#define VMNG_RES_MODE_DEFAULT 1
#define VMNG_RES_MODE_SRIOV 2

#define VMNG_ALLOC_WAIT_TICKS 500
#define VMNG_POLL_STEP_US 5
#define VMNG_ADMIN_STEP_US 200
#define VMNG_ADMIN_BUDGET_US 100000000L


struct vmng_msg_cluster_res {
    u32 tx_base;
    u32 tx_num;
    u32 rx_base;
    u32 rx_num;
};

struct vmng_msg_cluster;
struct vmng_msg_chan_tx;
struct vmng_msg_chan_rx;

typedef int (*vmng_cluster_rx_proc)(struct vmng_msg_cluster *cluster, struct vmng_msg_proc_info *info);
typedef void (*vmng_cluster_tx_finish_proc)(struct vmng_msg_chan_tx *chan);
typedef int (*vmng_rx_chan_proc)(struct vmng_msg_chan_rx *chan, struct vmng_msg_proc_info *info);

struct vmng_msg_proc {
    vmng_cluster_rx_proc rx_proc;
    vmng_cluster_tx_finish_proc tx_finish_proc;
};

struct vmng_msg_dev_ops {
    void (*send_int_to_remote)(struct vmng_msg_dev *dev, u32 vector);
    int (*tx_irq_init)(struct vmng_msg_chan_tx *chan);
    int (*tx_irq_uninit)(struct vmng_msg_chan_tx *chan);
    int (*rx_irq_init)(struct vmng_msg_chan_rx *chan);
    int (*rx_irq_uninit)(struct vmng_msg_chan_rx *chan);
};

// Counts changed by every exchange are kept in shards, one per processor
// (modulo the shard count), each on a cache line of its own: senders
// running on different processors never write the same line.
#define VMNG_SENDER_SHARDS 16
struct vmng_sender_shard {
    u32 count;
    u8 apart[60];  // (the records are not allocated on line boundaries)
};

struct vmng_msg_cluster {
    u32 chan_type;
    u32 dev_id;
    u32 fid;
    u32 status;  // read by the doorbell handler without a lock
    struct vmng_msg_dev *msg_dev;
    vmng_cluster_rx_proc rx_proc;
    vmng_cluster_tx_finish_proc tx_finish_proc;
    // Group set-up; the admin group's also orders the set-up and release of
    // every group of the device.
    struct mutex mutex;
    // Held channels (their states and held_hint), the senders' channel
    // waits, releasing and status changes; never across a send, and not at
    // all by a sender that finds a free channel while none is held.
    spinlock_t lock;
    wait_queue_head_t tx_alloc_wq;
    u8 apart[56];
    // The words below up to `order` are read by every exchange and written
    // only by set-up, release, held channels and channel waits.
    u32 chans_ready;  // the transmit channels are set up (and not released)
    struct vmng_msg_chan_rx *rx_chan;
    struct vmng_msg_chan_tx *tx_chan;
    u32 tx_base;
    u32 tx_num;
    // At least the number of channels in VMNG_TX_HELD, changed under the
    // lock and read without it: senders take the lock to give held channels
    // back only while it is not 0.
    u32 held_hint;
    u32 rx_base;
    u32 rx_num;
    atomic_t releasing;
    atomic_t alloc_waiters;  // senders waiting for a channel: a freed one wakes them
    u8 apart_order[64];
    // Advanced when a sender picks a channel by looking at all of them and
    // when a held channel comes back; a channel freed records its value
    // (see vmng_pick_chan). Written only off the path of a sender that
    // finds its own channel free.
    u64 order;
    u8 apart_senders[56];
    wait_queue_head_t sender_wq;
    // Senders inside an exchange hold the group against its release; the
    // release raises `releasing`, wakes them and waits on `sender_wq` until
    // vmng_cluster_senders is 0. Every exchange changes the count twice: it
    // is kept in shards on cache lines of their own, a sender counting
    // itself in its thread's shard.
    struct vmng_sender_shard senders[VMNG_SENDER_SHARDS];
};

// Senders inside the group's exchanges.
u32 vmng_cluster_senders(const struct vmng_msg_cluster *c);

// The shard of the sharded counts for the processor the caller runs on. A
// count raised in one shard may be lowered in another only where the total
// can no longer rise (see vmngh_put_msg_dev); elsewhere the caller keeps
// the shard it counted in.
u32 vmng_cpu_shard(void);

struct vmng_msg_chan_tx {
    u32 chan_type;
    u32 state;
    u32 chan_id;
    struct vmng_msg_cluster *cluster;
    struct vmng_msg_dev *msg_dev;
    void __iomem *desc;
    void (*send_irq)(struct vmng_msg_dev *dev, u32 vector);
    wait_queue_head_t tx_block_wq;
    atomic_t tx_finish_word;
    struct mutex mutex;
    u32 tx_send_irq;
    u32 tx_finish_irq;
    // The token of the sender that calls the channel its own (0: none): a
    // sender takes its own channel first when it is free, so that with up
    // to tx_num senders each keeps to one channel and its lines (see
    // vmng_pick_chan). Written by senders that take the channel.
    u32 owner;
    // The group's `order` when the channel was last freed (0: never).
    u64 freed_at;
    // Channels lie side by side and their senders write `state`: the next
    // channel's words never share a line with this one's.
    u8 apart[64];
};

struct vmng_msg_chan_rx {
    u32 chan_type;
    u32 valid;
    u32 chan_id;
    struct vmng_msg_cluster *cluster;
    struct vmng_msg_dev *msg_dev;
    void __iomem *desc;
    struct workqueue_struct *rx_wq;
    struct work_struct rx_work;
    vmng_rx_chan_proc rx_proc;
    u64 rx_word;
    u32 rx_db_irq;
    u32 resp_irq;
};

struct vmng_vpc_client_slot {
    u32 type;
    u64 slot;
    vmng_msg_recv_fn msg_recv;
};

struct vmng_msg_dev {
    struct vmngh_unit *unit;
    struct workqueue_struct *work_queue;
    u64 addr_word;
    void __iomem *msg_base;
    struct vmng_msg_dev_ops ops;
    struct vmng_msg_cluster clusters[VMNG_MSG_CHAN_TYPE_NUM];
    struct vmng_msg_chan_tx *admin_tx;
    struct vmng_msg_chan_rx *admin_rx;
    struct vmng_msg_chan_tx tx_chans[VMNG_MSG_CHAN_NUM];
    struct vmng_msg_chan_rx rx_chans[VMNG_MSG_CHAN_NUM];
    vmng_msg_recv_fn common_msg_recv[VMNG_COMMON_TYPE_NUM];
    struct vmng_vpc_client_slot vpc_clients[VMNG_VPC_TYPE_NUM];
    u32 dev_id;
    u32 fid;
    u32 chan_num;
    u32 tx_irq_base;
    u32 rx_irq_base;
    u32 admin_db_irq;
    atomic_t res_mode;
    // The next older listed device: the list is walked without a lock (see
    // vmngh_get_msg_dev_by_id) and this word stays valid until no walker
    // can be on the record any more.
    struct vmng_msg_dev *next_listed;
    u8 apart[64];  // the walkers' words stay off the first shard's line
    // References of the list and of every operation that found the device,
    // counted in shards on cache lines of their own (every send takes and
    // drops one): a reference is taken in its processor's shard and may be
    // dropped in another, and only the total means anything. The teardown
    // waits for the total to be 0.
    struct vmng_sender_shard refs[VMNG_SENDER_SHARDS];
    atomic_t removing;  // ends admin waits when the device goes
    struct workqueue_struct *admin_wq;
};

// Channel types.
static inline u32 vmng_vpc_type_to_msg_chan_type(u32 vpc_type) { return vpc_type + 2; }
static inline u32 vmng_msg_chan_type_to_vpc_type(u32 chan_type) { return chan_type - 2; }
static inline u32 vmng_block_type_to_msg_chan_type(u32 blk_type) { return blk_type + 13; }
static inline u32 vmng_msg_chan_type_to_block_type(u32 chan_type) { return chan_type - 13; }
static inline u32 vmng_blk_to_vpc_type(u32 blk_type) { return blk_type == 0 ? 1 : 11; }
static inline u32 vmng_vpc_to_blk_type(u32 vpc_type) { return vpc_type == 1 ? 0 : 1; }
static inline bool vmng_is_vpc_chan(u32 chan_type)
{
    return chan_type >= VMNG_MSG_CHAN_TYPE_VPC_BEG && chan_type <= VMNG_MSG_CHAN_TYPE_VPC_END;
}
static inline bool vmng_is_blk_chan(u32 chan_type) { return chan_type == VMNG_MSG_CHAN_TYPE_BLOCK; }
static inline bool vmng_is_external_db(u32 db) { return db == 96 || db == 97; }
static inline bool vmng_is_external_msix(u32 vector) { return vector == 106 || vector == 107; }

// Resource rows and vectors.
const struct vmng_msg_cluster_res *vmngh_get_msg_cluster_res_default(u32 chan_type);
const struct vmng_msg_cluster_res *vmngh_get_msg_cluster_res_sriov(u32 chan_type);
const struct vmng_msg_cluster_res *vmngh_get_msg_cluster_res(struct vmng_msg_dev *dev, u32 chan_type);
void vmngh_set_blk_irq_array_default(u32 *resp, const struct vmng_msg_cluster_res *res);
void vmngh_set_blk_irq_array_sriov(u32 *resp, const struct vmng_msg_cluster_res *res);
void vmngh_set_blk_irq_array_adapt(struct vmng_msg_dev *dev, u32 *resp, const struct vmng_msg_cluster_res *res);
void vmng_msg_chan_init(int side, struct vmng_msg_dev *dev);

// A group's transmit channels as free channels: all free and nobody's,
// from set-up on (vmng_free_chan_init) until the release
// (vmng_free_chan_release), when no sender is left.
void vmng_free_chan_init(struct vmng_msg_cluster *c);
void vmng_free_chan_release(struct vmng_msg_cluster *c);
bool vmng_free_chan_any(const struct vmng_msg_cluster *c);

// Channel-id stack.
u32 *vmng_stack_init(u32 num);
int vmng_stack_push(u32 *stack, u32 num, u32 value);
int vmng_stack_pop(u32 *stack, u32 num, u32 *value);
bool vmng_stack_empty(const u32 *stack);
bool vmng_stack_full(const u32 *stack, u32 num);

// Devices.
int vmngh_dev_id_check(u32 dev_id, u32 fid);
void vmngh_get_msg_dev(struct vmng_msg_dev *dev);
// The device's references in all (wraps like the shards: only the total
// is meaningful).
static inline u32 vmng_msg_dev_refs(const struct vmng_msg_dev *dev)
{
    u32 n = 0;
    for (u32 k = 0; k < VMNG_SENDER_SHARDS; k++)
        n += __atomic_load_n(&dev->refs[k].count, __ATOMIC_SEQ_CST);
    return n;
}

// Groups.
int vmngh_alloc_msg_cluster(struct vmng_msg_dev *dev, u32 chan_type, const struct vmng_msg_proc *proc);
int vmng_alloc_local_msg_cluster(struct vmng_msg_dev *dev, u32 chan_type, const struct vmng_msg_cluster_res *res,
                                 const u32 *irqs, const struct vmng_msg_proc *proc);
void vmng_free_msg_cluster(struct vmng_msg_dev *dev, u32 chan_type);
void vmng_uninit_msg_cluseter(struct vmng_msg_dev *dev, u32 chan_type);
int vmngh_alloc_common_msg_cluster(struct vmng_msg_dev *dev);
void vmngh_free_common_msg_cluster(struct vmng_msg_dev *dev);
int vmngh_alloc_vpc_msg_cluster(u32 dev_id, u32 fid, u32 vpc_type);
void vmngh_free_vpc_msg_cluster(u32 dev_id, u32 fid, u32 vpc_type);
int vmngh_alloc_all_vpc_msg_cluster(u32 dev_id, u32 fid);
void vmngh_free_all_vpc_msg_cluster(u32 dev_id, u32 fid);
int vmngh_alloc_all_block_msg_cluster(struct vmng_msg_dev *dev);
void vmngh_free_all_block_msg_cluster(struct vmng_msg_dev *dev);

// Transfers.
int vmng_sync_msg_send(struct vmng_msg_cluster *cluster, struct vmng_msg_tx_info *tx_info, u32 opcode_a,
                       u32 opcode_b, int timeout_us);
int vmng_msg_fill_desc(const struct vmng_msg_tx_info *tx_info, u32 opcode_a, u32 opcode_b,
                       struct vmng_msg_chan_tx *chan, void __iomem **desc);
int vmng_msg_reply_data(struct vmng_msg_chan_tx *chan, void *buf, u32 capacity, u32 *real_out_len);
int vmng_sync_msg_wait_undesire(void __iomem *status, u32 a, u32 b, u32 step_us, long budget_us,
                                const atomic_t *abort);
int vmng_msg_chan_tx_info_para_check(const struct vmng_msg_tx_info *tx_info);
void vmngh_send_int_to_remote(struct vmng_msg_dev *dev, u32 vector);
int vmngh_tx_finish_db_hander(struct vmng_msg_dev *dev, u32 vector);
void vmng_msg_push_rx_queue_work(struct vmng_msg_chan_rx *chan);
void vmng_msg_rx_msg_task(struct work_struct *work);
int vmng_rx_chan_proc_call_cluster(struct vmng_msg_chan_rx *chan, struct vmng_msg_proc_info *info);
void vmng_msg_tx_finish_task(struct vmng_msg_chan_tx *chan);

// Receive procedures.
int vmngh_msg_cluster_recv_common(struct vmng_msg_cluster *cluster, struct vmng_msg_proc_info *info);
int vmngh_vpc_msg_recv(struct vmng_msg_cluster *cluster, struct vmng_msg_proc_info *info);
int vmngh_admin_rx_msg_proc(struct vmng_msg_chan_rx *chan, struct vmng_msg_proc_info *info);
int vmngh_msg_common_recv_extension(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info);
void vmng_msg_recv_common_verfiy_info(u32 *words);

// Module entry and exit.
int vmngh_vpc_init_module(void);
void vmngh_vpc_exit_module(void);
