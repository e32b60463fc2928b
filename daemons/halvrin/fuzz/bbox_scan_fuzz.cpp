// The start-up scan over arbitrary history lines, DONE contents and store
// paths: the input is split at the first two NUL bytes into history.log,
// a dump's DONE file and a path to parse.
#include "bbox.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace {
void Write(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool init = [] {
        dlog_setlevel(-1, DLOG_NULL, 0);
        return true;
    }();
    (void)init;
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t a = in.find('\0');
    size_t b = a == std::string::npos ? std::string::npos : in.find('\0', a + 1);
    std::string hist = in.substr(0, a);
    std::string done = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    std::string path = b == std::string::npos ? "" : in.substr(b + 1);

    const char *rootEnv = getenv("TORVEL_ROOT");
    std::string root = std::string(rootEnv != nullptr ? rootEnv : "/tmp") + "/scanstore";
    mmRmdir(root.c_str());
    mkdir(root.c_str(), 0700);
    mkdir((root + "/device-1").c_str(), 0700);
    const std::string stamp = "20231114221320-000000007";
    mkdir((root + "/device-1/" + stamp).c_str(), 0700);
    Write(root + "/device-1/history.log", hist);
    Write(root + "/device-1/" + stamp + "/DONE", done);

    BboxDevMgrInit();
    BboxDevSetPresent(0, 1);
    BboxSetStoreRoot(root.c_str());
    BboxSpaceInit(0xA00000);
    BboxLogListsInit();
    if (BboxLogScanInit() != 0) {
        std::abort();
    }
    if (BboxSpaceUsed(0) > 0xA00000) {
        std::abort();
    }
    int state = -1;
    if (BboxDoneFileRead((root + "/device-1/" + stamp).c_str(), &state) == 0 && (state < 0 || state > 3)) {
        std::abort();
    }
    uint32_t phy = 0;
    const char *st = nullptr;
    if (BboxParseDumpPath(path.c_str(), &phy, &st) != nullptr && (phy >= 64 || st == nullptr)) {
        std::abort();
    }
    BboxLogListsDestroy();
    BboxDevMgrDeinit();
    return 0;
}
