#pragma once
// Shared memory of the low-power processor: 4 MiB per device at 0xA00000
// (device 1 2^39 bytes further). A firmware model writes the frequency
// reduction cause record and appends AI-core frequency changes to the
// ring, each with its CRC-16/CCITT-FALSE, and can serve a torn record (its
// CRC word flipped) for the next k reads of that record.
#include <cstddef>
#include <cstdint>

#include <hw/regbank.h>

#define HW_LP_SHAREMEM_BASE 0xA00000ULL
#define HW_LP_SHAREMEM_SIZE 0x400000U
#define HW_LP_SHAREMEM_DEV_STRIDE (1ULL << 39)

#define HW_LP_CAUSE_OFF 0x20040U
#define HW_LP_CAUSE_LEN 36U
#define HW_LP_CAUSE_MAGIC 0x4C504152U
#define HW_LP_RING_OFF 0x40000U
#define HW_LP_RING_LEN 896U
#define HW_LP_RING_MAGIC 0x4C504153U
#define HW_LP_RING_ENTRIES 55U
#define HW_LP_RING_INDEX_OFF 892U
#define HW_LP_RING_CRC_OFF 894U
#define HW_LP_RING_EMPTY 0xFFFFU

struct hw_lp_sharemem;

enum hw_lp_record { HW_LP_REC_CAUSE = 0, HW_LP_REC_RING = 1 };

// The device's window at HW_LP_SHAREMEM_BASE + dev * stride (null when the
// place is taken). The ring starts empty with its magic and CRC.
struct hw_lp_sharemem *hw_lp_sharemem_create(unsigned dev);
void hw_lp_sharemem_destroy(struct hw_lp_sharemem *m);
struct hw_regbank *hw_lp_sharemem_bank(struct hw_lp_sharemem *m);

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, MSB first).
uint16_t hw_lp_crc16(const void *data, size_t len);

// Writes the cause record: magic, size 36, the three values, the CRC.
void hw_lp_set_cause(struct hw_lp_sharemem *m, uint64_t reason, uint64_t sys_time, uint64_t utc_time);
// Empties the ring (index 0xFFFF, entries zeroed).
void hw_lp_ring_reset(struct hw_lp_sharemem *m);
// Writes the entry at the write index (0 on an empty ring), advances the
// index mod 55 and updates the CRC.
void hw_lp_ring_append(struct hw_lp_sharemem *m, uint64_t syscnt, uint32_t freq, uint32_t rsv);
// Sets the write index as it stands (any value, to test readers) and
// rewrites the CRC over the entry it names as newest.
void hw_lp_ring_set_index(struct hw_lp_sharemem *m, uint16_t index);
// Recomputes the ring's CRC from the entries and index as they stand.
void hw_lp_ring_fix_crc(struct hw_lp_sharemem *m);
// The CRC block of the ring as the window holds it: 20 bytes.
void hw_lp_ring_crc_block(struct hw_lp_sharemem *m, uint8_t out[20]);
// The next k reads of the record see its CRC word with its low bit flipped.
void hw_lp_tear(struct hw_lp_sharemem *m, enum hw_lp_record rec, unsigned k);
// Reads of the record's CRC word so far (one per whole-record read).
unsigned hw_lp_reads(struct hw_lp_sharemem *m, enum hw_lp_record rec);
