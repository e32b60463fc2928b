#pragma once
// Register models: a bank of registers at a physical address that the
// kernel layer's ioremap maps. A model may hook reads and writes to give
// registers behaviour (status bits, completion); accesses are logged so a
// test can check what a driver wrote. The log is a ring: it keeps the most
// recent accesses (4096 unless set otherwise) and counts the ones it dropped,
// so a driver polling a register for a long run cannot grow it without bound.
#include <cstddef>
#include <cstdint>

struct hw_regbank;
typedef uint64_t (*hw_read_hook)(struct hw_regbank *bank, uint64_t offset, unsigned width, void *ctx);
typedef void (*hw_write_hook)(struct hw_regbank *bank, uint64_t offset, uint64_t value, unsigned width, void *ctx);

struct hw_access {
    bool write;
    uint64_t offset;
    uint64_t value;
    unsigned width;
};

// Registers a zero-filled bank of `size` bytes at `phys`. Null when it
// overlaps an existing bank.
struct hw_regbank *hw_regbank_create(const char *name, uint64_t phys, size_t size);
void hw_regbank_destroy(struct hw_regbank *bank);
void hw_regbank_destroy_all(void);
// Setting the hooks drops the bulk hooks below.
void hw_regbank_set_hooks(struct hw_regbank *bank, hw_read_hook rd, hw_write_hook wr, void *ctx);
// The context the bank's hooks were set with (null without hooks).
void *hw_regbank_hooks_ctx(struct hw_regbank *bank);
// Optional bulk hooks of a hooked bank: they move a run of bytes as the
// byte hooks would, one byte at a time, and get the hooks' context. Without
// them a bulk access calls the byte hook once per byte.
typedef void (*hw_read_bytes_hook)(struct hw_regbank *bank, uint64_t offset, uint8_t *dst, size_t n, void *ctx);
typedef void (*hw_write_bytes_hook)(struct hw_regbank *bank, uint64_t offset, const uint8_t *src, size_t n,
                                    void *ctx);
void hw_regbank_set_bytes_hooks(struct hw_regbank *bank, hw_read_bytes_hook rd, hw_write_bytes_hook wr);
// The model's own side of the registers (no hooks, not logged).
void hw_regbank_poke32(struct hw_regbank *bank, uint64_t offset, uint32_t value);
uint32_t hw_regbank_peek32(struct hw_regbank *bank, uint64_t offset);
void hw_regbank_poke64(struct hw_regbank *bank, uint64_t offset, uint64_t value);
uint64_t hw_regbank_peek64(struct hw_regbank *bank, uint64_t offset);
uint8_t *hw_regbank_storage(struct hw_regbank *bank);
// Driver side: lookup by physical range, access through hooks.
struct hw_regbank *hw_regbank_find(uint64_t phys, size_t size);
uint64_t hw_regbank_phys(struct hw_regbank *bank);
size_t hw_regbank_size(struct hw_regbank *bank);
uint64_t hw_regbank_access_read(struct hw_regbank *bank, uint64_t offset, unsigned width);
void hw_regbank_access_write(struct hw_regbank *bank, uint64_t offset, uint64_t value, unsigned width);
// Runs of one-byte accesses at offset .. offset + n - 1, in that order:
// each byte is read, written and logged as a one-byte access would be, the
// bank's state and hooks looked at once for the whole run. Bytes past the
// bank's end read as 0 and are not written.
void hw_regbank_access_read_bytes(struct hw_regbank *bank, uint64_t offset, void *dst, size_t n);
void hw_regbank_access_write_bytes(struct hw_regbank *bank, uint64_t offset, const void *src, size_t n);
void hw_regbank_access_fill_bytes(struct hw_regbank *bank, uint64_t offset, uint8_t value, size_t n);
// A bank whose device is gone (a pulled-out PCI function) answers reads
// with all ones and drops writes, without calling its hooks; accesses are
// still logged.
void hw_regbank_set_present(struct hw_regbank *bank, bool present);
// Entries kept; index 0 is the oldest kept.
size_t hw_regbank_log_count(struct hw_regbank *bank);
struct hw_access hw_regbank_log_entry(struct hw_regbank *bank, size_t index);
// Accesses that fell out of the ring since the last clear.
uint64_t hw_regbank_log_dropped(struct hw_regbank *bank);
// Sets how many entries the ring keeps (at least 1), dropping the oldest.
void hw_regbank_log_set_limit(struct hw_regbank *bank, size_t entries);
void hw_regbank_log_clear(struct hw_regbank *bank);
// Accesses are logged by default. A bank whose log nobody reads (a
// benchmark's) can turn logging off: its accesses then take no lock for
// the log and leave no entry. The log keeps what it holds.
void hw_regbank_log_set_enabled(struct hw_regbank *bank, bool on);
// Number of live mappings of the bank (ioremap without iounmap).
int hw_regbank_map_count(struct hw_regbank *bank);
void hw_regbank_map_get(struct hw_regbank *bank);
void hw_regbank_map_put(struct hw_regbank *bank);
