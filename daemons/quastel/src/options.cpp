#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace quastel {

Stop ParseOptions(int argc, char **argv, Options &out)
{
    constexpr uint32_t kPhysicalMax = 31;
    optind = 0;  // a full restart of the scanner
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "U:vD:C:hHIMA")) != -1) {
        switch (opt) {
            case 'C': {
                char *end = nullptr;
                errno = 0;
                unsigned long v = std::strtoul(optarg, &end, 10);
                if (end == optarg || *end != '\0' || errno != 0 || v > UINT32_MAX) {
                    return Stop::Bad;
                }
                out.devId = v <= kPhysicalMax ? 0 : static_cast<uint32_t>(v);
                break;
            }
            case 'D':
                out.logLevel = std::atoi(optarg);
                out.logLevelSet = true;
                break;
            case 'U': out.udp = true; break;
            case 'M': out.channelMode = 0; break;
            case 'I':
            case 'A': break;
            case 'v': return Stop::Version;
            case 'h':
            case 'H': return Stop::Usage;
            default: return Stop::Bad;
        }
    }
    return Stop::None;
}

} // namespace quastel
