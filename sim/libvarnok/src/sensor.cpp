// Sensor nodes: handles kept per process, every call journalled in the
// state tree, failures configured per device.
#include "varnok/sensor.h"
#include "varnok_internal.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

struct Node {
    uint32_t dev;
    std::string name;
};

std::mutex g_mu;
std::map<uint64_t, Node> g_nodes;
uint64_t g_next = 1;

void Journal(const std::string &line)
{
    std::string dir = varnok::StatePath("sensor");
    varnok::MakeDirs(dir);
    int fd = open((dir + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        return;
    }
    std::string l = line + "\n";
    // One write per line keeps lines whole across threads and processes.
    (void)!write(fd, l.data(), l.size());
    close(fd);
}

// The failure code configured for an operation on a device, 0 for none.
uint32_t Failure(uint32_t dev, const char *op)
{
    std::FILE *f = std::fopen(varnok::StatePath("sensor/fail/dev" + std::to_string(dev)).c_str(), "re");
    if (f == nullptr) {
        return 0;
    }
    char word[32];
    unsigned long code = 0;
    uint32_t ret = 0;
    while (std::fscanf(f, "%31s %lu", word, &code) == 2) {
        if (std::strcmp(word, op) == 0) {
            ret = static_cast<uint32_t>(code);
        }
    }
    std::fclose(f);
    return ret;
}

std::string Hex(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof(b), "0x%x", v);
    return b;
}

} // namespace

extern "C" uint32_t halSensorNodeRegister(uint32_t devId, const struct halSensorNodeCfg *cfg, uint64_t *handle)
{
    if (cfg == nullptr || handle == nullptr ||
        std::memchr(cfg->name, '\0', sizeof(cfg->name)) == nullptr || cfg->name[0] == '\0') {
        Journal("register dev=" + std::to_string(devId) + " name= ret=" + std::to_string(VARNOK_SENSOR_EINVAL));
        return VARNOK_SENSOR_EINVAL;
    }
    std::string name(cfg->name);
    uint32_t ret = Failure(devId, "register");
    uint64_t h = 0;
    if (ret == 0) {
        std::lock_guard<std::mutex> lock(g_mu);
        h = (static_cast<uint64_t>(devId) << 32) | g_next++;
        g_nodes[h] = {devId, name};
        *handle = h;
    }
    Journal("register dev=" + std::to_string(devId) + " name=" + name + " nodeType=" + Hex(cfg->nodeType) +
            " sensorType=" + Hex(cfg->sensorType) + " handle=" + std::to_string(h) + " ret=" + std::to_string(ret));
    return ret;
}

extern "C" uint32_t halSensorNodeUpdateState(uint32_t devId, uint64_t handle, int fault, uint32_t event)
{
    uint32_t ret = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_nodes.find(handle);
        if (it == g_nodes.end() || it->second.dev != devId) {
            ret = VARNOK_SENSOR_EINVAL;
        }
    }
    if (ret == 0) {
        ret = Failure(devId, "update");
    }
    Journal("update dev=" + std::to_string(devId) + " handle=" + std::to_string(handle) + " fault=" +
            std::to_string(fault) + " event=" + std::to_string(event) + " ret=" + std::to_string(ret));
    return ret;
}

extern "C" uint32_t halSensorNodeUnregister(uint32_t devId, uint64_t handle)
{
    uint32_t ret = Failure(devId, "unregister");
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_nodes.find(handle);
        if (it == g_nodes.end() || it->second.dev != devId) {
            ret = VARNOK_SENSOR_EINVAL;
        } else if (ret == 0) {
            g_nodes.erase(it);
        }
    }
    Journal("unregister dev=" + std::to_string(devId) + " handle=" + std::to_string(handle) +
            " ret=" + std::to_string(ret));
    return ret;
}
