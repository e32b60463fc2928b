// Engine-model base: register windows, task bodies run on the model's
// thread, DMA per core, level interrupt lines and injected faults.
#include <hw/engine_model.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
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
    // The window as it was at the last accepted start: what the body
    // reads, so a driver programming the next task while this one runs
    // changes nothing of it. The core's own write-backs land in both.
    // It is kept page by page, copied on write: a page of `latch` holds
    // words of its own only once the window's page was written after that
    // start (`latch_at[page] == epoch`); until then the window's page is
    // still the start's. A start so costs the same for a window of 64 KB
    // or 512 KB, and programming the next task copies each page it
    // writes once.
    std::vector<uint32_t> latch;
    std::vector<uint64_t> latch_at;
    uint64_t epoch = 0;      // accepted starts (0: none yet, nothing latched)
    uint64_t taken = 0;      // seq of the start the core's task thread took
    hw_engine_dma_fn dma = nullptr;
    void *dma_ctx = nullptr;
    uint32_t sid = 0;
    hw_dma_port *port = nullptr;
    // Accesses in place (hw_engine_set_in_place), optional.
    hw_engine_open_fn open = nullptr;
    hw_engine_close_fn close = nullptr;
    void *open_ctx = nullptr;
    uint32_t raw = 0, mask = 0, cycles = 0, error = 0;
    bool clock_on = true;
    bool done = false, err = false, need_reset = false;
    phase ph = phase::idle;
    uint64_t seq = 0;        // changes at every start and reset
    uint64_t start_ns = 0, due_ns = 0, left_ns = 0;
    bool stalled = false;    // clock off while timing (or while a body that stated its length runs)
    // The length the running body stated before its work (`expect_ns`,
    // late faults included in due_ns), and whether its thread let the
    // virtual clock run on meanwhile: the model's thread then holds the
    // clock at due_ns until the body ends.
    bool expected = false, released = false;
    uint64_t expect_ns = 0;
    // The body ended before its task's due time and the core's own thread
    // waits for that time to complete it there: the model's thread leaves
    // the time to it (it still ends the task if it looks once it is due).
    bool timed_here = false;
    // The running task's outcome, known once its body ran.
    hw_engine_fault run_fault = HW_ENGINE_FAULT_NONE;
    bool run_error = false, run_bus_error = false, run_need_reset = false;
    uint32_t run_cycles = 0, run_code = 0;
    uint32_t run_raw[HW_ENGINE_MAX_BANKS] = {};  // bits the body named for its completion
    unsigned run_raw_set = 0;                    // of the groups (bit per group)
    // Injected faults of the next starts.
    hw_engine_fault fault = HW_ENGINE_FAULT_NONE;
    unsigned fault_count = 0;
    uint64_t fault_arg = 0;
    unsigned strays_n = 0, strays_e = 0;
    // The power window's controls and the state they last gave.
    struct power_ctl {
        hw_engine_power_ctl d{};
        hw_engine_handshake hs;
        int late = 0;            // requests still dropped (HW_ENGINE_NEVER: all)
        uint32_t requests = 0;
    } pw[HW_ENGINE_POWER_KINDS];
    bool pw_wired = false;
    bool pw_on[HW_ENGINE_POWER_KINDS] = {true, false, false, false};
    bool line = false, err_line = false;      // as driven
    bool event_n = false, event_e = false;    // new raw events since the last drive
    hw_engine_state st{};
};

// Words of a latch page: a write after a start copies this many.
constexpr size_t kLatchPage = 64;

// Before a write of word `w` of the window: the latch takes the page's
// words as the start left them, unless it has them already.
inline void keep_latched(core_st &c, size_t w)
{
    size_t p = w / kLatchPage;
    if (!c.epoch || c.latch_at[p] == c.epoch)
        return;
    size_t b = p * kLatchPage, e = std::min(b + kLatchPage, c.regs.size());
    std::copy(c.regs.begin() + (ptrdiff_t)b, c.regs.begin() + (ptrdiff_t)e, c.latch.begin() + (ptrdiff_t)b);
    c.latch_at[p] = c.epoch;
}

// Word `w` of the window, for a write: every change of the window's
// storage goes through here (or zero_window), so the latch keeps the start's.
inline uint32_t &store(core_st &c, size_t w)
{
    keep_latched(c, w);
    return c.regs[w];
}

// Word `w` of the window as the last start latched it.
inline uint32_t latched(const core_st &c, size_t w)
{
    return c.latch_at[w / kLatchPage] == c.epoch ? c.latch[w] : c.regs[w];
}

void zero_window(core_st &c)
{
    for (size_t w = 0; w < c.regs.size(); w += kLatchPage)
        keep_latched(c, w);
    std::fill(c.regs.begin(), c.regs.end(), 0u);
}

// An accepted start latches the window: no page is copied yet.
void latch_start(core_st &c)
{
    if (!c.epoch) {
        c.latch.assign(c.regs.size(), 0);
        c.latch_at.assign((c.regs.size() + kLatchPage - 1) / kLatchPage, 0);
    }
    c.epoch++;
}

}  // namespace

struct hw_engine_model;

namespace {
// A core's task thread and what it waits on.
struct core_thread {
    hw_engine_model *m;
    unsigned core;
    std::thread thread;
    std::vector<line_op> ops;  // the lines it drives when it completes its own task
};
// The core task thread the calling thread is, if it is one.
thread_local const core_thread *t_worker = nullptr;
}  // namespace

struct hw_engine_model {
    hw_engine_config cfg{};
    hw_regbank *bank = nullptr;
    std::mutex lock;
    std::vector<core_st> cores;
    uint64_t gen = 0, seen = 0;
    // Starts, resets and clock changes so far: what a register access may
    // do that the model's threads act on, besides moving a line.
    uint64_t acts = 0;
    // A thread is driving lines (the model's, or a core's task thread
    // completing its own task): one at a time, and it looks again when done.
    bool busy = false, stop = false;
    // Where the model's thread is: running a pass, waiting on the
    // environment for `deadline` (UINT64_MAX: for a wake-up only), or
    // holding the clock (a body at its due time, a core's thread driving).
    // Others wake it only when it would miss something.
    enum class at { running, waiting, holding } where = at::running;
    uint64_t deadline = UINT64_MAX;
    // Accepted starts of a core made from that core's own task thread (an
    // interrupt handler it runs starting the next task): that thread looks
    // for its body itself, so such a start wakes nobody.
    uint64_t own_starts = 0;
    // Accepted starts made from any other thread: the core's idle thread is
    // kicked for each, and nobody else needs to look for it (a pass of the
    // model's thread finds nothing to do for a body that has not ended).
    uint64_t kicked_starts = 0;
    unsigned entered = 0;    // threads that have started
    std::condition_variable entered_cv;
    std::thread thread;      // timing, completions and lines
    // The model's thread waits here, holding the clock, while a body that
    // let the clock run on still works at its due time.
    std::condition_variable hold_cv;
    // Core threads waiting for the lines' driver to finish (`busy`): told
    // when it is done and at the stop, by nothing else.
    std::condition_variable token_cv;
    unsigned token_waiters = 0;
    // The cores whose idle task thread has a body to take (a start, or the
    // clock back on under a start it had not taken), bit per core: the
    // next wake() wakes those threads, and no other idle one, when the
    // environment lets each wait on its own (`wait_for`).
    std::atomic<uint64_t> kicks{0};
    std::vector<core_thread> workers;  // one per core: its task bodies
    uint32_t refused = 0;    // register accesses of a width or alignment the window has not
    std::atomic<unsigned> settlers{0};  // threads in hw_engine_settle
    std::mutex power_claims;  // the offsets claimed in other banks' routers
    std::vector<std::pair<hw_regbank *, uint32_t>> power_offs;
};

struct hw_engine_task {
    hw_engine_model *m;
    unsigned core;
    uint64_t seq;
    uint32_t ssid;
    uint32_t cycles = 0;
    uint64_t ns = 0;
    uint32_t code = 0;
    uint32_t raw[HW_ENGINE_MAX_BANKS] = {};
    unsigned raw_set = 0;
    bool faulted = false;
    bool inject_dma = false;
    bool released = false;   // the body's thread stopped holding the clock
    // The core's in-place access as the task's first open found it: every
    // access the task opens is closed through the function that opened it.
    bool in_place_taken = false;
    hw_engine_open_fn open = nullptr;
    hw_engine_close_fn close = nullptr;
    void *open_ctx = nullptr;
};

namespace {

const hw_engine_regmap &map_of(const hw_engine_model *m) { return m->cfg.map; }
uint64_t now(hw_engine_model *m) { return m->cfg.env.now_ns ? m->cfg.env.now_ns(m->cfg.env.ctx) : 0; }
bool own_waits(const hw_engine_model *m) { return m->cfg.env.wait_for && m->cfg.env.wake_for; }
// The key the model's thread waits on where the environment has keyed waits.
const void *model_key(const hw_engine_model *m) { return m; }
void kick(hw_engine_model *m, unsigned core) { m->kicks.fetch_or(1ULL << core, std::memory_order_seq_cst); }
// Makes the model's sleepers look again: the environment's waiters (a
// core's thread timing its task, settles and whoever waits for the model's
// events), a thread holding the clock, the idle core threads that have a
// body to take since the last wake, and the model's thread. Where the
// environment has keyed waits the model's thread waits on a key of its own,
// and a caller that knows it has nothing to act on (`model` false: a core's
// thread that completed its task and made the model's pass itself, or the
// model's thread) leaves it asleep.
void wake(hw_engine_model *m, bool model = true)
{
    const hw_engine_env &e = m->cfg.env;
    if (e.wake)
        e.wake(e.ctx);
    if (model && own_waits(m))
        e.wake_for(e.ctx, model_key(m));
    m->hold_cv.notify_all();
    uint64_t k = m->kicks.exchange(0, std::memory_order_seq_cst);
    if (own_waits(m))
        for (; k; k &= k - 1)
            e.wake_for(e.ctx, &m->workers[(size_t)__builtin_ctzll(k)]);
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
    m->acts++;
    c.ph = phase::body;
    c.done = c.err = false;
    c.stalled = false;
    c.start_ns = now(m);
    c.run_fault = HW_ENGINE_FAULT_NONE;
    c.run_error = c.run_bus_error = c.run_need_reset = false;
    c.run_cycles = c.run_code = 0;
    c.run_raw_set = 0;
    c.expected = c.released = false;
    c.expect_ns = 0;
    c.timed_here = false;
    if (c.fault_count) {
        c.run_fault = c.fault;
        if (--c.fault_count == 0)
            c.fault = HW_ENGINE_FAULT_NONE;
    }
    c.st.starts++;
    c.st.started_ns = c.start_ns;
    if (t_worker && t_worker->m == m && t_worker->core == i) {
        m->own_starts++;
    } else {
        kick(m, i);
        m->kicked_starts++;
    }
    if (m->cfg.ops.started)
        m->cfg.ops.started(m->cfg.ops.ctx, m, i);
    latch_start(c);
}

// The further interrupt groups the map declares.
template <class F> void each_bank(const hw_engine_regmap &r, F f)
{
    for (unsigned k = 0; k < HW_ENGINE_MAX_BANKS; k++)
        if (r.banks[k].used)
            f(k, r.banks[k]);
}

void reset_locked(hw_engine_model *m, core_st &c)
{
    // Only a reset that drops a task is something the model's threads act
    // on; one of an idle core (a driver's power-up sequence) wakes nobody,
    // unless the lines it lowers move (the callers compare those).
    if (c.ph != phase::idle)
        m->acts++;
    c.seq++;
    c.ph = phase::idle;
    c.stalled = false;
    c.expected = c.released = false;
    c.timed_here = false;
    c.raw = 0;
    each_bank(map_of(m), [&](unsigned, const hw_engine_irq_bank &b) {
        if (has(b.raw))
            store(c, b.raw / 4) = 0;
    });
    c.done = c.err = c.need_reset = false;
    c.error = 0;
    c.st.resets++;
}

void set_clock_locked(hw_engine_model *m, core_st &c, bool on)
{
    if (on == c.clock_on)
        return;
    c.clock_on = on;
    // An idle core's clock is nothing any thread waits on: a scheduler that
    // gates the clock around every task wakes nobody by it.
    if (c.ph == phase::idle)
        return;
    m->acts++;
    if (on && c.ph == phase::body)
        kick(m, (unsigned)(&c - m->cores.data()));
    // A body that stated its length is timed while it works.
    if (c.ph != phase::timing && !(c.ph == phase::body && c.expected))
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

uint32_t read32_locked(hw_engine_model *m, uint64_t off)
{
    uint32_t reg;
    unsigned i;
    core_st *c = core_at(m, off, &reg, &i);
    if (!c)
        return 0;
    const hw_engine_regmap &r = map_of(m);
    uint32_t v = 0;
    if (m->cfg.ops.read && m->cfg.ops.read(m->cfg.ops.ctx, m, i, reg, &v))
        return v;
    bool cleared = false;
    each_bank(r, [&](unsigned, const hw_engine_irq_bank &b) { cleared = cleared || (has(b.clear) && reg == b.clear); });
    if (cleared)
        return 0;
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
    if (has(r.int_clear) && reg == r.int_clear)
        return 0;
    return c->regs[reg / 4];
}

// A 32-bit register write.
void write32_locked(hw_engine_model *m, uint64_t off, uint32_t v)
{
    uint32_t reg;
    unsigned i;
    core_st *c = core_at(m, off, &reg, &i);
    if (!c)
        return;
    const hw_engine_regmap &r = map_of(m);
    if (m->cfg.ops.write && m->cfg.ops.write(m->cfg.ops.ctx, m, i, reg, v))
        return;
    // The further groups: a clear clears its raw bits, a raw register is
    // read-only, a mask is storage the lines look at.
    bool group = false, kept = false;
    each_bank(r, [&](unsigned, const hw_engine_irq_bank &b) {
        if (has(b.clear) && reg == b.clear) {
            if (has(b.raw))
                store(*c, b.raw / 4) &= ~v;
            group = true;
        } else if (has(b.raw) && reg == b.raw) {
            group = true;
        } else if (has(b.mask) && reg == b.mask) {
            group = kept = true;
        }
    });
    if (group) {
        if (kept)
            store(*c, reg / 4) = v;
        return;
    }
    if (has(r.int_mask) && reg == r.int_mask) {
        c->mask = v;
    } else if (has(r.int_clear) && reg == r.int_clear) {
        c->raw &= ~v;
    } else if ((has(r.status) && reg == r.status) || (has(r.int_raw) && reg == r.int_raw) ||
               (has(r.cycles) && reg == r.cycles) || (has(r.error) && reg == r.error)) {
        // read-only
    } else {
        // Plain registers and the clock read back what was written; the
        // start and reset bits clear themselves.
        uint32_t keep = v;
        if (reg == r.start)
            keep &= ~r.start_bit;
        if (has(r.reset) && reg == r.reset)
            keep &= ~r.reset_bit;
        store(*c, reg / 4) = keep;
        if (has(r.clock) && reg == r.clock) {
            c->st.clock_writes++;
            set_clock_locked(m, *c, (v & r.clock_bit) != 0);
        }
        if (has(r.reset) && reg == r.reset && (v & r.reset_bit))
            reset_locked(m, *c);
        if (reg == r.start && (v & r.start_bit))
            start_locked(m, i);
    }
}

// Registers are 32 bits wide: a 32-bit access must be aligned to 4, a
// 64-bit one to 8 (it is the low register, then the high one, through the
// same hooks). Anything else touches no register: it is counted, logged,
// and a read answers 0.
bool access_ok(hw_engine_model *m, uint64_t off, unsigned width, bool write)
{
    if ((width == 4 && off % 4 == 0) || (width == 8 && off % 8 == 0))
        return true;
    uint32_t reg;
    unsigned i;
    if (core_at(m, off, &reg, &i))
        m->cores[i].st.refused_accesses++;
    m->refused++;
    fprintf(stderr, "%s: %u-byte %s at %#llx refused: registers are 32 bits, accessed whole and aligned\n",
            m->cfg.name ? m->cfg.name : "engine", width, write ? "write" : "read", (unsigned long long)off);
    return false;
}

void wanted_locked(hw_engine_model *m, const core_st &c, bool *want_n, bool *want_e);

// The levels every core's lines should have, two bits a core.
struct line_levels {
    uint64_t n = 0, e = 0;
    bool operator==(const line_levels &o) const { return n == o.n && e == o.e; }
};
line_levels wanted_all_locked(hw_engine_model *m)
{
    line_levels l;
    for (size_t i = 0; i < m->cores.size(); i++) {
        bool wn, we;
        wanted_locked(m, m->cores[i], &wn, &we);
        l.n |= (uint64_t)wn << i;
        l.e |= (uint64_t)we << i;
    }
    return l;
}

// Whether a write of the 32-bit register at `off` of a core's window may
// move a line: a mask, a clear or a raw register of any interrupt group, a
// reset (it clears the raw events), a start (its hook may act on the
// core), or any register at all when the engine's own write hook takes
// them. Every other store (the tables and parameters a driver programs,
// hundreds a task) leaves the levels as they are, so they are not
// recomputed for it.
bool feeds_lines(const hw_engine_model *m, uint32_t off)
{
    const hw_engine_regmap &r = map_of(m);
    if (m->cfg.ops.write)
        return true;
    uint32_t reg = off % r.stride;
    if (reg == r.start || (has(r.int_mask) && reg == r.int_mask) || (has(r.int_clear) && reg == r.int_clear) ||
        (has(r.int_raw) && reg == r.int_raw) || (has(r.reset) && reg == r.reset))
        return true;
    bool hit = false;
    each_bank(r, [&](unsigned, const hw_engine_irq_bank &b) {
        hit = hit || (has(b.raw) && reg == b.raw) || (has(b.mask) && reg == b.mask) || (has(b.clear) && reg == b.clear);
    });
    return hit;
}

uint64_t bank_read(hw_regbank *, uint64_t off, unsigned width, void *ctx)
{
    auto *m = static_cast<hw_engine_model *>(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    if (!access_ok(m, off, width, false))
        return 0;
    uint64_t v = read32_locked(m, off);
    if (width == 8)
        v |= (uint64_t)read32_locked(m, off + 4) << 32;
    return v;
}

void bank_write(hw_regbank *, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *m = static_cast<hw_engine_model *>(ctx);
    uint64_t starts;
    bool acted, look;
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (!access_ok(m, off, width, true))
            return;
        uint64_t gen = m->gen, acts = m->acts, own = m->own_starts, kicked = m->kicked_starts;
        bool feeds = feeds_lines(m, (uint32_t)off) || (width == 8 && feeds_lines(m, (uint32_t)off + 4));
        line_levels before = feeds ? wanted_all_locked(m) : line_levels{};
        write32_locked(m, off, (uint32_t)value);
        if (width == 8)
            write32_locked(m, off + 4, (uint32_t)(value >> 32));
        // The model's threads are woken only for what they act on: a start
        // (its core's thread), a reset, a clock change, a line level the
        // access changed (a mask or a clear of any interrupt group), or a
        // hook that asked for a look (the model's thread). Every other
        // store, the specialisation's own registers included, leaves them
        // asleep: a driver programming a task or loading tables writes
        // hundreds of registers, and clears several status words in a row.
        // A start of the core whose task thread is the caller (its
        // interrupt handler starting the next task) is taken by that thread
        // when the handler returns.
        starts = m->kicked_starts - kicked;
        acted = m->acts - acts != m->own_starts - own + starts;
        look = m->gen != gen || acted || (feeds && !(wanted_all_locked(m) == before));
        if (look)
            m->gen++;
        // While a thread drives lines it looks at the model again when it
        // is done (under the lock, after this access): a line the access
        // moved needs nobody else.
        if (m->busy && !acted)
            look = false;
        if (!look && !starts)
            return;
    }
    // A start alone wakes its core's thread and the environment's waiters
    // (who may wait for it), not the model's thread.
    wake(m, look);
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
    if (err && r.error_needs_reset)
        c.need_reset = true;
    c.st.completions++;
    c.st.finished_ns = now(m);
    if (err && c.desc.err_irq)
        c.event_e = true;
    else
        c.event_n = true;
    // The further groups take what the body named, or what they declare
    // for this outcome.
    each_bank(r, [&](unsigned k, const hw_engine_irq_bank &b) {
        if (!has(b.raw))
            return;
        uint32_t set;
        if (c.run_raw_set & (1U << k))
            set = c.run_raw[k];
        else if (!err)
            set = b.done;
        else if (b.error_code && c.run_code)
            set = c.run_code;
        else
            set = c.run_bus_error ? b.bus_error : b.error;
        store(c, b.raw / 4) |= set;
    });
}

// The levels the core's lines should have.
void wanted_locked(hw_engine_model *m, const core_st &c, bool *want_n, bool *want_e)
{
    const hw_engine_regmap &r = map_of(m);
    uint32_t on = r.mask_enables ? c.mask : ~c.mask;
    uint32_t errs = r.int_error | r.int_bus_error;
    uint32_t normals = r.int_normal | (c.desc.err_irq ? 0 : errs);
    *want_n = (c.raw & on & normals) != 0;
    *want_e = c.desc.err_irq && (c.raw & on & errs) != 0;
    // Without an error line, a group of errors drives the normal line.
    each_bank(r, [&](unsigned, const hw_engine_irq_bank &b) {
        if (!has(b.raw))
            return;
        uint32_t mask = has(b.mask) ? c.regs[b.mask / 4] : (b.mask_enables ? ~0U : 0U);
        uint32_t bits = c.regs[b.raw / 4] & (b.mask_enables ? mask : ~mask) & (b.line_bits ? b.line_bits : ~0U);
        if (!bits)
            return;
        if (b.error_line && c.desc.err_irq)
            *want_e = true;
        else
            *want_n = true;
    });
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

// A body a core's task thread has still to take.
bool body_waiting(const core_st &c) { return c.ph == phase::body && c.clock_on && c.taken != c.seq; }

// A completion that fell due at `t` (the model's thread ends it).
bool due_locked(hw_engine_model *m, uint64_t t, bool for_model = false)
{
    for (const core_st &c : m->cores)
        if (c.ph == phase::timing && !c.stalled && c.due_ns <= t && !(for_model && c.timed_here))
            return true;
    return false;
}

// A body that let the clock run on and is still working when the clock
// reaches its due time (or while a settle waits, which must see the
// model as it is at this time): the model's thread holds the clock.
bool hold_locked(hw_engine_model *m, uint64_t t)
{
    for (const core_st &c : m->cores)
        if (c.ph == phase::body && c.released &&
            ((!c.stalled && c.due_ns <= t) || m->settlers.load(std::memory_order_seq_cst)))
            return true;
    return false;
}

// Drives the lines of `ops` (outside the model's lock: the interrupt
// handlers run on this thread). The driver wakes the environment's
// waiters once it is done and has cleared `busy`: a handler ran for each
// assertion, and a waiter for what it did (a driver that saw its task end)
// looks again then. Each thread that drives lines does so, whichever it is.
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
        t.ssid = has(r.ssid) ? latched(m->cores[i], r.ssid / 4) : 0;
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
    // Hold the clock again before the outcome is known to the model's
    // thread, which holds it at the body's due time until then.
    if (t.released && m->cfg.env.thread_enter)
        m->cfg.env.thread_enter(m->cfg.env.ctx);
    std::lock_guard<std::mutex> g(m->lock);
    core_st &c = m->cores[i];
    if (c.seq != seq || c.ph != phase::body)
        return;  // reset while the body ran: its outcome is dropped
    if (res == HW_ENGINE_HANG && !bus_error) {
        c.ph = phase::hang;
        c.released = false;
        return;
    }
    c.run_cycles = t.cycles;
    c.run_code = t.code;
    std::copy(t.raw, t.raw + HW_ENGINE_MAX_BANKS, c.run_raw);
    c.run_raw_set = t.raw_set;
    c.run_bus_error = bus_error;
    c.run_error = !bus_error && (res == HW_ENGINE_ERROR || fault == HW_ENGINE_FAULT_ERROR);
    c.run_need_reset = fault == HW_ENGINE_FAULT_NEED_RESET;
    uint64_t d = duration(c, t.cycles, t.ns);
    if (c.expected) {
        // Timed since the statement: the completion comes at the start
        // plus the longer of the stated and the final length.
        c.ph = phase::timing;
        c.released = false;
        uint64_t more = d > c.expect_ns ? d - c.expect_ns : 0;
        if (c.stalled)
            c.left_ns += more;
        else
            c.due_ns += more;
        return;
    }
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

void thread_started(hw_engine_model *m)
{
    const hw_engine_env &e = m->cfg.env;
    if (e.thread_enter)
        e.thread_enter(e.ctx);
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->entered++;
    }
    m->entered_cv.notify_all();
}

void env_wait(hw_engine_model *m, bool (*pred)(void *), void *arg, uint64_t timeout)
{
    if (m->cfg.env.wait)
        m->cfg.env.wait(m->cfg.env.ctx, pred, arg, timeout);
    else
        std::this_thread::yield();
}

// One look at the model at the clock's time: the completions due are
// ended, strays pulsed and every core's lines evaluated into `ops` (to be
// driven outside the lock); `next` is the earliest time something falls
// due later (UINT64_MAX: nothing), `hold` whether the clock must stay
// where it is (a body that let it run on is at its due time, or a settle
// waits). Whoever makes it drives the lines it gives before anyone looks
// again (`busy`).
void pass_locked(hw_engine_model *m, std::vector<line_op> &ops, uint64_t *next, bool *hold, bool model = false)
{
    m->seen = m->gen;
    uint64_t t = now(m);
    *next = UINT64_MAX;
    for (unsigned i = 0; i < m->cores.size(); i++) {
        core_st &c = m->cores[i];
        if (c.ph == phase::timing && !c.stalled) {
            if (c.due_ns <= t && !(model && c.timed_here))
                finish_locked(m, c);
            else if (c.due_ns < *next && !c.timed_here)
                *next = c.due_ns;
        } else if (c.ph == phase::body && c.released && !c.stalled && c.due_ns > t && c.due_ns < *next) {
            *next = c.due_ns;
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
    *hold = hold_locked(m, t);
}

// Whether the model's thread must look now to see a time `due` (a task's
// completion, or where a body that lets the clock run on must be held):
// not while it runs (it looks next) or holds the clock (it looks when it
// lets go), nor while it waits for a time no later than `due` (it looks
// then, before the clock can pass `due`). A settle in progress is told
// of everything.
bool model_must_look_locked(hw_engine_model *m, uint64_t due)
{
    return m->settlers.load(std::memory_order_seq_cst) ||
           (m->where == hw_engine_model::at::waiting && due < m->deadline);
}

// A thread holding the clock for a body at its due time looks again when
// that time moves (a body stating more) or the body ends: on the model's
// own condition, no wake-up of the environment's.
void unhold_locked(hw_engine_model *m)
{
    if (m->where != hw_engine_model::at::holding)
        return;
    m->gen++;
    m->hold_cv.notify_all();
}

// The body of core `i` ended and its task is timed: the core's own thread
// completes it at once when it is due already (the clock reached it while
// the body worked, or the body took longer than its modelled time) and
// nothing else is due on the model: it ends the task and drives the lines
// as the model's thread would (the interrupt handlers run on this thread,
// and a handler's start of this core's next task is taken at once), with
// no hand-over to the model's thread. False, touching nothing, when the
// model's thread is to do it.
bool complete_here(core_thread *w)
{
    hw_engine_model *m = w->m;
    std::unique_lock<std::mutex> g(m->lock);
    core_st &c = m->cores[w->core];
    // Another thread driving lines is done in a moment (it only runs the
    // handlers): waiting for it costs less than a hand-over.
    if (m->busy && !m->stop && c.ph == phase::timing) {
        m->token_waiters++;
        m->token_cv.wait(g, [m] { return m->stop || !m->busy; });
        m->token_waiters--;
    }
    if (m->stop || m->busy || c.ph != phase::timing || c.stalled)
        return false;
    uint64_t t = now(m);
    if (c.due_ns > t)
        return false;
    // (A core whose own thread waits for its task's time may be ended by
    // this pass too.)
    for (const core_st &o : m->cores)
        if (o.strays_n || o.strays_e ||
            (&o != &c && o.ph == phase::timing && !o.stalled && o.due_ns <= t && !o.timed_here))
            return false;
    c.timed_here = false;
    uint64_t next;
    bool hold, drove = false;
    for (;;) {
        w->ops.clear();
        pass_locked(m, w->ops, &next, &hold);
        if (w->ops.empty() || m->stop)
            break;
        m->busy = true;
        g.unlock();
        drive(m, w->ops);
        g.lock();
        m->busy = false;
        drove = true;
    }
    if (m->token_waiters)
        m->token_cv.notify_all();
    // The model's thread, which this pass stood in for: one that holds the
    // clock (at this body's due time, or waiting for these lines) looks
    // again; one that waits looks now only if it would miss what is due.
    bool tell = false;
    if (m->where == hw_engine_model::at::holding) {
        unhold_locked(m);
    } else if (hold || model_must_look_locked(m, next)) {
        m->gen++;
        tell = true;
    }
    g.unlock();
    // One wake-up for all of it: the environment's waiters look at what
    // the handlers did, the model's thread (when told) at what is due, and
    // a settle that looked while this ran (it saw the lines' driver at
    // work) at the model as it is now.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (drove || tell || m->settlers.load(std::memory_order_seq_cst))
        wake(m, tell);
    return true;
}

// The task of start `seq` ended its body before its due time: the core's
// thread waits on the environment's clock until that time (or until the
// task is reset, stalled or ended otherwise). True when it is due then.
bool time_here(core_thread *w, uint64_t seq)
{
    hw_engine_model *m = w->m;
    uint64_t timeout;
    {
        std::lock_guard<std::mutex> g(m->lock);
        core_st &c = m->cores[w->core];
        if (m->stop || !m->cfg.env.wait || c.seq != seq || c.ph != phase::timing || c.stalled)
            return false;
        uint64_t t = now(m);
        if (c.due_ns <= t)
            return true;
        timeout = c.due_ns - t;
        c.timed_here = true;
        // A model's thread holding the clock at this body's due time lets
        // it go: the clock runs on to the new one.
        unhold_locked(m);
    }
    env_wait(m, [](void *arg) {
        auto *cw = static_cast<core_thread *>(arg);
        std::lock_guard<std::mutex> g(cw->m->lock);
        const core_st &c = cw->m->cores[cw->core];
        return cw->m->stop || !c.timed_here || c.ph != phase::timing || c.stalled || c.due_ns <= now(cw->m);
    }, w, timeout);
    std::lock_guard<std::mutex> g(m->lock);
    core_st &c = m->cores[w->core];
    if (c.seq != seq)
        return false;
    // Due: the task stays this thread's until complete_here takes the lock
    // again, so the model's thread, woken by the same clock step, cannot end
    // it in between.
    bool due = c.ph == phase::timing && !c.stalled && c.due_ns <= now(m);
    if (!due)
        c.timed_here = false;
    return due;
}

// A core's task thread: it runs the bodies of the core's accepted starts,
// so the cores of a model work at once, as the hardware's do.
void run_core(core_thread *w)
{
    hw_engine_model *m = w->m;
    t_worker = w;
    thread_started(m);
    for (;;) {
        uint64_t seq;
        hw_engine_fault fault = HW_ENGINE_FAULT_NONE;
        {
            std::lock_guard<std::mutex> g(m->lock);
            if (m->stop)
                break;
            core_st &c = m->cores[w->core];
            if (!body_waiting(c)) {
                seq = 0;
            } else {
                seq = c.taken = c.seq;
                fault = c.run_fault;
            }
        }
        if (!seq) {
            // Idle: on the core's own sleeper where the environment has
            // them, so that only this core's starts wake the thread.
            auto pred = [](void *arg) {
                auto *cw = static_cast<core_thread *>(arg);
                std::lock_guard<std::mutex> g(cw->m->lock);
                return cw->m->stop || body_waiting(cw->m->cores[cw->core]);
            };
            if (own_waits(m))
                m->cfg.env.wait_for(m->cfg.env.ctx, w, pred, w, 0);
            else
                env_wait(m, pred, w, 0);
            continue;
        }
        run_body(m, w->core, seq, fault);
        if (complete_here(w))
            continue;
        // Not due yet: this thread waits for the due time itself and
        // completes the task then, so the next start a handler makes is
        // taken here too.
        if (time_here(w, seq) && complete_here(w))
            continue;
        // The model's thread times the task from here.
        bool tell;
        {
            std::lock_guard<std::mutex> g(m->lock);
            core_st &c = m->cores[w->core];
            bool mine = c.seq == seq;  // else a reset or a new start woke whoever acts on it
            if (mine)
                c.timed_here = false;
            unhold_locked(m);
            tell = m->settlers.load(std::memory_order_seq_cst) ||
                   (mine && c.ph == phase::timing && (m->busy || c.stalled || model_must_look_locked(m, c.due_ns)));
            if (tell)
                m->gen++;
        }
        if (tell)
            wake(m);
    }
    if (m->cfg.env.thread_exit)
        m->cfg.env.thread_exit(m->cfg.env.ctx);
}

// The model's thread: completions at their due time, strays, and the
// lines' levels.
void run(hw_engine_model *m)
{
    using at = hw_engine_model::at;
    const hw_engine_env &e = m->cfg.env;
    thread_started(m);
    std::vector<line_op> ops;
    for (;;) {
        uint64_t next = UINT64_MAX;
        bool hold = false;
        {
            std::unique_lock<std::mutex> g(m->lock);
            m->where = at::running;
            if (m->stop)
                break;
            if (m->busy) {
                // A core's thread drives lines: it looks again when done,
                // and lets this thread go on then.
                m->where = at::holding;
                m->hold_cv.wait(g, [m] { return m->stop || !m->busy; });
                continue;
            }
            ops.clear();
            pass_locked(m, ops, &next, &hold, true);
            m->busy = !ops.empty();
            if (!m->busy)
                m->where = hold ? at::holding : at::waiting;
            m->deadline = next;
        }
        if (!ops.empty()) {
            drive(m, ops);
            {
                std::lock_guard<std::mutex> g(m->lock);
                m->busy = false;
                m->gen++;  // look again: handlers wrote registers
                if (m->token_waiters)
                    m->token_cv.notify_all();
            }
            // The environment's waiters look at what the handlers did (a
            // settle among them saw the lines' driver at work); this
            // thread looks again itself.
            wake(m, false);
            continue;
        }
        // A settle that looked while this pass ran saw it unfinished: it
        // looks again now that the thread has caught up. Every settle
        // counts itself in before it looks (and the pass's state is written
        // before the count is read), so without one nobody needs the wake.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m->settlers.load(std::memory_order_seq_cst))
            wake(m, false);
        if (hold) {
            // Not a wait of the environment's: the clock stays where it is
            // until the body has ended (or anything else changed).
            std::unique_lock<std::mutex> g(m->lock);
            m->hold_cv.wait(g, [m] { return m->stop || m->gen != m->seen; });
            continue;
        }
        uint64_t t = now(m);
        uint64_t timeout = next == UINT64_MAX ? 0 : (next > t ? next - t : 1);
        auto pred = [](void *arg) {
            auto *mm = static_cast<hw_engine_model *>(arg);
            std::lock_guard<std::mutex> g(mm->lock);
            // A task may have fallen due on a clock that moved between
            // the thread's last look and the start of its wait.
            return mm->stop || mm->gen != mm->seen || due_locked(mm, now(mm), true) || hold_locked(mm, now(mm));
        };
        // On its own key where the environment has them: a core's thread
        // that completed its own task wakes the others' waiters, and this
        // thread only when it has something to act on.
        if (own_waits(m))
            e.wait_for(e.ctx, model_key(m), pred, m, timeout);
        else
            env_wait(m, pred, m, timeout);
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
        if ((c.ph == phase::body && c.clock_on) || c.strays_n || c.strays_e || !lines_settled_locked(m, c))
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
    for (const hw_engine_irq_bank &b : r.banks)
        for (uint32_t off : {b.raw, b.mask, b.clear})
            if (b.used && has(off) && (off >= r.stride || off % 4))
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
    m->workers.resize(cfg.cores);
    for (unsigned i = 0; i < cfg.cores; i++) {
        m->workers[i].m = m;
        m->workers[i].core = i;
    }
    m->thread = std::thread(run, m);
    for (core_thread &w : m->workers)
        w.thread = std::thread(run_core, &w);
    // A clock that waits for the model's threads must know them before the
    // caller goes on.
    std::unique_lock<std::mutex> g(m->lock);
    m->entered_cv.wait(g, [m] { return m->entered == m->workers.size() + 1; });
    return m;
}

void hw_engine_destroy(hw_engine_model *m)
{
    if (!m)
        return;
    {
        // No access of another bank's router reaches the model from here on.
        std::lock_guard<std::mutex> g(m->power_claims);
        std::vector<hw_regbank *> banks;
        for (const auto &bo : m->power_offs)
            if (std::find(banks.begin(), banks.end(), bo.first) == banks.end())
                banks.push_back(bo.first);
        for (hw_regbank *b : banks)
            hw_bank_release(b, m);
        m->power_offs.clear();
    }
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->stop = true;
    }
    // Every thread ends: the idle cores' too, and those waiting for the
    // lines' driver.
    m->kicks.store(~0ULL >> (64 - m->workers.size()), std::memory_order_seq_cst);
    wake(m);
    m->token_cv.notify_all();
    m->thread.join();
    for (core_thread &w : m->workers)
        w.thread.join();
    // Lines the model left asserted go down with it.
    std::vector<line_op> ops;
    for (core_st &c : m->cores) {
        if (c.line)
            ops.push_back({c.desc.irq, false});
        if (c.err_line)
            ops.push_back({c.desc.err_irq, false});
    }
    if (m->cfg.env.set_line && !ops.empty()) {
        drive(m, ops);
        if (m->cfg.env.wake)
            m->cfg.env.wake(m->cfg.env.ctx);
    }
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

void hw_engine_set_in_place(hw_engine_model *m, unsigned core, hw_engine_open_fn open, hw_engine_close_fn close,
                            void *ctx)
{
    std::lock_guard<std::mutex> g(m->lock);
    if (core >= m->cores.size())
        return;
    core_st &c = m->cores[core];
    c.open = open && close ? open : nullptr;
    c.close = open && close ? close : nullptr;
    c.open_ctx = open && close ? ctx : nullptr;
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
        reset_locked(m, c);
        if (zero_regs) {
            zero_window(c);
            c.cycles = 0;
        }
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
        store(c, off / 4) |= bits;
        if (error_line && c.desc.err_irq)
            c.event_e = true;
        else
            c.event_n = true;
    }
    poke(m);
}

uint32_t hw_engine_read_locked(hw_engine_model *m, unsigned core, uint32_t off)
{
    if (core >= m->cores.size() || off >= m->cfg.map.stride || off % 4)
        return 0;
    return read32_locked(m, (uint64_t)core * m->cfg.map.stride + off);
}

void hw_engine_write_locked(hw_engine_model *m, unsigned core, uint32_t off, uint32_t value)
{
    if (core >= m->cores.size() || off >= m->cfg.map.stride || off % 4)
        return;
    // As for the driver's own writes: a start, reset or clock change counts
    // in `acts`; a line level the write changed makes the model's thread
    // look again. Any other store wakes nobody.
    bool feeds = feeds_lines(m, off);
    line_levels before = feeds ? wanted_all_locked(m) : line_levels{};
    write32_locked(m, (uint64_t)core * m->cfg.map.stride + off, value);
    if (feeds && !(wanted_all_locked(m) == before))
        m->gen++;
}

void hw_engine_locked(hw_engine_model *m, void (*fn)(void *ctx), void *ctx)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        fn(ctx);
        m->gen++;
    }
    wake(m);
}

void hw_engine_locked_quiet(hw_engine_model *m, void (*fn)(void *ctx), void *ctx)
{
    bool moved;
    {
        std::lock_guard<std::mutex> g(m->lock);
        uint64_t gen = m->gen, acts = m->acts;
        fn(ctx);
        moved = m->acts != acts;
        // A line the call moved while a thread drives lines (an interrupt
        // handler masking or clearing its core) needs nobody else: that
        // thread looks at the model again when it is done, under the lock,
        // after this call, as for the driver's own register writes.
        if (m->gen != gen && !m->busy)
            moved = true;
    }
    if (moved)
        wake(m);
}

void hw_engine_settle(hw_engine_model *m)
{
    if (!m->cfg.env.wait)
        return;
    m->settlers.fetch_add(1, std::memory_order_seq_cst);
    // A body that let the clock run on: the model's thread holds it while
    // the settle waits, so the settle sees the model at this time.
    bool look = false;
    {
        std::lock_guard<std::mutex> g(m->lock);
        for (const core_st &c : m->cores)
            look = look || (c.ph == phase::body && c.released);
        if (look)
            m->gen++;
    }
    if (look)
        wake(m);
    m->cfg.env.wait(m->cfg.env.ctx, settled, m, 0);
    m->settlers.fetch_sub(1, std::memory_order_seq_cst);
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
    store(m->cores[core], off / 4) = value;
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
    s.need_reset = c.need_reset;
    s.line = c.line;
    s.err_line = c.err_line;
    return s;
}

size_t hw_engine_start_regs(hw_engine_model *m, unsigned core, uint32_t *out, size_t n)
{
    std::lock_guard<std::mutex> g(m->lock);
    if (core >= m->cores.size())
        return 0;
    const core_st &c = m->cores[core];
    size_t words = c.latch.size();
    for (size_t w = 0; w < std::min(n, words); w++)
        out[w] = latched(c, w);
    return words;
}

hw_engine_state hw_engine_get_state(hw_engine_model *m, unsigned core)
{
    std::lock_guard<std::mutex> g(m->lock);
    return hw_engine_state_locked(m, core);
}

unsigned hw_engine_task_core(const hw_engine_task *t) { return t->core; }
uint32_t hw_engine_task_id(const hw_engine_task *t) { return t->m->cfg.first_id + t->core; }

namespace {
uint32_t latched_locked(hw_engine_task *t, uint32_t off)
{
    const core_st &c = t->m->cores[t->core];
    return off < t->m->cfg.map.stride && c.epoch ? latched(c, off / 4) : 0;
}
}  // namespace

uint32_t hw_engine_reg(hw_engine_task *t, uint32_t off)
{
    std::lock_guard<std::mutex> g(t->m->lock);
    return latched_locked(t, off);
}

void hw_engine_regs(hw_engine_task *t, uint32_t off, uint32_t *out, size_t n)
{
    std::lock_guard<std::mutex> g(t->m->lock);
    for (size_t i = 0; i < n; i++)
        out[i] = latched_locked(t, off + 4 * (uint32_t)i);
}

uint64_t hw_engine_reg64(hw_engine_task *t, uint32_t lo_off, uint32_t hi_off)
{
    std::lock_guard<std::mutex> g(t->m->lock);
    return (uint64_t)latched_locked(t, lo_off) | ((uint64_t)latched_locked(t, hi_off) << 32);
}

namespace {
// A write-back of the task's core: the window and, while the task's start
// is still the core's last one, its latch (the body reads its own
// write-backs); after a reset or a new start only the window, whose
// latch keeps what that start saw.
void write_back_locked(hw_engine_task *t, size_t w, uint32_t value)
{
    core_st &c = t->m->cores[t->core];
    if (c.seq != t->seq) {
        store(c, w) = value;
        return;
    }
    // A page not copied yet is the latch's view as it is.
    if (c.latch_at[w / kLatchPage] == c.epoch)
        c.latch[w] = value;
    c.regs[w] = value;
}
}  // namespace

void hw_engine_set_reg(hw_engine_task *t, uint32_t off, uint32_t value)
{
    std::lock_guard<std::mutex> g(t->m->lock);
    if (off < t->m->cfg.map.stride)
        write_back_locked(t, off / 4, value);
}

void hw_engine_set_regs(hw_engine_task *t, uint32_t off, const uint32_t *values, size_t n)
{
    std::lock_guard<std::mutex> g(t->m->lock);
    for (size_t i = 0; i < n; i++) {
        uint64_t at = (uint64_t)off + 4 * i;
        if (at >= t->m->cfg.map.stride)
            break;
        write_back_locked(t, (size_t)(at / 4), values[i]);
    }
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
void *hw_engine_open(hw_engine_task *t, uint64_t addr, size_t len, bool write, uint8_t **host)
{
    uint32_t sid;
    {
        std::lock_guard<std::mutex> g(t->m->lock);
        sid = t->m->cores[t->core].sid;
    }
    return hw_engine_open_sid(t, sid, t->ssid, addr, len, write, host);
}
void *hw_engine_open_sid(hw_engine_task *t, uint32_t sid, uint32_t ssid, uint64_t addr, size_t len, bool write,
                         uint8_t **host)
{
    *host = nullptr;
    // A task that faulted, or whose first access is to fault, makes its
    // accesses through the DMA, which reports the fault as it always does.
    if (t->faulted || t->inject_dma || len == 0)
        return nullptr;
    if (!t->in_place_taken) {
        std::lock_guard<std::mutex> g(t->m->lock);
        const core_st &c = t->m->cores[t->core];
        t->open = c.open;
        t->close = c.close;
        t->open_ctx = c.open_ctx;
        t->in_place_taken = true;
    }
    if (!t->open)
        return nullptr;
    uint8_t *h = nullptr;
    void *a = t->open(t->open_ctx, sid, ssid, addr, len, write, &h);
    if (a && h) {
        *host = h;
        return a;
    }
    if (a)
        t->close(t->open_ctx, a);
    return nullptr;
}
void hw_engine_close(hw_engine_task *t, void *access)
{
    if (access && t->close)
        t->close(t->open_ctx, access);
}
bool hw_engine_task_faulted(const hw_engine_task *t) { return t->faulted; }
void hw_engine_task_cycles(hw_engine_task *t, uint32_t cycles) { t->cycles = cycles; }
void hw_engine_task_ns(hw_engine_task *t, uint64_t ns) { t->ns = ns; }

namespace {
void expect(hw_engine_task *t, uint64_t cycles, uint64_t ns)
{
    hw_engine_model *m = t->m;
    const hw_engine_env &e = m->cfg.env;
    // Asked outside the model's lock: the environment's clock has a lock
    // of its own, taken before the model's by waits that look at the model.
    bool can_release = !t->released && e.virtual_clock && e.thread_exit && e.virtual_clock(e.ctx);
    bool release = false, tell = false;
    {
        std::lock_guard<std::mutex> g(m->lock);
        core_st &c = m->cores[t->core];
        if (c.seq != t->seq || c.ph != phase::body)
            return;  // reset meanwhile: nothing of this task is timed
        uint32_t mhz = c.desc.clock_mhz ? c.desc.clock_mhz : 1;
        uint64_t d = ns ? ns : cycles * 1000ULL / mhz;
        if (c.expected && d <= c.expect_ns)
            return;
        if (!c.expected) {
            c.expected = true;
            c.expect_ns = d;
            c.due_ns = c.start_ns + d + (c.run_fault == HW_ENGINE_FAULT_LATE ? c.fault_arg : 0);
            if (!c.clock_on) {
                uint64_t tn = now(m);
                c.left_ns = c.due_ns > tn ? c.due_ns - tn : 0;
                c.stalled = true;
            }
        } else {
            uint64_t more = d - c.expect_ns;
            c.expect_ns = d;
            if (c.stalled)
                c.left_ns += more;
            else
                c.due_ns += more;
        }
        if (can_release) {
            c.released = t->released = release = true;
        }
        unhold_locked(m);
        // The model's thread acts on a body's due time only where the body
        // let the clock run on (it holds the clock there); a body that
        // holds the clock itself times its task when it ends, so its
        // statement gives the model's thread nothing to look at (a settle
        // in progress is still told).
        tell = model_must_look_locked(m, c.stalled || !t->released ? UINT64_MAX : c.due_ns);
        if (tell)
            m->gen++;
    }
    // The model's thread learns the due time before this thread stops
    // holding the clock: it cannot move past it unseen (a thread that waits
    // for an earlier time looks at it then).
    if (tell)
        wake(m);
    if (release)
        e.thread_exit(e.ctx);
}
}  // namespace

void hw_engine_task_expect_cycles(hw_engine_task *t, uint64_t cycles) { expect(t, cycles, 0); }
void hw_engine_task_expect_ns(hw_engine_task *t, uint64_t ns) { expect(t, 0, ns); }
void hw_engine_task_error(hw_engine_task *t, uint32_t code) { t->code = code; }
void hw_engine_task_raw(hw_engine_task *t, unsigned bank, uint32_t bits)
{
    if (bank >= HW_ENGINE_MAX_BANKS)
        return;
    t->raw[bank] = bits;
    t->raw_set |= 1U << bank;
}


// ---------------------------------------------------------------- bank router
namespace {

struct claim {
    uint64_t off, len;
    hw_read_hook rd;
    hw_write_hook wr;
    void *ctx;
};

}  // namespace

struct hw_bank_router {
    hw_regbank *bank = nullptr;
    uint64_t phys = 0;
    std::shared_mutex lock;  // shared for an access, exclusive for a change of the claims
    std::vector<claim> claims;
};

namespace {

// The routers of live banks (and of banks gone since the last look, freed
// at the next one). Never destroyed: a model may go after the statics.
std::mutex &routers_lock()
{
    static auto *m = new std::mutex();
    return *m;
}
std::vector<hw_bank_router *> &routers()
{
    static auto *v = new std::vector<hw_bank_router *>();
    return *v;
}

uint64_t plain_read(hw_regbank *bank, uint64_t off, unsigned width)
{
    return width == 8 ? hw_regbank_peek64(bank, off) : hw_regbank_peek32(bank, off);
}

void plain_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned width)
{
    if (width == 8)
        hw_regbank_poke64(bank, off, value);
    else
        hw_regbank_poke32(bank, off, (uint32_t)value);
}

uint64_t route_read(hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *r = static_cast<hw_bank_router *>(ctx);
    std::shared_lock<std::shared_mutex> g(r->lock);
    for (const claim &c : r->claims)
        if (off - c.off < c.len && c.rd)
            return c.rd(bank, off, width, c.ctx);
    return plain_read(bank, off, width);
}

void route_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *r = static_cast<hw_bank_router *>(ctx);
    std::shared_lock<std::shared_mutex> g(r->lock);
    for (const claim &c : r->claims)
        if (off - c.off < c.len && c.wr) {
            c.wr(bank, off, value, width, c.ctx);
            return;
        }
    plain_write(bank, off, value, width);
}

// The live router of the bank (routers_lock held): the bank is still
// registered and its hooks are the router's.
hw_bank_router *router_of_locked(hw_regbank *bank)
{
    std::vector<hw_bank_router *> &all = routers();
    for (auto it = all.begin(); it != all.end();) {
        hw_bank_router *r = *it;
        bool live = hw_regbank_find(r->phys, 1) == r->bank && hw_regbank_hooks_ctx(r->bank) == r;
        if (!live) {
            // Its bank went (the layer's reset): the router goes with it.
            delete r;
            it = all.erase(it);
            continue;
        }
        if (r->bank == bank)
            return r;
        ++it;
    }
    return nullptr;
}

}  // namespace

bool hw_bank_claim(hw_regbank *bank, uint64_t off, uint64_t len, hw_read_hook rd, hw_write_hook wr, void *ctx)
{
    if (!bank || !len)
        return false;
    std::lock_guard<std::mutex> g(routers_lock());
    hw_bank_router *r = router_of_locked(bank);
    if (!r) {
        if (hw_regbank_hooks_ctx(bank))
            return false;  // the bank has a model of its own
        r = new hw_bank_router();
        r->bank = bank;
        r->phys = hw_regbank_phys(bank);
        routers().push_back(r);
        hw_regbank_set_hooks(bank, route_read, route_write, r);
    }
    std::unique_lock<std::shared_mutex> w(r->lock);
    // The narrowest claim covering an access takes it: a model of a whole
    // window keeps the offsets nobody claims singly.
    auto at = std::find_if(r->claims.begin(), r->claims.end(), [len](const claim &c) { return c.len > len; });
    r->claims.insert(at, {off, len, rd, wr, ctx});
    return true;
}

void hw_bank_release(hw_regbank *bank, void *ctx)
{
    std::lock_guard<std::mutex> g(routers_lock());
    hw_bank_router *r = router_of_locked(bank);
    if (!r)
        return;
    std::unique_lock<std::shared_mutex> w(r->lock);
    r->claims.erase(std::remove_if(r->claims.begin(), r->claims.end(), [ctx](const claim &c) { return c.ctx == ctx; }),
                    r->claims.end());
    // An empty router stays with its bank (its offsets are plain storage):
    // an access may have taken the bank's hooks just before this release.
}

// ---------------------------------------------------------------- power window
namespace {

using power_ctl = core_st::power_ctl;

bool value_style(const hw_engine_power_ctl &d) { return d.on_reg == d.off_reg; }

// Brings the core's power state in line with its handshakes (lock held):
// the clock, a reset entered, and the specialisation's hook for every
// change. True when something changed.
bool power_settle_locked(hw_engine_model *m, unsigned i)
{
    core_st &c = m->cores[i];
    bool on[HW_ENGINE_POWER_KINDS];
    for (unsigned k = 0; k < HW_ENGINE_POWER_KINDS; k++) {
        const power_ctl &p = c.pw[k];
        bool wired = p.d.bank && !p.d.inert;
        on[k] = wired || k == HW_ENGINE_POWER_BUS_IDLE ? (p.hs.now & 1) != 0 : k == HW_ENGINE_POWER_CLOCK;
    }
    bool changed = false;
    for (unsigned k = 0; k < HW_ENGINE_POWER_KINDS; k++) {
        if (on[k] == c.pw_on[k])
            continue;
        bool was = c.pw_on[k];
        c.pw_on[k] = on[k];
        changed = true;
        if (k == HW_ENGINE_POWER_CLOCK) {
            set_clock_locked(m, c, on[k]);
        } else if (k == HW_ENGINE_POWER_RESET && on[k] && !was) {
            reset_locked(m, c);
            zero_window(c);
            c.cycles = 0;
        }
        if (m->cfg.ops.power)
            m->cfg.ops.power(m->cfg.ops.ctx, m, i, (hw_engine_power_kind)k, on[k]);
    }
    return changed;
}

// True when any core's power state changed.
bool power_settle_all_locked(hw_engine_model *m)
{
    bool changed = false;
    for (unsigned i = 0; i < m->cores.size(); i++)
        changed = power_settle_locked(m, i) || changed;
    return changed;
}

uint64_t power_read(hw_regbank *bank, uint64_t off, unsigned, void *ctx)
{
    auto *m = static_cast<hw_engine_model *>(ctx);
    uint32_t val = 0;
    bool changed;
    {
        std::lock_guard<std::mutex> g(m->lock);
        for (core_st &c : m->cores)
            for (power_ctl &p : c.pw) {
                if (p.d.bank != bank || p.d.inert || off != p.d.st_reg)
                    continue;
                uint32_t h = p.hs.read();
                if (value_style(p.d))
                    val = h;
                else if (h & 1)
                    val |= p.d.st_bits;
            }
        // A poll that completes no handshake changes nothing the model's
        // threads look at: they are left asleep (drivers poll these in
        // loops, several times a task).
        changed = power_settle_all_locked(m);
        if (changed)
            m->gen++;
    }
    if (changed)
        wake(m);
    return val;
}

void power_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned, void *ctx)
{
    auto *m = static_cast<hw_engine_model *>(ctx);
    uint32_t v = (uint32_t)value;
    bool changed;
    {
        std::lock_guard<std::mutex> g(m->lock);
        for (core_st &c : m->cores)
            for (power_ctl &p : c.pw) {
                if (p.d.bank != bank)
                    continue;
                uint32_t want;
                if (value_style(p.d)) {
                    if (off != p.d.on_reg)
                        continue;
                    want = v;
                } else {
                    if ((off != p.d.on_reg && off != p.d.off_reg) || !(v & p.d.req_bits))
                        continue;
                    want = off == p.d.on_reg ? 1 : 0;
                }
                p.requests++;
                if (p.d.inert)
                    continue;
                if (p.late) {
                    if (p.late > 0)
                        p.late--;
                    continue;
                }
                p.hs.request(want);
            }
        // A request that shows only after polls wakes nobody yet: the
        // poll that completes it does.
        changed = power_settle_all_locked(m);
        if (changed)
            m->gen++;
    }
    if (changed)
        wake(m);
}

void power_claim(hw_engine_model *m, hw_regbank *bank, uint32_t off)
{
    for (const auto &bo : m->power_offs)
        if (bo.first == bank && bo.second == off)
            return;
    if (hw_bank_claim(bank, off, 4, power_read, power_write, m))
        m->power_offs.emplace_back(bank, off);
}

power_ctl *power_of(hw_engine_model *m, unsigned core, hw_engine_power_kind k)
{
    if (core >= m->cores.size() || (unsigned)k >= HW_ENGINE_POWER_KINDS)
        return nullptr;
    return &m->cores[core].pw[k];
}

}  // namespace

void hw_engine_power_wire(hw_engine_model *m, unsigned core, const hw_engine_power &pw)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (core >= m->cores.size())
            return;
        core_st &c = m->cores[core];
        for (unsigned k = 0; k < HW_ENGINE_POWER_KINDS; k++) {
            power_ctl &p = c.pw[k];
            p.d = pw.ctl[k];
            int delay = p.hs.delay;
            bool stuck = p.hs.stuck;
            uint32_t stuck_value = p.hs.stuck_value;
            p.hs = hw_engine_handshake{};
            p.hs.delay = delay;
            p.hs.stuck = stuck;
            p.hs.stuck_value = stuck_value;
            p.hs.set(pw.ctl[k].initial);
        }
        c.pw_wired = true;
        c.pw_on[HW_ENGINE_POWER_RESET] = false;
        power_settle_locked(m, core);
        m->gen++;
    }
    // The banks' offsets (outside the model's lock: a claim waits for the
    // accesses in progress, which take it).
    std::lock_guard<std::mutex> g(m->power_claims);
    for (const hw_engine_power_ctl &d : pw.ctl) {
        if (!d.bank)
            continue;
        power_claim(m, d.bank, d.on_reg);
        power_claim(m, d.bank, d.off_reg);
        power_claim(m, d.bank, d.st_reg);
    }
    wake(m);
}

hw_engine_power_state hw_engine_power_locked(hw_engine_model *m, unsigned core)
{
    hw_engine_power_state s{};
    if (core >= m->cores.size())
        return s;
    const core_st &c = m->cores[core];
    s.wired = c.pw_wired;
    for (unsigned k = 0; k < HW_ENGINE_POWER_KINDS; k++) {
        s.on[k] = c.pw_on[k];
        s.requests[k] = c.pw[k].requests;
    }
    return s;
}

hw_engine_power_state hw_engine_get_power(hw_engine_model *m, unsigned core)
{
    std::lock_guard<std::mutex> g(m->lock);
    return hw_engine_power_locked(m, core);
}

void hw_engine_power_set_delay(hw_engine_model *m, unsigned core, hw_engine_power_kind k, int reads)
{
    std::lock_guard<std::mutex> g(m->lock);
    if (power_ctl *p = power_of(m, core, k))
        p->hs.delay = reads;
}

void hw_engine_power_set_stuck(hw_engine_model *m, unsigned core, hw_engine_power_kind k, bool stuck, uint32_t value)
{
    std::lock_guard<std::mutex> g(m->lock);
    if (power_ctl *p = power_of(m, core, k)) {
        p->hs.stuck = stuck;
        p->hs.stuck_value = value;
    }
}

void hw_engine_power_set_late(hw_engine_model *m, unsigned core, hw_engine_power_kind k, int writes)
{
    std::lock_guard<std::mutex> g(m->lock);
    if (power_ctl *p = power_of(m, core, k))
        p->late = writes;
}

void hw_engine_power_request_locked(hw_engine_model *m, unsigned core, hw_engine_power_kind k, uint32_t v)
{
    if (power_ctl *p = power_of(m, core, k)) {
        p->requests++;
        p->hs.request(v);
        power_settle_locked(m, core);
    }
}

uint32_t hw_engine_power_read_locked(hw_engine_model *m, unsigned core, hw_engine_power_kind k)
{
    power_ctl *p = power_of(m, core, k);
    if (!p)
        return 0;
    uint32_t v = p->hs.read();
    power_settle_locked(m, core);
    return v;
}

void hw_engine_power_clear_locked(hw_engine_model *m, unsigned core, hw_engine_power_kind k)
{
    if (power_ctl *p = power_of(m, core, k))
        p->hs.clear();
}

// ---------------------------------------------------------------- subsystem controller
namespace {

struct subctrl_seq {
    uint32_t req_off, req_mask, st_off, st_mask;
    int polls;
    bool inverse;
    hw_engine_handshake hs;  // counts the status reads of a pending request
    uint32_t requests = 0, reads = 0;
};

}  // namespace

struct hw_engine_subctrl {
    hw_regbank *bank = nullptr;
    std::mutex lock;
    std::vector<subctrl_seq> seqs;
};

namespace {

// The status word with the sequence's bits answered (or not).
void subctrl_show(hw_regbank *bank, const subctrl_seq &s, bool answered)
{
    uint32_t v = hw_regbank_peek32(bank, s.st_off);
    bool set = s.inverse ? !answered : answered;
    hw_regbank_poke32(bank, s.st_off, set ? (v | s.st_mask) : (v & ~s.st_mask));
}

uint64_t subctrl_read(hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *c = static_cast<hw_engine_subctrl *>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    for (subctrl_seq &s : c->seqs) {
        if (s.st_off != off)
            continue;
        s.reads++;
        if (s.hs.left > 0 && (s.hs.read() & 1))
            subctrl_show(bank, s, true);
    }
    return plain_read(bank, off, width);
}

void subctrl_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *c = static_cast<hw_engine_subctrl *>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    plain_write(bank, off, value, width);
    for (subctrl_seq &s : c->seqs) {
        if (s.req_off != off)
            continue;
        bool set = ((uint32_t)value & s.req_mask) == s.req_mask;
        bool clr = ((uint32_t)value & s.req_mask) == 0;
        if (!set && !clr)
            continue;
        s.requests++;
        bool answer = s.inverse ? clr : set;  // the request the status answers late
        if (!answer) {
            // The opposite request takes effect at once.
            subctrl_show(bank, s, false);
            s.hs.set(0);
        } else if (s.polls == 0) {
            subctrl_show(bank, s, true);
            s.hs.set(1);
        } else if (s.polls < 0) {
            s.hs.request(0, HW_ENGINE_NEVER);  // never answers
        } else if (s.hs.left <= 0) {
            s.hs.request(1, s.polls);  // a repeated request keeps counting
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
