// The daemon's option parser over arbitrary argument vectors (NUL bytes
// split the input): it must never fault, and an accepted virtual device id
// is always in range.
#include "nostrel_args.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {
struct Null : nostrel::Sink {
    void VfId(uint32_t id) override
    {
        if (id < 32 || id > 63) {
            __builtin_trap();
        }
    }
    void SchedPolicy(uint32_t) override {}
    void QsEnable(uint32_t) override {}
    void Line(int, const char *, int, const std::string &) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args{"nostrel"};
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
    std::vector<const char *> argv;
    for (const std::string &a : args) {
        argv.push_back(a.c_str());
    }
    Null sink;
    nostrel::Settings s;
    (void)nostrel::ParseArgs(static_cast<int>(argv.size()), argv.data(), sink, s);
    return 0;
}
