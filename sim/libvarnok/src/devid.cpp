// Device ids from the device model file.
#include "varnok/devid.h"
#include "varnok_internal.h"

#include <cstdio>
#include <vector>

namespace {

struct Dev {
    uint32_t local;
    uint32_t host;
};

// Reads the file anew on each call, so an edit shows in the next query. Without the file there is
// one device, local 0 and host 0; a file with no usable line gives an empty list instead.
std::vector<Dev> LoadDevices()
{
    std::vector<Dev> devs;
    std::FILE *f = std::fopen((varnok::Root() + "/etc/varnok/devices").c_str(), "re");
    if (f == nullptr) {
        devs.push_back({0, 0});
        return devs;
    }
    unsigned long l = 0, h = 0;
    char line[128];
    while (std::fgets(line, sizeof(line), f) != nullptr && devs.size() < VARNOK_MAX_DEVICES) {
        // The host id is optional: "3 7" gives local 3 and host 7, "3" alone gives 3 for both. A
        // line that does not start with a number yields no match and is skipped.
        int n = std::sscanf(line, "%lu %lu", &l, &h);
        if (n >= 1 && l < 1024) {
            devs.push_back({static_cast<uint32_t>(l), static_cast<uint32_t>(n == 2 ? h : l)});
        }
    }
    std::fclose(f);
    return devs;
}

} // namespace

extern "C" int drvGetDevNum(uint32_t *num)
{
    if (num == nullptr) {
        return -3;
    }
    *num = static_cast<uint32_t>(LoadDevices().size());
    return 0;
}

extern "C" int drvGetDeviceLocalIDs(uint32_t *ids, uint32_t count, uint32_t *got)
{
    if (ids == nullptr || got == nullptr) {
        return -3;
    }
    std::vector<Dev> devs = LoadDevices();
    uint32_t n = 0;
    for (const Dev &d : devs) {
        // A short array is no error: the list is cut at count entries and the number written is
        // reported.
        if (n >= count) {
            break;
        }
        ids[n++] = d.local;
    }
    *got = n;
    return 0;
}

extern "C" int drvGetDevIDByLocalDevID(uint32_t localId, uint32_t *hostId)
{
    if (hostId == nullptr) {
        return -3;
    }
    // The first entry with this local id wins if the file repeats it. For an unknown id the output
    // is left untouched.
    for (const Dev &d : LoadDevices()) {
        if (d.local == localId) {
            *hostId = d.host;
            return 0;
        }
    }
    return -1;
}

// The log driver lists the same devices by local id.
extern "C" int log_get_device_id(int *ids, int *count, int max)
{
    // A max of 0 is refused here, while drvGetDeviceLocalIDs accepts a count of 0 and reports
    // none.
    if (ids == nullptr || count == nullptr || max <= 0) {
        return -3;
    }
    std::vector<Dev> devs = LoadDevices();
    int n = 0;
    for (const Dev &d : devs) {
        if (n >= max) {
            break;
        }
        ids[n++] = static_cast<int>(d.local);
    }
    *count = n;
    return 0;
}
