// Resource-manager client over marker files. The manager counts as ready
// unless "/var/run/iam/not_ready" exists (tests create it to drive the
// daemons' failure path); registrations are files "/var/run/iam/<pid>".
#include "drassil/iam.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The one place this library reads the file-system root.
std::string Root()
{
    const char *r = std::getenv("TORVEL_ROOT");
    std::string s = (r != nullptr && r[0] != '\0') ? r : "/";
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s == "/" ? std::string() : s;
}

std::string IamDir() { return Root() + "/var/run/iam"; }

std::string PidFile() { return IamDir() + "/" + std::to_string(getpid()); }

// The root as IAMInitProc reads it: filled once, then only read, so the
// child of a fork finds it without allocating or locking.
constexpr size_t kPathMax = 4096;
char g_root[kPathMax];
std::atomic<bool> g_rootReady{false};

void CacheRoot()
{
    if (g_rootReady.load(std::memory_order_acquire)) {
        return;
    }
    // Threads starting processes at once fill it one at a time.
    static std::mutex fill;
    std::lock_guard<std::mutex> lock(fill);
    if (g_rootReady.load(std::memory_order_acquire)) {
        return;
    }
    std::string r = Root();
    if (r.size() + 64 >= kPathMax) {
        r.clear();
    }
    std::memcpy(g_root, r.c_str(), r.size() + 1);
    g_rootReady.store(true, std::memory_order_release);
}

// A bounded text builder on a stack buffer.
struct Text {
    char buf[kPathMax + 512];
    size_t len = 0;
    Text &Add(const char *s)
    {
        while (s != nullptr && *s != '\0' && len + 1 < sizeof(buf)) {
            buf[len++] = *s++;
        }
        buf[len] = '\0';
        return *this;
    }
    Text &AddNum(long v)
    {
        char d[24];
        size_t n = 0;
        unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            d[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) {
            Add("-");
        }
        while (n > 0 && len + 1 < sizeof(buf)) {
            buf[len++] = d[--n];
        }
        buf[len] = '\0';
        return *this;
    }
};

} // namespace

extern "C" void IAMPrepare(void) { CacheRoot(); }

extern "C" int IAMInitProc(const AppConfig *cfg)
{
    CacheRoot();
    if (cfg == nullptr || cfg->name == nullptr || cfg->name[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    Text var, run, dir;
    var.Add(g_root).Add("/var");
    run.Add(g_root).Add("/var/run");
    dir.Add(g_root).Add("/var/run/iam");
    mkdir(var.buf, 0755);
    mkdir(run.buf, 0755);
    mkdir(dir.buf, 0755);
    long pid = static_cast<long>(getpid());

    Text journal;
    journal.Add(dir.buf).Add("/journal");
    Text line;
    line.AddNum(pid).Add(" ").Add(cfg->name).Add(" ").Add(cfg->path != nullptr ? cfg->path : "").Add("\n");
    int jfd = open(journal.buf, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (jfd >= 0) {
        ssize_t ignored = write(jfd, line.buf, line.len);
        (void)ignored;
        close(jfd);
    }

    Text fail;
    fail.Add(dir.buf).Add("/init_fail");
    struct stat st;
    if (lstat(fail.buf, &st) == 0) {
        errno = EACCES;
        return -1;
    }
    Text pidFile;
    pidFile.Add(dir.buf).Add("/").AddNum(pid);
    int fd = open(pidFile.buf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    size_t len = std::strlen(cfg->name);
    ssize_t w = write(fd, cfg->name, len);
    int e = errno;
    close(fd);
    if (w != static_cast<ssize_t>(len)) {
        errno = w < 0 ? e : EIO;
        return -1;
    }
    return 0;
}

extern "C" int IAMResMgrReady(void)
{
    struct stat st;
    if (lstat((IamDir() + "/not_ready").c_str(), &st) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

extern "C" int IAMRetrieveService(void)
{
    if (unlink(PidFile().c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    return 0;
}
