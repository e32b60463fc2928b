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

#include "jpegd_ctx.h"
#include "fuzz/jpeg_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static jpegd_dec_ctx *ctx = [] {
        jpegd_dec_attr a = {};
        a.pic_width = 8192;
        a.pic_height = 8192;
        return jpegd_create(&a);
    }();
    jpegfuzz::Input in;
    if (!jpegfuzz::split_input(data, size, &in) || !ctx)
        return 0;
    static const u32 formats[] = {0, 1, 2, 3, 4, 5, 6, 1000, 1001, 7};
    jpegfuzz::Ring ring(in.file, in.len, in.split);
    ring.point(ctx, formats[in.selector % 10]);
    s32 r = jpegd_dec_parse(ctx);
    if (r != 0 && r != -1)
        abort();
    for (u32 mode = 0; mode < 2; mode++) {
        r = jpegd_start_one_frame(ctx, mode);
        if (r != 0 && r != -1)
            abort();
    }
    // The EOI search on the linear copy of the same bytes.
    std::vector<uint8_t> lin = ring.linear();
    if (!jpegfuzz::eoi_answer_ok(lin, jpegd_check_eoi(lin.data(), (u32)lin.size())))
        abort();
    return 0;
}
