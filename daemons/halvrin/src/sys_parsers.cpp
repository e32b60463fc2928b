// Parsers of the resource monitors' inputs: /proc/stat, /proc/meminfo,
// /proc/sys/fs/file-nr, the descriptor listing and the zombie count.
#include "halvrin.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// An unsigned decimal value at p (blanks before it allowed); false for a
// sign, no digits or an overflow.
bool ParseU64(const char *p, uint64_t *out, const char **end)
{
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    errno = 0;
    char *e = nullptr;
    unsigned long long v = std::strtoull(p, &e, 10);
    if (errno == ERANGE) {
        return false;
    }
    *out = v;
    if (end != nullptr) {
        *end = e;
    }
    return true;
}

} // namespace

int ParseProcStat(const std::string &text, std::vector<CpuCounters> &out, bool *exceeded)
{
    out.clear();
    *exceeded = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "cpu") != 0) {
            break;  // the CPU lines come first; the rest is other counters
        }
        size_t sp = line.find(' ');
        if (sp == std::string::npos) {
            break;
        }
        CpuCounters c{};
        const char *p = line.c_str() + sp;
        int got = 0;
        for (; got < 8; ++got) {
            if (!ParseU64(p, &c.v[got], &p)) {
                break;
            }
        }
        if (got == 0) {
            break;
        }
        out.push_back(c);
        if (out.size() == static_cast<size_t>(kCpuEntriesMax)) {
            *exceeded = true;
            break;
        }
    }
    return static_cast<int>(out.size());
}

float CpuUsage(const CpuCounters &prev, const CpuCounters &cur)
{
    uint64_t delta[8];
    uint64_t total = 0;
    for (int i = 0; i < 8; ++i) {
        delta[i] = cur.v[i] >= prev.v[i] ? cur.v[i] - prev.v[i] : 0;
        total += delta[i];
    }
    if (total == 0) {
        return 0.0f;  // no tick passed: nothing was busy
    }
    uint64_t idle = delta[3];
    return static_cast<float>(static_cast<double>(total - (idle < total ? idle : total)) * 100.0 /
                              static_cast<double>(total));
}

bool ParseMeminfo(const std::string &text, float *usage, uint64_t *total)
{
    static const char *const kKeys[] = {"Buffers", "Cached", "MemFree", "MemTotal", "Shmem", "Slab"};
    uint64_t values[6] = {0, 0, 0, 0, 0, 0};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            continue;
        }
        std::string name = line.substr(0, colon);
        if (name.size() > 63) {
            return false;
        }
        int lo = 0, hi = 5, idx = -1;
        while (lo <= hi) {
            int mid = (lo + hi) / 2;
            int c = std::strcmp(name.c_str(), kKeys[mid]);
            if (c == 0) {
                idx = mid;
                break;
            }
            if (c < 0) {
                hi = mid - 1;
            } else {
                lo = mid + 1;
            }
        }
        if (idx < 0) {
            continue;
        }
        const char *p = line.c_str() + colon + 1;
        if (*p == '-' || !ParseU64(p, &values[idx], nullptr)) {
            return false;
        }
    }
    const uint64_t memTotal = values[3];
    if (memTotal == 0) {
        return false;
    }
    // Signed, so that counters read a moment apart cannot wrap below zero.
    auto s = [](uint64_t v) { return static_cast<long double>(v); };
    long double used = s(memTotal) - s(values[2]) - s(values[0]) + s(values[4]) - (s(values[1]) + s(values[5]));
    if (used < 0) {
        used = 0;
    }
    *usage = static_cast<float>(used * 100.0L / s(memTotal));
    *total = memTotal;
    return true;
}

bool ParseFileNr(const std::string &text, uint64_t *allocated, uint64_t *maximum)
{
    const char *p = text.c_str();
    uint64_t unused = 0;
    return ParseU64(p, allocated, &p) && ParseU64(p, &unused, &p) && ParseU64(p, maximum, &p);
}

bool TopFdProcesses(const std::vector<std::string> &lines, FdTop out[3])
{
    for (int i = 0; i < 3; ++i) {
        out[i] = FdTop{"", 0};
    }
    std::string current;
    int run = 0;
    auto place = [&] {
        int idx = 0;
        if (out[1].count < out[idx].count) {
            idx = 1;
        }
        if (out[2].count < out[idx].count) {
            idx = 2;
        }
        if (run > out[idx].count) {
            out[idx] = FdTop{current, run};
        }
    };
    bool ok = true;
    for (const std::string &line : lines) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            ok = false;
            break;
        }
        std::string field = line.substr(0, tab < 19 ? tab : 19);
        if (field.compare(0, 20, current.substr(0, 20)) != 0 || run == 0) {
            place();
            current = field;
            run = 1;
        } else {
            ++run;
        }
    }
    place();
    FdTop sorted[3];
    bool printed[3] = {false, false, false};
    for (int pos = 0; pos < 3; ++pos) {
        int best = -1;
        for (int i = 0; i < 3; ++i) {
            if (!printed[i] && out[i].count > 0 && (best < 0 || out[i].count > out[best].count)) {
                best = i;
            }
        }
        if (best < 0) {
            sorted[pos] = out[0];
        } else {
            printed[best] = true;
            sorted[pos] = out[best];
        }
    }
    for (int i = 0; i < 3; ++i) {
        out[i] = sorted[i];
    }
    return ok;
}

bool ParseCount(const std::string &line, uint32_t *count)
{
    uint64_t v = 0;
    const char *end = nullptr;
    if (line.empty() || line[0] == '-' || !ParseU64(line.c_str(), &v, &end) || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *count = static_cast<uint32_t>(v);
    return true;
}
