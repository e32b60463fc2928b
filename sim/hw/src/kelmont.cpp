// Retrieval accelerator register model: reset and clock state that follows
// writes after a delay, soft reset, captured substream words, completion
// with an interrupt, clear and acknowledge.
#include <hw/kelmont.h>

#include <mutex>

namespace {
enum { W_RST_CTRL, W_RST_STA, W_ENG_CTRL, W_SMMU, W_ENG_REGS, W_MSG, W_COUNT };
const uint64_t kBase[W_COUNT] = {HW_KELMONT_RST_CTRL, HW_KELMONT_RST_STA, HW_KELMONT_ENG_CTRL,
                                 HW_KELMONT_SMMU_CTRL, HW_KELMONT_ENG_REGS, HW_KELMONT_MSG_INT};
const size_t kSize[W_COUNT] = {0x1000, 0x1000, 0x2000, 0x1000, HW_KELMONT_ENG_REGS_SIZE, 0x1000};
const char *const kName[W_COUNT] = {"kelmont_rst", "kelmont_rst_sta", "kelmont_eng_ctrl",
                                    "kelmont_smmu",  "kelmont_regs",   "kelmont_msg"};

// A state bit that takes a written value once its delay has passed.
struct Follower {
    // The value last settled. It goes stale once a delay has run out, so readers go through now()
    // rather than take it directly.
    bool value = false;
    bool target = false;
    uint64_t at = 0;  // when target takes effect; HW_KELMONT_NEVER: never
    // No timer moves the bit: a due change is applied when somebody asks. With a delay of 100, a
    // set(true) at time 1000 still reads false at 1099 and true from 1100 on.
    bool now(uint64_t t)
    {
        if (value != target && at != HW_KELMONT_NEVER && t >= at)
            value = target;
        return value;
    }
    void set(bool v, uint64_t t, uint64_t delay)
    {
        // Settles the earlier change first. If its delay has already passed, it has to land before
        // target is overwritten, or the bit would skip that state.
        now(t);
        target = v;
        // NEVER is kept as it is, since adding t would turn the marker into an ordinary time. A
        // new call also replaces a change still waiting, with a delay counted afresh from t.
        at = delay == HW_KELMONT_NEVER ? HW_KELMONT_NEVER : t + delay;
        // With a delay of zero the change is due at once, so value is up to date on return.
        now(t);
    }
};
}  // namespace

struct hw_kelmont {
    hw_regbank *bank[W_COUNT] = {};
    uint64_t (*now_ns)(void) = nullptr;
    void (*raise)(void *) = nullptr;
    void *ctx = nullptr;
    // Guards the state below it. The banks, the clock function, raise and ctx are set up in
    // hw_kelmont_create and stay fixed afterwards, which lets hw_kelmont_complete use raise
    // without it.
    std::mutex lock;
    uint64_t clock_delay = 0, reset_delay = 0;
    bool srst_done_enabled = true;
    Follower clock, reset;
    bool srst = false;
    uint32_t substream[4] = {};
    uint32_t substream_writes = 0;
    uint32_t status = 0, result_hi = 0, result_lo = 0;
    uint32_t last_clear = 0, clears = 0, acks = 0;
};

// The hooks are shared by all windows, so the bank tells which one was hit. The result is a W_
// value, or -1, which lands in the default case of both hooks.
static int window_of(hw_kelmont *m, hw_regbank *b)
{
    for (int w = 0; w < W_COUNT; w++)
        if (m->bank[w] == b)
            return w;
    return -1;
}

static uint64_t rd(hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *m = (hw_kelmont *)ctx;
    std::lock_guard<std::mutex> g(m->lock);
    uint64_t t = m->now_ns();
    switch (window_of(m, bank)) {
    case W_RST_STA:
        if (off == HW_KELMONT_CLK_EN)
            return m->clock.now(t) ? 1 : 0;
        // The reset state is reported in bit 1, the same bit that asserts and releases it in wr,
        // while the clock uses bit 0.
        if (off == HW_KELMONT_HRST_ASSERT)
            return m->reset.now(t) ? 2 : 0;
        return 0;
    case W_ENG_CTRL:
        // Done shows only while the soft-reset bit is still set, and can be held back to play a
        // reset that does not finish.
        if (off == HW_KELMONT_SRST_DONE)
            return m->srst && m->srst_done_enabled ? 1 : 0;
        if (off == HW_KELMONT_SRST)
            return m->srst ? 1 : 0;
        return 0;
    case W_ENG_REGS:
        if (off == HW_KELMONT_INT_STATUS)
            return m->status;
        if (off == HW_KELMONT_RESULT_HI)
            return m->result_hi;
        if (off == HW_KELMONT_RESULT_LO)
            return m->result_lo;
        break;
    default:
        break;
    }
    // Registers without live state come from the bank's storage, low byte first whatever the
    // host's byte order: bytes 78 56 34 12 read with width 4 give 0x12345678.
    uint64_t v = 0;
    const uint8_t *s = hw_regbank_storage(bank) + off;
    for (unsigned i = 0; i < width; i++)
        v |= (uint64_t)s[i] << (8 * i);
    return v;
}

static void wr(hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *m = (hw_kelmont *)ctx;
    std::lock_guard<std::mutex> g(m->lock);
    uint64_t t = m->now_ns();
    uint32_t v = (uint32_t)value;
    switch (window_of(m, bank)) {
    case W_RST_CTRL:
        // Setting and clearing have separate offsets, and a write without the relevant bit changes
        // nothing. The delay is taken at the time of the write.
        if (off == HW_KELMONT_CLK_EN && (v & 1))
            m->clock.set(true, t, m->clock_delay);
        else if (off == HW_KELMONT_CLK_DIS && (v & 1))
            m->clock.set(false, t, m->clock_delay);
        else if (off == HW_KELMONT_HRST_ASSERT && (v & 2))
            m->reset.set(true, t, m->reset_delay);
        else if (off == HW_KELMONT_HRST_RELEASE && (v & 2))
            m->reset.set(false, t, m->reset_delay);
        return;
    case W_ENG_CTRL:
        if (off == HW_KELMONT_SRST)
            m->srst = (v & 1) != 0;
        return;
    case W_SMMU: {
        // The position in this list is the index in substream[], so a write to 0xB08 lands in
        // substream[1]. Reordering it changes what hw_kelmont_get_state reports.
        static const uint64_t offs[4] = {0xB14, 0xB08, 0xC14, 0xC08};
        for (int i = 0; i < 4; i++)
            if (off == offs[i]) {
                m->substream[i] = v;
                // Counts writes, not changes: the same word written twice counts twice.
                m->substream_writes++;
            }
        break;
    }
    case W_ENG_REGS:
        if (off == HW_KELMONT_INT_CLEAR) {
            m->last_clear = v;
            m->clears++;
            // Ones clear and zeros keep: status 0x5 with 0x1 written leaves 0x4. The written word
            // is kept in last_clear, not in storage.
            m->status &= ~v;
            return;
        }
        break;
    case W_MSG:
        // Only the exact value 2 counts as an acknowledge; other values are just stored.
        if (off == HW_KELMONT_MSG_ACK && v == 2)
            m->acks++;
        break;
    default:
        break;
    }
    uint8_t *s = hw_regbank_storage(bank) + off;
    for (unsigned i = 0; i < width; i++)
        s[i] = (uint8_t)(value >> (8 * i));
}

hw_kelmont *hw_kelmont_create(unsigned instance, uint64_t (*now_ns)(void), void (*raise)(void *ctx), void *ctx)
{
    auto *m = new hw_kelmont();
    m->now_ns = now_ns;
    m->raise = raise;
    m->ctx = ctx;
    for (int w = 0; w < W_COUNT; w++) {
        m->bank[w] = hw_regbank_create(kName[w], kBase[w] + instance * HW_KELMONT_INST_STRIDE, kSize[w]);
        if (!m->bank[w]) {
            hw_kelmont_destroy(m);
            return nullptr;
        }
        hw_regbank_set_hooks(m->bank[w], rd, wr, m);
    }
    return m;
}

void hw_kelmont_destroy(hw_kelmont *m)
{
    if (!m)
        return;
    // The banks' hooks carry m as their context, so the banks go before m is freed.
    for (auto *b : m->bank)
        hw_regbank_destroy(b);
    delete m;
}

// Applies to later clock writes; a change already waiting keeps the time it was given.
void hw_kelmont_set_clock_delay(hw_kelmont *m, uint64_t ns)
{
    std::lock_guard<std::mutex> g(m->lock);
    m->clock_delay = ns;
}

void hw_kelmont_set_reset_delay(hw_kelmont *m, uint64_t ns)
{
    std::lock_guard<std::mutex> g(m->lock);
    m->reset_delay = ns;
}

void hw_kelmont_set_soft_reset_done(hw_kelmont *m, bool done)
{
    std::lock_guard<std::mutex> g(m->lock);
    m->srst_done_enabled = done;
}

void hw_kelmont_complete(hw_kelmont *m, uint32_t status, uint32_t result_hi, uint32_t result_lo)
{
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->status = status;
        m->result_hi = result_hi;
        m->result_lo = result_lo;
    }
    // Called after the lock is dropped: a handler that reads the status or clears it comes back
    // through rd or wr, which take the same non-recursive mutex. The results are already in place
    // by then.
    if (m->raise)
        m->raise(m->ctx);
}

hw_kelmont_state hw_kelmont_get_state(hw_kelmont *m)
{
    std::lock_guard<std::mutex> g(m->lock);
    // One time is used for both bits, so the snapshot shows them at the same instant. Asking also
    // settles any change that is due.
    uint64_t t = m->now_ns();
    hw_kelmont_state s{};
    s.clock_on = m->clock.now(t);
    s.in_reset = m->reset.now(t);
    s.soft_reset = m->srst;
    for (int i = 0; i < 4; i++)
        s.substream[i] = m->substream[i];
    s.substream_writes = m->substream_writes;
    s.int_status = m->status;
    s.last_clear = m->last_clear;
    s.clears = m->clears;
    s.acks = m->acks;
    return s;
}
