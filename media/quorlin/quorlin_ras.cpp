// Fault records of the picture processor's cores, their device-management
// nodes and sensors, the safety report and, on chip type 3, the engine's
// capacity and frequency operations.
//
// After every task the channel layer hands the core's decoded interrupt
// status to slot 14: each of the six fault kinds is recorded (status 5,
// counters, time, a rate-limited line and a dot counter) or counted down
// by one. The device manager scans the pending kinds through the sensors
// registered per core; slot 15 reads a record out. The records are written
// from the completion path and read by the scans without a lock: every
// field is one aligned word, read and written whole.
#include <linux/module.h>
#include <linux/string.h>

#include "cadwenor.h"
#include "drv_abstract.h"
#include "kaspind_log.h"
#include "quorlin_internal.h"

// ---------------------------------------------------------------- tables
struct vpc_ras_kind_def {
    const char *name;
    u32 code;
    // Passed to log_suppression_get_need_print as the point that rate-limits this kind's log line,
    // so each kind is limited apart from the others.
    u32 rate_point;
    u32 dot;
    const char *event_text;
    // Serves twice: as the event id in sensor events and as bytes 14 and 15 of the safety message.
    u16 event_type;
    const char *subtype;  // kind 0 picks its subtype from the error word
    u8 severity;
};

// Indexed directly by kind, so the rows must stay in the order of the VPC_RAS_ constants; a row
// out of place would report one fault under another's name, code and event type.
static const struct vpc_ras_kind_def g_kind[VPC_RAS_KINDS] = {
    {"Function Error in VPC", 0x80DD8000u, 4, 4, "vpc func err", 0, NULL, 0xC0},
    {"Internal Config Error in VPC", 0x80DD8003u, 5, 3, "vpc conf err", 3, "cvdr_vp_wr_dropped", 0xC0},
    {"Single-bit ECC Error in VPC", 0x80DD8007u, 6, 1, "vpc sigecc err", 7, "ecc_err", 0xC0},
    {"Multi-bit ECC Error in VPC", 0x80DD8008u, 1, 2, "vpc multiecc err", 8, "ecc_multi_err", 0xC0},
    {"parity error", 0x80DD8005u, 2, 5, "vpc parity err", 5, "parity_error", 0xC0},
    {"CRC Error in VPC", 0x80DD8C01u, 3, 0, "vpc crc err", 1, "crc_err", 0xC6},
};

// Picks the text for the log line only. The caller must have checked the kind, because it indexes
// g_kind without a test here.
static const char *vpc_ras_subtype(u32 kind, u32 err_word)
{
    if (kind != VPC_RAS_FUNC)
        return g_kind[kind].subtype;
    // The first matching bit wins, in the order 8, 9, 1, 10. An error word of 0x202 has bits 9 and
    // 1 set and gives "cvdr_axi_rd_resp_err"; bit 1 is not reached.
    if (err_word & (1u << 8))
        return "cvdr_axi_wr_resp_err";
    if (err_word & (1u << 9))
        return "cvdr_axi_rd_resp_err";
    if (err_word & (1u << 1))
        return "rdma_axi_rd_resp_err";
    if (err_word & (1u << 10))
        return "s2p_even_width_err";
    // The fallback for every other function error word, including 0.
    return "cvdr_axi_wr_full";
}

// Words of the safety message by the core's full global id.
static const u32 g_safety_event[4][3] = {{9, 1, 8}, {9, 1, 9}, {10, 1, 8}, {10, 1, 9}};

// ---------------------------------------------------------------- fault records
struct vpc_ras_record {
    // Non-zero means the fault is pending. A fault sets it to VPC_RAS_PENDING and each later
    // update without that fault takes one off, so with a start of 5 the fifth such update brings
    // it to 0.
    u32 status;
    // Error word of the latest fault; vpc_ras_append_event prints it into the event text.
    u32 state_reg;
    u64 occur_count;
    // Faults seen since status was last 0, whereas occur_count keeps running until the records are
    // reset.
    u64 occur_since_recover;
    u64 timestamp_ms;
    // Changed only through its setter. On chip types 4, 5 and 6 a value of 1 lets the fault scan
    // clear the pending status.
    u32 reset_status;
    u32 is_report;
};

static struct vpc_ras_record g_ras[VPC_MAX_CORE][VPC_RAS_KINDS];

// The bounds test for g_ras, which also covers g_kind because both have VPC_RAS_KINDS entries.
// Both arguments are unsigned, so a negative number passed in becomes large and is refused.
static bool vpc_ras_bad(u32 core, u32 kind) { return core >= VPC_MAX_CORE || kind >= VPC_RAS_KINDS; }

// Fetches the clock through the shared function table and gives 0 when the table or its entry is
// absent, so a fault is still recorded then, with a time of 0.
static u64 vpc_now_ms(void)
{
    void **comm = vpc_comm_table();
    if (!comm || !comm[DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC])
        return 0;
    return ((decltype(&get_virtual_time_by_msec))comm[DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC])();
}

void vpc_ras_records_reset(void) { memset(g_ras, 0, sizeof(g_ras)); }

// One word of a record, read or written whole; a bad index reads 0 and
// writes nothing.
static u32 ras_word(u32 core, u32 kind, u32 vpc_ras_record::*f)
{
    // The member pointer picks the field, so the getters share one bounds check and one READ_ONCE.
    // A result of 0 may therefore mean either a stored 0 or a bad index.
    return vpc_ras_bad(core, kind) ? 0 : READ_ONCE(g_ras[core][kind].*f);
}
static void ras_word_set(u32 core, u32 kind, u32 vpc_ras_record::*f, u32 v)
{
    if (!vpc_ras_bad(core, kind))
        WRITE_ONCE(g_ras[core][kind].*f, v);
}

u32 vpc_get_vpu_ras_status(u32 core, u32 kind) { return ras_word(core, kind, &vpc_ras_record::status); }
EXPORT_SYMBOL(vpc_get_vpu_ras_status);

void vpc_decrease_vpu_ras_status_count(u32 core, u32 kind)
{
    if (vpc_ras_bad(core, kind))
        return;
    u32 s = READ_ONCE(g_ras[core][kind].status);
    // Stops at 0; without the test the unsigned count would wrap to a huge value and the fault
    // would look pending for good.
    if (s)
        WRITE_ONCE(g_ras[core][kind].status, s - 1);
}
EXPORT_SYMBOL(vpc_decrease_vpu_ras_status_count);

void vpc_clear_vpu_ras_status_count(u32 core, u32 kind) { ras_word_set(core, kind, &vpc_ras_record::status, 0); }
EXPORT_SYMBOL(vpc_clear_vpu_ras_status_count);

u32 vpc_get_state_reg_val(u32 core, u32 kind) { return ras_word(core, kind, &vpc_ras_record::state_reg); }
EXPORT_SYMBOL(vpc_get_state_reg_val);
void vpc_set_state_reg_val(u32 core, u32 kind, u32 value) { ras_word_set(core, kind, &vpc_ras_record::state_reg, value); }
EXPORT_SYMBOL(vpc_set_state_reg_val);
u32 vpc_get_vpu_reset_status(u32 core, u32 kind) { return ras_word(core, kind, &vpc_ras_record::reset_status); }
EXPORT_SYMBOL(vpc_get_vpu_reset_status);
void vpc_set_vpu_reset_status(u32 core, u32 kind, u32 value)
{
    ras_word_set(core, kind, &vpc_ras_record::reset_status, value);
}
EXPORT_SYMBOL(vpc_set_vpu_reset_status);
void vpc_set_vpu_ras_is_report(u32 core, u32 kind) { ras_word_set(core, kind, &vpc_ras_record::is_report, 1); }
EXPORT_SYMBOL(vpc_set_vpu_ras_is_report);
void vpc_clear_vpu_ras_is_report(u32 core, u32 kind) { ras_word_set(core, kind, &vpc_ras_record::is_report, 0); }
EXPORT_SYMBOL(vpc_clear_vpu_ras_is_report);

// Unlike the other getters it does not answer 0 for a bad index: 2 lets the caller tell that case
// from the stored 0 and 1.
u32 vpc_get_vpu_ras_is_report(u32 core, u32 kind)
{
    if (vpc_ras_bad(core, kind)) {
        VPC_LOG(3, "vpu_id (%u) or err_id (%u) is wrong", core, kind);
        return 2;
    }
    return READ_ONCE(g_ras[core][kind].is_report);
}
EXPORT_SYMBOL(vpc_get_vpu_ras_is_report);

// Writes the whole record for one occurrence, then logs it if the rate limit allows. The counters
// and the dot move on every call, even when the line is suppressed.
void vpc_record_ras_fault(u32 core, u32 kind, u32 err_word)
{
    if (vpc_ras_bad(core, kind)) {
        VPC_LOG(3, "get ras fault info fail. vpu_idx:%u err_idx:%u", core, kind);
        return;
    }
    struct vpc_ras_record *r = &g_ras[core][kind];
    const struct vpc_ras_kind_def *k = &g_kind[kind];
    u64 now = vpc_now_ms();
    WRITE_ONCE(r->state_reg, err_word);
    WRITE_ONCE(r->timestamp_ms, now);
    u64 count = READ_ONCE(r->occur_count) + 1;
    WRITE_ONCE(r->occur_count, count);
    // Must run before status is set again below, since a status of 0 is what marks a recovery.
    // Fault, one fault-free update, fault gives 2 here; if status has run down to 0 in between,
    // the second fault gives 1, while occur_count is 2 both times.
    u64 since = READ_ONCE(r->status) ? READ_ONCE(r->occur_since_recover) + 1 : 1;
    WRITE_ONCE(r->occur_since_recover, since);
    WRITE_ONCE(r->status, VPC_RAS_PENDING);
    if (log_suppression_get_need_print(QM_ID_VPC_HW, core, k->rate_point, 0, 5))
        VPC_LOG(3,
                "vpc_%u occur %s fault, fault code:%#x, %s:%#x timestamp:%llums occur_count:%llu "
                "occur_count_before_recover:%llu.",
                core, k->name, k->code, vpc_ras_subtype(kind, err_word), err_word, (unsigned long long)now,
                (unsigned long long)count, (unsigned long long)since);
    // Outside the rate-limit test on purpose of counting: the dot counts every fault, not every
    // printed line.
    dvpp_dot_update(QM_ID_VPC_HW, core, k->dot);
}
EXPORT_SYMBOL(vpc_record_ras_fault);

// The kinds in the order the status is walked: CRC, single-bit ECC,
// multi-bit ECC, configuration, function.
static const u32 g_update_order[] = {VPC_RAS_CRC, VPC_RAS_SIG_ECC, VPC_RAS_MULTI_ECC, VPC_RAS_CONF, VPC_RAS_FUNC};

static void vpc_hal_update_ras_status(u32 core, const struct vpc_int_status *st)
{
    if (!st) {
        VPC_LOG(3, "vpu_status is NULL");
        return;
    }
    if (core >= VPC_MAX_CORE) {
        VPC_LOG(3, "vpu_id %u should be smaller than %u", core, VPC_MAX_CORE);
        return;
    }
    u32 record = 0;
    // Fills a mask with one bit per kind, tested below as 1 << kind. It starts at 0, so a status
    // that names no fault counts down every kind in the list.
    vpc_hal_ras_kinds(st, &record);
    // Parity is not in g_update_order, so this walk neither records it nor counts it down; its
    // record changes through the exported functions. All kinds recorded in one pass store the same
    // error word.
    for (u32 kind : g_update_order) {
        if (record & (1u << kind))
            vpc_record_ras_fault(core, kind, st->err_word);
        else
            vpc_decrease_vpu_ras_status_count(core, kind);
    }
}

// Gives 0 even when the core or the status pointer was refused; the refusal shows only in the log.
s32 vpc_drv_update_vpu_ras_status(u32 core, const struct vpc_int_status *st)
{
    vpc_hal_update_ras_status(core, st);
    return 0;
}

// Joins the fixed data of the kind with the live counters. On -1 the caller's structure is left
// untouched. The name points into the static table and must not be freed.
s32 vpc_get_ras_fault_info(u32 core, u32 kind, struct vpc_ras_fault_info *info)
{
    if (!info || vpc_ras_bad(core, kind))
        return -1;
    const struct vpc_ras_record *r = &g_ras[core][kind];
    // The words are read one after another without a lock, so a fault recorded in the meantime can
    // leave old and new values side by side in the copy.
    info->status = READ_ONCE(r->status);
    info->rate_point = g_kind[kind].rate_point;
    info->dot = g_kind[kind].dot;
    info->fault_code = g_kind[kind].code;
    info->name = g_kind[kind].name;
    info->occur_count = READ_ONCE(r->occur_count);
    info->occur_count_before_recover = READ_ONCE(r->occur_since_recover);
    info->timestamp_ms = READ_ONCE(r->timestamp_ms);
    return 0;
}
EXPORT_SYMBOL(vpc_get_ras_fault_info);

s32 vpc_drv_get_ras_fault_info(u32 core, u32 kind, struct vpc_ras_fault_info *info)
{
    return vpc_get_ras_fault_info(core, kind, info);
}

// ---------------------------------------------------------------- device-management nodes
enum { VPC_SENSOR_EXT = 0, VPC_SENSOR_FAULT = 1, VPC_SENSOR_CRC = 2, VPC_SENSORS = 3 };
#define VPC_DMS_NODES (VPC_MAX_DEV * VPC_DMS_NODES_PER_DEV)

static struct dms_node g_vpc_dms_node[VPC_DMS_NODES];
static struct dms_sensor_object_cfg g_vpc_sensor[VPC_DMS_NODES][VPC_SENSORS];
// What was registered of each node (bit 0 the node, bit 1 its sensors).
static u32 g_vpc_dms_done[VPC_DMS_NODES];
// Set to 1 only after a full registration; vpc_hal_un_register_dms does nothing without it.
static u32 g_vpc_dms_registered;

static u32 vpc_node_owner(const struct dms_node *n)
{
    u32 v;
    // The owner device id is reached by byte offset, at the place where vpc_fill_node puts it.
    // Copying the bytes avoids any demand on the alignment of that offset.
    memcpy(&v, (const u8 *)n + VPC_DMS_OWNER_OFF, sizeof(v));
    return v;
}

static int vpc_dev_node_ops_init(struct dms_node *node)
{
    VPC_LOG(6, "Init ras dev node(%s)", node ? node->node_name : "");
    return 0;
}

static void vpc_dev_node_ops_uninit(struct dms_node *node) { VPC_LOG(6, "Uninit ras dev node(%s)", node ? node->node_name : ""); }

// One table shared by all nodes. The three NULL entries are the capacity and power operations,
// which vpc_hal_dms_freq_adj_init fills in on chip type 3 and the deinit empties again.
static struct vpc_dms_node_ops g_vpc_node_ops = {vpc_dev_node_ops_init, vpc_dev_node_ops_uninit, NULL, NULL, NULL};

// The manager reads its init and uninit from the front of the table.
static_assert(offsetof(struct vpc_dms_node_ops, init) == offsetof(struct dms_node_operations, init), "node init");
static_assert(offsetof(struct vpc_dms_node_ops, uninit) == offsetof(struct dms_node_operations, uninit),
              "node uninit");

const struct vpc_dms_node_ops *vpc_hal_get_dms_node_operations(void) { return &g_vpc_node_ops; }
EXPORT_SYMBOL(vpc_hal_get_dms_node_operations);

// ---------------------------------------------------------------- frequency (chip type 3)
static osal_mutex_t g_freq_mutex;
// Remembers that the mutex was initialised, so the deinit destroys it only then and at most once
// per init.
static u32 g_freq_mutex_made;
static u32 g_freq_level;
// Stays 0 until the level has been read from the low-power manager or set successfully; until then
// g_freq_level is only its starting value.
static u32 g_freq_level_read;

// Gate for all three chip type 3 operations. The null test has to come first, since the owner is
// read from inside the node.
static int vpc_check_dms_para(const struct dms_node *node)
{
    if (!node) {
        VPC_LOG(3, "Input device ptr is null.");
        return -1;
    }
    u32 owner = vpc_node_owner(node);
    if (owner > 1) {
        VPC_LOG(3, "Invalid owner_devid, (devid=%d, node_type=0x%x).", (int)owner, node->node_type);
        return -1;
    }
    if (node->node_type != VPC_DMS_NODE_TYPE) {
        VPC_LOG(3, "Invalid node type, (devid=%d, node_type=0x%x).", (int)owner, node->node_type);
        return -1;
    }
    if (node->node_id >= g_vpc_limited_num) {
        VPC_LOG(3, "Invalid node id, (devid=%d, node_id=%d).", (int)owner, (int)node->node_id);
        return -1;
    }
    return 0;
}

static int vpc_hal_get_capacity(struct dms_node *node, u64 *capacity)
{
    if (!capacity) {
        VPC_LOG(3, "Input buf ptr is null.");
        return -1;
    }
    // The result is written only after this check passes, so a refused call leaves the caller's
    // capacity as it was. Errors here are -1, not the -22 of the power operations.
    int r = vpc_check_dms_para(node);
    if (r != 0) {
        VPC_LOG(3, "vpc_check_dms_parafail.ret=%d).", r);
        return r;
    }
    *capacity = 2;
    return 0;
}

// The buffer checks shared by both power-information operations: 0 or -22.
static int vpc_power_info_check(struct dms_node *node, void *buf, u32 size)
{
    if (!buf) {
        VPC_LOG(3, "Input buf ptr is null.");
        return -22;
    }
    // The buffer holds exactly two 32-bit words: word 0 is the operation type, used by the set
    // only, and word 1 is the frequency level.
    if (size != 8) {
        VPC_LOG(3, "Input size is invalid, (size=%u).", size);
        return -22;
    }
    int r = vpc_check_dms_para(node);
    if (r != 0) {
        VPC_LOG(3, "vpc_check_dms_parafail.ret=%d).", r);
        // The node check answers -1; it is turned into -22 so that both power operations report
        // bad arguments with one code.
        return -22;
    }
    return 0;
}

// The index counts 32-bit words, so index 1 writes bytes 4 to 7. The copy also works when the
// buffer is not aligned to four bytes.
static void vpc_put_u32(void *buf, u32 idx, u32 v) { memcpy((u8 *)buf + 4 * idx, &v, 4); }
static u32 vpc_get_u32(const void *buf, u32 idx)
{
    u32 v;
    memcpy(&v, (const u8 *)buf + 4 * idx, 4);
    return v;
}

static int vpc_hal_get_power_info(struct dms_node *node, void *buf, u32 size)
{
    int r = vpc_power_info_check(node, buf, size);
    if (r != 0)
        return r;
    // Held across the query as well, so concurrent first readers wait and then use the remembered
    // level instead of asking again.
    osal_mutex_lock(&g_freq_mutex);
    if (!g_freq_level_read) {
        u64 t0 = osal_asm_get_clock();
        u32 level = 0;
        r = drval_lpm_freqscaling_get_curr_freq_gear(vpc_node_owner(node), VPC_LPM_ENGINE, &level);
        // On failure g_freq_level_read stays 0, so the next call asks the manager again, and the
        // buffer is not written.
        if (r != 0) {
            osal_mutex_unlock(&g_freq_mutex);
            VPC_LOG(3, "lpm_freqscaling_get_curr_freq_gear failed, (ret=%d).", r);
            return r;
        }
        u64 cost = osal_asm_get_clock() - t0;
        g_freq_level = level;
        g_freq_level_read = 1;
        VPC_LOG(6, "get vpc freqs_level:%u , call lpm cost:%llu ns).", level, (unsigned long long)cost);
        VPC_LOG(6, "get vpc freqs success, cost=%llu ns).", (unsigned long long)cost);
    }
    // Only word 1 is written; word 0 keeps what the caller put there.
    vpc_put_u32(buf, 1, g_freq_level);
    osal_mutex_unlock(&g_freq_mutex);
    return 0;
}

static int vpc_hal_set_power_info(struct dms_node *node, void *buf, u32 size)
{
    int r = vpc_power_info_check(node, buf, size);
    if (r != 0)
        return r;
    u32 op = vpc_get_u32(buf, 0), level = vpc_get_u32(buf, 1);
    if (op != 0) {
        VPC_LOG(3, "Invalid op_type, (op_type=%u).", op);
        return -22;
    }
    // The time-out table knows levels 0 and 1 only: a higher level is
    // refused here, before the low-power manager changes the clock, so a
    // refused write leaves the clock and the remembered level as they were.
    if (level >= 2) {
        VPC_LOG(3, "Invalid freqs level, (level=%u).", level);
        return -22;
    }
    u32 dev = vpc_node_owner(node);
    osal_mutex_lock(&g_freq_mutex);
    u32 last = g_freq_level;
    osal_mutex_unlock(&g_freq_mutex);
    // Asking for the remembered level counts as success and touches neither the clock nor the
    // time-out table.
    if (level == last) {
        VPC_LOG(4, "Repeat config vpc freqscaling, (dev_id=%u, freqs_level=%u).", dev, level);
        return 0;
    }
    u64 t0 = osal_asm_get_clock();
    // Order matters from here on: the clock first, then the time-out table for the new level, and
    // only when both have succeeded the remembered level.
    r = drval_lpm_freqscaling_handle(dev, VPC_LPM_ENGINE, level);
    if (r != 0) {
        VPC_LOG(3, "vpc lpm freqscaling proc fail. (dev_id=%u, ret=%d).", dev, r);
        return r;
    }
    u64 cost = osal_asm_get_clock() - t0;
    if (vpc_update_timeout_table(level) != 0) {
        VPC_LOG(3, "vpc lpm freqscaling proc fail. (dev_id=%u, ret=%d).", dev, -22);
        return -22;
    }
    osal_mutex_lock(&g_freq_mutex);
    g_freq_level = level;
    // The level is now known, so the next read answers from memory without asking the manager.
    g_freq_level_read = 1;
    osal_mutex_unlock(&g_freq_mutex);
    vpc_drv_reset_qos_allow_reg(level);
    VPC_LOG(6, "set vpc freqs_level:%u, call lpm cost:%llu ns).", level, (unsigned long long)cost);
    VPC_LOG(6, "set vpc node_id%d freqs success, cost=%llu ns).", (int)node->node_id,
            (unsigned long long)(osal_asm_get_clock() - t0));
    return 0;
}

// The QoS-allow registers are not modelled; a core that is powered off is
// only reported, under its power lock as a powered one would be set.
void vpc_drv_reset_qos_allow_reg(u32 value)
{
    (void)value;
    for (u32 c = 0; c < g_vpc_limited_num && c < VPC_MAX_CORE; c++) {
        unsigned long flags;
        // Each core's power lock is taken and released within its own turn, so no two of them are
        // held at once by this loop.
        vpc_power_lock(c, &flags);
        if (vpc_power_state(c) == 0)
            VPC_LOG(4, "vpc_%u, clock is closed, can't set qos regs!", c);
        vpc_power_unlock(c, &flags);
    }
}

static int vpc_hal_dms_freq_adj_init(void)
{
    // Other chip types succeed with nothing done: the three operations stay NULL and the mutex is
    // never made.
    if (vpc_chip_type() != 3)
        return 0;
    // The mutex has to exist before the operations are put in the table, because both power
    // operations lock it.
    int r = osal_mutex_init(&g_freq_mutex);
    if (r != 0) {
        VPC_LOG(3, "vpc dms freq mutes init failed.ret:%d", r);
        return r;
    }
    g_freq_mutex_made = 1;
    g_freq_level = 0;
    g_freq_level_read = 0;
    g_vpc_node_ops.get_capacity = vpc_hal_get_capacity;
    g_vpc_node_ops.set_power_info = vpc_hal_set_power_info;
    g_vpc_node_ops.get_power_info = vpc_hal_get_power_info;
    return 0;
}

static void vpc_hal_dms_freq_adj_deinit(void)
{
    // The operations leave the table before the mutex they use is destroyed. Running this when the
    // init did nothing is harmless, as the pointers are already NULL and the flag is 0.
    g_vpc_node_ops.get_capacity = NULL;
    g_vpc_node_ops.set_power_info = NULL;
    g_vpc_node_ops.get_power_info = NULL;
    if (g_freq_mutex_made)
        osal_mutex_destroy(&g_freq_mutex);
    g_freq_mutex_made = 0;
}

// ---------------------------------------------------------------- sensor scans
static int vpc_ras_check_params(u32 dev, u32 node, const struct dms_sensor_event_data *data)
{
    if (!data) {
        VPC_LOG(3, "VPC RAS: Null params.");
        return -1;
    }
    if (dev >= VPC_MAX_DEV) {
        VPC_LOG(3, "VPC RAS: device_id [%u] should be smaller than %u.", dev, VPC_MAX_DEV);
        return -1;
    }
    if (node >= VPC_DMS_NODE_CHECK_MAX) {
        VPC_LOG(3, "VPC RAS:node_id [%u]should be smaller than %u.", node, VPC_DMS_NODE_CHECK_MAX);
        return -1;
    }
    // An append writes at index event_count, so a full list must be refused before the first one.
    // This vouches for a single free entry only.
    if (data->event_count >= DMS_MAX_EVENT_NUM) {
        VPC_LOG(3, "VPC RAS:event_count [%hhu]should be smaller than %d.", data->event_count,
                (int)DMS_MAX_EVENT_NUM);
        return -1;
    }
    return 0;
}

// Appends the kind's event with its stored error word: 0 or -22.
static int vpc_ras_append_event(u32 core, u32 kind, struct dms_sensor_event_data *data)
{
    struct dms_sensor_event_entry e;
    memset(&e, 0, sizeof(e));
    e.event_id = g_kind[kind].event_type;
    e.data_size = DMS_EVENT_DATA_LEN;
    size_t len = strnlen(g_kind[kind].event_text, DMS_EVENT_DATA_LEN);
    memcpy(e.event_data, g_kind[kind].event_text, len);
    // Puts the stored error word after the text: CRC with a word of 0x10 gives "vpc crc err :
    // 0x10".
    int n = snprintf(e.event_data + len, DMS_EVENT_DATA_LEN - len, " : 0x%x", vpc_get_state_reg_val(core, kind));
    // snprintf returns the length it needed, so a value equal to or above the room left means the
    // text was cut, and the event is dropped.
    if (n < 0 || (size_t)n >= DMS_EVENT_DATA_LEN - len) {
        VPC_LOG(3, "update describe section failed.");
        return -22;
    }
    memcpy(&data->sensor_data[data->event_count], &e, sizeof(e));
    data->event_count++;
    return 0;
}

// The core a fault or CRC scan names (device in the high half of the
// private word, node in the low half), after the parameter check: false
// when the check refuses it.
static bool vpc_scan_core(u64 priv, const struct dms_sensor_event_data *data, u32 *core)
{
    // Reverses the packing done in vpc_fill_node: 0x100000002 is device 1, node 2, which becomes
    // core 2 + VPC_MAX_CORE_PER_DEV.
    u32 dev = (u32)(priv >> 32), node = (u32)priv;
    if (vpc_ras_check_params(dev, node, data) != 0) {
        VPC_LOG(3, "vpc ras parameter check failed");
        return false;
    }
    *core = node + dev * VPC_MAX_CORE_PER_DEV;
    return true;
}

// Adds one event per pending kind, CRC excepted, which has its own sensor. Reading does not lower
// the status, so a fault shows up in every scan until the updates count it down or it is cleared.
int vpc_ras_falut_event_scan(u64 priv, struct dms_sensor_event_data *data)
{
    u32 core;
    if (!vpc_scan_core(priv, data, &core))
        return -22;
    bool pending = false;
    for (u32 k = VPC_RAS_FUNC; k <= VPC_RAS_PARITY; k++)
        pending = pending || vpc_get_vpu_ras_status(core, k) != 0;
    if (!pending)
        return 0;
    u32 chip = vpc_chip_type();
    // Parity is reported on chip types 2 and 3 only; elsewhere a pending parity fault gets past
    // the test above but adds no event.
    u32 last = chip == 2 || chip == 3 ? VPC_RAS_PARITY : VPC_RAS_MULTI_ECC;
    for (u32 k = VPC_RAS_FUNC; k <= last; k++) {
        if (!vpc_get_vpu_ras_status(core, k))
            continue;
        // Tested on every round because each append uses up an entry. A full list ends the loop
        // but still reaches the clearing step below, and the scan returns 0.
        if (data->event_count >= DMS_MAX_EVENT_NUM) {
            VPC_LOG(3, "VPC RAS: event queue is full.");
            break;
        }
        if (vpc_ras_append_event(core, k, data) != 0)
            return -22;
    }
    // Comes after the events are added, so a kind whose reset status is 1 is still reported by
    // this scan before its pending status is cleared.
    if (chip == 4 || chip == 5 || chip == 6)
        for (u32 k = VPC_RAS_FUNC; k <= VPC_RAS_MULTI_ECC; k++)
            if (vpc_get_vpu_reset_status(core, k) == 1)
                vpc_clear_vpu_ras_status_count(core, k);
    return 0;
}
EXPORT_SYMBOL(vpc_ras_falut_event_scan);

int vpc_ras_falut_crc_event_scan(u64 priv, struct dms_sensor_event_data *data)
{
    u32 core;
    if (!vpc_scan_core(priv, data, &core))
        return -22;
    // No test for a full list is needed: the parameter check left room for one event and at most
    // one is added.
    if (vpc_get_vpu_ras_status(core, VPC_RAS_CRC) && vpc_ras_append_event(core, VPC_RAS_CRC, data) != 0)
        return -22;
    return 0;
}
EXPORT_SYMBOL(vpc_ras_falut_crc_event_scan);

// Checks its arguments and adds no event. Only the low half of the private word is used, and it is
// compared with the number of cores in use.
int vpc_readback_fault_event_scan(u64 priv, struct dms_sensor_event_data *data)
{
    u32 node = (u32)priv;
    if (node >= g_vpc_limited_num || !data) {
        if (node >= g_vpc_limited_num)
            VPC_LOG(3, "invalid vpu id %u.", node);
        else
            VPC_LOG(3, "null params of dms_sensor_event_data.");
        VPC_LOG(3, "scan function params check failed.");
        return -22;
    }
    return 0;
}
EXPORT_SYMBOL(vpc_readback_fault_event_scan);

// ---------------------------------------------------------------- safety report
#define VPC_SAFETY_MSG_LEN 28u

// Notifies the sensor for every kind and then, from single-bit ECC upward, also sends the safety
// message. Function and configuration faults end after the notification.
s32 vpc_report_safety(u32 node, u32 kind, u32 value)
{
    if (node >= VPC_DMS_NODE_CHECK_MAX) {
        VPC_LOG(3, "VPC RAS:node_id [%u]should be smaller than %u.", node, VPC_DMS_NODE_CHECK_MAX);
        return -1;
    }
    // The kind indexes the tables below: one outside them is refused.
    if (kind >= VPC_RAS_KINDS) {
        VPC_LOG(3, "vpu_id (%u) or err_id (%u) is wrong", node, kind);
        return -22;
    }
    struct dms_sensor_object_cfg *s = &g_vpc_sensor[node][kind == VPC_RAS_CRC ? VPC_SENSOR_CRC : VPC_SENSOR_FAULT];
    // A refused notification ends the report with the manager's own code, and no safety message
    // goes out.
    int r = drval_dms_sensor_event_notify(vpc_node_owner(&g_vpc_dms_node[node]), s);
    if (r != 0)
        return r;
    if (kind < VPC_RAS_SIG_ECC)
        return 0;
    u32 gid = g_vpc_core[node].global_id_full;
    // The id selects a row of g_safety_event, which has four, so 4 and above must be refused
    // before the copy below.
    if (gid > 3) {
        VPC_LOG(3, "vpc%u global_id:%u is invalided, should be [0,3]", node, gid);
        VPC_LOG(3, "Vpc Safety Msg Construct Failed.");
        return -22;
    }
    u8 msg[VPC_SAFETY_MSG_LEN];
    memset(msg, 0, sizeof(msg));
    // Copies three 32-bit words into bytes 0 to 11: id 2 gives 10, 1, 8. Bytes 22 to 27 are not
    // assigned below and keep the 0 from the memset.
    memcpy(msg, g_safety_event[gid], 12);
    u16 type = g_kind[kind].event_type;
    msg[12] = VPC_DMS_NODE_TYPE;
    msg[13] = g_kind[kind].severity;
    memcpy(msg + 14, &type, 2);
    msg[16] = 0;
    msg[17] = (u8)node;
    msg[18] = VPC_DMS_NODE_TYPE;
    msg[19] = (u8)node;
    msg[20] = type == 6 ? 1 : 2;
    // Only the low byte fits: a value of 0x1FF is sent as 0xFF.
    msg[21] = (u8)value;
    drval_drvfault_send_safety_info_to_sils(1, msg);
    return 0;
}
EXPORT_SYMBOL(vpc_report_safety);

// ---------------------------------------------------------------- registration
static void vpc_fill_node(u32 dev, u32 n)
{
    // Each device owns a fixed block of VPC_DMS_NODES_PER_DEV slots, so the index does not shift
    // when fewer nodes are in use.
    u32 idx = dev * VPC_DMS_NODES_PER_DEV + n;
    struct dms_node *node = &g_vpc_dms_node[idx];
    memset(node, 0, sizeof(*node));
    node->node_type = VPC_DMS_NODE_TYPE;
    snprintf(node->node_name, DMS_NODE_NAME_LEN, "VPC_%u", idx);
    memcpy((u8 *)node + VPC_DMS_OWNER_OFF, &dev, sizeof(dev));
    node->capacity = 1;
    node->permission = 1;
    node->node_id = idx;
    // The cast relies on init and uninit having the same offsets in both structures, which the
    // static_asserts above enforce.
    node->ops = (const struct dms_node_operations *)&g_vpc_node_ops;
    static const struct {
        u8 type;
        u32 assert_mask, deassert_mask;
        dms_sensor_scan_fn scan;
    } kinds[VPC_SENSORS] = {
        {0xC4, 0x0FFF, 0xFFFF, vpc_readback_fault_event_scan},
        {0xC0, 0x0FFF, 0xFFBF, vpc_ras_falut_event_scan},
        {0xC6, 0x0FFF, 0xFFFF, vpc_ras_falut_crc_event_scan},
    };
    // The same k picks the row in kinds and the slot in g_vpc_sensor, so the rows must follow the
    // VPC_SENSOR_ order: readback, fault, CRC.
    for (u32 k = 0; k < VPC_SENSORS; k++) {
        struct dms_sensor_object_cfg *s = &g_vpc_sensor[idx][k];
        memset(s, 0, sizeof(*s));
        s->sensor_type = kinds[k].type;
        memcpy(s->sensor_name, node->node_name, DMS_NODE_NAME_LEN);
        s->node_type = 111;
        s->scan_period = 100;
        s->enable = 1;
        s->scan = kinds[k].scan;
        // Widened before the shift, because shifting a 32-bit value by 32 is undefined. The low
        // half is the node within the device, not idx.
        s->private_data = ((u64)dev << 32) | n;
        s->assert_mask = kinds[k].assert_mask;
        s->deassert_mask = kinds[k].deassert_mask;
    }
}

static void vpc_dms_undo_node(u32 idx)
{
    // Releases in the reverse of registration, sensors before their node. Results are ignored so
    // the remaining steps still run, and the cleared marks make a second call do nothing.
    if (g_vpc_dms_done[idx] & 2)
        (void)drval_dms_sensor_node_unregister(&g_vpc_dms_node[idx]);
    if (g_vpc_dms_done[idx] & 1)
        (void)drval_dms_unregister_dev_node(&g_vpc_dms_node[idx]);
    g_vpc_dms_done[idx] = 0;
}

static void vpc_dms_undo_all(void)
{
    // The test decrements an unsigned counter, so the body sees VPC_DMS_NODES - 1 down to 0 and
    // the loop ends without an index below zero.
    for (u32 i = VPC_DMS_NODES; i-- > 0;)
        vpc_dms_undo_node(i);
}

static u32 vpc_dms_nodes_per_dev(void)
{
    u32 devs = vpc_dev_num();
    // Avoids a division by zero; with no devices nothing is registered.
    if (devs == 0)
        return 0;
    // Rounds down: 5 cores on 2 devices give 2 nodes each, before the cap below.
    u32 n = g_vpc_limited_num / devs;
    return n < VPC_DMS_NODES_PER_DEV ? n : VPC_DMS_NODES_PER_DEV;
}

int vpc_hal_register_dms(void)
{
    // Runs before any node is registered, so the shared operations table is complete when the
    // manager first receives it. If it fails there is nothing to undo.
    int r = vpc_hal_dms_freq_adj_init();
    if (r != 0) {
        VPC_LOG(3, "vpc dms freq adjust init failed.ret:%d", r);
        return r;
    }
    memset(g_vpc_dms_done, 0, sizeof(g_vpc_dms_done));
    u32 chip = vpc_chip_type(), per = vpc_dms_nodes_per_dev();
    bool ext = chip == 2 || chip == 3 || chip == 6;
    for (u32 d = 0; d < vpc_dev_num() && d < VPC_MAX_DEV; d++)
        for (u32 n = 0; n < per; n++) {
            u32 idx = d * VPC_DMS_NODES_PER_DEV + n;
            vpc_fill_node(d, n);
            // The node and sensor slots are filled even without support, and vpc_report_safety
            // reads them. The skipped registration is not an error: the function still returns 0.
            if (!drval_check_ras_dms_support())
                continue;
            r = drval_dms_register_dev_node(&g_vpc_dms_node[idx]);
            if (r != 0) {
                VPC_LOG(3, "Register vpc dev node to dms failed. dev_id:%u core_id:%u ret:%d", d, n, r);
                // This node's mark is still 0, so the undo passes over it and releases only the
                // earlier ones.
                goto fail;
            }
            g_vpc_dms_done[idx] = 1;
            // The readback sensor is registered on chip types 2, 3 and 6 only; the others start at
            // the fault sensor.
            for (u32 k = ext ? VPC_SENSOR_EXT : VPC_SENSOR_FAULT; k < VPC_SENSORS; k++) {
                // A sensor registered before a refusal is released with the node's sensors.
                g_vpc_dms_done[idx] |= 2;
                r = drval_dms_sensor_register(&g_vpc_dms_node[idx], &g_vpc_sensor[idx][k]);
                if (r != 0) {
                    VPC_LOG(3, "Register vpc sensor to dms failed. dev_id:%u core_id:%u ret:%d", d, n, r);
                    goto fail;
                }
            }
        }
    g_vpc_dms_registered = 1;
    return 0;
fail:
    vpc_dms_undo_all();
    vpc_hal_dms_freq_adj_deinit();
    return r;
}

void vpc_hal_un_register_dms(void)
{
    // Makes a second call, or one after a failed registration that already undid its work, do
    // nothing.
    if (g_vpc_dms_registered != 1)
        return;
    // The nodes go first, because their power operations use the mutex that the next call
    // destroys.
    vpc_dms_undo_all();
    vpc_hal_dms_freq_adj_deinit();
    g_vpc_dms_registered = 0;
}
