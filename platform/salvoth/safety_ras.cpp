// Safety RAS: the DDR memory of each device shown to the device manager as
// a fault-management node with two sensors, the intake of fault messages
// (remote processor 10's mailbox reports and the fault collector's records)
// and the private start step of the memory-failure handling, brought up as
// one ordered chain.
#include <linux/notifier.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "fornish.h"
#include "salvoth.h"
#include "umbrast.h"

#define MEMORY_NODE_TYPE 0x6f
#define MEMORY_SENSOR_NUM 2U
// Four entries fit in the arrays, but only MEMORY_NODE_FILLED of them get table contents, and
// safety_ras_node_init refuses a larger device count. MEMORY_NODE_FILLED may be raised up to this
// value, not beyond it.
#define MEMORY_NODE_MAX 4U
#define MEMORY_NODE_FILLED 2U  // devices the node and sensor tables describe

// One stage of a start chain. `init` returns 0 on success and must undo its own partial work when
// it fails, because the chain rolls back only the stages before it. The result of `rollback` is
// ignored.
struct safety_ras_step {
    int (*init)(void);
    int (*rollback)(void);
};

struct sensor_event_queue {
    u32 count;
    struct list_head list;
    struct mutex lock;
};

struct memory_node {
    u32 dev_id;
    u32 sensor_num;
    struct dms_sensor_object_cfg *sensors;
    struct sensor_event_queue queues[MEMORY_SENSOR_NUM];
    struct dms_node *node;
};

// `dev_num` is set by safety_ras_node_init and bounds the later register and unregister loops over
// devices as well as the checks in the two intake callbacks, so that step must run first.
static struct {
    u32 dev_num;
    struct memory_node nodes[MEMORY_NODE_MAX];
} g_memory_nodes_ctrl;

static int ddr_ops_init(struct dms_node *node)
{
    mem_debug("(node_name=%s)", node->node_name);
    return 0;
}

static void ddr_ops_exit(struct dms_node *node)
{
    mem_debug("(node_name=%s)", node->node_name);
}

static const struct dms_node_operations g_ddr_ops = {ddr_ops_init, ddr_ops_exit};

static struct dms_node g_node_table[MEMORY_NODE_MAX];
static struct dms_sensor_object_cfg g_ddr_sensor_table[MEMORY_NODE_MAX][MEMORY_SENSOR_NUM];

static void memory_fill_tables(void)
{
    u32 d;

    memset(g_node_table, 0, sizeof(g_node_table));
    memset(g_ddr_sensor_table, 0, sizeof(g_ddr_sensor_table));
    for (d = 0; d < MEMORY_NODE_FILLED; d++) {
        struct dms_node *n = &g_node_table[d];
        u32 s;

        n->node_type = MEMORY_NODE_TYPE;
        snprintf(n->node_name, sizeof(n->node_name), "ddr_%u", d);
        n->capacity = 1;
        n->permission = 1;
        n->node_id = d;
        n->ops = &g_ddr_ops;
        for (s = 0; s < MEMORY_SENSOR_NUM; s++) {
            struct dms_sensor_object_cfg *c = &g_ddr_sensor_table[d][s];

            c->sensor_type = s == 0 ? 12 : 194;
            strscpy(c->sensor_name, s == 0 ? "memory_0_0" : "mem_err_rec_0_0", sizeof(c->sensor_name));
            c->node_type = MEMORY_NODE_TYPE;
            c->scan_period = 300;
            c->enable = 1;
            c->scan = s == 0 ? hbm_unisolated_multi_ecc_event_scan : hbm_multi_ecc_fault_event_scan;
            // The device number goes in the upper 32 bits and a per-sensor constant in the lower:
            // device 1 gets 0x100000000 for its first sensor and 0x100010001 for its second.
            c->private_data = (u64)d << 32 | (s == 0 ? 0ULL : 0x10001ULL);
            c->assert_mask = 0x1fff;
            c->deassert_mask = 0xfdf;
        }
    }
}

static void memory_fault_event_free(struct sensor_event_queue *q)
{
    struct list_head *pos, *n;

    mutex_lock(&q->lock);
    list_for_each_safe(pos, n, &q->list) {
        list_del(pos);
        // Frees by the address of the list head, so the list head must be the first member of each
        // queued allocation. `n` already holds the next entry, so the walk survives the free.
        kfree(pos);
        q->count--;
    }
    mutex_unlock(&q->lock);
}

// Reads the device count straight into the shared state and links each device to its rows in the
// static tables. Three devices fail with -EINVAL although the arrays hold four, since row 2 is
// never filled. A count of zero passes, and the later loops over devices then do nothing. Nothing
// is allocated here, so the matching rollback has no work.
static int safety_ras_node_init(void)
{
    u32 d, i;
    int ret = devdrv_get_devnum(&g_memory_nodes_ctrl.dev_num);

    // The node and sensor tables describe MEMORY_NODE_FILLED devices.
    if (ret != 0 || g_memory_nodes_ctrl.dev_num > MEMORY_NODE_FILLED) {
        mem_err("Get dev_num failed. (ret=%d), (dev_num=%u)", ret, g_memory_nodes_ctrl.dev_num);
        return ret != 0 ? ret : -EINVAL;
    }
    mem_info("safety_ras dev num: %u", g_memory_nodes_ctrl.dev_num);
    memory_fill_tables();
    for (d = 0; d < g_memory_nodes_ctrl.dev_num; d++) {
        struct memory_node *m = &g_memory_nodes_ctrl.nodes[d];

        m->dev_id = d;
        m->sensor_num = MEMORY_SENSOR_NUM;
        m->sensors = g_ddr_sensor_table[d];
        m->node = &g_node_table[d];
        for (i = 0; i < MEMORY_SENSOR_NUM; i++) {
            m->queues[i].count = 0;
            INIT_LIST_HEAD(&m->queues[i].list);
            mutex_init(&m->queues[i].lock);
        }
    }
    return 0;
}

static int safety_ras_node_deinit(void)
{
    return 0;
}

// Registers the node first and then its sensors on it, and undoes both when a sensor fails.
// Sensors are removed by node, not one by one, so a single call takes back those already added.
static int memory_register_one_node(struct memory_node *m)
{
    u32 i;
    int ret = dms_register_dev_node(m->node);

    if (ret != 0) {
        mem_err("register dev_node failed. (ret=%d)", ret);
        return ret;
    }
    for (i = 0; i < m->sensor_num; i++) {
        ret = dms_sensor_register(m->node, &m->sensors[i]);
        if (ret != 0) {
            mem_err("register sensor failed. (sensor_idx=%u; ret=%d.)", i, ret);
            // At i == 0 no sensor has been added yet, so only the node is removed.
            if (i > 0)
                dms_sensor_node_unregister(m->node);
            dms_unregister_dev_node(m->node);
            return ret;
        }
    }
    return 0;
}

static void memory_unregister_one_node(struct memory_node *m)
{
    int ret;

    if (m == NULL) {
        mem_err("Invalid para, m_dev is NULL.");
        return;
    }
    // A failure is only logged, so the node is still unregistered when removing its sensors
    // failed.
    ret = dms_sensor_node_unregister(m->node);
    if (ret != 0)
        mem_warn("unregister sensor node failed, (ret=%d.)", ret);
    ret = dms_unregister_dev_node(m->node);
    if (ret != 0)
        mem_warn("unregister dev node failed, (ret=%d.)", ret);
}

static int safety_ras_node_register(void)
{
    u32 d;
    int ret;

    for (d = 0; d < g_memory_nodes_ctrl.dev_num; d++) {
        ret = memory_register_one_node(&g_memory_nodes_ctrl.nodes[d]);
        if (ret != 0) {
            mem_err("register one node failed. (dev_id=%d; sensor_id=%d; ret=%d)", (int)d, 0, ret);
            // The failed device has already undone its own part, so the undo starts one below it:
            // a failure at d = 1 unregisters only device 0, and a failure at d = 0 unregisters
            // nothing.
            while (d-- > 0)
                memory_unregister_one_node(&g_memory_nodes_ctrl.nodes[d]);
            return ret;
        }
    }
    return 0;
}

static int safety_ras_node_unregister(void)
{
    u32 d, i;

    for (d = 0; d < g_memory_nodes_ctrl.dev_num; d++) {
        struct memory_node *m = &g_memory_nodes_ctrl.nodes[d];

        (void)dms_sensor_node_unregister(m->node);
        (void)dms_unregister_dev_node(m->node);
        for (i = 0; i < MEMORY_SENSOR_NUM; i++)
            memory_fault_event_free(&m->queues[i]);
    }
    return 0;
}

// Runs the steps in table order and stops at the first failure. In the main table a failure of
// step 2, the mailbox registration, rolls back step 1 and then step 0, never step 2 itself, and
// returns step 2's code. The caller therefore has nothing to undo.
static int safety_ras_serial_call(const struct safety_ras_step *tbl, u32 len)
{
    u32 k, i;
    int ret;

    for (k = 0; k < len; k++) {
        ret = tbl[k].init();
        if (ret != 0) {
            for (i = k; i-- > 0;)
                (void)tbl[i].rollback();
            mem_err("serial call faild in step: %d, ret: %d", (int)k, ret);
            return ret;
        }
    }
    return 0;
}

// Rolls back each step from the last to the first without checking that it was started, so it may
// be called only after the whole table has succeeded.
static void safety_ras_serial_rbkcall(const struct safety_ras_step *tbl, u32 len)
{
    while (len-- > 0)
        (void)tbl[len].rollback();
}

// ---- mailbox intake ------------------------------------------------------------------
#define SAFETY_RAS_RPROC_ID 10U
#define SAFETY_RAS_MSG_WORDS 8UL
// The first four message bytes must be 7, 3, 0 and 4: command type, command, destination and
// source. Read as one little-endian word that is 0x04000307. Bytes 4 to 7 hold the exception id.
#define SAFETY_RAS_DEST_CPU 0U
#define SAFETY_RAS_SRC_CPU 4U
#define SAFETY_RAS_CMD_TYPE 7U
#define SAFETY_RAS_CMD 3U
#define SAFETY_RAS_DDR_UECC 0xa8193248U

// The notifier block is embedded so that the callback can get from the `nb` it is handed to the
// device number. An entry must stay in place while its block is registered, which the static array
// ensures.
struct safety_ras_ipc_info {
    u32 dev_id;
    struct notifier_block nb;
};
static struct safety_ras_ipc_info g_ipc_info[MEMORY_NODE_MAX];

// Only the first 8 bytes of the 8-word message are read.
static int safety_ras_ipc_private_handle(u32 dev_id, const u8 *msg)
{
    u32 exception_id;

    if (msg[2] != SAFETY_RAS_DEST_CPU) {
        mem_debug("dest cpuId(%u) not for ddr", msg[2]);
    } else if (msg[3] != SAFETY_RAS_SRC_CPU) {
        mem_debug("source cpuId(%u) not for ddr", msg[3]);
    } else if (msg[0] != SAFETY_RAS_CMD_TYPE) {
        mem_debug("ipc cmd_type. cmd type(%u) not for ddr", msg[0]);
    } else if (msg[1] != SAFETY_RAS_CMD) {
        mem_debug("ipc cmd. cmd(%u) not for ddr", msg[1]);
    } else {
        memcpy(&exception_id, msg + 4, sizeof(exception_id));
        if (exception_id == SAFETY_RAS_DDR_UECC) {
            mem_info("recve exception id(0x%x)", exception_id);
            // This call is made in the mailbox's receive context, so memory_failure_handle must
            // not sleep either.
            memory_failure_handle(dev_id);
        } else {
            mem_debug("exception id(0x%x) not for ddr uecc", exception_id);
        }
        return 0;
    }
    mem_debug("ipc msg check not for ddr");
    return 0;
}

// Called in the mailbox's receive context with (8, the 8 words): must not sleep.
static int safety_ras_ipc_callback(struct notifier_block *nb, unsigned long len, void *data)
{
    struct safety_ras_ipc_info *info;
    int ret;

    if (nb == NULL) {
        mem_err("nb is NULL");
        return 0;
    }
    if (data == NULL) {
        mem_err("data is NULL");
        return 0;
    }
    if (len != SAFETY_RAS_MSG_WORDS) {
        mem_err("The parameter is invailed. (len=%lu)", len);
        return 0;
    }
    info = container_of(nb, struct safety_ras_ipc_info, nb);
    if (info->dev_id >= g_memory_nodes_ctrl.dev_num) {
        mem_err("The device id is invalid. (dev_id=%d)", (int)info->dev_id);
        return 0;
    }
    ret = safety_ras_ipc_private_handle(info->dev_id, (const u8 *)data);
    if (ret != 0)
        mem_err("safety_ras_ipc_private_handle failed (ret=%d)", ret);
    // 1 is NOTIFY_OK and the 0 of the early returns is NOTIFY_DONE; neither asks a notifier chain
    // to stop. A message that was not for DDR also ends here with 1, since the private handler
    // returns 0 for it.
    return 1;
}

static int safety_ras_ipc_private_register(u32 dev_id, struct notifier_block *nb)
{
    return rproc_rx_register(dev_id, SAFETY_RAS_RPROC_ID, nb);
}

static int safety_ras_ipc_private_unregister(u32 dev_id, struct notifier_block *nb)
{
    return rproc_rx_unregister(dev_id, SAFETY_RAS_RPROC_ID, nb);
}

static int safety_ras_ipc_register(void)
{
    u32 d;
    int ret;

    for (d = 0; d < g_memory_nodes_ctrl.dev_num; d++) {
        // Set before registering, because a message may arrive as soon as the registration takes
        // effect and the callback reads `dev_id`.
        g_ipc_info[d].dev_id = d;
        memset(&g_ipc_info[d].nb, 0, sizeof(g_ipc_info[d].nb));
        g_ipc_info[d].nb.notifier_call = safety_ras_ipc_callback;
        ret = safety_ras_ipc_private_register(d, &g_ipc_info[d].nb);
        if (ret != 0) {
            mem_err("register mailbox fail. (dev_id=%u; ret=%d)", d, ret);
            while (d-- > 0)
                (void)safety_ras_ipc_private_unregister(d, &g_ipc_info[d].nb);
            return ret;
        }
    }
    return 0;
}

static int safety_ras_ipc_unregister(void)
{
    u32 d;
    int ret;

    for (d = 0; d < g_memory_nodes_ctrl.dev_num; d++) {
        // One failed release does not stop the others, and the step returns 0 regardless.
        ret = safety_ras_ipc_private_unregister(d, &g_ipc_info[d].nb);
        if (ret != 0)
            mem_err("release_ipc_source fail. (dev_id=%u; ret=%d)", d, ret);
    }
    return 0;
}

// ---- fault-record intake ---------------------------------------------------------------
// Node types taken from the fault collector (fpdc_types.cpp).
static void safety_ras_fpdc_private_handle(struct fpdc_fault_record *record)
{
    (void)record;
}

static void safety_ras_fpdc_callback(struct fpdc_fault_record *record)
{
    if (record == NULL) {
        mem_err("pdata is NULL");
        return;
    }
    if (record->chip_id >= g_memory_nodes_ctrl.dev_num) {
        mem_err("Invalid para. (pdata->chip_id=%u)", record->chip_id);
        return;
    }
    safety_ras_fpdc_private_handle(record);
}

static int safety_ras_fpdc_register(void)
{
    u32 k;
    int ret;

    // With a size of 0, as fpdc_types.cpp sets it, the loop does not run, the NULL type table is
    // never read and the step succeeds.
    for (k = 0; k < g_safety_ras_fpdc_size; k++) {
        ret = fpdc_register_fault_notifier(g_safety_ras_fpdc_type[k], safety_ras_fpdc_callback);
        if (ret != 0) {
            mem_err("fpdc register failed, (type=%d), (ret=%d)", (int)g_safety_ras_fpdc_type[k], ret);
            while (k-- > 0)
                (void)fpdc_unregister_fault_notifier(g_safety_ras_fpdc_type[k]);
            return ret;
        }
    }
    return 0;
}

static int safety_ras_fpdc_unregister(void)
{
    u32 k;
    int ret;

    for (k = 0; k < g_safety_ras_fpdc_size; k++) {
        ret = fpdc_unregister_fault_notifier(g_safety_ras_fpdc_type[k]);
        if (ret != 0)
            mem_warn("fpdc register failed, (type=%d), (ret=%d)", (int)g_safety_ras_fpdc_type[k], ret);
    }
    return 0;
}

// ---- private steps ------------------------------------------------------------------------
static const struct safety_ras_step g_init_call_tbl[] = {
    {memory_failure_pre_handle, memory_failure_post_handle},
};

// A chain within the chain: a failure here is returned to the outer call, which then rolls back
// the four steps before this one.
static int safety_ras_private_init(void)
{
    int ret = safety_ras_serial_call(g_init_call_tbl, ARRAY_SIZE(g_init_call_tbl));

    if (ret != 0)
        mem_err("safety_ras private init fail!");
    else
        mem_info("safety_ras private init success.");
    return ret;
}

static int safety_ras_private_deinit(void)
{
    safety_ras_serial_rbkcall(g_init_call_tbl, ARRAY_SIZE(g_init_call_tbl));
    return 0;
}

// The order matters: the first step sets the device count and the queues that later steps rely on.
// Rollback runs backwards, so the memory-failure handling is ended first, then the fault-record
// and mailbox intakes are unregistered, and the nodes go last.
static const struct safety_ras_step g_safety_ras_init_tbl[] = {
    {safety_ras_node_init, safety_ras_node_deinit},
    {safety_ras_node_register, safety_ras_node_unregister},
    {safety_ras_ipc_register, safety_ras_ipc_unregister},
    {safety_ras_fpdc_register, safety_ras_fpdc_unregister},
    {safety_ras_private_init, safety_ras_private_deinit},
};

// After a failure the caller must not call memory_safety_ras_exit, because the steps that had
// started are already rolled back. memory_init accordingly goes on to undo only the ECC part.
int memory_safety_ras_init(void)
{
    int ret = safety_ras_serial_call(g_safety_ras_init_tbl, ARRAY_SIZE(g_safety_ras_init_tbl));

    if (ret != 0)
        mem_err("safety_ras init fail!");
    else
        mem_info("safety_ras init success.");
    return ret;
}

void memory_safety_ras_exit(void)
{
    safety_ras_serial_rbkcall(g_safety_ras_init_tbl, ARRAY_SIZE(g_safety_ras_init_tbl));
}
