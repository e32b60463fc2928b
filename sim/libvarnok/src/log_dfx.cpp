// Log driver debug parameters: values per device, channel type and key kept
// in state files, with results that tests inject per call.
#include "varnok/log_drv.h"
#include "varnok_internal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unistd.h>

namespace {

std::mutex g_dfxMu;

using Key = std::tuple<uint32_t, uint32_t>;  // channel type, key

std::string ValuesPath(uint32_t dev) { return varnok::StatePath("dfx/dev" + std::to_string(dev)); }
std::string ResultsPath() { return varnok::StatePath("dfx/results"); }

std::map<Key, uint64_t> LoadValues(uint32_t dev)
{
    std::map<Key, uint64_t> values;
    if (std::FILE *f = std::fopen(ValuesPath(dev).c_str(), "re")) {
        unsigned c = 0, k = 0;
        unsigned long long v = 0;
        while (std::fscanf(f, "%u %u %llu", &c, &k, &v) == 3) {
            values[Key{c, k}] = v;
        }
        std::fclose(f);
    }
    return values;
}

bool Matches(long field, uint32_t value) { return field == -1 || static_cast<uint32_t>(field) == value; }

// The injected result of a call, when one matches.
bool InjectedResult(const char *kind, uint32_t dev, uint32_t channel, uint32_t key, int *result)
{
    std::FILE *f = std::fopen(ResultsPath().c_str(), "re");
    if (f == nullptr) {
        return false;
    }
    char k[8];
    long d = 0, c = 0, y = 0;
    int r = 0;
    bool found = false;
    while (std::fscanf(f, "%7s %ld %ld %ld %d", k, &d, &c, &y, &r) == 5) {
        if (std::strcmp(k, kind) == 0 && Matches(d, dev) && Matches(c, channel) && Matches(y, key)) {
            *result = r;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

bool AppendLine(const std::string &path, const std::string &line)
{
    if (!varnok::MakeDirs(varnok::StatePath("dfx"))) {
        return false;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}

} // namespace

extern "C" int log_set_dfx_param(uint32_t deviceId, uint32_t channelType, uint32_t key, uint64_t value)
{
    std::lock_guard<std::mutex> lock(g_dfxMu);
    int injected = 0;
    if (InjectedResult("set", deviceId, channelType, key, &injected)) {
        return injected;
    }
    if (deviceId >= 1024) {
        return -3;
    }
    std::map<Key, uint64_t> values = LoadValues(deviceId);
    values[Key{channelType, key}] = value;
    if (!varnok::MakeDirs(varnok::StatePath("dfx"))) {
        return -1;
    }
    std::string path = ValuesPath(deviceId);
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        return -1;
    }
    std::string text;
    for (const auto &kv : values) {
        text += std::to_string(std::get<0>(kv.first)) + " " + std::to_string(std::get<1>(kv.first)) + " " +
                std::to_string(kv.second) + "\n";
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

extern "C" int log_get_dfx_param(uint32_t deviceId, uint32_t channelType, uint32_t key, uint64_t *value)
{
    if (value == nullptr) {
        return -3;
    }
    std::lock_guard<std::mutex> lock(g_dfxMu);
    int injected = 0;
    if (InjectedResult("get", deviceId, channelType, key, &injected)) {
        return injected;
    }
    if (deviceId >= 1024) {
        return -3;
    }
    std::map<Key, uint64_t> values = LoadValues(deviceId);
    auto it = values.find(Key{channelType, key});
    *value = it == values.end() ? 0 : it->second;
    return 0;
}

extern "C" int log_dfx_sim_inject(const char *kind, int deviceId, int channelType, int key, int result)
{
    if (kind == nullptr || (std::strcmp(kind, "set") != 0 && std::strcmp(kind, "get") != 0)) {
        return -3;
    }
    std::lock_guard<std::mutex> lock(g_dfxMu);
    char line[96];
    std::snprintf(line, sizeof(line), "%s %d %d %d %d\n", kind, deviceId, channelType, key, result);
    return AppendLine(ResultsPath(), line) ? 0 : -1;
}

extern "C" void log_dfx_sim_reset(void)
{
    std::lock_guard<std::mutex> lock(g_dfxMu);
    unlink(ResultsPath().c_str());
    for (uint32_t d = 0; d < 64; ++d) {
        unlink(ValuesPath(d).c_str());
    }
}
