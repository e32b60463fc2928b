// Reads items from arbitrary bytes as a consumer would, until one is refused
// or the message ends; every accepted item must lie inside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "data_item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint64_t offset = 0;
    for (int i = 0; i < 64; ++i) {
        aicpu::DataItem item{};
        const uint64_t before = offset;
        if (aicpu::ReadDataItem(data, size, offset, item) != 0) {
            if (offset != before) {
                std::abort();
            }
            break;
        }
        const uint8_t *end = item.data + item.head.dataLen;
        if (item.data < data || end > data + size || offset != static_cast<uint64_t>(end - data)) {
            std::abort();
        }
        volatile uint8_t sink = 0;
        for (uint64_t k = 0; k < item.head.dataLen; ++k) {
            sink = sink ^ item.data[k];  // touches every byte the item claims
        }
        (void)sink;
        if (offset == size) {
            break;
        }
    }
    return 0;
}

// The log client, formatting every line as the real one would.
#include <cstdarg>
#include <cstdio>

extern "C" int CheckLogLevel(int, int)
{
    return 1;
}

extern "C" void DlogInner(int, int, const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
}
