// Helpers of the daemons' process tests: bounded waits, spawning and
// stopping programs, reading files and directories.
#ifndef DAEMON_TEST_PROC_HELPERS_H
#define DAEMON_TEST_PROC_HELPERS_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dtest {

inline std::string ReadText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::vector<std::string> ListDir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The deadline of a wait for an event: far beyond what any event of a test
// takes on a loaded machine, so only an event that never comes reaches it.
constexpr int kWaitMs = 60000;

// Polls pred until it holds or ms pass; the limits are generous because the
// suite runs many heavy tests side by side, and a met condition returns at once.
inline bool WaitFor(const std::function<bool()> &pred, int ms = kWaitMs)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

inline bool Exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Whether the Unix socket at path is listening. A server's socket file
// appears when it binds, a moment before it listens; a client that connects
// in between is refused, so a test waiting for a server waits for this. The
// kernel's table names a socket by the path it was bound to. A server that
// binds under a temporary name and renames the file into place once it
// listens has no entry under the final path, and one bound by a longer path
// than an address holds (through a directory descriptor) has none either:
// both are taken as listening once the file exists.
inline bool UnixListening(const std::string &path)
{
    if (!Exists(path)) {
        return false;
    }
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return true;
    }
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the column names
    bool named = false;
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, refs, protocol, flags, type, state, inode, name;
        if (row >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name && name == path) {
            if ((std::stoul(flags, nullptr, 16) & 0x10000) != 0) {  // __SO_ACCEPTCON: listening
                return true;
            }
            named = true;
        }
    }
    return !named;
}

// Starts bin with args in a process group of its own, which Stop ends with
// it: a helper the program left running (a script, a child it forked) does
// not outlive the test, nor keep the test program's output open.
inline pid_t Spawn(const char *bin, std::vector<std::string> args)
{
    // The argument vector is built before the fork: the child of a threaded
    // test must not allocate (another thread may hold the allocator's lock).
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(bin));
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execv(bin, argv.data());
        _exit(127);
    }
    if (pid > 0) {
        setpgid(pid, pid);  // also here, so the group exists before either side goes on
    }
    return pid;
}

// Signals a child and reaps it; its wait status. A child that leads its own
// process group (Spawn) takes the rest of the group with it once it has
// ended: it stays unreaped meanwhile, so the group's id is not reused.
inline int Stop(pid_t pid, int sig)
{
    bool leader = getpgid(pid) == pid;
    kill(pid, sig);
    if (leader) {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        kill(-pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Runs body in a child process; the child's exit code is body's result.
inline pid_t Child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    return pid;
}

// Exit code of a child, or -1 when it did not exit normally.
inline int Reap(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) {
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An environment for execve, made before a fork (the child of a threaded
// test must not allocate): this process's own with `name` set to `value`.
class EnvWith {
public:
    EnvWith(const char *name, const std::string &value) : var_(std::string(name) + "=" + value)
    {
        const size_t n = std::strlen(name);
        for (char **e = environ; *e != nullptr; e++) {
            if (std::strncmp(*e, name, n) != 0 || (*e)[n] != '=') {
                envp_.push_back(*e);
            }
        }
        envp_.push_back(var_.data());
        envp_.push_back(nullptr);
    }
    char **get() { return envp_.data(); }

private:
    std::string var_;
    std::vector<char *> envp_;
};

// Spawn with the environment env (EnvWith, made before the call): a daemon
// under a root of its own while the test keeps another.
inline pid_t SpawnWith(const char *bin, std::vector<std::string> args, EnvWith &env)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(bin));
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    char **envp = env.get();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execve(bin, argv.data(), envp);
        _exit(127);
    }
    if (pid > 0) {
        setpgid(pid, pid);
    }
    return pid;
}

// Runs a tool to completion as argv0 with args, under TORVEL_ROOT=root and,
// when uid is not 0, as that user; its stdout and stderr go to outFile.
// Returns the exit status, or -1 when it did not exit normally (98: the
// program could not be run, 99: the user could not be taken).
inline int RunTool(const char *tool, const char *argv0, const std::vector<std::string> &args,
                   const std::string &root, const std::string &outFile, uid_t uid = 0)
{
    // Everything the child needs is made before the fork, so that the child
    // of a threaded test only makes system calls until it runs the tool.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(argv0));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    EnvWith env("TORVEL_ROOT", root);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            _exit(97);
        }
        dup2(fd, 1);
        dup2(fd, 2);
        if (uid != 0 && setuid(uid) != 0) {
            _exit(99);
        }
        execve(tool, argv.data(), env.get());
        _exit(98);
    }
    return Reap(pid);
}

} // namespace dtest

#endif
