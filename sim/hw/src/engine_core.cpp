// Media engine cores: per-core registers, task timing on the environment's
// clock and line raising on the model's own thread.
#include <hw/engine_core.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct ecore {
    hw_ecore_desc desc{};
    uint32_t status = HW_ECORE_ST_CLOCK_ON;
    uint32_t int_raw = 0;
    uint32_t int_mask = 0;
    uint32_t cycles = 0;
    uint32_t timeout = 0;
    uint32_t task_cycles = 0;
    uint32_t task_tag = 0;
    bool clock_on = true;
    // The running task.
    bool running = false;
    bool never = false;
    uint64_t due_ns = 0;
    uint32_t run_cycles = 0;
    hw_ecore_fault run_fault = HW_ECORE_FAULT_NONE;
    // Injected faults for the next starts.
    hw_ecore_fault fault = HW_ECORE_FAULT_NONE;
    unsigned fault_count = 0;
    uint64_t fault_arg = 0;
    unsigned strays_normal = 0;
    unsigned strays_error = 0;
    hw_ecore_state st{};
};

}  // namespace

struct hw_ecore_model {
    hw_regbank *bank = nullptr;
    hw_ecore_env env{};
    std::mutex lock;
    std::vector<ecore> cores;
    uint64_t gen = 0;   // changes made so far
    uint64_t seen = 0;  // as of the thread's last look
    bool busy = false;  // the thread is raising a line
    bool stop = false;
    bool entered = false;  // the thread is counted by the environment
    std::condition_variable entered_cv;
    std::thread thread;
};

namespace {

uint64_t now(hw_ecore_model *m) { return m->env.now_ns ? m->env.now_ns(m->env.ctx) : 0; }

void poke(hw_ecore_model *m)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->gen++;
    }
    if (m->env.wake)
        m->env.wake(m->env.ctx);
}

uint64_t task_ns(const ecore &c, uint32_t cycles)
{
    uint32_t mhz = c.desc.clock_mhz ? c.desc.clock_mhz : 1;
    if (!c.task_cycles)
        return c.desc.default_ns;
    return (uint64_t)cycles * 1000ULL / mhz;
}

void start_task(hw_ecore_model *m, ecore &c)
{
    if (c.running) {
        c.st.busy_starts++;
        return;
    }
    if (!c.clock_on) {
        c.st.clock_off_starts++;
        return;
    }
    uint32_t mhz = c.desc.clock_mhz ? c.desc.clock_mhz : 1;
    c.run_cycles = c.task_cycles ? c.task_cycles : (uint32_t)(c.desc.default_ns * mhz / 1000ULL);
    uint64_t t = now(m);
    c.running = true;
    c.never = false;
    c.run_fault = HW_ECORE_FAULT_NONE;
    c.due_ns = t + task_ns(c, c.run_cycles);
    if (c.fault_count) {
        c.run_fault = c.fault;
        if (--c.fault_count == 0)
            c.fault = HW_ECORE_FAULT_NONE;
        if (c.run_fault == HW_ECORE_FAULT_NEVER_COMPLETE)
            c.never = true;
        if (c.run_fault == HW_ECORE_FAULT_LATE)
            c.due_ns += c.fault_arg;
    }
    c.status = (c.status & HW_ECORE_ST_CLOCK_ON) | HW_ECORE_ST_BUSY;
    c.st.starts++;
    c.st.started_ns = t;
    c.st.task_tag = c.task_tag;
}

void reset_core(ecore &c)
{
    c.running = false;
    c.never = false;
    c.int_raw = 0;
    c.status &= HW_ECORE_ST_CLOCK_ON;
    c.st.resets++;
}

ecore *core_at(hw_ecore_model *m, uint64_t off, uint64_t *reg)
{
    size_t i = (size_t)(off / HW_ECORE_STRIDE);
    if (i >= m->cores.size())
        return nullptr;
    *reg = off % HW_ECORE_STRIDE;
    return &m->cores[i];
}

uint64_t ecore_read(hw_regbank *, uint64_t off, unsigned, void *ctx)
{
    auto *m = static_cast<hw_ecore_model *>(ctx);
    std::lock_guard<std::mutex> g(m->lock);
    uint64_t reg;
    ecore *c = core_at(m, off, &reg);
    if (!c)
        return 0;
    switch (reg) {
    case HW_ECORE_STATUS: return c->status;
    case HW_ECORE_INT_RAW: return c->int_raw;
    case HW_ECORE_INT_MASK: return c->int_mask;
    case HW_ECORE_CYCLES: return c->cycles;
    case HW_ECORE_TIMEOUT: return c->timeout;
    case HW_ECORE_CLOCK: return c->clock_on ? 1 : 0;
    case HW_ECORE_TASK_CYCLES: return c->task_cycles;
    case HW_ECORE_TASK_TAG: return c->task_tag;
    case HW_ECORE_START_COUNT: return c->st.starts;
    case HW_ECORE_FAULT_COUNT: return c->st.busy_starts + c->st.clock_off_starts;
    default: return 0;
    }
}

void ecore_write(hw_regbank *, uint64_t off, uint64_t value, unsigned, void *ctx)
{
    auto *m = static_cast<hw_ecore_model *>(ctx);
    uint32_t v = (uint32_t)value;
    {
        std::lock_guard<std::mutex> g(m->lock);
        uint64_t reg;
        ecore *c = core_at(m, off, &reg);
        if (!c)
            return;
        switch (reg) {
        case HW_ECORE_CTRL:
            if (v & HW_ECORE_CTRL_RESET)
                reset_core(*c);
            if (v & HW_ECORE_CTRL_START)
                start_task(m, *c);
            break;
        case HW_ECORE_INT_MASK: c->int_mask = v; break;
        case HW_ECORE_INT_CLEAR: c->int_raw &= ~v; break;
        case HW_ECORE_TIMEOUT: c->timeout = v; break;
        case HW_ECORE_CLOCK:
            c->clock_on = (v & 1) != 0;
            c->status = c->clock_on ? (c->status | HW_ECORE_ST_CLOCK_ON) : (c->status & ~HW_ECORE_ST_CLOCK_ON);
            c->st.clock_writes++;
            break;
        case HW_ECORE_TASK_CYCLES: c->task_cycles = v; break;
        case HW_ECORE_TASK_TAG: c->task_tag = v; break;
        default: return;
        }
        m->gen++;
    }
    if (m->env.wake)
        m->env.wake(m->env.ctx);
}

// Finishes the core's task if it is due: the line to raise, or 0.
unsigned finish_locked(ecore &c)
{
    c.running = false;
    c.cycles = c.run_cycles;
    bool err = c.run_fault == HW_ECORE_FAULT_ERROR;
    uint32_t bit = err ? HW_ECORE_INT_ERROR : HW_ECORE_INT_NORMAL;
    c.int_raw |= bit;
    c.status = (c.status & HW_ECORE_ST_CLOCK_ON) | HW_ECORE_ST_DONE | (err ? HW_ECORE_ST_ERROR : 0) |
               (c.run_fault == HW_ECORE_FAULT_NEED_RESET ? HW_ECORE_ST_NEED_RESET : 0);
    c.st.completions++;
    if (c.int_mask & bit)
        return 0;
    if (err && c.desc.err_irq)
        return c.desc.err_irq;
    return c.desc.irq;
}

// A running task whose completion time has come (under the model's lock).
bool task_due_locked(const hw_ecore_model *m, uint64_t t)
{
    for (const ecore &c : m->cores)
        if (c.running && !c.never && c.due_ns <= t)
            return true;
    return false;
}

bool has_news(void *arg)
{
    auto *m = static_cast<hw_ecore_model *>(arg);
    std::lock_guard<std::mutex> g(m->lock);
    // A task may have fallen due on a clock that moved between the thread's
    // last look and the start of its wait, where the wait's time-out, taken
    // from the moved clock, would end too late.
    return m->stop || m->gen != m->seen || task_due_locked(m, now(m));
}

void run(hw_ecore_model *m)
{
    if (m->env.thread_enter)
        m->env.thread_enter(m->env.ctx);
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->entered = true;
    }
    m->entered_cv.notify_all();
    for (;;) {
        std::vector<unsigned> lines;
        uint64_t next = UINT64_MAX;
        {
            std::lock_guard<std::mutex> g(m->lock);
            if (m->stop)
                break;
            m->seen = m->gen;
            uint64_t t = now(m);
            for (ecore &c : m->cores) {
                for (; c.strays_normal; c.strays_normal--, c.st.raised++)
                    lines.push_back(c.desc.irq);
                for (; c.strays_error; c.strays_error--, c.st.raised++)
                    lines.push_back(c.desc.err_irq ? c.desc.err_irq : c.desc.irq);
                if (!c.running || c.never)
                    continue;
                if (c.due_ns <= t) {
                    unsigned l = finish_locked(c);
                    if (l) {
                        lines.push_back(l);
                        c.st.raised++;
                    }
                } else if (c.due_ns < next) {
                    next = c.due_ns;
                }
            }
            m->busy = !lines.empty();
        }
        if (!lines.empty()) {
            for (unsigned l : lines)
                if (l && m->env.raise)
                    m->env.raise(m->env.ctx, l);
            {
                std::lock_guard<std::mutex> g(m->lock);
                m->busy = false;
                m->gen++;  // look again: the handlers may have started tasks
            }
            if (m->env.wake)
                m->env.wake(m->env.ctx);
            continue;
        }
        uint64_t t = now(m);
        uint64_t timeout = next == UINT64_MAX ? 0 : (next > t ? next - t : 1);
        if (m->env.wait)
            m->env.wait(m->env.ctx, has_news, m, timeout);
        else
            std::this_thread::yield();
    }
    if (m->env.thread_exit)
        m->env.thread_exit(m->env.ctx);
}

bool settled(void *arg)
{
    auto *m = static_cast<hw_ecore_model *>(arg);
    std::lock_guard<std::mutex> g(m->lock);
    if (m->busy || m->gen != m->seen)
        return false;
    for (const ecore &c : m->cores)
        if (c.strays_normal || c.strays_error)
            return false;
    return !task_due_locked(m, now(m));
}

}  // namespace

hw_ecore_model *hw_ecore_create(const char *name, uint64_t phys, unsigned n, const hw_ecore_desc *cores,
                                const hw_ecore_env &env)
{
    if (!n || n > HW_ECORE_MAX_CORES || !cores)
        return nullptr;
    hw_regbank *bank = hw_regbank_create(name, phys, (size_t)n * HW_ECORE_STRIDE);
    if (!bank)
        return nullptr;
    auto *m = new hw_ecore_model();
    m->bank = bank;
    m->env = env;
    m->cores.resize(n);
    for (unsigned i = 0; i < n; i++)
        m->cores[i].desc = cores[i];
    hw_regbank_set_hooks(bank, ecore_read, ecore_write, m);
    m->thread = std::thread(run, m);
    // A clock that waits for the model's thread must know it before the
    // caller goes on.
    std::unique_lock<std::mutex> g(m->lock);
    m->entered_cv.wait(g, [m] { return m->entered; });
    return m;
}

void hw_ecore_destroy(hw_ecore_model *m)
{
    if (!m)
        return;
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->stop = true;
    }
    if (m->env.wake)
        m->env.wake(m->env.ctx);
    m->thread.join();
    hw_regbank_set_hooks(m->bank, nullptr, nullptr, nullptr);
    hw_regbank_destroy(m->bank);
    delete m;
}

hw_regbank *hw_ecore_bank(hw_ecore_model *m) { return m->bank; }
unsigned hw_ecore_count(hw_ecore_model *m) { return (unsigned)m->cores.size(); }

void hw_ecore_inject(hw_ecore_model *m, unsigned core, hw_ecore_fault fault, unsigned count, uint64_t arg_ns)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (core >= m->cores.size())
            return;
        ecore &c = m->cores[core];
        c.fault = fault;
        c.fault_count = fault == HW_ECORE_FAULT_NONE ? 0 : count;
        c.fault_arg = arg_ns;
    }
    poke(m);
}

void hw_ecore_stray(hw_ecore_model *m, unsigned core, bool error_line)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (core >= m->cores.size())
            return;
        if (error_line)
            m->cores[core].strays_error++;
        else
            m->cores[core].strays_normal++;
    }
    poke(m);
}

void hw_ecore_settle(hw_ecore_model *m)
{
    if (m->env.wait)
        m->env.wait(m->env.ctx, settled, m, 0);
}

hw_ecore_state hw_ecore_get_state(hw_ecore_model *m, unsigned core)
{
    std::lock_guard<std::mutex> g(m->lock);
    if (core >= m->cores.size())
        return hw_ecore_state{};
    const ecore &c = m->cores[core];
    hw_ecore_state s = c.st;
    s.status = c.status;
    s.int_raw = c.int_raw;
    s.int_mask = c.int_mask;
    s.cycles = c.cycles;
    s.timeout = c.timeout;
    s.clock_on = c.clock_on;
    return s;
}
