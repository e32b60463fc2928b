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
#include <dirent.h>
#include <sched.h>
#include <string>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>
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

// Removes the entry name of the open directory parent (path is its full
// name) and everything below it, never following a link, and goes on past
// what cannot be removed so that one entry never keeps the rest. A file
// system mounted below (a test that stopped before unmounting its own) is
// detached, never descended into; a directory left without permissions is
// opened up first.
inline void RemoveAt(int parent, const char *name, const std::string &path, dev_t parentDev)
{
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) {
        return;
    }
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    if (st.st_dev != parentDev) {
        umount2(path.c_str(), MNT_DETACH);
        if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != parentDev) {
            return;
        }
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && fchmodat(parent, name, 0700, 0) == 0) {
        fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd >= 0) {
        if ((st.st_mode & S_IRWXU) != S_IRWXU) {
            fchmod(fd, st.st_mode | S_IRWXU);
        }
        DIR *d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
        } else {
            // A program still writing below (a child not yet gone) can
            // refill the directory while it is emptied: a few passes.
            for (int pass = 0; pass < 3; ++pass) {
                std::vector<std::string> names;
                rewinddir(d);
                while (struct dirent *e = readdir(d)) {
                    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                        names.emplace_back(e->d_name);
                    }
                }
                for (const std::string &n : names) {
                    RemoveAt(dirfd(d), n.c_str(), path + "/" + n, st.st_dev);
                }
                if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno != ENOTEMPTY) {
                    break;
                }
            }
            closedir(d);
            return;
        }
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

inline void RemoveTree(const std::string &dir)
{
    if (dir.empty()) {
        return;
    }
    size_t slash = dir.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    struct stat pst;
    int pfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0 || fstat(pfd, &pst) != 0) {
        if (pfd >= 0) {
            close(pfd);
        }
        return;
    }
    RemoveAt(pfd, name.c_str(), dir, pst.st_dev);
    close(pfd);
}

// A new directory "<prefix>XXXXXX" for a program that needs scratch files
// but no root of its own (a benchmark), removed like the root when the
// process that made it ends normally (never by a child it forked). Empty
// when it cannot be made.
inline std::string ProgramTempDir(const std::string &prefix)
{
    static std::vector<std::string> dirs;
    static pid_t creator = getpid();
    std::string tmpl = prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        return std::string();
    }
    if (dirs.empty()) {
        std::atexit([] {
            if (getpid() == creator) {
                for (const std::string &d : dirs) {
                    RemoveTree(d);
                }
            }
        });
    }
    dirs.push_back(tmpl);
    return tmpl;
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
