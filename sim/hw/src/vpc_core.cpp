// The picture processor core: register decode, the compressed read, the
// command-list engine and the power handshakes (rules in <hw/vpc_core.h>;
// the pixel pipeline is in vpc_pixels.cpp).
#include "vpc_task.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The specialisation's state of a core, under the model's lock. Its
// clock, reset and clamp are the base's power window; the two drains are
// handshakes of the core's own window.
struct vcore {
    bool gated = true;        // the clock and clamp act (a core of a gated subsystem)
    hw_engine_handshake rdma, cvdr;
    bool need_cycle = false;
    bool list_start = false;  // the accepted start was the command-list fetch
    bool qfbc_start = false;  // the accepted start was the compressed-read start
    uint32_t cycles_knob = 0;
    hw_vpc_stats st{};
};

}  // namespace

struct hw_vpc {
    hw_engine_model *m = nullptr;
    std::vector<vcore> cores;  // under the model's lock
};

using namespace vpc_model;

namespace {

// Runs f() under the model's lock. What f touches is the model's own
// state (the drains, the knobs, the counters), which the base's threads
// never look at: they are not woken for it.
template <class F> void locked(hw_vpc *v, F f)
{
    hw_engine_locked_quiet(v->m, [](void *c) { (*static_cast<F *>(c))(); }, &f);
}

void streams(task_ctx &c)
{
    uint32_t rs = c.r(HW_VPC_TOP_RD_SID), ws = c.r(HW_VPC_TOP_WR_SID);
    c.rd_sid = rs & 0xFFFF;
    c.rd_ssid = (c.r(HW_VPC_TOP_RD_CTL) & 1) ? rs >> 16 : 0;
    c.wr_sid = ws & 0xFFFF;
    c.wr_ssid = (c.r(HW_VPC_TOP_WR_CTL) & 1) ? ws >> 16 : 0;
}

// ---------------------------------------------------------------- compressed read
constexpr int kTileW = 64, kTileRows[2] = {8, 4}, kTileBytes[2] = {512, 256};
constexpr uint32_t kKindRaw = 1, kKindUniform = 2, kKindRuns = 3;

uint64_t qfbc_addr(const regs &r, unsigned k)
{
    return ((uint64_t)(r(HW_VPC_TOP_IN_HI) & ~3U) << 32) | ((uint64_t)(r(HW_VPC_TOP_QFBC_HI(k)) & 3) << 32) |
           r(HW_VPC_TOP_QFBC_ADDR(k));
}

// Decodes one tile's bytes from its header and slot; false when the tile
// does not decode (c.err says whether a read faulted).
bool decode_tile(task_ctx &c, unsigned comp, uint32_t h, uint64_t slot, uint8_t *tile)
{
    const int n = kTileBytes[comp];
    uint32_t kind = h >> 28;
    if (kind == kKindRaw) {
        if (h & 0x0FFFFFFF)
            return false;
        return c.rd(slot, tile, (size_t)n);
    }
    if (kind == kKindUniform) {
        if (h & (comp == 0 ? 0x0FFFFF00U : 0x0FFF0000U))
            return false;
        for (int i = 0; i < n; i++)
            tile[i] = comp == 0 ? (uint8_t)h : (uint8_t)(h >> (8 * (i & 1)));
        return true;
    }
    if (kind == kKindRuns) {
        uint32_t pairs = h & 0x3FF;
        if ((h & 0x0FFFFC00U) || pairs == 0 || pairs > (uint32_t)n / 2)
            return false;
        uint8_t run[512];
        if (!c.rd(slot, run, 2 * pairs))
            return false;
        int at = 0;
        for (uint32_t i = 0; i < pairs; i++) {
            int len = run[2 * i] + 1;
            if (at + len > n)
                return false;
            memset(tile + at, run[2 * i + 1], (size_t)len);
            at += len;
        }
        return at == n;
    }
    return false;
}

}  // namespace

namespace vpc_model {

uint32_t qfbc_component(task_ctx &c, unsigned comp, int w, int h, uint8_t *out)
{
    const regs &r = c.r;
    int tx = (w + kTileW - 1) / kTileW, ty = (h + 7) / 8;
    uint32_t geo01 = r(HW_VPC_TOP_QFBC_GEO01), geo23 = r(HW_VPC_TOP_QFBC_GEO23);
    uint32_t hs = comp == 0 ? geo01 & 0xFFFF : geo01 >> 16, ds = comp == 0 ? geo23 & 0xFFFF : geo23 >> 16;
    if (hs < 4U * (uint32_t)tx || ds % kTileW || ds < (uint32_t)(kTileW * tx))
        return HW_VPC_ERR_FETCH;
    const int rows = kTileRows[comp];
    const int bytes = comp == 0 ? w : 2 * ((w + 1) / 2), lines = comp == 0 ? h : (h + 1) / 2;
    uint64_t head = qfbc_addr(r, comp), data = qfbc_addr(r, 2 + comp);
    uint32_t heads[(8192 + kTileW - 1) / kTileW];  // a frame is at most 8192 wide
    uint8_t tile[512];
    for (int y = 0; y < ty; y++) {
        if (!c.rd(head + (uint64_t)y * hs, heads, 4 * (size_t)tx))
            return c.err;
        for (int x = 0; x < tx; x++) {
            uint64_t slot = data + (uint64_t)y * rows * ds + (uint64_t)x * kTileBytes[comp];
            if (!decode_tile(c, comp, heads[x], slot, tile))
                return c.err ? c.err : HW_VPC_ERR_FETCH;
            for (int k = 0; k < rows; k++) {
                int line = y * rows + k, x0 = x * kTileW;
                if (line >= lines || x0 >= bytes)
                    continue;
                int n = std::min(kTileW, bytes - x0);
                memcpy(out + (size_t)line * bytes + x0, tile + k * kTileW, (size_t)n);
            }
        }
    }
    return 0;
}

}  // namespace vpc_model

namespace {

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
    uint32_t e;
    if (list) {
        e = run_list(c);
    } else {
        e = frame(c);
        if (!e)
            count_frame(c);
    }
    uint32_t knob = 0;
    locked(v, [&] {
        knob = v->cores[core].cycles_knob;
        if (list)
            v->cores[core].st.lists++;
    });
    uint64_t cyc = knob ? knob : HW_VPC_SETUP_CYCLES + c.pixels;
    hw_engine_task_cycles(t, (uint32_t)std::min<uint64_t>(cyc, 0xFFFFFFFFULL));
    if (e) {
        hw_engine_task_error(t, e);
        return HW_ENGINE_ERROR;
    }
    return HW_ENGINE_DONE;
}

// ---------------------------------------------------------------- window hooks
bool vpc_read(void *ctx, hw_engine_model *, unsigned core, uint32_t off, uint32_t *value)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    if (off == HW_VPC_TOP_CTRL) {
        uint32_t s = hw_engine_peek(v->m, core, off) & ~(1U << 10);
        vcore &vc = v->cores[core];
        if ((s & (1U << 9)) && vc.rdma.read())
            s |= 1U << 10;
        *value = s;
        return true;
    }
    if (off == HW_VPC_CVDR_DRAINED) {
        *value = v->cores[core].cvdr.read() & 1;
        return true;
    }
    if (off == HW_VPC_INT_CLR0 || off == HW_VPC_INT_CLR1 || off == HW_VPC_INT_CLR || off == HW_VPC_ERR_CLR) {
        *value = 0;
        return true;
    }
    return false;
}

bool vpc_write(void *ctx, hw_engine_model *m, unsigned core, uint32_t off, uint32_t value)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    switch (off) {
    case HW_VPC_INT_CLR0:
    case HW_VPC_INT_CLR1:
        return true;
    case HW_VPC_INT_CLR:
        hw_engine_poke(m, core, HW_VPC_INT_STATUS, hw_engine_peek(m, core, HW_VPC_INT_STATUS) & ~value);
        return true;
    case HW_VPC_ERR_CLR:
        hw_engine_poke(m, core, HW_VPC_ERR_STATUS, hw_engine_peek(m, core, HW_VPC_ERR_STATUS) & ~value);
        return true;
    case HW_VPC_INT_STATUS:
    case HW_VPC_ERR_STATUS:
    case HW_VPC_TOP_COUNT:
        return true;  // read-only
    case HW_VPC_TOP_CTRL: {
        uint32_t old = hw_engine_peek(m, core, off);
        hw_engine_poke(m, core, off, value & ~(1U << 10));
        if (value & (1U << 9)) {
            // A request while not drained (new, or repeated) starts the drain.
            if (!(old & (1U << 9)) || !(v->cores[core].rdma.now & 1))
                v->cores[core].rdma.request(1);
        } else {
            v->cores[core].rdma.clear();
        }
        return true;
    }
    case HW_VPC_CVDR_DRAIN:
        if (value & 1) {
            vcore &vc = v->cores[core];
            vc.cvdr.now = 0;
            vc.cvdr.request(1);
        }
        return true;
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
        return false;  // stored as it is by the base, a plain store
    vcore &vc = v->cores[core];
    hw_engine_power_state p = hw_engine_power_locked(m, core);
    uint32_t *refused = !p.on[HW_ENGINE_POWER_CLOCK]                   ? &vc.st.refused_clock
                        : vc.gated && p.on[HW_ENGINE_POWER_CLAMP] ? &vc.st.refused_clamp
                        : p.on[HW_ENGINE_POWER_RESET]              ? &vc.st.refused_reset
                        : vc.need_cycle                            ? &vc.st.refused_cycle
                                                                   : nullptr;
    if (refused) {
        (*refused)++;
        return true;
    }
    hw_engine_state s = hw_engine_state_locked(m, core);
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

void vpc_finished(void *ctx, hw_engine_model *m, unsigned core, bool error, bool bus_error, uint32_t code)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    hw_engine_poke(m, core, HW_VPC_TOP_COUNT, hw_engine_state_locked(m, core).cycles);
    if (error || bus_error) {
        if (!code)
            code = HW_VPC_ERR_FETCH;
        hw_engine_poke(m, core, HW_VPC_ERR_STATUS, hw_engine_peek(m, core, HW_VPC_ERR_STATUS) | code);
        v->cores[core].need_cycle = true;
    } else {
        hw_engine_poke(m, core, HW_VPC_INT_STATUS, hw_engine_peek(m, core, HW_VPC_INT_STATUS) | HW_VPC_FRAME_DONE);
    }
}

// The registers vpc_level reads.
bool vpc_level_input(void *, uint32_t off)
{
    return off == HW_VPC_INT_STATUS || off == HW_VPC_INT_MASK || off == HW_VPC_ERR_STATUS || off == HW_VPC_ERR_MASK;
}

bool vpc_level(void *, hw_engine_model *m, unsigned core, bool error_line)
{
    bool err = (hw_engine_peek(m, core, HW_VPC_ERR_STATUS) & ~hw_engine_peek(m, core, HW_VPC_ERR_MASK)) != 0;
    if (error_line)
        return err;
    return (hw_engine_peek(m, core, HW_VPC_INT_STATUS) & ~hw_engine_peek(m, core, HW_VPC_INT_MASK) & 0xFFFFF) != 0;
}

// ---------------------------------------------------------------- power
// A reset that reaches the core (the base has dropped the task and zeroed
// the window) ends the need for a power cycle and both drains.
void vpc_power(void *ctx, hw_engine_model *, unsigned core, hw_engine_power_kind kind, bool on)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    if (kind != HW_ENGINE_POWER_RESET || !on)
        return;
    vcore &vc = v->cores[core];
    vc.need_cycle = false;
    vc.rdma.now = vc.rdma.next = 0;
    vc.cvdr.now = vc.cvdr.next = 0;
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
    r.int_normal = HW_VPC_FRAME_DONE;
    r.int_error = 1U << 30;
    r.int_bus_error = 1U << 31;
    r.cycles = HW_ENGINE_NOREG;
    r.error = HW_ENGINE_NOREG;
    r.clock = HW_ENGINE_NOREG;
    r.ssid = HW_ENGINE_NOREG;
    cfg.ops.ctx = v;
    cfg.ops.task = vpc_task;
    cfg.ops.read = vpc_read;
    cfg.ops.write = vpc_write;
    cfg.ops.power = vpc_power;
    cfg.status_ops.finished = vpc_finished;
    cfg.status_ops.level = vpc_level;
    cfg.status_ops.level_input = vpc_level_input;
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

void hw_vpc_wire(hw_vpc *v, unsigned core, hw_media_subctrl *sc, unsigned slot, hw_regbank *sche, unsigned port,
                 bool gated)
{
    if (core >= v->cores.size() || !sc || !sche || slot > 3)
        return;
    // Clock and reset in the subsystem controller, the clamp in the
    // scheduler block's port word. A core whose subsystem is not gated has
    // its clock running whatever is asked (the requests are still counted)
    // and is never clamped.
    hw_engine_power p{};
    p.ctl[HW_ENGINE_POWER_CLOCK] = {sc->bank, HW_VPC_SC_CLK_EN, HW_VPC_SC_CLK_DIS, 1U << slot, HW_VPC_SC_CLK_ST,
                                    1U << slot, 0, !gated};
    p.ctl[HW_ENGINE_POWER_RESET] = {sc->bank, HW_VPC_SC_RST_REQ, HW_VPC_SC_RST_REL, 1U << slot, HW_VPC_SC_RST_ST,
                                    (1U << slot) | (1U << (slot + 4)), 1, false};
    p.ctl[HW_ENGINE_POWER_CLAMP] = {sche, HW_VPC_SCHE_PORT(port), HW_VPC_SCHE_PORT(port), 1, HW_VPC_SCHE_PORT(port), 1,
                                    gated ? 1U : 0U, false};
    locked(v, [&] { v->cores[core].gated = gated; });
    hw_engine_power_wire(v->m, core, p);
}

namespace {
// The handshake `which` of the core: the base's, or one of its drains.
void with_handshake(hw_vpc *v, unsigned core, hw_vpc_handshake which, void (*base)(hw_engine_model *, unsigned,
                    hw_engine_power_kind, void *), void (*own)(hw_engine_handshake &, void *), void *arg)
{
    static const hw_engine_power_kind kinds[] = {HW_ENGINE_POWER_CLOCK, HW_ENGINE_POWER_RESET, HW_ENGINE_POWER_CLAMP};
    if (core >= v->cores.size())
        return;
    if (which == HW_VPC_HS_RDMA || which == HW_VPC_HS_CVDR) {
        locked(v, [&] { own(which == HW_VPC_HS_RDMA ? v->cores[core].rdma : v->cores[core].cvdr, arg); });
        return;
    }
    if ((unsigned)which < 3)
        base(v->m, core, kinds[which], arg);
}
}  // namespace

void hw_vpc_set_delay(hw_vpc *v, unsigned core, hw_vpc_handshake which, int reads)
{
    with_handshake(
        v, core, which,
        [](hw_engine_model *m, unsigned c, hw_engine_power_kind k, void *a) {
            hw_engine_power_set_delay(m, c, k, *static_cast<int *>(a));
        },
        [](hw_engine_handshake &h, void *a) { h.delay = *static_cast<int *>(a); }, &reads);
}

void hw_vpc_set_stuck(hw_vpc *v, unsigned core, hw_vpc_handshake which, bool stuck, uint32_t value)
{
    struct arg {
        bool stuck;
        uint32_t value;
    } a{stuck, value};
    with_handshake(
        v, core, which,
        [](hw_engine_model *m, unsigned c, hw_engine_power_kind k, void *p) {
            auto *x = static_cast<arg *>(p);
            hw_engine_power_set_stuck(m, c, k, x->stuck, x->value);
        },
        [](hw_engine_handshake &h, void *p) {
            auto *x = static_cast<arg *>(p);
            h.stuck = x->stuck;
            h.stuck_value = x->value;
        },
        &a);
}

void hw_vpc_reset(hw_vpc *v, unsigned core)
{
    if (core >= v->cores.size())
        return;
    locked(v, [&] {
        vcore &vc = v->cores[core];
        vc.need_cycle = false;
        vc.rdma.now = vc.rdma.next = 0;
        vc.cvdr.now = vc.cvdr.next = 0;
    });
    hw_engine_reset_core(v->m, core, true);
}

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
        s.need_cycle = vc.need_cycle;
        s.clock_writes = p.requests[HW_ENGINE_POWER_CLOCK];
        s.clamp_writes = p.requests[HW_ENGINE_POWER_CLAMP];
    });
    return s;
}

hw_vpc_qfbc_picture hw_vpc_qfbc_write(const uint8_t *y, size_t y_stride, const uint8_t *uv, size_t uv_stride,
                                      uint32_t width, uint32_t height)
{
    hw_vpc_qfbc_picture q;
    q.width = width;
    q.height = height;
    uint32_t tx = (width + kTileW - 1) / kTileW, ty = (height + 7) / 8;
    for (unsigned comp = 0; comp < 2; comp++) {
        const uint8_t *src = comp == 0 ? y : uv;
        size_t stride = comp == 0 ? y_stride : uv_stride;
        uint32_t bytes = comp == 0 ? width : 2 * ((width + 1) / 2), lines = comp == 0 ? height : (height + 1) / 2;
        const int rows = kTileRows[comp], n = kTileBytes[comp];
        q.head_stride[comp] = tx <= 64 ? 256 : (4 * tx + 15) / 16 * 16;
        q.data_stride[comp] = tx * kTileW;
        q.head[comp].assign((size_t)q.head_stride[comp] * ty, 0);
        q.data[comp].assign((size_t)q.data_stride[comp] * rows * ty, 0);
        for (uint32_t ry = 0; ry < ty; ry++)
            for (uint32_t rx = 0; rx < tx; rx++) {
                // The tile's bytes, edge tiles repeating the last column and row.
                uint8_t tile[512];
                for (int k = 0; k < rows; k++) {
                    uint32_t line = std::min(ry * rows + k, lines - 1);
                    for (int i = 0; i < kTileW; i++) {
                        uint32_t x = rx * kTileW + i;
                        if (x >= bytes)
                            x = comp == 0 ? bytes - 1 : bytes - 2 + (i & 1);
                        tile[k * kTileW + i] = src[line * stride + x];
                    }
                }
                std::vector<uint8_t> runs;
                for (int i = 0; i < n;) {
                    int len = 1;
                    while (i + len < n && len < 256 && tile[i + len] == tile[i])
                        len++;
                    runs.push_back((uint8_t)(len - 1));
                    runs.push_back(tile[i]);
                    i += len;
                }
                bool uniform = true;
                for (int i = 2; i < n && uniform; i++)
                    uniform = tile[i] == tile[i & 1 && comp == 1 ? 1 : 0];
                if (comp == 0 && tile[1] != tile[0])
                    uniform = false;
                uint32_t h;
                uint8_t *slot = &q.data[comp][(size_t)ry * rows * q.data_stride[comp] + (size_t)rx * n];
                if (uniform) {
                    h = kKindUniform << 28 | tile[0] | (comp == 1 ? (uint32_t)tile[1] << 8 : 0);
                } else if (runs.size() < (size_t)n) {
                    h = kKindRuns << 28 | (uint32_t)(runs.size() / 2);
                    memcpy(slot, runs.data(), runs.size());
                } else {
                    h = kKindRaw << 28;
                    memcpy(slot, tile, (size_t)n);
                }
                memcpy(&q.head[comp][(size_t)ry * q.head_stride[comp] + 4 * rx], &h, 4);
            }
    }
    return q;
}
