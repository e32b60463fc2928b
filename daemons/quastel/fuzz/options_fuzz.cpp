// The daemon's option scanner over arbitrary argument vectors (NUL bytes
// split the input): never a fault, and a virtual device id is 32 or more.
#include "options.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args{"quastel"};
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(cur);
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    quastel::Options o;
    if (quastel::ParseOptions(static_cast<int>(args.size()), argv.data(), o) == quastel::Stop::None &&
        o.devId != 0 && o.devId < 32) {
        __builtin_trap();
    }
    return 0;
}
