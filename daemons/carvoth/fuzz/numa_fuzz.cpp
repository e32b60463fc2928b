// NUMA node lists and meminfo text from arbitrary bytes: the first byte
// picks the reader. Never a fault or a hang; ids stay within the kernel's
// node range and a figure is only found in text holding "MemFree:". Log
// lines are formatted into a buffer, so every format and its arguments are
// exercised.
#include "numa.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

extern "C" int CheckLogLevel(int, int) { return 1; }

extern "C" void DlogRecord(int, int, const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::istringstream in(text);
    if ((data[0] & 1) == 0) {
        std::set<int> nodes;
        Felkirn::ReadNumaNodeItems(in, nodes);
        if (!nodes.empty() && (*nodes.begin() < 0 || *nodes.rbegin() > Felkirn::kMaxNumaNodeId)) {
            __builtin_trap();
        }
    } else {
        uint64_t kb = 0;
        if (Felkirn::ReadNumaNodeFreeMem(in, "meminfo", 0, kb) && text.find("MemFree:") == std::string::npos) {
            __builtin_trap();
        }
    }
    return 0;
}
