// SerDes macro windows with the lanes' eye-scan handshakes.
#include <hw/serdes.h>

#include <mutex>

namespace {

const uint64_t kRegBase[HW_SERDES_MACROS] = {0x84200000, 0x84200000, 0x84200000, 0x84200000, 0x84200000,
                                             0x84200000, 0x84200000, 0x84200000, 0x84200000, 0x84200000,
                                             0x84240000, 0xA2A00000, 0xA2A40000, 0xA2A80000};
const uint64_t kCtrlBase[] = {0x812C0000, 0xA07C0000, 0xA07B0000};
constexpr uint32_t kRegSize = 0x40000;
constexpr uint32_t kCtrlSize = 0x10000;
constexpr uint32_t kLaneBase = 0x4000;
constexpr uint32_t kLaneStride = 0x400;

struct lane {
    int edges[8][2] = {};
    unsigned delay = 2;
    unsigned timeouts = 0;
    unsigned stop_polls = 0, em_polls = 0, ready_polls = 0, done_polls = 0;
    unsigned scans = 0;
    int last_offset = 0;
};

int sext9(uint32_t v) { return (v & 0x100) ? (int)(v & 0x1FF) - 512 : (int)(v & 0x1FF); }
uint32_t enc9(int v)
{
    if (v > 255)
        v = 255;
    if (v < -256)
        v = -256;
    return (uint32_t)(v < 0 ? v + 512 : v) & 0x1FF;
}

}  // namespace

struct serdes_win_ctx {
    hw_serdes *s;
    unsigned die;
    unsigned macro;  // 9 for the window macros 0 to 9 share
};

struct hw_serdes {
    unsigned dies = 1;
    std::mutex lock;
    hw_regbank *reg[2][HW_SERDES_MACROS] = {};
    hw_regbank *ctrl[2][3] = {};
    serdes_win_ctx win[2][HW_SERDES_MACROS] = {};
    lane lanes[2][HW_SERDES_MACROS][HW_SERDES_LANES];
};

namespace {

uint32_t ctrl_word(unsigned l) { return 0x37FA4 - 0x38 * l; }
uint32_t ctrl_status(unsigned l) { return 0x37FD8 - 0x38 * l; }

// Which lane register (or firmware word) an offset names; -1 for none.
int lane_of(uint64_t off, uint32_t *reg)
{
    if (off >= kLaneBase && off < kLaneBase + HW_SERDES_LANES * kLaneStride) {
        *reg = kLaneBase + (uint32_t)((off - kLaneBase) % kLaneStride);
        return (int)((off - kLaneBase) / kLaneStride);
    }
    for (unsigned l = 0; l < HW_SERDES_LANES; l++) {
        if (off == ctrl_word(l)) {
            *reg = 0xC0;
            return (int)l;
        }
        if (off == ctrl_status(l)) {
            *reg = 0xC4;
            return (int)l;
        }
    }
    return -1;
}

uint64_t lane_off(unsigned l, uint32_t reg) { return kLaneBase + kLaneStride * l + (reg - kLaneBase); }

// A ready bit after the lane's delay, never with a time-out injected.
bool ready(lane &ln, unsigned *polls, unsigned which)
{
    if (ln.timeouts & which)
        return false;
    if (*polls < ln.delay) {
        (*polls)++;
        return false;
    }
    return true;
}

uint64_t serdes_read(hw_regbank *bank, uint64_t off, unsigned, void *ctx)
{
    auto *w = static_cast<serdes_win_ctx *>(ctx);
    std::lock_guard<std::mutex> g(w->s->lock);
    uint32_t v = hw_regbank_peek32(bank, off);
    uint32_t reg;
    int l = lane_of(off, &reg);
    if (l < 0)
        return v;
    lane &ln = w->s->lanes[w->die][w->macro][l];
    if (reg == 0xC4) {
        uint32_t req = hw_regbank_peek32(bank, ctrl_word((unsigned)l));
        v &= ~1u;
        if ((req & 0x10) && ready(ln, &ln.stop_polls, HW_SERDES_STOP_ACK))
            v |= 1;
    } else if (reg == 0x4120) {
        uint32_t pu = hw_regbank_peek32(bank, lane_off((unsigned)l, 0x4124));
        v &= ~0x8u;
        if ((pu & (1u << 13)) && ready(ln, &ln.em_polls, HW_SERDES_EM_READY))
            v |= 0x8;
    } else if (reg == 0x4234) {
        v &= ~0x20u;
        if ((v & 0x8) && ready(ln, &ln.ready_polls, HW_SERDES_SCAN_READY))
            v |= 0x20;
        if ((v & (1u << 11)) && ready(ln, &ln.done_polls, HW_SERDES_SCAN_DONE)) {
            v &= ~(1u << 11);
            hw_regbank_poke32(bank, off, v);
        }
    }
    return v;
}

void serdes_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned, void *ctx)
{
    auto *w = static_cast<serdes_win_ctx *>(ctx);
    std::lock_guard<std::mutex> g(w->s->lock);
    uint32_t old = hw_regbank_peek32(bank, off);
    uint32_t v = (uint32_t)value;
    hw_regbank_poke32(bank, off, v);
    uint32_t reg;
    int l = lane_of(off, &reg);
    if (l < 0)
        return;
    lane &ln = w->s->lanes[w->die][w->macro][l];
    if (reg == 0xC0 && ((old ^ v) & 0x10)) {
        ln.stop_polls = 0;
    } else if (reg == 0x4124 && (v & ~old & (1u << 13))) {
        ln.em_polls = 0;
    } else if (reg == 0x4234) {
        if (v & ~old & 0x8)
            ln.ready_polls = 0;
        if (v & ~old & (1u << 11)) {
            ln.done_polls = 0;
            unsigned mode = (v >> 25) & 7;
            if (mode >= 1 && mode <= 5) {
                int b = sext9(hw_regbank_peek32(bank, lane_off((unsigned)l, 0x424C)));
                int low = ln.edges[mode][0] + 2 * b, high = ln.edges[mode][1] - b;
                hw_regbank_poke32(bank, lane_off((unsigned)l, 0x42D0), enc9(low) << 9 | enc9(high));
                ln.scans++;
                ln.last_offset = b;
            }
        }
    }
}

}  // namespace

hw_serdes *hw_serdes_create(unsigned dies)
{
    auto *s = new hw_serdes();
    s->dies = dies == 2 ? 2 : 1;
    for (unsigned d = 0; d < s->dies; d++) {
        uint64_t dbase = d * HW_SERDES_DIE_STRIDE;
        for (unsigned m = 9; m < HW_SERDES_MACROS; m++) {
            hw_regbank *b = hw_regbank_create(d ? "serdes1" : "serdes0", kRegBase[m] + dbase, kRegSize);
            if (!b) {
                hw_serdes_destroy(s);
                return nullptr;
            }
            s->reg[d][m] = b;
            s->win[d][m] = {s, d, m};
            hw_regbank_set_hooks(b, serdes_read, serdes_write, &s->win[d][m]);
            for (unsigned l = 0; l < HW_SERDES_LANES; l++) {
                hw_regbank_poke32(b, lane_off(l, 0x4008), 1u << 11);
                hw_regbank_poke32(b, lane_off(l, 0x4094), 1u << 30);
            }
        }
        for (unsigned c = 0; c < 3; c++) {
            s->ctrl[d][c] = hw_regbank_create(d ? "serdes_ctrl1" : "serdes_ctrl0", kCtrlBase[c] + dbase, kCtrlSize);
            if (!s->ctrl[d][c]) {
                hw_serdes_destroy(s);
                return nullptr;
            }
        }
    }
    return s;
}

void hw_serdes_destroy(hw_serdes *s)
{
    if (!s)
        return;
    for (unsigned d = 0; d < 2; d++) {
        for (auto *b : s->reg[d])
            if (b) {
                hw_regbank_set_hooks(b, nullptr, nullptr, nullptr);
                hw_regbank_destroy(b);
            }
        for (auto *b : s->ctrl[d])
            if (b)
                hw_regbank_destroy(b);
    }
    delete s;
}

hw_regbank *hw_serdes_window(hw_serdes *s, unsigned die, unsigned macro) { return s->reg[die][macro]; }

void hw_serdes_set_edges(hw_serdes *s, unsigned die, unsigned macro, unsigned lane, unsigned mode, int low, int high)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->lanes[die][macro][lane].edges[mode & 7][0] = low;
    s->lanes[die][macro][lane].edges[mode & 7][1] = high;
}
void hw_serdes_set_tap(hw_serdes *s, unsigned die, unsigned macro, unsigned lane, uint8_t raw)
{
    std::lock_guard<std::mutex> g(s->lock);
    hw_regbank *b = s->reg[die][macro];
    uint64_t off = lane_off(lane, 0x4284);
    hw_regbank_poke32(b, off, (hw_regbank_peek32(b, off) & ~0xFF00u) | (uint32_t)raw << 8);
}
void hw_serdes_set_rx_power(hw_serdes *s, unsigned die, unsigned macro, unsigned lane, bool on)
{
    std::lock_guard<std::mutex> g(s->lock);
    hw_regbank_poke32(s->reg[die][macro], lane_off(lane, 0x4008), on ? 1u << 11 : 0);
}
void hw_serdes_set_delay(hw_serdes *s, unsigned die, unsigned macro, unsigned lane, unsigned polls)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->lanes[die][macro][lane].delay = polls;
}
void hw_serdes_set_timeouts(hw_serdes *s, unsigned die, unsigned macro, unsigned lane, unsigned mask)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->lanes[die][macro][lane].timeouts = mask;
}
unsigned hw_serdes_scans(hw_serdes *s, unsigned die, unsigned macro, unsigned lane)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->lanes[die][macro][lane].scans;
}
int hw_serdes_last_offset(hw_serdes *s, unsigned die, unsigned macro, unsigned lane)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->lanes[die][macro][lane].last_offset;
}
bool hw_serdes_adapt_stopped(hw_serdes *s, unsigned die, unsigned macro, unsigned lane)
{
    std::lock_guard<std::mutex> g(s->lock);
    return (hw_regbank_peek32(s->reg[die][macro], ctrl_word(lane)) & 0x10) != 0;
}
