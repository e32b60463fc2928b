// Low-power processor shared memory: records written by the firmware model,
// torn reads served from a read hook.
#include <hw/lp_sharemem.h>

#include <atomic>
#include <cstring>

struct hw_lp_sharemem {
    hw_regbank *bank;
    // How many coming reads of each record are still to be spoiled. There is no lock here, so the
    // read hook and the callers share these counters as atomics.
    std::atomic<unsigned> tear[2];
    std::atomic<unsigned> reads[2];
};

// Offset of each record's CRC low byte. Entry 0 is the cause record and entry 1 the ring, the same
// order that indexes tear and reads.
static const uint64_t kCrcByte[2] = {HW_LP_CAUSE_OFF + 32, HW_LP_RING_OFF + HW_LP_RING_CRC_OFF};

// Works from the top bit down, with no final XOR. Empty input gives 0xFFFF, and the ASCII digits
// 123456789 give 0x29B1.
uint16_t hw_lp_crc16(const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

static uint64_t lp_read(hw_regbank *bank, uint64_t offset, unsigned width, void *ctx)
{
    auto *m = (hw_lp_sharemem *)ctx;
    uint64_t v = 0;
    memcpy(&v, hw_regbank_storage(bank) + offset, width);
    for (int r = 0; r < 2; r++) {
        // A read covering the CRC's low byte is one read of the record.
        if (offset > kCrcByte[r] || offset + width <= kCrcByte[r])
            continue;
        m->reads[r]++;
        unsigned t = m->tear[r].load();
        // Takes one off the count without going below zero. A failed exchange reloads t, so two
        // readers cannot use up the same tear; after a success t still holds the old count, so a
        // count of 1 leaves t at 1 and the test below passes.
        while (t > 0 && !m->tear[r].compare_exchange_weak(t, t - 1)) {
        }
        // Flips one bit in the returned value only. Storage keeps the good CRC, so a retry
        // succeeds once the count is used up. An 8-byte read starting 4 bytes before the CRC has
        // bit 32 flipped.
        if (t > 0)
            v ^= 1ULL << (8 * (kCrcByte[r] - offset));
    }
    return v;
}

hw_lp_sharemem *hw_lp_sharemem_create(unsigned dev)
{
    hw_regbank *bank = hw_regbank_create(dev == 0 ? "lp_sharemem0" : "lp_sharemem1",
                                         HW_LP_SHAREMEM_BASE + dev * HW_LP_SHAREMEM_DEV_STRIDE, HW_LP_SHAREMEM_SIZE);
    if (!bank)
        return nullptr;
    auto *m = new hw_lp_sharemem();
    m->bank = bank;
    for (int r = 0; r < 2; r++) {
        m->tear[r] = 0;
        m->reads[r] = 0;
    }
    hw_regbank_set_hooks(bank, lp_read, nullptr, m);
    hw_regbank_log_set_limit(bank, 1);  // the readers copy bytewise; nobody checks their log
    // The ring is valid from the start; the cause record is filled only by hw_lp_set_cause.
    hw_lp_ring_reset(m);
    return m;
}

void hw_lp_sharemem_destroy(hw_lp_sharemem *m)
{
    if (!m)
        return;
    hw_regbank_destroy(m->bank);
    delete m;
}

hw_regbank *hw_lp_sharemem_bank(hw_lp_sharemem *m) { return m->bank; }

static uint8_t *ring(hw_lp_sharemem *m) { return hw_regbank_storage(m->bank) + HW_LP_RING_OFF; }

void hw_lp_set_cause(hw_lp_sharemem *m, uint64_t reason, uint64_t sys_time, uint64_t utc_time)
{
    uint8_t rec[HW_LP_CAUSE_LEN] = {};
    uint32_t magic = HW_LP_CAUSE_MAGIC, size = HW_LP_CAUSE_LEN;
    memcpy(rec, &magic, 4);
    memcpy(rec + 4, &size, 4);
    memcpy(rec + 8, &reason, 8);
    memcpy(rec + 16, &sys_time, 8);
    memcpy(rec + 24, &utc_time, 8);
    // The CRC covers all but the last four bytes, and is widened to 32 bits, so its upper half is
    // stored as zero.
    uint32_t crc = hw_lp_crc16(rec, HW_LP_CAUSE_LEN - 4);
    memcpy(rec + 32, &crc, 4);
    memcpy(hw_regbank_storage(m->bank) + HW_LP_CAUSE_OFF, rec, sizeof(rec));
}

// Builds the 20 bytes the ring's CRC is taken over: syscnt and freq of the newest entry, zeros
// where rsv would be, then the index as 32 bits. A change to rsv or to an older entry leaves the
// CRC as it was.
void hw_lp_ring_crc_block(hw_lp_sharemem *m, uint8_t out[20])
{
    uint8_t *r = ring(m);
    uint16_t index;
    memcpy(&index, r + HW_LP_RING_INDEX_OFF, 2);
    // The index names the next slot to fill, so the newest entry is the one before it. Adding the
    // entry count first makes index 0 wrap to the last slot.
    unsigned newest = index == HW_LP_RING_EMPTY ? 0 : (index + HW_LP_RING_ENTRIES - 1) % HW_LP_RING_ENTRIES;
    const uint8_t *e = r + 8 + 16 * newest;
    uint32_t zero = 0, wide = index;
    memcpy(out, e, 12);
    memcpy(out + 12, &zero, 4);
    memcpy(out + 16, &wide, 4);
}

void hw_lp_ring_fix_crc(hw_lp_sharemem *m)
{
    uint8_t block[20];
    hw_lp_ring_crc_block(m, block);
    uint16_t crc = hw_lp_crc16(block, sizeof(block));
    memcpy(ring(m) + HW_LP_RING_CRC_OFF, &crc, 2);
}

void hw_lp_ring_reset(hw_lp_sharemem *m)
{
    uint8_t *r = ring(m);
    memset(r, 0, HW_LP_RING_LEN);
    uint32_t magic = HW_LP_RING_MAGIC;
    uint16_t index = HW_LP_RING_EMPTY;
    memcpy(r, &magic, 4);
    memcpy(r + HW_LP_RING_INDEX_OFF, &index, 2);
    // Comes last because the CRC is computed from the index just stored.
    hw_lp_ring_fix_crc(m);
}

void hw_lp_ring_set_index(hw_lp_sharemem *m, uint16_t index)
{
    memcpy(ring(m) + HW_LP_RING_INDEX_OFF, &index, 2);
    hw_lp_ring_fix_crc(m);
}

void hw_lp_ring_append(hw_lp_sharemem *m, uint64_t syscnt, uint32_t freq, uint32_t rsv)
{
    uint8_t *r = ring(m);
    uint16_t index;
    memcpy(&index, r + HW_LP_RING_INDEX_OFF, 2);
    // An index outside the ring starts again at slot 0.
    if (index >= HW_LP_RING_ENTRIES)
        index = 0;
    uint8_t *e = r + 8 + 16 * index;
    memcpy(e, &syscnt, 8);
    memcpy(e + 8, &freq, 4);
    memcpy(e + 12, &rsv, 4);
    // The entry must be complete before this call, which computes the CRC from it. After the last
    // slot the index returns to 0 and the oldest entry is overwritten next.
    hw_lp_ring_set_index(m, (uint16_t)((index + 1) % HW_LP_RING_ENTRIES));
}

// Sets the number of spoiled reads to k, replacing what was left of an earlier call; 0 stops them.
void hw_lp_tear(hw_lp_sharemem *m, hw_lp_record rec, unsigned k) { m->tear[rec] = k; }

unsigned hw_lp_reads(hw_lp_sharemem *m, hw_lp_record rec) { return m->reads[rec]; }
