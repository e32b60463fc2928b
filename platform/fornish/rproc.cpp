// Remote processors: the configuration table, binding a block's remote
// processors to its mailboxes, and the send and receive functions other
// modules use.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/slab.h>

#include "fornish_internal.h"

struct rproc_cfg {
    u32 rproc_id;
    const char *name;
};

static const struct rproc_cfg g_rproc_cfg[FORNISH_RPROC_MAX] = {
    {0, "QVD_IPC_SI_MBX0_RPID0_Q_RX_ACPU0"},       {1, "QVD_IPC_SI_MBX1_RPID1_Q_RX_ACPU1"},
    {2, "QVD_IPC_SI_MBX2_RPID2_Q_RX_ACPU2"},       {3, "QVD_IPC_SI_MBX3_RPID3_Q_RX_ACPU3"},
    {4, "QVD_IPC_SI_MBX14_RPID14_Q_TX_ACPU0"},     {5, "QVD_IPC_SI_MBX15_RPID15_Q_TX_ACPU1"},
    {6, "QVD_IPC_SI_MBX16_RPID16_Q_TX_ACPU2"},     {7, "QVD_IPC_SI_MBX17_RPID17_Q_TX_ACPU3"},
    {8, "QVD_IPC_LP_MBX0_RPID0_Q_RX_ACPU0"},       {9, "QVD_IPC_LP_MBX1_RPID1_Q_RX_ACPU1"},
    {10, "QVD_IPC_LP_MBX2_RPID2_Q_RX_ACPU2"},      {11, "QVD_IPC_LP_MBX3_RPID3_Q_RX_ACPU3"},
    {12, "QVD_IPC_LP_MBX8_RPID4_Q_TX_ACPU0"},      {13, "QVD_IPC_LP_MBX9_RPID4_Q_TX_ACPU1"},
    {14, "QVD_IPC_LP_MBX10_RPID4_Q_TX_ACPU2"},     {15, "QVD_IPC_LP_MBX11_RPID4_Q_TX_ACPU3"},
    {16, "QVD_IPC_TSC_MBX5_RPID4_RX_ACPU0"},       {17, "QVD_IPC_TSC_MBX6_RPID5_RX_ACPU1"},
    {18, "QVD_IPC_TSC_MBX7_RPID6_RX_ACPU2"},       {19, "QVD_IPC_TSC_MBX8_RPID7_RX_ACPU3"},
    {20, "QVD_IPC_TSC_MBX1_RPID0_TX_ACPU0"},       {21, "QVD_IPC_TSC_MBX2_RPID1_TX_ACPU1"},
    {22, "QVD_IPC_TSC_MBX3_RPID2_TX_ACPU2"},       {23, "QVD_IPC_TSC_MBX4_RPID3_TX_ACPU3"},
    {24, "QVD_IPC_TSV_MBX5_RPID4_RX_ACPU0"},       {25, "QVD_IPC_TSV_MBX6_RPID5_RX_ACPU1"},
    {26, "QVD_IPC_TSV_MBX7_RPID6_RX_ACPU2"},       {27, "QVD_IPC_TSV_MBX8_RPID7_RX_ACPU3"},
    {28, "QVD_IPC_TSV_MBX1_RPID0_TX_ACPU0"},       {29, "QVD_IPC_TSV_MBX2_RPID1_TX_ACPU1"},
    {30, "QVD_IPC_TSV_MBX3_RPID2_TX_ACPU2"},       {31, "QVD_IPC_TSV_MBX4_RPID3_TX_ACPU3"},
    {32, "IPC_ISP0_IPC0_MBX0_RPID0_Q_RX_ACPU0"},   {33, "IPC_ISP0_IPC0_MBX1_RPID0_Q_RX_ACPU0"},
    {34, "IPC_ISP0_IPC0_MBX2_RPID0_Q_RX_ACPU0"},   {35, "IPC_ISP0_IPC0_MBX6_RPID0_Q_TX_ACPU0"},
    {36, "IPC_ISP0_IPC0_MBX7_RPID0_Q_TX_ACPU0"},   {37, "IPC_ISP0_IPC0_MBX8_RPID0_Q_TX_ACPU0"},
    {38, "IPC_ISP0_IPC1_MBX0_RPID0_Q_RX_ACPU0"},   {39, "IPC_ISP0_IPC1_MBX1_RPID0_Q_RX_ACPU0"},
    {40, "IPC_ISP0_IPC1_MBX2_RPID0_Q_RX_ACPU0"},   {41, "IPC_ISP0_IPC1_MBX6_RPID0_Q_TX_ACPU0"},
    {42, "IPC_ISP0_IPC1_MBX7_RPID0_Q_TX_ACPU0"},   {43, "IPC_ISP0_IPC1_MBX8_RPID0_Q_TX_ACPU0"},
    {44, "IPC_ISP1_IPC0_MBX0_RPID0_Q_RX_ACPU0"},   {45, "IPC_ISP1_IPC0_MBX1_RPID0_Q_RX_ACPU0"},
    {46, "IPC_ISP1_IPC0_MBX2_RPID0_Q_RX_ACPU0"},   {47, "IPC_ISP1_IPC0_MBX6_RPID0_Q_TX_ACPU0"},
    {48, "IPC_ISP1_IPC0_MBX7_RPID0_Q_TX_ACPU0"},   {49, "IPC_ISP1_IPC0_MBX8_RPID0_Q_TX_ACPU0"},
    {50, "IPC_ISP1_IPC1_MBX0_RPID0_Q_RX_ACPU0"},   {51, "IPC_ISP1_IPC1_MBX1_RPID0_Q_RX_ACPU0"},
    {52, "IPC_ISP1_IPC1_MBX2_RPID0_Q_RX_ACPU0"},   {53, "IPC_ISP1_IPC1_MBX6_RPID0_Q_TX_ACPU0"},
    {54, "IPC_ISP1_IPC1_MBX7_RPID0_Q_TX_ACPU0"},   {55, "IPC_ISP1_IPC1_MBX8_RPID0_Q_TX_ACPU0"},
    {56, "IPC_MORVAIN_MBX0_RPID1_RX_ACPU0"},       {57, "IPC_MORVAIN_MBX0_RPID2_RX_ACPU0"},
    {58, "IPC_MORVAIN_MBX0_RPID3_RX_ACPU0"},       {59, "IPC_MORVAIN_MBX1_ACPU0_TX_RPID1"},
    {60, "IPC_MORVAIN_MBX2_ACPU0_TX_RPID2"},       {61, "IPC_MORVAIN_MBX3_ACPU0_TX_RPID3"},
    {62, "IPC_MORVAIN_MBX1_RPID0_RX_ACPU1"},       {63, "IPC_MORVAIN_MBX1_RPID2_RX_ACPU1"},
    {64, "IPC_MORVAIN_MBX1_RPID3_RX_ACPU1"},       {65, "IPC_MORVAIN_MBX0_ACPU1_TX_RPID0"},
    {66, "IPC_MORVAIN_MBX2_ACPU1_TX_RPID2"},       {67, "IPC_MORVAIN_MBX3_ACPU1_TX_RPID3"},
    {68, "IPC_MORVAIN_MBX2_RPID0_RX_ACPU2"},       {69, "IPC_MORVAIN_MBX2_RPID1_RX_ACPU2"},
    {70, "IPC_MORVAIN_MBX2_RPID3_RX_ACPU2"},       {71, "IPC_MORVAIN_MBX0_ACPU2_TX_RPID0"},
    {72, "IPC_MORVAIN_MBX1_ACPU2_TX_RPID1"},       {73, "IPC_MORVAIN_MBX3_ACPU2_TX_RPID3"},
    {74, "IPC_MORVAIN_MBX3_RPID0_RX_ACPU3"},       {75, "IPC_MORVAIN_MBX3_RPID1_RX_ACPU3"},
    {76, "IPC_MORVAIN_MBX3_RPID2_RX_ACPU3"},       {77, "IPC_MORVAIN_MBX0_ACPU3_TX_RPID0"},
    {78, "IPC_MORVAIN_MBX1_ACPU3_TX_RPID1"},       {79, "IPC_MORVAIN_MBX2_ACPU3_TX_RPID2"},
    {80, "QVD_IPC_RTC_MBX0_RPID0_RX_ACPU0"},       {81, "QVD_IPC_RTC_MBX1_RPID1_RX_ACPU0"},
    {82, "QVD_IPC_RTC_MBX8_RPID0_TX_ACPU0"},       {83, "QVD_IPC_RTC_MBX9_RPID1_TX_ACPU0"},
};

struct rproc_local {
    u32 rproc_id;
    const char *name;
    struct atomic_notifier_head notifier;
    struct notifier_block fwd_nb;
    struct mbox *mbox;
};

static struct rproc_local *g_rproc_table[FORNISH_IPC_MAX];
static u32 g_rproc_table_num[FORNISH_IPC_MAX];
static u32 g_isReady[FORNISH_IPC_MAX];

#define RPROC_CHIP2_SKIP_FIRST 44U
#define RPROC_CHIP2_SKIP_LAST 55U

static struct rproc_local *find_rproc(u32 ipc_id, u32 rproc_id)
{
    if (ipc_id >= FORNISH_IPC_MAX) {
        fn_err("ipc_id %d out of range, max %d", ipc_id, FORNISH_IPC_MAX);
        return NULL;
    }
    if (!g_rproc_table[ipc_id]) {
        fn_err("ipc_id:%d no g_rproc_table registered", ipc_id);
        return NULL;
    }
    for (u32 i = 0; i < g_rproc_table_num[ipc_id]; i++)
        if (g_rproc_table[ipc_id][i].rproc_id == rproc_id)
            return &g_rproc_table[ipc_id][i];
    return NULL;
}

static int rproc_forward(struct notifier_block *nb, unsigned long len, void *msg)
{
    if (!nb || !nb->notifier_call) {
        fn_err("nb is null pointer");
        return 0;
    }
    if (!msg) {
        fn_err("msg is null pointer");
        return 0;
    }
    struct rproc_local *rp = container_of(nb, struct rproc_local, fwd_nb);
    atomic_notifier_call_chain(&rp->notifier, len, msg);
    return 0;
}

static bool rproc_served(u32 ipc_id, const char *name)
{
    struct mbox_device *mdev;
    list_for_each_entry(mdev, &g_mdevices[ipc_id], node)
        if (mdev->ops->check(mdev, MBOX_TX, name) || mdev->ops->check(mdev, MBOX_RX, name))
            return true;
    return false;
}

static void rproc_release_table(u32 ipc_id)
{
    struct rproc_local *table = g_rproc_table[ipc_id];
    if (!table)
        return;
    for (u32 i = 0; i < g_rproc_table_num[ipc_id]; i++)
        if (table[i].mbox)
            qlom_mbox_put(&table[i].mbox);
    g_rproc_table[ipc_id] = NULL;
    g_rproc_table_num[ipc_id] = 0;
    fn_kfree(table);
}

int rproc_init(u32 ipc_id, u32 mbox_num)
{
    if (ipc_id >= FORNISH_IPC_MAX)
        return -ENODEV;
    int filled = 0;
    struct rproc_local *table =
        mbox_num ? (struct rproc_local *)fn_kzalloc(sizeof(*table) * mbox_num, GFP_KERNEL) : NULL;
    if (table) {
        for (u32 row = 0; row < FORNISH_RPROC_MAX; row++) {
            if (!rproc_served(ipc_id, g_rproc_cfg[row].name))
                continue;
            if ((u32)filled >= mbox_num) {
                fn_err("mbox init match fail.(ipc_id=%d, mbox_num=%d, max_mdev_num=%d)", ipc_id, filled, mbox_num);
                filled = 0;
                break;
            }
            fn_info("mbox init success.(ipc_id=%d, rproc_id=%d, mbox_rp=%s)", ipc_id, row, g_rproc_cfg[row].name);
            table[filled].rproc_id = g_rproc_cfg[row].rproc_id;
            table[filled].name = g_rproc_cfg[row].name;
            filled++;
        }
        if (filled && (u32)filled != mbox_num)
            fn_err("mbox num not match.(ipc_id=%d, mbox_num=%d, max_mdev_num=%d)", ipc_id, filled, mbox_num);
        if (filled > 0) {
            // A table from an earlier call keeps its bound handles.
            if (g_rproc_table[ipc_id]) {
                fn_kfree(table);
            } else {
                g_rproc_table[ipc_id] = table;
                g_rproc_table_num[ipc_id] = (u32)filled;
            }
        } else {
            fn_err("ipc_id %d init match fail ", ipc_id);
            fn_kfree(table);
        }
    }
    if (!g_rproc_table[ipc_id]) {
        fn_err("ipc_id:%d no g_rproc_table registered", ipc_id);
        return -ENODEV;
    }
    table = g_rproc_table[ipc_id];
    u32 num = g_rproc_table_num[ipc_id];
    bool last_handled = false;
    for (u32 i = 0; i < num; i++) {
        struct rproc_local *rp = &table[i];
        last_handled = false;
        if (g_chip_type == 2 && rp->rproc_id >= RPROC_CHIP2_SKIP_FIRST && rp->rproc_id <= RPROC_CHIP2_SKIP_LAST)
            continue;
        last_handled = true;
        if (rp->mbox || !rp->name)
            continue;
        ATOMIC_INIT_NOTIFIER_HEAD(&rp->notifier);
        rp->fwd_nb.notifier_call = rproc_forward;
        rp->mbox = mbox_get(ipc_id, rp->name, &rp->fwd_nb);
        if (!rp->mbox) {
            fn_err("ipc_id %d rproc %d will get later ", ipc_id, rp->rproc_id);
            rproc_release_table(ipc_id);
            return -ENODEV;
        }
        if (rp->mbox->rx)
            rp->mbox->rx->rproc_id = rp->rproc_id;
    }
    if (fornish_task_pool_alloc(ipc_id)) {
        fn_err("failed to get g_TxTaskBuffer");
        rproc_release_table(ipc_id);
        return -ENOMEM;
    }
    if (last_handled) {
        smp_store_release(&g_isReady[ipc_id], 1U);
        fn_info("ipc_id %d  rproc_num %d mdev_num %d rproc initialized", ipc_id, num, mbox_num);
    }
    return 0;
}
EXPORT_SYMBOL(rproc_init);

void qlom_rproc_exit(u32 ipc_id)
{
    if (ipc_id >= FORNISH_IPC_MAX)
        return;
    smp_store_release(&g_isReady[ipc_id], 0);
    if (!g_rproc_table[ipc_id])
        fn_err("ipc_id:%d no g_rproc_table registered", ipc_id);
    else
        rproc_release_table(ipc_id);
    fornish_task_pool_free(ipc_id);
}
EXPORT_SYMBOL(qlom_rproc_exit);

static int rproc_check_msg(u32 ipc_id, const u32 *msg, u32 len)
{
    if (!msg) {
        fn_err("Msg is null, ipc_id=%d", ipc_id);
        return -EINVAL;
    }
    if (ipc_id >= FORNISH_IPC_MAX) {
        fn_err("ipc_id %d out of range", ipc_id);
        return -EINVAL;
    }
    if (!smp_load_acquire(&g_isReady[ipc_id])) {
        fn_err("ipc_id %d not ready", ipc_id);
        return -EINVAL;
    }
    if (len == 0 || len > FORNISH_MSG_WORDS) {
        fn_err("ipc_id %d msglen is invalid", ipc_id);
        return -EINVAL;
    }
    return 0;
}

int rproc_xfer_async(u32 ipc_id, u32 rproc_id, const u32 *msg, u32 len)
{
    if (rproc_check_msg(ipc_id, msg, len)) {
        fn_err("ipc_id:%d rproc_id:%d invalid params.", ipc_id, rproc_id);
        return -EINVAL;
    }
    struct rproc_local *rp = find_rproc(ipc_id, rproc_id);
    if (!rp) {
        fn_err("ipc_id:%d rproc_id:%d invalid rproc xfer", ipc_id, rproc_id);
        return -EINVAL;
    }
    struct mbox_task *task = mbox_task_alloc(ipc_id, rp->mbox, rp->name, msg, len, 1);
    if (!task) {
        fn_err("no mem");
        return -ENOMEM;
    }
    int ret = mbox_msg_send_async(rp->mbox, task);
    if (ret) {
        fn_warn("ret=%d, MSG{0x%08x, 0x%08x}", ret, task->tx_buffer[0], len > 1 ? task->tx_buffer[1] : 0);
        fn_warn("async send not success.(mdev=%s, rproc_id=%d, ret=%d)", rp->mbox->tx ? rp->mbox->tx->name : "",
                rproc_id, ret);
        mbox_task_free(ipc_id, &task);
    }
    return ret;
}
EXPORT_SYMBOL(rproc_xfer_async);

int fast_rproc_xfer_async(u32 ipc_id, u32 rproc_id, const u32 *msg, u32 len)
{
    if (rproc_check_msg(ipc_id, msg, len)) {
        fn_err("ipc_id:%d rproc_id:%d invalid params.", ipc_id, rproc_id);
        return -EINVAL;
    }
    struct rproc_local *rp = find_rproc(ipc_id, rproc_id);
    if (!rp || !rp->mbox || !rp->mbox->tx) {
        fn_err("ipc_id:%d rproc_id:%d invalid rproc xfer", ipc_id, rproc_id);
        return -EINVAL;
    }
    struct mbox_device *mdev = rp->mbox->tx;
    mutex_lock(&mdev->dev_lock);
    if (mdev->ops->ensure_channel)
        mdev->ops->ensure_channel(mdev);
    int ret = mdev->ops->send(mdev, msg, len, 1);
    mutex_unlock(&mdev->dev_lock);
    if (ret) {
        fn_err("can not be sended.(mdev=%s, rproc_id=%d)", mdev->name, rproc_id);
        return -EINVAL;
    }
    return 0;
}
EXPORT_SYMBOL(fast_rproc_xfer_async);

static struct rproc_local *rproc_rx_find(u32 ipc_id, u32 rproc_id, struct notifier_block *nb, bool reg)
{
    if (!nb) {
        fn_err("null pointer nb");
        return NULL;
    }
    if (ipc_id >= FORNISH_IPC_MAX) {
        fn_debug("ipc_id %d is invalid", ipc_id);
        return NULL;
    }
    if (!smp_load_acquire(&g_isReady[ipc_id])) {
        fn_debug("ipc_id %d is not ready", ipc_id);
        return NULL;
    }
    struct rproc_local *rp = find_rproc(ipc_id, rproc_id);
    if (!rp) {
        if (reg)
            fn_debug("ipc_id:%d rproc_id:%d invalid rproc xfer", ipc_id, rproc_id);
        else
            fn_err("invalid rproc xfer");
    }
    return rp;
}

int rproc_rx_register(u32 ipc_id, u32 rproc_id, struct notifier_block *nb)
{
    struct rproc_local *rp = rproc_rx_find(ipc_id, rproc_id, nb, true);
    if (!rp)
        return -EINVAL;
    atomic_notifier_chain_register(&rp->notifier, nb);
    return 0;
}
EXPORT_SYMBOL(rproc_rx_register);

int rproc_rx_unregister(u32 ipc_id, u32 rproc_id, struct notifier_block *nb)
{
    struct rproc_local *rp = rproc_rx_find(ipc_id, rproc_id, nb, false);
    if (!rp)
        return -EINVAL;
    atomic_notifier_chain_unregister(&rp->notifier, nb);
    return 0;
}
EXPORT_SYMBOL(rproc_rx_unregister);

int rproc_flush_tx(u32 ipc_id, u32 rproc_id)
{
    if (ipc_id >= FORNISH_IPC_MAX || !smp_load_acquire(&g_isReady[ipc_id])) {
        fn_err("ipc_id %d is invalid.", ipc_id);
        return -ENODEV;
    }
    if (!g_rproc_table[ipc_id]) {
        fn_err("ipc_id:%d no g_rproc_table registered", ipc_id);
        return -ENODEV;
    }
    for (u32 i = 0; i < g_rproc_table_num[ipc_id]; i++) {
        struct rproc_local *rp = &g_rproc_table[ipc_id][i];
        if (rp->rproc_id == rproc_id && rp->mbox && rp->mbox->tx) {
            mbox_empty_task(rp->mbox->tx);
            return 0;
        }
    }
    return -ENODEV;
}
EXPORT_SYMBOL(rproc_flush_tx);

void rproc_print_ipc_status(u32 ipc_id, u32 rproc_id)
{
    if (ipc_id >= FORNISH_IPC_MAX || !smp_load_acquire(&g_isReady[ipc_id])) {
        fn_err("ipc_id %d is invalid.", ipc_id);
        return;
    }
    struct rproc_local *rp = find_rproc(ipc_id, rproc_id);
    if (!rp) {
        fn_err("invalid rproc, rproc id = %d.", rproc_id);
        return;
    }
    if (!rp->mbox) {
        fn_err("invalid mbox.");
        return;
    }
    if (rp->mbox->tx && rp->mbox->tx->ops->dump_status)
        rp->mbox->tx->ops->dump_status(rp->mbox->tx);
    if (rp->mbox->rx && rp->mbox->rx->ops->dump_status)
        rp->mbox->rx->ops->dump_status(rp->mbox->rx);
}
EXPORT_SYMBOL(rproc_print_ipc_status);
