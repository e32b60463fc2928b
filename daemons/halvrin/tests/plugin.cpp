// Test plug-ins of the CPU self-test: CpuDetectStart answers with its
// argument and records each call under the test root; the broken variant
// (HALVRIN_PLUGIN_BROKEN) lacks CpuDetectStop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
void Record(const std::string &what)
{
    const char *root = std::getenv("TORVEL_ROOT");
    if (root == nullptr) {
        return;
    }
    if (std::FILE *f = std::fopen((std::string(root) + "/plugin.log").c_str(), "a")) {
        std::fprintf(f, "%s\n", what.c_str());
        std::fclose(f);
    }
}
} // namespace

extern "C" int CpuDetectStart(uint32_t arg)
{
    Record("start " + std::to_string(arg));
    return static_cast<int>(arg);
}

#ifndef HALVRIN_PLUGIN_BROKEN
extern "C" void CpuDetectStop()
{
    Record("stop");
}
#endif
