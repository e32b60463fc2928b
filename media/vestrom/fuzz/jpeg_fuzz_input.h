// What the JPEG fuzz programs make of one input: byte 0 chooses where the
// ring is split, byte 1 is the program's selector (output format and
// more), the rest is the file. The file becomes a packet (the file and
// its JPEGD_TRAILER trailing bytes, zero) placed in a ring of exactly the
// packet's size that starts at the split, so any read beyond the packet
// leaves the allocation.
#ifndef MEDIA_VESTROM_FUZZ_JPEG_FUZZ_INPUT_H
#define MEDIA_VESTROM_FUZZ_JPEG_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jpegd_ctx.h"

namespace jpegfuzz {

struct Input {
    uint8_t split = 0;     // byte 0
    uint8_t selector = 0;  // byte 1
    const uint8_t *file = nullptr;
    size_t len = 0;
};

// false for an input too short to carry its two leading bytes.
inline bool split_input(const uint8_t *data, size_t size, Input *in)
{
    if (size < 2)
        return false;
    in->split = data[0];
    in->selector = data[1];
    in->file = data + 2;
    in->len = size - 2;
    return true;
}

// The packet of a file in a ring of exactly its size, its first byte at
// `split` * size / 256.
class Ring {
public:
    Ring(const uint8_t *file, size_t n, uint8_t split_sel) : mem_(n + JPEGD_TRAILER)
    {
        size_t len = mem_.size();
        split_ = (size_t)split_sel * len / 256;
        for (size_t i = 0; i < len; i++)
            mem_[(split_ + i) % len] = i < n ? file[i] : 0;
    }
    size_t size() const { return mem_.size(); }
    // Points a decode context at the packet: stream and ring bounds.
    void point(struct jpegd_dec_ctx *h, u32 out_format)
    {
        h->vir_addr = (u64)(uintptr_t)(mem_.data() + split_);
        h->stream_len = (u32)mem_.size();
        h->vpu_config.ring_start = (u64)(uintptr_t)mem_.data();
        h->vpu_config.ring_end = (u64)(uintptr_t)(mem_.data() + mem_.size());
        h->vpu_config.out_format = out_format;
    }
    // The packet in order, as one piece.
    std::vector<uint8_t> linear() const
    {
        std::vector<uint8_t> lin(mem_.begin() + (long)split_, mem_.end());
        lin.insert(lin.end(), mem_.begin(), mem_.begin() + (long)split_);
        return lin;
    }

private:
    std::vector<uint8_t> mem_;
    size_t split_ = 0;
};

// Whether an EOI search's answer over the linear packet is a documented
// one: none (0xFFFFFFFF), or the offset just past an FF D9 that leaves
// the trailing bytes inside the packet.
inline bool eoi_answer_ok(const std::vector<uint8_t> &lin, u32 e)
{
    if (e == 0xFFFFFFFFu)
        return true;
    return e >= 2 && e <= lin.size() - JPEGD_TRAILER && lin[e - 2] == 0xFF && lin[e - 1] == 0xD9;
}

}  // namespace jpegfuzz

#endif
