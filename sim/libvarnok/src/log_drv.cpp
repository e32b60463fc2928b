// Log driver: ring memory as shared file mappings, firmware log reads from
// per-device text files, and firmware levels recorded per channel.
#include "varnok/log_drv.h"
#include "varnok_internal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kMaxRegion = 256u * 1024u * 1024u;
constexpr uint32_t kFwHead = 12;

std::mutex g_mu;
std::map<int, off_t> g_fwOffset;  // read position per device in its firmware file

std::string Dev(int d) { return "dev" + std::to_string(d); }

bool ValidDevice(int d) { return d >= 0 && d < 1024; }

// One line of a firmware file from the saved position; false when none is
// complete yet.
bool NextFwLine(int deviceId, std::string *line)
{
    std::string path = varnok::StatePath("fwlog/" + Dev(deviceId));
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    off_t pos = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        pos = g_fwOffset[deviceId];
    }
    char buf[4096];
    ssize_t n = pread(fd, buf, sizeof(buf), pos);
    close(fd);
    if (n <= 0) {
        return false;
    }
    const char *nl = static_cast<const char *>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    size_t take = 0;
    if (nl == nullptr) {
        if (n < static_cast<ssize_t>(sizeof(buf))) {
            return false;  // the line is still being written
        }
        take = sizeof(buf);  // an over-long line is cut into pieces
        line->assign(buf, take);
    } else {
        take = static_cast<size_t>(nl - buf) + 1;
        line->assign(buf, take - 1);
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_fwOffset[deviceId] = pos + static_cast<off_t>(take);
    return true;
}

} // namespace

extern "C" int log_get_channel_type(int deviceId, int *types, int *count, int max)
{
    if (!ValidDevice(deviceId) || types == nullptr || count == nullptr || max <= 0) {
        return -3;
    }
    std::vector<int> list;
    std::FILE *f = std::fopen(varnok::StatePath("channels/" + Dev(deviceId)).c_str(), "re");
    if (f != nullptr) {
        int v = 0;
        while (std::fscanf(f, "%d", &v) == 1) {
            list.push_back(v);
        }
        std::fclose(f);
    } else {
        list = {0, 10, 30, 31, 32, 33, 37, 38, 39, 41};
    }
    int n = 0;
    for (int t : list) {
        if (n >= max) {
            break;
        }
        types[n++] = t;
    }
    *count = n;
    return 0;
}

extern "C" int log_set_level(int deviceId, int channelType, int level)
{
    if (!ValidDevice(deviceId) || channelType < 0 || level < 0 || level > 4) {
        return -3;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    std::string dir = varnok::StatePath("level");
    if (!varnok::MakeDirs(dir)) {
        return -1;
    }
    std::string path = dir + "/" + Dev(deviceId);
    std::map<int, int> levels;
    if (std::FILE *f = std::fopen(path.c_str(), "re")) {
        int c = 0, l = 0;
        while (std::fscanf(f, "%d %d", &c, &l) == 2) {
            levels[c] = l;
        }
        std::fclose(f);
    }
    levels[channelType] = level;
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        return -1;
    }
    std::string text;
    for (const auto &kv : levels) {
        text += std::to_string(kv.first) + " " + std::to_string(kv.second) + "\n";
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

extern "C" int log_read(int deviceId, char *buf, uint32_t *size, int timeoutMs)
{
    if (!ValidDevice(deviceId) || buf == nullptr || size == nullptr || *size <= kFwHead) {
        return -3;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    std::string line;
    while (!NextFwLine(deviceId, &line)) {
        if (std::chrono::steady_clock::now() >= until) {
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    uint32_t room = *size - kFwHead;
    uint32_t len = line.size() < room ? static_cast<uint32_t>(line.size()) : room;
    std::memset(buf, 0, kFwHead);
    std::memcpy(buf + 8, &len, sizeof(len));
    std::memcpy(buf + kFwHead, line.data(), len);
    *size = kFwHead + len;
    return 0;
}

extern "C" void *log_type_alloc_mem(int deviceId, int type, uint32_t *size)
{
    if (!ValidDevice(deviceId) || type < 0 || type > 6 || size == nullptr || *size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    // The driver's log memory is limited: a larger request gets what there is.
    if (*size > kMaxRegion) {
        *size = kMaxRegion;
    }
    std::string dir = varnok::StatePath("logmem");
    if (!varnok::MakeDirs(dir)) {
        return nullptr;
    }
    std::string path = dir + "/" + Dev(deviceId) + "_type" + std::to_string(type);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // A region of another size is a different layout: start it afresh.
    if (st.st_size != static_cast<off_t>(*size)) {
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(*size)) != 0) {
            close(fd);
            return nullptr;
        }
    }
    void *mem = mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return mem == MAP_FAILED ? nullptr : mem;
}

extern "C" void log_type_free_mem(void *mem, uint32_t size)
{
    if (mem != nullptr && size != 0) {
        munmap(mem, size);
    }
}
