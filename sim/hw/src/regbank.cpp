#include "hw/regbank.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {
// The access log: the most recent `limit` accesses, oldest first, and the
// count of those that fell out. A run of one-byte accesses (a bulk copy of
// thousands of bytes) is kept as one record whose values lie in a byte ring,
// and read back entry by entry as the byte accesses it stands for; a copy
// so costs a memcpy, not a store per byte.
//
// Entries are numbered from the ring's start on (`begin` the oldest kept,
// `end` the next one); each record knows the number of its first entry, so
// an entry is found by a binary search over the records.
struct access_ring {
    struct record {
        uint64_t first;   // number of its first entry
        uint64_t count;   // 1 for a single access
        uint64_t offset;  // of the access, or of the run's first byte
        uint64_t value;   // the access's value, or the number of the run's first value
        unsigned width;
        bool write;
        bool run;
    };
    std::vector<record> recs;  // circular: `nrecs` records from `rhead` on
    size_t rhead = 0, nrecs = 0;
    std::vector<uint8_t> vals;  // the runs' values, circular, `limit` bytes
    uint64_t vtail = 0, vhead = 0;  // numbers of the oldest kept and the next value
    uint64_t begin = 0, end = 0;
    size_t limit = 4096;
    uint64_t dropped = 0;

    size_t count() const { return static_cast<size_t>(end - begin); }
    // The record slots come in powers of two.
    record &rec(size_t i) { return recs[(rhead + i) & (recs.size() - 1)]; }
    const record &rec(size_t i) const { return recs[(rhead + i) & (recs.size() - 1)]; }

    // Forgets the oldest `n` entries (n at most count()).
    void trim(uint64_t n)
    {
        while (n) {
            record &r = rec(0);
            uint64_t k = n < r.count ? n : r.count;
            if (r.run)
                vtail += k;
            if (k == r.count) {
                rhead = (rhead + 1) & (recs.size() - 1);
                nrecs--;
            } else {
                r.first += k;
                r.count -= k;
                r.offset += k;
                r.value += k;
            }
            begin += k;
            n -= k;
        }
    }
    // Room for one more record and `n` more entries, the oldest ones going.
    void make_room(uint64_t n)
    {
        if (count() + n > limit) {
            uint64_t k = count() + n - limit;
            dropped += k;
            trim(k);
        }
        if (nrecs == recs.size()) {
            std::vector<record> grown(recs.empty() ? 16 : recs.size() * 2);
            for (size_t i = 0; i < nrecs; i++)
                grown[i] = rec(i);
            recs.swap(grown);
            rhead = 0;
        }
    }
    void append(const record &r)
    {
        recs[(rhead + nrecs) & (recs.size() - 1)] = r;
        nrecs++;
        end += r.count;
    }

    void push(const hw_access &a)
    {
        make_room(1);
        append({end, 1, a.offset, a.value, a.width, a.write, false});
    }
    // A run of n one-byte accesses from `offset` on, `src` their values
    // (null: every one `fill`). Entries that would fall out at once are
    // only counted.
    void push_bytes(bool write, uint64_t offset, const uint8_t *src, uint8_t fill, size_t n)
    {
        if (!n)
            return;
        if (n > limit) {
            size_t skip = n - limit;
            dropped += skip;
            offset += skip;
            if (src)
                src += skip;
            n = limit;
        }
        make_room(n);
        if (vals.size() != limit)
            vals.resize(limit);
        // Kept values never exceed kept entries, so the n bytes are free.
        size_t at = static_cast<size_t>(vhead % limit);
        size_t first = n < limit - at ? n : limit - at;
        if (src) {
            std::memcpy(vals.data() + at, src, first);
            std::memcpy(vals.data(), src + first, n - first);
        } else {
            std::memset(vals.data() + at, fill, first);
            std::memset(vals.data(), fill, n - first);
        }
        append({end, n, offset, vhead, 1, write, true});
        vhead += n;
    }

    hw_access at(size_t i) const
    {
        uint64_t want = begin + i;
        size_t lo = 0, hi = nrecs;  // the last record whose first <= want
        while (hi - lo > 1) {
            size_t mid = lo + (hi - lo) / 2;
            if (rec(mid).first <= want)
                lo = mid;
            else
                hi = mid;
        }
        const record &r = rec(lo);
        if (!r.run)
            return {r.write, r.offset, r.value, r.width};
        uint64_t k = want - r.first;
        return {r.write, r.offset + k, vals[static_cast<size_t>((r.value + k) % limit)], 1};
    }

    // Keeps the newest `entries` (at least 1).
    void set_limit(size_t entries)
    {
        size_t keep_limit = entries ? entries : 1;
        if (count() > keep_limit) {
            uint64_t k = count() - keep_limit;
            dropped += k;
            trim(k);
        }
        // The kept values move to a ring of the new size, at the same numbers.
        std::vector<uint8_t> moved(vals.empty() ? 0 : keep_limit);
        for (uint64_t v = vtail; v < vhead; v++)
            moved[static_cast<size_t>(v % keep_limit)] = vals[static_cast<size_t>(v % limit)];
        vals.swap(moved);
        limit = keep_limit;
    }
    void clear()
    {
        rhead = nrecs = 0;
        vtail = vhead;
        begin = end;
        dropped = 0;
    }
};
}  // namespace

namespace {
// A bank's hooks, published whole: an access takes one snapshot of them
// without the bank's lock. Sets are kept until the bank goes, so a
// snapshot taken just before a change stays valid.
struct hook_set {
    hw_read_hook rd = nullptr;
    hw_write_hook wr = nullptr;
    hw_read_bytes_hook rd_bytes = nullptr;
    hw_write_bytes_hook wr_bytes = nullptr;
    void *ctx = nullptr;
};
const hook_set k_no_hooks{};

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The lock of a bank's log: held for a push or a run's memcpy, so a waiter
// spins a little, then yields, instead of sleeping in the kernel.
class log_lock {
public:
    void lock()
    {
        for (unsigned spins = 0; held_.exchange(true, std::memory_order_acquire); spins++) {
            while (held_.load(std::memory_order_relaxed)) {
                if (spins++ < 128)
                    cpu_relax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};
}  // namespace

struct hw_regbank {
    std::string name;
    uint64_t phys;
    std::vector<uint8_t> mem;
    std::atomic<const hook_set *> hooks{&k_no_hooks};
    std::mutex hooks_lock;  // the sets' owner, for changes
    std::vector<std::unique_ptr<hook_set>> hook_sets;
    std::atomic<bool> absent{false};
    std::atomic<bool> logging{true};
    log_lock lock;  // the log and the mapping count
    access_ring log;
    int maps = 0;

    // A new set from the current one, changed by `f`, published.
    template <typename F> void change_hooks(F f)
    {
        std::lock_guard<std::mutex> g(hooks_lock);
        auto next = std::make_unique<hook_set>(*hooks.load(std::memory_order_relaxed));
        f(*next);
        hooks.store(next.get(), std::memory_order_release);
        hook_sets.push_back(std::move(next));
    }
    const hook_set &hooks_now() const { return *hooks.load(std::memory_order_acquire); }
    bool gone() const { return absent.load(std::memory_order_acquire); }
    bool logs() const { return logging.load(std::memory_order_relaxed); }
};

namespace {
// Appends to the bank's log ring; the caller holds bank->lock.
void log_access(hw_regbank *b, const hw_access &a)
{
    b->log.push(a);
}

// Logs a run of one-byte accesses from `offset` on, `vals` their values
// (null: every one `fill`), as that many calls of log_access would. The
// caller holds bank->lock.
void log_bytes(hw_regbank *b, bool write, uint64_t offset, const uint8_t *vals, uint8_t fill, size_t n)
{
    b->log.push_bytes(write, offset, vals, fill, n);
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
    bank->change_hooks([&](hook_set &h) { h = {rd, wr, nullptr, nullptr, ctx}; });
}

void *hw_regbank_hooks_ctx(hw_regbank *bank) { return bank->hooks_now().ctx; }

void hw_regbank_set_bytes_hooks(hw_regbank *bank, hw_read_bytes_hook rd, hw_write_bytes_hook wr)
{
    bank->change_hooks([&](hook_set &h) {
        h.rd_bytes = rd;
        h.wr_bytes = wr;
    });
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
    const hook_set &h = bank->hooks_now();
    uint64_t v = bank->gone() ? (width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1)
                              : h.rd ? h.rd(bank, offset, width, h.ctx) : raw_read(bank, offset, width);
    if (bank->logs()) {
        std::lock_guard<log_lock> g(bank->lock);
        log_access(bank, {false, offset, v, width});
    }
    return v;
}

void hw_regbank_access_write(hw_regbank *bank, uint64_t offset, uint64_t value, unsigned width)
{
    const hook_set &h = bank->hooks_now();
    if (bank->logs()) {
        std::lock_guard<log_lock> g(bank->lock);
        log_access(bank, {true, offset, value, width});
    }
    if (bank->gone())
        return;
    if (h.wr)
        h.wr(bank, offset, value, width, h.ctx);
    else
        raw_write(bank, offset, value, width);
}

void hw_regbank_access_read_bytes(hw_regbank *bank, uint64_t offset, void *dst, size_t n)
{
    uint8_t *out = static_cast<uint8_t *>(dst);
    const hook_set &h = bank->hooks_now();
    bool absent = bank->gone();
    if (absent || !h.rd) {
        // No model behind the bytes: copy and log in one go.
        std::lock_guard<log_lock> g(bank->lock);
        size_t k = absent ? 0 : in_bank(bank, offset, n);
        if (k)
            std::memcpy(out, bank->mem.data() + offset, k);
        std::memset(out + k, absent ? 0xff : 0, n - k);
        if (bank->logs())
            log_bytes(bank, false, offset, out, 0, n);
        return;
    }
    if (h.rd_bytes) {
        size_t k = in_bank(bank, offset, n);
        h.rd_bytes(bank, offset, out, k, h.ctx);
        std::memset(out + k, 0, n - k);
    } else {
        for (size_t i = 0; i < n; i++)
            out[i] = static_cast<uint8_t>(h.rd(bank, offset + i, 1, h.ctx));
    }
    if (bank->logs()) {
        std::lock_guard<log_lock> g(bank->lock);
        log_bytes(bank, false, offset, out, 0, n);
    }
}

namespace {
// A run of one-byte writes: `src` the bytes, or null for n times `fill`.
void write_bytes(hw_regbank *bank, uint64_t offset, const uint8_t *src, uint8_t fill, size_t n)
{
    const hook_set &h = bank->hooks_now();
    bool log = bank->logs();
    if (log || !h.wr) {
        // Without a model the bytes are copied under the lock as well.
        std::lock_guard<log_lock> g(bank->lock);
        if (log)
            log_bytes(bank, true, offset, src, fill, n);
        if (bank->gone())
            return;
        if (!h.wr) {
            size_t k = in_bank(bank, offset, n);
            if (k && src)
                std::memcpy(bank->mem.data() + offset, src, k);
            else if (k)
                std::memset(bank->mem.data() + offset, fill, k);
            return;
        }
    } else if (bank->gone()) {
        return;
    }
    if (h.wr_bytes) {
        size_t k = in_bank(bank, offset, n);
        if (src) {
            h.wr_bytes(bank, offset, src, k, h.ctx);
        } else {
            std::vector<uint8_t> run(k, fill);
            h.wr_bytes(bank, offset, run.data(), k, h.ctx);
        }
        return;
    }
    for (size_t i = 0; i < n; i++)
        h.wr(bank, offset + i, src ? src[i] : fill, 1, h.ctx);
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
    std::lock_guard<log_lock> g(bank->lock);
    bank->absent.store(!present, std::memory_order_release);
}

size_t hw_regbank_log_count(hw_regbank *bank)
{
    std::lock_guard<log_lock> g(bank->lock);
    return bank->log.count();
}
hw_access hw_regbank_log_entry(hw_regbank *bank, size_t index)
{
    std::lock_guard<log_lock> g(bank->lock);
    return index < bank->log.count() ? bank->log.at(index) : hw_access{false, 0, 0, 0};
}
uint64_t hw_regbank_log_dropped(hw_regbank *bank)
{
    std::lock_guard<log_lock> g(bank->lock);
    return bank->log.dropped;
}
void hw_regbank_log_set_limit(hw_regbank *bank, size_t entries)
{
    std::lock_guard<log_lock> g(bank->lock);
    bank->log.set_limit(entries);
}
void hw_regbank_log_clear(hw_regbank *bank)
{
    std::lock_guard<log_lock> g(bank->lock);
    bank->log.clear();
}
void hw_regbank_log_set_enabled(hw_regbank *bank, bool on) { bank->logging.store(on, std::memory_order_relaxed); }
int hw_regbank_map_count(hw_regbank *bank)
{
    std::lock_guard<log_lock> g(bank->lock);
    return bank->maps;
}
void hw_regbank_map_get(hw_regbank *bank)
{
    std::lock_guard<log_lock> g(bank->lock);
    bank->maps++;
}
void hw_regbank_map_put(hw_regbank *bank)
{
    std::lock_guard<log_lock> g(bank->lock);
    bank->maps--;
}
