// Device status reports journalled in the state tree, with a countdown of
// injected failures; the driver module name table.
#include "varnok/dev_status.h"
#include "varnok_internal.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {
// Held for a whole report, so two threads cannot both read the same countdown value before either
// has written it back.
std::mutex g_mu;
} // namespace

extern "C" int drvUpdateDeviceStatus(uint32_t devId, uint32_t status)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::string dir = varnok::StatePath("devstatus");
    varnok::MakeDirs(dir);
    int result = 0;
    std::string fail = dir + "/fail";
    if (std::FILE *f = std::fopen(fail.c_str(), "re")) {
        int count = 0;
        int code = 0;
        bool got = std::fscanf(f, "%d %d", &count, &code) == 2;
        std::fclose(f);
        // With "2 -5" in the file, this call and the next return -5 and the file ends at "0 -5";
        // from then on the count test fails and reports give 0 again.
        if (got && count > 0) {
            result = code;
            if (std::FILE *w = std::fopen(fail.c_str(), "we")) {
                std::fprintf(w, "%d %d\n", count - 1, code);
                std::fclose(w);
            }
        }
    }
    // The line is written for injected failures too, and a journal that cannot be opened leaves
    // the result as it is.
    int fd = open((dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) {
        std::string line = std::to_string(devId) + " " + std::to_string(status) + " -> " + std::to_string(result) + "\n";
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
    return result;
}

extern "C" const char *drv_log_get_module_str(int module)
{
    static const char *const kNames[] = {"HDC", "DEVMM", "TSDRV", "PCIE", "DEVMNG", "DMP", "LOG", "SVM"};
    // The bound follows the table: 7 gives "SVM", 8 gives "UNKNOWN". A name's position is its
    // module number, so new names go at the end.
    if (module < 0 || module >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
        return "UNKNOWN";
    }
    return kNames[module];
}
