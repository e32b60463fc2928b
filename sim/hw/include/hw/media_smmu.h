#pragma once
// Register models of a media subsystem's SMMU window and of the SMMU part
// of its subsystem controller, header-only over the register banks.
//
// SMMU window: the global bypass register GBPA at 0x44 reads back what was
// written, or a stuck value a test sets; the ECC status registers at
// 0x2100, 0x2128 and 0x2130 are plain registers the test fills (their
// reads are in the bank's log).
//
// Subsystem controller: writing 1 to 0x300 starts the SMMU clock; bit 0 of
// the status register 0x5300 reads 1 after a set number of status reads,
// or never. Other offsets are plain registers, or go to the models that
// claim them on the window's router (<hw/engine_model.h>).
#include <cstdint>
#include <cstring>

#include <hw/engine_model.h>
#include <hw/regbank.h>

#define HW_MEDIA_SMMU_SIZE 0x10000u
#define HW_MEDIA_SMMU_GBPA 0x44u
#define HW_MEDIA_SMMU_ECC0 0x2100u
#define HW_MEDIA_SMMU_ECC1 0x2128u
#define HW_MEDIA_SMMU_ECC2 0x2130u

#define HW_MEDIA_SUBCTRL_SIZE 0x10000u
#define HW_MEDIA_SUBCTRL_SMMU_CLK_EN 0x300u
#define HW_MEDIA_SUBCTRL_SMMU_CLK_ST 0x5300u

struct hw_media_smmu {
    struct hw_regbank *bank;
    uint64_t phys;
    bool stuck;
    uint32_t stuck_value;
    uint32_t gbpa_writes;
    uint32_t gbpa_reads;
};

inline uint64_t hw_media_smmu_read(struct hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *s = (struct hw_media_smmu *)ctx;
    if (off == HW_MEDIA_SMMU_GBPA && width == 4) {
        __atomic_fetch_add(&s->gbpa_reads, 1, __ATOMIC_RELAXED);
        if (__atomic_load_n(&s->stuck, __ATOMIC_ACQUIRE))
            return __atomic_load_n(&s->stuck_value, __ATOMIC_ACQUIRE);
    }
    return width == 8 ? hw_regbank_peek64(bank, off) : hw_regbank_peek32(bank, off);
}
inline void hw_media_smmu_write(struct hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *s = (struct hw_media_smmu *)ctx;
    if (off == HW_MEDIA_SMMU_GBPA)
        __atomic_fetch_add(&s->gbpa_writes, 1, __ATOMIC_RELAXED);
    if (width == 8)
        hw_regbank_poke64(bank, off, value);
    else
        hw_regbank_poke32(bank, off, (uint32_t)value);
}

// A zero-filled SMMU window at `phys` (null when it overlaps a bank).
inline struct hw_media_smmu *hw_media_smmu_create(const char *name, uint64_t phys)
{
    struct hw_regbank *bank = hw_regbank_create(name, phys, HW_MEDIA_SMMU_SIZE);
    if (!bank)
        return nullptr;
    auto *s = new hw_media_smmu{bank, phys, false, 0, 0, 0};
    hw_regbank_set_hooks(bank, hw_media_smmu_read, hw_media_smmu_write, s);
    return s;
}
inline void hw_media_smmu_destroy(struct hw_media_smmu *s)
{
    if (!s)
        return;
    hw_regbank_destroy(s->bank);
    delete s;
}
// GBPA reads answer `value` whatever was written (`stuck` false: read back).
inline void hw_media_smmu_set_gbpa_stuck(struct hw_media_smmu *s, bool stuck, uint32_t value)
{
    __atomic_store_n(&s->stuck_value, value, __ATOMIC_RELEASE);
    __atomic_store_n(&s->stuck, stuck, __ATOMIC_RELEASE);
}

struct hw_media_subctrl {
    struct hw_regbank *bank;
    uint64_t phys;
    int clk_polls;           // status reads after an enable before bit 0 sets; < 0 never
    hw_engine_handshake clk;  // the SMMU clock's answer, counted in status reads
    uint32_t clk_writes;     // writes of the enable register
    hw_read_hook next_rd;    // a further model of the whole window (hw_media_subctrl_chain)
    hw_write_hook next_wr;
    void *next_ctx;
    bool busy;  // taken by an access of the clock's registers (kernel modules include this header: no <mutex>)
};

// The clock registers' lock: a short spin, as the accesses are.
struct hw_media_subctrl_guard {
    struct hw_media_subctrl *c;
    explicit hw_media_subctrl_guard(struct hw_media_subctrl *sc) : c(sc)
    {
        while (__atomic_exchange_n(&c->busy, true, __ATOMIC_ACQUIRE))
            ;
    }
    ~hw_media_subctrl_guard() { __atomic_store_n(&c->busy, false, __ATOMIC_RELEASE); }
    hw_media_subctrl_guard(const hw_media_subctrl_guard &) = delete;
    hw_media_subctrl_guard &operator=(const hw_media_subctrl_guard &) = delete;
};

// The SMMU clock's registers, claimed on the window's router: the enable
// register reads back what was written; the status sets bit 0 on the
// `clk_polls`-th status read after an enable (that read still shows the
// old value), at once for 0, never for < 0; a repeated enable keeps
// counting.
inline uint64_t hw_media_subctrl_read(struct hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *c = (struct hw_media_subctrl *)ctx;
    if (off != HW_MEDIA_SUBCTRL_SMMU_CLK_ST || width != 4)
        return width == 8 ? hw_regbank_peek64(bank, off) : hw_regbank_peek32(bank, off);
    hw_media_subctrl_guard g(c);
    uint32_t v = hw_regbank_peek32(bank, off);
    if (c->clk.left != 0 && (c->clk.read() & 1u))
        hw_regbank_poke32(bank, off, v | 1u);
    return v;
}
inline void hw_media_subctrl_write(struct hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *c = (struct hw_media_subctrl *)ctx;
    hw_media_subctrl_guard g(c);
    if (off != HW_MEDIA_SUBCTRL_SMMU_CLK_EN) {
        if (width == 8)
            hw_regbank_poke64(bank, off, value);
        else
            hw_regbank_poke32(bank, off, (uint32_t)value);
        return;
    }
    hw_regbank_poke32(bank, off, (uint32_t)value);
    __atomic_fetch_add(&c->clk_writes, 1, __ATOMIC_RELAXED);
    if (!(value & 1u) || c->clk_polls < 0)
        return;
    uint32_t st = hw_regbank_peek32(bank, HW_MEDIA_SUBCTRL_SMMU_CLK_ST);
    if (c->clk_polls == 0)
        hw_regbank_poke32(bank, HW_MEDIA_SUBCTRL_SMMU_CLK_ST, st | 1u);
    else if (!(st & 1u) && c->clk.left == 0)
        c->clk.request(1, c->clk_polls);
}

// A subsystem-controller window at `phys` whose SMMU clock answers after
// `clk_polls` status reads (0: at once; < 0: never). Other models of the
// window (the JPEG and engine power registers) claim their offsets on its
// router (`hw_bank_claim` on `bank`).
inline struct hw_media_subctrl *hw_media_subctrl_create(const char *name, uint64_t phys, int clk_polls)
{
    struct hw_regbank *bank = hw_regbank_create(name, phys, HW_MEDIA_SUBCTRL_SIZE);
    if (!bank)
        return nullptr;
    auto *c = new hw_media_subctrl{bank, phys, clk_polls, {}, 0, nullptr, nullptr, nullptr, false};
    hw_bank_claim(bank, HW_MEDIA_SUBCTRL_SMMU_CLK_EN, 4, hw_media_subctrl_read, hw_media_subctrl_write, c);
    hw_bank_claim(bank, HW_MEDIA_SUBCTRL_SMMU_CLK_ST, 4, hw_media_subctrl_read, hw_media_subctrl_write, c);
    return c;
}
inline void hw_media_subctrl_destroy(struct hw_media_subctrl *c)
{
    if (!c)
        return;
    hw_bank_release(c->bank, c);
    hw_regbank_destroy(c->bank);
    delete c;
}
inline void hw_media_subctrl_set_clk_polls(struct hw_media_subctrl *c, int polls)
{
    hw_media_subctrl_guard g(c);
    c->clk_polls = polls;
}
// The offsets nobody else claims go to these hooks (a model of the whole
// window); null hooks give them back to plain storage.
inline void hw_media_subctrl_chain(struct hw_media_subctrl *c, hw_read_hook rd, hw_write_hook wr, void *ctx)
{
    if (c->next_ctx)
        hw_bank_release(c->bank, c->next_ctx);
    c->next_rd = rd;
    c->next_wr = wr;
    c->next_ctx = ctx;
    if (rd || wr)
        hw_bank_claim(c->bank, 0, HW_MEDIA_SUBCTRL_SIZE, rd, wr, ctx);
}
