// Child processes of the daemon: programs run with an argument vector and a
// fixed environment, never through a shell.
#include "halvrin.h"

#include "pendiq/mm.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const kProgramDirs[] = {"/usr/bin", "/usr/sbin", "/var"};

// The argument and environment vectors of a child, made before the fork:
// the daemon has other threads, so the child must not allocate (another
// thread may hold the allocator's lock at the fork, and the child would
// wait for it for ever).
struct ChildVectors {
    ChildVectors(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    {
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        for (const std::string &e : env) {
            envp.push_back(const_cast<char *>(e.c_str()));
        }
        envp.push_back(nullptr);
    }
    std::vector<char *> args;
    std::vector<char *> envp;
};

// The child's side: signal disposition and the program. Only
// async-signal-safe calls.
[[noreturn]] void ExecChild(const std::string &program, ChildVectors &v)
{
    // The daemon ignores SIGPIPE; the programs it starts get the default.
    signal(SIGPIPE, SIG_DFL);
    if (!program.empty()) {
        execve(program.c_str(), v.args.data(), v.envp.data());
    }
    _exit(1);
}

} // namespace

std::string HalvrinPath(const std::string &fixed)
{
    std::string root = LogFsRoot();
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root + fixed;
}

std::vector<std::string> ChildEnvironment()
{
    std::string path = "PATH=";
    for (const char *d : kProgramDirs) {
        if (path.size() > 5) {
            path += ":";
        }
        path += HalvrinPath(d);
    }
    std::vector<std::string> env{path};
    const char *root = std::getenv("TORVEL_ROOT");
    if (root != nullptr && root[0] != '\0') {
        env.push_back(std::string("TORVEL_ROOT=") + root);
    }
    return env;
}

std::string FindProgram(const std::string &name)
{
    if (name.empty()) {
        return "";
    }
    if (name.find('/') != std::string::npos) {
        return name;
    }
    for (const char *d : kProgramDirs) {
        std::string p = HalvrinPath(d) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return "";
}

std::string CommandText(const std::vector<std::string> &argv)
{
    std::string text;
    for (const std::string &a : argv) {
        if (!text.empty()) {
            text += " ";
        }
        text += a;
    }
    return text;
}

int VrxCreateProcess(const std::vector<std::string> &argv, int *status)
{
    if (argv.empty()) {
        return -1;
    }
    // Everything the child needs is prepared before fork: the daemon has
    // other threads, so the child may only call async-signal-safe functions.
    std::string program = FindProgram(argv[0]);
    std::vector<std::string> env = ChildEnvironment();
    ChildVectors vectors(argv, env);
    pid_t pid = fork();
    if (pid < 0) {
        SELF_LOG_ERROR("CreateProcess failed ret=%d\n", static_cast<int>(pid));
        return -1;
    }
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
        }
        ExecChild(program, vectors);
    }
    int st = 0;
    int r = mmWaitPid(pid, &st, M_WAIT_BLOCK);
    if (r != 1) {
        SELF_LOG_ERROR("mmWaitPid failed ret=%d\n", r);
        return -1;
    }
    if (status != nullptr) {
        *status = st;
    }
    return 0;
}

int RunCollect(const std::vector<std::string> &argv, std::vector<std::string> *lines, size_t maxLine)
{
    if (argv.empty()) {
        return -1;
    }
    std::string program = FindProgram(argv[0]);
    std::vector<std::string> env = ChildEnvironment();
    ChildVectors vectors(argv, env);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
        }
        ExecChild(program, vectors);
    }
    close(fds[1]);
    std::FILE *f = fdopen(fds[0], "r");
    if (f == nullptr) {
        close(fds[0]);
    } else {
        std::vector<char> buf(maxLine + 2);
        while (std::fgets(buf.data(), static_cast<int>(buf.size()), f) != nullptr) {
            std::string line(buf.data());
            bool whole = !line.empty() && line.back() == '\n';
            if (whole) {
                line.pop_back();
            }
            if (lines != nullptr) {
                lines->push_back(line);
            }
            // The rest of an over-long line is not a line of its own.
            while (!whole) {
                if (std::fgets(buf.data(), static_cast<int>(buf.size()), f) == nullptr) {
                    break;
                }
                std::string more(buf.data());
                whole = !more.empty() && more.back() == '\n';
            }
        }
        std::fclose(f);
    }
    int st = 0;
    if (mmWaitPid(pid, &st, M_WAIT_BLOCK) != 1) {
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
