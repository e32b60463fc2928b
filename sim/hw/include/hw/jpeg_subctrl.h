#pragma once
// The JPEG cores' power blocks of a media subsystem: the sub-controller
// (clock enable 0x518 and disable 0x51C acting on the bits of the clock
// status 0x5518; reset assert 0xC10 and release 0xC14 acting on the 3-bit
// fields of the reset status 0x5C10; the four command registers read 0) and
// the scheduler (port registers at 0x20 + 4 * port, 0 to 31, reading back
// what was written). A change shows in its status after a set number of
// status reads, or never. The banks go with the kernel layer's reset.
#include <cstdint>
#include <mutex>

#include <hw/engine_model.h>
#include <hw/regbank.h>

#define HW_JPEG_SUBCTRL_SIZE 0x10000U
#define HW_JPEG_CLK_EN 0x518U
#define HW_JPEG_CLK_DIS 0x51CU
#define HW_JPEG_CLK_ST 0x5518U
#define HW_JPEG_RST_EN 0xC10U
#define HW_JPEG_RST_DIS 0xC14U
#define HW_JPEG_RST_ST 0x5C10U
#define HW_JPEG_SCHE_SIZE 0x1000U
#define HW_JPEG_SCHE_PORT(p) (0x20U + 4U * (p))
#define HW_JPEG_NEVER (-1)

// One status word whose written change shows after `delay` reads: the
// base's handshake, answering on the read after them (so a change due at
// the next read has one read left).
struct hw_jpeg_delayed : hw_engine_handshake {
    void change(uint32_t v, int delay)
    {
        if (left == 0 || left == 1)
            now = next;  // the previous change was due: it has taken effect
        request(v, delay == HW_JPEG_NEVER ? HW_ENGINE_NEVER : delay + 1);
    }
};

class hw_jpeg_subctrl {
public:
    explicit hw_jpeg_subctrl(uint64_t phys)
    {
        bank_ = hw_regbank_create("jpeg_subctrl", phys, HW_JPEG_SUBCTRL_SIZE);
        if (bank_)
            hw_regbank_set_hooks(bank_, rd, wr, this);
    }
    // Without a bank of its own: the power registers of a window another
    // model owns, claimed on its router (`attach`).
    hw_jpeg_subctrl() = default;
    ~hw_jpeg_subctrl()
    {
        if (shared_)
            hw_bank_release(shared_, this);
    }
    void attach(struct hw_regbank *window)
    {
        shared_ = window;
        for (uint32_t off : {HW_JPEG_CLK_EN, HW_JPEG_CLK_DIS, HW_JPEG_CLK_ST, HW_JPEG_RST_EN, HW_JPEG_RST_DIS,
                             HW_JPEG_RST_ST})
            hw_bank_claim(window, off, 4, rd, wr, this);
    }
    hw_jpeg_subctrl(const hw_jpeg_subctrl &) = delete;
    hw_jpeg_subctrl &operator=(const hw_jpeg_subctrl &) = delete;
    struct hw_regbank *bank() { return bank_; }
    // Reads of a status before a change shows (HW_JPEG_NEVER: never).
    void set_clock_delay(int reads) { clk_delay_ = reads; }
    void set_reset_delay(int reads) { rst_delay_ = reads; }
    uint32_t clock_status()
    {
        std::lock_guard<std::mutex> g(lock_);
        return clk_.next;
    }
    uint32_t reset_status()
    {
        std::lock_guard<std::mutex> g(lock_);
        return rst_.next;
    }

    // The window's hooks. The command registers read 0; offsets that are
    // not power registers keep what was written.
    static uint64_t rd(struct hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
    {
        auto *m = static_cast<hw_jpeg_subctrl *>(ctx);
        std::lock_guard<std::mutex> g(m->lock_);
        if (off == HW_JPEG_CLK_ST)
            return m->clk_.read();
        if (off == HW_JPEG_RST_ST)
            return m->rst_.read();
        return width == 8 ? hw_regbank_peek64(bank, off) : hw_regbank_peek32(bank, off);
    }
    static void wr(struct hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
    {
        auto *m = static_cast<hw_jpeg_subctrl *>(ctx);
        uint32_t v = static_cast<uint32_t>(value);
        std::lock_guard<std::mutex> g(m->lock_);
        if (off == HW_JPEG_CLK_EN)
            m->clk_.change(m->clk_.next | v, m->clk_delay_);
        else if (off == HW_JPEG_CLK_DIS)
            m->clk_.change(m->clk_.next & ~v, m->clk_delay_);
        else if (off == HW_JPEG_RST_EN)
            m->rst_.change(m->rst_.next | v, m->rst_delay_);
        else if (off == HW_JPEG_RST_DIS)
            m->rst_.change(m->rst_.next & ~v, m->rst_delay_);
        else if (width == 8)
            hw_regbank_poke64(bank, off, value);
        else
            hw_regbank_poke32(bank, off, v);
    }

private:
    struct hw_regbank *bank_ = nullptr;
    struct hw_regbank *shared_ = nullptr;  // the window attached to, if any
    std::mutex lock_;
    hw_jpeg_delayed clk_, rst_;
    int clk_delay_ = 0, rst_delay_ = 0;
};

class hw_jpeg_sche {
public:
    explicit hw_jpeg_sche(uint64_t phys)
    {
        bank_ = hw_regbank_create("jpeg_sche", phys, HW_JPEG_SCHE_SIZE);
        if (bank_)
            hw_regbank_set_hooks(bank_, rd, wr, this);
    }
    hw_jpeg_sche(const hw_jpeg_sche &) = delete;
    hw_jpeg_sche &operator=(const hw_jpeg_sche &) = delete;
    struct hw_regbank *bank() { return bank_; }
    void set_delay(int reads) { delay_ = reads; }
    uint32_t port(unsigned p)
    {
        std::lock_guard<std::mutex> g(lock_);
        return p < 32 ? ports_[p].next : 0;
    }

private:
    static bool port_of(uint64_t off, unsigned *p)
    {
        if (off < HW_JPEG_SCHE_PORT(0) || off >= HW_JPEG_SCHE_PORT(32) || (off & 3))
            return false;
        *p = static_cast<unsigned>((off - HW_JPEG_SCHE_PORT(0)) / 4);
        return true;
    }
    static uint64_t rd(struct hw_regbank *, uint64_t off, unsigned, void *ctx)
    {
        auto *m = static_cast<hw_jpeg_sche *>(ctx);
        unsigned p;
        std::lock_guard<std::mutex> g(m->lock_);
        return port_of(off, &p) ? m->ports_[p].read() : 0;
    }
    static void wr(struct hw_regbank *, uint64_t off, uint64_t value, unsigned, void *ctx)
    {
        auto *m = static_cast<hw_jpeg_sche *>(ctx);
        unsigned p;
        std::lock_guard<std::mutex> g(m->lock_);
        if (port_of(off, &p))
            m->ports_[p].change(static_cast<uint32_t>(value), m->delay_);
    }
    struct hw_regbank *bank_ = nullptr;
    std::mutex lock_;
    hw_jpeg_delayed ports_[32];
    int delay_ = 0;
};
