// The daemon's option scanner over arbitrary argument vectors (NUL bytes
// split the input): never a fault, and a virtual device id is 32 or more.
#include "options.h"

#include <cstdint>
#include <string>

#include "fuzz_argv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzArgv a("quastel", data, size);
    quastel::Options o;
    if (quastel::ParseOptions(a.argc(), a.argv(), o) == quastel::Stop::None &&
        o.devId != 0 && o.devId < 32) {
        __builtin_trap();
    }
    return 0;
}
