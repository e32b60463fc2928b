#pragma once
// eFuse words the image signature check reads (device d at + d * 2^39):
// the secure-check enable word, the sub-key revocation mask, the root-key
// hash (eight words) and the image category.
#include <cstdint>

#include <hw/regbank.h>

#define HW_EFUSE_DEV_STRIDE (1ULL << 39)
#define HW_EFUSE_CTL_BASE 0x8126E000ULL  // page of the enable word
#define HW_EFUSE_ENABLE 0x080U
#define HW_EFUSE_BASE 0x8127E000ULL      // page of the key words
#define HW_EFUSE_REVOKE 0x21CU
#define HW_EFUSE_ROOT_HASH 0x228U
#define HW_EFUSE_CATEGORY 0x248U
#define HW_EFUSE_PAGE 0x1000U

struct hw_efuse {
    struct hw_regbank *ctl;
    struct hw_regbank *keys;
};

static inline struct hw_efuse hw_efuse_create(unsigned dev)
{
    uint64_t off = dev * HW_EFUSE_DEV_STRIDE;
    struct hw_efuse e;
    e.ctl = hw_regbank_create(dev == 0 ? "efuse_ctl0" : "efuse_ctl1", HW_EFUSE_CTL_BASE + off, HW_EFUSE_PAGE);
    e.keys = hw_regbank_create(dev == 0 ? "efuse0" : "efuse1", HW_EFUSE_BASE + off, HW_EFUSE_PAGE);
    return e;
}
static inline void hw_efuse_set_enable(const struct hw_efuse &e, uint32_t v) { hw_regbank_poke32(e.ctl, HW_EFUSE_ENABLE, v); }
static inline void hw_efuse_set_category(const struct hw_efuse &e, uint32_t v) { hw_regbank_poke32(e.keys, HW_EFUSE_CATEGORY, v); }
static inline void hw_efuse_set_revoke(const struct hw_efuse &e, uint32_t v) { hw_regbank_poke32(e.keys, HW_EFUSE_REVOKE, v); }
// Burns the SHA-256 of the root key (modulus then exponent, 512 bytes each)
// as the chip holds it: the eight words read in address order and stored
// little-endian give the digest reversed end to end.
static inline void hw_efuse_fuse_root_hash(const struct hw_efuse &e, const uint8_t digest[32])
{
    for (unsigned w = 0; w < 8; w++) {
        uint32_t v = 0;
        for (unsigned b = 0; b < 4; b++)
            v |= (uint32_t)digest[31 - (4 * w + b)] << (8 * b);
        hw_regbank_poke32(e.keys, HW_EFUSE_ROOT_HASH + 4 * w, v);
    }
}
