// The video encoder core: raw status and enable mask, the bus-idle and
// power handshakes, registers that take a write late, the image fetch
// through the address windows and the codec bodies (rules in
// <hw/vedu_core.h>).
#include <hw/vedu_core.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// A status that shows a requested value after some of its reads, or never.
struct handshake {
    uint32_t now = 0, next = 0;
    int left = 0;
    int delay = 0;
    void request(uint32_t v)
    {
        next = v;
        left = delay;
        if (left == 0)
            now = next;
    }
    uint32_t read()
    {
        if (left == HW_VEDU_NEVER)
            return now;
        if (left > 0 && --left > 0)
            return now;
        now = next;
        return now;
    }
};

struct vcore {
    bool wired = false;
    struct hw_media_subctrl *sc = nullptr;
    unsigned idx = 0;
    struct hw_regbank *sche = nullptr;
    unsigned port = 0;
    handshake clk, rst, iso, bus;
    bool clock_on = true, in_reset = false, isolated = false;
    uint32_t raw = 0, mask = 0;
    uint32_t result = 0;      // raw bits of the running frame's end
    bool fault_write = false;  // the frame's failed access was a write
    std::map<uint32_t, int> late, late_sche;
    hw_vedu_stats st{};
};

struct sche_ctx {
    struct hw_vedu *v;
    struct hw_regbank *bank;
};

struct chain_link {
    struct hw_vedu *v;
    hw_read_hook rd;
    hw_write_hook wr;
    void *ctx;
    struct hw_media_subctrl *sc;
};

}  // namespace

struct hw_vedu {
    hw_engine_model *m = nullptr;
    uint32_t chip_type = 0;
    std::mutex lock;  // taken inside the model's lock, never around it
    std::vector<vcore> cores;
    std::vector<chain_link *> links;
    std::vector<sche_ctx *> sches;
    std::vector<hw_vedu_body> bodies;
    std::vector<std::pair<void (*)(void *), void *>> at_destroy;
};

struct hw_vedu_task {
    hw_vedu *v;
    hw_engine_task *t;
    unsigned core;
    uint32_t ctus;
    bool failed, failed_write;
};

namespace {

bool powered(const vcore &c) { return c.clock_on && !c.in_reset && !c.isolated; }

uint32_t idle_req_off(const hw_vedu *v)
{
    return v->chip_type == 5 || v->chip_type == 6 ? HW_VEDU_BUS_IDLE_REQ_B : HW_VEDU_BUS_IDLE_REQ;
}

uint32_t reset_mask(const hw_vedu *v, const vcore &c)
{
    uint32_t base = v->chip_type == 5 || v->chip_type == 6 ? 1U : 7U;
    return base << ((4 * c.idx) % 32);
}

// A write the register does not take yet (v->lock held).
bool late_write(std::map<uint32_t, int> &late, uint32_t off)
{
    auto it = late.find(off);
    if (it == late.end() || it->second == 0)
        return false;
    if (it->second > 0)
        it->second--;
    return true;
}

bool on_read(void *ctx, hw_engine_model *, unsigned core, uint32_t off, uint32_t *value)
{
    auto *v = static_cast<hw_vedu *>(ctx);
    std::lock_guard<std::mutex> g(v->lock);
    vcore &c = v->cores[core];
    if (!powered(c)) {
        *value = 0;
        return true;
    }
    switch (off) {
    case HW_VEDU_INT_MASK:
        *value = c.mask;
        return true;
    case HW_VEDU_INT_CLR:
        *value = 0;
        return true;
    case HW_VEDU_RAW:
        *value = c.raw;
        return true;
    case HW_VEDU_BUS_IDLE_ST:
        *value = c.bus.read() & 1U;
        return true;
    default:
        return false;
    }
}

bool on_write(void *ctx, hw_engine_model *m, unsigned core, uint32_t off, uint32_t value)
{
    auto *v = static_cast<hw_vedu *>(ctx);
    std::lock_guard<std::mutex> g(v->lock);
    vcore &c = v->cores[core];
    if (!powered(c)) {
        if (off == HW_VEDU_START && (value & 1U))
            c.st.refused_unpowered++;
        else
            c.st.dropped_writes++;
        return true;
    }
    if (late_write(c.late, off))
        return true;
    if (off == HW_VEDU_INT_MASK) {
        c.mask = value;
        hw_engine_poke(m, core, off, value);
        return true;
    }
    if (off == HW_VEDU_INT_CLR) {
        c.raw &= ~value;
        return true;
    }
    if (off == HW_VEDU_RAW || off == HW_VEDU_BUS_IDLE_ST)
        return true;  // read-only
    if (off == idle_req_off(v)) {
        c.bus.request(value & 1U);
        hw_engine_poke(m, core, off, value);
        return true;
    }
    return false;
}

void on_started(void *ctx, hw_engine_model *, unsigned core)
{
    auto *v = static_cast<hw_vedu *>(ctx);
    std::lock_guard<std::mutex> g(v->lock);
    v->cores[core].result = 0;
    v->cores[core].fault_write = false;
}

void on_finished(void *ctx, hw_engine_model *, unsigned core, bool, bool bus_error, uint32_t)
{
    auto *v = static_cast<hw_vedu *>(ctx);
    std::lock_guard<std::mutex> g(v->lock);
    vcore &c = v->cores[core];
    if (bus_error) {
        c.raw |= c.fault_write ? HW_VEDU_ST_WR_ERR : HW_VEDU_ST_RD_ERR;
        c.st.bus_errors++;
    } else {
        c.raw |= c.result;
    }
}

bool on_level(void *ctx, hw_engine_model *, unsigned core, bool error_line)
{
    if (error_line)
        return false;
    auto *v = static_cast<hw_vedu *>(ctx);
    std::lock_guard<std::mutex> g(v->lock);
    const vcore &c = v->cores[core];
    return (c.raw & c.mask) != 0;
}

uint64_t translate(const uint32_t win[9], uint64_t addr)
{
    uint64_t a = addr & ((1ULL << 48) - 1);
    uint32_t mib = (uint32_t)(a >> 20);
    for (int k = 0; k < 3; k++) {
        uint32_t start = win[3 * k], end = win[3 * k + 1], offset = win[3 * k + 2];
        if (start <= mib && mib <= end) {
            uint64_t m = ((uint64_t)mib + offset) & ((1ULL << 28) - 1);
            return m << 20 | (a & 0xFFFFFULL);
        }
    }
    return a;
}

int task_dma(hw_vedu_task *vt, uint64_t addr, void *buf, size_t len, bool write)
{
    if (vt->failed)
        return -EFAULT;
    uint32_t win[9];
    uint32_t base = write ? HW_VEDU_WIN_WR : HW_VEDU_WIN_RD;
    for (int k = 0; k < 9; k++)
        win[k] = hw_engine_reg(vt->t, base + 4U * k);
    uint32_t id = hw_engine_reg(vt->t, write ? HW_VEDU_SMMU_WR_ID : HW_VEDU_SMMU_RD_ID);
    int rc = hw_engine_dma_sid(vt->t, id & 0xFFFFU, id >> 16, translate(win, addr), buf, len, write);
    if (rc) {
        vt->failed = true;
        vt->failed_write = write;
    }
    return rc;
}

hw_engine_result vedu_task(void *ctx, hw_engine_task *t)
{
    auto *v = static_cast<hw_vedu *>(ctx);
    hw_vedu_task vt{v, t, hw_engine_task_core(t), 0, false, false};
    uint64_t at = (uint64_t)hw_engine_reg(t, HW_VEDU_IMAGE_HI) << 32 | hw_engine_reg(t, HW_VEDU_IMAGE_LO);
    std::vector<uint8_t> image(HW_VEDU_IMAGE_BYTES);
    uint32_t result = 0;
    std::vector<hw_vedu_body> bodies;
    bool claimed = false;
    if (task_dma(&vt, at, image.data(), image.size(), false) == 0) {
        for (uint32_t off = HW_VEDU_IMAGE_FIRST; off + 4 <= HW_VEDU_IMAGE_BYTES; off += 4) {
            uint32_t w;
            memcpy(&w, &image[off], 4);
            hw_engine_set_reg(t, off, w);
        }
        {
            std::lock_guard<std::mutex> g(v->lock);
            bodies = v->bodies;
        }
        const hw_vedu_body *body = nullptr;
        for (const hw_vedu_body &b : bodies)
            if (b.claims && b.run && b.claims(b.ctx, image.data())) {
                body = &b;
                break;
            }
        claimed = body != nullptr;
        result = body ? body->run(body->ctx, &vt) : HW_VEDU_ST_WR_ERR;
    }
    hw_engine_task_cycles(t, HW_VEDU_SETUP_CYCLES + HW_VEDU_CTU_CYCLES * vt.ctus);
    {
        std::lock_guard<std::mutex> g(v->lock);
        vcore &c = v->cores[vt.core];
        c.result = result;
        c.fault_write = vt.failed_write;
        if (!vt.failed) {
            if (result & HW_VEDU_ST_EOP)
                c.st.frames++;
            else if (!claimed)
                c.st.no_body++;
        }
    }
    if (vt.failed)
        return HW_ENGINE_ERROR;  // the base reports the bus error
    return (result & HW_VEDU_ST_EOP) ? HW_ENGINE_DONE : HW_ENGINE_ERROR;
}

// ---------------------------------------------------------------- power
struct effect {
    unsigned core;
    bool clock_changed, clock_on, reset_entered;
};

// Brings the core's visible state in line with its handshakes (v->lock held).
void settle(vcore &c, unsigned core, std::vector<effect> &fx)
{
    bool clk = (c.clk.now & 1U) != 0;
    bool rst = c.rst.now != 0;
    effect e{core, clk != c.clock_on, clk, rst && !c.in_reset};
    c.clock_on = clk;
    c.in_reset = rst;
    c.isolated = (c.iso.now & 1U) != 0;
    if (e.reset_entered) {
        c.raw = c.mask = 0;
        int d = c.bus.delay;
        c.bus = handshake{};
        c.bus.delay = d;
        c.st.resets++;
    }
    if (e.clock_changed || e.reset_entered)
        fx.push_back(e);
}

void apply_effects(hw_vedu *v, const std::vector<effect> &fx)
{
    for (const effect &e : fx) {
        if (e.clock_changed)
            hw_engine_set_clock(v->m, e.core, e.clock_on);
        if (e.reset_entered)
            hw_engine_reset_core(v->m, e.core, true);
    }
}

bool sc_reg(uint64_t off)
{
    return off == HW_VEDU_SC_CLK_EN || off == HW_VEDU_SC_CLK_DIS || off == HW_VEDU_SC_CLK_ST ||
           off == HW_VEDU_SC_RST_REQ || off == HW_VEDU_SC_RST_REL || off == HW_VEDU_SC_RST_ST;
}

uint64_t sc_read(struct hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *l = static_cast<chain_link *>(ctx);
    hw_vedu *v = l->v;
    if (!sc_reg(off)) {
        if (l->rd)
            return l->rd(bank, off, width, l->ctx);
        return width == 8 ? hw_regbank_peek64(bank, off) : hw_regbank_peek32(bank, off);
    }
    uint32_t val = 0;
    std::vector<effect> fx;
    {
        std::lock_guard<std::mutex> g(v->lock);
        for (unsigned i = 0; i < v->cores.size(); i++) {
            vcore &c = v->cores[i];
            if (!c.wired || c.sc != l->sc)
                continue;
            if (off == HW_VEDU_SC_CLK_ST && (c.clk.read() & 1U))
                val |= 1U << c.idx;
            else if (off == HW_VEDU_SC_RST_ST && c.rst.read())
                val |= reset_mask(v, c);
            settle(c, i, fx);
        }
    }
    apply_effects(v, fx);
    return val;
}

void sc_write(struct hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *l = static_cast<chain_link *>(ctx);
    hw_vedu *v = l->v;
    if (!sc_reg(off) || off == HW_VEDU_SC_CLK_ST || off == HW_VEDU_SC_RST_ST) {
        if (sc_reg(off))
            return;  // status words are read-only
        if (l->wr) {
            l->wr(bank, off, value, width, l->ctx);
            return;
        }
        if (width == 8)
            hw_regbank_poke64(bank, off, value);
        else
            hw_regbank_poke32(bank, off, (uint32_t)value);
        return;
    }
    std::vector<effect> fx;
    {
        std::lock_guard<std::mutex> g(v->lock);
        for (unsigned i = 0; i < v->cores.size(); i++) {
            vcore &c = v->cores[i];
            if (!c.wired || c.sc != l->sc)
                continue;
            if (off == HW_VEDU_SC_CLK_EN || off == HW_VEDU_SC_CLK_DIS) {
                if ((value >> c.idx) & 1U)
                    c.clk.request(off == HW_VEDU_SC_CLK_EN ? 1U : 0U);
            } else if (value & reset_mask(v, c)) {
                c.rst.request(off == HW_VEDU_SC_RST_REQ ? 1U : 0U);
            }
            settle(c, i, fx);
        }
    }
    apply_effects(v, fx);
}

uint64_t sche_read(struct hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *s = static_cast<sche_ctx *>(ctx);
    hw_vedu *v = s->v;
    std::vector<std::pair<unsigned, bool>> mine;
    {
        std::lock_guard<std::mutex> g(v->lock);
        for (unsigned i = 0; i < v->cores.size(); i++) {
            const vcore &c = v->cores[i];
            if (c.wired && c.sche == bank && (off == HW_VEDU_SCHE_ISO(c.port) || off == HW_VEDU_SCHE_ST(c.port)))
                mine.emplace_back(i, off == HW_VEDU_SCHE_ISO(c.port));
        }
    }
    if (mine.empty())
        return width == 8 ? hw_regbank_peek64(bank, off) : hw_regbank_peek32(bank, off);
    uint32_t val = 0;
    for (auto [i, iso] : mine) {
        // The busy bit comes from the model (its lock is not taken inside ours).
        bool busy = !iso && (hw_engine_get_state(v->m, i).status & 1U);
        std::vector<effect> fx;
        {
            std::lock_guard<std::mutex> g(v->lock);
            vcore &c = v->cores[i];
            if (iso)
                val = c.iso.read();
            else
                val = ((c.iso.now & 1U) ? 1U : 0U) | (busy ? 2U : 0U);
            settle(c, i, fx);
        }
        apply_effects(v, fx);
    }
    return val;
}

void sche_write(struct hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *s = static_cast<sche_ctx *>(ctx);
    hw_vedu *v = s->v;
    std::vector<effect> fx;
    bool claimed = false;
    {
        std::lock_guard<std::mutex> g(v->lock);
        for (unsigned i = 0; i < v->cores.size(); i++) {
            vcore &c = v->cores[i];
            if (!c.wired || c.sche != bank)
                continue;
            if (off == HW_VEDU_SCHE_ST(c.port)) {
                claimed = true;  // read-only
            } else if (off == HW_VEDU_SCHE_ISO(c.port)) {
                claimed = true;
                if (!late_write(c.late_sche, (uint32_t)off))
                    c.iso.request((uint32_t)value);
                settle(c, i, fx);
            }
        }
    }
    apply_effects(v, fx);
    if (!claimed) {
        if (width == 8)
            hw_regbank_poke64(bank, off, value);
        else
            hw_regbank_poke32(bank, off, (uint32_t)value);
    }
}

}  // namespace

hw_vedu *hw_vedu_create(const char *name, uint64_t phys, unsigned n, uint32_t first_id,
                        const hw_engine_core_desc *cores, const hw_engine_env &env, uint32_t chip_type)
{
    if (!n || n > 6 || !cores)
        return nullptr;
    auto *v = new hw_vedu();
    v->chip_type = chip_type;
    v->cores.resize(n);
    std::vector<hw_engine_core_desc> cd(cores, cores + n);
    for (auto &d : cd) {
        if (!d.clock_mhz)
            d.clock_mhz = HW_VEDU_CLOCK_MHZ;
        d.err_irq = 0;  // one line per core carries every status bit
    }
    hw_engine_config cfg{};
    cfg.name = name;
    cfg.phys = phys;
    cfg.cores = n;
    cfg.first_id = first_id;
    cfg.core = cd.data();
    hw_engine_regmap &r = cfg.map;
    r.stride = HW_VEDU_STRIDE;
    r.start = HW_VEDU_START;
    r.start_bit = 1;
    r.reset = HW_ENGINE_NOREG;
    r.status = HW_ENGINE_NOREG;
    r.st_busy = 1;
    r.int_raw = HW_ENGINE_NOREG;
    r.int_mask = HW_ENGINE_NOREG;
    r.int_clear = HW_ENGINE_NOREG;
    r.int_normal = HW_VEDU_ST_EOP;
    r.int_error = HW_VEDU_ST_WR_ERR;
    r.int_bus_error = HW_VEDU_ST_RD_ERR;
    r.mask_enables = true;
    r.cycles = HW_VEDU_CYCLES;
    r.error = HW_ENGINE_NOREG;
    r.clock = HW_ENGINE_NOREG;
    r.ssid = HW_ENGINE_NOREG;
    cfg.ops.ctx = v;
    cfg.ops.task = vedu_task;
    cfg.ops.read = on_read;
    cfg.ops.write = on_write;
    cfg.ops.started = on_started;
    cfg.status_ops.finished = on_finished;
    cfg.status_ops.level = on_level;
    cfg.env = env;
    v->m = hw_engine_create(cfg);
    if (!v->m) {
        delete v;
        return nullptr;
    }
    return v;
}

void hw_vedu_destroy(hw_vedu *v)
{
    if (!v)
        return;
    hw_engine_destroy(v->m);
    for (chain_link *l : v->links) {
        if (hw_regbank_find(l->sc->phys, 1) == l->sc->bank)
            hw_media_subctrl_chain(l->sc, l->rd, l->wr, l->ctx);
        delete l;
    }
    for (sche_ctx *s : v->sches) {
        if (hw_regbank_find(hw_regbank_phys(s->bank), 1) == s->bank)
            hw_regbank_set_hooks(s->bank, nullptr, nullptr, nullptr);
        delete s;
    }
    for (auto &[fn, ctx] : v->at_destroy)
        fn(ctx);
    delete v;
}

hw_engine_model *hw_vedu_engine(hw_vedu *v) { return v->m; }

void hw_vedu_wire(hw_vedu *v, unsigned core, hw_media_subctrl *sc, unsigned idx, hw_regbank *sche, unsigned port)
{
    if (core >= v->cores.size() || !sc || !sche || idx > 2 || port > 7)
        return;
    bool have_sc = false, have_sche = false;
    for (chain_link *l : v->links)
        have_sc |= l->sc == sc;
    for (sche_ctx *s : v->sches)
        have_sche |= s->bank == sche;
    if (!have_sc) {
        auto *l = new chain_link{v, sc->next_rd, sc->next_wr, sc->next_ctx, sc};
        v->links.push_back(l);
        hw_media_subctrl_chain(sc, sc_read, sc_write, l);
    }
    if (!have_sche) {
        auto *s = new sche_ctx{v, sche};
        v->sches.push_back(s);
        hw_regbank_set_hooks(sche, sche_read, sche_write, s);
    }
    std::vector<effect> fx;
    {
        std::lock_guard<std::mutex> g(v->lock);
        vcore &c = v->cores[core];
        c.wired = true;
        c.sc = sc;
        c.idx = idx;
        c.sche = sche;
        c.port = port;
        c.clk = handshake{};
        c.rst = handshake{};
        c.rst.now = c.rst.next = 1;
        c.iso = handshake{};
        c.iso.now = c.iso.next = 1;
        c.in_reset = false;
        settle(c, core, fx);
    }
    apply_effects(v, fx);
}

void hw_vedu_set_delay(hw_vedu *v, unsigned core, hw_vedu_handshake which, int reads)
{
    std::lock_guard<std::mutex> g(v->lock);
    if (core >= v->cores.size())
        return;
    vcore &c = v->cores[core];
    handshake *h[] = {&c.clk, &c.rst, &c.iso, &c.bus};
    h[which]->delay = reads;
}

void hw_vedu_set_late_writes(hw_vedu *v, unsigned core, uint32_t off, int writes, bool sche)
{
    std::lock_guard<std::mutex> g(v->lock);
    if (core >= v->cores.size())
        return;
    (sche ? v->cores[core].late_sche : v->cores[core].late)[off] = writes;
}

int hw_vedu_add_body(hw_vedu *v, const hw_vedu_body &body)
{
    std::lock_guard<std::mutex> g(v->lock);
    if (v->bodies.size() >= 8)
        return -1;
    v->bodies.push_back(body);
    return 0;
}

void hw_vedu_at_destroy(hw_vedu *v, void (*fn)(void *), void *ctx)
{
    std::lock_guard<std::mutex> g(v->lock);
    v->at_destroy.emplace_back(fn, ctx);
}

hw_vedu_stats hw_vedu_get_stats(hw_vedu *v, unsigned core)
{
    std::lock_guard<std::mutex> g(v->lock);
    if (core >= v->cores.size())
        return hw_vedu_stats{};
    const vcore &c = v->cores[core];
    hw_vedu_stats s = c.st;
    s.clock_on = c.clock_on;
    s.in_reset = c.in_reset;
    s.isolated = c.isolated;
    return s;
}

uint32_t hw_vedu_reg(hw_vedu_task *t, uint32_t off) { return hw_engine_reg(t->t, off); }
void hw_vedu_set_reg(hw_vedu_task *t, uint32_t off, uint32_t value) { hw_engine_set_reg(t->t, off, value); }
int hw_vedu_read(hw_vedu_task *t, uint64_t addr, void *buf, size_t len) { return task_dma(t, addr, buf, len, false); }
int hw_vedu_write(hw_vedu_task *t, uint64_t addr, const void *buf, size_t len)
{
    return task_dma(t, addr, const_cast<void *>(buf), len, true);
}
void hw_vedu_ctus(hw_vedu_task *t, uint32_t ctus) { t->ctus = ctus; }
uint64_t hw_vedu_translate(const uint32_t win[9], uint64_t addr) { return translate(win, addr); }
