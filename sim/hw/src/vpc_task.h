#pragma once
// What the core model's files share: the model's state of each core, the
// register access of the running task, its DMA through the core's port,
// the frame that the pixel pipeline runs from the registers as they stand,
// the compressed read, and the window hooks of the power handshakes.
#include <hw/vpc_core.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vpc_model {

// The specialisation's state of a core, under the model's lock. Its
// clock, reset and clamp are the base's power window; the two drains are
// handshakes of the core's own window.
struct vcore {
    bool gated = true;        // the clock and clamp act (a core of a gated subsystem)
    hw_engine_handshake rdma, cvdr;
    bool list_start = false;  // the accepted start was the command-list fetch
    bool qfbc_start = false;  // the accepted start was the compressed-read start
    uint32_t cycles_knob = 0;
    hw_vpc_stats st{};
};

}  // namespace vpc_model

struct hw_vpc {
    hw_engine_model *m = nullptr;
    std::vector<vpc_model::vcore> cores;  // under the model's lock
};

namespace vpc_model {

// Runs f() under the model's lock. What f touches is the model's own
// state (the drains, the knobs, the counters), which the base's threads
// never look at: they are not woken for it.
template <class F> void locked(hw_vpc *v, F f)
{
    hw_engine_locked_quiet(v->m, [](void *c) { (*static_cast<F *>(c))(); }, &f);
}

// ---------------------------------------------------------------- register access of a task
struct regs {
    hw_engine_task *t;
    uint32_t operator()(uint32_t off) const { return hw_engine_reg(t, off); }
    void set(uint32_t off, uint32_t v) const { hw_engine_set_reg(t, off, v); }
};

struct task_ctx {
    hw_vpc *v;
    hw_engine_task *t;
    regs r;
    uint32_t rd_sid, rd_ssid, wr_sid, wr_ssid;
    uint64_t pixels = 0;
    uint32_t err = 0;
    bool qfbc = false;  // this frame was started on the compressed read path
    // The frame's sizes only, from its registers: nothing is read or
    // written, no pixel is worked, and `pixels` counts what the frame
    // would fetch and write (its cycles, known before its work).
    bool sizing = false;
    uint32_t knob = 0;  // the task's cycles as a test fixed them (0: counted)
    bool rd(uint64_t a, void *b, size_t n)
    {
        if (sizing)
            return true;
        if (hw_engine_dma_sid(t, rd_sid, rd_ssid, a, b, n, false) == 0)
            return true;
        err |= HW_VPC_ERR_READ;
        return false;
    }
    bool wr(uint64_t a, const void *b, size_t n)
    {
        if (sizing)
            return true;
        if (hw_engine_dma_sid(t, wr_sid, wr_ssid, a, const_cast<void *>(b), n, true) == 0)
            return true;
        err |= HW_VPC_ERR_WRITE;
        return false;
    }

    // Source areas the frame reads in place (the core's in-place access):
    // their memory, and the accesses, held until the frame's first write
    // (an access in flight holds back every write over its memory, this
    // core's own too) or its end. The memory's bounds stay known after, so
    // that a write is checked against them.
    struct source {
        void *access;
        const uint8_t *lo, *hi;
    };
    source src[2] = {};
    unsigned sources = 0;
    // The memory behind [a, a + n) of the read stream, held, or null (the
    // area is then read through the DMA, which reports any fault).
    const uint8_t *rd_in_place(uint64_t a, size_t n)
    {
        if (sizing || sources == 2)
            return nullptr;
        uint8_t *host = nullptr;
        void *access = hw_engine_open_sid(t, rd_sid, rd_ssid, a, n, false, &host);
        if (!access)
            return nullptr;
        src[sources++] = {access, host, host + n};
        return host;
    }
    // Ends the in-place reads (their bounds are kept until the frame ends).
    void end_reads()
    {
        for (unsigned i = 0; i < sources; i++) {
            hw_engine_close(t, src[i].access);
            src[i].access = nullptr;
        }
    }
    void forget_sources()
    {
        end_reads();
        sources = 0;
    }
    bool reads_in_place() const { return sources != 0; }
    // Whether [lo, hi) shares a byte with a source read in place.
    bool on_source(const uint8_t *lo, const uint8_t *hi) const
    {
        for (unsigned i = 0; i < sources; i++)
            if (lo < src[i].hi && src[i].lo < hi)
                return true;
        return false;
    }
    // The memory behind [a, a + n) of the write stream, or null; the
    // access to end with hw_engine_close in *access.
    uint8_t *wr_in_place(uint64_t a, size_t n, void **access)
    {
        uint8_t *host = nullptr;
        *access = sizing ? nullptr : hw_engine_open_sid(t, wr_sid, wr_ssid, a, n, true, &host);
        return *access ? host : nullptr;
    }
};

// Codes whose chroma comes from read port 1.
inline bool two_plane(uint32_t code) { return code == 0 || code == 1 || code == 2 || code == 9; }

// One frame from the registers as they stand; error bits or 0. With
// `c.sizing`, the same decode and checks without the frame's work: the
// frame's sizes, its register errors, and the pixels it would count.
uint32_t frame(task_ctx &c);

// One component (0 luma, 1 interleaved chroma) of a compressed picture of
// w x h pixels into `out`: luma h rows of w bytes, chroma (h + 1) / 2 rows
// of 2 * ((w + 1) / 2) bytes, back to back; error bits or 0.
uint32_t qfbc_component(task_ctx &c, unsigned comp, int w, int h, uint8_t *out);

// The power side of the window (vpc_power.cpp), under the model's lock:
// reads of the drain status words; writes of the drain requests (true
// when `off` is one); a power control of the core that changed.
bool vpc_read(void *ctx, hw_engine_model *m, unsigned core, uint32_t off, uint32_t *value);
bool drain_write(hw_vpc *v, hw_engine_model *m, unsigned core, uint32_t off, uint32_t value);
void vpc_power(void *ctx, hw_engine_model *m, unsigned core, hw_engine_power_kind kind, bool on);

}  // namespace vpc_model
