// The picture processor core: task decode and the command-list engine,
// the window hook that starts tasks, and the model's creation (rules in
// <hw/vpc_core.h>; the pixel pipeline is in vpc_pixels.cpp, the compressed
// read in vpc_qfbc.cpp, the power handshakes in vpc_power.cpp).
#include "vpc_task.h"

#include <algorithm>
#include <vector>

using namespace vpc_model;

namespace {

void streams(task_ctx &c)
{
    uint32_t rs = c.r(HW_VPC_TOP_RD_SID), ws = c.r(HW_VPC_TOP_WR_SID);
    c.rd_sid = rs & 0xFFFF;
    c.rd_ssid = (c.r(HW_VPC_TOP_RD_CTL) & 1) ? rs >> 16 : 0;
    c.wr_sid = ws & 0xFFFF;
    c.wr_ssid = (c.r(HW_VPC_TOP_WR_CTL) & 1) ? ws >> 16 : 0;
}

// ---------------------------------------------------------------- tasks
uint32_t frame_start_word(uint32_t ctrl) { return two_plane(ctrl & 0xF) ? HW_VPC_RD_START1 : HW_VPC_RD_START0; }

void count_frame(task_ctx &c)
{
    bool raised = !(c.r(HW_VPC_INT_MASK) & HW_VPC_FRAME_DONE);
    locked(c.v, [&] {
        vcore &vc = c.v->cores[hw_engine_task_core(c.t)];
        vc.st.frames++;
        if (raised)
            vc.st.frames_raised++;
    });
}

// States the task's length up to the end of the frame about to run (its
// sizes from a sizing pass over the registers as they stand), so that in
// virtual time the clock may run on while its pixels are worked. A frame
// whose registers are refused states nothing; a task with a fixed cycle
// count stated it at its start.
void expect_frame(task_ctx &c)
{
    if (c.knob)
        return;
    task_ctx s = c;
    s.sizing = true;
    if (frame(s) == 0)
        hw_engine_task_expect_cycles(c.t, std::min<uint64_t>(HW_VPC_SETUP_CYCLES + s.pixels, 0xFFFFFFFFULL));
}

// Runs the command list the fetch words name.
uint32_t run_list(task_ctx &c)
{
    const regs &r = c.r;
    uint64_t addr = (uint64_t)r(HW_VPC_CL_FETCH + 0x10) << 2;
    uint64_t bytes = ((uint64_t)(r(HW_VPC_CL_FETCH + 0x8) & 0xFFFFF) + 1) * 8;
    for (unsigned node = 0;; node++) {
        if (node >= 4096 || bytes > HW_VPC_MAX_LIST_BYTES)
            return HW_VPC_ERR_LIST;
        std::vector<uint32_t> w(bytes / 4);
        if (hw_engine_dma_sid(c.t, c.rd_sid, c.rd_ssid, addr, w.data(), bytes, false) != 0)
            return HW_VPC_ERR_FETCH;
        bool linked = false;
        for (size_t i = 0; i < w.size();) {
            uint32_t h = w[i++];
            if (h == HW_VPC_PAD_WORD)
                continue;
            uint32_t n = (h >> 24) + 1, off = h & 0xFFFFFF;
            if (off % 4 || i + n > w.size())
                return HW_VPC_ERR_LIST;
            if ((uint64_t)off + 4ULL * n > HW_VPC_STRIDE)
                return HW_VPC_ERR_LIST_OFF;
            for (uint32_t k = 0; k < n; k++, i++) {
                uint32_t o = off + 4 * k, v = w[i];
                if (o == HW_VPC_INT_CLR)
                    r.set(HW_VPC_INT_STATUS, r(HW_VPC_INT_STATUS) & ~v);
                else if (o == HW_VPC_ERR_CLR)
                    r.set(HW_VPC_ERR_STATUS, r(HW_VPC_ERR_STATUS) & ~v);
                else if (o == HW_VPC_TOP_START) {
                    // The compressed read starts here, within the list too.
                    if (v & 1) {
                        streams(c);
                        c.qfbc = true;
                        expect_frame(c);
                        uint32_t e = frame(c);
                        c.qfbc = false;
                        if (e)
                            return e;
                        count_frame(c);
                    }
                } else
                    r.set(o, v);
                if (o == HW_VPC_CL_LINK + 0xC)
                    linked = true;
                if (o == frame_start_word(r(HW_VPC_TOP_CTRL))) {
                    streams(c);
                    expect_frame(c);
                    uint32_t e = frame(c);
                    if (e)
                        return e;
                    count_frame(c);
                }
            }
        }
        if (!linked)
            return 0;
        addr = (uint64_t)r(HW_VPC_CL_LINK + 0xC) << 2;
        bytes = ((uint64_t)(r(HW_VPC_CL_LINK + 0x4) & 0xFFFFF) + 1) * 8;
        r.set(HW_VPC_CL_LINK + 0xC, 0);
    }
}

hw_engine_result vpc_task(void *ctx, hw_engine_task *t)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    task_ctx c{v, t, regs{t}, 0, 0, 0, 0};
    streams(c);
    unsigned core = hw_engine_task_core(t);
    bool list = false;
    locked(v, [&] {
        list = v->cores[core].list_start;
        c.qfbc = v->cores[core].qfbc_start;
    });
    // The cycle count a test fixed, read once: stated now and used at the end.
    locked(v, [&] { c.knob = v->cores[core].cycles_knob; });
    if (c.knob)
        hw_engine_task_expect_cycles(t, c.knob);
    uint32_t e;
    if (list) {
        e = run_list(c);
    } else {
        expect_frame(c);
        e = frame(c);
        if (!e)
            count_frame(c);
    }
    if (list)
        locked(v, [&] { v->cores[core].st.lists++; });
    uint64_t cyc = c.knob ? c.knob : HW_VPC_SETUP_CYCLES + c.pixels;
    hw_engine_task_cycles(t, (uint32_t)std::min<uint64_t>(cyc, 0xFFFFFFFFULL));
    if (e) {
        hw_engine_task_error(t, e);
        return HW_ENGINE_ERROR;
    }
    return HW_ENGINE_DONE;
}

// ---------------------------------------------------------------- window hooks
bool vpc_write(void *ctx, hw_engine_model *m, unsigned core, uint32_t off, uint32_t value)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    if (drain_write(v, m, core, off, value))
        return true;
    switch (off) {
    case HW_VPC_INT_CLR0:
    case HW_VPC_INT_CLR1:
    case HW_VPC_INT_CLR:
    case HW_VPC_ERR_CLR:
    case HW_VPC_INT_STATUS:
    case HW_VPC_ERR_STATUS:
    case HW_VPC_INT_MASK:
    case HW_VPC_ERR_MASK:
    case HW_VPC_TOP_COUNT:
        return false;  // the base's interrupt groups and cycle count
    default:
        break;
    }
    bool start = false, list = false, qfbc = false;
    if (off == HW_VPC_TOP_START) {
        qfbc = (value & 1) != 0;
        hw_engine_poke(m, core, off, value & ~1U);
    } else {
        hw_engine_poke(m, core, off, value);
        if (off == HW_VPC_CL_FETCH + 0x10) {
            start = list = true;
        } else if (off == frame_start_word(hw_engine_peek(m, core, HW_VPC_TOP_CTRL))) {
            start = true;
        }
    }
    if (qfbc)
        start = true;
    if (!start)
        return true;
    vcore &vc = v->cores[core];
    hw_engine_power_state p = hw_engine_power_locked(m, core);
    hw_engine_state s = hw_engine_state_locked(m, core);
    uint32_t *refused = !p.on[HW_ENGINE_POWER_CLOCK]                   ? &vc.st.refused_clock
                        : vc.gated && p.on[HW_ENGINE_POWER_CLAMP] ? &vc.st.refused_clamp
                        : p.on[HW_ENGINE_POWER_RESET]              ? &vc.st.refused_reset
                        : s.need_reset                             ? &vc.st.refused_cycle
                                                                   : nullptr;
    if (refused) {
        (*refused)++;
        return true;
    }
    if (s.status & 1U) {
        vc.st.busy_starts++;
        return true;
    }
    if (hw_engine_start_locked(m, core)) {
        vc.list_start = list;
        vc.qfbc_start = qfbc;
    }
    return true;
}

}  // namespace

hw_vpc *hw_vpc_create(const char *name, uint64_t phys, unsigned n, uint32_t first_id, const hw_engine_core_desc *cores,
                      const hw_engine_env &env)
{
    if (!n || n > HW_ENGINE_MAX_CORES || !cores)
        return nullptr;
    auto *v = new hw_vpc();
    v->cores.resize(n);
    std::vector<hw_engine_core_desc> cd(cores, cores + n);
    for (auto &d : cd)
        if (!d.clock_mhz)
            d.clock_mhz = HW_VPC_CLOCK_MHZ;
    hw_engine_config cfg{};
    cfg.name = name;
    cfg.phys = phys;
    cfg.cores = n;
    cfg.first_id = first_id;
    cfg.core = cd.data();
    hw_engine_regmap &r = cfg.map;
    r.stride = HW_VPC_STRIDE;
    r.start = HW_VPC_TOP_START;  // claimed by the write hook: starts come from the port words
    r.start_bit = 1;
    r.reset = HW_ENGINE_NOREG;
    r.status = HW_ENGINE_NOREG;
    r.st_busy = 1;
    r.int_raw = HW_ENGINE_NOREG;
    r.int_mask = HW_ENGINE_NOREG;
    r.int_clear = HW_ENGINE_NOREG;
    // The map's own raw bits stay unused: the interrupts are the groups
    // below. A frame done sets bit 17 of the normal status; an error or a
    // bus error sets the task's error code (a fetch fault without one) in
    // the error status, and the core then refuses starts until a reset.
    r.int_normal = 0;
    r.int_error = 0;
    r.int_bus_error = 0;
    r.banks[0] = {true, HW_VPC_INT_STATUS, HW_VPC_INT_MASK, HW_VPC_INT_CLR, false, 0xFFFFF, false,
                  HW_VPC_FRAME_DONE, 0, 0, false};
    r.banks[1] = {true, HW_VPC_ERR_STATUS, HW_VPC_ERR_MASK, HW_VPC_ERR_CLR, false, 0, true, 0, HW_VPC_ERR_FETCH,
                  HW_VPC_ERR_FETCH, true};
    // Status groups this model never raises: their clears read 0 and
    // clear nothing.
    r.banks[2] = {true, HW_ENGINE_NOREG, HW_ENGINE_NOREG, HW_VPC_INT_CLR0, false, 0, false, 0, 0, 0, false};
    r.banks[3] = {true, HW_ENGINE_NOREG, HW_ENGINE_NOREG, HW_VPC_INT_CLR1, false, 0, false, 0, 0, 0, false};
    r.error_needs_reset = true;
    r.cycles = HW_VPC_TOP_COUNT;
    r.error = HW_ENGINE_NOREG;
    r.clock = HW_ENGINE_NOREG;
    r.ssid = HW_ENGINE_NOREG;
    cfg.ops.ctx = v;
    cfg.ops.task = vpc_task;
    cfg.ops.read = vpc_read;
    cfg.ops.write = vpc_write;
    cfg.ops.power = vpc_power;
    cfg.env = env;
    v->m = hw_engine_create(cfg);
    if (!v->m) {
        delete v;
        return nullptr;
    }
    return v;
}

void hw_vpc_destroy(hw_vpc *v)
{
    if (!v)
        return;
    hw_engine_destroy(v->m);
    delete v;
}

hw_engine_model *hw_vpc_engine(hw_vpc *v) { return v->m; }

void hw_vpc_inject_error(hw_vpc *v, unsigned core, uint32_t bits)
{
    hw_engine_event(v->m, core, true, HW_VPC_ERR_STATUS, bits);
}

void hw_vpc_set_cycles(hw_vpc *v, unsigned core, uint32_t cycles)
{
    locked(v, [&] {
        if (core < v->cores.size())
            v->cores[core].cycles_knob = cycles;
    });
}

hw_vpc_stats hw_vpc_get_stats(hw_vpc *v, unsigned core)
{
    hw_vpc_stats s{};
    if (core >= v->cores.size())
        return s;
    locked(v, [&] {
        const vcore &vc = v->cores[core];
        hw_engine_power_state p = hw_engine_power_locked(v->m, core);
        s = vc.st;
        s.clock_on = p.on[HW_ENGINE_POWER_CLOCK];
        s.clamped = vc.gated && p.on[HW_ENGINE_POWER_CLAMP];
        s.in_reset = p.on[HW_ENGINE_POWER_RESET];
        s.need_cycle = hw_engine_state_locked(v->m, core).need_reset;
        s.clock_writes = p.requests[HW_ENGINE_POWER_CLOCK];
        s.clamp_writes = p.requests[HW_ENGINE_POWER_CLAMP];
    });
    return s;
}
