// Fuzzes the JPEG marker parser: the picture-info parse, the full parse in
// both modes, the preparation of the table words and the EOI search, on
// any bytes placed in a ring that holds exactly the packet and its eight
// trailing bytes, split at any point. A ring of exactly that size means
// any read beyond the stream is a read outside the allocation.
//
// Input: byte 0 the split (scaled to the stream), byte 1 the output format
// selector, then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jpegd_ctx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static jpegd_dec_ctx *ctx = [] {
        jpegd_dec_attr a = {};
        a.pic_width = 8192;
        a.pic_height = 8192;
        return jpegd_create(&a);
    }();
    if (size < 2 || !ctx)
        return 0;
    static const u32 formats[] = {0, 1, 2, 3, 4, 5, 6, 1000, 1001, 7};
    size_t len = size - 2 + JPEGD_TRAILER;
    size_t split = (size_t)data[0] * len / 256;
    uint8_t *ring = (uint8_t *)malloc(len);
    for (size_t i = 0; i < len; i++)
        ring[(split + i) % len] = i < size - 2 ? data[2 + i] : 0;
    ctx->vir_addr = (u64)(uintptr_t)(ring + split);
    ctx->stream_len = (u32)len;
    ctx->vpu_config.ring_start = (u64)(uintptr_t)ring;
    ctx->vpu_config.ring_end = (u64)(uintptr_t)(ring + len);
    ctx->vpu_config.out_format = formats[data[1] % 10];
    s32 r = jpegd_dec_parse(ctx);
    if (r != 0 && r != -1)
        abort();
    for (u32 mode = 0; mode < 2; mode++) {
        r = jpegd_start_one_frame(ctx, mode);
        if (r != 0 && r != -1)
            abort();
    }
    // The EOI search on the linear copy of the same bytes.
    uint8_t *lin = (uint8_t *)malloc(len);
    for (size_t i = 0; i < len; i++)
        lin[i] = ring[(split + i) % len];
    u32 e = jpegd_check_eoi(lin, (u32)len);
    if (e != 0xFFFFFFFFu && (e < 2 || e > len - JPEGD_TRAILER || lin[e - 2] != 0xFF || lin[e - 1] != 0xD9))
        abort();
    free(lin);
    free(ring);
    return 0;
}
