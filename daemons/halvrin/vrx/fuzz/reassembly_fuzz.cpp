// Joining packets of arbitrary channel buffers: each buffer is a u16 length
// and that many bytes of the input.
#include "mestivo/dlog.h"
#include "vrx/hdc_api.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] { return dlog_setlevel(-1, DLOG_NULL, 0) == 0; }();
    (void)quiet;
    IdeRecvBlock block;
    size_t pos = 0;
    while (pos + 2 <= size) {
        uint16_t len;
        std::memcpy(&len, data + pos, 2);
        pos += 2;
        size_t n = len < size - pos ? len : size - pos;
        // The buffer as the channel hands it over: exactly n bytes.
        char *buf = static_cast<char *>(std::malloc(n == 0 ? 1 : n));
        if (n > 0) {
            std::memcpy(buf, data + pos, n);
        }
        pos += n;
        bool last = false;
        uint32_t before = block.len;
        int r = HdcRecvBufAppend(buf, static_cast<uint32_t>(n), block, &last);
        std::free(buf);
        if (r != 0) {
            if (block.len != before) {
                std::abort();
            }
            HdcFreeRecvBlock(block);
            continue;
        }
        if (block.len > block.cap || block.len > kHdcMessageMax) {
            std::abort();
        }
        if (last) {
            HdcFreeRecvBlock(block);
        }
    }
    HdcFreeRecvBlock(block);
    return 0;
}
