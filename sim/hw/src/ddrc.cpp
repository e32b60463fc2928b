/*
 * Simulates the read and write traffic counters of memory channels behind register banks. Nothing
 * ticks in the background: an access first brings a channel's counters from the time of its last
 * update to now, using the summed rates of the masters its filter admits. Register hooks and the
 * setter functions share the model's one lock, and they update the counters before changing a
 * rate, the filter or the run bit, so time already passed is charged at the old settings. Each
 * chip and channel pair has its own bank, whose hooks receive the channel as context.
 */
#include "hw/ddrc.h"

#include <map>
#include <mutex>
#include <vector>

#include "hw/regbank.h"

namespace {
const uint64_t kLowBase = 0xa5804000ULL;
const uint64_t kHighBase = 0x89004000ULL;
const uint64_t kStride = 0x40000ULL;
const size_t kWindow = 0x1000;

struct channel {
    hw_ddrc *owner = nullptr;
    uint32_t chip = 0, index = 0;
    hw_regbank *bank = nullptr;
    bool running = false;
    uint32_t filter = 0;  // value of 0x938
    uint64_t value[2] = {0, 0};  // counters, advanced to `at`
    uint64_t at = 0;              // ns
    uint64_t rem[2] = {0, 0};     // sub-unit progress, in units * ns
    std::map<uint32_t, uint64_t> rate[2];  // master -> units per ms
    // Counts every 32-bit write of the control register, including those that leave the run bit as
    // it was.
    uint32_t ctrl_writes = 0;
};
}  // namespace

struct hw_ddrc {
    uint64_t (*now)(void);
    hw_regbank *mask_bank = nullptr;
    std::vector<channel *> chans;
    std::mutex lock;
};

namespace {
// Sums the rates of one direction. With the filter on, only the master in bits 11 to 15 counts: a
// field of 0x1800 selects master 3. A selected master with no rate set gives 0.
uint64_t rate_of(const channel *c, int dir)
{
    uint64_t sum = 0;
    bool filtered = (c->filter & HW_DDRC_MASTER_FILTER_ON) != 0;
    uint32_t master = (c->filter >> 11) & 0x1f;  // the model's masters are 0..31
    for (const auto &kv : c->rate[dir])
        if (!filtered || kv.first == master)
            sum += kv.second;
    return sum;
}

// Moves the counters to now; the caller holds the model's lock.
void advance(channel *c, uint64_t now)
{
    // A clock that stands still or steps back adds nothing, and counting goes on from the new
    // time.
    if (now <= c->at) {
        c->at = now;
        return;
    }
    uint64_t dt = now - c->at;
    if (c->running) {
        for (int d = 0; d < 2; d++) {
            // Units per ms times ns gives millionths of a unit, and the remainder is carried so
            // that frequent reads lose nothing. At 3 units per ms, 500000 ns makes 1500000: value
            // grows by 1 and 500000 stays. The next 500000 ns makes 2000000, adding 2, for 3 in
            // the full millisecond.
            c->rem[d] += rate_of(c, d) * dt;
            c->value[d] += c->rem[d] / 1000000ULL;
            c->rem[d] %= 1000000ULL;
        }
    }
    // Moves on while stopped too, so a pause is not counted after a restart.
    c->at = now;
}

uint64_t chan_read(hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *c = static_cast<channel *>(ctx);
    if (width == 4 && (off == HW_DDRC_REG_WR_FLUX || off == HW_DDRC_REG_RD_FLUX)) {
        std::lock_guard<std::mutex> g(c->owner->lock);
        advance(c, c->owner->now());
        // The register shows the low 32 bits of the wider counter, so it wraps: 0x100000005 reads
        // as 5.
        return (uint32_t)c->value[off == HW_DDRC_REG_WR_FLUX ? HW_DDRC_WRITE : HW_DDRC_READ];
    }
    return width == 4 ? hw_regbank_peek32(bank, off) : hw_regbank_peek64(bank, off);
}

void chan_write(hw_regbank *bank, uint64_t off, uint64_t v, unsigned width, void *ctx)
{
    auto *c = static_cast<channel *>(ctx);
    {
        std::lock_guard<std::mutex> g(c->owner->lock);
        advance(c, c->owner->now());
        if (width == 4) {
            switch (off) {
            case HW_DDRC_REG_CTRL:
                c->running = (v & 1) != 0;
                c->ctrl_writes++;
                break;
            case HW_DDRC_REG_MASTER:
                c->filter = (uint32_t)v;
                break;
            case HW_DDRC_REG_WR_FLUX:
                // Loads the counter. Dropping the remainder makes counting start exactly at the
                // written value.
                c->value[HW_DDRC_WRITE] = (uint32_t)v;
                c->rem[HW_DDRC_WRITE] = 0;
                break;
            case HW_DDRC_REG_RD_FLUX:
                c->value[HW_DDRC_READ] = (uint32_t)v;
                c->rem[HW_DDRC_READ] = 0;
                break;
            default:
                break;
            }
        }
    }
    // Stored as well, so that control and filter registers read back what was written; 32-bit flux
    // reads use the live counters instead.
    if (width == 4)
        hw_regbank_poke32(bank, off, (uint32_t)v);
    else
        hw_regbank_poke64(bank, off, v);
}

// The caller holds the model's lock. Returns null for a chip or channel the model does not have.
channel *find(hw_ddrc *d, uint32_t chip, uint32_t ch)
{
    for (auto *c : d->chans)
        if (c->chip == chip && c->index == ch)
            return c;
    return nullptr;
}
}  // namespace

uint64_t hw_ddrc_chan_base(uint32_t channel)
{
    // Channel 12 starts the second range: channel 1 is at 0xa5844000, channel 13 at 0x89044000.
    return channel < 12 ? kLowBase + kStride * channel : kHighBase + kStride * (channel - 12);
}

hw_ddrc *hw_ddrc_create(uint32_t chips, uint32_t chan_mask, uint64_t (*now_ns)(void))
{
    auto *d = new hw_ddrc;
    d->now = now_ns;
    d->mask_bank = hw_regbank_create("ddrc_chan_mask", HW_DDRC_CHAN_MASK_PHYS, 32);
    if (d->mask_bank == nullptr) {
        delete d;
        return nullptr;
    }
    hw_regbank_poke32(d->mask_bank, 0, chan_mask);
    for (uint32_t chip = 0; chip < chips; chip++) {
        for (uint32_t ch = 0; ch < HW_DDRC_CHANNELS; ch++) {
            auto *c = new channel;
            c->owner = d;
            c->chip = chip;
            c->index = ch;
            c->at = now_ns();
            c->bank = hw_regbank_create("ddrc_chan", hw_ddrc_chan_base(ch) + ((uint64_t)chip << HW_DDRC_CHIP_SHIFT), kWindow);
            // Added before the bank is checked, so that hw_ddrc_destroy also frees this channel
            // when its bank could not be made.
            d->chans.push_back(c);
            if (c->bank == nullptr) {
                hw_ddrc_destroy(d);
                return nullptr;
            }
            hw_regbank_set_hooks(c->bank, chan_read, chan_write, c);
        }
    }
    return d;
}

void hw_ddrc_destroy(hw_ddrc *d)
{
    if (d == nullptr)
        return;
    // A bank goes before its channel, because the bank's hooks hold a pointer to it.
    for (auto *c : d->chans) {
        if (c->bank != nullptr)
            hw_regbank_destroy(c->bank);
        delete c;
    }
    if (d->mask_bank != nullptr)
        hw_regbank_destroy(d->mask_bank);
    delete d;
}

// Replaces the master's earlier rate from now on; an unknown channel or direction is ignored. A
// master above 31 counts only while the filter is off, as the filter field cannot name it.
void hw_ddrc_set_traffic(hw_ddrc *d, uint32_t chip, uint32_t ch, uint32_t dir, uint32_t master, uint64_t per_ms)
{
    std::lock_guard<std::mutex> g(d->lock);
    channel *c = find(d, chip, ch);
    if (c == nullptr || dir > 1)
        return;
    advance(c, d->now());
    c->rate[dir][master] = per_ms;
}

void hw_ddrc_set_counter(hw_ddrc *d, uint32_t chip, uint32_t ch, uint32_t dir, uint32_t value)
{
    std::lock_guard<std::mutex> g(d->lock);
    channel *c = find(d, chip, ch);
    if (c == nullptr || dir > 1)
        return;
    advance(c, d->now());
    c->value[dir] = value;
    c->rem[dir] = 0;
}

uint32_t hw_ddrc_ctrl_writes(hw_ddrc *d, uint32_t chip, uint32_t ch)
{
    std::lock_guard<std::mutex> g(d->lock);
    channel *c = find(d, chip, ch);
    return c != nullptr ? c->ctrl_writes : 0;
}
