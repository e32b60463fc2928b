#include "layout.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

#include "scan_pages/scan_pages.h"

namespace scan_pages {

namespace {

bool Number(const std::string &s, uint64_t *v)
{
    if (s.empty() || s[0] == '-') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *v = n;
    return true;
}

// Request fields: {offset, width in bytes, first bit, number of bits}.
struct Field {
    unsigned offset;
    unsigned bytes;
    unsigned bit;
    unsigned bits;
};
const Field kFields[] = {
    {0, 1, 34, 4}, {1, 1, 33, 1}, {2, 1, 31, 2}, {3, 1, 26, 4}, {4, 1, 30, 1},
    {5, 1, 22, 2}, {6, 1, 24, 2}, {8, 4, 7, 15}, {12, 4, 0, 7},
};

} // namespace

int ErrnoByName(const std::string &name)
{
    if (name == "EAGAIN") return EAGAIN;
    if (name == "ENOMEM") return ENOMEM;
    if (name == "EBUSY") return EBUSY;
    if (name == "EINVAL") return EINVAL;
    if (name == "EHWPOISON") return EHWPOISON;
    if (name == "EIO") return EIO;
    return 0;
}

bool ParseLayout(const std::string &text, ModelLayout *out)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, a, b;
        words >> kind >> a >> b;
        uint64_t v = 0;
        if (kind.empty() || kind[0] == '#' || kind == "zone" || kind == "buddy" || kind == "hugetlb") {
            continue;  // zones and blocks live in the generated proc files
        }
        if (kind == "memory" && !a.empty()) {
            out->memory = a;
        } else if (kind == "base" && Number(a, &v)) {
            out->base = v;
        } else if (kind == "size" && Number(a, &v)) {
            out->size = v;
        } else if (kind == "fail" && Number(a, &v) && ErrnoByName(b) != 0) {
            out->failures.push_back({v, ErrnoByName(b)});
        } else if (kind == "poison" && Number(a, &v)) {
            uint64_t code = 4;
            if (!b.empty() && !Number(b, &code)) {
                return false;
            }
            out->poisons.push_back({v & ~0xFFFULL, static_cast<int>(code)});
        } else {
            return false;
        }
    }
    return !out->memory.empty() && out->size != 0;
}

std::string RootDir()
{
    const char *r = getenv("TORVEL_ROOT");
    std::string s = (r != nullptr && r[0] != '\0') ? r : "/";
    while (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

uint64_t RequestValue(const uint8_t request[24])
{
    uint64_t value = 0;
    for (const Field &f : kFields) {
        uint64_t field = 0;
        if (f.bytes == 1) {
            field = request[f.offset];
        } else {
            uint32_t w = 0;
            memcpy(&w, request + f.offset, sizeof(w));
            field = w;
        }
        value |= (field & ((1ULL << f.bits) - 1)) << f.bit;
    }
    return value;
}

void CutRequest(uint64_t value, uint8_t request[24])
{
    memset(request, 0, 24);
    for (const Field &f : kFields) {
        uint64_t field = (value >> f.bit) & ((1ULL << f.bits) - 1);
        if (f.bytes == 1) {
            request[f.offset] = static_cast<uint8_t>(field);
        } else {
            uint32_t w = static_cast<uint32_t>(field);
            memcpy(request + f.offset, &w, sizeof(w));
        }
    }
}

} // namespace scan_pages

extern "C" uint64_t scan_pages_request_value(const uint8_t request[24])
{
    return scan_pages::RequestValue(request);
}
