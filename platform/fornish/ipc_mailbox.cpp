// IPC mailbox hardware: the register operations of the mailbox devices,
// the probe of the IPC blocks from the device tree or ACPI, the chip type,
// and the power hooks.
#include <asm/barrier.h>
#include <linux/acpi.h>
#include <linux/cpumask.h>
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/mod_devicetable.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/of_irq.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/property.h>
#include <linux/slab.h>

#include "fornish_internal.h"

#define IPC_MBOX_STRIDE 0x80U
#define IPC_SOURCE(i) ((i) * IPC_MBOX_STRIDE + 0x00U)
#define IPC_DSET(i) ((i) * IPC_MBOX_STRIDE + 0x04U)
#define IPC_DSTATUS(i) ((i) * IPC_MBOX_STRIDE + 0x0CU)
#define IPC_MODE(i) ((i) * IPC_MBOX_STRIDE + 0x10U)
#define IPC_IMASK(i) ((i) * IPC_MBOX_STRIDE + 0x14U)
#define IPC_ICLR(i) ((i) * IPC_MBOX_STRIDE + 0x18U)
#define IPC_SEND(i) ((i) * IPC_MBOX_STRIDE + 0x1CU)
#define IPC_DATA(i, k) ((i) * IPC_MBOX_STRIDE + 0x20U + 4U * (k))
#define IPC_CPUIRST(b) (0x804U + 8U * (b))
#define IPC_LOCK 0xA000U
#define IPC_MODE_AUTO_ACK 0x01U

#define CHIP_VERSION_ADDR 0x8000FFF8ULL
#define IPC_BLOCK_IRQS 4U
#define IPC_ACPI_MAX_IRQS 8U
#define IPC_NO_AFFINITY 0xFFU
#define IPC_UNLOCK_ROUNDS 3
#define IPC_CLAIM_ROUNDS 10
#define IPC_IDLE_POLLS 1000U
#define IPC_IDLE_SLEEPS 60U

// A description that does not fit the driver's tables (more mailbox nodes
// than "mailboxes", more than 8 ACPI interrupts, a "gic_index" above 7):
// the probe refuses it with -EINVAL rather than the -ENODEV of a broken one.
#define IPC_REFUSED (-E2BIG)

#define MDEV_FUNC_FAST 1U
#define MDEV_FUNC_COMMON 2U
#define MDEV_FUNC_TX 4U
#define MDEV_FUNC_RX 8U

struct cmbox_info {
    u32 irq[IPC_BLOCK_IRQS];
};

struct ipc_resource {
    void __iomem *base;
    u32 unlock;
    u32 *buf_pool;
    struct cmbox_info *cmbox;
    struct mbox_device **mdevs;
    u32 count;
    u32 devm_mapped;
};

struct mdev_priv {
    const char *src_name;
    const char *des_name;
    u32 src_bit;
    u32 des_bit;
    u32 index;
    u32 irq_affinity;
    int irq;
    u32 capability;
    struct ipc_resource *res;
    u8 func;
};

struct mbox_irq_entry {
    int irq;
    struct mbox_device *cookie;
    u32 users;  // mailboxes that requested the line
    struct list_head node;
};

// The driver state behind a probed device.
struct ipc_drvdata {
    struct ipc_resource *res;
    struct mbox_device **mdevs;
    u32 ipc_id;
    u32 nmbox;
};

u32 g_chip_type = 1;
static u32 g_mbox_irq_id[FORNISH_IPC_MAX][IPC_BLOCK_IRQS];
static LIST_HEAD(g_mbox_irq_list);
static DEFINE_MUTEX(g_mbox_irq_lock);
static u32 g_mdev_index;

static inline struct mdev_priv *mdev_priv_of(struct mbox_device *mdev) { return (struct mdev_priv *)mdev->priv; }
static inline void __iomem *mdev_reg(struct mbox_device *mdev, u32 off)
{
    return (char __iomem *)mdev_priv_of(mdev)->res->base + off;
}
static inline u32 mdev_read(struct mbox_device *mdev, u32 off) { return readl(mdev_reg(mdev, off)); }
static inline void mdev_write(struct mbox_device *mdev, u32 off, u32 v) { writel(v, mdev_reg(mdev, off)); }

// ---------------------------------------------------------------- queries
u32 qlom_mbx_int_start_id(u32 ipc_id) { return ipc_id < FORNISH_IPC_MAX ? g_mbox_irq_id[ipc_id][0] : 0; }
EXPORT_SYMBOL(qlom_mbx_int_start_id);

u32 qlom_mbx_get_mbox_irq_id(u32 ipc_id, u32 i)
{
    return ipc_id < FORNISH_IPC_MAX && i < IPC_BLOCK_IRQS ? g_mbox_irq_id[ipc_id][i] : 0;
}
EXPORT_SYMBOL(qlom_mbx_get_mbox_irq_id);

// ---------------------------------------------------------------- operations
static int qlom_mdev_startup(struct mbox_device *mdev)
{
    (void)mdev;
    return 0;
}
static void qlom_mdev_shutdown(struct mbox_device *mdev) { (void)mdev; }

static int qlom_mdev_check(struct mbox_device *mdev, u32 dir, const char *rp_name)
{
    struct mdev_priv *p = mdev_priv_of(mdev);
    if (!rp_name)
        return 0;
    if (dir == MBOX_TX)
        return (p->func & MDEV_FUNC_TX) && p->des_name && !strcmp(p->des_name, rp_name);
    if (dir == MBOX_RX)
        return (p->func & MDEV_FUNC_RX) && p->src_name && !strcmp(p->src_name, rp_name);
    return 0;
}

static int qlom_mdev_is_stm(struct mbox_device *mdev, u32 state)
{
    return (mdev_read(mdev, IPC_MODE(mdev_priv_of(mdev)->index)) & state) ? 1 : 0;
}

static u32 mdev_receive_msg(struct mbox_device *mdev, u32 **buf)
{
    struct mdev_priv *p = mdev_priv_of(mdev);
    u32 *dst = mdev->rx_buffer;
    if (qlom_mdev_is_stm(mdev, MDEV_STATE_ACK)) {
        fn_debug("mdev_receive_msg ACK_STATUS");
        dst = mdev->ack_buffer;
    }
    if (!dst || !p->capability)
        return 0;
    for (u32 k = 0; k < p->capability; k++)
        dst[k] = mdev_read(mdev, IPC_DATA(p->index, k));
    *buf = dst;
    return p->capability;
}

// Writes and reads back until the register holds `expect`: 0, or -ENODEV.
static int mdev_write_check(struct mbox_device *mdev, u32 off, u32 v, u32 expect)
{
    for (int i = 0; i < 3; i++) {
        mdev_write(mdev, off, v);
        if (mdev_read(mdev, off) == expect)
            return 0;
    }
    return -ENODEV;
}

static void qlom_mdev_release(struct mbox_device *mdev)
{
    u32 idx = mdev_priv_of(mdev)->index;
    mdev_write(mdev, IPC_IMASK(idx), 0xFFFFFFFFU);
    mdev_write(mdev, IPC_SOURCE(idx), mdev_read(mdev, IPC_SOURCE(idx)));
    sev();
}

static int mdev_send_msg(struct mbox_device *mdev, const u32 *msg, u32 len, u32 auto_ack)
{
    struct mdev_priv *p = mdev_priv_of(mdev);
    u32 idx = p->index;
    int round;
    if (p->func & MDEV_FUNC_RX) {
        fn_err("mdev %s has no tx ability", mdev->name);
        return -1;
    }
    for (round = 0; round < IPC_UNLOCK_ROUNDS; round++) {
        if (mdev_write_check(mdev, IPC_LOCK, p->res->unlock, 0))
            fn_warn("ipc unlock abnormal");
        if (mdev_read(mdev, IPC_LOCK) == 0)
            break;
        udelay(10);
    }
    if (round == IPC_UNLOCK_ROUNDS) {
        fn_err("%s: mdev %s can not be unlocked", "qlom_mailbox_dev", mdev->name);
        return -1;
    }
    for (round = 0; round < IPC_CLAIM_ROUNDS; round++) {
        if (mdev_read(mdev, IPC_MODE(idx)) & MDEV_STATE_IDLE) {
            mdev_write(mdev, IPC_SOURCE(idx), 1U << p->src_bit);
            if (mdev_read(mdev, IPC_SOURCE(idx)) & (1U << p->src_bit))
                break;
        } else {
            wfe();
        }
    }
    if (round == IPC_CLAIM_ROUNDS) {
        fn_err("mdev %s can not be occupied", mdev->name);
        return -1;
    }
    mdev_write(mdev, IPC_IMASK(idx), 0xFFFFFFFFU);
    u32 unmask = 1U << p->des_bit;
    if (auto_ack != 1)
        unmask |= 1U << p->src_bit;
    u32 imask = mdev_read(mdev, IPC_IMASK(idx)) & ~unmask;
    if (mdev_write_check(mdev, IPC_IMASK(idx), imask, imask))
        fn_warn("cpu imask abnormal.");
    mdev_write(mdev, IPC_DSET(idx), 1U << p->des_bit);
    mdev_write(mdev, IPC_MODE(idx), auto_ack == 1 ? IPC_MODE_AUTO_ACK : 0);
    u32 n = min(len, p->capability);
    for (u32 k = 0; k < n; k++)
        mdev_write(mdev, IPC_DATA(idx, k), msg[k]);
    mdev_write(mdev, IPC_SEND(idx), 1U << p->src_bit);
    return 0;
}

static void qlom_mdev_clr_ack(struct mbox_device *mdev)
{
    u32 idx = mdev_priv_of(mdev)->index;
    mdev_write(mdev, IPC_ICLR(idx), ~mdev_read(mdev, IPC_IMASK(idx)) & 0xFFU);
}

static void qlom_mdev_ack(struct mbox_device *mdev)
{
    struct mdev_priv *p = mdev_priv_of(mdev);
    u32 idx = p->index;
    for (u32 k = 0; k < p->capability; k++)
        mdev_write(mdev, IPC_DATA(idx, k), 0);
    u32 v = ~mdev_read(mdev, IPC_IMASK(idx)) & 0xFFU;
    mdev_write(mdev, IPC_ICLR(idx), v);
    if ((mdev_read(mdev, IPC_MODE(idx)) & 0x41U) == MDEV_STATE_DEST)
        mdev_write(mdev, IPC_SEND(idx), v);
}

static void mdev_dump_status(struct mbox_device *mdev)
{
    struct mdev_priv *p = mdev_priv_of(mdev);
    u32 idx = p->index;
    printk(KERN_NOTICE "[torvel] [%s] [%s %d] \n====  mdev-%d-%s registers dump  ====\n  [SOURCE] : 0x%08x\n  "
           "[DSTATUS]: 0x%08x\n  [MODE]   : 0x%08x\n  [IMASK]  : 0x%08x\n  [ICLR] : 0x%08x\n  [CPUIRST]: 0x%08x\n  "
           "[DATA0]  : 0x%08x\n  [DATA1]: 0x%08x\n==============  end  =============\n\n",
           FN_TAG, __func__, __LINE__, idx, mdev->name, mdev_read(mdev, IPC_SOURCE(idx)),
           mdev_read(mdev, IPC_DSTATUS(idx)), mdev_read(mdev, IPC_MODE(idx)), mdev_read(mdev, IPC_IMASK(idx)),
           mdev_read(mdev, IPC_ICLR(idx)), mdev_read(mdev, IPC_CPUIRST(p->des_bit)), mdev_read(mdev, IPC_DATA(idx, 0)),
           mdev_read(mdev, IPC_DATA(idx, 1)));
}

static void mdev_ensure_channel(struct mbox_device *mdev)
{
    u32 count = 0;
    if (qlom_mdev_is_stm(mdev, MDEV_STATE_IDLE))
        return;
    if (qlom_mdev_is_stm(mdev, MDEV_STATE_ACK)) {
        qlom_mdev_release(mdev);
        return;
    }
    for (u32 i = 0; i < IPC_IDLE_POLLS; i++) {
        if (qlom_mdev_is_stm(mdev, MDEV_STATE_ACK)) {
            qlom_mdev_release(mdev);
            return;
        }
        udelay(5);
        count++;
        if (qlom_mdev_is_stm(mdev, MDEV_STATE_IDLE))
            return;
    }
    for (u32 i = 0; i < IPC_IDLE_SLEEPS; i++) {
        if (qlom_mdev_is_stm(mdev, MDEV_STATE_ACK)) {
            qlom_mdev_release(mdev);
            return;
        }
        mdev->tx_wait_cnt++;
        usleep_range(3000, 5000);
        if (i >= 1 && qlom_mdev_is_stm(mdev, MDEV_STATE_SOURCE)) {
            qlom_mdev_release(mdev);
            return;
        }
        count++;
        if (qlom_mdev_is_stm(mdev, MDEV_STATE_IDLE))
            return;
    }
    if (count >= IPC_IDLE_POLLS + IPC_IDLE_SLEEPS) {
        fn_notice("Wait %s ipc channel idle timeout...", mdev->name);
        mdev_dump_status(mdev);
        qlom_mdev_release(mdev);
    }
}

static bool mdev_line_valid(int irq) { return irq > 0; }

// Lines are shared between mailboxes: the first requester requests it,
// later ones are counted, the last free releases it.
static int mdev_irq_request(struct mbox_device *mdev, irq_handler_t handler)
{
    struct mdev_priv *p = mdev_priv_of(mdev);
    struct mbox_irq_entry *e;
    int ret = 0;
    if (mdev->irq_held)
        return 0;
    if (p->irq == -1 || p->irq == 0) {
        // No line: a mailbox of a block whose interrupts are not mapped.
        return 0;
    }
    mutex_lock(&g_mbox_irq_lock);
    list_for_each_entry(e, &g_mbox_irq_list, node)
        if (e->irq == p->irq) {
            e->users++;
            mdev->irq_held = 1;
            mutex_unlock(&g_mbox_irq_lock);
            return 0;
        }
    if (!mdev_line_valid(p->irq) || request_irq((unsigned int)p->irq, handler, 0, mdev->name, mdev)) {
        ret = -EINVAL;
        fn_err("irq %d request err. ret:%d", p->irq, ret);
        mutex_unlock(&g_mbox_irq_lock);
        return ret;
    }
    if (p->irq_affinity != IPC_NO_AFFINITY && irq_set_affinity_hint((unsigned int)p->irq, cpumask_of(p->irq_affinity)))
        fn_warn("%s irq %d bind to cpu %u did not complete as expected.", mdev->name, p->irq, p->irq_affinity);
    e = (struct mbox_irq_entry *)fn_kzalloc(sizeof(*e), GFP_KERNEL);
    if (!e) {
        // Without its entry nobody could free the line: give it back.
        fn_err("irq %d ipc_kzalloc err", p->irq);
        free_irq((unsigned int)p->irq, mdev);
        mutex_unlock(&g_mbox_irq_lock);
        return -ENOMEM;
    }
    e->irq = p->irq;
    e->cookie = mdev;
    e->users = 1;
    list_add_tail(&e->node, &g_mbox_irq_list);
    mdev->irq_held = 1;
    mutex_unlock(&g_mbox_irq_lock);
    return 0;
}

static void mdev_irq_free(struct mbox_device *mdev)
{
    struct mdev_priv *p = mdev_priv_of(mdev);
    struct mbox_irq_entry *e, *tmp;
    if (!mdev->irq_held)
        return;
    mdev->irq_held = 0;
    mutex_lock(&g_mbox_irq_lock);
    list_for_each_entry_safe(e, tmp, &g_mbox_irq_list, node) {
        if (e->irq != p->irq || --e->users > 0)
            continue;
        list_del(&e->node);
        struct mdev_priv *cp = mdev_priv_of(e->cookie);
        if (cp->irq_affinity != IPC_NO_AFFINITY && irq_set_affinity_hint((unsigned int)e->irq, NULL))
            fn_warn("%s irq %d unbind cpu did not complete as expected", e->cookie->name, e->irq);
        free_irq((unsigned int)e->irq, e->cookie);
        fn_kfree(e);
    }
    mutex_unlock(&g_mbox_irq_lock);
}

static void qlom_mdev_irq_enable(struct mbox_device *mdev) { enable_irq(smp_load_acquire(&mdev->irq)); }
static void qlom_mdev_irq_disable(struct mbox_device *mdev) { disable_irq_nosync(smp_load_acquire(&mdev->irq)); }

static struct mbox_device *mdev_irq_to_mdev(struct mbox_device *cookie, struct list_head *list, int irq)
{
    struct mbox_device *mdev;
    if (!cookie || list_empty(list)) {
        fn_err("invalid input: list_empty(list)=%d, (_mdev == NULL)=%d.", list_empty(list), cookie == NULL);
        return NULL;
    }
    list_for_each_entry(mdev, list, node) {
        struct mdev_priv *p = mdev_priv_of(mdev);
        if (p->irq != irq || !mdev->users)
            continue;
        // Only a status this CPU has unmasked can have raised the line: a
        // transmit mailbox left acknowledged by an automatic acknowledge
        // (source bit masked) must not take a receive mailbox's interrupt
        // on the same line.
        bool tx = (p->func & MDEV_FUNC_TX) != 0;
        u32 state = tx ? MDEV_STATE_ACK : MDEV_STATE_DEST;
        u32 bit = 1U << (tx ? p->src_bit : p->des_bit);
        if (qlom_mdev_is_stm(mdev, state) && !(mdev_read(mdev, IPC_IMASK(p->index)) & bit))
            return mdev;
    }
    return NULL;
}

static const struct qlom_mdev_ops qlom_mdev_ops = {
    qlom_mdev_startup,     qlom_mdev_shutdown,    qlom_mdev_check,  mdev_receive_msg,  mdev_send_msg,
    qlom_mdev_ack,         qlom_mdev_release,     mdev_irq_request, mdev_irq_free,     qlom_mdev_irq_enable,
    qlom_mdev_irq_disable, mdev_irq_to_mdev,      qlom_mdev_is_stm, qlom_mdev_clr_ack, mdev_ensure_channel,
    mdev_dump_status,
};

// ---------------------------------------------------------------- probe
static void mdev_free_one(struct mbox_device *mdev)
{
    if (!mdev)
        return;
    fn_kfree(mdev->priv);
    fn_kfree(mdev);
}

static void ipc_release_blocks(struct device *dev, struct ipc_resource *res, u32 count)
{
    (void)dev;
    for (u32 i = 0; i < count; i++) {
        fn_kfree(res[i].cmbox);
        res[i].cmbox = NULL;
        fn_kfree(res[i].buf_pool);
        res[i].buf_pool = NULL;
        if (res[i].base && !res[i].devm_mapped)
            iounmap(res[i].base);
        res[i].base = NULL;
    }
}

// Reads the properties shared by both descriptions of a mailbox node.
static int mdev_read_props(struct fwnode_handle *fw, struct mdev_priv *p, u32 *func, bool acpi)
{
    int ret;
    if ((ret = fwnode_property_read_string(fw, "src_remote_processor", &p->src_name)) ||
        (ret = fwnode_property_read_string(fw, "des_remote_processor", &p->des_name))) {
        if (acpi)
            fn_err("fwnode_property_read_string failed:%d", ret);
        return ret;
    }
    if ((ret = fwnode_property_read_u32(fw, "src_bit", &p->src_bit)) ||
        (ret = fwnode_property_read_u32(fw, "des_bit", &p->des_bit)) ||
        (ret = fwnode_property_read_u32(fw, "index", &p->index))) {
        if (acpi)
            fn_err("fwnode_property_read_u32 failed:%d", ret);
        return ret;
    }
    if (fwnode_property_read_u32(fw, "irq_affinity", &p->irq_affinity))
        p->irq_affinity = IPC_NO_AFFINITY;
    if ((ret = fwnode_property_read_u32_array(fw, "func", func, 3))) {
        if (acpi)
            fn_err("fwnode_property_read_u32_array failed:%d", ret);
        return ret;
    }
    if (p->src_bit > 31 || p->des_bit > 31 || p->index >= 16)
        return -EINVAL;
    return 0;
}

static u8 mdev_func_bits(const u32 func[3])
{
    u8 f = func[0] ? MDEV_FUNC_FAST : MDEV_FUNC_COMMON;
    if (func[1])
        f |= MDEV_FUNC_TX;
    if (func[2])
        f |= MDEV_FUNC_RX;
    return f;
}

static void mdev_fill(struct mbox_device *mdev, struct mdev_priv *p, u32 ipc_id, const char *name,
                      struct ipc_resource *res, u32 capability, u32 slot)
{
    p->capability = capability;
    p->res = res;
    mdev->ops = &qlom_mdev_ops;
    mdev->ipc_id = ipc_id;
    mdev->name = name;
    mdev->priv = p;
    mdev->rx_buffer = res->buf_pool + (size_t)slot * 2 * capability;
    mdev->ack_buffer = mdev->rx_buffer + capability;
}

// Allocates a mailbox device for the next slot of the array; refused when
// the device holds more mailbox nodes than its "mailboxes" value.
static int mdev_alloc(struct ipc_drvdata *dd, struct mbox_device **out, struct mdev_priv **pout, bool acpi)
{
    if (g_mdev_index >= dd->nmbox) {
        fn_err("ipc_id %d: more mailbox nodes than mailboxes(%u)", dd->ipc_id, dd->nmbox);
        return IPC_REFUSED;
    }
    *out = (struct mbox_device *)fn_kzalloc(sizeof(**out), GFP_KERNEL);
    *pout = (struct mdev_priv *)fn_kzalloc(sizeof(**pout), GFP_KERNEL);
    if (!*out || !*pout) {
        if (acpi)
            fn_err("ipc_kzalloc failed ");
        fn_kfree(*out);
        fn_kfree(*pout);
        return -ENOMEM;
    }
    return 0;
}

static void mdev_free_block(struct ipc_drvdata *dd, u32 first)
{
    while (g_mdev_index > first) {
        g_mdev_index--;
        mdev_free_one(dd->mdevs[g_mdev_index]);
        dd->mdevs[g_mdev_index] = NULL;
    }
}

// The slot of a block's buffer pool for its next mailbox.
static u32 block_slot(struct ipc_resource *res, u32 first)
{
    (void)res;
    return g_mdev_index - first;
}

static int ipc_block_alloc(struct ipc_resource *res, u32 capability, u32 nmbox, u32 ipc_id, bool acpi)
{
    res->cmbox = (struct cmbox_info *)fn_kzalloc(sizeof(*res->cmbox), GFP_KERNEL);
    if (!res->cmbox) {
        if (acpi)
            fn_err("ipc_kzalloc failed");
        else
            fn_err("Alloc cmbox_info failed. ipc_id %d", ipc_id);
        return -ENOMEM;
    }
    size_t words = (size_t)capability * nmbox * 2;
    res->buf_pool = (u32 *)fn_kzalloc(words ? words * sizeof(u32) : sizeof(u32), GFP_KERNEL);
    if (!res->buf_pool) {
        if (acpi)
            fn_err("ipc_kzalloc failed");
        else
            fn_err("Alloc buf pool failed. ipc_id %d", ipc_id);
        return -ENOMEM;
    }
    return 0;
}

static int ipc_parse_block_of(struct ipc_drvdata *dd, struct device_node *np, struct ipc_resource *res)
{
    u32 capability, nmbox, ack_lpi = 0;
    int ret;
    res->base = of_iomap(np, 0);
    if (!res->base) {
        fn_err("ipc_id %d: iomap ipc_base fail", dd->ipc_id);
        return -ENOMEM;
    }
    if ((ret = of_property_read_u32(np, "capability", &capability))) {
        fn_err("ipc_id %d: prop \"capability\" error %d", dd->ipc_id, ret);
        return -ENODEV;
    }
    if ((ret = of_property_read_u32(np, "unlock_key", &res->unlock))) {
        fn_err("ipc_id %d: prop \"unlock\" error %d", dd->ipc_id, ret);
        return -ENODEV;
    }
    if ((ret = of_property_read_u32(np, "mailboxes", &nmbox))) {
        fn_err("ipc_id %d: prop \"mailboxes\" error %d", dd->ipc_id, ret);
        return -ENODEV;
    }
    if (capability > FORNISH_MSG_WORDS) {
        fn_err("ipc_id %d: prop \"capability\" error %d", dd->ipc_id, -EINVAL);
        return -ENODEV;
    }
    if (of_property_read_u32(np, "ack_lpi_irq", &ack_lpi)) {
        fn_debug("ipc_id %d do not has \"ack_lpi_irq\", set ack_lpi_flag=0", dd->ipc_id);
        ack_lpi = 0;
    }
    if ((ret = ipc_block_alloc(res, capability, nmbox, dd->ipc_id, false)))
        return ret;
    if (ack_lpi <= 1) {
        for (u32 i = 0; i < IPC_BLOCK_IRQS; i++) {
            res->cmbox->irq[i] = irq_of_parse_and_map(np, (int)i);
            if (ack_lpi == 1) {
                g_mbox_irq_id[dd->ipc_id][i] = res->cmbox->irq[i];
                fn_info("get ask lpi irq[%d]. irq_id %d", i, res->cmbox->irq[i]);
            }
        }
    }
    res->mdevs = dd->mdevs;
    u32 first = g_mdev_index;
    struct device_node *child;
    for_each_child_of_node(np, child) {
        struct mbox_device *mdev;
        struct mdev_priv *p;
        u32 func[3];
        if ((ret = mdev_alloc(dd, &mdev, &p, false)))
            goto fail;
        mdev->priv = p;
        if ((ret = mdev_read_props(&child->fwnode, p, func, false))) {
            mdev_free_one(mdev);
            ret = -ENODEV;
            goto fail;
        }
        p->func = mdev_func_bits(func);
        if (p->func & MDEV_FUNC_RX) {
            p->irq = (int)irq_of_parse_and_map(child, 0);
        } else if (p->func & MDEV_FUNC_TX) {
            p->irq = p->src_bit > 7 ? -EINVAL : (int)res->cmbox->irq[p->src_bit % IPC_BLOCK_IRQS];
        } else {
            fn_err("The dts config file may not correct");
            mdev_free_one(mdev);
            ret = -EINVAL;
            goto fail;
        }
        mdev_fill(mdev, p, dd->ipc_id, child->name, res, capability, block_slot(res, first));
        if (block_slot(res, first) >= nmbox) {
            mdev_free_one(mdev);
            fn_err("ipc_id %d: more mailbox nodes than mailboxes(%u)", dd->ipc_id, nmbox);
            ret = IPC_REFUSED;
            goto fail;
        }
        dd->mdevs[g_mdev_index++] = mdev;
    }
    return 0;
fail:
    mdev_free_block(dd, first);
    fn_err("ipc_id %d get child failed", dd->ipc_id);
    return ret;
}

static int ipc_parse_block_acpi(struct ipc_drvdata *dd, struct device *dev, struct fwnode_handle *fw,
                                struct ipc_resource *res)
{
    u64 addr, len;
    u32 capability, nmbox, irq_num, gic[IPC_BLOCK_IRQS], irqs[IPC_ACPI_MAX_IRQS] = {};
    int ret;
    if ((ret = fwnode_property_read_u64(fw, "ipc_reg_addr", &addr)) ||
        (ret = fwnode_property_read_u64(fw, "ipc_reg_len", &len))) {
        fn_err("ipc_base_addr read error:%d", ret);
        return -ENODEV;
    }
    res->base = devm_ioremap(dev, addr, len);
    if (!res->base) {
        fn_err("devm_ioremap for ipc_reg failed.");
        return -ENODEV;
    }
    res->devm_mapped = 1;
    if ((ret = fwnode_property_read_u32(fw, "capability", &capability)) || capability > FORNISH_MSG_WORDS) {
        fn_err("prop \"capability\" error %d", ret ? ret : -EINVAL);
        return -ENODEV;
    }
    if ((ret = fwnode_property_read_u32(fw, "unlock_word", &res->unlock))) {
        fn_err("prop \"unlock_word\" error %d", ret);
        return -ENODEV;
    }
    if ((ret = fwnode_property_read_u32(fw, "mailboxes", &nmbox))) {
        fn_err("%s: prop \"mailboxes\" error %d", "qlom_mailbox_dev", ret);
        return -ENODEV;
    }
    if ((ret = fwnode_property_read_u32(fw, "irq_num", &irq_num))) {
        fn_err("%s: prop \"irq_num\" error %d", "qlom_mailbox_dev", ret);
        return -ENODEV;
    }
    if (irq_num > IPC_ACPI_MAX_IRQS) {
        // The block's interrupt table holds 8 entries.
        fn_err("ipc_id %d: irq_num %u above %u", dd->ipc_id, irq_num, IPC_ACPI_MAX_IRQS);
        return IPC_REFUSED;
    }
    if ((ret = ipc_block_alloc(res, capability, nmbox, dd->ipc_id, true)))
        return ret;
    for (u32 i = 0; i < irq_num; i++) {
        int irq = fwnode_irq_get(fw, i);
        irqs[i] = irq > 0 ? (u32)irq : 0;
    }
    if ((ret = fwnode_property_read_u32_array(fw, "gic_index", gic, IPC_BLOCK_IRQS))) {
        fn_err("fwnode_property_read_u32_array failed :%d", ret);
        fn_err("mdev_get_gic_irq failed :%d", ret);
        return -ENODEV;
    }
    for (u32 k = 0; k < IPC_BLOCK_IRQS; k++) {
        if (gic[k] >= IPC_ACPI_MAX_IRQS) {
            fn_err("ipc_id %d: gic_index[%u] %u above %u", dd->ipc_id, k, gic[k], IPC_ACPI_MAX_IRQS - 1);
            return IPC_REFUSED;
        }
        res->cmbox->irq[k] = irqs[gic[k]];
    }
    res->mdevs = dd->mdevs;
    u32 first = g_mdev_index;
    struct fwnode_handle *child;
    fwnode_for_each_child_node(fw, child) {
        struct mbox_device *mdev;
        struct mdev_priv *p;
        u32 func[3], gidx;
        if ((ret = mdev_alloc(dd, &mdev, &p, true)))
            goto fail;
        mdev->priv = p;
        if ((ret = mdev_read_props(child, p, func, true))) {
            fn_err("mdev_parse_child failed:%d", ret);
            mdev_free_one(mdev);
            goto fail;
        }
        p->func = mdev_func_bits(func);
        if (p->func & MDEV_FUNC_RX) {
            if ((ret = fwnode_property_read_u32(child, "interrupts", &gidx))) {
                fn_err("interrupts read error:%d", ret);
                mdev_free_one(mdev);
                goto fail;
            }
            if (gidx >= IPC_ACPI_MAX_IRQS) {
                // This mailbox and the block's later ones are left out.
                fn_err("interrupts read error:%d", (int)gidx);
                mdev_free_one(mdev);
                return 0;
            }
            p->irq = (int)irqs[gidx];
        } else if (p->func & MDEV_FUNC_TX) {
            p->irq = p->src_bit > 7 ? -EINVAL : (int)res->cmbox->irq[p->src_bit % IPC_BLOCK_IRQS];
        } else {
            fn_err("The dts config file may not correct");
            mdev_free_one(mdev);
            return 0;
        }
        if (block_slot(res, first) >= nmbox) {
            mdev_free_one(mdev);
            fn_err("ipc_id %d: more mailbox nodes than mailboxes(%u)", dd->ipc_id, nmbox);
            ret = IPC_REFUSED;
            goto fail;
        }
        mdev_fill(mdev, p, dd->ipc_id, fwnode_get_name(child), res, capability, block_slot(res, first));
        dd->mdevs[g_mdev_index++] = mdev;
    }
    return 0;
fail:
    fn_err("mdev_get_child_acpi failed :%d", ret);
    mdev_free_block(dd, first);
    return ret;
}

static void ipc_drvdata_free(struct device *dev, struct ipc_drvdata *dd)
{
    if (!dd)
        return;
    if (dd->res)
        ipc_release_blocks(dev, dd->res, dd->res[0].count);
    if (dd->mdevs)
        for (u32 i = 0; dd->mdevs[i]; i++)
            mdev_free_one(dd->mdevs[i]);
    fn_kfree(dd->mdevs);
    fn_kfree(dd->res);
    fn_kfree(dd);
}

static int qlom_mailbox_probe(struct platform_device *pdev)
{
    struct device *dev = &pdev->dev;
    bool acpi = has_acpi_companion(dev);
    u32 nmbox = 0, ipc_id = 0, count = 0;
    int ret;
    if (!acpi) {
        if (!dev->of_node)
            return -EINVAL;
        if ((ret = of_property_read_u32(dev->of_node, "mailboxes", &nmbox))) {
            fn_err("ret=%d, no mailboxes resources.", ret);
        } else if ((ret = of_property_read_u32(dev->of_node, "ipc_id", &ipc_id))) {
            fn_err("no ipc_id resources");
        } else if ((count = (u32)of_get_child_count(dev->of_node)) == 0) {
            fn_err("ipc_id %d, get phy device count faild", ipc_id);
            ret = -ENODEV;
        }
    } else {
        if ((ret = device_property_read_u32(dev, "ipc_id", &ipc_id))) {
            fn_err("device_property_read_u32 read error:%d", ret);
        } else if ((ret = device_property_read_u32(dev, "mailboxes", &nmbox))) {
            fn_err("ret=%d, no mailboxes resources.", ret);
        } else if ((count = device_get_child_node_count(dev)) == 0) {
            fn_err("ipc_id %d, get phy device count faild", ipc_id);
            ret = -ENODEV;
        }
    }
    if (!ret && ipc_id >= FORNISH_IPC_MAX) {
        fn_err("no ipc_id resources");
        ret = -EINVAL;
    }
    if (ret) {
        fn_err("ret=%d, mdev parse failed.", ret);
        return -ENODEV;
    }
    struct ipc_drvdata *dd = (struct ipc_drvdata *)fn_kzalloc(sizeof(*dd), GFP_KERNEL);
    if (!dd) {
        fn_err("ipc_id %d, no mem for ipc resouce", ipc_id);
        return -ENOMEM;
    }
    dd->ipc_id = ipc_id;
    dd->nmbox = nmbox;
    dd->res = (struct ipc_resource *)fn_kzalloc(sizeof(*dd->res) * count, GFP_KERNEL);
    if (!dd->res) {
        fn_err("ipc_id %d, no mem for ipc resouce", ipc_id);
        fn_kfree(dd);
        return -ENOMEM;
    }
    dd->res[0].count = count;
    dd->mdevs = (struct mbox_device **)fn_kzalloc(sizeof(*dd->mdevs) * ((size_t)nmbox + 1), GFP_KERNEL);
    if (!dd->mdevs) {
        fn_err("ipc_id %d probe, ipc_kzalloc mdev resource failed", ipc_id);
        fn_kfree(dd->res);
        fn_kfree(dd);
        return -ENOMEM;
    }
    g_mdev_index = 0;
    u32 b = 0;
    ret = 0;
    if (!acpi) {
        struct device_node *child;
        for_each_child_of_node(dev->of_node, child) {
            if ((ret = ipc_parse_block_of(dd, child, &dd->res[b++])))
                break;
        }
    } else {
        struct fwnode_handle *child;
        device_for_each_child_node(dev, child) {
            if ((ret = ipc_parse_block_acpi(dd, dev, child, &dd->res[b++])))
                break;
        }
    }
    if (ret) {
        fn_err("ret=%d, get ipc resource failed", ret == IPC_REFUSED ? -EINVAL : ret);
        ipc_drvdata_free(dev, dd);
        return ret == IPC_REFUSED ? -EINVAL : -ENODEV;
    }
    if ((ret = mbox_device_register(ipc_id, dev, dd->mdevs))) {
        fn_err("ret=%d, mdevs register failed", ret);
        ipc_drvdata_free(dev, dd);
        return -ENODEV;
    }
    if (rproc_init(ipc_id, nmbox)) {
        fn_err("ipc_id %d, rproc init failed", ipc_id);
        mbox_device_unregister(dd->mdevs);
        ipc_drvdata_free(dev, dd);
        return -ENODEV;
    }
    platform_set_drvdata(pdev, dd);
    fn_info("ipc_id %d mdev_num %d probe success", ipc_id, nmbox);
    return 0;
}

static int qlom_mailbox_remove(struct platform_device *pdev)
{
    struct ipc_drvdata *dd = (struct ipc_drvdata *)platform_get_drvdata(pdev);
    platform_set_drvdata(pdev, NULL);
    if (!dd)
        return 0;
    if (dd->mdevs[0])
        qlom_rproc_exit(dd->mdevs[0]->ipc_id);
    mbox_device_unregister(dd->mdevs);
    ipc_drvdata_free(&pdev->dev, dd);
    return 0;
}

static int qlom_mailbox_suspend(struct device *dev)
{
    struct ipc_drvdata *dd = (struct ipc_drvdata *)dev_get_drvdata(dev);
    fn_info("%s: suspend start", __func__);
    if (dd)
        mbox_device_deactivate(dd->mdevs);
    fn_info("%s: suspend success", __func__);
    return 0;
}

static int qlom_mailbox_resume(struct device *dev)
{
    struct ipc_drvdata *dd = (struct ipc_drvdata *)dev_get_drvdata(dev);
    fn_info("%s: resume start", __func__);
    if (dd)
        mbox_device_activate(dd->mdevs);
    fn_info("%s: resume success", __func__);
    return 0;
}

static void qlom_mailbox_shutdown(struct platform_device *pdev) { qlom_mailbox_suspend(&pdev->dev); }

static const struct dev_pm_ops qlom_mailbox_pm_ops = {
    SET_LATE_SYSTEM_SLEEP_PM_OPS(qlom_mailbox_suspend, qlom_mailbox_resume)};

static const struct of_device_id qlom_mailbox_of_match[] = {
    {.compatible = "qlom,qm-tarvov2-fornish"},
    {.compatible = "qlom,qm-selvav2-fornish"},
    {.compatible = "qlom,qm-selvav2b-fornish"},
    {.compatible = "qlom,qm-selvav3-fornish"},
    {.compatible = "qlom,selva-fornish"},
    {},
};
MODULE_DEVICE_TABLE(of, qlom_mailbox_of_match);

static const struct acpi_device_id qlom_mailbox_acpi_match[] = {
    {"QMBX0000", 0},
    {"", 0},
};
MODULE_DEVICE_TABLE(acpi, qlom_mailbox_acpi_match);

static struct platform_driver qlom_mailbox_driver = {
    .probe = qlom_mailbox_probe,
    .remove = qlom_mailbox_remove,
    .shutdown = qlom_mailbox_shutdown,
    .driver =
        {
            .name = "QmIPCV230-mailbox",
            .of_match_table = qlom_mailbox_of_match,
            .acpi_match_table = ACPI_PTR(qlom_mailbox_acpi_match),
            .pm = &qlom_mailbox_pm_ops,
        },
};

static void ipc_read_chip_type(void)
{
    void __iomem *reg = ioremap(CHIP_VERSION_ADDR, 4);
    if (!reg) {
        fn_warn("ioremap results, not get chip type base");
        return;
    }
    if ((readl(reg) & 0xFU) == 2)
        g_chip_type = 2;
    iounmap(reg);
    fn_info("chip type v%u", g_chip_type);
}

int ipc_mailbox_init(void)
{
    g_chip_type = 1;
    memset(g_mbox_irq_id, 0, sizeof(g_mbox_irq_id));
    INIT_LIST_HEAD(&g_mbox_irq_list);
    ipc_read_chip_type();
    if (platform_driver_register(&qlom_mailbox_driver)) {
        fn_err("platform driver register failed");
        return -ENODEV;
    }
    return 0;
}

void ipc_mailbox_exit(void) { platform_driver_unregister(&qlom_mailbox_driver); }
