// Numbers of server information: the parser against strtoll on the same text.
#include "vrx/comm.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    int32_t v = 0;
    bool ok = Vrx::ParseServerValue(text, v);
    // Reference: the text up to its first NUL, as strtoll reads it.
    std::string c = text.substr(0, text.find('\0'));
    size_t i = 0;
    while (i < c.size() && std::isspace(static_cast<unsigned char>(c[i])) != 0) {
        ++i;
    }
    if (i < c.size() && (c[i] == '+' || c[i] == '-')) {
        ++i;
    }
    bool digits = i < c.size() && std::isdigit(static_cast<unsigned char>(c[i])) != 0;
    errno = 0;
    long long ref = std::strtoll(c.c_str(), nullptr, 10);
    bool refOk = digits && errno != ERANGE && ref >= INT_MIN && ref <= INT_MAX;
    if (c.size() == text.size() && ok != refOk) {
        std::abort();
    }
    if (c.size() == text.size() && ok && v != ref) {
        std::abort();
    }
    return 0;
}
