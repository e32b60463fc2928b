// The video encoder core: raw status and enable mask, the bus-idle and
// power handshakes, registers that take a write late, the image fetch
// through the address windows and the codec bodies (rules in
// <hw/vedu_core.h>).
#include <hw/vedu_core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace {

// The specialisation's state of a core, under the model's lock.
struct vcore {
    bool wired = false;
    struct hw_regbank *sche = nullptr;
    unsigned port = 0;
    std::map<uint32_t, int> late;
    hw_vedu_stats st{};
};

}  // namespace

struct hw_vedu {
    hw_engine_model *m = nullptr;
    uint32_t chip_type = 0;
    std::vector<vcore> cores;     // under the model's lock
    std::vector<std::pair<hw_regbank *, unsigned>> ports;  // port status words claimed in scheduler blocks
    std::vector<hw_vedu_body> bodies;  // under the model's lock
    std::vector<std::pair<void (*)(void *), void *>> at_destroy;
};

struct hw_vedu_task {
    hw_vedu *v;
    hw_engine_task *t;
    unsigned core;
    uint32_t ctus;
    bool failed, failed_write;
    // The image the core fetched for this frame (HW_VEDU_IMAGE_BYTES, null
    // before it is loaded): the body reads the registers it covers from
    // here rather than one locked register access at a time.
    uint8_t *image = nullptr;
    // The address windows and stream ids of the read and write ports, as
    // the start latched them, read at the port's first access.
    struct port {
        bool read = false;
        uint32_t win[9];
        uint32_t id;
    } ports[2];
};

namespace {

// Runs f() under the model's lock. What runs here is the specialisation's
// own state (bodies, counters, late writes, wiring) or a read of the
// base's: the model's threads are woken only if f moved something they act
// on.
template <class F> void locked(hw_vedu *v, F f)
{
    hw_engine_locked_quiet(v->m, [](void *c) { (*static_cast<F *>(c))(); }, &f);
}

bool powered(hw_engine_model *m, unsigned core)
{
    hw_engine_power_state p = hw_engine_power_locked(m, core);
    return p.on[HW_ENGINE_POWER_CLOCK] && !p.on[HW_ENGINE_POWER_RESET] && !p.on[HW_ENGINE_POWER_CLAMP];
}

uint32_t idle_req_off(const hw_vedu *v)
{
    return v->chip_type == 5 || v->chip_type == 6 ? HW_VEDU_BUS_IDLE_REQ_B : HW_VEDU_BUS_IDLE_REQ;
}

uint32_t reset_mask(const hw_vedu *v, unsigned idx)
{
    uint32_t base = v->chip_type == 5 || v->chip_type == 6 ? 1U : 7U;
    return base << ((4 * idx) % 32);
}

// A write the register does not take yet (the model's lock held).
bool late_write(std::map<uint32_t, int> &late, uint32_t off)
{
    auto it = late.find(off);
    if (it == late.end() || it->second == 0)
        return false;
    if (it->second > 0)
        it->second--;
    return true;
}

bool on_read(void *, hw_engine_model *m, unsigned core, uint32_t off, uint32_t *value)
{
    if (!powered(m, core)) {
        *value = 0;
        return true;
    }
    switch (off) {
    case HW_VEDU_BUS_IDLE_ST:
        *value = hw_engine_power_read_locked(m, core, HW_ENGINE_POWER_BUS_IDLE) & 1U;
        return true;
    default:
        return false;
    }
}

bool on_write(void *ctx, hw_engine_model *m, unsigned core, uint32_t off, uint32_t value)
{
    auto *v = static_cast<hw_vedu *>(ctx);
    vcore &c = v->cores[core];
    if (!powered(m, core)) {
        if (off == HW_VEDU_START && (value & 1U))
            c.st.refused_unpowered++;
        else
            c.st.dropped_writes++;
        return true;
    }
    if (late_write(c.late, off))
        return true;
    if (off == HW_VEDU_BUS_IDLE_ST)
        return true;  // read-only
    if (off == idle_req_off(v)) {
        hw_engine_power_request_locked(m, core, HW_ENGINE_POWER_BUS_IDLE, value & 1U);
        hw_engine_poke(m, core, off, value);
        return true;
    }
    return false;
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

// The task's read or write port: the port's registers are read at its
// first access, not at every row of a plane.
hw_vedu_task::port &port_of(hw_vedu_task *vt, bool write)
{
    hw_vedu_task::port &p = vt->ports[write ? 1 : 0];
    if (!p.read) {
        uint32_t base = write ? HW_VEDU_WIN_WR : HW_VEDU_WIN_RD;
        for (int k = 0; k < 9; k++)
            p.win[k] = hw_engine_reg(vt->t, base + 4U * k);
        p.id = hw_engine_reg(vt->t, write ? HW_VEDU_SMMU_WR_ID : HW_VEDU_SMMU_RD_ID);
        p.read = true;
    }
    return p;
}

int task_dma(hw_vedu_task *vt, uint64_t addr, void *buf, size_t len, bool write)
{
    if (vt->failed)
        return -EFAULT;
    hw_vedu_task::port &p = port_of(vt, write);
    int rc = hw_engine_dma_sid(vt->t, p.id & 0xFFFFU, p.id >> 16, translate(p.win, addr), buf, len, write);
    if (rc) {
        vt->failed = true;
        vt->failed_write = write;
    }
    return rc;
}

hw_engine_result vedu_task(void *ctx, hw_engine_task *t)
{
    auto *v = static_cast<hw_vedu *>(ctx);
    hw_vedu_task vt{v, t, hw_engine_task_core(t), 0, false, false, nullptr, {}};
    uint64_t at = (uint64_t)hw_engine_reg(t, HW_VEDU_IMAGE_HI) << 32 | hw_engine_reg(t, HW_VEDU_IMAGE_LO);
    std::vector<uint8_t> image(HW_VEDU_IMAGE_BYTES);
    uint32_t result = 0;
    std::vector<hw_vedu_body> bodies;
    bool claimed = false;
    if (task_dma(&vt, at, image.data(), image.size(), false) == 0) {
        // The image's words become the core's registers in one write-back.
        std::vector<uint32_t> words((HW_VEDU_IMAGE_BYTES - HW_VEDU_IMAGE_FIRST) / 4);
        memcpy(words.data(), &image[HW_VEDU_IMAGE_FIRST], words.size() * 4);
        hw_engine_set_regs(t, HW_VEDU_IMAGE_FIRST, words.data(), words.size());
        vt.image = image.data();
        locked(v, [&] { bodies = v->bodies; });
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
    // The frame's end in the raw status: the bits the body gave, or the
    // port whose access failed.
    hw_engine_task_raw(t, 0, vt.failed ? (vt.failed_write ? HW_VEDU_ST_WR_ERR : HW_VEDU_ST_RD_ERR) : result);
    locked(v, [&] {
        vcore &c = v->cores[vt.core];
        if (!vt.failed) {
            if (result & HW_VEDU_ST_EOP)
                c.st.frames++;
            else if (!claimed)
                c.st.no_body++;
        }
    });
    if (vt.failed)
        return HW_ENGINE_ERROR;  // the base reports the bus error
    return (result & HW_VEDU_ST_EOP) ? HW_ENGINE_DONE : HW_ENGINE_ERROR;
}

// ---------------------------------------------------------------- power
// A reset that reaches the core clears its bus-idle handshake (the base
// has dropped the task and zeroed the window, raw status and mask with it).
void on_power(void *ctx, hw_engine_model *m, unsigned core, hw_engine_power_kind kind, bool on)
{
    auto *v = static_cast<hw_vedu *>(ctx);
    if (kind != HW_ENGINE_POWER_RESET || !on)
        return;
    vcore &c = v->cores[core];
    hw_engine_power_clear_locked(m, core, HW_ENGINE_POWER_BUS_IDLE);
    c.st.resets++;
}

// The scheduler block's port status: bit 0 isolated, bit 1 core busy.
uint64_t port_status_read(struct hw_regbank *bank, uint64_t off, unsigned, void *ctx)
{
    auto *v = static_cast<hw_vedu *>(ctx);
    uint32_t val = 0;
    locked(v, [&] {
        for (unsigned i = 0; i < v->cores.size(); i++) {
            const vcore &c = v->cores[i];
            if (!c.wired || c.sche != bank || off != HW_VEDU_SCHE_ST(c.port))
                continue;
            bool busy = hw_engine_state_locked(v->m, i).status & 1U;
            val = (hw_engine_power_locked(v->m, i).on[HW_ENGINE_POWER_CLAMP] ? 1U : 0U) | (busy ? 2U : 0U);
        }
    });
    return val;
}

void port_status_write(struct hw_regbank *, uint64_t, uint64_t, unsigned, void *) {}  // read-only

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
    // One group of raw status, enable mask and clear drives the core's
    // line with every bit; a frame's end sets the bits its body named, an
    // injected bus error the read port's.
    r.int_normal = 0;
    r.int_error = 0;
    r.int_bus_error = 0;
    r.mask_enables = true;
    r.banks[0] = {true, HW_VEDU_RAW, HW_VEDU_INT_MASK, HW_VEDU_INT_CLR, true, 0, false, HW_VEDU_ST_EOP,
                  HW_VEDU_ST_WR_ERR, HW_VEDU_ST_RD_ERR, false};
    r.cycles = HW_VEDU_CYCLES;
    r.error = HW_ENGINE_NOREG;
    r.clock = HW_ENGINE_NOREG;
    r.ssid = HW_ENGINE_NOREG;
    cfg.ops.ctx = v;
    cfg.ops.task = vedu_task;
    cfg.ops.read = on_read;
    cfg.ops.write = on_write;
    cfg.ops.power = on_power;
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
    std::vector<hw_regbank *> banks;
    for (const auto &bp : v->ports)
        if (std::find(banks.begin(), banks.end(), bp.first) == banks.end())
            banks.push_back(bp.first);
    for (hw_regbank *b : banks)
        hw_bank_release(b, v);
    hw_engine_destroy(v->m);
    for (auto &[fn, ctx] : v->at_destroy)
        fn(ctx);
    delete v;
}

hw_engine_model *hw_vedu_engine(hw_vedu *v) { return v->m; }

void hw_vedu_wire(hw_vedu *v, unsigned core, hw_media_subctrl *sc, unsigned idx, hw_regbank *sche, unsigned port)
{
    if (core >= v->cores.size() || !sc || !sche || idx > 2 || port > 7)
        return;
    // The clock and reset in the subsystem controller, the isolation in the
    // scheduler block's port word; the bus idle is the core's own register.
    hw_engine_power p{};
    p.ctl[HW_ENGINE_POWER_CLOCK] = {sc->bank, HW_VEDU_SC_CLK_EN, HW_VEDU_SC_CLK_DIS, 1U << idx, HW_VEDU_SC_CLK_ST,
                                    1U << idx, 0, false};
    p.ctl[HW_ENGINE_POWER_RESET] = {sc->bank, HW_VEDU_SC_RST_REQ, HW_VEDU_SC_RST_REL, reset_mask(v, idx),
                                    HW_VEDU_SC_RST_ST, reset_mask(v, idx), 1, false};
    p.ctl[HW_ENGINE_POWER_CLAMP] = {sche, HW_VEDU_SCHE_ISO(port), HW_VEDU_SCHE_ISO(port), 1, HW_VEDU_SCHE_ISO(port), 1,
                                    1, false};
    bool claim = false;
    locked(v, [&] {
        vcore &c = v->cores[core];
        c.wired = true;
        c.sche = sche;
        c.port = port;
        std::pair<hw_regbank *, unsigned> bp{sche, port};
        if (std::find(v->ports.begin(), v->ports.end(), bp) == v->ports.end()) {
            v->ports.push_back(bp);
            claim = true;
        }
    });
    // Claimed outside the model's lock: a claim waits for the accesses in
    // progress, and those take it.
    if (claim)
        hw_bank_claim(sche, HW_VEDU_SCHE_ST(port), 4, port_status_read, port_status_write, v);
    hw_engine_power_wire(v->m, core, p);
}

void hw_vedu_set_delay(hw_vedu *v, unsigned core, hw_vedu_handshake which, int reads)
{
    static const hw_engine_power_kind kinds[] = {HW_ENGINE_POWER_CLOCK, HW_ENGINE_POWER_RESET, HW_ENGINE_POWER_CLAMP,
                                                 HW_ENGINE_POWER_BUS_IDLE};
    if ((unsigned)which < 4)
        hw_engine_power_set_delay(v->m, core, kinds[which], reads);
}

void hw_vedu_set_late_writes(hw_vedu *v, unsigned core, uint32_t off, int writes, bool sche)
{
    if (sche) {
        // The scheduler word that takes requests is the port's isolation.
        hw_engine_power_set_late(v->m, core, HW_ENGINE_POWER_CLAMP, writes);
        return;
    }
    locked(v, [&] {
        if (core < v->cores.size())
            v->cores[core].late[off] = writes;
    });
}

int hw_vedu_add_body(hw_vedu *v, const hw_vedu_body &body)
{
    int r = -1;
    locked(v, [&] {
        if (v->bodies.size() < 8) {
            v->bodies.push_back(body);
            r = 0;
        }
    });
    return r;
}

void hw_vedu_at_destroy(hw_vedu *v, void (*fn)(void *), void *ctx)
{
    locked(v, [&] { v->at_destroy.emplace_back(fn, ctx); });
}

hw_vedu_stats hw_vedu_get_stats(hw_vedu *v, unsigned core)
{
    hw_vedu_stats s{};
    locked(v, [&] {
        if (core >= v->cores.size())
            return;
        s = v->cores[core].st;
        s.bus_errors = hw_engine_state_locked(v->m, core).bus_errors;
        hw_engine_power_state p = hw_engine_power_locked(v->m, core);
        s.clock_on = p.on[HW_ENGINE_POWER_CLOCK];
        s.in_reset = p.on[HW_ENGINE_POWER_RESET];
        s.isolated = p.on[HW_ENGINE_POWER_CLAMP];
    });
    return s;
}

namespace {
bool in_image(const hw_vedu_task *t, uint32_t off)
{
    return t->image && off % 4 == 0 && off >= HW_VEDU_IMAGE_FIRST && off <= HW_VEDU_IMAGE_BYTES - 4;
}
}  // namespace

// A register the image loaded holds what the image says (the load wrote
// those words into the latch), so it is read from the fetched copy.
uint32_t hw_vedu_reg(hw_vedu_task *t, uint32_t off)
{
    if (!in_image(t, off))
        return hw_engine_reg(t->t, off);
    uint32_t v;
    memcpy(&v, t->image + off, 4);
    return v;
}
void hw_vedu_set_reg(hw_vedu_task *t, uint32_t off, uint32_t value)
{
    hw_engine_set_reg(t->t, off, value);
    if (in_image(t, off))
        memcpy(t->image + off, &value, 4);
}
int hw_vedu_read(hw_vedu_task *t, uint64_t addr, void *buf, size_t len) { return task_dma(t, addr, buf, len, false); }
int hw_vedu_write(hw_vedu_task *t, uint64_t addr, const void *buf, size_t len)
{
    return task_dma(t, addr, const_cast<void *>(buf), len, true);
}
void *hw_vedu_open(hw_vedu_task *t, uint64_t addr, size_t len, bool write, uint8_t **host)
{
    *host = nullptr;
    if (t->failed || len == 0)
        return nullptr;
    // Only a span the core drives as one run of addresses (every MiB of it
    // through the same window offset).
    hw_vedu_task::port &p = port_of(t, write);
    uint64_t at = translate(p.win, addr);
    for (uint64_t a = (addr | 0xFFFFFULL) + 1; a < addr + len; a += 1ULL << 20)
        if (translate(p.win, a) != at + (a - addr))
            return nullptr;
    if (translate(p.win, addr + len - 1) != at + len - 1)
        return nullptr;
    return hw_engine_open_sid(t->t, p.id & 0xFFFFU, p.id >> 16, at, len, write, host);
}
void hw_vedu_close(hw_vedu_task *t, void *access) { hw_engine_close(t->t, access); }
int hw_vedu_write_rows(hw_vedu_task *t, uint64_t addr, uint32_t stride, const void *src, uint32_t len, unsigned rows)
{
    const uint8_t *s = static_cast<const uint8_t *>(src);
    if (rows == 0 || len == 0)
        return t->failed ? -EFAULT : 0;
    if (stride == len || rows == 1)
        return task_dma(t, addr, const_cast<uint8_t *>(s), (size_t)len * rows, true);
    if (t->failed)
        return -EFAULT;
    // In place when the span can be had so; otherwise row by row through
    // the DMA.
    uint64_t span = (uint64_t)(rows - 1) * stride + len;
    uint8_t *host = nullptr;
    void *access = stride > len ? hw_vedu_open(t, addr, (size_t)span, true, &host) : nullptr;
    if (access) {
        for (unsigned y = 0; y < rows; y++)
            memcpy(host + (size_t)y * stride, s + (size_t)y * len, len);
        hw_engine_close(t->t, access);
        return 0;
    }
    for (unsigned y = 0; y < rows; y++)
        if (task_dma(t, addr + (uint64_t)y * stride, const_cast<uint8_t *>(s + (size_t)y * len), len, true))
            return -EFAULT;
    return 0;
}
void hw_vedu_ctus(hw_vedu_task *t, uint32_t ctus) { t->ctus = ctus; }
void hw_vedu_expect_ctus(hw_vedu_task *t, uint32_t ctus)
{
    hw_engine_task_expect_cycles(t->t, HW_VEDU_SETUP_CYCLES + (uint64_t)HW_VEDU_CTU_CYCLES * ctus);
}
uint64_t hw_vedu_translate(const uint32_t win[9], uint64_t addr) { return translate(win, addr); }
