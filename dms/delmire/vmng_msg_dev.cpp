// Message devices of the virtual functions: the records, the resource
// tables, the vectors, the admin channels, the channel groups with their
// announcement to the guest and their release, and the device list.
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/init.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <ka_memory_mng.h>

#include "vmng_log.h"
#include "vmng_msg.h"

// The listed devices, newest first. Every send looks its device up, so the
// walk takes no lock: listing and unlisting change the links under `lock`
// with release stores, a walker reads them with acquire loads inside a
// read section (vmng_list_read_begin/end), and an unlisted record's own
// link stays as it was until vmng_list_synchronize has seen every walk that
// could be on it end. Read sections are counted per processor shard and per
// phase: a synchronisation flips the phase and waits for the sections of
// the old one, so that walks beginning meanwhile never hold it up.
// Every look-up reads `first` and `phase`; the head and the read-section
// counts each begin a cache line, so that no count a walker writes lies on
// the line the others read.
static struct {
    struct vmng_msg_dev *first;
    spinlock_t lock;  // listing and unlisting
    u32 phase;
} g_msg_dev_head __attribute__((aligned(64)));

struct vmng_list_readers {
    u32 count[2];
    u8 apart[56];
};
static struct vmng_list_readers g_list_readers[VMNG_SENDER_SHARDS] __attribute__((aligned(64)));
static DEFINE_MUTEX(g_list_sync_mutex);  // one synchronisation at a time

// Teardowns waiting for a device's last reference. The queue and the count
// are the module's, not the record's: a dropped reference may be the last,
// and after it the dropping thread must not touch the record.
static DECLARE_WAIT_QUEUE_HEAD(g_ref_wq);
static atomic_t g_ref_waiters;

struct vmng_list_section {
    u32 shard;
    u32 phase;
};

static struct vmng_list_section vmng_list_read_begin(void)
{
    struct vmng_list_section s;
    s.shard = vmng_cpu_shard();
    s.phase = __atomic_load_n(&g_msg_dev_head.phase, __ATOMIC_SEQ_CST) & 1u;
    __atomic_add_fetch(&g_list_readers[s.shard].count[s.phase], 1u, __ATOMIC_SEQ_CST);
    // Against an unlisting: either it sees this section counted, or this
    // walk sees the device gone.
    smp_mb();
    return s;
}

static void vmng_list_read_end(struct vmng_list_section s)
{
    __atomic_sub_fetch(&g_list_readers[s.shard].count[s.phase], 1u, __ATOMIC_RELEASE);
}

static void vmng_list_wait_readers(u32 phase)
{
    for (u32 k = 0; k < VMNG_SENDER_SHARDS; k++)
        while (__atomic_load_n(&g_list_readers[k].count[phase], __ATOMIC_ACQUIRE))
            cpu_relax();  // a walk never sleeps: it ends soon
}

// Returns once every walk that could have found a device unlisted before
// the call has ended.
static void vmng_list_synchronize(void)
{
    mutex_lock(&g_list_sync_mutex);
    smp_mb();
    u32 old = __atomic_load_n(&g_msg_dev_head.phase, __ATOMIC_RELAXED) & 1u;
    // Late sections of the phase before, which began as it was flipped.
    vmng_list_wait_readers(old ^ 1u);
    __atomic_store_n(&g_msg_dev_head.phase, old ^ 1u, __ATOMIC_SEQ_CST);
    smp_mb();
    vmng_list_wait_readers(old);
    mutex_unlock(&g_list_sync_mutex);
}

static void vmng_list_add(struct vmng_msg_dev *dev)
{
    spin_lock(&g_msg_dev_head.lock);
    dev->next_listed = g_msg_dev_head.first;
    __atomic_store_n(&g_msg_dev_head.first, dev, __ATOMIC_RELEASE);
    spin_unlock(&g_msg_dev_head.lock);
}

// Takes dev off the list (false when it was not listed). Under the lock.
static bool vmng_list_del_locked(struct vmng_msg_dev *dev)
{
    struct vmng_msg_dev **link = &g_msg_dev_head.first;
    while (*link && *link != dev)
        link = &(*link)->next_listed;
    if (!*link)
        return false;
    __atomic_store_n(link, dev->next_listed, __ATOMIC_RELEASE);
    return true;
}

static const struct vmng_msg_cluster_res g_vmngh_type_res_default[VMNG_MSG_CHAN_TYPE_NUM] = {
    {0, 1, 0, 1},    {1, 8, 1, 8},    {9, 1, 9, 1},    {10, 4, 10, 3}, {14, 8, 13, 8},
    {22, 8, 21, 8},  {30, 4, 29, 4},  {34, 4, 33, 4},  {38, 4, 37, 4}, {42, 8, 41, 8},
    {50, 8, 49, 8},  {58, 0, 57, 0},  {58, 0, 57, 0},  {94, 0, 62, 32},
};

static const struct vmng_msg_cluster_res g_vmngh_type_res_sriov[VMNG_MSG_CHAN_TYPE_NUM] = {
    {0, 1, 0, 1},   {1, 8, 1, 8},    {9, 1, 9, 1},   {10, 0, 10, 0}, {10, 0, 10, 0},
    {10, 0, 10, 0}, {10, 0, 10, 32}, {10, 0, 42, 24}, {10, 0, 66, 8}, {10, 0, 74, 0},
    {10, 0, 74, 0}, {10, 0, 74, 0},  {10, 0, 74, 0}, {94, 0, 94, 0},
};

const struct vmng_msg_cluster_res *vmngh_get_msg_cluster_res_default(u32 chan_type)
{
    return chan_type < VMNG_MSG_CHAN_TYPE_NUM ? &g_vmngh_type_res_default[chan_type] : NULL;
}
EXPORT_SYMBOL(vmngh_get_msg_cluster_res_default);

const struct vmng_msg_cluster_res *vmngh_get_msg_cluster_res_sriov(u32 chan_type)
{
    return chan_type < VMNG_MSG_CHAN_TYPE_NUM ? &g_vmngh_type_res_sriov[chan_type] : NULL;
}
EXPORT_SYMBOL(vmngh_get_msg_cluster_res_sriov);

// The device's table is chosen at its first lookup and kept for its life.
const struct vmng_msg_cluster_res *vmngh_get_msg_cluster_res(struct vmng_msg_dev *dev, u32 chan_type)
{
    int mode = atomic_read(&dev->res_mode);
    if (mode == VMNG_RES_MODE_UNDECIDED) {
        struct pci_dev *pdev = dev->unit ? dev->unit->pdev : NULL;
        int want = (pdev && pci_sriov_get_totalvfs(pdev) > 0) ? VMNG_RES_MODE_SRIOV : VMNG_RES_MODE_DEFAULT;
        atomic_cmpxchg(&dev->res_mode, VMNG_RES_MODE_UNDECIDED, want);
        mode = atomic_read(&dev->res_mode);
    }
    return mode == VMNG_RES_MODE_SRIOV ? vmngh_get_msg_cluster_res_sriov(chan_type)
                                       : vmngh_get_msg_cluster_res_default(chan_type);
}
EXPORT_SYMBOL(vmngh_get_msg_cluster_res);

void vmngh_set_blk_irq_array_default(u32 *resp, const struct vmng_msg_cluster_res *res)
{
    for (u32 k = 0; k < res->rx_num; k++)
        resp[k] = res->rx_base + 34 + k;
}

void vmngh_set_blk_irq_array_sriov(u32 *resp, const struct vmng_msg_cluster_res *res)
{
    for (u32 k = 0; k < res->rx_num; k++)
        resp[k] = res->rx_base + 2 + k;
}

void vmngh_set_blk_irq_array_adapt(struct vmng_msg_dev *dev, u32 *resp, const struct vmng_msg_cluster_res *res)
{
    if (atomic_read(&dev->res_mode) == VMNG_RES_MODE_SRIOV)
        vmngh_set_blk_irq_array_sriov(resp, res);
    else
        vmngh_set_blk_irq_array_default(resp, res);
}

// Fills the vector arrays of a group: tx_num transmit vectors, tx_num
// transmit-finish vectors, rx_num doorbell vectors, rx_num response vectors.
static u32 *vmng_msg_cluster_irqs(struct vmng_msg_dev *dev, u32 chan_type, const struct vmng_msg_cluster_res *res)
{
    u32 total = 2 * (res->tx_num + res->rx_num);
    u32 *irqs = (u32 *)ka_kzalloc(sizeof(u32) * total, GFP_KERNEL, VMNG_MEM_TAG);
    if (!irqs) {
        vmng_err("Alloc irq_array failed. (dev_id=%u; fid=%u)\n", dev->dev_id, dev->fid);
        return NULL;
    }
    u32 *tx = irqs, *fin = irqs + res->tx_num, *db = fin + res->tx_num, *resp = db + res->rx_num;
    for (u32 k = 0; k < res->tx_num; k++) {
        tx[k] = dev->tx_irq_base + res->tx_base + k;
        if (vmng_is_blk_chan(chan_type))
            fin[k] = dev->tx_irq_base + res->tx_base + 1 + k;
    }
    for (u32 k = 0; k < res->rx_num; k++)
        db[k] = dev->rx_irq_base + res->rx_base + k;
    if (vmng_is_blk_chan(chan_type))
        vmngh_set_blk_irq_array_adapt(dev, resp, res);
    return irqs;
}

void vmng_msg_chan_init(int side, struct vmng_msg_dev *dev)
{
    for (u32 i = 0; i < dev->chan_num && i < VMNG_MSG_CHAN_NUM; i++) {
        u8 __iomem *pair = (u8 __iomem *)dev->msg_base + (size_t)i * VMNG_MSG_PAIR_SIZE;
        dev->rx_chans[i].desc = side ? pair : pair + VMNG_MSG_AREA_SIZE;
        dev->tx_chans[i].desc = side ? pair + VMNG_MSG_AREA_SIZE : pair;
        dev->rx_chans[i].chan_id = i;
        dev->tx_chans[i].chan_id = i;
        dev->rx_chans[i].msg_dev = dev;
        dev->tx_chans[i].msg_dev = dev;
    }
}

// ---------------------------------------------------------------- stack
u32 *vmng_stack_init(u32 num)
{
    u32 *stack = (u32 *)ka_kzalloc(sizeof(u32) * (num + 1), GFP_KERNEL, VMNG_MEM_TAG);
    if (!stack)
        return NULL;
    stack[0] = num;
    for (u32 i = 0; i < num; i++)
        stack[i + 1] = i;
    return stack;
}
EXPORT_SYMBOL(vmng_stack_init);

bool vmng_stack_empty(const u32 *stack) { return stack[0] == 0; }
bool vmng_stack_full(const u32 *stack, u32 num) { return stack[0] == num; }

int vmng_stack_push(u32 *stack, u32 num, u32 value)
{
    if (!stack) {
        vmng_err("Input parameter is error.\n");
        return -EINVAL;
    }
    if (vmng_stack_full(stack, num)) {
        vmng_err("Call vmng_stack_full error.\n");
        return -EINVAL;
    }
    stack[0]++;
    stack[stack[0]] = value;
    return 0;
}
EXPORT_SYMBOL(vmng_stack_push);

int vmng_stack_pop(u32 *stack, u32 num, u32 *value)
{
    (void)num;
    if (!stack || !value) {
        vmng_err("Input parameter is error.\n");
        return -EINVAL;
    }
    if (vmng_stack_empty(stack)) {
        vmng_err("Call vmng_stack_empty error.\n");
        return -EINVAL;
    }
    *value = stack[stack[0]];
    stack[0]--;
    return 0;
}
EXPORT_SYMBOL(vmng_stack_pop);

// ---------------------------------------------------------------- devices
int vmngh_dev_id_check(u32 dev_id, u32 fid)
{
    if (fid > 16) {
        vmng_err("Input parameter is error. (dev_id=%u; fid=%u)\n", dev_id, fid);
        return -EINVAL;
    }
    return 0;
}
EXPORT_SYMBOL(vmngh_dev_id_check);

void vmngh_get_msg_dev(struct vmng_msg_dev *dev)
{
    __atomic_add_fetch(&dev->refs[vmng_cpu_shard()].count, 1u, __ATOMIC_SEQ_CST);
}

// After the decrement the record may be freed at any moment: the wake-up
// looks only at the module's own words. A reference is dropped in the
// shard of the processor the caller runs on now, which need not be the one
// it was taken in: references are taken only by look-ups in the list, so
// once the teardown has unlisted the device and seen the look-ups end, the
// total only falls, and adding the shards up one by one never reads less
// than the references still held.
void vmngh_put_msg_dev(struct vmng_msg_dev *dev)
{
    if (!dev)
        return;
    __atomic_sub_fetch(&dev->refs[vmng_cpu_shard()].count, 1u, __ATOMIC_SEQ_CST);
    // Against a teardown counting itself in g_ref_waiters and then adding
    // up the shards: one of the two sees the other's change.
    smp_mb();
    if (atomic_read(&g_ref_waiters))
        wake_up_all(&g_ref_wq);
}
EXPORT_SYMBOL(vmngh_put_msg_dev);

struct vmng_msg_dev *vmngh_get_msg_dev_by_id(u32 dev_id, u32 fid)
{
    struct vmng_msg_dev *dev, *found = NULL;
    struct vmng_list_section s = vmng_list_read_begin();
    for (dev = __atomic_load_n(&g_msg_dev_head.first, __ATOMIC_ACQUIRE); dev;
         dev = __atomic_load_n(&dev->next_listed, __ATOMIC_ACQUIRE)) {
        if (dev->dev_id == dev_id && dev->fid == fid) {
            found = dev;
            vmngh_get_msg_dev(found);
            break;
        }
    }
    vmng_list_read_end(s);
    return found;
}
EXPORT_SYMBOL(vmngh_get_msg_dev_by_id);

static int vmngh_irq_hook_none_tx(struct vmng_msg_chan_tx *chan)
{
    (void)chan;
    return 0;
}
static int vmngh_irq_hook_none_rx(struct vmng_msg_chan_rx *chan)
{
    (void)chan;
    return 0;
}
#define vmngh_tx_irq_init vmngh_irq_hook_none_tx
#define vmngh_tx_irq_uninit vmngh_irq_hook_none_tx
#define vmngh_rx_irq_init vmngh_irq_hook_none_rx
#define vmngh_rx_irq_uninit vmngh_irq_hook_none_rx

static void vmngh_init_admin_msg(struct vmng_msg_dev *dev)
{
    struct vmng_msg_chan_tx *tx = &dev->tx_chans[0];
    struct vmng_msg_chan_rx *rx = &dev->rx_chans[0];

    dev->admin_tx = tx;
    dev->admin_rx = rx;
    tx->chan_type = VMNG_MSG_CHAN_TYPE_ADMIN;
    tx->tx_send_irq = dev->tx_irq_base;
    tx->tx_finish_irq = 0;
    tx->send_irq = dev->ops.send_int_to_remote;
    tx->state = VMNG_TX_IDLE;

    rx->chan_type = VMNG_MSG_CHAN_TYPE_ADMIN;
    rx->rx_proc = vmngh_admin_rx_msg_proc;
    rx->rx_db_irq = dev->rx_irq_base;
    dev->admin_wq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "vpc_admin_msg_chan_proc");
    if (!dev->admin_wq) {
        vmng_err("Creat workqueue failed. (dev_id=%u)\n", dev->dev_id);
        return;
    }
    rx->rx_wq = dev->admin_wq;
    INIT_WORK(&rx->rx_work, vmng_msg_rx_msg_task);
    VMNG_STORE(rx->valid, 1);
    VMNG_STORE(dev->admin_db_irq, rx->rx_db_irq);
    vmng_info("Admin init OK. (dev_id=%u; fid=%u; tx_irq=%u; rx_irq=%u)\n", dev->dev_id, dev->fid, tx->tx_send_irq,
              rx->rx_db_irq);
}

static void vmngh_uninit_admin_msg(struct vmng_msg_dev *dev)
{
    dev->admin_tx = &dev->tx_chans[0];
    dev->admin_rx = &dev->rx_chans[0];
    // An admin exchange in flight ends at once (the device is marked
    // removing); the channel's mutex waits for it.
    mutex_lock(&dev->admin_tx->mutex);
    dev->admin_tx->state = VMNG_TX_UNUSABLE;
    mutex_unlock(&dev->admin_tx->mutex);
    VMNG_STORE(dev->admin_rx->valid, 0);
    VMNG_STORE(dev->admin_db_irq, 0);
    if (dev->admin_wq) {
        destroy_workqueue(dev->admin_wq);
        dev->admin_wq = NULL;
        dev->admin_rx->rx_wq = NULL;
    }
    vmng_info("Admin uninit OK. (dev_id=%u; fid=%u)\n", dev->dev_id, dev->fid);
}

int vmngh_init_vpc_msg(struct vmngh_unit *unit)
{
    struct vmng_msg_dev *dev;

    if (!unit) {
        vmng_err("Input unit is NULL.\n");
        return -EINVAL;
    }
    dev = (struct vmng_msg_dev *)ka_kzalloc(sizeof(*dev), GFP_KERNEL, VMNG_MEM_TAG);
    if (!dev) {
        vmng_err("Call kzalloc fail. (dev_id=%u; fid=%u; size=%lu)\n", unit->dev_id, unit->fid,
                 (unsigned long)sizeof(*dev));
        vmng_err("Alloc message failed. (dev_id=%u; fid=%u)\n", unit->dev_id, unit->fid);
        return -EINVAL;
    }
    dev->unit = unit;
    unit->msg_dev = dev;
    dev->dev_id = unit->dev_id;
    dev->fid = unit->fid;
    dev->addr_word = unit->addr_word;
    dev->msg_base = unit->msg_base;
    dev->chan_num = VMNG_MSG_CHAN_NUM;
    dev->tx_irq_base = 1;
    dev->rx_irq_base = 1;
    dev->ops.send_int_to_remote = vmngh_send_int_to_remote;
    dev->ops.tx_irq_init = vmngh_tx_irq_init;
    dev->ops.tx_irq_uninit = vmngh_tx_irq_uninit;
    dev->ops.rx_irq_init = vmngh_rx_irq_init;
    dev->ops.rx_irq_uninit = vmngh_rx_irq_uninit;
    dev->refs[0].count = 1;  // the list's
    for (u32 t = 0; t < VMNG_MSG_CHAN_TYPE_NUM; t++) {
        struct vmng_msg_cluster *c = &dev->clusters[t];
        mutex_init(&c->mutex);
        spin_lock_init(&c->lock);
        init_waitqueue_head(&c->tx_alloc_wq);
        init_waitqueue_head(&c->sender_wq);
        c->chan_type = t;
        c->msg_dev = dev;
    }
    for (u32 i = 0; i < VMNG_MSG_CHAN_NUM; i++) {
        mutex_init(&dev->tx_chans[i].mutex);
        init_waitqueue_head(&dev->tx_chans[i].tx_block_wq);
    }

    dev->work_queue = alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, "vmngh_wq");
    if (!dev->work_queue) {
        vmng_err("Create msg work_queue failed. (dev_id=%u; fid=%u)\n", dev->dev_id, dev->fid);
        ka_kfree(dev, VMNG_MEM_TAG);
        unit->msg_dev = NULL;
        vmng_err("Alloc message failed. (dev_id=%u; fid=%u)\n", unit->dev_id, unit->fid);
        return -EINVAL;
    }
    vmng_msg_chan_init(1, dev);

    vmng_list_add(dev);

    vmngh_init_admin_msg(dev);
    vmng_info("Message device init success. (dev_id=%u; fid=%u)\n", dev->dev_id, dev->fid);
    return 0;
}
EXPORT_SYMBOL(vmngh_init_vpc_msg);

// Releases the groups, waits for every operation that found the device to
// drop its reference, destroys the work queue and frees the record. The
// device is no longer listed.
static void vmng_free_msg_dev(struct vmng_msg_dev *dev)
{
    for (u32 t = VMNG_MSG_CHAN_TYPE_COMMON; t < VMNG_MSG_CHAN_TYPE_NUM; t++)
        vmng_free_msg_cluster(dev, t);
    atomic_inc(&g_ref_waiters);
    smp_mb();
    vmngh_put_msg_dev(dev);  // the list's reference
    wait_event(g_ref_wq, vmng_msg_dev_refs(dev) == 0);
    atomic_dec(&g_ref_waiters);
    if (dev->work_queue)
        destroy_workqueue(dev->work_queue);
    ka_kfree(dev, VMNG_MEM_TAG);
}

// Takes the device off the list so that no lookup finds it any more, and
// waits for the walks that may still be on its record.
static void vmng_unlist_msg_dev(struct vmng_msg_dev *dev)
{
    spin_lock(&g_msg_dev_head.lock);
    vmng_list_del_locked(dev);
    spin_unlock(&g_msg_dev_head.lock);
    vmng_list_synchronize();
}

void vmngh_uninit_vpc_msg(struct vmngh_unit *unit)
{
    struct vmng_msg_dev *dev = unit ? unit->msg_dev : NULL;
    if (!dev) {
        vmng_err("Input parameter is error.\n");
        return;
    }
    vmng_unlist_msg_dev(dev);
    atomic_set(&dev->removing, 1);
    vmngh_uninit_admin_msg(dev);
    vmng_free_msg_dev(dev);
    unit->msg_dev = NULL;
}
EXPORT_SYMBOL(vmngh_uninit_vpc_msg);

// ---------------------------------------------------------------- groups
int vmng_alloc_local_msg_cluster(struct vmng_msg_dev *dev, u32 chan_type, const struct vmng_msg_cluster_res *res,
                                 const u32 *irqs, const struct vmng_msg_proc *proc)
{
    struct vmng_msg_cluster *c = &dev->clusters[chan_type];
    struct mutex *setup = &dev->clusters[VMNG_MSG_CHAN_TYPE_ADMIN].mutex;
    const u32 *tx_irq = irqs, *fin_irq = irqs + res->tx_num, *db_irq = fin_irq + res->tx_num,
              *resp_irq = db_irq + res->rx_num;

    mutex_lock(setup);
    if (VMNG_LOAD(c->status) != VMNG_CLUSTER_FREE) {
        mutex_unlock(setup);
        vmng_err("Message cluster already register. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid,
                 chan_type);
        return -EINVAL;
    }
    c->dev_id = dev->dev_id;
    c->fid = dev->fid;
    c->chan_type = chan_type;
    c->msg_dev = dev;
    c->tx_base = res->tx_base;
    c->tx_num = res->tx_num;
    c->rx_base = res->rx_base;
    c->rx_num = res->rx_num;
    c->rx_proc = proc->rx_proc;
    c->tx_finish_proc = proc->tx_finish_proc;
    if (res->tx_base > VMNG_MSG_CHAN_NUM - 1 || res->rx_base > VMNG_MSG_CHAN_NUM - 1 ||
        res->tx_base + res->tx_num > VMNG_MSG_CHAN_NUM || res->rx_base + res->rx_num > VMNG_MSG_CHAN_NUM) {
        vmng_err("tx_base or rx_base out of range. (dev_id=%u; fid=%u; chan_type=%u; tx_base=%u; rx_base=%u)\n",
                 dev->dev_id, dev->fid, chan_type, res->tx_base, res->rx_base);
        mutex_unlock(setup);
        vmng_err("Cluster init error. (dev_id=%u; fid=%u; ret=%d)\n", dev->dev_id, dev->fid, -EINVAL);
        return -EINVAL;
    }
    c->rx_chan = &dev->rx_chans[res->rx_base];
    c->tx_chan = &dev->tx_chans[res->tx_base];
    vmng_free_chan_init(c);
    atomic_set(&c->releasing, 0);
    VMNG_STORE(c->held_hint, 0u);
    for (u32 k = 0; k < VMNG_SENDER_SHARDS; k++)
        VMNG_STORE(c->senders[k].count, 0u);
    VMNG_STORE(c->status, VMNG_CLUSTER_LOCAL);
    mutex_unlock(setup);

    for (u32 k = 0; k < res->tx_num; k++) {
        struct vmng_msg_chan_tx *tx = &c->tx_chan[k];
        tx->cluster = c;
        tx->chan_type = chan_type;
        tx->tx_send_irq = tx_irq[k];
        tx->tx_finish_irq = fin_irq[k];
        tx->send_irq = dev->ops.send_int_to_remote;
        atomic_set(&tx->tx_finish_word, 0);
        if (dev->ops.tx_irq_init && dev->ops.tx_irq_init(tx)) {
            vmng_err("Tx irq init failed. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid, chan_type);
            break;
        }
        spin_lock(&c->lock);
        VMNG_STORE(tx->state, VMNG_TX_IDLE);
        spin_unlock(&c->lock);
    }

    if (!dev->ops.rx_irq_init) {
        vmng_err("Input parameter is error. (dev_id=%u; fid=%u)\n", dev->dev_id, dev->fid);
        return 0;
    }
    for (u32 k = 0; k < res->rx_num; k++) {
        struct vmng_msg_chan_rx *rx = &c->rx_chan[k];
        rx->cluster = c;
        rx->chan_type = chan_type;
        rx->resp_irq = resp_irq[k];
        rx->rx_db_irq = db_irq[k];
        rx->rx_word = 0;
        rx->rx_proc = vmng_rx_chan_proc_call_cluster;
        rx->rx_wq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, "vpc_msg_chan_proc");
        if (!rx->rx_wq) {
            vmng_err("Creat workqueue failed. (dev_id=%u; fid=%u; chan_id=%u)\n", dev->dev_id, dev->fid,
                     rx->chan_id);
            return 0;
        }
        INIT_WORK(&rx->rx_work, vmng_msg_rx_msg_task);
        int ret = dev->ops.rx_irq_init(rx);
        if (ret) {
            destroy_workqueue(rx->rx_wq);
            rx->rx_wq = NULL;
            vmng_err("Rx irq init failed. (dev_id=%u; fid=%u; chan_id=%u; ret=%d)\n", dev->dev_id, dev->fid,
                     rx->chan_id, ret);
            return 0;
        }
        VMNG_STORE(rx->valid, 1);
    }
    return 0;
}

// The last step of a release: no sender is inside the group any more
// (vmng_free_msg_cluster waited for them), so the free channels can go.
// Called with the admin cluster's mutex held.
void vmng_uninit_msg_cluseter(struct vmng_msg_dev *dev, u32 chan_type)
{
    struct vmng_msg_cluster *c = &dev->clusters[chan_type];
    bool release = false;
    spin_lock(&c->lock);
    if (VMNG_LOAD(c->status) != VMNG_CLUSTER_FREE) {
        release = true;
        VMNG_STORE(c->status, VMNG_CLUSTER_FREE);
    }
    spin_unlock(&c->lock);
    if (release)
        vmng_free_chan_release(c);
    wake_up_all(&c->tx_alloc_wq);
}

void vmng_free_msg_cluster(struct vmng_msg_dev *dev, u32 chan_type)
{
    struct vmng_msg_cluster *c;
    struct mutex *setup;

    if (!dev || chan_type >= VMNG_MSG_CHAN_TYPE_NUM || chan_type == VMNG_MSG_CHAN_TYPE_ADMIN)
        return;
    c = &dev->clusters[chan_type];
    setup = &dev->clusters[VMNG_MSG_CHAN_TYPE_ADMIN].mutex;
    mutex_lock(setup);
    if (VMNG_LOAD(c->status) == VMNG_CLUSTER_FREE) {
        mutex_unlock(setup);
        return;
    }
    // Keep senders out, end the waits of those inside and wait for them to
    // leave before the channels go. Raised under the group's
    // lock, so the last sender to leave sees it and wakes the wait.
    spin_lock(&c->lock);
    atomic_set(&c->releasing, 1);
    spin_unlock(&c->lock);
    // Against a sender entering or leaving without the lock: it counts
    // itself (or leaves) and then looks at `releasing`, this raises it and
    // then looks at the count.
    smp_mb();
    wake_up_all(&c->tx_alloc_wq);
    for (u32 k = 0; k < c->tx_num; k++)
        wake_up_all(&c->tx_chan[k].tx_block_wq);
    wait_event(c->sender_wq, vmng_cluster_senders(c) == 0);

    for (u32 k = 0; k < c->rx_num; k++) {
        struct vmng_msg_chan_rx *rx = &c->rx_chan[k];
        if (!VMNG_LOAD(rx->valid))
            continue;
        if (dev->ops.rx_irq_uninit && dev->ops.rx_irq_uninit(rx)) {
            vmng_err("Rx irq uninit failed. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid, chan_type);
            break;
        }
        VMNG_STORE(rx->valid, 0);
        rx->cluster = NULL;
        rx->resp_irq = 0;
        rx->rx_db_irq = 0;
        if (rx->rx_wq)
            destroy_workqueue(rx->rx_wq);
        rx->rx_wq = NULL;
    }
    for (u32 k = 0; k < c->tx_num; k++) {
        struct vmng_msg_chan_tx *tx = &c->tx_chan[k];
        if (tx->state == VMNG_TX_UNUSABLE)
            continue;
        if (dev->ops.tx_irq_uninit && dev->ops.tx_irq_uninit(tx)) {
            vmng_err("Tx irq uninit failed. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid, chan_type);
            break;
        }
        spin_lock(&c->lock);
        VMNG_STORE(tx->state, VMNG_TX_UNUSABLE);
        spin_unlock(&c->lock);
        tx->cluster = NULL;
        tx->tx_send_irq = 0;
        tx->tx_finish_irq = 0;
    }
    vmng_uninit_msg_cluseter(dev, chan_type);
    mutex_unlock(setup);
}

// Announces a group's local set-up to the guest and checks its answer.
static int vmng_alloc_remote_msg_cluster(struct vmng_msg_dev *dev, u32 chan_type,
                                         const struct vmng_msg_cluster_res *res, const u32 *irqs)
{
    u32 len = 28 + 8 * (res->tx_num + res->rx_num);
    u32 *info;
    struct vmng_msg_tx_info tx_info;
    int ret;

    if (len < VMNG_ANNOUNCE_OUT_LEN)
        len = VMNG_ANNOUNCE_OUT_LEN;
    info = (u32 *)ka_kzalloc(len, GFP_KERNEL, VMNG_MEM_TAG);
    if (!info) {
        vmng_err("Call kzalloc failed. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid, chan_type);
        return -EINVAL;
    }
    info[1] = chan_type;
    info[2] = res->tx_base;
    info[3] = res->tx_num;
    info[4] = res->rx_base;
    info[5] = res->rx_num;
    memcpy(&info[7], irqs, sizeof(u32) * 2 * (res->tx_num + res->rx_num));
    tx_info.data = info;
    tx_info.in_data_len = len;
    tx_info.out_data_len = VMNG_ANNOUNCE_OUT_LEN;
    tx_info.real_out_len = 0;
    ret = vmng_admin_msg_send(dev->admin_tx, &tx_info, 0, 0);
    if (ret) {
        vmng_err("Message send failed. (dev_id=%u; fid=%u; ret=%d)\n", dev->dev_id, dev->fid, ret);
    } else if (tx_info.real_out_len < VMNG_ANNOUNCE_OUT_LEN || info[2] != VMNG_ANNOUNCE_OK) {
        // An answer shorter than 12 bytes carries no acceptance word.
        vmng_err("Finish status is error. (dev_id=%u; fid=%u; status=0x%x)\n", dev->dev_id, dev->fid,
                 tx_info.real_out_len < VMNG_ANNOUNCE_OUT_LEN ? 0u : info[2]);
        ret = -EINVAL;
    }
    ka_kfree(info, VMNG_MEM_TAG);
    return ret;
}

int vmngh_alloc_msg_cluster(struct vmng_msg_dev *dev, u32 chan_type, const struct vmng_msg_proc *proc)
{
    const struct vmng_msg_cluster_res *res;
    u32 *irqs;
    int ret;

    if (!dev || vmngh_dev_id_check(dev->dev_id, dev->fid)) {
        if (dev)
            vmng_err("Parameter check failed. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid, chan_type);
        vmng_err("Alloc message cluster parameter check failed.\n");
        return -EINVAL;
    }
    if (chan_type >= VMNG_MSG_CHAN_TYPE_NUM || chan_type == VMNG_MSG_CHAN_TYPE_ADMIN || !proc || !proc->rx_proc) {
        vmng_err("Input parameter is error. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid, chan_type);
        vmng_err("Alloc message cluster parameter check failed.\n");
        return -EINVAL;
    }
    res = vmngh_get_msg_cluster_res(dev, chan_type);
    if (!res) {
        vmng_err("Get message cluster res. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid, chan_type);
        return -EINVAL;
    }
    if (res->tx_num == 0 && res->rx_num == 0)
        return 0;
    irqs = vmng_msg_cluster_irqs(dev, chan_type, res);
    if (!irqs) {
        vmng_err("Alloc irq failed. (dev_id=%u; fid=%u; chan_type=%u; ret=%d)\n", dev->dev_id, dev->fid, chan_type,
                 -ENOMEM);
        return -ENOMEM;
    }
    ret = vmng_alloc_local_msg_cluster(dev, chan_type, res, irqs, proc);
    if (ret) {
        vmng_err("Alloc msg cluster failed. (dev_id=%u; fid=%u; chan_type=%u; ret=%d)\n", dev->dev_id, dev->fid,
                 chan_type, ret);
        ka_kfree(irqs, VMNG_MEM_TAG);
        return ret;
    }
    ret = vmng_alloc_remote_msg_cluster(dev, chan_type, res, irqs);
    if (ret) {
        vmng_err("Alloc remote msg cluster failed. (dev_id=%u; fid=%u; chan_type=%u; ret=%d)\n", dev->dev_id,
                 dev->fid, chan_type, ret);
        vmng_free_msg_cluster(dev, chan_type);
        ka_kfree(irqs, VMNG_MEM_TAG);
        return ret;
    }
    {
        struct vmng_msg_cluster *c = &dev->clusters[chan_type];
        spin_lock(&c->lock);
        VMNG_STORE(c->status, VMNG_CLUSTER_READY);
        spin_unlock(&c->lock);
    }
    vmng_info("Alloc success. (dev_id=%u; fid=%u; chan_type=%u)\n", dev->dev_id, dev->fid, chan_type);
    ka_kfree(irqs, VMNG_MEM_TAG);
    return 0;
}

int vmngh_alloc_common_msg_cluster(struct vmng_msg_dev *dev)
{
    struct vmng_msg_proc proc = {vmngh_msg_cluster_recv_common, NULL};
    return vmngh_alloc_msg_cluster(dev, VMNG_MSG_CHAN_TYPE_COMMON, &proc);
}

void vmngh_free_common_msg_cluster(struct vmng_msg_dev *dev) { vmng_free_msg_cluster(dev, VMNG_MSG_CHAN_TYPE_COMMON); }

static int vmngh_vpc_para_check(u32 dev_id, u32 fid, u32 vpc_type)
{
    if (vmngh_dev_id_check(dev_id, fid) || vpc_type >= VMNG_VPC_TYPE_NUM) {
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u; vpc=%u)\n", dev_id, fid, vpc_type);
        return -EINVAL;
    }
    return 0;
}

int vmngh_alloc_vpc_msg_cluster(u32 dev_id, u32 fid, u32 vpc_type)
{
    struct vmng_msg_proc proc = {vmngh_vpc_msg_recv, NULL};
    struct vmng_msg_dev *dev;
    u32 chan_type;
    int ret;

    if (vmngh_vpc_para_check(dev_id, fid, vpc_type)) {
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u; vpc_type=%u)\n", dev_id, fid, vpc_type);
        return -EINVAL;
    }
    dev = vmngh_get_msg_dev_by_id(dev_id, fid);
    if (!dev) {
        vmng_err("Got message device failed. (dev_id=%u; fid=%u; vpc=%u)\n", dev_id, fid, vpc_type);
        return -EINVAL;
    }
    chan_type = vmng_vpc_type_to_msg_chan_type(vpc_type);
    if (!vmng_is_vpc_chan(chan_type)) {
        vmng_err("Got chan_type failed. (dev_id=%u; fid=%u; vpc=%u; chan_type=%u)\n", dev_id, fid, vpc_type,
                 chan_type);
        vmngh_put_msg_dev(dev);
        return -EINVAL;
    }
    ret = vmngh_alloc_msg_cluster(dev, chan_type, &proc);
    vmngh_put_msg_dev(dev);
    return ret;
}

void vmngh_free_vpc_msg_cluster(u32 dev_id, u32 fid, u32 vpc_type)
{
    struct vmng_msg_dev *dev;
    u32 chan_type;

    if (vmngh_vpc_para_check(dev_id, fid, vpc_type)) {
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u; vpc_type=%u)\n", dev_id, fid, vpc_type);
        return;
    }
    dev = vmngh_get_msg_dev_by_id(dev_id, fid);
    if (!dev) {
        vmng_err("Got message device failed. (dev_id=%u; fid=%u; vpc=%u)\n", dev_id, fid, vpc_type);
        return;
    }
    chan_type = vmng_vpc_type_to_msg_chan_type(vpc_type);
    if (chan_type > VMNG_MSG_CHAN_TYPE_BLOCK) {
        vmng_err("Got chan_type failed. (dev_id=%u; fid=%u; vpc=%u; chan_type=%u)\n", dev_id, fid, vpc_type,
                 chan_type);
    } else {
        vmng_free_msg_cluster(dev, chan_type);
    }
    vmngh_put_msg_dev(dev);
}

int vmngh_alloc_all_vpc_msg_cluster(u32 dev_id, u32 fid)
{
    if (vmngh_dev_id_check(dev_id, fid)) {
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u)\n", dev_id, fid);
        return -EINVAL;
    }
    for (u32 k = 0; k < VMNG_VPC_TYPE_NUM; k++) {
        int ret = vmngh_alloc_vpc_msg_cluster(dev_id, fid, k);
        if (ret) {
            vmng_err("Alloc msg cluster failed. (dev_id=%u; fid=%u; vpc=%u)\n", dev_id, fid, k);
            for (u32 j = 0; j < k; j++)
                vmngh_free_vpc_msg_cluster(dev_id, fid, j);
            return ret;
        }
    }
    return 0;
}

void vmngh_free_all_vpc_msg_cluster(u32 dev_id, u32 fid)
{
    if (vmngh_dev_id_check(dev_id, fid)) {
        vmng_err("Parameter check failed. (dev_id=%u; fid=%u)\n", dev_id, fid);
        return;
    }
    for (u32 k = 0; k < VMNG_VPC_TYPE_NUM; k++)
        vmngh_free_vpc_msg_cluster(dev_id, fid, k);
}

int vmngh_alloc_all_block_msg_cluster(struct vmng_msg_dev *dev)
{
    struct vmng_msg_proc proc = {vmngh_vpc_msg_recv, vmng_msg_tx_finish_task};
    u32 chan_type = vmng_block_type_to_msg_chan_type(0);
    int ret;

    if (!vmng_is_blk_chan(chan_type)) {
        vmng_err("chan_type is invalid. (dev_id=%u; fid=%u; block=%u; chan_type=%u)\n", dev->dev_id, dev->fid, 0u,
                 chan_type);
        return -EINVAL;
    }
    ret = vmngh_alloc_msg_cluster(dev, chan_type, &proc);
    if (ret) {
        vmng_err("Alloc failed. (dev_id=%u; fid=%u; block=%u; ret=%d)\n", dev->dev_id, dev->fid, 0u, ret);
        vmngh_free_all_block_msg_cluster(dev);
    }
    return ret;
}

void vmngh_free_all_block_msg_cluster(struct vmng_msg_dev *dev)
{
    u32 chan_type = vmng_block_type_to_msg_chan_type(0);
    if (!vmng_is_blk_chan(chan_type)) {
        vmng_err("chan_type is invalid. (dev_id=%u; fid=%u; block=%u; chan_type=%u)\n", dev->dev_id, dev->fid, 0u,
                 chan_type);
        return;
    }
    vmng_free_msg_cluster(dev, chan_type);
}

int vmngh_prepare_msg_chan(struct vmng_msg_dev *dev)
{
    int ret;

    if (!dev) {
        vmng_err("Input parameter is error.\n");
        return -EINVAL;
    }
    ret = vmngh_alloc_common_msg_cluster(dev);
    if (ret) {
        vmng_err("Alloc message cluster failed. (dev_id=%u; fid=%u; ret=%d)\n", dev->dev_id, dev->fid, ret);
        return ret;
    }
    ret = vmngh_alloc_all_vpc_msg_cluster(dev->dev_id, dev->fid);
    if (ret) {
        vmng_err("Alloc vpc msg cluster failed. (dev_id=%u; fid=%u; ret=%d)\n", dev->dev_id, dev->fid, ret);
        vmngh_free_common_msg_cluster(dev);
        return ret;
    }
    ret = vmngh_alloc_all_block_msg_cluster(dev);
    if (ret) {
        vmng_err("Alloc blk msg cluster failed. (dev_id=%u; fid=%u; ret=%d)\n", dev->dev_id, dev->fid, ret);
        vmngh_free_all_vpc_msg_cluster(dev->dev_id, dev->fid);
        vmngh_free_common_msg_cluster(dev);
        return ret;
    }
    return 0;
}
EXPORT_SYMBOL(vmngh_prepare_msg_chan);

void vmngh_unprepare_msg_chan(struct vmng_msg_dev *dev)
{
    if (!dev) {
        vmng_err("Input parameter is error.\n");
        return;
    }
    vmngh_free_all_block_msg_cluster(dev);
    vmngh_free_all_vpc_msg_cluster(dev->dev_id, dev->fid);
    vmngh_free_common_msg_cluster(dev);
}
EXPORT_SYMBOL(vmngh_unprepare_msg_chan);

int vmng_vpc_init(void) { return 0; }
EXPORT_SYMBOL(vmng_vpc_init);
int vmng_vpc_uninit(void) { return 0; }
EXPORT_SYMBOL(vmng_vpc_uninit);

// ---------------------------------------------------------------- module
int vmngh_vpc_init_module(void)
{
    g_msg_dev_head.first = NULL;
    g_msg_dev_head.phase = 0;
    spin_lock_init(&g_msg_dev_head.lock);
    memset(g_list_readers, 0, sizeof(g_list_readers));
    atomic_set(&g_ref_waiters, 0);
    vmng_info("Init vmngh vpc module finish.\n");
    return 0;
}

// Devices still listed at unload get the whole teardown: their admin
// channels, groups, work queues and records.
void vmngh_vpc_exit_module(void)
{
    for (;;) {
        struct vmng_msg_dev *dev = NULL;
        spin_lock(&g_msg_dev_head.lock);
        dev = g_msg_dev_head.first;
        if (dev)
            vmng_list_del_locked(dev);
        spin_unlock(&g_msg_dev_head.lock);
        if (!dev)
            break;
        vmng_list_synchronize();
        atomic_set(&dev->removing, 1);
        vmngh_uninit_admin_msg(dev);
        vmng_free_msg_dev(dev);
    }
    vmng_info("Exit vmngh vpc module finish.\n");
}

module_init(vmngh_vpc_init_module);
module_exit(vmngh_vpc_exit_module);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("virtual function message channels");
