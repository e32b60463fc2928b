// Power, clock, reset and isolation sequences of the encoder cores (see
// vedu_power.h). Every wait is a busy delay: the sequences run under the
// core's clock lock.
#include "vedu_power.h"
#include "vedu_log.h"

#include <linux/delay.h>
#include <linux/io.h>
#include <linux/kernel.h>

namespace {

void __iomem *reg(u64 base, u32 off) { return (u8 __iomem *)(uintptr_t)base + off; }
u32 rd(u64 base, u32 off) { return readl(reg(base, off)); }
void wr(u64 base, u32 off, u32 v) { writel(v, reg(base, off)); }


// Successful accesses come here too, with occurred 0, so a fault bit left by an earlier failure is
// cleared by the next good access to the same thing.
void fault(const vedu_power_env *e, u32 core, u32 bit, u32 occurred, u32 value)
{
    if (e->set_read_fault)
        e->set_read_fault(e->ctx, core, bit, occurred, value);
}

void marker(const vedu_power_env *e, u32 pm, u32 stage, u32 core, u32 step)
{
    if (pm == 1 && e->marker)
        e->marker(e->ctx, stage, core, step);
}

bool chip_b(const vedu_power_env *e) { return e->chip_type == 5 || e->chip_type == 6; }

// Each core owns a four-bit field in the reset registers. Core index 2 gives 7 << 8 = 0x700, or 1
// << 8 = 0x100 on chip types 5 and 6. The modulo keeps the shift below the width of the word.
u32 reset_mask(const vedu_power_env *e, u32 core)
{
    return (chip_b(e) ? 1u : 7u) << ((4 * e->addr[core].idx_in_subsys) % 32);
}

// Up to 100 reads 1 us apart until `ok`; the last value read.
template <typename Ok>
bool poll(void __iomem *at, unsigned reads, unsigned us, Ok ok, u32 *last)
{
    for (unsigned k = 0; k < reads; k++) {
        *last = readl(at);
        if (ok(*last))
            return true;
        // The delay also follows the last failed read, so a poll that gives up has spent at least
        // reads × us microseconds.
        udelay(us);
    }
    return false;
}

}  // namespace

// Writes the value up to four times and polls after each write until the whole word reads back
// equal. There is no return value: the outcome is left only in the fault record, where
// dvpp_venc_clamp_ctl looks for it.
void vedu_reg_write_then_read(const vedu_power_env *e, u32 core, void __iomem *base, u32 off, u32 value, u32 fault_bit)
{
    void __iomem *at = (u8 __iomem *)base + off;
    u32 last = 0;
    for (int attempt = 0; attempt < 4; attempt++) {
        writel(value, at);
        if (poll(at, 100, 1, [value](u32 v) { return v == value; }, &last)) {
            fault(e, core, fault_bit, 0, 0);
            return;
        }
    }
    fault(e, core, fault_bit, 1, last);
}

// For registers that are written at one offset and report their state at another. Only the bits in
// `mask` are compared, so `expected` must lie within the mask or no read can match. Four failed
// rounds busy-wait for at least 400 us.
int vedu_reg_write_then_read_for_or_reg(const vedu_power_env *e, u32 core, u32 fault_bit, void __iomem *base,
                                        u32 write_off, u32 value, u32 read_off, u32 mask, u32 expected)
{
    void __iomem *at = (u8 __iomem *)base + read_off;
    u32 last = 0;
    for (int attempt = 0; attempt < 4; attempt++) {
        writel(value, (u8 __iomem *)base + write_off);
        if (poll(at, 100, 1, [&](u32 v) { return (v & mask) == expected; }, &last)) {
            fault(e, core, fault_bit, 0, 0);
            return 0;
        }
    }
    fault(e, core, fault_bit, 1, last & mask);
    return -1;
}

// The request is written once and not repeated; only the status is polled, 100 reads 100 us apart.
// A bus that stays busy therefore costs at least 10 ms, spent with interrupts off when called from
// a sequence.
int vedu_reg_write_then_read_for_bus_empty(const vedu_power_env *e, u32 core, void __iomem *base, u32 write_off,
                                           u32 value, u32 read_off, u32 mask, u32 expected)
{
    writel(value, (u8 __iomem *)base + write_off);
    u32 last = 0;
    if (poll((u8 __iomem *)base + read_off, 100, 100, [&](u32 v) { return (v & mask) == expected; }, &last)) {
        fault(e, core, VEDU_FAULT_BUS_IDLE, 0, 0);
        return 0;
    }
    fault(e, core, VEDU_FAULT_BUS_IDLE, 1, last & mask);
    return -1;
}

int dvpp_venc_clock_ctl(const vedu_power_env *e, u32 on, u32 core)
{
    const vedu_core_addr &a = e->addr[core];
    u32 shift = a.idx_in_subsys % 32;
    u32 bit = 1u << shift;
    u32 want = (on ? 1u : 0u) << shift;
    // A clock already in the wanted state is neither written nor given a new fault record. For
    // core index 2, `bit` is 4 and `want` is 4 for on, 0 for off.
    if ((rd(a.ctrl_base, 0x5520) & bit) == want)
        return 0;
    // On and off have separate write offsets and both take the core's bit as a one. The shared
    // status at 0x5520 tells whether it took effect.
    int r = vedu_reg_write_then_read_for_or_reg(e, core, on ? VEDU_FAULT_CLK_ON : VEDU_FAULT_CLK_OFF,
                                                reg(a.ctrl_base, 0), on ? 0x520 : 0x524, bit, 0x5520, bit, want);
    if (r) {
        vedu_logf(e, 4, "set clock timeout");
        return -1;
    }
    return 0;
}

int dvpp_venc_bus_empty(const vedu_power_env *e, u32 core)
{
    const vedu_core_addr &a = e->addr[core];
    if (vedu_reg_write_then_read_for_bus_empty(e, core, reg(a.enc_base, 0), chip_b(e) ? 0x10 : 0x0C, 1, 0x3010, 1,
                                               1)) {
        vedu_logf(e, 4, "venc bus empty request fail!");
        return -1;
    }
    return 0;
}

int dvpp_venc_reset(const vedu_power_env *e, u32 core)
{
    const vedu_core_addr &a = e->addr[core];
    u32 mask = reset_mask(e, core);
    // Success needs every bit of the core's mask to read one at 0x5C18; the release below waits
    // for the same bits to read zero.
    if (vedu_reg_write_then_read_for_or_reg(e, core, VEDU_FAULT_RST_REQ, reg(a.ctrl_base, 0), 0xC18, mask, 0x5C18,
                                            mask, mask)) {
        vedu_logf(e, 4, "reset enable timeout");
        if (e->report_bbox)
            e->report_bbox(e->ctx, VEDU_EXC_RESET_FAIL, core);
        return -1;
    }
    return 0;
}

int dvpp_venc_release_reset(const vedu_power_env *e, u32 core)
{
    const vedu_core_addr &a = e->addr[core];
    u32 mask = reset_mask(e, core);
    if (vedu_reg_write_then_read_for_or_reg(e, core, VEDU_FAULT_RST_REL, reg(a.ctrl_base, 0), 0xC1C, mask, 0x5C18,
                                            mask, 0)) {
        vedu_logf(e, 4, "venc release reset failed!");
        return -1;
    }
    return 0;
}

int dvpp_venc_clamp_ctl(const vedu_power_env *e, u32 on, u32 core)
{
    const vedu_core_addr &a = e->addr[core];
    // The register's sense is inverted: on = 1 writes 0, which releases the isolation, and other
    // values write 1. Each port has its own word, so port 2 is at 0x28.
    u32 value = on == 1 ? 0u : 1u;
    u32 off = 0x20 + 4 * a.sche_port;
    // Chip type 3 gets a plain write with no read-back, so this path reports success without
    // touching the fault record.
    if (e->chip_type == 3) {
        wr(a.sche_base, off, value);
        return 0;
    }
    u32 bit = VEDU_FAULT_ISO(a.sche_port);
    vedu_reg_write_then_read(e, core, reg(a.sche_base, 0), off, value, bit);
    // The verdict comes from the fault bit that the access has just set or cleared. Failure is 1
    // here and -1 in the other steps, so callers must test for non-zero.
    return e->read_fault && e->read_fault(e->ctx, core, bit) ? 1 : 0;
}

namespace {

bool null_bases(const vedu_power_env *e, u32 core)
{
    const vedu_core_addr &a = e->addr[core];
    if (a.enc_base && a.sche_base && a.ctrl_base)
        return false;
    vedu_logf(e, 3, "vpu_id:%u addr_info has null ptr", core);
    return true;
}

// These wrappers fix the on/off argument so that the calls fit the signature of a step.
int clock_on(const vedu_power_env *e, u32 core) { return dvpp_venc_clock_ctl(e, 1, core); }
int clock_off(const vedu_power_env *e, u32 core) { return dvpp_venc_clock_ctl(e, 0, core); }
int release_isolation(const vedu_power_env *e, u32 core) { return dvpp_venc_clamp_ctl(e, 1, core); }
int set_isolation(const vedu_power_env *e, u32 core) { return dvpp_venc_clamp_ctl(e, 0, core); }

struct step {
    int (*run)(const vedu_power_env *e, u32 core);
    const char *failed;
};

// A sequence under the core's clock lock: nothing to do when the clock
// state is already `to`; each step's failure logs its line and returns its
// result with the state unchanged; on the power-management path a marker
// (step 1, 2, ...) follows every step.
int sequence(const vedu_power_env *e, u32 core, u32 pm, u32 to, u32 stage, const step *steps, size_t n)
{
    // This platform reports success without touching registers, lock or clock state.
    if (e->platform == VEDU_PLATFORM_ESL)
        return 0;
    // The range check must come first, since null_bases indexes the address table with `core`.
    if (core >= VEDU_MAX_CORES || null_bases(e, core))
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&e->clock_lock[core], flags);
    int r = 0;
    if (e->clock_state[core] != to) {
        // Steps already done are not undone after a failure. As the state keeps its old value, the
        // next call starts again from the first step, so each step must bear being repeated.
        for (size_t k = 0; k < n && !r; k++) {
            r = steps[k].run(e, core);
            if (r)
                vedu_logf(e, 3, "%s", steps[k].failed);
            else
                marker(e, pm, stage, core, (u32)(k + 1));
        }
        if (!r) {
            e->clock_state[core] = to;
            vedu_logf(e, 6, "vedu:%u power %s succeeded!", core, to ? "up" : "down");
        }
    }
    spin_unlock_irqrestore(&e->clock_lock[core], flags);
    return r;
}

}  // namespace

// The clock and the isolation come first, so that the core is clocked and connected when its own
// registers are accessed. It is then released from reset, its bus is brought to idle, and a second
// reset and release follow. The step count passed below must match the array.
int vedu_vpu_power_up(const vedu_power_env *e, u32 core, u32 pm)
{
    static const step steps[] = {
        {clock_on, "venc open clock failed!"},
        {release_isolation, "venc clamp ctl failed!"},
        {dvpp_venc_release_reset, "venc release reset failed!"},
        {dvpp_venc_bus_empty, "venc bus empty failed!"},
        {dvpp_venc_reset, "venc reset failed!"},
        {dvpp_venc_release_reset, "venc release reset failed!"},
    };
    return sequence(e, core, pm, 1, 3, steps, 6);
}

// The bus must be idle before the core is isolated and reset, and the clock goes last. If the bus
// does not empty, the sequence ends there with the isolation, reset and clock untouched.
int vedu_vpu_power_down(const vedu_power_env *e, u32 core, u32 pm)
{
    static const step steps[] = {
        {dvpp_venc_bus_empty, "venc bus empty failed!"},
        {set_isolation, "venc clamp ctl failed!"},
        {dvpp_venc_reset, "venc reset failed!"},
        {clock_off, "venc close clock failed!"},
    };
    return sequence(e, core, pm, 0, 2, steps, 4);
}
