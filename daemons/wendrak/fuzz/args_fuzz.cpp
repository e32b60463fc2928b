// The launcher's option parser over arbitrary argument vectors: NUL bytes
// split the input into arguments; a parse must never fault, and an accepted
// one gives a summary.
#include "args_parser.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args{"wendrak"};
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
    AicpuSchedule::ArgsParser p;
    if (p.ParseArgs(static_cast<int>(argv.size()), argv.data())) {
        (void)p.GetParaParsedStr();
        if (p.GetDeviceId() > 63 || p.GetVfId() > 16 || p.GetHostPid() <= 0 || p.GetAicpuPid() <= 0) {
            __builtin_trap();
        }
    }
    return 0;
}
