#pragma once
// The machine's own numbering of a process two pid namespaces deep: the
// NSpid line of a child started by `unshare --pid --fork` twice (inside a
// user namespace of its own), outermost number first. Empty when the
// machine does not allow it. Tests build the same chain in the layer and
// compare the numbers.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include <sys/types.h>

inline std::vector<pid_t> sim_host_nested_unshare_nspid()
{
    std::vector<pid_t> out;
    FILE *f = popen("unshare --user --map-root-user --pid --fork unshare --pid --fork cat /proc/self/status "
                    "2>/dev/null",
                    "r");
    if (!f)
        return out;
    char line[512];
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, "NSpid:", 6) == 0) {
            std::istringstream in(line + 6);
            pid_t n;
            while (in >> n)
                out.push_back(n);
        }
    if (pclose(f) != 0 || out.size() != 3)
        out.clear();
    return out;
}
