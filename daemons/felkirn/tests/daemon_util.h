// Support of the daemon tests: manifests, the felkirn process and the test
// owners' logs and control files under the root.
#ifndef FELKIRN_DAEMON_UTIL_H
#define FELKIRN_DAEMON_UTIL_H

// The process tests' isolation; this program starts no probe.
#ifndef PROBE_BIN
#define PROBE_BIN ""
#endif
#include "proc_util.h"
#include "test_root.h"

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace felkirn_test {

// One manifest entry running the test owner under its name, with the
// commands it runs at start and further YAML lines of the entry (a
// "bin_path:" among them replaces the owner program).
inline std::string Entry(const std::string &name, const std::vector<std::string> &commands = {},
                         const std::vector<std::string> &extra = {})
{
    bool ownPath = false;
    for (const std::string &x : extra) {
        ownPath = ownPath || x.rfind("bin_path:", 0) == 0;
    }
    std::string e = "- name: " + name + "\n";
    if (!ownPath) {
        e += "  bin_path: " + std::string(OWNER_BIN) + "\n";
    }
    e += "  arguments: [\"" + name + "\"";
    for (const std::string &c : commands) {
        e += ", \"" + c + "\"";
    }
    e += "]\n";
    for (const std::string &x : extra) {
        e += "  " + x + "\n";
    }
    return e;
}

struct OwnerStart {
    int pid = 0;
    uint64_t ns = 0;
    std::string restart;
};

inline std::string OwnerLog(const std::string &name) { return Root() + "/owners/" + name + ".log"; }

inline std::vector<std::string> OwnerLines(const std::string &name) { return Lines(ReadFile(OwnerLog(name))); }

inline std::vector<OwnerStart> Starts(const std::string &name)
{
    std::vector<OwnerStart> out;
    for (const std::string &l : OwnerLines(name)) {
        OwnerStart s;
        char restart[8] = {};
        unsigned long long ns = 0;
        if (std::sscanf(l.c_str(), "start pid=%d ns=%llu restart=%7s", &s.pid, &ns, restart) == 3) {
            s.ns = ns;
            s.restart = restart;
            out.push_back(s);
        }
    }
    return out;
}

inline bool WaitStarts(const std::string &name, size_t n, int ms = 60000)
{
    return WaitFor([&] { return Starts(name).size() >= n; }, ms);
}

// Lines of the owner's log that contain every needle.
inline size_t OwnerCount(const std::string &name, const std::vector<std::string> &needles)
{
    size_t n = 0;
    for (const std::string &l : OwnerLines(name)) {
        bool all = true;
        for (const std::string &x : needles) {
            all = all && l.find(x) != std::string::npos;
        }
        n += all ? 1 : 0;
    }
    return n;
}

inline bool WaitOwner(const std::string &name, const std::vector<std::string> &needles, size_t n = 1,
                      int ms = 60000)
{
    return WaitFor([&] { return OwnerCount(name, needles) >= n; }, ms);
}

// A state entry as the reports carry it: "#name#pid#gid#type#extra#".
inline std::string StateText(const std::string &name, int pid, uint32_t gid, uint32_t type, uint32_t extra = 0)
{
    return "#" + name + "#" + std::to_string(pid) + "#" + std::to_string(gid) + "#" + std::to_string(type) + "#" +
           std::to_string(extra) + "#";
}

// Position of the first system-log message containing needle, -1 for none.
inline long LogIndex(const std::vector<std::string> &messages, const std::string &needle)
{
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].find(needle) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

inline void Command(const std::string &owner, const std::string &line)
{
    std::string path = Root() + "/owners/" + owner + ".ctl";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::string l = line + "\n";
    (void)!write(fd, l.data(), l.size());
    close(fd);
}

inline bool Alive(int pid) { return pid > 0 && kill(pid, 0) == 0 && Felkirn::ProcessStartTime(pid) != 0; }

// The felkirn program under the root; its output goes to "<root>/felkirn.out".
inline pid_t SpawnFelkirn(const std::vector<std::string> &args)
{
    std::string out = Root() + "/felkirn.out";
    // Made before the fork: the child of a threaded test must not allocate.
    std::vector<char *> argv{const_cast<char *>(FELKIRN_BIN)};
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(FELKIRN_BIN, argv.data());
        _exit(127);
    }
    return pid;
}

// Exit status of a felkirn that ends by itself, -1 when it did not exit in
// time (it is killed then).
inline int FelkirnExit(pid_t pid, int ms = 60000)
{
    int st = 0;
    if (!WaitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace felkirn_test

#endif
