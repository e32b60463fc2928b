// Fault handling of the JPEG decoder cores: per-core fault records fed by
// the decoder after each picture, a device node and a sensor per core for
// the device manager, and faults another processor reports through the
// common module, answered by power-cycling the named cores and a reply
// through the inter-core messaging.
#include <linux/delay.h>

#include <initializer_list>

#include <linux/kallsyms.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "cadwenor.h"
#include "kaspind.h"
#include "kaspind_fault.h"
#include "mestral.h"
#include "ulvaris.h"
#include "vestrom.h"
#include "zelbrin.h"

// The two fault slots that the scan reports. They are the second index into the per-core tables,
// so both must stay below JPEGD_RAS_EVENTS or the accessors turn them away.
#define EV_TIMEOUT 4u
#define EV_BUS 3u
// With the sleep below, a core that keeps failing holds the worker for at least 20 * 10 = 200 ms
// before recover() gives up.
#define RECOVERY_TRIES 20
#define RECOVERY_SLEEP_MS 10
#define REPLY_WORDS 7u
#define REPLY_TRIES 3u

// These three tables share one index order, [core][event], with cores numbered across all devices.
// They are accessed without a lock, through READ_ONCE and WRITE_ONCE on single words.
static u32 g_jpegd_state_reg[JPEGD_MAX_CORES][JPEGD_RAS_EVENTS];
static u32 g_jpegd_ras_event_count[JPEGD_MAX_CORES][JPEGD_RAS_EVENTS];
// 1 after a successful power cycle, 0 after a failed one. On chip types 4 and 5 a 1 lets the scan
// drop the matching count.
static u32 g_jpegd_reset_status[JPEGD_MAX_CORES][JPEGD_RAS_EVENTS];

struct jpegd_event_type {
    u32 node_type, six, event_id, zero;
    char name[32];
    u8 sensor_type, event_code;
};
// Indexed by the kind argument of jpegd_ras_fill_one_dms_data: 0 for a timeout, 1 for a bus error.
static const struct jpegd_event_type g_jpegd_event_type[2] = {
    {105, 6, 0x80D3800Au, 0, "jpegd timeout", 0xC0, 10},
    {105, 6, 0x80D38009u, 0, "jpegd bus err", 0xC0, 9},
};

static struct dms_node g_jpegd_dev_node_table[JPEGD_MAX_CORES];
static struct dms_sensor_object_cfg g_jpegd_sensor_object_cfg_table[JPEGD_MAX_CORES];

// One queued notification. It belongs to g_msg_list while linked; whoever unlinks it has to free
// it.
struct jpegd_fault_msg {
    u16 header[4];
    u32 dev_id;
    u32 bitmap;
    struct list_head link;
};
static LIST_HEAD(g_msg_list);
// Guards g_msg_list alone. It is taken with interrupts disabled, and it is dropped before a
// message is processed because recovery sleeps.
static spinlock_t g_send_msg_spin_lock;
static osal_work_t g_osal_work;
// Tells jpegd_fault_flush that the worker may still be handling a message that is already off the
// list.
static atomic_t g_work_busy;

// ---------------------------------------------------------------- accessors
u32 jpegd_check_support_ras(void)
{
    u32 t = jpegd_chip_type();
    return t == 0 || t == 4 || t == 5;
}

// Common bounds check for the accessors. Out-of-range writes are dropped and out-of-range reads
// give 0, which a caller can't tell from a stored 0.
static bool bad(u32 core, u32 index) { return core >= JPEGD_MAX_CORES || index >= JPEGD_RAS_EVENTS; }

void jpegd_set_state_reg_val(u32 core, u32 index, u32 value)
{
    if (!bad(core, index))
        WRITE_ONCE(g_jpegd_state_reg[core][index], value);
}
u32 jpegd_get_state_reg_val(u32 core, u32 index) { return bad(core, index) ? 0 : READ_ONCE(g_jpegd_state_reg[core][index]); }
u32 jpegd_get_ras_event_count(u32 core, u32 index)
{
    return bad(core, index) ? 0 : READ_ONCE(g_jpegd_ras_event_count[core][index]);
}
// The reset status and clear functions take (index, core), while the state and count functions
// take (core, index). Both arguments are u32, so the compiler won't catch a swap.
u32 jpegd_get_vpu_reset_status(u32 index, u32 core)
{
    return bad(core, index) ? 0 : READ_ONCE(g_jpegd_reset_status[core][index]);
}
void jpegd_set_vpu_reset_status(u32 index, u32 core, u32 value)
{
    if (!bad(core, index))
        WRITE_ONCE(g_jpegd_reset_status[core][index], value);
}
// Works on chip types 4 and 5, where a count goes once the core has been reset. On type 0 this
// does nothing, and finished pictures wear the count down instead.
void jpegd_clear_ras_err_record(u32 index, u32 core)
{
    u32 t = jpegd_chip_type();
    if (bad(core, index) || (t != 4 && t != 5))
        return;
    if (READ_ONCE(g_jpegd_ras_event_count[core][index]))
        WRITE_ONCE(g_jpegd_ras_event_count[core][index], 0);
}

// Milliseconds from the common module, looked up at run time. It gives 0 when the module or its
// entry is absent, which is harmless here as the value just goes into a log line.
static u64 now_ms(void)
{
    void **comm = (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM);
    if (!comm || !comm[DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC])
        return 0;
    return ((decltype(&get_virtual_time_by_msec))comm[DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC])();
}

void jpegd_update_ras_err_record(u32 type, u32 core)
{
    if (!jpegd_check_support_ras())
        return;
    if (core >= JPEGD_MAX_CORES) {
        JPEGD_LOG(3, "vpu_id %d is invalid, it should be in [0, %d).", (int)core, (int)JPEGD_MAX_CORES);
        return;
    }
    if (type == JPEGD_INT_BUS_ERR) {
        // The count is set to 5, not raised by 5, so repeated bus errors don't pile up. On chip
        // type 0 five finished pictures then bring it back to 0: 5, 4, 3, 2, 1, 0. Until then each
        // scan reports the fault again.
        WRITE_ONCE(g_jpegd_ras_event_count[core][EV_BUS], 5);
        JPEGD_LOG(3, "jpegd_%d occur decode bus err fault, timestamp:%llums", (int)core, (unsigned long long)now_ms());
    } else if (type == JPEGD_INT_FINISH && jpegd_chip_type() == 0) {
        // The test for more than 0 keeps the unsigned count from wrapping round to a huge value,
        // which the scan would report as a fault.
        for (u32 i : {EV_TIMEOUT, EV_BUS})
            if (READ_ONCE(g_jpegd_ras_event_count[core][i]) > 0)
                WRITE_ONCE(g_jpegd_ras_event_count[core][i], READ_ONCE(g_jpegd_ras_event_count[core][i]) - 1);
    }
}

// ---------------------------------------------------------------- device manager
static int jpegd_dev_node_ops_init(struct dms_node *node)
{
    if (!node) {
        JPEGD_LOG(6, "Init ras dev node, dev node is null.");
        return (int)0xFFFFFFFF;
    }
    JPEGD_LOG(6, "Init ras dev node(%s)", node->node_name);
    return 0;
}
static void jpegd_dev_node_ops_uninit(struct dms_node *node)
{
    if (!node)
        JPEGD_LOG(6, "Uninit ras dev node, dev node is null.");
    else
        JPEGD_LOG(6, "Uninit ras dev node(%s)", node->node_name);
}
static const struct dms_node_operations g_jpegd_dev_node_ops = {jpegd_dev_node_ops_init, jpegd_dev_node_ops_uninit};

// Appends one event to the caller's data at position event_count, so two calls in one scan fill
// neighbouring entries. The text is the event name followed by the recorded state register: a bus
// error with value 0x10 reads "jpegd bus err : 0x10".
static s32 jpegd_ras_fill_one_dms_data(u32 core, u32 index, u32 kind, struct dms_sensor_event_data *data)
{
    // Without this check a full table would be written past its end.
    if (data->event_count >= DMS_MAX_EVENT_NUM) {
        JPEGD_LOG(3, "JPEGD RAS:event_count [%hhu]should be smaller than %d.", data->event_count,
                  (int)DMS_MAX_EVENT_NUM);
        return -1;
    }
    struct dms_sensor_event_entry *e = &data->sensor_data[data->event_count];
    const struct jpegd_event_type *t = &g_jpegd_event_type[kind];
    e->event_id = t->event_id;
    e->data_size = DMS_EVENT_DATA_LEN;
    memcpy(e->event_data, t->name, DMS_EVENT_DATA_LEN);
    size_t len = strnlen(t->name, DMS_EVENT_DATA_LEN);
    int n = snprintf(e->event_data + len, DMS_EVENT_DATA_LEN - len, " : 0x%x", jpegd_get_state_reg_val(core, index));
    data->event_count++;
    // snprintf returns the length it wanted to write, so a result equal to or above the remaining
    // space means the text was cut short.
    if (n < 0 || (size_t)n >= DMS_EVENT_DATA_LEN - len) {
        JPEGD_LOG(3, "snprintf_s failed, size = %u, len = %u.", DMS_EVENT_DATA_LEN, (u32)len);
        JPEGD_LOG(3, "update describe section failed.");
        return -1;
    }
    return 0;
}

// Sensor callback: turns the nonzero counts of one core into events. It returns 0 also when there
// is nothing to report, and -22 for bad arguments or when an event could not be filled in.
int jpegd_ras_falut_event_scan(u64 core64, struct dms_sensor_event_data *data)
{
    u32 core = (u32)core64;
    // The range is checked on the full 64-bit value, not on the truncated one: 0x100000000 would
    // become core 0 after the cast and pass.
    if (!data || core64 >= (u64)jpegd_cores_per_device() * g_device_num) {
        if (!data)
            JPEGD_LOG(3, "null params.");
        else
            JPEGD_LOG(3, "invalid dev id %u.", core);
        JPEGD_LOG(3, "params check failed.");
        return -22;
    }
    s32 r = 0;
    // Both counts are read once up front, so the test and the logged number agree even if the
    // decoder changes them meanwhile.
    u32 c4 = jpegd_get_ras_event_count(core, EV_TIMEOUT), c3 = jpegd_get_ras_event_count(core, EV_BUS);
    if (c4) {
        r |= jpegd_ras_fill_one_dms_data(core, EV_TIMEOUT, 0, data);
        JPEGD_LOG(7, "receive dev id %u ras error, cnt %u.", core, c4);
    }
    if (c3) {
        r |= jpegd_ras_fill_one_dms_data(core, EV_BUS, 1, data);
        JPEGD_LOG(7, "receive dev id %u ras error, cnt %u.", core, c3);
    }
    // Leaving before the clearing below keeps the counts, so a fault that could not be reported is
    // tried again at the next scan.
    if (r)
        return -22;
    u32 t = jpegd_chip_type();
    // Clearing comes after the report, so a fault whose core has already been reset still reaches
    // the device manager before its count goes.
    if (t == 4 || t == 5)
        for (u32 i = 0; i < JPEGD_RAS_EVENTS; i++)
            if (jpegd_get_vpu_reset_status(i, core) == 1)
                jpegd_clear_ras_err_record(i, core);
    return 0;
}

// Device manager entry points, obtained with symbol_get so that this module loads without that
// manager. A non-NULL pointer holds a reference on the module providing it, which dms_put gives
// back.
static decltype(&dms_register_dev_node) g_reg_node;
static decltype(&dms_unregister_dev_node) g_unreg_node;
static decltype(&dms_sensor_register) g_reg_sensor;
static decltype(&dms_sensor_node_unregister) g_unreg_sensor;
// Per core, [0] is set once the node is registered and [1] once its sensor is. This lets a
// half-finished registration be undone exactly.
static bool g_registered[JPEGD_MAX_CORES][2];

// Each pointer is tested on its own because some lookups may have succeeded where others failed.
// Setting them to NULL makes a second call harmless.
static void dms_put(void)
{
    if (g_reg_node)
        symbol_put(dms_register_dev_node);
    if (g_unreg_node)
        symbol_put(dms_unregister_dev_node);
    if (g_reg_sensor)
        symbol_put(dms_sensor_register);
    if (g_unreg_sensor)
        symbol_put(dms_sensor_node_unregister);
    g_reg_node = NULL;
    g_unreg_node = NULL;
    g_reg_sensor = NULL;
    g_unreg_sensor = NULL;
}

// Serves both normal removal and the error paths of jpegd_dms_register. It can be called again,
// since the flags and pointers are cleared.
void jpegd_dms_unregister(void)
{
    for (u32 g = 0; g < JPEGD_MAX_CORES; g++) {
        // The sensor goes before the node it was registered on. The function pointers must still
        // be held here, so dms_put comes last.
        if (g_registered[g][1] && g_unreg_sensor)
            g_unreg_sensor(&g_jpegd_dev_node_table[g]);
        if (g_registered[g][0] && g_unreg_node)
            g_unreg_node(&g_jpegd_dev_node_table[g]);
        g_registered[g][0] = g_registered[g][1] = false;
    }
    dms_put();
}

// Without the device manager the cores are not reported; the module
// still works.
s32 jpegd_dms_register(void)
{
    g_reg_node = symbol_get(dms_register_dev_node);
    g_unreg_node = symbol_get(dms_unregister_dev_node);
    g_reg_sensor = symbol_get(dms_sensor_register);
    g_unreg_sensor = symbol_get(dms_sensor_node_unregister);
    // All four are required: registering without the means to unregister would leave the manager
    // with pointers into this module's tables after it is gone.
    if (!g_reg_node || !g_unreg_node || !g_reg_sensor || !g_unreg_sensor) {
        JPEGD_LOG(4, "device manager is absent, jpegd cores are not reported.");
        dms_put();
        return 0;
    }
    u32 n = jpegd_cores_per_device();
    for (u32 d = 0; d < g_device_num && d < JPEGD_MAX_DEV; d++)
        for (u32 c = 0; c < n; c++) {
            // Global core number. With 2 cores per device, core 1 of device 1 becomes 1 * 2 + 1 =
            // 3. The same number names the node and the sensor and is what the scan checks.
            u32 g = d * n + c;
            if (g >= JPEGD_MAX_CORES)
                break;
            struct dms_node *node = &g_jpegd_dev_node_table[g];
            memset(node, 0, sizeof(*node));
            node->node_type = 105;
            *(u32 *)((u8 *)node + 20) = g;
            snprintf(node->node_name, DMS_NODE_NAME_LEN, "JPEGD_%u", g);
            node->capacity = 1;
            node->permission = 1;
            node->node_id = d;
            node->ops = &g_jpegd_dev_node_ops;
            int r = g_reg_node(node);
            if (r != 0) {
                JPEGD_LOG(3, "register jpegd dev node to dms failed. dev_id:%u core_id:%u ret:%d", d, c, r);
                // Undoes the cores registered so far as well, so a failure leaves nothing behind.
                // This core's flag is not set yet, so its node is skipped.
                jpegd_dms_unregister();
                return r;
            }
            g_registered[g][0] = true;
            struct dms_sensor_object_cfg *s = &g_jpegd_sensor_object_cfg_table[g];
            memset(s, 0, sizeof(*s));
            s->sensor_type = 0xC0;
            snprintf(s->sensor_name, DMS_SENSOR_NAME_LEN, "JPEGD_SENSOR_%u", g);
            s->node_type = 111;
            s->scan_period = 100;
            s->enable = 1;
            s->scan = jpegd_ras_falut_event_scan;
            // The table index, which jpegd_ras_falut_event_scan expects as its core argument.
            s->private_data = g;
            s->assert_mask = 0xFFF;
            s->deassert_mask = 0xFBF;
            r = g_reg_sensor(node, s);
            if (r != 0) {
                JPEGD_LOG(3, "register jpegd sensor to dms failed. dev_id:%u core_id:%u ret:%d", d, c, r);
                // The node flag of this core is already set and its sensor flag is not, so the
                // cleanup takes back just the node.
                jpegd_dms_unregister();
                return r;
            }
            g_registered[g][1] = true;
        }
    return 0;
}

// ---------------------------------------------------------------- interrupt type and recovery
u32 jpegd_get_int_type(u32 core)
{
    struct jpegd_status st = {};
    if (jpegd_hal_read_regs(jpegd_hal_get_dec_base(core), &st) != 0) {
        JPEGD_LOG(3, "jpegd read regs failed!");
        return JPEGD_INT_FAILED;
    }
    if (st.decode_error) {
        JPEGD_LOG(3, "jpegd %u occur decode error", core);
        return JPEGD_INT_DEC_ERR;
    }
    if (st.cvdr_axi_rd_resp_err) {
        JPEGD_LOG(3, "jpegd %u occur read bus error", core);
        return JPEGD_INT_BUS_ERR;
    }
    if (st.cvdr_axi_wr_resp_err) {
        JPEGD_LOG(3, "jpegd %u occur write bus error", core);
        return JPEGD_INT_BUS_ERR;
    }
    if (st.overtime) {
        JPEGD_LOG(3, "jpegd %u occur overtime error", core);
        return JPEGD_INT_TIMEOUT;
    }
    if (st.finished) {
        JPEGD_LOG(7, "jpegd %u decode finished normally", core);
        return JPEGD_INT_FINISH;
    }
    if (st.overstream) {
        JPEGD_LOG(7, "jpegd %u occur overstream", core);
        return JPEGD_INT_OVERSTREAM;
    }
    JPEGD_LOG(7, "jpegd %u occur decode fail", core);
    return JPEGD_INT_FAILED;
}

// One complete power cycle: the driver-level power goes off first and comes on last, around the
// common module's down and up. It stops at the first failing step without undoing the earlier
// ones, so the core may be left without power; a retry starts again from the top.
s32 jpegd_ras_fault_recovery(u32 core)
{
    void **comm = (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM);
    auto down = comm ? (int (*)(u32))comm[DVPP_COMM_JPEGD_POWER_DOWN] : NULL;
    auto up = comm ? (int (*)(u32))comm[DVPP_COMM_JPEGD_POWER_UP] : NULL;
    s32 r = jpegd_hal_power_ctrl(core, 0);
    if (r != 0) {
        JPEGD_LOG(3, "vpu id %u jpegd_drv_power_down failed !", core);
        return r;
    }
    // A missing common module or table entry counts as a failure of this step.
    r = down ? down(core) : -1;
    if (r != 0) {
        JPEGD_LOG(3, "vpu id %u jpegd_hal_subctrl_power_down failed !", core);
        return r;
    }
    r = up ? up(core) : -1;
    if (r != 0) {
        JPEGD_LOG(3, "vpu id %u jpegd_hal_subctrl_power_up failed !", core);
        return r;
    }
    r = jpegd_hal_power_ctrl(core, 1);
    if (r != 0) {
        JPEGD_LOG(3, "vpu id %u jpegd_drv_power_up failed !", core);
        return r;
    }
    return 0;
}

// A core is taken from the scheduler while it is power-cycled, so no
// picture is started on it meanwhile, and given back afterwards.
static s32 recover(u32 dev, u32 core)
{
    void **ch = (void **)cmpi_get_module_func_by_id(QM_ID_CHNL);
    auto disable = ch ? (s32(*)(struct chnl_ctx *, u32))ch[CHNL_DISABLE_VPU] : NULL;
    auto enable = ch ? (s32(*)(struct chnl_ctx *, u32))ch[CHNL_ENABLE_VPU] : NULL;
    struct chnl_ctx *h = (struct chnl_ctx *)jpegd_chnl_handle(dev);
    // Remembers whether the disable call succeeded, so that the enable below is made just for a
    // core that was really taken here. The power cycle itself does not depend on it.
    bool taken = h && disable && enable && disable(h, core) == 0;
    s32 r = -1;
    for (int i = 0; i < RECOVERY_TRIES; i++) {
        r = jpegd_ras_fault_recovery(core);
        if (r == 0)
            break;
        msleep(RECOVERY_SLEEP_MS);
    }
    if (taken)
        (void)enable(h, core);
    return r;
}

// The notification's core bit map numbers the device's usable core
// positions; the result numbers the device's cores consecutively over
// the usable ones.
static u64 get_real_jpegd_core_bit(u32 dev, u32 bitmap, const struct sys_core_usable_info *u)
{
    (void)dev;
    u64 out = 0;
    u32 unusable = 0;
    // Example with total 4, mask 1101 and bitmap 1100 in binary: position 1 is unusable, so
    // position 2 becomes bit 1 and position 3 becomes bit 2, giving 110. A flagged position that
    // is not usable is dropped.
    for (u32 p = 0; p < u->total && p < 64; p++) {
        if (!(u->mask >> p & 1)) {
            unusable++;
            continue;
        }
        // The bitmap has 32 bits, and shifting a u32 by 32 or more is undefined, hence the extra
        // limit. Later positions can't be flagged.
        if (p < 32 && (bitmap >> p & 1))
            out |= 1ull << (p - unusable);
    }
    JPEGD_LOG(7, "real_core_bit:%llu", (unsigned long long)out);
    return out;
}

// Resets the cores named in one notification. It returns -1 when the usable-core information can't
// be had; a core that fails to recover is logged and the loop goes on, so 0 does not mean that
// every reset worked.
static s32 jpegd_fm_vpu_process(u32 dev, u32 bitmap, u32 reason)
{
    auto usable = (int (*)(u32, struct sys_core_usable_info *))NULL;
    void **sys = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
    if (sys)
        usable = (int (*)(u32, struct sys_core_usable_info *))sys[SYS_GET_CORE_USABLE_INFO];
    struct sys_core_usable_info u = {};
    if (!usable || usable(1, &u) != 0) {
        JPEGD_LOG(3, "get vpu core usable info failed.");
        return -1;
    }
    u64 bits = get_real_jpegd_core_bit(dev, bitmap, &u);
    u32 n = jpegd_cores_per_device();
    for (u32 i = 0; i < u.usable && i < 64 && i < n; i++) {
        if (!(bits >> i & 1))
            continue;
        u32 core = dev * n + i;
        if (core >= JPEGD_MAX_CORES)
            break;
        // For these two reasons the core is reset whatever its registers say, and no fault is
        // recorded.
        if (reason == 15 || reason == 27) {
            (void)recover(dev, core);
            JPEGD_LOG(3, "app exit reset vpu_id %llu.", (unsigned long long)core);
            continue;
        }
        // Status and debug output are taken before recover(), since a power cycle can wipe the
        // registers that show what went wrong.
        u32 t = jpegd_get_int_type(core);
        // A core that reports a normal finish is left running and is not reset.
        if (t == JPEGD_INT_FINISH)
            continue;
        (void)jpegd_drv_output_debug_info(core);
        jpegd_update_ras_err_record(t, core);
        if (recover(dev, core) == 0) {
            jpegd_set_vpu_reset_status(t, core, 1);
            JPEGD_LOG(6, "vpu id %u reset success!", core);
        } else {
            jpegd_set_vpu_reset_status(t, core, 0);
            JPEGD_LOG(3, "vpu id %u reset failed!", core);
        }
    }
    return 0;
}

// The reply: 2C 72 20 00 01 04, the notification's four header words,
// zero to 28 bytes.
static void build_reply(const struct jpegd_fault_msg *m, u32 *words)
{
    // A byte array is used because the copied header starts at offset 6, which is not word
    // aligned. Its 8 bytes fill 6 to 13, and the initializer leaves 14 to 27 zero.
    u8 b[REPLY_WORDS * 4] = {0x2C, 0x72, 0x20, 0x00, 0x01, 0x04};
    memcpy(b + 6, m->header, 8);
    memcpy(words, b, sizeof(b));
}

// Worker: takes messages one at a time until the list is empty, so one run can serve several
// notifications. Each one is processed, answered and freed. The reply goes out even if processing
// failed, and its contents don't show the difference.
static void jpegd_send_icm_msg(osal_work_t *)
{
    // Holds the messaging module in place for the whole run. If it is absent, the cores are still
    // reset and just the reply fails.
    auto send = symbol_get(icm_msg_send_async);
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&g_send_msg_spin_lock, flags);
        struct jpegd_fault_msg *m = list_empty(&g_msg_list) ? NULL : list_first_entry(&g_msg_list, struct jpegd_fault_msg, link);
        // Once unlinked, the message belongs to this function alone and can be used without the
        // lock.
        if (m)
            list_del(&m->link);
        spin_unlock_irqrestore(&g_send_msg_spin_lock, flags);
        if (!m)
            break;
        // The fourth 16-bit header word serves as the reason code.
        if (jpegd_fm_vpu_process(m->dev_id, m->bitmap, m->header[3]) != 0)
            JPEGD_LOG(3, "jpegd fm vpu process fail");
        // The reply is built before the record goes.
        u32 words[REPLY_WORDS];
        build_reply(m, words);
        // The device number goes in the upper 16 bits: device 1 gives 65536 + 6 = 65542 on chip
        // type 4 and 65536 + 14 = 65550 on the others.
        u32 chan = m->dev_id * 65536u + (jpegd_chip_type() == 4 ? 6u : 14u);
        kfree(m);
        bool sent = false;
        // Up to three attempts, made back to back. After the third failure the reply is dropped
        // and the next message is taken.
        for (u32 k = 0; k < REPLY_TRIES && !sent; k++) {
            int r = send ? send(chan, words, REPLY_WORDS) : -22;
            if (r == 0)
                sent = true;
            else
                JPEGD_LOG(3, "jpegd send icm_msg failed, count = %u!", k);
        }
        if (sent)
            JPEGD_LOG(6, "jpegd send icm_msg success!");
    }
    if (send)
        symbol_put(icm_msg_send_async);
    atomic_set(&g_work_busy, 0);
}

// Callback for the common module. It just queues the notification, because the reset sleeps and
// the caller may not be able to. GFP_ATOMIC fits the same limit. It returns 0 once queued and
// 0xFFFFFFFF when memory runs out, in which case nothing is reset or answered.
u32 jpegd_fault_manager(u32 dev_id, u64 header, u32 bitmap)
{
    JPEGD_LOG(3, "device_id:%u, jpegd error core bit map is %u", dev_id, bitmap);
    struct jpegd_fault_msg *m = (struct jpegd_fault_msg *)kzalloc(sizeof(*m), GFP_ATOMIC);
    if (!m) {
        JPEGD_LOG(3, "osal_kmalloc failed!");
        return 0xFFFFFFFFu;
    }
    // Splits the 64-bit header into four 16-bit words in memory order. On a little-endian machine
    // header[3] is the top word, so 0x000F000000000000 yields reason 15.
    memcpy(m->header, &header, sizeof(m->header));
    m->dev_id = dev_id;
    m->bitmap = bitmap;
    unsigned long flags;
    spin_lock_irqsave(&g_send_msg_spin_lock, flags);
    // Queued before the work is scheduled, so the worker finds the message when it runs; adding at
    // the tail keeps the order of arrival.
    list_add_tail(&m->link, &g_msg_list);
    spin_unlock_irqrestore(&g_send_msg_spin_lock, flags);
    atomic_set(&g_work_busy, 1);
    osal_schedule_work(&g_osal_work);
    return 0;
}

// Waits for queued notifications to be handled, polling about every millisecond. It sleeps, so it
// needs process context, and it gives up after 100000 rounds without telling the caller.
void jpegd_fault_flush(void)
{
    for (int i = 0; i < 100000; i++) {
        unsigned long flags;
        spin_lock_irqsave(&g_send_msg_spin_lock, flags);
        bool empty = list_empty(&g_msg_list);
        spin_unlock_irqrestore(&g_send_msg_spin_lock, flags);
        // An empty list is not enough: the worker unlinks a message before it resets the cores and
        // replies.
        if (empty && !atomic_read(&g_work_busy))
            return;
        msleep(1);
    }
}

// The work, lock and list are made ready before the callback is registered, since a notification
// may come in as soon as it is.
s32 jpegd_register_fault_handle(void)
{
    if (osal_init_work(&g_osal_work, jpegd_send_icm_msg) != 0) {
        JPEGD_LOG(3, "osal_init_work failed!");
        return -1;
    }
    spin_lock_init(&g_send_msg_spin_lock);
    INIT_LIST_HEAD(&g_msg_list);
    atomic_set(&g_work_busy, 0);
    dvpp_comm_register_fault_handle(DVPP_FAULT_SRC_JPEGD, jpegd_fault_manager);
    return 0;
}

s32 jpegd_unregister_fault_handle(void)
{
    // Order matters: first the source of new messages is cut off, then the worker is stopped, and
    // then whatever it left on the list is freed. Stopping the worker first would let a late
    // notification schedule it again.
    dvpp_comm_unregister_fault_handle(DVPP_FAULT_SRC_JPEGD);
    osal_cancel_work_sync(&g_osal_work);
    unsigned long flags;
    spin_lock_irqsave(&g_send_msg_spin_lock, flags);
    while (!list_empty(&g_msg_list)) {
        struct jpegd_fault_msg *m = list_first_entry(&g_msg_list, struct jpegd_fault_msg, link);
        list_del(&m->link);
        kfree(m);
    }
    spin_unlock_irqrestore(&g_send_msg_spin_lock, flags);
    osal_destroy_work(&g_osal_work);
    return 0;
}

#ifdef VESTROM_TEST_SEAM
// Exported in test builds, so that another module can plant state values and reset results, send a
// notification, wait for it and read the counts.
EXPORT_SYMBOL(jpegd_set_state_reg_val);
EXPORT_SYMBOL(jpegd_get_ras_event_count);
EXPORT_SYMBOL(jpegd_set_vpu_reset_status);
EXPORT_SYMBOL(jpegd_get_vpu_reset_status);
EXPORT_SYMBOL(jpegd_ras_falut_event_scan);
EXPORT_SYMBOL(jpegd_fault_manager);
EXPORT_SYMBOL(jpegd_fault_flush);
EXPORT_SYMBOL(jpegd_ras_fault_recovery);
#endif
