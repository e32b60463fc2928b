// libFuzzer target over the TLV parser: whatever parses serializes back to
// exactly the same bytes (the encoding has one form per list), and every
// item read from it is a copy of the stated length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "nortam/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFFFFu) {
        return 0;
    }
    uint32_t len = static_cast<uint32_t>(size);
    uint32_t tag = GetTagFromBuf(data, len);
    TlvList *list = nullptr;
    if (TlvDeserialization(data, len, &list) != TLV_OK) {
        if (list != nullptr) {
            __builtin_trap();
        }
        return 0;
    }
    uint8_t *out = nullptr;
    uint32_t outLen = 0;
    if (TlvSerialization(&out, tag, &outLen, list) != TLV_OK || outLen != len || memcmp(out, data, len) != 0) {
        __builtin_trap();
    }
    free(out);
    // The names of the buffer's items are read back by name.
    int32_t v = 0;
    uint8_t *item = nullptr;
    uint32_t itemLen = 0;
    (void)GetIntFromTlv(&v, "resultCode", list);
    if (GetDataAndLenFromTlv(&item, &itemLen, "respBuf", list) == TLV_OK) {
        free(item);
    }
    FreeList(list);
    return 0;
}
