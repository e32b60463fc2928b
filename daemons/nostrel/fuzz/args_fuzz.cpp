// The daemon's option parser over arbitrary argument vectors (NUL bytes
// split the input): it must never fault, and an accepted virtual device id
// is always in range.
#include "nostrel_args.h"

#include <cstdint>
#include <string>

#include "fuzz_argv.h"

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
    FuzzArgv a("nostrel", data, size);
    Null sink;
    nostrel::Settings s;
    (void)nostrel::ParseArgs(a.argc(), a.const_argv(), sink, s);
    return 0;
}
