#include "hw/regbank.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct hw_regbank {
    std::string name;
    uint64_t phys;
    std::vector<uint8_t> mem;
    hw_read_hook rd = nullptr;
    hw_write_hook wr = nullptr;
    void *ctx = nullptr;
    std::deque<hw_access> log;
    size_t log_limit = 4096;
    uint64_t log_dropped = 0;
    int maps = 0;
    bool absent = false;
    std::mutex lock;
};

namespace {
// Appends to the bank's log ring; the caller holds bank->lock.
void log_access(hw_regbank *b, const hw_access &a)
{
    b->log.push_back(a);
    while (b->log.size() > b->log_limit) {
        b->log.pop_front();
        b->log_dropped++;
    }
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
    bank->ctx = ctx;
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

void hw_regbank_set_present(hw_regbank *bank, bool present)
{
    std::lock_guard<std::mutex> g(bank->lock);
    bank->absent = !present;
}

size_t hw_regbank_log_count(hw_regbank *bank)
{
    std::lock_guard<std::mutex> g(bank->lock);
    return bank->log.size();
}
hw_access hw_regbank_log_entry(hw_regbank *bank, size_t index)
{
    std::lock_guard<std::mutex> g(bank->lock);
    return index < bank->log.size() ? bank->log[index] : hw_access{false, 0, 0, 0};
}
uint64_t hw_regbank_log_dropped(hw_regbank *bank)
{
    std::lock_guard<std::mutex> g(bank->lock);
    return bank->log_dropped;
}
void hw_regbank_log_set_limit(hw_regbank *bank, size_t entries)
{
    std::lock_guard<std::mutex> g(bank->lock);
    bank->log_limit = entries ? entries : 1;
    while (bank->log.size() > bank->log_limit) {
        bank->log.pop_front();
        bank->log_dropped++;
    }
}
void hw_regbank_log_clear(hw_regbank *bank)
{
    std::lock_guard<std::mutex> g(bank->lock);
    bank->log.clear();
    bank->log_dropped = 0;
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
