// The launcher's option parser over arbitrary argument vectors: NUL bytes
// split the input into arguments; a parse must never fault, and an accepted
// one gives a summary.
#include "args_parser.h"

#include <cstdint>
#include <string>

#include "fuzz_argv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzArgv a("wendrak", data, size);
    AicpuSchedule::ArgsParser p;
    if (p.ParseArgs(a.argc(), a.const_argv())) {
        (void)p.GetParaParsedStr();
        if (p.GetDeviceId() > 63 || p.GetVfId() > 16 || p.GetHostPid() <= 0 || p.GetAicpuPid() <= 0) {
            __builtin_trap();
        }
    }
    return 0;
}
