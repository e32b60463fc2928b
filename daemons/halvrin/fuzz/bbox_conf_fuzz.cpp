// bbox.conf over arbitrary file contents: the options always end with a
// value that passes their checks, or their default.
#include "bbox.h"

#include <cstdlib>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool dirs = [] {
        dlog_setlevel(-1, DLOG_NULL, 0);
        std::string p = BboxConfFile();
        for (size_t i = 1; i < p.size(); i++) {
            if (p[i] == '/') {
                mkdir(p.substr(0, i).c_str(), 0700);
            }
        }
        return true;
    }();
    (void)dirs;
    std::ofstream(BboxConfFile(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    if (BboxOptInit() != 0 || BboxOptLoad() != 0) {
        std::abort();
    }
    uint64_t space = BboxGetMntnLogSpaceSize();
    if (space < 0xA00000 || space > 0x280000000ULL || (space & 0xFFFFF) != 0) {
        std::abort();
    }
    std::string path = BboxGetMntnPath();
    if (path.empty() || path.size() > 64 || path[0] != '/') {
        std::abort();
    }
    for (char c : path) {
        if (c < 0x20 || c > 0x7E) {
            std::abort();
        }
    }
    return 0;
}
