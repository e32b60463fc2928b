// The resource monitors' parsers over arbitrary text: /proc/stat,
// /proc/meminfo, /proc/sys/fs/file-nr, the zombie count and lsof lines.
#include "halvrin.h"

#include <cstdlib>
#include <sstream>

// Runs one input text through each parser in turn and aborts when a checked result leaves its
// bounds. What ParseFileNr and ParseCount return goes unchecked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<CpuCounters> cpus;
    bool exceeded = false;
    int n = ParseProcStat(text, cpus, &exceeded);
    if (n > kCpuEntriesMax || n != static_cast<int>(cpus.size())) {
        std::abort();
    }
    // Neighbouring entries serve as the earlier and later sample, so counters that run backwards
    // reach CpuUsage too.
    for (size_t i = 1; i < cpus.size(); ++i) {
        float u = CpuUsage(cpus[i - 1], cpus[i]);
        // The negated range also catches a NaN, which fails both comparisons.
        if (!(u >= 0.0f && u <= 100.0f)) {
            std::abort();
        }
    }
    float usage = 0;
    uint64_t total = 0;
    if (ParseMeminfo(text, &usage, &total) && (total == 0 || usage < 0.0f)) {
        std::abort();
    }
    uint64_t a = 0, m = 0;
    ParseFileNr(text, &a, &m);
    uint32_t count = 0;
    ParseCount(text, &count);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    FdTop top[3];
    if (TopFdProcesses(lines, top) && top[0].count < top[1].count) {
        std::abort();
    }
    return 0;
}
