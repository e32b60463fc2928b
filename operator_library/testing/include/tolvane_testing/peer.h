// Timing a peer implementation from a benchmark program: runs
// /usr/bin/python3 with a reference script and reads the seconds per call it
// prints, so a benchmark can print its ratio to the peer measured in the same
// invocation on the same machine state.
#ifndef TOLVANE_TESTING_PEER_H
#define TOLVANE_TESTING_PEER_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvane_testing {

// Seconds per call of `benchCase` in `script` with `threads` threads, or a
// negative value when the script (or its Python package) is not available.
// Arguments are fixed by the benchmark program, never taken from outside.
inline double PeerSeconds(const std::string &script, const std::string &benchCase, int threads)
{
    const std::string cmd = "/usr/bin/python3 '" + script + "' " + benchCase + " " + std::to_string(threads) +
                            " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return -1.0;
    }
    char line[128] = {};
    const bool got = std::fgets(line, sizeof(line), p) != nullptr;
    const int rc = pclose(p);
    if (!got || rc != 0) {
        return -1.0;
    }
    return std::strtod(line, nullptr);
}

// The thread count the sharder pool of this process uses (POLLEX_THREADS,
// else all hardware threads).
inline int PoolThreads(int hardware)
{
    if (const char *env = std::getenv("POLLEX_THREADS")) {
        const long v = std::strtol(env, nullptr, 10);
        if (v > 0 && v <= 256) {
            return static_cast<int>(v);
        }
    }
    return hardware > 0 ? hardware : 1;
}

} // namespace tolvane_testing

#endif // TOLVANE_TESTING_PEER_H
