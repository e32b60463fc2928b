// Resource-manager client over marker files. The manager counts as ready
// unless "/var/run/iam/not_ready" exists (tests create it to drive the
// daemons' failure path); registrations are files "/var/run/iam/<pid>".
#include "drassil/iam.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

} // namespace

extern "C" int IAMInitProc(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string dir = IamDir();
    std::string parent = Root() + "/var/run";
    mkdir((Root() + "/var").c_str(), 0755);
    mkdir(parent.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    int fd = open(PidFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    size_t len = std::strlen(name);
    ssize_t w = write(fd, name, len);
    close(fd);
    return w == static_cast<ssize_t>(len) ? 0 : -1;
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
