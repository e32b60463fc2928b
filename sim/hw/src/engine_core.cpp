// The test engine: the engine-model base with the small register map of
// <hw/engine_core.h>; its task body only takes the programmed time.
#include <hw/engine_core.h>

#include <atomic>
#include <memory>
#include <vector>

// Wraps the base engine. The tags are atomic because the start hook stores them under the engine's
// lock while hw_ecore_get_state loads them without it.
struct hw_ecore_model {
    hw_engine_model *base = nullptr;
    std::vector<hw_ecore_desc> desc;
    std::unique_ptr<std::atomic<uint32_t>[]> tags;  // tag of the running (or last) task, per core
};

namespace {

hw_engine_regmap test_map()
{
    hw_engine_regmap r{};
    r.stride = HW_ECORE_STRIDE;
    r.start = HW_ECORE_CTRL;
    r.start_bit = HW_ECORE_CTRL_START;
    // Reset shares the start register. The base handles the reset bit before the start bit, so one
    // write carrying both resets the core and then starts it.
    r.reset = HW_ECORE_CTRL;
    r.reset_bit = HW_ECORE_CTRL_RESET;
    r.status = HW_ECORE_STATUS;
    r.st_busy = HW_ECORE_ST_BUSY;
    r.st_done = HW_ECORE_ST_DONE;
    r.st_error = HW_ECORE_ST_ERROR;
    r.st_need_reset = HW_ECORE_ST_NEED_RESET;
    r.st_clock_on = HW_ECORE_ST_CLOCK_ON;
    r.int_raw = HW_ECORE_INT_RAW;
    r.int_mask = HW_ECORE_INT_MASK;
    r.int_clear = HW_ECORE_INT_CLEAR;
    r.int_normal = HW_ECORE_INT_NORMAL;
    r.int_error = HW_ECORE_INT_ERROR;
    // With no bit of its own, a bus error raises the ordinary error bit.
    r.int_bus_error = 0;
    r.mask_enables = false;  // a set bit masks
    r.cycles = HW_ECORE_CYCLES;
    r.error = HW_ENGINE_NOREG;
    r.clock = HW_ECORE_CLOCK;
    r.clock_bit = 1;
    r.ssid = HW_ENGINE_NOREG;
    return r;
}

// Does no work and moves no data; it only states how long the task lasts, which the base counts
// from the accepted start.
hw_engine_result body(void *ctx, hw_engine_task *t)
{
    auto *m = static_cast<hw_ecore_model *>(ctx);
    const hw_ecore_desc &d = m->desc[hw_engine_task_core(t)];
    uint32_t cycles = hw_engine_reg(t, HW_ECORE_TASK_CYCLES);
    // The ns value stays 0 here, so the base derives the time from the clock: 500 cycles at 250
    // MHz last 2000 ns.
    if (cycles) {
        hw_engine_task_cycles(t, cycles);
    } else {
        uint32_t mhz = d.clock_mhz ? d.clock_mhz : 1;
        // Cycles are derived for the cycle register: 2000 ns at 500 MHz shows 1000. The time is
        // also set in ns, which takes precedence in the base, so rounding the cycles down does not
        // shorten the task.
        hw_engine_task_cycles(t, (uint32_t)(d.default_ns * mhz / 1000ULL));
        hw_engine_task_ns(t, d.default_ns);
    }
    return HW_ENGINE_DONE;
}

// Runs with the engine's lock held, hence the locked state call; hw_engine_get_state would take
// the same lock again. True means v is the answer, false leaves the read to the base.
bool read_hook(void *, hw_engine_model *b, unsigned core, uint32_t off, uint32_t *v)
{
    if (off == HW_ECORE_CTRL) {
        *v = 0;
        return true;
    }
    if (off != HW_ECORE_START_COUNT && off != HW_ECORE_FAULT_COUNT)
        return false;
    hw_engine_state s = hw_engine_state_locked(b, core);
    *v = off == HW_ECORE_START_COUNT ? s.starts : s.busy_starts + s.clock_off_starts + s.need_reset_starts;
    return true;
}

// True tells the base the write is dealt with, so a write to either counter is dropped.
bool write_hook(void *, hw_engine_model *, unsigned, uint32_t off, uint32_t)
{
    return off == HW_ECORE_START_COUNT || off == HW_ECORE_FAULT_COUNT;  // read-only
}

// Called under the engine's lock for accepted starts only. Saving the tag here keeps it from
// changing when the driver programs the next task.
void started(void *ctx, hw_engine_model *b, unsigned core)
{
    auto *m = static_cast<hw_ecore_model *>(ctx);
    m->tags[core].store(hw_engine_peek(b, core, HW_ECORE_TASK_TAG));
}

}  // namespace

hw_ecore_model *hw_ecore_create(const char *name, uint64_t phys, unsigned n, const hw_ecore_desc *cores,
                                const hw_ecore_env &env)
{
    if (!n || n > HW_ECORE_MAX_CORES || !cores)
        return nullptr;
    auto *m = new hw_ecore_model();
    m->desc.assign(cores, cores + n);
    // The trailing parentheses zero the tags, so a core that has not started yet reports 0.
    m->tags.reset(new std::atomic<uint32_t>[n]());
    std::vector<hw_engine_core_desc> cd(n);
    for (unsigned i = 0; i < n; i++)
        cd[i] = {cores[i].irq, cores[i].err_irq, cores[i].clock_mhz};
    hw_engine_config cfg{};
    cfg.name = name;
    cfg.phys = phys;
    cfg.cores = n;
    cfg.core = cd.data();
    cfg.map = test_map();
    // The hooks get m as context, so desc and tags must be filled before the engine and its
    // threads are created. They use the engine passed to them, as m->base is set only once
    // creation returns.
    cfg.ops = {m, body, read_hook, write_hook, started, nullptr};
    cfg.env = env;
    m->base = hw_engine_create(cfg);
    if (!m->base) {
        delete m;
        return nullptr;
    }
    return m;
}

void hw_ecore_destroy(hw_ecore_model *m)
{
    if (!m)
        return;
    // Joins the engine's threads first: their task bodies and start hooks still use desc and tags.
    hw_engine_destroy(m->base);
    delete m;
}

hw_regbank *hw_ecore_bank(hw_ecore_model *m) { return hw_engine_bank(m->base); }
unsigned hw_ecore_count(hw_ecore_model *m) { return hw_engine_count(m->base); }
hw_engine_model *hw_ecore_engine(hw_ecore_model *m) { return m->base; }

// Arms the fault for the next count accepted starts; refused starts use none up. The none value
// clears what was armed, and arg_ns is the extra delay of a late completion.
void hw_ecore_inject(hw_ecore_model *m, unsigned core, hw_ecore_fault fault, unsigned count, uint64_t arg_ns)
{
    hw_engine_fault f = HW_ENGINE_FAULT_NONE;
    switch (fault) {
    case HW_ECORE_FAULT_NONE: f = HW_ENGINE_FAULT_NONE; break;
    case HW_ECORE_FAULT_NEVER_COMPLETE: f = HW_ENGINE_FAULT_NEVER_COMPLETE; break;
    case HW_ECORE_FAULT_ERROR: f = HW_ENGINE_FAULT_ERROR; break;
    case HW_ECORE_FAULT_LATE: f = HW_ENGINE_FAULT_LATE; break;
    case HW_ECORE_FAULT_NEED_RESET: f = HW_ENGINE_FAULT_NEED_RESET; break;
    case HW_ECORE_FAULT_BUS_ERROR: f = HW_ENGINE_FAULT_BUS_ERROR; break;
    }
    hw_engine_inject(m->base, core, f, count, arg_ns);
}

void hw_ecore_stray(hw_ecore_model *m, unsigned core, bool error_line) { hw_engine_stray(m->base, core, error_line); }
// Waits for running bodies, pending strays and line changes. A task whose due time still lies
// ahead does not hold it up.
void hw_ecore_settle(hw_ecore_model *m) { hw_engine_settle(m->base); }

// The base state is one snapshot under the lock. The timeout and tag are read after it, so a start
// in between can make them newer than the rest.
hw_ecore_state hw_ecore_get_state(hw_ecore_model *m, unsigned core)
{
    hw_engine_state b = hw_engine_get_state(m->base, core);
    hw_ecore_state s{};
    s.status = b.status;
    s.int_raw = b.int_raw;
    s.int_mask = b.int_mask;
    s.cycles = b.cycles;
    s.timeout = hw_engine_get_reg(m->base, core, HW_ECORE_TIMEOUT);
    s.clock_on = b.clock_on;
    // The base answers an out-of-range core with zeros; the tag array needs its own check.
    s.task_tag = core < m->desc.size() ? m->tags[core].load() : 0;
    s.starts = b.starts;
    s.busy_starts = b.busy_starts;
    s.clock_off_starts = b.clock_off_starts;
    s.need_reset_starts = b.need_reset_starts;
    s.resets = b.resets;
    s.completions = b.completions;
    s.raised = b.raised;
    s.clock_writes = b.clock_writes;
    s.started_ns = b.started_ns;
    return s;
}
