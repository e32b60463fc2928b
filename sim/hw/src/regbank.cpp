#include "hw/regbank.h"

#include <cstring>
#include <mutex>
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
