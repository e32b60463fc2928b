// The SFC RAS error block: status, clear and mask registers and the level
// line they drive.
#include <hw/sfc_ras.h>

#include <mutex>
#include <vector>

struct hw_sfc_ras {
    hw_regbank *bank = nullptr;
    unsigned int irq = 0;
    hw_irq_line_fn set_line = nullptr;
    std::mutex lock;
    uint32_t status = 0;
    uint32_t enabled = HW_SFC_RAS_ENABLE_ALL;
    bool line = false;
    std::vector<uint32_t> mask_writes;
};

namespace {

// Recomputes the line under the lock; the callback runs outside it, since
// it may deliver the interrupt (whose handler reads and clears registers).
bool update_line_locked(hw_sfc_ras *r, bool *changed)
{
    bool asserted = (r->status & r->enabled) != 0;
    *changed = asserted != r->line;
    r->line = asserted;
    return asserted;
}

void drive(hw_sfc_ras *r, bool asserted, bool changed)
{
    if (changed && r->set_line)
        r->set_line(r->irq, asserted);
}

uint64_t ras_read(hw_regbank *, uint64_t off, unsigned, void *ctx)
{
    auto *r = static_cast<hw_sfc_ras *>(ctx);
    std::lock_guard<std::mutex> g(r->lock);
    if (off == HW_SFC_RAS_STATUS)
        return r->status;
    if (off == HW_SFC_RAS_MASK)
        return r->enabled;
    return 0;
}

void ras_write(hw_regbank *, uint64_t off, uint64_t value, unsigned, void *ctx)
{
    auto *r = static_cast<hw_sfc_ras *>(ctx);
    bool asserted, changed;
    {
        std::lock_guard<std::mutex> g(r->lock);
        if (off == HW_SFC_RAS_CLEAR) {
            r->status &= ~(uint32_t)value;
        } else if (off == HW_SFC_RAS_MASK) {
            r->enabled = (uint32_t)value;
            if (r->mask_writes.size() < 64)
                r->mask_writes.push_back((uint32_t)value);
        } else {
            return;
        }
        asserted = update_line_locked(r, &changed);
    }
    drive(r, asserted, changed);
}

}  // namespace

hw_sfc_ras *hw_sfc_ras_create(uint64_t phys, unsigned int irq, hw_irq_line_fn set_line)
{
    hw_regbank *bank = hw_regbank_create("sfc_ras", phys, HW_SFC_RAS_SIZE);
    if (!bank)
        return nullptr;
    auto *r = new hw_sfc_ras();
    r->bank = bank;
    r->irq = irq;
    r->set_line = set_line;
    hw_regbank_set_hooks(bank, ras_read, ras_write, r);
    return r;
}

void hw_sfc_ras_destroy(hw_sfc_ras *ras)
{
    if (!ras)
        return;
    hw_regbank_set_hooks(ras->bank, nullptr, nullptr, nullptr);
    hw_regbank_destroy(ras->bank);
    delete ras;
}

hw_regbank *hw_sfc_ras_bank(hw_sfc_ras *ras) { return ras->bank; }

void hw_sfc_ras_raise(hw_sfc_ras *ras, uint32_t bits)
{
    bool asserted, changed;
    {
        std::lock_guard<std::mutex> g(ras->lock);
        ras->status |= bits;
        asserted = update_line_locked(ras, &changed);
    }
    drive(ras, asserted, changed);
}

unsigned hw_sfc_ras_storm(hw_sfc_ras *ras, uint32_t bits, unsigned count)
{
    unsigned delivered = 0;
    for (unsigned i = 0; i < count; i++) {
        bool enabled;
        {
            std::lock_guard<std::mutex> g(ras->lock);
            enabled = (bits & ras->enabled) != 0;
        }
        hw_sfc_ras_raise(ras, bits);
        if (enabled && !hw_sfc_ras_line(ras))
            delivered++;  // the handler took it and cleared the status
    }
    return delivered;
}

uint32_t hw_sfc_ras_status(hw_sfc_ras *ras)
{
    std::lock_guard<std::mutex> g(ras->lock);
    return ras->status;
}
uint32_t hw_sfc_ras_enabled(hw_sfc_ras *ras)
{
    std::lock_guard<std::mutex> g(ras->lock);
    return ras->enabled;
}
bool hw_sfc_ras_line(hw_sfc_ras *ras)
{
    std::lock_guard<std::mutex> g(ras->lock);
    return ras->line;
}
size_t hw_sfc_ras_mask_writes(hw_sfc_ras *ras, uint32_t *out, size_t max)
{
    std::lock_guard<std::mutex> g(ras->lock);
    size_t n = ras->mask_writes.size() < max ? ras->mask_writes.size() : max;
    for (size_t i = 0; i < n; i++)
        out[i] = ras->mask_writes[i];
    return ras->mask_writes.size();
}
