// Command line of the management-protocol daemon.
#ifndef QUASTEL_OPTIONS_H
#define QUASTEL_OPTIONS_H

#include <cstdint>

namespace quastel {

enum class Stop { None, Version, Usage, Bad };

struct Options {
    uint32_t devId = 0;     // 0 for the physical device, 32 to 63 a virtual one
    int channelMode = 2;    // 0 with -M: no host-device channels
    bool udp = false;       // -U: the local datagram service socket
    bool logLevelSet = false;
    int logLevel = 0;       // -D, 0 to 10
};

// Parses argv with the option string "U:vD:C:hHIMA"; anything but Stop::None
// means the program stops with status 255. Restartable (tests, fuzzing).
Stop ParseOptions(int argc, char **argv, Options &out);

} // namespace quastel

#endif
