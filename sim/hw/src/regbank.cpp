#include "hw/regbank.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {
// The access log: the most recent `limit` accesses, oldest first. The slots
// fill up to the limit, then the newest overwrites the oldest in place (a
// bulk copy logs thousands of byte accesses at a time).
struct access_ring {
    std::vector<hw_access> slots;
    size_t head = 0;  // the oldest kept, once the slots are full
    size_t limit = 4096;
    uint64_t dropped = 0;

    size_t count() const { return slots.size(); }
    void push(const hw_access &a)
    {
        if (slots.size() < limit) {
            slots.push_back(a);
            return;
        }
        slots[head] = a;
        head = head + 1 == slots.size() ? 0 : head + 1;
        dropped++;
    }
    const hw_access &at(size_t i) const
    {
        size_t k = head + i;
        return slots[k < slots.size() ? k : k - slots.size()];
    }
    // Keeps the newest `entries` (at least 1) and unrolls the ring.
    void set_limit(size_t entries)
    {
        size_t n = count();
        limit = entries ? entries : 1;
        size_t keep = n < limit ? n : limit;
        std::vector<hw_access> kept;
        kept.reserve(keep);
        for (size_t i = n - keep; i < n; i++)
            kept.push_back(at(i));
        dropped += n - keep;
        slots.swap(kept);
        head = 0;
    }
    void clear()
    {
        slots.clear();
        head = 0;
        dropped = 0;
    }
};
}  // namespace

struct hw_regbank {
    std::string name;
    uint64_t phys;
    std::vector<uint8_t> mem;
    hw_read_hook rd = nullptr;
    hw_write_hook wr = nullptr;
    hw_read_bytes_hook rd_bytes = nullptr;
    hw_write_bytes_hook wr_bytes = nullptr;
    void *ctx = nullptr;
    access_ring log;
    int maps = 0;
    bool absent = false;
    std::mutex lock;
};

namespace {
// Appends to the bank's log ring; the caller holds bank->lock.
void log_access(hw_regbank *b, const hw_access &a)
{
    b->log.push(a);
}

// Logs a run of one-byte accesses from `offset` on, `vals` their values
// (null: every one `fill`), as that many calls of log_access would: the
// entries that would fall out of the ring at once are only counted. The
// caller holds bank->lock.
void log_bytes(hw_regbank *b, bool write, uint64_t offset, const uint8_t *vals, uint8_t fill, size_t n)
{
    size_t skip = n > b->log.limit ? n - b->log.limit : 0;
    b->log.dropped += skip;
    for (size_t i = skip; i < n; i++)
        log_access(b, {write, offset + i, vals ? vals[i] : fill, 1});
}

// The bytes of a run that lie inside the bank.
size_t in_bank(const hw_regbank *b, uint64_t offset, size_t n)
{
    if (offset >= b->mem.size())
        return 0;
    return n < b->mem.size() - offset ? n : static_cast<size_t>(b->mem.size() - offset);
}

std::mutex g_banks_lock;
std::vector<hw_regbank *> &banks()
{
    static std::vector<hw_regbank *> v;
    return v;
}

uint64_t raw_read(hw_regbank *b, uint64_t off, unsigned width)
{
    uint64_t v = 0;
    if (off + width <= b->mem.size())
        std::memcpy(&v, b->mem.data() + off, width);
    return v;
}
void raw_write(hw_regbank *b, uint64_t off, uint64_t v, unsigned width)
{
    if (off + width <= b->mem.size())
        std::memcpy(b->mem.data() + off, &v, width);
}
}  // namespace

hw_regbank *hw_regbank_create(const char *name, uint64_t phys, size_t size)
{
    std::lock_guard<std::mutex> g(g_banks_lock);
    for (auto *b : banks())
        if (phys < b->phys + b->mem.size() && b->phys < phys + size)
            return nullptr;
    auto *b = new hw_regbank;
    b->name = name ? name : "";
    b->phys = phys;
    b->mem.assign(size, 0);
    banks().push_back(b);
    return b;
}

void hw_regbank_destroy(hw_regbank *bank)
{
    if (!bank)
        return;
    std::lock_guard<std::mutex> g(g_banks_lock);
    auto &v = banks();
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == bank) {
            v.erase(v.begin() + static_cast<long>(i));
            break;
        }
    delete bank;
}

void hw_regbank_destroy_all(void)
{
    std::lock_guard<std::mutex> g(g_banks_lock);
    for (auto *b : banks())
        delete b;
    banks().clear();
}

void hw_regbank_set_hooks(hw_regbank *bank, hw_read_hook rd, hw_write_hook wr, void *ctx)
{
    std::lock_guard<std::mutex> g(bank->lock);
    bank->rd = rd;
    bank->wr = wr;
    bank->rd_bytes = nullptr;
    bank->wr_bytes = nullptr;
    bank->ctx = ctx;
}

void hw_regbank_set_bytes_hooks(hw_regbank *bank, hw_read_bytes_hook rd, hw_write_bytes_hook wr)
{
    std::lock_guard<std::mutex> g(bank->lock);
    bank->rd_bytes = rd;
    bank->wr_bytes = wr;
}

void hw_regbank_poke32(hw_regbank *bank, uint64_t offset, uint32_t value) { raw_write(bank, offset, value, 4); }
uint32_t hw_regbank_peek32(hw_regbank *bank, uint64_t offset) { return static_cast<uint32_t>(raw_read(bank, offset, 4)); }
void hw_regbank_poke64(hw_regbank *bank, uint64_t offset, uint64_t value) { raw_write(bank, offset, value, 8); }
uint64_t hw_regbank_peek64(hw_regbank *bank, uint64_t offset) { return raw_read(bank, offset, 8); }
uint8_t *hw_regbank_storage(hw_regbank *bank) { return bank->mem.data(); }

hw_regbank *hw_regbank_find(uint64_t phys, size_t size)
{
    std::lock_guard<std::mutex> g(g_banks_lock);
    for (auto *b : banks())
        if (phys >= b->phys && phys + size <= b->phys + b->mem.size() && phys + size >= phys)
            return b;
    return nullptr;
}

uint64_t hw_regbank_phys(hw_regbank *bank) { return bank->phys; }
size_t hw_regbank_size(hw_regbank *bank) { return bank->mem.size(); }

uint64_t hw_regbank_access_read(hw_regbank *bank, uint64_t offset, unsigned width)
{
    hw_read_hook rd;
    void *ctx;
    bool absent;
    {
        std::lock_guard<std::mutex> g(bank->lock);
        rd = bank->rd;
        ctx = bank->ctx;
        absent = bank->absent;
    }
    uint64_t v = absent ? (width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1)
                        : rd ? rd(bank, offset, width, ctx) : raw_read(bank, offset, width);
    std::lock_guard<std::mutex> g(bank->lock);
    log_access(bank, {false, offset, v, width});
    return v;
}

void hw_regbank_access_write(hw_regbank *bank, uint64_t offset, uint64_t value, unsigned width)
{
    hw_write_hook wr;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(bank->lock);
        wr = bank->wr;
        ctx = bank->ctx;
        log_access(bank, {true, offset, value, width});
        if (bank->absent)
            return;
    }
    if (wr)
        wr(bank, offset, value, width, ctx);
    else
        raw_write(bank, offset, value, width);
}

void hw_regbank_access_read_bytes(hw_regbank *bank, uint64_t offset, void *dst, size_t n)
{
    uint8_t *out = static_cast<uint8_t *>(dst);
    hw_read_hook rd;
    hw_read_bytes_hook rd_bytes;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(bank->lock);
        rd = bank->rd;
        rd_bytes = bank->rd_bytes;
        ctx = bank->ctx;
        if (bank->absent || !rd) {
            // No model behind the bytes: copy and log in one go.
            size_t k = bank->absent ? 0 : in_bank(bank, offset, n);
            if (k)
                std::memcpy(out, bank->mem.data() + offset, k);
            std::memset(out + k, bank->absent ? 0xff : 0, n - k);
            log_bytes(bank, false, offset, out, 0, n);
            return;
        }
    }
    if (rd_bytes) {
        size_t k = in_bank(bank, offset, n);
        rd_bytes(bank, offset, out, k, ctx);
        std::memset(out + k, 0, n - k);
    } else {
        for (size_t i = 0; i < n; i++)
            out[i] = static_cast<uint8_t>(rd(bank, offset + i, 1, ctx));
    }
    std::lock_guard<std::mutex> g(bank->lock);
    log_bytes(bank, false, offset, out, 0, n);
}

namespace {
// A run of one-byte writes: `src` the bytes, or null for n times `fill`.
void write_bytes(hw_regbank *bank, uint64_t offset, const uint8_t *src, uint8_t fill, size_t n)
{
    hw_write_hook wr;
    hw_write_bytes_hook wr_bytes;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(bank->lock);
        wr = bank->wr;
        wr_bytes = bank->wr_bytes;
        ctx = bank->ctx;
        log_bytes(bank, true, offset, src, fill, n);
        if (bank->absent)
            return;
        if (!wr) {
            size_t k = in_bank(bank, offset, n);
            if (k && src)
                std::memcpy(bank->mem.data() + offset, src, k);
            else if (k)
                std::memset(bank->mem.data() + offset, fill, k);
            return;
        }
    }
    if (wr_bytes) {
        size_t k = in_bank(bank, offset, n);
        if (src) {
            wr_bytes(bank, offset, src, k, ctx);
        } else {
            std::vector<uint8_t> run(k, fill);
            wr_bytes(bank, offset, run.data(), k, ctx);
        }
        return;
    }
    for (size_t i = 0; i < n; i++)
        wr(bank, offset + i, src ? src[i] : fill, 1, ctx);
}
}  // namespace

void hw_regbank_access_write_bytes(hw_regbank *bank, uint64_t offset, const void *src, size_t n)
{
    write_bytes(bank, offset, static_cast<const uint8_t *>(src), 0, n);
}

void hw_regbank_access_fill_bytes(hw_regbank *bank, uint64_t offset, uint8_t value, size_t n)
{
    write_bytes(bank, offset, nullptr, value, n);
}

void hw_regbank_set_present(hw_regbank *bank, bool present)
{
    std::lock_guard<std::mutex> g(bank->lock);
    bank->absent = !present;
}

size_t hw_regbank_log_count(hw_regbank *bank)
{
    std::lock_guard<std::mutex> g(bank->lock);
    return bank->log.count();
}
hw_access hw_regbank_log_entry(hw_regbank *bank, size_t index)
{
    std::lock_guard<std::mutex> g(bank->lock);
    return index < bank->log.count() ? bank->log.at(index) : hw_access{false, 0, 0, 0};
}
uint64_t hw_regbank_log_dropped(hw_regbank *bank)
{
    std::lock_guard<std::mutex> g(bank->lock);
    return bank->log.dropped;
}
void hw_regbank_log_set_limit(hw_regbank *bank, size_t entries)
{
    std::lock_guard<std::mutex> g(bank->lock);
    bank->log.set_limit(entries);
}
void hw_regbank_log_clear(hw_regbank *bank)
{
    std::lock_guard<std::mutex> g(bank->lock);
    bank->log.clear();
}
int hw_regbank_map_count(hw_regbank *bank)
{
    std::lock_guard<std::mutex> g(bank->lock);
    return bank->maps;
}
void hw_regbank_map_get(hw_regbank *bank)
{
    std::lock_guard<std::mutex> g(bank->lock);
    bank->maps++;
}
void hw_regbank_map_put(hw_regbank *bank)
{
    std::lock_guard<std::mutex> g(bank->lock);
    bank->maps--;
}
