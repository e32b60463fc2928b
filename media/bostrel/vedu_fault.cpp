// Fault records of the encoder cores (see vedu_fault.h).
#include "vedu_fault.h"
#include "vedu_log.h"

#include <linux/kernel.h>
#include <linux/string.h>


namespace {


// Keeps a fault record per core and kind and turns the live ones into sensor events. Interrupt
// status and time-out results pass through observe, which either records a fault and restarts its
// countdown at 5 or lowers the countdown by one. Failed register read-backs go to a separate bit
// mask per core. The scans only read this state, so a fault is reported for as long as its
// countdown or mask bit lasts. Everything lives in arrays reached through vedu_fault_env, and
// vedu_fault_table_init must fill the table before anything is recorded.
struct kind_init {
    const char *name;
    u32 key, counter;
};
// Rows follow the order of vedu_fault_kind. The log key and the counter are separate numberings:
// kind 1 has key 2 and counter 1, kind 2 has key 1 and counter 2.
const kind_init kKinds[VEDU_FAULT_KINDS] = {
    {"Encode Error in VENC:buffer full", 0, 0},        {"Encode Error in VENC:ppfd dec error", 2, 1},
    {"VENC Service Timeout:timeout", 1, 2},            {"Encode Error in VENC:axi read bus error", 3, 3},
    {"Encode Error in VENC:axi write bus error", 4, 4},
};

// The position is the bit number in the read-back mask, so a name inserted in the middle would
// rename every later bit. Bit 26 is SC_VENC_ICG_EN.
const char *const kRegNames[VEDU_REG_NAMES] = {
    "SC_AWADDR_EXT", "SC_ARADDR_EXT", "SC_AWUSER_L", "SC_AWUSER_M", "SC_AWUSER_H", "SC_ARUSER_L", "SC_ARUSER_M",
    "SC_ARUSER_H",
    "SC_ATS_ARADDR_SRC00", "SC_ATS_ARADDR_LEN00", "SC_ATS_ARADDR_DES00", "SC_ATS_AWADDR_SRC00",
    "SC_ATS_AWADDR_LEN00", "SC_ATS_AWADDR_DES00",
    "SC_ATS_ARADDR_SRC01", "SC_ATS_ARADDR_LEN01", "SC_ATS_ARADDR_DES01", "SC_ATS_AWADDR_SRC01",
    "SC_ATS_AWADDR_LEN01", "SC_ATS_AWADDR_DES01",
    "SC_ATS_ARADDR_SRC02", "SC_ATS_ARADDR_LEN02", "SC_ATS_ARADDR_DES02", "SC_ATS_AWADDR_SRC02",
    "SC_ATS_AWADDR_LEN02", "SC_ATS_AWADDR_DES02",
    "SC_VENC_ICG_EN", "SC_VENC_ICG_DIS", "SC_VENC_RESET_REQ", "SC_VENC_RESET_DREQ", "VEDU_BUS_IDLE_REQ",
    "SCHE_PORT0_CLAMP_EN", "SCHE_PORT1_CLAMP_EN", "SCHE_PORT2_CLAMP_EN", "SCHE_PORT3_CLAMP_EN",
    "SCHE_PORT4_CLAMP_EN", "SCHE_PORT5_CLAMP_EN", "SCHE_PORT6_CLAMP_EN", "SCHE_PORT7_CLAMP_EN",
    "SC_AWUSER_0", "SC_ARUSER_0", "SC_AWUSER_2", "SC_ARUSER_2", "SC_AX_QOS_CFG_CTL", "SC_AR_QOS_CTL_BP_EN",
    "SC_AW_QOS_CTL_BP_EN", "SC_AR_TIMEOUT_VALUE", "SC_AR_TIMEOUT_MODE", "SC_AR_TIMEOUT_WINDOW",
    "SC_AR_TIMEOUT_NUM", "SC_AW_TIMEOUT_NUM", "SC_AW_TIMEOUT_VALUE", "SC_AW_TIMEOUT_MODE",
    "SC_AW_TIMEOUT_WINDOW",
};

u64 now_ms(const vedu_fault_env *e) { return e->now_ms ? e->now_ms(e->ctx) : 0; }

// The records are written from the interrupt path, the watchdog and the
// write-and-verify accesses and read by the device manager's scans without
// a lock: every field is one aligned store, and a scan may see a record
// between two of its updates.
template <typename T>
T ld(const T &x)
{
    // Relaxed order prevents torn values but orders nothing between fields, so readers must not
    // infer one field from another.
    return __atomic_load_n(&x, __ATOMIC_RELAXED);
}
template <typename T, typename V>
void st(T &x, V v)
{
    __atomic_store_n(&x, (T)v, __ATOMIC_RELAXED);
}

void record(const vedu_fault_env *e, u32 core, u32 kind, u32 value)
{
    st(e->state_reg[core][kind], value);
    vedu_fault_occur &f = e->table[core][kind];
    u64 count = ld(f.occur_count) + 1;
    // Must read the countdown before it is restarted below. A fault after two quiet observations
    // finds 3 and extends the run from 1 to 2; after five it finds 0 and the run starts again at
    // 1, while occur_count keeps growing.
    u64 in_row = ld(f.countdown) > 0 ? ld(f.occur_count_before_recover) + 1 : 1;
    u64 at = now_ms(e);
    st(f.occur_count, count);
    st(f.occur_count_before_recover, in_row);
    st(f.countdown, VEDU_FAULT_COUNTDOWN);
    st(f.timestamp, at);
    // The limiter silences only the log line; the record and the event counter are updated for
    // every fault.
    if (!e->log_allowed || e->log_allowed(e->ctx, core, f.log_key))
        vedu_logf(e, 3,
             "vedu_%u occur %s fault, timestamp:%llums occur_count:%llu occur_count_before_recover:%llu, "
             "int_err:0x%x",
             core, f.name, (unsigned long long)at, (unsigned long long)count, (unsigned long long)in_row, value);
    if (e->dot_update)
        e->dot_update(e->ctx, core, f.counter_id);
}

// Stops at zero, because an unsigned byte would wrap to 255 and bring the fault back to life.
void lower(const vedu_fault_env *e, u32 core, u32 kind)
{
    u8 &c = e->table[core][kind].countdown;
    u8 v = ld(c);
    if (v > 0)
        st(c, v - 1);
}

void observe(const vedu_fault_env *e, u32 core, u32 kind, bool occurred, u32 value)
{
    if (occurred)
        record(e, core, kind, value);
    else
        lower(e, core, kind);
}

int check_params(const vedu_fault_env *e, u32 core, const vedu_sensor_data *data)
{
    if (!data) {
        vedu_logf(e, 3, "null params.");
    } else if (core >= VEDU_FAULT_CORES) {
        vedu_logf(e, 3, "invalid vedu id %u.", core);
    } else {
        return 0;
    }
    vedu_logf(e, 3, "scan function params check failed.");
    return -22;
}

// Adds one event; the description carries " : 0x<value>" when `with_value`.
void add_event(const vedu_fault_env *e, vedu_sensor_data *d, u32 number, const char *desc, bool with_value, u32 value)
{
    // The count doubles as the index of the next free event, so a full record drops the new event
    // and leaves the earlier ones alone.
    if (d->count >= VEDU_SENSOR_MAX_EVENTS) {
        vedu_logf(e, 3, "venc RAS:event_count [%hhu]should be smaller than %d.", d->count, (int)VEDU_SENSOR_MAX_EVENTS);
        return;
    }
    vedu_sensor_event &ev = d->ev[d->count];
    ev.number = number;
    // The length is that of the whole 32-byte field, not of the text. Descriptions must be shorter
    // than the field, since the copy below uses their own length; "vedu abnormal" with eight hex
    // digits takes 26 characters.
    ev.length = sizeof(ev.desc);
    memset(ev.desc, 0, sizeof(ev.desc));
    size_t n = strlen(desc);
    memcpy(ev.desc, desc, n);
    if (with_value)
        snprintf(ev.desc + n, sizeof(ev.desc) - n, " : 0x%x", value);
    d->count++;
}

}  // namespace

// Also zeroes counts and countdowns, so running it again forgets all recorded faults.
void vedu_fault_table_init(vedu_fault_occur (*table)[VEDU_FAULT_KINDS])
{
    for (u32 c = 0; c < VEDU_FAULT_CORES; c++)
        for (u32 k = 0; k < VEDU_FAULT_KINDS; k++) {
            vedu_fault_occur &f = table[c][k];
            memset(&f, 0, sizeof(f));
            snprintf(f.name, sizeof(f.name), "%s", kKinds[k].name);
            f.log_key = kKinds[k].key;
            f.counter_id = kKinds[k].counter;
        }
}

const char *vedu_reg_name(u32 bit) { return bit < VEDU_REG_NAMES ? kRegNames[bit] : ""; }

void vedu_update_int_err_record(const vedu_fault_env *e, u32 core, u32 status)
{
    // Leaves before need_reset is written, so the previous answer stays in place.
    if (e->chip_type < 0) {
        vedu_logf(e, 3, "check function ckfn_sys_get_chip_type fail");
        return;
    }
    if (core >= VEDU_FAULT_CORES)
        return;
    bool b = e->chip_type == 5 || e->chip_type == 6;
    // The chip type decides what a bit means. Status 0x20 is an AXI write error on types 5 and 6
    // but a ppfd error elsewhere. Bit 6 passes the 0x74 mask and asks for a reset, yet belongs to
    // no kind.
    u32 err = status & (b ? 0x74u : 0x24u);
    st(e->need_reset[core], err != 0 ? 1u : 0u);
    // All four kinds are observed on every call, so a status without a kind's bit is what ages
    // that kind. The stored value is the whole masked status, not the single bit.
    observe(e, core, VEDU_KIND_BUF_FULL, err & (1u << 2), err);
    observe(e, core, VEDU_KIND_AXI_READ, b && (err & (1u << 4)), err);
    observe(e, core, VEDU_KIND_AXI_WRITE, b && (err & (1u << 5)), err);
    observe(e, core, VEDU_KIND_PPFD, !b && (err & (1u << 5)), err);
}

u32 vedu_is_need_reset_after_int_proc(const vedu_fault_env *e, u32 core)
{
    // Reading does not clear the flag; it holds until the next status update.
    return core < VEDU_FAULT_CORES ? ld(e->need_reset[core]) : 0;
}

u32 vedu_record_is_timeout(const vedu_fault_env *e, u32 core, u32 timed_out)
{
    // Only the exact value 1 counts as a time-out; any other value ages the record.
    if (core < VEDU_FAULT_CORES)
        observe(e, core, VEDU_KIND_TIMEOUT, timed_out == 1, 0);
    return 0;
}

void vedu_set_read_fault_info(const vedu_fault_env *e, u32 core, u32 bit, u32 occurred, u32 value)
{
    if (core >= VEDU_FAULT_CORES || bit >= 64)
        return;
    if (occurred == 1) {
        // The mask is shared by all registers of a core, so the change has to be one atomic step;
        // a separate load and store could lose a bit set in between.
        __atomic_fetch_or(&e->read_reg_info[core], 1ull << bit, __ATOMIC_RELAXED);
        vedu_logf(e, 3, "vedu_%u occur %s read back fail fault, actucl write in val is %d timestamp:%llums", core,
             vedu_reg_name(bit), (int)value, (unsigned long long)now_ms(e));
    } else {
        __atomic_fetch_and(&e->read_reg_info[core], ~(1ull << bit), __ATOMIC_RELAXED);
    }
}

u32 check_vedu_readback_is_occur(const vedu_fault_env *e, u32 core, u32 bit)
{
    if (core >= VEDU_FAULT_CORES || bit >= 64)
        return 0;
    return (ld(e->read_reg_info[core]) >> bit) & 1u;
}

u32 is_need_report(const vedu_fault_env *e, u32 core)
{
    return core < VEDU_FAULT_CORES && ld(e->read_reg_info[core]) != 0 ? 1u : 0u;
}

// Events are appended at data->count, so the caller must set the count beforehand. A full buffer
// is recorded but produces no event here.
int vedu_int_fault_event_scan(const vedu_fault_env *e, u32 core, vedu_sensor_data *data)
{
    if (int r = check_params(e, core, data))
        return r;
    const vedu_fault_occur *f = e->table[core];
    const u32 *sv = e->state_reg[core];
    if (ld(f[VEDU_KIND_TIMEOUT].countdown) > 0)
        add_event(e, data, 10, "vedu timeout err", false, 0);
    if (ld(f[VEDU_KIND_PPFD].countdown) > 0)
        add_event(e, data, 0, "vedu abnormal", true, ld(sv[VEDU_KIND_PPFD]));
    // Both bus errors share event number 9 and the write error wins. Status 0x30 on chip type 5
    // sets both kinds but yields one event, "vedu bus err : 0x30".
    if (ld(f[VEDU_KIND_AXI_WRITE].countdown) > 0)
        add_event(e, data, 9, "vedu bus err", true, ld(sv[VEDU_KIND_AXI_WRITE]));
    else if (ld(f[VEDU_KIND_AXI_READ].countdown) > 0)
        add_event(e, data, 9, "vedu bus err", true, ld(sv[VEDU_KIND_AXI_READ]));
    return 0;
}

int vedu_readback_fault_event_scan(const vedu_fault_env *e, u32 core, vedu_sensor_data *data)
{
    if (int r = check_params(e, core, data))
        return r;
    // One event stands for the whole mask, however many bits are set.
    if (ld(e->read_reg_info[core]) && data->count < VEDU_SENSOR_MAX_EVENTS)
        add_event(e, data, 6, "reg readback err", false, 0);
    return 0;
}
