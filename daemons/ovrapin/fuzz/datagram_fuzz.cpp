// Fuzz target: one datagram through trimming and parsing, as the reception
// loop hands it over, into a sink that checks every record.
#include "ovrapin.h"

#include <cstdlib>
#include <cstring>

namespace {

int CheckRecord(const char *text, uint32_t len, const LogRecordInfo *)
{
    if (len == 0 || text[len - 1] != '\n' || text[len] != '\0') {
        std::abort();
    }
    for (uint32_t i = 0; i + 1 < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 && c != '\t') {
            std::abort();  // a control byte left unescaped
        }
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char raw[kRawArea];
    static char out[kOutArea];
    size_t n = size < kMaxDatagram ? size : kMaxDatagram;
    std::memcpy(raw, data, n);
    int len = static_cast<int>(n);
    if (TrimLogDatagram(raw, &len) != 0) {
        return 0;
    }
    raw[len] = '\0';
    ParseLogDatagramTo(raw, static_cast<uint32_t>(len), 0, out, sizeof(out), CheckRecord);
    return 0;
}
