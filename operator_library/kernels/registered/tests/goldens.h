// Reading the committed golden file: one case per line, fields separated by
// spaces, tensors as little-endian hex ("-" for none).
#ifndef TOLVANE_REGISTERED_TESTS_GOLDENS_H
#define TOLVANE_REGISTERED_TESTS_GOLDENS_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace registered_test {

inline std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep)) {
        out.push_back(item);
    }
    return out;
}

inline std::vector<int64_t> Ints(const std::string &s)
{
    std::vector<int64_t> out;
    for (const std::string &v : Split(s, ',')) {
        out.push_back(std::stoll(v));
    }
    return out;
}

inline std::vector<uint8_t> FromHex(const std::string &hex)
{
    std::vector<uint8_t> out;
    if (hex == "-") {
        return out;
    }
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string ToHex(const void *data, size_t n)
{
    static const char *digits = "0123456789abcdef";
    const auto *p = static_cast<const uint8_t *>(data);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return n == 0 ? "-" : s;
}

// The lines of the golden file whose first field is `tag`, split in fields.
inline std::vector<std::vector<std::string>> GoldenLines(const std::string &tag)
{
    std::vector<std::vector<std::string>> out;
    std::ifstream in(REGISTERED_GOLDENS);
    std::string line;
    while (std::getline(in, line)) {
        auto fields = Split(line, ' ');
        if (!fields.empty() && fields[0] == tag) {
            out.push_back(fields);
        }
    }
    return out;
}

} // namespace registered_test

#endif
