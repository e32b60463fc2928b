// Host physical-machine flag per device, from the device model file.
#include "varnok/host_flag.h"
#include "varnok_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int drvGetHostPhyMachFlag(uint32_t devId, uint32_t *flag)
{
    if (flag == nullptr) {
        return -3;
    }
    std::FILE *f = std::fopen((varnok::Root() + "/etc/varnok/host_phy_mach").c_str(), "re");
    if (f == nullptr) {
        return VARNOK_HOST_FLAG_NO_DEVICE;
    }
    int result = VARNOK_HOST_FLAG_NO_DEVICE;
    char line[128];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        char word[32] = {0};
        unsigned long dev = 0;
        char value[32] = {0};
        int n = std::sscanf(line, "%lu %31s %31s", &dev, word, value);
        if (n < 2 || dev != devId) {
            continue;
        }
        if (std::strcmp(word, "fail") == 0) {
            result = (n == 3) ? static_cast<int>(std::strtol(value, nullptr, 0)) : -1;
        } else {
            char *end = nullptr;
            unsigned long v = std::strtoul(word, &end, 0);
            if (end == word || *end != '\0') {
                continue;
            }
            *flag = static_cast<uint32_t>(v);
            result = 0;
        }
        break;
    }
    std::fclose(f);
    return result;
}
