#pragma once
// The black-box area in memory at 0x310D0000 (0x50000 bytes): six block
// descriptors of 12 bytes from offset 0 (the u16 at descriptor offset 8 is 1
// for a block that takes records) and six exception records of 40 bytes
// from offset 0x50 (the u16 at record offset 0x22 is 0 for a free record).
#include <cstdint>

#include <hw/regbank.h>

#define HW_BBOX_AREA_BASE 0x310D0000ULL
#define HW_BBOX_AREA_SIZE 0x50000U
#define HW_BBOX_BLOCKS 6U
#define HW_BBOX_RECORD_BASE 0x50U
#define HW_BBOX_RECORD_SIZE 40U

struct hw_bbox_record {
    uint64_t seconds;       // offsets 0 (low) and 4 (high)
    uint64_t microseconds;  // offsets 8 and 12
    uint32_t code;          // offset 16
    uint32_t code2;         // offset 20, the code again
    uint16_t busy;          // offset 0x22
};

static inline struct hw_regbank *hw_bbox_area_create(void)
{
    return hw_regbank_create("bbox", HW_BBOX_AREA_BASE, HW_BBOX_AREA_SIZE);
}
static inline void hw_bbox_set_block(struct hw_regbank *b, unsigned i, bool usable, bool busy)
{
    uint8_t *s = hw_regbank_storage(b);
    uint16_t u = usable ? 1 : 0, r = busy ? 1 : 0;
    __builtin_memcpy(s + i * 12 + 8, &u, 2);
    __builtin_memcpy(s + HW_BBOX_RECORD_BASE + i * HW_BBOX_RECORD_SIZE + 0x22, &r, 2);
}
static inline struct hw_bbox_record hw_bbox_record_get(struct hw_regbank *b, unsigned i)
{
    const uint8_t *r = hw_regbank_storage(b) + HW_BBOX_RECORD_BASE + i * HW_BBOX_RECORD_SIZE;
    struct hw_bbox_record out;
    uint32_t w[6];
    __builtin_memcpy(w, r, sizeof(w));
    out.seconds = (uint64_t)w[1] << 32 | w[0];
    out.microseconds = (uint64_t)w[3] << 32 | w[2];
    out.code = w[4];
    out.code2 = w[5];
    __builtin_memcpy(&out.busy, r + 0x22, 2);
    return out;
}
