// Test support for real children: the probe program, its report, reaping
// with a bound, and an isolated run as root with users of our own.
#ifndef FELKIRN_PROC_UTIL_H
#define FELKIRN_PROC_UTIL_H

#include "app_info.h"
#include "isolate.h"
#include "process_state.h"
#include "test_root.h"

#include <fcntl.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace felkirn_test {

// The users the tests start children as; present only in an isolated run.
constexpr uint32_t kUser = 1500;        // groups 1500, 1501, 1502
constexpr uint32_t kBigUser = 1600;     // 131 groups
constexpr uint32_t kUnknownUser = 4000; // in no user database

struct Isolation {
    bool root = false;
    bool users = false;
    std::string reason;
};

inline Isolation &Isolated()
{
    static Isolation iso;
    return iso;
}

// Runs before any thread exists: as root, own user (whole id range), mount
// and IPC namespaces, with our own /etc/passwd and /etc/group mounted over
// the system's.
inline void Isolate()
{
    Isolation &iso = Isolated();
    chmod(Root().c_str(), 0755);
    if (geteuid() != 0) {
        iso.reason = "needs root to take other user ids";
        return;
    }
    iso.root = true;
    // Raising the real-time limit needs a privilege a user namespace does
    // not give; the hard limit set here lets children raise theirs to 99.
    struct rlimit rt = {0, 99};
    setrlimit(RLIMIT_RTPRIO, &rt);
    // The whole id range can only be mapped from the parent namespace: a
    // helper left there writes the maps once this process has moved.
    int go[2];
    if (pipe(go) != 0) {
        iso.reason = "no pipe";
        return;
    }
    pid_t self = getpid();
    pid_t helper = fork();
    if (helper == 0) {
        close(go[1]);
        char c;
        bool moved = read(go[0], &c, 1) == 1 && c == 'u';
        std::string dir = "/proc/" + std::to_string(self);
        _exit(moved && isolate::WriteFile((dir + "/uid_map").c_str(), "0 0 4294967295\n") &&
                      isolate::WriteFile((dir + "/gid_map").c_str(), "0 0 4294967295\n")
                  ? 0
                  : 1);
    }
    close(go[0]);
    bool moved = unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) == 0;
    ssize_t w = write(go[1], moved ? "u" : "n", 1);
    (void)w;
    close(go[1]);
    int st = 0;
    waitpid(helper, &st, 0);
    if (moved && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
        iso.reason = "the id maps of the user namespace could not be written";
        return;
    }
    if (!moved && unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        iso.reason = "no mount namespace for our own user database";
        return;
    }
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\nfkuser:x:1500:1500::/home/fkuser:/bin/sh\n"
                         "fkbig:x:1600:1600::/home/fkbig:/bin/sh\n";
    std::string group = "root:x:0:\nfkuser:x:1500:\nfkextra1:x:1501:fkuser\nfkextra2:x:1502:fkuser\nfkbig:x:1600:\n";
    for (int g = 1700; g < 1830; ++g) {
        group += "fkg" + std::to_string(g) + ":x:" + std::to_string(g) + ":fkbig\n";
    }
    std::string p = WriteFile("/isolate/passwd", passwd);
    std::string g = WriteFile("/isolate/group", group);
    if (mount(p.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount(g.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
        iso.reason = "cannot mount a user database of our own";
        return;
    }
    iso.users = true;
}

#define NEED_USERS()                                                     \
    do {                                                                 \
        if (!felkirn_test::Isolated().users) {                           \
            GTEST_SKIP() << felkirn_test::Isolated().reason;             \
        }                                                                \
    } while (0)

// The probe copied under the root, owned by uid:gid with the mode.
inline std::string ProbeCopy(const std::string &name, uint32_t uid, uint32_t gid, mode_t mode)
{
    std::string path = Root() + "/bin/" + name;
    MakeDirs(Root() + "/bin");
    std::string data = ReadFile(PROBE_BIN);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    chown(path.c_str(), uid, gid);
    chmod(path.c_str(), mode);
    return path;
}

// A directory every user may write, for reports.
inline std::string ReportPath(const std::string &name)
{
    std::string dir = Root() + "/reports";
    MakeDirs(dir);
    chmod(dir.c_str(), 0777);
    return dir + "/" + name;
}

// The probe's report: "key=value" lines; env lines as "env K" keys.
inline std::map<std::string, std::string> Report(const std::string &path, int ms = 60000)
{
    std::map<std::string, std::string> out;
    if (!WaitFor([&] { return access(path.c_str(), F_OK) == 0; }, ms)) {
        return out;
    }
    for (const std::string &l : Lines(ReadFile(path))) {
        size_t eq = l.rfind("env ", 0) == 0 ? l.find('=') : l.find('=');
        if (eq != std::string::npos) {
            out[l.substr(0, eq)] = l.substr(eq + 1);
        }
    }
    return out;
}

// Waits (bounded) for the record's child to end and stores its status as
// the reaper does.
inline bool Reap(Felkirn::App::AppInfo &app, int ms = 60000)
{
    int st = 0;
    bool done = WaitFor([&] { return waitpid(app.pid_, &st, WNOHANG) == app.pid_; }, ms);
    if (done) {
        Felkirn::SetExitStatus(app, st);
    }
    return done;
}

} // namespace felkirn_test

#endif
