// An application for the owner's tests: beats under its name every 50 ms
// and follows control files "/var/lib/hurnwell/app/<name>.<what>" under
// TORVEL_ROOT: "mute" stops the beats while it exists, "crash" kills the
// process with SIGKILL, "exit" ends it with status 0.
#include "brimsey/brimsey.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Has(const std::string &base, const char *what)
{
    struct stat st;
    return stat((base + "." + what).c_str(), &st) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return 2;
    }
    const char *root = std::getenv("TORVEL_ROOT");
    std::string base = std::string(root != nullptr ? root : "") + "/var/lib/hurnwell/app/" + argv[1];
    for (;;) {
        if (Has(base, "crash")) {
            raise(SIGKILL);
        }
        if (Has(base, "exit")) {
            return 0;
        }
        if (!Has(base, "mute")) {
            BrimseyHeartBeat(argv[1]);
        }
        usleep(50000);
    }
}
