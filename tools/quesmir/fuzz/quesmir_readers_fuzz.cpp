// Fuzzes the readers of outside files: the version.info field search and the
// user-certificate code and its digest.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "quesmir.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char root[] = "/tmp/quesmir_fuzz_XXXXXX";
    if (mkdtemp(root) != nullptr) {
        setenv("TORVEL_ROOT", root, 1);
    }
    RingLogSetVariant(&g_ring_log_quesmir);
    (void)MkdirLogPath();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t *body = data + 1;
    size_t len = size - 1;
    if (data[0] & 1) {
        std::string text(reinterpret_cast<const char *>(body), len);
        FILE *f = fmemopen(text.data(), text.size() == 0 ? 1 : text.size(), "r");
        if (f == nullptr) {
            return 0;
        }
        char value[1024];
        size_t cap = (data[0] & 2) ? 16 : sizeof(value);
        if (SearchVersionInfoField(f, "compatible_version_drv", value, cap) == 0) {
            // The value is the rest of one line: terminated, and without
            // another line end before its end.
            size_t n = strnlen(value, cap);
            if (n == 0 || n >= cap || memchr(value, '\n', n - 1) != nullptr) {
                abort();
            }
        }
        fclose(f);
        return 0;
    }
    // A certificate: the fuzz bytes spread over the header, the length field
    // and the code.
    size_t fsize = 0x2000 + (len % 0x3000);
    std::string file(fsize, '\0');
    memcpy(&file[0x45C], body, len < 4 ? len : 4);
    if (len > 4) {
        memcpy(&file[0x2000], body + 4, (len - 4) < fsize - 0x2000 ? len - 4 : fsize - 0x2000);
    }
    const unsigned char *code = nullptr;
    uint32_t code_len = 0;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(file.data());
    if (GetCertPublicData(bytes, file.size(), &code, &code_len) == 0) {
        if (code != bytes + 0x2000 || code_len <= 256 || 0x2000 + (size_t)code_len > file.size()) {
            abort();
        }
        unsigned char digest[32];
        if (HashPublicData(code, code_len, digest) != 0) {
            abort();
        }
    }
    return 0;
}
