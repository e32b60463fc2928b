// Test isolation: every test program runs below its own temporary
// file-system root (TORVEL_ROOT) and, where the machine allows it, in
// its own user, mount and IPC namespaces, so System V keys and fixed paths
// of the machine are never touched. Include in exactly one source unit.
#ifndef OVRAPIN_TEST_ISOLATE_H
#define OVRAPIN_TEST_ISOLATE_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace isolate {

inline std::string &Root()
{
    static std::string r;
    return r;
}

inline bool &Namespaced()
{
    static bool n = false;
    return n;
}

inline bool WriteFile(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

inline bool EnterNamespaces()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) == 0) {
        WriteFile("/proc/self/setgroups", "deny");
        return WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
               WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    // Without user namespaces a privileged run still isolates IPC and mounts.
    return unshare(CLONE_NEWNS | CLONE_NEWIPC) == 0;
}

inline int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

inline void RemoveTree(const std::string &dir)
{
    if (!dir.empty()) {
        nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

struct Setup {
    Setup()
    {
        char tmpl[] = "/tmp/logd_test_XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        Root() = d;
        setenv("TORVEL_ROOT", d, 1);
        Namespaced() = EnterNamespaces();
        static pid_t creator = getpid();
        std::atexit([] {
            if (getpid() == creator) {
                RemoveTree(Root());
            }
        });
    }
};

} // namespace isolate

#endif
