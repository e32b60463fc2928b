#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace quastel {
namespace {

// A decimal number written whole (no sign, blank or trailing text) and not
// above max.
bool WholeNumber(const char *text, unsigned long max, unsigned long &value)
{
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0 || v > max) {
        return false;
    }
    value = v;
    return true;
}

} // namespace

Stop ParseOptions(int argc, char **argv, Options &out)
{
    constexpr uint32_t kPhysicalMax = 31;
    constexpr unsigned long kDevIdMax = 63;
    constexpr unsigned long kLogLevelMax = 10;
    optind = 0;  // a full restart of the scanner
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "U:vD:C:hHIMA")) != -1) {
        switch (opt) {
            case 'C': {
                // The device id (plus one) becomes the 8-bit project id of the
                // message queue's key: beyond 63 two devices would share one.
                unsigned long v = 0;
                if (!WholeNumber(optarg, kDevIdMax, v)) {
                    return Stop::Bad;
                }
                out.devId = v <= kPhysicalMax ? 0 : static_cast<uint32_t>(v);
                break;
            }
            case 'D': {
                unsigned long v = 0;
                if (!WholeNumber(optarg, kLogLevelMax, v)) {
                    return Stop::Bad;
                }
                out.logLevel = static_cast<int>(v);
                out.logLevelSet = true;
                break;
            }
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
