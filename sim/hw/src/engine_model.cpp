// Engine-model base: register windows, task bodies run on the model's
// thread, DMA per core, level interrupt lines and injected faults.
#include <hw/engine_model.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

enum class phase { idle, body, timing, hang };

struct line_op {
    unsigned line;
    bool level;
};

struct core_st {
    hw_engine_core_desc desc{};
    std::vector<uint32_t> regs;
    hw_engine_dma_fn dma = nullptr;
    void *dma_ctx = nullptr;
    uint32_t sid = 0;
    hw_dma_port *port = nullptr;
    uint32_t raw = 0, mask = 0, cycles = 0, error = 0;
    bool clock_on = true;
    bool done = false, err = false, need_reset = false;
    phase ph = phase::idle;
    uint64_t seq = 0;        // changes at every start and reset
    uint64_t start_ns = 0, due_ns = 0, left_ns = 0;
    bool stalled = false;    // clock off while timing
    // The running task's outcome, known once its body ran.
    hw_engine_fault run_fault = HW_ENGINE_FAULT_NONE;
    bool run_error = false, run_bus_error = false, run_need_reset = false;
    uint32_t run_cycles = 0, run_code = 0;
    // Injected faults of the next starts.
    hw_engine_fault fault = HW_ENGINE_FAULT_NONE;
    unsigned fault_count = 0;
    uint64_t fault_arg = 0;
    unsigned strays_n = 0, strays_e = 0;
    bool line = false, err_line = false;      // as driven
    bool event_n = false, event_e = false;    // new raw events since the last drive
    hw_engine_state st{};
};

}  // namespace

struct hw_engine_model {
    hw_engine_config cfg{};
    hw_regbank *bank = nullptr;
    std::mutex lock;
    std::vector<core_st> cores;
    uint64_t gen = 0, seen = 0;
    bool busy = false, stop = false, entered = false;
    std::condition_variable entered_cv;
    std::thread thread;
};

struct hw_engine_task {
    hw_engine_model *m;
    unsigned core;
    uint64_t seq;
    uint32_t ssid;
    uint32_t cycles = 0;
    uint64_t ns = 0;
    uint32_t code = 0;
    bool faulted = false;
    bool inject_dma = false;
};

namespace {

const hw_engine_regmap &map_of(const hw_engine_model *m) { return m->cfg.map; }
uint64_t now(hw_engine_model *m) { return m->cfg.env.now_ns ? m->cfg.env.now_ns(m->cfg.env.ctx) : 0; }
void wake(hw_engine_model *m)
{
    if (m->cfg.env.wake)
        m->cfg.env.wake(m->cfg.env.ctx);
}
void poke(hw_engine_model *m)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->gen++;
    }
    wake(m);
}

bool has(uint32_t off) { return off != HW_ENGINE_NOREG; }

uint32_t status_of(const hw_engine_model *m, const core_st &c)
{
    const hw_engine_regmap &r = map_of(m);
    uint32_t s = 0;
    if (c.ph != phase::idle)
        s |= r.st_busy;
    if (c.done)
        s |= r.st_done;
    if (c.err)
        s |= r.st_error;
    if (c.need_reset)
        s |= r.st_need_reset;
    if (c.clock_on)
        s |= r.st_clock_on;
    return s;
}

uint64_t duration(const core_st &c, uint32_t cycles, uint64_t ns)
{
    if (ns)
        return ns;
    uint32_t mhz = c.desc.clock_mhz ? c.desc.clock_mhz : 1;
    return (uint64_t)cycles * 1000ULL / mhz;
}

void start_locked(hw_engine_model *m, unsigned i)
{
    core_st &c = m->cores[i];
    if (c.ph != phase::idle) {
        c.st.busy_starts++;
        return;
    }
    if (c.need_reset) {
        c.st.need_reset_starts++;
        return;
    }
    if (!c.clock_on) {
        c.st.clock_off_starts++;
        return;
    }
    c.seq++;
    c.ph = phase::body;
    c.done = c.err = false;
    c.stalled = false;
    c.start_ns = now(m);
    c.run_fault = HW_ENGINE_FAULT_NONE;
    c.run_error = c.run_bus_error = c.run_need_reset = false;
    c.run_cycles = c.run_code = 0;
    if (c.fault_count) {
        c.run_fault = c.fault;
        if (--c.fault_count == 0)
            c.fault = HW_ENGINE_FAULT_NONE;
    }
    c.st.starts++;
    c.st.started_ns = c.start_ns;
    if (m->cfg.ops.started)
        m->cfg.ops.started(m->cfg.ops.ctx, m, i);
}

void reset_locked(core_st &c)
{
    c.seq++;
    c.ph = phase::idle;
    c.stalled = false;
    c.raw = 0;
    c.done = c.err = c.need_reset = false;
    c.error = 0;
    c.st.resets++;
}

void set_clock_locked(hw_engine_model *m, core_st &c, bool on)
{
    if (on == c.clock_on)
        return;
    c.clock_on = on;
    if (c.ph != phase::timing)
        return;
    uint64_t t = now(m);
    if (!on) {
        c.left_ns = c.due_ns > t ? c.due_ns - t : 0;
        c.stalled = true;
    } else if (c.stalled) {
        c.due_ns = t + c.left_ns;
        c.stalled = false;
    }
}

core_st *core_at(hw_engine_model *m, uint64_t off, uint32_t *reg, unsigned *idx)
{
    uint32_t stride = map_of(m).stride;
    size_t i = (size_t)(off / stride);
    if (i >= m->cores.size())
        return nullptr;
    *reg = (uint32_t)(off % stride);
    *idx = (unsigned)i;
    return &m->cores[i];
}

uint64_t bank_read(hw_regbank *, uint64_t off, unsigned, void *ctx)
{
    auto *m = static_cast<hw_engine_model *>(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    uint32_t reg;
    unsigned i;
    core_st *c = core_at(m, off, &reg, &i);
    if (!c)
        return 0;
    const hw_engine_regmap &r = map_of(m);
    uint32_t v = 0;
    if (m->cfg.ops.read && m->cfg.ops.read(m->cfg.ops.ctx, m, i, reg, &v))
        return v;
    if (has(r.status) && reg == r.status)
        return status_of(m, *c);
    if (has(r.int_raw) && reg == r.int_raw)
        return c->raw;
    if (has(r.int_mask) && reg == r.int_mask)
        return c->mask;
    if (has(r.cycles) && reg == r.cycles)
        return c->cycles;
    if (has(r.error) && reg == r.error)
        return c->error;
    if (has(r.clock) && reg == r.clock)
        return c->regs[reg / 4];
    if (has(r.int_clear) && reg == r.int_clear)
        return 0;
    return c->regs[reg / 4];
}

void bank_write(hw_regbank *, uint64_t off, uint64_t value, unsigned, void *ctx)
{
    auto *m = static_cast<hw_engine_model *>(ctx);
    uint32_t v = (uint32_t)value;
    bool plain = false;  // a store that starts, resets, clocks and clears nothing
    {
        std::lock_guard<std::mutex> g(m->lock);
        uint32_t reg;
        unsigned i;
        core_st *c = core_at(m, off, &reg, &i);
        if (!c)
            return;
        const hw_engine_regmap &r = map_of(m);
        if (!(m->cfg.ops.write && m->cfg.ops.write(m->cfg.ops.ctx, m, i, reg, v))) {
            if (has(r.int_mask) && reg == r.int_mask) {
                c->mask = v;
            } else if (has(r.int_clear) && reg == r.int_clear) {
                c->raw &= ~v;
            } else if ((has(r.status) && reg == r.status) || (has(r.int_raw) && reg == r.int_raw) ||
                       (has(r.cycles) && reg == r.cycles) || (has(r.error) && reg == r.error)) {
                // read-only
            } else {
                // Plain registers and the clock read back what was written;
                // the start and reset bits clear themselves.
                uint32_t keep = v;
                if (reg == r.start)
                    keep &= ~r.start_bit;
                if (has(r.reset) && reg == r.reset)
                    keep &= ~r.reset_bit;
                c->regs[reg / 4] = keep;
                if (has(r.clock) && reg == r.clock) {
                    c->st.clock_writes++;
                    set_clock_locked(m, *c, (v & r.clock_bit) != 0);
                }
                if (has(r.reset) && reg == r.reset && (v & r.reset_bit))
                    reset_locked(*c);
                if (reg == r.start && (v & r.start_bit))
                    start_locked(m, i);
                plain = !(has(r.clock) && reg == r.clock) && !(has(r.reset) && reg == r.reset && (v & r.reset_bit)) &&
                        !(reg == r.start && (v & r.start_bit));
            }
        }
        // Where the lines follow the interrupt registers alone, a plain
        // store changes nothing the model's thread looks at: the thread is
        // left asleep (a driver loading tables writes hundreds of them).
        if (plain && !m->cfg.status_ops.level)
            return;
        m->gen++;
    }
    wake(m);
}

// Ends the core's task (under the lock).
void finish_locked(hw_engine_model *m, core_st &c)
{
    const hw_engine_regmap &r = map_of(m);
    c.ph = phase::idle;
    c.cycles = c.run_cycles;
    uint32_t bit;
    if (c.run_bus_error) {
        bit = r.int_bus_error ? r.int_bus_error : r.int_error;
        c.st.bus_errors++;
    } else {
        bit = c.run_error ? r.int_error : r.int_normal;
    }
    bool err = c.run_error || c.run_bus_error;
    c.raw |= bit;
    c.done = true;
    c.err = err;
    c.error = err ? c.run_code : 0;
    c.need_reset = c.run_need_reset;
    c.st.completions++;
    c.st.finished_ns = now(m);
    if (err && c.desc.err_irq)
        c.event_e = true;
    else
        c.event_n = true;
    if (m->cfg.status_ops.finished)
        m->cfg.status_ops.finished(m->cfg.ops.ctx, m, (unsigned)(&c - m->cores.data()), c.run_error, c.run_bus_error,
                            c.run_code);
}

// The levels the core's lines should have.
void wanted_locked(hw_engine_model *m, const core_st &c, bool *want_n, bool *want_e)
{
    const hw_engine_regmap &r = map_of(m);
    if (m->cfg.status_ops.level) {
        unsigned i = (unsigned)(&c - m->cores.data());
        // Without an error line, errors drive the normal line.
        *want_n = m->cfg.status_ops.level(m->cfg.ops.ctx, m, i, false) ||
                  (!c.desc.err_irq && m->cfg.status_ops.level(m->cfg.ops.ctx, m, i, true));
        *want_e = c.desc.err_irq && m->cfg.status_ops.level(m->cfg.ops.ctx, m, i, true);
        return;
    }
    uint32_t on = r.mask_enables ? c.mask : ~c.mask;
    uint32_t errs = r.int_error | r.int_bus_error;
    uint32_t normals = r.int_normal | (c.desc.err_irq ? 0 : errs);
    *want_n = (c.raw & on & normals) != 0;
    *want_e = c.desc.err_irq && (c.raw & on & errs) != 0;
}

// The level each line should have now, driven where it differs or where a
// new event came while it was high.
void lines_locked(hw_engine_model *m, core_st &c, std::vector<line_op> &ops)
{
    bool want_n, want_e;
    wanted_locked(m, c, &want_n, &want_e);
    auto drive = [&](unsigned irq, bool want, bool &driven, bool &event) {
        if (!irq) {
            event = false;
            return;
        }
        if (want && (!driven || event)) {
            ops.push_back({irq, true});
            c.st.raised++;
            driven = true;
        } else if (!want && driven) {
            ops.push_back({irq, false});
            driven = false;
        }
        event = false;
    };
    drive(c.desc.irq, want_n, c.line, c.event_n);
    drive(c.desc.err_irq, want_e, c.err_line, c.event_e);
}

bool lines_settled_locked(hw_engine_model *m, const core_st &c)
{
    bool want_n, want_e;
    wanted_locked(m, c, &want_n, &want_e);
    want_n = want_n && c.desc.irq;
    return want_n == c.line && want_e == c.err_line && !c.event_n && !c.event_e;
}

bool due_locked(hw_engine_model *m, uint64_t t)
{
    for (const core_st &c : m->cores) {
        if (c.ph == phase::body && c.clock_on)
            return true;
        if (c.ph == phase::timing && !c.stalled && c.due_ns <= t)
            return true;
    }
    (void)m;
    return false;
}

void drive(hw_engine_model *m, const std::vector<line_op> &ops)
{
    const hw_engine_env &e = m->cfg.env;
    for (const line_op &o : ops) {
        if (e.set_line)
            e.set_line(e.ctx, o.line, o.level);
        else if (o.level && e.raise)
            e.raise(e.ctx, o.line);
    }
}

void run_body(hw_engine_model *m, unsigned i, uint64_t seq, hw_engine_fault fault)
{
    hw_engine_task t{};
    t.m = m;
    t.core = i;
    t.seq = seq;
    {
        std::lock_guard<std::mutex> g(m->lock);
        const hw_engine_regmap &r = map_of(m);
        t.ssid = has(r.ssid) ? m->cores[i].regs[r.ssid / 4] : 0;
    }
    t.inject_dma = fault == HW_ENGINE_FAULT_DMA;
    hw_engine_result res = HW_ENGINE_DONE;
    bool bus_error = false;
    if (fault == HW_ENGINE_FAULT_NEVER_COMPLETE)
        res = HW_ENGINE_HANG;
    else if (fault == HW_ENGINE_FAULT_BUS_ERROR)
        bus_error = true;
    else if (m->cfg.ops.task)
        res = m->cfg.ops.task(m->cfg.ops.ctx, &t);
    if (t.faulted)
        bus_error = true;
    std::lock_guard<std::mutex> g(m->lock);
    core_st &c = m->cores[i];
    if (c.seq != seq || c.ph != phase::body)
        return;  // reset while the body ran: its outcome is dropped
    if (res == HW_ENGINE_HANG && !bus_error) {
        c.ph = phase::hang;
        return;
    }
    c.run_cycles = t.cycles;
    c.run_code = t.code;
    c.run_bus_error = bus_error;
    c.run_error = !bus_error && (res == HW_ENGINE_ERROR || fault == HW_ENGINE_FAULT_ERROR);
    c.run_need_reset = fault == HW_ENGINE_FAULT_NEED_RESET;
    uint64_t d = duration(c, t.cycles, t.ns);
    if (fault == HW_ENGINE_FAULT_LATE)
        d += c.fault_arg;
    c.ph = phase::timing;
    c.due_ns = c.start_ns + d;
    if (!c.clock_on) {
        uint64_t tn = now(m);
        c.left_ns = c.due_ns > tn ? c.due_ns - tn : 0;
        c.stalled = true;
    }
}

void run(hw_engine_model *m)
{
    const hw_engine_env &e = m->cfg.env;
    if (e.thread_enter)
        e.thread_enter(e.ctx);
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->entered = true;
    }
    m->entered_cv.notify_all();
    for (;;) {
        std::vector<line_op> ops;
        std::vector<std::pair<unsigned, uint64_t>> bodies;
        std::vector<hw_engine_fault> faults;
        uint64_t next = UINT64_MAX;
        {
            std::lock_guard<std::mutex> g(m->lock);
            if (m->stop)
                break;
            m->seen = m->gen;
            uint64_t t = now(m);
            for (unsigned i = 0; i < m->cores.size(); i++) {
                core_st &c = m->cores[i];
                if (c.ph == phase::body && c.clock_on) {
                    bodies.emplace_back(i, c.seq);
                    faults.push_back(c.run_fault);
                }
                if (c.ph == phase::timing && !c.stalled) {
                    if (c.due_ns <= t)
                        finish_locked(m, c);
                    else if (c.due_ns < next)
                        next = c.due_ns;
                }
                // A stray is a pulse on a line that was low.
                for (; c.strays_n; c.strays_n--) {
                    if (!c.desc.irq)
                        continue;
                    c.st.raised++;
                    ops.push_back({c.desc.irq, true});
                    if (!c.line)
                        ops.push_back({c.desc.irq, false});
                }
                for (; c.strays_e; c.strays_e--) {
                    unsigned l = c.desc.err_irq ? c.desc.err_irq : c.desc.irq;
                    bool &lv = c.desc.err_irq ? c.err_line : c.line;
                    if (!l)
                        continue;
                    c.st.raised++;
                    ops.push_back({l, true});
                    if (!lv)
                        ops.push_back({l, false});
                }
                lines_locked(m, c, ops);
            }
            m->busy = !ops.empty() || !bodies.empty();
        }
        if (m->busy) {
            for (size_t k = 0; k < bodies.size(); k++)
                run_body(m, bodies[k].first, bodies[k].second, faults[k]);
            drive(m, ops);
            {
                std::lock_guard<std::mutex> g(m->lock);
                m->busy = false;
                m->gen++;  // look again: bodies set due times, handlers wrote registers
            }
            wake(m);
            continue;
        }
        // A settle that looked while this pass ran saw it unfinished: it
        // looks again now that the thread has caught up.
        wake(m);
        uint64_t t = now(m);
        uint64_t timeout = next == UINT64_MAX ? 0 : (next > t ? next - t : 1);
        if (e.wait)
            e.wait(e.ctx, [](void *arg) {
                auto *mm = static_cast<hw_engine_model *>(arg);
                std::lock_guard<std::mutex> g(mm->lock);
                // A task may have fallen due on a clock that moved between
                // the thread's last look and the start of its wait.
                return mm->stop || mm->gen != mm->seen || due_locked(mm, now(mm));
            }, m, timeout);
        else
            std::this_thread::yield();
    }
    if (e.thread_exit)
        e.thread_exit(e.ctx);
}

bool settled(void *arg)
{
    auto *m = static_cast<hw_engine_model *>(arg);
    std::lock_guard<std::mutex> g(m->lock);
    if (m->busy || m->gen != m->seen)
        return false;
    for (const core_st &c : m->cores)
        if (c.strays_n || c.strays_e || !lines_settled_locked(m, c))
            return false;
    return !due_locked(m, now(m));
}

bool valid_map(const hw_engine_regmap &r)
{
    if (!r.stride || r.stride % 4 || r.stride > 0x100000)
        return false;
    for (uint32_t off : {r.start, r.reset, r.status, r.int_raw, r.int_mask, r.int_clear, r.cycles, r.error, r.clock,
                         r.ssid})
        if (has(off) && (off >= r.stride || off % 4))
            return false;
    return has(r.start) && r.start_bit;
}

int dma(hw_engine_task *t, uint64_t addr, void *buf, size_t len, bool write, const uint32_t *ids = nullptr)
{
    if (t->faulted)
        return -EFAULT;
    if (t->inject_dma) {
        t->faulted = true;
        return -EFAULT;
    }
    hw_engine_dma_fn fn;
    void *ctx;
    uint32_t sid;
    hw_dma_port *port;
    {
        std::lock_guard<std::mutex> g(t->m->lock);
        core_st &c = t->m->cores[t->core];
        fn = c.dma;
        ctx = c.dma_ctx;
        sid = c.sid;
        port = c.port;
    }
    int rc = -EFAULT;
    if (fn)
        rc = fn(ctx, ids ? ids[0] : sid, ids ? ids[1] : t->ssid, addr, buf, len, write);
    else if (port)
        rc = write ? hw_dma_write(port, addr, buf, len) : hw_dma_read(port, addr, buf, len);
    if (rc)
        t->faulted = true;
    return rc ? -EFAULT : 0;
}

}  // namespace

hw_engine_model *hw_engine_create(const hw_engine_config &cfg)
{
    if (!cfg.cores || cfg.cores > HW_ENGINE_MAX_CORES || !cfg.core || !valid_map(cfg.map))
        return nullptr;
    hw_regbank *bank = hw_regbank_create(cfg.name ? cfg.name : "engine", cfg.phys, (size_t)cfg.cores * cfg.map.stride);
    if (!bank)
        return nullptr;
    auto *m = new hw_engine_model();
    m->cfg = cfg;
    m->bank = bank;
    m->cores.resize(cfg.cores);
    for (unsigned i = 0; i < cfg.cores; i++) {
        core_st &c = m->cores[i];
        c.desc = cfg.core[i];
        c.regs.assign(cfg.map.stride / 4, 0);
        if (has(cfg.map.clock))
            c.regs[cfg.map.clock / 4] = cfg.map.clock_bit;
    }
    hw_regbank_set_hooks(bank, bank_read, bank_write, m);
    m->thread = std::thread(run, m);
    // A clock that waits for the model's thread must know it before the
    // caller goes on.
    std::unique_lock<std::mutex> g(m->lock);
    m->entered_cv.wait(g, [m] { return m->entered; });
    return m;
}

void hw_engine_destroy(hw_engine_model *m)
{
    if (!m)
        return;
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->stop = true;
    }
    wake(m);
    m->thread.join();
    // Lines the model left asserted go down with it.
    std::vector<line_op> ops;
    for (core_st &c : m->cores) {
        if (c.line)
            ops.push_back({c.desc.irq, false});
        if (c.err_line)
            ops.push_back({c.desc.err_irq, false});
    }
    if (m->cfg.env.set_line)
        drive(m, ops);
    hw_regbank_set_hooks(m->bank, nullptr, nullptr, nullptr);
    hw_regbank_destroy(m->bank);
    delete m;
}

hw_regbank *hw_engine_bank(hw_engine_model *m) { return m->bank; }
unsigned hw_engine_count(hw_engine_model *m) { return (unsigned)m->cores.size(); }
uint32_t hw_engine_first_id(hw_engine_model *m) { return m->cfg.first_id; }
const hw_engine_regmap &hw_engine_map(hw_engine_model *m) { return m->cfg.map; }
int hw_engine_core_of(hw_engine_model *m, uint32_t id)
{
    if (id < m->cfg.first_id || id - m->cfg.first_id >= m->cores.size())
        return -1;
    return (int)(id - m->cfg.first_id);
}

void hw_engine_set_dma(hw_engine_model *m, unsigned core, hw_engine_dma_fn fn, void *ctx, uint32_t sid)
{
    std::lock_guard<std::mutex> g(m->lock);
    if (core >= m->cores.size())
        return;
    core_st &c = m->cores[core];
    c.dma = fn;
    c.dma_ctx = ctx;
    c.sid = sid;
    c.port = nullptr;
}

void hw_engine_set_dma_port(hw_engine_model *m, unsigned core, hw_dma_port *port)
{
    std::lock_guard<std::mutex> g(m->lock);
    if (core >= m->cores.size())
        return;
    core_st &c = m->cores[core];
    c.dma = nullptr;
    c.dma_ctx = nullptr;
    c.port = port;
}

void hw_engine_inject(hw_engine_model *m, unsigned core, hw_engine_fault fault, unsigned count, uint64_t arg_ns)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (core >= m->cores.size())
            return;
        core_st &c = m->cores[core];
        c.fault = fault;
        c.fault_count = fault == HW_ENGINE_FAULT_NONE ? 0 : count;
        c.fault_arg = arg_ns;
    }
    poke(m);
}

void hw_engine_stray(hw_engine_model *m, unsigned core, bool error_line)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (core >= m->cores.size())
            return;
        (error_line ? m->cores[core].strays_e : m->cores[core].strays_n)++;
    }
    poke(m);
}

bool hw_engine_start_locked(hw_engine_model *m, unsigned core)
{
    if (core >= m->cores.size())
        return false;
    uint32_t before = m->cores[core].st.starts;
    start_locked(m, core);
    return m->cores[core].st.starts != before;
}

void hw_engine_set_clock(hw_engine_model *m, unsigned core, bool on)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (core >= m->cores.size())
            return;
        set_clock_locked(m, m->cores[core], on);
    }
    poke(m);
}

void hw_engine_reset_core(hw_engine_model *m, unsigned core, bool zero_regs)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (core >= m->cores.size())
            return;
        core_st &c = m->cores[core];
        reset_locked(c);
        if (zero_regs)
            std::fill(c.regs.begin(), c.regs.end(), 0u);
    }
    poke(m);
}

void hw_engine_event(hw_engine_model *m, unsigned core, bool error_line, uint32_t off, uint32_t bits)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (core >= m->cores.size() || off >= m->cfg.map.stride)
            return;
        core_st &c = m->cores[core];
        c.regs[off / 4] |= bits;
        if (error_line && c.desc.err_irq)
            c.event_e = true;
        else
            c.event_n = true;
    }
    poke(m);
}

void hw_engine_settle(hw_engine_model *m)
{
    if (m->cfg.env.wait)
        m->cfg.env.wait(m->cfg.env.ctx, settled, m, 0);
}

uint32_t hw_engine_peek(hw_engine_model *m, unsigned core, uint32_t off)
{
    if (core >= m->cores.size() || off >= m->cfg.map.stride)
        return 0;
    return m->cores[core].regs[off / 4];
}

void hw_engine_poke(hw_engine_model *m, unsigned core, uint32_t off, uint32_t value)
{
    if (core >= m->cores.size() || off >= m->cfg.map.stride)
        return;
    m->cores[core].regs[off / 4] = value;
}

uint32_t hw_engine_get_reg(hw_engine_model *m, unsigned core, uint32_t off)
{
    std::lock_guard<std::mutex> g(m->lock);
    return hw_engine_peek(m, core, off);
}

void hw_engine_clear_raw_locked(hw_engine_model *m, unsigned core, uint32_t bits)
{
    if (core < m->cores.size())
        m->cores[core].raw &= ~bits;
}

hw_engine_state hw_engine_state_locked(hw_engine_model *m, unsigned core)
{
    if (core >= m->cores.size())
        return hw_engine_state{};
    const core_st &c = m->cores[core];
    hw_engine_state s = c.st;
    s.status = status_of(m, c);
    s.int_raw = c.raw;
    s.int_mask = c.mask;
    s.cycles = c.cycles;
    s.error = c.error;
    s.clock_on = c.clock_on;
    s.line = c.line;
    s.err_line = c.err_line;
    return s;
}

hw_engine_state hw_engine_get_state(hw_engine_model *m, unsigned core)
{
    std::lock_guard<std::mutex> g(m->lock);
    return hw_engine_state_locked(m, core);
}

unsigned hw_engine_task_core(const hw_engine_task *t) { return t->core; }
uint32_t hw_engine_task_id(const hw_engine_task *t) { return t->m->cfg.first_id + t->core; }

uint32_t hw_engine_reg(hw_engine_task *t, uint32_t off)
{
    std::lock_guard<std::mutex> g(t->m->lock);
    return hw_engine_peek(t->m, t->core, off);
}

uint64_t hw_engine_reg64(hw_engine_task *t, uint32_t lo_off, uint32_t hi_off)
{
    std::lock_guard<std::mutex> g(t->m->lock);
    return (uint64_t)hw_engine_peek(t->m, t->core, lo_off) | ((uint64_t)hw_engine_peek(t->m, t->core, hi_off) << 32);
}

void hw_engine_set_reg(hw_engine_task *t, uint32_t off, uint32_t value)
{
    std::lock_guard<std::mutex> g(t->m->lock);
    hw_engine_poke(t->m, t->core, off, value);
}

int hw_engine_dma_read(hw_engine_task *t, uint64_t addr, void *buf, size_t len) { return dma(t, addr, buf, len, false); }
int hw_engine_dma_write(hw_engine_task *t, uint64_t addr, const void *buf, size_t len)
{
    return dma(t, addr, const_cast<void *>(buf), len, true);
}
int hw_engine_dma_sid(hw_engine_task *t, uint32_t sid, uint32_t ssid, uint64_t addr, void *buf, size_t len, bool write)
{
    const uint32_t ids[2] = {sid, ssid};
    return dma(t, addr, buf, len, write, ids);
}
bool hw_engine_task_faulted(const hw_engine_task *t) { return t->faulted; }
void hw_engine_task_cycles(hw_engine_task *t, uint32_t cycles) { t->cycles = cycles; }
void hw_engine_task_ns(hw_engine_task *t, uint64_t ns) { t->ns = ns; }
void hw_engine_task_error(hw_engine_task *t, uint32_t code) { t->code = code; }

// ---------------------------------------------------------------- subsystem controller
namespace {

struct subctrl_seq {
    uint32_t req_off, req_mask, st_off, st_mask;
    int polls;
    bool inverse;
    int left = 0;            // reads to go; 0 answered or idle
    bool pending = false;
    uint32_t requests = 0, reads = 0;
};

}  // namespace

struct hw_engine_subctrl {
    hw_regbank *bank = nullptr;
    std::mutex lock;
    std::vector<subctrl_seq> seqs;
};

namespace {

uint64_t subctrl_read(hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *c = static_cast<hw_engine_subctrl *>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    for (subctrl_seq &s : c->seqs) {
        if (s.st_off != off)
            continue;
        s.reads++;
        if (s.pending && s.left > 0 && --s.left == 0) {
            s.pending = false;
            uint32_t v = hw_regbank_peek32(bank, off);
            hw_regbank_poke32(bank, off, s.inverse ? (v & ~s.st_mask) : (v | s.st_mask));
        }
    }
    return width == 8 ? hw_regbank_peek64(bank, off) : hw_regbank_peek32(bank, off);
}

void subctrl_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *c = static_cast<hw_engine_subctrl *>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    if (width == 8)
        hw_regbank_poke64(bank, off, value);
    else
        hw_regbank_poke32(bank, off, (uint32_t)value);
    for (subctrl_seq &s : c->seqs) {
        if (s.req_off != off)
            continue;
        bool set = ((uint32_t)value & s.req_mask) == s.req_mask;
        bool clr = ((uint32_t)value & s.req_mask) == 0;
        if (!set && !clr)
            continue;
        s.requests++;
        bool answer = s.inverse ? clr : set;  // the request the status answers late
        uint32_t v = hw_regbank_peek32(bank, s.st_off);
        if (!answer) {
            // The opposite request takes effect at once.
            hw_regbank_poke32(bank, s.st_off, s.inverse ? (v | s.st_mask) : (v & ~s.st_mask));
            s.pending = false;
            s.left = 0;
            continue;
        }
        if (s.polls == 0) {
            hw_regbank_poke32(bank, s.st_off, s.inverse ? (v & ~s.st_mask) : (v | s.st_mask));
            s.pending = false;
        } else if (s.polls < 0) {
            s.pending = false;  // never answers
        } else if (!s.pending) {
            s.pending = true;    // a repeated request keeps counting
            s.left = s.polls;
        }
    }
}

}  // namespace

hw_engine_subctrl *hw_engine_subctrl_create(const char *name, uint64_t phys, size_t size)
{
    hw_regbank *bank = hw_regbank_create(name, phys, size);
    if (!bank)
        return nullptr;
    auto *c = new hw_engine_subctrl();
    c->bank = bank;
    hw_regbank_set_hooks(bank, subctrl_read, subctrl_write, c);
    return c;
}

void hw_engine_subctrl_destroy(hw_engine_subctrl *c)
{
    if (!c)
        return;
    hw_regbank_set_hooks(c->bank, nullptr, nullptr, nullptr);
    hw_regbank_destroy(c->bank);
    delete c;
}

hw_regbank *hw_engine_subctrl_bank(hw_engine_subctrl *c) { return c->bank; }

int hw_engine_subctrl_add(hw_engine_subctrl *c, uint32_t req_off, uint32_t req_mask, uint32_t st_off, uint32_t st_mask,
                          int polls, bool inverse)
{
    std::lock_guard<std::mutex> g(c->lock);
    subctrl_seq s{};
    s.req_off = req_off;
    s.req_mask = req_mask;
    s.st_off = st_off;
    s.st_mask = st_mask;
    s.polls = polls;
    s.inverse = inverse;
    if (inverse)
        hw_regbank_poke32(c->bank, st_off, hw_regbank_peek32(c->bank, st_off) | st_mask);
    c->seqs.push_back(s);
    return (int)c->seqs.size() - 1;
}

void hw_engine_subctrl_set_polls(hw_engine_subctrl *c, int seq, int polls)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (seq >= 0 && (size_t)seq < c->seqs.size())
        c->seqs[(size_t)seq].polls = polls;
}

uint32_t hw_engine_subctrl_requests(hw_engine_subctrl *c, int seq)
{
    std::lock_guard<std::mutex> g(c->lock);
    return seq >= 0 && (size_t)seq < c->seqs.size() ? c->seqs[(size_t)seq].requests : 0;
}

uint32_t hw_engine_subctrl_polls_seen(hw_engine_subctrl *c, int seq)
{
    std::lock_guard<std::mutex> g(c->lock);
    return seq >= 0 && (size_t)seq < c->seqs.size() ? c->seqs[(size_t)seq].reads : 0;
}
